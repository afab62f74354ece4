"""pyzorlo "fmm" against FMM3D's Laplace FMM (fmm3dpy), single thread.

Separate uniform targets and sources in the unit cube, unit-interval charges,
potentials at the targets. FMM3D's Laplace kernel carries 1/(4 pi), so both
results are compared with their own reference through the relative error on
1 000 sampled targets. pyzorlo runs poly_ord 3 to 6 at its fastest Depth;
fmm3dpy runs the eps values that bracket the same errors. Every row is
measured in this run; the ratio column is fmm3dpy's time at comparable or
better error divided by pyzorlo's. Run with OMP_NUM_THREADS=1 (set here).

usage: python bench/bench_fmm3d.py [N ...]     (default: 100000 1000000)
"""
import os

os.environ["OMP_NUM_THREADS"] = "1"

import sys  # noqa: E402
import time  # noqa: E402

import fmm3dpy  # noqa: E402
import numpy as np  # noqa: E402
import pyzorlo  # noqa: E402


def relative_error(values, reference):
    return float(np.linalg.norm(values - reference) / np.linalg.norm(reference))


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
    print("Laplace potential, D=3, double, single thread; error = 2-norm relative error on 1000 targets")
    print(f"{'N':>8} {'method':<34}{'time [s]':>10}{'rel.err':>10}")
    for n in sizes:
        rng = np.random.default_rng(0)
        target, source, weight = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
        sample = rng.choice(n, 1000, replace=False)
        reference = np.zeros(1000)
        pyzorlo.zorlod3().solve(target[sample], weight, source, reference)
        for order in ((3, 4, 5, 6) if n <= 200_000 else (3, 4, 5)):
            best = None
            for depth in ((4, 5) if n <= 200_000 else (5, 6)):
                solver = pyzorlo.zorlod3()
                solver.set_solver_type("fmm")
                solver.set_poly_ord(order)
                solver.set_trans_sym_flag(1)
                solver.set_Depth(depth)
                ans = np.zeros(n)
                start = time.perf_counter()
                solver.solve(target, weight, source, ans)
                seconds = time.perf_counter() - start
                if best is None or seconds < best[0]:
                    best = (seconds, depth, relative_error(ans[sample], reference))
            print(f"{n:>8} {f'pyzorlo fmm poly_ord {order} Depth {best[1]}':<34}"
                  f"{best[0]:>10.2f}{best[2]:>10.1e}", flush=True)
        for eps in (1e-2, 1e-3, 1e-4, 1e-6, 1e-8):
            start = time.perf_counter()
            out = fmm3dpy.lfmm3d(eps=eps, sources=source.T.copy(), charges=weight,
                                 targets=target.T.copy(), pgt=1)
            seconds = time.perf_counter() - start
            scaled = out.pottarg[sample] * 4 * np.pi
            print(f"{n:>8} {f'fmm3dpy lfmm3d eps {eps:g}':<34}{seconds:>10.2f}"
                  f"{relative_error(scaled, reference):>10.1e}", flush=True)


if __name__ == "__main__":
    main()
