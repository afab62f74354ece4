// The default kernel's sweep of a target block across sources, D = 3: the
// exact sweep (1/std::sqrt, bit-identical to the scalar formula) against the
// fast sweep (estimate refined by Newton-Raphson) on every vector path this
// processor runs; then direct_sum against fast_direct_sum, M = N = 5 000.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "kernels.hpp"
#include "kernels/fast_inverse_distance.hpp"

namespace {

constexpr unsigned D = 3;
constexpr std::size_t kSources = 4096;  // a near-field run's order of size, in cache

// The library's exact sweep as its "avx2" clone compiles it: target_clones
// runs the "avx512f" clone on a processor that has one.
template <typename T>
[[gnu::target("avx2")]] void exact_block_avx2(const T* block_targets, const T* source_coordinates,
                                              const T* weight, std::size_t count, T* acc) {
  for (std::size_t j = 0; j < count; ++j) {
    const T* y = source_coordinates + j * D;
    const T w = weight ? weight[j] : T(1);
    for (std::size_t i = 0; i < zorlo::kTargetBlock; ++i) {
      T sum = 0;
      for (unsigned k = 0; k < D; ++k) {
        const T d = block_targets[k * zorlo::kTargetBlock + i] - y[k];
        sum += d * d;
      }
      acc[i] += w * (T(1) / std::sqrt(sum));
    }
  }
}

template <typename T>
std::vector<T> uniform(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> distribution(0.0, 1.0);
  std::vector<T> values(count);
  for (T& value : values) value = static_cast<T>(distribution(generator));
  return values;
}

// The shortest of `repeats` runs: on a shared machine the shortest is the
// one least disturbed.
template <typename Run>
double best_seconds(int repeats, const Run& run) {
  double best = 1e300;
  for (int repeat = 0; repeat < repeats; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

// Pairs per second of a sweep over kSources sources, the best of many short
// runs of a few sweeps.
template <typename T>
double pairs_per_second(zorlo::InverseDistanceBlock<T, D> sweep) {
  const std::vector<T> block = uniform<T>(D * zorlo::kTargetBlock, 1);
  const std::vector<T> source = uniform<T>(D * kSources, 2);
  const std::vector<T> weight = uniform<T>(kSources, 3);
  constexpr std::size_t kSweeps = 20;
  T acc[zorlo::kTargetBlock] = {};
  const double seconds = best_seconds(500, [&] {
    for (std::size_t r = 0; r < kSweeps; ++r) {
      sweep(block.data(), source.data(), weight.data(), kSources, acc);
    }
  });
  volatile T sink = acc[0];
  (void)sink;
  return double(kSweeps * kSources * zorlo::kTargetBlock) / seconds;
}

template <typename T>
void sweep_row(const char* path, const char* type, zorlo::InverseDistanceBlock<T, D> exact,
               zorlo::InverseDistanceBlock<T, D> fast) {
  const double exact_rate = pairs_per_second<T>(exact);
  const double fast_rate = pairs_per_second<T>(fast);
  std::printf("%-8s%-8s%16.3e%16.3e%10.2fx\n", path, type, exact_rate, fast_rate,
              fast_rate / exact_rate);
}

template <typename T>
void driver_row(const char* type, std::size_t size) {
  std::vector<std::array<T, D>> target(size), source(size);
  const std::vector<T> coordinates = uniform<T>(2 * D * size, 4);
  for (std::size_t i = 0; i < size; ++i) {
    for (unsigned k = 0; k < D; ++k) {
      target[i][k] = coordinates[i * D + k];
      source[i][k] = coordinates[(size + i) * D + k];
    }
  }
  const std::vector<T> weight = uniform<T>(size, 5);
  const typename zorlo::KernelEvaluator<T, D>::Kernel fn = zorlo::InverseDistance<T, D>();
  const zorlo::KernelEvaluator<T, D> kernel(fn);
  std::vector<T> exact(size), fast(size);
  const double exact_seconds = best_seconds(20, [&] {
    std::fill(exact.begin(), exact.end(), T(0));
    zorlo::direct_sum<T, D>(kernel, target, source, weight.data(), exact.data());
  });
  const double fast_seconds = best_seconds(20, [&] {
    std::fill(fast.begin(), fast.end(), T(0));
    zorlo::fast_direct_sum<T, D>(kernel, target, source, weight.data(), fast.data());
  });
  double deviation = 0;
  for (std::size_t i = 0; i < size; ++i) {
    deviation =
        std::max(deviation, std::abs(double(fast[i]) - double(exact[i])) / double(exact[i]));
  }
  const double pairs = double(size) * double(size);
  std::printf("%-8s%16.3e%16.3e%10.2fx%14.1e\n", type, pairs / exact_seconds, pairs / fast_seconds,
              exact_seconds / fast_seconds, deviation);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  std::printf("sweep of %zu targets across %zu sources, D=3, pairs/s\n", zorlo::kTargetBlock,
              kSources);
  std::printf("%-8s%-8s%16s%16s%11s\n", "path", "type", "exact", "fast", "speed-up");
  if (zorlo::cpu_has_avx512()) {
    sweep_row<double>("avx512", "double", &zorlo::inverse_distance_block<double, D>,
                      &zorlo::avx512::fast_inverse_distance_block<double, D>);
    sweep_row<float>("avx512", "float", &zorlo::inverse_distance_block<float, D>,
                     &zorlo::avx512::fast_inverse_distance_block<float, D>);
  }
  if (zorlo::cpu_has_avx2_fma()) {
    sweep_row<double>("avx2", "double", &exact_block_avx2<double>,
                      &zorlo::avx2::fast_inverse_distance_block<double, D>);
    sweep_row<float>("avx2", "float", &exact_block_avx2<float>,
                     &zorlo::avx2::fast_inverse_distance_block<float, D>);
  }
  std::printf("\ndirect_sum vs fast_direct_sum, D=3, M=N=%zu, pairs/s; max relative deviation\n",
              size);
  std::printf("%-8s%16s%16s%11s%14s\n", "type", "direct_sum", "fast", "speed-up", "deviation");
  driver_row<double>("double", size);
  driver_row<float>("float", size);
}
