// The box grid of the fast solvers and the Chebyshev operators on it: the
// bounding cube, box numbering, point location, near and interaction lists,
// and P2M, L2P, M2M, L2L, M2L, M2P.
//
// Every operator checks the sizes of the containers it is given before it
// changes anything, so that no input can make it read or write outside them;
// the size errors of M2M and L2L are fatal, the others throw
// std::invalid_argument naming the argument.
#include "zorlo.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "batched_transfer.hpp"
#include "direct_sum.hpp"
#include "fatal.hpp"
#include "kernel_eval.hpp"
#include "math.hpp"

namespace zorlo {

namespace {

constexpr const char* kPath = "src/fmm_core";

// Linear box indices are 32-bit ints (get_ind_of_box_ind), which bounds the
// boxes of a level.
constexpr std::uint64_t kMaxBoxes = INT_MAX;
// Node counts are passed to dot as unsigned int.
constexpr std::uint64_t kMaxNodes = UINT_MAX;

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

std::string str(std::uint64_t value) { return std::to_string(value); }

// base^exponent in 64 bits; false when it overflows.
bool power_fits(std::uint64_t base, unsigned exponent, std::uint64_t& result) {
  result = 1;
  for (unsigned k = 0; k < exponent; ++k) {
    if (base != 0 && result > UINT64_MAX / base) return false;
    result *= base;
  }
  return true;
}

bool product_fits(std::uint64_t a, std::uint64_t b, std::uint64_t& result) {
  if (a != 0 && b > UINT64_MAX / a) return false;
  result = a * b;
  return true;
}

// n = poly_ord + 1, the order SChebyshev takes as an int.
int nodes_per_axis(const char* op, unsigned int poly_ord) {
  const std::uint64_t n = std::uint64_t(poly_ord) + 1;
  if (n > std::uint64_t(INT_MAX)) {
    refuse(std::string(op) + ": poly_ord = " + str(poly_ord) +
           " asks for more Chebyshev nodes per axis than an int holds");
  }
  return static_cast<int>(n);
}

// m^D boxes of a level, refused when the linear index would not fit.
template <unsigned D>
std::size_t box_count(const char* op, const char* name, std::uint64_t m) {
  std::uint64_t boxes = 0;
  if (!power_fits(m, D, boxes) || boxes > kMaxBoxes) {
    refuse(std::string(op) + ": " + name + " = " + str(m) + " boxes per side gives more than " +
           str(kMaxBoxes) + " boxes");
  }
  return static_cast<std::size_t>(boxes);
}

// The interaction list is defined for an even number of boxes per side (the
// levels are powers of two) and for m = 1; with any other odd m its
// candidates leave the grid.
void require_even(const char* op, std::uint64_t m) {
  if (m > 1 && m % 2 != 0) {
    refuse(std::string(op) + ": m = " + str(m) +
           " boxes per side; the level hierarchy needs an even m (or 1)");
  }
}

template <typename T>
void require_box_sizes(const char* op, const char* name, const std::vector<std::vector<T>>& w,
                       std::size_t boxes, std::size_t nodes) {
  if (w.size() != boxes) {
    refuse(std::string(op) + ": " + name + " hold " + str(w.size()) + " boxes, expected " +
           str(boxes));
  }
  for (std::size_t b = 0; b < w.size(); ++b) {
    if (w[b].size() != nodes) {
      refuse(std::string(op) + ": " + name + " of box " + str(b) + " hold " +
             str(w[b].size()) + " entries, expected " + str(nodes) + " (one per node)");
    }
  }
}

// The weights read and the weights written must be different containers:
// resizing the output would otherwise change the input under the operator.
inline void require_distinct(const char* op, const void* input, const void* output) {
  if (input == output) {
    refuse(std::string(op) + ": the input and output weights are the same container");
  }
}

// Row-major linear index of a multi-index, last axis fastest, in unsigned
// 32-bit arithmetic (the same value as the int formula wherever that one is
// defined).
template <unsigned D, typename U>
unsigned int linear_index(const std::array<U, D>& box, unsigned int m) {
  unsigned int index = static_cast<unsigned int>(box[0]);
  for (unsigned k = 1; k < D; ++k) index = index * m + static_cast<unsigned int>(box[k]);
  return index;
}

template <unsigned D>
std::array<unsigned int, D> multi_index(unsigned int index, unsigned int m) {
  std::array<unsigned int, D> box;
  for (unsigned k = D; k-- > 0;) {
    box[k] = index % m;
    index /= m;
  }
  return box;
}

// The point-location rule on one axis: box b = min(m - 1, trunc(t)) and the
// reference coordinate u = 2 (t - b) - 1 clamped to [-1, 1]. Returns false
// for a coordinate below the grid (trunc(t) < 0) or not a number, which have
// no box; coordinates beyond the upper face fall into box m - 1 with u = 1.
template <typename T>
bool locate(T x, T origin, T h, int m, int& box, T& u) {
  const T t = (x - origin) / h;
  if (!(t > T(-1))) return false;
  // 2^31 is exact in float and double; below it trunc(t) fits an int.
  box = t < T(2147483648.0) ? std::min(m - 1, static_cast<int>(t)) : m - 1;
  u = T(2) * (t - static_cast<T>(box)) - T(1);
  if (u > T(1)) u = T(1);
  if (u < T(-1)) u = T(-1);
  return true;
}

template <typename T, unsigned D>
[[noreturn]] void refuse_point(const char* op, const char* name, std::size_t i,
                               const std::array<T, D>& point) {
  std::string text = std::string(op) + ": " + name + " " + str(i) + " (";
  for (unsigned k = 0; k < D; ++k) text += (k ? ", " : "") + std::to_string(double(point[k]));
  refuse(text + ") lies outside the cube or is not finite");
}

// The n one-axis Chebyshev nodes, descending from cos(pi / (2n)).
template <typename T>
std::vector<T> chebyshev_nodes(int n) {
  std::vector<T> xi(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    const double angle = (2.0 * k + 1.0) / (2.0 * n) * 3.141592653589793;
    xi[static_cast<std::size_t>(k)] = static_cast<T>(std::cos(angle));
  }
  return xi;
}

// The node list seen one axis at a time: the distinct coordinates on each
// axis and, for every node, which of them it has. A Chebyshev node list has n
// values per axis, so a factor S_n(., xi_{j,k}) is computed once per value
// instead of once per node. Values are told apart by their bits, so every
// factor is computed from exactly the coordinate the node holds.
template <typename T, unsigned D>
struct AxisValues {
  std::array<std::vector<T>, D> values;
  std::vector<unsigned int> which;  // node j, axis k -> which[j * D + k]

  explicit AxisValues(const std::vector<std::array<T, D>>& nodes) : which(nodes.size() * D) {
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      for (unsigned k = 0; k < D; ++k) {
        std::vector<T>& axis = values[k];
        std::size_t a = 0;
        while (a < axis.size() && std::memcmp(&axis[a], &nodes[j][k], sizeof(T)) != 0) ++a;
        if (a == axis.size()) axis.push_back(nodes[j][k]);
        which[j * D + k] = static_cast<unsigned int>(a);
      }
    }
  }
};

// S_n between the distinct node values of one axis and a point's reference
// coordinate u, by the operations of SChebyshev: T_k of every node value is
// computed once, and T_k(u) once per point (one acos for all k), so each
// factor equals the SChebyshev value bit for bit at a fraction of the cost.
// The callers' clamp keeps u in [-1, 1], where SChebyshev's checks pass.
template <typename T>
class InterpolationFactors {
 public:
  InterpolationFactors(int n, const std::vector<T>& values)
      : n_(n), values_(values.size()), node_(values.size() * n), point_(n) {
    for (std::size_t a = 0; a < values_; ++a)
      for (int k = 1; k < n; ++k) node_[a * n + k] = chebyshev(k, values[a]);
  }

  // out[a] = S_n(value a, u) when node_first, else S_n(u, value a).
  void evaluate(T u, bool node_first, T* out) {
    const T angle = static_cast<T>(std::acos(static_cast<double>(u)));
    for (int k = 1; k < n_; ++k) point_[k] = static_cast<T>(std::cos(static_cast<double>(k * angle)));
    const T first = T(1) / static_cast<T>(n_);
    const T c = static_cast<T>(2.0 / n_);
    for (std::size_t a = 0; a < values_; ++a) {
      const T* node = node_.data() + a * n_;
      T s = first;
      for (int k = 1; k < n_; ++k) {
        const T x = node_first ? node[k] : point_[k];
        const T y = node_first ? point_[k] : node[k];
        s = s + y * (c * x);
      }
      out[a] = s;
    }
  }

 private:
  static T chebyshev(int k, T x) {
    const T angle = static_cast<T>(std::acos(static_cast<double>(x)));
    return static_cast<T>(std::cos(static_cast<double>(k * angle)));
  }

  int n_;
  std::size_t values_;
  std::vector<T> node_;   // T_k(value a) at a * n + k
  std::vector<T> point_;  // T_k(u)
};

// The interpolation weights of one point for every node of the node list:
// the product over the axes of S_n between the node's coordinate and the
// point's reference coordinate, factors multiplied in axis order from 1.
// `node_first` selects the argument order S_n(node, u) (P2M) or S_n(u, node)
// (L2P).
template <typename T, unsigned D>
class NodeInterpolation {
 public:
  NodeInterpolation(int n, const std::vector<std::array<T, D>>& nodes, bool node_first)
      : axes_(nodes), node_first_(node_first) {
    for (unsigned k = 0; k < D; ++k) {
      factor_[k].resize(axes_.values[k].size());
      axis_.emplace_back(n, axes_.values[k]);
    }
  }

  // out[j] = weight of node j for the point with reference coordinate u.
  void evaluate(const std::array<T, D>& u, T* out) {
    for (unsigned k = 0; k < D; ++k) axis_[k].evaluate(u[k], node_first_, factor_[k].data());
    const std::size_t N = axes_.which.size() / D;
    for (std::size_t j = 0; j < N; ++j) {
      T p = T(1);
      for (unsigned k = 0; k < D; ++k) p = p * factor_[k][axes_.which[j * D + k]];
      out[j] = p;
    }
  }

 private:
  AxisValues<T, D> axes_;
  bool node_first_;
  std::array<std::vector<T>, D> factor_;
  std::vector<InterpolationFactors<T>> axis_;
};

// The parent of child box c on a level of m boxes per side, as a linear
// index on the level of m / 2 boxes per side, and the child's position e in
// it (one bit per axis, the last axis least significant).
template <unsigned D>
unsigned int parent_box(unsigned int c, unsigned int m, std::size_t& e) {
  const std::array<unsigned int, D> box = multi_index<D>(c, m);
  std::array<unsigned int, D> up;
  e = 0;
  for (unsigned k = 0; k < D; ++k) {
    up[k] = box[k] / 2;
    e = 2 * e + box[k] % 2;
  }
  return linear_index<D>(up, m / 2);
}

// The linear box index and reference coordinate of every point on a level
// of m boxes of side h; a point with no box is refused before any output of
// the calling operator changes.
template <typename T, unsigned D>
void locate_points(const char* op, const char* name, const std::vector<std::array<T, D>>& points,
                   const std::array<T, D>& origin, T h, int m, std::vector<unsigned int>& box_of,
                   std::vector<std::array<T, D>>& reference) {
  box_of.resize(points.size());
  reference.resize(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::array<int, D> box;
    for (unsigned k = 0; k < D; ++k) {
      if (!locate(points[i][k], origin[k], h, m, box[k], reference[i][k])) {
        refuse_point<T, D>(op, name, i, points[i]);
      }
    }
    box_of[i] = linear_index<D>(box, static_cast<unsigned int>(m));
  }
}

// One axis of the interaction list of box b with m boxes per side: the
// children 2 plo .. 2 phi + 1 of the parent's neighbour range plo .. phi,
// with the halving and the comparison with m / 2 in the arithmetic of U.
// Candidate coordinates are formed in 64 bits, so no input overflows.
template <typename U>
void candidate_range(U b, int m, std::int64_t& lo, std::int64_t& hi) {
  const U half = static_cast<U>(m / 2);
  const U p = static_cast<U>(b / U(2));
  const U plo = b >= U(2) ? static_cast<U>(p - U(1)) : p;
  const U phi = static_cast<U>(p + U(1)) < half ? static_cast<U>(p + U(1)) : p;
  lo = 2 * static_cast<std::int64_t>(plo);
  hi = 2 * static_cast<std::int64_t>(phi) + 1;
}

template <unsigned D, typename U>
void interaction_list(const std::array<U, D>& box, int m, std::vector<unsigned int>& list) {
  list.clear();
  std::array<std::int64_t, D> lo, hi;
  for (unsigned k = 0; k < D; ++k) candidate_range(box[k], m, lo[k], hi[k]);
  std::array<std::int64_t, D> c = lo;
  while (true) {
    std::int64_t separation = 0;
    for (unsigned k = 0; k < D; ++k) {
      const std::int64_t d = c[k] - static_cast<std::int64_t>(box[k]);
      separation = std::max(separation, d < 0 ? -d : d);
    }
    if (separation > 1) list.push_back(linear_index<D>(c, static_cast<unsigned int>(m)));
    unsigned k = D;
    while (k-- > 0) {
      if (c[k] < hi[k]) {
        ++c[k];
        break;
      }
      c[k] = lo[k];
    }
    if (k > D) break;  // every axis wrapped around
  }
}

// y += A x for an N x N row-major A: the full matvec with alpha = beta = 1,
// whose scalings by 1 are exact, term by term in the same order.
template <typename T>
void add_matvec(std::size_t N, const T* A, const T* x, T* y) {
  for (std::size_t r = 0; r < N; ++r) {
    const T* row = A + r * N;
    T sum = y[r];
    for (std::size_t s = 0; s < N; ++s) sum += row[s] * x[s];
    y[r] = sum;
  }
}

// Transfer table of M2M (m2m = true: C[h][l][e] = prod S_n(xi_l, child node
// h in parent coordinates)) or L2L (C[f][i][e] = prod S_n(child node i in
// parent coordinates, xi_f)), stored as table[(e * N + from) * N + to], from
// being the node whose weight moves and to the node that receives it. Each
// entry is the product over the axes from the last to the first; each
// one-axis factor is computed once.
template <typename T, unsigned D>
std::vector<T> transfer_table(const char* op, int n, const std::vector<std::array<T, D>>& nodes,
                              bool m2m) {
  const std::size_t N = nodes.size();
  constexpr std::size_t children = std::size_t(1) << D;
  std::uint64_t entries = 0;
  if (!product_fits(N, N, entries) || !product_fits(entries, children, entries) ||
      entries > std::vector<T>().max_size()) {
    refuse(std::string(op) + ": a node list of " + str(N) + " nodes gives too large a table");
  }
  const AxisValues<T, D> axes(nodes);
  // factor[k][(bit * nk + a_to) * nk + a_from] for the n_k values of axis k.
  std::array<std::vector<T>, D> factor;
  for (unsigned k = 0; k < D; ++k) {
    const std::vector<T>& v = axes.values[k];
    const std::size_t nk = v.size();
    factor[k].resize(2 * nk * nk);
    for (unsigned bit = 0; bit < 2; ++bit) {
      for (std::size_t to = 0; to < nk; ++to) {
        for (std::size_t from = 0; from < nk; ++from) {
          T value;
          if (m2m) {
            const T inside = (v[from] + T(2 * bit) - T(1)) / T(2);
            value = SChebyshev(n, v[to], inside);
          } else {
            const T inside = (v[to] + T(2 * bit) - T(1)) / T(2);
            value = SChebyshev(n, inside, v[from]);
          }
          factor[k][(bit * nk + to) * nk + from] = value;
        }
      }
    }
  }
  std::vector<T> table(static_cast<std::size_t>(entries));
  for (std::size_t e = 0; e < children; ++e) {
    for (std::size_t to = 0; to < N; ++to) {
      for (std::size_t from = 0; from < N; ++from) {
        T product = T(1);
        for (unsigned k = D; k-- > 0;) {
          const std::size_t nk = axes.values[k].size();
          const std::size_t bit = (e >> (D - 1 - k)) & 1;
          product = product * factor[k][(bit * nk + axes.which[to * D + k]) * nk +
                                        axes.which[from * D + k]];
        }
        table[(e * N + from) * N + to] = product;
      }
    }
  }
  return table;
}

// to[b] += from[a] * table[a * N + b] for a = 0 .. N - 1 in increasing order:
// every entry of `to` receives its terms in the order of the definition.
// Blocks of eight entries of `to` stay in registers while a runs, and each
// block reads contiguous pieces of the table rows, so the loop vectorises.
template <typename T>
void add_transfer(std::size_t N, const T* table, const T* from, T* to) {
  add_transfer_batch<T>(N, table, &from, &to, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Bounding cube and box grid

template <typename T, unsigned D>
void ZORLO<T, D>::get_minmax(const PointSet& target, const PointSet& source, Point& min,
                             Point& max) const {
  if (!target.empty()) {
    min = max = target[0];
  } else if (!source.empty()) {
    min = max = source[0];
  } else {
    return;
  }
  for (const PointSet* set : {&target, &source}) {
    for (const Point& x : *set) {
      for (unsigned k = 0; k < D; ++k) {
        if (min[k] > x[k]) min[k] = x[k];
        if (x[k] > max[k]) max[k] = x[k];
      }
    }
  }
}

template <typename T, unsigned D>
void ZORLO<T, D>::get_origin_and_length(const PointSet& target, const PointSet& source,
                                        Point& origin, T& length) const {
  if (target.empty() && source.empty()) {
    refuse("get_origin_and_length: target and source are both empty");
  }
  for (const PointSet* set : {&target, &source}) {
    for (std::size_t i = 0; i < set->size(); ++i) {
      for (unsigned k = 0; k < D; ++k) {
        if (!std::isfinite((*set)[i][k])) {
          refuse_point<T, D>("get_origin_and_length", set == &target ? "target" : "source", i,
                             (*set)[i]);
        }
      }
    }
  }
  Point min{}, max{};
  get_minmax(target, source, min, max);
  T L = T(0);
  for (unsigned k = 0; k < D; ++k) L = std::max(L, max[k] - min[k]);
  if (!std::isfinite(L)) {
    refuse("get_origin_and_length: the extent of the points overflows the value type");
  }
  // All points at one place: a cube of side 1 centred on it, so that boxes
  // keep a positive side and every point a box.
  if (L == T(0)) L = T(1);
  for (unsigned k = 0; k < D; ++k) origin[k] = (max[k] + min[k]) * T(0.5) - L * T(0.5);
  length = L;
}

template <typename T, unsigned D>
int ZORLO<T, D>::get_ind_of_box_ind(const std::array<int, D>& box, int m) const {
  return static_cast<int>(linear_index<D>(box, static_cast<unsigned int>(m)));
}

template <typename T, unsigned D>
std::array<unsigned int, D> ZORLO<T, D>::get_box_ind_of_ind(unsigned int index, int m) const {
  if (m < 1) refuse("get_box_ind_of_ind: m = " + std::to_string(m) + " must be at least 1");
  return multi_index<D>(index, static_cast<unsigned int>(m));
}

template <typename T, unsigned D>
std::vector<unsigned int> ZORLO<T, D>::exact_calc_box_indices(const std::array<int, D>& box,
                                                              int m) const {
  std::array<std::int64_t, D> lo, hi;
  for (unsigned k = 0; k < D; ++k) {
    const std::int64_t b = box[k];
    lo[k] = b > 0 ? b - 1 : b;
    hi[k] = b + 1 < m ? b + 1 : b;
  }
  std::vector<unsigned int> list;
  std::array<std::int64_t, D> c = lo;
  while (true) {
    list.push_back(linear_index<D>(c, static_cast<unsigned int>(m)));
    unsigned k = D;
    while (k-- > 0) {
      if (c[k] < hi[k]) {
        ++c[k];
        break;
      }
      c[k] = lo[k];
    }
    if (k > D) break;
  }
  return list;
}

template <typename T, unsigned D>
template <typename U>
std::vector<unsigned int> ZORLO<T, D>::multipole_calc_box_indices(const std::array<U, D>& box,
                                                                  int m) const {
  std::vector<unsigned int> list;
  interaction_list<D>(box, m, list);
  return list;
}

// ---------------------------------------------------------------------------
// Particle to multipole, local to particle

template <typename T, unsigned D>
void ZORLO<T, D>::P2M(const std::vector<T>& source_weight, const PointSet& source, int m,
                      const Point& origin, T h, BoxLists& box_particles, BoxWeights& multipole,
                      PointSet& nodes) const {
  const int n = nodes_per_axis("P2M", poly_ord);
  std::uint64_t node_total = 0;
  if (!power_fits(std::uint64_t(n), D, node_total) || node_total > kMaxNodes) {
    refuse("P2M: poly_ord = " + str(poly_ord) + " gives more than " + str(kMaxNodes) +
           " nodes per box");
  }
  const std::size_t N = static_cast<std::size_t>(node_total);
  if (m < 1) refuse("P2M: m = " + std::to_string(m) + " must be at least 1");
  const std::size_t B = box_count<D>("P2M", "m", std::uint64_t(m));
  if (source_weight.size() != source.size()) {
    refuse("P2M: source_weight holds " + str(source_weight.size()) + " entries for " +
           str(source.size()) + " sources");
  }
  for (std::size_t b = 0; b < std::min(B, box_particles.size()); ++b) {
    for (unsigned int s : box_particles[b]) {
      if (s >= source.size()) {
        refuse("P2M: box particle list " + str(b) + " holds source index " + str(s) +
               " beyond the " + str(source.size()) + " sources");
      }
    }
  }

  // Locate every source before any output changes.
  std::vector<unsigned int> box_of;
  PointSet reference;
  locate_points<T, D>("P2M", "source", source, origin, h, m, box_of, reference);

  multipole.resize(B);
  for (std::vector<T>& w : multipole) w.resize(N);
  box_particles.resize(B);
  const std::vector<T> xi = chebyshev_nodes<T>(n);
  nodes.resize(N);
  for (std::size_t j = 0; j < N; ++j) {
    std::size_t rest = j;
    for (unsigned k = D; k-- > 0;) {
      nodes[j][k] = xi[rest % static_cast<std::size_t>(n)];
      rest /= static_cast<std::size_t>(n);
    }
  }
  for (std::size_t s = 0; s < source.size(); ++s) {
    box_particles[box_of[s]].push_back(static_cast<unsigned int>(s));
  }

  NodeInterpolation<T, D> interpolation(n, nodes, true);
  std::vector<T> f(N);
  const PollCounter poll(interrupt_poll);
  for (std::size_t b = 0; b < B; ++b) {
    T* w = multipole[b].data();
    poll(box_particles[b].size() * N);
    for (unsigned int s : box_particles[b]) {
      interpolation.evaluate(reference[s], f.data());
      const T weight = source_weight[s];
      for (std::size_t j = 0; j < N; ++j) w[j] += f[j] * weight;
    }
  }
}

template <typename T, unsigned D>
void ZORLO<T, D>::L2P(const PointSet& target, const Point& origin, T L, const PointSet& nodes,
                      const BoxWeights& local, std::vector<T>& ans) const {
  const int n = nodes_per_axis("L2P", poly_ord);
  if (Depth < 1 || Depth > 31) {
    refuse("L2P: Depth = " + std::to_string(Depth) + " must be in 1 .. 31");
  }
  const int m = 1 << (Depth - 1);
  const std::size_t B = box_count<D>("L2P", "2^(Depth - 1)", std::uint64_t(m));
  const std::size_t N = nodes.size();
  if (N > kMaxNodes) refuse("L2P: nodes holds more than " + str(kMaxNodes) + " nodes");
  require_box_sizes("L2P", "local weights", local, B, N);
  if (ans.size() < target.size()) {
    refuse("L2P: ans holds " + str(ans.size()) + " entries for " + str(target.size()) +
           " targets");
  }
  const T h = L / static_cast<T>(m);

  std::vector<unsigned int> box_of;
  PointSet reference;
  locate_points<T, D>("L2P", "target", target, origin, h, m, box_of, reference);
  for (std::size_t i = 0; i < target.size(); ++i) ans[i] = T(0);

  NodeInterpolation<T, D> interpolation(n, nodes, false);
  std::vector<T> f(N);
  const PollCounter poll(interrupt_poll);
  for (std::size_t i = 0; i < target.size(); ++i) {
    poll(N);
    interpolation.evaluate(reference[i], f.data());
    ans[i] += dot(static_cast<unsigned int>(N), local[box_of[i]].data(), f.data());
  }
}

// ---------------------------------------------------------------------------
// Level transfers

template <typename T, unsigned D>
void ZORLO<T, D>::M2M(unsigned int m, const PointSet& nodes, const BoxWeights& child,
                      BoxWeights& parent) const {
  const int n = nodes_per_axis("M2M", poly_ord);
  std::uint64_t child_boxes = 0;
  if (!power_fits(m, D, child_boxes)) {
    refuse("M2M: m = " + str(m) + " boxes per side overflows the box count");
  }
  if (child.size() != child_boxes) {
    fatal(kPath, 302, "size error %zu != %zu\n", child.size(), std::size_t(child_boxes));
  }
  const std::size_t parent_boxes = child.size() >> D;
  // The fatal exit makes the resize that precedes this check unobservable,
  // so it is made only after every check has passed.
  if ((parent_boxes << D) != child.size()) {
    fatal(kPath, 307, "size error %zu != %zu\n", child.size(), parent_boxes << D);
  }
  const std::size_t N = nodes.size();
  require_box_sizes("M2M", "child multipole weights", child, child.size(), N);
  require_distinct("M2M", &child, &parent);

  const std::vector<T> table = transfer_table<T, D>("M2M", n, nodes, true);
  parent.resize(parent_boxes);
  for (std::vector<T>& w : parent) w.assign(N, T(0));
  const PollCounter poll(interrupt_poll);
  for (std::size_t c = 0; c < child.size(); ++c) {
    poll(N * N);
    std::size_t e = 0;
    const unsigned int up = parent_box<D>(static_cast<unsigned int>(c), m, e);
    add_transfer(N, table.data() + e * N * N, child[c].data(), parent[up].data());
  }
}

template <typename T, unsigned D>
void ZORLO<T, D>::L2L(unsigned int m, const PointSet& nodes, const BoxWeights& parent,
                      BoxWeights& child) const {
  const int n = nodes_per_axis("L2L", poly_ord);
  std::uint64_t parent_boxes = 0;
  if (!power_fits(m / 2, D, parent_boxes)) {
    refuse("L2L: m = " + str(m) + " boxes per side overflows the box count");
  }
  if (parent.size() != parent_boxes) {
    fatal(kPath, 514, "size error %zu != %zu\n", parent.size(), std::size_t(parent_boxes));
  }
  require_even("L2L", m);
  const std::size_t N = nodes.size();
  require_box_sizes("L2L", "parent local weights", parent, parent.size(), N);
  require_distinct("L2L", &parent, &child);

  const std::vector<T> table = transfer_table<T, D>("L2L", n, nodes, false);
  child.resize(parent.size() << D);
  for (std::vector<T>& w : child) w.resize(N);
  const PollCounter poll(interrupt_poll);
  for (std::size_t c = 0; c < child.size(); ++c) {
    poll(N * N);
    std::size_t e = 0;
    const unsigned int up = parent_box<D>(static_cast<unsigned int>(c), m, e);
    add_transfer(N, table.data() + e * N * N, parent[up].data(), child[c].data());
  }
}

// ---------------------------------------------------------------------------
// Far-field translation

template <typename T, unsigned D>
void ZORLO<T, D>::M2L(unsigned int m, const Point& origin, T L, const PointSet& nodes,
                      const BoxWeights& multipole, BoxWeights& local) const {
  const std::size_t B = box_count<D>("M2L", "m", m);
  require_even("M2L", m);
  const std::size_t N = nodes.size();
  std::uint64_t matrix_size = 0;
  if (!product_fits(N, N, matrix_size) || matrix_size > std::vector<T>().max_size()) {
    refuse("M2L: a node list of " + str(N) + " nodes gives too large a matrix");
  }
  require_box_sizes("M2L", "multipole weights", multipole, B, N);
  require_distinct("M2L", &multipole, &local);

  const T h = L / static_cast<T>(m);
  local.resize(multipole.size());
  for (std::vector<T>& w : local) w.resize(N);
  const KernelEvaluator<T, D> kernel(fn, interrupt_poll);
  // Node offsets inside a box, in units of the box side.
  PointSet inside(N);
  for (std::size_t j = 0; j < N; ++j) {
    for (unsigned k = 0; k < D; ++k) inside[j][k] = (nodes[j][k] + T(1)) / T(2);
  }
  auto node_positions = [&](const std::array<unsigned int, D>& box, PointSet& position) {
    for (std::size_t j = 0; j < N; ++j) {
      for (unsigned k = 0; k < D; ++k) {
        position[j][k] = origin[k] + (static_cast<T>(box[k]) + inside[j][k]) * h;
      }
    }
  };
  if (trans_sym_flag != 1) {
    std::vector<unsigned int> list;
    std::vector<T> matrix(N * N);
    PointSet target_node(N), source_node(N);
    for (std::size_t b = 0; b < B; ++b) {
      const std::array<unsigned int, D> box = multi_index<D>(static_cast<unsigned int>(b), m);
      interaction_list<D>(box, static_cast<int>(m), list);
      node_positions(box, target_node);
      for (unsigned int c : list) {
        node_positions(multi_index<D>(c, m), source_node);
        kernel.matrix(target_node.data(), N, source_node.data(), N, matrix.data());
        add_matvec(N, matrix.data(), multipole[c].data(), local[b].data());
        kernel.poll(N * N);
      }
    }
    return;
  }

  // One matrix per well-separated relative offset t = c - b (components in
  // -3 .. 3, offset index o in base 7, last axis least significant). The
  // near offsets are never used and get no matrix. Each matrix is built in
  // offset order and at once applied to every box pair of its offset: the
  // pairs of one offset run through the grid in order with the matrix in
  // cache, and only one matrix is held at a time. The kernel calls are those
  // of the whole table, in its order; a box's local weights receive their
  // contributions offset by offset instead of in list order.
  constexpr unsigned offsets = D == 1 ? 7 : D == 2 ? 49 : 343;
  const int level_side = static_cast<int>(m);
  // The candidate range of every box coordinate (children of the parent's
  // neighbours), as the interaction list forms it.
  std::vector<std::int64_t> range_lo(m), range_hi(m);
  for (unsigned int b = 0; b < m; ++b) candidate_range(b, level_side, range_lo[b], range_hi[b]);

  std::vector<T> matrix(N * N), transposed(N * N);
  PointSet target_node(N), source_node(N);
  for (std::size_t r = 0; r < N; ++r) {
    for (unsigned k = 0; k < D; ++k) target_node[r][k] = nodes[r][k] * T(0.5) * h;
  }
  std::array<std::vector<unsigned int>, D> rows;  // per axis, the b_k that pair with b_k + t_k
  std::vector<const T*> from;  // the box pairs of one offset: source weights
  std::vector<T*> to;          // and the local weights they add into
  for (unsigned o = 0; o < offsets; ++o) {
    std::array<int, D> t;
    unsigned rest = o;
    int separation = 0;
    for (unsigned k = D; k-- > 0;) {
      t[k] = static_cast<int>(rest % 7) - 3;
      rest /= 7;
      separation = std::max(separation, std::abs(t[k]));
    }
    if (separation <= 1) continue;
    for (std::size_t s = 0; s < N; ++s) {
      for (unsigned k = 0; k < D; ++k) {
        source_node[s][k] = h * (static_cast<T>(t[k]) + nodes[s][k] * T(0.5));
      }
    }
    kernel.matrix(target_node.data(), N, source_node.data(), N, matrix.data());

    // c is in b's interaction list exactly when, on every axis, c_k lies in
    // the candidate range of b_k (the separation holds by the offset).
    bool any = true;
    for (unsigned k = 0; k < D; ++k) {
      rows[k].clear();
      for (unsigned int b = 0; b < m; ++b) {
        const std::int64_t c = std::int64_t(b) + t[k];
        if (c >= 0 && c < std::int64_t(m) && c >= range_lo[b] && c <= range_hi[b]) {
          rows[k].push_back(b);
        }
      }
      any = any && !rows[k].empty();
    }
    if (!any) continue;
    for (std::size_t r = 0; r < N; ++r) {
      for (std::size_t s = 0; s < N; ++s) transposed[s * N + r] = matrix[r * N + s];
    }
    from.clear();
    to.clear();
    std::array<std::size_t, D> at{};
    while (true) {
      std::array<unsigned int, D> box, source_box;
      for (unsigned k = 0; k < D; ++k) {
        box[k] = rows[k][at[k]];
        source_box[k] = static_cast<unsigned int>(static_cast<int>(box[k]) + t[k]);
      }
      // Row r of Loc[b] receives its N terms in increasing s, as matvec adds them.
      from.push_back(multipole[linear_index<D>(source_box, m)].data());
      to.push_back(local[linear_index<D>(box, m)].data());
      unsigned k = D;
      while (k-- > 0) {
        if (++at[k] < rows[k].size()) break;
        at[k] = 0;
      }
      if (k > D) break;
    }
    // The boxes b of one offset are distinct, so the outputs of the batch are
    // too. The batch goes in runs of pairs, with an interrupt poll after each.
    constexpr std::size_t kPairRun = 256;
    for (std::size_t first = 0; first < from.size(); first += kPairRun) {
      const std::size_t count = std::min(kPairRun, from.size() - first);
      add_transfer_batch<T>(N, transposed.data(), from.data() + first, to.data() + first, count);
      kernel.poll(count * N * N);
    }
  }
}

template <typename T, unsigned D>
void ZORLO<T, D>::M2P(const PointSet& target, unsigned int m, const Point& origin, T L,
                      const PointSet& nodes, const BoxWeights& multipole,
                      std::vector<T>& ans) const {
  if (m < 1) refuse("M2P: m = 0 boxes per side; the level needs at least one box");
  const std::size_t B = box_count<D>("M2P", "m", m);
  require_even("M2P", m);
  const std::size_t N = nodes.size();
  require_box_sizes("M2P", "multipole weights", multipole, B, N);
  if (ans.size() < target.size()) {
    refuse("M2P: ans holds " + str(ans.size()) + " entries for " + str(target.size()) +
           " targets");
  }
  const T h = L / static_cast<T>(m);

  std::vector<std::array<int, D>> box_of(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    for (unsigned k = 0; k < D; ++k) {
      T u;
      if (!locate(target[i][k], origin[k], h, static_cast<int>(m), box_of[i][k], u)) {
        refuse_point<T, D>("M2P", "target", i, target[i]);
      }
    }
  }

  const KernelEvaluator<T, D> kernel(fn, interrupt_poll);
  PointSet inside(N);
  for (std::size_t j = 0; j < N; ++j) {
    for (unsigned k = 0; k < D; ++k) inside[j][k] = (nodes[j][k] + T(1)) / T(2);
  }
  // Consecutive targets of one box share the list and its node positions, and
  // are swept across them together: each target still adds K(x_i, node) *
  // weight box after box in list order, nodes in order.
  std::vector<unsigned int> list;
  PointSet position, group;
  std::vector<T> node_weight, acc;
  std::size_t first = 0;
  while (first < target.size()) {
    std::size_t last = first + 1;
    while (last < target.size() && box_of[last] == box_of[first]) ++last;
    interaction_list<D>(box_of[first], static_cast<int>(m), list);
    position.resize(list.size() * N);
    node_weight.resize(list.size() * N);
    for (std::size_t a = 0; a < list.size(); ++a) {
      const std::array<unsigned int, D> box = multi_index<D>(list[a], m);
      for (std::size_t j = 0; j < N; ++j) {
        for (unsigned k = 0; k < D; ++k) {
          position[a * N + j][k] = origin[k] + (static_cast<T>(box[k]) + inside[j][k]) * h;
        }
      }
      std::copy(multipole[list[a]].begin(), multipole[list[a]].end(),
                node_weight.begin() + a * N);
    }
    group.assign(target.begin() + first, target.begin() + last);
    acc.assign(ans.begin() + first, ans.begin() + last);
    direct_sum<T, D>(kernel, group, position, node_weight.data(), acc.data());
    std::copy(acc.begin(), acc.end(), ans.begin() + first);
    first = last;
  }
}

#define ZORLO_FMM_CORE_INSTANTIATE(T, D)                                                       \
  template void ZORLO<T, D>::get_minmax(const ZORLO<T, D>::PointSet&,                          \
                                        const ZORLO<T, D>::PointSet&, ZORLO<T, D>::Point&,     \
                                        ZORLO<T, D>::Point&) const;                            \
  template void ZORLO<T, D>::get_origin_and_length(                                            \
      const ZORLO<T, D>::PointSet&, const ZORLO<T, D>::PointSet&, ZORLO<T, D>::Point&, T&)     \
      const;                                                                                   \
  template int ZORLO<T, D>::get_ind_of_box_ind(const std::array<int, D>&, int) const;          \
  template std::array<unsigned int, D> ZORLO<T, D>::get_box_ind_of_ind(unsigned int, int)      \
      const;                                                                                   \
  template std::vector<unsigned int> ZORLO<T, D>::exact_calc_box_indices(                      \
      const std::array<int, D>&, int) const;                                                   \
  template std::vector<unsigned int> ZORLO<T, D>::multipole_calc_box_indices<int>(             \
      const std::array<int, D>&, int) const;                                                   \
  template std::vector<unsigned int> ZORLO<T, D>::multipole_calc_box_indices<unsigned int>(    \
      const std::array<unsigned int, D>&, int) const;                                          \
  template void ZORLO<T, D>::P2M(const std::vector<T>&, const ZORLO<T, D>::PointSet&, int,     \
                                 const ZORLO<T, D>::Point&, T, ZORLO<T, D>::BoxLists&,         \
                                 ZORLO<T, D>::BoxWeights&, ZORLO<T, D>::PointSet&) const;      \
  template void ZORLO<T, D>::L2P(const ZORLO<T, D>::PointSet&, const ZORLO<T, D>::Point&, T,   \
                                 const ZORLO<T, D>::PointSet&, const ZORLO<T, D>::BoxWeights&, \
                                 std::vector<T>&) const;                                       \
  template void ZORLO<T, D>::M2M(unsigned int, const ZORLO<T, D>::PointSet&,                   \
                                 const ZORLO<T, D>::BoxWeights&, ZORLO<T, D>::BoxWeights&)     \
      const;                                                                                   \
  template void ZORLO<T, D>::L2L(unsigned int, const ZORLO<T, D>::PointSet&,                   \
                                 const ZORLO<T, D>::BoxWeights&, ZORLO<T, D>::BoxWeights&)     \
      const;                                                                                   \
  template void ZORLO<T, D>::M2L(unsigned int, const ZORLO<T, D>::Point&, T,                   \
                                 const ZORLO<T, D>::PointSet&, const ZORLO<T, D>::BoxWeights&, \
                                 ZORLO<T, D>::BoxWeights&) const;                              \
  template void ZORLO<T, D>::M2P(const ZORLO<T, D>::PointSet&, unsigned int,                   \
                                 const ZORLO<T, D>::Point&, T, const ZORLO<T, D>::PointSet&,   \
                                 const ZORLO<T, D>::BoxWeights&, std::vector<T>&) const;
ZORLO_FOR_EACH_INSTANCE(ZORLO_FMM_CORE_INSTANTIATE)

}  // namespace zorlo
