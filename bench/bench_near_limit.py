"""10^6 points at 1e-6 on one core: "fmm" and "adaptive_fmm" against FMM3D.

Separate targets and sources (uniform in the unit cube, or a Plummer sphere),
unit-interval weights, default kernel, D = 3, one thread, float64 and
float32. Every run is a fresh child process. Errors are 2-norm relative
errors against a float64 "exact" sum on 1 000 sampled targets. The baseline
is FMM3D's lfmm3d (fmm3dpy, eps 1e-3: its error is about 3e-6) on the same
points, measured in the same run. Prints one table: time, error, the order
and Depth used, the time over FMM3D's, and the phases.

usage: python bench/bench_near_limit.py [N]     (default N: 1000000)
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
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    peer = {dist: run(BINDING, n, (dist, "lfmm3d", 1e-3, 0, 0))
            for dist in ("uniform", "plummer")}
    print(f"N = {n}, default kernel, D = 3, one thread; times in s")
    for dist, r in peer.items():
        print(f"FMM3D lfmm3d eps 1e-3, {dist}: {r['seconds']:.2f} s, error {r['error']:.1e}")
    print(f"{'points':<8}{'solver':<13}{'dtype':<8}{'setting':<9}{'time':>7}{'error':>9}"
          f"{'chosen':>7}{'/FMM3D':>7}  phases")
    for dtype in ("float64", "float32"):
        for case in CASES:
            dist, solver_type, tolerance, order, depth = case
            setting = (f"tol {tolerance:g}" if tolerance > 0 else f"p{order}") + \
                (f" D{depth}" if depth > 0 else "")
            r = run(BINDING, n, case, dtype)
            phases = " ".join(f"{k} {r['times'][k] / 1000:.2f}" for k in PHASES if k in r["times"])
            print(f"{dist:<8}{solver_type:<13}{dtype:<8}{setting:<9}{r['seconds']:>7.2f}"
                  f"{r['error']:>9.1e}{r['chosen']:>7}{r['seconds'] / peer[dist]['seconds']:>7.2f}"
                  f"  {phases}", flush=True)


if __name__ == "__main__":
    main()
