// The tolerance a solve that returns gradients asks of its sums, so that the
// gradients meet the tolerance too. Differentiating the local interpolant
// ("fmm", "adaptive_fmm") costs the gradient one to two orders of magnitude
// over the sums; the kernel's gradient at the nodes ("tree", "nrnmm") costs
// about one. The order probe's estimate has a margin of its own, which
// covers the rest (measured on uniform points, D = 1, 2, 3).
#pragma once

namespace zorlo {
namespace tolerance {

enum class FarGradient { interpolant, kernel_at_nodes };

inline double for_gradients(double eps, FarGradient far) {
  return eps / (far == FarGradient::interpolant ? 100.0 : 10.0);
}

}  // namespace tolerance
}  // namespace zorlo
