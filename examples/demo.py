"""Kernel sum ans_i = sum_j w_j / |x_i - y_j| with every solver of pyzorlo.

20 000 targets and 20 000 sources, uniform in the unit cube, double precision,
default kernel. Prints one table: solver, wall time, and the relative error in
the 2-norm against "exact".
"""
import time

import numpy as np
import pyzorlo

M = N = 20_000
POLY_ORD = 3  # Chebyshev order of the fast solvers: 4 nodes per axis
# The dense kernel matrix of "exact_matvec" holds rows x N doubles: all 20 000
# rows would need 3.2 GB, so it runs on the first 1 000 targets (160 MB).
MATVEC_TARGETS = 1_000


def relative_error(approximate, exact):
    return np.linalg.norm(approximate - exact) / np.linalg.norm(exact)


def timed_solve(solver_type, target, weight, source):
    solver = pyzorlo.zorlod3()
    solver.set_solver_type(solver_type)
    solver.set_poly_ord(POLY_ORD)
    solver.set_trans_sym_flag(1)  # 1/|x - y| depends on x - y only
    ans = np.zeros(len(target))
    start = time.perf_counter()
    solver.solve(target, weight, source, ans)
    return ans, time.perf_counter() - start


def main():
    rng = np.random.default_rng(2024)
    target = rng.random((M, 3))
    source = rng.random((N, 3))
    weight = rng.random(N)

    exact, exact_time = timed_solve("exact", target, weight, source)
    rows = [("exact", M, exact_time, None)]
    subset = target[:MATVEC_TARGETS]
    ans, seconds = timed_solve("exact_matvec", subset, weight, source)
    rows.append(("exact_matvec", MATVEC_TARGETS, seconds,
                 relative_error(ans, exact[:MATVEC_TARGETS])))
    for solver_type in ["nrnmm", "tree", "fmm"]:
        ans, seconds = timed_solve(solver_type, target, weight, source)
        rows.append((solver_type, M, seconds, relative_error(ans, exact)))

    print("pyzorlo.zorlod3, default kernel 1/|x - y|, {} sources uniform in the unit cube, "
          "poly_ord {}".format(N, POLY_ORD))
    print("relative error: ||ans - exact||_2 / ||exact||_2 over the targets solved")
    print()
    print("{:<14}{:>9}{:>10}{:>16}".format("solver", "targets", "time (s)", "relative error"))
    for solver_type, targets, seconds, error in rows:
        shown = "reference" if error is None else "{:.2e}".format(error)
        print("{:<14}{:>9}{:>10.3f}{:>16}".format(solver_type, targets, seconds, shown))
    print()
    print("exact_matvec solves only the first {} targets: its dense kernel matrix for all {} "
          "would take {:.1f} GB.".format(MATVEC_TARGETS, M, M * N * 8 / 1e9))


if __name__ == "__main__":
    main()
