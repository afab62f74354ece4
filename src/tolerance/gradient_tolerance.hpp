// The tolerance a solve that returns gradients asks of its sums, so that the
// gradients meet the tolerance too: the sums' tolerance e such that e times
// how many times the gradients err more than the sums' estimate is eps.
//
// Every fast solver interpolates the kernel's gradient, at the nodes of the
// source boxes ("tree", "nrnmm") or translated into local fields of its own
// ("fmm", "adaptive_fmm"). Against the order probe's estimate of the sums
// (not the sums' own error, which the estimate exceeds), the gradients' error
// is about 3 to 4 times as large down to estimates of 5e-7, then grows by
// about 1.5 times per tenfold lower estimate, where the higher orders'
// gradients cancel more across far boxes (measured with "adaptive_fmm" on
// 3-D uniform, Plummer, sphere-surface and clustered points, orders 2 to 12:
// uniform and Plummer points err most, 3.3 times at order 3, 5.4 at 6, 14 at
// 8, 40 at 11; "fmm" on uniform points reached 0.68 eps at 1e-10 with a
// growth of 1.6). The factor covers those with kGradientErrorFactor at the
// higher estimates and kGradientFactorGrowth per decade below
// kGradientFactorKnee. It is the
// one place where the gradients enter the prediction: a change in how
// far-field gradients are computed is re-calibrated here alone.
#pragma once

#include <cmath>

namespace zorlo {
namespace tolerance {

inline constexpr double kGradientErrorFactor = 4.0;
inline constexpr double kGradientFactorKnee = 5e-7;
inline constexpr double kGradientFactorGrowth = 1.7;

// The factor the gradients err more than an estimate e of the sums.
inline double gradient_factor(double e) {
  const double decades = e < kGradientFactorKnee ? std::log10(kGradientFactorKnee / e) : 0.0;
  return kGradientErrorFactor * std::pow(kGradientFactorGrowth, decades);
}

// The e with e * gradient_factor(e) = eps, in closed form: above the knee
// e is eps / kGradientErrorFactor; below it log e moves by 1 / (1 - a) per
// decade of eps, a being log10 of the growth.
inline double for_gradients(double eps) {
  if (!(eps > 0)) return eps;
  const double above_knee = eps / kGradientErrorFactor;
  if (above_knee >= kGradientFactorKnee) return above_knee;
  const double a = std::log10(kGradientFactorGrowth);
  return kGradientFactorKnee * std::pow(above_knee / kGradientFactorKnee, 1.0 / (1.0 - a));
}

}  // namespace tolerance
}  // namespace zorlo
