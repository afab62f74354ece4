// The Python module pyzorlo: one class per value type and dimension, each
// owning one solver object (solver_class.hpp, solver_registration.hpp), one
// plan class for each (plan_class.hpp), and the table of solver types.
#include <pybind11/pybind11.h>

#include "base/cpu_features.hpp"
#include "plan_class.hpp"
#include "setting_checks.hpp"
#include "solver_registration.hpp"
#include "solver_types.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_core, module) {
  module.attr("__version__") = ZORLO_VERSION;
  module.def("vector_path", &zorlo::vector_path,
             "The widest vector instructions the sums use on this processor: \"avx512\", "
             "\"avx2\" (with FMA) or \"generic\". Chosen at run time, so one build runs "
             "everywhere at the speed of the processor it runs on.");
  zorlo::register_solver_types(module);
  py::register_exception_translator(zorlo::translate_missing_kernel);
  py::register_exception_translator(zorlo::translate_native_failure);
  zorlo::register_class<double, 1>(module, "zorlod1");
  zorlo::register_class<float, 1>(module, "zorlof1");
  zorlo::register_class<double, 2>(module, "zorlod2");
  zorlo::register_class<float, 2>(module, "zorlof2");
  zorlo::register_class<double, 3>(module, "zorlod3");
  zorlo::register_class<float, 3>(module, "zorlof3");
  zorlo::register_plan_class<double, 1>(module, "zorlod1_plan");
  zorlo::register_plan_class<float, 1>(module, "zorlof1_plan");
  zorlo::register_plan_class<double, 2>(module, "zorlod2_plan");
  zorlo::register_plan_class<float, 2>(module, "zorlof2_plan");
  zorlo::register_plan_class<double, 3>(module, "zorlod3_plan");
  zorlo::register_plan_class<float, 3>(module, "zorlof3_plan");
}
