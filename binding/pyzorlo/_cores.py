"""The cores this process may run on: what the front door's num_threads=None means."""
import functools
import math
import os


def usable_cores(cgroup_root="/sys/fs/cgroup", own_cgroup="/proc/self/cgroup"):
    """The processor cores this process may use: its CPU affinity, capped by
    the CPU quota of its control group and of every group above it (cgroup v2
    ``cpu.max``; v1 ``cpu.cfs_quota_us`` over ``cpu.cfs_period_us``), a
    quota of q cores rounded up. At least 1.

    `cgroup_root` is where the control groups are mounted, `own_cgroup` the
    file naming this process's group in each hierarchy. The quota is read
    once per process (a few hundred microseconds of file lookups); the
    affinity on every call.
    """
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # no affinity on this platform
        cores = os.cpu_count() or 1
    quota = _cgroup_quota(cgroup_root, own_cgroup)
    if quota is not None:
        cores = min(cores, math.ceil(quota))
    return max(1, cores)


@functools.lru_cache(maxsize=None)
def _cgroup_quota(root, own_cgroup):
    """The smallest CPU quota, in cores, of this process's control group and
    its ancestors; None without one."""
    quotas = []
    for folder in _group_folders(root, own_cgroup):
        v2 = _read(os.path.join(folder, "cpu.max"))
        if v2 is not None:
            fields = v2.split()
            if len(fields) == 2 and fields[0] != "max":
                quotas.append(_ratio(fields[0], fields[1]))
            continue
        quota = _read(os.path.join(folder, "cpu.cfs_quota_us"))
        period = _read(os.path.join(folder, "cpu.cfs_period_us"))
        if quota is not None and period is not None:
            quotas.append(_ratio(quota, period))
    quotas = [quota for quota in quotas if quota is not None]
    return min(quotas) if quotas else None


def _group_folders(root, own_cgroup):
    """The folders that may hold this process's CPU quota: its group's and
    those above it in the v2 hierarchy and in the v1 cpu hierarchy, and the
    roots of both (which a container sees as its own group)."""
    groups = {"": "/", "cpu": "/"}
    for line in (_read(own_cgroup) or "").splitlines():
        fields = line.split(":", 2)
        if len(fields) != 3:
            continue
        if fields[0] == "0" and fields[1] == "":
            groups[""] = fields[2]
        elif "cpu" in fields[1].split(","):
            groups["cpu"] = fields[2]
    folders = []
    for mount in ([root] + [os.path.join(root, name) for name in ("cpu", "cpu,cpuacct")]):
        path = groups["" if mount == root else "cpu"]
        parts = [part for part in path.split("/") if part]
        for depth in range(len(parts), -1, -1):
            folder = os.path.join(mount, *parts[:depth])
            if folder not in folders:
                folders.append(folder)
    return folders


def _ratio(quota, period):
    try:
        quota, period = int(quota), int(period)
    except ValueError:
        return None
    if quota <= 0 or period <= 0:  # -1: no quota (v1)
        return None
    return quota / period


def _read(path):
    try:
        with open(path) as file:
            return file.read().strip()
    except OSError:
        return None
