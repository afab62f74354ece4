"""Points whose squared distances the dtype cannot hold: the front door and
the classes' fast solvers refuse them for the default kernel."""
import re

import numpy as np
import pytest

import pyzorlo
import pyzorlo._front_door as front_door

RANGES = {
    np.float64: "float64 holds for extents from 6.72e-139 to 6.7e+153",
    np.float32: "float32 holds for extents from 9.09e-13 to 9.22e+18",
}
# Extents just beyond each end of the range, as the message prints them.
OUTSIDE = [
    (np.float64, 2.0 ** 512, "1.34e+154"), (np.float64, 2.0 ** -460, "3.36e-139"),
    (np.float32, 2.0 ** 64, "1.84e+19"), (np.float32, 2.0 ** -41, "4.55e-13"),
]
INSIDE = [
    (np.float64, 2.0 ** 511), (np.float64, 2.0 ** -459),
    (np.float32, 2.0 ** 63), (np.float32, 2.0 ** -40),
]
METHODS = ("auto",) + front_door.METHODS
CLASSES = {(np.float64, 2): pyzorlo.zorlod2, (np.float32, 2): pyzorlo.zorlof2}


def spanning(extent, dtype, count=30):
    """count 2-D points whose longest extent, along the first axis, is `extent`."""
    points = np.random.default_rng(4).random((count, 2)) * (extent / 2)
    points[0] = 0
    points[1] = (extent, 0)
    return points.astype(dtype)


def message(extent_text, dtype):
    return ("the points extend {} along their longest axis; the default kernel squares their "
            "distances, which {}: scale the coordinates".format(extent_text, RANGES[dtype]))


# Points that spanned 1e160 or more summed to 0 with every method, and those
# of 1e-170 to inf ("exact") or NaN ("fmm", "tree"), without a word.
@pytest.mark.parametrize("dtype, extent, printed", OUTSIDE)
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("entry", ["kernel_sum", "kernel_plan"])
def test_the_front_door_refuses_extents_whose_squares_the_dtype_cannot_hold(
        entry, method, dtype, extent, printed):
    points = spanning(extent, dtype)
    with pytest.raises(ValueError, match="^" + re.escape(message(printed, dtype)) + "$"):
        getattr(pyzorlo, entry)(points, points, method=method, skip_coincident=True)


@pytest.mark.parametrize("dtype, extent, printed", OUTSIDE)
@pytest.mark.parametrize("solver_type", ["nrnmm", "tree", "fmm", "adaptive_fmm"])
def test_the_classes_fast_solvers_refuse_them_and_leave_ans_untouched(solver_type, dtype,
                                                                      extent, printed):
    points = spanning(extent, dtype)
    solver = CLASSES[dtype, 2]()
    solver.set_solver_type(solver_type)
    ans = np.full(len(points), 7, dtype)
    expected = solver_type + ": " + message(printed, dtype)
    with pytest.raises(ValueError, match="^" + re.escape(expected) + "$"):
        solver.solve(points, np.ones(len(points), dtype), points, ans)
    assert (ans == 7).all()


@pytest.mark.parametrize("dtype, extent, printed", OUTSIDE)
def test_exact_of_the_classes_and_other_kernels_are_not_refused(dtype, extent, printed):
    points = spanning(extent, dtype)
    solver = CLASSES[dtype, 2]()
    ans = np.zeros(len(points), dtype)
    solver.solve(points, np.ones(len(points), dtype), points, ans)
    # A kernel of the first coordinate's sign forms no squares.
    sums = pyzorlo.kernel_sum(points, points, kernel=lambda r: (r[:, 0] > 0).astype(r.dtype),
                              method="exact")
    np.testing.assert_array_equal(sums, (points[:, :1] > points[:, 0]).sum(1))


@pytest.mark.parametrize("dtype, extent", INSIDE + [(np.float64, 0.0), (np.float32, 0.0)])
@pytest.mark.parametrize("method", ["exact", "fmm", "adaptive_fmm"])
def test_extents_at_the_ends_of_the_range_and_coincident_points_are_summed(method, dtype,
                                                                           extent):
    coincident = np.full((5, 2), 1e30 if dtype == np.float32 else 1e300, dtype)
    points = spanning(extent, dtype) if extent else coincident
    sums = pyzorlo.kernel_sum(points, points, method=method, skip_coincident=True)
    reference = pyzorlo.kernel_sum(points, points, method="exact", skip_coincident=True)
    np.testing.assert_allclose(sums, reference, rtol=1e-4 if dtype == np.float32 else 1e-6)
    assert np.isfinite(sums).all()
