// The Depth and order of an "fmm" solve that asks for an accuracy and sets
// no Depth: the cheapest of a few Depths around the default, each at the
// least order the probe finds meeting the tolerance.
//
// A deeper tree sums fewer pairs directly but translates more box pairs and
// interpolates at more levels; the order the tolerance needs barely moves
// with the Depth (the interaction lists look alike on every level). The time
// of each candidate is predicted from operation counts on the solve's own
// points: near-field pairs and rows, P2M/L2P terms per point and node, M2M/L2L
// terms per box and node pair, M2L terms per box pair. The counts depend
// only on the points, so the choice does not depend on the thread count.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "box_grid.hpp"
#include "compressed_translations.hpp"
#include "solver_limits.hpp"
#include "tolerance.hpp"

namespace zorlo {
namespace tolerance {

// The Depths tried on either side of the default.
constexpr int kDepthsAroundDefault = 1;

// Seconds per operation on one core: phase times of "fmm" with a
// tolerance of 1e-3, 1e-6 and 1e-9 at Depth 3 .. 6 (10^5 uniform targets
// and sources, default kernel, D = 3, double; bench/bench_tolerance.py
// --calibrate) divided by the counts below. The machine (AMD EPYC, Zen 3,
// AVX2) was shared, which slows every phase alike: only the ratios matter.
struct OperationSeconds {
  // One target-source pair of the near field's sweep.
  static constexpr double near_pair = 3.3e-9;
  // One target against one neighbouring box: the sweep's set-up and its
  // partial tile, what makes small boxes cost more per pair.
  static constexpr double near_row = 1.3e-7;
  // P2M and L2P together: per point (locating and sorting it), per point
  // and node, and per node of every finest box that holds points.
  static constexpr double interpolation_point = 2.1e-7;
  static constexpr double interpolation_term = 2.6e-9;
  static constexpr double interpolation_box_term = 3.0e-8;
  // M2M and L2L together: one child box and one node pair, up to
  // transfer_cached_nodes nodes; beyond, the tables outgrow the core's
  // caches and a node pair costs (N / transfer_cached_nodes)^0.75 times more.
  static constexpr double transfer_term = 0.95e-9;
  static constexpr double transfer_cached_nodes = 343;
  // One box pair and one node pair of an uncompressed M2L, and one entry of
  // its matrices, evaluated once per offset.
  static constexpr double translation_term = 4.5e-10;
  static constexpr double matrix_entry = 2.0e-8;
  // A compressed M2L costs this share of the uncompressed one per box pair
  // (2 r / N for rank r of N nodes, and the better speed of whole products),
  // and one decomposition this much per N^3, for each offset its symmetries
  // leave distinct (2, 7 and 16 in D = 1, 2, 3).
  static constexpr double compressed_share = 0.14;
  static constexpr double decomposition_term = 0.6e-9;
};

template <unsigned D>
constexpr double kDistinctOffsets = D == 1 ? 2 : D == 2 ? 7 : 16;

// Offsets of the interaction lists' box pairs: -3 .. 3 per axis, not touching.
template <unsigned D>
constexpr double kFarOffsets = D == 1 ? 4 : D == 2 ? 40 : 316;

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
      translated_.push_back(count_translated_pairs(l));
      occupied_.push_back(count_occupied_boxes(l));
    }
  }

  // Pairs and rows (a target against a box of sources) of the near field
  // of the finest level `level`.
  void near_work(int level, double& pairs, double& rows) const {
    const unsigned int m = 1u << level;
    std::vector<unsigned int> list;
    pairs = rows = 0;
    for (unsigned int b = 0; b < targets_[level].size(); ++b) {
      const double t = targets_[level][b];
      if (t == 0) continue;
      grid::near_list<D>(grid::multi_index<D>(b, m), static_cast<int>(m), list);
      for (unsigned int c : list) {
        const double s = sources_[level][c];
        pairs += t * s;
        rows += s > 0 ? t : 0.0;
      }
    }
  }

  // Box pairs of the interaction lists of `level` whose target box holds
  // targets and whose source box holds sources.
  double translated_pairs(int level) const { return translated_[level]; }

  // Boxes of `level` holding sources (multipole weights) and targets (local
  // weights), summed.
  double occupied_boxes(int level) const { return occupied_[level]; }

 private:
  double count_translated_pairs(int level) const {
    const unsigned int m = 1u << level;
    std::vector<unsigned int> list;
    double pairs = 0;
    for (unsigned int b = 0; b < targets_[level].size(); ++b) {
      if (targets_[level][b] == 0) continue;
      grid::interaction_list<D>(grid::multi_index<D>(b, m), static_cast<int>(m), list);
      for (unsigned int c : list) pairs += sources_[level][c] > 0 ? 1.0 : 0.0;
    }
    return pairs;
  }

  double count_occupied_boxes(int level) const {
    double boxes = 0;
    for (std::size_t b = 0; b < targets_[level].size(); ++b) {
      boxes += (targets_[level][b] > 0 ? 1.0 : 0.0) + (sources_[level][b] > 0 ? 1.0 : 0.0);
    }
    return boxes;
  }

  static void fill(const std::vector<Point>& points, const Point& origin, T L, int deepest,
                   std::vector<std::vector<double>>& count) {
    const unsigned int m = 1u << deepest;
    count[deepest].assign(std::size_t(1) << (D * unsigned(deepest)), 0.0);
    for (const Point& x : points) {
      count[deepest][grid::linear_index<D>(UniformGrid<T, D>::box_of(x, origin, L, m), m)] += 1;
    }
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
  std::vector<double> translated_, occupied_;            // per level
};

// The predicted seconds of one "fmm" solve at `depth` and `order`, M2L
// compressed when `compressed`.
template <typename T, unsigned D>
double fmm_seconds(const GridOccupancy<T, D>& grid, double points, int depth, unsigned int order,
                   bool compressed) {
  using S = OperationSeconds;
  double nodes = 1;
  for (unsigned k = 0; k < D; ++k) nodes *= double(order) + 1;
  double pairs = 0, rows = 0;
  grid.near_work(depth - 1, pairs, rows);
  double seconds = S::near_pair * pairs + S::near_row * rows;
  if (depth < 3) return seconds;
  seconds += points * (S::interpolation_point + S::interpolation_term * nodes) +
             S::interpolation_box_term * grid.occupied_boxes(depth - 1) * nodes;
  double translated = 0, transferred = 0;
  for (int l = 2; l < depth; ++l) translated += grid.translated_pairs(l);
  for (int l = 3; l < depth; ++l) transferred += grid.occupied_boxes(l);
  seconds += S::transfer_term * std::pow(std::max(1.0, nodes / S::transfer_cached_nodes), 0.75) *
             transferred * nodes * nodes;
  // An offset's decomposition serves the offsets its symmetries map onto it.
  if (compressed && decomposition_pays(translated / kDistinctOffsets<D>, std::size_t(nodes))) {
    return seconds + S::translation_term * S::compressed_share * translated * nodes * nodes +
           S::decomposition_term * kDistinctOffsets<D> * nodes * nodes * nodes;
  }
  return seconds + (S::translation_term * translated + S::matrix_entry * kFarOffsets<D>) * nodes *
                       nodes;
}

// A Depth with its order, and the time predicted for them.
struct DepthChoice {
  int depth = 1;
  OrderChoice order;
  double seconds = 0;
};

// The cheapest Depth within kDepthsAroundDefault of `default_depth` (and
// the solver's limits, and 3 when the default reaches it) whose order meets
// eps; when none meets it, the
// default Depth with the order the probe gives there. `compressed`: M2L
// runs on compressed operators.
template <typename T, unsigned D>
DepthChoice cheapest_fmm_depth(const KernelEvaluator<T, D>& kernel,
                               const std::vector<std::array<T, D>>& target,
                               const std::vector<std::array<T, D>>& source,
                               const std::array<T, D>& origin, T L, int default_depth,
                               bool compressed, double eps) {
  const int largest = 30 / static_cast<int>(D) + 1;
  // A default tree with a far field keeps one: no Depth below 3 then.
  const int shallowest =
      std::max(std::min(default_depth, 3), default_depth - kDepthsAroundDefault);
  const int deepest = std::min(largest, default_depth + kDepthsAroundDefault);
  const std::vector<OrderChoice> orders = UniformGrid<T, D>::multilevel_by_depth(
      kernel, target, source, origin, L, deepest, Interpolated::both_boxes, eps);
  const GridOccupancy<T, D> grid(target, source, origin, L, deepest - 1);
  const double points = double(target.size()) + double(source.size());
  DepthChoice best{default_depth, orders[default_depth], 0};
  best.seconds = fmm_seconds(grid, points, default_depth, best.order.order, compressed);
  for (int depth = shallowest; depth <= deepest; ++depth) {
    if (!orders[depth].met) continue;
    const double seconds = fmm_seconds(grid, points, depth, orders[depth].order, compressed);
    if (!best.order.met || seconds < best.seconds) best = DepthChoice{depth, orders[depth], seconds};
  }
  return best;
}

}  // namespace tolerance
}  // namespace zorlo
