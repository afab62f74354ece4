// Random inputs of the solver-object tests: points uniform in [-1, 1]^D and
// weights uniform in [-1, 2], so that sums mix signs.
#pragma once

#include <array>
#include <cstddef>
#include <random>
#include <vector>

namespace zorlo_test {

template <typename T, unsigned D>
std::vector<std::array<T, D>> random_points(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<std::array<T, D>> points(count);
  for (auto& point : points)
    for (auto& coordinate : point) coordinate = static_cast<T>(uniform(generator));
  return points;
}

template <typename T>
std::vector<T> random_weights(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 2.0);
  std::vector<T> weights(count);
  for (auto& w : weights) w = static_cast<T>(uniform(generator));
  return weights;
}

}  // namespace zorlo_test
