// Compressed M2L: the translation matrix of every well-separated box offset
// of a kernel of x - y, in low-rank factors K ≈ A B from its truncated
// singular value decomposition (linalg/low_rank.hpp), so that translating a box
// pair costs 2 N r instead of N^2 for N nodes and rank r.
//
// The matrix of offset t = (c - b) / side between the nodes of boxes of side
// `side` is K[r][s] = K(side * node_r / 2, side * (t + node_s / 2)), the
// target box centred at 0. The rank is cut where the singular values fall
// below a relative threshold, chosen so that the translation errs well below
// the interpolation at the solve's order. A matrix is decomposed only when
// its pairs repay the decomposition; one that is not, or whose rank is not
// below half the nodes, is used whole: kept when it serves several offsets,
// else evaluated when needed, as without compression.
//
// A kernel of the distance alone (the default kernel) takes the same values
// on offsets that a permutation and reflection of the axes maps onto each
// other, and the tensor grid of Chebyshev nodes is symmetric under the same
// maps: such offsets share one decomposition, with their nodes renumbered.
//
// The operators of the kernel's gradient (one per axis, grad_x K at the same
// nodes) translate multipole weights into local weights of the gradient, so
// that the far field's gradient is interpolated like its sums rather than
// differentiated from their interpolant. For a kernel of the distance alone
// the map g above carries gradients as it carries points, grad K(g z) =
// g grad K(z): axis k of offset t is axis pi(k) of the shared offset, with the
// sign of the reflection of axis k.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../linalg/gemm.hpp"
#include "../core/kernel_eval.hpp"
#include "../core/solve_settings.hpp"

namespace zorlo {

// Relative offsets between same-size boxes of a far list: -3 .. 3 per axis,
// offset index in base 7 with the last axis least significant.
template <unsigned D>
constexpr std::size_t kTranslationOffsets = D == 1 ? 7 : D == 2 ? 49 : 343;

// One offset's translation, ready to apply to many pairs.
template <typename T>
struct OffsetTranslation {
  bool full = false;            // target_map is the whole N x N transposed matrix
  std::size_t rank = 0;         // 0: the offset adds nothing
  std::vector<T> source_basis;  // N x rank: what the multipole weights give the rank terms
  std::vector<T> target_map;    // rank x N: what the rank terms give the local weights
};

// Y += X K^T for `rows` rows of N weights each (X the pairs' multipole
// weights, Y their local weights, each row where GemmRows puts it), with
// `work` as scratch: one matrix product (whole), or two through the rank
// terms. A row's result does not depend on where its rows lie.
template <typename T>
void apply_translation(const OffsetTranslation<T>& translation, std::size_t N, std::size_t rows,
                       GemmRows<const T*> X, GemmRows<T*> Y, std::vector<T>& work);

template <typename T, unsigned D>
class CompressedTranslations {
 public:
  using Point = std::array<T, D>;

  // The offsets with pair_count[o] > 0 (pairs translated over all the
  // applies that use these operators, kTranslationOffsets<D> entries) for
  // boxes of side `side`, the node list `nodes` of n per axis, truncated at
  // relative_tolerance. `symmetric`: the kernel depends on |x - y| alone.
  // With `gradient`, the operators of the D axes of the kernel's gradient
  // (settings.gradient, which must outlive these) instead of the kernel's.
  // The decompositions run on the solve's threads.
  CompressedTranslations(const SolveSettings<T, D>& settings, const std::vector<Point>& nodes,
                         int n, T side, const std::vector<std::size_t>& pair_count,
                         double relative_tolerance, bool symmetric, bool gradient = false);

  // The translation of offset o (which had pairs), every entry scaled by
  // `scale`; of the gradient's `axis` when made for the gradient. `kernel`
  // evaluates a matrix that is not kept.
  void get(const KernelEvaluator<T, D>& kernel, std::size_t o, T scale,
           OffsetTranslation<T>& out, unsigned axis = 0) const;

  // Evaluates and keeps the whole matrices that `get` would evaluate, while
  // they fit in `budget` more values; returns the values kept.
  std::size_t keep_whole(const KernelEvaluator<T, D>& kernel, std::size_t budget);

  // Whether some offset is held in low-rank factors.
  bool compresses() const;

  // The rank kept for offset o: N when it is kept whole, 0 when it had no pairs.
  std::size_t rank(std::size_t o) const;

 private:
  struct Factors {
    bool full = false;
    bool kept = true;  // false: a whole matrix evaluated when needed
    std::size_t offset = 0;  // the offset decomposed
    unsigned axis = 0;       // of the gradient, when made for it
    std::size_t rank = 0;
    std::vector<T> source_basis, target_map;  // as in OffsetTranslation, unscaled
  };
  // The matrix of offset o, transposed (K^T[s][r]); of the gradient's `axis`
  // when made for the gradient.
  void transposed_matrix(const KernelEvaluator<T, D>& kernel, std::size_t o, unsigned axis,
                         std::vector<T>& out) const;

  std::size_t N_;
  T side_;
  std::vector<Point> nodes_;
  const GradientEvaluator<T, D>* gradient_;     // null: the kernel's operators
  unsigned axes_;                                // operators per offset: 1, or D
  std::vector<Factors> factors_;                 // one per distinct decomposition
  std::vector<std::int32_t> source_of_;          // per offset and axis: its factors, -1 for none
  std::vector<T> sign_;                          // per offset and axis: +-1, the reflection
  std::vector<std::vector<std::uint32_t>> renumber_;  // per offset: node of the factors -> node
};

// Whether decomposing one operator of `nodes` nodes pays for the `pairs` it
// translates (over every apply). Small operators never do: their rank is
// close to their size.
bool decomposition_pays(double pairs, std::size_t nodes);

// The relative threshold of the rank cut for a requested relative error of
// the sums: the translation's share of the error stays well below it.
double translation_tolerance(double requested_error);

// The relative error, as the order probe (tolerance/tolerance.hpp) estimates it, of
// interpolating the kernel at poly_ord on the closest far pairs of the levels
// of box length finest_box_length up to coarsest_box_length within the cube;
// 0 (nothing may be cut) when the probe finds the order no good at all.
template <typename T, unsigned D>
double interpolation_error(const KernelEvaluator<T, D>& kernel, const std::array<T, D>& origin,
                           T cube_length, T finest_box_length, T coarsest_box_length,
                           unsigned int poly_ord);

}  // namespace zorlo
