// The thin-plate spline r^2 log r, r = |x - y|, and 0 at r = 0 (its limit).
#pragma once

#include <cmath>

#include "elementary.hpp"
#include "radial_kernel.hpp"

namespace zorlo {
namespace kernels {

template <typename T>
struct ThinPlateProfile {
  static constexpr const char* kName = "thin_plate";
  static constexpr const char* kParameter = nullptr;
  static constexpr bool kSingularAtZero = false;

  T value(T r2) const {
    const T v = T(0.5) * r2 * elementary::log_positive<T>(r2);
    return elementary::select(r2 > T(0), v, T(0));
  }
  // log r^2 + 1 away from 0; at r = 0 the gradient is 0 (its limit).
  T slope(T r2) const {
    const T g = elementary::log_positive<T>(r2) + T(1);
    return elementary::select(r2 > T(0), g, T(0));
  }
};

template <typename T, unsigned D>
using ThinPlate = RadialKernel<T, D, ThinPlateProfile<T>>;

}  // namespace kernels
}  // namespace zorlo
