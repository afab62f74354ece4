// The product behind every kept block of values: y += v x for a dense block
// v and a few weight columns x, reading v once for all of them. Unlike gemm,
// which copies its operands into panels first, it streams v straight from
// memory: a kept block is read once per apply, so copying it would double
// the traffic that bounds the product.
#pragma once

#include <cstddef>

namespace zorlo {

namespace block_product_detail {

// out[i] += v[i] w[0] + v[t + i] w[1] + ... over J columns of v, added one
// after the other: the same roundings as J separate passes, with one load
// and one store of out for all J.
template <typename T, std::size_t J>
__attribute__((always_inline)) inline void add_columns(std::size_t t, const T* __restrict v,
                                                       const T* __restrict w,
                                                       T* __restrict out) {
  T weight[J];
  for (std::size_t q = 0; q < J; ++q) weight[q] = w[q];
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
                                                    const T* __restrict x, std::size_t ldx,
                                                    T* __restrict y, std::size_t ldy,
                                                    std::size_t& j) {
  if (j + J > s) return;
  for (std::size_t c = 0; c < k; ++c) {
    add_columns<T, J>(t, v + j * t, x + c * ldx + j, y + c * ldy);
  }
  j += J;
}

}  // namespace block_product_detail

// y (t x k, column-major, leading dimension ldy) += v (t x s, column-major)
// x (s x k, leading dimension ldx). Each output adds its s terms in
// increasing j to its old value, one rounding per product and per sum, as a
// sweep of the same pairs does; the vector units work on independent rows.
// A group of kGroup columns of v is read from memory once and from L1 for
// every weight column, and each output is loaded and stored once per group:
// the product runs at the arithmetic units' rate rather than the stores'.
template <typename T>
__attribute__((target_clones("avx512f", "avx2", "default"))) void add_block_product(
    std::size_t t, std::size_t s, std::size_t k, const T* __restrict v, const T* __restrict x,
    std::size_t ldx, T* __restrict y, std::size_t ldy) {
  constexpr std::size_t kGroup = 8;
  std::size_t j = 0;
  while (j + kGroup <= s) {
    block_product_detail::add_group<T, kGroup>(t, s, k, v, x, ldx, y, ldy, j);
  }
  // The rest in groups of 4, 2 and 1: a short run of sources (one box of a
  // near list) still keeps most of its terms in groups.
  block_product_detail::add_group<T, 4>(t, s, k, v, x, ldx, y, ldy, j);
  block_product_detail::add_group<T, 2>(t, s, k, v, x, ldx, y, ldy, j);
  block_product_detail::add_group<T, 1>(t, s, k, v, x, ldx, y, ldy, j);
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
