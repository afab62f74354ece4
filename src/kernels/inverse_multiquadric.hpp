// The inverse multiquadric 1 / sqrt(|x - y|^2 + c^2).
#pragma once

#include <cmath>

#include "elementary.hpp"
#include "radial_kernel.hpp"

namespace zorlo {
namespace kernels {

// Supplies RadialKernel with a value and gradient factor that stay finite for coincident points as
// long as c2 is positive.
template <typename T>
struct InverseMultiquadricProfile {
  static constexpr const char* kName = "inverse_multiquadric";
  static constexpr const char* kParameter = "c";
  static constexpr bool kSingularAtZero = false;
  T c2;

  explicit InverseMultiquadricProfile(double c = 1) : c2(T(c * c)) {}
  T value(T r2) const { return T(1) / std::sqrt(r2 + c2); }
  // -(r2 + c2)^(-3/2), the derivative of value by r2 doubled; r2 = 9 with c2 = 16 gives s = 0.2
  // and -0.008.
  T slope(T r2) const {
    const T s = T(1) / std::sqrt(r2 + c2);
    return -(s * (s * s));
  }
};

template <typename T, unsigned D>
using InverseMultiquadric = RadialKernel<T, D, InverseMultiquadricProfile<T>>;

}  // namespace kernels
}  // namespace zorlo
