// The engine of "adaptive_fmm": a fast multipole method on the adaptive tree.
// Building it (the tree, its lists, the interpolation tables) depends on the
// points only; `apply` then sums any number of weight columns over that
// geometry, so a solve builds once and applies once, and a plan applies
// many times, after keeping the kernel values it may reuse.
//
// The passes: P2M onto the leaves' nodes, M2M up the tree, M2L between
// same-size boxes of the far lists (compressed operators per offset for a
// kernel of x - y, else one matrix per pair), P2L from larger leaves, L2L down the
// tree, L2P at the leaves' targets, and one direct sweep per leaf over its
// near sources, its direct ranges and the nodes of the boxes it evaluates.
// An engine built for gradients carries D more local fields down the tree,
// those of the kernel's gradient (M2L and P2L with grad_x K), and
// interpolates them at the targets as it interpolates the sums.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lists.hpp"
#include "tree.hpp"
#include "../base/unfilled_vector.hpp"
#include "../operators/compressed_translations.hpp"
#include "../core/direct_sum.hpp"
#include "../core/solve_settings.hpp"

namespace zorlo {
namespace adaptive {

// The leaf size "adaptive_fmm" chooses when none is set: a leaf's near
// field then costs about as much as its share of the translations.
std::size_t default_leaf_size(unsigned D, unsigned int poly_ord, bool default_kernel);

// The geometry a solve starts from: its leaf size, and the tree and lists
// the order probe built last when they are the solve's own (a tree depends
// on the points and the leaf size only, its lists also on the nodes per box),
// which the engine then takes over instead of building them again.
template <typename T, unsigned D>
struct PreparedTree {
  std::size_t leaf_size = 0;
  std::optional<AdaptiveTree<T, D>> tree;   // of leaf_size
  std::optional<InteractionLists<D>> lists;  // of tree, for `nodes` nodes per box
  std::size_t nodes = 0;
};

// The leaf size of a solve (`leaf_size`, or the default above when it is at
// most 0), after choosing poly_ord into `settings` when a tolerance is set
// (adaptive/tolerance.hpp, on a provisional tree of these points, since the
// chosen order changes the default leaf size); `unmet_tolerance_estimate`
// receives what ZORLO::unmet_tolerance_estimate records. Refuses a negative
// poly_ord.
template <typename T, unsigned D>
PreparedTree<T, D> prepare_settings(SolveSettings<T, D>& settings, int leaf_size,
                                    const std::vector<std::array<T, D>>& target,
                                    const std::vector<std::array<T, D>>& source,
                                    const std::array<T, D>& origin, T length,
                                    double& unmet_tolerance_estimate);

// What a direct pair costs against a translation, for the settings' kernel.
template <typename T, unsigned D>
CostModel cost_model(const SolveSettings<T, D>& settings) {
  return CostModel{settings.kernel.traits().vectorised_sweep ? 16.0 : 64.0,
                   settings.shared_translations()};
}

template <typename T, unsigned D>
class AdaptiveFmm {
 public:
  using Point = std::array<T, D>;
  using Points = std::vector<Point>;
  using Times = std::map<std::string, double>;

  // Builds the tree and its lists over the bounding cube (origin, length),
  // or takes over those of `prepared` (of its leaf size). The settings must
  // outlive the engine. Refuses, before the weights are allocated, a tree
  // whose weights cannot fit in memory. `gradients`: apply may be asked for
  // gradients (settings.gradient is not empty).
  AdaptiveFmm(SolveSettings<T, D>& settings, const Points& target, const Points& source,
              const Point& origin, T length, PreparedTree<T, D>&& prepared,
              bool gradients = false);

  // Computes and keeps, within `budget` bytes, the values that every apply
  // would compute again from the points alone (src/adaptive_keep.cpp):
  // translation matrices not already held in compressed form first, then
  // the interpolation weights of P2M and L2P, then the kernel values of the
  // direct sweeps, leaf by leaf while they fit (reading a kept value costs
  // less than evaluating even the default kernel). Returns the bytes kept.
  std::size_t keep_values(std::size_t budget);

  // For `columns` weight columns (column-major, N x columns, input order),
  // sets ans (column-major, M x columns, input order) to the approximated
  // sums, and grad (M x columns points, laid out as ans) to their gradients
  // at the targets when it is not null; each phase's whole milliseconds are
  // added to `times`. ans and grad are written only once every sum is
  // complete. Gradients only from an engine built for them.
  void apply(const T* weights, std::size_t columns, T* ans, Times& times,
             Point* grad = nullptr) const;

  std::size_t box_count() const { return tree_.box_count(); }
  int levels() const { return tree_.levels(); }

 private:
  // What one receiver (a target leaf, or a box whose nodes take sources)
  // sums directly: source ranges and the nodes of boxes, in that order.
  // With a frame, its points are taken in that box's frame (tree's
  // target_in_frame), as are the receivers they are summed at.
  struct DirectSources {
    std::vector<Range> ranges;
    std::vector<std::uint32_t> node_boxes;
    std::size_t count = 0;  // sources plus nodes
    const TreeBox<D>* frame = nullptr;
  };
  // The weights of one apply.
  struct Pass {
    std::size_t k;             // weight columns
    std::size_t boxes;         // of the tree
    std::size_t fields = 1;    // local fields: the sums', then the gradient's D axes
    UnfilledVector<T> weights;    // tree order, source-major: the k weights of source r at r * k
    UnfilledVector<T> multipole;  // per box, k columns of N node weights
    UnfilledVector<T> local;      // per field, per box, k columns of N node weights
    UnfilledVector<T> sums;       // tree order, column-major M x k
    UnfilledVector<Point> gradients;  // laid out as sums; empty when none are asked

    T* multipole_of(std::size_t box, std::size_t N) { return multipole.data() + box * k * N; }
    T* local_of(std::size_t box, std::size_t N, std::size_t field = 0) {
      return local.data() + (field * boxes + box) * k * N;
    }
  };
  // One thread's buffers for sweep.
  struct SweepScratch {
    Points points, receivers;
    std::vector<T> weights, matrix, block;
    std::vector<SourceRun<T>> runs;
  };

  DirectSources leaf_sources(std::uint32_t leaf) const;
  // A leaf's sweep in two parts, one after the other in its kept block: the
  // sources, in space, and the nodes it evaluates, which a kernel of x - y
  // takes in the leaf's frame (otherwise they stay in the first part).
  std::array<DirectSources, 2> leaf_parts(std::uint32_t leaf) const;
  DirectSources local_sources(std::uint32_t box) const;
  // The targets of a leaf in its frame.
  void targets_in_frame(const TreeBox<D>& leaf, Points& out) const;
  // The nodes of a box in its frame for a kernel of x - y, else in space.
  void receiving_nodes(const TreeBox<D>& box, Point* out) const;
  void interpolate_sources(Pass& pass) const;
  void gather_up(Pass& pass) const;
  // The M2L of local field `field` (0: the kernel's; 1 + a: axis a of the
  // kernel's gradient).
  void translate(Pass& pass, std::size_t field) const;
  void translate_in_blocks(int level, Pass& pass, std::size_t field) const;
  // The operators of a level's translations of a field and the scale they
  // take there.
  const CompressedTranslations<T, D>& level_translations(int level, std::size_t field,
                                                         T& scale) const;
  // Where one worker lists the rows of a translation: its pairs' k columns
  // of multipole and local weights, and the rank terms.
  struct PairRows {
    std::vector<const T*> multipole;
    std::vector<T*> local;
    std::vector<T> terms;
  };
  // The `count` (to, from) pairs of one offset through its operator: each
  // pair's k columns are k rows of one product, read and written where they
  // lie in the pass.
  void translate_pairs(const KernelEvaluator<T, D>& kernel,
                       const std::pair<std::uint32_t, std::uint32_t>* pairs, std::size_t count,
                       const OffsetTranslation<T>& translation, Pass& pass, PairRows& rows,
                       std::size_t field) const;
  void translate_per_pair(int level, Pass& pass, std::size_t field) const;
  void sources_to_local(Pass& pass) const;
  // sources_to_local of the gradient's fields (adaptive/engine_gradient.cpp).
  void sources_to_local_gradients(Pass& pass) const;
  void downward(Pass& pass) const;
  void evaluate_local(Pass& pass) const;
  // evaluate_local, and the gradient's fields interpolated at the targets
  // (adaptive/engine_gradient.cpp).
  void evaluate_local_gradients(Pass& pass) const;
  void sum_directly(Pass& pass) const;
  // The weights of `from` for every column, one row of from.count each.
  void gather_weights(const DirectSources& from, const Pass& pass, std::vector<T>& w) const;
  // sweep, and gout[c * out_stride + i] += sum over `from` of
  // grad_x K(target i, source) w_c for every column c; one pass over the
  // pairs for both when it can (adaptive/engine_gradient.cpp).
  void sweep_with_gradients(const KernelEvaluator<T, D>& kernel, const Point* targets,
                            std::size_t count, const DirectSources& from,
                            const T* kept, const Pass& pass, SweepScratch& scratch, T* out,
                            Point* gout, std::size_t out_stride) const;
  // out[c * out_stride + i] += sum over `from` of K(target i, source) w_c
  // for every column c; from kept values when `kept` is not null.
  void sweep(const KernelEvaluator<T, D>& kernel, const Point* targets, std::size_t count,
             const DirectSources& from, const T* kept, const Pass& pass, SweepScratch& scratch,
             T* out, std::size_t out_stride) const;
  // A leaf's sweep of its two parts (leaf_parts), with gradients when the
  // pass takes them.
  void sweep_leaf(const KernelEvaluator<T, D>& kernel, std::uint32_t leaf, const T* kept,
                  Pass& pass, SweepScratch& scratch) const;
  // The points of `from` in order (sources, then nodes).
  void gather_points(const DirectSources& from, Points& out) const;
  // The points of `from` in order with the weights of a pass of one column,
  // as runs read in place: the sources and multipole weights where they lie,
  // the nodes' positions in scratch.points.
  void source_runs(const DirectSources& from, const Pass& pass, SweepScratch& scratch) const;
  // K(target i, point s of `points`) at out[s * count + i].
  void transposed_block(const KernelEvaluator<T, D>& kernel, const Point* targets,
                        std::size_t count, const Points& points, std::vector<T>& matrix,
                        T* out) const;
  void node_positions(const TreeBox<D>& box, Point* out) const;
  // The compressed operators of a kernel of x - y (adaptive/translate.cpp),
  // with those of its gradient when `gradients`.
  void build_translations(const Point& origin, T length, bool gradients);
  // Keeps the whole matrices the operators would evaluate in every apply,
  // within `budget` bytes; returns the bytes kept.
  std::size_t keep_translations(std::size_t budget);
  // The interpolation weights of every leaf for which fits(values) agrees.
  template <typename Fits>
  void keep_interpolation(Fits& fits);

  SolveSettings<T, D>& settings_;  // progress is reported through it
  AdaptiveTree<T, D> tree_;
  std::size_t N_;  // nodes per box
  Points nodes_;   // the node list of the reference cube
  InteractionLists<D> lists_;
  UnfilledVector<Point> targets_, sources_;  // in tree order
  std::vector<T> m2m_table_, l2l_table_;  // empty when no box needs them
  bool shared_translations_;
  bool uses_multipole_ = false;  // some box is translated or evaluated from its nodes
  bool uses_local_ = false;      // some box receives local weights
  // The default kernel's operators for boxes of side 1, or another kernel's per level.
  std::vector<CompressedTranslations<T, D>> translations_;
  // Likewise for the gradient's axes, when built for gradients.
  std::vector<CompressedTranslations<T, D>> gradient_translations_;
  bool gradients_ = false;
  std::vector<std::uint32_t> target_leaves_, source_leaves_, local_receivers_;
  std::vector<char> has_local_;  // the box receives local weights, or its parent does

  // Kept kernel values (empty: computed when needed). Sweep blocks are
  // stored transposed, sources by targets.
  std::vector<std::vector<T>> pair_matrices_;    // per box: its far list's matrices
  std::vector<std::vector<T>> leaf_blocks_;      // per target leaf (index in target_leaves_)
  std::vector<std::vector<T>> local_blocks_;     // per local receiver
  std::vector<std::vector<T>> p2m_values_;  // per source leaf: N x sources
  std::vector<std::vector<T>> l2p_values_;  // per target leaf: targets x N
};

}  // namespace adaptive
}  // namespace zorlo
