"""The softened kernel 1/sqrt(r^2 + eps^2) written in Python and compiled by
Numba, against the same kernel in C++ and as a vectorised NumPy lambda, D = 3,
float64. Prints two tables; every row is measured in this run.

  sweep  "exact", M = N = SWEEP (default 20 000), one thread: pairs per second
         of the default kernel 1/r, the Numba kernel, the C++ lambda and the
         NumPy lambda.
  fast   "adaptive_fmm" with set_tolerance(1e-6) on N (default 10^6) Plummer
         points, sources = targets: seconds on one thread and on every core,
         and the speed-up from threads, of the same four.

The C++ lambda runs in bench/softened_kernel.cpp (build it with
-DZORLO_BUILD_BENCH=ON, target softened_kernel), given the same points through
a file; without --cpp its rows are left out. Numba compiles the kernel once,
before the timed solves (the compile time is printed).

Usage: python bench/bench_numba_kernels.py [--cpp PATH] [--points N] [--sweep M]
                                           [--threads T] [--skip-numpy]
"""
import argparse
import math
import os
import subprocess
import tempfile
import time

import numba
import numpy as np
import pyzorlo
from pyzorlo._cores import usable_cores

from timing import best_of

EPS = 0.01
EPS2 = EPS * EPS


@numba.njit
def softened(r):
    return 1.0 / math.sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + EPS2)


def numpy_softened(r):
    return 1.0 / np.sqrt((r * r).sum(1) + EPS2)


def plummer(count, rng):
    """Plummer sphere of scale 1, cut at radius 100."""
    radius = np.empty(0)
    while len(radius) < count:
        u = rng.random(2 * count)
        r = 1.0 / np.sqrt(u ** (-2.0 / 3.0) - 1.0)
        radius = np.concatenate([radius, r[r < 100.0]])
    radius = radius[:count]
    direction = rng.normal(size=(count, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    return direction * radius[:, None]


def solver(kernel, solver_type, threads):
    s = pyzorlo.zorlod3()
    s.set_solver_type(solver_type)
    if kernel == "numba":
        s.set_fn(softened)
    elif kernel == "numpy":
        s.set_fn_vectorized(numpy_softened)
    if kernel != "default":
        s.set_trans_sym_flag(1)
    if solver_type != "exact":
        s.set_tolerance(1e-6)
    s.set_num_threads(threads)
    return s


def python_seconds(kernel, solver_type, points, weights, threads, repeat=1):
    ans = np.zeros(len(points))
    # A new solver for each solve: each chooses its own order and levels.
    seconds = best_of(lambda: solver(kernel, solver_type, threads).solve(
        points, weights, points, ans), repeat)
    return seconds, ans


def cpp_seconds(program, solver_type, points, weights, thread_counts):
    """{threads: seconds} of the C++ lambda, the points given through a file."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "points.bin")
        np.concatenate([points.ravel(), weights]).astype(np.float64).tofile(path)
        done = subprocess.run([program, path, str(len(points)), repr(EPS), solver_type,
                               "1e-6" if solver_type != "exact" else "0",
                               *map(str, thread_counts)],
                              capture_output=True, text=True, check=True)
    times = {}
    for line in done.stdout.strip().splitlines():
        threads, seconds = line.split()
        times[int(threads)] = float(seconds)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpp", help="the softened_kernel program")
    parser.add_argument("--points", type=int, default=10 ** 6)
    parser.add_argument("--sweep", type=int, default=20_000)
    parser.add_argument("--threads", type=int, default=usable_cores())
    parser.add_argument("--skip-numpy", action="store_true",
                        help="leave out the NumPy lambda of the fast table (tens of seconds)")
    arguments = parser.parse_args()
    rng = np.random.default_rng(1)

    start = time.perf_counter()
    pyzorlo.zorlod3().set_fn(softened)
    print("Numba {}, compiling the kernel's block evaluator: {:.2f} s".format(
        numba.__version__, time.perf_counter() - start))

    count = arguments.sweep
    points, weights = rng.random((count, 3)), rng.random(count)
    print("\nexact, D=3, M=N={}, one thread, eps={}".format(count, EPS))
    print("{:<26}{:>10}{:>12}{:>14}".format("kernel", "time [s]", "pairs/s", "vs Numba"))
    sweep = {}
    for label, kernel in [("default 1/r (built in)", "default"), ("softened, Numba", "numba"),
                          ("softened, NumPy lambda", "numpy")]:
        sweep[label] = python_seconds(kernel, "exact", points, weights, 1, repeat=2)[0]
    if arguments.cpp:
        sweep["softened, C++ lambda"] = min(
            cpp_seconds(arguments.cpp, "exact", points, weights, [1])[1] for _ in range(2))
    for label, seconds in sweep.items():
        print("{:<26}{:>10.3f}{:>12.3g}{:>13.2f}x".format(
            label, seconds, count * count / seconds, seconds / sweep["softened, Numba"]))

    count = arguments.points
    points, weights = plummer(count, rng), rng.random(count)
    threads = arguments.threads
    print("\nadaptive_fmm, set_tolerance(1e-6), {} Plummer points, sources = targets, "
          "eps={}".format(count, EPS))
    print("{:<26}{:>13}{:>15}{:>10}{:>11}{:>12}".format(
        "kernel", "1 thread [s]", "{} threads [s]".format(threads), "speed-up", "vs Numba",
        "rel. error"))
    fast = {}
    reference = None
    for label, kernel in [("softened, Numba", "numba"), ("default 1/r (built in)", "default"),
                          ("softened, NumPy lambda", "numpy")]:
        if kernel == "numpy" and arguments.skip_numpy:
            continue
        one, ans = python_seconds(kernel, "adaptive_fmm", points, weights, 1)
        # A Python kernel keeps the solve on one thread whatever the count.
        many = (python_seconds(kernel, "adaptive_fmm", points, weights, threads)[0]
                if kernel != "numpy" else float("nan"))
        error = float("nan")
        if kernel == "numba":
            reference = ans
        elif kernel == "numpy":
            error = np.linalg.norm(ans - reference) / np.linalg.norm(reference)
        fast[label] = (one, many, error)
    if arguments.cpp:
        times = cpp_seconds(arguments.cpp, "adaptive_fmm", points, weights, [1, threads])
        fast["softened, C++ lambda"] = (times[1], times[threads], float("nan"))
    numba_one = fast["softened, Numba"][0]
    for label, (one, many, error) in fast.items():
        print("{:<26}{:>13.3f}{:>15.3f}{:>9.2f}x{:>10.2f}x{:>12.1e}".format(
            label, one, many, one / many, one / numba_one, error))
    print("(vs Numba: the row's one-thread time over the Numba kernel's; rel. error: the NumPy "
          "lambda's sums against the Numba kernel's)")


if __name__ == "__main__":
    main()
