// The default kernel's near-field blocks, kept by a plan or swept again at
// every apply, give the same sums bit for bit, for one column and for
// several: the blocks themselves, whatever the plans choose to keep on the
// processor at hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <numeric>
#include <vector>

#include "grid/box_grid.hpp"
#include "plans/blocks.hpp"
#include "plans/symmetric_near_field.hpp"
#include "core/solve_settings.hpp"
#include "typed_instances.hpp"
#include "zorlo.hpp"

namespace {

using zorlo_test::Instances;

template <typename P>
class KeptBlocksTest : public ::testing::Test {};
TYPED_TEST_SUITE(KeptBlocksTest, Instances);

constexpr int kBoxesPerSide = 3;

// Points of the unit cube sorted by their box of a kBoxesPerSide grid.
template <typename T, unsigned D>
struct BoxedPoints {
  std::vector<std::array<T, D>> points;
  std::vector<unsigned int> box;
  std::vector<std::size_t> start;  // box b holds points start[b] .. start[b + 1] - 1

  explicit BoxedPoints(std::size_t count) {
    const std::vector<std::array<T, D>> input = zorlo_test::uniform_points<T, D>(count, 21);
    std::vector<unsigned int> box_of(count);
    for (std::size_t p = 0; p < count; ++p) {
      std::array<unsigned int, D> index;
      for (unsigned a = 0; a < D; ++a) {
        index[a] = std::min<unsigned int>(kBoxesPerSide - 1,
                                          static_cast<unsigned int>(input[p][a] * kBoxesPerSide));
      }
      box_of[p] = zorlo::grid::linear_index<D>(index, kBoxesPerSide);
    }
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return box_of[a] < box_of[b]; });
    std::size_t boxes = 1;
    for (unsigned a = 0; a < D; ++a) boxes *= kBoxesPerSide;
    start.assign(boxes + 1, 0);
    for (std::size_t p : order) {
      points.push_back(input[p]);
      box.push_back(box_of[p]);
      ++start[box_of[p] + 1];
    }
    std::partial_sum(start.begin(), start.end(), start.begin());
  }
};

template <typename T>
std::vector<T> weight_columns(std::size_t rows, std::size_t k) {
  std::vector<T> w(rows * k);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = T(1) + T((i * 7919) % 13) / T(13);
  return w;
}

TYPED_TEST(KeptBlocksTest, DefaultKernelSumsDoNotDependOnWhatIsKept) {
  using T = typename TypeParam::Value;
  constexpr unsigned D = TypeParam::dim;
  const BoxedPoints<T, D> sorted(400);
  const std::size_t S = sorted.points.size();
  zorlo::ZORLO<T, D> solver;
  solver.set_skip_coincident(1);
  const zorlo::SolveSettings<T, D> settings(solver);
  // All, some (a budget of a few blocks) and none kept.
  const std::size_t budgets[] = {std::size_t(1) << 30, 3000 * sizeof(T), 0};

  for (std::size_t k : {1, 4}) {
    SCOPED_TRACE(std::to_string(k) + " columns");
    const std::vector<T> w = weight_columns<T>(S, k);
    std::vector<std::vector<T>> symmetric_sums, block_sums;
    for (std::size_t budget : budgets) {
      zorlo::plan::SymmetricNearField<T, D> symmetric(sorted.box, sorted.start, kBoxesPerSide);
      std::size_t left = budget;
      symmetric.keep(settings, left, sorted.points);
      symmetric_sums.emplace_back(S * k, T(0));
      symmetric.apply(settings, sorted.points, w.data(), k, symmetric_sums.back().data());

      // The same near field as one block per target box, read one way.
      zorlo::plan::DenseBlocks<T, D> blocks;
      std::vector<unsigned int> near;
      for (std::size_t b = 0; b + 1 < sorted.start.size(); ++b) {
        const auto index = zorlo::grid::multi_index<D>(static_cast<unsigned int>(b), kBoxesPerSide);
        zorlo::grid::near_list<D>(index, kBoxesPerSide, near);
        zorlo::plan::Rows in;
        for (unsigned int c : near) in.add(sorted.start[c], sorted.start[c + 1] - sorted.start[c]);
        blocks.add_kernel(zorlo::plan::Rows(sorted.start[b], sorted.start[b + 1] - sorted.start[b]),
                          std::move(in), true);
      }
      left = budget;
      blocks.keep_kernel_values(settings, left, sorted.points, sorted.points);
      block_sums.emplace_back(S * k, T(0));
      blocks.apply(settings, sorted.points, sorted.points, w.data(), S, block_sums.back().data(),
                   S, k);
    }
    for (std::size_t i = 1; i < std::size(budgets); ++i) {
      EXPECT_EQ(symmetric_sums[i], symmetric_sums[0]) << "budget " << budgets[i];
      EXPECT_EQ(block_sums[i], block_sums[0]) << "budget " << budgets[i];
    }
    EXPECT_EQ(symmetric_sums[0], block_sums[0]);
  }
}

}  // namespace
