// Chebyshev polynomials, dense kernels and the GCR solver, in float and double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "expect_fatal.hpp"
#include "math.hpp"

namespace {

using zorlo::Chebyshev;
using zorlo::SChebyshev;

// Fixture instantiated once for float and once for double. The tests scale tol() by a small factor
// to suit the work checked: 2e-6 is about 17 float epsilons and 1e-14 about 45 double epsilons.
template <typename T>
class MathTest : public ::testing::Test {
 protected:
  static constexpr bool is_float = std::is_same<T, float>::value;
  static T tol() { return is_float ? T(2e-6) : T(1e-14); }
  static const char* name() { return is_float ? "float" : "double"; }
  // The fatal messages carry a source line, and the double and float forms of matvec and matmul
  // report different ones, so the expected number is chosen by type.
  static int line(int double_line, int float_line) { return is_float ? float_line : double_line; }
};

using ValueTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MathTest, ValueTypes);

// Computes T_k = 2 x T_(k-1) - T_(k-2) in double even when T is float, so the reference adds
// little rounding of its own. For n = 3, x = 0.5 the terms run 1, 0.5, -0.5, -1. With n = 1 the
// loop does not run and x itself comes back.
template <typename T>
T chebyshev_recurrence(int n, T x) {
  double t0 = 1, t1 = x;
  if (n == 0) return 1;
  for (int k = 1; k < n; ++k) {
    const double t2 = 2 * double(x) * t1 - t0;
    t0 = t1;
    t1 = t2;
  }
  return static_cast<T>(t1);
}

// Builds the prefix of an expected fatal message. The line number is part of the compared text, so
// moving a check in the source means changing the number here.
std::string at(const char* path, int line) {
  return std::string(path) + ":" + std::to_string(line) + " ERROR : ";
}

// ---------------------------------------------------------------- Chebyshev

TYPED_TEST(MathTest, ChebyshevMatchesRecurrence) {
  using T = TypeParam;
  const T xs[] = {T(-1), T(-0.73), T(-0.5), T(0), T(0.2), T(0.5), T(0.91), T(1)};
  for (T x : xs) {
    // Degree 0 is compared exactly, since the cosine of a zero angle is exactly 1. Higher degrees
    // multiply the rounding error of the angle by n, hence the wider bounds below.
    EXPECT_EQ(Chebyshev(0, x), T(1)) << this->name() << " x=" << x;
    EXPECT_NEAR(Chebyshev(1, x), x, 4 * this->tol()) << this->name() << " x=" << x;
    for (int n = 2; n <= 12; ++n) {
      EXPECT_NEAR(Chebyshev(n, x), chebyshev_recurrence(n, x), 64 * this->tol())
          << this->name() << " n=" << n << " x=" << x;
    }
  }
  EXPECT_NEAR(Chebyshev(3, T(0.5)), T(-1), 4 * this->tol()) << this->name();
}

// The float form rounds the angle to float before scaling it by n, which
// changes the last bits against an all-double evaluation.
TEST(ChebyshevFloat, RoundsAngleToFloat) {
  // Counts the samples where the two ways of rounding disagree. Without at least one, the exact
  // comparisons below could not tell them apart, and the test would pass for either.
  int differs_from_double = 0;
  for (int i = -20; i <= 20; ++i) {
    const float x = float(i) / 20.0f;
    for (int n = 0; n <= 40; ++n) {
      // The order of roundings is what is tested: acos in double, narrowed to float, multiplied by
      // n in float, then cos in double and narrowed again.
      const float angle = static_cast<float>(std::acos(double(x)));
      const float expected = static_cast<float>(std::cos(double(float(n) * angle)));
      EXPECT_EQ(Chebyshev(n, x), expected) << "n=" << n << " x=" << x;
      if (expected != static_cast<float>(std::cos(n * std::acos(double(x))))) ++differs_from_double;
    }
  }
  EXPECT_GT(differs_from_double, 0);
}

// The expected values agree with 1/n + (2/n) * sum of T_k(x) T_k(y) over k = 1..n-1. The sum is
// empty for n = 1, and for n = 2 it leaves 1/2 + x y.
TYPED_TEST(MathTest, SChebyshevClosedForms) {
  using T = TypeParam;
  const T xs[] = {T(-1), T(-0.6), T(0), T(0.35), T(1)};
  for (T x : xs) {
    for (T y : xs) {
      EXPECT_EQ(SChebyshev(1, x, y), T(1)) << this->name() << " x=" << x << " y=" << y;
      EXPECT_NEAR(SChebyshev(2, x, y), T(0.5) + x * y, 4 * this->tol())
          << this->name() << " x=" << x << " y=" << y;
      // For higher degrees only the symmetry in x and y is checked here; the values themselves are
      // pinned down at the nodes in the next test.
      for (int n = 3; n <= 8; ++n) {
        EXPECT_NEAR(SChebyshev(n, x, y), SChebyshev(n, y, x), 16 * this->tol())
            << this->name() << " n=" << n << " x=" << x << " y=" << y;
      }
    }
  }
}

TYPED_TEST(MathTest, SChebyshevInterpolatesAtNodes) {
  using T = TypeParam;
  const double pi = 3.141592653589793;
  for (int n = 1; n <= 9; ++n) {
    std::vector<T> nodes(n);
    // These are the roots of T_n, the points where S_n(x_j, x_m) is 1 for j = m and 0 otherwise.
    // For n = 2 they are +-0.7071, giving 0.5 + 0.5 = 1 and 0.5 - 0.5 = 0.
    for (int m = 0; m < n; ++m) nodes[m] = static_cast<T>(std::cos((2 * m + 1) * pi / (2 * n)));
    for (int j = 0; j < n; ++j) {
      for (int m = 0; m < n; ++m) {
        EXPECT_NEAR(SChebyshev(n, nodes[j], nodes[m]), j == m ? T(1) : T(0), 64 * this->tol())
            << this->name() << " n=" << n << " j=" << j << " m=" << m;
      }
    }
    // Interpolating the constant 1 must give 1 between the nodes too, so the n weights sum to 1 at
    // points that are not nodes, the interval ends included.
    for (T x : {T(-1), T(-0.42), T(0.1), T(0.77), T(1)}) {
      T sum = 0;
      for (int m = 0; m < n; ++m) sum += SChebyshev(n, x, nodes[m]);
      EXPECT_NEAR(sum, T(1), 64 * this->tol()) << this->name() << " n=" << n << " x=" << x;
    }
  }
}

// Comparisons with NaN are false, so a test for x < -1 or x > 1 does not catch it. The result has
// to be NaN, not a fatal error.
TYPED_TEST(MathTest, ChebyshevNaNPassesTheRangeTest) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  EXPECT_TRUE(std::isnan(Chebyshev(2, nan))) << this->name();
  EXPECT_TRUE(std::isnan(SChebyshev(3, nan, T(0)))) << this->name();
}

TYPED_TEST(MathTest, ChebyshevFatalMessages) {
  using T = TypeParam;
  EXPECT_FATAL(Chebyshev(2, T(1.5)),
               at("src/math", 17) + "Chebyshev input should be in [-1.0, 1.0] but 1.500000\n");
  // Degree 0 does not excuse a bad x: the range is checked even though the polynomial is constant.
  EXPECT_FATAL(Chebyshev(0, T(-1.25)),
               at("src/math", 17) + "Chebyshev input should be in [-1.0, 1.0] but -1.250000\n");
  EXPECT_FATAL(Chebyshev(-1, T(0)), at("src/math", 21) + "Chebyshev dim should be >= 0 but -1\n");
  // The range test comes before the degree test.
  EXPECT_FATAL(Chebyshev(-1, T(2)),
               at("src/math", 17) + "Chebyshev input should be in [-1.0, 1.0] but 2.000000\n");
  EXPECT_FATAL(SChebyshev(3, T(1.5), T(0)),
               at("src/math", 34) + "SChebyshev input x should be in [-1.0, 1.0] but 1.500000\n");
  // With x, y and n all out of range, the message names x. The next cases show y reported once x
  // is good, and n once both are.
  EXPECT_FATAL(SChebyshev(0, T(-2), T(3)),
               at("src/math", 34) + "SChebyshev input x should be in [-1.0, 1.0] but -2.000000\n");
  EXPECT_FATAL(SChebyshev(3, T(0), T(-1.5)),
               at("src/math", 38) + "SChebyshev input y should be in [-1.0, 1.0] but -1.500000\n");
  // Zero is refused here although Chebyshev accepts degree 0: n counts interpolation nodes, and
  // there must be at least one.
  EXPECT_FATAL(SChebyshev(0, T(0), T(0)), at("src/math", 42) + "SChebyshev dim should be > 0 but 0\n");
  EXPECT_FATAL(SChebyshev(-4, T(1), T(-1)),
               at("src/math", 42) + "SChebyshev dim should be > 0 but -4\n");
}

// ---------------------------------------------------------- dense kernels

TYPED_TEST(MathTest, CopyAndDot) {
  using T = TypeParam;
  const std::vector<T> x = {T(1), T(-2), T(3.5)};
  std::vector<T> y(3, T(9));
  zorlo::copy(3u, x.data(), y.data());
  EXPECT_EQ(y, x) << this->name();
  EXPECT_EQ(zorlo::dot(x, y), T(1 + 4 + 12.25)) << this->name();
  // The pointer form stops after the given count: 1 + 4 = 5, leaving out the third entry. With a
  // count of 0, null pointers are accepted.
  EXPECT_EQ(zorlo::dot(2u, x.data(), y.data()), T(5)) << this->name();
  EXPECT_EQ(zorlo::dot(0u, static_cast<const T*>(nullptr), static_cast<const T*>(nullptr)), T(0));
  EXPECT_EQ(zorlo::dot(std::vector<T>(), std::vector<T>()), T(0)) << this->name();
}

// Sums run in increasing index order: a big term cancelled last swallows the
// small one in between.
TYPED_TEST(MathTest, AccumulationOrderIsSequential) {
  using T = TypeParam;
  // Big enough that big + 1 rounds back to big in T. In index order the sums run big, big, 0, 1.
  // Summing even and odd positions separately would give 0 + 2 = 2, so a reordered or vectorised
  // loop fails here.
  const T big = MathTest<T>::is_float ? T(1e8) : T(1e17);
  const std::vector<T> x = {big, T(1), -big, T(1)};
  const std::vector<T> ones(4, T(1));
  EXPECT_EQ(zorlo::dot(x, ones), T(1)) << this->name();
  EXPECT_EQ(zorlo::dot(4u, x.data(), ones.data()), T(1)) << this->name();
  std::vector<T> y;
  // Four matrix entries and four in x make a single row, so matvec is held to the same order as
  // dot.
  zorlo::matvec(x, ones, y);
  ASSERT_EQ(y.size(), 1u);
  EXPECT_EQ(y[0], T(1)) << this->name();
}

TYPED_TEST(MathTest, Axpy) {
  using T = TypeParam;
  std::vector<T> y = {T(1), T(1), T(1)};
  zorlo::axpy(T(2), std::vector<T>{T(1), T(2), T(-3)}, y);
  EXPECT_EQ(y, (std::vector<T>{T(3), T(5), T(-5)})) << this->name();
  std::vector<T> empty;
  zorlo::axpy(T(2), std::vector<T>(), empty);
  EXPECT_TRUE(empty.empty());
}

TYPED_TEST(MathTest, DotAndAxpySizeErrors) {
  using T = TypeParam;
  const std::vector<T> x(3, T(1));
  std::vector<T> y(4, T(1));
  EXPECT_FATAL(zorlo::dot(x, y), at("src/math", 346) + "dot size error x(3)!=y(4)\n");
  EXPECT_FATAL(zorlo::axpy(T(1), x, y), at("src/math", 359) + "dot size error x(3)!=y(4)\n");
}

// Reference: y[i] = beta*y[i], then add (alpha*A[i][j])*x[j] in increasing j.
template <typename T>
std::vector<T> matvec_reference(T alpha, const std::vector<T>& A, const std::vector<T>& x, T beta,
                                std::vector<T> y) {
  // The row count comes from the sizes, so x must not be empty. y is taken by value, which leaves
  // the caller's vector intact for the real call.
  const size_t m = x.size(), n = A.size() / m;
  y.resize(n);
  for (size_t i = 0; i < n; ++i) {
    y[i] = beta * y[i];
    // The parentheses matter: (alpha * A) * x and alpha * (A * x) can round differently, and the
    // results are compared bit for bit.
    for (size_t j = 0; j < m; ++j) y[i] += (alpha * A[i * m + j]) * x[j];
  }
  return y;
}

// A linear congruential generator on wrapping unsigned arithmetic, so a seed gives the same data
// on each run. The shift drops the low bits, which repeat with short periods. Values lie within
// +-1000/997, and dividing by 997 makes most of them inexact in binary, so that differences in
// rounding show.
template <typename T>
std::vector<T> pseudo_random(size_t count, unsigned seed) {
  std::vector<T> v(count);
  unsigned state = seed;
  for (T& e : v) {
    state = state * 1103515245u + 12345u;
    e = static_cast<T>(int((state >> 8) % 2001) - 1000) / T(997);
  }
  return v;
}

TYPED_TEST(MathTest, MatvecMatchesReferenceBitForBit) {
  using T = TypeParam;
  // Row counts around the four-row blocking, with and without unit alpha.
  for (size_t rows : {1u, 3u, 4u, 5u, 7u, 8u, 13u}) {
    for (size_t cols : {1u, 2u, 9u}) {
      for (T alpha : {T(1), T(-0.7)}) {
        for (T beta : {T(0), T(1), T(2.5)}) {
          const std::vector<T> A = pseudo_random<T>(rows * cols, 11 + rows);
          const std::vector<T> x = pseudo_random<T>(cols, 5 + cols);
          std::vector<T> y = pseudo_random<T>(rows, 3);
          // Computed before the call, because matvec overwrites y and the old y enters through
          // beta.
          const std::vector<T> expected = matvec_reference(alpha, A, x, beta, y);
          zorlo::matvec(alpha, A, x, beta, y);
          EXPECT_EQ(y, expected) << this->name() << " rows=" << rows << " cols=" << cols
                                 << " alpha=" << alpha << " beta=" << beta;
        }
      }
    }
  }
}

TYPED_TEST(MathTest, MatvecShapes) {
  using T = TypeParam;
  const std::vector<T> A = {T(1), T(2), T(3), T(4), T(5), T(6)};
  const std::vector<T> x = {T(1), T(0), T(-1)};
  // The old y is shorter than, equal to or longer than the two rows of the result. It must end
  // with two entries, 1 - 3 = -2 and 4 - 6 = -2, and no trace of the 7s.
  for (size_t old_size : {0u, 1u, 2u, 5u}) {
    std::vector<T> y(old_size, T(7));
    zorlo::matvec(A, x, y);
    EXPECT_EQ(y, (std::vector<T>{T(-2), T(-2)})) << this->name() << " old size " << old_size;
  }
  std::vector<T> y(3, T(7));
  // An empty A means zero rows, with or without entries in x: y is emptied and no size error is
  // raised.
  zorlo::matvec(std::vector<T>(), x, y);
  EXPECT_TRUE(y.empty()) << this->name();
  y.assign(3, T(7));
  zorlo::matvec(std::vector<T>(), std::vector<T>(), y);
  EXPECT_TRUE(y.empty()) << this->name();
}

TYPED_TEST(MathTest, MatvecBetaScalesOldOutput) {
  using T = TypeParam;
  const std::vector<T> A = {T(1), T(2), T(3), T(4)};
  const std::vector<T> x = {T(1), T(1)};
  std::vector<T> y = {T(10), T(20)};
  // Row 0 gives 1 * 10 + 2 * (1 + 2) = 16 and row 1 gives 20 + 2 * (3 + 4) = 34.
  zorlo::matvec(T(2), A, x, T(1), y);
  EXPECT_EQ(y, (std::vector<T>{T(16), T(34)})) << this->name();
  // beta = 0 multiplies the old entries, so NaN and infinity turn into NaN.
  y = {std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity()};
  zorlo::matvec(T(1), A, x, T(0), y);
  EXPECT_TRUE(std::isnan(y[0]) && std::isnan(y[1])) << this->name();
  // The short form scales the old output by zero as well, so a NaN left in y survives while the
  // finite 1 vanishes: y[1] = 3 + 4 = 7. Reusing an output vector that may hold NaN needs clearing
  // first.
  y = {std::numeric_limits<T>::quiet_NaN(), T(1), T(1)};
  zorlo::matvec(A, x, y);
  ASSERT_EQ(y.size(), 2u);
  EXPECT_TRUE(std::isnan(y[0])) << this->name();
  EXPECT_EQ(y[1], T(7)) << this->name();
}

TYPED_TEST(MathTest, MatvecSizeErrors) {
  using T = TypeParam;
  std::vector<T> y;
  const int line = this->line(269, 302);
  EXPECT_FATAL(zorlo::matvec(std::vector<T>(7, T(1)), std::vector<T>(3, T(1)), y),
               at("src/math", line) + "matvec size error (A:7, x:3)\n");
  // An empty x is an error when A has entries, unlike the case where both are empty.
  EXPECT_FATAL(zorlo::matvec(T(2), std::vector<T>(3, T(1)), std::vector<T>(), T(1), y),
               at("src/math", line) + "matvec size error (A:3, x:0)\n");
}

// Regression: an output vector that was also an input was resized before the
// product read it, reading past its end.
TYPED_TEST(MathTest, AliasedOutputsReadTheOldInputs) {
  using T = TypeParam;
  std::vector<T> A = {T(1), T(2), T(3), T(4), T(5), T(6)};
  std::vector<T> v = {T(1), T(1), T(1)};
  zorlo::matvec(A, v, v);
  EXPECT_EQ(v, (std::vector<T>{T(6), T(15)})) << this->name();
  const std::vector<T> I3 = {T(1), T(0), T(0), T(0), T(1), T(0), T(0), T(0), T(1)};
  // A is both left factor and output; multiplying by the identity must return it unchanged.
  zorlo::matmul(2u, 3u, 3u, A, I3, A);
  EXPECT_EQ(A, (std::vector<T>{T(1), T(2), T(3), T(4), T(5), T(6)})) << this->name();
  // A is now right factor and output, and shrinks from six entries to three: the column sums 1 +
  // 4, 2 + 5 and 3 + 6.
  zorlo::matmul(1u, 3u, 2u, std::vector<T>{T(1), T(1)}, A, A);
  EXPECT_EQ(A, (std::vector<T>{T(5), T(7), T(9)})) << this->name();
  std::vector<T> I = {T(1), T(0), T(0), T(1)};
  std::vector<T> b = {T(1), T(2)};
  zorlo::solve(I, b, b);
  ASSERT_EQ(b.size(), 2u);
  // The tolerance is loose because the solver is iterative and stops at a residual threshold, not
  // at rounding level.
  EXPECT_NEAR(b[0], T(1), T(1e-3)) << this->name();
  EXPECT_NEAR(b[1], T(2), T(1e-3)) << this->name();
}

TYPED_TEST(MathTest, MatmulMatchesReference) {
  using T = TypeParam;
  const unsigned M = 2, N = 3, K = 4;
  const std::vector<T> A = pseudo_random<T>(M * K, 1);
  const std::vector<T> B = pseudo_random<T>(K * N, 2);
  for (T alpha : {T(1), T(-1.5)}) {
    for (T beta : {T(0), T(0.5)}) {
      std::vector<T> C = pseudo_random<T>(M * N, 3);
      std::vector<T> expected = C;
      for (unsigned i = 0; i < M; ++i) {
        // The whole row is scaled by beta before any product is added, and products are added in
        // increasing k. The exact comparison with matmul depends on this order.
        for (unsigned l = 0; l < N; ++l) expected[i * N + l] = beta * expected[i * N + l];
        for (unsigned k = 0; k < K; ++k) {
          for (unsigned l = 0; l < N; ++l) {
            expected[i * N + l] += (alpha * A[i * K + k]) * B[k * N + l];
          }
        }
      }
      zorlo::matmul(M, N, K, alpha, A, B, beta, C);
      EXPECT_EQ(C, expected) << this->name() << " alpha=" << alpha << " beta=" << beta;
    }
  }
  // A C of the wrong size is no error: it is resized to M * N = 6.
  std::vector<T> C(1, T(5));
  zorlo::matmul(M, N, K, A, B, C);
  EXPECT_EQ(C.size(), 6u) << this->name();
}

TYPED_TEST(MathTest, MatmulWithEmptyInnerDimensionScalesC) {
  using T = TypeParam;
  std::vector<T> C = {T(2), T(4), T(-6)};
  // With K = 0 there are no products, so only beta acts. C grows from three entries to 2 * 2, the
  // new one zero, and is halved.
  zorlo::matmul(2u, 2u, 0u, T(3), std::vector<T>(), std::vector<T>(), T(0.5), C);
  EXPECT_EQ(C, (std::vector<T>{T(1), T(2), T(-3), T(0)})) << this->name();
}

TYPED_TEST(MathTest, MatmulSizeErrors) {
  using T = TypeParam;
  std::vector<T> C;
  EXPECT_FATAL(zorlo::matmul(2u, 3u, 4u, std::vector<T>(9), std::vector<T>(12), C),
               at("src/math", this->line(160, 197)) + "matrix size error (A:9 != M(2)*K(4))\n");
  // A has the right 2 * 4 = 8 entries here, so the check on B is reached.
  EXPECT_FATAL(zorlo::matmul(2u, 3u, 4u, std::vector<T>(8), std::vector<T>(11), C),
               at("src/math", this->line(164, 201)) + "matrix size error (B:11 != K(4)*N(3))\n");
}

// -------------------------------------------------------------------- GCR

template <typename T>
T residual_norm2(const std::vector<T>& A, const std::vector<T>& x, const std::vector<T>& b) {
  // Returns the squared norm, so a limit of 1e-6 in the tests below means a residual norm of 1e-3.
  std::vector<T> Ax;
  zorlo::matvec(A, x, Ax);
  T sum = 0;
  for (size_t i = 0; i < b.size(); ++i) sum += (b[i] - Ax[i]) * (b[i] - Ax[i]);
  return sum;
}

// The starting vector the solver draws from the generator state after srand(seed).
template <typename T>
std::vector<T> random_start(unsigned seed, size_t n) {
  // Reseeds the global generator, which also affects later draws. To reproduce a solver's start,
  // the solver must have been called right after srand with the same seed. Entries lie within
  // +-0.5/n, and the arithmetic is done in T because the result is compared exactly.
  std::srand(seed);
  std::vector<T> x(n);
  const T R = static_cast<T>(2147483647);
  for (T& e : x) e = (static_cast<T>(std::rand()) / R - T(0.5)) / static_cast<T>(n);
  return x;
}

TYPED_TEST(MathTest, GcrSolvesIdentityInOneIteration) {
  using T = TypeParam;
  const std::vector<T> A = {T(1), T(0), T(0), T(1)};
  const std::vector<T> b = {T(1), T(2)};
  std::vector<T> x(7, T(3));
  // One step is enough: the first search direction is the residual r, and A r = r for the
  // identity, so a full step reaches the solution. The seven old entries of x are dropped.
  zorlo::solve_gcr(A, x, b, 1);
  ASSERT_EQ(x.size(), 2u);
  EXPECT_NEAR(x[0], T(1), 4 * this->tol()) << this->name();
  EXPECT_NEAR(x[1], T(2), 4 * this->tol()) << this->name();
}

TYPED_TEST(MathTest, GcrSolvesNonSymmetricSystemWithinNIterations) {
  using T = TypeParam;
  // Symmetric part positive definite, skew part large.
  const std::vector<T> A = {T(4), T(3), T(-1), T(-2), T(5), T(2), T(1), T(-3), T(6)};
  const std::vector<T> b = {T(1), T(-2), T(3)};
  std::vector<T> x;
  // In exact arithmetic GCR finishes such a system in at most n = 3 steps, which the first limit
  // tests. The second checks that a generous limit does not spoil the answer.
  for (unsigned max_iter : {3u, 100u}) {
    zorlo::solve_gcr(A, x, b, max_iter);
    EXPECT_LT(double(residual_norm2(A, x, b)), 1e-6) << this->name() << " max_iter=" << max_iter;
  }
}

TYPED_TEST(MathTest, GcrSolvesLargerSystem) {
  using T = TypeParam;
  const size_t n = 40;
  std::vector<T> A = pseudo_random<T>(n * n, 9);
  // Off-diagonal magnitudes average about 0.5, so the 39 in a row add up to around 20 against a
  // diagonal near 40. That dominance makes the system well conditioned.
  for (size_t i = 0; i < n; ++i) A[i * n + i] += T(n);
  const std::vector<T> b = pseudo_random<T>(n, 4);
  std::vector<T> x;
  zorlo::solve(A, x, b);
  ASSERT_EQ(x.size(), n);
  EXPECT_LT(double(residual_norm2(A, x, b)), 1e-5) << this->name();
}

TYPED_TEST(MathTest, GcrRandomStartAndReproducibility) {
  using T = TypeParam;
  const std::vector<T> A = {T(2), T(1), T(0), T(1), T(3), T(1), T(0), T(1), T(4)};
  const std::vector<T> b = {T(1), T(2), T(3)};
  // The 100s must not influence the result: x is output only, not a starting guess.
  std::vector<T> x(3, T(100));
  std::srand(12345);
  zorlo::solve_gcr(A, x, b, 0);
  EXPECT_EQ(x, random_start<T>(12345, 3)) << this->name() << ": max_iter 0 keeps the start";
  for (T e : x) EXPECT_LE(std::abs(e), T(0.5) / 3) << this->name();

  std::vector<T> first, second, third;
  std::srand(77);
  zorlo::solve(A, first, b);
  std::srand(77);
  zorlo::solve(A, second, b);
  // No reseeding before this call, so it continues the random sequence and starts elsewhere. The
  // answers differ in their last digits but solve the same system.
  zorlo::solve(A, third, b);
  EXPECT_EQ(first, second) << this->name();
  EXPECT_NE(first, third) << this->name() << ": the next call draws a new start";
  EXPECT_LT(double(residual_norm2(A, third, b)), 1e-6) << this->name();
}

TYPED_TEST(MathTest, GcrThresholdIsAbsolute) {
  using T = TypeParam;
  const size_t n = 5;
  std::vector<T> A(n * n, T(0));
  // The solution is all ones, but the start has entries within +-0.1, so its squared residual is
  // at most 5 * (1.1e-4)^2, about 6e-8. That already meets the stopping test and the start comes
  // back untouched. A system with small entries can thus return unsolved unless it is scaled up
  // first.
  for (size_t i = 0; i < n; ++i) A[i * n + i] = T(1e-4);
  const std::vector<T> b(n, T(1e-4));
  std::vector<T> x;
  std::srand(4242);
  zorlo::solve(A, x, b);
  EXPECT_EQ(x, random_start<T>(4242, n)) << this->name();
}

TYPED_TEST(MathTest, GcrEmptySystemGivesEmptyX) {
  using T = TypeParam;
  std::vector<T> x(4, T(1));
  zorlo::solve(std::vector<T>(), x, std::vector<T>());
  EXPECT_TRUE(x.empty()) << this->name();
}

TYPED_TEST(MathTest, GcrSizeErrors) {
  using T = TypeParam;
  std::vector<T> x;
  const std::vector<T> b(2, T(1));
  // The row count in the message is the integer quotient 5 / 2 = 2, so it looks square although
  // one entry is left over.
  EXPECT_FATAL(zorlo::solve(std::vector<T>(5, T(1)), x, b),
               at("src/math", 375) + "A size error A(2,2), b(2)\n");
  EXPECT_FATAL(zorlo::solve_gcr(std::vector<T>(6, T(1)), x, b, 10),
               at("src/math", 375) + "A size error A(3,2), b(2)\n");
  // An empty b with a non-empty A is reported as 0 by 0, without dividing by the zero size.
  EXPECT_FATAL(zorlo::solve(std::vector<T>(4, T(1)), x, std::vector<T>()),
               at("src/math", 375) + "A size error A(0,0), b(0)\n");
}

}  // namespace
