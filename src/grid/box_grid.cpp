// The box grid as members of the solver object: the bounding cube, box
// numbering, and the near and interaction lists.
#include "box_grid.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../base/size_checks.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {

template <typename T, unsigned D>
void ZORLO<T, D>::get_minmax(const PointSet& target, const PointSet& source, Point& min,
                             Point& max) const {
  if (!target.empty()) {
    min = max = target[0];
  } else if (!source.empty()) {
    min = max = source[0];
  } else {
    return;
  }
  for (const PointSet* set : {&target, &source}) {
    for (const Point& x : *set) {
      for (unsigned k = 0; k < D; ++k) {
        if (min[k] > x[k]) min[k] = x[k];
        if (x[k] > max[k]) max[k] = x[k];
      }
    }
  }
}

// The fast solvers call this first: it is the one place where coordinates
// are checked to be finite.
template <typename T, unsigned D>
void ZORLO<T, D>::get_origin_and_length(const PointSet& target, const PointSet& source,
                                        Point& origin, T& length) const {
  if (target.empty() && source.empty()) {
    detail::refuse("get_origin_and_length: target and source are both empty");
  }
  grid::require_finite<T, D>(target, "target");
  grid::require_finite<T, D>(source, "source");
  Point min{}, max{};
  get_minmax(target, source, min, max);
  T L = T(0);
  for (unsigned k = 0; k < D; ++k) L = std::max(L, max[k] - min[k]);
  if (!std::isfinite(L)) {
    detail::refuse("get_origin_and_length: the extent of the points overflows the value type");
  }
  // All points at one place: a cube of side 1 centred on it, so that boxes
  // keep a positive side and every point a box.
  if (L == T(0)) L = T(1);
  for (unsigned k = 0; k < D; ++k) {
    // Near the top of the range the sum of the ends overflows; halving each
    // end first gives the same centre (halving is exact above the subnormals).
    const T sum = max[k] + min[k];
    const T centre = std::isfinite(sum) ? sum * T(0.5) : max[k] * T(0.5) + min[k] * T(0.5);
    origin[k] = centre - L * T(0.5);
  }
  length = L;
}

template <typename T, unsigned D>
int ZORLO<T, D>::get_ind_of_box_ind(const std::array<int, D>& box, int m) const {
  return static_cast<int>(grid::linear_index<D>(box, static_cast<unsigned int>(m)));
}

template <typename T, unsigned D>
std::array<unsigned int, D> ZORLO<T, D>::get_box_ind_of_ind(unsigned int index, int m) const {
  if (m < 1) {
    detail::refuse("get_box_ind_of_ind: m = " + std::to_string(m) + " must be at least 1");
  }
  return grid::multi_index<D>(index, static_cast<unsigned int>(m));
}

template <typename T, unsigned D>
std::vector<unsigned int> ZORLO<T, D>::exact_calc_box_indices(const std::array<int, D>& box,
                                                              int m) const {
  std::vector<unsigned int> list;
  grid::near_list<D>(box, m, list);
  return list;
}

template <typename T, unsigned D>
template <typename U>
std::vector<unsigned int> ZORLO<T, D>::multipole_calc_box_indices(const std::array<U, D>& box,
                                                                  int m) const {
  std::vector<unsigned int> list;
  grid::interaction_list<D>(box, m, list);
  return list;
}

#define ZORLO_INSTANTIATE_BOX_GRID(T, D)                                                     \
  template void ZORLO<T, D>::get_minmax(const ZORLO<T, D>::PointSet&,                        \
                                        const ZORLO<T, D>::PointSet&, ZORLO<T, D>::Point&,   \
                                        ZORLO<T, D>::Point&) const;                          \
  template void ZORLO<T, D>::get_origin_and_length(                                          \
      const ZORLO<T, D>::PointSet&, const ZORLO<T, D>::PointSet&, ZORLO<T, D>::Point&, T&)   \
      const;                                                                                 \
  template int ZORLO<T, D>::get_ind_of_box_ind(const std::array<int, D>&, int) const;        \
  template std::array<unsigned int, D> ZORLO<T, D>::get_box_ind_of_ind(unsigned int, int)    \
      const;                                                                                 \
  template std::vector<unsigned int> ZORLO<T, D>::exact_calc_box_indices(                    \
      const std::array<int, D>&, int) const;                                                 \
  template std::vector<unsigned int> ZORLO<T, D>::multipole_calc_box_indices<int>(           \
      const std::array<int, D>&, int) const;                                                 \
  template std::vector<unsigned int> ZORLO<T, D>::multipole_calc_box_indices<unsigned int>(  \
      const std::array<unsigned int, D>&, int) const;
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_BOX_GRID)

}  // namespace zorlo
