"""Accuracy asked for instead of an order (set_tolerance), progress reports
(set_progress), and the MemoryError of a grid that cannot fit."""
import math
import pickle
import re
import threading
import time
import warnings

import numpy as np
import pytest

import pyzorlo

FAST_SOLVERS = ["nrnmm", "tree", "fmm", "adaptive_fmm"]


def relative_error(approximate, exact):
    return np.linalg.norm(approximate - exact) / np.linalg.norm(exact)


def gaussian(r):
    return np.exp(-(r * r).sum(1) / 0.1)


def logarithm(r):
    return np.log(np.sqrt((r * r).sum(1)))


# (class, vectorised kernel or None for the default 1/r, points)
KERNELS = [
    (pyzorlo.zorlod3, None, 1500),
    (pyzorlo.zorlod2, gaussian, 2000),
    (pyzorlo.zorlod2, logarithm, 2000),
]


def problem(cls, kernel, count, seed=3):
    rng = np.random.default_rng(seed)
    dim = 3 if cls is pyzorlo.zorlod3 else 2
    return rng.random((count, dim)), rng.random(count), rng.random((count, dim))


def make(cls, kernel, solver_type):
    solver = cls()
    solver.set_solver_type(solver_type)
    if kernel is not None:
        solver.set_fn_vectorized(kernel)
        solver.set_trans_sym_flag(1)
    return solver


# --- set_tolerance --------------------------------------------------------------------


@pytest.mark.parametrize("eps", [1e-4, 1e-7])
@pytest.mark.parametrize("solver_type", FAST_SOLVERS)
@pytest.mark.parametrize("cls,kernel,count", KERNELS,
                         ids=["1/r-3d", "gaussian-2d", "log-2d"])
def test_tolerance_bounds_the_error_against_the_direct_sum(cls, kernel, count, solver_type, eps):
    target, weight, source = problem(cls, kernel, count)
    exact = np.zeros(count)
    make(cls, kernel, "exact").solve(target, weight, source, exact)
    solver = make(cls, kernel, solver_type)
    if solver_type == "nrnmm":
        # The default grid, the order alone chosen: a grid chosen with the
        # order may sum so few points directly.
        solver.set_nrn_N(default_grid_size(count, target.shape[1]))
    solver.set_tolerance(eps)
    ans = np.zeros(count)
    solver.solve(target, weight, source, ans)
    error = relative_error(ans, exact)
    assert error <= eps, (solver.get_poly_ord(), error)
    # No needless order: the order below would not have been enough by far.
    # (The adaptive tree of so few points sums most pairs directly.)
    if solver_type != "adaptive_fmm":
        assert error >= eps / 1000, (solver.get_poly_ord(), error)


def blobs(rng, count, dim=2, width=1e-3):
    centres = rng.random((5, dim))
    return centres[rng.integers(0, 5, count)] + rng.normal(size=(count, dim)) * width


@pytest.mark.parametrize("solver_type", ["fmm", "adaptive_fmm"])
def test_tolerance_holds_where_the_points_cluster(solver_type):
    # Regression: the probe judged box pairs in the cube's corners, not where the points are;
    # targets in 5 blobs and sources in 5 others (width 1e-3) got up to 4 x eps.
    rng = np.random.default_rng(11)
    target, source, weight = blobs(rng, 6000), blobs(rng, 6000), rng.random(6000)
    exact = np.zeros(6000)
    pyzorlo.zorlod2().solve(target, weight, source, exact)
    solver = pyzorlo.zorlod2()
    solver.set_solver_type(solver_type)
    solver.set_tolerance(1e-3)
    ans = np.zeros(6000)
    solver.solve(target, weight, source, ans)
    assert relative_error(ans, exact) <= 1e-3, solver.get_poly_ord()


def packed_sources(dim, side, seed, count=2000):
    """Uniform targets in the unit cube; sources in a cube of `side` placed inside it."""
    rng = np.random.default_rng(seed)
    corner = rng.random(dim) * (1 - side)
    return rng.random((count, dim)), rng.random(count), corner + side * rng.random((count, dim))


# (solver, class, side of the sources' cube, eps, seed): each the worst placement of four.
PACKED = [
    ("fmm", pyzorlo.zorlod2, 0.01, 1e-6, 3),
    ("fmm", pyzorlo.zorlod3, 0.01, 1e-6, 3),
    ("tree", pyzorlo.zorlod2, 0.01, 1e-3, 3),
    ("tree", pyzorlo.zorlod3, 0.01, 1e-6, 1),
    ("nrnmm", pyzorlo.zorlod2, 0.01, 1e-6, 2),
    ("nrnmm", pyzorlo.zorlod3, 0.05, 1e-3, 3),
    ("adaptive_fmm", pyzorlo.zorlod2, 0.01, 1e-6, 3),
    ("adaptive_fmm", pyzorlo.zorlod3, 0.01, 1e-6, 0),
]


@pytest.mark.parametrize("solver_type,cls,side,eps,seed", PACKED,
                         ids=[f"{c[0]}-{c[1].__name__[-1]}d-{c[2]}-{c[3]:g}" for c in PACKED])
def test_tolerance_holds_for_sources_packed_into_a_small_part_of_their_boxes(
        solver_type, cls, side, eps, seed):
    # Regression: every far box was credited an eighth of its probed error, as if its sources
    # spread through it; sources in a small cube among uniform targets got up to 12 x eps.
    dim = 3 if cls is pyzorlo.zorlod3 else 2
    target, weight, source = packed_sources(dim, side, seed)
    exact = np.zeros(len(target))
    cls().solve(target, weight, source, exact)
    solver = cls()
    solver.set_solver_type(solver_type)
    solver.set_tolerance(eps)
    ans = np.zeros(len(target))
    solver.solve(target, weight, source, ans)
    assert relative_error(ans, exact) <= eps, solver.get_poly_ord()


def half_the_sources_on(spot, count=8000, seed=1):
    """Uniform targets; uniform sources, half of them on the one point `spot`."""
    rng = np.random.default_rng(seed)
    source = rng.random((count, 3))
    source[:count // 2] = spot
    return rng.random((count, 3)), rng.random(count), source


# (solver, eps): the spot 0.5 is a box corner on every level.
ONE_SPOT = [("tree", 1e-4), ("tree", 1e-10), ("fmm", 1e-7)]


@pytest.mark.parametrize("solver_type,eps", ONE_SPOT, ids=[f"{c[0]}-{c[1]:g}" for c in ONE_SPOT])
def test_tolerance_holds_with_half_the_sources_on_one_spot(solver_type, eps):
    # Regression: the few spread sources of the spot's box spanned it, so the box was credited
    # as spread and probed away from the spot: up to 78 x eps, with no warning.
    target, weight, source = half_the_sources_on(0.5)
    exact = np.zeros(len(target))
    pyzorlo.zorlod3().solve(target, weight, source, exact)
    solver = pyzorlo.zorlod3()
    solver.set_solver_type(solver_type)
    solver.set_tolerance(eps)
    ans = np.zeros(len(target))
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        solver.solve(target, weight, source, ans)
    assert warned or relative_error(ans, exact) <= eps, solver.get_poly_ord()


def test_front_door_tolerance_holds_with_half_the_points_on_one_spot():
    # Regression: "adaptive_fmm" with sources = targets, half of them at 0.3141, reached
    # 1.7 x eps at 1e-10, with no warning.
    rng = np.random.default_rng(1)
    points = rng.random((20000, 3))
    points[:10000] = 0.3141
    weight = rng.random(20000)
    exact = pyzorlo.kernel_sum(points, points, weight, skip_coincident=True, method="exact")
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        ans = pyzorlo.kernel_sum(points, points, weight, skip_coincident=True,
                                 method="adaptive_fmm", tolerance=1e-10)
    assert warned or relative_error(ans, exact) <= 1e-10


def narrow_gaussian(r):
    return np.exp(-(r * r).sum(1) / 0.0008)


# (class, kernel, points, eps): the order is judged against the sums.
SMALLEST_ORDER = [
    (pyzorlo.zorlod2, narrow_gaussian, 10000, 1e-8),
    (pyzorlo.zorlod3, None, 4000, 1e-6),
]


@pytest.mark.parametrize("cls,kernel,count,eps", SMALLEST_ORDER, ids=["gaussian-0.02", "1/r"])
def test_chosen_order_is_the_smallest_that_meets_the_tolerance(cls, kernel, count, eps):
    # Regression: the error was judged against the kernel on each far pair, so a Gaussian of
    # width 0.02 took the cap (24) where 10 suffices, and 1/r one order too many.
    target, weight, source = problem(cls, kernel, count)
    solver = make(cls, kernel, "fmm")
    solver.set_tolerance(eps)
    ans = np.zeros(count)
    solver.solve(target, weight, source, ans)
    chosen = solver.get_poly_ord()
    assert solver.estimate_error(target, weight, source, ans, samples=200) <= eps, chosen
    solver.set_tolerance(0)
    solver.set_poly_ord(chosen - 1)
    solver.solve(target, weight, source, ans)
    assert solver.estimate_error(target, weight, source, ans, samples=200) > eps, chosen


@pytest.mark.parametrize("eps", [1e-7, 1e-8])
def test_chosen_order_errs_within_a_thirtieth_of_the_tolerance(eps):
    # Regression: the spread sources of 3-D boxes were credited as those of 2-D ones, whose
    # errors cancel less: uniform 3-D points reached eps / 36 to eps / 62, an order too many.
    target, weight, source = problem(pyzorlo.zorlod3, None, 12000)
    solver = make(pyzorlo.zorlod3, None, "fmm")
    solver.set_tolerance(eps)
    ans = np.zeros(len(target))
    solver.solve(target, weight, source, ans)
    error = solver.estimate_error(target, weight, source, ans, samples=200)
    assert eps / 30 <= error <= eps, solver.get_poly_ord()


def step(r):
    return (r[:, 0] > 0).astype(float)


@pytest.mark.parametrize("solver_type", ["tree", "fmm", "adaptive_fmm"])
def test_a_tolerance_the_highest_order_misses_warns_with_its_estimate(solver_type):
    # Regression: a step kernel took the cap and returned 6 500 x eps as if eps were met.
    target, weight, source = problem(pyzorlo.zorlod2, step, 800)
    solver = make(pyzorlo.zorlod2, step, solver_type)
    solver.set_Depth(4)
    solver.set_leaf_size(40)
    solver.set_tolerance(1e-6)
    message = (r"set_tolerance\(1e-06\) is not met: poly_ord 24, the highest order, reaches an "
               r"estimated relative error of \d\.\de[-+]\d\d$")
    with pytest.warns(RuntimeWarning, match=message):
        solver.solve(target, weight, source, np.zeros(800))
    assert solver.get_poly_ord() == 24
    solver.set_poly_ord(1)
    with pytest.warns(RuntimeWarning, match=message):
        solver.plan(target, source)
    # A tolerance that is met says nothing.
    met = make(pyzorlo.zorlod2, None, solver_type)
    met.set_tolerance(1e-3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        met.solve(target, weight, source, np.zeros(800))


# (class, kernel, Depth, tolerances): enough boxes per level, and orders high
# enough, that the decompositions of the translations pay.
@pytest.mark.parametrize("cls,kernel,depth,tolerances",
                         [(pyzorlo.zorlod3, None, 4, [1e-4, 1e-6]),
                          (pyzorlo.zorlod2, gaussian, 7, [1e-8, 1e-10])],
                         ids=["1/r-3d", "gaussian-2d"])
def test_fmm_with_a_tolerance_translates_compressed_and_meets_it(cls, kernel, depth, tolerances):
    target, weight, source = problem(cls, kernel, 4000)
    exact = np.zeros(4000)
    make(cls, kernel, "exact").solve(target, weight, source, exact)
    for eps in tolerances:
        solver = make(cls, kernel, "fmm")
        solver.set_Depth(depth)
        solver.set_tolerance(eps)
        ans = np.zeros(4000)
        solver.solve(target, weight, source, ans)
        assert relative_error(ans, exact) <= eps, (eps, solver.get_poly_ord())
        # The same order without a tolerance translates by the kernel matrices:
        # the compressed ones differ from them, by far less than eps.
        plain = make(cls, kernel, "fmm")
        plain.set_Depth(depth)
        plain.set_poly_ord(solver.get_poly_ord())
        uncompressed = np.zeros(4000)
        plain.solve(target, weight, source, uncompressed)
        assert not np.array_equal(ans, uncompressed), eps
        assert relative_error(ans, uncompressed) <= eps / 10, eps


def default_depth(count, dim):
    return max(1, int(math.log(count) / dim) + 1)


def default_grid_size(count, dim):
    return int(count ** (1 / (2 * dim)) * math.sqrt(3)) + 1


# What each solver chooses with its order: (getter, setter, the default for
# the points, the sizes it may choose).
CHOSEN_SIZE = {
    "fmm": ("get_Depth", "set_Depth", default_depth, lambda d: range(d - 1, d + 2)),
    "tree": ("get_Depth", "set_Depth", default_depth, lambda d: range(d - 1, d + 2)),
    "nrnmm": ("get_nrn_N", "set_nrn_N", default_grid_size, lambda m: range(1, m + 2)),
}

# (class, solver, points, eps): the default kernel with no Depth (nrn_N) set
# chooses Depth (nrn_N) and order together.
DEPTH_CASES = [
    (pyzorlo.zorlod1, "fmm", 3000, 1e-9),
    (pyzorlo.zorlod2, "fmm", 3000, 1e-6),
    (pyzorlo.zorlod3, "fmm", 3000, 1e-4),
    (pyzorlo.zorlof3, "fmm", 3000, 1e-3),
    (pyzorlo.zorlod1, "tree", 3000, 1e-9),
    (pyzorlo.zorlod2, "tree", 3000, 1e-6),
    (pyzorlo.zorlod3, "tree", 6000, 1e-5),
    (pyzorlo.zorlof3, "tree", 3000, 1e-3),
    (pyzorlo.zorlod1, "nrnmm", 3000, 1e-9),
    (pyzorlo.zorlod2, "nrnmm", 3000, 1e-6),
    (pyzorlo.zorlod3, "nrnmm", 12000, 1e-5),
    (pyzorlo.zorlof3, "nrnmm", 12000, 1e-3),
]


@pytest.mark.parametrize("cls,solver_type,count,eps", DEPTH_CASES,
                         ids=[f"{c[1]}-{c[0].__name__[-2:]}" for c in DEPTH_CASES])
def test_depth_and_order_chosen_together_meet_the_tolerance(cls, solver_type, count, eps):
    get, set_size, default, allowed = CHOSEN_SIZE[solver_type]
    dim = {pyzorlo.zorlod1: 1, pyzorlo.zorlod2: 2}.get(cls, 3)
    rng = np.random.default_rng(17)
    dtype = np.float32 if cls is pyzorlo.zorlof3 else np.float64
    target, source = rng.random((count, dim)), rng.random((count, dim))
    target, source = target.astype(dtype), source.astype(dtype)
    weight = rng.random(count).astype(dtype)
    exact = np.zeros(count)
    {1: pyzorlo.zorlod1, 2: pyzorlo.zorlod2, 3: pyzorlo.zorlod3}[dim]().solve(
        target.astype(np.float64), weight.astype(np.float64), source.astype(np.float64), exact)
    chosen = []
    for threads in (1, 2, 1):
        solver = cls()
        solver.set_solver_type(solver_type)
        solver.set_num_threads(threads)
        solver.set_tolerance(eps)
        ans = np.zeros(count, dtype=dtype)
        solver.solve(target, weight, source, ans)
        assert relative_error(ans.astype(np.float64), exact) <= eps, solver.get_poly_ord()
        assert getattr(solver, get)() in allowed(default(count, dim))
        chosen.append((getattr(solver, get)(), solver.get_poly_ord(), ans))
    # The same points give the same choice and sums, whatever the thread count.
    for size, order, ans in chosen[1:]:
        assert (size, order) == chosen[0][:2]
        np.testing.assert_array_equal(ans, chosen[0][2])
    # The stored Depth (nrn_N) and order are the ones used: solving at them
    # with no tolerance gives the same sums ("fmm": bar the compression of
    # its translations).
    plain = cls()
    plain.set_solver_type(solver_type)
    getattr(plain, set_size)(chosen[0][0])
    plain.set_poly_ord(chosen[0][1])
    as_set = np.zeros(count, dtype=dtype)
    plain.solve(target, weight, source, as_set)
    if solver_type == "fmm":
        assert relative_error(as_set.astype(np.float64),
                              chosen[0][2].astype(np.float64)) <= eps / 10
    else:
        np.testing.assert_array_equal(as_set, chosen[0][2])


@pytest.mark.parametrize("cls", [pyzorlo.zorlod3, pyzorlo.zorlof3])
def test_adaptive_order_probe_on_several_threads_chooses_as_on_one(cls):
    rng = np.random.default_rng(23)
    dtype = np.float32 if cls is pyzorlo.zorlof3 else np.float64
    # Clustered sources, so that packed, massed and spread boxes are all probed.
    source = np.concatenate([rng.random((3000, 3)), 0.4 + 0.01 * rng.random((3000, 3))])
    target = rng.random((6000, 3))
    target, source = target.astype(dtype), source.astype(dtype)
    weight = rng.random(6000).astype(dtype)
    chosen = []
    for threads in (1, 3, 8):
        solver = cls()
        solver.set_solver_type("adaptive_fmm")
        solver.set_num_threads(threads)
        solver.set_tolerance(1e-5)
        ans = np.zeros(6000, dtype=dtype)
        solver.solve(target, weight, source, ans)
        chosen.append((solver.get_poly_ord(), ans))
    for order, ans in chosen[1:]:
        assert order == chosen[0][0]
        np.testing.assert_array_equal(ans, chosen[0][1])


@pytest.mark.parametrize("solver_type", ["fmm", "tree", "nrnmm"])
@pytest.mark.parametrize("size", [3, 6])
def test_a_depth_the_user_set_is_kept_with_a_tolerance(solver_type, size):
    get, set_size, _, _ = CHOSEN_SIZE[solver_type]
    target, weight, source = problem(pyzorlo.zorlod3, None, 4000)
    solver = make(pyzorlo.zorlod3, None, solver_type)
    getattr(solver, set_size)(size)
    solver.set_tolerance(1e-5)
    solver.solve(target, weight, source, np.zeros(4000))
    assert getattr(solver, get)() == size


@pytest.mark.parametrize("solver_type", ["fmm", "tree", "nrnmm"])
def test_other_kernels_keep_the_default_depth_with_a_tolerance(solver_type):
    get, _, default, _ = CHOSEN_SIZE[solver_type]
    target, weight, source = problem(pyzorlo.zorlod2, gaussian, 3000)
    solver = make(pyzorlo.zorlod2, gaussian, solver_type)
    solver.set_tolerance(1e-6)
    solver.solve(target, weight, source, np.zeros(3000))
    assert getattr(solver, get)() == default(3000, 2)


def test_chosen_order_is_stored_and_grows_as_the_tolerance_shrinks():
    target, weight, source = problem(pyzorlo.zorlod3, None, 500)
    solver = pyzorlo.zorlod3()
    solver.set_solver_type("fmm")
    solver.set_poly_ord(1)
    orders = []
    for eps in [1e-2, 1e-4, 1e-6]:
        solver.set_tolerance(eps)
        solver.solve(target, weight, source, np.zeros(500))
        orders.append(solver.get_poly_ord())
    assert orders == sorted(orders) and orders[0] < orders[-1], orders
    # The stored order is the one used: solving at it with no tolerance agrees bit for bit.
    with_tolerance = np.zeros(500)
    solver.solve(target, weight, source, with_tolerance)
    solver.set_tolerance(0)
    as_set = np.zeros(500)
    solver.solve(target, weight, source, as_set)
    assert solver.get_poly_ord() == orders[-1]
    np.testing.assert_array_equal(as_set, with_tolerance)


def test_zero_tolerance_keeps_poly_ord_and_the_direct_solvers_ignore_it():
    target, weight, source = problem(pyzorlo.zorlod2, None, 300)
    solver = pyzorlo.zorlod2()
    assert solver.get_tolerance() == 0
    solver.set_solver_type("fmm")
    solver.set_poly_ord(5)
    solver.solve(target, weight, source, np.zeros(300))
    assert solver.get_poly_ord() == 5
    solver.set_solver_type("exact")
    solver.set_tolerance(1e-3)
    solver.solve(target, weight, source, np.zeros(300))
    assert solver.get_poly_ord() == 5


@pytest.mark.parametrize("eps,shown", [(-1.0, "-1"), (-1e-300, "-1e-300"), (math.nan, "nan")])
def test_negative_or_nan_tolerance_is_refused(eps, shown):
    solver = pyzorlo.zorlof1()
    with pytest.raises(ValueError, match=re.escape(
            "set_tolerance: eps = %s must be 0 (use poly_ord) or positive" % shown)):
        solver.set_tolerance(eps)
    assert solver.get_tolerance() == 0


def test_tolerance_travels_with_pickle():
    solver = pyzorlo.zorlod3()
    solver.set_tolerance(1e-6)
    assert pickle.loads(pickle.dumps(solver)).get_tolerance() == 1e-6


def test_kernel_exception_during_the_probe_reaches_the_caller():
    class Broken(Exception):
        pass

    def kernel(r):
        raise Broken()

    target, weight, source = problem(pyzorlo.zorlod2, None, 200)
    solver = pyzorlo.zorlod2()
    solver.set_solver_type("fmm")
    solver.set_Depth(4)
    solver.set_fn(kernel)
    solver.set_tolerance(1e-5)
    ans = np.full(200, 7.0)
    with pytest.raises(Broken):
        solver.solve(target, weight, source, ans)
    assert (ans == 7.0).all()


# --- set_progress ---------------------------------------------------------------------


class Recorder:
    def __init__(self):
        self.calls = []
        self.threads = set()

    def __call__(self, phase, fraction):
        self.calls.append((phase, fraction, time.monotonic()))
        self.threads.add(threading.get_ident())


def assert_one_bar(calls, keys):
    """The reports of one call: known phases, a fraction that never falls and
    reaches 1 with the last report only."""
    phases = [phase for phase, _, _ in calls]
    fractions = [fraction for _, fraction, _ in calls]
    assert phases and set(phases) <= keys, phases
    assert fractions == sorted(fractions), list(zip(phases, fractions))
    assert fractions[-1] == 1 and all(0 <= f < 1 for f in fractions[:-1]), \
        list(zip(phases, fractions))


# The fraction is of the whole solve, its phases weighed by their expected
# cost (this pins the change from a fraction per phase, which fell back to 0
# and reached 1 at every phase).
@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("gradient", [False, True])
@pytest.mark.parametrize("solver_type",
                         ["exact", "exact_matvec", "nrnmm", "tree", "fmm", "adaptive_fmm"])
def test_progress_is_one_bar_for_the_whole_solve(solver_type, gradient, threads):
    # Each phase reported its own fraction from 0 to 1: the bar fell back at every phase.
    target, weight, source = problem(pyzorlo.zorlod3, None, 3000)
    solver = pyzorlo.zorlod3()
    solver.set_solver_type(solver_type)
    solver.set_poly_ord(3)
    solver.set_num_threads(threads)
    recorder = Recorder()
    solver.set_progress(recorder)
    assert solver.get_progress() is recorder
    extra = {"grad": np.zeros((3000, 3))} if gradient else {}
    solver.solve(target, weight, source, np.zeros(3000), **extra)
    assert recorder.threads == {threading.get_ident()}
    assert_one_bar(recorder.calls, set(solver.get_times()) | {solver_type})
    # The phases come in the order the solver runs them.
    order = {"tree": 0, "P2M": 1, "M2M": 2, "M2L": 3, "L2L": 4, "L2P": 5, "M2P": 6, "P2P": 7}
    ranks = [order.get(phase, 0) for phase, _, _ in recorder.calls]
    assert ranks == sorted(ranks), [phase for phase, _, _ in recorder.calls]


@pytest.mark.parametrize("solver_type", ["exact", "nrnmm", "tree", "fmm", "adaptive_fmm"])
def test_building_a_plan_its_apply_and_its_solve_report_progress(solver_type):
    # Plans reported nothing while they were built, nor during apply (but "adaptive_fmm"'s)
    # and plan.solve.
    points, _, _ = problem(pyzorlo.zorlod3, None, 2000)
    solver = pyzorlo.zorlod3()
    solver.set_solver_type(solver_type)
    solver.set_poly_ord(3)
    solver.set_skip_coincident(1)
    recorder = Recorder()
    solver.set_progress(recorder)
    plan = solver.plan(points, points, gradient=True)
    built = list(recorder.calls)
    if solver_type != "exact":
        assert_one_bar(built, {"tree", "P2M", "M2L", "L2P", "M2P", "P2P"})
    solver.set_progress(None)  # the plan keeps the callback it was made with
    plan.apply(np.ones(2000), grad=np.zeros((2000, 3)))
    applied = recorder.calls[len(built):]
    if solver_type != "exact":
        assert_one_bar(applied, {"P2M", "M2M", "M2L", "L2L", "L2P", "M2P", "P2P"})
    plan.solve(np.ones(2000), alpha=100.0, rtol=1e-3, maxiter=40)
    # Only the solve's own reports, not those of the applies inside it.
    assert_one_bar(recorder.calls[len(built) + len(applied):], {"solve"})


def test_progress_reports_at_most_about_ten_times_a_second():
    # About a second of the direct sum: a handful of reports, not one per poll.
    target, weight, source = problem(pyzorlo.zorlod3, None, 20000)
    solver = pyzorlo.zorlod3()
    recorder = Recorder()
    solver.set_progress(recorder)
    start = time.monotonic()
    solver.solve(target, weight, source, np.zeros(20000))
    seconds = time.monotonic() - start
    assert len(recorder.calls) <= 10 * seconds + 2, (len(recorder.calls), seconds)
    during = [t for _, f, t in recorder.calls if f < 1]
    assert all(b - a >= 0.099 for a, b in zip(during, during[1:])), during


@pytest.mark.parametrize("threads", [1, 2])
def test_progress_exception_abandons_the_solve(threads):
    class Stop(Exception):
        pass

    def stop(phase, fraction):
        if phase == "M2L":
            raise Stop(phase)

    target, weight, source = problem(pyzorlo.zorlod3, None, 3000)
    solver = pyzorlo.zorlod3()
    solver.set_solver_type("fmm")
    solver.set_num_threads(threads)
    solver.set_progress(stop)
    ans = np.full(3000, 7.0)
    with pytest.raises(Stop, match="M2L"):
        solver.solve(target, weight, source, ans)
    assert (ans == 7.0).all()
    # The object stays usable, and None reports nothing again.
    solver.set_progress(None)
    assert solver.get_progress() is None
    solver.solve(target, weight, source, ans)
    assert np.isfinite(ans).all()


def test_progress_callback_is_refused_unless_callable_and_not_pickled():
    solver = pyzorlo.zorlod1()
    with pytest.raises(TypeError, match="set_progress takes a callable or None, not int"):
        solver.set_progress(3)
    solver.set_progress(print)
    assert pickle.loads(pickle.dumps(solver)).get_progress() is None


# --- MemoryError that names the cause -------------------------------------------------

# (class, solver, parameters, the start of the message)
TOO_LARGE = [
    (pyzorlo.zorlod3, "fmm", {"Depth": 11}, "fmm with Depth 11 and poly_ord 1"),
    (pyzorlo.zorlod3, "tree", {"Depth": 9, "poly_ord": 8}, "tree with Depth 9 and poly_ord 8"),
    (pyzorlo.zorlod3, "fmm", {"Depth": 4, "poly_ord": 40}, "fmm with Depth 4 and poly_ord 40"),
    (pyzorlo.zorlof3, "tree", {"Depth": 4, "poly_ord": 40}, "tree with Depth 4 and poly_ord 40"),
    (pyzorlo.zorlod3, "nrnmm", {"nrn_N": 600, "poly_ord": 2}, "nrnmm with nrn_N 600 and poly_ord 2"),
    (pyzorlo.zorlod3, "adaptive_fmm", {"leaf_size": 100, "poly_ord": 2000},
     "adaptive_fmm with leaf_size 100 and poly_ord 2000 (1 boxes)"),
]


@pytest.mark.parametrize("cls,solver_type,params,subject", TOO_LARGE,
                         ids=[case[3] for case in TOO_LARGE])
def test_grid_beyond_memory_raises_memory_error_naming_the_cause(cls, solver_type, params,
                                                                 subject):
    solver = cls()
    solver.set_solver_type(solver_type)
    for name, value in params.items():
        getattr(solver, "set_" + name)(value)
    dtype = np.float64 if cls is pyzorlo.zorlod3 else np.float32
    points = np.random.default_rng(0).random((20, 3)).astype(dtype)
    with pytest.raises(MemoryError) as raised:
        solver.solve(points, points, np.zeros(20, dtype))
    match = re.fullmatch(re.escape(subject) + r" needs about (\d+) bytes, but (\d+) bytes are "
                         r"available", str(raised.value))
    assert match, str(raised.value)
    assert int(match.group(1)) > int(match.group(2)) > 0


# A plan keeps at once what a solve makes one at a time: every M2L table by
# offset and level, the M2M and L2L tables. (class, solver, parameters, the
# start of the message); the solves of the first two fit in a few GiB.
PLANS_TOO_LARGE = [
    (pyzorlo.zorlod3, "fmm", {"Depth": 3, "poly_ord": 24}, "fmm plan with Depth 3 and poly_ord 24"),
    (pyzorlo.zorlod2, "fmm", {"Depth": 5, "poly_ord": 150},
     "fmm plan with Depth 5 and poly_ord 150"),
    (pyzorlo.zorlof3, "tree", {"Depth": 4, "poly_ord": 40}, "tree plan with Depth 4 and poly_ord 40"),
    (pyzorlo.zorlod3, "nrnmm", {"nrn_N": 600, "poly_ord": 2},
     "nrnmm plan with nrn_N 600 and poly_ord 2"),
]


@pytest.mark.parametrize("cls,solver_type,params,subject", PLANS_TOO_LARGE,
                         ids=[case[3] for case in PLANS_TOO_LARGE])
def test_plan_beyond_memory_raises_memory_error_naming_the_cause(cls, solver_type, params,
                                                                 subject):
    solver = cls()
    solver.set_solver_type(solver_type)
    for name, value in params.items():
        getattr(solver, "set_" + name)(value)
    dim = 2 if cls is pyzorlo.zorlod2 else 3
    points = np.random.default_rng(0).random((20, dim))
    with pytest.raises(MemoryError) as raised:
        solver.plan(points, points, 0)
    match = re.fullmatch(re.escape(subject) + r" needs about (\d+) bytes, but (\d+) bytes are "
                         r"available", str(raised.value))
    assert match, str(raised.value)
    assert int(match.group(1)) > int(match.group(2)) > 0
