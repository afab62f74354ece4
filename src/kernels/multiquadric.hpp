// The multiquadric sqrt(|x - y|^2 + c^2), which grows with the distance.
#pragma once

#include <cmath>

#include "elementary.hpp"
#include "radial_kernel.hpp"

namespace zorlo {
namespace kernels {

template <typename T>
struct MultiquadricProfile {
  static constexpr const char* kName = "multiquadric";
  static constexpr const char* kParameter = "c";
  static constexpr bool kSingularAtZero = false;
  T c2;

  explicit MultiquadricProfile(double c = 1) : c2(T(c * c)) {}
  T value(T r2) const { return std::sqrt(r2 + c2); }
  T slope(T r2) const { return T(1) / std::sqrt(r2 + c2); }
};

template <typename T, unsigned D>
using Multiquadric = RadialKernel<T, D, MultiquadricProfile<T>>;

}  // namespace kernels
}  // namespace zorlo
