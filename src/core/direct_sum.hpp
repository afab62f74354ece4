// The direct sum ans_i += sum_j w_j * K(x_i, y_j), target-major, each
// target's terms added in increasing j. With the default kernel a block of
// targets is swept across the sources at once, so the vector units work on
// independent targets and every target's sum keeps its order: the result is
// bit-identical to the scalar loop.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "../base/cpu_features.hpp"
#include "kernel_eval.hpp"
#include "kernel_traits.hpp"

static_assert(sizeof(std::array<double, 3>) == 3 * sizeof(double),
              "point sets are read as contiguous coordinates");

namespace zorlo {

// Targets per block of the default-kernel sweep: a multiple of every vector width.
constexpr std::size_t kTargetBlock = 16;

// Copies the count (1 .. kTargetBlock) targets from `target` into `block`
// axis-major, the layout every sweep reads: axis k of target i at
// k * kTargetBlock + i. A short block repeats its last target, so that every
// lane computes a finite sum; the caller drops the extra ones.
template <typename T, unsigned D>
void pack_target_block(const std::array<T, D>* target, std::size_t count, T* block) {
  for (std::size_t i = 0; i < kTargetBlock; ++i) {
    const std::array<T, D>& x = target[std::min(i, count - 1)];
    for (unsigned k = 0; k < D; ++k) block[k * kTargetBlock + i] = x[k];
  }
}

// acc[i] += w_j * 1/|x_i - y_j| for the kTargetBlock targets of `block_targets`
// (coordinates axis-major: axis k of target i at k * kTargetBlock + i) and the
// sources y_j, j in [0, count), coordinates point-major. weight may be null
// (unit weights: multiplying by 1 is exact, so the sum is that of the kernel).
// SkipCoincident: a target equal to y_j on every axis adds nothing for it.
template <typename T, unsigned D, bool SkipCoincident = false>
ZORLO_TARGET_CLONES void inverse_distance_block(
    const T* block_targets, const T* source_coordinates, const T* weight, std::size_t count,
    T* acc) {
  for (std::size_t j = 0; j < count; ++j) {
    const T* y = source_coordinates + j * D;
    const T w = weight ? weight[j] : T(1);
    for (std::size_t i = 0; i < kTargetBlock; ++i) {
      T sum = 0;
      // 1 while the target equals y_j on every axis so far: a mask in T and a
      // select, no branch, so that the loop over the targets stays a vector
      // loop; a coincident pair's term (inf) is computed and dropped.
      T same = T(1);
      for (unsigned k = 0; k < D; ++k) {
        const T d = block_targets[k * kTargetBlock + i] - y[k];
        sum += d * d;
        if (SkipCoincident) same = block_targets[k * kTargetBlock + i] == y[k] ? same : T(0);
      }
      const T term = w * (T(1) / std::sqrt(sum));
      if (SkipCoincident) {
        acc[i] += same != T(0) ? T(0) : term;
      } else {
        acc[i] += term;
      }
    }
  }
}

// A sweep with inverse_distance_block's contract.
template <typename T, unsigned D>
using InverseDistanceBlock = BlockSweep<T, D>;

// Sources read where they lie: `count` points' coordinates, point-major, and
// their weights (null: unit weights). A sweep across several runs adds their
// terms in run order, as if the runs were one array.
template <typename T>
struct SourceRun {
  const T* coordinates;
  const T* weight;
  std::size_t count;
};

// The default kernel's direct sum by blocks of kTargetBlock targets, each
// block swept across the sources of every run in turn by `sweep`, in pieces
// between interrupt polls. A target block is packed once for all runs.
template <typename T, unsigned D, typename Sweep>
void sweep_default_kernel(const KernelEvaluator<T, D>& kernel, const std::array<T, D>* target,
                          std::size_t M, const SourceRun<T>* runs, std::size_t run_count, T* ans,
                          const Sweep& sweep) {
  // Sources per sweep of a target block: the interrupt poll runs between sweeps.
  constexpr std::size_t kSourceRun = KernelEvaluator<T, D>::kPollInterval;
  T block[D * kTargetBlock];
  T acc[kTargetBlock];
  for (std::size_t first = 0; first < M; first += kTargetBlock) {
    const std::size_t count = std::min(kTargetBlock, M - first);
    pack_target_block<T, D>(target + first, count, block);
    for (std::size_t i = 0; i < kTargetBlock; ++i) acc[i] = i < count ? ans[first + i] : T(0);
    for (const SourceRun<T>* r = runs; r != runs + run_count; ++r) {
      for (std::size_t j = 0; j < r->count; j += kSourceRun) {
        const std::size_t piece = std::min(kSourceRun, r->count - j);
        sweep(block, r->coordinates + j * D, r->weight ? r->weight + j : nullptr, piece, acc);
        kernel.poll(piece * kTargetBlock);
      }
    }
    std::copy(acc, acc + count, ans + first);
  }
}

template <typename T, unsigned D, typename Sweep>
void sweep_default_kernel(const KernelEvaluator<T, D>& kernel, const std::array<T, D>* target,
                          std::size_t M, const std::vector<std::array<T, D>>& source,
                          const T* weight, T* ans, const Sweep& sweep) {
  if (source.empty()) return;
  const SourceRun<T> all{source.front().data(), weight, source.size()};
  sweep_default_kernel<T, D>(kernel, target, M, &all, 1, ans, sweep);
}

// ans[i] += sum_j weight[j] * K(target[i], source[j]) for the M targets, or
// the unweighted sum when weight is null.
template <typename T, unsigned D>
void direct_sum(const KernelEvaluator<T, D>& kernel, const std::array<T, D>* target,
                std::size_t M, const std::vector<std::array<T, D>>& source, const T* weight,
                T* ans) {
  const std::size_t N = source.size();
  if (N == 0) return;
  if (kernel.traits().vectorised_sweep) {
    sweep_default_kernel<T, D>(kernel, target, M, source, weight, ans,
                               kernel.builtin()->exact_sweep(kernel.skips_coincident()));
    return;
  }
  if (const BuiltinKernel<T, D>* builtin = kernel.builtin()) {
    const bool skip = kernel.skips_coincident();
    sweep_default_kernel<T, D>(
        kernel, target, M, source, weight, ans,
        [builtin, skip](const T* block, const T* sources, const T* w, std::size_t count, T* acc) {
          builtin->sum_block(block, sources, w, count, acc, skip);
        });
    return;
  }
  // The sum continued by the terms of values[0 .. count), sources from first on.
  auto add_row = [weight](T sum, const T* values, std::size_t first, std::size_t count) {
    if (weight) {
      for (std::size_t j = 0; j < count; ++j) sum += weight[first + j] * values[j];
    } else {
      for (std::size_t j = 0; j < count; ++j) sum += values[j];
    }
    return sum;
  };
  // A block kernel pays for each call, so it gets long runs of pairs, which
  // the evaluator hands over in full blocks; with few sources a run spans
  // several targets.
  constexpr std::size_t kGroupPairs = 16 * KernelEvaluator<T, D>::kBlockPairs;
  const std::size_t chunk = kernel.is_block() ? kGroupPairs : 256;
  if (kernel.is_block() && N < chunk) {
    const std::size_t rows = chunk / N;
    std::vector<T> values(std::min(M, rows) * N);
    for (std::size_t first = 0; first < M; first += rows) {
      const std::size_t count = std::min(rows, M - first);
      kernel.matrix(target + first, count, source.data(), N, values.data());
      for (std::size_t r = 0; r < count; ++r) {
        ans[first + r] = add_row(ans[first + r], values.data() + r * N, 0, N);
      }
    }
    return;
  }
  std::vector<T> values(std::min(N, chunk));
  for (std::size_t i = 0; i < M; ++i) {
    T sum = ans[i];
    for (std::size_t first = 0; first < N; first += chunk) {
      const std::size_t count = std::min(chunk, N - first);
      kernel.row(target[i], source.data() + first, count, values.data());
      sum = add_row(sum, values.data(), first, count);
      ans[i] = sum;
    }
  }
}

template <typename T, unsigned D>
void direct_sum(const KernelEvaluator<T, D>& kernel, const std::vector<std::array<T, D>>& target,
                const std::vector<std::array<T, D>>& source, const T* weight, T* ans) {
  direct_sum<T, D>(kernel, target.data(), target.size(), source, weight, ans);
}

}  // namespace zorlo
