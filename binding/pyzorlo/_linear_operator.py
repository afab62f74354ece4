"""A plan as a SciPy LinearOperator; SciPy is imported only when one is asked for."""


def as_linear_operator(plan):
    """The plan as scipy.sparse.linalg.LinearOperator of shape (M, N) and the plan's
    dtype; matvec and matmat call plan.apply."""
    try:
        from scipy.sparse.linalg import LinearOperator
    except ImportError as error:
        raise ImportError(
            "as_linear_operator needs SciPy: pip install scipy (or pyzorlo[scipy])"
        ) from error
    return LinearOperator(plan.shape, matvec=plan.apply, matmat=plan.apply, dtype=plan.dtype)
