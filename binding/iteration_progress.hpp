// The progress reports of plan.solve, an iterative solve on a plan's applies.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>

#include "kept_objects.hpp"
#include "base/progress.hpp"

namespace py = pybind11;

namespace zorlo {

// The progress of plan.solve as one phase "solve": after each iteration the
// larger of the share of maxiter used and of the way from residual 1 down to
// rtol on a log scale (GCR's residual never grows), reported at most every
// Progress::kReportPeriod and below 1 until the solve ends. Meanwhile the
// plan's applies report nothing of their own: the record's callable is set
// aside, and put back when the solve ends, however it ends. Made and
// dropped with the interpreter lock held.
class IterationProgress {
 public:
  IterationProgress(const std::shared_ptr<KernelObjects>& record, std::size_t maxiter,
                    double rtol)
      : record_(record), maxiter_(maxiter), rtol_(rtol) {
    if (!record_ || !record_->callable) return;
    callable_ = std::move(record_->callable);
    record_->callable = py::object();
    last_report_ = std::chrono::steady_clock::now();
  }
  IterationProgress(const IterationProgress&) = delete;
  IterationProgress& operator=(const IterationProgress&) = delete;
  ~IterationProgress() {
    if (callable_) record_->callable = std::move(callable_);
  }

  bool active() const { return static_cast<bool>(callable_); }

  void operator()(std::size_t iterations, double residual) {
    double fraction = maxiter_ > 0 ? double(iterations) / double(maxiter_) : 0;
    if (residual > 0 && rtol_ > 0 && rtol_ < 1) {
      fraction = std::max(fraction, std::log(std::min(residual, 1.0)) / std::log(rtol_));
    }
    reached_ = std::max(reached_, std::min(Progress::kPhaseCap, fraction));
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report_ < Progress::kReportPeriod) return;
    last_report_ = now;
    report(reached_);
  }

  // The report of 1 when the solve returns.
  void finish() {
    if (active()) report(1.0);
  }

 private:
  void report(double fraction) {
    const py::gil_scoped_acquire lock;
    callable_("solve", fraction);
  }

  std::shared_ptr<KernelObjects> record_;
  py::object callable_;
  std::size_t maxiter_;
  double rtol_;
  double reached_ = 0;
  std::chrono::steady_clock::time_point last_report_;
};

}  // namespace zorlo
