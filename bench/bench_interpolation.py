"""P2M and L2P, before and after, beside the near field they should be small next to.

10^6 separate targets and sources uniform in the unit cube, unit-interval
weights, default kernel, D = 3, one thread, float64 and float32: "fmm" with
poly_ord 4 and Depth 5, and "adaptive_fmm" with set_tolerance(1e-6). Every
run is a fresh child process; "after" imports pyzorlo from this tree's
binding/, "before" from the directory given with --before (a directory
holding a pyzorlo package built from the baseline, e.g. main). Each case is
run --repeat times (default 3) and the best of each phase is kept. Errors are
2-norm relative errors against "exact" on 200 sampled targets.

Prints one table: per case and build, the time of the solve, P2M, L2P and
the near field (P2P), the share (P2M + L2P) / P2P, and the ratio of the
before and after P2M + L2P.

usage: python bench/bench_interpolation.py [--before DIR] [--repeat R] [N]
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
n, solver_type, dtype = int(sys.argv[1]), sys.argv[2], sys.argv[3]
rng = np.random.default_rng(0)
target, source, weight = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
sample = rng.choice(n, 200, replace=False)
reference = np.zeros(200)
pyzorlo.zorlod3().solve(target[sample], weight, source, reference)
cls = pyzorlo.zorlod3 if dtype == "float64" else pyzorlo.zorlof3
target, source, weight = (a.astype(dtype) for a in (target, source, weight))
solver = cls()
solver.set_solver_type(solver_type)
solver.set_num_threads(1)
if solver_type == "fmm":
    solver.set_poly_ord(4)
    solver.set_Depth(5)
else:
    solver.set_tolerance(1e-6)
ans = np.zeros(n, dtype=dtype)
start = time.perf_counter()
solver.solve(target, weight, source, ans)
seconds = time.perf_counter() - start
error = float(np.linalg.norm(ans[sample] - reference) / np.linalg.norm(reference))
print(json.dumps(dict(seconds=seconds, error=error, times=solver.get_times())))
"""

CASES = [("fmm", "float64"), ("fmm", "float32"), ("adaptive_fmm", "float64"),
         ("adaptive_fmm", "float32")]


def run(path, n, solver_type, dtype):
    env = dict(os.environ, PYTHONPATH=path)
    out = subprocess.run([sys.executable, "-c", RUN, str(n), solver_type, dtype], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def best(path, n, solver_type, dtype, repeat):
    runs = [run(path, n, solver_type, dtype) for _ in range(repeat)]
    phases = {p: min(r["times"].get(p, 0.0) for r in runs) / 1000 for p in ("P2M", "L2P", "P2P")}
    return dict(seconds=min(r["seconds"] for r in runs), error=runs[0]["error"], **phases)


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
    n = int(args[0]) if args else 1_000_000
    builds = ([("before", before)] if before else []) + [("after", os.path.join(HERE, "..",
                                                                                 "binding"))]
    print(f"N = {n}, uniform, D = 3, default kernel, one thread, best of {repeat}; "
          "fmm: poly_ord 4, Depth 5; adaptive_fmm: tolerance 1e-6")
    print(f"{'solver':<13}{'dtype':<9}{'build':<8}{'time [s]':>9}{'rel.err':>9}{'P2M [s]':>9}"
          f"{'L2P [s]':>9}{'P2P [s]':>9}{'share':>8}{'P2M+L2P':>9}")
    for solver_type, dtype in CASES:
        first = None
        for label, path in builds:
            r = best(path, n, solver_type, dtype, repeat)
            ends = r["P2M"] + r["L2P"]
            first = ends if first is None else first
            share = ends / r["P2P"] if r["P2P"] else float("nan")
            speedup = f"{first / ends:>8.1f}x" if ends else f"{'-':>9}"
            print(f"{solver_type:<13}{dtype:<9}{label:<8}{r['seconds']:>9.2f}{r['error']:>9.1e}"
                  f"{r['P2M']:>9.3f}{r['L2P']:>9.3f}{r['P2P']:>9.2f}{share:>8.1%}{speedup}",
                  flush=True)


if __name__ == "__main__":
    main()
