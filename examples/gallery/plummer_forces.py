"""
Forces on a Plummer star cluster
================================

The potential and the acceleration of every star of a Plummer sphere (20 000
stars of equal mass, scale radius 1, total mass 1, G = 1) from all the others,
in one call of the front door. ``kernel_sum`` leaves out each star's pair with
itself, chooses the adaptive FMM for the size, and meets its default relative
error of 1e-6. The direct sum on 500 sampled stars checks it; the figure shows
the cluster coloured by the size of the acceleration, and the acceleration
against the radius beside the smooth Plummer law G M r / (r^2 + 1)^(3/2).
"""
import time

import matplotlib.pyplot as plt
import numpy as np
import pyzorlo

rng = np.random.default_rng(0)
n = 20_000
radius = 1 / np.sqrt(rng.random(n) ** (-2 / 3) - 1)
direction = rng.normal(size=(n, 3))
stars = radius[:, None] * direction / np.linalg.norm(direction, axis=1, keepdims=True)
mass = np.full(n, 1 / n)

start = time.perf_counter()
potential, gradient = pyzorlo.kernel_sum(stars, stars, mass, gradient=True)
seconds = time.perf_counter() - start
# gradient[i] = sum_j m_j (x_j - x_i) / |x_i - x_j|^3: the pull of the others on star i
acceleration = gradient

sample = rng.choice(n, 500, replace=False)
exact_potential, exact_gradient = pyzorlo.kernel_sum(stars[sample], stars, mass,
                                                     gradient=True, method="exact")


def relative_error(approximate, exact):
    return np.linalg.norm(approximate - exact) / np.linalg.norm(exact)


print("{} stars in {:.2f} s ({})".format(n, seconds, pyzorlo.choose_method(n, n, 3)))
print("potential error {:.1e}, acceleration error {:.1e} on {} sampled stars".format(
    relative_error(potential[sample], exact_potential),
    relative_error(acceleration[sample], exact_gradient), len(sample)))

# %%
# The cluster and its acceleration
# --------------------------------
#
# The stars within 4 scale radii, projected on the x-y plane, and the size of
# every star's acceleration against its distance from the centre.

size = np.linalg.norm(acceleration, axis=1)
inner = radius < 4
figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4.6))
shown = left.scatter(stars[inner, 0], stars[inner, 1], c=np.log10(size[inner]), s=1,
                     cmap="viridis")
left.set_aspect("equal")
left.set_xlabel("x")
left.set_ylabel("y")
figure.colorbar(shown, ax=left, label="log10 |acceleration|")
right.loglog(radius, size, ".", markersize=1, alpha=0.4, label="every star")
r = np.geomspace(radius.min(), radius.max(), 200)
right.loglog(r, r / (r * r + 1) ** 1.5, "k", label="Plummer law")
right.set_xlabel("distance from the centre")
right.set_ylabel("|acceleration|")
right.legend()
figure.tight_layout()
plt.show()
