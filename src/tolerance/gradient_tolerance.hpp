// The tolerance a solve that returns gradients asks of its sums, so that the
// gradients meet the tolerance too: the sums' tolerance divided by how many
// times the far field's gradient errs more than its sums at the same order.
// Every fast solver interpolates the kernel's gradient, at the nodes of the
// source boxes ("tree", "nrnmm") or translated into local fields of its own
// ("fmm", "adaptive_fmm"); that errs 6 to 40 times more than the sums, the
// more the higher the order, where the gradients' cancellation across far
// boxes weighs more (measured on uniform 3-D points, orders 2 to 11). The
// order probe's estimate has a margin of its own, which covers the rest. The
// factor is the one place where the gradients enter the prediction: a change
// in how far-field gradients are computed is re-calibrated here alone.
#pragma once

namespace zorlo {
namespace tolerance {

inline constexpr double kGradientErrorFactor = 60.0;

inline double for_gradients(double eps) { return eps / kGradientErrorFactor; }

}  // namespace tolerance
}  // namespace zorlo
