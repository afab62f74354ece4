// Callables of the library made from Python callables: the per-pair kernel
// (PythonKernel), the vectorised kernel behind a BlockKernel
// (VectorizedPythonKernel), the argument of set_fn that turns a callable into
// either form, and the progress callback.
#pragma once

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kept_objects.hpp"
#include "native_kernel.hpp"
#include "core/kernel_eval.hpp"

namespace zorlo {

// What a kernel says when the garbage collector emptied its record.
constexpr const char* kCleared = "the kernel was cleared by the garbage collector";

// The list of a point's coordinates for a per-pair Python callable: the
// cached list when nothing but the cache refers to it any more and it still
// has D items, else a new one. Each evaluation then costs one call, not one
// list.
template <typename T, unsigned D>
PyObject* fill_point_list(py::object& cache, const std::array<T, D>& point) {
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
    PyObject* arguments[] = {fill_point_list<T, D>(objects_->first, r)};
    return to_value(call(arguments, 1));
  }

  // Two-point form K(x, y), target first.
  T operator()(const Point& x, const Point& y) const {
    PyObject* arguments[] = {fill_point_list<T, D>(objects_->first, x),
                             fill_point_list<T, D>(objects_->second, y)};
    return to_value(call(arguments, 2));
  }

 private:
  PyObject* call(PyObject** arguments, std::size_t count) const {
    PyObject* const callable = objects_->callable.ptr();
    if (!callable) throw std::runtime_error(kCleared);
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, arguments, count, nullptr);
#else
    return count == 1 ? PyObject_CallFunctionObjArgs(callable, arguments[0], nullptr)
                      : PyObject_CallFunctionObjArgs(callable, arguments[0], arguments[1],
                                                     nullptr);
#endif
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
    if (!objects_->callable) throw std::runtime_error(kCleared);
    Columns first = columns(count, x);
    Columns second = columns(count, y);
    read_values(objects_->callable(first, second), count, out);
  }

  // The one-point form, given the differences.
  void operator()(const T* r, std::size_t count, T* out) const {
    if (!objects_->callable) throw std::runtime_error(kCleared);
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

// The two-point kernel type of a kernel type of one or two points.
template <typename Kernel>
struct PairKernelOf;
template <typename T, typename Point, typename... Rest>
struct PairKernelOf<std::function<T(Point, Rest...)>> {
  using type = std::function<T(Point, Point)>;
};

// The argument of set_fn: a kernel of the library's form `Kernel` made from a
// Python callable, with the Python objects it holds, or an empty kernel (and
// no objects) made from None. A function compiled by Numba becomes `native`
// instead, a block kernel of two points whatever its form, which set_fn
// installs in place of `fn`.
template <typename Kernel>
struct KernelArgument {
  Kernel fn;
  typename PairKernelOf<Kernel>::type native;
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

// Refuses, with a TypeError naming `setter`, a callable that can be called
// neither with one argument (f(r)) nor with two (K(x, y)): a kernel receives
// one or the other. A callable whose signature cannot be read passes.
inline void check_kernel_arity(py::handle callable, const char* setter) {
  py::object signature;
  try {
    signature = py::module_::import("inspect").attr("signature")(callable);
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError)) return;
    throw;
  }
  for (const py::tuple& arguments : {py::make_tuple(py::none()),
                                     py::make_tuple(py::none(), py::none())}) {
    try {
      signature.attr("bind")(*arguments);
      return;
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_TypeError)) throw;
    }
  }
  const std::string name = py::str(py::getattr(callable, "__qualname__", py::repr(callable)));
  throw py::type_error(std::string(setter) + " takes a kernel of one point f(r) or of two "
                       "points K(x, y); " + name + std::string(py::str(signature)) +
                       " can be called with neither one nor two arguments");
}

// The library's progress callback calling the record's callable with the
// interpreter lock held; null for no record. Once the collector has emptied
// the record, nothing is reported.
inline std::function<void(const char*, double)> python_progress(
    std::shared_ptr<KernelObjects> record) {
  if (!record) return nullptr;
  return [record](const char* phase, double fraction) {
    const py::gil_scoped_acquire lock;
    if (record->callable) record->callable(phase, fraction);
  };
}

}  // namespace zorlo

namespace pybind11 {
namespace detail {

// Accepts a callable of the kernel's form (two-point callables only for the
// two-point form, all others for the one-point form) and None for an empty
// kernel; a callable of neither form is a TypeError. Renders as the Callable
// of the library's function type.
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
    if (!PyCallable_Check(source.ptr())) return false;
    zorlo::check_kernel_arity(source, "set_fn");
    if (zorlo::takes_two_points(source) != two_point) return false;
    value.objects = zorlo::keep(reinterpret_borrow<object>(source));
    if (zorlo::is_numba_function(source)) {
      value.native = zorlo::native_kernel<T, D>(value.objects->callable, two_point);
      return true;
    }
    value.fn = zorlo::PythonKernel<T, D>(value.objects);
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11
