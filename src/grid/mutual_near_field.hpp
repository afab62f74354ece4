// The near field of "fmm" and "tree" when the sources are the targets (the
// same points in the same order) under the default kernel, on processors
// with AVX-512: each pair of distinct neighbouring boxes is swept once, both
// ways (kernels/mutual_inverse_distance.hpp), where the plain near field sweeps it
// from each side; a box against itself keeps the plain sweep. Every pair
// value is the plain sweep's bit for bit; only the order in which a point's
// terms are added differs.
//
// Box A handles itself and its neighbours B > A, so it writes the sums of
// its 3^D block of boxes. Boxes of one colour (box index mod 3 on every
// axis) lie at least 3 apart on some axis, so their blocks are disjoint: the
// colours run one after the other, the boxes of a colour on the solve's
// threads, and every point receives its terms in an order fixed by the boxes
// alone, whatever the thread count.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "box_grid.hpp"
#include "../core/direct_sum.hpp"
#include "../kernels/fast_inverse_distance.hpp"
#include "../core/kernel_eval.hpp"
#include "../kernels/mutual_inverse_distance.hpp"
#include "../core/solve_settings.hpp"
#include "sources_by_box.hpp"
#include "../core/parallel_for.hpp"

#ifdef ZORLO_X86
namespace zorlo {

// The points and weights in box order (SourcesByBox), their running sums
// likewise, and the boxes by colour.
template <typename T, unsigned D>
class MutualNearField {
 public:
  using Point = std::array<T, D>;

  // box_particles[b]: the points of box b (list order), R boxes per side;
  // ans: the sums so far.
  MutualNearField(const SolveSettings<T, D>& settings, const std::vector<Point>& point,
                  const std::vector<T>& weight,
                  const std::vector<std::vector<unsigned int>>& box_particles, int R,
                  const std::vector<T>& ans)
      : box_particles_(box_particles),
        R_(R),
        sorted_(settings, point, weight, box_particles),
        points_(sorted_.points()),
        weights_(sorted_.weights()) {
    sums_.reserve(points_.size());
    std::size_t colours = 1;
    for (unsigned k = 0; k < D; ++k) colours *= 3;
    by_colour_.resize(colours);
    for (std::size_t b = 0; b < box_particles.size(); ++b) {
      for (unsigned int p : box_particles[b]) sums_.push_back(ans[p]);
      if (box_particles[b].empty()) continue;
      const std::array<unsigned int, D> box =
          grid::multi_index<D>(static_cast<unsigned int>(b), static_cast<unsigned int>(R));
      std::size_t colour = 0;
      for (unsigned k = 0; k < D; ++k) colour = 3 * colour + box[k] % 3;
      by_colour_[colour].push_back(static_cast<unsigned int>(b));
    }
  }

  // Adds the near field to the running sums, colour by colour.
  template <bool SkipCoincident>
  void add(const SolveSettings<T, D>& settings) {
    std::vector<Scratch> scratch(settings.threads);
    for (const std::vector<unsigned int>& boxes : by_colour_) {
      parallel_for(settings, boxes.size(), 1,
                   [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                       std::size_t end) {
                     for (std::size_t i = begin; i < end; ++i) {
                       add_box<SkipCoincident>(kernel, scratch[worker], boxes[i]);
                     }
                   });
    }
  }

  // ans[p] = the running sum of point p.
  void write(std::vector<T>& ans) const {
    for (std::size_t b = 0; b < box_particles_.size(); ++b) {
      for (std::size_t q = 0; q < box_particles_[b].size(); ++q) {
        ans[box_particles_[b][q]] = sums_[sorted_.first(b) + q];
      }
    }
  }

 private:
  // A box's points as target blocks: coordinates axis-major per block, then
  // weights and running sums, kTargetBlock per block, 0 in the lanes past
  // the last point.
  struct Packed {
    std::vector<T> coordinates, weights, sums;
  };
  struct Scratch {
    std::vector<unsigned int> near;
    Packed own, other;
  };

  static std::size_t blocks_of(std::size_t points) {
    return (points + kTargetBlock - 1) / kTargetBlock;
  }
  std::size_t count(unsigned int b) const { return sorted_.first(b + 1) - sorted_.first(b); }

  // Box a against itself by the plain sweep, then against its neighbours
  // b > a both ways, as runs of consecutive points (a row of neighbours is
  // one run), so that few sweeps of long runs do the work. Points of two
  // boxes never coincide (equal coordinates locate alike, -0.0 and 0.0
  // too), so skipping coincident pairs concerns a box against itself only.
  template <bool SkipCoincident>
  void add_box(const KernelEvaluator<T, D>& kernel, Scratch& s, unsigned int a) {
    const std::size_t n = count(a), own_first = sorted_.first(a);
    const SourceRun<T> own{points_[own_first].data(), weights_.data() + own_first, n};
    sweep_default_kernel<T, D>(kernel, points_.data() + own_first, n, &own, 1,
                               sums_.data() + own_first,
                               &avx512::fast_inverse_distance_block<T, D, SkipCoincident>);
    grid::near_list<D>(grid::multi_index<D>(a, static_cast<unsigned int>(R_)), R_, s.near);
    bool packed = false;
    std::size_t begin = 0, end = 0;
    auto flush = [&] {
      const std::size_t m = end - begin;
      if (m == 0) return;
      if (!packed) pack(own_first, n, s.own);
      packed = true;
      // The side that takes fewer steps of a lane block goes into the lanes
      // (2 points against 30: 2 steps, not 30), the run only when that
      // repays packing it, about half a step per point.
      if (blocks_of(m) * n + m / 2 < blocks_of(n) * m) {
        pack(begin, m, s.other);
        sweep(kernel, s.other, m, points_[own_first].data(), weights_.data() + own_first,
              s.own.sums.data(), n);
        std::copy_n(s.other.sums.data(), m, sums_.data() + begin);
      } else {
        sweep(kernel, s.own, n, points_[begin].data(), weights_.data() + begin,
              sums_.data() + begin, m);
      }
    };
    for (unsigned int b : s.near) {
      if (b <= a) continue;
      if (sorted_.first(b) != end) {
        flush();
        begin = sorted_.first(b);
      }
      end = sorted_.first(b + 1);
    }
    flush();
    if (packed) std::copy_n(s.own.sums.data(), n, sums_.data() + own_first);
  }

  // The n points from `first` on, packed as target blocks.
  void pack(std::size_t first, std::size_t n, Packed& p) const {
    const std::size_t blocks = blocks_of(n);
    p.coordinates.resize(blocks * D * kTargetBlock);
    p.weights.resize(blocks * kTargetBlock);
    p.sums.resize(blocks * kTargetBlock);
    // Whole blocks by a plain transposition, which the compiler vectorises;
    // the last, maybe partial, one as the sweeps pack it.
    const std::size_t whole = n / kTargetBlock;
    for (std::size_t k = 0; k < whole; ++k) {
      const std::array<T, D>* x = points_.data() + first + k * kTargetBlock;
      T* block = p.coordinates.data() + k * D * kTargetBlock;
      for (unsigned a = 0; a < D; ++a) {
        for (std::size_t i = 0; i < kTargetBlock; ++i) block[a * kTargetBlock + i] = x[i][a];
      }
    }
    if (whole < blocks) {
      pack_target_block<T, D>(points_.data() + first + whole * kTargetBlock,
                              n - whole * kTargetBlock,
                              p.coordinates.data() + whole * D * kTargetBlock);
    }
    std::copy_n(weights_.data() + first, n, p.weights.data());
    std::copy_n(sums_.data() + first, n, p.sums.data());
    std::fill(p.weights.begin() + n, p.weights.end(), T(0));
    std::fill(p.sums.begin() + n, p.sums.end(), T(0));
  }

  // The n points packed in `lanes` against the m points y (weights w, sums
  // acc) of another box, both ways: the lanes in tiles, each swept by the
  // points y in runs between interrupt polls.
  void sweep(const KernelEvaluator<T, D>& kernel, Packed& lanes, std::size_t n, const T* y,
             const T* w, T* acc, std::size_t m) const {
    const std::size_t blocks = blocks_of(n);
    for (std::size_t tile = 0; tile < blocks; tile += avx512::kMutualTileBlocks) {
      const std::size_t tile_blocks = std::min(avx512::kMutualTileBlocks, blocks - tile);
      const std::size_t first = tile * kTargetBlock;
      const std::size_t targets = std::min(tile_blocks * kTargetBlock, n - first);
      for (std::size_t j = 0; j < m; j += kSourceRun) {
        const std::size_t run = std::min(kSourceRun, m - j);
        avx512::mutual_inverse_distance_tile<T, D>(
            lanes.coordinates.data() + tile * D * kTargetBlock, lanes.weights.data() + first,
            lanes.sums.data() + first, tile_blocks, targets - (tile_blocks - 1) * kTargetBlock,
            y + j * D, w + j, run, acc + j);
        // Both directions of every pair.
        kernel.poll(2 * targets * run);
      }
    }
  }

  // Points of the other box per sweep of a tile: about 10^6 pairs between polls.
  static constexpr std::size_t kSourceRun = 2048;

  const std::vector<std::vector<unsigned int>>& box_particles_;
  int R_;
  const SourcesByBox<T, D> sorted_;  // the points and weights in box order
  const UnfilledVector<Point>& points_;
  const UnfilledVector<T>& weights_;
  // Written by the boxes of one colour at a time, each in its own 3^D block.
  std::vector<T> sums_;
  std::vector<std::vector<unsigned int>> by_colour_;
};

// The near field of near_field_sum (without gradients) for sources that are
// the targets, under the default kernel, on a processor with AVX-512.
template <typename T, unsigned D>
void mutual_near_field_sum(const SolveSettings<T, D>& settings,
                           const std::vector<std::array<T, D>>& point,
                           const std::vector<T>& weight, int R,
                           const std::vector<std::vector<unsigned int>>& box_particles,
                           std::vector<T>& ans) {
  MutualNearField<T, D> near(settings, point, weight, box_particles, R, ans);
  if (settings.kernel.skips_coincident()) {
    near.template add<true>(settings);
  } else {
    near.template add<false>(settings);
  }
  near.write(ans);
}

}  // namespace zorlo
#endif  // ZORLO_X86
