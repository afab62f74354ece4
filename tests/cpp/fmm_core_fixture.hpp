// The fixture of the box grid and Chebyshev operator tests: the six (T, D)
// cases, seeded random data, a kernel that logs its calls, and the pieces of
// the references that several operators share (point location, node
// positions). The references follow the definitions: the same formulas in
// the same order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernels.hpp"
#include "zorlo.hpp"

namespace zorlo_test {

using zorlo::ZORLO;

template <typename T_, unsigned D_>
struct Case {
  using T = T_;
  static constexpr unsigned D = D_;
};
using AllCases = ::testing::Types<Case<float, 1>, Case<double, 1>, Case<float, 2>,
                                  Case<double, 2>, Case<float, 3>, Case<double, 3>>;
struct CaseName {
  // Typed tests take the name of each case from here: Case<float, 2> becomes float_D2. A size of 4
  // bytes stands for float, and any other size is labelled double.
  template <typename C>
  static std::string GetName(int) {
    return std::string(sizeof(typename C::T) == 4 ? "float" : "double") + "_D" +
           std::to_string(C::D);
  }
};

template <typename C>
class FmmCore : public ::testing::Test {};
TYPED_TEST_SUITE(FmmCore, AllCases, CaseName);

// Opens a typed test body with its aliases. The sizeof expressions count as uses of aliases that a
// test may not need, which keeps unused-typedef warnings away.
#define CASE_TYPES                     \
  using T = typename TypeParam::T;     \
  constexpr unsigned D = TypeParam::D; \
  using Z = ZORLO<T, D>;               \
  using Point = typename Z::Point;     \
  using PointSet = typename Z::PointSet; \
  using BoxWeights = typename Z::BoxWeights; \
  (void)sizeof(Point), (void)sizeof(PointSet), (void)sizeof(BoxWeights)

template <typename T>
T tolerance() {
  return std::is_same<T, float>::value ? T(2e-4) : T(1e-11);
}

// Integer power by repeated multiplication, so box counts carry no rounding: ipow(4, 3) is 64, and
// exponent 0 gives 1.
inline std::size_t ipow(std::size_t base, unsigned exponent) {
  std::size_t result = 1;
  for (unsigned k = 0; k < exponent; ++k) result *= base;
  return result;
}

template <typename T, unsigned D>
std::vector<std::array<T, D>> random_points(std::size_t count, const std::array<T, D>& origin,
                                            T length, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<std::array<T, D>> points(count);
  for (auto& point : points) {
    for (unsigned k = 0; k < D; ++k) {
      // Drawn in double and then narrowed, so one seed gives float and double the same underlying
      // draws. Narrowing to float can round a draw just below 1 up to 1, so a coordinate may equal
      // origin + length.
      point[k] = origin[k] + static_cast<T>(uniform(generator)) * length;
    }
  }
  return points;
}

template <typename T>
std::vector<T> random_values(std::size_t count, unsigned seed, double lo = -1.0,
                             double hi = 2.0) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(lo, hi);
  std::vector<T> values(count);
  for (auto& v : values) v = static_cast<T>(uniform(generator));
  return values;
}

template <typename T>
std::vector<std::vector<T>> random_boxes(std::size_t boxes, std::size_t nodes, unsigned seed,
                                         double lo = -1.0, double hi = 2.0) {
  std::vector<std::vector<T>> w(boxes);
  // Box b uses seed + b: box 1 from seed 10 equals box 0 from seed 11 for the same size and range,
  // so sets meant to differ need seeds at least the box count apart.
  for (std::size_t b = 0; b < boxes; ++b) w[b] = random_values<T>(nodes, seed + unsigned(b), lo, hi);
  return w;
}

// The node list, as P2M makes it.
template <typename T, unsigned D>
std::vector<std::array<T, D>> node_list(const ZORLO<T, D>& z) {
  typename ZORLO<T, D>::BoxLists lists;
  typename ZORLO<T, D>::BoxWeights w;
  typename ZORLO<T, D>::PointSet nodes;
  z.P2M({}, {}, 1, std::array<T, D>{}, T(1), lists, w, nodes);
  return nodes;
}

// Every kernel call, target-side point first.
template <typename T, unsigned D>
struct CallLog {
  std::vector<std::pair<std::array<T, D>, std::array<T, D>>> calls;
};

// The lambda holds log by reference, so log must outlive every solve with this kernel, and it
// appends without a lock, so calls must not overlap. The kernel itself is copied and its value
// passed on unchanged.
template <typename T, unsigned D, typename Kernel>
void install_logging_kernel(ZORLO<T, D>& z, CallLog<T, D>& log, Kernel kernel) {
  z.set_fn(typename ZORLO<T, D>::Kernel(
      [&log, kernel](const std::array<T, D>& x, const std::array<T, D>& y) {
        log.calls.emplace_back(x, y);
        return kernel(x, y);
      }));
}

// Point location: box b = min(m - 1, trunc(t)), u = 2 (t - b) - 1 clamped.
template <typename T, std::size_t D>
void reference_locate(const std::array<T, D>& x, const std::array<T, D>& origin, T h, int m,
                      std::array<int, D>& box, std::array<T, D>& u) {
  for (unsigned k = 0; k < D; ++k) {
    // With origin 0, h 0.25 and m 4, x = 0.3 gives t = 1.2, box 1 and u = -0.6. On the upper face,
    // x = 1 gives t = 4; min puts it in box 3 with u = 1.
    const T t = (x[k] - origin[k]) / h;
    box[k] = std::min(m - 1, static_cast<int>(t));
    u[k] = T(2) * (t - static_cast<T>(box[k])) - T(1);
    if (u[k] > T(1)) u[k] = T(1);
    if (u[k] < T(-1)) u[k] = T(-1);
  }
}

// Inverse of the location step: node 0 in box 1 with origin 0 and h 0.25 lies at 0.375. D is
// std::size_t here because it is deduced from std::array, whose size parameter has that type.
template <typename T, std::size_t D>
std::array<T, D> node_position(const std::array<T, D>& origin, const std::array<unsigned, D>& box,
                               const std::array<T, D>& node, T h) {
  std::array<T, D> y;
  for (unsigned k = 0; k < D; ++k)
    y[k] = origin[k] + (static_cast<T>(box[k]) + (node[k] + T(1)) / T(2)) * h;
  return y;
}

template <typename T, unsigned D>
T inverse_distance(const std::array<T, D>& x, const std::array<T, D>& y) {
  return zorlo::InverseDistance<T, D>()(x, y);
}

}  // namespace zorlo_test
