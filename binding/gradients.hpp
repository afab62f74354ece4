// Gradients in Python: the kernel's gradient made from a Python callable
// (set_gradient, per pair; set_gradient_vectorized, per block of pairs), and
// the checks and copies of the caller's grad array.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kept_objects.hpp"
#include "native_kernel.hpp"
#include "core/kernel_gradient.hpp"
#include "python_kernel.hpp"

namespace zorlo {

// The shape of an array as "(a, b)", for messages.
inline std::string shape_text(const py::array& array) {
  std::string shape;
  for (py::ssize_t a = 0; a < array.ndim(); ++a) {
    shape += (a ? ", " : "") + std::to_string(array.shape(a));
  }
  if (array.ndim() == 1) shape += ",";
  return "(" + shape + ")";
}

// A Python gradient called with each point as a list of D floats (the
// one-point form g(r), r = target - source, or the two-point form g(x, y)),
// returning D numbers. Like PythonKernel it reuses its argument lists and
// lets the callable's own exceptions through unchanged.
template <typename T, unsigned D>
class PythonGradient {
 public:
  using Point = std::array<T, D>;

  explicit PythonGradient(std::shared_ptr<KernelObjects> objects) : objects_(std::move(objects)) {}

  Point operator()(const Point& r) const {
    return to_point(objects_->callable(py::handle(fill_point_list<T, D>(objects_->first, r))));
  }

  Point operator()(const Point& x, const Point& y) const {
    return to_point(objects_->callable(py::handle(fill_point_list<T, D>(objects_->first, x)),
                                       py::handle(fill_point_list<T, D>(objects_->second, y))));
  }

 private:
  // D numbers from any sequence; another count is an error of the gradient.
  Point to_point(const py::object& result) const {
    const py::object items = py::reinterpret_steal<py::object>(
        PySequence_Fast(result.ptr(), "the gradient given to set_gradient must return a sequence"));
    if (!items) {
      PyErr_Clear();
      throw py::value_error(std::string("the gradient given to set_gradient returned a ") +
                            Py_TYPE(result.ptr())->tp_name + "; it must return " +
                            std::to_string(D) + " numbers");
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    if (count != static_cast<Py_ssize_t>(D)) {
      throw py::value_error("the gradient given to set_gradient returned " +
                            std::to_string(count) + " values; it must return " +
                            std::to_string(D));
    }
    Point g;
    for (unsigned k = 0; k < D; ++k) {
      const double value = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(items.ptr(), k));
      if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      g[k] = static_cast<T>(value);
    }
    return g;
  }

  std::shared_ptr<KernelObjects> objects_;
};

// A vectorised Python gradient behind a BlockGradient: called once per block
// with (k, D) arrays (the differences, or the target-side and source-side
// points), it returns the (k, D) gradients.
template <typename T, unsigned D>
class VectorizedPythonGradient {
 public:
  explicit VectorizedPythonGradient(std::shared_ptr<KernelObjects> objects)
      : objects_(std::move(objects)) {
    objects_->as_array = py::module_::import("numpy").attr("asarray");
  }

  void operator()(const T* x, const T* y, std::size_t count, T* out) const {
    read_values(objects_->callable(columns(count, x), columns(count, y)), count, out);
  }

  void operator()(const T* r, std::size_t count, T* out) const {
    read_values(objects_->callable(columns(count, r)), count, out);
  }

 private:
  using Columns = py::array_t<T, py::array::f_style>;

  static Columns columns(std::size_t count, const T* coordinates) {
    Columns array({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(D)});
    std::copy(coordinates, coordinates + count * D, array.mutable_data());
    return array;
  }

  // out, axis-major, from the (count, D) result.
  void read_values(const py::object& result, std::size_t count, T* out) const {
    const py::array values = objects_->as_array(result, py::dtype::of<T>());
    if (values.ndim() != 2 || values.shape(0) != static_cast<py::ssize_t>(count) ||
        values.shape(1) != static_cast<py::ssize_t>(D)) {
      throw py::value_error("the gradient given to set_gradient_vectorized returned shape " +
                            shape_text(values) + " for " + std::to_string(count) +
                            " pairs; it must return shape (" + std::to_string(count) + ", " +
                            std::to_string(D) + ")");
    }
    const auto* data = static_cast<const char*>(values.data());
    for (std::size_t i = 0; i < count; ++i) {
      for (unsigned a = 0; a < D; ++a) {
        std::memcpy(out + a * count + i,
                    data + static_cast<py::ssize_t>(i) * values.strides(0) +
                        static_cast<py::ssize_t>(a) * values.strides(1),
                    sizeof(T));
      }
    }
  }

  std::shared_ptr<KernelObjects> objects_;
};

// The gradient of a Python callable in the form `vectorized` asks for, with
// the record of its Python objects in `objects`; None makes an empty one.
template <typename T, unsigned D>
typename ZORLO<T, D>::Gradient python_gradient(const py::object& callable, bool vectorized,
                                               std::shared_ptr<KernelObjects>& objects) {
  using Point = std::array<T, D>;
  objects.reset();
  if (callable.is_none()) return {};
  if (!PyCallable_Check(callable.ptr())) {
    throw py::type_error(std::string(vectorized ? "set_gradient_vectorized" : "set_gradient") +
                         " takes a callable or None, not " + Py_TYPE(callable.ptr())->tp_name);
  }
  check_kernel_arity(callable, vectorized ? "set_gradient_vectorized" : "set_gradient");
  objects = keep(callable);
  const bool two_points = takes_two_points(callable);
  if (is_numba_function(callable)) return native_gradient<T, D>(callable, two_points);
  if (vectorized) {
    const VectorizedPythonGradient<T, D> g(objects);
    BlockGradient<T, D> block;
    if (two_points) {
      block.block = g;
    } else {
      block.difference_block = g;
    }
    return block;
  }
  const PythonGradient<T, D> g(objects);
  typename ZORLO<T, D>::Gradient pairwise;
  if (two_points) {
    pairwise = [g](const Point& x, const Point& y) { return g(x, y); };
  } else {
    pairwise = [g](const Point& x, const Point& y) {
      Point r;
      for (unsigned k = 0; k < D; ++k) r[k] = x[k] - y[k];
      return g(r);
    };
  }
  return CallerThreadGradient<T, D>{std::move(pairwise)};
}

// The caller's grad: a writable C-contiguous array of T with the given shape
// (TypeError otherwise), or None.
template <typename T>
py::array checked_grad(const py::object& grad, const std::vector<py::ssize_t>& shape) {
  std::string wanted = "(";
  for (std::size_t a = 0; a < shape.size(); ++a) {
    wanted += (a ? ", " : "") + std::to_string(shape[a]);
  }
  wanted += ")";
  const std::string dtype = py::str(py::dtype::of<T>());
  if (!py::isinstance<py::array>(grad)) {
    throw py::type_error("grad must be a numpy.ndarray of " + dtype + " and shape " + wanted +
                         ", not " + Py_TYPE(grad.ptr())->tp_name);
  }
  const py::array array = py::reinterpret_borrow<py::array>(grad);
  if (!py::isinstance<py::array_t<T>>(array)) {
    throw py::type_error("grad must have dtype " + dtype + ", not " +
                         std::string(py::str(array.dtype())));
  }
  bool same = array.ndim() == static_cast<py::ssize_t>(shape.size());
  for (std::size_t a = 0; same && a < shape.size(); ++a) same = array.shape(a) == shape[a];
  if (!same) {
    throw py::type_error("grad must have shape " + wanted + ", not " + shape_text(array));
  }
  if (!array.writeable()) throw py::type_error("grad is read-only");
  if (!(array.flags() & py::array::c_style)) throw py::type_error("grad must be C-contiguous");
  return array;
}

}  // namespace zorlo
