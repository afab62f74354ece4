// What the solvers may assume of the installed kernel, and the face a
// built-in kernel type (src/kernels/) shows them. The solvers never ask which
// kernel is installed, only what it is known to be: a built-in type declares
// its traits and offers its own sweeps; a user's std::function and a Python
// kernel are "nothing known", beyond what trans_sym_flag declares.
//
// The types themselves live in the layer above; this layer finds them inside
// a std::function through builtin_kernel, defined beside the list of
// built-in types (src/kernels/builtin_kernels.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace zorlo {

struct KernelTraits {
  // K(x, y) = f(x - y).
  bool translation_invariant = false;
  // K(x, y) = f(|x - y|), formed from the squared distance, so that
  // K(x, y) = K(y, x) value for value.
  bool radial = false;
  // K(s x, s y) = s^homogeneity_degree K(x, y) for s > 0.
  bool homogeneous = false;
  double homogeneity_degree = 0;
  // Not finite at x = y.
  bool singular_at_zero = false;
  // Forms |x - y|^2 in T, which must stay finite and nonzero for every pair
  // of distinct points of the solve.
  bool squares_distance = false;
  // Offers the block sweeps of BuiltinKernel (exact and fast), and the
  // solvers' cost models know its pair cost.
  bool vectorised_sweep = false;
  // Offers a sweep of sources = targets that adds each pair's term to both.
  bool mutual_sweep = false;
  // Has an analytic gradient, used when none is installed.
  bool analytic_gradient = false;

  bool homogeneous_of_degree(double degree) const {
    return homogeneous && homogeneity_degree == degree;
  }
};

// acc[i] += w_j * K(x_i, y_j) for a block of targets (axis-major) and the
// sources y_j, j < count (point-major); weight may be null (unit weights).
// The layout is that of direct_sum.hpp's target blocks.
template <typename T, unsigned D>
using BlockSweep = void (*)(const T* block_targets, const T* source_coordinates, const T* weight,
                            std::size_t count, T* acc);

template <typename T, unsigned D>
class BuiltinKernel {
 public:
  using Point = std::array<T, D>;
  using Gradient = std::function<Point(const Point&, const Point&)>;

  virtual ~BuiltinKernel() = default;

  virtual const KernelTraits& traits() const = 0;
  // Its name, the name of its one parameter (null: it takes none) and the
  // parameter's value, as set_kernel takes them.
  virtual const char* name() const = 0;
  virtual const char* parameter_name() const = 0;
  virtual double parameter() const = 0;
  // K(x, y) by the kernel's formula.
  virtual T value(const Point& x, const Point& y) const = 0;
  // out[j] = K(x, ys[j]) for j < count, as value() gives them.
  virtual void row(const Point& x, const Point* ys, std::size_t count, T* out) const = 0;
  // out[j] = K(x, points[indices[j]]) for j < count, as value() gives them.
  virtual void gathered_row(const Point& x, const Point* points, const unsigned int* indices,
                            std::size_t count, T* out) const = 0;
  // Its analytic gradient grad_x K(x, y); empty without analytic_gradient.
  virtual Gradient gradient() const = 0;
  // With vectorised_sweep: the sweep whose values are those of value()
  // (exact) and the fastest one of this processor (fast), which may differ
  // by rounding; skip_coincident drops a target equal to the source. Null
  // without vectorised_sweep.
  virtual BlockSweep<T, D> exact_sweep(bool skip_coincident) const = 0;
  virtual BlockSweep<T, D> fast_sweep(bool skip_coincident) const = 0;
  // The sweep of BlockSweep's contract with the values of value(), for
  // every built-in kernel: a block of targets at once, each adding its terms
  // in increasing j.
  virtual void sum_block(const T* block_targets, const T* source_coordinates, const T* weight,
                         std::size_t count, T* acc, bool skip_coincident) const = 0;
};

// The built-in kernel held by `fn`, null for any other kernel.
template <typename T, unsigned D>
const BuiltinKernel<T, D>* builtin_kernel(
    const std::function<T(const std::array<T, D>&, const std::array<T, D>&)>& fn);

// Whether `gradient` is the analytic gradient of a built-in kernel with
// vectorised sweeps of its own (the direct and near-field gradient sweeps).
template <typename T, unsigned D>
bool gradient_has_vectorised_sweep(
    const std::function<std::array<T, D>(const std::array<T, D>&, const std::array<T, D>&)>&
        gradient);

// The built-in kernel of this name, its parameter read from `parameters`
// (by its name). A name that is not built in, a missing, non-positive or
// infinite parameter and a parameter the kernel does not take are
// std::invalid_argument naming the kernel and what it takes.
template <typename T, unsigned D>
std::function<T(const std::array<T, D>&, const std::array<T, D>&)> builtin_kernel_named(
    const std::string& name, const std::map<std::string, double>& parameters);

// The default kernel 1 / |x - y|.
template <typename T, unsigned D>
std::function<T(const std::array<T, D>&, const std::array<T, D>&)> default_kernel();

}  // namespace zorlo
