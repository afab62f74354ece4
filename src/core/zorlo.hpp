// ZORLO<T, D>: the solver object of the kernel-summation library.
//
// Computes ans_i = sum_j w_j * K(x_i, y_j) for M targets x_i and N sources
// y_j with one of six solvers ("exact", "exact_matvec", "nrnmm", "tree",
// "fmm", "adaptive_fmm"), chosen by name. All fields are public; the setters store their
// argument unchecked and a value is judged by the solver that uses it.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../base/instances.hpp"
#include "kernel_traits.hpp"
#include "../threads/thread_pool.hpp"

namespace zorlo {

template <typename T, unsigned D>
class Plan;

template <typename T, unsigned D>
class ZORLO {
 public:
  using Point = std::array<T, D>;
  using PointSet = std::vector<Point>;
  using Kernel = std::function<T(const Point&, const Point&)>;
  using OnePointKernel = std::function<T(const Point&)>;
  using Gradient = std::function<Point(const Point&, const Point&)>;
  using OnePointGradient = std::function<Point(const Point&)>;
  using BoxWeights = std::vector<std::vector<T>>;         // per box, per node
  using BoxLists = std::vector<std::vector<unsigned int>>;  // per box, source indices

  // The kernel K(x, y); callers pass the target-side point first.
  Kernel fn;
  // The installed kernel's gradient with respect to the target point,
  // grad_x K(x, y), for solves that return gradients. Empty: the analytic
  // gradient of a built-in kernel while one is installed, else
  // none. Installing a kernel through set_fn drops it.
  Gradient gradient;
  // Name of the solver that `solve` runs.
  std::string solver_type;
  // Boxes per side of the "nrnmm" grid; below 1 means "choose and store".
  int nrn_N;
  // Chebyshev order: poly_ord + 1 nodes per axis.
  unsigned int poly_ord;
  // Levels of the "fmm"/"tree" hierarchy; below 1 means "choose and store".
  int Depth;
  // 1 declares K(x, y) a function of x - y alone.
  int trans_sym_flag;
  // Whole milliseconds per phase name and per "total time(<solver>)".
  std::map<std::string, double> times;
  // Called every so often by the long loops of a solve (empty: never), on
  // the calling thread only; an exception it throws abandons the solve,
  // leaving ans unspecified.
  std::function<void()> interrupt_poll;
  // Threads a solve may use (1: the calling thread alone). With more, a
  // C++ kernel is called from several threads at once and must allow it;
  // kernels that must stay on the calling thread (CallerThreadKernel, block
  // kernels) keep the solve there. Sums do not depend on the thread count.
  int num_threads;
  // Most sources or targets of an "adaptive_fmm" leaf; at most 0 means
  // "choose and store".
  int leaf_size;
  // Requested relative error of the fast solvers; 0 uses poly_ord as set.
  // Above 0, "nrnmm", "tree", "fmm" and "adaptive_fmm" choose poly_ord for
  // the kernel and the solve's points and store it, as a chosen Depth is
  // stored.
  double tolerance;
  // 0, unless the last solve chose an order for `tolerance` and even the
  // highest order was estimated above it: then the estimated relative error
  // of the sums at that order.
  double unmet_tolerance_estimate;
  // Called on the calling thread with a phase name ("P2M", "M2L", "P2P", …)
  // and the fraction of it done, at most every 100 ms within a phase and at
  // its end (empty: never). An exception it throws abandons the solve.
  std::function<void(const char* phase, double fraction)> progress;
  // 1: a pair whose target and source coordinates are equal (-0.0 equals
  // 0.0) contributes nothing, in every solver and plan; 0 keeps every pair.
  int skip_coincident;
  // The threads beside the calling one of this object's solves: started by
  // the first solve that uses more than one thread, kept for later solves,
  // ended with the object. A copy of the object starts with none.
  mutable ThreadPool thread_pool;

  ZORLO();

  void set_fn(const Kernel& kernel) {
    fn = kernel;
    gradient = nullptr;
  }
  // Installs K(x, y) = f(x - y), the difference taken target minus source.
  void set_fn(const OnePointKernel& f) {
    fn = [f](const Point& x, const Point& y) {
      Point r;
      for (unsigned k = 0; k < D; ++k) r[k] = x[k] - y[k];
      return f(r);
    };
    gradient = nullptr;
  }
  // Installs grad_x K(x, y) for the kernel installed now.
  void set_gradient(const Gradient& g) { gradient = g; }
  // Installs grad_x K(x, y) = g(x - y), for a kernel f(x - y).
  void set_gradient(const OnePointGradient& g) {
    gradient = [g](const Point& x, const Point& y) {
      Point r;
      for (unsigned k = 0; k < D; ++k) r[k] = x[k] - y[k];
      return g(r);
    };
  }
  // Puts back the default kernel 1 / |x - y| and its analytic gradient.
  void set_default_kernel() {
    fn = default_kernel<T, D>();
    gradient = nullptr;
  }
  // Installs the built-in kernel of this name and parameters (see
  // builtin_kernel_named: an unknown name or a bad parameter is
  // std::invalid_argument, and changes nothing) and its analytic gradient.
  void set_kernel(const std::string& name, const std::map<std::string, double>& parameters) {
    fn = builtin_kernel_named<T, D>(name, parameters);
    gradient = nullptr;
  }
  // Installs a built-in kernel, a zorlo::kernels type, and its analytic
  // gradient.
  template <typename Builtin,
            typename = std::enable_if_t<std::is_base_of<BuiltinKernel<T, D>, Builtin>::value>>
  void set_kernel(const Builtin& kernel) {
    fn = kernel;
    gradient = nullptr;
  }
  void set_solver_type(std::string type) { solver_type = std::move(type); }
  void set_nrn_N(int value) { nrn_N = value; }
  void set_poly_ord(int value) { poly_ord = static_cast<unsigned int>(value); }
  void set_Depth(int value) { Depth = value; }
  void set_trans_sym_flag(int value) { trans_sym_flag = value; }
  // Refuses n < 1 with std::invalid_argument.
  void set_num_threads(int n);
  int get_num_threads() const { return num_threads; }
  void set_leaf_size(int n) { leaf_size = n; }
  int get_leaf_size() const { return leaf_size; }
  // Refuses a negative or NaN eps with std::invalid_argument.
  void set_tolerance(double eps);
  double get_tolerance() const { return tolerance; }

  // Whether an external BLAS backs the dense kernels: never.
  bool check_blas() const;

  void set_skip_coincident(int flag) { skip_coincident = flag; }
  int get_skip_coincident() const { return skip_coincident; }
  // Everything a solve of the current solver type and settings would build
  // that does not depend on the weights, kept for applying to many weights
  // (src/plan.hpp). Kernel values of the near field and of the other
  // kernel-evaluated blocks are kept while they fit in max_memory bytes and
  // in what the memory this process may use leaves beside the rest of the
  // plan. The plan holds copies of the points, settings and kernel. An
  // unknown solver type: std::invalid_argument. A plan whose boxes, tables,
  // lists and interpolation values cannot fit in that memory is refused
  // before they are allocated: limits::MemoryShortage (a std::bad_alloc).
  // With gradients, the plan also gives the sums' gradients at the targets
  // (Plan::apply_with_gradients); a kernel without a gradient:
  // std::invalid_argument.
  std::unique_ptr<Plan<T, D>> plan(const PointSet& target, const PointSet& source,
                                   std::size_t max_memory = std::size_t(1) << 30,
                                   bool gradients = false) const;
  // The relative 2-norm error of ans against the direct sum (this solver's
  // kernel and skip_coincident) on `samples` targets drawn without
  // replacement by `seed` (all targets when samples >= M). samples < 1:
  // std::invalid_argument.
  double estimate_error(const PointSet& target, const std::vector<T>& source_weight,
                        const PointSet& source, const std::vector<T>& ans,
                        std::size_t samples = 100, std::uint64_t seed = 0) const;
  // The same for the sums and their gradients grad (every component
  // counted), on the same sample: (sums' error, gradients' error). A kernel
  // without a gradient: std::invalid_argument.
  std::pair<double, double> estimate_error(const PointSet& target,
                                           const std::vector<T>& source_weight,
                                           const PointSet& source, const std::vector<T>& ans,
                                           const PointSet& grad, std::size_t samples = 100,
                                           std::uint64_t seed = 0) const;

  void solve(const PointSet& target, const std::vector<T>& source_weight,
             const PointSet& source, std::vector<T>& ans);
  void solve(const PointSet& target, const PointSet& source, std::vector<T>& ans);
  // The sums and, in grad, their gradients at the targets: grad[i] =
  // sum_j w_j grad_x K(x_i, y_j), from the same sweeps. A kernel without a
  // gradient (gradient empty and not the default kernel): std::invalid_argument
  // before any work.
  void solve(const PointSet& target, const std::vector<T>& source_weight,
             const PointSet& source, std::vector<T>& ans, PointSet& grad);
  void solve(const PointSet& target, const PointSet& source, std::vector<T>& ans,
             PointSet& grad);

  // Solvers; the three-argument forms use weight 1 for every source. The
  // forms with grad also set *grad to the gradients at the targets when grad
  // is not null (the caller has checked that the kernel has one).
  void exact(const PointSet& target, const std::vector<T>& source_weight,
             const PointSet& source, std::vector<T>& ans);
  void exact(const PointSet& target, const std::vector<T>& source_weight,
             const PointSet& source, std::vector<T>& ans, PointSet* grad);
  void exact(const PointSet& target, const PointSet& source, std::vector<T>& ans);
  void exact_matvec(const PointSet& target, const std::vector<T>& source_weight,
                    const PointSet& source, std::vector<T>& ans);
  void exact_matvec(const PointSet& target, const std::vector<T>& source_weight,
                    const PointSet& source, std::vector<T>& ans, PointSet* grad);
  void exact_matvec(const PointSet& target, const PointSet& source, std::vector<T>& ans);
  void nrnmm(const PointSet& target, const std::vector<T>& source_weight,
             const PointSet& source, std::vector<T>& ans);
  void nrnmm(const PointSet& target, const std::vector<T>& source_weight,
             const PointSet& source, std::vector<T>& ans, PointSet* grad);
  void nrnmm(const PointSet& target, const PointSet& source, std::vector<T>& ans);
  void tree(const PointSet& target, const std::vector<T>& source_weight,
            const PointSet& source, std::vector<T>& ans);
  void tree(const PointSet& target, const std::vector<T>& source_weight,
            const PointSet& source, std::vector<T>& ans, PointSet* grad);
  void tree(const PointSet& target, const PointSet& source, std::vector<T>& ans);
  void fmm(const PointSet& target, const std::vector<T>& source_weight,
           const PointSet& source, std::vector<T>& ans);
  void fmm(const PointSet& target, const std::vector<T>& source_weight,
           const PointSet& source, std::vector<T>& ans, PointSet* grad);
  void fmm(const PointSet& target, const PointSet& source, std::vector<T>& ans);
  // The fast multipole method on an adaptive tree, for clustered points.
  void adaptive_fmm(const PointSet& target, const std::vector<T>& source_weight,
                    const PointSet& source, std::vector<T>& ans);
  void adaptive_fmm(const PointSet& target, const std::vector<T>& source_weight,
                    const PointSet& source, std::vector<T>& ans, PointSet* grad);
  void adaptive_fmm(const PointSet& target, const PointSet& source, std::vector<T>& ans);

  // Bounding cube and box grid.
  void get_minmax(const PointSet& target, const PointSet& source, Point& min,
                  Point& max) const;
  void get_origin_and_length(const PointSet& target, const PointSet& source,
                             Point& origin, T& length) const;
  int get_ind_of_box_ind(const std::array<int, D>& box, int m) const;
  std::array<unsigned int, D> get_box_ind_of_ind(unsigned int index, int m) const;
  // Near list: the box and its neighbours, ascending linear index.
  std::vector<unsigned int> exact_calc_box_indices(const std::array<int, D>& box,
                                                   int m) const;
  // Interaction list: children of the parent's neighbours that are not
  // neighbours of the box, ascending linear index.
  template <typename U>
  std::vector<unsigned int> multipole_calc_box_indices(const std::array<U, D>& box,
                                                       int m) const;

  // Chebyshev interpolation operators.
  void P2M(const std::vector<T>& source_weight, const PointSet& source, int m,
           const Point& origin, T h, BoxLists& box_particles, BoxWeights& multipole,
           PointSet& nodes) const;
  void L2P(const PointSet& target, const Point& origin, T L, const PointSet& nodes,
           const BoxWeights& local, std::vector<T>& ans) const;
  void M2M(unsigned int m, const PointSet& nodes, const BoxWeights& child,
           BoxWeights& parent) const;
  void L2L(unsigned int m, const PointSet& nodes, const BoxWeights& parent,
           BoxWeights& child) const;
  void M2L(unsigned int m, const Point& origin, T L, const PointSet& nodes,
           const BoxWeights& multipole, BoxWeights& local) const;
  void M2P(const PointSet& target, unsigned int m, const Point& origin, T L,
           const PointSet& nodes, const BoxWeights& multipole, std::vector<T>& ans) const;
};

}  // namespace zorlo
