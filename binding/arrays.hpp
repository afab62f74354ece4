// The NumPy arrays of solve and the plans: the input arrays, the caller's
// output array, and the checks and conversions between them and the
// library's containers.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gradients.hpp"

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

// The checks and conversions of solve, shared with the plans and the error
// estimate.
template <typename T, unsigned D>
struct ArrayChecks {
  using PointSet = std::vector<std::array<T, D>>;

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

}  // namespace detail
}  // namespace pybind11
