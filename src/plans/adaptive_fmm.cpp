// The plan of "adaptive_fmm": the engine built once (tree, lists, point
// order, interpolation tables) with the values it may reuse (translation
// matrices, interpolation weights, kernel values) kept within the budget,
// applied to all weight columns in one pass.
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../adaptive/engine.hpp"
#include "plan.hpp"
#include "../core/solve_settings.hpp"
#include "../core/solver_limits.hpp"
#include "../base/squared_distance_range.hpp"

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
        cube_(settings_, solver, target, source),
        building_(settings_.progress, max_memory),
        engine_(settings_, target, source, cube_.origin, cube_.length,
                adaptive::prepare_settings<T, D>(settings_, solver.leaf_size, target, source,
                                                 cube_.origin, cube_.length, unmet_),
                gradients) {
    this->set_unmet_tolerance_estimate(unmet_);
    settings_.progress.end();
    settings_.progress.begin("P2P", [&] { return max_memory / sizeof(T); });
    engine_.keep_values(limits::kernel_value_budget(max_memory, engine_bytes(target, source)));
    settings_.progress.end();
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
  // About what the engine holds besides the values it keeps: the multipole
  // and local weights of every box, and per point its copy in tree order,
  // its scaled coordinates and its place in the input.
  double engine_bytes(const Points& target, const Points& source) const {
    const double per_point = D * (sizeof(T) + sizeof(double)) + sizeof(std::size_t);
    return limits::level_size<T, D>(engine_.box_count(), settings_.poly_ord, 2.0).bytes +
           double(target.size() + source.size()) * per_point;
  }

  // The bounding cube of the solvers (and their refusals of non-finite
  // points and of extents whose squares the default kernel cannot form).
  struct Cube {
    std::array<T, D> origin;
    T length;
    Cube(const SolveSettings<T, D>& settings, const ZORLO<T, D>& solver, const Points& target,
         const Points& source) {
      solver.get_origin_and_length(target, source, origin, length);
      if (settings.kernel.traits().squares_distance) {
        require_squarable_extent("adaptive_fmm", length);
      }
    }
  };

  // Opens the progress of the building before the engine is made: "tree"
  // the order, tree, lists and tables (their polls count no known total, so
  // the bar moves at its end), "P2P" the values kept within the budget,
  // the direct sweeps' kernel values foremost.
  struct Building {
    Building(Progress& progress, std::size_t max_memory) {
      progress.expect([&] {
        return std::vector<Progress::Phase>{{"tree", 1}, {"P2P", max_memory > 0 ? 1.0 : 0.0}};
      });
      progress.begin("tree", [] { return 0; });
    }
  };

  // In this order: the engine reads the settings and the cube.
  // The plan's own threads: it may outlive the solver.
  ThreadPool pool_;
  SolveSettings<T, D> settings_;
  Cube cube_;
  Building building_;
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
