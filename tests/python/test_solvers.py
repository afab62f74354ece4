"""Every solver through the module, the fast ones against the direct sum "exact"."""
import numpy as np
import pytest

FAST_SOLVERS = ["nrnmm", "tree", "fmm", "adaptive_fmm"]
ALL_SOLVERS = ["exact", "exact_matvec"] + FAST_SOLVERS


def relative_error(approximate, exact):
    """2-norm relative error, computed in float64."""
    exact = np.asarray(exact, dtype=np.float64)
    return np.linalg.norm(np.asarray(approximate, dtype=np.float64) - exact) / np.linalg.norm(exact)


def error_bound(poly_ord):
    """Interpolation with poly_ord + 1 nodes per axis: the error falls by about
    seven per order for 1/|x - y| on well-separated boxes; this leaves a margin of
    two to three over the worst of the six classes."""
    return 0.1 * 6.0 ** -poly_ord


def solve(case, solver_type, target, weight, source, poly_ord=1, trans_sym_flag=0):
    solver = case.solver(solver_type)
    solver.set_poly_ord(poly_ord)
    solver.set_trans_sym_flag(trans_sym_flag)
    ans = case.sentinel(len(target))
    solver.solve(target, weight, source, ans)
    return ans


@pytest.mark.parametrize("trans_sym_flag", [0, 1])
@pytest.mark.parametrize("solver_type", FAST_SOLVERS)
def test_fast_solvers_approximate_the_direct_sum(case, solver_type, trans_sym_flag):
    target, weight, source = case.points(600), case.weights(500), case.points(500)
    exact = solve(case, "exact", target, weight, source)
    errors = {}
    for poly_ord in [1, 3]:
        ans = solve(case, solver_type, target, weight, source, poly_ord, trans_sym_flag)
        errors[poly_ord] = relative_error(ans, exact)
        assert errors[poly_ord] < error_bound(poly_ord), (case, solver_type, trans_sym_flag,
                                                          poly_ord, errors[poly_ord])
    # A higher order must pay off: catches an order that is ignored.
    assert errors[3] < errors[1] / 10, (case, solver_type, trans_sym_flag, errors)


@pytest.mark.parametrize("solver_type", ALL_SOLVERS)
def test_three_arrays_equal_four_arrays_with_unit_weights(case, solver_type):
    target, source = case.points(300), case.points(200)
    four = solve(case, solver_type, target, np.ones(200, case.dtype), source, poly_ord=2)
    solver = case.solver(solver_type)
    solver.set_poly_ord(2)
    three = case.sentinel(300)
    solver.solve(target, source, three)
    np.testing.assert_array_equal(three, four, err_msg="{} {}".format(case, solver_type))


@pytest.mark.parametrize("solver_type", ALL_SOLVERS)
def test_solvers_handle_zero_targets(case, solver_type):
    ans = np.empty(0, case.dtype)
    case.solver(solver_type).solve(np.empty((0, case.dim), case.dtype), case.weights(4),
                                   case.points(4), ans)
    assert ans.shape == (0,)


@pytest.mark.parametrize("solver_type", FAST_SOLVERS)
def test_one_point_and_two_point_python_kernels_agree_exactly(case, solver_type):
    target, weight, source = case.points(60), case.weights(50), case.points(50)

    def f(r):
        return 1.0 / (0.1 + sum(x * x for x in r))

    def K(x, y):
        # The difference rounded to the class's precision, as the library forms it.
        return f([float(case.dtype(a) - case.dtype(b)) for a, b in zip(x, y)])

    results = []
    for kernel in (f, K):
        solver = case.solver(solver_type)
        solver.set_fn(kernel)
        solver.set_trans_sym_flag(1)
        ans = case.sentinel(60)
        solver.solve(target, weight, source, ans)
        results.append(ans)
    np.testing.assert_array_equal(results[0], results[1], err_msg="{} {}".format(case, solver_type))


@pytest.mark.parametrize("solver_type", FAST_SOLVERS)
def test_kernel_exception_passes_through_fast_solvers(case, solver_type):
    class KernelFailure(Exception):
        pass

    calls = []

    def kernel(r):
        calls.append(1)
        if len(calls) == 25:
            raise KernelFailure("stop at 25")
        return 1.0

    target, weight, source = case.points(40), case.weights(30), case.points(30)
    ans = case.sentinel(40)
    solver = case.solver(solver_type)
    solver.set_fn(kernel)
    with pytest.raises(KernelFailure, match="^stop at 25$"):
        solver.solve(target, weight, source, ans)
    assert len(calls) == 25 and (ans == 7.0).all(), (case, solver_type)


# Regression: a kernel that changed Depth, nrn_N or poly_ord of its own solver
# mid-solve made "fmm" and "tree" index past their per-level vectors, and one
# that installed another kernel freed the code that was running.
@pytest.mark.parametrize("meddle", ["deeper", "shallower", "other_kernel", "other_vectorized",
                                    "other_type"])
@pytest.mark.parametrize("solver_type", FAST_SOLVERS)
def test_kernel_changing_its_solver_mid_solve_changes_only_the_next_solve(case, solver_type,
                                                                          meddle):
    target, weight, source = case.points(120), case.weights(100), case.points(100)
    depth = 3 if case.dim == 3 else 4

    def configured(kernel):
        solver = case.solver(solver_type)
        solver.set_Depth(depth)
        solver.set_nrn_N(5)
        solver.set_poly_ord(1)
        solver.set_trans_sym_flag(1)
        solver.set_fn(kernel)
        return solver

    def smooth(r):
        return 1.0 / (1.0 + sum(x * x for x in r))

    calls = []

    def meddling(r):
        calls.append(1)
        if len(calls) == 50:
            if meddle == "deeper":
                solver.set_Depth(9)
                solver.set_nrn_N(300)
                solver.set_poly_ord(8)
                solver.set_trans_sym_flag(0)
            elif meddle == "shallower":
                solver.set_Depth(1)
                solver.set_nrn_N(1)
                solver.set_poly_ord(0)
            elif meddle == "other_kernel":
                solver.set_fn(lambda r: -1.0)
            elif meddle == "other_vectorized":
                solver.set_fn_vectorized(lambda r: -np.ones(len(r)))
            else:
                solver.set_solver_type("exact_matvec")
        return smooth(r)

    expected = case.sentinel(120)
    configured(smooth).solve(target, weight, source, expected)
    solver = configured(meddling)
    ans = case.sentinel(120)
    solver.solve(target, weight, source, ans)
    np.testing.assert_array_equal(ans, expected, err_msg="{} {} {}".format(case, solver_type,
                                                                           meddle))



def test_default_kernel_shares_translation_matrices_whatever_the_flag(case):
    # 1/|x - y| depends on x - y alone, so "fmm" takes the shared-matrix M2L
    # for it even with trans_sym_flag 0: the same sums, bit for bit.
    target, weight, source = case.points(800), case.weights(800), case.points(800)
    sums = {}
    for flag in [0, 1, 2]:
        solver = case.solver("fmm")
        solver.set_poly_ord(3)
        solver.set_Depth(4)
        solver.set_trans_sym_flag(flag)
        sums[flag] = case.sentinel(800)
        solver.solve(target, weight, source, sums[flag])
    np.testing.assert_array_equal(sums[0], sums[1], err_msg=str(case))
    np.testing.assert_array_equal(sums[2], sums[1], err_msg=str(case))
