// Low-rank factors of a dense matrix, in double: a truncated singular value
// decomposition A ≈ U diag(s) V^T that keeps the singular values above a
// relative threshold.
//
// The matrices compressed here (translation operators between boxes) have a
// rank far below their size, so the decomposition first finds their range
// with a Householder QR of pivoted columns, stopped once the columns left are
// negligible against the threshold, and then takes the singular value
// decomposition of the small triangular factor by one-sided Jacobi rotations,
// which are accurate to the last singular value.
#pragma once

#include <cstddef>
#include <vector>

namespace zorlo {
namespace low_rank {

// A ≈ U diag(s) V^T with U m x rank and V n x rank (row-major, orthonormal
// columns) and s in decreasing order.
struct Svd {
  std::size_t rows = 0, cols = 0, rank = 0;
  std::vector<double> U, s, V;
};

// The singular value decomposition of the m x n row-major matrix A, cut to
// the singular values above relative_tolerance times the largest one (every
// one when relative_tolerance is 0). The kept singular values and the error
// of the cut are exact to a tenth of the threshold. Rank 0 when A is zero.
// Refuses a matrix with a non-finite entry and a negative or non-finite
// tolerance (std::invalid_argument).
Svd truncated_svd(std::size_t m, std::size_t n, const double* A, double relative_tolerance);

// The complete thin decomposition of a matrix of m >= n by one-sided Jacobi:
// U m x n, s (n values, decreasing, zeros included), V n x n; the columns of
// U that belong to zero singular values are zero.
Svd jacobi_svd(std::size_t m, std::size_t n, const double* A);

}  // namespace low_rank
}  // namespace zorlo
