# Kernel sums ans_i = sum_j w_j * K(x_i, y_j) in 1, 2 and 3 dimensions.
#
# kernel_sum and kernel_plan are the front door: one call that checks the
# arrays, chooses a solver and returns new arrays. The six solver classes
# behind it live in the compiled extension pyzorlo._core and are re-exported
# here for full control; they carry __module__ "pyzorlo", so they print,
# pickle and type-check as pyzorlo.zorlod3 and so on.
# __version__ is the version of the library the extension was built from.
from ._core import __version__ as __version__  # "as": exported for type checkers too
from ._core import zorlod1, zorlof1, zorlod2, zorlof2, zorlod3, zorlof3
from ._front_door import KernelPlan, choose_method, kernel_plan, kernel_sum
from ._core import vector_path as vector_path

__all__ = ["kernel_sum", "kernel_plan", "KernelPlan", "choose_method",
           "zorlod1", "zorlof1", "zorlod2", "zorlof2", "zorlod3", "zorlof3", "vector_path"]

del _core  # noqa: F821 - bound by the import above; the classes are the namespace
del _caller, _cores, _front_door, _progress_display  # noqa: F821 - likewise
