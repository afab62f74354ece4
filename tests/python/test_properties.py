"""Property tests: random classes, solvers, shapes, dtypes, memory layouts,
parameters and non-finite values, each solve run in a child process. Every
case must end in one of two ways: finite sums that agree with the direct sum
within the accuracy the parameters give, or the documented exception with
ans untouched. A crash, a fatal exit or a hang of the child fails the case.

Run with -s to see the summary of the cases tried."""
import collections
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import CLASSES
from solve_client import Worker, WorkerDied

SOLVERS = ["exact", "exact_matvec", "nrnmm", "tree", "fmm", "adaptive_fmm"]
FAST = ("nrnmm", "tree", "fmm", "adaptive_fmm")
SHAPES = ["uniform", "identical", "line", "plane", "clusters", "lattice", "same_as_targets"]
NON_FINITE = [None, "target_nan", "source_inf", "target_neg_inf", "weight_nan", "weight_inf",
              "overflow_to_float32"]
INT_MAX = 2**31 - 1

# Work and memory a case may take: kernel evaluations plus dense flops, and
# bytes of box weights; larger cases belong in test_extremes.py.
WORK_BUDGET = 3e7
PYTHON_KERNEL_BUDGET = 3e4
MEMORY_BUDGET = 50e6

SENTINEL = 7.0
SUMMARY = collections.Counter()


def largest_depth(dim):
    return 30 // dim + 1


def largest_grid(dim):
    return {1: INT_MAX, 2: 46340, 3: 1290}[dim]


def default_depth(dim, m):
    if m < 2:
        return 1
    return max(1, int(math.log(m) / dim) + 1)


def default_grid(dim, n):
    return int(n ** (1.0 / (2 * dim)) * math.sqrt(3)) + 1


def effective(case):
    """Depth and nrn_N as the solver will use them."""
    depth = case["params"]["Depth"]
    grid = case["params"]["nrn_N"]
    if depth <= 0:
        depth = default_depth(case["dim"], case["m"])
    if grid <= 0:
        grid = default_grid(case["dim"], case["n"])
    return depth, grid


def setting_refused(case):
    """Whether a setter refuses a parameter of the case, one that no solve could use."""
    params, dim = case["params"], case["dim"]
    return (params["poly_ord"] < 0 or params["Depth"] > largest_depth(dim)
            or params["nrn_N"] > largest_grid(dim))


def parameters_refused(case):
    """Whether the fast solver of the case must refuse its parameters."""
    depth, grid = effective(case)
    dim, solver = case["dim"], case["solver"]
    if case["params"]["poly_ord"] < 0:
        return True
    if solver == "adaptive_fmm":
        return False
    if solver in ("tree", "fmm"):
        return not 1 <= depth <= largest_depth(dim)
    return not 1 <= grid <= largest_grid(dim)


def cost(case):
    """Estimated (work, bytes) of a case whose parameters are accepted."""
    dim, m, n, solver = case["dim"], case["m"], case["n"], case["solver"]
    if solver in ("exact", "exact_matvec") or m == 0 or n == 0:
        return m * n, 8 * m * n
    nodes = (case["params"]["poly_ord"] + 1) ** dim
    if solver == "adaptive_fmm":
        leaf = case["params"]["leaf_size"]
        if leaf <= 0:
            leaf = max(32, nodes)
        # Leaves of at most `leaf` points each; every box has at most
        # 6^D - 3^D translations of nodes^2 and the two transfer tables.
        boxes = 2 * (m + n) / leaf + 1
        work = m * n + boxes * (6**dim - 3**dim) * nodes * nodes + 2 * 2**dim * nodes**2
        return work, boxes * (16 * nodes + 100) + 16 * 2**dim * nodes**2
    depth, grid = effective(case)
    if solver == "nrnmm":
        boxes = grid**dim
        return m * (boxes * nodes + n) + n * nodes, boxes * (nodes * 8 * (dim + 2) + 100)
    boxes = sum(2 ** (level * dim) for level in range(depth))
    interactions = 6**dim - 3**dim
    work = m * n + n * nodes + boxes * nodes * (nodes ** (1.0 / dim)) * dim * 2**dim
    memory = boxes * (16 * nodes + 100)
    if solver == "tree":
        work += m * max(depth - 2, 0) * interactions * nodes
    else:
        work += m * nodes + boxes * interactions * nodes * nodes
        # Translation matrices, one per offset and level when shared.
        memory += 7**dim * nodes * nodes * 8 * max(depth - 2, 0)
    return work, memory


def fit_budget(case):
    """Lowers poly_ord, then the sizes, until an accepted case is cheap."""
    budget = PYTHON_KERNEL_BUDGET if case["kernel"] else WORK_BUDGET
    if case["solver"] in FAST and parameters_refused(case):
        return case
    while True:
        work, memory = cost(case)
        if work <= budget and memory <= MEMORY_BUDGET:
            return case
        if case["solver"] in FAST and case["params"]["poly_ord"] > 0:
            case["params"]["poly_ord"] -= 1
        elif case["solver"] in ("tree", "fmm") and effective(case)[0] > 1:
            case["params"]["Depth"] = effective(case)[0] - 1
        elif case["solver"] == "nrnmm" and effective(case)[1] > 1:
            case["params"]["nrn_N"] = max(1, effective(case)[1] // 2)
        else:
            case["m"], case["n"] = case["m"] // 2, case["n"] // 2


@st.composite
def cases(draw, dtype_of_class):
    name, dtype, dim = draw(st.sampled_from([c for c in CLASSES if c[1] is dtype_of_class]))
    solver = draw(st.sampled_from(SOLVERS))
    size = st.one_of(st.sampled_from([0, 1, 2, 3]), st.integers(0, 300))
    kernel = draw(st.sampled_from([None] * 6 + ["gauss1", "lorentz2", "raise_late",
                                                "not_a_number"]))
    case = {
        "cls": name, "dtype": np.dtype(dtype).name, "dim": dim, "solver": solver,
        "kernel": kernel, "m": draw(size), "n": draw(size),
        "target_shape": draw(st.sampled_from(SHAPES[:-1])),
        "source_shape": draw(st.sampled_from(SHAPES)),
        "scale": draw(st.sampled_from([1e-3, 1.0, 1e3])),
        "input_dtype": draw(st.sampled_from(["native", "float64", "float32", "int64"])),
        "non_finite": draw(st.sampled_from(NON_FINITE[:1] * 6 + NON_FINITE[1:])),
        "form": draw(st.sampled_from([3, 4])),
        "target_layout": draw(st.sampled_from(["C", "F", "step2", "list"])),
        "source_layout": draw(st.sampled_from(["C", "F", "step2"])),
        "weight_layout": draw(st.sampled_from(["C", "step2", "list"])),
        "ans_layout": draw(st.sampled_from(["C", "step2"])),
        "ans_dtype": draw(st.sampled_from([np.dtype(dtype).name] * 9 + ["float64", "float32"])),
        "repeat": draw(st.booleans()),
        "repeat_threads": draw(st.sampled_from([1, 2, 3])),
        "seed": draw(st.integers(0, 2**32 - 1)),
        "params": {
            "poly_ord": draw(st.one_of(st.integers(0, 8), st.sampled_from([-1, -7]))),
            "Depth": draw(st.one_of(st.integers(-1, largest_depth(dim) + 2),
                                    st.sampled_from([INT_MAX, -2**31]))),
            "nrn_N": draw(st.one_of(st.integers(-1, 40),
                                    st.sampled_from([largest_grid(dim), min(largest_grid(dim) + 1, INT_MAX),
                                                     INT_MAX, -2**31]))),
            "trans_sym_flag": draw(st.sampled_from([0, 1])),
            "num_threads": draw(st.sampled_from([1, 1, 2, 3])),
            "leaf_size": draw(st.one_of(st.integers(-1, 64),
                                        st.sampled_from([INT_MAX, -2**31]))),
            "skip_coincident": draw(st.sampled_from([0, 0, 1])),
        },
        # A plan of the solved case applied to this many weight columns (the
        # first being the solve's weights) in this memory layout.
        "plan_columns": draw(st.sampled_from([0, 0, 1, 3])),
        "plan_layout": draw(st.sampled_from(["C", "F", "step2"])),
    }
    if case["source_shape"] == "same_as_targets":
        case["n"] = case["m"]
    if case["kernel"] in ("raise_late", "not_a_number"):
        # The kernel counts its calls across solves, or fails when called.
        case["repeat"] = False
        case["plan_columns"] = 0
    return fit_budget(case)


def make_points(rng, shape, count, dim, scale):
    if shape == "identical":
        points = np.repeat(rng.random((1, dim)), count, axis=0)
    elif shape == "line":
        points = rng.random((count, 1)) * rng.normal(size=(1, dim)) + rng.random((1, dim))
    elif shape == "plane":
        points = rng.random((count, 2)) @ rng.normal(size=(2, dim)) + rng.random((1, dim))
    elif shape == "clusters":
        # A few clusters of extent 1e-6 spread over 1e6: twelve decades.
        centers = rng.random((3, dim)) * 1e6
        points = centers[rng.integers(0, 3, count)] + rng.random((count, dim)) * 1e-6
        return points
    elif shape == "lattice":
        points = rng.integers(0, 4, (count, dim)).astype(np.float64)
    else:
        points = rng.random((count, dim))
    return points * scale


def build_inputs(case):
    """target, weight, source as sent to solve, before their memory layouts."""
    rng = np.random.default_rng(case["seed"])
    dim, m, n = case["dim"], case["m"], case["n"]
    target = make_points(rng, case["target_shape"], m, dim, case["scale"])
    if case["source_shape"] == "same_as_targets":
        source = target.copy()
    else:
        source = make_points(rng, case["source_shape"], n, dim, case["scale"])
    weight = rng.uniform(-1.0, 1.0, n)
    non_finite = case["non_finite"]
    if non_finite == "target_nan" and m:
        target[rng.integers(m), rng.integers(dim)] = np.nan
    elif non_finite == "target_neg_inf" and m:
        target[rng.integers(m), rng.integers(dim)] = -np.inf
    elif non_finite == "source_inf" and n:
        source[rng.integers(n), rng.integers(dim)] = np.inf
    elif non_finite == "weight_nan" and n:
        weight[rng.integers(n)] = np.nan
    elif non_finite == "weight_inf" and n:
        weight[rng.integers(n)] = np.inf
    elif non_finite == "overflow_to_float32" and m:
        target[rng.integers(m), rng.integers(dim)] = 1e39
    input_dtype = case["input_dtype"]
    if input_dtype == "native":
        input_dtype = case["dtype"]
    if input_dtype == "int64":
        finite = lambda a: np.nan_to_num(a, nan=0.0, posinf=9e18, neginf=-9e18)
        target = np.round(finite(target)).astype(np.int64)
        source = np.round(finite(source)).astype(np.int64)
        weight = np.round(finite(weight * 4)).astype(np.int64)
        # The data hold no non-finite value any more.
    else:
        target = target.astype(input_dtype)
        source = source.astype(input_dtype)
        weight = weight.astype(input_dtype)
    return target, weight, source


def kernel_matrix(case, target, source):
    """K(x_i, y_j) in float64 from the coordinates as the solver sees them."""
    diff = target[:, None, :] - source[None, :, :]
    squared = (diff * diff).sum(axis=-1)
    kernel = case["kernel"]
    with np.errstate(all="ignore"):
        if kernel == "gauss1":
            return np.exp(-squared)
        if kernel == "lorentz2":
            return 1.0 / (1.0 + squared)
        return 1.0 / np.sqrt(squared)


def expected_error(case, target, source):
    """The exception type the case must raise, or None."""
    if setting_refused(case):
        return "ValueError"
    if case["target_layout"] == "list" and case["m"] == 0:
        # An empty list becomes an array of one dimension.
        return "RuntimeError"
    if case["ans_dtype"] != case["dtype"]:
        return "TypeError"
    if case["m"] == 0 or case["n"] == 0:
        return None
    if case["solver"] in FAST:
        if not (np.isfinite(target).all() and np.isfinite(source).all()):
            return "ValueError"
        if parameters_refused(case):
            return "ValueError"
    if case["kernel"] == "not_a_number" and case["solver"] not in FAST:
        coincident = (target[:, None, :] == source[None, :, :]).all(axis=-1)
        if case["params"]["skip_coincident"] and coincident.all():
            return None  # the kernel is never called
        return "RuntimeError"
    return None


def tolerance(case):
    """Error bound relative to sum_j |w_j K(x_i, y_j)| (the default kernel) or
    to sum_j |w_j| (the bounded Python kernels)."""
    eps = float(np.finfo(case["dtype"]).eps)
    rounding = 4 * (case["n"] + 16) * eps
    if case["solver"] not in FAST:
        return rounding
    interpolation = 4.0 ** -case["params"]["poly_ord"]
    return interpolation + rounding + 4000 * eps


def check_case(case, worker):
    # Casts that overflow (1e39 to float32, inf to int64) are part of the inputs.
    with np.errstate(over="ignore", invalid="ignore"):
        check_outcome(case, worker)


def check_outcome(case, worker):
    target, weight, source = build_inputs(case)
    request = dict(case)
    request.update(target=target, weight=weight, source=source)
    try:
        outcome = worker.run(request)
    except WorkerDied as death:
        SUMMARY["crash"] += 1
        pytest.fail("%s on case %r" % (death, case))

    # What the solver sees: the inputs converted to the class's dtype.
    as_t = [np.asarray(a).astype(case["dtype"]).astype(np.float64)
            for a in (target, weight, source)]
    if case["form"] == 3:
        as_t[1] = np.ones(case["n"])
    t, w, s = as_t
    error = expected_error(case, np.asarray(target).astype(case["dtype"]),
                           np.asarray(source).astype(case["dtype"]))
    buffer = outcome["buffer"]
    if case["ans_layout"] == "step2":
        gaps = buffer[1::2]
        assert (gaps == SENTINEL).all(), "write outside ans in case %r" % case

    # Whether a fast solver calls the kernel at all depends on where the
    # points fall, so a failing kernel may or may not be reached there.
    if error is None and outcome["status"] == "raised":
        if case["kernel"] == "raise_late":
            error = "KernelError"
        elif case["kernel"] == "not_a_number" and case["solver"] in FAST:
            error = "RuntimeError"
    if error is not None or outcome["status"] == "raised":
        SUMMARY["raised " + outcome.get("type", "nothing")] += 1
        assert outcome["status"] == "raised" and outcome["type"] == error, (
            "expected %s, got %s %s in case %r" % (error, outcome["status"],
                                                  outcome.get("message"), case))
        assert (buffer == SENTINEL).all(), "ans written by a failed solve in case %r" % case
        return

    SUMMARY["solved"] += 1
    ans = outcome["ans"].astype(np.float64)
    assert ans.shape == (case["m"],)
    if outcome["second"] is not None:
        # Bit for bit, also when the second solve runs on another thread count.
        np.testing.assert_array_equal(outcome["second"], outcome["ans"],
                                      err_msg="second solve differs in case %r" % case)
    if case["kernel"] in ("raise_late", "not_a_number"):
        return
    matrix = kernel_matrix(case, t, s)
    if case["params"]["skip_coincident"]:
        # Pairs equal in every coordinate (as T holds them) contribute nothing.
        matrix[(t[:, None, :] == s[None, :, :]).all(axis=-1)] = 0.0
    assert_agrees(case, "solve", ans, matrix, w, t, s)
    assert "plan_error" not in outcome, (outcome.get("plan_error"), case)
    if outcome.get("plan") is not None:
        SUMMARY["plans applied"] += 1
        columns = outcome["plan_weights"].astype(np.float64)
        sums = outcome["plan"].astype(np.float64)
        assert sums.shape == (case["m"], columns.shape[1]), case
        for c in range(columns.shape[1]):
            assert_agrees(case, "plan column %d" % c, sums[:, c], matrix, columns[:, c], t, s)


def assert_agrees(case, what, ans, matrix, w, t, s):
    """The sums `ans` of weights `w` agree with the direct sum over `matrix`."""
    with np.errstate(all="ignore"):
        reference = matrix @ w if case["n"] else np.zeros(case["m"])
        magnitude = np.abs(matrix) @ np.abs(w) if case["n"] else np.zeros(case["m"])
    if case["kernel"]:
        # The smooth kernels (at most 1) are interpolated to an absolute
        # accuracy: a sum of tiny far values has no relative bound.
        magnitude = np.full(case["m"], np.abs(w).sum())
    # Separations whose square leaves the range of T give inf or 0 in T where
    # float64 is still finite: those targets have no meaningful error bound.
    info = np.finfo(case["dtype"])
    squared = ((t[:, None, :] - s[None, :, :]) ** 2).sum(axis=-1)
    with np.errstate(all="ignore"):
        out_of_range = ((squared > 0) & (squared < info.tiny * 1e4)) | (squared > info.max / 1e4)
    conditioned = np.isfinite(reference) & np.isfinite(magnitude) & ~out_of_range.any(axis=1)
    unbounded = ~np.isfinite(reference) & np.isfinite(w).all()
    SUMMARY["targets compared"] += int(conditioned.sum())
    SUMMARY["targets with inf/NaN sums"] += int((~np.isfinite(reference)).sum())
    assert np.isfinite(ans[conditioned]).all(), (
        "%s: non-finite sums where the direct sum is finite, targets %s, in case %r"
        % (what, np.flatnonzero(conditioned & ~np.isfinite(ans))[:10], case))
    assert not np.isfinite(ans[unbounded]).any(), (
        "%s: finite sums where a coincident pair makes the direct sum infinite, in case %r"
        % (what, case))
    bound = tolerance(case) * magnitude[conditioned] + 1e-300
    error_ratio = np.abs(ans[conditioned] - reference[conditioned]) / bound
    worst = float(error_ratio.max()) if error_ratio.size else 0.0
    SUMMARY["worst error / tolerance x1000"] = max(SUMMARY["worst error / tolerance x1000"],
                                                  int(worst * 1000))
    assert worst <= 1.0, ("%s: error %.3g times the tolerance %.3g in case %r"
                          % (what, worst, tolerance(case), case))


@pytest.fixture(scope="module")
def worker():
    child = Worker()
    yield child
    child.close()
    SUMMARY["worker starts"] = child.starts
    print("\nproperty cases: %s" % dict(sorted(SUMMARY.items())))


# 5 000 cases in all, drawn in two halves (the float64 and the float32
# classes) that run side by side on two test processes.
@pytest.mark.parametrize("dtype_of_class", [np.float64, np.float32], ids=["double", "float"])
@settings(max_examples=2500, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                 HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_every_case_solves_or_raises_the_documented_error(worker, dtype_of_class, data):
    case = data.draw(cases(dtype_of_class), label="case")
    SUMMARY["cases"] += 1
    SUMMARY["solver " + case["solver"]] += 1
    SUMMARY["threads {}".format(case["params"]["num_threads"])] += 1
    SUMMARY["skipping coincident pairs"] += case["params"]["skip_coincident"]
    SUMMARY["largest M*N"] = max(SUMMARY["largest M*N"], case["m"] * case["n"])
    SUMMARY["cases with M*N >= 1000"] += case["m"] * case["n"] >= 1000
    check_case(case, worker)
