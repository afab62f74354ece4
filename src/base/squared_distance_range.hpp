// The extents of a point set whose squared distances T holds. The default
// kernel 1/|x - y| squares the differences of coordinates: they overflow
// once D L^2 exceeds T's largest number, L the longest extent of the points
// (the side of their bounding cube), and lose their precision below T's
// smallest normal number. Within
//   sqrt(smallest normal) / epsilon <= L <= sqrt(largest) / 2
// (2^-459 to 2^511 for double, 2^-40 to 2^63 for float) every squared
// distance is finite, and that of any two points at least epsilon L apart,
// one rounding of the points' extent, is normal. Closer points can lie
// anywhere in the set, as a cluster of 10^-300 beside a point at 1 does,
// and are not looked for: only the extent is judged. Points that all
// coincide get a cube of side 1 (get_origin_and_length), and pass.
#pragma once

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "size_checks.hpp"

namespace zorlo {

template <typename T>
T least_squarable_extent() {
  using limits = std::numeric_limits<T>;
  return std::ldexp(T(1), (limits::min_exponent - 1) / 2 + (limits::digits - 1));
}

template <typename T>
T greatest_squarable_extent() {
  return std::ldexp(T(1), std::numeric_limits<T>::max_exponent / 2 - 1);
}

// Refuses, naming `solver`, a bounding cube of side `length` outside the
// range above.
template <typename T>
void require_squarable_extent(const char* solver, T length) {
  if (length >= least_squarable_extent<T>() && length <= greatest_squarable_extent<T>()) return;
  char text[240];
  std::snprintf(text, sizeof text,
                "%s: the points extend %.3g along their longest axis; the default kernel "
                "squares their distances, which %s holds for extents from %.3g to %.3g: "
                "scale the coordinates",
                solver, double(length), sizeof(T) == 4 ? "float32" : "float64",
                double(least_squarable_extent<T>()), double(greatest_squarable_extent<T>()));
  detail::refuse(text);
}

}  // namespace zorlo
