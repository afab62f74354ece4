"""Relative error of "fmm" against "exact" for poly_ord 1 to 6.

Default kernel 1/|x - y|, D = 3, double precision, separate uniform random
targets and sources in the unit cube, unit-interval weights. The error is the
2-norm relative error ||ans - exact|| / ||exact|| over all targets. Prints one table.
"""
import sys
import time

import numpy as np
import pyzorlo

N = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000


def main():
    rng = np.random.default_rng(2)
    target = rng.random((N, 3))
    source = rng.random((N, 3))
    weight = rng.random(N)
    exact = np.zeros(N)
    pyzorlo.zorlod3().solve(target, weight, source, exact)

    print(f'"fmm", default kernel, D=3, double, M=N={N}, default Depth')
    print(f"{'poly_ord':>8}{'rel. error (2-norm)':>22}{'time [s]':>10}")
    for order in range(1, 7):
        solver = pyzorlo.zorlod3()
        solver.set_solver_type("fmm")
        solver.set_poly_ord(order)
        solver.set_trans_sym_flag(1)
        ans = np.zeros(N)
        start = time.perf_counter()
        solver.solve(target, weight, source, ans)
        seconds = time.perf_counter() - start
        error = np.linalg.norm(ans - exact) / np.linalg.norm(exact)
        print(f"{order:>8}{error:>22.2e}{seconds:>10.2f}")


if __name__ == "__main__":
    main()
