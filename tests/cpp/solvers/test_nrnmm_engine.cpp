// The engine of "nrnmm" as solves and plans use it: one column swept, several
// columns sharing each chunk's kernel values, and kept values give the same
// sums bit for bit, far nodes by the formula or by the fast sweep.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

#include "core/solve_settings.hpp"
#include "solvers/nrnmm_engine.hpp"
#include "typed_instances.hpp"
#include "zorlo.hpp"

namespace {

using zorlo_test::Instances;
using zorlo_test::uniform_points;

// Computes the weighted kernel sums of three weight columns one column at a time and takes the
// joined result as the reference. A call with all three columns, and then calls on kept values,
// must equal it exactly. One engine serves all these calls, so the keeping steps have to come
// after the calls meant to run without kept values. The sequence runs for both far-node methods,
// with the default kernel and with an installed one.
template <typename P>
class NrnmmEngineTest : public ::testing::Test {};
TYPED_TEST_SUITE(NrnmmEngineTest, Instances);

TYPED_TEST(NrnmmEngineTest, ColumnsSweptSharedAndKeptGiveTheSameSums) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  using Point = std::array<T, D>;
  using Engine = zorlo::nrnmm::Engine<T, D>;
  using zorlo::nrnmm::FarSweep;
  const std::vector<Point> target = uniform_points<T, D>(300, 11);
  const std::vector<Point> source = uniform_points<T, D>(250, 12);
  constexpr std::size_t k = 3;
  std::vector<T> weights(source.size() * k);
  // Weights are stored column after column, so column c starts at c * source.size(). As 7919
  // leaves remainder 2 modulo 13, the columns start with 1, 1 + 6/13 and 1 + 12/13, and a mix-up
  // of columns would change the sums.
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = T(1) + T((i * 7919) % 13) / T(13);
  // The added 0.01 keeps the kernel finite at coincident points, where it is about 10.
  const std::function<T(const Point&, const Point&)> smooth = [](const Point& x, const Point& y) {
    T r2 = 0;
    for (unsigned a = 0; a < D; ++a) r2 += (x[a] - y[a]) * (x[a] - y[a]);
    return T(1) / std::sqrt(T(0.01) + r2);
  };
  for (const bool default_kernel : {true, false}) {
    for (const FarSweep far : {FarSweep::formula, FarSweep::fast}) {
      zorlo::ZORLO<T, D> solver;
      if (!default_kernel) solver.set_fn(smooth);
      solver.set_poly_ord(3);
      solver.set_nrn_N(5);
      solver.set_num_threads(2);
      zorlo::SolveSettings<T, D> settings(solver);
      const zorlo::nrnmm::GridChoice<T, D> grid =
          zorlo::nrnmm::choose_grid<T, D>(solver, settings, target, source, true);
      Engine engine(settings, target, source, grid.origin, grid.length, far);
      auto apply = [&](const T* w, std::size_t columns) {
        std::vector<T> ans(target.size() * columns);
        // The engine's pair counts are scaled by the columns of this call to give its totals.
        const zorlo::nrnmm::PhaseTotals totals{engine.p2m_pairs() * double(columns),
                                               engine.m2p_pairs() * double(columns)};
        engine.apply(settings, target, source, w, columns, ans.data(), nullptr, totals, nullptr);
        return ans;
      };
      std::vector<T> swept;
      for (std::size_t c = 0; c < k; ++c) {
        const std::vector<T> column = apply(weights.data() + c * source.size(), 1);
        swept.insert(swept.end(), column.begin(), column.end());
      }
      EXPECT_EQ(apply(weights.data(), k), swept) << "shared, kernel " << default_kernel;
      std::size_t budget = std::numeric_limits<std::size_t>::max();
      engine.keep_interpolation(settings, source);
      engine.keep_kernel_values(settings, budget, target, source);
      EXPECT_EQ(apply(weights.data(), k), swept) << "kept, kernel " << default_kernel;
      // Values kept before a three-column call must also serve a single column, whose answers are
      // the first 300 entries of the reference.
      EXPECT_EQ(apply(weights.data(), 1),
                std::vector<T>(swept.begin(), swept.begin() + target.size()))
          << "kept, one column, kernel " << default_kernel;
    }
  }
}

}  // namespace
