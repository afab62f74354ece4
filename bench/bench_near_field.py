"""The near field of the default kernel, before and after, in one run.

Three tables, every figure measured in this run; with --before DIR each row
is run with the pyzorlo package in DIR (a directory holding a build of the
baseline, such as the site-packages of its .venv) and with the one this
interpreter imports (this checkout's, after `make demo`), side by side:

Times are processor seconds of the benchmark's process (one thread), so
that other work on a shared machine counts less.

1. Near-field pairs per second: "fmm" poly_ord 4, Depth 5, and
   "adaptive_fmm" poly_ord 5, N uniform points in the unit cube (default
   10^6), one thread, double and float, best of 3; the solve's processor
   time and its P2P phase (its share of the solve's wall time in the timing
   record, times the solve's processor time); for "fmm" the P2P time over
   the number of near pairs (counted here from the finest boxes), against
   "exact" on 20 000 x 20 000 points and against the vector units' peak pair
   rate for the sweep's instruction mix (see PEAK below), as a fraction.
   "adaptive_fmm"'s pairs depend on its lists, which are not counted here:
   its rows compare P2P times only.
2. Skip-self: set_skip_coincident(1) with sources = targets against the
   same solve without it, 10^5 points, uniform and Plummer, "fmm" and
   "adaptive_fmm", best of 3.
3. "fmm" poly_ord 4 sums with gradients against sums alone, best of 3.
4. Sources = targets: "fmm" and "tree" poly_ord 4 Depth 5 at N uniform
   points (default 10^6) and "fmm" at N / 10, one thread, double and
   float: the P2P phase and the solve with the sources as targets (the
   near field that sweeps each box pair once, both ways) beside the same
   solve on targets that are a copy of the sources with one point moved by
   an ulp (the plain near field); pairs/s count both directions. P2P is the
   mean of the timing record over 10 solves at N / 10 and 2 at N, the solve
   the least processor time.

usage: python bench/bench_near_field.py [--before DIR] [--clock GHZ] [--table NAME]
                                        [near N] [skip N] [gradients N] [same N]
       (--clock: the clock the cores run at, where /proc/cpuinfo gives only the
       nominal one, as in virtual machines whose processors boost above it)
       (--table: only that table: near, skip, gradients or same)
       (default: near 1000000 skip 100000 gradients 1000000 same 1000000)
"""
import json
import os
import subprocess
import sys

# Vector operations per vector of pairs in the sweep's loop, counted in the
# disassembly of the inner loop (GCC 12, -O2 -ffp-contract=off, the rare
# exact-formula branch left out): "mul" multiplies, FMAs and the reciprocal
# square-root estimate; "add" additions, subtractions, compares, blends,
# conversions and mask moves. The peak pair rate is lanes * clock / cycles,
# where AMD's Zen issues the two groups on two pipes each and Intel's
# AVX-512 cores issue both on the same two pipes. The AVX2 double sweep's
# fifth-order refinement took "mul" from 14 to 12, the AVX-512 double sweep's
# fourth-order one from 13 to 11 (its NaN blend became a masked FMA: "add"
# from 9 to 7); the peak of every row is that of this checkout's mix, so a
# baseline's row shows the fraction of the same peak rate. The clock is the
# nominal one of /proc/cpuinfo: a processor that boosts above it shows more
# than 100 %.
PEAK = {
    ("avx2", "double"): dict(lanes=4, mul=12, add=12),
    ("avx2", "float"): dict(lanes=8, mul=10, add=9),
    ("avx512", "double"): dict(lanes=8, mul=11, add=7),
    ("avx512", "float"): dict(lanes=16, mul=8, add=8),
}

RUN = r"""
import json, sys, time
import numpy as np, pyzorlo
case, n, dtype = sys.argv[1], int(sys.argv[2]), sys.argv[3]
cls = pyzorlo.zorlod3 if dtype == "double" else pyzorlo.zorlof3
np_type = np.float64 if dtype == "double" else np.float32

def best(run, repeats=3):
    # Processor time of this process: the solves run on one thread, and on a
    # shared machine it counts only the time this process was running.
    times = []
    for _ in range(repeats):
        start = time.process_time()
        run()
        times.append(time.process_time() - start)
    return min(times)

def plummer(n, rng):
    radius = 1 / np.sqrt(rng.random(2 * n) ** (-2 / 3) - 1)
    direction = rng.normal(size=(2 * n, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    points = radius[:, None] * direction
    return points[np.all(np.abs(points) < 10, axis=1)][:n]

def near_pairs(target, source, depth):
    # Boxes of the finest level of the cube holding both point sets.
    both = np.vstack([target, source]).astype(np.float64)
    origin, length = both.min(0), (both.max(0) - both.min(0)).max()
    m = 2 ** (depth - 1)
    def counts(points):
        index = np.minimum(((points - origin) / length * m).astype(np.int64), m - 1)
        grid = np.zeros((m + 2,) * 3, np.int64)
        np.add.at(grid, tuple((index + 1).T), 1)
        return grid
    t, s = counts(target), counts(source)
    near = sum(np.roll(s, (a, b, c), (0, 1, 2)) for a in (-1, 0, 1) for b in (-1, 0, 1)
               for c in (-1, 0, 1))
    return float((t * near).sum())

rng = np.random.default_rng(0)
out = {}
if case.startswith("near"):
    solver_type = case.split(":")[1]
    target, source = rng.random((n, 3)).astype(np_type), rng.random((n, 3)).astype(np_type)
    weight = rng.random(n).astype(np_type)
    solver = cls()
    solver.set_solver_type(solver_type)
    if solver_type == "fmm":
        solver.set_poly_ord(4); solver.set_Depth(5)
    else:
        solver.set_poly_ord(5)
    solver.set_num_threads(1)
    ans = np.zeros(n, np_type)
    # The timing record holds wall time: P2P's share of the wall time of the
    # solve, times its processor time.
    seconds, p2p = 1e300, 1e300
    for _ in range(3):
        wall = time.perf_counter()
        cpu = best(lambda: solver.solve(target, weight, source, ans), 1)
        wall = time.perf_counter() - wall
        seconds = min(seconds, cpu)
        p2p = min(p2p, solver.get_times()["P2P"] / 1000 / wall * cpu)
    pairs = near_pairs(target, source, 5) if solver_type == "fmm" else float("nan")
    m = 20000
    x, y, w = (a.astype(np_type) for a in (rng.random((m, 3)), rng.random((m, 3)), rng.random(m)))
    exact = cls(); exact.set_num_threads(1)
    e = np.zeros(m, np_type)
    exact_seconds = best(lambda: exact.solve(x, w, y, e), 2)
    out = dict(seconds=seconds, p2p=p2p, pairs=pairs, near_rate=pairs / p2p,
               exact_rate=m * m / exact_seconds)
elif case.startswith("skip"):
    _, dist, solver_type = case.split(":")
    points = rng.random((n, 3)) if dist == "uniform" else plummer(n, rng)
    weight = rng.random(len(points))
    solver = pyzorlo.zorlod3()
    solver.set_solver_type(solver_type); solver.set_num_threads(1)
    if solver_type == "fmm" and dist == "plummer":
        solver.set_Depth(6)
    ans = np.zeros(len(points))
    plain = best(lambda: solver.solve(points, weight, points, ans))
    solver.set_skip_coincident(1)
    skipping = best(lambda: solver.solve(points, weight, points, ans))
    out = dict(plain=plain, skipping=skipping)
elif case.startswith("same"):
    solver_type = case.split(":")[1]
    points = rng.random((n, 3)).astype(np_type)
    weight = rng.random(n).astype(np_type)
    # A copy with one point moved by an ulp: no longer the sources, the same
    # pairs but one.
    moved = points.copy()
    moved[n // 2, 0] = np.nextafter(moved[n // 2, 0], np_type(2))
    repeats = 10 if n <= 200_000 else 2
    for name, targets in (("same", points), ("moved", moved)):
        solver = cls()
        solver.set_solver_type(solver_type); solver.set_poly_ord(4); solver.set_Depth(5)
        solver.set_num_threads(1)
        ans = np.zeros(n, np_type)
        seconds = min(best(lambda: solver.solve(targets, weight, points, ans), 1)
                      for _ in range(repeats))
        out[name] = seconds
        out[name + "_p2p"] = solver.get_times()["P2P"] / 1000 / repeats
    out["pairs"] = near_pairs(points, points, 5)
else:
    target, source, weight = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
    solver = pyzorlo.zorlod3()
    solver.set_solver_type("fmm"); solver.set_poly_ord(4); solver.set_num_threads(1)
    ans, grad = np.zeros(n), np.zeros((n, 3))
    sums = best(lambda: solver.solve(target, weight, source, ans))
    both = best(lambda: solver.solve(target, weight, source, ans, grad=grad))
    out = dict(sums=sums, both=both)
print(json.dumps(out))
"""


def run(binding, *args):
    """The figures of one row from a child process that imports pyzorlo from
    the folder `binding`, or where this interpreter finds it (None)."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if binding is not None:
        env["PYTHONPATH"] = binding
    done = subprocess.run([sys.executable, "-c", RUN, *map(str, args)], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def vector_path():
    flags = open("/proc/cpuinfo").read()
    return "avx512" if "avx512f" in flags else "avx2"


CLOCK_HZ = None  # --clock


def clock_hz():
    if CLOCK_HZ:
        return CLOCK_HZ
    for line in open("/proc/cpuinfo"):
        if line.startswith("cpu MHz"):
            return float(line.split(":")[1]) * 1e6
    return float("nan")


def shared_pipes():
    return "GenuineIntel" in open("/proc/cpuinfo").read()


def peak_rate(path, dtype):
    mix = PEAK[(path, dtype)]
    if shared_pipes():
        cycles = (mix["mul"] + mix["add"]) / 2
    else:
        cycles = max(mix["mul"], mix["add"]) / 2
    return mix["lanes"] * clock_hz() / cycles


def main():
    global CLOCK_HZ
    args = sys.argv[1:]
    before = None
    if args[:1] == ["--before"]:
        before, args = args[1], args[2:]
    if args[:1] == ["--clock"]:
        CLOCK_HZ, args = float(args[1]) * 1e9, args[2:]
    tables = ("near", "skip", "gradients", "same")
    if args[:1] == ["--table"]:
        tables, args = (args[1],), args[2:]
    sizes = dict(near=1_000_000, skip=100_000, gradients=1_000_000, same=1_000_000)
    for key in list(sizes):
        if key in args and args.index(key) + 1 < len(args):
            sizes[key] = int(args[args.index(key) + 1])
    builds = ([("before", before)] if before else []) + [("after", None)]
    path = vector_path()
    print(f"load average {os.getloadavg()[0]:.1f}; vector path {path}, "
          f"clock {clock_hz() / 1e9:.2f} GHz ({'as given' if CLOCK_HZ else 'nominal'})")

    if "near" in tables:
        near_table(builds, sizes, path)
    if "skip" in tables:
        skip_table(builds, sizes)
    if "gradients" in tables:
        gradients_table(builds, sizes)
    if "same" in tables:
        same_table(builds, sizes)


def near_table(builds, sizes, path):
    print(f"\nNear field: fmm poly_ord 4 Depth 5, adaptive_fmm poly_ord 5, N={sizes['near']} "
          "uniform, one thread, best of 3; 'P2P ratio' is this build's P2P over the first row's")
    print(f"{'build':<8}{'solver':<14}{'type':<8}{'solve [s]':>10}{'P2P [s]':>9}{'P2P ratio':>10}"
          f"{'pairs':>10}{'pairs/s':>11}{'exact pairs/s':>15}{'vs exact':>9}{'peak':>10}"
          f"{'of peak':>9}")
    for solver_type in ("fmm", "adaptive_fmm"):
        for dtype in ("double", "float"):
            first = None
            for name, binding in builds:
                r = run(binding, f"near:{solver_type}", sizes["near"], dtype)
                first = first or r
                peak = peak_rate(path, dtype)
                print(f"{name:<8}{solver_type:<14}{dtype:<8}{r['seconds']:>10.2f}{r['p2p']:>9.2f}"
                      f"{r['p2p'] / first['p2p']:>10.2f}{r['pairs']:>10.2e}"
                      f"{r['near_rate']:>11.2e}{r['exact_rate']:>15.2e}"
                      f"{r['near_rate'] / r['exact_rate']:>8.2f}x{peak:>10.2e}"
                      f"{r['near_rate'] / peak:>9.0%}", flush=True)


def skip_table(builds, sizes):
    print(f"\nSkip-self: sources = targets, N={sizes['skip']}, one thread, best of 3 "
          "(Plummer fmm at Depth 6)")
    print(f"{'build':<8}{'points':<9}{'solver':<14}{'plain [s]':>10}{'skipping [s]':>13}"
          f"{'ratio':>7}")
    for dist in ("uniform", "plummer"):
        for solver_type in ("fmm", "adaptive_fmm"):
            for name, binding in builds:
                r = run(binding, f"skip:{dist}:{solver_type}", sizes["skip"], "double")
                print(f"{name:<8}{dist:<9}{solver_type:<14}{r['plain']:>10.3f}"
                      f"{r['skipping']:>13.3f}{r['skipping'] / r['plain']:>7.2f}", flush=True)


def gradients_table(builds, sizes):
    print(f"\nGradients: fmm poly_ord 4, N={sizes['gradients']} uniform, double, one thread, "
          "best of 3")
    print(f"{'build':<8}{'sums [s]':>9}{'sums + gradients [s]':>22}{'ratio':>7}")
    for name, binding in builds:
        r = run(binding, "gradients", sizes["gradients"], "double")
        print(f"{name:<8}{r['sums']:>9.2f}{r['both']:>22.2f}{r['both'] / r['sums']:>7.2f}",
              flush=True)


def same_table(builds, sizes):
    print(f"\nSources = targets: poly_ord 4 Depth 5, one thread; 'moved': targets a copy with one "
          "point moved (the plain near field); P2P ratio: same over moved")
    print(f"{'build':<8}{'solver':<7}{'N':>9} {'type':<7}{'P2P same':>10}{'P2P moved':>10}"
          f"{'P2P ratio':>10}{'pairs/s same':>13}{'pairs/s moved':>14}{'solve same':>11}"
          f"{'solve moved':>12}")
    big = sizes["same"]
    for solver_type, n in (("fmm", big), ("tree", big), ("fmm", big // 10)):
        for dtype in ("double", "float"):
            for name, binding in builds:
                r = run(binding, f"same:{solver_type}", n, dtype)
                print(f"{name:<8}{solver_type:<7}{n:>9} {dtype:<7}{r['same_p2p']:>10.4f}"
                      f"{r['moved_p2p']:>10.4f}{r['same_p2p'] / r['moved_p2p']:>10.2f}"
                      f"{r['pairs'] / r['same_p2p']:>13.2e}{r['pairs'] / r['moved_p2p']:>14.2e}"
                      f"{r['same']:>11.3f}{r['moved']:>12.3f}", flush=True)


if __name__ == "__main__":
    main()
