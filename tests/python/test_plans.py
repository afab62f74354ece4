"""Plans (solver.plan, plan.apply, plan.as_linear_operator), the skip of
coincident pairs and the error estimate."""
import builtins
import gc
import pickle
import sys
import weakref

import numpy as np
import pytest

import pyzorlo
from test_extras import interrupted_after

# Every solver type with settings under which all of its phases run.
SOLVER_TYPES = [("exact", 0), ("exact_matvec", 0), ("nrnmm", 0), ("tree", 0), ("fmm", 0),
                ("fmm", 1), ("adaptive_fmm", 0), ("adaptive_fmm", 1)]
SOLVER_IDS = [f"{name}-sym{flag}" for name, flag in SOLVER_TYPES]


def configured(case, solver_type, trans_sym_flag=0, poly_ord=3):
    solver = case.solver(solver_type)
    solver.set_trans_sym_flag(trans_sym_flag)
    solver.set_poly_ord(poly_ord)
    solver.set_Depth(3)
    solver.set_nrn_N(4)
    solver.set_leaf_size(8)
    return solver


def rounding(case):
    return 1e-5 if case.dtype == np.float32 else 1e-12


def relative(a, b):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    return np.linalg.norm(a - b) / np.linalg.norm(b)


def solved(solver, target, weights, source):
    ans = np.zeros(len(target), dtype=target.dtype)
    solver.solve(target, weights, source, ans)
    return ans


@pytest.mark.parametrize("solver_type", ["nrnmm", "tree", "fmm", "adaptive_fmm"])
def test_plan_chooses_the_order_for_the_tolerance_as_solve_does(solver_type):
    # Regression: plans ignored set_tolerance and applied poly_ord as set (errors near 1e-3).
    rng = np.random.default_rng(5)
    target, source, weight = rng.random((1500, 3)), rng.random((1500, 3)), rng.random(1500)
    exact = np.zeros(1500)
    pyzorlo.zorlod3().solve(target, weight, source, exact)
    solver = pyzorlo.zorlod3()
    solver.set_solver_type(solver_type)
    solver.set_tolerance(1e-6)
    applied = solver.plan(target, source).apply(weight)
    assert relative(applied, exact) <= 1e-6
    chosen = solved(solver, target, weight, source)
    assert relative(applied, chosen) < 1e-12


# (solver, points, eps, getter, chosen, default): the choice of the solve
# differs from the default Depth (nrn_N) of the points.
CHOSEN_DEPTH = [
    ("fmm", 6000, 1e-3, "get_Depth", 4, 3),
    ("tree", 12000, 1e-3, "get_Depth", 3, 4),
    ("nrnmm", 6000, 1e-3, "get_nrn_N", 4, 8),
]


@pytest.mark.parametrize("solver_type,count,eps,get,chosen_size,default", CHOSEN_DEPTH,
                         ids=[c[0] for c in CHOSEN_DEPTH])
def test_plan_chooses_the_depth_for_the_tolerance_as_solve_does(solver_type, count, eps, get,
                                                                chosen_size, default):
    # Regression: an "fmm" plan kept the default Depth where the solve chose a cheaper one.
    rng = np.random.default_rng(5)
    target, source, weight = rng.random((count, 3)), rng.random((count, 3)), rng.random(count)
    solver = pyzorlo.zorlod3()
    solver.set_solver_type(solver_type)
    solver.set_tolerance(eps)
    applied = solver.plan(target, source).apply(weight)
    chosen = solved(solver, target, weight, source)
    assert getattr(solver, get)() == chosen_size != default
    assert relative(applied, chosen) < 1e-12


@pytest.mark.parametrize("dim, gradients, depth", [(3, False, 4), (2, True, 5)],
                         ids=["sums", "gradients"])
def test_fmm_plan_under_a_tolerance_translates_as_its_solve(dim, gradients, depth):
    # Regression: "fmm" plans under a tolerance translated by whole tables where the solve
    # compressed them (sums 1e-11 to 1e-9 apart at 1e-6).
    rng = np.random.default_rng(3)
    target, source, weight = rng.random((3000, dim)), rng.random((2500, dim)), rng.random(2500)
    solver = getattr(pyzorlo, f"zorlod{dim}")()
    solver.set_solver_type("fmm")
    solver.set_Depth(depth)
    solver.set_tolerance(1e-6)
    ans, grad = np.zeros(3000), np.zeros((3000, dim))
    solver.solve(target, weight, source, ans, **({"grad": grad} if gradients else {}))
    plan = solver.plan(target, source, gradient=gradients)
    applied_grad = np.zeros((3000, dim))
    applied = plan.apply(weight, **({"grad": applied_grad} if gradients else {}))
    assert relative(applied, ans) < 1e-13
    if gradients:
        assert relative(applied_grad, grad) < 1e-13


@pytest.mark.parametrize("solver_type, trans_sym_flag", SOLVER_TYPES, ids=SOLVER_IDS)
def test_apply_equals_solve_column_by_column(case, solver_type, trans_sym_flag):
    solver = configured(case, solver_type, trans_sym_flag)
    target, source = case.points(120), case.points(100)
    weights = case.rng.uniform(-1, 1, (100, 3)).astype(case.dtype)
    plan = solver.plan(target, source)
    assert plan.shape == (120, 100)
    assert plan.dtype == case.dtype
    assert plan.solver_type == solver_type
    sums = plan.apply(weights)
    assert sums.shape == (120, 3) and sums.dtype == case.dtype
    for column in range(3):
        alone = plan.apply(weights[:, column])
        np.testing.assert_array_equal(sums[:, column], alone)
        assert relative(alone, solved(solver, target, weights[:, column], source)) < rounding(case)


@pytest.mark.parametrize("solver_type, trans_sym_flag", SOLVER_TYPES, ids=SOLVER_IDS)
def test_apply_does_not_depend_on_the_budget_or_the_threads(case, solver_type, trans_sym_flag):
    solver = configured(case, solver_type, trans_sym_flag)
    target, source = case.points(120), case.points(100)
    weights = case.rng.uniform(-1, 1, (100, 8)).astype(case.dtype)
    kept = solver.plan(target, source).apply(weights)
    unkept = solver.plan(target, source, max_memory=0).apply(weights)
    np.testing.assert_array_equal(unkept, kept)
    solver.set_num_threads(2)
    np.testing.assert_array_equal(solver.plan(target, source).apply(weights), kept)


@pytest.mark.parametrize("layout", ["C", "F", "strided", "float64 list"])
def test_weight_columns_in_any_layout(case, layout):
    solver = configured(case, "fmm")
    target, source = case.points(60), case.points(50)
    weights = case.rng.uniform(-1, 1, (50, 4)).astype(case.dtype)
    expected = solver.plan(target, source).apply(np.ascontiguousarray(weights))
    given = {"C": np.ascontiguousarray(weights), "F": np.asfortranarray(weights),
             "strided": np.repeat(weights, 2, axis=1)[:, ::2],
             "float64 list": weights.astype(np.float64).tolist()}[layout]
    ans = np.full((120, 8), 7.0, dtype=case.dtype)[::2, ::2]  # a strided output
    plan = solver.plan(target, source)
    assert plan.apply(given, ans) is ans
    np.testing.assert_array_equal(ans, expected)


def test_plan_keeps_copies_and_outlives_its_solver(case):
    solver = configured(case, "fmm")
    target, weights, source = case.points(80), case.weights(60), case.points(60)
    expected = solved(solver, target, weights, source)
    plan = solver.plan(target, source)
    target[:] = 0.5
    source[:] = 0.25
    solver.set_poly_ord(1)
    solver.set_fn(lambda r: 0.0)
    del solver
    gc.collect()
    assert relative(plan.apply(weights), expected) < rounding(case)


@pytest.mark.parametrize("attribute", ["shape", "dtype", "solver_type"])
def test_plan_properties_are_read_only(case, attribute):
    plan = case.solver().plan(case.points(3), case.points(2))
    with pytest.raises(AttributeError):
        setattr(plan, attribute, None)


@pytest.mark.parametrize("vectorized", [False, True], ids=["per-pair", "vectorized"])
def test_python_kernel_values_are_kept_within_the_budget(case, vectorized):
    calls = []

    def kernel(r):
        calls.append(1)
        if vectorized:
            return 1.0 / (1.0 + np.sum(np.square(r), axis=1))
        return 1.0 / (1.0 + sum(v * v for v in r))

    # A low order: a per-pair kernel is called for every pair of nodes of M2L.
    solver = configured(case, "fmm", poly_ord=1)
    (solver.set_fn_vectorized if vectorized else solver.set_fn)(kernel)
    target, weights, source = case.points(90), case.weights(70), case.points(70)
    expected = solved(solver, target, weights, source)
    kept = solver.plan(target, source)
    unkept = solver.plan(target, source, max_memory=0)
    calls.clear()
    assert relative(kept.apply(weights), expected) < rounding(case)
    assert not calls
    assert relative(unkept.apply(weights), expected) < rounding(case)
    assert calls


def test_kernel_exception_during_apply_reaches_the_caller_and_leaves_ans(case):
    class Stop(Exception):
        pass

    armed = []

    def kernel(x, y):
        if armed:
            raise Stop("from the kernel")
        return 1.0

    solver = configured(case, "fmm", poly_ord=1)
    solver.set_fn(kernel)
    plan = solver.plan(case.points(40), case.points(30), max_memory=0)
    armed.append(True)
    ans = case.sentinel(40)
    with pytest.raises(Stop, match="from the kernel"):
        plan.apply(case.weights(30), ans)
    np.testing.assert_array_equal(ans, case.sentinel(40))


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_a_long_apply(threads):
    # Kernel values are not kept, so the apply evaluates 2 * 10^10 pairs.
    rng = np.random.default_rng(3)
    points = rng.random((150_000, 3))
    solver = pyzorlo.zorlod3()
    solver.set_num_threads(threads)
    plan = solver.plan(points, points, max_memory=0)
    ans = np.full(150_000, 7.0)
    with pytest.raises(KeyboardInterrupt):
        with interrupted_after(0.3) as timing:
            plan.apply(np.ones(150_000), ans)
    assert np.all(ans == 7.0)
    assert timing["seconds"] < 2.0, (threads, timing)


def test_plan_of_a_kernel_that_refers_to_it_is_collected(case):
    holder = []
    solver = case.solver("exact")
    solver.set_fn(lambda x, y: float(len(holder)))
    plan = solver.plan(case.points(20), case.points(20))
    holder.append(plan)
    alive = weakref.ref(plan)
    del plan, solver, holder
    gc.collect()
    assert alive() is None


def test_plans_do_not_pickle(case):
    with pytest.raises(TypeError):
        pickle.dumps(case.solver().plan(case.points(3), case.points(2)))


def test_linear_operator_applies_the_plan(case):
    pytest.importorskip("scipy")
    plan = configured(case, "fmm").plan(case.points(30), case.points(20))
    operator = plan.as_linear_operator()
    assert operator.shape == (30, 20) and operator.dtype == case.dtype
    weights = case.rng.uniform(-1, 1, (20, 2)).astype(case.dtype)
    np.testing.assert_array_equal(operator.matvec(weights[:, 0]), plan.apply(weights[:, 0]))
    np.testing.assert_array_equal(operator.matmat(weights), plan.apply(weights))


def test_linear_operator_without_scipy_names_it(case, monkeypatch):
    real_import = builtins.__import__

    def no_scipy(name, *args, **kwargs):
        if name.split(".")[0] == "scipy":
            raise ImportError("No module named 'scipy'")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_scipy)
    for name in [m for m in sys.modules if m.split(".")[0] == "scipy"]:
        monkeypatch.delitem(sys.modules, name)
    plan = case.solver().plan(case.points(3), case.points(2))
    with pytest.raises(ImportError, match="needs SciPy"):
        plan.as_linear_operator()


def bad_apply_inputs(dtype, other):
    return [
        ("weights rows", np.ones(4, dtype), None, RuntimeError,
         "source num 5 is different from source_weight num 4"),
        ("weights 3-D", np.ones((5, 1, 1), dtype), None, RuntimeError,
         "source_weight shape must be 1 or 2 but 3"),
        ("ans rows", np.ones(5, dtype), np.zeros(6, dtype), RuntimeError,
         "ans num 6 is different from target num 7"),
        ("ans ndim", np.ones((5, 2), dtype), np.zeros(7, dtype), RuntimeError,
         "ans shape must be 2 but 1"),
        ("ans columns", np.ones((5, 2), dtype), np.zeros((7, 3), dtype), RuntimeError,
         "ans columns 3 is different from source_weight columns 2"),
        ("ans dtype", np.ones(5, dtype), np.zeros(7, other), TypeError,
         f"ans must have dtype {np.dtype(dtype)}, not {np.dtype(other)}"),
        ("ans list", np.ones(5, dtype), [0.0] * 7, TypeError,
         f"ans must be a numpy.ndarray of {np.dtype(dtype)}, not list"),
    ]


@pytest.mark.parametrize("index", range(7), ids=[row[0] for row in
                                                  bad_apply_inputs(np.float64, np.float32)])
def test_apply_refuses_bad_input_like_solve(case, index):
    other = np.float32 if case.dtype == np.float64 else np.float64
    _, weights, ans, error, message = bad_apply_inputs(case.dtype, other)[index]
    plan = case.solver().plan(case.points(7), case.points(5))
    with pytest.raises(error, match=f"^{message}$"):
        plan.apply(weights, ans)


def test_apply_refuses_read_only_ans(case):
    plan = case.solver().plan(case.points(7), case.points(5))
    ans = np.zeros(7, case.dtype)
    ans.flags.writeable = False
    with pytest.raises(ValueError, match="^ans is read-only$"):
        plan.apply(np.ones(5, case.dtype), ans)


def test_plan_refuses_negative_memory(case):
    points = case.points(4)
    with pytest.raises(ValueError, match="^max_memory = -1 must not be negative$"):
        case.solver().plan(points, points, max_memory=-1)


def test_plan_of_no_targets_or_sources_gives_zeros(case):
    assert case.solver("fmm").plan(case.points(0), case.points(3)).apply(np.ones(3)).shape == (0,)
    sums = case.solver("fmm").plan(case.points(4), case.points(0)).apply(np.ones((0, 2)))
    np.testing.assert_array_equal(sums, np.zeros((4, 2)))


def direct_sum_skipping_equal_pairs(points, weights):
    x = points.astype(np.float64)
    difference = x[:, None, :] - x[None, :, :]
    equal = np.all(difference == 0, axis=-1)
    with np.errstate(divide="ignore"):
        values = np.where(equal, 0.0, 1.0 / np.sqrt(np.sum(difference**2, axis=-1)))
    return values @ weights.astype(np.float64)


@pytest.mark.parametrize("solver_type, trans_sym_flag", SOLVER_TYPES, ids=SOLVER_IDS)
def test_skip_coincident_leaves_out_equal_pairs(case, solver_type, trans_sym_flag):
    solver = configured(case, solver_type, trans_sym_flag)
    assert solver.get_skip_coincident() == 0
    points = case.points(150)
    points[1] = points[0]
    points[2] = -0.0 * points[2]  # a point at -0.0 equals one at 0.0
    points[3] = np.abs(points[2])
    weights = case.weights(150)
    assert not np.isfinite(solved(solver, points, weights, points)).any()
    solver.set_skip_coincident(1)
    assert solver.get_skip_coincident() == 1
    expected = direct_sum_skipping_equal_pairs(points, weights)
    bound = rounding(case) if solver_type.startswith("exact") else 1e-3
    assert relative(solved(solver, points, weights, points), expected) < bound
    assert relative(solver.plan(points, points).apply(weights), expected) < bound


def test_skip_coincident_travels_with_pickle(case):
    solver = case.solver()
    solver.set_skip_coincident(1)
    assert pickle.loads(pickle.dumps(solver)).get_skip_coincident() == 1


def test_estimate_error_measures_against_the_direct_sum(case):
    solver = configured(case, "fmm")
    solver.set_poly_ord(1)
    target, weights, source = case.points(200), case.weights(150), case.points(150)
    ans = solved(solver, target, weights, source)
    exact = solved(case.solver("exact"), target, weights, source)
    everything = solver.estimate_error(target, weights, source, ans, samples=200)
    assert everything == pytest.approx(relative(ans, exact), rel=1e-6)
    sampled = solver.estimate_error(target, weights, source, ans, samples=20, seed=5)
    assert sampled == solver.estimate_error(target, weights, source, ans, samples=20, seed=5)
    assert sampled != solver.estimate_error(target, weights, source, ans, samples=20, seed=6)
    assert solver.estimate_error(target, weights, source, exact) < rounding(case)
    with pytest.raises(ValueError, match="^samples = 0 must be at least 1$"):
        solver.estimate_error(target, weights, source, ans, samples=0)


def test_solve_of_a_square_plan_matches_the_dense_system(case):
    solver = case.solver("exact")
    solver.set_fn_vectorized(lambda r: np.exp(-np.sum(r * r, axis=1) / 0.05))
    points = case.points(120)
    plan = solver.plan(points, points)
    assert plan.last_solve is None
    matrix = plan.apply(np.eye(120, dtype=case.dtype)).astype(np.float64)
    rhs = case.weights(120)
    expected = np.linalg.solve(matrix + 0.5 * np.eye(120), rhs.astype(np.float64))
    rtol = 1e-5 if case.dtype == np.float32 else 1e-10
    x = plan.solve(rhs, alpha=0.5, rtol=rtol)
    assert x.dtype == case.dtype
    assert 0 < plan.last_solve.iterations <= 120 and plan.last_solve.residual <= rtol
    assert plan.last_solve.converged is True
    assert relative(x, expected) < 1000 * rtol


def test_solve_warns_below_the_plan_error_and_refuses_non_square_plans(case):
    solver = configured(case, "fmm", poly_ord=1)
    solver.set_skip_coincident(1)
    points = case.points(200)
    plan = solver.plan(points, points)
    with pytest.warns(RuntimeWarning, match="below the plan's estimated relative error"):
        plan.solve(case.weights(200), alpha=200.0, rtol=1e-14, maxiter=3)
    assert plan.last_solve.iterations == 3 and plan.last_solve.converged is False
    with pytest.raises(ValueError, match="^solve: the plan is 200 x 150; it must be square$"):
        solver.plan(points, points[:150]).solve(case.weights(150))



@pytest.mark.parametrize("solver_type, trans_sym_flag", SOLVER_TYPES, ids=SOLVER_IDS)
def test_skip_coincident_hands_no_equal_pair_to_a_vectorized_kernel(case, solver_type,
                                                                     trans_sym_flag):
    # The equal pairs reached the vectorised kernel and were zeroed afterwards,
    # so 1/|r| warned (or raised) on values never used.
    def inverse_distance(r):
        assert (r != 0).any(axis=1).all(), "an equal pair reached the kernel"
        return 1.0 / np.sqrt(np.sum(r * r, axis=1))

    solver = configured(case, solver_type, trans_sym_flag)
    solver.set_skip_coincident(1)
    solver.set_fn_vectorized(inverse_distance)
    points = case.points(150)
    points[1] = points[0]
    points[2] = -0.0 * points[2]
    points[3] = np.abs(points[2])
    weights = case.weights(150)
    expected = direct_sum_skipping_equal_pairs(points, weights)
    bound = rounding(case) if solver_type.startswith("exact") else 1e-3
    assert relative(solved(solver, points, weights, points), expected) < bound
    assert relative(solver.plan(points, points).apply(weights), expected) < bound


def test_linear_operator_applies_real_and_imaginary_parts(case):
    # A complex vector lost its imaginary part (K @ (1j * v) gave 0).
    pytest.importorskip("scipy")
    plan = configured(case, "fmm").plan(case.points(30), case.points(20))
    operator = plan.as_linear_operator()
    real, imaginary = case.weights(20), case.weights(20)
    expected = plan.apply(real) + 1j * plan.apply(imaginary)
    np.testing.assert_array_equal(operator @ (real + 1j * imaginary), expected)
    np.testing.assert_array_equal(operator @ (1j * imaginary), 1j * plan.apply(imaginary))
    columns = np.stack([real + 1j * imaginary, 1j * real], axis=1)
    np.testing.assert_array_equal(operator.matmat(columns)[:, 0], expected)


def square_system(case, n=120, alpha_kernel=0.05):
    solver = case.solver("exact")
    solver.set_fn_vectorized(lambda r: np.exp(-np.sum(r * r, axis=1) / alpha_kernel))
    return solver.plan(case.points(n), case.points(n)), case.weights(n)


@pytest.mark.parametrize("arguments", [
    {"rhs": "nan"}, {"rhs": "inf"}, {"alpha": float("nan")}, {"alpha": float("inf")},
    {"rtol": float("nan")}], ids=["rhs-nan", "rhs-inf", "alpha-nan", "alpha-inf", "rtol-nan"])
def test_solve_refuses_non_finite_arguments(case, arguments):
    # A NaN argument returned zeros as if the solve had converged.
    plan, rhs = square_system(case, n=20)
    arguments = dict(arguments)
    if "rhs" in arguments:
        rhs[3] = float(arguments.pop("rhs"))
    with pytest.raises(ValueError, match="must be"):
        plan.solve(rhs, **arguments)
    assert plan.last_solve is None


def test_a_nan_arising_in_the_iteration_ends_it_unconverged(case):
    # A NaN within the iteration passed for convergence.
    solver = case.solver("exact")
    largest = float(np.finfo(case.dtype).max)
    solver.set_fn_vectorized(lambda r: np.full(len(r), largest))   # the sums overflow
    points = case.points(40)
    plan = solver.plan(points, points)
    with pytest.warns(RuntimeWarning, match="a NaN arose in the iteration"):
        plan.solve(case.weights(40), alpha=1.0)
    assert plan.last_solve.converged is False and np.isnan(plan.last_solve.residual)


def nan_beyond_half(r):
    return np.where(np.abs(r[:, 0]) > 0.5, np.nan, 1.0)


def test_a_kernel_returning_nan_is_named_by_solve(case):
    # Such a kernel made solve return zeros with "a NaN arose in the iteration".
    solver = case.solver("exact")
    solver.set_fn_vectorized(nan_beyond_half)
    points = case.points(40)
    plan = solver.plan(points, points)
    with pytest.raises(ValueError, match=r"^solve: the kernel nan_beyond_half returned nan for "
                                         r"target \d+ and source \d+ at x - y = \(-?0\.[5-9]"):
        plan.solve(case.weights(40), alpha=1.0)
    assert plan.last_solve.converged is False and np.isnan(plan.last_solve.residual)


def test_solve_stops_within_the_default_maxiter_and_says_it_did_not_converge(case):
    # The default maxiter of 10 N + 10 let an ill-conditioned solve run for
    # minutes. rtol 0 is out of reach, so every solve runs to its maxiter.
    plan, rhs = square_system(case, n=150, alpha_kernel=0.5)
    with pytest.warns(RuntimeWarning, match=r"stopped unconverged after 150 iterations"):
        plan.solve(rhs, alpha=1e-10, rtol=0.0)
    record = plan.last_solve
    assert record.converged is False and record.iterations == 150 and record.residual > 0
    big = square_system(case, n=400, alpha_kernel=0.5)[0]
    with pytest.warns(RuntimeWarning, match="after 300 iterations"):
        big.solve(case.weights(400), alpha=1e-10, rtol=0.0)
    assert big.last_solve.iterations == 300
    with pytest.warns(RuntimeWarning, match="after 5 iterations"):
        plan.solve(rhs, alpha=1e-10, rtol=0.0, maxiter=5)
