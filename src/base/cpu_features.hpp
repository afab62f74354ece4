// What the processor (and its operating system) can run, asked once per
// process: the vector paths of the sweeps, the kept-block product and gemm
// are chosen by these. x86 only; the callers guard their use.
#pragma once

namespace zorlo {

inline bool cpu_has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();  // also when asked before the CPU model is read
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return has;
}

inline bool cpu_has_avx2_fma() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
  }();
  return has;
}

// The widest vector path the sweeps take on this processor: "avx512",
// "avx2" (with FMA) or "generic"; one portable build runs each where it can.
inline const char* vector_path() {
  if (cpu_has_avx512()) return "avx512";
  if (cpu_has_avx2_fma()) return "avx2";
  return "generic";
}

}  // namespace zorlo
