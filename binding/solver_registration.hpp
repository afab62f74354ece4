// The solver classes zorlod1 .. zorlof3 in the module: the methods of
// pyZORLO<T, D> by group.
#pragma once

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>

#include "call_lock.hpp"
#include "error_estimate.hpp"
#include "kept_objects.hpp"
#include "pickling.hpp"
#include "plan_method.hpp"
#include "python_kernel.hpp"
#include "setting_checks.hpp"
#include "solver_class.hpp"

namespace py = pybind11;

namespace zorlo {

// Binds the two solve overloads, one taking four positional arrays and one taking three, both
// ending in the output array. Because grad is keyword-only, the number of positional arguments
// alone tells them apart: were it positional, a call with four arrays would also fit the second
// overload, with the last array taken as grad.
template <typename T, unsigned D>
void define_solve(py::class_<pyZORLO<T, D>>& cls) {
  using Class = pyZORLO<T, D>;
  using Array = typename Class::Array;
  // pybind11 wants an annotation for each argument once some are given, hence the empty py::arg()
  // entries; being nameless, those arguments can't be passed by keyword.
  cls.def(py::init<>())
      .def("solve",
           py::overload_cast<const Array&, const Array&, const Array&, const OutputArray<T>&,
                             const OutputArray<T>&>(&Class::pysolve),
           py::arg(), py::arg(), py::arg(), py::arg(), py::kw_only(),
           py::arg("grad") = py::none())
      .def("solve",
           py::overload_cast<const Array&, const Array&, const OutputArray<T>&,
                             const OutputArray<T>&>(&Class::pysolve),
           py::arg(), py::arg(), py::arg(), py::kw_only(), py::arg("grad") = py::none())
      .def("check_blas", &Class::check_blas);
}

// set_fn, the solver type and the settings of the fast solvers, each checked
// as it is set (setting_checks.hpp).
template <typename T, unsigned D>
void define_settings(py::class_<pyZORLO<T, D>>& cls) {
  using Class = pyZORLO<T, D>;
  using OnePoint = KernelArgument<typename ZORLO<T, D>::OnePointKernel>;
  using TwoPoint = KernelArgument<typename ZORLO<T, D>::Kernel>;
  // pybind11 tries overloads in the order of their definition, so a callable is offered as a
  // function of one point before it is offered as one of two. Swapping the two definitions would
  // change which one takes an argument that both can load.
  cls.def("set_fn",
           locked<Class>([](Class& self, const OnePoint& f) {
             // Two separate calls let install be resolved for the own type of each member. The
             // objects go in with the kernel, so that the solver never pairs a new kernel with the
             // objects of the previous one.
             if (f.native) {
               self.install(f.native, f.objects);
             } else {
               self.install(f.fn, f.objects);
             }
           }))
      .def("set_fn",
           locked<Class>([](Class& self, const TwoPoint& kernel) {
             // The native kernel wins when there is one; fn is the fallback.
             self.install(kernel.native ? kernel.native : kernel.fn, kernel.objects);
           }))
      .def("set_solver_type",
           locked<Class>([](Class& self, const std::string& type) {
             // The check comes before the setter, here and in the settings below, so a value it
             // rejects by throwing leaves the previous setting in place.
             check_solver_type<T, D>(type);
             self.set_solver_type(type);
           }))
      .def("set_nrn_N",
           locked<Class>([](Class& self, int nrn_N) {
             // The check is given D, so the accepted range can depend on the dimension, as for
             // Depth; that of poly_ord takes the value alone.
             check_grid_size_setting<D>(nrn_N);
             self.set_nrn_N(nrn_N);
           }))
      .def("set_poly_ord",
           locked<Class>([](Class& self, int poly_ord) {
             // The check gets the signed int from Python, so a negative order is still seen as
             // negative here, before it reaches the solver, where the order is unsigned.
             check_poly_ord_setting(poly_ord);
             self.set_poly_ord(poly_ord);
           }))
      .def("set_Depth",
           locked<Class>([](Class& self, int depth) {
             check_depth_setting<D>(depth);
             self.set_Depth(depth);
           }))
      .def("set_trans_sym_flag", locked<Class>(&Class::set_trans_sym_flag));
}

// The vectorised kernels, the default kernel and the gradients.
template <typename T, unsigned D>
void define_kernels(py::class_<pyZORLO<T, D>>& cls) {
  using Class = pyZORLO<T, D>;
  // Wraps a Python callable that works on whole blocks of points. The callable is first turned
  // into kept objects, the kernel is built on these, and both are installed together.
  cls.def("set_fn_vectorized",
           locked<Class>([](Class& self, const py::function& f) {
             // Nothing has been changed yet at this point, so a callable with the wrong number of
             // arguments leaves the installed kernel as it was.
             check_kernel_arity(f, "set_fn_vectorized");
             std::shared_ptr<KernelObjects> objects = keep(f);
             const VectorizedPythonKernel<T, D> kernel(objects);
             BlockKernel<T, D> block;
             // Exactly one of the two members is filled, and which one decides what the callable
             // receives: f(x, y) goes to block and is given both point sets, f(r) goes to
             // difference_block and is given differences.
             if (takes_two_points(f)) {
               block.block = kernel;
             } else {
               block.difference_block = kernel;
             }
             // The objects are moved only now, because the kernel above was built from the same
             // pointer.
             self.install(typename ZORLO<T, D>::Kernel(block), std::move(objects));
           }))
      .def("set_default_kernel",
           locked<Class>([](Class& self) {
             // The empty kernel with null objects goes in first, which releases the solver's hold
             // on the objects of a previous Python kernel. In the opposite order the empty kernel
             // would replace the default one.
             self.install(typename ZORLO<T, D>::Kernel(), nullptr);
             self.set_default_kernel();
           }))
      .def("set_kernel",
           locked<Class>([](Class& self, const std::string& name,
                            const std::map<std::string, double>& parameters) {
             // Made first: a bad name or parameter leaves the kernel installed.
             typename ZORLO<T, D>::Kernel kernel = builtin_kernel_named<T, D>(name, parameters);
             // A built-in kernel calls no Python function, so there are no objects to keep and
             // null replaces the previous ones.
             self.install(std::move(kernel), nullptr);
           }),
           py::arg("name"), py::arg("parameters") = std::map<std::string, double>())
      .def("set_gradient",
           locked<Class>([](Class& self, const py::object& g) { self.install_gradient(g, false); }))
      .def("set_gradient_vectorized",
           locked<Class>([](Class& self, const py::object& g) { self.install_gradient(g, true); }));
}

// The getters, and the settings beside the specified ones.
template <typename T, unsigned D>
void define_state(py::class_<pyZORLO<T, D>>& cls) {
  using Class = pyZORLO<T, D>;
  // These lambdas return by value, so the string is copied inside the locked call and a later
  // set_solver_type can't change what the caller receives. For the same reason get_times builds
  // its dict inside the lambda.
  cls.def("get_solver_type", locked<Class>([](const Class& self) { return self.solver_type; }))
      .def("get_poly_ord",
           locked<Class>([](const Class& self) { return static_cast<int>(self.poly_ord); }))
      .def("get_Depth", locked<Class>([](const Class& self) { return self.Depth; }))
      .def("get_nrn_N", locked<Class>([](const Class& self) { return self.nrn_N; }))
      .def("get_trans_sym_flag",
           locked<Class>([](const Class& self) { return self.trans_sym_flag; }))
      .def("get_times",
           locked<Class>([](const Class& self) { return py::dict(py::cast(self.times)); }))
      .def("set_num_threads", locked<Class>(&Class::set_num_threads))
      .def("get_num_threads", locked<Class>(&Class::get_num_threads))
      .def("set_leaf_size", locked<Class>(&Class::set_leaf_size))
      .def("get_leaf_size", locked<Class>(&Class::get_leaf_size))
      .def("set_tolerance", locked<Class>(&Class::set_tolerance))
      .def("get_tolerance", locked<Class>(&Class::get_tolerance))
      .def("set_progress", locked<Class>(&Class::set_progress))
      .def("get_progress", locked<Class>(&Class::get_progress))
      .def("set_skip_coincident", locked<Class>(&Class::set_skip_coincident))
      .def("get_skip_coincident", locked<Class>(&Class::get_skip_coincident));
}

// The class `name` of pyZORLO<T, D>: its methods in the order the class
// lists them, the specified ones first.
template <typename T, unsigned D>
void register_class(py::module_& module, const char* name) {
  using Class = pyZORLO<T, D>;
  // The type setup hooks the class into Python's cyclic garbage collector. A solver holds Python
  // callables, and a callable may refer back to the solver, for instance through a closure;
  // reference counting alone would never free such a cycle.
  py::class_<Class> cls(module, name, py::custom_type_setup(collect_garbage_of<Class>));
  // The classes belong to the package: signatures, repr and pickling name
  // pyzorlo.zorlod3, not the extension inside it. Set before any method is
  // defined, because signatures are rendered at definition.
  cls.attr("__module__") = "pyzorlo";
  define_solve<T, D>(cls);
  define_settings<T, D>(cls);
  define_kernels<T, D>(cls);
  define_state<T, D>(cls);
  define_plan_method<T, D>(cls);
  define_error_estimate<T, D>(cls);
  define_pickling<T, D>(cls);
}

}  // namespace zorlo
