// gemm (C += A * B, row-major) on every instruction set this CPU runs, in
// float and double, against a triple loop in long double; gemm_rows against
// gemm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "linalg/gemm.hpp"

namespace {

using zorlo::GemmFunction;
using zorlo::GemmIsa;

struct Shape {
  std::size_t m, n, k;
  std::size_t lda_pad, ldb_pad, ldc_pad;  // leading dimension minus row length
};

// Empty products; edge sizes around the register blocks (up to 14 rows by
// 2 vectors); the M2L shapes, P pairs of N-vectors with the pairs along m
// (P, N, N) or along n (N, P, N); sizes beyond every cache block (m > 504,
// n > 2 * 1024, k > 384) with uneven remainders.
const Shape kShapes[] = {
    {0, 0, 0, 0, 0, 0},     {0, 5, 3, 0, 0, 0},       {5, 0, 3, 0, 0, 0},
    {5, 3, 0, 0, 0, 0},     {1, 1, 1, 0, 0, 0},       {1, 1, 1, 2, 3, 1},
    {1, 17, 9, 0, 0, 0},    {7, 8, 9, 1, 0, 3},       {8, 7, 9, 0, 5, 0},
    {9, 9, 9, 0, 0, 0},     {17, 17, 17, 3, 1, 2},    {15, 33, 2, 0, 0, 0},
    {29, 31, 1, 0, 0, 0},   {3, 1, 64, 0, 2, 0},      {200, 8, 8, 0, 0, 0},
    {300, 27, 27, 0, 0, 1}, {64, 64, 64, 0, 0, 0},    {100, 125, 125, 1, 1, 1},
    {40, 343, 343, 0, 0, 0}, {8, 200, 8, 0, 7, 0},    {27, 300, 27, 0, 0, 0},
    {125, 100, 125, 0, 0, 0}, {343, 40, 343, 0, 0, 5}, {1100, 9, 11, 2, 0, 1},
    {3, 2100, 5, 0, 0, 3},  {5, 7, 800, 0, 0, 0},     {130, 150, 400, 5, 3, 7},
};

std::string describe(const Shape& s) {
  return "m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) + " k=" + std::to_string(s.k) +
         " lda=k+" + std::to_string(s.lda_pad) + " ldb=n+" + std::to_string(s.ldb_pad) +
         " ldc=n+" + std::to_string(s.ldc_pad);
}

// One product with its inputs, the starting C and the exact answer. The
// padding of A and B holds NaN, which would spread into C if read. The
// padding of C, and a guard after its last row, hold -0, which even adding
// +0 (a stray store of a whole vector) turns into +0.
template <typename T>
struct Product {
  Shape shape;
  std::size_t lda, ldb, ldc;
  std::vector<T> A, B, C0;
  std::vector<long double> exact, magnitude;  // c0 + sum a b, |c0| + sum |a b|

  static constexpr std::size_t kGuard = 64;

  explicit Product(const Shape& s, unsigned seed = 7)
      : shape(s), lda(s.k + s.lda_pad), ldb(s.n + s.ldb_pad), ldc(s.n + s.ldc_pad) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const T nan = std::numeric_limits<T>::quiet_NaN();
    A.assign(s.m * lda, nan);
    B.assign(s.k * ldb, nan);
    C0.assign(s.m * ldc + kGuard, T(-0.0));
    for (std::size_t i = 0; i < s.m; ++i)
      for (std::size_t p = 0; p < s.k; ++p) A[i * lda + p] = T(uniform(generator));
    for (std::size_t p = 0; p < s.k; ++p)
      for (std::size_t j = 0; j < s.n; ++j) B[p * ldb + j] = T(uniform(generator));
    for (std::size_t i = 0; i < s.m; ++i)
      for (std::size_t j = 0; j < s.n; ++j) C0[i * ldc + j] = T(uniform(generator));

    exact.assign(s.m * s.n, 0.0L);
    magnitude.assign(s.m * s.n, 0.0L);
    for (std::size_t i = 0; i < s.m; ++i) {
      for (std::size_t j = 0; j < s.n; ++j) {
        long double sum = C0[i * ldc + j], size = std::fabs(sum);
        for (std::size_t p = 0; p < s.k; ++p) {
          const long double term = static_cast<long double>(A[i * lda + p]) * B[p * ldb + j];
          sum += term;
          size += std::fabs(term);
        }
        exact[i * s.n + j] = sum;
        magnitude[i * s.n + j] = size;
      }
    }
  }

  // C0 + A * B by `gemm`, with null pointers for empty matrices.
  std::vector<T> run(GemmFunction<T> gemm) const {
    std::vector<T> C = C0;
    const auto data = [](auto& v, std::size_t size) { return size == 0 ? nullptr : v.data(); };
    gemm(shape.m, shape.n, shape.k, data(A, shape.m * shape.k), lda, data(B, shape.k * shape.n),
         ldb, data(C, shape.m * shape.n), ldc);
    return C;
  }

  // Each entry within (k + 2) eps of its magnitude, the bound of a sum of k + 1
  // terms in any order; the padding and the guard still -0.
  void check(const std::vector<T>& C, const std::string& label) const {
    const long double eps = std::numeric_limits<T>::epsilon();
    int reported = 0;
    for (std::size_t at = 0; at < C.size(); ++at) {
      const T got = C[at];
      if (at >= shape.m * ldc || at % ldc >= shape.n) {
        if (!(got == 0 && std::signbit(got)) && reported++ < 5) {
          ADD_FAILURE() << label << ": padding at " << at << " became " << got;
        }
        continue;
      }
      const std::size_t i = at / ldc, j = at % ldc;
      const long double error = std::fabs(got - exact[i * shape.n + j]);
      const long double bound = (shape.k + 2) * eps * magnitude[i * shape.n + j];
      if (!(error <= bound) && reported++ < 5) {
        ADD_FAILURE() << label << ": C[" << i << "][" << j << "] = " << got << ", exact "
                      << static_cast<double>(exact[i * shape.n + j]) << ", error "
                      << static_cast<double>(error) << " > " << static_cast<double>(bound);
      }
    }
  }
};

const char* isa_name(GemmIsa isa) {
  switch (isa) {
    case GemmIsa::portable:
      return "portable";
    case GemmIsa::avx2:
      return "avx2";
    case GemmIsa::avx512:
      return "avx512";
  }
  return "?";
}

template <typename T>
class GemmTest : public ::testing::Test {
 protected:
  static const char* type_name() { return sizeof(T) == 4 ? "float" : "double"; }

  // Every shape through one variant; skipped where the CPU or the build has none.
  static void check_variant(GemmIsa isa) {
    if (!zorlo::gemm_isa_supported(isa) || zorlo::gemm_variant<T>(isa) == nullptr) {
      GTEST_SKIP() << isa_name(isa) << " not available on this CPU";
    }
    for (const Shape& shape : kShapes) {
      const Product<T> product(shape);
      product.check(product.run(zorlo::gemm_variant<T>(isa)),
                    std::string(type_name()) + " " + isa_name(isa) + " " + describe(shape));
    }
  }
};

using ValueTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(GemmTest, ValueTypes);

TYPED_TEST(GemmTest, PortableMatchesLongDouble) { this->check_variant(GemmIsa::portable); }
TYPED_TEST(GemmTest, Avx2MatchesLongDouble) { this->check_variant(GemmIsa::avx2); }
TYPED_TEST(GemmTest, Avx512MatchesLongDouble) { this->check_variant(GemmIsa::avx512); }

// gemm_rows with the rows of A and C scattered in reverse order over larger
// buffers: every row of C equals gemm's bit for bit on each variant, and
// nothing else in the buffer of C changes.
TYPED_TEST(GemmTest, ListedRowsMatchGemm) {
  using T = TypeParam;
  for (GemmIsa isa : {GemmIsa::portable, GemmIsa::avx2, GemmIsa::avx512}) {
    if (!zorlo::gemm_isa_supported(isa) || zorlo::gemm_variant<T>(isa) == nullptr) continue;
    for (const Shape& shape : kShapes) {
      if (shape.m == 0) continue;
      const Product<T> product(shape);
      const std::vector<T> expected = product.run(zorlo::gemm_variant<T>(isa));
      const std::size_t gap = 3;  // values between two listed rows
      std::vector<T> A(shape.m * (shape.k + gap)), C(shape.m * (shape.n + gap), T(-0.0));
      std::vector<const T*> a_rows(shape.m);
      std::vector<T*> c_rows(shape.m);
      for (std::size_t i = 0; i < shape.m; ++i) {
        const std::size_t at = shape.m - 1 - i;
        a_rows[i] = A.data() + at * (shape.k + gap);
        c_rows[i] = C.data() + at * (shape.n + gap);
        std::copy_n(product.A.data() + i * product.lda, shape.k, A.data() + at * (shape.k + gap));
        std::copy_n(product.C0.data() + i * product.ldc, shape.n, c_rows[i]);
      }
      zorlo::gemm_rows_variant<T>(isa)(
          shape.m, shape.n, shape.k, zorlo::GemmRows<const T*>::listed(a_rows.data()),
          product.B.data(), product.ldb, zorlo::GemmRows<T*>::listed(c_rows.data()));
      std::vector<T> got = C;
      for (std::size_t i = 0; i < shape.m; ++i) {
        for (std::size_t j = 0; j < shape.n; ++j) {
          EXPECT_EQ(c_rows[i][j], expected[i * product.ldc + j])
              << this->type_name() << " " << isa_name(isa) << " " << describe(shape);
          got[c_rows[i] - C.data() + j] = T(-0.0);
        }
      }
      for (T value : got) EXPECT_TRUE(value == 0 && std::signbit(value)) << describe(shape);
    }
  }
}

// A B packed once gives what gemm computes, entry for entry; one packed
// object serves every shape in turn, larger and smaller, as M2L reuses it.
TYPED_TEST(GemmTest, PackedBMatchesGemm) {
  using T = TypeParam;
  zorlo::PackedGemmB<T> packed;
  for (const Shape& shape : kShapes) {
    if (shape.m == 0 || shape.n == 0 || shape.k == 0) continue;
    const Product<T> product(shape);
    std::vector<T> C = product.C0;
    packed.pack(shape.k, shape.n, product.B.data(), product.ldb);
    packed.multiply(shape.m, zorlo::GemmRows<const T*>::strided(product.A.data(), product.lda),
                    zorlo::GemmRows<T*>::strided(C.data(), product.ldc));
    EXPECT_EQ(C, product.run(&zorlo::gemm<T>)) << this->type_name() << " " << describe(shape);
  }
}

// gemm itself runs the widest variant the CPU has, bit for bit.
TYPED_TEST(GemmTest, DispatchRunsWidestVariant) {
  using T = TypeParam;
  const GemmIsa best = zorlo::gemm_best_isa();
  ASSERT_TRUE(zorlo::gemm_isa_supported(best));
  for (GemmIsa wider : {GemmIsa::avx512, GemmIsa::avx2}) {
    if (wider == best) break;
    EXPECT_FALSE(zorlo::gemm_isa_supported(wider) && zorlo::gemm_variant<T>(wider) != nullptr)
        << isa_name(wider) << " runs here but gemm chose " << isa_name(best);
  }
  for (const Shape& shape : {Shape{17, 17, 17, 3, 1, 2}, Shape{40, 343, 343, 0, 0, 0},
                             Shape{130, 150, 400, 5, 3, 7}}) {
    const Product<T> product(shape);
    const std::vector<T> C = product.run(&zorlo::gemm<T>);
    EXPECT_EQ(C, product.run(zorlo::gemm_variant<T>(best)))
        << this->type_name() << " " << isa_name(best) << " " << describe(shape);
    product.check(C, std::string(this->type_name()) + " gemm " + describe(shape));
  }
}

// Calls on several threads at once give the answers of calls one at a time:
// no scratch space is shared between calls.
TYPED_TEST(GemmTest, ConcurrentCallsAreIndependent) {
  using T = TypeParam;
  const Product<T> first({300, 70, 90, 0, 0, 0}, 1), second({90, 300, 70, 0, 0, 0}, 2);
  const std::vector<T> first_alone = first.run(&zorlo::gemm<T>);
  const std::vector<T> second_alone = second.run(&zorlo::gemm<T>);
  int first_differs = 0, second_differs = 0;
  std::thread other([&] {
    for (int r = 0; r < 20; ++r) second_differs += second.run(&zorlo::gemm<T>) != second_alone;
  });
  for (int r = 0; r < 20; ++r) first_differs += first.run(&zorlo::gemm<T>) != first_alone;
  other.join();
  EXPECT_EQ(first_differs, 0) << this->type_name();
  EXPECT_EQ(second_differs, 0) << this->type_name();
}

}  // namespace
