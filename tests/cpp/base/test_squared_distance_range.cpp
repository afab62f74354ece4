// The extents whose squared distances the value type holds: the fast
// solvers and their plans refuse others for the default kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "plan.hpp"
#include "base/squared_distance_range.hpp"
#include "typed_instances.hpp"
#include "zorlo.hpp"

namespace {

using zorlo_test::Instances;

template <typename Instance>
class SquaredDistanceRange : public ::testing::Test {};
TYPED_TEST_SUITE(SquaredDistanceRange, Instances);

constexpr const char* kFastSolvers[] = {"fmm", "tree", "nrnmm", "adaptive_fmm"};

// 40 points whose longest extent, along the first axis, is exactly `extent`.
template <typename T, unsigned D>
std::vector<std::array<T, D>> spanning(T extent) {
  std::vector<std::array<T, D>> points = zorlo_test::uniform_points<T, D>(40, 9);
  for (auto& p : points) {
    for (T& x : p) x *= extent / T(2);
  }
  points[0].fill(T(0));
  points[1].fill(T(0));
  points[1][0] = extent;
  return points;
}

// Points that spanned 1e160 or more summed to 0 in every solver, and those
// of 1e-170 summed to inf ("exact") or NaN ("fmm", "tree"), without a word.
TYPED_TEST(SquaredDistanceRange, FastSolversRefuseExtentsWhoseSquaresTheTypeCannotHold) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  const bool single = sizeof(T) == 4;
  const std::string range = single ? "float32 holds for extents from 9.09e-13 to 9.22e+18"
                                   : "float64 holds for extents from 6.72e-139 to 6.7e+153";
  const struct {
    T extent;
    const char* printed;
  } outside[] = {
      {std::ldexp(T(1), single ? 64 : 512), single ? "1.84e+19" : "1.34e+154"},
      {std::ldexp(T(1), single ? -41 : -460), single ? "4.55e-13" : "3.36e-139"},
  };
  for (const auto& c : outside) {
    const auto points = spanning<T, D>(c.extent);
    const std::vector<T> weight(points.size(), T(1));
    for (const char* name : kFastSolvers) {
      const std::string expected = std::string(name) + ": the points extend " + c.printed +
                                   " along their longest axis; the default kernel squares "
                                   "their distances, which " +
                                   range + ": scale the coordinates";
      zorlo::ZORLO<T, D> solver;
      solver.set_solver_type(name);
      std::vector<T> ans;
      try {
        solver.solve(points, weight, points, ans);
        ADD_FAILURE() << name << " extent " << c.printed << ": solved";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), expected) << name;
      }
      EXPECT_TRUE(solver.times.empty()) << name << " extent " << c.printed;
      try {
        solver.plan(points, points);
        ADD_FAILURE() << name << " extent " << c.printed << ": planned";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), expected) << name << " plan";
      }
    }
    // "exact" sums whatever it is given, and another kernel forms no squares.
    zorlo::ZORLO<T, D> exact;
    std::vector<T> ans;
    EXPECT_NO_THROW(exact.solve(points, weight, points, ans)) << c.printed;
    zorlo::ZORLO<T, D> other;
    other.set_fn([](const std::array<T, D>& x, const std::array<T, D>& y) {
      return T(x[0] < y[0] ? 1 : 0);
    });
    other.set_solver_type("fmm");
    EXPECT_NO_THROW(other.solve(points, weight, points, ans)) << c.printed;
  }
}

// At the ends of the range the squares hold, and every fast solver meets
// the direct sum; so does a cluster of 10^-300 beside a point at 1, whose
// extent is 1 though its squares underflow (summed to inf alike).
TYPED_TEST(SquaredDistanceRange, EndsOfTheRangeAndTinyClustersAreSummed) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  using Points = std::vector<std::array<T, D>>;
  Points tiny = spanning<T, D>(T(1));
  for (std::size_t i = 2; i < tiny.size(); ++i) {
    for (T& x : tiny[i]) x = T(double(x) * 1e-300);
  }
  const struct {
    const char* what;
    Points points;
  } cases[] = {
      {"greatest extent", spanning<T, D>(zorlo::greatest_squarable_extent<T>())},
      {"least extent", spanning<T, D>(zorlo::least_squarable_extent<T>())},
      {"cluster of 1e-300 beside a point at 1", tiny},
  };
  for (const auto& c : cases) {
    const std::vector<T> weight(c.points.size(), T(1));
    zorlo::ZORLO<T, D> direct;
    direct.set_skip_coincident(1);
    std::vector<T> exact;
    direct.solve(c.points, weight, c.points, exact);
    for (const char* name : kFastSolvers) {
      zorlo::ZORLO<T, D> solver;
      solver.set_solver_type(name);
      solver.set_skip_coincident(1);
      solver.set_poly_ord(10);
      std::vector<T> fast;
      solver.solve(c.points, weight, c.points, fast);
      ASSERT_EQ(fast.size(), exact.size());
      for (std::size_t i = 0; i < exact.size(); ++i) {
        if (!std::isfinite(exact[i])) {
          EXPECT_FALSE(std::isfinite(fast[i])) << c.what << " " << name << " target " << i;
          continue;
        }
        EXPECT_NEAR(double(fast[i]) / double(exact[i]), 1.0, sizeof(T) == 4 ? 1e-4 : 1e-8)
            << c.what << " " << name << " target " << i;
      }
    }
  }
}

}  // namespace

namespace {

// The default kernel's gradient formed 1 / |x - y|^3, which leaves T's range
// at the cube root of it: gradients were 0 beyond 2^45 in float and 2^340 in
// double, and NaN below 2^-340 in double, though the sums were right. At
// both ends of the range the gradients of every solver are those of the
// same points at extent 1, scaled (by a power of two, so exactly but for the
// order of the solve's own roundings).
TYPED_TEST(SquaredDistanceRange, GradientsHoldAcrossTheRange) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  const int ends[] = {std::numeric_limits<T>::max_exponent / 2 - 1,
                      (std::numeric_limits<T>::min_exponent - 1) / 2 +
                          (std::numeric_limits<T>::digits - 1)};
  const auto unit = spanning<T, D>(T(1));
  const std::vector<T> weight(unit.size(), T(1));
  for (const char* name : {"exact", "fmm", "tree", "nrnmm", "adaptive_fmm"}) {
    auto gradients = [&](const std::vector<std::array<T, D>>& points) {
      zorlo::ZORLO<T, D> solver;
      solver.set_solver_type(name);
      solver.set_skip_coincident(1);
      solver.set_poly_ord(6);
      std::vector<T> ans;
      std::vector<std::array<T, D>> grad;
      solver.solve(points, weight, points, ans, grad);
      return grad;
    };
    const auto expected = gradients(unit);
    double largest = 0;
    for (const auto& g : expected) {
      for (T c : g) largest = std::max(largest, std::abs(double(c)));
    }
    for (const int e : ends) {
      auto points = unit;
      for (auto& p : points) {
        for (T& x : p) x = std::ldexp(x, e);
      }
      const auto grad = gradients(points);
      double worst = 0;
      for (std::size_t i = 0; i < grad.size(); ++i) {
        for (unsigned k = 0; k < D; ++k) {
          const double scaled = std::ldexp(double(grad[i][k]), 2 * e);
          worst = std::max(worst, std::abs(scaled - double(expected[i][k])));
        }
      }
      EXPECT_LE(worst, largest * (sizeof(T) == 4 ? 1e-6 : 1e-14))
          << name << " at extent 2^" << e;
    }
  }
}

}  // namespace
