// The box grid: the bounding cube, the index maps between box numbers and
// box coordinates, the near and interaction lists against their meaning.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fmm_core_fixture.hpp"

namespace {

using namespace zorlo_test;

// Boxes c of the same level with max_k |c_k - b_k| <= limit, ascending.
template <unsigned D>
std::vector<unsigned> brute_neighbours(const std::array<int, D>& b, int m, int limit) {
  std::vector<unsigned> list;
  for (std::size_t i = 0; i < ipow(std::size_t(m), D); ++i) {
    std::size_t rest = i;
    int far = 0;
    // Decodes i with the last axis fastest: for D 2 and m 4, i = 6 gives 2 on axis 1, then 1 on
    // axis 0. far ends as the largest offset over the axes.
    for (unsigned k = D; k-- > 0;) {
      far = std::max(far, std::abs(int(rest % std::size_t(m)) - b[k]));
      rest /= std::size_t(m);
    }
    if (far <= limit) list.push_back(unsigned(i));
  }
  return list;
}

// The interaction list by its meaning: boxes whose parents are neighbours of
// b's parent and that are not neighbours of b.
template <unsigned D>
std::vector<unsigned> brute_interaction(const std::array<int, D>& b, int m) {
  std::vector<unsigned> list;
  if (m < 2) return list;
  for (std::size_t i = 0; i < ipow(std::size_t(m), D); ++i) {
    std::size_t rest = i;
    int far = 0, parent_far = 0;
    for (unsigned k = D; k-- > 0;) {
      const int c = int(rest % std::size_t(m));
      rest /= std::size_t(m);
      far = std::max(far, std::abs(c - b[k]));
      // Halving a coordinate gives the parent's. For D 1, m 8 and b 3 the parent is 1: box 5 has
      // parent 2 and offset 2 and is kept, box 6 has parent 3 and is not, and box 4 is a neighbour
      // of b.
      parent_far = std::max(parent_far, std::abs(c / 2 - b[k] / 2));
    }
    if (far > 1 && parent_far <= 1) list.push_back(unsigned(i));
  }
  return list;
}


// ---------------------------------------------------------------------------
// Bounding cube

TEST(FmmCoreCube, WorkedExamples) {
  ZORLO<double, 1> z1;
  std::array<double, 1> o1;
  double L1 = -1;
  z1.get_origin_and_length({{0.0}}, {{4.0}}, o1, L1);
  EXPECT_EQ(L1, 4.0);
  EXPECT_EQ(o1[0], 0.0);

  ZORLO<float, 2> z2;
  std::array<float, 2> o2;
  float L2 = -1;
  // The points span 2 by 1, so the side is 2. Axis 1 has its centre at 0.5 and starts half a side
  // lower, at -0.5. An empty source set is accepted as long as there are targets.
  z2.get_origin_and_length({{0.0f, 0.0f}, {2.0f, 1.0f}}, {}, o2, L2);
  EXPECT_EQ(L2, 2.0f);
  EXPECT_EQ(o2[0], 0.0f);
  EXPECT_EQ(o2[1], -0.5f);
}

TYPED_TEST(FmmCore, CubeCentredOnBoundingBoxWithLongestSide) {
  CASE_TYPES;
  Z z;
  const PointSet target = random_points<T, D>(40, Point{}, T(1), 3);
  PointSet source = random_points<T, D>(30, Point{}, T(1), 4);
  source[7][D - 1] = T(-3);  // the last axis is the longest
  Point lo, hi, origin;
  T L;
  z.get_minmax(target, source, lo, hi);
  z.get_origin_and_length(target, source, origin, L);
  EXPECT_EQ(L, hi[D - 1] - lo[D - 1]);
  for (unsigned k = 0; k < D; ++k) {
    EXPECT_EQ(origin[k], (hi[k] + lo[k]) * T(0.5) - L * T(0.5)) << "axis " << k;
    // The origin is rounded, so a point on the bounding box may fall outside the cube by a few
    // units in the last place.
    const T slack = 4 * std::numeric_limits<T>::epsilon() * L;
    for (const PointSet* set : {&target, static_cast<const PointSet*>(&source)})
      for (const Point& x : *set) {
        EXPECT_LE(origin[k], x[k] + slack);
        EXPECT_LE(x[k], origin[k] + L + slack);
      }
  }
}

// Regression: the centre (max + min) / 2 overflowed for points near the top
// of the range, whose cube fits.
TYPED_TEST(FmmCore, CubeNearTheTopOfTheRangeIsTheCubeOfThePointsScaledDown) {
  CASE_TYPES;
  Z z;
  // The points lie in [9, 14]^D times 2^(max_exponent - 4): above 1e308 in
  // double, 1.9e38 in float. Scaling by a power of two is exact.
  const T scale = std::ldexp(T(1), std::numeric_limits<T>::max_exponent - 4);
  Point corner;
  // Even the two smallest possible coordinates sum to 18 * 2^(max_exponent - 4), past the limit of
  // 16 * 2^(max_exponent - 4), while each coordinate and the side stay below it.
  corner.fill(T(9));
  const PointSet target = random_points<T, D>(40, corner, T(5), 5);
  const PointSet source = random_points<T, D>(30, corner, T(5), 6);
  PointSet big_target = target, big_source = source;
  for (PointSet* set : {&big_target, &big_source})
    for (Point& x : *set)
      for (T& c : x) c *= scale;
  Point origin, big_origin;
  T L, big_L;
  z.get_origin_and_length(target, source, origin, L);
  z.get_origin_and_length(big_target, big_source, big_origin, big_L);
  EXPECT_EQ(big_L, L * scale);
  for (unsigned k = 0; k < D; ++k) EXPECT_EQ(big_origin[k], origin[k] * scale) << "axis " << k;
}

TYPED_TEST(FmmCore, MinmaxCountsTargetsAndSourcesAlikeAndKeepsOutputsWhenEmpty) {
  CASE_TYPES;
  Z z;
  Point lo, hi;
  lo.fill(T(7));
  hi.fill(T(8));
  z.get_minmax({}, {}, lo, hi);
  for (unsigned k = 0; k < D; ++k) EXPECT_EQ(lo[k], T(7));
  Point a, b;
  a.fill(T(-1));
  b.fill(T(5));
  // hi still holds 8 from before. A result of 5 therefore shows that old contents are replaced,
  // not folded into the maximum.
  z.get_minmax({}, {a, b}, lo, hi);
  for (unsigned k = 0; k < D; ++k) {
    EXPECT_EQ(lo[k], T(-1));
    EXPECT_EQ(hi[k], T(5));
  }
}

// All points at one place: a cube of side 1 centred on that place.
TYPED_TEST(FmmCore, ZeroLengthCubeBecomesUnitCubeAroundThePoint) {
  CASE_TYPES;
  Z z;
  Point p;
  // A different value on each axis (2.5, 3.5, 4.5), so mixed-up axes would show. These are exact
  // in binary, as are the origins half a unit lower, so the comparison needs no tolerance.
  for (unsigned k = 0; k < D; ++k) p[k] = T(2.5) + T(k);
  for (const auto& sets : {std::make_pair(PointSet{p}, PointSet{}),
                           std::make_pair(PointSet{p, p}, PointSet{p, p, p})}) {
    Point origin;
    T L;
    z.get_origin_and_length(sets.first, sets.second, origin, L);
    EXPECT_EQ(L, T(1));
    for (unsigned k = 0; k < D; ++k) EXPECT_EQ(origin[k], p[k] - T(0.5)) << "axis " << k;
    // Every operator can then locate the point: it lies at the cube centre.
    z.set_poly_ord(0);
    typename Z::BoxLists lists;
    BoxWeights W;
    PointSet nodes;
    z.P2M(std::vector<T>(sets.second.size(), T(1)), sets.second, 4, origin, L / T(4), lists,
          W, nodes);
    // The point is 0.5 from the origin and h is 0.25, so t is 2 and it falls in box 2 on each
    // axis. The whole source set must be in that one list, which is empty for the pair without
    // sources.
    std::array<int, D> centre;
    centre.fill(2);
    EXPECT_EQ(lists[unsigned(z.get_ind_of_box_ind(centre, 4))].size(), sets.second.size());
  }
}

TYPED_TEST(FmmCore, CubeRefusesNonFiniteCoordinatesAndNoPoints) {
  CASE_TYPES;
  Z z;
  Point origin;
  // Marker values: each call below must throw, and the checks at the end show that none of them
  // wrote L or origin[0] first.
  origin.fill(T(9));
  T L = T(9);
  Point bad{};
  bad[D - 1] = std::numeric_limits<T>::quiet_NaN();
  EXPECT_THROW(z.get_origin_and_length({Point{}}, {bad}, origin, L), std::invalid_argument);
  bad[D - 1] = std::numeric_limits<T>::infinity();
  EXPECT_THROW(z.get_origin_and_length({bad}, {}, origin, L), std::invalid_argument);
  Point huge{}, tiny{};
  // Each coordinate is finite, but their difference is twice the largest value and overflows, so
  // finite input alone is not enough: the side must be finite too.
  huge[0] = std::numeric_limits<T>::max();
  tiny[0] = -std::numeric_limits<T>::max();
  EXPECT_THROW(z.get_origin_and_length({huge}, {tiny}, origin, L), std::invalid_argument);
  EXPECT_THROW(z.get_origin_and_length({}, {}, origin, L), std::invalid_argument);
  EXPECT_EQ(L, T(9));
  EXPECT_EQ(origin[0], T(9));
}

// ---------------------------------------------------------------------------
// Index maps and lists

TEST(FmmCoreIndex, WorkedExamples) {
  ZORLO<double, 2> z2;
  // 6 = 1 * 4 + 2, and in three dimensions 27 = 1 * 16 + 2 * 4 + 3: the last axis counts in ones.
  EXPECT_EQ(z2.get_box_ind_of_ind(6, 4), (std::array<unsigned, 2>{1, 2}));
  EXPECT_EQ(z2.get_ind_of_box_ind({1, 2}, 4), 6);
  ZORLO<float, 3> z3;
  EXPECT_EQ(z3.get_box_ind_of_ind(27, 4), (std::array<unsigned, 3>{1, 2, 3}));
  EXPECT_EQ(z3.get_ind_of_box_ind({1, 2, 3}, 4), 27);
  // Indices beyond the grid wrap around on every axis.
  EXPECT_EQ(z2.get_box_ind_of_ind(16 + 6, 4), (std::array<unsigned, 2>{1, 2}));
  EXPECT_THROW(z2.get_box_ind_of_ind(3, 0), std::invalid_argument);
  EXPECT_THROW(z2.get_box_ind_of_ind(3, -2), std::invalid_argument);
}

TYPED_TEST(FmmCore, IndexMapsAreInverseRowMajorLastAxisFastest) {
  CASE_TYPES;
  Z z;
  for (int m : {1, 3, 4, 7}) {
    for (unsigned i = 0; i < ipow(unsigned(m), D); ++i) {
      const std::array<unsigned, D> box = z.get_box_ind_of_ind(i, m);
      std::array<int, D> signed_box;
      // Rebuilds the number from the coordinates by Horner's rule, so the axis order is checked on
      // its own and not only as a round trip, which two maps with the same swapped axes would
      // pass.
      unsigned expected = 0;
      for (unsigned k = 0; k < D; ++k) {
        ASSERT_LT(box[k], unsigned(m));
        signed_box[k] = int(box[k]);
        expected = expected * unsigned(m) + box[k];
      }
      EXPECT_EQ(expected, i) << "m " << m;
      EXPECT_EQ(z.get_ind_of_box_ind(signed_box, m), int(i)) << "m " << m;
    }
  }
}

TEST(FmmCoreLists, NearListExamples) {
  ZORLO<double, 2> z2;
  EXPECT_EQ(z2.exact_calc_box_indices({0, 0}, 4), (std::vector<unsigned>{0, 1, 4, 5}));
  EXPECT_EQ(z2.exact_calc_box_indices({1, 1}, 4),
            (std::vector<unsigned>{0, 1, 2, 4, 5, 6, 8, 9, 10}));
  ZORLO<float, 1> z1;
  EXPECT_EQ(z1.exact_calc_box_indices({0}, 1), (std::vector<unsigned>{0}));
}

TYPED_TEST(FmmCore, NearListIsTheBoxAndItsNeighboursClippedToTheGrid) {
  CASE_TYPES;
  Z z;
  // 3 and 5 are not powers of two, so the near list must also work on grids that are no level of a
  // halving tree.
  for (int m : {1, 2, 3, 5, 8}) {
    for (unsigned i = 0; i < ipow(unsigned(m), D); ++i) {
      std::array<int, D> b;
      const auto u = z.get_box_ind_of_ind(i, m);
      for (unsigned k = 0; k < D; ++k) b[k] = int(u[k]);
      ASSERT_EQ(z.exact_calc_box_indices(b, m), brute_neighbours<D>(b, m, 1))
          << "m " << m << " box " << i;
    }
  }
}

TEST(FmmCoreLists, InteractionListExamples) {
  ZORLO<double, 1> z1;
  using V = std::vector<unsigned>;
  // Box 3 has parent 1, whose neighbours 0 to 2 have the children 0 to 5; taking away the near
  // boxes 2, 3 and 4 leaves 0, 1, 5.
  EXPECT_EQ(z1.multipole_calc_box_indices(std::array<int, 1>{3}, 8), (V{0, 1, 5}));
  EXPECT_EQ(z1.multipole_calc_box_indices(std::array<unsigned, 1>{3}, 8), (V{0, 1, 5}));
  EXPECT_EQ(z1.multipole_calc_box_indices(std::array<int, 1>{0}, 4), (V{2, 3}));
  EXPECT_EQ(z1.multipole_calc_box_indices(std::array<int, 1>{3}, 4), (V{0, 1}));
  for (int b = 0; b < 2; ++b)
    EXPECT_TRUE(z1.multipole_calc_box_indices(std::array<int, 1>{b}, 2).empty());
  EXPECT_TRUE(z1.multipole_calc_box_indices(std::array<unsigned, 1>{0}, 1).empty());

  ZORLO<float, 2> z2;
  // On a 4 by 4 grid the parents all touch, so all 16 boxes are candidates: the corner box drops
  // its 4 near boxes and keeps 12, and box (1, 1) drops 9 and keeps 7.
  EXPECT_EQ(z2.multipole_calc_box_indices(std::array<int, 2>{0, 0}, 4),
            (V{2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(z2.multipole_calc_box_indices(std::array<unsigned, 2>{1, 1}, 4),
            (V{3, 7, 11, 12, 13, 14, 15}));
  // Parent (1, 2) has three neighbours per axis, itself included, hence 6 children per axis: 36 -
  // 9 = 27. The 3D box below gives 216 - 27 = 189 in the same way.
  EXPECT_EQ(z2.multipole_calc_box_indices(std::array<int, 2>{2, 5}, 8).size(), 27u);
  ZORLO<double, 3> z3;
  EXPECT_EQ(z3.multipole_calc_box_indices(std::array<unsigned, 3>{3, 3, 3}, 8).size(), 189u);
}

TYPED_TEST(FmmCore, InteractionListFormsAgreeAndMatchTheirMeaning) {
  CASE_TYPES;
  Z z;
  const unsigned top_level = D == 3 ? 5 : 6;
  for (unsigned level = 0; level <= top_level; ++level) {
    const int m = 1 << level;
    for (unsigned i = 0; i < ipow(unsigned(m), D); ++i) {
      const std::array<unsigned, D> u = z.get_box_ind_of_ind(i, m);
      std::array<int, D> s;
      for (unsigned k = 0; k < D; ++k) s[k] = int(u[k]);
      const std::vector<unsigned> list = z.multipole_calc_box_indices(u, m);
      ASSERT_EQ(list, z.multipole_calc_box_indices(s, m)) << "level " << level << " box " << i;
      // The brute-force list scans the whole grid for each box. At level 4 in 3D that is 4096 *
      // 4096, about 17 million steps; level 5 would take over a billion, so above level 4 only the
      // agreement of the signed and unsigned forms is checked.
      if (level <= 4) {
        ASSERT_EQ(list, brute_interaction<D>(s, m)) << "level " << level << " box " << i;
      }
    }
  }
}

}  // namespace
