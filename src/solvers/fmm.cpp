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

#include "../grid/near_field.hpp"
#include "../operators/level_translations.hpp"
#include "../operators/operators.hpp"
#include "../tolerance/phase_seconds.hpp"
#include "../tolerance/phase_work.hpp"
#include "../core/solve_settings.hpp"
#include "../core/solver_limits.hpp"
#include "../core/zorlo.hpp"
#include "multilevel_start.hpp"

namespace zorlo {

namespace {

// The local weights of the gradient's D fields, per axis and level.
template <typename T, unsigned D>
using GradientFields = std::array<std::vector<op::BoxWeights<T>>, D>;

// M2L of every level, by compressed operators where the solve asks for an
// accuracy and they repay their decomposition (operators/level_translations.hpp).
// With `gradient`, its fields too, by the gradient's operators.
template <typename T, unsigned D>
void translate_levels(const SolveSettings<T, D>& settings, int depth,
                      const std::array<T, D>& origin, T L, const op::Points<T, D>& nodes,
                      const std::vector<op::BoxWeights<T>>& multipole,
                      std::vector<op::BoxWeights<T>>& local, GradientFields<T, D>* gradient) {
  std::unique_ptr<const CompressedLevels<T, D>> compressed;
  if (settings.tolerance > 0 && settings.shared_translations()) {
    compressed = std::make_unique<CompressedLevels<T, D>>(
        settings, nodes, static_cast<int>(settings.poly_ord) + 1, depth, L, gradient != nullptr);
  }
  LevelTranslation<T, D> level;
  for (int l = 2; l < depth; ++l) {
    const unsigned int m = 1u << l;
    if (compressed) level = compressed->at(l);
    if (level.sums) {
      op::M2L<T, D>(settings, m, nodes, multipole[l], local[l], *level.sums, level.scale);
    } else {
      op::M2L<T, D>(settings, m, origin, L, nodes, multipole[l], local[l]);
    }
    if (!gradient) continue;
    std::array<op::BoxWeights<T>*, D> fields;
    for (unsigned a = 0; a < D; ++a) fields[a] = &(*gradient)[a][l];
    if (level.gradient) {
      op::M2L_gradient<T, D>(settings, m, nodes, multipole[l], fields, *level.gradient,
                             level.gradient_scale);
    } else {
      op::M2L_gradient<T, D>(settings, m, origin, L, nodes, multipole[l], fields);
    }
  }
}

// The refusal of sizes beyond memory: multipole and local weights on every
// level, about 2 * 2^D / (2^D - 1) weight vectors per finest box; besides
// them the M2M/L2L transfer table or the M2L matrices (shared: the offset's
// matrix and its transpose; per pair: one per worker, and no more workers
// than boxes of a level). Returns the finest level's boxes per side.
template <typename T, unsigned D>
int check_fmm_size(const SolveSettings<T, D>& settings, bool gradients) {
  const int depth = settings.depth;
  const double m2l_tables =
      depth < 3                         ? 0
      : settings.shared_translations() ? 2
                                        : std::min(double(settings.threads),
                                                   std::ldexp(1.0, int(D) * (depth - 1)));
  return limits::check_multilevel_inputs<T, D>(
      depth, settings.poly_ord, (gradients ? 1.0 + D : 2.0) * (1 << D) / ((1 << D) - 1), "fmm",
      std::max(depth >= 4 ? double(1 << D) : 0.0, m2l_tables));
}

// The phases' expected seconds, for the progress bar.
template <typename T, unsigned D>
void expect_fmm_phases(SolveSettings<T, D>& settings, std::size_t targets, std::size_t sources,
                       int R, std::size_t N, bool gradients) {
  const int depth = settings.depth;
  const double kernel_cost = phase_seconds::kernel_factor(settings.kernel);
  const bool compressed = settings.tolerance > 0 && settings.shared_translations();
  settings.progress.expect([&] {
    const double slopes = phase_seconds::interpolation_gradient_factor(gradients, D);
    const double sweep = phase_seconds::sweep_gradient_factor(gradients);
    return std::vector<Progress::Phase>{
        {"P2M", phase_seconds::interpolation(double(sources), N, false)},
        {"M2M", phase_seconds::transfers<D>(depth, N)},
        {"M2L", phase_seconds::translations<D>(depth, N, settings.shared_translations(),
                                               compressed, kernel_cost,
                                               settings.kernel.traits().homogeneous_of_degree(-1))},
        {"L2L", phase_seconds::transfers<D>(depth, N)},
        {"L2P", phase_seconds::interpolation(double(targets), N, true) * slopes},
        {"P2P", phase_seconds::near_field(phase_seconds::even_near_pairs<D>(R, targets, sources),
                                          kernel_cost * sweep)}};
  });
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
  const MultilevelCube<T, D> cube = start_multilevel<T, D>(
      {"fmm", "src/fmm", 33, tolerance::Interpolated::both_boxes}, *this, settings, target,
      source_weight, source, grad != nullptr);
  if (cube.empty) return;
  const Point& origin = cube.origin;
  const T L = cube.L;
  const int depth = settings.depth;
  const int R = check_fmm_size(settings, grad != nullptr);
  std::size_t N = 1;  // nodes per box, known to fit by the check above
  for (unsigned k = 0; k < D; ++k) N *= std::size_t(settings.poly_ord) + 1;
  expect_fmm_phases(settings, target.size(), source.size(), R, N, grad != nullptr);

  std::vector<BoxWeights> multipole(depth), local(depth);
  GradientFields<T, D> gradient_local;
  BoxLists box_particles;
  PointSet nodes;
  Progress& progress = settings.progress;
  timed_phase(progress, times, "P2M", [&] { return double(source.size()) * double(N); }, [&] {
    op::P2M<T, D>(settings, source_weight, source, R, origin, L / static_cast<T>(R),
                  box_particles, multipole[depth - 1], nodes, settings.factor_rule());
  });
  timed_phase(progress, times, "M2M", [&] { return phase_work::transfers<D>(depth, N); }, [&] {
    for (int c = depth - 1; c >= 3; --c) {
      op::M2M<T, D>(settings, 1u << c, nodes, multipole[c], multipole[c - 1]);
    }
  });
  // M2L and L2L add into the local weights, so they start at zero.
  for (int l = 2; l < depth; ++l) {
    local[l].assign(multipole[l].size(), std::vector<T>(nodes.size(), T(0)));
  }
  if (grad) gradient_local.fill(local);
  // Compressed products count 2 r instead of N per node: the fraction then
  // moves slower than the time and catches up at the phase's end.
  timed_phase(progress, times, "M2L",
              [&] { return phase_work::translations<D>(depth, N, settings.shared_translations()); },
              [&] {
                translate_levels<T, D>(settings, depth, origin, L, nodes, multipole, local,
                                       grad ? &gradient_local : nullptr);
              });
  // Every level's M2L is complete before it is passed down.
  timed_phase(progress, times, "L2L", [&] { return phase_work::transfers<D>(depth, N); }, [&] {
    for (int c = 3; c < depth; ++c) {
      op::L2L<T, D>(settings, 1u << c, nodes, local[c - 1], local[c]);
      if (!grad) continue;
      for (std::vector<BoxWeights>& field : gradient_local) {
        op::L2L<T, D>(settings, 1u << c, nodes, field[c - 1], field[c]);
      }
    }
  });
  timed_phase(progress, times, "L2P", [&] { return double(target.size()) * double(N); }, [&] {
    if (depth < 3) return;
    op::L2P<T, D>(settings, target, origin, L, nodes, local[depth - 1], ans,
                  settings.factor_rule());
    if (!grad) return;
    std::vector<T> component(target.size());
    for (unsigned a = 0; a < D; ++a) {
      op::L2P<T, D>(settings, target, origin, L, nodes, gradient_local[a][depth - 1], component,
                    settings.factor_rule());
      for (std::size_t i = 0; i < target.size(); ++i) (*grad)[i][a] = component[i];
    }
  });
  timed_near_field<T, D>(settings, times, target, source_weight, source, origin, L, R,
                         box_particles, ans, grad);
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
