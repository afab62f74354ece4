"""Python kernels: their forms, the order of their calls, the conversion of
their results, exceptions that reach the caller unchanged, and kernels refused
when set."""
import functools
import gc
import weakref

import numpy as np
import pytest

from conftest import direct_sum, tolerance


# --- Python kernels ---------------------------------------------------------------------

def test_constant_kernel_gives_the_sum_of_the_weights(case):
    solver = case.solver()
    solver.set_fn(lambda r: 1.0)
    ans = case.sentinel(4)
    solver.solve(case.points(4), np.array([2, 3, -1.5], case.dtype), case.points(3), ans)
    assert (ans == 3.5).all(), case


@pytest.mark.parametrize("form", ["four-array", "three-array"])
@pytest.mark.parametrize("solver_type", ["exact", "exact_matvec"])
def test_direct_solvers_call_the_kernel_once_per_pair_target_major(case, form, solver_type):
    m, n = 4, 3
    target, weight, source, ans = case.problem(m, n)
    seen = []
    solver = case.solver(solver_type)
    solver.set_fn(lambda r: seen.append(r) or 1.0)
    solver.solve(*([target, weight, source, ans] if form == "four-array" else
                   [target, source, ans]))
    expected = [[float(target[i, k] - source[j, k]) for k in range(case.dim)]
                for i in range(m) for j in range(n)]
    assert len(seen) == m * n, case
    assert seen == expected, case
    assert all(type(r) is list and all(type(x) is float for x in r) for r in seen)


def test_two_point_kernel_receives_target_first(case):
    target, weight, source, ans = case.problem(m=4, n=3)
    pairs = []
    solver = case.solver()
    solver.set_fn(lambda x, y: pairs.append((x, y)) or x[0])
    solver.solve(target, weight, source, ans)
    assert pairs == [(target[i].tolist(), source[j].tolist()) for i in range(4) for j in range(3)]
    np.testing.assert_allclose(ans, target[:, 0] * weight.astype(np.float64).sum(),
                               rtol=tolerance(case.dtype))


@pytest.mark.parametrize("solver_type", ["exact", "exact_matvec"])
def test_one_point_and_two_point_kernels_agree_exactly(case, solver_type):
    target, weight, source, one = case.problem(m=6, n=5)
    two = case.sentinel(6)

    def f(r):
        return 1.0 / (1.0 + sum(x * x for x in r))

    def K(x, y):
        # The difference rounded to the class's precision, as the library forms it.
        return f([float(case.dtype(a) - case.dtype(b)) for a, b in zip(x, y)])

    solver = case.solver(solver_type)
    solver.set_fn(f)
    solver.solve(target, weight, source, one)
    solver.set_fn(K)
    solver.solve(target, weight, source, two)
    np.testing.assert_array_equal(one, two, err_msg=repr(case))
    np.testing.assert_allclose(
        one, direct_sum(target, weight, source, lambda r: 1.0 / (1.0 + (r * r).sum(axis=2))),
        rtol=tolerance(case.dtype))


class Pair:
    def __call__(self, x, y):
        return 2.0

    def method(self, x, y):
        return 2.0


def three(a, x, y):
    return 2.0


# A callable that needs exactly two positional arguments is a kernel K(x, y);
# every other callable is a kernel f(r).
@pytest.mark.parametrize("label, kernel, points", [
    ("lambda x, y", lambda x, y: 2.0, 2),
    ("two required and one optional", lambda x, y, eps=0.5: 2.0, 2),
    ("positional-only", eval("lambda x, y, /: 2.0"), 2),
    ("callable object", Pair(), 2),
    ("bound method", Pair().method, 2),
    ("partial", functools.partial(three, 0), 2),
    ("lambda r", lambda r: 1.0, 1),
    ("one required and one optional", lambda r, eps=0.5: 1.0, 1),
    ("*args", lambda *args: float(len(args)), 1),
    ("two and *args", lambda x, y, *args: 2.0, 2),
    ("one and *args", lambda x, *args: float(len(args) + 1), 1),
    ("keyword-only second", lambda x, *, y=0.0: 1.0, 1),
    ("builtin len", len, 1),
])
def test_set_fn_chooses_the_form_by_the_parameters(case, label, kernel, points):
    target, weight, source, ans = case.problem(m=3, n=4)
    solver = case.solver()
    solver.set_fn(kernel)
    solver.solve(target, source, ans)
    # A one-point kernel returns 1 (len returns D), a two-point kernel 2.
    per_pair = 2.0 if points == 2 else (case.dim if kernel is len else 1.0)
    assert (ans == 4 * per_pair).all(), (case, label)


def test_set_fn_refuses_a_non_callable(case):
    with pytest.raises(TypeError, match="incompatible"):
        case.cls().set_fn(3.0)


@pytest.mark.parametrize("solver_type", ["exact", "exact_matvec"])
@pytest.mark.parametrize("form", ["four-array", "three-array"])
def test_kernel_exception_reaches_the_caller_unchanged_and_ans_untouched(case, solver_type,
                                                                         form):
    class KernelFailure(Exception):
        pass

    failure = KernelFailure("kernel gave up")
    calls = []

    def kernel(x, y):
        calls.append(1)
        if len(calls) == 3:
            raise failure
        return 1.0

    target, weight, source, ans = case.problem(m=4, n=3)
    solver = case.solver(solver_type)
    solver.set_fn(kernel)
    with pytest.raises(KernelFailure) as error:
        solver.solve(*([target, weight, source, ans] if form == "four-array" else
                       [target, source, ans]))
    assert error.value is failure and str(error.value) == "kernel gave up"
    assert (ans == 7.0).all(), case
    assert len(calls) == 3
    # The object stays usable after the failed solve.
    solver.set_fn(lambda x, y: 1.0)
    solver.solve(target, weight, source, ans)
    np.testing.assert_allclose(ans, weight.astype(np.float64).sum(), rtol=tolerance(case.dtype))


def test_none_kernel_fails_at_the_first_evaluation(case):
    target, weight, source, ans = case.problem(m=3, n=2)
    solver = case.solver()
    solver.set_fn(None)
    with pytest.raises(RuntimeError, match=r"^bad_function_call: the solver has no kernel "
                                           r"\(set_fn\(None\)\); .* set_default_kernel\(\)$"):
        solver.solve(target, weight, source, ans)
    assert (ans == 7.0).all()
    empty = np.empty(0, case.dtype)
    solver.solve(np.empty((0, case.dim), case.dtype), weight, source, empty)


@pytest.mark.parametrize("value", ["1.0", None, [1.0], 1j])
def test_kernel_result_that_is_no_number_raises_runtime_error(case, value):
    target, weight, source, ans = case.problem(m=3, n=2)
    solver = case.solver()
    solver.set_fn(lambda r: value)
    with pytest.raises(RuntimeError, match="kernel given to set_fn returned a value of type"):
        solver.solve(target, weight, source, ans)
    assert (ans == 7.0).all()


class FloatRaising:
    """A kernel result whose conversion to float raises `error`."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error("from __float__")


# Regression: every exception raised while converting a kernel's result became
# RuntimeError, KeyboardInterrupt and MemoryError included.
@pytest.mark.parametrize("error, raised", [
    (TypeError, RuntimeError),
    (ValueError, RuntimeError),
    (OverflowError, RuntimeError),
    (KeyboardInterrupt, KeyboardInterrupt),
    (MemoryError, MemoryError),
    (SystemExit, SystemExit),
    (ZeroDivisionError, ZeroDivisionError),
    (KeyError, KeyError),
])
def test_only_conversion_failures_of_a_kernel_result_become_runtime_error(case, error, raised):
    target, weight, source, ans = case.problem(m=3, n=2)
    solver = case.solver()
    solver.set_fn(lambda r: FloatRaising(error))
    with pytest.raises(raised) as caught:
        solver.solve(target, weight, source, ans)
    if raised is RuntimeError:
        assert "FloatRaising, which cannot be converted to float" in str(caught.value)
    else:
        assert type(caught.value) is error and caught.value.args == ("from __float__",)
    assert (ans == 7.0).all()


class Halves:
    def __float__(self):
        return 0.5


@pytest.mark.parametrize("value", [2, np.float32(0.5), np.float64(0.5), Halves(), True])
def test_kernel_result_may_be_anything_convertible_to_float(case, value):
    target, _, source, ans = case.problem(m=3, n=2)
    solver = case.solver()
    solver.set_fn(lambda r: value)
    solver.solve(target, source, ans)
    assert (ans == 2 * float(value)).all(), (case, value)


def test_kernel_is_kept_by_the_solver_and_released_with_it(case):
    # Regression: the kernel's reference must be owned (not borrowed) and dropped again.
    class Kernel:
        def __call__(self, r):
            return 1.0

    kernel = Kernel()
    alive = weakref.ref(kernel)
    solver = case.solver()
    solver.set_fn(kernel)
    del kernel
    gc.collect()
    target, _, source, ans = case.problem(m=2, n=3)
    solver.solve(target, source, ans)
    assert (ans == 3.0).all() and alive() is not None
    solver.set_fn(lambda r: 0.0)
    gc.collect()
    assert alive() is None, case


def no_arguments():
    return 1.0


def three_points(x, y, z):
    return 1.0


def keyword_only(*, r):
    return 1.0


@pytest.mark.parametrize("setter", ["set_fn", "set_fn_vectorized"])
@pytest.mark.parametrize("kernel", [no_arguments, three_points, keyword_only, lambda: 0.0],
                         ids=["none", "three", "keyword-only", "lambda"])
def test_a_kernel_taking_neither_one_nor_two_points_is_refused_at_the_setter(case, setter,
                                                                             kernel):
    # Such a callable was accepted as f(r) and failed only inside the next solve.
    solver = case.cls()
    with pytest.raises(TypeError, match=r"^{} takes a kernel of one point f\(r\) or of two "
                                        r"points K\(x, y\); .* can be called with neither one "
                                        r"nor two arguments$".format(setter)):
        getattr(solver, setter)(kernel)
    assert solver.__getstate__()["kernel_form"] == "default"


@pytest.mark.parametrize("kernel", [lambda *points: 1.0, lambda r, scale=1.0: 1.0, max,
                                    functools.partial(three_points, None)],
                         ids=["varargs", "default", "builtin", "partial"])
def test_kernels_callable_with_one_or_two_points_are_accepted(case, kernel):
    solver = case.cls()
    solver.set_fn(kernel)
    solver.set_fn_vectorized(kernel)
