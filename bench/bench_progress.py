"""Cost of a progress callback: "fmm" at 10^6 points, default kernel.

The same solve without a callback (the baseline) and with one that only counts
its calls, alternated, best of `repeats` runs each. Prints the times, their
ratio and how often the callback was called.

    python bench/bench_progress.py [points] [repeats]
"""
import sys
import time

import numpy as np
import pyzorlo

POINTS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 2


def main():
    rng = np.random.default_rng(1)
    target, source = rng.random((POINTS, 3)), rng.random((POINTS, 3))
    weight = rng.random(POINTS)
    # mode -> (seconds, callback calls) of its fastest run
    best = {"none": (float("inf"), 0), "callback": (float("inf"), 0)}
    for _ in range(REPEATS):
        for mode in best:
            solver = pyzorlo.zorlod3()
            solver.set_solver_type("fmm")
            solver.set_poly_ord(3)
            calls = []
            if mode == "callback":
                solver.set_progress(lambda phase, fraction: calls.append(phase))
            ans = np.zeros(POINTS)
            start = time.perf_counter()
            solver.solve(target, weight, source, ans)
            best[mode] = min(best[mode], (time.perf_counter() - start, len(calls)))
    print(f'"fmm", default kernel, D=3, double, poly_ord 3, M=N={POINTS}, best of {REPEATS}')
    print(f"{'progress':<10}{'time [s]':>10}{'vs none':>9}{'calls':>7}")
    for mode, (seconds, count) in best.items():
        print(f"{mode:<10}{seconds:>10.2f}{seconds / best['none'][0]:>9.3f}{count:>7}")


if __name__ == "__main__":
    main()
