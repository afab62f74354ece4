// The solver object: construction, dispatch of a solve by solver type, and
// the two direct solvers "exact" and "exact_matvec".
#include "zorlo.hpp"

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "direct_gradient_sum.hpp"
#include "direct_sum.hpp"
#include "../base/fatal.hpp"
#include "kernel_eval.hpp"
#include "kernel_gradient.hpp"
#include "../linalg/math.hpp"
#include "solve_settings.hpp"
#include "parallel_for.hpp"
#include "../base/timing.hpp"

namespace zorlo {

template <typename T, unsigned D>
ZORLO<T, D>::ZORLO()
    : fn(default_kernel<T, D>()),
      solver_type("exact"),
      nrn_N(-1),
      poly_ord(1),
      Depth(-1),
      trans_sym_flag(0),
      num_threads(1),
      leaf_size(0),
      tolerance(0),
      unmet_tolerance_estimate(0),
      skip_coincident(0) {}

template <typename T, unsigned D>
void ZORLO<T, D>::set_num_threads(int n) {
  if (n < 1) {
    throw std::invalid_argument("set_num_threads: n = " + std::to_string(n) +
                                " must be at least 1");
  }
  num_threads = n;
}

template <typename T, unsigned D>
void ZORLO<T, D>::set_tolerance(double eps) {
  if (!(eps >= 0)) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", eps);
    throw std::invalid_argument(std::string("set_tolerance: eps = ") + text +
                                " must be 0 (use poly_ord) or positive");
  }
  tolerance = eps;
}

template <typename T, unsigned D>
bool ZORLO<T, D>::check_blas() const {
  return false;
}

// The solver type is read once: a kernel that changes it during the solve
// changes the next solve, and the total time goes to the solver that ran.
template <typename T, unsigned D>
void ZORLO<T, D>::solve(const PointSet& target, const std::vector<T>& source_weight,
                        const PointSet& source, std::vector<T>& ans) {
  const Clock::time_point start = Clock::now();
  const std::string type = solver_type;
  unmet_tolerance_estimate = 0;
  if (type == "exact") {
    exact(target, source_weight, source, ans);
  } else if (type == "exact_matvec") {
    exact_matvec(target, source_weight, source, ans);
  } else if (type == "nrnmm") {
    nrnmm(target, source_weight, source, ans);
  } else if (type == "tree") {
    tree(target, source_weight, source, ans);
  } else if (type == "fmm") {
    fmm(target, source_weight, source, ans);
  } else if (type == "adaptive_fmm") {
    adaptive_fmm(target, source_weight, source, ans);
  } else {
    fatal("src/zorlo", 184, "solve type %s not undefined\n", type.c_str());
  }
  times["total time(" + type + ")"] = whole_milliseconds(start, Clock::now());
}

template <typename T, unsigned D>
void ZORLO<T, D>::solve(const PointSet& target, const PointSet& source, std::vector<T>& ans) {
  const std::string type = solver_type;
  unmet_tolerance_estimate = 0;
  if (type == "exact") {
    exact(target, source, ans);
  } else if (type == "exact_matvec") {
    exact_matvec(target, source, ans);
  } else if (type == "nrnmm") {
    nrnmm(target, source, ans);
  } else if (type == "tree") {
    tree(target, source, ans);
  } else if (type == "fmm") {
    fmm(target, source, ans);
  } else if (type == "adaptive_fmm") {
    adaptive_fmm(target, source, ans);
  } else {
    fatal("src/zorlo", 156, "solve type %s not undefined\n", type.c_str());
  }
}

// The solver of `type` with gradients; an unknown type is the fatal error
// of the solve form at `line`.
template <typename T, unsigned D>
void ZORLO<T, D>::solve_with_gradient(const std::string& type, int line,
                                      const PointSet& target,
                                      const std::vector<T>& source_weight,
                                      const PointSet& source, std::vector<T>& ans,
                                      PointSet& grad) {
  if (type == "exact") {
    exact(target, source_weight, source, ans, &grad);
  } else if (type == "exact_matvec") {
    exact_matvec(target, source_weight, source, ans, &grad);
  } else if (type == "nrnmm") {
    nrnmm(target, source_weight, source, ans, &grad);
  } else if (type == "tree") {
    tree(target, source_weight, source, ans, &grad);
  } else if (type == "fmm") {
    fmm(target, source_weight, source, ans, &grad);
  } else if (type == "adaptive_fmm") {
    adaptive_fmm(target, source_weight, source, ans, &grad);
  } else {
    fatal("src/zorlo", line, "solve type %s not undefined\n", type.c_str());
  }
}

template <typename T, unsigned D>
void ZORLO<T, D>::solve(const PointSet& target, const std::vector<T>& source_weight,
                        const PointSet& source, std::vector<T>& ans, PointSet& grad) {
  require_gradient(*this, "solve");
  const Clock::time_point start = Clock::now();
  const std::string type = solver_type;
  solve_with_gradient(type, 184, target, source_weight, source, ans, grad);
  times["total time(" + type + ")"] = whole_milliseconds(start, Clock::now());
}

template <typename T, unsigned D>
void ZORLO<T, D>::solve(const PointSet& target, const PointSet& source, std::vector<T>& ans,
                        PointSet& grad) {
  require_gradient(*this, "solve");
  const std::vector<T> unit_weight(source.size(), T(1));
  const std::string type = solver_type;
  solve_with_gradient(type, 156, target, unit_weight, source, ans, grad);
}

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

#define ZORLO_INSTANTIATE(T, D) template class ZORLO<T, D>;
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE)

}  // namespace zorlo
