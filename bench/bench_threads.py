"""Threads and the fast near field at scale: "fmm" (default kernel, D = 3,
double, poly_ord 4, trans_sym_flag 1, separate uniform targets and sources)
with one and two threads, side by side with what the machine's cores give to
two independent one-thread solves run at the same time (the ceiling of a
two-thread speed-up here), and the near field's pairs per second next to
"exact"'s.

Prints one table. Baseline of the speed-ups: the one-thread solve; of the
scaling efficiency: two one-thread solves in two processes at once.

With "pool": one and two threads at 10^5 points for "fmm" and "adaptive_fmm"
(default kernel, D = 3, double, poly_ord 4, best of 5 solves of one solver
object), side by side with the same figures measured on main before the
solver kept its threads between phases and solves (MAIN_BEFORE_POOL).

With "m2l": the M2L phase of "fmm" (default kernel, D = 3, double, poly_ord
4, fixed Depth: no tolerance, so the offsets' whole tables) on 1, 2, 4 and 8
threads, best of 7 solves of one solver object, at 10^5 points (Depth 4),
3 x 10^5 and 10^6 points (Depth 5); with --before DIR each row is run with
the binding/ of DIR (a build of the baseline) and with this checkout's.

With "scaling" (the installed pyzorlo, or with --before DIR also a build of
the baseline whose package DIR holds): every fast solver (default kernel, D = 3, double,
skip_coincident) and "exact" on 1, 2, 4, 8 and 14 threads at N points (default 10^6;
"fmm" on Plummer points, "tree" and "nrnmm" at N / 10, "exact" on 5000 targets), uniform
and Plummer points, sources = targets: the runs of one case alternate between the
thread counts and, with --before, between the baseline and this build, each its own
process; the median of ROUNDS (3, or --rounds R) is kept; prints the seconds, the
speed-ups over one thread, the phases on 1 and 14 threads (of the median run) and the
load average before and after (the machine may be shared: the figures are as noisy as
its load). --only TYPES (comma-separated solver types) keeps those cases.

usage: python bench/bench_threads.py [N]     (default: 1000000)
       python bench/bench_threads.py pool
       python bench/bench_threads.py m2l [--before DIR]
       python bench/bench_threads.py scaling [N] [--before DIR] [--rounds R] [--only TYPES]
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "binding")

RUN = r"""
import json, sys, time
import numpy as np, pyzorlo
n, threads, solver_type = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(0)
target, source, weight = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
sample = rng.choice(n, 500, replace=False)
solver = pyzorlo.zorlod3()
solver.set_solver_type(solver_type)
solver.set_poly_ord(4)
solver.set_trans_sym_flag(1)
solver.set_num_threads(threads)
if solver_type == "exact":
    target = target[:5000]
ans = np.zeros(len(target))
start = time.perf_counter()
solver.solve(target, weight, source, ans)
seconds = time.perf_counter() - start
error = None
if solver_type != "exact":
    reference = np.zeros(len(sample))
    pyzorlo.zorlod3().solve(target[sample], weight, source, reference)
    error = float(np.linalg.norm(ans[sample] - reference) / np.linalg.norm(reference))
print(json.dumps({"seconds": seconds, "error": error, "times": solver.get_times(),
                  "depth": solver.get_Depth(), "pairs": len(target) * n}))
"""


# One solver object, five solves; the best time.
REPEAT = r"""
import json, sys, time
import numpy as np, pyzorlo
n, threads, solver_type = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(0)
target, source, weight = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
solver = pyzorlo.zorlod3()
solver.set_solver_type(solver_type)
solver.set_poly_ord(4)
solver.set_trans_sym_flag(1)
solver.set_num_threads(threads)
ans = np.zeros(n)
best = float("inf")
for _ in range(5):
    start = time.perf_counter()
    solver.solve(target, weight, source, ans)
    best = min(best, time.perf_counter() - start)
print(json.dumps({"seconds": best, "sum": float(ans.sum())}))
"""

# The best M2L phase of 7 solves, in ms, for each thread count.
M2L = r"""
import json, sys
import numpy as np, pyzorlo
n, depth = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(0)
target, source, weight = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
best = {}
for threads in (1, 2, 4, 8):
    solver = pyzorlo.zorlod3()
    solver.set_solver_type("fmm")
    solver.set_poly_ord(4)
    solver.set_Depth(depth)
    solver.set_num_threads(threads)
    ans, before = np.zeros(n), 0.0
    for _ in range(7):
        solver.solve(target, weight, source, ans)
        total = solver.get_times()["M2L"]
        best[threads] = min(best.get(threads, float("inf")), total - before)
        before = total
print(json.dumps(best))
"""

# Seconds (one thread, two threads) of the "pool" table, measured on main at
# commit 0c4b2da, 2026-12-16, on the machine of bench/README.md under a load
# of about 10 on its 2 cores (each phase started and ended its own threads).
MAIN_BEFORE_POOL = {"fmm": (1.725, 1.717), "adaptive_fmm": (1.583, 1.652)}


def pool_table():
    n = 100_000
    print("one and two threads, N = {}, poly_ord 4, best of 5 solves".format(n))
    print("{:<14} {:>11} {:>11} {:>9}   {:>11} {:>11} {:>9}".format(
        "solver", "1 thread", "2 threads", "speed-up", "main 1 th.", "main 2 th.", "speed-up"))
    for solver_type in ("fmm", "adaptive_fmm"):
        runs = []
        for threads in (1, 2):
            process = subprocess.Popen([sys.executable, "-c", REPEAT, str(n), str(threads),
                                        solver_type], stdout=subprocess.PIPE, text=True)
            runs.append(finish(process))
        if runs[0]["sum"] != runs[1]["sum"]:
            sys.exit("the sums depend on the thread count")
        one, two = runs[0]["seconds"], runs[1]["seconds"]
        main_one, main_two = MAIN_BEFORE_POOL[solver_type]
        print("{:<14} {:>10.3f}s {:>10.3f}s {:>9.2f}   {:>10.3f}s {:>10.3f}s {:>9.2f}".format(
            solver_type, one, two, one / two, main_one, main_two, main_one / main_two))


def m2l_table(before):
    builds = ([("before", before)] if before else []) + [("after", HERE)]
    print("fmm M2L phase, ms, best of 7 solves; poly_ord 4, double")
    print("{:<8} {:>8} {:>6} {:>7} {:>7} {:>7} {:>7}".format(
        "build", "N", "Depth", "1 th.", "2 th.", "4 th.", "8 th."))
    for n, depth in ((100_000, 4), (300_000, 5), (1_000_000, 5)):
        for name, binding in builds:
            env = dict(os.environ, PYTHONPATH=binding)
            out = subprocess.run([sys.executable, "-c", M2L, str(n), str(depth)], env=env,
                                 capture_output=True, text=True, check=True).stdout
            best = json.loads(out)
            print("{:<8} {:>8} {:>6} {:>7.0f} {:>7.0f} {:>7.0f} {:>7.0f}".format(
                name, n, depth, *(best[str(t)] for t in (1, 2, 4, 8))))


# One solve of a scaling case: seconds and phases, in ms.
SCALING = r"""
import json, sys, time
import numpy as np, pyzorlo
n, threads, solver_type, points, poly_ord, depth = sys.argv[1:7]
n, threads, poly_ord, depth = int(n), int(threads), int(poly_ord), int(depth)
rng = np.random.default_rng(0)
if points == "uniform":
    x = rng.random((n, 3))
else:
    radius = 1 / np.sqrt(rng.random(n) ** (-2 / 3) - 1)
    direction = rng.normal(size=(n, 3))
    x = direction / np.linalg.norm(direction, axis=1)[:, None] * radius[:, None]
    x = x[np.abs(x).max(1) < 20]
weight = rng.random(len(x))
target = x[:5000] if solver_type == "exact" else x
solver = pyzorlo.zorlod3()
solver.set_solver_type(solver_type)
solver.set_poly_ord(poly_ord)
if depth > 0:
    solver.set_Depth(depth)
solver.set_num_threads(threads)
solver.set_skip_coincident(1)
ans = np.zeros(len(target))
start = time.perf_counter()
solver.solve(target, weight, x, ans)
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "times": solver.get_times(), "sum": float(ans.sum())}))
"""

# solver type, points, poly_ord, Depth (0: the solver's choice), N divided by:
# "fmm" on Plummer points, "tree" and "nrnmm" take minutes on one thread at 10^6.
SCALING_CASES = [("fmm", "uniform", 4, 5, 1), ("fmm", "plummer", 4, 0, 10),
                 ("tree", "uniform", 4, 0, 10), ("nrnmm", "uniform", 4, 0, 10),
                 ("adaptive_fmm", "uniform", 5, 0, 1), ("adaptive_fmm", "plummer", 5, 0, 1),
                 ("exact", "uniform", 1, 0, 1)]
SCALING_THREADS = (1, 2, 4, 8, 14)
ROUNDS = 3


def scaling_table(n, before, rounds, only):
    builds = [("before", dict(os.environ, PYTHONPATH=before)), ("after", None)] if before \
        else [("", None)]
    print("double, sources = targets, skip_coincident; median of {} alternating runs; "
          "load average {}".format(rounds, " ".join("{:.1f}".format(v) for v in os.getloadavg())))
    print("{:<13} {:<8} {:>8} {:>3} {:>5} {:<6}".format("solver", "points", "N", "p", "Depth", "")
          + "".join("{:>8}".format("{} th.".format(t)) for t in SCALING_THREADS)
          + "".join("{:>7}".format("x {}".format(t)) for t in SCALING_THREADS[1:]))
    phases = []
    for solver_type, points, poly_ord, depth, fraction in SCALING_CASES:
        if only and solver_type not in only:
            continue
        size = n // fraction
        runs = {(label, t): [] for label, _ in builds for t in SCALING_THREADS}
        for _ in range(rounds):
            for threads in SCALING_THREADS:
                for label, env in builds:
                    out = subprocess.run([sys.executable, "-c", SCALING, str(size), str(threads),
                                          solver_type, points, str(poly_ord), str(depth)],
                                         capture_output=True, text=True, check=True,
                                         env=env).stdout
                    runs[label, threads].append(json.loads(out))
        for label, _ in builds:
            median = {}
            for t in SCALING_THREADS:
                ordered = sorted(runs[label, t], key=lambda run: run["seconds"])
                median[t] = ordered[len(ordered) // 2]
            if len({run["sum"] for t in SCALING_THREADS for run in runs[label, t]}) != 1:
                sys.exit("the sums depend on the thread count")
            one = median[1]["seconds"]
            print("{:<13} {:<8} {:>8} {:>3} {:>5} {:<6}".format(
                solver_type, points, size, poly_ord, depth or "auto", label)
                + "".join("{:>8.3f}".format(median[t]["seconds"]) for t in SCALING_THREADS)
                + "".join("{:>7.2f}".format(one / median[t]["seconds"])
                          for t in SCALING_THREADS[1:]))
            for threads in (1, 14):
                listed = ", ".join("{} {:.0f}".format(k, v)
                                   for k, v in sorted(median[threads]["times"].items())
                                   if not k.startswith("total"))
                phases.append("{} {} {} {} {} th.: {}".format(
                    solver_type, points, size, label, threads, listed))
    print("phases, ms:")
    for line in phases:
        print("  " + line)
    print("load average after: {}".format(" ".join("{:.1f}".format(v) for v in os.getloadavg())))


def start(n, threads, solver_type):
    return subprocess.Popen([sys.executable, "-c", RUN, str(n), str(threads), solver_type],
                            stdout=subprocess.PIPE, text=True)


def finish(process):
    out, _ = process.communicate()
    if process.returncode != 0:
        sys.exit("a run failed")
    return json.loads(out)


def main():
    if sys.argv[1:] == ["pool"]:
        pool_table()
        return
    if sys.argv[1:2] == ["scaling"]:
        rest = sys.argv[2:]
        options = {}
        for flag in ("--before", "--rounds", "--only"):
            if flag in rest:
                at = rest.index(flag)
                options[flag] = rest[at + 1]
                rest = rest[:at] + rest[at + 2:]
        n = int(rest[0]) if rest else 1_000_000
        before = options.get("--before")
        if before:
            print("before: {}".format(before))
        only = options["--only"].split(",") if "--only" in options else None
        scaling_table(n, before, int(options.get("--rounds", ROUNDS)), only)
        return
    if sys.argv[1:2] == ["m2l"]:
        rest = sys.argv[2:]
        m2l_table(rest[1] if rest[:1] == ["--before"] else None)
        return
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    one = finish(start(n, 1, "fmm"))
    two = finish(start(n, 2, "fmm"))
    began = time.perf_counter()
    pair = [start(n, 1, "fmm"), start(n, 1, "fmm")]
    pair_results = [finish(p) for p in pair]
    pair_wall = time.perf_counter() - began
    exact = finish(start(n, 1, "exact"))

    ceiling = 2 * one["seconds"] / max(r["seconds"] for r in pair_results)
    speedup = one["seconds"] / two["seconds"]
    print("fmm, N = {}, poly_ord 4, Depth {} (automatic)".format(n, one["depth"]))
    print("{:<34} {:>9} {:>10} {:>9}".format("run", "seconds", "rel. error", "speed-up"))
    print("{:<34} {:>9.2f} {:>10.1e} {:>9.2f}".format("1 thread", one["seconds"], one["error"], 1.0))
    print("{:<34} {:>9.2f} {:>10.1e} {:>9.2f}".format("2 threads", two["seconds"], two["error"],
                                                       speedup))
    print("{:<34} {:>9.2f} {:>10} {:>9.2f}".format("2 one-thread solves at once (each)",
                                                    max(r["seconds"] for r in pair_results), "",
                                                    ceiling))
    print("two-thread speed-up / what two cores give: {:.0%}  (pair wall time {:.2f} s)".format(
        speedup / ceiling, pair_wall))
    for label, run in (("1 thread", one), ("2 threads", two)):
        phases = ", ".join("{} {:.0f}".format(k, v) for k, v in sorted(run["times"].items())
                           if not k.startswith("total"))
        print("phases, ms ({}): {}".format(label, phases))
    exact_rate = exact["pairs"] / exact["seconds"]
    print("\"exact\" (one thread): {:.2e} pairs/s".format(exact_rate))


if __name__ == "__main__":
    main()
