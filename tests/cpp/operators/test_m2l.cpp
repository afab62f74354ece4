// M2L on both paths (the direct one and the one that groups box pairs by
// offset) pinned call for call to a reference written from its definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "fmm_core_fixture.hpp"

namespace {

using namespace zorlo_test;

// The tolerance is one absolute bound for the whole level, relative times the largest magnitude in
// expected, so entries left small by cancellation are not held to their own size. If expected is
// all zeros, the bound is zero and actual must be zero too.
template <typename T>
void expect_boxes_near(const std::vector<std::vector<T>>& actual,
                       const std::vector<std::vector<T>>& expected, T relative,
                       const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  T scale = T(0);
  for (const auto& box : expected)
    for (T v : box) scale = std::max(scale, std::fabs(v));
  for (std::size_t b = 0; b < expected.size(); ++b) {
    // Checked before the entries are read, so a short box cannot be indexed past its end. A failed
    // ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(actual[b].size(), expected[b].size()) << what << " box " << b;
    for (std::size_t j = 0; j < expected[b].size(); ++j) {
      EXPECT_NEAR(actual[b][j], expected[b][j], relative * scale)
          << what << " box " << b << " node " << j;
    }
  }
}

// matvec(1, A, x, 1, y) as written: y[r] = 1 * y[r], then (1 * A[r][s]) * x[s] added.
template <typename T>
void reference_matvec(const std::vector<T>& A, const std::vector<T>& x, std::vector<T>& y) {
  const std::size_t N = x.size();
  for (std::size_t r = 0; r < N; ++r) {
    y[r] = T(1) * y[r];
    // Terms go into y[r] one at a time in rising s. Floating-point sums depend on that order, and
    // the direct path is held to a few epsilon of this result.
    for (std::size_t s = 0; s < N; ++s) y[r] += (T(1) * A[r * N + s]) * x[s];
  }
}

// Adds the M2L contributions of W to Loc. The kernel is reached through z.fn, so with a logging
// kernel installed the loop order here is also the expected order of calls: reordering the loops
// changes what the tests compare.
template <typename T, unsigned D>
void reference_m2l(const ZORLO<T, D>& z, unsigned m, const typename ZORLO<T, D>::Point& origin, T L,
                   const typename ZORLO<T, D>::PointSet& nodes,
                   const std::vector<std::vector<T>>& W, std::vector<std::vector<T>>& Loc) {
  const T h = L / static_cast<T>(m);
  const std::size_t N = nodes.size();
  // Resizing keeps the values already in Loc and fills new entries with zeros, since the
  // contributions are added to what is there.
  Loc.resize(W.size());
  for (auto& box : Loc) box.resize(N);
  std::vector<T> matrix(N * N);
  // With a flag other than 1 the matrix is rebuilt for each box pair from the positions of both
  // boxes, so the kernel need not be translation-invariant.
  if (z.trans_sym_flag != 1) {
    for (unsigned b = 0; b < W.size(); ++b) {
      const std::array<unsigned, D> bb = z.get_box_ind_of_ind(b, int(m));
      for (unsigned c : z.multipole_calc_box_indices(bb, int(m))) {
        const std::array<unsigned, D> cc = z.get_box_ind_of_ind(c, int(m));
        for (std::size_t r = 0; r < N; ++r)
          for (std::size_t s = 0; s < N; ++s)
            matrix[r * N + s] = z.fn(node_position(origin, bb, nodes[r], h),
                                     node_position(origin, cc, nodes[s], h));
        reference_matvec(matrix, W[c], Loc[b]);
      }
    }
    return;
  }
  // A source box is a child of a neighbour of the target's parent, so each component of the offset
  // lies in -3..3, which gives 7 values per axis.
  const std::size_t offsets = ipow(7, D);
  std::vector<std::vector<T>> table(offsets, std::vector<T>(N * N, T(0)));
  for (std::size_t o = 0; o < offsets; ++o) {
    std::array<int, D> t;
    std::size_t rest = o;
    int far = 0;
    // The last axis is the lowest base-7 digit. In D = 2, o = 27 leaves remainder 6, so t[1] = 3,
    // then 27 / 7 = 3 gives t[0] = 0.
    for (unsigned k = D; k-- > 0;) {
      t[k] = int(rest % 7) - 3;
      rest /= 7;
      far = std::max(far, std::abs(t[k]));
    }
    // Offsets within one box on each axis are the box itself and its neighbours, which M2L does
    // not treat. They cost no kernel call and their matrices stay zero.
    if (far <= 1) continue;
    for (std::size_t r = 0; r < N; ++r) {
      for (std::size_t s = 0; s < N; ++s) {
        std::array<T, D> p, q;
        for (unsigned k = 0; k < D; ++k) {
          // The target box is centred on zero and the source box on h * t, with nodes scaled by
          // half a side. For h = 0.5, t = 2 and both nodes 1, p is 0.25 and q is 0.5 * 2.5 = 1.25.
          p[k] = nodes[r][k] * T(0.5) * h;
          q[k] = h * (static_cast<T>(t[k]) + nodes[s][k] * T(0.5));
        }
        table[o][r * N + s] = z.fn(p, q);
      }
    }
  }
  for (unsigned b = 0; b < W.size(); ++b) {
    const std::array<unsigned, D> bb = z.get_box_ind_of_ind(b, int(m));
    for (unsigned c : z.multipole_calc_box_indices(bb, int(m))) {
      const std::array<unsigned, D> cc = z.get_box_ind_of_ind(c, int(m));
      std::size_t o = 0;
      // Source minus target, packed as the inverse of the decoding above. In D = 2, target (1, 0)
      // and source (3, 1) differ by (2, 1), with digits 5 and 4, so o = 7 * 5 + 4 = 39.
      for (unsigned k = 0; k < D; ++k) o = 7 * o + std::size_t(int(cc[k]) - int(bb[k]) + 3);
      reference_matvec(table[o], W[c], Loc[b]);
    }
  }
}



TYPED_TEST(FmmCore, M2LMatchesItsDefinitionOnBothPathsCallForCall) {
  CASE_TYPES;
  for (int flag : {0, 1}) {
    for (unsigned poly_ord : {0u, 1u}) {
      Z z;
      z.set_poly_ord(int(poly_ord));
      z.set_trans_sym_flag(flag);
      CallLog<T, D> log;
      install_logging_kernel(z, log, inverse_distance<T, D>);
      const PointSet nodes = node_list(z);
      Point origin;
      for (unsigned k = 0; k < D; ++k) origin[k] = T(0.5) - T(k);
      const T L = T(2);
      // In D = 3 the direct path runs only m = 4, with 64 boxes, while the symmetric path also
      // runs 8 and 16, with 512 and 4096.
      for (unsigned m : {4u, 8u, 16u}) {
        // The symmetric path needs m = 8 in D = 3 to meet every offset.
        if (ipow(m, D) > (flag == 1 ? 4096u : 256u)) continue;
        const std::string what = "flag " + std::to_string(flag) + " poly_ord " +
                                 std::to_string(poly_ord) + " m " + std::to_string(m);
        const BoxWeights W = random_boxes<T>(ipow(m, D), nodes.size(), 90);
        // Loc starts nonzero, one box short and with one entry too many per box, so M2L has to fix
        // both sizes and still add to the values it keeps.
        BoxWeights Loc = random_boxes<T>(ipow(m, D) - 1, nodes.size() + 1, 95);
        BoxWeights expected = Loc;
        log.calls.clear();
        z.M2L(m, origin, L, nodes, W, Loc);
        // Copied before the log is cleared, because the reference calls the same logging kernel
        // through z and fills the log again.
        const auto calls = log.calls;
        log.calls.clear();
        reference_m2l(z, m, origin, L, nodes, W, expected);
        EXPECT_TRUE(calls == log.calls) << what;
        // The direct path adds in list order as defined; the symmetric path
        // groups the box pairs by offset, which changes only the order in
        // which a box's contributions are added.
        const T relative = (flag == 1 ? 256 : 4) * std::numeric_limits<T>::epsilon();
        expect_boxes_near(Loc, expected, relative, what);
      }
    }
  }
}

TYPED_TEST(FmmCore, M2LPathsAgreeForTranslationInvariantKernels) {
  CASE_TYPES;
  Z z;
  z.set_poly_ord(2);
  const PointSet nodes = node_list(z);
  const Point origin{};
  const unsigned m = D == 3 ? 4 : 8;
  const BoxWeights W = random_boxes<T>(ipow(m, D), nodes.size(), 100, 0.5, 1.5);
  BoxWeights direct, symmetric, flag_two;
  z.M2L(m, origin, T(1), nodes, W, direct);
  z.set_trans_sym_flag(2);
  z.M2L(m, origin, T(1), nodes, W, flag_two);
  EXPECT_EQ(flag_two, direct) << "any flag but 1 takes the direct path";
  z.set_trans_sym_flag(1);
  z.M2L(m, origin, T(1), nodes, W, symmetric);
  expect_boxes_near(symmetric, direct, 50 * tolerance<T>(), "default kernel");

  // A kernel that depends on x itself sees positions relative to the box on
  // the translation-symmetric path.
  z.set_fn(typename Z::Kernel([](const Point& x, const Point&) { return x[0]; }));
  BoxWeights x_direct, x_symmetric;
  // The flag is still 1 here, so this is the symmetric run. The direct one follows once the flag
  // is back to 0.
  z.M2L(m, origin, T(1), nodes, W, x_symmetric);
  z.set_trans_sym_flag(0);
  z.M2L(m, origin, T(1), nodes, W, x_direct);
  // One clearly differing entry is enough: a box centred away from zero sees another x[0] on each
  // path, and the positive weights cannot cancel that gap.
  T largest = T(0);
  for (std::size_t b = 0; b < W.size(); ++b)
    for (std::size_t r = 0; r < nodes.size(); ++r)
      largest = std::max(largest, std::fabs(x_direct[b][r] - x_symmetric[b][r]));
  EXPECT_GT(largest, T(0.1));
}

// Levels whose offsets have enough box pairs to be split over the threads
// by ranges of target boxes give the same bits for every thread count.
TYPED_TEST(FmmCore, M2LByOffsetDoesNotDependOnTheThreads) {
  CASE_TYPES;
  Z z;
  z.set_poly_ord(2);
  z.set_trans_sym_flag(1);
  const PointSet nodes = node_list(z);
  const unsigned m = D == 1 ? 512 : D == 2 ? 32 : 16;
  const BoxWeights W = random_boxes<T>(ipow(m, D), nodes.size(), 21, 0.5, 1.5);
  BoxWeights one_thread;
  z.M2L(m, Point{}, T(1), nodes, W, one_thread);
  for (int threads : {2, 3}) {
    z.set_num_threads(threads);
    BoxWeights local;
    z.M2L(m, Point{}, T(1), nodes, W, local);
    // Compared exactly, without a tolerance: splitting the work must not change the order in which
    // a box's contributions are added.
    EXPECT_EQ(local, one_thread) << threads << " threads";
  }
}

TYPED_TEST(FmmCore, M2LAtLevelsZeroAndOneOnlyResizes) {
  CASE_TYPES;
  for (int flag : {0, 1}) {
    // With one or two boxes per axis, each box is the same as or adjacent to the others, so the
    // interaction lists are empty and no weight is transferred.
    for (unsigned m : {1u, 2u}) {
      Z z;
      z.set_trans_sym_flag(flag);
      CallLog<T, D> log;
      install_logging_kernel(z, log, inverse_distance<T, D>);
      const PointSet nodes = node_list(z);
      const BoxWeights W = random_boxes<T>(ipow(m, D), nodes.size(), 3);
      // A single box with a single entry: the 4 has to survive while the missing entries and boxes
      // appear as zeros.
      BoxWeights Loc(1, std::vector<T>{T(4)});
      z.M2L(m, Point{}, T(1), nodes, W, Loc);
      ASSERT_EQ(Loc.size(), W.size());
      for (std::size_t b = 0; b < Loc.size(); ++b) {
        std::vector<T> expected(nodes.size(), T(0));
        if (b == 0) expected[0] = T(4);
        EXPECT_EQ(Loc[b], expected) << "flag " << flag << " m " << m << " box " << b;
      }
      // The symmetric path still builds its table: one kernel call per entry
      // of every well-separated offset.
      const std::size_t table_calls =
          (ipow(7, D) - ipow(3, D)) * nodes.size() * nodes.size();
      // The count does not depend on m. In D = 2 it is 49 - 9 = 40 offsets times the square of the
      // node count.
      EXPECT_EQ(log.calls.size(), flag == 1 ? table_calls : 0u) << "m " << m;
    }
  }
}

TYPED_TEST(FmmCore, M2LTwiceAddsTwice) {
  CASE_TYPES;
  Z z;
  const PointSet nodes = node_list(z);
  const BoxWeights W = random_boxes<T>(ipow(4, D), nodes.size(), 8);
  BoxWeights once, twice;
  z.M2L(4, Point{}, T(1), nodes, W, once);
  z.M2L(4, Point{}, T(1), nodes, W, twice);
  z.M2L(4, Point{}, T(1), nodes, W, twice);
  // Doubling is exact in binary floating point, so the tolerance only has to cover the second
  // call's additions, which round differently on top of nonzero values.
  for (auto& box : once)
    for (T& v : box) v *= T(2);
  expect_boxes_near(twice, once, tolerance<T>(), "twice");
}

TYPED_TEST(FmmCore, M2LRefusesWrongSizes) {
  CASE_TYPES;
  Z z;
  const PointSet nodes = node_list(z);
  BoxWeights W(ipow(4, D), std::vector<T>(nodes.size(), T(1)));
  BoxWeights Loc(1, std::vector<T>(1, T(2)));
  const BoxWeights untouched = Loc;
  // W holds the 4^D boxes of level m = 4, too few for m = 8.
  EXPECT_THROW(z.M2L(8, Point{}, T(1), nodes, W, Loc), std::invalid_argument);
  W[3].pop_back();
  EXPECT_THROW(z.M2L(4, Point{}, T(1), nodes, W, Loc), std::invalid_argument);
  // With an odd m the interaction list leaves the grid.
  BoxWeights odd(ipow(3, D), std::vector<T>(nodes.size(), T(1)));
  // In one dimension box 0 has parent 0, whose neighbour 1 has children 2 and 3, but a grid of m =
  // 3 ends at box 2.
  EXPECT_THROW(z.M2L(3, Point{}, T(1), nodes, odd, Loc), std::invalid_argument);
  // Holds after all three refusals: the sizes must be checked before Loc is resized or written.
  EXPECT_EQ(Loc, untouched);
}

}  // namespace
