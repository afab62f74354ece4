// The table of solver types against what the solvers do: each row's claims
// (tolerance, the setting it chooses, gradients) hold for its solve, since
// the Python checks and the front door trust them; and the solve's dispatch
// by the table (timing record, unknown types).
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "expect_fatal.hpp"
#include "plans/solver_types.hpp"
#include "typed_instances.hpp"

namespace {

using zorlo::SolverType;
using zorlo::ZORLO;
using zorlo_test::uniform_points;

using T = double;
constexpr unsigned D = 3;
using Points = std::vector<std::array<T, D>>;

int chosen_setting(const ZORLO<T, D>& solver, const std::string& name) {
  if (name == "Depth") return solver.Depth;
  if (name == "nrn_N") return solver.nrn_N;
  if (name == "leaf_size") return solver.leaf_size;
  ADD_FAILURE() << "unknown setting " << name;
  return 0;
}

TEST(SolverTypes, NamesAreUniqueAndFoundByName) {
  std::set<std::string> names;
  for (const SolverType<T, D>& type : zorlo::solver_types<T, D>()) {
    EXPECT_TRUE(names.insert(type.name).second) << type.name;
    EXPECT_EQ((zorlo::find_solver_type<T, D>)(type.name), &type);
  }
  EXPECT_EQ((zorlo::find_solver_type<T, D>)("FMM"), nullptr);
  EXPECT_EQ((zorlo::find_solver_type<T, D>)(""), nullptr);
}

TEST(SolverTypes, EachRowSaysWhatItsSolveDoes) {
  const Points target = uniform_points<T, D>(2000, 1);
  const Points source = uniform_points<T, D>(2000, 2);
  const std::vector<T> weight(source.size(), T(1));
  for (const SolverType<T, D>& type : zorlo::solver_types<T, D>()) {
    SCOPED_TRACE(type.name);
    ZORLO<T, D> solver;
    solver.set_solver_type(type.name);
    solver.set_poly_ord(1);
    solver.set_tolerance(1e-5);
    std::vector<T> ans;
    Points grad;
    solver.solve(target, weight, source, ans, grad);
    EXPECT_EQ(grad.size(), target.size());
    // At poly_ord 1 a fast solve errs by about 1e-2: a type that reads the
    // tolerance meets it, one that does not keeps poly_ord (and is exact).
    EXPECT_LT(solver.estimate_error(target, weight, source, ans, 50), 1e-4);
    if (!type.supports.tolerance) {
      EXPECT_EQ(solver.poly_ord, 1u);
    }
    const std::string chooses = type.supports.chooses;
    for (const char* setting : {"Depth", "nrn_N", "leaf_size"}) {
      EXPECT_EQ(chosen_setting(solver, setting) >= 1, chooses == setting) << setting;
    }
    EXPECT_EQ(solver.times.count("total time(" + std::string(type.name) + ")"), 1u);
  }
}

TEST(SolveDispatch, TotalEntriesPerSolverTypeAndNoneForUnitWeights) {
  ZORLO<double, 2> solver;
  const std::vector<std::array<double, 2>> points{{0.0, 0.0}, {1.0, 2.0}};
  const std::vector<double> weight{1.0, 2.0};
  std::vector<double> ans;
  solver.solve(points, points, ans);
  EXPECT_TRUE(solver.times.empty());
  solver.solve(points, weight, points, ans);
  solver.set_solver_type("exact_matvec");
  solver.solve(points, weight, points, ans);
  solver.solve(points, weight, points, ans);
  ASSERT_EQ(solver.times.size(), 2u);
  EXPECT_EQ(solver.times.count("total time(exact)"), 1u);
  EXPECT_EQ(solver.times.count("total time(exact_matvec)"), 1u);
  EXPECT_EQ(solver.times["total time(exact)"], 0.0);
}

TEST(SolveDispatch, UnknownSolverTypeEndsTheProcess) {
  ZORLO<double, 3> solver;
  solver.set_solver_type("FMM");
  const std::vector<std::array<double, 3>> points(2);
  const std::vector<double> weight(2, 1.0);
  std::vector<double> ans;
  EXPECT_FATAL(solver.solve(points, weight, points, ans),
               "src/zorlo:184 ERROR : solve type FMM not undefined\n");
  EXPECT_FATAL(solver.solve(points, points, ans),
               "src/zorlo:156 ERROR : solve type FMM not undefined\n");
  ZORLO<float, 1> other;
  other.set_solver_type("");
  std::vector<float> float_ans;
  EXPECT_FATAL(other.solve({}, {}, float_ans), "src/zorlo:156 ERROR : solve type  not undefined\n");
}

}  // namespace
