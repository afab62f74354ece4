// The Python module pyzorlo: one class per value type and dimension, each
// owning one solver object. `solve` checks the shapes of the NumPy arrays,
// copies them into the library's containers, solves, and only then copies the
// sums into the caller's ans. Calls on one object from several Python
// threads wait for each other (call_lock.hpp).
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "call_lock.hpp"
#include "base/cpu_features.hpp"
#include "kept_objects.hpp"
#include "core/kernel_eval.hpp"
#include "python_kernel.hpp"
#include "gradients.hpp"
#include "setting_checks.hpp"
#include "tolerance_warning.hpp"
#include "kernels.hpp"
#include "zorlo.hpp"

namespace py = pybind11;

namespace zorlo {

// An input array of T: NumPy converts any other argument into a new array.
template <typename T>
using InputArray = py::array_t<T, py::array::forcecast>;

// The caller's output array as the caller's own object: a converting caster
// would hand over a temporary copy, and the sums would never reach the caller.
template <typename T>
struct OutputArray {
  py::object object;
};

template <typename T, unsigned D>
class pyZORLO : public ZORLO<T, D> {
 public:
  using Array = InputArray<T>;
  using typename ZORLO<T, D>::PointSet;

  // Makes the calls of several Python threads on this object wait for each
  // other.
  mutable CallLock call_lock;
  // The Python objects of the installed kernel, gradient and progress
  // callback. Every installation from Python sets them together with `fn`,
  // `gradient` or `progress`.
  KeptObjects kept;
  // How the installed gradient is given back when unpickled: "none" (no
  // gradient of its own), "set_gradient" or "set_gradient_vectorized".
  std::string gradient_form() const {
    if (!kept[Kept::gradient]) return "none";
    return this->gradient.template target<BlockGradient<T, D>>() ? "set_gradient_vectorized"
                                                                  : "set_gradient";
  }
  // How the installed kernel is given back to a new instance when it is
  // unpickled: "default" (the default kernel), "set_kernel" (another
  // built-in kernel), "set_fn_vectorized" (a block kernel), "set_fn"
  // (another Python kernel) or "none" (set_fn(None), or a kernel cleared by
  // the garbage collector).
  std::string kernel_form() const {
    if (this->fn.template target<kernels::InverseDistance<T, D>>()) return "default";
    if (builtin_kernel<T, D>(this->fn)) return "set_kernel";
    if (this->fn.template target<BlockKernel<T, D>>()) return "set_fn_vectorized";
    return kept[Kept::kernel] ? "set_fn" : "none";
  }

  // A pending signal (Ctrl-C) is noticed during a long solve: its Python
  // exception abandons the solve before ans is written.
  // The poll runs on the calling thread only, and takes the interpreter lock
  // back for the check when a threaded solve has released it.
  pyZORLO() {
    this->interrupt_poll = [] {
      const py::gil_scoped_acquire lock;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };
  }

  void pysolve(const Array& target, const Array& source_weight, const Array& source,
               const OutputArray<T>& ans, const OutputArray<T>& grad_argument) {
    const CallLock::Hold hold(call_lock);
    const py::object& grad = grad_argument.object;
    const py::array out = output_array(ans);
    check_ndim(target, 2, "target");
    check_ndim(source_weight, 1, "source_weight");
    check_ndim(source, 2, "source");
    check_ndim(out, 1, "ans");
    check_extent_is_D(target, "target");
    check_extent_is_D(source, "source");
    check_ans_num(out, target);
    if (source.shape(0) != source_weight.shape(0)) {
      throw std::runtime_error("source num " + std::to_string(source.shape(0)) +
                               " is different from source_weight num " +
                               std::to_string(source_weight.shape(0)));
    }
    check_output_type(out);
    if (!grad.is_none()) {
      checked_grad<T>(grad, {target.shape(0), static_cast<py::ssize_t>(D)});
      require_gradient<T, D>(*this, "solve");
    }

    const PointSet target_points = read_points(target);
    const PointSet source_points = read_points(source);
    const std::vector<T> weight = read_weights(source_weight);
    std::vector<T> result(target_points.size(), T(0));
    if (grad.is_none()) {
      solve_releasing_lock(target_points, weight, source_points, result);
      write_result(ans, result);
    } else {
      PointSet gradients;
      solve_releasing_lock(target_points, weight, source_points, result, gradients);
      write_results(ans, result, grad, gradients);
    }
    warn_unmet_tolerance<D>(this->tolerance, this->unmet_tolerance_estimate);
  }

  void pysolve(const Array& target, const Array& source, const OutputArray<T>& ans,
               const OutputArray<T>& grad_argument) {
    const CallLock::Hold hold(call_lock);
    const py::object& grad = grad_argument.object;
    const py::array out = output_array(ans);
    check_ndim(target, 2, "target");
    check_ndim(source, 2, "source");
    check_ndim(out, 1, "ans");
    check_extent_is_D(target, "target");
    check_extent_is_D(source, "source");
    check_ans_num(out, target);
    check_output_type(out);
    if (!grad.is_none()) {
      checked_grad<T>(grad, {target.shape(0), static_cast<py::ssize_t>(D)});
      require_gradient<T, D>(*this, "solve");
    }

    const PointSet target_points = read_points(target);
    const PointSet source_points = read_points(source);
    std::vector<T> result(target_points.size(), T(0));
    if (grad.is_none()) {
      solve_releasing_lock(target_points, source_points, result);
      write_result(ans, result);
    } else {
      PointSet gradients;
      solve_releasing_lock(target_points, source_points, result, gradients);
      write_results(ans, result, grad, gradients);
    }
    warn_unmet_tolerance<D>(this->tolerance, this->unmet_tolerance_estimate);
  }

  // Installs the gradient of a Python callable (None: drops it).
  void install_gradient(const py::object& callable, bool vectorized) {
    std::shared_ptr<KernelObjects> objects;
    typename ZORLO<T, D>::Gradient g = python_gradient<T, D>(callable, vectorized, objects);
    this->set_gradient(std::move(g));
    std::swap(kept[Kept::gradient], objects);
  }

  // Installs a kernel together with the Python objects it holds. The old
  // objects are released last, when nothing refers to them any more.
  template <typename Kernel>
  void install(Kernel fn, std::shared_ptr<KernelObjects> objects) {
    this->set_fn(std::move(fn));
    // A Python kernel enters the interpreter, so its solves stay on the
    // calling thread; a block kernel does so by itself.
    if (objects && !this->fn.template target<BlockKernel<T, D>>()) {
      this->fn = CallerThreadKernel<T, D>{std::move(this->fn)};
    }
    std::swap(kept[Kept::kernel], objects);
    // set_fn dropped the gradient; its Python objects go with it.
    std::shared_ptr<KernelObjects> gradient_objects;
    std::swap(kept[Kept::gradient], gradient_objects);
  }

  // Installs the progress callback (None: none).
  void set_progress(const py::object& callback) {
    std::shared_ptr<KernelObjects> record;
    if (!callback.is_none()) {
      if (!PyCallable_Check(callback.ptr())) {
        throw py::type_error(std::string("set_progress takes a callable or None, not ") +
                             Py_TYPE(callback.ptr())->tp_name);
      }
      record = keep(callback);
    }
    this->progress = python_progress(record);
    std::swap(kept[Kept::progress], record);
  }

  py::object get_progress() const {
    const std::shared_ptr<KernelObjects>& record = kept[Kept::progress];
    return record ? record->callable : py::none();
  }

  int traverse(visitproc visit, void* arg) const { return kept.traverse(visit, arg); }

  // Drops every kept Python object, so that the collector can break a cycle
  // through them; the kernel is then empty and no progress is reported.
  void clear_kept() {
    typename ZORLO<T, D>::Kernel dropped;
    std::swap(dropped, this->fn);
    typename ZORLO<T, D>::Gradient dropped_gradient;
    std::swap(dropped_gradient, this->gradient);
    this->progress = nullptr;
    kept.clear();
  }

 private:
  // A solve that may use several threads with a native kernel runs with the
  // interpreter lock released, so other Python threads run meanwhile; every
  // other solve keeps the lock, as a Python kernel needs it.
  template <typename... Arguments>
  void solve_releasing_lock(Arguments&... arguments) {
    const bool native = !this->fn.template target<CallerThreadKernel<T, D>>() &&
                        !this->fn.template target<BlockKernel<T, D>>() && !kept[Kept::gradient];
    if (this->num_threads > 1 && native) {
      const py::gil_scoped_release unlocked;
      this->solve(arguments...);
    } else {
      this->solve(arguments...);
    }
  }

  // The checks and conversions of solve, shared with the plans and the
  // error estimate (plans.hpp).
 public:
  static py::array output_array(const OutputArray<T>& ans) {
    if (!py::isinstance<py::array>(ans.object)) {
      throw py::type_error(std::string("ans must be a numpy.ndarray of ") +
                           std::string(py::str(py::dtype::of<T>())) + ", not " +
                           Py_TYPE(ans.object.ptr())->tp_name);
    }
    return py::reinterpret_borrow<py::array>(ans.object);
  }

  static void check_ndim(const py::array& array, py::ssize_t ndim, const char* name) {
    if (array.ndim() != ndim) {
      throw std::runtime_error(std::string(name) + " shape must be " + std::to_string(ndim) +
                               " but " + std::to_string(array.ndim()));
    }
  }

  static void check_extent_is_D(const py::array& points, const char* name) {
    if (points.shape(1) != static_cast<py::ssize_t>(D)) {
      throw std::runtime_error(std::string(name) + " dimension must be " + std::to_string(D) +
                               " but " + std::to_string(points.shape(1)));
    }
  }

  static void check_ans_num(const py::array& ans, const py::array& target) {
    if (ans.shape(0) != target.shape(0)) {
      throw std::runtime_error("ans num " + std::to_string(ans.shape(0)) +
                               " is different from target num " +
                               std::to_string(target.shape(0)));
    }
  }

  static void check_output_type(const py::array& ans) {
    if (!py::isinstance<py::array_t<T>>(ans)) {
      throw py::type_error("ans must have dtype " + std::string(py::str(py::dtype::of<T>())) +
                           ", not " + std::string(py::str(ans.dtype())));
    }
    if (!ans.writeable()) throw py::value_error("ans is read-only");
  }

  // Reads the points through the array's strides, so that any layout (a
  // transposed or strided view, unaligned data) is read element by element.
  static PointSet read_points(const py::array& points) {
    PointSet result(static_cast<std::size_t>(points.shape(0)));
    const auto* data = static_cast<const char*>(points.data());
    const py::ssize_t row_stride = points.strides(0);
    const py::ssize_t column_stride = points.strides(1);
    for (std::size_t i = 0; i < result.size(); ++i) {
      const char* row = data + static_cast<py::ssize_t>(i) * row_stride;
      for (unsigned k = 0; k < D; ++k) {
        std::memcpy(&result[i][k], row + static_cast<py::ssize_t>(k) * column_stride, sizeof(T));
      }
    }
    return result;
  }

  static std::vector<T> read_weights(const py::array& weights) {
    std::vector<T> result(static_cast<std::size_t>(weights.shape(0)));
    const auto* data = static_cast<const char*>(weights.data());
    const py::ssize_t stride = weights.strides(0);
    for (std::size_t j = 0; j < result.size(); ++j) {
      std::memcpy(&result[j], data + static_cast<py::ssize_t>(j) * stride, sizeof(T));
    }
    return result;
  }

  // The sums into ans and the gradients into grad, both checked again first,
  // so that a failed check leaves both untouched.
  static void write_results(const OutputArray<T>& ans, const std::vector<T>& result,
                            const py::object& grad, const PointSet& gradients) {
    const py::array out = checked_grad<T>(
        grad, {static_cast<py::ssize_t>(gradients.size()), static_cast<py::ssize_t>(D)});
    check_output_type(output_array(ans));
    write_result(ans, result);
    if (!gradients.empty()) {
      std::memcpy(out.request().ptr, gradients.data(), gradients.size() * sizeof(gradients[0]));
    }
  }

  // A Python kernel may have reshaped ans or made it read-only during the
  // solve, so its layout is taken afresh and checked again before writing.
  static void write_result(const OutputArray<T>& ans, const std::vector<T>& result) {
    py::array out = py::reinterpret_borrow<py::array>(ans.object);
    check_output_type(out);
    if (out.ndim() != 1 || out.shape(0) != static_cast<py::ssize_t>(result.size())) {
      throw std::runtime_error("ans was reshaped during solve");
    }
    auto* data = static_cast<char*>(out.mutable_data());
    const py::ssize_t stride = out.strides(0);
    for (std::size_t i = 0; i < result.size(); ++i) {
      std::memcpy(data + static_cast<py::ssize_t>(i) * stride, &result[i], sizeof(T));
    }
  }
};

}  // namespace zorlo

namespace pybind11 {
namespace detail {

// Accepts any object for ans and leaves its judgement to solve; renders as
// the array type of the other arguments.
template <typename T>
struct type_caster<zorlo::OutputArray<T>> {
  PYBIND11_TYPE_CASTER(zorlo::OutputArray<T>, make_caster<zorlo::InputArray<T>>::name);

  bool load(handle source, bool) {
    value.object = reinterpret_borrow<object>(source);
    return true;
  }
};

template <typename T, unsigned D>
struct type_caster<zorlo::pyZORLO<T, D>> : zorlo::BuiltInstanceCaster<zorlo::pyZORLO<T, D>> {};

}  // namespace detail
}  // namespace pybind11

#include "plans.hpp"

namespace zorlo {

template <typename T, unsigned D>
void register_class(py::module_& module, const char* name) {
  using Class = pyZORLO<T, D>;
  using Array = typename Class::Array;
  using OnePoint = KernelArgument<typename ZORLO<T, D>::OnePointKernel>;
  using TwoPoint = KernelArgument<typename ZORLO<T, D>::Kernel>;
  py::class_<Class> cls(module, name, py::custom_type_setup(collect_garbage_of<Class>));
  // The classes belong to the package: signatures, repr and pickling name
  // pyzorlo.zorlod3, not the extension inside it. Set before any method is
  // defined, because signatures are rendered at definition.
  cls.attr("__module__") = "pyzorlo";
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
      .def("check_blas", &Class::check_blas)
      .def("set_fn",
           locked<Class>([](Class& self, const OnePoint& f) { self.install(f.fn, f.objects); }))
      .def("set_fn",
           locked<Class>([](Class& self, const TwoPoint& kernel) {
             self.install(kernel.fn, kernel.objects);
           }))
      .def("set_solver_type",
           locked<Class>([](Class& self, const std::string& type) {
             check_solver_type(type);
             self.set_solver_type(type);
           }))
      .def("set_nrn_N",
           locked<Class>([](Class& self, int nrn_N) {
             check_grid_size_setting<D>(nrn_N);
             self.set_nrn_N(nrn_N);
           }))
      .def("set_poly_ord",
           locked<Class>([](Class& self, int poly_ord) {
             check_poly_ord_setting(poly_ord);
             self.set_poly_ord(poly_ord);
           }))
      .def("set_Depth",
           locked<Class>([](Class& self, int depth) {
             check_depth_setting<D>(depth);
             self.set_Depth(depth);
           }))
      .def("set_trans_sym_flag", locked<Class>(&Class::set_trans_sym_flag))
      .def("set_fn_vectorized",
           locked<Class>([](Class& self, const py::function& f) {
             check_kernel_arity(f, "set_fn_vectorized");
             std::shared_ptr<KernelObjects> objects = keep(f);
             const VectorizedPythonKernel<T, D> kernel(objects);
             BlockKernel<T, D> block;
             if (takes_two_points(f)) {
               block.block = kernel;
             } else {
               block.difference_block = kernel;
             }
             self.install(typename ZORLO<T, D>::Kernel(block), std::move(objects));
           }))
      .def("set_default_kernel",
           locked<Class>([](Class& self) {
             self.install(typename ZORLO<T, D>::Kernel(), nullptr);
             self.set_default_kernel();
           }))
      .def("set_kernel",
           locked<Class>([](Class& self, const std::string& name,
                            const std::map<std::string, double>& parameters) {
             // Made first: a bad name or parameter leaves the kernel installed.
             typename ZORLO<T, D>::Kernel kernel = builtin_kernel_named<T, D>(name, parameters);
             self.install(std::move(kernel), nullptr);
           }),
           py::arg("name"), py::arg("parameters") = std::map<std::string, double>())
      .def("set_gradient",
           locked<Class>([](Class& self, const py::object& g) { self.install_gradient(g, false); }))
      .def("set_gradient_vectorized",
           locked<Class>([](Class& self, const py::object& g) { self.install_gradient(g, true); }))
      .def("get_solver_type", locked<Class>([](const Class& self) { return self.solver_type; }))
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
      // Pickling: a new instance made by the class, then given the settings,
      // the timing record and the kernel (the Python callable itself, which
      // pickle must be able to store) through the ordinary setters.
      .def("__reduce__",
           [](const py::object& self) {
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
             state["times"] = py::dict(py::cast(self.times));
             state["kernel_form"] = self.kernel_form();
             const std::shared_ptr<KernelObjects>& kernel = self.kept[Kept::kernel];
             state["kernel"] = kernel ? kernel->callable : py::none();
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
           }))
      ;
  define_plan_methods<T, D>(cls);
  // Not through def: pybind11 takes a method named __setstate__ for a
  // constructor, and this one configures an instance already made.
  cls.attr("__setstate__") = py::cpp_function(
      [](const py::object& self, const py::dict& state) {
        Class& solver = self.cast<Class&>();
        const CallLock::Hold hold(solver.call_lock);
        const std::string solver_type = state["solver_type"].cast<std::string>();
        check_solver_type(solver_type);
        solver.set_solver_type(solver_type);
        solver.set_nrn_N(state["nrn_N"].cast<int>());
        solver.set_poly_ord(state["poly_ord"].cast<int>());
        solver.set_Depth(state["Depth"].cast<int>());
        solver.set_trans_sym_flag(state["trans_sym_flag"].cast<int>());
        solver.set_num_threads(state["num_threads"].cast<int>());
        if (state.contains("leaf_size")) solver.set_leaf_size(state["leaf_size"].cast<int>());
        if (state.contains("tolerance")) solver.set_tolerance(state["tolerance"].cast<double>());
        if (state.contains("skip_coincident")) {
          solver.set_skip_coincident(state["skip_coincident"].cast<int>());
        }
        solver.times = state["times"].cast<std::map<std::string, double>>();
        const std::string form = state["kernel_form"].cast<std::string>();
        if (form == "none") {
          self.attr("set_fn")(py::none());
        } else if (form == "set_fn" || form == "set_fn_vectorized") {
          self.attr(form.c_str())(state["kernel"]);
        } else if (form == "set_kernel") {
          self.attr("set_kernel")(state["kernel_name"], state["kernel_parameters"]);
        } else if (form != "default") {
          throw py::value_error("__setstate__: unknown kernel form '" + form + "'");
        }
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

PYBIND11_MODULE(_core, module) {
  module.attr("__version__") = ZORLO_VERSION;
  module.def("vector_path", &zorlo::vector_path,
             "The widest vector instructions the sums use on this processor: \"avx512\", "
             "\"avx2\" (with FMA) or \"generic\". Chosen at run time, so one build runs "
             "everywhere at the speed of the processor it runs on.");
  py::register_exception_translator(zorlo::translate_missing_kernel);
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
