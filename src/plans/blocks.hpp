// The pieces plans are made of. A plan's apply moves k columns of values
// between column-major workspaces (rows x k, column c at data + c * rows) in
// phases of two kinds:
// - DenseBlocks: for every block, its out rows += V * its in rows, with one
//   dense matrix V per block: interpolation values (P2M, L2P), or kernel
//   values, kept while they fit in the plan's memory budget and otherwise
//   evaluated again at every apply: by the default kernel's sweep for one
//   column, else once per run of sources for all k columns. The default
//   kernel's values are those of its sweep (the fast one, or the formula's
//   in the blocks of "exact"; see grid/kernel_block_values.hpp) wherever they
//   come from, so its sums do not depend on what the budget kept either.
// - TransferStages: one N x N table applied to many weight vectors (M2M,
//   L2L, M2L by offset), by the solvers' add_transfer_batch.
// Within a phase every output row is written by one block or pair only, and
// every sum adds its terms in a fixed order, so results do not depend on the
// thread count or on k.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "../linalg/batched_transfer.hpp"
#include "../linalg/block_product.hpp"
#include "../core/direct_gradient_sum.hpp"
#include "../core/direct_sum.hpp"
#include "../kernels/fast_inverse_distance.hpp"
#include "../kernels/fast_inverse_distance_gradient.hpp"
#include "../grid/kernel_block_values.hpp"
#include "../core/kernel_eval.hpp"
#include "../tolerance/phase_seconds.hpp"
#include "../core/solve_settings.hpp"
#include "../core/parallel_for.hpp"

namespace zorlo {
namespace plan {

// Rows of a workspace as runs of consecutive rows, in order.
class Rows {
 public:
  Rows() = default;
  Rows(std::size_t first, std::size_t count) { add(first, count); }

  // Appends rows first .. first + count - 1.
  void add(std::size_t first, std::size_t count) {
    if (count == 0) return;
    if (!runs_.empty() && runs_.back().first + runs_.back().second == first) {
      runs_.back().second += count;
    } else {
      runs_.emplace_back(first, count);
    }
    size_ += count;
  }

  std::size_t size() const { return size_; }

  // visit(row, position) for every row, position counting from 0.
  template <typename Visit>
  void for_each(const Visit& visit) const {
    for_each(0, size_, visit);
  }

  // visit(row, position) for the rows at positions first .. first + count - 1.
  template <typename Visit>
  void for_each(std::size_t first, std::size_t count, const Visit& visit) const {
    const std::size_t last = first + count;
    std::size_t position = 0;
    for (const std::pair<std::size_t, std::size_t>& run : runs_) {
      if (position >= last) break;
      const std::size_t run_end = position + run.second;
      if (run_end > first) {
        const std::size_t from = std::max(first, position);
        const std::size_t to = std::min(last, run_end);
        for (std::size_t p = from; p < to; ++p) visit(run.first + (p - position), p);
      }
      position = run_end;
    }
  }

 private:
  std::vector<std::pair<std::size_t, std::size_t>> runs_;  // (first row, count)
  std::size_t size_ = 0;
};

// About what a block of DenseBlocks costs besides its values (its two row
// lists, their heap blocks and headers), and what each further run of rows
// costs: for counting a plan's bytes before it is built.
inline constexpr double kBlockBytes = 160;
inline constexpr double kRunBytes = 2 * sizeof(std::size_t);

template <typename T, unsigned D>
class DenseBlocks {
 public:
  using Points = std::vector<std::array<T, D>>;

  // by_formula: the default kernel's values by its formula, as "exact" sums
  // them, instead of by the fast sweep's arithmetic.
  explicit DenseBlocks(bool by_formula = false) : by_formula_(by_formula) {}

  // A block of given values, out.size() x in.size(), column-major.
  void add_values(Rows out, Rows in, std::vector<T> values) {
    if (out.size() == 0 || in.size() == 0) return;
    blocks_.push_back({std::move(out), std::move(in), std::move(values), false, false});
  }

  // A block of kernel values K(out point, in point). The gradients of a
  // near-field block (near_field) are those of the solvers' near field: with
  // the default kernel, its fast sweep's.
  void add_kernel(Rows out, Rows in, bool near_field = false) {
    if (out.size() == 0 || in.size() == 0) return;
    blocks_.push_back({std::move(out), std::move(in), {}, true, near_field});
  }

  // Evaluates and keeps the kernel values of the blocks, block after block,
  // while their bytes fit in `budget` (which shrinks by what is kept); the
  // others are evaluated at every apply. Points: the rows' positions.
  void keep_kernel_values(const SolveSettings<T, D>& settings, std::size_t& budget,
                          const Points& out_points, const Points& in_points) {
    std::vector<std::size_t> kept;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      Block& block = blocks_[b];
      if (!block.kernel) continue;
      const std::size_t bytes = block.out.size() * block.in.size() * sizeof(T);
      if (bytes / sizeof(T) / block.in.size() != block.out.size() || bytes > budget) continue;
      budget -= bytes;
      // Zeroed piece by piece between polls: one block may be hundreds of MB.
      const std::size_t values = block.out.size() * block.in.size();
      block.values.reserve(values);
      while (block.values.size() < values) {
        const std::size_t piece = std::min(kZeroedPiece, values - block.values.size());
        block.values.resize(block.values.size() + piece);
        settings.kernel.poll(piece);
      }
      kept.push_back(b);
    }
    std::vector<Scratch> scratch(settings.threads);
    parallel_for(settings, kept.size(), 1,
                 [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                     std::size_t end) {
                   for (std::size_t i = begin; i < end; ++i) {
                     Block& block = blocks_[kept[i]];
                     const std::size_t s = block.in.size();
                     for (std::size_t first = 0; first < s; first += chunk(block)) {
                       const std::size_t count = std::min(chunk(block), s - first);
                       evaluate(kernel, block, out_points, in_points, first, count,
                                scratch[worker], block.values.data() + first * block.out.size());
                     }
                   }
                 });
  }

  // The work of one column's apply in the units of its polls (pairs), and
  // its expected seconds: kept or given values read from memory, the other
  // kernel values evaluated at `kernel` times the default kernel's cost.
  double pairs() const {
    double pairs = 0;
    for (const Block& block : blocks_) pairs += double(block.out.size()) * double(block.in.size());
    return pairs;
  }
  double seconds(double kernel) const {
    double seconds = 0;
    for (const Block& block : blocks_) {
      const double pairs = double(block.out.size()) * double(block.in.size());
      seconds += pairs * (block.kernel && block.values.empty()
                              ? phase_seconds::kNearPair * kernel
                              : phase_seconds::kKeptValue);
    }
    return seconds;
  }

  // out rows += V in rows for every block, k columns; `in` and `out` are
  // column-major with in_rows and out_rows rows.
  void apply(const SolveSettings<T, D>& settings, const Points& out_points,
             const Points& in_points, const T* in, std::size_t in_rows, T* out,
             std::size_t out_rows, std::size_t k) const {
    std::vector<Scratch> scratch(settings.threads);
    parallel_for(settings, blocks_.size(), kBlockGrain,
                 [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                     std::size_t end) {
                   Scratch& s = scratch[worker];
                   for (std::size_t b = begin; b < end; ++b) {
                     apply_block(kernel, blocks_[b], out_points, in_points, in, in_rows, out,
                                 out_rows, k, s);
                   }
                 });
  }

  // For every kernel block, its out gradients += the kernel's gradient
  // against its in rows weighted by `in`, k columns; `out` holds out_rows
  // points per column. Value blocks give no gradients here: their
  // gradients are blocks of their own.
  void add_gradients(const SolveSettings<T, D>& settings, const Points& out_points,
                     const Points& in_points, const T* in, std::size_t in_rows,
                     std::array<T, D>* out, std::size_t out_rows, std::size_t k) const {
    std::vector<Scratch> scratch(settings.threads);
    parallel_for(settings, blocks_.size(), kBlockGrain,
                 [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                     std::size_t end) {
                   Scratch& s = scratch[worker];
                   for (std::size_t b = begin; b < end; ++b) {
                     const Block& block = blocks_[b];
                     if (!block.kernel) continue;
                     const std::size_t t = block.out.size();
                     const std::size_t n = block.in.size();
                     s.x.resize(t);
                     block.out.for_each(
                         [&](std::size_t row, std::size_t i) { s.x[i] = out_points[row]; });
                     s.y.resize(n);
                     s.gathered.resize(n * k);
                     block.in.for_each([&](std::size_t row, std::size_t j) {
                       s.y[j] = in_points[row];
                       for (std::size_t c = 0; c < k; ++c) {
                         s.gathered[c * n + j] = in[c * in_rows + row];
                       }
                     });
                     s.gradients.resize(t);
                     for (std::size_t c = 0; c < k; ++c) {
                       std::array<T, D>* column = out + c * out_rows;
                       block.out.for_each(
                           [&](std::size_t row, std::size_t i) { s.gradients[i] = column[row]; });
                       if (block.near_field) {
                         fast_direct_sum_and_gradients<T, D>(kernel, settings.gradient, s.x.data(),
                                                             t, s.y, s.gathered.data() + c * n,
                                                             nullptr, s.gradients.data());
                       } else {
                         direct_gradient_sum<T, D>(kernel, settings.gradient, s.x.data(), t, s.y,
                                                   s.gathered.data() + c * n, s.gradients.data());
                       }
                       block.out.for_each(
                           [&](std::size_t row, std::size_t i) { column[row] = s.gradients[i]; });
                     }
                   }
                 });
  }

 private:
  // Blocks handed to one thread at a time.
  static constexpr std::size_t kBlockGrain = 4;
  // Kernel values evaluated per call of the evaluator.
  static constexpr std::size_t kChunkPairs = std::size_t(1) << 15;
  // Kept values zeroed between two polls.
  static constexpr std::size_t kZeroedPiece = std::size_t(1) << 20;

  struct Block {
    Rows out, in;
    std::vector<T> values;  // empty for kernel values evaluated at every apply
    bool kernel;
    bool near_field;
  };

  struct Scratch {
    std::vector<std::array<T, D>> x, y, gradients;
    std::vector<T> row_major, values, gathered, sums;
  };

  static std::size_t chunk(const Block& block) {
    return std::max<std::size_t>(1, kChunkPairs / block.out.size());
  }

  // values (t x count, column-major) = K(out points, in points first .. first + count - 1).
  void evaluate(const KernelEvaluator<T, D>& kernel, const Block& block,
                const Points& out_points, const Points& in_points, std::size_t first,
                std::size_t count, Scratch& s, T* values) const {
    const std::size_t t = block.out.size();
    s.x.resize(t);
    block.out.for_each([&](std::size_t row, std::size_t i) { s.x[i] = out_points[row]; });
    s.y.resize(count);
    block.in.for_each(first, count,
                      [&](std::size_t row, std::size_t j) { s.y[j - first] = in_points[row]; });
    kernel_block_values<T, D>(kernel, s.x.data(), t, s.y.data(), count, s.row_major, values,
                              by_formula_);
  }

  void apply_block(const KernelEvaluator<T, D>& kernel, const Block& block,
                   const Points& out_points, const Points& in_points, const T* in,
                   std::size_t in_rows, T* out, std::size_t out_rows, std::size_t k,
                   Scratch& s) const {
    const std::size_t t = block.out.size();
    const std::size_t n = block.in.size();
    s.gathered.resize(n * k);
    block.in.for_each([&](std::size_t row, std::size_t j) {
      for (std::size_t c = 0; c < k; ++c) s.gathered[c * n + j] = in[c * in_rows + row];
    });
    s.sums.resize(t * k);
    block.out.for_each([&](std::size_t row, std::size_t i) {
      for (std::size_t c = 0; c < k; ++c) s.sums[c * t + i] = out[c * out_rows + row];
    });
    if (!block.kernel || !block.values.empty()) {
      add_block_product<T>(t, n, k, block.values.data(), s.gathered.data(), n, s.sums.data(), t);
    } else if (kernel.traits().vectorised_sweep && k == 1) {
      // One column: the sweep adds the same terms in the same order without
      // storing the values.
      s.x.resize(t);
      block.out.for_each([&](std::size_t row, std::size_t i) { s.x[i] = out_points[row]; });
      s.y.resize(n);
      block.in.for_each([&](std::size_t row, std::size_t j) { s.y[j] = in_points[row]; });
      if (by_formula_) {
        direct_sum<T, D>(kernel, s.x.data(), t, s.y, s.gathered.data(), s.sums.data());
      } else {
        fast_direct_sum<T, D>(kernel, s.x.data(), t, s.y, s.gathered.data(), s.sums.data());
      }
    } else {
      const std::size_t step = chunk(block);
      s.values.resize(t * std::min(step, n));
      for (std::size_t first = 0; first < n; first += step) {
        const std::size_t count = std::min(step, n - first);
        evaluate(kernel, block, out_points, in_points, first, count, s, s.values.data());
        add_block_product<T>(t, count, k, s.values.data(), s.gathered.data() + first, n,
                             s.sums.data(), t);
      }
    }
    kernel.poll(t * n * k);
    block.out.for_each([&](std::size_t row, std::size_t i) {
      for (std::size_t c = 0; c < k; ++c) out[c * out_rows + row] = s.sums[c * t + i];
    });
  }

  bool by_formula_;
  std::vector<Block> blocks_;
};

// Tables of N x N entries, table[s * N + r] weighing input node s in output
// node r, applied to pairs of weight vectors (N consecutive rows each).
template <typename T, unsigned D>
class TransferStages {
 public:
  explicit TransferStages(std::size_t nodes = 0) : N_(nodes) {}

  // Adds a table; returns its number.
  std::size_t add_table(std::vector<T> table) {
    tables_.push_back(std::move(table));
    return tables_.size() - 1;
  }

  // A stage: for every pair p, the vector at row to[p] += table applied to
  // the vector at row from[p]. The `to` vectors of a stage are distinct;
  // stages run in the order they were added.
  void add_stage(std::size_t table, std::vector<std::size_t> from, std::vector<std::size_t> to) {
    if (!from.empty()) stages_.push_back({table, std::move(from), std::move(to)});
  }

  // The work of one column's apply in the units of its polls (node pairs),
  // and its expected seconds.
  double pairs() const {
    double pairs = 0;
    for (const Stage& stage : stages_) pairs += double(stage.to.size()) * double(N_) * double(N_);
    return pairs;
  }
  double seconds() const { return pairs() * phase_seconds::kTranslationProduct; }

  void apply(const SolveSettings<T, D>& settings, const T* in, std::size_t in_rows, T* out,
             std::size_t out_rows, std::size_t k) const {
    struct Scratch {
      std::vector<const T*> from;
      std::vector<T*> to;
    };
    std::vector<Scratch> scratch(settings.threads);
    for (const Stage& stage : stages_) {
      const T* table = tables_[stage.table].data();
      parallel_for(settings, stage.from.size(), kPairGrain,
                   [&](const KernelEvaluator<T, D>& kernel, unsigned worker, std::size_t begin,
                       std::size_t end) {
                     Scratch& s = scratch[worker];
                     s.from.clear();
                     s.to.clear();
                     for (std::size_t p = begin; p < end; ++p) {
                       for (std::size_t c = 0; c < k; ++c) {
                         s.from.push_back(in + c * in_rows + stage.from[p]);
                         s.to.push_back(out + c * out_rows + stage.to[p]);
                       }
                     }
                     add_transfer_batch<T>(N_, table, s.from.data(), s.to.data(), s.to.size());
                     kernel.poll(s.to.size() * N_ * N_);
                   });
    }
  }

 private:
  // Pairs handed to one thread at a time.
  static constexpr std::size_t kPairGrain = 64;

  struct Stage {
    std::size_t table;
    std::vector<std::size_t> from, to;
  };

  std::size_t N_;
  std::vector<std::vector<T>> tables_;
  std::vector<Stage> stages_;
};

// Column-major copies between the caller's order and a plan's order:
// to row p of every column comes from row order[p] (gather) or goes to it
// (scatter).
template <typename T>
void gather_rows(const std::vector<std::size_t>& order, const T* from, std::size_t k, T* to) {
  const std::size_t rows = order.size();
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t p = 0; p < rows; ++p) to[c * rows + p] = from[c * rows + order[p]];
  }
}

template <typename T>
void scatter_rows(const std::vector<std::size_t>& order, const T* from, std::size_t k, T* to) {
  const std::size_t rows = order.size();
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t p = 0; p < rows; ++p) to[c * rows + order[p]] = from[c * rows + p];
  }
}

}  // namespace plan
}  // namespace zorlo
