"""The wheel of `make wheel`, installed into a fresh virtual environment whose
PATH reaches no compiler: it imports, every solver type sums, the front
door's docstring examples hold, and the vector paths this processor does not
take (AVX2 without AVX-512, and none) give the same sums on emulated
processors. `make test-wheel` names the wheel in ZORLO_WHEEL; without it the
tests are skipped."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

WHEEL = os.environ.get("ZORLO_WHEEL")
pytestmark = pytest.mark.skipif(not WHEEL, reason="make test-wheel names the wheel to test")

# Sums of every solver type, float and double, with and without gradients,
# printed as JSON, with the vector path the process took.
SOLVES = r"""
import json, sys
import numpy as np
import pyzorlo

rng = np.random.default_rng(7)
targets, sources = rng.random((400, 3)), rng.random((500, 3)) + [1.5, 0, 0]
weights = rng.random(500)
sums = {}
for name, dtype in [("zorlod3", np.float64), ("zorlof3", np.float32)]:
    for solver_type in ["exact", "exact_matvec", "nrnmm", "tree", "fmm", "adaptive_fmm"]:
        solver = getattr(pyzorlo, name)()
        solver.set_solver_type(solver_type)
        solver.set_poly_ord(5)
        ans = np.zeros(len(targets), dtype)
        grad = np.zeros(targets.shape, dtype)
        solver.solve(targets.astype(dtype), weights.astype(dtype), sources.astype(dtype), ans,
                     grad=grad)
        sums[name + " " + solver_type] = [ans.tolist(), grad.ravel().tolist()]
json.dump({"path": pyzorlo.vector_path(), "module": pyzorlo.__file__, "sums": sums}, sys.stdout)
"""

DOCTESTS = r"""
import doctest, sys
import pyzorlo._front_door as front_door
failed, attempted = doctest.testmod(front_door,
                                    optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
print(failed, attempted)
sys.exit(1 if failed or not attempted else 0)
"""

COMPILERS = ["c++", "g++", "gcc", "cc", "clang", "clang++"]


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A fresh virtual environment holding the wheel and NumPy only."""
    root = tmp_path_factory.mktemp("wheel") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(root)], check=True)
    subprocess.run([str(root / "bin" / "python"), "-m", "pip", "install", "-q", WHEEL],
                   check=True)
    return root


def run_in(venv, script, *launcher):
    """Runs script with the venv's Python, its PATH the venv's bin folder alone."""
    environment = {"PATH": str(venv / "bin"), "HOME": str(venv)}
    assert not any(shutil.which(name, path=environment["PATH"]) for name in COMPILERS)
    return subprocess.run([*launcher, str(venv / "bin" / "python"), "-c", script],
                          env=environment, cwd=str(venv), capture_output=True, text=True)


@pytest.fixture(scope="module")
def native(venv):
    result = run_in(venv, SOLVES)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def relative_error(approx, reference):
    approx, reference = np.asarray(approx, float), np.asarray(reference, float)
    return np.linalg.norm(approx - reference) / np.linalg.norm(reference)


def test_the_installed_wheel_sums_with_every_solver_type(venv, native):
    assert Path(native["module"]).is_relative_to(venv)
    has_avx512 = " avx512f " in Path("/proc/cpuinfo").read_text().replace("\n", " ")
    assert (native["path"] == "avx512") == has_avx512
    for precision, bound in [("zorlod3", 1e-5), ("zorlof3", 1e-4)]:
        exact_sums, exact_gradients = native["sums"][precision + " exact"]
        for key, (sums, gradients) in native["sums"].items():
            if key.startswith(precision):
                assert relative_error(sums, exact_sums) < bound, key
                assert relative_error(gradients, exact_gradients) < 30 * bound, key


def test_the_front_door_examples_hold_in_the_installed_wheel(venv):
    result = run_in(venv, DOCTESTS)
    assert result.returncode == 0, result.stdout + result.stderr


# qemu-user's models: Haswell has AVX2 and FMA but no AVX-512, Nehalem no AVX.
@pytest.mark.parametrize("processor, path", [("Haswell", "avx2"), ("Nehalem", "generic")])
def test_every_vector_path_gives_the_same_sums(venv, native, processor, path):
    if shutil.which("qemu-x86_64") is None:
        pytest.fail("qemu-x86_64 is missing: make qemu installs it")
    result = run_in(venv, SOLVES, shutil.which("qemu-x86_64"), "-cpu", processor)
    assert result.returncode == 0, result.stderr[-2000:]
    emulated = json.loads(result.stdout)
    assert emulated["path"] == path
    for key, (sums, gradients) in native["sums"].items():
        rounding = 1e-12 if key.startswith("zorlod") else 1e-5
        assert relative_error(emulated["sums"][key][0], sums) < rounding, key
        assert relative_error(emulated["sums"][key][1], gradients) < rounding, key
