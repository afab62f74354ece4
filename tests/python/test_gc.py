"""The solver objects take part in garbage collection: a kernel that refers
back to its solver does not keep the two alive, the collector sees exactly
the objects a solver holds, and a collection during a solve is harmless."""
import gc
import weakref

import numpy as np
import pytest

FORMS = ["one-point", "two-point", "vectorised"]


class Owner:
    """Owns a solver whose kernel is a method of the owner: the cycle
    solver -> kernel -> owner -> solver. With `collect`, every kernel call
    runs a full collection first."""

    def __init__(self, case, form, collect=False):
        self.collect = collect
        self.solver = case.cls()
        if form == "one-point":
            self.solver.set_fn(self.difference)
        elif form == "two-point":
            self.solver.set_fn(self.pair)
        else:
            self.solver.set_fn_vectorized(self.block)

    def difference(self, r):
        return self.value()

    def pair(self, x, y):
        return self.value()

    def block(self, r):
        return np.full(len(r), self.value())

    def value(self):
        if self.collect:
            gc.collect()
        return 1.0


# Regression: a kernel that referred back to its solver kept both alive
# forever, because the collector could not see into the solver.
@pytest.mark.parametrize("form", FORMS)
def test_cycle_through_the_kernel_is_collected(case, form):
    owner = Owner(case, form)
    target, weight, source, ans = case.problem(m=3, n=2)
    owner.solver.solve(target, weight, source, ans)
    np.testing.assert_allclose(ans, weight.astype(np.float64).sum(), rtol=1e-6)
    solver, kernel_owner = weakref.ref(owner.solver), weakref.ref(owner)
    del owner
    gc.collect()
    assert solver() is None and kernel_owner() is None, case


def storing_kernel(form, position, pending):
    """A kernel that, on its first call, stores pending's last item into the
    argument list at `position` (0: r or x, 1: y) and then forgets it."""
    def store(points):
        if pending:
            points[position][0] = pending.pop()
        return 1.0

    if form == "one-point":
        return lambda r: store([r])
    return lambda x, y: store([x, y])


# The argument lists are reused from call to call, so after the last call they
# still hold whatever the kernel stored in them.
@pytest.mark.parametrize("form, position", [("one-point", 0), ("two-point", 0),
                                            ("two-point", 1)])
def test_cycle_through_a_reused_argument_list_is_collected(case, form, position):
    solver = case.cls()
    solver.set_fn(storing_kernel(form, position, [solver]))
    target, weight, source, ans = case.problem(m=1, n=1)
    solver.solve(target, weight, source, ans)
    alive = weakref.ref(solver)
    del solver
    gc.collect()
    assert alive() is None, case


@pytest.mark.parametrize("form", FORMS)
def test_the_collector_sees_each_held_object_exactly_once(case, form):
    solver = case.cls()
    assert gc.get_referents(solver) == [type(solver)]

    def difference(r):
        return 1.0

    def pair(x, y):
        return 1.0

    def block(r):
        return np.ones(len(r))

    kernel = {"one-point": difference, "two-point": pair, "vectorised": block}[form]
    if form == "vectorised":
        solver.set_fn_vectorized(kernel)
    else:
        solver.set_fn(kernel)
    target, weight, source, ans = case.problem(m=2, n=3)
    solver.solve(target, weight, source, ans)
    held = gc.get_referents(solver)
    assert held[:2] == [type(solver), kernel]
    # Besides the kernel: the argument lists it is handed, or numpy.asarray.
    others = {"one-point": [list], "two-point": [list, list],
              "vectorised": [type(np.asarray)]}[form]
    assert [type(obj) for obj in held[2:]] == others, held
    solver.set_fn(None)
    assert gc.get_referents(solver) == [type(solver)]


@pytest.mark.parametrize("form", FORMS)
def test_collection_during_a_solve_is_harmless(case, form):
    owner = Owner(case, form, collect=True)
    target, weight, source, ans = case.problem(m=2, n=2)
    owner.solver.solve(target, weight, source, ans)
    np.testing.assert_allclose(ans, weight.astype(np.float64).sum(), rtol=1e-6)
    solver = weakref.ref(owner.solver)
    del owner
    gc.collect()
    assert solver() is None, case


@pytest.mark.parametrize("install", ["set_fn", "set_fn_vectorized"])
def test_a_cycle_only_the_solver_can_break_is_collected(case, install):
    # A bound method of the solver as its kernel: the method object cannot be
    # cleared, so the collector must clear the solver itself.
    solver = case.cls()
    getattr(solver, install)(solver.check_blas)
    alive = weakref.ref(solver)
    del solver
    gc.collect()
    assert alive() is None, case


def test_an_instance_not_yet_built_is_safe_to_collect(case):
    unbuilt = case.cls.__new__(case.cls)
    assert gc.get_referents(unbuilt) == [case.cls]
    alive = weakref.ref(unbuilt)
    del unbuilt
    gc.collect()
    assert alive() is None


class Job:
    """Keeps only a plan, made by a solver that reports progress to a method
    of the job: the cycle plan -> progress callback -> job -> plan."""

    def __init__(self, case, form):
        solver = case.solver("fmm")
        solver.set_progress(self.report)
        if form == "kernel too":
            solver.set_fn(self.kernel)
        points = case.points(50)
        self.plan = solver.plan(points, points)

    def report(self, phase, fraction):
        pass

    def kernel(self, r):
        return 1.0


@pytest.mark.parametrize("form", ["progress", "kernel too"])
def test_a_plan_reporting_progress_to_its_owner_is_collected(case, form):
    # The plan's progress callback was invisible to the collector: such jobs
    # were never freed.
    job = Job(case, form)
    assert sum(getattr(r, "__func__", None) is Job.report for r in gc.get_referents(job.plan)) == 1
    alive = weakref.ref(job)
    del job
    gc.collect()
    assert alive() is None, case


def test_a_solver_reporting_progress_to_itself_is_collected(case):
    solver = case.cls()
    solver.set_progress(lambda phase, fraction: solver)
    alive = weakref.ref(solver)
    del solver
    gc.collect()
    assert alive() is None, case


def test_the_record_of_a_plan_solve_is_shown_to_the_collector(case):
    solver = case.cls()
    points = case.points(10)
    plan = solver.plan(points, points + 1)
    with pytest.warns(RuntimeWarning):
        plan.solve(np.ones(10, case.dtype), maxiter=1, rtol=0.0)
    plan.last_solve.plan = plan
    alive = weakref.ref(plan)
    del plan
    gc.collect()
    assert alive() is None, case
