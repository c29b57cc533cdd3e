"""cow: the coherent-one-way protocols. COW' (four sequences): the closed-form phase-error bound,
its analytic finite-key chain, the honest-channel model and the certified phase-error programme
(sdp_*). The three-sequence protocol's closed forms (cow_*), its data line also against a
Monte-Carlo of its click events.

References: the closed form of Opt. Express 30, 23783 (2022), Eqs. (7) and (12), evaluated here in
mpmath at 50 digits; Kato's inequality (arXiv:2002.04357) minimised over its free coefficient
with SciPy; the certified bound against the primal programme solved by cvxpy (Clarabel), against
the phase error of the honest channel (a feasible measurement, so never above the worst case),
and against the closed form (never below the worst case).
"""

import math
import warnings

import mpmath as mp
import numpy as np
import pytest
from scipy.optimize import minimize_scalar

from helpers import INF, NAN, raises
from ombrel import _core

NEVER = (
    "the monitoring line never clicked on either bit sequence, so the phase error rate is a ratio "
    "0/0 and is undefined"
)
REFUSAL_HEAD = (
    "no finite key on the certified COW' phase error; use the analytic chain sdp_kato -> "
    "sdp_interval -> sdp_sample -> sdp_length, which om.security.keylength reaches as "
    '"cow-vacuum".'
)


def lengths_msg(a, b):
    return (
        "q0 and q1 must each hold the four sequence gains |0>|0>, |a>|a>, |0>|a>, |a>|0>, "
        f"got {a} and {b}"
    )


def both_msg(i, total):
    return (
        f"sequence {i} clicks at both monitoring detectors with total probability {total} > 1, "
        "which no sub-POVM can produce"
    )


# A valid record used as the base of the validation tables.
Q0 = [0.001, 0.2, 0.05, 0.06]
Q1 = [0.002, 0.003, 0.04, 0.05]


# ---- closed form -----------------------------------------------------------------------------


def analytic_ref(mu, q0, q1, terms=False):
    """Eqs. (7) and (12) of Opt. Express 30, 23783 (2022) at 50 digits, the unmeasured term
    bounded by 1."""
    with mp.workdps(50):
        x = mp.mpf(mu)
        q0 = [mp.mpf(v) for v in q0]
        q1 = [mp.mpf(v) for v in q1]
        e = 2 * (mp.e ** -x + 1)
        t = 2 * (1 - mp.e ** -x)
        u = (t * (mp.sqrt(q1[1]) * mp.e**x + t / 4 * mp.e**x + mp.sqrt(q1[0]))
             + (mp.e ** (-x / 2) * mp.sqrt(q1[0]) + mp.e ** (x / 2) * mp.sqrt(q1[1])) ** 2) / e
        v = ((mp.e ** (x / 2) * mp.sqrt(q0[1]) - mp.e ** (-x / 2) * mp.sqrt(q0[0])) ** 2
             - t * (mp.sqrt(q0[1]) * mp.e**x + mp.sqrt(q0[0]))) / e
        if terms:
            return float(u), float(v)
        q = q0[2] + q0[3] + q1[2] + q1[3]
        return float((2 * (q0[2] + q0[3]) + min(u, 1) * e - max(v, 0) * e) / (2 * q))


ANALYTIC_VALUES = [
    pytest.param(0.5, Q0, Q1, id="both-terms"),
    # q1's decoy gains large: U > 1 is replaced by 1.
    pytest.param(0.3, [0.01, 0.02, 0.1, 0.1], [0.8, 0.9, 0.1, 0.1], id="U-capped"),
    # q0's decoy gains small: V <= 0 drops out.
    pytest.param(0.3, [0.001, 0.001, 0.1, 0.1], [0.0, 0.0, 0.1, 0.1], id="V-dropped"),
    pytest.param(2.0, [1e-6, 0.3, 0.02, 0.03], [1e-6, 1e-5, 0.01, 0.02], id="large-mu"),
    # Bit gains summing to 1 at a sequence are accepted.
    pytest.param(0.1, [0.0, 0.4, 0.5, 0.25], [0.0, 0.0, 0.5, 0.75], id="sum-exactly-one"),
    # A weak pulse: 2 (1 - e^-mu) kept only the digits of mu above 1e-16 (5.7e-13 low).
    pytest.param(1e-12, [2e-9, 3e-9, 2e-9, 2e-9], [1e-12, 5e-13, 2e-9, 2e-9], id="weak-pulse"),
]


@pytest.mark.parametrize(("mu", "q0", "q1"), ANALYTIC_VALUES)
def test_analytic_matches_high_precision(mu, q0, q1):
    # The double evaluation rounds a dozen operations: 1e-13 relative.
    assert _core.sdp_analytic(mu, q0, q1) == pytest.approx(analytic_ref(mu, q0, q1), rel=1e-13,
                                                           abs=0)


def test_analytic_caps_and_drops():
    # Beyond the cap the D_M1 decoy gains no longer matter; below 0 the D_M0 term drops, leaving
    # [2(q0[2] + q0[3]) + E] / (2Q).
    mu = 0.3
    capped = [_core.sdp_analytic(mu, [0.01, 0.02, 0.1, 0.1], [u, u, 0.1, 0.1])
              for u in (0.7, 0.9)]
    assert capped[0] == capped[1]
    assert analytic_ref(mu, [0.01, 0.02, 0.1, 0.1], [0.7, 0.7, 0.1, 0.1], terms=True)[0] > 1
    e = 2 * (math.exp(-mu) + 1)
    dropped = _core.sdp_analytic(mu, [0.0, 0.0, 0.1, 0.1], [0.0, 0.0, 0.1, 0.1])
    assert analytic_ref(mu, [0.001, 0.001, 0.1, 0.1], [0.0, 0.0, 0.1, 0.1], terms=True)[1] < 0
    u = (2 * (1 - math.exp(-mu))) ** 2 / 4 * math.exp(mu) / e
    assert dropped == pytest.approx((0.4 + u * e) / 0.8, rel=1e-14)


ANALYTIC_BAD = [
    pytest.param(0.0, Q0, Q1, "mu must be > 0, got 0", id="mu-zero"),
    pytest.param(NAN, Q0, Q1, "mu must be > 0, got NaN", id="mu-nan"),
    pytest.param(INF, Q0, Q1, "mu must be > 0, got inf", id="mu-inf"),
    pytest.param(-0.0, [1.0] * 3, Q1, "mu must be > 0, got -0", id="mu-before-record"),
    pytest.param(0.5, Q0[:3], Q1, lengths_msg(3, 4), id="length-3"),
    pytest.param(0.5, Q0, Q1 + [0.0], lengths_msg(4, 5), id="length-5"),
    pytest.param(0.5, [1.5, 0, 0, 0], [2.0, 0, 0, 0], "q0 must be in [0, 1], got 1.5", id="q0"),
    pytest.param(0.5, [0.5, 0, 0, 0], [-1e-7, 0, 0, 0], "q1 must be in [0, 1], got -0.0000001",
                 id="q1-negative"),
    pytest.param(0.5, [0.1, 0.5, NAN, 0], [0.1, 0.5000000000000002, 0, 0],
                 both_msg(1, 1.0000000000000002), id="sum-before-later-range"),
    pytest.param(0.5, [0.1, 0.2, NAN, 0], Q1, "q0 must be in [0, 1], got NaN", id="q0-nan"),
    pytest.param(0.5, [0.1, 0.2, 0.0, 0.0], [0.1, 0.2, 0.0, 0.0], NEVER, id="never-clicked"),
    # The 0/0 test comes after every range test.
    pytest.param(0.5, [0.1, 0.2, 0.0, 0.0], [0.1, 0.2, 0.0, 1.5], "q1 must be in [0, 1], got 1.5",
                 id="range-before-never"),
]


@pytest.mark.parametrize(("mu", "q0", "q1", "message"), ANALYTIC_BAD)
def test_analytic_rejects(mu, q0, q1, message):
    with raises(ValueError, message):
        _core.sdp_analytic(mu, q0, q1)


def test_analytic_sequences():
    # Any non-str sequence of floats; a str is refused at conversion.
    ref = _core.sdp_analytic(0.5, Q0, Q1)
    assert _core.sdp_analytic(0.5, tuple(Q0), np.array(Q1)) == ref
    with pytest.raises(TypeError):
        _core.sdp_analytic(0.5, "abcd", Q1)


# ---- Kato intervals --------------------------------------------------------------------------


def kato_ref(k, count, eps, upper):
    """Kato's inequality (arXiv:2002.04357): for b >= |a| the failure probability is
    exp(-2(b^2 - a^2)/(1 +- 4a/(3 sqrt k))^2), so b(a) solves it at eps and the deviation
    sqrt(k)((2 count/k - 1) a + b(a)) is minimised over a numerically."""
    sgn = 1.0 if upper else -1.0
    w = 0.5 * math.log(1.0 / eps)
    s = math.sqrt(k)

    def dev(a):
        b = math.sqrt(a * a + w * (1 + sgn * 4 * a / (3 * s)) ** 2)
        return s * ((2 * count / k - 1) * a + b)

    return minimize_scalar(dev, bounds=(-10 * s, 10 * s), method="bounded",
                           options=dict(xatol=1e-12)).fun


KATO_CASES = [
    pytest.param(1e6, 1e4, 1e-10, id="sparse"),
    pytest.param(1e4, 5e3, 1e-6, id="half"),
    pytest.param(1e8, 3e5, 1e-12, id="large"),
    pytest.param(50.0, 7.0, 0.3, id="small"),
    pytest.param(100.0, 100.0, 1e-3, id="count-k"),
    pytest.param(100.0, 0.0, 1e-3, id="count-0"),
    pytest.param(1234.5, 17.25, 1e-8, id="fractional"),
]


@pytest.mark.parametrize("upper", [True, False])
@pytest.mark.parametrize(("k", "count", "eps"), KATO_CASES)
def test_kato_is_the_optimum(k, count, eps, upper):
    # The closed-form coefficients are the stationary point of the minimisation; the bounded
    # scalar search reaches it to about 1e-12 relative (and exactly 0 at the boundary cases).
    got = _core.sdp_kato(k, count, eps, upper)
    assert got == pytest.approx(kato_ref(k, count, eps, upper), rel=1e-11, abs=1e-9)


def test_kato_directions_and_boundaries():
    # At count = k the expected value cannot lie above k, and at count = 0 not below 0: Kato's
    # optimum in those directions is a zero deviation; the other directions are mirror images.
    assert _core.sdp_kato(100.0, 100.0, 1e-3, True) == 0.0
    assert _core.sdp_kato(100.0, 0.0, 1e-3, False) == 0.0
    assert _core.sdp_kato(100.0, 100.0, 1e-3, False) == pytest.approx(
        _core.sdp_kato(100.0, 0.0, 1e-3, True), rel=1e-14)
    up, down = _core.sdp_kato(1e6, 1e4, 1e-10, True), _core.sdp_kato(1e6, 1e4, 1e-10, False)
    assert up != down and up > 0 and down > 0
    # Kato's deviation at a sparse count lies well inside the Hoeffding width sqrt(k ln(1/eps)/2).
    assert up < math.sqrt(1e6 * math.log(1e10) / 2) / 4


# Regression: at count = 0 (lower) and count = k (upper) the optimum lies on b = |a| exactly, and
# the rounded coefficients left b one ulp or more below |a| on about a fifth of a (k, eps) grid
# (up to 677 ulps at small k and tiny eps), so the call refused its own equality case:
# sdp_kato(10, 0, 1e-10, False) reported b = 2.371708245126283, a = 2.371708245126284.
@pytest.mark.parametrize(("k", "count", "eps", "upper"), [
    pytest.param(10.0, 0.0, 1e-10, False, id="issue-lower"),
    pytest.param(10.0, 10.0, 1e-10, True, id="issue-upper"),
    pytest.param(1.1224505680853065, 0.0, 1.2133056277682453e-295, False, id="677-ulps"),
    pytest.param(1.1224505680853065, 1.1224505680853065, 1.2133056277682453e-295, True,
                 id="677-ulps-upper"),
])
def test_kato_equality_cases_reproducers(k, count, eps, upper):
    assert _core.sdp_kato(k, count, eps, upper) == 0.0


def test_kato_equality_cases_are_zero_on_a_grid():
    for k in np.geomspace(1.0, 1e15, 61):
        for eps in np.geomspace(1e-300, 0.9, 31):
            k, eps = float(k), float(eps)
            assert _core.sdp_kato(k, 0.0, eps, False) == 0.0
            assert _core.sdp_kato(k, k, eps, True) == 0.0
            # The other directions are unchanged and mirror each other.
            assert _core.sdp_kato(k, 0.0, eps, True) > 0
            assert _core.sdp_kato(k, k, eps, False) > 0


KATO_BAD = [
    pytest.param((0.0, 0.0, 0.1, True), "k must be > 0, got 0", id="k-zero"),
    pytest.param((INF, 0.0, 0.1, True), "k must be > 0, got inf", id="k-inf"),
    pytest.param((NAN, -1.0, 0.0, True), "k must be > 0, got NaN", id="k-first"),
    pytest.param((10.0, -1.0, 0.0, True), "count must be >= 0, got -1", id="count-negative"),
    pytest.param((10.0, 11.0, 0.0, True), "eps must be in (0, 1), got 0", id="eps-before-order"),
    pytest.param((10.0, 1.0, 1.0, True), "eps must be in (0, 1), got 1", id="eps-one"),
    pytest.param((10.0, 11.0, 0.5, True),
                 "count must not exceed k (got 11 > 10): Kato's variables are Bernoulli, one per "
                 "round, so k rounds cannot produce more than k clicks", id="count-above-k"),
    pytest.param((1e200, 0.0, 1e-10, True),
                 "Kato's optimiser has no finite solution at this (k, count, eps)",
                 id="V-overflow"),
    pytest.param((1e150, 1e150, 1e-10, True),
                 "Kato's b has no real value at k = 1" + "0" * 150
                 + ", count = 1" + "0" * 150 + ", eps = 0.0000000001, so no deviation is "
                 "certified here", id="H-negative"),
]


@pytest.mark.parametrize(("args", "message"), KATO_BAD)
def test_kato_rejects(args, message):
    with raises(ValueError, message):
        _core.sdp_kato(*args)


@pytest.mark.parametrize(("args"), [(1e-20, 0.0, 0.999999, True), (1e-10, 1e-10, 1e-300, False)])
def test_kato_rejects_b_below_a(args):
    # b^2 = a^2 + (ln(1/eps)/2)(1 +- 4a/(3 sqrt k))^2 exceeds a^2 in exact arithmetic; at these
    # scales the rounded optimiser loses that, and the call must refuse rather than certify.
    with pytest.raises(ValueError, match=r"^Kato's inequality requires b >= \|a\| and the "
                                         r"optimiser returned b = [0-9.]+, a = -?[0-9.]+: the "
                                         r"bound it would give is outside the theorem$"):
        _core.sdp_kato(*args)


# ---- interval bound --------------------------------------------------------------------------


@pytest.mark.parametrize(("mu", "q0", "q1"), ANALYTIC_VALUES)
def test_interval_with_point_values_is_the_closed_form(mu, q0, q1):
    # lo = the D_M0 decoy gains themselves reduces the expanded square to the closed form.
    got = _core.sdp_interval(mu, q0, q1, q0[:2])
    assert got == pytest.approx(_core.sdp_analytic(mu, q0, q1), rel=1e-13)


def test_interval_caps_and_orders():
    mu, q0, q1 = 0.4, [0.02, 0.3, 0.05, 0.06], [0.01, 0.02, 0.04, 0.05]
    lo = [0.015, 0.25]
    base = _core.sdp_interval(mu, q0, q1, lo)
    # Upper bounds above 1 are capped at 1.
    assert _core.sdp_interval(mu, [5.0, 7.0, 0.05, 0.06], [3.0, 9.0, 0.04, 0.05], lo) == \
        _core.sdp_interval(mu, [1.0, 1.0, 0.05, 0.06], [1.0, 1.0, 0.04, 0.05], lo)
    # Wider intervals never give a smaller bound.
    assert _core.sdp_interval(mu, q0, q1, [0.01, 0.2]) >= base
    assert _core.sdp_interval(mu, q0, [0.02, 0.03, 0.04, 0.05], lo) >= base
    # lo equal to its upper bound is accepted.
    _core.sdp_interval(mu, q0, q1, q0[:2])


def lo_msg(j, lo, up):
    return (f"the lower bound on decoy gain {j} at D_M0 exceeds its upper bound ({lo} > {up}): "
            "the two came from different records")


THREE = ("q0 and q1 must each hold the four sequence gains |0>|0>, |a>|a>, |0>|a>, |a>|0> and lo "
         "the two lower bounds |0>|0>, |a>|a> at D_M0, got {}, {} and {}")

INTERVAL_BAD = [
    pytest.param(0.0, Q0, Q1, [0, 0, 0], "mu must be > 0, got 0", id="mu-first"),
    pytest.param(0.5, Q0, Q1, [0.0], THREE.format(4, 4, 1), id="lo-length"),
    pytest.param(0.5, Q0[:3], Q1, [0.0, 0.0], THREE.format(3, 4, 2), id="q0-length"),
    pytest.param(0.5, [0, 0, 0, -1.0], [-2.0, 0, 0, 0], [-1.0, 0], "q1 must be >= 0, got -2",
                 id="nonneg-by-index"),
    pytest.param(0.5, [INF, 0, 0, 0], Q1, [0, 0], "q0 must be >= 0, got inf", id="decoy-inf"),
    pytest.param(0.5, [0.1, 0.2, 1.5, 0], [0.1, 0.2, 0, 0], [-1.0, 0],
                 "q0 must be in [0, 1], got 1.5", id="bit-above-one"),
    pytest.param(0.5, [0.1, 0.2, 0.5, 0.7], [0.1, 0.2, 0.5, 0.5], [0.0, 0.0],
                 both_msg(3, 1.2), id="bit-sum"),
    pytest.param(0.5, [0.1, 0.2, 0.0, 0.0], [0.1, 0.2, 0.0, 0.0], [NAN, 0.0],
                 "lo must be >= 0, got NaN", id="lo-nan"),
    pytest.param(0.5, [0.1, 0.2, 0.0, 0.0], [0.1, 0.2, 0.0, 0.0],
                 [0.1, math.nextafter(0.2, 1)], lo_msg(1, 0.20000000000000004, 0.2),
                 id="lo-just-above"),
    pytest.param(0.5, [0.1, 0.2, 0.0, 0.0], [0.1, 0.2, 0.0, 0.0], [0.1, 0.2], NEVER,
                 id="never-clicked-last"),
]


@pytest.mark.parametrize(("mu", "q0", "q1", "lo", "message"), INTERVAL_BAD)
def test_interval_rejects(mu, q0, q1, lo, message):
    with raises(ValueError, message):
        _core.sdp_interval(mu, q0, q1, lo)


# ---- sample, length, eps, finite -------------------------------------------------------------


@pytest.mark.parametrize(("expect", "n_z", "eps"), [(0.1, 1e4, 1e-10), (0.0, 7.5, 0.3),
                                                    (0.3, 1e12, 1e-300)])
def test_sample_is_azuma_width(expect, n_z, eps):
    # Azuma-Hoeffding width sqrt(ln(1/eps)/(2 n_z)) above the expected rate.
    got = _core.sdp_sample(expect, n_z, eps)
    assert got == pytest.approx(expect + math.sqrt(math.log(1 / eps) / (2 * n_z)), rel=1e-15)
    # The width shrinks as 1/sqrt(n_z).
    wider = _core.sdp_sample(expect, n_z / 4, eps) - expect
    assert wider == pytest.approx(2 * (got - expect), rel=1e-12)


def test_sample_width_vanishes_near_one():
    assert _core.sdp_sample(0.2, 1.0, math.nextafter(1.0, 0)) - 0.2 < 2e-8


def h2(x):
    return 0.0 if x <= 0 or x >= 1 else -x * math.log2(x) - (1 - x) * math.log2(1 - x)


def length_ref(n_z, e_z, phase, f_ec, eps_sec, eps_cor):
    # Phys. Rev. Research 6, 013022 (2024), Eq. (23): n(1 - h(phase)) - leak - 2 log2(1/(2 eps_0))
    # - log2(2/eps_cor), eps_0 = eps_sec/10.
    eps0 = eps_sec / 10
    return (n_z * (1 - h2(phase)) - f_ec * n_z * h2(e_z) - 2 * math.log2(1 / (2 * eps0))
            - math.log2(2 / eps_cor))


@pytest.mark.parametrize("args", [(1e6, 0.01, 0.05, 1.16, 1e-10, 1e-15),
                                  (12345.5, 0.0, 0.0, 1.0, 0.5, 0.5),
                                  (1e9, 0.03, 0.11, 1.2, 1e-9, 1e-12)])
def test_length_matches_formula(args):
    got = _core.sdp_length(*args)
    ref = length_ref(*args)
    assert got == float(math.floor(ref)) or abs(got - ref) < 1 + 1e-9 * abs(ref)
    assert got == math.floor(got)


def test_length_approaches_asymptotic_rate():
    # The fixed margin vanishes per round: l/n -> 1 - h(phase) - f h(e).
    rate = 1 - h2(0.05) - 1.16 * h2(0.01)
    rel = [abs(_core.sdp_length(n, 0.01, 0.05, 1.16, 1e-10, 1e-15) / n - rate) / rate
           for n in (1e4, 1e6, 1e8)]
    assert rel[0] > rel[1] > rel[2] and rel[2] < 1e-5


@pytest.mark.parametrize("args", [(1e6, 0.01, 0.5, 1.16, 1e-10, 1e-15),
                                  (100.0, 0.01, 0.05, 1.16, 1e-10, 1e-15),
                                  (0.0, 0.0, 0.0, 1.0, 0.5, 0.5)])
def test_length_floors_at_zero(args):
    assert _core.sdp_length(*args) == 0.0


LENGTH_BAD = [
    pytest.param((-1.0, 0.6, 0.0, 1.0, 0.0, 0.0), "n_z must be >= 0, got -1", id="n_z"),
    pytest.param((1.0, 0.6, 0.7, 1.0, 0.0, 0.0), "e_z must be in [0, 1/2], got 0.6", id="e_z"),
    pytest.param((1.0, 0.1, 0.5000000000000001, 0.5, 0.0, 0.0),
                 "phase must be in [0, 1/2], got 0.5000000000000001", id="phase"),
    pytest.param((1.0, 0.1, 0.1, 0.5, 0.0, 0.0),
                 "f_ec must be >= 1, got 0.5: an error-correction inefficiency multiplying h2(e), "
                 "1 being the Shannon limit. The reconciliation efficiency beta in [0, 1] "
                 "multiplying I_AB is its reciprocal", id="f_ec"),
    pytest.param((1.0, 0.1, 0.1, 1.1, 1.0, 0.0), "eps_sec must be in (0, 1), got 1", id="eps_sec"),
    pytest.param((1.0, 0.1, 0.1, 1.1, 0.1, 0.0), "eps_cor must be in (0, 1), got 0", id="eps_cor"),
]


@pytest.mark.parametrize(("args", "message"), LENGTH_BAD)
def test_length_rejects(args, message):
    with raises(ValueError, message):
        _core.sdp_length(*args)


@pytest.mark.parametrize(("eps_sec", "expected"), [(0.1, 0.01), (1e-9, 1e-10), (5e-324, 0.0)])
def test_eps_is_a_tenth(eps_sec, expected):
    assert _core.sdp_eps(eps_sec) == expected


@pytest.mark.parametrize(("value", "text"), [(0.0, "0"), (1.0, "1"), (NAN, "NaN"), (-0.5, "-0.5")])
def test_eps_rejects(value, text):
    with raises(ValueError, f"eps_sec must be in (0, 1), got {text}"):
        _core.sdp_eps(value)


@pytest.mark.parametrize(("rounds", "message"), [(0.0, "rounds must be > 0, got 0"),
                                                 (NAN, "rounds must be > 0, got NaN"),
                                                 (INF, "rounds must be > 0, got inf")])
def test_finite_rejects(rounds, message):
    with raises(ValueError, message):
        _core.sdp_finite(rounds)


@pytest.mark.parametrize("rounds", [1.0, 1e12, 5e-324])
def test_finite_refuses(rounds):
    with pytest.raises(NotImplementedError) as info:
        _core.sdp_finite(rounds)
    text = str(info.value)
    assert text.startswith(REFUSAL_HEAD)
    assert len(text.encode()) == 772
    for point in ("(1)", "(2)", "(3)", "Phys. Rev. Research 6, 013022 (2024)", "2026"):
        assert point in text


def test_chain_runs_end_to_end():
    # sdp_kato -> sdp_interval -> sdp_sample -> sdp_length on an honest record of 1e9 rounds per
    # sequence at mu = 0.5: a finite key below the asymptotic one.
    mu, n, eps = 0.5, 1e9, _core.sdp_eps(1e-9)
    q0, q1 = _core.sdp_gains(mu, 0.0, 1.0, 1e-6)
    up0 = [(q * n + _core.sdp_kato(n, q * n, eps, True)) / n for q in q0[:2]]
    up1 = [(q * n + _core.sdp_kato(n, q * n, eps, True)) / n for q in q1[:2]]
    lo = [(q * n - _core.sdp_kato(n, q * n, eps, False)) / n for q in q0[:2]]
    assert all(a >= b for a, b in zip(up0, q0)) and all(a <= b for a, b in zip(lo, q0))
    expect = _core.sdp_interval(mu, up0 + q0[2:], up1 + q1[2:], lo)
    asymptotic = _core.sdp_analytic(mu, q0, q1)
    assert expect >= asymptotic
    phase = _core.sdp_sample(expect, n, eps)
    if phase < 0.5:
        assert 0 < _core.sdp_length(n, 0.01, phase, 1.16, 1e-9, 1e-15) < n * (1 - h2(asymptotic))


# ---- honest channel --------------------------------------------------------------------------


def test_gram_at_one():
    f, g = math.exp(-1.0), math.exp(-0.5)
    assert _core.sdp_gram(1.0) == [1, f, g, g, f, 1, g, g, g, g, 1, f, g, g, f, 1]


@pytest.mark.parametrize("mu", [1e-3, 0.5, 3.0])
def test_gram_is_the_overlaps_of_coherent_sequences(mu):
    # <a|b> = exp(-|a - b|^2 / 2) per time bin for real amplitudes; the sequences are products.
    a = math.sqrt(mu)
    seqs = [(0, 0), (a, a), (0, a), (a, 0)]
    ref = [math.exp(-sum((x - y) ** 2 for x, y in zip(s, t)) / 2) for s in seqs for t in seqs]
    assert _core.sdp_gram(mu) == pytest.approx(ref, rel=1e-15)
    assert np.linalg.eigvalsh(np.reshape(_core.sdp_gram(mu), (4, 4))).min() > 0


def gains_ref(mu, t_b, eta, dark):
    # A threshold detector fed a coherent state of mean n clicks with 1 - (1 - dark) e^-n. The
    # monitor sees eta (1 - t_b); its interferometer sends the sum of the two bins' amplitudes
    # (halved) to D_M0 and their difference to D_M1.
    m = eta * (1 - t_b) * mu

    def click(n):
        with mp.workdps(40):
            return float(1 - (1 - mp.mpf(dark)) * mp.exp(-mp.mpf(n)))

    q0 = [click(0), click(m), click(m / 4), click(m / 4)]
    q1 = [click(0), click(0), click(m / 4), click(m / 4)]
    return q0, q1


@pytest.mark.parametrize(("mu", "t_b", "eta", "dark"),
                         [(0.5, 0.9, 0.1, 1e-6), (2.0, 0.0, 1.0, 0.01), (0.1, 0.5, 0.3, 0.0),
                          # Rare clicks, where 1 - s e^x kept only its digits above 1e-16: the
                          # monitor gains came out 8.3e-9 and 2.8e-10 off.
                          (1e-9, 0.5, 0.1, 0.0), (1e-6, 0.5, 0.5, 1e-9)])
def test_gains_are_threshold_clicks(mu, t_b, eta, dark):
    q0, q1 = _core.sdp_gains(mu, t_b, eta, dark)
    r0, r1 = gains_ref(mu, t_b, eta, dark)
    assert q0 == pytest.approx(r0, rel=1e-12, abs=1e-18)
    assert q1 == pytest.approx(r1, rel=1e-12, abs=1e-18)


def test_gains_edges():
    # No dark counts: the vacuum decoy and D_M1 on |a>|a> never click. All light to the data line:
    # every monitoring gain is the dark-count probability.
    q0, q1 = _core.sdp_gains(0.5, 0.3, 0.8, 0.0)
    assert (q0[0], q1[0], q1[1]) == (0.0, 0.0, 0.0)
    assert _core.sdp_gains(0.5, 1.0, 0.8, 0.25) == ([0.25] * 4, [0.25] * 4)


def data_ref(mu, t_b, eta, dark):
    # The lit bin clicks with p, the empty one with dark; a double click gives a random bit.
    with mp.workdps(40):
        dark = mp.mpf(dark)
        p = 1 - (1 - dark) * mp.exp(-mp.mpf(mu) * t_b * eta)
        only_lit, only_empty, both = p * (1 - dark), (1 - p) * dark, p * dark
        gain = only_lit + only_empty + both
        return float(gain), float((only_empty + both / 2) / gain)


@pytest.mark.parametrize(("mu", "t_b", "eta", "dark"),
                         [(0.5, 0.9, 0.1, 1e-6), (2.0, 1.0, 1.0, 0.01), (0.1, 0.5, 0.3, 0.2)])
def test_data_counts_events(mu, t_b, eta, dark):
    assert _core.sdp_data(mu, t_b, eta, dark) == pytest.approx(data_ref(mu, t_b, eta, dark),
                                                              rel=1e-13)


# A rare lit click, where 1 - s e^-x kept only its digits above 1e-16. Before the fix (gain, QBER):
@pytest.mark.parametrize(("mu", "t_b", "eta", "dark"), [
    pytest.param(1e-4, 0.9, 1e-3, 1e-10, id="dark"),  # 3.6e-10 low, 3.6e-10 high
    pytest.param(1e-9, 0.5, 0.1, 1e-12, id="weak"),  # 8.3e-9 high, 8.2e-9 low
])
def test_data_of_rare_clicks(mu, t_b, eta, dark):
    # Gain and QBER within 1e-14 of themselves; the QBER never below by more.
    gain, qber = _core.sdp_data(mu, t_b, eta, dark)
    g, q = data_ref(mu, t_b, eta, dark)
    assert abs(gain - g) <= 1e-14 * g
    assert abs(qber - q) <= 1e-14 * q and qber >= q * (1 - 1e-14)


def test_data_edges():
    gain, qber = _core.sdp_data(0.5, 0.9, 0.1, 0.0)
    assert qber == 0.0 and gain == pytest.approx(-math.expm1(-0.5 * 0.9 * 0.1), rel=1e-15)
    assert _core.sdp_data(0.5, 0.0, 0.1, 0.0) == (0.0, 0.5)


CHANNELS = [
    (0.5, 0.0, 1.0, 1e-6),
    (0.5, 0.5, 1.0, 1e-3),
    (0.1, 0.5, 0.5, 1e-4),
    (1.0, 0.2, 0.9, 1e-5),
    (0.05, 0.1, 1.0, 1e-6),
    (0.5, 0.9, 0.1, 1e-6),
]


def honest_ref(mu, t_b, eta, dark):
    # The click operator of a detector in the sequence basis is <i|C|j> = <i|j> - <i|no click|j>,
    # with <i|no click|j> = (1 - dark) <i|j> exp(-eta_m b_i b_j) for monitoring amplitudes b.
    m = eta * (1 - t_b)
    a = math.sqrt(mu)
    g = np.reshape(_core.sdp_gram(mu), (4, 4))
    out = []
    for b in ([0, a, a / 2, a / 2], [0, 0, -a / 2, a / 2]):
        b = np.array(b)
        out.append(g * (1 - (1 - dark) * np.exp(-m * np.outer(b, b))))
    c0, c1 = out
    q = c0[2, 2] + c1[2, 2] + c0[3, 3] + c1[3, 3]
    return 0.5 + (c1[2, 3] - c0[2, 3]) / q, c0, c1, g


@pytest.mark.parametrize("channel", CHANNELS)
def test_honest_reference(channel):
    value, c0, c1, g = honest_ref(*channel)
    assert _core.sdp_honest(*channel) == pytest.approx(value, rel=1e-12)
    # The honest click operators are a sub-measurement: C0, C1 and G - C0 - C1 are PSD.
    for m in (c0, c1, g - c0 - c1):
        assert np.linalg.eigvalsh(m).min() > -1e-15


def honest_mp(mu, t_b, eta, dark):
    """The honest phase error at 50 digits from the click operators' entries, as honest_ref."""
    with mp.workdps(50):
        mu, t_b, eta, dark = (mp.mpf(v) for v in (mu, t_b, eta, dark))
        m, a = eta * (1 - t_b), mp.sqrt(mu)
        seqs = [(0, 0), (a, a), (0, a), (a, 0)]
        g = [[mp.exp(-sum((x - y) ** 2 for x, y in zip(s, t)) / 2) for t in seqs] for s in seqs]
        c0, c1 = ([[g[i][j] * (1 - (1 - dark) * mp.exp(-m * b[i] * b[j])) for j in range(4)]
                   for i in range(4)] for b in ([0, a, a / 2, a / 2], [0, 0, -a / 2, a / 2]))
        q = c0[2][2] + c1[2][2] + c0[3][3] + c1[3][3]
        return mp.mpf(0.5) + (c1[2][3] - c0[2][3]) / q


# A weak monitor, where 1/2 plus a ratio near -1/2 kept only the ratio's rounding. Before the fix:
@pytest.mark.parametrize("channel", [
    pytest.param((1e-8, 0.5, 0.5, 0.0), id="mu-1e-8"),  # 3.2 % high
    pytest.param((1e-9, 0.5, 0.1, 0.0), id="mu-1e-9"),  # 0.63 % high
    pytest.param((1e-6, 0.5, 0.5, 1e-9), id="dark"),  # 7.3e-8 low
    pytest.param((1e-4, 0.9, 1e-3, 1e-10), id="lossy"),  # 1.2e-7 high
])
def test_honest_weak_monitor(channel):
    # Within 1e-13 of itself and never below by more (a lower phase error is more key): from
    # 2^-10 up the literal 1/2 + ratio is kept, with its rounding of about 1e-16.
    want = honest_mp(*channel)
    got = _core.sdp_honest(*channel)
    assert abs(got - want) <= 1e-13 * want and got >= want * (1 - 1e-13)


def test_interval_of_a_weak_pulse():
    # Point bounds give the closed form, here at a pulse weak enough that 1 - e^-mu cancels.
    mu, q0, q1 = 1e-12, [2e-9, 3e-9, 2e-9, 2e-9], [1e-12, 5e-13, 2e-9, 2e-9]
    assert _core.sdp_interval(mu, q0, q1, q0[:2]) == pytest.approx(analytic_ref(mu, q0, q1),
                                                                  rel=1e-13, abs=0)


def test_honest_never_clicked():
    with raises(ValueError, NEVER):
        _core.sdp_honest(0.5, 1.0, 0.5, 0.0)


CHANNEL_BAD = [
    pytest.param((0.0, 2.0, 0.0, 1.0), "mu must be > 0, got 0", id="mu"),
    pytest.param((0.5, NAN, 0.0, 1.0), "t_b must be in [0, 1], got NaN", id="t_b"),
    pytest.param((0.5, 0.5, 0.0, 1.0), "eta must be in (0, 1], got 0", id="eta-zero"),
    pytest.param((0.5, 0.5, 1.5, 1.0), "eta must be in (0, 1], got 1.5", id="eta-above"),
    pytest.param((0.5, 0.5, 1.0, 1.0), "dark must be in [0, 1), got 1", id="dark"),
]


@pytest.mark.parametrize("fn", ["sdp_gains", "sdp_data", "sdp_honest"])
@pytest.mark.parametrize(("args", "message"), CHANNEL_BAD)
def test_channel_rejects(fn, args, message):
    with raises(ValueError, message):
        getattr(_core, fn)(*args)


@pytest.mark.parametrize(("mu", "text"), [(0.0, "0"), (-1.0, "-1"), (NAN, "NaN"), (INF, "inf")])
def test_gram_rejects(mu, text):
    with raises(ValueError, f"mu must be > 0, got {text}"):
        _core.sdp_gram(mu)


# ---- certified phase error -------------------------------------------------------------------


def primal_ref(mu, q0, q1):
    """max Z1[2][3] - Z0[2][3] over PSD Z0, Z1, G - Z0 - Z1 with diag(Z0) = q0, diag(Z1) = q1,
    as a phase error 1/2 + value/Q."""
    import cvxpy as cp

    g = np.reshape(_core.sdp_gram(mu), (4, 4))
    z0 = cp.Variable((4, 4), symmetric=True)
    z1 = cp.Variable((4, 4), symmetric=True)
    cons = [z0 >> 0, z1 >> 0, g - z0 - z1 >> 0, cp.diag(z0) == q0, cp.diag(z1) == q1]
    prob = cp.Problem(cp.Maximize(z1[2, 3] - z0[2, 3]), cons)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        prob.solve(solver="CLARABEL", tol_gap_abs=1e-12, tol_gap_rel=1e-12, tol_feas=1e-12)
    return 0.5 + prob.value / (q0[2] + q1[2] + q0[3] + q1[3])


@pytest.mark.parametrize("channel", CHANNELS)
def test_phase_brackets(channel):
    mu = channel[0]
    q0, q1 = _core.sdp_gains(*channel)
    bound, gap, iterations = _core.sdp_phase(mu, q0, q1)
    analytic = _core.sdp_analytic(mu, q0, q1)
    # The honest measurement is one that reproduces the record, so the worst case is not below
    # it; the closed form bounds the worst case from above.
    assert _core.sdp_honest(*channel) <= bound
    assert bound <= analytic + 1e-9 * max(abs(analytic), 1)
    assert 0 <= gap <= 1e-9 and isinstance(iterations, int) and iterations > 0
    # Weak duality against the primal solved by cvxpy; the path stops within its gap (1e-9 in
    # phase units), and Clarabel's own tolerances leave about 1e-8 after division by Q.
    primal = primal_ref(mu, np.array(q0), np.array(q1))
    assert primal - 1e-7 <= bound <= primal + 1e-7


def test_phase_tightens_with_reltol():
    mu = 0.05
    q0, q1 = _core.sdp_gains(mu, 0.1, 1.0, 1e-6)
    loose = _core.sdp_phase(mu, q0, q1, 0.01)
    tight = _core.sdp_phase(mu, q0, q1, 1e-12)
    assert tight[0] <= loose[0] and loose[1] <= 0.01 and tight[1] <= 1e-12
    assert loose[0] - tight[0] <= loose[1] + 1e-12
    # Same inputs, same bits.
    assert _core.sdp_phase(mu, q0, q1, 1e-12) == tight


def zero_msg(i, a, b):
    return (f"every monitoring gain must be > 0; sequence {i} reads {a} and {b}: a zero gain "
            "leaves the constraint set no interior for the path. Use sdp_analytic, which needs "
            "none")


PHASE_BAD = [
    pytest.param((0.0, Q0, Q1, NAN), "mu must be > 0, got 0", id="mu-first"),
    pytest.param((0.5, Q0[:3], Q1, 0.0), "reltol must be > 0, got 0", id="reltol-zero"),
    pytest.param((0.5, Q0[:3], Q1, -1.0), "reltol must be > 0, got -1", id="reltol-negative"),
    pytest.param((0.5, Q0[:3], Q1, NAN), "reltol must be > 0, got NaN", id="reltol-nan"),
    pytest.param((0.5, Q0, Q1, INF), "reltol must be > 0, got inf", id="reltol-inf"),
    pytest.param((0.5, Q0[:3], Q1, 1e-9), lengths_msg(3, 4), id="length-3"),
    pytest.param((0.5, [0.0, 0.0, 0.0, 0.0], Q1, 1e-9), zero_msg(0, 0, 0.002),
                 id="zero-q0"),
    pytest.param((0.5, [0.001, 0.2, 0.05, 0.06], [0.002, 0.003, 0.04, 0.0], 1e-9),
                 zero_msg(3, 0.06, 0), id="zero-q1-last"),
    pytest.param((0.5, [0.001, 0.2, 0.05, 0.06], [0.002, 0.003, 1.5, 0.0], 1e-9),
                 "q1 must be in [0, 1], got 1.5", id="record-before-zero"),
]


@pytest.mark.parametrize(("args", "message"), PHASE_BAD)
def test_phase_rejects(args, message):
    with raises(ValueError, message):
        _core.sdp_phase(*args)


def test_phase_honest_record_without_dark_counts():
    q0, q1 = _core.sdp_gains(0.5, 0.3, 0.8, 0.0)
    with raises(ValueError, zero_msg(0, 0, 0)):
        _core.sdp_phase(0.5, q0, q1)


NUM = r"-?[0-9]+(?:\.[0-9]+)?"
PHASE_REFUSED = [
    # At mu = 0.11 the sequences overlap strongly; a record in which |0>|0> and |0>|a> click at
    # D_M0 with 0.86 while |a>|a> does with 0.003 has no measurement behind it, and the dual runs
    # off to -infinity.
    pytest.param((0.11150298626945476, [0.8586310706928768, 0.0029959241978564605,
                                        0.8537235740408388, 0.030322133179023488],
                  [0.010724577191788693, 0.5653532358792547, 0.010022555407027699,
                   0.16097287136168956], 1e-9),
                 rf"no measurement reproduces this record: the certified dual value {NUM} sits "
                 rf"below the Cauchy-Schwarz floor {NUM} that every feasible point respects, "
                 r"which proves the constraint set is empty", id="floor"),
    # Nearly orthogonal sequences (mu = 6.1) and a bit gain of 2e-8 at D_M1: the path reports
    # convergence at a point whose certified value lies above the Cauchy-Schwarz ceiling by more
    # than 1e-6 relative, which proves nothing the minors did not.
    pytest.param((6.13796877752894, [0.273170904686625, 0.20016697508789688,
                                     0.00027842858194737787, 0.00014204265389102332],
                  [0.006866535768442326, 0.002093930727763969, 0.9517726166397726,
                   2.0729283474908488e-08], 1e-9),
                 rf"the interior-point path did not resolve this record: it stopped after [0-9]+ "
                 rf'iterations with status "converged" at a dual value {NUM} above the '
                 rf"Cauchy-Schwarz ceiling {NUM}, so the bound certifies nothing the two-by-two "
                 r"minors did not already", id="ceiling"),
    # A reltol of 1 stops the path after a few rounds, at a valid bound above the closed form.
    pytest.param((0.05, None, None, 1.0),
                 rf"the interior-point path did not resolve this record: it stopped after [0-9]+ "
                 rf'iterations with status "converged" at a certified {NUM}, above the {NUM} the '
                 r"Cauchy-Schwarz closed form already gives. The value is a valid bound and a "
                 r"useless one; nothing tighter than the closed form was proved here",
                 id="above-closed-form"),
    # reltol = 1e-30 is out of reach: the path breaks down and the gap test refuses, printing
    # the gap in phase-error units and the requested reltol in plain decimals.
    pytest.param((0.05, None, None, 1e-30),
                 r"the interior-point path stopped after [0-9]+ iterations with status "
                 rf'"breakdown" at a central-path gap of {NUM} in phase-error units, above the '
                 r"requested 0\.0{29}1\. The bound it reached is still valid; ask for a larger "
                 r"reltol to accept it", id="gap"),
]


@pytest.mark.parametrize(("args", "pattern"), PHASE_REFUSED)
def test_phase_refuses(args, pattern):
    mu, q0, q1, reltol = args
    if q0 is None:
        q0, q1 = _core.sdp_gains(mu, 0.1, 1.0, 1e-6)
    with pytest.raises(ValueError, match=f"^{pattern}$"):
        _core.sdp_phase(mu, q0, q1, reltol)


def test_phase_floor_record_is_infeasible():
    # Independent confirmation that the floor case has no measurement: cvxpy finds the primal
    # infeasible.
    import cvxpy as cp

    mu, q0, q1 = PHASE_REFUSED[0].values[0][:3]
    g = np.reshape(_core.sdp_gram(mu), (4, 4))
    z0 = cp.Variable((4, 4), symmetric=True)
    z1 = cp.Variable((4, 4), symmetric=True)
    prob = cp.Problem(cp.Maximize(z1[2, 3] - z0[2, 3]),
                      [z0 >> 0, z1 >> 0, g - z0 - z1 >> 0, cp.diag(z0) == q0, cp.diag(z1) == q1])
    prob.solve(solver="CLARABEL")
    assert prob.status == "infeasible"


# ---- three-sequence coherent-one-way (cow_*) ----------------------------------------------------

COW_BAD = [
    pytest.param(_core.cow_rate, dict(q_z=0.1, e_bit=0.01, e_phase=0.7, f_ec=1.2),
                 "e_phase must be in [0, 1/2], got 0.7", id="cow_rate"),
    pytest.param(_core.cow_ceiling, dict(f_dec=0.1, t=0.0, mu=0.5), "t must be in (0, 1], got 0",
                 id="cow_ceiling"),
    pytest.param(_core.cow_visibility, dict(p_m0=0.0, p_m1=0.0),
                 "monitoring line never clicked (p_m0 + p_m1 = 0): visibility is undefined",
                 id="visibility-empty"),
    pytest.param(_core.cow_visibility, dict(p_m0=-0.1, p_m1=0.0), "p_m0 must be >= 0, got -0.1",
                 id="visibility-negative"),
    pytest.param(_core.cow_residual, dict(mu=0.5, ext_db=0.0), "ext_db must be > 0, got 0",
                 id="residual"),
    pytest.param(_core.cow_data, dict(q_sig=0.1, e_sig=0.01, mu_res=-1.0, t=0.5),
                 "mu_res must be >= 0, got -1", id="data"),
    pytest.param(_core.cow_monitor, dict(contrast=1.1, ext_db=20.0, f_dec=0.1),
                 "contrast must be in [0, 1], got 1.1", id="monitor"),
    pytest.param(_core.cow_finite, dict(n_total=0.0), "n_total must be > 0, got 0",
                 id="finite-zero"),
    pytest.param(_core.cow_finite, dict(n_total=INF), "n_total must be > 0, got inf",
                 id="finite-inf"),
]


@pytest.mark.parametrize(("fn", "kwargs", "message"), COW_BAD)
def test_cow_rejects(fn, kwargs, message):
    with raises(ValueError, message):
        fn(**kwargs)


def test_cow_finite_refused():
    with pytest.raises(NotImplementedError) as info:
        _core.cow_finite(1e9)
    text = str(info.value)
    assert text.startswith("finite-key COW is refused, and the question is malformed rather than "
                           "unimplemented.")
    for piece in ["(1) THE EPSILON WOULD COVER EVERYTHING BUT THE THING IT IS FOR: the SUPPLIED "
                  "e_phase sits outside the budget.", "(2) THERE IS NOTHING TO ESTIMATE:",
                  "(3) THE ROUTE IS A PROTOCOL CHANGE, NOT A POST-PROCESSING ONE: COW' appends "
                  "the vacuum sequence |0>|0>, making e_phase derived", "sdp_interval",
                  "sdp_sample", "sdp_length"]:
        assert piece in text


COW_EXACT = [
    pytest.param(_core.cow_rate, (0.25, 0.0, 0.0, 1.3), 0.25, id="cow-perfect"),
    pytest.param(_core.cow_rate, (0.25, 0.5, 0.0, 1.0), 0.0, id="cow-negative"),
    pytest.param(_core.cow_data, (0.0, 0.2, 0.0, 0.5), (0.0, 0.0), id="data-no-click"),
    # residual-only clicks are always wrong: e_bit caps at 1/2
    pytest.param(_core.cow_data, (0.0, 0.0, 1.0, 1.0), (1 - math.exp(-1.0), 0.5), id="data-cap"),
    pytest.param(_core.cow_residual, (0.5, 30.0), 0.0005, id="residual-30dB"),
    pytest.param(_core.cow_monitor, (0.9, 10.0, 1.0), (1.0, 0.9), id="monitor-all-decoys"),
    pytest.param(_core.cow_monitor, (0.5, 10.0, 0.0), (1 / 1.1, 0.5 / 1.1), id="monitor-10dB"),
    pytest.param(_core.cow_ceiling, (1.0, 0.5, 0.5), 0.0, id="ceiling-all-decoys"),
    pytest.param(_core.cow_visibility, (0.25, 0.75), -0.5, id="visibility-negative"),
    pytest.param(_core.cow_visibility, (0.0, 3.0), -1.0, id="visibility-minus-one"),
]


@pytest.mark.parametrize(("fn", "args", "expected"), COW_EXACT)
def test_cow_exact_values(fn, args, expected):
    assert fn(*args) == expected


@pytest.mark.parametrize("q_sig,e_sig,mu_res,t",
                         [(0.05, 0.02, 0.01, 0.5), (0.5, 0.1, 0.3, 0.8), (0.001, 0.0, 0.002, 1.0)])
def test_data_line_against_monte_carlo(q_sig, e_sig, mu_res, t):
    # Independent events: a signal click (q_sig) and a residual click (Poisson, t * mu_res);
    # both -> random bit, residual only -> wrong, signal only -> wrong with e_sig.
    rng = np.random.default_rng(7)
    n = 4_000_000
    sig = rng.random(n) < q_sig
    res = rng.random(n) < 1 - np.exp(-t * mu_res)
    wrong = np.where(sig & res, rng.random(n) < 0.5,
                     np.where(res, True, rng.random(n) < e_sig))
    click = sig | res
    q_mc = click.mean()
    e_mc = wrong[click].mean()
    q, e = _core.cow_data(q_sig, e_sig, mu_res, t)
    # five binomial standard deviations
    assert abs(q - q_mc) < 5 * math.sqrt(q * (1 - q) / n)
    assert abs(e - min(e_mc, 0.5)) < 5 * math.sqrt(e * (1 - e) / click.sum()) + 1e-12


def test_data_line_without_residual_keeps_signal():
    q, e = _core.cow_data(0.05, 0.02, 0.0, 0.5)
    assert q == 0.05 and e == pytest.approx(0.02, rel=1e-15)


def test_cow_ceiling_falls_with_loss():
    ceilings = [_core.cow_ceiling(0.1, 10 ** (-db / 10), 0.5) for db in range(0, 60, 5)]
    assert ceilings == sorted(ceilings, reverse=True)
    # Stucki et al.'s coherent-one-way data line: (1 - f) mu t at small t
    assert ceilings[-1] == pytest.approx(0.9 * 0.5 * 10 ** (-5.5), rel=1e-5)


def test_monitor_coverage_rises_with_extinction():
    covered = [_core.cow_monitor(0.98, db, 0.1)[0] for db in (5.0, 10.0, 20.0, 30.0, 60.0)]
    assert covered == sorted(covered) and covered[-1] == pytest.approx(1.0, abs=1e-6)
    for db in (5.0, 20.0):
        c, certified = _core.cow_monitor(0.98, db, 0.1)
        assert certified == 0.98 * c
