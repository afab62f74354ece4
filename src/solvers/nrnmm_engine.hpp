// The engine of "nrnmm": one uniform grid of m boxes per side. Building it
// (the boxes of the points, the node positions of every box) depends on the
// points only; `apply` then sums any number of weight columns over that grid,
// so a solve builds once and applies once, and a plan applies many times,
// after keeping the interpolation weights and the kernel values it may reuse.
//
// An apply runs two phases. P2M: every box's multipole weights from its
// sources. M2P: every target sums the sources of its near boxes directly and
// every other box through the kernel at that box's Chebyshev nodes, weighted
// by its multipole weights, all in ascending box order: the targets of one
// box visit runs of near boxes (their sources) and of far boxes (their nodes).
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "../core/solve_settings.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {
namespace nrnmm {

// The bounding cube of a solve and, when a tolerance chose them, its grid
// size and order.
template <typename T, unsigned D>
struct GridChoice {
  std::array<T, D> origin;
  T length;
  bool chosen = false;  // nrn_N and poly_ord of `settings` were chosen for the tolerance
  double unmet = 0;     // what ZORLO::unmet_tolerance_estimate records when chosen
};

// The checks every "nrnmm" solve and plan makes before it allocates: the
// cube of the points (refusing extents whose squares the default kernel
// cannot form), the grid size, the grid size and order chosen for a
// tolerance (into settings.nrn_N and settings.poly_ord; `size_set`: nrn_N
// was set, not defaulted), and the order.
template <typename T, unsigned D>
GridChoice<T, D> choose_grid(const ZORLO<T, D>& solver, SolveSettings<T, D>& settings,
                             const std::vector<std::array<T, D>>& target,
                             const std::vector<std::array<T, D>>& source, bool size_set);

// How the far nodes are swept when no kept value gives them: by the
// kernel's formula (the solver's arithmetic), or, for the default kernel, by
// its fast sweep as the near sources are, which a plan's kept values repeat.
enum class FarSweep { formula, fast };

// The totals of an apply's progress phases, in the units of their polls.
struct PhaseTotals {
  double p2m;
  double m2p;
};

template <typename T, unsigned D>
class Engine {
 public:
  using Point = std::array<T, D>;
  using Points = std::vector<Point>;
  using Times = std::map<std::string, double>;

  // Locates the sources and targets on the grid of settings.nrn_N boxes per
  // side over the cube (origin, length), and places every box's nodes.
  Engine(const SolveSettings<T, D>& settings, const Points& target, const Points& source,
         const Point& origin, T length, FarSweep far);

  // Renumbers the sources by box: returns the input index of every source
  // in box order, the order in which apply and the keeping then take the
  // sources and their weights, so that a near run reads consecutive rows.
  std::vector<unsigned int> renumber_sources_by_box();

  std::size_t boxes() const { return B_; }
  std::size_t nodes() const { return N_; }

  // The source pairs of the near field, for a progress total.
  double near_pairs() const;

  // Keeps the interpolation weights of every source (always), then the
  // kernel values of the targets' boxes, box after box while they fit in
  // `budget` (which shrinks by what is kept). The points are those the
  // engine was built from; polls move the building's progress.
  void keep_interpolation(const SolveSettings<T, D>& settings, const Points& source);
  void keep_kernel_values(const SolveSettings<T, D>& settings, std::size_t& budget,
                          const Points& target, const Points& source);

  // The work of one column's apply in the units of its polls (pairs), and
  // its expected seconds at `kernel` times the default kernel's cost.
  double p2m_pairs() const { return double(sources_.size()) * double(N_); }
  double m2p_pairs() const;
  double p2m_seconds() const;
  double m2p_seconds(double kernel) const;

  // For `k` weight columns (column-major, N x k, input order), sets ans
  // (column-major, M x k, input order) to the sums, and grad (laid out as
  // ans) to their gradients when it is not null. The progress phases "P2M"
  // and "M2P" open and close here, with `totals`; with `times`, P2M's whole
  // milliseconds go to "P2M", those of the near and far runs to "P2P" and
  // "M2P". The points are those the engine was built from.
  void apply(SolveSettings<T, D>& settings, const Points& target, const Points& source,
             const T* weights, std::size_t k, T* ans, Point* grad, const PhaseTotals& totals,
             Times* times) const;

 private:
  // A run of consecutive boxes, in ascending box order, that are all near
  // (their sources, rows of sources_) or all far (their nodes, rows of
  // positions_).
  struct Run {
    bool near;
    std::size_t begin;
    std::size_t end;
  };
  // The targets of one box, or of a part of a crowded box.
  struct Group {
    std::size_t first;  // in targets_
    std::size_t count;
    unsigned int box;
  };
  struct Scratch;
  struct RunTimes;

  void locate_sources(const Points& source);
  void group_targets(const Points& target);
  void runs_of(const Group& group, Scratch& s) const;
  std::size_t columns_of(const Group& group) const;
  void multipole_weights(const SolveSettings<T, D>& settings, const Points& source,
                         const T* weights, std::size_t k, std::vector<T>& multipole) const;
  // One run's points and its k columns of weights (column c at w + c * ldw).
  struct RunView {
    const Point* y;
    const T* w;
    std::size_t ldw;
    std::size_t n;
  };
  // A far run where it lies (node positions, multipole weights) unless
  // `copy`; a near run, or a copied one, gathered into the scratch's
  // vectors, which the sweeps take. With k = 0 only the points.
  RunView view_run(const Run& run, const Points& source, const T* weights, std::size_t k,
                   const std::vector<T>& multipole, Scratch& s, bool copy) const;
  // The kernel values of one run against the group's targets (s.x),
  // t x run.n, column-major, at `values`.
  void run_values(const KernelEvaluator<T, D>& kernel, const Run& run, const RunView& view,
                  Scratch& s, T* values) const;
  void sum_group(const KernelEvaluator<T, D>& kernel, const SolveSettings<T, D>& settings,
                 std::size_t g, const Points& target, const Points& source, const T* weights,
                 std::size_t k, const std::vector<T>& multipole, Scratch& s, RunTimes& times,
                 bool gradients) const;
  // A run copied when the sweeps need its vectors: with gradients, or one
  // column of a kernel other than the default.
  void sweep_run(const KernelEvaluator<T, D>& kernel, const SolveSettings<T, D>& settings,
                 const Run& run, const RunView& view, std::size_t k, Scratch& s,
                 bool gradients) const;
  void add_run_gradients(const KernelEvaluator<T, D>& kernel,
                         const SolveSettings<T, D>& settings, const RunView& view, std::size_t k,
                         Scratch& s) const;

  int m_;
  T h_;
  Point origin_;
  std::size_t N_, B_;
  FarSweep far_;
  std::vector<unsigned int> sources_;    // the sources by box, input order within a box
  std::vector<std::size_t> start_;       // box b's are sources_[start_[b] .. start_[b + 1])
  std::vector<std::size_t> targets_;     // the targets by box, input order within a box
  std::vector<Group> groups_;
  Points positions_;                     // the nodes of every box, box after box
  std::vector<std::vector<T>> p2m_;      // kept: per box, N x its sources
  std::vector<std::vector<T>> values_;   // kept: per group, its targets x its columns
};

}  // namespace nrnmm
}  // namespace zorlo
