// The plan of "tree": the upward pass and near field of every multilevel
// plan, and M2P: every target against the nodes of its boxes' interaction
// lists on every level, as one block per run of targets that share their box
// on every level. Kernel values are kept within the budget, near field first.
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "../grid/box_grid.hpp"
#include "../tolerance/phase_seconds.hpp"
#include "plan.hpp"
#include "blocks.hpp"
#include "multilevel.hpp"
#include "../core/solve_settings.hpp"
#include "../core/solver_limits.hpp"

namespace zorlo {
namespace {

// Holds everything about a "tree" solve that depends only on the points, so that repeated sweeps
// with new weights skip that work. The constructor builds tree_, lists the M2P blocks in m2p_ and
// then offers both the memory budget. apply and sweep_with_gradients both end in run, which
// gathers the weights into tree_'s sorted order, forms multipole weights, evaluates them at the
// targets, adds the near field and scatters the results back to the caller's order. The working
// arrays of a sweep are local to run.
template <typename T, unsigned D>
class TreePlan final : public Plan<T, D> {
 public:
  using Points = std::vector<std::array<T, D>>;

  // The numeric factor equals the series 1 + 2^-D + 2^-2D + ..., in which each coarser level has
  // 2^D times fewer boxes: 2 for D = 1, 4/3 for D = 2, 8/7 for D = 3.
  TreePlan(const ZORLO<T, D>& solver, const Points& target, const Points& source,
           std::size_t max_memory, bool gradients)
      : Plan<T, D>(target.size(), source.size(), gradients),
        tree_(solver, target, source, double(1 << D) / ((1 << D) - 1),
              tolerance::Interpolated::source_box, "tree", false, gradients, max_memory) {
    this->set_unmet_tolerance_estimate(tree_.solver.unmet_tolerance_estimate);
    Progress& progress = tree_.build->progress;
    // Interaction lists are used from level 2 to depth - 1, so a tree of depth 2 or less has no
    // M2P and leaves every pair to the near field. At depth 4 the levels are 2 and 3, and the
    // phase counts two units per target, the same total that the polls in add_m2p add up to.
    if (tree_.depth > 2) {
      progress.begin("M2P", [&] { return double(target.size()) * (tree_.depth - 2); });
      add_m2p();
      progress.end();
    }
    tree_.keep_kernel_values(max_memory, [&](const SolveSettings<T, D>& settings,
                                             std::size_t& budget) {
      m2p_.keep_kernel_values(settings, budget, tree_.targets.points, tree_.node_positions);
    });
  }

  void apply(const T* weights, std::size_t k, T* ans) const override {
    run(weights, k, ans, nullptr);
  }

 protected:
  void sweep_with_gradients(const T* weights, std::size_t k, T* ans,
                            std::array<T, D>* grad) const override {
    run(weights, k, ans, grad);
  }

 private:
  // The sums, and the gradients when grad is not null: the kernel's
  // gradient at the nodes (M2P) and at the near sources.
  void run(const T* weights, std::size_t k, T* ans, std::array<T, D>* grad) const {
    SolveSettings<T, D> settings(tree_.solver);
    Progress& progress = settings.progress;
    const double columns = double(k);
    const double sweep = phase_seconds::sweep_gradient_factor(grad != nullptr);
    // P2M is not scaled by the gradient factor because the multipole weights are the same with and
    // without gradients; only the two phases that evaluate at the targets do more work.
    progress.expect([&] {
      const double kernel = phase_seconds::kernel_factor(settings.kernel);
      return std::vector<Progress::Phase>{
          {"P2M", (tree_.p2m.seconds(kernel) + tree_.m2m.seconds()) * columns},
          {"M2P", m2p_.seconds(kernel) * columns * sweep},
          {"P2P", tree_.near.seconds(kernel) * columns * sweep}};
    });
    const std::size_t M = this->rows();
    std::vector<T> sorted_weights(this->cols() * k);
    plan::gather_rows(tree_.sources.order, weights, k, sorted_weights.data());
    // Starts at zero because M2P and the near field accumulate into the same array, and M2P is
    // skipped for a shallow tree. Both this and the gradients are column-major with M rows, in the
    // sorted order of the targets.
    std::vector<T> sums(M * k, T(0));
    Points gradients(grad ? M * k : 0, std::array<T, D>{});
    if (tree_.depth > 2) {
      // One column of tree_.rows node weights per weight column, covering the boxes of all levels.
      // upward must fill it before M2P reads it.
      std::vector<T> multipole(tree_.rows * k, T(0));
      progress.begin("P2M", [&] { return (tree_.p2m.pairs() + tree_.m2m.pairs()) * columns; });
      tree_.upward(settings, sorted_weights.data(), k, multipole.data());
      progress.end();
      // Pairs count twice with gradients, since the sums and the gradients are two separate passes
      // over the same blocks. P2P below counts likewise.
      progress.begin("M2P", [&] { return m2p_.pairs() * columns * (grad ? 2 : 1); });
      m2p_.apply(settings, tree_.targets.points, tree_.node_positions, multipole.data(),
                 tree_.rows, sums.data(), M, k);
      if (grad) {
        m2p_.add_gradients(settings, tree_.targets.points, tree_.node_positions,
                           multipole.data(), tree_.rows, gradients.data(), M, k);
      }
      progress.end();
    }
    progress.begin("P2P", [&] { return tree_.near.pairs() * columns * (grad ? 2 : 1); });
    tree_.near_field(settings, sorted_weights.data(), k, sums.data());
    plan::scatter_rows(tree_.targets.order, sums.data(), k, ans);
    if (grad) {
      tree_.near_field_gradients(settings, sorted_weights.data(), k, gradients.data());
      plan::scatter_rows(tree_.targets.order, gradients.data(), k, grad);
    }
    progress.end();
  }

  // Each target is located on every level as the solver's M2P locates it.
  void add_m2p() {
    const std::size_t N = tree_.N;
    const std::vector<std::array<T, D>>& points = tree_.targets.points;
    // Indexed by level, so the entries for levels 0 and 1 stay empty. On level 2 there are m = 4
    // boxes per side, each of width L / 4.
    std::vector<std::vector<unsigned int>> box(static_cast<std::size_t>(tree_.depth));
    for (int l = 2; l < tree_.depth; ++l) {
      const unsigned int m = 1u << l;
      std::vector<std::array<T, D>> reference;
      grid::locate_points<T, D>("M2P", "target", points, tree_.origin,
                                tree_.L / static_cast<T>(m), static_cast<int>(m), box[l],
                                reference);
    }
    // Compares every level, not just the finest, because each level is located by a separate call
    // and nothing here derives a coarse box from a fine one. Equal boxes throughout mean that one
    // set of interaction lists is right for the whole run.
    auto same_boxes = [&](std::size_t a, std::size_t b) {
      if (tree_.targets.box[a] != tree_.targets.box[b]) return false;
      for (int l = 2; l < tree_.depth; ++l) {
        if (box[l][a] != box[l][b]) return false;
      }
      return true;
    };
    std::vector<unsigned int> list;
    // Cuts the sorted targets into runs [first, last) of neighbours that share their boxes. Boxes
    // 5, 5, 7 give the runs [0, 2) and [2, 3); a run holds at least one target, so the loop always
    // advances.
    for (std::size_t first = 0; first < points.size();) {
      std::size_t last = first + 1;
      while (last < points.size() && same_boxes(first, last)) ++last;
      plan::Rows in;
      for (int l = 2; l < tree_.depth; ++l) {
        const unsigned int m = 1u << l;
        grid::interaction_list<D>(grid::multi_index<D>(box[l][first], m), static_cast<int>(m),
                                  list);
        // Box c of level l owns N consecutive rows of node_positions and of the multipole weights:
        // with N = 8, box 3 adds the rows level_row[l] + 24 to level_row[l] + 31.
        for (unsigned int c : list) in.add(tree_.level_row[l] + c * N, N);
      }
      m2p_.add_kernel(plan::Rows(first, last - first), std::move(in));
      tree_.build->kernel.poll((last - first) * std::size_t(tree_.depth - 2));
      first = last;
    }
  }

  plan::Multilevel<T, D> tree_;
  // Names targets and nodes by row numbers into tree_, so every call must be given the same sorted
  // points and node positions that the rows were made for.
  plan::DenseBlocks<T, D> m2p_;
};

}  // namespace

template <typename T, unsigned D>
std::unique_ptr<Plan<T, D>> make_tree_plan(const ZORLO<T, D>& solver,
                                           const PlanPoints<T, D>& target,
                                           const PlanPoints<T, D>& source,
                                           std::size_t max_memory, bool gradients) {
  return std::make_unique<TreePlan<T, D>>(solver, target, source, max_memory, gradients);
}

// TreePlan is private to this file and the template body is defined only here, so other files link
// against these instances.
#define ZORLO_INSTANTIATE_TREE_PLAN(T, D)                                                     \
  template std::unique_ptr<Plan<T, D>> make_tree_plan<T, D>(                                 \
      const ZORLO<T, D>&, const PlanPoints<T, D>&, const PlanPoints<T, D>&, std::size_t, bool);
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_TREE_PLAN)

}  // namespace zorlo
