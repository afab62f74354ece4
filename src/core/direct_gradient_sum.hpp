// The direct sum of gradients grad_i += sum_j w_j grad_x K(x_i, y_j),
// target-major, each target's terms added in increasing j, as direct_sum
// adds the values. With the default kernel a block of targets is swept
// across the sources at once, bit-identical to the scalar formula.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "../base/cpu_features.hpp"
#include "direct_sum.hpp"
#include "kernel_eval.hpp"
#include "kernel_gradient.hpp"

namespace zorlo {

// acc[k * kTargetBlock + i] += w_j * (-(x_i - y_j)_k / |x_i - y_j|^3) for
// the kTargetBlock targets of `block_targets` (axis-major, as in
// inverse_distance_block) and the sources y_j, j < count (point-major).
// weight may be null (unit weights). SkipCoincident: a target equal to y_j
// on every axis adds nothing for it.
template <typename T, unsigned D, bool SkipCoincident = false>
ZORLO_TARGET_CLONES void inverse_distance_gradient_block(
    const T* block_targets, const T* source_coordinates, const T* weight, std::size_t count,
    T* acc) {
  for (std::size_t j = 0; j < count; ++j) {
    const T* y = source_coordinates + j * D;
    const T w = weight ? weight[j] : T(1);
    for (std::size_t i = 0; i < kTargetBlock; ++i) {
      T d[D];
      T sum = 0;
      bool same = true;
      for (unsigned k = 0; k < D; ++k) {
        d[k] = block_targets[k * kTargetBlock + i] - y[k];
        sum += d[k] * d[k];
        if (SkipCoincident) same = same && block_targets[k * kTargetBlock + i] == y[k];
      }
      const T r = T(1) / std::sqrt(sum);
      const T r2 = r * r;
      for (unsigned k = 0; k < D; ++k) {
        const T g = -((d[k] * r) * r2);
        if (SkipCoincident) {
          acc[k * kTargetBlock + i] += same ? T(0) : w * g;
        } else {
          acc[k * kTargetBlock + i] += w * g;
        }
      }
    }
  }
}

// grad[i] += sum_j weight[j] * grad_x K(target[i], source[j]) for the M
// targets, or the unweighted sum when weight is null.
template <typename T, unsigned D>
void direct_gradient_sum(const KernelEvaluator<T, D>& kernel,
                         const GradientEvaluator<T, D>& gradient, const std::array<T, D>* target,
                         std::size_t M, const std::vector<std::array<T, D>>& source,
                         const T* weight, std::array<T, D>* grad) {
  const std::size_t N = source.size();
  if (N == 0 || M == 0) return;
  if (gradient.vectorised_sweep()) {
    const auto sweep = gradient.skips_coincident() ? &inverse_distance_gradient_block<T, D, true>
                                                   : &inverse_distance_gradient_block<T, D>;
    constexpr std::size_t kSourceRun = KernelEvaluator<T, D>::kPollInterval;
    const T* source_coordinates = source.front().data();
    T block[D * kTargetBlock];
    T acc[D * kTargetBlock];
    for (std::size_t first = 0; first < M; first += kTargetBlock) {
      const std::size_t count = std::min(kTargetBlock, M - first);
      pack_target_block<T, D>(target + first, count, block);
      for (std::size_t i = 0; i < kTargetBlock; ++i) {
        for (unsigned k = 0; k < D; ++k) {
          acc[k * kTargetBlock + i] = i < count ? grad[first + i][k] : T(0);
        }
      }
      for (std::size_t j = 0; j < N; j += kSourceRun) {
        const std::size_t run = std::min(kSourceRun, N - j);
        sweep(block, source_coordinates + j * D, weight ? weight + j : nullptr, run, acc);
        kernel.poll(run * kTargetBlock);
      }
      for (std::size_t i = 0; i < count; ++i) {
        for (unsigned k = 0; k < D; ++k) grad[first + i][k] = acc[k * kTargetBlock + i];
      }
    }
    return;
  }
  // Rows of targets against runs of sources, so that a block gradient gets
  // long calls; each target still adds its terms in increasing j.
  constexpr std::size_t kPairs = KernelEvaluator<T, D>::kBlockPairs;
  const std::size_t run = std::min(N, kPairs);
  const std::size_t rows = std::max<std::size_t>(1, kPairs / run);
  std::vector<std::array<T, D>> values(std::min(M, rows) * run);
  for (std::size_t first = 0; first < M; first += rows) {
    const std::size_t count = std::min(rows, M - first);
    for (std::size_t j = 0; j < N; j += run) {
      const std::size_t n = std::min(run, N - j);
      gradient.matrix(kernel, target + first, count, source.data() + j, n, values.data());
      for (std::size_t r = 0; r < count; ++r) {
        std::array<T, D>& g = grad[first + r];
        const std::array<T, D>* row = values.data() + r * n;
        for (std::size_t s = 0; s < n; ++s) {
          const T w = weight ? weight[j + s] : T(1);
          for (unsigned k = 0; k < D; ++k) g[k] += w * row[s][k];
        }
      }
    }
  }
}

}  // namespace zorlo
