"""pyzorlo.dask on a LocalCluster of two worker processes: the same sums as
one in-process solve or kernel_sum, from NumPy and dask inputs, with source
chunks and with a lambda kernel; refusals before any task runs."""
import threading
import warnings

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

import pyzorlo  # noqa: E402
import pyzorlo.dask  # noqa: E402

# One cluster for the whole file: its tests stay on one test process.
pytestmark = pytest.mark.xdist_group("dask")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    with distributed.Client(cluster) as client:
        yield client
    cluster.close()


def relative_difference(a, b):
    return np.linalg.norm(np.asarray(a, float) - b) / np.linalg.norm(b)


def fmm(poly_ord=4):
    solver = pyzorlo.zorlod3()
    solver.set_solver_type("fmm")
    solver.set_poly_ord(poly_ord)
    solver.set_trans_sym_flag(1)
    return solver


@pytest.fixture(scope="module")
def problem():
    rng = np.random.default_rng(11)
    n = 20_000
    target, source, weight = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
    expected = np.zeros(n)
    fmm().solve(target, weight, source, expected)
    return target, weight, source, expected


@pytest.mark.parametrize("inputs", ["numpy", "dask"])
@pytest.mark.parametrize("source_chunk", [None, 7_000])
def test_distributed_sums_equal_one_solve(client, problem, inputs, source_chunk):
    target, weight, source, expected = problem
    if inputs == "dask":
        target, weight, source = (da.from_array(a, chunks=5_000) for a in (target, weight, source))
    result = pyzorlo.dask.solve(fmm(), target, weight, source, source_chunk=source_chunk)
    assert isinstance(result, da.Array)
    values = result.compute()
    assert values.shape == expected.shape
    # Each task builds the boxes of its own chunks: the same sums within the
    # solver's error (relative 1e-6 at poly_ord 4).
    assert relative_difference(values, expected) < 1e-5


@pytest.mark.parametrize("source_chunk", [None, 70_000])
def test_points_are_scattered_once_and_no_large_graph_is_sent(client, problem, source_chunk):
    # Every call at 2 * 10^5 points warned "Sending large graph of size 12 MiB":
    # the points and weights rode in the task graph.
    target, weight, source, expected = problem
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        values = pyzorlo.dask.solve(fmm(), target, weight, source,
                                    source_chunk=source_chunk).compute()
    assert not [w for w in caught if "large graph" in str(w.message)]
    assert relative_difference(values, expected) < 1e-5


def test_lambda_kernel_and_exact_solver_on_workers(client):
    rng = np.random.default_rng(12)
    target, source, weight = rng.random((3000, 2)), rng.random((2000, 2)), rng.random(2000)
    solver = pyzorlo.zorlof2()
    solver.set_fn_vectorized(lambda r: np.exp(-(r * r).sum(axis=1)))
    expected = np.zeros(3000, np.float32)
    solver.solve(target, weight, source, expected)
    values = pyzorlo.dask.solve(solver, target, weight, source, target_chunk=700,
                                source_chunk=900).compute()
    assert values.dtype == np.float32
    np.testing.assert_allclose(values, expected, rtol=1e-5)


def test_gradients_on_workers_equal_one_solve(client):
    rng = np.random.default_rng(13)
    target, source, weight = rng.random((3000, 2)), rng.random((2000, 2)), rng.random(2000)
    solver = pyzorlo.zorlod2()
    solver.set_fn_vectorized(lambda r: np.exp(-(r * r).sum(axis=1)))
    solver.set_gradient_vectorized(lambda r: -2 * r * np.exp(-(r * r).sum(axis=1))[:, None])
    expected, expected_grad = np.zeros(3000), np.zeros((3000, 2))
    solver.solve(target, weight, source, expected, grad=expected_grad)
    sums, grads = pyzorlo.dask.solve(solver, target, weight, source, source_chunk=900,
                                     gradient=True)
    assert isinstance(sums, da.Array) and isinstance(grads, da.Array)
    np.testing.assert_allclose(sums.compute(), expected, rtol=1e-12)
    np.testing.assert_allclose(grads.compute(), expected_grad, rtol=1e-10, atol=1e-12)
    solver.set_fn_vectorized(lambda r: np.ones(len(r)))
    with pytest.raises(ValueError, match="set_gradient"):
        pyzorlo.dask.solve(solver, target, weight, source, gradient=True)


def test_refusals_come_before_any_task(client):
    points = np.zeros((4, 3))
    lock = threading.Lock()
    solver = pyzorlo.zorlod3()
    solver.set_fn(lambda r: lock.locked() + 1.0)
    with pytest.raises(TypeError, match="cannot be sent to the workers"):
        pyzorlo.dask.solve(solver, points, np.ones(4), points)
    for chunk in (0, -1, 2.5):
        with pytest.raises(ValueError, match="target_chunk"):
            pyzorlo.dask.solve(pyzorlo.zorlod3(), points, np.ones(4), points, target_chunk=chunk)
        with pytest.raises(ValueError, match="source_chunk"):
            pyzorlo.dask.solve(pyzorlo.zorlod3(), points, np.ones(4), points, source_chunk=chunk)
    # Shapes are judged as solve judges them.
    for target, weight, message in ((points, np.ones(3), "^source num 4 is different from "
                                                         "source_weight num 3$"),
                                    (np.zeros((4, 2)), np.ones(4), "^target dimension must be 3 but 2$"),
                                    (np.zeros(4), np.ones(4), "^target shape must be 2 but 1$")):
        with pytest.raises(RuntimeError, match=message):
            pyzorlo.dask.solve(pyzorlo.zorlod3(), target, weight, points)
        with pytest.raises(RuntimeError, match=message):
            pyzorlo.zorlod3().solve(target, weight, points, np.zeros(len(target)))


def gauss(r):
    return np.exp(-(r * r).sum(axis=1) / 0.1)


def gauss_gradient(r):
    return (-2 / 0.1) * r * gauss(r)[:, None]


@pytest.fixture(scope="module")
def particles():
    rng = np.random.default_rng(14)
    return rng.random((20_000, 3)), rng.random(20_000)


def direct(targets, sources, weights):
    """The default kernel's sums in float64 by NumPy, coincident pairs left out."""
    r = targets[:, None, :] - sources[None, :, :]
    distance = np.sqrt((r * r).sum(2))
    return np.where(distance > 0, 1 / np.where(distance > 0, distance, 1), 0) @ weights


def test_front_door_on_workers_has_kernel_sums_defaults_and_accuracy(client, particles):
    # pyzorlo.dask offered only solve, whose class object sums at poly_ord 1
    # by default: the README's example erred by 1.2e-3 where kernel_sum's
    # default tolerance gives 1e-6.
    points, weights = particles
    sums = pyzorlo.dask.kernel_sum(points, points, weights, method="adaptive_fmm")
    assert isinstance(sums, da.Array) and sums.shape == (20_000,) and sums.dtype == np.float64
    sample = slice(0, 300)
    exact = direct(points[sample], points, weights)
    assert relative_difference(sums.compute()[sample], exact) < 1e-6


FRONT_DOOR_CASES = [
    ("numpy", "numpy", dict(), np.float64),
    ("dask-source-chunks", "dask", dict(source_chunk=7_000, target_chunk=6_000), np.float64),
    ("gradients", "numpy", dict(gradient=True, source_chunk=9_000), np.float64),
    ("columns-float32", "dask", dict(columns=2, gradient=True, kernel=gauss,
                                     kernel_gradient=gauss_gradient, tolerance=1e-4),
     np.float32),
]


@pytest.mark.parametrize("inputs, keywords, dtype", [case[1:] for case in FRONT_DOOR_CASES],
                         ids=[case[0] for case in FRONT_DOOR_CASES])
def test_front_door_on_workers_equals_kernel_sum(client, particles, inputs, keywords, dtype):
    points, weights = particles
    points = points[:8_000].astype(dtype)
    weights = weights[:8_000]
    keywords = dict(keywords)
    if keywords.pop("columns", None):
        weights = np.stack([weights, -2 * weights], axis=1)
    chunks = {name: keywords.pop(name) for name in ("target_chunk", "source_chunk")
              if name in keywords}
    expected = pyzorlo.kernel_sum(points, points, weights, **keywords)
    given = (points, points, weights)
    if inputs == "dask":
        given = tuple(da.from_array(a, chunks=2_500) for a in given)
    result = pyzorlo.dask.kernel_sum(*given, **keywords, **chunks)
    bound = 1e-5 if dtype == np.float32 else 1e-8
    for values, wanted in zip(result if keywords.get("gradient") else (result,),
                              expected if keywords.get("gradient") else (expected,)):
        assert values.shape == wanted.shape and values.dtype == wanted.dtype
        assert relative_difference(values.compute(), wanted) < bound


def test_front_door_on_workers_with_no_points_gives_empty_arrays(client):
    some = np.random.default_rng(0).random((4, 2))
    sums, gradients = pyzorlo.dask.kernel_sum(some[:0], some, gradient=True)
    assert sums.compute().shape == (0,) and gradients.compute().shape == (0, 2)
    assert np.array_equal(pyzorlo.dask.kernel_sum(some, some[:0]).compute(), np.zeros(4))


FRONT_DOOR_REFUSALS = [
    ("gradient", dict(gradient="no"), TypeError, r"^gradient must be True or False, not 'no'$"),
    ("two-point-kernel", dict(kernel=lambda x, y: x[:, 0]), TypeError, r"takes two points"),
    ("method", dict(method="FMM"), ValueError, r"^unknown method 'FMM'"),
    ("targets-shape", dict(targets=np.zeros((5, 4))), ValueError, r"^targets must have shape"),
    ("dask-targets-shape", dict(targets=da.zeros((5, 4), chunks=2)), ValueError,
     r"^targets must have shape .*got shape \(5, 4\)$"),
    ("dask-sources-dtype", dict(sources=da.zeros((5, 3), dtype=complex, chunks=2)), TypeError,
     r"^sources must be an array of real numbers, not of dtype complex128$"),
    ("targets-nan", dict(targets=np.full((5, 3), np.nan)), ValueError, r"^targets must be finite"),
    ("weights", dict(weights=np.ones(4)), ValueError, r"^weights must have shape \(N,\) or"),
    ("dask-weights", dict(weights=da.ones((5, 1, 1), chunks=2)), ValueError, r"^weights must"),
    ("chunk", dict(target_chunk=0), ValueError, r"^target_chunk must be a whole number"),
    ("unsendable", dict(kernel=lambda r, lock=threading.Lock(): gauss(r)), TypeError,
     r"cannot be sent to the workers"),
]


@pytest.mark.parametrize("arguments, error, message", [case[1:] for case in FRONT_DOOR_REFUSALS],
                         ids=[case[0] for case in FRONT_DOOR_REFUSALS])
def test_front_door_refusals_come_before_any_task(client, arguments, error, message):
    given = dict(targets=np.zeros((5, 3)), sources=np.ones((5, 3)), weights=np.ones(5))
    given.update(arguments)
    with pytest.raises(error, match=message):
        pyzorlo.dask.kernel_sum(given.pop("targets"), given.pop("sources"), **given)


def test_import_pyzorlo_does_not_import_dask():
    import subprocess
    import sys
    code = "import sys, pyzorlo; print('dask' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_import_without_dask_names_the_extra():
    import subprocess
    import sys
    code = ("import sys\n"
            "for name in ('dask', 'dask.array', 'cloudpickle'):\n"
            "    sys.modules[name] = None\n"
            "try:\n"
            "    import pyzorlo.dask\n"
            "except ImportError as error:\n"
            "    print(error)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "pyzorlo[dask]" in out.stdout, out.stdout + out.stderr
