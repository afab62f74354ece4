"""Opt-in threads: the same sums for every thread count, the interpreter lock
released during a threaded solve with a native kernel, Python kernels kept on
the calling thread, helper threads that live with their solver, solves
that finish with the threads they could get, and the calls of several Python
threads on one solver or plan, which wait for each other."""
import copy
import os
import pickle
import signal
import subprocess
import sys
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
    # the library, however late a loaded machine hands the lock over: the
    # counter then stops for most of the solve. Released, it never stops long.
    assert end - start > 0.1, end - start
    inside = [start] + [t for t in ticks if start < t < end] + [end]
    longest_pause = max(b - a for a, b in zip(inside, inside[1:]))
    assert (longest_pause < 0.5 * (end - start)) == releases, (threads, longest_pause, end - start)


def process_threads():
    return len(os.listdir("/proc/self/task"))


def threads_once_settled(expected):
    """The thread count, once joined threads have left the task list."""
    for _ in range(200):
        if process_threads() == expected:
            break
        time.sleep(0.01)
    return process_threads()


def fmm_solver(threads):
    import pyzorlo

    solver = pyzorlo.zorlod3()
    solver.set_solver_type("fmm")
    solver.set_num_threads(threads)
    return solver


def test_helper_threads_start_on_first_need_and_live_with_their_solver():
    # Regression: every phase of a solve started threads anew and ended them.
    points = np.random.default_rng(6).random((20_000, 3))
    expected = np.zeros(len(points))
    before = process_threads()
    fmm_solver(1).solve(points, points, expected)
    assert process_threads() == before, "a one-thread solve started threads"

    solver = fmm_solver(3)
    assert process_threads() == before, "threads started before any solve"
    ans = np.zeros(len(points))
    for _ in range(2):
        solver.solve(points, points, ans)
        np.testing.assert_array_equal(ans, expected)
        assert process_threads() == before + 2
    # Copies and pickles get threads of their own, kept apart from the original's.
    for duplicate_of in (copy.copy, lambda s: pickle.loads(pickle.dumps(s))):
        duplicate = duplicate_of(solver)
        assert process_threads() == before + 2
        duplicate.solve(points, points, ans)
        np.testing.assert_array_equal(ans, expected)
        assert process_threads() == before + 4
        del duplicate
        assert threads_once_settled(before + 2) == before + 2
    # So does a plan, which may outlive its solver; it starts them on first
    # need: for the kernel values it keeps, or at its first apply.
    plan = solver.plan(points, points)
    np.testing.assert_array_equal(plan.apply(np.ones(len(points))), expected)
    assert process_threads() == before + 4
    del solver
    assert threads_once_settled(before + 2) == before + 2
    np.testing.assert_array_equal(plan.apply(np.ones(len(points))), expected)
    assert process_threads() == before + 2
    del plan
    assert threads_once_settled(before) == before


def test_a_python_kernel_starts_no_thread():
    points = np.random.default_rng(7).random((3000, 3))
    solver = fmm_solver(4)
    solver.set_fn(lambda r: 1.0 / (1.0 + r[0] * r[0] + r[1] * r[1] + r[2] * r[2]))
    before = process_threads()
    solver.solve(points, points, np.zeros(len(points)))
    assert process_threads() == before


def test_a_solve_from_a_progress_callback_of_the_same_solver_completes():
    points = np.random.default_rng(8).random((20_000, 3))
    few = points[:2000].copy()
    solver = fmm_solver(2)
    inner = np.zeros(len(few))
    calls = []

    def progress(phase, fraction):
        if not calls:
            calls.append(phase)
            solver.solve(few, few, inner)

    solver.set_progress(progress)
    outer = np.zeros(len(points))
    solver.solve(points, points, outer)
    assert calls
    one = fmm_solver(1)
    expected = np.zeros(len(points))
    one.solve(points, points, expected)
    np.testing.assert_array_equal(outer, expected)
    expected = np.zeros(len(few))
    one.solve(few, few, expected)
    np.testing.assert_array_equal(inner, expected)


def test_a_forked_child_solves_with_threads_of_its_own():
    points = np.random.default_rng(9).random((20_000, 3))
    solver = fmm_solver(2)
    expected = np.zeros(len(points))
    solver.solve(points, points, expected)
    pid = os.fork()
    if pid == 0:
        status = 2
        try:
            ans = np.zeros(len(points))
            solver.solve(points, points, ans)
            status = 0 if np.array_equal(ans, expected) else 1
        finally:
            os._exit(status)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the forked child hung in its solve")
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status


# Asks for 2000 threads with room for only a few dozen thread stacks left in
# the address space; prints how many threads the process had and the outcome
# of two solves. The threads that start take what is left of the address
# space, so a solver that allocates after they started may run out of it.
CANNOT_START = r"""
import resource, sys
import numpy as np, pyzorlo
solver_type = sys.argv[1]
rng = np.random.default_rng(3)
target, source = rng.random((512_000, 3)), rng.random((64, 3))
weight = rng.random(len(source))
expected = np.zeros(len(target))
one = pyzorlo.zorlod3()
one.set_solver_type(solver_type)
one.solve(target, weight, source, expected)
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) << 10
limit = size + (384 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
solver = pyzorlo.zorlod3()
solver.set_solver_type(solver_type)
solver.set_Depth(one.get_Depth())
solver.set_num_threads(2000)
ans = np.zeros(len(target))
outcomes = []
for _ in range(2):
    try:
        solver.solve(target, weight, source, ans)
        outcomes.append("equal" if np.array_equal(ans, expected) else "different")
    except MemoryError:
        outcomes.append("MemoryError")
import os
print(len(os.listdir("/proc/self/task")), *outcomes)
"""


@pytest.mark.parametrize("solver_type, allowed", [("exact", {"equal"}),
                                                  ("fmm", {"equal", "MemoryError"})])
def test_a_thread_that_cannot_start_leaves_the_work_to_those_that_did(solver_type, allowed):
    # Regression: a thread that failed to start made the solve wait for ever.
    try:
        child = subprocess.run([sys.executable, "-c", CANNOT_START, solver_type],
                               capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        pytest.fail("the solve hung after a thread failed to start")
    assert child.returncode == 0, child.stderr[-2000:]
    threads, *outcomes = child.stdout.split()
    assert 1 < int(threads) < 2000, child.stdout
    assert set(outcomes) <= allowed, child.stdout


# 48 solver objects of up to 8 threads each, solving at once from 48 Python
# threads once the address space has only `room` MB left: their helper
# threads run out of memory. Prints the outcomes.
OUT_OF_MEMORY_IN_HELPERS = r"""
import os, resource, sys, threading
import numpy as np, pyzorlo
rng = np.random.default_rng(3)
target, source = rng.random((100_000, 3)), rng.random((64, 3))
weight = rng.random(len(source))
def solver(threads):
    solver = pyzorlo.zorlod3()
    solver.set_solver_type("fmm")
    solver.set_poly_ord(1)
    solver.set_num_threads(threads)
    return solver
expected = np.zeros(len(target))
solver(1).solve(target, weight, source, expected)
solvers = [solver(min(os.cpu_count(), 8)) for _ in range(48)]
go, outcomes = threading.Event(), []
def solve(solver):
    go.wait()
    ans = np.zeros(len(target))
    try:
        solver.solve(target, weight, source, ans)
        outcomes.append("equal" if np.array_equal(ans, expected) else "different")
    except MemoryError:
        outcomes.append("MemoryError")
workers = [threading.Thread(target=solve, args=(s,)) for s in solvers]
for w in workers:
    w.start()
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) << 10
limit = size + (int(sys.argv[1]) << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
go.set()
for w in workers:
    w.join()
print(*outcomes)
"""


@pytest.mark.parametrize("room", [64, 128, 256, 512] * 2)
def test_a_helper_thread_out_of_memory_fails_the_solve_and_not_the_process(room):
    # Regression: the first exception thrown on a helper thread took memory for
    # the C++ runtime's thread-local record, and the C library ended the
    # process ("cannot allocate memory for thread-local data") when it had none.
    child = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_IN_HELPERS, str(room)],
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    outcomes = child.stdout.split()
    assert len(outcomes) == 48 and set(outcomes) <= {"equal", "MemoryError"}, child.stdout


# Peak resident memory added by an "adaptive_fmm" solve and plan of 2000
# points with the given thread count, after the same solve on one thread.
SCRATCH = r"""
import resource, sys
import numpy as np, pyzorlo
rng = np.random.default_rng(4)
points, weight = rng.random((2000, 3)), rng.random(2000)
solver = pyzorlo.zorlod3()
solver.set_solver_type("adaptive_fmm")
solver.set_poly_ord(4)
ans = np.zeros(len(points))
solver.solve(points, weight, points, ans)
solver.plan(points, points).apply(weight)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
solver.set_num_threads(int(sys.argv[1]))
solver.solve(points, weight, points, ans)
solver.plan(points, points).apply(weight)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) >> 10)
"""


def test_scratch_memory_follows_the_threads_that_run():
    # Regression: every thread asked for got its scratch, zero-filled, up front.
    grown = {}
    for threads in (2, 2000):
        child = subprocess.run([sys.executable, "-c", SCRATCH, str(threads)],
                               capture_output=True, text=True, timeout=300)
        assert child.returncode == 0, child.stderr[-2000:]
        grown[threads] = int(child.stdout)
    assert grown[2000] < grown[2] + 64, grown


# Eight threads solve each of many new solvers at once ("adaptive_fmm" on two
# threads, so that every solve runs without the interpreter lock), then apply
# one plan at once; prints the faults seen. A new solver each time, because
# its timing record is built by its first solves.
CONCURRENT_SOLVES = r"""
import sys, threading
import numpy as np, pyzorlo
trials = int(sys.argv[1])
rng = np.random.default_rng(12)
target, source = rng.random((2, 300, 3))
weights = rng.random(len(source))

def threaded_solver():
    solver = pyzorlo.zorlod3()
    solver.set_solver_type("adaptive_fmm")
    solver.set_num_threads(2)
    return solver

reference = threaded_solver()
expected = np.zeros(len(target))
reference.solve(target, weights, source, expected)
keys = sorted(reference.get_times())
plan = reference.plan(target, source)
planned = plan.apply(weights)
faults = []

def solve_and_apply(solver, start):
    ans = np.zeros(len(target))
    start.wait()
    solver.solve(target, weights, source, ans)
    if not np.array_equal(ans, expected):
        faults.append("wrong sums")
    if not np.array_equal(plan.apply(weights), planned):
        faults.append("wrong plan sums")

for _ in range(trials):
    solver, start = threaded_solver(), threading.Barrier(8)
    threads = [threading.Thread(target=solve_and_apply, args=(solver, start)) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if sorted(solver.get_times()) != keys:
        faults.append("timing record " + repr(sorted(solver.get_times())))
print(len(faults), *faults[:3])
"""


def test_concurrent_solves_of_one_solver_wait_for_each_other():
    # Regression: threaded solves of one solver from several Python threads
    # wrote its timing record together: lost keys, a double free, a crash or
    # a hang.
    try:
        child = subprocess.run([sys.executable, "-c", CONCURRENT_SOLVES, "200"],
                               capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("concurrent solves of one solver hung")
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    assert child.stdout.split()[0] == "0", child.stdout


TARGETS, SOURCES = np.random.default_rng(13).random((2, 300, 3))
WEIGHTS = np.ones(len(SOURCES))


def fast_solver():
    solver = fmm_solver(2)
    solver.set_poly_ord(3)
    return solver


def solve_sums(solver):
    ans = np.zeros(len(TARGETS))
    solver.solve(TARGETS, WEIGHTS, SOURCES, ans)
    return ans


def call_during_a_paused_call(pause, run_paused, call, owner):
    """Runs `call(owner)` on another thread while `run_paused` waits in the
    Python callback that `pause` installs; returns whether `call` waited for
    `run_paused`, and what it returned."""
    inside, returned = threading.Event(), threading.Event()
    returned_inside = []

    def wait_for_the_other():
        if not inside.is_set():
            inside.set()
            returned_inside.append(returned.wait(0.3))

    pause(wait_for_the_other)
    results = []

    def other():
        inside.wait()
        results.append(call(owner))
        returned.set()

    thread = threading.Thread(target=other)
    thread.start()
    run_paused()
    thread.join()
    assert len(results) == 1
    return returned_inside == [False], results[0]


# Calls on the object of a paused call, with what each must return (None:
# anything).
SOLVER_CALLS = {
    "solve": (solve_sums, lambda: solve_sums(fast_solver())),
    "get_times": (lambda solver: len(solver.get_times()), None),
    "set_poly_ord": (lambda solver: solver.set_poly_ord(3), None),
    "set_default_kernel": (lambda solver: solver.set_default_kernel(), None),
    "plan": (lambda solver: solver.plan(TARGETS, SOURCES).apply(WEIGHTS),
             lambda: fast_solver().plan(TARGETS, SOURCES).apply(WEIGHTS)),
    "estimate_error": (lambda solver: solver.estimate_error(
        TARGETS, WEIGHTS, SOURCES, solve_sums(fast_solver())),
        lambda: fast_solver().estimate_error(TARGETS, WEIGHTS, SOURCES, solve_sums(fast_solver()))),
    "pickle": (lambda solver: pickle.loads(pickle.dumps(solver)).get_poly_ord(), lambda: 3),
}


@pytest.mark.parametrize("call, expected", SOLVER_CALLS.values(), ids=SOLVER_CALLS)
def test_a_call_on_a_solver_waits_for_its_running_solve(call, expected):
    # Regression: a threaded solve took no lock of its own, so a call of
    # another Python thread on the same solver ran in the middle of it.
    solver = fast_solver()
    waited, result = call_during_a_paused_call(
        lambda wait: solver.set_progress(lambda phase, fraction: wait()),
        lambda: solve_sums(solver), call, solver)
    assert waited
    if expected is not None:
        np.testing.assert_array_equal(result, expected())


def plan_with_hook(hook):
    """A threaded plan of a vectorised kernel that calls hook[0]() first."""
    def kernel(r):
        hook[0]()
        return 1.0 / (1.0 + (r * r).sum(1))

    solver = fast_solver()
    solver.set_fn_vectorized(kernel)
    return solver.plan(SOURCES, SOURCES, max_memory=0)


PLAN_CALLS = {
    "apply": (lambda plan: plan.apply(WEIGHTS), lambda plan: plan.apply(WEIGHTS)),
    "solve": (lambda plan: plan.solve(WEIGHTS, alpha=10.0, rtol=1e-2),
              lambda plan: plan.solve(WEIGHTS, alpha=10.0, rtol=1e-2)),
    "last_solve": (lambda plan: plan.last_solve, lambda plan: None),
}


@pytest.mark.parametrize("call, expected", PLAN_CALLS.values(), ids=PLAN_CALLS)
def test_a_call_on_a_plan_waits_for_its_running_apply(call, expected):
    hook = [lambda: None]
    plan = plan_with_hook(hook)
    waited, result = call_during_a_paused_call(
        lambda wait: hook.__setitem__(0, wait), lambda: plan.apply(WEIGHTS), call, plan)
    assert waited
    hook[0] = lambda: None
    np.testing.assert_array_equal(result, expected(plan_with_hook(hook)))


def test_a_kernel_may_call_its_own_solver_and_plan():
    # A call from within a call of the same object on the same thread goes
    # through instead of waiting for itself.
    solver = fast_solver()
    seen = []

    def kernel(r):
        if not seen:
            seen.append(solver.get_poly_ord())
            seen.append(len(solve_sums(solver)))
        return 1.0 / (1.0 + (r * r).sum(1))

    solver.set_fn_vectorized(kernel)
    solve_sums(solver)
    assert seen == [3, len(TARGETS)]
    hook = [lambda: None]
    plan = plan_with_hook(hook)
    inner = []

    def apply_once():
        if not inner:
            inner.append(None)
            inner.append(plan.apply(WEIGHTS))

    hook[0] = apply_once
    np.testing.assert_array_equal(plan.apply(WEIGHTS), inner[1])


def test_ctrl_c_ends_the_wait_for_a_running_solve():
    # The main thread waiting for another thread's solve of its solver still
    # takes Ctrl-C, which interrupts only that wait.
    solver = fast_solver()
    inside, release = threading.Event(), threading.Event()
    released = []

    def progress(phase, fraction):
        if not inside.is_set():
            inside.set()
            released.append(release.wait(10))

    solver.set_progress(progress)
    running = threading.Thread(target=solve_sums, args=(solver,))
    running.start()
    inside.wait()
    waiting = True

    def interrupt(signum, frame):
        if waiting:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, interrupt)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            solver.get_times()
        assert not released, "the wait ended with the solve"
    finally:
        waiting = False
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGINT, previous)
        release.set()
        running.join()
    assert released == [True]
    np.testing.assert_array_equal(solve_sums(solver), solve_sums(fast_solver()))


def test_a_child_forked_during_a_solve_of_another_thread_can_solve():
    # A child keeps only the thread that forked: the lock that another thread
    # held at the fork must not make the child wait for ever.
    solver = fast_solver()
    inside, release = threading.Event(), threading.Event()

    def progress(phase, fraction):
        if not inside.is_set():
            inside.set()
            release.wait(30)

    solver.set_progress(progress)
    running = threading.Thread(target=solve_sums, args=(solver,))
    running.start()
    inside.wait()
    expected = solve_sums(fast_solver())
    try:
        pid = os.fork()
        if pid == 0:
            status = 2
            try:
                solver.set_progress(None)
                status = 0 if np.array_equal(solve_sums(solver), expected) else 1
            finally:
                os._exit(status)
        deadline = time.monotonic() + 60
        done, status = os.waitpid(pid, os.WNOHANG)
        while not done:
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                pytest.fail("the forked child waited for a thread it does not have")
            time.sleep(0.02)
            done, status = os.waitpid(pid, os.WNOHANG)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    finally:
        release.set()
        running.join()
