// Opt-in threads: every solver gives the same sums, bit for bit, for 1, 2
// and 3 threads; a failure in any worker stops the solve and reaches the
// caller; kernels that must stay on the calling thread stay there.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernel_eval.hpp"
#include "typed_instances.hpp"
#include "zorlo.hpp"

namespace {

using zorlo::ZORLO;

// Runs the same problem through each solver name and checks what threads may and may not change.
// Sums are compared with a one-thread run of the same settings, not with an exact answer, so these
// tests speak of reproducibility and not of accuracy. The failure and interrupt tests throw from
// inside a solve and expect the same exception at the call, while the thread tests record the id
// of the thread that runs a callback.
template <typename P>
class ThreadsTest : public ::testing::Test {
 protected:
  using T = typename P::Value;
  static constexpr unsigned D = P::dim;
  using Point = std::array<T, D>;
  using Points = std::vector<Point>;

  // Clustered toward 0, so that boxes hold very different numbers of points.
  static Points random_points(std::size_t count, unsigned seed) {
    Points points = zorlo_test::uniform_points<T, D>(count, seed);
    // Squaring pulls coordinates below 1 toward 0: 0.5 becomes 0.25 and 0.1 becomes 0.01.
    for (Point& p : points)
      for (T& c : p) c = c * c;
    return points;
  }
};

using zorlo_test::Instances;
TYPED_TEST_SUITE(ThreadsTest, Instances);

// The interrupt test picks its problem size by the prefix "exact", so a name added here is sized
// by how it begins.
const char* const kSolvers[] = {"exact", "exact_matvec", "nrnmm", "tree", "fmm", "adaptive_fmm"};

TYPED_TEST(ThreadsTest, SumsAreBitIdenticalForEveryThreadCount) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  const auto target = this->random_points(2000, 3);
  const auto source = this->random_points(1500, 4);
  std::vector<T> weight(source.size());
  // The weights cycle through 1, 2/3, 1/3, 0 and -1/3, so terms of both signs meet and a changed
  // order of addition can show in the last bits.
  for (std::size_t j = 0; j < weight.size(); ++j) weight[j] = T(1) - T(j % 5) / T(3);
  // The term x[0] makes the kernel depend on the target's position and not only on the difference
  // of the points.
  const auto smooth = [](const Point& x, const Point& y) {
    T r2 = 0;
    for (unsigned k = 0; k < D; ++k) r2 += (x[k] - y[k]) * (x[k] - y[k]);
    return T(1) / (T(0.01) + r2) + x[0];
  };

  for (const char* type : kSolvers) {
    for (bool default_kernel : {true, false}) {
      for (int trans_sym_flag : {0, 1}) {
        std::vector<T> one_thread;
        // One thread has to come first, because its sums are the reference for the two runs after
        // it.
        for (int threads : {1, 2, 3}) {
          ZORLO<T, D> z;
          if (!default_kernel) z.set_fn(smooth);
          z.set_solver_type(type);
          z.set_poly_ord(3);
          z.set_trans_sym_flag(trans_sym_flag);
          z.set_num_threads(threads);
          std::vector<T> ans;
          z.solve(target, weight, source, ans);
          if (threads == 1) {
            one_thread = ans;
          } else {
            EXPECT_EQ(ans, one_thread) << type << " default_kernel=" << default_kernel
                                       << " trans_sym_flag=" << trans_sym_flag
                                       << " threads=" << threads;
          }
        }
      }
    }
  }
}

TYPED_TEST(ThreadsTest, KernelFailureInAnyThreadReachesTheCaller) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  const auto points = this->random_points(3000, 5);
  for (const char* type : kSolvers) {
    // Several threads may count calls at once, so the counter is atomic. Each increment returns a
    // different value, and exactly one call, the 20000th, throws; a solve that made fewer calls
    // would end at ADD_FAILURE.
    std::atomic<long> calls{0};
    ZORLO<T, D> z;
    z.set_solver_type(type);
    z.set_num_threads(2);
    z.set_fn([&calls](const Point& x, const Point& y) {
      if (++calls == 20000) throw std::runtime_error("kernel failed");
      return x[0] - y[0];
    });
    std::vector<T> ans;
    try {
      z.solve(points, points, ans);
      ADD_FAILURE() << type << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "kernel failed") << type;
    }
  }
}

TYPED_TEST(ThreadsTest, InterruptPollRunsOnTheCallingThreadAndStopsEveryWorker) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto few = this->random_points(3000, 6);
  const auto many = this->random_points(30000, 8);
  for (const char* type : kSolvers) {
    // True for "exact" and "exact_matvec". They get 3000 points, about 9 million pairs, where
    // 30000 points would mean 900 million.
    const bool direct = std::string(type).rfind("exact", 0) == 0;
    ZORLO<T, D> z;
    z.set_solver_type(type);
    z.set_num_threads(3);
    const std::thread::id caller = std::this_thread::get_id();
    // The count of polls only helps to read a failure message; the check itself is on the thread
    // id.
    int polls = 0;
    bool elsewhere = false;
    z.interrupt_poll = [&] {
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
      ++polls;
    };
    std::vector<T> ans;
    z.solve(direct ? few : many, direct ? few : many, ans);
    EXPECT_FALSE(elsewhere) << type << " after " << polls << " polls";
  }
  // A poll that throws ends the solve; the direct sum of many targets
  // guarantees the calling thread a share of the work.
  ZORLO<T, D> z;
  z.set_num_threads(3);
  z.interrupt_poll = [] { throw std::range_error("interrupted"); };
  std::vector<T> ans;
  EXPECT_THROW(z.solve(many, few, ans), std::range_error);
}

TYPED_TEST(ThreadsTest, CallerThreadKernelsStayOnTheCallingThread) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  const auto points = this->random_points(500, 7);
  for (const char* type : kSolvers) {
    const std::thread::id caller = std::this_thread::get_id();
    bool elsewhere = false;
    ZORLO<T, D> z;
    z.set_solver_type(type);
    z.set_num_threads(2);
    // This wrapper type marks the kernel as bound to the calling thread, although two threads are
    // asked for. The flag it sets is a plain bool, which relies on that same rule.
    z.fn = zorlo::CallerThreadKernel<T, D>{[&](const Point& x, const Point& y) {
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
      return T(1) + x[0] * y[0];
    }};
    std::vector<T> ans;
    z.solve(points, points, ans);
    EXPECT_FALSE(elsewhere) << type;
  }
}

TEST(Threads, CountBelowOneIsRefused) {
  ZORLO<double, 3> z;
  // A refused count must leave the earlier setting, here the initial 1, as it was.
  for (int n : {0, -1}) EXPECT_THROW(z.set_num_threads(n), std::invalid_argument) << n;
  EXPECT_EQ(z.get_num_threads(), 1);
  z.set_num_threads(64);
  EXPECT_EQ(z.get_num_threads(), 64);
}

}  // namespace
