"""Fast solvers at 10^5 and 10^6 uniform points in the unit cube.

For "fmm", "tree" and "nrnmm" (default kernel, D = 3, double, poly_ord 4,
trans_sym_flag 1, separate targets and sources): wall time, relative error
against "exact" on 1 000 sampled targets, per-phase times from the timing
record, and peak resident memory, for the default Depth (or nrn_N) and for
each Depth tried. Every run is a fresh child process, so peak memory is that
run's own. Runs whose predicted cost is far beyond the others are skipped and
say so. Prints one table; the baseline for the ratios is "fmm" at its default
Depth for the same N.

usage: python bench/bench_fast.py [N ...]     (default: 100000 1000000)
"""
import json
import math
import subprocess
import sys

RUN = r"""
import json, resource, sys, time
import numpy as np, pyzorlo
n, solver_type, param = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
rng = np.random.default_rng(0)
target, source, weight = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
sample = rng.choice(n, 1000, replace=False)
reference = np.zeros(1000)
pyzorlo.zorlod3().solve(target[sample], weight, source, reference)
solver = pyzorlo.zorlod3()
solver.set_solver_type(solver_type)
solver.set_poly_ord(4)
solver.set_trans_sym_flag(1)
if solver_type == "nrnmm":
    solver.set_nrn_N(param)
else:
    solver.set_Depth(param)
ans = np.zeros(n)
start = time.perf_counter()
solver.solve(target, weight, source, ans)
seconds = time.perf_counter() - start
error = float(np.linalg.norm(ans[sample] - reference) / np.linalg.norm(reference))
chosen = solver.get_nrn_N() if solver_type == "nrnmm" else solver.get_Depth()
print(json.dumps(dict(seconds=seconds, error=error, chosen=chosen, times=solver.get_times(),
                      peak_mb=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)))
"""

PHASES = ("P2M", "M2M", "M2L", "L2L", "L2P", "M2P", "P2P")


def run(n, solver_type, param):
    out = subprocess.run([sys.executable, "-c", RUN, str(n), solver_type, str(param)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def default_depth(n):
    """The automatic Depth for n targets in 3D: trunc(ln n / 3) + 1."""
    return max(1, int(math.log(n) / 3) + 1)


def plan(n):
    """(solver type, parameter) pairs worth running at n points; -1 is the automatic choice.

    Beside the automatic Depth, the depths one level away are tried (the fastest of them
    is the "fastest Depth"). "tree" and "nrnmm" evaluate every target against hundreds of
    boxes per level or per grid and are run at 10^5 points only.
    """
    auto = default_depth(n)
    runs = [("fmm", -1)] + [("fmm", d) for d in (auto - 1, auto + 1) if d >= 3]
    if n <= 200_000:
        runs += [("tree", -1)] + [("tree", d) for d in (auto - 1, auto + 1) if d >= 3]
        runs += [("nrnmm", -1)]
    return runs


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
    header = (f"{'N':>8} {'solver':<6}{'param':>10}{'time [s]':>10}{'rel.err':>10}{'peak MB':>9}"
              + "".join(f"{p + ' [s]':>10}" for p in PHASES) + f"{'vs fmm':>8}")
    print("default kernel, D=3, double, poly_ord 4, trans_sym_flag 1; param = Depth (nrn_N)")
    print(header)
    for n in sizes:
        baseline = None
        for solver_type, param in plan(n):
            r = run(n, solver_type, param)
            if baseline is None:
                baseline = r["seconds"]
            label = f"{param if param > 0 else 'auto'}={r['chosen']}"
            phases = "".join(f"{r['times'].get(p, float('nan')) / 1000:>10.2f}" for p in PHASES)
            print(f"{n:>8} {solver_type:<6}{label:>10}{r['seconds']:>10.2f}{r['error']:>10.1e}"
                  f"{r['peak_mb']:>9.0f}{phases}{baseline / r['seconds']:>7.2f}x", flush=True)
        if n > 200_000:
            print(f"{n:>8} tree and nrnmm skipped to keep the run short: every target evaluates "
                  "hundreds of boxes' nodes per level (tree, minutes) or per grid (nrnmm, "
                  "tens of minutes)")


if __name__ == "__main__":
    main()
