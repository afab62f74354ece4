"""Kernel sums on Dask: the targets split into chunks, the sources into
chunks, one task per pair of chunks running a copy of the solver, and the
partial sums of each target chunk added in a tree reduction.

Kernel sums are linear in the weights and independent per target, so the
chunks give the same sums as one solve up to the rounding of the additions
(and, for the fast solvers, up to their approximation error, which depends on
the boxes each chunk builds). The tasks run on whatever Dask scheduler is
active: a ``dask.distributed.Client`` on a cluster or a ``LocalCluster``, or
Dask's local threads. The solver travels to the workers by pickling, with
cloudpickle, so a lambda kernel works too.

Needs the extra ``pip install pyzorlo[dask]``.
"""
try:
    import cloudpickle
    import dask.array as da
except ImportError as error:  # pragma: no cover - exercised without the extra
    raise ImportError(
        "pyzorlo.dask needs Dask: install the extra with pip install 'pyzorlo[dask]'") from error

from typing import Any, Optional, Tuple, Union

import numpy as np

from . import _core

__all__ = ["solve"]

# Class name -> (dtype, dimension).
_CLASSES = {
    "zorlod1": (np.float64, 1), "zorlof1": (np.float32, 1),
    "zorlod2": (np.float64, 2), "zorlof2": (np.float32, 2),
    "zorlod3": (np.float64, 3), "zorlof3": (np.float32, 3),
}


def solve(solver: Any, target: Any, source_weight: Any, source: Any, *,
          target_chunk: Optional[int] = None, source_chunk: Optional[int] = None,
          gradient: bool = False) -> Union["da.Array", Tuple["da.Array", "da.Array"]]:
    """The M sums ans_i = sum_j w_j K(x_i, y_j) of ``solver`` as a dask array.

    ``target`` (M, D), ``source_weight`` (N,) and ``source`` (N, D) may be NumPy
    or dask arrays. Targets go in chunks of ``target_chunk`` points (None:
    about one chunk per worker; NumPy targets are first ordered along a
    space-filling curve so that each chunk is compact), sources in chunks of
    ``source_chunk`` points (None: one chunk). With ``gradient=True`` the result
    is the pair (sums, gradients), the gradients (M, D) at the targets from the
    same tasks (solve with ``grad``); the kernel must have a gradient. Nothing
    runs until the result is computed.
    """
    name = type(solver).__name__
    if type(solver) is not getattr(_core, name, None):
        raise TypeError("solver must be one of the pyzorlo classes, not " + type(solver).__name__)
    dtype, dim = _CLASSES[name]
    for label, chunk in (("target_chunk", target_chunk), ("source_chunk", source_chunk)):
        if chunk is not None and (not isinstance(chunk, (int, np.integer)) or chunk < 1):
            raise ValueError("{} must be a whole number of at least 1, not {!r}".format(label, chunk))
    if gradient and not _has_gradient(solver):
        raise ValueError("the solver's kernel has no gradient; install one with set_gradient "
                         "(or set_gradient_vectorized) to ask for gradients")
    payload = _pickled(solver)

    target = _as_array(target, dtype)
    source = _as_array(source, dtype)
    source_weight = _as_array(source_weight, dtype)
    _check_shapes(target, source_weight, source, dim)
    m, n = target.shape[0], source.shape[0]

    order = None
    if target_chunk is None:
        target_chunk = max(1, -(-m // _worker_count()))
        if isinstance(target, np.ndarray) and m > 1:
            order = _space_filling_order(target)
            target = target[order]
    target = da.asarray(target).rechunk((target_chunk, dim))
    source_rows = n if source_chunk is None else source_chunk
    source = da.asarray(source).rechunk((max(1, source_rows), dim))
    source_weight = da.asarray(source_weight).rechunk((source.chunks[0],))

    if gradient:
        return _sums_and_gradients(payload, target, source_weight, source, order, dtype, dim)
    if m == 0:
        return da.zeros(0, dtype=dtype)
    if n == 0:
        return da.zeros(m, dtype=dtype, chunks=target.chunks[0])
    partial = da.blockwise(_partial_sums, "ij", target, "ik", source_weight, "j", source, "jk",
                           payload=payload, dtype=dtype, adjust_chunks={"j": 1},
                           concatenate=True, meta=np.empty((0, 0), dtype=dtype))
    sums = partial.sum(axis=1, dtype=dtype)
    if order is not None:
        sums = sums[_inverse(order)]
    return sums


def _sums_and_gradients(payload, target, source_weight, source, order, dtype, dim):
    """Each task's sums and gradients side by side, (m, 1, 1 + D), added over the
    source chunks and split."""
    m, n = target.shape[0], source.shape[0]
    if m == 0 or n == 0:
        chunks = target.chunks[0]
        return (da.zeros(m, dtype=dtype, chunks=chunks),
                da.zeros((m, dim), dtype=dtype, chunks=(chunks, dim)))
    partial = da.blockwise(_partial_sums_and_gradients, "ijc", target, "ik", source_weight, "j",
                           source, "jk", payload=payload, dtype=dtype, adjust_chunks={"j": 1},
                           new_axes={"c": 1 + dim}, concatenate=True,
                           meta=np.empty((0, 0, 0), dtype=dtype))
    both = partial.sum(axis=1, dtype=dtype)
    if order is not None:
        both = both[_inverse(order)]
    return both[:, 0], both[:, 1:]


def _inverse(order):
    inverse = np.empty_like(order)
    inverse[order] = np.arange(len(order))
    return inverse


def _partial_sums(target, source_weight, source, payload):
    solver = cloudpickle.loads(payload)
    ans = np.zeros(target.shape[0], dtype=target.dtype)
    solver.solve(np.ascontiguousarray(target), np.ascontiguousarray(source_weight),
                 np.ascontiguousarray(source), ans)
    return ans[:, None]


def _partial_sums_and_gradients(target, source_weight, source, payload):
    solver = cloudpickle.loads(payload)
    ans = np.zeros(target.shape[0], dtype=target.dtype)
    grad = np.zeros(target.shape, dtype=target.dtype)
    solver.solve(np.ascontiguousarray(target), np.ascontiguousarray(source_weight),
                 np.ascontiguousarray(source), ans, grad=grad)
    return np.concatenate([ans[:, None], grad], axis=1)[:, None, :]


def _has_gradient(solver):
    """Whether a solve of this solver can give gradients: the default kernel, or
    a gradient installed from Python."""
    state = solver.__getstate__()
    return state["kernel_form"] == "default" or state["gradient_form"] != "none"


def _pickled(solver):
    """The solver as the tasks receive it; a kernel that cannot travel is
    refused here, before any task runs."""
    try:
        return cloudpickle.dumps(solver)
    except Exception as error:
        kernel = solver.__getstate__()["kernel"]
        raise TypeError("the kernel {!r} cannot be sent to the workers: {}: {}".format(
            kernel, type(error).__name__, error)) from error


def _as_array(array, dtype):
    if isinstance(array, da.Array):
        return array.astype(dtype)
    return np.asarray(array, dtype=dtype)


def _check_shapes(target, source_weight, source, dim):
    """The checks of solve, in its order and with its messages."""
    for array, ndim, label in ((target, 2, "target"), (source_weight, 1, "source_weight"),
                               (source, 2, "source")):
        if array.ndim != ndim:
            raise RuntimeError("{} shape must be {} but {}".format(label, ndim, array.ndim))
    for array, label in ((target, "target"), (source, "source")):
        if array.shape[1] != dim:
            raise RuntimeError("{} dimension must be {} but {}".format(label, dim, array.shape[1]))
    if source.shape[0] != source_weight.shape[0]:
        raise RuntimeError("source num {} is different from source_weight num {}".format(
            source.shape[0], source_weight.shape[0]))


def _worker_count():
    """Workers of the active distributed client, else the local cores."""
    try:
        from distributed import get_client
        return max(1, len(get_client().scheduler_info()["workers"]))
    except (ImportError, ValueError):
        import os
        return max(1, os.cpu_count() or 1)


def _space_filling_order(points):
    """The points ordered along a Morton (Z-order) curve of 2^10 cells per axis."""
    low = points.min(axis=0)
    extent = float((points.max(axis=0) - low).max()) or 1.0
    cells = np.minimum(((points - low) / extent * 1024).astype(np.int64), 1023)
    code = np.zeros(len(points), dtype=np.int64)
    for bit in range(10):
        for axis in range(points.shape[1]):
            code |= ((cells[:, axis] >> bit) & 1) << (bit * points.shape[1] + axis)
    return np.argsort(code, kind="stable")
