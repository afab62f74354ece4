// The Matern kernels of smoothness 1/2, 3/2 and 5/2 and length scale l, with
// a = sqrt(2 nu) / l and r = |x - y|:
//   matern12  exp(-r / l)
//   matern32  (1 + a r) exp(-a r)
//   matern52  (1 + a r + a^2 r^2 / 3) exp(-a r)
#pragma once

#include <cmath>

#include "elementary.hpp"
#include "radial_kernel.hpp"

namespace zorlo {
namespace kernels {

template <typename T>
struct Matern12Profile {
  static constexpr const char* kName = "matern12";
  static constexpr const char* kParameter = "length_scale";
  static constexpr bool kSingularAtZero = false;
  T a;

  explicit Matern12Profile(double length_scale = 1) : a(T(1 / length_scale)) {}
  T value(T r2) const { return elementary::exp_nonpositive<T>(-(a * std::sqrt(r2))); }
  // -a exp(-a r) / r, and 0 at r = 0, where the kernel has no derivative.
  T slope(T r2) const {
    const T r = std::sqrt(r2);
    const T g = -(a * elementary::exp_nonpositive<T>(-(a * r)) / r);
    return elementary::select(r2 > T(0), g, T(0));
  }
};

template <typename T>
struct Matern32Profile {
  static constexpr const char* kName = "matern32";
  static constexpr const char* kParameter = "length_scale";
  static constexpr bool kSingularAtZero = false;
  T a;

  explicit Matern32Profile(double length_scale = 1) : a(T(std::sqrt(3.0) / length_scale)) {}
  T value(T r2) const {
    const T ar = a * std::sqrt(r2);
    return (T(1) + ar) * elementary::exp_nonpositive<T>(-ar);
  }
  // -a^2 exp(-a r).
  T slope(T r2) const { return -(a * a) * elementary::exp_nonpositive<T>(-(a * std::sqrt(r2))); }
};

template <typename T>
struct Matern52Profile {
  static constexpr const char* kName = "matern52";
  static constexpr const char* kParameter = "length_scale";
  static constexpr bool kSingularAtZero = false;
  T a;

  explicit Matern52Profile(double length_scale = 1) : a(T(std::sqrt(5.0) / length_scale)) {}
  T value(T r2) const {
    const T ar = a * std::sqrt(r2);
    return (T(1) + ar + (a * a) * r2 / T(3)) * elementary::exp_nonpositive<T>(-ar);
  }
  // -(a^2 / 3) (1 + a r) exp(-a r).
  T slope(T r2) const {
    const T ar = a * std::sqrt(r2);
    return -((a * a) / T(3)) * (T(1) + ar) * elementary::exp_nonpositive<T>(-ar);
  }
};

template <typename T, unsigned D>
using Matern12 = RadialKernel<T, D, Matern12Profile<T>>;
template <typename T, unsigned D>
using Matern32 = RadialKernel<T, D, Matern32Profile<T>>;
template <typename T, unsigned D>
using Matern52 = RadialKernel<T, D, Matern52Profile<T>>;

}  // namespace kernels
}  // namespace zorlo
