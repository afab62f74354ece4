// M2P: every target evaluates, on one level, the multipole weights of its
// box's interaction list at its own position, through the kernel at the
// boxes' Chebyshev nodes (the tree code's far field).
#include <algorithm>
#include <vector>

#include "../grid/box_grid.hpp"
#include "../core/direct_gradient_sum.hpp"
#include "../core/direct_sum.hpp"
#include "../interpolation/interpolation.hpp"
#include "../grid/near_field.hpp"
#include "../base/size_checks.hpp"
#include "operators.hpp"
#include "../core/solve_settings.hpp"
#include "../core/parallel_for.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {
namespace op {

// Carries multipole weights straight to targets, with no local weights in between. Sizes are
// checked first, then targets are grouped by box, and for each group the nodes and weights of its
// interaction list are laid out as one flat set of point sources for the direct sums. Results are
// added to what ans and grad already hold, so the caller sets their starting values. The solver's
// member forwards here with settings built from the object.
template <typename T, unsigned D>
void M2P(const SolveSettings<T, D>& settings, const Points<T, D>& target, unsigned int m,
         const std::array<T, D>& origin, T L, const Points<T, D>& nodes,
         const BoxWeights<T>& multipole, std::vector<T>& ans, Points<T, D>* grad) {
  if (m < 1) detail::refuse("M2P: m = 0 boxes per side; the level needs at least one box");
  const std::size_t B = detail::box_count<D>("M2P", "m", m);
  detail::require_even("M2P", m);
  const std::size_t N = nodes.size();
  // The copy into node_weight below moves a box's whole vector into a slot N wide, so a vector of
  // another length would spill into the next slot or leave part of its own stale.
  detail::require_box_sizes("M2P", "multipole weights", multipole, B, N);
  detail::require_room_for_targets("M2P", ans, target.size());
  // Only a raw pointer to grad is handed on to the box loop, so its length has to be checked here.
  if (grad && grad->size() < target.size()) {
    detail::refuse("M2P: grad holds " + detail::str(grad->size()) + " entries for " +
                   detail::str(target.size()) + " targets");
  }
  const T h = L / static_cast<T>(m);
  // Consecutive targets of one box share its list and node positions, and
  // are swept across them together: each target still adds K(x_i, node) *
  // weight box after box in list order, nodes in order. Callers that want
  // whole boxes together pass the targets ordered by box.
  const TargetsByBox<T, D> groups(settings, "M2P", target, origin, h, static_cast<int>(m),
                                  TargetsByBox<T, D>::Grouping::in_order);

  const interpolation::NodePositions<T, D> positions(nodes);
  struct Scratch {
    std::vector<unsigned int> list;
    Points<T, D> position;
    std::vector<T> node_weight;
  };
  // One set of buffers per worker, indexed by the worker number, so threads never share them and
  // their capacity is reused from box to box.
  std::vector<Scratch> scratch(settings.threads);
  groups.for_each_box(settings, target, ans.data(), grad ? grad->data() : nullptr,
                      [&](const KernelEvaluator<T, D>& kernel, unsigned worker,
                          const std::array<unsigned int, D>& box, const Points<T, D>& group,
                          T* acc, std::array<T, D>* gacc) {
                        Scratch& s = scratch[worker];
                        grid::interaction_list<D>(box, static_cast<int>(m), s.list);
                        // Slot a covers entries a * N to a * N + N - 1 in both arrays: with N =
                        // 64, the third box of the list fills 128 to 191. An empty list leaves
                        // both arrays empty.
                        s.position.resize(s.list.size() * N);
                        s.node_weight.resize(s.list.size() * N);
                        for (std::size_t a = 0; a < s.list.size(); ++a) {
                          positions.of_box(origin, h, grid::multi_index<D>(s.list[a], m),
                                           s.position.data() + a * N);
                          // Same offset as the positions above, which keeps each node paired with
                          // its own weight.
                          std::copy(multipole[s.list[a]].begin(), multipole[s.list[a]].end(),
                                    s.node_weight.begin() + a * N);
                        }
                        direct_sum<T, D>(kernel, group, s.position, s.node_weight.data(), acc);
                        // The gradient reuses the positions and weights just gathered, so it must
                        // run before this worker takes another box.
                        if (gacc) {
                          direct_gradient_sum<T, D>(kernel, settings.gradient, group.data(),
                                                    group.size(), s.position,
                                                    s.node_weight.data(), gacc);
                        }
                      });
}

}  // namespace op

template <typename T, unsigned D>
void ZORLO<T, D>::M2P(const PointSet& target, unsigned int m, const Point& origin, T L,
                      const PointSet& nodes, const BoxWeights& multipole,
                      std::vector<T>& ans) const {
  // The grad argument is left at its null default, so this member yields values only.
  op::M2P<T, D>(SolveSettings<T, D>(*this), target, m, origin, L, nodes, multipole, ans);
}

// The template bodies live in this source file, so other translation units can link only against
// the instances listed here. A changed signature must be changed here too, including grad, whose
// default is not part of the type.
#define ZORLO_INSTANTIATE_M2P(T, D)                                                           \
  template void op::M2P<T, D>(const SolveSettings<T, D>&, const op::Points<T, D>&, unsigned int,    \
                        const std::array<T, D>&, T, const op::Points<T, D>&,                  \
                        const op::BoxWeights<T>&, std::vector<T>&, op::Points<T, D>*);        \
  template void ZORLO<T, D>::M2P(const ZORLO<T, D>::PointSet&, unsigned int,                  \
                                 const ZORLO<T, D>::Point&, T, const ZORLO<T, D>::PointSet&,  \
                                 const ZORLO<T, D>::BoxWeights&, std::vector<T>&) const;
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_M2P)

}  // namespace zorlo
