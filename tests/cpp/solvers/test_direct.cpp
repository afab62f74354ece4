// The direct solvers "exact" and "exact_matvec": the written sum bit for bit,
// the order of kernel calls, empty inputs, the checks of the weights.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "expect_fatal.hpp"
#include "random_inputs.hpp"
#include "zorlo.hpp"

namespace {

using zorlo::ZORLO;
using zorlo_test::random_points;
using zorlo_test::random_weights;

// The sum as written: target-major, each term w_j * K added in T.
template <typename T, unsigned D, typename Kernel>
std::vector<T> reference_sum(const Kernel& kernel, const std::vector<std::array<T, D>>& target,
                             const std::vector<T>& weight,
                             const std::vector<std::array<T, D>>& source) {
  // One zero per target, so a run without sources would return zeros and not an empty vector.
  std::vector<T> ans(target.size(), T(0));
  // Floating-point addition is not associative, so the inner loop fixes the order of terms, j = 0
  // up to the last source. Swapping the factors is harmless, but regrouping or reordering the
  // terms could change the last bits and fail the exact comparisons below.
  for (std::size_t i = 0; i < target.size(); ++i)
    for (std::size_t j = 0; j < source.size(); ++j) ans[i] += weight[j] * kernel(target[i], source[j]);
  return ans;
}

// The fixture holds no state; each test reads its scalar type and dimension from TypeParam, which
// is one of the Instance types.
template <typename Pair>
class DirectSolver : public ::testing::Test {};

// Typed tests can only be parameterised by a type, so the scalar and the dimension, a type and a
// number, are packed into one.
template <typename T, unsigned D>
struct Instance {
  using Value = T;
  // Must be a compile-time constant, since the tests pass it on as a template argument.
  static constexpr unsigned dim = D;
};
using Instances = ::testing::Types<Instance<float, 1>, Instance<double, 1>, Instance<float, 2>,
                                   Instance<double, 2>, Instance<float, 3>, Instance<double, 3>>;
// Each TYPED_TEST of this suite is compiled and run once per entry, so a kernel lambda in a test
// body has to compile for float and double and for D = 1 to 3.
TYPED_TEST_SUITE(DirectSolver, Instances);

// The default-kernel sweep works on blocks of targets; sizes around the block
// length check the short last block and every target's order of terms.
TYPED_TEST(DirectSolver, ExactMatchesTheWrittenSumBitForBit) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  const auto source = random_points<T, D>(37, 2);
  const auto weight = random_weights<T>(source.size(), 3);
  const zorlo::InverseDistance<T, D> inverse_distance;
  // A two-point kernel that differs from the default and stays finite: the denominator is at least
  // 1, so values lie in (0, 1] even where points coincide.
  auto shifted = [](const std::array<T, D>& x, const std::array<T, D>& y) {
    return T(1) / (T(1) + std::abs(x[0] - y[0]));
  };
  // 15, 16 and 17 straddle a multiple of 16, and 33 = 2 * 16 + 1 leaves a single target after two
  // full groups of 16. M also seeds the points, so each size gets its own targets.
  for (std::size_t M : {1u, 15u, 16u, 17u, 33u}) {
    const auto target = random_points<T, D>(M, static_cast<unsigned>(M));
    ZORLO<T, D> solver;
    std::vector<T> ans;
    solver.exact(target, weight, source, ans);
    // Vector equality compares entries with ==, without a tolerance. The extra parentheses keep
    // the comma in <T, D> from splitting the macro argument.
    EXPECT_EQ(ans, (reference_sum<T, D>(inverse_distance, target, weight, source))) << "M=" << M;

    // Solver and ans are reused on purpose of the check: the new kernel must replace the default
    // one, and the first result must not leak into the second sum.
    solver.set_fn(shifted);
    solver.exact(target, weight, source, ans);
    EXPECT_EQ(ans, (reference_sum<T, D>(shifted, target, weight, source))) << "M=" << M;
  }
}

TYPED_TEST(DirectSolver, ExactAndExactMatvecAreIdentical) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  const auto target = random_points<T, D>(21, 4);
  const auto source = random_points<T, D>(19, 5);
  const auto weight = random_weights<T>(source.size(), 6);
  ZORLO<T, D> solver;
  // Pass 0 uses the default kernel, pass 1 a kernel of one point. Its value r[0]^2 + 0.5 is the
  // same for r and -r, so this test does not pin the sign of the argument.
  for (int kernel = 0; kernel < 2; ++kernel) {
    if (kernel == 1) solver.set_fn([](const std::array<T, D>& r) { return r[0] * r[0] + T(0.5); });
    // by_matrix starts with three sevens while the answer has 21 entries, so exact_matvec has to
    // resize it and drop the old finite values to match by_loop.
    std::vector<T> by_loop, by_matrix(3, T(7)), unit_by_loop, unit_by_matrix;
    solver.exact(target, weight, source, by_loop);
    solver.exact_matvec(target, weight, source, by_matrix);
    EXPECT_EQ(by_loop, by_matrix) << "kernel " << kernel;
    solver.exact(target, source, unit_by_loop);
    solver.exact_matvec(target, source, unit_by_matrix);
    EXPECT_EQ(unit_by_loop, unit_by_matrix) << "kernel " << kernel;
  }
}

TYPED_TEST(DirectSolver, ExactCallsTheKernelTargetMajorOncePerPair) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  using Point = std::array<T, D>;
  std::vector<Point> target(3), source(4);
  // Targets carry 0, 1, 2 and sources 10 to 13 in the first coordinate. The ranges do not overlap,
  // so a recorded call shows which point was passed first.
  for (std::size_t i = 0; i < target.size(); ++i) target[i][0] = T(i);
  for (std::size_t j = 0; j < source.size(); ++j) source[j][0] = T(10 + j);
  for (const char* type : {"exact", "exact_matvec"}) {
    std::vector<std::pair<T, T>> calls;
    ZORLO<T, D> solver;
    solver.set_solver_type(type);
    // The lambda holds a reference to calls, which is declared before the solver and so outlives
    // it. Returning 1 makes every sum equal to the sum of the weights.
    solver.set_fn([&calls](const Point& x, const Point& y) {
      calls.emplace_back(x[0], y[0]);
      return T(1);
    });
    std::vector<T> ans;
    // Each target gets 2 + 3 + 0 + 0 = 5. The two zero weights must not save kernel calls: 3
    // targets times 4 sources still gives 12.
    solver.solve(target, std::vector<T>{T(2), T(3), T(0), T(0)}, source, ans);
    EXPECT_EQ(ans, std::vector<T>(3, T(5))) << type;
    ASSERT_EQ(calls.size(), 12u) << type;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      // Call k belongs to target k / 4 and source k % 4; k = 6, for example, is target 1 with
      // source 12.
      EXPECT_EQ(calls[k].first, T(k / 4)) << type << " call " << k;
      EXPECT_EQ(calls[k].second, T(10 + k % 4)) << type << " call " << k;
    }
    solver.solve(target, source, ans);
    EXPECT_EQ(ans, std::vector<T>(3, T(4))) << type;
  }
}

TYPED_TEST(DirectSolver, EmptyInputsAndIncomingAns) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  using Point = std::array<T, D>;
  const auto points = random_points<T, D>(5, 10);
  const std::vector<T> weight(5, T(1));
  // The counter and the solver are shared by both types. It can stay 0 through the whole loop
  // because no solve there has both targets and sources.
  int calls = 0;
  ZORLO<T, D> solver;
  solver.set_fn([&calls](const Point&, const Point&) {
    ++calls;
    return T(1);
  });
  for (const char* type : {"exact", "exact_matvec"}) {
    solver.set_solver_type(type);
    std::vector<T> ans(4, T(9));
    solver.solve({}, weight, points, ans);
    EXPECT_TRUE(ans.empty()) << type;
    EXPECT_EQ(calls, 0) << type;

    ans.assign(2, T(9));
    // ans has to grow from 2 to 5 entries, and the two old nines must become zero as well.
    solver.solve(points, {}, {}, ans);
    EXPECT_EQ(ans, std::vector<T>(5, T(0))) << type << ": no sources give zeros";

    ans.assign(8, std::numeric_limits<T>::quiet_NaN());
    solver.solve({}, points, ans);
    EXPECT_TRUE(ans.empty()) << type;
  }
  // "exact" clears the incoming entries; "exact_matvec" scales them by zero.
  std::vector<T> ans(7, std::numeric_limits<T>::infinity());
  // The direct method calls ignore the solver type left by the loop. Seven infinities shrink to
  // five entries, each 5 * 1 = 5.
  solver.exact(points, weight, points, ans);
  EXPECT_EQ(ans, std::vector<T>(5, T(5)));
  // One infinity is kept as entry 0 when ans grows to five. Scaling it by zero gives 0 * inf =
  // NaN, which the added sum cannot remove; entries 1 to 4 are new and come out as 5.
  ans.assign(1, std::numeric_limits<T>::infinity());
  solver.exact_matvec(points, weight, points, ans);
  EXPECT_TRUE(std::isnan(ans[0]));
  EXPECT_EQ(std::vector<T>(ans.begin() + 1, ans.end()), std::vector<T>(4, T(5)));
}

TYPED_TEST(DirectSolver, CoincidentPointsWithTheDefaultKernel) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  // A single point at the origin serves as target and source. The self term is not skipped, so the
  // infinite kernel value reaches the answer with the sign of the weight.
  const std::vector<std::array<T, D>> point(1);
  ZORLO<T, D> solver;
  std::vector<T> ans;
  solver.exact(point, std::vector<T>{T(2)}, point, ans);
  EXPECT_EQ(ans[0], std::numeric_limits<T>::infinity());
  solver.exact(point, std::vector<T>{T(-2)}, point, ans);
  EXPECT_EQ(ans[0], -std::numeric_limits<T>::infinity());
  // A zero weight does not drop the term: 0 * inf is NaN.
  solver.exact(point, std::vector<T>{T(0)}, point, ans);
  EXPECT_TRUE(std::isnan(ans[0]));
}

TYPED_TEST(DirectSolver, KernelExceptionsPassThrough) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  using Point = std::array<T, D>;
  const auto points = random_points<T, D>(3, 11);
  for (const char* type : {"exact", "exact_matvec"}) {
    ZORLO<T, D> solver;
    solver.set_solver_type(type);
    std::vector<T> ans;
    // An empty kernel is accepted by set_fn, which stands outside the EXPECT_THROW; the error
    // appears only when a solve calls it.
    solver.set_fn(typename ZORLO<T, D>::Kernel());
    EXPECT_THROW(solver.solve(points, points, ans), std::bad_function_call) << type;
    solver.set_fn(typename ZORLO<T, D>::OnePointKernel());
    EXPECT_THROW(solver.solve(points, points, ans), std::bad_function_call) << type;
    solver.set_fn([](const Point&, const Point&) -> T { throw std::domain_error("kernel"); });
    EXPECT_THROW(solver.solve(points, std::vector<T>(3, T(1)), points, ans), std::domain_error)
        << type;
    // The solve with weights is the one that records a total time, so the domain_error case gives
    // this check its meaning: a solve that throws leaves no entry.
    EXPECT_EQ(solver.times.count(std::string("total time(") + type + ")"), 0u) << type;
  }
}

// Regression: a weight count other than the source count made "exact" read past
// the weights and "exact_matvec" answer with one sum per row of the wrong shape.
TYPED_TEST(DirectSolver, WeightCountOtherThanSourceCountIsRefusedBeforeAnyKernelCall) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  using Point = std::array<T, D>;
  struct Case {
    const char* type;
    std::size_t M, N, weights;
  };
  // In the exact_matvec rows the weight count divides M * N (6 by 2, 6 by 6, 0 by 2), so the
  // divisibility check in DirectSolverFatal would let them through; solve has to compare with the
  // source count itself.
  const Case refused[] = {
      {"exact", 3, 1000, 10},      // too few
      {"exact", 3, 2, 5},          // too many
      {"exact", 3, 0, 2},          // weights without sources
      {"exact_matvec", 2, 3, 2},   // 2 divides 2 * 3: three rows of two
      {"exact_matvec", 2, 3, 6},   // one row of six
      {"exact_matvec", 2, 0, 2},   // an empty matrix
  };
  int calls = 0;
  ZORLO<T, D> solver;
  solver.set_fn([&calls](const Point&, const Point&) {
    ++calls;
    return T(1);
  });
  for (const Case& c : refused) {
    calls = 0;
    solver.set_solver_type(c.type);
    const auto target = random_points<T, D>(c.M, 1);
    const auto source = random_points<T, D>(c.N, 2);
    std::vector<T> ans;
    try {
      // The failure on the next line is reached only if solve returns. Some other exception type
      // would escape the catch and fail the test.
      solver.solve(target, std::vector<T>(c.weights, T(1)), source, ans);
      ADD_FAILURE() << c.type << " accepted " << c.weights << " weights for " << c.N
                    << " sources";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string(c.type) + ": " + std::to_string(c.weights) + " weights for " +
                    std::to_string(c.N) +
                    " sources; the weight vector must hold one entry per source");
    }
    EXPECT_EQ(calls, 0) << c.type << " " << c.weights << " weights for " << c.N << " sources";
  }
  // Without targets there is nothing to weigh: both return an empty ans.
  for (const char* type : {"exact", "exact_matvec"}) {
    solver.set_solver_type(type);
    std::vector<T> ans(3, T(9));
    // Four weights for two sources are not refused here, so the empty target set is handled ahead
    // of the count check.
    solver.solve({}, std::vector<T>(4, T(1)), random_points<T, D>(2, 3), ans);
    EXPECT_TRUE(ans.empty()) << type;
    EXPECT_EQ(calls, 0) << type;
  }
}

// Calling exact_matvec directly ends in a fatal error, not in the invalid_argument that solve
// throws. The matrix has 2 * 3 = 6 entries, which neither 4 nor 5 weights divide; double and float
// report different positions.
TEST(DirectSolverFatal, MatvecSizeCheckGuardsExactMatvec) {
  ZORLO<double, 1> solver;
  const std::vector<std::array<double, 1>> target(2), source(3);
  std::vector<double> ans;
  EXPECT_FATAL(solver.exact_matvec(target, std::vector<double>(4, 1.0), source, ans),
               "src/math:269 ERROR : matvec size error (A:6, x:4)\n");
  ZORLO<float, 1> float_solver;
  const std::vector<std::array<float, 1>> float_target(2), float_source(3);
  std::vector<float> float_ans;
  EXPECT_FATAL(float_solver.exact_matvec(float_target, std::vector<float>(5, 1.0f), float_source,
                                         float_ans),
               "src/math:302 ERROR : matvec size error (A:6, x:5)\n");
  // No weights is the edge case of the same check: it must give the size message, although 6
  // cannot be divided by 0.
  EXPECT_FATAL(solver.exact_matvec(target, std::vector<double>(), source, ans),
               "src/math:269 ERROR : matvec size error (A:6, x:0)\n");
}

}  // namespace
