// Progress of one call (a solve, the building of a plan), reported to the
// solver's `progress` callback as the name of the running phase and the
// fraction of the whole call done. The call announces its phases with their
// expected seconds (`expect`); each phase then moves the fraction through its
// share of the bar by its own work, counted in the units of the interrupt
// polls (kernel evaluations, multiply-adds): every evaluator adds its count
// when it polls, and the calling thread reports at most every kReportPeriod,
// and once more when a phase ends. A phase's share is taken when it begins,
// from what is left of the bar, as its expected seconds against those of the
// phases still to come, so a phase whose estimate was refined, or one that
// turned out to be skipped, moves the later phases' shares, never the
// fraction already shown. The fraction only grows, and reaches 1 only when
// the last announced phase ends. Without a callback nothing is counted.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace zorlo {

class Progress {
 public:
  using Callback = std::function<void(const char* phase, double fraction)>;

  // A phase of the call and its expected seconds.
  struct Phase {
    const char* name;
    double seconds;
  };

  // Shortest time between two reports within a phase.
  static constexpr std::chrono::milliseconds kReportPeriod{100};
  // Within a phase the fraction stops short of the phase's end by this share
  // of it, whatever its work count says: only the end of the last phase
  // shows the whole bar.
  static constexpr double kPhaseCap = 0.99;
  // The most a phase's end shows before the last one's.
  static constexpr double kBeforeEnd = 0.999;

  explicit Progress(Callback callback) : callback_(std::move(callback)) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool active() const { return static_cast<bool>(callback_); }

  // Announces the phases still to come, in order; `phases` (returning a
  // std::vector<Phase>) is called only when progress is reported. Phases
  // begun that were not announced get no share of the bar, unless none was
  // announced at all. Announced again within a call, the phases share what
  // is left of the bar; after the end of a call's last phase, a new call
  // starts at 0 (the applies of a plan, each a call).
  template <typename Phases>
  void expect(const Phases& phases) {
    if (!callback_) return;
    if (ended_) {
      base_ = 0;
      reported_ = 0;
      ended_ = false;
    }
    expected_ = phases();
    next_ = 0;
  }

  // Starts a phase of about `work()` units; `work` is called only when
  // progress is reported, so that an inactive solve pays nothing for it.
  template <typename Work>
  void begin(const char* phase, const Work& work) {
    if (!callback_) return;
    start(phase, static_cast<double>(work()), -1);
  }

  // As begin, with the phase's expected seconds refined to `seconds()`.
  template <typename Work, typename Seconds>
  void begin(const char* phase, const Work& work, const Seconds& seconds) {
    if (!callback_) return;
    start(phase, static_cast<double>(work()), static_cast<double>(seconds()));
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
    const double within = std::min(
        kPhaseCap, static_cast<double>(done_.load(std::memory_order_relaxed)) / total_);
    reported_ = std::max(reported_, base_ + share_ * within);
    callback_(phase_, reported_);
  }

  // Ends the phase with a report of the fraction at its end: 1 after the
  // last announced phase.
  void end() {
    if (!phase_) return;
    const char* phase = phase_;
    phase_ = nullptr;
    base_ = last_ ? 1.0 : std::min(kBeforeEnd, base_ + share_);
    ended_ = last_;
    reported_ = std::max(reported_, base_);
    callback_(phase, reported_);
  }

 private:
  void start(const char* phase, double work, double seconds) {
    if (ended_) {
      // A call that announces nothing.
      base_ = 0;
      reported_ = 0;
      expected_.clear();
      next_ = 0;
      ended_ = false;
    }
    phase_ = phase;
    total_ = std::max(1.0, work);
    done_.store(0, std::memory_order_relaxed);
    last_report_ = std::chrono::steady_clock::now();
    share_ = 0;
    last_ = false;
    std::size_t k = next_;
    while (k < expected_.size() && std::strcmp(expected_[k].name, phase) != 0) ++k;
    if (k == expected_.size()) {
      // A call of one phase announces none: it has the rest of the bar.
      if (expected_.empty()) {
        share_ = 1 - base_;
        last_ = true;
      }
      return;
    }
    if (seconds >= 0) expected_[k].seconds = seconds;
    double rest = 0;
    for (std::size_t j = k; j < expected_.size(); ++j) rest += std::max(0.0, expected_[j].seconds);
    next_ = k + 1;
    last_ = next_ == expected_.size();
    const double own = std::max(0.0, expected_[k].seconds);
    share_ = rest > 0 ? (1 - base_) * own / rest : last_ ? 1 - base_ : 0;
  }

  Callback callback_;
  std::vector<Phase> expected_;
  std::size_t next_ = 0;     // the first announced phase not yet begun
  const char* phase_ = nullptr;
  double total_ = 1;         // the running phase's work
  double base_ = 0;          // the fraction at the running phase's start
  double share_ = 0;         // the running phase's share of the bar
  bool last_ = false;        // whether its end is the call's
  bool ended_ = true;        // whether the last call has ended
  std::atomic<std::size_t> done_{0};
  double reported_ = 0;
  std::chrono::steady_clock::time_point last_report_;
};

}  // namespace zorlo
