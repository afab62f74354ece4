// The plan of "adaptive_fmm": the engine built once (tree, lists, point
// order, interpolation tables) with the values it may reuse (translation
// matrices, interpolation weights, kernel values) kept within the budget,
// applied to all weight columns in one pass.
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adaptive_fmm.hpp"
#include "plan.hpp"
#include "solve_settings.hpp"

namespace zorlo {
namespace {

template <typename T, unsigned D>
class AdaptiveFmmPlan final : public Plan<T, D> {
 public:
  using Points = std::vector<std::array<T, D>>;

  AdaptiveFmmPlan(const ZORLO<T, D>& solver, const Points& target, const Points& source,
                  std::size_t max_memory, bool gradients)
      : Plan<T, D>(target.size(), source.size(), gradients),
        settings_(solver, pool_),
        cube_(solver, target, source),
        engine_(settings_, target, source, cube_.origin, cube_.length,
                adaptive::prepare_settings<T, D>(settings_, solver.leaf_size, target, source,
                                                 cube_.origin, cube_.length, unmet_),
                gradients) {
    this->set_unmet_tolerance_estimate(unmet_);
    engine_.keep_values(max_memory);
  }

  void apply(const T* weights, std::size_t k, T* ans) const override {
    std::map<std::string, double> times;
    engine_.apply(weights, k, ans, times);
  }

 protected:
  void sweep_with_gradients(const T* weights, std::size_t k, T* ans,
                            std::array<T, D>* grad) const override {
    std::map<std::string, double> times;
    engine_.apply(weights, k, ans, times, grad);
  }

 private:
  // The bounding cube of the solvers (and their refusal of non-finite points).
  struct Cube {
    std::array<T, D> origin;
    T length;
    Cube(const ZORLO<T, D>& solver, const Points& target, const Points& source) {
      solver.get_origin_and_length(target, source, origin, length);
    }
  };

  // In this order: the engine reads the settings and the cube.
  // The plan's own threads: it may outlive the solver.
  ThreadPool pool_;
  SolveSettings<T, D> settings_;
  Cube cube_;
  double unmet_ = 0;  // written while the order is chosen
  adaptive::AdaptiveFmm<T, D> engine_;
};

}  // namespace

template <typename T, unsigned D>
std::unique_ptr<Plan<T, D>> make_adaptive_fmm_plan(const ZORLO<T, D>& solver,
                                                   const PlanPoints<T, D>& target,
                                                   const PlanPoints<T, D>& source,
                                                   std::size_t max_memory, bool gradients) {
  return std::make_unique<AdaptiveFmmPlan<T, D>>(solver, target, source, max_memory, gradients);
}

#define ZORLO_INSTANTIATE_ADAPTIVE_FMM_PLAN(T, D)                                     \
  template std::unique_ptr<Plan<T, D>> make_adaptive_fmm_plan<T, D>(                  \
      const ZORLO<T, D>&, const PlanPoints<T, D>&, const PlanPoints<T, D>&, std::size_t, bool);
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_ADAPTIVE_FMM_PLAN)

}  // namespace zorlo
