"""
The classic solvers side by side
================================

Kernel sum ``ans_i = sum_j w_j / |x_i - y_j|`` with every classic solver of
pyzorlo: 20 000 targets and 20 000 sources, uniform in the unit cube, double
precision, default kernel. Prints one table: solver, wall time, and the
relative error in the 2-norm against "exact".

Then draws the figure (saved to the path given as the first argument, if any):
on the left the relative error of "fmm", "tree" and "nrnmm" against "exact" as
poly_ord grows, on the right the time of every solver as the number of points
grows.
"""
import sys
import time

import matplotlib
import numpy as np
import pyzorlo

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

M = N = 20_000
POLY_ORD = 3  # Chebyshev order of the fast solvers: 4 nodes per axis
# The dense kernel matrix of "exact_matvec" holds rows x N doubles: all 20 000
# rows would need 3.2 GB, so it runs on the first 1 000 targets (160 MB).
MATVEC_TARGETS = 1_000


def relative_error(approximate, exact):
    return np.linalg.norm(approximate - exact) / np.linalg.norm(exact)


# The picture: errors at ERROR_POINTS points for each poly_ord of POLY_ORDS,
# times for each size of SIZES (exact_matvec only up to MATVEC_SIZE points:
# its matrix of n x n doubles).
ERROR_POINTS = 5_000
POLY_ORDS = range(1, 8)
SIZES = [1_000, 3_000, 10_000, 30_000, 100_000]
MATVEC_SIZE = 5_000
FAST_SOLVERS = ["fmm", "tree", "nrnmm"]
ALL_SOLVERS = ["exact", "exact_matvec", "nrnmm", "tree", "fmm"]


def timed_solve(solver_type, target, weight, source, poly_ord=POLY_ORD):
    solver = pyzorlo.zorlod3()
    solver.set_solver_type(solver_type)
    solver.set_poly_ord(poly_ord)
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


def uniform_problem(rng, count):
    return rng.random((count, 3)), rng.random(count), rng.random((count, 3))


def error_curves(rng):
    """Relative error against "exact" for each fast solver and poly_ord."""
    target, weight, source = uniform_problem(rng, ERROR_POINTS)
    exact, _ = timed_solve("exact", target, weight, source)
    return {solver_type: [relative_error(timed_solve(solver_type, target, weight, source,
                                                     poly_ord)[0], exact)
                          for poly_ord in POLY_ORDS]
            for solver_type in FAST_SOLVERS}


def time_curves(rng):
    """Wall time of each solver (poly_ord POLY_ORD) for each problem size."""
    curves = {solver_type: ([], []) for solver_type in ALL_SOLVERS}
    for count in SIZES:
        target, weight, source = uniform_problem(rng, count)
        for solver_type in ALL_SOLVERS:
            if solver_type == "exact_matvec" and count > MATVEC_SIZE:
                continue
            sizes, seconds = curves[solver_type]
            sizes.append(count)
            seconds.append(timed_solve(solver_type, target, weight, source)[1])
    return curves


def draw(path):
    rng = np.random.default_rng(7)
    errors = error_curves(rng)
    times = time_curves(rng)
    figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4.5))
    for solver_type, curve in errors.items():
        left.semilogy(list(POLY_ORDS), curve, "o-", label=solver_type)
    left.set_xlabel("poly_ord (poly_ord + 1 Chebyshev nodes per axis)")
    left.set_ylabel("relative error against exact")
    left.set_title("Accuracy, {} points".format(ERROR_POINTS))
    left.grid(True, which="both", alpha=0.3)
    left.legend()
    for solver_type, (sizes, seconds) in times.items():
        right.loglog(sizes, seconds, "o-", label=solver_type)
    right.set_xlabel("number of points (targets = sources)")
    right.set_ylabel("time (s)")
    right.set_title("Time, poly_ord {}".format(POLY_ORD))
    right.grid(True, which="both", alpha=0.3)
    right.legend()
    figure.suptitle("pyzorlo.zorlod3, kernel 1/|x - y|, points uniform in the unit cube")
    figure.tight_layout()
    if path is not None:
        figure.savefig(path, dpi=120)
        print("wrote {}".format(path))


if __name__ == "__main__":
    main()
    draw(sys.argv[1] if len(sys.argv) > 1 else None)
