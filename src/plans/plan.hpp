// A plan: the part of a solve that does not depend on the weights (boxes,
// lists, point order, interpolation values, translation matrices and, within
// a memory budget, kernel values), built once by ZORLO::plan and applied to
// any number of weight vectors.
//
// apply reads the weights column-major, N x k (column c at weights + c * N),
// and overwrites ans column-major, M x k (column c at ans + c * M). Each
// column's sums equal those of a solve with the plan's settings up to
// rounding and do not depend on the thread count. They equal the sums of the
// same column applied alone bit for bit, and do not depend on the memory
// budget either: kept and shared kernel values and kept interpolation weights
// are the values the sweeps compute, added in the sweeps' order. The k columns
// go through every phase together, so that each kept value is read once for
// all of them.
//
// A plan holds copies of everything it reads (points, settings, kernel, the
// interrupt poll), so it outlives its solver and ignores later changes to it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../core/zorlo.hpp"

namespace zorlo {

template <typename T, unsigned D>
class Plan {
 public:
  virtual ~Plan() = default;

  // The sums of every target for k weight columns (layouts above).
  virtual void apply(const T* weights, std::size_t columns, T* ans) const = 0;

  // The sums and their gradients at the targets, from the same sweep: grad
  // holds M x k points, column c at grad + c * M. A plan made without
  // gradients: std::invalid_argument.
  void apply_with_gradients(const T* weights, std::size_t columns, T* ans,
                            std::array<T, D>* grad) const {
    if (!gradients_) {
      throw std::invalid_argument(
          "apply: the plan was made without gradients; make it with gradient=True");
    }
    sweep_with_gradients(weights, columns, ans, grad);
  }

  // Targets M.
  std::size_t rows() const { return rows_; }
  // Sources N.
  std::size_t cols() const { return cols_; }
  // 0, unless the plan chose an order for its solver's tolerance and even
  // the highest order was estimated above it: then the estimated relative
  // error of the sums at that order (as ZORLO::unmet_tolerance_estimate).
  double unmet_tolerance_estimate() const { return unmet_tolerance_estimate_; }
  // Whether the plan was made to give gradients.
  bool gradients() const { return gradients_; }

 protected:
  Plan(std::size_t rows, std::size_t cols, bool gradients)
      : rows_(rows), cols_(cols), gradients_(gradients) {}
  void set_unmet_tolerance_estimate(double estimate) { unmet_tolerance_estimate_ = estimate; }

  // apply with the gradients too, for a plan made with gradients.
  virtual void sweep_with_gradients(const T* weights, std::size_t columns, T* ans,
                                    std::array<T, D>* grad) const = 0;

 private:
  std::size_t rows_;
  std::size_t cols_;
  bool gradients_;
  double unmet_tolerance_estimate_ = 0;
};

// The plans of the solver types, one file each. Every one takes the solver
// whose settings and kernel it copies, the points (both non-empty), the
// bytes that kernel values may take, and whether it gives gradients too.
// With a tolerance set, a plan chooses poly_ord as a solve of the same
// points does.
template <typename T, unsigned D>
using PlanPoints = std::vector<std::array<T, D>>;

// "exact" and "exact_matvec": src/plan_direct.cpp.
template <typename T, unsigned D>
std::unique_ptr<Plan<T, D>> make_direct_plan(const ZORLO<T, D>& solver,
                                             const PlanPoints<T, D>& target,
                                             const PlanPoints<T, D>& source,
                                             std::size_t max_memory, bool gradients);
// "fmm": src/plan_fmm.cpp.
template <typename T, unsigned D>
std::unique_ptr<Plan<T, D>> make_fmm_plan(const ZORLO<T, D>& solver,
                                          const PlanPoints<T, D>& target,
                                          const PlanPoints<T, D>& source, std::size_t max_memory,
                                          bool gradients);
// "tree": src/plan_tree.cpp.
template <typename T, unsigned D>
std::unique_ptr<Plan<T, D>> make_tree_plan(const ZORLO<T, D>& solver,
                                           const PlanPoints<T, D>& target,
                                           const PlanPoints<T, D>& source,
                                           std::size_t max_memory, bool gradients);
// "adaptive_fmm": src/plan_adaptive_fmm.cpp.
template <typename T, unsigned D>
std::unique_ptr<Plan<T, D>> make_adaptive_fmm_plan(const ZORLO<T, D>& solver,
                                                   const PlanPoints<T, D>& target,
                                                   const PlanPoints<T, D>& source,
                                                   std::size_t max_memory, bool gradients);
// "nrnmm": src/plan_nrnmm.cpp.
template <typename T, unsigned D>
std::unique_ptr<Plan<T, D>> make_nrnmm_plan(const ZORLO<T, D>& solver,
                                            const PlanPoints<T, D>& target,
                                            const PlanPoints<T, D>& source,
                                            std::size_t max_memory, bool gradients);

}  // namespace zorlo
