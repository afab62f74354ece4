// The box operators as the solvers call them: each takes the settings of the
// running solve instead of reading the solver object, so nothing a kernel
// does to its solver reaches a solve under way. The members of ZORLO with
// the same names read the object's current settings and call these.
//
// P2M, L2P: operators/p2m_l2p.cpp; M2M, L2L: operators/m2m_l2l.cpp; M2L: operators/m2l.cpp; M2P: operators/m2p.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "../interpolation/factor_rule.hpp"
#include "../core/solve_settings.hpp"

namespace zorlo {

template <typename T, unsigned D>
class CompressedTranslations;

namespace op {

template <typename T, unsigned D>
using Points = std::vector<std::array<T, D>>;
template <typename T>
using BoxWeights = std::vector<std::vector<T>>;
using BoxLists = std::vector<std::vector<unsigned int>>;

// Sorts the sources into the m^D boxes of side h, builds the node list and
// interpolates every box's sources onto its multipole weights, with the
// one-axis factors of `rule`.
template <typename T, unsigned D>
void P2M(const SolveSettings<T, D>& settings, const std::vector<T>& source_weight,
         const Points<T, D>& source, int m, const std::array<T, D>& origin, T h,
         BoxLists& box_particles, BoxWeights<T>& multipole, Points<T, D>& nodes,
         interpolation::FactorRule rule = interpolation::FactorRule::formula);

// Sets ans[i] to the finest level's local weights interpolated at target i,
// with the one-axis factors of `rule` when the nodes are the node list.
template <typename T, unsigned D>
void L2P(const SolveSettings<T, D>& settings, const Points<T, D>& target,
         const std::array<T, D>& origin, T L, const Points<T, D>& nodes,
         const BoxWeights<T>& local, std::vector<T>& ans,
         interpolation::FactorRule rule = interpolation::FactorRule::formula);

// Multipole weights of the level of m boxes per side onto the level above.
template <typename T, unsigned D>
void M2M(const SolveSettings<T, D>& settings, unsigned int m, const Points<T, D>& nodes,
         const BoxWeights<T>& child, BoxWeights<T>& parent);

// Local weights of the level above onto the level of m boxes per side (added).
template <typename T, unsigned D>
void L2L(const SolveSettings<T, D>& settings, unsigned int m, const Points<T, D>& nodes,
         const BoxWeights<T>& parent, BoxWeights<T>& child);

// Adds the multipole weights of every box's interaction list, translated,
// to its local weights.
template <typename T, unsigned D>
void M2L(const SolveSettings<T, D>& settings, unsigned int m, const std::array<T, D>& origin,
         T L, const Points<T, D>& nodes, const BoxWeights<T>& multipole, BoxWeights<T>& local);

// M2L by compressed operators (for boxes of side h: `translations` made for
// boxes of that side, or of side s for a kernel homogeneous of degree -1 and
// scale s / h).
template <typename T, unsigned D>
void M2L(const SolveSettings<T, D>& settings, unsigned int m, const Points<T, D>& nodes,
         const BoxWeights<T>& multipole, BoxWeights<T>& local,
         const CompressedTranslations<T, D>& translations, T scale);

// M2L of the gradient's local fields: local[a] receives the translation by
// axis a of the kernel's gradient; directly, or by the compressed operators
// of the gradient (translations made with `gradient`).
template <typename T, unsigned D>
void M2L_gradient(const SolveSettings<T, D>& settings, unsigned int m,
                  const std::array<T, D>& origin, T L, const Points<T, D>& nodes,
                  const BoxWeights<T>& multipole, const std::array<BoxWeights<T>*, D>& local);
template <typename T, unsigned D>
void M2L_gradient(const SolveSettings<T, D>& settings, unsigned int m, const Points<T, D>& nodes,
                  const BoxWeights<T>& multipole, const std::array<BoxWeights<T>*, D>& local,
                  const CompressedTranslations<T, D>& translations, T scale);

// The box pairs of every relative offset (kTranslationOffsets<D> entries)
// that M2L translates on the level of m boxes per side.
template <unsigned D>
std::vector<std::size_t> m2l_offset_pairs(unsigned int m);

// Adds, for every target, the multipole weights of its box's interaction
// list evaluated at the target, and their gradient to grad when it is not
// null (the kernel's gradient at the nodes).
template <typename T, unsigned D>
void M2P(const SolveSettings<T, D>& settings, const Points<T, D>& target, unsigned int m,
         const std::array<T, D>& origin, T L, const Points<T, D>& nodes,
         const BoxWeights<T>& multipole, std::vector<T>& ans, Points<T, D>* grad = nullptr);

}  // namespace op
}  // namespace zorlo
