// What the processor (and its operating system) can run, asked once per
// process: the vector paths of the sweeps, the kept-block product and gemm
// are chosen by these.
#pragma once

// ZORLO_X86: the vector paths (x86 intrinsics under GCC's and Clang's target
// attributes) are compiled. Elsewhere (aarch64, MSVC) the code holding them
// is left out, the processor has neither, and the scalar paths run.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define ZORLO_X86 1
#endif

// A function compiled for AVX-512, AVX2 and the baseline, the widest the
// processor runs chosen at load time (an ifunc, hence ELF only); elsewhere
// compiled once, for the baseline.
#if defined(ZORLO_X86) && defined(__ELF__)
#define ZORLO_TARGET_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define ZORLO_TARGET_CLONES
#endif

namespace zorlo {

inline bool cpu_has_avx512() {
#ifdef ZORLO_X86
  static const bool has = [] {
    __builtin_cpu_init();  // also when asked before the CPU model is read
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return has;
#else
  return false;
#endif
}

inline bool cpu_has_avx2_fma() {
#ifdef ZORLO_X86
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
  }();
  return has;
#else
  return false;
#endif
}

// The widest vector path the sweeps take on this processor: "avx512",
// "avx2" (with FMA) or "generic"; one portable build runs each where it can.
inline const char* vector_path() {
  if (cpu_has_avx512()) return "avx512";
  if (cpu_has_avx2_fma()) return "avx2";
  return "generic";
}

}  // namespace zorlo
