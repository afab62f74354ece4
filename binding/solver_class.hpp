// The solver object in Python: pyZORLO, the library's object with the
// checks and copies of solve around it, the Python objects it keeps, its
// call lock and the interrupt poll of a long solve. Calls on one object from
// several Python threads wait for each other (call_lock.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "call_lock.hpp"
#include "gradients.hpp"
#include "kept_objects.hpp"
#include "native_kernel.hpp"
#include "python_kernel.hpp"
#include "tolerance_warning.hpp"
#include "zorlo.hpp"

namespace py = pybind11;

namespace zorlo {

template <typename T, unsigned D>
class pyZORLO : public ZORLO<T, D>, public ArrayChecks<T, D> {
 public:
  using Array = InputArray<T>;
  using typename ZORLO<T, D>::PointSet;
  using Checks = ArrayChecks<T, D>;
  using Checks::check_ans_num;
  using Checks::check_extent_is_D;
  using Checks::check_ndim;
  using Checks::check_output_type;
  using Checks::output_array;
  using Checks::read_points;
  using Checks::read_weights;
  using Checks::write_result;
  using Checks::write_results;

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
    return this->gradient.template target<BlockGradient<T, D>>() &&
                   !is_native_gradient<T, D>(this->gradient)
               ? "set_gradient_vectorized"
               : "set_gradient";
  }
  // How the installed kernel is given back to a new instance when it is
  // unpickled: "default" (the default kernel), "set_kernel" (another
  // built-in kernel), "set_fn_vectorized" (a vectorised Python kernel),
  // "set_fn" (another Python kernel, or one compiled by Numba) or "none"
  // (set_fn(None), or a kernel cleared by the garbage collector).
  std::string kernel_form() const {
    if (this->fn.template target<kernels::InverseDistance<T, D>>()) return "default";
    if (builtin_kernel<T, D>(this->fn)) return "set_kernel";
    if (this->fn.template target<BlockKernel<T, D>>() && !is_native<T, D>(this->fn)) {
      return "set_fn_vectorized";
    }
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
  // A solve that may use several threads with a native kernel (C++ or
  // compiled by Numba) runs with the interpreter lock released, so other
  // Python threads run meanwhile; every other solve keeps the lock, as a
  // Python kernel needs it.
  template <typename... Arguments>
  void solve_releasing_lock(Arguments&... arguments) {
    if (this->num_threads > 1 && runs_without_interpreter<T, D>(*this)) {
      const py::gil_scoped_release unlocked;
      this->solve(arguments...);
    } else {
      this->solve(arguments...);
    }
  }
};

}  // namespace zorlo

namespace pybind11 {
namespace detail {

template <typename T, unsigned D>
struct type_caster<zorlo::pyZORLO<T, D>> : zorlo::BuiltInstanceCaster<zorlo::pyZORLO<T, D>> {};

}  // namespace detail
}  // namespace pybind11
