"""The direct solvers against NumPy, and the conversions of their input:
dtypes, lists, strides of the inputs and of `ans`."""
import numpy as np
import pytest

import pyzorlo
from conftest import CLASSES, Case, direct_sum, tolerance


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
