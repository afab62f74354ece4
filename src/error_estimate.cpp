// ZORLO::estimate_error: the error of a solve's sums measured against the
// direct sum on a random sample of the targets, at samples x N kernel
// evaluations instead of M x N.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "direct_sum.hpp"
#include "solve_settings.hpp"
#include "threads.hpp"
#include "zorlo.hpp"

namespace zorlo {

// The sample is the first `samples` entries of a Fisher-Yates shuffle driven
// by a 64-bit Mersenne Twister from `seed`, so it is the same on every
// platform for a seed. Norms are summed in double.
template <typename T, unsigned D>
double ZORLO<T, D>::estimate_error(const PointSet& target, const std::vector<T>& source_weight,
                                   const PointSet& source, const std::vector<T>& ans,
                                   std::size_t samples, std::uint64_t seed) const {
  if (samples < 1) {
    throw std::invalid_argument("estimate_error: samples = 0 must be at least 1");
  }
  if (source_weight.size() != source.size()) {
    throw std::invalid_argument("estimate_error: " + std::to_string(source_weight.size()) +
                                " weights for " + std::to_string(source.size()) + " sources");
  }
  if (ans.size() != target.size()) {
    throw std::invalid_argument("estimate_error: ans holds " + std::to_string(ans.size()) +
                                " entries for " + std::to_string(target.size()) + " targets");
  }
  const std::size_t M = target.size();
  const std::size_t count = std::min(samples, M);
  std::vector<std::size_t> index(M);
  std::iota(index.begin(), index.end(), std::size_t(0));
  if (count < M) {
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i < count; ++i) {
      // Uniform in i .. M - 1 by rejection, independent of the library's distributions.
      const std::uint64_t range = M - i;
      const std::uint64_t limit =
          std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
      std::uint64_t draw;
      do {
        draw = random();
      } while (draw >= limit);
      std::swap(index[i], index[i + draw % range]);
    }
  }
  PointSet sampled(count);
  for (std::size_t i = 0; i < count; ++i) sampled[i] = target[index[i]];
  std::vector<T> exact(count, T(0));
  const SolveSettings<T, D> settings(*this);
  parallel_for(settings, count, 16,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 direct_sum<T, D>(kernel, sampled.data() + begin, end - begin, source,
                                  source_weight.data(), exact.data() + begin);
               });
  double error = 0;
  double norm = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double difference = static_cast<double>(ans[index[i]]) - static_cast<double>(exact[i]);
    error += difference * difference;
    norm += static_cast<double>(exact[i]) * static_cast<double>(exact[i]);
  }
  if (error == 0) return 0;
  return std::sqrt(error) / std::sqrt(norm);
}

#define ZORLO_INSTANTIATE_ESTIMATE_ERROR(T, D)                                             \
  template double ZORLO<T, D>::estimate_error(                                            \
      const ZORLO<T, D>::PointSet&, const std::vector<T>&, const ZORLO<T, D>::PointSet&,  \
      const std::vector<T>&, std::size_t, std::uint64_t) const;
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_ESTIMATE_ERROR)

}  // namespace zorlo
