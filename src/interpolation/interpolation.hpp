// Chebyshev interpolation on the boxes of the grid: the nodes of the
// reference cube, where they lie in a box, the interpolation weights of a
// point for every node (P2M, L2P), and the tables that carry weights between
// a box and its children (M2M, L2L). Each one-axis factor S_n is computed
// once and reused, with the operations of SChebyshev, so every value equals
// the plain formula bit for bit.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../linalg/math.hpp"
#include "../base/size_checks.hpp"

namespace zorlo {
namespace interpolation {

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

// The node list: the n^D nodes of the reference cube [-1, 1]^D, node
// multi-indices row-major with the last axis fastest.
template <typename T, unsigned D>
std::vector<std::array<T, D>> node_list(int n) {
  const std::vector<T> xi = chebyshev_nodes<T>(n);
  std::size_t count = 1;
  for (unsigned k = 0; k < D; ++k) count *= static_cast<std::size_t>(n);
  std::vector<std::array<T, D>> nodes(count);
  for (std::size_t j = 0; j < count; ++j) {
    std::size_t rest = j;
    for (unsigned k = D; k-- > 0;) {
      nodes[j][k] = xi[rest % static_cast<std::size_t>(n)];
      rest /= static_cast<std::size_t>(n);
    }
  }
  return nodes;
}

// Where the nodes of a box lie in space. The multilevel operators place node
// j of box b at origin_k + (b_k + (xi_jk + 1) / 2) h; the single-level grid
// places it at corner_k + (1 + xi_jk) * 0.5 * h with corner_k = origin_k +
// b_k h. The two forms round differently and each solver keeps its own.
template <typename T, unsigned D>
class NodePositions {
 public:
  explicit NodePositions(const std::vector<std::array<T, D>>& nodes)
      : nodes_(nodes), inside_(nodes.size()) {
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      for (unsigned k = 0; k < D; ++k) inside_[j][k] = (nodes[j][k] + T(1)) / T(2);
    }
  }

  std::size_t size() const { return nodes_.size(); }

  // The multilevel form, for box `box` of side h.
  void of_box(const std::array<T, D>& origin, T h, const std::array<unsigned int, D>& box,
              std::array<T, D>* out) const {
    for (std::size_t j = 0; j < inside_.size(); ++j) {
      for (unsigned k = 0; k < D; ++k) {
        out[j][k] = origin[k] + (static_cast<T>(box[k]) + inside_[j][k]) * h;
      }
    }
  }

  // The single-level grid's form.
  void of_grid_box(const std::array<T, D>& origin, T h, const std::array<unsigned int, D>& box,
                   std::array<T, D>* out) const {
    std::array<T, D> corner;
    for (unsigned k = 0; k < D; ++k) corner[k] = origin[k] + static_cast<T>(box[k]) * h;
    for (std::size_t j = 0; j < nodes_.size(); ++j) {
      for (unsigned k = 0; k < D; ++k) {
        out[j][k] = corner[k] + (T(1) + nodes_[j][k]) * T(0.5) * h;
      }
    }
  }

 private:
  std::vector<std::array<T, D>> nodes_;
  std::vector<std::array<T, D>> inside_;  // node offsets in a box, in units of its side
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
  if (!detail::product_fits(N, N, entries) || !detail::product_fits(entries, children, entries) ||
      entries > std::vector<T>().max_size()) {
    detail::refuse(std::string(op) + ": a node list of " + detail::str(N) + " nodes gives too large a table");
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

}  // namespace interpolation
}  // namespace zorlo
