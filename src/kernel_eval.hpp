// The one seam through which solvers and operators evaluate the kernel:
// one target-side point against a run of source-side points. Behind it the
// default kernel runs as a plain loop the compiler vectorises (bit-identical
// to the scalar formula); any other kernel is called pair by pair, in order.
#pragma once

#include <cstddef>

#include "zorlo.hpp"

namespace zorlo {

template <typename T, unsigned D>
class KernelEvaluator {
 public:
  using Point = std::array<T, D>;

  explicit KernelEvaluator(const std::function<T(const Point&, const Point&)>& fn)
      : fn_(fn), is_default_(fn.template target<InverseDistance<T, D>>() != nullptr) {}

  bool is_default() const { return is_default_; }

  T operator()(const Point& x, const Point& y) const {
    return is_default_ ? InverseDistance<T, D>()(x, y) : fn_(x, y);
  }

  // out[j] = K(x, ys[j]) for j = 0 .. count - 1, in increasing j.
  void row(const Point& x, const Point* ys, std::size_t count, T* out) const {
    if (is_default_) {
      const InverseDistance<T, D> kernel;
      for (std::size_t j = 0; j < count; ++j) out[j] = kernel(x, ys[j]);
    } else {
      for (std::size_t j = 0; j < count; ++j) out[j] = fn_(x, ys[j]);
    }
  }

  // out[j] = K(x, points[indices[j]]) for j = 0 .. count - 1, in increasing j.
  void gathered_row(const Point& x, const Point* points, const unsigned int* indices,
                    std::size_t count, T* out) const {
    if (is_default_) {
      const InverseDistance<T, D> kernel;
      for (std::size_t j = 0; j < count; ++j) out[j] = kernel(x, points[indices[j]]);
    } else {
      for (std::size_t j = 0; j < count; ++j) out[j] = fn_(x, points[indices[j]]);
    }
  }

 private:
  const std::function<T(const Point&, const Point&)>& fn_;
  bool is_default_;
};

}  // namespace zorlo
