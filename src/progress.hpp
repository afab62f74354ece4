// Progress of one solve, reported to the solver's `progress` callback as the
// phase name and the fraction of the phase's work done. The work is counted
// in the units of the interrupt polls (kernel evaluations, multiply-adds):
// every evaluator adds its count when it polls, and the calling thread
// reports at most every kReportPeriod, and once more when a phase ends. The
// fractions of a phase only grow and stay in [0, 1]. Without a callback
// nothing is counted.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

namespace zorlo {

class Progress {
 public:
  using Callback = std::function<void(const char* phase, double fraction)>;

  // Shortest time between two reports within a phase.
  static constexpr std::chrono::milliseconds kReportPeriod{100};

  explicit Progress(Callback callback) : callback_(std::move(callback)) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool active() const { return static_cast<bool>(callback_); }

  // Starts a phase of about `work()` units; `work` is called only when
  // progress is reported, so that an inactive solve pays nothing for it.
  template <typename Work>
  void begin(const char* phase, const Work& work) {
    if (!callback_) return;
    phase_ = phase;
    total_ = std::max(1.0, static_cast<double>(work()));
    done_.store(0, std::memory_order_relaxed);
    reported_ = 0;
    last_report_ = std::chrono::steady_clock::now();
  }

  // Adds work done on any thread.
  void add(std::size_t work) { done_.fetch_add(work, std::memory_order_relaxed); }

  // Reports the current fraction when kReportPeriod has passed since the last
  // report; called on the calling thread only.
  void report_if_due() {
    if (!phase_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report_ < kReportPeriod) return;
    last_report_ = now;
    const double fraction =
        std::min(1.0, static_cast<double>(done_.load(std::memory_order_relaxed)) / total_);
    reported_ = std::max(reported_, fraction);
    callback_(phase_, reported_);
  }

  // Ends the phase with a report of 1.
  void end() {
    if (!phase_) return;
    const char* phase = phase_;
    phase_ = nullptr;
    callback_(phase, 1.0);
  }

 private:
  Callback callback_;
  const char* phase_ = nullptr;
  double total_ = 1;
  std::atomic<std::size_t> done_{0};
  double reported_ = 0;
  std::chrono::steady_clock::time_point last_report_;
};

}  // namespace zorlo
