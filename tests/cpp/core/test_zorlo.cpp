// The solver object: defaults, setters and kernel forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "random_inputs.hpp"
#include "zorlo.hpp"

namespace {

using zorlo::ZORLO;
using zorlo_test::random_points;
using zorlo_test::random_weights;

template <typename Pair>
class SolverObject : public ::testing::Test {};

// A typed test is instantiated over types alone, so the scalar type and the dimension travel
// together in one empty struct and are read back as Value and dim.
template <typename T, unsigned D>
struct Instance {
  using Value = T;
  static constexpr unsigned dim = D;
};
using Instances = ::testing::Types<Instance<float, 1>, Instance<double, 1>, Instance<float, 2>,
                                   Instance<double, 2>, Instance<float, 3>, Instance<double, 3>>;
TYPED_TEST_SUITE(SolverObject, Instances);

TYPED_TEST(SolverObject, NewObjectHasTheDefaults) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  ZORLO<T, D> solver;
  EXPECT_EQ(solver.solver_type, "exact");
  EXPECT_EQ(solver.nrn_N, -1);
  EXPECT_EQ(solver.poly_ord, 1u);
  EXPECT_EQ(solver.Depth, -1);
  EXPECT_EQ(solver.trans_sym_flag, 0);
  EXPECT_TRUE(solver.times.empty());
  EXPECT_FALSE(solver.check_blas());

  // x is the origin and y lies 2 along the first axis, so the inverse distance is 1/2, exact in
  // float and double. Equal points give infinity: the kernel itself does not leave a coincident
  // pair out.
  std::array<T, D> x{}, y{};
  y[0] = T(2);
  EXPECT_EQ(solver.fn(x, y), T(0.5));
  EXPECT_EQ(solver.fn(x, x), std::numeric_limits<T>::infinity());
}

TYPED_TEST(SolverObject, SettersStoreTheirArgumentUnchecked) {
  using T = typename TypeParam::Value;
  ZORLO<T, TypeParam::dim> solver;
  solver.set_solver_type("no such solver");
  solver.set_nrn_N(-7);
  // The field is unsigned, so -1 wraps to the largest unsigned int and is stored as that.
  solver.set_poly_ord(-1);
  solver.set_Depth(0);
  solver.set_trans_sym_flag(2);
  EXPECT_EQ(solver.solver_type, "no such solver");
  EXPECT_EQ(solver.nrn_N, -7);
  EXPECT_EQ(solver.poly_ord, std::numeric_limits<unsigned int>::max());
  EXPECT_EQ(solver.Depth, 0);
  EXPECT_EQ(solver.trans_sym_flag, 2);
}

TYPED_TEST(SolverObject, OnePointAndTwoPointKernelsAgree) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  using Point = std::array<T, D>;
  const auto target = random_points<T, D>(9, 7);
  const auto source = random_points<T, D>(11, 8);
  const auto weight = random_weights<T>(source.size(), 9);
  // f(r) and f(-r) differ, so a solver that formed y - x in place of x - y for the one-point form
  // would not match.
  auto f = [](const Point& r) { return std::exp(-r[D - 1]) + r[0]; };

  ZORLO<T, D> one_point, two_point;
  // Set before set_fn, so the check after it shows that installing a one-point kernel leaves the
  // flag alone. two_point keeps the default 0, so the equal answers below also require that the
  // flag changes nothing in these two solvers.
  one_point.set_trans_sym_flag(1);
  one_point.set_fn(f);
  EXPECT_EQ(one_point.trans_sym_flag, 1);
  two_point.set_fn([f](const Point& x, const Point& y) {
    Point r;
    for (unsigned k = 0; k < D; ++k) r[k] = x[k] - y[k];
    return f(r);
  });
  for (const char* type : {"exact", "exact_matvec"}) {
    one_point.set_solver_type(type);
    two_point.set_solver_type(type);
    std::vector<T> a, b;
    one_point.solve(target, weight, source, a);
    two_point.solve(target, weight, source, b);
    EXPECT_EQ(a, b) << type;
  }
}

TYPED_TEST(SolverObject, SetDefaultKernelPutsBackTheInverseDistance) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  const auto target = random_points<T, D>(40, 12);
  const auto source = random_points<T, D>(30, 13);
  for (const char* type : {"exact", "fmm"}) {
    ZORLO<T, D> fresh, restored;
    for (ZORLO<T, D>* solver : {&fresh, &restored}) {
      solver->set_solver_type(type);
      solver->set_poly_ord(3);
      solver->set_Depth(2);
    }
    // An empty kernel first displaces the default, so a set_default_kernel that did nothing would
    // be caught.
    restored.set_fn(typename ZORLO<T, D>::Kernel());
    restored.set_default_kernel();
    // Looks at the type of the stored callable, not just at its values. The inner parentheses keep
    // the comma in the template arguments from splitting the macro argument.
    ASSERT_TRUE((restored.fn.template target<zorlo::InverseDistance<T, D>>() != nullptr)) << type;
    std::vector<T> expected, actual;
    fresh.solve(target, source, expected);
    restored.solve(target, source, actual);
    EXPECT_EQ(actual, expected) << type << ", D = " << D;
  }
}

}  // namespace
