"""The module's surface: the classes and their signatures, unknown solver types
and settings refused when set, the default kernel put back, and instances made
by __new__ alone."""
import pathlib
import re
import types

import numpy as np
import pytest

import pyzorlo
from conftest import CLASSES


METHODS = ["__init__", "solve", "check_blas", "set_fn", "set_solver_type", "set_nrn_N",
           "set_poly_ord", "set_Depth", "set_trans_sym_flag"]


def signatures(method):
    """The rendered signatures of a method, one per overload, in order."""
    lines = method.__doc__.strip().splitlines()
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        return [line.split(". ", 1)[1] for line in lines[2:] if line]
    return lines


# --- registration and signatures -------------------------------------------------------

def test_module_registers_exactly_the_six_classes_in_order():
    # Submodules such as pyzorlo.dask appear once imported; they are not classes.
    # The front door follows the classes, and the vector path the processor takes.
    names = [name for name, value in vars(pyzorlo).items()
             if not name.startswith("__") and not isinstance(value, types.ModuleType)]
    assert names[:6] == [name for name, _, _ in CLASSES]
    assert names[6:] == ["KernelPlan", "choose_method", "kernel_plan", "kernel_sum", "vector_path"]
    assert pyzorlo.__doc__ is None


def test_version_is_the_one_of_the_cmake_project():
    cmake_lists = pathlib.Path(__file__).parents[2] / "CMakeLists.txt"
    version = re.search(r"project\(zorlo VERSION ([0-9.]+)", cmake_lists.read_text()).group(1)
    assert pyzorlo.__version__ == version


def test_methods_are_registered_in_order(case):
    # pybind11 adds private members of its own (names starting with "_").
    # Further methods may follow these first ones, never precede them.
    names = [name for name in vars(case.cls) if not name.startswith("_") or name == "__init__"]
    assert names[:len(METHODS)] == METHODS, case


def test_rendered_signatures(case):
    array = "numpy.ndarray[numpy.{}]".format(np.dtype(case.dtype).name)
    point = "Annotated[list[float], FixedSize({})]".format(case.dim)
    me = "self: pyzorlo." + case.name
    expected = {
        "__init__": ["__init__({}) -> None".format(me)],
        "solve": [
            "solve({}, arg0: {a}, arg1: {a}, arg2: {a}, arg3: {a}, *, grad: {a} = None) -> None"
            .format(me, a=array),
            "solve({}, arg0: {a}, arg1: {a}, arg2: {a}, *, grad: {a} = None) -> None".format(
                me, a=array),
        ],
        "check_blas": ["check_blas({}) -> bool".format(me)],
        "set_fn": [
            "set_fn({}, arg0: Callable[[{p}], float]) -> None".format(me, p=point),
            "set_fn({}, arg0: Callable[[{p}, {p}], float]) -> None".format(me, p=point),
        ],
        "set_solver_type": ["set_solver_type({}, arg0: str) -> None".format(me)],
    }
    for setter in ["set_nrn_N", "set_poly_ord", "set_Depth", "set_trans_sym_flag"]:
        expected[setter] = ["{}({}, arg0: int) -> None".format(setter, me)]
    for name in METHODS:
        assert signatures(getattr(case.cls, name)) == expected[name], (case, name)


def test_literal_signature_of_zorlod3():
    assert signatures(pyzorlo.zorlod3.solve)[0] == (
        "solve(self: pyzorlo.zorlod3, arg0: numpy.ndarray[numpy.float64], "
        "arg1: numpy.ndarray[numpy.float64], arg2: numpy.ndarray[numpy.float64], "
        "arg3: numpy.ndarray[numpy.float64], *, grad: numpy.ndarray[numpy.float64] = None) -> None")
    assert signatures(pyzorlo.zorlof1.set_fn)[1] == (
        "set_fn(self: pyzorlo.zorlof1, arg0: Callable[[Annotated[list[float], FixedSize(1)], "
        "Annotated[list[float], FixedSize(1)]], float]) -> None")


def test_check_blas_is_false(case):
    assert case.cls().check_blas() is False


def test_int_parameters_must_fit_32_bits(case):
    solver = case.cls()
    solver.set_leaf_size(2**31 - 1)
    with pytest.raises(TypeError):
        solver.set_nrn_N(2**31)


# --- fatal errors -----------------------------------------------------------------------

SOLVER_TYPES_NAMED = ('"exact", "exact_matvec", "nrnmm", "tree", "fmm", "adaptive_fmm"')


@pytest.mark.parametrize("typo", ["FMM", "", "fmm ", "adaptive"])
def test_unknown_solver_type_raises_and_keeps_the_previous_type(case, typo):
    # A misspelt type was stored and the next solve ended the interpreter.
    solver = case.solver("tree")
    with pytest.raises(ValueError) as raised:
        solver.set_solver_type(typo)
    assert str(raised.value) == 'unknown solver type "{}"; the solver types are {}'.format(
        typo, SOLVER_TYPES_NAMED)
    assert solver.get_solver_type() == "tree"
    target, weight, source, ans = case.problem()
    solver.solve(target, weight, source, ans)
    state = solver.__getstate__()
    state["solver_type"] = typo
    with pytest.raises(ValueError, match="unknown solver type"):
        case.cls().__setstate__(state)


# --- setters refuse what can never work --------------------------------------------------

def refused_settings(dim):
    """(setter, value, message) that no solve could ever use."""
    largest_depth = 30 // dim + 1
    rows = [("set_poly_ord", -1, r"^poly_ord \(-1\) must not be negative$"),
            ("set_poly_ord", -2**31, "must not be negative"),
            ("set_Depth", largest_depth + 1, r"^Depth \({}\) must lie in 1 \.\. {} for D = {}$"
             .format(largest_depth + 1, largest_depth, dim))]
    if dim > 1:
        rows.append(("set_nrn_N", {2: 46341, 3: 1291}[dim], "must lie in 1 .. "))
    return rows


def test_setters_refuse_what_can_never_work_when_it_is_set(case):
    # set_poly_ord(-1) was stored and refused only at the next solve.
    solver = case.cls()
    before = {name: getattr(solver, "get_" + name[4:])() for name, _, _ in
              refused_settings(case.dim)}
    for setter, value, message in refused_settings(case.dim):
        with pytest.raises(ValueError, match=message):
            getattr(solver, setter)(value)
        assert getattr(solver, "get_" + setter[4:])() == before[setter], (case, setter)
    # Below 1 asks the solver to choose; the largest values still fit.
    for setter, value in [("set_Depth", 0), ("set_Depth", -5), ("set_nrn_N", -1),
                          ("set_Depth", 30 // case.dim + 1), ("set_poly_ord", 0)]:
        getattr(solver, setter)(value)
        assert getattr(solver, "get_" + setter[4:])() == value, (case, setter)


# --- the default kernel -------------------------------------------------------------------

@pytest.mark.parametrize("solver_type", ["exact", "fmm"])
def test_set_default_kernel_puts_back_the_inverse_distance(case, solver_type):
    target, weight, source, expected = case.problem(m=40, n=30)
    fresh = case.solver(solver_type)
    fresh.solve(target, weight, source, expected)
    for install in [lambda s: s.set_fn(lambda r: 2.0), lambda s: s.set_fn(None),
                    lambda s: s.set_fn_vectorized(lambda r: r[:, 0])]:
        solver = case.solver(solver_type)
        install(solver)
        solver.set_default_kernel()
        ans = case.sentinel(40)
        solver.solve(target, weight, source, ans)
        np.testing.assert_array_equal(ans, expected, err_msg=str(case))
        assert solver.__getstate__()["kernel_form"] == "default"


# --- instances made by __new__ alone -------------------------------------------------------

def calls_of_every_method(case, plan_class):
    """(name, arguments) of a call of every public method with valid arguments."""
    target, weight, source, ans = case.problem()
    state = case.cls().__getstate__()
    if plan_class:
        return {"apply": (weight,), "solve": (weight,), "as_linear_operator": ()}
    return {
        "solve": (target, weight, source, ans), "set_fn": (lambda r: 1.0,),
        "set_solver_type": ("fmm",), "set_nrn_N": (2,), "set_poly_ord": (3,),
        "set_Depth": (2,), "set_trans_sym_flag": (1,), "set_fn_vectorized": (lambda r: r[:, 0],),
        "set_gradient": (lambda r: r,), "set_gradient_vectorized": (lambda r: r,),
        "set_kernel": ("gaussian", {"sigma": 1.0}),
        "set_num_threads": (2,), "set_leaf_size": (4,), "set_tolerance": (1e-3,),
        "set_progress": (None,), "set_skip_coincident": (1,), "plan": (target, source),
        "estimate_error": (target, weight, source, ans), "__setstate__": (state,),
        "__getstate__": (), "__reduce__": ()}


@pytest.mark.parametrize("plan_class", [False, True], ids=["solver", "plan"])
def test_every_method_refuses_an_instance_made_by_new_alone(case, plan_class):
    # Such an instance handed its methods uninitialised memory: set_solver_type
    # wrote into it and crashed the interpreter.
    cls = type(case.cls().plan(case.points(2), case.points(2))) if plan_class else case.cls
    calls = calls_of_every_method(case, plan_class)
    names = [name for name in vars(cls) if not name.startswith("_") or name in calls]
    for name in names:
        unbuilt = cls.__new__(cls)
        with pytest.raises((TypeError, RuntimeError), match="__new__ without __init__"):
            member = getattr(unbuilt, name)
            if callable(member):
                member(*calls.get(name, ()))
