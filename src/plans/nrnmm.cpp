// The plan of "nrnmm": the engine of the solver (solvers/nrnmm_engine.hpp)
// built once over copies of the points, with the interpolation weights of
// every source and, within the budget, the kernel values of the targets'
// boxes kept, applied to all weight columns in one pass.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../core/default_sizes.hpp"
#include "../core/solve_settings.hpp"
#include "../core/solver_limits.hpp"
#include "../solvers/nrnmm_engine.hpp"
#include "../tolerance/phase_seconds.hpp"
#include "blocks.hpp"
#include "multilevel.hpp"
#include "plan.hpp"

namespace zorlo {
namespace {

template <typename T, unsigned D>
class NrnmmPlan final : public Plan<T, D> {
 public:
  using Points = std::vector<std::array<T, D>>;

  NrnmmPlan(const ZORLO<T, D>& from, const Points& target, const Points& source,
            std::size_t max_memory, bool gradients)
      : Plan<T, D>(target.size(), source.size(), gradients),
        solver_(from),
        target_(target),
        source_(source) {
    solver_.times.clear();
    if (solver_.nrn_N <= 0) solver_.nrn_N = defaults::default_grid_size<D>(source.size());
    // One set of settings for the building: its polls stop it on an
    // interrupt and move its progress ("P2M" the boxes and interpolation
    // values, "M2P" the kernel values kept).
    SolveSettings<T, D> settings(solver_);
    const nrnmm::GridChoice<T, D> grid =
        nrnmm::choose_grid<T, D>(from, settings, target, source, from.nrn_N > 0);
    if (grid.chosen) {
      solver_.nrn_N = settings.nrn_N;
      solver_.poly_ord = settings.poly_ord;
      this->set_unmet_tolerance_estimate(grid.unmet);
    }
    const int m = solver_.nrn_N;
    std::uint64_t box_count = 1;
    for (unsigned k = 0; k < D; ++k) box_count *= static_cast<std::uint64_t>(m);
    // Per box two weight vectors and its node positions (D coordinates a
    // node), as the solver counts them; per source its P2M values, and the
    // rest as kept_besides counts it.
    const limits::LevelSize size = limits::level_size<T, D>(
        box_count, solver_.poly_ord, 2.0 + D, 0, double(source.size()),
        kept_besides(box_count, target.size(), source.size()));
    limits::check_memory("nrnmm plan with nrn_N " + std::to_string(m) + " and poly_ord " +
                             std::to_string(solver_.poly_ord),
                         size.bytes);
    const std::size_t B = static_cast<std::size_t>(box_count);
    const std::size_t N = static_cast<std::size_t>(size.nodes);
    settings.progress.expect([&] {
      const double pairs = std::min(double(max_memory / sizeof(T)),
                                    double(target.size()) * (double(source.size()) + double(B * N)));
      return std::vector<Progress::Phase>{
          {"P2M", phase_seconds::interpolation(double(source.size()), N, false)},
          {"M2P", phase_seconds::evaluations(pairs, phase_seconds::kernel_factor(settings.kernel))}};
    });
    settings.progress.begin("P2M", [&] { return double(source.size() + B) * double(N); });
    engine_.emplace(settings, target_, source_, grid.origin, grid.length, nrnmm::FarSweep::fast);
    order_ = engine_->renumber_sources_by_box();
    Points by_box(source.size());
    for (std::size_t j = 0; j < by_box.size(); ++j) by_box[j] = source_[order_[j]];
    source_.swap(by_box);
    engine_->keep_interpolation(settings, source_);
    settings.progress.end();

    settings.progress.begin("M2P", [&] {
      return std::min(double(max_memory / sizeof(T)),
                      double(target.size()) * double(source.size() + B * N));
    });
    std::size_t budget = limits::kernel_value_budget(max_memory, size.bytes);
    engine_->keep_kernel_values(settings, budget, target_, source_);
    settings.progress.end();
  }

  void apply(const T* weights, std::size_t k, T* ans) const override {
    run(weights, k, ans, nullptr);
  }

 protected:
  void sweep_with_gradients(const T* weights, std::size_t k, T* ans,
                            std::array<T, D>* grad) const override {
    run(weights, k, ans, grad);
  }

 private:
  // The bytes the plan keeps besides the boxes' weights, node positions and
  // P2M values: at most those of the points in box order (with their
  // reference coordinates, order and box) and the position of every source
  // row, the first source of every box, a P2M block per box and per run of
  // targets in one box a block of up to 2 * 3^D + 1 runs of input rows.
  static double kept_besides(std::uint64_t boxes, std::size_t targets, std::size_t sources) {
    const double target_runs = std::min(double(targets), double(boxes));
    return double(targets + sources) * plan::SortedPoints<T, D>::kBytesPerPoint +
           double(sources) * sizeof(std::array<T, D>) +
           double(boxes) * (sizeof(std::size_t) + plan::kBlockBytes) +
           target_runs *
               (plan::kBlockBytes + (2 * std::pow(3.0, double(D)) + 1) * plan::kRunBytes);
  }

  // The sums, and the gradients when grad is not null: the kernel's
  // gradient at the near sources and at the far boxes' nodes.
  void run(const T* weights, std::size_t k, T* ans, std::array<T, D>* grad) const {
    SolveSettings<T, D> settings(solver_);
    const double columns = double(k);
    const double sweep = phase_seconds::sweep_gradient_factor(grad != nullptr);
    settings.progress.expect([&] {
      const double kernel = phase_seconds::kernel_factor(settings.kernel);
      return std::vector<Progress::Phase>{{"P2M", engine_->p2m_seconds() * columns},
                                          {"M2P", engine_->m2p_seconds(kernel) * columns * sweep}};
    });
    const nrnmm::PhaseTotals totals{engine_->p2m_pairs() * columns,
                                    engine_->m2p_pairs() * columns * (grad ? 2 : 1)};
    const std::size_t S = order_.size();
    std::vector<T> by_box(S * k);
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t j = 0; j < S; ++j) by_box[c * S + j] = weights[c * S + order_[j]];
    }
    engine_->apply(settings, target_, source_, by_box.data(), k, ans, grad, totals, nullptr);
  }

  ZORLO<T, D> solver_;
  // Copies, the sources in box order: the plan may outlive the caller's points.
  Points target_, source_;
  std::vector<unsigned int> order_;  // the input index of every source in box order
  std::optional<nrnmm::Engine<T, D>> engine_;
};

}  // namespace

template <typename T, unsigned D>
std::unique_ptr<Plan<T, D>> make_nrnmm_plan(const ZORLO<T, D>& solver,
                                            const PlanPoints<T, D>& target,
                                            const PlanPoints<T, D>& source,
                                            std::size_t max_memory, bool gradients) {
  return std::make_unique<NrnmmPlan<T, D>>(solver, target, source, max_memory, gradients);
}

#define ZORLO_INSTANTIATE_NRNMM_PLAN(T, D)                                                    \
  template std::unique_ptr<Plan<T, D>> make_nrnmm_plan<T, D>(                                \
      const ZORLO<T, D>&, const PlanPoints<T, D>&, const PlanPoints<T, D>&, std::size_t, bool);
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_NRNMM_PLAN)

}  // namespace zorlo
