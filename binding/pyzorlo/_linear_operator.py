"""A plan as a SciPy LinearOperator; SciPy is imported only when one is asked for."""


def as_linear_operator(plan):
    """The plan as scipy.sparse.linalg.LinearOperator of shape (M, N) and the plan's
    dtype; matvec and matmat call plan.apply, on the real and imaginary parts
    of a complex vector in turn."""
    try:
        import numpy as np
        from scipy.sparse.linalg import LinearOperator
    except ImportError as error:
        raise ImportError(
            "as_linear_operator needs SciPy: pip install scipy (or pyzorlo[scipy])"
        ) from error

    def apply(weights):
        if np.iscomplexobj(weights):
            return plan.apply(weights.real) + 1j * plan.apply(weights.imag)
        return plan.apply(weights)

    return LinearOperator(plan.shape, matvec=apply, matmat=apply, dtype=plan.dtype)
