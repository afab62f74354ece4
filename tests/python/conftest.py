"""Shared helpers of the Python tests: the six classes and random inputs."""
import numpy as np
import pytest

import pyzorlo


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "serial: times the process against the clock; run alone, not beside other tests")

# (class name, dtype, dimension) in registration order.
CLASSES = [
    ("zorlod1", np.float64, 1),
    ("zorlof1", np.float32, 1),
    ("zorlod2", np.float64, 2),
    ("zorlof2", np.float32, 2),
    ("zorlod3", np.float64, 3),
    ("zorlof3", np.float32, 3),
]


class Case:
    """One class under test with a seeded generator of inputs in its dtype."""

    def __init__(self, name, dtype, dim):
        self.name, self.dtype, self.dim = name, dtype, dim
        self.cls = getattr(pyzorlo, name)
        self.rng = np.random.default_rng(1234)

    def __repr__(self):
        return self.name

    def solver(self, solver_type="exact"):
        solver = self.cls()
        solver.set_solver_type(solver_type)
        return solver

    def points(self, count):
        return self.rng.random((count, self.dim)).astype(self.dtype)

    def weights(self, count):
        return self.rng.uniform(-1.0, 1.0, count).astype(self.dtype)

    def problem(self, m=7, n=5):
        """Targets, weights, sources and an ans filled with a sentinel."""
        return self.points(m), self.weights(n), self.points(n), self.sentinel(m)

    def sentinel(self, count):
        return np.full(count, 7.0, dtype=self.dtype)


@pytest.fixture(params=CLASSES, ids=[name for name, _, _ in CLASSES])
def case(request):
    return Case(*request.param)


def direct_sum(target, weight, source, kernel=None):
    """The kernel sum in float64 with NumPy, default kernel 1/|x - y|."""
    t = np.asarray(target, dtype=np.float64)
    s = np.asarray(source, dtype=np.float64)
    r = t[:, None, :] - s[None, :, :]
    values = 1.0 / np.sqrt((r * r).sum(axis=2)) if kernel is None else kernel(r)
    return values @ np.asarray(weight, dtype=np.float64)


def tolerance(dtype):
    """Relative rounding allowed between a direct sum in dtype and one in float64."""
    return 1e-12 if dtype == np.float64 else 1e-5
