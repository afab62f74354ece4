// The Gaussian kernel exp(-|x - y|^2 / sigma^2).
#pragma once

#include <cmath>

#include "elementary.hpp"
#include "radial_kernel.hpp"

namespace zorlo {
namespace kernels {

// Supplies the value and gradient factor that RadialKernel evaluates over pairs, rows and blocks,
// working from the squared distance so that no square root is needed.
template <typename T>
struct GaussianProfile {
  static constexpr const char* kName = "gaussian";
  static constexpr const char* kParameter = "sigma";
  static constexpr bool kSingularAtZero = false;
  // Divided out in double and rounded to T once; sigma = 2 stores 0.25, so r2 = 4 gives exp(-1).
  T inverse_sigma2;

  explicit GaussianProfile(double sigma = 1) : inverse_sigma2(T(1 / (sigma * sigma))) {}
  T value(T r2) const { return elementary::exp_nonpositive<T>(-(r2 * inverse_sigma2)); }
  // -2 / sigma^2 exp(-r2 / sigma^2).
  T slope(T r2) const { return -(T(2) * inverse_sigma2) * value(r2); }
};

template <typename T, unsigned D>
using Gaussian = RadialKernel<T, D, GaussianProfile<T>>;

}  // namespace kernels
}  // namespace zorlo
