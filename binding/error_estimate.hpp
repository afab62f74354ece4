// solver.estimate_error: the relative error of given sums (and gradients)
// against the direct sum on sampled targets.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "gradients.hpp"
#include "lock_release.hpp"
#include "solver_class.hpp"

namespace py = pybind11;

namespace zorlo {

// Adds estimate_error to the solver's Python class, as one lambda that holds the object's call
// lock for the whole call. It checks the count and the shapes first, then copies the arrays into
// the library's own containers, and only then computes inside run_releasing_lock, where it touches
// those copies and no NumPy array. Without grad the result is one float; with grad it is a tuple
// of two.
template <typename T, unsigned D>
void define_error_estimate(py::class_<pyZORLO<T, D>>& cls) {
  using Class = pyZORLO<T, D>;
  using Array = typename Class::Array;
  using PointSet = typename Class::PointSet;
  cls.def(
      "estimate_error",
      locked<Class>([](const Class& self, const Array& target, const Array& source_weight,
                       const Array& source, const Array& ans, long long samples,
                       std::uint64_t seed, const py::object& grad) -> py::object {
        // samples is signed so that a negative count is caught here: cast to std::size_t below, -1
        // would become a huge count.
        if (samples < 1) {
          throw py::value_error("samples = " + std::to_string(samples) +
                                " must be at least 1");
        }
        // The dimension counts come first because the later checks read shape(0) and shape(1),
        // which a 1-D target, for instance, does not have.
        Class::check_ndim(target, 2, "target");
        Class::check_ndim(source_weight, 1, "source_weight");
        Class::check_ndim(source, 2, "source");
        Class::check_ndim(ans, 1, "ans");
        Class::check_extent_is_D(target, "target");
        Class::check_extent_is_D(source, "source");
        Class::check_ans_num(ans, target);
        if (source.shape(0) != source_weight.shape(0)) {
          throw std::runtime_error("source num " + std::to_string(source.shape(0)) +
                                   " is different from source_weight num " +
                                   std::to_string(source_weight.shape(0)));
        }
        const PointSet target_points = Class::read_points(target);
        const PointSet source_points = Class::read_points(source);
        const std::vector<T> weights = Class::read_weights(source_weight);
        // ans is only read here, so the strided reader of 1-D weights serves for it too, and it
        // need not be writeable.
        const std::vector<T> sums = Class::read_weights(ans);
        if (!grad.is_none()) {
          // grad is read, so any array of its shape will do.
          const InputArray<T> gradients = grad;
          Class::check_ndim(gradients, 2, "grad");
          // read_points takes D columns from each row without checking, so a narrower grad would
          // be read out of bounds. For 500 targets and D = 3, a (3, 500) array is refused.
          if (gradients.shape(0) != target.shape(0) ||
              gradients.shape(1) != static_cast<py::ssize_t>(D)) {
            throw std::runtime_error("grad shape must be (" +
                                     std::to_string(target.shape(0)) + ", " +
                                     std::to_string(D) + ") but " + shape_text(gradients));
          }
          const PointSet grad_points = Class::read_points(gradients);
          std::pair<double, double> errors;
          // The lambda only fills errors; the Python tuple is built after the call, since creating
          // Python objects needs the interpreter lock.
          run_releasing_lock<T, D>(self, [&] {
            errors = self.estimate_error(target_points, weights, source_points, sums,
                                         grad_points, static_cast<std::size_t>(samples),
                                         seed);
          });
          return py::make_tuple(errors.first, errors.second);
        }
        double error = 0;
        run_releasing_lock<T, D>(self, [&] {
          error = self.estimate_error(target_points, weights, source_points, sums,
                                      static_cast<std::size_t>(samples), seed);
        });
        return py::float_(error);
      }),
      py::arg("target"), py::arg("source_weight"), py::arg("source"), py::arg("ans"),
      py::arg("samples") = 100, py::arg("seed") = 0, py::kw_only(),
      py::arg("grad") = py::none());
}

}  // namespace zorlo
