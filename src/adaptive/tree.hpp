// The adaptive 2^D-tree of "adaptive_fmm": the bounding cube is the root,
// and a box is split into its 2^D children while it holds more than
// `leaf_size` sources or targets. Only children that hold points are made, so
// empty space costs nothing. Boxes are stored level by level (breadth
// first), the children of a box next to each other, and the points are
// reordered so that the sources (and the targets) of every box, leaf or not,
// form one contiguous range.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../base/unfilled_vector.hpp"
#include "../core/parallel_for.hpp"

namespace zorlo {
namespace adaptive {

// A half-open range of reordered points.
struct Range {
  std::size_t begin = 0, end = 0;
  std::size_t size() const { return end - begin; }
};

template <unsigned D>
struct TreeBox {
  int level = 0;
  std::array<std::uint64_t, D> index{};  // position on its level, per axis
  std::uint32_t parent = 0;              // the root is its own parent
  std::uint32_t first_child = 0;         // children are first_child ..
  std::uint32_t child_count = 0;         // .. first_child + child_count - 1
  Range sources, targets;

  bool is_leaf() const { return child_count == 0; }
};

template <typename T, unsigned D>
class AdaptiveTree {
 public:
  using Point = std::array<T, D>;
  using Points = std::vector<Point>;

  // The depth a box may reach. A box of side h is placed to within a few
  // ulps of its coordinates; keeping h above 2^(digits / 2) of those ulps
  // keeps that far below any interpolation error. Everywhere in the cube
  // this holds down to level digits / 2 of T. Near the origin of space,
  // where T's ulps are finer (the core of a cluster centred there), a box
  // may go on while its side stays as many ulps of its own coordinates,
  // and of the cube's in the double coordinates that place points in boxes.
  static constexpr int kMaxLevel = std::numeric_limits<T>::digits / 2;
  static constexpr int kMaxDeepLevel = 60;

  // Level by level, on the solve's threads: the boxes of a level that split
  // are partitioned together, a large box in chunks of its points, each
  // chunk's points placed after those of the chunks before it (a stable
  // counting sort whatever the chunks), so the tree is that of splitting the
  // boxes one by one, for every thread count.
  AdaptiveTree(const SolveSettings<T, D>& settings, const Points& target, const Points& source,
               const Point& origin, T length, std::size_t leaf_size)
      : origin_(origin), length_(length) {
    scaled_targets_ = scale(settings, target);
    scaled_sources_ = scale(settings, source);
    target_order_ = input_order(settings, target.size());
    source_order_ = input_order(settings, source.size());
    TreeBox<D> root;
    root.sources = {0, source.size()};
    root.targets = {0, target.size()};
    boxes_.push_back(root);
    level_begin_.push_back(0);
    std::vector<std::uint32_t> splitting;
    SplitScratch work;
    for (std::size_t first = 0; first < boxes_.size();) {
      const std::size_t last = boxes_.size();
      splitting.clear();
      for (std::size_t b = first; b < last; ++b) {
        const TreeBox<D>& box = boxes_[b];
        if (std::max(box.sources.size(), box.targets.size()) <= leaf_size) continue;
        if (!may_split(box) || all_coincident(box)) continue;
        splitting.push_back(static_cast<std::uint32_t>(b));
      }
      split_level(settings, splitting, work);
      if (boxes_.size() > last) level_begin_.push_back(last);
      first = last;
    }
    level_begin_.push_back(boxes_.size());
  }

  // The tree of the same points for a leaf size of at least `finer`'s, made
  // from `finer` without placing the points again: the same boxes as a build
  // down to its leaves, whose ranges are those of `finer`. In a build the
  // points of every box stay in input order (each split is a stable sort),
  // so the points of a leaf that `finer` split are put back in that order.
  AdaptiveTree(AdaptiveTree&& finer, std::size_t leaf_size) : AdaptiveTree(std::move(finer)) {
    std::vector<TreeBox<D>> fine;
    fine.swap(boxes_);
    std::vector<std::uint32_t> fine_index{0};
    boxes_.push_back(fine[0]);
    level_begin_.assign(1, 0);
    // Breadth first as a build: the kept children of a box are those of the
    // finer tree, in their order.
    for (std::size_t b = 0; b < boxes_.size(); ++b) {
      if (boxes_[b].level != boxes_[level_begin_.back()].level) level_begin_.push_back(b);
      const TreeBox<D>& original = fine[fine_index[b]];
      boxes_[b].first_child = 0;
      boxes_[b].child_count = 0;
      if (original.is_leaf()) continue;
      if (std::max(original.sources.size(), original.targets.size()) <= leaf_size) {
        restore_input_order(source_order_, scaled_sources_, original.sources);
        restore_input_order(target_order_, scaled_targets_, original.targets);
        continue;
      }
      boxes_[b].first_child = static_cast<std::uint32_t>(boxes_.size());
      boxes_[b].child_count = original.child_count;
      for (std::uint32_t c = original.first_child; c < original.first_child + original.child_count;
           ++c) {
        boxes_.push_back(fine[c]);
        boxes_.back().parent = static_cast<std::uint32_t>(b);
        fine_index.push_back(c);
      }
    }
    level_begin_.push_back(boxes_.size());
  }

  const std::vector<TreeBox<D>>& boxes() const { return boxes_; }
  std::size_t box_count() const { return boxes_.size(); }
  // Levels 0 .. levels() - 1 hold boxes level_begin(l) .. level_begin(l + 1) - 1.
  int levels() const { return static_cast<int>(level_begin_.size()) - 1; }
  std::size_t level_begin(int level) const { return level_begin_[static_cast<std::size_t>(level)]; }

  // Reordered point r is input point order[r].
  const UnfilledVector<std::size_t>& target_order() const { return target_order_; }
  const UnfilledVector<std::size_t>& source_order() const { return source_order_; }

  // Side of the boxes of a level.
  T side(int level) const { return static_cast<T>(std::ldexp(double(length_), -level)); }

  // The coordinate of reordered point r in its box on `level` (index `box`),
  // mapped to [-1, 1] per axis.
  Point target_reference(std::size_t r, const TreeBox<D>& box) const {
    return reference(scaled_targets_[r], box);
  }
  Point source_reference(std::size_t r, const TreeBox<D>& box) const {
    return reference(scaled_sources_[r], box);
  }

  // A kernel of x - y alone may be evaluated in the frame of a box: the
  // coordinates less that box's lower corner, each to the precision of T
  // relative to itself wherever the box lies. Differences of two points
  // farther apart than the points' rounding in space (a node from the points
  // around its box) then keep that precision, which positions in space
  // would lose to the rounding of the node's place.
  Point target_in_frame(std::size_t r, const TreeBox<D>& frame) const {
    return in_frame(scaled_targets_[r], frame);
  }
  Point source_in_frame(std::size_t r, const TreeBox<D>& frame) const {
    return in_frame(scaled_sources_[r], frame);
  }
  // The reference point `u` of `box` in the frame of `frame`. The boxes'
  // corners in units of the cube, index / 2^level, and their difference are
  // exact (dyadic numbers of at most 26 bits: may_split keeps every side
  // above 2^-26 of the cube's), so only the sum and the product by L round.
  Point position_in_frame(const TreeBox<D>& box, const Point& u, const TreeBox<D>& frame) const {
    const double L = double(length_);
    Point x;
    for (unsigned k = 0; k < D; ++k) {
      const double corners = std::ldexp(double(box.index[k]), -box.level) -
                             std::ldexp(double(frame.index[k]), -frame.level);
      x[k] = static_cast<T>(
          (corners + std::ldexp((double(u[k]) + 1.0) * 0.5, -box.level)) * L);
    }
    return x;
  }

  // Where a reference point `u` of a box lies in space, rounded once: the
  // box's corner, origin + (index / 2^level) L, is formed exactly (an fma for
  // the product, a two-sum for the sum), so that a node of a deep box far
  // from the origin lies where the reference coordinates of its box's
  // points place it. index / 2^level is exact and at most 1, so nothing
  // overflows near the top of the range.
  Point position(const TreeBox<D>& box, const Point& u) const {
    const double L = double(length_);
    Point x;
    for (unsigned k = 0; k < D; ++k) {
      const double share = std::ldexp(double(box.index[k]), -box.level);
      const double corner = share * L;
      const double corner_error = std::fma(share, L, -corner);
      const double within = std::ldexp((double(u[k]) + 1.0) * 0.5, -box.level) * L;
      const double origin = double(origin_[k]);
      const double s = origin + corner;
      const double origin_part = s - corner;
      const double error = (origin - origin_part) + (corner - (s - origin_part));
      x[k] = static_cast<T>(s + (error + (corner_error + within)));
    }
    return x;
  }

 private:
  // A coordinate in units of the cube's side, from 0 to 1, as the unevaluated
  // sum high + low: about 106 bits, so that a box on any level places a
  // point in it to the precision of double wherever the box lies in the
  // cube. A single double holds the place of a point only to 2^-53 of the
  // cube, which in a deep box far from the cube's origin is a large part of
  // the box; for float it is enough, the boxes ending at 2^-26 of the cube
  // (may_split), so its offsets keep no low part and move half the bytes.
  struct ExactOffset {
    double high, low;
    bool operator!=(const ExactOffset& other) const {
      return high != other.high || low != other.low;
    }
  };
  struct FloatOffset {
    double high;
    static constexpr double low = 0;
    bool operator!=(const FloatOffset& other) const { return high != other.high; }
  };
  using Offset = std::conditional_t<sizeof(T) == sizeof(float), FloatOffset, ExactOffset>;
  using Scaled = std::array<Offset, D>;

  // (x - origin) / L without a rounding that matters: the difference exactly
  // as a sum of two doubles (Knuth's two-sum), then the quotient of the
  // larger part and the exact remainder of that division (an fma), which the
  // smaller part joins.
  static Offset offset(double x, double origin, double L) {
    if constexpr (sizeof(T) == sizeof(float)) {
      return {(x - origin) / L};
    } else {
      const double s = x - origin;
      const double x_part = s + origin;
      const double error = (x - x_part) + (-origin - (s - x_part));
      const double high = s / L;
      const double remainder = std::fma(-high, L, s);
      return {high, (remainder + error) / L};
    }
  }

  UnfilledVector<Scaled> scale(const SolveSettings<T, D>& settings, const Points& points) const {
    UnfilledVector<Scaled> scaled(points.size());
    const double L = double(length_);
    parallel_for(settings, points.size(), kChunk,
                 [&](const KernelEvaluator<T, D>&, unsigned, std::size_t begin, std::size_t end) {
                   for (std::size_t i = begin; i < end; ++i) {
                     for (unsigned k = 0; k < D; ++k) {
                       scaled[i][k] = offset(double(points[i][k]), double(origin_[k]), L);
                     }
                   }
                 });
    return scaled;
  }

  static UnfilledVector<std::size_t> input_order(const SolveSettings<T, D>& settings,
                                                 std::size_t count) {
    UnfilledVector<std::size_t> order(count);
    parallel_for(settings, count, kChunk,
                 [&](const KernelEvaluator<T, D>&, unsigned, std::size_t begin, std::size_t end) {
                   for (std::size_t i = begin; i < end; ++i) order[i] = i;
                 });
    return order;
  }

  Point in_frame(const Scaled& q, const TreeBox<D>& frame) const {
    const double L = double(length_);
    Point x;
    for (unsigned k = 0; k < D; ++k) {
      const double corner = std::ldexp(double(frame.index[k]), -frame.level);
      x[k] = static_cast<T>(((q[k].high - corner) + q[k].low) * L);
    }
    return x;
  }

  // The multiplication by the power of two 2^level and the subtraction of
  // the box index (Sterbenz: the two lie within a box of each other) are
  // exact, so only the last sum rounds.
  Point reference(const Scaled& q, const TreeBox<D>& box) const {
    Point u;
    for (unsigned k = 0; k < D; ++k) {
      const double inside = (std::ldexp(q[k].high, box.level) - double(box.index[k])) +
                            std::ldexp(q[k].low, box.level);
      u[k] = static_cast<T>(std::min(1.0, std::max(-1.0, 2.0 * inside - 1.0)));
    }
    return u;
  }

  // The child position (bit k for axis k, first axis most significant) of a
  // point of a box on the box's next level.
  // `children_per_side` is 2^(level + 1), a power of two, so the product is
  // exact; where it is a whole number, the low part decides the side.
  static unsigned child_of(const Scaled& q, const TreeBox<D>& box, double children_per_side) {
    unsigned e = 0;
    for (unsigned k = 0; k < D; ++k) {
      const double scaled = q[k].high * children_per_side;
      double cell = std::floor(scaled);
      if (cell == scaled && q[k].low < 0) cell -= 1.0;
      const double at = cell - 2.0 * double(box.index[k]);
      e = (e << 1) | (at >= 1.0 ? 1u : 0u);
    }
    return e;
  }

  // Whether every point of a box lies at one place: splitting cannot part
  // them, so the box stays a leaf.
  bool all_coincident(const TreeBox<D>& box) const {
    const Scaled* first = nullptr;
    auto same = [&first](const Scaled& q) {
      if (!first) first = &q;
      for (unsigned k = 0; k < D; ++k)
        if (q[k] != (*first)[k]) return false;
      return true;
    };
    for (std::size_t r = box.sources.begin; r < box.sources.end; ++r)
      if (!same(scaled_sources_[r])) return false;
    for (std::size_t r = box.targets.begin; r < box.targets.end; ++r)
      if (!same(scaled_targets_[r])) return false;
    return true;
  }

  // Sorts one range of points (their order and scaled coordinates) by input index.
  void restore_input_order(UnfilledVector<std::size_t>& order, UnfilledVector<Scaled>& scaled,
                           Range range) {
    std::vector<std::pair<std::size_t, Scaled>> points(range.size());
    for (std::size_t i = 0; i < range.size(); ++i) {
      points[i] = {order[range.begin + i], scaled[range.begin + i]};
    }
    std::sort(points.begin(), points.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < range.size(); ++i) {
      order[range.begin + i] = points[i].first;
      scaled[range.begin + i] = points[i].second;
    }
  }

  bool may_split(const TreeBox<D>& box) const {
    if (box.level < kMaxLevel) return true;
    if (box.level >= kMaxDeepLevel) return false;
    const double L = double(length_);
    const double child_side = std::ldexp(L, -(box.level + 1));
    double magnitude = 0;
    for (unsigned k = 0; k < D; ++k) {
      const double low = double(origin_[k]) + std::ldexp(double(box.index[k]), -box.level) * L;
      magnitude = std::max({magnitude, std::abs(low), std::abs(low + 2 * child_side)});
    }
    const double margin = std::ldexp(1.0, std::numeric_limits<T>::digits / 2);
    const double placed = std::max(magnitude * double(std::numeric_limits<T>::epsilon()),
                                   double(std::numeric_limits<T>::min()));
    const double scaled = L * std::numeric_limits<double>::epsilon();
    return child_side >= margin * placed &&
           child_side >= std::ldexp(1.0, std::numeric_limits<double>::digits / 2) * scaled;
  }

  // A chunk of the points of one box being split: its sources (or targets)
  // [begin, end), and where each child's part of them goes.
  struct Chunk {
    bool sources;
    std::uint32_t box;  // index into the level's boxes being split
    std::size_t begin, end;
    std::array<std::size_t, (1u << D)> next;
  };

  // The level being split: its chunks, the child position of every point,
  // each box's children's starts (sources, then targets) and the points in
  // their new places (sources, then targets). Freed with the build.
  struct SplitScratch {
    std::vector<Chunk> chunks;
    UnfilledVector<unsigned char> source_child, target_child;
    std::vector<std::array<std::size_t, (1u << D) + 1>> starts;
    std::array<UnfilledVector<std::size_t>, 2> order_scratch;
    std::array<UnfilledVector<Scaled>, 2> scaled_scratch;
  };

  // Splits the boxes `splitting` (in order) into the children that hold
  // points, appended in that order.
  void split_level(const SolveSettings<T, D>& settings,
                   const std::vector<std::uint32_t>& splitting, SplitScratch& work) {
    constexpr unsigned children = 1u << D;
    if (splitting.empty()) return;
    work.chunks.clear();
    for (std::size_t i = 0; i < splitting.size(); ++i) {
      const TreeBox<D>& box = boxes_[splitting[i]];
      for (const bool sources : {true, false}) {
        const Range range = sources ? box.sources : box.targets;
        for (std::size_t begin = range.begin; begin < range.end; begin += kChunk) {
          work.chunks.push_back({sources, static_cast<std::uint32_t>(i), begin,
                             std::min(range.end, begin + kChunk), {}});
        }
      }
    }
    work.source_child.resize(scaled_sources_.size());
    work.target_child.resize(scaled_targets_.size());
    // The child of every point and the count of each chunk's points per child.
    parallel_for(settings, work.chunks.size(), 1,
                 [&](const KernelEvaluator<T, D>&, unsigned, std::size_t begin, std::size_t end) {
                   for (std::size_t c = begin; c < end; ++c) {
                     Chunk& chunk = work.chunks[c];
                     const TreeBox<D>& box = boxes_[splitting[chunk.box]];
                     const UnfilledVector<Scaled>& scaled =
                         chunk.sources ? scaled_sources_ : scaled_targets_;
                     UnfilledVector<unsigned char>& child =
                         chunk.sources ? work.source_child : work.target_child;
                     const double children_per_side = std::ldexp(1.0, box.level + 1);
                     chunk.next.fill(0);
                     for (std::size_t r = chunk.begin; r < chunk.end; ++r) {
                       child[r] = static_cast<unsigned char>(
                           child_of(scaled[r], box, children_per_side));
                       ++chunk.next[child[r]];
                     }
                   }
                 });
    // Per box and point set, where each child's part starts; per chunk,
    // where its points of each child go.
    // A set with no points in a box gives children empty ranges at its start.
    work.starts.resize(2 * splitting.size());
    for (std::size_t i = 0; i < splitting.size(); ++i) {
      work.starts[2 * i].fill(boxes_[splitting[i]].sources.begin);
      work.starts[2 * i + 1].fill(boxes_[splitting[i]].targets.begin);
    }
    for (std::size_t c = 0; c < work.chunks.size();) {
      const Chunk& head = work.chunks[c];
      const TreeBox<D>& box = boxes_[splitting[head.box]];
      std::size_t after = c;
      std::array<std::size_t, children> count{};
      for (; after < work.chunks.size() && work.chunks[after].box == head.box &&
             work.chunks[after].sources == head.sources;
           ++after) {
        for (unsigned e = 0; e < children; ++e) count[e] += work.chunks[after].next[e];
      }
      std::array<std::size_t, children + 1>& start = work.starts[2 * head.box + (head.sources ? 0 : 1)];
      start[0] = (head.sources ? box.sources : box.targets).begin;
      for (unsigned e = 0; e < children; ++e) start[e + 1] = start[e] + count[e];
      std::array<std::size_t, children> next;
      for (unsigned e = 0; e < children; ++e) next[e] = start[e];
      for (; c < after; ++c) {
        for (unsigned e = 0; e < children; ++e) {
          const std::size_t here = work.chunks[c].next[e];
          work.chunks[c].next[e] = next[e];
          next[e] += here;
        }
      }
    }
    // The points to their places, then back.
    work.order_scratch[0].resize(source_order_.size());
    work.order_scratch[1].resize(target_order_.size());
    work.scaled_scratch[0].resize(scaled_sources_.size());
    work.scaled_scratch[1].resize(scaled_targets_.size());
    parallel_for(settings, work.chunks.size(), 1,
                 [&](const KernelEvaluator<T, D>&, unsigned, std::size_t begin, std::size_t end) {
                   for (std::size_t c = begin; c < end; ++c) {
                     Chunk chunk = work.chunks[c];
                     const unsigned set = chunk.sources ? 0 : 1;
                     const UnfilledVector<std::size_t>& order =
                         chunk.sources ? source_order_ : target_order_;
                     const UnfilledVector<Scaled>& scaled =
                         chunk.sources ? scaled_sources_ : scaled_targets_;
                     const UnfilledVector<unsigned char>& child =
                         chunk.sources ? work.source_child : work.target_child;
                     for (std::size_t r = chunk.begin; r < chunk.end; ++r) {
                       const std::size_t to = chunk.next[child[r]]++;
                       work.order_scratch[set][to] = order[r];
                       work.scaled_scratch[set][to] = scaled[r];
                     }
                   }
                 });
    parallel_for(settings, work.chunks.size(), 1,
                 [&](const KernelEvaluator<T, D>&, unsigned, std::size_t begin, std::size_t end) {
                   for (std::size_t c = begin; c < end; ++c) {
                     const Chunk& chunk = work.chunks[c];
                     const unsigned set = chunk.sources ? 0 : 1;
                     UnfilledVector<std::size_t>& order =
                         chunk.sources ? source_order_ : target_order_;
                     UnfilledVector<Scaled>& scaled =
                         chunk.sources ? scaled_sources_ : scaled_targets_;
                     std::copy(work.order_scratch[set].begin() + chunk.begin,
                               work.order_scratch[set].begin() + chunk.end, order.begin() + chunk.begin);
                     std::copy(work.scaled_scratch[set].begin() + chunk.begin,
                               work.scaled_scratch[set].begin() + chunk.end,
                               scaled.begin() + chunk.begin);
                   }
                 });
    for (std::size_t i = 0; i < splitting.size(); ++i) {
      const std::uint32_t b = splitting[i];
      const TreeBox<D> box = boxes_[b];
      const auto& source_start = work.starts[2 * i];
      const auto& target_start = work.starts[2 * i + 1];
      if (boxes_.size() + children > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("adaptive_fmm: the tree needs more than 2^32 - 1 boxes");
      }
      boxes_[b].first_child = static_cast<std::uint32_t>(boxes_.size());
      for (unsigned e = 0; e < children; ++e) {
        TreeBox<D> child;
        child.sources = {source_start[e], source_start[e + 1]};
        child.targets = {target_start[e], target_start[e + 1]};
        if (child.sources.size() == 0 && child.targets.size() == 0) continue;
        child.level = box.level + 1;
        child.parent = b;
        for (unsigned k = 0; k < D; ++k) {
          child.index[k] = 2 * box.index[k] + ((e >> (D - 1 - k)) & 1u);
        }
        boxes_.push_back(child);
        ++boxes_[b].child_count;
      }
    }
  }

  Point origin_;
  T length_;
  UnfilledVector<Scaled> scaled_targets_, scaled_sources_;  // in tree order
  UnfilledVector<std::size_t> target_order_, source_order_;
  std::vector<TreeBox<D>> boxes_;
  std::vector<std::size_t> level_begin_;
  // Points per chunk of the partitions.
  static constexpr std::size_t kChunk = 16384;
};

}  // namespace adaptive
}  // namespace zorlo
