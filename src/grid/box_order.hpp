// The points of one level by box, on the solve's threads: where each point
// lies (grid::locate_points) and the points in the order of their boxes,
// input order within a box (a stable counting sort). Both give what the
// serial loops give, whatever the thread count.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <vector>

#include "box_grid.hpp"
#include "../core/parallel_for.hpp"

namespace zorlo {
namespace grid {

// grid::locate_points on the solve's threads; a point with no box is
// refused as grid::locate_points refuses it (the first such point), by the
// calling thread.
template <typename T, unsigned D>
void locate_points(const SolveSettings<T, D>& settings, const char* op, const char* name,
                   const std::vector<std::array<T, D>>& points, const std::array<T, D>& origin,
                   T h, int m, std::vector<unsigned int>& box_of,
                   std::vector<std::array<T, D>>& reference) {
  constexpr std::size_t kPointChunk = 8192;
  if (settings.threads <= 1 || points.size() <= kPointChunk) {
    locate_points<T, D>(op, name, points, origin, h, m, box_of, reference);
    return;
  }
  box_of.resize(points.size());
  reference.resize(points.size());
  std::atomic<bool> outside{false};
  parallel_for(settings, points.size(), kPointChunk,
               [&](const KernelEvaluator<T, D>&, unsigned, std::size_t begin, std::size_t end) {
                 for (std::size_t i = begin; i < end; ++i) {
                   std::array<int, D> box;
                   for (unsigned k = 0; k < D; ++k) {
                     if (!locate(points[i][k], origin[k], h, m, box[k], reference[i][k])) {
                       outside = true;
                       return;
                     }
                   }
                   box_of[i] = linear_index<D>(box, static_cast<unsigned int>(m));
                 }
               });
  if (outside) locate_points<T, D>(op, name, points, origin, h, m, box_of, reference);
}

// order: the indices 0 .. n - 1 of box_of by box, ascending index within a
// box; start (boxes + 1 entries): box b's part of order begins at start[b].
// Every box_of[i] is below `boxes`. Each thread counts and places a slice
// of the points; the slices' counts per box are laid out one after the
// other, so the result is that of one pass. Without room for a count per
// box and slice (boxes beyond the points per slice), one pass does it.
template <typename T, unsigned D>
void order_by_box(const SolveSettings<T, D>& settings, const std::vector<unsigned int>& box_of,
                  std::size_t boxes, std::vector<std::size_t>& start,
                  std::vector<std::size_t>& order) {
  constexpr std::size_t kLeastSlice = 1 << 15;
  const std::size_t n = box_of.size();
  std::size_t slices = std::min<std::size_t>(settings.threads, n / kLeastSlice);
  slices = std::min(slices, n / std::max<std::size_t>(boxes, 1));
  start.assign(boxes + 1, 0);
  order.resize(n);
  if (slices <= 1) {
    for (unsigned int b : box_of) ++start[b + 1];
    for (std::size_t b = 0; b < boxes; ++b) start[b + 1] += start[b];
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) order[next[box_of[i]]++] = i;
    return;
  }
  auto slice_begin = [&](std::size_t s) { return n / slices * s + std::min(s, n % slices); };
  std::vector<std::size_t> next(slices * boxes, 0);
  parallel_for(settings, slices, 1,
               [&](const KernelEvaluator<T, D>&, unsigned, std::size_t first, std::size_t last) {
                 for (std::size_t s = first; s < last; ++s) {
                   std::size_t* count = next.data() + s * boxes;
                   for (std::size_t i = slice_begin(s); i < slice_begin(s + 1); ++i) {
                     ++count[box_of[i]];
                   }
                 }
               });
  // Box by box, slice by slice: where each slice's points of a box go.
  std::size_t at = 0;
  for (std::size_t b = 0; b < boxes; ++b) {
    start[b] = at;
    for (std::size_t s = 0; s < slices; ++s) {
      const std::size_t count = next[s * boxes + b];
      next[s * boxes + b] = at;
      at += count;
    }
  }
  start[boxes] = at;
  parallel_for(settings, slices, 1,
               [&](const KernelEvaluator<T, D>&, unsigned, std::size_t first, std::size_t last) {
                 for (std::size_t s = first; s < last; ++s) {
                   std::size_t* place = next.data() + s * boxes;
                   for (std::size_t i = slice_begin(s); i < slice_begin(s + 1); ++i) {
                     order[place[box_of[i]]++] = i;
                   }
                 }
               });
}

}  // namespace grid
}  // namespace zorlo
