// Free numerical functions: Chebyshev polynomials, dense vector and matrix
// kernels on row-major storage, and the GCR linear solver.
#include "math.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "../base/fatal.hpp"

namespace zorlo {

namespace {

constexpr const char* kPath = "src/math";

// The float and double matrix products report their size errors on lines of
// their own, so the line depends on the value type.
template <typename T>
constexpr int type_line(int double_line, int float_line) {
  return std::is_same<T, float>::value ? float_line : double_line;
}

// Sum of x[k] * y[k] in increasing k. The restrict qualifiers let the
// compiler keep both streams in registers without aliasing reloads.
template <typename T>
inline T dot_kernel(std::size_t n, const T* __restrict x, const T* __restrict y) {
  T sum = 0;
  for (std::size_t k = 0; k < n; ++k) sum += x[k] * y[k];
  return sum;
}

// y[i] = beta * y[i] + sum_j (alpha * A[i*m + j]) * x[j] for n rows. Four
// rows run side by side: each keeps its own sequential sum, so the order of
// accumulation per row is unchanged while the four chains overlap. With
// kUnitAlpha the scaling of A is skipped: 1 * a == a exactly.
template <bool kUnitAlpha, typename T>
void matvec_rows(std::size_t n, std::size_t m, T alpha, const T* __restrict A,
                 const T* __restrict x, T beta, T* __restrict y) {
  const auto scaled = [alpha](T a) { return kUnitAlpha ? a : alpha * a; };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const T* a0 = A + i * m;
    const T* a1 = a0 + m;
    const T* a2 = a1 + m;
    const T* a3 = a2 + m;
    T s0 = beta * y[i], s1 = beta * y[i + 1], s2 = beta * y[i + 2], s3 = beta * y[i + 3];
    for (std::size_t j = 0; j < m; ++j) {
      const T xj = x[j];
      s0 += scaled(a0[j]) * xj;
      s1 += scaled(a1[j]) * xj;
      s2 += scaled(a2[j]) * xj;
      s3 += scaled(a3[j]) * xj;
    }
    y[i] = s0;
    y[i + 1] = s1;
    y[i + 2] = s2;
    y[i + 3] = s3;
  }
  for (; i < n; ++i) {
    const T* a = A + i * m;
    T s = beta * y[i];
    for (std::size_t j = 0; j < m; ++j) s += scaled(a[j]) * x[j];
    y[i] = s;
  }
}

template <typename T>
void matvec_kernel(std::size_t n, std::size_t m, T alpha, const T* A, const T* x, T beta, T* y) {
  if (alpha == T(1)) {
    matvec_rows<true>(n, m, alpha, A, x, beta, y);
  } else {
    matvec_rows<false>(n, m, alpha, A, x, beta, y);
  }
}

}  // namespace

// Always the trigonometric form, so that every degree costs one acos and one
// cos and float results follow the same rounding steps as double ones.
template <typename T>
T Chebyshev(int n, T x) {
  if (x < T(-1) || x > T(1)) {
    fatal(kPath, 17, "Chebyshev input should be in [-1.0, 1.0] but %lf\n",
          static_cast<double>(x));
  }
  if (n < 0) fatal(kPath, 21, "Chebyshev dim should be >= 0 but %d\n", n);
  const T angle = static_cast<T>(std::acos(static_cast<double>(x)));
  return static_cast<T>(std::cos(static_cast<double>(n * angle)));
}

template <typename T>
T SChebyshev(int n, T x, T y) {
  if (x < T(-1) || x > T(1)) {
    fatal(kPath, 34, "SChebyshev input x should be in [-1.0, 1.0] but %lf\n",
          static_cast<double>(x));
  }
  if (y < T(-1) || y > T(1)) {
    fatal(kPath, 38, "SChebyshev input y should be in [-1.0, 1.0] but %lf\n",
          static_cast<double>(y));
  }
  if (n <= 0) fatal(kPath, 42, "SChebyshev dim should be > 0 but %d\n", n);
  T s = T(1) / static_cast<T>(n);
  if (n == 1) return s;
  const T c = static_cast<T>(2.0 / n);
  for (int k = 1; k < n; ++k) {
    const T a = Chebyshev(k, x);
    const T b = Chebyshev(k, y);
    s = s + b * (c * a);
  }
  return s;
}

template <typename T>
void copy(unsigned int n, const T* x, T* y) {
  for (unsigned int k = 0; k < n; ++k) y[k] = x[k];
}

template <typename T>
T dot(unsigned int n, const T* x, const T* y) {
  return dot_kernel<T>(n, x, y);
}

template <typename T>
T dot(const std::vector<T>& x, const std::vector<T>& y) {
  if (x.size() != y.size()) {
    fatal(kPath, 346, "dot size error x(%zu)!=y(%zu)\n", x.size(), y.size());
  }
  return dot_kernel<T>(x.size(), x.data(), y.data());
}

template <typename T>
void axpy(T alpha, const std::vector<T>& x, std::vector<T>& y) {
  if (x.size() != y.size()) {
    fatal(kPath, 359, "dot size error x(%zu)!=y(%zu)\n", x.size(), y.size());
  }
  const std::size_t n = x.size();
  const T* xs = x.data();
  T* ys = y.data();
  for (std::size_t k = 0; k < n; ++k) ys[k] = alpha * xs[k] + ys[k];
}

template <typename T>
void matvec(T alpha, const std::vector<T>& A, const std::vector<T>& x, T beta,
            std::vector<T>& y) {
  // An output that is also an input would be resized under the reads.
  if (&y == &A || &y == &x) {
    std::vector<T> out = y;
    matvec(alpha, A, x, beta, out);
    y.swap(out);
    return;
  }
  const std::size_t m = x.size();
  // An empty x gives no row count: only an empty A matches it.
  const std::size_t n = m == 0 ? 0 : A.size() / m;
  if (n * m != A.size()) {
    fatal(kPath, type_line<T>(269, 302), "matvec size error (A:%zu, x:%zu)\n", A.size(), m);
  }
  y.resize(n);
  if (n == 0) return;
  matvec_kernel<T>(n, m, alpha, A.data(), x.data(), beta, y.data());
}

template <typename T>
void matvec(const std::vector<T>& A, const std::vector<T>& x, std::vector<T>& y) {
  matvec<T>(T(1), A, x, T(0), y);
}

template <typename T>
void matmul(unsigned int M, unsigned int N, unsigned int K, T alpha, const std::vector<T>& A,
            const std::vector<T>& B, T beta, std::vector<T>& C) {
  if (&C == &A || &C == &B) {
    std::vector<T> out = C;
    matmul(M, N, K, alpha, A, B, beta, out);
    C.swap(out);
    return;
  }
  // Products of two 32-bit counts cannot overflow 64 bits.
  const std::size_t rows = M, cols = N, inner = K;
  if (A.size() != rows * inner) {
    fatal(kPath, type_line<T>(160, 197), "matrix size error (A:%zu != M(%zu)*K(%zu))\n",
          A.size(), rows, inner);
  }
  if (B.size() != inner * cols) {
    fatal(kPath, type_line<T>(164, 201), "matrix size error (B:%zu != K(%zu)*N(%zu))\n",
          B.size(), inner, cols);
  }
  C.resize(rows * cols);
  const T* __restrict a = A.data();
  const T* __restrict b = B.data();
  T* __restrict c = C.data();
  for (std::size_t i = 0; i < rows; ++i) {
    T* __restrict ci = c + i * cols;
    for (std::size_t l = 0; l < cols; ++l) ci[l] = beta * ci[l];
    for (std::size_t k = 0; k < inner; ++k) {
      const T aik = alpha * a[i * inner + k];
      const T* __restrict bk = b + k * cols;
      for (std::size_t l = 0; l < cols; ++l) ci[l] += aik * bk[l];
    }
  }
}

template <typename T>
void matmul(unsigned int M, unsigned int N, unsigned int K, const std::vector<T>& A,
            const std::vector<T>& B, std::vector<T>& C) {
  matmul<T>(M, N, K, T(1), A, B, T(0), C);
}

template <typename T>
void solve_gcr(const std::vector<T>& A, std::vector<T>& x, const std::vector<T>& b,
               unsigned int max_iter) {
  if (&x == &A || &x == &b) {
    std::vector<T> out;
    solve_gcr(A, out, b, max_iter);
    x.swap(out);
    return;
  }
  const std::size_t n = b.size();
  // n * n is compared only when it cannot wrap; a wrapped product would let
  // a short A pass.
  const bool square = n == 0 ? A.empty()
                             : (n <= SIZE_MAX / n && A.size() == n * n);
  if (!square) {
    fatal(kPath, 375, "A size error A(%zu,%zu), b(%zu)\n", n == 0 ? std::size_t(0) : A.size() / n,
          n, n);
  }
  if (n == 0) {
    x.clear();
    return;
  }
  // The stopping test is absolute and made in double for both precisions.
  const auto converged = [](const std::vector<T>& res) {
    return static_cast<double>(dot(res, res)) < 1e-06;
  };
  std::vector<T> r = b;

  // The previous x is never a starting point: every call draws a fresh one
  // from the process-wide generator.
  x.resize(n);
  const T R = static_cast<T>(2147483647);
  const T count = static_cast<T>(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = (static_cast<T>(std::rand()) / R - T(0.5)) / count;
  }

  std::vector<T> Ax;
  matvec(A, x, Ax);
  for (std::size_t i = 0; i < n; ++i) r[i] = r[i] - Ax[i];
  std::vector<T> p = r;
  if (converged(r)) return;

  const std::size_t K = std::min<std::size_t>(max_iter, n);
  std::vector<std::vector<T>> directions, images;
  std::vector<T> deltas;
  directions.reserve(K);
  images.reserve(K);
  deltas.reserve(K);
  std::vector<T> q, s;
  for (std::size_t k = 0; k < K; ++k) {
    matvec(A, p, q);
    directions.push_back(p);
    images.push_back(q);
    const T delta = dot(q, q);
    deltas.push_back(delta);
    const T alpha = dot(r, q) / delta;
    axpy(alpha, p, x);
    axpy(-alpha, q, r);
    if (converged(r)) return;
    matvec(A, r, s);
    p = r;
    for (std::size_t i = 0; i <= k; ++i) {
      const T beta = -dot(s, images[i]) / deltas[i];
      axpy(beta, directions[i], p);
    }
  }
}

template <typename T>
void solve(const std::vector<T>& A, std::vector<T>& x, const std::vector<T>& b) {
  solve_gcr(A, x, b, 100);
}

#define ZORLO_MATH_INSTANTIATE(T)                                                          \
  template T Chebyshev<T>(int, T);                                                         \
  template T SChebyshev<T>(int, T, T);                                                     \
  template void copy<T>(unsigned int, const T*, T*);                                       \
  template T dot<T>(unsigned int, const T*, const T*);                                     \
  template T dot<T>(const std::vector<T>&, const std::vector<T>&);                         \
  template void axpy<T>(T, const std::vector<T>&, std::vector<T>&);                        \
  template void matvec<T>(T, const std::vector<T>&, const std::vector<T>&, T,              \
                          std::vector<T>&);                                                \
  template void matvec<T>(const std::vector<T>&, const std::vector<T>&, std::vector<T>&);  \
  template void matmul<T>(unsigned int, unsigned int, unsigned int, T,                     \
                          const std::vector<T>&, const std::vector<T>&, T,                 \
                          std::vector<T>&);                                                \
  template void matmul<T>(unsigned int, unsigned int, unsigned int, const std::vector<T>&, \
                          const std::vector<T>&, std::vector<T>&);                         \
  template void solve_gcr<T>(const std::vector<T>&, std::vector<T>&, const std::vector<T>&, \
                             unsigned int);                                                \
  template void solve<T>(const std::vector<T>&, std::vector<T>&, const std::vector<T>&);

ZORLO_MATH_INSTANTIATE(float)
ZORLO_MATH_INSTANTIATE(double)

}  // namespace zorlo
