// The six (T, D) instances of the library as GoogleTest type parameters,
// and seeded random points for them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <random>
#include <vector>

namespace zorlo_test {

template <typename T, unsigned D>
struct Instance {
  using Value = T;
  static constexpr unsigned dim = D;
};

using Instances = ::testing::Types<Instance<float, 1>, Instance<double, 1>, Instance<float, 2>,
                                   Instance<double, 2>, Instance<float, 3>, Instance<double, 3>>;

// count points uniform in [0, 1)^D.
template <typename T, unsigned D>
std::vector<std::array<T, D>> uniform_points(std::size_t count, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<std::array<T, D>> points(count);
  for (auto& p : points)
    for (T& c : p) c = T(uniform(engine));
  return points;
}

}  // namespace zorlo_test
