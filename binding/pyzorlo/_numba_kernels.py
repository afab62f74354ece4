"""Kernels compiled by Numba, made into native block evaluators.

A kernel or gradient given as a ``numba.njit`` function is compiled once per
value type, dimension and role into a C function over a block of pairs,

    int64 block(T* first, T* second, int64 count, T* out)

with the coordinates axis-major (coordinate a of pair i at a * count + i):
`first` holds the differences r = x - y of a one-point function f(r), or the
targets x of a two-point function f(x, y), whose sources y are in `second`.
A kernel writes out[i]; a gradient writes component a of pair i at
out[a * count + i]. It returns 0, or 1 when the function raised. The solver
calls it through its address on every thread of the solve, without the
interpreter lock.

A ``numba.cfunc`` is called as it is, pair by pair, through its address: it
must have the C signature that `cfunc_signature` names.

Numba is imported only when such a function is given: ``import pyzorlo``
works without it.
"""
import weakref

# Per Numba function, its compiled blocks by (value type, D, role, points):
# compiled once, and dropped with the function.
_BLOCKS = weakref.WeakKeyDictionary()

_ROLES = ("kernel", "gradient")


def is_numba_function(function):
    """Whether `function` is a function compiled by Numba (a ``numba.njit``
    dispatcher or a ``numba.cfunc``), without importing Numba for any other."""
    module = getattr(type(function), "__module__", None) or ""
    if module.split(".")[0] != "numba":
        return False
    from numba.core.ccallback import CFunc
    from numba.core.dispatcher import Dispatcher
    return isinstance(function, (Dispatcher, CFunc))


def _name(function):
    return getattr(function, "__qualname__", None) or repr(function)


def _value_type(dtype):
    from numba import types
    return {"d": types.float64, "f": types.float32}[dtype]


def cfunc_signature(dtype, dim, role, two_points):
    """The C signature a ``numba.cfunc`` kernel or gradient must have, as
    Numba writes it: pointers to the D coordinates of r (or of x and y), and
    for a gradient a pointer to its D components."""
    from numba import types
    value = _value_type(dtype)
    points = (types.CPointer(value),) * (2 if two_points else 1)
    if role == "kernel":
        return value(*points)
    return types.void(*points, types.CPointer(value))


def _compile_failure(function, dtype, dim, role, two_points, error):
    value = {"d": "float64", "f": "float32"}[dtype]
    form = "f(x, y) of two points x and y" if two_points else "f(r) of one difference r = x - y"
    returns = "one number" if role == "kernel" else "{} numbers (a tuple or an array)".format(dim)
    # Numba's first lines name the stages that failed; the cause comes next.
    lines = [line.strip() for line in str(error).splitlines()
             if line.strip() and not line.strip().startswith("Failed in")]
    first_line = lines[0] if lines else type(error).__name__
    return TypeError(
        "the Numba {} {} cannot be compiled for {} points in {}-D: it is called as {}, each an "
        "array of {} {}, and must return {} ({}: {})".format(
            role, _name(function), value, dim, form, dim, value, returns,
            type(error).__name__, first_line))


def _block(function, dtype, dim, role, two_points):
    """The block evaluator of an njit function, compiled."""
    import numba
    from numba import carray, types
    value = _value_type(dtype)
    options = {key: option for key, option in function.targetoptions.items()
               if key not in ("nopython", "error_model", "boundscheck")}
    # NumPy's error model: a division by zero gives inf or nan, as the
    # library's own kernels do, instead of a test in the loop that keeps the
    # compiler from vectorising it.
    f = numba.njit(error_model="numpy", **options)(function.py_func)
    D = dim
    if role == "kernel" and not two_points:
        def block(first, second, count, out):
            r = carray(first, (D, count))
            values = carray(out, (count,))
            try:
                for i in range(count):
                    values[i] = f(r[:, i])
            except Exception:
                return 1
            return 0
    elif role == "kernel":
        def block(first, second, count, out):
            x = carray(first, (D, count))
            y = carray(second, (D, count))
            values = carray(out, (count,))
            try:
                for i in range(count):
                    values[i] = f(x[:, i], y[:, i])
            except Exception:
                return 1
            return 0
    elif not two_points:
        def block(first, second, count, out):
            r = carray(first, (D, count))
            values = carray(out, (D, count))
            try:
                for i in range(count):
                    g = f(r[:, i])
                    for a in range(D):
                        values[a, i] = g[a]
            except Exception:
                return 1
            return 0
    else:
        def block(first, second, count, out):
            x = carray(first, (D, count))
            y = carray(second, (D, count))
            values = carray(out, (D, count))
            try:
                for i in range(count):
                    g = f(x[:, i], y[:, i])
                    for a in range(D):
                        values[a, i] = g[a]
            except Exception:
                return 1
            return 0
    pointer = types.CPointer(value)
    signature = types.int64(pointer, pointer, types.int64, pointer)
    return numba.cfunc(signature, error_model="numpy")(block)


def native_function(function, dtype, dim, role, two_points):
    """(address, form, keeper, two_points) of the native evaluator of a Numba
    function for points of `dtype` ("d" or "f") in `dim` dimensions: form
    "block" for an njit function compiled into a block evaluator, "pair" for
    a cfunc called pair by pair; `keeper` holds the machine code;
    `two_points` is the form, as asked, or for a cfunc as its signature says. Compiled once per
    function, dtype, dimension and role. A function that Numba cannot compile
    for it, or a cfunc of another signature, is a TypeError naming it."""
    from numba.core.ccallback import CFunc
    if role not in _ROLES:
        raise ValueError("role must be 'kernel' or 'gradient', not {!r}".format(role))
    if isinstance(function, CFunc):
        # A gradient's last pointer is where it writes.
        two_points = len(function._sig.args) - (role == "gradient") == 2
        wanted = cfunc_signature(dtype, dim, role, two_points)
        if function._sig != wanted:
            raise TypeError(
                "the Numba cfunc {} given as a {} for {} points in {}-D has the signature {}; "
                "it must be {}".format(_name(function), role,
                                       {"d": "float64", "f": "float32"}[dtype], dim,
                                       function._sig, wanted))
        return function.address, "pair", function, two_points
    blocks = _BLOCKS.setdefault(function, {})
    key = (dtype, dim, role, two_points)
    if key not in blocks:
        try:
            blocks[key] = _block(function, dtype, dim, role, two_points)
        except Exception as error:
            raise _compile_failure(function, dtype, dim, role, two_points, error) from error
    compiled = blocks[key]
    return compiled.address, "block", compiled, two_points
