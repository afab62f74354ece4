"""Type stubs of the front door: kernel_sum, kernel_plan and the plans they make."""
from typing import Any, Callable, Dict, Literal, Optional, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

from ._core import SolverType as SolverType

Method = Union[Literal["auto"], SolverType]
# float32 when targets and sources are both float32, float64 otherwise.
Sums = npt.NDArray[np.floating[Any]]
# kernel(r) with r the differences x - y of shape (n, D): n values. A callable
# of two points x, y is refused.
Kernel = Callable[[npt.NDArray[np.floating[Any]]], npt.ArrayLike]
# kernel_gradient(r): the gradient with respect to x, shape (n, D).
KernelGradient = Callable[[npt.NDArray[np.floating[Any]]], npt.ArrayLike]
# The built-in kernels by name; kernel_params holds their parameter.
BuiltinKernel = Literal["inverse_distance", "log", "softened", "yukawa", "gaussian",
                        "multiquadric", "inverse_multiquadric", "matern12", "matern32",
                        "matern52", "thin_plate"]

METHODS: Tuple[SolverType, ...]

# The checks of the keywords that are not arrays, for any values given.
def check_settings(
    kernel: Any = None,
    kernel_gradient: Any = None,
    tolerance: Any = 1e-6,
    gradient: Any = False,
    skip_coincident: Any = None,
    method: Any = "auto",
    num_threads: Any = None,
) -> bool: ...
def point_sets(
    targets: npt.ArrayLike, sources: npt.ArrayLike
) -> Tuple[npt.NDArray[Any], npt.NDArray[Any], np.dtype[Any]]: ...
def as_points(points: npt.ArrayLike, name: str) -> npt.NDArray[Any]: ...
def finite(points: npt.NDArray[Any], name: str) -> npt.NDArray[Any]: ...
def as_weights(
    weights: Optional[npt.ArrayLike],
    count: int,
    dtype: npt.DTypeLike,
    name: str = "weights",
    columns: bool = True,
) -> Optional[npt.NDArray[Any]]: ...

def choose_method(
    targets_count: int,
    sources_count: int,
    dim: int,
    dtype: npt.DTypeLike = ...,
    builtin_kernel: bool = True,
) -> SolverType: ...
@overload
def kernel_sum(
    targets: npt.ArrayLike,
    sources: npt.ArrayLike,
    weights: Optional[npt.ArrayLike] = None,
    *,
    kernel: Union[Kernel, BuiltinKernel, None] = None,
    kernel_params: Optional[Dict[str, float]] = None,
    kernel_gradient: Optional[KernelGradient] = None,
    tolerance: float = 1e-6,
    gradient: Literal[False] = False,
    skip_coincident: Optional[bool] = None,
    method: Method = "auto",
    num_threads: Optional[int] = None,
    progress: bool = False,
) -> Sums: ...
@overload
def kernel_sum(
    targets: npt.ArrayLike,
    sources: npt.ArrayLike,
    weights: Optional[npt.ArrayLike] = None,
    *,
    kernel: Union[Kernel, BuiltinKernel, None] = None,
    kernel_params: Optional[Dict[str, float]] = None,
    kernel_gradient: Optional[KernelGradient] = None,
    tolerance: float = 1e-6,
    gradient: Literal[True],
    skip_coincident: Optional[bool] = None,
    method: Method = "auto",
    num_threads: Optional[int] = None,
    progress: bool = False,
) -> Tuple[Sums, Sums]: ...
@overload
def kernel_sum(
    targets: npt.ArrayLike,
    sources: npt.ArrayLike,
    weights: Optional[npt.ArrayLike] = None,
    *,
    kernel: Union[Kernel, BuiltinKernel, None] = None,
    kernel_params: Optional[Dict[str, float]] = None,
    kernel_gradient: Optional[KernelGradient] = None,
    tolerance: float = 1e-6,
    gradient: bool,
    skip_coincident: Optional[bool] = None,
    method: Method = "auto",
    num_threads: Optional[int] = None,
    progress: bool = False,
) -> Union[Sums, Tuple[Sums, Sums]]: ...

class KernelPlan:
    """Sums of one kernel between fixed targets and sources, made by kernel_plan."""

    method: SolverType
    @property
    def shape(self) -> Tuple[int, int]: ...
    @property
    def dtype(self) -> np.dtype[Any]: ...
    @property
    def last_solve(self) -> Any: ...
    def apply(self, weights: Optional[npt.ArrayLike] = None) -> Any:
        """sums, or (sums, gradients) for a plan made with gradient=True."""
    def solve(
        self,
        rhs: npt.ArrayLike,
        alpha: float = 0.0,
        rtol: float = 1e-8,
        maxiter: Optional[int] = None,
    ) -> Sums: ...
    def as_linear_operator(self) -> Any: ...

def kernel_plan(
    targets: npt.ArrayLike,
    sources: npt.ArrayLike,
    *,
    kernel: Union[Kernel, BuiltinKernel, None] = None,
    kernel_params: Optional[Dict[str, float]] = None,
    kernel_gradient: Optional[KernelGradient] = None,
    tolerance: float = 1e-6,
    gradient: bool = False,
    skip_coincident: Optional[bool] = None,
    method: Method = "auto",
    num_threads: Optional[int] = None,
    progress: bool = False,
    max_memory: int = 1073741824,
) -> KernelPlan: ...
