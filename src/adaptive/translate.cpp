// M2L of the "adaptive_fmm" engine (adaptive/engine.hpp): between same-size
// boxes of the far lists, by compressed operators shared by every pair of an
// offset for a kernel of x - y, else by one kernel matrix per pair.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine.hpp"
#include "../operators/compressed_translations.hpp"
#include "../linalg/math.hpp"
#include "../core/parallel_for.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {
namespace adaptive {

namespace {

// The local weights of a block of receiving boxes translated together, in
// bytes: they and the multipole weights around them (several times as
// many) stay in L2 while every offset visits them. Measured best at 128 KiB
// on a 1 MiB L2, for one column and for eight.
constexpr std::size_t kBlockBytes = 128 << 10;

// The most the operators of a batch of a level's offsets, made together for
// the blocks, may take.
constexpr std::size_t kBatchTranslationBytes = 4 << 20;

// The index of the offset from `to` to `from` (base 7, last axis least significant).
template <unsigned D>
std::size_t offset_index(const TreeBox<D>& to, const TreeBox<D>& from) {
  std::size_t o = 0;
  for (unsigned k = 0; k < D; ++k) {
    o = o * 7 + static_cast<std::size_t>(std::int64_t(from.index[k]) - std::int64_t(to.index[k]) + 3);
  }
  return o;
}

}  // namespace

// The rank is cut at the error asked for, or, at a fixed poly_ord, well below
// the error of interpolating at that order. The default kernel is
// homogeneous, 1 / |h a| = (1 / |a|) / h, so its operators are made once for
// boxes of side 1 and scaled on every level; another kernel gets its own per
// level. The gradient's operators are cut at the same relative threshold.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::build_translations(const Point& origin, T length, bool gradients) {
  const int levels = tree_.levels();
  if (levels < 3) return;
  const int n = static_cast<int>(settings_.poly_ord) + 1;
  std::vector<std::vector<std::size_t>> counts(static_cast<std::size_t>(levels),
                                               std::vector<std::size_t>(kTranslationOffsets<D>));
  double total = 0;
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  for (int level = 2; level < levels; ++level) {
    std::vector<std::size_t>& count = counts[static_cast<std::size_t>(level)];
    for (std::size_t b = tree_.level_begin(level); b < tree_.level_begin(level + 1); ++b) {
      for (std::uint32_t c : lists_.far[b]) ++count[offset_index(boxes[b], boxes[c])];
      total += double(lists_.far[b].size());
    }
  }
  // The probe of the order's error only when some operator may be decomposed.
  // The default kernel is homogeneous, so every level errs alike and one
  // level is probed.
  const bool unit = settings_.kernel.traits().homogeneous_of_degree(-1);
  double error = settings_.tolerance;
  if (!(error > 0)) {
    error = decomposition_pays(total, N_)
                ? interpolation_error<T, D>(settings_.kernel, origin, length,
                                            tree_.side(unit ? 2 : levels - 1), tree_.side(2),
                                            settings_.poly_ord)
                : 1.0;
  }
  const double cut = translation_tolerance(error);
  if (unit) {
    std::vector<std::size_t> all(kTranslationOffsets<D>, 0);
    for (const std::vector<std::size_t>& level : counts) {
      for (std::size_t o = 0; o < all.size(); ++o) all[o] += level[o];
    }
    translations_.emplace_back(settings_, nodes_, n, T(1), all, cut, true);
    if (gradients) gradient_translations_.emplace_back(settings_, nodes_, n, T(1), all, cut, true, true);
    return;
  }
  for (int level = 0; level < levels; ++level) {
    translations_.emplace_back(settings_, nodes_, n, tree_.side(level),
                               counts[static_cast<std::size_t>(level)], cut, false);
    if (!gradients) continue;
    gradient_translations_.emplace_back(settings_, nodes_, n, tree_.side(level),
                                        counts[static_cast<std::size_t>(level)], cut, false, true);
  }
}

template <typename T, unsigned D>
std::size_t AdaptiveFmm<T, D>::keep_translations(std::size_t budget) {
  std::size_t used = 0;
  for (std::vector<CompressedTranslations<T, D>>* field : {&translations_, &gradient_translations_}) {
    for (CompressedTranslations<T, D>& level : *field) {
      used += level.keep_whole(settings_.kernel, (budget - used) / sizeof(T)) * sizeof(T);
    }
  }
  return used;
}

template <typename T, unsigned D>
void AdaptiveFmm<T, D>::translate(Pass& pass, std::size_t field) const {
  for (int level = 2; level < tree_.levels(); ++level) {
    if (!shared_translations_) {
      // A pair's gradient is evaluated once, for all of the gradient's fields.
      if (field <= 1) translate_per_pair(level, pass, field);
    } else {
      translate_in_blocks(level, pass, field);
    }
  }
}

// The level's pairs block by block of receiving boxes, each block offset by
// offset, so that the weights a block reads and writes come from L2 for
// every offset rather than from memory. The offsets go in batches whose
// operators fit in kBatchTranslationBytes, made on the threads, an offset
// each; then blocks go to the threads: their boxes are distinct. Every box
// receives its terms in offset order, whatever the batches and the threads.
// The pairs of one offset in a block are one matrix product, as in the
// uniform solver: Y += X M^T with the multipole weights of the pairs'
// columns as the rows of X and their local weights as the rows of Y, M in
// its compressed factors, the rows read and written where they lie in the
// pass (a box's k columns are k consecutive rows), so k columns cost the
// products, not copies of the weights.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::translate_in_blocks(int level, Pass& pass, std::size_t field) const {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  const std::size_t N = N_, k = pass.k;
  const std::size_t first = tree_.level_begin(level), last = tree_.level_begin(level + 1);
  std::vector<char> used(kTranslationOffsets<D>, 0);
  for (std::size_t b = first; b < last; ++b) {
    for (std::uint32_t c : lists_.far[b]) used[offset_index(boxes[b], boxes[c])] = 1;
  }
  T scale;
  const CompressedTranslations<T, D>& translations = level_translations(level, field, scale);
  const unsigned axis = field == 0 ? 0u : static_cast<unsigned>(field - 1);
  const std::size_t block = std::max<std::size_t>(1, kBlockBytes / (k * N * sizeof(T)));
  const std::size_t blocks = (last - first + block - 1) / block;
  // Per worker, sized by the worker that uses it: the block's pairs of the
  // batch by offset (counting sort) and their rows.
  struct Scratch {
    std::vector<std::size_t> start;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    PairRows rows;
  };
  std::vector<Scratch> scratch(settings_.threads);
  std::vector<OffsetTranslation<T>> translation(kTranslationOffsets<D>);
  std::vector<std::size_t> batch;
  std::vector<char> in_batch(kTranslationOffsets<D>, 0);
  for (std::size_t o = 0; o < kTranslationOffsets<D>;) {
    batch.clear();
    std::size_t bytes = 0;
    for (; o < kTranslationOffsets<D>; ++o) {
      if (!used[o]) continue;
      const std::size_t r = translations.rank(o);
      const std::size_t size = (r == N ? N * N : 2 * r * N) * sizeof(T);
      if (!batch.empty() && bytes + size > kBatchTranslationBytes) break;
      batch.push_back(o);
      bytes += size;
    }
    if (batch.empty()) break;
    for (std::size_t b : batch) in_batch[b] = 1;
    parallel_for(settings_, batch.size(), 1,
                 [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                     std::size_t end) {
                   for (std::size_t i = begin; i < end; ++i) {
                     translations.get(kernel, batch[i], scale, translation[batch[i]], axis);
                   }
                 });
    parallel_for(
        settings_, blocks, 1,
        [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
            std::size_t end) {
          Scratch& s = scratch[worker];
          for (std::size_t q = begin; q < end; ++q) {
            const std::size_t from = first + q * block, to = std::min(last, from + block);
            s.start.assign(kTranslationOffsets<D> + 1, 0);
            for (std::size_t b = from; b < to; ++b) {
              for (std::uint32_t c : lists_.far[b]) {
                const std::size_t offset = offset_index(boxes[b], boxes[c]);
                if (in_batch[offset]) ++s.start[offset + 1];
              }
            }
            for (std::size_t u = 0; u < kTranslationOffsets<D>; ++u) s.start[u + 1] += s.start[u];
            s.pairs.resize(s.start.back());
            for (std::size_t b = from; b < to; ++b) {
              for (std::uint32_t c : lists_.far[b]) {
                const std::size_t offset = offset_index(boxes[b], boxes[c]);
                if (in_batch[offset]) {
                  s.pairs[s.start[offset]++] = {static_cast<std::uint32_t>(b), c};
                }
              }
            }
            // Each start now holds the end of its offset's pairs.
            std::size_t p = 0;
            for (std::size_t u : batch) {
              const std::size_t count = s.start[u] - p;
              if (count == 0) continue;
              translate_pairs(kernel, s.pairs.data() + p, count, translation[u], pass, s.rows,
                              field);
              p += count;
            }
          }
        });
    for (std::size_t b : batch) {
      in_batch[b] = 0;
      translation[b] = OffsetTranslation<T>();
    }
  }
}

// The default kernel is homogeneous: one set of operators, made for boxes of
// side 1, serves every level scaled by 1 / side (its gradient's by
// 1 / side^2); another kernel has a set per level.
template <typename T, unsigned D>
const CompressedTranslations<T, D>& AdaptiveFmm<T, D>::level_translations(int level,
                                                                           std::size_t field,
                                                                           T& scale) const {
  const bool unit = settings_.kernel.traits().homogeneous_of_degree(-1);
  const T side = tree_.side(level);
  scale = !unit ? T(1) : field == 0 ? T(1) / side : T(1) / (side * side);
  const std::vector<CompressedTranslations<T, D>>& set =
      field == 0 ? translations_ : gradient_translations_;
  return set[unit ? 0 : static_cast<std::size_t>(level)];
}

template <typename T, unsigned D>
void AdaptiveFmm<T, D>::translate_pairs(const KernelEvaluator<T, D>& kernel,
                                        const std::pair<std::uint32_t, std::uint32_t>* pairs,
                                        std::size_t count, const OffsetTranslation<T>& translation,
                                        Pass& pass, PairRows& rows, std::size_t field) const {
  const std::size_t N = N_, k = pass.k;
  rows.multipole.resize(count * k);
  rows.local.resize(count * k);
  for (std::size_t p = 0; p < count; ++p) {
    const T* from = pass.multipole_of(pairs[p].second, N);
    T* to = pass.local_of(pairs[p].first, N, field);
    for (std::size_t c = 0; c < k; ++c) {
      rows.multipole[p * k + c] = from + c * N;
      rows.local[p * k + c] = to + c * N;
    }
  }
  apply_translation<T>(translation, N, count * k, GemmRows<const T*>::listed(rows.multipole.data()),
                       GemmRows<T*>::listed(rows.local.data()), rows.terms);
  kernel.poll(count * k * N * (translation.full ? N : 2 * translation.rank));
}

// A kernel that is not declared a function of x - y: one matrix per pair,
// from the nodes' places in space; for field 1, the gradient's matrix of the
// pair, translating into all of the gradient's fields.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::translate_per_pair(int level, Pass& pass, std::size_t field) const {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  const std::size_t N = N_, k = pass.k;
  const std::size_t first = tree_.level_begin(level);
  // Per worker, sized by the worker that uses it.
  struct Scratch {
    std::vector<T> matrix;
    Points target_node, source_node, gradient;
  };
  std::vector<Scratch> scratch(settings_.threads);
  parallel_for(settings_, tree_.level_begin(level + 1) - first, 1,
               [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                   std::size_t end) {
                 Scratch& s = scratch[worker];
                 s.matrix.resize(N * N);
                 s.target_node.resize(N);
                 s.source_node.resize(N);
                 for (std::size_t b = first + begin; b < first + end; ++b) {
                   const std::vector<std::uint32_t>& far = lists_.far[b];
                   if (far.empty()) continue;
                   const bool kept =
                       field == 0 && !pair_matrices_.empty() && !pair_matrices_[b].empty();
                   if (!kept) node_positions(boxes[b], s.target_node.data());
                   for (std::size_t i = 0; i < far.size(); ++i) {
                     const T* matrix = nullptr;
                     if (kept) {
                       matrix = pair_matrices_[b].data() + i * N * N;
                     } else {
                       node_positions(boxes[far[i]], s.source_node.data());
                       if (field == 0) {
                         kernel.matrix(s.target_node.data(), N, s.source_node.data(), N,
                                       s.matrix.data());
                       } else {
                         s.gradient.resize(N * N);
                         settings_.gradient.matrix(kernel, s.target_node.data(), N,
                                                   s.source_node.data(), N, s.gradient.data());
                         for (unsigned a = 0; a < D; ++a) {
                           for (std::size_t e = 0; e < N * N; ++e) s.matrix[e] = s.gradient[e][a];
                           for (std::size_t c = 0; c < k; ++c) {
                             add_matvec(N, s.matrix.data(), pass.multipole_of(far[i], N) + c * N,
                                        pass.local_of(b, N, 1 + a) + c * N);
                           }
                         }
                         kernel.poll(D * N * N * k);
                         continue;
                       }
                       matrix = s.matrix.data();
                     }
                     for (std::size_t c = 0; c < k; ++c) {
                       add_matvec(N, matrix, pass.multipole_of(far[i], N) + c * N,
                                  pass.local_of(b, N) + c * N);
                     }
                     kernel.poll(N * N * k);
                   }
                 }
               });
}

}  // namespace adaptive

#define ZORLO_INSTANTIATE_ADAPTIVE_TRANSLATE(T, D)                                          \
  template void adaptive::AdaptiveFmm<T, D>::build_translations(const std::array<T, D>&, T,  \
                                                                 bool);                     \
  template std::size_t adaptive::AdaptiveFmm<T, D>::keep_translations(std::size_t);         \
  template void adaptive::AdaptiveFmm<T, D>::translate(Pass&, std::size_t) const;
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_ADAPTIVE_TRANSLATE)

}  // namespace zorlo
