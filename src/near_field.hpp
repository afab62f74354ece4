// Work done box by box for the targets: the targets are grouped by their box
// on one level, and each group is swept at once across what its box sees
// (the sources of its near list, the nodes of its interaction list). Every
// target still adds its own terms in the order of the plain per-target loop,
// so the grouping never changes a sum.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "box_grid.hpp"
#include "direct_sum.hpp"
#include "kernel_eval.hpp"

namespace zorlo {

template <typename T, unsigned D>
class TargetsByBox {
 public:
  using Point = std::array<T, D>;
  using Points = std::vector<Point>;

  // How the targets are grouped: all targets of a box together, boxes in
  // ascending linear index (sorted), or runs of consecutive targets in one
  // box, in input order (in_order), which keeps the order of kernel calls of
  // the plain per-target loop.
  enum class Grouping { sorted, in_order };

  // Locates every target on the level of m boxes of side h; `op` names the
  // operation in the refusal of a target that has no box.
  TargetsByBox(const char* op, const Points& target, const Point& origin, T h, int m,
               Grouping grouping = Grouping::sorted)
      : m_(m), order_(target.size()) {
    Points reference;
    grid::locate_points<T, D>(op, "target", target, origin, h, m, box_, reference);
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    if (grouping == Grouping::sorted) {
      std::stable_sort(order_.begin(), order_.end(),
                       [this](std::size_t a, std::size_t b) { return box_[a] < box_[b]; });
    }
  }

  // The targets in group order.
  const std::vector<std::size_t>& order() const { return order_; }

  // For every group, calls visit(box multi-index, the group's targets, their
  // running sums): the sums start from ans and are written back to ans after
  // the visit.
  template <typename Visit>
  void for_each_box(const Points& target, T* ans, Visit&& visit) const {
    Points group;
    std::vector<T> acc;
    std::size_t first = 0;
    while (first < order_.size()) {
      const unsigned int b = box_[order_[first]];
      std::size_t last = first;
      while (last < order_.size() && box_[order_[last]] == b) ++last;
      group.clear();
      acc.clear();
      for (std::size_t r = first; r < last; ++r) {
        group.push_back(target[order_[r]]);
        acc.push_back(ans[order_[r]]);
      }
      visit(grid::multi_index<D>(b, static_cast<unsigned int>(m_)), group, acc.data());
      for (std::size_t r = first; r < last; ++r) ans[order_[r]] = acc[r - first];
      first = last;
    }
  }

 private:
  int m_;
  std::vector<unsigned int> box_;   // linear box index of every target
  std::vector<std::size_t> order_;  // targets by box, input order within a box
};

// The near field of the multilevel solvers: for every target, every source
// of the boxes of its finest-level near list (ascending box index, each
// box's sources in list order) adds K(x_i, y_j) * w_j to ans_i.
template <typename T, unsigned D>
void near_field_sum(const KernelEvaluator<T, D>& kernel,
                    const std::vector<std::array<T, D>>& target,
                    const std::vector<T>& source_weight,
                    const std::vector<std::array<T, D>>& source, const std::array<T, D>& origin,
                    T L, int R, const std::vector<std::vector<unsigned int>>& box_particles,
                    std::vector<T>& ans) {
  const TargetsByBox<T, D> groups("near field", target, origin, L / static_cast<T>(R), R);
  std::vector<unsigned int> near;
  std::vector<std::array<T, D>> near_sources;
  std::vector<T> near_weights;
  groups.for_each_box(target, ans.data(), [&](const std::array<unsigned int, D>& box,
                                               const std::vector<std::array<T, D>>& group,
                                               T* acc) {
    grid::near_list<D>(box, R, near);
    near_sources.clear();
    near_weights.clear();
    for (unsigned int near_box : near) {
      for (unsigned int j : box_particles[near_box]) {
        near_sources.push_back(source[j]);
        near_weights.push_back(source_weight[j]);
      }
    }
    direct_sum<T, D>(kernel, group, near_sources, near_weights.data(), acc);
  });
}

}  // namespace zorlo
