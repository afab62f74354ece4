// The fast solvers "fmm", "tree" and "nrnmm": the number of kernel calls,
// counted from the boxes the points fall in.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "driver_fixture.hpp"

namespace {

using namespace zorlo_test;

// Predicts from the geometry alone how often each fast solver must evaluate the kernel, then runs
// it with a kernel that counts its calls and demands the exact number. The cube from
// get_origin_and_length fixes the boxes for all the predictions. The fmm and tree cases share
// near_finest, the direct pairs at the finest level, and add their far-field work; nrnmm is
// counted on its own grid. A solver that visits a box twice or skips one fails here even if its
// sums look right.
TYPED_TEST(DriverTest, KernelCallCounts) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  using Point = typename TestFixture::Point;
  const auto target = this->random_points(50, 19);
  const auto source = this->random_points(70, 20);
  const auto w = this->random_weights(source.size(), 21);
  const unsigned poly_ord = 1;
  // Adding 0.5 before truncation guards against a pow that falls just short of a whole number: 2^3
  // must become 8, not 7.
  const std::uint64_t N = std::uint64_t(std::pow(poly_ord + 1, D) + 0.5);
  const int depth = D == 3 ? 3 : 4;
  const int grid = 5;

  std::uint64_t calls = 0;
  // The counter is captured by reference, so copies of the lambda still increment the same
  // variable.
  auto counting = [&calls](const Point& x, const Point& y) {
    ++calls;
    T r2 = 0;
    for (unsigned k = 0; k < D; ++k) r2 += (x[k] - y[k]) * (x[k] - y[k]);
    return T(1) / (T(1) + r2);
  };

  Point origin;
  T L;
  ZORLO<T, D>().get_origin_and_length(target, source, origin, L);
  const int R = 1 << (depth - 1);
  const std::uint64_t near_finest = this->near_pairs(target, source, origin, L / T(R), R);

  // "fmm": N^2 per (box, interaction-list box) pair and level, or one table
  // of 7^D - 3^D offsets per level on the translation-invariant path.
  std::uint64_t m2l_pairs = 0, m2p_boxes = 0;
  // Levels 0 and 1 have at most two boxes per axis, all of them neighbours, so far-field work
  // starts at level 2.
  for (int l = 2; l < depth; ++l) {
    const int m = 1 << l;
    std::uint64_t boxes = 1;
    for (unsigned k = 0; k < D; ++k) boxes *= std::uint64_t(m);
    for (std::uint64_t b = 0; b < boxes; ++b) {
      std::array<int, D> multi;
      std::uint64_t rest = b;
      // Splits b into base-m digits, last axis fastest: b = 6 with m = 4 in 2D gives {1, 2}.
      for (int k = int(D) - 1; k >= 0; --k) {
        multi[k] = int(rest % m);
        rest /= m;
      }
      m2l_pairs += this->interaction_count(multi, m);
    }
    for (const Point& x : target) {
      m2p_boxes += this->interaction_count(this->box_of(x, origin, L / T(m), m), m);
    }
  }
  std::uint64_t offsets = 1, near_offsets = 1;
  for (unsigned k = 0; k < D; ++k) {
    offsets *= 7;
    near_offsets *= 3;
  }
  // For D = 2, depth 4 and N = 4 this is 2 * (49 - 9) * 16 = 1280, whatever the points.
  const std::uint64_t table = std::uint64_t(depth - 2) * (offsets - near_offsets) * N * N;

  // "nrnmm": every near source and N nodes of every far box, per target.
  std::uint64_t grid_calls = 0;
  {
    const T h = L / T(grid);
    std::uint64_t boxes = 1;
    for (unsigned k = 0; k < D; ++k) boxes *= grid;
    for (const Point& x : target) {
      const std::array<int, D> bx = this->box_of(x, origin, h, grid);
      std::uint64_t near_boxes = 1;
      for (unsigned k = 0; k < D; ++k) {
        // Clipping at the grid's edge leaves 2 boxes on an axis where bx[k] is 0, against 3
        // inside.
        near_boxes *= std::uint64_t(std::min(bx[k] + 1, grid - 1) - std::max(bx[k] - 1, 0) + 1);
      }
      for (const Point& y : source) {
        grid_calls += this->adjacent(bx, this->box_of(y, origin, h, grid));
      }
      grid_calls += (boxes - near_boxes) * N;
    }
  }

  struct Case {
    Solver solver;
    int flag;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {Solver::fmm, 0, near_finest + m2l_pairs * N * N},
      {Solver::fmm, 1, near_finest + table},
      {Solver::tree, 0, near_finest + m2p_boxes * N},
      {Solver::nrnmm, 0, grid_calls},
  };
  for (const Case& c : cases) {
    ZORLO<T, D> z;
    z.set_fn(counting);
    z.set_poly_ord(poly_ord);
    z.set_Depth(depth);
    z.set_nrn_N(grid);
    z.set_trans_sym_flag(c.flag);
    std::vector<T> ans;
    // Reset for each case, since the counter still holds the previous solver's calls.
    calls = 0;
    this->run(z, c.solver, target, w, source, ans);
    EXPECT_EQ(calls, c.expected) << this->name() << " " << solver_name(c.solver)
                                 << " trans_sym_flag=" << c.flag;
  }
}

// ---------------------------------------------------------------- errors

}  // namespace
