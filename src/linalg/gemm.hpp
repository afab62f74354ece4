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
// PackedGemmB packs B once for many products (the threads' shares of one
// offset's pairs), which then skip the packing of B.
//
// Structure (after Goto and van de Geijn): for each block of kc terms, B is
// copied into panels of two vectors' width and A into rows of a fixed
// stride; a micro-kernel keeps a block of C of kMr rows and two vectors in
// registers over the kc terms, reading its B panel from L1 and its A rows
// from L2 (the micro-kernels are in linalg/gemm_kernels.hpp). The instruction set
// is chosen once per process from what the CPU reports; every variant stays
// callable so that tests can check each one.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "gemm_kernels.hpp"

#ifdef ZORLO_GEMM_X86
#include "../base/cpu_features.hpp"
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

// The size of one cache block of packed B: kc steps of nc columns, the last
// panel rounded up to whole vectors.
template <class K>
std::size_t packed_block_size(std::size_t kc, std::size_t nc) {
  return kc * ((nc + K::kLanes - 1) / K::kLanes * K::kLanes);
}

// C += A * B; B is packed here block by block, or, when `prepacked` is not
// null, read from there: every block of B in the order of the loops below,
// as pack_whole_b lays them out.
template <class K>
void gemm_rows_packing(std::size_t m, std::size_t n, std::size_t k,
                       GemmRows<const typename K::T*> A, const typename K::T* B,
                       std::size_t ldb, GemmRows<typename K::T*> C,
                       const typename K::T* prepacked) {
  using T = typename K::T;
  if (m == 0 || n == 0 || k == 0) return;
  constexpr std::size_t nr = K::kNv * K::kLanes;
  static constexpr auto tiles = tile_table<K>(std::make_index_sequence<K::kMr * K::kNv>());

  const std::size_t kc_step = even_step(k, K::kKc, 1);
  const std::size_t mc_step = even_step(m, K::kMc, K::kMr);
  const std::size_t nc_step = even_step(n, K::kNc, nr);
  const std::size_t a_size = mc_step * a_stride<K>;
  const std::size_t b_size = prepacked ? 0 : packed_block_size<K>(kc_step, nc_step);
  std::unique_ptr<T, AlignedDelete<T>> scratch(
      static_cast<T*>(::operator new((a_size + b_size) * sizeof(T), std::align_val_t(64))));
  T* packed_a = scratch.get();

  for (std::size_t jc = 0; jc < n; jc += nc_step) {
    const std::size_t nc = std::min(nc_step, n - jc);
    for (std::size_t pc = 0; pc < k; pc += kc_step) {
      const std::size_t kc = std::min(kc_step, k - pc);
      const T* packed_b = prepacked;
      if (prepacked) {
        prepacked += packed_block_size<K>(kc, nc);
      } else {
        pack_b<K>(kc, nc, B + pc * ldb + jc, ldb, packed_a + a_size);
        packed_b = packed_a + a_size;
      }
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
void gemm_rows_blocked(std::size_t m, std::size_t n, std::size_t k,
                       GemmRows<const typename K::T*> A, const typename K::T* B,
                       std::size_t ldb, GemmRows<typename K::T*> C) {
  gemm_rows_packing<K>(m, n, k, A, B, ldb, C, nullptr);
}

// The values all of B (k x n) takes packed as gemm_rows_packing reads it
// with `prepacked`: its cache blocks one after the other, in the order of
// its loops.
template <class K>
std::size_t packed_b_size(std::size_t k, std::size_t n) {
  const std::size_t kc_step = even_step(k, K::kKc, 1);
  const std::size_t nc_step = even_step(n, K::kNc, K::kNv * K::kLanes);
  std::size_t size = 0;
  for (std::size_t jc = 0; jc < n; jc += nc_step) {
    for (std::size_t pc = 0; pc < k; pc += kc_step) {
      size += packed_block_size<K>(std::min(kc_step, k - pc), std::min(nc_step, n - jc));
    }
  }
  return size;
}

// Packs all of B into `out` (packed_b_size values) in that layout.
template <class K>
void pack_whole_b(std::size_t k, std::size_t n, const typename K::T* B, std::size_t ldb,
                  typename K::T* out) {
  const std::size_t kc_step = even_step(k, K::kKc, 1);
  const std::size_t nc_step = even_step(n, K::kNc, K::kNv * K::kLanes);
  for (std::size_t jc = 0; jc < n; jc += nc_step) {
    const std::size_t nc = std::min(nc_step, n - jc);
    for (std::size_t pc = 0; pc < k; pc += kc_step) {
      const std::size_t kc = std::min(kc_step, k - pc);
      pack_b<K>(kc, nc, B + pc * ldb + jc, ldb, out);
      out += packed_block_size<K>(kc, nc);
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

// B (k x n, as gemm takes it) packed once, for the widest variant this CPU
// runs, for many products with it: multiply reads the packed panels where
// gemm_rows packs B again at every call, and gives the same entries.
template <typename T>
class PackedGemmB {
 public:
  // Packs B, row i at B + i * ldb.
  void pack(std::size_t k, std::size_t n, const T* B, std::size_t ldb) {
    k_ = k;
    n_ = n;
    switch (gemm_best_isa()) {
#ifdef ZORLO_GEMM_X86
      case GemmIsa::avx512:
        set<gemm_detail::Avx512Kernel<T>>(B, ldb);
        return;
      case GemmIsa::avx2:
        set<gemm_detail::Avx2Kernel<T>>(B, ldb);
        return;
#endif
      default:
        set<gemm_detail::PortableKernel<T>>(B, ldb);
    }
  }

  // C += A B for m rows of A and C, as gemm_rows takes them.
  void multiply(std::size_t m, GemmRows<const T*> A, GemmRows<T*> C) const {
    multiply_(m, n_, k_, A, nullptr, 0, C, panels_.get());
  }

 private:
  using Multiply = void (*)(std::size_t, std::size_t, std::size_t, GemmRows<const T*>, const T*,
                            std::size_t, GemmRows<T*>, const T*);

  // Packs into the panels' memory, grown only when too small: a batch of
  // operators packed again and again keeps its memory.
  template <class K>
  void set(const T* B, std::size_t ldb) {
    const std::size_t size = std::max<std::size_t>(gemm_detail::packed_b_size<K>(k_, n_), 1);
    if (size > capacity_) {
      panels_.reset(static_cast<T*>(::operator new(size * sizeof(T), std::align_val_t(64))));
      capacity_ = size;
    }
    gemm_detail::pack_whole_b<K>(k_, n_, B, ldb, panels_.get());
    multiply_ = &gemm_detail::gemm_rows_packing<K>;
  }

  std::size_t k_ = 0, n_ = 0, capacity_ = 0;
  Multiply multiply_ = nullptr;
  std::unique_ptr<T, gemm_detail::AlignedDelete<T>> panels_;
};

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
