// A plan of "fmm" built once for 4 000 targets and sources and applied to
// three weight vectors at once; exits with 1 unless every column of sums
// agrees with a solve of "exact" for its weights within a relative error of 1e-5.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <zorlo/plan.hpp>
#include <zorlo/zorlo.hpp>

using Solver = zorlo::ZORLO<double, 3>;

double relative_error(const double* approximate, const std::vector<double>& exact) {
  double difference = 0, norm = 0;
  for (std::size_t i = 0; i < exact.size(); ++i) {
    difference += (approximate[i] - exact[i]) * (approximate[i] - exact[i]);
    norm += exact[i] * exact[i];
  }
  return std::sqrt(difference / norm);
}

int main() {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> uniform(0, 1);
  Solver::PointSet target(4000), source(4000);
  for (auto& point : target)
    for (double& x : point) x = uniform(random);
  for (auto& point : source)
    for (double& x : point) x = uniform(random);
  const std::size_t M = target.size(), N = source.size(), columns = 3;
  // Column-major: the weights of column c are weights[c * N, (c + 1) * N).
  std::vector<double> weights(N * columns);
  for (double& w : weights) w = uniform(random);

  Solver solver;
  solver.set_solver_type("fmm");
  solver.set_trans_sym_flag(1);  // 1/|x - y| is a function of x - y alone
  solver.set_poly_ord(5);
  const std::unique_ptr<zorlo::Plan<double, 3>> plan = solver.plan(target, source);
  std::vector<double> ans(M * columns);  // column c at ans[c * M, (c + 1) * M)
  plan->apply(weights.data(), columns, ans.data());

  solver.set_solver_type("exact");
  bool passed = true;
  for (std::size_t c = 0; c < columns; ++c) {
    const std::vector<double> weight(weights.begin() + c * N, weights.begin() + (c + 1) * N);
    std::vector<double> exact;
    solver.solve(target, weight, source, exact);
    const double error = relative_error(ans.data() + c * M, exact);
    std::printf("column %zu: relative error %.2e\n", c, error);
    passed = passed && error < 1e-5;
  }
  return passed ? EXIT_SUCCESS : EXIT_FAILURE;
}
