// The fast solvers "fmm", "tree" and "nrnmm": the Depth and nrn_N they
// choose and keep, their timing entries, and sums without sources.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "driver_fixture.hpp"

namespace {

using namespace zorlo_test;

// ---------------------------------------------------------------- defaults

TYPED_TEST(DriverTest, DefaultDepthFromTargetCountIsStoredAndKept) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  // ln(1000) = 6.9: D = 1 gives 7, D = 2 gives 4, D = 3 gives 3.
  const int expected = D == 1 ? 7 : D == 2 ? 4 : 3;
  // Only the number of targets sets the default Depth; eight sources keep the solve cheap.
  const auto target = this->random_points(1000, 1);
  const auto source = this->random_points(8, 2);
  const std::vector<T> w(source.size(), T(1));
  for (Solver s : {Solver::fmm, Solver::tree}) {
    ZORLO<T, D> z;
    std::vector<T> ans;
    this->run(z, s, target, w, source, ans);
    EXPECT_EQ(z.Depth, expected) << this->name() << " " << solver_name(s);
    // ln(10000) = 9.2 would give 10, 5 and 4 for D = 1, 2, 3, each different from the stored
    // value. An unchanged Depth therefore proves that the second solve did not choose again.
    const auto more = this->random_points(10000, 3);
    this->run(z, s, more, w, source, ans);
    EXPECT_EQ(z.Depth, expected) << this->name() << " " << solver_name(s) << " second solve";
    EXPECT_EQ(ans.size(), more.size());

    ZORLO<T, D> empty;
    // A Depth of 0 asks for the default. With no targets the logarithm has no finite value, so the
    // result has to be held at the minimum of 1.
    empty.set_Depth(0);
    std::vector<T> none(3, T(7));
    this->run(empty, s, {}, w, source, none);
    EXPECT_EQ(empty.Depth, 1) << this->name() << " " << solver_name(s) << " no targets";
    EXPECT_TRUE(none.empty());
  }
}

// The expected depths agree with ln(targets) / D rounded up, but at least 1. For D = 3, ln(20) / 3
// = 0.999 gives 1 and ln(21) / 3 = 1.015 gives 2; one target has ln(1) = 0 and is raised to 1.
TEST(DriverDefaults, DepthThresholds) {
  struct Case {
    unsigned dim;
    std::size_t targets;
    int depth;
  };
  const Case cases[] = {{3, 20, 1}, {3, 21, 2}, {3, 403, 2}, {3, 404, 3}, {1, 1, 1},
                        {1, 2, 1},  {1, 3, 2},  {1, 8, 3},   {2, 7, 1},   {2, 8, 2},
                        {2, 54, 2}, {2, 55, 3}};
  // D is a template argument, so the run-time dimension has to pick one of three instantiations.
  for (const Case& c : cases) {
    int depth = 0;
    if (c.dim == 1) {
      ZORLO<double, 1> z;
      std::vector<double> ans;
      // All targets sit on one spot, which shows that the default depends on their count and not
      // on how they are spread.
      z.fmm(std::vector<std::array<double, 1>>(c.targets, {0.5}), {{0.0}}, ans);
      depth = z.Depth;
    } else if (c.dim == 2) {
      ZORLO<double, 2> z;
      std::vector<double> ans;
      z.tree(std::vector<std::array<double, 2>>(c.targets, {0.5, 0.5}), {{0.0, 0.0}}, ans);
      depth = z.Depth;
    } else {
      ZORLO<float, 3> z;
      std::vector<float> ans;
      z.fmm(std::vector<std::array<float, 3>>(c.targets, {0.5f, 0.5f, 0.5f}), {{0, 0, 0}}, ans);
      depth = z.Depth;
    }
    EXPECT_EQ(depth, c.depth) << "D=" << c.dim << " targets=" << c.targets;
  }
}

// The expected sizes agree with sqrt(3 * N^(1/D)) rounded up, at least 1. Two sources give sqrt(6)
// = 2.4, so 3, for D = 1, but sqrt(3.78) = 1.9, so 2, for D = 3.
TYPED_TEST(DriverTest, DefaultGridSizeFromSourceCountIsStoredAndKept) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  struct Case {
    std::size_t sources;
    int grid;
  };
  std::vector<Case> cases = {{0, 1}, {1, 2}, {2, D == 3 ? 2 : 3}};
  // 100 sources on a line and 10000 in a plane both have N^(1/D) = 100, hence sqrt(300) = 17.3 and
  // a grid of 18.
  if (D == 1) cases.push_back({100, 18});
  if (D == 2) cases.push_back({10000, 18});
  if (D == 3) cases.push_back({1000, 6});
  const auto target = this->random_points(1, 4);
  for (const Case& c : cases) {
    ZORLO<T, D> z;
    const auto source = this->random_points(c.sources, 5);
    std::vector<T> ans;
    z.nrnmm(target, source, ans);
    EXPECT_EQ(z.nrn_N, c.grid) << this->name() << " sources=" << c.sources;
    // At least 40 sources, enough for the rule to give a larger grid in every case, so a second
    // choice would show. The grid of 1 chosen for no sources is kept too.
    z.nrnmm(target, this->random_points(c.sources * 10 + 40, 6), ans);
    EXPECT_EQ(z.nrn_N, c.grid) << this->name() << " sources=" << c.sources << " second solve";
  }
}

// ---------------------------------------------------------------- timing and empty input

TYPED_TEST(DriverTest, TimingKeysPerSolver) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Keys = std::vector<std::string>;
  // The keys are compared in the order in which times yields them, so the expected lists below
  // must stay alphabetical.
  auto keys = [](const ZORLO<T, D>& z) {
    Keys k;
    for (const auto& entry : z.times) k.push_back(entry.first);
    return k;
  };
  const auto target = this->random_points(60, 7);
  const auto source = this->random_points(50, 8);
  std::vector<T> ans;
  struct Case {
    Solver solver;
    int parameter;  // Depth, or nrn_N for "nrnmm"
    Keys keys;
  };
  // "fmm" records all six steps even at Depth 1. "tree" gains M2M only at Depth 4, and "nrnmm" has
  // no M2P entry at 1 or 2, where every box of the grid touches every other.
  const Case cases[] = {
      {Solver::fmm, 1, {"L2L", "L2P", "M2L", "M2M", "P2M", "P2P"}},
      {Solver::fmm, 4, {"L2L", "L2P", "M2L", "M2M", "P2M", "P2P"}},
      {Solver::tree, 2, {"M2P", "P2M", "P2P"}},
      {Solver::tree, 3, {"M2P", "P2M", "P2P"}},
      {Solver::tree, 4, {"M2M", "M2P", "P2M", "P2P"}},
      {Solver::nrnmm, 1, {"P2M", "P2P"}},
      {Solver::nrnmm, 2, {"P2M", "P2P"}},
      {Solver::nrnmm, 4, {"M2P", "P2M", "P2P"}},
  };
  for (const Case& c : cases) {
    ZORLO<T, D> z;
    // Both settings are given, so no branch on the solver is needed. The solver is new for each
    // case because entries of an earlier solve would spoil the key list.
    z.set_Depth(c.parameter);
    z.set_nrn_N(c.parameter);
    this->run(z, c.solver, target, source, ans);
    EXPECT_EQ(keys(z), c.keys) << this->name() << " " << solver_name(c.solver)
                               << " parameter=" << c.parameter;
    // Zero is allowed, since a step can be shorter than the clock resolves.
    for (const auto& entry : z.times) EXPECT_GE(entry.second, 0.0) << entry.first;
  }
}

TYPED_TEST(DriverTest, NoSourcesGiveZerosAndNoTiming) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = this->random_points(5, 9);
  for (Solver s : kSolvers) {
    ZORLO<T, D> z;
    std::vector<T> ans(2, T(3));
    // The weights are not examined when there is nothing to sum.
    this->run(z, s, target, std::vector<T>(4, T(1)), {}, ans);
    // The two old threes must go and ans must grow to five. Four weights without sources pass
    // here, whereas solve with "exact" refuses such a mismatch.
    EXPECT_EQ(ans, std::vector<T>(5, T(0))) << this->name() << " " << solver_name(s);
    EXPECT_TRUE(z.times.empty()) << this->name() << " " << solver_name(s);
  }
}

}  // namespace
