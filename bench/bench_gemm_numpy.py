"""NumPy's matmul on the shapes of bench/gemm_kernel.cpp, for comparison.

Run on one core with the BLAS's own choice of kernel:

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 \
        .venv/bin/python bench/bench_gemm_numpy.py

Prints GFLOP/s (2 N^2 P flops) of Y = X @ T (P x N times N x N, the pairs
along the rows, as M2L calls gemm) and Y = A @ X (N x N times N x P), into a
preallocated Y. Timing as in gemm_kernel.cpp: the fastest of 40 runs of about
a millisecond each, in this thread's CPU time.
"""

import time

import numpy as np


def gflops(n, p, run):
    flops = 2.0 * n * n * p
    repeats = max(1, int(5e7 / flops))
    run()
    best = float("inf")
    for _ in range(40):
        start = time.thread_time()
        for _ in range(repeats):
            run()
        best = min(best, (time.thread_time() - start) / repeats)
    return flops / best * 1e-9


def blas_description():
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "threadpoolctl not installed"
    return "; ".join(
        f"{info.get('internal_api')} {info.get('version')} {info.get('architecture')} "
        f"kernel, {info.get('num_threads')} thread(s)"
        for info in threadpool_info()
        if info.get("user_api") == "blas"
    )


def main():
    print(f"NumPy {np.__version__} matmul, GFLOP/s (2 N^2 P flops); {blas_description()}")
    print(f"{'type':<7}{'N':>6}{'P':>7}{'X @ T':>14}{'A @ X':>14}")
    rng = np.random.default_rng(1)
    for dtype, name in ((np.float64, "double"), (np.float32, "float")):
        for n in (27, 64, 125, 216, 343):
            for p in (256, 4096):
                table = rng.uniform(-1, 1, (n, n)).astype(dtype)
                weights = rng.uniform(-1, 1, (p, n)).astype(dtype)
                columns = np.ascontiguousarray(weights.T)
                along_m = np.empty((p, n), dtype)
                along_n = np.empty((n, p), dtype)
                m = gflops(n, p, lambda: np.matmul(weights, table, out=along_m))
                k = gflops(n, p, lambda: np.matmul(table, columns, out=along_n))
                print(f"{name:<7}{n:>6}{p:>7}{m:>14.1f}{k:>14.1f}")


if __name__ == "__main__":
    main()
