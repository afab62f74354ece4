"""Gradients at the targets (solve(..., grad=g)): every solver against a direct
NumPy sum, custom gradients in every form, the refusals of bad input (with ans
and grad untouched), the skip of coincident pairs, thread counts, pickling and
the garbage collector."""
import gc
import pickle
import weakref

import numpy as np
import pytest

import pyzorlo

ALL_SOLVERS = ["exact", "exact_matvec", "nrnmm", "tree", "fmm", "adaptive_fmm"]


def direct_gradient(target, weight, source, gradient_of_difference):
    """sum_j w_j g(x_i - y_j) in float64, pairs with x_i == y_j left out."""
    target = target.astype(np.float64)
    source = source.astype(np.float64)
    r = target[:, None, :] - source[None, :, :]
    coincident = np.all(r == 0, axis=2)
    r[coincident] = 1.0
    g = gradient_of_difference(r)
    g[coincident] = 0.0
    return np.einsum("ijk,j->ik", g, weight.astype(np.float64))


def inverse_distance_gradient(r):
    return -r / np.linalg.norm(r, axis=-1, keepdims=True) ** 3


def gaussian(r):
    return np.exp(-10.0 * np.sum(np.asarray(r) ** 2, axis=-1))


def gaussian_gradient(r):
    r = np.asarray(r, dtype=np.float64)
    return -20.0 * r * gaussian(r)[..., None]


def relative_error(approximate, exact):
    exact = np.asarray(exact, dtype=np.float64)
    return np.linalg.norm(np.asarray(approximate, dtype=np.float64) - exact) / np.linalg.norm(exact)


def gradient_bound(case, solver_type, poly_ord):
    """Rounding for the direct solvers; for the fast ones the sums' interpolation
    error (about 0.1 * 6^-poly_ord) times what the far field's gradient costs:
    under 25 where local fields of the kernel's gradient are interpolated
    ("fmm", "adaptive_fmm"), under 100 for the others."""
    if solver_type in ("exact", "exact_matvec"):
        return 1e-5 if case.dtype == np.float32 else 1e-12
    factor = 2.5 if solver_type in ("fmm", "adaptive_fmm") else 10.0
    return max(factor * 6.0 ** -poly_ord, 1e-4 if case.dtype == np.float32 else 0.0)


def configured(case, solver_type, poly_ord=4):
    solver = case.solver(solver_type)
    solver.set_poly_ord(poly_ord)
    return solver


def positive_weights(case, count):
    return case.rng.uniform(0.5, 1.5, count).astype(case.dtype)


@pytest.mark.parametrize("solver_type", ALL_SOLVERS)
def test_default_kernel_gradient_agrees_with_the_direct_sum(case, solver_type):
    target, weight, source = case.points(400), positive_weights(case, 500), case.points(500)
    exact = direct_gradient(target, weight, source, inverse_distance_gradient)
    solver = configured(case, solver_type)
    ans, grad = case.sentinel(400), np.zeros((400, case.dim), case.dtype)
    solver.solve(target, weight, source, ans, grad=grad)
    assert relative_error(grad, exact) < gradient_bound(case, solver_type, 4), solver_type
    plain = case.sentinel(400)
    solver.solve(target, weight, source, plain)
    np.testing.assert_array_equal(ans, plain)


@pytest.mark.parametrize("solver_type", ALL_SOLVERS)
@pytest.mark.parametrize("form", ["vectorized", "one_point", "two_point"])
def test_custom_gradients_agree_with_the_direct_sum(case, solver_type, form):
    count = 300 if form == "vectorized" else 60
    target, weight, source = case.points(count), positive_weights(case, count), case.points(count)
    exact = direct_gradient(target, weight, source, gaussian_gradient)
    # Per-pair Python calls: a lower order and a coarser grid keep them few.
    poly_ord = 4 if form == "vectorized" else 3
    solver = configured(case, solver_type, poly_ord)
    solver.set_nrn_N(4)
    if form == "vectorized":
        solver.set_fn_vectorized(gaussian)
        solver.set_gradient_vectorized(gaussian_gradient)
        solver.set_trans_sym_flag(1)
    elif form == "one_point":
        solver.set_fn(lambda r: float(gaussian(r)))
        solver.set_gradient(lambda r: gaussian_gradient(r).tolist())
        solver.set_trans_sym_flag(1)
    else:
        solver.set_fn(lambda x, y: float(gaussian(np.subtract(x, y))))
        solver.set_gradient(lambda x, y: gaussian_gradient(np.subtract(x, y)))
    grad = np.zeros((count, case.dim), case.dtype)
    solver.solve(target, weight, source, case.sentinel(count), grad=grad)
    assert relative_error(grad, exact) < gradient_bound(case, solver_type, poly_ord), (
        solver_type, form)


def test_three_array_form_takes_grad(case):
    target, source = case.points(50), case.points(40)
    grad, grad_one = (np.zeros((50, case.dim), case.dtype) for _ in range(2))
    solver = case.solver("fmm")
    solver.solve(target, source, case.sentinel(50), grad=grad)
    solver.solve(target, np.ones(40, case.dtype), source, case.sentinel(50), grad=grad_one)
    np.testing.assert_array_equal(grad, grad_one)


@pytest.mark.parametrize("solver_type", ALL_SOLVERS)
def test_skipped_coincident_pairs_give_finite_gradients(case, solver_type):
    points, weight = case.points(300), positive_weights(case, 300)
    exact = direct_gradient(points, weight, points, inverse_distance_gradient)
    solver = configured(case, solver_type)
    solver.set_skip_coincident(1)
    grad = np.zeros((300, case.dim), case.dtype)
    solver.solve(points, weight, points, case.sentinel(300), grad=grad)
    assert np.all(np.isfinite(grad))
    assert relative_error(grad, exact) < gradient_bound(case, solver_type, 4), solver_type


def strict_inverse_distance_gradient(r):
    with np.errstate(all="raise"):
        return -r / ((r * r).sum(1) ** 1.5)[:, None]


# The one-point form, the two-point form, and the one-point form beside the
# default kernel's values.
VECTORIZED_GRADIENTS = {
    "one_point": lambda solver: (
        solver.set_fn_vectorized(lambda r: 1.0 / np.sqrt((r * r).sum(1))),
        solver.set_gradient_vectorized(strict_inverse_distance_gradient)),
    "two_point": lambda solver: (
        solver.set_fn_vectorized(lambda x, y: 1.0 / np.sqrt(((x - y) ** 2).sum(1))),
        solver.set_gradient_vectorized(lambda x, y: strict_inverse_distance_gradient(x - y))),
    "default_kernel": lambda solver: solver.set_gradient_vectorized(
        strict_inverse_distance_gradient),
}


@pytest.mark.parametrize("solver_type", ALL_SOLVERS)
@pytest.mark.parametrize("install", VECTORIZED_GRADIENTS.values(), ids=VECTORIZED_GRADIENTS)
def test_skipped_coincident_pairs_never_reach_a_vectorized_gradient(case, solver_type, install):
    # The coincident pairs reached the vectorised gradient and were zeroed
    # afterwards, so -r / |r|^3 raised FloatingPointError on values never used.
    points, weight = case.points(200), positive_weights(case, 200)
    points[1] = points[0]
    points[2] = -0.0 * points[2]
    points[3] = np.abs(points[2])
    exact = direct_gradient(points, weight, points, inverse_distance_gradient)
    solver = configured(case, solver_type)
    solver.set_skip_coincident(1)
    install(solver)
    grad = np.zeros((200, case.dim), case.dtype)
    solver.solve(points, weight, points, case.sentinel(200), grad=grad)
    planned = np.zeros_like(grad)
    solver.plan(points, points, gradient=True).apply(weight, grad=planned)
    for result in (grad, planned):
        assert relative_error(result, exact) < gradient_bound(case, solver_type, 4), solver_type


@pytest.mark.parametrize("solver_type", ALL_SOLVERS)
def test_thread_counts_give_the_same_bits(case, solver_type):
    target, weight, source = case.points(700), case.weights(800), case.points(800)
    grads = []
    for threads in (1, 2):
        solver = configured(case, solver_type)
        solver.set_num_threads(threads)
        grads.append(np.zeros((700, case.dim), case.dtype))
        solver.solve(target, weight, source, case.sentinel(700), grad=grads[-1])
    np.testing.assert_array_equal(grads[0], grads[1])


def bad_grads(case, m):
    other = np.float32 if case.dtype == np.float64 else np.float64
    read_only = np.zeros((m, case.dim), case.dtype)
    read_only.flags.writeable = False
    return {
        "shape": np.zeros((m + 1, case.dim), case.dtype),
        "flat": np.zeros(m * case.dim, case.dtype),
        "dtype": np.zeros((m, case.dim), other),
        "read_only": read_only,
        "strided": np.zeros((m, 2 * case.dim), case.dtype)[:, ::2],
        "list": [[0.0] * case.dim] * m,
    }


@pytest.mark.parametrize("which", ["shape", "flat", "dtype", "read_only", "strided", "list"])
def test_bad_grad_is_a_type_error_and_nothing_is_written(case, which):
    target, weight, source, ans = case.problem()
    grad = bad_grads(case, len(target))[which]
    before = np.array(grad, copy=True)
    with pytest.raises(TypeError, match="grad"):
        case.solver().solve(target, weight, source, ans, grad=grad)
    np.testing.assert_array_equal(ans, case.sentinel(len(target)))
    np.testing.assert_array_equal(np.asarray(grad), before)


def kernels_without_gradient(case):
    """Solvers whose kernel has no gradient: a custom kernel, and one whose
    gradient was dropped by installing a new kernel."""
    plain = case.solver()
    plain.set_fn(lambda r: 1.0)
    dropped = case.solver()
    dropped.set_gradient(lambda r: [0.0] * case.dim)
    dropped.set_fn_vectorized(lambda r: np.ones(len(r)))
    return [plain, dropped]


def test_no_gradient_is_a_value_error_naming_set_gradient(case):
    target, weight, source, ans = case.problem()
    for solver in kernels_without_gradient(case):
        grad = np.full((len(target), case.dim), 7.0, case.dtype)
        with pytest.raises(ValueError, match="set_gradient"):
            solver.solve(target, weight, source, ans, grad=grad)
        np.testing.assert_array_equal(ans, case.sentinel(len(target)))
        assert np.all(grad == 7.0)


class Boom(Exception):
    pass


def boom(*args):
    raise Boom()


@pytest.mark.parametrize("vectorized", [False, True])
@pytest.mark.parametrize("result", ["short", "raises"])
def test_failing_gradient_leaves_ans_and_grad_untouched(case, vectorized, result):
    target, weight, source, ans = case.problem()
    solver = case.solver("fmm" if vectorized else "exact")
    if result == "raises":
        gradient, error = boom, Boom
    elif vectorized:
        gradient, error = (lambda r: np.zeros((len(r), case.dim + 1))), ValueError
    else:
        gradient, error = (lambda r: [0.0] * (case.dim + 1)), ValueError
    if vectorized:
        solver.set_gradient_vectorized(gradient)
    else:
        solver.set_gradient(gradient)
    grad = np.full((len(target), case.dim), 7.0, case.dtype)
    with pytest.raises(error) as caught:
        solver.solve(target, weight, source, ans, grad=grad)
    if result == "short":
        assert "set_gradient" in str(caught.value)
    np.testing.assert_array_equal(ans, case.sentinel(len(target)))
    assert np.all(grad == 7.0)


def test_set_gradient_refuses_a_non_callable(case):
    with pytest.raises(TypeError, match="set_gradient"):
        case.solver().set_gradient(3)


def test_none_drops_the_gradient_and_the_default_kernel_keeps_its_own(case):
    target, weight, source, ans = case.problem()
    solver = case.solver()
    solver.set_gradient(lambda r: [1.0] * case.dim)
    solver.set_gradient(None)
    grad = np.zeros((len(target), case.dim), case.dtype)
    solver.solve(target, weight, source, ans, grad=grad)
    exact = direct_gradient(target, weight, source, inverse_distance_gradient)
    assert relative_error(grad, exact) < 1e-5


def test_pickling_keeps_the_gradient(case):
    solver = case.solver()
    solver.set_fn_vectorized(gaussian)
    solver.set_gradient_vectorized(gaussian_gradient)
    copy = pickle.loads(pickle.dumps(solver))
    target, weight, source, _ = case.problem()
    grads = [np.zeros((len(target), case.dim), case.dtype) for _ in range(2)]
    for s, grad in zip((solver, copy), grads):
        s.solve(target, weight, source, case.sentinel(len(target)), grad=grad)
    np.testing.assert_array_equal(grads[0], grads[1])


class GradientOwner:
    """Owns a solver whose gradient is a method of the owner: the cycle
    solver -> gradient -> owner -> solver."""

    def __init__(self, case, vectorized):
        self.dim = case.dim
        self.solver = case.cls()
        if vectorized:
            self.solver.set_gradient_vectorized(self.gradient)
        else:
            self.solver.set_gradient(self.gradient)

    def gradient(self, r):
        return np.zeros(np.shape(r))


@pytest.mark.parametrize("vectorized", [False, True])
def test_a_gradient_referring_to_its_solver_is_collected(case, vectorized):
    owner = GradientOwner(case, vectorized)
    alive = weakref.ref(owner)
    del owner
    gc.collect()
    assert alive() is None


# --- plans ------------------------------------------------------------------------------

def assert_close(actual, expected, case, what):
    tolerance = 1e-4 if case.dtype == np.float32 else 1e-12
    assert relative_error(actual, expected) < tolerance, what


@pytest.mark.parametrize("solver_type", ALL_SOLVERS)
def test_plan_gradients_equal_those_of_solve_and_of_single_columns(case, solver_type):
    target, source = case.points(300), case.points(400)
    weights = np.stack([positive_weights(case, 400) for _ in range(3)], axis=1)
    solver = configured(case, solver_type)
    plan = solver.plan(target, source, gradient=True)
    grad = np.zeros((300, case.dim, 3), case.dtype)
    ans = plan.apply(weights, grad=grad)
    for c in range(3):
        alone = np.zeros((300, case.dim), case.dtype)
        ans_alone = plan.apply(np.ascontiguousarray(weights[:, c]), grad=alone)
        solved, solved_ans = np.zeros((300, case.dim), case.dtype), case.sentinel(300)
        solver.solve(target, np.ascontiguousarray(weights[:, c]), source, solved_ans, grad=solved)
        assert_close(alone, solved, case, (solver_type, c))
        assert_close(ans_alone, solved_ans, case, (solver_type, c))
        if solver_type == "adaptive_fmm":
            assert_close(grad[:, :, c], alone, case, (solver_type, c))
        else:
            np.testing.assert_array_equal(grad[:, :, c], alone)


def test_plan_without_gradients_refuses_grad(case):
    target, weight, source, ans = case.problem()
    plan = case.solver("fmm").plan(target, source)
    grad = np.full((len(target), case.dim), 7.0, case.dtype)
    with pytest.raises(ValueError, match="gradient=True"):
        plan.apply(weight, ans, grad=grad)
    np.testing.assert_array_equal(ans, case.sentinel(len(target)))
    assert np.all(grad == 7.0)


def test_plan_with_gradients_needs_a_gradient(case):
    target, _, source, _ = case.problem()
    for solver in kernels_without_gradient(case):
        with pytest.raises(ValueError, match="set_gradient"):
            solver.plan(target, source, gradient=True)


def test_plan_keeps_a_python_gradient_of_its_own(case):
    target, weight, source, _ = case.problem()
    solver = case.solver("tree")
    solver.set_fn_vectorized(gaussian)
    solver.set_gradient_vectorized(gaussian_gradient)
    plan = solver.plan(target, source, gradient=True)
    solver.set_gradient(None)
    grad = np.zeros((len(target), case.dim), case.dtype)
    plan.apply(weight, grad=grad)
    exact = direct_gradient(target, weight, source, gaussian_gradient)
    assert relative_error(grad, exact) < 1e-4


# --- tolerance and error estimate -------------------------------------------------------

@pytest.mark.parametrize("solver_type", ["nrnmm", "tree", "fmm", "adaptive_fmm"])
@pytest.mark.parametrize("eps", [1e-3, 1e-6])
def test_tolerance_holds_for_the_gradients(solver_type, eps):
    rng = np.random.default_rng(5)
    target, source, weight = rng.random((1500, 3)), rng.random((1500, 3)), rng.random(1500)
    solver = pyzorlo.zorlod3()
    solver.set_solver_type(solver_type)
    solver.set_leaf_size(64)
    solver.set_tolerance(eps)
    grad = np.zeros((1500, 3))
    solver.solve(target, weight, source, np.zeros(1500), grad=grad)
    exact = direct_gradient(target, weight, source, inverse_distance_gradient)
    assert relative_error(grad, exact) < eps, (solver_type, eps, solver.get_poly_ord())


# With gradients the tolerance asked the sums for a sixtieth of it: the
# gradients reached eps / 80 to eps / 1000, one or two orders above the cheapest.
@pytest.mark.parametrize("solver_type", ["fmm", "adaptive_fmm"])
@pytest.mark.parametrize("eps", [1e-3, 1e-4, 1e-6])
def test_gradients_with_a_tolerance_err_within_a_thirtieth_of_it(solver_type, eps):
    rng = np.random.default_rng(8)
    target, source, weight = rng.random((20000, 3)), rng.random((20000, 3)), rng.random(20000)
    solver = pyzorlo.zorlod3()
    solver.set_solver_type(solver_type)
    solver.set_tolerance(eps)
    grad = np.zeros((20000, 3))
    solver.solve(target, weight, source, np.zeros(20000), grad=grad)
    exact = direct_gradient(target[:300], weight, source, inverse_distance_gradient)
    assert eps / 30 <= relative_error(grad[:300], exact) <= eps, solver.get_poly_ord()


def test_estimate_error_of_sums_and_gradients(case):
    target, weight, source = case.points(500), positive_weights(case, 400), case.points(400)
    solver = configured(case, "fmm", poly_ord=3)
    ans, grad = case.sentinel(500), np.zeros((500, case.dim), case.dtype)
    solver.solve(target, weight, source, ans, grad=grad)
    sums_error, gradients_error = solver.estimate_error(target, weight, source, ans, samples=500,
                                                        grad=grad)
    assert sums_error == solver.estimate_error(target, weight, source, ans, samples=500)
    exact = direct_gradient(target, weight, source, inverse_distance_gradient)
    assert gradients_error == pytest.approx(relative_error(grad, exact), rel=1e-3, abs=1e-6)
    with pytest.raises(RuntimeError, match="grad shape"):
        solver.estimate_error(target, weight, source, ans, grad=grad[1:])


# --- the far field's gradient -----------------------------------------------------------

def uniform_sums_and_gradients(rng, count, dtype, targets=None):
    """Points, weights and the float64 sums and gradients at `targets` (the
    points themselves when None, each leaving itself out)."""
    source, weight = rng.random((count, 3)), rng.uniform(0.5, 1.5, count)
    target = source if targets is None else targets
    r = target[:, None, :] - source[None, :, :]
    r2 = (r * r).sum(-1)
    r2[r2 == 0] = np.inf
    inverse = 1 / np.sqrt(r2)
    sums = inverse @ weight
    grads = -np.einsum("ijk,ij,j->ik", r, inverse ** 3, weight)
    return target.astype(dtype), source.astype(dtype), weight.astype(dtype), sums, grads


# The far field's gradient was the local interpolant differentiated at the
# targets: 50-90 times the sums' error at these orders.
@pytest.mark.parametrize("solver_type", ["fmm", "adaptive_fmm"])
@pytest.mark.parametrize("poly_ord", [3, 4, 5])
def test_gradients_err_about_as_much_as_the_sums(solver_type, poly_ord):
    target, source, weight, sums, grads = uniform_sums_and_gradients(
        np.random.default_rng(3), 4000, np.float64)
    solver = pyzorlo.zorlod3()
    solver.set_solver_type(solver_type)
    solver.set_poly_ord(poly_ord)
    solver.set_skip_coincident(1)
    ans, grad = np.zeros(4000), np.zeros((4000, 3))
    solver.solve(target, weight, source, ans, grad=grad)
    sums_error = relative_error(ans, sums)
    assert 0 < sums_error < 10.0 * 6.0 ** -poly_ord
    assert relative_error(grad, grads) < 25 * sums_error


# float32 gradients of "fmm" and "adaptive_fmm" were 7 times the float32
# direct sum's error at an order whose interpolation errs below float32
# rounding.
@pytest.mark.parametrize("solver_type", ["fmm", "adaptive_fmm"])
def test_float32_gradients_err_as_the_direct_sum(solver_type):
    rng = np.random.default_rng(3)
    checked = rng.random((400, 3))
    _, source, weight, _, grads = uniform_sums_and_gradients(rng, 20000, np.float64,
                                                             targets=checked)
    # Targets all over the cube, so that the far field reaches the checked ones
    # through every level.
    target = np.concatenate([checked, rng.random((20000, 3))]).astype(np.float32)
    source, weight = source.astype(np.float32), weight.astype(np.float32)
    errors = {}
    for name in ("exact", solver_type):
        solver = pyzorlo.zorlof3()
        solver.set_solver_type(name)
        solver.set_poly_ord(6)
        grad = np.zeros((len(target), 3), np.float32)
        solver.solve(target, weight, source, np.zeros(len(target), np.float32), grad=grad)
        errors[name] = relative_error(grad[:400], grads)
    assert errors[solver_type] < 2 * errors["exact"], errors
