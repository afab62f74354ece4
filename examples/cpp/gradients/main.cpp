// Fields at the targets: the gradient grad_i = sum_j w_j grad_x K(x_i, y_j)
// beside the sums, of the default kernel 1/|x - y| by "adaptive_fmm" on a
// clustered set (a Plummer sphere's accelerations, up to the sign and G), and
// of a Gaussian given with its gradient by "fmm"; each against "exact".
// Exits with 1 unless every gradient agrees within a relative error of 1e-4.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <zorlo/zorlo.hpp>

using Solver = zorlo::ZORLO<double, 3>;
using Point = Solver::Point;

double relative_error(const Solver::PointSet& approximate, const Solver::PointSet& exact) {
  double difference = 0, norm = 0;
  for (std::size_t i = 0; i < exact.size(); ++i) {
    for (unsigned a = 0; a < 3; ++a) {
      difference += (approximate[i][a] - exact[i][a]) * (approximate[i][a] - exact[i][a]);
      norm += exact[i][a] * exact[i][a];
    }
  }
  return std::sqrt(difference / norm);
}

// The gradient by `type` against the one by "exact", same settings otherwise.
double gradient_error(Solver solver, const char* type, const Solver::PointSet& points,
                      const std::vector<double>& mass) {
  std::vector<double> sums;
  Solver::PointSet exact, fast;
  solver.solve(points, mass, points, sums, exact);
  solver.set_solver_type(type);
  solver.solve(points, mass, points, sums, fast);
  const double error = relative_error(fast, exact);
  std::printf("%s, poly_ord %u: gradient relative error %.2e\n", type, solver.poly_ord, error);
  return error;
}

int main() {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> uniform(0, 1);
  std::normal_distribution<double> normal(0, 1);
  // A Plummer sphere: radius a / sqrt(u^(-2/3) - 1), isotropic directions.
  Solver::PointSet stars(4000);
  for (Point& star : stars) {
    const double radius = 1.0 / std::sqrt(std::pow(uniform(random), -2.0 / 3.0) - 1.0);
    Point direction{normal(random), normal(random), normal(random)};
    const double length = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] +
                                    direction[2] * direction[2]);
    for (unsigned a = 0; a < 3; ++a) star[a] = std::min(radius, 50.0) * direction[a] / length;
  }
  const std::vector<double> mass(stars.size(), 1.0 / stars.size());

  Solver gravity;  // the default kernel and its analytic gradient -(x - y) / |x - y|^3
  gravity.set_skip_coincident(1);  // a star exerts no force on itself
  gravity.set_poly_ord(6);
  const double plummer = gradient_error(gravity, "adaptive_fmm", stars, mass);

  Solver gaussian;
  gaussian.set_fn([](const Point& r) { return std::exp(-(r[0] * r[0] + r[1] * r[1] + r[2] * r[2])); });
  gaussian.set_gradient([](const Point& r) {
    const double value = std::exp(-(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]));
    return Point{-2 * r[0] * value, -2 * r[1] * value, -2 * r[2] * value};
  });
  gaussian.set_trans_sym_flag(1);
  gaussian.set_poly_ord(8);
  Solver::PointSet cube(3000);
  for (Point& point : cube)
    for (double& x : point) x = uniform(random);
  const std::vector<double> weight(cube.size(), 1.0);
  const double smooth = gradient_error(gaussian, "fmm", cube, weight);

  return plummer < 1e-4 && smooth < 1e-4 ? EXIT_SUCCESS : EXIT_FAILURE;
}
