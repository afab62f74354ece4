"""Opt-in threads: the same sums for every thread count, the interpreter lock
released during a threaded solve with a native kernel, Python kernels kept on
the calling thread."""
import threading
import time

import numpy as np
import pytest

ALL_SOLVERS = ["exact", "exact_matvec", "nrnmm", "tree", "fmm", "adaptive_fmm"]


def solve(case, solver_type, threads, target, weight, source, kernel=None):
    solver = case.solver(solver_type)
    solver.set_poly_ord(3)
    solver.set_num_threads(threads)
    if kernel is not None:
        solver.set_fn(kernel)
    ans = case.sentinel(len(target))
    solver.solve(target, weight, source, ans)
    return ans


@pytest.mark.parametrize("solver_type", ALL_SOLVERS)
def test_sums_are_bit_identical_for_every_thread_count(case, solver_type):
    target, weight, source = case.points(3000), case.weights(2500), case.points(2500)
    one = solve(case, solver_type, 1, target, weight, source)
    for threads in (2, 3):
        np.testing.assert_array_equal(solve(case, solver_type, threads, target, weight, source),
                                      one, err_msg="{} {} {}".format(case, solver_type, threads))


@pytest.mark.parametrize("solver_type", ["exact", "fmm"])
def test_python_kernels_run_on_the_calling_thread_whatever_the_count(case, solver_type):
    target, weight, source = case.points(200), case.weights(150), case.points(150)
    caller = threading.get_ident()
    seen = set()

    def kernel(r):
        seen.add(threading.get_ident())
        return 1.0 / (1.0 + sum(x * x for x in r))

    one = solve(case, solver_type, 1, target, weight, source, kernel)
    two = solve(case, solver_type, 2, target, weight, source, kernel)
    np.testing.assert_array_equal(two, one)
    assert seen == {caller}


def test_thread_count_below_one_is_refused(case):
    solver = case.solver()
    for n in (0, -3):
        with pytest.raises(ValueError, match="at least 1"):
            solver.set_num_threads(n)
    assert solver.get_num_threads() == 1
    solver.set_num_threads(5)
    assert solver.get_num_threads() == 5


@pytest.mark.serial
@pytest.mark.parametrize("threads, releases", [(1, False), (2, True)])
def test_threaded_native_solve_releases_the_interpreter_lock(threads, releases):
    import pyzorlo

    rng = np.random.default_rng(5)
    points = rng.random((20_000, 3))
    solver = pyzorlo.zorlod3()
    solver.set_num_threads(threads)
    ticks = []
    running = threading.Event()
    done = threading.Event()

    def count():
        running.set()
        while not done.is_set():
            ticks.append(time.perf_counter())

    counter = threading.Thread(target=count)
    counter.start()
    running.wait()
    ans = np.zeros(len(points))
    start = time.perf_counter()
    solver.solve(points, points, ans)
    end = time.perf_counter()
    done.set()
    counter.join()
    # Holding the lock, the solve lets the counter run only before it enters
    # the library (one switch interval of the interpreter, 5 ms).
    assert end - start > 0.1, end - start
    during = sum(start + 0.05 < t < end - 0.01 for t in ticks)
    assert (during > 0) == releases, (threads, during, end - start)
