// The fast solvers "fmm", "tree" and "nrnmm": the fatal weight-count
// error and the refusal of input they cannot use.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <stdexcept>
#include <vector>

#include "driver_fixture.hpp"
#include "expect_fatal.hpp"

namespace {

using namespace zorlo_test;

// A wrong weight count is a fatal error with a fixed text, unlike the bad input of the next test,
// which throws. Nine weights for ten sources is the smallest shortfall.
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
  // Works on a copy, so each case spoils one coordinate of one point and the shared points stay
  // finite.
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
  // Gives 32, 17 and 12 for D = 1, 2, 3. D * (Depth - 1) is then 31, 32 and 33, and two to that
  // power no longer fits a 32-bit int.
  const int too_deep = 30 / int(D) + 2;
  // The smallest grids whose box count passes 2^31 - 1: 46341^2 = 2147488281 and 1291^3 =
  // 2151685171, while 46340^2 and 1290^3 still fit. For D = 1 no int is too large, so -1 is a
  // filler and the case is left out below.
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
        // The weights match the source count, so the fatal count error cannot end the process
        // before the check under test.
        this->run(z, s, c.target, std::vector<T>(c.source.size(), T(1)), c.source, ans);
        ADD_FAILURE() << this->name() << " " << solver_name(s) << " " << c.what << ": no exception";
      } catch (const std::invalid_argument& e) {
        // An empty names is found at position 0 of any text, so the overflow case checks the
        // exception type alone.
        EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos)
            << this->name() << " " << solver_name(s) << " " << c.what << ": " << e.what();
      }
      // The refusal must come before the first timed step.
      EXPECT_TRUE(z.times.empty()) << this->name() << " " << solver_name(s) << " " << c.what;
    }
  }
  // (2^31)^D weights per box overflow the largest vector for D >= 2.
  if (D > 1) {
    // Order 2^31 - 1 means 2^31 weights per dimension, 2^62 for D = 2, beyond what a vector of
    // float or double can hold. D = 1 is excluded because 2^31 entries are a legal size and would
    // really be requested.
    for (Solver s : kSolvers) {
      ZORLO<T, D> z;
      z.set_Depth(3);
      z.set_nrn_N(3);
      z.set_poly_ord(std::numeric_limits<int>::max());
      std::vector<T> ans;
      // length_error and invalid_argument are unrelated siblings, so a refusal by the poly_ord
      // check would not satisfy this line.
      EXPECT_THROW(this->run(z, s, points, points, ans), std::length_error)
          << this->name() << " " << solver_name(s);
      EXPECT_TRUE(z.times.empty()) << this->name() << " " << solver_name(s);
    }
  }
}

}  // namespace
