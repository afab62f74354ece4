// The plan of "fmm": the upward pass and near field of every multilevel
// plan, M2L (one matrix per relative offset where the solver shares them,
// else one kernel matrix per box pair, kept within the budget after the near
// field; under a tolerance, the compressed operators of the solve where they
// repay their decomposition), L2L and L2P, with the interpolation values of
// every target kept.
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
#include "../operators/level_translations.hpp"
#include "../operators/operators.hpp"
#include "../operators/translation_offsets.hpp"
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
          {"M2L", (m2l_offsets_.seconds() + m2l_pairs_.seconds(kernel) +
                   compressed_pairs(false) * phase_seconds::kTranslationProduct) *
                      columns},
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
      far_field(settings, sorted_weights.data(), k, sums.data(), grad ? gradients.data() : nullptr);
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

  // The sorted weights' multipole weights, translated, passed down and
  // interpolated at the sorted targets: added to sums (and, with gradients,
  // the gradient's fields to gradients), M rows per column.
  void far_field(SolveSettings<T, D>& settings, const T* sorted_weights, std::size_t k,
                 T* sums, std::array<T, D>* gradients) const {
    Progress& progress = settings.progress;
    const double columns = double(k);
    const std::size_t rows = tree_.rows, M = this->rows();
    std::vector<T> multipole(rows * k, T(0)), local(rows * k, T(0));
    progress.begin("P2M", [&] { return (tree_.p2m.pairs() + tree_.m2m.pairs()) * columns; });
    tree_.upward(settings, sorted_weights, k, multipole.data());
    progress.end();
    progress.begin("M2L", [&] {
      return (m2l_offsets_.pairs() + m2l_pairs_.pairs() + compressed_pairs(false)) * columns;
    });
    m2l_offsets_.apply(settings, multipole.data(), rows, local.data(), rows, k);
    m2l_pairs_.apply(settings, tree_.node_positions, tree_.node_positions, multipole.data(),
                     rows, local.data(), rows, k);
    translate_compressed(settings, multipole.data(), k, local.data(), nullptr);
    progress.end();
    progress.begin("L2L", [&] { return l2l_.pairs() * columns; });
    l2l_.apply(settings, local.data(), rows, local.data(), rows, k);
    progress.end();
    progress.begin("L2P", [&] {
      return (l2p_.pairs() * (gradients ? 1 + D : 1) + compressed_pairs(true)) * columns;
    });
    l2p_.apply(settings, tree_.targets.points, tree_.node_positions, local.data(), rows, sums,
               M, k);
    if (gradients) far_gradients(settings, multipole.data(), k, local, gradients);
    progress.end();
  }

  // The gradient's D local fields, each translated, passed down and
  // interpolated at the sorted targets into its axis of gradients; `local`
  // is a level workspace to reuse.
  void far_gradients(const SolveSettings<T, D>& settings, const T* multipole, std::size_t k,
                     std::vector<T>& local, std::array<T, D>* gradients) const {
    const std::size_t rows = tree_.rows, M = this->rows();
    // The per-pair and the compressed translations give all axes at once.
    Points fields(rows * k, std::array<T, D>{});
    m2l_pairs_.add_gradients(settings, tree_.node_positions, tree_.node_positions, multipole,
                             rows, fields.data(), rows, k);
    translate_compressed(settings, multipole, k, nullptr, fields.data());
    std::vector<T> component(M * k);
    for (unsigned a = 0; a < D; ++a) {
      for (std::size_t r = 0; r < rows * k; ++r) local[r] = fields[r][a];
      m2l_gradient_offsets_[a].apply(settings, multipole, rows, local.data(), rows, k);
      l2l_.apply(settings, local.data(), rows, local.data(), rows, k);
      std::fill(component.begin(), component.end(), T(0));
      l2p_.apply(settings, tree_.targets.points, tree_.node_positions, local.data(), rows,
                 component.data(), M, k);
      for (std::size_t i = 0; i < M * k; ++i) gradients[i][a] = component[i];
    }
  }

  // M2L of the levels held in compressed operators, column by column, by
  // the solver's operator on the level's box weights: into local, or with
  // `fields` not null the gradient's fields into them, rows per column.
  void translate_compressed(const SolveSettings<T, D>& settings, const T* multipole,
                            std::size_t k, T* local, std::array<T, D>* fields) const {
    const std::size_t N = tree_.N, rows = tree_.rows;
    for (int l = 2; l < tree_.depth; ++l) {
      const LevelTranslation<T, D>& level = compressed_[static_cast<std::size_t>(l)];
      const CompressedTranslations<T, D>* operators =
          fields ? level.gradient.get() : level.sums.get();
      if (!operators) continue;
      const unsigned int m = 1u << l;
      const std::size_t boxes = plan::boxes_of_side<T, D>(m), first = tree_.level_row[l];
      op::BoxWeights<T> in(boxes, std::vector<T>(N));
      std::array<op::BoxWeights<T>, D> out;
      std::array<op::BoxWeights<T>*, D> into;
      for (std::size_t c = 0; c < k; ++c) {
        const std::size_t column = c * rows + first;
        for (std::size_t b = 0; b < boxes; ++b) {
          std::copy_n(multipole + column + b * N, N, in[b].begin());
        }
        for (unsigned a = 0; a < (fields ? D : 1); ++a) {
          out[a].assign(boxes, std::vector<T>(N, T(0)));
          into[a] = &out[a];
        }
        if (fields) {
          op::M2L_gradient<T, D>(settings, m, tree_.nodes, in, into, *operators,
                                 level.gradient_scale);
        } else {
          op::M2L<T, D>(settings, m, tree_.nodes, in, out[0], *operators, level.scale);
        }
        for (std::size_t b = 0; b < boxes; ++b) {
          for (std::size_t r = 0; r < N; ++r) {
            if (!fields) {
              local[column + b * N + r] += out[0][b][r];
              continue;
            }
            for (unsigned a = 0; a < D; ++a) fields[column + b * N + r][a] += out[a][b][r];
          }
        }
      }
    }
  }

  // The work of one column's compressed M2L in the units of its polls: per
  // translated box pair 2 N r, for the sums or for the gradient's D fields.
  double compressed_pairs(bool gradients) const {
    double pairs = 0;
    for (int l = 2; l < tree_.depth; ++l) {
      const LevelTranslation<T, D>& level = compressed_[static_cast<std::size_t>(l)];
      const CompressedTranslations<T, D>* operators =
          gradients ? level.gradient.get() : level.sums.get();
      if (!operators) continue;
      const std::vector<std::size_t> count = op::m2l_offset_pairs<D>(1u << l);
      for (std::size_t o = 0; o < count.size(); ++o) {
        pairs += double(count[o]) * 2.0 * double(tree_.N) * double(operators->rank(o)) *
                 (gradients ? D : 1);
      }
    }
    return pairs;
  }

  // Per level, every box against the boxes of its interaction list. Under a
  // tolerance with shared translations, a level's compressed operators
  // (those the solve makes) replace its tables where they repay their
  // decomposition, for the sums and the gradient's fields each.
  void add_m2l(bool gradients) {
    const SolveSettings<T, D>& settings = *tree_.build;
    const std::size_t N = tree_.N;
    std::unique_ptr<const CompressedLevels<T, D>> levels;
    if (settings.tolerance > 0 && settings.shared_translations()) {
      levels = std::make_unique<CompressedLevels<T, D>>(settings, tree_.nodes, tree_.n,
                                                        tree_.depth, tree_.L, gradients);
    }
    compressed_.resize(static_cast<std::size_t>(tree_.depth));
    std::vector<unsigned int> list;
    for (int l = 2; l < tree_.depth; ++l) {
      const unsigned int m = 1u << l;
      const std::size_t first = tree_.level_row[l];
      if (settings.shared_translations()) {
        if (levels) keep_compressed(settings, levels->at(l), compressed_[l]);
        add_m2l_offsets(settings, m, first, !compressed_[l].sums,
                        gradients && !compressed_[l].gradient);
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

  // A level's compressed operators, with every whole matrix among them kept,
  // so that an apply evaluates none: the gradient's evaluate by the settings
  // of the building, which the plan drops once built (the default kernel's,
  // shared by all levels, are kept whole already).
  static void keep_compressed(const SolveSettings<T, D>& settings, LevelTranslation<T, D> level,
                              LevelTranslation<T, D>& kept) {
    for (CompressedTranslations<T, D>* operators : {level.sums.get(), level.gradient.get()}) {
      if (operators) operators->keep_whole(settings.kernel, std::size_t(-1));
    }
    kept = std::move(level);
  }

  // One matrix per well-separated relative offset t = c - b, between nodes
  // placed relative to the target box's centre, as the solver's M2L by
  // offset, for the sums and, with `gradients`, for the gradient's axes;
  // its box pairs are those of the interaction lists.
  void add_m2l_offsets(const SolveSettings<T, D>& settings, unsigned int m, std::size_t first,
                       bool sums, bool gradients) {
    if (!sums && !gradients) return;
    const std::size_t N = tree_.N;
    const T h = tree_.L / static_cast<T>(m);
    std::vector<std::int64_t> range_lo, range_hi;
    op::candidate_ranges(m, range_lo, range_hi);
    Points target_node(N), source_node(N);
    for (std::size_t r = 0; r < N; ++r) {
      for (unsigned k = 0; k < D; ++k) target_node[r][k] = tree_.nodes[r][k] * T(0.5) * h;
    }
    std::array<std::vector<unsigned int>, D> rows;
    for (unsigned o = 0; o < kTranslationOffsets<D>; ++o) {
      std::array<int, D> t;
      if (!op::well_separated_offset<D>(o, t)) continue;
      if (!op::offset_rows<D>(m, range_lo, range_hi, t, rows)) continue;
      for (std::size_t s = 0; s < N; ++s) {
        for (unsigned k = 0; k < D; ++k) {
          source_node[s][k] = h * (static_cast<T>(t[k]) + tree_.nodes[s][k] * T(0.5));
        }
      }
      std::vector<std::size_t> from, to;
      offset_pairs(m, first, t, rows, from, to);
      if (sums) {
        std::vector<T> matrix(N * N), table(N * N);
        settings.kernel.matrix(target_node.data(), N, source_node.data(), N, matrix.data());
        for (std::size_t r = 0; r < N; ++r) {
          for (std::size_t s = 0; s < N; ++s) table[s * N + r] = matrix[r * N + s];
        }
        m2l_offsets_.add_stage(m2l_offsets_.add_table(std::move(table)), from, to);
      }
      if (!gradients) continue;
      Points gradient(N * N);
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
  }

  // The first rows of the box pairs (source box, target box) of offset t on
  // the level of m boxes per side from row `first`, whose boxes on each axis
  // are `rows`.
  void offset_pairs(unsigned int m, std::size_t first, const std::array<int, D>& t,
                    const std::array<std::vector<unsigned int>, D>& rows,
                    std::vector<std::size_t>& from, std::vector<std::size_t>& to) const {
    const std::size_t N = tree_.N;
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
          t, [&](std::size_t i) { return tree_.targets.reference[group.first + i]; });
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
  // Per level: its compressed operators, where they replace its tables.
  std::vector<LevelTranslation<T, D>> compressed_;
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
