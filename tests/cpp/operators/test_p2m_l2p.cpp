// P2M and L2P: the Chebyshev nodes, the box lists and weights of P2M and
// the values of L2P pinned to references written from their definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "fmm_core_fixture.hpp"
#include "math.hpp"

namespace {

using namespace zorlo_test;

using zorlo::SChebyshev;


// Checks the two ends of the solver: P2M, which sorts sources into boxes and spreads their weights
// over each box's Chebyshev nodes, and L2P, which interpolates a box's local weights at its
// targets. Both references locate a point, then multiply one SChebyshev factor per axis; the order
// of operations matters, because the results are compared bit for bit. Further tests use what
// interpolation must satisfy, such as kept total weight and reproduced constants, and check that
// refused input leaves the outputs as they were.
template <typename T, unsigned D>
std::vector<std::vector<T>> reference_p2m(const ZORLO<T, D>& z, const std::vector<T>& weight,
                                          const typename ZORLO<T, D>::PointSet& source, int m,
                                          const typename ZORLO<T, D>::Point& origin, T h,
                                          const typename ZORLO<T, D>::PointSet& nodes) {
  const int n = int(z.poly_ord) + 1;
  const std::size_t B = ipow(std::size_t(m), D);
  std::vector<std::vector<T>> W(B, std::vector<T>(nodes.size(), T(0)));
  std::vector<std::vector<unsigned int>> lists(B);
  std::vector<std::array<T, D>> u(source.size());
  for (std::size_t s = 0; s < source.size(); ++s) {
    std::array<int, D> box;
    reference_locate(source[s], origin, h, m, box, u[s]);
    lists[unsigned(z.get_ind_of_box_ind(box, m))].push_back(unsigned(s));
  }
  for (std::size_t b = 0; b < B; ++b) {
    // The lists were filled in source order, so each box adds its sources by ascending index.
    // Another order could change the last bits of W.
    for (unsigned int s : lists[b]) {
      for (std::size_t j = 0; j < nodes.size(); ++j) {
        T p = T(1);
        for (unsigned k = 0; k < D; ++k) p = p * SChebyshev(n, nodes[j][k], u[s][k]);
        W[b][j] += p * weight[s];
      }
    }
  }
  return W;
}

template <typename T, unsigned D>
std::vector<T> reference_l2p(const ZORLO<T, D>& z, const typename ZORLO<T, D>::PointSet& target,
                             const typename ZORLO<T, D>::Point& origin, T L,
                             const typename ZORLO<T, D>::PointSet& nodes,
                             const std::vector<std::vector<T>>& local) {
  const int n = int(z.poly_ord) + 1;
  // Local weights belong to the finest level, with 2^(Depth - 1) boxes per side: Depth 3 gives m =
  // 4, and with L = 4 boxes of side 1.
  const int m = 1 << (z.Depth - 1);
  const T h = L / static_cast<T>(m);
  std::vector<T> ans(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    std::array<int, D> box;
    std::array<T, D> v;
    reference_locate(target[i], origin, h, m, box, v);
    std::vector<T> f(nodes.size());
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      T p = T(1);
      for (unsigned k = 0; k < D; ++k) p = p * SChebyshev(n, v[k], nodes[j][k]);
      f[j] = p;
    }
    ans[i] = T(0);
    // Using the library's dot means that dot itself is not checked here, and that its order of
    // summation is part of the expected bits.
    ans[i] += zorlo::dot(unsigned(nodes.size()), local[unsigned(z.get_ind_of_box_ind(box, m))].data(),
                         f.data());
  }
  return ans;
}


// ---------------------------------------------------------------------------
// P2M and L2P

TEST(FmmCoreNodes, NodeOrder) {
  ZORLO<double, 2> z;
  const auto nodes = node_list(z);
  // The default order has two nodes per axis, cos((2k + 1) pi / (2n)) with n = 2, so the angles
  // are pi / 4 and 3 pi / 4.
  const double x0 = std::cos(0.25 * 3.141592653589793), x1 = std::cos(0.75 * 3.141592653589793);
  EXPECT_NEAR(x0, 0.70710678118654752, 1e-15);
  ASSERT_EQ(nodes.size(), 4u);
  // The node index runs fastest along the last axis, so nodes[1] differs from nodes[0] in its
  // second coordinate.
  EXPECT_EQ(nodes[0], (std::array<double, 2>{x0, x0}));
  EXPECT_EQ(nodes[1], (std::array<double, 2>{x0, x1}));
  EXPECT_EQ(nodes[2], (std::array<double, 2>{x1, x0}));
  EXPECT_EQ(nodes[3], (std::array<double, 2>{x1, x1}));

  ZORLO<float, 3> z3;
  z3.set_poly_ord(0);
  const auto one = node_list(z3);
  ASSERT_EQ(one.size(), 1u);
  // pi is rounded, so this cosine is about 6e-17, not zero; the check also fixes that it is
  // computed in double and then narrowed to float.
  for (float c : one[0]) EXPECT_EQ(c, static_cast<float>(std::cos(3.141592653589793 / 2)));

  ZORLO<double, 1> z1;
  z1.set_poly_ord(4);
  const auto five = node_list(z1);
  ASSERT_EQ(five.size(), 5u);
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(five[k][0], std::cos((2.0 * k + 1.0) / 10.0 * 3.141592653589793)) << k;
}

TYPED_TEST(FmmCore, P2MMatchesItsDefinition) {
  CASE_TYPES;
  for (unsigned poly_ord : {0u, 1u, 3u}) {
    Z z;
    z.set_poly_ord(int(poly_ord));
    Point origin;
    // A different origin on each axis (-1, -0.75, -0.5) makes a mix-up of axes show.
    for (unsigned k = 0; k < D; ++k) origin[k] = T(-1) + T(0.25) * T(k);
    const T L = T(3);
    const int m = 4;
    const T h = L / T(m);
    PointSet source = random_points<T, D>(60, origin, L, 11 + poly_ord);
    // One source on each face of the cube.
    source[0] = origin;
    for (unsigned k = 0; k < D; ++k) source[1][k] = origin[k] + L;
    const std::vector<T> weight = random_values<T>(source.size(), 5);
    typename Z::BoxLists lists;
    BoxWeights W;
    PointSet nodes;
    z.P2M(weight, source, m, origin, h, lists, W, nodes);
    ASSERT_EQ(nodes.size(), ipow(poly_ord + 1, D));
    const BoxWeights expected = reference_p2m(z, weight, source, m, origin, h, nodes);
    ASSERT_EQ(W.size(), expected.size());
    for (std::size_t b = 0; b < W.size(); ++b) {
      EXPECT_EQ(W[b], expected[b]) << "poly_ord " << poly_ord << " box " << b;
    }
    // Lists: every source once, ascending, in the box the location rule gives.
    ASSERT_EQ(lists.size(), ipow(m, D));
    std::size_t listed = 0;
    for (std::size_t b = 0; b < lists.size(); ++b) {
      EXPECT_TRUE(std::is_sorted(lists[b].begin(), lists[b].end()));
      for (unsigned s : lists[b]) {
        std::array<int, D> box;
        Point u;
        reference_locate(source[s], origin, h, m, box, u);
        EXPECT_EQ(unsigned(z.get_ind_of_box_ind(box, m)), b) << "source " << s;
      }
      listed += lists[b].size();
    }
    EXPECT_EQ(listed, source.size());
    std::array<int, D> last;
    last.fill(m - 1);
    // Source 1 is the upper corner. The one lower index, source 0, lies in the first box, so 1
    // must head this list.
    EXPECT_EQ(lists[unsigned(z.get_ind_of_box_ind(last, m))].front(), 1u)
        << "the upper corner lies in the last box";
    EXPECT_EQ(lists[0].front(), 0u) << "the lower corner lies in the first box";
  }
}

// The interpolation factors of a source sum to one over the nodes of its box, so spreading a
// weight keeps its total; rounding calls for a tolerance.
TYPED_TEST(FmmCore, P2MWeightsOfEachBoxSumToItsSourceWeights) {
  CASE_TYPES;
  Z z;
  z.set_poly_ord(2);
  const Point origin{};
  const PointSet source = random_points<T, D>(50, origin, T(1), 21);
  const std::vector<T> weight = random_values<T>(source.size(), 22);
  typename Z::BoxLists lists;
  BoxWeights W;
  PointSet nodes;
  z.P2M(weight, source, 2, origin, T(0.5), lists, W, nodes);
  for (std::size_t b = 0; b < W.size(); ++b) {
    T expected = T(0), total = T(0);
    for (unsigned s : lists[b]) expected += weight[s];
    for (T w : W[b]) total += w;
    EXPECT_NEAR(total, expected, 10 * tolerance<T>()) << "box " << b;
  }
  // A source at a node gives its weight to that node alone.
  const PointSet at_node{nodes[1]};
  // One box of side 2 from -1 covers [-1, 1] on each axis, so a source's position in the box
  // equals its coordinates and nodes[1] lands on itself.
  Point centred;
  centred.fill(T(-1));
  // The lists still hold indices up to 49 from the earlier call, which name no source now that
  // there is one; P2M refuses such lists, as a later test shows.
  lists.clear();
  W.clear();
  z.P2M({T(3)}, at_node, 1, centred, T(2), lists, W, nodes);
  for (std::size_t j = 0; j < nodes.size(); ++j)
    EXPECT_NEAR(W[0][j], j == 1 ? T(3) : T(0), 10 * tolerance<T>()) << "node " << j;
}

TYPED_TEST(FmmCore, P2MWithoutSourcesGivesEmptyListsAndZeroWeights) {
  CASE_TYPES;
  Z z;
  typename Z::BoxLists lists;
  BoxWeights W;
  PointSet nodes;
  z.P2M({}, {}, 4, Point{}, T(0.25), lists, W, nodes);
  ASSERT_EQ(lists.size(), ipow(4, D));
  ASSERT_EQ(W.size(), ipow(4, D));
  for (std::size_t b = 0; b < W.size(); ++b) {
    EXPECT_TRUE(lists[b].empty());
    EXPECT_EQ(W[b], std::vector<T>(ipow(2, D), T(0)));
  }
}

// Sources located on threads: the refusal names the first source with no
// box, whichever thread met another one first.
TYPED_TEST(FmmCore, P2MOnThreadsRefusesTheFirstSourceOutsideTheCube) {
  CASE_TYPES;
  Z z;
  z.set_num_threads(3);
  PointSet source = random_points<T, D>(30000, Point{}, T(1), 2);
  const std::vector<T> weight(source.size(), T(1));
  // If three threads took 10000 sources each, the third would meet 25000 after 5000 steps and the
  // first would meet 9000 after 9000, so the later index could be found first.
  source[25000][0] = T(-2);
  source[9000][0] = T(-3);
  typename Z::BoxLists lists;
  BoxWeights W;
  PointSet nodes;
  try {
    z.P2M(weight, source, 2, Point{}, T(0.5), lists, W, nodes);
    ADD_FAILURE() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("P2M: source 9000 (", 0), 0u) << e.what();
  }
}

TYPED_TEST(FmmCore, P2MRefusesUnsafeInputBeforeChangingAnything) {
  CASE_TYPES;
  Z z;
  const PointSet source = random_points<T, D>(5, Point{}, T(1), 1);
  const std::vector<T> weight(5, T(1));
  typename Z::BoxLists lists(1, std::vector<unsigned>{0});
  BoxWeights W(1, std::vector<T>(3, T(7)));
  PointSet nodes(2);
  // The outputs start with marked values and are shared by the refused calls, so one set of checks
  // after them shows whether a call wrote something.
  auto call = [&](const std::vector<T>& w, const PointSet& s, int m, T h) {
    z.P2M(w, s, m, Point{}, h, lists, W, nodes);
  };
  EXPECT_THROW(call(std::vector<T>(4, T(1)), source, 2, T(0.5)), std::invalid_argument);
  EXPECT_THROW(call(weight, source, 0, T(0.5)), std::invalid_argument);
  EXPECT_THROW(call(weight, source, -3, T(0.5)), std::invalid_argument);
  // With D = 1 the same side gives 65536 boxes, which the index can hold, so there is nothing to
  // refuse.
  if (D > 1) {  // 2^16 boxes per side: 2^32 boxes or more, beyond the 32-bit index
    EXPECT_THROW(call(weight, source, 1 << 16, T(1) / T(1 << 16)), std::invalid_argument);
  }
  PointSet outside = source;
  outside[3][0] = T(-2);  // two boxes below the grid
  EXPECT_THROW(call(weight, outside, 2, T(0.5)), std::invalid_argument);
  outside[3][0] = std::numeric_limits<T>::quiet_NaN();
  EXPECT_THROW(call(weight, outside, 2, T(0.5)), std::invalid_argument);
  outside[3] = Point{};
  EXPECT_THROW(call(weight, outside, 2, T(0)), std::invalid_argument);  // 0 / 0 at the origin
  // Index 9 names none of the five sources (0 to 4). The list {0} used by the other calls is
  // valid, and the last call succeeds with it in place.
  typename Z::BoxLists stale(1, std::vector<unsigned>{9});
  EXPECT_THROW(z.P2M(weight, source, 2, Point{}, T(0.5), stale, W, nodes),
               std::invalid_argument);
  z.set_poly_ord(-1);  // poly_ord + 1 overflows
  EXPECT_THROW(call(weight, source, 2, T(0.5)), std::invalid_argument);
  // At D = 2 this is 65537^2 = 4,295,098,369 nodes, just past 2^32; 1701^3 = 4,921,675,101 is past
  // it too. For D = 1, INT_MAX + 1 does not fit an int.
  z.set_poly_ord(D == 1 ? INT_MAX : D == 2 ? 65536 : 1700);  // too many nodes per box
  EXPECT_THROW(call(weight, source, 2, T(0.5)), std::invalid_argument);
  EXPECT_EQ(lists, (typename Z::BoxLists(1, std::vector<unsigned>{0})));
  EXPECT_EQ(W, BoxWeights(1, std::vector<T>(3, T(7))));
  EXPECT_EQ(nodes.size(), 2u);

  // A point above the upper face belongs to the last box (u = 1), not outside.
  z.set_poly_ord(1);
  PointSet above = source;
  // The offset 5 / 0.5 = 10 is cut to index 1 on each axis, the last box of two; a point below the
  // grid is refused instead.
  above[2].fill(T(5));
  call(weight, above, 2, T(0.5));
  EXPECT_EQ(std::count(lists.back().begin(), lists.back().end(), 2u), 1);
}

TYPED_TEST(FmmCore, L2PMatchesItsDefinitionAndOverwrites) {
  CASE_TYPES;
  for (unsigned poly_ord : {0u, 1u, 3u}) {
    Z z;
    z.set_poly_ord(int(poly_ord));
    z.set_Depth(3);
    const PointSet nodes = node_list(z);
    Point origin;
    origin.fill(T(-2));
    const T L = T(4);
    PointSet target = random_points<T, D>(40, origin, L, 31);
    for (unsigned k = 0; k < D; ++k) target[0][k] = origin[k] + L;  // upper face
    target[1] = origin;                                              // lower face
    const BoxWeights local = random_boxes<T>(ipow(4, D), nodes.size(), 7);
    // Two entries more than targets, all set to 5, show both that the sums are overwritten and
    // that the tail is left alone.
    std::vector<T> ans(target.size() + 2, T(5));
    z.L2P(target, origin, L, nodes, local, ans);
    const std::vector<T> expected = reference_l2p(z, target, origin, L, nodes, local);
    for (std::size_t i = 0; i < target.size(); ++i)
      EXPECT_EQ(ans[i], expected[i]) << "poly_ord " << poly_ord << " target " << i;
    EXPECT_EQ(ans[target.size()], T(5)) << "entries beyond the targets stay";
    std::vector<T> again = ans;
    z.L2P(target, origin, L, nodes, local, again);
    EXPECT_EQ(again, ans) << "a second call overwrites, it does not add";
  }
}

TYPED_TEST(FmmCore, L2POfConstantLocalWeightsIsThatConstant) {
  CASE_TYPES;
  Z z;
  z.set_poly_ord(3);
  z.set_Depth(2);
  const PointSet nodes = node_list(z);
  const PointSet target = random_points<T, D>(30, Point{}, T(1), 41);
  // The factors sum to one wherever a target lies in its box, so equal local weights give back
  // their value. Depth 2 means two boxes per side, hence 2^D boxes.
  const BoxWeights local(ipow(2, D), std::vector<T>(nodes.size(), T(2.5)));
  std::vector<T> ans(target.size());
  z.L2P(target, Point{}, T(1), nodes, local, ans);
  for (std::size_t i = 0; i < target.size(); ++i)
    EXPECT_NEAR(ans[i], T(2.5), 20 * tolerance<T>()) << "target " << i;
}

TYPED_TEST(FmmCore, L2PRefusesWrongSizes) {
  CASE_TYPES;
  Z z;
  z.set_Depth(2);
  const PointSet nodes = node_list(z);
  const PointSet target = random_points<T, D>(3, Point{}, T(1), 1);
  const BoxWeights local(ipow(2, D), std::vector<T>(nodes.size(), T(1)));
  std::vector<T> ans(3, T(4));
  std::vector<T> short_ans(2, T(4));
  EXPECT_THROW(z.L2P(target, Point{}, T(1), nodes, local, short_ans), std::invalid_argument);
  BoxWeights wrong = local;
  wrong.pop_back();
  EXPECT_THROW(z.L2P(target, Point{}, T(1), nodes, wrong, ans), std::invalid_argument);
  wrong = local;
  wrong[1].pop_back();
  EXPECT_THROW(z.L2P(target, Point{}, T(1), nodes, wrong, ans), std::invalid_argument);
  PointSet far = target;
  // The last target is the bad one, so writing results before checking them would show in the
  // first two entries of ans.
  far[2][0] = T(-7);
  EXPECT_THROW(z.L2P(far, Point{}, T(1), nodes, local, ans), std::invalid_argument);
  // With m = 1 << (Depth - 1), Depth 0 and -1 would shift by a negative count and 40 by 39 bits,
  // more than a 32-bit int allows, so Depth has to be refused before the shift.
  for (int depth : {0, -1, 40}) {
    z.set_Depth(depth);
    EXPECT_THROW(z.L2P(target, Point{}, T(1), nodes, local, ans), std::invalid_argument)
        << "Depth " << depth;
  }
  EXPECT_EQ(ans, std::vector<T>(3, T(4)));
}

}  // namespace
