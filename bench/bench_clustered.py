"""Clustered points: "adaptive_fmm" against "fmm" at its best Depth, FMM3D's
adaptive Laplace FMM (fmm3dpy, eps 1e-3) and the direct sum.

Five point sets in 3-D, targets and sources drawn apart from the same
distribution, unit-interval charges, potentials at the targets:
  uniform         the unit cube
  plummer         a Plummer sphere (a dense core and a few far outliers)
  sphere surface  the unit sphere
  gaussian blobs  five blobs 1e-3 wide in the unit cube
  curve           a trefoil knot
Errors are 2-norm relative errors on 1 000 sampled targets against the
direct sum; "exact" is timed on those targets and scaled to all of them.
pyzorlo runs poly_ord 4 (fmm with shared translation matrices, its Depth
searched from the deepest, a solve still running after 60 s abandoned and
shown as inf); fmm3dpy
carries 1/(4 pi), which is taken out. Every figure is measured in this run,
on one thread (OMP_NUM_THREADS=1 is set here).

A second table gives the time per point of "adaptive_fmm" from 10^4 to the
largest size: flat columns mean cost linear in the number of points.

usage: python bench/bench_clustered.py [N ...]     (default: 100000 1000000)
"""
import os

os.environ["OMP_NUM_THREADS"] = "1"

import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import pyzorlo  # noqa: E402

try:
    import fmm3dpy  # noqa: E402
except ImportError:
    fmm3dpy = None

POLY_ORD = 4
SAMPLES = 1000
FMM_LIMIT = 60.0


def unit_vectors(rng, n):
    v = rng.normal(size=(n, 3))
    return v / np.linalg.norm(v, axis=1)[:, None]


def plummer(rng, n):
    radius = 1.0 / np.sqrt(rng.uniform(1e-9, 1.0, n) ** (-2.0 / 3.0) - 1.0)
    return radius[:, None] * unit_vectors(rng, n)


def blobs(rng, n):
    centre = rng.random((5, 3))
    return centre[np.arange(n) % 5] + 1e-3 * rng.normal(size=(n, 3))


def trefoil(rng, n):
    t = rng.uniform(0, 2 * np.pi, n)
    return np.stack([np.sin(t) + 2 * np.sin(2 * t), np.cos(t) - 2 * np.cos(2 * t),
                     -np.sin(3 * t)], axis=1)


DISTRIBUTIONS = {
    "uniform": lambda rng, n: rng.random((n, 3)),
    "plummer": plummer,
    "sphere surface": unit_vectors,
    "gaussian blobs": blobs,
    "curve": trefoil,
}


def relative_error(values, reference):
    return float(np.linalg.norm(values - reference) / np.linalg.norm(reference))


class TimeLimit(Exception):
    pass


def timed_solve(solver_type, target, weight, source, limit=None, **settings):
    """(seconds, sums); with `limit`, a solve still running after `limit`
    seconds is abandoned through its progress callback: (inf, None)."""
    solver = pyzorlo.zorlod3()
    solver.set_solver_type(solver_type)
    solver.set_poly_ord(POLY_ORD)
    solver.set_trans_sym_flag(1)
    for name, value in settings.items():
        getattr(solver, "set_" + name)(value)
    ans = np.zeros(len(target))
    start = time.perf_counter()
    if limit is not None:
        def stop_late(phase, fraction):
            if time.perf_counter() - start > limit:
                raise TimeLimit
        solver.set_progress(stop_late)
    try:
        solver.solve(target, weight, source, ans)
    except TimeLimit:
        return float("inf"), None
    return time.perf_counter() - start, ans


def points(name, n):
    rng = np.random.default_rng(1)
    both = DISTRIBUTIONS[name](rng, 2 * n)
    return both[:n].copy(), rng.random(n), both[n:].copy()


def compare(sizes):
    print("poly_ord %d, double, one thread; error: relative, on %d sampled targets"
          % (POLY_ORD, SAMPLES))
    print(f"{'N':>8} {'points':<15}{'solver':<26}{'time [s]':>8}{'rel.err':>10}"
          f"{'vs adaptive':>13}")
    for n in sizes:
        for name in DISTRIBUTIONS:
            target, weight, source = points(name, n)
            sample = np.random.default_rng(2).choice(n, SAMPLES, replace=False)
            reference = np.zeros(SAMPLES)
            solver = pyzorlo.zorlod3()
            start = time.perf_counter()
            solver.solve(target[sample], weight, source, reference)
            exact_seconds = (time.perf_counter() - start) * n / SAMPLES

            rows = []
            seconds, ans = timed_solve("adaptive_fmm", target, weight, source)
            adaptive = seconds
            rows.append(("adaptive_fmm", seconds, relative_error(ans[sample], reference)))
            # Deepest first; a shallower Depth that is slower ends the search
            # (the near field only grows from there).
            # A Depth still running after FMM_LIMIT seconds is abandoned.
            best = None
            for depth in (range(6, 2, -1) if n <= 200_000 else range(7, 3, -1)):
                seconds, ans = timed_solve("fmm", target, weight, source, limit=FMM_LIMIT,
                                           Depth=depth)
                if best is not None and seconds > best[1]:
                    break
                if ans is None:
                    best = ("fmm Depth %d (stopped)" % depth, seconds, float("nan"))
                    continue
                best = ("fmm Depth %d" % depth, seconds, relative_error(ans[sample], reference))
            rows.append(best)
            if fmm3dpy is not None:
                start = time.perf_counter()
                out = fmm3dpy.lfmm3d(eps=1e-3, sources=source.T.copy(), charges=weight,
                                     targets=target.T.copy(), pgt=1)
                seconds = time.perf_counter() - start
                rows.append(("fmm3dpy eps 1e-3", seconds,
                             relative_error(out.pottarg[sample] * 4 * np.pi, reference)))
            rows.append(("exact (scaled)", exact_seconds, 0.0))
            for solver_name, seconds, error in rows:
                print(f"{n:>8} {name:<15}{solver_name:<26}{seconds:>8.2f}{error:>10.1e}"
                      f"{seconds / adaptive:>12.2f}x", flush=True)


def scaling(largest):
    sizes = [n for n in (10_000, 100_000, 1_000_000) if n <= largest]
    print()
    print("adaptive_fmm, time per point [us]")
    print(f"{'points':<15}" + "".join(f"{n:>12}" for n in sizes))
    for name in DISTRIBUTIONS:
        row = []
        for n in sizes:
            target, weight, source = points(name, n)
            seconds, _ = timed_solve("adaptive_fmm", target, weight, source)
            row.append(seconds / n * 1e6)
        print(f"{name:<15}" + "".join(f"{t:>12.2f}" for t in row), flush=True)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
    compare(sizes)
    scaling(max(sizes))


if __name__ == "__main__":
    main()
