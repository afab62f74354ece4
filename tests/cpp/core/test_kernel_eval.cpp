// The kernel seam: a block kernel sees exactly the pairs, in exactly the
// order, of the pair-by-pair kernel and gives the same sums; the interrupt
// poll runs during every solver and its exception abandons the solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/kernel_eval.hpp"
#include "zorlo.hpp"

namespace {

using zorlo::BlockKernel;
using zorlo::KernelEvaluator;
using zorlo::ZORLO;

// The seed fixes the points, so both kernel forms and repeated runs see the same data. Each
// coordinate is drawn as a double and then narrowed, so float and double instances get the same
// points up to rounding. Tests use different seeds for targets and sources to keep the two sets
// apart.
template <typename T, unsigned D>
std::vector<std::array<T, D>> random_points(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<std::array<T, D>> points(count);
  for (auto& point : points)
    for (auto& coordinate : point) coordinate = static_cast<T>(uniform(generator));
  return points;
}

// K(x, y) = 1 / (1 + |x - y|^2) + x_0 * y_0: not a function of x - y alone,
// so a swapped or shifted pair shows.
template <typename T, unsigned D>
T formula(const T* x, const T* y, std::size_t stride) {
  // Starting from 1 keeps the quotient finite when x and y coincide.
  T sum = 1;
  for (unsigned a = 0; a < D; ++a) {
    // Coordinate a lies a * stride further on: stride 1 reads one contiguous point, stride `count`
    // reads one pair out of a block that stores all first coordinates, then all second ones. In a
    // block of 4 pairs with D = 2, pair 1 has its coordinates at offsets 1 and 5.
    const T d = x[a * stride] - y[a * stride];
    sum += d * d;
  }
  return T(1) / sum + x[0] * y[0];
}

// A pair-by-pair and a block form of the formula, each recording the pairs
// it is asked for (target-side coordinates, then source-side).
template <typename T, unsigned D>
struct Recorded {
  // Appended in call order and not cleared here, so comparing two records compares the order of
  // evaluation as well as the set of pairs.
  std::vector<std::array<T, 2 * D>> pairs;
  // Filled by the block form alone, one entry per call.
  std::vector<std::size_t> block_sizes;

  // The returned kernel holds `this`: the object must stay alive and in place for as long as a
  // solver or evaluator may call the kernel.
  typename ZORLO<T, D>::Kernel pointwise() {
    return [this](const std::array<T, D>& x, const std::array<T, D>& y) {
      std::array<T, 2 * D> pair;
      for (unsigned a = 0; a < D; ++a) {
        pair[a] = x[a];
        pair[D + a] = y[a];
      }
      pairs.push_back(pair);
      return formula<T, D>(x.data(), y.data(), 1);
    };
  }

  typename ZORLO<T, D>::Kernel block() {
    return BlockKernel<T, D>{[this](const T* x, const T* y, std::size_t count, T* out) {
      block_sizes.push_back(count);
      for (std::size_t i = 0; i < count; ++i) {
        std::array<T, 2 * D> pair;
        for (unsigned a = 0; a < D; ++a) {
          pair[a] = x[a * count + i];
          pair[D + a] = y[a * count + i];
        }
        pairs.push_back(pair);
        // x + i is the first coordinate of pair i, and the stride `count` leads to its others. The
        // same formula serves both forms, so equal pairs give bitwise equal values.
        out[i] = formula<T, D>(x + i, y + i, count);
      }
    }, nullptr};
  }
};

// Typed tests vary over a single type, so the value type and the dimension are packed into one.
template <typename T, unsigned D>
struct Instance {
  using Value = T;
  static constexpr unsigned dim = D;
};
using Instances = ::testing::Types<Instance<float, 1>, Instance<double, 1>, Instance<float, 2>,
                                   Instance<double, 2>, Instance<float, 3>, Instance<double, 3>>;

template <typename Pair>
class KernelSeam : public ::testing::Test {};
TYPED_TEST_SUITE(KernelSeam, Instances);

TYPED_TEST(KernelSeam, BlockKernelEvaluatesTheSamePairsInFullBlocks) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  constexpr std::size_t K = KernelEvaluator<T, D>::kBlockPairs;
  const auto xs = random_points<T, D>(3, 1);
  const auto ys = random_points<T, D>(K + K / 2 + 7, 2);  // rows that straddle the blocks
  std::vector<unsigned int> indices;
  // Testing before the decrement lets the unsigned j reach 0 without wrapping. The reversed order
  // makes a gathered row that ignores its indices differ from one that follows them.
  for (std::size_t j = ys.size(); j-- > 0;) indices.push_back(static_cast<unsigned int>(j));

  Recorded<T, D> pointwise, block;
  std::vector<T> expected, actual;
  for (Recorded<T, D>* recorded : {&pointwise, &block}) {
    const auto fn = recorded == &pointwise ? recorded->pointwise() : recorded->block();
    const KernelEvaluator<T, D> kernel(fn);
    // ASSERT rather than EXPECT: the block sizes checked below mean nothing if the evaluator took
    // the wrong form.
    ASSERT_EQ(kernel.is_block(), recorded == &block);
    std::vector<T>& out = recorded == &pointwise ? expected : actual;
    // Room for the matrix, a row, a gathered row and one single value. The formula is positive for
    // these coordinates, so -1 marks an entry that was not written, and one form leaving out what
    // the other fills shows.
    out.assign(xs.size() * ys.size() + 2 * ys.size() + 1, T(-1));
    kernel.matrix(xs.data(), xs.size(), ys.data(), ys.size(), out.data());
    T* rest = out.data() + xs.size() * ys.size();
    kernel.row(xs[1], ys.data(), ys.size(), rest);
    kernel.gathered_row(xs[2], ys.data(), indices.data(), indices.size(), rest + ys.size());
    rest[2 * ys.size()] = kernel(ys[4], xs[0]);
  }
  EXPECT_EQ(block.pairs, pointwise.pairs) << "T size " << sizeof(T) << ", D = " << D;
  EXPECT_EQ(actual, expected) << "T size " << sizeof(T) << ", D = " << D;
  // The matrix goes in full blocks but its last; row, gathered row and the
  // single pair follow.
  const std::size_t matrix_pairs = xs.size() * ys.size();
  // For example, if K were 1024, there would be 1543 sources and 3 * 1543 = 4629 matrix pairs: 4
  // full blocks and one of 533.
  std::vector<std::size_t> sizes(matrix_pairs / K, K);
  sizes.push_back(matrix_pairs % K);
  // The row and the gathered row each start a new block instead of filling up the previous one: K
  // pairs, then the K / 2 + 7 left over, twice, then the single pair.
  sizes.insert(sizes.end(), {K, ys.size() - K, K, ys.size() - K, 1});
  EXPECT_EQ(block.block_sizes, sizes) << "D = " << D;
}

TYPED_TEST(KernelSeam, EverySolverGivesTheSameSumsWithTheBlockForm) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  const auto target = random_points<T, D>(300, 3);
  const auto source = random_points<T, D>(250, 4);
  std::vector<T> weight(source.size());
  // Weights cycle through seven values from 0.5 to 0.5 + 6/7, none of them zero, so a weight
  // applied to the wrong source tends to change the sum.
  for (std::size_t j = 0; j < weight.size(); ++j) weight[j] = T(0.5) + T(j % 7) / T(7);
  for (const std::string solver_type : {"exact", "exact_matvec", "nrnmm", "tree", "fmm"}) {
    Recorded<T, D> pointwise, block;
    std::vector<T> expected, actual;
    for (Recorded<T, D>* recorded : {&pointwise, &block}) {
      ZORLO<T, D> solver;
      solver.set_solver_type(solver_type);
      solver.set_poly_ord(2);
      solver.set_Depth(3);
      solver.set_nrn_N(3);
      solver.set_fn(recorded == &pointwise ? recorded->pointwise() : recorded->block());
      solver.solve(target, weight, source, recorded == &pointwise ? expected : actual);
    }
    EXPECT_EQ(block.pairs, pointwise.pairs) << solver_type << ", D = " << D;
    // The same terms in the same order: the sums agree to the last bit.
    EXPECT_EQ(actual, expected) << solver_type << ", T size " << sizeof(T) << ", D = " << D;
  }
}

// Coincident pairs reached the block kernel under skip_coincident and were
// only zeroed afterwards, so a kernel such as log|r| warned on values never used.
TYPED_TEST(KernelSeam, SkipCoincidentHandsNoCoincidentPairToABlockKernel) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  auto points = random_points<T, D>(300, 5);
  // Targets and sources are the same 340 points, 40 of them twice. That gives at least 340 + 2 *
  // 40 = 420 coincident ordered pairs: each point with itself, and each copy with its twin both
  // ways.
  points.insert(points.end(), points.begin(), points.begin() + 40);
  const std::vector<T> weight(points.size(), T(1));
  for (const std::string solver_type :
       {"exact", "exact_matvec", "nrnmm", "tree", "fmm", "adaptive_fmm"}) {
    Recorded<T, D> pointwise, block;
    std::vector<T> expected, actual;
    for (Recorded<T, D>* recorded : {&pointwise, &block}) {
      ZORLO<T, D> solver;
      solver.set_solver_type(solver_type);
      solver.set_poly_ord(2);
      solver.set_Depth(3);
      solver.set_nrn_N(3);
      solver.set_skip_coincident(1);
      solver.set_fn(recorded == &pointwise ? recorded->pointwise() : recorded->block());
      solver.solve(points, weight, points, recorded == &pointwise ? expected : actual);
    }
    std::size_t coincident = 0;
    for (const auto& pair : block.pairs) {
      // Adds 1 when the target half of the pair equals its source half in each coordinate.
      coincident += std::equal(pair.begin(), pair.begin() + D, pair.begin() + D);
    }
    EXPECT_EQ(coincident, 0u) << solver_type << ", D = " << D;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The tolerance is relative to the pointwise sum, unlike the bitwise comparison of the test
      // above.
      ASSERT_NEAR(actual[i], expected[i], 1e-4 * std::abs(expected[i]))
          << solver_type << ", D = " << D << ", target " << i;
    }
  }
}

TYPED_TEST(KernelSeam, DifferenceFormEqualsTheOnePointKernel) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  constexpr std::size_t K = KernelEvaluator<T, D>::kBlockPairs;
  // K / 100 targets times 150 sources is about 1.5 K pairs, so the direct sum needs more than one
  // block.
  const auto target = random_points<T, D>(K / 100 + 3, 7);
  const auto source = random_points<T, D>(150, 8);  // blocks straddle targets
  const std::vector<T> weight(source.size(), T(1));
  auto f = [](const T* r, std::size_t stride) {
    T sum = 1;
    // The factor a + 1 weighs each axis differently, so exchanged coordinates change the value.
    for (unsigned a = 0; a < D; ++a) sum += r[a * stride] * r[a * stride] * T(a + 1);
    return T(1) / sum;
  };
  for (const std::string solver_type : {"exact", "exact_matvec", "nrnmm", "tree", "fmm"}) {
    std::vector<T> expected, actual;
    std::size_t calls = 0;
    for (const bool block : {false, true}) {
      ZORLO<T, D> solver;
      solver.set_solver_type(solver_type);
      solver.set_poly_ord(2);
      solver.set_Depth(3);
      solver.set_nrn_N(3);
      if (block) {
        // Only the difference form is set, so the kernel is handed r = x - y instead of the two
        // points.
        BlockKernel<T, D> kernel;
        kernel.difference_block = [&](const T* r, std::size_t count, T* out) {
          ++calls;
          for (std::size_t i = 0; i < count; ++i) out[i] = f(r + i, count);
        };
        solver.set_fn(kernel);
      } else {
        solver.set_fn(typename ZORLO<T, D>::OnePointKernel(
            [&](const std::array<T, D>& r) { return f(r.data(), 1); }));
      }
      solver.solve(target, weight, source, block ? actual : expected);
    }
    EXPECT_EQ(actual, expected) << solver_type << ", T size " << sizeof(T) << ", D = " << D;
    if (solver_type == "exact") {
      // The quotient rounded up: blocks run on across targets, and only the last may be partly
      // filled. One block per target would give more calls.
      EXPECT_EQ(calls, (target.size() * source.size() + K - 1) / K) << "D = " << D;
    }
  }
}

// A type of its own, so that the test cannot mistake another runtime_error from the solver for the
// poll's exception.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

TYPED_TEST(KernelSeam, InterruptPollAbandonsEverySolver) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  const auto target = random_points<T, D>(3000, 5);
  const auto source = random_points<T, D>(3000, 6);
  const std::vector<T> weight(source.size(), T(1));
  for (const std::string solver_type : {"exact", "exact_matvec", "nrnmm", "tree", "fmm"}) {
    for (const bool block : {false, true}) {
      // Without the block form the solver keeps its default kernel, so polling is checked for that
      // one too.
      ZORLO<T, D> solver;
      solver.set_solver_type(solver_type);
      solver.set_poly_ord(3);
      if (block) {
        solver.set_fn(BlockKernel<T, D>{[](const T* x, const T* y, std::size_t count, T* out) {
          for (std::size_t i = 0; i < count; ++i) out[i] = formula<T, D>(x + i, y + i, count);
        }, nullptr});
      }
      int polls = 0;
      // The first solve runs to its end and only counts polls; the count then sets where the
      // second is stopped.
      solver.interrupt_poll = [&polls] { ++polls; };
      std::vector<T> ans;
      solver.solve(target, weight, source, ans);
      EXPECT_GE(polls, 1) << solver_type << ", block " << block << ", D = " << D;
      if (solver_type == "exact") {
        // Polled all along the M * N evaluations, not once per solve.
        EXPECT_GE(polls, int(target.size() * source.size() / zorlo::PollCounter::kInterval / 2))
            << "block " << block << ", D = " << D;
      }

      // Half the polls of a whole solve, so the throw falls inside the next one: 7 polls allow 3
      // and throw at the 4th, and a single poll allows 0 and throws at once.
      const int allowed = polls / 2;
      polls = 0;
      solver.interrupt_poll = [&polls, allowed] {
        if (++polls > allowed) throw Interrupted();
      };
      EXPECT_THROW(solver.solve(target, weight, source, ans), Interrupted)
          << solver_type << ", block " << block << ", D = " << D;
      // Exactly one poll past the allowance: after the exception the solver must not poll again.
      EXPECT_EQ(polls, allowed + 1) << solver_type << ", D = " << D;

      // An empty poll is never called, and the object still solves.
      solver.interrupt_poll = nullptr;
      std::vector<T> again;
      // The same object that was just abandoned must still complete a solve.
      solver.solve(target, weight, source, again);
      EXPECT_EQ(again.size(), target.size());
    }
  }
}

}  // namespace
