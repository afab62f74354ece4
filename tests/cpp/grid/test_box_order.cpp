// Points by box on the threads: the stable counting sort and the location of
// every point give what one pass gives, for every thread count, and a point
// outside the cube is refused as the serial location refuses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "grid/box_order.hpp"
#include "zorlo.hpp"

namespace {

zorlo::ZORLO<double, 3> solver_with(int threads) {
  zorlo::ZORLO<double, 3> solver;
  solver.set_num_threads(threads);
  return solver;
}

TEST(BoxOrder, CountingSortInSlicesIsTheStableSortForEveryThreadCount) {
  // The engine is seeded once and runs on through the loop, so each box count gets its own draws,
  // the same on every run.
  std::mt19937 engine(5);
  // A few boxes hold most of the points, many hold none.
  std::geometric_distribution<unsigned int> box(0.01);
  for (std::size_t boxes : {std::size_t(1), std::size_t(700), std::size_t(40000)}) {
    std::vector<unsigned int> box_of(150000);
    // The clamp keeps each number below boxes: with one box every draw becomes 0 and the order
    // must come out as the identity, with 700 the long tail gathers in box 699.
    for (unsigned int& b : box_of) b = std::min<unsigned int>(box(engine), unsigned(boxes) - 1);
    std::vector<std::size_t> expected(box_of.size());
    std::iota(expected.begin(), expected.end(), std::size_t(0));
    // Points of one box keep ascending indices, so just one permutation is right and the orders
    // can be compared for equality.
    std::stable_sort(expected.begin(), expected.end(),
                     [&](std::size_t a, std::size_t b) { return box_of[a] < box_of[b]; });
    for (int threads : {1, 2, 5}) {
      const auto solver = solver_with(threads);
      std::vector<std::size_t> start, order;
      zorlo::grid::order_by_box<double, 3>(zorlo::SolveSettings<double, 3>(solver), box_of,
                                           boxes, start, order);
      EXPECT_EQ(order, expected) << boxes << " boxes, " << threads << " threads";
      // Stops here on a wrong size, since the loop below reads start by box number.
      ASSERT_EQ(start.size(), boxes + 1);
      for (std::size_t b = 0; b < boxes; ++b) {
        // The expected order is sorted by box, so a binary search finds where box b begins. An
        // empty box begins where the next one does: box_of {2, 0, 2} with 3 boxes gives the order
        // {1, 0, 2} and the starts {0, 1, 1, 3}.
        const auto first = std::lower_bound(expected.begin(), expected.end(), b,
                                            [&](std::size_t i, std::size_t v) {
                                              return box_of[i] < v;
                                            });
        ASSERT_EQ(start[b], std::size_t(first - expected.begin())) << "box " << b;
      }
      EXPECT_EQ(start[boxes], box_of.size());
    }
  }
}

TEST(BoxOrder, LocationOnThreadsIsTheSerialOneAndRefusesTheSamePoint) {
  std::mt19937 engine(9);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<std::array<double, 3>> points(50000);
  for (auto& p : points)
    for (double& x : p) x = uniform(engine);
  const std::array<double, 3> origin{0, 0, 0};
  std::vector<unsigned int> box_of, serial_box;
  std::vector<std::array<double, 3>> reference, serial_reference;
  // The overload without settings supplies the reference result; 0.125 times 8 spans the unit cube
  // the points are drawn from.
  zorlo::grid::locate_points<double, 3>("P2M", "source", points, origin, 0.125, 8, serial_box,
                                        serial_reference);
  const auto solver = solver_with(3);
  const zorlo::SolveSettings<double, 3> settings(solver);
  zorlo::grid::locate_points<double, 3>(settings, "P2M", "source", points, origin, 0.125, 8,
                                        box_of, reference);
  EXPECT_EQ(box_of, serial_box);
  EXPECT_EQ(reference, serial_reference);
  // Two points are bad, one out of range and one not finite. In three equal slices 31000 would
  // fall in the second and 42000 in the third, yet the lower index must be reported whichever
  // thread meets its point first.
  points[31000][1] = -1.0;
  points[42000][0] = std::numeric_limits<double>::quiet_NaN();
  try {
    zorlo::grid::locate_points<double, 3>(settings, "P2M", "source", points, origin, 0.125, 8,
                                          box_of, reference);
    FAIL() << "a point outside the cube was located";
  } catch (const std::invalid_argument& e) {
    // std::to_string writes six decimals, hence -1.000000 for the coordinate set above.
    EXPECT_EQ(std::string(e.what()),
              "P2M: source 31000 (" + std::to_string(points[31000][0]) +
                  ", -1.000000, " + std::to_string(points[31000][2]) +
                  ") lies outside the cube or is not finite");
  }
}

}  // namespace
