// Whole milliseconds between two readings of the system clock, as the
// timing record stores them: nanoseconds divided by 10^6, truncated.
#pragma once

#include <chrono>
#include <cstdint>

namespace zorlo {

using Clock = std::chrono::system_clock;

inline double whole_milliseconds(Clock::time_point start, Clock::time_point end) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return static_cast<double>(ns / 1000000);
}

}  // namespace zorlo
