"""The arrays handed to solve: shape checks and their order, empty inputs, and
the `ans` arrays refused before any kernel call."""
import numpy as np
import pytest

import pyzorlo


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
