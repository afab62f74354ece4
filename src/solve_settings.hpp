// The settings of one solve, read from the solver object once, at entry.
//
// A kernel or an interrupt handler may change its own solver while a solve
// runs (set a Depth, install another kernel). The solvers and operators read
// only this snapshot, so such a change takes effect at the next solve and can
// never make the running one index past containers sized for the old values.
#pragma once

#include "kernel_eval.hpp"
#include "zorlo.hpp"

namespace zorlo {

template <typename T, unsigned D>
struct SolveSettings {
  // Chebyshev order: poly_ord + 1 nodes per axis.
  unsigned int poly_ord;
  // Levels of the box hierarchy; a solver that chooses one stores it here too.
  int depth;
  // Boxes per side of the single-level grid; likewise.
  int nrn_N;
  // 1 declares the kernel a function of x - y alone.
  int trans_sym_flag;
  // Owns copies of the kernel and the interrupt poll, and skips coincident
  // pairs when the solver asks so.
  KernelEvaluator<T, D> kernel;
  // Threads the solve uses: 1 for a kernel that must stay on the calling thread.
  unsigned threads;

  explicit SolveSettings(const ZORLO<T, D>& solver)
      : poly_ord(solver.poly_ord),
        depth(solver.Depth),
        nrn_N(solver.nrn_N),
        trans_sym_flag(solver.trans_sym_flag),
        kernel(solver.fn, solver.interrupt_poll, solver.skip_coincident != 0),
        threads(kernel.runs_on_caller_thread() || solver.num_threads < 1
                    ? 1u
                    : static_cast<unsigned>(solver.num_threads)) {}
};

}  // namespace zorlo
