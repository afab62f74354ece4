// The level transfers: M2M moves multipole weights from a level to its
// parent level, L2L moves local weights from a level to its child level.
// Both apply one table per child position, shared by all boxes of the level.
#include <cstdint>
#include <vector>

#include "../linalg/batched_transfer.hpp"
#include "../grid/box_grid.hpp"
#include "../base/fatal.hpp"
#include "../interpolation/interpolation.hpp"
#include "../base/size_checks.hpp"
#include "operators.hpp"
#include "../core/solve_settings.hpp"
#include "../core/parallel_for.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {
namespace op {

namespace {

// The source path of the transfers' fatal size errors.
constexpr const char* kPath = "src/fmm_core";

// Boxes handed to one thread at a time.
constexpr std::size_t kBoxChunk = 16;

// to[b] += from[a] * table[a * N + b] for a = 0 .. N - 1 in increasing order.
template <typename T>
void add_transfer(std::size_t N, const T* table, const T* from, T* to) {
  add_transfer_batch<T>(N, table, &from, &to, 1);
}

}  // namespace

template <typename T, unsigned D>
void M2M(const SolveSettings<T, D>& settings, unsigned int m, const Points<T, D>& nodes,
         const BoxWeights<T>& child, BoxWeights<T>& parent) {
  const int n = detail::nodes_per_axis("M2M", settings.poly_ord);
  std::uint64_t child_boxes = 0;
  if (!detail::power_fits(m, D, child_boxes)) {
    detail::refuse("M2M: m = " + detail::str(m) + " boxes per side overflows the box count");
  }
  if (child.size() != child_boxes) {
    fatal(kPath, 302, "size error %zu != %zu\n", child.size(), std::size_t(child_boxes));
  }
  const std::size_t parent_boxes = child.size() >> D;
  // The fatal exit makes the resize that precedes this check unobservable,
  // so it is made only after every check has passed.
  if ((parent_boxes << D) != child.size()) {
    fatal(kPath, 307, "size error %zu != %zu\n", child.size(), parent_boxes << D);
  }
  const std::size_t N = nodes.size();
  detail::require_box_sizes("M2M", "child multipole weights", child, child.size(), N);
  detail::require_distinct("M2M", &child, &parent);

  const std::vector<T> table = interpolation::transfer_table<T, D>("M2M", n, nodes, true);
  parent.resize(parent_boxes);
  for (std::vector<T>& w : parent) w.assign(N, T(0));
  // Parent by parent on the solve's threads; a parent receives its children
  // in ascending linear index, which is ascending child position e.
  constexpr std::size_t children = std::size_t(1) << D;
  parallel_for(settings, parent_boxes, kBoxChunk,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 for (std::size_t p = begin; p < end; ++p) {
                   const std::array<unsigned int, D> up =
                       grid::multi_index<D>(static_cast<unsigned int>(p), m / 2);
                   for (std::size_t e = 0; e < children; ++e) {
                     kernel.poll(N * N);
                     std::array<unsigned int, D> box;
                     for (unsigned k = 0; k < D; ++k) {
                       box[k] = 2 * up[k] + static_cast<unsigned int>((e >> (D - 1 - k)) & 1);
                     }
                     add_transfer(N, table.data() + e * N * N,
                                  child[grid::linear_index<D>(box, m)].data(), parent[p].data());
                   }
                 }
               });
}

template <typename T, unsigned D>
void L2L(const SolveSettings<T, D>& settings, unsigned int m, const Points<T, D>& nodes,
         const BoxWeights<T>& parent, BoxWeights<T>& child) {
  const int n = detail::nodes_per_axis("L2L", settings.poly_ord);
  std::uint64_t parent_boxes = 0;
  if (!detail::power_fits(m / 2, D, parent_boxes)) {
    detail::refuse("L2L: m = " + detail::str(m) + " boxes per side overflows the box count");
  }
  if (parent.size() != parent_boxes) {
    fatal(kPath, 514, "size error %zu != %zu\n", parent.size(), std::size_t(parent_boxes));
  }
  detail::require_even("L2L", m);
  const std::size_t N = nodes.size();
  detail::require_box_sizes("L2L", "parent local weights", parent, parent.size(), N);
  detail::require_distinct("L2L", &parent, &child);

  const std::vector<T> table = interpolation::transfer_table<T, D>("L2L", n, nodes, false);
  child.resize(parent.size() << D);
  for (std::vector<T>& w : child) w.resize(N);
  parallel_for(settings, child.size(), kBoxChunk,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 for (std::size_t c = begin; c < end; ++c) {
                   kernel.poll(N * N);
                   std::size_t e = 0;
                   const unsigned int up = grid::parent_box<D>(static_cast<unsigned int>(c), m, e);
                   add_transfer(N, table.data() + e * N * N, parent[up].data(), child[c].data());
                 }
               });
}

}  // namespace op

template <typename T, unsigned D>
void ZORLO<T, D>::M2M(unsigned int m, const PointSet& nodes, const BoxWeights& child,
                      BoxWeights& parent) const {
  op::M2M<T, D>(SolveSettings<T, D>(*this), m, nodes, child, parent);
}

template <typename T, unsigned D>
void ZORLO<T, D>::L2L(unsigned int m, const PointSet& nodes, const BoxWeights& parent,
                      BoxWeights& child) const {
  op::L2L<T, D>(SolveSettings<T, D>(*this), m, nodes, parent, child);
}

#define ZORLO_INSTANTIATE_M2M_L2L(T, D)                                                      \
  template void op::M2M<T, D>(const SolveSettings<T, D>&, unsigned int, const op::Points<T, D>&,   \
                        const op::BoxWeights<T>&, op::BoxWeights<T>&);                       \
  template void op::L2L<T, D>(const SolveSettings<T, D>&, unsigned int, const op::Points<T, D>&,   \
                        const op::BoxWeights<T>&, op::BoxWeights<T>&);                       \
  template void ZORLO<T, D>::M2M(unsigned int, const ZORLO<T, D>::PointSet&,                 \
                                 const ZORLO<T, D>::BoxWeights&, ZORLO<T, D>::BoxWeights&)   \
      const;                                                                                 \
  template void ZORLO<T, D>::L2L(unsigned int, const ZORLO<T, D>::PointSet&,                 \
                                 const ZORLO<T, D>::BoxWeights&, ZORLO<T, D>::BoxWeights&)   \
      const;
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_M2M_L2L)

}  // namespace zorlo
