// CHEBYSHEV_APPROX: fitting and evaluating tensor-product Chebyshev series
// for float and double in one, two and three dimensions.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "chebyshev_approx.hpp"
#include "expect_fatal.hpp"

namespace {

using zorlo::CHEBYSHEV_APPROX;

// Drives CHEBYSHEV_APPROX through its cycle: set order and perhaps fn, call initialize to sample
// fn and fill coef and num_coef, then call predict to sum the series at a point. An order of p
// means n = p + 1 samples per axis and n^D coefficients, both indexed with the first axis as the
// lowest base-n digit. Instance packs a value type and a dimension into one type, so the first
// suite runs over both; the second varies the value type alone and checks coefficients worked out
// by hand. Setting order takes effect on predict at once, but coef changes only in initialize.
template <typename T, unsigned D>
struct Instance {
  using Value = T;
  static constexpr unsigned dim = D;
};

// Test bodies derive from this template, so its members are dependent names there: types and D are
// reached through TestFixture:: and functions through this->.
template <typename P>
class ChebyshevApproxTest : public ::testing::Test {
 protected:
  using T = typename P::Value;
  static constexpr unsigned D = P::dim;
  using Point = std::array<T, D>;
  static std::string name() {
    return std::string(std::is_same<T, float>::value ? "float" : "double") + " D=" +
           std::to_string(D);
  }
  // A point of the cube that varies with i in every coordinate.
  static Point point(int i) {
    Point x;
    // A sine stays within [-1, 1], so predict accepts each of these points.
    for (unsigned a = 0; a < D; ++a) x[a] = T(std::sin(1.3 * i + 0.7 * a));
    return x;
  }
};

using Instances = ::testing::Types<Instance<float, 1>, Instance<double, 1>, Instance<float, 2>,
                                   Instance<double, 2>, Instance<float, 3>, Instance<double, 3>>;
TYPED_TEST_SUITE(ChebyshevApproxTest, Instances);

TYPED_TEST(ChebyshevApproxTest, DefaultObject) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  CHEBYSHEV_APPROX<T, D> approx;
  EXPECT_EQ(approx.order, 0);
  EXPECT_EQ(approx.num_coef, 0);
  EXPECT_TRUE(approx.coef.empty());
  // With no coefficients the series is an empty sum, hence exactly 0.
  EXPECT_EQ(approx.predict(this->point(1)), T(0)) << this->name() << ": predict before a fit";
  typename TestFixture::Point x;
  for (unsigned a = 0; a < D; ++a) x[a] = T(a + 1);
  // The default fn is the squared norm: at x = (1, ..., D) it gives 1 + 4 + ... + D^2, so 14 for D
  // = 3. The integers are small enough for an exact comparison.
  EXPECT_EQ(approx.fn(x), T(D * (D + 1) * (2 * D + 1) / 6)) << this->name();

  approx.initialize();
  EXPECT_EQ(approx.num_coef, 1) << this->name();
  ASSERT_EQ(approx.coef.size(), 1u) << this->name();
  // Order 0 has one sample per axis, at cos(pi/2). That is 0 only up to rounding, so the fitted
  // constant is compared with a tolerance.
  EXPECT_NEAR(approx.coef[0], T(0), T(1e-3)) << this->name();
  EXPECT_NEAR(approx.predict(this->point(2)), T(0), T(1e-3)) << this->name();
}

// fn is called once per sample point, in ascending sample order, with the
// first axis varying fastest over the descending Chebyshev points.
TYPED_TEST(ChebyshevApproxTest, SamplesFirstAxisFastest) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  CHEBYSHEV_APPROX<T, D> approx;
  approx.order = 2;
  std::vector<Point> calls;
  approx.fn = [&calls](const Point& x) {
    calls.push_back(x);
    return T(1);
  };
  approx.initialize();
  const unsigned n = 3;
  unsigned N = 1;
  for (unsigned a = 0; a < D; ++a) N *= n;
  ASSERT_EQ(calls.size(), N) << this->name();
  for (unsigned k = 0; k < N; ++k) {
    // The base-3 digits of k pick the point on each axis. For D = 2, k = 5 has digits 2 and 1:
    // axis 0 is at cos(5 pi/6), axis 1 at cos(3 pi/6).
    unsigned rest = k;
    for (unsigned a = 0; a < D; ++a, rest /= n) {
      // The comparison is exact, so the node has to be computed in double and rounded to T only at
      // the end; a cosine taken in float could differ in the last bit.
      const T xi = T(std::cos(((2.0 * (rest % n) + 1) / (2.0 * n)) * 3.141592653589793));
      EXPECT_EQ(calls[k][a], xi) << this->name() << " sample " << k << " axis " << a;
    }
  }
  // A constant is the series with only the degree-0 term.
  EXPECT_NEAR(approx.coef[0], T(1), T(1e-3)) << this->name();
  for (unsigned j = 1; j < N; ++j) EXPECT_NEAR(approx.coef[j], T(0), T(1e-3)) << this->name();
}

// Any polynomial of degree <= order per axis is its own series.
TYPED_TEST(ChebyshevApproxTest, ReproducesPolynomials) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  const auto poly = [](const Point& x) {
    // The product term has degree 2 in the first axis and 1 in the last, which tests mixed
    // coefficients. For D = 1 both factors are the same axis and it becomes a cubic.
    T v = T(-0.3) + x[0] * x[0] * x[D - 1];
    for (unsigned a = 0; a < D; ++a) v += T(a + 1) * x[a] - T(0.5) * x[a] * x[a];
    return v;
  };
  CHEBYSHEV_APPROX<T, D> approx;
  // One dimension needs order 3 for the cubic term; otherwise no axis goes beyond degree 2.
  approx.order = D == 1 ? 3 : 2;
  approx.fn = poly;
  approx.initialize();
  for (int i = 0; i < 20; ++i) {
    const Point x = this->point(i);
    EXPECT_NEAR(approx.predict(x), poly(x), T(5e-3)) << this->name() << " point " << i;
  }
  Point corner;
  // The bounds of the cube are themselves valid input.
  corner.fill(T(-1));
  EXPECT_NEAR(approx.predict(corner), poly(corner), T(5e-3)) << this->name() << " corner";
}

TYPED_TEST(ChebyshevApproxTest, PredictOutsideTheCubeIsFatal) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  CHEBYSHEV_APPROX<T, D> approx;
  approx.order = 1;
  approx.initialize();
  typename TestFixture::Point x;
  x.fill(T(0.25));
  // Only the last axis is out of range, so a check of the first axis alone would not pass for D >
  // 1. 1.5 is exact in both types and prints the same digits.
  x[D - 1] = T(1.5);
  EXPECT_FATAL(approx.predict(x),
               "src/math:17 ERROR : Chebyshev input should be in [-1.0, 1.0] but 1.500000\n");
}

TYPED_TEST(ChebyshevApproxTest, InvalidOrdersThrowAndKeepTheFit) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  CHEBYSHEV_APPROX<T, D> approx;
  approx.order = 1;
  approx.initialize();
  // Copies taken before order changes: an initialize that throws must leave coef and num_coef as
  // they were.
  const std::vector<T> fitted = approx.coef;
  const int fitted_num = approx.num_coef;
  // INT_MAX asks for 2^31 samples per axis, one more than an int can count, so it is refused as a
  // length, while negative orders are invalid arguments.
  for (int order : {-1, -5, INT_MAX}) {
    approx.order = order;
    if (order < 0) {
      EXPECT_THROW(approx.initialize(), std::invalid_argument) << this->name() << " " << order;
    } else {
      EXPECT_THROW(approx.initialize(), std::length_error) << this->name() << " " << order;
    }
    EXPECT_EQ(approx.coef, fitted) << this->name() << " order " << order;
    EXPECT_EQ(approx.num_coef, fitted_num) << this->name() << " order " << order;
  }
  // The loop above already asserts the throw for -1; here the message has to mention the order.
  try {
    approx.order = -1;
    approx.initialize();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("order"), std::string::npos) << e.what();
  }
}

// Fixture for tests that fix the dimension themselves and vary only the value type.
template <typename T>
class ChebyshevApproxValueTest : public ::testing::Test {};
using ValueTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ChebyshevApproxValueTest, ValueTypes);

TYPED_TEST(ChebyshevApproxValueTest, SquareIn1D) {
  using T = TypeParam;
  CHEBYSHEV_APPROX<T, 1> approx;
  approx.order = 2;
  approx.initialize();
  ASSERT_EQ(approx.num_coef, 3);
  // The default fn in one dimension is x^2 = 1/2 + T_2(x)/2, since T_2(x) = 2x^2 - 1.
  const T expected[] = {T(0.5), T(0), T(0.5)};
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(approx.coef[j], expected[j], T(1e-3)) << "j=" << j;
  EXPECT_NEAR(approx.predict({T(0.3)}), T(0.09), T(1e-3));
}

// x0^2 + x1^2 = 1 + T_2(x0)/2 + T_2(x1)/2: index 2 is degree 2 in the first
// axis and index 6 degree 2 in the second.
TYPED_TEST(ChebyshevApproxValueTest, SquaredNormIn2D) {
  using T = TypeParam;
  CHEBYSHEV_APPROX<T, 2> approx;
  approx.order = 2;
  approx.initialize();
  ASSERT_EQ(approx.num_coef, 9);
  for (int j = 0; j < 9; ++j) {
    const T expected = j == 0 ? T(1) : (j == 2 || j == 6) ? T(0.5) : T(0);
    EXPECT_NEAR(approx.coef[j], expected, T(1e-3)) << "j=" << j;
  }
  // 0.09 + 0.36 = 0.45; by the series, 1 - 0.41 - 0.14.
  EXPECT_NEAR(approx.predict({T(0.3), T(-0.6)}), T(0.45), T(1e-3));
}

TYPED_TEST(ChebyshevApproxValueTest, CornersIn3D) {
  using T = TypeParam;
  using Point = std::array<T, 3>;
  CHEBYSHEV_APPROX<T, 3> approx;
  approx.order = 1;
  std::vector<Point> calls;
  approx.fn = [&calls](const Point& x) {
    calls.push_back(x);
    // Degree 1 at most in each axis, so order 1 represents it fully.
    return x[0] + T(2) * x[1] * x[2];
  };
  approx.initialize();
  ASSERT_EQ(calls.size(), 8u);
  const T c = T(std::cos(0.25 * 3.141592653589793));
  const T d = T(std::cos(0.75 * 3.141592653589793));
  // With two nodes per axis, bit a of the call index selects c or d on axis a: call 4 is binary
  // 100, so only the third axis is at d.
  EXPECT_EQ(calls[0], (Point{c, c, c}));
  EXPECT_EQ(calls[1], (Point{d, c, c}));
  EXPECT_EQ(calls[2], (Point{c, d, c}));
  EXPECT_EQ(calls[4], (Point{c, c, d}));
  EXPECT_EQ(calls[7], (Point{d, d, d}));
  // 0.5 + 2 * (-1) * 0.25 = 0.
  EXPECT_NEAR(approx.predict({T(0.5), T(-1), T(0.25)}), T(0), T(1e-3));
}

// A larger order set after the fit decomposes the indices with the new n
// while the old coefficients are summed: only degrees of the first axis.
TYPED_TEST(ChebyshevApproxValueTest, OrderChangedAfterFitUsesTheNewDecomposition) {
  using T = TypeParam;
  CHEBYSHEV_APPROX<T, 2> approx;
  approx.order = 1;
  approx.initialize();
  // No new fit follows, so the four coefficients of order 1 remain. With n = 1000001 each index 0
  // to 3 is below n: its first digit is the index itself and its second is 0.
  approx.order = 1000000;
  const T x0 = T(0.4);
  T expected = 0;
  // T_j(x) = cos(j acos x). The second axis contributes T_0 = 1 to each term, so its coordinate
  // -0.9 has no effect on the expected value.
  for (int j = 0; j < 4; ++j) expected += T(std::cos(j * std::acos(double(x0)))) * approx.coef[j];
  EXPECT_NEAR(approx.predict({x0, T(-0.9)}), expected, T(1e-5));
}

}  // namespace
