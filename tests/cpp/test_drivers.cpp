// The fast solvers "fmm", "tree" and "nrnmm": chosen Depth and nrn_N,
// timing entries, agreement with the direct sum, the number of kernel
// calls, the weight-count errors and the refusals of unusable input.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "expect_fatal.hpp"
#include "zorlo.hpp"

namespace {

using zorlo::ZORLO;

// Checks the three fast solvers for float and double in one to three dimensions. Instance carries
// a value type and a dimension into the DriverTest fixture, which supplies seeded points, a
// uniform way to call any solver, a long double reference sum and its own box arithmetic. The
// tests use these to check stored defaults, timing keys, accuracy, summation order, kernel call
// counts and refusals. Settings have to be made before a solve, and a default Depth or nrn_N
// chosen by the first solve stays with that object, which is why the tests of defaults build a new
// solver for each case.
template <typename T, unsigned D>
struct Instance {
  using Value = T;
  static constexpr unsigned dim = D;
};

enum class Solver { fmm, tree, nrnmm };
// The tests loop over this list, so a further solver needs an entry here, a branch in both run
// overloads and a name in solver_name, which calls anything other than fmm and tree "nrnmm".
const Solver kSolvers[] = {Solver::fmm, Solver::tree, Solver::nrnmm};

const char* solver_name(Solver s) {
  return s == Solver::fmm ? "fmm" : s == Solver::tree ? "tree" : "nrnmm";
}

// Holds no mutable state: the helpers are static, so tests share nothing through the fixture.
// Tests reach them through this-> and TestFixture:: because the base class depends on the type
// parameter.
template <typename P>
class DriverTest : public ::testing::Test {
 protected:
  using T = typename P::Value;
  static constexpr unsigned D = P::dim;
  using Point = std::array<T, D>;
  using Points = std::vector<Point>;
  static constexpr bool is_float = std::is_same<T, float>::value;

  static std::string name() {
    return std::string(is_float ? "float" : "double") + " D=" + std::to_string(D);
  }

  // count points uniform in [0, 1]^D.
  static Points random_points(std::size_t count, unsigned seed) {
    // The same seed gives the same points on every call. Coordinates are drawn in double and then
    // converted, so the float and double instances see the same positions up to rounding.
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    Points points(count);
    for (Point& p : points) {
      for (unsigned k = 0; k < D; ++k) p[k] = T(uniform(engine));
    }
    return points;
  }

  // Weights lie between 0.5 and 1.5. Being positive, they cannot cancel in a sum, which keeps the
  // relative tolerances of the tests meaningful.
  static std::vector<T> random_weights(std::size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(0.5, 1.5);
    std::vector<T> w(count);
    for (T& v : w) v = T(uniform(engine));
    return w;
  }

  static void run(ZORLO<T, D>& z, Solver s, const Points& target, const std::vector<T>& w,
                  const Points& source, std::vector<T>& ans) {
    if (s == Solver::fmm) z.fmm(target, w, source, ans);
    if (s == Solver::tree) z.tree(target, w, source, ans);
    if (s == Solver::nrnmm) z.nrnmm(target, w, source, ans);
  }

  static void run(ZORLO<T, D>& z, Solver s, const Points& target, const Points& source,
                  std::vector<T>& ans) {
    if (s == Solver::fmm) z.fmm(target, source, ans);
    if (s == Solver::tree) z.tree(target, source, ans);
    if (s == Solver::nrnmm) z.nrnmm(target, source, ans);
  }

  // The direct sum with 1/|x - y| in long double.
  static std::vector<long double> reference(const Points& target, const std::vector<T>& w,
                                            const Points& source) {
    std::vector<long double> ref(target.size(), 0.0L);
    for (std::size_t i = 0; i < target.size(); ++i) {
      for (std::size_t j = 0; j < source.size(); ++j) {
        long double r2 = 0;
        for (unsigned k = 0; k < D; ++k) {
          const long double d = (long double)target[i][k] - (long double)source[j][k];
          r2 += d * d;
        }
        // A source on top of a target would divide by zero here, so the two sets must share no
        // point; the caller draws them with different seeds.
        ref[i] += (long double)w[j] / std::sqrt(r2);
      }
    }
    return ref;
  }

  // |ans - ref|_2 / |ref|_2.
  static double relative_error(const std::vector<T>& ans, const std::vector<long double>& ref) {
    // The loop follows ref, so ans needs at least as many entries. An empty reference gives 0/0, a
    // NaN that fails the caller's EXPECT_LT.
    long double num = 0, den = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
      const long double d = (long double)ans[i] - ref[i];
      num += d * d;
      den += ref[i] * ref[i];
    }
    return double(std::sqrt(num / den));
  }

  // The box of one coordinate on a level of m boxes, as the solvers locate points.
  static int locate(T x, T origin, T h, int m) {
    // A point on the upper face would get index m, so it is pulled into the last box: with origin
    // 0, h = 0.25 and m = 4, x = 1 gives 4 and becomes 3. There is no lower clamp, because origin
    // must not exceed x. The division must round as the solvers' does, or points near a face land
    // in another box.
    return std::min(m - 1, static_cast<int>((x - origin) / h));
  }

  static std::array<int, D> box_of(const Point& x, const Point& origin, T h, int m) {
    std::array<int, D> b;
    for (unsigned k = 0; k < D; ++k) b[k] = locate(x[k], origin[k], h, m);
    return b;
  }

  // Boxes that meet at a face, edge or corner count, and so does a box with itself.
  static bool adjacent(const std::array<int, D>& a, const std::array<int, D>& b) {
    for (unsigned k = 0; k < D; ++k) {
      if (std::abs(a[k] - b[k]) > 1) return false;
    }
    return true;
  }

  // Size of the interaction list of box b with m boxes per side: the
  // children of the parent's neighbours less the neighbours of b.
  static std::uint64_t interaction_count(const std::array<int, D>& b, int m) {
    // m must be even, since boxes are paired under parents. The counts multiply over the axes and
    // are subtracted only at the end: for m = 8 and b = (2, 2), each axis has candidates 0 to 5
    // and near boxes 1 to 3, giving 36 - 9 = 27.
    std::uint64_t candidates = 1, near = 1;
    for (unsigned k = 0; k < D; ++k) {
      const int p = b[k] / 2;
      const int lo = 2 * std::max(p - 1, 0);
      const int hi = 2 * std::min(p + 1, m / 2 - 1) + 1;
      candidates *= std::uint64_t(hi - lo + 1);
      near *= std::uint64_t(std::min(b[k] + 1, hi) - std::max(b[k] - 1, lo) + 1);
    }
    return candidates - near;
  }

  // Number of (target, source) pairs whose boxes touch on a grid of m boxes.
  static std::uint64_t near_pairs(const Points& target, const Points& source,
                                  const Point& origin, T h, int m) {
    // Each target is tested against each source, and the bool from adjacent adds 0 or 1. On the
    // finest level this is the number of direct kernel calls.
    std::uint64_t count = 0;
    for (const Point& x : target) {
      const std::array<int, D> bx = box_of(x, origin, h, m);
      for (const Point& y : source) count += adjacent(bx, box_of(y, origin, h, m));
    }
    return count;
  }
};

using Instances = ::testing::Types<Instance<float, 1>, Instance<double, 1>, Instance<float, 2>,
                                   Instance<double, 2>, Instance<float, 3>, Instance<double, 3>>;
TYPED_TEST_SUITE(DriverTest, Instances);

// ---------------------------------------------------------------- defaults

TYPED_TEST(DriverTest, DefaultDepthFromTargetCountIsStoredAndKept) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  // ln(1000) = 6.9: D = 1 gives 7, D = 2 gives 4, D = 3 gives 3.
  const int expected = D == 1 ? 7 : D == 2 ? 4 : 3;
  // Only 8 sources against 1000 targets, so a Depth taken from the source count would show: ln(8)
  // = 2.08 would give 3 in one dimension instead of 7.
  const auto target = this->random_points(1000, 1);
  const auto source = this->random_points(8, 2);
  const std::vector<T> w(source.size(), T(1));
  for (Solver s : {Solver::fmm, Solver::tree}) {
    ZORLO<T, D> z;
    std::vector<T> ans;
    this->run(z, s, target, w, source, ans);
    EXPECT_EQ(z.Depth, expected) << this->name() << " " << solver_name(s);
    // Ten times the targets would raise a fresh default, to 10, 5 and 4 for D = 1, 2 and 3. An
    // unchanged Depth shows that the second solve uses the stored value.
    const auto more = this->random_points(10000, 3);
    this->run(z, s, more, w, source, ans);
    EXPECT_EQ(z.Depth, expected) << this->name() << " " << solver_name(s) << " second solve";
    EXPECT_EQ(ans.size(), more.size());

    // With no targets the logarithm has no finite value, yet Depth must become 1. The three old
    // entries in none must be removed too.
    ZORLO<T, D> empty;
    empty.set_Depth(0);
    std::vector<T> none(3, T(7));
    this->run(empty, s, {}, w, source, none);
    EXPECT_EQ(empty.Depth, 1) << this->name() << " " << solver_name(s) << " no targets";
    EXPECT_TRUE(none.empty());
  }
}

// A plain TEST, since each row names its own dimension. D is a template argument, so a run-time
// dim has to pick one of three written-out solver types.
TEST(DriverDefaults, DepthThresholds) {
  struct Case {
    unsigned dim;
    std::size_t targets;
    int depth;
  };
  // In these rows Depth is ln(targets) / D rounded up, with a minimum of 1. Neighbouring counts
  // straddle a step: for D = 3, ln(20) / 3 = 0.999 gives 1 and ln(21) / 3 = 1.015 gives 2. For D =
  // 2, 54 targets give 1.994 and 55 give 2.004.
  const Case cases[] = {{3, 20, 1}, {3, 21, 2}, {3, 403, 2}, {3, 404, 3}, {1, 1, 1},
                        {1, 2, 1},  {1, 3, 2},  {1, 8, 3},   {2, 7, 1},   {2, 8, 2},
                        {2, 54, 2}, {2, 55, 3}};
  for (const Case& c : cases) {
    int depth = 0;
    if (c.dim == 1) {
      ZORLO<double, 1> z;
      std::vector<double> ans;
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

TYPED_TEST(DriverTest, DefaultGridSizeFromSourceCountIsStoredAndKept) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  struct Case {
    std::size_t sources;
    int grid;
  };
  std::vector<Case> cases = {{0, 1}, {1, 2}, {2, D == 3 ? 2 : 3}};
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
    // Another source count, for example 10040 after 1000, must leave the stored size alone.
    z.nrnmm(target, this->random_points(c.sources * 10 + 40, 6), ans);
    EXPECT_EQ(z.nrn_N, c.grid) << this->name() << " sources=" << c.sources << " second solve";
  }
}

// ---------------------------------------------------------------- timing and empty input

TYPED_TEST(DriverTest, TimingKeysPerSolver) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Keys = std::vector<std::string>;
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
  // fmm reports all six stages even at Depth 1, where there is no far field. tree needs M2M only
  // from Depth 4, because at Depth 3 the finest level is already level 2, the coarsest one used.
  // nrnmm has no M2P for grids of 1 or 2, where every box touches every other.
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
    z.set_Depth(c.parameter);
    z.set_nrn_N(c.parameter);
    this->run(z, c.solver, target, source, ans);
    EXPECT_EQ(keys(z), c.keys) << this->name() << " " << solver_name(c.solver)
                               << " parameter=" << c.parameter;
    for (const auto& entry : z.times) EXPECT_GE(entry.second, 0.0) << entry.first;
  }
}

TYPED_TEST(DriverTest, NoSourcesGiveZerosAndNoTiming) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = this->random_points(5, 9);
  for (Solver s : kSolvers) {
    ZORLO<T, D> z;
    // Old contents of the wrong length and value: the result must be five zeros, so the solver has
    // to resize and overwrite them.
    std::vector<T> ans(2, T(3));
    // The weights are not examined when there is nothing to sum.
    this->run(z, s, target, std::vector<T>(4, T(1)), {}, ans);
    EXPECT_EQ(ans, std::vector<T>(5, T(0))) << this->name() << " " << solver_name(s);
    EXPECT_TRUE(z.times.empty()) << this->name() << " " << solver_name(s);
  }
}

// ---------------------------------------------------------------- results

TYPED_TEST(DriverTest, CoarseGridsAreTheDirectSum) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = this->random_points(70, 10);
  const auto source = this->random_points(90, 11);
  const auto w = this->random_weights(source.size(), 12);
  ZORLO<T, D> direct;
  std::vector<T> exact;
  direct.exact(target, w, source, exact);
  // With one or two boxes per side all boxes touch and nothing is interpolated. The terms match
  // those of exact, but rounding may differ, hence a tolerance near the precision of T.
  const T tol = this->is_float ? T(1e-5) : T(1e-13);
  for (Solver s : kSolvers) {
    for (int parameter : {1, 2}) {
      ZORLO<T, D> z;
      z.set_poly_ord(3);
      z.set_Depth(parameter);
      z.set_nrn_N(parameter);
      std::vector<T> ans(3, T(-5));
      this->run(z, s, target, w, source, ans);
      ASSERT_EQ(ans.size(), target.size());
      for (std::size_t i = 0; i < ans.size(); ++i) {
        EXPECT_NEAR(ans[i], exact[i], tol * std::abs(exact[i]))
            << this->name() << " " << solver_name(s) << " parameter=" << parameter
            << " target " << i;
      }
    }
  }
}

TYPED_TEST(DriverTest, AgreesWithTheDirectSum) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  // Depths with two or more M2L levels where the cost allows.
  const std::size_t count = D == 1 ? 600 : D == 2 ? 800 : 700;
  // Far-field levels run from 2 to depth - 1: three for D = 1, two for D = 2 and one for D = 3,
  // where the box count grows eightfold per level.
  const int depth = D == 1 ? 5 : D == 2 ? 4 : 3;
  const auto target = this->random_points(count, 13);
  const auto source = this->random_points(count, 14);
  const auto w = this->random_weights(count, 15);
  const auto ref = this->reference(target, w, source);
  // Measured: at most 3.2e-4 with poly_ord 2 and 4e-6 with poly_ord 4, in
  // float and double alike (interpolation, not rounding, dominates).
  struct Case {
    unsigned poly_ord;
    double bound;
  };
  // Each bound is about five times the measured error: 1.5e-3 against 3.2e-4, and 2e-5 against
  // 4e-6.
  const Case cases[] = {{2, 1.5e-3}, {4, 2e-5}};
  for (const Case& c : cases) {
    const double bound = c.bound;
    for (Solver s : kSolvers) {
      for (int flag : {0, 1}) {
        if (s != Solver::fmm && flag == 1) continue;
        ZORLO<T, D> z;
        z.set_poly_ord(c.poly_ord);
        z.set_Depth(depth);
        z.set_trans_sym_flag(flag);
        std::vector<T> ans;
        this->run(z, s, target, w, source, ans);
        const double err = this->relative_error(ans, ref);
        EXPECT_LT(err, bound) << this->name() << " " << solver_name(s)
                              << " poly_ord=" << c.poly_ord << " trans_sym_flag=" << flag;
      }
    }
  }
}

TYPED_TEST(DriverTest, UnitWeightFormEqualsWeightsOfOne) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = this->random_points(80, 16);
  const auto source = this->random_points(120, 17);
  for (Solver s : kSolvers) {
    ZORLO<T, D> a, b;
    for (ZORLO<T, D>* z : {&a, &b}) {
      z->set_Depth(D == 3 ? 3 : 4);
      z->set_nrn_N(5);
      z->set_poly_ord(2);
    }
    std::vector<T> three, four;
    this->run(a, s, target, source, three);
    this->run(b, s, target, std::vector<T>(source.size(), T(1)), source, four);
    // Multiplying by 1 is exact, so the two forms must agree bit for bit, not just within a
    // tolerance.
    EXPECT_EQ(three, four) << this->name() << " " << solver_name(s);
  }
}

// The solvers work box by box; each target must still add its terms in the
// order of the plain per-target loops, so the sums agree to the last bit.
TYPED_TEST(DriverTest, SameSumsAsPlainPerTargetLoops) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  using Points = typename TestFixture::Points;
  const auto target = this->random_points(90, 25);
  const auto source = this->random_points(110, 26);
  const auto w = this->random_weights(source.size(), 27);
  const int depth = D == 3 ? 3 : 4;
  const int grid = 6;
  auto smooth = [](const Point& x, const Point& y) {
    T r2 = 0;
    for (unsigned k = 0; k < D; ++k) r2 += (x[k] - y[k]) * (x[k] - y[k]);
    return T(1) / (T(1) + r2);
  };

  for (bool default_kernel : {true, false}) {
    ZORLO<T, D> z;
    if (!default_kernel) z.set_fn(smooth);
    z.set_poly_ord(2);
    z.set_Depth(depth);
    z.set_nrn_N(grid);
    Point origin;
    T L;
    z.get_origin_and_length(target, source, origin, L);

    // "tree": M2P on every level, then the near list of the finest level.
    const int R = 1 << (depth - 1);
    std::vector<typename ZORLO<T, D>::BoxWeights> multipole(depth);
    typename ZORLO<T, D>::BoxLists lists;
    Points nodes;
    // Fills the finest level and also yields the source indices per box and the nodes, which the
    // steps below use.
    z.P2M(w, source, R, origin, L / T(R), lists, multipole[depth - 1], nodes);
    // Moves weights from level c to c - 1 and stops at level 2. At depth 3 the finest level is
    // level 2 and the loop does not run.
    for (int c = depth - 1; c >= 3; --c) z.M2M(1u << c, nodes, multipole[c], multipole[c - 1]);
    std::vector<T> tree_ref(target.size(), T(0));
    // Coarse levels first, near field last: floating-point sums depend on the order, so the
    // reference must add in the solver's order.
    for (int l = 2; l < depth; ++l) {
      z.M2P(target, 1u << l, origin, L, nodes, multipole[l], tree_ref);
    }
    for (std::size_t i = 0; i < target.size(); ++i) {
      const std::array<int, D> b_i = this->box_of(target[i], origin, L / T(R), R);
      for (unsigned int b : z.exact_calc_box_indices(b_i, R)) {
        for (unsigned int j : lists[b]) tree_ref[i] += z.fn(target[i], source[j]) * w[j];
      }
    }

    // "fmm": the operators in their order, then the same near field.
    std::vector<std::vector<T>> fmm_ref(2);
    // The two M2L paths may round differently, so each flag gets its own reference.
    for (int trans_sym_flag : {0, 1}) {
      z.set_trans_sym_flag(trans_sym_flag);
      std::vector<typename ZORLO<T, D>::BoxWeights> local(depth);
      for (int l = 2; l < depth; ++l) {
        local[l].assign(multipole[l].size(), std::vector<T>(nodes.size(), T(0)));
        z.M2L(1u << l, origin, L, nodes, multipole[l], local[l]);
      }
      // Runs from coarse to fine, because local[c] must be complete before it is passed on to
      // level c + 1. M2L has to come first for the same reason. Only the finest level then goes to
      // L2P.
      for (int c = 3; c < depth; ++c) z.L2L(1u << c, nodes, local[c - 1], local[c]);
      std::vector<T>& ref = fmm_ref[trans_sym_flag];
      ref.assign(target.size(), T(0));
      z.L2P(target, origin, L, nodes, local[depth - 1], ref);
      for (std::size_t i = 0; i < target.size(); ++i) {
        const std::array<int, D> b_i = this->box_of(target[i], origin, L / T(R), R);
        for (unsigned int b : z.exact_calc_box_indices(b_i, R)) {
          for (unsigned int j : lists[b]) ref[i] += z.fn(target[i], source[j]) * w[j];
        }
      }
    }

    // "nrnmm": every box in ascending order, near sources or far nodes.
    const T h = L / T(grid);
    typename ZORLO<T, D>::BoxWeights W;
    // lists still holds the finest tree level, so it is emptied before P2M sorts the sources into
    // the grid's boxes.
    lists.clear();
    z.P2M(w, source, grid, origin, h, lists, W, nodes);
    std::vector<T> grid_ref(target.size(), T(0));
    for (std::size_t i = 0; i < target.size(); ++i) {
      const std::array<int, D> t = this->box_of(target[i], origin, h, grid);
      // Near and far boxes mix in one pass, unlike tree, where the far field comes first.
      // Regrouping them could change the last bits.
      for (unsigned J = 0; J < W.size(); ++J) {
        const std::array<unsigned int, D> b = z.get_box_ind_of_ind(J, grid);
        std::array<int, D> signed_b;
        // adjacent subtracts indices, so it needs signed ones; unsigned 0 - 1 would wrap to a huge
        // value.
        for (unsigned k = 0; k < D; ++k) signed_b[k] = int(b[k]);
        if (this->adjacent(signed_b, t)) {
          for (unsigned int s : lists[J]) grid_ref[i] += z.fn(target[i], source[s]) * w[s];
        } else {
          for (std::size_t j = 0; j < nodes.size(); ++j) {
            Point p;
            for (unsigned k = 0; k < D; ++k) {
              // Maps a node from [-1, 1] to its box: with origin 0, h = 0.5 and b = 2, node 0
              // lands at 1.25, the centre. The form of the expression matters, since another
              // grouping could round differently.
              p[k] = origin[k] + T(b[k]) * h + (T(1) + nodes[j][k]) * T(0.5) * h;
            }
            grid_ref[i] += z.fn(target[i], p) * W[J][j];
          }
        }
      }
    }

    // The default kernel's near field takes the fast sweep, whose pair
    // values lie within a few ulp of the formula; every other kernel keeps
    // the plain loops' sums bit for bit. Here all near terms are positive.
    auto expect_same = [&](const std::vector<T>& ans, const std::vector<T>& ref,
                           const std::string& what) {
      if (!default_kernel) {
        EXPECT_EQ(ans, ref) << this->name() << " " << what;
        return;
      }
      ASSERT_EQ(ans.size(), ref.size());
      for (std::size_t i = 0; i < ans.size(); ++i) {
        // Since the near terms are positive, small relative errors per term stay small in their
        // sum. The limit is about 3.6e-15 in double and 1.9e-6 in float.
        EXPECT_LE(std::abs(ans[i] - ref[i]),
                  16 * std::numeric_limits<T>::epsilon() * std::abs(ref[i]))
            << this->name() << " " << what << " default kernel, target " << i;
      }
    };
    std::vector<T> ans;
    for (int trans_sym_flag : {0, 1}) {
      z.set_trans_sym_flag(trans_sym_flag);
      z.fmm(target, w, source, ans);
      expect_same(ans, fmm_ref[trans_sym_flag], "fmm trans_sym_flag=" + std::to_string(trans_sym_flag));
    }
    z.tree(target, w, source, ans);
    expect_same(ans, tree_ref, "tree");
    z.nrnmm(target, w, source, ans);
    expect_same(ans, grid_ref, "nrnmm");
  }
}

// Every point at one place: the cube has no extent, all points share box 0.
TYPED_TEST(DriverTest, CoincidentPointsShareOneBox) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  typename TestFixture::Point p;
  for (unsigned k = 0; k < D; ++k) p[k] = T(0.25 * (k + 1));
  const typename TestFixture::Points target(6, p), source(9, p);
  const auto w = this->random_weights(source.size(), 18);
  T total = 0;
  for (T v : w) total += v;
  for (Solver s : kSolvers) {
    ZORLO<T, D> z;
    // A constant kernel avoids dividing by the zero distance and makes every answer the total
    // weight, whether near or far boxes supply it.
    z.set_fn([](const std::array<T, D>&, const std::array<T, D>&) { return T(1); });
    z.set_Depth(4);
    z.set_nrn_N(4);
    std::vector<T> ans;
    this->run(z, s, target, w, source, ans);
    for (T v : ans) EXPECT_NEAR(v, total, T(1e-4) * total) << this->name() << " " << solver_name(s);
  }
}

// ---------------------------------------------------------------- kernel calls

TYPED_TEST(DriverTest, KernelCallCounts) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  const auto target = this->random_points(50, 19);
  const auto source = this->random_points(70, 20);
  const auto w = this->random_weights(source.size(), 21);
  const unsigned poly_ord = 1;
  const std::uint64_t N = std::uint64_t(std::pow(poly_ord + 1, D) + 0.5);
  const int depth = D == 3 ? 3 : 4;
  const int grid = 5;

  std::uint64_t calls = 0;
  auto counting = [&calls](const Point& x, const Point& y) {
    ++calls;
    T r2 = 0;
    for (unsigned k = 0; k < D; ++k) r2 += (x[k] - y[k]) * (x[k] - y[k]);
    return T(1) / (T(1) + r2);
  };

  Point origin;
  T L;
  // The solvers must see the same cube, so this uses the same two point sets; another origin or
  // length would shift the predicted boxes.
  ZORLO<T, D>().get_origin_and_length(target, source, origin, L);
  const int R = 1 << (depth - 1);
  const std::uint64_t near_finest = this->near_pairs(target, source, origin, L / T(R), R);

  // "fmm": N^2 per (box, interaction-list box) pair and level, or one table
  // of 7^D - 3^D offsets per level on the translation-invariant path.
  std::uint64_t m2l_pairs = 0, m2p_boxes = 0;
  for (int l = 2; l < depth; ++l) {
    const int m = 1 << l;
    std::uint64_t boxes = 1;
    for (unsigned k = 0; k < D; ++k) boxes *= std::uint64_t(m);
    for (std::uint64_t b = 0; b < boxes; ++b) {
      std::array<int, D> multi;
      std::uint64_t rest = b;
      // The last axis varies fastest: D = 2, m = 4, b = 6 gives (1, 2). k is signed so that the
      // loop can end below 0.
      for (int k = int(D) - 1; k >= 0; --k) {
        multi[k] = int(rest % m);
        rest /= m;
      }
      // Every box counts, occupied or not. For D = 1, level 2 has 6 pairs and level 3 has 18, so
      // with N = 2 M2L makes 24 * 4 = 96 calls.
      m2l_pairs += this->interaction_count(multi, m);
    }
    for (const Point& x : target) {
      m2p_boxes += this->interaction_count(this->box_of(x, origin, L / T(m), m), m);
    }
  }
  std::uint64_t offsets = 1, near_offsets = 1;
  for (unsigned k = 0; k < D; ++k) {
    offsets *= 7;
    near_offsets *= 3;
  }
  // For D = 3 this is 1 * (343 - 27) * 64 = 20224 calls, independent of where the points lie.
  const std::uint64_t table = std::uint64_t(depth - 2) * (offsets - near_offsets) * N * N;

  // "nrnmm": every near source and N nodes of every far box, per target.
  std::uint64_t grid_calls = 0;
  {
    const T h = L / T(grid);
    std::uint64_t boxes = 1;
    for (unsigned k = 0; k < D; ++k) boxes *= grid;
    for (const Point& x : target) {
      const std::array<int, D> bx = this->box_of(x, origin, h, grid);
      std::uint64_t near_boxes = 1;
      for (unsigned k = 0; k < D; ++k) {
        near_boxes *= std::uint64_t(std::min(bx[k] + 1, grid - 1) - std::max(bx[k] - 1, 0) + 1);
      }
      for (const Point& y : source) {
        grid_calls += this->adjacent(bx, this->box_of(y, origin, h, grid));
      }
      // Empty far boxes count too. For D = 2, a target in a corner box has 4 near boxes, so the
      // other 21 cost 21 * 4 = 84 calls.
      grid_calls += (boxes - near_boxes) * N;
    }
  }

  struct Case {
    Solver solver;
    int flag;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {Solver::fmm, 0, near_finest + m2l_pairs * N * N},
      {Solver::fmm, 1, near_finest + table},
      {Solver::tree, 0, near_finest + m2p_boxes * N},
      {Solver::nrnmm, 0, grid_calls},
  };
  for (const Case& c : cases) {
    ZORLO<T, D> z;
    z.set_fn(counting);
    z.set_poly_ord(poly_ord);
    z.set_Depth(depth);
    z.set_nrn_N(grid);
    z.set_trans_sym_flag(c.flag);
    std::vector<T> ans;
    calls = 0;
    this->run(z, c.solver, target, w, source, ans);
    EXPECT_EQ(calls, c.expected) << this->name() << " " << solver_name(c.solver)
                                 << " trans_sym_flag=" << c.flag;
  }
}

// ---------------------------------------------------------------- errors

TYPED_TEST(DriverTest, WeightCountMismatchIsFatal) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = this->random_points(4, 22);
  const auto source = this->random_points(10, 23);
  const std::vector<T> w(9, T(1));
  ZORLO<T, D> z;
  std::vector<T> ans;
  EXPECT_FATAL(z.fmm(target, w, source, ans),
               "src/fmm:33 ERROR : source_weight size (9) != source size (10)\n");
  EXPECT_FATAL(z.tree(target, w, source, ans),
               "src/tree:30 ERROR : source_weight size (9) != source size (10)\n");
  EXPECT_FATAL(z.nrnmm(target, w, source, ans),
               "src/nrnmm:27 ERROR : source_weight size (9) != source size (10)\n");
}

TYPED_TEST(DriverTest, UnusableInputIsRefused) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto points = this->random_points(6, 24);
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const T inf = std::numeric_limits<T>::infinity();
  const T huge = std::numeric_limits<T>::max();
  auto with = [&](std::size_t i, unsigned k, T v) {
    auto p = points;
    p[i][k] = v;
    return p;
  };
  struct Case {
    std::string what;
    typename TestFixture::Points target, source;
    int depth, grid, poly_ord;
    std::vector<Solver> solvers;
    std::string names;  // text the message must contain
  };
  // D = 1 gives 32, D = 2 gives 17 and D = 3 gives 12. One less would make exactly 2^30 finest
  // boxes.
  const int too_deep = 30 / int(D) + 2;
  // One less would still fit in a signed 32-bit count: 46340^2 = 2147395600 and 1290^3 =
  // 2146689000, both under 2147483647.
  const int too_wide = D == 1 ? -1 : D == 2 ? 46341 : 1291;
  const std::vector<Solver> all(std::begin(kSolvers), std::end(kSolvers));
  // Finite points whose extent overflows T are refused by the cube itself.
  std::vector<Case> cases = {
      {"NaN target", with(2, D - 1, nan), points, 3, 3, 1, all, "target"},
      {"inf source", points, with(5, 0, -inf), 3, 3, 1, all, "source"},
      {"extent overflows", with(0, 0, -huge), with(1, 0, huge), 3, 3, 1, all, ""},
      {"Depth too large", points, points, too_deep, 3, 1, {Solver::fmm, Solver::tree}, "Depth"},
      {"negative poly_ord", points, points, 3, 3, -1, all, "poly_ord"},
  };
  if (D > 1) {
    cases.push_back({"nrn_N too large", points, points, 3, too_wide, 1, {Solver::nrnmm}, "nrn_N"});
  }
  for (const Case& c : cases) {
    for (Solver s : c.solvers) {
      ZORLO<T, D> z;
      z.set_Depth(c.depth);
      z.set_nrn_N(c.grid);
      z.set_poly_ord(c.poly_ord);
      std::vector<T> ans;
      try {
        this->run(z, s, c.target, std::vector<T>(c.source.size(), T(1)), c.source, ans);
        // Reached only if the solver accepted the input. An exception of another type is not
        // caught here and fails the test as well.
        ADD_FAILURE() << this->name() << " " << solver_name(s) << " " << c.what << ": no exception";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos)
            << this->name() << " " << solver_name(s) << " " << c.what << ": " << e.what();
      }
      EXPECT_TRUE(z.times.empty()) << this->name() << " " << solver_name(s) << " " << c.what;
    }
  }
  // (2^31)^D weights per box overflow the largest vector for D >= 2.
  if (D > 1) {
    // For D = 1 the count is 2^31, which a 64-bit vector size allows, so only D >= 2 is tested. At
    // this order poly_ord + 1 does not fit in an int.
    for (Solver s : kSolvers) {
      ZORLO<T, D> z;
      z.set_Depth(3);
      z.set_nrn_N(3);
      z.set_poly_ord(std::numeric_limits<int>::max());
      std::vector<T> ans;
      EXPECT_THROW(this->run(z, s, points, points, ans), std::length_error)
          << this->name() << " " << solver_name(s);
      EXPECT_TRUE(z.times.empty()) << this->name() << " " << solver_name(s);
    }
  }
}

}  // namespace
