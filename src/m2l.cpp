// M2L: the translation of multipole weights into local weights between the
// well-separated boxes of one level. Two ways: one kernel matrix per box pair
// (any kernel), or, for a kernel of x - y alone (trans_sym_flag 1, and the
// default kernel always), one matrix per relative offset shared by all pairs
// of that offset, or its compressed factors when the solve asks for an
// accuracy instead of an order. The gradient's local fields are translated
// the same ways by the D axes of the kernel's gradient, each pair's gradient
// evaluated once for all of them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "box_grid.hpp"
#include "compressed_translations.hpp"
#include "gemm.hpp"
#include "interpolation.hpp"
#include "math.hpp"
#include "operator_checks.hpp"
#include "operators.hpp"
#include "solve_settings.hpp"
#include "threads.hpp"
#include "zorlo.hpp"

namespace zorlo {
namespace op {

namespace {

// Every box b, every box c of its interaction list in list order:
// Loc[b] += K(nodes of b, nodes of c) W[c], into fields[0]; with `gradient`,
// into fields[a] by axis a of the kernel's gradient. Boxes b go to the
// solve's threads, each with its own matrix.
template <typename T, unsigned D>
void translate_per_pair(const SolveSettings<T, D>& settings, unsigned int m,
                        const std::array<T, D>& origin, T h, const Points<T, D>& nodes,
                        const BoxWeights<T>& multipole, const std::vector<BoxWeights<T>*>& fields,
                        bool gradient) {
  const std::size_t N = nodes.size();
  const interpolation::NodePositions<T, D> positions(nodes);
  // Per worker: the list, the matrix and the node positions of one box pair,
  // sized by the worker that uses them.
  struct Scratch {
    std::vector<unsigned int> list;
    std::vector<T> matrix;
    Points<T, D> target_node, source_node, gradient;
  };
  std::vector<Scratch> scratch(settings.threads);
  parallel_for(settings, multipole.size(), 1,
               [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                   std::size_t end) {
                 std::vector<unsigned int>& list = scratch[worker].list;
                 std::vector<T>& matrix = scratch[worker].matrix;
                 Points<T, D>& target_node = scratch[worker].target_node;
                 Points<T, D>& source_node = scratch[worker].source_node;
                 matrix.resize(N * N);
                 target_node.resize(N);
                 source_node.resize(N);
                 for (std::size_t b = begin; b < end; ++b) {
                   const std::array<unsigned int, D> box =
                       grid::multi_index<D>(static_cast<unsigned int>(b), m);
                   grid::interaction_list<D>(box, static_cast<int>(m), list);
                   positions.of_box(origin, h, box, target_node.data());
                   for (unsigned int c : list) {
                     positions.of_box(origin, h, grid::multi_index<D>(c, m), source_node.data());
                     if (!gradient) {
                       kernel.matrix(target_node.data(), N, source_node.data(), N,
                                     matrix.data());
                       add_matvec(N, matrix.data(), multipole[c].data(), (*fields[0])[b].data());
                       kernel.poll(N * N);
                       continue;
                     }
                     Points<T, D>& g = scratch[worker].gradient;
                     g.resize(N * N);
                     settings.gradient.matrix(kernel, target_node.data(), N, source_node.data(),
                                              N, g.data());
                     for (unsigned a = 0; a < D; ++a) {
                       for (std::size_t e = 0; e < N * N; ++e) matrix[e] = g[e][a];
                       add_matvec(N, matrix.data(), multipole[c].data(), (*fields[a])[b].data());
                     }
                     kernel.poll(D * N * N);
                   }
                 }
               });
}

// The offset t of index o (components in -3 .. 3, base 7, last axis least
// significant) and whether its boxes are well separated.
template <unsigned D>
bool well_separated_offset(unsigned o, std::array<int, D>& t) {
  int separation = 0;
  for (unsigned k = D; k-- > 0;) {
    t[k] = static_cast<int>(o % 7) - 3;
    o /= 7;
    separation = std::max(separation, std::abs(t[k]));
  }
  return separation > 1;
}

// Per axis, the b_k whose box b_k + t_k lies in the interaction list's
// candidate range of b_k: c = b + t is in b's interaction list exactly when
// this holds on every axis (the separation holds by the offset). False when
// some axis has none.
template <unsigned D>
bool offset_rows(unsigned int m, const std::vector<std::int64_t>& range_lo,
                 const std::vector<std::int64_t>& range_hi, const std::array<int, D>& t,
                 std::array<std::vector<unsigned int>, D>& rows) {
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
  return any;
}

// The candidate range of every box coordinate (children of the parent's
// neighbours), as the interaction list forms it.
inline void candidate_ranges(unsigned int m, std::vector<std::int64_t>& range_lo,
                             std::vector<std::int64_t>& range_hi) {
  range_lo.resize(m);
  range_hi.resize(m);
  for (unsigned int b = 0; b < m; ++b) {
    grid::candidate_range(b, static_cast<int>(m), range_lo[b], range_hi[b]);
  }
}

// One matrix per well-separated relative offset t = c - b, between nodes
// placed relative to the target box's centre. The near offsets are never
// used and get no matrix. Each matrix is built in offset order and at once
// applied to every box pair of its offset as a matrix product, and only one
// matrix is held at a time. The kernel calls are those of the whole table,
// in its order; a box's local weights receive their contributions offset by
// offset instead of in list order, each summed in the product's order.
// With `compressed`, the offsets' operators come from it instead, scaled by
// `scale`, and the kernel is not called. The local weights are fields[0];
// with `gradient`, fields[a] of axis a of the kernel's gradient.
template <typename T, unsigned D>
void translate_by_offset(const SolveSettings<T, D>& settings, unsigned int m, T h,
                         const Points<T, D>& nodes, const BoxWeights<T>& multipole,
                         const std::vector<BoxWeights<T>*>& fields,
                         const CompressedTranslations<T, D>* compressed, T scale, bool gradient) {
  const KernelEvaluator<T, D>& kernel = settings.kernel;
  const std::size_t N = nodes.size();
  constexpr unsigned offsets = kTranslationOffsets<D>;
  std::vector<std::int64_t> range_lo, range_hi;
  candidate_ranges(m, range_lo, range_hi);

  std::vector<T> matrix, transposed;
  Points<T, D> target_node, source_node, gradient_matrix;
  OffsetTranslation<T> translation;
  if (!compressed) {
    matrix.resize(N * N);
    transposed.resize(N * N);
    if (gradient) gradient_matrix.resize(N * N);
    target_node.resize(N);
    source_node.resize(N);
    for (std::size_t r = 0; r < N; ++r) {
      for (unsigned k = 0; k < D; ++k) target_node[r][k] = nodes[r][k] * T(0.5) * h;
    }
  }
  // Per worker: the rank terms of compressed operators, sized by the worker
  // that uses them.
  constexpr std::size_t kPairRun = 512;
  std::vector<std::vector<T>> terms(settings.threads);
  std::array<std::vector<unsigned int>, D> rows;  // per axis, the b_k that pair with b_k + t_k
  std::vector<const T*> from;  // the box pairs of one offset: source weights
  std::vector<T*> to;          // and the local weights they add into
  for (unsigned o = 0; o < offsets; ++o) {
    std::array<int, D> t;
    if (!well_separated_offset<D>(o, t)) continue;
    if (!compressed) {
      for (std::size_t s = 0; s < N; ++s) {
        for (unsigned k = 0; k < D; ++k) {
          source_node[s][k] = h * (static_cast<T>(t[k]) + nodes[s][k] * T(0.5));
        }
      }
      if (gradient) {
        settings.gradient.matrix(kernel, target_node.data(), N, source_node.data(), N,
                                 gradient_matrix.data());
      } else {
        kernel.matrix(target_node.data(), N, source_node.data(), N, matrix.data());
      }
    }
    if (!offset_rows<D>(m, range_lo, range_hi, t, rows)) continue;
    from.clear();
    std::vector<std::array<unsigned int, D>> boxes;
    std::array<std::size_t, D> at{};
    while (true) {
      std::array<unsigned int, D> box, source_box;
      for (unsigned k = 0; k < D; ++k) {
        box[k] = rows[k][at[k]];
        source_box[k] = static_cast<unsigned int>(static_cast<int>(box[k]) + t[k]);
      }
      from.push_back(multipole[grid::linear_index<D>(source_box, m)].data());
      boxes.push_back(box);
      unsigned k = D;
      while (k-- > 0) {
        if (++at[k] < rows[k].size()) break;
        at[k] = 0;
      }
      if (k > D) break;
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (compressed) {
        compressed->get(kernel, o, scale, translation, static_cast<unsigned>(f));
      } else {
        for (std::size_t r = 0; r < N; ++r) {
          for (std::size_t s = 0; s < N; ++s) {
            transposed[s * N + r] = gradient ? gradient_matrix[r * N + s][f] : matrix[r * N + s];
          }
        }
      }
      to.clear();
      for (const std::array<unsigned int, D>& box : boxes) {
        to.push_back((*fields[f])[grid::linear_index<D>(box, m)].data());
      }
      // The pairs of one offset as one matrix product: the rows of X are the
      // pairs' multipole weights, the rows of Y their local weights, both read
      // where they lie, and Y += X M^T. The boxes b of one offset are distinct,
      // so the rows of Y are too, and runs of pairs go to the solve's threads.
      // Runs start at fixed pairs, so every row is computed alike for any
      // thread count.
      parallel_for(settings, from.size(), kPairRun,
                   [&](const KernelEvaluator<T, D>& worker_kernel, unsigned worker,
                       std::size_t first, std::size_t last) {
                     const std::size_t count = last - first;
                     const auto X = GemmRows<const T*>::listed(from.data() + first);
                     const auto Y = GemmRows<T*>::listed(to.data() + first);
                     if (compressed) {
                       apply_translation<T>(translation, N, count, X, Y, terms[worker]);
                     } else {
                       gemm_rows<T>(count, N, N, X, transposed.data(), N, Y);
                     }
                     worker_kernel.poll(count * N * (compressed ? 2 * translation.rank : N));
                   });
    }
  }
}

}  // namespace

template <typename T, unsigned D>
void M2L(const SolveSettings<T, D>& settings, unsigned int m, const std::array<T, D>& origin,
         T L, const Points<T, D>& nodes, const BoxWeights<T>& multipole, BoxWeights<T>& local) {
  const std::size_t B = detail::box_count<D>("M2L", "m", m);
  detail::require_even("M2L", m);
  const std::size_t N = nodes.size();
  detail::require_square_fits<T>("M2L", N);
  detail::require_box_sizes("M2L", "multipole weights", multipole, B, N);
  detail::require_distinct("M2L", &multipole, &local);

  const T h = L / static_cast<T>(m);
  local.resize(multipole.size());
  for (std::vector<T>& w : local) w.resize(N);
  if (settings.shared_translations()) {
    translate_by_offset<T, D>(settings, m, h, nodes, multipole, {&local}, nullptr, T(1), false);
  } else {
    translate_per_pair<T, D>(settings, m, origin, h, nodes, multipole, {&local}, false);
  }
}

template <typename T, unsigned D>
void M2L_gradient(const SolveSettings<T, D>& settings, unsigned int m,
                  const std::array<T, D>& origin, T L, const Points<T, D>& nodes,
                  const BoxWeights<T>& multipole, const std::array<BoxWeights<T>*, D>& local) {
  const std::size_t B = detail::box_count<D>("M2L", "m", m);
  detail::require_even("M2L", m);
  const std::size_t N = nodes.size();
  detail::require_square_fits<T>("M2L", N);
  detail::require_box_sizes("M2L", "multipole weights", multipole, B, N);
  const std::vector<BoxWeights<T>*> fields(local.begin(), local.end());
  for (BoxWeights<T>* field : fields) {
    detail::require_distinct("M2L", &multipole, field);
    field->resize(multipole.size());
    for (std::vector<T>& w : *field) w.resize(N);
  }
  const T h = L / static_cast<T>(m);
  if (settings.shared_translations()) {
    translate_by_offset<T, D>(settings, m, h, nodes, multipole, fields, nullptr, T(1), true);
  } else {
    translate_per_pair<T, D>(settings, m, origin, h, nodes, multipole, fields, true);
  }
}

template <typename T, unsigned D>
void M2L(const SolveSettings<T, D>& settings, unsigned int m, const Points<T, D>& nodes,
         const BoxWeights<T>& multipole, BoxWeights<T>& local,
         const CompressedTranslations<T, D>& translations, T scale) {
  const std::size_t B = detail::box_count<D>("M2L", "m", m);
  detail::require_even("M2L", m);
  const std::size_t N = nodes.size();
  detail::require_box_sizes("M2L", "multipole weights", multipole, B, N);
  detail::require_distinct("M2L", &multipole, &local);
  local.resize(multipole.size());
  for (std::vector<T>& w : local) w.resize(N);
  translate_by_offset<T, D>(settings, m, T(0), nodes, multipole, {&local}, &translations, scale,
                            false);
}

template <typename T, unsigned D>
void M2L_gradient(const SolveSettings<T, D>& settings, unsigned int m, const Points<T, D>& nodes,
                  const BoxWeights<T>& multipole, const std::array<BoxWeights<T>*, D>& local,
                  const CompressedTranslations<T, D>& translations, T scale) {
  const std::size_t B = detail::box_count<D>("M2L", "m", m);
  detail::require_even("M2L", m);
  const std::size_t N = nodes.size();
  detail::require_box_sizes("M2L", "multipole weights", multipole, B, N);
  const std::vector<BoxWeights<T>*> fields(local.begin(), local.end());
  for (BoxWeights<T>* field : fields) {
    detail::require_distinct("M2L", &multipole, field);
    field->resize(multipole.size());
    for (std::vector<T>& w : *field) w.resize(N);
  }
  translate_by_offset<T, D>(settings, m, T(0), nodes, multipole, fields, &translations, scale,
                            true);
}

template <unsigned D>
std::vector<std::size_t> m2l_offset_pairs(unsigned int m) {
  std::vector<std::size_t> pairs(kTranslationOffsets<D>, 0);
  std::vector<std::int64_t> range_lo, range_hi;
  candidate_ranges(m, range_lo, range_hi);
  std::array<std::vector<unsigned int>, D> rows;
  for (unsigned o = 0; o < kTranslationOffsets<D>; ++o) {
    std::array<int, D> t;
    if (!well_separated_offset<D>(o, t) || !offset_rows<D>(m, range_lo, range_hi, t, rows)) {
      continue;
    }
    pairs[o] = 1;
    for (unsigned k = 0; k < D; ++k) pairs[o] *= rows[k].size();
  }
  return pairs;
}

template std::vector<std::size_t> m2l_offset_pairs<1>(unsigned int);
template std::vector<std::size_t> m2l_offset_pairs<2>(unsigned int);
template std::vector<std::size_t> m2l_offset_pairs<3>(unsigned int);

}  // namespace op

template <typename T, unsigned D>
void ZORLO<T, D>::M2L(unsigned int m, const Point& origin, T L, const PointSet& nodes,
                      const BoxWeights& multipole, BoxWeights& local) const {
  op::M2L<T, D>(SolveSettings<T, D>(*this), m, origin, L, nodes, multipole, local);
}

#define ZORLO_INSTANTIATE_M2L(T, D)                                                           \
  template void op::M2L<T, D>(const SolveSettings<T, D>&, unsigned int, const std::array<T, D>&, T, \
                        const op::Points<T, D>&, const op::BoxWeights<T>&,                    \
                        op::BoxWeights<T>&);                                                  \
  template void op::M2L<T, D>(const SolveSettings<T, D>&, unsigned int, const op::Points<T, D>&, \
                              const op::BoxWeights<T>&, op::BoxWeights<T>&,                     \
                              const CompressedTranslations<T, D>&, T);                          \
  template void op::M2L_gradient<T, D>(const SolveSettings<T, D>&, unsigned int,                 \
                                       const std::array<T, D>&, T, const op::Points<T, D>&,      \
                                       const op::BoxWeights<T>&,                                  \
                                       const std::array<op::BoxWeights<T>*, D>&);                 \
  template void op::M2L_gradient<T, D>(const SolveSettings<T, D>&, unsigned int,                 \
                                       const op::Points<T, D>&, const op::BoxWeights<T>&,         \
                                       const std::array<op::BoxWeights<T>*, D>&,                  \
                                       const CompressedTranslations<T, D>&, T);                   \
  template void ZORLO<T, D>::M2L(unsigned int, const ZORLO<T, D>::Point&, T,                  \
                                 const ZORLO<T, D>::PointSet&, const ZORLO<T, D>::BoxWeights&, \
                                 ZORLO<T, D>::BoxWeights&) const;
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_M2L)

}  // namespace zorlo
