// The one seam through which solvers and operators evaluate the kernel:
// one target-side point against a run of source-side points, or a small
// matrix of points against points. Behind it a built-in kernel runs its own
// rows (bit-identical to its scalar formula), a block kernel is handed many
// pairs per call, and any other kernel is called pair by pair. Every way
// evaluates the same pairs in the same order. The evaluator also tells the
// solvers what is known of the kernel (KernelTraits).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "../base/progress.hpp"
#include "kernel_traits.hpp"
#include "zorlo.hpp"

namespace zorlo {

// A kernel that evaluates many pairs per call, in one of two forms (exactly
// one is set). `block(x, y, count, out)` sets out[i] = K(x_i, y_i) for
// i < count; `difference_block(r, count, out)` sets out[i] = f(r_i) for the
// differences r_i = x_i - y_i, target minus source. Coordinates are
// axis-major (coordinate a of pair i at a * count + i), so that every
// coordinate is one contiguous column. Stored in `fn` it is recognised by
// KernelEvaluator; a plain pairwise call evaluates a block of one. A block
// kernel runs on the calling thread only, unless it is `concurrent`: one
// that several threads may call at once (each evaluator has its own queue).
template <typename T, unsigned D>
struct BlockKernel {
  using Block = std::function<void(const T* x, const T* y, std::size_t count, T* out)>;
  using DifferenceBlock = std::function<void(const T* r, std::size_t count, T* out)>;
  Block block;
  DifferenceBlock difference_block;
  bool concurrent = false;

  T operator()(const std::array<T, D>& x, const std::array<T, D>& y) const {
    T out;
    if (difference_block) {
      std::array<T, D> r;
      for (unsigned a = 0; a < D; ++a) r[a] = x[a] - y[a];
      difference_block(r.data(), 1, &out);
    } else {
      block(x.data(), y.data(), 1, &out);
    }
    return out;
  }
};

// A kernel that must run on the thread that called solve, such as one that
// enters an interpreter. Stored in `fn` it keeps every solve on that thread,
// whatever the solver's thread count; it evaluates as the kernel it wraps.
template <typename T, unsigned D>
struct CallerThreadKernel {
  std::function<T(const std::array<T, D>&, const std::array<T, D>&)> kernel;

  T operator()(const std::array<T, D>& x, const std::array<T, D>& y) const {
    return kernel(x, y);
  }
};

// Counts units of work (kernel evaluations, multiply-adds) and calls the
// interrupt poll once their total reaches kInterval. The poll is a copy taken
// when the counter is made, so replacing the solver's poll during a solve
// affects the next solve only. An empty poll is never called. With a
// progress record the count is added to it at every poll, and the counter of
// the calling thread (`reports`) also lets it report.
class PollCounter {
 public:
  static constexpr std::size_t kInterval = std::size_t(1) << 16;

  explicit PollCounter(std::function<void()> poll, Progress* progress = nullptr,
                       bool reports = true)
      : poll_(std::move(poll)), progress_(progress), reports_(reports) {}

  void operator()(std::size_t work) const {
    since_poll_ += work;
    if (since_poll_ < kInterval) return;
    if (progress_) {
      progress_->add(since_poll_);
      if (reports_) progress_->report_if_due();
    }
    since_poll_ = 0;
    if (poll_) poll_();
  }

  // Calls the poll whatever the count.
  void now() const {
    if (progress_ && reports_) progress_->report_if_due();
    if (poll_) poll_();
  }

  Progress* progress() const { return progress_; }

 private:
  std::function<void()> poll_;
  Progress* progress_;
  bool reports_;
  mutable std::size_t since_poll_ = 0;
};

template <typename T, unsigned D>
class KernelEvaluator {
 public:
  using Point = std::array<T, D>;
  using Kernel = std::function<T(const Point&, const Point&)>;
  using Poll = std::function<void()>;

  // Pairs handed to a block kernel per call.
  static constexpr std::size_t kBlockPairs = std::size_t(1) << 13;
  // Kernel evaluations between two calls of the interrupt poll.
  static constexpr std::size_t kPollInterval = PollCounter::kInterval;

  // The evaluator keeps its own copies of the kernel and of `poll` (may be
  // empty; called every kPollInterval evaluations, and an exception it throws
  // ends the evaluation). A kernel that installs another kernel on its solver
  // therefore never frees the code that is running.
  // `progress` (may be null) receives the work counted; only the calling
  // thread's evaluator `reports`. With skip_coincident, a pair whose
  // coordinates are all equal (-0.0 equals 0.0) has the value 0 whatever the
  // kernel; no kernel is called for it, and no block kernel receives it.
  // translation_invariant: declared of a kernel that is not built in.
  explicit KernelEvaluator(const Kernel& fn, Poll poll = Poll(), Progress* progress = nullptr,
                           bool reports = true, bool skip_coincident = false,
                           bool translation_invariant = false)
      : fn_(fn),
        poll_(std::move(poll), progress, reports),
        builtin_(builtin_kernel<T, D>(fn_)),
        block_(fn_.template target<BlockKernel<T, D>>()),
        skip_coincident_(skip_coincident) {
    if (builtin_) {
      traits_ = builtin_->traits();
    } else {
      traits_.translation_invariant = translation_invariant;
    }
  }

  // builtin_ and block_ point into fn_: a copy would point into the original.
  KernelEvaluator(const KernelEvaluator&) = delete;
  KernelEvaluator& operator=(const KernelEvaluator&) = delete;

  // What is known of the kernel.
  const KernelTraits& traits() const { return traits_; }
  // The built-in kernel inside the evaluator's copy, null for any other.
  const BuiltinKernel<T, D>* builtin() const { return builtin_; }
  bool is_block() const { return block_ != nullptr; }
  // Block kernels but concurrent ones, and CallerThreadKernel, run on the
  // calling thread only.
  bool runs_on_caller_thread() const {
    return (block_ != nullptr && !block_->concurrent) ||
           fn_.template target<CallerThreadKernel<T, D>>() != nullptr;
  }
  // The evaluator's own copy of the kernel.
  const Kernel& function() const { return fn_; }
  bool skips_coincident() const { return skip_coincident_; }

  static bool coincident(const Point& x, const Point& y) {
    for (unsigned k = 0; k < D; ++k) {
      if (!(x[k] == y[k])) return false;
    }
    return true;
  }

  // Counts `evaluations` units of work toward the next interrupt poll; loops
  // that do long work besides the kernel count here too.
  void poll(std::size_t evaluations) const { poll_(evaluations); }
  // Calls the interrupt poll at once.
  void poll_now() const { poll_.now(); }
  // The solve's progress record, null when nothing is reported.
  Progress* progress() const { return poll_.progress(); }

  T operator()(const Point& x, const Point& y) const {
    poll(1);
    if (skip_coincident_ && coincident(x, y)) return T(0);
    return builtin_ ? builtin_->value(x, y) : fn_(x, y);
  }

  // out[j] = K(x, ys[j]) for j = 0 .. count - 1, in increasing j.
  void row(const Point& x, const Point* ys, std::size_t count, T* out) const {
    if (block_) {
      matrix(&x, 1, ys, count, out);
      return;
    }
    for (std::size_t first = 0; first < count; first += kPollInterval) {
      const std::size_t last = std::min(count, first + kPollInterval);
      if (builtin_) {
        builtin_->row(x, ys + first, last - first, out + first);
        if (skip_coincident_) {
          for (std::size_t j = first; j < last; ++j) {
            if (coincident(x, ys[j])) out[j] = T(0);
          }
        }
      } else if (skip_coincident_) {
        for (std::size_t j = first; j < last; ++j) {
          out[j] = coincident(x, ys[j]) ? T(0) : fn_(x, ys[j]);
        }
      } else {
        for (std::size_t j = first; j < last; ++j) out[j] = fn_(x, ys[j]);
      }
      poll(last - first);
    }
  }

  // out[j] = K(x, points[indices[j]]) for j = 0 .. count - 1, in increasing j.
  void gathered_row(const Point& x, const Point* points, const unsigned int* indices,
                    std::size_t count, T* out) const {
    if (block_) {
      queue_row(x, count, out, [&](std::size_t j) -> const Point& { return points[indices[j]]; });
      flush();
      return;
    }
    for (std::size_t first = 0; first < count; first += kPollInterval) {
      const std::size_t last = std::min(count, first + kPollInterval);
      if (skip_coincident_) {
        for (std::size_t j = first; j < last; ++j) {
          const Point& y = points[indices[j]];
          out[j] = coincident(x, y) ? T(0) : builtin_ ? builtin_->value(x, y) : fn_(x, y);
        }
      } else if (builtin_) {
        builtin_->gathered_row(x, points, indices + first, last - first, out + first);
      } else {
        for (std::size_t j = first; j < last; ++j) out[j] = fn_(x, points[indices[j]]);
      }
      poll(last - first);
    }
  }

  // out[r * ny + s] = K(xs[r], ys[s]) for r < nx and s < ny: row after row,
  // each in increasing s. A block kernel gets pairs of several rows per call.
  void matrix(const Point* xs, std::size_t nx, const Point* ys, std::size_t ny, T* out) const {
    if (!block_) {
      for (std::size_t r = 0; r < nx; ++r) row(xs[r], ys, ny, out + r * ny);
      return;
    }
    if (!skip_coincident_ && queued_ == 0) {
      dense_blocks(xs, ny, ys, nx * ny, out);
      return;
    }
    for (std::size_t r = 0; r < nx; ++r) {
      queue_row(xs[r], ny, out + r * ny, [ys](std::size_t s) -> const Point& { return ys[s]; });
    }
    flush();
  }

 private:
  // Queues the pairs (x, y(j)) for j < count, in order, or their differences
  // for a kernel of the difference; the value of pair j goes to out[j]. With
  // skip_coincident a coincident pair is never queued: the kernel never sees
  // it, and its value is 0. Every full queue is evaluated.
  template <typename Source>
  void queue_row(const Point& x, std::size_t count, T* out, const Source& y) const {
    const bool differences = static_cast<bool>(block_->difference_block);
    if (x_.empty()) {
      x_.resize(D * kBlockPairs);
      if (!differences) y_.resize(D * kBlockPairs);
      values_.resize(kBlockPairs);
      destinations_.resize(kBlockPairs);
    }
    for (std::size_t j = 0; j < count; ++j) {
      const Point& point = y(j);
      if (skip_coincident_ && coincident(x, point)) {
        out[j] = T(0);
        continue;
      }
      for (unsigned a = 0; a < D; ++a) {
        if (differences) {
          x_[a * kBlockPairs + queued_] = x[a] - point[a];
        } else {
          x_[a * kBlockPairs + queued_] = x[a];
          y_[a * kBlockPairs + queued_] = point[a];
        }
      }
      destinations_[queued_] = out + j;
      if (++queued_ == kBlockPairs) flush();
    }
  }

  // The pairs p < pairs of the matrix xs x ys (ny columns) in the blocks
  // queue_row would make of them when none is skipped, each block's values
  // written in place: no destinations to scatter to.
  void dense_blocks(const Point* xs, std::size_t ny, const Point* ys, std::size_t pairs,
                    T* out) const {
    const bool differences = static_cast<bool>(block_->difference_block);
    if (x_.empty()) {
      x_.resize(D * kBlockPairs);
      if (!differences) y_.resize(D * kBlockPairs);
      values_.resize(kBlockPairs);
      destinations_.resize(kBlockPairs);
    }
    std::size_t r = 0, s = 0;  // the pair first + i is (xs[r], ys[s])
    for (std::size_t first = 0; first < pairs; first += kBlockPairs) {
      const std::size_t count = std::min(kBlockPairs, pairs - first);
      for (std::size_t i = 0; i < count; ++i, ++s) {
        if (s == ny) {
          s = 0;
          ++r;
        }
        const Point& x = xs[r];
        const Point& y = ys[s];
        for (unsigned a = 0; a < D; ++a) {
          if (differences) {
            x_[a * count + i] = x[a] - y[a];
          } else {
            x_[a * count + i] = x[a];
            y_[a * count + i] = y[a];
          }
        }
      }
      if (differences) {
        block_->difference_block(x_.data(), count, out + first);
      } else {
        block_->block(x_.data(), y_.data(), count, out + first);
      }
      poll(count);
    }
  }

  // Evaluates the queued pairs and stores each value at its destination.
  void flush() const {
    const std::size_t count = queued_;
    if (count == 0) return;
    queued_ = 0;
    // The block kernel reads its columns `count` apart: close the gaps of a
    // partly filled queue.
    if (count < kBlockPairs) {
      for (std::vector<T>* queue : {&x_, &y_}) {
        if (queue->empty()) continue;
        for (unsigned a = 1; a < D; ++a) {
          std::memmove(queue->data() + a * count, queue->data() + a * kBlockPairs,
                       count * sizeof(T));
        }
      }
    }
    if (block_->difference_block) {
      block_->difference_block(x_.data(), count, values_.data());
    } else {
      block_->block(x_.data(), y_.data(), count, values_.data());
    }
    for (std::size_t i = 0; i < count; ++i) *destinations_[i] = values_[i];
    poll(count);
  }

  Kernel fn_;
  PollCounter poll_;
  const BuiltinKernel<T, D>* builtin_;
  const BlockKernel<T, D>* block_;
  KernelTraits traits_;
  bool skip_coincident_;
  // Pairs (or differences, in x_) waiting for the block kernel, axis-major
  // with kBlockPairs per axis; where each value goes, and the values.
  mutable std::vector<T> x_, y_, values_;
  mutable std::vector<T*> destinations_;
  mutable std::size_t queued_ = 0;
};

}  // namespace zorlo
