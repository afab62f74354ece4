"""The code that called the package: where its warnings are shown, and whose
errors they are."""
import os
import sys
import warnings

_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep


def outside_package(code):
    """Whether a code object (of a frame) belongs to code other than this package's."""
    return not os.path.abspath(code.co_filename).startswith(_PACKAGE)


def warn_at_caller(message, category=RuntimeWarning):
    """Issues `message` as from the innermost frame outside this package, so
    that a warning from a call of kernel_sum names the caller's file and line,
    not the front door's; raises it where the warning filters say "error"."""
    frame, level = sys._getframe(0), 1
    while frame.f_back is not None and not outside_package(frame.f_code):
        frame, level = frame.f_back, level + 1
    warnings.warn(message, category, stacklevel=level)
