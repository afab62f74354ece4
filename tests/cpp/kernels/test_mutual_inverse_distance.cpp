// The AVX-512 sweep of two boxes both ways: its lane sums, its pair values
// against the plain sweep's in either direction bit for bit, its sums against
// the plain sweep's, and padded lanes that add nothing to the other box.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "kernels/mutual_inverse_distance.hpp"
#include "typed_instances.hpp"

namespace {

using zorlo::kTargetBlock;

template <typename T, std::size_t Lanes>
void check_row_sums() {
  // Small integers: every sum is exact whatever the order of its terms.
  T h[Lanes * Lanes], sums[Lanes];
  for (std::size_t j = 0; j < Lanes; ++j) {
    for (std::size_t l = 0; l < Lanes; ++l) h[j * Lanes + l] = T(100 * j + l);
  }
  zorlo::avx512::row_sums<T>(h, sums);
  for (std::size_t j = 0; j < Lanes; ++j) {
    EXPECT_EQ(sums[j], T(100 * j * Lanes + Lanes * (Lanes - 1) / 2)) << "source " << j;
  }
}

TEST(MutualSweep, LaneSumsPutEverySourcesSumInItsOwnLane) {
  if (!zorlo::cpu_has_avx512()) GTEST_SKIP() << "no AVX-512";
  check_row_sums<float, 16>();
  check_row_sums<double, 8>();
}

template <typename P>
class MutualSweepTest : public ::testing::Test {
 protected:
  using T = typename P::Value;
  static constexpr unsigned D = P::dim;
  using Points = std::vector<std::array<T, D>>;

  // The points as target blocks, laid out as the sweeps read them.
  static std::vector<T> blocks_of(const Points& points) {
    const std::size_t blocks = (points.size() + kTargetBlock - 1) / kTargetBlock;
    std::vector<T> packed(blocks * D * kTargetBlock);
    for (std::size_t b = 0; b < blocks; ++b) {
      zorlo::pack_target_block<T, D>(points.data() + b * kTargetBlock,
                                     std::min(kTargetBlock, points.size() - b * kTargetBlock),
                                     packed.data() + b * D * kTargetBlock);
    }
    return packed;
  }

  // acc += the plain sweep of `targets` across `sources` (weights w).
  static void plain(const Points& targets, const Points& sources, const std::vector<T>& w,
                    std::vector<T>& acc) {
    const std::vector<T> packed = blocks_of(targets);
    for (std::size_t b = 0; b * kTargetBlock < targets.size(); ++b) {
      T lanes[kTargetBlock] = {};
      const std::size_t real = std::min(kTargetBlock, targets.size() - b * kTargetBlock);
      std::copy_n(acc.data() + b * kTargetBlock, real, lanes);
      zorlo::avx512::fast_inverse_distance_block<T, D>(packed.data() + b * D * kTargetBlock,
                                                       sources.front().data(), w.data(),
                                                       sources.size(), lanes);
      std::copy_n(lanes, real, acc.data() + b * kTargetBlock);
    }
  }

  // The sweep both ways: a_acc and b_acc are added to.
  static void mutual(const Points& a, const std::vector<T>& wa, const Points& b,
                     const std::vector<T>& wb, std::vector<T>& a_acc, std::vector<T>& b_acc) {
    const std::size_t blocks = (a.size() + kTargetBlock - 1) / kTargetBlock;
    std::vector<T> weights(blocks * kTargetBlock, T(0)), sums(blocks * kTargetBlock, T(0));
    std::copy(wa.begin(), wa.end(), weights.begin());
    std::copy(a_acc.begin(), a_acc.end(), sums.begin());
    zorlo::avx512::mutual_inverse_distance_tile<T, D>(
        blocks_of(a).data(), weights.data(), sums.data(), blocks,
        a.size() - (blocks - 1) * kTargetBlock, b.front().data(), wb.data(), b.size(),
        b_acc.data());
    std::copy_n(sums.begin(), a.size(), a_acc.begin());
  }

  static std::vector<T> weights(std::size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(0.5, 1.5);
    std::vector<T> w(count);
    for (T& v : w) v = T(uniform(engine));
    return w;
  }
};

using zorlo_test::Instances;
TYPED_TEST_SUITE(MutualSweepTest, Instances);

// Box sizes of one and of many target blocks, full and partly filled, and
// source counts of full and partial batches (16 sources in float, 8 in double).
struct Sizes {
  std::size_t a, b;
};
const Sizes kSizes[] = {{1, 1}, {3, 2}, {16, 16}, {17, 9}, {5, 40}, {40, 33}, {256, 7}, {250, 70}};

TYPED_TEST(MutualSweepTest, BothDirectionsGetThePlainSweepsPairValues) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  if (!zorlo::cpu_has_avx512()) GTEST_SKIP() << "no AVX-512";
  for (const Sizes& size : kSizes) {
    SCOPED_TRACE(std::to_string(size.a) + " x " + std::to_string(size.b));
    const auto a = zorlo_test::uniform_points<T, D>(size.a, 1);
    const auto b = zorlo_test::uniform_points<T, D>(size.b, 2);
    const std::vector<T> wa = TestFixture::weights(a.size(), 3);
    const std::vector<T> wb = TestFixture::weights(b.size(), 4);

    // A's sums take B's terms in source order, as in the plain sweep.
    std::vector<T> a_acc(a.size(), T(0.25)), b_acc(b.size(), T(0));
    TestFixture::mutual(a, wa, b, wb, a_acc, b_acc);
    std::vector<T> a_plain(a.size(), T(0.25));
    TestFixture::plain(a, b, wb, a_plain);
    EXPECT_EQ(a_acc, a_plain);

    // B's sums, A's terms added across the lanes: up to rounding.
    std::vector<T> b_plain(b.size(), T(0));
    TestFixture::plain(b, a, wa, b_plain);
    const T eps = std::numeric_limits<T>::epsilon();
    for (std::size_t j = 0; j < b.size(); ++j) {
      EXPECT_NEAR(b_acc[j], b_plain[j], 4 * eps * T(size.a) * b_plain[j]) << "point " << j;
    }

    // One weight of A at a time: B's sums are then single pair values
    // (every other product is 0, and x + 0 = x), bit for bit those of the
    // plain sweep of B across that point.
    for (std::size_t i : {std::size_t(0), a.size() / 2, a.size() - 1}) {
      std::vector<T> one(a.size(), T(0));
      one[i] = wa[i];
      std::vector<T> a_sums(a.size(), T(0)), b_sums(b.size(), T(0));
      TestFixture::mutual(a, one, b, wb, a_sums, b_sums);
      std::vector<T> b_alone(b.size(), T(0));
      TestFixture::plain(b, {a[i]}, {wa[i]}, b_alone);
      EXPECT_EQ(b_sums, b_alone) << "point " << i << " of A";
    }
  }
}

// A partly filled block repeats its last target in the other lanes. Were
// they to add 0 * v to B's sums, a point of B at the last target's place
// (v = inf) would get NaN; it gets inf, as from the plain sweep.
TYPED_TEST(MutualSweepTest, PaddedLanesAddNothingToTheOtherBox) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  if (!zorlo::cpu_has_avx512()) GTEST_SKIP() << "no AVX-512";
  const auto a = zorlo_test::uniform_points<T, D>(19, 5);
  auto b = zorlo_test::uniform_points<T, D>(5, 6);
  b[2] = a.back();
  std::vector<T> a_acc(a.size(), T(0)), b_acc(b.size(), T(0));
  TestFixture::mutual(a, TestFixture::weights(a.size(), 7), b, TestFixture::weights(b.size(), 8),
                      a_acc, b_acc);
  EXPECT_EQ(b_acc[2], std::numeric_limits<T>::infinity());
  for (std::size_t j : {0, 1, 3, 4}) EXPECT_TRUE(std::isfinite(b_acc[j])) << "point " << j;
}

}  // namespace
