// The default kernel's fast sweep of a target block across sources with the
// kernel's gradient -(x - y) / |x - y|^3 in the same pass: each pair's
// differences and 1/sqrt(s) (the fast sweep's refined estimate) serve both
// its value and its gradient. The sums are bit-identical to those of the
// fast sweep alone; the gradients take that 1/sqrt(s), the weight
// multiplied into its square once for all axes and each axis's term
// subtracted in one fused step, so they are within a few ulp of the exact
// sweep's. A gradient-only form gives the same gradients for
// callers that sum the values apart.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "../core/direct_gradient_sum.hpp"
#include "fast_inverse_distance.hpp"
#include "../core/kernel_eval.hpp"
#include "../core/kernel_gradient.hpp"

namespace zorlo {
namespace simd {

// The running gradients of the kTargetBlock targets of a sweep, as vectors
// V of T, axis-major as in inverse_distance_gradient_block.
template <typename V, typename T, unsigned D>
class GradientBlock {
 public:
  static constexpr std::size_t kLanes = sizeof(V) / sizeof(T);
  static constexpr std::size_t kVectors = kTargetBlock / kLanes;

  [[gnu::always_inline]] explicit GradientBlock(const T* gacc) {
    for (unsigned k = 0; k < D; ++k) {
      for (std::size_t v = 0; v < kVectors; ++v) {
        std::memcpy(&sum_[k][v], gacc + k * kTargetBlock + v * kLanes, sizeof(V));
      }
    }
  }

  [[gnu::always_inline]] void store(T* gacc) const {
    for (unsigned k = 0; k < D; ++k) {
      for (std::size_t v = 0; v < kVectors; ++v) {
        std::memcpy(gacc + k * kTargetBlock + v * kLanes, &sum_[k][v], sizeof(V));
      }
    }
  }

  // The running gradients: a sweep subtracts (d r) (w r^2) from them, r =
  // 1/|x - y|, with the fused instructions of its own vector units.
  [[gnu::always_inline]] V (&sums())[D][kVectors] { return sum_; }

 private:
  V sum_[D][kVectors];
};

}  // namespace simd

// A sweep of kTargetBlock targets across `count` sources that adds the
// values to acc (unless it is the gradient-only form, which leaves acc
// alone) and the gradients to gacc (axis-major, D * kTargetBlock).
template <typename T, unsigned D>
using InverseDistanceGradientSweep = void (*)(const T* block_targets,
                                              const T* source_coordinates, const T* weight,
                                              std::size_t count, T* acc, T* gacc);

// Each instruction set has its own copy of the loop, as the sweeps of values
// do. WithValues = false: the gradient-only form.
#ifdef ZORLO_X86
namespace avx512 {

// c - a b, rounded once.
[[gnu::target("avx512f"), gnu::always_inline]] inline Vector<float> negated_product_add(
    Vector<float> a, Vector<float> b, Vector<float> c) {
  return _mm512_fnmadd_ps(a, b, c);
}
[[gnu::target("avx512f"), gnu::always_inline]] inline Vector<double> negated_product_add(
    Vector<double> a, Vector<double> b, Vector<double> c) {
  return _mm512_fnmadd_pd(a, b, c);
}

// Each pair's gradient enters as sum -= (d r) (w r^2): the weight joins r^2
// once for all axes, and each axis's product and difference are fused. d r
// and r^2 stay in range wherever the squared distance does, where r^3 would
// overflow or underflow at the cube root of T's range.
template <typename T, unsigned D, bool SkipCoincident, bool WithValues>
[[gnu::target("avx512f")]] void fast_inverse_distance_gradient_block(const T* block_targets,
                                                                     const T* source_coordinates,
                                                                     const T* weight,
                                                                     std::size_t count, T* acc,
                                                                     T* gacc) {
  using Block = simd::TargetBlock<Vector<T>, T, D>;
  const T none[kTargetBlock] = {};
  Block block(block_targets, WithValues ? acc : none);
  simd::GradientBlock<Vector<T>, T, D> gradients(gacc);
  for (std::size_t j = 0; j < count; ++j) {
    const T* y = source_coordinates + j * D;
    Vector<T> d[D][Block::kVectors];
    Vector<T> value[Block::kVectors];
    block.differences(y, d, value);
    const bool rare = SkipCoincident && may_coincide<T>(value, Block::kVectors);
    for (Vector<T>& v : value) v = refined_rsqrt(v);
    if (rare) drop_coincident<T, D>(block, y, value, d);
    const T w = weight ? weight[j] : T(1);
    if (WithValues) block.add(w, value);
    auto& sums = gradients.sums();
    for (std::size_t v = 0; v < Block::kVectors; ++v) {
      const Vector<T> wr2 = w * (value[v] * value[v]);
      for (unsigned k = 0; k < D; ++k) {
        sums[k][v] = negated_product_add(d[k][v] * value[v], wr2, sums[k][v]);
      }
    }
  }
  if (WithValues) block.store(acc);
  gradients.store(gacc);
}

}  // namespace avx512

namespace avx2 {

// c - a b, rounded once.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline Vector<float> negated_product_add(
    Vector<float> a, Vector<float> b, Vector<float> c) {
  return _mm256_fnmadd_ps(a, b, c);
}
[[gnu::target("avx2,fma"), gnu::always_inline]] inline Vector<double> negated_product_add(
    Vector<double> a, Vector<double> b, Vector<double> c) {
  return _mm256_fnmadd_pd(a, b, c);
}

// Each pair's gradient enters as sum -= (d r) (w r^2): the weight joins r^2
// once for all axes, and each axis's product and difference are fused. d r
// and r^2 stay in range wherever the squared distance does, where r^3 would
// overflow or underflow at the cube root of T's range.
template <typename T, unsigned D, bool SkipCoincident, bool WithValues>
[[gnu::target("avx2,fma")]] void fast_inverse_distance_gradient_block(const T* block_targets,
                                                                      const T* source_coordinates,
                                                                      const T* weight,
                                                                      std::size_t count, T* acc,
                                                                      T* gacc) {
  using Block = simd::TargetBlock<Vector<T>, T, D>;
  const T none[kTargetBlock] = {};
  Block block(block_targets, WithValues ? acc : none);
  simd::GradientBlock<Vector<T>, T, D> gradients(gacc);
  for (std::size_t j = 0; j < count; ++j) {
    const T* y = source_coordinates + j * D;
    Vector<T> d[D][Block::kVectors];
    Vector<T> value[Block::kVectors];
    block.differences(y, d, value);
    const bool rare = SkipCoincident && may_coincide<T>(value, Block::kVectors);
    for (Vector<T>& v : value) v = refined_rsqrt(v);
    if (rare) drop_coincident<T, D>(block, y, value, d);
    const T w = weight ? weight[j] : T(1);
    if (WithValues) block.add(w, value);
    auto& sums = gradients.sums();
    for (std::size_t v = 0; v < Block::kVectors; ++v) {
      const Vector<T> wr2 = w * (value[v] * value[v]);
      for (unsigned k = 0; k < D; ++k) {
        sums[k][v] = negated_product_add(d[k][v] * value[v], wr2, sums[k][v]);
      }
    }
  }
  if (WithValues) block.store(acc);
  gradients.store(gacc);
}

}  // namespace avx2
#endif  // ZORLO_X86

// Without a vector path: the exact sweeps, one after the other.
template <typename T, unsigned D, bool SkipCoincident, bool WithValues>
void exact_inverse_distance_gradient_block(const T* block_targets, const T* source_coordinates,
                                           const T* weight, std::size_t count, T* acc,
                                           T* gacc) {
  if (WithValues) {
    inverse_distance_block<T, D, SkipCoincident>(block_targets, source_coordinates, weight, count,
                                                 acc);
  }
  inverse_distance_gradient_block<T, D, SkipCoincident>(block_targets, source_coordinates, weight,
                                                        count, gacc);
}

// The sweep of the vector path fast_inverse_distance_block_for_cpu takes.
template <typename T, unsigned D, bool SkipCoincident, bool WithValues>
InverseDistanceGradientSweep<T, D> fast_inverse_distance_gradient_block_for_cpu() {
#ifdef ZORLO_X86
  if (cpu_has_avx512()) {
    return &avx512::fast_inverse_distance_gradient_block<T, D, SkipCoincident, WithValues>;
  }
  if (cpu_has_avx2_fma()) {
    return &avx2::fast_inverse_distance_gradient_block<T, D, SkipCoincident, WithValues>;
  }
#endif
  return &exact_inverse_distance_gradient_block<T, D, SkipCoincident, WithValues>;
}

template <typename T, unsigned D>
InverseDistanceGradientSweep<T, D> fast_inverse_distance_gradient_block_for_cpu(
    bool skip_coincident, bool with_values) {
  if (skip_coincident) {
    return with_values ? fast_inverse_distance_gradient_block_for_cpu<T, D, true, true>()
                       : fast_inverse_distance_gradient_block_for_cpu<T, D, true, false>();
  }
  return with_values ? fast_inverse_distance_gradient_block_for_cpu<T, D, false, true>()
                     : fast_inverse_distance_gradient_block_for_cpu<T, D, false, false>();
}

// fast_direct_sum_and_gradients of the default kernel and its gradient
// across sources read in place: the runs' terms in run order, as if the runs
// were one array; ans may be null (gradients only).
template <typename T, unsigned D>
void fast_direct_sum_and_gradients_of_runs(const KernelEvaluator<T, D>& kernel,
                                           const std::array<T, D>* target, std::size_t M,
                                           const std::vector<SourceRun<T>>& runs, T* ans,
                                           std::array<T, D>* grad) {
  const InverseDistanceGradientSweep<T, D> sweep =
      fast_inverse_distance_gradient_block_for_cpu<T, D>(kernel.skips_coincident(),
                                                         ans != nullptr);
  // Polls count a value and a gradient as one evaluation each.
  const std::size_t per_pair = ans ? 2 : 1;
  constexpr std::size_t kSourceRun = KernelEvaluator<T, D>::kPollInterval;
  T block[D * kTargetBlock];
  T acc[kTargetBlock];
  T gacc[D * kTargetBlock];
  for (std::size_t first = 0; first < M; first += kTargetBlock) {
    const std::size_t count = std::min(kTargetBlock, M - first);
    pack_target_block<T, D>(target + first, count, block);
    for (std::size_t i = 0; i < kTargetBlock; ++i) {
      for (unsigned k = 0; k < D; ++k) {
        gacc[k * kTargetBlock + i] = i < count ? grad[first + i][k] : T(0);
      }
      acc[i] = ans && i < count ? ans[first + i] : T(0);
    }
    for (const SourceRun<T>& r : runs) {
      for (std::size_t j = 0; j < r.count; j += kSourceRun) {
        const std::size_t piece = std::min(kSourceRun, r.count - j);
        sweep(block, r.coordinates + j * D, r.weight ? r.weight + j : nullptr, piece, acc, gacc);
        kernel.poll(per_pair * piece * kTargetBlock);
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (ans) ans[first + i] = acc[i];
      for (unsigned k = 0; k < D; ++k) grad[first + i][k] = gacc[k * kTargetBlock + i];
    }
  }
}

// ans[i] += sum_j w_j K(x_i, y_j) as fast_direct_sum adds it, and grad[i] +=
// sum_j w_j grad_x K(x_i, y_j), each target's terms in increasing j; ans
// may be null (gradients only). With the default kernel and its gradient
// one sweep computes both; any other kernel or gradient goes to
// fast_direct_sum and direct_gradient_sum.
template <typename T, unsigned D>
void fast_direct_sum_and_gradients(const KernelEvaluator<T, D>& kernel,
                                   const GradientEvaluator<T, D>& gradient,
                                   const std::array<T, D>* target, std::size_t M,
                                   const std::vector<std::array<T, D>>& source, const T* weight,
                                   T* ans, std::array<T, D>* grad) {
  if (!kernel.traits().vectorised_sweep || !gradient.vectorised_sweep()) {
    if (ans) fast_direct_sum<T, D>(kernel, target, M, source, weight, ans);
    direct_gradient_sum<T, D>(kernel, gradient, target, M, source, weight, grad);
    return;
  }
  if (source.empty() || M == 0) return;
  fast_direct_sum_and_gradients_of_runs<T, D>(
      kernel, target, M, {SourceRun<T>{source.front().data(), weight, source.size()}}, ans, grad);
}

}  // namespace zorlo
