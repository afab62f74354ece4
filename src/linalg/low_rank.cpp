// Truncated singular value decomposition (linalg/low_rank.hpp).
#include "low_rank.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace zorlo {
namespace low_rank {

namespace {

// Rotations stop once every pair of columns is orthogonal to this relative
// accuracy; the sweep limit is never reached in practice (Jacobi converges
// quadratically) but bounds the work on any input.
constexpr double kOrthogonality = 4 * std::numeric_limits<double>::epsilon();
constexpr int kMaxSweeps = 80;

// The QR stops once the columns left hold this fraction of the threshold, so
// that what it drops moves no kept singular value by more than a tenth of
// the threshold (and the error of the cut by at most as much).
constexpr double kRangeMargin = 0.1;

double squared_norm(const double* x, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += x[i] * x[i];
  return sum;
}

}  // namespace

Svd jacobi_svd(std::size_t m, std::size_t n, const double* A) {
  if (m < n) {
    throw std::invalid_argument("jacobi_svd: " + std::to_string(m) + " rows < " +
                                std::to_string(n) + " columns");
  }
  // Columns stored contiguously: G holds A, then A V, then U diag(s).
  std::vector<double> G(m * n), W(n * n, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) G[j * m + i] = A[i * n + j];
  }
  for (std::size_t j = 0; j < n; ++j) W[j * n + j] = 1;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (std::size_t p = 0; p + 1 < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        double* gp = G.data() + p * m;
        double* gq = G.data() + q * m;
        double alpha = 0, beta = 0, gamma = 0;
        for (std::size_t i = 0; i < m; ++i) {
          alpha += gp[i] * gp[i];
          beta += gq[i] * gq[i];
          gamma += gp[i] * gq[i];
        }
        if (alpha == 0 || beta == 0 || std::abs(gamma) <= kOrthogonality * std::sqrt(alpha * beta)) {
          continue;
        }
        rotated = true;
        const double zeta = (beta - alpha) / (2 * gamma);
        const double t = (zeta >= 0 ? 1.0 : -1.0) / (std::abs(zeta) + std::sqrt(1 + zeta * zeta));
        const double c = 1 / std::sqrt(1 + t * t);
        const double s = c * t;
        for (std::size_t i = 0; i < m; ++i) {
          const double x = gp[i], y = gq[i];
          gp[i] = c * x - s * y;
          gq[i] = s * x + c * y;
        }
        double* wp = W.data() + p * n;
        double* wq = W.data() + q * n;
        for (std::size_t i = 0; i < n; ++i) {
          const double x = wp[i], y = wq[i];
          wp[i] = c * x - s * y;
          wq[i] = s * x + c * y;
        }
      }
    }
    if (!rotated) break;
  }
  std::vector<double> norm(n);
  for (std::size_t j = 0; j < n; ++j) norm[j] = std::sqrt(squared_norm(G.data() + j * m, m));
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return norm[a] > norm[b]; });
  Svd out;
  out.rows = m;
  out.cols = n;
  out.rank = n;
  out.U.assign(m * n, 0.0);
  out.s.resize(n);
  out.V.resize(n * n);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t j = order[r];
    out.s[r] = norm[j];
    if (norm[j] > 0) {
      for (std::size_t i = 0; i < m; ++i) out.U[i * n + r] = G[j * m + i] / norm[j];
    }
    for (std::size_t i = 0; i < n; ++i) out.V[i * n + r] = W[j * n + i];
  }
  return out;
}

namespace {

// The first rank-revealing steps of a Householder QR with column pivoting
// of an m x n matrix, stopped once the columns left are negligible.
struct PivotedQr {
  std::vector<double> R;                        // column j at R[j * m]
  std::vector<std::size_t> column;              // A's column at each position
  std::vector<std::vector<double>> reflector;   // unit Householder vectors
  std::size_t steps() const { return reflector.size(); }
};

void check_truncation_input(std::size_t m, std::size_t n, const double* A,
                            double relative_tolerance) {
  if (!(relative_tolerance >= 0) || !std::isfinite(relative_tolerance)) {
    throw std::invalid_argument("truncated_svd: relative tolerance " +
                                std::to_string(relative_tolerance) +
                                " must be finite and at least 0");
  }
  for (std::size_t i = 0; i < m * n; ++i) {
    if (!std::isfinite(A[i])) {
      throw std::invalid_argument("truncated_svd: entry " + std::to_string(i) + " is not finite");
    }
  }
}

// Reflects the part of column c below row k across the hyperplane of v.
void reflect(const std::vector<double>& v, double* c) {
  double d = 0;
  for (std::size_t i = 0; i < v.size(); ++i) d += v[i] * c[i];
  for (std::size_t i = 0; i < v.size(); ++i) c[i] -= 2 * d * v[i];
}

PivotedQr pivoted_qr(std::size_t m, std::size_t n, const double* A, double relative_tolerance) {
  PivotedQr qr;
  qr.R.resize(m * n);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) qr.R[j * m + i] = A[i * n + j];
  }
  qr.column.resize(n);
  std::iota(qr.column.begin(), qr.column.end(), std::size_t(0));
  std::vector<double>& R = qr.R;
  std::vector<double> left(n);
  double stop = -1;  // squared norm of the columns left below which the QR stops
  for (std::size_t k = 0; k < std::min(m, n); ++k) {
    // The norms of what is left of every column, computed afresh (a downdated
    // norm loses its digits exactly when the columns become negligible).
    double total = 0;
    std::size_t pivot = k;
    for (std::size_t j = k; j < n; ++j) {
      left[j] = squared_norm(R.data() + j * m + k, m - k);
      total += left[j];
      if (left[j] > left[pivot]) pivot = j;
    }
    if (k == 0) {
      // The largest column norm is a lower bound of the largest singular value.
      const double bound = std::sqrt(left[pivot]) * relative_tolerance * kRangeMargin;
      stop = bound * bound;
    }
    if (total == 0 || total <= stop) break;
    if (pivot != k) {
      std::swap_ranges(R.begin() + k * m, R.begin() + (k + 1) * m, R.begin() + pivot * m);
      std::swap(qr.column[k], qr.column[pivot]);
    }
    double* x = R.data() + k * m + k;
    const std::size_t len = m - k;
    const double norm = std::sqrt(left[pivot]);
    const double alpha = x[0] >= 0 ? -norm : norm;
    std::vector<double> v(x, x + len);
    v[0] -= alpha;
    const double vnorm = std::sqrt(squared_norm(v.data(), len));
    for (double& e : v) e /= vnorm;
    for (std::size_t j = k + 1; j < n; ++j) reflect(v, R.data() + j * m + k);
    x[0] = alpha;
    std::fill(x + 1, x + len, 0.0);
    qr.reflector.push_back(std::move(v));
  }
  return qr;
}

// Q (m x k, column j at Q[j * m]): the reflectors applied to the first k
// columns of the identity.
std::vector<double> orthonormal_factor(std::size_t m, const PivotedQr& qr) {
  const std::size_t k = qr.steps();
  std::vector<double> Q(k * m, 0.0);
  for (std::size_t j = 0; j < k; ++j) Q[j * m + j] = 1;
  for (std::size_t r = k; r-- > 0;) {
    for (std::size_t j = 0; j < k; ++j) reflect(qr.reflector[r], Q.data() + j * m + r);
  }
  return Q;
}

}  // namespace

Svd truncated_svd(std::size_t m, std::size_t n, const double* A, double relative_tolerance) {
  check_truncation_input(m, n, A, relative_tolerance);
  Svd out;
  out.rows = m;
  out.cols = n;
  const PivotedQr qr = pivoted_qr(m, n, A, relative_tolerance);
  const std::size_t k = qr.steps();
  if (k == 0) return out;
  const std::vector<double> Q = orthonormal_factor(m, qr);
  // B^T (n x k, row-major) with B the first k rows of R in A's column order.
  std::vector<double> Bt(n * k);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t r = 0; r < k; ++r) Bt[qr.column[j] * k + r] = qr.R[j * m + r];
  }
  // B^T = W S Z^T, so A ≈ Q B = (Q Z) S W^T.
  const Svd small = jacobi_svd(n, k, Bt.data());
  std::size_t rank = 0;
  while (rank < k && small.s[rank] > 0 && small.s[rank] > relative_tolerance * small.s[0]) ++rank;
  out.rank = rank;
  out.s.assign(small.s.begin(), small.s.begin() + rank);
  out.U.assign(m * rank, 0.0);
  out.V.resize(n * rank);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t r = 0; r < rank; ++r) {
      double sum = 0;
      for (std::size_t j = 0; j < k; ++j) sum += Q[j * m + i] * small.V[j * k + r];
      out.U[i * rank + r] = sum;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t r = 0; r < rank; ++r) out.V[i * rank + r] = small.U[i * k + r];
  }
  return out;
}

}  // namespace low_rank
}  // namespace zorlo
