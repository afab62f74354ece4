"""
Clustered points: the adaptive tree against uniform boxes
=========================================================

``"fmm"`` divides the cube around the points into one uniform hierarchy of
boxes; ``"adaptive_fmm"`` splits only the boxes that hold many points. On
uniform points the two are alike. On a Plummer sphere, whose core is thousands
of times denser than its halo, the uniform boxes of ``"fmm"`` either sit empty
or hold crowds summed directly, while the adaptive tree follows the points.

Both run through ``kernel_sum`` at the same tolerance (1e-6), on one thread,
at growing sizes; the direct sum ``"exact"`` is the reference on 300 sampled
targets and is timed on the smallest size.
"""
import time

import matplotlib.pyplot as plt
import numpy as np
import pyzorlo

SIZES = [5_000, 15_000, 50_000]
rng = np.random.default_rng(1)


def plummer(n):
    radius = 1 / np.sqrt(rng.random(n) ** (-2 / 3) - 1)
    direction = rng.normal(size=(n, 3))
    return radius[:, None] * direction / np.linalg.norm(direction, axis=1, keepdims=True)


def uniform(n):
    return rng.random((n, 3))


def timed(points, method):
    start = time.perf_counter()
    sums = pyzorlo.kernel_sum(points, points, np.ones(len(points)), method=method,
                              num_threads=1)
    return sums, time.perf_counter() - start


per_point = {}
print("{:<9}{:>7}  {:<13}{:>9}{:>10}".format("points", "N", "method", "time [s]", "error"))
for name, draw in [("uniform", uniform), ("plummer", plummer)]:
    for method in ["adaptive_fmm", "fmm", "exact"]:
        per_point[name, method] = []
        for n in SIZES if method != "exact" else SIZES[:1]:
            points = draw(n)
            sums, seconds = timed(points, method)
            sample = rng.choice(n, 300, replace=False)
            exact = pyzorlo.kernel_sum(points[sample], points, np.ones(n), method="exact")
            error = np.linalg.norm(sums[sample] - exact) / np.linalg.norm(exact)
            per_point[name, method].append(seconds / n)
            print("{:<9}{:>7}  {:<13}{:>9.3f}{:>10.1e}".format(name, n, method, seconds, error))

# %%
# Time per point
# --------------
#
# A flat line is a cost linear in the number of points. The direct sum's time
# per point grows with N (its one measured point is extended with slope 1).

figure, axes = plt.subplots(1, 2, figsize=(11, 4), sharey=True)
for ax, name in zip(axes, ["uniform", "plummer"]):
    for method in ["adaptive_fmm", "fmm"]:
        ax.loglog(SIZES, 1e6 * np.array(per_point[name, method]), "o-", label=method)
    exact = 1e6 * per_point[name, "exact"][0] * np.array(SIZES) / SIZES[0]
    ax.loglog(SIZES, exact, "k--", label="exact (extended)")
    ax.set_title(name + " points")
    ax.set_xlabel("N (targets = sources)")
    ax.grid(alpha=0.3)
axes[0].set_ylabel("time per point [µs], one thread")
axes[0].legend()
figure.tight_layout()
plt.show()
