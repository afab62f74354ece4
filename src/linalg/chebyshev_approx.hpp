// CHEBYSHEV_APPROX<T, D>: a tensor-product Chebyshev series of degree `order`
// per axis, fitted to `fn` by interpolation at the Chebyshev points of
// [-1, 1]^D. Basis and sample points are numbered first axis fastest.
#pragma once

#include <array>
#include <functional>
#include <vector>

namespace zorlo {

template <typename T, unsigned D>
class CHEBYSHEV_APPROX {
 public:
  // Degree per axis; order + 1 basis functions and sample points per axis.
  int order;
  // The function to approximate; the squared Euclidean norm by default.
  std::function<T(const std::array<T, D>&)> fn;
  // (order + 1)^D series coefficients after `initialize`.
  std::vector<T> coef;
  // Number of coefficients of the last fit; 0 before the first one.
  int num_coef;

  CHEBYSHEV_APPROX();

  void initialize();
  T predict(const std::array<T, D>& x);
};

}  // namespace zorlo
