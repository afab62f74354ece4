"""The module's surface: classes, signatures, shape checks, array conversion,
Python kernels and how their errors travel back."""
import functools
import gc
import pathlib
import re
import types
import weakref

import numpy as np
import pytest

import pyzorlo
from conftest import CLASSES, Case

METHODS = ["__init__", "solve", "check_blas", "set_fn", "set_solver_type", "set_nrn_N",
           "set_poly_ord", "set_Depth", "set_trans_sym_flag"]


def signatures(method):
    """The rendered signatures of a method, one per overload, in order."""
    lines = method.__doc__.strip().splitlines()
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        return [line.split(". ", 1)[1] for line in lines[2:] if line]
    return lines


def direct_sum(target, weight, source, kernel=None):
    """The kernel sum in float64 with NumPy, default kernel 1/|x - y|."""
    t = np.asarray(target, dtype=np.float64)
    s = np.asarray(source, dtype=np.float64)
    r = t[:, None, :] - s[None, :, :]
    values = 1.0 / np.sqrt((r * r).sum(axis=2)) if kernel is None else kernel(r)
    return values @ np.asarray(weight, dtype=np.float64)


def tolerance(dtype):
    return 1e-12 if dtype == np.float64 else 1e-5


# --- registration and signatures -------------------------------------------------------

def test_module_registers_exactly_the_six_classes_in_order():
    # Submodules such as pyzorlo.dask appear once imported; they are not classes.
    # The front door follows the classes.
    names = [name for name, value in vars(pyzorlo).items()
             if not name.startswith("__") and not isinstance(value, types.ModuleType)]
    assert names[:6] == [name for name, _, _ in CLASSES]
    assert names[6:] == ["KernelPlan", "choose_method", "kernel_plan", "kernel_sum"]
    assert pyzorlo.__doc__ is None


def test_version_is_the_one_of_the_cmake_project():
    cmake_lists = pathlib.Path(__file__).parents[2] / "CMakeLists.txt"
    version = re.search(r"project\(zorlo VERSION ([0-9.]+)", cmake_lists.read_text()).group(1)
    assert pyzorlo.__version__ == version


def test_methods_are_registered_in_order(case):
    # pybind11 adds private members of its own (names starting with "_").
    # Further methods may follow the specified ones, never precede them.
    names = [name for name in vars(case.cls) if not name.startswith("_") or name == "__init__"]
    assert names[:len(METHODS)] == METHODS, case


def test_rendered_signatures(case):
    array = "numpy.ndarray[numpy.{}]".format(np.dtype(case.dtype).name)
    point = "Annotated[list[float], FixedSize({})]".format(case.dim)
    me = "self: pyzorlo." + case.name
    expected = {
        "__init__": ["__init__({}) -> None".format(me)],
        "solve": [
            "solve({}, arg0: {a}, arg1: {a}, arg2: {a}, arg3: {a}, *, grad: {a} = None) -> None"
            .format(me, a=array),
            "solve({}, arg0: {a}, arg1: {a}, arg2: {a}, *, grad: {a} = None) -> None".format(
                me, a=array),
        ],
        "check_blas": ["check_blas({}) -> bool".format(me)],
        "set_fn": [
            "set_fn({}, arg0: Callable[[{p}], float]) -> None".format(me, p=point),
            "set_fn({}, arg0: Callable[[{p}, {p}], float]) -> None".format(me, p=point),
        ],
        "set_solver_type": ["set_solver_type({}, arg0: str) -> None".format(me)],
    }
    for setter in ["set_nrn_N", "set_poly_ord", "set_Depth", "set_trans_sym_flag"]:
        expected[setter] = ["{}({}, arg0: int) -> None".format(setter, me)]
    for name in METHODS:
        assert signatures(getattr(case.cls, name)) == expected[name], (case, name)


def test_literal_signature_of_zorlod3():
    assert signatures(pyzorlo.zorlod3.solve)[0] == (
        "solve(self: pyzorlo.zorlod3, arg0: numpy.ndarray[numpy.float64], "
        "arg1: numpy.ndarray[numpy.float64], arg2: numpy.ndarray[numpy.float64], "
        "arg3: numpy.ndarray[numpy.float64], *, grad: numpy.ndarray[numpy.float64] = None) -> None")
    assert signatures(pyzorlo.zorlof1.set_fn)[1] == (
        "set_fn(self: pyzorlo.zorlof1, arg0: Callable[[Annotated[list[float], FixedSize(1)], "
        "Annotated[list[float], FixedSize(1)]], float]) -> None")


def test_check_blas_is_false(case):
    assert case.cls().check_blas() is False


def test_int_parameters_must_fit_32_bits(case):
    solver = case.cls()
    solver.set_leaf_size(2**31 - 1)
    with pytest.raises(TypeError):
        solver.set_nrn_N(2**31)


# --- shape checks -----------------------------------------------------------------------

@pytest.mark.parametrize("name, target, weight, source, ans, message", [
    ("zorlod1", (5,), (3,), (3, 1), (5,), "target shape must be 2 but 1"),
    ("zorlod3", (5, 2), (3,), (3, 3), (5,), "target dimension must be 3 but 2"),
    ("zorlof2", (5, 2), (3,), (3, 2), (4,), "ans num 4 is different from target num 5"),
    ("zorlod2", (5, 2), (3, 1), (3, 2), (5,), "source_weight shape must be 1 but 2"),
    ("zorlof3", (5, 3), (2,), (3, 3), (5,), "source num 3 is different from source_weight num 2"),
    ("zorlof1", (5, 1), (3,), (3,), (5,), "source shape must be 2 but 1"),
    ("zorlod1", (5, 1), (3,), (3, 1), (5, 1), "ans shape must be 1 but 2"),
    ("zorlod2", (5, 2), (3,), (3, 3), (5,), "source dimension must be 2 but 3"),
    ("zorlod3", (5, 3, 1), (3,), (3, 3), (5,), "target shape must be 2 but 3"),
])
def test_shape_error_messages(name, target, weight, source, ans, message):
    cls = getattr(pyzorlo, name)
    dtype = np.float64 if name[5] == "d" else np.float32
    out = np.full(ans, 7.0, dtype=dtype)
    with pytest.raises(RuntimeError) as error:
        cls().solve(np.ones(target, dtype), np.ones(weight, dtype), np.ones(source, dtype), out)
    assert str(error.value) == message
    assert (out == 7.0).all()


# Each check in order: (message, how to break it). With several broken at
# once, only the first broken one in this order is reported.
FOUR_ARRAY_CHECKS = [
    ("target shape must be 2 but 1", lambda a, m, n, d: a.update(target=np.ones(m))),
    ("source_weight shape must be 1 but 2", lambda a, m, n, d: a.update(weight=np.ones((n, 1)))),
    ("source shape must be 2 but 3", lambda a, m, n, d: a.update(source=np.ones((n, d, 1)))),
    ("ans shape must be 1 but 0", lambda a, m, n, d: a.update(ans=np.array(7.0))),
    ("target dimension must be {d} but {d1}", lambda a, m, n, d: a.update(target=np.ones((m, d + 1)))),
    ("source dimension must be {d} but {d1}", lambda a, m, n, d: a.update(source=np.ones((n, d + 1)))),
    ("ans num {m1} is different from target num {m}", lambda a, m, n, d: a.update(ans=np.ones(m - 1))),
    ("source num {n} is different from source_weight num {n1}",
     lambda a, m, n, d: a.update(weight=np.ones(n - 1))),
]
THREE_ARRAY_CHECKS = [check for check in FOUR_ARRAY_CHECKS if "source_weight" not in check[0]]


@pytest.mark.parametrize("form", ["four-array", "three-array"])
def test_only_the_first_failing_check_is_reported(case, form):
    checks = FOUR_ARRAY_CHECKS if form == "four-array" else THREE_ARRAY_CHECKS
    m, n, d = 6, 4, case.dim
    for first in range(len(checks)):
        arrays = dict(target=np.ones((m, d)), weight=np.ones(n), source=np.ones((n, d)),
                      ans=np.ones(m))
        # Later breaks first, so that an earlier one wins where two touch one array.
        for _, breaks in reversed(checks[first:]):
            breaks(arrays, m, n, d)
        arrays["ans"] = arrays["ans"].astype(case.dtype)
        args = [arrays["target"], arrays["source"], arrays["ans"]]
        if form == "four-array":
            args.insert(1, arrays["weight"])
        with pytest.raises(RuntimeError) as error:
            case.cls().solve(*args)
        expected = checks[first][0].format(m=m, m1=m - 1, n=n, n1=n - 1, d=d, d1=d + 1)
        assert str(error.value) == expected, (case, form, first)


def test_zero_targets_leave_ans_empty_and_call_no_kernel(case):
    calls = []
    solver = case.solver()
    solver.set_fn(lambda r: calls.append(r) or 1.0)
    ans = np.empty(0, dtype=case.dtype)
    solver.solve(np.empty((0, case.dim), case.dtype), case.weights(3), case.points(3), ans)
    solver.solve(np.empty((0, case.dim), case.dtype), case.points(3), ans)
    assert ans.shape == (0,) and calls == []


@pytest.mark.parametrize("solver_type", ["exact", "exact_matvec"])
def test_zero_sources_give_zeros(case, solver_type):
    target, _, _, ans = case.problem(m=4)
    no_source = np.empty((0, case.dim), case.dtype)
    case.solver(solver_type).solve(target, np.empty(0, case.dtype), no_source, ans)
    assert (ans == 0).all()
    ans[:] = 7.0
    case.solver(solver_type).solve(target, no_source, ans)
    assert (ans == 0).all()


# --- results and conversions ------------------------------------------------------------

@pytest.mark.parametrize("solver_type", ["exact", "exact_matvec"])
def test_direct_solvers_match_numpy(case, solver_type):
    target, weight, source, ans = case.problem(m=9, n=11)
    case.solver(solver_type).solve(target, weight, source, ans)
    np.testing.assert_allclose(ans, direct_sum(target, weight, source),
                               rtol=tolerance(case.dtype), err_msg=repr(case))


@pytest.mark.parametrize("solver_type", ["exact", "exact_matvec"])
def test_three_arrays_equal_four_arrays_with_unit_weights(case, solver_type):
    target, _, source, three = case.problem(m=8, n=6)
    four = case.sentinel(8)
    solver = case.solver(solver_type)
    solver.solve(target, np.ones(6, case.dtype), source, four)
    solver.solve(target, source, three)
    np.testing.assert_array_equal(three, four, err_msg=repr(case))


def test_exact_and_exact_matvec_are_bit_identical(case):
    target, weight, source, exact = case.problem(m=13, n=17)
    matvec = case.sentinel(13)
    case.solver("exact").solve(target, weight, source, exact)
    case.solver("exact_matvec").solve(target, weight, source, matvec)
    np.testing.assert_array_equal(exact, matvec, err_msg=repr(case))


@pytest.mark.parametrize("name, dtype, dim", [c for c in CLASSES if c[1] == np.float32])
def test_float64_and_list_inputs_are_converted_for_float_classes(name, dtype, dim):
    case = Case(name, dtype, dim)
    target, weight, source = (case.rng.random((5, dim)), case.rng.random(4),
                              case.rng.random((4, dim)))
    converted = case.sentinel(5)
    case.solver().solve(target, weight, source, converted)
    expected = case.sentinel(5)
    case.solver().solve(target.astype(dtype), weight.astype(dtype), source.astype(dtype),
                        expected)
    np.testing.assert_array_equal(converted, expected)
    from_lists = case.sentinel(5)
    case.solver().solve(target.tolist(), weight.tolist(), source.tolist(), from_lists)
    np.testing.assert_array_equal(from_lists, expected)


def test_unconvertible_input_is_a_type_error():
    with pytest.raises(TypeError, match="incompatible"):
        pyzorlo.zorlod1().solve([["a"]], [1.0], [[0.0]], np.zeros(1))


def test_non_contiguous_inputs_are_read_through_their_strides(case):
    target, weight, source, expected = case.problem(m=6, n=5)
    case.solver().solve(target, weight, source, expected)
    views = [
        (np.asfortranarray(target), weight, np.asfortranarray(source)),
        (np.repeat(target, 2, axis=0)[::2], np.repeat(weight, 2)[::2],
         np.repeat(source, 2, axis=0)[::2]),
        (np.ascontiguousarray(target.T).T, np.ascontiguousarray(weight[::-1])[::-1],
         np.ascontiguousarray(source[::-1, ::-1])[::-1, ::-1]),
        (np.repeat(target, 2, axis=1)[:, ::2], weight, np.repeat(source, 3, axis=1)[:, ::3]),
    ]
    for index, (t, w, s) in enumerate(views):
        ans = case.sentinel(6)
        case.solver().solve(t, w, s, ans)
        np.testing.assert_array_equal(ans, expected, err_msg="{} view {}".format(case, index))


@pytest.mark.parametrize("view", ["step 2", "reversed"])
def test_strided_ans_is_written_through_its_strides(case, view):
    target, weight, source, expected = case.problem(m=5, n=4)
    case.solver().solve(target, weight, source, expected)
    storage = np.full(10, 7.0, dtype=case.dtype)
    ans = storage[::2] if view == "step 2" else storage[:5][::-1]
    case.solver().solve(target, weight, source, ans)
    np.testing.assert_array_equal(ans, expected, err_msg=repr(case))
    untouched = storage[1::2] if view == "step 2" else storage[5:]
    assert (untouched == 7.0).all(), case


# --- ans must be the caller's own writable array of the class's dtype -------------------

def refused_outputs(case):
    other = np.float32 if case.dtype == np.float64 else np.float64
    read_only = case.sentinel(5)
    read_only.flags.writeable = False
    return [
        ("list", [7.0] * 5, TypeError, "ans must be a numpy.ndarray of"),
        ("None", None, TypeError, "ans must be a numpy.ndarray of"),
        ("other float dtype", np.full(5, 7.0, other), TypeError, "ans must have dtype"),
        ("int dtype", np.full(5, 7, np.int64), TypeError, "ans must have dtype"),
        ("byte-swapped", np.full(5, 7.0, np.dtype(case.dtype).newbyteorder()), TypeError,
         "ans must have dtype"),
        ("read-only", read_only, ValueError, "ans is read-only"),
    ]


def test_refused_ans_raises_before_any_kernel_call(case):
    calls = []
    solver = case.solver()
    solver.set_fn(lambda r: calls.append(r) or 1.0)
    target, weight, source, _ = case.problem(m=5, n=3)
    for label, ans, error, message in refused_outputs(case):
        before = list(ans) if ans is not None else None
        with pytest.raises(error, match=message):
            solver.solve(target, weight, source, ans)
        with pytest.raises(error, match=message):
            solver.solve(target, source, ans)
        assert (list(ans) if ans is not None else None) == before, (case, label)
    assert calls == [], case


def test_non_array_ans_is_refused_before_shape_checks(case):
    with pytest.raises(TypeError, match="ans must be a numpy.ndarray"):
        case.cls().solve(np.ones(3), np.ones(2), np.ones((2, case.dim)), [0.0] * 3)


def test_shape_checks_come_before_the_dtype_of_ans(case):
    wrong_dtype = np.zeros(3, np.int32)
    with pytest.raises(RuntimeError, match="^target shape must be 2 but 1$"):
        case.cls().solve(np.ones(3), np.ones(2), np.ones((2, case.dim)), wrong_dtype)
    with pytest.raises(RuntimeError, match="^ans num 3 is different from target num 4$"):
        case.cls().solve(np.ones((4, case.dim)), np.ones((2, case.dim)), wrong_dtype)


def test_ans_made_read_only_by_the_kernel_is_not_written(case):
    # A kernel may change ans while the solve runs; its flags are read again before writing.
    target, weight, source, ans = case.problem(m=3, n=2)

    def freeze(r):
        ans.flags.writeable = False
        return 1.0

    solver = case.solver()
    solver.set_fn(freeze)
    with pytest.raises(ValueError, match="ans is read-only"):
        solver.solve(target, weight, source, ans)
    assert (ans == 7.0).all()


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


# --- fatal errors -----------------------------------------------------------------------

SOLVER_TYPES_NAMED = ('"exact", "exact_matvec", "nrnmm", "tree", "fmm", "adaptive_fmm"')


@pytest.mark.parametrize("typo", ["FMM", "", "fmm ", "adaptive"])
def test_unknown_solver_type_raises_and_keeps_the_previous_type(case, typo):
    # A misspelt type was stored and the next solve ended the interpreter.
    solver = case.solver("tree")
    with pytest.raises(ValueError) as raised:
        solver.set_solver_type(typo)
    assert str(raised.value) == 'unknown solver type "{}"; the solver types are {}'.format(
        typo, SOLVER_TYPES_NAMED)
    assert solver.get_solver_type() == "tree"
    target, weight, source, ans = case.problem()
    solver.solve(target, weight, source, ans)
    state = solver.__getstate__()
    state["solver_type"] = typo
    with pytest.raises(ValueError, match="unknown solver type"):
        case.cls().__setstate__(state)


# --- setters refuse what can never work --------------------------------------------------

def refused_settings(dim):
    """(setter, value, message) that no solve could ever use."""
    largest_depth = 30 // dim + 1
    rows = [("set_poly_ord", -1, r"^poly_ord \(-1\) must not be negative$"),
            ("set_poly_ord", -2**31, "must not be negative"),
            ("set_Depth", largest_depth + 1, r"^Depth \({}\) must lie in 1 \.\. {} for D = {}$"
             .format(largest_depth + 1, largest_depth, dim))]
    if dim > 1:
        rows.append(("set_nrn_N", {2: 46341, 3: 1291}[dim], "must lie in 1 .. "))
    return rows


def test_setters_refuse_what_can_never_work_when_it_is_set(case):
    # set_poly_ord(-1) was stored and refused only at the next solve.
    solver = case.cls()
    before = {name: getattr(solver, "get_" + name[4:])() for name, _, _ in
              refused_settings(case.dim)}
    for setter, value, message in refused_settings(case.dim):
        with pytest.raises(ValueError, match=message):
            getattr(solver, setter)(value)
        assert getattr(solver, "get_" + setter[4:])() == before[setter], (case, setter)
    # Below 1 asks the solver to choose; the largest values still fit.
    for setter, value in [("set_Depth", 0), ("set_Depth", -5), ("set_nrn_N", -1),
                          ("set_Depth", 30 // case.dim + 1), ("set_poly_ord", 0)]:
        getattr(solver, setter)(value)
        assert getattr(solver, "get_" + setter[4:])() == value, (case, setter)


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


# --- the default kernel -------------------------------------------------------------------

@pytest.mark.parametrize("solver_type", ["exact", "fmm"])
def test_set_default_kernel_puts_back_the_inverse_distance(case, solver_type):
    target, weight, source, expected = case.problem(m=40, n=30)
    fresh = case.solver(solver_type)
    fresh.solve(target, weight, source, expected)
    for install in [lambda s: s.set_fn(lambda r: 2.0), lambda s: s.set_fn(None),
                    lambda s: s.set_fn_vectorized(lambda r: r[:, 0])]:
        solver = case.solver(solver_type)
        install(solver)
        solver.set_default_kernel()
        ans = case.sentinel(40)
        solver.solve(target, weight, source, ans)
        np.testing.assert_array_equal(ans, expected, err_msg=str(case))
        assert solver.__getstate__()["kernel_form"] == "default"


# --- instances made by __new__ alone -------------------------------------------------------

def calls_of_every_method(case, plan_class):
    """(name, arguments) of a call of every public method with valid arguments."""
    target, weight, source, ans = case.problem()
    state = case.cls().__getstate__()
    if plan_class:
        return {"apply": (weight,), "solve": (weight,), "as_linear_operator": ()}
    return {
        "solve": (target, weight, source, ans), "set_fn": (lambda r: 1.0,),
        "set_solver_type": ("fmm",), "set_nrn_N": (2,), "set_poly_ord": (3,),
        "set_Depth": (2,), "set_trans_sym_flag": (1,), "set_fn_vectorized": (lambda r: r[:, 0],),
        "set_gradient": (lambda r: r,), "set_gradient_vectorized": (lambda r: r,),
        "set_num_threads": (2,), "set_leaf_size": (4,), "set_tolerance": (1e-3,),
        "set_progress": (None,), "set_skip_coincident": (1,), "plan": (target, source),
        "estimate_error": (target, weight, source, ans), "__setstate__": (state,),
        "__getstate__": (), "__reduce__": ()}


@pytest.mark.parametrize("plan_class", [False, True], ids=["solver", "plan"])
def test_every_method_refuses_an_instance_made_by_new_alone(case, plan_class):
    # Such an instance handed its methods uninitialised memory: set_solver_type
    # wrote into it and crashed the interpreter.
    cls = type(case.cls().plan(case.points(2), case.points(2))) if plan_class else case.cls
    calls = calls_of_every_method(case, plan_class)
    names = [name for name in vars(cls) if not name.startswith("_") or name in calls]
    for name in names:
        unbuilt = cls.__new__(cls)
        with pytest.raises((TypeError, RuntimeError), match="__new__ without __init__"):
            member = getattr(unbuilt, name)
            if callable(member):
                member(*calls.get(name, ()))
