"""pyzorlo.dask against one in-process solve: "fmm" (default kernel, D = 3,
double, poly_ord 4, trans_sym_flag 1), separate uniform targets and sources,
on a LocalCluster of 1 and of 2 worker processes (one thread each), with the
sources in one chunk and in two. Every row is measured in this run; the ratio
column divides by the in-process solve on one thread.

usage: python bench/bench_dask.py [N]     (default: 1000000)
"""
import sys
import time

import numpy as np
from distributed import Client, LocalCluster

import pyzorlo
import pyzorlo.dask


def fmm():
    solver = pyzorlo.zorlod3()
    solver.set_solver_type("fmm")
    solver.set_poly_ord(4)
    solver.set_trans_sym_flag(1)
    return solver


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = np.random.default_rng(0)
    target, source, weight = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
    expected = np.zeros(n)
    start = time.perf_counter()
    fmm().solve(target, weight, source, expected)
    baseline = time.perf_counter() - start

    print("fmm, N = {}, poly_ord 4".format(n))
    print("{:<40} {:>9} {:>9} {:>12}".format("run", "seconds", "ratio", "rel. diff"))
    print("{:<40} {:>9.2f} {:>9.2f} {:>12}".format("in process, 1 thread", baseline, 1.0, "-"))
    for workers in (1, 2):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster):
            for source_chunk in (None, n // 2):
                start = time.perf_counter()
                values = pyzorlo.dask.solve(fmm(), target, weight, source,
                                            source_chunk=source_chunk).compute()
                seconds = time.perf_counter() - start
                difference = np.linalg.norm(values - expected) / np.linalg.norm(expected)
                label = "{} worker{}, {} source chunk{}".format(
                    workers, "s" if workers > 1 else "", 1 if source_chunk is None else 2,
                    "s" if source_chunk else "")
                print("{:<40} {:>9.2f} {:>9.2f} {:>12.1e}".format(label, seconds,
                                                                  seconds / baseline, difference))


if __name__ == "__main__":
    main()
