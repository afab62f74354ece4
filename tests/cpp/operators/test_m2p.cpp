// M2P: multipole weights evaluated at targets, pinned call for call to a
// reference written from its definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "fmm_core_fixture.hpp"

namespace {

using namespace zorlo_test;

// Checks M2P, which adds to each target's sum the kernel values at the nodes of listed boxes times
// those boxes' multipole weights. The reference locates the target's box, takes the boxes from the
// solver's own multipole_calc_box_indices and adds term by term, so that list is shared with M2P,
// not checked here. The first test needs the same kernel calls in the same order and bit-equal
// sums; the others cover box centres, coarse grids, repeated calls and refusals.
template <typename T, unsigned D>
void reference_m2p(const ZORLO<T, D>& z, const typename ZORLO<T, D>::PointSet& target, unsigned m,
                   const typename ZORLO<T, D>::Point& origin, T L,
                   const typename ZORLO<T, D>::PointSet& nodes,
                   const std::vector<std::vector<T>>& W, std::vector<T>& ans) {
  const T h = L / static_cast<T>(m);
  for (std::size_t i = 0; i < target.size(); ++i) {
    std::array<int, D> box;
    std::array<T, D> u;
    reference_locate(target[i], origin, h, int(m), box, u);
    for (unsigned c : z.multipole_calc_box_indices(box, int(m))) {
      std::array<unsigned, D> cc;
      unsigned rest = c;
      // The last axis varies fastest in a box index, so the base-m digits come off from axis D - 1
      // down: with m = 4 and D = 2, box 6 gives cc[1] = 2, then cc[0] = 1.
      for (unsigned k = D; k-- > 0;) {
        cc[k] = rest % m;
        rest /= m;
      }
      // Each term goes straight into ans[i]. A separate subtotal added at the end could round
      // differently and break the exact comparison.
      for (std::size_t j = 0; j < nodes.size(); ++j)
        ans[i] += z.fn(target[i], node_position(origin, cc, nodes[j], h)) * W[c][j];
    }
  }
}


TYPED_TEST(FmmCore, M2PMatchesItsDefinitionCallForCall) {
  CASE_TYPES;
  for (unsigned poly_ord : {0u, 2u}) {
    Z z;
    z.set_poly_ord(int(poly_ord));
    CallLog<T, D> log;
    install_logging_kernel(z, log, inverse_distance<T, D>);
    const PointSet nodes = node_list(z);
    Point origin;
    origin.fill(T(-1));
    const T L = T(2);
    const unsigned m = 4;
    PointSet target = random_points<T, D>(25, origin, L, 120);
    target[3] = target[2];  // consecutive targets in one box
    // On the upper corner the offset is L / h = 2 / 0.5 = 4 boxes, one past the last index 3, so
    // this target has to be pulled back into the last box.
    for (unsigned k = 0; k < D; ++k) target[4][k] = origin[k] + L;
    const BoxWeights W = random_boxes<T>(ipow(m, D), nodes.size(), 130);
    std::vector<T> ans = random_values<T>(target.size(), 140);
    std::vector<T> expected = ans;
    z.M2P(target, m, origin, L, nodes, W, ans);
    // The reference calls the same logging kernel, so M2P's calls are copied and the log emptied
    // before it runs.
    const auto calls = log.calls;
    log.calls.clear();
    reference_m2p(z, target, m, origin, L, nodes, W, expected);
    EXPECT_EQ(calls, log.calls) << "poly_ord " << poly_ord;
    EXPECT_EQ(ans, expected) << "poly_ord " << poly_ord;
  }
}

TYPED_TEST(FmmCore, M2PWithOneNodeAddsKernelAtBoxCentres) {
  CASE_TYPES;
  Z z;
  z.set_poly_ord(0);
  const PointSet nodes = node_list(z);
  const unsigned m = 4;
  const T h = T(0.25);
  const BoxWeights W = random_boxes<T>(ipow(m, D), 1, 150);
  const PointSet target = random_points<T, D>(10, Point{}, T(1), 160);
  std::vector<T> ans(target.size(), T(1));
  z.M2P(target, m, Point{}, T(1), nodes, W, ans);
  for (std::size_t i = 0; i < target.size(); ++i) {
    std::array<int, D> box;
    for (unsigned k = 0; k < D; ++k) box[k] = std::min(int(m) - 1, int(target[i][k] / h));
    T expected = T(1);
    for (unsigned c : z.multipole_calc_box_indices(box, int(m))) {
      const auto cc = z.get_box_ind_of_ind(c, int(m));
      Point centre;
      // poly_ord 0 has one node per box, cos(pi / 2), which is zero up to rounding and so the
      // centre: box 2 gives (2 + 0.5) * 0.25 = 0.625.
      for (unsigned k = 0; k < D; ++k) centre[k] = (T(cc[k]) + T(0.5)) * h;
      expected += inverse_distance<T, D>(target[i], centre) * W[c][0];
    }
    EXPECT_NEAR(ans[i], expected, 10 * tolerance<T>() * std::fabs(expected)) << "target " << i;
  }
}

TYPED_TEST(FmmCore, M2PAtLevelsZeroAndOneLeavesAnsAndTwiceAddsTwice) {
  CASE_TYPES;
  Z z;
  CallLog<T, D> log;
  install_logging_kernel(z, log, inverse_distance<T, D>);
  const PointSet nodes = node_list(z);
  const PointSet target = random_points<T, D>(10, Point{}, T(1), 170);
  const std::vector<T> start = random_values<T>(target.size(), 171);
  for (unsigned m : {1u, 2u}) {
    std::vector<T> ans = start;
    z.M2P(target, m, Point{}, T(1), nodes,
          BoxWeights(ipow(m, D), std::vector<T>(nodes.size(), T(1))), ans);
    EXPECT_EQ(ans, start) << "m " << m;
  }
  EXPECT_TRUE(log.calls.empty());
  const BoxWeights W = random_boxes<T>(ipow(4, D), nodes.size(), 172);
  std::vector<T> once(target.size(), T(0)), twice(target.size(), T(0));
  z.M2P(target, 4, Point{}, T(1), nodes, W, once);
  z.M2P(target, 4, Point{}, T(1), nodes, W, twice);
  z.M2P(target, 4, Point{}, T(1), nodes, W, twice);
  // The second pass adds onto sums that are no longer zero, so its rounding differs and a
  // tolerance is needed.
  for (std::size_t i = 0; i < target.size(); ++i)
    EXPECT_NEAR(twice[i], 2 * once[i], tolerance<T>() * std::fabs(once[i]))
        << "target " << i;
}

TYPED_TEST(FmmCore, M2PRefusesWrongSizesBeforeAddingAnything) {
  CASE_TYPES;
  Z z;
  const PointSet nodes = node_list(z);
  const PointSet target = random_points<T, D>(4, Point{}, T(1), 180);
  BoxWeights W(ipow(4, D), std::vector<T>(nodes.size(), T(1)));
  std::vector<T> ans(4, T(3));
  std::vector<T> short_ans(3, T(3));
  EXPECT_THROW(z.M2P(target, 4, Point{}, T(1), nodes, W, short_ans), std::invalid_argument);
  EXPECT_THROW(z.M2P(target, 2, Point{}, T(1), nodes, W, ans), std::invalid_argument);
  // No boxes is the matching number for m = 0, so the sizes agree and m itself, the divisor of L,
  // has to be refused.
  EXPECT_THROW(z.M2P(target, 0, Point{}, T(1), nodes, BoxWeights{}, ans), std::invalid_argument);
  BoxWeights odd(ipow(5, D), std::vector<T>(nodes.size(), T(1)));
  EXPECT_THROW(z.M2P(target, 5, Point{}, T(1), nodes, odd, ans), std::invalid_argument);
  PointSet far = target;
  far[3][D - 1] = T(-5);  // below the grid: no box; checked before any target is summed
  EXPECT_THROW(z.M2P(far, 4, Point{}, T(1), nodes, W, ans), std::invalid_argument);
  // One weight too many, in the last box alone. W stays altered, so this call comes after those
  // that need it whole.
  W.back().push_back(T(1));
  EXPECT_THROW(z.M2P(target, 4, Point{}, T(1), nodes, W, ans), std::invalid_argument);
  EXPECT_EQ(ans, std::vector<T>(4, T(3)));
  EXPECT_EQ(short_ans, std::vector<T>(3, T(3)));
}

}  // namespace
