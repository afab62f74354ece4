"""Plans: plan.apply against a fresh solve on the same points, D = 3, one thread.

Table a: the default kernel at N uniform points (targets and sources two independent
sets, no pair coincides), float64 (and float32 with --float), per fast solver type at
its default settings: solve time, plan build time, one-column apply time, apply /
solve, and an apply of 8 weight columns against the apply of one. Every row runs twice in this
run, side by side: "before" from the binding/ given with --before (a build of the
baseline, e.g. main's), "after" from this tree's binding/.
Table b: a per-pair Python kernel (set_fn) at 5 000 points, "fmm" and
"adaptive_fmm", this tree only: solve, plan, apply and 8 columns against one.
Times are the best of REPEAT runs (one run for the 8 columns of table a, whose "before"
takes minutes with "nrnmm", and for a fresh solve of table b).
With --types, only the listed solver types (comma-separated) in table a, and no table b.
usage: python bench/bench_plans.py [--before DIR] [--float] [--types T,...] [N]
       (default N: 100000)
"""
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

from timing import best_of

N_PYTHON = 5_000
REPEAT = 2
TYPES = ("fmm", "adaptive_fmm", "tree", "nrnmm")
HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "binding")

# One row of table a in a fresh process, so that each build is imported alone.
RUN = r"""
import json, sys, time
import numpy as np
import pyzorlo
n, solver_type, dtype, repeat = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
rng = np.random.default_rng(0)
target = rng.random((n, 3)).astype(dtype)
source = rng.random((n, 3)).astype(dtype)
weights = rng.uniform(-1, 1, (n, 8)).astype(dtype)
one = np.ascontiguousarray(weights[:, 0])
solver = (pyzorlo.zorlof3 if dtype == "float32" else pyzorlo.zorlod3)()
solver.set_solver_type(solver_type)
solver.set_num_threads(1)
ans = np.zeros(n, dtype=dtype)
def best(fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)
solve_s = best(lambda: solver.solve(target, one, source, ans))
start = time.perf_counter()
plan = solver.plan(target, source)
plan_s = time.perf_counter() - start
apply_s = best(lambda: plan.apply(one))
repeat = 1
eight_s = best(lambda: plan.apply(weights))
applied = plan.apply(one).astype(np.float64)
error = float(np.linalg.norm(applied - ans) / np.linalg.norm(ans.astype(np.float64)))
print(json.dumps(dict(solve=solve_s, plan=plan_s, apply=apply_s, eight=eight_s, error=error)))
"""


def run(binding, n, solver_type, dtype):
    env = dict(os.environ, PYTHONPATH=binding, OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", RUN, str(n), solver_type, dtype, str(REPEAT)],
                         env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def per_pair_kernel(r):
    return 1.0 / math.sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + 1e-3)


def python_kernel_rows():
    sys.path.insert(0, HERE)
    import pyzorlo

    rng = np.random.default_rng(1)
    target, source = rng.random((N_PYTHON, 3)), rng.random((N_PYTHON, 3))
    weights = rng.uniform(-1, 1, (N_PYTHON, 8))
    one = np.ascontiguousarray(weights[:, 0])
    ans = np.zeros(N_PYTHON)
    print(f"\nb  per-pair Python kernel, N={N_PYTHON}, this tree")
    print(f"{'solver':<14}{'solve[s]':>9}{'plan[s]':>9}{'apply[s]':>9}{'a/solve':>8}"
          f"{'k=8/k=1':>8}")
    for solver_type in ("fmm", "adaptive_fmm"):
        solver = pyzorlo.zorlod3()
        solver.set_solver_type(solver_type)
        solver.set_num_threads(1)
        solver.set_fn(per_pair_kernel)
        solve_s = best_of(lambda: solver.solve(target, one, source, ans), 1)
        start = time.perf_counter()
        plan = solver.plan(target, source)
        plan_s = time.perf_counter() - start
        apply_s = best_of(lambda: plan.apply(one), REPEAT)
        eight_s = best_of(lambda: plan.apply(weights), REPEAT)
        print(f"{solver_type:<14}{solve_s:9.3f}{plan_s:9.3f}{apply_s:9.3f}"
              f"{apply_s / solve_s:8.2f}{eight_s / apply_s:8.2f}")


def main():
    args = sys.argv[1:]
    before = None
    if args[:1] == ["--before"]:
        before, args = args[1], args[2:]
    dtypes = ("float64",)
    if args[:1] == ["--float"]:
        dtypes, args = ("float64", "float32"), args[1:]
    types = TYPES
    if args[:1] == ["--types"]:
        types, args = tuple(args[1].split(",")), args[2:]
    n = int(args[0]) if args else 100_000
    print(f"a  default kernel, N={n} uniform targets and sources, one thread; "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'solver':<14}{'dtype':<9}{'build':<8}{'solve[s]':>9}{'plan[s]':>9}{'apply[s]':>9}"
          f"{'a/solve':>8}{'k=8/k=1':>8}{'vs solve':>10}")
    for dtype in dtypes:
        for solver_type in types:
            builds = ([("before", before)] if before else []) + [("after", HERE)]
            for name, binding in builds:
                r = run(binding, n, solver_type, dtype)
                print(f"{solver_type:<14}{dtype:<9}{name:<8}{r['solve']:9.3f}{r['plan']:9.3f}"
                      f"{r['apply']:9.3f}{r['apply'] / r['solve']:8.2f}"
                      f"{r['eight'] / r['apply']:8.2f}{r['error']:10.0e}", flush=True)
    if types == TYPES:
        python_kernel_rows()


if __name__ == "__main__":
    main()
