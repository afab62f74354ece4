"""Plans: plan.apply against a fresh solve on the same points, zorlod3, one thread.

Prints one table; every row is measured in this run.
  a  "fmm", default kernel, 10^5 uniform points (targets = sources), at the default
     Depth and at Depth + 1; baseline: a fresh solve with the same settings
  b  "fmm", a per-pair Python kernel (set_fn), 5 000 uniform points, near field within
     the default budget; baseline: a fresh solve
  c  k = 8 weight columns in one apply against one column (the plans of a at Depth + 1
     and of b); each column against its own single-column apply (largest relative
     difference: 0 means bit for bit)
Rows a, b and c are repeated for "adaptive_fmm" at its default leaf size.
Times are the best of REPEAT runs.
Usage: python bench/bench_plans.py [N]   (N of rows a and c, default 100 000)
"""
import math
import sys
import time

import numpy as np
import pyzorlo

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
N_PYTHON = 5_000
REPEAT = 3


def best_of(fn, repeat=REPEAT):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def row(label, solve_s, plan_s, apply_s, baseline_label="fresh solve"):
    print(f"{label:<44} {solve_s:9.3f} {plan_s:9.3f} {apply_s:9.3f} {apply_s / solve_s:8.3f}x"
          f"  ({baseline_label})")


def per_pair_kernel(r):
    return 1.0 / math.sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + 1e-3)


def main():
    rng = np.random.default_rng(0)
    points = rng.random((N, 3))
    weights = rng.uniform(-1, 1, N)
    ans = np.zeros(N)
    print(f"{'case':<44} {'solve[s]':>9} {'plan[s]':>9} {'apply[s]':>9} {'apply/solve':>9}")

    plans = {}
    depth = None
    for extra in (0, 1):
        solver = pyzorlo.zorlod3()
        solver.set_solver_type("fmm")
        solver.set_skip_coincident(1)
        if depth is not None:
            solver.set_Depth(depth + extra)
        solve_s = best_of(lambda: solver.solve(points, weights, points, ans))
        depth = depth or solver.get_Depth()
        plan_s, plan = timed(lambda: solver.plan(points, points))
        apply_s = best_of(lambda: plan.apply(weights))
        error = np.linalg.norm(plan.apply(weights) - ans) / np.linalg.norm(ans)
        row(f"a  fmm N={N} Depth={solver.get_Depth()} (vs solve {error:.0e})", solve_s, plan_s,
            apply_s)
        plans["a"] = (plan, apply_s, points.shape[0])

    solver = pyzorlo.zorlod3()
    solver.set_solver_type("adaptive_fmm")
    solver.set_skip_coincident(1)
    solve_s = best_of(lambda: solver.solve(points, weights, points, ans))
    plan_s, plan = timed(lambda: solver.plan(points, points))
    apply_s = best_of(lambda: plan.apply(weights))
    error = np.linalg.norm(plan.apply(weights) - ans) / np.linalg.norm(ans)
    row(f"a  adaptive_fmm N={N} (vs solve {error:.0e})", solve_s, plan_s, apply_s)
    plans["a adaptive"] = (plan, apply_s, N)

    small = rng.random((N_PYTHON, 3))
    small_weights = rng.uniform(-1, 1, N_PYTHON)
    small_ans = np.zeros(N_PYTHON)
    for solver_type in ("fmm", "adaptive_fmm"):
        solver = pyzorlo.zorlod3()
        solver.set_solver_type(solver_type)
        solver.set_fn(per_pair_kernel)
        solve_s = best_of(lambda: solver.solve(small, small_weights, small, small_ans), 1)
        plan_s, plan = timed(lambda: solver.plan(small, small))
        apply_s = best_of(lambda: plan.apply(small_weights))
        row(f"b  {solver_type} N={N_PYTHON} per-pair Python kernel", solve_s, plan_s, apply_s)
        plans["b" if solver_type == "fmm" else "b adaptive"] = (plan, apply_s, N_PYTHON)

    print()
    print(f"{'case':<44} {'k=1[s]':>9} {'k=8[s]':>9} {'k=8/k=1':>9}  vs k=1 columns")
    for key in ("a", "b", "a adaptive", "b adaptive"):
        plan, one_s, count = plans[key]
        columns = rng.uniform(-1, 1, (count, 8))
        eight_s = best_of(lambda: plan.apply(columns))
        sums = plan.apply(columns)
        differ = max(float(np.linalg.norm(sums[:, c] - plan.apply(columns[:, c]))
                           / np.linalg.norm(sums[:, c])) for c in range(8))
        print(f"c  k=8 columns, plan of {key:<22} {one_s:9.3f} {eight_s:9.3f} "
              f"{eight_s / one_s:8.2f}x  {differ:.0e}")


if __name__ == "__main__":
    main()
