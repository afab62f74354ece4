"""Kernels and gradients compiled by Numba: their sums and gradients in every
solver, on several threads, in both forms and as cfuncs; exceptions raised in
their compiled code, functions Numba cannot compile, and a kernel's NaN named
as the cause of a failed solve."""
import pickle
import subprocess
import sys

import numpy as np
import pytest

import pyzorlo
from conftest import direct_sum

numba = pytest.importorskip("numba")
from numba import types  # noqa: E402

from pyzorlo import _numba_kernels  # noqa: E402

SOLVERS = ["exact", "exact_matvec", "nrnmm", "tree", "fmm", "adaptive_fmm"]
EPS2 = 0.01


@numba.njit
def softened(r):
    s = EPS2
    for a in range(r.shape[0]):
        s += r[a] * r[a]
    return 1.0 / np.sqrt(s)


@numba.njit
def softened_gradient(r):
    s = EPS2
    for a in range(r.shape[0]):
        s += r[a] * r[a]
    return -r / s ** 1.5


@numba.njit
def gaussian_of_two_points(x, y):
    s = 0.0
    for a in range(x.shape[0]):
        s += (x[a] - y[a]) ** 2
    return np.exp(-4.0 * s)


def numpy_softened(r):
    return 1.0 / np.sqrt((r * r).sum(axis=-1) + EPS2)


def numpy_softened_gradient(target, weight, source):
    r = target.astype(np.float64)[:, None, :] - source.astype(np.float64)[None, :, :]
    factor = -((r * r).sum(axis=2) + EPS2) ** -1.5 * weight.astype(np.float64)
    return (factor[:, :, None] * r).sum(axis=1)


def relative_error(value, reference):
    return np.linalg.norm(value - reference) / np.linalg.norm(reference)


def solver_of(case, solver_type, threads=1):
    """A solver of the softened kernel at poly_ord 5, with levels enough for a
    far field at a few hundred points."""
    solver = case.solver(solver_type)
    solver.set_fn(softened)
    solver.set_gradient(softened_gradient)
    solver.set_trans_sym_flag(1)
    solver.set_poly_ord(5)
    if solver_type in ("tree", "fmm") and case.dim == 3:
        solver.set_Depth(3)
    if solver_type == "adaptive_fmm":
        solver.set_leaf_size(20)
    solver.set_num_threads(threads)
    return solver


def bounds(case, solver_type):
    """The relative errors allowed the sums and the gradients: rounding for
    the direct solvers, that of poly_ord 5 for the others."""
    if solver_type in ("exact", "exact_matvec"):
        return (1e-12, 1e-12) if case.dtype == np.float64 else (1e-5, 1e-5)
    return 3e-5, 1e-4


@pytest.mark.parametrize("solver_type", SOLVERS)
def test_sums_and_gradients_match_the_direct_sum(case, solver_type):
    target, weight, source = case.points(400), case.weights(500), case.points(500)
    ans = np.zeros(400, case.dtype)
    grad = np.zeros((400, case.dim), case.dtype)
    solver_of(case, solver_type).solve(target, weight, source, ans, grad=grad)
    sums_bound, gradients_bound = bounds(case, solver_type)
    assert relative_error(ans, direct_sum(target, weight, source, numpy_softened)) < sums_bound
    assert relative_error(grad, numpy_softened_gradient(target, weight, source)) < gradients_bound


@pytest.mark.parametrize("solver_type", ["exact", "nrnmm", "fmm", "adaptive_fmm"])
def test_several_threads_give_the_same_sums(case, solver_type):
    target, weight, source = case.points(600), case.weights(700), case.points(700)
    results = []
    for threads in (1, 4):
        ans = np.zeros(600, case.dtype)
        grad = np.zeros((600, case.dim), case.dtype)
        solver_of(case, solver_type, threads).solve(target, weight, source, ans, grad=grad)
        results.append((ans, grad))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    np.testing.assert_array_equal(results[0][1], results[1][1])


def test_a_two_point_kernel_is_called_target_first(case):
    target, weight, source = case.points(50), case.weights(60), case.points(60)
    ans = np.zeros(50, case.dtype)
    solver = case.solver()
    solver.set_fn(gaussian_of_two_points)
    solver.solve(target, weight, source, ans)
    expected = direct_sum(target, weight, source, lambda r: np.exp(-4.0 * (r * r).sum(axis=2)))
    assert relative_error(ans, expected) < (1e-12 if case.dtype == np.float64 else 1e-5)


def test_a_cfunc_of_the_documented_signature_is_called_pair_by_pair(case):
    value = types.float64 if case.dtype == np.float64 else types.float32
    dim = case.dim

    @numba.cfunc(value(types.CPointer(value)))
    def first_coordinate_squared(r):
        return r[0] * r[0] + 0.0 * r[dim - 1]

    @numba.cfunc(types.void(types.CPointer(value), types.CPointer(value)))
    def its_gradient(r, out):
        for a in range(dim):
            out[a] = 2.0 * r[0] if a == 0 else 0.0

    target, weight, source = case.points(30), case.weights(40), case.points(40)
    ans = np.zeros(30, case.dtype)
    grad = np.zeros((30, case.dim), case.dtype)
    solver = case.solver()
    solver.set_fn(first_coordinate_squared)
    solver.set_gradient(its_gradient)
    solver.set_num_threads(3)
    solver.solve(target, weight, source, ans, grad=grad)
    rtol = 1e-12 if case.dtype == np.float64 else 1e-4
    np.testing.assert_allclose(ans, direct_sum(target, weight, source, lambda r: r[..., 0] ** 2),
                               rtol=rtol, atol=rtol)
    dx = target[:, None, 0].astype(float) - source[None, :, 0]
    np.testing.assert_allclose(grad[:, 0], (2 * dx) @ weight.astype(float), rtol=rtol, atol=rtol)
    assert (grad[:, 1:] == 0).all()


def test_a_cfunc_of_another_signature_is_refused_naming_both():
    @numba.cfunc(types.float32(types.CPointer(types.float32)))
    def single(r):
        return r[0]

    solver = pyzorlo.zorlod2()
    message = (r"^the Numba cfunc .*single given as a kernel for float64 points in 2-D has the "
               r"signature \(float32\*,\) -> float32; it must be \(float64\*,\) -> float64$")
    with pytest.raises(TypeError, match=message):
        solver.set_fn(single)


def test_each_function_is_compiled_once_per_dtype_and_dimension():
    pyzorlo.zorlod3().set_fn(softened)
    compiled = dict(_numba_kernels._BLOCKS[softened])
    pyzorlo.zorlod3().set_fn(softened)
    pyzorlo.kernel_sum(np.zeros((2, 3)), np.ones((3, 3)), kernel=softened, method="exact")
    assert all(_numba_kernels._BLOCKS[softened][key] is block for key, block in compiled.items())
    assert ("d", 3, "kernel", False) in compiled


@pytest.mark.parametrize("threads", [1, 4])
def test_an_exception_in_compiled_code_reaches_the_caller_unchanged(threads):
    @numba.njit
    def refuses_far_pairs(r):
        if r[0] > 0.5:
            raise ValueError("too far apart")
        return 1.0

    points = np.random.default_rng(3).random((300, 2))
    solver = pyzorlo.zorlod2()
    solver.set_fn(refuses_far_pairs)
    solver.set_num_threads(threads)
    ans = np.full(300, 7.0)
    with pytest.raises(ValueError, match="^too far apart$"):
        solver.solve(points, np.ones(300), points, ans)
    assert (ans == 7.0).all()


def test_a_function_numba_cannot_compile_is_a_type_error_naming_it_and_leaves_the_solver():
    @numba.njit
    def misspelt(r):
        return r.sizee

    solver = pyzorlo.zorlod2()
    message = (r"^the Numba kernel .*misspelt cannot be compiled for float64 points in 2-D: it is "
               r"called as f\(r\) of one difference r = x - y, each an array of 2 float64, and "
               r"must return one number \(TypingError: Unknown attribute 'sizee'")
    with pytest.raises(TypeError, match=message) as raised:
        solver.set_fn(misspelt)
    assert isinstance(raised.value.__cause__, numba.core.errors.TypingError)
    with pytest.raises(TypeError, match="the Numba kernel .*misspelt cannot be compiled"):
        pyzorlo.kernel_sum(np.zeros((2, 2)), np.ones((2, 2)), kernel=misspelt)
    # The solver keeps its kernel, and the session its other kernels.
    ans = np.zeros(1)
    solver.solve(np.zeros((1, 2)), np.ones(1), np.ones((1, 2)), ans)
    assert ans[0] == pytest.approx(1 / np.sqrt(2))


def test_the_front_door_sums_and_plans_with_numba_functions():
    rng = np.random.default_rng(4)
    targets, sources, weights = rng.random((300, 2)), rng.random((400, 2)), rng.random(400)
    sums, gradients = pyzorlo.kernel_sum(targets, sources, weights, kernel=softened,
                                         kernel_gradient=softened_gradient, gradient=True,
                                         method="fmm")
    assert relative_error(sums, direct_sum(targets, weights, sources, numpy_softened)) < 1e-5
    assert relative_error(gradients, numpy_softened_gradient(targets, weights, sources)) < 1e-5
    plan = pyzorlo.kernel_plan(targets, sources, kernel=gaussian_of_two_points, method="fmm")
    expected = direct_sum(targets, weights, sources, lambda r: np.exp(-4.0 * (r * r).sum(axis=2)))
    assert relative_error(plan.apply(weights), expected) < 1e-5


def test_a_solver_with_a_numba_kernel_pickles():
    solver = pyzorlo.zorlod2()
    solver.set_fn(softened)
    solver.set_gradient(softened_gradient)
    copy = pickle.loads(pickle.dumps(solver))
    points = np.random.default_rng(5).random((20, 2))
    ans, grad = np.zeros(20), np.zeros((20, 2))
    copy.solve(points, np.ones(20), points, ans, grad=grad)
    assert relative_error(ans, direct_sum(points, np.ones(20), points, numpy_softened)) < 1e-12


@numba.njit
def naive_thin_plate(r):
    s = r[0] * r[0] + r[1] * r[1]
    return s * np.log(np.sqrt(s))


@pytest.mark.parametrize("method", ["exact", "fmm", "adaptive_fmm"])
def test_a_kernel_returning_nan_at_coincident_points_is_named_by_plan_solve(method):
    # Such a kernel made solve return zeros with "a NaN arose in the iteration".
    points = np.random.default_rng(6).random((400, 2))
    plan = pyzorlo.kernel_plan(points, points, kernel=naive_thin_plate, method=method)
    message = (r"^solve: the kernel naive_thin_plate returned nan for target 0 and source 0, "
               r"which coincide at \(.*\), so the plan's sums are not finite .*"
               r"skip_coincident=True in kernel_plan\)$")
    with pytest.raises(ValueError, match=message):
        plan.solve(np.ones(400))
    skipped = pyzorlo.kernel_plan(points, points, kernel=naive_thin_plate, method=method,
                                  skip_coincident=True)
    assert np.isfinite(skipped.solve(np.ones(400), alpha=1.0, rtol=1e-5)).all()


def test_pyzorlo_works_and_takes_python_kernels_without_numba():
    script = ("import sys; sys.modules['numba'] = None\n"
              "import numpy as np, pyzorlo\n"
              "sums = pyzorlo.kernel_sum(np.zeros((1, 2)), np.ones((2, 2)),\n"
              "                          kernel=lambda r: np.ones(len(r)))\n"
              "assert sums[0] == 2.0\n")
    subprocess.run([sys.executable, "-c", script], check=True)
