// The tolerance a solve that returns gradients asks of its sums, so that the
// gradients meet the tolerance too. Differentiating the local interpolant
// ("fmm") costs the gradient one to two orders of magnitude over the sums
// (80 to 140 times on uniform points, D = 3, orders 3 to 7); interpolating
// the kernel's gradient, at the nodes of the source boxes ("tree", "nrnmm")
// or translated into local fields of its own ("adaptive_fmm"), about one
// (6 to 40 times, more at higher orders, where the gradients' cancellation
// across far boxes weighs more). The order probe's estimate has a margin of
// its own, which covers the rest (measured on uniform points, D = 1, 2, 3).
#pragma once

namespace zorlo {
namespace tolerance {

enum class FarGradient { interpolant, kernel_at_nodes };

inline double for_gradients(double eps, FarGradient far) {
  return eps / (far == FarGradient::interpolant ? 100.0 : 10.0);
}

}  // namespace tolerance
}  // namespace zorlo
