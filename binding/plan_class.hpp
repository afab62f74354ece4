// The plans in Python (classes zorlod3_plan and so on): apply sums weight
// columns, solve solves a square system by GCR on applies. The checks are
// those of solve.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "call_lock.hpp"
#include "caller_warning.hpp"
#include "gradients.hpp"
#include "iteration_progress.hpp"
#include "kept_objects.hpp"
#include "nonfinite_kernel.hpp"
#include "plan.hpp"
#include "plans/iterative_solve.hpp"
#include "zorlo.hpp"

namespace py = pybind11;

namespace zorlo {

template <typename T, unsigned D>
class PyPlan {
 public:
  using Array = InputArray<T>;

  using PointSet = typename ZORLO<T, D>::PointSet;

  // settings, target, source: what the plan was made of, kept for the
  // error estimate of solve.
  PyPlan(std::unique_ptr<Plan<T, D>> plan, KeptObjects kept, bool release_lock,
         ZORLO<T, D> settings, PointSet target, PointSet source)
      : plan_(std::move(plan)),
        kept_(std::move(kept)),
        solver_type_(settings.solver_type),
        release_lock_(release_lock),
        settings_(std::move(settings)),
        target_(std::move(target)),
        source_(std::move(source)),
        rows_(target_.size()),
        cols_(source_.size()) {}

  py::tuple shape() const { return py::make_tuple(rows_, cols_); }
  const std::string& solver_type() const { return solver_type_; }

  py::object last_solve() const {
    const CallLock::Hold hold(call_lock);
    return last_solve_;
  }

  // Weights (N,) or (N, k); ans None or an array of the same number of
  // dimensions, (M,) or (M, k); grad None or a C-contiguous array (M, D) or
  // (M, D, k) that receives the gradients. Returns ans.
  py::object apply(const Array& source_weight, const py::object& ans,
                   const OutputArray<T>& grad_argument) const {
    const CallLock::Hold hold(call_lock);
    const py::object& grad = grad_argument.object;
    const py::ssize_t ndim = source_weight.ndim();
    if (ndim != 1 && ndim != 2) {
      throw std::runtime_error("source_weight shape must be 1 or 2 but " + std::to_string(ndim));
    }
    if (source_weight.shape(0) != static_cast<py::ssize_t>(cols_)) {
      throw std::runtime_error("source num " + std::to_string(cols_) +
                               " is different from source_weight num " +
                               std::to_string(source_weight.shape(0)));
    }
    const std::size_t k = ndim == 2 ? static_cast<std::size_t>(source_weight.shape(1)) : 1;
    py::object out_object = ans;
    if (ans.is_none()) {
      std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows_)};
      if (ndim == 2) shape.push_back(static_cast<py::ssize_t>(k));
      out_object = py::array_t<T>(shape);
    }
    check_output(out_object, ndim, k);
    std::vector<py::ssize_t> grad_shape{static_cast<py::ssize_t>(rows_),
                                        static_cast<py::ssize_t>(D)};
    if (ndim == 2) grad_shape.push_back(static_cast<py::ssize_t>(k));
    if (!grad.is_none()) {
      checked_grad<T>(grad, grad_shape);
      if (plan_ && !plan_->gradients()) {
        throw py::value_error(
            "apply: the plan was made without gradients; make it with plan(..., gradient=True)");
      }
    }
    if (!plan_) throw std::runtime_error("the plan was cleared by the garbage collector");

    std::vector<T> weights(cols_ * k);
    const auto* data = reinterpret_cast<const char*>(source_weight.data());
    const py::ssize_t column_stride = ndim == 2 ? source_weight.strides(1) : 0;
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t j = 0; j < cols_; ++j) {
        std::memcpy(&weights[c * cols_ + j],
                    data + static_cast<py::ssize_t>(j) * source_weight.strides(0) +
                        static_cast<py::ssize_t>(c) * column_stride,
                    sizeof(T));
      }
    }
    std::vector<T> result(rows_ * k);
    std::vector<std::array<T, D>> gradients(grad.is_none() ? 0 : rows_ * k);
    auto run = [&] {
      if (grad.is_none()) {
        plan_->apply(weights.data(), k, result.data());
      } else {
        plan_->apply_with_gradients(weights.data(), k, result.data(), gradients.data());
      }
    };
    if (release_lock_) {
      const py::gil_scoped_release unlocked;
      run();
    } else {
      run();
    }
    // A Python kernel may have changed ans or grad meanwhile: they are checked again.
    check_output(out_object, ndim, k);
    if (!grad.is_none()) {
      const py::array out = checked_grad<T>(grad, grad_shape);
      T* data = static_cast<T*>(out.request().ptr);
      for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t i = 0; i < rows_; ++i) {
          for (unsigned a = 0; a < D; ++a) data[(i * D + a) * k + c] = gradients[c * rows_ + i][a];
        }
      }
    }
    py::array out = py::reinterpret_borrow<py::array>(out_object);
    auto* target = static_cast<char*>(out.mutable_data());
    const py::ssize_t out_column_stride = ndim == 2 ? out.strides(1) : 0;
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t i = 0; i < rows_; ++i) {
        std::memcpy(target + static_cast<py::ssize_t>(i) * out.strides(0) +
                        static_cast<py::ssize_t>(c) * out_column_stride,
                    &result[c * rows_ + i], sizeof(T));
      }
    }
    return out_object;
  }

  // Most iterations of solve when maxiter is None: GCR needs at most N in
  // exact arithmetic, and a system that has not converged after this many is
  // better helped by a preconditioner or a larger alpha than by waiting.
  static constexpr std::size_t kDefaultMaxiter = 300;

  // Solves (K + alpha I) x = rhs by GCR on applies (square plans), records
  // whether it converged, the iterations and the residual in last_solve, and
  // warns when rtol lies below the estimated relative error of the plan's
  // sums and when it stops unconverged.
  py::array_t<T> solve(const Array& rhs, double alpha, double rtol, const py::object& maxiter) {
    const CallLock::Hold hold(call_lock);
    if (rows_ != cols_) {
      throw py::value_error("solve: the plan is " + std::to_string(rows_) + " x " +
                            std::to_string(cols_) + "; it must be square");
    }
    ArrayChecks<T, D>::check_ndim(rhs, 1, "rhs");
    if (rhs.shape(0) != static_cast<py::ssize_t>(cols_)) {
      throw std::runtime_error("rhs num " + std::to_string(rhs.shape(0)) +
                               " is different from source num " + std::to_string(cols_));
    }
    if (!std::isfinite(alpha)) {
      throw py::value_error(format("solve: alpha = %g must be finite", alpha));
    }
    if (std::isnan(rtol)) throw py::value_error("solve: rtol must be a number, not nan");
    const long long limit = maxiter.is_none()
                                ? static_cast<long long>(std::min(cols_, kDefaultMaxiter))
                                : maxiter.cast<long long>();
    if (limit < 0) {
      throw py::value_error("solve: maxiter = " + std::to_string(limit) + " must not be negative");
    }
    const std::vector<T> b = ArrayChecks<T, D>::read_weights(rhs);
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (!std::isfinite(b[i])) {
        throw py::value_error(format("solve: rhs[%zu] = %g must be finite", i, double(b[i])));
      }
    }
    if (!plan_) throw std::runtime_error("the plan was cleared by the garbage collector");
    IterationProgress progress(kept_[Kept::progress], static_cast<std::size_t>(limit), rtol);
    typename PlanSolver<T, D>::Observer observer;
    if (progress.active()) observer = std::ref(progress);
    const double error = estimated_error();
    if (rtol < error) {
      warn(format("solve: rtol = %.3g lies below the plan's estimated relative error %.3g; "
                  "the residual may stall above it",
                  rtol, error));
    }
    std::vector<T> x;
    PlanSolveRecord record;
    if (release_lock_) {
      const py::gil_scoped_release unlocked;
      record = PlanSolver<T, D>::solve(*plan_, b, static_cast<T>(alpha), rtol,
                                       static_cast<std::size_t>(limit), x, observer);
    } else {
      record = PlanSolver<T, D>::solve(*plan_, b, static_cast<T>(alpha), rtol,
                                       static_cast<std::size_t>(limit), x, observer);
    }
    progress.finish();
    last_solve_ = py::module_::import("types").attr("SimpleNamespace")(
        py::arg("converged") = record.converged, py::arg("iterations") = record.iterations,
        py::arg("residual") = record.residual);
    if (std::isnan(record.residual)) {
      const std::string cause = nonfinite_kernel_cause(b);
      if (!cause.empty()) {
        throw py::value_error(
            "solve: " + cause + ", so the plan's sums are not finite and the iteration cannot "
            "go on; give the kernel a finite value there, or leave coincident pairs out "
            "(set_skip_coincident(1), or skip_coincident=True in kernel_plan)");
      }
      warn(format("solve: a NaN arose in the iteration after %zu applies; stopped unconverged",
                  record.iterations));
    } else if (!record.converged) {
      warn(format("solve: stopped unconverged after %zu iterations at relative residual %.3g "
                  "> rtol = %.3g; raise maxiter or alpha",
                  record.iterations, record.residual, rtol));
    }
    py::array_t<T> result(static_cast<py::ssize_t>(x.size()));
    std::copy(x.begin(), x.end(), result.mutable_data());
    return result;
  }

  // Makes the calls of several Python threads on this plan wait for each
  // other.
  mutable CallLock call_lock;

  // The kernel's value behind the first sum of the plan applied to
  // `weights` that is not finite, or "" (nonfinite_kernel.hpp).
  std::string nonfinite_kernel_cause(const std::vector<T>& weights) const {
    std::vector<T> sums(rows_);
    if (release_lock_) {
      const py::gil_scoped_release unlocked;
      plan_->apply(weights.data(), 1, sums.data());
    } else {
      plan_->apply(weights.data(), 1, sums.data());
    }
    return nonfinite_kernel_value<T, D>(settings_, kept_[Kept::kernel], target_, source_,
                                        first_nonfinite(sums));
  }

  // The kept callables' objects and the record of the last solve, which a
  // caller may have given attributes.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(last_solve_.ptr());
    return kept_.traverse(visit, arg);
  }

  // Drops the plan with its kernel, progress callback and their Python
  // objects, and the record of the last solve.
  void clear_kept() {
    std::unique_ptr<Plan<T, D>> dropped = std::move(plan_);
    typename ZORLO<T, D>::Kernel kernel;
    std::swap(kernel, settings_.fn);
    typename ZORLO<T, D>::Gradient gradient;
    std::swap(gradient, settings_.gradient);
    settings_.progress = nullptr;
    const py::object record = std::move(last_solve_);
    last_solve_ = py::none();
    kept_.clear();
  }

 private:
  template <typename... Values>
  static std::string format(const char* pattern, Values... values) {
    char message[240];
    std::snprintf(message, sizeof message, pattern, values...);
    return message;
  }

  static void warn(const std::string& message) { warn_at_caller(message); }

  void check_output(const py::object& ans, py::ssize_t ndim, std::size_t k) const {
    const py::array out = ArrayChecks<T, D>::output_array(OutputArray<T>{ans});
    ArrayChecks<T, D>::check_ndim(out, ndim, "ans");
    if (out.shape(0) != static_cast<py::ssize_t>(rows_)) {
      throw std::runtime_error("ans num " + std::to_string(out.shape(0)) +
                               " is different from target num " + std::to_string(rows_));
    }
    if (ndim == 2 && out.shape(1) != static_cast<py::ssize_t>(k)) {
      throw std::runtime_error("ans columns " + std::to_string(out.shape(1)) +
                               " is different from source_weight columns " + std::to_string(k));
    }
    ArrayChecks<T, D>::check_output_type(out);
  }

  // The relative error of the sums of fixed pseudo-random weights on 100
  // sampled targets against the direct sum, measured once.
  double estimated_error() {
    if (estimated_error_ >= 0) return estimated_error_;
    std::mt19937_64 random(0);
    std::vector<T> weights(cols_);
    for (T& w : weights) w = static_cast<T>(double(random() >> 11) * 0x1.0p-53 * 2 - 1);
    std::vector<T> sums(rows_);
    plan_->apply(weights.data(), 1, sums.data());
    estimated_error_ = settings_.estimate_error(target_, weights, source_, sums, 100, 0);
    return estimated_error_;
  }

  std::unique_ptr<Plan<T, D>> plan_;
  KeptObjects kept_;
  std::string solver_type_;
  bool release_lock_;
  ZORLO<T, D> settings_;
  PointSet target_, source_;
  std::size_t rows_;
  std::size_t cols_;
  double estimated_error_ = -1;
  py::object last_solve_ = py::none();
};

}  // namespace zorlo

namespace pybind11 {
namespace detail {

template <typename T, unsigned D>
struct type_caster<zorlo::PyPlan<T, D>> : zorlo::BuiltInstanceCaster<zorlo::PyPlan<T, D>> {};

}  // namespace detail
}  // namespace pybind11

namespace zorlo {

template <typename T, unsigned D>
void register_plan_class(py::module_& module, const char* name) {
  using Class = PyPlan<T, D>;
  py::class_<Class> cls(module, name, py::custom_type_setup(collect_garbage_of<Class>));
  cls.attr("__module__") = "pyzorlo";
  cls.def("apply", &Class::apply, py::arg("source_weight"), py::arg("ans") = py::none(),
          py::kw_only(), py::arg("grad") = py::none())
      .def_property_readonly("shape", &Class::shape)
      .def_property_readonly("dtype", [](const Class&) { return py::dtype::of<T>(); })
      .def_property_readonly("solver_type", &Class::solver_type)
      .def_property_readonly("last_solve", &Class::last_solve)
      .def("solve", &Class::solve, py::arg("rhs"), py::arg("alpha") = 0.0,
           py::arg("rtol") = 1e-8, py::arg("maxiter") = py::none())
      .def("as_linear_operator", [](const py::object& self) {
        return py::module_::import("pyzorlo._linear_operator").attr("as_linear_operator")(self);
      });
}

}  // namespace zorlo
