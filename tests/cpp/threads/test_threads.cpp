// Opt-in threads: every solver gives the same sums, bit for bit, for 1, 2
// and 3 threads; a failure in any worker stops the solve and reaches the
// caller; kernels that must stay on the calling thread stay there.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel_eval.hpp"
#include "thread_pool.hpp"
#include "plan.hpp"
#include "typed_instances.hpp"
#include "zorlo.hpp"

namespace {

using zorlo::ZORLO;

// Checks the threads of solves from two sides: the numbers they produce and the threads they leave
// in the process. Numbers are compared bit for bit with a run on one thread, and one test also
// measures the error against a reference solve. After a failed solve the same object solves again,
// which shows that its threads still work. The pool tests count the process's tasks before, during
// and after the life of solvers, copies and a plan, so the order of their steps and the scopes
// that end those objects are part of the check.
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
    // Squaring moves 0.5 to 0.25 and 0.1 to 0.01, which crowds points near the origin.
    for (Point& p : points)
      for (T& c : p) c = c * c;
    return points;
  }
};

using zorlo_test::Instances;
TYPED_TEST_SUITE(ThreadsTest, Instances);

// Names that begin with "exact" get the smaller point set in the interrupt test.
const char* const kSolvers[] = {"exact", "exact_matvec", "nrnmm", "tree", "fmm", "adaptive_fmm"};

TYPED_TEST(ThreadsTest, SumsAreBitIdenticalForEveryThreadCount) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  const auto target = this->random_points(2000, 3);
  const auto source = this->random_points(1500, 4);
  std::vector<T> weight(source.size());
  // Weights of 1, 2/3, 1/3, 0 and -1/3 in turn let terms cancel, so that a different order of
  // addition can show in the result.
  for (std::size_t j = 0; j < weight.size(); ++j) weight[j] = T(1) - T(j % 5) / T(3);
  // Adding x[0] makes the value depend on where the target lies. The runs are compared only with
  // each other, so the test needs no accuracy for this kernel under either flag.
  const auto smooth = [](const Point& x, const Point& y) {
    T r2 = 0;
    for (unsigned k = 0; k < D; ++k) r2 += (x[k] - y[k]) * (x[k] - y[k]);
    return T(1) / (T(0.01) + r2) + x[0];
  };

  for (const char* type : kSolvers) {
    for (bool default_kernel : {true, false}) {
      for (int trans_sym_flag : {0, 1}) {
        std::vector<T> one_thread;
        // The run with one thread must stay first: it fills one_thread, which the later runs are
        // compared with.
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

// Most targets in one finest box: the near field visits that box's targets
// as several groups, on any threads, and every target still gets its sum.
TYPED_TEST(ThreadsTest, BoxHoldingMostTargetsIsSharedAndSumsStayTheSame) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  auto points = zorlo_test::uniform_points<T, D>(6000, 15);
  // The first 5000 of 6000 points shrink into a tiny cube: coordinate 0 goes to 0.3 and 1 goes to
  // 0.301. The other 1000 keep their places, so the grid still spans the wide region and the cube
  // is small against its boxes.
  for (std::size_t i = 0; i < 5000; ++i) {
    for (T& c : points[i]) c = T(0.3) + c * T(1e-3);
  }
  const auto sources = this->random_points(1000, 16);
  std::vector<T> weight(sources.size());
  for (std::size_t j = 0; j < weight.size(); ++j) weight[j] = T(1) + T(j % 7) / T(7);
  // Unlike the kernel of the test before, this one depends only on the difference of its points,
  // as the flag set to 1 below requires for an accurate sum.
  const auto smooth = [](const Point& x, const Point& y) {
    T r2 = 0;
    for (unsigned k = 0; k < D; ++k) r2 += (x[k] - y[k]) * (x[k] - y[k]);
    return T(1) / (T(0.01) + r2);
  };
  for (const char* type : {"nrnmm", "tree", "fmm"}) {
    for (bool default_kernel : {true, false}) {
      // The reference comes from a solver whose type is left at its default, with the same kernel
      // and weights.
      std::vector<T> exact;
      {
        ZORLO<T, D> z;
        if (!default_kernel) z.set_fn(smooth);
        z.solve(points, weight, sources, exact);
      }
      std::vector<T> one_thread;
      for (int threads : {1, 2, 3}) {
        ZORLO<T, D> z;
        if (!default_kernel) z.set_fn(smooth);
        z.set_solver_type(type);
        z.set_poly_ord(4);
        z.set_trans_sym_flag(1);
        z.set_Depth(3);
        z.set_num_threads(threads);
        std::vector<T> ans;
        z.solve(points, weight, sources, ans);
        if (threads == 1) {
          one_thread = ans;
          // Root of the summed squared errors over the summed squared reference, in double even
          // when T is float. Only the one-thread run needs this bound, since the others must equal
          // it bit for bit.
          double error = 0, norm = 0;
          for (std::size_t i = 0; i < ans.size(); ++i) {
            error += (double(ans[i]) - double(exact[i])) * (double(ans[i]) - double(exact[i]));
            norm += double(exact[i]) * double(exact[i]);
          }
          EXPECT_LT(std::sqrt(error / norm), 1e-3) << type << " default_kernel=" << default_kernel;
        } else {
          EXPECT_EQ(ans, one_thread) << type << " default_kernel=" << default_kernel
                                     << " threads=" << threads;
        }
      }
    }
  }
}

// Enough points that every loop over points (the tree's partitions, the
// points by box, the gathers into and out of tree order) runs in several
// chunks on several threads: the sums and gradients stay the same bits.
TEST(Threads, LargeSolvesGiveTheSameSumsAndGradientsForEveryThreadCount) {
  using Points = std::vector<std::array<double, 3>>;
  Points target = zorlo_test::uniform_points<double, 3>(67000, 31);
  Points source = zorlo_test::uniform_points<double, 3>(66000, 32);
  // Cubing crowds the points more strongly than squaring does: 0.5 becomes 0.125 and 0.1 becomes
  // 0.001.
  for (Points* points : {&target, &source}) {
    for (auto& p : *points)
      for (double& c : p) c = c * c * c;
  }
  std::vector<double> weight(source.size());
  for (std::size_t j = 0; j < weight.size(); ++j) weight[j] = 1.0 + double(j % 3);
  for (const char* type : {"fmm", "adaptive_fmm"}) {
    std::vector<double> one_sum;
    Points one_grad;
    for (int threads : {1, 3}) {
      ZORLO<double, 3> z;
      z.set_solver_type(type);
      z.set_poly_ord(3);
      z.set_num_threads(threads);
      std::vector<double> ans;
      Points grad;
      z.solve(target, weight, source, ans, grad);
      if (threads == 1) {
        one_sum = ans;
        one_grad = grad;
      } else {
        EXPECT_EQ(ans, one_sum) << type;
        EXPECT_EQ(grad, one_grad) << type;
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
    // The counter is shared by the kernel calls of all threads. Its increments return distinct
    // values, so just one call throws, and a second failure cannot hide the first.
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
    // The solver's threads serve the next solve as before.
    z.set_fn([](const Point& x, const Point& y) { return x[0] - y[0]; });
    // The same object is used again after its failure, now with a kernel that does not throw.
    z.solve(points, points, ans);
    // The copy takes over the kernel and settings, so the thread count is the only setting that
    // differs from the run it checks.
    ZORLO<T, D> one = z;
    one.set_num_threads(1);
    std::vector<T> expected;
    one.solve(points, points, expected);
    EXPECT_EQ(ans, expected) << type;
  }
}

TYPED_TEST(ThreadsTest, AllocationFailureOnAHelperThreadReachesTheCaller) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  const auto points = this->random_points(3000, 14);
  const std::thread::id caller = std::this_thread::get_id();
  for (const char* type : kSolvers) {
    for (int trans_sym_flag : {0, 1}) {
      ZORLO<T, D> z;
      z.set_solver_type(type);
      z.set_trans_sym_flag(trans_sym_flag);
      z.set_num_threads(3);
      // Written by helpers and read by the caller after the solve, hence atomic.
      std::atomic<bool> helper_failed{false};
      // The kernel fails only away from the calling thread, so a bad_alloc caught below must have
      // crossed from a helper.
      z.set_fn([&](const Point& x, const Point& y) {
        if (std::this_thread::get_id() != caller) {
          helper_failed = true;
          throw std::bad_alloc();
        }
        return T(1) + x[0] * y[0];
      });
      std::vector<T> ans;
      bool failed = false;
      try {
        z.solve(points, points, ans);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      // Helpers may get no kernel work, for example where the process runs on one CPU. The solve
      // must then succeed, so the test asks for agreement of the two flags and not for a failure.
      EXPECT_EQ(failed, helper_failed.load()) << type << " trans_sym_flag=" << trans_sym_flag;
      // Without this replacement the next solve could fail again in the same way.
      z.set_fn([](const Point& x, const Point& y) { return T(1) + x[0] * y[0]; });
      z.solve(points, points, ans);
      ZORLO<T, D> one = z;
      one.set_num_threads(1);
      std::vector<T> expected;
      one.solve(points, points, expected);
      EXPECT_EQ(ans, expected) << type << " trans_sym_flag=" << trans_sym_flag;
    }
  }
}

TYPED_TEST(ThreadsTest, InterruptPollRunsOnTheCallingThreadAndStopsEveryWorker) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto few = this->random_points(3000, 6);
  const auto many = this->random_points(30000, 8);
  for (const char* type : kSolvers) {
    // The prefix test holds for "exact" and "exact_matvec", whose work grows with the product of
    // the counts: 3000 points give 9 million pairs, 30000 would give 900 million.
    const bool direct = std::string(type).rfind("exact", 0) == 0;
    ZORLO<T, D> z;
    z.set_solver_type(type);
    z.set_num_threads(3);
    const std::thread::id caller = std::this_thread::get_id();
    int polls = 0;
    bool elsewhere = false;
    // Both captured variables are plain, as the poll is expected on one thread only. A solve that
    // never polls passes too, and the message then shows 0 polls.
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
  // The type of the exception must survive the stop of the workers, so the test names range_error
  // and not a base class.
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
    // The wrapper type tells the solver to keep this kernel on the calling thread even with two
    // threads set.
    z.fn = zorlo::CallerThreadKernel<T, D>{[&](const Point& x, const Point& y) {
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
      return T(1) + x[0] * y[0];
    }};
    std::vector<T> ans;
    z.solve(points, points, ans);
    EXPECT_FALSE(elsewhere) << type;
  }
}

TYPED_TEST(ThreadsTest, ThreadCountFarBeyondTheCpusCostsNoScratchAndGivesTheSameSums) {
  // Regression: per-worker scratch was sized by the threads asked for, so
  // n = 2^31 - 1 failed with std::bad_alloc in every fast solver and plan.
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  const auto target = this->random_points(2000, 12);
  const auto source = this->random_points(2000, 13);
  std::vector<T> weight(source.size());
  for (std::size_t j = 0; j < weight.size(); ++j) weight[j] = T(1) + T(j % 3);
  for (const char* type : kSolvers) {
    // Index 0 holds the results for one thread and index 1 those for the largest int; the bool
    // many below serves as the index.
    std::vector<T> sums[2], applied[2];
    for (int threads : {1, std::numeric_limits<int>::max()}) {
      ZORLO<T, D> z;
      z.set_solver_type(type);
      z.set_poly_ord(3);
      z.set_num_threads(threads);
      const bool many = threads > 1;
      z.solve(target, weight, source, sums[many]);
      // The plan writes through a bare pointer, so the room for one value per target must exist
      // before apply.
      applied[many].resize(target.size());
      // The temporary plan lives to the end of this statement, so it outlasts its own apply.
      z.plan(target, source)->apply(weight.data(), 1, applied[many].data());
    }
    EXPECT_EQ(sums[1], sums[0]) << type;
    EXPECT_EQ(applied[1], applied[0]) << type;
  }
}

// The threads of this process, from the kernel's list of its tasks.
std::size_t process_threads() {
  // Entries that start with a dot, "." and "..", are not tasks and are skipped. If the directory
  // cannot be opened the count is 0.
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// A thread that has been joined may linger in the task list for a moment.
std::size_t process_threads_once_settled(std::size_t expected) {
  // Waits at most 200 times 10 ms, about 2 seconds, then counts once more so that a failed check
  // reports the real number.
  for (int attempt = 0; attempt < 200 && process_threads() != expected; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return process_threads();
}

// Regression: every phase started threads of its own and ended them.
TEST(ThreadPool, HelpersStartOnFirstNeedServeEverySolveAndEndWithTheirOwner) {
  using Z = ZORLO<double, 3>;
  const auto points = zorlo_test::uniform_points<double, 3>(20000, 9);
  // All later counts are relative to this one, so it is taken before any solver exists.
  const std::size_t before = process_threads();
  // Three threads where the process may run on three CPUs.
  const std::size_t helpers = std::min(3u, zorlo::runnable_workers()) - 1;
  std::vector<double> ans, again;
  {
    Z one;
    one.set_solver_type("fmm");
    one.solve(points, points, ans);
    // With one thread the caller does all the work and no helper may appear.
    EXPECT_EQ(process_threads(), before) << "one thread";

    Z z;
    z.set_solver_type("fmm");
    z.set_num_threads(3);
    EXPECT_EQ(process_threads(), before) << "before the first solve";
    z.solve(points, points, again);
    EXPECT_EQ(again, ans);
    // The caller is one of the workers, so three CPUs or more give 2 helpers, two give 1 and one
    // gives 0.
    EXPECT_EQ(process_threads(), before + helpers) << "after a solve";
    z.solve(points, points, again);
    // An unchanged count means that the second solve used the helpers of the first.
    EXPECT_EQ(process_threads(), before + helpers) << "after another solve";
    {
      // A copy, or an object given another's settings, has threads of its own.
      Z copy = z;
      // Assigning over the fresh copy checks copy assignment as well as copy construction; neither
      // may start threads.
      copy = z;
      EXPECT_EQ(process_threads(), before + helpers) << "copy before its solve";
      copy.solve(points, points, again);
      EXPECT_EQ(again, ans);
      EXPECT_EQ(process_threads(), before + 2 * helpers) << "copy after its solve";
    }
    // Leaving the scope ends the copy's helpers, while those of z must stay.
    EXPECT_EQ(process_threads_once_settled(before + helpers), before + helpers) << "copy destroyed";
    // A plan may outlive its solver: it has threads of its own.
    const auto plan = z.plan(points, points);
    std::vector<double> weight(points.size(), 1.0), applied(points.size());
    plan->apply(weight.data(), 1, applied.data());
    // The helpers of z are still alive, and the plan has added as many again.
    EXPECT_EQ(process_threads(), before + 2 * helpers) << "after a plan's apply";
  }
  // The scope has ended the plan and both solvers, so the count must fall back to the starting
  // one.
  EXPECT_EQ(process_threads_once_settled(before), before) << "every owner destroyed";
}

// A solve started from the interrupt poll of a solve of the same object
// finds its threads busy and runs on the calling thread.
TEST(ThreadPool, ASolveStartedFromAPollOfASolveOfTheSameObjectCompletes) {
  using Z = ZORLO<double, 3>;
  const auto points = zorlo_test::uniform_points<double, 3>(20000, 10);
  const auto few = zorlo_test::uniform_points<double, 3>(3000, 11);
  Z z;
  z.set_solver_type("fmm");
  z.set_num_threads(2);
  std::vector<double> outer, inner;
  bool nested = false;
  z.interrupt_poll = [&] {
    if (nested) return;
    // Set before the inner solve, because that solve may call this same poll; set afterwards, the
    // polls could start solves without end.
    nested = true;
    z.solve(few, few, inner);
  };
  z.solve(points, points, outer);
  // If no poll came, inner would be empty and the comparison at the end would say nothing about
  // nesting.
  ASSERT_TRUE(nested);
  // A fresh object has one thread and none of the poll set above, so it gives undisturbed
  // references for both sizes.
  Z one;
  one.set_solver_type("fmm");
  std::vector<double> expected;
  one.solve(points, points, expected);
  EXPECT_EQ(outer, expected);
  one.solve(few, few, expected);
  EXPECT_EQ(inner, expected);
}

TEST(Threads, CountBelowOneIsRefused) {
  ZORLO<double, 3> z;
  // The count is checked when it is set, so no solve is needed to see the refusal, and the setting
  // stays at 1.
  for (int n : {0, -1}) EXPECT_THROW(z.set_num_threads(n), std::invalid_argument) << n;
  EXPECT_EQ(z.get_num_threads(), 1);
  // A count above the number of CPUs is accepted and reported as given.
  z.set_num_threads(64);
  EXPECT_EQ(z.get_num_threads(), 64);
}

}  // namespace
