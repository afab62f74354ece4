"""The front door: pyzorlo.kernel_sum and pyzorlo.kernel_plan, their choice of
solver, conversions, errors, progress display and docstring examples."""
import doctest
import functools
import io
import math
import sys
import threading
import warnings

import numpy as np
import pytest

import pyzorlo
import pyzorlo._front_door as front_door
from pyzorlo._progress_display import ProgressDisplay
from test_extras import run_mypy

DTYPES = [np.float32, np.float64]
DIMS = [1, 2, 3]


def points(rng, count, dim, dtype=np.float64):
    return rng.random((count, dim)).astype(dtype)


def direct(targets, sources, weights=None, kernel=None, skip_coincident=False):
    """Sums in float64 by NumPy: (M,) or (M, k)."""
    r = targets.astype(np.float64)[:, None, :] - sources.astype(np.float64)[None, :, :]
    values = (kernel(r.reshape(-1, r.shape[2])).reshape(r.shape[:2]) if kernel
              else 1 / np.sqrt((r * r).sum(2)))
    if skip_coincident:
        values[(r == 0).all(2)] = 0
    w = np.ones(len(sources)) if weights is None else np.asarray(weights, np.float64)
    return values @ w


def direct_gradient(targets, sources, weights=None, kernel_gradient=None):
    """Gradients with respect to the targets in float64: (M, D) or (M, D, k)."""
    r = targets.astype(np.float64)[:, None, :] - sources.astype(np.float64)[None, :, :]
    if kernel_gradient is None:
        values = -r / np.sqrt((r * r).sum(2))[:, :, None] ** 3
    else:
        values = np.asarray(kernel_gradient(r.reshape(-1, r.shape[2]))).reshape(r.shape)
    w = np.ones(len(sources)) if weights is None else np.asarray(weights, np.float64)
    return np.einsum("mnd,n...->md...", values, w)


def relative(a, b):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    return np.linalg.norm(a - b) / np.linalg.norm(b)


def rounding(dtype):
    return 1e-5 if dtype == np.float32 else 1e-12


def gauss(r):
    return np.exp(-(r * r).sum(axis=1) / 0.1)


def gauss_gradient(r):
    return (-2 / 0.1) * r * gauss(r)[:, None]


# --- sums ------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("dim", DIMS)
def test_sums_follow_the_points_dimension_and_dtype(dim, dtype):
    rng = np.random.default_rng(dim)
    targets, sources = points(rng, 60, dim, dtype), points(rng, 50, dim, dtype)
    weights = rng.uniform(-1, 1, 50).astype(dtype)
    for args in [(), (weights,)]:
        sums = pyzorlo.kernel_sum(targets, sources, *args)
        assert sums.shape == (60,) and sums.dtype == dtype
        assert relative(sums, direct(targets, sources, *args)) < rounding(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("method", front_door.METHODS)
def test_every_method_meets_the_tolerance(method, dim, dtype):
    rng = np.random.default_rng(7)
    targets, sources = points(rng, 400, dim, dtype), points(rng, 500, dim, dtype)
    weights = rng.random(500).astype(dtype)
    tolerance = 1e-4 if dtype == np.float32 else 1e-7
    sums = pyzorlo.kernel_sum(targets, sources, weights, tolerance=tolerance, method=method)
    assert sums.dtype == dtype
    error = relative(sums, direct(targets, sources, weights))
    assert error < (rounding(dtype) if method in ("exact", "exact_matvec") else tolerance), error


@pytest.mark.parametrize("dim", DIMS)
def test_auto_sums_many_points_fast_within_the_tolerance(dim):
    count = 1000
    while pyzorlo.choose_method(count, count, dim) == "exact":
        count *= 2
    rng = np.random.default_rng(3)
    targets, sources = points(rng, count, dim), points(rng, count, dim)
    sums = pyzorlo.kernel_sum(targets, sources, tolerance=1e-5)
    sample = slice(0, 200)
    assert relative(sums[sample], direct(targets[sample], sources)) < 1e-5


@pytest.mark.parametrize("dtype", DTYPES)
def test_auto_chooses_the_direct_sum_for_few_points_and_the_adaptive_fmm_for_many(dtype):
    for dim in DIMS:
        for builtin in (True, False):
            assert pyzorlo.choose_method(200, 200, dim, dtype, builtin) == "exact"
            assert pyzorlo.choose_method(10**6, 10**6, dim, dtype, builtin) == "adaptive_fmm"
            # A Python kernel makes the direct sum dearer, float32 cheaper.
            assert pyzorlo.choose_method(3000, 3000, dim, dtype, False) == "adaptive_fmm"
    assert pyzorlo.choose_method(7000, 7000, 2, np.float32) == "exact"
    assert pyzorlo.choose_method(7000, 7000, 2, np.float64) == "adaptive_fmm"


@pytest.mark.parametrize("method", ["exact", "fmm", "adaptive_fmm"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_weight_columns_equal_single_columns(dtype, method):
    rng = np.random.default_rng(5)
    targets, sources = points(rng, 300, 2, dtype), points(rng, 200, 2, dtype)
    columns = rng.uniform(-1, 1, (200, 3)).astype(dtype)
    sums = pyzorlo.kernel_sum(targets, sources, columns, method=method)
    assert sums.shape == (300, 3) and sums.dtype == dtype
    single = np.stack([pyzorlo.kernel_sum(targets, sources, columns[:, j], method=method)
                       for j in range(3)], axis=1)
    np.testing.assert_allclose(sums, single, rtol=rounding(dtype) * 10,
                               atol=rounding(dtype) * np.abs(single).max())
    assert relative(sums, direct(targets, sources, columns)) < 1e-4


def test_empty_sets_and_no_columns_give_zeros_of_the_right_shape():
    rng = np.random.default_rng(0)
    some = points(rng, 4, 3)
    assert np.array_equal(pyzorlo.kernel_sum(some, some[:0]), np.zeros(4))
    assert pyzorlo.kernel_sum(some[:0], some).shape == (0,)
    assert pyzorlo.kernel_sum(some, some, np.zeros((4, 0))).shape == (4, 0)


@pytest.mark.parametrize("method", ["exact", "tree", "adaptive_fmm"])
@pytest.mark.parametrize("dim", DIMS)
def test_custom_kernel_of_differences(dim, method):
    rng = np.random.default_rng(11)
    targets, sources = points(rng, 300, dim), points(rng, 300, dim)
    weights = rng.random(300)
    sums = pyzorlo.kernel_sum(targets, sources, weights, kernel=gauss, method=method)
    assert relative(sums, direct(targets, sources, weights, gauss)) < 1e-6


def test_a_kernels_exception_reaches_the_caller_unchanged():
    class Refusal(Exception):
        pass

    def refuse(r):
        raise Refusal("no")

    rng = np.random.default_rng(0)
    with pytest.raises(Refusal, match="no"):
        pyzorlo.kernel_sum(points(rng, 5, 2), points(rng, 5, 2), kernel=refuse)


@pytest.mark.parametrize("method", ["exact", "fmm", "adaptive_fmm"])
@pytest.mark.parametrize("dim", DIMS)
def test_skip_coincident_sums_particles_on_one_another(dim, method):
    rng = np.random.default_rng(2)
    particles = points(rng, 500, dim)
    weights = rng.random(500)
    sums = pyzorlo.kernel_sum(particles, particles, weights, skip_coincident=True, method=method)
    assert np.isfinite(sums).all()
    assert relative(sums, direct(particles, particles, weights, skip_coincident=True)) < 1e-6
    # The default leaves out the pairs where the default kernel is infinite.
    assert np.array_equal(pyzorlo.kernel_sum(particles, particles, weights, method=method), sums)
    with pytest.warns(RuntimeWarning, match="skip_coincident"):
        summed = pyzorlo.kernel_sum(particles, particles, method="exact", skip_coincident=False)
    assert np.isinf(summed).all()


def test_conversions_of_other_dtypes_and_one_dimensional_points():
    grid = np.arange(6).reshape(3, 2)  # integers
    sums = pyzorlo.kernel_sum(grid, grid + 0.5)
    assert sums.dtype == np.float64
    np.testing.assert_allclose(sums, direct(grid, grid + 0.5), rtol=1e-12)
    # float32 beside float64 points is float64; weights follow the points.
    mixed = pyzorlo.kernel_sum(grid.astype(np.float32), grid + 0.5)
    assert mixed.dtype == np.float64
    single = pyzorlo.kernel_sum(grid.astype(np.float32), (grid + 0.5).astype(np.float32),
                                np.ones(3, np.float64))
    assert single.dtype == np.float32
    # (M,) points are M points in one dimension; lists work too.
    line = pyzorlo.kernel_sum([0.0, 4.0], [1.0, 2.0], [1, 1])
    np.testing.assert_allclose(line, [1.5, 1 / 3 + 1 / 2])
    # Non-contiguous views are read through their strides.
    wide = np.random.default_rng(0).random((40, 6))
    np.testing.assert_allclose(pyzorlo.kernel_sum(wide[::2, ::2], wide[1::2, 1::2]),
                               direct(wide[::2, ::2], wide[1::2, 1::2]), rtol=1e-12)


def test_threads_give_bit_identical_sums():
    rng = np.random.default_rng(4)
    targets, sources = points(rng, 3000, 3), points(rng, 3000, 3)
    one = pyzorlo.kernel_sum(targets, sources, method="fmm")
    two = pyzorlo.kernel_sum(targets, sources, method="fmm", num_threads=2)
    assert np.array_equal(one, two)


# --- gradients -------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["exact", "fmm", "adaptive_fmm"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("dim", DIMS)
def test_gradients_of_the_default_kernel(dim, dtype, method):
    rng = np.random.default_rng(8)
    targets, sources = points(rng, 300, dim, dtype), points(rng, 400, dim, dtype)
    weights = rng.random(400).astype(dtype)
    sums, gradients = pyzorlo.kernel_sum(targets, sources, weights, gradient=True,
                                         method=method, tolerance=1e-6)
    assert sums.shape == (300,) and gradients.shape == (300, dim)
    assert gradients.dtype == dtype
    bound = 1e-4 if dtype == np.float32 or method != "exact" else 1e-11
    assert relative(sums, direct(targets, sources, weights)) < bound
    assert relative(gradients, direct_gradient(targets, sources, weights)) < bound


def test_gradients_of_weight_columns_and_of_a_custom_kernel():
    rng = np.random.default_rng(9)
    targets, sources = points(rng, 200, 2), points(rng, 300, 2)
    columns = rng.random((300, 2))
    sums, gradients = pyzorlo.kernel_sum(targets, sources, columns, gradient=True)
    assert gradients.shape == (200, 2, 2)
    assert relative(gradients, direct_gradient(targets, sources, columns)) < 1e-11
    for method in ("exact", "adaptive_fmm"):
        sums, gradients = pyzorlo.kernel_sum(targets, sources, kernel=gauss,
                                             kernel_gradient=gauss_gradient, gradient=True,
                                             method=method)
        assert relative(sums, direct(targets, sources, kernel=gauss)) < 1e-6
        assert relative(gradients, direct_gradient(targets, sources, None, gauss_gradient)) < 1e-4


def test_skip_coincident_gradients_are_finite():
    particles = points(np.random.default_rng(1), 300, 3)
    sums, gradients = pyzorlo.kernel_sum(particles, particles, gradient=True,
                                         skip_coincident=True, method="exact")
    assert np.isfinite(gradients).all()


def test_plan_gradients_equal_kernel_sum_gradients():
    rng = np.random.default_rng(10)
    particles = points(rng, 400, 3)
    plan = pyzorlo.kernel_plan(particles, particles, gradient=True, skip_coincident=True,
                               method="fmm")
    weights = rng.random((400, 2))
    sums, gradients = plan.apply(weights)
    assert gradients.shape == (400, 3, 2)
    expected = pyzorlo.kernel_sum(particles, particles, weights[:, 1], gradient=True,
                                  skip_coincident=True, method="fmm")
    assert relative(gradients[:, :, 1], expected[1]) < 1e-6


# --- errors ----------------------------------------------------------------------------

GOOD = np.random.default_rng(0).random((5, 3))

ERRORS = [
    ("targets-shape", dict(targets=np.zeros((5, 4))), ValueError, r"targets must have shape"),
    ("targets-rank", dict(targets=np.zeros((2, 5, 3))), ValueError, r"targets .*\(2, 5, 3\)"),
    ("targets-dtype", dict(targets=GOOD.astype(complex)), TypeError, r"targets .*complex"),
    ("targets-nan", dict(targets=np.where(GOOD > 0.9, np.nan, GOOD)), ValueError,
     r"targets must be finite"),
    ("sources-dim", dict(sources=np.zeros((5, 2))), ValueError, r"sources have D = 2"),
    ("sources-text", dict(sources=[["a", "b", "c"]]), TypeError, r"sources"),
    ("weights-length", dict(weights=np.ones(4)), ValueError,
     r"weights must have shape \(N,\) or \(N, k\) with N = 5 .*\(4,\)"),
    ("weights-rank", dict(weights=np.ones((5, 1, 1))), ValueError, r"weights"),
    ("method", dict(method="FMM"), ValueError,
     r"unknown method 'FMM'; valid methods are 'auto', 'exact', 'exact_matvec', 'nrnmm', "
     r"'tree', 'fmm', 'adaptive_fmm'"),
    ("kernel-gradient-missing", dict(kernel=gauss, gradient=True), ValueError,
     r"needs kernel_gradient"),
    ("kernel-gradient-alone", dict(kernel=None, kernel_gradient=gauss_gradient), ValueError,
     r"kernel_gradient is given without kernel"),
    ("kernel-not-callable", dict(kernel=3.0), TypeError, r"kernel must be"),
    ("tolerance", dict(tolerance=0.0), ValueError, r"tolerance must be"),
    ("threads-few", dict(num_threads=0), ValueError, r"num_threads must be at least 1"),
    ("threads-type", dict(num_threads=1.5), TypeError, r"num_threads"),
    # Each case below went through unchecked: a two-point kernel was handed
    # the differences (relative error 0.35), gradient="no" returned
    # gradients, tolerance=True was taken for 1, an array flag raised NumPy's
    # "truth value ... is ambiguous".
    ("kernel-two-points", dict(kernel=lambda x, y: gauss(x - y) * (1 + x[:, 0])), TypeError,
     r"^kernel must be a vectorised function f\(r\) of one array r of shape \(n, D\), the "
     r"differences x - y of n pairs, returning n values; .*<lambda>\(x, y\) takes two points"),
    ("kernel-keyword-only", dict(kernel=lambda r, *, scale: gauss(r)), TypeError,
     r"^kernel must be a vectorised .*<lambda>\(r, \*, scale\) cannot be called with one "
     r"argument$"),
    ("kernel-no-argument", dict(kernel=lambda: 1.0), TypeError, r"cannot be called with one"),
    ("kernel-gradient-two-points", dict(kernel=gauss, kernel_gradient=lambda x, y: x - y,
                                        gradient=True), TypeError,
     r"^kernel_gradient must be a vectorised function .* returning \(n, D\); .*takes two"),
    ("gradient-text", dict(gradient="no"), TypeError,
     r"^gradient must be True or False, not 'no'$"),
    ("gradient-int", dict(gradient=1), TypeError, r"^gradient must be True or False, not 1$"),
    ("tolerance-bool", dict(tolerance=True), TypeError, r"^tolerance must be a number, not True$"),
    ("tolerance-text", dict(tolerance="1e-6"), TypeError, r"^tolerance must be a number"),
    ("tolerance-nan", dict(tolerance=float("nan")), ValueError, r"^tolerance must be a finite"),
    ("skip-array", dict(skip_coincident=np.array([1, 0])), TypeError,
     r"^skip_coincident must be None, True or False, not array\(\[1, 0\]\)$"),
    ("skip-int", dict(skip_coincident=1), TypeError, r"^skip_coincident must be None, True or"),
    ("method-type", dict(method=None), TypeError, r"^method must be a str, not None$"),
    ("threads-bool", dict(num_threads=True), TypeError, r"^num_threads must be None or an "),
    ("progress-text", dict(progress="yes"), TypeError,
     r"^progress must be True or False, not 'yes'$"),
]


@pytest.mark.parametrize("arguments, error, message", [case[1:] for case in ERRORS],
                         ids=[case[0] for case in ERRORS])
@pytest.mark.parametrize("entry", ["kernel_sum", "kernel_plan"])
def test_bad_arguments_are_named_before_any_work(entry, arguments, error, message):
    calls = []

    def counting(r):
        calls.append(len(r))
        return gauss(r)

    given = dict(targets=GOOD, sources=GOOD, kernel=counting)
    given.update(arguments)
    if entry == "kernel_plan":
        weights = given.pop("weights", None)
        if weights is not None:  # a plan judges weights when they come
            plan = pyzorlo.kernel_plan(given.pop("targets"), given.pop("sources"), **given)
            calls.clear()
            with pytest.raises(error, match=message):
                plan.apply(weights)
            assert calls == []
            return
    with pytest.raises(error, match=message):
        getattr(pyzorlo, entry)(**given)
    assert calls == []


@pytest.mark.parametrize("max_memory, error, message", [
    (1.5, TypeError, r"^max_memory must be a whole number of bytes >= 0, not 1.5$"),
    (True, TypeError, r"^max_memory must be a whole number"),
    (-1, ValueError, r"^max_memory must be a whole number of bytes >= 0, not -1$"),
])
def test_bad_max_memory_is_named(max_memory, error, message):
    with pytest.raises(error, match=message):
        pyzorlo.kernel_plan(GOOD, GOOD, max_memory=max_memory)


def test_numpy_flags_and_numbers_are_taken():
    sums, gradients = pyzorlo.kernel_sum(GOOD, GOOD, gradient=np.bool_(True),
                                         skip_coincident=np.bool_(True), progress=np.False_,
                                         tolerance=np.float32(1e-3), num_threads=np.int64(2))
    assert np.array_equal(sums, pyzorlo.kernel_sum(GOOD, GOOD, skip_coincident=True))
    plan = pyzorlo.kernel_plan(GOOD, GOOD, kernel=gauss, max_memory=np.int64(0))
    x = plan.solve(np.ones(5), alpha=np.float64(1.0), rtol=np.float32(1e-6),
                   maxiter=np.int32(50))
    assert relative(plan.apply(x) + x, np.ones(5)) < 1e-5


SOLVE_ERRORS = [
    # maxiter=1.5 raised "Unable to cast ... to C++ type '?'", rtol=-1 ran to
    # maxiter, and an (N, 2) rhs was refused with "rhs shape must be 1 but 2"
    # after the message promised "(N,) or (N, k)".
    ("maxiter-float", dict(maxiter=1.5), TypeError, r"^maxiter must be an integer, not 1.5$"),
    ("maxiter-bool", dict(maxiter=True), TypeError, r"^maxiter must be an integer"),
    ("maxiter-negative", dict(maxiter=-1), ValueError, r"^maxiter must be at least 0, not -1$"),
    ("rtol-negative", dict(rtol=-1), ValueError, r"^rtol must be above 0, not -1.0$"),
    ("rtol-zero", dict(rtol=0), ValueError, r"^rtol must be above 0"),
    ("rtol-nan", dict(rtol=float("nan")), ValueError, r"^rtol must be finite, not nan$"),
    ("rtol-text", dict(rtol="tight"), TypeError, r"^rtol must be a number, not 'tight'$"),
    ("alpha-bool", dict(alpha=True), TypeError, r"^alpha must be a number, not True$"),
    ("alpha-inf", dict(alpha=float("inf")), ValueError, r"^alpha must be finite, not inf$"),
    ("rhs-columns", dict(rhs=np.ones((5, 2))), ValueError,
     r"^rhs must have shape \(N,\) with N = 5 \(one row per source\); got shape \(5, 2\)$"),
    ("rhs-length", dict(rhs=np.ones(4)), ValueError, r"^rhs must have shape \(N,\) with N = 5"),
    ("rhs-none", dict(rhs=None), TypeError, r"^rhs must be an array of real numbers, not None$"),
    ("rhs-text", dict(rhs=["a"] * 5), TypeError, r"^rhs must be an array of real numbers"),
]


@pytest.mark.parametrize("arguments, error, message", [case[1:] for case in SOLVE_ERRORS],
                         ids=[case[0] for case in SOLVE_ERRORS])
def test_bad_arguments_of_plan_solve_are_named_before_any_work(arguments, error, message):
    calls = []

    def counting(r):
        calls.append(len(r))
        return gauss(r)

    plan = pyzorlo.kernel_plan(GOOD, GOOD, kernel=counting, max_memory=0)
    calls.clear()
    given = dict(rhs=np.ones(5))
    given.update(arguments)
    with pytest.raises(error, match=message):
        plan.solve(**given)
    assert calls == []


@pytest.mark.parametrize("arguments, error, message", [
    # choose_method(10, 10, 4) raised KeyError: (4, False, True).
    ((10, 10, 4), ValueError, r"^dim must be 1, 2 or 3, the dimension D of the points, not 4$"),
    ((10, 10, 2.0), TypeError, r"^dim must be an integer, the dimension D of the points"),
    ((-1, 10, 3), ValueError, r"^targets_count must be at least 0, not -1$"),
    ((10.5, 10, 3), TypeError, r"^targets_count must be an integer, not 10.5$"),
    ((10, "many", 3), TypeError, r"^sources_count must be an integer, not 'many'$"),
    ((10, 10, 3, complex), TypeError, r"^dtype must be a NumPy dtype of real numbers"),
    ((10, 10, 3, "nonsense"), TypeError, r"^dtype must be a NumPy dtype of real numbers"),
    ((10, 10, 3, np.float64, "yes"), TypeError, r"^builtin_kernel must be True or False"),
])
def test_bad_arguments_of_choose_method_are_named(arguments, error, message):
    with pytest.raises(error, match=message):
        pyzorlo.choose_method(*arguments)


def test_choose_method_takes_numpy_integers_and_any_real_dtype():
    assert pyzorlo.choose_method(np.int64(10), 10, np.int32(3), np.float32, np.True_) == "exact"
    assert pyzorlo.choose_method(10**6, 10**6, 3, "int64") == "adaptive_fmm"


# --- coincident points -----------------------------------------------------------------


def infinite_at_zero(r):
    with np.errstate(divide="ignore"):
        return 1 / np.sqrt((r * r).sum(axis=1))


@pytest.mark.parametrize("kernel, skip_coincident, skipped", [
    # kernel_sum(points, points) with the default kernel returned all inf.
    (None, None, True),
    (None, True, True),
    (None, False, False),
    (gauss, None, False),      # a user's kernel: its value at r = 0 is summed
    (gauss, True, True),
])
def test_skip_coincident_by_default_for_the_default_kernel_alone(kernel, skip_coincident,
                                                                 skipped):
    rng = np.random.default_rng(3)
    particles = points(rng, 200, 2)
    weights = rng.random(200)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = direct(particles, particles, weights, kernel, skip_coincident=skipped)
        for sums in (pyzorlo.kernel_sum(particles, particles, weights, kernel=kernel,
                                        skip_coincident=skip_coincident),
                     pyzorlo.kernel_plan(particles, particles, kernel=kernel,
                                         skip_coincident=skip_coincident).apply(weights)):
            np.testing.assert_allclose(sums, expected, rtol=1e-12)


COINCIDENT_WARNINGS = [
    ("default-kernel", dict(skip_coincident=False)),
    ("user-kernel", dict(kernel=infinite_at_zero)),
    ("gradients", dict(skip_coincident=False, gradient=True)),
    ("columns", dict(skip_coincident=False, weights=np.ones((6, 2)))),
]


@pytest.mark.parametrize("arguments", [case[1] for case in COINCIDENT_WARNINGS],
                         ids=[case[0] for case in COINCIDENT_WARNINGS])
@pytest.mark.parametrize("entry", ["kernel_sum", "plan.apply"])
def test_sums_made_infinite_by_coincident_pairs_warn_naming_skip_coincident(entry, arguments):
    # Summed coincident pairs gave inf sums without a word.
    targets = np.vstack([GOOD, [[5.0, 5.0, 5.0]]])   # one target is no source
    sources = np.vstack([GOOD, [[9.0, 9.0, 9.0]]])
    given = dict(arguments)
    weights = given.pop("weights", None)
    with pytest.warns(RuntimeWarning, match=r"^5 of 6 sums are inf or NaN, and 5 of their "
                                            r"targets coincide with sources: .*"
                                            r"skip_coincident=True leaves them out$"):
        if entry == "kernel_sum":
            pyzorlo.kernel_sum(targets, sources, weights, method="exact", **given)
        else:
            pyzorlo.kernel_plan(targets, sources, method="exact", **given).apply(weights)


def test_non_finite_sums_without_coincident_pairs_do_not_blame_them():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sums = pyzorlo.kernel_sum(GOOD, GOOD + 1, kernel=lambda r: np.full(len(r), np.inf),
                                  skip_coincident=False)
        assert np.isinf(sums).all()
        pyzorlo.kernel_sum(GOOD, GOOD, kernel=lambda r: np.full(len(r), np.nan),
                           skip_coincident=True)


# --- what a user sees ------------------------------------------------------------------


def warning_calls():
    rng = np.random.default_rng(5)
    particles = points(rng, 300, 3)
    plan = pyzorlo.kernel_plan(particles, particles, method="exact", skip_coincident=False)
    solvable = pyzorlo.kernel_plan(particles, particles)
    solver = pyzorlo.zorlod3()
    solver.set_solver_type("adaptive_fmm")
    solver.set_tolerance(1e-16)
    unmet = dict(tolerance=1e-16, method="adaptive_fmm")
    return [
        ("coincident", lambda: pyzorlo.kernel_sum(particles, particles, skip_coincident=False)),
        ("coincident-plan", lambda: plan.apply()),
        ("unmet-tolerance", lambda: pyzorlo.kernel_sum(particles, particles[::-1], **unmet)),
        ("unmet-tolerance-plan", lambda: pyzorlo.kernel_plan(particles, particles[::-1], **unmet)),
        ("unconverged-plan-solve", lambda: solvable.solve(np.ones(300), maxiter=1)),
        ("class", lambda: solver.solve(particles, particles[::-1], np.zeros(300))),
    ]


WARNING_CALLS = warning_calls()


@pytest.mark.parametrize("call", [case[1] for case in WARNING_CALLS],
                         ids=[case[0] for case in WARNING_CALLS])
def test_warnings_point_at_the_callers_line(call):
    # The front door's warnings named _front_door.py, not the line that called it.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    assert caught and [w.filename for w in caught] == [__file__] * len(caught), [
        (w.filename, str(w.message)) for w in caught]


def test_warnings_raise_where_the_filters_say_error():
    particles = points(np.random.default_rng(0), 300, 3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="not met"):
            pyzorlo.kernel_sum(particles, particles[::-1], tolerance=1e-16, method="adaptive_fmm")


def per_point(dim):
    return lambda r: 1 / math.sqrt(sum(r[k] ** 2 for k in range(dim)))


@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("entry", ["kernel_sum", "kernel_plan", "plan.apply"])
def test_a_kernel_written_for_one_point_gets_a_note_on_what_it_is_called_with(entry, dim):
    # A per-point math kernel failed with NumPy's "only 0-dimensional arrays
    # can be converted to Python scalars" and nothing on what the front door
    # passes to it.
    rng = np.random.default_rng(dim)
    targets, sources = points(rng, 30, dim), points(rng, 30, dim) + 2
    kernel = per_point(dim)
    with pytest.raises(TypeError) as raised:
        if entry == "kernel_sum":
            pyzorlo.kernel_sum(targets, sources, kernel=kernel)
        elif entry == "kernel_plan":
            pyzorlo.kernel_plan(targets, sources, kernel=kernel)
        else:
            pyzorlo.kernel_plan(targets, sources, kernel=kernel, max_memory=0).apply()
    error = raised.value
    assert "kernel_sum and kernel_plan call kernel(r) once per block of n pairs, with r an " \
           "array of shape (n, D)" in "".join(error.__notes__)
    # The error itself is the kernel's, unchanged.
    with pytest.raises(type(error), match="^" + str(error) + "$"):
        kernel(targets - sources)


def test_the_note_names_the_gradient_too_and_only_errors_of_the_callers_code():
    rng = np.random.default_rng(0)
    targets, sources = points(rng, 30, 2), points(rng, 30, 2) + 2
    with pytest.raises(TypeError) as raised:
        pyzorlo.kernel_sum(targets, sources, kernel=gauss, gradient=True,
                           kernel_gradient=lambda r: [math.exp(-r[0] ** 2)] * 2)
    assert "kernel(r) and kernel_gradient(r)" in "".join(raised.value.__notes__)
    # A kernel's result the library refuses is no error of the kernel's code.
    with pytest.raises(ValueError, match="returned shape") as raised:
        pyzorlo.kernel_sum(targets, sources, kernel=lambda r: r)
    assert not getattr(raised.value, "__notes__", None)


# --- threads ---------------------------------------------------------------------------


def test_num_threads_none_uses_the_usable_cores(monkeypatch):
    # num_threads=None ran on one thread on any machine.
    monkeypatch.setattr(front_door, "usable_cores", lambda: 3)
    assert pyzorlo.kernel_plan(GOOD, GOOD)._problem.solver.get_num_threads() == 3
    assert pyzorlo.kernel_plan(GOOD, GOOD, num_threads=2)._problem.solver.get_num_threads() == 2
    assert pyzorlo.zorlod3().get_num_threads() == 1   # the classes keep one thread


@pytest.mark.parametrize("columns", [(), (2,)])
@pytest.mark.parametrize("method", front_door.METHODS)
def test_a_python_kernel_runs_on_the_calling_thread_whatever_the_threads(method, columns):
    rng = np.random.default_rng(6)
    targets, sources = points(rng, 400, 3), points(rng, 300, 3)
    weights = rng.random((300,) + columns)
    threads = set()

    def kernel(r):
        threads.add(threading.get_ident())
        return gauss(r)

    def kernel_gradient(r):
        threads.add(threading.get_ident())
        return gauss_gradient(r)

    results = [pyzorlo.kernel_sum(targets, sources, weights, kernel=kernel, method=method,
                                  kernel_gradient=kernel_gradient, gradient=True,
                                  num_threads=count)
               for count in (1, 4, None)]
    assert threads == {threading.get_ident()}
    for sums, gradients in results:
        assert np.array_equal(sums, results[0][0])
        assert np.array_equal(gradients, results[0][1])
    assert relative(results[0][0], direct(targets, sources, weights, gauss)) < 1e-6


# --- plans -----------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
def test_plan_applies_as_kernel_sum_and_solves_the_kernel_system(dtype):
    rng = np.random.default_rng(12)
    particles = points(rng, 300, 2, dtype)
    plan = pyzorlo.kernel_plan(particles, particles, kernel=gauss)
    assert plan.shape == (300, 300) and plan.dtype == dtype and plan.method == "exact"
    weights = rng.random((300, 2)).astype(dtype)
    sums = plan.apply(weights)
    assert sums.dtype == dtype
    np.testing.assert_allclose(sums, pyzorlo.kernel_sum(particles, particles, weights,
                                                        kernel=gauss), rtol=10 * rounding(dtype))
    np.testing.assert_allclose(plan.apply(), pyzorlo.kernel_sum(particles, particles,
                                                                kernel=gauss),
                               rtol=10 * rounding(dtype))
    data = rng.random(300).astype(dtype)
    x = plan.solve(data, alpha=1.0, rtol=1e-5 if dtype == np.float32 else 1e-10)
    assert relative(plan.apply(x) + x, data) < (1e-4 if dtype == np.float32 else 1e-8)
    assert "method 'exact'" in repr(plan)


# --- progress --------------------------------------------------------------------------


def hide_tqdm(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm raises ImportError


def test_progress_shows_nothing_for_short_work(monkeypatch, capsys):
    hide_tqdm(monkeypatch)
    particles = points(np.random.default_rng(0), 50, 3)
    sums = pyzorlo.kernel_sum(particles, particles, skip_coincident=True, progress=True)
    np.testing.assert_array_equal(sums, pyzorlo.kernel_sum(particles, particles,
                                                           skip_coincident=True))
    assert capsys.readouterr().err == ""


def test_progress_without_tqdm_is_one_line_on_stderr(monkeypatch, capsys):
    hide_tqdm(monkeypatch)
    monkeypatch.setattr(front_door, "ProgressDisplay", functools.partial(ProgressDisplay,
                                                                         delay=0))
    particles = points(np.random.default_rng(0), 2000, 3)
    pyzorlo.kernel_sum(particles, particles, skip_coincident=True, method="fmm", progress=True)
    err = capsys.readouterr().err
    assert err.startswith("\rpyzorlo ") and err.endswith("\n") and err.count("\n") == 1, err
    assert "P2P" in err and "100%" in err


def test_progress_with_tqdm_draws_a_bar():
    pytest.importorskip("tqdm")
    stream = io.StringIO()
    display = ProgressDisplay(delay=0, stream=stream)
    solver = pyzorlo.zorlod3()
    solver.set_solver_type("fmm")
    solver.set_progress(display)
    particles = points(np.random.default_rng(0), 2000, 3)
    with display:
        solver.solve(particles, particles, np.zeros(2000))
    assert "pyzorlo P2P" in stream.getvalue() and "100/100" in stream.getvalue()


def test_progress_of_a_plan_shows_its_building_and_its_solve(monkeypatch, capsys):
    # kernel_plan(progress=True) showed nothing during plan.solve.
    hide_tqdm(monkeypatch)
    monkeypatch.setattr(front_door, "ProgressDisplay", functools.partial(ProgressDisplay,
                                                                         delay=0))
    particles = points(np.random.default_rng(0), 2000, 3)
    plan = pyzorlo.kernel_plan(particles, particles, skip_coincident=True, method="fmm",
                               progress=True)
    built = capsys.readouterr().err
    assert built.startswith("\rpyzorlo ") and built.endswith(" 100%\n"), built
    plan.solve(np.ones(2000), alpha=100.0, rtol=1e-3)
    solved = capsys.readouterr().err
    assert solved.startswith("\rpyzorlo solve") and solved.endswith(" 100%\n"), solved
    assert solved.count("\n") == 1, solved


def test_progress_of_weight_columns_is_one_bar_over_the_plan_and_its_apply(monkeypatch, capsys):
    # Each phase of the apply filled the bar again, and the plan's building showed nothing.
    hide_tqdm(monkeypatch)
    monkeypatch.setattr(front_door, "ProgressDisplay", functools.partial(ProgressDisplay,
                                                                         delay=0))
    particles = points(np.random.default_rng(0), 2000, 3)
    pyzorlo.kernel_sum(particles, particles, np.ones((2000, 3)), skip_coincident=True,
                       method="adaptive_fmm", progress=True)
    parts = capsys.readouterr().err.rstrip("\n").split("\r")[1:]
    shown = [int(part.split()[-1].rstrip("%")) for part in parts]
    assert shown == sorted(shown) and shown.count(100) == 1 and shown[-1] == 100, parts
    assert parts[0].split()[1] == "tree" and shown[0] <= 100 * front_door._PLAN_SHARE, parts


def test_progress_display_never_moves_back_and_shows_100_only_at_the_end(monkeypatch):
    # The display reset at every phase and rounded 0.999 up to 100 %.
    hide_tqdm(monkeypatch)
    stream = io.StringIO()
    with ProgressDisplay(delay=0, stream=stream) as display:
        for phase, fraction in [("P2M", 0.5), ("M2L", 0.3), ("P2P", 0.999), ("P2P", 1.0)]:
            display(phase, fraction)
    shown = [line.split() for line in stream.getvalue().strip().split("\r") if line]
    assert shown == [["pyzorlo", "P2M", "50%"], ["pyzorlo", "M2L", "50%"],
                     ["pyzorlo", "P2P", "99%"], ["pyzorlo", "P2P", "100%"]], shown


def test_progress_reports_outside_a_piece_of_work_are_ignored():
    stream = io.StringIO()
    display = ProgressDisplay(delay=0, stream=stream)
    display("P2P", 0.5)
    assert stream.getvalue() == ""


# --- documentation and types -----------------------------------------------------------

DOCTESTS = [test for test in doctest.DocTestFinder().find(front_door) if test.examples]


@pytest.mark.parametrize("test", DOCTESTS, ids=[test.name for test in DOCTESTS])
def test_docstring_examples(test):
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    output = io.StringIO()
    runner.run(test, out=output.write)
    assert runner.failures == 0, output.getvalue()


def test_the_docstrings_have_examples():
    assert {test.name.rsplit(".", 1)[1] for test in DOCTESTS} >= {"kernel_sum", "kernel_plan"}


TYPED_FRONT_DOOR = '''
import numpy as np
import numpy.typing as npt
import pyzorlo

points: npt.NDArray[np.float64] = np.zeros((4, 3))
sums: npt.NDArray[np.floating] = pyzorlo.kernel_sum(points, points, method="fmm")
pair = pyzorlo.kernel_sum(points, points, gradient=True)
gradients: npt.NDArray[np.floating] = pair[1]
plan: pyzorlo.KernelPlan = pyzorlo.kernel_plan(points, points, tolerance=1e-3)
x = plan.solve(np.ones(4), alpha=0.1)
'''


def test_installed_stubs_type_check_the_front_door(tmp_path):
    pytest.importorskip("mypy")
    result = run_mypy(tmp_path, TYPED_FRONT_DOOR)
    assert result.returncode == 0, result.stdout + result.stderr
    result = run_mypy(tmp_path, TYPED_FRONT_DOOR + 'pyzorlo.kernel_sum(points, points, '
                                                   'method="FMM")\n'
                                                   'wrong: float = pyzorlo.kernel_sum('
                                                   'points, points, gradient=True)\n')
    assert result.stdout.count("error:") == 2, result.stdout
