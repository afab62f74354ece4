// The softened kernel 1 / sqrt(|x - y|^2 + eps^2) as a C++ lambda through
// set_fn (a std::function called once per pair), on the points, weights and
// settings that bench_numba_kernels.py gives it, so that its Numba kernel
// runs beside the same kernel in C++. Prints one line per thread count:
// "threads seconds".
//
//   softened_kernel POINTS N EPS SOLVER TOLERANCE THREADS...
//
// POINTS holds N float64 points (x, y, z) and then N float64 weights.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zorlo.hpp"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s POINTS N EPS SOLVER TOLERANCE THREADS...\n", argv[0]);
    return 1;
  }
  const std::size_t size = std::strtoul(argv[2], nullptr, 10);
  const double eps2 = std::strtod(argv[3], nullptr) * std::strtod(argv[3], nullptr);
  std::vector<double> raw(size * 4);
  std::FILE* file = std::fopen(argv[1], "rb");
  if (!file || std::fread(raw.data(), sizeof(double), raw.size(), file) != raw.size()) {
    std::fprintf(stderr, "cannot read %zu points and weights from %s\n", size, argv[1]);
    return 1;
  }
  std::fclose(file);
  std::vector<std::array<double, 3>> points(size);
  std::vector<double> weights(raw.begin() + 3 * size, raw.end());
  for (std::size_t i = 0; i < size; ++i) {
    for (int k = 0; k < 3; ++k) points[i][k] = raw[3 * i + k];
  }
  for (int a = 6; a < argc; ++a) {
    // A new solver each time: each solve chooses its own order and depth.
    zorlo::ZORLO<double, 3> solver;
    solver.set_fn(zorlo::ZORLO<double, 3>::OnePointKernel([eps2](const std::array<double, 3>& r) {
      return 1.0 / std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + eps2);
    }));
    solver.set_trans_sym_flag(1);
    solver.set_solver_type(argv[4]);
    solver.set_tolerance(std::strtod(argv[5], nullptr));
    const int threads = std::atoi(argv[a]);
    solver.set_num_threads(threads);
    std::vector<double> ans;
    const auto start = std::chrono::steady_clock::now();
    solver.solve(points, weights, points, ans);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%d %.6f\n", threads, elapsed.count());
  }
}
