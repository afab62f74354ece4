// A kernel of the user's own, the screened Coulomb potential
// K(x, y) = exp(-2 |x - y|) / |x - y| as a lambda of the difference r = x - y,
// summed over 4 000 targets and sources by "fmm" (uniform points) and
// "adaptive_fmm" (points clustered near a corner); exits with 1 unless each
// agrees with "exact" within a relative error of 1e-5.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <zorlo/zorlo.hpp>

using Solver = zorlo::ZORLO<double, 3>;

double relative_error(const std::vector<double>& approximate, const std::vector<double>& exact) {
  double difference = 0, norm = 0;
  for (std::size_t i = 0; i < exact.size(); ++i) {
    difference += (approximate[i] - exact[i]) * (approximate[i] - exact[i]);
    norm += exact[i] * exact[i];
  }
  return std::sqrt(difference / norm);
}

// 4 000 points, uniform in the unit cube, or with every coordinate cubed:
// dense near the origin, sparse far from it.
Solver::PointSet draw_points(std::mt19937& random, bool clustered) {
  std::uniform_real_distribution<double> uniform(0, 1);
  Solver::PointSet points(4000);
  for (auto& point : points)
    for (double& x : point) {
      x = uniform(random);
      if (clustered) x = x * x * x;
    }
  return points;
}

bool check(const std::string& solver_type, bool clustered) {
  std::mt19937 random(2);
  const Solver::PointSet target = draw_points(random, clustered);
  const Solver::PointSet source = draw_points(random, clustered);
  std::vector<double> weight(source.size());
  std::uniform_real_distribution<double> uniform(-1, 1);
  for (double& w : weight) w = uniform(random);

  Solver solver;
  solver.set_fn([](const Solver::Point& r) {
    const double distance = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    return std::exp(-2 * distance) / distance;
  });
  solver.set_trans_sym_flag(1);  // a function of x - y alone
  std::vector<double> exact, fast;
  solver.solve(target, weight, source, exact);
  solver.set_solver_type(solver_type);
  solver.set_poly_ord(6);
  solver.solve(target, weight, source, fast);

  const double error = relative_error(fast, exact);
  std::printf("%s, %s points: relative error %.2e\n", solver_type.c_str(),
              clustered ? "clustered" : "uniform", error);
  return error < 1e-5;
}

int main() {
  const bool fmm = check("fmm", false);
  const bool adaptive = check("adaptive_fmm", true);
  return fmm && adaptive ? EXIT_SUCCESS : EXIT_FAILURE;
}
