"""
One plan for many weight vectors
================================

Iterative solvers, radial-basis interpolation and time stepping with fixed
points sum the same kernel over the same points with new weights again and
again. ``kernel_plan`` builds once what does not depend on the weights (the
tree, its lists, the translation matrices and, within a memory budget, the
kernel values of the near field); each ``apply`` then only multiplies.

A Gaussian of width 0.05 (a Python kernel) on 10 000 points in the unit
square, at a tolerance of 1e-8: 30 weight vectors, first by a fresh
``kernel_sum`` each, then by one plan, and by the plan taking all 30 as the
columns of one array.
"""
import time

import matplotlib.pyplot as plt
import numpy as np
import pyzorlo

rng = np.random.default_rng(2)
n, vectors = 10_000, 30
points = rng.random((n, 2))
weights = rng.random((n, vectors))


def gaussian(r):
    return np.exp(-(r * r).sum(1) / 0.05 ** 2)


settings = dict(kernel=gaussian, tolerance=1e-8, num_threads=1)

fresh = []
start = time.perf_counter()
for k in range(5):
    pyzorlo.kernel_sum(points, points, weights[:, k], **settings)
    fresh.append(time.perf_counter() - start)
per_sum = fresh[-1] / len(fresh)

start = time.perf_counter()
plan = pyzorlo.kernel_plan(points, points, **settings)
built = time.perf_counter() - start
planned = []
start = time.perf_counter()
for k in range(vectors):
    sums = plan.apply(weights[:, k])
    planned.append(built + time.perf_counter() - start)

start = time.perf_counter()
columns = plan.apply(weights)
all_at_once = time.perf_counter() - start

reference = pyzorlo.kernel_sum(points, points, weights[:, -1], **settings)
print("fresh kernel_sum: {:.3f} s per weight vector".format(per_sum))
print("plan: built in {:.3f} s, then {:.4f} s per apply ({:.0f}x faster than a sum)".format(
    built, (planned[-1] - built) / vectors, per_sum * vectors / (planned[-1] - built)))
print("all {} columns in one apply: {:.3f} s".format(vectors, all_at_once))
print("apply against kernel_sum: relative difference {:.1e}".format(
    np.linalg.norm(sums - reference) / np.linalg.norm(reference)))
print("one apply of 30 columns against 30 applies: largest difference {:.1e}".format(
    np.abs(columns[:, -1] - sums).max()))

# %%
# Time to sum k weight vectors
# ----------------------------
#
# Fresh sums grow by the time of a whole sum per vector (measured on the first
# five, extended beyond); the plan starts at its building time and grows by one
# apply per vector.

k = np.arange(1, vectors + 1)
figure, ax = plt.subplots(figsize=(7, 4))
ax.plot(k, per_sum * k, "--", color="C0", label="fresh kernel_sum (extended)")
ax.plot(range(1, len(fresh) + 1), fresh, "o", color="C0", label="fresh kernel_sum")
ax.plot(k, planned, "o-", color="C1", markersize=3, label="kernel_plan + apply")
ax.plot([vectors], [built + all_at_once], "s", color="C2", label="one apply of 30 columns")
ax.set_xlabel("weight vectors summed")
ax.set_ylabel("time [s], one thread")
ax.grid(alpha=0.3)
ax.legend()
figure.tight_layout()
plt.show()
