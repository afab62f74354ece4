// Choosing poly_ord for a tolerance (tolerance::UniformGrid, and the solvers'
// use of it), the progress callback, and the refusal of a grid beyond memory
// with a message that names its cause.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/default_sizes.hpp"
#include "core/kernel_eval.hpp"
#include "core/solver_limits.hpp"
#include "core/solve_settings.hpp"
#include "tolerance/tolerance.hpp"
#include "tolerance/uniform_grid_probe.hpp"
#include "typed_instances.hpp"
#include "kernels.hpp"
#include "zorlo.hpp"

namespace {

using zorlo::ZORLO;
using zorlo::tolerance::Interpolated;

template <typename P>
class ToleranceTest : public ::testing::Test {};
TYPED_TEST_SUITE(ToleranceTest, zorlo_test::Instances);

template <typename T>
double relative_error(const std::vector<T>& approximate, const std::vector<T>& exact) {
  double difference = 0, norm = 0;
  for (std::size_t i = 0; i < exact.size(); ++i) {
    difference += std::pow(double(approximate[i]) - double(exact[i]), 2);
    norm += std::pow(double(exact[i]), 2);
  }
  return std::sqrt(difference / norm);
}

// Every fast solver of every instance meets a tolerance its precision allows,
// with the default kernel and with a kernel installed through set_fn.
TYPED_TEST(ToleranceTest, FastSolversMeetTheTolerance) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  const auto target = zorlo_test::uniform_points<T, D>(600, 11);
  const auto source = zorlo_test::uniform_points<T, D>(600, 12);
  const std::vector<T> weight(source.size(), T(1));
  // Three dimensions at high orders cost seconds: a looser tolerance there.
  const double eps = std::is_same<T, float>::value ? 1e-4 : D == 3 ? 1e-5 : 1e-7;
  for (const bool gaussian : {false, true}) {
    ZORLO<T, D> solver;
    if (gaussian) {
      solver.set_fn(typename ZORLO<T, D>::OnePointKernel([](const std::array<T, D>& r) {
        T sum = 0;
        for (T c : r) sum += c * c;
        return std::exp(-sum / T(0.1));
      }));
      solver.set_trans_sym_flag(1);
    }
    std::vector<T> exact;
    solver.exact(target, weight, source, exact);
    solver.set_tolerance(eps);
    for (const char* type : {"nrnmm", "tree", "fmm"}) {
      solver.set_solver_type(type);
      solver.set_Depth(-1);
      solver.set_nrn_N(-1);
      std::vector<T> ans;
      solver.solve(target, weight, source, ans);
      EXPECT_LE(relative_error(ans, exact), eps)
          << type << (gaussian ? " gaussian" : " 1/r") << " poly_ord " << solver.poly_ord;
      EXPECT_GE(solver.poly_ord, 1u);
      EXPECT_LE(solver.poly_ord, zorlo::tolerance::max_order<D>());
    }
  }
}

// Depth ("tree") and nrn_N ("nrnmm") chosen with the order stay within their
// ranges and meet the tolerance where the targets leave most boxes empty:
// two tight clusters far apart, against uniform sources and against themselves.
TYPED_TEST(ToleranceTest, DepthAndGridSizeChosenOnSparsePointsMeetTheTolerance) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  using Points = std::vector<std::array<T, D>>;
  Points clusters;
  for (const std::array<T, D>& x : zorlo_test::uniform_points<T, D>(400, 42)) {
    std::array<T, D> near_corner = x, far_corner = x;
    for (unsigned k = 0; k < D; ++k) {
      near_corner[k] = x[k] * T(1e-3);
      far_corner[k] = T(1) - x[k] * T(1e-3);
    }
    clusters.push_back(near_corner);
    clusters.push_back(far_corner);
  }
  // (targets, sources)
  const std::vector<std::pair<Points, Points>> cases = {
      {clusters, zorlo_test::uniform_points<T, D>(500, 41)}, {clusters, clusters}};
  const double eps = std::is_same<T, float>::value ? 1e-4 : 1e-6;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Points& target = cases[c].first;
    Points source = cases[c].second;
    // Sources away from the targets: no pair is coincident.
    for (std::array<T, D>& y : source) y[0] = y[0] * T(0.5) + T(0.25) + T(1e-4);
    const std::vector<T> weight(source.size(), T(1));
    ZORLO<T, D> solver;
    std::vector<T> exact;
    solver.exact(target, weight, source, exact);
    solver.set_tolerance(eps);
    for (const char* type : {"nrnmm", "tree"}) {
      solver.set_solver_type(type);
      solver.set_Depth(-1);
      solver.set_nrn_N(-1);
      std::vector<T> ans;
      solver.solve(target, weight, source, ans);
      EXPECT_LE(relative_error(ans, exact), eps)
          << type << " case " << c << " Depth " << solver.Depth << " nrn_N " << solver.nrn_N
          << " poly_ord " << solver.poly_ord;
      const int depth = zorlo::defaults::default_depth<D>(target.size());
      const int size = zorlo::defaults::default_grid_size<D>(source.size());
      if (std::string(type) == "tree") {
        EXPECT_GE(solver.Depth, std::min(depth, 3)) << "case " << c;
        EXPECT_LE(solver.Depth, depth + 1) << "case " << c;
      } else {
        EXPECT_GE(solver.nrn_N, 1) << "case " << c;
        EXPECT_LE(solver.nrn_N, size + 1) << "case " << c;
      }
    }
  }
}

TYPED_TEST(ToleranceTest, OrderGrowsAsTheToleranceShrinksAndStopsAtTheCap) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  using Grid = zorlo::tolerance::UniformGrid<T, D>;
  const zorlo::SolveSettings<T, D> settings{zorlo::ZORLO<T, D>()};
  const auto points = zorlo_test::uniform_points<T, D>(400, 21);
  const std::array<T, D> origin{};
  unsigned int previous = 0;
  for (const double eps : {1e-1, 1e-3, 1e-5}) {
    const zorlo::tolerance::OrderChoice choice = Grid::multilevel(
        settings.kernel, points, points, origin, T(1), 4, Interpolated::both_boxes, eps);
    EXPECT_GE(choice.order, previous) << eps;
    EXPECT_TRUE(choice.met) << eps;
    EXPECT_LE(choice.estimate, eps);
    previous = choice.order;
  }
  EXPECT_GT(previous, 1u);
  // A kernel no polynomial follows, and one that is not finite, get the cap,
  // which is recorded as short of the tolerance with the estimate it reaches.
  const zorlo::KernelEvaluator<T, D> rough{
      [](const std::array<T, D>&, const std::array<T, D>& y) { return std::floor(y[0] * 64); }};
  const zorlo::KernelEvaluator<T, D> undefined{
      [](const std::array<T, D>&, const std::array<T, D>&) {
        return std::numeric_limits<T>::quiet_NaN();
      }};
  for (const auto* evaluator : {&rough, &undefined}) {
    const zorlo::tolerance::OrderChoice choice = Grid::single_level(
        *evaluator, points, points, origin, T(1), 8, 1e-6);
    EXPECT_EQ(choice.order, zorlo::tolerance::max_order<D>());
    EXPECT_FALSE(choice.met);
    EXPECT_GT(choice.estimate, 1e-6);
  }
}

// The orders of every Depth from one walk of the levels are those of each
// Depth probed alone, estimate for estimate.
TYPED_TEST(ToleranceTest, OrdersOfEveryDepthAtOnceAreThoseOfEachDepth) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  using Grid = zorlo::tolerance::UniformGrid<T, D>;
  const zorlo::SolveSettings<T, D> settings{zorlo::ZORLO<T, D>()};
  const auto target = zorlo_test::uniform_points<T, D>(300, 23);
  const auto source = zorlo_test::uniform_points<T, D>(500, 24);
  const std::array<T, D> origin{};
  constexpr int deepest = D == 3 ? 5 : 7;
  const std::vector<zorlo::tolerance::OrderChoice> all = Grid::multilevel_by_depth(
      settings.kernel, target, source, origin, T(1), deepest, Interpolated::both_boxes, 1e-6);
  ASSERT_EQ(all.size(), std::size_t(deepest) + 1);
  for (int depth = 1; depth <= deepest; ++depth) {
    const zorlo::tolerance::OrderChoice alone = Grid::multilevel(
        settings.kernel, target, source, origin, T(1), depth, Interpolated::both_boxes, 1e-6);
    EXPECT_EQ(all[depth].order, alone.order) << depth;
    EXPECT_EQ(all[depth].estimate, alone.estimate) << depth;
    EXPECT_EQ(all[depth].met, alone.met) << depth;
  }
  EXPECT_GT(all[deepest].order, 1u);
}

TEST(Tolerance, GridsWithoutFarPairsLeaveTheOrderAtOne) {
  int calls = 0;
  const zorlo::KernelEvaluator<double, 3> kernel{
      [&calls](const std::array<double, 3>&, const std::array<double, 3>&) {
        ++calls;
        return 1.0;
      }};
  using Grid = zorlo::tolerance::UniformGrid<double, 3>;
  const auto points = zorlo_test::uniform_points<double, 3>(50, 4);
  // Two levels, or two boxes per side: every box touches every other.
  for (const zorlo::tolerance::OrderChoice choice :
       {Grid::multilevel(kernel, points, points, {}, 1.0, 2, Interpolated::both_boxes, 1e-9),
        Grid::single_level(kernel, points, points, {}, 1.0, 2, 1e-9)}) {
    EXPECT_EQ(choice.order, 1u);
    EXPECT_TRUE(choice.met);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_THROW(Grid::multilevel(kernel, points, points, {}, 1.0, 12, Interpolated::both_boxes, 1e-9),
               std::invalid_argument);
}

// Regression: the cap was taken for a tolerance it misses and nothing said
// so; the solver now records the estimate the highest order reaches, and
// clears it when a later order meets its tolerance.
TEST(Tolerance, SolversRecordAToleranceTheCapMisses) {
  using Z = ZORLO<double, 2>;
  const auto target = zorlo_test::uniform_points<double, 2>(800, 31);
  const auto source = zorlo_test::uniform_points<double, 2>(800, 32);
  const std::vector<double> weight(source.size(), 1.0);
  for (const char* type : {"tree", "fmm", "adaptive_fmm"}) {
    Z solver;
    solver.set_solver_type(type);
    solver.set_Depth(4);
    solver.set_leaf_size(40);
    solver.set_trans_sym_flag(1);
    solver.set_fn(Z::OnePointKernel([](const std::array<double, 2>& r) { return r[0] > 0 ? 1.0 : 0.0; }));
    solver.set_tolerance(1e-6);
    std::vector<double> ans;
    solver.solve(target, weight, source, ans);
    EXPECT_EQ(solver.poly_ord, zorlo::tolerance::max_order<2>()) << type;
    EXPECT_GT(solver.unmet_tolerance_estimate, 1e-6) << type;
    solver.set_fn(Z::Kernel(zorlo::InverseDistance<double, 2>()));
    solver.set_tolerance(1e-3);
    solver.solve(target, weight, source, ans);
    EXPECT_EQ(solver.unmet_tolerance_estimate, 0.0) << type;
  }
}

TEST(Tolerance, SetToleranceRefusesNegativeAndNaN) {
  ZORLO<double, 2> solver;
  EXPECT_EQ(solver.get_tolerance(), 0.0);
  solver.set_tolerance(1e-6);
  EXPECT_EQ(solver.get_tolerance(), 1e-6);
  for (const double eps : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(solver.set_tolerance(eps), std::invalid_argument);
  }
  EXPECT_EQ(solver.get_tolerance(), 1e-6);
}

// One bar for the solve (this pins the change from a fraction per phase, which
// reached 1 at every phase's end): every phase reports, the fraction never
// falls, and only the last report is 1.
TEST(Progress, ASolveReportsOneGrowingFractionEndingAtOne) {
  for (const bool gradients : {false, true}) {
    ZORLO<double, 3> solver;
    solver.set_solver_type("fmm");
    solver.set_poly_ord(3);
    std::vector<std::pair<std::string, double>> calls;
    solver.progress = [&calls](const char* phase, double fraction) {
      calls.emplace_back(phase, fraction);
    };
    const auto points = zorlo_test::uniform_points<double, 3>(4000, 5);
    std::vector<double> ans;
    std::vector<std::array<double, 3>> grad;
    const std::vector<double> weights(points.size(), 1.0);
    if (gradients) {
      solver.solve(points, weights, points, ans, grad);
    } else {
      solver.solve(points, weights, points, ans);
    }
    ASSERT_FALSE(calls.empty());
    std::set<std::string> phases;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(solver.times.count(calls[i].first), 1u) << calls[i].first;
      if (i > 0) {
        EXPECT_GE(calls[i].second, calls[i - 1].second) << calls[i].first;
      }
      if (i + 1 < calls.size()) {
        EXPECT_LT(calls[i].second, 1.0) << calls[i].first;
      }
      phases.insert(calls[i].first);
    }
    EXPECT_EQ(calls.back(), std::make_pair(std::string("P2P"), 1.0));
    EXPECT_EQ(phases, (std::set<std::string>{"P2M", "M2M", "M2L", "L2L", "L2P", "P2P"}));
  }
}

TEST(Progress, CallbackExceptionEndsTheSolve) {
  ZORLO<float, 2> solver;
  solver.set_solver_type("tree");
  solver.progress = [](const char* phase, double) {
    if (std::string(phase) == "M2P") throw std::runtime_error("stop");
  };
  const auto points = zorlo_test::uniform_points<float, 2>(2000, 6);
  std::vector<float> ans;
  EXPECT_THROW(solver.solve(points, points, ans), std::runtime_error);
  EXPECT_EQ(solver.times.count("P2P"), 0u);
}

// The refusal names the driver, its parameters and both byte counts.
TEST(MemoryShortage, MultilevelRefusalNamesTheSolverAndTheBytes) {
  try {
    zorlo::limits::check_multilevel_inputs<double, 3>(11, 2, 2.0, "fmm", 8.0);
    FAIL() << "2^30 boxes were let through";
  } catch (const std::bad_alloc& error) {
    const std::string message = error.what();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(
        message, parts,
        std::regex("fmm with Depth 11 and poly_ord 2 needs about ([0-9]+) bytes, but "
                   "([0-9]+) bytes are available")))
        << message;
    EXPECT_GT(std::stod(parts[1]), std::stod(parts[2]));
    EXPECT_EQ(std::stoull(parts[2]), zorlo::usable_memory_bytes());
  }
  // The node-by-node tables count too: 41^3 nodes make one table of 38 GB.
  EXPECT_THROW((zorlo::limits::check_multilevel_inputs<double, 3>(3, 40, 2.0, "fmm", 8.0)),
               zorlo::limits::MemoryShortage);
  EXPECT_NO_THROW((zorlo::limits::check_multilevel_inputs<double, 3>(3, 40, 2.0, "fmm", 0.0)));
}

}  // namespace
