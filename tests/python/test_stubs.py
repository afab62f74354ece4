"""The type stubs of pyzorlo._core: written by binding/stubs.py from one
template per class kind and the module's table of solver types, and naming
every public method and property the classes have."""
import ast
import importlib.util
import pathlib

import pytest

from conftest import CLASSES

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "binding" / "stubs.py"
STUBS = ROOT / "binding" / "pyzorlo" / "_core.pyi"

pytestmark = pytest.mark.skipif(not SCRIPT.is_file(), reason="needs the source tree")

core = importlib.import_module("pyzorlo._core")


def load_script():
    found = importlib.util.spec_from_file_location("stubs", SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def stub_members():
    """{class name: public names it declares}, in the stubs' order."""
    tree = ast.parse(STUBS.read_text())
    return {node.name: [item.name for item in node.body
                        if isinstance(item, ast.FunctionDef) and not item.name.startswith("_")]
            for node in tree.body if isinstance(node, ast.ClassDef)}


def test_committed_stubs_are_what_the_script_writes():
    text = load_script().render(core.solver_types())
    assert STUBS.read_text() == text, "run `python binding/stubs.py` after `make install`"


def test_stubs_list_the_solver_types_of_the_table_in_order():
    tree = ast.parse(STUBS.read_text())
    (alias,) = [node.value for node in tree.body if isinstance(node, ast.Assign)
                and node.targets[0].id == "SolverType"]
    assert [element.value for element in alias.slice.elts] == list(core.solver_types())


@pytest.mark.parametrize("kind", ["", "_plan"])
def test_each_class_of_the_stubs_names_every_public_member(kind):
    members = stub_members()
    for name, _, _ in CLASSES:
        runtime = getattr(core, name + kind)
        public = {member for member in vars(runtime) if not member.startswith("_")}
        assert set(members[name + kind]) == public, name + kind


def test_front_door_methods_are_the_table_of_solver_types():
    from pyzorlo import kernel_sum

    door = importlib.import_module(kernel_sum.__module__)
    assert door.METHODS == tuple(core.solver_types())
    assert door._DIRECT == ("exact", "exact_matvec")
