// The "nrnmm" solver: one uniform grid of nrn_N boxes per side. Every target
// sums the sources of its own and the neighbouring boxes directly, and every
// other box through the kernel at that box's Chebyshev nodes, weighted by
// the box's multipole weights from P2M.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../core/default_sizes.hpp"
#include "../base/fatal.hpp"
#include "../core/solve_settings.hpp"
#include "../core/solver_limits.hpp"
#include "../core/zorlo.hpp"
#include "../tolerance/gradient_tolerance.hpp"
#include "../tolerance/phase_seconds.hpp"
#include "nrnmm_engine.hpp"

namespace zorlo {

template <typename T, unsigned D>
void ZORLO<T, D>::nrnmm(const PointSet& target, const std::vector<T>& source_weight,
                        const PointSet& source, std::vector<T>& ans) {
  nrnmm(target, source_weight, source, ans, nullptr);
}

// With grad, every run adds the kernel's gradient at its sources or nodes.
template <typename T, unsigned D>
void ZORLO<T, D>::nrnmm(const PointSet& target, const std::vector<T>& source_weight,
                        const PointSet& source, std::vector<T>& ans, PointSet* grad) {
  SolveSettings<T, D> settings(*this);
  ans.resize(target.size());
  if (grad) grad->assign(target.size(), Point{});
  if (grad && settings.tolerance > 0) {
    settings.tolerance =
        tolerance::for_gradients(settings.tolerance);
  }
  // Asked for an accuracy with no nrn_N set, the default kernel's solve
  // chooses its grid size with its order, below.
  const bool size_set = settings.nrn_N > 0;
  if (!size_set) nrn_N = settings.nrn_N = defaults::default_grid_size<D>(source.size());
  if (source.empty() || target.empty()) {
    std::fill(ans.begin(), ans.end(), T(0));
    return;
  }
  if (source_weight.size() != source.size()) {
    fatal("src/nrnmm", 27, "source_weight size (%zu) != source size (%zu)\n",
          source_weight.size(), source.size());
  }
  const nrnmm::GridChoice<T, D> grid =
      nrnmm::choose_grid<T, D>(*this, settings, target, source, size_set);
  if (grid.chosen) {
    nrn_N = settings.nrn_N;
    poly_ord = settings.poly_ord;
    unmet_tolerance_estimate = grid.unmet;
  }
  const int m = settings.nrn_N;
  std::uint64_t box_count = 1;
  for (unsigned k = 0; k < D; ++k) box_count *= static_cast<std::uint64_t>(m);
  // At the peak every box holds its multipole weights, its node positions
  // (D coordinates a node) and their copy as far weights.
  const std::size_t N = static_cast<std::size_t>(limits::check_level_size<T, D>(
      box_count, settings.poly_ord, 2.0 + D,
      "nrnmm with nrn_N " + std::to_string(m) + " and poly_ord " +
          std::to_string(settings.poly_ord)));

  const double kernel_cost = phase_seconds::kernel_factor(settings.kernel);
  const double grad_cost = phase_seconds::sweep_gradient_factor(grad != nullptr);
  settings.progress.expect([&] {
    return std::vector<Progress::Phase>{
        {"P2M", phase_seconds::interpolation(double(source.size()), N, false)},
        {"M2P", phase_seconds::evaluations(double(target.size()) * double(box_count) * double(N),
                                           kernel_cost * grad_cost) +
                    phase_seconds::near_field(phase_seconds::even_near_pairs<D>(
                                                  static_cast<unsigned int>(m), target.size(),
                                                  source.size()),
                                              kernel_cost * grad_cost)}};
  });
  const nrnmm::Engine<T, D> engine(settings, target, source, grid.origin, grid.length,
                                   nrnmm::FarSweep::formula);
  // Near and far runs are swept together; the far nodes are most of the work.
  // With gradients the sweeps count each pair's value and its gradient.
  const nrnmm::PhaseTotals totals{
      double(source.size()) * double(N),
      (double(target.size()) * double(engine.boxes()) * double(N) + engine.near_pairs()) *
          (grad ? 2 : 1)};
  engine.apply(settings, target, source, source_weight.data(), 1, ans.data(),
               grad ? grad->data() : nullptr, totals, &times);
}

template <typename T, unsigned D>
void ZORLO<T, D>::nrnmm(const PointSet& target, const PointSet& source, std::vector<T>& ans) {
  const std::vector<T> unit_weight(source.size(), T(1));
  nrnmm(target, unit_weight, source, ans);
}

#define ZORLO_INSTANTIATE_NRNMM(T, D)                                                   \
  template void ZORLO<T, D>::nrnmm(const ZORLO<T, D>::PointSet&, const std::vector<T>&, \
                                   const ZORLO<T, D>::PointSet&, std::vector<T>&);      \
  template void ZORLO<T, D>::nrnmm(const ZORLO<T, D>::PointSet&, const std::vector<T>&, \
                                   const ZORLO<T, D>::PointSet&, std::vector<T>&,       \
                                   ZORLO<T, D>::PointSet*);                             \
  template void ZORLO<T, D>::nrnmm(const ZORLO<T, D>::PointSet&,                        \
                                   const ZORLO<T, D>::PointSet&, std::vector<T>&);
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_NRNMM)

}  // namespace zorlo
