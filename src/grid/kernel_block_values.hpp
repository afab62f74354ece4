// The kernel values of a block of pairs, kept by a plan or shared by the
// weight columns of one apply. The default kernel's values come from the
// arithmetic of the sweep fast_direct_sum runs (its target blocks, squared
// distances, refined reciprocal square roots and dropped coincident pairs),
// so a product of them in increasing source order adds exactly the terms the
// sweep adds: a plan gives the same sums whether it keeps a block, sweeps it,
// or shares it between columns.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "../base/cpu_features.hpp"
#include "../core/direct_sum.hpp"
#include "../kernels/fast_inverse_distance.hpp"
#include "../core/kernel_eval.hpp"

namespace zorlo {

// The values of one target block (axis-major, as the sweep takes it) against
// `count` sources: the first `rows` values of source j at values + j * ld.
template <typename T>
using InverseDistanceValues = void (*)(const T* block_targets, const T* source_coordinates,
                                       std::size_t count, std::size_t rows, T* values,
                                       std::size_t ld);

#ifdef ZORLO_X86
namespace avx512 {

template <typename T, unsigned D, bool SkipCoincident>
[[gnu::target("avx512f")]] void inverse_distance_values(const T* block_targets,
                                                        const T* source_coordinates,
                                                        std::size_t count, std::size_t rows,
                                                        T* values, std::size_t ld) {
  using Block = simd::TargetBlock<Vector<T>, T, D>;
  const T zero[kTargetBlock] = {};
  const Block block(block_targets, zero);
  for (std::size_t j = 0; j < count; ++j) {
    Vector<T> value[Block::kVectors];
    block.squared_distances(source_coordinates + j * D, value);
    const bool rare = SkipCoincident && may_coincide<T>(value, Block::kVectors);
    for (Vector<T>& v : value) v = refined_rsqrt(v);
    if (rare) drop_coincident<T, D>(block, source_coordinates + j * D, value);
    if (rows == kTargetBlock) {
      std::memcpy(values + j * ld, value, sizeof value);
    } else {
      std::memcpy(values + j * ld, value, rows * sizeof(T));
    }
  }
}

}  // namespace avx512

namespace avx2 {

template <typename T, unsigned D, bool SkipCoincident>
[[gnu::target("avx2,fma")]] void inverse_distance_values(const T* block_targets,
                                                         const T* source_coordinates,
                                                         std::size_t count, std::size_t rows,
                                                         T* values, std::size_t ld) {
  using Block = simd::TargetBlock<Vector<T>, T, D>;
  const T zero[kTargetBlock] = {};
  const Block block(block_targets, zero);
  for (std::size_t j = 0; j < count; ++j) {
    Vector<T> value[Block::kVectors];
    block.squared_distances(source_coordinates + j * D, value);
    const bool rare = SkipCoincident && may_coincide<T>(value, Block::kVectors);
    for (Vector<T>& v : value) v = refined_rsqrt(v);
    if (rare) drop_coincident<T, D>(block, source_coordinates + j * D, value);
    if (rows == kTargetBlock) {
      std::memcpy(values + j * ld, value, sizeof value);
    } else {
      std::memcpy(values + j * ld, value, rows * sizeof(T));
    }
  }
}

}  // namespace avx2
#endif  // ZORLO_X86

// The values of the sweep fast_inverse_distance_block_for_cpu chooses; null
// where that sweep is the formula's.
template <typename T, unsigned D, bool SkipCoincident>
InverseDistanceValues<T> inverse_distance_values_for_cpu() {
#ifdef ZORLO_X86
  if (cpu_has_avx512()) return &avx512::inverse_distance_values<T, D, SkipCoincident>;
  if (cpu_has_avx2_fma()) return &avx2::inverse_distance_values<T, D, SkipCoincident>;
#endif
  return nullptr;
}

// values (t x s, column-major: pair (i, j) at j * t + i) = K(x_i, y_j), for
// s >= 1; `scratch` is scratch. by_formula: the default kernel's values by
// its formula too, as "exact" sums them.
template <typename T, unsigned D>
void kernel_block_values(const KernelEvaluator<T, D>& kernel, const std::array<T, D>* x,
                         std::size_t t, const std::array<T, D>* y, std::size_t s,
                         std::vector<T>& scratch, T* values, bool by_formula = false) {
  // An empty side (y may then be null) has no values.
  if (t == 0 || s == 0) return;
  if (kernel.traits().vectorised_sweep && !by_formula) {
    const bool skip = kernel.skips_coincident();
    const InverseDistanceValues<T> fast = skip ? inverse_distance_values_for_cpu<T, D, true>()
                                               : inverse_distance_values_for_cpu<T, D, false>();
    const InverseDistanceBlock<T, D> sweep = kernel.builtin()->exact_sweep(skip);
    const T* source_coordinates = y->data();
    T block[D * kTargetBlock];
    T acc[kTargetBlock];
    for (std::size_t first = 0; first < t; first += kTargetBlock) {
      const std::size_t count = std::min(kTargetBlock, t - first);
      pack_target_block<T, D>(x + first, count, block);
      if (fast) {
        fast(block, source_coordinates, s, count, values + first, t);
        continue;
      }
      // The formula's sweep, one source at a time from zero sums.
      for (std::size_t j = 0; j < s; ++j) {
        std::fill(acc, acc + kTargetBlock, T(0));
        sweep(block, source_coordinates + j * D, nullptr, 1, acc);
        std::copy(acc, acc + count, values + j * t + first);
      }
    }
    kernel.poll(t * s);
    return;
  }
  scratch.resize(t * s);
  kernel.matrix(x, t, y, s, scratch.data());
  for (std::size_t i = 0; i < t; ++i) {
    for (std::size_t j = 0; j < s; ++j) values[j * t + i] = scratch[i * s + j];
  }
}

// Whether the kernel's values come from the default kernel's AVX-512 sweep,
// which makes about 5 x 10^9 of them a second on one core, as fast as memory
// delivers kept ones. The "fmm", "tree" and "nrnmm" plans then keep none of
// their kernel blocks (whole boxes or rows, each read once per apply):
// keeping would cost build time and memory and save nothing. The
// "adaptive_fmm" plan's leaf blocks are small, and keeping them pays.
template <typename T, unsigned D>
bool swept_as_fast_as_kept(const KernelEvaluator<T, D>& kernel) {
  return kernel.traits().vectorised_sweep && cpu_has_avx512();
}

}  // namespace zorlo
