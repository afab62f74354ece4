// Gradients at the targets: every solver against the direct sum of the
// kernel's gradient, the sums unchanged by asking for gradients, the default
// kernel's vectorised gradient against its formula, custom gradients, the
// skip of coincident pairs, thread counts, and the refusal of a kernel
// without a gradient.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/direct_gradient_sum.hpp"
#include "kernels/fast_inverse_distance_gradient.hpp"
#include "core/kernel_gradient.hpp"
#include "plan.hpp"
#include "core/solve_settings.hpp"
#include "typed_instances.hpp"
#include "kernels.hpp"
#include "zorlo.hpp"

namespace {

using zorlo::ZORLO;
using zorlo_test::Instances;
using zorlo_test::uniform_points;

// Compares gradients from whole solves, from prepared plans and from the near-field sweeps called
// directly. Most tests loop over these solver names, configure a new ZORLO for each, call solve
// and judge the result with relative_error against a long double reference, within the limit that
// bound gives. Where two routes must do the same arithmetic, the results are compared for equality
// instead. The sweep tests bypass solve and pass evaluators and raw pointers themselves, so they
// also fix the starting values of the outputs. The names matter to bound, which recognises the two
// direct solvers by their spelling and gives any other name the looser limit.
const char* const kSolvers[] = {"exact", "exact_matvec", "nrnmm", "tree", "fmm", "adaptive_fmm"};

// Holds no state: the helpers are static and depend only on the value type and dimension of P, so
// a test can build as many solvers as it needs without one affecting another.
template <typename P>
class GradientTest : public ::testing::Test {
 protected:
  using T = typename P::Value;
  static constexpr unsigned D = P::dim;
  using Point = std::array<T, D>;
  using Points = std::vector<Point>;
  static constexpr bool is_float = std::is_same<T, float>::value;

  static std::string name(const std::string& solver) {
    return solver + (is_float ? " float" : " double") + " D=" + std::to_string(D);
  }

  // Repeatable weights from 0.5 to 1.499, without a random generator: j = 0 gives 0.5 and j = 1
  // gives 0.5 + 919 / 1000 = 1.419. They are all positive, so the terms of a sum of positive
  // kernel values cannot cancel.
  static std::vector<T> weights(std::size_t count) {
    std::vector<T> w(count);
    for (std::size_t j = 0; j < count; ++j) w[j] = T(0.5 + double((j * 7919) % 1000) / 1000.0);
    return w;
  }

  // sum_j w_j grad_x K(x_i, y_j) in long double, for K(x, y) = kernel(|x - y|^2)
  // with d/d(s) kernel = slope(s): grad_x K = 2 slope(s) (x - y).
  template <typename Slope>
  static std::vector<std::array<long double, D>> reference(const Points& target,
                                                           const std::vector<T>& w,
                                                           const Points& source,
                                                           const Slope& slope) {
    std::vector<std::array<long double, D>> ref(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
      ref[i].fill(0.0L);
      for (std::size_t j = 0; j < source.size(); ++j) {
        long double d[D], s = 0;
        for (unsigned k = 0; k < D; ++k) {
          // Both coordinates are widened before the subtraction, so the difference of two close
          // points does not carry the rounding of T into the reference.
          d[k] = (long double)target[i][k] - (long double)source[j][k];
          s += d[k] * d[k];
        }
        // At zero distance the inverse distance slope is infinite, and multiplying it by a zero
        // difference would turn the whole target's reference into NaN. Leaving the pair out also
        // makes this the right reference for solves that skip coincident pairs.
        if (s == 0) continue;
        for (unsigned k = 0; k < D; ++k) ref[i][k] += (long double)w[j] * 2 * slope(s) * d[k];
      }
    }
    return ref;
  }

  // Derivative of s^(-1/2) with respect to the squared distance s. At distance 2, s is 4 and the
  // slope -0.0625; the factor 2 * d in reference then gives -0.25, which is -1 / distance^2 as
  // expected.
  static long double inverse_distance_slope(long double s) { return -0.5L / (s * std::sqrt(s)); }

  // |grad - ref|_2 / |ref|_2 over all components.
  static double relative_error(const Points& grad,
                               const std::vector<std::array<long double, D>>& ref) {
    long double num = 0, den = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
      for (unsigned k = 0; k < D; ++k) {
        const long double d = (long double)grad[i][k] - ref[i][k];
        num += d * d;
        den += ref[i][k] * ref[i][k];
      }
    }
    // One ratio for all targets together, so a target whose gradient nearly vanishes does not
    // dominate. A NaN in grad makes the result NaN, which fails every EXPECT_LT.
    return double(std::sqrt(num / den));
  }

  // Sets the parameters of all solvers at once, whichever one is selected, so that one call serves
  // the entire list. The grid matches the finest level of the depth: depth 3 has 2^2 = 4 boxes per
  // axis, and depth 4 has 2^3 = 8.
  static void configure(ZORLO<T, D>& z, const char* solver) {
    z.set_solver_type(solver);
    z.set_poly_ord(5);
    z.set_Depth(D == 3 ? 3 : 4);
    z.set_nrn_N(D == 3 ? 4 : 8);
    z.set_leaf_size(D == 3 ? 40 : 20);
  }

  // The error bound of a solver: rounding for the direct solvers; for the
  // fast ones at poly_ord 5, the interpolation error of the sums times the
  // cost of differentiating it.
  static double bound(const std::string& solver) {
    if (solver == "exact" || solver == "exact_matvec") return is_float ? 1e-5 : 1e-12;
    // Float gets slightly more room than double because its rounding comes on top of the
    // interpolation error, which is the larger part in both.
    return is_float ? 3e-2 : 2e-2;
  }
};

// Runs each typed test below once per entry of Instances. GoogleTest needs this registration
// before the first TYPED_TEST that uses the fixture.
TYPED_TEST_SUITE(GradientTest, Instances);

// No kernel is installed, so the solvers use their default, and the reference must use the slope
// of the inverse distance to match it.
TYPED_TEST(GradientTest, EverySolverAgreesWithTheDirectGradient) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = uniform_points<T, D>(500, 1);
  const auto source = uniform_points<T, D>(600, 2);
  const std::vector<T> w = TestFixture::weights(source.size());
  const auto ref =
      TestFixture::reference(target, w, source, &TestFixture::inverse_distance_slope);
  for (const char* solver : kSolvers) {
    ZORLO<T, D> z;
    TestFixture::configure(z, solver);
    std::vector<T> ans;
    typename TestFixture::Points grad;
    z.solve(target, w, source, ans, grad);
    // Must stop the test on a mismatch, because relative_error indexes grad by the length of the
    // reference.
    ASSERT_EQ(grad.size(), target.size()) << TestFixture::name(solver);
    EXPECT_LT(TestFixture::relative_error(grad, ref), TestFixture::bound(solver))
        << TestFixture::name(solver);
  }
}

// With and without the skip of coincident pairs: a third of the targets are
// sources too, one of them twice.
TYPED_TEST(GradientTest, SumsAreThoseOfASolveWithoutGradients) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = uniform_points<T, D>(300, 3);
  auto source = uniform_points<T, D>(400, 4);
  std::copy(target.begin(), target.begin() + 100, source.begin());
  // target[7] is already source[7] after the copy, so this second copy gives one target two
  // coincident sources.
  source[100] = target[7];
  const std::vector<T> w = TestFixture::weights(source.size());
  for (const int skip : {0, 1}) {
    for (const char* solver : kSolvers) {
      ZORLO<T, D> z;
      TestFixture::configure(z, solver);
      z.set_skip_coincident(skip);
      std::vector<T> plain, with_grad;
      typename TestFixture::Points grad;
      z.solve(target, w, source, plain);
      z.solve(target, w, source, with_grad, grad);
      // Equality also holds for infinite sums when coincident pairs are kept, but not for NaN. The
      // positive weights matter here: infinite terms of opposite sign would cancel to NaN.
      EXPECT_EQ(plain, with_grad) << TestFixture::name(solver) << ", skip " << skip;
    }
  }
}

// The near field's sweep of values and gradients together: its sums are
// those of the fast sweep of values alone, its gradient-only form gives the
// same gradients, and they are the formula's within a few ulp of each
// term. Targets coincide with sources (one of them twice), which the skip
// drops and which otherwise give the formula's NaN.
TYPED_TEST(GradientTest, FastSweepOfValuesAndGradientsKeepsTheFastSums) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  // A short last target block.
  const auto target = uniform_points<T, D>(2 * zorlo::kTargetBlock + 5, 12);
  auto source = uniform_points<T, D>(70, 13);
  source[3] = target[0];
  source[40] = target[0];
  // Lies in the second target block, while target[0] lies in the first, so coincident pairs turn
  // up in more than one block.
  source[41] = target[zorlo::kTargetBlock + 1];
  const std::vector<T> w = TestFixture::weights(source.size());
  // A start other than zero shows that the sweeps add to what the output holds instead of
  // overwriting it.
  const std::vector<T> start(target.size(), T(0.25));
  // The braces set axis 0 to 0.5 and the remaining axes to zero, so both kinds of start are
  // covered when D is above 1.
  const typename TestFixture::Points gradient_start(target.size(), Point{T(0.5)});
  const typename zorlo::KernelEvaluator<T, D>::Kernel fn = zorlo::InverseDistance<T, D>();
  for (const bool skip : {false, true}) {
    const zorlo::KernelEvaluator<T, D> kernel(fn, {}, nullptr, true, skip);
    const zorlo::GradientEvaluator<T, D> gradient(zorlo::InverseDistanceGradient<T, D>(), skip);
    std::vector<T> alone = start, fused = start;
    auto fused_gradients = gradient_start, gradients_alone = gradient_start,
         exact = gradient_start;
    zorlo::fast_direct_sum<T, D>(kernel, target, source, w.data(), alone.data());
    zorlo::fast_direct_sum_and_gradients<T, D>(kernel, gradient, target.data(), target.size(),
                                               source, w.data(), fused.data(),
                                               fused_gradients.data());
    // A null pointer for the sums selects the gradient-only form. Its gradients are compared below
    // with those of the combined form.
    zorlo::fast_direct_sum_and_gradients<T, D>(kernel, gradient, target.data(), target.size(),
                                               source, w.data(), nullptr,
                                               gradients_alone.data());
    zorlo::direct_gradient_sum<T, D>(kernel, gradient, target.data(), target.size(), source,
                                     w.data(), exact.data());
    EXPECT_EQ(fused, alone) << "skip " << skip;
    for (std::size_t i = 0; i < target.size(); ++i) {
      // The sum of the terms' magnitudes bounds the rounding.
      Point scale{};
      for (std::size_t j = 0; j < source.size(); ++j) {
        // Coincident sources would make the scale NaN or infinite, and then the tolerance would be
        // meaningless for the remaining terms.
        if (zorlo::KernelEvaluator<T, D>::coincident(target[i], source[j])) continue;
        const Point g = zorlo::InverseDistanceGradient<T, D>()(target[i], source[j]);
        // Magnitudes are added because signed terms can cancel: 1000 and -999 leave 1, yet the
        // rounding is that of numbers near 1000.
        for (unsigned k = 0; k < D; ++k) scale[k] += std::abs(w[j] * g[k]);
      }
      // source[3] and source[40] are the same point, so testing one of them covers both;
      // source[41] covers the target in the second block.
      const bool coincides = zorlo::KernelEvaluator<T, D>::coincident(target[i], source[3]) ||
                             zorlo::KernelEvaluator<T, D>::coincident(target[i], source[41]);
      for (unsigned k = 0; k < D; ++k) {
        const T value = fused_gradients[i][k];
        // A target on a source must give NaN by both routes when nothing is skipped. Otherwise the
        // tolerance grows with scale, and the added 1 covers the starting value and targets with
        // tiny terms. In float, a scale of 3 allows 32 * 1.19e-7 * 4, about 1.5e-5.
        const bool formula = (!skip && coincides)
                                 ? std::isnan(value) && std::isnan(exact[i][k])
                                 : std::abs(value - exact[i][k]) <=
                                       32 * std::numeric_limits<T>::epsilon() * (scale[k] + 1);
        EXPECT_TRUE(formula) << "skip " << skip << ", target " << i << ", axis " << k << ": "
                             << value << " instead of " << exact[i][k];
        // NaN never equals itself, so two NaN values have to be accepted separately.
        EXPECT_TRUE(value == gradients_alone[i][k] || (std::isnan(value) &&
                                                       std::isnan(gradients_alone[i][k])))
            << "skip " << skip << ", target " << i << ", axis " << k;
      }
    }
  }
}

// Sources swept where they lie, as runs (one empty, one boundary between two
// copies of the same target), give the sums and gradients of one array, bit
// for bit, with and without the skip.
TYPED_TEST(GradientTest, SweepOfRunsIsTheSweepOfOneArray) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  const auto target = uniform_points<T, D>(2 * zorlo::kTargetBlock + 5, 12);
  auto source = uniform_points<T, D>(70, 13);
  source[40] = target[0];
  source[41] = target[0];
  const std::vector<T> w = TestFixture::weights(source.size());
  std::vector<zorlo::SourceRun<T>> runs;
  // The half-open ranges hold 3, 0, 38 and 29 sources, 70 in all and in the original order. The
  // cut at 41 separates the copies at 40 and 41.
  for (const auto& [begin, end] : {std::pair<std::size_t, std::size_t>{0, 3}, {3, 3}, {3, 41},
                                   {41, 70}}) {
    // A run points into source and w without copying here, so neither vector may be resized while
    // the runs are in use.
    runs.push_back({source[begin].data(), w.data() + begin, end - begin});
  }
  const std::vector<T> start(target.size(), T(0.25));
  const std::vector<Point> gradient_start(target.size(), Point{T(0.5)});
  const typename zorlo::KernelEvaluator<T, D>::Kernel fn = zorlo::InverseDistance<T, D>();
  // Comparing bytes accepts identical NaN values, which occur for target 0 when the skip is off,
  // and tells -0 from +0. The sizes are checked first because memcmp reads a.size() elements from
  // both.
  const auto same_bits = [](const auto& a, const auto& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
  };
  for (const bool skip : {false, true}) {
    const zorlo::KernelEvaluator<T, D> kernel(fn, {}, nullptr, true, skip);
    const zorlo::GradientEvaluator<T, D> gradient(zorlo::InverseDistanceGradient<T, D>(), skip);
    std::vector<T> sums = start, run_sums = start, both = start, run_both = start;
    std::vector<Point> gradients = gradient_start, run_gradients = gradient_start;
    zorlo::fast_direct_sum<T, D>(kernel, target, source, w.data(), sums.data());
    zorlo::fast_direct_sum_of_runs<T, D>(kernel, target.data(), target.size(), runs,
                                         run_sums.data());
    zorlo::fast_direct_sum_and_gradients<T, D>(kernel, gradient, target.data(), target.size(),
                                               source, w.data(), both.data(), gradients.data());
    // Takes no gradient evaluator, unlike the call above, so here the skip can only come from the
    // kernel.
    zorlo::fast_direct_sum_and_gradients_of_runs<T, D>(kernel, target.data(), target.size(), runs,
                                                       run_both.data(), run_gradients.data());
    EXPECT_TRUE(same_bits(run_sums, sums)) << "skip " << skip;
    EXPECT_TRUE(same_bits(run_both, both)) << "skip " << skip;
    EXPECT_TRUE(same_bits(run_gradients, gradients)) << "skip " << skip;
  }
}

// Both point counts are odd, so neither divides into whole vectors of 2, 4 or 8 and the leftover
// elements are tested as well.
TYPED_TEST(GradientTest, DefaultSweepIsTheFormulaBitForBit) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = uniform_points<T, D>(37, 5);
  const auto source = uniform_points<T, D>(53, 6);
  const std::vector<T> w = TestFixture::weights(source.size());
  ZORLO<T, D> z;
  const zorlo::SolveSettings<T, D> settings(z);
  // Zeroed before the sweep, to match the zero start of expected.
  typename TestFixture::Points grad(target.size(), typename TestFixture::Point{});
  zorlo::direct_gradient_sum<T, D>(settings.kernel, settings.gradient, target.data(),
                                   target.size(), source, w.data(), grad.data());
  for (std::size_t i = 0; i < target.size(); ++i) {
    typename TestFixture::Point expected{};
    for (std::size_t j = 0; j < source.size(); ++j) {
      const auto g = zorlo::InverseDistanceGradient<T, D>()(target[i], source[j]);
      // Terms are added in source order, each as one product w[j] * g[k]. Another order or
      // grouping could round differently and break the exact comparison.
      for (unsigned k = 0; k < D; ++k) expected[k] += w[j] * g[k];
    }
    EXPECT_EQ(grad[i], expected) << "target " << i;
  }
}

// A Gaussian exp(-|x - y|^2 / 0.1) with its gradient, as a one-point and a
// two-point function, shared or per-pair translations.
TYPED_TEST(GradientTest, CustomGradientsAgreeWithTheDirectGradient) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  const auto target = uniform_points<T, D>(300, 7);
  const auto source = uniform_points<T, D>(300, 8);
  const std::vector<T> w = TestFixture::weights(source.size());
  // The kernel is exp(-10 s) in the squared distance s, so its slope is -10 exp(-10 s); reference
  // supplies the remaining factor 2 (x - y).
  const auto ref = TestFixture::reference(target, w, source, [](long double s) {
    return -10.0L * std::exp(-10.0L * s);
  });
  auto gaussian = [](const Point& r) {
    T s = 0;
    for (unsigned k = 0; k < D; ++k) s += r[k] * r[k];
    return std::exp(-10 * s);
  };
  auto gradient = [gaussian](const Point& r) {
    const T e = gaussian(r);
    Point g;
    // The factor -20 is -10 times the 2 r[k] from differentiating the square. With r = 0.1 on one
    // axis only, the component is -2 * exp(-0.1).
    for (unsigned k = 0; k < D; ++k) g[k] = -20 * r[k] * e;
    return g;
  };
  for (const char* solver : kSolvers) {
    for (int shared = 0; shared < 2; ++shared) {
      ZORLO<T, D> z;
      TestFixture::configure(z, solver);
      z.set_trans_sym_flag(shared);
      if (shared) {
        z.set_fn(typename ZORLO<T, D>::OnePointKernel(gaussian));
        // Has to follow set_fn, because installing a kernel drops the gradient set before it. The
        // two-point branch keeps the same order.
        z.set_gradient(typename ZORLO<T, D>::OnePointGradient(gradient));
      } else {
        z.set_fn([gaussian](const Point& x, const Point& y) {
          Point r;
          for (unsigned k = 0; k < D; ++k) r[k] = x[k] - y[k];
          return gaussian(r);
        });
        z.set_gradient([gradient](const Point& x, const Point& y) {
          Point r;
          for (unsigned k = 0; k < D; ++k) r[k] = x[k] - y[k];
          return gradient(r);
        });
      }
      std::vector<T> ans;
      typename TestFixture::Points grad;
      z.solve(target, w, source, ans, grad);
      EXPECT_LT(TestFixture::relative_error(grad, ref), TestFixture::bound(solver))
          << TestFixture::name(solver) << " shared " << shared;
    }
  }
}

// Sources equal to the targets: the skipped pairs add nothing, so every
// gradient is finite and that of the other pairs.
TYPED_TEST(GradientTest, SkippedCoincidentPairsAddNothing) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto points = uniform_points<T, D>(400, 9);
  const std::vector<T> w = TestFixture::weights(points.size());
  const auto ref =
      TestFixture::reference(points, w, points, &TestFixture::inverse_distance_slope);
  for (const char* solver : kSolvers) {
    ZORLO<T, D> z;
    TestFixture::configure(z, solver);
    z.set_skip_coincident(1);
    std::vector<T> ans;
    typename TestFixture::Points grad;
    z.solve(points, w, points, ans, grad);
    // Checked before the error so that a failure names the solver at the first bad component,
    // rather than showing up only as a NaN in the overall ratio.
    for (const auto& g : grad) {
      for (unsigned k = 0; k < D; ++k) ASSERT_TRUE(std::isfinite(g[k])) << solver;
    }
    EXPECT_LT(TestFixture::relative_error(grad, ref), TestFixture::bound(solver))
        << TestFixture::name(solver);
  }
}

TYPED_TEST(GradientTest, ThreadCountsGiveTheSameBits) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = uniform_points<T, D>(700, 10);
  const auto source = uniform_points<T, D>(800, 11);
  const std::vector<T> w = TestFixture::weights(source.size());
  for (const char* solver : kSolvers) {
    typename TestFixture::Points one, three;
    std::vector<T> ans;
    ZORLO<T, D> z;
    TestFixture::configure(z, solver);
    z.solve(target, w, source, ans, one);
    z.set_num_threads(3);
    z.solve(target, w, source, ans, three);
    // Exact equality requires that the order in which a target's terms are added does not depend
    // on how the work is divided among threads.
    EXPECT_EQ(one, three) << TestFixture::name(solver);
  }
}

TYPED_TEST(GradientTest, AKernelWithoutGradientIsRefusedBeforeAnyWork) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  const auto points = uniform_points<T, D>(20, 12);
  ZORLO<T, D> z;
  int calls = 0;
  // Installed first on purpose: if set_fn kept it, the solve below would find a gradient and not
  // throw.
  z.set_gradient([](const Point&) { return Point{}; });
  // Installing a kernel drops the gradient installed for the one before.
  z.set_fn([&calls](const Point&) {
    ++calls;
    return T(1);
  });
  // The sevens mark the outputs as untouched. One element against 20 targets also reveals a resize
  // made before the refusal.
  std::vector<T> ans{T(7)};
  typename TestFixture::Points grad{Point{}};
  grad[0].fill(T(7));
  // A try block is used instead of EXPECT_THROW because the message is examined too: it must name
  // set_gradient, the call that would resolve the error.
  try {
    z.solve(points, points, ans, grad);
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("set_gradient"), std::string::npos) << error.what();
  }
  // Zero calls show that the check comes before the first kernel evaluation, not after part of a
  // solve.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ans, std::vector<T>{T(7)});
  EXPECT_EQ(grad[0][0], T(7));
}

TYPED_TEST(GradientTest, UnitWeightFormEqualsWeightsOfOne) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = uniform_points<T, D>(200, 13);
  const auto source = uniform_points<T, D>(200, 14);
  for (const char* solver : kSolvers) {
    ZORLO<T, D> z;
    TestFixture::configure(z, solver);
    std::vector<T> ans, ans_one;
    typename TestFixture::Points grad, grad_one;
    z.solve(target, source, ans, grad);
    // Multiplication by one is exact, so the two forms can be held to equality as long as they add
    // their terms in the same order.
    z.solve(target, std::vector<T>(source.size(), T(1)), source, ans_one, grad_one);
    EXPECT_EQ(grad, grad_one) << TestFixture::name(solver);
  }
}

TYPED_TEST(GradientTest, PlansGiveTheGradientsOfSolve) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = uniform_points<T, D>(300, 15);
  const auto source = uniform_points<T, D>(300, 16);
  const std::vector<T> w = TestFixture::weights(source.size());
  for (const char* solver : kSolvers) {
    ZORLO<T, D> z;
    TestFixture::configure(z, solver);
    // The planned outputs are sized beforehand because apply_with_gradients receives bare pointers
    // and cannot resize them.
    std::vector<T> ans, planned(target.size());
    typename TestFixture::Points grad, planned_grad(target.size());
    z.solve(target, w, source, ans, grad);
    // The final true asks for a plan that can deliver gradients; the plan made without it further
    // down has to refuse them.
    const auto plan = z.plan(target, source, std::size_t(1) << 30, true);
    plan->apply_with_gradients(w.data(), 1, planned.data(), planned_grad.data());
    // Widens the result of solve to the type relative_error expects as its reference. Inside this
    // loop the local name hides the fixture's reference function.
    std::vector<std::array<long double, D>> reference(grad.size());
    for (std::size_t i = 0; i < grad.size(); ++i) {
      for (unsigned k = 0; k < D; ++k) reference[i][k] = grad[i][k];
    }
    // Up to rounding: the plan sums in another order.
    EXPECT_LT(TestFixture::relative_error(planned_grad, reference),
              TestFixture::is_float ? 1e-4 : 1e-12)
        << TestFixture::name(solver);
    // A plan built without gradient support must throw rather than fill planned_grad with
    // something unusable.
    EXPECT_THROW(z.plan(target, source)->apply_with_gradients(w.data(), 1, planned.data(),
                                                              planned_grad.data()),
                 std::invalid_argument)
        << TestFixture::name(solver);
  }
}

}  // namespace
