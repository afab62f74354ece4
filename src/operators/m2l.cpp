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

#include "../grid/box_grid.hpp"
#include "compressed_translations.hpp"
#include "../linalg/gemm.hpp"
#include "../interpolation/interpolation.hpp"
#include "../linalg/math.hpp"
#include "../base/size_checks.hpp"
#include "operators.hpp"
#include "translation_offsets.hpp"
#include "../core/solve_settings.hpp"
#include "../core/parallel_for.hpp"
#include "../core/zorlo.hpp"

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

// One matrix per well-separated relative offset t = c - b, between nodes
// placed relative to the target box's centre. The near offsets are never
// used and get no matrix. The offsets go in order, a batch at a time (as
// many as fit in kBatchBytes): the batch's matrices are built on the solve's
// threads, a block of rows at a time, then applied to the box pairs of their
// offsets as matrix products (each matrix packed once for all of them), a
// range of target boxes at a time. The kernel is called for the whole table;
// a box's local weights receive their contributions offset by offset
// instead of in list order, each summed in the product's order. With
// `compressed`, the offsets' operators come from it instead, scaled by
// `scale`, and the kernel is not called. The local weights are fields[0];
// with `gradient`, fields[a] of axis a of the kernel's gradient, whose
// matrix is evaluated once for all axes.
template <typename T, unsigned D>
void translate_by_offset(const SolveSettings<T, D>& settings, unsigned int m, T h,
                         const Points<T, D>& nodes, const BoxWeights<T>& multipole,
                         const std::vector<BoxWeights<T>*>& fields,
                         const CompressedTranslations<T, D>* compressed, T scale, bool gradient) {
  const std::size_t N = nodes.size();
  const std::size_t B = multipole.size();
  const std::size_t F = fields.size();
  constexpr unsigned offsets = kTranslationOffsets<D>;
  std::vector<std::int64_t> range_lo, range_hi;
  candidate_ranges(m, range_lo, range_hi);

  Points<T, D> target_node;
  if (!compressed) {
    target_node.resize(N);
    for (std::size_t r = 0; r < N; ++r) {
      for (unsigned k = 0; k < D; ++k) target_node[r][k] = nodes[r][k] * T(0.5) * h;
    }
  }
  // One well-separated offset of a batch and its operators, one per field:
  // the transposed matrix, or the compressed translation.
  struct Offset {
    unsigned index;
    std::array<int, D> t;
    bool paired;  // some box pair has this offset
    // Per axis, the b_k that pair with b_k + t_k, as a list and as flags.
    std::array<std::vector<unsigned int>, D> rows;
    std::array<std::vector<char>, D> pairs;
    std::vector<std::vector<T>> transposed;
    std::vector<PackedGemmB<T>> table;  // the transposed matrices, packed once for their products
    std::vector<OffsetTranslation<T>> translation;
  };
  // The operators of a batch stay in the cache the products run from; a
  // batch of many offsets makes one dispatch to the threads serve them all.
  constexpr std::size_t kBatchBytes = std::size_t(4) << 20;
  const std::size_t batch = std::max<std::size_t>(1, kBatchBytes / (2 * F * N * N * sizeof(T)));
  std::vector<Offset> held;
  // A matrix is built in blocks of kBlockRows rows, so that the threads share
  // even a batch of one offset.
  constexpr std::size_t kBlockRows = 16;
  const std::size_t blocks = compressed ? 1 : (N + kBlockRows - 1) / kBlockRows;
  // Ranges of target boxes, the same for every thread count: each range's
  // boxes receive the batch's offsets in order from one thread. A range of
  // fewer than kLeastBoxes boxes would pay more for packing the products'
  // operands than it gains.
  constexpr std::size_t kLeastBoxes = 64, kRanges = 256;
  const std::size_t span = std::max<std::size_t>(kLeastBoxes, (B + kRanges - 1) / kRanges);
  // Per worker: a block of matrix rows (of the kernel or of its gradient),
  // the source nodes of an offset, the box pairs of one offset in a range
  // (source weights, the boxes they add into and those boxes' local weights)
  // and the rank terms of compressed operators, sized by the worker that
  // uses them.
  struct Scratch {
    std::vector<T> rows, terms;
    Points<T, D> gradient_rows, source_node;
    std::vector<const T*> from;
    std::vector<std::size_t> boxes;
    std::vector<T*> to;
  };
  std::vector<Scratch> scratch(settings.threads);
  for (unsigned o = 0; o < offsets;) {
    held.resize(std::min<std::size_t>(batch, offsets));
    std::size_t filled = 0;
    for (; o < offsets && filled < held.size(); ++o) {
      std::array<int, D> t;
      if (!well_separated_offset<D>(o, t)) continue;
      Offset& offset = held[filled++];
      offset.index = o;
      offset.t = t;
      offset.paired = offset_rows<D>(m, range_lo, range_hi, t, offset.rows);
      for (unsigned k = 0; k < D; ++k) {
        offset.pairs[k].assign(m, 0);
        for (unsigned int b : offset.rows[k]) offset.pairs[k][b] = 1;
      }
      offset.transposed.resize(F);
      offset.table.resize(F);
      offset.translation.resize(F);
      if (!compressed && offset.paired) {
        for (std::vector<T>& matrix : offset.transposed) matrix.resize(N * N);
      }
    }
    held.resize(filled);
    // The batch's operators on the solve's threads. Every well-separated
    // offset's matrix is evaluated, whether or not it has pairs, so that the
    // kernel is called for the whole table.
    parallel_for(settings, filled * blocks, 1,
                 [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                     std::size_t end) {
                   Scratch& own = scratch[worker];
                   for (std::size_t unit = begin; unit < end; ++unit) {
                     Offset& offset = held[unit / blocks];
                     if (compressed) {
                       if (!offset.paired) continue;
                       for (std::size_t f = 0; f < F; ++f) {
                         compressed->get(kernel, offset.index, scale, offset.translation[f],
                                         static_cast<unsigned>(f));
                       }
                       continue;
                     }
                     const std::size_t first = unit % blocks * kBlockRows;
                     const std::size_t count = std::min(kBlockRows, N - first);
                     own.source_node.resize(N);
                     for (std::size_t s = 0; s < N; ++s) {
                       for (unsigned k = 0; k < D; ++k) {
                         own.source_node[s][k] =
                             h * (static_cast<T>(offset.t[k]) + nodes[s][k] * T(0.5));
                       }
                     }
                     if (gradient) {
                       own.gradient_rows.resize(kBlockRows * N);
                       settings.gradient.matrix(kernel, target_node.data() + first, count,
                                                own.source_node.data(), N,
                                                own.gradient_rows.data());
                     } else {
                       own.rows.resize(kBlockRows * N);
                       kernel.matrix(target_node.data() + first, count, own.source_node.data(),
                                     N, own.rows.data());
                     }
                     if (!offset.paired) continue;
                     for (std::size_t f = 0; f < F; ++f) {
                       for (std::size_t r = 0; r < count; ++r) {
                         for (std::size_t s = 0; s < N; ++s) {
                           offset.transposed[f][s * N + first + r] =
                               gradient ? own.gradient_rows[r * N + s][f] : own.rows[r * N + s];
                         }
                       }
                     }
                   }
                 });
    if (!compressed) {
      parallel_for(settings, filled * F, 1,
                   [&](const KernelEvaluator<T, D>&, unsigned, std::size_t begin,
                       std::size_t end) {
                     for (std::size_t i = begin; i < end; ++i) {
                       Offset& offset = held[i / F];
                       const std::size_t f = i % F;
                       if (offset.paired) {
                         offset.table[f].pack(N, N, offset.transposed[f].data(), N);
                       }
                     }
                   });
    }
    // The pairs of one offset in a range as one matrix product per field:
    // the rows of X are the pairs' multipole weights, the rows of Y their
    // local weights, both read where they lie, and Y += X M^T.
    parallel_for(
        settings, (B + span - 1) / span, 1,
        [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
            std::size_t end) {
          Scratch& own = scratch[worker];
          for (std::size_t range = begin; range < end; ++range) {
            const std::size_t lo = range * span, hi = std::min(B, lo + span);
            for (const Offset& offset : held) {
              if (!offset.paired) continue;
              own.from.clear();
              own.boxes.clear();
              // The range's boxes line by line along the last axis, the
              // least significant: a line pairs where its other axes do.
              for (std::size_t line = lo / m; line * m < hi; ++line) {
                const std::array<unsigned int, D> start =
                    grid::multi_index<D>(static_cast<unsigned int>(line * m), m);
                bool pair = true;
                for (unsigned k = 0; k + 1 < D && pair; ++k) pair = offset.pairs[k][start[k]];
                if (!pair) continue;
                std::array<unsigned int, D> source_box{};
                for (unsigned k = 0; k + 1 < D; ++k) {
                  source_box[k] =
                      static_cast<unsigned int>(static_cast<int>(start[k]) + offset.t[k]);
                }
                const std::size_t source_line = grid::linear_index<D>(source_box, m);
                for (unsigned int last : offset.rows[D - 1]) {
                  const std::size_t b = line * m + last;
                  if (b < lo) continue;
                  if (b >= hi) break;
                  const auto source_last = static_cast<std::size_t>(int(last) + offset.t[D - 1]);
                  own.from.push_back(multipole[source_line + source_last].data());
                  own.boxes.push_back(b);
                }
              }
              const std::size_t count = own.from.size();
              if (count == 0) continue;
              const auto X = GemmRows<const T*>::listed(own.from.data());
              for (std::size_t f = 0; f < F; ++f) {
                own.to.clear();
                for (std::size_t b : own.boxes) own.to.push_back((*fields[f])[b].data());
                const auto Y = GemmRows<T*>::listed(own.to.data());
                if (compressed) {
                  apply_translation<T>(offset.translation[f], N, count, X, Y, own.terms);
                } else {
                  offset.table[f].multiply(count, X, Y);
                }
                kernel.poll(count * N * (compressed ? 2 * offset.translation[f].rank : N));
              }
            }
          }
        });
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

namespace {

// The gradient's D fields of local weights, checked against the multipole
// weights of a level of m boxes per side and sized like them; `square`: the
// node pairs' matrix is evaluated, so its size must fit too.
template <typename T, unsigned D>
std::vector<BoxWeights<T>*> gradient_fields(unsigned int m, const Points<T, D>& nodes,
                                            const BoxWeights<T>& multipole,
                                            const std::array<BoxWeights<T>*, D>& local,
                                            bool square) {
  const std::size_t B = detail::box_count<D>("M2L", "m", m);
  detail::require_even("M2L", m);
  const std::size_t N = nodes.size();
  if (square) detail::require_square_fits<T>("M2L", N);
  detail::require_box_sizes("M2L", "multipole weights", multipole, B, N);
  const std::vector<BoxWeights<T>*> fields(local.begin(), local.end());
  for (BoxWeights<T>* field : fields) {
    detail::require_distinct("M2L", &multipole, field);
    field->resize(multipole.size());
    for (std::vector<T>& w : *field) w.resize(N);
  }
  return fields;
}

}  // namespace

template <typename T, unsigned D>
void M2L_gradient(const SolveSettings<T, D>& settings, unsigned int m,
                  const std::array<T, D>& origin, T L, const Points<T, D>& nodes,
                  const BoxWeights<T>& multipole, const std::array<BoxWeights<T>*, D>& local) {
  const std::vector<BoxWeights<T>*> fields =
      gradient_fields<T, D>(m, nodes, multipole, local, true);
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
  const std::vector<BoxWeights<T>*> fields =
      gradient_fields<T, D>(m, nodes, multipole, local, false);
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
