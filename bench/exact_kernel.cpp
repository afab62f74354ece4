// "exact" with the default kernel against the same kernel installed through
// set_fn (a std::function called once per pair), D = 3, M = N = 20 000.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "zorlo.hpp"

namespace {

// Returns the shortest of three wall-clock timings in seconds, since other work on the machine can
// only lengthen a run. The starting value of 1e300 is replaced by the first measurement.
template <typename T>
double seconds_for(zorlo::ZORLO<T, 3>& solver, const std::vector<std::array<T, 3>>& target,
                   const std::vector<T>& weight, const std::vector<std::array<T, 3>>& source) {
  std::vector<T> ans;
  double best = 1e300;
  for (int repeat = 0; repeat < 3; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    solver.exact(target, weight, source, ans);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

template <typename T>
void run(std::size_t size, const char* name) {
  // The fixed seed and the draws in double give the double and float runs the same points and
  // weights, up to rounding to T.
  std::mt19937 generator(1);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<std::array<T, 3>> target(size), source(size);
  std::vector<T> weight(size);
  for (std::size_t i = 0; i < size; ++i) {
    for (int k = 0; k < 3; ++k) target[i][k] = T(uniform(generator));
    for (int k = 0; k < 3; ++k) source[i][k] = T(uniform(generator));
    weight[i] = T(uniform(generator));
  }
  zorlo::ZORLO<T, 3> solver;
  // Must be timed before set_fn, which replaces the default kernel in this same solver.
  const double native = seconds_for(solver, target, weight, source);
  // The inverse distance: a difference of (1, 2, 2) gives sum 9 and returns 1/3.
  solver.set_fn([](const std::array<T, 3>& x, const std::array<T, 3>& y) {
    T sum = 0;
    for (int k = 0; k < 3; ++k) sum += (x[k] - y[k]) * (x[k] - y[k]);
    return T(1) / std::sqrt(sum);
  });
  const double through_set_fn = seconds_for(solver, target, weight, source);
  // The last column is the set_fn time over the default time: 2.0 s against 0.5 s prints 4.0x.
  std::printf("%-8s%14.3f%16.3f%12.1fx\n", name, native, through_set_fn, through_set_fn / native);
}

}  // namespace

int main(int argc, char** argv) {
  // strtoul yields 0 for text that does not start with a number, which leaves the point sets
  // empty.
  const std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  std::printf("exact, D=3, M=N=%zu: default kernel vs the same kernel through set_fn\n", size);
  std::printf("%-8s%14s%16s%13s\n", "type", "default [s]", "set_fn [s]", "speed-up");
  run<double>(size, "double");
  run<float>(size, "float");
}
