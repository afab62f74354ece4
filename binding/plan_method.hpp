// solver.plan(target, source, max_memory, *, gradient): the plan of the
// solver's type and settings on fixed points (plan_class.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "gradients.hpp"
#include "kept_objects.hpp"
#include "lock_release.hpp"
#include "own_objects.hpp"
#include "plan_class.hpp"
#include "solver_class.hpp"
#include "tolerance_warning.hpp"

namespace py = pybind11;

namespace zorlo {

// A byte count from Python: negative refused, beyond size_t saturated.
inline std::size_t memory_bytes(const py::int_& bytes) {
  // The comparison is made between Python integers, because a value such as 2**70 would not fit a
  // size_t and could not be cast before it is judged.
  if (PyObject_RichCompareBool(bytes.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
    throw py::value_error("max_memory = " + std::string(py::repr(bytes)) +
                          " must not be negative");
  }
  const py::int_ largest(std::numeric_limits<std::size_t>::max());
  if (PyObject_RichCompareBool(bytes.ptr(), largest.ptr(), Py_GT) == 1) {
    return std::numeric_limits<std::size_t>::max();
  }
  // Only values from 0 to the largest size_t get here, so the cast cannot overflow.
  return bytes.cast<std::size_t>();
}

template <typename T, unsigned D>
void define_plan_method(py::class_<pyZORLO<T, D>>& cls) {
  using Class = pyZORLO<T, D>;
  using Array = typename Class::Array;
  using PointSet = typename Class::PointSet;
  // Without max_memory the budget is 1 << 30 = 1073741824 bytes; gradient can be given by keyword
  // only.
  cls.def(
      "plan",
      locked<Class>([](const Class& self, const Array& target, const Array& source,
                       const py::int_& max_memory, bool gradient) {
        // Arguments are refused before the points are read and the plan is built, so a bad call
        // does none of that work.
        Class::check_ndim(target, 2, "target");
        Class::check_ndim(source, 2, "source");
        Class::check_extent_is_D(target, "target");
        Class::check_extent_is_D(source, "source");
        const std::size_t budget = memory_bytes(max_memory);
        if (gradient) require_gradient<T, D>(self, "plan");
        KeptObjects kept;
        const ZORLO<T, D> settings = settings_with_own_objects(self, kept);
        PointSet target_points = Class::read_points(target);
        PointSet source_points = Class::read_points(source);
        std::unique_ptr<Plan<T, D>> plan;
        // The work inside uses C++ values converted beforehand, since it may run without the
        // interpreter lock. The plan is declared outside so that it outlives the lambda.
        run_releasing_lock(settings, [&] {
          plan = settings.plan(target_points, source_points, budget, gradient);
        });
        warn_unmet_tolerance<D>(settings.tolerance, plan->unmet_tolerance_estimate());
        // This is the condition solve uses too: with num_threads = 1, or a kernel that needs the
        // interpreter, release is false.
        const bool release =
            settings.num_threads > 1 && runs_without_interpreter<T, D>(settings);
        // The plan is moved only after its tolerance estimate was read above; kept goes with it,
        // handing over the Python objects.
        return PyPlan<T, D>(std::move(plan), std::move(kept), release, settings,
                            std::move(target_points), std::move(source_points));
      }),
      py::arg("target"), py::arg("source"), py::arg("max_memory") = py::int_(1 << 30),
      py::kw_only(), py::arg("gradient") = false);
}

}  // namespace zorlo
