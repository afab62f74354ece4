// The logarithmic kernel -log |x - y|, the Laplace kernel of two dimensions.
#pragma once

#include <cmath>

#include "elementary.hpp"
#include "radial_kernel.hpp"

namespace zorlo {
namespace kernels {

template <typename T>
struct LogProfile {
  static constexpr const char* kName = "log";
  static constexpr const char* kParameter = nullptr;
  static constexpr bool kSingularAtZero = true;

  T value(T r2) const { return -(T(0.5) * elementary::log_positive<T>(r2)); }
  // -1 / r^2.
  T slope(T r2) const { return -(T(1) / r2); }
};

template <typename T, unsigned D>
using Log = RadialKernel<T, D, LogProfile<T>>;

}  // namespace kernels
}  // namespace zorlo
