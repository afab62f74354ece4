// The solver types: each name with its solve, its plan and what it supports,
// in one table. The solve and plan dispatch, the Python checks of a solver
// type and the Python package's list of them all read it, so that a new
// solver is added by one row here (and its two files, solvers/ and plans/).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "plan.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {

// What a solver type does with the settings beside poly_ord.
struct SolverSupport {
  // Gives the sums' gradients at the targets (solve with grad, plans made
  // with gradients).
  bool gradients;
  // Chooses poly_ord for ZORLO::tolerance; without it the sums are exact to
  // rounding and the tolerance is not read.
  bool tolerance;
  // The setting it chooses and stores when set below 1 ("Depth", "nrn_N",
  // "leaf_size"), or "" when it chooses none.
  const char* chooses;
  // Its plan keeps kernel blocks of whole boxes or rows, read once per
  // apply: not worth keeping when the kernel is swept as fast as it is read.
  bool large_kept_blocks;
};

template <typename T, unsigned D>
struct SolverType {
  using Solver = ZORLO<T, D>;
  using PointSet = typename Solver::PointSet;
  // The sums, and the gradients into *grad when grad is not null.
  using Solve = void (Solver::*)(const PointSet& target, const std::vector<T>& source_weight,
                                 const PointSet& source, std::vector<T>& ans, PointSet* grad);
  // The sums of weight 1 for every source.
  using SolveUnitWeights = void (Solver::*)(const PointSet& target, const PointSet& source,
                                            std::vector<T>& ans);
  // The plan (plan.hpp), of non-empty points.
  using MakePlan = std::unique_ptr<Plan<T, D>> (*)(const Solver& solver, const PointSet& target,
                                                   const PointSet& source,
                                                   std::size_t max_memory, bool gradients);

  const char* name;
  Solve solve;
  SolveUnitWeights solve_unit_weights;
  MakePlan plan;
  SolverSupport supports;
};

// Every solver type, in the order the messages and the Python package list
// them.
template <typename T, unsigned D>
const std::vector<SolverType<T, D>>& solver_types();

// The solver type called `name`, or null when there is none.
template <typename T, unsigned D>
const SolverType<T, D>* find_solver_type(const std::string& name) {
  for (const SolverType<T, D>& type : solver_types<T, D>()) {
    if (name == type.name) return &type;
  }
  return nullptr;
}

}  // namespace zorlo
