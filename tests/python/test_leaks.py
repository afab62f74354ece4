"""Ten thousand solves that raise and ten thousand that succeed leave the
resident memory of the process flat: nothing of a solve (its containers, the
Python objects of a kernel call, an exception and its traceback) outlives it."""
import gc
import os

import numpy as np
import pytest

import pyzorlo

REPEATS = 10_000
WARM_UP = 500
GROWTH_LIMIT_BYTES = 5 << 20
PAGE_BYTES = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_BYTES


class KernelFailure(Exception):
    pass


def raising_kernel(r):
    raise KernelFailure("no value at %r" % (r,))


def late_raising_kernel():
    """A kernel that returns values for a while, so the failure comes in the
    middle of a solve with its containers built."""
    calls = [0]

    def kernel(x, y):
        calls[0] += 1
        if calls[0] % 7 == 0:
            raise KernelFailure("call %d" % calls[0])
        return 1.0
    return kernel


rng = np.random.default_rng(3)
POINTS = rng.random((300, 3))
WEIGHTS = rng.uniform(-1.0, 1.0, 300)
NAN_POINTS = POINTS.copy()
NAN_POINTS[150, 1] = np.nan
SMALL = POINTS[:4]
MEDIUM = POINTS[:64]
MEDIUM_WEIGHTS = WEIGHTS[:64]


DEFAULT_KERNEL = object()


def solver(solver_type, fn=DEFAULT_KERNEL, **params):
    s = pyzorlo.zorlod3()
    s.set_solver_type(solver_type)
    for name, value in params.items():
        getattr(s, "set_" + name)(value)
    if fn is not DEFAULT_KERNEL:
        s.set_fn(fn)
    return s


def failing_solves():
    """Each call makes one solve fail in a different way; the expected type."""
    ans = np.zeros(300)
    return [
        (lambda: solver("exact", raising_kernel).solve(SMALL, SMALL, ans[:4]), KernelFailure),
        (lambda: solver("fmm", late_raising_kernel(), Depth=3).solve(
            POINTS, WEIGHTS, POINTS, ans), KernelFailure),
        (lambda: solver("nrnmm").solve(NAN_POINTS, WEIGHTS, POINTS, ans), ValueError),
        (lambda: solver("fmm").solve(POINTS, WEIGHTS, NAN_POINTS, ans), ValueError),
        (lambda: solver("tree", Depth=12).solve(POINTS, WEIGHTS, POINTS, ans), ValueError),
        (lambda: solver("tree", poly_ord=-1).solve(POINTS, WEIGHTS, POINTS, ans), ValueError),
        (lambda: solver("exact").solve(POINTS, WEIGHTS[:299], POINTS, ans), RuntimeError),
        (lambda: solver("exact").solve(POINTS[:, :2], POINTS, ans), RuntimeError),
        (lambda: solver("exact").solve(POINTS, POINTS, ans.astype(np.float32)), TypeError),
        (lambda: solver("exact", lambda r: None).solve(SMALL, SMALL, ans[:4]), RuntimeError),
        (lambda: solver("exact", None).solve(SMALL, SMALL, ans[:4]), RuntimeError),
        # Threaded solves, failing on a worker thread or before any starts.
        (lambda: solver("exact", None, num_threads=2).solve(POINTS, POINTS, ans), RuntimeError),
        (lambda: solver("fmm", num_threads=2).solve(POINTS, WEIGHTS, NAN_POINTS, ans),
         ValueError),
        (lambda: solver("adaptive_fmm", late_raising_kernel(), leaf_size=8).solve(
            POINTS, WEIGHTS, POINTS, ans), KernelFailure),
        (lambda: solver("adaptive_fmm", num_threads=2).solve(NAN_POINTS, WEIGHTS, POINTS, ans),
         ValueError),
        # Plans: refused at construction, a short weight vector, a kernel raising in apply.
        (lambda: solver("fmm").plan(NAN_POINTS, POINTS), ValueError),
        (lambda: solver("adaptive_fmm").plan(POINTS, POINTS).apply(WEIGHTS[:299]), RuntimeError),
        (lambda: solver("fmm", late_raising_kernel(), Depth=3).plan(
            POINTS, POINTS, max_memory=0).apply(WEIGHTS), KernelFailure),
    ]


def succeeding_solves():
    ans = np.zeros(64)
    small_ans = np.zeros(4)
    return [
        lambda: solver("exact").solve(MEDIUM, MEDIUM_WEIGHTS[::2], MEDIUM[::2], ans),
        lambda: solver("exact_matvec").solve(MEDIUM, MEDIUM_WEIGHTS, MEDIUM, ans),
        lambda: solver("nrnmm", poly_ord=2).solve(MEDIUM, MEDIUM_WEIGHTS, MEDIUM + 0.5, ans),
        lambda: solver("tree", poly_ord=2, Depth=3).solve(
            MEDIUM, MEDIUM_WEIGHTS, MEDIUM + 0.5, ans),
        lambda: solver("fmm", poly_ord=2, Depth=3, trans_sym_flag=1).solve(
            MEDIUM, MEDIUM + 0.5, ans),
        lambda: solver("exact", lambda x, y: x[0] - y[2]).solve(SMALL, SMALL, small_ans),
        lambda: solver("fmm", lambda r: 1.0 + r[0] * r[0], Depth=2).solve(
            SMALL, SMALL[:, ::-1], small_ans),
        lambda: solver("fmm", poly_ord=2, Depth=3, num_threads=2).solve(
            MEDIUM, MEDIUM_WEIGHTS, MEDIUM + 0.5, ans),
        lambda: solver("exact", num_threads=3).solve(MEDIUM, MEDIUM, ans),
        lambda: solver("adaptive_fmm", poly_ord=2, leaf_size=8, num_threads=2).solve(
            MEDIUM, MEDIUM_WEIGHTS, MEDIUM + 0.5, ans),
        lambda: solver("fmm", poly_ord=2, Depth=3, num_threads=2).plan(
            MEDIUM, MEDIUM + 0.5).apply(np.stack([MEDIUM_WEIGHTS] * 3, axis=1)),
        lambda: solver("adaptive_fmm", lambda r: 1.0 / (1.0 + r[0] * r[0]), leaf_size=8).plan(
            SMALL, SMALL[:, ::-1]).apply(np.ones(4)),
    ]


def run_failing(count):
    cases = failing_solves()
    for i in range(count):
        call, error = cases[i % len(cases)]
        with pytest.raises(error):
            call()


def run_succeeding(count):
    cases = succeeding_solves()
    for i in range(count):
        cases[i % len(cases)]()


@pytest.mark.parametrize("run", [run_failing, run_succeeding], ids=["raising", "succeeding"])
def test_ten_thousand_solves_leave_resident_memory_flat(run):
    run(WARM_UP)
    gc.collect()
    before = resident_bytes()
    run(REPEATS)
    gc.collect()
    growth = resident_bytes() - before
    assert growth < GROWTH_LIMIT_BYTES, "resident memory grew by %.1f MB over %d solves" % (
        growth / 2**20, REPEATS)
