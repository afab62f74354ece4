// The box grid of the fast solvers: levels of m boxes per side over the
// bounding cube, box numbering, point location, and the two box lists that
// decide which pairs are summed directly (near list) and which through
// Chebyshev weights (interaction list). Pure functions of their arguments.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../base/size_checks.hpp"

namespace zorlo {
namespace grid {

// Row-major linear index of a multi-index, last axis fastest, in unsigned
// 32-bit arithmetic (the same value as the int formula wherever that one is
// defined).
template <unsigned D, typename U>
unsigned int linear_index(const std::array<U, D>& box, unsigned int m) {
  unsigned int index = static_cast<unsigned int>(box[0]);
  for (unsigned k = 1; k < D; ++k) index = index * m + static_cast<unsigned int>(box[k]);
  return index;
}

template <unsigned D>
std::array<unsigned int, D> multi_index(unsigned int index, unsigned int m) {
  std::array<unsigned int, D> box;
  for (unsigned k = D; k-- > 0;) {
    box[k] = index % m;
    index /= m;
  }
  return box;
}

// Point location on one axis: box b = min(m - 1, trunc(t)) for t = (x -
// origin) / h, and the reference coordinate u = 2 (t - b) - 1 clamped to
// [-1, 1]. Returns false for a coordinate below the grid (trunc(t) < 0) or
// not a number, which have no box; coordinates beyond the upper face fall
// into box m - 1 with u = 1, those a rounding error below the lower face
// into box 0 with u = -1.
template <typename T>
bool locate(T x, T origin, T h, int m, int& box, T& u) {
  const T t = (x - origin) / h;
  if (!(t > T(-1))) return false;
  // 2^31 is exact in float and double; below it trunc(t) fits an int.
  box = t < T(2147483648.0) ? std::min(m - 1, static_cast<int>(t)) : m - 1;
  u = T(2) * (t - static_cast<T>(box)) - T(1);
  if (u > T(1)) u = T(1);
  if (u < T(-1)) u = T(-1);
  return true;
}

template <typename T, unsigned D>
std::string describe_point(const char* name, std::size_t i, const std::array<T, D>& point) {
  std::string text = std::string(name) + " " + std::to_string(i) + " (";
  for (unsigned k = 0; k < D; ++k) text += (k ? ", " : "") + std::to_string(double(point[k]));
  return text + ")";
}

// The linear box index and reference coordinate of every point on a level
// of m boxes of side h; a point with no box is refused before the calling
// operator changes any output.
template <typename T, unsigned D>
void locate_points(const char* op, const char* name, const std::vector<std::array<T, D>>& points,
                   const std::array<T, D>& origin, T h, int m, std::vector<unsigned int>& box_of,
                   std::vector<std::array<T, D>>& reference) {
  box_of.resize(points.size());
  reference.resize(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::array<int, D> box;
    for (unsigned k = 0; k < D; ++k) {
      if (!locate(points[i][k], origin[k], h, m, box[k], reference[i][k])) {
        detail::refuse(std::string(op) + ": " + describe_point<T, D>(name, i, points[i]) +
                       " lies outside the cube or is not finite");
      }
    }
    box_of[i] = linear_index<D>(box, static_cast<unsigned int>(m));
  }
}

// Refuses a point set with a NaN or infinite coordinate: such a point has no
// box, and the bounding cube of the set would not be finite.
template <typename T, unsigned D>
void require_finite(const std::vector<std::array<T, D>>& points, const char* name) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (unsigned k = 0; k < D; ++k) {
      if (!std::isfinite(points[i][k])) {
        detail::refuse(describe_point<T, D>(name, i, points[i]) + " is not finite");
      }
    }
  }
}

// Calls visit(c) for every multi-index c with lo_k <= c_k <= hi_k, in
// row-major order (last axis fastest).
template <unsigned D, typename Visit>
void for_each_in_range(const std::array<std::int64_t, D>& lo,
                       const std::array<std::int64_t, D>& hi, const Visit& visit) {
  std::array<std::int64_t, D> c = lo;
  while (true) {
    visit(c);
    unsigned k = D;
    while (k-- > 0) {
      if (c[k] < hi[k]) {
        ++c[k];
        break;
      }
      c[k] = lo[k];
    }
    if (k > D) break;  // every axis wrapped around
  }
}

// Near list of a box: the box and every box that touches it, clipped at the
// grid boundary, in ascending linear index.
template <unsigned D, typename U>
void near_list(const std::array<U, D>& box, int m, std::vector<unsigned int>& list) {
  list.clear();
  std::array<std::int64_t, D> lo, hi;
  for (unsigned k = 0; k < D; ++k) {
    const std::int64_t b = static_cast<std::int64_t>(box[k]);
    lo[k] = b > 0 ? b - 1 : b;
    hi[k] = b + 1 < m ? b + 1 : b;
  }
  for_each_in_range<D>(lo, hi, [&](const std::array<std::int64_t, D>& c) {
    list.push_back(linear_index<D>(c, static_cast<unsigned int>(m)));
  });
}

// One axis of the interaction list of box b with m boxes per side: the
// children 2 plo .. 2 phi + 1 of the parent's neighbour range plo .. phi,
// with the halving and the comparison with m / 2 in the arithmetic of U.
// Candidate coordinates are formed in 64 bits, so no input overflows.
template <typename U>
void candidate_range(U b, int m, std::int64_t& lo, std::int64_t& hi) {
  const U half = static_cast<U>(m / 2);
  const U p = static_cast<U>(b / U(2));
  const U plo = b >= U(2) ? static_cast<U>(p - U(1)) : p;
  const U phi = static_cast<U>(p + U(1)) < half ? static_cast<U>(p + U(1)) : p;
  lo = 2 * static_cast<std::int64_t>(plo);
  hi = 2 * static_cast<std::int64_t>(phi) + 1;
}

// Interaction list of a box: the children of its parent's neighbours that do
// not touch it, in ascending linear index.
template <unsigned D, typename U>
void interaction_list(const std::array<U, D>& box, int m, std::vector<unsigned int>& list) {
  list.clear();
  std::array<std::int64_t, D> lo, hi;
  for (unsigned k = 0; k < D; ++k) candidate_range(box[k], m, lo[k], hi[k]);
  for_each_in_range<D>(lo, hi, [&](const std::array<std::int64_t, D>& c) {
    std::int64_t separation = 0;
    for (unsigned k = 0; k < D; ++k) {
      const std::int64_t d = c[k] - static_cast<std::int64_t>(box[k]);
      separation = std::max(separation, d < 0 ? -d : d);
    }
    if (separation > 1) list.push_back(linear_index<D>(c, static_cast<unsigned int>(m)));
  });
}

// The parent of child box c on a level of m boxes per side, as a linear
// index on the level of m / 2 boxes per side, and the child's position e in
// it (one bit per axis, the last axis least significant).
template <unsigned D>
unsigned int parent_box(unsigned int c, unsigned int m, std::size_t& e) {
  const std::array<unsigned int, D> box = multi_index<D>(c, m);
  std::array<unsigned int, D> up;
  e = 0;
  for (unsigned k = 0; k < D; ++k) {
    up[k] = box[k] / 2;
    e = 2 * e + box[k] % 2;
  }
  return linear_index<D>(up, m / 2);
}

}  // namespace grid
}  // namespace zorlo
