// What the solves of the uniform hierarchy ("fmm", "tree") settle before
// their passes, and the timing and progress of each pass.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "../core/default_sizes.hpp"
#include "../base/fatal.hpp"
#include "../base/progress.hpp"
#include "../base/squared_distance_range.hpp"
#include "../base/timing.hpp"
#include "../core/solve_settings.hpp"
#include "../core/solver_limits.hpp"
#include "../core/zorlo.hpp"
#include "../grid/near_field.hpp"
#include "../tolerance/phase_seconds.hpp"
#include "../tolerance/gradient_tolerance.hpp"
#include "../tolerance/tolerance.hpp"
#include "depth_choice.hpp"

namespace zorlo {

// A solver type's name, where its refusal of mismatched weights is reported
// from, and the boxes it interpolates (for choosing the order).
struct MultilevelSolver {
  const char* name;
  const char* file;
  int line;
  tolerance::Interpolated sides;
};

// The bounding cube of a solve that has something to sum.
template <typename T, unsigned D>
struct MultilevelCube {
  bool empty = true;  // no targets or no sources: the sums are zero
  std::array<T, D> origin{};
  T L = T(0);
};

// The gradients' share of the tolerance; the Depth (stored in the solver, as
// are the order and the estimate chosen for a tolerance), the count of the
// weights, the bounding cube and, for a tolerance, the Depth and the order
// chosen together. Asked for an accuracy with no Depth set, the default
// kernel's solve chooses its Depth with its order.
template <typename T, unsigned D>
MultilevelCube<T, D> start_multilevel(const MultilevelSolver& type, ZORLO<T, D>& solver,
                                      SolveSettings<T, D>& settings,
                                      const std::vector<std::array<T, D>>& target,
                                      const std::vector<T>& source_weight,
                                      const std::vector<std::array<T, D>>& source,
                                      bool gradients) {
  if (gradients && settings.tolerance > 0) {
    settings.tolerance = tolerance::for_gradients(settings.tolerance);
  }
  const bool depth_set = settings.depth > 0;
  if (!depth_set) solver.Depth = settings.depth = defaults::default_depth<D>(target.size());
  MultilevelCube<T, D> cube;
  if (source.empty() || target.empty()) return cube;
  if (source_weight.size() != source.size()) {
    fatal(type.file, type.line, "source_weight size (%zu) != source size (%zu)\n",
          source_weight.size(), source.size());
  }
  cube.empty = false;
  solver.get_origin_and_length(target, source, cube.origin, cube.L);
  if (settings.kernel.traits().squares_distance) require_squarable_extent(type.name, cube.L);
  if (settings.tolerance > 0) {
    const grid_choice::SizeAndOrder choice = grid_choice::depth_and_order<T, D>(
        settings.kernel, target, source, cube.origin, cube.L, settings.depth, depth_set,
        type.sides, settings.shared_translations(), settings.tolerance);
    solver.Depth = settings.depth = choice.size;
    solver.poly_ord = settings.poly_ord = choice.order.order;
    solver.unmet_tolerance_estimate = choice.order.met ? 0 : choice.order.estimate;
  }
  return cube;
}

// One pass of a solve: its progress (work in the units of its polls) and its
// whole milliseconds added to times[name].
template <typename Work, typename Run>
void timed_phase(Progress& progress, std::map<std::string, double>& times, const char* name,
                 const Work& work, const Run& run) {
  const Clock::time_point start = Clock::now();
  progress.begin(name, work);
  run();
  progress.end();
  times[name] += whole_milliseconds(start, Clock::now());
}

// As above, with the phase's expected seconds refined to `seconds()`.
template <typename Work, typename Seconds, typename Run>
void timed_phase(Progress& progress, std::map<std::string, double>& times, const char* name,
                 const Work& work, const Seconds& seconds, const Run& run) {
  const Clock::time_point start = Clock::now();
  progress.begin(name, work, seconds);
  run();
  progress.end();
  times[name] += whole_milliseconds(start, Clock::now());
}

// The near field of "fmm" and "tree" (the boxes of the finest level and
// their neighbours) as the timed phase "P2P".
template <typename T, unsigned D>
void timed_near_field(SolveSettings<T, D>& settings, std::map<std::string, double>& times,
                      const std::vector<std::array<T, D>>& target,
                      const std::vector<T>& source_weight,
                      const std::vector<std::array<T, D>>& source,
                      const std::array<T, D>& origin, T L, int R,
                      const std::vector<std::vector<unsigned int>>& box_particles,
                      std::vector<T>& ans, std::vector<std::array<T, D>>* grad) {
  Progress& progress = settings.progress;
  const phase_seconds::NearFieldPhase near = phase_seconds::uniform_near_field<D>(
      progress.active(), box_particles, R, target.size(), source.size(), grad != nullptr,
      phase_seconds::kernel_factor(settings.kernel));
  timed_phase(progress, times, "P2P", [&] { return near.work; }, [&] { return near.seconds; },
              [&] {
                near_field_sum<T, D>(settings, target, source_weight, source, origin, L, R,
                                     box_particles, ans, grad);
              });
}

}  // namespace zorlo
