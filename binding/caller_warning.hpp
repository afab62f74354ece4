// Warnings of the module, shown at the line of the code that called it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace zorlo {

// A RuntimeWarning issued as from the innermost Python frame outside the
// package: a solve called by kernel_sum warns at the caller's line, a solve
// called directly at the line of that call. Raised where the warning filters
// say "error".
inline void warn_at_caller(const std::string& message) {
  py::module_::import("pyzorlo._caller").attr("warn_at_caller")(message);
}

}  // namespace zorlo
