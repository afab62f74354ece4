// CHEBYSHEV_APPROX<T, D>: interpolation of a function on [-1, 1]^D by a
// tensor-product Chebyshev series, fitted with the GCR solver.
#include "chebyshev_approx.hpp"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "math.hpp"
#include "../base/instances.hpp"

namespace zorlo {

template <typename T, unsigned D>
CHEBYSHEV_APPROX<T, D>::CHEBYSHEV_APPROX()
    : order(0),
      fn([](const std::array<T, D>& x) {
        T sum = 0;
        for (unsigned k = 0; k < D; ++k) sum += x[k] * x[k];
        return sum;
      }),
      num_coef(0) {}

template <typename T, unsigned D>
void CHEBYSHEV_APPROX<T, D>::initialize() {
  if (order < 0) {
    throw std::invalid_argument("CHEBYSHEV_APPROX::initialize: order must be >= 0 but is " +
                                std::to_string(order));
  }
  const std::size_t n = static_cast<std::size_t>(order) + 1;
  // N must fit the int num_coef; N * N then fits 64 bits.
  std::uint64_t total = 1;
  for (unsigned a = 0; a < D; ++a) {
    total *= n;
    if (total > static_cast<std::uint64_t>(INT_MAX)) {
      throw std::length_error("CHEBYSHEV_APPROX::initialize: (order + 1)^D is too large for order " +
                              std::to_string(order));
    }
  }
  const std::size_t N = static_cast<std::size_t>(total);
  std::vector<T> C(N * N);
  std::vector<T> f(N);

  std::vector<T> xi(n);
  for (std::size_t i = 0; i < n; ++i) {
    xi[i] = static_cast<T>(
        std::cos((static_cast<double>(2 * i + 1) / static_cast<double>(2 * n)) * 3.141592653589793));
  }
  // Every factor of the collocation matrix is T_d at a point xi_i: an n x n
  // table, computed once by Chebyshev, replaces N * N * D evaluations.
  std::vector<T> table(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t d = 0; d < n; ++d) table[i * n + d] = Chebyshev(static_cast<int>(d), xi[i]);
  }

  std::array<std::size_t, D> sample{};  // multi-index of sample k, first axis fastest
  std::array<T, D> point;
  for (std::size_t k = 0; k < N; ++k) {
    for (unsigned a = 0; a < D; ++a) point[a] = xi[sample[a]];
    f[k] = fn(point);
    std::array<std::size_t, D> degree{};
    T* row = C.data() + k * N;
    for (std::size_t j = 0; j < N; ++j) {
      T phi = table[sample[0] * n + degree[0]];
      for (unsigned a = 1; a < D; ++a) phi *= table[sample[a] * n + degree[a]];
      row[j] = phi;
      for (unsigned a = 0; a < D && ++degree[a] == n; ++a) degree[a] = 0;
    }
    for (unsigned a = 0; a < D && ++sample[a] == n; ++a) sample[a] = 0;
  }

  num_coef = static_cast<int>(N);
  coef.resize(N);
  solve(C, coef, f);
}

template <typename T, unsigned D>
T CHEBYSHEV_APPROX<T, D>::predict(const std::array<T, D>& x) {
  if (num_coef <= 0) return 0;
  if (order < 0) {
    throw std::invalid_argument("CHEBYSHEV_APPROX::predict: order must be >= 0 but is " +
                                std::to_string(order));
  }
  if (coef.size() < static_cast<std::size_t>(num_coef)) {
    throw std::invalid_argument("CHEBYSHEV_APPROX::predict: coef holds " +
                                std::to_string(coef.size()) + " values but num_coef is " +
                                std::to_string(num_coef));
  }
  const std::size_t n = static_cast<std::size_t>(order) + 1;
  const std::size_t count = static_cast<std::size_t>(num_coef);
  // No degree of any axis reaches num_coef, so the per-axis tables of T_d(x_a)
  // stay small even when `order` has grown since the fit. They are filled
  // axis by axis from degree 0, so a coordinate outside [-1, 1] is reported
  // for the first such axis, as the first basis function would report it.
  const std::size_t degrees = n < count ? n : count;
  std::vector<T> table(static_cast<std::size_t>(D) * degrees);
  for (unsigned a = 0; a < D; ++a) {
    for (std::size_t d = 0; d < degrees; ++d) {
      table[a * degrees + d] = Chebyshev(static_cast<int>(d), x[a]);
    }
  }
  T s = 0;
  std::array<std::size_t, D> degree{};
  for (std::size_t j = 0; j < count; ++j) {
    T phi = table[degree[0]];
    for (unsigned a = 1; a < D; ++a) phi *= table[a * degrees + degree[a]];
    s = s + phi * coef[j];
    for (unsigned a = 0; a < D && ++degree[a] == n; ++a) degree[a] = 0;
  }
  return s;
}

#define ZORLO_CHEBYSHEV_APPROX_INSTANTIATE(T, D) template class CHEBYSHEV_APPROX<T, D>;
ZORLO_FOR_EACH_INSTANCE(ZORLO_CHEBYSHEV_APPROX_INSTANTIATE)

}  // namespace zorlo
