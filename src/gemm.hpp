// C += A * B for small dense matrices in float and double, at the speed of a
// matrix-multiply library on one core: the product behind M2L, which applies
// one N x N translation table to the weight vectors of many box pairs.
//
// Layout: all three matrices row-major, element (i, j) of A at A[i * lda + j];
// A is m x k, B is k x n, C is m x n, with lda >= k, ldb >= n, ldc >= n. C may
// not overlap A or B. Only the m x n entries of C are read and written;
// nothing is touched when m, n or k is 0 (the pointers may then be null).
// Each entry of C receives its k terms in an unspecified order through fused
// multiply-adds, so results agree with the written sum up to rounding.
// gemm_rows takes the rows of A and of C where they lie, through a list of
// row pointers, and computes every entry exactly as gemm does: an entry
// depends on its row of A, on B and on k alone, never on the other rows.
//
// For M2L put the pairs along m: row p of A is the source weight vector of
// pair p, B is the transposed translation table (B[s * N + r] weighs source
// node s in target node r), row p of C is the target vector of pair p. With
// gemm_rows the rows stay in the boxes' weights: A's are gathered by the
// packing that copies them anyway, C's are read and written in place.
// (The pairs along n, the table times a matrix whose columns are the source
// vectors, run about as fast but need strided gathers and scatters.)
//
// Structure (after Goto and van de Geijn): for each block of kc terms, B is
// copied into panels of two vectors' width and A into rows of a fixed
// stride; a micro-kernel keeps a block of C of kMr rows and two vectors in
// registers over the kc terms, reading its B panel from L1 and its A rows
// from L2. The instruction set is chosen once per process from what the CPU
// reports; every variant stays callable so that tests can check each one.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "cpu_features.hpp"
#define ZORLO_GEMM_X86 1
#endif

namespace zorlo {

enum class GemmIsa { portable, avx2, avx512 };

template <typename T>
using GemmFunction = void (*)(std::size_t m, std::size_t n, std::size_t k, const T* A,
                              std::size_t lda, const T* B, std::size_t ldb, T* C,
                              std::size_t ldc);

// The rows of a matrix: row i at base + i * ld, or at list[i] when list is
// not null.
template <typename P>
struct GemmRows {
  P base = nullptr;
  std::size_t ld = 0;
  const P* list = nullptr;

  static GemmRows strided(P base, std::size_t ld) { return {base, ld, nullptr}; }
  static GemmRows listed(const P* list) { return {nullptr, 0, list}; }
  P operator()(std::size_t i) const { return list ? list[i] : base + i * ld; }
};

template <typename T>
using GemmRowsFunction = void (*)(std::size_t m, std::size_t n, std::size_t k,
                                  GemmRows<const T*> A, const T* B, std::size_t ldb,
                                  GemmRows<T*> C);

namespace gemm_detail {

// One micro-kernel call: C[0..rows)[0..cols) += A * B over kc steps, from a
// packed A panel (row i at a + i * a_stride<K>) and a packed B panel (kc
// steps of ceil(cols / lanes) * lanes values, zero beyond cols); row i of C
// starts at c[i].
template <typename T>
using Tile = void (*)(std::size_t kc, const T* a, const T* b, T* const* c, std::size_t cols);

// A kernel K supplies the value type T, the lanes of one vector, the register
// block kMr x (kNv vectors), the cache blocks kKc, kMc, kNc, and
// K::template tile<R, V> for R <= kMr rows and V <= kNv vectors.
template <class K, std::size_t... I>
constexpr std::array<Tile<typename K::T>, sizeof...(I)> tile_table(std::index_sequence<I...>) {
  return {{&K::template tile<I / K::kNv + 1, I % K::kNv + 1>...}};
}

// Distance between the rows of a packed block of A: fixed, so that the
// micro-kernel addresses every row from one pointer with constant offsets,
// and one cache line more than kKc, so that the rows of a panel fall in
// different L1 sets.
template <class K>
constexpr std::size_t a_stride = K::kKc + 64 / sizeof(typename K::T);

template <typename T>
struct AlignedDelete {
  void operator()(T* p) const { ::operator delete(p, std::align_val_t(64)); }
};

// Rows [0, mc) and columns [0, kc) of A, row i at packed + i * a_stride<K>:
// a plain copy, in blocks of a fixed length that the compiler turns into
// vector moves (a call to memcpy per row would cost more than the row when
// k is small).
template <class K>
void pack_a(std::size_t mc, std::size_t kc, GemmRows<const typename K::T*> A, std::size_t i0,
            std::size_t p0, typename K::T* packed) {
  constexpr std::size_t block = 64 / sizeof(typename K::T);
  for (std::size_t i = 0; i < mc; ++i) {
    const typename K::T* row = A(i0 + i) + p0;
    typename K::T* out = packed + i * a_stride<K>;
    std::size_t p = 0;
    for (; p + block <= kc; p += block) {
      for (std::size_t q = 0; q < block; ++q) out[p + q] = row[p + q];
    }
    for (; p < kc; ++p) out[p] = row[p];
  }
}

// Rows [0, kc) and columns [0, nc) of B into panels of kNv vectors, step p
// of a panel holding its columns of row p. The last panel, of c columns, is
// ceil(c / lanes) vectors wide, so that the micro-kernel loads whole vectors;
// its extra lanes, never stored, hold zeros rather than stale memory, which
// could be subnormal and slow the multiply-adds down.
template <class K>
void pack_b(std::size_t kc, std::size_t nc, const typename K::T* B, std::size_t ldb,
            typename K::T* packed) {
  using T = typename K::T;
  constexpr std::size_t nr = K::kNv * K::kLanes;
  std::size_t j0 = 0;
  for (; j0 + nr <= nc; j0 += nr) {
    T* out = packed + j0 * kc;
    for (std::size_t p = 0; p < kc; ++p, out += nr) {
      const T* row = B + p * ldb + j0;
      for (std::size_t j = 0; j < nr; ++j) out[j] = row[j];
    }
  }
  if (j0 == nc) return;
  const std::size_t cols = nc - j0;
  const std::size_t width = (cols + K::kLanes - 1) / K::kLanes * K::kLanes;
  T* out = packed + j0 * kc;
  for (std::size_t p = 0; p < kc; ++p, out += width) {
    const T* row = B + p * ldb + j0;
    for (std::size_t j = 0; j < cols; ++j) out[j] = row[j];
    for (std::size_t j = cols; j < width; ++j) out[j] = T(0);
  }
}

// The step that cuts [0, size) into the fewest blocks of at most `most`, all
// about equal and multiples of `unit` but the last: no short leftover block.
inline std::size_t even_step(std::size_t size, std::size_t most, std::size_t unit) {
  const std::size_t blocks = (size + most - 1) / most;
  const std::size_t even = (size + blocks - 1) / blocks;
  return std::min(most, (even + unit - 1) / unit * unit);
}

template <class K>
void gemm_rows_blocked(std::size_t m, std::size_t n, std::size_t k,
                       GemmRows<const typename K::T*> A, const typename K::T* B,
                       std::size_t ldb, GemmRows<typename K::T*> C) {
  using T = typename K::T;
  if (m == 0 || n == 0 || k == 0) return;
  constexpr std::size_t nr = K::kNv * K::kLanes;
  static constexpr auto tiles = tile_table<K>(std::make_index_sequence<K::kMr * K::kNv>());

  const std::size_t kc_step = even_step(k, K::kKc, 1);
  const std::size_t mc_step = even_step(m, K::kMc, K::kMr);
  const std::size_t nc_step = even_step(n, K::kNc, nr);
  const std::size_t a_size = mc_step * a_stride<K>;
  const std::size_t b_size = kc_step * ((nc_step + K::kLanes - 1) / K::kLanes * K::kLanes);
  std::unique_ptr<T, AlignedDelete<T>> scratch(
      static_cast<T*>(::operator new((a_size + b_size) * sizeof(T), std::align_val_t(64))));
  T* packed_a = scratch.get();
  T* packed_b = packed_a + a_size;

  for (std::size_t jc = 0; jc < n; jc += nc_step) {
    const std::size_t nc = std::min(nc_step, n - jc);
    for (std::size_t pc = 0; pc < k; pc += kc_step) {
      const std::size_t kc = std::min(kc_step, k - pc);
      pack_b<K>(kc, nc, B + pc * ldb + jc, ldb, packed_b);
      for (std::size_t ic = 0; ic < m; ic += mc_step) {
        const std::size_t mc = std::min(mc_step, m - ic);
        pack_a<K>(mc, kc, A, ic, pc, packed_a);
        for (std::size_t jr = 0; jr < nc; jr += nr) {
          const std::size_t cols = std::min(nr, nc - jr);
          const std::size_t vectors = (cols + K::kLanes - 1) / K::kLanes;
          for (std::size_t ir = 0; ir < mc; ir += K::kMr) {
            const std::size_t rows = std::min(K::kMr, mc - ir);
            T* c[K::kMr];
            for (std::size_t i = 0; i < rows; ++i) c[i] = C(ic + ir + i) + jc + jr;
            tiles[(rows - 1) * K::kNv + vectors - 1](kc, packed_a + ir * a_stride<K>,
                                                     packed_b + jr * kc, c, cols);
          }
        }
      }
    }
  }
}

template <class K>
void gemm_blocked(std::size_t m, std::size_t n, std::size_t k, const typename K::T* A,
                  std::size_t lda, const typename K::T* B, std::size_t ldb, typename K::T* C,
                  std::size_t ldc) {
  using T = typename K::T;
  gemm_rows_blocked<K>(m, n, k, GemmRows<const T*>::strided(A, lda), B, ldb,
                       GemmRows<T*>::strided(C, ldc));
}

// Plain C++ for any CPU: a register block of scalars the compiler may keep in
// registers or vectorise for the baseline instruction set.
template <typename Value>
struct PortableKernel {
  using T = Value;
  static constexpr std::size_t kLanes = 4;
  static constexpr std::size_t kNv = 2;
  static constexpr std::size_t kMr = 4;
  static constexpr std::size_t kKc = 256;
  static constexpr std::size_t kMc = 128;
  static constexpr std::size_t kNc = 1024;

  template <std::size_t R, std::size_t V>
  static void tile(std::size_t kc, const T* a, const T* b, T* const* c, std::size_t cols) {
    constexpr std::size_t W = V * kLanes;
    T acc[R][W] = {};
    for (std::size_t p = 0; p < kc; ++p, ++a, b += W) {
      for (std::size_t i = 0; i < R; ++i) {
        for (std::size_t j = 0; j < W; ++j) acc[i][j] += a[i * a_stride<PortableKernel>] * b[j];
      }
    }
    for (std::size_t i = 0; i < R; ++i) {
      for (std::size_t j = 0; j < std::min(cols, W); ++j) c[i][j] += acc[i][j];
    }
  }
};

#ifdef ZORLO_GEMM_X86

#define ZORLO_GEMM_AVX2 __attribute__((target("avx2,fma")))
#define ZORLO_GEMM_AVX512 __attribute__((target("avx512f")))
#define ZORLO_GEMM_INLINE __attribute__((always_inline)) inline

// Asks for a row of a block of C as the micro-kernel starts, so that it
// arrives during the kc steps rather than stalling the final update: blocks
// of C far apart in memory miss every cache when m and n are large.
template <typename T>
ZORLO_GEMM_INLINE void prefetch_row(const T* row, std::size_t cols) {
  _mm_prefetch(reinterpret_cast<const char*>(row), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(row + cols / 2), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(row + cols - 1), _MM_HINT_T0);
}

// AVX2 with FMA: 16 ymm registers hold a 6 x 2-vector block of C, the two B
// vectors of a step and one broadcast A value.
ZORLO_GEMM_AVX2 ZORLO_GEMM_INLINE __m256d avx2_load(const double* p) { return _mm256_loadu_pd(p); }
ZORLO_GEMM_AVX2 ZORLO_GEMM_INLINE __m256 avx2_load(const float* p) { return _mm256_loadu_ps(p); }
ZORLO_GEMM_AVX2 ZORLO_GEMM_INLINE __m256d avx2_broadcast(const double* p) {
  return _mm256_broadcast_sd(p);
}
ZORLO_GEMM_AVX2 ZORLO_GEMM_INLINE __m256 avx2_broadcast(const float* p) {
  return _mm256_broadcast_ss(p);
}
ZORLO_GEMM_AVX2 ZORLO_GEMM_INLINE __m256d avx2_fmadd(__m256d a, __m256d b, __m256d c) {
  return _mm256_fmadd_pd(a, b, c);
}
ZORLO_GEMM_AVX2 ZORLO_GEMM_INLINE __m256 avx2_fmadd(__m256 a, __m256 b, __m256 c) {
  return _mm256_fmadd_ps(a, b, c);
}
// The first `count` lanes, as a mask for maskload and maskstore.
ZORLO_GEMM_AVX2 ZORLO_GEMM_INLINE __m256i avx2_first(double, std::size_t count) {
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(count)),
                            _mm256_setr_epi64x(0, 1, 2, 3));
}
ZORLO_GEMM_AVX2 ZORLO_GEMM_INLINE __m256i avx2_first(float, std::size_t count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
ZORLO_GEMM_AVX2 ZORLO_GEMM_INLINE __m256d avx2_plus(const double* c, __m256d x, __m256i mask) {
  return _mm256_add_pd(_mm256_maskload_pd(c, mask), x);
}
ZORLO_GEMM_AVX2 ZORLO_GEMM_INLINE __m256 avx2_plus(const float* c, __m256 x, __m256i mask) {
  return _mm256_add_ps(_mm256_maskload_ps(c, mask), x);
}
ZORLO_GEMM_AVX2 ZORLO_GEMM_INLINE void avx2_store(double* c, __m256d x, __m256i mask) {
  _mm256_maskstore_pd(c, mask, x);
}
ZORLO_GEMM_AVX2 ZORLO_GEMM_INLINE void avx2_store(float* c, __m256 x, __m256i mask) {
  _mm256_maskstore_ps(c, mask, x);
}

template <typename Value>
struct Avx2Kernel {
  using T = Value;
  using Vec = decltype(avx2_load(static_cast<const T*>(nullptr)));
  static constexpr std::size_t kLanes = 32 / sizeof(T);
  static constexpr std::size_t kNv = 2;
  static constexpr std::size_t kMr = 6;
  static constexpr std::size_t kKc = 384;
  static constexpr std::size_t kMc = 120 * sizeof(double) / sizeof(T);
  static constexpr std::size_t kNc = 512 * sizeof(double) / sizeof(T);

  template <std::size_t R, std::size_t V>
  ZORLO_GEMM_AVX2 static void tile(std::size_t kc, const T* a, const T* b, T* const* c,
                                   std::size_t cols) {
    Vec acc[R][V];
    for (std::size_t i = 0; i < R; ++i) {
      for (std::size_t v = 0; v < V; ++v) acc[i][v] = Vec{};
      prefetch_row(c[i], cols);
    }
    do {
      Vec bv[V];
      for (std::size_t v = 0; v < V; ++v) bv[v] = avx2_load(b + v * kLanes);
      for (std::size_t i = 0; i < R; ++i) {
        const Vec ai = avx2_broadcast(a + i * a_stride<Avx2Kernel>);
        for (std::size_t v = 0; v < V; ++v) acc[i][v] = avx2_fmadd(ai, bv[v], acc[i][v]);
      }
      ++a;
      b += V * kLanes;
    } while (--kc != 0);
    const __m256i all = avx2_first(T(), kLanes);
    const __m256i last = avx2_first(T(), cols - (V - 1) * kLanes);
    // All loads of C before any store: a masked store blocks later loads of
    // the 32 bytes it spans, masked lanes included, until it completes.
    for (std::size_t i = 0; i < R; ++i) {
      for (std::size_t v = 0; v < V; ++v) {
        acc[i][v] = avx2_plus(c[i] + v * kLanes, acc[i][v], v + 1 == V ? last : all);
      }
    }
    for (std::size_t i = 0; i < R; ++i) {
      for (std::size_t v = 0; v < V; ++v) {
        avx2_store(c[i] + v * kLanes, acc[i][v], v + 1 == V ? last : all);
      }
    }
  }
};

// AVX-512: 32 zmm registers hold a 14 x 2-vector block of C, the two B
// vectors of a step and one broadcast A value. kKc = 384 takes N = 343
// (poly_ord 6 in 3-D) in one block, so that C is read and written once, and
// its B panel of 43 KiB still fits the 48 KiB L1 of current Xeons.
ZORLO_GEMM_AVX512 ZORLO_GEMM_INLINE __m512d avx512_load(const double* p) {
  return _mm512_loadu_pd(p);
}
ZORLO_GEMM_AVX512 ZORLO_GEMM_INLINE __m512 avx512_load(const float* p) {
  return _mm512_loadu_ps(p);
}
ZORLO_GEMM_AVX512 ZORLO_GEMM_INLINE __m512d avx512_broadcast(const double* p) {
  return _mm512_set1_pd(*p);
}
ZORLO_GEMM_AVX512 ZORLO_GEMM_INLINE __m512 avx512_broadcast(const float* p) {
  return _mm512_set1_ps(*p);
}
ZORLO_GEMM_AVX512 ZORLO_GEMM_INLINE __m512d avx512_fmadd(__m512d a, __m512d b, __m512d c) {
  return _mm512_fmadd_pd(a, b, c);
}
ZORLO_GEMM_AVX512 ZORLO_GEMM_INLINE __m512 avx512_fmadd(__m512 a, __m512 b, __m512 c) {
  return _mm512_fmadd_ps(a, b, c);
}
ZORLO_GEMM_AVX512 ZORLO_GEMM_INLINE __m512d avx512_plus(const double* c, __m512d x,
                                                       __mmask16 mask) {
  return _mm512_add_pd(_mm512_maskz_loadu_pd(static_cast<__mmask8>(mask), c), x);
}
ZORLO_GEMM_AVX512 ZORLO_GEMM_INLINE __m512 avx512_plus(const float* c, __m512 x, __mmask16 mask) {
  return _mm512_add_ps(_mm512_maskz_loadu_ps(mask, c), x);
}
ZORLO_GEMM_AVX512 ZORLO_GEMM_INLINE void avx512_store(double* c, __m512d x, __mmask16 mask) {
  _mm512_mask_storeu_pd(c, static_cast<__mmask8>(mask), x);
}
ZORLO_GEMM_AVX512 ZORLO_GEMM_INLINE void avx512_store(float* c, __m512 x, __mmask16 mask) {
  _mm512_mask_storeu_ps(c, mask, x);
}

template <typename Value>
struct Avx512Kernel {
  using T = Value;
  using Vec = decltype(avx512_load(static_cast<const T*>(nullptr)));
  static constexpr std::size_t kLanes = 64 / sizeof(T);
  static constexpr std::size_t kNv = 2;
  static constexpr std::size_t kMr = 14;
  static constexpr std::size_t kKc = 384;
  static constexpr std::size_t kMc = 252 * sizeof(double) / sizeof(T);
  static constexpr std::size_t kNc = 512 * sizeof(double) / sizeof(T);

  template <std::size_t R, std::size_t V>
  ZORLO_GEMM_AVX512 static void tile(std::size_t kc, const T* a, const T* b, T* const* c,
                                     std::size_t cols) {
    Vec acc[R][V];
    for (std::size_t i = 0; i < R; ++i) {
      for (std::size_t v = 0; v < V; ++v) acc[i][v] = Vec{};
      prefetch_row(c[i], cols);
    }
    do {
      Vec bv[V];
      for (std::size_t v = 0; v < V; ++v) bv[v] = avx512_load(b + v * kLanes);
      for (std::size_t i = 0; i < R; ++i) {
        const Vec ai = avx512_broadcast(a + i * a_stride<Avx512Kernel>);
        for (std::size_t v = 0; v < V; ++v) acc[i][v] = avx512_fmadd(ai, bv[v], acc[i][v]);
      }
      ++a;
      b += V * kLanes;
    } while (--kc != 0);
    const __mmask16 last = static_cast<__mmask16>((1u << (cols - (V - 1) * kLanes)) - 1);
    // All loads of C before any store: a masked store blocks later loads of
    // the 64 bytes it spans, masked lanes included, until it completes.
    const __mmask16 all = static_cast<__mmask16>(~0u);
    for (std::size_t i = 0; i < R; ++i) {
      for (std::size_t v = 0; v < V; ++v) {
        acc[i][v] = avx512_plus(c[i] + v * kLanes, acc[i][v], v + 1 == V ? last : all);
      }
    }
    for (std::size_t i = 0; i < R; ++i) {
      for (std::size_t v = 0; v < V; ++v) {
        avx512_store(c[i] + v * kLanes, acc[i][v], v + 1 == V ? last : all);
      }
    }
  }
};

#undef ZORLO_GEMM_INLINE
#undef ZORLO_GEMM_AVX512
#undef ZORLO_GEMM_AVX2

#endif

}  // namespace gemm_detail

// Whether this CPU (and this build) can run the variant.
inline bool gemm_isa_supported(GemmIsa isa) {
  switch (isa) {
    case GemmIsa::portable:
      return true;
#ifdef ZORLO_GEMM_X86
    case GemmIsa::avx2:
      return cpu_has_avx2_fma();
    case GemmIsa::avx512:
      return cpu_has_avx512();
#else
    default:
      return false;
#endif
  }
  return false;
}

// The variant for one instruction set, whether or not this CPU can run it;
// null if this build has no such variant.
template <typename T>
GemmFunction<T> gemm_variant(GemmIsa isa) {
  switch (isa) {
    case GemmIsa::portable:
      return &gemm_detail::gemm_blocked<gemm_detail::PortableKernel<T>>;
#ifdef ZORLO_GEMM_X86
    case GemmIsa::avx2:
      return &gemm_detail::gemm_blocked<gemm_detail::Avx2Kernel<T>>;
    case GemmIsa::avx512:
      return &gemm_detail::gemm_blocked<gemm_detail::Avx512Kernel<T>>;
#else
    default:
      return nullptr;
#endif
  }
  return nullptr;
}

// gemm_rows's variant for one instruction set, as gemm_variant.
template <typename T>
GemmRowsFunction<T> gemm_rows_variant(GemmIsa isa) {
  switch (isa) {
    case GemmIsa::portable:
      return &gemm_detail::gemm_rows_blocked<gemm_detail::PortableKernel<T>>;
#ifdef ZORLO_GEMM_X86
    case GemmIsa::avx2:
      return &gemm_detail::gemm_rows_blocked<gemm_detail::Avx2Kernel<T>>;
    case GemmIsa::avx512:
      return &gemm_detail::gemm_rows_blocked<gemm_detail::Avx512Kernel<T>>;
#else
    default:
      return nullptr;
#endif
  }
  return nullptr;
}

// The widest variant this CPU runs.
inline GemmIsa gemm_best_isa() {
  for (GemmIsa isa : {GemmIsa::avx512, GemmIsa::avx2}) {
    if (gemm_isa_supported(isa) && gemm_variant<double>(isa) != nullptr) return isa;
  }
  return GemmIsa::portable;
}

// C += A * B (layout above) on the widest variant this CPU runs, chosen on
// the first call.
template <typename T>
void gemm(std::size_t m, std::size_t n, std::size_t k, const T* A, std::size_t lda, const T* B,
          std::size_t ldb, T* C, std::size_t ldc) {
  static const GemmFunction<T> best = gemm_variant<T>(gemm_best_isa());
  best(m, n, k, A, lda, B, ldb, C, ldc);
}

// C += A * B with the rows of A and C given by GemmRows (distinct rows of C,
// none overlapping A or B), entry for entry what gemm computes.
template <typename T>
void gemm_rows(std::size_t m, std::size_t n, std::size_t k, GemmRows<const T*> A, const T* B,
               std::size_t ldb, GemmRows<T*> C) {
  static const GemmRowsFunction<T> best = gemm_rows_variant<T>(gemm_best_isa());
  best(m, n, k, A, B, ldb, C);
}

}  // namespace zorlo

#undef ZORLO_GEMM_X86
