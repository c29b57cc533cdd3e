"""sdp: the linear-matrix-inequality barrier solver (sdp_lmi) and its eigenvalue certificate.

Worked programmes whose path can be followed by hand, the validation messages, and random
feasible programmes against cvxpy (Clarabel) with the returned point re-checked by NumPy's
eigenvalues. chol, eig_min, Block::slack and the status of Lmi::run, which Python cannot reach,
go through a small native driver, tests/cpp/sdp_driver.cpp.
"""

import math
import re
from fractions import Fraction

import numpy as np
import pytest

from helpers import INF, NAN
from ombrel import _core
from solver_cases import sdp_mats, sdp_programme, sym

EPS = np.finfo(float).eps


def last_finite_weight(growth):
    t = 1.0
    while math.isfinite(t * growth):
        t *= growth
    return t


def flat(*matrices):
    return np.concatenate([np.asarray(m, dtype=float).ravel() for m in matrices]).tolist()


# ---- worked programmes ------------------------------------------------------------------------

# (c, dims, mats, start, gaptol) -> (value, gap, iterations, y); value None where it is checked
# separately.
WORKED = [
    # min v s.t. 1 + v > 0 from v = 0. With w = 1 + v the barrier t*v - ln w is centred at
    # w = 1/t, so the start is centred at t = 1 (lambda^2 = 0). A round at t = 15 t' starts at
    # u = t*w = 15 and Newton's map is 1 - u <- (1 - u)^2 once the step keeps w > 0: the line
    # search takes s = 1/16 (u = 1.875), then 1/2 (u = 1.0546875), then full steps to 0.99701,
    # 1 - 8.9e-6 and 1 - 8e-11, where lambda^2 = (1 - u)^2 < 1e-11: 6 systems per round. Rounds
    # run at t = 1, 15, ..., 15^8 (the first with 1/t <= 1e-9): 1 + 8*6 = 49 systems.
    pytest.param([1.0], [1], [1.0, 1.0], [0.0], 1e-9, (None, 1.0 / 15**8, 49, None),
                 id="half-line"),
    # c = 0 and F(v) = diag(1 + v, 1 - v): the start is the analytic centre, every round is
    # centred by its first system, and t runs 1, 15, ..., up to the last finite power of 15
    # (15^262) before the next product overflows: 263 systems, gap nu/t = 2/15^262.
    pytest.param([0.0], [2], flat(np.eye(2), np.diag([1.0, -1.0])), [0.0], 5e-324,
                 (0.0, 2.0 / last_finite_weight(15.0), 263, [0.0]), id="weight-overflows"),
    # The variable is absent from the only block, so the Newton matrix is 0 and no round has a
    # direction: one system in the first round and in each of six retries, then the start with
    # gap nu/1.
    pytest.param([1.0], [1], [1.0, 0.0], [0.0], 1e-9, (0.0, 1.0, 7, [0.0]),
                 id="variable-absent"),
    # max v s.t. 1 + v > 0 is unbounded: the steps run off to overflow in every round, and the
    # start comes back with gap nu/1.
    pytest.param([-1.0], [1], [1.0, 1.0], [0.0], 1e-9, (0.0, 1.0, None, [0.0]),
                 id="unbounded"),
    # A gaptol above nu ends the call after the round at t = 1; the start is centred there.
    pytest.param([1.0], [1], [1.0, 1.0], [0.0], 2.0, (0.0, 1.0, 1, [0.0]), id="one-round"),
]


@pytest.mark.parametrize(("c", "dims", "mats", "start", "gaptol", "expected"), WORKED)
def test_worked_programmes(c, dims, mats, start, gaptol, expected):
    value, gap, iters, y = _core.sdp_lmi(c, dims, mats, start, gaptol)
    want_value, want_gap, want_iters, want_y = expected
    assert gap == want_gap
    if want_iters is not None:
        assert iters == want_iters
    if want_value is not None:
        assert value == want_value
        assert y == want_y


def test_half_line_value_is_the_centred_point():
    # The centred point at t = 15^8 is v = 1/t - 1, to within |1 - u| <= sqrt(1e-11) of the
    # centre in u = t*(1 + v), i.e. 3.2e-6/t = 1.2e-15 in v.
    value, gap, _, y = _core.sdp_lmi([1.0], [1], [1.0, 1.0], [0.0])
    assert y == [value]
    assert value == pytest.approx(1.0 / 15**8 - 1.0, rel=0, abs=1.3e-15)


def test_centre_of_a_two_by_two_block():
    # min v s.t. (1 + v) I_2 > 0 with gaptol above nu = 2: the one round at t = 1 minimises
    # v - 2 ln(1 + v), centred at v = 1; lambda^2 <= 1e-11 puts v within 1e-5 of it.
    value, gap, _, y = _core.sdp_lmi([1.0], [2], flat(np.eye(2), np.eye(2)), [0.0], 5.0)
    assert gap == 2.0
    assert y == [value]
    assert value == pytest.approx(1.0, abs=1e-5)


def test_equal_variables_take_a_shifted_factorisation():
    # min v1 + v2 s.t. 1 + v1 + v2 > 0: the two variables enter alike, so the Jacobi-scaled Newton
    # matrix is [[1, 1], [1, 1]] and factors only with a diagonal shift. The infimum is -1,
    # approached from above within about nu/t; without the shift every round would break down and
    # the start (value 0, gap 1) would come back.
    value, gap, _, y = _core.sdp_lmi([1.0, 1.0], [1], [1.0, 1.0, 1.0], [0.0, 0.0])
    assert gap <= 1e-9
    assert 1.0 + y[0] + y[1] > 0.0
    assert 0.0 < value + 1.0 <= 2.0 * gap


# ---- validation -------------------------------------------------------------------------------

EMPTY = "an LMI needs at least one variable and one block"
STRICT = ("start is not strictly feasible: some F_k(start) is not positive definite, and the "
          "barrier is undefined there")
OK = dict(c=[1.0], dims=[2], mats=flat(np.eye(2), np.eye(2)), start=[0.0], gaptol=1e-9)


def count_msg(want, per, got):
    return (f"mats must hold {want} entries -- {per} matrices per block, flattened row-major -- "
            f"got {got}")


BAD = [
    pytest.param(dict(OK, c=[], start=[]), EMPTY, id="no-variables"),
    pytest.param(dict(OK, dims=[]), EMPTY, id="no-blocks"),
    pytest.param(dict(OK, start=[0.0, 0.0]),
                 "start must carry one value per variable: got 2 for 1", id="start-length"),
    pytest.param(dict(OK, start=[], gaptol=0.0),
                 "start must carry one value per variable: got 0 for 1",
                 id="start-length-before-gaptol"),
    pytest.param(dict(OK, gaptol=0.0), "gaptol must be > 0, got 0", id="gaptol-zero"),
    pytest.param(dict(OK, gaptol=-2.5), "gaptol must be > 0, got -2.5", id="gaptol-negative"),
    pytest.param(dict(OK, gaptol=NAN), "gaptol must be > 0, got NaN", id="gaptol-nan"),
    pytest.param(dict(OK, gaptol=INF), "gaptol must be > 0, got inf", id="gaptol-inf"),
    pytest.param(dict(OK, gaptol=0.0, mats=[1.0]), "gaptol must be > 0, got 0",
                 id="gaptol-before-count"),
    pytest.param(dict(OK, mats=[1.0] * 7), count_msg(8, 2, 7), id="count-short"),
    pytest.param(dict(OK, mats=[1.0] * 9), count_msg(8, 2, 9), id="count-long"),
    pytest.param(dict(OK, c=[1.0, 1.0], start=[0.0, 0.0], dims=[2, 1], mats=[1.0] * 14),
                 count_msg(15, 3, 14), id="count-two-blocks"),
    # A side of 0 adds no entries and passes the count, then has no interior.
    pytest.param(dict(OK, dims=[0], mats=[]), "a block of side 0 has no interior", id="side-0"),
    pytest.param(dict(OK, dims=[2, 0]), "a block of side 0 has no interior",
                 id="side-0-second"),
    pytest.param(dict(OK, dims=[0], mats=[1.0]), count_msg(0, 2, 1), id="count-before-side-0"),
    # Sizes whose entry count overflows are refused, never wrapped onto a short buffer.
    pytest.param(dict(OK, dims=[2**32]),
                 "mats is too large: 8589934592 * 4294967296 does not fit in a buffer size",
                 id="count-overflows"),
    pytest.param(dict(OK, dims=[2**31, 2**31]),
                 "mats is too large: the block sizes add up beyond a buffer size",
                 id="count-sum-overflows"),
    # F(0) = diag(1, 0) is singular, diag(1, -1) indefinite.
    pytest.param(dict(OK, mats=flat(np.diag([1.0, 0.0]), np.eye(2))), STRICT, id="on-boundary"),
    pytest.param(dict(OK, mats=flat(np.diag([1.0, -1.0]), np.eye(2))), STRICT, id="indefinite"),
    pytest.param(dict(OK, start=[-1.0]), STRICT, id="start-makes-zero"),
    # A NaN start is not skipped by the slack, so the slack is NaN and does not factor.
    pytest.param(dict(OK, start=[NAN]), STRICT, id="start-nan"),
]


@pytest.mark.parametrize(("kwargs", "message"), BAD)
def test_rejects(kwargs, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        _core.sdp_lmi(**kwargs)


def test_certificate_refuses_a_point_the_factorisation_accepted():
    # F(v) = [[7, 1], [1, fl(1/7)]] with the variable absent: 7*fl(1/7) - 1 < 0 exactly, so the
    # matrix is indefinite, but its rounded Cholesky pivot fl(1/7) - (1/sqrt(7))^2 comes out > 0
    # and the start passes. No round has a direction (7 systems, "breakdown") and the start comes
    # back; the eigenvalue certificate sees the negative eigenvalue and refuses it.
    f0 = [7.0, 1.0, 1.0, 1.0 / 7.0]
    assert Fraction(f0[0]) * Fraction(f0[3]) - 1 < 0
    with pytest.raises(ValueError) as err:
        _core.sdp_lmi([1.0], [2], f0 + [0.0] * 4, [0.0])
    found = re.fullmatch(r"the returned point is (0\.0*[1-9][0-9]*) short of feasibility after 7 "
                         r'iterations with status "breakdown", so its objective certifies nothing',
                         str(err.value))
    assert found, str(err.value)
    # A rounding-sized shortfall (the exact eigenvalue is about -7.8e-18).
    assert 0.0 < float(found.group(1)) < 1e-15


# ---- random feasible programmes against cvxpy ---------------------------------------------------

def slack(fs, y):
    return fs[0] + sum(yi * f for yi, f in zip(y, fs[1:]))


CASES = [(1, [1]), (1, [3]), (2, [2]), (3, [3]), (3, [2, 2]), (4, [4]), (5, [3, 2, 1]),
         (6, [4, 4]), (8, [5, 3]), (12, [4, 4, 4])]


@pytest.mark.parametrize("seed", range(2))
@pytest.mark.parametrize(("n", "sides"), CASES)
def test_random_feasible_against_cvxpy(n, sides, seed):
    cp = pytest.importorskip("cvxpy")
    c, blocks, zs = sdp_programme(np.random.default_rng(seed), n, sides)
    mats = sdp_mats(blocks)
    value, gap, _, y = _core.sdp_lmi(c, sides, mats, np.zeros(n))

    v = cp.Variable(n)
    cons = [fs[0] + sum(v[i] * fs[i + 1] for i in range(n)) >> 0 for fs in blocks]
    problem = cp.Problem(cp.Minimize(c @ v), cons)
    problem.solve(solver=cp.CLARABEL)
    assert problem.status == cp.OPTIMAL
    opt = problem.value

    assert gap <= 1e-9  # converged
    y = np.asarray(y)
    # The certificate, recomputed here: every slack matrix at y has no negative eigenvalue
    # (beyond the rounding of forming it), so c.y bounds the minimum from above.
    for fs, p in zip(blocks, sides):
        f = slack(fs, y)
        scale = np.abs(fs[0]).max() + sum(abs(yi) * np.abs(fi).max() for yi, fi in zip(y, fs[1:]))
        assert np.linalg.eigvalsh(f).min() >= -(n + 1 + p) * EPS * scale
    assert value == pytest.approx(c @ y, rel=0, abs=(n + 1) * EPS * (np.abs(c) @ np.abs(y)))
    # Weak duality against the dual point the programme was built from.
    assert value >= -sum(np.sum(fs[0] * z) for fs, z in zip(blocks, zs)) - 1e-12
    # Agreement with Clarabel (default tolerances about 1e-8), from above.
    tol = 1e-6 * (1.0 + abs(opt))
    assert value >= opt - tol
    assert value - opt <= tol


# ---- chol, eig_min, Block::slack and Lmi::run, through a native driver ---------------------------

@pytest.fixture(scope="module")
def native(native_driver):
    driver = native_driver("sdp")

    def call(*parts):
        words = []
        for p in parts:
            items = p if isinstance(p, (list, tuple, np.ndarray)) else [p]
            words += [repr(float(x)) if isinstance(x, (float, np.floating)) else str(x)
                      for x in np.asarray(items, dtype=object).ravel()]
        return driver.one(" ".join(words)).split()[1:]

    return call


def floats(words):
    return [float(w) for w in words]


CHOL = [
    pytest.param(np.diag([4.0, 9.0]), [2.0, 0.0, 0.0, 3.0], id="diagonal"),
    pytest.param(np.array([[4.0, 2.0], [2.0, 5.0]]), [2.0, 0.0, 1.0, 2.0], id="two-by-two"),
    pytest.param(np.diag([1.0, 0.0]), None, id="singular"),
    pytest.param(np.diag([1.0, -1.0]), None, id="indefinite"),
    pytest.param(np.diag([NAN, 1.0]), None, id="nan-pivot"),
    # Only the lower triangle is read: garbage above the diagonal changes nothing.
    pytest.param(np.array([[4.0, NAN], [2.0, 5.0]]), [2.0, 0.0, 1.0, 2.0], id="upper-ignored"),
]


@pytest.mark.parametrize(("a", "factor"), CHOL)
def test_chol_known_values(native, a, factor):
    out = native("chol", a.shape[0], a)
    if factor is None:
        assert out == ["none"]
    else:
        assert floats(out) == factor


def test_chol_matches_numpy(native):
    rng = np.random.default_rng(5)
    w = rng.normal(size=(6, 6))
    a = w @ w.T + 0.5 * np.eye(6)
    l = np.array(floats(native("chol", 6, a))).reshape(6, 6)
    np.testing.assert_allclose(l, np.linalg.cholesky(a), rtol=0, atol=1e-14)


EIG_KNOWN = [
    pytest.param(np.zeros((3, 3)), 0.0, id="zero"),
    # Diagonal: no rotation, the smallest diagonal entry exactly.
    pytest.param(np.diag([3.0, -0.25, 7.0]), -0.25, id="diagonal"),
    pytest.param(np.array([[5.0]]), 5.0, id="one-by-one"),
    # [[2, 1], [1, 2]] has eigenvalues 1 and 3; theta = 0 takes sgn(+0) = 1, one rotation.
    pytest.param(np.array([[2.0, 1.0], [1.0, 2.0]]), 1.0, id="two-by-two"),
]


@pytest.mark.parametrize(("a", "lowest"), EIG_KNOWN)
def test_eig_min_known_values(native, a, lowest):
    assert float(native("eigmin", a.shape[0], a)[0]) == pytest.approx(lowest, abs=4 * EPS)


@pytest.mark.parametrize("side", [2, 3, 5, 8, 12])
def test_eig_min_matches_numpy(native, side):
    rng = np.random.default_rng(side)
    a = sym(rng, side) * 10.0
    got = float(native("eigmin", side, a)[0])
    assert got == pytest.approx(np.linalg.eigvalsh(a).min(), abs=side * 1e-14 * np.abs(a).max())


def test_block_slack_skips_zero_variables(native):
    # One 1 x 1 block with F^1 = inf: v_1 = 0 skips it (inf * 0 would be NaN), v_1 = NaN does not.
    assert floats(native("slack", 2, 1, 1, [1.0, INF, 2.0], [0.0, 0.5])) == [2.0]
    assert math.isnan(floats(native("slack", 2, 1, 1, [1.0, INF, 2.0], [NAN, 0.0]))[0])


def test_barrier_is_absent_outside_the_cone(native):
    # 1 + v with c = 2 at t = 3: 3*2*v - ln(1 + v); absent at v = -1 and below.
    assert floats(native("barrier", 1, 1, 1, [1.0, 1.0], [2.0], [1.0], 3.0)) == [
        pytest.approx(6.0 - 2.0 * math.log(math.sqrt(2.0)), abs=4 * EPS)]
    assert native("barrier", 1, 1, 1, [1.0, 1.0], [2.0], [-1.0], 3.0) == ["none"]


def run_args(case):
    c, dims, mats, start, gaptol = case.values[:5]
    return (len(c), len(dims), dims, mats, c, start, gaptol)


STATUS = [
    pytest.param(WORKED[0], "converged", id="converged"),
    pytest.param(WORKED[1], "exhausted", id="exhausted"),
    pytest.param(WORKED[2], "breakdown", id="breakdown"),
    pytest.param(WORKED[3], "breakdown", id="unbounded"),
]


@pytest.mark.parametrize(("case", "status"), STATUS)
def test_run_reports_the_status_sdp_lmi_drops(native, case, status):
    out = native("run", *run_args(case))
    assert out[0] == status
    _, gap, iters, y = _core.sdp_lmi(*case.values[:5])
    assert float(out[1]) == gap and int(out[2]) == iters and floats(out[3:]) == y


def test_run_from_an_infeasible_start_breaks_down(native):
    # Lmi::run does not test its start: every round fails and the start comes back.
    out = native("run", 1, 1, 1, [1.0, 1.0], [1.0], [-2.0], 1e-9)
    assert out[0] == "breakdown" and floats(out[1:]) == [1.0, 7, -2.0]
