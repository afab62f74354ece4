// The Chebyshev order that reaches a requested accuracy: the smallest
// poly_ord whose interpolation error of the installed kernel, probed on a few
// well-separated box pairs of the solve's own grid, is within the tolerance.
//
// The probe works one axis at a time. Along a line across a box it
// samples the kernel at surrogate_nodes() Chebyshev nodes and keeps the
// polynomial through them (the surrogate); the order-p interpolant of the
// surrogate, compared with the surrogate on a fine set of points, gives the
// line's error at order p for every p at once. Two extra kernel values at
// points off the nodes check the surrogate itself: where it misses the kernel,
// its own error is the least error any order is credited with. A pair's error
// is the sum over axes (and over both boxes when the solver interpolates on
// the target side too) relative to the largest kernel value seen on the pair;
// the order is the smallest one whose error, on every probed pair of every
// level and scaled to the error of a whole sum (kSumToPairError), is at most
// the tolerance.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernel_eval.hpp"
#include "solver_limits.hpp"

namespace zorlo {
namespace tolerance {

// Which boxes of a far pair a solver interpolates the kernel over: the source
// box alone ("tree", "nrnmm") or the target box too (M2L and L2P of "fmm").
enum class Interpolated { source_box, both_boxes };

// The highest order the probe chooses: (poly_ord + 1)^D nodes per box keep
// one M2L matrix below about 200 MB of doubles in three dimensions.
template <unsigned D>
constexpr unsigned int max_order() {
  return D == 1 ? 32 : D == 2 ? 24 : 16;
}

namespace detail {

// Kernel values along one line: a surrogate of this many nodes resolves the
// kernel well beyond the highest order chosen.
template <unsigned D>
constexpr std::size_t surrogate_nodes() {
  return max_order<D>() + 12;
}

// Points of [-1, 1] where an interpolant is compared with the surrogate:
// evenly spaced, both ends included, where Chebyshev interpolation errs most.
constexpr std::size_t kCheckPoints = 65;

// The probed error of an interpolant, as achieved sums err: the sums add
// many pairs, most of them farther apart than the nearest probed pair and
// with errors of both signs, so they come out well below the nearest pair's
// largest error. Measured on the kernels and point sets of
// bench/bench_tolerance.py and chosen so that no case errs above its
// tolerance.
constexpr double kSumToPairError = 0.1;

// Where the probe lines cross each axis, in units of the box side from the
// box's lower corner.
constexpr double kLinePlaces[3] = {0.8, 0.3, 0.65};

inline double chebyshev_node(std::size_t j, std::size_t n) {
  return std::cos((2.0 * static_cast<double>(j) + 1.0) / (2.0 * static_cast<double>(n)) *
                  3.141592653589793);
}

// Chebyshev coefficients a_0 .. a_{n-1} of the polynomial through the values
// f_j at the n first-kind nodes.
inline std::vector<double> chebyshev_coefficients(const std::vector<double>& f) {
  const std::size_t n = f.size();
  std::vector<double> a(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    double sum = 0;
    for (std::size_t j = 0; j < n; ++j) {
      sum += f[j] * std::cos(static_cast<double>(k) * (2.0 * static_cast<double>(j) + 1.0) /
                             (2.0 * static_cast<double>(n)) * 3.141592653589793);
    }
    a[k] = (k == 0 ? 1.0 : 2.0) * sum / static_cast<double>(n);
  }
  return a;
}

// Σ a_k T_k(u) by Clenshaw's recurrence.
inline double chebyshev_series(const std::vector<double>& a, double u) {
  double b1 = 0, b2 = 0;
  for (std::size_t k = a.size(); k-- > 1;) {
    const double b0 = 2 * u * b1 - b2 + a[k];
    b2 = b1;
    b1 = b0;
  }
  return u * b1 - b2 + a[0];
}

// The largest difference on the check points between the surrogate `a` and
// its interpolant through the order + 1 first-kind nodes (barycentric form).
inline double interpolation_error(const std::vector<double>& a, unsigned int order) {
  const std::size_t n = order + 1;
  std::vector<double> node(n), value(n), weight(n);
  for (std::size_t j = 0; j < n; ++j) {
    node[j] = chebyshev_node(j, n);
    value[j] = chebyshev_series(a, node[j]);
    weight[j] = (j % 2 ? -1.0 : 1.0) *
                std::sin((2.0 * static_cast<double>(j) + 1.0) / (2.0 * static_cast<double>(n)) *
                         3.141592653589793);
  }
  double error = 0;
  for (std::size_t c = 0; c < kCheckPoints; ++c) {
    const double u = -1.0 + 2.0 * static_cast<double>(c) / static_cast<double>(kCheckPoints - 1);
    double numerator = 0, denominator = 0, interpolant = 0;
    bool on_node = false;
    for (std::size_t j = 0; j < n && !on_node; ++j) {
      const double d = u - node[j];
      if (d == 0) {
        interpolant = value[j];
        on_node = true;
      } else {
        numerator += weight[j] * value[j] / d;
        denominator += weight[j] / d;
      }
    }
    if (!on_node) interpolant = numerator / denominator;
    error = std::max(error, std::abs(interpolant - chebyshev_series(a, u)));
  }
  return error;
}

// Kernel values along one axis of a box: K(x, y) with one of the two points
// moving along axis `axis` over [corner, corner + length] and the other fixed.
template <typename T, unsigned D>
class Line {
 public:
  Line(const KernelEvaluator<T, D>& kernel, bool moves_target, std::array<T, D> moving,
       const std::array<T, D>& fixed, unsigned axis, T corner, T length)
      : kernel_(kernel), moves_target_(moves_target), moving_(moving), fixed_(fixed),
        axis_(axis), corner_(corner), length_(length) {}

  // K at the reference coordinates u in [-1, 1] along the line.
  std::vector<double> values(const std::vector<double>& u) const {
    std::vector<std::array<T, D>> points(u.size(), moving_);
    for (std::size_t j = 0; j < u.size(); ++j) {
      points[j][axis_] = corner_ + static_cast<T>((u[j] + 1.0) * 0.5) * length_;
    }
    std::vector<T> out(u.size());
    if (moves_target_) {
      kernel_.matrix(points.data(), points.size(), &fixed_, 1, out.data());
    } else {
      kernel_.row(fixed_, points.data(), points.size(), out.data());
    }
    return std::vector<double>(out.begin(), out.end());
  }

 private:
  const KernelEvaluator<T, D>& kernel_;
  bool moves_target_;
  std::array<T, D> moving_;
  std::array<T, D> fixed_;
  unsigned axis_;
  T corner_;
  T length_;
};

// Adds to error[p] (p = 0 .. max_order) the line's absolute interpolation
// error at order p, and raises `scale` to the largest |K| seen on the line.
template <typename T, unsigned D>
void add_line_errors(const Line<T, D>& line, std::vector<double>& error, double& scale) {
  constexpr std::size_t n = surrogate_nodes<D>();
  std::vector<double> u(n);
  for (std::size_t j = 0; j < n; ++j) u[j] = chebyshev_node(j, n);
  // Two points off the nodes, away from the ends and the centre.
  const std::vector<double> off_nodes = {-0.6180339887498949, 0.7071067811865476};
  const std::vector<double> f = line.values(u);
  const std::vector<double> g = line.values(off_nodes);
  for (double v : f) scale = std::max(scale, std::abs(v));
  for (double v : g) scale = std::max(scale, std::abs(v));
  const std::vector<double> a = chebyshev_coefficients(f);
  double surrogate_error = 0;
  for (std::size_t c = 0; c < off_nodes.size(); ++c) {
    surrogate_error = std::max(surrogate_error, std::abs(chebyshev_series(a, off_nodes[c]) - g[c]));
  }
  bool finite = std::isfinite(surrogate_error);
  for (double v : a) finite = finite && std::isfinite(v);
  for (unsigned int p = 0; p < error.size(); ++p) {
    error[p] += finite ? std::max(interpolation_error(a, p), surrogate_error)
                       : std::numeric_limits<double>::infinity();
  }
}

}  // namespace detail

// The smallest order p in 1 .. max_order<D>() whose probed relative error,
// scaled by kSumToPairError, is at most eps (max_order when none is). The probe covers the levels of box
// length finest_box_length, twice that, and so on up to coarsest_box_length,
// each on the grid of that box length over the cube [origin, origin +
// cube_length]^D: per level, the pairs of a box in the lowest corner with the
// box two along each axis, and of the box in the highest corner with the box
// two back along every axis. A level of fewer than three boxes per side has
// no far pairs and is skipped; with none left every order is exact and 1 is
// returned. Tolerances below the rounding of T are taken at that rounding.
// The kernel is evaluated (D + 1) * D * (2 when both boxes) * (surrogate
// nodes + 2) times per level, through `kernel`, so its interrupt poll runs.
template <typename T, unsigned D>
unsigned int order_for(const KernelEvaluator<T, D>& kernel, const std::array<T, D>& origin,
                       T cube_length, T finest_box_length, T coarsest_box_length,
                       Interpolated sides, double eps) {
  const double floor = 8.0 * static_cast<double>(std::numeric_limits<T>::epsilon());
  const double target = std::max(eps, floor);
  // worst[p]: the largest relative error at order p over the pairs probed.
  std::vector<double> worst(max_order<D>() + 1, 0.0);
  bool probed = false;
  // Levels by count, so that a box length that underflows to 0 ends the loop.
  for (int level = 0; level < 64; ++level) {
    const T h = std::ldexp(finest_box_length, level);
    if (!(h <= coarsest_box_length * T(1.001))) break;
    const double side = std::floor(static_cast<double>(cube_length / h) + 0.5);
    if (!(h > 0) || !(side >= 3)) continue;
    const int m = static_cast<int>(std::min(side, 1e9));
    // Pairs of multi-indices (target box, source box).
    std::vector<std::pair<std::array<int, D>, std::array<int, D>>> pairs;
    for (unsigned k = 0; k < D; ++k) {
      std::array<int, D> b{}, c{};
      c[k] = 2;
      pairs.emplace_back(b, c);
    }
    std::array<int, D> high, back;
    for (unsigned k = 0; k < D; ++k) {
      high[k] = m - 1;
      back[k] = m - 3;
    }
    pairs.emplace_back(high, back);
    for (const auto& pair : pairs) {
      // The lines pass off the centres, at a different place on each axis:
      // through a centre, a kernel of the distance is even along the
      // crossing axes, and odd orders would seem to gain nothing.
      std::array<T, D> target_point, source_point;
      for (unsigned k = 0; k < D; ++k) {
        const T inside = static_cast<T>(detail::kLinePlaces[k]);
        target_point[k] = origin[k] + (static_cast<T>(pair.first[k]) + inside) * h;
        source_point[k] = origin[k] + (static_cast<T>(pair.second[k]) + inside) * h;
      }
      std::vector<double> error(worst.size(), 0.0);
      double scale = 0;
      for (unsigned k = 0; k < D; ++k) {
        const T source_corner = origin[k] + static_cast<T>(pair.second[k]) * h;
        detail::add_line_errors(
            detail::Line<T, D>(kernel, false, source_point, target_point, k, source_corner, h),
            error, scale);
        if (sides == Interpolated::both_boxes) {
          const T target_corner = origin[k] + static_cast<T>(pair.first[k]) * h;
          detail::add_line_errors(
              detail::Line<T, D>(kernel, true, target_point, source_point, k, target_corner, h),
              error, scale);
        }
      }
      for (std::size_t p = 0; p < worst.size(); ++p) {
        const double relative = scale > 0 ? error[p] / scale
                                          : error[p] > 0 ? std::numeric_limits<double>::infinity()
                                                         : 0.0;
        worst[p] = std::max(worst[p], std::isnan(relative)
                                          ? std::numeric_limits<double>::infinity()
                                          : relative);
      }
    }
    probed = true;
  }
  if (!probed) return 1;
  for (unsigned int p = 1; p <= max_order<D>(); ++p) {
    if (worst[p] * detail::kSumToPairError <= target) return p;
  }
  return max_order<D>();
}

// The order for a multilevel solver of `depth` levels over the cube, whose
// far pairs lie on levels 2 .. depth - 1 (box lengths L / 2^(depth - 1) up
// to L / 4). Refuses a depth out of range as the solvers do.
template <typename T, unsigned D>
unsigned int order_for_depth(const KernelEvaluator<T, D>& kernel, const std::array<T, D>& origin,
                             T cube_length, int depth, Interpolated sides, double eps) {
  limits::check_depth<D>(depth);
  const T finest = cube_length / static_cast<T>(std::uint64_t(1) << (depth - 1));
  return order_for<T, D>(kernel, origin, cube_length, finest, cube_length / T(4), sides, eps);
}

}  // namespace tolerance
}  // namespace zorlo
