"""Pairs per second of each built-in kernel's "exact" sum against the
inverse distance's, measured side by side in one run.

M = N points uniform in the unit cube, D = 3 (and 2 with "log"), unit-interval
weights, one thread, float64 and float32; the best of three solves. Prints
one table: pairs per second (10^9) of each kernel and its ratio to
"inverse_distance" in the same dtype.

usage: python bench/bench_kernel_families.py [N]     (default N: 20000)
"""
import sys
import time

import numpy as np

import pyzorlo

FAMILIES = [
    ("inverse_distance", {}), ("log", {}), ("softened", {"epsilon": 0.01}),
    ("yukawa", {"kappa": 2.0}), ("gaussian", {"sigma": 0.3}), ("multiquadric", {"c": 0.1}),
    ("inverse_multiquadric", {"c": 0.1}), ("matern12", {"length_scale": 0.3}),
    ("matern32", {"length_scale": 0.3}), ("matern52", {"length_scale": 0.3}),
    ("thin_plate", {}),
]


def pairs_per_second(cls, name, parameters, targets, sources, weights):
    solver = cls()
    solver.set_kernel(name, parameters)
    ans = np.zeros(len(targets), targets.dtype)
    best = float("inf")
    for _ in range(3):
        ans[:] = 0
        start = time.perf_counter()
        solver.solve(targets, weights, sources, ans)
        best = min(best, time.perf_counter() - start)
    return len(targets) * len(sources) / best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    rng = np.random.default_rng(0)
    print(f"M = N = {n}, D = 3, \"exact\", one thread, vector path {pyzorlo.vector_path()}")
    print(f"{'kernel':<22}{'float64 1e9/s':>14}{'ratio':>7}{'float32 1e9/s':>15}{'ratio':>7}")
    columns = {}
    for dtype, cls in ((np.float64, pyzorlo.zorlod3), (np.float32, pyzorlo.zorlof3)):
        targets = rng.random((n, 3)).astype(dtype)
        sources = rng.random((n, 3)).astype(dtype)
        weights = rng.random(n).astype(dtype)
        columns[dtype] = [pairs_per_second(cls, name, parameters, targets, sources, weights)
                          for name, parameters in FAMILIES]
    for i, (name, _) in enumerate(FAMILIES):
        row = f"{name:<22}"
        for dtype in (np.float64, np.float32):
            rate = columns[dtype][i]
            row += f"{rate / 1e9:>14.3f}{rate / columns[dtype][0]:>7.2f}"
        print(row)


if __name__ == "__main__":
    main()
