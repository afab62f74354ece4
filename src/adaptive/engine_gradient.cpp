// The gradients of the "adaptive_fmm" engine (adaptive/engine.hpp): the
// gradient's local fields interpolated at the targets of every leaf, the
// kernel's gradient from larger leaves onto the nodes of the boxes that list
// them, and over what a leaf sums directly (near sources, direct ranges, the
// nodes of the boxes it evaluates). The upward pass is that of the sums.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine.hpp"
#include "../linalg/block_product.hpp"
#include "../core/direct_gradient_sum.hpp"
#include "../kernels/fast_inverse_distance_gradient.hpp"
#include "../interpolation/interpolation.hpp"
#include "../linalg/math.hpp"
#include "../interpolation/separable_interpolation.hpp"
#include "../core/parallel_for.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {
namespace adaptive {

namespace {

// Target leaves handed to one thread at a time.
constexpr std::size_t kLeafChunk = 16;

}  // namespace

// Turns the finished local weights of each target leaf into values at its targets. The weights
// depend on the targets' positions alone, so one set per leaf serves all fields and columns. A
// thread writes only to the target ranges of its own leaves, so the additions need no lock.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::evaluate_local_gradients(Pass& pass) const {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  const int n = static_cast<int>(settings_.poly_ord) + 1;
  const std::size_t N = N_, k = pass.k, M = targets_.size();
  parallel_for(settings_, target_leaves_.size(), kLeafChunk,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 interpolation::SeparableInterpolation<T, D> weights_of(
                     n, false, settings_.factor_rule());
                 std::vector<T> sums;
                 for (std::size_t l = begin; l < end; ++l) {
                   const std::uint32_t b = target_leaves_[l];
                   // No local weights reached this box, so there is nothing to add;
                   // keep_interpolation stores no values for such a leaf either.
                   if (!has_local_[b]) continue;
                   const TreeBox<D>& box = boxes[b];
                   kernel.poll(box.targets.size() * N * k * pass.fields);
                   const std::size_t first = box.targets.begin, count = box.targets.size();
                   // The outer test has to come first: l2p_values_ may have no entries at all, and
                   // then l2p_values_[l] would be out of range. An empty entry means this leaf's
                   // values were not kept, so they are computed below.
                   const bool kept = !l2p_values_.empty() && !l2p_values_[l].empty();
                   if (!kept) {
                     weights_of.fill(
                         count,
                         [&](std::size_t p) { return tree_.target_reference(first + p, box); });
                   }
                   sums.resize(count);
                   for (std::size_t field = 0; field < pass.fields; ++field) {
                     for (std::size_t c = 0; c < k; ++c) {
                       const T* w = pass.local_of(b, N, field) + c * N;
                       if (kept) {
                         // The product adds to its output, and sums still holds the result of the
                         // previous column or field.
                         std::fill(sums.begin(), sums.end(), T(0));
                         // The kept block is count x N by columns, with the value of target p and
                         // node j at j * count + p, just as keep_interpolation writes it.
                         add_block_product<T>(count, N, 1, l2p_values_[l].data(), w, N,
                                              sums.data(), count);
                       } else {
                         weights_of.local_sums(w, sums.data());
                       }
                       // Field 0 carries the sums and field 1 + a the derivative along axis a, so
                       // with D = 3 field 2 goes to gradient component 1. Columns lie M apart: for
                       // M = 1000, c = 1, first = 40 and p = 2 the entry is 1042.
                       if (field == 0) {
                         for (std::size_t p = 0; p < count; ++p) {
                           pass.sums[c * M + first + p] += sums[p];
                         }
                       } else {
                         for (std::size_t p = 0; p < count; ++p) {
                           pass.gradients[c * M + first + p][field - 1] += sums[p];
                         }
                       }
                     }
                   }
                 }
               });
}

// The kernel's gradient from the sources of larger leaves at the nodes of
// the boxes that list them, one sweep for all axes.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::sources_to_local_gradients(Pass& pass) const {
  // One scratch set per thread, picked by the worker number, so the buffers are reused from box to
  // box without two threads sharing one.
  std::vector<SweepScratch> scratch(settings_.threads);
  std::vector<Points> nodes(settings_.threads), gradients(settings_.threads);
  const std::size_t N = N_, k = pass.k;
  parallel_for(settings_, local_receivers_.size(), 1,
               [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                   std::size_t end) {
                 SweepScratch& s = scratch[worker];
                 nodes[worker].resize(N);
                 Points& g = gradients[worker];
                 for (std::size_t r = begin; r < end; ++r) {
                   const std::uint32_t b = local_receivers_[r];
                   const DirectSources from = local_sources(b);
                   if (from.count == 0) continue;
                   // The nodes, weights and points are the same for all columns, so they are
                   // gathered once per box, ahead of the column loop.
                   receiving_nodes(tree_.boxes()[b], nodes[worker].data());
                   gather_weights(from, pass, s.weights);
                   gather_points(from, s.points);
                   for (std::size_t c = 0; c < k; ++c) {
                     // Cleared for each column, so that one column's gradient is not counted again
                     // in the next.
                     g.assign(N, Point{});
                     direct_gradient_sum<T, D>(kernel, settings_.gradient, nodes[worker].data(),
                                               N, s.points, s.weights.data() + c * from.count,
                                               g.data());
                     for (unsigned a = 0; a < D; ++a) {
                       // Axis a goes to field 1 + a, the numbering evaluate_local_gradients reads
                       // back. Field 0 is left alone here, and the values are added so that what
                       // the field already holds stays.
                       T* local = pass.local_of(b, N, 1 + a) + c * N;
                       for (std::size_t j = 0; j < N; ++j) local[j] += g[j][a];
                     }
                   }
                 }
               });
}

// Sums and gradients of one set of sources at `count` targets. A non-null `kept` holds values for
// the sums only; the gradients are computed from the points on every path. With several columns,
// `out` and `gout` hold pass.k of them, out_stride apart.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::sweep_with_gradients(const KernelEvaluator<T, D>& kernel,
                                             const Point* targets, std::size_t count,
                                             const DirectSources& from,
                                             const T* kept, const Pass& pass,
                                             SweepScratch& scratch, T* out, Point* gout,
                                             std::size_t out_stride) const {
  const std::size_t S = from.count;
  if (S == 0 || count == 0) return;
  // Sums from kept values or of several columns come from sweep; the
  // gradients then take a pass of their own.
  const bool fused = !kept && pass.k == 1;
  // The vector path needs both the kernel and its gradient to support it. It takes the sources as
  // runs, fills sums and gradients together and returns, so that the code below does not add them
  // a second time.
  if (fused && kernel.traits().vectorised_sweep && settings_.gradient.vectorised_sweep()) {
    source_runs(from, pass, scratch);
    fast_direct_sum_and_gradients_of_runs<T, D>(kernel, targets, count, scratch.runs, out, gout);
    return;
  }
  if (!fused) sweep(kernel, targets, count, from, kept, pass, scratch, out, out_stride);
  gather_weights(from, pass, scratch.weights);
  gather_points(from, scratch.points);
  for (std::size_t c = 0; c < pass.k; ++c) {
    // A null output for the sums keeps those that sweep has already produced from being counted
    // twice. With S = 50, column 2 reads its weights from position 100.
    fast_direct_sum_and_gradients<T, D>(kernel, settings_.gradient, targets, count,
                                        scratch.points, scratch.weights.data() + c * S,
                                        fused ? out : nullptr, gout + c * out_stride);
  }
}

// The bodies are in a .cpp file, so other files can link only to the instances made here; a
// further member template defined in this file needs its own entry.
#define ZORLO_INSTANTIATE_ADAPTIVE_FMM_GRADIENT(T, D)                                        \
  template void AdaptiveFmm<T, D>::evaluate_local_gradients(AdaptiveFmm<T, D>::Pass&) const; \
  template void AdaptiveFmm<T, D>::sources_to_local_gradients(AdaptiveFmm<T, D>::Pass&) const; \
  template void AdaptiveFmm<T, D>::sweep_with_gradients(                                     \
      const KernelEvaluator<T, D>&, const AdaptiveFmm<T, D>::Point*, std::size_t,            \
      const AdaptiveFmm<T, D>::DirectSources&, const T*,                                     \
      const AdaptiveFmm<T, D>::Pass&, AdaptiveFmm<T, D>::SweepScratch&, T*,                  \
      AdaptiveFmm<T, D>::Point*, std::size_t) const;
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_ADAPTIVE_FMM_GRADIENT)

}  // namespace adaptive
}  // namespace zorlo
