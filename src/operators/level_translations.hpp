// The compressed M2L operators of the levels of a uniform hierarchy, for a
// solve or a plan that asks for an accuracy with a kernel of x - y: cut at
// that accuracy. The default kernel is homogeneous, 1 / |h a| = (1 / |a|) / h,
// so its operators are made once for boxes of side 1 and scaled on every
// level (its gradient's by 1 / h^2); another kernel of x - y gets its own per
// level. Where no operator of a level repays its decomposition, that level's
// M2L is the one without a tolerance.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "../core/solve_settings.hpp"
#include "compressed_translations.hpp"
#include "operators.hpp"

namespace zorlo {

// The operators of one level: of the sums, and of the gradient's fields when
// asked for; null where that level translates without compression.
template <typename T, unsigned D>
struct LevelTranslation {
  std::shared_ptr<CompressedTranslations<T, D>> sums, gradient;
  T scale = T(1), gradient_scale = T(1);
};

template <typename T, unsigned D>
class CompressedLevels {
 public:
  using Points = std::vector<std::array<T, D>>;

  // Levels 2 .. depth - 1 of a cube of side L, n nodes per axis; with
  // `gradient`, the gradient's operators too. The default kernel's operators are made here,
  // once; another kernel's when its level is asked for.
  CompressedLevels(const SolveSettings<T, D>& settings, const Points& nodes, int n, int depth,
                   T L, bool gradient)
      : settings_(settings), nodes_(nodes), L_(L), gradient_(gradient), n_(n),
        cut_(translation_tolerance(settings.tolerance)),
        unit_(settings.kernel.traits().homogeneous_of_degree(-1)) {
    if (!unit_) return;
    std::vector<std::size_t> all_levels(kTranslationOffsets<D>, 0);
    for (int l = 2; l < depth; ++l) {
      const std::vector<std::size_t> pairs = op::m2l_offset_pairs<D>(1u << l);
      for (std::size_t o = 0; o < pairs.size(); ++o) all_levels[o] += pairs[o];
    }
    unit_sums_ = make(T(1), all_levels, false);
    if (gradient) unit_gradient_ = make(T(1), all_levels, true);
  }

  // The operators of level l. Another kernel's are made now: a caller that
  // drops them before asking for the next level holds one level's at a time.
  LevelTranslation<T, D> at(int l) const {
    const unsigned int m = 1u << l;
    const T h = L_ / static_cast<T>(m);
    LevelTranslation<T, D> level;
    if (unit_) {
      level.sums = unit_sums_;
      level.gradient = unit_gradient_;
      level.scale = T(1) / h;
      level.gradient_scale = T(1) / (h * h);
    } else {
      const std::vector<std::size_t> pairs = op::m2l_offset_pairs<D>(m);
      level.sums = make(h, pairs, false);
      if (gradient_) level.gradient = make(h, pairs, true);
    }
    if (!level.sums->compresses()) level.sums.reset();
    if (level.gradient && !level.gradient->compresses()) level.gradient.reset();
    return level;
  }

 private:
  std::shared_ptr<CompressedTranslations<T, D>> make(T side, const std::vector<std::size_t>& pairs,
                                                     bool gradient) const {
    return std::make_shared<CompressedTranslations<T, D>>(settings_, nodes_, n_, side, pairs,
                                                          cut_, unit_, gradient);
  }

  const SolveSettings<T, D>& settings_;
  const Points& nodes_;
  T L_;
  bool gradient_;
  int n_;
  double cut_;
  bool unit_;
  std::shared_ptr<CompressedTranslations<T, D>> unit_sums_, unit_gradient_;
};

}  // namespace zorlo
