// The Python module pyzorlo: one class per value type and dimension, each
// owning one solver object. `solve` checks the shapes of the NumPy arrays,
// copies them into the library's containers, solves, and only then copies the
// sums into the caller's ans. The interpreter lock is held from start to end.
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

#include "kernel_eval.hpp"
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

// The Python objects held by a kernel made from a Python callable. All
// copies of the kernel (the one in the solver's `fn`, the wrapper of the
// one-point form, a snapshot taken by a solve) share this one record, so
// that each object has exactly one reference from the kernel: the one that
// the solver's Python object shows to the garbage collector and drops when
// the collector clears it.
struct KernelObjects {
  py::object callable;
  // The argument lists a per-pair kernel reuses from call to call; the
  // kernel may have stored any object in them.
  py::object first, second;
  // numpy.asarray, for a vectorised kernel.
  py::object as_array;

  int traverse(visitproc visit, void* arg) const {
    for (const py::object* held : {&callable, &first, &second, &as_array}) Py_VISIT(held->ptr());
    return 0;
  }
};

// A Python kernel, called with each point as a list of D floats. It calls
// the interpreter directly: the solving thread holds the interpreter lock for
// the whole solve, so no lock is taken here. Each evaluation costs one call,
// so the lists are reused from call to call unless the kernel kept one.
template <typename T, unsigned D>
class PythonKernel {
 public:
  using Point = std::array<T, D>;

  explicit PythonKernel(std::shared_ptr<KernelObjects> objects) : objects_(std::move(objects)) {}

  // One-point form f(r), r = target - source.
  T operator()(const Point& r) const {
    PyObject* arguments[] = {fill_list(objects_->first, r)};
    return to_value(call(arguments, 1));
  }

  // Two-point form K(x, y), target first.
  T operator()(const Point& x, const Point& y) const {
    PyObject* arguments[] = {fill_list(objects_->first, x), fill_list(objects_->second, y)};
    return to_value(call(arguments, 2));
  }

 private:
  PyObject* call(PyObject** arguments, std::size_t count) const {
    PyObject* const callable = objects_->callable.ptr();
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, arguments, count, nullptr);
#else
    return count == 1 ? PyObject_CallFunctionObjArgs(callable, arguments[0], nullptr)
                      : PyObject_CallFunctionObjArgs(callable, arguments[0], arguments[1],
                                                     nullptr);
#endif
  }

  // The list of the point's coordinates: the cached list when nothing but
  // the cache refers to it any more and it still has D items, else a new one.
  static PyObject* fill_list(py::object& cache, const Point& point) {
    if (!cache || Py_REFCNT(cache.ptr()) != 1 ||
        PyList_GET_SIZE(cache.ptr()) != static_cast<Py_ssize_t>(D)) {
      cache = py::reinterpret_steal<py::object>(PyList_New(D));
      if (!cache) throw py::error_already_set();
    }
    for (unsigned k = 0; k < D; ++k) {
      PyObject* coordinate = PyFloat_FromDouble(static_cast<double>(point[k]));
      if (!coordinate) throw py::error_already_set();
      PyObject* previous = PyList_GET_ITEM(cache.ptr(), k);
      PyList_SET_ITEM(cache.ptr(), k, coordinate);
      Py_XDECREF(previous);
    }
    return cache.ptr();
  }

  // An exception raised by the kernel travels unchanged to the caller of
  // solve; a result that is no number becomes a RuntimeError. Only a failed
  // conversion is renamed: any other exception raised while converting (an
  // interrupt, a lack of memory) passes unchanged too.
  static T to_value(PyObject* raw_result) {
    if (!raw_result) throw py::error_already_set();
    const py::object result = py::reinterpret_steal<py::object>(raw_result);
    if (PyFloat_CheckExact(raw_result)) return static_cast<T>(PyFloat_AS_DOUBLE(raw_result));
    const double value = PyFloat_AsDouble(result.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
          !PyErr_ExceptionMatches(PyExc_OverflowError)) {
        throw py::error_already_set();
      }
      PyErr_Clear();
      throw std::runtime_error(std::string("the kernel given to set_fn returned a value of type ") +
                               Py_TYPE(result.ptr())->tp_name +
                               ", which cannot be converted to float");
    }
    return static_cast<T>(value);
  }

  std::shared_ptr<KernelObjects> objects_;
};

// A vectorised Python kernel behind a BlockKernel: called once per block of
// pairs with (k, D) arrays of T, the difference target - source for the
// one-point form f(r) or the target-side and source-side points for the
// two-point form f(x, y), it returns the k kernel values. The arrays are
// column-major, so that each coordinate is a contiguous column; they are new
// for every call, so a kernel may keep them.
template <typename T, unsigned D>
class VectorizedPythonKernel {
 public:
  explicit VectorizedPythonKernel(std::shared_ptr<KernelObjects> objects)
      : objects_(std::move(objects)), name_(kernel_name(objects_->callable)) {
    objects_->as_array = py::module_::import("numpy").attr("asarray");
  }

  // The two-point form.
  void operator()(const T* x, const T* y, std::size_t count, T* out) const {
    Columns first = columns(count, x);
    Columns second = columns(count, y);
    read_values(objects_->callable(first, second), count, out);
  }

  // The one-point form, given the differences.
  void operator()(const T* r, std::size_t count, T* out) const {
    read_values(objects_->callable(columns(count, r)), count, out);
  }

 private:
  using Columns = py::array_t<T, py::array::f_style>;

  // A new (count, D) array holding the axis-major coordinates.
  static Columns columns(std::size_t count, const T* coordinates) {
    Columns array({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(D)});
    std::copy(coordinates, coordinates + count * D, array.mutable_data());
    return array;
  }

  static std::string kernel_name(const py::object& callable) {
    return py::str(py::getattr(callable, "__qualname__", py::repr(callable)));
  }

  // Copies the kernel's k values into out. Values that NumPy cannot make
  // floats of, and a result of another shape than (k,), are errors of the
  // kernel, reported with its name.
  void read_values(const py::object& result, std::size_t count, T* out) const {
    py::array values;
    try {
      values = objects_->as_array(result, py::dtype::of<T>());
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
      const bool type_error = error.matches(PyExc_TypeError);
      py::raise_from(error, type_error ? PyExc_TypeError : PyExc_ValueError,
                     ("the kernel " + name_ + " given to set_fn_vectorized returned values "
                      "that cannot be converted to " + std::string(py::str(py::dtype::of<T>())))
                         .c_str());
      throw py::error_already_set();
    }
    if (values.ndim() != 1 || values.shape(0) != static_cast<py::ssize_t>(count)) {
      std::string shape;
      for (py::ssize_t a = 0; a < values.ndim(); ++a) {
        shape += (a ? ", " : "") + std::to_string(values.shape(a));
      }
      if (values.ndim() == 1) shape += ",";
      throw py::value_error("the kernel " + name_ + " given to set_fn_vectorized returned shape (" +
                            shape + ") for " + std::to_string(count) +
                            " pairs; it must return one value per pair, shape (" +
                            std::to_string(count) + ",)");
    }
    const auto* data = static_cast<const char*>(values.data());
    const py::ssize_t stride = values.strides(0);
    if (stride == static_cast<py::ssize_t>(sizeof(T))) {
      std::memcpy(out, data, count * sizeof(T));
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(out + i, data + static_cast<py::ssize_t>(i) * stride, sizeof(T));
    }
  }

  std::shared_ptr<KernelObjects> objects_;
  std::string name_;
};

// The argument of set_fn: a kernel of the library's form `Kernel` made from a
// Python callable, with the Python objects it holds, or an empty kernel (and
// no objects) made from None.
template <typename Kernel>
struct KernelArgument {
  Kernel fn;
  std::shared_ptr<KernelObjects> objects;
};

// Whether a callable is a two-point kernel K(x, y): it needs exactly two
// positional arguments (two positional parameters without default). Every
// other callable, and one whose signature cannot be read, is a one-point
// kernel f(r).
inline bool takes_two_points(py::handle callable) {
  const py::module_ inspect = py::module_::import("inspect");
  py::object signature;
  try {
    signature = inspect.attr("signature")(callable);
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError)) return false;
    throw;
  }
  const py::object parameter_type = inspect.attr("Parameter");
  const py::object empty = parameter_type.attr("empty");
  const py::object positional_only = parameter_type.attr("POSITIONAL_ONLY");
  const py::object positional_or_keyword = parameter_type.attr("POSITIONAL_OR_KEYWORD");
  int required_positional = 0;
  for (const py::handle parameter : signature.attr("parameters").attr("values")()) {
    const py::object kind = parameter.attr("kind");
    const py::object default_value = parameter.attr("default");
    if ((kind.equal(positional_only) || kind.equal(positional_or_keyword)) &&
        default_value.is(empty)) {
      ++required_positional;
    }
  }
  return required_positional == 2;
}

}  // namespace zorlo

#include "gradients.hpp"

namespace zorlo {

template <typename T, unsigned D>
class pyZORLO : public ZORLO<T, D> {
 public:
  using Array = InputArray<T>;
  using typename ZORLO<T, D>::PointSet;

  // The Python objects held by the installed kernel; null when it holds none.
  // Every installation from Python sets it together with `fn`.
  std::shared_ptr<KernelObjects> kernel_objects;
  // The Python objects held by the installed gradient (set_gradient,
  // set_gradient_vectorized); null when it holds none.
  std::shared_ptr<KernelObjects> gradient_objects;
  // How the installed gradient is given back when unpickled: "none" (no
  // gradient of its own), "set_gradient" or "set_gradient_vectorized".
  std::string gradient_form() const {
    if (!gradient_objects) return "none";
    return this->gradient.template target<BlockGradient<T, D>>() ? "set_gradient_vectorized"
                                                                  : "set_gradient";
  }
  // How the installed kernel is given back to a new instance when it is
  // unpickled: "default" (the default kernel), "set_fn_vectorized" (a block
  // kernel), "set_fn" (another Python kernel) or "none" (set_fn(None), or a
  // kernel cleared by the garbage collector).
  std::string kernel_form() const {
    if (this->fn.template target<InverseDistance<T, D>>()) return "default";
    if (this->fn.template target<BlockKernel<T, D>>()) return "set_fn_vectorized";
    return kernel_objects ? "set_fn" : "none";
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
      return;
    }
    PointSet gradients;
    solve_releasing_lock(target_points, weight, source_points, result, gradients);
    write_results(ans, result, grad, gradients);
  }

  void pysolve(const Array& target, const Array& source, const OutputArray<T>& ans,
               const OutputArray<T>& grad_argument) {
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
      return;
    }
    PointSet gradients;
    solve_releasing_lock(target_points, source_points, result, gradients);
    write_results(ans, result, grad, gradients);
  }

  // Installs the gradient of a Python callable (None: drops it).
  void install_gradient(const py::object& callable, bool vectorized) {
    std::shared_ptr<KernelObjects> objects;
    typename ZORLO<T, D>::Gradient g = python_gradient<T, D>(callable, vectorized, objects);
    this->set_gradient(std::move(g));
    gradient_objects = std::move(objects);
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
    kernel_objects = std::move(objects);
    // set_fn dropped the gradient; its Python objects go with it.
    gradient_objects.reset();
  }

  // Installs the progress callback (None: none). The solve's copies share
  // the callable, and the last one lets it go with the interpreter lock held,
  // also when a threaded solve released the lock.
  void set_progress(const py::object& callback) {
    if (callback.is_none()) {
      this->progress = nullptr;
      progress_callable.reset();
      return;
    }
    if (!PyCallable_Check(callback.ptr())) {
      throw py::type_error(std::string("set_progress takes a callable or None, not ") +
                           Py_TYPE(callback.ptr())->tp_name);
    }
    std::shared_ptr<py::object> held(new py::object(callback), [](py::object* object) {
      const py::gil_scoped_acquire lock;
      delete object;
    });
    this->progress = [held](const char* phase, double fraction) {
      const py::gil_scoped_acquire lock;
      (*held)(phase, fraction);
    };
    progress_callable = std::move(held);
  }

  py::object get_progress() const { return progress_callable ? *progress_callable : py::none(); }

  // Shows the garbage collector each Python object of the kernel, once, and
  // the progress callback.
  int traverse(visitproc visit, void* arg) const {
    if (progress_callable) Py_VISIT(progress_callable->ptr());
    if (gradient_objects) {
      if (const int stop = gradient_objects->traverse(visit, arg)) return stop;
    }
    return kernel_objects ? kernel_objects->traverse(visit, arg) : 0;
  }

  // Drops the kernel, its Python objects and the progress callback, so that
  // the collector can break a cycle through them; the kernel is then empty. Python code run by the
  // release finds the object already cleared.
  void clear_kernel() {
    typename ZORLO<T, D>::Kernel dropped;
    std::swap(dropped, this->fn);
    typename ZORLO<T, D>::Gradient dropped_gradient;
    std::swap(dropped_gradient, this->gradient);
    const std::shared_ptr<KernelObjects> objects = std::move(kernel_objects);
    const std::shared_ptr<KernelObjects> gradient = std::move(gradient_objects);
    set_progress(py::none());
  }

  // The progress callback's Python callable, null when none is installed.
  std::shared_ptr<py::object> progress_callable;

 private:
  // A solve that may use several threads with a native kernel runs with the
  // interpreter lock released, so other Python threads run meanwhile; every
  // other solve keeps the lock, as a Python kernel needs it.
  template <typename... Arguments>
  void solve_releasing_lock(Arguments&... arguments) {
    const bool native = !this->fn.template target<CallerThreadKernel<T, D>>() &&
                        !this->fn.template target<BlockKernel<T, D>>() && !gradient_objects;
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

// Accepts a callable of the kernel's form (two-point callables only for the
// two-point form, all others for the one-point form) and None for an empty
// kernel; renders as the Callable of the library's function type.
template <typename T, typename... Points>
struct type_caster<zorlo::KernelArgument<std::function<T(Points...)>>> {
  using Kernel = std::function<T(Points...)>;
  static constexpr unsigned D = std::tuple_size<std::decay_t<
      std::tuple_element_t<0, std::tuple<Points...>>>>::value;

  PYBIND11_TYPE_CASTER(zorlo::KernelArgument<Kernel>, make_caster<Kernel>::name);

  bool load(handle source, bool) {
    constexpr bool two_point = sizeof...(Points) == 2;
    if (source.is_none()) {
      if (two_point) return false;
      value.fn = Kernel();
      return true;
    }
    if (!PyCallable_Check(source.ptr()) || zorlo::takes_two_points(source) != two_point) {
      return false;
    }
    value.objects = std::make_shared<zorlo::KernelObjects>();
    value.objects->callable = reinterpret_borrow<object>(source);
    value.fn = zorlo::PythonKernel<T, D>(value.objects);
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

namespace zorlo {

// The solver inside a Python instance, or null while __init__ has not built it.
template <typename Class>
Class* built_solver(PyObject* self) {
  const py::detail::value_and_holder held =
      reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(
          py::detail::get_type_info(typeid(Class)), false);
  return held && held.holder_constructed() ? held.template value_ptr<Class>() : nullptr;
}

// Makes the class take part in garbage collection: a Python kernel that
// refers back to its solver forms a cycle that only the collector can free.
template <typename Class>
void collect_garbage_of(PyHeapTypeObject* heap_type) {
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type holds a reference to its type.
    Py_VISIT(Py_TYPE(self));
    const Class* solver = built_solver<Class>(self);
    return solver ? solver->traverse(visit, arg) : 0;
  };
  type->tp_clear = [](PyObject* self) {
    if (Class* solver = built_solver<Class>(self)) solver->clear_kernel();
    return 0;
  };
}

}  // namespace zorlo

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
           [](Class& self, const OnePoint& f) { self.install(f.fn, f.objects); })
      .def("set_fn",
           [](Class& self, const TwoPoint& kernel) { self.install(kernel.fn, kernel.objects); })
      .def("set_solver_type", &Class::set_solver_type)
      .def("set_nrn_N", &Class::set_nrn_N)
      .def("set_poly_ord", &Class::set_poly_ord)
      .def("set_Depth", &Class::set_Depth)
      .def("set_trans_sym_flag", &Class::set_trans_sym_flag)
      .def("set_fn_vectorized",
           [](Class& self, const py::function& f) {
             auto objects = std::make_shared<KernelObjects>();
             objects->callable = f;
             const VectorizedPythonKernel<T, D> kernel(objects);
             BlockKernel<T, D> block;
             if (takes_two_points(f)) {
               block.block = kernel;
             } else {
               block.difference_block = kernel;
             }
             self.install(typename ZORLO<T, D>::Kernel(block), std::move(objects));
           })
      .def("set_gradient",
           [](Class& self, const py::object& g) { self.install_gradient(g, false); })
      .def("set_gradient_vectorized",
           [](Class& self, const py::object& g) { self.install_gradient(g, true); })
      .def("get_solver_type", [](const Class& self) { return self.solver_type; })
      .def("get_poly_ord", [](const Class& self) { return static_cast<int>(self.poly_ord); })
      .def("get_Depth", [](const Class& self) { return self.Depth; })
      .def("get_nrn_N", [](const Class& self) { return self.nrn_N; })
      .def("get_trans_sym_flag", [](const Class& self) { return self.trans_sym_flag; })
      .def("get_times", [](const Class& self) { return py::dict(py::cast(self.times)); })
      .def("set_num_threads", &Class::set_num_threads)
      .def("get_num_threads", &Class::get_num_threads)
      .def("set_leaf_size", &Class::set_leaf_size)
      .def("get_leaf_size", &Class::get_leaf_size)
      .def("set_tolerance", &Class::set_tolerance)
      .def("get_tolerance", &Class::get_tolerance)
      .def("set_progress", &Class::set_progress)
      .def("get_progress", &Class::get_progress)
      // Pickling: a new instance made by the class, then given the settings,
      // the timing record and the kernel (the Python callable itself, which
      // pickle must be able to store) through the ordinary setters.
      .def("__reduce__",
           [](const py::object& self) {
             return py::make_tuple(py::type::of(self), py::tuple(),
                                   self.attr("__getstate__")());
           })
      .def("__getstate__",
           [](const Class& self) {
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
             state["kernel"] = self.kernel_objects ? self.kernel_objects->callable : py::none();
             state["gradient_form"] = self.gradient_form();
             state["gradient"] =
                 self.gradient_objects ? self.gradient_objects->callable : py::none();
             return state;
           })
      ;
  define_plan_methods<T, D>(cls);
  // Not through def: pybind11 takes a method named __setstate__ for a
  // constructor, and this one configures an instance already made.
  cls.attr("__setstate__") = py::cpp_function(
      [](const py::object& self, const py::dict& state) {
        Class& solver = self.cast<Class&>();
        solver.set_solver_type(state["solver_type"].cast<std::string>());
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
