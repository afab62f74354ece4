// The Chebyshev order that reaches a requested accuracy: the smallest
// poly_ord whose estimated error of the sums, relative to the sums, is within
// the tolerance.
//
// The estimate looks at the geometry the solve uses. A few targets are
// sampled; for each, the solver lists the far boxes it approximates (with
// how many sources each holds and how far they spread in it, and the sides
// it interpolates), and the probe adds up, box by box, the sources times the
// kernel's interpolation error on that box pair at every order, times a
// credit for how the sources spread (kSpread). The sampled targets' sums of
// |K| over all sources (unit weights) are the scale the errors are judged
// against.
//
// The error of one box pair is probed one axis at a time. Along a line across
// a box it samples the kernel at surrogate_nodes() Chebyshev nodes; the
// Chebyshev coefficients a_k of the polynomial through them (the surrogate)
// bound the error of its order-p interpolant by 2 Σ_{k>p} |a_k|, for every p
// at once. Two extra kernel values off the nodes check the surrogate itself:
// where it misses the kernel, its own error is the least error any order is
// credited with. A pair's error is the sum over axes and over the boxes
// interpolated. Pairs that lie alike (the same box sizes, offset and sides,
// and for packed sources their place) are probed once, at the first place met.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "../core/kernel_eval.hpp"

namespace zorlo {
namespace tolerance {

// Which boxes of a far pair a solver interpolates the kernel over: the source
// box ("tree", "nrnmm", a multipole evaluated at a target), the target box
// (sources taken into local weights) or both (M2L).
enum class Interpolated { source_box, target_box, both_boxes };

// The highest order the probe chooses: (poly_ord + 1)^D nodes per box keep
// one M2L matrix below about 200 MB of doubles in three dimensions.
template <unsigned D>
constexpr unsigned int max_order() {
  return D == 1 ? 32 : D == 2 ? 24 : 16;
}

// The order chosen for a tolerance, and the estimated relative error of the
// sums at it. `met` is false when even the highest order is estimated above
// the tolerance: the order is then max_order and `estimate` what it reaches.
struct OrderChoice {
  unsigned int order = 1;
  double estimate = 0;
  bool met = true;
};

// An axis-aligned box: its lowest corner and side.
template <typename T, unsigned D>
struct Box {
  std::array<T, D> corner;
  T side;
};

// How a far box's sources fill it: how many there are and, per axis, the
// width of the smallest interval that holds them as a share of the box side.
// `centre` is the middle of that interval, as a share of the side from the
// box's lower corner. `mass_span` is, per axis, the width of the interval
// that as many sources spread evenly would need for the spread of these
// (sqrt(12) standard deviations) as a share of the side, and `mass_centre`
// their mean: most sources on one place among a few spread through the box
// span the box, yet their mass sits at that place.
template <unsigned D>
struct Fill {
  double sources = 0;
  std::array<double, D> span{};
  std::array<double, D> centre{};
  std::array<double, D> mass_span = filled<D>(1.0);
  std::array<double, D> mass_centre = filled<D>(0.5);

  template <unsigned E>
  static constexpr std::array<double, E> filled(double v) {
    std::array<double, E> a{};
    for (unsigned k = 0; k < E; ++k) a[k] = v;
    return a;
  }
};

// The smallest box around some points, lowest and highest corner, with
// their number, mean and sum of squared deviations from it per axis (in
// double, merged by Chan's update so that tiny boxes far from the origin
// keep their spread).
template <typename T, unsigned D>
struct Extent {
  std::array<T, D> lowest, highest;
  double count = 0;
  std::array<double, D> mean{}, squares{};

  Extent() {
    lowest.fill(std::numeric_limits<T>::infinity());
    highest.fill(-std::numeric_limits<T>::infinity());
  }
  void add(const std::array<T, D>& x) {
    count += 1;
    for (unsigned k = 0; k < D; ++k) {
      lowest[k] = std::min(lowest[k], x[k]);
      highest[k] = std::max(highest[k], x[k]);
      const double step = double(x[k]) - mean[k];
      mean[k] += step / count;
      squares[k] += step * (double(x[k]) - mean[k]);
    }
  }
  void add(const Extent& other) {
    if (other.count == 0) return;
    const double total = count + other.count;
    for (unsigned k = 0; k < D; ++k) {
      lowest[k] = std::min(lowest[k], other.lowest[k]);
      highest[k] = std::max(highest[k], other.highest[k]);
      const double step = other.mean[k] - mean[k];
      squares[k] += other.squares[k] + step * step * count * other.count / total;
      mean[k] += step * other.count / total;
    }
    count = total;
  }
  // The fill of `sources` points of this extent in the box of lowest
  // corner `corner` and side `side`.
  Fill<D> fill(double sources, const std::array<T, D>& corner, T side) const {
    Fill<D> f;
    f.sources = sources;
    for (unsigned k = 0; k < D; ++k) {
      const double width = double(highest[k]) - double(lowest[k]);
      f.span[k] = width > 0 ? std::min(1.0, width / double(side)) : 0.0;
      f.centre[k] = share(0.5 * (double(lowest[k]) + double(highest[k])), corner[k], side);
      if (count > 0) {
        const double deviation = std::sqrt(12.0 * std::max(0.0, squares[k]) / count);
        f.mass_span[k] = std::isfinite(deviation) ? std::min(f.span[k], deviation / double(side))
                                                  : f.span[k];
        f.mass_centre[k] = share(mean[k], corner[k], side);
      } else {
        f.mass_span[k] = f.span[k];
        f.mass_centre[k] = f.centre[k];
      }
    }
    return f;
  }

 private:
  // Where v lies in the box's side, as a share from the corner, within 0 .. 1.
  static double share(double v, T corner, T side) {
    const double place = (v - double(corner)) / double(side);
    return std::isfinite(place) ? std::min(1.0, std::max(0.0, place)) : 0.5;
  }
};

namespace detail {

// Kernel values along one line: a surrogate of this many nodes resolves the
// kernel well beyond the highest order chosen.
template <unsigned D>
constexpr std::size_t surrogate_nodes() {
  return max_order<D>() + 12;
}

// Targets sampled, and sources summed at most for each sampled target's scale
// (evenly strided, their sum scaled up to all sources).
constexpr std::size_t kSampledTargets = 32;
constexpr std::size_t kScaleSources = 16384;

// Where the probe lines cross each axis, in units of the box side from the
// box's lower corner: off the centre, since through a centre a kernel of the
// distance is even along the crossing axes and odd orders would seem to gain
// nothing.
constexpr double kLinePlaces[3] = {0.8, 0.3, 0.65};

constexpr double kPi = 3.141592653589793;

inline double chebyshev_node(std::size_t j, std::size_t n) {
  return std::cos((2.0 * static_cast<double>(j) + 1.0) / (2.0 * static_cast<double>(n)) * kPi);
}

// T_k at the n first-kind nodes, row k holding T_k(node_0) .. T_k(node_{n-1}).
inline std::vector<double> chebyshev_at_nodes(std::size_t n) {
  std::vector<double> t(n * n);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = 0; j < n; ++j) {
      t[k * n + j] = std::cos(static_cast<double>(k) * (2.0 * static_cast<double>(j) + 1.0) /
                              (2.0 * static_cast<double>(n)) * kPi);
    }
  }
  return t;
}

// Chebyshev coefficients a_0 .. a_{n-1} of the polynomial through the values
// f_j at the n first-kind nodes, given chebyshev_at_nodes(n).
inline std::vector<double> chebyshev_coefficients(const std::vector<double>& f,
                                                  const std::vector<double>& at_nodes) {
  const std::size_t n = f.size();
  std::vector<double> a(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    double sum = 0;
    for (std::size_t j = 0; j < n; ++j) sum += f[j] * at_nodes[k * n + j];
    a[k] = (k == 0 ? 1.0 : 2.0) * sum / static_cast<double>(n);
  }
  return a;
}

// Σ a_k T_k(u) by Clenshaw's recurrence.
inline double chebyshev_series(const std::vector<double>& a, double u) {
  double b1 = 0, b2 = 0;
  for (std::size_t k = a.size(); k-- > 1;) {
    const double b0 = 2 * u * b1 - b2 + a[k];
    b2 = b1;
    b1 = b0;
  }
  return u * b1 - b2 + a[0];
}

// Adds to error[p] (p = 0 .. max_order) the absolute interpolation error at
// order p of the kernel values f at the surrogate nodes, checked by g at the
// two points off the nodes (off_nodes() below). The values carry rounding
// errors of relative size `rounding`: so much of every coefficient and of
// the check is noise, not interpolation error, and is not counted.
// `at_nodes` is chebyshev_at_nodes(f.size()).
inline void add_line_errors(const std::vector<double>& f, const std::array<double, 2>& g,
                            const std::vector<double>& at_nodes, double rounding,
                            std::vector<double>& error) {
  static constexpr double off_nodes[2] = {-0.6180339887498949, 0.7071067811865476};
  const std::vector<double> a = chebyshev_coefficients(f, at_nodes);
  double largest = 0;
  for (double v : f) largest = std::max(largest, std::abs(v));
  for (double v : g) largest = std::max(largest, std::abs(v));
  // A few roundings of the largest value in each coefficient, all of them
  // in the surrogate's value off the nodes.
  const double coefficient_noise = 4 * rounding * largest;
  const double check_noise = static_cast<double>(a.size()) * coefficient_noise;
  double surrogate_error = 0;
  for (std::size_t c = 0; c < 2; ++c) {
    surrogate_error = std::max(surrogate_error, std::abs(chebyshev_series(a, off_nodes[c]) - g[c]));
  }
  bool finite = std::isfinite(surrogate_error) && std::isfinite(largest);
  for (double v : a) finite = finite && std::isfinite(v);
  surrogate_error = std::max(0.0, surrogate_error - check_noise);
  // tail[p]: the coefficients beyond order p, which aliasing folds into the
  // interpolant at most twice over.
  double tail = 0;
  std::vector<double> beyond(a.size() + 1, 0.0);
  for (std::size_t k = a.size(); k-- > 0;) {
    beyond[k] = tail;
    tail += std::max(0.0, std::abs(a[k]) - coefficient_noise);
  }
  for (std::size_t p = 0; p < error.size(); ++p) {
    error[p] += finite ? std::max(2.0 * beyond[std::min(p, a.size() - 1)], surrogate_error)
                       : std::numeric_limits<double>::infinity();
  }
}

// The reference coordinates of one line: the surrogate nodes, then the two
// points off the nodes.
template <unsigned D>
std::vector<double> line_coordinates() {
  constexpr std::size_t n = surrogate_nodes<D>();
  std::vector<double> u(n + 2);
  for (std::size_t j = 0; j < n; ++j) u[j] = chebyshev_node(j, n);
  u[n] = -0.6180339887498949;
  u[n + 1] = 0.7071067811865476;
  return u;
}

template <typename T, unsigned D>
std::array<T, D> inside(const Box<T, D>& box) {
  std::array<T, D> point;
  for (unsigned k = 0; k < D; ++k) {
    point[k] = box.corner[k] + static_cast<T>(kLinePlaces[k]) * box.side;
  }
  return point;
}

}  // namespace detail

// The estimate over sampled targets: add each target and its far boxes, then
// choose. The far boxes are recorded as they are added; the kernel is
// evaluated when an estimate is asked for, every new pair and target scale
// at once through the runner (on the solve's threads), and the pairs' errors
// summed in the order added, so the estimate does not depend on the runner.
template <typename T, unsigned D>
class SumErrorProbe {
 public:
  using Point = std::array<T, D>;
  // Calls body(kernel, i) for every i in 0 .. count - 1, each with the
  // evaluator of the worker it runs on.
  using Body = std::function<void(const KernelEvaluator<T, D>&, std::size_t)>;
  using Runner = std::function<void(std::size_t count, const Body& body)>;

  // With no runner the kernel is evaluated on the calling thread by `kernel`.
  SumErrorProbe(const KernelEvaluator<T, D>& kernel, const std::vector<Point>& source,
                Runner run = {})
      : kernel_(kernel), source_(source), run_(std::move(run)) {}

  // Starts a sampled target, whose scale is Σ |K(x, y_j)| over the sources
  // (non-finite values, such as those of coincident points, left out).
  void add_target(const Point& x) {
    positions_.push_back(x);
    targets_.emplace_back(max_order<D>() + 1, 0.0);
  }

  // One far box of the current target: the sources in source_box, filling
  // it as `fill` says, reach it through the interpolation on `sides`.
  void add_far(const Box<T, D>& target_box, const Box<T, D>& source_box, Interpolated sides,
               const Fill<D>& fill) {
    if (targets_.empty()) return;
    add_far(targets_.size() - 1, target_box, source_box, sides, fill);
  }

  // The same for the sampled target added as the `target`-th.
  void add_far(std::size_t target, const Box<T, D>& target_box, const Box<T, D>& source_box,
               Interpolated sides, const Fill<D>& fill) {
    if (fill.sources == 0 || target >= targets_.size()) return;
    const std::array<double, D> crowded = crowding(fill.sources, fill.span);
    const std::array<double, D> massed = crowding(fill.sources, fill.mass_span);
    bool packed = false, massed_packed = true;
    for (unsigned k = 0; k < D; ++k) {
      packed = packed || crowded[k] >= kPacked;
      massed_packed = massed_packed && massed[k] >= kPacked;
    }
    // Sources packed into part of their box are probed from the middle of
    // their extent; those that span it with most of them packed on one
    // place (along every axis: sources on a surface through the box are
    // packed across it alone), from their mean, and credited by how crowded
    // their mass is.
    const bool by_mass = !packed && massed_packed;
    double credit = 0;
    for (unsigned k = 0; k < D; ++k) {
      credit += kSpread + (1.0 - kSpread) * (by_mass ? massed[k] : crowded[k]);
    }
    const std::array<double, D>* place =
        packed ? &fill.centre : by_mass ? &fill.mass_centre : nullptr;
    added_.push_back({target, pair_of(target_box, source_box, sides, place),
                      fill.sources * credit / D});
  }

  // The smallest order whose estimate is within eps (tolerances below the
  // rounding of T taken at that rounding); with no far box every order is
  // exact and 1 is chosen.
  OrderChoice choose(double eps) {
    const double floor = 8.0 * static_cast<double>(std::numeric_limits<T>::epsilon());
    const double target = std::max(eps, floor);
    const std::vector<double> estimate = estimates();
    OrderChoice choice;
    for (unsigned int p = 1; p <= max_order<D>(); ++p) {
      choice = OrderChoice{p, estimate[p], estimate[p] <= target};
      if (choice.met) break;
    }
    return choice;
  }

  // The estimated relative error of the sums at every order 0 .. max_order.
  std::vector<double> estimates() {
    evaluate();
    std::vector<double> estimate(max_order<D>() + 1, 0.0);
    for (std::size_t p = 0; p < estimate.size(); ++p) {
      double squares = 0;
      for (const std::vector<double>& error : targets_) squares += error[p] * error[p];
      estimate[p] = scale_ > 0 ? std::sqrt(squares / scale_)
                               : squares > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      if (std::isnan(estimate[p])) estimate[p] = std::numeric_limits<double>::infinity();
    }
    return estimate;
  }

 private:
  // The probed sum takes every source at the probed place of its box, with
  // errors of one sign; sources spread through their boxes err less and
  // partly cancel. Measured against the sums of bench/bench_tolerance.py and
  // the clustered points of the tests: for such sources the probe is 6 to 60
  // times the error reached in one and two dimensions, so they are counted
  // with an eighth of it; in three, where every box pair has more sources
  // and the errors of a box's sources cancel more, 40 to 400 times (uniform
  // 3-D points chose order 6 at 1e-6 and reached 1e-8), so a sixteenth (a
  // thirty-second let 1 % of the sources on one box corner reach 2 eps).
  // Sources crowded into part of their box earn less of this credit, down
  // to none (crowding() below): a small cube of sources among uniform
  // targets reached up to 12 times eps with the eighth for every box, and
  // stays below a third of eps so (bench/README.md, --probe).
  static constexpr double kSpread = D == 3 ? 0.0625 : 0.125;

  // How crowded a box's sources are along each axis, from 0 (spread as far
  // as that many sources placed at random would be) to 1 (all on one
  // place). Along a crowded axis the sources neither cancel nor err less
  // than the probed place, so the share of the probed error they are
  // counted with rises from kSpread to all of it.
  static std::array<double, D> crowding(double sources, const std::array<double, D>& span) {
    std::array<double, D> crowded{};
    // One source alone says nothing of how they lie.
    if (sources <= 1) return crowded;
    const double expected = (sources - 1) / (sources + 1);
    for (unsigned k = 0; k < D; ++k) crowded[k] = 1.0 - std::min(1.0, span[k] / expected);
    return crowded;
  }

  // Sources this crowded along some axis are packed: the probe's usual place
  // in their box may lie farther from the targets than they do, so the pair
  // is probed from the middle of the sources (to a sixteenth of the side) to
  // the place of the target box nearest it, where the targets err most.
  static constexpr double kPacked = 0.5;

  // A box pair as probed: the first pair met of those that lie alike, with
  // the absolute interpolation error at every order once evaluated.
  struct Pair {
    Box<T, D> target_box, source_box;
    Interpolated sides;
    bool packed;
    std::array<double, D> place;  // where packed sources lie, as shares of the side
    std::vector<double> error;
  };

  // A far box added: its target, its pair and the sources it is counted with.
  struct Added {
    std::size_t target, pair;
    double counted;
  };

  // The pair that a pair placed as this one is probed as; `packed` where
  // packed sources lie (as shares of the side), null otherwise.
  std::size_t pair_of(const Box<T, D>& target_box, const Box<T, D>& source_box,
                      Interpolated sides, const std::array<double, D>* packed) {
    const double unit = std::min(double(target_box.side), double(source_box.side));
    std::vector<long long> key{static_cast<long long>(sides),
                               whole(std::log2(double(target_box.side))),
                               whole(std::log2(double(source_box.side)))};
    for (unsigned k = 0; k < D; ++k) {
      key.push_back(whole((double(source_box.corner[k]) - double(target_box.corner[k])) / unit));
      key.push_back(packed ? std::llround((*packed)[k] * 16) : -1);
    }
    const auto found = pairs_.find(key);
    if (found != pairs_.end()) return found->second;
    Pair pair{target_box, source_box, sides, packed != nullptr, {}, {}};
    if (packed) pair.place = *packed;
    pair_list_.push_back(std::move(pair));
    return pairs_.emplace(std::move(key), pair_list_.size() - 1).first->second;
  }

  // Evaluates the pairs and target scales not yet evaluated, then adds the
  // far boxes added since, in the order added.
  void evaluate() {
    const std::size_t first_pair = probed_pairs_, first_target = scales_.size();
    scales_.resize(positions_.size(), 0.0);
    const std::size_t pairs = pair_list_.size() - first_pair;
    run(pairs + (positions_.size() - first_target),
        [&](const KernelEvaluator<T, D>& kernel, std::size_t i) {
          if (i < pairs) {
            probe(kernel, pair_list_[first_pair + i]);
          } else {
            const std::size_t t = first_target + (i - pairs);
            scales_[t] = scale_of(kernel, positions_[t]);
          }
        });
    probed_pairs_ = pair_list_.size();
    for (std::size_t t = first_target; t < scales_.size(); ++t) scale_ += scales_[t] * scales_[t];
    for (const Added& a : added_) {
      const std::vector<double>& error = pair_list_[a.pair].error;
      std::vector<double>& sum = targets_[a.target];
      for (std::size_t p = 0; p < sum.size(); ++p) sum[p] += a.counted * error[p];
    }
    added_.clear();
  }

  void run(std::size_t count, const Body& body) const {
    if (count == 0) return;
    if (run_) {
      run_(count, body);
      return;
    }
    for (std::size_t i = 0; i < count; ++i) body(kernel_, i);
  }

  // A target's scale, its sources evenly strided and their sum scaled up to
  // all sources.
  double scale_of(const KernelEvaluator<T, D>& kernel, const Point& x) const {
    const std::size_t count = std::min(source_.size(), detail::kScaleSources);
    std::vector<Point> sampled(count);
    for (std::size_t j = 0; j < count; ++j) sampled[j] = source_[j * source_.size() / count];
    std::vector<T> values(count);
    kernel.row(x, sampled.data(), count, values.data());
    double scale = 0;
    for (T v : values) {
      if (std::isfinite(v)) scale += std::abs(static_cast<double>(v));
    }
    return scale * static_cast<double>(source_.size()) / static_cast<double>(count);
  }

  // The absolute interpolation error at every order of the kernel on `pair`.
  static void probe(const KernelEvaluator<T, D>& kernel, Pair& pair) {
    const Box<T, D>& target_box = pair.target_box;
    const Box<T, D>& source_box = pair.source_box;
    std::vector<double> error(max_order<D>() + 1, 0.0);
    Point target_point = detail::inside(target_box);
    Point source_point = detail::inside(source_box);
    if (pair.packed) {
      for (unsigned k = 0; k < D; ++k) {
        const double place = std::round(pair.place[k] * 16) / 16;
        source_point[k] = source_box.corner[k] + static_cast<T>(place) * source_box.side;
        target_point[k] = std::min(std::max(source_point[k], target_box.corner[k]),
                                   static_cast<T>(target_box.corner[k] + target_box.side));
      }
    }
    if (pair.sides != Interpolated::target_box) {
      add_box_errors(kernel, source_box, source_point, target_point, false, error);
    }
    if (pair.sides != Interpolated::source_box) {
      add_box_errors(kernel, target_box, target_point, source_point, true, error);
    }
    pair.error = std::move(error);
  }

  // A key component: v rounded, or one value for everything not finite
  // (boxes whose side underflowed).
  static long long whole(double v) {
    return std::isfinite(v) && std::abs(v) < 1e15 ? std::llround(v) : -(1LL << 62);
  }

  // The errors of the D lines across `box` through `moving`, the other point
  // of the pair fixed.
  static void add_box_errors(const KernelEvaluator<T, D>& kernel, const Box<T, D>& box,
                             const Point& moving, const Point& fixed, bool moves_target,
                             std::vector<double>& error) {
    static const std::vector<double> u = detail::line_coordinates<D>();
    constexpr std::size_t n = detail::surrogate_nodes<D>();
    static const std::vector<double> at_nodes = detail::chebyshev_at_nodes(n);
    std::vector<Point> points(D * u.size(), moving);
    for (unsigned k = 0; k < D; ++k) {
      for (std::size_t j = 0; j < u.size(); ++j) {
        points[k * u.size() + j][k] = box.corner[k] + static_cast<T>((u[j] + 1.0) * 0.5) * box.side;
      }
    }
    std::vector<T> out(points.size());
    if (moves_target) {
      kernel.matrix(points.data(), points.size(), &fixed, 1, out.data());
    } else {
      kernel.row(fixed, points.data(), points.size(), out.data());
    }
    for (unsigned k = 0; k < D; ++k) {
      const T* line = out.data() + k * u.size();
      detail::add_line_errors(std::vector<double>(line, line + n), {double(line[n]), double(line[n + 1])},
                              at_nodes, double(std::numeric_limits<T>::epsilon()), error);
    }
  }

  const KernelEvaluator<T, D>& kernel_;
  const std::vector<Point>& source_;
  Runner run_;
  double scale_ = 0;  // Σ over the evaluated targets of their scale squared
  std::vector<Point> positions_;              // the sampled targets
  std::vector<double> scales_;                // the scales evaluated, in the order added
  std::vector<std::vector<double>> targets_;  // per sampled target, the error at every order
  std::map<std::vector<long long>, std::size_t> pairs_;  // into pair_list_
  std::vector<Pair> pair_list_;
  std::size_t probed_pairs_ = 0;  // pair_list_'s pairs evaluated
  std::vector<Added> added_;      // far boxes not yet summed
};

// The targets sampled: up to kSampledTargets, evenly spread over the input order.
inline std::vector<std::size_t> sampled_targets(std::size_t M) {
  const std::size_t count = std::min(M, detail::kSampledTargets);
  std::vector<std::size_t> index(count);
  for (std::size_t s = 0; s < count; ++s) index[s] = s * M / count;
  return index;
}

}  // namespace tolerance
}  // namespace zorlo
