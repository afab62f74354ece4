# Kernel sums ans_i = sum_j w_j * K(x_i, y_j) in 1, 2 and 3 dimensions.
#
# The six solver classes live in the compiled extension pyzorlo._core and are
# re-exported here; they carry __module__ "pyzorlo", so they print, pickle and
# type-check as pyzorlo.zorlod3 and so on. Only the classes are public names;
# __version__ is the version of the library the extension was built from.
from ._core import __version__ as __version__  # "as": exported for type checkers too
from ._core import zorlod1, zorlof1, zorlod2, zorlof2, zorlod3, zorlof3

__all__ = ["zorlod1", "zorlof1", "zorlod2", "zorlof2", "zorlod3", "zorlof3"]

del _core  # noqa: F821 - bound by the import above; the classes are the namespace
