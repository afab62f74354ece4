"""Solver objects pickle and copy: settings, timing record and kernel travel,
and the copy solves exactly as the original."""
import copy
import pickle

import numpy as np
import pytest


def gaussian(r):
    return float(np.exp(-sum(x * x for x in r)))


def product(x, y):
    return 1.0 + x[0] * y[0]


def gaussian_columns(r):
    return np.exp(-(r * r).sum(axis=1))


KERNELS = {
    "default": None,
    "one-point": ("set_fn", gaussian),
    "two-point": ("set_fn", product),
    "vectorized": ("set_fn_vectorized", gaussian_columns),
}


@pytest.mark.parametrize("kernel", list(KERNELS))
@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
def test_copies_keep_settings_kernel_and_results(case, kernel, how):
    solver = case.solver("fmm")
    solver.set_poly_ord(3)
    solver.set_Depth(3)
    solver.set_nrn_N(6)
    solver.set_trans_sym_flag(1)
    solver.set_num_threads(2)
    solver.set_leaf_size(17)
    if KERNELS[kernel] is not None:
        setter, f = KERNELS[kernel]
        getattr(solver, setter)(f)
    target, weight, source = case.points(80), case.weights(60), case.points(60)
    expected = case.sentinel(80)
    solver.solve(target, weight, source, expected)

    twin = pickle.loads(pickle.dumps(solver)) if how == "pickle" else copy.deepcopy(solver)
    assert type(twin) is type(solver)
    assert (twin.get_solver_type(), twin.get_poly_ord(), twin.get_Depth(), twin.get_nrn_N(),
            twin.get_trans_sym_flag(), twin.get_num_threads(),
            twin.get_leaf_size()) == ("fmm", 3, 3, 6, 1, 2, 17)
    assert twin.get_times() == solver.get_times()
    ans = case.sentinel(80)
    twin.solve(target, weight, source, ans)
    np.testing.assert_array_equal(ans, expected, err_msg="{} {} {}".format(case, kernel, how))
    # The copy is independent of the original.
    twin.set_poly_ord(1)
    assert solver.get_poly_ord() == 3


def test_empty_kernel_travels_as_empty(case):
    solver = case.solver()
    solver.set_fn(None)
    twin = pickle.loads(pickle.dumps(solver))
    with pytest.raises(RuntimeError):
        twin.solve(case.points(3), case.points(2), case.sentinel(3))


def test_a_kernel_pickle_cannot_store_is_refused_when_pickling(case):
    solver = case.solver()
    solver.set_fn(lambda r: 1.0)
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        pickle.dumps(solver)
