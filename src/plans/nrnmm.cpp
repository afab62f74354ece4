// The plan of "nrnmm": one grid of nrn_N boxes per side. Its input workspace
// is the sources' weights in box order followed by every box's multipole
// weights (from P2M); every target box is one block against the sources of
// its near boxes and the nodes of all other boxes, in ascending box order,
// with kernel values kept within the budget.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../grid/box_grid.hpp"
#include "../solvers/grid_size_choice.hpp"
#include "../interpolation/interpolation.hpp"
#include "../tolerance/phase_seconds.hpp"
#include "plan.hpp"
#include "blocks.hpp"
#include "multilevel.hpp"
#include "../interpolation/separable_interpolation.hpp"
#include "../core/solve_settings.hpp"
#include "../core/solver_limits.hpp"
#include "../base/squared_distance_range.hpp"
#include "../tolerance/tolerance.hpp"

namespace zorlo {
namespace {

template <typename T, unsigned D>
class NrnmmPlan final : public Plan<T, D> {
 public:
  using Points = std::vector<std::array<T, D>>;

  NrnmmPlan(const ZORLO<T, D>& from, const Points& target, const Points& source,
            std::size_t max_memory, bool gradients)
      : Plan<T, D>(target.size(), source.size(), gradients), solver_(from) {
    solver_.times.clear();
    if (solver_.nrn_N <= 0) solver_.nrn_N = limits::default_grid_size<D>(source.size());
    std::array<T, D> origin;
    T L;
    from.get_origin_and_length(target, source, origin, L);
    if (SolveSettings<T, D>(solver_).kernel.traits().squares_distance) {
      require_squarable_extent("nrnmm", L);
    }
    limits::check_grid_size<D>(solver_.nrn_N);
    // One set of settings for the building: its polls stop it on an
    // interrupt and move its progress ("P2M" the boxes and interpolation
    // values, "M2P" the lists and the kernel values kept).
    SolveSettings<T, D> settings(solver_);
    if (solver_.tolerance > 0) {
      const tolerance::DepthChoice choice = tolerance::grid_size_and_order<T, D>(
          settings.kernel, target, source, origin, L, solver_.nrn_N, from.nrn_N > 0,
          solver_.tolerance);
      solver_.nrn_N = choice.depth;
      solver_.poly_ord = choice.order.order;
      this->set_unmet_tolerance_estimate(choice.order.met ? 0 : choice.order.estimate);
    }
    const int m = solver_.nrn_N;
    limits::check_poly_ord(solver_.poly_ord);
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
    const T h = L / static_cast<T>(m);
    const int n = static_cast<int>(solver_.poly_ord) + 1;
    const Points nodes = interpolation::node_list<T, D>(n);
    const std::size_t N = nodes.size();
    settings.progress.expect([&] {
      const double pairs = std::min(double(max_memory / sizeof(T)),
                                    double(target.size()) * (double(source.size()) + double(B * N)));
      return std::vector<Progress::Phase>{
          {"P2M", phase_seconds::interpolation(double(source.size()), N, false)},
          {"M2P", phase_seconds::evaluations(pairs, phase_seconds::kernel_factor(settings.kernel))}};
    });
    settings.progress.begin("P2M", [&] { return double(source.size() + B) * double(N); });

    sources_ = plan::SortedPoints<T, D>("P2M", "source", source, origin, h, m);
    targets_ = plan::SortedPoints<T, D>("nrnmm", "target", target, origin, h, m);
    const std::vector<std::size_t> start = sources_.box_starts(B);
    const std::size_t S = source.size();
    rows_ = S + B * N;

    points_ = sources_.points;
    points_.resize(rows_);
    const interpolation::NodePositions<T, D> positions(nodes);
    // The factors of the solver's P2M: the same weights bit for bit.
    interpolation::SeparableInterpolation<T, D> weights_of(
        n, true, SolveSettings<T, D>(solver_).factor_rule());
    for (std::size_t b = 0; b < B; ++b) {
      const std::array<unsigned int, D> box =
          grid::multi_index<D>(static_cast<unsigned int>(b), static_cast<unsigned int>(m));
      positions.of_grid_box(origin, h, box, points_.data() + S + b * N);
      const std::size_t count = start[b + 1] - start[b];
      std::vector<T> values(N * count);
      weights_of.fill(
          count, [&](std::size_t q) { return sources_.reference[start[b] + q]; }, false);
      for (std::size_t q = 0; q < count; ++q) weights_of.node_weights(q, values.data() + q * N);
      p2m_.add_values(plan::Rows(S + b * N, N), plan::Rows(start[b], count), std::move(values));
      settings.kernel.poll((count + 1) * N);
    }
    settings.progress.end();

    settings.progress.begin("M2P", [&] {
      return std::min(double(max_memory / sizeof(T)), double(target.size()) * double(rows_));
    });
    std::vector<unsigned int> near;
    for (const std::pair<std::size_t, std::size_t>& group : targets_.groups()) {
      grid::near_list<D>(
          grid::multi_index<D>(targets_.box[group.first], static_cast<unsigned int>(m)), m, near);
      plan::Rows in;
      std::size_t next_box = 0;
      for (unsigned int J : near) {
        if (J > next_box) in.add(S + next_box * N, (J - next_box) * N);
        in.add(start[J], start[J + 1] - start[J]);
        next_box = static_cast<std::size_t>(J) + 1;
      }
      if (next_box < B) in.add(S + next_box * N, (B - next_box) * N);
      sums_.add_kernel(plan::Rows(group.first, group.second), std::move(in));
      settings.kernel.poll(near.size());
    }
    std::size_t budget = limits::kernel_value_budget(max_memory, size.bytes);
    sums_.keep_kernel_values(settings, budget, targets_.points, points_);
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
  // P2M values: the points in box order (with their reference coordinates,
  // order and box) and the position of every source row, the first source
  // of every box, a P2M block per box and per run of targets in one box a
  // block of up to 2 * 3^D + 1 runs of input rows.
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
    Progress& progress = settings.progress;
    const double columns = double(k);
    const double sweep = phase_seconds::sweep_gradient_factor(grad != nullptr);
    progress.expect([&] {
      const double kernel = phase_seconds::kernel_factor(settings.kernel);
      return std::vector<Progress::Phase>{{"P2M", p2m_.seconds(kernel) * columns},
                                          {"M2P", sums_.seconds(kernel) * columns * sweep}};
    });
    const std::size_t M = this->rows();
    const std::size_t S = this->cols();
    std::vector<T> input(rows_ * k, T(0));
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t p = 0; p < S; ++p) {
        input[c * rows_ + p] = weights[c * S + sources_.order[p]];
      }
    }
    progress.begin("P2M", [&] { return p2m_.pairs() * columns; });
    p2m_.apply(settings, points_, points_, input.data(), rows_, input.data(), rows_, k);
    progress.end();
    progress.begin("M2P", [&] { return sums_.pairs() * columns * (grad ? 2 : 1); });
    std::vector<T> sums(M * k, T(0));
    sums_.apply(settings, targets_.points, points_, input.data(), rows_, sums.data(), M, k);
    plan::scatter_rows(targets_.order, sums.data(), k, ans);
    if (grad) {
      Points gradients(M * k, std::array<T, D>{});
      sums_.add_gradients(settings, targets_.points, points_, input.data(), rows_,
                          gradients.data(), M, k);
      plan::scatter_rows(targets_.order, gradients.data(), k, grad);
    }
    progress.end();
  }

  ZORLO<T, D> solver_;
  plan::SortedPoints<T, D> sources_, targets_;
  std::size_t rows_ = 0;  // sources, then B * N node rows
  Points points_;         // the position of every input row
  plan::DenseBlocks<T, D> p2m_, sums_;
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
