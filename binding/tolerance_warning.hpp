// The warning of a tolerance that the highest order was estimated to miss:
// such a solve or plan is not passed off as meeting it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdio>

#include "caller_warning.hpp"
#include "tolerance/tolerance.hpp"

namespace py = pybind11;

namespace zorlo {

// A RuntimeWarning naming the estimate reached (an error when warnings are);
// nothing when the estimate is 0, a met tolerance.
template <unsigned D>
void warn_unmet_tolerance(double eps, double estimate) {
  if (!(estimate > 0)) return;
  char text[200];
  std::snprintf(text, sizeof text,
                "set_tolerance(%g) is not met: poly_ord %u, the highest order, reaches an "
                "estimated relative error of %.1e",
                eps, tolerance::max_order<D>(), estimate);
  warn_at_caller(text);
}

}  // namespace zorlo
