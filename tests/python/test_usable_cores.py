"""usable_cores, what the front door's num_threads=None means: the CPU
affinity of the process capped by the CPU quota of its control groups, read
from a table of cgroup v1 and v2 layouts written to a temporary folder."""
import os

import pytest

from pyzorlo._cores import usable_cores

AFFINITY = 6

# (own cgroup lines, {file under the cgroup root: content}, cores)
LAYOUTS = [
    ("no-files", "", {}, AFFINITY),
    ("v2-no-quota", "0::/\n", {"cpu.max": "max 100000"}, AFFINITY),
    ("v2-quota", "0::/\n", {"cpu.max": "200000 100000"}, 2),
    ("v2-fraction-rounds-up", "0::/\n", {"cpu.max": "150000 100000"}, 2),
    ("v2-below-one-core", "0::/\n", {"cpu.max": "20000 100000"}, 1),
    ("v2-above-affinity", "0::/\n", {"cpu.max": "2000000 100000"}, AFFINITY),
    ("v2-ancestor", "0::/a/b\n", {"cpu.max": "max 100000", "a/cpu.max": "300000 100000",
                                  "a/b/cpu.max": "max 100000"}, 3),
    ("v2-own-group", "0::/a/b\n", {"a/cpu.max": "500000 100000",
                                   "a/b/cpu.max": "400000 100000"}, 4),
    ("v2-garbage", "0::/\n", {"cpu.max": "lots 100000"}, AFFINITY),
    ("v1-no-quota", "4:cpu,cpuacct:/\n", {"cpu,cpuacct/cpu.cfs_quota_us": "-1",
                                          "cpu,cpuacct/cpu.cfs_period_us": "100000"}, AFFINITY),
    ("v1-quota", "4:cpu,cpuacct:/\n", {"cpu,cpuacct/cpu.cfs_quota_us": "400000",
                                       "cpu,cpuacct/cpu.cfs_period_us": "100000"}, 4),
    ("v1-cpu-folder", "1:cpu:/job\n2:cpuacct:/\n", {"cpu/job/cpu.cfs_quota_us": "250000",
                                                   "cpu/job/cpu.cfs_period_us": "100000"}, 3),
    ("v1-period-missing", "1:cpu:/\n", {"cpu/cpu.cfs_quota_us": "100000"}, AFFINITY),
]


@pytest.mark.parametrize("own, files, cores", [case[1:] for case in LAYOUTS],
                         ids=[case[0] for case in LAYOUTS])
def test_the_affinity_capped_by_the_cgroup_quota(tmp_path, monkeypatch, own, files, cores):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(AFFINITY)),
                        raising=False)
    root = tmp_path / "cgroup"
    root.mkdir()
    for name, content in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(content + "\n")
    (tmp_path / "own").write_text(own)
    assert usable_cores(str(root), str(tmp_path / "own")) == cores


def test_without_affinity_the_processors_count(tmp_path, monkeypatch):
    monkeypatch.delattr(os, "sched_getaffinity", raising=False)
    monkeypatch.setattr(os, "cpu_count", lambda: 5)
    assert usable_cores(str(tmp_path), str(tmp_path / "none")) == 5
    monkeypatch.setattr(os, "cpu_count", lambda: None)
    assert usable_cores(str(tmp_path), str(tmp_path / "none")) == 1


def test_this_machine_gives_at_least_one_core_and_no_more_than_it_has():
    assert 1 <= usable_cores() <= (os.cpu_count() or 1)
