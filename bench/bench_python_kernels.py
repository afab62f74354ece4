"""Python kernels in "exact", D = 3, float64: what a kernel written in Python costs.

Prints one table; every row is measured in this run.
  a  the default kernel 1/|r| (native, no Python), M = N = 20 000
  b  set_fn_vectorized(lambda r: 1/np.sqrt((r*r).sum(1))), M = N = 20 000
  c  the same kernel one pair at a time through set_fn,
     lambda r: 1/math.sqrt(r[0]*r[0] + r[1]*r[1] + r[2]*r[2]), timed at
     M = N = C_SIZE and scaled by the pair count to M = N = 20 000
  d  set_fn(lambda r: 1/(r[0]**2 + r[1]**2 + r[2]**2)**0.5) against a plain
     Python loop making the same M * N calls with the same list argument,
     M = N = D_SIZE; the cost per evaluation of both
Usage: python bench/bench_python_kernels.py [M]   (M = N of rows a to c)
"""
import math
import sys

import numpy as np
import pyzorlo

from timing import best_of

M = N = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
C_SIZE = 1_000
D_SIZE = 300


def solve_time(setup, target, weight, source, repeat):
    solver = pyzorlo.zorlod3()
    setup(solver)
    ans = np.zeros(len(target))
    return best_of(lambda: solver.solve(target, weight, source, ans), repeat), ans


def plain_loop(kernel, target, weight, source):
    """The sums of "exact" with one Python call per pair, as a user would write them."""
    points = source.tolist()
    weights = weight.tolist()
    out = []
    for x in target.tolist():
        total = 0.0
        for y, w in zip(points, weights):
            total += w * kernel([x[0] - y[0], x[1] - y[1], x[2] - y[2]])
        out.append(total)
    return out


def main():
    rng = np.random.default_rng(1)
    target = rng.random((M, 3))
    source = rng.random((N, 3))
    weight = rng.random(N)
    pairs = M * N

    native, reference = solve_time(lambda s: None, target, weight, source, 3)
    vectorized, ans = solve_time(
        lambda s: s.set_fn_vectorized(lambda r: 1 / np.sqrt((r * r).sum(1))),
        target, weight, source, 2)
    deviation = np.abs(ans - reference).max() / np.abs(reference).max()

    small = C_SIZE
    pointwise, _ = solve_time(
        lambda s: s.set_fn(lambda r: 1 / math.sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2])),
        target[:small], weight[:small], source[:small], 1)
    pointwise_scaled = pointwise * pairs / (small * small)

    kernel_d = lambda r: 1 / (r[0] ** 2 + r[1] ** 2 + r[2] ** 2) ** 0.5  # noqa: E731
    t_d, w_d, s_d = target[:D_SIZE], weight[:D_SIZE], source[:D_SIZE]
    through_set_fn, ans_d = solve_time(lambda s: s.set_fn(kernel_d), t_d, w_d, s_d, 3)
    loop = best_of(lambda: plain_loop(kernel_d, t_d, w_d, s_d), 3)
    loop_deviation = np.abs(np.array(plain_loop(kernel_d, t_d, w_d, s_d)) - ans_d).max()
    calls_d = D_SIZE * D_SIZE

    print(f'"exact", zorlod3, M = N = {M} ({pairs:.3g} pairs) unless stated')
    print(f"{'row':<4}{'kernel':<50}{'time [s]':>10}{'ns/pair':>9}{'vs a':>8}")
    rows = [
        ("a", "default 1/|r| (native)", native),
        ("b", "set_fn_vectorized, 1/np.sqrt((r*r).sum(1))", vectorized),
        ("c", f"set_fn, 1/math.sqrt(...) (from {small}x{small}, scaled)", pointwise_scaled),
    ]
    for row, name, seconds in rows:
        print(f"{row:<4}{name:<50}{seconds:>10.3f}{seconds / pairs * 1e9:>9.1f}"
              f"{seconds / native:>7.1f}x")
    print(f"b against a: {vectorized / native:.2f}x the time of the native kernel "
          f"(max relative deviation {deviation:.1e})")
    print(f"c against b: b is {pointwise_scaled / vectorized:.0f}x faster than set_fn")
    print()
    print(f"d  lambda r: 1/(r[0]**2+r[1]**2+r[2]**2)**0.5, M = N = {D_SIZE} ({calls_d} calls)")
    print(f"   set_fn in \"exact\":  {through_set_fn / calls_d * 1e9:7.1f} ns per evaluation")
    print(f"   plain Python loop:  {loop / calls_d * 1e9:7.1f} ns per evaluation "
          f"(max deviation {loop_deviation:.1e})")


if __name__ == "__main__":
    main()
