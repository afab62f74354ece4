// A built-in kernel K(x, y) = f(|x - y|^2) made from its profile: a small
// struct, made from the kernel's one parameter (a double; none for some),
// with
//   T value(T r2) const      f(r2)
//   T slope(T r2) const      g(r2) with grad_x K(x, y) = g(|x - y|^2) (x - y)
//   kName, kParameter        the kernel's name and its parameter's (or null)
//   kSingularAtZero          the one trait that differs between radial ones
// Its rows are loops over the pairs that the compiler vectorises for each
// instruction set (the profiles use elementary.hpp, not the C library), and
// every way of evaluating gives the bits of value().
#pragma once

#include <array>
#include <cstddef>

#include "../base/cpu_features.hpp"
#include "../core/direct_sum.hpp"
#include "../core/kernel_traits.hpp"
#include "elementary.hpp"

namespace zorlo {
namespace kernels {

template <typename T, unsigned D>
inline T squared_distance(const std::array<T, D>& x, const std::array<T, D>& y) {
  T sum = 0;
  for (unsigned k = 0; k < D; ++k) {
    const T d = x[k] - y[k];
    sum += d * d;
  }
  return sum;
}

template <typename T, unsigned D, typename Profile>
ZORLO_TARGET_CLONES void radial_row(
    const Profile& profile, const std::array<T, D>& x, const std::array<T, D>* ys,
    std::size_t count, T* out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = profile.value(squared_distance<T, D>(x, ys[j]));
}

template <typename T, unsigned D, typename Profile>
ZORLO_TARGET_CLONES void radial_gathered_row(
    const Profile& profile, const std::array<T, D>& x, const std::array<T, D>* points,
    const unsigned int* indices, std::size_t count, T* out) {
  for (std::size_t j = 0; j < count; ++j) {
    out[j] = profile.value(squared_distance<T, D>(x, points[indices[j]]));
  }
}

// acc[i] += w_j f(|x_i - y_j|^2) for a block of kTargetBlock targets, as
// inverse_distance_block sweeps them; SkipCoincident drops a target equal to
// y_j.
template <typename T, unsigned D, typename Profile, bool SkipCoincident>
ZORLO_TARGET_CLONES void radial_block(
    const Profile& profile, const T* block_targets, const T* source_coordinates,
    const T* weight, std::size_t count, T* acc) {
  for (std::size_t j = 0; j < count; ++j) {
    const T* y = source_coordinates + j * D;
    const T w = weight ? weight[j] : T(1);
    for (std::size_t i = 0; i < kTargetBlock; ++i) {
      T sum = 0;
      bool same = true;
      for (unsigned k = 0; k < D; ++k) {
        const T d = block_targets[k * kTargetBlock + i] - y[k];
        sum += d * d;
        if (SkipCoincident) same = same && block_targets[k * kTargetBlock + i] == y[k];
      }
      const T term = w * profile.value(sum);
      acc[i] += SkipCoincident ? elementary::select(same, T(0), term) : term;
    }
  }
}

template <typename T, unsigned D, typename Profile>
struct RadialGradient {
  Profile profile;

  std::array<T, D> operator()(const std::array<T, D>& x, const std::array<T, D>& y) const {
    std::array<T, D> d;
    for (unsigned k = 0; k < D; ++k) d[k] = x[k] - y[k];
    const T g = profile.slope(squared_distance<T, D>(x, y));
    for (unsigned k = 0; k < D; ++k) d[k] = g * d[k];
    return d;
  }
};

template <typename T, unsigned D, typename Profile>
struct RadialKernel final : BuiltinKernel<T, D> {
  using Point = std::array<T, D>;

  static constexpr const char* kName = Profile::kName;
  static constexpr const char* kParameter = Profile::kParameter;

  Profile profile;
  double given = 0;

  RadialKernel() = default;
  // The kernel of this parameter (its profile's one).
  explicit RadialKernel(double parameter) : profile(parameter), given(parameter) {}

  T operator()(const Point& x, const Point& y) const {
    return profile.value(squared_distance<T, D>(x, y));
  }

  const KernelTraits& traits() const override {
    static const KernelTraits traits = [] {
      KernelTraits t;
      t.translation_invariant = true;
      t.radial = true;
      t.singular_at_zero = Profile::kSingularAtZero;
      t.analytic_gradient = true;
      return t;
    }();
    return traits;
  }
  const char* name() const override { return kName; }
  const char* parameter_name() const override { return kParameter; }
  double parameter() const override { return given; }
  T value(const Point& x, const Point& y) const override { return (*this)(x, y); }
  void row(const Point& x, const Point* ys, std::size_t count, T* out) const override {
    radial_row<T, D, Profile>(profile, x, ys, count, out);
  }
  void gathered_row(const Point& x, const Point* points, const unsigned int* indices,
                    std::size_t count, T* out) const override {
    radial_gathered_row<T, D, Profile>(profile, x, points, indices, count, out);
  }
  typename BuiltinKernel<T, D>::Gradient gradient() const override {
    return RadialGradient<T, D, Profile>{profile};
  }
  BlockSweep<T, D> exact_sweep(bool) const override { return nullptr; }
  BlockSweep<T, D> fast_sweep(bool) const override { return nullptr; }
  void sum_block(const T* block_targets, const T* source_coordinates, const T* weight,
                 std::size_t count, T* acc, bool skip_coincident) const override {
    (skip_coincident ? &radial_block<T, D, Profile, true> : &radial_block<T, D, Profile, false>)(
        profile, block_targets, source_coordinates, weight, count, acc);
  }
};

}  // namespace kernels
}  // namespace zorlo
