// The fast sweep of the default kernel: on every vector path this processor
// runs, pair values within 4 ulp of the correctly rounded 1/sqrt(s), the
// formula's own answers for coincident, overflowing and NaN pairs, each
// target's terms added in source order; fast_direct_sum against direct_sum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "kernels.hpp"
#include "kernels/fast_inverse_distance.hpp"

namespace {

using zorlo::KernelEvaluator;
using zorlo::kTargetBlock;

template <typename T>
using Values = void (*)(const T* s, std::size_t count, T* out);

// A vector path, called directly: its sweep, its pair values, and its sweep
// that skips coincident pairs.
template <typename T, unsigned D>
struct Path {
  const char* name;
  zorlo::InverseDistanceBlock<T, D> sweep;
  Values<T> reciprocal_sqrt;
  zorlo::InverseDistanceBlock<T, D> skipping_sweep;
};

template <typename T, unsigned D>
std::vector<Path<T, D>> vector_paths() {
  std::vector<Path<T, D>> paths;
  if (zorlo::cpu_has_avx512()) {
    paths.push_back({"avx512", &zorlo::avx512::fast_inverse_distance_block<T, D>,
                     &zorlo::avx512::reciprocal_sqrt<T>,
                     &zorlo::avx512::fast_inverse_distance_block<T, D, true>});
  }
  if (zorlo::cpu_has_avx2_fma()) {
    paths.push_back({"avx2", &zorlo::avx2::fast_inverse_distance_block<T, D>,
                     &zorlo::avx2::reciprocal_sqrt<T>,
                     &zorlo::avx2::fast_inverse_distance_block<T, D, true>});
  }
  return paths;
}

template <typename T>
void formula_values(const T* s, std::size_t count, T* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = T(1) / std::sqrt(s[i]);
}

// The pair values of the sweep fast_direct_sum runs here.
template <typename T, unsigned D>
Values<T> dispatched_values() {
  for (const Path<T, D>& path : vector_paths<T, D>()) {
    if (path.sweep == zorlo::fast_inverse_distance_block_for_cpu<T, D>()) {
      return path.reciprocal_sqrt;
    }
  }
  return &formula_values<T>;
}

template <typename T>
using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

template <typename T>
Bits<T> bits_of(T value) {
  Bits<T> bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

template <typename T>
T from_bits(Bits<T> bits) {
  T value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

template <typename T>
T correctly_rounded_rsqrt(T s) {
  return static_cast<T>(1.0L / std::sqrt(static_cast<long double>(s)));
}

// Representable numbers from a to b; both positive and finite.
template <typename T>
std::uint64_t ulp_distance(T a, T b) {
  const Bits<T> x = bits_of(a), y = bits_of(b);
  return x > y ? x - y : y - x;
}

template <typename T>
bool same_value(T a, T b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

// Where the correct value is 0, +inf or NaN (s = +inf, 0, NaN) only that
// value will do, as in the formula; elsewhere 4 ulp.
template <typename T>
bool within_four_ulp(T value, T correct) {
  if (!std::isfinite(correct) || correct == 0) return same_value(value, correct);
  return std::isfinite(value) && value > 0 && ulp_distance(value, correct) <= 4;
}

// Every vector path's 1/sqrt(s) for all of s; the first miss of each path is
// reported with the number of misses.
template <typename T>
void expect_within_four_ulp(const std::vector<T>& s) {
  std::vector<T> correct(s.size()), value(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) correct[i] = correctly_rounded_rsqrt(s[i]);
  for (const Path<T, 1>& path : vector_paths<T, 1>()) {
    path.reciprocal_sqrt(s.data(), s.size(), value.data());
    std::size_t misses = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (within_four_ulp(value[i], correct[i])) continue;
      if (misses++ == 0) {
        ADD_FAILURE() << path.name << ": 1/sqrt(" << std::hexfloat << s[i] << ") = " << value[i]
                      << ", correctly rounded " << correct[i];
      }
    }
    EXPECT_EQ(misses, 0u) << path.name << ", T size " << sizeof(T);
  }
}

template <typename T>
class FastReciprocalSqrt : public ::testing::Test {};
using ValueTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FastReciprocalSqrt, ValueTypes);

// The estimates and the refinement see only the mantissa and the parity of
// the exponent of a normal s, so [1, 4) stands for the whole normal range:
// every float of it, and random doubles.
TYPED_TEST(FastReciprocalSqrt, WithinFourUlpOverTwoBinades) {
  using T = TypeParam;
  if (vector_paths<T, 1>().empty()) GTEST_SKIP() << "no vector path on this processor";
  constexpr std::size_t kChunk = std::size_t(1) << 20;
  const Bits<T> one = bits_of(T(1)), four = bits_of(T(4));
  std::vector<T> s;
  if constexpr (std::is_same_v<T, float>) {
    for (Bits<T> first = one; first < four; first += kChunk) {
      s.clear();
      for (Bits<T> b = first; b < first + kChunk && b < four; ++b) s.push_back(from_bits<T>(b));
      expect_within_four_ulp(s);
    }
  } else {
    std::mt19937_64 generator(1);
    std::uniform_int_distribution<Bits<T>> between(one, four - 1);
    for (std::size_t i = 0; i < 2 * kChunk; ++i) s.push_back(from_bits<T>(between(generator)));
    expect_within_four_ulp(s);
  }
}

// Random exponents from the subnormals up, the edges of the range, and every
// subnormal float; 0, +inf and NaN give inf, 0 and NaN like the formula.
TYPED_TEST(FastReciprocalSqrt, WithinFourUlpFromSubnormalToLargest) {
  using T = TypeParam;
  using limits = std::numeric_limits<T>;
  if (vector_paths<T, 1>().empty()) GTEST_SKIP() << "no vector path on this processor";
  std::vector<T> s = {T(0),
                      limits::infinity(),
                      limits::quiet_NaN(),
                      -limits::quiet_NaN(),
                      limits::denorm_min(),
                      2 * limits::denorm_min(),
                      limits::min() - limits::denorm_min(),
                      limits::min(),
                      limits::max(),
                      std::nextafter(limits::max(), T(0)),
                      T(1e-30),
                      T(1e30),
                      T(1),
                      T(2),
                      T(4)};
  constexpr int kMantissaBits = limits::digits - 1;
  const Bits<T> largest_exponent = (Bits<T>(1) << (sizeof(T) * 8 - 1 - kMantissaBits)) - 2;
  std::mt19937_64 generator(2);
  std::uniform_int_distribution<Bits<T>> exponent(0, largest_exponent);
  std::uniform_int_distribution<Bits<T>> mantissa(1, (Bits<T>(1) << kMantissaBits) - 1);
  for (std::size_t i = 0; i < (std::size_t(1) << 20); ++i) {
    s.push_back(from_bits<T>(exponent(generator) << kMantissaBits | mantissa(generator)));
  }
  if constexpr (std::is_same_v<T, float>) {
    for (Bits<T> b = 1; b < (Bits<T>(1) << kMantissaBits); ++b) s.push_back(from_bits<T>(b));
  } else {
    for (std::size_t i = 0; i < (std::size_t(1) << 16); ++i) {
      s.push_back(from_bits<T>(mantissa(generator)));
    }
  }
  expect_within_four_ulp(s);
}

template <typename T, unsigned D_>
struct Instance {
  using Value = T;
  static constexpr unsigned D = D_;
};
using Instances = ::testing::Types<Instance<float, 1>, Instance<double, 1>, Instance<float, 2>,
                                   Instance<double, 2>, Instance<float, 3>, Instance<double, 3>>;

template <typename Pair>
class FastInverseDistance : public ::testing::Test {};
TYPED_TEST_SUITE(FastInverseDistance, Instances);

// |x - y|^2 as the formula forms it.
template <typename T, unsigned D>
T squared_distance(const T* x, std::size_t x_stride, const T* y) {
  T sum = 0;
  for (unsigned k = 0; k < D; ++k) {
    const T d = x[k * x_stride] - y[k];
    sum += d * d;
  }
  return sum;
}

// acc[i] + sum_j w_j values(s_ij), added in increasing j, for a block of
// targets (axis-major) and point-major sources.
template <typename T, unsigned D>
std::vector<T> in_order_sums(Values<T> values, const std::vector<T>& block,
                             const std::vector<T>& source, const T* weight, std::vector<T> acc) {
  const std::size_t count = source.size() / D;
  std::vector<T> s(count), value(count);
  for (std::size_t i = 0; i < acc.size(); ++i) {
    for (std::size_t j = 0; j < count; ++j) {
      s[j] = squared_distance<T, D>(block.data() + i, acc.size(), source.data() + j * D);
    }
    values(s.data(), count, value.data());
    for (std::size_t j = 0; j < count; ++j) acc[i] += (weight ? weight[j] : T(1)) * value[j];
  }
  return acc;
}

// Coordinates in [0, 1), or of random sign and magnitude over so many powers
// of ten that squares overflow to inf and underflow to subnormals and 0.
template <typename T>
std::vector<T> coordinates(std::size_t count, bool wide, std::mt19937& generator) {
  const double decades = std::is_same_v<T, float> ? 21 : 160;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<T> values(count);
  for (T& value : values) {
    const double u = uniform(generator);
    value = static_cast<T>(
        wide ? (u < 0.5 ? -1 : 1) * std::pow(10.0, decades * (2 * uniform(generator) - 1)) : u);
  }
  return values;
}

TYPED_TEST(FastInverseDistance, SweepAddsEachTargetsTermsInSourceOrder) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::D;
  std::mt19937 generator(3);
  for (const bool wide : {false, true}) {
    for (const std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(37)}) {
      const std::vector<T> block = coordinates<T>(D * kTargetBlock, wide, generator);
      const std::vector<T> source = coordinates<T>(D * count, wide, generator);
      std::vector<T> mixed = coordinates<T>(count, false, generator);
      for (std::size_t j = 0; j < count; j += 2) mixed[j] = -2 * mixed[j];
      const T* const weight = mixed.data();
      const std::vector<T> start = coordinates<T>(kTargetBlock, false, generator);
      for (const Path<T, D>& path : vector_paths<T, D>()) {
        for (const T* w : {static_cast<const T*>(nullptr), weight}) {
          const std::vector<T> expected =
              in_order_sums<T, D>(path.reciprocal_sqrt, block, source, w, start);
          std::vector<T> acc = start;
          path.sweep(block.data(), source.data(), w, count, acc.data());
          for (std::size_t i = 0; i < kTargetBlock; ++i) {
            EXPECT_TRUE(same_value(acc[i], expected[i]))
                << path.name << ", D = " << D << ", T size " << sizeof(T) << (wide ? ", wide" : "")
                << ", " << count << " sources" << (w ? ", weighted" : "") << ", target " << i
                << ": " << acc[i] << " instead of " << expected[i];
          }
        }
      }
    }
  }
}

// With and without the skip of coincident pairs. Skipping looks at the
// coordinates only where |x - y|^2 is not positive: the pairs whose square
// underflows to 0 or is NaN must still be told apart from coincident ones.
TYPED_TEST(FastInverseDistance, CoincidentOverflowingAndNaNPairsAsTheExactSweep) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::D;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const T inf = std::numeric_limits<T>::infinity();
  const T big = std::is_same_v<T, float> ? T(1e20) : T(1e200);  // whose difference squared is inf
  const T tiny = std::is_same_v<T, float> ? T(1e-30) : T(1e-200);  // ... is 0
  // One target (lane `lane`) and one source differ on axis 0 as below; the
  // other targets are ordinary, and an ordinary source follows.
  struct Case {
    const char* name;
    T target, source, weight;
  };
  const Case cases[] = {
      {"coincident", T(0.25), T(0.25), T(1)},
      {"coincident, negative weight", T(0.25), T(0.25), T(-2)},
      {"coincident, zero weight", T(0.25), T(0.25), T(0)},
      {"coincident, -0 and 0", T(-0.0), T(0), T(1)},
      {"coincident at infinity", inf, inf, T(1)},
      {"infinities of opposite sign", -inf, inf, T(1)},
      {"square underflows to 0", tiny, T(0), T(1)},
      {"square underflows to 0, negative weight", T(0), -tiny, T(-2)},
      {"square overflows", -big, big, T(1)},
      {"square overflows, negative weight", big, -big, T(-3)},
      {"NaN target", nan, T(0.25), T(1)},
      {"NaN source", T(0.25), nan, T(1)},
      {"NaN target and source", nan, nan, T(1)},
  };
  for (const bool skip : {false, true}) {
    const zorlo::InverseDistanceBlock<T, D> exact_sweep =
        skip ? &zorlo::inverse_distance_block<T, D, true> : &zorlo::inverse_distance_block<T, D>;
    std::vector<Path<T, D>> paths = vector_paths<T, D>();
    paths.push_back({"dispatched", &zorlo::fast_inverse_distance_block<T, D>, nullptr,
                     zorlo::fast_inverse_distance_block_for_cpu<T, D, true>()});
    std::size_t lane = 0;
    for (const Case& c : cases) {
      std::vector<T> block(D * kTargetBlock, T(0.5));
      for (std::size_t i = 0; i < kTargetBlock; ++i) block[i] = T(0.0625) * T(i);
      block[lane] = c.target;
      std::vector<T> source(2 * D, T(0.5));
      source[0] = c.source;
      source[D] = T(0.7);
      const T weight[2] = {c.weight, T(0.5)};
      const T magnitude[2] = {std::abs(c.weight), T(0.5)};
      std::vector<T> expected(kTargetBlock, T(1.5)), scale(kTargetBlock, T(1.5));
      exact_sweep(block.data(), source.data(), weight, 2, expected.data());
      exact_sweep(block.data(), source.data(), magnitude, 2, scale.data());
      for (const Path<T, D>& path : paths) {
        std::vector<T> acc(kTargetBlock, T(1.5));
        (skip ? path.skipping_sweep : path.sweep)(block.data(), source.data(), weight, 2,
                                                   acc.data());
        for (std::size_t i = 0; i < kTargetBlock; ++i) {
          // The special lane gives exactly the formula's answer, the others
          // one within a few ulp of the sum of their terms' magnitudes.
          const bool close =
              std::abs(acc[i] - expected[i]) <= 8 * std::numeric_limits<T>::epsilon() * scale[i];
          EXPECT_TRUE(same_value(acc[i], expected[i]) || (i != lane && close))
              << path.name << (skip ? ", skipping" : "") << ", " << c.name << ", D = " << D
              << ", T size " << sizeof(T) << ", target " << i << ": " << acc[i] << " instead of "
              << expected[i];
        }
      }
      lane = (lane + 5) % kTargetBlock;
    }
  }
}

TYPED_TEST(FastInverseDistance, FastDirectSumAgreesWithDirectSum) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::D;
  using Points = std::vector<std::array<T, D>>;
  // A short last target block, and a second run of sources after a poll.
  constexpr std::size_t M = 2 * kTargetBlock + 5;
  constexpr std::size_t N = KernelEvaluator<T, D>::kPollInterval + 300;
  std::mt19937 generator(4);
  auto points = [&](std::size_t count) {
    const std::vector<T> flat = coordinates<T>(D * count, false, generator);
    Points result(count);
    std::memcpy(result.data(), flat.data(), flat.size() * sizeof(T));
    return result;
  };
  const Points target = points(M), source = points(N);
  std::vector<T> weight = coordinates<T>(N, false, generator);
  for (T& w : weight) w += T(0.5);
  const std::vector<T> start = coordinates<T>(M, false, generator);

  const typename KernelEvaluator<T, D>::Kernel inverse_distance = zorlo::InverseDistance<T, D>();
  std::size_t polls[2] = {0, 0};
  std::vector<T> exact = start, fast = start;
  for (int run = 0; run < 2; ++run) {
    const typename KernelEvaluator<T, D>::Poll poll = [&polls, run] { ++polls[run]; };
    const KernelEvaluator<T, D> kernel(inverse_distance, poll);
    ASSERT_TRUE(kernel.traits().vectorised_sweep);
    if (run == 0) {
      zorlo::direct_sum<T, D>(kernel, target, source, weight.data(), exact.data());
    } else {
      zorlo::fast_direct_sum<T, D>(kernel, target, source, weight.data(), fast.data());
    }
  }
  EXPECT_EQ(polls[1], polls[0]) << "D = " << D;
  EXPECT_GT(polls[1], 0u) << "D = " << D;

  // Both sums hold N terms, each within a few ulp of the other's.
  const T tolerance = 4 * T(N) * std::numeric_limits<T>::epsilon();
  std::vector<T> block(D * M);
  for (std::size_t i = 0; i < M; ++i) {
    for (unsigned k = 0; k < D; ++k) block[k * M + i] = target[i][k];
  }
  const std::vector<T> flat_source(source.front().data(), source.front().data() + D * N);
  const std::vector<T> in_order =
      in_order_sums<T, D>(dispatched_values<T, D>(), block, flat_source, weight.data(), start);
  for (std::size_t i = 0; i < M; ++i) {
    EXPECT_NEAR(fast[i], exact[i], tolerance * std::abs(exact[i]))
        << "target " << i << ", D = " << D << ", T size " << sizeof(T);
    EXPECT_EQ(fast[i], in_order[i]) << "target " << i << ", D = " << D << ", T size " << sizeof(T);
  }
}

// Not a function of the distance alone, so that a swapped pair would show.
template <typename T, unsigned D>
T other_kernel(const T* x, const T* y, std::size_t stride) {
  T sum = 1;
  for (unsigned k = 0; k < D; ++k) {
    const T d = x[k * stride] - y[k * stride];
    sum += d * d;
  }
  return T(1) / sum + x[0] * y[0];
}

TYPED_TEST(FastInverseDistance, FastDirectSumLeavesOtherKernelsToDirectSum) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::D;
  using Kernel = typename KernelEvaluator<T, D>::Kernel;
  std::mt19937 generator(5);
  std::vector<std::array<T, D>> target(2 * kTargetBlock + 5), source(100);
  for (auto* points : {&target, &source}) {
    const std::vector<T> flat = coordinates<T>(D * points->size(), false, generator);
    std::memcpy(points->data(), flat.data(), flat.size() * sizeof(T));
  }
  const std::vector<T> weight = coordinates<T>(source.size(), false, generator);
  const std::vector<T> start = coordinates<T>(target.size(), false, generator);
  const Kernel pairwise = [](const std::array<T, D>& x, const std::array<T, D>& y) {
    return other_kernel<T, D>(x.data(), y.data(), 1);
  };
  const Kernel block =
      zorlo::BlockKernel<T, D>{[](const T* x, const T* y, std::size_t count, T* out) {
                                 for (std::size_t i = 0; i < count; ++i)
                                   out[i] = other_kernel<T, D>(x + i, y + i, count);
                               },
                               nullptr};
  for (const Kernel* fn : {&pairwise, &block}) {
    const KernelEvaluator<T, D> kernel(*fn);
    std::vector<T> exact = start, fast = start;
    zorlo::direct_sum<T, D>(kernel, target, source, weight.data(), exact.data());
    zorlo::fast_direct_sum<T, D>(kernel, target, source, weight.data(), fast.data());
    EXPECT_EQ(fast, exact) << (fn == &block ? "block" : "pairwise") << " kernel, D = " << D
                           << ", T size " << sizeof(T);
  }
}

TYPED_TEST(FastInverseDistance, DispatchTakesTheWidestPath) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::D;
  const std::vector<Path<T, D>> paths = vector_paths<T, D>();
  const zorlo::InverseDistanceBlock<T, D> widest =
      paths.empty() ? &zorlo::inverse_distance_block<T, D> : paths.front().sweep;
  EXPECT_TRUE((zorlo::fast_inverse_distance_block_for_cpu<T, D>() == widest));
}

}  // namespace
