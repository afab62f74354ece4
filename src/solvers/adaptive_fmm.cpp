// The "adaptive_fmm" solver's entry points: the order chosen for a tolerance,
// the tree and lists built once, and one pass of the engine (adaptive/engine.hpp).
#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../adaptive/engine.hpp"
#include "../tolerance/gradient_tolerance.hpp"
#include "../base/squared_distance_range.hpp"
#include "../base/timing.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {

// Computes the sums, and on request their gradients, in a single pass over a tree built for this
// call alone. The two shorter overloads forward to the one with a gradient pointer, which checks
// the input, answers empty point sets directly, prepares the tree and runs the engine. Choices
// made on the way, the order and the leaf size, are written back to the solver, while the results
// reach the caller only after the pass has finished.
template <typename T, unsigned D>
void ZORLO<T, D>::adaptive_fmm(const PointSet& target, const std::vector<T>& source_weight,
                               const PointSet& source, std::vector<T>& ans) {
  adaptive_fmm(target, source_weight, source, ans, nullptr);
}

template <typename T, unsigned D>
void ZORLO<T, D>::adaptive_fmm(const PointSet& target, const std::vector<T>& source_weight,
                               const PointSet& source, std::vector<T>& ans, PointSet* grad) {
  SolveSettings<T, D> settings(*this);
  // Must come before prepare_settings, which chooses the order for the tolerance it finds here.
  // Only this solve's snapshot changes; the solver keeps the tolerance the caller set.
  if (grad && settings.tolerance > 0) {
    settings.tolerance =
        tolerance::for_gradients(settings.tolerance);
  }
  // Checked ahead of the empty cases, so a wrong number of weights throws even when there are no
  // targets.
  if (source_weight.size() != source.size()) {
    throw std::invalid_argument("adaptive_fmm: " + std::to_string(source_weight.size()) +
                                " weights for " + std::to_string(source.size()) +
                                " sources; the weight vector must hold one entry per source");
  }
  if (target.empty()) {
    ans.clear();
    if (grad) grad->clear();
    return;
  }
  // A sum over no sources is zero, and so is its gradient, but both still need one entry per
  // target.
  if (source.empty()) {
    ans.assign(target.size(), T(0));
    if (grad) grad->assign(target.size(), Point{});
    return;
  }
  Point origin;
  T L;
  get_origin_and_length(target, source, origin, L);
  if (settings.kernel.traits().squares_distance) require_squarable_extent("adaptive_fmm", L);

  // The tree, its lists and tables come first, about a twentieth of a solve
  // (the pass announces its own phases once it knows its lists); their
  // polls count no known total, so the bar moves at their end.
  settings.progress.expect([] {
    return std::vector<Progress::Phase>{{"tree", 1}, {"P2P", 19}};
  });
  Clock::time_point start = Clock::now();
  settings.progress.begin("tree", [] { return 0; });
  adaptive::PreparedTree<T, D> prepared = adaptive::prepare_settings<T, D>(
      settings, leaf_size, target, source, origin, L, unmet_tolerance_estimate);
  // Chosen values are stored, as a chosen Depth is.
  poly_ord = settings.poly_ord;
  // A positive leaf_size is the caller's and stays; zero or less is replaced by the chosen value,
  // which the next solve then takes as set. Read it before prepared is moved into the engine
  // below.
  if (leaf_size <= 0) leaf_size = static_cast<int>(prepared.leaf_size);
  const adaptive::AdaptiveFmm<T, D> engine(settings, target, source, origin, L,
                                           std::move(prepared), grad != nullptr);
  settings.progress.end();
  times["tree"] += whole_milliseconds(start, Clock::now());
  // Results are built in local arrays and swapped in at the end, so an exception during the pass
  // leaves ans and *grad as they were, and ans may even be the weight vector itself.
  std::vector<T> sums(target.size());
  PointSet gradients(grad ? target.size() : 0);
  engine.apply(source_weight.data(), 1, sums.data(), times, grad ? gradients.data() : nullptr);
  ans.swap(sums);
  if (grad) grad->swap(gradients);
}

template <typename T, unsigned D>
void ZORLO<T, D>::adaptive_fmm(const PointSet& target, const PointSet& source,
                               std::vector<T>& ans) {
  // One weight per source, so the size check in the full overload holds.
  const std::vector<T> unit_weight(source.size(), T(1));
  adaptive_fmm(target, unit_weight, source, ans);
}

// An explicit instantiation names one overload at a time, hence a separate signature for each of
// the three.
#define ZORLO_INSTANTIATE_ADAPTIVE_FMM_SOLVE(T, D)                                      \
  template void ZORLO<T, D>::adaptive_fmm(const ZORLO<T, D>::PointSet&,                  \
                                          const std::vector<T>&,                         \
                                          const ZORLO<T, D>::PointSet&, std::vector<T>&); \
  template void ZORLO<T, D>::adaptive_fmm(                                               \
      const ZORLO<T, D>::PointSet&, const std::vector<T>&, const ZORLO<T, D>::PointSet&, \
      std::vector<T>&, ZORLO<T, D>::PointSet*);                                          \
  template void ZORLO<T, D>::adaptive_fmm(const ZORLO<T, D>::PointSet&,                  \
                                          const ZORLO<T, D>::PointSet&, std::vector<T>&);
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_ADAPTIVE_FMM_SOLVE)

}  // namespace zorlo
