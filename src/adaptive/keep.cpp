// What an "adaptive_fmm" plan keeps of its engine (adaptive/engine.hpp): the
// values every apply would compute again from the points alone.
#include <cstdint>
#include <vector>

#include "engine.hpp"
#include "../interpolation/separable_interpolation.hpp"
#include "../core/parallel_for.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {
namespace adaptive {

// Per source leaf, its sources' interpolation weights (N x sources,
// column-major), and per target leaf that receives local weights, its
// targets' (targets x N): P2M and L2P become products of kept blocks.
template <typename T, unsigned D>
template <typename Fits>
void AdaptiveFmm<T, D>::keep_interpolation(Fits& fits) {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  // One entry per leaf, or none when that side of the expansion is not used. Assigning also drops
  // whatever an earlier call kept.
  p2m_values_.assign(uses_multipole_ ? source_leaves_.size() : 0, {});
  l2p_values_.assign(uses_local_ ? target_leaves_.size() : 0, {});
  // The choices are made on one thread before the parallel loops, because fits changes a running
  // total without a lock. The loops then only read the flags.
  std::vector<char> keep_p2m(p2m_values_.size()), keep_l2p(l2p_values_.size());
  for (std::size_t l = 0; l < keep_p2m.size(); ++l) {
    keep_p2m[l] = fits(boxes[source_leaves_[l]].sources.size() * N_);
  }
  for (std::size_t l = 0; l < keep_l2p.size(); ++l) {
    const std::uint32_t b = target_leaves_[l];
    // The order of the test matters: fits charges the budget when it says yes, so it must not be
    // asked for a leaf without local weights, whose values would not be read.
    keep_l2p[l] = has_local_[b] && fits(boxes[b].targets.size() * N_);
  }
  const int n = static_cast<int>(settings_.poly_ord) + 1;
  parallel_for(settings_, keep_p2m.size(), 1,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 interpolation::SeparableInterpolation<T, D> weights_of(
                     n, true, settings_.factor_rule());
                 for (std::size_t l = begin; l < end; ++l) {
                   if (!keep_p2m[l]) continue;
                   const TreeBox<D>& box = boxes[source_leaves_[l]];
                   const std::size_t first = box.sources.begin, count = box.sources.size();
                   weights_of.fill(
                       count,
                       [&](std::size_t p) { return tree_.source_reference(first + p, box); });
                   // Each leaf fills its own vector, so threads working on different leaves do not
                   // meet.
                   std::vector<T>& values = p2m_values_[l];
                   values.resize(count * N_);
                   for (std::size_t p = 0; p < count; ++p) {
                     // Column p takes the N_ values from p * N_ on; with N_ = 27, source 2 starts
                     // at 54.
                     weights_of.node_weights(p, values.data() + p * N_);
                   }
                   kernel.poll(count * N_);
                 }
               });
  parallel_for(settings_, keep_l2p.size(), 1,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 interpolation::SeparableInterpolation<T, D> weights_of(
                     n, false, settings_.factor_rule());
                 std::vector<T> f(N_);
                 for (std::size_t l = begin; l < end; ++l) {
                   if (!keep_l2p[l]) continue;
                   const TreeBox<D>& box = boxes[target_leaves_[l]];
                   const std::size_t first = box.targets.begin, t = box.targets.size();
                   weights_of.fill(
                       t, [&](std::size_t p) { return tree_.target_reference(first + p, box); });
                   std::vector<T>& values = l2p_values_[l];
                   values.resize(t * N_);
                   for (std::size_t p = 0; p < t; ++p) {
                     weights_of.node_weights(p, f.data());
                     // node_weights gives one target's row, while the block is stored by columns,
                     // hence the copy through f. With t = 10, target 4 and node 3 land at 3 * 10 +
                     // 4 = 34.
                     for (std::size_t j = 0; j < N_; ++j) values[j * t + p] = f[j];
                   }
                   kernel.poll(t * N_);
                 }
               });
}

// Spends a budget in bytes, first come first served: translations, interpolation values, leaf
// sweeps, sweeps onto local nodes, then pair matrices. Returns the bytes used. A block that does
// not fit stays empty, and smaller ones after it may still be kept.
template <typename T, unsigned D>
std::size_t AdaptiveFmm<T, D>::keep_values(std::size_t budget) {
  std::size_t used = 0;
  auto fits = [&](std::size_t values) {
    // Dividing the remainder avoids an overflow in values * sizeof(T). With 1000 bytes, 400 used
    // and 8-byte values, 75 more fit and 76 do not. The subtraction is unsigned, so `used` must
    // never exceed the budget, the share of keep_translations included.
    if (values > (budget - used) / sizeof(T)) return false;
    used += values * sizeof(T);
    return true;
  };
  used += keep_translations(budget);
  keep_interpolation(fits);
  // The sweeps: decide which fit, then compute them on the solve's threads.
  leaf_blocks_.assign(target_leaves_.size(), {});
  local_blocks_.assign(local_receivers_.size(), {});
  std::vector<char> keep_leaf(target_leaves_.size()), keep_local(local_receivers_.size());
  for (std::size_t l = 0; l < target_leaves_.size(); ++l) {
    const TreeBox<D>& box = tree_.boxes()[target_leaves_[l]];
    // The charge is one value per source and target pair. It has to agree with the size given to
    // the block below, which adds up the counts of the two parts.
    keep_leaf[l] = fits(leaf_sources(target_leaves_[l]).count * box.targets.size());
  }
  for (std::size_t r = 0; r < local_receivers_.size(); ++r) {
    keep_local[r] = fits(local_sources(local_receivers_[r]).count * N_);
  }
  struct Scratch {
    Points targets, points;
    std::vector<T> matrix;
  };
  std::vector<Scratch> scratch(settings_.threads);
  parallel_for(settings_, target_leaves_.size(), 1,
               [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                   std::size_t end) {
                 Scratch& s = scratch[worker];
                 for (std::size_t l = begin; l < end; ++l) {
                   if (!keep_leaf[l]) continue;
                   const TreeBox<D>& box = tree_.boxes()[target_leaves_[l]];
                   const std::size_t count = box.targets.size();
                   const auto parts = leaf_parts(target_leaves_[l]);
                   std::vector<T>& block = leaf_blocks_[l];
                   // Both parts share one block, the second starting at parts[0].count * count. An
                   // empty part takes no room, so whoever reads the block must walk the parts in
                   // this same order.
                   block.resize((parts[0].count + parts[1].count) * count);
                   T* out = block.data();
                   for (const DirectSources& part : parts) {
                     if (part.count == 0) continue;
                     const Point* targets = targets_.data() + box.targets.begin;
                     // A part with a frame needs the targets' positions in that frame, so they are
                     // rebuilt in scratch; otherwise the stored targets are used in place.
                     if (part.frame) {
                       targets_in_frame(box, s.targets);
                       targets = s.targets.data();
                     }
                     gather_points(part, s.points);
                     transposed_block(kernel, targets, count, s.points, s.matrix, out);
                     out += part.count * count;
                   }
                 }
               });
  parallel_for(settings_, local_receivers_.size(), 1,
               [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                   std::size_t end) {
                 Scratch& s = scratch[worker];
                 // The scratch is shared with the leaf loop above, which may have left this buffer
                 // at another length.
                 s.targets.resize(N_);
                 for (std::size_t r = begin; r < end; ++r) {
                   if (!keep_local[r]) continue;
                   receiving_nodes(tree_.boxes()[local_receivers_[r]], s.targets.data());
                   gather_points(local_sources(local_receivers_[r]), s.points);
                   local_blocks_[r].resize(s.points.size() * N_);
                   transposed_block(kernel, s.targets.data(), N_, s.points, s.matrix,
                                    local_blocks_[r].data());
                 }
               });
  // Matrices per pair are worth keeping only when translations are not shared; otherwise this step
  // is skipped.
  if (!shared_translations_) {
    pair_matrices_.assign(tree_.box_count(), {});
    for (std::size_t b = 0; b < tree_.box_count(); ++b) {
      const std::vector<std::uint32_t>& far = lists_.far[b];
      // A box keeps the matrices of its whole far list or none of them. The empty test comes first
      // so that such a box is passed over without asking for budget.
      if (far.empty() || !fits(far.size() * N_ * N_)) continue;
      std::vector<T>& kept = pair_matrices_[b];
      kept.resize(far.size() * N_ * N_);
      Points target_node(N_), source_node(N_);
      node_positions(tree_.boxes()[b], target_node.data());
      for (std::size_t i = 0; i < far.size(); ++i) {
        node_positions(tree_.boxes()[far[i]], source_node.data());
        // Matrix i belongs to far[i] and starts at i * N_ * N_, so with N_ = 8 the fourth starts
        // at 192. The far list must keep its order for as long as these are used.
        settings_.kernel.matrix(target_node.data(), N_, source_node.data(), N_,
                                kept.data() + i * N_ * N_);
      }
    }
  }
  return used;
}

}  // namespace adaptive

// keep_interpolation needs no entry: its argument is a lambda local to keep_values, so the call
// there instantiates it.
#define ZORLO_INSTANTIATE_ADAPTIVE_KEEP(T, D) \
  template std::size_t adaptive::AdaptiveFmm<T, D>::keep_values(std::size_t);
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_ADAPTIVE_KEEP)

}  // namespace zorlo
