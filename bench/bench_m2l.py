"""Compressed translations: "fmm" with a tolerance and "adaptive_fmm", before and after.

Separate targets and sources (uniform in the unit cube, or a Plummer sphere),
unit-interval weights, default kernel, D = 3, double, one thread. Every run is
a fresh child process; "after" imports pyzorlo from this tree's binding/,
"before" from the directory given with --before (the binding/ of a build of
the baseline, e.g. main). Errors are 2-norm relative errors against "exact"
on 1 000 sampled targets. FMM3D's lfmm3d (eps 1e-3) runs on the same points
when fmm3dpy is installed. Prints one table: time before and after, their
ratio, errors, the chosen order and Depth, the M2L phase and the other
phases of the "after" run, and each run's time over FMM3D's.

usage: python bench/bench_m2l.py [--before DIR] [N]     (default N: 1000000)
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
    if solver_type in ("fmm", "tree"):
        chosen += " D%d" % solver.get_Depth()
    if solver_type == "nrnmm":
        chosen += " m%d" % solver.get_nrn_N()
error = float(np.linalg.norm(ans[sample] - reference) / np.linalg.norm(reference))
print(json.dumps(dict(seconds=seconds, error=error, times=times, chosen=chosen)))
"""

PHASES = ("tree", "P2M", "M2M", "M2L", "L2L", "L2P", "P2P")

# (distribution, solver type, tolerance, poly_ord (0: default), Depth (0: default))
CASES = [
    ("uniform", "fmm", 1e-6, 0, 0),
    ("uniform", "fmm", 1e-6, 0, 6),
    ("uniform", "fmm", 0, 4, 5),
    ("uniform", "adaptive_fmm", 0, 0, 0),
    ("uniform", "adaptive_fmm", 1e-6, 0, 0),
    ("plummer", "adaptive_fmm", 0, 0, 0),
    ("plummer", "adaptive_fmm", 1e-6, 0, 0),
]


def run(binding, n, case, dtype="float64"):
    dist, solver_type, tolerance, order, depth = case
    env = dict(os.environ, PYTHONPATH=binding, OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", RUN, str(n), dist, solver_type, dtype,
                          str(tolerance), str(order), str(depth)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def has_fmm3d():
    try:
        import fmm3dpy  # noqa: F401
    except ImportError:
        return False
    return True


def main():
    args = sys.argv[1:]
    before = None
    if args[:1] == ["--before"]:
        before, args = args[1], args[2:]
    n = int(args[0]) if args else 1_000_000
    after = os.path.join(HERE, "..", "binding")
    peer = {}
    if has_fmm3d():
        for dist in ("uniform", "plummer"):
            peer[dist] = run(after, n, (dist, "lfmm3d", 1e-3, 0, 0))
    print(f"N = {n}, default kernel, D = 3, double, one thread; times in s")
    for dist, r in peer.items():
        print(f"FMM3D lfmm3d eps 1e-3, {dist}: {r['seconds']:.2f} s, error {r['error']:.1e}")
    print(f"{'points':<8}{'solver':<13}{'setting':<14}{'before':>8}{'after':>8}{'ratio':>7}"
          f"{'err before':>11}{'err after':>10}{'chosen':>8}{'M2L b/a':>13}{'/FMM3D':>7}  phases after")
    for case in CASES:
        dist, solver_type, tolerance, order, depth = case
        setting = (f"tol {tolerance:g}" if tolerance > 0 else f"p{order or 'def'}") + \
            (f" D{depth}" if depth > 0 else "")
        new = run(after, n, case)
        old = run(before, n, case) if before else None
        phases = " ".join(f"{k} {new['times'].get(k, 0) / 1000:.2f}" for k in PHASES
                          if k in new["times"])
        m2l = f"{old['times'].get('M2L', 0) / 1000:.2f}/" if old else ""
        m2l += f"{new['times'].get('M2L', 0) / 1000:.2f}"
        versus = f"{new['seconds'] / peer[dist]['seconds']:.2f}" if dist in peer else "-"
        print(f"{dist:<8}{solver_type:<13}{setting:<14}"
              f"{(old['seconds'] if old else float('nan')):>8.2f}{new['seconds']:>8.2f}"
              f"{(new['seconds'] / old['seconds'] if old else float('nan')):>7.2f}"
              f"{(old['error'] if old else float('nan')):>11.1e}{new['error']:>10.1e}"
              f"{new['chosen']:>8}{m2l:>13}{versus:>7}  {phases}", flush=True)


if __name__ == "__main__":
    main()
