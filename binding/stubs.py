"""Writes the type stubs binding/pyzorlo/_core.pyi of the compiled module: the
six solver classes and their six plan classes from one template each, and
the solver types from the module's own table (pyzorlo._core.solver_types()).

    python binding/stubs.py           writes the stubs
    python binding/stubs.py --check   exits 1 when the written stubs differ

It imports the installed pyzorlo; run it after `make install`.
"""
import pathlib
import sys

STUBS = pathlib.Path(__file__).resolve().parent / "pyzorlo" / "_core.pyi"

# (class name, C++ value type, dimension, NumPy dtype), in the module's order.
CLASSES = [("zorlod1", "double", 1, "float64"), ("zorlof1", "float", 1, "float32"),
           ("zorlod2", "double", 2, "float64"), ("zorlof2", "float", 2, "float32"),
           ("zorlod3", "double", 3, "float64"), ("zorlof3", "float", 3, "float32")]

HEADER = '''"""Type stubs of pyzorlo._core, the compiled part of the package pyzorlo: kernel sums
ans_i = sum_j w_j * K(x_i, y_j) with one class per value type and dimension.

Array arguments are converted to the class's dtype (float64 for the "d"
classes, float32 for the "f" classes); ans must already be an array of that
dtype, of shape (M,). Points are arrays of shape (M, D) or (N, D).
"""
from typing import (
    Any, Callable, Dict, List, Literal, Mapping, Optional, Sequence, SupportsFloat, Tuple,
    TypedDict, Union, overload,
)

import numpy as np
import numpy.typing as npt

# The solver names set_solver_type accepts; any other name raises ValueError,
# and a type checker flags it here already.
SolverType = Literal[{solver_types}]
# Called with a phase name ("P2M", "M2L", "P2P", ...) and the fraction done.
ProgressCallback = Callable[[str, float], object]

# The version of the library the extension was built from.
__version__: str


def vector_path() -> Literal["avx512", "avx2", "generic"]:
    """The widest vector instructions the sums use on this processor."""
    ...


class SolverSupport(TypedDict):
    gradients: bool
    tolerance: bool
    chooses: Optional[Literal["Depth", "nrn_N", "leaf_size"]]


def solver_types() -> Dict[SolverType, SolverSupport]:
    """The solver types set_solver_type accepts, in order, each with what it supports."""
    ...


'''

SOLVER_CLASS = '''class {name}:
    """Kernel sums of {ctype} points in {dims} ({dtype})."""

    def __init__(self) -> None: ...
    @overload
    def solve(
        self,
        target: npt.ArrayLike,
        source_weight: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.NDArray[np.{dtype}],
        /,
        *,
        grad: Optional[npt.NDArray[np.{dtype}]] = None,
    ) -> None: ...
    @overload
    def solve(
        self,
        target: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.NDArray[np.{dtype}],
        /,
        *,
        grad: Optional[npt.NDArray[np.{dtype}]] = None,
    ) -> None: ...
    def check_blas(self) -> bool: ...
    @overload
    def set_fn(self, f: Union[Callable[[List[float]], SupportsFloat], None], /) -> None: ...
    @overload
    def set_fn(self, f: Callable[[List[float], List[float]], SupportsFloat], /) -> None: ...
    def set_solver_type(self, solver_type: SolverType, /) -> None: ...
    def set_nrn_N(self, nrn_N: int, /) -> None: ...
    def set_poly_ord(self, poly_ord: int, /) -> None: ...
    def set_Depth(self, Depth: int, /) -> None: ...
    def set_trans_sym_flag(self, trans_sym_flag: int, /) -> None: ...
    @overload
    def set_fn_vectorized(
        self, f: Callable[[npt.NDArray[np.{dtype}]], npt.ArrayLike], /
    ) -> None: ...
    @overload
    def set_fn_vectorized(
        self,
        f: Callable[[npt.NDArray[np.{dtype}], npt.NDArray[np.{dtype}]], npt.ArrayLike],
        /,
    ) -> None: ...
    def set_default_kernel(self) -> None:
        """Puts back the default kernel 1/|x - y|."""
    def set_kernel(self, name: str, parameters: Mapping[str, float] = ...) -> None:
        """Installs the built-in kernel `name` ("gaussian", "softened", ...) with
        its parameter, e.g. ``set_kernel("gaussian", {{"sigma": 0.1}})``, and its
        analytic gradient."""
    @overload
    def set_gradient(
        self, g: Union[Callable[[List[float]], Sequence[SupportsFloat]], None], /
    ) -> None: ...
    @overload
    def set_gradient(
        self, g: Callable[[List[float], List[float]], Sequence[SupportsFloat]], /
    ) -> None: ...
    @overload
    def set_gradient_vectorized(
        self, g: Union[Callable[[npt.NDArray[np.{dtype}]], npt.ArrayLike], None], /
    ) -> None: ...
    @overload
    def set_gradient_vectorized(
        self,
        g: Callable[[npt.NDArray[np.{dtype}], npt.NDArray[np.{dtype}]], npt.ArrayLike],
        /,
    ) -> None: ...
    def get_solver_type(self) -> SolverType: ...
    def get_poly_ord(self) -> int: ...
    def get_Depth(self) -> int: ...
    def get_nrn_N(self) -> int: ...
    def get_trans_sym_flag(self) -> int: ...
    def get_times(self) -> Dict[str, float]: ...
    def set_num_threads(self, n: int, /) -> None: ...
    def get_num_threads(self) -> int: ...
    def set_leaf_size(self, n: int, /) -> None: ...
    def get_leaf_size(self) -> int: ...
    def set_tolerance(self, eps: float, /) -> None: ...
    def get_tolerance(self) -> float: ...
    def set_progress(self, callback: Optional[ProgressCallback], /) -> None: ...
    def get_progress(self) -> Optional[ProgressCallback]: ...
    def set_skip_coincident(self, flag: int, /) -> None: ...
    def get_skip_coincident(self) -> int: ...
    def plan(
        self,
        target: npt.ArrayLike,
        source: npt.ArrayLike,
        max_memory: int = 1073741824,
        *,
        gradient: bool = False,
    ) -> {name}_plan: ...
    @overload
    def estimate_error(
        self,
        target: npt.ArrayLike,
        source_weight: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.ArrayLike,
        samples: int = 100,
        seed: int = 0,
    ) -> float: ...
    @overload
    def estimate_error(
        self,
        target: npt.ArrayLike,
        source_weight: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.ArrayLike,
        samples: int = 100,
        seed: int = 0,
        *,
        grad: npt.ArrayLike,
    ) -> Tuple[float, float]: ...

'''

PLAN_CLASS = '''class {name}_plan:
    """The weight-free part of a solve of {name} on fixed points, made by {name}.plan;
    apply sums weight columns (N,) or (N, k) into (M,) or (M, k), and with grad
    (a plan made with gradient=True) their gradients into (M, D) or (M, D, k)."""

    @property
    def shape(self) -> Tuple[int, int]: ...
    @property
    def dtype(self) -> np.dtype: ...
    @property
    def solver_type(self) -> str: ...
    def apply(
        self,
        source_weight: npt.ArrayLike,
        ans: Optional[npt.NDArray[np.{dtype}]] = None,
        *,
        grad: Optional[npt.NDArray[np.{dtype}]] = None,
    ) -> npt.NDArray[np.{dtype}]: ...
    def as_linear_operator(self) -> Any:
        """scipy.sparse.linalg.LinearOperator of shape (M, N); ImportError without SciPy."""
    @property
    def last_solve(self) -> Any:
        """None, or the record (converged, iterations, residual) of the last solve."""
    def solve(
        self,
        rhs: npt.ArrayLike,
        alpha: float = 0.0,
        rtol: float = 1e-08,
        maxiter: Optional[int] = None,
    ) -> npt.NDArray[Any]:
        """x of (K + alpha I) x = rhs by GCR; maxiter None: min(N, 300). NaN or infinite
        arguments raise ValueError; an unconverged stop warns (RuntimeWarning)."""

'''


def render(solver_types):
    """The text of the stubs for the solver type names `solver_types`, in order."""
    parts = [HEADER.format(solver_types=", ".join('"{}"'.format(name) for name in solver_types))]
    for name, ctype, dim, dtype in CLASSES:
        dims = "{} dimension{}".format(dim, "" if dim == 1 else "s")
        parts.append(SOLVER_CLASS.format(name=name, ctype=ctype, dims=dims, dtype=dtype))
    for name, _, _, dtype in CLASSES:
        parts.append(PLAN_CLASS.format(name=name, dtype=dtype))
    return "".join(parts).rstrip("\n") + "\n"


def main(arguments):
    # The installed package, not its sources beside this script.
    sys.path[:] = [path for path in sys.path
                   if pathlib.Path(path or ".").resolve() != STUBS.parent.parent]
    from pyzorlo import _core

    text = render(_core.solver_types())
    if arguments == ["--check"]:
        if STUBS.read_text() != text:
            print("{} differs from what binding/stubs.py writes".format(STUBS), file=sys.stderr)
            return 1
        return 0
    if arguments:
        print(__doc__, file=sys.stderr)
        return 2
    STUBS.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
