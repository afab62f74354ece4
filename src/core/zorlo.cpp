// The solver object: construction and the setters that check their argument.
// Its solves are those of the solver types (plans/solver_types.hpp).
#include "zorlo.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace zorlo {

// The members not listed start empty. The -1 in nrn_N and Depth is below 1, so a solver chooses
// the value and stores it.
template <typename T, unsigned D>
ZORLO<T, D>::ZORLO()
    : fn(default_kernel<T, D>()),
      solver_type("exact"),
      nrn_N(-1),
      poly_ord(1),
      Depth(-1),
      trans_sym_flag(0),
      num_threads(1),
      leaf_size(0),
      tolerance(0),
      unmet_tolerance_estimate(0),
      skip_coincident(0) {}

template <typename T, unsigned D>
void ZORLO<T, D>::set_num_threads(int n) {
  // Checked before the store, so a refused n leaves the earlier count in place.
  if (n < 1) {
    throw std::invalid_argument("set_num_threads: n = " + std::to_string(n) +
                                " must be at least 1");
  }
  num_threads = n;
}

template <typename T, unsigned D>
void ZORLO<T, D>::set_tolerance(double eps) {
  // Written as a negation because every comparison with NaN is false: eps < 0 would let NaN
  // through.
  if (!(eps >= 0)) {
    char text[32];
    // %g keeps small values readable: -1e-9 prints as -1e-09, where std::to_string gives
    // -0.000000.
    std::snprintf(text, sizeof text, "%g", eps);
    throw std::invalid_argument(std::string("set_tolerance: eps = ") + text +
                                " must be 0 (use poly_ord) or positive");
  }
  tolerance = eps;
}

template <typename T, unsigned D>
bool ZORLO<T, D>::check_blas() const {
  return false;
}

#define ZORLO_INSTANTIATE(T, D) template class ZORLO<T, D>;
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE)

}  // namespace zorlo
