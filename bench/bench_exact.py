"""Direct sum "exact", default kernel, D = 3, M = N = 20 000, against NumPy and SciPy.

Prints one table; every row is measured in this run. Baseline for the ratios:
the same sum computed with NumPy broadcasting (in row blocks, float64). The
"skip coincident" rows leave out coincident pairs (set_skip_coincident(1),
the front door's default for this kernel) on the same points, none of which
coincide: the cost of the check alone.
"""
import sys

import numpy as np
import pyzorlo
from scipy.spatial.distance import cdist

from timing import best_of

M = N = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
BLOCK = 1000


def numpy_broadcast(target, weight, source):
    out = np.empty(len(target))
    for i in range(0, len(target), BLOCK):
        d = target[i:i + BLOCK, None, :] - source[None, :, :]
        out[i:i + BLOCK] = (weight / np.sqrt((d * d).sum(axis=2))).sum(axis=1)
    return out


def scipy_cdist(target, weight, source):
    out = np.empty(len(target))
    for i in range(0, len(target), BLOCK):
        out[i:i + BLOCK] = (weight / cdist(target[i:i + BLOCK], source)).sum(axis=1)
    return out


def main():
    rng = np.random.default_rng(1)
    target = rng.random((M, 3))
    source = rng.random((N, 3))
    weight = rng.random(N)
    rows = []
    for name, dtype, cls in (("pyzorlo exact float64", np.float64, pyzorlo.zorlod3),
                             ("pyzorlo exact float32", np.float32, pyzorlo.zorlof3)):
        solver = cls()
        t, w, s = (a.astype(dtype) for a in (target, weight, source))
        ans = np.zeros(M, dtype=dtype)
        rows.append((name, best_of(lambda: solver.solve(t, w, s, ans), 3)))
    rows.append(("NumPy broadcasting float64", best_of(lambda: numpy_broadcast(target, weight, source), 1)))
    rows.append(("scipy cdist float64", best_of(lambda: scipy_cdist(target, weight, source), 1)))
    for name, dtype, cls in (("  skip coincident float64", np.float64, pyzorlo.zorlod3),
                             ("  skip coincident float32", np.float32, pyzorlo.zorlof3)):
        solver = cls()
        solver.set_skip_coincident(1)
        t, w, s = (a.astype(dtype) for a in (target, weight, source))
        ans = np.zeros(M, dtype=dtype)
        rows.append((name, best_of(lambda: solver.solve(t, w, s, ans), 3)))
    baseline = rows[2][1]
    print(f"exact, default kernel, D=3, M=N={M}")
    print(f"{'method':<30}{'time [s]':>10}{'pairs/s':>12}{'vs NumPy':>10}")
    for name, seconds in rows:
        print(f"{name:<30}{seconds:>10.3f}{M * N / seconds:>12.3g}{baseline / seconds:>9.1f}x")


if __name__ == "__main__":
    main()
