// The direct solvers: "exact" sums every pair by the kernel, target by
// target; "exact_matvec" fills the kernel matrix and multiplies it by the
// weights. Both give the same sums bit for bit.
#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../core/direct_gradient_sum.hpp"
#include "../core/direct_sum.hpp"
#include "../core/kernel_eval.hpp"
#include "../core/parallel_for.hpp"
#include "../core/solve_settings.hpp"
#include "../core/zorlo.hpp"
#include "../linalg/math.hpp"

namespace zorlo {

namespace {

// Targets per chunk of work handed to one thread: a multiple of the target
// block of the default kernel's sweep.
constexpr std::size_t kTargetChunk = 256;

// The direct sum split over the solve's threads by chunks of targets; each
// target's sum is done whole by one thread.
template <typename T, unsigned D>
void threaded_direct_sum(const SolveSettings<T, D>& settings,
                         const std::vector<std::array<T, D>>& target,
                         const std::vector<std::array<T, D>>& source, const T* weight, T* ans) {
  // On one thread the sum goes whole, so that a block kernel gets its pairs
  // in full blocks across targets.
  if (settings.threads <= 1) {
    direct_sum<T, D>(settings.kernel, target.data(), target.size(), source, weight, ans);
    return;
  }
  parallel_for(settings, target.size(), kTargetChunk,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 direct_sum<T, D>(kernel, target.data() + begin, end - begin, source, weight,
                                  ans + begin);
               });
}

// The direct sum of gradients, split as threaded_direct_sum splits the sums.
template <typename T, unsigned D>
void threaded_direct_gradient_sum(const SolveSettings<T, D>& settings,
                                  const std::vector<std::array<T, D>>& target,
                                  const std::vector<std::array<T, D>>& source, const T* weight,
                                  std::array<T, D>* grad) {
  parallel_for(settings, target.size(), kTargetChunk,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 direct_gradient_sum<T, D>(kernel, settings.gradient, target.data() + begin,
                                           end - begin, source, weight, grad + begin);
               });
}

}  // namespace

template <typename T, unsigned D>
void ZORLO<T, D>::exact(const PointSet& target, const std::vector<T>& source_weight,
                        const PointSet& source, std::vector<T>& ans) {
  exact(target, source_weight, source, ans, nullptr);
}

template <typename T, unsigned D>
void ZORLO<T, D>::exact(const PointSet& target, const std::vector<T>& source_weight,
                        const PointSet& source, std::vector<T>& ans, PointSet* grad) {
  SolveSettings<T, D> settings(*this);
  ans.resize(target.size());
  if (grad) grad->assign(target.size(), Point{});
  if (target.empty()) return;
  // The sum reads one weight per source.
  if (source_weight.size() != source.size()) {
    throw std::invalid_argument("exact: " + std::to_string(source_weight.size()) +
                                " weights for " + std::to_string(source.size()) +
                                " sources; the weight vector must hold one entry per source");
  }
  std::fill(ans.begin(), ans.end(), T(0));
  settings.progress.begin("exact", [&] { return double(target.size()) * double(source.size()); });
  threaded_direct_sum<T, D>(settings, target, source, source_weight.data(), ans.data());
  if (grad) {
    threaded_direct_gradient_sum<T, D>(settings, target, source, source_weight.data(),
                                       grad->data());
  }
  settings.progress.end();
}

template <typename T, unsigned D>
void ZORLO<T, D>::exact(const PointSet& target, const PointSet& source, std::vector<T>& ans) {
  SolveSettings<T, D> settings(*this);
  ans.resize(target.size());
  if (target.empty()) return;
  std::fill(ans.begin(), ans.end(), T(0));
  settings.progress.begin("exact", [&] { return double(target.size()) * double(source.size()); });
  threaded_direct_sum<T, D>(settings, target, source, static_cast<const T*>(nullptr), ans.data());
  settings.progress.end();
}

template <typename T, unsigned D>
void ZORLO<T, D>::exact_matvec(const PointSet& target, const std::vector<T>& source_weight,
                               const PointSet& source, std::vector<T>& ans) {
  exact_matvec(target, source_weight, source, ans, nullptr);
}

// The gradients are summed directly, row by row, after the product.
template <typename T, unsigned D>
void ZORLO<T, D>::exact_matvec(const PointSet& target, const std::vector<T>& source_weight,
                               const PointSet& source, std::vector<T>& ans, PointSet* grad) {
  SolveSettings<T, D> settings(*this);
  const std::size_t M = target.size();
  const std::size_t N = source.size();
  const std::size_t weights = source_weight.size();
  ans.resize(M);
  if (grad) grad->assign(M, Point{});
  if (M == 0) return;
  std::vector<T> A;
  if (N != 0 && (M > std::numeric_limits<std::size_t>::max() / N || M * N > A.max_size())) {
    throw std::length_error("exact_matvec: the kernel matrix of " + std::to_string(M) + " x " +
                            std::to_string(N) + " entries exceeds the largest vector");
  }
  // The weight vector must hold one entry per source. A count that does not
  // divide M * N is left to the size check of matvec; one that divides it
  // would make matvec read the matrix with the wrong row length.
  if (weights != N && weights != 0 && (M * N) % weights == 0) {
    throw std::invalid_argument("exact_matvec: " + std::to_string(weights) + " weights for " +
                                std::to_string(N) +
                                " sources; the weight vector must hold one entry per source");
  }
  // With no sources the product has no row count; the sum is then zero.
  if (N == 0) {
    std::fill(ans.begin(), ans.end(), T(0));
    return;
  }
  A.resize(M * N);
  settings.progress.begin("exact_matvec", [&] { return double(M) * double(N); });
  parallel_for(settings, M, kTargetChunk,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 for (std::size_t i = begin; i < end; ++i) {
                   kernel.row(target[i], source.data(), N, A.data() + i * N);
                 }
               });
  settings.progress.end();
  matvec(A, source_weight, ans);
  if (grad) {
    std::vector<T>().swap(A);
    threaded_direct_gradient_sum<T, D>(settings, target, source, source_weight.data(),
                                       grad->data());
  }
}

template <typename T, unsigned D>
void ZORLO<T, D>::exact_matvec(const PointSet& target, const PointSet& source,
                               std::vector<T>& ans) {
  const std::vector<T> unit_weight(source.size(), T(1));
  exact_matvec(target, unit_weight, source, ans);
}

#define ZORLO_INSTANTIATE_DIRECT(T, D)                                                          \
  template void ZORLO<T, D>::exact(const ZORLO<T, D>::PointSet&, const std::vector<T>&,         \
                                   const ZORLO<T, D>::PointSet&, std::vector<T>&);              \
  template void ZORLO<T, D>::exact(const ZORLO<T, D>::PointSet&, const std::vector<T>&,         \
                                   const ZORLO<T, D>::PointSet&, std::vector<T>&,               \
                                   ZORLO<T, D>::PointSet*);                                     \
  template void ZORLO<T, D>::exact(const ZORLO<T, D>::PointSet&, const ZORLO<T, D>::PointSet&, \
                                   std::vector<T>&);                                            \
  template void ZORLO<T, D>::exact_matvec(const ZORLO<T, D>::PointSet&, const std::vector<T>&,  \
                                          const ZORLO<T, D>::PointSet&, std::vector<T>&);       \
  template void ZORLO<T, D>::exact_matvec(const ZORLO<T, D>::PointSet&, const std::vector<T>&,  \
                                          const ZORLO<T, D>::PointSet&, std::vector<T>&,        \
                                          ZORLO<T, D>::PointSet*);                              \
  template void ZORLO<T, D>::exact_matvec(const ZORLO<T, D>::PointSet&,                         \
                                          const ZORLO<T, D>::PointSet&, std::vector<T>&);
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_DIRECT)

}  // namespace zorlo
