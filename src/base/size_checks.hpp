// The refusals of the box operators. Every operator checks the sizes of the
// containers it is given before it changes anything, so that no input can
// make it read or write outside them; it refuses with std::invalid_argument
// naming the operator and the argument. Sizes are formed in 64 bits with
// overflow checks.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorlo {
namespace detail {

// Linear box indices are 32-bit ints, which bounds the boxes of a level.
constexpr std::uint64_t kMaxBoxes = INT_MAX;
// Node counts are passed to dot as unsigned int.
constexpr std::uint64_t kMaxNodes = UINT_MAX;

[[noreturn]] inline void refuse(const std::string& message) {
  throw std::invalid_argument(message);
}

inline std::string str(std::uint64_t value) { return std::to_string(value); }

// base^exponent in 64 bits; false when it overflows.
inline bool power_fits(std::uint64_t base, unsigned exponent, std::uint64_t& result) {
  result = 1;
  for (unsigned k = 0; k < exponent; ++k) {
    if (base != 0 && result > UINT64_MAX / base) return false;
    result *= base;
  }
  return true;
}

inline bool product_fits(std::uint64_t a, std::uint64_t b, std::uint64_t& result) {
  if (a != 0 && b > UINT64_MAX / a) return false;
  result = a * b;
  return true;
}

// n = poly_ord + 1, the order SChebyshev takes as an int.
inline int nodes_per_axis(const char* op, unsigned int poly_ord) {
  const std::uint64_t n = std::uint64_t(poly_ord) + 1;
  if (n > std::uint64_t(INT_MAX)) {
    refuse(std::string(op) + ": poly_ord = " + str(poly_ord) +
           " asks for more Chebyshev nodes per axis than an int holds");
  }
  return static_cast<int>(n);
}

// m^D boxes of a level, refused when the linear index would not fit.
template <unsigned D>
std::size_t box_count(const char* op, const char* name, std::uint64_t m) {
  std::uint64_t boxes = 0;
  if (!power_fits(m, D, boxes) || boxes > kMaxBoxes) {
    refuse(std::string(op) + ": " + name + " = " + str(m) + " boxes per side gives more than " +
           str(kMaxBoxes) + " boxes");
  }
  return static_cast<std::size_t>(boxes);
}

// The interaction list is defined for an even number of boxes per side (the
// levels are powers of two) and for m = 1; with any other odd m its
// candidates leave the grid.
inline void require_even(const char* op, std::uint64_t m) {
  if (m > 1 && m % 2 != 0) {
    refuse(std::string(op) + ": m = " + str(m) +
           " boxes per side; the level hierarchy needs an even m (or 1)");
  }
}

template <typename T>
void require_box_sizes(const char* op, const char* name, const std::vector<std::vector<T>>& w,
                       std::size_t boxes, std::size_t nodes) {
  if (w.size() != boxes) {
    refuse(std::string(op) + ": " + name + " hold " + str(w.size()) + " boxes, expected " +
           str(boxes));
  }
  for (std::size_t b = 0; b < w.size(); ++b) {
    if (w[b].size() != nodes) {
      refuse(std::string(op) + ": " + name + " of box " + str(b) + " hold " +
             str(w[b].size()) + " entries, expected " + str(nodes) + " (one per node)");
    }
  }
}

// The weights read and the weights written must be different containers:
// resizing the output would otherwise change the input under the operator.
inline void require_distinct(const char* op, const void* input, const void* output) {
  if (input == output) {
    refuse(std::string(op) + ": the input and output weights are the same container");
  }
}

// An N x N matrix of T must fit one vector.
template <typename T>
void require_square_fits(const char* op, std::size_t N) {
  std::uint64_t size = 0;
  if (!product_fits(N, N, size) || size > std::vector<T>().max_size()) {
    refuse(std::string(op) + ": a node list of " + str(N) + " nodes gives too large a matrix");
  }
}

template <typename T>
void require_room_for_targets(const char* op, const std::vector<T>& ans, std::size_t targets) {
  if (ans.size() < targets) {
    refuse(std::string(op) + ": ans holds " + str(ans.size()) + " entries for " + str(targets) +
           " targets");
  }
}

}  // namespace detail
}  // namespace zorlo
