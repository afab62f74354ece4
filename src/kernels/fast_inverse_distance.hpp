// The default kernel's sweep of a target block across sources, as in
// direct_sum, with 1/sqrt(s) taken from the processor's reciprocal-square-
// root estimate refined by Newton-Raphson or higher-order steps instead of a
// square root and a division, which share one slow unit. The value of each pair is within
// 4 ulp of the correctly rounded 1/sqrt(s) (about 1 ulp at worst, measured)
// instead of bit-identical to the scalar formula: for the fast solvers' near
// field, whose results are approximations anyway; "exact" and
// "exact_matvec" keep direct_sum. s = |x - y|^2 is formed as in the formula,
// and each target adds its terms in increasing j, so only the rounding of
// the pair values differs.
#pragma once

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstddef>
#include <cstring>
#include <vector>

#include "../base/cpu_features.hpp"
#include "../core/direct_sum.hpp"
#include "../core/kernel_eval.hpp"

#ifdef ZORLO_X86
#include <immintrin.h>
#endif

namespace zorlo {
namespace simd {

// A vector of Bytes / sizeof(T) lanes in GCC's vector extension: its
// operators compile to the vector units of the function they are used in.
template <typename T, std::size_t Bytes>
struct VectorOf {
  typedef T type __attribute__((vector_size(Bytes)));
};

// The kTargetBlock targets of a sweep as vectors V of T: their coordinates
// and their running sums. It holds no instruction-set code, so it is inlined
// into the sweep of every instruction set; vectors pass by pointer only, so
// that no function of the default target takes or returns one.
template <typename V, typename T, unsigned D>
class TargetBlock {
 public:
  static constexpr std::size_t kLanes = sizeof(V) / sizeof(T);
  static constexpr std::size_t kVectors = kTargetBlock / kLanes;
  static_assert(kVectors * kLanes == kTargetBlock, "the block is whole vectors");

  // block_targets axis-major as in inverse_distance_block; acc the sums so far.
  [[gnu::always_inline]] TargetBlock(const T* block_targets, const T* acc) {
    for (std::size_t v = 0; v < kVectors; ++v) {
      for (unsigned k = 0; k < D; ++k) {
        std::memcpy(&x_[k][v], block_targets + k * kTargetBlock + v * kLanes, sizeof(V));
      }
      std::memcpy(&sum_[v], acc + v * kLanes, sizeof(V));
    }
  }

  // s[v] = |x - y|^2 for the targets of vector v, summed over the axes in the
  // formula's order. The formula starts from 0, and 0 + d * d = d * d exactly
  // because a square is never -0.
  [[gnu::always_inline]] void squared_distances(const T* y, V* s) const {
    for (std::size_t v = 0; v < kVectors; ++v) {
      V d = x_[0][v] - y[0];
      s[v] = d * d;
      for (unsigned k = 1; k < D; ++k) {
        d = x_[k][v] - y[k];
        s[v] = s[v] + d * d;
      }
    }
  }

  // As squared_distances, keeping the differences: d[k][v] = x - y on axis k.
  [[gnu::always_inline]] void differences(const T* y, V (*d)[kVectors], V* s) const {
    for (std::size_t v = 0; v < kVectors; ++v) {
      d[0][v] = x_[0][v] - y[0];
      s[v] = d[0][v] * d[0][v];
      for (unsigned k = 1; k < D; ++k) {
        d[k][v] = x_[k][v] - y[k];
        s[v] = s[v] + d[k][v] * d[k][v];
      }
    }
  }

  // Coordinate k of the targets of vector v.
  [[gnu::always_inline]] const V& coordinate(unsigned k, std::size_t v) const { return x_[k][v]; }

  // sum += w * value, target by target: rounded twice, as in the formula.
  [[gnu::always_inline]] void add(T w, const V* value) {
    for (std::size_t v = 0; v < kVectors; ++v) sum_[v] = sum_[v] + w * value[v];
  }

  [[gnu::always_inline]] void store(T* acc) const {
    for (std::size_t v = 0; v < kVectors; ++v) std::memcpy(acc + v * kLanes, &sum_[v], sizeof(V));
  }

 private:
  V x_[D][kVectors];
  V sum_[kVectors];
};

}  // namespace simd

// Each instruction set below has its own copy of the sweep loop: GCC inlines
// code of one target only into functions of the same target, and the
// refinement, the hot part, is specific to each anyway.
#ifdef ZORLO_X86
namespace avx512 {

template <typename T>
using Vector = typename simd::VectorOf<T, 64>::type;

// value[v] = 0 (and d[k][v] = 0 when d is given) in the lanes whose target
// equals y on every axis. Compiled for this instruction set: written in the
// target block's code, GCC would lower its compares and selects for the
// default instruction set, lane by lane, before inlining them here.
template <typename T, unsigned D, typename Block>
[[gnu::target("avx512f"), gnu::always_inline]] inline void drop_coincident(
    const Block& block, const T* y, Vector<T>* value, Vector<T> (*d)[Block::kVectors] = nullptr) {
  // y read anew: were these loads shared with those of the pair's
  // distances, the compiler would load y once and broadcast it from a
  // register, an extra vector operation per coordinate and source in the
  // loop's busiest pipes, where a broadcast from memory costs a load only.
  asm("" : "+r"(y));
  const Vector<T> zero = {};
  for (std::size_t v = 0; v < Block::kVectors; ++v) {
    auto same = block.coordinate(0, v) == y[0];
    for (unsigned k = 1; k < D; ++k) same = same & (block.coordinate(k, v) == y[k]);
    value[v] = same ? zero : value[v];
    if (d) {
      for (unsigned k = 0; k < D; ++k) d[k][v] = same ? zero : d[k][v];
    }
  }
}

// Estimates with relative error below 2^-14, exact for 0 (+inf) and +inf (0).
// The zero-masked forms avoid GCC's uninitialised pass-through operand.
[[gnu::target("avx512f"), gnu::always_inline]] inline Vector<float> estimate(Vector<float> s) {
  return _mm512_maskz_rsqrt14_ps(0xffff, s);
}
[[gnu::target("avx512f"), gnu::always_inline]] inline Vector<double> estimate(Vector<double> s) {
  return _mm512_maskz_rsqrt14_pd(0xff, s);
}

// r = 1 - s y^2 with one rounding after s y: forming y^2 first would
// overflow for subnormal s.
[[gnu::target("avx512f"), gnu::always_inline]] inline Vector<float> residual(Vector<float> s,
                                                                             Vector<float> y) {
  return _mm512_fnmadd_ps(s * y, y, _mm512_set1_ps(1));
}
[[gnu::target("avx512f"), gnu::always_inline]] inline Vector<double> residual(Vector<double> s,
                                                                              Vector<double> y) {
  return _mm512_fnmadd_pd(s * y, y, _mm512_set1_pd(1));
}

// Newton-Raphson, y + y r / 2: relative error e becomes 1.5 e^2.
[[gnu::target("avx512f"), gnu::always_inline]] inline Vector<float> newton(Vector<float> s,
                                                                           Vector<float> y) {
  return _mm512_fmadd_ps(y * 0.5f, residual(s, y), y);
}

// Whether some lane of the n vectors s fails s > 0. A coincident pair has s = 0
// (finite coordinates) or s NaN (infinite ones), so only then may a target
// equal its source; otherwise rare (an underflowed square, a NaN
// coordinate), so the coordinates are compared only when this holds.
template <typename T>
[[gnu::target("avx512f"), gnu::always_inline]] inline bool may_coincide(const Vector<T>* s,
                                                                        std::size_t n) {
  unsigned lanes = 0;
  for (std::size_t v = 0; v < n; ++v) {
    if constexpr (sizeof(T) == 4) {
      lanes |= _mm512_cmp_ps_mask(s[v], _mm512_setzero_ps(), _CMP_NGT_UQ);
    } else {
      lanes |= _mm512_cmp_pd_mask(s[v], _mm512_setzero_pd(), _CMP_NGT_UQ);
    }
  }
  return lanes != 0;
}

// Fourth order, y + y (r / 2 + 3 r^2 / 8 + 5 r^3 / 16), the series of
// y (1 - r)^(-1/2) cut after r^3: from |e| < 2^-14, so |r| < 2^-13, what is
// left, 35 r^4 / 128, is below 2^-53.8: the result lies within 1.3 ulp
// (measured over 3 x 10^7 values, as two Newton steps), and within 1.6 ulp
// for estimates at the bound of their error. Six multiplications where two
// Newton steps take eight, in the pipes that bound the sweep.
[[gnu::target("avx512f"), gnu::always_inline]] inline Vector<double> fourth_order(
    Vector<double> s, Vector<double> y) {
  const Vector<double> r = residual(s, y);
  Vector<double> p = _mm512_fmadd_pd(r, _mm512_set1_pd(5.0 / 16), _mm512_set1_pd(0.375));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(0.5));
  return _mm512_fmadd_pd(y * r, p, y);
}

// One Newton step for float (2^-27.4), a fourth-order step for double. Where
// s y is NaN (s = 0, s = +inf, s NaN) the refinement gives NaN but the
// estimate is already the answer.
[[gnu::target("avx512f"), gnu::always_inline]] inline Vector<float> refined_rsqrt(Vector<float> s) {
  const Vector<float> y = estimate(s);
  const Vector<float> t = s * y;
  return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(t, t, _CMP_ORD_Q), y, newton(s, y));
}
[[gnu::target("avx512f"), gnu::always_inline]] inline Vector<double> refined_rsqrt(
    Vector<double> s) {
  const Vector<double> y = estimate(s);
  const Vector<double> t = s * y;
  return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(t, t, _CMP_ORD_Q), y, fourth_order(s, y));
}

// out[i] = 1/sqrt(s[i]) for i < count, by the AVX-512 sweep's arithmetic.
template <typename T>
[[gnu::target("avx512f")]] void reciprocal_sqrt(const T* s, std::size_t count, T* out) {
  constexpr std::size_t kLanes = sizeof(Vector<T>) / sizeof(T);
  for (std::size_t first = 0; first < count; first += kLanes) {
    const std::size_t n = std::min(kLanes, count - first);
    T lanes[kLanes];
    std::fill_n(lanes, kLanes, T(1));
    std::copy_n(s + first, n, lanes);
    Vector<T> v;
    std::memcpy(&v, lanes, sizeof v);
    v = refined_rsqrt(v);
    std::memcpy(lanes, &v, sizeof v);
    std::copy_n(lanes, n, out + first);
  }
}

// inverse_distance_block's contract, pair values by refined_rsqrt.
template <typename T, unsigned D, bool SkipCoincident = false>
[[gnu::target("avx512f")]] void fast_inverse_distance_block(const T* block_targets,
                                                            const T* source_coordinates,
                                                            const T* weight, std::size_t count,
                                                            T* acc) {
  using Block = simd::TargetBlock<Vector<T>, T, D>;
  Block block(block_targets, acc);
  for (std::size_t j = 0; j < count; ++j) {
    Vector<T> value[Block::kVectors];
    block.squared_distances(source_coordinates + j * D, value);
    const bool rare = SkipCoincident && may_coincide<T>(value, Block::kVectors);
    for (Vector<T>& v : value) v = refined_rsqrt(v);
    if (rare) drop_coincident<T, D>(block, source_coordinates + j * D, value);
    block.add(weight ? weight[j] : T(1), value);
  }
  block.store(acc);
}

}  // namespace avx512

namespace avx2 {

template <typename T>
using Vector = typename simd::VectorOf<T, 32>::type;

// As avx512::drop_coincident, compiled for AVX2.
template <typename T, unsigned D, typename Block>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void drop_coincident(
    const Block& block, const T* y, Vector<T>* value, Vector<T> (*d)[Block::kVectors] = nullptr) {
  asm("" : "+r"(y));
  const Vector<T> zero = {};
  for (std::size_t v = 0; v < Block::kVectors; ++v) {
    auto same = block.coordinate(0, v) == y[0];
    for (unsigned k = 1; k < D; ++k) same = same & (block.coordinate(k, v) == y[k]);
    value[v] = same ? zero : value[v];
    if (d) {
      for (unsigned k = 0; k < D; ++k) d[k][v] = same ? zero : d[k][v];
    }
  }
}

// Estimates with relative error up to 1.5 * 2^-12, from float for double too.
// Right for normal floats only: the instruction takes a subnormal for 0, and
// a double beyond float range does not convert.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline Vector<float> estimate(Vector<float> s) {
  return _mm256_rsqrt_ps(s);
}
[[gnu::target("avx2,fma"), gnu::always_inline]] inline Vector<double> estimate(Vector<double> s) {
  return _mm256_cvtps_pd(_mm_rsqrt_ps(_mm256_cvtpd_ps(s)));
}

// r = 1 - s y^2, rounded once after s y (see avx512::residual).
[[gnu::target("avx2,fma"), gnu::always_inline]] inline Vector<float> residual(Vector<float> s,
                                                                              Vector<float> y) {
  return _mm256_fnmadd_ps(s * y, y, _mm256_set1_ps(1));
}
[[gnu::target("avx2,fma"), gnu::always_inline]] inline Vector<double> residual(Vector<double> s,
                                                                               Vector<double> y) {
  return _mm256_fnmadd_pd(s * y, y, _mm256_set1_pd(1));
}

// Third order, y + y (r / 2 + 3 r^2 / 8): relative error e becomes 2.5 e^3,
// from 2^-11.4 to 2^-32.9, where a Newton step would stop at 2^-22.2, up to
// 3 ulp of float.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline Vector<float> third_order(Vector<float> s,
                                                                                 Vector<float> y) {
  const Vector<float> r = residual(s, y);
  return _mm256_fmadd_ps(y * r, _mm256_fmadd_ps(r, _mm256_set1_ps(0.375f), _mm256_set1_ps(0.5f)),
                         y);
}

// Fifth order, y + y (r / 2 + 3 r^2 / 8 + 5 r^3 / 16 + 35 r^4 / 128), the
// series of y (1 - r)^(-1/2) cut after r^4: from |e| <= 1.5 * 2^-12, so
// |r| <= 2^-10.4, what is left, 63 r^5 / 256, is below 2^-54, and the
// result within 1 ulp of double (measured over 2 x 10^7 values). Seven
// multiplications where a third-order and a Newton step take nine.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline Vector<double> fifth_order(
    Vector<double> s, Vector<double> y) {
  const Vector<double> r = residual(s, y);
  Vector<double> p = _mm256_fmadd_pd(r, _mm256_set1_pd(35.0 / 128), _mm256_set1_pd(5.0 / 16));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.375));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.5));
  return _mm256_fmadd_pd(y * r, p, y);
}

// Whether some lane of the n vectors s fails s > 0 (see avx512::may_coincide).
template <typename T>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline bool may_coincide(const Vector<T>* s,
                                                                         std::size_t n) {
  int lanes = 0;
  for (std::size_t v = 0; v < n; ++v) {
    if constexpr (sizeof(T) == 4) {
      lanes |= _mm256_movemask_ps(_mm256_cmp_ps(s[v], _mm256_setzero_ps(), _CMP_NGT_UQ));
    } else {
      lanes |= _mm256_movemask_pd(_mm256_cmp_pd(s[v], _mm256_setzero_pd(), _CMP_NGT_UQ));
    }
  }
  return lanes != 0;
}

// Lanes outside the normal float range (coincident points, overflowed or
// subnormal squares, NaN) take the exact formula; they are rare, so they
// cost a branch rather than a blend in every vector. For float they are the
// lanes whose result is inf or NaN: their estimate is 0 or inf, which the
// refinement turns into NaN or inf, while inside the range it stays finite.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline Vector<float> refined_rsqrt(
    Vector<float> s) {
  const Vector<float> y = third_order(s, estimate(s));
  const __m256 outside = _mm256_cmp_ps(y, _mm256_set1_ps(FLT_MAX), _CMP_NLE_UQ);
  if (_mm256_movemask_ps(outside) == 0) return y;
  return _mm256_blendv_ps(y, 1.0f / _mm256_sqrt_ps(s), outside);
}
[[gnu::target("avx2,fma"), gnu::always_inline]] inline Vector<double> refined_rsqrt(
    Vector<double> s) {
  const Vector<double> y = fifth_order(s, estimate(s));
  const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(s, _mm256_set1_pd(FLT_MIN), _CMP_GE_OQ),
                                       _mm256_cmp_pd(s, _mm256_set1_pd(FLT_MAX), _CMP_LE_OQ));
  if (_mm256_movemask_pd(inside) == 0xf) return y;
  return _mm256_blendv_pd(1.0 / _mm256_sqrt_pd(s), y, inside);
}

// out[i] = 1/sqrt(s[i]) for i < count, by the AVX2 sweep's arithmetic.
template <typename T>
[[gnu::target("avx2,fma")]] void reciprocal_sqrt(const T* s, std::size_t count, T* out) {
  constexpr std::size_t kLanes = sizeof(Vector<T>) / sizeof(T);
  for (std::size_t first = 0; first < count; first += kLanes) {
    const std::size_t n = std::min(kLanes, count - first);
    T lanes[kLanes];
    std::fill_n(lanes, kLanes, T(1));
    std::copy_n(s + first, n, lanes);
    Vector<T> v;
    std::memcpy(&v, lanes, sizeof v);
    v = refined_rsqrt(v);
    std::memcpy(lanes, &v, sizeof v);
    std::copy_n(lanes, n, out + first);
  }
}

// inverse_distance_block's contract, pair values by refined_rsqrt.
template <typename T, unsigned D, bool SkipCoincident = false>
[[gnu::target("avx2,fma")]] void fast_inverse_distance_block(const T* block_targets,
                                                             const T* source_coordinates,
                                                             const T* weight, std::size_t count,
                                                             T* acc) {
  using Block = simd::TargetBlock<Vector<T>, T, D>;
  Block block(block_targets, acc);
  for (std::size_t j = 0; j < count; ++j) {
    Vector<T> value[Block::kVectors];
    block.squared_distances(source_coordinates + j * D, value);
    const bool rare = SkipCoincident && may_coincide<T>(value, Block::kVectors);
    for (Vector<T>& v : value) v = refined_rsqrt(v);
    if (rare) drop_coincident<T, D>(block, source_coordinates + j * D, value);
    block.add(weight ? weight[j] : T(1), value);
  }
  block.store(acc);
}

}  // namespace avx2
#endif  // ZORLO_X86

// The fastest sweep this processor runs: AVX-512, else AVX2 with FMA, else
// the exact sweep.
template <typename T, unsigned D, bool SkipCoincident = false>
InverseDistanceBlock<T, D> fast_inverse_distance_block_for_cpu() {
#ifdef ZORLO_X86
  if (cpu_has_avx512()) return &avx512::fast_inverse_distance_block<T, D, SkipCoincident>;
  if (cpu_has_avx2_fma()) return &avx2::fast_inverse_distance_block<T, D, SkipCoincident>;
#endif
  return &inverse_distance_block<T, D, SkipCoincident>;
}

// inverse_distance_block's contract, on the fastest sweep of this processor.
template <typename T, unsigned D>
void fast_inverse_distance_block(const T* block_targets, const T* source_coordinates,
                                 const T* weight, std::size_t count, T* acc) {
  fast_inverse_distance_block_for_cpu<T, D>()(block_targets, source_coordinates, weight, count,
                                              acc);
}

// direct_sum with the default kernel's pairs by the fastest sweep of this
// processor: the same blocks, source runs and interrupt polls. Any other
// kernel goes to direct_sum unchanged.
template <typename T, unsigned D>
void fast_direct_sum(const KernelEvaluator<T, D>& kernel, const std::array<T, D>* target,
                     std::size_t M, const std::vector<std::array<T, D>>& source,
                     const T* weight, T* ans) {
  if (!kernel.traits().vectorised_sweep) {
    direct_sum<T, D>(kernel, target, M, source, weight, ans);
    return;
  }
  sweep_default_kernel<T, D>(kernel, target, M, source, weight, ans,
                             kernel.builtin()->fast_sweep(kernel.skips_coincident()));
}

// fast_direct_sum of the default kernel across sources read in place: the
// runs' terms in run order, each target's sum as if the runs were one array.
template <typename T, unsigned D>
void fast_direct_sum_of_runs(const KernelEvaluator<T, D>& kernel, const std::array<T, D>* target,
                             std::size_t M, const std::vector<SourceRun<T>>& runs, T* ans) {
  sweep_default_kernel<T, D>(kernel, target, M, runs.data(), runs.size(), ans,
                             kernel.builtin()->fast_sweep(kernel.skips_coincident()));
}

template <typename T, unsigned D>
void fast_direct_sum(const KernelEvaluator<T, D>& kernel,
                     const std::vector<std::array<T, D>>& target,
                     const std::vector<std::array<T, D>>& source, const T* weight, T* ans) {
  fast_direct_sum<T, D>(kernel, target.data(), target.size(), source, weight, ans);
}

}  // namespace zorlo
