// The sizes the fast solvers take when none is set and no tolerance chooses
// one: the Depth of "fmm" and "tree" from the number of targets, and the grid
// size nrn_N of "nrnmm" from the number of sources.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

namespace zorlo {
namespace defaults {

// Depth = max(1, trunc(ln(N_t) / D) + 1); fewer than two targets give 1
// (ln 0 has no integer part).
template <unsigned D>
int default_depth(std::size_t target_count) {
  if (target_count < 2) return 1;
  const double v = std::log(static_cast<double>(target_count));
  const double scaled = D == 1 ? v : D == 2 ? v * 0.5 : v / 3;
  return std::max(1, static_cast<int>(scaled) + 1);
}

// nrn_N = trunc(S^(1/(2D)) * sqrt(3)) + 1: about 3^D * S boxes squared, so
// that a block of 3^D boxes holds about as many sources as there are boxes.
template <unsigned D>
int default_grid_size(std::size_t source_count) {
  const double e = D == 1 ? 0.5 : D == 2 ? 0.25 : 0.16666666666666666;
  const double v = std::pow(static_cast<double>(source_count), e) * 1.7320508075688772;
  // Beyond INT_MAX only for more sources than memory holds; the grid check refuses it.
  return v < INT_MAX ? static_cast<int>(v) + 1 : INT_MAX;
}

}  // namespace defaults
}  // namespace zorlo
