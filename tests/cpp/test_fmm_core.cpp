// The box grid and the Chebyshev operators: cube, index maps, near and
// interaction lists, P2M, L2P, M2M, L2L, M2L, M2P. The operators are pinned
// to references written straight from their definitions (the same formulas
// in the same order), including the sequence of kernel calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "expect_fatal.hpp"
#include "math.hpp"
#include "zorlo.hpp"

namespace {

using zorlo::SChebyshev;
using zorlo::ZORLO;

// Carries a scalar type and a dimension together as one type, because a typed test list accepts
// types only and D is a plain number.
template <typename T_, unsigned D_>
struct Case {
  using T = T_;
  static constexpr unsigned D = D_;
};
using AllCases = ::testing::Types<Case<float, 1>, Case<double, 1>, Case<float, 2>,
                                  Case<double, 2>, Case<float, 3>, Case<double, 3>>;
// Turns a Case into a readable suffix for the test name. The size of the scalar picks the word, so
// Case<double, 3> gives "double_D3"; the position in the list is ignored.
struct CaseName {
  template <typename C>
  static std::string GetName(int) {
    return std::string(sizeof(typename C::T) == 4 ? "float" : "double") + "_D" +
           std::to_string(C::D);
  }
};

// Holds no state. Tests build their own ZORLO object, so settings such as the order, Depth or the
// kernel cannot leak from one test into the next.
template <typename C>
class FmmCore : public ::testing::Test {};
TYPED_TEST_SUITE(FmmCore, AllCases, CaseName);

// Opens a typed test with its aliases. The sizeof expressions evaluate nothing, but they count as
// a use of the aliases, so a test that needs only some of them compiles without unused-typedef
// warnings. The last line has no semicolon; the place of use supplies it.
#define CASE_TYPES                     \
  using T = typename TypeParam::T;     \
  constexpr unsigned D = TypeParam::D; \
  using Z = ZORLO<T, D>;               \
  using Point = typename Z::Point;     \
  using PointSet = typename Z::PointSet; \
  using BoxWeights = typename Z::BoxWeights; \
  (void)sizeof(Point), (void)sizeof(PointSet), (void)sizeof(BoxWeights)

// Base tolerance for checks whose two sides are computed in different ways. Tests multiply it by
// 10, 20 or 50 where more rounding gathers; in float, 10 times the base is 2e-3.
template <typename T>
T tolerance() {
  return std::is_same<T, float>::value ? T(2e-4) : T(1e-11);
}

// Integer power by repeated multiplication, so box and node counts stay exact: ipow(7, 3) is 343,
// and exponent 0 gives 1. Overflow is not checked, so callers keep the arguments small.
std::size_t ipow(std::size_t base, unsigned exponent) {
  std::size_t result = 1;
  for (unsigned k = 0; k < exponent; ++k) result *= base;
  return result;
}

// Draws uniform points in the cube at origin with side length. A fixed seed makes a failing case
// repeatable with the same standard library.
template <typename T, unsigned D>
std::vector<std::array<T, D>> random_points(std::size_t count, const std::array<T, D>& origin,
                                            T length, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<std::array<T, D>> points(count);
  for (auto& point : points) {
    for (unsigned k = 0; k < D; ++k) {
      // The draw is made in double and then narrowed. In float a draw just below 1 can round to 1,
      // so a point may land on the upper face itself; location rules must cope with that.
      point[k] = origin[k] + static_cast<T>(uniform(generator)) * length;
    }
  }
  return points;
}

// The default range of -1 to 2 mixes signs, so sums involve cancellation. A test that wants none
// passes a positive range, as the path comparison for M2L does with 0.5 to 1.5.
template <typename T>
std::vector<T> random_values(std::size_t count, unsigned seed, double lo = -1.0,
                             double hi = 2.0) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(lo, hi);
  std::vector<T> values(count);
  for (auto& v : values) v = static_cast<T>(uniform(generator));
  return values;
}

// Box b is drawn with seed + b, which makes the boxes differ from each other. Two calls whose
// seeds lie closer together than their box counts therefore share some random sequences.
template <typename T>
std::vector<std::vector<T>> random_boxes(std::size_t boxes, std::size_t nodes, unsigned seed,
                                         double lo = -1.0, double hi = 2.0) {
  std::vector<std::vector<T>> w(boxes);
  for (std::size_t b = 0; b < boxes; ++b) w[b] = random_values<T>(nodes, seed + unsigned(b), lo, hi);
  return w;
}

// The node list, as P2M makes it.
template <typename T, unsigned D>
std::vector<std::array<T, D>> node_list(const ZORLO<T, D>& z) {
  typename ZORLO<T, D>::BoxLists lists;
  typename ZORLO<T, D>::BoxWeights w;
  typename ZORLO<T, D>::PointSet nodes;
  // With no sources and one box there is nothing to spread, and only the nodes are kept. Set the
  // order on z before calling, since it fixes the node count: order 3 in two dimensions gives 4 *
  // 4 = 16 nodes.
  z.P2M({}, {}, 1, std::array<T, D>{}, T(1), lists, w, nodes);
  return nodes;
}

// Every kernel call, target-side point first.
template <typename T, unsigned D>
struct CallLog {
  // Pairs in the order of the calls. Comparing two logs with == thus checks the number of calls,
  // their sequence and the exact coordinates passed.
  std::vector<std::pair<std::array<T, D>, std::array<T, D>>> calls;
};

// Replaces the kernel of z by one that records its arguments and then forwards to the given
// kernel. The references call z.fn as well, so they write to the same log; a test must copy and
// clear it between the operator and its reference.
template <typename T, unsigned D, typename Kernel>
void install_logging_kernel(ZORLO<T, D>& z, CallLog<T, D>& log, Kernel kernel) {
  // The log is captured by reference and must outlive every kernel call made through z. The
  // wrapped kernel is captured by value.
  z.set_fn(typename ZORLO<T, D>::Kernel(
      [&log, kernel](const std::array<T, D>& x, const std::array<T, D>& y) {
        log.calls.emplace_back(x, y);
        return kernel(x, y);
      }));
}

// Compares two sets of boxes with one absolute bound, relative times the largest magnitude in
// expected. With relative 1e-11 and a largest value of 50, entries may differ by 5e-10, including
// those near zero, where a bound per entry would be too strict after cancellation.
template <typename T>
void expect_boxes_near(const std::vector<std::vector<T>>& actual,
                       const std::vector<std::vector<T>>& expected, T relative,
                       const std::string& what) {
  // The size checks must come before the indexing below. A failed ASSERT returns from this helper
  // only; the calling test goes on, marked as failed.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  T scale = T(0);
  for (const auto& box : expected)
    for (T v : box) scale = std::max(scale, std::fabs(v));
  for (std::size_t b = 0; b < expected.size(); ++b) {
    ASSERT_EQ(actual[b].size(), expected[b].size()) << what << " box " << b;
    for (std::size_t j = 0; j < expected[b].size(); ++j) {
      EXPECT_NEAR(actual[b][j], expected[b][j], relative * scale)
          << what << " box " << b << " node " << j;
    }
  }
}

// ---------------------------------------------------------------------------
// References written from the definitions.

// Point location: box b = min(m - 1, trunc(t)), u = 2 (t - b) - 1 clamped.
template <typename T, std::size_t D>
void reference_locate(const std::array<T, D>& x, const std::array<T, D>& origin, T h, int m,
                      std::array<int, D>& box, std::array<T, D>& u) {
  for (unsigned k = 0; k < D; ++k) {
    // Position in units of boxes. With origin 0, h = 0.25 and x = 0.3, t is 1.2, which gives box 1
    // and u = 2 * 0.2 - 1 = -0.6.
    const T t = (x[k] - origin[k]) / h;
    // The minimum puts the upper face into the last box: for m = 4 and x at the far end, t = 4
    // becomes box 3, and u = 2 * (4 - 3) - 1 = 1. The cast truncates toward zero, so t = -0.4
    // still gives box 0.
    box[k] = std::min(m - 1, static_cast<int>(t));
    u[k] = T(2) * (t - static_cast<T>(box[k])) - T(1);
    // Clamping keeps u inside the interval of the nodes when a point lies slightly outside its
    // box. For t = -0.4 in box 0 the raw value is -1.8 and becomes -1.
    if (u[k] > T(1)) u[k] = T(1);
    if (u[k] < T(-1)) u[k] = T(-1);
  }
}

// Sorts the sources into boxes first and then sums box by box in ascending source order. Tests
// compare the result with EXPECT_EQ, so the order of additions and factors here is part of the
// reference and must not be rearranged.
template <typename T, unsigned D>
std::vector<std::vector<T>> reference_p2m(const ZORLO<T, D>& z, const std::vector<T>& weight,
                                          const typename ZORLO<T, D>::PointSet& source, int m,
                                          const typename ZORLO<T, D>::Point& origin, T h,
                                          const typename ZORLO<T, D>::PointSet& nodes) {
  const int n = int(z.poly_ord) + 1;
  const std::size_t B = ipow(std::size_t(m), D);
  std::vector<std::vector<T>> W(B, std::vector<T>(nodes.size(), T(0)));
  std::vector<std::vector<unsigned int>> lists(B);
  std::vector<std::array<T, D>> u(source.size());
  for (std::size_t s = 0; s < source.size(); ++s) {
    std::array<int, D> box;
    reference_locate(source[s], origin, h, m, box, u[s]);
    lists[unsigned(z.get_ind_of_box_ind(box, m))].push_back(unsigned(s));
  }
  for (std::size_t b = 0; b < B; ++b) {
    for (unsigned int s : lists[b]) {
      for (std::size_t j = 0; j < nodes.size(); ++j) {
        T p = T(1);
        // The node is the first point argument and the source position the second, the reverse of
        // the L2P reference. Swapping them could change the rounding and break the exact
        // comparison.
        for (unsigned k = 0; k < D; ++k) p = p * SChebyshev(n, nodes[j][k], u[s][k]);
        W[b][j] += p * weight[s];
      }
    }
  }
  return W;
}

// Evaluates the local weights of the leaf box that holds each target. Reads Depth from z, so the
// test must set it first, and expects local to have one entry per leaf box.
template <typename T, unsigned D>
std::vector<T> reference_l2p(const ZORLO<T, D>& z, const typename ZORLO<T, D>::PointSet& target,
                             const typename ZORLO<T, D>::Point& origin, T L,
                             const typename ZORLO<T, D>::PointSet& nodes,
                             const std::vector<std::vector<T>>& local) {
  const int n = int(z.poly_ord) + 1;
  // Level 1 is the single root box, so Depth = 3 means 1 << 2 = 4 boxes per side at the leaves.
  const int m = 1 << (z.Depth - 1);
  const T h = L / static_cast<T>(m);
  std::vector<T> ans(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    std::array<int, D> box;
    std::array<T, D> v;
    reference_locate(target[i], origin, h, m, box, v);
    std::vector<T> f(nodes.size());
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      T p = T(1);
      for (unsigned k = 0; k < D; ++k) p = p * SChebyshev(n, v[k], nodes[j][k]);
      f[j] = p;
    }
    ans[i] = T(0);
    // Uses the library's own dot so that the terms are summed exactly as that function does it; a
    // loop written here could round differently.
    ans[i] += zorlo::dot(unsigned(nodes.size()), local[unsigned(z.get_ind_of_box_ind(box, m))].data(),
                         f.data());
  }
  return ans;
}

// C[h][l][e] (M2M) or C[f][i][e] (L2L), products from the last axis.
template <typename T, unsigned D>
T reference_transfer(const ZORLO<T, D>& z, const typename ZORLO<T, D>::PointSet& nodes,
                     std::size_t first, std::size_t second, unsigned e, bool m2m) {
  // One transfer coefficient between a parent box and the child numbered e. For M2M, first is the
  // child node and second the parent node; for L2L, first is the parent node and second the child
  // node.
  const int n = int(z.poly_ord) + 1;
  T p = T(1);
  // Testing before decrementing lets the unsigned counter run from D - 1 down to 0 and stop there.
  // The descending order fixes how the product rounds.
  for (unsigned k = D; k-- > 0;) {
    // Axis 0 owns the highest bit of e, matching parent_of. In three dimensions e = 6, binary 110,
    // means the upper half on axes 0 and 1 and the lower half on axis 2.
    const unsigned bit = (e >> (D - 1 - k)) & 1u;
    if (m2m) {
      // Maps a node of the child into the parent's [-1, 1]. A node at 0.5 goes to (0.5 - 1) / 2 =
      // -0.25 in the lower half and to (0.5 + 2 - 1) / 2 = 0.75 in the upper half.
      const T inside = (nodes[first][k] + T(2 * bit) - T(1)) / T(2);
      p = p * SChebyshev(n, nodes[second][k], inside);
    } else {
      // The same map as for M2M, but here the child node is the second index, and the mapped
      // position comes before the node in the call below.
      const T inside = (nodes[second][k] + T(2 * bit) - T(1)) / T(2);
      p = p * SChebyshev(n, inside, nodes[first][k]);
    }
  }
  return p;
}

// Finds the parent of box c on a level with m boxes per side, and which child it is. In two
// dimensions with m = 4, c = 6 is box (1, 2): its parent is (0, 1), index 1 on the coarse grid of
// side 2, and the parities 1 and 0 give e = 2.
template <typename T, unsigned D>
void parent_of(const ZORLO<T, D>& z, unsigned c, unsigned m, unsigned& parent, unsigned& e) {
  const std::array<unsigned, D> box = z.get_box_ind_of_ind(c, int(m));
  std::array<int, D> up;
  e = 0;
  for (unsigned k = 0; k < D; ++k) {
    up[k] = int(box[k] / 2);
    e = 2 * e + box[k] % 2;
  }
  parent = unsigned(z.get_ind_of_box_ind(up, int(m / 2)));
}

// Adds every child into a parent built from zeros; m is the side count of the child level.
// Children are taken in ascending order with the child node innermost, which fixes the rounding
// that the exact comparison relies on.
template <typename T, unsigned D>
std::vector<std::vector<T>> reference_m2m(const ZORLO<T, D>& z, unsigned m,
                                          const typename ZORLO<T, D>::PointSet& nodes,
                                          const std::vector<std::vector<T>>& child) {
  const std::size_t N = nodes.size();
  // Each parent has 2^D children, so shifting by D gives the parent count: 16 child boxes in two
  // dimensions make 4 parents.
  std::vector<std::vector<T>> parent(child.size() >> D, std::vector<T>(N, T(0)));
  for (unsigned c = 0; c < child.size(); ++c) {
    unsigned P, e;
    parent_of(z, c, m, P, e);
    for (std::size_t l = 0; l < N; ++l)
      for (std::size_t h = 0; h < N; ++h)
        parent[P][l] += child[c][h] * reference_transfer(z, nodes, h, l, e, true);
  }
  return parent;
}

// Adds to what child already holds. It loops over the boxes present and resizes nothing, so the
// caller must first bring child to m^D boxes of N values.
template <typename T, unsigned D>
void reference_l2l(const ZORLO<T, D>& z, unsigned m, const typename ZORLO<T, D>::PointSet& nodes,
                   const std::vector<std::vector<T>>& parent,
                   std::vector<std::vector<T>>& child) {
  const std::size_t N = nodes.size();
  for (unsigned c = 0; c < child.size(); ++c) {
    unsigned P, e;
    parent_of(z, c, m, P, e);
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t f = 0; f < N; ++f)
        child[c][i] += parent[P][f] * reference_transfer(z, nodes, f, i, e, false);
  }
}

template <typename T, std::size_t D>
std::array<T, D> node_position(const std::array<T, D>& origin, const std::array<unsigned, D>& box,
                               const std::array<T, D>& node, T h) {
  // Moves a node from [-1, 1] into a box of the grid. On one axis with origin 0, h = 0.25, box 2
  // and node 0, the result is (2 + 0.5) * 0.25 = 0.625, the centre of the box.
  std::array<T, D> y;
  for (unsigned k = 0; k < D; ++k)
    y[k] = origin[k] + (static_cast<T>(box[k]) + (node[k] + T(1)) / T(2)) * h;
  return y;
}

// matvec(1, A, x, 1, y) as written: y[r] = 1 * y[r], then (1 * A[r][s]) * x[s] added.
template <typename T>
void reference_matvec(const std::vector<T>& A, const std::vector<T>& x, std::vector<T>& y) {
  const std::size_t N = x.size();
  for (std::size_t r = 0; r < N; ++r) {
    y[r] = T(1) * y[r];
    // The matrix is stored by rows: r is the receiving node, s the sending one. Terms are added
    // straight into y[r] instead of into a separate sum, since that changes the rounding.
    for (std::size_t s = 0; s < N; ++s) y[r] += (T(1) * A[r * N + s]) * x[s];
  }
}

// Covers both ways M2L works. Unless the flag is 1, a matrix is evaluated for every pair of boxes
// at their true positions; with flag 1, one matrix per offset between boxes is built up front and
// then looked up. The kernel calls follow the sequence the tests compare.
template <typename T, unsigned D>
void reference_m2l(const ZORLO<T, D>& z, unsigned m, const typename ZORLO<T, D>::Point& origin, T L,
                   const typename ZORLO<T, D>::PointSet& nodes,
                   const std::vector<std::vector<T>>& W, std::vector<std::vector<T>>& Loc) {
  const T h = L / static_cast<T>(m);
  const std::size_t N = nodes.size();
  Loc.resize(W.size());
  // Resizing keeps values already there, cuts surplus ones and fills new ones with zero. The
  // contributions are then added on top.
  for (auto& box : Loc) box.resize(N);
  std::vector<T> matrix(N * N);
  if (z.trans_sym_flag != 1) {
    for (unsigned b = 0; b < W.size(); ++b) {
      const std::array<unsigned, D> bb = z.get_box_ind_of_ind(b, int(m));
      for (unsigned c : z.multipole_calc_box_indices(bb, int(m))) {
        const std::array<unsigned, D> cc = z.get_box_ind_of_ind(c, int(m));
        for (std::size_t r = 0; r < N; ++r)
          for (std::size_t s = 0; s < N; ++s)
            matrix[r * N + s] = z.fn(node_position(origin, bb, nodes[r], h),
                                     node_position(origin, cc, nodes[s], h));
        reference_matvec(matrix, W[c], Loc[b]);
      }
    }
    return;
  }
  // Parents of interacting boxes differ by at most 1 per axis, so the boxes themselves differ by
  // at most 2 * 1 + 1 = 3. That leaves the seven values -3 to 3 on each axis.
  const std::size_t offsets = ipow(7, D);
  std::vector<std::vector<T>> table(offsets, std::vector<T>(N * N, T(0)));
  for (std::size_t o = 0; o < offsets; ++o) {
    std::array<int, D> t;
    std::size_t rest = o;
    int far = 0;
    for (unsigned k = D; k-- > 0;) {
      // Reads o as base-7 digits, last axis first, and shifts them to -3 to 3. In two dimensions o
      // = 37 has the digits 5 and 2, which is the offset (2, -1).
      t[k] = int(rest % 7) - 3;
      rest /= 7;
      far = std::max(far, std::abs(t[k]));
    }
    // Touching boxes do not occur in an interaction list. Their tables stay zero and cost no
    // kernel call, which matters because the logged calls are compared one by one.
    if (far <= 1) continue;
    for (std::size_t r = 0; r < N; ++r) {
      for (std::size_t s = 0; s < N; ++s) {
        std::array<T, D> p, q;
        for (unsigned k = 0; k < D; ++k) {
          // Positions are taken relative to the centre of the receiving box, so one table can
          // serve all pairs with this offset. That gives the direct result only for a kernel that
          // depends on the difference of its arguments alone.
          p[k] = nodes[r][k] * T(0.5) * h;
          q[k] = h * (static_cast<T>(t[k]) + nodes[s][k] * T(0.5));
        }
        table[o][r * N + s] = z.fn(p, q);
      }
    }
  }
  for (unsigned b = 0; b < W.size(); ++b) {
    const std::array<unsigned, D> bb = z.get_box_ind_of_ind(b, int(m));
    for (unsigned c : z.multipole_calc_box_indices(bb, int(m))) {
      const std::array<unsigned, D> cc = z.get_box_ind_of_ind(c, int(m));
      std::size_t o = 0;
      // The inverse of the decoding above. For b = (1, 1) and c = (3, 0) the shifted differences
      // are 5 and 2, so o = 7 * 5 + 2 = 37.
      for (unsigned k = 0; k < D; ++k) o = 7 * o + std::size_t(int(cc[k]) - int(bb[k]) + 3);
      reference_matvec(table[o], W[c], Loc[b]);
    }
  }
}

// Adds to each target the kernel from every node in the interaction list of its box, on top of
// what ans holds. Target, box and node are nested in that order, and both the sum and the call log
// depend on it.
template <typename T, unsigned D>
void reference_m2p(const ZORLO<T, D>& z, const typename ZORLO<T, D>::PointSet& target, unsigned m,
                   const typename ZORLO<T, D>::Point& origin, T L,
                   const typename ZORLO<T, D>::PointSet& nodes,
                   const std::vector<std::vector<T>>& W, std::vector<T>& ans) {
  const T h = L / static_cast<T>(m);
  for (std::size_t i = 0; i < target.size(); ++i) {
    std::array<int, D> box;
    std::array<T, D> u;
    reference_locate(target[i], origin, h, int(m), box, u);
    for (unsigned c : z.multipole_calc_box_indices(box, int(m))) {
      std::array<unsigned, D> cc;
      unsigned rest = c;
      // Splits the index by hand instead of calling get_box_ind_of_ind; the last axis is the
      // remainder by m.
      for (unsigned k = D; k-- > 0;) {
        cc[k] = rest % m;
        rest /= m;
      }
      for (std::size_t j = 0; j < nodes.size(); ++j)
        ans[i] += z.fn(target[i], node_position(origin, cc, nodes[j], h)) * W[c][j];
    }
  }
}

// Boxes c of the same level with max_k |c_k - b_k| <= limit, ascending.
template <unsigned D>
std::vector<unsigned> brute_neighbours(const std::array<int, D>& b, int m, int limit) {
  // Visits the whole grid and keeps what is close enough, so clipping at the edges needs no
  // special case. For m = 4, b = (0, 0) and limit 1 the result is 0, 1, 4, 5.
  std::vector<unsigned> list;
  for (std::size_t i = 0; i < ipow(std::size_t(m), D); ++i) {
    std::size_t rest = i;
    int far = 0;
    for (unsigned k = D; k-- > 0;) {
      far = std::max(far, std::abs(int(rest % std::size_t(m)) - b[k]));
      rest /= std::size_t(m);
    }
    if (far <= limit) list.push_back(unsigned(i));
  }
  return list;
}

// The interaction list by its meaning: boxes whose parents are neighbours of
// b's parent and that are not neighbours of b.
template <unsigned D>
std::vector<unsigned> brute_interaction(const std::array<int, D>& b, int m) {
  // For m = 8 and b = 3 the parent is 1, so the parents 0 to 2 qualify, with children 0 to 5.
  // Removing the neighbours 2, 3 and 4 leaves 0, 1, 5.
  std::vector<unsigned> list;
  if (m < 2) return list;
  for (std::size_t i = 0; i < ipow(std::size_t(m), D); ++i) {
    std::size_t rest = i;
    int far = 0, parent_far = 0;
    for (unsigned k = D; k-- > 0;) {
      const int c = int(rest % std::size_t(m));
      rest /= std::size_t(m);
      far = std::max(far, std::abs(c - b[k]));
      // Integer halving gives the parent coordinate, which is why the parities of b matter: boxes
      // 2 and 3 share a parent but have different neighbours.
      parent_far = std::max(parent_far, std::abs(c / 2 - b[k] / 2));
    }
    if (far > 1 && parent_far <= 1) list.push_back(unsigned(i));
  }
  return list;
}

// ---------------------------------------------------------------------------
// Bounding cube

TEST(FmmCoreCube, WorkedExamples) {
  ZORLO<double, 1> z1;
  std::array<double, 1> o1;
  double L1 = -1;
  z1.get_origin_and_length({{0.0}}, {{4.0}}, o1, L1);
  EXPECT_EQ(L1, 4.0);
  EXPECT_EQ(o1[0], 0.0);

  ZORLO<float, 2> z2;
  std::array<float, 2> o2;
  float L2 = -1;
  // The bounding box is 2 wide and 1 high with centre (1, 0.5). The longer side gives L = 2, so
  // the cube starts at 1 - 1 = 0 and 0.5 - 1 = -0.5.
  z2.get_origin_and_length({{0.0f, 0.0f}, {2.0f, 1.0f}}, {}, o2, L2);
  EXPECT_EQ(L2, 2.0f);
  EXPECT_EQ(o2[0], 0.0f);
  EXPECT_EQ(o2[1], -0.5f);
}

TYPED_TEST(FmmCore, CubeCentredOnBoundingBoxWithLongestSide) {
  CASE_TYPES;
  Z z;
  const PointSet target = random_points<T, D>(40, Point{}, T(1), 3);
  PointSet source = random_points<T, D>(30, Point{}, T(1), 4);
  // The other points lie in the unit cube, so this stretches the last axis to at least 3 while the
  // remaining axes stay at 1 or less.
  source[7][D - 1] = T(-3);  // the last axis is the longest
  Point lo, hi, origin;
  T L;
  z.get_minmax(target, source, lo, hi);
  z.get_origin_and_length(target, source, origin, L);
  EXPECT_EQ(L, hi[D - 1] - lo[D - 1]);
  for (unsigned k = 0; k < D; ++k) {
    // The expected value is written with the same expression shape as the result it checks, since
    // EXPECT_EQ allows no difference in rounding.
    EXPECT_EQ(origin[k], (hi[k] + lo[k]) * T(0.5) - L * T(0.5)) << "axis " << k;
    // Origin and origin + L are rounded, so a point on the boundary may appear to lie outside by a
    // few units in the last place.
    const T slack = 4 * std::numeric_limits<T>::epsilon() * L;
    for (const PointSet* set : {&target, static_cast<const PointSet*>(&source)})
      for (const Point& x : *set) {
        EXPECT_LE(origin[k], x[k] + slack);
        EXPECT_LE(x[k], origin[k] + L + slack);
      }
  }
}

// Regression: the centre (max + min) / 2 overflowed for points near the top
// of the range, whose cube fits.
TYPED_TEST(FmmCore, CubeNearTheTopOfTheRangeIsTheCubeOfThePointsScaledDown) {
  CASE_TYPES;
  Z z;
  // The points lie in [9, 14]^D times 2^(max_exponent - 4): above 1e308 in
  // double, 1.9e38 in float. Scaling by a power of two is exact.
  const T scale = std::ldexp(T(1), std::numeric_limits<T>::max_exponent - 4);
  Point corner;
  // In units of scale the first power of two that no longer fits is 16. Coordinates up to 14 fit,
  // but the sum of any two is at least 18 and would overflow.
  corner.fill(T(9));
  const PointSet target = random_points<T, D>(40, corner, T(5), 5);
  const PointSet source = random_points<T, D>(30, corner, T(5), 6);
  PointSet big_target = target, big_source = source;
  for (PointSet* set : {&big_target, &big_source})
    for (Point& x : *set)
      for (T& c : x) c *= scale;
  Point origin, big_origin;
  T L, big_L;
  z.get_origin_and_length(target, source, origin, L);
  z.get_origin_and_length(big_target, big_source, big_origin, big_L);
  // A power of two changes only the exponent, so every rounding step matches that of the small
  // problem and exact equality is the right check.
  EXPECT_EQ(big_L, L * scale);
  for (unsigned k = 0; k < D; ++k) EXPECT_EQ(big_origin[k], origin[k] * scale) << "axis " << k;
}

TYPED_TEST(FmmCore, MinmaxCountsTargetsAndSourcesAlikeAndKeepsOutputsWhenEmpty) {
  CASE_TYPES;
  Z z;
  Point lo, hi;
  lo.fill(T(7));
  hi.fill(T(8));
  z.get_minmax({}, {}, lo, hi);
  for (unsigned k = 0; k < D; ++k) EXPECT_EQ(lo[k], T(7));
  Point a, b;
  a.fill(T(-1));
  b.fill(T(5));
  // The outputs come in as 7 and 8. Getting 5 for hi shows that the incoming 8 is not taken as a
  // candidate, and the empty target set shows that sources alone are enough.
  z.get_minmax({}, {a, b}, lo, hi);
  for (unsigned k = 0; k < D; ++k) {
    EXPECT_EQ(lo[k], T(-1));
    EXPECT_EQ(hi[k], T(5));
  }
}

// All points at one place: a cube of side 1 centred on that place.
TYPED_TEST(FmmCore, ZeroLengthCubeBecomesUnitCubeAroundThePoint) {
  CASE_TYPES;
  Z z;
  Point p;
  // Gives every axis its own value, so that mixing up axes would show. These values and their
  // halves are exact in binary, hence EXPECT_EQ below.
  for (unsigned k = 0; k < D; ++k) p[k] = T(2.5) + T(k);
  for (const auto& sets : {std::make_pair(PointSet{p}, PointSet{}),
                           std::make_pair(PointSet{p, p}, PointSet{p, p, p})}) {
    Point origin;
    T L;
    z.get_origin_and_length(sets.first, sets.second, origin, L);
    EXPECT_EQ(L, T(1));
    for (unsigned k = 0; k < D; ++k) EXPECT_EQ(origin[k], p[k] - T(0.5)) << "axis " << k;
    // Every operator can then locate the point: it lies at the cube centre.
    z.set_poly_ord(0);
    typename Z::BoxLists lists;
    BoxWeights W;
    PointSet nodes;
    // With h = 0.25 the point lies at t = 0.5 / 0.25 = 2 on every axis and belongs to box 2. The
    // first pair has no sources, so its expected count is 0; the second expects 3.
    z.P2M(std::vector<T>(sets.second.size(), T(1)), sets.second, 4, origin, L / T(4), lists,
          W, nodes);
    std::array<int, D> centre;
    centre.fill(2);
    EXPECT_EQ(lists[unsigned(z.get_ind_of_box_ind(centre, 4))].size(), sets.second.size());
  }
}

TYPED_TEST(FmmCore, CubeRefusesNonFiniteCoordinatesAndNoPoints) {
  CASE_TYPES;
  Z z;
  Point origin;
  origin.fill(T(9));
  T L = T(9);
  Point bad{};
  bad[D - 1] = std::numeric_limits<T>::quiet_NaN();
  EXPECT_THROW(z.get_origin_and_length({Point{}}, {bad}, origin, L), std::invalid_argument);
  bad[D - 1] = std::numeric_limits<T>::infinity();
  EXPECT_THROW(z.get_origin_and_length({bad}, {}, origin, L), std::invalid_argument);
  Point huge{}, tiny{};
  huge[0] = std::numeric_limits<T>::max();
  tiny[0] = -std::numeric_limits<T>::max();
  // Both coordinates are finite, but their distance overflows to infinity. Checking the
  // coordinates alone would let this pair through.
  EXPECT_THROW(z.get_origin_and_length({huge}, {tiny}, origin, L), std::invalid_argument);
  EXPECT_THROW(z.get_origin_and_length({}, {}, origin, L), std::invalid_argument);
  // Reads the outputs after all the refused calls: a throw must leave both L and origin as they
  // were.
  EXPECT_EQ(L, T(9));
  EXPECT_EQ(origin[0], T(9));
}

// ---------------------------------------------------------------------------
// Index maps and lists

TEST(FmmCoreIndex, WorkedExamples) {
  ZORLO<double, 2> z2;
  // Row by row with the last axis fastest: 6 = 1 * 4 + 2.
  EXPECT_EQ(z2.get_box_ind_of_ind(6, 4), (std::array<unsigned, 2>{1, 2}));
  EXPECT_EQ(z2.get_ind_of_box_ind({1, 2}, 4), 6);
  ZORLO<float, 3> z3;
  // In three dimensions 27 = 1 * 16 + 2 * 4 + 3.
  EXPECT_EQ(z3.get_box_ind_of_ind(27, 4), (std::array<unsigned, 3>{1, 2, 3}));
  EXPECT_EQ(z3.get_ind_of_box_ind({1, 2, 3}, 4), 27);
  // Indices beyond the grid wrap around on every axis.
  EXPECT_EQ(z2.get_box_ind_of_ind(16 + 6, 4), (std::array<unsigned, 2>{1, 2}));
  EXPECT_THROW(z2.get_box_ind_of_ind(3, 0), std::invalid_argument);
  EXPECT_THROW(z2.get_box_ind_of_ind(3, -2), std::invalid_argument);
}

TYPED_TEST(FmmCore, IndexMapsAreInverseRowMajorLastAxisFastest) {
  CASE_TYPES;
  Z z;
  // Includes sides that are not powers of two, so the maps must divide by m itself and cannot rely
  // on bit shifts.
  for (int m : {1, 3, 4, 7}) {
    for (unsigned i = 0; i < ipow(unsigned(m), D); ++i) {
      const std::array<unsigned, D> box = z.get_box_ind_of_ind(i, m);
      std::array<int, D> signed_box;
      unsigned expected = 0;
      for (unsigned k = 0; k < D; ++k) {
        ASSERT_LT(box[k], unsigned(m));
        signed_box[k] = int(box[k]);
        // Rebuilds the index from the coordinates one axis at a time, independently of
        // get_ind_of_box_ind. Equality with i fixes the order of the axes, which a round trip
        // through the two maps alone would not.
        expected = expected * unsigned(m) + box[k];
      }
      EXPECT_EQ(expected, i) << "m " << m;
      EXPECT_EQ(z.get_ind_of_box_ind(signed_box, m), int(i)) << "m " << m;
    }
  }
}

TEST(FmmCoreLists, NearListExamples) {
  ZORLO<double, 2> z2;
  // A corner box keeps only the neighbours inside the grid: rows 0 and 1, columns 0 and 1.
  EXPECT_EQ(z2.exact_calc_box_indices({0, 0}, 4), (std::vector<unsigned>{0, 1, 4, 5}));
  EXPECT_EQ(z2.exact_calc_box_indices({1, 1}, 4),
            (std::vector<unsigned>{0, 1, 2, 4, 5, 6, 8, 9, 10}));
  ZORLO<float, 1> z1;
  EXPECT_EQ(z1.exact_calc_box_indices({0}, 1), (std::vector<unsigned>{0}));
}

TYPED_TEST(FmmCore, NearListIsTheBoxAndItsNeighboursClippedToTheGrid) {
  CASE_TYPES;
  Z z;
  for (int m : {1, 2, 3, 5, 8}) {
    for (unsigned i = 0; i < ipow(unsigned(m), D); ++i) {
      std::array<int, D> b;
      const auto u = z.get_box_ind_of_ind(i, m);
      for (unsigned k = 0; k < D; ++k) b[k] = int(u[k]);
      ASSERT_EQ(z.exact_calc_box_indices(b, m), brute_neighbours<D>(b, m, 1))
          << "m " << m << " box " << i;
    }
  }
}

TEST(FmmCoreLists, InteractionListExamples) {
  ZORLO<double, 1> z1;
  using V = std::vector<unsigned>;
  // The signed and unsigned overloads are both called with the same box and must give the same
  // list.
  EXPECT_EQ(z1.multipole_calc_box_indices(std::array<int, 1>{3}, 8), (V{0, 1, 5}));
  EXPECT_EQ(z1.multipole_calc_box_indices(std::array<unsigned, 1>{3}, 8), (V{0, 1, 5}));
  EXPECT_EQ(z1.multipole_calc_box_indices(std::array<int, 1>{0}, 4), (V{2, 3}));
  EXPECT_EQ(z1.multipole_calc_box_indices(std::array<int, 1>{3}, 4), (V{0, 1}));
  // With two boxes per side all boxes touch, so nothing is left to interact.
  for (int b = 0; b < 2; ++b)
    EXPECT_TRUE(z1.multipole_calc_box_indices(std::array<int, 1>{b}, 2).empty());
  EXPECT_TRUE(z1.multipole_calc_box_indices(std::array<unsigned, 1>{0}, 1).empty());

  ZORLO<float, 2> z2;
  // At m = 4 all parents are neighbours, so the list is the whole grid without the near list: 16 -
  // 4 = 12 boxes here, and 16 - 9 = 7 for the inner box below.
  EXPECT_EQ(z2.multipole_calc_box_indices(std::array<int, 2>{0, 0}, 4),
            (V{2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(z2.multipole_calc_box_indices(std::array<unsigned, 2>{1, 1}, 4),
            (V{3, 7, 11, 12, 13, 14, 15}));
  // An interior parent has 3 * 3 neighbours including itself, with 4 children each. Taking away
  // the 9 near boxes gives 36 - 9 = 27, the largest count in two dimensions.
  EXPECT_EQ(z2.multipole_calc_box_indices(std::array<int, 2>{2, 5}, 8).size(), 27u);
  ZORLO<double, 3> z3;
  // The same count in three dimensions: 27 * 8 - 27 = 189.
  EXPECT_EQ(z3.multipole_calc_box_indices(std::array<unsigned, 3>{3, 3, 3}, 8).size(), 189u);
}

TYPED_TEST(FmmCore, InteractionListFormsAgreeAndMatchTheirMeaning) {
  CASE_TYPES;
  Z z;
  // Bounds the work: level 5 in three dimensions already has 32^3 = 32768 boxes.
  const unsigned top_level = D == 3 ? 5 : 6;
  for (unsigned level = 0; level <= top_level; ++level) {
    const int m = 1 << level;
    for (unsigned i = 0; i < ipow(unsigned(m), D); ++i) {
      const std::array<unsigned, D> u = z.get_box_ind_of_ind(i, m);
      std::array<int, D> s;
      for (unsigned k = 0; k < D; ++k) s[k] = int(u[k]);
      const std::vector<unsigned> list = z.multipole_calc_box_indices(u, m);
      ASSERT_EQ(list, z.multipole_calc_box_indices(s, m)) << "level " << level << " box " << i;
      // The brute-force list scans the whole grid for every box, so its cost grows with the square
      // of the box count. Finer levels check only that the two overloads agree.
      if (level <= 4) {
        ASSERT_EQ(list, brute_interaction<D>(s, m)) << "level " << level << " box " << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// P2M and L2P

TEST(FmmCoreNodes, NodeOrder) {
  ZORLO<double, 2> z;
  const auto nodes = node_list(z);
  // The nodes are cosines of ascending angles, so coordinates descend from x0 to x1. The list runs
  // like the box index, with the last axis fastest.
  const double x0 = std::cos(0.25 * 3.141592653589793), x1 = std::cos(0.75 * 3.141592653589793);
  EXPECT_NEAR(x0, 0.70710678118654752, 1e-15);
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0], (std::array<double, 2>{x0, x0}));
  EXPECT_EQ(nodes[1], (std::array<double, 2>{x0, x1}));
  EXPECT_EQ(nodes[2], (std::array<double, 2>{x1, x0}));
  EXPECT_EQ(nodes[3], (std::array<double, 2>{x1, x1}));

  ZORLO<float, 3> z3;
  z3.set_poly_ord(0);
  const auto one = node_list(z3);
  ASSERT_EQ(one.size(), 1u);
  // In floating point the cosine of pi / 2 is a tiny number, not exactly 0. The expected value is
  // computed in double and then narrowed, as the node must be for this equality to hold.
  for (float c : one[0]) EXPECT_EQ(c, static_cast<float>(std::cos(3.141592653589793 / 2)));

  ZORLO<double, 1> z1;
  z1.set_poly_ord(4);
  const auto five = node_list(z1);
  ASSERT_EQ(five.size(), 5u);
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(five[k][0], std::cos((2.0 * k + 1.0) / 10.0 * 3.141592653589793)) << k;
}

TYPED_TEST(FmmCore, P2MMatchesItsDefinition) {
  CASE_TYPES;
  for (unsigned poly_ord : {0u, 1u, 3u}) {
    Z z;
    z.set_poly_ord(int(poly_ord));
    Point origin;
    // Origins differ per axis (-1, -0.75, -0.5) and are exact in binary, as is h = 0.75, so a
    // mix-up of axes shows without adding rounding noise.
    for (unsigned k = 0; k < D; ++k) origin[k] = T(-1) + T(0.25) * T(k);
    const T L = T(3);
    const int m = 4;
    const T h = L / T(m);
    PointSet source = random_points<T, D>(60, origin, L, 11 + poly_ord);
    // One source on each face of the cube.
    source[0] = origin;
    // Source 1 is the upper corner, where t = 4 on each axis must fall back to box 3. Source 0
    // above is the lower corner, with t = 0.
    for (unsigned k = 0; k < D; ++k) source[1][k] = origin[k] + L;
    const std::vector<T> weight = random_values<T>(source.size(), 5);
    typename Z::BoxLists lists;
    BoxWeights W;
    PointSet nodes;
    z.P2M(weight, source, m, origin, h, lists, W, nodes);
    ASSERT_EQ(nodes.size(), ipow(poly_ord + 1, D));
    const BoxWeights expected = reference_p2m(z, weight, source, m, origin, h, nodes);
    ASSERT_EQ(W.size(), expected.size());
    for (std::size_t b = 0; b < W.size(); ++b) {
      // Equality is exact because the reference applies the same formulas in the same order.
      // Regrouping a sum in P2M would fail here even if it were as accurate.
      EXPECT_EQ(W[b], expected[b]) << "poly_ord " << poly_ord << " box " << b;
    }
    // Lists: every source once, ascending, in the box the location rule gives.
    ASSERT_EQ(lists.size(), ipow(m, D));
    std::size_t listed = 0;
    for (std::size_t b = 0; b < lists.size(); ++b) {
      EXPECT_TRUE(std::is_sorted(lists[b].begin(), lists[b].end()));
      for (unsigned s : lists[b]) {
        std::array<int, D> box;
        Point u;
        reference_locate(source[s], origin, h, m, box, u);
        EXPECT_EQ(unsigned(z.get_ind_of_box_ind(box, m)), b) << "source " << s;
      }
      listed += lists[b].size();
    }
    // Together with the check of each entry's box, the total shows that no source is lost or
    // listed twice.
    EXPECT_EQ(listed, source.size());
    std::array<int, D> last;
    last.fill(m - 1);
    // Source 0 is in the first box, so 1 is the smallest index that can head the list of the last
    // one.
    EXPECT_EQ(lists[unsigned(z.get_ind_of_box_ind(last, m))].front(), 1u)
        << "the upper corner lies in the last box";
    EXPECT_EQ(lists[0].front(), 0u) << "the lower corner lies in the first box";
  }
}

TYPED_TEST(FmmCore, P2MWeightsOfEachBoxSumToItsSourceWeights) {
  CASE_TYPES;
  Z z;
  z.set_poly_ord(2);
  const Point origin{};
  const PointSet source = random_points<T, D>(50, origin, T(1), 21);
  const std::vector<T> weight = random_values<T>(source.size(), 22);
  typename Z::BoxLists lists;
  BoxWeights W;
  PointSet nodes;
  z.P2M(weight, source, 2, origin, T(0.5), lists, W, nodes);
  for (std::size_t b = 0; b < W.size(); ++b) {
    T expected = T(0), total = T(0);
    for (unsigned s : lists[b]) expected += weight[s];
    for (T w : W[b]) total += w;
    // For any position the interpolation factors add up to 1 over the nodes, so spreading a source
    // keeps its weight. This compares sums formed in different orders, hence a tolerance.
    EXPECT_NEAR(total, expected, 10 * tolerance<T>()) << "box " << b;
  }
  // A source at a node gives its weight to that node alone.
  const PointSet at_node{nodes[1]};
  Point centred;
  // One box from -1 with side 2 makes the local coordinate equal to the position: u = 2 * (x + 1)
  // / 2 - 1 = x. The node can then be used directly as a source.
  centred.fill(T(-1));
  // The lists still hold the indices of the 50 sources used before, while the next call has only
  // one, so they are emptied first.
  lists.clear();
  W.clear();
  z.P2M({T(3)}, at_node, 1, centred, T(2), lists, W, nodes);
  for (std::size_t j = 0; j < nodes.size(); ++j)
    EXPECT_NEAR(W[0][j], j == 1 ? T(3) : T(0), 10 * tolerance<T>()) << "node " << j;
}

TYPED_TEST(FmmCore, P2MWithoutSourcesGivesEmptyListsAndZeroWeights) {
  CASE_TYPES;
  Z z;
  typename Z::BoxLists lists;
  BoxWeights W;
  PointSet nodes;
  // The weight array must still have full size with zeros, so that later steps can index every
  // box: 4^D boxes with the default 2^D nodes each.
  z.P2M({}, {}, 4, Point{}, T(0.25), lists, W, nodes);
  ASSERT_EQ(lists.size(), ipow(4, D));
  ASSERT_EQ(W.size(), ipow(4, D));
  for (std::size_t b = 0; b < W.size(); ++b) {
    EXPECT_TRUE(lists[b].empty());
    EXPECT_EQ(W[b], std::vector<T>(ipow(2, D), T(0)));
  }
}

TYPED_TEST(FmmCore, P2MRefusesUnsafeInputBeforeChangingAnything) {
  CASE_TYPES;
  Z z;
  const PointSet source = random_points<T, D>(5, Point{}, T(1), 1);
  const std::vector<T> weight(5, T(1));
  // Recognisable contents of the wrong size. They are compared once after all the refused calls,
  // so a write by any one of them would show.
  typename Z::BoxLists lists(1, std::vector<unsigned>{0});
  BoxWeights W(1, std::vector<T>(3, T(7)));
  PointSet nodes(2);
  // Captures the outputs by reference, so every call below works on the same three objects.
  auto call = [&](const std::vector<T>& w, const PointSet& s, int m, T h) {
    z.P2M(w, s, m, Point{}, h, lists, W, nodes);
  };
  EXPECT_THROW(call(std::vector<T>(4, T(1)), source, 2, T(0.5)), std::invalid_argument);
  EXPECT_THROW(call(weight, source, 0, T(0.5)), std::invalid_argument);
  EXPECT_THROW(call(weight, source, -3, T(0.5)), std::invalid_argument);
  if (D > 1) {  // 2^16 boxes per side: 2^32 boxes or more, beyond the 32-bit index
    EXPECT_THROW(call(weight, source, 1 << 16, T(1) / T(1 << 16)), std::invalid_argument);
  }
  PointSet outside = source;
  outside[3][0] = T(-2);  // two boxes below the grid
  EXPECT_THROW(call(weight, outside, 2, T(0.5)), std::invalid_argument);
  // A NaN passes no comparison, and converting it to int is undefined, so it has to be refused
  // before the box is computed.
  outside[3][0] = std::numeric_limits<T>::quiet_NaN();
  EXPECT_THROW(call(weight, outside, 2, T(0.5)), std::invalid_argument);
  outside[3] = Point{};
  EXPECT_THROW(call(weight, outside, 2, T(0)), std::invalid_argument);  // 0 / 0 at the origin
  // Holds index 9 although there are only five sources. Using such an entry would read beyond the
  // source array, so the call must be refused.
  typename Z::BoxLists stale(1, std::vector<unsigned>{9});
  EXPECT_THROW(z.P2M(weight, source, 2, Point{}, T(0.5), stale, W, nodes),
               std::invalid_argument);
  z.set_poly_ord(-1);  // poly_ord + 1 overflows
  EXPECT_THROW(call(weight, source, 2, T(0.5)), std::invalid_argument);
  // The node count is (poly_ord + 1)^D. In two dimensions 65537^2 and in three 1701^3, about
  // 4.92e9, both exceed 2^32; in one dimension poly_ord + 1 itself no longer fits an int.
  z.set_poly_ord(D == 1 ? INT_MAX : D == 2 ? 65536 : 1700);  // too many nodes per box
  EXPECT_THROW(call(weight, source, 2, T(0.5)), std::invalid_argument);
  EXPECT_EQ(lists, (typename Z::BoxLists(1, std::vector<unsigned>{0})));
  EXPECT_EQ(W, BoxWeights(1, std::vector<T>(3, T(7))));
  EXPECT_EQ(nodes.size(), 2u);

  // A point above the upper face belongs to the last box (u = 1), not outside.
  z.set_poly_ord(1);
  PointSet above = source;
  // At h = 0.5 this is t = 10 on each axis, cut back to box 1 of 2 with u clamped to 1.
  above[2].fill(T(5));
  call(weight, above, 2, T(0.5));
  EXPECT_EQ(std::count(lists.back().begin(), lists.back().end(), 2u), 1);
}

TYPED_TEST(FmmCore, L2PMatchesItsDefinitionAndOverwrites) {
  CASE_TYPES;
  for (unsigned poly_ord : {0u, 1u, 3u}) {
    Z z;
    z.set_poly_ord(int(poly_ord));
    // Depth 3 gives 4 boxes per side at the leaves, which is why local has ipow(4, D) entries.
    z.set_Depth(3);
    const PointSet nodes = node_list(z);
    Point origin;
    origin.fill(T(-2));
    const T L = T(4);
    PointSet target = random_points<T, D>(40, origin, L, 31);
    for (unsigned k = 0; k < D; ++k) target[0][k] = origin[k] + L;  // upper face
    target[1] = origin;                                              // lower face
    const BoxWeights local = random_boxes<T>(ipow(4, D), nodes.size(), 7);
    // Two entries more than targets, prefilled with 5: the first ones must be overwritten and the
    // spare ones left alone.
    std::vector<T> ans(target.size() + 2, T(5));
    z.L2P(target, origin, L, nodes, local, ans);
    const std::vector<T> expected = reference_l2p(z, target, origin, L, nodes, local);
    for (std::size_t i = 0; i < target.size(); ++i)
      EXPECT_EQ(ans[i], expected[i]) << "poly_ord " << poly_ord << " target " << i;
    EXPECT_EQ(ans[target.size()], T(5)) << "entries beyond the targets stay";
    std::vector<T> again = ans;
    z.L2P(target, origin, L, nodes, local, again);
    EXPECT_EQ(again, ans) << "a second call overwrites, it does not add";
  }
}

TYPED_TEST(FmmCore, L2POfConstantLocalWeightsIsThatConstant) {
  CASE_TYPES;
  Z z;
  z.set_poly_ord(3);
  z.set_Depth(2);
  const PointSet nodes = node_list(z);
  const PointSet target = random_points<T, D>(30, Point{}, T(1), 41);
  // The interpolation factors add up to 1, so equal node values must reproduce the constant at
  // every target, wherever it lies in its box.
  const BoxWeights local(ipow(2, D), std::vector<T>(nodes.size(), T(2.5)));
  std::vector<T> ans(target.size());
  z.L2P(target, Point{}, T(1), nodes, local, ans);
  for (std::size_t i = 0; i < target.size(); ++i)
    EXPECT_NEAR(ans[i], T(2.5), 20 * tolerance<T>()) << "target " << i;
}

TYPED_TEST(FmmCore, L2PRefusesWrongSizes) {
  CASE_TYPES;
  Z z;
  z.set_Depth(2);
  const PointSet nodes = node_list(z);
  const PointSet target = random_points<T, D>(3, Point{}, T(1), 1);
  const BoxWeights local(ipow(2, D), std::vector<T>(nodes.size(), T(1)));
  std::vector<T> ans(3, T(4));
  std::vector<T> short_ans(2, T(4));
  EXPECT_THROW(z.L2P(target, Point{}, T(1), nodes, local, short_ans), std::invalid_argument);
  BoxWeights wrong = local;
  wrong.pop_back();
  EXPECT_THROW(z.L2P(target, Point{}, T(1), nodes, wrong, ans), std::invalid_argument);
  wrong = local;
  // The box count is right again, but one box lacks a node. Only a check of every inner size
  // notices this before the dot product reads past the end.
  wrong[1].pop_back();
  EXPECT_THROW(z.L2P(target, Point{}, T(1), nodes, wrong, ans), std::invalid_argument);
  PointSet far = target;
  // Only the last target lies outside. Since ans must stay at 4, all targets have to be located
  // before the first result is written.
  far[2][0] = T(-7);
  EXPECT_THROW(z.L2P(far, Point{}, T(1), nodes, local, ans), std::invalid_argument);
  // The side count is 1 << (Depth - 1), so 0 and -1 would shift by a negative amount and 40 by
  // more than an int has bits.
  for (int depth : {0, -1, 40}) {
    z.set_Depth(depth);
    EXPECT_THROW(z.L2P(target, Point{}, T(1), nodes, local, ans), std::invalid_argument)
        << "Depth " << depth;
  }
  EXPECT_EQ(ans, std::vector<T>(3, T(4)));
}

// ---------------------------------------------------------------------------
// M2M and L2L

TYPED_TEST(FmmCore, M2MMatchesItsDefinitionAndConservesWeight) {
  CASE_TYPES;
  for (unsigned poly_ord : {0u, 1u, 2u}) {
    Z z;
    z.set_poly_ord(int(poly_ord));
    const PointSet nodes = node_list(z);
    const unsigned m = 4;
    const BoxWeights child = random_boxes<T>(ipow(m, D), nodes.size(), 50);
    BoxWeights parent(3, std::vector<T>(1, T(99)));  // discarded
    z.M2M(m, nodes, child, parent);
    const BoxWeights expected = reference_m2m(z, m, nodes, child);
    ASSERT_EQ(parent.size(), expected.size());
    for (std::size_t P = 0; P < parent.size(); ++P)
      EXPECT_EQ(parent[P], expected[P]) << "poly_ord " << poly_ord << " parent " << P;
    for (unsigned P = 0; P < parent.size(); ++P) {
      // Merging into a parent moves weight between nodes but creates none, so the total of a
      // parent equals that of its 2^D children.
      T total = T(0), children = T(0);
      for (T w : parent[P]) total += w;
      for (unsigned c = 0; c < child.size(); ++c) {
        unsigned up, e;
        parent_of(z, c, m, up, e);
        if (up == P)
          for (T w : child[c]) children += w;
      }
      // The factor 1 + |children| makes the bound relative for large totals and keeps it from
      // vanishing when positive and negative weights cancel.
      EXPECT_NEAR(total, children, 20 * tolerance<T>() * (1 + std::fabs(children)))
          << "poly_ord " << poly_ord << " parent " << P;
    }
    // Starts from a finished result rather than an empty one; adding instead of recomputing would
    // double the values.
    BoxWeights twice = parent;
    z.M2M(m, nodes, child, twice);
    EXPECT_EQ(twice, parent) << "M2M recomputes from zero";
  }
}

TYPED_TEST(FmmCore, M2MWithOneNodeSumsTheChildren) {
  CASE_TYPES;
  Z z;
  // With a single node every transfer factor is 1, so the parent is the plain sum. The loop below
  // adds the children in index order, which makes exact equality possible.
  z.set_poly_ord(0);
  const PointSet nodes = node_list(z);
  const BoxWeights child = random_boxes<T>(ipow(2, D), 1, 60);
  BoxWeights parent;
  z.M2M(2, nodes, child, parent);
  T sum = T(0);
  for (const auto& box : child) sum += box[0];
  ASSERT_EQ(parent.size(), 1u);
  EXPECT_EQ(parent[0][0], sum);
}

TYPED_TEST(FmmCore, L2LMatchesItsDefinitionAndAdds) {
  CASE_TYPES;
  for (unsigned poly_ord : {0u, 1u, 2u}) {
    Z z;
    z.set_poly_ord(int(poly_ord));
    const PointSet nodes = node_list(z);
    const unsigned m = 4;
    const BoxWeights parent = random_boxes<T>(ipow(m / 2, D), nodes.size(), 70);
    BoxWeights child = random_boxes<T>(ipow(m, D), nodes.size(), 80);
    child[1].resize(1);  // too short: extended with zeros
    child.pop_back();    // too few boxes: a zero box is added
    // Applies the same resizing to the expected values by hand, because the reference adds only to
    // boxes that already exist.
    BoxWeights expected = child;
    expected.resize(ipow(m, D));
    for (auto& box : expected) box.resize(nodes.size());
    reference_l2l(z, m, nodes, parent, expected);
    z.L2L(m, nodes, parent, child);
    ASSERT_EQ(child.size(), expected.size());
    for (std::size_t c = 0; c < child.size(); ++c)
      EXPECT_EQ(child[c], expected[c]) << "poly_ord " << poly_ord << " child " << c;
    // Runs both a second time on their own results, which shows that L2L adds to a full child
    // array as well as to an incomplete one.
    reference_l2l(z, m, nodes, parent, expected);
    z.L2L(m, nodes, parent, child);
    for (std::size_t c = 0; c < child.size(); ++c)
      EXPECT_EQ(child[c], expected[c]) << "second call, poly_ord " << poly_ord << " child " << c;
  }
}

TYPED_TEST(FmmCore, L2LOfConstantParentAddsTheConstant) {
  CASE_TYPES;
  for (unsigned poly_ord : {0u, 3u}) {
    Z z;
    z.set_poly_ord(int(poly_ord));
    const PointSet nodes = node_list(z);
    const BoxWeights parent(ipow(2, D), std::vector<T>(nodes.size(), T(1.5)));
    BoxWeights child(ipow(4, D), std::vector<T>(nodes.size(), T(1)));
    z.L2L(4, nodes, parent, child);
    for (std::size_t c = 0; c < child.size(); ++c)
      for (std::size_t i = 0; i < nodes.size(); ++i)
        EXPECT_NEAR(child[c][i], T(2.5), 20 * tolerance<T>())
            << "poly_ord " << poly_ord << " child " << c << " node " << i;
  }
}

TEST(FmmCoreTransferDeathTest, SizeErrors) {
  ZORLO<double, 1> z1;
  const auto nodes1 = node_list(z1);
  std::vector<std::vector<double>> three(3, std::vector<double>(2, 1.0)), out;
  // Three boxes match m = 3, so the first count check passes; the halved grid has one parent with
  // two children, and 3 != 2 fails. The expected text includes the location label and number, so a
  // change to either in the library must be repeated here.
  EXPECT_FATAL(z1.M2M(3, nodes1, three, out), "src/fmm_core:307 ERROR : size error 3 != 2\n");
  // Here the first check already fails: m = 4 in one dimension needs four boxes.
  EXPECT_FATAL(z1.M2M(4, nodes1, three, out), "src/fmm_core:302 ERROR : size error 3 != 4\n");
  ZORLO<float, 2> z2;
  const auto nodes2 = node_list(z2);
  std::vector<std::vector<float>> fifteen(15, std::vector<float>(4, 1.0f)), child;
  // The parent level of m = 8 has (8 / 2)^2 = 16 boxes, one more than given.
  EXPECT_FATAL(z2.L2L(8, nodes2, fifteen, child),
               "src/fmm_core:514 ERROR : size error 15 != 16\n");
  ZORLO<float, 3> z3;
  std::vector<std::vector<float>> nine(9), none;
  // The nine boxes are empty, yet the box count is reported, so that check comes before any look
  // at the inner sizes.
  EXPECT_FATAL(z3.M2M(2, node_list(z3), nine, none),
               "src/fmm_core:302 ERROR : size error 9 != 8\n");
}

TYPED_TEST(FmmCore, TransfersRefuseWrongInnerSizesAndOddLevels) {
  CASE_TYPES;
  Z z;
  const PointSet nodes = node_list(z);
  BoxWeights child(ipow(4, D), std::vector<T>(nodes.size(), T(1)));
  // The number of boxes is right and only the last one is a node too long, so the check has to
  // reach the final box before parent is touched.
  child.back().push_back(T(1));
  BoxWeights parent(1, std::vector<T>(1, T(3)));
  EXPECT_THROW(z.M2M(4, nodes, child, parent), std::invalid_argument);
  EXPECT_EQ(parent, BoxWeights(1, std::vector<T>(1, T(3))));
  BoxWeights coarse(ipow(2, D), std::vector<T>(nodes.size(), T(1)));
  coarse[0].clear();
  BoxWeights fine(2, std::vector<T>(1, T(3)));
  EXPECT_THROW(z.L2L(4, nodes, coarse, fine), std::invalid_argument);
  // m = 3 would map child boxes onto parents outside the coarse level.
  const BoxWeights one(1, std::vector<T>(nodes.size(), T(1)));
  EXPECT_THROW(z.L2L(3, nodes, one, fine), std::invalid_argument);
  EXPECT_EQ(fine, BoxWeights(2, std::vector<T>(1, T(3))));
  // An order of -1 leaves no nodes, so it cannot match the node list, whatever the box counts are.
  z.set_poly_ord(-1);
  EXPECT_THROW(z.L2L(4, nodes, BoxWeights(ipow(2, D), std::vector<T>(nodes.size())), fine),
               std::invalid_argument);
}

// ---------------------------------------------------------------------------
// M2L and M2P

template <typename T, unsigned D>
T inverse_distance(const std::array<T, D>& x, const std::array<T, D>& y) {
  // Wraps the functor in a plain function that can be handed to install_logging_kernel and also
  // called directly for expected values.
  return zorlo::InverseDistance<T, D>()(x, y);
}

TYPED_TEST(FmmCore, M2LMatchesItsDefinitionOnBothPathsCallForCall) {
  CASE_TYPES;
  for (int flag : {0, 1}) {
    for (unsigned poly_ord : {0u, 1u}) {
      Z z;
      z.set_poly_ord(int(poly_ord));
      z.set_trans_sym_flag(flag);
      CallLog<T, D> log;
      install_logging_kernel(z, log, inverse_distance<T, D>);
      const PointSet nodes = node_list(z);
      Point origin;
      // A different origin per axis (0.5, -0.5, -1.5) makes swapped axes or a forgotten origin
      // visible in the logged positions.
      for (unsigned k = 0; k < D; ++k) origin[k] = T(0.5) - T(k);
      const T L = T(2);
      // The direct path evaluates a matrix per pair of boxes, so it is limited to 256 boxes; in
      // three dimensions only m = 4 with 64 boxes remains. The symmetric path evaluates a fixed
      // table and may go up to 16^3 = 4096.
      for (unsigned m : {4u, 8u, 16u}) {
        // The symmetric path needs m = 8 in D = 3 to meet every offset.
        if (ipow(m, D) > (flag == 1 ? 4096u : 256u)) continue;
        const std::string what = "flag " + std::to_string(flag) + " poly_ord " +
                                 std::to_string(poly_ord) + " m " + std::to_string(m);
        const BoxWeights W = random_boxes<T>(ipow(m, D), nodes.size(), 90);
        // One box too few and one value too many per box, so a single call exercises adding a zero
        // box, cutting the surplus and adding onto old values.
        BoxWeights Loc = random_boxes<T>(ipow(m, D) - 1, nodes.size() + 1, 95);
        BoxWeights expected = Loc;
        log.calls.clear();
        z.M2L(m, origin, L, nodes, W, Loc);
        // A copy is needed, because the reference is about to fill the same log through z.fn.
        const auto calls = log.calls;
        log.calls.clear();
        reference_m2l(z, m, origin, L, nodes, W, expected);
        // The logs can be very long. Comparing them inside EXPECT_TRUE reports only the case on
        // failure, not every recorded point.
        EXPECT_TRUE(calls == log.calls) << what;
        // The direct path adds in list order as defined; the symmetric path
        // groups the box pairs by offset, which changes only the order in
        // which a box's contributions are added.
        const T relative = (flag == 1 ? 256 : 4) * std::numeric_limits<T>::epsilon();
        expect_boxes_near(Loc, expected, relative, what);
      }
    }
  }
}

TYPED_TEST(FmmCore, M2LPathsAgreeForTranslationInvariantKernels) {
  CASE_TYPES;
  Z z;
  z.set_poly_ord(2);
  const PointSet nodes = node_list(z);
  const Point origin{};
  // Both sides have non-empty interaction lists; the smaller one limits the number of boxes in
  // three dimensions to 64.
  const unsigned m = D == 3 ? 4 : 8;
  // Positive weights avoid cancellation among the weights themselves, so the comparison of the two
  // paths is not dominated by rounding.
  const BoxWeights W = random_boxes<T>(ipow(m, D), nodes.size(), 100, 0.5, 1.5);
  BoxWeights direct, symmetric, flag_two;
  // Runs with the flag as constructed. The exact match with flag 2 below shows that the default
  // takes the direct path too.
  z.M2L(m, origin, T(1), nodes, W, direct);
  z.set_trans_sym_flag(2);
  z.M2L(m, origin, T(1), nodes, W, flag_two);
  EXPECT_EQ(flag_two, direct) << "any flag but 1 takes the direct path";
  z.set_trans_sym_flag(1);
  z.M2L(m, origin, T(1), nodes, W, symmetric);
  expect_boxes_near(symmetric, direct, 50 * tolerance<T>(), "default kernel");

  // A kernel that depends on x itself sees positions relative to the box on
  // the translation-symmetric path.
  z.set_fn(typename Z::Kernel([](const Point& x, const Point&) { return x[0]; }));
  BoxWeights x_direct, x_symmetric;
  z.M2L(m, origin, T(1), nodes, W, x_symmetric);
  z.set_trans_sym_flag(0);
  z.M2L(m, origin, T(1), nodes, W, x_direct);
  T largest = T(0);
  for (std::size_t b = 0; b < W.size(); ++b)
    for (std::size_t r = 0; r < nodes.size(); ++r)
      largest = std::max(largest, std::fabs(x_direct[b][r] - x_symmetric[b][r]));
  // In one dimension, box 7 of 8 has its centre at 0.9375 and the direct path sees that shift,
  // while the symmetric one does not. Its list {4, 5} carries six weights of at least 0.5, so the
  // results differ by at least about 2.8.
  EXPECT_GT(largest, T(0.1));
}

TYPED_TEST(FmmCore, M2LAtLevelsZeroAndOneOnlyResizes) {
  CASE_TYPES;
  for (int flag : {0, 1}) {
    for (unsigned m : {1u, 2u}) {
      Z z;
      z.set_trans_sym_flag(flag);
      CallLog<T, D> log;
      install_logging_kernel(z, log, inverse_distance<T, D>);
      const PointSet nodes = node_list(z);
      const BoxWeights W = random_boxes<T>(ipow(m, D), nodes.size(), 3);
      // Starts with a single value in a single box. At these levels every box touches every other,
      // so that 4 must survive and everything added by resizing must be 0.
      BoxWeights Loc(1, std::vector<T>{T(4)});
      z.M2L(m, Point{}, T(1), nodes, W, Loc);
      ASSERT_EQ(Loc.size(), W.size());
      for (std::size_t b = 0; b < Loc.size(); ++b) {
        std::vector<T> expected(nodes.size(), T(0));
        if (b == 0) expected[0] = T(4);
        EXPECT_EQ(Loc[b], expected) << "flag " << flag << " m " << m << " box " << b;
      }
      // The symmetric path still builds its table: one kernel call per entry
      // of every well-separated offset.
      const std::size_t table_calls =
          (ipow(7, D) - ipow(3, D)) * nodes.size() * nodes.size();
      EXPECT_EQ(log.calls.size(), flag == 1 ? table_calls : 0u) << "m " << m;
    }
  }
}

TYPED_TEST(FmmCore, M2LTwiceAddsTwice) {
  CASE_TYPES;
  Z z;
  const PointSet nodes = node_list(z);
  const BoxWeights W = random_boxes<T>(ipow(4, D), nodes.size(), 8);
  BoxWeights once, twice;
  z.M2L(4, Point{}, T(1), nodes, W, once);
  z.M2L(4, Point{}, T(1), nodes, W, twice);
  z.M2L(4, Point{}, T(1), nodes, W, twice);
  // Doubling is exact, but adding a second time to a non-zero value rounds differently from adding
  // to zero, so the comparison below uses a tolerance.
  for (auto& box : once)
    for (T& v : box) v *= T(2);
  expect_boxes_near(twice, once, tolerance<T>(), "twice");
}

TYPED_TEST(FmmCore, M2LRefusesWrongSizes) {
  CASE_TYPES;
  Z z;
  const PointSet nodes = node_list(z);
  BoxWeights W(ipow(4, D), std::vector<T>(nodes.size(), T(1)));
  BoxWeights Loc(1, std::vector<T>(1, T(2)));
  const BoxWeights untouched = Loc;
  // The weights belong to a level with 4 boxes per side, not 8.
  EXPECT_THROW(z.M2L(8, Point{}, T(1), nodes, W, Loc), std::invalid_argument);
  // One box loses a node while the box count stays right, so only the inner size can be the reason
  // for refusal.
  W[3].pop_back();
  EXPECT_THROW(z.M2L(4, Point{}, T(1), nodes, W, Loc), std::invalid_argument);
  // With an odd m the interaction list leaves the grid.
  BoxWeights odd(ipow(3, D), std::vector<T>(nodes.size(), T(1)));
  // With m = 3, box 0 has the neighbouring parents 0 and 1, whose children reach up to box 3, but
  // the grid ends at box 2. The weights have the right size, so the odd side alone must be
  // refused.
  EXPECT_THROW(z.M2L(3, Point{}, T(1), nodes, odd, Loc), std::invalid_argument);
  EXPECT_EQ(Loc, untouched);
}

TYPED_TEST(FmmCore, M2PMatchesItsDefinitionCallForCall) {
  CASE_TYPES;
  for (unsigned poly_ord : {0u, 2u}) {
    Z z;
    z.set_poly_ord(int(poly_ord));
    CallLog<T, D> log;
    install_logging_kernel(z, log, inverse_distance<T, D>);
    const PointSet nodes = node_list(z);
    Point origin;
    origin.fill(T(-1));
    const T L = T(2);
    const unsigned m = 4;
    PointSet target = random_points<T, D>(25, origin, L, 120);
    target[3] = target[2];  // consecutive targets in one box
    // The upper corner must use the interaction list of the last box, not of a box beyond the
    // grid.
    for (unsigned k = 0; k < D; ++k) target[4][k] = origin[k] + L;
    const BoxWeights W = random_boxes<T>(ipow(m, D), nodes.size(), 130);
    // Starting from random values instead of zero shows that M2P adds to ans, and that it does so
    // term by term as the reference does.
    std::vector<T> ans = random_values<T>(target.size(), 140);
    std::vector<T> expected = ans;
    z.M2P(target, m, origin, L, nodes, W, ans);
    const auto calls = log.calls;
    log.calls.clear();
    reference_m2p(z, target, m, origin, L, nodes, W, expected);
    EXPECT_EQ(calls, log.calls) << "poly_ord " << poly_ord;
    EXPECT_EQ(ans, expected) << "poly_ord " << poly_ord;
  }
}

TYPED_TEST(FmmCore, M2PWithOneNodeAddsKernelAtBoxCentres) {
  CASE_TYPES;
  Z z;
  z.set_poly_ord(0);
  const PointSet nodes = node_list(z);
  const unsigned m = 4;
  const T h = T(0.25);
  const BoxWeights W = random_boxes<T>(ipow(m, D), 1, 150);
  const PointSet target = random_points<T, D>(10, Point{}, T(1), 160);
  std::vector<T> ans(target.size(), T(1));
  z.M2P(target, m, Point{}, T(1), nodes, W, ans);
  for (std::size_t i = 0; i < target.size(); ++i) {
    std::array<int, D> box;
    // The origin is 0 here, so dividing by h is enough; the minimum catches a coordinate that was
    // rounded up to 1.
    for (unsigned k = 0; k < D; ++k) box[k] = std::min(int(m) - 1, int(target[i][k] / h));
    T expected = T(1);
    for (unsigned c : z.multipole_calc_box_indices(box, int(m))) {
      const auto cc = z.get_box_ind_of_ind(c, int(m));
      Point centre;
      // The only node of order 0 lies at the middle of the box up to rounding. For box 2 this is
      // (2 + 0.5) * 0.25 = 0.625.
      for (unsigned k = 0; k < D; ++k) centre[k] = (T(cc[k]) + T(0.5)) * h;
      expected += inverse_distance<T, D>(target[i], centre) * W[c][0];
    }
    EXPECT_NEAR(ans[i], expected, 10 * tolerance<T>() * std::fabs(expected)) << "target " << i;
  }
}

TYPED_TEST(FmmCore, M2PAtLevelsZeroAndOneLeavesAnsAndTwiceAddsTwice) {
  CASE_TYPES;
  Z z;
  CallLog<T, D> log;
  install_logging_kernel(z, log, inverse_distance<T, D>);
  const PointSet nodes = node_list(z);
  const PointSet target = random_points<T, D>(10, Point{}, T(1), 170);
  const std::vector<T> start = random_values<T>(target.size(), 171);
  for (unsigned m : {1u, 2u}) {
    std::vector<T> ans = start;
    z.M2P(target, m, Point{}, T(1), nodes,
          BoxWeights(ipow(m, D), std::vector<T>(nodes.size(), T(1))), ans);
    EXPECT_EQ(ans, start) << "m " << m;
  }
  // An unchanged ans could also come from adding zeros; the empty log shows that the kernel was
  // not called at all.
  EXPECT_TRUE(log.calls.empty());
  const BoxWeights W = random_boxes<T>(ipow(4, D), nodes.size(), 172);
  std::vector<T> once(target.size(), T(0)), twice(target.size(), T(0));
  z.M2P(target, 4, Point{}, T(1), nodes, W, once);
  z.M2P(target, 4, Point{}, T(1), nodes, W, twice);
  z.M2P(target, 4, Point{}, T(1), nodes, W, twice);
  for (std::size_t i = 0; i < target.size(); ++i)
    EXPECT_NEAR(twice[i], 2 * once[i], tolerance<T>() * std::fabs(once[i]))
        << "target " << i;
}

TYPED_TEST(FmmCore, M2PRefusesWrongSizesBeforeAddingAnything) {
  CASE_TYPES;
  Z z;
  const PointSet nodes = node_list(z);
  const PointSet target = random_points<T, D>(4, Point{}, T(1), 180);
  BoxWeights W(ipow(4, D), std::vector<T>(nodes.size(), T(1)));
  std::vector<T> ans(4, T(3));
  std::vector<T> short_ans(3, T(3));
  // Four targets but room for three results, which would be a write past the end.
  EXPECT_THROW(z.M2P(target, 4, Point{}, T(1), nodes, W, short_ans), std::invalid_argument);
  // The weights are for 4 boxes per side, so the count for m = 2 does not match.
  EXPECT_THROW(z.M2P(target, 2, Point{}, T(1), nodes, W, ans), std::invalid_argument);
  EXPECT_THROW(z.M2P(target, 0, Point{}, T(1), nodes, BoxWeights{}, ans), std::invalid_argument);
  // The weights fit m = 5 exactly, so the odd side is the only possible reason for refusal.
  BoxWeights odd(ipow(5, D), std::vector<T>(nodes.size(), T(1)));
  EXPECT_THROW(z.M2P(target, 5, Point{}, T(1), nodes, odd, ans), std::invalid_argument);
  PointSet far = target;
  far[3][D - 1] = T(-5);  // below the grid: no box; checked before any target is summed
  EXPECT_THROW(z.M2P(far, 4, Point{}, T(1), nodes, W, ans), std::invalid_argument);
  W.back().push_back(T(1));
  EXPECT_THROW(z.M2P(target, 4, Point{}, T(1), nodes, W, ans), std::invalid_argument);
  // Checks all refused calls at once; a partly summed target would no longer be exactly 3.
  EXPECT_EQ(ans, std::vector<T>(4, T(3)));
  EXPECT_EQ(short_ans, std::vector<T>(3, T(3)));
}

}  // namespace
