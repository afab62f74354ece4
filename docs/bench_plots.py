"""The figures of the benchmarks page, drawn at build time from the tables the
benchmark scripts printed (bench/results/*.csv); nothing here is measured."""
import csv
import pathlib

import matplotlib.pyplot as plt

# The plot directive runs this file as a script in docs/ (plot_working_directory).
RESULTS = pathlib.Path("..") / "bench" / "results"


def rows(name):
    """The rows of bench/results/`name`.csv as dicts, its # lines skipped."""
    with open(RESULTS / (name + ".csv"), encoding="utf-8") as table:
        return list(csv.DictReader(line for line in table if not line.startswith("#")))


def clustered():
    """Time of each solver on the five point sets, at 10^5 and 10^6 points."""
    table = rows("clustered")
    solvers = ["adaptive_fmm", "fmm", "fmm3dpy eps 1e-3", "exact"]
    figure, axes = plt.subplots(1, 2, figsize=(11, 4), sharey=True)
    for ax, n in zip(axes, ["100000", "1000000"]):
        sets = list(dict.fromkeys(row["points"] for row in table if row["N"] == n))
        width = 0.8 / len(solvers)
        for k, solver in enumerate(solvers):
            times = []
            for points in sets:
                found = [row["seconds"] for row in table
                         if (row["N"], row["points"], row["solver"]) == (n, points, solver)]
                times.append(float(found[0]) if found and found[0] else float("nan"))
            ax.bar([i + (k - 1.5) * width for i in range(len(sets))], times, width, label=solver)
        ax.set_xticks(range(len(sets)))
        ax.set_xticklabels(sets, rotation=20)
        ax.set_yscale("log")
        ax.set_title("{:.0e} points, one thread".format(float(n)).replace("e+0", "e"))
        ax.grid(axis="y", alpha=0.3)
    axes[0].set_ylabel("time [s]")
    handles, labels = axes[0].get_legend_handles_labels()
    figure.legend(handles, labels, loc="upper center", ncol=len(solvers), fontsize="small")
    figure.tight_layout(rect=(0, 0, 1, 0.92))


def fmm3d():
    """Error against time, pyzorlo's "fmm" at poly_ord 3 to 6 (joined in order) and
    fmm3dpy at eps 1e-2 to 1e-8 (its error moves in steps, not in the order of eps)."""
    table = rows("fmm3d")
    figure, ax = plt.subplots(figsize=(7, 4.5))
    for n, marker in [("100000", "o"), ("1000000", "s")]:
        for method in ["pyzorlo fmm", "fmm3dpy lfmm3d"]:
            chosen = [row for row in table if row["N"] == n and row["method"] == method]
            ax.plot([float(row["seconds"]) for row in chosen],
                    [float(row["error"]) for row in chosen], marker=marker,
                    linestyle="-" if method == "pyzorlo fmm" else "",
                    label="{}, N = {}".format(method, n))
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("time [s], one thread")
    ax.set_ylabel("relative error (2-norm)")
    ax.grid(alpha=0.3)
    ax.legend(fontsize="small")
    figure.tight_layout()


def accuracy():
    """Error and time of "fmm" against poly_ord."""
    table = rows("accuracy")
    orders = [int(row["poly_ord"]) for row in table]
    figure, (left, right) = plt.subplots(1, 2, figsize=(10, 3.8))
    left.semilogy(orders, [float(row["error"]) for row in table], "o-")
    left.set_xlabel("poly_ord")
    left.set_ylabel("relative error (2-norm)")
    right.plot(orders, [float(row["seconds"]) for row in table], "o-")
    right.set_xlabel("poly_ord")
    right.set_ylabel("time [s]")
    for ax in (left, right):
        ax.grid(alpha=0.3)
    figure.tight_layout()


def threads():
    """Speed-up of every solver on 2 and 14 threads over one."""
    table = rows("threads")
    labels = ["{}\n{} {:.0e}".format(row["solver"], row["points"], float(row["N"])).replace("e+0", "e")
              for row in table]
    figure, ax = plt.subplots(figsize=(10, 4))
    for k, threads in enumerate(["threads_2", "threads_14"]):
        speedup = [float(row["threads_1"]) / float(row[threads]) for row in table]
        ax.bar([i + (k - 0.5) * 0.4 for i in range(len(table))], speedup, 0.4,
               label=threads.replace("threads_", "") + " threads")
    ax.set_xticks(range(len(table)))
    ax.set_xticklabels(labels, fontsize="small")
    ax.set_ylabel("speed-up over one thread")
    ax.grid(axis="y", alpha=0.3)
    ax.legend()
    figure.tight_layout()
