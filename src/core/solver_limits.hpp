// The limits of the fast solvers ("fmm", "tree", "nrnmm") and of plans: the
// refusals, before anything is allocated, of a
// Depth, nrn_N or poly_ord whose sizes overflow or cannot fit in memory, and
// the bytes of kernel values a plan may keep.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "../base/memory_limit.hpp"

namespace zorlo {
namespace limits {

// The refusal of a size that cannot fit in the memory this process may use:
// a std::bad_alloc (Python's MemoryError) whose message names what needs the
// memory, the bytes it needs and the bytes available.
class MemoryShortage : public std::bad_alloc {
 public:
  MemoryShortage(const std::string& subject, double needed, std::uint64_t available)
      : message_(std::make_shared<const std::string>(
            subject + " needs about " + bytes(needed) + " bytes, but " +
            std::to_string(available) + " bytes are available")) {}

  const char* what() const noexcept override { return message_->c_str(); }

 private:
  static std::string bytes(double count) {
    const std::string text = std::to_string(count);
    return text.substr(0, text.find('.'));
  }

  // Shared, so that copying the exception never allocates.
  std::shared_ptr<const std::string> message_;
};

// Refuses a Chebyshev order whose int value is negative.
inline void check_poly_ord(unsigned int poly_ord) {
  if (static_cast<int>(poly_ord) < 0) {
    throw std::invalid_argument("poly_ord (" + std::to_string(static_cast<int>(poly_ord)) +
                                ") must not be negative");
  }
}

// Linear box indices are 32-bit: the finest level's (2^(Depth-1))^D boxes
// need (Depth - 1) * D <= 30.
template <unsigned D>
void check_depth(int depth) {
  const int largest = 30 / static_cast<int>(D) + 1;
  if (depth < 1 || depth > largest) {
    throw std::invalid_argument("Depth (" + std::to_string(depth) + ") must lie in 1 .. " +
                                std::to_string(largest) + " for D = " + std::to_string(D));
  }
}

// The grid's nrn_N^D boxes are counted in int.
// The largest nrn_N: the largest m with m^D <= 2^31 - 1.
template <unsigned D>
constexpr int largest_grid_size() {
  return D == 1 ? std::numeric_limits<int>::max() : D == 2 ? 46340 : 1290;
}

template <unsigned D>
void check_grid_size(int nrn_N) {
  const int largest = largest_grid_size<D>();
  if (nrn_N < 1 || nrn_N > largest) {
    throw std::invalid_argument("nrn_N (" + std::to_string(nrn_N) + ") must lie in 1 .. " +
                                std::to_string(largest) + " for D = " + std::to_string(D));
  }
}

// What a driver or plan holds: nodes per box, and the bytes of it all.
struct LevelSize {
  std::uint64_t nodes;
  double bytes;
};

// The size of a level of `boxes` boxes with (poly_ord + 1)^D weights each,
// refused when it overflows or exceeds the largest vector: `weight_sets`
// counts the weight vectors a driver holds per finest box over all its
// levels, `square_tables` the node-by-node tables (transfer tables, M2L
// matrices) it holds at once besides, `node_rows` the vectors of one box's
// node count it holds besides (a plan's interpolation values: one per source
// for P2M, one per target for L2P and per axis for its slopes), and
// `other_bytes` anything else (points in box order, lists of box pairs).
template <typename T, unsigned D>
LevelSize level_size(std::uint64_t boxes, unsigned int poly_ord, double weight_sets,
                     double square_tables = 0, double node_rows = 0, double other_bytes = 0) {
  const std::uint64_t n = static_cast<std::uint64_t>(poly_ord) + 1;
  const std::uint64_t largest = std::vector<T>().max_size();
  std::uint64_t nodes = 1;
  for (unsigned k = 0; k < D; ++k) {
    if (nodes > largest / n) {
      throw std::length_error("poly_ord (" + std::to_string(poly_ord) +
                              "): the nodes of one box exceed the largest vector");
    }
    nodes *= n;
  }
  if (boxes != 0 && nodes > largest / boxes) {
    throw std::length_error("poly_ord (" + std::to_string(poly_ord) + "): " +
                            std::to_string(boxes) +
                            " boxes of Chebyshev weights exceed the largest vector");
  }
  // Every box holds at least its weights and the headers of its weight
  // vector and particle list. Each weight vector is a heap block of its own,
  // which costs the allocator's header besides the weights.
  constexpr double kHeapBlockHeader = 16;
  const double per_box =
      weight_sets * (double(nodes) * sizeof(T) + sizeof(std::vector<T>) + kHeapBlockHeader) +
      sizeof(std::vector<unsigned int>);
  const double node_bytes = double(nodes) * sizeof(T);
  return {nodes, double(boxes) * per_box + square_tables * double(nodes) * node_bytes +
                     node_rows * node_bytes + other_bytes};
}

// Refuses, before anything is allocated, `bytes` that exceed the memory this
// process may use (the machine's, its container's limit or what its address
// space limit leaves, whichever is lowest), instead of filling memory until
// an allocation fails, or the container killing the process. `subject` names
// what needs them.
inline void check_memory(const std::string& subject, double bytes) {
  const std::uint64_t usable = usable_memory_bytes();
  if (usable > 0 && bytes > double(usable)) throw MemoryShortage(subject, bytes, usable);
}

// The bytes of kernel values a plan may keep besides the `kept` bytes it
// holds anyway: its budget `max_memory`, but no more than the memory this
// process may use leaves. Its sums do not depend on the budget.
inline std::size_t kernel_value_budget(std::size_t max_memory, double kept) {
  const std::uint64_t usable = usable_memory_bytes();
  if (usable == 0) return max_memory;
  const double left = double(usable) - kept;
  if (left <= 0) return 0;
  return left < double(max_memory) ? static_cast<std::size_t>(left) : max_memory;
}

// The refusal of a level that overflows (level_size) or whose bytes cannot
// fit in memory (check_memory), before anything is allocated. `subject`
// names the solver and its parameters in the refusal. Returns the number of
// nodes per box.
template <typename T, unsigned D>
std::uint64_t check_level_size(std::uint64_t boxes, unsigned int poly_ord, double weight_sets,
                               const std::string& subject = std::string(),
                               double square_tables = 0) {
  const LevelSize size = level_size<T, D>(boxes, poly_ord, weight_sets, square_tables);
  check_memory(subject.empty() ? std::to_string(boxes) + " boxes of " +
                                     std::to_string(size.nodes) + " Chebyshev weights"
                               : subject,
               size.bytes);
  return size.nodes;
}

// The boxes per side of the finest level of a multilevel driver, and what
// it holds (level_size).
struct MultilevelSize {
  int R;
  LevelSize level;
};

// The refusals of the multilevel drivers and plans: a Depth or poly_ord that
// cannot be represented, and a finest level whose weights and whatever else
// is held (`weight_sets` .. `other_bytes` as level_size counts them) cannot
// fit in memory; `solver` names the driver in the refusal.
template <typename T, unsigned D>
MultilevelSize check_multilevel_size(int depth, unsigned int poly_ord, double weight_sets,
                                     const char* solver, double square_tables = 0,
                                     double node_rows = 0, double other_bytes = 0) {
  check_depth<D>(depth);
  check_poly_ord(poly_ord);
  const int R = 1 << (depth - 1);
  std::uint64_t finest_boxes = 1;
  for (unsigned k = 0; k < D; ++k) finest_boxes *= static_cast<std::uint64_t>(R);
  const LevelSize size = level_size<T, D>(finest_boxes, poly_ord, weight_sets, square_tables,
                                          node_rows, other_bytes);
  check_memory(std::string(solver) + " with Depth " + std::to_string(depth) + " and poly_ord " +
                   std::to_string(poly_ord),
               size.bytes);
  return {R, size};
}

// check_multilevel_size of a solver, which holds only levels and tables.
// Returns R, the boxes per side of the finest level.
template <typename T, unsigned D>
int check_multilevel_inputs(int depth, unsigned int poly_ord, double weight_sets,
                            const char* solver, double square_tables = 0) {
  return check_multilevel_size<T, D>(depth, poly_ord, weight_sets, solver, square_tables).R;
}

}  // namespace limits
}  // namespace zorlo
