// What the three fast drivers ("fmm", "tree", "nrnmm") share: the default
// depth rule, the refusals of inputs that would make sizes overflow or boxes
// meaningless, point location on a level, and the direct near-field sum.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "direct_sum.hpp"
#include "kernel_eval.hpp"
#include "memory_limit.hpp"
#include "zorlo.hpp"

namespace zorlo {
namespace driver {

// Depth = max(1, trunc(ln(N_t) / D) + 1); fewer than two targets give 1
// (ln 0 has no integer part).
template <unsigned D>
int default_depth(std::size_t target_count) {
  if (target_count < 2) return 1;
  const double v = std::log(static_cast<double>(target_count));
  const double scaled = D == 1 ? v : D == 2 ? v * 0.5 : v / 3;
  return std::max(1, static_cast<int>(scaled) + 1);
}

// Refuses a point set with a NaN or infinite coordinate: such a point has no
// box, and the bounding cube of the set would not be finite.
template <typename T, unsigned D>
void check_finite(const std::vector<std::array<T, D>>& points, const char* name) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (unsigned k = 0; k < D; ++k) {
      if (!std::isfinite(points[i][k])) {
        throw std::invalid_argument(std::string(name) + ": coordinate " + std::to_string(k) +
                                    " of point " + std::to_string(i) + " is not finite");
      }
    }
  }
}

// Refuses a Chebyshev order whose int value is negative.
inline void check_poly_ord(unsigned int poly_ord) {
  if (static_cast<int>(poly_ord) < 0) {
    throw std::invalid_argument("poly_ord (" + std::to_string(static_cast<int>(poly_ord)) +
                                ") must not be negative");
  }
}

// Linear box indices are 32-bit: the finest level's (2^(Depth-1))^D boxes
// need (Depth - 1) * D <= 30.
template <unsigned D>
void check_depth(int depth) {
  const int largest = 30 / static_cast<int>(D) + 1;
  if (depth < 1 || depth > largest) {
    throw std::invalid_argument("Depth (" + std::to_string(depth) + ") must lie in 1 .. " +
                                std::to_string(largest) + " for D = " + std::to_string(D));
  }
}

// The grid's nrn_N^D boxes are counted in int.
template <unsigned D>
void check_grid_size(int nrn_N) {
  // The largest m with m^D <= 2^31 - 1.
  const int largest = D == 1 ? std::numeric_limits<int>::max() : D == 2 ? 46340 : 1290;
  if (nrn_N < 1 || nrn_N > largest) {
    throw std::invalid_argument("nrn_N (" + std::to_string(nrn_N) + ") must lie in 1 .. " +
                                std::to_string(largest) + " for D = " + std::to_string(D));
  }
}

// Refuses, before anything is allocated, a level of `boxes` boxes with
// (poly_ord + 1)^D weights each whose size overflows or exceeds the largest
// vector, or whose weights cannot fit in memory: `weight_sets` counts the
// weight vectors a driver holds per finest box over all its levels.
// Returns the number of nodes per box.
template <typename T, unsigned D>
std::uint64_t check_level_size(std::uint64_t boxes, unsigned int poly_ord, double weight_sets) {
  const std::uint64_t n = static_cast<std::uint64_t>(poly_ord) + 1;
  const std::uint64_t largest = std::vector<T>().max_size();
  std::uint64_t nodes = 1;
  for (unsigned k = 0; k < D; ++k) {
    if (nodes > largest / n) {
      throw std::length_error("poly_ord (" + std::to_string(poly_ord) +
                              "): the nodes of one box exceed the largest vector");
    }
    nodes *= n;
  }
  if (boxes != 0 && nodes > largest / boxes) {
    throw std::length_error("poly_ord (" + std::to_string(poly_ord) + "): " +
                            std::to_string(boxes) +
                            " boxes of Chebyshev weights exceed the largest vector");
  }
  // Every box holds at least its weights and the headers of its weight vector
  // and particle list. A level whose share alone exceeds the machine's memory
  // is refused before anything is allocated, instead of filling memory box by
  // box until an allocation fails.
  const std::uint64_t per_box =
      static_cast<std::uint64_t>(weight_sets * double(nodes * sizeof(T) + sizeof(std::vector<T>))) +
      sizeof(std::vector<unsigned int>);
  const long pages = usable_memory_pages();
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0 && boxes != 0 &&
      per_box > static_cast<std::uint64_t>(pages) / boxes * static_cast<std::uint64_t>(page_size)) {
    throw std::bad_alloc();
  }
  return nodes;
}

// The refusals of the multilevel drivers, after their weight check: points
// that are not finite, a Depth or poly_ord that cannot be represented, and a
// finest level whose weights cannot fit in memory (`weight_sets` as above).
// Returns R, the boxes per side of the finest level.
template <typename T, unsigned D>
int check_multilevel_inputs(const std::vector<std::array<T, D>>& target,
                            const std::vector<std::array<T, D>>& source, int depth,
                            unsigned int poly_ord, double weight_sets) {
  check_finite<T, D>(target, "target");
  check_finite<T, D>(source, "source");
  check_depth<D>(depth);
  check_poly_ord(poly_ord);
  const int R = 1 << (depth - 1);
  std::uint64_t finest_boxes = 1;
  for (unsigned k = 0; k < D; ++k) finest_boxes *= static_cast<std::uint64_t>(R);
  check_level_size<T, D>(finest_boxes, poly_ord, weight_sets);
  return R;
}

// Box of one coordinate on a level of m boxes of side h: min(m - 1,
// trunc((x - origin) / h)). A quotient below 1 (a rounding error below the
// lower face, or 0 / 0 when the cube has no extent) gives box 0.
template <typename T>
int locate(T x, T origin, T h, int m) {
  const T t = (x - origin) / h;
  if (!(t >= T(1))) return 0;
  if (!(t < T(m))) return m - 1;
  return std::min(m - 1, static_cast<int>(t));
}

// The finest-level box of every target, as a linear index, and the targets
// ordered by box (input order within a box), so that per-box work is done
// once per box.
template <typename T, unsigned D>
void sort_targets_by_box(const std::vector<std::array<T, D>>& target,
                         const std::array<T, D>& origin, T h, int m,
                         std::vector<std::uint32_t>& box, std::vector<std::size_t>& order) {
  box.resize(target.size());
  order.resize(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    std::uint32_t index = 0;
    for (unsigned k = 0; k < D; ++k) {
      index = index * static_cast<std::uint32_t>(m) +
              static_cast<std::uint32_t>(locate(target[i][k], origin[k], h, m));
    }
    box[i] = index;
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&box](std::size_t a, std::size_t b) { return box[a] < box[b]; });
}

// The near field of the multilevel drivers: for every target, every source
// of the boxes of its finest-level near list (ascending box index, each box's
// sources in list order) adds K(x_i, y_j) * w_j to ans_i. The targets of one
// box share the near list and are swept across it together.
template <typename T, unsigned D>
void near_field_sum(const ZORLO<T, D>& solver, const KernelEvaluator<T, D>& kernel,
                    const std::vector<std::array<T, D>>& target,
                    const std::vector<T>& source_weight,
                    const std::vector<std::array<T, D>>& source, const std::array<T, D>& origin,
                    T L, int R, const std::vector<std::vector<unsigned int>>& box_particles,
                    std::vector<T>& ans) {
  const T h = L / static_cast<T>(R);
  std::vector<std::uint32_t> box;
  std::vector<std::size_t> order;
  sort_targets_by_box<T, D>(target, origin, h, R, box, order);

  std::vector<std::array<T, D>> group, near_sources;
  std::vector<T> near_weights, acc;
  std::size_t first = 0;
  while (first < order.size()) {
    const std::uint32_t b = box[order[first]];
    std::size_t last = first;
    while (last < order.size() && box[order[last]] == b) ++last;

    const std::array<unsigned int, D> multi = solver.get_box_ind_of_ind(b, R);
    std::array<int, D> signed_multi;
    for (unsigned k = 0; k < D; ++k) signed_multi[k] = static_cast<int>(multi[k]);
    near_sources.clear();
    near_weights.clear();
    for (unsigned int near_box : solver.exact_calc_box_indices(signed_multi, R)) {
      for (unsigned int j : box_particles[near_box]) {
        near_sources.push_back(source[j]);
        near_weights.push_back(source_weight[j]);
      }
    }
    group.clear();
    acc.clear();
    for (std::size_t r = first; r < last; ++r) {
      group.push_back(target[order[r]]);
      acc.push_back(ans[order[r]]);
    }
    direct_sum<T, D>(kernel, group, near_sources, near_weights.data(), acc.data());
    for (std::size_t r = first; r < last; ++r) ans[order[r]] = acc[r - first];
    first = last;
  }
}

}  // namespace driver
}  // namespace zorlo
