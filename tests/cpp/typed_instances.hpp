// The six (T, D) instances of the library as GoogleTest type parameters.
#pragma once

#include <gtest/gtest.h>

namespace zorlo_test {

template <typename T, unsigned D>
struct Instance {
  using Value = T;
  static constexpr unsigned dim = D;
};

using Instances = ::testing::Types<Instance<float, 1>, Instance<double, 1>, Instance<float, 2>,
                                   Instance<double, 2>, Instance<float, 3>, Instance<double, 3>>;

}  // namespace zorlo_test
