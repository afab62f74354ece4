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
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

RUN = r"""
import json, sys, time
import numpy as np
import pyzorlo
n, dist, solver_type, dtype, tolerance, order, depth = sys.argv[1:8]
n, tolerance, order, depth = int(n), float(tolerance), int(order), int(depth)
rng = np.random.default_rng(0)
def points():
    if dist == "uniform":
        return rng.random((n, 3))
    radius = 1.0 / np.sqrt(rng.uniform(1e-9, 1.0, n) ** (-2.0 / 3.0) - 1.0)
    v = rng.normal(size=(n, 3))
    return radius[:, None] * v / np.linalg.norm(v, axis=1)[:, None]
target, source, weight = points(), points(), rng.random(n)
sample = rng.choice(n, 1000, replace=False)
reference = np.zeros(1000)
pyzorlo.zorlod3().solve(target[sample], weight, source, reference)
times, chosen = {}, ""
if solver_type == "lfmm3d":
    import fmm3dpy
    start = time.perf_counter()
    out = fmm3dpy.lfmm3d(eps=tolerance, sources=source.T.copy(), charges=weight,
                         targets=target.T.copy(), pgt=1)
    seconds = time.perf_counter() - start
    ans = out.pottarg * 4 * np.pi
else:
    solver = pyzorlo.zorlod3() if dtype == "float64" else pyzorlo.zorlof3()
    target, source, weight = (a.astype(dtype) for a in (target, source, weight))
    solver.set_solver_type(solver_type)
    solver.set_trans_sym_flag(1)
    if order > 0:
        solver.set_poly_ord(order)
    if depth > 0:
        solver.set_Depth(depth)
    if tolerance > 0:
        solver.set_tolerance(tolerance)
    ans = np.zeros(n, dtype=dtype)
    start = time.perf_counter()
    solver.solve(target, weight, source, ans)
    seconds = time.perf_counter() - start
    times = solver.get_times()
    chosen = "p%d" % solver.get_poly_ord()
    if solver_type == "fmm":
        chosen += " D%d" % solver.get_Depth()
error = float(np.linalg.norm(ans[sample] - reference) / np.linalg.norm(reference))
print(json.dumps(dict(seconds=seconds, error=error, times=times, chosen=chosen)))
"""

PHASES = ("tree", "P2M", "M2M", "M2L", "L2L", "L2P", "P2P")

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


def run(n, case, dtype):
    dist, solver_type, tolerance, order, depth = case
    env = dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "binding"), OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", RUN, str(n), dist, solver_type, dtype,
                          str(tolerance), str(order), str(depth)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    peer = {dist: run(n, (dist, "lfmm3d", 1e-3, 0, 0), "float64")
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
            r = run(n, case, dtype)
            phases = " ".join(f"{k} {r['times'][k] / 1000:.2f}" for k in PHASES if k in r["times"])
            print(f"{dist:<8}{solver_type:<13}{dtype:<8}{setting:<9}{r['seconds']:>7.2f}"
                  f"{r['error']:>9.1e}{r['chosen']:>7}{r['seconds'] / peer[dist]['seconds']:>7.2f}"
                  f"  {phases}", flush=True)


if __name__ == "__main__":
    main()
