// The Depth and order of an "fmm" or "tree" solve that asks for an accuracy
// and sets no Depth: the cheapest of a few Depths around the default, each at
// the least order the probe finds meeting the tolerance.
//
// A deeper tree sums fewer pairs directly but translates more box pairs and
// interpolates at more levels; the order the tolerance needs barely moves
// with the Depth (the interaction lists look alike on every level). The time
// of each candidate is predicted from operation counts on the solve's own
// points: near-field pairs and rows, P2M/L2P terms per point and node, M2M/L2L
// terms per box and node pair, M2L terms per box pair ("fmm"), M2P terms per
// target and node of its interaction lists ("tree"). The counts depend only
// on the points, so the choice does not depend on the thread count.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "../grid/box_grid.hpp"
#include "../operators/compressed_translations.hpp"
#include "../tolerance/operation_seconds.hpp"
#include "../core/solver_limits.hpp"
#include "../tolerance/tolerance.hpp"
#include "../tolerance/uniform_grid_probe.hpp"

namespace zorlo {
namespace grid_choice {

using tolerance::Interpolated;
using tolerance::OperationSeconds;
using tolerance::OrderChoice;
using tolerance::UniformGrid;

// The Depths tried on either side of the default.
constexpr int kDepthsAroundDefault = 1;

template <unsigned D>
constexpr double kDistinctOffsets = D == 1 ? 2 : D == 2 ? 7 : 16;

// Offsets of the interaction lists' box pairs: -3 .. 3 per axis, not touching.
template <unsigned D>
constexpr double kFarOffsets = D == 1 ? 4 : D == 2 ? 40 : 316;

// Near-field work of one grid of m boxes per side, from the targets and
// sources per box: pairs, and rows (a target against a box of sources).
template <unsigned D>
void near_work(const std::vector<double>& targets, const std::vector<double>& sources,
               unsigned int m, double& pairs, double& rows) {
  std::vector<unsigned int> list;
  pairs = rows = 0;
  for (unsigned int b = 0; b < targets.size(); ++b) {
    const double t = targets[b];
    if (t == 0) continue;
    grid::near_list<D>(grid::multi_index<D>(b, m), static_cast<int>(m), list);
    for (unsigned int c : list) {
      const double s = sources[c];
      pairs += t * s;
      rows += s > 0 ? t : 0.0;
    }
  }
}

// Points per box of a grid of m boxes per side.
template <typename T, unsigned D>
std::vector<double> points_per_box(const std::vector<std::array<T, D>>& points,
                                   const std::array<T, D>& origin, T L, unsigned int m) {
  std::size_t boxes = 1;
  for (unsigned k = 0; k < D; ++k) boxes *= m;
  std::vector<double> count(boxes, 0.0);
  for (const std::array<T, D>& x : points) {
    count[grid::linear_index<D>(UniformGrid<T, D>::box_of(x, origin, L, m), m)] += 1;
  }
  return count;
}

// Targets and sources per box of a uniform grid, from the deepest level
// asked for up to the root, level l holding (2^l)^D boxes.
template <typename T, unsigned D>
class GridOccupancy {
 public:
  using Point = std::array<T, D>;

  GridOccupancy(const std::vector<Point>& target, const std::vector<Point>& source,
                const Point& origin, T L, int deepest_level)
      : targets_(deepest_level + 1), sources_(deepest_level + 1) {
    fill(target, origin, L, deepest_level, targets_);
    fill(source, origin, L, deepest_level, sources_);
    for (int l = 0; l <= deepest_level; ++l) {
      count_interaction_lists(l);
      count_occupied_boxes(l);
    }
  }

  // Pairs and rows of the near field of the finest level `level`.
  void near_work(int level, double& pairs, double& rows) const {
    grid_choice::near_work<D>(targets_[level], sources_[level], 1u << level, pairs, rows);
  }

  // Box pairs of the interaction lists of `level` whose target box holds
  // targets and whose source box holds sources.
  double translated_pairs(int level) const { return translated_[level]; }

  // Targets times the boxes of their interaction list on `level`, empty
  // boxes included.
  double listed_boxes(int level) const { return listed_[level]; }

  // Boxes of `level` holding sources (multipole weights) and targets (local
  // weights), summed.
  double occupied_boxes(int level) const { return target_boxes_[level] + source_boxes_[level]; }

  // Boxes of `level` holding sources.
  double source_boxes(int level) const { return source_boxes_[level]; }

 private:
  void count_interaction_lists(int level) {
    const unsigned int m = 1u << level;
    std::vector<unsigned int> list;
    double pairs = 0, listed = 0;
    for (unsigned int b = 0; b < targets_[level].size(); ++b) {
      if (targets_[level][b] == 0) continue;
      grid::interaction_list<D>(grid::multi_index<D>(b, m), static_cast<int>(m), list);
      for (unsigned int c : list) pairs += sources_[level][c] > 0 ? 1.0 : 0.0;
      listed += targets_[level][b] * double(list.size());
    }
    translated_.push_back(pairs);
    listed_.push_back(listed);
  }

  void count_occupied_boxes(int level) {
    double targets = 0, sources = 0;
    for (std::size_t b = 0; b < targets_[level].size(); ++b) {
      targets += targets_[level][b] > 0 ? 1.0 : 0.0;
      sources += sources_[level][b] > 0 ? 1.0 : 0.0;
    }
    target_boxes_.push_back(targets);
    source_boxes_.push_back(sources);
  }

  static void fill(const std::vector<Point>& points, const Point& origin, T L, int deepest,
                   std::vector<std::vector<double>>& count) {
    const unsigned int m = 1u << deepest;
    count[deepest] = points_per_box<T, D>(points, origin, L, m);
    for (int l = deepest; l > 0; --l) {
      const unsigned int fine = 1u << l;
      count[l - 1].assign(std::size_t(1) << (D * unsigned(l - 1)), 0.0);
      for (unsigned int b = 0; b < count[l].size(); ++b) {
        std::array<unsigned int, D> parent = grid::multi_index<D>(b, fine);
        for (unsigned k = 0; k < D; ++k) parent[k] /= 2;
        count[l - 1][grid::linear_index<D>(parent, fine / 2)] += count[l][b];
      }
    }
  }

  std::vector<std::vector<double>> targets_, sources_;  // per level, per box
  // Per level: interaction-list box pairs, targets times list boxes, boxes
  // holding targets, boxes holding sources.
  std::vector<double> translated_, listed_, target_boxes_, source_boxes_;
};

// Nodes per box at `order`.
template <unsigned D>
double nodes_per_box(unsigned int order) {
  double nodes = 1;
  for (unsigned k = 0; k < D; ++k) nodes *= double(order) + 1;
  return nodes;
}

// The predicted seconds of the near field of a tree of `depth` levels.
template <typename T, unsigned D>
double near_field_seconds(const GridOccupancy<T, D>& grid, int depth) {
  using S = OperationSeconds;
  double pairs = 0, rows = 0;
  grid.near_work(depth - 1, pairs, rows);
  return S::near_pair * pairs + S::near_row * rows;
}

// The predicted seconds of P2M or L2P of `points` points into the `boxes`
// finest boxes holding them, and of M2M or L2L over `transferred` child boxes.
inline double interpolation_seconds(double points, double boxes, double transferred,
                                    double nodes) {
  using S = OperationSeconds;
  return points * (S::interpolation_point + S::interpolation_term * nodes) +
         S::interpolation_box_term * boxes * nodes +
         S::transfer_term * std::pow(std::max(1.0, nodes / S::transfer_cached_nodes), 0.75) *
             transferred * nodes * nodes;
}

// The predicted seconds of one "fmm" solve at `depth` and `order`, M2L
// compressed when `compressed`.
template <typename T, unsigned D>
double fmm_seconds(const GridOccupancy<T, D>& grid, double points, int depth, unsigned int order,
                   bool compressed) {
  using S = OperationSeconds;
  const double nodes = nodes_per_box<D>(order);
  double seconds = near_field_seconds(grid, depth);
  if (depth < 3) return seconds;
  double translated = 0, transferred = 0;
  for (int l = 2; l < depth; ++l) translated += grid.translated_pairs(l);
  for (int l = 3; l < depth; ++l) transferred += grid.occupied_boxes(l);
  seconds += interpolation_seconds(points, grid.occupied_boxes(depth - 1), transferred, nodes);
  // An offset's decomposition serves the offsets its symmetries map onto it.
  if (compressed && decomposition_pays(translated / kDistinctOffsets<D>, std::size_t(nodes))) {
    return seconds + S::translation_term * S::compressed_share * translated * nodes * nodes +
           S::decomposition_term * kDistinctOffsets<D> * nodes * nodes * nodes;
  }
  return seconds + (S::translation_term * translated + S::matrix_entry * kFarOffsets<D>) * nodes *
                       nodes;
}

// The predicted seconds of one "tree" solve at `depth` and `order`: the near
// field of "fmm", P2M of the sources alone, M2M, and M2P of every target
// against every box of its interaction lists.
template <typename T, unsigned D>
double tree_seconds(const GridOccupancy<T, D>& grid, double sources, int depth,
                    unsigned int order) {
  const double nodes = nodes_per_box<D>(order);
  const double seconds = near_field_seconds(grid, depth);
  if (depth < 3) return seconds;
  double listed = 0, transferred = 0;
  for (int l = 2; l < depth; ++l) listed += grid.listed_boxes(l);
  for (int l = 3; l < depth; ++l) transferred += grid.source_boxes(l);
  return seconds +
         interpolation_seconds(sources, grid.source_boxes(depth - 1), transferred, nodes) +
         OperationSeconds::evaluation_term * nodes * listed;
}

// A Depth ("fmm", "tree") or grid size nrn_N ("nrnmm") with its order, and
// the time predicted for them.
struct SizeAndOrder {
  int size = 1;
  OrderChoice order;
  double seconds = 0;
};

// Of the candidates, the cheapest whose order meets the tolerance; the
// default when none does. `fallback` holds the default with its order and time.
inline SizeAndOrder cheapest_met(SizeAndOrder fallback, const std::vector<SizeAndOrder>& candidates) {
  SizeAndOrder best = fallback;
  for (const SizeAndOrder& c : candidates) {
    if (!c.order.met) continue;
    if (!best.order.met || c.seconds < best.seconds) best = c;
  }
  return best;
}

// The cheapest Depth within kDepthsAroundDefault of `default_depth` (and
// the solver's limits, and 3 when the default reaches it) whose order meets
// eps, the order probed on `sides` of the far pairs and the time predicted
// by seconds(grid, depth, order); when none meets it, the default Depth with
// the order the probe gives there.
template <typename T, unsigned D, typename Seconds>
SizeAndOrder cheapest_depth(const KernelEvaluator<T, D>& kernel,
                           const std::vector<std::array<T, D>>& target,
                           const std::vector<std::array<T, D>>& source,
                           const std::array<T, D>& origin, T L, int default_depth,
                           Interpolated sides, double eps, const Seconds& seconds) {
  const int largest = 30 / static_cast<int>(D) + 1;
  // A default tree with a far field keeps one: no Depth below 3 then.
  const int shallowest =
      std::max(std::min(default_depth, 3), default_depth - kDepthsAroundDefault);
  const int deepest = std::min(largest, default_depth + kDepthsAroundDefault);
  const std::vector<OrderChoice> orders = UniformGrid<T, D>::multilevel_by_depth(
      kernel, target, source, origin, L, deepest, sides, eps);
  const GridOccupancy<T, D> grid(target, source, origin, L, deepest - 1);
  std::vector<SizeAndOrder> candidates;
  for (int depth = shallowest; depth <= deepest; ++depth) {
    candidates.push_back({depth, orders[depth], seconds(grid, depth, orders[depth].order)});
  }
  const SizeAndOrder fallback{default_depth, orders[default_depth],
                             seconds(grid, default_depth, orders[default_depth].order)};
  return cheapest_met(fallback, candidates);
}

// "fmm": M2L compressed when `compressed`.
template <typename T, unsigned D>
SizeAndOrder cheapest_fmm_depth(const KernelEvaluator<T, D>& kernel,
                               const std::vector<std::array<T, D>>& target,
                               const std::vector<std::array<T, D>>& source,
                               const std::array<T, D>& origin, T L, int default_depth,
                               bool compressed, double eps) {
  const double points = double(target.size()) + double(source.size());
  return cheapest_depth<T, D>(kernel, target, source, origin, L, default_depth,
                              Interpolated::both_boxes, eps,
                              [&](const GridOccupancy<T, D>& grid, int depth, unsigned int order) {
                                return fmm_seconds(grid, points, depth, order, compressed);
                              });
}

// "tree": multipole weights evaluated at the targets.
template <typename T, unsigned D>
SizeAndOrder cheapest_tree_depth(const KernelEvaluator<T, D>& kernel,
                                const std::vector<std::array<T, D>>& target,
                                const std::vector<std::array<T, D>>& source,
                                const std::array<T, D>& origin, T L, int default_depth,
                                double eps) {
  const double sources = double(source.size());
  return cheapest_depth<T, D>(kernel, target, source, origin, L, default_depth,
                              Interpolated::source_box, eps,
                              [&](const GridOccupancy<T, D>& grid, int depth, unsigned int order) {
                                return tree_seconds(grid, sources, depth, order);
                              });
}

// The Depth and order of an "fmm" (`sides` both boxes, M2L compressed when
// `compressed`) or "tree" (the source box) solve for eps: with the default
// kernel, no Depth set and points on both sides, the cheapest Depth around
// `depth` with its order; otherwise the order at `depth`. Solves and plans
// choose by this one call, so that a plan sums what a solve at the same
// tolerance sums.
template <typename T, unsigned D>
SizeAndOrder depth_and_order(const KernelEvaluator<T, D>& kernel,
                            const std::vector<std::array<T, D>>& target,
                            const std::vector<std::array<T, D>>& source,
                            const std::array<T, D>& origin, T L, int depth, bool depth_set,
                            Interpolated sides, bool compressed, double eps) {
  if (depth_set || !kernel.traits().vectorised_sweep || target.empty() || source.empty()) {
    return SizeAndOrder{
        depth, UniformGrid<T, D>::multilevel(kernel, target, source, origin, L, depth, sides, eps),
        0};
  }
  return sides == Interpolated::both_boxes
             ? cheapest_fmm_depth<T, D>(kernel, target, source, origin, L, depth, compressed, eps)
             : cheapest_tree_depth<T, D>(kernel, target, source, origin, L, depth, eps);
}

}  // namespace grid_choice
}  // namespace zorlo
