"""The front door: kernel sums in one call, with the solver chosen from the problem."""
import contextlib
import inspect
import math
import numbers

import numpy as np

from ._caller import outside_package, warn_at_caller
from ._core import solver_types, zorlod1, zorlod2, zorlod3, zorlof1, zorlof2, zorlof3
from ._cores import usable_cores
from ._numba_kernels import is_numba_function
from ._progress_display import ProgressDisplay

METHODS = tuple(solver_types())

_CLASSES = {
    (np.dtype(np.float64), 1): zorlod1, (np.dtype(np.float32), 1): zorlof1,
    (np.dtype(np.float64), 2): zorlod2, (np.dtype(np.float32), 2): zorlof2,
    (np.dtype(np.float64), 3): zorlod3, (np.dtype(np.float32), 3): zorlof3,
}
# The types that sum exactly to rounding, reading no tolerance.
_DIRECT = tuple(name for name, supports in solver_types().items() if not supports["tolerance"])

# The largest number of target-source pairs M * N that method="auto" sums
# directly, by (dimension, float32, built-in kernel). Above it the adaptive
# FMM at a tolerance of 1e-6 is faster: its cost per point is low, but its
# setup (the tolerance probe, the translation tables of the chosen order)
# costs as much as the direct sum of a few thousand points, and more in 3-D,
# where the order is paid for with (order + 1)**3 nodes per box. The direct
# sum in float32 is about four times faster than in float64; a Python kernel
# is about ten times slower per pair than the built-in one. Measured with
# bench/bench_front_door.py (bench/README.md).
_DIRECT_PAIRS = {
    (1, False, True): 4_000 ** 2, (1, True, True): 8_000 ** 2,
    (2, False, True): 5_000 ** 2, (2, True, True): 8_000 ** 2,
    (3, False, True): 15_000 ** 2, (3, True, True): 20_000 ** 2,
    (1, False, False): 1_000 ** 2, (1, True, False): 1_000 ** 2,
    (2, False, False): 1_000 ** 2, (2, True, False): 1_000 ** 2,
    (3, False, False): 2_500 ** 2, (3, True, False): 2_500 ** 2,
}


def choose_method(targets_count, sources_count, dim, dtype=np.float64, builtin_kernel=True):
    """The solver type method="auto" uses for M targets and N sources in D
    dimensions (see `kernel_sum`, Notes).

    >>> choose_method(200, 200, 3), choose_method(10**6, 10**6, 3)
    ('exact', 'adaptive_fmm')
    """
    pairs = _count(targets_count, "targets_count") * _count(sources_count, "sources_count")
    if not _is_integer(dim):
        raise TypeError("dim must be an integer, the dimension D of the points, not {!r}".format(
            dim))
    if dim not in (1, 2, 3):
        raise ValueError("dim must be 1, 2 or 3, the dimension D of the points, not {}".format(
            dim))
    try:
        dtype = np.dtype(dtype)
    except TypeError:
        dtype = None
    if dtype is None or dtype.kind not in "biuf":
        raise TypeError("dtype must be a NumPy dtype of real numbers (float32 or float64), "
                        "not {!r}".format(dtype))
    builtin = _flag(builtin_kernel, "builtin_kernel")
    if pairs <= _DIRECT_PAIRS[int(dim), dtype == np.float32, builtin]:
        return "exact"
    return "adaptive_fmm"


def _is_integer(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def _count(value, name):
    if not _is_integer(value):
        raise TypeError("{} must be an integer, not {!r}".format(name, value))
    if value < 0:
        raise ValueError("{} must be at least 0, not {}".format(name, value))
    return int(value)


def _flag(value, name, allow_none=False):
    """value as a bool: True or False (NumPy's bool too), or None where allowed."""
    if value is None and allow_none:
        return None
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError("{} must be {}True or False, not {!r}".format(
            name, "None, " if allow_none else "", value))
    return bool(value)


def _number(value, name):
    """value as a finite float: any real number but a bool."""
    if not isinstance(value, numbers.Real) or isinstance(value, (bool, np.bool_)):
        raise TypeError("{} must be a number, not {!r}".format(name, value))
    if not math.isfinite(value):
        raise ValueError("{} must be finite, not {!r}".format(name, value))
    return float(value)


def _check_function(function, name, returns):
    """Refuses what cannot be a vectorised function f(r) of the differences,
    or a function compiled by Numba of one difference f(r) or two points f(x, y)."""
    if function is None:
        return
    if is_numba_function(function):
        _check_numba_function(function, name)
        return
    if not callable(function):
        raise TypeError("{} must be None or a callable f(r) of differences r of shape (n, D) "
                        "returning {}, not {!r}".format(name, returns, function))
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):  # a callable whose parameters Python cannot tell
        return
    try:
        signature.bind(None)
    except TypeError:
        pass
    else:
        return
    label = getattr(function, "__qualname__", repr(function))
    try:
        signature.bind(None, None)
    except TypeError:
        why = "{}{} cannot be called with one argument".format(label, signature)
    else:
        why = ("{}{} takes two points x, y, which the front door would pass as one array of "
               "differences: for a kernel that is not a function of x - y alone use the "
               "classes' set_fn_vectorized (pyzorlo.zorlod3 and so on)".format(label, signature))
    raise TypeError("{} must be a vectorised function f(r) of one array r of shape (n, D), the "
                    "differences x - y of n pairs, returning {}; {}".format(name, returns, why))


def _check_numba_function(function, name):
    """Refuses a Numba function that takes neither one argument nor two."""
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):  # a callable whose parameters Python cannot tell
        return
    for arguments in ((None,), (None, None)):
        try:
            signature.bind(*arguments)
        except TypeError:
            continue
        return
    raise TypeError("{} compiled by Numba must be f(r) of one difference r = x - y or f(x, y) "
                    "of two points; {}{} can be called with neither one nor two arguments".format(
                        name, getattr(function, "__qualname__", repr(function)), signature))


def _takes_two_points(function):
    """Whether a Numba function is f(x, y) of two points."""
    try:
        parameters = inspect.signature(function).parameters.values()
    except (TypeError, ValueError):
        return False
    required = [parameter for parameter in parameters
                if parameter.kind in (parameter.POSITIONAL_ONLY, parameter.POSITIONAL_OR_KEYWORD)
                and parameter.default is parameter.empty]
    return len(required) == 2


# The built-in kernels infinite at r = 0, whose coincident pairs are left out
# unless skip_coincident says otherwise.
_SINGULAR_KERNELS = ("inverse_distance", "log", "yukawa")


def builtin_kernel(kernel, kernel_params=None):
    """The built-in kernel that the string `kernel` names, as the arguments
    (name, parameters) of the classes' set_kernel, checked by it: ValueError
    naming the kernel and what it takes. None for a callable or None."""
    if not isinstance(kernel, str):
        if kernel_params is not None:
            raise ValueError("kernel_params is given without a built-in kernel: it holds the "
                             "parameter of kernel='gaussian' and the like")
        return None
    parameters = {} if kernel_params is None else kernel_params
    if not isinstance(parameters, dict):
        raise TypeError("kernel_params must be a dict of the kernel's parameters, such as "
                        "{{'sigma': 0.1}}, not {!r}".format(kernel_params))
    zorlod1().set_kernel(kernel, parameters)
    return kernel, dict(parameters)


def check_settings(kernel=None, kernel_gradient=None, tolerance=1e-6, gradient=False,
                   skip_coincident=None, method="auto", num_threads=None, kernel_params=None):
    """The keywords of `kernel_sum` that are not arrays, checked: raises
    TypeError or ValueError naming the first wrong one, before any work.
    Returns `skip_coincident` resolved to True or False."""
    builtin = builtin_kernel(kernel, kernel_params)
    if builtin is not None:
        if kernel_gradient is not None:
            raise ValueError("kernel_gradient is given with the built-in kernel {!r}, whose "
                             "gradient is built in".format(kernel))
        kernel = None
    if not isinstance(method, str):
        raise TypeError("method must be a str, not {!r}".format(method))
    if method != "auto" and method not in METHODS:
        raise ValueError(
            "unknown method {!r}; valid methods are 'auto', {}".format(
                method, ", ".join(repr(name) for name in METHODS)))
    _check_function(kernel, "kernel", "n values")
    _check_function(kernel_gradient, "kernel_gradient", "(n, D)")
    if kernel_gradient is not None and kernel is None:
        raise ValueError("kernel_gradient is given without kernel: the default "
                         "kernel's gradient is built in")
    gradient = _flag(gradient, "gradient")
    if gradient and kernel is not None and kernel_gradient is None:
        raise ValueError("gradient=True with a custom kernel needs kernel_gradient, a "
                         "callable g(r) of differences r of shape (n, D) returning (n, D)")
    if not isinstance(tolerance, numbers.Real) or isinstance(tolerance, (bool, np.bool_)):
        raise TypeError("tolerance must be a number, not {!r}".format(tolerance))
    if not (math.isfinite(tolerance) and tolerance > 0):
        raise ValueError("tolerance must be a finite number above 0, not {!r}".format(tolerance))
    skip = _flag(skip_coincident, "skip_coincident", allow_none=True)
    if num_threads is not None:
        if not _is_integer(num_threads):
            raise TypeError("num_threads must be None or an integer, not {!r}".format(
                num_threads))
        if num_threads < 1:
            raise ValueError("num_threads must be at least 1, not {}".format(num_threads))
    # The default kernel 1/r is infinite where a target is a source; a user's
    # kernel may be finite there, and its value at r = 0 is then summed.
    if skip is None and builtin is not None:
        return builtin[0] in _SINGULAR_KERNELS
    return kernel is None if skip is None else skip


class _Problem:
    """The checked arguments of one call: points in one dtype, weights, and a
    solver object set up for them."""

    def __init__(self, targets, sources, *, kernel, kernel_gradient, tolerance, gradient,
                 skip_coincident, method, num_threads, progress, kernel_params=None):
        skip_coincident = check_settings(kernel, kernel_gradient, tolerance, gradient,
                                         skip_coincident, method, num_threads, kernel_params)
        builtin = builtin_kernel(kernel, kernel_params)
        if builtin is not None:
            kernel = None
        self.progress = _flag(progress, "progress")
        targets, sources, dtype = point_sets(targets, sources)
        self.targets = finite(targets.astype(dtype, copy=False), "targets")
        self.sources = finite(sources.astype(dtype, copy=False), "sources")
        if kernel is None and builtin in (None, ("inverse_distance", {})):
            _require_squarable_extent(self.targets, self.sources)
        self.dtype = dtype
        self.dim = targets.shape[1]
        self.gradient = bool(gradient)
        self.skip_coincident = skip_coincident
        # The Python functions; those compiled by Numba run as machine code.
        self.functions = [function for function in (kernel, kernel_gradient)
                          if function is not None and not is_numba_function(function)]
        if method == "auto":
            method = choose_method(len(self.targets), len(self.sources), self.dim, dtype,
                                   not self.functions)
        self.method = method

        solver = _CLASSES[dtype, self.dim]()
        if method != "exact":
            solver.set_solver_type(method)
        if builtin is not None:
            solver.set_kernel(*builtin)
        if kernel is not None:
            if is_numba_function(kernel):
                solver.set_fn(kernel)
            else:
                solver.set_fn_vectorized(kernel)
            if not (is_numba_function(kernel) and _takes_two_points(kernel)):
                solver.set_trans_sym_flag(1)  # a function of x - y alone
            if gradient:
                if is_numba_function(kernel_gradient):
                    solver.set_gradient(kernel_gradient)
                else:
                    solver.set_gradient_vectorized(kernel_gradient)
        if method not in _DIRECT:
            solver.set_tolerance(float(tolerance))
        if skip_coincident:
            solver.set_skip_coincident(1)
        # A Python kernel keeps the solve on the calling thread whatever the
        # count; one compiled by Numba runs on every thread.
        threads = usable_cores() if num_threads is None else int(num_threads)
        if threads != 1:
            solver.set_num_threads(threads)
        self.solver = solver

    def plan(self, max_memory):
        """A plan of the solver on the points; it chooses the order for the
        tolerance as a solve does."""
        extra = {"gradient": True} if self.gradient else {}
        return self.solver.plan(self.targets, self.sources, max_memory, **extra)

    def weights(self, weights, name="weights", columns=True):
        """weights as an (N,) or, with `columns`, (N, k) array of the points'
        dtype; None stays None."""
        return as_weights(weights, len(self.sources), self.dtype, name, columns)

    @contextlib.contextmanager
    def kernel_calls(self):
        """Runs a solve of the user's functions: an exception raised in their
        code passes unchanged, with a note on what they are called with where
        it may come from a kernel written for one point."""
        try:
            yield
        except (TypeError, IndexError, ValueError) as error:
            if self.functions and _raised_outside_package(error) and hasattr(error, "add_note"):
                error.add_note(_vectorised_note(len(self.functions)))
            raise

    def warn_if_coincident_pairs_summed(self, results):
        """Warns, naming skip_coincident, when sums or gradients are inf or
        NaN at targets that are also sources, whose pairs were summed."""
        if self.skip_coincident or not len(self.targets) or not len(self.sources):
            return
        count = len(self.targets)
        bad = np.zeros(count, bool)
        for array in (results if isinstance(results, tuple) else (results,)):
            if array.size:
                bad |= ~np.isfinite(array.reshape(count, -1)).all(axis=1)
        if not bad.any():
            return
        coincident = int(_coinciding(self.targets[bad], self.sources).sum())
        if coincident:
            warn_at_caller(
                "{} of {} sums are inf or NaN, and {} of their targets coincide with sources: "
                "the pairs of coincident points were summed, as skip_coincident=False asks; "
                "skip_coincident=True leaves them out".format(int(bad.sum()), count, coincident))


def _vectorised_note(functions):
    calls, values = (("kernel(r)", "n values") if functions == 1 else
                     ("kernel(r) and kernel_gradient(r)", "n values and (n, D) values"))
    return ("kernel_sum and kernel_plan call {} once per block of n pairs, with r an array of "
            "shape (n, D) holding their differences x - y, and need {} back: write {} with "
            "NumPy on whole columns, as 1 / np.sqrt((r * r).sum(axis=1)), not as "
            "1 / math.sqrt(r[0]**2 + ...) of one point".format(
                calls, values, "it" if functions == 1 else "them"))


def _raised_outside_package(error):
    """Whether `error` was raised by code other than this package's (a user's
    function, or what it called)."""
    frame = error.__traceback__
    while frame is not None and frame.tb_next is not None:
        frame = frame.tb_next
    return frame is not None and outside_package(frame.tb_frame.f_code)


def _coinciding(points, sources):
    """Whether each of `points` is one of `sources` (-0.0 equal to 0.0)."""
    row = np.dtype((np.void, points.dtype.itemsize * points.shape[1]))

    def rows(array):
        return np.ascontiguousarray(array + 0).view(row).ravel()

    return np.isin(rows(points), rows(sources))


def real_array(values, name):
    """values as a NumPy array of real numbers (bool, int or float), refused by name otherwise."""
    try:
        array = np.asarray(values)
    except (TypeError, ValueError) as error:
        raise TypeError("{} must be an array of real numbers: {}".format(name, error)) from None
    if array.dtype.kind not in "biuf":
        raise TypeError("{} must be an array of real numbers, not of dtype {}".format(
            name, array.dtype))
    return array


def as_weights(weights, count, dtype, name="weights", columns=True):
    """weights as an (N,) or, with `columns`, (N, k) array of `dtype` for N =
    `count` sources; None stays None."""
    if weights is None:
        return None
    array = real_array(weights, name)
    if array.ndim not in ((1, 2) if columns else (1,)) or array.shape[0] != count:
        raise ValueError("{} must have shape {} with N = {} (one row per source); got "
                         "shape {}".format(name, "(N,) or (N, k)" if columns else "(N,)",
                                           count, array.shape))
    return array.astype(dtype, copy=False)


def point_sets(targets, sources):
    """targets and sources as (M, D) and (N, D) arrays of one D, in the
    dtypes they came in, and the dtype of the sums: float32 when both are
    float32, float64 otherwise."""
    targets = as_points(targets, "targets")
    sources = as_points(sources, "sources")
    if sources.shape[1] != targets.shape[1]:
        raise ValueError("sources have D = {} coordinates per point but targets have {}; "
                         "sources have shape {}".format(
                             sources.shape[1], targets.shape[1], sources.shape))
    dtype = np.dtype(np.float32 if targets.dtype == sources.dtype == np.float32 else np.float64)
    return targets, sources, dtype


def as_points(points, name):
    """points as an (M, D) array, D = 1, 2 or 3, of the dtype they came in."""
    array = real_array(points, name)
    if array.ndim == 1:
        return array.reshape(-1, 1)
    if array.ndim != 2 or array.shape[1] not in (1, 2, 3):
        letter = "M" if name == "targets" else "N"
        raise ValueError("{} must have shape ({}, D) with D = 1, 2 or 3, or ({},) in one "
                         "dimension; got shape {}".format(name, letter, letter, array.shape))
    return array


def finite(points, name):
    """points, refused by name unless every coordinate is finite."""
    if not np.isfinite(points).all():
        row = int(np.flatnonzero(~np.isfinite(points).all(axis=1))[0])
        raise ValueError("{} must be finite; row {} is {}".format(name, row, points[row]))
    return points


def _require_squarable_extent(targets, sources):
    """Refuses points whose squared distances the default kernel cannot form in
    their dtype: those of points extending L along their longest axis are finite
    for L <= sqrt(largest) / 2, and normal, for points at least one rounding of
    L apart, for L >= sqrt(smallest normal) / epsilon. Points that coincide pass."""
    sets = [points for points in (targets, sources) if len(points)]
    if not sets:
        return
    low = np.min([points.min(axis=0) for points in sets], axis=0)
    high = np.max([points.max(axis=0) for points in sets], axis=0)
    with np.errstate(over="ignore"):
        extent = float((high - low).max())
    info = np.finfo(targets.dtype)
    least = math.ldexp(1.0, info.minexp // 2 + info.nmant)
    greatest = math.ldexp(1.0, info.maxexp // 2 - 1)
    if extent == 0 or least <= extent <= greatest:
        return
    raise ValueError("the points extend {:.3g} along their longest axis; the default kernel "
                     "squares their distances, which {} holds for extents from {:.3g} to {:.3g}: "
                     "scale the coordinates".format(extent, targets.dtype.name, least, greatest))


def _sum(problem, weights, display):
    """Runs the solve of `problem` and returns the sums, or (sums, gradients)."""
    solver, targets, sources = problem.solver, problem.targets, problem.sources
    count = len(targets)
    if display is not None:
        solver.set_progress(display)
        display.begin()
    try:
        if weights is not None and weights.ndim == 2:
            return _sum_columns(problem, weights, display)
        sums = np.zeros(count, problem.dtype)
        if problem.gradient:
            gradients = np.zeros((count, problem.dim), problem.dtype)
            if weights is None:
                weights = np.ones(len(sources), problem.dtype)
            solver.solve(targets, weights, sources, sums, grad=gradients)
            return sums, gradients
        if weights is None:
            solver.solve(targets, sources, sums)
        else:
            solver.solve(targets, weights, sources, sums)
        return sums
    finally:
        if display is not None:
            display.end()


# The share of a sum of weight columns that building its plan takes: 1-22 %
# at 10**5 points in 3-D ("tree", "adaptive_fmm", "fmm"; the default kernel,
# a tolerance of 1e-6, four columns).
_PLAN_SHARE = 0.1


def _sum_columns(problem, weights, display):
    """Weight columns in one pass of a plan that stores no kernel values."""
    count, columns = len(problem.targets), weights.shape[1]
    sums = np.zeros((count, columns), problem.dtype)
    gradients = np.zeros((count, problem.dim, columns), problem.dtype) if problem.gradient else None
    if columns and count and len(problem.sources):
        if display is not None:
            display.part(0.0, _PLAN_SHARE)
        plan = problem.plan(0)
        if display is not None:
            display.part(_PLAN_SHARE, 1.0)
        if problem.gradient:
            plan.apply(weights, sums, grad=gradients)
        else:
            plan.apply(weights, sums)
    return sums if gradients is None else (sums, gradients)


def kernel_sum(targets, sources, weights=None, *, kernel=None, kernel_params=None,
               kernel_gradient=None,
               tolerance=1e-6, gradient=False, skip_coincident=None, method="auto",
               num_threads=None, progress=False):
    """Kernel sums ``sums[i] = sum_j weights[j] * K(targets[i] - sources[j])`` in one call.

    Parameters
    ----------
    targets : array_like, shape (M, D), or (M,) for D = 1
        The points x_i where the sums are wanted; D = 1, 2 or 3.
    sources : array_like, shape (N, D), or (N,) for D = 1
        The points y_j that carry the weights, with the same D as `targets`.
    weights : array_like, shape (N,) or (N, k), optional
        One weight per source, or k columns of weights summed in one pass.
        None (the default) gives every source the weight 1.
    kernel : callable or str, optional
        ``kernel(r)`` with ``r`` the differences x - y as an array of shape
        (n, D), returning n values: a vectorised kernel of x - y, called with
        blocks of many pairs (NumPy on whole columns, not ``math`` on one
        point). None (the default) is ``1/|x - y|``, built in and much faster
        than any Python kernel. A callable of two points ``K(x, y)`` is
        refused: it is no function of x - y alone (see Notes). A function
        compiled by Numba (``numba.njit`` or ``numba.cfunc``, the extra
        ``pyzorlo[numba]``) is called instead with one difference ``r``, an
        array of D numbers, and returns one number; it may also be ``K(x,
        y)`` of two points. It runs as machine code on every thread (see
        docs/numba_kernels.md). A str names a built-in kernel of
        ``r = |x - y|``, with its analytic gradient: "inverse_distance" 1/r,
        "log" -log r, "softened"
        1/sqrt(r^2 + epsilon^2), "yukawa" exp(-kappa r)/r, "gaussian"
        exp(-r^2/sigma^2), "multiquadric" sqrt(r^2 + c^2),
        "inverse_multiquadric" 1/sqrt(r^2 + c^2), "matern12" exp(-r/l),
        "matern32" (1 + a r) exp(-a r) with a = sqrt(3)/l, "matern52"
        (1 + a r + a^2 r^2/3) exp(-a r) with a = sqrt(5)/l
        (l = length_scale), "thin_plate" r^2 log r (0 at r = 0).
    kernel_params : dict, optional
        The parameter of a built-in `kernel` by name, such as
        ``{"sigma": 0.1}``: epsilon, kappa, sigma, c or length_scale, a
        positive number.
    kernel_gradient : callable, optional
        ``kernel_gradient(r)``, the gradient of `kernel` with respect to x,
        returning an array of shape (n, D). Needed with `kernel` and
        ``gradient=True``; the default kernel's gradient is built in. A
        function compiled by Numba returns the D components of one pair's
        gradient (a tuple or an array).
    tolerance : float, default 1e-6
        The relative error (2-norm over the targets) asked of the fast
        solvers, which choose their Chebyshev order from it; for float32 the
        sums cannot be more accurate than float rounding (about 1e-6).
        "exact" and "exact_matvec" are exact to rounding whatever it says.
    gradient : bool, default False
        Also return the gradients with respect to the target,
        ``gradients[i] = sum_j weights[j] * grad_x K(targets[i] - sources[j])``.
    skip_coincident : bool, optional
        True leaves out every pair whose target and source are the same
        point, so that the sums of points on one another are finite; False
        sums them. None (the default) leaves them out for the default kernel
        (and the built-in "inverse_distance", "log" and "yukawa"),
        which is infinite there (``kernel_sum(points, points)`` is the
        potential of each point due to the others), and sums them for a
        custom `kernel`. Sums that come out inf or NaN at targets that are
        also sources, with the pairs of coincident points summed, warn with
        a RuntimeWarning naming `skip_coincident`.
    method : str, default "auto"
        "auto", or one of the solver types "exact", "exact_matvec", "nrnmm",
        "tree", "fmm", "adaptive_fmm" (see Notes).
    num_threads : int, optional
        Threads to split the work over; None (the default) is every core
        this process may run on: its CPU affinity (``os.sched_getaffinity``),
        capped by the CPU quota of its control group (cgroup v2 ``cpu.max``,
        v1 ``cpu.cfs_quota_us``). The sums do not depend on it. A Python
        kernel always runs on the calling thread, and keeps the whole solve
        there; a kernel compiled by Numba runs on every thread.
    progress : bool, default False
        Show how far a long sum is: one bar for the whole call, the running
        phase beside it, a tqdm bar when tqdm is installed (the extra
        ``pyzorlo[progress]``), one line on standard error otherwise. Sums
        that take less than half a second show nothing. For `kernel_plan`,
        the building of the plan, each `apply` and each `solve` show theirs.

    Returns
    -------
    sums : numpy.ndarray, shape (M,) or (M, k)
        A new array: (M,) for weights of shape (N,) or None, (M, k) for k
        weight columns.
    gradients : numpy.ndarray, shape (M, D) or (M, D, k)
        Only with ``gradient=True``, which returns the pair (sums, gradients).

    Both have dtype float32 when `targets` and `sources` are both float32,
    and float64 otherwise: points, weights of any other real dtype (integers,
    float16, a float32 array next to a float64 one) are converted to float64,
    and weights follow the points' dtype.

    Raises
    ------
    ValueError
        Before any work, for arrays of the wrong shape or with points that are
        not finite (the message names `targets`, `sources` or `weights`), an
        unknown `method` (it lists the valid ones), a `tolerance` that is not
        above 0, ``num_threads < 1``, and ``gradient=True`` with a custom
        `kernel` but no `kernel_gradient`.
        With the default kernel, also for points whose longest extent lies
        outside the range whose squared distances their dtype holds
        (``2**-459`` to ``2**511`` in float64, ``2**-40`` to ``2**63`` in
        float32; the message names both).
    TypeError
        Before any work, naming the argument: arrays that are not real
        numbers, a `kernel` or `kernel_gradient` that is not callable or
        cannot be called with one array, a `method` that is not a str, a
        `tolerance` or `num_threads` that is not a number (True is none),
        `gradient`, `skip_coincident` or `progress` other than True, False
        (or None for `skip_coincident`), and a function compiled by Numba
        that Numba cannot compile for points of the dtype and D given (the
        message names it and carries Numba's error as its cause).

    An exception raised by `kernel` or `kernel_gradient` reaches the caller
    unchanged (one raised in a Numba function's compiled code is raised
    again by its Python code on the pair that raised it); where it may come
    from a kernel written for one point (a TypeError, IndexError or
    ValueError), it carries a note saying what the functions are called
    with.

    Warns
    -----
    RuntimeWarning
        Sums that are inf or NaN at targets that are also sources while the
        pairs of coincident points were summed, and a `tolerance` that even
        the highest order is estimated to miss. Warnings name the caller's
        line.

    Notes
    -----
    How method="auto" chooses. It sums directly ("exact") while M * N is
    small, and takes "adaptive_fmm" at the asked `tolerance` above. The
    direct sum costs M * N kernel evaluations; the adaptive FMM costs little
    per point, but its setup (choosing the Chebyshev order for `tolerance`,
    the translation tables of that order) costs as much as the direct sum of
    thousands of points. The crossover, measured on the machine of
    bench/README.md: M * N up to 4000**2 (float64) or 8000**2 (float32)
    pairs in one dimension, 5000**2 or 8000**2 in two, 15000**2 or 20000**2
    in three with the built-in kernel; 1000**2 in one and two dimensions and
    2500**2 in three with a Python `kernel`, which costs about ten times more
    per pair. The adaptive FMM's tree splits only the boxes that hold many
    points, so it follows the spread of the points by itself: uniform points
    and a dense cluster with far outliers alike, with a cost per point that
    stays flat as the sets grow. On the bench (D = 3, float64, uniform and
    Plummer-clustered points) the choice is the fastest solver type at 200
    and at 10**6 points. Near the crossover either choice costs less than
    twice the other.
    `choose_method` gives the choice without summing.

    A custom `kernel` is declared a function of x - y, so the fast solvers
    share one translation matrix per box offset; a callable of two
    parameters is therefore refused with a TypeError rather than handed the
    differences. For kernels of two points,
    for plans with stored kernel values and for full control of every
    setting (Chebyshev order, depth, leaf size), use the classes
    `pyzorlo.zorlod3` and so on.

    Examples
    --------
    >>> import numpy as np
    >>> import pyzorlo
    >>> targets = np.array([[0.0, 0.0]])
    >>> sources = np.array([[1.0, 0.0], [0.0, 2.0]])
    >>> pyzorlo.kernel_sum(targets, sources)            # 1/1 + 1/2
    array([1.5])
    >>> pyzorlo.kernel_sum(targets, sources, [2.0, 4.0])
    array([4.])

    Weight columns are summed in one pass:

    >>> pyzorlo.kernel_sum(targets, sources, [[1.0, 2.0], [1.0, 4.0]])
    array([[1.5, 4. ]])

    float32 points give float32 sums:

    >>> pyzorlo.kernel_sum(targets.astype(np.float32), sources.astype(np.float32)).dtype
    dtype('float32')

    A Gaussian, given as a function of the differences r = x - y:

    >>> gauss = lambda r: np.exp(-(r * r).sum(axis=1))
    >>> pyzorlo.kernel_sum(targets, sources, kernel=gauss).round(6)   # e**-1 + e**-4
    array([0.386195])

    The potential of 20 000 particles on one another, by the adaptive FMM,
    and its accuracy:

    >>> rng = np.random.default_rng(0)
    >>> points = rng.random((20_000, 3))
    >>> sums = pyzorlo.kernel_sum(points, points, skip_coincident=True)
    >>> exact = pyzorlo.kernel_sum(points[:100], points, skip_coincident=True, method="exact")
    >>> bool(np.linalg.norm(sums[:100] - exact) < 1e-6 * np.linalg.norm(exact))
    True

    Gradients (forces, fields) come with the sums; the default kernel's
    gradient is ``-(x - y)/|x - y|**3``:

    >>> sums, gradients = pyzorlo.kernel_sum(targets, sources, gradient=True)
    >>> gradients
    array([[1.  , 0.25]])
    """
    problem = _Problem(targets, sources, kernel=kernel, kernel_gradient=kernel_gradient,
                       tolerance=tolerance, gradient=gradient, skip_coincident=skip_coincident,
                       method=method, num_threads=num_threads, progress=progress,
                       kernel_params=kernel_params)
    weights = problem.weights(weights)
    with problem.kernel_calls():
        results = _sum(problem, weights, ProgressDisplay() if problem.progress else None)
    problem.warn_if_coincident_pairs_summed(results)
    return results


class KernelPlan:
    """The sums of one kernel between fixed targets and sources, for many
    weights: made by `kernel_plan`.

    Attributes
    ----------
    shape : tuple of int
        (M, N).
    dtype : numpy.dtype
        float32 or float64, as the sums.
    method : str
        The solver type chosen or asked for.
    last_solve : types.SimpleNamespace or None
        None before the first `solve`; then the record of the last one:
        ``converged`` (bool), ``iterations`` (plan applies made) and
        ``residual`` (the relative residual at the end).
    """

    def __init__(self, problem, plan, display):
        self._problem = problem
        self._plan = plan
        self._display = display
        self.method = problem.method

    @property
    def shape(self):
        return self._plan.shape

    @property
    def dtype(self):
        return self._plan.dtype

    @property
    def last_solve(self):
        return self._plan.last_solve

    def __repr__(self):
        return "<pyzorlo.KernelPlan {} x {} of {} in {}-D, method {!r}>".format(
            *self.shape, self.dtype, self._problem.dim, self.method)

    def apply(self, weights=None):
        """The sums for `weights`, as `kernel_sum` returns them.

        Parameters
        ----------
        weights : array_like, shape (N,) or (N, k), optional
            None gives every source the weight 1.

        Returns
        -------
        sums : numpy.ndarray, shape (M,) or (M, k)
        gradients : numpy.ndarray, shape (M, D) or (M, D, k)
            Only for a plan made with ``gradient=True``, which returns the
            pair (sums, gradients).
        """
        problem = self._problem
        weights = problem.weights(weights)
        if weights is None:
            weights = np.ones(len(problem.sources), problem.dtype)
        if self._display is not None:
            self._display.begin()
        try:
            with problem.kernel_calls():
                if problem.gradient:
                    count = len(problem.targets)
                    gradients = np.zeros((count, problem.dim) + weights.shape[1:], problem.dtype)
                    results = self._plan.apply(weights, grad=gradients), gradients
                else:
                    results = self._plan.apply(weights)
        finally:
            if self._display is not None:
                self._display.end()
        problem.warn_if_coincident_pairs_summed(results)
        return results

    def solve(self, rhs, alpha=0.0, rtol=1e-8, maxiter=None):
        """The weights x with ``apply(x) + alpha * x = rhs``, for targets = sources.

        Solved by the library's GCR iteration on `apply`; see the plans of
        the classes for the details. `last_solve` then holds whether it
        converged, the number of iterations and the relative residual.

        Parameters
        ----------
        rhs : array_like, shape (N,)
        alpha : float, default 0
            Added to the diagonal, as a regularisation.
        rtol : float, default 1e-8
            Relative residual to stop at.
        maxiter : int, optional
            Most products with the kernel matrix; None is min(N, 300).

        Returns
        -------
        numpy.ndarray, shape (N,)

        Raises
        ------
        TypeError, ValueError
            Before any work, naming the argument: `rhs` not real numbers of
            shape (N,), `alpha` or `rtol` not a finite number (True is none),
            `rtol` not above 0, `maxiter` not None or an integer >= 0.
        """
        problem = self._problem
        rhs = problem.weights(rhs, "rhs", columns=False)
        if rhs is None:
            raise TypeError("rhs must be an array of real numbers, not None")
        alpha = _number(alpha, "alpha")
        rtol = _number(rtol, "rtol")
        if not rtol > 0:
            raise ValueError("rtol must be above 0, not {!r}".format(rtol))
        if maxiter is not None:
            maxiter = _count(maxiter, "maxiter")
        if self._display is not None:
            self._display.begin()
        try:
            with problem.kernel_calls():
                return self._plan.solve(rhs, alpha=alpha, rtol=rtol, maxiter=maxiter)
        finally:
            if self._display is not None:
                self._display.end()

    def as_linear_operator(self):
        """The plan as a scipy.sparse.linalg.LinearOperator of shape (M, N); needs SciPy."""
        return self._plan.as_linear_operator()


def kernel_plan(targets, sources, *, kernel=None, kernel_params=None, kernel_gradient=None,
                tolerance=1e-6,
                gradient=False, skip_coincident=None, method="auto", num_threads=None,
                progress=False, max_memory=1 << 30):
    """Everything of `kernel_sum` that does not depend on the weights, built
    once for many weights: iterative solvers, repeated sums on fixed points.

    Parameters
    ----------
    targets, sources, kernel, kernel_params, kernel_gradient, tolerance, gradient, \
skip_coincident, method, num_threads, progress
        As for `kernel_sum`; ``gradient=True`` makes `apply` return the pair
        (sums, gradients).
    max_memory : int, default 2**30
        Bytes the plan may spend on stored kernel values (the near field
        first), and no more than the memory the process may use leaves
        beside the rest of the plan; beyond it they are evaluated again on
        every `apply`. The
        default kernel's blocks of "fmm", "tree" and "nrnmm" are not stored
        on processors with AVX-512, whose sweep makes them as fast as
        memory would deliver them.

    Returns
    -------
    KernelPlan
        ``plan.apply(weights)`` returns the sums as `kernel_sum` does;
        ``plan.solve(rhs, alpha=...)`` solves (K + alpha I) x = rhs when
        targets and sources are the same points.

    Raises
    ------
    ValueError, TypeError
        As `kernel_sum`, before any work.

    Notes
    -----
    method="auto" chooses as for `kernel_sum`. A plan keeps copies of the
    points and the kernel.

    Examples
    --------
    >>> import numpy as np
    >>> import pyzorlo
    >>> points = np.array([[0.0], [1.0], [3.0]])
    >>> plan = pyzorlo.kernel_plan(points, points, skip_coincident=True)
    >>> plan.apply([1.0, 1.0, 1.0])     # 1/1 + 1/3, 1/1 + 1/2, 1/3 + 1/2
    array([1.33333333, 1.5       , 0.83333333])
    >>> plan.apply([[1.0, 0.0], [0.0, 1.0], [0.0, 0.0]])
    array([[0.        , 1.        ],
           [1.        , 0.        ],
           [0.33333333, 0.5       ]])

    Gaussian interpolation: the weights whose sums, plus 0.1 times
    themselves, equal the data:

    >>> plan = pyzorlo.kernel_plan(points, points, kernel=lambda r: np.exp(-(r * r).sum(1)))
    >>> data = np.array([1.0, 2.0, 0.5])
    >>> w = plan.solve(data, alpha=0.1)
    >>> bool(np.allclose(plan.apply(w) + 0.1 * w, data))
    True
    """
    problem = _Problem(targets, sources, kernel=kernel, kernel_gradient=kernel_gradient,
                       tolerance=tolerance, gradient=gradient, skip_coincident=skip_coincident,
                       method=method, num_threads=num_threads, progress=progress,
                       kernel_params=kernel_params)
    if not _is_integer(max_memory):
        raise TypeError("max_memory must be a whole number of bytes >= 0, not {!r}".format(
            max_memory))
    if max_memory < 0:
        raise ValueError("max_memory must be a whole number of bytes >= 0, not {!r}".format(
            max_memory))
    display = ProgressDisplay() if problem.progress else None
    if display is not None:
        problem.solver.set_progress(display)
    if display is not None:
        display.begin()
    try:
        with problem.kernel_calls():
            plan = problem.plan(int(max_memory))
    finally:
        if display is not None:
            display.end()
    return KernelPlan(problem, plan, display)
