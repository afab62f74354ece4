// The grid size and order of an "nrnmm" solve that asks for an accuracy and
// sets no nrn_N: the cheapest of a few grid sizes, each at the least order the
// probe finds meeting the tolerance.
//
// Every target evaluates every box off its near list at all its nodes, so the
// far field grows with the boxes and the order, the near field with the
// sources per box; the default grid balances the two as if a box's nodes cost
// one source. The far pairs lie alike on every grid (one box apart at least),
// so the order barely moves with the size: the cost model, at the default's
// order, walks a ladder of sizes up to the default's, and the sizes next to
// the cheapest are probed for their own order and compared with the default.
// The counts depend only on the points, so the choice does not depend on the
// thread count.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "../grid/box_grid.hpp"
#include "depth_choice.hpp"
#include "../tolerance/operation_seconds.hpp"
#include "../core/solver_limits.hpp"
#include "../tolerance/tolerance.hpp"
#include "../tolerance/uniform_grid_probe.hpp"

namespace zorlo {
namespace grid_choice {

// Each size of the ladder below the default is this share of the one above.
constexpr double kGridLadderStep = 0.8;

// The predicted seconds of one "nrnmm" solve on m boxes per side at `order`:
// P2M of the sources, the near field, and every target against every box
// off its near list, empty boxes included.
template <typename T, unsigned D>
double nrnmm_seconds(const std::vector<std::array<T, D>>& target,
                     const std::vector<std::array<T, D>>& source, const std::array<T, D>& origin,
                     T L, int m, unsigned int order) {
  using S = OperationSeconds;
  const unsigned int side = static_cast<unsigned int>(m);
  const std::vector<double> targets = points_per_box<T, D>(target, origin, L, side);
  const std::vector<double> sources = points_per_box<T, D>(source, origin, L, side);
  const double nodes = nodes_per_box<D>(order);
  double pairs = 0, rows = 0;
  near_work<D>(targets, sources, side, pairs, rows);
  double far = 0, source_boxes = 0;
  std::vector<unsigned int> list;
  for (unsigned int b = 0; b < targets.size(); ++b) {
    source_boxes += sources[b] > 0 ? 1.0 : 0.0;
    if (targets[b] == 0) continue;
    grid::near_list<D>(grid::multi_index<D>(b, side), m, list);
    far += targets[b] * double(targets.size() - list.size());
  }
  return S::near_pair * pairs + S::near_row * rows +
         interpolation_seconds(double(source.size()), source_boxes, 0.0, nodes) +
         S::evaluation_term * nodes * far;
}

// The cheapest grid size whose order meets eps, of the default and the sizes
// next to the model's cheapest (1 .. default + 1); when none meets it, the
// default with the order the probe gives there.
template <typename T, unsigned D>
SizeAndOrder cheapest_grid_size(const KernelEvaluator<T, D>& kernel,
                               const std::vector<std::array<T, D>>& target,
                               const std::vector<std::array<T, D>>& source,
                               const std::array<T, D>& origin, T L, int default_size,
                               double eps) {
  auto choice_at = [&](int m) {
    const OrderChoice order =
        UniformGrid<T, D>::single_level(kernel, target, source, origin, L, m, eps);
    return SizeAndOrder{m, order, nrnmm_seconds<T, D>(target, source, origin, L, m, order.order)};
  };
  const SizeAndOrder fallback = choice_at(default_size);
  const int largest = std::min(default_size, limits::largest_grid_size<D>() - 1) + 1;
  int cheapest = default_size;
  double least = fallback.seconds;
  for (double size = double(default_size) * kGridLadderStep; size >= 1;
       size *= kGridLadderStep) {
    const int m = static_cast<int>(std::lround(size));
    const double seconds = nrnmm_seconds<T, D>(target, source, origin, L, m, fallback.order.order);
    if (seconds < least) {
      cheapest = m;
      least = seconds;
    }
  }
  std::vector<SizeAndOrder> candidates;
  for (int m = std::max(1, cheapest - 1); m <= std::min(largest, cheapest + 1); ++m) {
    candidates.push_back(m == default_size ? fallback : choice_at(m));
  }
  return cheapest_met(fallback, candidates);
}

// The grid size and order of an "nrnmm" solve for eps: with the default
// kernel, no nrn_N set and points on both sides, cheapest_grid_size around
// `size`; otherwise the order at `size`. Solves and plans choose by this one
// call, so that a plan sums what a solve at the same tolerance sums.
template <typename T, unsigned D>
SizeAndOrder grid_size_and_order(const KernelEvaluator<T, D>& kernel,
                                const std::vector<std::array<T, D>>& target,
                                const std::vector<std::array<T, D>>& source,
                                const std::array<T, D>& origin, T L, int size, bool size_set,
                                double eps) {
  if (size_set || !kernel.traits().vectorised_sweep || target.empty() || source.empty()) {
    return SizeAndOrder{
        size, UniformGrid<T, D>::single_level(kernel, target, source, origin, L, size, eps), 0};
  }
  return cheapest_grid_size<T, D>(kernel, target, source, origin, L, size, eps);
}

}  // namespace grid_choice
}  // namespace zorlo
