"""The folders of src/ are layers: a file includes only files of its own
folder or of folders below it, so that each layer can be read, tested and
changed knowing only the ones beneath."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
# Bottom to top.
LAYERS = ["base", "threads", "linalg", "interpolation", "core", "kernels", "grid",
          "tolerance", "operators", "adaptive", "solvers", "plans"]
INCLUDE = re.compile(r'^#include "([^"]+)"', re.MULTILINE)

pytestmark = pytest.mark.skipif(not SRC.is_dir(), reason="needs the source tree")


def test_every_folder_is_a_known_layer():
    folders = sorted(p.name for p in SRC.iterdir() if p.is_dir())
    assert folders == sorted(LAYERS)


def test_no_layer_includes_a_higher_one():
    rank = {layer: i for i, layer in enumerate(LAYERS)}
    upward = []
    for path in sorted(SRC.glob("*/*")):
        layer = path.parent.name
        for name in INCLUDE.findall(path.read_text()):
            target = (path.parent / name).resolve()
            assert target.is_file(), f"{path.relative_to(SRC)} includes missing {name}"
            target_layer = target.relative_to(SRC).parts[0]
            if rank[target_layer] > rank[layer]:
                upward.append(f"{path.relative_to(SRC)} -> {name}")
    assert upward == []


def test_public_headers_forward_to_the_layers():
    for header in SRC.glob("*.hpp"):
        names = INCLUDE.findall(header.read_text())
        assert names, header.name
        assert all((SRC / name).is_file() for name in names), header.name
