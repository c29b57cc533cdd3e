"""lp: the dense barrier solver of the dual linear programme (lp_dual) and its certificate.

Worked programmes whose path can be followed by hand, the validation messages, random feasible
programmes against scipy's HiGHS with the dual point re-checked in NumPy, and infeasible and
unbounded programmes. The solver status, which lp_dual drops, and Lp::slack are reached through
a small native driver, tests/cpp/lp_driver.cpp.
"""

import math
import re

import numpy as np
import pytest
from scipy.optimize import linprog

from helpers import INF, NAN
from ombrel import _core
from solver_cases import lp_infeasible, lp_programme

EPS = np.finfo(float).eps


def runaway_systems(k, retries=6):
    """Newton systems formed by lp_dual on min c.v s.t. v_1 + ... + v_k = -1, from s = 1.

    The dual, max -y s.t. s = c - y > 0 (k equal columns), is unbounded above. With gradient
    g = t + k/s and normal matrix H = k/s^2 the full Newton step is s <- s + (t*s^2/k + s); the
    line search accepts it (the barrier falls by more than t times the step, above lambda^2/4),
    so the slack grows doubly exponentially until the step overflows and the round fails. One
    round at t = 1 and six retries at t = 12^(1/2), 12^(1/4), ..., each from the start.
    """
    weights, growth = [1.0], 12.0
    for _ in range(retries):
        growth = math.sqrt(growth)
        weights.append(1.0 * growth)
    total = 0
    for t in weights:
        s = 1.0
        while True:
            total += 1
            step = t * s * s / k + s
            if not math.isfinite(step):
                break
            s += step
    return total


def weight_after(rounds, growth):
    t = 1.0
    for _ in range(rounds):
        t *= growth
    return t


def last_finite_weight(growth):
    t = 1.0
    while math.isfinite(t * growth):
        t *= growth
    return t


# ---- worked programmes ------------------------------------------------------------------------

# (c, a, b, start, gaptol) -> (value, gap, iterations, y); value None where it is checked
# separately.
WORKED = [
    # min v s.t. v = 1: the dual max y s.t. 1 - y > 0 is centred at y = 1 - 1/t. From the start
    # y = 0 (centred at t = 1, lambda^2 = 0) each round at t = 12 t' starts at u = t*s = 12 and
    # Newton's map is 1 - u <- (1 - u)^2 once the step keeps s > 0: the line search takes
    # alpha = 1/16 (u = 3.75), then 1/4 (u = 1.171875), then full steps to 0.97046, 0.999127 and
    # 0.99999924, where lambda^2 = (1 - u)^2 < 1e-11: 6 systems per round. Rounds run at
    # t = 1, 12, ..., 12^9 (12^9 the first with 1/t <= 1e-9): 1 + 9*6 = 55 systems.
    pytest.param([1.0], [1.0], [1.0], [0.0], 1e-9,
                 (None, 1.0 / 12**9, 55, None), id="equality-v-is-1"),
    # Dual unbounded above (no v >= 0 has v = -1): every round runs off to overflow and fails,
    # six retries fail, and the start is certified: value b.start = 1, gap n/1.
    pytest.param([0.0], [1.0], [-1.0], [-1.0], 1e-9,
                 (1.0, 1.0, runaway_systems(1), [-1.0]), id="primal-infeasible"),
    # The same with two equal columns of cost 1 from y = 0: value 0, gap n = 2.
    pytest.param([1.0, 1.0], [1.0, 1.0], [-1.0], [0.0], 1e-9,
                 (0.0, 2.0, runaway_systems(2), [0.0]), id="primal-infeasible-two-columns"),
    # b = 0 and the start is the analytic centre of 1 - y > 0, 1 + y > 0: every round is centred
    # by its first system, so t runs 1, 12, ..., up to the last finite power of 12 (12^285) and
    # the next product overflows: 286 systems, gap 2/12^285 (above the smallest gaptol).
    pytest.param([1.0, 1.0], [1.0, -1.0], [0.0], [0.0], 5e-324,
                 (0.0, 2.0 / last_finite_weight(12.0), 286, [0.0]), id="weight-overflows"),
    # A start already centred at t = 1 and a gaptol above n: one system.
    pytest.param([1.0, 1.0], [1.0, -1.0], [0.0], [0.0], 2.0,
                 (0.0, 2.0, 1, [0.0]), id="one-round"),
]


@pytest.mark.parametrize(("c", "a", "b", "start", "gaptol", "expected"), WORKED)
def test_worked_programmes(c, a, b, start, gaptol, expected):
    value, gap, iters, y = _core.lp_dual(c, a, b, start, gaptol)
    want_value, want_gap, want_iters, want_y = expected
    assert gap == want_gap
    assert iters == want_iters
    if want_value is not None:
        assert value == want_value
        assert y == want_y


def test_equality_value_sits_one_gap_below_the_minimum():
    # min v s.t. v = 1 is 1; the last centred dual point is 1 - 1/t up to lambda^2 <= 1e-11, so
    # the bound sits below 1 by 1/t (1 +- 3.2e-6 relative).
    value, gap, _, y = _core.lp_dual([1.0], [1.0], [1.0], [0.0])
    assert y == [value]
    assert 1.0 - value == pytest.approx(gap, rel=1e-5)


def test_caps_are_accepted():
    # 8192 variables and 256 rows: column j sits in row j mod 256, so with c = 1 and b = 32 the
    # start y = 0 has gradient -32 + 32*1 = 0 exactly and is centred at t = 1; gaptol above n
    # ends the call after that one system.
    n, m = 8192, 256
    a = np.zeros((m, n))
    a[np.arange(n) % m, np.arange(n)] = 1.0
    value, gap, iters, y = _core.lp_dual(np.ones(n), a.ravel(), np.full(m, 32.0), np.zeros(m),
                                         1e4)
    assert (value, gap, iters, y) == (0.0, 8192.0, 1, [0.0] * m)


# ---- validation -------------------------------------------------------------------------------

EMPTY = "a linear programme needs at least one variable and one equality row"
FINITE = "c, a and b must be finite: an infinite coefficient leaves no dual point to certify"
STRICT = ("start is not strictly feasible for the dual: some entry of c - A^T start is <= 0; "
          "choose a start with c - A^T start > 0 in every entry")


def size_msg(n, m):
    return (f"this solver is written for small dense programmes: got {n} variables against a cap "
            f"of 8192 and {m} rows against a cap of 256")


OK = dict(c=[1.0, 2.0, 3.0], a=[1.0] * 6, b=[1.0, 2.0], start=[0.0, 0.0], gaptol=1e-9)

BAD = [
    pytest.param(dict(OK, c=[], a=[]), EMPTY, id="no-variables"),
    pytest.param(dict(OK, a=[], b=[], start=[]), EMPTY, id="no-rows"),
    pytest.param(dict(c=[1.0] * 8193, a=[1.0] * 8193, b=[1.0], start=[0.0]), size_msg(8193, 1),
                 id="8193-variables"),
    pytest.param(dict(c=[1.0], a=[1.0] * 257, b=[1.0] * 257, start=[0.0] * 257),
                 size_msg(1, 257), id="257-rows"),
    pytest.param(dict(c=[1.0] * 8193, a=[], b=[1.0], start=[]), size_msg(8193, 1),
                 id="size-before-lengths"),
    pytest.param(dict(OK, a=[1.0] * 5),
                 "a must hold 6 entries, 2 rows of 3 flattened row-major, got 5", id="a-length"),
    pytest.param(dict(OK, start=[0.0]),
                 "start is a dual point and carries one value per equality row: got 1 for 2",
                 id="start-length"),
    pytest.param(dict(OK, start=[0.0], gaptol=0.0),
                 "start is a dual point and carries one value per equality row: got 1 for 2",
                 id="start-length-before-gaptol"),
    pytest.param(dict(OK, gaptol=0.0), "gaptol must be > 0, got 0", id="gaptol-zero"),
    pytest.param(dict(OK, gaptol=-0.0), "gaptol must be > 0, got -0", id="gaptol-minus-zero"),
    pytest.param(dict(OK, gaptol=-1e-9), "gaptol must be > 0, got -0.000000001",
                 id="gaptol-negative"),
    pytest.param(dict(OK, gaptol=NAN), "gaptol must be > 0, got NaN", id="gaptol-nan"),
    pytest.param(dict(OK, gaptol=INF), "gaptol must be > 0, got inf", id="gaptol-inf"),
    pytest.param(dict(OK, c=[1.0, NAN, 3.0], gaptol=0.0), "gaptol must be > 0, got 0",
                 id="gaptol-before-finiteness"),
    pytest.param(dict(OK, c=[1.0, NAN, 3.0]), FINITE, id="nan-in-c"),
    pytest.param(dict(OK, a=[1.0] * 5 + [INF]), FINITE, id="inf-in-a"),
    pytest.param(dict(OK, b=[-INF, 1.0]), FINITE, id="inf-in-b"),
    # s = c - A^T start = 1 - 1 = 0 exactly in the one entry.
    pytest.param(dict(c=[1.0], a=[1.0], b=[1.0], start=[1.0]), STRICT, id="start-on-boundary"),
    pytest.param(dict(c=[1.0], a=[1.0], b=[1.0], start=[2.0]), STRICT, id="start-outside"),
    pytest.param(dict(c=[1.0], a=[1.0], b=[1.0], start=[NAN]), STRICT, id="start-nan"),
    # max -2y s.t. -y > 0 from y = -1e308: H = (1/s)^2 = 1e-616 underflows to 0, so every round
    # fails at its first system (1 + 6 retries = 7) and the start is certified, where
    # b.y = 2e308 overflows.
    pytest.param(dict(c=[0.0], a=[1.0], b=[-2.0], start=[-1e308]),
                 "the dual objective is not finite at the certified point after 7 iterations "
                 "with status \"breakdown\"", id="value-overflows"),
]


@pytest.mark.parametrize(("kwargs", "message"), BAD)
def test_rejects(kwargs, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        _core.lp_dual(**kwargs)


# ---- random feasible programmes against HiGHS ---------------------------------------------------

def feasible_programme(n, m, seed):
    return lp_programme(np.random.default_rng(seed), n, m)


def dual_slack_allowance(c, a, y):
    # Any summation order of c - A^T y is within (m + 1) eps (|c| + |A|^T |y|) of the exact value.
    return (a.shape[0] + 1) * EPS * (np.abs(c) + np.abs(a).T @ np.abs(y))


SIZES = [(3, 1), (5, 2), (8, 3), (20, 5), (50, 10), (120, 30)]


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize(("n", "m"), SIZES)
def test_random_feasible_against_highs(n, m, seed):
    c, a, b, y0 = feasible_programme(n, m, seed)
    value, gap, _, y = _core.lp_dual(c, a.ravel(), b, y0)
    ref = linprog(c, A_eq=a, b_eq=b, bounds=(0, None), method="highs")
    assert ref.status == 0
    opt = ref.fun
    y = np.asarray(y)
    assert gap <= 1e-9  # converged
    # The certificate, recomputed here: y is dual feasible and value is b.y.
    assert np.all(c - a.T @ y >= -dual_slack_allowance(c, a, y))
    assert value == pytest.approx(b @ y, rel=0, abs=(m + 1) * EPS * (np.abs(b) @ np.abs(y)))
    # A lower bound on HiGHS's optimum (which meets its constraints to about 1e-7), and a tight
    # one: the last centred point is n/t = gap from the dual optimum.
    tol = 1e-7 * (1.0 + abs(opt))
    assert value <= opt + tol
    assert opt - value <= tol


# Rank-deficient A: the scaled normal matrix is singular (its Cholesky meets a zero pivot), so
# every Newton system needs a shifted factorisation; without one no round would have a direction
# and the call would return the start's value. (c, a, b, start, minimum) with a row-major.
DEGENERATE = [
    # Two equal rows v1 + v2 = 1: min v1 + 2 v2 = 1 at v = (1, 0).
    pytest.param([1.0, 2.0], [1.0, 1.0, 1.0, 1.0], [1.0, 1.0], [0.0, 0.0], 1.0, id="equal-rows"),
    # v1 + 2 v3 = 1, v2 + v3 = 1/2 and their sum: the cost v1 + 2 v2 + 3 v3 = 2 - v3 is least at
    # v3 = 1/2, v1 = v2 = 0.
    pytest.param([1.0, 2.0, 3.0], [1.0, 0.0, 2.0, 0.0, 1.0, 1.0, 1.0, 1.0, 3.0], [1.0, 0.5, 1.5],
                 [0.0, 0.0, 0.0], 1.5, id="dependent-row"),
]


@pytest.mark.parametrize(("c", "a", "b", "start", "minimum"), DEGENERATE)
def test_rank_deficient_rows_take_a_shifted_factorisation(c, a, b, start, minimum):
    value, gap, _, y = _core.lp_dual(c, a, b, start)
    assert gap <= 1e-9  # converged
    c, y = np.asarray(c), np.asarray(y)
    am = np.reshape(a, (len(b), len(c)))
    assert np.all(c - am.T @ y >= -dual_slack_allowance(c, am, y))
    # A lower bound, within about one central-path gap n/t of the minimum.
    assert 0.0 <= minimum - value <= 2.0 * gap


def test_numpy_arrays_and_lists_agree():
    c, a, b, y0 = feasible_programme(20, 5, 11)
    assert _core.lp_dual(c, a.ravel(), b, y0) == _core.lp_dual(
        c.tolist(), a.ravel().tolist(), b.tolist(), y0.tolist())


# ---- infeasible and unbounded programmes --------------------------------------------------------

@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize(("n", "m"), [(4, 2), (8, 3), (20, 5)])
def test_random_infeasible_primal(n, m, seed):
    # The dual is unbounded above, so any value is a valid lower bound on the (infinite) minimum.
    # What the solver must still deliver is a dual point that really is feasible, with value b.y.
    c, a, b, y0 = lp_infeasible(np.random.default_rng(100 + seed), n, m)
    assert linprog(c, A_eq=a, b_eq=b, bounds=(0, None), method="highs").status == 2
    value, gap, iters, y = _core.lp_dual(c, a.ravel(), b, y0)
    y = np.asarray(y)
    assert math.isfinite(value) and math.isfinite(gap) and iters > 0
    assert np.all(c - a.T @ y >= -dual_slack_allowance(c, a, y))
    assert value == pytest.approx(b @ y, rel=0, abs=(m + 1) * EPS * (np.abs(b) @ np.abs(y)))


def unbounded_programme(seed, n=4, m=3):
    """A = [B | -B]: columns j and n + j cancel, so v -> v + r (e_j + e_(n+j)) stays feasible and
    c_j + c_(n+j) < 0 sends the minimum to -inf. The dual needs c_j - B_j.y > 0 and
    c_(n+j) + B_j.y > 0, whose sum contradicts c_j + c_(n+j) < 0: no start is strictly feasible."""
    rng = np.random.default_rng(seed)
    bm = rng.normal(size=(m, n))
    a = np.hstack([bm, -bm])
    b = bm @ rng.exponential(size=n)
    c = rng.normal(size=2 * n)
    c[n] = -c[0] - rng.uniform(0.1, 1.0)
    return c, a, b, rng


@pytest.mark.parametrize("seed", range(5))
def test_unbounded_primal_has_no_start(seed):
    c, a, b, rng = unbounded_programme(seed)
    assert linprog(c, A_eq=a, b_eq=b, bounds=(0, None), method="highs").status == 3
    for start in [np.zeros(3), rng.normal(size=3), 100.0 * rng.normal(size=3)]:
        with pytest.raises(ValueError, match=f"^{re.escape(STRICT)}$"):
            _core.lp_dual(c, a.ravel(), b, start)


# ---- the status and Lp::slack, through a native driver -------------------------------------------

@pytest.fixture(scope="module")
def native(native_driver):
    driver = native_driver("lp")

    def call(op, c, a, b, y, *rest):
        parts = [op, len(c), len(b), *c, *a, *b, *y, *rest]
        line = " ".join(repr(float(p)) if isinstance(p, float) else str(p) for p in parts)
        return driver.one(line).split()[1:]

    return call


STATUS = [
    pytest.param(WORKED[0].values[:5], "converged", id="converged"),
    pytest.param(WORKED[1].values[:5], "breakdown", id="breakdown"),
    pytest.param(WORKED[3].values[:5], "exhausted", id="exhausted"),
]


@pytest.mark.parametrize(("args", "status"), STATUS)
def test_solve_reports_the_status_lp_dual_drops(native, args, status):
    c, a, b, start, gaptol = args
    out = native("solve", c, a, b, start, gaptol)
    assert out[0] == status
    value, gap, iters, y = _core.lp_dual(c, a, b, start, gaptol)
    assert [float(x) for x in out[1:3]] == [value, gap]
    assert int(out[3]) == iters
    assert [float(x) for x in out[4:]] == y


def test_a_round_ends_at_100_systems_as_if_centred(native):
    # Primal infeasible, dual unbounded above: on this programme the Newton steps run off too
    # slowly to overflow within a round, so every round stops at its cap of 100 Newton systems and
    # counts as centred. t then runs 1, 12, ..., 12^9 (the first with n/t = 4/t <= 1e-9): ten
    # rounds, 1000 systems, status "converged" with a value far above any finite optimum. The
    # value is still a valid bound (the minimum is +inf): y must be dual feasible.
    c, a, b, y0 = lp_infeasible(np.random.default_rng(112), 4, 2)
    assert linprog(c, A_eq=a, b_eq=b, bounds=(0, None), method="highs").status == 2
    out = native("solve", c.tolist(), a.ravel().tolist(), b.tolist(), y0.tolist(), 1e-9)
    assert out[0] == "converged"
    assert float(out[2]) == 4.0 / 12**9
    assert int(out[3]) == 1000
    y = np.array([float(x) for x in out[4:]])
    assert np.all(c - a.T @ y >= -dual_slack_allowance(c, a, y))
    assert float(out[1]) == pytest.approx(b @ y, rel=0, abs=3 * EPS * (np.abs(b) @ np.abs(y)))
    assert float(out[1]) > 1e15


def test_slack_skips_rows_with_a_zero_multiplier(native):
    # Row 0 holds an infinity: with y_0 = 0 it is skipped (inf * 0 would be NaN); with y_0 = NaN
    # it is not. Row 1 is applied in full.
    c, a, b = [1.0, 2.0], [INF, 1.0, 3.0, 4.0], [0.0, 0.0]
    assert [float(x) for x in native("slack", c, a, b, [0.0, 0.5])] == [1.0 - 1.5, 2.0 - 2.0]
    out = [float(x) for x in native("slack", c, a, b, [NAN, 0.0])]
    assert all(math.isnan(x) for x in out)
    # -0.0 equals 0 and is skipped as well.
    assert [float(x) for x in native("slack", c, a, b, [-0.0, 1.0])] == [-2.0, -2.0]


# ---- narrow and wide dense kernels -------------------------------------------------------------

@pytest.fixture(scope="module")
def lp_levels(probe):
    return probe.one("levels").split()


def driver_line(*parts):
    return " ".join(repr(float(p)) if isinstance(p, float) else str(p) for p in parts)


# Sizes around the 4-row tiles and 8-column register pairs of the wide normal matrix and the
# 4-row columns of the wide factor, and past one slab of 128 columns.
KERNEL_SIZES = [(1, 1), (3, 2), (9, 4), (130, 7), (200, 8), (129, 12), (300, 13), (64, 31), (40, 33)]


@pytest.mark.parametrize(("n", "m"), KERNEL_SIZES)
def test_normal_matrix_bodies_agree(native_driver, lp_levels, n, m):
    # Entries spread over many binades so that any change of summation order shows in the bits.
    rng = np.random.default_rng(n * 1000 + m)
    bt = rng.normal(size=n * m) * np.exp(rng.uniform(-20, 20, size=n * m))
    got = native_driver("lp")([driver_line("normal", level, n, m, *bt.tolist()) for level in lp_levels])
    assert len(set(got)) == 1
    h = np.array([float(x) for x in got[0].split()[1:]]).reshape(m, m)
    b = bt.reshape(n, m).T
    np.testing.assert_allclose(h, b @ b.T, rtol=1e-12, atol=0)


@pytest.mark.parametrize(("n", "m"), KERNEL_SIZES)
@pytest.mark.parametrize("sigma", [0.0, 1e-9])
def test_cholesky_bodies_agree(native_driver, lp_levels, n, m, sigma):
    rng = np.random.default_rng(n + 7 * m)
    g = rng.normal(size=(m, m + n))
    h = g @ g.T
    d = 1 / np.sqrt(np.diag(h))
    mm = h * d[:, None] * d[None, :]
    got = native_driver("lp")([driver_line("chol", level, m, sigma, *mm.ravel().tolist())
                                for level in lp_levels])
    assert len(set(got)) == 1
    words = got[0].split()
    assert words[1] == "ok"
    low = np.zeros((m, m))
    low[np.tril_indices(m)] = [float(x) for x in words[2:]]
    np.testing.assert_allclose(low @ low.T, mm + sigma * np.eye(m), rtol=0, atol=1e-12)


def test_cholesky_bodies_fail_at_the_same_pivot(native_driver, lp_levels):
    # Positive definite but for a negative diagonal entry in row 5, whose pivot is then < 0.
    rng = np.random.default_rng(5)
    g = rng.normal(size=(9, 12))
    mm = g @ g.T
    mm[5, 5] = -1.0
    got = native_driver("lp")([driver_line("chol", level, 9, 0.0, *mm.ravel().tolist())
                                for level in lp_levels])
    assert got == ["chol fail"] * len(lp_levels)


@pytest.mark.parametrize(("n", "m"), [(10, 3), (60, 9), (200, 17), (400, 40)])
def test_solve_bodies_agree(native_driver, lp_levels, n, m):
    c, a, b, y0 = lp_programme(np.random.default_rng(n + m), n, m)
    parts = [n, m, *c.tolist(), *a.ravel().tolist(), *b.tolist(), *y0.tolist(), 1e-9]
    got = native_driver("lp")([driver_line("solveat", level, *parts) for level in lp_levels])
    assert got[0].split()[1] == "converged"
    assert got == [got[0]] * len(lp_levels)
