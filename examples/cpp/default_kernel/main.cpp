// The sum ans_i = sum_j w_j / |x_i - y_j| over 4 000 targets and 4 000 sources
// in the unit cube, by "fmm" and by "exact"; exits with 1 unless they agree
// within a relative error of 1e-5.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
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

int main() {
  std::mt19937 random(1);
  std::uniform_real_distribution<double> uniform(0, 1);
  Solver::PointSet target(4000), source(4000);
  for (auto& point : target)
    for (double& x : point) x = uniform(random);
  for (auto& point : source)
    for (double& x : point) x = uniform(random);
  std::vector<double> weight(source.size());
  for (double& w : weight) w = uniform(random);

  Solver solver;  // the default kernel 1/|x - y|
  std::vector<double> exact, fast;
  solver.solve(target, weight, source, exact);  // "exact" is the default solver type
  solver.set_solver_type("fmm");
  solver.set_trans_sym_flag(1);  // 1/|x - y| is a function of x - y alone
  solver.set_poly_ord(5);
  solver.solve(target, weight, source, fast);

  const double error = relative_error(fast, exact);
  std::printf("fmm, Depth %d, poly_ord %u: relative error %.2e\n", solver.Depth,
              solver.poly_ord, error);
  return error < 1e-5 ? EXIT_SUCCESS : EXIT_FAILURE;
}
