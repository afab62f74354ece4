// The "tree" solver: a multilevel tree code. Multipole weights are built on
// every level (P2M, M2M) and every target evaluates those of its interaction
// list on every level (M2P); neighbouring finest-level boxes are summed
// directly. There are no local weights.
#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "../grid/near_field.hpp"
#include "../operators/operators.hpp"
#include "../tolerance/phase_seconds.hpp"
#include "../tolerance/phase_work.hpp"
#include "../core/solve_settings.hpp"
#include "../core/solver_limits.hpp"
#include "../core/zorlo.hpp"
#include "multilevel_start.hpp"

namespace zorlo {

namespace {

// The phases' expected seconds, for the progress bar.
template <typename T, unsigned D>
void expect_tree_phases(SolveSettings<T, D>& settings, std::size_t targets, std::size_t sources,
                        int R, std::size_t N, bool gradients) {
  const int depth = settings.depth;
  const double kernel_cost = phase_seconds::kernel_factor(settings.kernel);
  const double grad_cost = phase_seconds::sweep_gradient_factor(gradients);
  settings.progress.expect([&] {
    std::vector<Progress::Phase> phases{
        {"P2M", phase_seconds::interpolation(double(sources), N, false)}};
    if (depth > 3) phases.push_back({"M2M", phase_seconds::transfers<D>(depth, N)});
    phases.push_back({"M2P", phase_seconds::evaluations(phase_work::target_translations<D>(
                                                            depth, N, targets),
                                                        kernel_cost * grad_cost)});
    phases.push_back({"P2P", phase_seconds::near_field(phase_seconds::even_near_pairs<D>(
                                                           R, targets, sources),
                                                       kernel_cost * grad_cost)});
    return phases;
  });
}

// Adds every level's multipole weights of the targets' interaction lists at
// the targets (and their gradients to grad when it is not null). M2P reuses
// a box's interaction list and node positions while consecutive targets
// share the box, so it is given the targets ordered by finest-level box;
// each target's own sum is unchanged.
template <typename T, unsigned D>
void evaluate_multipoles(const SolveSettings<T, D>& settings, const op::Points<T, D>& target,
                         const std::array<T, D>& origin, T L, int R,
                         const op::Points<T, D>& nodes,
                         const std::vector<op::BoxWeights<T>>& multipole, std::vector<T>& ans,
                         op::Points<T, D>* grad) {
  const TargetsByBox<T, D> by_box(settings, "tree", target, origin, L / static_cast<T>(R), R);
  const std::vector<std::size_t>& order = by_box.order();
  op::Points<T, D> sorted_target(target.size());
  for (std::size_t i = 0; i < order.size(); ++i) sorted_target[i] = target[order[i]];
  std::vector<T> sorted_ans(target.size(), T(0));
  op::Points<T, D> sorted_grad(grad ? target.size() : 0, std::array<T, D>{});
  for (int l = 2; l < static_cast<int>(multipole.size()); ++l) {
    op::M2P<T, D>(settings, sorted_target, 1u << l, origin, L, nodes, multipole[l], sorted_ans,
                  grad ? &sorted_grad : nullptr);
  }
  for (std::size_t i = 0; i < order.size(); ++i) ans[order[i]] = sorted_ans[i];
  if (grad) {
    for (std::size_t i = 0; i < order.size(); ++i) (*grad)[order[i]] = sorted_grad[i];
  }
}

}  // namespace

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
  const MultilevelCube<T, D> cube = start_multilevel<T, D>(
      {"tree", "src/tree", 30, tolerance::Interpolated::source_box}, *this, settings, target,
      source_weight, source, grad != nullptr);
  if (cube.empty) {
    std::fill(ans.begin(), ans.end(), T(0));
    return;
  }
  const Point& origin = cube.origin;
  const T L = cube.L;
  const int depth = settings.depth;
  // Multipole weights on every level: about 2^D / (2^D - 1) weight vectors
  // per finest box, and the M2M transfer table.
  const int R = limits::check_multilevel_inputs<T, D>(
      depth, settings.poly_ord, double(1 << D) / ((1 << D) - 1), "tree",
      depth >= 4 ? double(1 << D) : 0.0);
  std::size_t N = 1;  // nodes per box, known to fit by the check above
  for (unsigned k = 0; k < D; ++k) N *= std::size_t(settings.poly_ord) + 1;
  expect_tree_phases(settings, target.size(), source.size(), R, N, grad != nullptr);

  std::vector<BoxWeights> multipole(depth);
  BoxLists box_particles;
  PointSet nodes;
  Progress& progress = settings.progress;
  timed_phase(progress, times, "P2M", [&] { return double(source.size()) * double(N); }, [&] {
    op::P2M<T, D>(settings, source_weight, source, R, origin, L / static_cast<T>(R),
                  box_particles, multipole[depth - 1], nodes, settings.factor_rule());
  });
  // A tree of three levels or fewer has no M2M, and no such timing entry.
  if (depth > 3) {
    timed_phase(progress, times, "M2M", [&] { return phase_work::transfers<D>(depth, N); }, [&] {
      for (int c = depth - 1; c >= 3; --c) {
        op::M2M<T, D>(settings, 1u << c, nodes, multipole[c], multipole[c - 1]);
      }
    });
  }
  // With gradients M2P and the near field count each pair's value and its gradient.
  timed_phase(progress, times, "M2P",
              [&] {
                return phase_work::target_translations<D>(depth, N, target.size()) *
                       (grad ? 2 : 1);
              },
              [&] {
                std::fill(ans.begin(), ans.end(), T(0));
                if (depth > 2) {
                  evaluate_multipoles<T, D>(settings, target, origin, L, R, nodes, multipole, ans,
                                            grad);
                }
              });
  timed_near_field<T, D>(settings, times, target, source_weight, source, origin, L, R,
                         box_particles, ans, grad);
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
