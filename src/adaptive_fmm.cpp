// The "adaptive_fmm" solver and its engine (adaptive_fmm.hpp).
#include "adaptive_fmm.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "batched_transfer.hpp"
#include "fast_inverse_distance.hpp"
#include "gemm.hpp"
#include "interpolation.hpp"
#include "math.hpp"
#include "solver_limits.hpp"
#include "threads.hpp"
#include "timing.hpp"
#include "zorlo.hpp"

namespace zorlo {
namespace adaptive {

namespace {

// Work handed to one thread at a time.
constexpr std::size_t kBoxChunk = 16;
// This is both the longest run given to a worker in translate_by_offset and the row count of its
// scratch blocks, so no run may be longer than this.
constexpr std::size_t kPairRun = 512;

// Offsets between same-size boxes of a far list: -3 .. 3 per axis, in
// base 7 with the last axis least significant.
template <unsigned D>
constexpr std::size_t kOffsets = D == 1 ? 7 : D == 2 ? 49 : 343;

template <unsigned D>
std::size_t offset_index(const TreeBox<D>& to, const TreeBox<D>& from) {
  std::size_t o = 0;
  for (unsigned k = 0; k < D; ++k) {
    // Both indices are made signed before the subtraction so that a negative difference cannot
    // wrap. Each difference must lie in -3 .. 3, or the result collides with another offset or
    // passes the end of the table. In 2D, a source box at (-1, +2) from the target gives 2, then 2
    // * 7 + 5 = 19.
    o = o * 7 + static_cast<std::size_t>(std::int64_t(from.index[k]) - std::int64_t(to.index[k]) + 3);
  }
  return o;
}

// The position of a box among its parent's children, first axis most
// significant (the order of the transfer tables).
template <unsigned D>
std::size_t child_position(const TreeBox<D>& box) {
  std::size_t e = 0;
  // The low bit of an index tells which half of the parent the box takes on that axis. In 3D, odd,
  // even and odd indices give binary 101, the sixth table.
  for (unsigned k = 0; k < D; ++k) e = (e << 1) | (box.index[k] & 1u);
  return e;
}

// y += A x for an N x N row-major A, term by term in order.
template <typename T>
void add_matvec(std::size_t N, const T* A, const T* x, T* y) {
  for (std::size_t r = 0; r < N; ++r) {
    const T* row = A + r * N;
    // The sum starts from the value already in y, so the contributions of several source boxes
    // pile up over successive calls.
    T sum = y[r];
    for (std::size_t s = 0; s < N; ++s) sum += row[s] * x[s];
    y[r] = sum;
  }
}

// A single transfer goes through the batch routine with one source and one destination pointer;
// the result is added to what `to` holds.
template <typename T>
void add_transfer(std::size_t N, const T* table, const T* from, T* to) {
  add_transfer_batch<T>(N, table, &from, &to, 1);
}

// The nodes per box, once the multipole and local weights of every box and
// the two transfer tables (2^D matrices of nodes^2 each) are known to fit.
template <typename T, unsigned D>
std::size_t checked_node_count(std::size_t boxes, unsigned int poly_ord) {
  const std::uint64_t N = limits::check_level_size<T, D>(boxes, poly_ord, 2.0);
  // The product is formed in double so that a large N cannot wrap an integer. With D = 3, N = 64
  // and 8-byte values it is 2 * 8 * 64 * 64 * 8 = 524288 bytes. When the usable memory is reported
  // as 0 the limit is not applied.
  const double table_bytes = 2.0 * double(1u << D) * double(N) * double(N) * sizeof(T);
  const std::uint64_t usable = usable_memory_bytes();
  if (usable > 0 && table_bytes > double(usable)) throw std::bad_alloc();
  return static_cast<std::size_t>(N);
}

}  // namespace

std::size_t default_leaf_size(unsigned D, unsigned int poly_ord, bool default_kernel) {
  // The default kernel's near field runs on the vector units, so its leaves
  // can hold more points before the near field outweighs the translations.
  const double nodes = std::pow(double(poly_ord) + 1.0, double(D));
  // For order 3 in 3D there are 64 nodes, so a leaf holds 128 points with the default kernel and
  // 64 with another. In 2D the 16 nodes give 32 either way, because of the lower bound. The upper
  // bound lets adaptive_fmm keep the result in an int.
  const double size = default_kernel ? 2.0 * nodes : nodes;
  return static_cast<std::size_t>(std::min(std::max(size, 32.0), double(INT_MAX)));
}

// Builds everything that does not depend on the weights: tree, interaction lists, transfer tables,
// points in tree order and the lists of leaves with work. Members are initialised in the order the
// class declares them, whatever the order here; N_ reads tree_ and lists_ reads both, so the class
// must declare tree_, then N_, then lists_.
template <typename T, unsigned D>
AdaptiveFmm<T, D>::AdaptiveFmm(const SolveSettings<T, D>& settings, const Points& target,
                               const Points& source, const Point& origin, T length,
                               std::size_t leaf_size)
    : settings_(settings),
      tree_(target, source, origin, length, leaf_size),
      N_(checked_node_count<T, D>(tree_.box_count(), settings.poly_ord)),
      nodes_(interpolation::node_list<T, D>(static_cast<int>(settings.poly_ord) + 1)),
      lists_(tree_, N_,
             CostModel{settings.kernel.is_default() ? 16.0 : 64.0,
                       settings.kernel.is_default() || settings.trans_sym_flag == 1}),
      shared_translations_(settings.kernel.is_default() || settings.trans_sym_flag == 1) {
  const int n = static_cast<int>(settings.poly_ord) + 1;
  m2m_table_ = interpolation::transfer_table<T, D>("M2M", n, nodes_, true);
  l2l_table_ = interpolation::transfer_table<T, D>("L2L", n, nodes_, false);
  targets_.resize(target.size());
  sources_.resize(source.size());
  // The points are stored in tree order so that a box's range names one contiguous run of them.
  // The orders map a sorted place to the caller's index, and apply uses the same maps for weights
  // and results.
  for (std::size_t r = 0; r < target.size(); ++r) targets_[r] = target[tree_.target_order()[r]];
  for (std::size_t r = 0; r < source.size(); ++r) sources_[r] = source[tree_.source_order()[r]];

  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  has_local_.assign(boxes.size(), 0);
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const TreeBox<D>& box = boxes[b];
    // A box has local weights if something is translated into it or if its parent has some to pass
    // down. The parent's flag is read here, so parents must come before their children in the box
    // array. Box 0 is the root and its parent is not looked at.
    has_local_[b] = !lists_.far[b].empty() || !lists_.to_local[b].empty() ||
                    (b != 0 && has_local_[box.parent]);
    // One leaf can enter both lists, or neither; the passes over leaves then visit just those that
    // hold the points they need.
    if (!box.is_leaf()) continue;
    if (box.targets.size() != 0) target_leaves_.push_back(static_cast<std::uint32_t>(b));
    if (box.sources.size() != 0) source_leaves_.push_back(static_cast<std::uint32_t>(b));
  }
}

template <typename T, unsigned D>
void AdaptiveFmm<T, D>::node_positions(const TreeBox<D>& box, Point* out) const {
  for (std::size_t j = 0; j < N_; ++j) out[j] = tree_.position(box, nodes_[j]);
}

// Runs the passes for one set of weights. Weights are first permuted to tree order and all working
// arrays are local to the call, so the engine itself is unchanged and can be applied again. The
// order matters: multipole weights must be complete on every level before translate, local weights
// must be fully translated before downward, and downward must end before evaluate_local.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::apply(const T* weight, T* ans, Times& times) const {
  const std::size_t boxes = tree_.box_count();
  std::vector<T> sorted_weight(sources_.size());
  for (std::size_t r = 0; r < sources_.size(); ++r) sorted_weight[r] = weight[tree_.source_order()[r]];
  std::vector<T> multipole(boxes * N_, T(0)), local(boxes * N_, T(0));
  std::vector<T> sums(targets_.size(), T(0));

  Clock::time_point start = Clock::now();
  interpolate_sources(sorted_weight, multipole);
  times["P2M"] += whole_milliseconds(start, Clock::now());

  start = Clock::now();
  gather_up(multipole);
  times["M2M"] += whole_milliseconds(start, Clock::now());

  start = Clock::now();
  translate(sorted_weight, multipole, local);
  times["M2L"] += whole_milliseconds(start, Clock::now());

  start = Clock::now();
  downward(local);
  times["L2L"] += whole_milliseconds(start, Clock::now());

  start = Clock::now();
  evaluate_local(local, sums);
  times["L2P"] += whole_milliseconds(start, Clock::now());

  start = Clock::now();
  // This pass needs the multipole weights as well, since some leaves evaluate another box's nodes
  // directly. It adds to the sums that evaluate_local left.
  sum_directly(sorted_weight, multipole, sums);
  times["P2P"] += whole_milliseconds(start, Clock::now());

  // Undoes the sorting: if target_order()[0] is 5, sums[0] goes to ans[5]. Values in ans are
  // overwritten, not added to.
  for (std::size_t r = 0; r < targets_.size(); ++r) ans[tree_.target_order()[r]] = sums[r];
}

// Spreads each source's weight over the nodes of its leaf: node j receives f[j] * weight, where f
// holds the interpolation weights at the source's place in the box. Each leaf owns a separate
// block of N values in multipole, so threads write without locks.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::interpolate_sources(const std::vector<T>& weight,
                                            std::vector<T>& multipole) const {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  const int n = static_cast<int>(settings_.poly_ord) + 1;
  const std::size_t N = N_;
  parallel_for(settings_, source_leaves_.size(), kBoxChunk,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 interpolation::NodeInterpolation<T, D> weights_of(n, nodes_, true);
                 std::vector<T> f(N);
                 for (std::size_t l = begin; l < end; ++l) {
                   const TreeBox<D>& box = boxes[source_leaves_[l]];
                   T* w = multipole.data() + source_leaves_[l] * N;
                   kernel.poll(box.sources.size() * N);
                   for (std::size_t r = box.sources.begin; r < box.sources.end; ++r) {
                     weights_of.evaluate(tree_.source_reference(r, box), f.data());
                     const T s = weight[r];
                     for (std::size_t j = 0; j < N; ++j) w[j] += f[j] * s;
                   }
                 }
               });
}

// Level by level upwards; a parent receives its children in order.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::gather_up(std::vector<T>& multipole) const {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  const std::size_t N = N_;
  // The deepest level has no children, so the loop starts one above it; with 5 levels it visits 3,
  // 2, 1, 0, and with one level it does nothing. A level must be finished before its parents read
  // it, which is why the parallel loop sits inside the level loop.
  for (int level = tree_.levels() - 2; level >= 0; --level) {
    const std::size_t first = tree_.level_begin(level);
    const std::size_t count = tree_.level_begin(level + 1) - first;
    parallel_for(settings_, count, kBoxChunk,
                 [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                     std::size_t end) {
                   for (std::size_t p = first + begin; p < first + end; ++p) {
                     const TreeBox<D>& box = boxes[p];
                     // A leaf already has its weights from interpolate_sources, and a box without
                     // sources keeps its zeros.
                     if (box.is_leaf() || box.sources.size() == 0) continue;
                     for (std::uint32_t c = box.first_child; c < box.first_child + box.child_count;
                          ++c) {
                       if (boxes[c].sources.size() == 0) continue;
                       kernel.poll(N * N);
                       // The table is picked by the child's index bits rather than by c -
                       // first_child, so the choice does not depend on how many children the box
                       // has. Only block p is written, and p belongs to one thread.
                       add_transfer(N, m2m_table_.data() + child_position(boxes[c]) * N * N,
                                    multipole.data() + c * N, multipole.data() + p * N);
                     }
                   }
                 });
  }
}

template <typename T, unsigned D>
void AdaptiveFmm<T, D>::translate(const std::vector<T>& weight, const std::vector<T>& multipole,
                                  std::vector<T>& local) const {
  // The default kernel is homogeneous, 1 / |h a| = (1 / |a|) / h, so its
  // matrices are made once for boxes of side 1 and scaled on every level.
  std::vector<std::vector<T>> unit_matrices(settings_.kernel.is_default() ? kOffsets<D> : 0);
  // On level 1 the indices are 0 or 1, so any two boxes touch or coincide, and no pair is far
  // enough apart to translate. The first such pairs can arise on level 2.
  for (int level = 2; level < tree_.levels(); ++level) {
    if (shared_translations_) {
      translate_by_offset(level, multipole, local, unit_matrices);
    } else {
      translate_per_pair(level, multipole, local);
    }
  }
  // Sources of larger leaves onto the nodes of the boxes that list them.
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  std::vector<std::uint32_t> receivers;
  // Collecting the receivers first gives the threads only boxes with work. Each box appears once,
  // so each worker writes its own blocks of local.
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    if (!lists_.to_local[b].empty()) receivers.push_back(static_cast<std::uint32_t>(b));
  }
  struct Scratch {
    Points nodes, sources;
    std::vector<T> weights;
  };
  std::vector<Scratch> scratch(settings_.threads);
  parallel_for(settings_, receivers.size(), 1,
               [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                   std::size_t end) {
                 Scratch& s = scratch[worker];
                 s.nodes.resize(N_);
                 for (std::size_t i = begin; i < end; ++i) {
                   const std::uint32_t b = receivers[i];
                   node_positions(boxes[b], s.nodes.data());
                   // Clearing keeps the capacity, so a worker's buffers stop growing once they
                   // have met its largest receiver.
                   s.sources.clear();
                   s.weights.clear();
                   for (const Range& range : lists_.to_local[b]) {
                     s.sources.insert(s.sources.end(), sources_.begin() + range.begin,
                                      sources_.begin() + range.end);
                     s.weights.insert(s.weights.end(), weight.begin() + range.begin,
                                      weight.begin() + range.end);
                   }
                   // The nodes of box b act as the targets, and the result goes on top of the
                   // local weights the far lists already left in that block.
                   fast_direct_sum<T, D>(kernel, s.nodes, s.sources, s.weights.data(),
                                         local.data() + b * N_);
                 }
               });
}

// The pairs of one offset as one matrix product, as in the uniform solver:
// Y += X M^T with the pairs' multipole weights as the rows of X and their
// local weights as the rows of Y. Within an offset every receiving box
// appears once, so runs of pairs go to the threads.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::translate_by_offset(int level, const std::vector<T>& multipole,
                                            std::vector<T>& local,
                                            std::vector<std::vector<T>>& unit_matrices) const {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  const std::size_t N = N_;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> by_offset(kOffsets<D>);
  bool any = false;
  for (std::size_t b = tree_.level_begin(level); b < tree_.level_begin(level + 1); ++b) {
    for (std::uint32_t c : lists_.far[b]) {
      by_offset[offset_index(boxes[b], boxes[c])].emplace_back(static_cast<std::uint32_t>(b), c);
      any = true;
    }
  }
  // Leaving here spares a level without far pairs the allocation of the scratch blocks.
  if (!any) return;
  const T h = tree_.side(level);
  // The matrix of one offset, transposed, for boxes of side `side`.
  auto make_matrix = [&](std::size_t o, T side, std::vector<T>& out) {
    Points target_node(N), source_node(N);
    std::array<int, D> t;
    std::size_t rest = o;
    // Undoes offset_index, last axis first: 19 in 2D gives 19 % 7 - 3 = 2 for the second axis,
    // then 2 - 3 = -1 for the first.
    for (unsigned k = D; k-- > 0;) {
      t[k] = static_cast<int>(rest % 7) - 3;
      rest /= 7;
    }
    for (std::size_t r = 0; r < N; ++r) {
      for (unsigned k = 0; k < D; ++k) {
        // Node coordinates refer to a box of side 2, hence the factor 0.5. The target box is
        // centred at zero and the source box at side * t, so only the offset matters; this is
        // valid because the kernel is taken to depend on x - y alone.
        target_node[r][k] = nodes_[r][k] * T(0.5) * side;
        source_node[r][k] = side * (static_cast<T>(t[k]) + nodes_[r][k] * T(0.5));
      }
    }
    std::vector<T> matrix(N * N);
    settings_.kernel.matrix(target_node.data(), N, source_node.data(), N, matrix.data());
    out.resize(N * N);
    for (std::size_t r = 0; r < N; ++r) {
      // The kernel matrix has targets as rows and sources as columns. The product has one pair per
      // row of X, so entry (r, s) must be stored at (s, r) for Y[p][r] to sum X[p][s] over s.
      for (std::size_t s = 0; s < N; ++s) out[s * N + r] = matrix[r * N + s];
    }
  };
  std::vector<T> transposed;
  struct Scratch {
    std::vector<T> multipole, local;
  };
  std::vector<Scratch> scratch(settings_.threads);
  for (Scratch& s : scratch) {
    s.multipole.resize(kPairRun * N);
    s.local.resize(kPairRun * N);
  }
  for (std::size_t o = 0; o < kOffsets<D>; ++o) {
    const auto& pairs = by_offset[o];
    if (pairs.empty()) continue;
    if (unit_matrices.empty()) {
      make_matrix(o, h, transposed);
    } else {
      // The outer test asks whether scaling is possible at all, this one whether the offset's unit
      // matrix has been made yet.
      if (unit_matrices[o].empty()) make_matrix(o, T(1), unit_matrices[o]);
      transposed.resize(N * N);
      // A box side of 0.25 turns a unit matrix into the level's matrix by a factor of 4. The
      // matrix is finished before the parallel loop starts, so the workers only read it.
      const T scale = T(1) / h;
      for (std::size_t i = 0; i < N * N; ++i) transposed[i] = unit_matrices[o][i] * scale;
    }
    parallel_for(settings_, pairs.size(), kPairRun,
                 [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t first,
                     std::size_t last) {
                   std::vector<T>& X = scratch[worker].multipole;
                   std::vector<T>& Y = scratch[worker].local;
                   const std::size_t count = last - first;
                   for (std::size_t p = 0; p < count; ++p) {
                     const T* from = multipole.data() + pairs[first + p].second * N;
                     const T* to = local.data() + pairs[first + p].first * N;
                     std::copy(from, from + N, X.data() + p * N);
                     // The boxes of a run are scattered in memory, so their weights are packed
                     // into consecutive rows. Y is loaded with the present local weights because
                     // the product adds to it; starting from stale scratch would corrupt them.
                     std::copy(to, to + N, Y.data() + p * N);
                   }
                   gemm<T>(count, N, N, X.data(), N, transposed.data(), N, Y.data(), N);
                   for (std::size_t p = 0; p < count; ++p) {
                     // Writing whole rows back is correct only because a receiving box occurs once
                     // per offset. A second occurrence would overwrite the first one's
                     // contribution, or race with it in another run.
                     std::copy(Y.data() + p * N, Y.data() + (p + 1) * N,
                               local.data() + pairs[first + p].first * N);
                   }
                   kernel.poll(count * N * N);
                 });
  }
}

// A kernel that is not declared a function of x - y: one matrix per pair,
// from the nodes' places in space.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::translate_per_pair(int level, const std::vector<T>& multipole,
                                           std::vector<T>& local) const {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  const std::size_t N = N_;
  const std::size_t first = tree_.level_begin(level);
  struct Scratch {
    std::vector<T> matrix;
    Points target_node, source_node;
  };
  std::vector<Scratch> scratch(settings_.threads);
  for (Scratch& s : scratch) {
    s.matrix.resize(N * N);
    s.target_node.resize(N);
    s.source_node.resize(N);
  }
  // Work is divided by receiving box, so one thread alone updates a given block of local, however
  // long its far list is.
  parallel_for(settings_, tree_.level_begin(level + 1) - first, 1,
               [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                   std::size_t end) {
                 Scratch& s = scratch[worker];
                 for (std::size_t b = first + begin; b < first + end; ++b) {
                   if (lists_.far[b].empty()) continue;
                   // The target nodes stay the same for the whole far list and are computed once
                   // per box; the source nodes and the matrix are redone for each pair.
                   node_positions(boxes[b], s.target_node.data());
                   for (std::uint32_t c : lists_.far[b]) {
                     node_positions(boxes[c], s.source_node.data());
                     kernel.matrix(s.target_node.data(), N, s.source_node.data(), N,
                                   s.matrix.data());
                     add_matvec(N, s.matrix.data(), multipole.data() + c * N,
                                local.data() + b * N);
                     kernel.poll(N * N);
                   }
                 }
               });
}

// Passes local weights from parent to child, from the top down. Level 1 comes first because the
// root has no parent. A box adds its parent's weights to those translate gave it, and its parent's
// level must be finished by then, or the far contributions of higher boxes would be lost.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::downward(std::vector<T>& local) const {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  const std::size_t N = N_;
  for (int level = 1; level < tree_.levels(); ++level) {
    const std::size_t first = tree_.level_begin(level);
    const std::size_t count = tree_.level_begin(level + 1) - first;
    parallel_for(settings_, count, kBoxChunk,
                 [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                     std::size_t end) {
                   for (std::size_t c = first + begin; c < first + end; ++c) {
                     const TreeBox<D>& box = boxes[c];
                     // A box without targets has nobody to evaluate its local weights. A parent
                     // without the flag holds only zeros, so its transfer would add nothing.
                     if (box.targets.size() == 0 || !has_local_[box.parent]) continue;
                     kernel.poll(N * N);
                     add_transfer(N, l2l_table_.data() + child_position(box) * N * N,
                                  local.data() + box.parent * N, local.data() + c * N);
                   }
                 });
  }
}

// Evaluates each leaf's local weights at its targets, as the dot product of the N node values with
// the interpolation weights at the target's place in the box. Leaves have separate target ranges,
// so threads update sums without locks.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::evaluate_local(const std::vector<T>& local, std::vector<T>& sums) const {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  const int n = static_cast<int>(settings_.poly_ord) + 1;
  const std::size_t N = N_;
  parallel_for(settings_, target_leaves_.size(), kBoxChunk,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 interpolation::NodeInterpolation<T, D> weights_of(n, nodes_, false);
                 std::vector<T> f(N);
                 for (std::size_t l = begin; l < end; ++l) {
                   const std::uint32_t b = target_leaves_[l];
                   if (!has_local_[b]) continue;
                   const TreeBox<D>& box = boxes[b];
                   kernel.poll(box.targets.size() * N);
                   for (std::size_t r = box.targets.begin; r < box.targets.end; ++r) {
                     weights_of.evaluate(tree_.target_reference(r, box), f.data());
                     sums[r] += dot(static_cast<unsigned int>(N), local.data() + b * N, f.data());
                   }
                 }
               });
}

// One sweep per leaf over everything it sums directly: its near sources,
// the direct ranges of the leaf and of every box above it, and the nodes of
// the boxes it evaluates, weighted by their multipole weights.
template <typename T, unsigned D>
void AdaptiveFmm<T, D>::sum_directly(const std::vector<T>& weight,
                                     const std::vector<T>& multipole, std::vector<T>& sums) const {
  const std::vector<TreeBox<D>>& boxes = tree_.boxes();
  struct Scratch {
    Points targets, sources;
    std::vector<T> weights, acc;
  };
  std::vector<Scratch> scratch(settings_.threads);
  parallel_for(settings_, target_leaves_.size(), 1,
               [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                   std::size_t end) {
                 Scratch& s = scratch[worker];
                 for (std::size_t l = begin; l < end; ++l) {
                   const std::uint32_t b = target_leaves_[l];
                   const TreeBox<D>& box = boxes[b];
                   s.sources.clear();
                   s.weights.clear();
                   auto add_range = [&](const Range& range) {
                     s.sources.insert(s.sources.end(), sources_.begin() + range.begin,
                                      sources_.begin() + range.end);
                     s.weights.insert(s.weights.end(), weight.begin() + range.begin,
                                      weight.begin() + range.end);
                   };
                   for (const Range& range : lists_.near[b]) add_range(range);
                   // Climbs from the leaf to the root, since a range listed for a larger box
                   // applies to all targets below it. The test for box 0 comes after the ranges
                   // are added, so the root's own list is included and its parent is not followed.
                   for (std::uint32_t a = b;; a = boxes[a].parent) {
                     for (const Range& range : lists_.direct[a]) add_range(range);
                     if (a == 0) break;
                   }
                   // A listed box stands in as N_ point sources at its nodes, each with its
                   // multipole weight. Positions and weights are appended in step, which keeps
                   // entry i of one matched to entry i of the other.
                   for (std::uint32_t c : lists_.evaluate[b]) {
                     const std::size_t at = s.sources.size();
                     s.sources.resize(at + N_);
                     node_positions(boxes[c], s.sources.data() + at);
                     s.weights.insert(s.weights.end(), multipole.begin() + c * N_,
                                      multipole.begin() + (c + 1) * N_);
                   }
                   if (s.sources.empty()) continue;
                   s.targets.assign(targets_.begin() + box.targets.begin,
                                    targets_.begin() + box.targets.end);
                   // The accumulator starts from the current sums so that the share from
                   // evaluate_local survives the copy back.
                   s.acc.assign(sums.begin() + box.targets.begin, sums.begin() + box.targets.end);
                   fast_direct_sum<T, D>(kernel, s.targets, s.sources, s.weights.data(),
                                         s.acc.data());
                   std::copy(s.acc.begin(), s.acc.end(), sums.begin() + box.targets.begin);
                 }
               });
}

}  // namespace adaptive

// Checks the input, builds the engine and applies it once. The weight count is checked before the
// empty cases, so a mismatch throws even when there are no targets. No targets gives an empty
// answer and no sources gives zeros; both return before the order is checked or a tree is built.
template <typename T, unsigned D>
void ZORLO<T, D>::adaptive_fmm(const PointSet& target, const std::vector<T>& source_weight,
                               const PointSet& source, std::vector<T>& ans) {
  const SolveSettings<T, D> settings(*this);
  if (source_weight.size() != source.size()) {
    throw std::invalid_argument("adaptive_fmm: " + std::to_string(source_weight.size()) +
                                " weights for " + std::to_string(source.size()) +
                                " sources; the weight vector must hold one entry per source");
  }
  if (target.empty()) {
    ans.clear();
    return;
  }
  if (source.empty()) {
    ans.assign(target.size(), T(0));
    return;
  }
  limits::check_poly_ord(settings.poly_ord);
  const std::size_t leaf = leaf_size > 0 ? static_cast<std::size_t>(leaf_size)
                                         : adaptive::default_leaf_size(
                                               D, settings.poly_ord, settings.kernel.is_default());
  // A leaf_size of zero or less asks for the default, and the size chosen is stored in the member.
  // The cast is exact because default_leaf_size stays within INT_MAX.
  if (leaf_size <= 0) leaf_size = static_cast<int>(leaf);
  Point origin;
  T L;
  get_origin_and_length(target, source, origin, L);

  Clock::time_point start = Clock::now();
  const adaptive::AdaptiveFmm<T, D> engine(settings, target, source, origin, L, leaf);
  times["tree"] += whole_milliseconds(start, Clock::now());
  // Results are built apart from ans and swapped in at the end, so an exception from the engine
  // leaves ans as it was.
  std::vector<T> sums(target.size());
  engine.apply(source_weight.data(), sums.data(), times);
  ans.swap(sums);
}

// Without given weights each source counts as 1, and the weighted overload does the rest.
template <typename T, unsigned D>
void ZORLO<T, D>::adaptive_fmm(const PointSet& target, const PointSet& source,
                               std::vector<T>& ans) {
  const std::vector<T> unit_weight(source.size(), T(1));
  adaptive_fmm(target, unit_weight, source, ans);
}

// The template bodies live in this source file, so other code can link only to the combinations of
// T and D instantiated here. Both overloads need their own line.
#define ZORLO_INSTANTIATE_ADAPTIVE_FMM(T, D)                                             \
  template class adaptive::AdaptiveFmm<T, D>;                                            \
  template void ZORLO<T, D>::adaptive_fmm(const ZORLO<T, D>::PointSet&,                  \
                                          const std::vector<T>&,                         \
                                          const ZORLO<T, D>::PointSet&, std::vector<T>&); \
  template void ZORLO<T, D>::adaptive_fmm(const ZORLO<T, D>::PointSet&,                  \
                                          const ZORLO<T, D>::PointSet&, std::vector<T>&);
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_ADAPTIVE_FMM)

}  // namespace zorlo
