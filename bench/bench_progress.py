"""Progress reports: their cost, and how well the bar's fraction follows the time.

cost: "fmm" at 10^6 points, default kernel, without a callback (the
baseline) and with one that only counts its calls, alternated, best of
`repeats` runs each; prints the times, their ratio and the calls.

honesty: for each solver type (D = 3, double, tolerance 1e-6, sources =
targets, coincident pairs skipped), with and without gradients, a solve and
the building of its plan with a callback that records (time, fraction); prints
the largest gap between the fraction shown and the share of the call's time
elapsed (0 for a bar that moves with the clock), beside the same gap for a
bar that moves at the same speed from the first report to the last (the
baseline: a bar that knows only the call's length), and the longest time the
fraction stood still.

    python bench/bench_progress.py cost [points] [repeats]
    python bench/bench_progress.py honesty [points]
"""
import sys
import time

import numpy as np
import pyzorlo


def cost(points, repeats):
    rng = np.random.default_rng(1)
    target, source = rng.random((points, 3)), rng.random((points, 3))
    weight = rng.random(points)
    # mode -> (seconds, callback calls) of its fastest run
    best = {"none": (float("inf"), 0), "callback": (float("inf"), 0)}
    for _ in range(repeats):
        for mode in best:
            solver = pyzorlo.zorlod3()
            solver.set_solver_type("fmm")
            solver.set_poly_ord(3)
            calls = []
            if mode == "callback":
                solver.set_progress(lambda phase, fraction: calls.append(phase))
            ans = np.zeros(points)
            start = time.perf_counter()
            solver.solve(target, weight, source, ans)
            best[mode] = min(best[mode], (time.perf_counter() - start, len(calls)))
    print(f'"fmm", default kernel, D=3, double, poly_ord 3, M=N={points}, best of {repeats}')
    print(f"{'progress':<10}{'time [s]':>10}{'vs none':>9}{'calls':>7}")
    for mode, (seconds, count) in best.items():
        print(f"{mode:<10}{seconds:>10.2f}{seconds / best['none'][0]:>9.3f}{count:>7}")


def recorded(run, solver):
    """(seconds, [(time, fraction)]) of one call."""
    reports = []
    start = time.perf_counter()
    solver.set_progress(lambda phase, fraction: reports.append(
        (time.perf_counter() - start, fraction)))
    run()
    return time.perf_counter() - start, reports


def gaps(seconds, reports):
    """(largest |fraction - elapsed share|, the same for the even bar, longest stand-still)."""
    times = np.array([0.0] + [t for t, _ in reports] + [seconds])
    shown = np.array([0.0] + [f for _, f in reports] + [1.0])
    # The fraction shown holds from one report to the next: compare at both ends.
    honest = max(np.abs(shown[:-1] - times[:-1] / seconds).max(),
                 np.abs(shown[:-1] - times[1:] / seconds).max())
    first, last = times[1], times[-2]
    even_shown = np.clip((times - first) / max(last - first, 1e-9), 0, 1)
    even = max(np.abs(even_shown[:-1] - times[:-1] / seconds).max(),
               np.abs(even_shown[:-1] - times[1:] / seconds).max())
    moves = [times[0]] + [times[i] for i in range(1, len(shown)) if shown[i] > shown[i - 1]]
    still = float(np.diff(moves + [seconds]).max())
    return honest, even, still


def honesty(points):
    rng = np.random.default_rng(0)
    particles, weight = rng.random((points, 3)), rng.random(points)
    print(f"D=3, double, tolerance 1e-6, M=N={points} (sources = targets), one thread")
    print(f"{'solver':<13}{'call':<16}{'seconds':>8}{'reports':>8}{'|shown-time|':>13}"
          f"{'even bar':>10}{'still [s]':>10}")
    for solver_type in ("nrnmm", "tree", "fmm", "adaptive_fmm"):
        for gradient in (False, True):
            solver = pyzorlo.zorlod3()
            solver.set_solver_type(solver_type)
            solver.set_tolerance(1e-6)
            solver.set_skip_coincident(1)
            ans, grad = np.zeros(points), np.zeros((points, 3))
            extra = {"grad": grad} if gradient else {}
            calls = [("solve" + (" gradient" if gradient else ""),
                      lambda: solver.solve(particles, weight, particles, ans, **extra))]
            if not gradient:
                calls.append(("plan", lambda: solver.plan(particles, particles)))
            for label, run in calls:
                seconds, reports = recorded(run, solver)
                honest, even, still = gaps(seconds, reports)
                print(f"{solver_type:<13}{label:<16}{seconds:>8.2f}{len(reports):>8}"
                      f"{honest:>13.2f}{even:>10.2f}{still:>10.2f}")


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "honesty"
    if mode == "cost":
        cost(int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000,
             int(sys.argv[3]) if len(sys.argv) > 3 else 2)
    else:
        honesty(int(sys.argv[2]) if len(sys.argv) > 2 else 100_000)


if __name__ == "__main__":
    main()
