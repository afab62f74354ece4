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

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree.hpp"
#include "../core/parallel_for.hpp"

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

  // On the solve's threads: the colleagues level by level (a box's come
  // from its parent's), then the leaves' ways down, each leaf's additions
  // to every list recorded and made in the order of the leaves.
  template <typename T>
  InteractionLists(const SolveSettings<T, D>& settings, const AdaptiveTree<T, D>& tree,
                   std::size_t nodes, const CostModel& cost)
      : InteractionLists(tree.box_count()) {
    constexpr std::size_t kBoxChunk = 64;
    Builder<T> build(*this, tree, nodes, cost);
    for (int level = 1; level < tree.levels(); ++level) {
      const std::size_t first = tree.level_begin(level);
      parallel_for(settings, tree.level_begin(level + 1) - first, kBoxChunk,
                   [&](const KernelEvaluator<T, D>&, unsigned, std::size_t begin,
                       std::size_t end) {
                     for (std::size_t b = first + begin; b < first + end; ++b) {
                       build.colleagues_of(b);
                     }
                   });
    }
    std::vector<std::uint32_t> leaves;
    for (std::size_t b = 0; b < tree.box_count(); ++b) {
      if (tree.boxes()[b].is_leaf()) leaves.push_back(static_cast<std::uint32_t>(b));
    }
    std::vector<std::vector<Addition>> added((leaves.size() + kBoxChunk - 1) / kBoxChunk);
    parallel_for(settings, leaves.size(), kBoxChunk,
                 [&](const KernelEvaluator<T, D>&, unsigned, std::size_t begin, std::size_t end) {
                   std::vector<std::uint32_t> stack;
                   for (std::size_t l = begin; l < end; ++l) {
                     build.descend(leaves[l], stack, added[begin / kBoxChunk]);
                   }
                 });
    for (const std::vector<Addition>& chunk : added) add(chunk);
  }

  // Only the lists that reach `leaves` and their ancestors: the far,
  // evaluate and to_local lists of those boxes are the whole lists' (in the
  // same order), the other lists are partial. A box's far list comes from
  // its parent's colleagues; its to_local list from the leaves met on their
  // way down, which are colleagues of its ancestors, met in the order of
  // the whole lists; a leaf's evaluate list from its own way down.
  template <typename T>
  InteractionLists(const AdaptiveTree<T, D>& tree, std::size_t nodes, const CostModel& cost,
                   const std::vector<std::uint32_t>& leaves)
      : InteractionLists(tree.box_count()) {
    const std::vector<TreeBox<D>>& boxes = tree.boxes();
    Builder<T> build(*this, tree, nodes, cost);
    std::vector<char> known(boxes.size(), 0);
    known[0] = 1;
    std::vector<std::uint32_t> path;
    // Colleagues of b and of its ancestors, parents first.
    auto reach = [&](std::uint32_t b) {
      path.clear();
      for (std::uint32_t a = b; !known[a]; a = boxes[a].parent) path.push_back(a);
      for (std::size_t i = path.size(); i-- > 0;) {
        build.colleagues_of(path[i]);
        known[path[i]] = 1;
      }
    };
    std::vector<std::uint32_t> receivers;
    for (std::uint32_t leaf : leaves) {
      for (std::uint32_t a = leaf;; a = boxes[a].parent) {
        receivers.push_back(a);
        if (a == 0) break;
      }
    }
    std::sort(receivers.begin(), receivers.end());
    receivers.erase(std::unique(receivers.begin(), receivers.end()), receivers.end());
    for (std::uint32_t a : receivers) reach(a);
    std::vector<std::uint32_t> senders;
    for (std::uint32_t a : receivers) {
      for (std::uint32_t c : build.colleagues[a]) {
        if (boxes[c].is_leaf()) senders.push_back(c);
      }
    }
    std::sort(senders.begin(), senders.end());
    senders.erase(std::unique(senders.begin(), senders.end()), senders.end());
    for (std::uint32_t c : senders) reach(c);
    std::vector<std::uint32_t> stack;
    std::vector<Addition> added;
    for (std::uint32_t c : senders) build.descend(c, stack, added);
    add(added);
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
  explicit InteractionLists(std::size_t box_count)
      : near(box_count),
        far(box_count),
        evaluate(box_count),
        to_local(box_count),
        direct(box_count) {}

  // One entry that a leaf's way down adds to a list: of box `to`, a source
  // range (near, direct, to_local) or a box (evaluate).
  enum class List : unsigned char { near, direct, evaluate, to_local };
  struct Addition {
    List list;
    std::uint32_t to;
    Range range;
    std::uint32_t box;
  };

  void add(const std::vector<Addition>& added) {
    for (const Addition& a : added) {
      switch (a.list) {
        case List::near: near[a.to].push_back(a.range); break;
        case List::direct: direct[a.to].push_back(a.range); break;
        case List::evaluate: evaluate[a.to].push_back(a.box); break;
        case List::to_local: to_local[a.to].push_back(a.range); break;
      }
    }
  }

  // The two steps of the lists: the colleagues of each box (with the far and
  // direct lists they give it), then each leaf's way down its colleagues.
  template <typename T>
  struct Builder {
    InteractionLists& lists;
    const std::vector<TreeBox<D>>& boxes;
    double nodes;
    CostModel cost;
    // A translation costs a matrix-vector product with a matrix that is
    // shared, or made from N^2 kernel calls for this pair alone.
    double translation;
    // Colleagues: the adjacent boxes of the same level, the box included.
    std::vector<std::vector<std::uint32_t>> colleagues;

    Builder(InteractionLists& lists, const AdaptiveTree<T, D>& tree, std::size_t nodes,
            const CostModel& cost)
        : lists(lists),
          boxes(tree.boxes()),
          nodes(double(nodes)),
          cost(cost),
          translation(cost.shared_translations
                          ? 2.0 * double(nodes) * double(nodes)
                          : double(nodes) * double(nodes) * (cost.kernel_call + 2.0)),
          colleagues(tree.box_count()) {
      colleagues[0].push_back(0);
    }

    // Box b's colleagues, found among the children of its parent's.
    void colleagues_of(std::size_t b) {
      const TreeBox<D>& box = boxes[b];
      for (std::uint32_t q : colleagues[box.parent]) {
        const TreeBox<D>& uncle = boxes[q];
        for (std::uint32_t c = uncle.first_child; c < uncle.first_child + uncle.child_count; ++c) {
          if (adjacent(box, boxes[c])) {
            colleagues[b].push_back(c);
          } else if (box.targets.size() != 0 && boxes[c].sources.size() != 0) {
            const double pairs = double(box.targets.size()) * double(boxes[c].sources.size());
            if (pairs * cost.kernel_call <= translation) {
              lists.direct[b].push_back(boxes[c].sources);
            } else {
              lists.far[b].push_back(c);
            }
          }
        }
      }
    }

    // Leaf b: adjacent leaves of any size are near; the smaller boxes met on
    // the way down that are not adjacent are evaluated at the leaf's
    // targets, and the leaf's sources go to their local weights. What it
    // adds to the lists, of b and of other boxes, goes to `added`, in order.
    void descend(std::uint32_t b, std::vector<std::uint32_t>& stack,
                 std::vector<Addition>& added) const {
      const TreeBox<D>& leaf = boxes[b];
      auto add_near = [&](std::uint32_t to, const TreeBox<D>& receiver, const TreeBox<D>& from) {
        if (receiver.targets.size() != 0 && from.sources.size() != 0) {
          added.push_back({List::near, to, from.sources, 0});
        }
      };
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
            if (double(child.sources.size()) <= nodes) {
              added.push_back({List::direct, b, child.sources, 0});
            } else {
              added.push_back({List::evaluate, b, {}, c});
            }
          }
          // Summing the leaf's sources onto the child's nodes costs N calls
          // per source, against one per target of the child.
          if (child.targets.size() != 0 && leaf.sources.size() != 0) {
            if (double(child.targets.size()) <= nodes) {
              added.push_back({List::direct, c, leaf.sources, 0});
            } else {
              added.push_back({List::to_local, c, leaf.sources, 0});
            }
          }
        }
      }
    }
  };
};

}  // namespace adaptive
}  // namespace zorlo
