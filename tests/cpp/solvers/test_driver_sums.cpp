// The fast solvers "fmm", "tree" and "nrnmm" against the direct sum: coarse
// grids exactly, finer ones within the error of the order, and the same
// bits as plain per-target loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <vector>

#include "driver_fixture.hpp"

namespace {

using namespace zorlo_test;

// ---------------------------------------------------------------- results

TYPED_TEST(DriverTest, CoarseGridsAreTheDirectSum) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = this->random_points(70, 10);
  const auto source = this->random_points(90, 11);
  const auto w = this->random_weights(source.size(), 12);
  ZORLO<T, D> direct;
  std::vector<T> exact;
  direct.exact(target, w, source, exact);
  const T tol = this->is_float ? T(1e-5) : T(1e-13);
  for (Solver s : kSolvers) {
    for (int parameter : {1, 2}) {
      ZORLO<T, D> z;
      z.set_poly_ord(3);
      z.set_Depth(parameter);
      z.set_nrn_N(parameter);
      std::vector<T> ans(3, T(-5));
      this->run(z, s, target, w, source, ans);
      ASSERT_EQ(ans.size(), target.size());
      for (std::size_t i = 0; i < ans.size(); ++i) {
        EXPECT_NEAR(ans[i], exact[i], tol * std::abs(exact[i]))
            << this->name() << " " << solver_name(s) << " parameter=" << parameter
            << " target " << i;
      }
    }
  }
}

TYPED_TEST(DriverTest, AgreesWithTheDirectSum) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  // Depths with two or more M2L levels where the cost allows.
  const std::size_t count = D == 1 ? 600 : D == 2 ? 800 : 700;
  const int depth = D == 1 ? 5 : D == 2 ? 4 : 3;
  const auto target = this->random_points(count, 13);
  const auto source = this->random_points(count, 14);
  const auto w = this->random_weights(count, 15);
  const auto ref = this->reference(target, w, source);
  // Measured: at most 3.2e-4 with poly_ord 2 and 4e-6 with poly_ord 4, in
  // float and double alike (interpolation, not rounding, dominates).
  struct Case {
    unsigned poly_ord;
    double bound;
  };
  const Case cases[] = {{2, 1.5e-3}, {4, 2e-5}};
  for (const Case& c : cases) {
    const double bound = c.bound;
    for (Solver s : kSolvers) {
      for (int flag : {0, 1}) {
        if (s != Solver::fmm && flag == 1) continue;
        ZORLO<T, D> z;
        z.set_poly_ord(c.poly_ord);
        z.set_Depth(depth);
        z.set_trans_sym_flag(flag);
        std::vector<T> ans;
        this->run(z, s, target, w, source, ans);
        const double err = this->relative_error(ans, ref);
        EXPECT_LT(err, bound) << this->name() << " " << solver_name(s)
                              << " poly_ord=" << c.poly_ord << " trans_sym_flag=" << flag;
      }
    }
  }
}

TYPED_TEST(DriverTest, UnitWeightFormEqualsWeightsOfOne) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = this->random_points(80, 16);
  const auto source = this->random_points(120, 17);
  for (Solver s : kSolvers) {
    ZORLO<T, D> a, b;
    for (ZORLO<T, D>* z : {&a, &b}) {
      z->set_Depth(D == 3 ? 3 : 4);
      z->set_nrn_N(5);
      z->set_poly_ord(2);
    }
    std::vector<T> three, four;
    this->run(a, s, target, source, three);
    this->run(b, s, target, std::vector<T>(source.size(), T(1)), source, four);
    EXPECT_EQ(three, four) << this->name() << " " << solver_name(s);
  }
}

// The solvers work box by box; each target must still add its terms in the
// order of the plain per-target loops, so the sums agree to the last bit.
TYPED_TEST(DriverTest, SameSumsAsPlainPerTargetLoops) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  using Points = typename TestFixture::Points;
  const auto target = this->random_points(90, 25);
  const auto source = this->random_points(110, 26);
  const auto w = this->random_weights(source.size(), 27);
  const int depth = D == 3 ? 3 : 4;
  const int grid = 6;
  auto smooth = [](const Point& x, const Point& y) {
    T r2 = 0;
    for (unsigned k = 0; k < D; ++k) r2 += (x[k] - y[k]) * (x[k] - y[k]);
    return T(1) / (T(1) + r2);
  };

  for (bool default_kernel : {true, false}) {
    ZORLO<T, D> z;
    if (!default_kernel) z.set_fn(smooth);
    z.set_poly_ord(2);
    z.set_Depth(depth);
    z.set_nrn_N(grid);
    Point origin;
    T L;
    z.get_origin_and_length(target, source, origin, L);

    // "tree": M2P on every level, then the near list of the finest level.
    const int R = 1 << (depth - 1);
    std::vector<typename ZORLO<T, D>::BoxWeights> multipole(depth);
    typename ZORLO<T, D>::BoxLists lists;
    Points nodes;
    z.P2M(w, source, R, origin, L / T(R), lists, multipole[depth - 1], nodes);
    for (int c = depth - 1; c >= 3; --c) z.M2M(1u << c, nodes, multipole[c], multipole[c - 1]);
    std::vector<T> tree_ref(target.size(), T(0));
    for (int l = 2; l < depth; ++l) {
      z.M2P(target, 1u << l, origin, L, nodes, multipole[l], tree_ref);
    }
    for (std::size_t i = 0; i < target.size(); ++i) {
      const std::array<int, D> b_i = this->box_of(target[i], origin, L / T(R), R);
      for (unsigned int b : z.exact_calc_box_indices(b_i, R)) {
        for (unsigned int j : lists[b]) tree_ref[i] += z.fn(target[i], source[j]) * w[j];
      }
    }

    // "fmm": the operators in their order, then the same near field.
    std::vector<std::vector<T>> fmm_ref(2);
    for (int trans_sym_flag : {0, 1}) {
      z.set_trans_sym_flag(trans_sym_flag);
      std::vector<typename ZORLO<T, D>::BoxWeights> local(depth);
      for (int l = 2; l < depth; ++l) {
        local[l].assign(multipole[l].size(), std::vector<T>(nodes.size(), T(0)));
        z.M2L(1u << l, origin, L, nodes, multipole[l], local[l]);
      }
      for (int c = 3; c < depth; ++c) z.L2L(1u << c, nodes, local[c - 1], local[c]);
      std::vector<T>& ref = fmm_ref[trans_sym_flag];
      ref.assign(target.size(), T(0));
      z.L2P(target, origin, L, nodes, local[depth - 1], ref);
      for (std::size_t i = 0; i < target.size(); ++i) {
        const std::array<int, D> b_i = this->box_of(target[i], origin, L / T(R), R);
        for (unsigned int b : z.exact_calc_box_indices(b_i, R)) {
          for (unsigned int j : lists[b]) ref[i] += z.fn(target[i], source[j]) * w[j];
        }
      }
    }

    // "nrnmm": every box in ascending order, near sources or far nodes.
    const T h = L / T(grid);
    typename ZORLO<T, D>::BoxWeights W;
    lists.clear();
    z.P2M(w, source, grid, origin, h, lists, W, nodes);
    std::vector<T> grid_ref(target.size(), T(0));
    for (std::size_t i = 0; i < target.size(); ++i) {
      const std::array<int, D> t = this->box_of(target[i], origin, h, grid);
      for (unsigned J = 0; J < W.size(); ++J) {
        const std::array<unsigned int, D> b = z.get_box_ind_of_ind(J, grid);
        std::array<int, D> signed_b;
        for (unsigned k = 0; k < D; ++k) signed_b[k] = int(b[k]);
        if (this->adjacent(signed_b, t)) {
          for (unsigned int s : lists[J]) grid_ref[i] += z.fn(target[i], source[s]) * w[s];
        } else {
          for (std::size_t j = 0; j < nodes.size(); ++j) {
            Point p;
            for (unsigned k = 0; k < D; ++k) {
              p[k] = origin[k] + T(b[k]) * h + (T(1) + nodes[j][k]) * T(0.5) * h;
            }
            grid_ref[i] += z.fn(target[i], p) * W[J][j];
          }
        }
      }
    }

    // The default kernel's near field takes the fast sweep, whose pair
    // values lie within a few ulp of the formula; every other kernel keeps
    // the plain loops' sums bit for bit. Here all near terms are positive.
    auto expect_same = [&](const std::vector<T>& ans, const std::vector<T>& ref,
                           const std::string& what) {
      if (!default_kernel) {
        EXPECT_EQ(ans, ref) << this->name() << " " << what;
        return;
      }
      ASSERT_EQ(ans.size(), ref.size());
      for (std::size_t i = 0; i < ans.size(); ++i) {
        EXPECT_LE(std::abs(ans[i] - ref[i]),
                  16 * std::numeric_limits<T>::epsilon() * std::abs(ref[i]))
            << this->name() << " " << what << " default kernel, target " << i;
      }
    };
    std::vector<T> ans;
    for (int trans_sym_flag : {0, 1}) {
      z.set_trans_sym_flag(trans_sym_flag);
      z.fmm(target, w, source, ans);
      expect_same(ans, fmm_ref[trans_sym_flag], "fmm trans_sym_flag=" + std::to_string(trans_sym_flag));
    }
    z.tree(target, w, source, ans);
    expect_same(ans, tree_ref, "tree");
    z.nrnmm(target, w, source, ans);
    expect_same(ans, grid_ref, "nrnmm");
  }
}

// Every point at one place: the cube has no extent, all points share box 0.
TYPED_TEST(DriverTest, CoincidentPointsShareOneBox) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  typename TestFixture::Point p;
  for (unsigned k = 0; k < D; ++k) p[k] = T(0.25 * (k + 1));
  const typename TestFixture::Points target(6, p), source(9, p);
  const auto w = this->random_weights(source.size(), 18);
  T total = 0;
  for (T v : w) total += v;
  for (Solver s : kSolvers) {
    ZORLO<T, D> z;
    z.set_fn([](const std::array<T, D>&, const std::array<T, D>&) { return T(1); });
    z.set_Depth(4);
    z.set_nrn_N(4);
    std::vector<T> ans;
    this->run(z, s, target, w, source, ans);
    for (T v : ans) EXPECT_NEAR(v, total, T(1e-4) * total) << this->name() << " " << solver_name(s);
  }
}

// ---------------------------------------------------------------- kernel calls

}  // namespace
