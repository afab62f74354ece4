// "fmm" and "tree" whose sources are their targets (the near field that
// sweeps each box pair once, both ways, where AVX-512 runs): the direct sum
// within the order's error, with coincident points skipped, boxes of a few
// points and of more than one target block; the same bits on 1, 2 and 3
// threads; the sums of the plain near field up to rounding; inf for every
// point without the skip; the interrupt polls counting both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "driver_fixture.hpp"
#include "core/kernel_eval.hpp"
#include "grid/mutual_near_field.hpp"
#include "tolerance/phase_work.hpp"
#include "core/solve_settings.hpp"

namespace {

using namespace zorlo_test;

// Points per finest box from a few to several tiles of target blocks, and
// points repeated at other indices (coincident pairs across the input).
struct Case {
  const char* name;
  std::size_t count[3];  // for D = 1, 2, 3
  int depth[3];
  std::size_t repeats;
};
const Case kCases[] = {
    {"1 to 3 points per box", {90, 90, 90}, {6, 4, 3}, 0},
    {"more than 16 points per box", {700, 700, 1500}, {4, 3, 3}, 0},
    // Tiles of target blocks, and in D = 1 runs longer than one sweep.
    {"more than 256 points per box", {5000, 1100, 2200}, {2, 2, 2}, 0},
    {"repeated points", {500, 500, 500}, {5, 3, 3}, 60},
};

template <typename T, unsigned D>
std::vector<std::array<T, D>> case_points(const Case& c) {
  const std::size_t count = c.count[D - 1];
  std::vector<std::array<T, D>> points = uniform_points<T, D>(count, 31);
  for (std::size_t r = 0; r < c.repeats; ++r) points.push_back(points[(7 * r) % count]);
  return points;
}

TYPED_TEST(DriverTest, SourcesThatAreTheTargets) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  for (const Case& c : kCases) {
    const auto points = case_points<T, D>(c);
    const auto w = this->random_weights(points.size(), 32);
    const auto ref = TestFixture::reference(points, w, points, true);
    // The targets but one, moved by an ulp toward the middle: the plain near
    // field, whose pair values are the same and whose sums differ by the
    // order of their terms (and, for the moved target, its own pair).
    auto moved = points;
    const std::size_t middle = c.count[D - 1] / 2;
    std::array<T, D>& p = moved[middle];
    p[0] = std::nextafter(p[0], T(0.5));
    for (const char* type : {"fmm", "tree"}) {
      SCOPED_TRACE(std::string(this->name()) + " " + type + ", " + c.name);
      std::vector<T> one_thread, plain;
      for (int threads : {1, 2, 3}) {
        ZORLO<T, D> z;
        z.set_solver_type(type);
        z.set_poly_ord(4);
        z.set_Depth(c.depth[D - 1]);
        z.set_skip_coincident(1);
        z.set_num_threads(threads);
        std::vector<T> ans;
        z.solve(points, w, points, ans);
        if (threads == 1) {
          one_thread = ans;
          z.solve(moved, w, points, plain);
        }
        EXPECT_EQ(ans, one_thread) << threads << " threads";
      }
      // The bound of poly_ord 4 against the direct sum (measured here: at
      // most 9e-6), and in float the rounding of sums of thousands of terms
      // (3.1e-5 for 5 000 points on a line, all near).
      const double bound = 2e-5 + (this->is_float ? 1e-8 * double(points.size()) : 0.0);
      EXPECT_LT(this->relative_error(one_thread, ref), bound);
      // Measured: at most 3.6e-7 in float, 6.7e-16 in double.
      const double rounding = this->is_float ? 1e-6 : 4e-15;
      double num = 0, den = 0;
      for (std::size_t i = 0; i < points.size(); ++i) {
        // The moved target meets its own source an ulp away.
        if (i == middle) continue;
        num += std::pow(double(one_thread[i]) - double(plain[i]), 2);
        den += std::pow(double(plain[i]), 2);
      }
      EXPECT_LT(std::sqrt(num / den), rounding);

      // Without the skip every point meets itself: inf, as in the plain near field.
      ZORLO<T, D> z;
      z.set_solver_type(type);
      z.set_poly_ord(4);
      z.set_Depth(c.depth[D - 1]);
      std::vector<T> ans;
      z.solve(points, w, points, ans);
      EXPECT_TRUE(std::all_of(ans.begin(), ans.end(), [](T v) {
        return v == std::numeric_limits<T>::infinity();
      }));
    }
  }
}

// The interrupt poll runs once per KernelEvaluator::kPollInterval counted
// evaluations (boxes of a few points count in small steps, so that few are
// lost past a poll): the near field counts both directions of every pair,
// so the phase reaches its estimated work, and no more than the padded lanes
// of a box against itself beyond it.
TYPED_TEST(DriverTest, SourcesThatAreTheTargetsCountBothDirections) {
  using T = typename TestFixture::T;
  constexpr unsigned D = TestFixture::D;
  if (!zorlo::cpu_has_avx512()) GTEST_SKIP() << "the mutual near field runs on AVX-512 only";
  const std::size_t count = D == 1 ? 60000 : D == 2 ? 40000 : 6000;
  const int R = D == 1 ? 4096 : D == 2 ? 64 : 8;
  const auto points = uniform_points<T, D>(count, 33);
  const auto w = this->random_weights(count, 34);
  std::size_t boxes = 1;
  for (unsigned k = 0; k < D; ++k) boxes *= static_cast<std::size_t>(R);
  std::vector<std::vector<unsigned int>> box_particles(boxes);
  for (std::size_t i = 0; i < count; ++i) {
    const std::array<int, D> box = this->box_of(points[i], {}, T(1) / T(R), R);
    box_particles[zorlo::grid::linear_index<D>(box, static_cast<unsigned int>(R))].push_back(
        static_cast<unsigned int>(i));
  }
  ZORLO<T, D> z;
  z.set_skip_coincident(1);
  std::size_t polls = 0;
  z.interrupt_poll = [&polls] { ++polls; };
  const zorlo::SolveSettings<T, D> settings(z);
  std::vector<T> ans(count, T(0));
  zorlo::mutual_near_field_sum<T, D>(settings, points, w, R, box_particles, ans);
  const double estimate = zorlo::phase_work::near_pairs<D>(box_particles, R, count, count);
  const double interval = zorlo::KernelEvaluator<T, D>::kPollInterval;
  EXPECT_GE(double(polls), 0.9 * estimate / interval - 1);
  EXPECT_LE(double(polls) * interval, 2 * estimate);
}

}  // namespace
