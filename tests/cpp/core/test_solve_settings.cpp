// A solve reads its settings once: a kernel that changes Depth, nrn_N,
// poly_ord, trans_sym_flag or the solver type of its own solver, or installs
// another kernel on it, mid-solve, changes the next solve and never the
// running one. Faults caught: "fmm" and "tree" indexed past their per-level
// vectors when Depth changed under them, and a kernel replaced mid-solve
// freed the code that was running.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel_eval.hpp"
#include "typed_instances.hpp"
#include "zorlo.hpp"

namespace {

using zorlo::BlockKernel;
using zorlo::ZORLO;

template <typename P>
class SolveSettingsTest : public ::testing::Test {
 protected:
  using T = typename P::Value;
  static constexpr unsigned D = P::dim;
  using Point = std::array<T, D>;
  using Points = std::vector<Point>;

  static Points random_points(std::size_t count, unsigned seed) {
    return zorlo_test::uniform_points<T, D>(count, seed);
  }

  static T smooth(const Point& x, const Point& y) {
    T r2 = 0;
    for (unsigned k = 0; k < D; ++k) r2 += (x[k] - y[k]) * (x[k] - y[k]);
    return T(1) / (T(1) + r2);
  }

  // What the kernel does to its solver once, at its `when`-th call.
  enum class Meddling { deeper, shallower, other_kernel, other_block_kernel, other_type };

  static void meddle(ZORLO<T, D>& z, Meddling what) {
    switch (what) {
      case Meddling::deeper:
        z.set_Depth(9);
        z.set_nrn_N(200);
        z.set_poly_ord(7);
        z.set_trans_sym_flag(1 - z.trans_sym_flag);
        break;
      case Meddling::shallower:
        z.set_Depth(1);
        z.set_nrn_N(1);
        z.set_poly_ord(0);
        break;
      case Meddling::other_kernel:
        z.set_fn([](const Point&, const Point&) { return T(-1); });
        break;
      case Meddling::other_block_kernel: {
        BlockKernel<T, D> block;
        block.block = [](const T*, const T*, std::size_t count, T* out) {
          for (std::size_t i = 0; i < count; ++i) out[i] = T(-1);
        };
        z.fn = block;
        break;
      }
      case Meddling::other_type:
        z.set_solver_type("no such solver");
        break;
    }
  }

  // The smooth kernel, reading a table of its own on every call, so that a
  // kernel freed while it runs is a use after free.
  static typename ZORLO<T, D>::Kernel meddling_kernel(ZORLO<T, D>* z, Meddling what,
                                                       std::size_t when) {
    auto calls = std::make_shared<std::size_t>(0);
    std::vector<T> ones(64, T(1));
    return [z, what, when, calls, ones](const Point& x, const Point& y) {
      if ((*calls)++ == when) meddle(*z, what);
      return ones[*calls % ones.size()] * smooth(x, y);
    };
  }

  // The same kernel as a block kernel of pairs.
  static BlockKernel<T, D> meddling_block_kernel(ZORLO<T, D>* z, Meddling what,
                                                 std::size_t when) {
    auto calls = std::make_shared<std::size_t>(0);
    std::vector<T> ones(64, T(1));
    BlockKernel<T, D> kernel;
    kernel.block = [z, what, when, calls, ones](const T* x, const T* y, std::size_t count,
                                                T* out) {
      if (*calls <= when && when < *calls + count) meddle(*z, what);
      *calls += count;
      for (std::size_t i = 0; i < count; ++i) {
        Point a, b;
        for (unsigned k = 0; k < D; ++k) {
          a[k] = x[k * count + i];
          b[k] = y[k * count + i];
        }
        out[i] = ones[i % ones.size()] * smooth(a, b);
      }
    };
    return kernel;
  }
};

using zorlo_test::Instances;
TYPED_TEST_SUITE(SolveSettingsTest, Instances);

TYPED_TEST(SolveSettingsTest, KernelChangingItsSolverMidSolveChangesOnlyTheNextSolve) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Meddling = typename TestFixture::Meddling;
  const auto target = this->random_points(300, 1);
  const auto source = this->random_points(280, 2);
  std::vector<T> weight(source.size());
  for (std::size_t j = 0; j < weight.size(); ++j) weight[j] = T(0.5) + T(j % 7) / T(7);
  const int depth = D == 3 ? 3 : 4;

  for (const std::string type : {"fmm", "tree", "nrnmm", "exact", "exact_matvec"}) {
    for (int trans_sym_flag : {0, 1}) {
      auto configure = [&](ZORLO<T, D>& z) {
        z.set_solver_type(type);
        z.set_Depth(depth);
        z.set_nrn_N(5);
        z.set_poly_ord(2);
        z.set_trans_sym_flag(trans_sym_flag);
      };
      ZORLO<T, D> quiet;
      configure(quiet);
      quiet.set_fn(&TestFixture::smooth);
      std::vector<T> expected;
      quiet.solve(target, weight, source, expected);

      for (Meddling what : {Meddling::deeper, Meddling::shallower, Meddling::other_kernel,
                            Meddling::other_block_kernel, Meddling::other_type}) {
        // Early (inside the first operator), and late (in the near field).
        for (std::size_t when : {std::size_t(3), std::size_t(40000)}) {
          for (bool block : {false, true}) {
            const std::string label = type + " trans_sym_flag " + std::to_string(trans_sym_flag) +
                                      " meddling " + std::to_string(int(what)) + " at call " +
                                      std::to_string(when) + (block ? " block" : "");
            ZORLO<T, D> z;
            configure(z);
            if (block) {
              z.fn = TestFixture::meddling_block_kernel(&z, what, when);
            } else {
              z.set_fn(TestFixture::meddling_kernel(&z, what, when));
            }
            std::vector<T> ans;
            z.solve(target, weight, source, ans);
            EXPECT_EQ(ans, expected) << label;
            EXPECT_EQ(z.times.count("total time(" + type + ")"), 1u) << label;
          }
        }
      }
    }
  }
}

}  // namespace
