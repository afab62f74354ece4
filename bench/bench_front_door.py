"""The front door: pyzorlo.kernel_sum(method="auto") against every solver type,
the crossover its rule rests on, and its overhead over the class call.

1. "auto" and each solver type through kernel_sum at 200, 10^4 and 10^6
   points (M = N, targets and sources drawn apart), uniform in the unit cube
   and a Plummer sphere, D = 3, float64, default kernel, tolerance 1e-6, one
   thread. Time (best of several runs below 10^6 points, one run at 10^6),
   the ratio to the fastest solver type of the row, and the relative error on
   1 000 sampled targets against "exact". Runs that would take over a minute
   are left out: "exact" at 10^6 (about an hour, measured in
   bench_clustered.py), "exact_matvec" beyond 256 MB of matrix, and a solve
   of "nrnmm", "tree" or "fmm" still running after 60 s is abandoned through
   its progress callback (shown as "> 60 s"); "auto" and "adaptive_fmm" run
   to the end.
2. The crossover of "exact" and "adaptive_fmm" (the two methods "auto" picks
   between) for D = 1, 2, 3, float32 and float64, the built-in kernel and a
   vectorised Python kernel: time of each from 500 to 8 000 points.
3. The overhead at 100 points: kernel_sum(..., method="exact") against the
   class call it wraps (a solver made once, ans preallocated) and against a
   class call that also makes the solver and ans.
4. With "threads": kernel_sum with its defaults (num_threads=None, every
   core the process may run on) against num_threads=1, sources = targets
   uniform in the unit cube, D = 3, float64, 2 * 10^4, 10^5 and 10^6
   points (up to `largest`), potentials and potentials with gradients, best
   of 3 taken alternately.

usage: python bench/bench_front_door.py [largest] [threads]   (default: 1000000)
"""
import os

os.environ["OMP_NUM_THREADS"] = "1"

import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import pyzorlo  # noqa: E402
from pyzorlo import _front_door  # noqa: E402

TOLERANCE = 1e-6
LIMIT = 60.0
SAMPLES = 1000
MATRIX_BYTES = 256 << 20
METHODS = ("auto",) + _front_door.METHODS


def plummer(rng, n):
    radius = 1.0 / np.sqrt(rng.uniform(1e-9, 1.0, n) ** (-2.0 / 3.0) - 1.0)
    v = rng.normal(size=(n, 3))
    return radius[:, None] * v / np.linalg.norm(v, axis=1)[:, None]


DISTRIBUTIONS = {"uniform": lambda rng, n: rng.random((n, 3)), "plummer": plummer}


class TimeLimit(Exception):
    pass


def timed_sum(targets, sources, weights, method, repeats, limit=LIMIT, **keywords):
    """(best seconds, sums, chosen method) of kernel_sum; a run still going after
    `limit` seconds is abandoned: (inf, None, method)."""
    best, sums, chosen = float("inf"), None, method
    for _ in range(repeats):
        problem = _front_door._Problem(targets, sources, tolerance=TOLERANCE, gradient=False,
                                       skip_coincident=False, method=method, num_threads=1,
                                       kernel=keywords.get("kernel"), kernel_gradient=None,
                                       progress=False)
        chosen = problem.method
        start = time.perf_counter()

        def stop_late(phase, fraction):
            if time.perf_counter() - start > limit:
                raise TimeLimit

        problem.solver.set_progress(stop_late)
        try:
            sums = _front_door._sum(problem, problem.weights(weights), None)
        except TimeLimit:
            return float("inf"), None, chosen
        best = min(best, time.perf_counter() - start)
    return best, sums, chosen


def skipped(method, count):
    if method == "exact" and count > 20_000:
        return "about an hour"
    if method == "exact_matvec" and count * count * 8 > MATRIX_BYTES:
        return "matrix over 256 MB"
    return None


def methods_table(sizes):
    print(f"kernel_sum, D=3, float64, default kernel, tolerance {TOLERANCE:g}, one thread; "
          f"time [s], ratio to the fastest solver type, relative error on {SAMPLES} targets")
    print(f"{'points':<9}{'set':<9}" + "".join(f"{m:>22}" for m in METHODS))
    for count in sizes:
        repeats = 20 if count <= 1000 else 3 if count <= 10**4 else 1
        for name, draw in DISTRIBUTIONS.items():
            rng = np.random.default_rng(1)
            both = draw(rng, 2 * count)
            targets, sources, weights = both[:count].copy(), both[count:].copy(), rng.random(count)
            sample = np.sort(rng.choice(count, min(SAMPLES, count), replace=False))
            reference = pyzorlo.kernel_sum(targets[sample], sources, weights, method="exact")
            cells, times = {}, {}
            for method in METHODS:
                why = skipped(method, count)
                if why:
                    cells[method] = why
                    continue
                # "auto" and what it chooses run to the end, however long.
                limit = float("inf") if method in ("auto", "adaptive_fmm") else LIMIT
                seconds, sums, chosen = timed_sum(targets, sources, weights, method, repeats,
                                                  limit)
                times[method] = seconds
                if method == "auto":
                    auto_chose = chosen
                if sums is None:
                    cells[method] = "> 60 s"
                    continue
                error = np.linalg.norm(sums[sample] - reference) / np.linalg.norm(reference)
                cells[method] = (seconds, error)
            fastest = min(t for m, t in times.items() if m != "auto")
            row = ""
            for method in METHODS:
                cell = cells[method]
                if isinstance(cell, str):
                    row += f"{cell:>22}"
                else:
                    seconds, error = cell
                    text = f"{seconds:.3g} {seconds / fastest:.2f}x {error:.0e}"
                    row += f"{text:>22}"
            print(f"{count:<9}{name:<9}{row}   auto chose {auto_chose}")
            sys.stdout.flush()


def gaussian_like(r):
    return np.exp(-np.sqrt((r * r).sum(axis=1)))


def crossover_table():
    print("\ncrossover of exact and adaptive_fmm, uniform points, M = N, best of 3; "
          "time [ms] exact / adaptive_fmm")
    sizes = (500, 1000, 2000, 3000, 4000, 8000)
    print(f"{'D':<3}{'dtype':<9}{'kernel':<9}" + "".join(f"{n:>16}" for n in sizes))
    for builtin in (True, False):
        for dim in (1, 2, 3):
            for dtype in (np.float64, np.float32):
                if not builtin and dtype == np.float32:
                    continue
                row = ""
                for count in sizes:
                    rng = np.random.default_rng(2)
                    targets = rng.random((count, dim)).astype(dtype)
                    sources = rng.random((count, dim)).astype(dtype)
                    kernel = None if builtin else gaussian_like
                    pair = [timed_sum(targets, sources, None, method, 3, kernel=kernel)[0]
                            for method in ("exact", "adaptive_fmm")]
                    row += f"{1e3 * pair[0]:>8.1f}/{1e3 * pair[1]:<7.1f}"
                kernel_name = "built-in" if builtin else "python"
                print(f"{dim:<3}{np.dtype(dtype).name:<9}{kernel_name:<9}{row}")
                sys.stdout.flush()


def best_of(call, loops=2000, rounds=5):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(loops):
            call()
        best = min(best, (time.perf_counter() - start) / loops)
    return best


def overhead_table():
    rng = np.random.default_rng(3)
    targets, sources, weights = rng.random((100, 3)), rng.random((100, 3)), rng.random(100)
    solver = pyzorlo.zorlod3()
    ans = np.zeros(100)

    def class_call():
        solver.solve(targets, weights, sources, ans)

    def class_call_made_fresh():
        fresh = pyzorlo.zorlod3()
        out = np.zeros(100)
        fresh.solve(targets, weights, sources, out)

    def front_door():
        pyzorlo.kernel_sum(targets, sources, weights, method="exact")

    def front_door_auto():
        pyzorlo.kernel_sum(targets, sources, weights)

    rows = [("class call, solver and ans made once", class_call),
            ("class call, solver and ans made each time", class_call_made_fresh),
            ('kernel_sum(method="exact")', front_door),
            ('kernel_sum(method="auto")', front_door_auto)]
    times = {label: best_of(call) for label, call in rows}
    base = times[rows[0][0]]
    print("\noverhead at 100 x 100 points, D=3, float64, weights given; best of 5 x 2000 calls")
    print(f"{'call':<44}{'time [us]':>10}{'over the class call [us]':>26}")
    for label, seconds in times.items():
        print(f"{label:<44}{1e6 * seconds:>10.1f}{1e6 * (seconds - base):>26.1f}")


def threads_table(largest):
    from pyzorlo._cores import usable_cores

    cores = usable_cores()
    print(f"\nkernel_sum with its defaults: num_threads=None ({cores} usable cores) against "
          "num_threads=1; sources = targets, uniform, D=3, float64; best of 3, alternately")
    print(f"{'points':>9}{'gradient':>10}{'method':>14}{'1 thread [s]':>14}"
          f"{'None [s]':>10}{'speed-up':>10}")
    rng = np.random.default_rng(4)
    for count in [n for n in (20_000, 100_000, 1_000_000) if n <= largest]:
        points, weights = rng.random((count, 3)), rng.random(count)
        for gradient in (False, True):
            best = {1: float("inf"), None: float("inf")}
            for _ in range(3):
                for threads in best:
                    start = time.perf_counter()
                    pyzorlo.kernel_sum(points, points, weights, gradient=gradient,
                                       num_threads=threads)
                    best[threads] = min(best[threads], time.perf_counter() - start)
            method = pyzorlo.choose_method(count, count, 3)
            print(f"{count:>9}{str(gradient):>10}{method:>14}{best[1]:>14.3f}{best[None]:>10.3f}"
                  f"{best[1] / best[None]:>9.1f}x")


def main():
    args = sys.argv[1:]
    threads = "threads" in args
    args = [arg for arg in args if arg != "threads"]
    largest = int(args[0]) if args else 1_000_000
    if threads:
        threads_table(largest)
        return
    overhead_table()
    crossover_table()
    methods_table([n for n in (200, 10_000, 1_000_000) if n <= largest])


if __name__ == "__main__":
    main()
