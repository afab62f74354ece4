// The micro-kernels of gemm (linalg/gemm.hpp): each keeps a block of C of kMr rows
// and kNv vectors in registers over the kc terms of a cache block, reading
// packed panels of A and B. One plain C++ kernel for any CPU, one for AVX2
// with FMA and one for AVX-512; linalg/gemm.hpp packs the panels and picks the
// kernel this CPU runs.
#pragma once

#include <algorithm>
#include <cstddef>

#include "../base/cpu_features.hpp"

#ifdef ZORLO_X86
#include <immintrin.h>
#define ZORLO_GEMM_X86 1
#endif

namespace zorlo {
namespace gemm_detail {

// Distance between the rows of a packed block of A: fixed, so that the
// micro-kernel addresses every row from one pointer with constant offsets,
// and one cache line more than kKc, so that the rows of a panel fall in
// different L1 sets.
template <class K>
constexpr std::size_t a_stride = K::kKc + 64 / sizeof(typename K::T);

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
}  // namespace zorlo
