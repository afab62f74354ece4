// The seam beside the kernel's through which solvers evaluate the kernel's
// gradient with respect to the target point, grad_x K(x, y). Behind it sit
// a built-in kernel's analytic gradient, a user's std::function called pair
// by pair, and a block gradient handed many pairs per call. Coincident pairs follow the
// kernel's convention: under skip_coincident their gradient is 0 and no
// gradient, per pair or per block, is called for them.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_eval.hpp"
#include "kernel_traits.hpp"
#include "zorlo.hpp"

namespace zorlo {

// A gradient that evaluates many pairs per call, in one of two forms
// (exactly one is set), with the coordinates of BlockKernel (axis-major,
// coordinate a of pair i at a * count + i): `block(x, y, count, out)` or
// `difference_block(r, count, out)` for r = x - y. out is axis-major too:
// component a of the gradient of pair i at a * count + i. Like a block
// kernel it keeps the solve on the calling thread unless `concurrent`.
template <typename T, unsigned D>
struct BlockGradient {
  using Block = std::function<void(const T* x, const T* y, std::size_t count, T* out)>;
  using DifferenceBlock = std::function<void(const T* r, std::size_t count, T* out)>;
  Block block;
  DifferenceBlock difference_block;
  bool concurrent = false;

  std::array<T, D> operator()(const std::array<T, D>& x, const std::array<T, D>& y) const {
    std::array<T, D> out;
    if (difference_block) {
      std::array<T, D> r;
      for (unsigned a = 0; a < D; ++a) r[a] = x[a] - y[a];
      difference_block(r.data(), 1, out.data());
    } else {
      block(x.data(), y.data(), 1, out.data());
    }
    return out;
  }
};

// A gradient that must run on the thread that called solve (one that enters
// an interpreter); it keeps the solve on that thread.
template <typename T, unsigned D>
struct CallerThreadGradient {
  typename ZORLO<T, D>::Gradient gradient;

  std::array<T, D> operator()(const std::array<T, D>& x, const std::array<T, D>& y) const {
    return gradient(x, y);
  }
};

// The gradient a solve of this solver uses: the installed one, else the
// analytic gradient of the built-in kernel installed, else none (empty).
template <typename T, unsigned D>
typename ZORLO<T, D>::Gradient gradient_in_use(const ZORLO<T, D>& solver) {
  if (solver.gradient) return solver.gradient;
  const BuiltinKernel<T, D>* builtin = builtin_kernel<T, D>(solver.fn);
  if (builtin && builtin->traits().analytic_gradient) return builtin->gradient();
  return {};
}

template <typename T, unsigned D>
class GradientEvaluator {
 public:
  using Point = std::array<T, D>;
  using Gradient = typename ZORLO<T, D>::Gradient;

  // Pairs handed to a block gradient per call.
  static constexpr std::size_t kBlockPairs = KernelEvaluator<T, D>::kBlockPairs;

  GradientEvaluator(const Gradient& gradient, bool skip_coincident)
      : g_(gradient),
        vectorised_sweep_(gradient_has_vectorised_sweep<T, D>(g_)),
        block_(g_.template target<BlockGradient<T, D>>()),
        skip_coincident_(skip_coincident) {}

  // block_ points into g_: a copy would point into the original.
  GradientEvaluator(const GradientEvaluator&) = delete;
  GradientEvaluator& operator=(const GradientEvaluator&) = delete;

  bool empty() const { return !g_; }
  // Whether the gradient is a built-in kernel's with vectorised sweeps.
  bool vectorised_sweep() const { return vectorised_sweep_; }
  bool skips_coincident() const { return skip_coincident_; }
  bool runs_on_caller_thread() const {
    return (block_ != nullptr && !block_->concurrent) ||
           g_.template target<CallerThreadGradient<T, D>>() != nullptr;
  }

  // out[r * ny + s] = grad_x K(xs[r], ys[s]) for r < nx and s < ny, row
  // after row; `kernel` counts the evaluations toward its interrupt polls.
  void matrix(const KernelEvaluator<T, D>& kernel, const Point* xs, std::size_t nx,
              const Point* ys, std::size_t ny, Point* out) const {
    if (block_) {
      block_matrix(kernel, xs, nx, ys, ny, out);
    } else {
      for (std::size_t r = 0; r < nx; ++r) {
        for (std::size_t s = 0; s < ny; ++s) {
          Point& g = out[r * ny + s];
          if (skip_coincident_ && KernelEvaluator<T, D>::coincident(xs[r], ys[s])) {
            g.fill(T(0));
          } else {
            g = g_(xs[r], ys[s]);
          }
        }
        kernel.poll(ny);
      }
    }
  }

 private:
  // The pairs in blocks of up to kBlockPairs, in row order. Under
  // skip_coincident a coincident pair is never queued: the gradient never
  // sees it, and its value is 0.
  void block_matrix(const KernelEvaluator<T, D>& kernel, const Point* xs, std::size_t nx,
                    const Point* ys, std::size_t ny, Point* out) const {
    const bool differences = static_cast<bool>(block_->difference_block);
    const std::size_t total = nx * ny;
    std::vector<std::size_t> pairs;
    pairs.reserve(std::min(total, kBlockPairs));
    std::vector<T> x(D * pairs.capacity()), y, values(x.size());
    if (!differences) y.resize(x.size());
    const auto evaluate = [&] {
      const std::size_t count = pairs.size();
      if (count == 0) return;
      for (std::size_t p = 0; p < count; ++p) {
        const Point& a = xs[pairs[p] / ny];
        const Point& b = ys[pairs[p] % ny];
        for (unsigned k = 0; k < D; ++k) {
          if (differences) {
            x[k * count + p] = a[k] - b[k];
          } else {
            x[k * count + p] = a[k];
            y[k * count + p] = b[k];
          }
        }
      }
      if (differences) {
        block_->difference_block(x.data(), count, values.data());
      } else {
        block_->block(x.data(), y.data(), count, values.data());
      }
      for (std::size_t p = 0; p < count; ++p) {
        for (unsigned k = 0; k < D; ++k) out[pairs[p]][k] = values[k * count + p];
      }
      kernel.poll(count);
      pairs.clear();
    };
    for (std::size_t pair = 0; pair < total; ++pair) {
      if (skip_coincident_ && KernelEvaluator<T, D>::coincident(xs[pair / ny], ys[pair % ny])) {
        out[pair].fill(T(0));
        continue;
      }
      pairs.push_back(pair);
      if (pairs.size() == kBlockPairs) evaluate();
    }
    evaluate();
  }

  Gradient g_;
  bool vectorised_sweep_;
  const BlockGradient<T, D>* block_;
  bool skip_coincident_;
};

// Refuses a gradient solve when the kernel has no gradient, before any work.
template <typename T, unsigned D>
void require_gradient(const ZORLO<T, D>& solver, const char* op) {
  if (!gradient_in_use(solver)) {
    throw std::invalid_argument(std::string(op) +
                                ": the installed kernel has no gradient; install one with "
                                "set_gradient (or set_gradient_vectorized) to ask for gradients");
  }
}

}  // namespace zorlo
