// The expected seconds of the fast solvers' phases, so that one progress bar
// can weigh the phases of a call by their cost: the counts of tolerance/phase_work.hpp
// times the cost model's seconds per operation (tolerance/operation_seconds.hpp), the
// kernel's evaluations scaled by what a kernel of its kind costs against the
// default kernel's sweep. Estimates for a bar, not for choosing a solver.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "../core/kernel_eval.hpp"
#include "operation_seconds.hpp"
#include "phase_work.hpp"

namespace zorlo {
namespace phase_seconds {

using Seconds = tolerance::OperationSeconds;

// One evaluation of the solve's kernel against one pair of the default
// kernel's sweep: a C++ function pays its call, a vectorised Python kernel
// its NumPy blocks (about ten times the sweep), a Python kernel called pair
// by pair the interpreter; a block of machine code (Numba) is a C++ call.
template <typename T, unsigned D>
double kernel_factor(const KernelEvaluator<T, D>& kernel) {
  if (kernel.traits().vectorised_sweep) return 1;
  if (kernel.is_block()) return kernel.runs_on_caller_thread() ? 10 : 3;
  if (kernel.runs_on_caller_thread()) return 300;
  return 3;
}

// With gradients L2P evaluates the interpolant's D slopes beside its value,
// about 1 + D times the work; the direct sweeps add the kernel's gradient to
// every pair's value in the same pass, about twice the work.
inline double interpolation_gradient_factor(bool gradients, unsigned D) {
  return gradients ? 1.0 + D : 1.0;
}
inline double sweep_gradient_factor(bool gradients) { return gradients ? 2.0 : 1.0; }

// One box pair and one node pair of M2L by matrix products (the packed
// gemm): "fmm" at Depth 5, poly_ord 4 and 7, 2 * 10^5 uniform points, one
// thread, took 5e-11 s per such term; the cost model's translation_term
// predates the packed products.
constexpr double kTranslationProduct = 5e-11;

// One pair of the default kernel's near-field sweep: the cost model's
// near_pair holds the calibration run's machine state (its own comment gives
// 1.0e-9 s for the sweep); beside the other figures here, 1.0e-9 s makes the
// bars of "tree" and "adaptive_fmm" follow the clock best (bench_progress.py).
constexpr double kNearPair = 1.0e-9;

// One kept value of a plan read from memory and multiplied into its column.
constexpr double kKeptValue = 5e-10;

// P2M of `points` sources, L2P of `points` targets, on boxes of `nodes`
// nodes: the cost model's constants are for the two together, of which L2P
// (every target evaluates its box's interpolant) takes about 85 % ("fmm" and
// "adaptive_fmm", poly_ord 4 .. 7, 2 * 10^5 uniform points).
inline double interpolation(double points, std::size_t nodes, bool to_targets) {
  return points * (Seconds::interpolation_point + double(nodes) * Seconds::interpolation_term) *
         (to_targets ? 0.85 : 0.15);
}

// M2M or L2L of a hierarchy of `depth` levels.
template <unsigned D>
double transfers(int depth, std::size_t nodes) {
  const double outgrown = double(nodes) / Seconds::transfer_cached_nodes;
  return phase_work::transfers<D>(depth, nodes) * Seconds::transfer_term *
         (outgrown > 1 ? std::pow(outgrown, 0.75) : 1.0);
}

// M2L on levels 2 .. depth - 1: products of the matrices shared per offset
// (compressed ones at their share), whose entries are evaluated once per
// offset (the default kernel's once for all levels, scaled per level), or a
// matrix evaluated and applied per box pair. A matrix is decomposed only
// where its products repay it, so the decompositions cost at most the
// uncompressed products of their level.
template <unsigned D>
double translations(int depth, std::size_t nodes, bool shared, bool compressed, double kernel,
                    bool one_table_for_all_levels) {
  const double square = double(nodes) * double(nodes);
  constexpr double offsets = D == 1 ? 4 : D == 2 ? 40 : 316;
  constexpr double distinct_offsets = D == 1 ? 2 : D == 2 ? 7 : 16;
  const double tables = offsets * square * kNearPair * kernel;
  const double decompositions =
      compressed ? distinct_offsets * square * double(nodes) * Seconds::decomposition_term : 0;
  double seconds = 0;
  for (int l = 2; l < depth; ++l) {
    const double pairs = phase_work::interaction_pairs<D>(1u << l);
    if (shared) {
      const double products = pairs * square * kTranslationProduct;
      seconds += products * (compressed ? Seconds::compressed_share : 1.0) +
                 std::min(decompositions, products);
      if (!one_table_for_all_levels || l == 2) seconds += tables;
    } else {
      seconds += pairs * square * (kTranslationProduct + kNearPair * kernel);
    }
  }
  return seconds;
}

// Kernel evaluations at the nodes of far boxes (M2P, the far field of
// "nrnmm"), `evaluations` of them.
inline double evaluations(double evaluations, double kernel) {
  return evaluations * Seconds::evaluation_term * kernel;
}

// The near field of `pairs` target-source pairs.
inline double near_field(double pairs, double kernel) {
  return pairs * kNearPair * kernel;
}

// The near pairs of targets and sources spread evenly over a grid of m
// boxes per side, for an estimate made before the sources are sorted.
template <unsigned D>
double even_near_pairs(unsigned int m, std::size_t targets, std::size_t sources) {
  const double reach = std::pow(std::min(1.0, 3.0 / double(m)), double(D));
  return double(targets) * double(sources) * reach;
}

// The near field of "fmm" and "tree" on a grid of m boxes per side, as a
// progress phase: its work (the polls' units; with gradients each pair's
// value and its gradient) and its expected seconds. The pairs are counted
// only when someone listens (`active`).
struct NearFieldPhase {
  double work, seconds;
};
template <unsigned D>
NearFieldPhase uniform_near_field(bool active,
                                  const std::vector<std::vector<unsigned int>>& box_particles,
                                  int m, std::size_t targets, std::size_t sources,
                                  bool gradients, double kernel) {
  const double pairs =
      active ? phase_work::near_pairs<D>(box_particles, m, targets, sources) : 0;
  return {pairs * (gradients ? 2 : 1),
          near_field(pairs, kernel * sweep_gradient_factor(gradients))};
}

}  // namespace phase_seconds
}  // namespace zorlo
