// The truncated singular value decomposition: reconstruction, orthogonal
// factors, and the rank cut at a relative threshold, on matrices whose
// singular values are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "linalg/low_rank.hpp"

namespace {

using zorlo::low_rank::Svd;

// A random m x k matrix with orthonormal columns (Gram-Schmidt, twice).
std::vector<double> orthonormal_columns(std::size_t m, std::size_t k, std::mt19937& engine) {
  std::normal_distribution<double> normal;
  std::vector<double> Q(m * k);
  for (double& q : Q) q = normal(engine);
  for (std::size_t j = 0; j < k; ++j) {
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < j; ++i) {
        double d = 0;
        for (std::size_t r = 0; r < m; ++r) d += Q[r * k + i] * Q[r * k + j];
        for (std::size_t r = 0; r < m; ++r) Q[r * k + j] -= d * Q[r * k + i];
      }
    }
    double norm = 0;
    for (std::size_t r = 0; r < m; ++r) norm += Q[r * k + j] * Q[r * k + j];
    for (std::size_t r = 0; r < m; ++r) Q[r * k + j] /= std::sqrt(norm);
  }
  return Q;
}

// X diag(s) Y^T for X m x k, Y n x k.
std::vector<double> product(std::size_t m, std::size_t n, const std::vector<double>& X,
                            const std::vector<double>& s, const std::vector<double>& Y) {
  const std::size_t k = s.size();
  std::vector<double> A(m * n, 0.0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t r = 0; r < k; ++r) A[i * n + j] += X[i * k + r] * s[r] * Y[j * k + r];
  return A;
}

// A matrix with the singular values s (decreasing), random singular vectors.
std::vector<double> with_singular_values(std::size_t m, std::size_t n,
                                         const std::vector<double>& s, unsigned seed) {
  std::mt19937 engine(seed);
  return product(m, n, orthonormal_columns(m, s.size(), engine), s,
                 orthonormal_columns(n, s.size(), engine));
}

double largest_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// max |X^T X - I| over the k columns of the m x k matrix X.
double departure_from_orthonormal(std::size_t m, std::size_t k, const std::vector<double>& X) {
  double d = 0;
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = 0; b < k; ++b) {
      double dot = 0;
      for (std::size_t r = 0; r < m; ++r) dot += X[r * k + a] * X[r * k + b];
      d = std::max(d, std::abs(dot - (a == b ? 1.0 : 0.0)));
    }
  }
  return d;
}

void expect_valid(const Svd& svd, const std::vector<double>& A, double reconstruction,
                  const std::string& label) {
  SCOPED_TRACE(label);
  EXPECT_LT(departure_from_orthonormal(svd.rows, svd.rank, svd.U), 1e-13);
  EXPECT_LT(departure_from_orthonormal(svd.cols, svd.rank, svd.V), 1e-13);
  for (std::size_t r = 1; r < svd.rank; ++r) EXPECT_GE(svd.s[r - 1], svd.s[r]);
  EXPECT_LE(largest_difference(product(svd.rows, svd.cols, svd.U, svd.s, svd.V), A),
            reconstruction);
}

TEST(LowRank, JacobiDecomposesSquareAndTallMatricesToRounding) {
  for (std::size_t m : {1, 7, 40}) {
    for (std::size_t n : {std::size_t(1), std::min<std::size_t>(m, 5), m}) {
      std::mt19937 engine(static_cast<unsigned>(m * 100 + n));
      std::normal_distribution<double> normal;
      std::vector<double> A(m * n);
      for (double& a : A) a = normal(engine);
      const Svd svd = zorlo::low_rank::jacobi_svd(m, n, A.data());
      ASSERT_EQ(svd.rank, n);
      expect_valid(svd, A, 1e-13, "m " + std::to_string(m) + ", n " + std::to_string(n));
    }
  }
}

TEST(LowRank, JacobiFindsKnownSingularValuesAcrossTwelveDecades) {
  std::vector<double> s;
  for (int j = 0; j < 13; ++j) s.push_back(std::pow(10.0, -j));
  const std::vector<double> A = with_singular_values(30, 13, s, 3);
  const Svd svd = zorlo::low_rank::jacobi_svd(30, 13, A.data());
  // The smallest ones are resolved to the rounding of A itself, far below the
  // largest singular value.
  for (std::size_t r = 0; r < s.size(); ++r) EXPECT_NEAR(svd.s[r], s[r], 1e-14) << r;
}

TEST(LowRank, RankIsCutAtTheRelativeThreshold) {
  // Singular values 2^-j: the cut keeps exactly those above tol * s_0.
  std::vector<double> s;
  for (int j = 0; j < 30; ++j) s.push_back(std::ldexp(1.0, -j));
  for (std::size_t m : {60, 35}) {
    const std::size_t n = 95 - m;
    const std::vector<double> A = with_singular_values(m, n, s, static_cast<unsigned>(m));
    for (int cut : {0, 5, 20, 29}) {
      const double tolerance = std::ldexp(1.0, -cut) * 0.75;
      const Svd svd = zorlo::low_rank::truncated_svd(m, n, A.data(), tolerance);
      ASSERT_EQ(svd.rank, std::size_t(cut + 1)) << "m " << m << ", cut " << cut;
      // Kept values to a tenth of the threshold; the error is the first
      // singular value cut, give or take as much.
      for (std::size_t r = 0; r < svd.rank; ++r) {
        EXPECT_NEAR(svd.s[r], s[r], 0.1 * tolerance + 1e-13);
      }
      expect_valid(svd, A, cut + 1 < 30 ? s[cut + 1] + 0.1 * tolerance : 1e-13,
                   "m " + std::to_string(m) + ", cut " + std::to_string(cut));
    }
  }
}

TEST(LowRank, ExactRankAndZeroMatrices) {
  const std::vector<double> s = {5, 3, 1e-3};
  const std::vector<double> A = with_singular_values(20, 12, s, 9);
  const Svd three = zorlo::low_rank::truncated_svd(20, 12, A.data(), 1e-12);
  EXPECT_EQ(three.rank, 3u);
  expect_valid(three, A, 1e-13, "rank 3");
  // Tolerance 0 keeps the rounding-level values too.
  const Svd all = zorlo::low_rank::truncated_svd(20, 12, A.data(), 0);
  EXPECT_GE(all.rank, 3u);
  expect_valid(all, A, 1e-13, "rank 3, tolerance 0");

  const std::vector<double> zero(6 * 4, 0.0);
  const Svd none = zorlo::low_rank::truncated_svd(6, 4, zero.data(), 1e-8);
  EXPECT_EQ(none.rank, 0u);
  EXPECT_TRUE(none.U.empty() && none.s.empty() && none.V.empty());
}

TEST(LowRank, RefusesNonFiniteEntriesAndBadTolerances) {
  std::vector<double> A(9, 1.0);
  A[4] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(zorlo::low_rank::truncated_svd(3, 3, A.data(), 1e-6), std::invalid_argument);
  A[4] = 1;
  for (double bad : {-1e-3, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(zorlo::low_rank::truncated_svd(3, 3, A.data(), bad), std::invalid_argument);
  }
  EXPECT_THROW(zorlo::low_rank::jacobi_svd(2, 3, A.data()), std::invalid_argument);
}

}  // namespace
