// The "tree" solver: a multilevel tree code. Multipole weights are built on
// every level (P2M, M2M) and every target evaluates those of its interaction
// list on every level (M2P); neighbouring finest-level boxes are summed
// directly. There are no local weights.
#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "depth_choice.hpp"
#include "../base/fatal.hpp"
#include "../tolerance/gradient_tolerance.hpp"
#include "../grid/near_field.hpp"
#include "../operators/operators.hpp"
#include "../tolerance/phase_seconds.hpp"
#include "../tolerance/phase_work.hpp"
#include "../core/solve_settings.hpp"
#include "../core/solver_limits.hpp"
#include "../base/squared_distance_range.hpp"
#include "../base/timing.hpp"
#include "../tolerance/tolerance.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {

template <typename T, unsigned D>
void ZORLO<T, D>::tree(const PointSet& target, const std::vector<T>& source_weight,
                       const PointSet& source, std::vector<T>& ans) {
  tree(target, source_weight, source, ans, nullptr);
}

// With grad, M2P and the near field add the kernel's gradient too.
template <typename T, unsigned D>
void ZORLO<T, D>::tree(const PointSet& target, const std::vector<T>& source_weight,
                       const PointSet& source, std::vector<T>& ans, PointSet* grad) {
  SolveSettings<T, D> settings(*this);
  ans.resize(target.size());
  if (grad) grad->assign(target.size(), Point{});
  if (grad && settings.tolerance > 0) {
    settings.tolerance =
        tolerance::for_gradients(settings.tolerance);
  }
  // Asked for an accuracy with no Depth set, the default kernel's solve
  // chooses its Depth with its order, below.
  const bool depth_set = settings.depth > 0;
  if (!depth_set) Depth = settings.depth = limits::default_depth<D>(target.size());
  if (source.empty() || target.empty()) {
    std::fill(ans.begin(), ans.end(), T(0));
    return;
  }
  if (source_weight.size() != source.size()) {
    fatal("src/tree", 30, "source_weight size (%zu) != source size (%zu)\n",
          source_weight.size(), source.size());
  }
  Point origin;
  T L;
  get_origin_and_length(target, source, origin, L);
  if (settings.kernel.is_default()) require_squarable_extent("tree", L);
  if (settings.tolerance > 0) {
    const tolerance::DepthChoice choice = tolerance::depth_and_order<T, D>(
        settings.kernel, target, source, origin, L, settings.depth, depth_set,
        tolerance::Interpolated::source_box, settings.shared_translations(), settings.tolerance);
    Depth = settings.depth = choice.depth;
    poly_ord = settings.poly_ord = choice.order.order;
    unmet_tolerance_estimate = choice.order.met ? 0 : choice.order.estimate;
  }
  const int depth = settings.depth;
  // Multipole weights on every level: about 2^D / (2^D - 1) weight vectors
  // per finest box, and the M2M transfer table.
  const int R = limits::check_multilevel_inputs<T, D>(
      depth, settings.poly_ord, double(1 << D) / ((1 << D) - 1), "tree",
      depth >= 4 ? double(1 << D) : 0.0);
  std::size_t N = 1;  // nodes per box, known to fit by the check above
  for (unsigned k = 0; k < D; ++k) N *= std::size_t(settings.poly_ord) + 1;

  std::vector<BoxWeights> multipole(depth);
  BoxLists box_particles;
  PointSet nodes;

  const double kernel_cost = phase_seconds::kernel_factor(settings.kernel);
  const double grad_cost = phase_seconds::sweep_gradient_factor(grad != nullptr);
  settings.progress.expect([&] {
    std::vector<Progress::Phase> phases{
        {"P2M", phase_seconds::interpolation(double(source.size()), N, false)}};
    if (depth > 3) phases.push_back({"M2M", phase_seconds::transfers<D>(depth, N)});
    phases.push_back({"M2P", phase_seconds::evaluations(phase_work::target_translations<D>(
                                                            depth, N, target.size()),
                                                        kernel_cost * grad_cost)});
    phases.push_back({"P2P", phase_seconds::near_field(phase_seconds::even_near_pairs<D>(
                                                           R, target.size(), source.size()),
                                                       kernel_cost * grad_cost)});
    return phases;
  });
  Clock::time_point start = Clock::now();
  settings.progress.begin("P2M", [&] { return double(source.size()) * double(N); });
  op::P2M<T, D>(settings, source_weight, source, R, origin, L / static_cast<T>(R), box_particles,
          multipole[depth - 1], nodes, settings.factor_rule());
  settings.progress.end();
  times["P2M"] += whole_milliseconds(start, Clock::now());

  // Each M2M call is timed on its own.
  // A tree of three levels or fewer has no M2M, and no such timing entry.
  if (depth > 3) {
    settings.progress.begin("M2M", [&] { return phase_work::transfers<D>(depth, N); });
  }
  for (int c = depth - 1; c >= 3; --c) {
    start = Clock::now();
    op::M2M<T, D>(settings, 1u << c, nodes, multipole[c], multipole[c - 1]);
    times["M2M"] += whole_milliseconds(start, Clock::now());
  }
  settings.progress.end();

  start = Clock::now();
  // With gradients M2P and the near field count each pair's value and its gradient.
  settings.progress.begin("M2P", [&] {
    return phase_work::target_translations<D>(depth, N, target.size()) * (grad ? 2 : 1);
  });
  std::fill(ans.begin(), ans.end(), T(0));
  if (depth > 2) {
    // M2P reuses a box's interaction list and node positions while
    // consecutive targets share the box, so it is given the targets ordered
    // by finest-level box; each target's own sum is unchanged.
    const TargetsByBox<T, D> by_box(settings, "tree", target, origin, L / static_cast<T>(R), R);
    const std::vector<std::size_t>& order = by_box.order();
    PointSet sorted_target(target.size());
    for (std::size_t i = 0; i < order.size(); ++i) sorted_target[i] = target[order[i]];
    std::vector<T> sorted_ans(target.size(), T(0));
    PointSet sorted_grad(grad ? target.size() : 0, Point{});
    for (int l = 2; l < depth; ++l) {
      op::M2P<T, D>(settings, sorted_target, 1u << l, origin, L, nodes, multipole[l], sorted_ans,
                    grad ? &sorted_grad : nullptr);
    }
    for (std::size_t i = 0; i < order.size(); ++i) ans[order[i]] = sorted_ans[i];
    if (grad) {
      for (std::size_t i = 0; i < order.size(); ++i) (*grad)[order[i]] = sorted_grad[i];
    }
  }
  settings.progress.end();
  times["M2P"] += whole_milliseconds(start, Clock::now());

  start = Clock::now();
  const phase_seconds::NearFieldPhase near = phase_seconds::uniform_near_field<D>(
      settings.progress.active(), box_particles, R, target.size(), source.size(),
      grad != nullptr, kernel_cost);
  settings.progress.begin("P2P", [&] { return near.work; }, [&] { return near.seconds; });
  near_field_sum<T, D>(settings, target, source_weight, source, origin, L, R,
                       box_particles, ans, grad);
  settings.progress.end();
  times["P2P"] += whole_milliseconds(start, Clock::now());
}

template <typename T, unsigned D>
void ZORLO<T, D>::tree(const PointSet& target, const PointSet& source, std::vector<T>& ans) {
  const std::vector<T> unit_weight(source.size(), T(1));
  tree(target, unit_weight, source, ans);
}

#define ZORLO_INSTANTIATE_TREE(T, D)                                                           \
  template void ZORLO<T, D>::tree(const ZORLO<T, D>::PointSet&, const std::vector<T>&,         \
                                  const ZORLO<T, D>::PointSet&, std::vector<T>&);              \
  template void ZORLO<T, D>::tree(const ZORLO<T, D>::PointSet&, const std::vector<T>&,         \
                                  const ZORLO<T, D>::PointSet&, std::vector<T>&,               \
                                  ZORLO<T, D>::PointSet*);                                     \
  template void ZORLO<T, D>::tree(const ZORLO<T, D>::PointSet&, const ZORLO<T, D>::PointSet&, \
                                  std::vector<T>&);
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_TREE)

}  // namespace zorlo
