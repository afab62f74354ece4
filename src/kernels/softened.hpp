// Softened gravity 1 / sqrt(|x - y|^2 + epsilon^2), the kernel of collisionless
// N-body codes: the inverse distance made finite at 0.
#pragma once

#include <cmath>

#include "elementary.hpp"
#include "radial_kernel.hpp"

namespace zorlo {
namespace kernels {

template <typename T>
struct SoftenedProfile {
  static constexpr const char* kName = "softened";
  static constexpr const char* kParameter = "epsilon";
  static constexpr bool kSingularAtZero = false;
  T epsilon2;

  explicit SoftenedProfile(double epsilon = 1) : epsilon2(T(epsilon * epsilon)) {}
  T value(T r2) const { return T(1) / std::sqrt(r2 + epsilon2); }
  // -(r2 + e^2)^(-3/2), as a product of factors that stay in range.
  T slope(T r2) const {
    const T s = T(1) / std::sqrt(r2 + epsilon2);
    return -(s * (s * s));
  }
};

template <typename T, unsigned D>
using Softened = RadialKernel<T, D, SoftenedProfile<T>>;

}  // namespace kernels
}  // namespace zorlo
