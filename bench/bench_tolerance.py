"""Achieved relative error of set_tolerance(eps) against eps, and the order
chosen against the smallest order that meets eps.

For each kernel and point set, every fast solver is given eps = 1e-3 .. 1e-9
(poly_ord chosen by the library) and its sums are compared with "exact" on
sampled targets: the 2-norm relative error ||ans - exact|| / ||exact|| over the
sample. The table shows the chosen poly_ord, the achieved error, its ratio to
eps (the aim: at most 1 always) and the solve time. For the kernels marked
"smallest", the same solver is also run at every fixed poly_ord (same Depth,
no tolerance) and the smallest order whose error meets eps is shown beside
the chosen one.

Kernels: the default 1/|x - y| (D = 3), Gaussians exp(-|r|^2 / 0.1) and
exp(-|r|^2 / 0.0008) (sigma = 0.02; D = 2), log |r| (D = 2) and exp(-|r|) / |r|
(D = 3), all but the first installed with set_fn_vectorized and trans_sym_flag
1. Points: uniform in the unit cube, and clustered (a few Gaussian clumps of
widths 0.01 to 0.05). Double precision.

    python bench/bench_tolerance.py [points] [solvers...]
"""
import sys
import time
import warnings

import numpy as np
import pyzorlo

POINTS = int(sys.argv[1]) if len(sys.argv) > 1 else 4_000
SOLVERS = sys.argv[2:] or ["fmm", "tree", "nrnmm"]
SAMPLE = 400
EPS = [1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9]
CAP = {2: 24, 3: 16}


def gaussian(r):
    return np.exp(-(r * r).sum(1) / 0.1)


def narrow_gaussian(r):
    return np.exp(-(r * r).sum(1) / 0.0008)


def logarithm(r):
    return np.log(np.sqrt((r * r).sum(1)))


def yukawa(r):
    d = np.sqrt((r * r).sum(1))
    return np.exp(-d) / d


# (name, D, kernel or None for the default, points, also the smallest order)
KERNELS = [
    ("1/r", 3, None, POINTS, True),
    ("exp(-r^2/0.1)", 2, gaussian, POINTS, False),
    ("exp(-r^2/0.0008)", 2, narrow_gaussian, 30_000, True),
    ("log r", 2, logarithm, POINTS, False),
    ("exp(-r)/r", 3, yukawa, POINTS, False),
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


def smallest_orders(dim, kernel, solver_type, target, weight, source, sample, exact):
    """The smallest fixed poly_ord meeting each eps (None: none up to the cap)."""
    found = {}
    for order in range(1, CAP[dim] + 1):
        solver = make_solver(dim, kernel)
        solver.set_solver_type(solver_type)
        solver.set_poly_ord(order)
        ans = np.zeros(len(target))
        solver.solve(target, weight, source, ans)
        error = np.linalg.norm(ans[sample] - exact) / np.linalg.norm(exact)
        for eps in EPS:
            if eps not in found and error <= eps:
                found[eps] = order
        if len(found) == len(EPS):
            break
    return found


def main():
    print(f"set_tolerance: achieved error on {SAMPLE} sampled targets, double")
    print(f"{'kernel':<18}{'M=N':>7} {'points':<10}{'solver':<7}{'eps':>7}{'poly_ord':>9}"
          f"{'smallest':>9}{'error':>10}{'error/eps':>10}{'time [s]':>10}")
    worst = 0.0
    cases = 0
    above = []
    for name, dim, kernel, count, smallest in KERNELS:
        for kind in ("uniform", "clustered"):
            rng = np.random.default_rng(7)
            target = points(kind, count, dim, rng)
            source = points(kind, count, dim, rng)
            weight = rng.random(count)
            sample = rng.choice(count, SAMPLE, replace=False)
            exact = np.zeros(SAMPLE)
            make_solver(dim, kernel).solve(target[sample], weight, source, exact)
            for solver_type in SOLVERS:
                best = (smallest_orders(dim, kernel, solver_type, target, weight, source,
                                        sample, exact) if smallest else {})
                for eps in EPS:
                    solver = make_solver(dim, kernel)
                    solver.set_solver_type(solver_type)
                    solver.set_tolerance(eps)
                    ans = np.zeros(count)
                    start = time.perf_counter()
                    with warnings.catch_warnings(record=True) as warned:
                        warnings.simplefilter("always")
                        solver.solve(target, weight, source, ans)
                    seconds = time.perf_counter() - start
                    error = np.linalg.norm(ans[sample] - exact) / np.linalg.norm(exact)
                    worst = max(worst, error / eps)
                    cases += 1
                    if error > eps:
                        above.append((name, kind, solver_type, eps))
                    shown = str(best.get(eps, "-")) if smallest else ""
                    note = " (warned)" if warned else ""
                    print(f"{name:<18}{count:>7} {kind:<10}{solver_type:<7}{eps:>7.0e}"
                          f"{solver.get_poly_ord():>9}{shown:>9}{error:>10.1e}"
                          f"{error / eps:>10.3f}{seconds:>10.2f}{note}", flush=True)
    print(f"largest error/eps: {worst:.3f}; above eps: {len(above)} of {cases} {above}")


if __name__ == "__main__":
    main()
