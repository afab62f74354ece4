"""The built-in kernel families by name (kernel="gaussian", kernel_params=...,
and the classes' set_kernel): their sums and gradients against float64 NumPy
direct sums for every solver type, their errors, and their round trips."""
import pickle

import numpy as np
import pytest

import pyzorlo
from pyzorlo._front_door import METHODS


def _matern(a, polynomial):
    return lambda r: polynomial(a * r) * np.exp(-a * r)


# name: (parameters, K(r), dK/dr / r, so that grad_x K = that * (x - y))
FAMILIES = {
    "inverse_distance": ({}, lambda r: 1 / r, lambda r: -1 / r**3),
    "log": ({}, lambda r: -np.log(r), lambda r: -1 / r**2),
    "softened": ({"epsilon": 0.05}, lambda r: 1 / np.sqrt(r**2 + 0.05**2),
                 lambda r: -(r**2 + 0.05**2) ** -1.5),
    "yukawa": ({"kappa": 2.0}, lambda r: np.exp(-2 * r) / r,
               lambda r: -np.exp(-2 * r) * (2 * r + 1) / r**3),
    "gaussian": ({"sigma": 0.5}, lambda r: np.exp(-r**2 / 0.25),
                 lambda r: -2 / 0.25 * np.exp(-r**2 / 0.25)),
    "multiquadric": ({"c": 0.3}, lambda r: np.sqrt(r**2 + 0.09),
                     lambda r: 1 / np.sqrt(r**2 + 0.09)),
    "inverse_multiquadric": ({"c": 0.3}, lambda r: 1 / np.sqrt(r**2 + 0.09),
                             lambda r: -(r**2 + 0.09) ** -1.5),
    "matern12": ({"length_scale": 0.5}, lambda r: np.exp(-r / 0.5),
                 lambda r: -np.exp(-r / 0.5) / (0.5 * r)),
    "matern32": ({"length_scale": 0.5}, _matern(np.sqrt(3) / 0.5, lambda s: 1 + s),
                 lambda r: -(np.sqrt(3) / 0.5) ** 2 * np.exp(-np.sqrt(3) / 0.5 * r)),
    "matern52": ({"length_scale": 0.5}, _matern(np.sqrt(5) / 0.5, lambda s: 1 + s + s * s / 3),
                 lambda r: -(5 / 0.25) / 3 * (1 + np.sqrt(5) / 0.5 * r)
                 * np.exp(-np.sqrt(5) / 0.5 * r)),
    "thin_plate": ({}, lambda r: r**2 * np.log(r), lambda r: 2 * np.log(r) + 1),
}


def _points(dim, dtype, seed):
    rng = np.random.default_rng(seed)
    return (rng.random((300, dim)).astype(dtype), rng.random((350, dim)).astype(dtype),
            rng.random(350).astype(dtype) + 0.5)


def _reference(name, targets, sources, weights):
    """float64 direct sums and gradients."""
    _, value, slope = FAMILIES[name]
    x, y, w = (np.asarray(a, np.float64) for a in (targets, sources, weights))
    d = x[:, None, :] - y[None, :, :]
    r = np.sqrt((d * d).sum(-1))
    return value(r) @ w, np.einsum("ij,ijk,j->ik", slope(r), d, w)


def _relative(result, reference):
    return np.linalg.norm(result - reference) / np.linalg.norm(reference)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("dim", [1, 2, 3])
@pytest.mark.parametrize("name", sorted(FAMILIES))
def test_sums_and_gradients_match_numpy(name, dim, dtype, method):
    targets, sources, weights = _points(dim, dtype, seed=dim)
    sums, gradients = pyzorlo.kernel_sum(targets, sources, weights, kernel=name,
                                         kernel_params=FAMILIES[name][0], gradient=True,
                                         method=method, tolerance=1e-6)
    assert sums.dtype == dtype and gradients.shape == (300, dim)
    reference, reference_gradients = _reference(name, targets, sources, weights)
    bound = 1e-4 if dtype == np.float32 else 1e-5
    assert _relative(sums, reference) < bound
    assert _relative(gradients, reference_gradients) < 10 * bound


@pytest.mark.parametrize("name", ["gaussian", "thin_plate", "yukawa"])
def test_plan_applies_the_sums_of_kernel_sum(name):
    targets, sources, weights = _points(2, np.float64, seed=7)
    plan = pyzorlo.kernel_plan(targets, sources, kernel=name, kernel_params=FAMILIES[name][0],
                               method="fmm")
    expected = pyzorlo.kernel_sum(targets, sources, weights, kernel=name,
                                  kernel_params=FAMILIES[name][0], method="fmm")
    np.testing.assert_allclose(plan.apply(weights), expected, rtol=1e-12)


@pytest.mark.parametrize("name, summed", [("gaussian", True), ("log", False),
                                          ("inverse_distance", False), ("thin_plate", True)])
def test_coincident_pairs_are_left_out_of_the_singular_kernels_only(name, summed):
    points = np.array([[0.0, 0.0], [1.0, 0.0]])
    sums = pyzorlo.kernel_sum(points, points, kernel=name, kernel_params=FAMILIES[name][0])
    off_diagonal = FAMILIES[name][1](np.float64(1.0))
    at_zero = 1.0 if name == "gaussian" else 0.0
    np.testing.assert_allclose(sums, off_diagonal + (at_zero if summed else 0.0), atol=1e-15)


@pytest.mark.parametrize("name, parameters, message", [
    ("gausian", {"sigma": 1.0},
     'unknown kernel "gausian"; the built-in kernels are inverse_distance, log, softened '
     "(epsilon), yukawa (kappa), gaussian (sigma), multiquadric (c), inverse_multiquadric (c), "
     "matern12 (length_scale), matern32 (length_scale), matern52 (length_scale), thin_plate"),
    ("gaussian", {},
     'kernel "gaussian" takes sigma, a positive number; sigma is missing'),
    ("gaussian", {"sigma": -1.0},
     'kernel "gaussian" takes sigma, a positive number, not sigma = -1'),
    ("softened", {"epsilon": float("inf")},
     'kernel "softened" takes epsilon, a positive number, not epsilon = inf'),
    ("yukawa", {"kappa": float("nan")},
     'kernel "yukawa" takes kappa, a positive number, not kappa = nan'),
    ("matern32", {"length_scale": 1.0, "sigma": 1.0},
     'kernel "matern32" takes length_scale, a positive number, not "sigma"'),
    ("log", {"c": 1.0}, 'kernel "log" takes no parameters, not "c"'),
])
def test_a_bad_name_or_parameter_is_a_value_error_naming_the_kernel(name, parameters, message):
    solver = pyzorlo.zorlod2()
    solver.set_kernel("gaussian", {"sigma": 0.5})
    with pytest.raises(ValueError) as caught:
        solver.set_kernel(name, parameters)
    assert str(caught.value) == message
    assert solver.__getstate__()["kernel_parameters"] == {"sigma": 0.5}
    with pytest.raises(ValueError) as caught:
        pyzorlo.kernel_sum(np.zeros((1, 2)), np.ones((1, 2)), kernel=name,
                           kernel_params=parameters)
    assert str(caught.value) == message


def test_front_door_refuses_parameters_without_a_builtin_kernel_and_a_second_gradient():
    points = np.ones((2, 2))
    with pytest.raises(ValueError, match="kernel_params is given without a built-in kernel"):
        pyzorlo.kernel_sum(points, points, kernel_params={"sigma": 1.0})
    with pytest.raises(ValueError, match="whose gradient is built in"):
        pyzorlo.kernel_sum(points, points, kernel="gaussian", kernel_params={"sigma": 1.0},
                           kernel_gradient=lambda r: r)
    with pytest.raises(TypeError, match="kernel_params must be a dict"):
        pyzorlo.kernel_sum(points, points, kernel="gaussian", kernel_params=[("sigma", 1.0)])


@pytest.mark.parametrize("cls", [pyzorlo.zorlof1, pyzorlo.zorlod3])
def test_set_kernel_survives_pickling_and_set_default_kernel_undoes_it(cls):
    dim = 1 if cls is pyzorlo.zorlof1 else 3
    dtype = np.float32 if cls is pyzorlo.zorlof1 else np.float64
    targets, sources, weights = _points(dim, dtype, seed=3)
    solver = cls()
    solver.set_kernel("matern52", {"length_scale": 0.25})
    copy = pickle.loads(pickle.dumps(solver))
    first, second = np.zeros(300, dtype), np.zeros(300, dtype)
    solver.solve(targets, weights, sources, first)
    copy.solve(targets, weights, sources, second)
    np.testing.assert_array_equal(first, second)
    assert copy.__getstate__()["kernel_form"] == "set_kernel"
    copy.set_default_kernel()
    assert copy.__getstate__()["kernel_form"] == "default"
