// add_block_product (y += v x for a kept block and k weight columns) bit for
// bit against its definition, one scalar sum per output in increasing j, for
// float and double: partial vectors of rows, tiles of up to 8 columns and
// what is left of k, runs of terms longer than one, weights column-major or
// k to a source; the values around every row of y stay untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "linalg/block_product.hpp"

namespace {

struct Case {
  std::size_t t, s, k;
  bool interleaved;  // term j of column c at x[j * k + c], else at x[c * (s + 3) + j]
};

// Rows around the vector widths (8 doubles, 16 floats) and the tile heights
// (up to 4 vectors); s = 0; long runs of terms (s * t beyond 2048 values);
// k = 1, a full tile of 8, and more than one tile of columns.
const Case kCases[] = {
    {1, 1, 1, false},    {1, 5, 3, true},     {7, 9, 1, false},     {8, 3, 8, true},
    {9, 24, 8, false},   {15, 1, 2, true},    {16, 17, 5, false},   {17, 30, 8, true},
    {24, 24, 8, true},   {24, 27, 8, false},  {31, 12, 11, true},   {33, 40, 1, false},
    {48, 0, 4, true},    {64, 9, 16, false},  {65, 70, 7, true},    {100, 300, 8, true},
    {3, 2000, 2, false}, {129, 33, 9, false}, {500, 20, 1, false},  {20, 600, 8, true},
};

template <typename T>
class BlockProductTest : public ::testing::Test {};

using ValueTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BlockProductTest, ValueTypes);

TYPED_TEST(BlockProductTest, EveryOutputIsItsScalarSum) {
  using T = TypeParam;
  std::mt19937 random(5);
  std::uniform_real_distribution<double> uniform(-1, 1);
  const T guard = T(-0.0);  // any store of a sum, even of +0, would change it
  for (const Case& c : kCases) {
    const std::string label = "t=" + std::to_string(c.t) + " s=" + std::to_string(c.s) +
                              " k=" + std::to_string(c.k) + (c.interleaved ? " interleaved" : "");
    const std::size_t ldx = c.s + 3, ldy = c.t + 5;
    const std::size_t xs = c.interleaved ? c.k : 1, xc = c.interleaved ? 1 : ldx;
    std::vector<T> v(c.t * c.s), x(c.interleaved ? c.s * c.k : ldx * c.k);
    std::vector<T> y(ldy * c.k + 1, guard);
    for (T& value : v) value = T(uniform(random));
    for (T& value : x) value = T(uniform(random));
    for (std::size_t col = 0; col < c.k; ++col) {
      for (std::size_t i = 0; i < c.t; ++i) y[col * ldy + i] = T(uniform(random));
    }
    std::vector<T> expected = y;
    for (std::size_t col = 0; col < c.k; ++col) {
      for (std::size_t i = 0; i < c.t; ++i) {
        T sum = expected[col * ldy + i];
        for (std::size_t j = 0; j < c.s; ++j) sum = sum + v[j * c.t + i] * x[j * xs + col * xc];
        expected[col * ldy + i] = sum;
      }
    }
    if (c.interleaved) {
      zorlo::add_block_product<T>(c.t, c.s, c.k, v.data(), x.data(), xs, xc, y.data(), ldy);
    } else {
      zorlo::add_block_product<T>(c.t, c.s, c.k, v.data(), x.data(), ldx, y.data(), ldy);
    }
    int reported = 0;
    for (std::size_t at = 0; at < y.size(); ++at) {
      const bool same = y[at] == expected[at] && std::signbit(y[at]) == std::signbit(expected[at]);
      if (!same && reported++ < 5) {
        ADD_FAILURE() << label << ": y[" << at << "] = " << y[at] << ", expected "
                      << expected[at];
      }
    }
  }
}

}  // namespace
