// The operators at the two ends of the pipeline: P2M interpolates the
// sources of every box onto its multipole weights, L2P evaluates the finest
// local weights at the targets.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../grid/box_grid.hpp"
#include "../grid/box_order.hpp"
#include "../interpolation/interpolation.hpp"
#include "../linalg/math.hpp"
#include "../base/size_checks.hpp"
#include "operators.hpp"
#include "../interpolation/separable_interpolation.hpp"
#include "../core/solve_settings.hpp"
#include "../core/parallel_fill.hpp"
#include "../core/parallel_for.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {
namespace op {

using detail::refuse;
using detail::str;

namespace {

// Work handed to one thread at a time: boxes of P2M, targets of L2P.
constexpr std::size_t kBoxChunk = 16;
// Used where targets are taken one by one; the path of L2P that groups targets by box hands out
// kBoxChunk boxes instead.
constexpr std::size_t kPointChunk = 256;

// L2P at a node list given by the caller that is not the tensor grid of n
// values per axis: the weights of every node, target by target.
template <typename T, unsigned D>
void l2p_at_any_nodes(const SolveSettings<T, D>& settings, int n, const Points<T, D>& reference,
                      const std::vector<unsigned int>& box_of, const BoxWeights<T>& local,
                      const Points<T, D>& nodes, std::vector<T>& ans) {
  const std::size_t N = nodes.size();
  parallel_for(settings, reference.size(), kPointChunk,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 // The evaluator and f are built inside the chunk, so no two threads write to the
                 // same buffer.
                 interpolation::NodeInterpolation<T, D> weights_of(n, nodes, false);
                 std::vector<T> f(N);
                 for (std::size_t i = begin; i < end; ++i) {
                   kernel.poll(N);
                   weights_of.evaluate(reference[i], f.data());
                   // The value is the sum over k of local[box][k] * f[k]. Index i belongs to one
                   // chunk only, so the update needs no lock, and it starts from the zero L2P
                   // stored.
                   ans[i] += dot(static_cast<unsigned int>(N), local[box_of[i]].data(), f.data());
                 }
               });
}

}  // namespace

// Checks all arguments, locates the sources, and only then resizes the outputs, appends each
// source to its box's list and interpolates box by box. Lists that already hold entries are kept,
// and those entries are interpolated along with the new ones, so a caller who wants only the given
// sources passes empty lists.
template <typename T, unsigned D>
void P2M(const SolveSettings<T, D>& settings, const std::vector<T>& source_weight,
         const Points<T, D>& source, int m, const std::array<T, D>& origin, T h,
         BoxLists& box_particles, BoxWeights<T>& multipole, Points<T, D>& nodes,
         interpolation::FactorRule rule) {
  const int n = detail::nodes_per_axis("P2M", settings.poly_ord);
  std::uint64_t node_total = 0;
  // The order of the two tests matters: node_total is compared only once n^D is known to fit. For
  // n = 4 and D = 3 it is 64.
  if (!detail::power_fits(std::uint64_t(n), D, node_total) || node_total > detail::kMaxNodes) {
    refuse("P2M: poly_ord = " + str(settings.poly_ord) + " gives more than " +
           str(detail::kMaxNodes) + " nodes per box");
  }
  const std::size_t N = static_cast<std::size_t>(node_total);
  // Tested while m is still signed; converted to unsigned first, a negative m would turn into a
  // huge box count.
  if (m < 1) refuse("P2M: m = " + std::to_string(m) + " must be at least 1");
  const std::size_t B = detail::box_count<D>("P2M", "m", std::uint64_t(m));
  if (source_weight.size() != source.size()) {
    refuse("P2M: source_weight holds " + str(source_weight.size()) + " entries for " +
           str(source.size()) + " sources");
  }
  // Entries already in the lists are used below as indices into source_weight and reference, so
  // they must be in range. Lists from B on are dropped by the later resize and need no check.
  for (std::size_t b = 0; b < std::min(B, box_particles.size()); ++b) {
    for (unsigned int s : box_particles[b]) {
      if (s >= source.size()) {
        refuse("P2M: box particle list " + str(b) + " holds source index " + str(s) +
               " beyond the " + str(source.size()) + " sources");
      }
    }
  }

  // Locate every source before any output changes.
  std::vector<unsigned int> box_of;
  // Indexed like source, not by box, so entries are reached through the indices in the box lists.
  Points<T, D> reference;
  grid::locate_points<T, D>(settings, "P2M", "source", source, origin, h, m, box_of, reference);

  // The outer vectors get their final size before the threads start; each thread then touches only
  // the elements of its own boxes.
  multipole.resize(B);
  box_particles.resize(B);
  nodes = interpolation::node_list<T, D>(n);
  // Each box's sources join its list in input order.
  std::vector<std::size_t> start, order;
  // The sources of box b are order[start[b]] up to, but not including, order[start[b + 1]]. With
  // three sources in boxes 1, 0, 1 and B = 2, start is 0, 1, 3 and order is 1, 0, 2.
  grid::order_by_box<T, D>(settings, box_of, B, start, order);
  parallel_for(settings, B, kBoxChunk,
               [&](const KernelEvaluator<T, D>&, unsigned, std::size_t begin, std::size_t end) {
                 for (std::size_t b = begin; b < end; ++b) {
                   // Only elements added by the resize are zero; a vector that already has N
                   // entries keeps its values.
                   multipole[b].resize(N);
                   std::vector<unsigned int>& list = box_particles[b];
                   for (std::size_t r = start[b]; r < start[b + 1]; ++r) {
                     list.push_back(static_cast<unsigned int>(order[r]));
                   }
                 }
               });

  // Box by box on the solve's threads; a box's sources in list order.
  parallel_for(settings, B, kBoxChunk,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 // Holds the state that fill leaves for add_multipole, so each chunk needs its
                 // own. The flag is true here and false in L2P, which reads local weights.
                 interpolation::SeparableInterpolation<T, D> weights_of(n, true, rule);
                 std::vector<T> weight;
                 for (std::size_t b = begin; b < end; ++b) {
                   const std::vector<unsigned int>& list = box_particles[b];
                   kernel.poll(list.size() * N);
                   weight.resize(list.size());
                   // Gathers the weights in list order, so that weight[p] belongs to the same
                   // source as the p-th point given to fill.
                   for (std::size_t p = 0; p < list.size(); ++p) weight[p] = source_weight[list[p]];
                   // Must come before add_multipole, which works on the points filled here.
                   weights_of.fill(list.size(), [&](std::size_t p) { return reference[list[p]]; });
                   weights_of.add_multipole(weight.data(), 1, multipole[b].data());
                 }
               });
}

// Overwrites the first target.size() entries of ans. After the checks it locates the targets and
// zeroes those entries, then takes one of two paths: if nodes equals the node list for n, targets
// are handled box by box with separable factors; otherwise each target gets the weights of every
// node, and rule plays no part.
template <typename T, unsigned D>
void L2P(const SolveSettings<T, D>& settings, const Points<T, D>& target,
         const std::array<T, D>& origin, T L, const Points<T, D>& nodes,
         const BoxWeights<T>& local, std::vector<T>& ans, interpolation::FactorRule rule) {
  const int n = detail::nodes_per_axis("L2P", settings.poly_ord);
  const int depth = settings.depth;
  // Keeps the shift below within a positive int: depth 1 gives m = 1, depth 4 gives m = 8 and
  // depth 31 gives 2^30, while 32 would reach the sign bit.
  if (depth < 1 || depth > 31) {
    refuse("L2P: Depth = " + std::to_string(depth) + " must be in 1 .. 31");
  }
  const int m = 1 << (depth - 1);
  const std::size_t B = detail::box_count<D>("L2P", "2^(Depth - 1)", std::uint64_t(m));
  const std::size_t N = nodes.size();
  if (N > detail::kMaxNodes) refuse("L2P: nodes holds more than " + str(detail::kMaxNodes) + " nodes");
  // Both paths read N values from local[b] through a raw pointer, so every box must hold that
  // many.
  detail::require_box_sizes("L2P", "local weights", local, B, N);
  detail::require_room_for_targets("L2P", ans, target.size());
  const T h = L / static_cast<T>(m);

  std::vector<unsigned int> box_of;
  Points<T, D> reference;
  grid::locate_points<T, D>(settings, "L2P", "target", target, origin, h, m, box_of, reference);
  // Both paths below add into ans, so it has to start at zero. Entries past the last target are
  // left as they were.
  parallel_fill(settings, ans.data(), target.size(), T(0));

  // The separable factors assume the tensor grid in the node list's own order, so any other set of
  // nodes has to go the slower way.
  if (!interpolation::is_node_list<T, D>(n, nodes)) {
    l2p_at_any_nodes<T, D>(settings, n, reference, box_of, local, nodes, ans);
    return;
  }
  // The targets box by box, each box's in ascending order.
  std::vector<std::size_t> start, order;
  grid::order_by_box<T, D>(settings, box_of, B, start, order);
  parallel_for(settings, B, kBoxChunk,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 interpolation::SeparableInterpolation<T, D> weights_of(n, false, rule);
                 std::vector<T> sums;
                 for (std::size_t b = begin; b < end; ++b) {
                   // A view into order rather than a copy: the p-th point of this box is target
                   // list[p].
                   const std::size_t* list = order.data() + start[b];
                   const std::size_t count = start[b + 1] - start[b];
                   if (count == 0) continue;
                   kernel.poll(count * N);
                   weights_of.fill(count, [&](std::size_t p) { return reference[list[p]]; });
                   sums.resize(count);
                   weights_of.local_sums(local[b].data(), sums.data());
                   // Scatters the sums from box order back to input order. A target lies in one
                   // box only, so threads handling different boxes never write the same entry.
                   for (std::size_t p = 0; p < count; ++p) ans[list[p]] += sums[p];
                 }
               });
}

}  // namespace op

template <typename T, unsigned D>
void ZORLO<T, D>::P2M(const std::vector<T>& source_weight, const PointSet& source, int m,
                      const Point& origin, T h, BoxLists& box_particles, BoxWeights& multipole,
                      PointSet& nodes) const {
  // No rule is passed, so the default, FactorRule::formula, applies; L2P below does the same.
  op::P2M<T, D>(SolveSettings<T, D>(*this), source_weight, source, m, origin, h, box_particles,
          multipole, nodes);
}

template <typename T, unsigned D>
void ZORLO<T, D>::L2P(const PointSet& target, const Point& origin, T L, const PointSet& nodes,
                      const BoxWeights& local, std::vector<T>& ans) const {
  op::L2P<T, D>(SolveSettings<T, D>(*this), target, origin, L, nodes, local, ans);
}

// The rule parameter is spelled out because a default argument is not part of a function's type;
// each signature has to match its definition above.
#define ZORLO_INSTANTIATE_P2M_L2P(T, D)                                                        \
  template void op::P2M<T, D>(const SolveSettings<T, D>&, const std::vector<T>&,                     \
                        const op::Points<T, D>&, int, const std::array<T, D>&, T,              \
                        op::BoxLists&, op::BoxWeights<T>&, op::Points<T, D>&,                  \
                        interpolation::FactorRule);                                            \
  template void op::L2P<T, D>(const SolveSettings<T, D>&, const op::Points<T, D>&,                   \
                        const std::array<T, D>&, T, const op::Points<T, D>&,                   \
                        const op::BoxWeights<T>&, std::vector<T>&,                             \
                        interpolation::FactorRule);                                            \
  template void ZORLO<T, D>::P2M(const std::vector<T>&, const ZORLO<T, D>::PointSet&, int,     \
                                 const ZORLO<T, D>::Point&, T, ZORLO<T, D>::BoxLists&,         \
                                 ZORLO<T, D>::BoxWeights&, ZORLO<T, D>::PointSet&) const;      \
  template void ZORLO<T, D>::L2P(const ZORLO<T, D>::PointSet&, const ZORLO<T, D>::Point&, T,   \
                                 const ZORLO<T, D>::PointSet&, const ZORLO<T, D>::BoxWeights&, \
                                 std::vector<T>&) const;
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_P2M_L2P)

}  // namespace zorlo
