"""Runs solves for a parent test process, one request at a time.

The parent writes a length-prefixed pickle of one request to stdin and reads
a length-prefixed pickle of the outcome from stdout, so that a crash of the
module kills only this process and the parent can name the input that did it.

A request is a dict: "cls" (class name), "solver" (solver type), "params"
(setter name -> int), "kernel" (None or a name of KERNELS), "form" (3 or 4
arguments), "target", "weight", "source" (NumPy arrays, passed to solve after
the layouts "target_layout", "weight_layout", "source_layout" are applied:
"C", "F", "step2" or "list"), "ans_dtype", "ans_layout" ("C" or "step2"),
"repeat" (solve a second time with the same object) and, optionally,
"repeat_threads" (the thread count of that second solve), "plan_columns" and
"plan_layout" (a plan of the points applied to that many weight columns).

The outcome is a dict: "status" ("ok" or "raised"), "type" and "message" of
the exception, "ans" (the sums), "buffer" (the whole memory ans lives in, so
that the parent sees writes outside ans), "second" (the sums of the repeated
solve) and "peak_rss_kb".
"""
import math
import os
import pickle
import resource
import struct
import sys

import numpy as np

import pyzorlo

# Untouched memory around a strided ans and between the rows of a strided
# input: a solver that reads or writes it gives itself away.
SENTINEL = 7.0
GAP_VALUE = np.nan


class KernelError(Exception):
    """Raised by the kernel "raise_late" on purpose."""


def _raise_late():
    calls = [0]

    def kernel(r):
        calls[0] += 1
        if calls[0] > 5:
            raise KernelError("kernel failed at call %d" % calls[0])
        return 1.0

    return kernel


KERNELS = {
    "gauss1": lambda: (lambda r: math.exp(-sum(c * c for c in r))),
    "lorentz2": lambda: (lambda x, y: 1.0 / (1.0 + sum((a - b) ** 2 for a, b in zip(x, y)))),
    "raise_late": _raise_late,
    "not_a_number": lambda: (lambda r: "not a number"),
}


def _strided(array, layout):
    """`array` in the memory layout `layout`, with the same values."""
    if layout == "F":
        return np.asfortranarray(array)
    if layout == "list":
        return array.tolist()
    if layout == "step2":
        wide = np.full((2 * array.shape[0],) + array.shape[1:], GAP_VALUE
                       if array.dtype.kind == "f" else 0, dtype=array.dtype)
        wide[::2] = array
        return wide[::2]
    return np.ascontiguousarray(array)


def apply_plan(request, solver, target, source):
    """A plan of the solved points applied to weight columns: the solve's
    weights first, then random ones, in the layout "plan_layout"."""
    dtype = np.float64 if request["cls"][5] == "d" else np.float32
    n = request["source"].shape[0]
    first = np.ones(n) if request["form"] == 3 else np.asarray(request["weight"], np.float64)
    extra = np.random.default_rng(request["seed"]).uniform(-1, 1, (n, request["plan_columns"] - 1))
    columns = np.column_stack([first, extra]).astype(dtype)
    layout = request["plan_layout"]
    given = np.asfortranarray(columns) if layout == "F" else _strided(columns, layout)
    sums = solver.plan(target, source).apply(given)
    return {"plan": np.array(sums, copy=True), "plan_weights": columns}


def run(request):
    solver = getattr(pyzorlo, request["cls"])()
    solver.set_solver_type(request["solver"])
    if request["kernel"] is not None:
        solver.set_fn(KERNELS[request["kernel"]]())

    target = _strided(request["target"], request["target_layout"])
    source = _strided(request["source"], request["source_layout"])
    weight = _strided(request["weight"], request["weight_layout"])
    m = request["target"].shape[0]
    dtype = np.dtype(request["ans_dtype"])
    if request["ans_layout"] == "step2":
        buffer = np.full(2 * m, SENTINEL, dtype=dtype)
        ans = buffer[::2]
    else:
        buffer = np.full(m, SENTINEL, dtype=dtype)
        ans = buffer

    def solve(out):
        if request["form"] == 4:
            solver.solve(target, weight, source, out)
        else:
            solver.solve(target, source, out)

    outcome = {"status": "ok", "second": None}
    try:
        # A setter refuses a value that no solve could use.
        for name, value in request["params"].items():
            getattr(solver, "set_" + name)(value)
        solve(ans)
        if request["repeat"]:
            # The second solve may run on another number of threads.
            solver.set_num_threads(request.get("repeat_threads", solver.get_num_threads()))
            second = np.full(m, SENTINEL, dtype=dtype)
            solve(second)
            outcome["second"] = second
    except Exception as error:  # every exception is an outcome to judge
        outcome = {"status": "raised", "type": type(error).__name__, "message": str(error)}
    if outcome["status"] == "ok" and request.get("plan_columns"):
        try:
            outcome.update(apply_plan(request, solver, target, source))
        except Exception as error:  # judged apart from the solve
            outcome["plan_error"] = "%s: %s" % (type(error).__name__, error)
    outcome["ans"] = np.array(ans, copy=True)
    outcome["buffer"] = buffer
    outcome["peak_rss_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return outcome


def _read_exactly(stream, count):
    data = b""
    while len(data) < count:
        chunk = stream.read(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    stdin = sys.stdin.buffer
    stdout = sys.stdout.buffer
    # The module's own messages must not mix with the replies.
    sys.stdout = sys.stderr
    while True:
        header = _read_exactly(stdin, 8)
        if header is None:
            return
        request = pickle.loads(_read_exactly(stdin, struct.unpack("<Q", header)[0]))
        reply = pickle.dumps(run(request))
        stdout.write(struct.pack("<Q", len(reply)) + reply)
        stdout.flush()


if __name__ == "__main__":
    os.environ.setdefault("PYTHONHASHSEED", "0")
    main()
