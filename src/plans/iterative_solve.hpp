// Solves (K + alpha I) x = b for a square plan K without forming K: GCR
// (generalised conjugate residuals) on plan applies, restarted after
// kRestart directions so that memory stays bounded. Inner products and norms
// are summed in double.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "plan.hpp"

namespace zorlo {

struct PlanSolveRecord {
  std::size_t iterations;  // plan applies made
  double residual;         // |b - (K + alpha I) x| / |b| at the end; NaN once one arose
  bool converged;          // residual <= rtol
};

template <typename T, unsigned D>
class PlanSolver {
 public:
  static constexpr std::size_t kRestart = 50;

  // Called after every iteration with the applies made and the relative
  // residual reached; an exception it throws ends the solve.
  using Observer = std::function<void(std::size_t iterations, double residual)>;

  // Stops when the relative residual is at most rtol, after maxiter applies,
  // when the directions break down, or when a NaN arises (the residual is
  // then NaN). A non-square plan or a right-hand side of another length:
  // std::invalid_argument.
  static PlanSolveRecord solve(const Plan<T, D>& plan, const std::vector<T>& rhs, T alpha,
                               double rtol, std::size_t maxiter, std::vector<T>& x,
                               const Observer& observer = nullptr) {
    const std::size_t n = plan.rows();
    if (plan.cols() != n) {
      throw std::invalid_argument("solve: the plan is " + std::to_string(n) + " x " +
                                  std::to_string(plan.cols()) + "; it must be square");
    }
    if (rhs.size() != n) {
      throw std::invalid_argument("solve: rhs holds " + std::to_string(rhs.size()) +
                                  " entries for " + std::to_string(n) + " unknowns");
    }
    x.assign(n, T(0));
    std::vector<T> r = rhs;
    const double b_norm = std::sqrt(dot(rhs, rhs));
    if (b_norm == 0) return {0, 0.0, true};
    std::vector<std::vector<T>> directions, images;
    std::vector<double> image_norms;
    std::vector<T> p, q(n);
    std::size_t iteration = 0;
    double residual = std::sqrt(dot(r, r)) / b_norm;
    while (residual > rtol && iteration < maxiter) {
      p = r;
      plan.apply(p.data(), 1, q.data());
      for (std::size_t i = 0; i < n; ++i) q[i] += alpha * p[i];
      ++iteration;
      // q orthogonal to the earlier images, p changed alike.
      for (std::size_t d = 0; d < directions.size(); ++d) {
        const T beta = static_cast<T>(dot(q, images[d]) / image_norms[d]);
        for (std::size_t i = 0; i < n; ++i) {
          p[i] -= beta * directions[d][i];
          q[i] -= beta * images[d][i];
        }
      }
      const double qq = dot(q, q);
      if (std::isnan(qq)) residual = std::numeric_limits<double>::quiet_NaN();
      if (!(qq > 0)) break;
      const T step = static_cast<T>(dot(r, q) / qq);
      for (std::size_t i = 0; i < n; ++i) {
        x[i] += step * p[i];
        r[i] -= step * q[i];
      }
      if (directions.size() == kRestart) {
        directions.clear();
        images.clear();
        image_norms.clear();
      }
      directions.push_back(p);
      images.push_back(q);
      image_norms.push_back(qq);
      residual = std::sqrt(dot(r, r)) / b_norm;
      if (observer) observer(iteration, residual);
    }
    return {iteration, residual, residual <= rtol};
  }

 private:
  static double dot(const std::vector<T>& a, const std::vector<T>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += double(a[i]) * double(b[i]);
    return sum;
  }
};

}  // namespace zorlo
