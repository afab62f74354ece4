// Free numerical functions: Chebyshev polynomials, dense vector and matrix
// kernels on row-major storage, and the GCR linear solver.
#pragma once

#include <cstddef>
#include <vector>

namespace zorlo {

// T_n(x) = cos(n * acos(x)) for x in [-1, 1], n >= 0.
template <typename T>
T Chebyshev(int n, T x);
// S_n(x, y) = 1/n + (2/n) * sum_{k=1}^{n-1} T_k(x) T_k(y), n > 0.
template <typename T>
T SChebyshev(int n, T x, T y);

template <typename T>
void copy(unsigned int n, const T* x, T* y);
template <typename T>
T dot(unsigned int n, const T* x, const T* y);

// y += A x for an N x N row-major A: the full matvec with alpha = beta = 1,
// whose scalings by 1 are exact, term by term in the same order.
template <typename T>
void add_matvec(std::size_t N, const T* A, const T* x, T* y) {
  for (std::size_t r = 0; r < N; ++r) {
    const T* row = A + r * N;
    T sum = y[r];
    for (std::size_t s = 0; s < N; ++s) sum += row[s] * x[s];
    y[r] = sum;
  }
}
template <typename T>
T dot(const std::vector<T>& x, const std::vector<T>& y);
// y = alpha * x + y.
template <typename T>
void axpy(T alpha, const std::vector<T>& x, std::vector<T>& y);
// y = beta * y + alpha * A * x, A row-major with length(x) columns.
template <typename T>
void matvec(T alpha, const std::vector<T>& A, const std::vector<T>& x, T beta,
            std::vector<T>& y);
template <typename T>
void matvec(const std::vector<T>& A, const std::vector<T>& x, std::vector<T>& y);
// C = beta * C + alpha * A * B with A of M x K, B of K x N, C of M x N.
template <typename T>
void matmul(unsigned int M, unsigned int N, unsigned int K, T alpha, const std::vector<T>& A,
            const std::vector<T>& B, T beta, std::vector<T>& C);
template <typename T>
void matmul(unsigned int M, unsigned int N, unsigned int K, const std::vector<T>& A,
            const std::vector<T>& B, std::vector<T>& C);

// Solves A x = b by GCR with full orthogonalisation from a random start,
// at most min(max_iter, n) iterations, until |r|^2 < 1e-6.
template <typename T>
void solve_gcr(const std::vector<T>& A, std::vector<T>& x, const std::vector<T>& b,
               unsigned int max_iter);
template <typename T>
void solve(const std::vector<T>& A, std::vector<T>& x, const std::vector<T>& b);

}  // namespace zorlo
