// The sources of a multilevel solve sorted into their finest-level boxes
// once, with their weights, so that the near field reads them in place.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "../base/unfilled_vector.hpp"
#include "../core/direct_sum.hpp"
#include "../core/parallel_for.hpp"

namespace zorlo {

// The sources and their weights in the order of their boxes, each box's
// sources in list order, so that the near list of a box is read in place:
// boxes adjacent along the last axis have consecutive linear indices, and
// their sources follow one another here, so a near list is a few runs.
template <typename T, unsigned D>
class SourcesByBox {
 public:
  // Gathered box by box on the solve's threads.
  SourcesByBox(const SolveSettings<T, D>& settings, const std::vector<std::array<T, D>>& source,
               const std::vector<T>& weight,
               const std::vector<std::vector<unsigned int>>& box_particles)
      : first_(box_particles.size() + 1, 0) {
    constexpr std::size_t kBoxChunk = 64;
    for (std::size_t b = 0; b < box_particles.size(); ++b) {
      first_[b + 1] = first_[b] + box_particles[b].size();
    }
    points_.resize(first_.back());
    weights_.resize(first_.back());
    parallel_for(settings, box_particles.size(), kBoxChunk,
                 [&](const KernelEvaluator<T, D>&, unsigned, std::size_t begin, std::size_t end) {
                   for (std::size_t b = begin; b < end; ++b) {
                     std::size_t at = first_[b];
                     for (unsigned int j : box_particles[b]) {
                       points_[at] = source[j];
                       weights_[at++] = weight[j];
                     }
                   }
                 });
  }

  // The sources of `boxes` (in their order) as runs, touching runs merged.
  void runs(const std::vector<unsigned int>& boxes, std::vector<SourceRun<T>>& out) const {
    out.clear();
    std::size_t begin = 0, end = 0;
    auto flush = [&] {
      if (end > begin) out.push_back({points_[begin].data(), weights_.data() + begin, end - begin});
    };
    for (unsigned int b : boxes) {
      if (first_[b] != end) {
        flush();
        begin = first_[b];
      }
      end = first_[b + 1];
    }
    flush();
  }

  // The sources and weights in box order; box b's are first(b) .. first(b + 1) - 1.
  const UnfilledVector<std::array<T, D>>& points() const { return points_; }
  const UnfilledVector<T>& weights() const { return weights_; }
  std::size_t first(std::size_t b) const { return first_[b]; }

  // The sources of `runs` copied one after the other, with their weights.
  static void gather(const std::vector<SourceRun<T>>& runs, std::vector<std::array<T, D>>& points,
                     std::vector<T>& weights) {
    points.clear();
    weights.clear();
    for (const SourceRun<T>& run : runs) {
      for (std::size_t j = 0; j < run.count; ++j) {
        std::array<T, D> y;
        std::copy_n(run.coordinates + j * D, D, y.begin());
        points.push_back(y);
        weights.push_back(run.weight[j]);
      }
    }
  }

 private:
  UnfilledVector<std::array<T, D>> points_;
  UnfilledVector<T> weights_;
  std::vector<std::size_t> first_;  // box b's sources are [first_[b], first_[b + 1])
};

}  // namespace zorlo
