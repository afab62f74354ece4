// The order for a tolerance on the adaptive tree: the probe of tolerance/tolerance.hpp
// given, for each sampled target, what the tree's lists approximate for it.
// Its leaf and every box above it translate from the same-size boxes of
// their far lists (both boxes interpolated) and take the sources of larger
// leaves into local weights (the receiving box interpolated); the leaf
// evaluates the multipole weights of the smaller boxes it lists (their box
// interpolated). Everything else is summed directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lists.hpp"
#include "tree.hpp"
#include "../core/parallel_for.hpp"
#include "../tolerance/tolerance.hpp"

namespace zorlo {
namespace adaptive {

// The leaf of each sampled target (tolerance::sampled_targets), in the
// order sampled.
template <typename T, unsigned D>
std::vector<std::uint32_t> sampled_leaves(const AdaptiveTree<T, D>& tree, std::size_t targets) {
  const std::vector<std::size_t> sampled = tolerance::sampled_targets(targets);
  // The place of each sampled target in tree order.
  std::vector<std::size_t> place(sampled.size(), 0);
  std::vector<std::size_t> sample_of(targets, sampled.size());
  for (std::size_t s = 0; s < sampled.size(); ++s) sample_of[sampled[s]] = s;
  for (std::size_t r = 0; r < targets; ++r) {
    const std::size_t s = sample_of[tree.target_order()[r]];
    if (s < sampled.size()) place[s] = r;
  }
  std::vector<std::uint32_t> leaf(sampled.size(), 0);
  const std::vector<TreeBox<D>>& boxes = tree.boxes();
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    if (!boxes[b].is_leaf()) continue;
    for (std::size_t s = 0; s < sampled.size(); ++s) {
      if (boxes[b].targets.begin <= place[s] && place[s] < boxes[b].targets.end) {
        leaf[s] = static_cast<std::uint32_t>(b);
      }
    }
  }
  return leaf;
}

// The smallest box around the sources of every box of the tree: a leaf's
// from its sources, a parent's from its children's (breadth first, children
// come after their parent).
template <typename T, unsigned D>
std::vector<tolerance::Extent<T, D>> source_extents(const AdaptiveTree<T, D>& tree) {
  const std::vector<TreeBox<D>>& boxes = tree.boxes();
  std::vector<tolerance::Extent<T, D>> extent(boxes.size());
  for (std::size_t b = boxes.size(); b-- > 0;) {
    const TreeBox<D>& box = boxes[b];
    if (!box.is_leaf()) {
      for (std::uint32_t c = box.first_child; c < box.first_child + box.child_count; ++c) {
        extent[b].add(extent[c]);
      }
      continue;
    }
    if (box.sources.size() == 0) continue;
    tolerance::Extent<T, D> reference;
    for (std::size_t r = box.sources.begin; r < box.sources.end; ++r) {
      reference.add(tree.source_reference(r, box));
    }
    // The reference coordinates span 2 across the side.
    const double half_side = 0.5 * double(tree.side(box.level));
    tolerance::Extent<T, D>& placed = extent[b];
    placed.lowest = tree.position(box, reference.lowest);
    placed.highest = tree.position(box, reference.highest);
    placed.count = reference.count;
    std::array<T, D> mean;
    for (unsigned k = 0; k < D; ++k) {
      mean[k] = static_cast<T>(reference.mean[k]);
      placed.squares[k] = reference.squares[k] * half_side * half_side;
    }
    const std::array<T, D> middle = tree.position(box, mean);
    for (unsigned k = 0; k < D; ++k) placed.mean[k] = double(middle[k]);
  }
  return extent;
}

// The order for the tolerance eps: the lists need only be those of the
// sampled leaves (`leaves`, from sampled_leaves) and their ancestors. The
// kernel is evaluated on the solve's threads.
template <typename T, unsigned D>
tolerance::OrderChoice order_for_tree(const SolveSettings<T, D>& settings,
                                      const AdaptiveTree<T, D>& tree,
                                      const InteractionLists<D>& lists,
                                      const std::vector<std::uint32_t>& leaves,
                                      const std::vector<std::array<T, D>>& target,
                                      const std::vector<std::array<T, D>>& source, double eps) {
  using tolerance::Interpolated;
  // Far pairs lie on levels 2 and below; a tree of fewer levels has none.
  if (tree.levels() < 3) return tolerance::OrderChoice{};
  const std::vector<TreeBox<D>>& boxes = tree.boxes();
  auto box_of = [&](const TreeBox<D>& box) {
    std::array<T, D> lowest;
    lowest.fill(T(-1));
    return tolerance::Box<T, D>{tree.position(box, lowest), tree.side(box.level)};
  };
  // A box of the given side whose probe point is the source y itself.
  auto around = [&](const std::array<T, D>& y, T side) {
    tolerance::Box<T, D> box{y, side};
    for (unsigned k = 0; k < D; ++k) {
      box.corner[k] -= static_cast<T>(tolerance::detail::kLinePlaces[k]) * side;
    }
    return box;
  };
  const std::vector<tolerance::Extent<T, D>> extent = source_extents(tree);
  auto fill_of = [&](std::uint32_t c) {
    const tolerance::Box<T, D> box = box_of(boxes[c]);
    return extent[c].fill(double(boxes[c].sources.size()), box.corner, box.side);
  };
  using Probe = tolerance::SumErrorProbe<T, D>;
  Probe probe(settings.kernel, source, [&](std::size_t count, const typename Probe::Body& body) {
    parallel_for(settings, count, 1,
                 [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                     std::size_t end) {
                   for (std::size_t i = begin; i < end; ++i) body(kernel, i);
                 });
  });
  const std::vector<std::size_t> sampled = tolerance::sampled_targets(target.size());
  for (std::size_t s = 0; s < sampled.size(); ++s) {
    probe.add_target(target[sampled[s]]);
    const std::uint32_t leaf = leaves[s];
    for (std::uint32_t c : lists.evaluate[leaf]) {
      probe.add_far(box_of(boxes[leaf]), box_of(boxes[c]), Interpolated::source_box, fill_of(c));
    }
    for (std::uint32_t a = leaf;; a = boxes[a].parent) {
      const tolerance::Box<T, D> receiver = box_of(boxes[a]);
      for (std::uint32_t c : lists.far[a]) {
        probe.add_far(receiver, box_of(boxes[c]), Interpolated::both_boxes, fill_of(c));
      }
      for (const Range& range : lists.to_local[a]) {
        if (range.size() == 0) continue;
        // These sources fill a box of the receiver's side around the first.
        tolerance::Extent<T, D> spread;
        for (std::size_t r = range.begin; r < range.end; ++r) {
          spread.add(source[tree.source_order()[r]]);
        }
        const tolerance::Box<T, D> box =
            around(source[tree.source_order()[range.begin]], receiver.side);
        probe.add_far(receiver, box, Interpolated::target_box,
                      spread.fill(double(range.size()), box.corner, box.side));
      }
      if (a == 0) break;
    }
  }
  return probe.choose(eps);
}

}  // namespace adaptive
}  // namespace zorlo
