"""Refusals of sizes beyond the memory a process may use, under an address
space limit (`ulimit -v`): each case runs in a child process that lowers its
RLIMIT_AS to what it maps plus ROOM bytes, so that a size the refusal lets
through fails there with a bare std::bad_alloc instead of pressing the
machine. The refusal must come before the work touches the memory, name
what needs it, and report the bytes the limit leaves as available."""
import json
import re
import subprocess
import sys

import pytest

# What the limit leaves the child beyond what it maps once NumPy and
# pyzorlo are loaded and its points are made.
ROOM = 512 << 20
# A refusal made before the work touches the memory it would need.
TOUCH_LIMIT = 64 << 20

CHILD = r"""
import json, os, resource, sys
import numpy as np
import pyzorlo

case = json.loads(sys.argv[1])
dim = int(case["cls"][-1])
points = np.random.default_rng(3).random((case["points"], dim))


def mapped():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def run():
    if case["call"] == "kernel_sum":
        weights = np.ones((len(points), 2))
        pyzorlo.kernel_sum(points, points, weights, method=case["solver"], tolerance=1e-12,
                           skip_coincident=True)
        return
    solver = getattr(pyzorlo, case["cls"])()
    solver.set_solver_type(case["solver"])
    for name, value in case["params"].items():
        getattr(solver, "set_" + name)(value)
    if case["call"] == "plan":
        solver.plan(points, points, 0, **case.get("plan", {}))
    else:
        solver.solve(points, np.ones(len(points)), points, np.zeros(len(points)))


limit = mapped() + case["room"]
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
outcome = {"limit": limit}
try:
    run()
    outcome["raised"] = None
except MemoryError as error:
    outcome["raised"] = str(error)
outcome["touched"] = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
print(json.dumps(outcome))
"""


def refusal_in_a_child(case):
    """The outcome of the case in a child whose address space is capped."""
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(dict(case, room=ROOM))],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.splitlines()[-1])


def check_refusal(case, subject):
    outcome = refusal_in_a_child(case)
    assert outcome["raised"] is not None, "not refused: %s" % case
    match = re.fullmatch(subject + r" needs about (\d+) bytes, but (\d+) bytes are available",
                         outcome["raised"])
    assert match, outcome["raised"]
    needed, available = int(match.group(1)), int(match.group(2))
    # The bytes the limit leaves, not the machine's memory.
    assert ROOM // 2 < available <= outcome["limit"], outcome
    assert needed > available
    assert outcome["touched"] < TOUCH_LIMIT, outcome


# (class, solver, parameters, points, arguments of plan, the start of the
# message): levels and tables that fit in ROOM, but the interpolation values
# a plan keeps per point (2 KiB each at poly_ord 15 in 2-D: P2M per source,
# L2P per target and with gradients its slopes per axis) do not.
# Regression: the refusal of plans counted their boxes and tables only, and
# let through plans whose values per point exceed memory.
PER_POINT = [
    ("zorlod2", "fmm", {"Depth": 4, "poly_ord": 15}, 300_000, {},
     "fmm plan with Depth 4 and poly_ord 15"),
    ("zorlod2", "fmm", {"Depth": 4, "poly_ord": 15}, 100_000, {"gradient": True},
     "fmm plan with Depth 4 and poly_ord 15"),
    ("zorlod2", "tree", {"Depth": 4, "poly_ord": 15}, 300_000, {},
     "tree plan with Depth 4 and poly_ord 15"),
    ("zorlod2", "nrnmm", {"nrn_N": 8, "poly_ord": 15}, 300_000, {},
     "nrnmm plan with nrn_N 8 and poly_ord 15"),
]


@pytest.mark.parametrize("cls,solver,params,points,plan,subject", PER_POINT,
                         ids=["%s-%s-%d%s" % (c[0], c[1], c[3], "-gradient" * bool(c[4]))
                              for c in PER_POINT])
def test_a_plan_whose_values_per_point_exceed_memory_is_refused(cls, solver, params, points,
                                                                plan, subject):
    check_refusal({"call": "plan", "cls": cls, "solver": solver, "params": params,
                   "points": points, "plan": plan}, re.escape(subject))


@pytest.mark.parametrize("solver", ["fmm", "tree"])
def test_kernel_sum_of_weight_columns_beyond_memory_is_refused(solver):
    # Weight columns go through a plan, whose order the tolerance chooses.
    check_refusal({"call": "kernel_sum", "cls": "zorlod2", "solver": solver, "params": {},
                   "points": 400_000}, solver + r" plan with Depth \d+ and poly_ord \d+")


# (class, solver, parameters, the start of the message): solves of 20 points
# whose levels need 0.7 to 1.3 GB, far below the machine's memory.
# Regression: the memory a process may use ignored its address space limit,
# so that these got through and failed with a bare std::bad_alloc.
SOLVES = [
    ("zorlod3", "fmm", {"Depth": 8, "poly_ord": 2}, "fmm with Depth 8 and poly_ord 2"),
    ("zorlod3", "tree", {"Depth": 8, "poly_ord": 2}, "tree with Depth 8 and poly_ord 2"),
    ("zorlod3", "nrnmm", {"nrn_N": 100, "poly_ord": 2}, "nrnmm with nrn_N 100 and poly_ord 2"),
    ("zorlod3", "adaptive_fmm", {"leaf_size": 100, "poly_ord": 400},
     "adaptive_fmm with leaf_size 100 and poly_ord 400 (1 boxes)"),
]


@pytest.mark.parametrize("cls,solver,params,subject", SOLVES, ids=[c[3] for c in SOLVES])
def test_a_solve_beyond_the_address_space_limit_is_refused_by_name(cls, solver, params,
                                                                    subject):
    check_refusal({"call": "solve", "cls": cls, "solver": solver, "params": params,
                   "points": 20}, re.escape(subject))
