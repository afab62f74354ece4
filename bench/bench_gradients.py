"""Gradients at the targets (solve(..., grad=g)): accuracy and speed.

Accuracy: for every solver type, D = 1, 2, 3, float32, and three kernels (the
default 1/|x - y| with its analytic gradient, a vectorised Gaussian
exp(-|r|^2 / 0.1) with its vectorised gradient, a two-point per-pair kernel
exp(-|x - y|) (1 + x_0) with its per-pair gradient), the 2-norm relative error
of the gradients and of the sums against a direct NumPy sum in float64, and
their ratio (target: at most 100). Per-pair kernels run on fewer points.

Speed: "fmm" on N uniform points in the unit cube, one thread, default kernel:
sums with gradients against sums alone; and against FMM3D's lfmm3d (pgt=2,
eps 1e-3) when fmm3dpy imports. Every figure is measured in this run.

Front door: kernel_sum(points, points, masses, gradient=True,
skip_coincident=True) with its other keywords at their defaults (tolerance
1e-6) on N uniform and Plummer points, one thread: time, sums' and gradients'
errors on 1000 sampled points, against FMM3D's lfmm3d (pg=2, eps 1e-3) on the
same points, and with --before DIR the same call of the baseline's binding
(DIR holds its pyzorlo package), each case in a child process, the three
alternately, `repeat` times (median).

usage: python bench/bench_gradients.py [accuracy] [speed N ...]
       python bench/bench_gradients.py front [N] [--before DIR] [--repeat R]
       (default: accuracy, then speed at N = 1000000)
"""
import os

os.environ.setdefault("OMP_NUM_THREADS", "1")

import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import pyzorlo  # noqa: E402

SOLVERS = ["exact", "exact_matvec", "nrnmm", "tree", "fmm", "adaptive_fmm"]
CLASSES = {1: pyzorlo.zorlof1, 2: pyzorlo.zorlof2, 3: pyzorlo.zorlof3}


def relative_error(values, reference):
    values = np.asarray(values, np.float64)
    return float(np.linalg.norm(values - reference) / np.linalg.norm(reference))


def direct(target, weight, source, kernel, gradient):
    """Sums and gradients in float64, by blocks of targets."""
    target, source, weight = (np.asarray(a, np.float64) for a in (target, source, weight))
    sums, grads = np.zeros(len(target)), np.zeros(target.shape)
    for first in range(0, len(target), 256):
        x = target[first:first + 256]
        sums[first:first + 256] = kernel(x[:, None, :], source[None, :, :]) @ weight
        grads[first:first + 256] = np.einsum(
            "ijk,j->ik", gradient(x[:, None, :], source[None, :, :]), weight)
    return sums, grads


def inverse_distance(x, y):
    return 1 / np.linalg.norm(x - y, axis=-1)


def inverse_distance_gradient(x, y):
    r = x - y
    return -r / np.linalg.norm(r, axis=-1, keepdims=True) ** 3


def gaussian(r):
    return np.exp(-(np.asarray(r) ** 2).sum(-1) / 0.1)


def gaussian_gradient(r):
    return -2 / 0.1 * np.asarray(r) * gaussian(r)[..., None]


def screened(x, y):
    return np.exp(-np.linalg.norm(np.subtract(x, y), axis=-1)) * (1 + np.asarray(x)[..., 0])


def screened_gradient(x, y):
    x, y = np.asarray(x, np.float64), np.asarray(y, np.float64)
    r = x - y
    d = np.linalg.norm(r, axis=-1, keepdims=True)
    e = np.exp(-d)
    g = -r / d * e * (1 + x[..., :1])
    g[..., 0] += e[..., 0]
    return g


KERNELS = {
    "1/|x-y|": dict(count=2000, install=None, kernel=inverse_distance,
                    gradient=inverse_distance_gradient),
    "gaussian, vectorised": dict(
        count=2000, install=lambda s: (s.set_fn_vectorized(gaussian),
                                       s.set_gradient_vectorized(gaussian_gradient),
                                       s.set_trans_sym_flag(1)),
        kernel=lambda x, y: gaussian(x - y), gradient=lambda x, y: gaussian_gradient(x - y)),
    "two-point, per pair": dict(
        count=300, install=lambda s: (s.set_fn(lambda x, y: float(screened(x, y))),
                                      s.set_gradient(lambda x, y: screened_gradient(x, y).tolist())),
        kernel=screened, gradient=screened_gradient),
}


def accuracy():
    print("Gradient accuracy, float32, poly_ord 5; errors: 2-norm relative against float64 NumPy")
    print(f"{'kernel':<22}{'D':>2} {'solver':<14}{'sums err':>10}{'grad err':>10}{'ratio':>8}")
    rng = np.random.default_rng(0)
    for name, kernel_case in KERNELS.items():
        for dim in (1, 2, 3):
            n = kernel_case["count"]
            target = rng.random((n, dim)).astype(np.float32)
            source = rng.random((n, dim)).astype(np.float32)
            weight = rng.uniform(0.5, 1.5, n).astype(np.float32)
            sums_ref, grads_ref = direct(target, weight, source, kernel_case["kernel"], kernel_case["gradient"])
            for solver_type in SOLVERS:
                solver = CLASSES[dim]()
                if kernel_case["install"]:
                    kernel_case["install"](solver)
                solver.set_solver_type(solver_type)
                solver.set_poly_ord(5)
                ans, grad = np.zeros(n, np.float32), np.zeros((n, dim), np.float32)
                solver.solve(target, weight, source, ans, grad=grad)
                e_sum = relative_error(ans, sums_ref)
                e_grad = relative_error(grad, grads_ref)
                ratio = e_grad / e_sum if e_sum > 0 else float("nan")
                print(f"{name:<22}{dim:>2} {solver_type:<14}{e_sum:>10.1e}{e_grad:>10.1e}"
                      f"{ratio:>8.1f}", flush=True)


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def speed(sizes):
    print("\nSpeed: uniform points in the unit cube, D=3, double, one thread; errors on 1000 targets")
    print(f"{'N':>8} {'method':<40}{'time [s]':>10}{'sums err':>10}{'grad err':>10}")
    for n in sizes:
        rng = np.random.default_rng(1)
        target, source, weight = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
        sample = rng.choice(n, 1000, replace=False)
        sums_ref, grads_ref = direct(target[sample], weight, source, inverse_distance,
                                     inverse_distance_gradient)
        for order in (3, 4):
            solver = pyzorlo.zorlod3()
            solver.set_solver_type("fmm")
            solver.set_poly_ord(order)
            ans, grad = np.zeros(n), np.zeros((n, 3))
            alone = timed(lambda: solver.solve(target, weight, source, ans))
            both = timed(lambda: solver.solve(target, weight, source, ans, grad=grad))
            errors = relative_error(ans[sample], sums_ref), relative_error(grad[sample], grads_ref)
            print(f"{n:>8} {'fmm poly_ord %d, sums' % order:<40}{alone:>10.2f}{errors[0]:>10.1e}")
            print(f"{n:>8} {'fmm poly_ord %d, sums + gradients' % order:<40}{both:>10.2f}"
                  f"{errors[0]:>10.1e}{errors[1]:>10.1e}   ratio {both / alone:.2f}", flush=True)
        try:
            import fmm3dpy
        except ImportError:
            print(f"{n:>8} fmm3dpy is not installed: no FMM3D rows")
            continue
        # FMM3D's Laplace kernel carries 1/(4 pi) and its gradient is that of
        # the potential: compare after scaling.
        scale = 4 * np.pi
        sources = np.ascontiguousarray(source.T)
        targets = np.ascontiguousarray(target.T)
        out = {}
        seconds = timed(lambda: out.setdefault("r", fmm3dpy.lfmm3d(
            eps=1e-3, sources=sources, charges=weight, targets=targets, pgt=2)))
        result = out["r"]
        errors = (relative_error(result.pottarg[sample] * scale, sums_ref),
                  relative_error(result.gradtarg[:, sample].T * scale, grads_ref))
        print(f"{n:>8} {'FMM3D lfmm3d eps 1e-3, pgt=2':<40}{seconds:>10.2f}"
              f"{errors[0]:>10.1e}{errors[1]:>10.1e}", flush=True)


def front_points(distribution, n):
    """n points in double: uniform in the unit cube, or a Plummer sphere cut at
    radius 50 (drawn until n are inside)."""
    rng = np.random.default_rng(7)
    if distribution == "uniform":
        return rng.random((n, 3)), rng.random(n) / n
    points = np.empty((0, 3))
    while len(points) < n:
        radius = 1 / np.sqrt(rng.random(n) ** (-2 / 3) - 1)
        direction = rng.normal(size=(n, 3))
        drawn = direction / np.linalg.norm(direction, axis=1)[:, None] * radius[:, None]
        points = np.concatenate([points, drawn[radius < 50]])
    return points[:n], np.full(n, 1.0 / n)


def front_reference(points, masses, sample):
    """Sums and gradients at the sampled points in float64, self left out."""
    sums, grads = np.zeros(len(sample)), np.zeros((len(sample), 3))
    for first in range(0, len(sample), 20):
        rows = sample[first:first + 20]
        r = points[rows][:, None, :] - points[None, :, :]
        r2 = (r * r).sum(-1)
        r2[np.arange(len(rows)), rows] = np.inf
        inverse = 1 / np.sqrt(r2)
        sums[first:first + 20] = inverse @ masses
        grads[first:first + 20] = -np.einsum("ijk,ij,j->ik", r, inverse ** 3, masses)
    return sums, grads


def front_row(distribution, n, who):
    """One case in this process; prints its seconds and errors as JSON."""
    points, masses = front_points(distribution, n)
    sample = np.random.default_rng(8).choice(n, 1000, replace=False)
    if who == "fmm3d":
        import fmm3dpy
        sources = np.ascontiguousarray(points.T)
        start = time.perf_counter()
        out = fmm3dpy.lfmm3d(eps=1e-3, sources=sources, charges=masses, pg=2)
        seconds = time.perf_counter() - start
        # FMM3D's Laplace kernel carries 1/(4 pi).
        sums, grads = out.pot * 4 * np.pi, out.grad.T * 4 * np.pi
    else:
        start = time.perf_counter()
        sums, grads = pyzorlo.kernel_sum(points, points, masses, gradient=True,
                                         skip_coincident=True, num_threads=1)
        seconds = time.perf_counter() - start
    sums_ref, grads_ref = front_reference(points, masses, sample)
    print(json.dumps({"seconds": seconds,
                      "sums": relative_error(sums[sample], sums_ref),
                      "grads": relative_error(grads[sample], grads_ref)}))


def front(n, before, repeat):
    print(f"\nFront door: kernel_sum(points, points, masses, gradient=True, skip_coincident=True),"
          f" defaults, N={n}, D=3, double, one thread; errors on 1000 points; median of {repeat}")
    print(f"{'points':<9}{'who':<28}{'time [s]':>10}{'sums err':>10}{'grad err':>10}"
          f"{'vs FMM3D':>10}")
    here = os.path.dirname(os.path.abspath(pyzorlo.__file__ + "/.."))
    cases = [("this build", here), ("FMM3D lfmm3d eps 1e-3", None)]
    if before:
        cases.insert(1, ("baseline (--before)", os.path.abspath(before)))
    for distribution in ("uniform", "plummer"):
        runs = {name: [] for name, _ in cases}
        for _ in range(repeat):
            for name, path in cases:
                env = dict(os.environ)
                if path:
                    env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
                out = subprocess.run(
                    [sys.executable, os.path.abspath(__file__), "_front_row", distribution,
                     str(n), "fmm3d" if path is None else "pyzorlo"],
                    env=env, check=True, capture_output=True, text=True)
                runs[name].append(json.loads(out.stdout.strip().splitlines()[-1]))
        median = {name: sorted(r, key=lambda row: row["seconds"])[len(r) // 2]
                  for name, r in runs.items()}
        reference = median["FMM3D lfmm3d eps 1e-3"]["seconds"]
        for name, _ in cases:
            row = median[name]
            print(f"{distribution:<9}{name:<28}{row['seconds']:>10.2f}{row['sums']:>10.1e}"
                  f"{row['grads']:>10.1e}{row['seconds'] / reference:>9.2f}x", flush=True)


def main():
    arguments = sys.argv[1:] or ["accuracy", "speed", "1000000"]
    if arguments[0] == "_front_row":
        front_row(arguments[1], int(arguments[2]), arguments[3])
        return
    if "front" in arguments:
        rest = arguments[arguments.index("front") + 1:]
        n = int(rest[0]) if rest and rest[0].isdigit() else 1_000_000
        before = rest[rest.index("--before") + 1] if "--before" in rest else None
        repeat = int(rest[rest.index("--repeat") + 1]) if "--repeat" in rest else 1
        front(n, before, repeat)
        return
    if "accuracy" in arguments:
        accuracy()
    if "speed" in arguments:
        sizes = [int(a) for a in arguments[arguments.index("speed") + 1:]] or [1_000_000]
        speed(sizes)


if __name__ == "__main__":
    main()
