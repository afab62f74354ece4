// The built-in kernel types: the vectorisable exp and log they use, the seam
// that finds them inside a std::function, and their rows against value().
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/kernel_eval.hpp"
#include "core/kernel_gradient.hpp"
#include "kernels.hpp"
#include "typed_instances.hpp"
#include "zorlo.hpp"

namespace {

using zorlo::kernels::elementary::exp_nonpositive;
using zorlo::kernels::elementary::log_positive;

// |a - b| in units of the last place of b.
template <typename T>
double ulps(T a, T b) {
  // The unit is the gap from b to the next number above it: for b = 1 in double it is 2^-52, so a
  // = 1 + 2^-51 is 2 ulp away. The difference is taken in double so that float operands lose
  // nothing to rounding in T.
  return std::fabs(double(a) - double(b)) / double(std::nextafter(b, T(INFINITY)) - b);
}

template <typename T>
void expect_exp_and_log_within_ulps(double bound) {
  double worst_exp = 0, worst_log = 0;
  for (int i = 0; i <= 200000; ++i) {
    // The arguments run from 0 down to -700 in double and, by the factor 0.12, to -84 in float.
    // Both ends keep exp above the smallest normal number, where an ulp is still a relative
    // measure.
    const T x = T(-700.0 * i / 200000.0 * (sizeof(T) == 4 ? 0.12 : 1.0));
    worst_exp = std::max(worst_exp, ulps(exp_nonpositive<T>(x), std::exp(x)));
    // The mantissa climbs from 1 to 2 while the exponent cycles through -100 to 99, so large and
    // small y are mixed throughout and all are normal even in float.
    const T y = T(std::ldexp(1.0 + i / 200000.0, i % 200 - 100));
    // Near y = 1 the logarithm goes to 0 and its ulp shrinks with it, so those samples count as 0.
    // At i = 100, y = 1.0005 has a log of about 0.0005 and is left out; at i = 300, y = 1.0015
    // counts.
    worst_log = std::max(worst_log, ulps(log_positive<T>(y), std::log(y)) *
                                        (std::fabs(std::log(y)) > 1e-3 ? 1 : 0));
  }
  EXPECT_LE(worst_exp, bound);
  EXPECT_LE(worst_log, bound);
}

TEST(Elementary, ExpAndLogAreWithinFourUlpOfTheLibrary) {
  expect_exp_and_log_within_ulps<double>(4);
  expect_exp_and_log_within_ulps<float>(4);
}

// These are compared exactly, because a distance in ulp means nothing at an infinity, and
// exp(-1e300) lies far below the smallest subnormal.
TEST(Elementary, ExpAndLogKeepTheirLimits) {
  EXPECT_EQ(exp_nonpositive<double>(0), 1.0);
  EXPECT_EQ(exp_nonpositive<double>(-1e300), 0.0);
  EXPECT_EQ(exp_nonpositive<float>(-INFINITY), 0.0f);
  EXPECT_EQ(log_positive<double>(1), 0.0);
  EXPECT_EQ(log_positive<double>(0), -INFINITY);
  EXPECT_EQ(log_positive<float>(INFINITY), INFINITY);
}

template <typename P>
class BuiltinKernels : public ::testing::Test {};
TYPED_TEST_SUITE(BuiltinKernels, zorlo_test::Instances);

// A name added here also needs its parameter set in the test below if it takes one; otherwise it
// is built from an empty map.
const char* const kNames[] = {"inverse_distance", "log", "softened", "yukawa",
                              "gaussian", "multiquadric", "inverse_multiquadric",
                              "matern12", "matern32", "matern52", "thin_plate"};

// Every built-in kernel by name, found again inside the std::function by
// the seam, its row and gathered row giving the bits of value(), its name and
// parameter as given.
TYPED_TEST(BuiltinKernels, EveryNameIsFoundByTheSeamAndItsRowsAreItsValues) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  // The rows below hold 66 and 67 points, neither a multiple of 4, 8 or 16, so a sweep in vectors
  // of such widths has a remainder to handle too.
  const auto points = zorlo_test::uniform_points<T, D>(67, 5);
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    // At most one entry is set per name, which is why begin() is enough to read it back later.
    std::map<std::string, double> parameters;
    const std::string key = name;
    if (key == "softened") parameters["epsilon"] = 0.1;
    if (key == "yukawa") parameters["kappa"] = 3;
    if (key == "gaussian") parameters["sigma"] = 0.5;
    if (key == "multiquadric" || key == "inverse_multiquadric") parameters["c"] = 0.25;
    if (key.compare(0, 6, "matern") == 0) parameters["length_scale"] = 0.5;
    const auto fn = zorlo::builtin_kernel_named<T, D>(name, parameters);
    const zorlo::BuiltinKernel<T, D>* kernel = zorlo::builtin_kernel<T, D>(fn);
    ASSERT_NE(kernel, nullptr);
    EXPECT_STREQ(kernel->name(), name);
    if (!parameters.empty()) {
      // The match is exact: 0.1 has no float form equal to the double, so for T = float a
      // parameter rounded to T would fail.
      EXPECT_EQ(kernel->parameter(), parameters.begin()->second);
    }
    const zorlo::KernelTraits& traits = kernel->traits();
    EXPECT_TRUE(traits.translation_invariant && traits.radial && traits.analytic_gradient);
    EXPECT_EQ(traits.vectorised_sweep, key == "inverse_distance");

    const zorlo::KernelEvaluator<T, D> evaluator(fn);
    std::vector<T> row(points.size()), gathered(points.size());
    std::vector<unsigned int> indices(points.size());
    // Reversed indices make a gathered row that ignores them visible. They also pair points[1]
    // with itself at j = 65, a coincident pair.
    for (unsigned int j = 0; j < indices.size(); ++j) indices[j] = indices.size() - 1 - j;
    // The row starts at the second point, so row[j] belongs to points[j + 1] and points[0] never
    // meets itself.
    evaluator.row(points[0], points.data() + 1, points.size() - 1, row.data());
    evaluator.gathered_row(points[1], points.data(), indices.data(), indices.size(),
                           gathered.data());
    for (std::size_t j = 0; j + 1 < points.size(); ++j) {
      const T value = kernel->value(points[0], points[j + 1]);
      // Comparing bytes is stricter than ==: it tells -0 from 0 and lets a NaN match its own bits.
      EXPECT_EQ(std::memcmp(&row[j], &value, sizeof(T)), 0) << j;
      EXPECT_EQ(row[j], fn(points[0], points[j + 1]));
    }
    for (std::size_t j = 0; j < indices.size(); ++j) {
      const T value = kernel->value(points[1], points[indices[j]]);
      EXPECT_EQ(std::memcmp(&gathered[j], &value, sizeof(T)), 0) << j;
    }
  }
}

// A user's kernel is "nothing known" but what trans_sym_flag declares.
TYPED_TEST(BuiltinKernels, AUsersKernelIsNothingKnownButItsDeclaration) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  // A constant is in fact radial and translation invariant, but nothing in the callable says so,
  // so the traits checked below can come only from what is declared.
  const typename zorlo::ZORLO<T, D>::Kernel user = [](const std::array<T, D>&,
                                                      const std::array<T, D>&) { return T(1); };
  EXPECT_TRUE((zorlo::builtin_kernel<T, D>(user) == nullptr));
  const zorlo::KernelEvaluator<T, D> declared(user, {}, nullptr, true, false, true);
  EXPECT_TRUE(declared.traits().translation_invariant);
  EXPECT_FALSE(declared.traits().radial || declared.traits().vectorised_sweep);
  const zorlo::KernelEvaluator<T, D> plain(user);
  EXPECT_FALSE(plain.traits().translation_invariant);
}

TEST(BuiltinKernelsByName, ASetterInstallsTheTypeAndItsGradient) {
  zorlo::ZORLO<double, 2> solver;
  solver.set_kernel(zorlo::kernels::Gaussian<double, 2>(0.5));
  // target() returns null unless the stored type is exactly the one asked for, so a kernel wrapped
  // in a lambda would fail here.
  EXPECT_TRUE((solver.fn.target<zorlo::kernels::Gaussian<double, 2>>() != nullptr));
  EXPECT_TRUE(static_cast<bool>(zorlo::gradient_in_use(solver)));
  solver.set_kernel("thin_plate", {});
  EXPECT_TRUE((solver.fn.target<zorlo::kernels::ThinPlate<double, 2>>() != nullptr));
  // A refused parameter must leave the solver as it was: the thin plate kernel set before is still
  // in place after the throw.
  EXPECT_THROW(solver.set_kernel("gaussian", {{"sigma", 0.0}}), std::invalid_argument);
  EXPECT_TRUE((solver.fn.target<zorlo::kernels::ThinPlate<double, 2>>() != nullptr));
}

}  // namespace
