// The table of solver types (solver_types.hpp).
#include "solver_types.hpp"

namespace zorlo {

// Builds the table on the first call for each T and D and returns a reference to that one static
// vector. The pointers that find_solver_type takes into it therefore stay valid for later calls.
template <typename T, unsigned D>
const std::vector<SolverType<T, D>>& solver_types() {
  using Solver = ZORLO<T, D>;
  // Each solver's name stands twice in a row because the field's type picks the overload: first
  // weighted sums with the gradient pointer, then the sums of unit weights.
  static const std::vector<SolverType<T, D>> types = {
      {"exact", &Solver::exact, &Solver::exact, &make_direct_plan<T, D>,
       {true, false, "", false}},
      {"exact_matvec", &Solver::exact_matvec, &Solver::exact_matvec, &make_direct_plan<T, D>,
       {true, false, "", false}},
      {"nrnmm", &Solver::nrnmm, &Solver::nrnmm, &make_nrnmm_plan<T, D>,
       {true, true, "nrn_N", true}},
      {"tree", &Solver::tree, &Solver::tree, &make_tree_plan<T, D>, {true, true, "Depth", true}},
      {"fmm", &Solver::fmm, &Solver::fmm, &make_fmm_plan<T, D>, {true, true, "Depth", true}},
      {"adaptive_fmm", &Solver::adaptive_fmm, &Solver::adaptive_fmm,
       &make_adaptive_fmm_plan<T, D>, {true, true, "leaf_size", false}},
  };
  return types;
}

#define ZORLO_INSTANTIATE_SOLVER_TYPES(T, D) \
  template const std::vector<SolverType<T, D>>& solver_types<T, D>();
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_SOLVER_TYPES)

}  // namespace zorlo
