// The product behind every kept block of values: y += v x for a dense block
// v and a few weight columns x, reading v once for all of them. Unlike gemm,
// which copies its operands into panels first, it streams v straight from
// memory: a kept block is read once per apply, so copying it would double
// the traffic that bounds the product.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "../base/cpu_features.hpp"

#ifdef ZORLO_X86
#include <immintrin.h>
#define ZORLO_BLOCK_PRODUCT_AVX512 1
#endif

namespace zorlo {

namespace block_product_detail {

// out[i] += v[i] w[0] + v[t + i] w[step] + ... over J columns of v, added
// one after the other: the same roundings as J separate passes, with one
// load and one store of out for all J.
template <typename T, std::size_t J>
__attribute__((always_inline)) inline void add_columns(std::size_t t, const T* __restrict v,
                                                       const T* __restrict w, std::size_t step,
                                                       T* __restrict out) {
  T weight[J];
  for (std::size_t q = 0; q < J; ++q) weight[q] = w[q * step];
  for (std::size_t i = 0; i < t; ++i) {
    T sum = out[i];
    for (std::size_t q = 0; q < J; ++q) sum = sum + v[q * t + i] * weight[q];
    out[i] = sum;
  }
}

// One group of J columns from column j on, if that many are left; advances j.
template <typename T, std::size_t J>
__attribute__((always_inline)) inline void add_group(std::size_t t, std::size_t s, std::size_t k,
                                                    const T* __restrict v,
                                                    const T* __restrict x, std::size_t xs,
                                                    std::size_t xc, T* __restrict y,
                                                    std::size_t ldy, std::size_t& j) {
  if (j + J > s) return;
  for (std::size_t c = 0; c < k; ++c) {
    add_columns<T, J>(t, v + j * t, x + c * xc + j * xs, xs, y + c * ldy);
  }
  j += J;
}

// The product below on any CPU, in groups of columns of v.
template <typename T>
ZORLO_TARGET_CLONES void add_grouped(
    std::size_t t, std::size_t s, std::size_t k, const T* __restrict v, const T* __restrict x,
    std::size_t xs, std::size_t xc, T* __restrict y, std::size_t ldy) {
  constexpr std::size_t kGroup = 8;
  std::size_t j = 0;
  while (j + kGroup <= s) add_group<T, kGroup>(t, s, k, v, x, xs, xc, y, ldy, j);
  // The rest in groups of 4, 2 and 1: a short run of sources (one box of a
  // near list) still keeps most of its terms in groups.
  add_group<T, 4>(t, s, k, v, x, xs, xc, y, ldy, j);
  add_group<T, 2>(t, s, k, v, x, xs, xc, y, ldy, j);
  add_group<T, 1>(t, s, k, v, x, xs, xc, y, ldy, j);
}

#ifdef ZORLO_BLOCK_PRODUCT_AVX512

#define ZORLO_AVX512 __attribute__((target("avx512f")))

ZORLO_AVX512 inline __m512d load(const double* p, __mmask16 m) {
  return _mm512_maskz_loadu_pd(static_cast<__mmask8>(m), p);
}
ZORLO_AVX512 inline __m512 load(const float* p, __mmask16 m) { return _mm512_maskz_loadu_ps(m, p); }
ZORLO_AVX512 inline void store(double* p, __m512d x, __mmask16 m) {
  _mm512_mask_storeu_pd(p, static_cast<__mmask8>(m), x);
}
ZORLO_AVX512 inline void store(float* p, __m512 x, __mmask16 m) { _mm512_mask_storeu_ps(p, m, x); }
ZORLO_AVX512 inline __m512d broadcast(double w) { return _mm512_set1_pd(w); }
ZORLO_AVX512 inline __m512 broadcast(float w) { return _mm512_set1_ps(w); }
// A product rounded, then the sum: what the scalar loop computes.
ZORLO_AVX512 inline __m512d multiply_add(__m512d sum, __m512d v, __m512d w) {
  return _mm512_add_pd(sum, _mm512_mul_pd(v, w));
}
ZORLO_AVX512 inline __m512 multiply_add(__m512 sum, __m512 v, __m512 w) {
  return _mm512_add_ps(sum, _mm512_mul_ps(v, w));
}

// Columns of v asked for ahead of their use: with several weight columns the
// arithmetic between two loads leaves the loads too few to find the next
// lines in time by themselves (measured: 32 columns ahead beats 4 to 16, for
// blocks of one tile's height and for taller ones).
constexpr std::size_t kAhead = 32;

// `rows` rows (more than R - 1 vectors' worth) of C columns of y += s >= 1
// columns of v (leading dimension t) times the weights w, term j of column
// c at w[j * C + c]. The R x C vectors of sums stay in registers over all
// s terms, each a chain of additions of its own, so that the chains
// overlap and the columns share every load of v. The sums are indexed
// flat and the terms counted by a pointer: GCC then keeps them in
// registers rather than in memory.

template <typename T, std::size_t R, std::size_t C>
ZORLO_AVX512 void tile(std::size_t t, std::size_t s, std::size_t rows, const T* v, const T* w,
                       T* y, std::size_t ldy) {
  constexpr std::size_t L = 64 / sizeof(T);
  using Vec = decltype(load(static_cast<const T*>(nullptr), 0));
  const std::size_t tail = rows - (R - 1) * L;  // only the last vector may be partial
  const __mmask16 last = static_cast<__mmask16>(tail == 16 ? 0xFFFFu : (1u << tail) - 1);
  const auto mask = [&](std::size_t r) { return r + 1 == R ? last : __mmask16(0xFFFF); };
  Vec sum[R * C];
#pragma GCC unroll 32
  for (std::size_t q = 0; q < R * C; ++q) {
    sum[q] = load(y + (q / R) * ldy + (q % R) * L, mask(q % R));
  }
  const T* const end = w + s * C;
  do {
    Vec column[R];
    for (std::size_t r = 0; r < R; ++r) {
      _mm_prefetch(reinterpret_cast<const char*>(v + kAhead * t + r * L), _MM_HINT_T0);
      column[r] = load(v + r * L, mask(r));
    }
#pragma GCC unroll 32
    for (std::size_t q = 0; q < R * C; ++q) {
      sum[q] = multiply_add(sum[q], column[q % R], broadcast(w[q / R]));
    }
    v += t;
    w += C;
  } while (w != end);
#pragma GCC unroll 32
  for (std::size_t q = 0; q < R * C; ++q) {
    store(y + (q / R) * ldy + (q % R) * L, sum[q], mask(q % R));
  }
}

template <typename T>
using Tile = void (*)(std::size_t, std::size_t, std::size_t, const T*, const T*, T*,
                      std::size_t);

// Tiles of up to kTileVectors vectors of rows by kTileColumns columns;
// vectors_for keeps the sums, one vector per row vector and a broadcast
// weight within the 32 registers.
constexpr std::size_t kTileVectors = 4, kTileColumns = 8;

inline std::size_t vectors_for(std::size_t columns) {
  return std::min(kTileVectors, (32 - 1) / (columns + 1));
}

template <typename T, std::size_t... I>
constexpr std::array<Tile<T>, sizeof...(I)> tile_table(std::index_sequence<I...>) {
  return {{&tile<T, I % kTileVectors + 1, I / kTileVectors + 1>...}};
}

// Terms in runs of about kRunValues values of v (and at most kRunTerms), so
// that a run read again for every tile of columns stays in L1.
constexpr std::size_t kRunValues = 2048, kRunTerms = 256;

template <typename T>
void add_tiled(std::size_t t, std::size_t s, std::size_t k, const T* v, const T* x,
               std::size_t xs, std::size_t xc, T* y, std::size_t ldy) {
  constexpr std::size_t L = 64 / sizeof(T);
  static constexpr auto tiles =
      tile_table<T>(std::make_index_sequence<kTileVectors * kTileColumns>());
  if (t == 0) return;
  const std::size_t run = std::min(kRunTerms, std::max<std::size_t>(8, kRunValues / t));
  T w[kRunTerms * kTileColumns];
  for (std::size_t j = 0; j < s; j += run) {
    const std::size_t terms = std::min(run, s - j);
    for (std::size_t c = 0; c < k; c += kTileColumns) {
      const std::size_t columns = std::min(kTileColumns, k - c);
      // The tile's weights as it reads them: in place when x holds them so.
      const T* weights = x + j * xs + c * xc;
      if (xs != columns || (xc != 1 && columns > 1)) {
        for (std::size_t q = 0; q < terms; ++q) {
          for (std::size_t p = 0; p < columns; ++p) w[q * columns + p] = weights[q * xs + p * xc];
        }
        weights = w;
      }
      const std::size_t most = vectors_for(columns) * L;
      for (std::size_t i = 0; i < t; i += most) {
        const std::size_t rows = std::min(most, t - i);
        const std::size_t vectors = (rows + L - 1) / L;
        tiles[(columns - 1) * kTileVectors + vectors - 1](t, terms, rows, v + j * t + i, weights,
                                                          y + c * ldy + i, ldy);
      }
    }
  }
}

#undef ZORLO_AVX512

#endif

}  // namespace block_product_detail

// y (t x k, column-major, leading dimension ldy) += v (t x s, column-major)
// x (s x k, term j of column c at x[j * xs + c * xc]). Each output adds its
// s terms in increasing j to its old value, one rounding per product and
// per sum, as a sweep of the same pairs does; the vector units work on
// independent rows. With AVX-512, tiles of rows by up to 8 columns hold
// their sums in registers over a run of terms: the columns share every
// load of v, and the tile's chains of additions overlap, so k columns cost
// the arithmetic. Elsewhere (and for one column of a tall block) a group of
// 8 columns of v is read from memory once and from L1 for every weight
// column, and each output is loaded and stored once per group.
template <typename T>
void add_block_product(std::size_t t, std::size_t s, std::size_t k, const T* __restrict v,
                       const T* __restrict x, std::size_t xs, std::size_t xc,
                       T* __restrict y, std::size_t ldy) {
#ifdef ZORLO_BLOCK_PRODUCT_AVX512
  // One column of a block taller than a tile: the groups stream v in
  // memory order, which the tiles, a few rows of many columns at a time,
  // do not; with nothing to share between columns, they would only lose.
  constexpr std::size_t kTileRows = block_product_detail::kTileVectors * 64 / sizeof(T);
  if (cpu_has_avx512() && (k > 1 || t <= kTileRows)) {
    block_product_detail::add_tiled<T>(t, s, k, v, x, xs, xc, y, ldy);
    return;
  }
#endif
  block_product_detail::add_grouped<T>(t, s, k, v, x, xs, xc, y, ldy);
}

// The same with x column-major (s x k, leading dimension ldx).
template <typename T>
void add_block_product(std::size_t t, std::size_t s, std::size_t k, const T* __restrict v,
                       const T* __restrict x, std::size_t ldx, T* __restrict y,
                       std::size_t ldy) {
  add_block_product<T>(t, s, k, v, x, 1, ldx, y, ldy);
}

// y (t x k, leading dimension ldy) += m^T x for m (s x t, column-major: the
// s values of output i contiguous at m + i * s) and x (s x k, leading
// dimension ldx): the product of a kept block read the other way round.
// Each output adds its s terms in increasing j to its old value, as
// add_block_product does; several outputs run side by side.
template <typename T>
void add_transposed_block_product(std::size_t t, std::size_t s, std::size_t k,
                                  const T* __restrict m, const T* __restrict x, std::size_t ldx,
                                  T* __restrict y, std::size_t ldy) {
  constexpr std::size_t kRows = 8;
  std::size_t i = 0;
  for (; i + kRows <= t; i += kRows) {
    const T* rows = m + i * s;
    for (std::size_t c = 0; c < k; ++c) {
      const T* w = x + c * ldx;
      T* out = y + c * ldy + i;
      T acc[kRows];
      for (std::size_t r = 0; r < kRows; ++r) acc[r] = out[r];
      for (std::size_t j = 0; j < s; ++j) {
        const T wj = w[j];
        for (std::size_t r = 0; r < kRows; ++r) acc[r] = acc[r] + rows[r * s + j] * wj;
      }
      for (std::size_t r = 0; r < kRows; ++r) out[r] = acc[r];
    }
  }
  for (; i < t; ++i) {
    const T* row = m + i * s;
    for (std::size_t c = 0; c < k; ++c) {
      const T* w = x + c * ldx;
      T sum = y[c * ldy + i];
      for (std::size_t j = 0; j < s; ++j) sum = sum + row[j] * w[j];
      y[c * ldy + i] = sum;
    }
  }
}

}  // namespace zorlo

#undef ZORLO_BLOCK_PRODUCT_AVX512
