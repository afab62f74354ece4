"""What a plan counts before it allocates, against what building it takes.

Every plan refuses, before it allocates, sizes beyond the memory the process
may use; the bytes it counts appear in the refusal ("... needs about X
bytes"). For each case one child process lowers its address space limit to
what it maps plus 16 MiB, so that the plan is refused and names its count,
and another builds the plan (max_memory = 0: no kernel values) and reports
the growth of its peak resident memory. Run: .venv/bin/python
bench/bench_plan_memory.py
"""
import json
import re
import subprocess
import sys

CHILD = r"""
import json, os, resource, sys
import numpy as np
import pyzorlo

solver_type, cls, points, params, gradient, refuse = json.loads(sys.argv[1])
dim = int(cls[-1])
rng = np.random.default_rng(0)
target, source = rng.random((points, dim)), rng.random((points, dim))
solver = getattr(pyzorlo, cls)()
solver.set_solver_type(solver_type)
for name, value in params.items():
    getattr(solver, "set_" + name)(value)
extra = {"gradient": True} if gradient else {}
if refuse:
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (16 << 20),) * 2)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    plan = solver.plan(target, source, 0, **extra)
    message = None
except MemoryError as error:
    message = str(error)
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
print(json.dumps({"message": message, "grown": grown}))
"""

# (solver, class, points, parameters, gradients)
CASES = [
    ("fmm", "zorlod3", 200_000, {"Depth": 4, "poly_ord": 7}, False),
    ("fmm", "zorlod3", 200_000, {"Depth": 4, "poly_ord": 7}, True),
    ("fmm", "zorlod3", 200_000, {"Depth": 6, "poly_ord": 2}, False),
    ("fmm", "zorlod2", 300_000, {"Depth": 6, "poly_ord": 10}, True),
    ("tree", "zorlod3", 200_000, {"Depth": 4, "poly_ord": 7}, False),
    ("tree", "zorlod3", 200_000, {"Depth": 6, "poly_ord": 2}, False),
    ("tree", "zorlod1", 1_000_000, {"Depth": 12, "poly_ord": 5}, False),
    ("nrnmm", "zorlod3", 200_000, {"nrn_N": 8, "poly_ord": 7}, False),
    ("nrnmm", "zorlod3", 200_000, {"nrn_N": 30, "poly_ord": 3}, False),
]


def child(case, refuse):
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(list(case) + [refuse])],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


def main():
    print("plan counted before it allocates, against the growth of the peak resident memory "
          "of its build (max_memory = 0)")
    print("%-6s %-8s %9s %-22s %5s %12s %12s %7s" % (
        "solver", "class", "points", "parameters", "grad", "counted MB", "built MB",
        "ratio"))
    for case in CASES:
        solver, cls, points, params, gradient = case
        refused = child(case, True)["message"]
        counted = re.search(r"needs about (\d+) bytes", refused or "")
        built = child(case, False)["grown"]
        counted_mb = int(counted.group(1)) / 2**20 if counted else float("nan")
        print("%-6s %-8s %9d %-22s %5s %12.0f %12.0f %7.2f" % (
            solver, cls, points, " ".join("%s=%d" % p for p in params.items()) or "-",
            "yes" if gradient else "no", counted_mb, built / 2**20,
            counted_mb / (built / 2**20)))


if __name__ == "__main__":
    main()
