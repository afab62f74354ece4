// The gradients of the "adaptive_fmm" engine (adaptive_fmm.hpp): the local
// interpolant of every target leaf differentiated at its targets, and the
// kernel's gradient over what a leaf sums directly (near sources, direct
// ranges, the nodes of the boxes it evaluates). The upward pass and the
// translations are those of the sums.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "adaptive_fmm.hpp"
#include "fast_inverse_distance_gradient.hpp"
#include "interpolation.hpp"
#include "math.hpp"
#include "separable_interpolation.hpp"
#include "threads.hpp"
#include "zorlo.hpp"

namespace zorlo {
namespace adaptive {

namespace {

// Target leaves handed to one thread at a time.
constexpr std::size_t kLeafChunk = 16;

}  // namespace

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
                   if (!has_local_[b]) continue;
                   const TreeBox<D>& box = boxes[b];
                   // The reference coordinate moves by 2 / side per unit of space.
                   const T slope_scale = T(2) / tree_.side(box.level);
                   const T* local = pass.local_of(b, N);
                   kernel.poll(box.targets.size() * N * k * (D + 1));
                   const std::size_t first = box.targets.begin, count = box.targets.size();
                   weights_of.fill(
                       count,
                       [&](std::size_t p) { return tree_.target_reference(first + p, box); },
                       true);
                   sums.resize(count);
                   for (std::size_t c = 0; c < k; ++c) {
                     const T* w = local + c * N;
                     weights_of.local_sums(w, D, sums.data());
                     for (std::size_t p = 0; p < count; ++p) pass.sums[c * M + first + p] += sums[p];
                     for (unsigned a = 0; a < D; ++a) {
                       weights_of.local_sums(w, a, sums.data());
                       for (std::size_t p = 0; p < count; ++p) {
                         pass.gradients[c * M + first + p][a] += sums[p] * slope_scale;
                       }
                     }
                   }
                 }
               });
}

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
  if (fused && kernel.is_default() && settings_.gradient.is_default()) {
    source_runs(from, pass, scratch);
    fast_direct_sum_and_gradients_of_runs<T, D>(kernel, targets, count, scratch.runs, out, gout);
    return;
  }
  if (!fused) sweep(kernel, targets, count, from, kept, pass, scratch, out, out_stride);
  gather_weights(from, pass, scratch.weights);
  gather_points(from, scratch.points);
  for (std::size_t c = 0; c < pass.k; ++c) {
    fast_direct_sum_and_gradients<T, D>(kernel, settings_.gradient, targets, count,
                                        scratch.points, scratch.weights.data() + c * S,
                                        fused ? out : nullptr, gout + c * out_stride);
  }
}

#define ZORLO_INSTANTIATE_ADAPTIVE_FMM_GRADIENT(T, D)                                        \
  template void AdaptiveFmm<T, D>::evaluate_local_gradients(AdaptiveFmm<T, D>::Pass&) const; \
  template void AdaptiveFmm<T, D>::sweep_with_gradients(                                     \
      const KernelEvaluator<T, D>&, const AdaptiveFmm<T, D>::Point*, std::size_t,            \
      const AdaptiveFmm<T, D>::DirectSources&, const T*,                                     \
      const AdaptiveFmm<T, D>::Pass&, AdaptiveFmm<T, D>::SweepScratch&, T*,                  \
      AdaptiveFmm<T, D>::Point*, std::size_t) const;
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_ADAPTIVE_FMM_GRADIENT)

}  // namespace adaptive
}  // namespace zorlo
