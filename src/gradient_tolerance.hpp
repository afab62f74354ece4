// The tolerance a solve that returns gradients asks of its sums, so that the
// gradients meet the tolerance too: the sums' tolerance divided by how many
// times the far field's gradient errs more than its sums at the same order.
// Differentiating the local interpolant ("fmm", "adaptive_fmm") errs 80 to
// 120 times more; the kernel's gradient at the nodes ("tree", "nrnmm") 7 to
// 40 times, the more the higher the order (measured on uniform 3-D points,
// orders 2 to 11). The order probe's estimate has a margin of its own, which
// covers the rest. The factors are the one place where the gradients enter
// the prediction: a change in how far-field gradients are computed is
// re-calibrated here alone.
#pragma once

namespace zorlo {
namespace tolerance {

enum class FarGradient { interpolant, kernel_at_nodes };

inline double gradient_error_factor(FarGradient far) {
  return far == FarGradient::interpolant ? 100.0 : 60.0;
}

inline double for_gradients(double eps, FarGradient far) {
  return eps / gradient_error_factor(far);
}

}  // namespace tolerance
}  // namespace zorlo
