// The kernel named as the cause of sums that are not finite: the first pair
// of a target's row whose kernel value is inf or NaN, found after the fact
// with one row of evaluations, so that finite sums cost nothing.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kept_objects.hpp"
#include "core/kernel_eval.hpp"
#include "zorlo.hpp"

namespace zorlo {

// "(a, b, c)" of a point, each coordinate with the digits that tell it.
template <typename T, unsigned D>
std::string point_text(const std::array<T, D>& point) {
  std::string text = "(";
  for (unsigned k = 0; k < D; ++k) {
    char number[32];
    std::snprintf(number, sizeof number, "%.9g", static_cast<double>(point[k]));
    text += (k ? ", " : "") + std::string(number);
  }
  return text + ")";
}

// The kernel's name in messages: its Python function's, or "the kernel".
inline std::string kernel_label(const std::shared_ptr<KernelObjects>& kernel) {
  if (!kernel || !kernel->callable) return "the kernel";
  return "the kernel " +
         std::string(py::str(py::getattr(kernel->callable, "__qualname__",
                                         py::repr(kernel->callable))));
}

// What makes the sums of `target[i]` not finite, when it is the kernel:
// "the kernel f returned nan for target i and source j ...", naming the
// first source of the row whose kernel value is not finite, or "" when every
// value is finite (the sum overflowed, or a weight is not finite). Pairs the
// solver skips as coincident are not evaluated.
template <typename T, unsigned D>
std::string nonfinite_kernel_value(const ZORLO<T, D>& settings,
                                   const std::shared_ptr<KernelObjects>& kernel,
                                   const std::vector<std::array<T, D>>& target,
                                   const std::vector<std::array<T, D>>& source, std::size_t i) {
  if (i >= target.size() || source.empty()) return "";
  const KernelEvaluator<T, D> evaluator(settings.fn, {}, nullptr, true,
                                        settings.skip_coincident != 0);
  std::vector<T> values(source.size());
  evaluator.row(target[i], source.data(), source.size(), values.data());
  for (std::size_t j = 0; j < source.size(); ++j) {
    if (std::isfinite(values[j])) continue;
    const char* value = std::isnan(values[j]) ? "nan" : values[j] > 0 ? "inf" : "-inf";
    std::string where;
    if (KernelEvaluator<T, D>::coincident(target[i], source[j])) {
      where = ", which coincide at " + point_text<T, D>(target[i]);
    } else {
      std::array<T, D> r;
      for (unsigned k = 0; k < D; ++k) r[k] = target[i][k] - source[j][k];
      where = " at x - y = " + point_text<T, D>(r);
    }
    return kernel_label(kernel) + " returned " + value + " for target " + std::to_string(i) +
           " and source " + std::to_string(j) + where;
  }
  return "";
}

// The first target whose sum is not finite, or the count when all are.
template <typename T>
std::size_t first_nonfinite(const std::vector<T>& sums) {
  std::size_t i = 0;
  while (i < sums.size() && std::isfinite(sums[i])) ++i;
  return i;
}

}  // namespace zorlo
