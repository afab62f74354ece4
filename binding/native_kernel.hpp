// Kernels and gradients compiled by Numba (pyzorlo/_numba_kernels.py): a
// block kernel or block gradient calling machine code through its address,
// which any thread of a solve may call at once, without the interpreter lock.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kept_objects.hpp"
#include "core/kernel_eval.hpp"
#include "core/kernel_gradient.hpp"
#include "zorlo.hpp"

namespace zorlo {

// Raised when a Numba kernel or gradient raised an exception in its compiled
// code, which cannot carry it out: it names the first pair of the block that
// raised, so that the function's Python code can be run on that pair with
// the interpreter lock held, to raise the exception itself.
class NativeKernelFailure : public std::runtime_error {
 public:
  NativeKernelFailure(std::shared_ptr<KernelObjects> function, std::string role,
                      std::vector<double> first, std::vector<double> second)
      : std::runtime_error("the Numba " + role + " raised an exception in its compiled code"),
        function(std::move(function)),
        role(std::move(role)),
        first(std::move(first)),
        second(std::move(second)) {}

  std::shared_ptr<KernelObjects> function;
  std::string role;
  // The pair's arguments: r (or x), and y for a two-point function.
  std::vector<double> first, second;
};

// The machine code of one Numba function for points of T in D dimensions,
// with the objects that keep it and the user's function alive. `block` is
// the address of a block evaluator (the layout of BlockKernel and
// BlockGradient, returning 0 or 1 when the function raised); `pair` that of
// a cfunc called pair by pair, for a one-point (r) or two-point (x, y) form.
template <typename T, unsigned D>
struct NativeFunction {
  using Block = std::int64_t (*)(const T* first, const T* second, std::int64_t count, T* out);
  std::uintptr_t address = 0;
  bool is_block = true;
  bool two_points = false;
  // 1 for a kernel, D for a gradient: values out per pair.
  unsigned components = 1;
  std::shared_ptr<KernelObjects> compiled;
  std::shared_ptr<KernelObjects> function;

  void operator()(const T* r, std::size_t count, T* out) const { run(r, nullptr, count, out); }
  void operator()(const T* x, const T* y, std::size_t count, T* out) const {
    run(x, y, count, out);
  }

 private:
  void run(const T* first, const T* second, std::size_t count, T* out) const {
    if (is_block) {
      const Block block = reinterpret_cast<Block>(address);
      if (block(first, second, static_cast<std::int64_t>(count), out) != 0) {
        fail(block, first, second, count);
      }
      return;
    }
    std::array<T, D> a, b, g;
    for (std::size_t i = 0; i < count; ++i) {
      for (unsigned k = 0; k < D; ++k) {
        a[k] = first[k * count + i];
        if (second) b[k] = second[k * count + i];
      }
      if (components == 1) {
        out[i] = two_points
                     ? reinterpret_cast<T (*)(const T*, const T*)>(address)(a.data(), b.data())
                     : reinterpret_cast<T (*)(const T*)>(address)(a.data());
      } else {
        if (two_points) {
          reinterpret_cast<void (*)(const T*, const T*, T*)>(address)(a.data(), b.data(), g.data());
        } else {
          reinterpret_cast<void (*)(const T*, T*)>(address)(a.data(), g.data());
        }
        for (unsigned k = 0; k < D; ++k) out[k * count + i] = g[k];
      }
    }
  }

  // Finds the first pair of the block that raises, one pair at a time.
  [[noreturn]] void fail(Block block, const T* first, const T* second, std::size_t count) const {
    std::vector<double> x(D), y(second ? D : 0);
    std::array<T, D> a, b, values;
    for (std::size_t i = 0; i < count; ++i) {
      for (unsigned k = 0; k < D; ++k) {
        a[k] = first[k * count + i];
        if (second) b[k] = second[k * count + i];
      }
      if (block(a.data(), second ? b.data() : nullptr, 1, values.data()) == 0) continue;
      for (unsigned k = 0; k < D; ++k) {
        x[k] = static_cast<double>(a[k]);
        if (second) y[k] = static_cast<double>(b[k]);
      }
      break;
    }
    throw NativeKernelFailure(function, components == 1 ? "kernel" : "gradient", std::move(x),
                              std::move(y));
  }
};

// The native evaluator of a Numba function for points of T in D dimensions,
// compiled (or found compiled) by pyzorlo._numba_kernels; a function that
// cannot be compiled raises its TypeError there.
template <typename T, unsigned D>
NativeFunction<T, D> native_function(const py::object& callable, const char* role,
                                     bool two_points) {
  const char* dtype = std::is_same<T, float>::value ? "f" : "d";
  const py::tuple compiled = py::module_::import("pyzorlo._numba_kernels")
                                 .attr("native_function")(callable, dtype, D, role, two_points);
  NativeFunction<T, D> native;
  native.address = compiled[0].cast<std::uintptr_t>();
  native.is_block = compiled[1].cast<std::string>() == "block";
  native.two_points = compiled[3].cast<bool>();
  native.components = std::string(role) == "kernel" ? 1 : D;
  native.compiled = keep(compiled[2]);
  native.function = keep(callable);
  return native;
}

// Whether `callable` was compiled by Numba: a numba.njit function or a
// numba.cfunc.
inline bool is_numba_function(py::handle callable) {
  const py::object type_module =
      py::getattr(py::type::handle_of(callable), "__module__", py::none());
  if (!py::isinstance<py::str>(type_module)) return false;
  const std::string module = type_module.cast<std::string>();
  if (module.compare(0, 6, "numba.") != 0) return false;
  return py::module_::import("pyzorlo._numba_kernels")
      .attr("is_numba_function")(callable)
      .cast<bool>();
}

// The kernel of a Numba function, a block kernel that runs on every thread.
template <typename T, unsigned D>
typename ZORLO<T, D>::Kernel native_kernel(const py::object& callable, bool two_points) {
  BlockKernel<T, D> block;
  const NativeFunction<T, D> native = native_function<T, D>(callable, "kernel", two_points);
  if (native.two_points) {
    block.block = native;
  } else {
    block.difference_block = native;
  }
  block.concurrent = true;
  return block;
}

// The gradient of a Numba function, likewise.
template <typename T, unsigned D>
typename ZORLO<T, D>::Gradient native_gradient(const py::object& callable, bool two_points) {
  BlockGradient<T, D> block;
  const NativeFunction<T, D> native = native_function<T, D>(callable, "gradient", two_points);
  if (native.two_points) {
    block.block = native;
  } else {
    block.difference_block = native;
  }
  block.concurrent = true;
  return block;
}

// Whether a kernel or gradient is compiled by Numba.
template <typename T, unsigned D>
bool is_native(const typename ZORLO<T, D>::Kernel& fn) {
  const BlockKernel<T, D>* block = fn.template target<BlockKernel<T, D>>();
  return block && block->concurrent;
}

template <typename T, unsigned D>
bool is_native_gradient(const typename ZORLO<T, D>::Gradient& g) {
  const BlockGradient<T, D>* block = g.template target<BlockGradient<T, D>>();
  return block && block->concurrent;
}

// Whether the kernel and gradient of these settings run without the
// interpreter: the library's own, C++ ones and those compiled by Numba.
template <typename T, unsigned D>
bool runs_without_interpreter(const ZORLO<T, D>& settings) {
  const bool kernel = !settings.fn.template target<CallerThreadKernel<T, D>>() &&
                      (!settings.fn.template target<BlockKernel<T, D>>() ||
                       is_native<T, D>(settings.fn));
  const bool gradient = !settings.gradient.template target<CallerThreadGradient<T, D>>() &&
                        (!settings.gradient.template target<BlockGradient<T, D>>() ||
                         is_native_gradient<T, D>(settings.gradient));
  return kernel && gradient;
}

// Raises the exception of a Numba function that raised in compiled code:
// its Python code run on the pair that raised raises it again, unchanged;
// code that runs there without raising leaves a RuntimeError naming it.
inline void translate_native_failure(std::exception_ptr raised) {
  try {
    if (raised) std::rethrow_exception(raised);
  } catch (const NativeKernelFailure& failure) {
    const py::gil_scoped_acquire lock;
    const py::object function = failure.function ? failure.function->callable : py::object();
    std::string name = "(cleared)";
    if (function) {
      name = py::str(py::getattr(function, "__qualname__", py::repr(function)));
      try {
        const py::object python = py::getattr(function, "py_func", py::none());
        if (!python.is_none()) {
          const auto array = [](const std::vector<double>& point) {
            return py::array_t<double>(static_cast<py::ssize_t>(point.size()), point.data());
          };
          if (failure.second.empty()) {
            python(array(failure.first));
          } else {
            python(array(failure.first), array(failure.second));
          }
        }
      } catch (py::error_already_set& error) {
        error.restore();
        return;
      }
    }
    std::string pair;
    for (const std::vector<double>* point : {&failure.first, &failure.second}) {
      if (point->empty()) continue;
      pair += pair.empty() ? "(" : ", (";
      for (std::size_t k = 0; k < point->size(); ++k) {
        pair += (k ? ", " : "") + std::string(py::str(py::float_((*point)[k])));
      }
      pair += ")";
    }
    PyErr_SetString(PyExc_RuntimeError,
                    ("the Numba " + failure.role + " " + name +
                     " raised an exception in its compiled code at " + pair +
                     ", which its Python code does not raise there")
                        .c_str());
  }
}

}  // namespace zorlo
