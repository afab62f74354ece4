"""
Accuracy against time: the tolerance
====================================

``kernel_sum`` takes the relative error it may make (``tolerance``, in the
2-norm over the targets) and chooses the Chebyshev order for the kernel and
the points. Each tightening by a factor of 100 costs a little more time.
Here ``1/|x - y|`` on 20 000 uniform points and on a Plummer sphere of as many,
through the adaptive FMM on one thread, for tolerances from 1e-2 to 1e-10; the
error is measured against the direct sum on 300 sampled targets.
"""
import time

import matplotlib.pyplot as plt
import numpy as np
import pyzorlo

TOLERANCES = [1e-2, 1e-4, 1e-6, 1e-8, 1e-10]
n = 20_000
rng = np.random.default_rng(3)
radius = 1 / np.sqrt(rng.random(n) ** (-2 / 3) - 1)
direction = rng.normal(size=(n, 3))
point_sets = {
    "uniform": rng.random((n, 3)),
    "plummer": radius[:, None] * direction / np.linalg.norm(direction, axis=1, keepdims=True),
}
weights = rng.random(n)
sample = rng.choice(n, 300, replace=False)

measured = {}
print("{:<9}{:>10}{:>10}{:>10}".format("points", "tolerance", "time [s]", "error"))
for name, points in point_sets.items():
    exact = pyzorlo.kernel_sum(points[sample], points, weights, method="exact")
    measured[name] = []
    for tolerance in TOLERANCES:
        start = time.perf_counter()
        sums = pyzorlo.kernel_sum(points, points, weights, tolerance=tolerance,
                                  method="adaptive_fmm", num_threads=1)
        seconds = time.perf_counter() - start
        error = np.linalg.norm(sums[sample] - exact) / np.linalg.norm(exact)
        measured[name].append((seconds, error))
        print("{:<9}{:>10.0e}{:>10.3f}{:>10.1e}".format(name, tolerance, seconds, error))

# %%
# The error met, and its price
# ----------------------------
#
# On the left every error lies below the dashed line (error = tolerance): the
# order is chosen from a bound on the interpolation error, so the tolerance is
# met with room to spare. On the right the time of each sum.

figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
for name, rows in measured.items():
    left.loglog(TOLERANCES, [error for _, error in rows], "o-", label=name)
    right.semilogx(TOLERANCES, [seconds for seconds, _ in rows], "o-", label=name)
left.loglog(TOLERANCES, TOLERANCES, "k--", label="error = tolerance")
left.set_ylabel("relative error (2-norm)")
right.set_ylabel("time [s], one thread")
for ax in (left, right):
    ax.set_xlabel("tolerance")
    ax.invert_xaxis()
    ax.grid(alpha=0.3)
    ax.legend()
figure.tight_layout()
plt.show()
