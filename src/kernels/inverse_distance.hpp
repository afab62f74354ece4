// The default kernel, the inverse Euclidean distance 1 / |x - y|, and its
// analytic gradient -(x - y) / |x - y|^3, both evaluated in T with no guard
// for coincident points. Its sweeps are those of direct_sum.hpp (exact),
// fast_inverse_distance.hpp (fast) and mutual_inverse_distance.hpp (sources
// = targets).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "../base/cpu_features.hpp"
#include "../core/direct_sum.hpp"
#include "../core/kernel_traits.hpp"
#include "fast_inverse_distance.hpp"

namespace zorlo {
namespace kernels {

// Formed as ((x - y) / |x - y|) / |x - y|^2, whose factors stay in range
// wherever the squared distance does: 1 / |x - y|^3 itself overflows or
// underflows at the cube root of T's range (beyond 4e12 in float).
template <typename T, unsigned D>
struct InverseDistanceGradient {
  std::array<T, D> operator()(const std::array<T, D>& x, const std::array<T, D>& y) const {
    std::array<T, D> d;
    T sum = 0;
    for (unsigned k = 0; k < D; ++k) {
      d[k] = x[k] - y[k];
      sum += d[k] * d[k];
    }
    const T r = T(1) / std::sqrt(sum);
    const T r2 = r * r;
    for (unsigned k = 0; k < D; ++k) d[k] = -((d[k] * r) * r2);
    return d;
  }
};

// out[j] = 1 / |x - ys[j]| for j < count, by the kernel's formula; compiled
// for the widest vector units the processor has.
template <typename T, unsigned D>
ZORLO_TARGET_CLONES void inverse_distance_row(
    const std::array<T, D>& x, const std::array<T, D>* ys, std::size_t count, T* out) {
  for (std::size_t j = 0; j < count; ++j) {
    T sum = 0;
    for (unsigned k = 0; k < D; ++k) {
      const T d = x[k] - ys[j][k];
      sum += d * d;
    }
    out[j] = T(1) / std::sqrt(sum);
  }
}

template <typename T, unsigned D>
struct InverseDistance final : BuiltinKernel<T, D> {
  using Point = std::array<T, D>;

  T operator()(const Point& x, const Point& y) const {
    T sum = 0;
    for (unsigned k = 0; k < D; ++k) {
      const T d = x[k] - y[k];
      sum += d * d;
    }
    return T(1) / std::sqrt(sum);
  }

  const KernelTraits& traits() const override {
    static const KernelTraits traits = [] {
      KernelTraits t;
      t.translation_invariant = true;
      t.radial = true;
      t.homogeneous = true;
      t.homogeneity_degree = -1;
      t.singular_at_zero = true;
      t.squares_distance = true;
      t.vectorised_sweep = true;
      t.mutual_sweep = true;
      t.analytic_gradient = true;
      return t;
    }();
    return traits;
  }
  static constexpr const char* kName = "inverse_distance";
  static constexpr const char* kParameter = nullptr;
  const char* name() const override { return kName; }
  const char* parameter_name() const override { return kParameter; }
  double parameter() const override { return 0; }
  T value(const Point& x, const Point& y) const override { return (*this)(x, y); }
  void row(const Point& x, const Point* ys, std::size_t count, T* out) const override {
    inverse_distance_row<T, D>(x, ys, count, out);
  }
  void gathered_row(const Point& x, const Point* points, const unsigned int* indices,
                    std::size_t count, T* out) const override {
    for (std::size_t j = 0; j < count; ++j) out[j] = (*this)(x, points[indices[j]]);
  }
  typename BuiltinKernel<T, D>::Gradient gradient() const override {
    return InverseDistanceGradient<T, D>();
  }
  BlockSweep<T, D> exact_sweep(bool skip_coincident) const override {
    return skip_coincident ? &inverse_distance_block<T, D, true> : &inverse_distance_block<T, D>;
  }
  void sum_block(const T* block_targets, const T* source_coordinates, const T* weight,
                 std::size_t count, T* acc, bool skip_coincident) const override {
    exact_sweep(skip_coincident)(block_targets, source_coordinates, weight, count, acc);
  }
  BlockSweep<T, D> fast_sweep(bool skip_coincident) const override {
    return skip_coincident ? fast_inverse_distance_block_for_cpu<T, D, true>()
                           : fast_inverse_distance_block_for_cpu<T, D>();
  }
};

}  // namespace kernels

// The names users' programs know.
using kernels::InverseDistance;
using kernels::InverseDistanceGradient;

}  // namespace zorlo
