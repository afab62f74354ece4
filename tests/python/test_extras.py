"""Vectorised Python kernels, the readable state, Ctrl-C during a solve, and the
type stubs."""
import contextlib
import math
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import pyzorlo
from conftest import CLASSES

ALL_SOLVERS = ["exact", "exact_matvec", "nrnmm", "tree", "fmm", "adaptive_fmm"]
NEW_METHODS = ["set_fn_vectorized", "set_default_kernel", "set_kernel", "set_gradient",
               "set_gradient_vectorized",
               "get_solver_type", "get_poly_ord", "get_Depth",
               "get_nrn_N", "get_trans_sym_flag", "get_times", "set_num_threads",
               "get_num_threads", "set_leaf_size", "get_leaf_size", "set_tolerance",
               "get_tolerance", "set_progress", "get_progress", "set_skip_coincident",
               "get_skip_coincident", "plan", "estimate_error"]


def configured(case, solver_type):
    """A solver with small fast-solver parameters, so that every phase runs.
    In 3-D two nodes a side already give many full blocks of kernel pairs."""
    solver = case.solver(solver_type)
    solver.set_poly_ord(2 if case.dim < 3 else 1)
    solver.set_Depth(3)
    solver.set_nrn_N(3)
    return solver


def tolerance(case):
    return 1e-12 if case.dtype == np.float64 else 2e-5


def assert_close(actual, desired, case, *context):
    """Equal up to the rounding of the class's dtype, relative to the largest
    sum (weights of both signs make single sums cancel)."""
    scale = tolerance(case) * np.abs(np.asarray(desired, dtype=np.float64)).max()
    np.testing.assert_allclose(actual, desired, rtol=tolerance(case), atol=scale,
                               err_msg=" ".join(str(c) for c in (case,) + context))


class Recorder:
    """Pair-by-pair and block kernels of the same formula, each recording every
    (target-side, source-side) pair it is asked for, in order.

    K(x, y) = 1 / sqrt(1 + |x - y|^2) + x_0 * y_0: depends on more than x - y,
    so that a swapped or shifted pair changes the result."""

    def __init__(self, dim):
        self.dim = dim
        self.pairs = []

    def pointwise(self, x, y):
        self.pairs.append(list(x) + list(y))
        squared = sum((a - b) * (a - b) for a, b in zip(x, y))
        return 1.0 / math.sqrt(1.0 + squared) + x[0] * y[0]

    def block(self, x, y):
        assert x.shape == y.shape and x.shape[1] == self.dim, x.shape
        self.pairs.extend(np.hstack([x, y]).astype(np.float64).tolist())
        r = x - y
        return 1 / np.sqrt(1 + (r * r).sum(1)) + x[:, 0] * y[:, 0]


# --- set_fn_vectorized -----------------------------------------------------------------

@pytest.mark.parametrize("solver_type", ALL_SOLVERS)
def test_vectorized_two_point_kernel_matches_set_fn_pair_for_pair(case, solver_type):
    target, weight, source, _ = case.problem(m=90, n=70)
    answers, pairs = [], []
    for install in ["set_fn", "set_fn_vectorized"]:
        recorder = Recorder(case.dim)
        solver = configured(case, solver_type)
        if install == "set_fn":
            solver.set_fn(recorder.pointwise)
        else:
            solver.set_fn_vectorized(recorder.block)
        ans = case.sentinel(len(target))
        solver.solve(target, weight, source, ans)
        answers.append(ans)
        pairs.append(np.array(recorder.pairs))
    # Every solver asks the block kernel for exactly the pairs, in exactly the
    # order, that it asks the pair-by-pair kernel for.
    assert pairs[0].shape == pairs[1].shape, (case, solver_type)
    np.testing.assert_array_equal(pairs[1], pairs[0], err_msg="{} {}".format(case, solver_type))
    assert_close(answers[1], answers[0], case, solver_type)


@pytest.mark.parametrize("solver_type", ["exact", "fmm"])
def test_vectorized_one_point_kernel_receives_differences(case, solver_type):
    target, weight, source, _ = case.problem(m=60, n=50)
    seen = []

    def kernel(r):
        seen.append((r.dtype, r.ndim, r.shape[1]))
        return 1 / np.sqrt(1 + (r * r).sum(1))

    answers = []
    for install, f in [("set_fn", lambda r: 1 / math.sqrt(1 + sum(c * c for c in r))),
                       ("set_fn_vectorized", kernel)]:
        solver = configured(case, solver_type)
        getattr(solver, install)(f)
        ans = case.sentinel(len(target))
        solver.solve(target, weight, source, ans)
        answers.append(ans)
    assert set(seen) == {(np.dtype(case.dtype), 2, case.dim)}, (case, seen)
    assert_close(answers[1], answers[0], case, solver_type)


def test_exact_hands_the_block_kernel_large_blocks_in_target_major_order():
    # Blocks span several targets and are thousands of pairs long: a Python
    # block kernel is called rarely.
    target = np.random.default_rng(5).random((300, 3))
    source = np.random.default_rng(6).random((200, 3))
    sizes, xs, ys = [], [], []

    def kernel(x, y):
        sizes.append(len(x))
        xs.append(x.copy())
        ys.append(y.copy())
        return np.ones(len(x))

    solver = pyzorlo.zorlod3()
    solver.set_fn_vectorized(kernel)
    ans = np.zeros(300)
    solver.solve(target, np.ones(200), source, ans)
    np.testing.assert_array_equal(np.vstack(xs), np.repeat(target, 200, axis=0))
    np.testing.assert_array_equal(np.vstack(ys), np.tile(source, (300, 1)))
    assert min(sizes[:-1]) >= 4096 and len(sizes) <= 300 * 200 // 4096 + 1, sizes
    np.testing.assert_array_equal(ans, np.full(300, 200.0))


def test_kernel_may_keep_the_arrays_it_was_given():
    kept = []

    def kernel(r):
        kept.append(r)
        return np.ones(len(r))

    solver = pyzorlo.zorlod2()
    solver.set_fn_vectorized(kernel)
    target = np.random.default_rng(1).random((100, 2))
    solver.solve(target, target, np.zeros(100))
    differences = np.vstack(kept)
    expected = (target[:, None, :] - target[None, :, :]).reshape(-1, 2)
    np.testing.assert_array_equal(differences, expected)


class KernelFailure(Exception):
    pass


def raising_kernel(r):
    raise KernelFailure("from the kernel")


@pytest.mark.parametrize("solver_type", ["exact", "exact_matvec", "fmm"])
@pytest.mark.parametrize("kernel, error, text", [
    (lambda r: np.ones(len(r) - 1), ValueError, "returned shape"),
    (lambda r: np.ones((len(r), 1)), ValueError, "returned shape"),
    (lambda r: 1.0, ValueError, "returned shape ()"),
    (lambda r: ["x"] * len(r), ValueError, "cannot be converted to float"),
    (lambda r: [{}] * len(r), TypeError, "cannot be converted to float"),
], ids=["short", "column", "scalar", "strings", "dicts"])
def test_bad_results_raise_naming_the_kernel_and_leave_ans_untouched(case, solver_type, kernel,
                                                                      error, text):
    target, weight, source, ans = case.problem(m=40, n=30)
    solver = configured(case, solver_type)
    solver.set_fn_vectorized(kernel)
    with pytest.raises(error) as raised:
        solver.solve(target, weight, source, ans)
    message = str(raised.value)
    assert "<lambda>" in message and "set_fn_vectorized" in message, message
    assert text in message, message
    np.testing.assert_array_equal(ans, case.sentinel(len(target)))


@pytest.mark.parametrize("solver_type", ALL_SOLVERS)
def test_kernel_exception_passes_unchanged_and_leaves_ans_untouched(case, solver_type):
    target, weight, source, ans = case.problem(m=40, n=30)
    solver = configured(case, solver_type)
    solver.set_fn_vectorized(raising_kernel)
    with pytest.raises(KernelFailure, match="^from the kernel$"):
        solver.solve(target, weight, source, ans)
    np.testing.assert_array_equal(ans, case.sentinel(len(target)))
    # The object is still usable.
    solver.set_fn_vectorized(lambda r: np.full(len(r), 2.0))
    solver.set_solver_type("exact")
    solver.solve(target, weight, source, ans)
    np.testing.assert_allclose(ans, np.full(len(target), 2 * weight.sum(dtype=np.float64)),
                               rtol=tolerance(case) * 10)


def test_set_fn_vectorized_refuses_what_is_not_callable():
    solver = pyzorlo.zorlod1()
    for bad in [None, 3, "f"]:
        with pytest.raises(TypeError):
            solver.set_fn_vectorized(bad)


def test_set_fn_replaces_a_vectorized_kernel_and_back():
    target = np.array([[0.0], [1.0]])
    solver = pyzorlo.zorlod1()
    solver.set_fn_vectorized(lambda r: np.full(len(r), 3.0))
    solver.set_fn(lambda r: 5.0)
    ans = np.zeros(2)
    solver.solve(target, target, ans)
    np.testing.assert_array_equal(ans, [10.0, 10.0])
    solver.set_fn_vectorized(lambda r: np.full(len(r), 3.0))
    solver.solve(target, target, ans)
    np.testing.assert_array_equal(ans, [6.0, 6.0])


# --- readable state --------------------------------------------------------------------

def test_new_methods_follow_the_specified_ones(case):
    names = [name for name in vars(case.cls) if not name.startswith("_")]
    assert names[-len(NEW_METHODS):] == NEW_METHODS, case


def test_getters_return_defaults_and_what_the_setters_stored(case):
    solver = case.solver()
    assert (solver.get_solver_type(), solver.get_poly_ord(), solver.get_Depth(),
            solver.get_nrn_N(), solver.get_trans_sym_flag()) == ("exact", 1, -1, -1, 0)
    assert solver.get_times() == {}
    solver.set_solver_type("tree")
    solver.set_poly_ord(4)
    solver.set_Depth(5)
    solver.set_nrn_N(7)
    solver.set_trans_sym_flag(1)
    assert (solver.get_solver_type(), solver.get_poly_ord(), solver.get_Depth(),
            solver.get_nrn_N(), solver.get_trans_sym_flag()) == ("tree", 4, 5, 7, 1)
    with pytest.raises(ValueError):
        solver.set_poly_ord(-2)
    assert solver.get_poly_ord() == 4


@pytest.mark.parametrize("solver_type, parameter", [("fmm", "get_Depth"), ("tree", "get_Depth"),
                                                    ("nrnmm", "get_nrn_N")])
def test_chosen_parameters_are_readable_after_a_solve(case, solver_type, parameter):
    target, weight, source, ans = case.problem(m=200, n=100)
    solver = case.solver(solver_type)
    solver.solve(target, weight, source, ans)
    assert getattr(solver, parameter)() >= 1, (case, solver_type)


def test_get_times_is_a_copy_of_the_timing_record(case):
    target, weight, source, ans = case.problem(m=200, n=100)
    solver = case.solver("fmm")
    solver.set_Depth(3)
    solver.solve(target, weight, source, ans)
    times = solver.get_times()
    assert {"P2M", "M2L", "P2P", "total time(fmm)"} <= set(times), times
    assert all(isinstance(v, float) and v >= 0 for v in times.values()), times
    times["P2M"] = -1.0
    times["mine"] = 1.0
    again = solver.get_times()
    assert again["P2M"] >= 0 and "mine" not in again
    solver.set_solver_type("exact")
    solver.solve(target, source, ans)  # the three-array form records no total
    assert "total time(exact)" not in solver.get_times()


# --- Ctrl-C ----------------------------------------------------------------------------

@contextlib.contextmanager
def interrupted_after(delay):
    """Runs the block with SIGINT sent `delay` seconds in, by another process (a
    thread of ours cannot: the call holds the interpreter lock). The signal
    raises KeyboardInterrupt only while the block runs: one that comes after
    the call returned is ignored, so a call that ends too soon fails its test
    through pytest.raises instead of interrupting the test run. Yields a dict
    whose "seconds" is the block's time, set when it ends."""
    running = True

    def interrupt(signum, frame):
        if running:
            raise KeyboardInterrupt

    script = "import os, sys, time; sys.stdin.readline(); time.sleep({}); os.kill({}, {})".format(
        delay, os.getpid(), int(signal.SIGINT))
    previous = signal.signal(signal.SIGINT, interrupt)
    killer = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, text=True)
    timing = {}
    try:
        killer.stdin.write("go\n")
        killer.stdin.flush()
        start = time.perf_counter()
        try:
            yield timing
        finally:
            running = False
            timing["seconds"] = time.perf_counter() - start
    finally:
        killer.stdin.close()
        killer.wait()
        signal.signal(signal.SIGINT, previous)


# Inputs on which one phase takes far longer than the delay of the interrupt
# (a second or more with two threads of a fast machine) and the phases before
# it take milliseconds: (solver, points, setters).
LONG_SOLVES = {
    "exact": ("exact", 150_000, {}),
    "fmm-near-field": ("fmm", 200_000, {"set_Depth": 2, "set_poly_ord": 1}),
    "fmm-M2L": ("fmm", 2_000, {"set_Depth": 5, "set_poly_ord": 6}),
    "fmm-M2L-shared": ("fmm", 2_000, {"set_Depth": 5, "set_poly_ord": 6,
                                      "set_trans_sym_flag": 1}),
    "tree-M2P": ("tree", 200_000, {"set_Depth": 4, "set_poly_ord": 6}),
    "nrnmm-far": ("nrnmm", 100_000, {"set_nrn_N": 20, "set_poly_ord": 5}),
    "adaptive-near-field": ("adaptive_fmm", 200_000, {"set_leaf_size": 50_000,
                                                      "set_poly_ord": 1}),
}


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("name", list(LONG_SOLVES))
def test_ctrl_c_stops_a_long_solve(name, threads):
    # Had the solve run to its end, ans would hold its sums.
    solver_type, size, setters = LONG_SOLVES[name]
    rng = np.random.default_rng(3)
    target = rng.random((size, 3))
    source = rng.random((size, 3))
    ans = np.full(size, 7.0)
    solver = pyzorlo.zorlod3()
    solver.set_solver_type(solver_type)
    solver.set_num_threads(threads)
    for setter, value in setters.items():
        getattr(solver, setter)(value)
    with pytest.raises(KeyboardInterrupt):
        with interrupted_after(0.3) as timing:
            solver.solve(target, source, ans)
    assert np.all(ans == 7.0), name
    # Stopped soon after the signal (0.3 s in), with room for a loaded machine.
    assert timing["seconds"] < 2.0, (name, threads, timing)
    # The object is still usable.
    small = rng.random((50, 3))
    far = small[::-1] + 2.0
    out = np.zeros(50)
    solver.set_solver_type("exact")
    solver.solve(small, far, out)
    r = small[:, None, :] - far[None, :, :]
    np.testing.assert_allclose(out, (1 / np.sqrt((r * r).sum(2))).sum(1), rtol=1e-12)


# --- type stubs ------------------------------------------------------------------------

TYPED_EXAMPLE = '''
import numpy as np
import numpy.typing as npt
import pyzorlo

version: str = pyzorlo.__version__
solver: pyzorlo.zorlod3 = pyzorlo.zorlod3()
solver.set_solver_type("fmm")
solver.set_poly_ord(3)
target: npt.NDArray[np.float64] = np.zeros((4, 3))
ans: npt.NDArray[np.float64] = np.zeros(4)
solver.solve(target, np.ones(4), target, ans)
solver.solve(target, target, ans)
solver.set_fn(lambda r: 1.0 / (1.0 + r[0] * r[0]))
solver.set_fn(lambda x, y: x[0] * y[0])
solver.set_fn_vectorized(lambda r: 1 / np.sqrt((r * r).sum(1)))
order: int = solver.get_poly_ord()
name: str = solver.get_solver_type()
times: dict[str, float] = solver.get_times()
solver.set_tolerance(1e-6)
eps: float = solver.get_tolerance()
solver.set_progress(lambda phase, fraction: print(phase, fraction))
solver.set_progress(None)
solver.set_default_kernel()
'''


def run_mypy(directory, source):
    path = directory / "example.py"
    path.write_text(textwrap.dedent(source))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", os.devnull, str(path)],
                          cwd=directory, capture_output=True, text=True)


def test_installed_stubs_type_check_a_typed_example(tmp_path):
    pytest.importorskip("mypy")
    result = run_mypy(tmp_path, TYPED_EXAMPLE)
    assert result.returncode == 0, result.stdout + result.stderr
    # The stubs are read, not skipped: misuse is reported, a misspelt solver
    # type too (at run time it raises ValueError).
    result = run_mypy(tmp_path, TYPED_EXAMPLE + 'solver.set_poly_ord("3")\n'
                                                'depth: str = solver.get_Depth()\n'
                                                'solver.set_solver_type("FMM")\n')
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout.count("error:") == 3, result.stdout
    assert "\"FMM\"" in result.stdout or "'FMM'" in result.stdout, result.stdout
