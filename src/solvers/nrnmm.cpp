// The "nrnmm" solver: one uniform grid of nrn_N boxes per side. Every target
// sums the sources of its own and the neighbouring boxes directly, and every
// other box through the kernel at that box's Chebyshev nodes, weighted by
// the box's multipole weights from P2M.
#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../grid/box_grid.hpp"
#include "../core/direct_gradient_sum.hpp"
#include "../core/direct_sum.hpp"
#include "../kernels/fast_inverse_distance.hpp"
#include "../base/fatal.hpp"
#include "grid_size_choice.hpp"
#include "../tolerance/gradient_tolerance.hpp"
#include "../interpolation/interpolation.hpp"
#include "../grid/near_field.hpp"
#include "../operators/operators.hpp"
#include "../tolerance/phase_seconds.hpp"
#include "../tolerance/phase_work.hpp"
#include "../core/solve_settings.hpp"
#include "../core/solver_limits.hpp"
#include "../base/squared_distance_range.hpp"
#include "../core/parallel_for.hpp"
#include "../base/timing.hpp"
#include "../tolerance/tolerance.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {

namespace {

// A run of consecutive boxes, in ascending box order, that are all near
// (their sources, in list order) or all far (their node positions).
struct Run {
  bool near;
  std::size_t begin;
  std::size_t end;
};

}  // namespace

template <typename T, unsigned D>
void ZORLO<T, D>::nrnmm(const PointSet& target, const std::vector<T>& source_weight,
                        const PointSet& source, std::vector<T>& ans) {
  nrnmm(target, source_weight, source, ans, nullptr);
}

// With grad, every run adds the kernel's gradient at its sources or nodes.
template <typename T, unsigned D>
void ZORLO<T, D>::nrnmm(const PointSet& target, const std::vector<T>& source_weight,
                        const PointSet& source, std::vector<T>& ans, PointSet* grad) {
  SolveSettings<T, D> settings(*this);
  ans.resize(target.size());
  if (grad) grad->assign(target.size(), Point{});
  if (grad && settings.tolerance > 0) {
    settings.tolerance =
        tolerance::for_gradients(settings.tolerance);
  }
  // Asked for an accuracy with no nrn_N set, the default kernel's solve
  // chooses its grid size with its order, below.
  const bool size_set = settings.nrn_N > 0;
  if (!size_set) nrn_N = settings.nrn_N = limits::default_grid_size<D>(source.size());
  if (source.empty() || target.empty()) {
    std::fill(ans.begin(), ans.end(), T(0));
    return;
  }
  if (source_weight.size() != source.size()) {
    fatal("src/nrnmm", 27, "source_weight size (%zu) != source size (%zu)\n",
          source_weight.size(), source.size());
  }
  Point origin;
  T L;
  get_origin_and_length(target, source, origin, L);
  if (settings.kernel.is_default()) require_squarable_extent("nrnmm", L);
  limits::check_grid_size<D>(settings.nrn_N);
  if (settings.tolerance > 0) {
    const tolerance::DepthChoice choice = tolerance::grid_size_and_order<T, D>(
        settings.kernel, target, source, origin, L, settings.nrn_N, size_set, settings.tolerance);
    nrn_N = settings.nrn_N = choice.depth;
    poly_ord = settings.poly_ord = choice.order.order;
    unmet_tolerance_estimate = choice.order.met ? 0 : choice.order.estimate;
  }
  const int m = settings.nrn_N;
  limits::check_poly_ord(settings.poly_ord);
  std::uint64_t box_count = 1;
  for (unsigned k = 0; k < D; ++k) box_count *= static_cast<std::uint64_t>(m);
  // At the peak every box holds its multipole weights, its node positions
  // (D coordinates a node) and their copy as far weights.
  const std::size_t N = static_cast<std::size_t>(limits::check_level_size<T, D>(
      box_count, settings.poly_ord, 2.0 + D,
      "nrnmm with nrn_N " + std::to_string(m) + " and poly_ord " +
          std::to_string(settings.poly_ord)));

  const T h = L / static_cast<T>(m);

  BoxLists box_particles;
  BoxWeights multipole;
  PointSet nodes;
  const double kernel_cost = phase_seconds::kernel_factor(settings.kernel);
  const double grad_cost = phase_seconds::sweep_gradient_factor(grad != nullptr);
  settings.progress.expect([&] {
    return std::vector<Progress::Phase>{
        {"P2M", phase_seconds::interpolation(double(source.size()), N, false)},
        {"M2P", phase_seconds::evaluations(double(target.size()) * double(box_count) * double(N),
                                           kernel_cost * grad_cost) +
                    phase_seconds::near_field(phase_seconds::even_near_pairs<D>(
                                                  static_cast<unsigned int>(m), target.size(),
                                                  source.size()),
                                              kernel_cost * grad_cost)}};
  });
  const Clock::time_point p2m_start = Clock::now();
  settings.progress.begin("P2M", [&] { return double(source.size()) * double(N); });
  op::P2M<T, D>(settings, source_weight, source, m, origin, h, box_particles, multipole, nodes,
                settings.factor_rule());
  settings.progress.end();
  times["P2M"] += whole_milliseconds(p2m_start, Clock::now());

  std::fill(ans.begin(), ans.end(), T(0));

  // Node positions and multipole weights of every box, box after box in
  // node order, so that a run of far boxes is one contiguous row.
  const std::size_t B = multipole.size();
  const interpolation::NodePositions<T, D> node_positions(nodes);
  PointSet positions(B * N);
  std::vector<T> far_weights(B * N);
  for (std::size_t J = 0; J < B; ++J) {
    const std::array<unsigned int, D> b =
        grid::multi_index<D>(static_cast<unsigned int>(J), static_cast<unsigned int>(m));
    node_positions.of_grid_box(origin, h, b, positions.data() + J * N);
    std::copy(multipole[J].begin(), multipole[J].end(), far_weights.begin() + J * N);
  }
  BoxWeights().swap(multipole);

  // Per worker: scratch space and the time spent on near and far runs.
  struct Worker {
    std::vector<unsigned int> near_boxes, near_sources;
    std::vector<Run> runs;
    PointSet run_points;
    std::vector<T> run_weights;
    std::int64_t near_ns = 0;
    std::int64_t far_ns = 0;
    bool near_visited = false;
    bool far_visited = false;
  };
  std::vector<Worker> workers(settings.threads);

  const TargetsByBox<T, D> groups(settings, "nrnmm", target, origin, h, m);
  // Near and far runs are swept together; the far nodes are most of the work.
  // With gradients the sweeps count each pair's value and its gradient.
  settings.progress.begin("M2P", [&] {
    return (double(target.size()) * double(B) * double(N) +
            phase_work::near_pairs<D>(box_particles, m, target.size(), source.size())) *
           (grad ? 2 : 1);
  });
  groups.for_each_box(settings, target, ans.data(), grad ? grad->data() : nullptr,
                      [&](const KernelEvaluator<T, D>& kernel, unsigned worker,
                          const std::array<unsigned int, D>& box, const PointSet& group, T* acc,
                          Point* gacc) {
    Worker& w = workers[worker];
    // The near boxes are the box's near list; the far boxes fill the gaps.
    grid::near_list<D>(box, m, w.near_boxes);
    w.near_sources.clear();
    w.runs.clear();
    std::size_t next_box = 0;
    for (unsigned int J : w.near_boxes) {
      if (J > next_box) w.runs.push_back({false, next_box * N, J * N});
      const std::vector<unsigned int>& list = box_particles[J];
      if (w.runs.empty() || !w.runs.back().near) {
        w.runs.push_back({true, w.near_sources.size(), w.near_sources.size()});
      }
      w.near_sources.insert(w.near_sources.end(), list.begin(), list.end());
      w.runs.back().end = w.near_sources.size();
      next_box = static_cast<std::size_t>(J) + 1;
    }
    if (next_box < B) w.runs.push_back({false, next_box * N, B * N});

    // Run after run for all targets of the box: each target still adds its
    // terms in ascending box order.
    for (const Run& run : w.runs) {
      const Clock::time_point run_start = Clock::now();
      w.run_points.clear();
      w.run_weights.clear();
      if (run.near) {
        for (std::size_t j = run.begin; j < run.end; ++j) {
          w.run_points.push_back(source[w.near_sources[j]]);
          w.run_weights.push_back(source_weight[w.near_sources[j]]);
        }
      } else {
        w.run_points.assign(positions.begin() + run.begin, positions.begin() + run.end);
        w.run_weights.assign(far_weights.begin() + run.begin, far_weights.begin() + run.end);
      }
      // Near sources through the fast sweep of the default kernel, far nodes
      // through the formula.
      if (run.near) {
        fast_direct_sum<T, D>(kernel, group, w.run_points, w.run_weights.data(), acc);
      } else {
        direct_sum<T, D>(kernel, group, w.run_points, w.run_weights.data(), acc);
      }
      if (gacc) {
        direct_gradient_sum<T, D>(kernel, settings.gradient, group.data(), group.size(),
                                  w.run_points, w.run_weights.data(), gacc);
      }
      const std::int64_t ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - run_start).count();
      if (run.near) {
        w.near_ns += ns;
        w.near_visited = true;
      } else {
        w.far_ns += ns;
        w.far_visited = true;
      }
    }
  });
  settings.progress.end();
  std::int64_t near_ns = 0;
  std::int64_t far_ns = 0;
  bool near_visited = false;
  bool far_visited = false;
  for (const Worker& w : workers) {
    near_ns += w.near_ns;
    far_ns += w.far_ns;
    near_visited = near_visited || w.near_visited;
    far_visited = far_visited || w.far_visited;
  }
  // Whole milliseconds of the summed time: a per-pair truncation would
  // record nothing for pairs shorter than a millisecond.
  if (near_visited) times["P2P"] += static_cast<double>(near_ns / 1000000);
  if (far_visited) times["M2P"] += static_cast<double>(far_ns / 1000000);
}

template <typename T, unsigned D>
void ZORLO<T, D>::nrnmm(const PointSet& target, const PointSet& source, std::vector<T>& ans) {
  const std::vector<T> unit_weight(source.size(), T(1));
  nrnmm(target, unit_weight, source, ans);
}

#define ZORLO_INSTANTIATE_NRNMM(T, D)                                                   \
  template void ZORLO<T, D>::nrnmm(const ZORLO<T, D>::PointSet&, const std::vector<T>&, \
                                   const ZORLO<T, D>::PointSet&, std::vector<T>&);      \
  template void ZORLO<T, D>::nrnmm(const ZORLO<T, D>::PointSet&, const std::vector<T>&, \
                                   const ZORLO<T, D>::PointSet&, std::vector<T>&,       \
                                   ZORLO<T, D>::PointSet*);                             \
  template void ZORLO<T, D>::nrnmm(const ZORLO<T, D>::PointSet&,                        \
                                   const ZORLO<T, D>::PointSet&, std::vector<T>&);
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_NRNMM)

}  // namespace zorlo
