// ZORLO::solve: the solve of the solver type, looked up in the table of
// solver types.
#include <string>
#include <vector>

#include "solver_types.hpp"
#include "../base/fatal.hpp"
#include "../base/timing.hpp"
#include "../core/kernel_gradient.hpp"

namespace zorlo {
namespace {

// The solver type called `type`; an unknown one ends the process with the
// message of the solve form whose line is `line`.
template <typename T, unsigned D>
const SolverType<T, D>& solver_type_of_solve(const std::string& type, int line) {
  const SolverType<T, D>* found = find_solver_type<T, D>(type);
  if (!found) fatal("src/zorlo", line, "solve type %s not undefined\n", type.c_str());
  return *found;
}

}  // namespace

// The solver type is read once: a kernel that changes it during the solve
// changes the next solve, and the total time goes to the solver that ran.
template <typename T, unsigned D>
void ZORLO<T, D>::solve(const PointSet& target, const std::vector<T>& source_weight,
                        const PointSet& source, std::vector<T>& ans) {
  const Clock::time_point start = Clock::now();
  const std::string type = solver_type;
  unmet_tolerance_estimate = 0;
  const SolverType<T, D>& solver = solver_type_of_solve<T, D>(type, 184);
  (this->*solver.solve)(target, source_weight, source, ans, nullptr);
  times["total time(" + type + ")"] = whole_milliseconds(start, Clock::now());
}

template <typename T, unsigned D>
void ZORLO<T, D>::solve(const PointSet& target, const PointSet& source, std::vector<T>& ans) {
  const std::string type = solver_type;
  unmet_tolerance_estimate = 0;
  const SolverType<T, D>& solver = solver_type_of_solve<T, D>(type, 156);
  (this->*solver.solve_unit_weights)(target, source, ans);
}

template <typename T, unsigned D>
void ZORLO<T, D>::solve(const PointSet& target, const std::vector<T>& source_weight,
                        const PointSet& source, std::vector<T>& ans, PointSet& grad) {
  require_gradient(*this, "solve");
  const Clock::time_point start = Clock::now();
  const std::string type = solver_type;
  const SolverType<T, D>& solver = solver_type_of_solve<T, D>(type, 184);
  (this->*solver.solve)(target, source_weight, source, ans, &grad);
  times["total time(" + type + ")"] = whole_milliseconds(start, Clock::now());
}

template <typename T, unsigned D>
void ZORLO<T, D>::solve(const PointSet& target, const PointSet& source, std::vector<T>& ans,
                        PointSet& grad) {
  require_gradient(*this, "solve");
  const std::vector<T> unit_weight(source.size(), T(1));
  const std::string type = solver_type;
  const SolverType<T, D>& solver = solver_type_of_solve<T, D>(type, 156);
  (this->*solver.solve)(target, unit_weight, source, ans, &grad);
}

#define ZORLO_INSTANTIATE_SOLVE(T, D)                                                         \
  template void ZORLO<T, D>::solve(const ZORLO<T, D>::PointSet&, const std::vector<T>&,       \
                                   const ZORLO<T, D>::PointSet&, std::vector<T>&);            \
  template void ZORLO<T, D>::solve(const ZORLO<T, D>::PointSet&,                              \
                                   const ZORLO<T, D>::PointSet&, std::vector<T>&);            \
  template void ZORLO<T, D>::solve(const ZORLO<T, D>::PointSet&, const std::vector<T>&,       \
                                   const ZORLO<T, D>::PointSet&, std::vector<T>&,             \
                                   ZORLO<T, D>::PointSet&);                                   \
  template void ZORLO<T, D>::solve(const ZORLO<T, D>::PointSet&,                              \
                                   const ZORLO<T, D>::PointSet&, std::vector<T>&,             \
                                   ZORLO<T, D>::PointSet&);
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_SOLVE)

}  // namespace zorlo
