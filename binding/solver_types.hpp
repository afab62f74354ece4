// The solver types in Python: pyzorlo._core.solver_types() gives the table
// of plans/solver_types.hpp, name by name in its order, with what each type
// supports; the front door and the type stubs read their names from it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "plans/solver_types.hpp"

namespace py = pybind11;

namespace zorlo {

// {name: {"gradients": bool, "tolerance": bool, "chooses": "Depth", "nrn_N",
// "leaf_size" or None}}; every class has the same table.
inline py::dict solver_types_table() {
  py::dict table;
  for (const SolverType<double, 3>& type : solver_types<double, 3>()) {
    py::dict supports;
    supports["gradients"] = type.supports.gradients;
    supports["tolerance"] = type.supports.tolerance;
    const std::string chooses = type.supports.chooses;
    supports["chooses"] = chooses.empty() ? py::object(py::none()) : py::str(chooses);
    table[type.name] = supports;
  }
  return table;
}

inline void register_solver_types(py::module_& module) {
  module.def("solver_types", &solver_types_table,
             "The solver types set_solver_type accepts, in order, each with what it "
             "supports: {name: {\"gradients\": bool, \"tolerance\": bool, \"chooses\": the "
             "setting it chooses when below 1 (\"Depth\", \"nrn_N\", \"leaf_size\") or None}}.");
}

}  // namespace zorlo
