// The work of each phase of the fast solvers, in the units their interrupt
// polls count (kernel evaluations, multiply-adds), so that progress can be
// reported as a fraction. Estimates: a fraction is clamped to 1, and every
// phase ends with a report of 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../grid/box_grid.hpp"

namespace zorlo {
namespace phase_work {

// Boxes of a level of m boxes per side.
template <unsigned D>
double boxes(std::uint64_t m) {
  double count = 1;
  for (unsigned k = 0; k < D; ++k) count *= static_cast<double>(m);
  return count;
}

// The pairs (box, member of its interaction list) of a level of m boxes per
// side: per axis, how many boxes b pair with b + t, multiplied over the axes
// and summed over the well-separated offsets t.
template <unsigned D>
double interaction_pairs(unsigned int m) {
  std::array<double, 7> per_axis{};
  for (unsigned int b = 0; b < m; ++b) {
    std::int64_t lo = 0, hi = 0;
    grid::candidate_range(b, static_cast<int>(m), lo, hi);
    for (int t = -3; t <= 3; ++t) {
      const std::int64_t c = std::int64_t(b) + t;
      if (c >= 0 && c < std::int64_t(m) && c >= lo && c <= hi) per_axis[t + 3] += 1;
    }
  }
  double all = 1, near = 1;
  for (unsigned k = 0; k < D; ++k) {
    double axis_all = 0;
    for (double count : per_axis) axis_all += count;
    all *= axis_all;
    near *= per_axis[2] + per_axis[3] + per_axis[4];
  }
  return all - near;
}

// M2M or L2L from the finest level of `depth` levels up to level 2: one
// node-by-node transfer per child box of levels 3 .. depth - 1.
template <unsigned D>
double transfers(int depth, std::size_t nodes) {
  double work = 0;
  for (int c = 3; c < depth; ++c) work += boxes<D>(1u << c) * double(nodes) * double(nodes);
  return work;
}

// M2L on levels 2 .. depth - 1: a matrix built and applied per pair, or one
// matrix per offset applied to every pair of the offset.
template <unsigned D>
double translations(int depth, std::size_t nodes, bool shared) {
  const double square = double(nodes) * double(nodes);
  constexpr double offsets = D == 1 ? 4 : D == 2 ? 40 : 316;
  double work = 0;
  for (int l = 2; l < depth; ++l) {
    const double pairs = interaction_pairs<D>(1u << l);
    work += shared ? (offsets + pairs) * square : 2 * pairs * square;
  }
  return work;
}

// M2P of the tree code: every target against the nodes of its interaction
// list on levels 2 .. depth - 1, the list taken at its average length.
template <unsigned D>
double target_translations(int depth, std::size_t nodes, std::size_t targets) {
  double work = 0;
  for (int l = 2; l < depth; ++l) {
    work += double(targets) * double(nodes) * interaction_pairs<D>(1u << l) / boxes<D>(1u << l);
  }
  return work;
}

// The near field on a grid of m boxes per side: every target against the
// sources of its near list, targets taken to lie where the sources do.
template <unsigned D>
double near_pairs(const std::vector<std::vector<unsigned int>>& box_particles, int m,
                  std::size_t targets, std::size_t sources) {
  if (sources == 0) return 0;
  double pairs = 0;
  std::vector<unsigned int> near;
  for (std::size_t b = 0; b < box_particles.size(); ++b) {
    if (box_particles[b].empty()) continue;
    grid::near_list<D>(grid::multi_index<D>(static_cast<unsigned int>(b),
                                            static_cast<unsigned int>(m)),
                       m, near);
    double near_sources = 0;
    for (unsigned int c : near) near_sources += double(box_particles[c].size());
    pairs += double(box_particles[b].size()) * near_sources;
  }
  return pairs * double(targets) / double(sources);
}

}  // namespace phase_work
}  // namespace zorlo
