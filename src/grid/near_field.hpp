// Work done box by box for the targets: the targets are grouped by their box
// on one level, and each group is swept at once across what its box sees
// (the sources of its near list, the nodes of its interaction list). Every
// target still adds its own terms in the order of the plain per-target loop,
// so the grouping never changes a sum.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "box_grid.hpp"
#include "box_order.hpp"
#include "../core/direct_sum.hpp"
#include "../kernels/fast_inverse_distance.hpp"
#include "../kernels/fast_inverse_distance_gradient.hpp"
#include "../core/kernel_eval.hpp"
#include "mutual_near_field.hpp"
#include "../core/solve_settings.hpp"
#include "sources_by_box.hpp"
#include "../core/parallel_for.hpp"

namespace zorlo {

template <typename T, unsigned D>
class TargetsByBox {
 public:
  using Point = std::array<T, D>;
  using Points = std::vector<Point>;

  // How the targets are grouped: all targets of a box together, boxes in
  // ascending linear index (sorted), or runs of consecutive targets in one
  // box, in input order (in_order), which keeps the order of kernel calls of
  // the plain per-target loop.
  enum class Grouping { sorted, in_order };

  // Locates every target on the level of m boxes of side h; `op` names the
  // operation in the refusal of a target that has no box.
  TargetsByBox(const SolveSettings<T, D>& settings, const char* op, const Points& target,
               const Point& origin, T h, int m, Grouping grouping = Grouping::sorted)
      : m_(m) {
    Points reference;
    grid::locate_points<T, D>(settings, op, "target", target, origin, h, m, box_, reference);
    // A box of more than kMostTargets targets is visited as several groups,
    // so that a few boxes that hold most of the points still share the work
    // among the threads; each target's own sum is unchanged.
    if (grouping == Grouping::sorted && sort_by_box(settings)) return;
    if (order_.empty()) {
      order_.resize(target.size());
      for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    }
    for (std::size_t r = 0; r < order_.size(); ++r) {
      if (r == 0 || box_[order_[r]] != box_[order_[r - 1]] || r - first_.back() == kMostTargets) {
        first_.push_back(r);
      }
    }
  }

  // The targets in group order.
  const std::vector<std::size_t>& order() const { return order_; }

  // For every group, calls visit(kernel, worker, box multi-index, the group's
  // targets, their running sums, their running gradients), on the solve's
  // threads: the sums start from ans (the gradients from grad) and are
  // written back after the visit. grad may be null, and then so are the
  // running gradients. Groups hold distinct targets, so the visits of
  // different workers write apart.
  template <typename Visit>
  void for_each_box(const SolveSettings<T, D>& settings, const Points& target, T* ans,
                    Point* grad, const Visit& visit) const {
    parallel_for(settings, first_.size(), 1,
                 [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                     std::size_t end) {
                   Points group, gacc;
                   std::vector<T> acc;
                   for (std::size_t g = begin; g < end; ++g) {
                     const std::size_t first = first_[g];
                     const std::size_t last = g + 1 < first_.size() ? first_[g + 1] : order_.size();
                     group.clear();
                     acc.clear();
                     gacc.clear();
                     for (std::size_t r = first; r < last; ++r) {
                       group.push_back(target[order_[r]]);
                       acc.push_back(ans[order_[r]]);
                       if (grad) gacc.push_back(grad[order_[r]]);
                     }
                     visit(kernel, worker, grid::multi_index<D>(box_[order_[first]],
                                                                static_cast<unsigned int>(m_)),
                           group, acc.data(), grad ? gacc.data() : nullptr);
                     for (std::size_t r = first; r < last; ++r) {
                       ans[order_[r]] = acc[r - first];
                       if (grad) grad[order_[r]] = gacc[r - first];
                     }
                   }
                 });
  }

 private:
  // Orders the targets by box, input order within a box: by counting when the
  // boxes are no more than the targets (or few), and then the groups follow
  // from where each box starts (true), else by comparisons.
  bool sort_by_box(const SolveSettings<T, D>& settings) {
    std::size_t boxes = 1;
    for (unsigned k = 0; k < D; ++k) boxes *= static_cast<std::size_t>(m_);
    const std::size_t n = box_.size();
    if (boxes > std::max<std::size_t>(n, std::size_t(1) << 16)) {
      order_.resize(n);
      for (std::size_t i = 0; i < n; ++i) order_[i] = i;
      std::stable_sort(order_.begin(), order_.end(),
                       [this](std::size_t a, std::size_t b) { return box_[a] < box_[b]; });
      return false;
    }
    std::vector<std::size_t> start;
    grid::order_by_box<T, D>(settings, box_, boxes, start, order_);
    for (std::size_t b = 0; b < boxes; ++b) {
      for (std::size_t r = start[b]; r < start[b + 1]; r += kMostTargets) first_.push_back(r);
    }
    return true;
  }

  static constexpr std::size_t kMostTargets = 2048;

  int m_;
  std::vector<unsigned int> box_;   // linear box index of every target
  std::vector<std::size_t> order_;  // targets by box, input order within a box
  std::vector<std::size_t> first_;  // where each group starts in order_
};

// The near field of the multilevel solvers: for every target, every source
// of the boxes of its finest-level near list (ascending box index, each
// box's sources in list order) adds K(x_i, y_j) * w_j to ans_i, and
// grad_x K(x_i, y_j) * w_j to grad_i when grad is not null. The default
// kernel's values (and gradients, in the same pass) come from the fast
// sweep (within a few ulp of the formula), which reads the sources in place;
// any other kernel receives them gathered into one array. Sums of the
// default kernel whose sources are the targets take each box pair once, both
// ways, where AVX-512 runs (grid/mutual_near_field.hpp): the same pair values, a
// point's terms in another order.
template <typename T, unsigned D>
void near_field_sum(const SolveSettings<T, D>& settings,
                    const std::vector<std::array<T, D>>& target,
                    const std::vector<T>& source_weight,
                    const std::vector<std::array<T, D>>& source, const std::array<T, D>& origin,
                    T L, int R, const std::vector<std::vector<unsigned int>>& box_particles,
                    std::vector<T>& ans, std::vector<std::array<T, D>>* grad = nullptr) {
#ifdef ZORLO_X86
  if (!grad && settings.kernel.traits().mutual_sweep && cpu_has_avx512() && target == source) {
    mutual_near_field_sum<T, D>(settings, source, source_weight, R, box_particles, ans);
    return;
  }
#endif
  const TargetsByBox<T, D> groups(settings, "near field", target, origin, L / static_cast<T>(R),
                                  R);
  const SourcesByBox<T, D> sources(settings, source, source_weight, box_particles);
  const bool in_place =
      settings.kernel.traits().vectorised_sweep && (!grad || settings.gradient.vectorised_sweep());
  struct Scratch {
    std::vector<unsigned int> near;
    std::vector<SourceRun<T>> runs;
    std::vector<std::array<T, D>> sources;
    std::vector<T> weights;
  };
  std::vector<Scratch> scratch(settings.threads);
  groups.for_each_box(settings, target, ans.data(), grad ? grad->data() : nullptr,
                      [&](const KernelEvaluator<T, D>& kernel, unsigned worker,
                          const std::array<unsigned int, D>& box,
                          const std::vector<std::array<T, D>>& group, T* acc,
                          std::array<T, D>* gacc) {
                        Scratch& s = scratch[worker];
                        grid::near_list<D>(box, R, s.near);
                        sources.runs(s.near, s.runs);
                        if (s.runs.empty()) return;
                        if (in_place) {
                          if (gacc) {
                            fast_direct_sum_and_gradients_of_runs<T, D>(
                                kernel, group.data(), group.size(), s.runs, acc, gacc);
                          } else {
                            fast_direct_sum_of_runs<T, D>(kernel, group.data(), group.size(),
                                                          s.runs, acc);
                          }
                          return;
                        }
                        SourcesByBox<T, D>::gather(s.runs, s.sources, s.weights);
                        if (gacc) {
                          fast_direct_sum_and_gradients<T, D>(
                              kernel, settings.gradient, group.data(), group.size(), s.sources,
                              s.weights.data(), acc, gacc);
                        } else {
                          fast_direct_sum<T, D>(kernel, group, s.sources, s.weights.data(), acc);
                        }
                      });
}

}  // namespace zorlo
