// ZORLO::plan: the plan of the solver type, looked up in the table of solver
// types.
#include "plan.hpp"
#include "solver_types.hpp"

#include "../tolerance/gradient_tolerance.hpp"
#include "../grid/kernel_block_values.hpp"
#include "../core/kernel_gradient.hpp"
#include "../core/solve_settings.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace zorlo {
namespace {

// With no target or no source every sum is zero.
template <typename T, unsigned D>
class ZeroPlan final : public Plan<T, D> {
 public:
  ZeroPlan(std::size_t rows, std::size_t cols, bool gradients)
      : Plan<T, D>(rows, cols, gradients) {}

  void apply(const T*, std::size_t k, T* ans) const override {
    std::fill(ans, ans + this->rows() * k, T(0));
  }

 protected:
  void sweep_with_gradients(const T* weights, std::size_t k, T* ans,
                            std::array<T, D>* grad) const override {
    apply(weights, k, ans);
    std::fill(grad, grad + this->rows() * k, std::array<T, D>{});
  }
};

}  // namespace

template <typename T, unsigned D>
std::unique_ptr<Plan<T, D>> ZORLO<T, D>::plan(const PointSet& target, const PointSet& source,
                                              std::size_t max_memory, bool gradients) const {
  const SolverType<T, D>* type = find_solver_type<T, D>(solver_type);
  if (!type) {
    throw std::invalid_argument("plan: solver type '" + solver_type + "' is not defined");
  }
  if (gradients) require_gradient(*this, "plan");
  if (target.empty() || source.empty()) {
    return std::make_unique<ZeroPlan<T, D>>(target.size(), source.size(), gradients);
  }
  if (type->supports.large_kept_blocks &&
      swept_as_fast_as_kept(SolveSettings<T, D>(*this).kernel)) {
    max_memory = 0;
  }
  if (gradients && tolerance > 0) {
    // The gradients meet the tolerance too: the order is chosen as a solve
    // with gradients chooses it.
    ZORLO<T, D> asked = *this;
    asked.tolerance =
        tolerance::for_gradients(tolerance);
    return type->plan(asked, target, source, max_memory, gradients);
  }
  return type->plan(*this, target, source, max_memory, gradients);
}

#define ZORLO_INSTANTIATE_PLAN(T, D)                                                      \
  template std::unique_ptr<Plan<T, D>> ZORLO<T, D>::plan(                                \
      const ZORLO<T, D>::PointSet&, const ZORLO<T, D>::PointSet&, std::size_t, bool) const;
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_PLAN)

}  // namespace zorlo
