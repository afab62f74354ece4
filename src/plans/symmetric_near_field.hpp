// The near field of a multilevel plan whose sources are its targets (the
// same points in the same order) under the default kernel, which is
// symmetric: the block of box A against box B is the transpose of the block
// of B against A, value for value (x_a - y_b is -(x_b - y_a) exactly, so
// their squares and every value made from them agree). One kept block serves
// both pairs, so the budget holds twice the pairs it would otherwise.
//
// Every target box sums its near boxes in the order of its near list, the
// terms of each box in source order, so its sums are those of the sweep of
// its whole near list whatever is kept, in whichever direction it is read.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "../linalg/block_product.hpp"
#include "../grid/box_grid.hpp"
#include "../kernels/fast_inverse_distance.hpp"
#include "../grid/kernel_block_values.hpp"
#include "../core/solve_settings.hpp"
#include "../core/parallel_for.hpp"

namespace zorlo {
namespace plan {

template <typename T, unsigned D>
class SymmetricNearField {
 public:
  using Points = std::vector<std::array<T, D>>;

  SymmetricNearField() = default;

  // For points sorted by finest box: box[p] the box of point p, start[b] ..
  // start[b + 1] - 1 the points of box b, R boxes per side.
  SymmetricNearField(const std::vector<unsigned int>& box, const std::vector<std::size_t>& start,
                     int R) {
    std::vector<unsigned int> list;
    group_of_box_.assign(start.size() - 1, kNone);
    for (std::size_t p = 0; p < box.size(); p = start[box[p] + 1]) {
      const unsigned int b = box[p];
      group_of_box_[b] = groups_.size();
      Group group{b, start[b], start[b + 1] - start[b], {}};
      grid::near_list<D>(grid::multi_index<D>(b, static_cast<unsigned int>(R)), R, list);
      for (unsigned int c : list) {
        if (start[c + 1] > start[c]) {
          group.segments.push_back({c, start[c], start[c + 1] - start[c], kNone, false});
        }
      }
      groups_.push_back(std::move(group));
    }
  }

  // Keeps the blocks of box pairs (A, B), B >= A, while they fit in
  // `budget` (which shrinks by what is kept), in the order of the boxes;
  // points: the sorted points.
  void keep(const SolveSettings<T, D>& settings, std::size_t& budget, const Points& points) {
    std::vector<std::pair<std::size_t, std::size_t>> owners;  // (group, segment)
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      Group& group = groups_[g];
      for (std::size_t s = 0; s < group.segments.size(); ++s) {
        Segment& segment = group.segments[s];
        if (segment.box < group.box) continue;
        const std::size_t values = group.count * segment.count;
        if (values > budget / sizeof(T)) continue;
        budget -= values * sizeof(T);
        segment.kept = kept_.size();
        kept_.emplace_back(values);
        owners.emplace_back(g, s);
        settings.kernel.poll(values);  // the zeroed memory is much of the cost
      }
    }
    for (Group& group : groups_) {
      for (Segment& segment : group.segments) {
        if (segment.box >= group.box) continue;
        for (const Segment& mirror : groups_[group_of_box_[segment.box]].segments) {
          if (mirror.box != group.box) continue;
          segment.kept = mirror.kept;
          segment.transposed = true;
        }
      }
    }
    std::vector<std::vector<T>> scratch(settings.threads);
    parallel_for(settings, owners.size(), 1,
                 [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                     std::size_t end) {
                   for (std::size_t o = begin; o < end; ++o) {
                     const Group& group = groups_[owners[o].first];
                     const Segment& segment = group.segments[owners[o].second];
                     kernel_block_values<T, D>(kernel, points.data() + group.first, group.count,
                                               points.data() + segment.first, segment.count,
                                               scratch[worker], kept_[segment.kept].data());
                   }
                 });
  }

  // sums (points x k, column-major) += the near field of weights (likewise),
  // for the sorted points.
  void apply(const SolveSettings<T, D>& settings, const Points& points, const T* weights,
             std::size_t k, T* sums) const {
    struct Scratch {
      Points sources;
      std::vector<T> values, matrix;
    };
    const std::size_t S = points.size();
    std::vector<Scratch> scratch(settings.threads);
    parallel_for(settings, groups_.size(), kGroupGrain,
                 [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                     std::size_t end) {
                   Scratch& s = scratch[worker];
                   for (std::size_t g = begin; g < end; ++g) {
                     const Group& group = groups_[g];
                     const std::size_t t = group.count;
                     const std::array<T, D>* targets = points.data() + group.first;
                     T* out = sums + group.first;
                     for (const Segment& segment : group.segments) {
                       const std::size_t n = segment.count;
                       const T* in = weights + segment.first;
                       if (segment.kept != kNone && segment.transposed) {
                         add_transposed_block_product<T>(t, n, k, kept_[segment.kept].data(),
                                                         in, S, out, S);
                       } else if (segment.kept != kNone) {
                         add_block_product<T>(t, n, k, kept_[segment.kept].data(), in, S, out, S);
                       } else if (k == 1) {
                         s.sources.assign(points.begin() + segment.first,
                                          points.begin() + segment.first + n);
                         fast_direct_sum<T, D>(kernel, targets, t, s.sources, in, out);
                       } else {
                         const std::size_t step = std::max<std::size_t>(1, kChunkPairs / t);
                         s.values.resize(t * std::min(step, n));
                         for (std::size_t first = 0; first < n; first += step) {
                           const std::size_t count = std::min(step, n - first);
                           kernel_block_values<T, D>(kernel, targets, t,
                                                     points.data() + segment.first + first, count,
                                                     s.matrix, s.values.data());
                           add_block_product<T>(t, count, k, s.values.data(), in + first, S, out,
                                                S);
                         }
                       }
                       kernel.poll(t * n * k);
                     }
                   }
                 });
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t(0);
  // Target boxes handed to one thread at a time.
  static constexpr std::size_t kGroupGrain = 4;
  // Kernel values evaluated at once for several columns.
  static constexpr std::size_t kChunkPairs = std::size_t(1) << 15;

  // A near box of a target box: its points, and the kept block that holds
  // their values (read transposed when the block belongs to the other box).
  struct Segment {
    unsigned int box;
    std::size_t first, count;
    std::size_t kept;
    bool transposed;
  };
  struct Group {
    unsigned int box;
    std::size_t first, count;
    std::vector<Segment> segments;
  };

  std::vector<Group> groups_;
  std::vector<std::size_t> group_of_box_;
  std::vector<std::vector<T>> kept_;
};

}  // namespace plan
}  // namespace zorlo
