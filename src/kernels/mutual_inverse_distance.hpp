// The default kernel's sweep of two distinct boxes of one point set both
// ways at once: box A's points sit in the vector lanes as targets, box B's
// are broadcast one by one as sources, and each pair value v = 1/|x_a - x_b|
// serves both sums, ans_a += w_b v and ans_b += w_a v. The value is that of
// avx512::fast_inverse_distance_block for either direction bit for bit: the
// differences of the two directions are negatives of each other, so their
// squares, summed in axis order, agree. Every product is rounded once and
// added as in sum += w * v; B's terms are first gathered lane by lane over A's
// blocks, then added up across the lanes by a transpose-and-add of one
// vector per source, so that the horizontal sums cost a few operations per
// source and batch instead of a reduction each.
#pragma once

#include <cstddef>
#include <cstring>

#include "../core/direct_sum.hpp"
#include "fast_inverse_distance.hpp"

#ifdef ZORLO_X86
#include <immintrin.h>

namespace zorlo {
namespace avx512 {

// B's sources per pass over A's blocks: one vector of B's sums.
template <typename T>
constexpr std::size_t kMutualBatch = sizeof(Vector<T>) / sizeof(T);

// A's blocks per pass: their coordinates and sums stay in the first-level
// cache while B's batches go by, and B's lane sums are added up once per
// pass.
constexpr std::size_t kMutualTileBlocks = 16;

// Lane j of the result is the sum of the 16 lanes of h[j]. Four rounds each
// pair up the vectors and, within a pair, add the two halves of every
// source's lanes, so that after the last round each lane holds one source
// (zero-masked forms, as in estimate).
// The rounds leave the sum of input slot 4m + k in lane 4k + m; slot s is
// therefore fed h[4 (s mod 4) + s / 4].
[[gnu::target("avx512f"), gnu::always_inline]] inline Vector<float> lane_sums(
    const Vector<float>* h) {
  __m512 c[8], d[4], e[2];
  for (int i = 0; i < 8; ++i) {
    const __m512 a = h[4 * ((2 * i) % 4) + (2 * i) / 4];
    const __m512 b = h[4 * ((2 * i + 1) % 4) + (2 * i + 1) / 4];
    c[i] = _mm512_add_ps(_mm512_maskz_shuffle_f32x4(0xffff, a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_maskz_shuffle_f32x4(0xffff, a, b, _MM_SHUFFLE(3, 2, 3, 2)));
  }
  for (int i = 0; i < 4; ++i) {
    const __m512 a = c[2 * i], b = c[2 * i + 1];
    d[i] = _mm512_add_ps(_mm512_maskz_shuffle_f32x4(0xffff, a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_maskz_shuffle_f32x4(0xffff, a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  for (int i = 0; i < 2; ++i) {
    const __m512 a = d[2 * i], b = d[2 * i + 1];
    e[i] = _mm512_add_ps(_mm512_maskz_shuffle_ps(0xffff, a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_maskz_shuffle_ps(0xffff, a, b, _MM_SHUFFLE(3, 2, 3, 2)));
  }
  return _mm512_add_ps(_mm512_maskz_shuffle_ps(0xffff, e[0], e[1], _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_maskz_shuffle_ps(0xffff, e[0], e[1], _MM_SHUFFLE(3, 1, 3, 1)));
}

// Lane j of the result is the sum of the 8 lanes of h[j], in three rounds;
// they leave slot 4m + k in lane 2k + m, so slot s is fed h[2 (s mod 4) + s / 4].
[[gnu::target("avx512f"), gnu::always_inline]] inline Vector<double> lane_sums(
    const Vector<double>* h) {
  __m512d c[4], d[2];
  for (int i = 0; i < 4; ++i) {
    const __m512d a = h[2 * ((2 * i) % 4) + (2 * i) / 4];
    const __m512d b = h[2 * ((2 * i + 1) % 4) + (2 * i + 1) / 4];
    c[i] = _mm512_add_pd(_mm512_maskz_shuffle_f64x2(0xff, a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_maskz_shuffle_f64x2(0xff, a, b, _MM_SHUFFLE(3, 2, 3, 2)));
  }
  for (int i = 0; i < 2; ++i) {
    const __m512d a = c[2 * i], b = c[2 * i + 1];
    d[i] = _mm512_add_pd(_mm512_maskz_shuffle_f64x2(0xff, a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_maskz_shuffle_f64x2(0xff, a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  return _mm512_add_pd(_mm512_maskz_unpacklo_pd(0xff, d[0], d[1]),
                       _mm512_maskz_unpackhi_pd(0xff, d[0], d[1]));
}

// out[j] = the sum of the row h[j * L .. (j + 1) * L) for j < L, L the
// lanes of a vector, by lane_sums.
template <typename T>
[[gnu::target("avx512f")]] void row_sums(const T* h, T* out) {
  constexpr std::size_t kLanes = sizeof(Vector<T>) / sizeof(T);
  Vector<T> rows[kLanes];
  std::memcpy(rows, h, sizeof rows);
  const Vector<T> sums = lane_sums(rows);
  std::memcpy(out, &sums, sizeof sums);
}

// w * v in the lanes of `lanes`, 0 elsewhere: a padded target adds nothing,
// not even the NaN of 0 * inf.
[[gnu::target("avx512f"), gnu::always_inline]] inline Vector<float> masked_product(
    unsigned lanes, Vector<float> w, Vector<float> v) {
  return _mm512_maskz_mul_ps(static_cast<__mmask16>(lanes), w, v);
}
[[gnu::target("avx512f"), gnu::always_inline]] inline Vector<double> masked_product(
    unsigned lanes, Vector<double> w, Vector<double> v) {
  return _mm512_maskz_mul_pd(static_cast<__mmask8>(lanes), w, v);
}

// sums[j] += add[j] for j < count (at most one vector).
[[gnu::target("avx512f"), gnu::always_inline]] inline void add_lanes(float* sums,
                                                                    Vector<float> add,
                                                                    std::size_t count) {
  const __mmask16 lanes = static_cast<__mmask16>((1u << count) - 1);
  _mm512_mask_storeu_ps(sums, lanes, _mm512_add_ps(_mm512_maskz_loadu_ps(lanes, sums), add));
}
[[gnu::target("avx512f"), gnu::always_inline]] inline void add_lanes(double* sums,
                                                                    Vector<double> add,
                                                                    std::size_t count) {
  const __mmask8 lanes = static_cast<__mmask8>((1u << count) - 1);
  _mm512_mask_storeu_pd(sums, lanes, _mm512_add_pd(_mm512_maskz_loadu_pd(lanes, sums), add));
}

// Source y (weight wy) against one block of A (weights w, real lanes
// `lanes`, one mask per vector): the block's sums get wy v, and h, B's lane
// sums for y, gets w v.
template <typename T, unsigned D, typename Block>
[[gnu::target("avx512f"), gnu::always_inline]] inline void mutual_step(Block& block,
                                                                      const Vector<T>* w,
                                                                      const unsigned* lanes,
                                                                      const T* y, T wy,
                                                                      Vector<T>& h) {
  Vector<T> value[Block::kVectors];
  block.squared_distances(y, value);
  for (Vector<T>& v : value) v = refined_rsqrt(v);
  block.add(wy, value);
  Vector<T> sum = h;
  for (std::size_t v = 0; v < Block::kVectors; ++v) {
    sum = sum + masked_product(lanes[v], w[v], value[v]);
  }
  h = sum;
}

// One batch of `count` (1 .. kMutualBatch; Full: kMutualBatch) sources of B
// over A's blocks. With Full batches the unrolled source loop keeps B's lane
// sums in registers where it can; otherwise they stay in memory, indexed by
// source, whose loads and stores go to ports the arithmetic leaves idle.
template <typename T, unsigned D, bool Full>
[[gnu::target("avx512f"), gnu::always_inline]] inline void mutual_batch(
    const T* a_targets, const T* a_weight, T* a_acc, std::size_t blocks, std::size_t last_count,
    const T* b_coordinates, const T* b_weight, std::size_t count, T* b_acc) {
  using V = Vector<T>;
  using Block = simd::TargetBlock<V, T, D>;
  constexpr std::size_t kLanes = Block::kLanes;
  constexpr std::size_t kBatch = kMutualBatch<T>;
  V h[kBatch];
  for (V& sum : h) sum = V{};
  for (std::size_t b = 0; b < blocks; ++b) {
    Block block(a_targets + b * D * kTargetBlock, a_acc + b * kTargetBlock);
    V w[Block::kVectors];
    unsigned lanes[Block::kVectors];
    const std::size_t real = b + 1 < blocks ? kTargetBlock : last_count;
    for (std::size_t v = 0; v < Block::kVectors; ++v) {
      std::memcpy(&w[v], a_weight + b * kTargetBlock + v * kLanes, sizeof(V));
      const std::size_t in = real > v * kLanes ? real - v * kLanes : 0;
      lanes[v] = in >= kLanes ? (1u << kLanes) - 1 : (1u << in) - 1;
    }
    if constexpr (Full) {
#pragma GCC unroll 16
      for (std::size_t j = 0; j < kBatch; ++j) {
        mutual_step<T, D>(block, w, lanes, b_coordinates + j * D, b_weight[j], h[j]);
      }
    } else {
      for (std::size_t j = 0; j < count; ++j) {
        mutual_step<T, D>(block, w, lanes, b_coordinates + j * D, b_weight[j], h[j]);
      }
    }
    block.store(a_acc + b * kTargetBlock);
  }
  add_lanes(b_acc, lane_sums(h), count);
}

// `blocks` (1 .. kMutualTileBlocks) target blocks of box A against the
// `count` sources of box B both ways, A != B, B's sources in batches:
// a_targets: the blocks' coordinates, each laid out as by pack_target_block;
// a_weight, a_acc: their weights and running sums, kTargetBlock per block;
// last_count (1 .. kTargetBlock): the real targets of the last block, whose
// other lanes add nothing to B's sums; b_coordinates (point-major),
// b_weight, b_acc: B's sources, weights and running sums.
template <typename T, unsigned D>
[[gnu::target("avx512f")]] void mutual_inverse_distance_tile(
    const T* a_targets, const T* a_weight, T* a_acc, std::size_t blocks, std::size_t last_count,
    const T* b_coordinates, const T* b_weight, std::size_t count, T* b_acc) {
  constexpr std::size_t kBatch = kMutualBatch<T>;
  std::size_t j = 0;
  for (; j + kBatch <= count; j += kBatch) {
    mutual_batch<T, D, true>(a_targets, a_weight, a_acc, blocks, last_count,
                             b_coordinates + j * D, b_weight + j, kBatch, b_acc + j);
  }
  if (j < count) {
    mutual_batch<T, D, false>(a_targets, a_weight, a_acc, blocks, last_count,
                              b_coordinates + j * D, b_weight + j, count - j, b_acc + j);
  }
}

}  // namespace avx512
}  // namespace zorlo
#endif  // ZORLO_X86
