// The copy of a solver's settings that a plan keeps, with Python callables
// of its own.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "kept_objects.hpp"
#include "python_kernel.hpp"
#include "solver_class.hpp"

namespace py = pybind11;

namespace zorlo {

// A copy of the solver's settings whose Python callables (kernel, gradient,
// progress callback) are made anew from the same Python objects with records
// of their own, kept in `kept`: the plan then shows the collector its own
// references, and the solver its.
template <typename T, unsigned D>
ZORLO<T, D> settings_with_own_objects(const pyZORLO<T, D>& solver, KeptObjects& kept) {
  ZORLO<T, D> copy = solver;
  if (const std::shared_ptr<KernelObjects>& progress = solver.kept[Kept::progress]) {
    kept[Kept::progress] = keep(progress->callable);
    copy.progress = python_progress(kept[Kept::progress]);
  }
  const std::string form = solver.kernel_form();
  if (is_native<T, D>(solver.fn)) {
    // Its machine code holds no object the collector sees.
    kept[Kept::kernel] = keep(solver.kept[Kept::kernel]->callable);
  } else if (form == "set_fn" || form == "set_fn_vectorized") {
    const std::shared_ptr<KernelObjects> objects = keep(solver.kept[Kept::kernel]->callable);
    kept[Kept::kernel] = objects;
    const bool two_points = takes_two_points(objects->callable);
    if (form == "set_fn_vectorized") {
      const VectorizedPythonKernel<T, D> kernel(objects);
      BlockKernel<T, D> block;
      if (two_points) {
        block.block = kernel;
      } else {
        block.difference_block = kernel;
      }
      copy.set_fn(typename ZORLO<T, D>::Kernel(block));
    } else {
      if (two_points) {
        copy.set_fn(typename ZORLO<T, D>::Kernel(PythonKernel<T, D>(objects)));
      } else {
        copy.set_fn(typename ZORLO<T, D>::OnePointKernel(PythonKernel<T, D>(objects)));
      }
      copy.fn = CallerThreadKernel<T, D>{std::move(copy.fn)};
    }
  }
  // set_fn dropped the gradient; it comes back with a record of its own.
  copy.gradient = solver.gradient;
  if (const std::shared_ptr<KernelObjects>& gradient = solver.kept[Kept::gradient]) {
    copy.set_gradient(python_gradient<T, D>(gradient->callable,
                                            solver.gradient_form() == "set_gradient_vectorized",
                                            kept[Kept::gradient]));
  }
  return copy;
}

}  // namespace zorlo
