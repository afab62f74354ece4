// M2M and L2L: the transfers between a level and its parent pinned to
// references written from their definitions, and their size checks.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "expect_fatal.hpp"
#include "fmm_core_fixture.hpp"
#include "math.hpp"

namespace {

using namespace zorlo_test;

using zorlo::SChebyshev;

// C[h][l][e] (M2M) or C[f][i][e] (L2L), products from the last axis.
template <typename T, unsigned D>
T reference_transfer(const ZORLO<T, D>& z, const typename ZORLO<T, D>::PointSet& nodes,
                     std::size_t first, std::size_t second, unsigned e, bool m2m) {
  // A polynomial order of poly_ord means poly_ord + 1 nodes per axis.
  const int n = int(z.poly_ord) + 1;
  T p = T(1);
  // The order of the factors affects rounding, and the tests compare the results exactly, so the
  // loop has to run from the last axis down.
  for (unsigned k = D; k-- > 0;) {
    // The first axis is the highest bit of e. In D = 3, e = 6 is binary 110, so axes 0 and 1 take
    // the upper half of the parent and axis 2 the lower.
    const unsigned bit = (e >> (D - 1 - k)) & 1u;
    if (m2m) {
      // Maps a child's node into the parent's [-1, 1]: bit 0 lands in [-1, 0] and bit 1 in [0, 1].
      // Node 0.5 becomes -0.25 for bit 0 and 0.75 for bit 1.
      const T inside = (nodes[first][k] + T(2 * bit) - T(1)) / T(2);
      p = p * SChebyshev(n, nodes[second][k], inside);
    } else {
      // The roles are swapped against M2M: here first is the parent's node and second the child's,
      // so it is second that is mapped into the parent.
      const T inside = (nodes[second][k] + T(2 * bit) - T(1)) / T(2);
      p = p * SChebyshev(n, inside, nodes[first][k]);
    }
  }
  return p;
}

// Finds the parent of box c of level m and which child of it c is. Halving the coordinates gives
// the parent, and the remainders form e with the first axis highest, as reference_transfer reads
// it. In D = 2, box (3, 2) has parent (1, 1) and e = 2 * 1 + 0 = 2.
template <typename T, unsigned D>
void parent_of(const ZORLO<T, D>& z, unsigned c, unsigned m, unsigned& parent, unsigned& e) {
  const std::array<unsigned, D> box = z.get_box_ind_of_ind(c, int(m));
  std::array<int, D> up;
  e = 0;
  for (unsigned k = 0; k < D; ++k) {
    up[k] = int(box[k] / 2);
    e = 2 * e + box[k] % 2;
  }
  // The parent is numbered on the grid of m / 2 boxes per axis, so m has to be even for it to lie
  // inside that grid.
  parent = unsigned(z.get_ind_of_box_ind(up, int(m / 2)));
}

template <typename T, unsigned D>
std::vector<std::vector<T>> reference_m2m(const ZORLO<T, D>& z, unsigned m,
                                          const typename ZORLO<T, D>::PointSet& nodes,
                                          const std::vector<std::vector<T>>& child) {
  const std::size_t N = nodes.size();
  // A parent has 2^D children, so the shift gives the number of parents: 64 children in D = 3 make
  // 8. The sums start from zero, as M2M does not add to an earlier result.
  std::vector<std::vector<T>> parent(child.size() >> D, std::vector<T>(N, T(0)));
  for (unsigned c = 0; c < child.size(); ++c) {
    unsigned P, e;
    parent_of(z, c, m, P, e);
    for (std::size_t l = 0; l < N; ++l)
      for (std::size_t h = 0; h < N; ++h)
        parent[P][l] += child[c][h] * reference_transfer(z, nodes, h, l, e, true);
  }
  return parent;
}

// Adds into child without resizing it, so the caller must bring each box to the node count first.
template <typename T, unsigned D>
void reference_l2l(const ZORLO<T, D>& z, unsigned m, const typename ZORLO<T, D>::PointSet& nodes,
                   const std::vector<std::vector<T>>& parent,
                   std::vector<std::vector<T>>& child) {
  const std::size_t N = nodes.size();
  for (unsigned c = 0; c < child.size(); ++c) {
    unsigned P, e;
    parent_of(z, c, m, P, e);
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t f = 0; f < N; ++f)
        child[c][i] += parent[P][f] * reference_transfer(z, nodes, f, i, e, false);
  }
}


// ---------------------------------------------------------------------------
// M2M and L2L

TYPED_TEST(FmmCore, M2MMatchesItsDefinitionAndConservesWeight) {
  CASE_TYPES;
  for (unsigned poly_ord : {0u, 1u, 2u}) {
    Z z;
    z.set_poly_ord(int(poly_ord));
    const PointSet nodes = node_list(z);
    const unsigned m = 4;
    const BoxWeights child = random_boxes<T>(ipow(m, D), nodes.size(), 50);
    BoxWeights parent(3, std::vector<T>(1, T(99)));  // discarded
    z.M2M(m, nodes, child, parent);
    const BoxWeights expected = reference_m2m(z, m, nodes, child);
    ASSERT_EQ(parent.size(), expected.size());
    for (std::size_t P = 0; P < parent.size(); ++P)
      EXPECT_EQ(parent[P], expected[P]) << "poly_ord " << poly_ord << " parent " << P;
    // The transfer factors of a child's node sum to one over the parent's nodes, so a parent must
    // carry the total weight of its children, whatever the order.
    for (unsigned P = 0; P < parent.size(); ++P) {
      T total = T(0), children = T(0);
      for (T w : parent[P]) total += w;
      for (unsigned c = 0; c < child.size(); ++c) {
        unsigned up, e;
        parent_of(z, c, m, up, e);
        if (up == P)
          for (T w : child[c]) children += w;
      }
      // The 1 in the bound keeps it from vanishing when the random weights happen to sum to nearly
      // zero.
      EXPECT_NEAR(total, children, 20 * tolerance<T>() * (1 + std::fabs(children)))
          << "poly_ord " << poly_ord << " parent " << P;
    }
    // Starts from the finished result: if M2M added to it, each entry would come out doubled.
    BoxWeights twice = parent;
    z.M2M(m, nodes, child, twice);
    EXPECT_EQ(twice, parent) << "M2M recomputes from zero";
  }
}

TYPED_TEST(FmmCore, M2MWithOneNodeSumsTheChildren) {
  CASE_TYPES;
  Z z;
  z.set_poly_ord(0);
  const PointSet nodes = node_list(z);
  const BoxWeights child = random_boxes<T>(ipow(2, D), 1, 60);
  BoxWeights parent;
  z.M2M(2, nodes, child, parent);
  // With one node per box the transfer factor is exactly 1, so the parent is the plain sum. Adding
  // in box order lets it be compared exactly.
  T sum = T(0);
  for (const auto& box : child) sum += box[0];
  ASSERT_EQ(parent.size(), 1u);
  EXPECT_EQ(parent[0][0], sum);
}

TYPED_TEST(FmmCore, L2LMatchesItsDefinitionAndAdds) {
  CASE_TYPES;
  for (unsigned poly_ord : {0u, 1u, 2u}) {
    Z z;
    z.set_poly_ord(int(poly_ord));
    const PointSet nodes = node_list(z);
    const unsigned m = 4;
    const BoxWeights parent = random_boxes<T>(ipow(m / 2, D), nodes.size(), 70);
    BoxWeights child = random_boxes<T>(ipow(m, D), nodes.size(), 80);
    child[1].resize(1);  // too short: extended with zeros
    child.pop_back();    // too few boxes: a zero box is added
    BoxWeights expected = child;
    // The reference does not resize, so the shape that L2L must restore is set here, with zeros
    // for the lost entries.
    expected.resize(ipow(m, D));
    for (auto& box : expected) box.resize(nodes.size());
    reference_l2l(z, m, nodes, parent, expected);
    z.L2L(m, nodes, parent, child);
    ASSERT_EQ(child.size(), expected.size());
    for (std::size_t c = 0; c < child.size(); ++c)
      EXPECT_EQ(child[c], expected[c]) << "poly_ord " << poly_ord << " child " << c;
    // The second round goes on from the first result on both sides, which shows that L2L adds to
    // child boxes that already have the right size.
    reference_l2l(z, m, nodes, parent, expected);
    z.L2L(m, nodes, parent, child);
    for (std::size_t c = 0; c < child.size(); ++c)
      EXPECT_EQ(child[c], expected[c]) << "second call, poly_ord " << poly_ord << " child " << c;
  }
}

TYPED_TEST(FmmCore, L2LOfConstantParentAddsTheConstant) {
  CASE_TYPES;
  for (unsigned poly_ord : {0u, 3u}) {
    Z z;
    z.set_poly_ord(int(poly_ord));
    const PointSet nodes = node_list(z);
    // Interpolation reproduces constants at any order, so each child node gains 1.5 on top of its
    // initial 1.
    const BoxWeights parent(ipow(2, D), std::vector<T>(nodes.size(), T(1.5)));
    BoxWeights child(ipow(4, D), std::vector<T>(nodes.size(), T(1)));
    z.L2L(4, nodes, parent, child);
    for (std::size_t c = 0; c < child.size(); ++c)
      for (std::size_t i = 0; i < nodes.size(); ++i)
        EXPECT_NEAR(child[c][i], T(2.5), 20 * tolerance<T>())
            << "poly_ord " << poly_ord << " child " << c << " node " << i;
  }
}

TEST(FmmCoreTransferDeathTest, SizeErrors) {
  ZORLO<double, 1> z1;
  const auto nodes1 = node_list(z1);
  std::vector<std::vector<double>> three(3, std::vector<double>(2, 1.0)), out;
  // Three boxes fit m = 3 in one dimension, so the box count passes and another check reports the
  // odd level. With m = 4 the count itself fails, 3 against 4.
  EXPECT_FATAL(z1.M2M(3, nodes1, three, out), "src/fmm_core:307 ERROR : size error 3 != 2\n");
  EXPECT_FATAL(z1.M2M(4, nodes1, three, out), "src/fmm_core:302 ERROR : size error 3 != 4\n");
  ZORLO<float, 2> z2;
  const auto nodes2 = node_list(z2);
  std::vector<std::vector<float>> fifteen(15, std::vector<float>(4, 1.0f)), child;
  // L2L takes the coarse level as input: m = 8 in two dimensions needs 4 * 4 = 16 parent boxes.
  EXPECT_FATAL(z2.L2L(8, nodes2, fifteen, child),
               "src/fmm_core:514 ERROR : size error 15 != 16\n");
  ZORLO<float, 3> z3;
  std::vector<std::vector<float>> nine(9), none;
  EXPECT_FATAL(z3.M2M(2, node_list(z3), nine, none),
               "src/fmm_core:302 ERROR : size error 9 != 8\n");
}

TYPED_TEST(FmmCore, TransfersRefuseWrongInnerSizesAndOddLevels) {
  CASE_TYPES;
  Z z;
  const PointSet nodes = node_list(z);
  BoxWeights child(ipow(4, D), std::vector<T>(nodes.size(), T(1)));
  // Only the last box has a wrong size, so a check that looked at the first box alone would miss
  // it.
  child.back().push_back(T(1));
  BoxWeights parent(1, std::vector<T>(1, T(3)));
  EXPECT_THROW(z.M2M(4, nodes, child, parent), std::invalid_argument);
  // M2M discards the old parent values when it succeeds, but a refused call must leave them as
  // they were.
  EXPECT_EQ(parent, BoxWeights(1, std::vector<T>(1, T(3))));
  BoxWeights coarse(ipow(2, D), std::vector<T>(nodes.size(), T(1)));
  coarse[0].clear();
  BoxWeights fine(2, std::vector<T>(1, T(3)));
  EXPECT_THROW(z.L2L(4, nodes, coarse, fine), std::invalid_argument);
  // m = 3 would map child boxes onto parents outside the coarse level.
  const BoxWeights one(1, std::vector<T>(nodes.size(), T(1)));
  // The single coarse box matches (3 / 2)^D = 1, so the box count gives no reason to refuse. Child
  // box 2 on an axis would have parent 1, while the coarse level has only 0.
  EXPECT_THROW(z.L2L(3, nodes, one, fine), std::invalid_argument);
  EXPECT_EQ(fine, BoxWeights(2, std::vector<T>(1, T(3))));
  z.set_poly_ord(-1);
  // The coarse boxes match the nodes in number and size, which leaves the order of -1, meaning
  // zero nodes per axis, as the reason to refuse.
  EXPECT_THROW(z.L2L(4, nodes, BoxWeights(ipow(2, D), std::vector<T>(nodes.size())), fine),
               std::invalid_argument);
}

}  // namespace
