// The "fmm" solver: a multilevel fast multipole method on Chebyshev nodes.
// Multipole weights travel up the box hierarchy (P2M, M2M), are translated
// between well-separated boxes (M2L), travel down (L2L) and are evaluated at
// the targets (L2P); neighbouring finest-level boxes are summed directly.
// With a tolerance, M2L of a kernel of x - y runs on compressed operators.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "../operators/compressed_translations.hpp"
#include "depth_choice.hpp"
#include "../base/fatal.hpp"
#include "../tolerance/gradient_tolerance.hpp"
#include "../grid/near_field.hpp"
#include "../operators/operators.hpp"
#include "../tolerance/phase_seconds.hpp"
#include "../tolerance/phase_work.hpp"
#include "../core/solve_settings.hpp"
#include "../core/solver_limits.hpp"
#include "../base/squared_distance_range.hpp"
#include "../base/timing.hpp"
#include "../tolerance/tolerance.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {

namespace {

// The local weights of the gradient's D fields, per axis and level.
template <typename T, unsigned D>
using GradientFields = std::array<std::vector<op::BoxWeights<T>>, D>;

// M2L of every level when the solve asks for an accuracy: compressed
// operators cut at that accuracy. The default kernel is homogeneous,
// 1 / |h a| = (1 / |a|) / h, so its operators are made once for boxes of
// side 1 and scaled on every level (its gradient's by 1 / h^2); another
// kernel of x - y gets its own per level. Where no operator repays its
// decomposition, M2L is the one without a tolerance. With `gradient`, its
// fields too, by the gradient's operators.
template <typename T, unsigned D>
void translate_compressed(const SolveSettings<T, D>& settings, int depth,
                          const std::array<T, D>& origin, T L,
                          const op::Points<T, D>& nodes,
                          const std::vector<op::BoxWeights<T>>& multipole,
                          std::vector<op::BoxWeights<T>>& local,
                          GradientFields<T, D>* gradient) {
  const int n = static_cast<int>(settings.poly_ord) + 1;
  const double cut = translation_tolerance(settings.tolerance);
  const bool unit = settings.kernel.traits().homogeneous_of_degree(-1);
  std::vector<std::size_t> all_levels(kTranslationOffsets<D>, 0);
  if (unit) {
    for (int l = 2; l < depth; ++l) {
      const std::vector<std::size_t> pairs = op::m2l_offset_pairs<D>(1u << l);
      for (std::size_t o = 0; o < pairs.size(); ++o) all_levels[o] += pairs[o];
    }
  }
  std::unique_ptr<CompressedTranslations<T, D>> translations, gradient_translations;
  if (unit) {
    translations = std::make_unique<CompressedTranslations<T, D>>(settings, nodes, n, T(1),
                                                                  all_levels, cut, true);
    if (gradient) {
      gradient_translations = std::make_unique<CompressedTranslations<T, D>>(
          settings, nodes, n, T(1), all_levels, cut, true, true);
    }
  }
  for (int l = 2; l < depth; ++l) {
    const unsigned int m = 1u << l;
    const T h = L / static_cast<T>(m);
    if (!unit) {
      translations = std::make_unique<CompressedTranslations<T, D>>(
          settings, nodes, n, h, op::m2l_offset_pairs<D>(m), cut, false);
      if (gradient) {
        gradient_translations = std::make_unique<CompressedTranslations<T, D>>(
            settings, nodes, n, h, op::m2l_offset_pairs<D>(m), cut, false, true);
      }
    }
    if (translations->compresses()) {
      op::M2L<T, D>(settings, m, nodes, multipole[l], local[l], *translations,
                    unit ? T(1) / h : T(1));
    } else {
      op::M2L<T, D>(settings, m, origin, L, nodes, multipole[l], local[l]);
    }
    if (!gradient) continue;
    std::array<op::BoxWeights<T>*, D> fields;
    for (unsigned a = 0; a < D; ++a) fields[a] = &(*gradient)[a][l];
    if (gradient_translations->compresses()) {
      op::M2L_gradient<T, D>(settings, m, nodes, multipole[l], fields, *gradient_translations,
                             unit ? T(1) / (h * h) : T(1));
    } else {
      op::M2L_gradient<T, D>(settings, m, origin, L, nodes, multipole[l], fields);
    }
  }
}

}  // namespace

template <typename T, unsigned D>
void ZORLO<T, D>::fmm(const PointSet& target, const std::vector<T>& source_weight,
                      const PointSet& source, std::vector<T>& ans) {
  fmm(target, source_weight, source, ans, nullptr);
}

// With grad, the gradient's D local fields (M2L by the kernel's gradient)
// go down the levels beside the sums' and are interpolated at the targets;
// the near field adds the kernel's gradient.
template <typename T, unsigned D>
void ZORLO<T, D>::fmm(const PointSet& target, const std::vector<T>& source_weight,
                      const PointSet& source, std::vector<T>& ans, PointSet* grad) {
  SolveSettings<T, D> settings(*this);
  ans.assign(target.size(), T(0));
  if (grad) grad->assign(target.size(), Point{});
  if (grad && settings.tolerance > 0) {
    settings.tolerance =
        tolerance::for_gradients(settings.tolerance);
  }
  // Asked for an accuracy with no Depth set, the default kernel's solve
  // chooses its Depth with its order, below.
  const bool depth_set = settings.depth > 0;
  if (!depth_set) Depth = settings.depth = limits::default_depth<D>(target.size());
  if (source.empty() || target.empty()) return;
  if (source_weight.size() != source.size()) {
    fatal("src/fmm", 33, "source_weight size (%zu) != source size (%zu)\n",
          source_weight.size(), source.size());
  }
  Point origin;
  T L;
  get_origin_and_length(target, source, origin, L);
  if (settings.kernel.traits().squares_distance) require_squarable_extent("fmm", L);
  if (settings.tolerance > 0) {
    const tolerance::DepthChoice choice = tolerance::depth_and_order<T, D>(
        settings.kernel, target, source, origin, L, settings.depth, depth_set,
        tolerance::Interpolated::both_boxes, settings.shared_translations(), settings.tolerance);
    Depth = settings.depth = choice.depth;
    poly_ord = settings.poly_ord = choice.order.order;
    unmet_tolerance_estimate = choice.order.met ? 0 : choice.order.estimate;
  }
  const int depth = settings.depth;
  // Multipole and local weights on every level: about 2 * 2^D / (2^D - 1)
  // weight vectors per finest box; besides them the M2M/L2L transfer table
  // or the M2L matrices (shared: the offset's matrix and its transpose; per
  // pair: one per worker, and no more workers than boxes of a level).
  const double m2l_tables =
      depth < 3                         ? 0
      : settings.shared_translations() ? 2
                                        : std::min(double(settings.threads),
                                                   std::ldexp(1.0, int(D) * (depth - 1)));
  const int R = limits::check_multilevel_inputs<T, D>(
      depth, settings.poly_ord, (grad ? 1.0 + D : 2.0) * (1 << D) / ((1 << D) - 1), "fmm",
      std::max(depth >= 4 ? double(1 << D) : 0.0, m2l_tables));
  std::size_t N = 1;  // nodes per box, known to fit by the check above
  for (unsigned k = 0; k < D; ++k) N *= std::size_t(settings.poly_ord) + 1;

  std::vector<BoxWeights> multipole(depth);
  BoxLists box_particles;
  PointSet nodes;

  const double kernel_cost = phase_seconds::kernel_factor(settings.kernel);
  const bool compressed = settings.tolerance > 0 && settings.shared_translations();
  settings.progress.expect([&] {
    const double slopes = phase_seconds::interpolation_gradient_factor(grad != nullptr, D);
    const double sweep = phase_seconds::sweep_gradient_factor(grad != nullptr);
    return std::vector<Progress::Phase>{
        {"P2M", phase_seconds::interpolation(double(source.size()), N, false)},
        {"M2M", phase_seconds::transfers<D>(depth, N)},
        {"M2L", phase_seconds::translations<D>(depth, N, settings.shared_translations(),
                                               compressed, kernel_cost,
                                               settings.kernel.traits().homogeneous_of_degree(-1))},
        {"L2L", phase_seconds::transfers<D>(depth, N)},
        {"L2P", phase_seconds::interpolation(double(target.size()), N, true) * slopes},
        {"P2P", phase_seconds::near_field(phase_seconds::even_near_pairs<D>(
                                              R, target.size(), source.size()),
                                          kernel_cost * sweep)}};
  });
  Clock::time_point start = Clock::now();
  settings.progress.begin("P2M", [&] { return double(source.size()) * double(N); });
  op::P2M<T, D>(settings, source_weight, source, R, origin, L / static_cast<T>(R), box_particles,
          multipole[depth - 1], nodes, settings.factor_rule());
  settings.progress.end();
  times["P2M"] += whole_milliseconds(start, Clock::now());

  start = Clock::now();
  settings.progress.begin("M2M", [&] { return phase_work::transfers<D>(depth, N); });
  for (int c = depth - 1; c >= 3; --c) {
    op::M2M<T, D>(settings, 1u << c, nodes, multipole[c], multipole[c - 1]);
  }
  settings.progress.end();
  times["M2M"] += whole_milliseconds(start, Clock::now());

  // M2L and L2L add into the local weights, so they start at zero.
  std::vector<BoxWeights> local(depth);
  for (int l = 2; l < depth; ++l) {
    local[l].assign(multipole[l].size(), std::vector<T>(nodes.size(), T(0)));
  }
  GradientFields<T, D> gradient_local;
  if (grad) gradient_local.fill(local);

  start = Clock::now();
  // Compressed products count 2 r instead of N per node: the fraction then
  // moves slower than the time and catches up at the phase's end.
  settings.progress.begin("M2L", [&] {
    return phase_work::translations<D>(depth, N, settings.shared_translations());
  });
  if (compressed) {
    translate_compressed<T, D>(settings, depth, origin, L, nodes, multipole, local,
                               grad ? &gradient_local : nullptr);
  } else {
    for (int l = 2; l < depth; ++l) {
      op::M2L<T, D>(settings, 1u << l, origin, L, nodes, multipole[l], local[l]);
      if (!grad) continue;
      std::array<BoxWeights*, D> fields;
      for (unsigned a = 0; a < D; ++a) fields[a] = &gradient_local[a][l];
      op::M2L_gradient<T, D>(settings, 1u << l, origin, L, nodes, multipole[l], fields);
    }
  }
  settings.progress.end();
  times["M2L"] += whole_milliseconds(start, Clock::now());

  // Every level's M2L is complete before it is passed down.
  start = Clock::now();
  settings.progress.begin("L2L", [&] { return phase_work::transfers<D>(depth, N); });
  for (int c = 3; c < depth; ++c) {
    op::L2L<T, D>(settings, 1u << c, nodes, local[c - 1], local[c]);
    if (!grad) continue;
    for (std::vector<BoxWeights>& field : gradient_local) {
      op::L2L<T, D>(settings, 1u << c, nodes, field[c - 1], field[c]);
    }
  }
  settings.progress.end();
  times["L2L"] += whole_milliseconds(start, Clock::now());

  start = Clock::now();
  settings.progress.begin("L2P", [&] { return double(target.size()) * double(N); });
  if (depth >= 3) {
    op::L2P<T, D>(settings, target, origin, L, nodes, local[depth - 1], ans, nullptr,
                  settings.factor_rule());
    if (grad) {
      std::vector<T> component(target.size());
      for (unsigned a = 0; a < D; ++a) {
        op::L2P<T, D>(settings, target, origin, L, nodes, gradient_local[a][depth - 1],
                      component, nullptr, settings.factor_rule());
        for (std::size_t i = 0; i < target.size(); ++i) (*grad)[i][a] = component[i];
      }
    }
  }
  settings.progress.end();
  times["L2P"] += whole_milliseconds(start, Clock::now());

  start = Clock::now();
  const phase_seconds::NearFieldPhase near = phase_seconds::uniform_near_field<D>(
      settings.progress.active(), box_particles, R, target.size(), source.size(),
      grad != nullptr, kernel_cost);
  settings.progress.begin("P2P", [&] { return near.work; }, [&] { return near.seconds; });
  near_field_sum<T, D>(settings, target, source_weight, source, origin, L, R,
                       box_particles, ans, grad);
  settings.progress.end();
  times["P2P"] += whole_milliseconds(start, Clock::now());
}

template <typename T, unsigned D>
void ZORLO<T, D>::fmm(const PointSet& target, const PointSet& source, std::vector<T>& ans) {
  const std::vector<T> unit_weight(source.size(), T(1));
  fmm(target, unit_weight, source, ans);
}

#define ZORLO_INSTANTIATE_FMM(T, D)                                                          \
  template void ZORLO<T, D>::fmm(const ZORLO<T, D>::PointSet&, const std::vector<T>&,        \
                                 const ZORLO<T, D>::PointSet&, std::vector<T>&);             \
  template void ZORLO<T, D>::fmm(const ZORLO<T, D>::PointSet&, const std::vector<T>&,        \
                                 const ZORLO<T, D>::PointSet&, std::vector<T>&,              \
                                 ZORLO<T, D>::PointSet*);                                    \
  template void ZORLO<T, D>::fmm(const ZORLO<T, D>::PointSet&, const ZORLO<T, D>::PointSet&, \
                                 std::vector<T>&);
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_FMM)

}  // namespace zorlo
