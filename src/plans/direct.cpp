// The plan of "exact" and "exact_matvec": the kernel matrix in blocks of
// target rows, by the kernel's formula, kept while it fits in the budget and
// evaluated again at every apply otherwise.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "plan.hpp"
#include "blocks.hpp"
#include "../core/solve_settings.hpp"
#include "../core/solver_limits.hpp"

namespace zorlo {
namespace {

template <typename T, unsigned D>
class DirectPlan final : public Plan<T, D> {
 public:
  using Points = std::vector<std::array<T, D>>;

  DirectPlan(const ZORLO<T, D>& solver, const Points& target, const Points& source,
             std::size_t max_memory, bool gradients)
      : Plan<T, D>(target.size(), source.size(), gradients),
        solver_(solver),
        target_(fitting(solver, target, source)),
        source_(source),
        blocks_(true) {
    solver_.times.clear();
    for (std::size_t first = 0; first < target.size(); first += kTargetRows) {
      blocks_.add_kernel(plan::Rows(first, std::min(kTargetRows, target.size() - first)),
                         plan::Rows(0, source.size()));
    }
    const SolveSettings<T, D> settings(solver_);
    std::size_t budget = limits::kernel_value_budget(max_memory, kept_bytes(target, source));
    blocks_.keep_kernel_values(settings, budget, target_, source_);
  }

  void apply(const T* weights, std::size_t k, T* ans) const override {
    const SolveSettings<T, D> settings(solver_);
    std::fill(ans, ans + this->rows() * k, T(0));
    blocks_.apply(settings, target_, source_, weights, this->cols(), ans, this->rows(), k);
  }

 protected:
  void sweep_with_gradients(const T* weights, std::size_t k, T* ans,
                            std::array<T, D>* grad) const override {
    apply(weights, k, ans);
    const SolveSettings<T, D> settings(solver_);
    std::fill(grad, grad + this->rows() * k, std::array<T, D>{});
    blocks_.add_gradients(settings, target_, source_, weights, this->cols(), grad, this->rows(),
                          k);
  }

 private:
  // Targets per block: the unit of threads and of the budget.
  static constexpr std::size_t kTargetRows = 256;

  // The copies of the points and a block per kTargetRows targets.
  static double kept_bytes(const Points& target, const Points& source) {
    return double(target.size() + source.size()) * sizeof(std::array<T, D>) +
           double(target.size() / kTargetRows + 1) * plan::kBlockBytes;
  }

  // The targets, once the plan's copies of all the points are known to fit
  // in memory: refused before they are made otherwise.
  static const Points& fitting(const ZORLO<T, D>& solver, const Points& target,
                               const Points& source) {
    limits::check_memory(solver.solver_type + " plan with " + std::to_string(target.size()) +
                             " targets and " + std::to_string(source.size()) + " sources",
                         kept_bytes(target, source));
    return target;
  }

  ZORLO<T, D> solver_;
  Points target_, source_;
  plan::DenseBlocks<T, D> blocks_;
};

}  // namespace

template <typename T, unsigned D>
std::unique_ptr<Plan<T, D>> make_direct_plan(const ZORLO<T, D>& solver,
                                             const PlanPoints<T, D>& target,
                                             const PlanPoints<T, D>& source,
                                             std::size_t max_memory, bool gradients) {
  return std::make_unique<DirectPlan<T, D>>(solver, target, source, max_memory, gradients);
}

#define ZORLO_INSTANTIATE_DIRECT_PLAN(T, D)                                                   \
  template std::unique_ptr<Plan<T, D>> make_direct_plan<T, D>(                               \
      const ZORLO<T, D>&, const PlanPoints<T, D>&, const PlanPoints<T, D>&, std::size_t, bool);
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_DIRECT_PLAN)

}  // namespace zorlo
