"""The Makefile's demo target: it installs the package only when a file the
package is built from changed since the last install."""
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]


def planned_commands(venv, *options):
    """What `make demo` would run with the virtual environment at venv."""
    return subprocess.run(["make", "-n", *options, "demo", "VENV=" + str(venv)],
                          cwd=REPOSITORY, capture_output=True, text=True, check=True).stdout


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
def test_a_second_make_demo_reinstalls_only_after_a_source_changed(tmp_path):
    # Every make demo rebuilt and reinstalled the package, changed or not.
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    later = time.time() + 3600
    for offset, name in enumerate(["bin/python", ".deps", ".installed"]):
        (venv / name).touch()
        os.utime(venv / name, (later + offset, later + offset))
    unchanged = planned_commands(venv)
    assert "pip install" not in unchanged and "examples/demo.py" in unchanged
    for source in ["src/zorlo.hpp", "binding/module.cpp", "binding/pyzorlo/dask.py"]:
        assert "pip install -q --no-build-isolation" in planned_commands(venv, "-W", source)
