// The order probe of the uniform grid solvers: the far boxes of sampled
// targets on the levels of "fmm" and "tree" or the one grid of "nrnmm", with
// how the sources fill each box, handed to SumErrorProbe (tolerance/tolerance.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../grid/box_grid.hpp"
#include "../core/kernel_eval.hpp"
#include "../core/solver_limits.hpp"
#include "tolerance.hpp"

namespace zorlo {
namespace tolerance {

// The order for a uniform grid solver over the cube (origin, L): levels
// first_level .. last_level of 2^l boxes per side ("fmm", "tree": 2 ..
// Depth - 1, each sampled target against its interaction list), or one level
// of m boxes per side ("nrnmm": every box off the near list), with the
// sources counted per box.
template <typename T, unsigned D>
class UniformGrid {
 public:
  using Point = std::array<T, D>;
  using Points = std::vector<Point>;

  // The box of m per side that holds x (its side index on each axis), and
  // in `reference`, when given, x's coordinates in that box (-1 .. 1).
  static std::array<unsigned int, D> box_of(const Point& x, const Point& origin, T L,
                                            unsigned int m, Point* reference = nullptr) {
    std::array<unsigned int, D> box;
    for (unsigned k = 0; k < D; ++k) {
      int b = 0;
      T u = 0;
      grid::locate(x[k], origin[k], L / static_cast<T>(m), static_cast<int>(m), b, u);
      box[k] = static_cast<unsigned int>(std::max(b, 0));
      if (reference) (*reference)[k] = u;
    }
    return box;
  }

  static OrderChoice multilevel(const KernelEvaluator<T, D>& kernel, const Points& target,
                                const Points& source, const Point& origin, T L, int depth,
                                Interpolated sides, double eps) {
    limits::check_depth<D>(depth);
    return multilevel_by_depth(kernel, target, source, origin, L, depth, sides, eps)[depth];
  }

  // The order of every Depth 1 .. deepest at once: entry d (entries 0 ..
  // deepest) is multilevel's choice at Depth d, since a tree of d levels
  // approximates the interaction lists of levels 2 .. d - 1, the same at
  // every Depth. The levels are walked one by one, each for every sampled
  // target, and the choice read after each.
  static std::vector<OrderChoice> multilevel_by_depth(const KernelEvaluator<T, D>& kernel,
                                                      const Points& target, const Points& source,
                                                      const Point& origin, T L, int deepest,
                                                      Interpolated sides, double eps) {
    limits::check_depth<D>(deepest);
    // Far pairs lie on levels 2 and below; a tree of fewer levels has none.
    std::vector<OrderChoice> choice(static_cast<std::size_t>(deepest) + 1);
    if (deepest < 3) return choice;
    SumErrorProbe<T, D> probe(kernel, source);
    const std::vector<std::size_t> sampled = sampled_targets(target.size());
    for (std::size_t i : sampled) probe.add_target(target[i]);
    std::vector<unsigned int> list;
    for (int l = 2; l < deepest; ++l) {
      const unsigned int m = 1u << l;
      const SourceCounts counts(source, origin, L, m);
      for (std::size_t s = 0; s < sampled.size(); ++s) {
        const std::array<unsigned int, D> b = box_of(target[sampled[s]], origin, L, m);
        grid::interaction_list<D>(b, static_cast<int>(m), list);
        add_list(probe, s, origin, L, m, b, list, counts, sides);
      }
      choice[static_cast<std::size_t>(l) + 1] = probe.choose(eps);
    }
    return choice;
  }

  static OrderChoice single_level(const KernelEvaluator<T, D>& kernel, const Points& target,
                                  const Points& source, const Point& origin, T L, int m,
                                  double eps) {
    // A grid of fewer than three boxes per side has no far boxes.
    if (m < 3) return OrderChoice{};
    SumErrorProbe<T, D> probe(kernel, source);
    const unsigned int side = static_cast<unsigned int>(m);
    const SourceCounts counts(source, origin, L, side);
    std::vector<unsigned int> near, list;
    const std::vector<std::size_t> sampled = sampled_targets(target.size());
    for (std::size_t s = 0; s < sampled.size(); ++s) {
      probe.add_target(target[sampled[s]]);
      const std::array<unsigned int, D> b = box_of(target[sampled[s]], origin, L, side);
      grid::near_list<D>(b, m, near);
      list.clear();
      for (unsigned int c : counts.boxes()) {
        if (!std::binary_search(near.begin(), near.end(), c)) list.push_back(c);
      }
      add_list(probe, s, origin, L, side, b, list, counts, Interpolated::source_box);
    }
    return probe.choose(eps);
  }

 private:
  // The sources of each box of one level that holds any: how many, and the
  // extent of their reference coordinates (-1 .. 1 across the box), taken
  // in the same pass that counts them.
  class SourceCounts {
   public:
    SourceCounts(const Points& source, const Point& origin, T L, unsigned int m) {
      std::vector<unsigned int> index(source.size());
      std::vector<std::array<float, D>> where(source.size());
      // The lowest corner of every box in reference coordinates.
      std::array<float, D> corner;
      corner.fill(-1.0f);
      for (std::size_t j = 0; j < source.size(); ++j) {
        Point reference;
        index[j] = grid::linear_index<D>(box_of(source[j], origin, L, m, &reference), m);
        for (unsigned k = 0; k < D; ++k) where[j][k] = static_cast<float>(reference[k]);
      }
      // A level of no more boxes than sources is counted box by box, which
      // spares sorting the sources.
      double boxes = 1;
      for (unsigned k = 0; k < D; ++k) boxes *= double(m);
      if (boxes <= double(source.size())) {
        std::vector<double> count(static_cast<std::size_t>(boxes), 0.0);
        std::vector<Extent<float, D>> extent(count.size());
        for (std::size_t j = 0; j < source.size(); ++j) {
          count[index[j]] += 1;
          extent[index[j]].add(where[j]);
        }
        for (std::size_t b = 0; b < count.size(); ++b) {
          if (count[b] > 0) {
            boxes_.push_back(static_cast<unsigned int>(b));
            fills_.push_back(extent[b].fill(count[b], corner, 2.0f));
          }
        }
        return;
      }
      // Sorted by box, each source's number in the low half (as many
      // sources as fit in 32 bits, far beyond what a probe meets).
      std::vector<std::uint64_t> order(source.size());
      for (std::size_t j = 0; j < source.size(); ++j) {
        order[j] = (std::uint64_t(index[j]) << 32) | std::uint64_t(j);
      }
      std::sort(order.begin(), order.end());
      Extent<float, D> extent;
      double count = 0;
      for (std::size_t r = 0; r < order.size(); ++r) {
        const unsigned int box = static_cast<unsigned int>(order[r] >> 32);
        extent.add(where[order[r] & 0xffffffffu]);
        count += 1;
        if (r + 1 == order.size() || (order[r + 1] >> 32) != box) {
          boxes_.push_back(box);
          fills_.push_back(extent.fill(count, corner, 2.0f));
          extent = Extent<float, D>();
          count = 0;
        }
      }
    }
    const std::vector<unsigned int>& boxes() const { return boxes_; }
    // The fill of a box; no sources for an empty one.
    Fill<D> operator[](unsigned int box) const {
      const auto at = std::lower_bound(boxes_.begin(), boxes_.end(), box);
      return at != boxes_.end() && *at == box ? fills_[at - boxes_.begin()] : Fill<D>{};
    }

   private:
    std::vector<unsigned int> boxes_;  // ascending
    std::vector<Fill<D>> fills_;
  };

  static Box<T, D> box_at(const Point& origin, T L, unsigned int m,
                          const std::array<unsigned int, D>& b) {
    Box<T, D> box;
    box.side = L / static_cast<T>(m);
    for (unsigned k = 0; k < D; ++k) box.corner[k] = origin[k] + static_cast<T>(b[k]) * box.side;
    return box;
  }

  static void add_list(SumErrorProbe<T, D>& probe, std::size_t sampled, const Point& origin,
                       T L, unsigned int m, const std::array<unsigned int, D>& b,
                       const std::vector<unsigned int>& list, const SourceCounts& counts,
                       Interpolated sides) {
    const Box<T, D> target_box = box_at(origin, L, m, b);
    for (unsigned int c : list) {
      const Fill<D> fill = counts[c];
      if (fill.sources > 0) {
        probe.add_far(sampled, target_box, box_at(origin, L, m, grid::multi_index<D>(c, m)), sides,
                      fill);
      }
    }
  }
};

}  // namespace tolerance
}  // namespace zorlo
