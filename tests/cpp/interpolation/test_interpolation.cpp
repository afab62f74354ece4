// Interpolation axis by axis (P2M and L2P of the solvers) against the node
// weights formed node by node, for float and double in one to three
// dimensions: bit for bit with the factors of the formula, within rounding
// with the factors of the recurrence.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "interpolation/interpolation.hpp"
#include "math.hpp"
#include "interpolation/separable_interpolation.hpp"
#include "typed_instances.hpp"
#include "zorlo.hpp"

namespace {

using zorlo::interpolation::FactorRule;
using zorlo::interpolation::NodeInterpolation;
using zorlo::interpolation::SeparableInterpolation;
using zorlo_test::Instances;

template <typename P>
class Interpolation : public ::testing::Test {
 protected:
  using T = typename P::Value;
  static constexpr unsigned D = P::dim;
  using Point = std::array<T, D>;

  // Nodes per axis and points: one and two nodes, the order of the solvers,
  // a high order; no point, fewer than a tile, a tile and one, several tiles.
  struct Case {
    int n;
    std::size_t count;
  };
  static constexpr Case kCases[] = {{1, 3}, {2, 0}, {2, 17}, {5, 16}, {5, 33}, {12, 5}};

  // Reference coordinates in [-1, 1], both ends included.
  static std::vector<Point> reference_points(std::size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<Point> u(count);
    for (Point& p : u)
      for (T& c : p) c = T(uniform(engine));
    if (count > 1) {
      u[0].fill(T(-1));
      u[1].fill(T(1));
    }
    return u;
  }

  static std::vector<T> values(std::size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<T> v(count);
    for (T& x : v) x = T(uniform(engine));
    return v;
  }

  // What the solvers computed node by node: P2M's multipole weights added to
  // `start`, and for every point L2P's sum.
  struct Sums {
    std::vector<T> multipole;
    std::vector<T> local;  // [p]
  };

  static Sums node_by_node(int n, const std::vector<Point>& u, const std::vector<T>& weight,
                           const std::vector<T>& start, const std::vector<T>& local) {
    const auto nodes = zorlo::interpolation::node_list<T, D>(n);
    const std::size_t N = nodes.size();
    Sums out{start, std::vector<T>(u.size())};
    NodeInterpolation<T, D> p2m(n, nodes, true), l2p(n, nodes, false);
    std::vector<T> f(N);
    for (std::size_t p = 0; p < u.size(); ++p) {
      p2m.evaluate(u[p], f.data());
      for (std::size_t j = 0; j < N; ++j) out.multipole[j] += f[j] * weight[p];
    }
    for (std::size_t p = 0; p < u.size(); ++p) {
      l2p.evaluate(u[p], f.data());
      out.local[p] = zorlo::dot(unsigned(N), local.data(), f.data());
    }
    return out;
  }

  static Sums axis_by_axis(FactorRule rule, int n, const std::vector<Point>& u,
                           const std::vector<T>& weight, const std::vector<T>& start,
                           const std::vector<T>& local) {
    Sums out{start, std::vector<T>(u.size())};
    SeparableInterpolation<T, D> p2m(n, true, rule), l2p(n, false, rule);
    const auto at = [&](std::size_t p) { return u[p]; };
    p2m.fill(u.size(), at);
    p2m.add_multipole(weight.data(), 1, out.multipole.data());
    l2p.fill(u.size(), at);
    l2p.local_sums(local.data(), out.local.data());
    return out;
  }

  static std::string name(const Case& c) {
    return std::string(sizeof(T) == 4 ? "float" : "double") + " D=" + std::to_string(D) +
           " n=" + std::to_string(c.n) + " points=" + std::to_string(c.count);
  }
};

TYPED_TEST_SUITE(Interpolation, Instances);

TYPED_TEST(Interpolation, FormulaFactorsGiveTheNodeByNodeSumsBitForBit) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  for (const auto& c : TestFixture::kCases) {
    const std::size_t N = zorlo::interpolation::node_list<T, D>(c.n).size();
    const auto u = TestFixture::reference_points(c.count, 3);
    const auto weight = TestFixture::values(c.count, 4);
    const auto start = TestFixture::values(N, 5);  // P2M adds to what is there
    const auto local = TestFixture::values(N, 6);
    const auto expected = TestFixture::node_by_node(c.n, u, weight, start, local);
    const auto got =
        TestFixture::axis_by_axis(FactorRule::formula, c.n, u, weight, start, local);
    EXPECT_EQ(got.multipole, expected.multipole) << TestFixture::name(c);
    EXPECT_EQ(got.local, expected.local) << TestFixture::name(c);
  }
}

// Every factor lies within a few ulp of the formula's, so every sum lies
// within a few ulp of the sum of the terms' magnitudes.
TYPED_TEST(Interpolation, RecurrenceFactorsGiveTheNodeByNodeSumsUpToRounding) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const double eps = std::numeric_limits<T>::epsilon();
  for (const auto& c : TestFixture::kCases) {
    const std::size_t N = zorlo::interpolation::node_list<T, D>(c.n).size();
    const auto u = TestFixture::reference_points(c.count, 7);
    const auto weight = TestFixture::values(c.count, 8);
    const auto start = std::vector<T>(N, T(0));
    const auto local = TestFixture::values(N, 9);
    const auto expected = TestFixture::node_by_node(c.n, u, weight, start, local);
    const auto got =
        TestFixture::axis_by_axis(FactorRule::recurrence, c.n, u, weight, start, local);
    // |S_n| <= 2 on every axis for these orders.
    const double factor = std::pow(2.0, double(D)), rounding = 16.0 * c.n * D * eps;
    double weights = 0, locals = 0;
    for (T w : weight) weights += std::abs(double(w));
    for (T w : local) locals += std::abs(double(w));
    for (std::size_t j = 0; j < N; ++j) {
      EXPECT_NEAR(got.multipole[j], expected.multipole[j], rounding * factor * weights)
          << TestFixture::name(c) << " node " << j;
    }
    for (std::size_t p = 0; p < c.count; ++p) {
      EXPECT_NEAR(got.local[p], expected.local[p], rounding * factor * locals)
          << TestFixture::name(c) << " point " << p;
    }
  }
}

// Plans keep node_weights and multiply them by the weights later: P2M's and
// L2P's sums must come out bit for bit, with either rule.
TYPED_TEST(Interpolation, KeptNodeWeightsGiveTheAxisByAxisSumsBitForBit) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  for (FactorRule rule : {FactorRule::formula, FactorRule::recurrence}) {
    for (const auto& c : TestFixture::kCases) {
      const std::size_t N = zorlo::interpolation::node_list<T, D>(c.n).size();
      const auto u = TestFixture::reference_points(c.count, 13);
      const auto weight = TestFixture::values(c.count, 14);
      const auto start = TestFixture::values(N, 15);
      const auto local = TestFixture::values(N, 16);
      const auto expected = TestFixture::axis_by_axis(rule, c.n, u, weight, start, local);
      SeparableInterpolation<T, D> p2m(c.n, true, rule), l2p(c.n, false, rule);
      const auto at = [&](std::size_t p) { return u[p]; };
      p2m.fill(u.size(), at);
      l2p.fill(u.size(), at);
      std::vector<T> multipole = start, kept(N);
      for (std::size_t p = 0; p < c.count; ++p) {
        p2m.node_weights(p, kept.data());
        for (std::size_t j = 0; j < N; ++j) multipole[j] = multipole[j] + kept[j] * weight[p];
      }
      EXPECT_EQ(multipole, expected.multipole) << TestFixture::name(c);
      std::vector<T> sums(c.count, T(0));
      for (std::size_t p = 0; p < c.count; ++p) {
        l2p.node_weights(p, kept.data());
        for (std::size_t j = 0; j < N; ++j) sums[p] = sums[p] + kept[j] * local[j];
      }
      EXPECT_EQ(sums, expected.local) << TestFixture::name(c);
    }
  }
}

// L2P given nodes that are not the node list (here its reverse) weighs each
// local weight by its own node, not by the node list's node at its place.
TYPED_TEST(Interpolation, L2PAtReorderedNodesFollowsTheNodes) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  zorlo::ZORLO<T, D> z;
  z.set_poly_ord(3);
  z.set_Depth(2);
  const auto nodes = zorlo::interpolation::node_list<T, D>(4);
  const auto reversed = std::vector<std::array<T, D>>(nodes.rbegin(), nodes.rend());
  const auto target = zorlo_test::uniform_points<T, D>(20, 11);
  const std::size_t boxes = std::size_t(1) << D;
  std::vector<std::vector<T>> local(boxes), local_reversed(boxes);
  for (std::size_t b = 0; b < boxes; ++b) {
    local[b] = TestFixture::values(nodes.size(), 12 + unsigned(b));
    local_reversed[b].assign(local[b].rbegin(), local[b].rend());
  }
  std::vector<T> ans(target.size()), ans_reversed(target.size());
  z.L2P(target, std::array<T, D>{}, T(1), nodes, local, ans);
  z.L2P(target, std::array<T, D>{}, T(1), reversed, local_reversed, ans_reversed);
  for (std::size_t i = 0; i < target.size(); ++i) {
    EXPECT_NEAR(ans_reversed[i], ans[i], 64 * std::numeric_limits<T>::epsilon() * nodes.size())
        << "target " << i;
  }
}

}  // namespace
