// Pickling of the solver classes: a new instance made by the class, then
// given the settings, the timing record and the kernel (the Python callable
// itself, which pickle must be able to store) through the ordinary setters.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <string>

#include "call_lock.hpp"
#include "kept_objects.hpp"
#include "setting_checks.hpp"
#include "solver_class.hpp"

namespace py = pybind11;

namespace zorlo {

// Registers three methods on the bound class that carry a solver through pickle as a plain dict.
// Saving runs from __reduce__ to __getstate__, which reads settings, times, kernel and gradient
// under the solver's call lock; loading makes an instance without arguments and hands the dict to
// __setstate__. A kernel or gradient travels as a form string plus the data that form needs, and
// the form picks the setter on loading. The keys and form strings written by one side must match
// those read by the other.
template <typename T, unsigned D>
void define_pickling(py::class_<pyZORLO<T, D>>& cls) {
  using Class = pyZORLO<T, D>;
  cls.def("__reduce__",
           [](const py::object& self) {
             // The run-time type is stored, so a subclass instance comes back as its subclass; the
             // empty tuple means that class must be callable with no arguments.
             return py::make_tuple(py::type::of(self), py::tuple(),
                                   self.attr("__getstate__")());
           })
      .def("__getstate__",
           locked<Class>([](const Class& self) {
             py::dict state;
             state["solver_type"] = self.solver_type;
             state["nrn_N"] = self.nrn_N;
             state["poly_ord"] = static_cast<int>(self.poly_ord);
             state["Depth"] = self.Depth;
             state["trans_sym_flag"] = self.trans_sym_flag;
             state["num_threads"] = self.num_threads;
             state["leaf_size"] = self.leaf_size;
             state["tolerance"] = self.tolerance;
             state["skip_coincident"] = self.skip_coincident;
             // The map becomes a new dict, so later timings of the solver do not alter a state
             // already taken.
             state["times"] = py::dict(py::cast(self.times));
             state["kernel_form"] = self.kernel_form();
             const std::shared_ptr<KernelObjects>& kernel = self.kept[Kept::kernel];
             state["kernel"] = kernel ? kernel->callable : py::none();
             // The map stays empty for a built-in kernel whose parameter_name() is null, and
             // set_kernel then receives an empty dict.
             if (const BuiltinKernel<T, D>* builtin = builtin_kernel<T, D>(self.fn)) {
               std::map<std::string, double> parameters;
               if (builtin->parameter_name()) {
                 parameters[builtin->parameter_name()] = builtin->parameter();
               }
               state["kernel_name"] = std::string(builtin->name());
               state["kernel_parameters"] = parameters;
             }
             const std::shared_ptr<KernelObjects>& gradient = self.kept[Kept::gradient];
             state["gradient_form"] = self.gradient_form();
             state["gradient"] = gradient ? gradient->callable : py::none();
             return state;
           }));
  // Not through def: pybind11 takes a method named __setstate__ for a
  // constructor, and this one configures an instance already made.
  cls.attr("__setstate__") = py::cpp_function(
      [](const py::object& self, const py::dict& state) {
        Class& solver = self.cast<Class&>();
        // Held to the end of the restore, across the setters called through Python below.
        const CallLock::Hold hold(solver.call_lock);
        const std::string solver_type = state["solver_type"].cast<std::string>();
        check_solver_type<T, D>(solver_type);
        solver.set_solver_type(solver_type);
        solver.set_nrn_N(state["nrn_N"].cast<int>());
        solver.set_poly_ord(state["poly_ord"].cast<int>());
        solver.set_Depth(state["Depth"].cast<int>());
        solver.set_trans_sym_flag(state["trans_sym_flag"].cast<int>());
        solver.set_num_threads(state["num_threads"].cast<int>());
        // A state without this key, tolerance or skip_coincident still loads, and the instance
        // keeps the value it has; the settings above are required.
        if (state.contains("leaf_size")) solver.set_leaf_size(state["leaf_size"].cast<int>());
        if (state.contains("tolerance")) solver.set_tolerance(state["tolerance"].cast<double>());
        if (state.contains("skip_coincident")) {
          solver.set_skip_coincident(state["skip_coincident"].cast<int>());
        }
        solver.times = state["times"].cast<std::map<std::string, double>>();
        const std::string form = state["kernel_form"].cast<std::string>();
        // "default" matches no setter here and leaves the instance's present kernel in place.
        if (form == "none") {
          self.attr("set_fn")(py::none());
        } else if (form == "set_fn" || form == "set_fn_vectorized") {
          // The form is itself the setter's name: "set_fn_vectorized" calls
          // self.set_fn_vectorized(kernel).
          self.attr(form.c_str())(state["kernel"]);
        } else if (form == "set_kernel") {
          self.attr("set_kernel")(state["kernel_name"], state["kernel_parameters"]);
        } else if (form != "default") {
          throw py::value_error("__setstate__: unknown kernel form '" + form + "'");
        }
        // The gradient must follow the kernel, because set_fn drops the gradient. A state without
        // the key counts as having none.
        const std::string gradient_form =
            state.contains("gradient_form") ? state["gradient_form"].cast<std::string>() : "none";
        if (gradient_form == "set_gradient" || gradient_form == "set_gradient_vectorized") {
          self.attr(gradient_form.c_str())(state["gradient"]);
        } else if (gradient_form != "none") {
          throw py::value_error("__setstate__: unknown gradient form '" + gradient_form + "'");
        }
      },
      py::is_method(cls));
}

}  // namespace zorlo
