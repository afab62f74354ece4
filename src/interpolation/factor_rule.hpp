// How P2M and L2P compute a point's one-axis interpolation factors S_n.
#pragma once

namespace zorlo {
namespace interpolation {

// `formula`: T_k(u) as cos(k acos u), with the operations of SChebyshev, so
// every factor equals it bit for bit. `recurrence`: T_k(u) by the
// three-term recurrence and the factors as one small matrix product per
// axis, for a tile of points at once, with no transcendental function;
// within a few ulp of the formula (the recurrence is stable on [-1, 1]).
enum class FactorRule { formula, recurrence };

}  // namespace interpolation
}  // namespace zorlo
