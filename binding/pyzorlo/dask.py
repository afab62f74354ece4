"""Kernel sums on Dask: the targets split into chunks, the sources into
chunks, one task per pair of chunks, and the partial sums of each target
chunk added in a tree reduction. ``kernel_sum`` is the front door's
`pyzorlo.kernel_sum` with its keywords and defaults, each task one call of
it; ``solve`` runs a copy of a solver object of the classes in each task.

With a ``dask.distributed`` client active (or given), NumPy inputs and the
solver or the keywords are scattered to its workers once, when the function
is called, and every task refers to them: the task graph stays small whatever
the number of points, and a source chunk travels once however many target
chunks use it.

Kernel sums are linear in the weights and independent per target, so the
chunks give the same sums as one solve up to the rounding of the additions
(and, for the fast solvers, up to their approximation error, which depends on
the boxes each chunk builds). The tasks run on whatever Dask scheduler is
active: a ``dask.distributed.Client`` on a cluster or a ``LocalCluster``, or
Dask's local threads. The solver or the keywords travel to the workers by
pickling, with cloudpickle, so a lambda kernel works too.

Needs the extra ``pip install pyzorlo[dask]``.
"""
try:
    import cloudpickle
    import dask
    import dask.array as da
except ImportError as error:  # pragma: no cover - exercised without the extra
    raise ImportError(
        "pyzorlo.dask needs Dask: install the extra with pip install 'pyzorlo[dask]'") from error

import math
from typing import Any, Optional, Tuple, Union

import numpy as np

from . import _core
from . import _front_door as front_door

__all__ = ["kernel_sum", "solve"]

# Class name -> (dtype, dimension).
_CLASSES = {
    "zorlod1": (np.float64, 1), "zorlof1": (np.float32, 1),
    "zorlod2": (np.float64, 2), "zorlof2": (np.float32, 2),
    "zorlod3": (np.float64, 3), "zorlof3": (np.float32, 3),
}


def kernel_sum(targets: Any, sources: Any, weights: Any = None, *, kernel: Any = None,
               kernel_params: Optional[dict] = None, kernel_gradient: Any = None, tolerance: float = 1e-6, gradient: bool = False,
               skip_coincident: Optional[bool] = None, method: str = "auto",
               num_threads: Optional[int] = None, client: Any = None,
               target_chunk: Optional[int] = None, source_chunk: Optional[int] = None
               ) -> Union["da.Array", Tuple["da.Array", "da.Array"]]:
    """`pyzorlo.kernel_sum` on Dask: the sums ``sums[i] = sum_j weights[j] *
    K(targets[i] - sources[j])``, or with ``gradient=True`` the pair (sums,
    gradients), as dask arrays of the shapes and dtype that
    `pyzorlo.kernel_sum` returns. Nothing runs until they are computed.

    Parameters
    ----------
    targets, sources, weights
        As for `pyzorlo.kernel_sum`, as NumPy (or array-like) or dask
        arrays. Dask arrays are checked for shape and dtype at once and for
        finite points when their chunks are summed.
    kernel, kernel_params, kernel_gradient, tolerance, gradient, \
skip_coincident, method, num_threads
        As for `pyzorlo.kernel_sum`, with its defaults, checked at once with
        its messages. Every task is one call of `pyzorlo.kernel_sum` on one
        target chunk and one source chunk with these keywords: the same
        accuracy per task, ``method="auto"`` choosing from the sizes of the
        chunks, and ``num_threads=None`` every core the task's worker process
        may run on (pass ``num_threads=1`` on workers that run several tasks
        at once).
    client : dask.distributed.Client, optional
        The client whose workers receive the inputs; None is the active one,
        or Dask's local scheduler when there is none.
    target_chunk, source_chunk : int, optional
        Points per target and per source chunk. None: about one target chunk
        per worker (NumPy targets ordered along a space-filling curve first,
        so that each chunk is compact, and the results put back in the given
        order) and one source chunk.

    Raises
    ------
    TypeError, ValueError
        Before any task, as `pyzorlo.kernel_sum` does; TypeError also for a
        kernel that cannot be sent to the workers.
    """
    front_door.check_settings(kernel, kernel_gradient, tolerance, gradient, skip_coincident,
                              method, num_threads, kernel_params)
    _check_chunks(target_chunk, source_chunk)
    targets, sources, dtype = _point_sets(targets, sources)
    weights = _weights(weights, sources.shape[0], dtype)
    keywords = dict(kernel=kernel, kernel_params=kernel_params, kernel_gradient=kernel_gradient,
                    tolerance=tolerance,
                    gradient=bool(gradient), skip_coincident=skip_coincident, method=method,
                    num_threads=num_threads)
    payload = _sendable(keywords, kernel)
    m, n, dim = targets.shape[0], sources.shape[0], targets.shape[1]
    # Per target: the sum, or the sum and the D gradient components side by
    # side; then one value per weight column.
    trailing = (((1 + dim,) if gradient else ()) +
                (tuple(weights.shape[1:]) if weights is not None else ()))

    def split(results):
        return (results[:, 0], results[:, 1:]) if gradient else results

    if m == 0 or n == 0:
        return split(da.zeros((m,) + trailing, dtype=dtype, chunks=-1))
    client = client if client is not None else _active_client()
    order = None
    if target_chunk is None:
        target_chunk = max(1, -(-m // _worker_count(client)))
        if isinstance(targets, np.ndarray) and m > 1:
            order = _space_filling_order(targets)
            targets = targets[order]
    source_rows = n if source_chunk is None else source_chunk
    payload = _shared(client, payload)
    target_parts = _chunks(client, targets, target_chunk)
    source_parts = [chunk for _, chunk in _chunks(client, sources, source_rows)]
    weight_parts = ([None] * len(source_parts) if weights is None else
                    [chunk for _, chunk in _chunks(client, weights, source_rows)])
    results = _summed(lambda target, weight, source: _front_door_sums(target, weight, source,
                                                                      payload),
                      target_parts, weight_parts, source_parts, trailing, dtype, order, client)
    return split(results)


def solve(solver: Any, target: Any, source_weight: Any, source: Any, *,
          target_chunk: Optional[int] = None, source_chunk: Optional[int] = None,
          gradient: bool = False) -> Union["da.Array", Tuple["da.Array", "da.Array"]]:
    """The M sums ans_i = sum_j w_j K(x_i, y_j) of ``solver`` as a dask array.

    ``target`` (M, D), ``source_weight`` (N,) and ``source`` (N, D) may be NumPy
    or dask arrays. Targets go in chunks of ``target_chunk`` points (None:
    about one chunk per worker; NumPy targets are first ordered along a
    space-filling curve so that each chunk is compact, and their results put
    back in the given order as one chunk), sources in chunks of ``source_chunk``
    points (None: one chunk). With ``gradient=True`` the result is the pair
    (sums, gradients), the gradients (M, D) at the targets from the same tasks
    (solve with ``grad``); the kernel must have a gradient. Nothing runs until
    the result is computed.
    """
    name = type(solver).__name__
    if type(solver) is not getattr(_core, name, None):
        raise TypeError("solver must be one of the pyzorlo classes, not " + type(solver).__name__)
    dtype, dim = _CLASSES[name]
    _check_chunks(target_chunk, source_chunk)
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
    source_rows = max(1, n if source_chunk is None else source_chunk)

    if m == 0 or n == 0:
        chunks = max(1, target_chunk)
        zeros = da.zeros(m, dtype=dtype, chunks=chunks)
        return (zeros, da.zeros((m, dim), dtype=dtype, chunks=(chunks, dim))) if gradient else zeros
    client = _active_client()
    payload = _shared(client, payload)
    targets = _chunks(client, target, target_chunk)
    weights = [chunk for _, chunk in _chunks(client, source_weight, source_rows)]
    sources = [chunk for _, chunk in _chunks(client, source, source_rows)]
    # Per target, the sum, or the sum and the D gradient components side by side.
    width = (1 + dim,) if gradient else ()
    results = _summed(lambda target, weight, source: _partial_sums(target, weight, source,
                                                                   payload, gradient),
                      targets, weights, sources, width, dtype, order, client)
    return (results[:, 0], results[:, 1:]) if gradient else results


def _summed(partial, target_parts, weight_parts, source_parts, trailing, dtype, order, client):
    """The sums of every target chunk over all source chunks, one delayed
    `partial(target, weight, source)` per pair of chunks, added in a tree
    reduction; put back in the targets' given order where `order` sorted them."""
    rows = []
    for count, target_part in target_parts:
        parts = [da.from_delayed(partial(target_part, weight_part, source_part),
                                 shape=(count,) + trailing, dtype=dtype)
                 for weight_part, source_part in zip(weight_parts, source_parts)]
        rows.append(parts[0] if len(parts) == 1 else
                    da.stack(parts, axis=-1).sum(axis=-1, dtype=dtype))
    results = da.concatenate(rows)
    if order is None:
        return results
    inverse = np.empty_like(order)
    inverse[order] = np.arange(len(order))
    return da.from_delayed(
        _in_original_order(_shared(client, inverse), list(results.to_delayed().ravel())),
        shape=(len(order),) + trailing, dtype=dtype)


@dask.delayed(pure=True)
def _partial_sums(target, source_weight, source, payload, gradient):
    solver = cloudpickle.loads(payload)
    ans = np.zeros(target.shape[0], dtype=target.dtype)
    arrays = (np.ascontiguousarray(target), np.ascontiguousarray(source_weight),
              np.ascontiguousarray(source), ans)
    if not gradient:
        solver.solve(*arrays)
        return ans
    grad = np.zeros(target.shape, dtype=target.dtype)
    solver.solve(*arrays, grad=grad)
    return np.concatenate([ans[:, None], grad], axis=1)


@dask.delayed(pure=True)
def _front_door_sums(target, weight, source, payload):
    """One call of the front door; with gradients, the sums and the gradient
    components side by side along axis 1."""
    keywords = cloudpickle.loads(payload)
    results = front_door.kernel_sum(target, source, weight, **keywords)
    if not keywords["gradient"]:
        return results
    sums, gradients = results
    return np.concatenate([sums[:, None], gradients], axis=1)


@dask.delayed(pure=True)
def _in_original_order(inverse, parts):
    return np.concatenate(parts)[inverse]


def _active_client():
    """The active dask.distributed client, or None."""
    try:
        from distributed import get_client
        return get_client()
    except (ImportError, ValueError):
        return None


def _shared(client, value):
    """The value as the tasks refer to it: on the client's workers, or as one
    node of the graph. Keys are new for every call: a key named by the content
    could be released by an earlier call's futures while this call needs it."""
    if client is not None:
        return client.scatter(value, hash=False)
    return dask.delayed(value, pure=True)


def _chunks(client, array, rows):
    """(row count, chunk as the tasks refer to it) for every chunk of `rows` rows."""
    if isinstance(array, da.Array):
        array = array.rechunk((rows,) + array.shape[1:])
        return list(zip(array.chunks[0], array.to_delayed().ravel()))
    pieces = [array[first:first + rows] for first in range(0, array.shape[0], rows)]
    shared = (client.scatter(pieces, hash=False) if client is not None
              else [dask.delayed(piece, pure=True) for piece in pieces])
    return [(len(piece), handle) for piece, handle in zip(pieces, shared)]


def _check_chunks(target_chunk, source_chunk):
    for label, chunk in (("target_chunk", target_chunk), ("source_chunk", source_chunk)):
        if chunk is not None and (not isinstance(chunk, (int, np.integer)) or chunk < 1):
            raise ValueError("{} must be a whole number of at least 1, not {!r}".format(
                label, chunk))


def _stand_in(array):
    """A NumPy array of the shape and dtype of a dask array, holding no data,
    for the front door's checks of shapes and dtypes."""
    if any(math.isnan(extent) for extent in array.shape):
        raise ValueError("dask arrays of unknown chunk sizes cannot be checked; call "
                         "compute_chunk_sizes() on them first")
    return np.lib.stride_tricks.as_strided(np.zeros(1, array.dtype), shape=array.shape,
                                           strides=(0,) * array.ndim)


def _point_sets(targets, sources):
    """The points as the front door judges them, in the dtype of the sums:
    NumPy arrays checked in full, dask arrays for shape and dtype."""
    lazy = [isinstance(points, da.Array) for points in (targets, sources)]
    checked = front_door.point_sets(*(_stand_in(points) if is_lazy else points
                                      for points, is_lazy in zip((targets, sources), lazy)))
    dtype = checked[2]
    result = []
    for points, is_lazy, name, as_checked in zip((targets, sources), lazy, ("targets", "sources"),
                                                 checked[:2]):
        if is_lazy:
            result.append((points.reshape(-1, 1) if points.ndim == 1 else points).astype(dtype))
        else:
            result.append(front_door.finite(as_checked.astype(dtype, copy=False), name))
    return result[0], result[1], dtype


def _weights(weights, count, dtype):
    if isinstance(weights, da.Array):
        front_door.as_weights(_stand_in(weights), count, dtype)
        return weights.astype(dtype)
    return front_door.as_weights(weights, count, dtype)


def _sendable(keywords, kernel):
    """The keywords as the tasks receive them; a kernel that cannot travel is
    refused here, before any task runs."""
    try:
        return cloudpickle.dumps(keywords)
    except Exception as error:
        raise TypeError("the kernel {!r} cannot be sent to the workers: {}: {}".format(
            kernel, type(error).__name__, error)) from error


def _has_gradient(solver):
    """Whether a solve of this solver can give gradients: a built-in kernel, or
    a gradient installed from Python."""
    state = solver.__getstate__()
    return state["kernel_form"] in ("default", "set_kernel") or state["gradient_form"] != "none"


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


def _worker_count(client=None):
    """Workers of the given or the active distributed client, else the local cores."""
    client = client if client is not None else _active_client()
    if client is not None:
        return max(1, len(client.scheduler_info()["workers"]))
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
