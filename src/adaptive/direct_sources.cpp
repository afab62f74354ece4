// What the leaves of the "adaptive_fmm" engine (adaptive/engine.hpp) sum
// directly: where their sources lie (near sources, direct ranges, the nodes
// of the boxes they evaluate), in which frame, and the sweeps over them,
// from kept kernel values or by the kernel's own sweep.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine.hpp"
#include "../core/parallel_for.hpp"
#include "../core/zorlo.hpp"
#include "../grid/kernel_block_values.hpp"
#include "../kernels/fast_inverse_distance.hpp"
#include "../linalg/block_product.hpp"

namespace zorlo {
namespace adaptive {

// Maps the N_ reference nodes into the box, in the coordinates of the tree as a whole. The caller
// provides room for N_ points at out.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::node_positions(const TreeBox<D>& box, Point* out) const {
  for (std::size_t j = 0; j < N_; ++j) out[j] = tree_.position(box, nodes_[j]);
}

// Collects the sources of a leaf in a fixed order: near ranges, direct ranges from the leaf up to
// the root, then node boxes. Kept kernel blocks store their columns in this order, so changing it
// here would pair kept values with the wrong weights. The count includes N_ per node box: ranges
// of 30, 20 and 50 sources and two boxes of 27 nodes give 100 + 54 = 154.
template <typename T, unsigned D>
typename AdaptiveFmm<T, D>::DirectSources AdaptiveFmm<T, D>::leaf_sources(
    std::uint32_t leaf) const {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  DirectSources from;
  from.ranges = lists_.near[leaf];
  // A direct range listed at a box applies to all targets below it, so the leaf gathers those of
  // its ancestors too. The root is box 0; testing for it after the insertion includes its own
  // ranges and avoids following its parent.
  for (std::uint32_t a = leaf;; a = boxes[a].parent) {
    from.ranges.insert(from.ranges.end(), lists_.direct[a].begin(), lists_.direct[a].end());
    if (a == 0) break;
  }
  from.node_boxes = lists_.evaluate[leaf];
  for (const Range& range : from.ranges) from.count += range.size();
  from.count += from.node_boxes.size() * N_;
  return from;
}

// Splits the leaf's sources by the frame they are summed in. With shared translations the ranges
// stay in tree coordinates and the nodes move to a second part in the leaf's frame; otherwise the
// first part holds everything and the second has count 0, which sweep_leaf skips.
template <typename T, unsigned D>
std::array<typename AdaptiveFmm<T, D>::DirectSources, 2> AdaptiveFmm<T, D>::leaf_parts(
    std::uint32_t leaf) const {
  std::array<DirectSources, 2> parts{leaf_sources(leaf), DirectSources{}};
  if (!shared_translations_) return parts;
  // The second part is still empty, so the swap also clears the node boxes of the first. The total
  // is preserved: the 154 sources of two boxes with 27 nodes and 100 points become 100 and 54.
  parts[1].node_boxes.swap(parts[0].node_boxes);
  parts[1].count = parts[1].node_boxes.size() * N_;
  // This points into the tree's own array of boxes, so a part is valid only as long as that array
  // is neither resized nor destroyed.
  parts[1].frame = &tree_.boxes()[leaf];
  parts[0].count -= parts[1].count;
  return parts;
}

// The sources a box takes into its local weights; a kernel of x - y sums
// them in the box's frame.
template <typename T, unsigned D>
typename AdaptiveFmm<T, D>::DirectSources AdaptiveFmm<T, D>::local_sources(
    std::uint32_t box) const {
  DirectSources from;
  // Only the box's own list is taken, with no walk up to the root and no node boxes, so the count
  // is that of the ranges alone.
  from.ranges = lists_.to_local[box];
  for (const Range& range : from.ranges) from.count += range.size();
  if (shared_translations_) from.frame = &tree_.boxes()[box];
  return from;
}

// Entry p of out is target leaf.targets.begin + p, the same order as in targets_, so results can
// be written to the usual places in the sums.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::targets_in_frame(const TreeBox<D>& leaf, Points& out) const {
  out.resize(leaf.targets.size());
  for (std::size_t p = 0; p < out.size(); ++p) {
    out[p] = tree_.target_in_frame(leaf.targets.begin + p, leaf);
  }
}

// Gives the box's nodes as receiving points, in the same coordinates that local_sources chooses
// for the sources. The two must agree: a kernel of x - y gives the right value in any frame, but
// only if both points are in the same one.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::receiving_nodes(const TreeBox<D>& box, Point* out) const {
  if (!shared_translations_) {
    node_positions(box, out);
    return;
  }
  // The box appears twice because it both owns the nodes and supplies the frame.
  for (std::size_t j = 0; j < N_; ++j) out[j] = tree_.position_in_frame(box, nodes_[j], box);
}

// Writes the points of all ranges and then those of all node boxes, the same order as
// gather_weights, so that point s and weight s belong to the same source.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::gather_points(const DirectSources& from, Points& out) const {
  out.clear();
  for (const Range& range : from.ranges) {
    // Without a frame a range is a contiguous slice of sources_ and is copied whole; with one,
    // each source has to be converted.
    if (!from.frame) {
      out.insert(out.end(), sources_.begin() + range.begin, sources_.begin() + range.end);
      continue;
    }
    for (std::size_t r = range.begin; r < range.end; ++r) {
      out.push_back(tree_.source_in_frame(r, *from.frame));
    }
  }
  for (std::uint32_t c : from.node_boxes) {
    const std::size_t at = out.size();
    // The resize may move the storage, so the place is remembered as an offset and the pointer is
    // taken afterwards.
    out.resize(at + N_);
    if (!from.frame) {
      node_positions(tree_.boxes()[c], out.data() + at);
      continue;
    }
    for (std::size_t j = 0; j < N_; ++j) {
      out[at + j] = tree_.position_in_frame(tree_.boxes()[c], nodes_[j], *from.frame);
    }
  }
}

// Describes the sources as runs of coordinates and weights for the vectorised sweep. Weights are
// used where they lie, and so are the coordinates of unframed ranges; the other points are written
// to scratch.points. The runs hold raw pointers, so they are valid only until that buffer or the
// pass changes.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::source_runs(const DirectSources& from, const Pass& pass,
                                    SweepScratch& scratch) const {
  std::vector<SourceRun<T>>& runs = scratch.runs;
  runs.clear();
  if (from.frame) {
    // The points in the frame are copies, all written before runs point into them.
    gather_points(from, scratch.points);
    std::size_t at = 0;
    for (const Range& range : from.ranges) {
      // An empty range at the end would otherwise index scratch.points one past its last element.
      if (range.size() == 0) continue;
      runs.push_back({scratch.points[at].data(), pass.weights.data() + range.begin, range.size()});
      at += range.size();
    }
    for (std::uint32_t box : from.node_boxes) {
      runs.push_back({scratch.points[at].data(), pass.multipole.data() + box * N_, N_});
      at += N_;
    }
    return;
  }
  for (const Range& range : from.ranges) {
    if (range.size() == 0) continue;
    const T* first = sources_[range.begin].data();
    // Ranges that follow each other in memory are joined into one longer run: [10, 30) and then
    // [30, 45) become one run of 35 sources. Only the coordinates are compared, because with k = 1
    // the weights lie in the same order and are contiguous too. Ranges are not sorted, so just
    // neighbours in the list can join.
    if (!runs.empty() && runs.back().coordinates + runs.back().count * D == first) {
      runs.back().count += range.size();
    } else {
      runs.push_back({first, pass.weights.data() + range.begin, range.size()});  // k = 1
    }
  }
  // The positions are all written before runs point into them.
  scratch.points.resize(from.node_boxes.size() * N_);
  for (std::size_t b = 0; b < from.node_boxes.size(); ++b) {
    node_positions(tree_.boxes()[from.node_boxes[b]], scratch.points.data() + b * N_);
  }
  for (std::size_t b = 0; b < from.node_boxes.size(); ++b) {
    runs.push_back({scratch.points[b * N_].data(), pass.multipole.data() + from.node_boxes[b] * N_,
                    N_});
  }
}

// Brings all weights into one array with a row of S values per column c, starting at w[c * S].
// Source weights are interleaved in the pass, while multipole weights already lie column by column
// within each box. With k = 2 and S = 154, column 1 starts at w[154], and its weight for source 5
// is read from pass.weights[11].
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::gather_weights(const DirectSources& from, const Pass& pass,
                                       std::vector<T>& w) const {
  const std::size_t S = from.count, k = pass.k;
  w.resize(k * S);
  for (std::size_t c = 0; c < k; ++c) {
    T* row = w.data() + c * S;
    for (const Range& range : from.ranges) {
      for (std::size_t r = range.begin; r < range.end; ++r) *row++ = pass.weights[r * k + c];
    }
    for (std::uint32_t box : from.node_boxes) {
      const T* m = pass.multipole.data() + (box * k + c) * N_;
      // std::copy returns the end of what it wrote, which is where the next box continues.
      row = std::copy(m, m + N_, row);
    }
  }
}

// Fills out with the kernel values of all targets for the first point, then for the second, and so
// on: count values per point, the layout add_block_product reads and kept blocks use. It needs
// room for count * points.size() values; matrix is working space.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::transposed_block(const KernelEvaluator<T, D>& kernel,
                                         const Point* targets, std::size_t count,
                                         const Points& points, std::vector<T>& matrix,
                                         T* out) const {
  kernel_block_values<T, D>(kernel, targets, count, points.data(), points.size(), matrix, out);
}

// Adds the sums over `from` to the targets' entries, column c starting at out + c * out_stride.
// Kept kernel values are used if given; otherwise a single column goes through the runs or the
// gathered points, and several columns share one evaluation of the kernel. Results must
// accumulate, because sweep_leaf calls this for both parts of a leaf with the same sums.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::sweep(const KernelEvaluator<T, D>& kernel, const Point* targets,
                              std::size_t count, const DirectSources& from,
                              const T* kept, const Pass& pass, SweepScratch& scratch, T* out,
                              std::size_t out_stride) const {
  const std::size_t S = from.count;
  if (S == 0 || count == 0) return;
  const std::size_t k = pass.k;
  if (kept) {
    // The kept block's columns follow `from`, so each run of them meets its
    // weights where they lie, with no copy.
    const T* block = kept;
    for (const Range& range : from.ranges) {
      // The strides k and 1 match the interleaved source weights, where column c of source s is at
      // s * k + c. The node boxes below pass N_ instead, because their columns lie one after
      // another.
      add_block_product<T>(count, range.size(), k, block, pass.weights.data() + range.begin * k,
                           k, 1, out, out_stride);
      // Each source takes count values of the block, so for 8 targets a range of 30 sources
      // advances it by 240.
      block += range.size() * count;
    }
    for (std::uint32_t box : from.node_boxes) {
      add_block_product<T>(count, N_, k, block, pass.multipole.data() + box * k * N_, N_, out,
                           out_stride);
      block += N_ * count;
    }
    // The kernel isn't evaluated on this path, so the poll is made here, with the number of
    // products formed: 2 columns, 8 targets and 154 sources give 2464.
    kernel.poll(k * count * S);
    return;
  }
  // Runs need k = 1, since they point straight at the pass's weights, which for more columns are
  // interleaved.
  if (k == 1 && kernel.traits().vectorised_sweep) {
    source_runs(from, pass, scratch);
    fast_direct_sum_of_runs<T, D>(kernel, targets, count, scratch.runs, out);
    return;
  }
  std::vector<T>& w = scratch.weights;
  gather_weights(from, pass, w);
  gather_points(from, scratch.points);
  if (k == 1) {
    fast_direct_sum<T, D>(kernel, targets, count, scratch.points, w.data(), out);
    return;
  }
  // Several columns: the kernel values of a run of targets once, for all.
  constexpr std::size_t kTargetRun = 64;
  // Working through 64 targets at a time limits the block to 64 * S values however many targets
  // the leaf has; 150 targets are taken as 64, 64 and 22.
  for (std::size_t first = 0; first < count; first += kTargetRun) {
    const std::size_t run = std::min(kTargetRun, count - first);
    scratch.block.resize(run * S);
    transposed_block(kernel, targets + first, run, scratch.points, scratch.matrix,
                     scratch.block.data());
    // The gathered weights have stride S between columns, and out + first moves to this run's
    // targets within each column.
    add_block_product<T>(run, S, k, scratch.block.data(), w.data(), S, out + first, out_stride);
  }
}

// One sweep per leaf over everything it sums directly: its near sources,
// the direct ranges of the leaf and of every box above it, and the nodes of
// the boxes it evaluates, weighted by their multipole weights.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::sum_directly(Pass& pass) const {
  // Each worker has its own scratch, so buffers are reused from leaf to leaf without being shared
  // between threads. The sums need no lock either, as different leaves own different targets.
  std::vector<SweepScratch> scratch(settings_.threads);
  parallel_for(settings_, target_leaves_.size(), 1,
               [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                   std::size_t end) {
                 for (std::size_t l = begin; l < end; ++l) {
                   // Blocks are indexed by position in target_leaves_, not by box number. A null
                   // pointer, when nothing is kept at all or nothing for this leaf, makes the
                   // sweep evaluate the kernel.
                   const T* kept = leaf_blocks_.empty() || leaf_blocks_[l].empty()
                                       ? nullptr
                                       : leaf_blocks_[l].data();
                   sweep_leaf(kernel, target_leaves_[l], kept, pass, scratch[worker]);
                 }
               });
}

// Sweeps the parts of one leaf into the entries of its targets. Sums and gradients have one column
// of M entries per weight vector, so target p of the leaf has its sum for column c at c * M +
// box.targets.begin + p.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::sweep_leaf(const KernelEvaluator<T, D>& kernel, std::uint32_t leaf,
                                   const T* kept, Pass& pass, SweepScratch& scratch) const {
  const TreeBox<D>& box = tree_.boxes()[leaf];
  const std::size_t M = targets_.size(), count = box.targets.size();
  T* sums = pass.sums.data() + box.targets.begin;
  Point* gradients = pass.gradients.empty() ? nullptr : pass.gradients.data() + box.targets.begin;
  for (const DirectSources& part : leaf_parts(leaf)) {
    if (part.count == 0) continue;
    const Point* targets = targets_.data() + box.targets.begin;
    // The targets must be in the frame of the part's sources. They get a buffer of their own,
    // because the sweep overwrites scratch.points with the sources.
    if (part.frame) {
      targets_in_frame(box, scratch.receivers);
      targets = scratch.receivers.data();
    }
    if (gradients) {
      sweep_with_gradients(kernel, targets, count, part, kept, pass, scratch, sums, gradients, M);
    } else {
      sweep(kernel, targets, count, part, kept, pass, scratch, sums, M);
    }
    // One kept block serves both parts, so the second part's values begin after the part.count *
    // count values of the first. Skipping an empty part above is harmless, since it has no values
    // in the block.
    if (kept) kept += part.count * count;
  }
}

}  // namespace adaptive

// The class is instantiated with the rest of the engine (adaptive/engine.cpp);
// these members here.
#define ZORLO_INSTANTIATE_ADAPTIVE_DIRECT(T, D)                                                 \
  template void adaptive::AdaptiveFmm<T, D>::node_positions(const TreeBox<D>&,                 \
                                                            AdaptiveFmm<T, D>::Point*) const;  \
  template adaptive::AdaptiveFmm<T, D>::DirectSources                                           \
  adaptive::AdaptiveFmm<T, D>::leaf_sources(std::uint32_t) const;                               \
  template std::array<adaptive::AdaptiveFmm<T, D>::DirectSources, 2>                            \
  adaptive::AdaptiveFmm<T, D>::leaf_parts(std::uint32_t) const;                                 \
  template adaptive::AdaptiveFmm<T, D>::DirectSources                                           \
  adaptive::AdaptiveFmm<T, D>::local_sources(std::uint32_t) const;                              \
  template void adaptive::AdaptiveFmm<T, D>::targets_in_frame(const TreeBox<D>&,               \
                                                              AdaptiveFmm<T, D>::Points&) const; \
  template void adaptive::AdaptiveFmm<T, D>::receiving_nodes(const TreeBox<D>&,                \
                                                             AdaptiveFmm<T, D>::Point*) const; \
  template void adaptive::AdaptiveFmm<T, D>::gather_points(                                     \
      const AdaptiveFmm<T, D>::DirectSources&, AdaptiveFmm<T, D>::Points&) const;              \
  template void adaptive::AdaptiveFmm<T, D>::source_runs(                                       \
      const AdaptiveFmm<T, D>::DirectSources&, const AdaptiveFmm<T, D>::Pass&,                 \
      AdaptiveFmm<T, D>::SweepScratch&) const;                                                  \
  template void adaptive::AdaptiveFmm<T, D>::gather_weights(                                    \
      const AdaptiveFmm<T, D>::DirectSources&, const AdaptiveFmm<T, D>::Pass&,                 \
      std::vector<T>&) const;                                                                   \
  template void adaptive::AdaptiveFmm<T, D>::transposed_block(                                  \
      const KernelEvaluator<T, D>&, const AdaptiveFmm<T, D>::Point*, std::size_t,              \
      const AdaptiveFmm<T, D>::Points&, std::vector<T>&, T*) const;                            \
  template void adaptive::AdaptiveFmm<T, D>::sweep(                                             \
      const KernelEvaluator<T, D>&, const AdaptiveFmm<T, D>::Point*, std::size_t,              \
      const AdaptiveFmm<T, D>::DirectSources&, const T*, const AdaptiveFmm<T, D>::Pass&,       \
      AdaptiveFmm<T, D>::SweepScratch&, T*, std::size_t) const;                                 \
  template void adaptive::AdaptiveFmm<T, D>::sum_directly(AdaptiveFmm<T, D>::Pass&) const;     \
  template void adaptive::AdaptiveFmm<T, D>::sweep_leaf(                                        \
      const KernelEvaluator<T, D>&, std::uint32_t, const T*, AdaptiveFmm<T, D>::Pass&,         \
      AdaptiveFmm<T, D>::SweepScratch&) const;
// These templates are defined in a .cpp file, so other translation units can link only to what is
// instantiated here. A new member, or a changed signature, needs its entry in the macro as well.
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_ADAPTIVE_DIRECT)

}  // namespace zorlo
