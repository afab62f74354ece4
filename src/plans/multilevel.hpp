// What the multilevel plans ("fmm", "tree") share: the bounding cube and its
// levels, the sources and targets in the order of their finest-level box,
// the upward pass (P2M onto the finest level, M2M up to level 2) and the
// near field. The weights of levels 2 .. depth - 1 live in one workspace,
// level after level, box after box, N node rows per box.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "../core/default_sizes.hpp"
#include "../grid/box_grid.hpp"
#include "../solvers/depth_choice.hpp"
#include "../interpolation/interpolation.hpp"
#include "../tolerance/phase_seconds.hpp"
#include "blocks.hpp"
#include "symmetric_near_field.hpp"
#include "../interpolation/separable_interpolation.hpp"
#include "../core/solve_settings.hpp"
#include "../core/solver_limits.hpp"
#include "../base/squared_distance_range.hpp"
#include "../tolerance/tolerance.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {
namespace plan {

// Points located on one level, in the order of their box (input order within
// a box): order[p] is the caller's index of point p.
template <typename T, unsigned D>
struct SortedPoints {
  std::vector<std::array<T, D>> points, reference;
  std::vector<std::size_t> order;
  std::vector<unsigned int> box;

  // What each point costs.
  static constexpr double kBytesPerPoint =
      2 * sizeof(std::array<T, D>) + sizeof(std::size_t) + sizeof(unsigned int);

  SortedPoints() = default;
  SortedPoints(const char* op, const char* name, const std::vector<std::array<T, D>>& input,
               const std::array<T, D>& origin, T h, int m) {
    std::vector<unsigned int> box_of;
    std::vector<std::array<T, D>> reference_of;
    grid::locate_points<T, D>(op, name, input, origin, h, m, box_of, reference_of);
    order.resize(input.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return box_of[a] < box_of[b]; });
    for (std::size_t i : order) {
      points.push_back(input[i]);
      reference.push_back(reference_of[i]);
      box.push_back(box_of[i]);
    }
  }

  // start[b] .. start[b + 1] - 1: the points of box b, for `boxes` boxes.
  std::vector<std::size_t> box_starts(std::size_t boxes) const {
    std::vector<std::size_t> start(boxes + 1, 0);
    for (unsigned int b : box) ++start[b + 1];
    std::partial_sum(start.begin(), start.end(), start.begin());
    return start;
  }

  // Runs of consecutive points in one box: (first, count).
  std::vector<std::pair<std::size_t, std::size_t>> groups() const {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t p = 0; p < box.size(); ++p) {
      if (p == 0 || box[p] != box[p - 1]) runs.emplace_back(p, 0);
      ++runs.back().second;
    }
    return runs;
  }
};

template <typename T, unsigned D>
std::size_t boxes_of_side(std::size_t m) {
  std::size_t count = 1;
  for (unsigned k = 0; k < D; ++k) count *= m;
  return count;
}

template <typename T, unsigned D>
struct Multilevel {
  using Point = std::array<T, D>;
  using Points = std::vector<Point>;

  // The solver's settings and kernel, with the depth chosen, and the order
  // chosen for a tolerance.
  ZORLO<T, D> solver;
  Point origin{};
  T L = T(0);
  int depth = 0;
  int R = 0;  // boxes per side of the finest level
  int n = 0;  // nodes per axis
  Points nodes;
  std::size_t N = 0;  // nodes per box
  // First row of level l (2 .. depth - 1) in the level workspace, and its rows.
  std::vector<std::size_t> level_row;
  std::size_t rows = 0;
  Points node_positions;  // of every row of the level workspace
  SortedPoints<T, D> sources, targets;
  std::vector<std::size_t> source_start;  // per finest box, into sources
  DenseBlocks<T, D> p2m, near;
  TransferStages<T, D> m2m;
  // Sources = targets under the default kernel: the near field's sums by
  // symmetric_near, whose kept blocks serve two box pairs each (near still
  // gives the gradients).
  bool symmetric = false;
  SymmetricNearField<T, D> symmetric_near;
  // The settings of the building, one for all its steps: their polls stop it
  // on an interrupt and move one progress bar through the steps ("P2M" the
  // boxes, lists and interpolation values of the sources; "M2L" the
  // translation tables and "L2P" the targets' values of "fmm", "M2P" the
  // targets' lists of "tree"; "P2P" the kept near field). The plan drops it
  // once built.
  std::unique_ptr<SolveSettings<T, D>> build;

  // What the plan keeps in all, counted before anything large is allocated:
  // the bytes of kernel values its budget may still take are those the
  // memory this process may use leaves beside these.
  double kept_bytes = 0;

  // weight_sets: as the solver's check_multilevel_inputs; sides: the boxes
  // the plan interpolates, for choosing the order as its solver does; name:
  // the solver type, for the refusal of sizes beyond memory; fmm: whether the
  // plan also holds L2L, M2L and L2P; gradients: whether it holds the slopes
  // of L2P too; max_memory: the plan's budget of kept values, for the
  // progress of its building.
  Multilevel(const ZORLO<T, D>& from, const Points& target, const Points& source,
             double weight_sets, tolerance::Interpolated sides, const char* name, bool fmm,
             bool gradients, std::size_t max_memory)
      : solver(with_depth(from, target.size())),
        build(std::make_unique<SolveSettings<T, D>>(solver)) {
    from.get_origin_and_length(target, source, origin, L);
    if (SolveSettings<T, D>(solver).kernel.traits().squares_distance) {
      require_squarable_extent(name, L);
    }
    depth = solver.Depth;
    if (solver.tolerance > 0) {
      const SolveSettings<T, D>& settings = *build;
      const grid_choice::SizeAndOrder choice = grid_choice::depth_and_order<T, D>(
          settings.kernel, target, source, origin, L, depth, from.Depth > 0, sides,
          settings.shared_translations(), solver.tolerance);
      depth = solver.Depth = choice.size;
      solver.poly_ord = choice.order.order;
      solver.unmet_tolerance_estimate = choice.order.met ? 0 : choice.order.estimate;
    }
    limits::check_depth<D>(depth);  // before the counts, which read it
    const limits::MultilevelSize size = limits::check_multilevel_size<T, D>(
        depth, solver.poly_ord, weight_sets, (std::string(name) + " plan").c_str(),
        square_tables(fmm, gradients), node_rows(fmm, target.size(), source.size()),
        list_bytes(fmm, target.size(), source.size()));
    R = size.R;
    kept_bytes = size.level.bytes;
    n = static_cast<int>(solver.poly_ord) + 1;
    nodes = interpolation::node_list<T, D>(n);
    N = nodes.size();
    build->progress.expect(
        [&] { return building_seconds(target.size(), source.size(), fmm, max_memory); });
    build->progress.begin("P2M", [&] { return double(source.size() + rows) * double(N); });
    m2m = TransferStages<T, D>(N);
    const T h = L / static_cast<T>(R);
    sources = SortedPoints<T, D>("P2M", "source", source, origin, h, R);
    targets = SortedPoints<T, D>("near field", "target", target, origin, h, R);
    source_start = sources.box_starts(boxes_of_side<T, D>(R));
    level_row.assign(static_cast<std::size_t>(depth), 0);
    for (int l = 2; l < depth; ++l) {
      level_row[l] = rows;
      rows += boxes_of_side<T, D>(std::size_t(1) << l) * N;
    }
    node_positions.resize(rows);
    const interpolation::NodePositions<T, D> positions(nodes);
    for (int l = 2; l < depth; ++l) {
      const unsigned int m = 1u << l;
      const T h = L / static_cast<T>(m);
      for (std::size_t b = 0; b < boxes_of_side<T, D>(m); ++b) {
        positions.of_box(origin, h, grid::multi_index<D>(static_cast<unsigned int>(b), m),
                         node_positions.data() + level_row[l] + b * N);
        build->kernel.poll(N);
      }
    }
    if (depth >= 3) {
      add_p2m();
      add_m2m();
    }
    add_near_field();
    if (target == source && build->kernel.traits().radial) {
      symmetric = true;
      symmetric_near = SymmetricNearField<T, D>(sources.box, source_start, R);
    }
    build->progress.end();
  }

  // The last step of a plan's building, one "P2P" phase: the near field's
  // kernel values, then the plan's own (`keep_own(settings, budget)`), kept
  // within what max_memory and the memory left beside the plan allow. The
  // building's settings are dropped after.
  template <typename KeepOwn>
  void keep_kernel_values(std::size_t max_memory, const KeepOwn& keep_own) {
    SolveSettings<T, D>& settings = *build;
    settings.progress.begin("P2P", [&] {
      return std::min(double(max_memory / sizeof(T)),
                      phase_seconds::even_near_pairs<D>(R, targets.points.size(),
                                                        sources.points.size()));
    });
    std::size_t budget = limits::kernel_value_budget(max_memory, kept_bytes);
    if (symmetric) {
      symmetric_near.keep(settings, budget, sources.points);
    } else {
      near.keep_kernel_values(settings, budget, targets.points, sources.points);
    }
    keep_own(settings, budget);
    settings.progress.end();
    build.reset();
  }

  // Sorted weights -> multipole weights of every level (level workspace).
  void upward(const SolveSettings<T, D>& settings, const T* weights, std::size_t k,
              T* multipole) const {
    p2m.apply(settings, node_positions, sources.points, weights, sources.points.size(),
              multipole, rows, k);
    m2m.apply(settings, multipole, rows, multipole, rows, k);
  }

  // Sorted weights -> sums of the sorted targets (added).
  void near_field(const SolveSettings<T, D>& settings, const T* weights, std::size_t k,
                  T* sums) const {
    if (symmetric) {
      symmetric_near.apply(settings, sources.points, weights, k, sums);
      return;
    }
    near.apply(settings, targets.points, sources.points, weights, sources.points.size(), sums,
               targets.points.size(), k);
  }

  // Sorted weights -> gradients of the sorted targets (added), M points per column.
  void near_field_gradients(const SolveSettings<T, D>& settings, const T* weights, std::size_t k,
                            Point* gradients) const {
    near.add_gradients(settings, targets.points, sources.points, weights, sources.points.size(),
                       gradients, targets.points.size(), k);
  }

 private:
  // The node-by-node tables held at once, which a plan keeps all of where a
  // solve makes one at a time: from Depth 4 on the M2M tables of the 2^D
  // children (also whole while they are split), for "fmm" the L2L ones
  // likewise and, with shared translations, one M2L table per offset (all
  // 7^D - 3^D met from level 2 on) and level, besides the two being made.
  double square_tables(bool fmm, bool gradients) const {
    if (depth < 3) return 0;
    const double children = double(1 << D);
    double tables = depth >= 4 ? 2 * children : 0;
    if (fmm) {
      tables += depth >= 4 ? 2 * children : 0;
      if (SolveSettings<T, D>(solver).shared_translations()) {
        const double offsets = std::pow(7.0, double(D)) - std::pow(3.0, double(D));
        const double fields = gradients ? 1.0 + D : 1.0;
        tables += double(depth - 2) * offsets * fields + 2;
      }
    }
    return tables;
  }

  // The boxes of levels 2 .. depth - 1, whose weights the workspace holds.
  double level_boxes() const {
    double boxes = 0;
    for (int l = 2; l < depth; ++l) boxes += std::ldexp(1.0, l * int(D));
    return boxes;
  }

  // The vectors of one box's node count the plan keeps besides the levels'
  // weights: the P2M values of every source, the position of every node of
  // the workspace (D values per row) and, for "fmm", the L2P values of every
  // target, which the gradient's fields share.
  double node_rows(bool fmm, std::size_t targets, std::size_t sources) const {
    if (depth < 3) return 0;
    double rows = double(sources) + double(D) * level_boxes();
    if (fmm) rows += double(targets);
    return rows;
  }

  // The bytes of everything else the plan keeps: the points in box order
  // (with their reference coordinates, order and box), the first source of
  // every finest box, and the lists of its phases: a block per run of
  // targets or sources in one finest box (P2M, near field, L2P, M2P), the
  // near field's 3^D runs of sources, the rows of every transfer (M2M, L2L)
  // and per box and level its interaction list (M2L), or for "tree" per run
  // of targets the interaction lists of all its levels (M2P), whose boxes
  // make runs of rows along the last axis, and the boxes of every target on
  // every level while M2P is made.
  double list_bytes(bool fmm, std::size_t targets, std::size_t sources) const {
    const double finest = std::ldexp(1.0, (depth - 1) * int(D));
    const double target_runs = std::min(double(targets), finest);
    const double source_runs = std::min(double(sources), finest);
    const double interaction = std::pow(6.0, double(D)) - std::pow(3.0, double(D));
    const double interaction_runs = std::pow(6.0, D - 1.0) + std::pow(3.0, D - 1.0);
    double bytes = double(targets + sources) * SortedPoints<T, D>::kBytesPerPoint +
                   (finest + 1) * sizeof(std::size_t) +
                   target_runs * (kBlockBytes + std::pow(3.0, double(D)) * kRunBytes);
    if (depth < 3) return bytes;
    bytes += source_runs * kBlockBytes + level_boxes() * kRunBytes;
    if (!fmm) {
      return bytes +
             target_runs * (kBlockBytes + double(depth - 2) * interaction_runs * kRunBytes) +
             double(targets) * double(depth - 2) * sizeof(unsigned int);
    }
    const double m2l = SolveSettings<T, D>(solver).shared_translations()
                           ? interaction * kRunBytes
                           : kBlockBytes + interaction_runs * kRunBytes;
    return bytes + level_boxes() * (kRunBytes + m2l) + target_runs * kBlockBytes * (1 + D);
  }

  // The expected seconds of the building's steps: P2M's interpolation
  // values, the M2L tables made per offset (once for all levels for the
  // default kernel), L2P's values, the kernel values of the near field when
  // a budget may keep them; the lists cost little beside them.
  std::vector<Progress::Phase> building_seconds(std::size_t targets, std::size_t sources,
                                                bool fmm, std::size_t max_memory) const {
    const double kernel = phase_seconds::kernel_factor(build->kernel);
    std::vector<Progress::Phase> phases{
        {"P2M", phase_seconds::interpolation(double(sources), N, false)}};
    if (fmm) {
      constexpr double offsets = D == 1 ? 4 : D == 2 ? 40 : 316;
      const double levels =
          build->kernel.traits().homogeneous_of_degree(-1) ? 1 : std::max(0, depth - 2);
      const double tables = build->shared_translations()
                                ? levels * offsets * double(N) * double(N) *
                                      phase_seconds::kNearPair * kernel
                                : 0;
      phases.push_back({"M2L", tables});
      phases.push_back({"L2P", phase_seconds::interpolation(double(targets), N, true)});
    } else {
      phases.push_back({"M2P", double(targets) * std::max(0, depth - 2) *
                                   phase_seconds::Seconds::interpolation_point});
    }
    phases.push_back(
        {"P2P", max_memory > 0 ? phase_seconds::near_field(phase_seconds::even_near_pairs<D>(
                                                                R, targets, sources),
                                                            kernel)
                               : 0});
    return phases;
  }

  static ZORLO<T, D> with_depth(const ZORLO<T, D>& from, std::size_t targets) {
    ZORLO<T, D> copy = from;
    copy.times.clear();
    copy.unmet_tolerance_estimate = 0;
    if (copy.Depth <= 0) copy.Depth = defaults::default_depth<D>(targets);
    return copy;
  }

  // Each finest box's sources onto its multipole weights, in list order,
  // with the factors of the solver's P2M: the same weights bit for bit.
  void add_p2m() {
    interpolation::SeparableInterpolation<T, D> weights_of(
        n, true, SolveSettings<T, D>(solver).factor_rule());
    const std::size_t finest = static_cast<std::size_t>(depth - 1);
    for (std::size_t b = 0; b + 1 < source_start.size(); ++b) {
      const std::size_t first = source_start[b];
      const std::size_t count = source_start[b + 1] - first;
      std::vector<T> values(N * count);
      weights_of.fill(
          count, [&](std::size_t q) { return sources.reference[first + q]; });
      for (std::size_t q = 0; q < count; ++q) weights_of.node_weights(q, values.data() + q * N);
      p2m.add_values(Rows(level_row[finest] + b * N, N), Rows(first, count), std::move(values));
      build->kernel.poll(count * N);
    }
  }

  // Every parent receives its children in ascending child position.
  void add_m2m() {
    if (depth < 4) return;  // level 2 has no children to gather
    const std::vector<T> table = interpolation::transfer_table<T, D>("M2M", n, nodes, true);
    constexpr std::size_t children = std::size_t(1) << D;
    for (std::size_t e = 0; e < children; ++e) {
      m2m.add_table(std::vector<T>(table.begin() + e * N * N, table.begin() + (e + 1) * N * N));
    }
    for (int c = depth - 1; c >= 3; --c) {
      const unsigned int m = 1u << c;
      const std::size_t parents = boxes_of_side<T, D>(m / 2);
      for (std::size_t e = 0; e < children; ++e) {
        std::vector<std::size_t> from, to;
        for (std::size_t p = 0; p < parents; ++p) {
          const std::array<unsigned int, D> up =
              grid::multi_index<D>(static_cast<unsigned int>(p), m / 2);
          std::array<unsigned int, D> box;
          for (unsigned k = 0; k < D; ++k) {
            box[k] = 2 * up[k] + static_cast<unsigned int>((e >> (D - 1 - k)) & 1);
          }
          from.push_back(level_row[c] + grid::linear_index<D>(box, m) * N);
          to.push_back(level_row[c - 1] + p * N);
        }
        m2m.add_stage(e, std::move(from), std::move(to));
      }
    }
  }

  // Every finest target box against the sources of its near list.
  void add_near_field() {
    std::vector<unsigned int> list;
    for (const std::pair<std::size_t, std::size_t>& group : targets.groups()) {
      grid::near_list<D>(grid::multi_index<D>(targets.box[group.first], static_cast<unsigned int>(R)),
                         R, list);
      Rows in;
      for (unsigned int b : list) in.add(source_start[b], source_start[b + 1] - source_start[b]);
      near.add_kernel(Rows(group.first, group.second), std::move(in), true);
      build->kernel.poll(list.size());
    }
  }
};

}  // namespace plan
}  // namespace zorlo
