"""Achieved relative error of set_tolerance(eps) against eps, and the order
chosen against the smallest order that meets eps.

For each kernel and point set, every fast solver is given eps = 1e-3 .. 1e-9
(poly_ord chosen by the library) and its sums are compared with "exact" on
sampled targets: the 2-norm relative error ||ans - exact|| / ||exact|| over the
sample. The table shows the chosen poly_ord, the achieved error, its ratio to
eps (the aim: at most 1 always) and the solve time. For the kernels marked
"smallest", the same solver is also run at every fixed poly_ord (same Depth,
no tolerance) and the smallest order whose error meets eps is shown beside
the chosen one.

With --depth, "fmm" of the default kernel (D = 3) at eps = 1e-3, 1e-6, 1e-9
chooses Depth and order together: the Depth and order chosen, time and error
of this tree's binding beside those of the baseline's (--before DIR: the
binding/ of a build of e.g. main, which keeps the default Depth), and beside
the same tolerance at each Depth around the default set by hand (the order
still chosen), in fresh child processes (DEPTH_CASES). With
--calibrate, the phase times of "fmm" at Depth 3 .. 6 and those tolerances
divided by the operation counts of the cost model (src/depth_choice.hpp).
With --far, "tree" and "nrnmm" at eps = 1e-3 and 1e-6 (10^5; "tree" also
10^6) choose Depth (nrn_N) and order together: chosen, time and error beside
the baseline's (--before DIR), one run each in fresh child processes.
With --probe-cost, what choosing the order costs "adaptive_fmm" at 10^6 points
(uniform and Plummer, eps 1e-6, float64 and float32; best of 3, fresh child
processes): its "tree" phase with the tolerance less that of the same solve
given the chosen order (the same leaf size and tree), beside the baseline's
(--before DIR) in the same run. With --probe, the probe's margin: "fmm" at
the default Depth, D = 1, 2, 3, float and double, uniform, Plummer and
clustered points, eps = 1e-3 .. 1e-9;
the order chosen for f * eps (f = 1, 4, 16, 64: the probe's estimate divided
by f) and the error that order reaches without a tolerance; then every fast
solver with set_tolerance(eps) on concentrated sources (2 000 sources in a
cube of side 0.01 or 0.05 among 2 000 uniform targets, D = 2 and 3, float and
double, eps 1e-3 and 1e-6, or 1e-5 in float; the worst of four placements).

With --cases, the table of the tolerance's goals: "adaptive_fmm" (--solver
to change it) of the default kernel, D = 3, separate uniform, Plummer,
sphere-surface and blob points (N, default 30 000), potentials and
potentials with gradients, float64 (eps 1e-3 .. 1e-9) and float32 (1e-3 ..
1e-6): the order chosen, the error reached (with gradients the larger of
the sums' and the gradients'; the float64 direct sum on 400 sampled targets)
and its ratio to eps, beside a sweep of every fixed order (each with its
default leaf size or Depth) for the fastest that meets eps; the chosen and
the fastest are timed again alternately (median of 3 each) for the ratio.
It ends with the share of cases within [eps/30, eps], those above eps, and
the largest time ratio (--kinds, --dtypes, --gradients, --eps: some of the cases). With --before DIR (a folder holding a pyzorlo
package), the baseline's chosen order, error and time sit beside each row,
and the shares are given for both.

Kernels: the default 1/|x - y| (D = 3), Gaussians exp(-|r|^2 / 0.1) and
exp(-|r|^2 / 0.0008) (sigma = 0.02; D = 2), log |r| (D = 2) and exp(-|r|) / |r|
(D = 3), all but the first installed with set_fn_vectorized and trans_sym_flag
1. Points: uniform in the unit cube, and clustered (a few Gaussian clumps of
widths 0.01 to 0.05). Double precision.

    python bench/bench_tolerance.py [points] [solvers...]
    python bench/bench_tolerance.py --depth [--before DIR] [N...]
    python bench/bench_tolerance.py --far [--before DIR] [N...]
    python bench/bench_tolerance.py --calibrate [N]
    python bench/bench_tolerance.py --probe-cost [--before DIR] [N]
    python bench/bench_tolerance.py --probe [N]
    python bench/bench_tolerance.py --cases [--solver S] [--before DIR] [--kinds K...] [--dtypes T...]
                                  [--gradients both|no|yes] [--eps E...] [N]
"""
import argparse
import itertools
import math
import os
import sys
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
BINDING = os.path.join(HERE, "..", "binding")
MODES = {"--depth", "--calibrate", "--probe", "--probe-cost", "--far", "--cases"}
# The modes that compare with a baseline's binding run this tree's from binding/;
# --cases runs the installed module.
if __name__ == "__main__" and (MODES - {"--cases"}) & set(sys.argv):
    sys.path.insert(0, BINDING)
import pyzorlo  # noqa: E402

ACCURACY_ARGS = [] if MODES & set(sys.argv) else sys.argv[1:]
POINTS = int(ACCURACY_ARGS[0]) if ACCURACY_ARGS else 4_000
SOLVERS = ACCURACY_ARGS[1:] or ["fmm", "tree", "nrnmm"]
SAMPLE = 400
EPS = [1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9]
CAP = {2: 24, 3: 16}


def gaussian(r):
    return np.exp(-(r * r).sum(1) / 0.1)


def narrow_gaussian(r):
    return np.exp(-(r * r).sum(1) / 0.0008)


def logarithm(r):
    return np.log(np.sqrt((r * r).sum(1)))


def yukawa(r):
    d = np.sqrt((r * r).sum(1))
    return np.exp(-d) / d


# (name, D, kernel or None for the default, points, also the smallest order)
KERNELS = [
    ("1/r", 3, None, POINTS, True),
    ("exp(-r^2/0.1)", 2, gaussian, POINTS, False),
    ("exp(-r^2/0.0008)", 2, narrow_gaussian, 30_000, True),
    ("log r", 2, logarithm, POINTS, False),
    ("exp(-r)/r", 3, yukawa, POINTS, False),
]


def points(kind, n, dim, rng):
    if kind == "uniform":
        return rng.random((n, dim))
    centres = rng.random((8, dim))
    widths = rng.uniform(0.01, 0.05, 8)
    which = rng.integers(0, 8, n)
    return np.clip(centres[which] + rng.normal(size=(n, dim)) * widths[which, None], 0, 1)


def make_solver(dim, kernel):
    solver = {2: pyzorlo.zorlod2, 3: pyzorlo.zorlod3}[dim]()
    if kernel is not None:
        solver.set_fn_vectorized(kernel)
        solver.set_trans_sym_flag(1)
    return solver


def smallest_orders(dim, kernel, solver_type, target, weight, source, sample, exact):
    """The smallest fixed poly_ord meeting each eps (None: none up to the cap)."""
    found = {}
    for order in range(1, CAP[dim] + 1):
        solver = make_solver(dim, kernel)
        solver.set_solver_type(solver_type)
        solver.set_poly_ord(order)
        ans = np.zeros(len(target))
        solver.solve(target, weight, source, ans)
        error = np.linalg.norm(ans[sample] - exact) / np.linalg.norm(exact)
        for eps in EPS:
            if eps not in found and error <= eps:
                found[eps] = order
        if len(found) == len(EPS):
            break
    return found


def main():
    print(f"set_tolerance: achieved error on {SAMPLE} sampled targets, double")
    print(f"{'kernel':<18}{'M=N':>7} {'points':<10}{'solver':<7}{'eps':>7}{'poly_ord':>9}"
          f"{'smallest':>9}{'error':>10}{'error/eps':>10}{'time [s]':>10}")
    worst = 0.0
    cases = 0
    above = []
    for name, dim, kernel, count, smallest in KERNELS:
        for kind in ("uniform", "clustered"):
            rng = np.random.default_rng(7)
            target = points(kind, count, dim, rng)
            source = points(kind, count, dim, rng)
            weight = rng.random(count)
            sample = rng.choice(count, SAMPLE, replace=False)
            exact = np.zeros(SAMPLE)
            make_solver(dim, kernel).solve(target[sample], weight, source, exact)
            for solver_type in SOLVERS:
                best = (smallest_orders(dim, kernel, solver_type, target, weight, source,
                                        sample, exact) if smallest else {})
                for eps in EPS:
                    solver = make_solver(dim, kernel)
                    solver.set_solver_type(solver_type)
                    solver.set_tolerance(eps)
                    ans = np.zeros(count)
                    start = time.perf_counter()
                    with warnings.catch_warnings(record=True) as warned:
                        warnings.simplefilter("always")
                        solver.solve(target, weight, source, ans)
                    seconds = time.perf_counter() - start
                    error = np.linalg.norm(ans[sample] - exact) / np.linalg.norm(exact)
                    worst = max(worst, error / eps)
                    cases += 1
                    if error > eps:
                        above.append((name, kind, solver_type, eps))
                    shown = str(best.get(eps, "-")) if smallest else ""
                    note = " (warned)" if warned else ""
                    print(f"{name:<18}{count:>7} {kind:<10}{solver_type:<7}{eps:>7.0e}"
                          f"{solver.get_poly_ord():>9}{shown:>9}{error:>10.1e}"
                          f"{error / eps:>10.3f}{seconds:>10.2f}{note}", flush=True)
    print(f"largest error/eps: {worst:.3f}; above eps: {len(above)} of {cases} {above}")


def default_depth(n, dim=3):
    return max(1, int(math.log(n) / dim) + 1)


def best_run(binding, n, case, repeat, dtype="float64"):
    from bench_m2l import run
    runs = [run(binding, n, case, dtype) for _ in range(repeat)]
    return min(runs, key=lambda r: r["seconds"])


def probe_cost(args):
    """The order probe's share of the "tree" phase, against the baseline's."""
    n = args.sizes[0] if args.sizes else 1_000_000
    repeat, eps = 3, 1e-6
    print(f"\"adaptive_fmm\", default kernel, D = 3, N = {n}, eps {eps:g}, one thread; best of "
          f"{repeat}; load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; times in s")
    print("probe: the \"tree\" phase with the tolerance less that of the order chosen, set")
    print(f"{'points':<9}{'dtype':<9}{'run':<11}{'chosen':>7}{'solve':>8}{'tree':>7}{'probe':>7}"
          f"{'set p':>7}{'probe/base':>11}{'solve/base':>11}")
    builds = ([("baseline", args.before)] if args.before else []) + [("this tree", BINDING)]
    for dist in ("uniform", "plummer"):
        for dtype in ("float64", "float32"):
            base = None
            for name, binding in builds:
                chosen = best_run(binding, n, (dist, "adaptive_fmm", eps, 0, 0), repeat, dtype)
                order = int(chosen["chosen"][1:])
                given = best_run(binding, n, (dist, "adaptive_fmm", 0, order, 0), repeat, dtype)
                probe = (chosen["times"]["tree"] - given["times"]["tree"]) / 1000
                base = base or (probe, chosen["seconds"])
                print(f"{dist:<9}{dtype:<9}{name:<11}{chosen['chosen']:>7}"
                      f"{chosen['seconds']:>8.2f}{chosen['times']['tree'] / 1000:>7.2f}"
                      f"{probe:>7.2f}{given['seconds']:>7.2f}{probe / base[0]:>11.2f}"
                      f"{chosen['seconds'] / base[1]:>11.2f}", flush=True)


# (N, points, eps, Depths set by hand around the default, runs): the scan
# leaves out the Depths that take minutes (deep trees at 1e-9, shallow ones
# at 10^6), and high accuracies run once.
DEPTH_CASES = [
    (100_000, "uniform", 1e-3, (-1, 0, 1), 3),
    (100_000, "uniform", 1e-6, (-1, 0, 1), 3),
    (100_000, "uniform", 1e-9, (-2, -1, 0), 1),
    (100_000, "plummer", 1e-6, (-1, 0, 1), 1),
    (1_000_000, "uniform", 1e-3, (0, 1), 1),
    (1_000_000, "uniform", 1e-6, (0, 1), 1),
]


def depth_table(args):
    """Depth and order chosen together, against the baseline and each Depth by hand."""
    print(f"\"fmm\" with set_tolerance(eps), default kernel, D = 3, double, one thread; best of "
          f"the runs shown; load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'N':>8} {'points':<8}{'eps':>7}{'runs':>5}  {'run':<16}{'chosen':>8}{'time':>8}"
          f"{'error':>9}{'/best':>7}  phases")
    for n, dist, eps, around, repeat in DEPTH_CASES:
        if args.sizes and n not in args.sizes:
            continue
        rows = []
        if args.before:
            rows.append(("baseline", best_run(args.before, n, (dist, "fmm", eps, 0, 0), repeat)))
        rows.append(("this tree", best_run(BINDING, n, (dist, "fmm", eps, 0, 0), repeat)))
        for step in around:
            depth = default_depth(n) + step
            rows.append((f"Depth {depth} by hand",
                         best_run(BINDING, n, (dist, "fmm", eps, 0, depth), repeat)))
        best = min(r["seconds"] for _, r in rows)
        for name, r in rows:
            phases = " ".join(f"{k} {r['times'][k] / 1000:.2f}"
                              for k in ("P2M", "M2M", "M2L", "L2L", "L2P", "P2P"))
            print(f"{n:>8} {dist:<8}{eps:>7.0e}{repeat:>5}  {name:<16}{r['chosen']:>8}"
                  f"{r['seconds']:>8.2f}{r['error']:>9.1e}{r['seconds'] / best:>7.2f}  {phases}",
                  flush=True)


# (N, solver, eps): "tree" and "nrnmm" choosing Depth (nrn_N) with the order.
FAR_CHOICE_CASES = [
    (100_000, "tree", 1e-3), (100_000, "tree", 1e-6),
    (100_000, "nrnmm", 1e-3), (100_000, "nrnmm", 1e-6),
    (1_000_000, "tree", 1e-3), (1_000_000, "tree", 1e-6),
]


def far_choice_table(args):
    """Depth (nrn_N) and order chosen together by "tree" and "nrnmm", against
    the baseline's choice (--before DIR), each run once."""
    print(f"\"tree\" and \"nrnmm\" with set_tolerance(eps), default kernel, D = 3, double, "
          f"uniform, one thread; load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'N':>8} {'solver':<7}{'eps':>7}  {'run':<10}{'chosen':>9}{'time':>8}{'error':>9}"
          f"{'/this':>7}  phases")
    for n, solver_type, eps in FAR_CHOICE_CASES:
        if args.sizes and n not in args.sizes:
            continue
        from bench_m2l import run
        rows = [("this tree", run(BINDING, n, ("uniform", solver_type, eps, 0, 0)))]
        if args.before:
            rows.append(("baseline", run(args.before, n, ("uniform", solver_type, eps, 0, 0))))
        for name, r in rows:
            phases = " ".join(f"{k} {r['times'][k] / 1000:.2f}" for k in ("P2M", "M2M", "M2P", "P2P")
                              if k in r["times"])
            print(f"{n:>8} {solver_type:<7}{eps:>7.0e}  {name:<10}{r['chosen']:>9}"
                  f"{r['seconds']:>8.2f}{r['error']:>9.1e}"
                  f"{r['seconds'] / rows[0][1]['seconds']:>7.2f}  {phases}", flush=True)


def counts(target, source, depth):
    """The cost model's counts at one Depth: near pairs and rows, translated box
    pairs, child boxes of M2M/L2L, finest boxes holding points."""
    lo = np.minimum(target.min(0), source.min(0))
    side = (np.maximum(target.max(0), source.max(0)) - lo).max()

    def histogram(p, m):
        b = np.clip(((p - lo) / side * m).astype(int), 0, m - 1)
        return np.bincount((b[:, 0] * m + b[:, 1]) * m + b[:, 2], minlength=m ** 3).reshape(m, m, m)

    def neighbours(h, m, reach):
        padded = np.pad(h, reach)
        total = np.zeros(h.shape)
        for d in itertools.product(range(2 * reach + 1), repeat=3):
            total += padded[d[0]:d[0] + m, d[1]:d[1] + m, d[2]:d[2] + m]
        return total

    m = 2 ** (depth - 1)
    t, s = histogram(target, m), histogram(source, m)
    pairs = float((t * neighbours(s, m, 1)).sum())
    rows = float((t * neighbours((s > 0).astype(float), m, 1)).sum())
    translated = boxes = 0.0
    for level in range(2, depth):
        k = 2 ** level
        tl, sl = histogram(target, k) > 0, (histogram(source, k) > 0).astype(float)
        parents = np.kron(neighbours(sl.reshape(k // 2, 2, k // 2, 2, k // 2, 2).sum((1, 3, 5)),
                                     k // 2, 1), np.ones((2, 2, 2)))
        translated += float((tl * (parents - neighbours(sl, k, 1))).sum())
        if level >= 3:
            boxes += float(tl.sum() + sl.sum())
    finest = float((t > 0).sum() + (s > 0).sum())
    return pairs, rows, translated, boxes, finest


def calibrate(args):
    """Phase times over the cost model's counts (seconds per operation)."""
    n = args.sizes[0] if args.sizes else 100_000
    rng = np.random.default_rng(1)
    target, source, weight = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
    print(f"\"fmm\" phases over counts, N = {n} uniform, double, one thread; "
          f"load {os.getloadavg()[0]:.1f}")
    print(f"{'Depth':>5}{'eps':>7}{'p':>3}{'time':>8}{'s/pair':>10}{'s/row':>10}{'s/interp':>10}"
          f"{'s/transfer':>11}{'s/M2L':>10}")
    for eps in (1e-3, 1e-6, 1e-9):
        for depth in (3, 4, 5, 6):
            if eps < 1e-7 and depth == 6:
                continue
            solver = pyzorlo.zorlod3()
            solver.set_solver_type("fmm")
            solver.set_Depth(depth)
            solver.set_tolerance(eps)
            start = time.perf_counter()
            solver.solve(target, weight, source, np.zeros(n))
            seconds = time.perf_counter() - start
            t = {k: v / 1000 for k, v in solver.get_times().items()}
            nodes = (solver.get_poly_ord() + 1) ** 3
            pairs, rows, translated, boxes, finest = counts(target, source, depth)
            interpolation = (t["P2M"] + t["L2P"]) / (2 * n * nodes + 0.0)
            transfer = (t["M2M"] + t["L2L"]) / max(boxes * nodes * nodes, 1)
            m2l = t["M2L"] / max(translated * nodes * nodes, 1)
            print(f"{depth:>5}{eps:>7.0e}{solver.get_poly_ord():>3}{seconds:>8.2f}"
                  f"{t['P2P'] / pairs:>10.2e}{t['P2P'] / rows:>10.2e}{interpolation:>10.2e}"
                  f"{transfer:>11.2e}{m2l:>10.2e}", flush=True)
    calibrate_far(n)


def interaction_boxes(t, k):
    """Targets times the boxes of their interaction list on a level of k per side."""
    ones = np.ones((k, k, k))
    parents = 8 * np.kron(neighbour_count(np.ones((k // 2,) * 3), k // 2, 1), np.ones((2, 2, 2)))
    return float((t * (parents - neighbour_count(ones, k, 1))).sum())


def neighbour_count(h, m, reach):
    padded = np.pad(h, reach)
    total = np.zeros(h.shape)
    for d in itertools.product(range(2 * reach + 1), repeat=3):
        total += padded[d[0]:d[0] + m, d[1]:d[1] + m, d[2]:d[2] + m]
    return total


def box_histogram(p, lo, side, m):
    b = np.clip(((p - lo) / side * m).astype(int), 0, m - 1)
    return np.bincount((b[:, 0] * m + b[:, 1]) * m + b[:, 2], minlength=m ** 3).reshape(m, m, m)


# (solver, Depth or nrn_N, eps): tree at Depth 3 .. 5, nrnmm on grids 4 .. 9.
FAR_CASES = [("tree", d, eps) for eps in (1e-3, 1e-6) for d in (3, 4, 5)] + \
    [("nrnmm", m, 1e-3) for m in (4, 6, 9)] + [("nrnmm", m, 1e-6) for m in (3, 4, 6)]


def calibrate_far(n):
    """Seconds of tree's M2P and nrnmm's far field per (target, box) and per
    (target, box, node): a least-squares fit of a + b N over the runs, and b
    scaled by the model's near_pair over the near field's seconds a pair in
    the same runs (src/operation_seconds.hpp, evaluation_term)."""
    rng = np.random.default_rng(1)
    target, source, weight = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
    lo = np.minimum(target.min(0), source.min(0))
    side = (np.maximum(target.max(0), source.max(0)) - lo).max()
    print(f"\n\"tree\" M2P and \"nrnmm\" far field over counts, N = {n} uniform, double, "
          f"one thread; load {os.getloadavg()[0]:.1f}")
    print(f"{'solver':<7}{'size':>5}{'eps':>7}{'p':>3}{'time':>8}{'s/pair':>10}{'s/box':>10}")
    rows = {"tree": [], "nrnmm": []}
    near = []
    for kind, size, eps in FAR_CASES:
        solver = pyzorlo.zorlod3()
        solver.set_solver_type(kind)
        solver.set_num_threads(1)
        (solver.set_Depth if kind == "tree" else solver.set_nrn_N)(size)
        solver.set_tolerance(eps)
        start = time.perf_counter()
        solver.solve(target, weight, source, np.zeros(n))
        seconds = time.perf_counter() - start
        t = {k: v / 1000 for k, v in solver.get_times().items()}
        nodes = (solver.get_poly_ord() + 1) ** 3
        m = 2 ** (size - 1) if kind == "tree" else size
        th, sh = box_histogram(target, lo, side, m), box_histogram(source, lo, side, m)
        pairs = float((th * neighbour_count(sh, m, 1)).sum())
        if kind == "tree":
            boxes = sum(interaction_boxes(box_histogram(target, lo, side, 2 ** l), 2 ** l)
                        for l in range(2, size))
        else:
            boxes = float((th * (m ** 3 - neighbour_count(np.ones((m,) * 3), m, 1))).sum())
        rows[kind].append((boxes, boxes * nodes, t["M2P"]))
        near.append(t["P2P"] / pairs)
        print(f"{kind:<7}{size:>5}{eps:>7.0e}{solver.get_poly_ord():>3}{seconds:>8.2f}"
              f"{t['P2P'] / pairs:>10.2e}{t['M2P'] / boxes:>10.2e}", flush=True)
    # The model's near_pair (3.3e-9 s) over this run's: the factor that puts
    # the far constants on the scale of the others.
    scale = 3.3e-9 / np.median(near)
    for kind, data in rows.items():
        a = np.array(data)
        fit, *_ = np.linalg.lstsq(a[:, :2] / a[:, 2:], np.ones(len(a)), rcond=None)
        print(f"{kind}: per (target, box) {fit[0]:.2e} s, per (target, box, node) {fit[1]:.2e} s"
              f" (relative least squares); scaled by near_pair: {fit[1] * scale:.2e} s")


CLASSES = {(1, "float64"): pyzorlo.zorlod1, (2, "float64"): pyzorlo.zorlod2,
           (3, "float64"): pyzorlo.zorlod3, (1, "float32"): pyzorlo.zorlof1,
           (2, "float32"): pyzorlo.zorlof2, (3, "float32"): pyzorlo.zorlof3}


def probe_margin(args):
    """The order for f * eps, and whether it still meets eps."""
    n = args.sizes[0] if args.sizes else 20_000
    factors = (1, 4, 16, 64)
    print(f'"fmm" at the default Depth, N = {n}, default kernel; order for f * eps · error '
          f"(! above eps)")
    print(f"{'D':>2} {'dtype':<8}{'points':<10}{'eps':>7}" +
          "".join(f"{'f = ' + str(f):>16}" for f in factors))
    worst = dict.fromkeys(factors, 0.0)
    for dim, dtype, kind in itertools.product((1, 2, 3), ("float64", "float32"),
                                              ("uniform", "plummer", "clustered")):
        rng = np.random.default_rng(5)
        target, source = (plummer(n, dim, rng) if kind == "plummer" else points(kind, n, dim, rng)
                          for _ in range(2))
        target, source, weight = (a.astype(dtype) for a in (target, source, rng.random(n)))
        sample = rng.choice(n, 300, replace=False)
        exact = np.zeros(300)
        CLASSES[dim, "float64"]().solve(*(a.astype(np.float64) for a in
                                          (target[sample], weight, source)), exact)
        for eps in (1e-3, 1e-6, 1e-9) if dtype == "float64" else (1e-3, 1e-5):
            line = f"{dim:>2} {dtype:<8}{kind:<10}{eps:>7.0e}"
            for f in factors:
                probe = CLASSES[dim, dtype]()
                probe.set_solver_type("fmm")
                probe.set_Depth(default_depth(n, dim))
                probe.set_tolerance(eps * f)
                probe.solve(target[:10], weight, source, np.zeros(10, dtype=dtype))
                solver = CLASSES[dim, dtype]()
                solver.set_solver_type("fmm")
                solver.set_Depth(default_depth(n, dim))
                solver.set_poly_ord(probe.get_poly_ord())
                ans = np.zeros(n, dtype=dtype)
                solver.solve(target, weight, source, ans)
                error = np.linalg.norm(ans[sample] - exact) / np.linalg.norm(exact)
                worst[f] = max(worst[f], error / eps)
                line += f"{'p' + str(probe.get_poly_ord()):>6} {error:8.1e}{'!' if error > eps else ' '}"
            print(line, flush=True)
    print("largest error/eps: " + ", ".join(f"f = {f}: {w:.2f}" for f, w in worst.items()))
    concentrated_table(2_000)


# Sources packed into a cube of this side inside the unit cube of uniform
# targets; a few placements of each.
CONCENTRATED_SIDES = (0.01, 0.05)
CONCENTRATED_SEEDS = (0, 1, 2, 3)


def concentrated(n, dim, side, rng):
    """Uniform targets in the unit cube, sources uniform in a cube of `side`
    placed at random inside it, positive weights."""
    corner = rng.random(dim) * (1 - side)
    return rng.random((n, dim)), rng.random(n), corner + side * rng.random((n, dim))


def concentrated_table(n):
    """Every fast solver with set_tolerance(eps) on concentrated sources: the
    order chosen and the error against "exact" on all targets."""
    solvers = ("fmm", "tree", "nrnmm", "adaptive_fmm")
    print(f"\nconcentrated sources, N = M = {n}, default kernel, positive weights; "
          f"poly_ord chosen · error/eps, worst of seeds {CONCENTRATED_SEEDS} (! above eps)")
    print(f"{'D':>2} {'dtype':<8}{'side':>6}{'eps':>7}" + "".join(f"{s:>20}" for s in solvers))
    worst = dict.fromkeys(solvers, 0.0)
    for dim, dtype, side in itertools.product((2, 3), ("float64", "float32"), CONCENTRATED_SIDES):
        for eps in (1e-3, 1e-6) if dtype == "float64" else (1e-3, 1e-5):
            line = f"{dim:>2} {dtype:<8}{side:>6}{eps:>7.0e}"
            for solver_type in solvers:
                ratio, orders = 0.0, set()
                for seed in CONCENTRATED_SEEDS:
                    target, weight, source = (a.astype(dtype) for a in
                                              concentrated(n, dim, side, np.random.default_rng(seed)))
                    exact = np.zeros(n)
                    CLASSES[dim, "float64"]().solve(*(a.astype(np.float64) for a in
                                                      (target, weight, source)), exact)
                    solver = CLASSES[dim, dtype]()
                    solver.set_solver_type(solver_type)
                    solver.set_tolerance(eps)
                    ans = np.zeros(n, dtype=dtype)
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        solver.solve(target, weight, source, ans)
                    error = np.linalg.norm(ans - exact) / np.linalg.norm(exact)
                    ratio = max(ratio, error / eps)
                    orders.add(solver.get_poly_ord())
                worst[solver_type] = max(worst[solver_type], ratio)
                shown = "p" + "/".join(str(o) for o in sorted(orders))
                line += f"{shown:>12}{ratio:>7.2f}{'!' if ratio > 1 else ' '}"
            print(line, flush=True)
    print("largest error/eps: " + ", ".join(f"{s} {w:.2f}" for s, w in worst.items()))


def case_points(kind, n, rng):
    """Separate 3-D point sets for the table of goals."""
    if kind == "uniform":
        return rng.random((n, 3))
    if kind == "plummer":
        return plummer(n, 3, rng)
    if kind == "sphere":
        v = rng.normal(size=(n, 3))
        return v / np.linalg.norm(v, axis=1)[:, None]
    centres = rng.random((6, 3))
    return centres[rng.integers(0, 6, n)] + rng.normal(size=(n, 3)) * 0.02


def timed_solve(dtype, solver_type, target, weight, source, gradient, order=0, eps=0.0):
    """One solve, by order or tolerance: its seconds, sums, gradients and order."""
    solver = CLASSES[3, dtype]()
    solver.set_solver_type(solver_type)
    if eps:
        solver.set_tolerance(eps)
    else:
        solver.set_poly_ord(order)
    ans = np.zeros(len(target), dtype=dtype)
    grad = np.zeros((len(target), 3), dtype=dtype) if gradient else None
    start = time.perf_counter()
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        solver.solve(target, weight, source, ans, grad=grad)
    return time.perf_counter() - start, ans, grad, solver.get_poly_ord(), bool(warned)


CASE_EPS = {"float64": [1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9],
            "float32": [1e-3, 1e-4, 1e-5, 1e-6]}
CASE_ORDERS = range(1, 15)

# The baseline's solves of one point set at every eps, in a child process
# importing pyzorlo from --before: order, sampled sums and gradients, the
# median of 3 times.
BASELINE_CASES = r"""
import json, sys, time
import numpy as np
import pyzorlo
data = np.load(sys.argv[1])
solver_type, gradient = sys.argv[2], sys.argv[3] == "1"
target, source, weight, sample = data["target"], data["source"], data["weight"], data["sample"]
dtype = target.dtype
cls = pyzorlo.zorlod3 if dtype == np.float64 else pyzorlo.zorlof3
out = []
for eps in json.loads(sys.argv[4]):
    times = []
    for _ in range(4):
        solver = cls()
        solver.set_solver_type(solver_type)
        solver.set_tolerance(eps)
        ans = np.zeros(len(target), dtype=dtype)
        grad = np.zeros((len(target), 3), dtype=dtype) if gradient else None
        start = time.perf_counter()
        solver.solve(target, weight, source, ans, grad=grad)
        times.append(time.perf_counter() - start)
    out.append({"order": solver.get_poly_ord(), "seconds": float(np.median(times[1:])),
                "ans": ans[sample].tolist(),
                "grad": grad[sample].tolist() if gradient else None})
print(json.dumps(out))
"""


def baseline_cases(before, solver_type, target, weight, source, sample, gradient, eps_list):
    """The baseline's order, sampled sums and gradients and time at each eps."""
    import json
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "points.npz")
        np.savez(path, target=target, source=source, weight=weight, sample=sample)
        env = dict(os.environ, PYTHONPATH=before, OMP_NUM_THREADS="1")
        out = subprocess.run([sys.executable, "-c", BASELINE_CASES, path, solver_type,
                              "1" if gradient else "0", json.dumps(eps_list)], env=env,
                             check=True, capture_output=True, text=True).stdout
    runs = json.loads(out)
    for r in runs:
        r["ans"] = np.asarray(r["ans"])
        r["grad"] = None if r["grad"] is None else np.asarray(r["grad"])
    return runs


def goal_cases(args):
    """Achieved error and time of set_tolerance(eps) against a sweep of fixed orders."""
    n = args.sizes[0] if args.sizes else 30_000
    solver_type = args.solver
    print(f'"{solver_type}" with set_tolerance(eps), default kernel, D = 3, N = M = {n}, one '
          f"thread; load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; error against the "
          f"float64 direct sum on {SAMPLE} sampled targets (with gradients the larger of sums' "
          "and gradients'); fastest: the quickest fixed order meeting eps in the sweep; times "
          "medians of 3, alternately" +
          (f"; base: the library of {args.before} (median of 3 after one warm-up, in a child "
           "process)" if args.before else ""))
    base_header = (f"{'base':>6}{'error':>9}{'/eps':>7}{'base s':>8}{'ratio':>7}"
                   if args.before else "")
    print(f"{'points':<9}{'dtype':<9}{'grad':<6}{'eps':>7}{base_header}{'chosen':>7}{'error':>9}"
          f"{'/eps':>7}{'fastest':>8}{'error':>9}{'chosen s':>10}{'fastest s':>10}{'ratio':>7}")
    names = ("base", "this") if args.before else ("this",)
    within = dict.fromkeys(names, 0)
    above = dict.fromkeys(names, 0)
    worst_ratio = dict.fromkeys(names, 0.0)
    ratios = {name: [] for name in names}
    cases = 0
    gradients = {"both": (False, True), "no": (False,), "yes": (True,)}[args.gradients]
    for kind, dtype, gradient in itertools.product(args.kinds, args.dtypes, gradients):
        rng = np.random.default_rng(4)
        target, source = case_points(kind, n, rng), case_points(kind, n, rng)
        weight = rng.random(n)
        sample = rng.choice(n, SAMPLE, replace=False)
        exact = np.zeros(SAMPLE)
        exact_grad = np.zeros((SAMPLE, 3))
        pyzorlo.zorlod3().solve(target[sample], weight, source, exact, grad=exact_grad)
        target, source, weight = (a.astype(dtype) for a in (target, source, weight))

        def error(ans, grad, sampled=False):
            ans = ans if sampled else ans[sample]
            e = np.linalg.norm(ans - exact) / np.linalg.norm(exact)
            if grad is not None:
                grad = grad if sampled else grad[sample]
                e = max(e, np.linalg.norm(grad - exact_grad) / np.linalg.norm(exact_grad))
            return e

        eps_list = [e for e in CASE_EPS[dtype] if not args.eps or e in args.eps]
        sweep = {}
        for order in CASE_ORDERS:
            seconds, ans, grad, _, _ = timed_solve(dtype, solver_type, target, weight, source,
                                                   gradient, order=order)
            sweep[order] = (seconds, error(ans, grad))
            # Done below the smallest eps's goal, or where rounding stops the gain.
            best_before = min((e for o, (_, e) in sweep.items() if o < order - 1), default=np.inf)
            if sweep[order][1] < min(eps_list) / 30 or \
                    min(sweep[order][1], sweep.get(order - 1, (0, np.inf))[1]) > 0.5 * best_before:
                break
        base = (baseline_cases(args.before, solver_type, target, weight, source, sample,
                               gradient, eps_list) if args.before else None)
        for e_index, eps in enumerate(eps_list):
            _, ans, grad, chosen, warned = timed_solve(dtype, solver_type, target, weight,
                                                       source, gradient, eps=eps)
            reached = {"this": error(ans, grad)}
            meeting = [o for o, (_, e) in sweep.items() if e <= eps]
            fastest = min(meeting, key=lambda o: sweep[o][0]) if meeting else None
            times = {"chosen": [], "fastest": []}
            for _ in range(3):
                times["chosen"].append(timed_solve(dtype, solver_type, target, weight, source,
                                                   gradient, eps=eps)[0])
                if fastest is not None:
                    times["fastest"].append(timed_solve(dtype, solver_type, target, weight,
                                                        source, gradient, order=fastest)[0])
            seconds = {"this": float(np.median(times["chosen"]))}
            fastest_s = float(np.median(times["fastest"])) if fastest is not None else None
            line = f"{kind:<9}{dtype:<9}{'yes' if gradient else 'no':<6}{eps:>7.0e}"
            if base:
                b = base[e_index]
                reached["base"] = error(b["ans"], b["grad"], sampled=True)
                seconds["base"] = b["seconds"]
                line += (f"{'p' + str(b['order']):>6}{reached['base']:>9.1e}"
                         f"{reached['base'] / eps:>7.3f}{b['seconds']:>8.3f}"
                         f"{b['seconds'] / fastest_s if fastest_s else float('nan'):>7.2f}")
            cases += 1
            for name in names:
                above[name] += reached[name] > eps
                within[name] += eps / 30 <= reached[name] <= eps
                if fastest_s:
                    ratios[name].append(seconds[name] / fastest_s)
                    worst_ratio[name] = max(worst_ratio[name], seconds[name] / fastest_s)
            line += (f"{'p' + str(chosen):>7}{reached['this']:>9.1e}"
                     f"{reached['this'] / eps:>7.3f}")
            if fastest is None:
                line += f"{'-':>8}{'':>9}{seconds['this']:>10.3f}"
            else:
                line += (f"{'p' + str(fastest):>8}{sweep[fastest][1]:>9.1e}"
                         f"{seconds['this']:>10.3f}{fastest_s:>10.3f}"
                         f"{seconds['this'] / fastest_s:>7.2f}")
            print(line + (" (warned)" if warned else "") + ("!" if reached["this"] > eps else ""),
                  flush=True)
    for name in names:
        print(f"{name}: within [eps/30, eps]: {within[name]} of {cases} "
              f"({100 * within[name] / cases:.0f} %); above eps: {above[name]}; chosen/fastest "
              f"median {np.median(ratios[name]):.2f}, largest {worst_ratio[name]:.2f}")


def plummer(n, dim, rng):
    radius = 1.0 / np.sqrt(rng.uniform(1e-9, 1.0, n) ** (-2.0 / 3.0) - 1.0)
    v = rng.normal(size=(n, dim))
    return radius[:, None] * v / np.linalg.norm(v, axis=1)[:, None]


if __name__ == "__main__":
    if MODES & set(sys.argv):
        parser = argparse.ArgumentParser()
        parser.add_argument("--depth", action="store_true")
        parser.add_argument("--calibrate", action="store_true")
        parser.add_argument("--probe", action="store_true")
        parser.add_argument("--far", action="store_true")
        parser.add_argument("--probe-cost", action="store_true")
        parser.add_argument("--cases", action="store_true")
        parser.add_argument("--solver", default="adaptive_fmm")
        parser.add_argument("--before")
        parser.add_argument("--kinds", nargs="+", default=["uniform", "plummer", "sphere", "blobs"])
        parser.add_argument("--dtypes", nargs="+", default=["float64", "float32"])
        parser.add_argument("--gradients", choices=["both", "no", "yes"], default="both")
        parser.add_argument("--eps", type=float, nargs="+")
        parser.add_argument("sizes", type=int, nargs="*")
        options = parser.parse_args()
        sys.path.insert(0, HERE)
        mode = (goal_cases if options.cases else calibrate if options.calibrate
                else probe_cost if options.probe_cost
                else probe_margin if options.probe else far_choice_table if options.far
                else depth_table)
        mode(options)
    else:
        main()
