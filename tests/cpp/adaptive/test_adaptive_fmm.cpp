// "adaptive_fmm" against the direct sum on clustered and degenerate point
// sets, for every instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "adaptive/engine.hpp"
#include "adaptive/tolerance.hpp"
#include "plan.hpp"
#include "core/solve_settings.hpp"
#include "typed_instances.hpp"
#include "zorlo.hpp"

namespace {

using zorlo_test::Instances;

template <typename T, unsigned D>
using Points = std::vector<std::array<T, D>>;

// Point sets that defeat a uniform grid. Each takes (count, engine).
template <typename T, unsigned D>
struct Distribution {
  const char* name;
  std::function<Points<T, D>(std::size_t, std::mt19937&)> draw;
};

template <typename T, unsigned D>
std::vector<Distribution<T, D>> distributions() {
  using P = Points<T, D>;
  auto normal_point = [](std::mt19937& e) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::array<double, D> v;
    for (double& c : v) c = normal(e);
    return v;
  };
  return {
      {"uniform",
       [](std::size_t n, std::mt19937& e) {
         std::uniform_real_distribution<double> u(0.0, 1.0);
         P p(n);
         for (auto& x : p)
           for (T& c : x) c = T(u(e));
         return p;
       }},
      // Radii of a Plummer sphere: a dense core and a few far outliers.
      {"plummer",
       [normal_point](std::size_t n, std::mt19937& e) {
         std::uniform_real_distribution<double> u(1e-6, 1.0);
         P p(n);
         for (auto& x : p) {
           const double radius = 1.0 / std::sqrt(std::pow(u(e), -2.0 / 3.0) - 1.0);
           std::array<double, D> v = normal_point(e);
           double norm = 0;
           for (double c : v) norm += c * c;
           norm = std::sqrt(norm);
           for (unsigned k = 0; k < D; ++k) x[k] = T(radius * v[k] / norm);
         }
         return p;
       }},
      {"sphere surface",
       [normal_point](std::size_t n, std::mt19937& e) {
         P p(n);
         for (auto& x : p) {
           std::array<double, D> v = normal_point(e);
           double norm = 0;
           for (double c : v) norm += c * c;
           norm = std::sqrt(norm);
           for (unsigned k = 0; k < D; ++k) x[k] = T(v[k] / norm);
         }
         return p;
       }},
      {"gaussian blobs",
       [normal_point](std::size_t n, std::mt19937& e) {
         std::uniform_real_distribution<double> u(0.0, 1.0);
         std::vector<std::array<double, D>> centre(5);
         for (auto& c : centre)
           for (double& x : c) x = u(e);
         P p(n);
         for (std::size_t i = 0; i < n; ++i) {
           std::array<double, D> v = normal_point(e);
           for (unsigned k = 0; k < D; ++k) p[i][k] = T(centre[i % 5][k] + 1e-3 * v[k]);
         }
         return p;
       }},
      {"line",
       [](std::size_t n, std::mt19937& e) {
         std::uniform_real_distribution<double> u(0.0, 1.0);
         P p(n);
         for (auto& x : p) {
           const double s = u(e);
           for (unsigned k = 0; k < D; ++k) x[k] = T(s * (k + 1));
         }
         return p;
       }},
      {"two clusters 1e12 apart",
       [](std::size_t n, std::mt19937& e) {
         std::uniform_real_distribution<double> u(0.0, 1.0);
         P p(n);
         for (std::size_t i = 0; i < n; ++i)
           for (T& c : p[i]) c = T(u(e) + (i % 2 ? 1e12 : 0.0));
         return p;
       }},
      {"tiny cluster and one far point",
       [](std::size_t n, std::mt19937& e) {
         std::uniform_real_distribution<double> u(0.0, 1.0);
         P p(n);
         for (auto& x : p)
           for (T& c : x) c = T(1e-300 * u(e));
         for (T& c : p[0]) c = T(1);
         return p;
       }},
  };
}

template <typename Instance>
class AdaptiveFmm : public ::testing::Test {};
TYPED_TEST_SUITE(AdaptiveFmm, Instances);

// The relative 2-norm error over the targets whose direct sum is finite;
// the others (pairs the type cannot tell apart) must be non-finite alike.
template <typename T>
double relative_error(const std::vector<T>& approx, const std::vector<T>& exact) {
  double diff = 0, norm = 0;
  for (std::size_t i = 0; i < exact.size(); ++i) {
    if (!std::isfinite(exact[i])) {
      EXPECT_FALSE(std::isfinite(approx[i])) << "target " << i;
      continue;
    }
    diff += (double(approx[i]) - double(exact[i])) * (double(approx[i]) - double(exact[i]));
    norm += double(exact[i]) * double(exact[i]);
  }
  return norm == 0 ? std::sqrt(diff) : std::sqrt(diff / norm);
}

template <typename T, unsigned D>
std::vector<T> weights_for(const Points<T, D>& source, std::mt19937& engine) {
  std::vector<T> weight(source.size());
  std::uniform_real_distribution<double> u(0.5, 1.5);
  for (T& w : weight) w = T(u(engine));
  return weight;
}

// Bounds for poly_ord 4: the interpolation error, or the type's rounding.
template <typename T>
constexpr double kBound = sizeof(T) == 4 ? 1e-3 : 1e-4;

TYPED_TEST(AdaptiveFmm, MatchesTheDirectSumOnEveryDistribution) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  for (const auto& distribution : distributions<T, D>()) {
    std::mt19937 engine(7);
    // Sources and targets from one draw, so that they share the clusters.
    Points<T, D> source = distribution.draw(5000, engine);
    const Points<T, D> target(source.begin() + 3000, source.end());
    source.resize(3000);
    const std::vector<T> weight = weights_for<T, D>(source, engine);

    zorlo::ZORLO<T, D> solver;
    solver.set_poly_ord(4);
    std::vector<T> exact, fast;
    solver.exact(target, weight, source, exact);
    solver.set_solver_type("adaptive_fmm");
    solver.set_leaf_size(40);
    solver.solve(target, weight, source, fast);
    ASSERT_EQ(fast.size(), target.size());
    EXPECT_LT(relative_error(fast, exact), kBound<T>) << distribution.name;
  }
}

// A solve with a tolerance takes over the tree and lists its order probe
// built: its sums equal, bit for bit, those of a solve given the chosen order
// and leaf size, with the default leaf size or one set, in a solve and a plan,
// and again from the order and leaf size the first solve stored (where the
// order stays as set and is probed once).
TYPED_TEST(AdaptiveFmm, ToleranceSumsAreThoseOfTheOrderItChooses) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  for (const auto& distribution : distributions<T, D>()) {
    std::mt19937 engine(11);
    const Points<T, D> source = distribution.draw(2000, engine);
    const Points<T, D> target = distribution.draw(1500, engine);
    const std::vector<T> weight = weights_for<T, D>(source, engine);
    for (const double eps : {1e-3, 1e-6}) {
      for (const int leaf_size : {0, 30}) {
        zorlo::ZORLO<T, D> chosen;
        chosen.set_solver_type("adaptive_fmm");
        chosen.set_tolerance(eps);
        chosen.set_leaf_size(leaf_size);
        const auto plan = chosen.plan(target, source);
        for (const char* solve : {"first solve", "second solve"}) {
          std::vector<T> with_tolerance;
          chosen.solve(target, weight, source, with_tolerance);
          zorlo::ZORLO<T, D> given;
          given.set_solver_type("adaptive_fmm");
          given.set_poly_ord(static_cast<int>(chosen.poly_ord));
          given.set_leaf_size(chosen.leaf_size);
          std::vector<T> with_order;
          given.solve(target, weight, source, with_order);
          const std::string where = std::string(distribution.name) + " eps " +
                                    std::to_string(eps) + " leaf_size " +
                                    std::to_string(leaf_size) + " poly_ord " +
                                    std::to_string(chosen.poly_ord) + " " + solve;
          EXPECT_EQ(with_tolerance, with_order) << where;
          if (solve[0] != 'f') continue;
          std::vector<T> planned(target.size());
          plan->apply(weight.data(), 1, planned.data());
          EXPECT_EQ(planned, with_order) << where;
        }
      }
    }
  }
}

// The lists of the order probe, built for the sampled leaves only, are the
// whole lists' on every box the probe reads, on trees of every distribution.
TYPED_TEST(AdaptiveFmm, ListsOfSampledLeavesAreThoseOfTheWholeLists) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  for (const auto& distribution : distributions<T, D>()) {
    std::mt19937 engine(13);
    const Points<T, D> source = distribution.draw(4000, engine);
    const Points<T, D> target = distribution.draw(3000, engine);
    zorlo::ZORLO<T, D> solver;
    std::array<T, D> origin;
    T length;
    solver.get_origin_and_length(target, source, origin, length);
    for (const std::size_t leaf_size : {std::size_t(8), std::size_t(60)}) {
      const zorlo::adaptive::AdaptiveTree<T, D> tree(zorlo::SolveSettings<T, D>(solver), target,
                                                     source, origin, length, leaf_size);
      const std::vector<std::uint32_t> leaves =
          zorlo::adaptive::sampled_leaves(tree, target.size());
      for (const std::size_t nodes : {std::size_t(8), std::size_t(64)}) {
        const zorlo::adaptive::CostModel cost{16.0, true};
        const zorlo::adaptive::InteractionLists<D> whole(
            zorlo::SolveSettings<T, D>(solver), tree, nodes, cost);
        const zorlo::adaptive::InteractionLists<D> sampled(tree, nodes, cost, leaves);
        const std::string where = std::string(distribution.name) + " leaf_size " +
                                  std::to_string(leaf_size) + " nodes " + std::to_string(nodes);
        for (std::size_t s = 0; s < leaves.size(); ++s) {
          const std::size_t i = zorlo::tolerance::sampled_targets(target.size())[s];
          const auto& box = tree.boxes()[leaves[s]];
          ASSERT_TRUE(box.is_leaf()) << where;
          bool holds = false;
          for (std::size_t r = box.targets.begin; r < box.targets.end; ++r) {
            holds = holds || tree.target_order()[r] == i;
          }
          EXPECT_TRUE(holds) << where << " sample " << s;
          EXPECT_EQ(sampled.evaluate[leaves[s]], whole.evaluate[leaves[s]]) << where;
          for (std::uint32_t a = leaves[s];; a = tree.boxes()[a].parent) {
            EXPECT_EQ(sampled.far[a], whole.far[a]) << where << " box " << a;
            ASSERT_EQ(sampled.to_local[a].size(), whole.to_local[a].size()) << where;
            for (std::size_t k = 0; k < whole.to_local[a].size(); ++k) {
              EXPECT_EQ(sampled.to_local[a][k].begin, whole.to_local[a][k].begin) << where;
              EXPECT_EQ(sampled.to_local[a][k].end, whole.to_local[a][k].end) << where;
            }
            if (a == 0) break;
          }
        }
      }
    }
  }
}

TYPED_TEST(AdaptiveFmm, DegenerateSetsAreSummedWithoutBlowUp) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  std::mt19937 engine(11);
  const Points<T, D> spread = zorlo_test::uniform_points<T, D>(500, 3);
  struct Case {
    const char* name;
    Points<T, D> target, source;
  };
  std::array<T, D> origin{}, one;
  one.fill(T(0.25));
  const std::vector<Case> cases = {
      {"one source, one target", {one}, {origin}},
      {"20 000 sources at one point", spread, Points<T, D>(20000, one)},
      {"every target at one point", Points<T, D>(3000, one), spread},
  };
  for (const Case& c : cases) {
    const std::vector<T> weight = weights_for<T, D>(c.source, engine);
    zorlo::ZORLO<T, D> solver;
    solver.set_poly_ord(4);
    std::vector<T> exact, fast;
    solver.exact(c.target, weight, c.source, exact);
    solver.set_solver_type("adaptive_fmm");
    solver.set_leaf_size(16);
    solver.solve(c.target, weight, c.source, fast);
    EXPECT_LT(relative_error(fast, exact), kBound<T>) << c.name;
  }
}

// A kernel that is not a function of x - y goes through one translation
// matrix per pair; declared one, through the shared matrices.
TYPED_TEST(AdaptiveFmm, AnyKernelWithEitherTranslation) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  using Point = std::array<T, D>;
  std::mt19937 engine(5);
  Points<T, D> source = distributions<T, D>()[1].draw(4000, engine);
  const Points<T, D> target(source.begin() + 2500, source.end());
  source.resize(2500);
  const std::vector<T> weight = weights_for<T, D>(source, engine);
  const auto smooth = [](const Point& x, const Point& y) {
    T r2 = 0;
    for (unsigned k = 0; k < D; ++k) r2 += (x[k] - y[k]) * (x[k] - y[k]);
    return T(1) / (T(0.01) + r2);
  };
  const auto shifted = [](const Point& x, const Point& y) {
    T r2 = 0;
    for (unsigned k = 0; k < D; ++k) r2 += (x[k] - y[k]) * (x[k] - y[k]);
    return (T(1) + T(0.1) * x[0]) / std::sqrt(T(0.01) + r2);
  };
  struct Case {
    const char* name;
    std::function<T(const Point&, const Point&)> kernel;
    int trans_sym_flag;
  };
  for (const Case& c : {Case{"x - y, shared", smooth, 1}, Case{"x - y, per pair", smooth, 0},
                        Case{"not x - y", shifted, 0}}) {
    zorlo::ZORLO<T, D> solver;
    solver.set_fn(c.kernel);
    solver.set_poly_ord(4);
    solver.set_trans_sym_flag(c.trans_sym_flag);
    std::vector<T> exact, fast;
    solver.exact(target, weight, source, exact);
    solver.set_solver_type("adaptive_fmm");
    solver.set_leaf_size(30);
    solver.solve(target, weight, source, fast);
    EXPECT_LT(relative_error(fast, exact), kBound<T>) << c.name;
  }
}

// The engine as a plan uses it: several weight columns in one pass, and kept
// kernel values, give each column's single-column sums up to rounding; one
// column without kept values is the solve itself, bit for bit.
TYPED_TEST(AdaptiveFmm, ColumnsAndKeptValuesGiveTheSolveSums) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  using Point = std::array<T, D>;
  std::mt19937 engine(9);
  Points<T, D> source = distributions<T, D>()[3].draw(2500, engine);
  const Points<T, D> target(source.begin() + 1500, source.end());
  source.resize(1500);
  constexpr std::size_t kColumns = 3;
  std::vector<T> weights;
  for (std::size_t c = 0; c < kColumns; ++c) {
    const std::vector<T> column = weights_for<T, D>(source, engine);
    weights.insert(weights.end(), column.begin(), column.end());
  }
  const auto smooth = [](const Point& x, const Point& y) {
    T r2 = 0;
    for (unsigned k = 0; k < D; ++k) r2 += (x[k] - y[k]) * (x[k] - y[k]);
    return T(1) / (T(0.01) + r2);
  };
  const double rounding = sizeof(T) == 4 ? 1e-5 : 1e-12;
  for (bool default_kernel : {true, false}) {
    for (int trans_sym_flag : {0, 1}) {
      zorlo::ZORLO<T, D> solver;
      if (!default_kernel) solver.set_fn(smooth);
      solver.set_poly_ord(3);
      solver.set_trans_sym_flag(trans_sym_flag);
      solver.set_leaf_size(30);
      zorlo::SolveSettings<T, D> settings(solver);
      Point origin;
      T length;
      solver.get_origin_and_length(target, source, origin, length);
      zorlo::adaptive::PreparedTree<T, D> prepared;
      prepared.leaf_size = 30;
      zorlo::adaptive::AdaptiveFmm<T, D> fmm(settings, target, source, origin, length,
                                            std::move(prepared));
      typename zorlo::adaptive::AdaptiveFmm<T, D>::Times times;
      const std::size_t M = target.size(), N = source.size();

      std::vector<std::vector<T>> single(kColumns, std::vector<T>(M));
      for (std::size_t c = 0; c < kColumns; ++c) {
        fmm.apply(weights.data() + c * N, 1, single[c].data(), times);
      }
      std::vector<T> solved;
      solver.adaptive_fmm(target, std::vector<T>(weights.begin(), weights.begin() + N), source,
                          solved);
      EXPECT_EQ(single[0], solved);

      std::vector<T> together(kColumns * M);
      fmm.apply(weights.data(), kColumns, together.data(), times);
      EXPECT_EQ(fmm.keep_values(0), 0u);
      EXPECT_GT(fmm.keep_values(std::size_t(1) << 30), 0u);
      std::vector<T> kept(kColumns * M);
      fmm.apply(weights.data(), kColumns, kept.data(), times);
      for (std::size_t c = 0; c < kColumns; ++c) {
        const std::vector<T> column(together.begin() + c * M, together.begin() + (c + 1) * M);
        const std::vector<T> kept_column(kept.begin() + c * M, kept.begin() + (c + 1) * M);
        EXPECT_LT(relative_error(column, single[c]), rounding) << c;
        EXPECT_LT(relative_error(kept_column, single[c]), rounding) << c;
      }
    }
  }
}

// A plan's apply of many columns: each column is its one-column apply bit
// for bit, also where the columns split the translations into several
// blocks of boxes (fewer boxes per block the more columns) and the kept
// products into several tiles of columns; no column at all writes nothing.
TYPED_TEST(AdaptiveFmm, ManyColumnsAreEachTheirOneColumnApply) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  const auto target = zorlo_test::uniform_points<T, D>(3000, 3);
  const auto source = zorlo_test::uniform_points<T, D>(2800, 4);
  constexpr std::size_t kColumns = 40;
  std::mt19937 engine(6);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::vector<T> weights(source.size() * kColumns);
  for (T& w : weights) w = T(uniform(engine));
  zorlo::ZORLO<T, D> solver;
  solver.set_solver_type("adaptive_fmm");
  solver.set_poly_ord(2);
  solver.set_leaf_size(16);
  const auto plan = solver.plan(target, source);
  const std::size_t M = target.size(), N = source.size();
  std::vector<T> together(M * kColumns), one(M);
  plan->apply(weights.data(), 0, together.data());
  EXPECT_TRUE(std::all_of(together.begin(), together.end(), [](T v) { return v == 0; }));
  plan->apply(weights.data(), kColumns, together.data());
  for (std::size_t c = 0; c < kColumns; ++c) {
    plan->apply(weights.data() + c * N, 1, one.data());
    EXPECT_TRUE(std::equal(one.begin(), one.end(), together.begin() + c * M)) << "column " << c;
  }
}

TEST(AdaptiveFmmSettings, LeafSizeIsChosenAndStoredAndPhasesAreTimed) {
  zorlo::ZORLO<double, 3> solver;
  solver.set_solver_type("adaptive_fmm");
  solver.set_poly_ord(3);
  const auto points = zorlo_test::uniform_points<double, 3>(2000, 1);
  const std::vector<double> weight(1000, 1.0);
  std::vector<double> ans;
  solver.solve(points, weight, zorlo_test::uniform_points<double, 3>(1000, 2), ans);
  EXPECT_EQ(solver.get_leaf_size(), 128);
  for (const char* phase : {"tree", "P2M", "M2M", "M2L", "L2L", "L2P", "P2P",
                            "total time(adaptive_fmm)"}) {
    EXPECT_EQ(solver.times.count(phase), 1u) << phase;
  }
  solver.set_leaf_size(50);
  solver.solve(points, zorlo_test::uniform_points<double, 3>(1000, 2), ans);
  EXPECT_EQ(solver.get_leaf_size(), 50);
}

// Regression: a tree of one leaf built its transfer tables (3 GB at
// poly_ord 16 in 3-D), though nothing is ever translated; at poly_ord 60
// they would take terabytes and were refused. Such a tree is its direct sum.
TEST(AdaptiveFmmSettings, OneLeafTreeBuildsNothingItDoesNotUse) {
  zorlo::ZORLO<double, 3> solver;
  solver.set_solver_type("adaptive_fmm");
  solver.set_poly_ord(60);
  solver.set_leaf_size(1000);
  const auto target = zorlo_test::uniform_points<double, 3>(300, 5);
  const auto source = zorlo_test::uniform_points<double, 3>(300, 6);
  const std::vector<double> weight(source.size(), 1.0);
  std::vector<double> exact, ans, planned(target.size());
  solver.exact(target, weight, source, exact);
  solver.solve(target, weight, source, ans);
  EXPECT_LT(relative_error(ans, exact), 1e-14);
  solver.plan(target, source)->apply(weight.data(), 1, planned.data());
  EXPECT_LT(relative_error(planned, exact), 1e-14);
}

TEST(AdaptiveFmmSettings, RefusesBadInputBeforeAnyKernelCall) {
  zorlo::ZORLO<double, 2> solver;
  solver.set_solver_type("adaptive_fmm");
  int calls = 0;
  solver.set_fn([&calls](const std::array<double, 2>&, const std::array<double, 2>&) {
    ++calls;
    return 1.0;
  });
  const auto points = zorlo_test::uniform_points<double, 2>(100, 1);
  std::vector<double> ans;
  try {
    solver.solve(points, std::vector<double>(10, 1.0), points, ans);
    ADD_FAILURE() << "short weights accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "adaptive_fmm: 10 weights for 100 sources; the weight vector must hold one "
                 "entry per source");
  }
  auto bad = points;
  bad[7][1] = std::nan("");
  EXPECT_ANY_THROW(solver.solve(bad, points, ans));
  EXPECT_EQ(calls, 0);
}

}  // namespace

// A float tree stopped at level 12 of the cube wherever it was: a cluster at
// the origin of space with far outliers then sat in leaves of thousands of
// points (10^6 Plummer points took 110 s instead of 4). Where the
// coordinates are small, their ulps are too, and the boxes go on splitting.
// A tree coarsened to a larger leaf size is, box for box and point for
// point, the tree built for that leaf size.
TYPED_TEST(AdaptiveFmm, CoarsenedTreeIsTheTreeBuiltForItsLeafSize) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  using Tree = zorlo::adaptive::AdaptiveTree<T, D>;
  for (const auto& distribution : distributions<T, D>()) {
    std::mt19937 engine(17);
    const Points<T, D> source = distribution.draw(3000, engine);
    const Points<T, D> target = distribution.draw(2000, engine);
    zorlo::ZORLO<T, D> solver;
    std::array<T, D> origin;
    T length;
    solver.get_origin_and_length(target, source, origin, length);
    const zorlo::SolveSettings<T, D> settings(solver);
    for (const std::size_t leaf_size : {std::size_t(20), std::size_t(64), std::size_t(5000)}) {
      const Tree built(settings, target, source, origin, length, leaf_size);
      const Tree coarsened(Tree(settings, target, source, origin, length, 6), leaf_size);
      const std::string where =
          std::string(distribution.name) + " leaf_size " + std::to_string(leaf_size);
      ASSERT_EQ(coarsened.box_count(), built.box_count()) << where;
      ASSERT_EQ(coarsened.levels(), built.levels()) << where;
      for (int l = 0; l <= built.levels(); ++l) {
        EXPECT_EQ(coarsened.level_begin(l), built.level_begin(l)) << where;
      }
      for (std::size_t b = 0; b < built.box_count(); ++b) {
        const auto &x = coarsened.boxes()[b], &y = built.boxes()[b];
        EXPECT_TRUE(x.level == y.level && x.index == y.index && x.parent == y.parent &&
                    x.first_child == y.first_child && x.child_count == y.child_count &&
                    x.sources.begin == y.sources.begin && x.sources.end == y.sources.end &&
                    x.targets.begin == y.targets.begin && x.targets.end == y.targets.end)
            << where << " box " << b;
      }
      EXPECT_EQ(coarsened.target_order(), built.target_order()) << where;
      EXPECT_EQ(coarsened.source_order(), built.source_order()) << where;
      const auto& root = built.boxes()[0];
      for (std::size_t r = 0; r < target.size(); ++r) {
        ASSERT_EQ(coarsened.target_reference(r, root), built.target_reference(r, root)) << where;
      }
      for (std::size_t r = 0; r < source.size(); ++r) {
        ASSERT_EQ(coarsened.source_reference(r, root), built.source_reference(r, root)) << where;
      }
    }
  }
}

// A tree built on threads, its large boxes split in chunks of their points:
// every box holds the points that lie in it, in input order (each split a
// stable sort), the same for every thread count.
TYPED_TEST(AdaptiveFmm, TreeOfManyPointsHoldsEachPointInItsBoxInInputOrderOnEveryThreadCount) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  using Tree = zorlo::adaptive::AdaptiveTree<T, D>;
  std::mt19937 engine(23);
  // Clustered: a few boxes hold most of the points, on several levels.
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  Points<T, D> source(45000), target(38000);
  for (Points<T, D>* points : {&source, &target}) {
    for (auto& p : *points) {
      for (T& x : p) x = static_cast<T>(std::pow(uniform(engine), 3.0));
    }
  }
  zorlo::ZORLO<T, D> solver;
  std::array<T, D> origin;
  T length;
  solver.get_origin_and_length(target, source, origin, length);
  const std::size_t leaf_size = 40;
  solver.set_num_threads(1);
  const Tree one(zorlo::SolveSettings<T, D>(solver), target, source, origin, length, leaf_size);
  auto holds = [&](const Points<T, D>& points, const zorlo::UnfilledVector<std::size_t>& order,
                   const zorlo::adaptive::TreeBox<D>& box, zorlo::adaptive::Range range) {
    for (std::size_t r = range.begin; r < range.end; ++r) {
      if (box.is_leaf() && r + 1 < range.end && order[r] > order[r + 1]) return false;
      for (unsigned k = 0; k < D; ++k) {
        const double at = (double(points[order[r]][k]) - double(origin[k])) / double(length);
        const double cell = std::min(std::floor(std::ldexp(at, box.level)),
                                     std::ldexp(1.0, box.level) - 1);
        if (cell != double(box.index[k])) return false;
      }
    }
    return true;
  };
  for (std::size_t b = 0; b < one.box_count(); ++b) {
    const auto& box = one.boxes()[b];
    EXPECT_TRUE(holds(source, one.source_order(), box, box.sources)) << "box " << b;
    EXPECT_TRUE(holds(target, one.target_order(), box, box.targets)) << "box " << b;
  }
  for (int threads : {2, 3}) {
    solver.set_num_threads(threads);
    const Tree many(zorlo::SolveSettings<T, D>(solver), target, source, origin, length,
                    leaf_size);
    ASSERT_EQ(many.box_count(), one.box_count()) << threads;
    for (std::size_t b = 0; b < one.box_count(); ++b) {
      const auto &x = many.boxes()[b], &y = one.boxes()[b];
      EXPECT_TRUE(x.level == y.level && x.index == y.index && x.parent == y.parent &&
                  x.first_child == y.first_child && x.child_count == y.child_count &&
                  x.sources.begin == y.sources.begin && x.sources.end == y.sources.end &&
                  x.targets.begin == y.targets.begin && x.targets.end == y.targets.end)
          << threads << " threads, box " << b;
    }
    EXPECT_EQ(many.source_order(), one.source_order()) << threads;
    EXPECT_EQ(many.target_order(), one.target_order()) << threads;
  }
}

TEST(AdaptiveTree, FloatClusterAtTheOriginSplitsBelowTheCubesPrecisionLevel) {
  std::mt19937 engine(5);
  std::normal_distribution<float> normal(0.0f, 1e-3f);
  Points<float, 3> points(4000);
  for (auto& p : points) {
    for (float& x : p) x = normal(engine);
  }
  points[0] = {1e4f, 1e4f, 1e4f};
  points[1] = {-1e4f, -1e4f, -1e4f};
  const std::array<float, 3> origin{-1e4f, -1e4f, -1e4f};
  const std::size_t leaf_size = 64;
  const zorlo::adaptive::AdaptiveTree<float, 3> tree(
      zorlo::SolveSettings<float, 3>(zorlo::ZORLO<float, 3>()), points, points, origin, 2e4f,
      leaf_size);
  std::size_t largest = 0;
  for (const auto& box : tree.boxes()) {
    if (box.is_leaf()) largest = std::max(largest, box.sources.size());
  }
  EXPECT_LE(largest, leaf_size);

  const std::vector<float> weight(points.size(), 1.0f);
  zorlo::ZORLO<float, 3> solver;
  solver.set_skip_coincident(1);
  std::vector<float> exact, fast;
  solver.exact(points, weight, points, exact);
  solver.set_solver_type("adaptive_fmm");
  solver.set_poly_ord(4);
  solver.set_leaf_size(static_cast<int>(leaf_size));
  solver.solve(points, weight, points, fast);
  EXPECT_LT(relative_error(fast, exact), 1e-4);
}

// A cluster's sums depended on where it sat: the tree placed points in deep
// boxes from (x - origin) / L in one double, and the nodes of those boxes in
// space to a few ulps, 2^-27 of a box's side; this cluster at 1000 + x erred
// 4e-12 in 1-D and 2e-12 in 2-D where at x it errs 2e-15. Every placement of
// one cluster must meet the bound of its order.
template <unsigned D>
void expect_the_same_accuracy_wherever_a_cluster_lies(unsigned int poly_ord, double bound) {
  std::mt19937 engine(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Points packed toward 0 on every scale down to e^-30, and one point at 1
  // that spans the cube.
  Points<double, D> cluster(2000);
  for (auto& p : cluster) {
    const double radius = std::exp(-30 * u(engine));
    for (double& x : p) x = radius * u(engine);
  }
  cluster[0].fill(1.0);
  const std::vector<double> weight = weights_for<double, D>(cluster, engine);
  const struct {
    const char* name;
    double shift, sign;
  } placements[] = {
      {"at the origin of space", 0.0, 1.0},
      {"at the far end of a cube that starts below 0", 0.6, -1.0},
      {"at 1000", 1000.0, 1.0},
      {"at -1000, mirrored", -1000.0, -1.0},
  };
  for (const auto& placement : placements) {
    Points<double, D> points = cluster;
    for (auto& p : points) {
      for (double& x : p) x = placement.shift + placement.sign * x;
    }
    zorlo::ZORLO<double, D> solver;
    solver.set_skip_coincident(1);
    std::vector<double> exact, fast;
    solver.exact(points, weight, points, exact);
    solver.set_solver_type("adaptive_fmm");
    solver.set_poly_ord(static_cast<int>(poly_ord));
    solver.solve(points, weight, points, fast);
    EXPECT_LT(relative_error(fast, exact), bound) << "D = " << D << ", cluster " << placement.name;
  }
}

TEST(AdaptiveFmmPlacement, EveryPlacementOfAClusterMeetsTheBoundOfItsOrder) {
  expect_the_same_accuracy_wherever_a_cluster_lies<1>(20, 1e-14);
  expect_the_same_accuracy_wherever_a_cluster_lies<2>(14, 1e-14);
  expect_the_same_accuracy_wherever_a_cluster_lies<3>(8, 1e-14);
}
