// The leaf size of an "adaptive_fmm" solve and, for a tolerance, its order,
// with the tree and lists the order probe built for the solve to take over.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine.hpp"
#include "tolerance.hpp"
#include "../core/solver_limits.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {
namespace adaptive {

std::size_t default_leaf_size(unsigned D, unsigned int poly_ord, bool default_kernel) {
  // The default kernel's near field runs on the vector units, so its leaves
  // can hold more points before the near field outweighs the translations.
  const double nodes = std::pow(double(poly_ord) + 1.0, double(D));
  const double size = default_kernel ? 2.0 * nodes : nodes;
  return static_cast<std::size_t>(std::min(std::max(size, 32.0), double(INT_MAX)));
}

template <typename T, unsigned D>
PreparedTree<T, D> prepare_settings(SolveSettings<T, D>& settings, int leaf_size,
                                    const std::vector<std::array<T, D>>& target,
                                    const std::vector<std::array<T, D>>& source,
                                    const std::array<T, D>& origin, T length,
                                    double& unmet_tolerance_estimate) {
  limits::check_poly_ord(settings.poly_ord);
  unmet_tolerance_estimate = 0;
  auto leaf = [&] {
    return leaf_size > 0 ? static_cast<std::size_t>(leaf_size)
                         : default_leaf_size(D, settings.poly_ord,
                                           settings.kernel.traits().vectorised_sweep);
  };
  auto nodes = [&] {
    return static_cast<std::size_t>(std::pow(double(settings.poly_ord) + 1.0, double(D)));
  };
  PreparedTree<T, D> prepared;
  prepared.leaf_size = leaf();
  std::size_t tree_leaf_size = 0;
  // The lists follow the order (the default leaf size, the cost of a
  // translation), so the order is probed twice: on the tree and lists of the
  // order as set, then on those of the order chosen, which the solve keeps.
  // A lower order would translate pairs that the second probe saw summed
  // directly, so the second choice never lowers the first; a higher one only
  // sums more pairs directly. The first probe needs only the lists of the
  // sampled leaves; an order that stays as set needs no second one; a
  // larger leaf size coarsens the first tree instead of building another.
  for (int pass = 0; settings.tolerance > 0 && pass < 2; ++pass) {
    if (pass == 1) prepared.leaf_size = leaf();
    prepared.lists.reset();
    if (prepared.tree && tree_leaf_size < prepared.leaf_size) {
      AdaptiveTree<T, D> coarser(std::move(*prepared.tree), prepared.leaf_size);
      prepared.tree.reset();
      prepared.tree.emplace(std::move(coarser));
    } else if (tree_leaf_size != prepared.leaf_size) {
      prepared.tree.reset();
      prepared.tree.emplace(settings, target, source, origin, length, prepared.leaf_size);
    }
    tree_leaf_size = prepared.leaf_size;
    prepared.nodes = nodes();
    const std::vector<std::uint32_t> leaves = sampled_leaves(*prepared.tree, target.size());
    std::optional<InteractionLists<D>> sampled_lists;
    if (pass == 0) {
      sampled_lists.emplace(*prepared.tree, prepared.nodes, cost_model(settings), leaves);
    } else {
      prepared.lists.emplace(settings, *prepared.tree, prepared.nodes, cost_model(settings));
    }
    const tolerance::OrderChoice choice =
        order_for_tree<T, D>(settings, *prepared.tree,
                             pass == 0 ? *sampled_lists : *prepared.lists, leaves, target, source,
                             settings.tolerance);
    if (pass == 1 && choice.order < settings.poly_ord) break;
    const bool unchanged = choice.order == settings.poly_ord;
    settings.poly_ord = choice.order;
    unmet_tolerance_estimate = choice.met ? 0 : choice.estimate;
    if (unchanged) break;
  }
  // The last lists probed are the solve's when the order did not change since.
  if (prepared.nodes != nodes()) prepared.lists.reset();
  return prepared;
}

}  // namespace adaptive

#define ZORLO_INSTANTIATE_ADAPTIVE_PREPARE(T, D)                                  \
  template adaptive::PreparedTree<T, D> adaptive::prepare_settings<T, D>(        \
      SolveSettings<T, D>&, int, const std::vector<std::array<T, D>>&,            \
      const std::vector<std::array<T, D>>&, const std::array<T, D>&, T, double&);
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_ADAPTIVE_PREPARE)

}  // namespace zorlo
