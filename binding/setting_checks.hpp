// The checks of the Python setters: a value that can never work is refused
// when it is set, with a ValueError, so that an interactive session or a
// worker survives the typo; the library's own setters store it unchecked and
// leave the judgement (or the process's end) to the next solve. Also the
// message of a solve left without a kernel.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <string>

#include "core/solver_limits.hpp"
#include "plans/solver_types.hpp"

namespace py = pybind11;

namespace zorlo {

template <typename T, unsigned D>
void check_solver_type(const std::string& type) {
  if (find_solver_type<T, D>(type)) return;
  std::string known;
  for (const SolverType<T, D>& solver : solver_types<T, D>()) {
    known += std::string(known.empty() ? "" : ", ") + '"' + solver.name + '"';
  }
  throw py::value_error("unknown solver type \"" + type + "\"; the solver types are " + known);
}

inline void check_poly_ord_setting(int poly_ord) {
  limits::check_poly_ord(static_cast<unsigned int>(poly_ord));
}

// Below 1 the solver chooses the depth or grid size; above the largest that
// box indices can hold, no solve can use it.
template <unsigned D>
void check_depth_setting(int depth) {
  if (depth >= 1) limits::check_depth<D>(depth);
}

template <unsigned D>
void check_grid_size_setting(int nrn_N) {
  if (nrn_N >= 1) limits::check_grid_size<D>(nrn_N);
}

// A solve with an empty kernel (after set_fn(None)) fails at its first
// evaluation with std::bad_function_call; Python sees a RuntimeError that
// says how to install a kernel again.
inline void translate_missing_kernel(std::exception_ptr raised) {
  try {
    if (raised) std::rethrow_exception(raised);
  } catch (const std::bad_function_call&) {
    PyErr_SetString(PyExc_RuntimeError,
                    "bad_function_call: the solver has no kernel (set_fn(None)); install one "
                    "with set_fn or set_fn_vectorized, or the default 1/|x - y| with "
                    "set_default_kernel()");
  }
}

}  // namespace zorlo
