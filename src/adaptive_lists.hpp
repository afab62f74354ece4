// The interaction lists of the adaptive tree. Every box that holds targets
// receives, from every source, exactly one of:
//   near     the sources of an adjacent leaf, summed directly (leaves only);
//   far      a same-size box that is not adjacent but whose parent is
//            adjacent to the parent: its multipole weights are translated
//            into local weights (M2L);
//   evaluate a smaller box that is not adjacent but whose parent is adjacent
//            to the (leaf) box: its multipole weights are evaluated at the
//            targets, as sources placed on its nodes (M2P);
//   to_local the sources of a larger leaf that is not adjacent but adjacent to
//            the parent: they are summed onto the box's nodes (P2L);
// and, wherever a translation would cost more than summing the pair
// directly, `direct` source ranges, added to the targets of the box and of
// every box below it. Each list is held by the box that receives it, so
// boxes can be worked on apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "adaptive_tree.hpp"

namespace zorlo {
namespace adaptive {

// What a direct pair costs against one multiply-add of the translations.
struct CostModel {
  double kernel_call;  // one kernel evaluation, in multiply-adds
  bool shared_translations;  // one matrix per level and offset
};

template <unsigned D>
struct InteractionLists {
  std::vector<std::vector<Range>> near;
  std::vector<std::vector<std::uint32_t>> far;
  std::vector<std::vector<std::uint32_t>> evaluate;
  std::vector<std::vector<Range>> to_local;
  std::vector<std::vector<Range>> direct;

  template <typename T>
  InteractionLists(const AdaptiveTree<T, D>& tree, std::size_t nodes, const CostModel& cost)
      : near(tree.box_count()),
        far(tree.box_count()),
        evaluate(tree.box_count()),
        to_local(tree.box_count()),
        direct(tree.box_count()) {
    const std::vector<TreeBox<D>>& boxes = tree.boxes();
    const double N = double(nodes);
    // A translation costs a matrix-vector product with a matrix that is
    // shared, or made from N^2 kernel calls for this pair alone.
    const double translation =
        cost.shared_translations ? 2.0 * N * N : N * N * (cost.kernel_call + 2.0);

    // Colleagues: the adjacent boxes of the same level, the box included,
    // found among the children of the parent's colleagues.
    std::vector<std::vector<std::uint32_t>> colleagues(boxes.size());
    colleagues[0].push_back(0);
    for (std::size_t b = 1; b < boxes.size(); ++b) {
      const TreeBox<D>& box = boxes[b];
      for (std::uint32_t q : colleagues[box.parent]) {
        const TreeBox<D>& uncle = boxes[q];
        for (std::uint32_t c = uncle.first_child; c < uncle.first_child + uncle.child_count; ++c) {
          if (adjacent(box, boxes[c])) {
            colleagues[b].push_back(c);
          } else if (box.targets.size() != 0 && boxes[c].sources.size() != 0) {
            const double pairs = double(box.targets.size()) * double(boxes[c].sources.size());
            if (pairs * cost.kernel_call <= translation) {
              direct[b].push_back(boxes[c].sources);
            } else {
              far[b].push_back(c);
            }
          }
        }
      }
    }

    // Leaves: adjacent leaves of any size are near; the smaller boxes met on
    // the way down that are not adjacent are evaluated at the leaf's
    // targets, and the leaf's sources go to their local weights.
    std::vector<std::uint32_t> stack;
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      const TreeBox<D>& leaf = boxes[b];
      if (!leaf.is_leaf()) continue;
      for (std::uint32_t c : colleagues[b]) {
        if (boxes[c].is_leaf()) {
          add_near(b, leaf, boxes[c]);
        } else {
          stack.push_back(c);
        }
      }
      while (!stack.empty()) {
        const TreeBox<D>& box = boxes[stack.back()];
        stack.pop_back();
        for (std::uint32_t c = box.first_child; c < box.first_child + box.child_count; ++c) {
          const TreeBox<D>& child = boxes[c];
          if (adjacent(leaf, child)) {
            if (!child.is_leaf()) {
              stack.push_back(c);
            } else {
              // Adjacency is mutual; the smaller leaf never meets the
              // larger one on its own way down.
              add_near(b, leaf, child);
              add_near(c, child, leaf);
            }
            continue;
          }
          // Evaluating the child's multipole weights costs N calls per
          // target, against one per source of the child.
          if (leaf.targets.size() != 0 && child.sources.size() != 0) {
            if (child.sources.size() <= nodes) {
              direct[b].push_back(child.sources);
            } else {
              evaluate[b].push_back(c);
            }
          }
          // Summing the leaf's sources onto the child's nodes costs N calls
          // per source, against one per target of the child.
          if (child.targets.size() != 0 && leaf.sources.size() != 0) {
            if (child.targets.size() <= nodes) {
              direct[c].push_back(leaf.sources);
            } else {
              to_local[c].push_back(leaf.sources);
            }
          }
        }
      }
    }
  }

  // Whether two boxes touch or overlap (a box is adjacent to itself).
  static bool adjacent(const TreeBox<D>& a, const TreeBox<D>& b) {
    const TreeBox<D>& big = a.level <= b.level ? a : b;
    const TreeBox<D>& small = a.level <= b.level ? b : a;
    const int shift = small.level - big.level;
    for (unsigned k = 0; k < D; ++k) {
      const std::int64_t lo = std::int64_t(big.index[k]) << shift;
      const std::int64_t hi = ((std::int64_t(big.index[k]) + 1) << shift) - 1;
      const std::int64_t s = std::int64_t(small.index[k]);
      if (s < lo - 1 || s > hi + 1) return false;
    }
    return true;
  }

 private:
  void add_near(std::size_t to, const TreeBox<D>& receiver, const TreeBox<D>& from) {
    if (receiver.targets.size() != 0 && from.sources.size() != 0) near[to].push_back(from.sources);
  }
};

}  // namespace adaptive
}  // namespace zorlo
