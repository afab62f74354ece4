// The fixture of the tests of the fast solvers "fmm", "tree" and "nrnmm":
// the three solvers by name, seeded points and weights, the direct sum in
// long double, and the box arithmetic the kernel-call counts are built from.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "typed_instances.hpp"
#include "zorlo.hpp"

namespace zorlo_test {

using zorlo::ZORLO;

enum class Solver { fmm, tree, nrnmm };
const Solver kSolvers[] = {Solver::fmm, Solver::tree, Solver::nrnmm};

inline const char* solver_name(Solver s) {
  return s == Solver::fmm ? "fmm" : s == Solver::tree ? "tree" : "nrnmm";
}

template <typename P>
class DriverTest : public ::testing::Test {
 protected:
  using T = typename P::Value;
  static constexpr unsigned D = P::dim;
  using Point = std::array<T, D>;
  using Points = std::vector<Point>;
  static constexpr bool is_float = std::is_same<T, float>::value;

  static std::string name() {
    return std::string(is_float ? "float" : "double") + " D=" + std::to_string(D);
  }

  // count points uniform in [0, 1]^D.
  static Points random_points(std::size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    Points points(count);
    for (Point& p : points) {
      for (unsigned k = 0; k < D; ++k) p[k] = T(uniform(engine));
    }
    return points;
  }

  static std::vector<T> random_weights(std::size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(0.5, 1.5);
    std::vector<T> w(count);
    for (T& v : w) v = T(uniform(engine));
    return w;
  }

  static void run(ZORLO<T, D>& z, Solver s, const Points& target, const std::vector<T>& w,
                  const Points& source, std::vector<T>& ans) {
    if (s == Solver::fmm) z.fmm(target, w, source, ans);
    if (s == Solver::tree) z.tree(target, w, source, ans);
    if (s == Solver::nrnmm) z.nrnmm(target, w, source, ans);
  }

  static void run(ZORLO<T, D>& z, Solver s, const Points& target, const Points& source,
                  std::vector<T>& ans) {
    if (s == Solver::fmm) z.fmm(target, source, ans);
    if (s == Solver::tree) z.tree(target, source, ans);
    if (s == Solver::nrnmm) z.nrnmm(target, source, ans);
  }

  // The direct sum with 1/|x - y| in long double; with skip_coincident,
  // pairs of equal coordinates left out.
  static std::vector<long double> reference(const Points& target, const std::vector<T>& w,
                                            const Points& source, bool skip_coincident = false) {
    std::vector<long double> ref(target.size(), 0.0L);
    for (std::size_t i = 0; i < target.size(); ++i) {
      for (std::size_t j = 0; j < source.size(); ++j) {
        if (skip_coincident && target[i] == source[j]) continue;
        long double r2 = 0;
        for (unsigned k = 0; k < D; ++k) {
          const long double d = (long double)target[i][k] - (long double)source[j][k];
          r2 += d * d;
        }
        ref[i] += (long double)w[j] / std::sqrt(r2);
      }
    }
    return ref;
  }

  // |ans - ref|_2 / |ref|_2.
  static double relative_error(const std::vector<T>& ans, const std::vector<long double>& ref) {
    long double num = 0, den = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
      const long double d = (long double)ans[i] - ref[i];
      num += d * d;
      den += ref[i] * ref[i];
    }
    return double(std::sqrt(num / den));
  }

  // The box of one coordinate on a level of m boxes, as the solvers locate points.
  static int locate(T x, T origin, T h, int m) {
    return std::min(m - 1, static_cast<int>((x - origin) / h));
  }

  static std::array<int, D> box_of(const Point& x, const Point& origin, T h, int m) {
    std::array<int, D> b;
    for (unsigned k = 0; k < D; ++k) b[k] = locate(x[k], origin[k], h, m);
    return b;
  }

  static bool adjacent(const std::array<int, D>& a, const std::array<int, D>& b) {
    for (unsigned k = 0; k < D; ++k) {
      if (std::abs(a[k] - b[k]) > 1) return false;
    }
    return true;
  }

  // Size of the interaction list of box b with m boxes per side: the
  // children of the parent's neighbours less the neighbours of b.
  static std::uint64_t interaction_count(const std::array<int, D>& b, int m) {
    std::uint64_t candidates = 1, near = 1;
    for (unsigned k = 0; k < D; ++k) {
      const int p = b[k] / 2;
      const int lo = 2 * std::max(p - 1, 0);
      const int hi = 2 * std::min(p + 1, m / 2 - 1) + 1;
      candidates *= std::uint64_t(hi - lo + 1);
      near *= std::uint64_t(std::min(b[k] + 1, hi) - std::max(b[k] - 1, lo) + 1);
    }
    return candidates - near;
  }

  // Number of (target, source) pairs whose boxes touch on a grid of m boxes.
  static std::uint64_t near_pairs(const Points& target, const Points& source,
                                  const Point& origin, T h, int m) {
    std::uint64_t count = 0;
    for (const Point& x : target) {
      const std::array<int, D> bx = box_of(x, origin, h, m);
      for (const Point& y : source) count += adjacent(bx, box_of(y, origin, h, m));
    }
    return count;
  }
};

TYPED_TEST_SUITE(DriverTest, Instances);

}  // namespace zorlo_test
