"""Achieved relative error of set_tolerance(eps) against eps.

For each kernel and point set, every fast solver is given eps = 1e-3 .. 1e-9
(poly_ord chosen by the library) and its sums are compared with "exact" on
sampled targets: the 2-norm relative error ||ans - exact|| / ||exact|| over the
sample. The table shows the chosen poly_ord, the achieved error, its ratio to
eps (the aim: at most 1 always, at least 0.01 mostly) and the solve time.

Kernels: the default 1/|x - y| (D = 3), a Gaussian exp(-|r|^2 / 0.1) (D = 2),
log |r| (D = 2) and exp(-|r|) / |r| (D = 3), the last three installed with
set_fn_vectorized and trans_sym_flag 1. Points: uniform in the unit cube, and
clustered (a few Gaussian clumps of widths 0.01 to 0.05). Double precision.

    python bench/bench_tolerance.py [points] [solvers...]
"""
import sys
import time

import numpy as np
import pyzorlo

POINTS = int(sys.argv[1]) if len(sys.argv) > 1 else 4_000
SOLVERS = sys.argv[2:] or ["fmm", "tree", "nrnmm"]
SAMPLE = 400
EPS = [1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9]


def gaussian(r):
    return np.exp(-(r * r).sum(1) / 0.1)


def logarithm(r):
    return np.log(np.sqrt((r * r).sum(1)))


def yukawa(r):
    d = np.sqrt((r * r).sum(1))
    return np.exp(-d) / d


KERNELS = [
    ("1/r", 3, None),
    ("exp(-r^2/0.1)", 2, gaussian),
    ("log r", 2, logarithm),
    ("exp(-r)/r", 3, yukawa),
]


def points(kind, n, dim, rng):
    if kind == "uniform":
        return rng.random((n, dim))
    centres = rng.random((8, dim))
    widths = rng.uniform(0.01, 0.05, 8)
    which = rng.integers(0, 8, n)
    return np.clip(centres[which] + rng.normal(size=(n, dim)) * widths[which, None], 0, 1)


def make_solver(dim, kernel):
    solver = {2: pyzorlo.zorlod2, 3: pyzorlo.zorlod3}[dim]()
    if kernel is not None:
        solver.set_fn_vectorized(kernel)
        solver.set_trans_sym_flag(1)
    return solver


def main():
    print(f"set_tolerance: achieved error on {SAMPLE} sampled targets, M=N={POINTS}, double")
    print(f"{'kernel':<15}{'points':<10}{'solver':<7}{'eps':>7}{'poly_ord':>9}"
          f"{'error':>10}{'error/eps':>10}{'time [s]':>10}")
    worst = 0.0
    below = total = 0
    for name, dim, kernel in KERNELS:
        for kind in ("uniform", "clustered"):
            rng = np.random.default_rng(7)
            target = points(kind, POINTS, dim, rng)
            source = points(kind, POINTS, dim, rng)
            weight = rng.random(POINTS)
            sample = rng.choice(POINTS, SAMPLE, replace=False)
            exact = np.zeros(SAMPLE)
            make_solver(dim, kernel).solve(target[sample], weight, source, exact)
            for solver_type in SOLVERS:
                for eps in EPS:
                    solver = make_solver(dim, kernel)
                    solver.set_solver_type(solver_type)
                    solver.set_tolerance(eps)
                    ans = np.zeros(POINTS)
                    start = time.perf_counter()
                    solver.solve(target, weight, source, ans)
                    seconds = time.perf_counter() - start
                    error = np.linalg.norm(ans[sample] - exact) / np.linalg.norm(exact)
                    worst = max(worst, error / eps)
                    below += error < eps / 100
                    total += 1
                    print(f"{name:<15}{kind:<10}{solver_type:<7}{eps:>7.0e}"
                          f"{solver.get_poly_ord():>9}{error:>10.1e}{error / eps:>10.3f}"
                          f"{seconds:>10.2f}", flush=True)
    print(f"largest error/eps: {worst:.3f}; below eps/100: {below} of {total}")


if __name__ == "__main__":
    main()
