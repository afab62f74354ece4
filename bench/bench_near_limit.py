"""10^6 points at 1e-6 on one core: "fmm" and "adaptive_fmm" against FMM3D.

Separate targets and sources (uniform in the unit cube, or a Plummer sphere),
unit-interval weights, default kernel, D = 3, one thread, float64 and
float32. Every run is a fresh child process. Errors are 2-norm relative
errors against a float64 "exact" sum on 1 000 sampled targets. The baseline
is FMM3D's lfmm3d (fmm3dpy, eps 1e-3: its error is about 3e-6) on the same
points, measured in the same run. Prints one table: time, error, the order
and Depth used, the time over FMM3D's, and the phases; with --before DIR (the
binding/ of a build of the baseline) also the baseline's time and the ratio
of the two, in the same run.

usage: python bench/bench_near_limit.py [--before DIR] [N]     (default N: 1000000)
"""
import os
import sys

from bench_m2l import PHASES, run

BINDING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "binding")

# (distribution, solver type, tolerance, poly_ord (0: default), Depth (0: default))
CASES = [
    ("uniform", "fmm", 0, 4, 5),
    ("uniform", "fmm", 0, 5, 5),
    ("uniform", "fmm", 1e-6, 0, 0),
    ("uniform", "adaptive_fmm", 0, 4, 0),
    ("uniform", "adaptive_fmm", 0, 5, 0),
    ("uniform", "adaptive_fmm", 1e-6, 0, 0),
    ("plummer", "adaptive_fmm", 0, 5, 0),
    ("plummer", "adaptive_fmm", 1e-6, 0, 0),
]


def main():
    args = sys.argv[1:]
    before = None
    if args[:1] == ["--before"]:
        before, args = args[1], args[2:]
    n = int(args[0]) if args else 1_000_000
    peer = {dist: run(BINDING, n, (dist, "lfmm3d", 1e-3, 0, 0))
            for dist in ("uniform", "plummer")}
    print(f"N = {n}, default kernel, D = 3, one thread; times in s")
    for dist, r in peer.items():
        print(f"FMM3D lfmm3d eps 1e-3, {dist}: {r['seconds']:.2f} s, error {r['error']:.1e}")
    print(f"{'points':<8}{'solver':<13}{'dtype':<8}{'setting':<9}"
          + (f"{'before':>7}" if before else "") + f"{'time':>7}"
          + (f"{'ratio':>7}" if before else "") + f"{'error':>9}"
          f"{'chosen':>7}{'/FMM3D':>7}  phases")
    for dtype in ("float64", "float32"):
        for case in CASES:
            dist, solver_type, tolerance, order, depth = case
            setting = (f"tol {tolerance:g}" if tolerance > 0 else f"p{order}") + \
                (f" D{depth}" if depth > 0 else "")
            old = run(before, n, case, dtype) if before else None
            r = run(BINDING, n, case, dtype)
            phases = " ".join(f"{k} {r['times'][k] / 1000:.2f}" for k in PHASES if k in r["times"])
            compared = (f"{old['seconds']:>7.2f}{r['seconds']:>7.2f}"
                        f"{r['seconds'] / old['seconds']:>7.3f}") if old else f"{r['seconds']:>7.2f}"
            print(f"{dist:<8}{solver_type:<13}{dtype:<8}{setting:<9}{compared}"
                  f"{r['error']:>9.1e}{r['chosen']:>7}{r['seconds'] / peer[dist]['seconds']:>7.2f}"
                  f"  {phases}", flush=True)


if __name__ == "__main__":
    main()
