// Plans against solves of every solver type, weight columns, budgets and
// threads; the skip of coincident pairs in every solver; the error estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "plan.hpp"
#include "plans/iterative_solve.hpp"
#include "typed_instances.hpp"
#include "zorlo.hpp"

namespace {

using zorlo::ZORLO;
using zorlo_test::Instances;
using zorlo_test::uniform_points;

// A solver type with the settings it is checked with.
struct Case {
  const char* type;
  int trans_sym_flag;
};
const Case kCases[] = {{"exact", 0}, {"exact_matvec", 0}, {"nrnmm", 0},
                       {"tree", 0},  {"fmm", 0},          {"fmm", 1}};

template <typename P>
class PlanTest : public ::testing::Test {
 protected:
  using T = typename P::Value;
  static constexpr unsigned D = P::dim;
  using Points = std::vector<std::array<T, D>>;
  static constexpr bool is_float = std::is_same<T, float>::value;

  static ZORLO<T, D> solver_for(const Case& c) {
    ZORLO<T, D> solver;
    solver.set_solver_type(c.type);
    solver.set_trans_sym_flag(c.trans_sym_flag);
    solver.set_poly_ord(3);
    // Three levels (or a 5-box grid): every phase of the fast solvers runs.
    solver.set_Depth(3);
    solver.set_nrn_N(5);
    return solver;
  }

  // Column-major N x k weights.
  static std::vector<T> weights(std::size_t N, std::size_t k) {
    std::vector<T> w(N * k);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = T(1) + T((i * 7919) % 13) / T(13);
    return w;
  }

  static double relative_difference(const std::vector<T>& a, const std::vector<T>& b) {
    double error = 0, norm = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      error += (double(a[i]) - double(b[i])) * (double(a[i]) - double(b[i]));
      norm += double(b[i]) * double(b[i]);
    }
    return std::sqrt(error / norm);
  }
};

TYPED_TEST_SUITE(PlanTest, Instances);

// Every column of one apply equals a solve of that column up to rounding,
// and bit for bit the column applied alone and the apply on two threads;
// kernel values not kept give the same sums up to rounding.
TYPED_TEST(PlanTest, AppliesLikeSolveForEverySolverType) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = uniform_points<T, D>(200, 1);
  const auto source = uniform_points<T, D>(250, 2);
  const std::size_t k = 3;
  const std::vector<T> w = TestFixture::weights(source.size(), k);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.type) + " trans_sym_flag " + std::to_string(c.trans_sym_flag));
    ZORLO<T, D> solver = TestFixture::solver_for(c);
    const std::unique_ptr<zorlo::Plan<T, D>> plan = solver.plan(target, source);
    ASSERT_EQ(plan->rows(), target.size());
    ASSERT_EQ(plan->cols(), source.size());
    std::vector<T> sums(target.size() * k);
    plan->apply(w.data(), k, sums.data());

    solver.set_num_threads(2);
    std::vector<T> threaded(sums.size());
    solver.plan(target, source)->apply(w.data(), k, threaded.data());
    EXPECT_EQ(threaded, sums);
    std::vector<T> unkept(sums.size());
    solver.plan(target, source, 0)->apply(w.data(), k, unkept.data());
    EXPECT_LT(TestFixture::relative_difference(unkept, sums), TestFixture::is_float ? 1e-5 : 1e-12);

    for (std::size_t col = 0; col < k; ++col) {
      const std::vector<T> column(w.begin() + col * source.size(),
                                  w.begin() + (col + 1) * source.size());
      std::vector<T> alone(target.size());
      plan->apply(column.data(), 1, alone.data());
      const std::vector<T> from_k(sums.begin() + col * target.size(),
                                  sums.begin() + (col + 1) * target.size());
      EXPECT_EQ(alone, from_k);
      std::vector<T> solved;
      solver.solve(target, column, source, solved);
      EXPECT_LT(TestFixture::relative_difference(alone, solved),
                TestFixture::is_float ? 1e-5 : 1e-12);
    }
  }
}

// An "fmm" plan under a tolerance translates by compressed operators, as its
// solve does: its sums and gradients match the solve's within rounding, on
// two threads bit for bit those on one, and a column applied alone those of
// several.
TYPED_TEST(PlanTest, CompressedTranslationsUnderATolerance) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  if (D != 2) GTEST_SKIP() << "the operators repay their decomposition from D = 2 at this size";
  using Point = std::array<T, D>;
  const auto target = uniform_points<T, D>(700, 1);
  const auto source = uniform_points<T, D>(600, 2);
  const std::size_t k = 2, M = target.size();
  const std::vector<T> w = TestFixture::weights(source.size(), k);
  ZORLO<T, D> solver;
  solver.set_solver_type("fmm");
  solver.set_Depth(5);
  solver.set_tolerance(1e-6);
  const auto plan = solver.plan(target, source, std::size_t(1) << 30, true);
  std::vector<T> sums(M * k);
  std::vector<Point> grad(M * k);
  plan->apply_with_gradients(w.data(), k, sums.data(), grad.data());
  solver.set_num_threads(2);
  std::vector<T> threaded(M * k);
  std::vector<Point> threaded_grad(M * k);
  solver.plan(target, source, std::size_t(1) << 30, true)
      ->apply_with_gradients(w.data(), k, threaded.data(), threaded_grad.data());
  EXPECT_EQ(threaded, sums);
  EXPECT_EQ(threaded_grad, grad);
  const std::vector<T> first(w.begin(), w.begin() + source.size());
  std::vector<T> alone(M), solved;
  plan->apply(first.data(), 1, alone.data());
  EXPECT_EQ(alone, std::vector<T>(sums.begin(), sums.begin() + M));
  std::vector<Point> solved_grad;
  solver.solve(target, first, source, solved, solved_grad);
  EXPECT_LT(TestFixture::relative_difference(alone, solved), TestFixture::is_float ? 1e-5 : 1e-12);
  std::vector<T> axis(M), solved_axis(M);
  for (unsigned a = 0; a < D; ++a) {
    for (std::size_t i = 0; i < M; ++i) {
      axis[i] = grad[i][a];
      solved_axis[i] = solved_grad[i][a];
    }
    EXPECT_LT(TestFixture::relative_difference(axis, solved_axis),
              TestFixture::is_float ? 1e-5 : 1e-12);
  }
}

// The sums of a plan do not depend on its budget (nothing kept, some blocks
// kept, everything kept), on the number of weight columns, or on the
// threads: kept kernel values are those its sweeps would compute and are
// summed in the sweeps' order, and kept interpolation weights are the
// products P2M and L2P form. Sources = targets, the coincident pairs
// skipped, runs the skip through kept and shared kernel values and, with
// the default kernel, the near field whose blocks are read both ways.
TYPED_TEST(PlanTest, SumsDoNotDependOnBudgetColumnsOrThreads) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  struct Setting {
    const char* type;
    bool smooth_kernel;
    bool same_points;
  };
  const Setting settings[] = {
      {"exact", false, false}, {"nrnmm", false, false}, {"tree", false, false},
      {"fmm", false, false},   {"fmm", true, false},    {"fmm", false, true},
      {"tree", false, true},   {"fmm", true, true},     {"adaptive_fmm", false, false},
      {"adaptive_fmm", false, true}};
  const auto target = uniform_points<T, D>(240, 11);
  const auto source = uniform_points<T, D>(260, 12);
  const std::size_t k = 4;
  const std::size_t budgets[] = {0, 3000 * sizeof(T), std::size_t(1) << 30};
  for (const Setting& setting : settings) {
    SCOPED_TRACE(std::string(setting.type) + (setting.smooth_kernel ? " smooth kernel" : "") +
                 (setting.same_points ? " sources = targets" : ""));
    // A kernel of x - y shares its translations: no per-pair M2L matrices.
    ZORLO<T, D> solver = TestFixture::solver_for({setting.type, setting.smooth_kernel});
    solver.set_nrn_N(3);
    solver.set_leaf_size(20);
    if (setting.smooth_kernel) {
      solver.set_fn([](const std::array<T, D>& r) {
        T s = 0;
        for (unsigned a = 0; a < D; ++a) s += r[a] * r[a];
        return T(1) / (T(0.01) + s);
      });
    }
    if (setting.same_points) solver.set_skip_coincident(1);
    const auto& from = setting.same_points ? target : source;
    const std::vector<T> w = TestFixture::weights(from.size(), k);
    std::vector<T> reference(target.size() * k);
    solver.plan(target, from)->apply(w.data(), k, reference.data());
    for (std::size_t budget : budgets) {
      SCOPED_TRACE("max_memory " + std::to_string(budget));
      std::vector<T> one_thread;
      for (int threads : {1, 2}) {
        solver.set_num_threads(threads);
        const std::unique_ptr<zorlo::Plan<T, D>> plan = solver.plan(target, from, budget);
        std::vector<T> sums(reference.size());
        plan->apply(w.data(), k, sums.data());
        if (threads == 1) one_thread = sums;
        EXPECT_EQ(sums, one_thread) << threads << " threads";
        EXPECT_EQ(sums, reference);
        for (std::size_t c = 0; c < k; ++c) {
          std::vector<T> alone(target.size());
          plan->apply(w.data() + c * from.size(), 1, alone.data());
          EXPECT_TRUE(std::equal(alone.begin(), alone.end(), sums.begin() + c * target.size()))
              << "column " << c << ", " << threads << " threads";
        }
      }
      solver.set_num_threads(1);
    }
  }
}

// The plan copies what it reads: a solver changed or gone leaves it as it was.
TYPED_TEST(PlanTest, OutlivesAndIgnoresItsSolver) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = uniform_points<T, D>(200, 3);
  const auto source = uniform_points<T, D>(200, 4);
  const std::vector<T> w = TestFixture::weights(source.size(), 1);
  std::unique_ptr<zorlo::Plan<T, D>> plan;
  std::vector<T> expected;
  {
    ZORLO<T, D> solver = TestFixture::solver_for({"fmm", 0});
    plan = solver.plan(target, source);
    solver.solve(target, w, source, expected);
    solver.set_poly_ord(1);
    solver.set_fn([](const std::array<T, D>&) { return T(0); });
  }
  std::vector<T> sums(target.size());
  plan->apply(w.data(), 1, sums.data());
  EXPECT_LT(TestFixture::relative_difference(sums, expected), TestFixture::is_float ? 1e-5 : 1e-12);
}

// Regression: an "fmm" plan of the default kernel at trans_sym_flag 0 built
// one translation matrix per box pair, where the solve shares one per
// offset whatever the flag: both flags now make the same plan.
TYPED_TEST(PlanTest, DefaultKernelSharesTranslationsAtEitherFlag) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = uniform_points<T, D>(300, 7);
  const auto source = uniform_points<T, D>(300, 8);
  const std::vector<T> w = TestFixture::weights(source.size(), 1);
  ZORLO<T, D> solver = TestFixture::solver_for({"fmm", 0});
  solver.set_Depth(4);
  std::vector<T> per_flag[2] = {std::vector<T>(target.size()), std::vector<T>(target.size())};
  for (int flag : {0, 1}) {
    solver.set_trans_sym_flag(flag);
    solver.plan(target, source)->apply(w.data(), 1, per_flag[flag].data());
  }
  EXPECT_EQ(per_flag[0], per_flag[1]);
}

TYPED_TEST(PlanTest, RefusesAnUnknownSolverType) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  ZORLO<T, D> solver;
  solver.set_solver_type("fmmm");
  const auto points = uniform_points<T, D>(10, 5);
  try {
    solver.plan(points, points);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "plan: solver type 'fmmm' is not defined");
  }
}

// Sums of points on themselves, each pair of equal points left out, against
// the direct sum over i != j (the points are distinct), for every solver
// and its plan; without the skip the default kernel gives +inf.
TYPED_TEST(PlanTest, SkipsCoincidentPairsInEverySolverAndPlan) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  auto points = uniform_points<T, D>(300, 6);
  points[1] = points[0];  // a duplicate: both of its pairs are left out
  const std::vector<T> w = TestFixture::weights(points.size(), 1);
  std::vector<T> expected(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    double sum = 0;
    for (std::size_t j = 0; j < points.size(); ++j) {
      if (points[i] == points[j]) continue;
      double r2 = 0;
      for (unsigned k = 0; k < D; ++k) {
        r2 += (double(points[i][k]) - double(points[j][k])) * (double(points[i][k]) - double(points[j][k]));
      }
      sum += double(w[j]) / std::sqrt(r2);
    }
    expected[i] = T(sum);
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.type) + " trans_sym_flag " + std::to_string(c.trans_sym_flag));
    ZORLO<T, D> solver = TestFixture::solver_for(c);
    std::vector<T> sums;
    solver.solve(points, w, points, sums);
    EXPECT_TRUE(std::isinf(sums[2]));
    solver.set_skip_coincident(1);
    sums.clear();
    solver.solve(points, w, points, sums);
    const bool direct = std::string(c.type).rfind("exact", 0) == 0;
    const double bound = direct ? (TestFixture::is_float ? 1e-5 : 1e-12) : 5e-3;
    EXPECT_LT(TestFixture::relative_difference(sums, expected), bound);
    std::vector<T> planned(points.size());
    solver.plan(points, points)->apply(w.data(), 1, planned.data());
    EXPECT_LT(TestFixture::relative_difference(planned, expected), bound);
  }
}

// The estimate on every target is the relative error itself; a sample is
// the same for a seed, and at least one sample is needed.
TYPED_TEST(PlanTest, EstimatesTheErrorOnSampledTargets) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = uniform_points<T, D>(300, 7);
  const auto source = uniform_points<T, D>(300, 8);
  const std::vector<T> w = TestFixture::weights(source.size(), 1);
  ZORLO<T, D> solver = TestFixture::solver_for({"fmm", 0});
  solver.set_poly_ord(2);
  std::vector<T> sums, exact;
  solver.solve(target, w, source, sums);
  solver.set_solver_type("exact");
  solver.solve(target, w, source, exact);
  const double full = TestFixture::relative_difference(sums, exact);
  ASSERT_GT(full, 0);
  EXPECT_NEAR(solver.estimate_error(target, w, source, sums, 1000), full, 1e-6 * full);
  const double sampled = solver.estimate_error(target, w, source, sums, 20, 3);
  EXPECT_EQ(solver.estimate_error(target, w, source, sums, 20, 3), sampled);
  EXPECT_NE(solver.estimate_error(target, w, source, sums, 20, 4), sampled);
  EXPECT_THROW(solver.estimate_error(target, w, source, sums, 0), std::invalid_argument);
}

// GCR on applies solves (K + alpha I) x = b: the true residual of its x
// is within the tolerance; a plan that is not square is refused.
TYPED_TEST(PlanTest, SolvesTheRegularisedSystemOfASquarePlan) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto points = uniform_points<T, D>(150, 9);
  ZORLO<T, D> solver;
  solver.set_fn([](const std::array<T, D>& r) {
    T s = 0;
    for (unsigned k = 0; k < D; ++k) s += r[k] * r[k];
    return std::exp(-s / T(0.05));
  });
  const auto plan = solver.plan(points, points);
  const std::vector<T> b = TestFixture::weights(points.size(), 1);
  const double rtol = TestFixture::is_float ? 1e-5 : 1e-10;
  std::vector<T> x;
  const zorlo::PlanSolveRecord record =
      zorlo::PlanSolver<T, D>::solve(*plan, b, T(0.5), rtol, 1000, x);
  EXPECT_GT(record.iterations, 0u);
  EXPECT_LE(record.residual, rtol);
  EXPECT_TRUE(record.converged);
  std::vector<T> image(points.size());
  plan->apply(x.data(), 1, image.data());
  for (std::size_t i = 0; i < x.size(); ++i) image[i] += T(0.5) * x[i];
  EXPECT_LT(TestFixture::relative_difference(image, b), 10 * rtol + (TestFixture::is_float ? 1e-5 : 0));
  const auto wide = solver.plan(points, uniform_points<T, D>(10, 10));
  using Solver = zorlo::PlanSolver<T, D>;
  EXPECT_THROW(Solver::solve(*wide, b, T(0), rtol, 10, x), std::invalid_argument);
}

}  // namespace
