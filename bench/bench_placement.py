""""adaptive_fmm" on one cluster placed at the origin of space, at the far end
of its cube, and at 1000: the same sums, whose error must not depend on where
the cluster lies.

Points packed toward 0 on every scale down to e^-30 (each point r * v, r =
e^(-30 u), v uniform in [0, 1)^D) and one point at (1, ..., 1) spanning the
cube; sources = targets, skip_coincident, unit-interval weights, float64, one
thread. Placements: the cluster at the origin (x), at the far end of a cube
that starts below 0 (0.6 - x), at 1000 (1000 + x). Per placement and build:
the error against "exact" at a fixed poly_ord and at set_tolerance(1e-10),
the order that tolerance chose, and the solve's time (best of --repeat).
Every run is a fresh child process; "after" imports the installed pyzorlo,
"before" the pyzorlo package found in the directory given with --before
(a build of the baseline, e.g. main).

usage: python bench/bench_placement.py [--before DIR] [--repeat R] [N]
"""
import json
import os
import subprocess
import sys

RUN = r"""
import json, sys, time, warnings
import numpy as np
import pyzorlo
n, dim, order, shift, sign, repeat = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                                      float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]))
rng = np.random.default_rng(3)
x = np.exp(-30 * rng.random((n, 1))) * rng.random((n, dim))
x[0] = 1
points = shift + sign * x
weight = rng.uniform(0.5, 1.5, n)
cls = {1: pyzorlo.zorlod1, 2: pyzorlo.zorlod2, 3: pyzorlo.zorlod3}[dim]
sample = rng.choice(n, min(n, 1000), replace=False)
reference = np.zeros(len(sample))
exact = cls()
exact.set_skip_coincident(True)
exact.solve(points[sample], weight, points, reference)
out = {}
for label, setting in (("order", lambda s: s.set_poly_ord(order)),
                       ("tolerance", lambda s: s.set_tolerance(1e-10))):
    best = float("inf")
    for _ in range(repeat):
        solver = cls()
        solver.set_solver_type("adaptive_fmm")
        solver.set_skip_coincident(True)
        solver.set_num_threads(1)
        setting(solver)
        ans = np.zeros(n)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            start = time.perf_counter()
            solver.solve(points, weight, points, ans)
            best = min(best, time.perf_counter() - start)
    error = float(np.linalg.norm(ans[sample] - reference) / np.linalg.norm(reference))
    out[label] = dict(seconds=best, error=error, order=solver.get_poly_ord(),
                      warned=bool(caught))
print(json.dumps(out))
"""

PLACEMENTS = [("origin", 0.0, 1.0), ("far end", 0.6, -1.0), ("at 1000", 1000.0, 1.0)]
ORDERS = {1: 20, 2: 14, 3: 8}


def run(path, n, dim, shift, sign, repeat):
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path
    out = subprocess.run([sys.executable, "-c", RUN, str(n), str(dim), str(ORDERS[dim]),
                          str(shift), str(sign), str(repeat)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    args = sys.argv[1:]
    before, repeat = None, 3
    if "--before" in args:
        i = args.index("--before")
        before = args[i + 1]
        del args[i:i + 2]
    if "--repeat" in args:
        i = args.index("--repeat")
        repeat = int(args[i + 1])
        del args[i:i + 2]
    n = int(args[0]) if args else 100_000
    builds = ([("before", before)] if before else []) + [("after", None)]
    print(f"N = {n}, one cluster, float64, one thread, best of {repeat}; "
          "error on 1 000 sampled targets against \"exact\"")
    print(f"{'D':>2} {'placement':<10}{'build':<8}{'order':>6}{'rel.err':>9}{'time [s]':>9}"
          f"  {'tol 1e-10: order':>16}{'rel.err':>9}{'time [s]':>9}  warned")
    for dim in (1, 2, 3):
        for name, shift, sign in PLACEMENTS:
            for label, path in builds:
                r = run(path, n, dim, shift, sign, repeat)
                o, t = r["order"], r["tolerance"]
                print(f"{dim:>2} {name:<10}{label:<8}{o['order']:>6}{o['error']:>9.1e}"
                      f"{o['seconds']:>9.2f}  {t['order']:>16}{t['error']:>9.1e}"
                      f"{t['seconds']:>9.2f}  {'yes' if t['warned'] else 'no'}", flush=True)


if __name__ == "__main__":
    main()
