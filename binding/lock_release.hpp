// Work on the library's threads with the interpreter lock released, where
// no Python callable needs it.
#pragma once

#include <pybind11/pybind11.h>

#include "core/kernel_eval.hpp"
#include "core/kernel_gradient.hpp"
#include "native_kernel.hpp"
#include "zorlo.hpp"

namespace py = pybind11;

namespace zorlo {

// A native kernel (and gradient: C++ or compiled by Numba) on several
// threads runs with the interpreter lock released; a Python kernel or
// gradient needs it.
template <typename T, unsigned D, typename Work>
void run_releasing_lock(const ZORLO<T, D>& settings, const Work& work) {
  if (settings.num_threads > 1 && runs_without_interpreter<T, D>(settings)) {
    const py::gil_scoped_release unlocked;
    work();
  } else {
    work();
  }
}

}  // namespace zorlo
