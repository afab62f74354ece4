// P2M and L2P axis by axis. A point's weight for node j of the node list is
// the product of D one-axis factors, so a batch of points needs only its
// D * n factors per point; the n^D node weights are formed inside the loops
// that use them, and never stored. Every product is taken in the plain
// order ((1 * f_0) * f_1) * ... and every sum runs in the plain order (P2M:
// sources in list order per node; L2P: nodes in order per target), so with
// the factors of the formula the results equal the node-by-node formulas
// bit for bit, at vector speed.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "../base/cpu_features.hpp"
#include "factor_rule.hpp"
#include "interpolation.hpp"

namespace zorlo {
namespace interpolation {

// Targets evaluated side by side in L2P: a multiple of every vector width.
constexpr std::size_t kTargetTile = 16;

// acc[t] += sum_j w[j] * prod_k row_k(a_k(j))[t] for the kTargetTile targets
// of a tile, where a_k(j) is digit k of node j (last axis fastest) and row k
// of value a starts at rows[k] + a * stride. Nodes in order; the product of
// each node from 1 in axis order.
template <typename T, unsigned D>
ZORLO_TARGET_CLONES void add_tile_sums(
    std::size_t n, const std::array<const T*, D>& rows, std::size_t stride, const T* w,
    T* acc_out) {
  // The tile's targets as whole vectors of 64 bytes: written lane by lane,
  // GCC packs the tile's arrays with shuffles.
  typedef T Vector __attribute__((vector_size(64)));
  constexpr std::size_t kVectors = kTargetTile * sizeof(T) / sizeof(Vector);
  static_assert(kVectors * sizeof(Vector) == kTargetTile * sizeof(T), "the tile is whole vectors");
  Vector acc[kVectors], row[kVectors];
  std::memcpy(acc, acc_out, sizeof acc);
  // prefix[k] = product of the factors of axes 0 .. k - 1 for the current
  // digits; prefix[0] is 1.
  Vector prefix[D][kVectors];
  for (Vector& v : prefix[0]) v = Vector{} + T(1);
  std::array<std::size_t, D> digit{};
  const T* last = rows[D - 1];
  std::size_t j = 0;
  for (;;) {
    for (unsigned k = 1; k < D; ++k) {
      std::memcpy(row, rows[k - 1] + digit[k - 1] * stride, sizeof row);
      for (std::size_t v = 0; v < kVectors; ++v) prefix[k][v] = prefix[k - 1][v] * row[v];
    }
    for (std::size_t a = 0; a < n; ++a, ++j) {
      std::memcpy(row, last + a * stride, sizeof row);
      for (std::size_t v = 0; v < kVectors; ++v) acc[v] = acc[v] + w[j] * (prefix[D - 1][v] * row[v]);
    }
    // Next digits of the axes before the last; done when all wrap.
    unsigned k = D - 1;
    while (k > 0 && ++digit[k - 1] == n) digit[--k] = 0;
    if (k == 0) break;
  }
  std::memcpy(acc_out, acc, sizeof acc);
}

// W[o * p + i] += ((q[o] * first[i]) * second[i]) * weight for o < outer and
// i < p: one source's weights on every node, the plane of the last two axes
// spread out in `first` and `second`, the axes before them in q.
template <typename T>
ZORLO_TARGET_CLONES void add_plane_products(
    std::size_t outer, std::size_t p, const T* q, const T* __restrict first,
    const T* __restrict second, T weight, T* __restrict W) {
  for (std::size_t o = 0; o < outer; ++o) {
    const T qo = q[o];
    T* out = W + o * p;
    for (std::size_t i = 0; i < p; ++i) out[i] += ((qo * first[i]) * second[i]) * weight;
  }
}

// Rows a < n of out (row a at out + a * stride) for the kTargetTile points
// of u: out[a] = sum_k C[a * n + k] T_k(u). scratch holds n kTargetTile
// values.
template <typename T>
ZORLO_TARGET_CLONES void recurrence_factors(std::size_t n, const T* C, const T* u, T* out,
                                            std::size_t stride, T* scratch) {
  T* chebyshev = scratch;  // T_k(u) at k * kTargetTile
  for (std::size_t t = 0; t < kTargetTile; ++t) {
    T previous = T(1), current = u[t];
    chebyshev[t] = T(1);
    for (std::size_t k = 1; k < n; ++k) {
      chebyshev[k * kTargetTile + t] = current;
      const T next = T(2) * u[t] * current - previous;
      previous = current;
      current = next;
    }
  }
  for (std::size_t a = 0; a < n; ++a) {
    const T* c = C + a * n;
    T value[kTargetTile];
    for (std::size_t t = 0; t < kTargetTile; ++t) value[t] = T(0);
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t t = 0; t < kTargetTile; ++t) value[t] += c[k] * chebyshev[k * kTargetTile + t];
    }
    for (std::size_t t = 0; t < kTargetTile; ++t) out[a * stride + t] = value[t];
  }
}

// Whether `nodes` is the node list of n nodes per axis, bit for bit: the
// list whose weights are products of one-axis factors in digit order.
template <typename T, unsigned D>
bool is_node_list(int n, const std::vector<std::array<T, D>>& nodes) {
  const std::vector<std::array<T, D>> expected = node_list<T, D>(n);
  return nodes.size() == expected.size() &&
         std::memcmp(nodes.data(), expected.data(), nodes.size() * sizeof(nodes[0])) == 0;
}

// The one-axis factors of a batch of points: factor(k, a)[p] is S_n between
// node value a of axis k and the reference coordinate of point p (in the
// argument order `node_first` selects). Points run fastest, padded to whole tiles with
// zeros, so that L2P works on a tile of targets at once.
template <typename T, unsigned D>
class SeparableInterpolation {
 public:
  SeparableInterpolation(int n, bool node_first, FactorRule rule)
      : n_(static_cast<std::size_t>(n)), node_first_(node_first), rule_(rule), row_(n_) {
    const std::vector<T> xi = chebyshev_nodes<T>(n);
    for (unsigned k = 0; k < D; ++k) N_ *= n_;
    if (rule == FactorRule::formula) {
      for (unsigned k = 0; k < D; ++k) axis_.emplace_back(n, xi);
      return;
    }
    // C[a][k] = c_k T_k(xi_a): c_0 = 1 / n, c_k = 2 / n.
    coefficient_.resize(n_ * n_);
    for (std::size_t a = 0; a < n_; ++a) {
      const double angle = std::acos(static_cast<double>(xi[a]));
      for (std::size_t k = 0; k < n_; ++k) {
        const double c = (k == 0 ? 1.0 : 2.0) / static_cast<double>(n);
        coefficient_[a * n_ + k] = static_cast<T>(c * std::cos(static_cast<double>(k) * angle));
      }
    }
    scratch_.resize(n_ * kTargetTile);
  }

  std::size_t nodes() const { return N_; }

  // The factors of `count` points, point p's reference coordinate being u(p).
  template <typename Reference>
  void fill(std::size_t count, const Reference& u) {
    count_ = count;
    stride_ = (count + kTargetTile - 1) / kTargetTile * kTargetTile;
    factor_.assign(D * n_ * stride_, T(0));
    if (rule_ == FactorRule::recurrence) {
      fill_by_recurrence(u);
      return;
    }
    for (std::size_t p = 0; p < count; ++p) {
      const std::array<T, D> point = u(p);
      for (unsigned k = 0; k < D; ++k) {
        axis_[k].evaluate(point[k], node_first_, row_.data());
        for (std::size_t a = 0; a < n_; ++a) factor_[(k * n_ + a) * stride_ + p] = row_[a];
      }
    }
  }

  // The weight of every node for point p of the last fill, in node order:
  // each the product ((1 * f_0) * f_1) * ... that add_multipole and
  // local_sums form, so weights kept from here give their sums bit for bit.
  void node_weights(std::size_t p, T* out) const {
    std::array<std::size_t, D> digit{};
    for (std::size_t j = 0; j < N_; ++j) {
      T w = T(1);
      for (unsigned k = 0; k < D; ++k) w = w * factor(k, digit[k])[p];
      out[j] = w;
      for (unsigned k = D; k-- > 0;) {
        if (++digit[k] < n_) break;
        digit[k] = 0;
      }
    }
  }

  // P2M: W[j] += (weight of node j for point p) * weight[p * weight_step],
  // for the points in order.
  void add_multipole(const T* weight, std::size_t weight_step, T* W) {
    const std::size_t plane = D == 1 ? n_ : n_ * n_;
    const std::size_t outer = N_ / plane;
    first_.resize(plane);
    second_.resize(plane);
    outer_.resize(outer);
    for (std::size_t p = 0; p < count_; ++p) {
      // The axes before the plane: products from 1 in axis order.
      for (std::size_t o = 0; o < outer; ++o) {
        T q = T(1);
        std::size_t rest = o;
        std::array<std::size_t, D> digit{};
        for (unsigned k = D >= 2 ? D - 2 : 0; k-- > 0;) {
          digit[k] = rest % n_;
          rest /= n_;
        }
        for (unsigned k = 0; k + 2 < D; ++k) q = q * factor(k, digit[k])[p];
        outer_[o] = q;
      }
      if (D == 1) {
        for (std::size_t i = 0; i < plane; ++i) {
          first_[i] = T(1);
          second_[i] = factor(0, i)[p];
        }
      } else {
        for (std::size_t a = 0; a < n_; ++a) {
          const T f = factor(D - 2, a)[p];
          for (std::size_t b = 0; b < n_; ++b) {
            first_[a * n_ + b] = f;
            second_[a * n_ + b] = factor(D - 1, b)[p];
          }
        }
      }
      add_plane_products<T>(outer, plane, outer_.data(), first_.data(), second_.data(),
                            weight[p * weight_step], W);
    }
  }

  // L2P: out[p] = sum over nodes j in order of w[j] * (weight of node j for
  // point p).
  void local_sums(const T* w, T* out) {
    sums_.assign(stride_, T(0));
    std::array<const T*, D> rows;
    for (std::size_t t = 0; t < stride_; t += kTargetTile) {
      for (unsigned k = 0; k < D; ++k) rows[k] = factor_.data() + k * n_ * stride_ + t;
      add_tile_sums<T, D>(n_, rows, stride_, w, sums_.data() + t);
    }
    std::copy(sums_.begin(), sums_.begin() + static_cast<std::ptrdiff_t>(count_), out);
  }

 private:
  template <typename Reference>
  void fill_by_recurrence(const Reference& u) {
    for (std::size_t tile = 0; tile < stride_; tile += kTargetTile) {
      std::array<std::array<T, kTargetTile>, D> coordinate{};
      for (std::size_t t = 0; t < kTargetTile && tile + t < count_; ++t) {
        const std::array<T, D> point = u(tile + t);
        for (unsigned k = 0; k < D; ++k) coordinate[k][t] = point[k];
      }
      for (unsigned k = 0; k < D; ++k) {
        const std::size_t row = k * n_ * stride_ + tile;
        recurrence_factors<T>(n_, coefficient_.data(), coordinate[k].data(), factor_.data() + row,
                              stride_, scratch_.data());
      }
    }
  }

  const T* factor(unsigned k, std::size_t a) const { return factor_.data() + (k * n_ + a) * stride_; }

  std::size_t n_, N_ = 1;
  bool node_first_;
  FactorRule rule_;
  std::vector<InterpolationFactors<T>> axis_;  // formula: one per axis
  std::vector<T> coefficient_, scratch_;        // recurrence: C[a * n + k], work space
  std::vector<T> row_;
  std::size_t count_ = 0, stride_ = 0;
  std::vector<T> factor_;                   // [(k * n + a) * stride + p]
  std::vector<T> first_, second_, outer_;   // P2M: one source's plane and outer products
  std::vector<T> sums_;                     // L2P: one sum per padded point
};

}  // namespace interpolation
}  // namespace zorlo
