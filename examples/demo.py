"""What pyzorlo is best at, in about a minute.

1. Forces on a Plummer star cluster of a million stars through one call of
   `pyzorlo.kernel_sum`: the potential and the acceleration of every star from
   all the others, with their error against a direct sum on sampled stars.
2. "adaptive_fmm" against "fmm" (uniform boxes) and the direct sum "exact",
   across sizes, on clustered (Plummer) and uniform points: time per point.

Draws demo.png (or the path given as the first argument): the cluster coloured
by potential, and the time-per-point curves. Set the number of stars with
--stars (default 1 000 000).
"""
import argparse
import os
import time

import matplotlib
import numpy as np
import pyzorlo

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

SAMPLED = 1_000  # stars whose sums are checked against the direct sum
SIZES = [10_000, 30_000, 100_000, 300_000]
METHODS = ["adaptive_fmm", "fmm", "exact"]
# The largest size each method runs at: the direct sum's cost grows as n^2,
# and on clustered points so does that of uniform boxes.
LIMITS = {("Plummer", "exact"): 30_000, ("uniform", "exact"): 30_000, ("Plummer", "fmm"): 100_000}


def plummer(rng, count):
    """A Plummer sphere of scale radius 1: a dense core and a few far stars."""
    radius = 1.0 / np.sqrt(rng.uniform(1e-9, 1.0, count) ** (-2.0 / 3.0) - 1.0)
    direction = rng.normal(size=(count, 3))
    return radius[:, None] * direction / np.linalg.norm(direction, axis=1)[:, None]


DISTRIBUTIONS = {"Plummer": plummer, "uniform": lambda rng, count: rng.random((count, 3))}


def step(message):
    """One progress line, printed before the step runs."""
    print("  " + message + " ...", flush=True)


def relative_error(approximate, exact):
    return np.linalg.norm(approximate - exact) / np.linalg.norm(exact)


def direct_sums(stars, masses, sampled):
    """Potential and its gradient at the sampled stars from all the others, by
    the direct double loop (one pair at a time, every pair)."""
    solver = pyzorlo.zorlod3()
    solver.set_skip_coincident(1)
    solver.set_num_threads(os.cpu_count() or 1)
    potential, gradient = np.zeros(len(sampled)), np.zeros((len(sampled), 3))
    solver.solve(stars[sampled], masses, stars, potential, grad=gradient)
    return potential, gradient


def cluster_forces(rng, count):
    print("1. Forces on a Plummer cluster of {:,} stars (total mass 1, G = 1)".format(count))
    stars, masses = plummer(rng, count), np.full(count, 1.0 / count)
    step("kernel_sum(stars, stars, masses, skip_coincident=True, gradient=True)")
    start = time.perf_counter()
    potential, gradient = pyzorlo.kernel_sum(stars, stars, masses, skip_coincident=True,
                                             gradient=True)
    seconds = time.perf_counter() - start
    acceleration = gradient  # the gradient of sum_j m_j / |x - x_j| is the acceleration
    sampled = rng.choice(count, SAMPLED, replace=False)
    step("the direct sum at {:,} sampled stars".format(SAMPLED))
    exact_potential, exact_gradient = direct_sums(stars, masses, sampled)
    print("  {:,} potentials and accelerations in {:.2f} s ({:.2f} us per star)".format(
        count, seconds, 1e6 * seconds / count))
    print("  relative error on {:,} sampled stars: potential {:.1e}, acceleration {:.1e}".format(
        SAMPLED, relative_error(potential[sampled], exact_potential),
        relative_error(acceleration[sampled], exact_gradient)))
    return stars, potential


def time_per_point(rng):
    print("2. Time per point: adaptive boxes, uniform boxes and the direct sum "
          "(tolerance 1e-6, potentials)")
    curves = {}
    for name, draw_points in DISTRIBUTIONS.items():
        for count in SIZES:
            points, weights = draw_points(rng, count), rng.random(count)
            for method in METHODS:
                if count > LIMITS.get((name, method), SIZES[-1]):
                    continue
                start = time.perf_counter()
                pyzorlo.kernel_sum(points, points, weights, skip_coincident=True, method=method)
                seconds = time.perf_counter() - start
                curves.setdefault((name, method), []).append((count, seconds / count))
            print("  {:<8} {:>8,} points: ".format(name, count) + ", ".join(
                "{} {:.2f} us".format(method, 1e6 * curves[name, method][-1][1])
                for method in METHODS if curves[name, method][-1][0] == count), flush=True)
    return curves


def draw(path, stars, potential, curves):
    figure, (left, right) = plt.subplots(1, 2, figsize=(12, 5.2))
    # A random fifth of at most 200 000 stars, the deepest in the potential drawn last.
    shown = np.random.default_rng(0).permutation(len(stars))[:200_000]
    shown = shown[np.argsort(potential[shown])]
    points = left.scatter(stars[shown, 0], stars[shown, 1], c=potential[shown], s=0.3,
                          cmap="magma", rasterized=True,
                          norm=matplotlib.colors.LogNorm(np.percentile(potential[shown], 2),
                                                         potential[shown].max()))
    left.set_aspect("equal")
    left.set_facecolor("black")
    left.set_xlim(-4, 4)
    left.set_ylim(-4, 4)
    left.set_xlabel("x")
    left.set_ylabel("y")
    left.set_title("{:,} Plummer stars, coloured by potential".format(len(stars)))
    figure.colorbar(points, ax=left, label="potential  sum_j m_j / |x_i - x_j|")
    styles = {"Plummer": "-", "uniform": "--"}
    colours = {"adaptive_fmm": "C0", "fmm": "C1", "exact": "C2"}
    for (name, method), curve in curves.items():
        sizes, seconds = zip(*curve)
        right.loglog(sizes, 1e6 * np.array(seconds), styles[name], marker="o",
                     color=colours[method], label="{} ({})".format(method, name))
    right.set_xlabel("number of points (targets = sources)")
    right.set_ylabel("time per point (us)")
    right.set_title("Time per point, tolerance 1e-6, {} cores".format(os.cpu_count()))
    right.grid(True, which="both", alpha=0.3)
    right.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    print("wrote {}".format(path))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path", nargs="?", default="demo.png")
    parser.add_argument("--stars", type=int, default=1_000_000)
    arguments = parser.parse_args()
    rng = np.random.default_rng(2024)
    stars, potential = cluster_forces(rng, arguments.stars)
    curves = time_per_point(rng)
    draw(arguments.path, stars, potential, curves)


if __name__ == "__main__":
    main()
