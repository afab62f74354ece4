"""Benchmarks run on the installed package, as after `make demo`, at a size
that takes seconds: a script that cannot import pyzorlo is caught here, not
when someone needs its figures."""
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"


@pytest.mark.parametrize("script, arguments, row", [
    # bench_near_field.py set PYTHONPATH=binding, which holds no compiled module.
    ("bench_near_field.py", ["--table", "skip", "skip", "2000"], "after   uniform  fmm"),
])
def test_a_benchmark_runs_after_make_demo(tmp_path, script, arguments, row):
    done = subprocess.run([sys.executable, str(BENCH / script), *arguments], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert row in done.stdout, done.stdout
