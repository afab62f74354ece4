// The settings of one solve, read from the solver object once, at entry.
//
// A kernel or an interrupt handler may change its own solver while a solve
// runs (set a Depth, install another kernel). The solvers and operators read
// only this snapshot, so such a change takes effect at the next solve and can
// never make the running one index past containers sized for the old values.
#pragma once

#include <algorithm>

#include "../interpolation/factor_rule.hpp"
#include "kernel_eval.hpp"
#include "kernel_gradient.hpp"
#include "../base/progress.hpp"
#include "../threads/thread_pool.hpp"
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
  // Requested relative error; above 0 the fast solvers choose poly_ord.
  double tolerance;
  // Reports the phases' progress to a copy of the solver's callback.
  Progress progress;
  // Owns copies of the kernel and the interrupt poll, and skips coincident
  // pairs when the solver asks so.
  KernelEvaluator<T, D> kernel;
  // The kernel's gradient (empty when it has none), with the same skip.
  GradientEvaluator<T, D> gradient;
  // Threads the solve uses: those asked for, at most the CPUs the process
  // may run on (runnable_workers), and 1 for a kernel that must stay on the
  // calling thread. Per-worker scratch is sized by it.
  unsigned threads;
  // Where the threads beside the calling one come from; it outlives the solve.
  ThreadPool* pool;

  explicit SolveSettings(const ZORLO<T, D>& solver) : SolveSettings(solver, solver.thread_pool) {}

  // Settings that take their threads from `pool`, for an owner that outlives
  // the solver.
  SolveSettings(const ZORLO<T, D>& solver, ThreadPool& pool)
      : poly_ord(solver.poly_ord),
        depth(solver.Depth),
        nrn_N(solver.nrn_N),
        trans_sym_flag(solver.trans_sym_flag),
        tolerance(solver.tolerance),
        progress(solver.progress),
        kernel(solver.fn, solver.interrupt_poll, progress.active() ? &progress : nullptr, true,
               solver.skip_coincident != 0, solver.trans_sym_flag == 1),
        gradient(gradient_in_use(solver), solver.skip_coincident != 0),
        threads(kernel.runs_on_caller_thread() || gradient.runs_on_caller_thread() ||
                        solver.num_threads < 1
                    ? 1u
                    : std::min(static_cast<unsigned>(solver.num_threads), runnable_workers())),
        pool(&pool) {}

  // Whether M2L shares one matrix per box offset: for a kernel of x - y,
  // known of a built-in one or declared by trans_sym_flag 1.
  bool shared_translations() const { return kernel.traits().translation_invariant; }

  // The factors of the solvers' P2M and L2P. A kernel with vectorised
  // sweeps has sums that already differ from the composed operators by
  // rounding in the near field (its fast sweep), and takes the recurrence;
  // any other kernel's sums stay those of the operators composed, bit for
  // bit.
  interpolation::FactorRule factor_rule() const {
    return kernel.traits().vectorised_sweep ? interpolation::FactorRule::recurrence
                                            : interpolation::FactorRule::formula;
  }
};

}  // namespace zorlo
