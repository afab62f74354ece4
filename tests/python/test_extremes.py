"""Extreme inputs. Solves whose containers cannot fit in memory: each must
fail with MemoryError (or the documented ValueError) before it touches the
memory it would need. Every such case runs in a child process whose address
space is capped, so that a solver that does start to fill gigabytes fails
there, and the child's peak resident memory shows how much it touched first.
Points near the top of the floating-point range: solved as the same points
scaled down."""
import numpy as np
import pytest

from solve_client import Worker, WorkerDied

# A refusal made before the work may touch the inputs and their copies; a
# solver that starts to fill the boxes of a level goes far beyond this.
TOUCH_LIMIT_MB = 512
# Enough for the interpreter, NumPy and the inputs; far below the sizes asked for.
ADDRESS_SPACE_LIMIT = 6 << 30

DTYPES = {"d": np.float64, "f": np.float32}


def request(cls, solver, m, n, params):
    dtype = DTYPES[cls[5]]
    dim = int(cls[-1])
    rng = np.random.default_rng(5)
    return {
        "cls": cls, "solver": solver, "params": params, "kernel": None, "form": 4,
        "target": rng.random((m, dim)).astype(dtype),
        "source": rng.random((n, dim)).astype(dtype),
        "weight": rng.random(n).astype(dtype),
        "target_layout": "C", "source_layout": "C", "weight_layout": "C",
        "ans_dtype": np.dtype(dtype).name, "ans_layout": "C", "repeat": False,
    }


# (class, solver, M, N, parameters): every one needs far more than the machine
# holds, and every parameter is one the solver accepts.
BEYOND_MEMORY = [
    # A 2e6 x 2e6 kernel matrix of float64: 32 TB.
    ("zorlod1", "exact_matvec", 2_000_000, 2_000_000, {}),
    ("zorlof3", "exact_matvec", 1_000_000, 1_000_000, {}),
    # 2^30 finest boxes.
    ("zorlod3", "fmm", 20, 20, {"Depth": 11, "poly_ord": 2}),
    ("zorlod2", "fmm", 20, 20, {"Depth": 16, "poly_ord": 2}),
    ("zorlof1", "fmm", 20, 20, {"Depth": 31, "poly_ord": 2}),
    ("zorlod3", "tree", 20, 20, {"Depth": 11, "poly_ord": 2}),
    # 2^27 finest boxes: each level's outer vector alone fits, its weights do not.
    # Regression: P2M filled these levels box by box until memory ran out (the
    # drivers compared the level size only with the largest vector size).
    ("zorlod3", "fmm", 20, 20, {"Depth": 10, "poly_ord": 2}),
    ("zorlod2", "tree", 20, 20, {"Depth": 15, "poly_ord": 2}),
    ("zorlod1", "fmm", 20, 20, {"Depth": 28, "poly_ord": 2}),
    # Grids of 2.1e9 and 2.2e8 boxes; the second found the same fault in P2M.
    ("zorlod3", "nrnmm", 20, 20, {"nrn_N": 1290, "poly_ord": 2}),
    ("zorlod3", "nrnmm", 20, 20, {"nrn_N": 600, "poly_ord": 2}),
    ("zorlof2", "nrnmm", 20, 20, {"nrn_N": 46340, "poly_ord": 0}),
    ("zorlod1", "nrnmm", 20, 20, {"nrn_N": 2**31 - 1, "poly_ord": 0}),
    # Few boxes, but 10^9 Chebyshev nodes per box.
    ("zorlod3", "fmm", 20, 20, {"Depth": 3, "poly_ord": 999}),
    ("zorlod3", "tree", 20, 20, {"Depth": 3, "poly_ord": 999}),
    ("zorlod3", "nrnmm", 20, 20, {"nrn_N": 2, "poly_ord": 999}),
    ("zorlod3", "adaptive_fmm", 20, 20, {"poly_ord": 999}),
    ("zorlof2", "adaptive_fmm", 20, 20, {"poly_ord": 40_000}),
    # Node counts beyond 64 bits.
    ("zorlod3", "fmm", 20, 20, {"Depth": 2, "poly_ord": 2**31 - 1}),
    ("zorlof2", "nrnmm", 20, 20, {"nrn_N": 3, "poly_ord": 2**31 - 1}),
    ("zorlod1", "adaptive_fmm", 20, 20, {"poly_ord": 2**31 - 1}),
]


def case_id(case):
    cls, solver, m, n, params = case
    return "-".join([cls, solver, "%dx%d" % (m, n)] + ["%s=%d" % p for p in params.items()])


@pytest.mark.parametrize("case", BEYOND_MEMORY, ids=[case_id(c) for c in BEYOND_MEMORY])
def test_a_solve_beyond_memory_is_refused_before_it_touches_memory(case):
    cls, solver, m, n, params = case
    worker = Worker(address_space_limit=ADDRESS_SPACE_LIMIT)
    try:
        # The same inputs with the direct solver: what the inputs alone take.
        baseline = worker.run(request(cls, "exact", 1, 1, {}), timeout=120)
        outcome = worker.run(request(cls, solver, m, n, params), timeout=300)
    except WorkerDied as death:
        pytest.fail("%s on %s" % (death, case_id(case)))
    finally:
        worker.close()
    assert outcome["status"] == "raised", "solved %s" % case_id(case)
    assert outcome["type"] in ("MemoryError", "ValueError"), (
        "%s: %s %s" % (case_id(case), outcome["type"], outcome["message"]))
    touched_mb = (outcome["peak_rss_kb"] - baseline["peak_rss_kb"]) / 1024
    inputs_mb = 4 * (m + n) * int(cls[-1]) * np.dtype(DTYPES[cls[5]]).itemsize / 2**20
    assert touched_mb <= TOUCH_LIMIT_MB + inputs_mb, (
        "%s touched %.0f MB before it raised %s: %s" % (case_id(case), touched_mb,
                                                        outcome["type"], outcome["message"]))


def scaled_inverse_distance(scale):
    """1 / sqrt(|r / scale|^2 + 0.01), vectorised over the rows of r."""
    return lambda r: 1.0 / np.sqrt(((r / scale) ** 2).sum(axis=1) + 0.01)


@pytest.mark.parametrize("solver_type", ["nrnmm", "tree", "fmm", "adaptive_fmm"])
def test_points_near_the_top_of_the_range_are_solved_as_the_points_scaled_down(case,
                                                                                 solver_type):
    # Regression: the bounding cube's centre (max + min) / 2 overflowed to inf.
    # Points in [9, 14]^D times 2^(maxexp - 4), above 1e308 in double; scaling
    # by a power of two is exact, and so is every difference the kernel sees.
    scale = case.dtype(2.0 ** (np.finfo(case.dtype).maxexp - 4))
    target, source = 9 + 5 * case.points(600), 9 + 5 * case.points(500)
    weight = case.weights(500)
    sums = {}
    for factor, kind in ((case.dtype(1), "small"), (scale, "big")):
        solver = case.solver(solver_type)
        solver.set_poly_ord(4)
        solver.set_fn_vectorized(scaled_inverse_distance(factor))
        ans = case.sentinel(len(target))
        solver.solve(target * factor, weight, source * factor, ans)
        sums[kind] = ans
    np.testing.assert_array_equal(sums["big"], sums["small"])
    exact = case.solver("exact")
    exact.set_fn_vectorized(scaled_inverse_distance(case.dtype(1)))
    reference = case.sentinel(len(target))
    exact.solve(target, weight, source, reference)
    error = np.linalg.norm(sums["big"] - reference) / np.linalg.norm(reference)
    assert error < 1e-3, error
