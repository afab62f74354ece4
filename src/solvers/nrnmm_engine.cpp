/*
 * Sorts sources and targets into the boxes of one uniform grid, turns each box's sources into
 * weights at its interpolation nodes, then sums every target over near sources and far nodes.
 * choose_grid must settle size and order first, because the constructor derives box counts, node
 * positions and both orderings from the settings. After that, apply runs multipole_weights over
 * the boxes and sum_group over the target groups, both reading the shared orderings without
 * changing them. keep_interpolation and keep_kernel_values can run in between; apply then
 * multiplies by the stored values instead of evaluating them again. Data with several weight
 * columns lie column after column.
 */
#include "nrnmm_engine.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "../base/squared_distance_range.hpp"
#include "../base/timing.hpp"
#include "../core/direct_gradient_sum.hpp"
#include "../core/direct_sum.hpp"
#include "../core/parallel_for.hpp"
#include "../core/solver_limits.hpp"
#include "../grid/box_grid.hpp"
#include "../grid/kernel_block_values.hpp"
#include "../interpolation/interpolation.hpp"
#include "../interpolation/separable_interpolation.hpp"
#include "../kernels/fast_inverse_distance.hpp"
#include "../linalg/block_product.hpp"
#include "../tolerance/phase_seconds.hpp"
#include "grid_size_choice.hpp"

namespace zorlo {
namespace nrnmm {

namespace {

// A box of more than this many targets is summed as several groups, so that
// a few crowded boxes still share the work among the threads; each target's
// own sum is unchanged.
constexpr std::size_t kMostTargets = 2048;
// Boxes handed to one thread at a time in P2M.
constexpr std::size_t kBoxChunk = 16;
// Kernel values evaluated per call of the evaluator when they are shared by
// several weight columns.
constexpr std::size_t kChunkPairs = std::size_t(1) << 15;
// Kept values zeroed between two polls.
constexpr std::size_t kZeroedPiece = std::size_t(1) << 20;

}  // namespace

// settings.nrn_N must already hold a size, even when size_set is false, because the search for a
// grid size starts from it. The Engine constructor reads the same settings, so an engine has to be
// built after this call.
template <typename T, unsigned D>
GridChoice<T, D> choose_grid(const ZORLO<T, D>& solver, SolveSettings<T, D>& settings,
                             const std::vector<std::array<T, D>>& target,
                             const std::vector<std::array<T, D>>& source, bool size_set) {
  GridChoice<T, D> grid;
  solver.get_origin_and_length(target, source, grid.origin, grid.length);
  if (settings.kernel.traits().squares_distance) require_squarable_extent("nrnmm", grid.length);
  limits::check_grid_size<D>(settings.nrn_N);
  // Without a tolerance the size and order in settings stand as they are, and no probe runs.
  if (settings.tolerance > 0) {
    const grid_choice::SizeAndOrder choice = grid_choice::grid_size_and_order<T, D>(
        settings.kernel, target, source, grid.origin, grid.length, settings.nrn_N, size_set,
        settings.tolerance);
    settings.nrn_N = choice.size;
    settings.poly_ord = choice.order.order;
    grid.chosen = true;
    // Zero means the tolerance was met; otherwise this carries the probe's error estimate for the
    // order it settled on.
    grid.unmet = choice.order.met ? 0 : choice.order.estimate;
  }
  // Checked after the choice, so that an order given by the caller and one found by the probe pass
  // the same limit.
  limits::check_poly_ord(settings.poly_ord);
  return grid;
}

// One worker's buffers: the group's targets and running sums, the near
// list and runs of its box, one run's points and weights (k columns of its
// rows), and kernel values shared by the columns.
template <typename T, unsigned D>
struct Engine<T, D>::Scratch {
  Points x, y, grads;
  // With t targets in the group, the sum of target q in column c is at c * t + q, and grads is
  // laid out the same way.
  std::vector<T> sums, w, values, row_major;
  std::vector<unsigned int> near;
  std::vector<Run> runs;
  std::vector<SourceRun<T>> source_runs;
};

// One worker's time on near and far runs.
template <typename T, unsigned D>
struct Engine<T, D>::RunTimes {
  // Kept in nanoseconds and rounded only once all workers are added up. The visited flags are
  // separate from the times, so a kind of run that took under a millisecond still gets its entry.
  std::int64_t near_ns = 0;
  std::int64_t far_ns = 0;
  bool near_visited = false;
  bool far_visited = false;
};

// The box count, box width and origin have to be set before locate_sources and group_targets,
// which both place points with them.
template <typename T, unsigned D>
Engine<T, D>::Engine(const SolveSettings<T, D>& settings, const Points& target,
                     const Points& source, const Point& origin, T length, FarSweep far)
    : m_(settings.nrn_N), h_(length / static_cast<T>(settings.nrn_N)), origin_(origin), far_(far) {
  // Interpolation of order poly_ord needs one node more than the order along each axis, so order 3
  // asks for 4.
  const Points nodes =
      interpolation::node_list<T, D>(static_cast<int>(settings.poly_ord) + 1);
  N_ = nodes.size();
  B_ = 1;
  for (unsigned k = 0; k < D; ++k) B_ *= static_cast<std::size_t>(m_);
  locate_sources(source);
  group_targets(target);
  const interpolation::NodePositions<T, D> node_positions(nodes);
  // Node positions of all boxes lie in ascending box order, so a stretch of consecutive far boxes
  // is one contiguous slice that view_run can hand out uncopied. With N_ = 9, box 5 owns entries
  // 45 to 53.
  positions_.resize(B_ * N_);
  for (std::size_t b = 0; b < B_; ++b) {
    node_positions.of_grid_box(
        origin_, h_,
        grid::multi_index<D>(static_cast<unsigned int>(b), static_cast<unsigned int>(m_)),
        positions_.data() + b * N_);
  }
}

// The sources by box, input order within a box, by counting.
template <typename T, unsigned D>
void Engine<T, D>::locate_sources(const Points& source) {
  std::vector<unsigned int> box_of;
  Points reference;
  grid::locate_points<T, D>("P2M", "source", source, origin_, h_, m_, box_of, reference);
  // Counts are stored one place late, so the running sum turns them into starts: box b owns
  // positions start_[b] to start_[b + 1] - 1 of sources_. For boxes {2, 0, 2} on a grid of 3,
  // start_ becomes {0, 1, 1, 3} and sources_ {1, 0, 2}; the empty box 1 has equal start and end.
  start_.assign(B_ + 1, 0);
  for (unsigned int b : box_of) ++start_[b + 1];
  for (std::size_t b = 0; b < B_; ++b) start_[b + 1] += start_[b];
  // A copy serves as the write cursors, because start_ itself must keep the box starts for later
  // passes.
  std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
  sources_.resize(source.size());
  for (std::size_t j = 0; j < source.size(); ++j) {
    sources_[next[box_of[j]]++] = static_cast<unsigned int>(j);
  }
}

// The targets by box, input order within a box, in groups of at most
// kMostTargets.
template <typename T, unsigned D>
void Engine<T, D>::group_targets(const Points& target) {
  std::vector<unsigned int> box_of;
  Points reference;
  grid::locate_points<T, D>("nrnmm", "target", target, origin_, h_, m_, box_of, reference);
  // Unlike start_, these offsets are needed only for placing the targets, so they are advanced in
  // place and dropped; the groups carry their own first and count.
  std::vector<std::size_t> next(B_ + 1, 0);
  for (unsigned int b : box_of) ++next[b + 1];
  for (std::size_t b = 0; b < B_; ++b) next[b + 1] += next[b];
  targets_.resize(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) targets_[next[box_of[i]]++] = i;
  for (std::size_t r = 0; r < targets_.size(); ++r) {
    const unsigned int box = box_of[targets_[r]];
    // targets_ is sorted by box here, so a group never spans two boxes and one set of runs serves
    // all its targets. A box of 5000 targets gives groups of 2048, 2048 and 904, and a box without
    // targets gives none. The test for r == 0 comes first because groups_.back() needs an existing
    // group.
    if (r == 0 || box != groups_.back().box || groups_.back().count == kMostTargets) {
      groups_.push_back({r, 0, box});
    }
    ++groups_.back().count;
  }
}

// Entry j of the result is the previous source index at position j of the box order, and sources_
// becomes the identity. Later calls must therefore pass points and weights permuted by the result.
// start_ does not change, and values already kept stay valid because their columns follow box
// order.
template <typename T, unsigned D>
std::vector<unsigned int> Engine<T, D>::renumber_sources_by_box() {
  std::vector<unsigned int> order(sources_.size());
  for (std::size_t j = 0; j < order.size(); ++j) order[j] = static_cast<unsigned int>(j);
  order.swap(sources_);
  return order;
}

// An estimate that spreads the targets over the boxes as the sources are spread: source-source
// near pairs are counted and scaled by targets per source. Ten sources in one box and 30 targets
// give 100 * 30 / 10 = 300 pairs. The early return avoids dividing by zero.
template <typename T, unsigned D>
double Engine<T, D>::near_pairs() const {
  if (sources_.empty()) return 0;
  double pairs = 0;
  std::vector<unsigned int> near;
  for (std::size_t b = 0; b < B_; ++b) {
    if (start_[b + 1] == start_[b]) continue;
    grid::near_list<D>(grid::multi_index<D>(static_cast<unsigned int>(b),
                                            static_cast<unsigned int>(m_)),
                       m_, near);
    double near_sources = 0;
    for (unsigned int c : near) near_sources += double(start_[c + 1] - start_[c]);
    pairs += double(start_[b + 1] - start_[b]) * near_sources;
  }
  return pairs * double(targets_.size()) / double(sources_.size());
}

// The near boxes are the box's near list; the far boxes fill the gaps.
template <typename T, unsigned D>
void Engine<T, D>::runs_of(const Group& group, Scratch& s) const {
  // The walk needs the near list in ascending order, since a gap between next_box and the next
  // near box is taken as far. In one dimension with 5 boxes, box 2 has near boxes 1 to 3 and gives
  // a far run over box 0, a near run over boxes 1 to 3 and a far run over box 4.
  grid::near_list<D>(grid::multi_index<D>(group.box, static_cast<unsigned int>(m_)), m_, s.near);
  s.runs.clear();
  std::size_t next_box = 0;
  for (unsigned int J : s.near) {
    // Far runs are ranges of node indices, in steps of N_, while near runs are ranges of positions
    // in sources_; the near flag tells which array begin and end refer to.
    if (J > next_box) s.runs.push_back({false, next_box * N_, J * N_});
    // Consecutive near boxes share one run: start_[J] is where the previous box ended, so moving
    // the end is enough. After a gap the last run is a far one, which forces a new near run.
    if (s.runs.empty() || !s.runs.back().near) s.runs.push_back({true, start_[J], start_[J]});
    s.runs.back().end = start_[J + 1];
    next_box = static_cast<std::size_t>(J) + 1;
  }
  if (next_box < B_) s.runs.push_back({false, next_box * N_, B_ * N_});
}

// The number of terms each target of the group sums, near sources plus far nodes, and so also the
// row length of its block of kept kernel values. Nodes of far boxes without sources count too.
template <typename T, unsigned D>
std::size_t Engine<T, D>::columns_of(const Group& group) const {
  Scratch s;
  runs_of(group, s);
  std::size_t columns = 0;
  for (const Run& run : s.runs) columns += run.end - run.begin;
  return columns;
}

// Near and far pairs together, for one weight column. Every target of a group has the same terms,
// so the group's count times its columns is exact.
template <typename T, unsigned D>
double Engine<T, D>::m2p_pairs() const {
  double pairs = 0;
  for (const Group& group : groups_) pairs += double(group.count) * double(columns_of(group));
  return pairs;
}

// Every weight is priced as a stored value, so the figure describes a P2M pass that follows
// keep_interpolation.
template <typename T, unsigned D>
double Engine<T, D>::p2m_seconds() const {
  return p2m_pairs() * phase_seconds::kKeptValue;
}

template <typename T, unsigned D>
double Engine<T, D>::m2p_seconds(double kernel) const {
  double seconds = 0;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const double pairs = double(groups_[g].count) * double(columns_of(groups_[g]));
    // values_ is empty until keep_kernel_values runs, and afterwards a group left out of the
    // budget has an empty block; either way its pairs are priced as evaluated, scaled by the
    // kernel's cost.
    const bool kept = g < values_.size() && !values_[g].empty();
    seconds += pairs * (kept ? phase_seconds::kKeptValue : phase_seconds::kNearPair * kernel);
  }
  return seconds;
}

template <typename T, unsigned D>
void Engine<T, D>::keep_interpolation(const SolveSettings<T, D>& settings, const Points& source) {
  // The factors of the solver's P2M: the same weights bit for bit.
  interpolation::SeparableInterpolation<T, D> weights_of(
      static_cast<int>(settings.poly_ord) + 1, true, settings.factor_rule());
  Points reference;
  // A nonempty p2m_ is what makes multipole_weights multiply by the stored matrices instead of
  // computing the weights again.
  p2m_.assign(B_, {});
  for (std::size_t b = 0; b < B_; ++b) {
    const std::size_t count = start_[b + 1] - start_[b];
    reference.resize(count);
    for (std::size_t q = 0; q < count; ++q) {
      const Point& y = source[sources_[start_[b] + q]];
      for (unsigned k = 0; k < D; ++k) {
        int box;
        // Only the reference coordinate inside the box is wanted; the box index is discarded
        // because start_ and sources_ already hold the assignment.
        grid::locate(y[k], origin_[k], h_, m_, box, reference[q][k]);
      }
    }
    weights_of.fill(count, [&](std::size_t q) { return reference[q]; });
    p2m_[b].resize(N_ * count);
    // The matrix of box b has N_ rows and one column per source in box order, the order in which
    // multipole_weights gathers the source weights.
    for (std::size_t q = 0; q < count; ++q) weights_of.node_weights(q, p2m_[b].data() + q * N_);
    // The added one reports work for a box without sources too.
    settings.kernel.poll((count + 1) * N_);
  }
}

// budget is in bytes and is lowered by what is taken, so the caller sees what remains. Groups are
// tried in order, and one that does not fit is passed over while a smaller later one may still
// fit: a budget of 100 with blocks of 60, 50 and 30 keeps the first and third and leaves 10.
template <typename T, unsigned D>
void Engine<T, D>::keep_kernel_values(const SolveSettings<T, D>& settings, std::size_t& budget,
                                      const Points& target, const Points& source) {
  values_.assign(groups_.size(), {});
  std::vector<std::size_t> kept;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const std::size_t t = groups_[g].count;
    const std::size_t columns = columns_of(groups_[g]);
    if (columns == 0) continue;
    const std::size_t bytes = t * columns * sizeof(T);
    // Dividing back detects a product that wrapped around, which would otherwise look small enough
    // for the budget. The skip of zero columns above keeps this division defined.
    if (bytes / sizeof(T) / columns != t || bytes > budget) continue;
    budget -= bytes;
    // Zeroed piece by piece between polls: one block may be hundreds of MB.
    std::vector<T>& values = values_[g];
    // Reserving the full size first keeps the piecewise growth below from reallocating and copying
    // the block.
    values.reserve(t * columns);
    while (values.size() < t * columns) {
      const std::size_t piece = std::min(kZeroedPiece, t * columns - values.size());
      values.resize(values.size() + piece);
      settings.kernel.poll(piece);
    }
    kept.push_back(g);
  }
  std::vector<Scratch> scratch(settings.threads);
  parallel_for(settings, kept.size(), 1,
               [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                   std::size_t end) {
                 Scratch& s = scratch[worker];
                 for (std::size_t i = begin; i < end; ++i) {
                   const Group& group = groups_[kept[i]];
                   s.x.resize(group.count);
                   for (std::size_t q = 0; q < group.count; ++q) {
                     s.x[q] = target[targets_[group.first + q]];
                   }
                   runs_of(group, s);
                   T* values = values_[kept[i]].data();
                   for (const Run& run : s.runs) {
                     // With k = 0 only the points are needed, so the null weights and the empty
                     // multipole vector are not read.
                     const RunView view = view_run(run, source, nullptr, 0, {}, s, false);
                     run_values(kernel, run, view, s, values);
                     // The runs' values follow one another in the block with the targets varying
                     // fastest; sum_group steps through it in the same order.
                     values += group.count * view.n;
                   }
                 }
               });
}

template <typename T, unsigned D>
void Engine<T, D>::multipole_weights(const SolveSettings<T, D>& settings, const Points& source,
                                     const T* weights, std::size_t k,
                                     std::vector<T>& multipole) const {
  const std::size_t S = sources_.size();
  const std::size_t rows = B_ * N_;
  // Node n of box b in column c is at c * rows + b * N_ + n. Each box writes only its own N_ rows,
  // so threads need no locking.
  multipole.assign(rows * k, T(0));
  parallel_for(settings, B_, kBoxChunk,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 // Built per chunk, because fill leaves the current box's factors in the object
                 // for add_multipole to use; threads sharing one would overwrite each other.
                 interpolation::SeparableInterpolation<T, D> weights_of(
                     static_cast<int>(settings.poly_ord) + 1, true, settings.factor_rule());
                 Points reference;
                 std::vector<T> weight;
                 for (std::size_t b = begin; b < end; ++b) {
                   const std::size_t count = start_[b + 1] - start_[b];
                   const unsigned int* list = sources_.data() + start_[b];
                   kernel.poll(count * N_ * k);
                   weight.resize(count * k);
                   for (std::size_t c = 0; c < k; ++c) {
                     for (std::size_t q = 0; q < count; ++q) {
                       // Brings the caller's weights into box order. With S = 10 sources, source 3
                       // in column 1 is read from weights[13].
                       weight[c * count + q] = weights[c * S + list[q]];
                     }
                   }
                   T* out = multipole.data() + b * N_;
                   if (!p2m_.empty()) {
                     // The output stride is rows, not N_, because the columns of one box lie a
                     // whole grid of nodes apart.
                     add_block_product<T>(N_, count, k, p2m_[b].data(), weight.data(), count,
                                          out, rows);
                     continue;
                   }
                   reference.resize(count);
                   for (std::size_t q = 0; q < count; ++q) {
                     for (unsigned a = 0; a < D; ++a) {
                       int box;
                       grid::locate(source[list[q]][a], origin_[a], h_, m_, box,
                                    reference[q][a]);
                     }
                   }
                   weights_of.fill(count, [&](std::size_t q) { return reference[q]; });
                   for (std::size_t c = 0; c < k; ++c) {
                     weights_of.add_multipole(weight.data() + c * count, 1, out + c * rows);
                   }
                 }
               });
}

template <typename T, unsigned D>
typename Engine<T, D>::RunView Engine<T, D>::view_run(const Run& run, const Points& source,
                                                      const T* weights, std::size_t k,
                                                      const std::vector<T>& multipole,
                                                      Scratch& s, bool copy) const {
  const std::size_t n = run.end - run.begin;
  const std::size_t rows = B_ * N_;
  // A far run is already contiguous in positions_ and multipole, so it is viewed in place with the
  // full column length as its stride. Near sources are scattered in the caller's arrays and have
  // to be gathered.
  if (!run.near && !copy) {
    return {positions_.data() + run.begin, k ? multipole.data() + run.begin : nullptr, rows, n};
  }
  // Filled by assign and push_back: the sweeps take the vectors' sizes, and
  // a resize would zero them first.
  s.y.clear();
  s.w.clear();
  if (run.near) {
    const std::size_t S = sources_.size();
    for (std::size_t j = run.begin; j < run.end; ++j) s.y.push_back(source[sources_[j]]);
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t j = run.begin; j < run.end; ++j) s.w.push_back(weights[c * S + sources_[j]]);
    }
  } else {
    s.y.assign(positions_.begin() + run.begin, positions_.begin() + run.end);
    for (std::size_t c = 0; c < k; ++c) {
      const T* column = multipole.data() + c * rows;
      s.w.insert(s.w.end(), column + run.begin, column + run.end);
    }
  }
  // The view points into the scratch buffers, so it lasts only until the next view_run with the
  // same scratch. The copied columns are packed, which makes the stride n.
  return {s.y.data(), s.w.data(), n, n};
}

template <typename T, unsigned D>
void Engine<T, D>::run_values(const KernelEvaluator<T, D>& kernel, const Run& run,
                              const RunView& view, Scratch& s, T* values) const {
  const std::size_t t = s.x.size();
  const bool by_formula = !run.near && far_ == FarSweep::formula;
  // A chunk holds about kChunkPairs values: 2048 targets take 16 columns at a time, a single
  // target 32768. The division relies on groups having at least one target.
  const std::size_t step = std::max<std::size_t>(1, kChunkPairs / t);
  for (std::size_t first = 0; first < view.n; first += step) {
    const std::size_t count = std::min(step, view.n - first);
    kernel_block_values<T, D>(kernel, s.x.data(), t, view.y + first, count, s.row_major,
                              values + first * t, by_formula);
  }
}

// One column is swept (near sources by the default kernel's fast sweep, far
// nodes as far_ says), adding the same terms in the same order without
// storing the values; several share the values of each chunk.
template <typename T, unsigned D>
void Engine<T, D>::sweep_run(const KernelEvaluator<T, D>& kernel,
                             const SolveSettings<T, D>& settings, const Run& run,
                             const RunView& view, std::size_t k, Scratch& s,
                             bool gradients) const {
  const std::size_t t = s.x.size();
  const std::size_t n = view.n;
  if (k == 1 && kernel.traits().vectorised_sweep) {
    // The default kernel's sweeps read the run where it lies.
    if (n == 0) return;
    // Taking the first point's coordinates needs a nonempty run, hence the return before this;
    // such a run has no gradient to add either.
    s.source_runs.assign(1, SourceRun<T>{view.y->data(), view.w, n});
    if (run.near || far_ == FarSweep::fast) {
      fast_direct_sum_of_runs<T, D>(kernel, s.x.data(), t, s.source_runs, s.sums.data());
    } else {
      // The block function is chosen once per run, by whether the kernel skips coincident pairs,
      // so the choice is not repeated for each pair.
      sweep_default_kernel<T, D>(kernel, s.x.data(), t, s.source_runs.data(), 1, s.sums.data(),
                                 kernel.skips_coincident() ? &inverse_distance_block<T, D, true>
                                                           : &inverse_distance_block<T, D>);
    }
  } else if (k == 1) {
    // These sums read s.y and s.w as whole vectors rather than the view, so the run must have been
    // copied; the copy condition in sum_group covers this branch.
    if (run.near || far_ == FarSweep::fast) {
      fast_direct_sum<T, D>(kernel, s.x.data(), t, s.y, s.w.data(), s.sums.data());
    } else {
      direct_sum<T, D>(kernel, s.x.data(), t, s.y, s.w.data(), s.sums.data());
    }
  } else if (n > 0) {
    const std::size_t step = std::max<std::size_t>(1, kChunkPairs / t);
    // Sized for the largest chunk and reused by the rest. With 2048 targets and 100 columns there
    // are six chunks of 16 and a last one of 4.
    s.values.resize(t * std::min(step, n));
    const bool by_formula = !run.near && far_ == FarSweep::formula;
    for (std::size_t first = 0; first < n; first += step) {
      const std::size_t count = std::min(step, n - first);
      kernel_block_values<T, D>(kernel, s.x.data(), t, view.y + first, count, s.row_major,
                                s.values.data(), by_formula);
      // Each chunk's product is added to the sums of all k columns, so a kernel value is evaluated
      // once however many columns there are.
      add_block_product<T>(t, count, k, s.values.data(), view.w + first, view.ldw,
                           s.sums.data(), t);
    }
    kernel.poll(t * n * k);
  }
  if (gradients) add_run_gradients(kernel, settings, view, k, s);
}

// The gradients of a copied run, column after column.
template <typename T, unsigned D>
void Engine<T, D>::add_run_gradients(const KernelEvaluator<T, D>& kernel,
                                     const SolveSettings<T, D>& settings, const RunView& view,
                                     std::size_t k, Scratch& s) const {
  const std::size_t t = s.x.size();
  for (std::size_t c = 0; c < k; ++c) {
    // The points come from s.y and not from the view, which is why runs with gradients are copied,
    // even when their values are kept.
    direct_gradient_sum<T, D>(kernel, settings.gradient, s.x.data(), t, s.y,
                              view.w + c * view.ldw, s.grads.data() + c * t);
  }
}

// The sums (and gradients) of one group's targets, run after run: each
// target adds its terms in ascending box order.
template <typename T, unsigned D>
void Engine<T, D>::sum_group(const KernelEvaluator<T, D>& kernel,
                             const SolveSettings<T, D>& settings, std::size_t g,
                             const Points& target, const Points& source, const T* weights,
                             std::size_t k, const std::vector<T>& multipole, Scratch& s,
                             RunTimes& times, bool gradients) const {
  const Group& group = groups_[g];
  const std::size_t t = group.count;
  s.x.resize(t);
  for (std::size_t q = 0; q < t; ++q) s.x[q] = target[targets_[group.first + q]];
  // The scratch still holds the previous group's results, and the sweeps add to what they find, so
  // the sums and gradients start from zero.
  s.sums.assign(t * k, T(0));
  s.grads.assign(gradients ? t * k : 0, Point{});
  runs_of(group, s);
  const T* kept = g < values_.size() && !values_[g].empty() ? values_[g].data() : nullptr;
  for (const Run& run : s.runs) {
    const Clock::time_point run_start = Clock::now();
    // A copy is made only where a callee takes whole vectors: for gradients, and for one column of
    // a kernel without the vectorised sweep whose values are not kept.
    const bool copy = gradients || (k == 1 && !kept && !kernel.traits().vectorised_sweep);
    const RunView view = view_run(run, source, weights, k, multipole, s, copy);
    if (kept) {
      add_block_product<T>(t, view.n, k, kept, view.w, view.ldw, s.sums.data(), t);
      kernel.poll(t * view.n * k);
      // Moves to the next run's values. This works because runs_of derives the same runs from the
      // same group as it did when the block was filled.
      kept += t * view.n;
      if (gradients) add_run_gradients(kernel, settings, view, k, s);
    } else {
      sweep_run(kernel, settings, run, view, k, s, gradients);
    }
    // The measured time includes gathering the run's points and weights, not just the kernel work.
    const std::int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - run_start).count();
    (run.near ? times.near_ns : times.far_ns) += ns;
    (run.near ? times.near_visited : times.far_visited) = true;
  }
}

// weights holds k columns of one entry per source, ans and grad k columns of one per target, in
// the caller's order. Results overwrite ans and grad rather than adding to them, and grad and
// times may be null.
template <typename T, unsigned D>
void Engine<T, D>::apply(SolveSettings<T, D>& settings, const Points& target,
                         const Points& source, const T* weights, std::size_t k, T* ans,
                         Point* grad, const PhaseTotals& totals, Times* times) const {
  const Clock::time_point p2m_start = Clock::now();
  settings.progress.begin("P2M", [&] { return totals.p2m; });
  std::vector<T> multipole;
  multipole_weights(settings, source, weights, k, multipole);
  settings.progress.end();
  if (times) (*times)["P2M"] += whole_milliseconds(p2m_start, Clock::now());

  const std::size_t M = targets_.size();
  std::vector<Scratch> scratch(settings.threads);
  std::vector<RunTimes> run_times(settings.threads);
  settings.progress.begin("M2P", [&] { return totals.m2p; });
  parallel_for(settings, groups_.size(), 1,
               [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                   std::size_t end) {
                 Scratch& s = scratch[worker];
                 for (std::size_t g = begin; g < end; ++g) {
                   sum_group(kernel, settings, g, target, source, weights, k, multipole, s,
                             run_times[worker], grad != nullptr);
                   const Group& group = groups_[g];
                   for (std::size_t c = 0; c < k; ++c) {
                     for (std::size_t q = 0; q < group.count; ++q) {
                       // Returns from group order to the caller's order: with M = 100, target 7 in
                       // column 2 goes to entry 207. A target belongs to exactly one group, so no
                       // two threads write the same entry.
                       const std::size_t i = c * M + targets_[group.first + q];
                       ans[i] = s.sums[c * group.count + q];
                       if (grad) grad[i] = s.grads[c * group.count + q];
                     }
                   }
                 }
               });
  settings.progress.end();
  if (!times) return;
  // These are times summed over the workers, so with several threads they can exceed the elapsed
  // time, whereas the P2M entry above is elapsed time. The single progress phase M2P is split here
  // into near (P2P) and far (M2P).
  RunTimes all;
  for (const RunTimes& w : run_times) {
    all.near_ns += w.near_ns;
    all.far_ns += w.far_ns;
    all.near_visited = all.near_visited || w.near_visited;
    all.far_visited = all.far_visited || w.far_visited;
  }
  // Whole milliseconds of the summed time: a per-pair truncation would
  // record nothing for pairs shorter than a millisecond.
  if (all.near_visited) (*times)["P2P"] += static_cast<double>(all.near_ns / 1000000);
  if (all.far_visited) (*times)["M2P"] += static_cast<double>(all.far_ns / 1000000);
}

// The template bodies are in this source file, so each supported pair of T and D has to be
// instantiated here for other sources to link against it.
#define ZORLO_INSTANTIATE_NRNMM_ENGINE(T, D)                                                \
  template GridChoice<T, D> choose_grid<T, D>(const ZORLO<T, D>&, SolveSettings<T, D>&,    \
                                              const std::vector<std::array<T, D>>&,         \
                                              const std::vector<std::array<T, D>>&, bool); \
  template class Engine<T, D>;
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_NRNMM_ENGINE)

}  // namespace nrnmm
}  // namespace zorlo
