// One N x N table applied to many weight vectors at once:
// to_p[r] += sum_s from_p[s] * table[s * N + r] for every pair p, each sum
// starting from the old to_p[r] and adding its terms in increasing s (the
// order of a matrix-vector product with the transposed table). Running
// several pairs over the same table rows lets the vector units reuse each row
// from registers, which is what makes the translation of a whole level cheap.
#pragma once

#include <algorithm>
#include <cstddef>

#include "../base/cpu_features.hpp"

namespace zorlo {

// Pairs and outputs handled together: kPairBlock vectors of kOutputBlock
// outputs stay in registers (16 vector registers of 512 bits).
constexpr std::size_t kPairBlock = 4;
template <typename T>
constexpr std::size_t kOutputBlock = 256 / sizeof(T);

// Outputs r0 .. r0 + count - 1 of P pairs; count is kOutputBlock<T> in the
// main loop (a compile-time trip count the compiler keeps in registers).
template <typename T, std::size_t P>
__attribute__((always_inline)) inline void transfer_block(std::size_t N, const T* table,
                                                          const T* const* from, T* const* to,
                                                          std::size_t r0, std::size_t count) {
  constexpr std::size_t R = kOutputBlock<T>;
  T acc[P][R];
  for (std::size_t q = 0; q < P; ++q)
    for (std::size_t i = 0; i < count; ++i) acc[q][i] = to[q][r0 + i];
  for (std::size_t s = 0; s < N; ++s) {
    const T* row = table + s * N + r0;
    for (std::size_t q = 0; q < P; ++q) {
      const T x = from[q][s];
      for (std::size_t i = 0; i < count; ++i) acc[q][i] += row[i] * x;
    }
  }
  for (std::size_t q = 0; q < P; ++q)
    for (std::size_t i = 0; i < count; ++i) to[q][r0 + i] = acc[q][i];
}

template <typename T, std::size_t P>
__attribute__((always_inline)) inline void transfer_pairs(std::size_t N, const T* table,
                                                          const T* const* from, T* const* to) {
  constexpr std::size_t R = kOutputBlock<T>;
  std::size_t r0 = 0;
  for (; r0 + R <= N; r0 += R) transfer_block<T, P>(N, table, from, to, r0, R);
  // The rest in halving blocks of compile-time length, then the last few.
  if (r0 + R / 2 <= N) {
    transfer_block<T, P>(N, table, from, to, r0, R / 2);
    r0 += R / 2;
  }
  if (r0 + R / 4 <= N) {
    transfer_block<T, P>(N, table, from, to, r0, R / 4);
    r0 += R / 4;
  }
  if (r0 < N) transfer_block<T, P>(N, table, from, to, r0, N - r0);
}

// The pairs' output vectors must be distinct from each other and from every input.
template <typename T>
ZORLO_TARGET_CLONES void add_transfer_batch(
    std::size_t N, const T* table, const T* const* from, T* const* to, std::size_t pairs) {
  std::size_t p = 0;
  for (; p + kPairBlock <= pairs; p += kPairBlock)
    transfer_pairs<T, kPairBlock>(N, table, from + p, to + p);
  for (; p < pairs; ++p) transfer_pairs<T, 1>(N, table, from + p, to + p);
}

}  // namespace zorlo
