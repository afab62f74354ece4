// The cost model's constants: seconds per operation of the fast solvers'
// phases, from which the Depth (or grid size) and order chosen for a
// tolerance are predicted to cost least.
#pragma once

namespace zorlo {
namespace tolerance {

// Seconds per operation on one core: phase times of "fmm" with a
// tolerance of 1e-3, 1e-6 and 1e-9 at Depth 3 .. 6 (10^5 uniform targets
// and sources, default kernel, D = 3, double; bench/bench_tolerance.py
// --calibrate) divided by the counts below. The machine (AMD EPYC, Zen 3,
// AVX2) was shared, which slows every phase alike: only the ratios matter.
struct OperationSeconds {
  // One target-source pair of the near field's sweep.
  static constexpr double near_pair = 3.3e-9;
  // One target against one neighbouring box: the sweep's set-up and its
  // partial tile, what makes small boxes cost more per pair.
  static constexpr double near_row = 1.3e-7;
  // P2M and L2P together: per point (locating and sorting it), per point
  // and node, and per node of every finest box that holds points.
  static constexpr double interpolation_point = 2.1e-7;
  static constexpr double interpolation_term = 2.6e-9;
  static constexpr double interpolation_box_term = 3.0e-8;
  // M2M and L2L together: one child box and one node pair, up to
  // transfer_cached_nodes nodes; beyond, the tables outgrow the core's
  // caches and a node pair costs (N / transfer_cached_nodes)^0.75 times more.
  static constexpr double transfer_term = 0.95e-9;
  static constexpr double transfer_cached_nodes = 343;
  // One box pair and one node pair of an uncompressed M2L, and one entry of
  // its matrices, evaluated once per offset.
  static constexpr double translation_term = 4.5e-10;
  static constexpr double matrix_entry = 2.0e-8;
  // A compressed M2L costs this share of the uncompressed one per box pair
  // (2 r / N for rank r of N nodes, and the better speed of whole products),
  // and one decomposition this much per N^3, for each offset its symmetries
  // leave distinct (2, 7 and 16 in D = 1, 2, 3).
  static constexpr double compressed_share = 0.14;
  static constexpr double decomposition_term = 0.6e-9;
  // One target against one node of a far box, the kernel evaluated by its
  // formula: M2P of "tree" (the boxes of its interaction lists) and the far
  // field of "nrnmm" (every box off its near list, empty ones too). Measured
  // at Depth 3 .. 5 and nrn_N 3 .. 9 with 1e-3 and 1e-6 (bench/bench_tolerance.py
  // --calibrate; 1.2e-9 s, a target against a box costing nothing beside its
  // nodes) in a run whose near field took 1.0e-9 s a pair, and scaled by
  // near_pair over that, so that every constant here keeps the ratios of one
  // state of the machine.
  static constexpr double evaluation_term = 4.0e-9;
};

}  // namespace tolerance
}  // namespace zorlo
