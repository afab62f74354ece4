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
#include <utility>
#include <vector>

#include "../core/direct_gradient_sum.hpp"
#include "../core/direct_sum.hpp"
#include "../core/kernel_gradient.hpp"
#include "../core/solve_settings.hpp"
#include "../core/parallel_for.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {

namespace {

// The sample: the first `count` entries of a Fisher-Yates shuffle of 0 .. M - 1
// driven by a 64-bit Mersenne Twister from `seed`, so it is the same on every
// platform for a seed (all targets, in order, when count = M).
std::vector<std::size_t> sampled_targets(std::size_t M, std::size_t count, std::uint64_t seed) {
  // The shuffle needs the whole identity permutation, so memory and setup grow with M even for a
  // small count.
  std::vector<std::size_t> index(M);
  std::iota(index.begin(), index.end(), std::size_t(0));
  // The caller caps count at M. At count = M the generator is not run at all, so the seed has no
  // effect on the result.
  if (count < M) {
    std::mt19937_64 random(seed);
    // After step i the entries 0 .. i are final, and later steps swap only positions beyond i. The
    // array stays a permutation, so no target is sampled twice.
    for (std::size_t i = 0; i < count; ++i) {
      // Uniform in i .. M - 1 by rejection, independent of the library's distributions.
      const std::uint64_t range = M - i;
      // The limit is a multiple of range, so the accepted draws cover every remainder equally
      // often; taking draw % range without it would favour small remainders. In miniature, with a
      // largest draw of 15 and range 6, the limit is 15 - 3 = 12: draws 0 .. 11 give each
      // remainder twice, and 12 .. 15 are drawn again. Since i < count < M, range is never zero.
      const std::uint64_t limit =
          std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
      std::uint64_t draw;
      do {
        draw = random();
      } while (draw >= limit);
      // With M = 5 and count = 2, remainder 3 at i = 0 turns 0 1 2 3 4 into 3 1 2 0 4; remainder 2
      // at i = 1 then swaps positions 1 and 3, giving 3 0 2 1 4 and the sample 3, 0.
      std::swap(index[i], index[i + draw % range]);
    }
  }
  index.resize(count);
  return index;
}

// |approximate - exact|_2 / |exact|_2 over the sampled values, summed in double.
double relative_error(const std::vector<double>& approximate, const std::vector<double>& exact) {
  // For exact values 3, 4 and approximate values 3, 4.5 the result is sqrt(0.25) / sqrt(25) = 0.1.
  double error = 0;
  double norm = 0;
  for (std::size_t i = 0; i < exact.size(); ++i) {
    const double difference = approximate[i] - exact[i];
    error += difference * difference;
    norm += exact[i] * exact[i];
  }
  // Covers 0 / 0: an empty sample, or exact values that are all zero and matched exactly, count as
  // no error. If the exact values are all zero but the approximate ones are not, the division
  // below gives infinity.
  if (error == 0) return 0;
  return std::sqrt(error) / std::sqrt(norm);
}

// The checks shared by both overloads, made before any sampling or summing. The later code indexes
// ans by target number and passes the weights on as a bare pointer without their length, so both
// sizes must be settled here.
template <typename T, unsigned D>
void check_estimate_inputs(const std::vector<std::array<T, D>>& target,
                           const std::vector<T>& source_weight,
                           const std::vector<std::array<T, D>>& source, const std::vector<T>& ans,
                           std::size_t samples) {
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
}

}  // namespace

// Recomputes the sums of the sampled targets directly and compares them with the matching entries
// of ans. The settings come from this object, so the kernel must be the one ans was solved with
// for the result to mean anything.
template <typename T, unsigned D>
double ZORLO<T, D>::estimate_error(const PointSet& target, const std::vector<T>& source_weight,
                                   const PointSet& source, const std::vector<T>& ans,
                                   std::size_t samples, std::uint64_t seed) const {
  check_estimate_inputs<T, D>(target, source_weight, source, ans, samples);
  // Asking for more samples than there are targets measures them all.
  const std::vector<std::size_t> index =
      sampled_targets(target.size(), std::min(samples, target.size()), seed);
  const std::size_t count = index.size();
  // The sampled points are copied side by side because direct_sum takes a contiguous run of
  // targets.
  PointSet sampled(count);
  for (std::size_t i = 0; i < count; ++i) sampled[i] = target[index[i]];
  std::vector<T> exact(count, T(0));
  const SolveSettings<T, D> settings(*this);
  // Each call writes only its own range begin .. end - 1 of exact, so the threads share no output
  // entry.
  parallel_for(settings, count, 16,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 direct_sum<T, D>(kernel, sampled.data() + begin, end - begin, source,
                                  source_weight.data(), exact.data() + begin);
               });
  std::vector<double> approximate_sums(count), exact_sums(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Position i in the sample stands for target index[i]: ans is read through the index, exact
    // directly.
    approximate_sums[i] = static_cast<double>(ans[index[i]]);
    exact_sums[i] = static_cast<double>(exact[i]);
  }
  return relative_error(approximate_sums, exact_sums);
}

// The gradients' error over the same sample, every component counted.
template <typename T, unsigned D>
std::pair<double, double> ZORLO<T, D>::estimate_error(
    const PointSet& target, const std::vector<T>& source_weight, const PointSet& source,
    const std::vector<T>& ans, const PointSet& grad, std::size_t samples,
    std::uint64_t seed) const {
  check_estimate_inputs<T, D>(target, source_weight, source, ans, samples);
  if (grad.size() != target.size()) {
    throw std::invalid_argument("estimate_error: grad holds " + std::to_string(grad.size()) +
                                " entries for " + std::to_string(target.size()) + " targets");
  }
  // Comes before the sums' estimate, so a refusal costs no kernel evaluations.
  require_gradient(*this, "estimate_error");
  // The nested call draws its own sample from the same M, count and seed, so both errors describe
  // the same targets.
  const double sums_error = estimate_error(target, source_weight, source, ans, samples, seed);
  const std::vector<std::size_t> index =
      sampled_targets(target.size(), std::min(samples, target.size()), seed);
  const std::size_t count = index.size();
  PointSet sampled(count), exact(count, Point{});
  for (std::size_t i = 0; i < count; ++i) sampled[i] = target[index[i]];
  const SolveSettings<T, D> settings(*this);
  parallel_for(settings, count, 16,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 direct_gradient_sum<T, D>(kernel, settings.gradient, sampled.data() + begin,
                                           end - begin, source, source_weight.data(),
                                           exact.data() + begin);
               });
  // The D components of a target lie side by side and enter one common norm, so a component that
  // is small everywhere adds little to the error instead of getting a ratio of its own.
  std::vector<double> approximate_gradients(count * D), exact_gradients(count * D);
  for (std::size_t i = 0; i < count; ++i) {
    for (unsigned k = 0; k < D; ++k) {
      approximate_gradients[i * D + k] = static_cast<double>(grad[index[i]][k]);
      exact_gradients[i * D + k] = static_cast<double>(exact[i][k]);
    }
  }
  return {sums_error, relative_error(approximate_gradients, exact_gradients)};
}

// The member templates are defined in this source file, so other files can link only to the
// instances named here; a new overload needs its own entry.
#define ZORLO_INSTANTIATE_ESTIMATE_ERROR(T, D)                                             \
  template double ZORLO<T, D>::estimate_error(                                            \
      const ZORLO<T, D>::PointSet&, const std::vector<T>&, const ZORLO<T, D>::PointSet&,  \
      const std::vector<T>&, std::size_t, std::uint64_t) const;                          \
  template std::pair<double, double> ZORLO<T, D>::estimate_error(                         \
      const ZORLO<T, D>::PointSet&, const std::vector<T>&, const ZORLO<T, D>::PointSet&,  \
      const std::vector<T>&, const ZORLO<T, D>::PointSet&, std::size_t, std::uint64_t) const;
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_ESTIMATE_ERROR)

}  // namespace zorlo
