"""Type stubs of pyzorlo._core, the compiled part of the package pyzorlo: kernel sums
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
SolverType = Literal["exact", "exact_matvec", "nrnmm", "tree", "fmm", "adaptive_fmm"]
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


class zorlod1:
    """Kernel sums of double points in 1 dimension (float64)."""

    def __init__(self) -> None: ...
    @overload
    def solve(
        self,
        target: npt.ArrayLike,
        source_weight: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.NDArray[np.float64],
        /,
        *,
        grad: Optional[npt.NDArray[np.float64]] = None,
    ) -> None: ...
    @overload
    def solve(
        self,
        target: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.NDArray[np.float64],
        /,
        *,
        grad: Optional[npt.NDArray[np.float64]] = None,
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
        self, f: Callable[[npt.NDArray[np.float64]], npt.ArrayLike], /
    ) -> None: ...
    @overload
    def set_fn_vectorized(
        self,
        f: Callable[[npt.NDArray[np.float64], npt.NDArray[np.float64]], npt.ArrayLike],
        /,
    ) -> None: ...
    def set_default_kernel(self) -> None:
        """Puts back the default kernel 1/|x - y|."""
    def set_kernel(self, name: str, parameters: Mapping[str, float] = ...) -> None:
        """Installs the built-in kernel `name` ("gaussian", "softened", ...) with
        its parameter, e.g. ``set_kernel("gaussian", {"sigma": 0.1})``, and its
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
        self, g: Union[Callable[[npt.NDArray[np.float64]], npt.ArrayLike], None], /
    ) -> None: ...
    @overload
    def set_gradient_vectorized(
        self,
        g: Callable[[npt.NDArray[np.float64], npt.NDArray[np.float64]], npt.ArrayLike],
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
    ) -> zorlod1_plan: ...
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

class zorlof1:
    """Kernel sums of float points in 1 dimension (float32)."""

    def __init__(self) -> None: ...
    @overload
    def solve(
        self,
        target: npt.ArrayLike,
        source_weight: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.NDArray[np.float32],
        /,
        *,
        grad: Optional[npt.NDArray[np.float32]] = None,
    ) -> None: ...
    @overload
    def solve(
        self,
        target: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.NDArray[np.float32],
        /,
        *,
        grad: Optional[npt.NDArray[np.float32]] = None,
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
        self, f: Callable[[npt.NDArray[np.float32]], npt.ArrayLike], /
    ) -> None: ...
    @overload
    def set_fn_vectorized(
        self,
        f: Callable[[npt.NDArray[np.float32], npt.NDArray[np.float32]], npt.ArrayLike],
        /,
    ) -> None: ...
    def set_default_kernel(self) -> None:
        """Puts back the default kernel 1/|x - y|."""
    def set_kernel(self, name: str, parameters: Mapping[str, float] = ...) -> None:
        """Installs the built-in kernel `name` ("gaussian", "softened", ...) with
        its parameter, e.g. ``set_kernel("gaussian", {"sigma": 0.1})``, and its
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
        self, g: Union[Callable[[npt.NDArray[np.float32]], npt.ArrayLike], None], /
    ) -> None: ...
    @overload
    def set_gradient_vectorized(
        self,
        g: Callable[[npt.NDArray[np.float32], npt.NDArray[np.float32]], npt.ArrayLike],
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
    ) -> zorlof1_plan: ...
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

class zorlod2:
    """Kernel sums of double points in 2 dimensions (float64)."""

    def __init__(self) -> None: ...
    @overload
    def solve(
        self,
        target: npt.ArrayLike,
        source_weight: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.NDArray[np.float64],
        /,
        *,
        grad: Optional[npt.NDArray[np.float64]] = None,
    ) -> None: ...
    @overload
    def solve(
        self,
        target: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.NDArray[np.float64],
        /,
        *,
        grad: Optional[npt.NDArray[np.float64]] = None,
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
        self, f: Callable[[npt.NDArray[np.float64]], npt.ArrayLike], /
    ) -> None: ...
    @overload
    def set_fn_vectorized(
        self,
        f: Callable[[npt.NDArray[np.float64], npt.NDArray[np.float64]], npt.ArrayLike],
        /,
    ) -> None: ...
    def set_default_kernel(self) -> None:
        """Puts back the default kernel 1/|x - y|."""
    def set_kernel(self, name: str, parameters: Mapping[str, float] = ...) -> None:
        """Installs the built-in kernel `name` ("gaussian", "softened", ...) with
        its parameter, e.g. ``set_kernel("gaussian", {"sigma": 0.1})``, and its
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
        self, g: Union[Callable[[npt.NDArray[np.float64]], npt.ArrayLike], None], /
    ) -> None: ...
    @overload
    def set_gradient_vectorized(
        self,
        g: Callable[[npt.NDArray[np.float64], npt.NDArray[np.float64]], npt.ArrayLike],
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
    ) -> zorlod2_plan: ...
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

class zorlof2:
    """Kernel sums of float points in 2 dimensions (float32)."""

    def __init__(self) -> None: ...
    @overload
    def solve(
        self,
        target: npt.ArrayLike,
        source_weight: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.NDArray[np.float32],
        /,
        *,
        grad: Optional[npt.NDArray[np.float32]] = None,
    ) -> None: ...
    @overload
    def solve(
        self,
        target: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.NDArray[np.float32],
        /,
        *,
        grad: Optional[npt.NDArray[np.float32]] = None,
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
        self, f: Callable[[npt.NDArray[np.float32]], npt.ArrayLike], /
    ) -> None: ...
    @overload
    def set_fn_vectorized(
        self,
        f: Callable[[npt.NDArray[np.float32], npt.NDArray[np.float32]], npt.ArrayLike],
        /,
    ) -> None: ...
    def set_default_kernel(self) -> None:
        """Puts back the default kernel 1/|x - y|."""
    def set_kernel(self, name: str, parameters: Mapping[str, float] = ...) -> None:
        """Installs the built-in kernel `name` ("gaussian", "softened", ...) with
        its parameter, e.g. ``set_kernel("gaussian", {"sigma": 0.1})``, and its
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
        self, g: Union[Callable[[npt.NDArray[np.float32]], npt.ArrayLike], None], /
    ) -> None: ...
    @overload
    def set_gradient_vectorized(
        self,
        g: Callable[[npt.NDArray[np.float32], npt.NDArray[np.float32]], npt.ArrayLike],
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
    ) -> zorlof2_plan: ...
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

class zorlod3:
    """Kernel sums of double points in 3 dimensions (float64)."""

    def __init__(self) -> None: ...
    @overload
    def solve(
        self,
        target: npt.ArrayLike,
        source_weight: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.NDArray[np.float64],
        /,
        *,
        grad: Optional[npt.NDArray[np.float64]] = None,
    ) -> None: ...
    @overload
    def solve(
        self,
        target: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.NDArray[np.float64],
        /,
        *,
        grad: Optional[npt.NDArray[np.float64]] = None,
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
        self, f: Callable[[npt.NDArray[np.float64]], npt.ArrayLike], /
    ) -> None: ...
    @overload
    def set_fn_vectorized(
        self,
        f: Callable[[npt.NDArray[np.float64], npt.NDArray[np.float64]], npt.ArrayLike],
        /,
    ) -> None: ...
    def set_default_kernel(self) -> None:
        """Puts back the default kernel 1/|x - y|."""
    def set_kernel(self, name: str, parameters: Mapping[str, float] = ...) -> None:
        """Installs the built-in kernel `name` ("gaussian", "softened", ...) with
        its parameter, e.g. ``set_kernel("gaussian", {"sigma": 0.1})``, and its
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
        self, g: Union[Callable[[npt.NDArray[np.float64]], npt.ArrayLike], None], /
    ) -> None: ...
    @overload
    def set_gradient_vectorized(
        self,
        g: Callable[[npt.NDArray[np.float64], npt.NDArray[np.float64]], npt.ArrayLike],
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
    ) -> zorlod3_plan: ...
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

class zorlof3:
    """Kernel sums of float points in 3 dimensions (float32)."""

    def __init__(self) -> None: ...
    @overload
    def solve(
        self,
        target: npt.ArrayLike,
        source_weight: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.NDArray[np.float32],
        /,
        *,
        grad: Optional[npt.NDArray[np.float32]] = None,
    ) -> None: ...
    @overload
    def solve(
        self,
        target: npt.ArrayLike,
        source: npt.ArrayLike,
        ans: npt.NDArray[np.float32],
        /,
        *,
        grad: Optional[npt.NDArray[np.float32]] = None,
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
        self, f: Callable[[npt.NDArray[np.float32]], npt.ArrayLike], /
    ) -> None: ...
    @overload
    def set_fn_vectorized(
        self,
        f: Callable[[npt.NDArray[np.float32], npt.NDArray[np.float32]], npt.ArrayLike],
        /,
    ) -> None: ...
    def set_default_kernel(self) -> None:
        """Puts back the default kernel 1/|x - y|."""
    def set_kernel(self, name: str, parameters: Mapping[str, float] = ...) -> None:
        """Installs the built-in kernel `name` ("gaussian", "softened", ...) with
        its parameter, e.g. ``set_kernel("gaussian", {"sigma": 0.1})``, and its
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
        self, g: Union[Callable[[npt.NDArray[np.float32]], npt.ArrayLike], None], /
    ) -> None: ...
    @overload
    def set_gradient_vectorized(
        self,
        g: Callable[[npt.NDArray[np.float32], npt.NDArray[np.float32]], npt.ArrayLike],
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
    ) -> zorlof3_plan: ...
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

class zorlod1_plan:
    """The weight-free part of a solve of zorlod1 on fixed points, made by zorlod1.plan;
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
        ans: Optional[npt.NDArray[np.float64]] = None,
        *,
        grad: Optional[npt.NDArray[np.float64]] = None,
    ) -> npt.NDArray[np.float64]: ...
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

class zorlof1_plan:
    """The weight-free part of a solve of zorlof1 on fixed points, made by zorlof1.plan;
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
        ans: Optional[npt.NDArray[np.float32]] = None,
        *,
        grad: Optional[npt.NDArray[np.float32]] = None,
    ) -> npt.NDArray[np.float32]: ...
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

class zorlod2_plan:
    """The weight-free part of a solve of zorlod2 on fixed points, made by zorlod2.plan;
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
        ans: Optional[npt.NDArray[np.float64]] = None,
        *,
        grad: Optional[npt.NDArray[np.float64]] = None,
    ) -> npt.NDArray[np.float64]: ...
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

class zorlof2_plan:
    """The weight-free part of a solve of zorlof2 on fixed points, made by zorlof2.plan;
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
        ans: Optional[npt.NDArray[np.float32]] = None,
        *,
        grad: Optional[npt.NDArray[np.float32]] = None,
    ) -> npt.NDArray[np.float32]: ...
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

class zorlod3_plan:
    """The weight-free part of a solve of zorlod3 on fixed points, made by zorlod3.plan;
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
        ans: Optional[npt.NDArray[np.float64]] = None,
        *,
        grad: Optional[npt.NDArray[np.float64]] = None,
    ) -> npt.NDArray[np.float64]: ...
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

class zorlof3_plan:
    """The weight-free part of a solve of zorlof3 on fixed points, made by zorlof3.plan;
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
        ans: Optional[npt.NDArray[np.float32]] = None,
        *,
        grad: Optional[npt.NDArray[np.float32]] = None,
    ) -> npt.NDArray[np.float32]: ...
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
