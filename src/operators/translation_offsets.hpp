// The relative offsets of M2L on one level of a uniform hierarchy: offset
// o of kTranslationOffsets<D> (components in -3 .. 3) and the box pairs that
// an interaction list translates by it, for the solvers' M2L by offset and
// for the tables of the plans.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../grid/box_grid.hpp"

namespace zorlo {
namespace op {

// The offset t of index o (components in -3 .. 3, base 7, last axis least
// significant) and whether its boxes are well separated.
template <unsigned D>
bool well_separated_offset(unsigned o, std::array<int, D>& t) {
  int separation = 0;
  for (unsigned k = D; k-- > 0;) {
    t[k] = static_cast<int>(o % 7) - 3;
    o /= 7;
    separation = std::max(separation, std::abs(t[k]));
  }
  return separation > 1;
}

// Per axis, the b_k whose box b_k + t_k lies in the interaction list's
// candidate range of b_k: c = b + t is in b's interaction list exactly when
// this holds on every axis (the separation holds by the offset). False when
// some axis has none.
template <unsigned D>
bool offset_rows(unsigned int m, const std::vector<std::int64_t>& range_lo,
                 const std::vector<std::int64_t>& range_hi, const std::array<int, D>& t,
                 std::array<std::vector<unsigned int>, D>& rows) {
  bool any = true;
  for (unsigned k = 0; k < D; ++k) {
    rows[k].clear();
    for (unsigned int b = 0; b < m; ++b) {
      const std::int64_t c = std::int64_t(b) + t[k];
      if (c >= 0 && c < std::int64_t(m) && c >= range_lo[b] && c <= range_hi[b]) {
        rows[k].push_back(b);
      }
    }
    any = any && !rows[k].empty();
  }
  return any;
}

// The candidate range of every box coordinate (children of the parent's
// neighbours), as the interaction list forms it.
inline void candidate_ranges(unsigned int m, std::vector<std::int64_t>& range_lo,
                             std::vector<std::int64_t>& range_hi) {
  range_lo.resize(m);
  range_hi.resize(m);
  for (unsigned int b = 0; b < m; ++b) {
    grid::candidate_range(b, static_cast<int>(m), range_lo[b], range_hi[b]);
  }
}

}  // namespace op
}  // namespace zorlo
