// The engine of "adaptive_fmm" (adaptive/engine.hpp): its construction, one
// apply, and the passes up and down the tree; what the leaves sum directly is
// in adaptive/direct_sources.cpp, the gradients in adaptive/engine_gradient.cpp.
#include "engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../linalg/batched_transfer.hpp"
#include "../linalg/block_product.hpp"
#include "../interpolation/interpolation.hpp"
#include "../tolerance/phase_seconds.hpp"
#include "../interpolation/separable_interpolation.hpp"
#include "../core/solver_limits.hpp"
#include "../core/parallel_fill.hpp"
#include "../core/parallel_for.hpp"
#include "../base/timing.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {
namespace adaptive {

namespace {

// Work handed to one thread at a time.
constexpr std::size_t kBoxChunk = 16;
// Loops in this file that only copy or reorder points take this larger chunk, since one point
// costs little there; passes that interpolate or multiply matrices count in boxes, kBoxChunk at a
// time.
constexpr std::size_t kPointChunk = 8192;

// The position of a box among its parent's children, first axis most
// significant (the order of the transfer tables).
template <unsigned D>
std::size_t child_position(const TreeBox<D>& box) {
  // Takes the lowest bit of the box's index on each axis, which tells the lower child from the
  // upper one. In three dimensions index (5, 2, 7) has low bits 1, 0, 1, so e becomes 1, then 2,
  // then 5.
  std::size_t e = 0;
  for (unsigned k = 0; k < D; ++k) e = (e << 1) | (box.index[k] & 1u);
  return e;
}

// The nodes per box, once `fields` weight vectors of every box (multipole
// and local weights) and `square_tables` matrices of nodes^2 entries are
// known to fit.
template <typename T, unsigned D>
std::size_t checked_node_count(std::size_t boxes, unsigned int poly_ord, std::size_t leaf_size,
                               double fields, double square_tables) {
  // Names the settings and the box count in the check's message, so that a user refused for size
  // can see which ones to change.
  const std::string subject = "adaptive_fmm with leaf_size " + std::to_string(leaf_size) +
                              " and poly_ord " + std::to_string(poly_ord) + " (" +
                              std::to_string(boxes) + " boxes)";
  // The constructor runs this twice: first with no square tables, because the lists that decide on
  // them need the node count, then again once the lists are known.
  return static_cast<std::size_t>(
      limits::check_level_size<T, D>(boxes, poly_ord, fields, subject, square_tables));
}

// The probe's tree and lists when it left them for the solve, else new ones.
template <typename T, unsigned D>
AdaptiveTree<T, D> tree_of(const SolveSettings<T, D>& settings, PreparedTree<T, D>& prepared,
                           const std::vector<std::array<T, D>>& target,
                           const std::vector<std::array<T, D>>& source,
                           const std::array<T, D>& origin, T length) {
  // Moving out leaves `prepared.tree` engaged but emptied, so this may run once per PreparedTree.
  // `leaf_size` is a separate member and stays readable afterwards.
  if (prepared.tree) return std::move(*prepared.tree);
  return AdaptiveTree<T, D>(settings, target, source, origin, length, prepared.leaf_size);
}

// The node count must match as well as the tree, because the lists weigh direct pairs against
// translations by nodes per box. Lists made for another order are dropped and rebuilt on the same
// tree.
template <typename T, unsigned D>
InteractionLists<D> lists_of(const SolveSettings<T, D>& settings, PreparedTree<T, D>& prepared,
                             const AdaptiveTree<T, D>& tree, std::size_t nodes,
                             const CostModel& cost) {
  if (prepared.lists && prepared.nodes == nodes) return std::move(*prepared.lists);
  return InteractionLists<D>(settings, tree, nodes, cost);
}

}  // namespace

// Members initialise in the order the class declares them, and several depend on it: N_ reads
// tree_, and lists_ reads both tree_ and N_. Moving those declarations would read members not yet
// built. The 2.0 + D fields are one multipole, one local for the sums and D locals for the
// gradient, so 5 in three dimensions.
template <typename T, unsigned D>
AdaptiveFmm<T, D>::AdaptiveFmm(SolveSettings<T, D>& settings, const Points& target,
                               const Points& source, const Point& origin, T length,
                               PreparedTree<T, D>&& prepared, bool gradients)
    : settings_(settings),
      tree_(tree_of<T, D>(settings, prepared, target, source, origin, length)),
      N_(checked_node_count<T, D>(tree_.box_count(), settings.poly_ord, prepared.leaf_size,
                                  gradients ? 2.0 + D : 2.0, 0.0)),
      nodes_(interpolation::node_list<T, D>(static_cast<int>(settings.poly_ord) + 1)),
      lists_(lists_of<T, D>(settings, prepared, tree_, N_, cost_model(settings))),
      shared_translations_(settings.shared_translations()),
      gradients_(gradients) {
  const std::size_t leaf_size = prepared.leaf_size;
  // Only what the lists use is built: a tree whose every pair is summed
  // directly (a single leaf, say) needs no node weights, tables or matrices.
  bool translates = false;
  // A far pair needs both kinds of weights, multipole at the sender and local at the receiver. A
  // box evaluated at its nodes needs multipoles alone, and one that takes sources directly needs
  // locals alone.
  for (std::size_t b = 0; b < tree_.box_count(); ++b) {
    translates = translates || !lists_.far[b].empty();
    uses_multipole_ = uses_multipole_ || !lists_.far[b].empty() || !lists_.evaluate[b].empty();
    uses_local_ = uses_local_ || !lists_.far[b].empty() || !lists_.to_local[b].empty();
  }
  // With a single level no box has a parent, so there is nothing to transfer and both tables stay
  // empty.
  const bool nested = tree_.levels() > 1;
  // One transfer matrix per child position: 2^D of them, 8 in three dimensions.
  const double table = double(1u << D);
  // Called for its refusal alone; the returned count is already in N_. A nested tree in three
  // dimensions that uses both weights and translates asks for 8 + 8 + 2 = 18 matrices of N * N
  // entries. It must come before the tables below are allocated.
  checked_node_count<T, D>(tree_.box_count(), settings.poly_ord, leaf_size,
                           gradients ? 2.0 + D : 2.0,
                           (uses_multipole_ && nested ? table : 0.0) +
                               (uses_local_ && nested ? table : 0.0) + (translates ? 2.0 : 0.0));
  const int n = static_cast<int>(settings.poly_ord) + 1;
  if (uses_multipole_ && nested) {
    m2m_table_ = interpolation::transfer_table<T, D>("M2M", n, nodes_, true);
  }
  if (uses_local_ && nested) {
    l2l_table_ = interpolation::transfer_table<T, D>("L2L", n, nodes_, false);
  }
  // The loop below writes every element once, so the sizes are set here without giving the points
  // a value first.
  targets_.resize(target.size());
  sources_.resize(source.size());
  // One loop serves both arrays by running to the longer one, and each inner bound clips to its
  // own size. With 10000 targets and 3000 sources, a chunk beginning at 8192 copies targets up to
  // 10000 and no source.
  parallel_for(settings, std::max(target.size(), source.size()), kPointChunk,
               [&](const KernelEvaluator<T, D>&, unsigned, std::size_t begin, std::size_t end) {
                 for (std::size_t r = begin; r < std::min(end, target.size()); ++r) {
                   // target_order maps a tree position to an input index. After this copy a box's
                   // points are contiguous, which lets the passes address them by a begin and a
                   // size.
                   targets_[r] = target[tree_.target_order()[r]];
                 }
                 for (std::size_t r = begin; r < std::min(end, source.size()); ++r) {
                   sources_[r] = source[tree_.source_order()[r]];
                 }
               });

  if (shared_translations_) build_translations(origin, length, gradients);
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  // One forward sweep is enough because a parent stands before its children in the box array, so
  // its flag is final when a child reads it. A box with empty lists is still flagged if any
  // ancestor receives weights, since L2L brings them down. The root is excluded from the parent
  // test.
  has_local_.assign(boxes.size(), 0);
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const TreeBox<D>& box = boxes[b];
    has_local_[b] = !lists_.far[b].empty() || !lists_.to_local[b].empty() ||
                    (b != 0 && has_local_[box.parent]);
    // The position in this list, not the box number, indexes local_blocks_. Likewise the positions
    // in target_leaves_ and source_leaves_ index l2p_values_ and p2m_values_, so the order must
    // not change after values are kept.
    if (!lists_.to_local[b].empty()) local_receivers_.push_back(static_cast<std::uint32_t>(b));
    if (!box.is_leaf()) continue;
    // A leaf holding both targets and sources enters both lists, and one holding neither enters
    // none, so the leaf passes meet no empty leaf.
    if (box.targets.size() != 0) target_leaves_.push_back(static_cast<std::uint32_t>(b));
    if (box.sources.size() != 0) source_leaves_.push_back(static_cast<std::uint32_t>(b));
  }
}

// Everything one apply changes in the engine's terms lives in the local Pass, so the tables, lists
// and kept values are the same for the next call.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::apply(const T* weights, std::size_t columns, T* ans, Times& times,
                              Point* grad) const {
  if (columns == 0) return;  // nothing to write, and the passes divide by k
  // Without the flag at construction, neither the gradient's operators nor the memory check for
  // its D extra local fields were prepared.
  if (grad && !gradients_) {
    throw std::logic_error("adaptive_fmm: gradients of an engine built without them");
  }
  const std::size_t M = targets_.size(), S = sources_.size();
  Pass pass;
  pass.k = columns;
  pass.boxes = tree_.box_count();
  pass.fields = grad ? 1 + D : 1;
  // Turns column-major input into rows of k weights per source, in tree order. With S = 1000 and 2
  // columns, the source at tree position 5 with input index 40 fills weights[10] from weights[40]
  // and weights[11] from weights[1040] of the caller's array.
  pass.weights.resize(S * columns);
  parallel_for(settings_, S, kPointChunk,
               [&](const KernelEvaluator<T, D>&, unsigned, std::size_t begin, std::size_t end) {
                 for (std::size_t r = begin; r < end; ++r) {
                   const std::size_t from = tree_.source_order()[r];
                   for (std::size_t c = 0; c < columns; ++c) {
                     pass.weights[r * columns + c] = weights[c * S + from];
                   }
                 }
               });
  // Zeros written on the threads: the local weights with gradients run to
  // tens of megabytes.
  pass.multipole.resize(tree_.box_count() * columns * N_);
  // Fields are the outermost dimension, so field 0 has the layout of the multipoles, and each
  // gradient axis follows as a whole block of boxes * k * N values.
  pass.local.resize(pass.fields * tree_.box_count() * columns * N_);
  pass.sums.resize(M * columns);
  pass.gradients.resize(grad ? M * columns : 0);
  // The passes add into these arrays, several of them into the same one, so each must start at
  // zero.
  parallel_fill(settings_, pass.multipole.data(), pass.multipole.size(), T(0));
  parallel_fill(settings_, pass.local.data(), pass.local.size(), T(0));
  parallel_fill(settings_, pass.sums.data(), pass.sums.size(), T(0));
  parallel_fill(settings_, pass.gradients.data(), pass.gradients.size(), Point{});

  // Each phase: its timing key, its work for progress reports (counted only
  // when someone listens) and the pass itself. The work counts the polls'
  // units; with gradients the translations and L2P count every field (the
  // sums' and the D of the gradient), the direct sweeps each pair's value
  // and its gradient.
  const double k = double(columns), N = double(N_), fields = double(pass.fields);
  const double boxes = double(tree_.box_count());
  const bool active = settings_.progress.active();
  double m2l_work = 0, m2l_interpolated = 0, p2p_pairs = 0;
  if (active) {
    for (const auto& far : lists_.far) m2l_work += double(far.size()) * N * N * k;
    for (std::uint32_t b : local_receivers_) m2l_interpolated += double(local_sources(b).count);
    for (std::uint32_t b : target_leaves_) {
      p2p_pairs += double(leaf_sources(b).count) * double(tree_.boxes()[b].targets.size()) * k;
    }
  }
  const double slopes = phase_seconds::interpolation_gradient_factor(grad != nullptr, D);
  const double sweep = phase_seconds::sweep_gradient_factor(grad != nullptr);
  // These are estimated costs, in seconds per phase, whereas the work passed to `phase` below
  // counts operations. The six names and their order are the same in both places.
  settings_.progress.expect([&] {
    using Seconds = phase_seconds::Seconds;
    const double transfers = boxes * N * N * k * Seconds::transfer_term;
    const double translation = phase_seconds::kTranslationProduct;
    return std::vector<Progress::Phase>{
        {"P2M", phase_seconds::interpolation(double(S), N_, false) * k},
        {"M2M", transfers},
        {"M2L", (m2l_work * translation +
                 phase_seconds::interpolation(m2l_interpolated, N_, false) * k) * fields},
        {"L2L", transfers * fields},
        {"L2P", phase_seconds::interpolation(double(M), N_, true) * k * slopes},
        {"P2P", phase_seconds::near_field(
                    p2p_pairs, phase_seconds::kernel_factor(settings_.kernel) * sweep)}};
  });
  // `work` is handed on as a callable and not evaluated here. Times are added, so repeated applies
  // with the same map accumulate, and a phase that had nothing to do still gets its entry.
  auto phase = [&](const char* name, auto work, auto run) {
    const Clock::time_point start = Clock::now();
    settings_.progress.begin(name, work);
    run();
    settings_.progress.end();
    times[name] += whole_milliseconds(start, Clock::now());
  };
  // The order from here on is fixed by the data: multipoles must be complete on every level before
  // M2L reads them, and locals must hold M2L and P2L before L2L hands them down and L2P evaluates
  // them.
  phase("P2M", [&] { return double(S) * N * k; }, [&] {
    if (uses_multipole_) interpolate_sources(pass);
  });
  // If multipoles are used in a tree of one level, the M2M table is empty, but gather_up then has
  // no level to visit and does not touch it.
  phase("M2M", [&] { return boxes * N * N * k; }, [&] {
    if (uses_multipole_) gather_up(pass);
  });
  // The larger leaves' sources are summed onto nodes within this phase, so their time and work
  // count as M2L. Field 0 is the sums' own; fields 1 to D are the gradient's axes and are filled
  // only when asked for.
  phase("M2L", [&] { return (m2l_work + m2l_interpolated * N * k) * fields; },
        [&] {
          translate(pass, 0);
          sources_to_local(pass);
          if (!grad) return;
          for (std::size_t field = 1; field < pass.fields; ++field) translate(pass, field);
          sources_to_local_gradients(pass);
        });
  phase("L2L", [&] { return boxes * N * N * k * fields; }, [&] {
    if (uses_local_) downward(pass);
  });
  // No test of uses_local_ is needed for the sums: evaluate_local skips each leaf whose has_local_
  // flag is unset.
  phase("L2P", [&] { return double(M) * N * k * fields; },
        [&] { grad ? evaluate_local_gradients(pass) : evaluate_local(pass); });
  phase("P2P", [&] { return p2p_pairs * (grad ? 2 : 1); }, [&] { sum_directly(pass); });

  // Back to input order by assignment, so earlier contents of ans and grad are replaced. With M =
  // 500, column 1, tree position 3 and input index 77, ans[577] takes sums[503]. Each input index
  // occurs once in the order, so threads write different elements.
  parallel_for(settings_, M, kPointChunk,
               [&](const KernelEvaluator<T, D>&, unsigned, std::size_t begin, std::size_t end) {
                 for (std::size_t c = 0; c < columns; ++c) {
                   for (std::size_t r = begin; r < end; ++r) {
                     const std::size_t to = c * M + tree_.target_order()[r];
                     ans[to] = pass.sums[c * M + r];
                     if (grad) grad[to] = pass.gradients[c * M + r];
                   }
                 }
               });
}

template <typename T, unsigned D>
void AdaptiveFmm<T, D>::interpolate_sources(Pass& pass) const {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  const int n = static_cast<int>(settings_.poly_ord) + 1;
  const std::size_t N = N_, k = pass.k;
  // Each leaf writes its own box's multipoles, so the threads need no lock.
  parallel_for(settings_, source_leaves_.size(), kBoxChunk,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 interpolation::SeparableInterpolation<T, D> weights_of(
                     n, true, settings_.factor_rule());
                 for (std::size_t l = begin; l < end; ++l) {
                   const TreeBox<D>& box = boxes[source_leaves_[l]];
                   T* multipole = pass.multipole_of(source_leaves_[l], N);
                   kernel.poll(box.sources.size() * N * k);
                   // The outer vector is empty when nothing was kept, the inner one when this
                   // leaf's weights were not. Either way the weights are computed below.
                   if (!p2m_values_.empty() && !p2m_values_[l].empty()) {
                     // The kept block is N by sources. The strides differ because the pass stores
                     // source weights by row, k to a source, but multipoles by column, N to a
                     // column.
                     add_block_product<T>(N, box.sources.size(), k, p2m_values_[l].data(),
                                          pass.weights.data() + box.sources.begin * k, k, 1,
                                          multipole, N);
                     continue;
                   }
                   const std::size_t first = box.sources.begin;
                   weights_of.fill(
                       box.sources.size(),
                       [&](std::size_t p) { return tree_.source_reference(first + p, box); });
                   // Column c is read with stride k from its first entry: with k = 3, first = 10
                   // and c = 1 it takes elements 31, 34, 37 and so on.
                   for (std::size_t c = 0; c < k; ++c) {
                     weights_of.add_multipole(pass.weights.data() + first * k + c, k,
                                              multipole + c * N);
                   }
                 }
               });
}

// Level by level upwards; a parent receives its children in order.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::gather_up(Pass& pass) const {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  const std::size_t N = N_, k = pass.k;
  // Begins one above the deepest level, which has no children: four levels give 2, 1, 0. A level
  // must be finished before the next starts, since its boxes' multipoles are what their parents
  // read.
  for (int level = tree_.levels() - 2; level >= 0; --level) {
    const std::size_t first = tree_.level_begin(level);
    const std::size_t count = tree_.level_begin(level + 1) - first;
    parallel_for(settings_, count, kBoxChunk,
                 [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                     std::size_t end) {
                   std::vector<const T*> from(k);
                   std::vector<T*> to(k);
                   for (std::size_t p = first + begin; p < first + end; ++p) {
                     const TreeBox<D>& box = boxes[p];
                     // A leaf already has its multipoles from P2M, and a box without sources has
                     // nothing to gather. The same holds for each child tested below, whose
                     // weights are still zero.
                     if (box.is_leaf() || box.sources.size() == 0) continue;
                     for (std::uint32_t ch = box.first_child;
                          ch < box.first_child + box.child_count; ++ch) {
                       if (boxes[ch].sources.size() == 0) continue;
                       kernel.poll(N * N * k);
                       for (std::size_t c = 0; c < k; ++c) {
                         from[c] = pass.multipole_of(ch, N) + c * N;
                         to[c] = pass.multipole_of(p, N) + c * N;
                       }
                       // All k columns go through the matrix of this child's position in one call
                       // and are added to the parent. One thread handles all children of a parent,
                       // so these additions do not collide.
                       add_transfer_batch<T>(N,
                                             m2m_table_.data() + child_position(boxes[ch]) * N * N,
                                             from.data(), to.data(), k);
                     }
                   }
                 });
  }
}

// Sources of larger leaves onto the nodes of the boxes that list them.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::sources_to_local(Pass& pass) const {
  // One set of buffers per worker, indexed by the worker's number, so their storage is reused from
  // one receiver to the next.
  std::vector<SweepScratch> scratch(settings_.threads);
  std::vector<Points> nodes(settings_.threads);
  // Receivers are handed out singly, as their source lists can differ widely in length and each
  // one is a whole sweep.
  parallel_for(settings_, local_receivers_.size(), 1,
               [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                   std::size_t end) {
                 nodes[worker].resize(N_);
                 for (std::size_t r = begin; r < end; ++r) {
                   const std::uint32_t b = local_receivers_[r];
                   receiving_nodes(tree_.boxes()[b], nodes[worker].data());
                   // Indexed by the receiver's position r, not by its box number b. A null pointer
                   // tells sweep to evaluate the kernel.
                   const T* kept = local_blocks_.empty() || local_blocks_[r].empty()
                                       ? nullptr
                                       : local_blocks_[r].data();
                   // The nodes act as targets here: the result is added to field 0 of the box's
                   // local weights, with columns N_ apart.
                   sweep(kernel, nodes[worker].data(), N_, local_sources(b), kept, pass,
                         scratch[worker], pass.local_of(b, N_), N_);
                 }
               });
}

template <typename T, unsigned D>
void AdaptiveFmm<T, D>::downward(Pass& pass) const {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  const std::size_t N = N_, k = pass.k;
  // Top-down, starting below the root, which has no parent. When a level is reached, its parents
  // already hold their own M2L and P2L weights plus everything from their ancestors, so one step
  // per level carries it all. Siblings read the same parent but write their own weights.
  for (int level = 1; level < tree_.levels(); ++level) {
    const std::size_t first = tree_.level_begin(level);
    const std::size_t count = tree_.level_begin(level + 1) - first;
    parallel_for(settings_, count, kBoxChunk,
                 [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                     std::size_t end) {
                   // Every field's k columns through the one table.
                   const std::size_t columns = k * pass.fields;
                   std::vector<const T*> from(columns);
                   std::vector<T*> to(columns);
                   for (std::size_t ch = first + begin; ch < first + end; ++ch) {
                     const TreeBox<D>& box = boxes[ch];
                     // Without targets in a box there are none further down either, so its locals
                     // would go unused; and an unflagged parent has only zeros to give.
                     if (box.targets.size() == 0 || !has_local_[box.parent]) continue;
                     kernel.poll(N * N * columns);
                     // Flattens field and column into one index. With k = 2 and three gradient
                     // axes there are 8 columns, and column 1 of field 2 is number 5.
                     for (std::size_t f = 0; f < pass.fields; ++f) {
                       for (std::size_t c = 0; c < k; ++c) {
                         from[f * k + c] = pass.local_of(box.parent, N, f) + c * N;
                         to[f * k + c] = pass.local_of(ch, N, f) + c * N;
                       }
                     }
                     // Indexed by the receiving child's position, as in gather_up, though here the
                     // parent is the input and the child the output.
                     add_transfer_batch<T>(N, l2l_table_.data() + child_position(box) * N * N,
                                           from.data(), to.data(), columns);
                   }
                 });
  }
}

template <typename T, unsigned D>
void AdaptiveFmm<T, D>::evaluate_local(Pass& pass) const {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  const int n = static_cast<int>(settings_.poly_ord) + 1;
  const std::size_t N = N_, k = pass.k, M = targets_.size();
  // Leaves own disjoint ranges of tree positions, so each thread adds to separate rows of the
  // sums.
  parallel_for(settings_, target_leaves_.size(), kBoxChunk,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 interpolation::SeparableInterpolation<T, D> weights_of(
                     n, false, settings_.factor_rule());
                 std::vector<T> sums;
                 for (std::size_t l = begin; l < end; ++l) {
                   const std::uint32_t b = target_leaves_[l];
                   if (!has_local_[b]) continue;
                   const TreeBox<D>& box = boxes[b];
                   const T* local = pass.local_of(b, N);
                   kernel.poll(box.targets.size() * N * k);
                   if (!l2p_values_.empty() && !l2p_values_[l].empty()) {
                     // The kept block is targets by N. Output starts at the leaf's first target
                     // and its columns are M apart, because the sums are column-major over all
                     // targets.
                     add_block_product<T>(box.targets.size(), N, k, l2p_values_[l].data(), local,
                                          N, pass.sums.data() + box.targets.begin, M);
                     continue;
                   }
                   const std::size_t first = box.targets.begin, count = box.targets.size();
                   weights_of.fill(
                       count,
                       [&](std::size_t p) { return tree_.target_reference(first + p, box); });
                   sums.resize(count);
                   for (std::size_t c = 0; c < k; ++c) {
                     weights_of.local_sums(local + c * N, sums.data());
                     // Added, not assigned, because the direct sweep contributes to the same
                     // entries. The buffer holds one column of one leaf at a time.
                     for (std::size_t p = 0; p < count; ++p) pass.sums[c * M + first + p] += sums[p];
                   }
                 }
               });
}

}  // namespace adaptive

// Explicit instantiation emits the members whose definitions are visible at this point, that is,
// those defined in this source file; members defined elsewhere need an instantiation there. The
// qualified name requires the expansion to stand in namespace zorlo, after `adaptive` is closed.
#define ZORLO_INSTANTIATE_ADAPTIVE_FMM(T, D)                                      \
  template class adaptive::AdaptiveFmm<T, D>;
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_ADAPTIVE_FMM)

}  // namespace zorlo
