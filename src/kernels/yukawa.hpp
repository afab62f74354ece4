// The Yukawa (screened Coulomb) kernel exp(-kappa |x - y|) / |x - y|.
#pragma once

#include <cmath>

#include "elementary.hpp"
#include "radial_kernel.hpp"

namespace zorlo {
namespace kernels {

template <typename T>
struct YukawaProfile {
  static constexpr const char* kName = "yukawa";
  static constexpr const char* kParameter = "kappa";
  static constexpr bool kSingularAtZero = true;
  T kappa;

  explicit YukawaProfile(double k = 1) : kappa(T(k)) {}
  T value(T r2) const {
    const T r = std::sqrt(r2);
    return elementary::exp_nonpositive<T>(-kappa * r) / r;
  }
  // -exp(-kappa r) (kappa r + 1) / r^3.
  T slope(T r2) const {
    const T r = std::sqrt(r2);
    const T s = T(1) / r;
    return -(elementary::exp_nonpositive<T>(-kappa * r) * (kappa * r + T(1)) * s * (s * s));
  }
};

template <typename T, unsigned D>
using Yukawa = RadialKernel<T, D, YukawaProfile<T>>;

}  // namespace kernels
}  // namespace zorlo
