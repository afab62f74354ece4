// The plan of "fmm": the upward pass and near field of every multilevel
// plan, M2L (one matrix per relative offset where the solver shares them,
// else one kernel matrix per box pair, kept within the budget after the near
// field), L2L and L2P, with the interpolation values of every target kept.
// With gradients, the gradient's D local fields as the solver makes them:
// M2L by the kernel's gradient, then the L2L and L2P of the sums.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../grid/box_grid.hpp"
#include "../interpolation/interpolation.hpp"
#include "../tolerance/phase_seconds.hpp"
#include "plan.hpp"
#include "blocks.hpp"
#include "multilevel.hpp"
#include "../interpolation/separable_interpolation.hpp"
#include "../core/solve_settings.hpp"
#include "../core/solver_limits.hpp"

namespace zorlo {
namespace {

template <typename T, unsigned D>
class FmmPlan final : public Plan<T, D> {
 public:
  using Points = std::vector<std::array<T, D>>;

  FmmPlan(const ZORLO<T, D>& solver, const Points& target, const Points& source,
          std::size_t max_memory, bool gradients)
      : Plan<T, D>(target.size(), source.size(), gradients),
        tree_(solver, target, source, (gradients ? 1.0 + D : 2.0) * (1 << D) / ((1 << D) - 1),
              tolerance::Interpolated::both_boxes, "fmm", true, gradients, max_memory),
        m2l_offsets_(tree_.N),
        l2l_(tree_.N) {
    this->set_unmet_tolerance_estimate(tree_.solver.unmet_tolerance_estimate);
    if (gradients) {
      for (plan::TransferStages<T, D>& axis : m2l_gradient_offsets_) {
        axis = plan::TransferStages<T, D>(tree_.N);
      }
    }
    Progress& progress = tree_.build->progress;
    const double N = double(tree_.N);
    if (tree_.depth >= 3) {
      // The shared tables poll their kernel evaluations, offset by offset
      // (with gradients, those of every axis too).
      progress.begin("M2L", [&] {
        constexpr double offsets = D == 1 ? 4 : D == 2 ? 40 : 316;
        const double fields = gradients ? 1.0 + D : 1.0;
        return tree_.build->shared_translations()
                   ? (tree_.depth - 2) * offsets * N * N * fields
                   : 0;
      });
      add_m2l(gradients);
      add_l2l();
      progress.end();
      progress.begin("L2P", [&] { return double(target.size()) * N; });
      add_l2p();
      progress.end();
    }
    tree_.keep_kernel_values(max_memory, [&](const SolveSettings<T, D>& settings,
                                             std::size_t& budget) {
      m2l_pairs_.keep_kernel_values(settings, budget, tree_.node_positions, tree_.node_positions);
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
  // The sums, and the gradients when grad is not null: the gradient's local
  // fields interpolated at the targets, the near field's kernel gradient.
  void run(const T* weights, std::size_t k, T* ans, std::array<T, D>* grad) const {
    SolveSettings<T, D> settings(tree_.solver);
    Progress& progress = settings.progress;
    const double columns = double(k);
    const double slopes = phase_seconds::interpolation_gradient_factor(grad != nullptr, D);
    const double sweep = phase_seconds::sweep_gradient_factor(grad != nullptr);
    progress.expect([&] {
      const double kernel = phase_seconds::kernel_factor(settings.kernel);
      return std::vector<Progress::Phase>{
          {"P2M", (tree_.p2m.seconds(kernel) + tree_.m2m.seconds()) * columns},
          {"M2L", (m2l_offsets_.seconds() + m2l_pairs_.seconds(kernel)) * columns},
          {"L2L", l2l_.seconds() * columns},
          {"L2P", l2p_.seconds(kernel) * columns * slopes},
          {"P2P", tree_.near.seconds(kernel) * columns * sweep}};
    });
    const std::size_t M = this->rows();
    std::vector<T> sorted_weights(this->cols() * k);
    plan::gather_rows(tree_.sources.order, weights, k, sorted_weights.data());
    std::vector<T> sums(M * k, T(0));
    Points gradients(grad ? M * k : 0, std::array<T, D>{});
    if (tree_.depth >= 3) {
      const std::size_t rows = tree_.rows;
      std::vector<T> multipole(rows * k, T(0)), local(rows * k, T(0));
      progress.begin("P2M", [&] { return (tree_.p2m.pairs() + tree_.m2m.pairs()) * columns; });
      tree_.upward(settings, sorted_weights.data(), k, multipole.data());
      progress.end();
      progress.begin("M2L", [&] {
        return (m2l_offsets_.pairs() + m2l_pairs_.pairs()) * columns;
      });
      m2l_offsets_.apply(settings, multipole.data(), rows, local.data(), rows, k);
      m2l_pairs_.apply(settings, tree_.node_positions, tree_.node_positions, multipole.data(),
                       rows, local.data(), rows, k);
      progress.end();
      progress.begin("L2L", [&] { return l2l_.pairs() * columns; });
      l2l_.apply(settings, local.data(), rows, local.data(), rows, k);
      progress.end();
      progress.begin("L2P", [&] { return l2p_.pairs() * columns * (grad ? 1 + D : 1); });
      l2p_.apply(settings, tree_.targets.points, tree_.node_positions, local.data(), rows,
                 sums.data(), M, k);
      if (grad) {
        // The per-pair translations give all axes at once.
        Points pair_gradients(rows * k, std::array<T, D>{});
        m2l_pairs_.add_gradients(settings, tree_.node_positions, tree_.node_positions,
                                 multipole.data(), rows, pair_gradients.data(), rows, k);
        std::vector<T> component(M * k);
        for (unsigned a = 0; a < D; ++a) {
          for (std::size_t r = 0; r < rows * k; ++r) local[r] = pair_gradients[r][a];
          m2l_gradient_offsets_[a].apply(settings, multipole.data(), rows, local.data(), rows, k);
          l2l_.apply(settings, local.data(), rows, local.data(), rows, k);
          std::fill(component.begin(), component.end(), T(0));
          l2p_.apply(settings, tree_.targets.points, tree_.node_positions, local.data(), rows,
                     component.data(), M, k);
          for (std::size_t i = 0; i < M * k; ++i) gradients[i][a] = component[i];
        }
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

  // Per level, every box against the boxes of its interaction list.
  void add_m2l(bool gradients) {
    const SolveSettings<T, D>& settings = *tree_.build;
    const std::size_t N = tree_.N;
    std::vector<unsigned int> list;
    for (int l = 2; l < tree_.depth; ++l) {
      const unsigned int m = 1u << l;
      const std::size_t first = tree_.level_row[l];
      if (settings.shared_translations()) {
        add_m2l_offsets(settings, m, first, gradients);
        continue;
      }
      for (std::size_t b = 0; b < plan::boxes_of_side<T, D>(m); ++b) {
        grid::interaction_list<D>(grid::multi_index<D>(static_cast<unsigned int>(b), m),
                                  static_cast<int>(m), list);
        plan::Rows in;
        for (unsigned int c : list) in.add(first + c * N, N);
        m2l_pairs_.add_kernel(plan::Rows(first + b * N, N), std::move(in));
      }
    }
  }

  // One matrix per well-separated relative offset t = c - b (components in
  // -3 .. 3), between nodes placed relative to the target box's centre, as
  // the solver's M2L by offset; its box pairs are those of the interaction
  // lists. With gradients, the offset's matrices of the gradient's axes too.
  void add_m2l_offsets(const SolveSettings<T, D>& settings, unsigned int m, std::size_t first,
                       bool gradients) {
    const std::size_t N = tree_.N;
    const T h = tree_.L / static_cast<T>(m);
    const int side = static_cast<int>(m);
    std::vector<std::int64_t> range_lo(m), range_hi(m);
    for (unsigned int b = 0; b < m; ++b) grid::candidate_range(b, side, range_lo[b], range_hi[b]);
    Points target_node(N), source_node(N);
    for (std::size_t r = 0; r < N; ++r) {
      for (unsigned k = 0; k < D; ++k) target_node[r][k] = tree_.nodes[r][k] * T(0.5) * h;
    }
    std::vector<T> matrix(N * N);
    Points gradient(gradients ? N * N : 0);
    constexpr unsigned offsets = D == 1 ? 7 : D == 2 ? 49 : 343;
    for (unsigned o = 0; o < offsets; ++o) {
      std::array<int, D> t;
      unsigned rest = o;
      int separation = 0;
      for (unsigned k = D; k-- > 0;) {
        t[k] = static_cast<int>(rest % 7) - 3;
        rest /= 7;
        separation = std::max(separation, std::abs(t[k]));
      }
      if (separation <= 1) continue;
      // Per axis, the b_k whose b_k + t_k lies in their candidate range.
      std::array<std::vector<unsigned int>, D> rows;
      bool any = true;
      for (unsigned k = 0; k < D; ++k) {
        for (unsigned int b = 0; b < m; ++b) {
          const std::int64_t c = std::int64_t(b) + t[k];
          if (c >= 0 && c < std::int64_t(m) && c >= range_lo[b] && c <= range_hi[b]) {
            rows[k].push_back(b);
          }
        }
        any = any && !rows[k].empty();
      }
      if (!any) continue;
      for (std::size_t s = 0; s < N; ++s) {
        for (unsigned k = 0; k < D; ++k) {
          source_node[s][k] = h * (static_cast<T>(t[k]) + tree_.nodes[s][k] * T(0.5));
        }
      }
      settings.kernel.matrix(target_node.data(), N, source_node.data(), N, matrix.data());
      std::vector<T> table(N * N);
      for (std::size_t r = 0; r < N; ++r) {
        for (std::size_t s = 0; s < N; ++s) table[s * N + r] = matrix[r * N + s];
      }
      std::vector<std::size_t> from, to;
      std::array<std::size_t, D> at{};
      while (true) {
        std::array<unsigned int, D> box, source_box;
        for (unsigned k = 0; k < D; ++k) {
          box[k] = rows[k][at[k]];
          source_box[k] = static_cast<unsigned int>(static_cast<int>(box[k]) + t[k]);
        }
        from.push_back(first + grid::linear_index<D>(source_box, m) * N);
        to.push_back(first + grid::linear_index<D>(box, m) * N);
        unsigned k = D;
        while (k-- > 0) {
          if (++at[k] < rows[k].size()) break;
          at[k] = 0;
        }
        if (k > D) break;
      }
      if (gradients) {
        settings.gradient.matrix(settings.kernel, target_node.data(), N, source_node.data(), N,
                                 gradient.data());
        for (unsigned a = 0; a < D; ++a) {
          std::vector<T> axis_table(N * N);
          for (std::size_t r = 0; r < N; ++r) {
            for (std::size_t s = 0; s < N; ++s) axis_table[s * N + r] = gradient[r * N + s][a];
          }
          m2l_gradient_offsets_[a].add_stage(
              m2l_gradient_offsets_[a].add_table(std::move(axis_table)), from, to);
        }
      }
      m2l_offsets_.add_stage(m2l_offsets_.add_table(std::move(table)), std::move(from),
                             std::move(to));
    }
  }

  // Every child receives from its parent, by the table of its position.
  void add_l2l() {
    if (tree_.depth < 4) return;  // no level below 2 to receive
    const std::size_t N = tree_.N;
    const std::vector<T> table = interpolation::transfer_table<T, D>("L2L", tree_.n, tree_.nodes,
                                                                     false);
    constexpr std::size_t children = std::size_t(1) << D;
    for (std::size_t e = 0; e < children; ++e) {
      l2l_.add_table(std::vector<T>(table.begin() + e * N * N, table.begin() + (e + 1) * N * N));
    }
    for (int c = 3; c < tree_.depth; ++c) {
      const unsigned int m = 1u << c;
      std::vector<std::vector<std::size_t>> from(children), to(children);
      for (std::size_t child = 0; child < plan::boxes_of_side<T, D>(m); ++child) {
        std::size_t e = 0;
        const unsigned int up = grid::parent_box<D>(static_cast<unsigned int>(child), m, e);
        from[e].push_back(tree_.level_row[c - 1] + up * N);
        to[e].push_back(tree_.level_row[c] + child * N);
      }
      for (std::size_t e = 0; e < children; ++e) {
        l2l_.add_stage(e, std::move(from[e]), std::move(to[e]));
      }
    }
  }

  // Every finest target box: its targets' interpolation weights of its
  // nodes, with the factors of the solver's L2P (the same weights bit for
  // bit); the gradient's fields take the same.
  void add_l2p() {
    const std::size_t N = tree_.N;
    interpolation::SeparableInterpolation<T, D> weights_of(
        tree_.n, false, SolveSettings<T, D>(tree_.solver).factor_rule());
    std::vector<T> f(N);
    const std::size_t finest = tree_.level_row[static_cast<std::size_t>(tree_.depth - 1)];
    for (const std::pair<std::size_t, std::size_t>& group : tree_.targets.groups()) {
      const std::size_t t = group.second;
      weights_of.fill(
          t, [&](std::size_t i) { return tree_.targets.reference[group.first + i]; }, false);
      std::vector<T> values(t * N);
      for (std::size_t i = 0; i < t; ++i) {
        weights_of.node_weights(i, f.data());
        for (std::size_t j = 0; j < N; ++j) values[j * t + i] = f[j];
      }
      const plan::Rows in(finest + tree_.targets.box[group.first] * N, N);
      l2p_.add_values(plan::Rows(group.first, t), in, std::move(values));
      tree_.build->kernel.poll(t * N);
    }
  }

  plan::Multilevel<T, D> tree_;
  plan::DenseBlocks<T, D> m2l_pairs_, l2p_;
  plan::TransferStages<T, D> m2l_offsets_, l2l_;
  std::array<plan::TransferStages<T, D>, D> m2l_gradient_offsets_;  // with gradients: per axis
};

}  // namespace

template <typename T, unsigned D>
std::unique_ptr<Plan<T, D>> make_fmm_plan(const ZORLO<T, D>& solver, const PlanPoints<T, D>& target,
                                          const PlanPoints<T, D>& source, std::size_t max_memory,
                                          bool gradients) {
  return std::make_unique<FmmPlan<T, D>>(solver, target, source, max_memory, gradients);
}

#define ZORLO_INSTANTIATE_FMM_PLAN(T, D)                                                      \
  template std::unique_ptr<Plan<T, D>> make_fmm_plan<T, D>(                                  \
      const ZORLO<T, D>&, const PlanPoints<T, D>&, const PlanPoints<T, D>&, std::size_t, bool);
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_FMM_PLAN)

}  // namespace zorlo
