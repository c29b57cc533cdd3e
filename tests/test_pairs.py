"""pairs: the entangled-pair source model (pair_gain, pair_correlated, pair_error), the BBM92 rate
(pair_rate), the CHSH diagnostics (pair_chsh, pair_holevo), the brightness search (pair_optimum)
and the finite-key BBM92 length (pair_length, pair_secpar, pair_finite).

Independent models: the coincidence gain as a sum over the thermal pair-number distribution
P(n) = (n + 1) lam^n/(1 + lam)^(n + 2) seen by threshold receivers, and the error rate in the
form printed by Ma, Fung and Lo, Phys. Rev. A 76, 012307 (2007); the Holevo
bound of Acin et al., Phys. Rev. Lett. 98, 230501 (2007) in mpmath; Theorem 3, Eq. (58) of
Quantum 1, 14 (2017) written out in Python.
"""

import math
import re

import mpmath
import numpy as np
import pytest

from helpers import INF, NAN
from ombrel import _core

TSIRELSON = 2.8284271247461903
LINK = dict(eta_a=0.1, eta_b=0.1, y0_a=1e-6, y0_b=1e-6, e_d=0.015, f_ec=1.16, sift=0.5)
FINITE = dict(m=1e6, delta=0.02, f_ec=1.1, cbar=0.5, eps=1e-10, detection="deterministic")
RUN = dict(m=1e6, k=6e4, nu=0.02, delta=0.02, cbar=0.5, leak=1.5e5, t=40.0)


def h2(x):
    if x <= 0 or x >= 1:
        return 0.0
    return -x * math.log2(x) - (1 - x) * math.log2(1 - x)


# ---- independent models ------------------------------------------------------------------------

def gain_by_photon_sum(lam, eta_a, eta_b, y0_a, y0_b, n_max=4000):
    """Coincidence probability summed over n emitted pairs: with n pairs receiver A stays dark with
    (1 - y0_a)(1 - eta_a)^n, and both stay dark with the product."""
    n = np.arange(n_max)
    p_n = (n + 1) * np.exp(n * np.log(lam) - (n + 2) * np.log1p(lam))
    dark_a = (1 - y0_a) * (1 - eta_a) ** n
    dark_b = (1 - y0_b) * (1 - eta_b) ** n
    return float(np.sum(p_n * (1 - dark_a - dark_b + dark_a * dark_b)))


def error_ma_fung_lo(lam, eta_a, eta_b, y0_a, y0_b, e_d):
    """E*Q = e0*Q - 2(e0 - e_d) eta_a eta_b lam (1 + lam)/((1 + eta_a lam)(1 + eta_b lam)
    (1 + eta_a lam + eta_b lam - eta_a eta_b lam)), e0 = 1/2 (Phys. Rev. A 76, 012307)."""
    q = gain_by_photon_sum(lam, eta_a, eta_b, y0_a, y0_b)
    corr = 2 * eta_a * eta_b * lam * (1 + lam) / (
        (1 + eta_a * lam) * (1 + eta_b * lam)
        * (1 + eta_a * lam + eta_b * lam - eta_a * eta_b * lam))
    return (0.5 * q - (0.5 - e_d) * corr) / q


def holevo_acin(s):
    """h2((1 + sqrt((s/2)^2 - 1))/2) in 50-digit arithmetic (Phys. Rev. Lett. 98, 230501)."""
    with mpmath.workdps(50):
        s = mpmath.mpf(s)
        p = (1 + mpmath.sqrt(s**2 / 4 - 1)) / 2
        if p >= 1:
            return 0.0
        return float(-p * mpmath.log(p, 2) - (1 - p) * mpmath.log(1 - p, 2))


def length_eq58(m, k, nu, delta, cbar, leak, t, eps_pa):
    ell = (m - k) * (math.log2(1 / cbar) - h2(delta + nu)) - leak - t + 2 * math.log2(2 * eps_pa)
    return math.floor(max(ell, 0.0))


def eps_pe(m, k, nu):
    return 2 * math.exp(-(nu**2) * k**2 * (m - k) / (m * (k + 1)))


# ---- known values ------------------------------------------------------------------------------

KNOWN = [
    pytest.param(_core.pair_gain, (0.1, 0.5, 0.5, 0, 0), 0.0512737, 1e-6, id="gain"),
    pytest.param(_core.pair_correlated, (0.1, 0.5, 0.5), 0.0464062, 1e-6, id="correlated"),
    pytest.param(_core.pair_error, (0.1, 0.5, 0.5, 0, 0, 0.01), 0.0565165, 1e-6, id="error"),
    pytest.param(_core.pair_holevo, (2.5,), 0.543564, 1e-6, id="holevo-2.5"),
]


@pytest.mark.parametrize(("fn", "args", "expected", "rel"), KNOWN)
def test_known_values(fn, args, expected, rel):
    # Six-digit figures; rel 1e-6 is the rounding of the last printed digit.
    assert fn(*args) == pytest.approx(expected, rel=rel)


EXACT = [
    pytest.param(_core.pair_gain, (0.0, 0.5, 0.5, 0.0, 0.0), 0.0, id="gain-no-pairs"),
    pytest.param(_core.pair_error, (0.0, 0.5, 0.5, 0.0, 0.0, 0.01), 0.5, id="error-no-gain"),
    pytest.param(_core.pair_gain, (-0.0, 0.5, 0.5, 0.0, 0.0), 0.0, id="gain-minus-zero"),
    pytest.param(_core.pair_correlated, (0.3, 0.0, 0.5), 0.0, id="correlated-dark-arm"),
    pytest.param(_core.pair_rate, (0.3, 0.0, 0.0, 1.2, 0.5), 0.15, id="rate-no-errors"),
    pytest.param(_core.pair_rate, (0.3, 0.5, 0.5, 1.2, 0.5), 0.0, id="rate-half-errors"),
    pytest.param(_core.pair_rate, (0.3, 0.11, 0.11, 1.2, 0.5), 0.0, id="rate-clamped"),
    pytest.param(_core.pair_chsh, (1.0,), TSIRELSON, id="chsh-singlet"),
    pytest.param(_core.pair_chsh, (0.0,), 0.0, id="chsh-mixed"),
    pytest.param(_core.pair_holevo, (2.0,), 1.0, id="holevo-local-bound"),
    pytest.param(_core.pair_holevo, (1.5,), 1.0, id="holevo-below-local"),
    pytest.param(_core.pair_holevo, (0.0,), 1.0, id="holevo-zero"),
    pytest.param(_core.pair_holevo, (TSIRELSON,), 0.0, id="holevo-tsirelson"),
    pytest.param(_core.pair_holevo, (2.82842712474719,), 0.0, id="holevo-inside-guard"),
    pytest.param(_core.pair_holevo, (2.8284271247471904,), 0.0, id="holevo-guard"),
]


@pytest.mark.parametrize(("fn", "args", "expected"), EXACT)
def test_exact_values(fn, args, expected):
    assert fn(*args) == expected


# ---- the source model against the photon-number sum and the paper's error form -----------------

SOURCES = [
    (lam, eta_a, eta_b, y0_a, y0_b)
    for lam in (1e-4, 0.01, 0.1, 0.5)
    for eta_a, eta_b in ((0.5, 0.5), (0.1, 0.02), (1.0, 1e-3))
    for y0_a, y0_b in ((0.0, 0.0), (1e-6, 3e-6), (1e-3, 0.0))
]


@pytest.mark.parametrize("source", SOURCES)
def test_gain_matches_photon_sum(source):
    # The closed form is the generating function of the sum; 1e-11 covers the truncated tail and
    # the cancellation 1 - ... - ... + ... at the smallest gains.
    assert _core.pair_gain(*source) == pytest.approx(gain_by_photon_sum(*source), rel=1e-9,
                                                     abs=1e-15)


@pytest.mark.parametrize("source", SOURCES)
def test_error_matches_ma_fung_lo(source):
    e = _core.pair_error(*source, 0.015)
    # The gain 1 - (1 - y0_a)/a^2 - ... cancels to Q from terms of order 1, so both sides carry
    # an absolute error of a few ulp(1) in Q, which E = 1/2 - (1/2 - e_d)*C/Q turns into about
    # 1e-15/Q; at the weakest source (Q ~ 2e-7) that is ~1e-8.
    q = _core.pair_gain(*source)
    assert e == pytest.approx(error_ma_fung_lo(*source, 0.015), rel=1e-9, abs=1e-14 / q)
    assert 0.0 <= e <= 0.5


@pytest.mark.parametrize("lam", [1e-6, 1e-3, 0.1, 1.0, 7.5])
def test_correlated_is_the_difference_form(lam):
    # 2*eta_a*eta_b*lam*(lam + 1)/(a*b*c) == 2*(1/c - 1/(a*b)): the identity behind both forms.
    eta_a, eta_b = 0.3, 0.07
    a, b = 1 + eta_a * lam, 1 + eta_b * lam
    c = 1 + lam * (eta_a + eta_b - eta_a * eta_b)
    with mpmath.workdps(40):
        diff = 2 * (1 / mpmath.mpf(c) - 1 / (mpmath.mpf(a) * mpmath.mpf(b)))
    assert _core.pair_correlated(lam, eta_a, eta_b) == pytest.approx(float(diff), rel=1e-12)


@pytest.mark.parametrize("lam", [1e-6, 1e-3, 0.1, 2.0])
def test_correlated_share_at_full_efficiency(lam):
    # Lossless, background-free arms: Q = 1 - 1/(1 + lam)^2 and C = 2 lam/(1 + lam)^2, so the
    # correlated share C/Q = 2/(2 + lam) falls below 1 only through multi-pair pulses.
    q = _core.pair_gain(lam, 1.0, 1.0, 0.0, 0.0)
    c = _core.pair_correlated(lam, 1.0, 1.0)
    assert q == pytest.approx(1 - 1 / (1 + lam) ** 2, rel=1e-9)
    assert c / q == pytest.approx(2 / (2 + lam), rel=1e-9)


def test_gain_and_rate_fall_with_loss():
    etas = [10 ** (-db / 10) for db in range(0, 60, 3)]
    gains = [_core.pair_gain(0.05, eta, eta, 1e-6, 1e-6) for eta in etas]
    rates = [_core.pair_optimum(eta, eta, 1e-6, 1e-6, 0.015, 1.16, 0.5)[3] for eta in etas]
    assert all(a > b for a, b in zip(gains, gains[1:]))
    assert all(a >= b for a, b in zip(rates, rates[1:]))
    assert rates[0] > 0 and rates[-1] == 0.0


# ---- the Holevo bound and the CHSH value ---------------------------------------------------------

@pytest.mark.parametrize("s", [2.0000001, 2.1, 2.4, 2.5, 2.7, 2.8, 2.828])
def test_holevo_matches_acin(s):
    # Double rounding in (s^2/4 - 1) near s = 2 costs a few digits there; 1e-9 absolute.
    assert _core.pair_holevo(s) == pytest.approx(holevo_acin(s), abs=1e-9)


def test_holevo_falls_with_chsh():
    values = [_core.pair_holevo(s) for s in np.linspace(2.0, TSIRELSON, 200)]
    assert all(a >= b for a, b in zip(values, values[1:]))
    assert values[0] == 1.0 and values[-1] == 0.0


@pytest.mark.parametrize("v", [0.0, 0.3, 1 / math.sqrt(2), 0.9, 1.0])
def test_chsh_never_exceeds_tsirelson(v):
    s = _core.pair_chsh(v)
    assert s <= TSIRELSON
    assert s == pytest.approx(2 * math.sqrt(2) * v, rel=1e-15, abs=0)


# ---- low transmittance: the gain without cancellation -------------------------------------------
# The literal sum 1 - (1 - y0_a)/a^2 - (1 - y0_b)/b^2 + ... cancels from terms of order 1 to Q, so
# Q kept only ulp(1) of absolute precision: the error read 0.0409 for 0.04348, the gain 0 for
# 4.24e-18 and the error 0.5 for 0.0189, and pair_optimum recorded a brightness of 1.005 with
# error 0 where the gain was all rounding.

def mp_source(lam, eta_a, eta_b, y0_a, y0_b, e_d=0.0):
    """(Q, E) of Phys. Rev. A 76, 012307 (2007) at 50 digits."""
    with mpmath.workdps(50):
        lam, eta_a, eta_b, y0_a, y0_b, e_d = map(mpmath.mpf, (lam, eta_a, eta_b, y0_a, y0_b, e_d))
        a, b = 1 + eta_a * lam, 1 + eta_b * lam
        c = 1 + lam * (eta_a + eta_b - eta_a * eta_b)
        q = 1 - (1 - y0_a) / a**2 - (1 - y0_b) / b**2 + (1 - y0_a) * (1 - y0_b) / c**2
        corr = 2 * eta_a * eta_b * lam * (lam + 1) / (a * b * c)
        e = (q / 2 - (mpmath.mpf(1) / 2 - e_d) * corr) / q if q > 0 else mpmath.mpf(1) / 2
        return float(q), float(e)


@pytest.mark.parametrize(("args", "gain", "error"), [
    pytest.param((0.05, 1e-6, 1e-6, 0, 0), 1.14999967e-13, 0.04347822, id="1e-6"),  # was 0.0409
    pytest.param((0.05, 3e-7, 3e-7, 0, 0), 1.03499991e-14, 0.04347825, id="3e-7"),  # was 0.0164
    pytest.param((0.02, 1e-8, 1e-8, 0, 0), 4.24e-18, 0.01886792, id="1e-8"),  # was 0.0 and 0.5
    pytest.param((0.02, 1e-8, 1e-8, 1e-12, 3e-12), None, None, id="1e-8-background"),
    pytest.param((1e-9, 1e-9, 1.0, 0, 0), None, None, id="faint-one-arm"),
    pytest.param((0.1, 0.5, 0.5, 0, 0), 0.0512737, None, id="part-example"),
])
def test_gain_and_error_at_low_transmittance(args, gain, error):
    q_ref, e_ref = mp_source(*args)
    assert _core.pair_gain(*args) == pytest.approx(q_ref, rel=2e-15)
    assert _core.pair_error(*args, 0.0) == pytest.approx(e_ref, rel=1e-13)
    if gain is not None:
        assert _core.pair_gain(*args) == pytest.approx(gain, rel=1e-6)
    if error is not None:
        assert _core.pair_error(*args, 0.0) == pytest.approx(error, rel=1e-6)


def test_gain_against_mpmath_on_a_random_grid():
    rng = np.random.default_rng(20261214)
    for _ in range(3000):
        lam = 10 ** rng.uniform(-12, 3)
        eta_a = 1.0 if rng.random() < 0.2 else 10 ** rng.uniform(-12, 0)
        eta_b = 10 ** rng.uniform(-12, 0)
        y0_a = 0.0 if rng.random() < 0.5 else 10 ** rng.uniform(-12, -0.5)
        y0_b = 0.0 if rng.random() < 0.5 else 10 ** rng.uniform(-12, -0.5)
        q_ref, _ = mp_source(lam, eta_a, eta_b, y0_a, y0_b)
        # A few ulps: every term is non-negative, so nothing cancels.
        assert _core.pair_gain(lam, eta_a, eta_b, y0_a, y0_b) == pytest.approx(q_ref, rel=2e-15)


def test_gain_at_huge_brightness_is_one():
    assert _core.pair_gain(1e308, 1.0, 1.0, 0.0, 0.0) == 1.0
    assert _core.pair_gain(1e308, 1e-300, 1e-300, 0.0, 0.0) == pytest.approx(
        mp_source(1e308, 1e-300, 1e-300, 0.0, 0.0)[0], rel=2e-15)
    assert _core.pair_error(1e308, 1.0, 1.0, 0.1, 0.1, 0.01) == 0.5


def test_optimum_at_low_transmittance_is_priced_on_the_true_gain():
    # Was (1.00506, 3.3e-16, 0.0, 1.7e-16): a brightness of about 1 with error 0 and a rate that
    # the rounding of the gain made up.
    lam, gain, err, rate = _core.pair_optimum(1e-8, 1e-8, 0, 0, 0, 1.16, 0.5)
    q_ref, e_ref = mp_source(lam, 1e-8, 1e-8, 0, 0)
    assert gain == pytest.approx(q_ref, rel=2e-15)
    assert err == pytest.approx(e_ref, rel=1e-12)
    assert err > 0.05  # multi-pair coincidences
    assert rate == pytest.approx(q_ref * 0.5 * (1 - 2.16 * h2(e_ref)), rel=1e-9)
    assert 0.0 < rate < 3e-18
    for x in np.geomspace(1e-3, 1.0, 200):
        q, e = mp_source(float(x), 1e-8, 1e-8, 0, 0)
        assert q * 0.5 * (1 - 2.16 * h2(e)) <= rate * (1 + 1e-9)


# ---- the brightness search ---------------------------------------------------------------------

def test_optimum_known_point():
    # A symmetric 10 dB link with 1e-6 background, e_d = 1.5 %, f_ec = 1.16, half sifting.
    lam, gain, err, rate = _core.pair_optimum(**LINK)
    assert lam == pytest.approx(0.0597, rel=2e-3)
    assert gain == pytest.approx(0.00136, rel=5e-3)
    assert err == pytest.approx(0.0598, rel=2e-3)
    assert rate == pytest.approx(0.000201, rel=5e-3)
    # It is the point of its own brightness, and no grid brightness does better.
    assert gain == _core.pair_gain(lam, 0.1, 0.1, 1e-6, 1e-6)
    assert err == _core.pair_error(lam, 0.1, 0.1, 1e-6, 1e-6, 0.015)
    assert rate == _core.pair_rate(gain, err, err, 1.16, 0.5)
    for x in np.geomspace(1e-4, 1.0, 400):
        q = _core.pair_gain(x, 0.1, 0.1, 1e-6, 1e-6)
        e = _core.pair_error(x, 0.1, 0.1, 1e-6, 1e-6, 0.015)
        assert _core.pair_rate(q, e, e, 1.16, 0.5) <= rate * (1 + 1e-9)


def test_optimum_of_a_dark_link_is_the_first_scan_point():
    lam, gain, err, rate = _core.pair_optimum(0.0, 0.1, 1e-6, 1e-6, 0.015, 1.16, 0.5)
    assert lam == math.exp(-20.72326583694641)
    assert lam == pytest.approx(1e-9, rel=1e-14)
    assert gain == _core.pair_gain(lam, 0.0, 0.1, 1e-6, 1e-6)
    assert err == _core.pair_error(lam, 0.0, 0.1, 1e-6, 1e-6, 0.015)
    assert rate == 0.0


def test_optimum_at_the_scan_edge_may_leave_the_range():
    # A lossless, noiseless link gains with brightness up to the top of the scan; the refined
    # brightness may lie up to one grid step beyond it and is not clipped.
    lam, _, _, rate = _core.pair_optimum(1.0, 1.0, 0.0, 0.0, 0.0, 1.0, 1.0)
    assert rate > 0
    assert 1e-9 * 0.99 < lam <= 10 * math.exp(0.11512925464970229) * (1 + 1e-12)


# ---- finite key --------------------------------------------------------------------------------

FINITE_KNOWN = [
    # (m, length, rate, k, nu, t); the lengths to three digits, k to three, nu to three, t exact.
    pytest.param(1e6, 5.64e5, 0.564, 6.53e4, 0.0197, 44.0, id="1e6"),
    pytest.param(1e4, 1.99e3, 0.199, 2.59e3, 0.111, 39.0, id="1e4"),
]


@pytest.mark.parametrize(("m", "length", "rate", "k", "nu", "t"), FINITE_KNOWN)
def test_finite_known_values(m, length, rate, k, nu, t):
    got = _core.pair_finite(m, 0.02, 1.1, 0.5, 1e-10, "deterministic")
    assert got[0] == pytest.approx(length, rel=5e-3)
    assert got[1] == got[0] / m
    assert got[1] == pytest.approx(rate, rel=5e-3)
    assert got[2] == pytest.approx(k, rel=5e-3)
    assert got[3] == pytest.approx(nu, rel=5e-3)
    assert got[4] == t
    assert got[0] == int(got[0]) and got[2] == int(got[2])


def test_finite_length_is_the_exact_length_of_its_split():
    length, _, k, nu, t = _core.pair_finite(**FINITE)
    m, delta, f_ec = FINITE["m"], FINITE["delta"], FINITE["f_ec"]
    rem = FINITE["eps"] - eps_pe(m, k, nu)
    assert t == max(math.ceil(math.log2(3 / rem)), 1)
    eps_pa = rem - 2.0**-t
    leak = f_ec * (m - k) * h2(delta)
    # The same split through Eq. (58): within one bit of the search's floor.
    assert abs(length - length_eq58(m, k, nu, delta, 0.5, leak, t, eps_pa)) <= 1
    # And the run meets the overall security parameter.
    assert eps_pe(m, k, nu) + eps_pa + 2.0**-t <= FINITE["eps"] * (1 + 1e-12)


def test_finite_rate_approaches_the_asymptotic_rate():
    # The asymptotic BBM92 rate per sifted round at delta = 2 %: 1 - h2(delta) - f_ec*h2(delta).
    asymptotic = 1 - h2(0.02) - 1.1 * h2(0.02)
    rates = [_core.pair_finite(m, 0.02, 1.1, 0.5, 1e-10, "deterministic")[1]
             for m in (1e4, 1e5, 1e6, 1e7, 1e9, 1e11)]
    assert all(a < b for a, b in zip(rates, rates[1:]))
    assert all(r < asymptotic for r in rates)
    # The deficit shrinks like sqrt(ln(1/eps)/k): 2 % at 1e9 rounds, under 1 % at 1e11.
    assert rates[-2] == pytest.approx(asymptotic, rel=0.03)
    assert rates[-1] == pytest.approx(asymptotic, rel=0.01)


def test_finite_length_falls_with_error_and_with_overlap():
    lengths = [_core.pair_finite(1e6, d, 1.1, 0.5, 1e-10, "deterministic")[0]
               for d in (0.0, 0.01, 0.03, 0.05)]
    assert all(a > b for a, b in zip(lengths, lengths[1:]))
    assert (_core.pair_finite(1e6, 0.02, 1.1, 0.6, 1e-10, "deterministic")[0]
            < _core.pair_finite(1e6, 0.02, 1.1, 0.5, 1e-10, "deterministic")[0])


@pytest.mark.parametrize("m", [2.0, 1.5, 0.5, 50.0])
def test_finite_short_blocks_have_no_split(m):
    message = (f"no split of a block of {m:g} leaves Theorem 3's budget positive at "
               "eps = 0.0000000001: eps_pe stays above eps for every k and nu. The block is too "
               "short for the security parameter; lengthen it or raise eps")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        _core.pair_finite(m, 0.02, 1.1, 0.5, 1e-10, "deterministic")


LENGTHS = [
    dict(RUN, eps_pa=1e-10),
    dict(RUN, eps_pa=0.25, leak=0.0, t=1.0),
    dict(RUN, m=1e8, k=1e6, eps_pa=1e-30, cbar=0.7),
    dict(RUN, delta=0.0, nu=0.49, eps_pa=1e-5),
]


@pytest.mark.parametrize("kwargs", LENGTHS)
def test_length_is_eq58(kwargs):
    assert _core.pair_length(**kwargs) == length_eq58(**kwargs)


def test_length_clamps_at_zero():
    assert _core.pair_length(**dict(RUN, leak=1e9, eps_pa=1e-10)) == 0.0


@pytest.mark.parametrize("eps_pa", [1e-30, 1e-10, 1e-3, 0.4])
def test_secpar_inverts_length(eps_pa):
    args = dict(RUN, eps_pa=eps_pa)
    ell = _core.pair_length(**args)
    assert ell > 0
    pe, pa, ec, total = _core.pair_secpar(**{k: v for k, v in args.items() if k != "eps_pa"},
                                          ell=ell)
    # The floor of the length leaves some margin: eps_pa at ell is at most the one passed.
    assert pa <= eps_pa * (1 + 1e-9)
    assert pa > eps_pa * 2.0**-0.5 * (1 - 1e-9)  # one bit of flooring halves at most sqrt(2)
    assert pe == pytest.approx(eps_pe(RUN["m"], RUN["k"], RUN["nu"]), rel=1e-12)
    assert ec == 2.0 ** -RUN["t"]
    assert total == (pe + pa) + ec


def test_secpar_is_not_clamped():
    _, pa, _, total = _core.pair_secpar(**RUN, ell=1e7)
    assert pa > 1 and total > 1


# ---- refusals and validation --------------------------------------------------------------------

COINCIDENCE_HEAD = ('detection="coincidence" is refused: ombrel ships no finite-key BBM92 length '
                    "for a coincidence-counted pair link, and three pieces are missing.")


def test_coincidence_is_refused_after_the_numbers():
    with pytest.raises(NotImplementedError) as info:
        _core.pair_finite(**dict(FINITE, detection="coincidence"))
    text = str(info.value)
    assert text.startswith(COINCIDENCE_HEAD)
    for piece in ("Section 3.1", "arXiv:1506.08458", "arXiv:2607.10659", "arXiv:0804.0891",
                  "Phys. Rev. A 89, 012325 (2014)", "New J. Phys. 18, 053001 (2016)",
                  'detection="deterministic"', "pair_rate"):
        assert piece in text
    assert len(text.encode()) == 3378
    # A bad number is reported before the refusal.
    with pytest.raises(ValueError, match=r"^eps must be < 1/2, got 0\.7"):
        _core.pair_finite(**dict(FINITE, eps=0.7, detection="coincidence"))


TSIRELSON_TEXT = ("s must not exceed Tsirelson's bound 2.8284271247461903, got {}. A "
                  "device-independent claim also needs detection efficiency 0.865 (partially "
                  "entangled, plain CHSH) or 0.924 (maximally entangled, missing click read as "
                  "-1); `om.ClickDetector`'s default is 0.20")
FEC_TEXT = ("f_ec must be >= 1, got 0.9: an error-correction inefficiency multiplying h2(e), "
            "1 being the Shannon limit. The reconciliation efficiency beta in [0, 1] multiplying "
            "I_AB is its reciprocal")
CBAR_TEXT = ("cbar must be in (0, 1), got {}: the overlap of ALICE'S two measurements, 1/2 for "
             "mutually unbiased qubit measurements")
NU_TEXT = ("nu must be in (0, 1/2 - delta) = (0, {}), got {}: the tradeoff parameter Theorem 3 "
           "takes an infimum over")
EPS_PA_TEXT = ("eps_pa must be < 1/2, got {}: Eq. (58)'s 2*log2(2*eps_pa) is a CHARGE only while "
               "2*eps_pa < 1")
EPS_TEXT = ("eps must be < 1/2, got {}: Eq. (58)'s 2*log2(2*eps_pa) is a CHARGE only while "
            "2*eps_pa < 1")
SPLIT_TEXT = ("k must be < m, got {} >= {}: k rounds go to parameter estimation and m - k carry "
              "the key")

BAD = [
    pytest.param(_core.pair_gain, (-0.1, 0.5, 0.5, 0, 0), "lam must be >= 0, got -0.1", id="lam"),
    pytest.param(_core.pair_gain, (INF, 0.5, 0.5, 0, 0), "lam must be >= 0, got inf", id="lam-inf"),
    pytest.param(_core.pair_gain, (NAN, 0.5, 0.5, 0, 0), "lam must be >= 0, got NaN", id="lam-nan"),
    pytest.param(_core.pair_gain, (0.1, 1.5, 0.5, 0, 0), "eta_a must be in [0, 1], got 1.5",
                 id="eta_a"),
    pytest.param(_core.pair_gain, (0.1, 0.5, -1, 0, 0), "eta_b must be in [0, 1], got -1",
                 id="eta_b"),
    pytest.param(_core.pair_gain, (0.1, 0.5, 0.5, 1, 0), "y0_a must be in [0, 1), got 1",
                 id="y0_a"),
    pytest.param(_core.pair_gain, (0.1, 0.5, 0.5, 0, NAN), "y0_b must be in [0, 1), got NaN",
                 id="y0_b"),
    pytest.param(_core.pair_correlated, (-1, 2, 2), "lam must be >= 0, got -1", id="corr-lam"),
    pytest.param(_core.pair_correlated, (1, 2, 2), "eta_a must be in [0, 1], got 2", id="corr-eta"),
    pytest.param(_core.pair_error, (0.1, 0.5, 0.5, 0, 0, 0.6), "e_d must be in [0, 1/2], got 0.6",
                 id="e_d"),
    pytest.param(_core.pair_error, (0.1, 0.5, 0.5, 2, 0, 0.6), "y0_a must be in [0, 1), got 2",
                 id="error-source-first"),
    pytest.param(_core.pair_rate, (1.1, 0.6, 0, 1, 1), "gain must be in [0, 1], got 1.1",
                 id="gain"),
    pytest.param(_core.pair_rate, (1, 0.6, 0.7, 1, 1), "e_bit must be in [0, 1/2], got 0.6",
                 id="e_bit"),
    pytest.param(_core.pair_rate, (1, 0, 0.7, 0.5, 1), "e_phase must be in [0, 1/2], got 0.7",
                 id="e_phase"),
    pytest.param(_core.pair_rate, (1, 0, 0, 0.9, 2), FEC_TEXT, id="f_ec"),
    pytest.param(_core.pair_rate, (1, 0, 0, 1, 2), "sift must be in [0, 1], got 2", id="sift"),
    pytest.param(_core.pair_chsh, (1.2,), "v must be in [0, 1], got 1.2", id="chsh-v"),
    pytest.param(_core.pair_holevo, (2.83,), TSIRELSON_TEXT.format("2.83"), id="holevo-tsirelson"),
    pytest.param(_core.pair_holevo, (-0.1,), "s must be >= 0, got -0.1", id="holevo-negative"),
    pytest.param(_core.pair_holevo, (INF,), "s must be >= 0, got inf", id="holevo-inf"),
    pytest.param(_core.pair_holevo, (NAN,), "s must be >= 0, got NaN", id="holevo-nan"),
    pytest.param(_core.pair_optimum, (0.1, 0.1, 1.0, 1e-6, 0.7, 1.16, 0.5),
                 "y0_a must be in [0, 1), got 1", id="optimum-y0_a-before-e_d"),
    pytest.param(_core.pair_optimum, (0.1, 0.1, 1e-6, 1e-6, 0.7, 0.5, 0.5),
                 "e_d must be in [0, 1/2], got 0.7", id="optimum-e_d"),
    pytest.param(_core.pair_optimum, (0.1, 0.1, 1e-6, 1e-6, 0.01, 0.9, 2), FEC_TEXT,
                 id="optimum-f_ec"),
    pytest.param(_core.pair_optimum, (0.1, 0.1, 1e-6, 1e-6, 0.01, 1, 2),
                 "sift must be in [0, 1], got 2", id="optimum-sift"),
    # pair_length: the split, cbar, delta, nu, leak, t, eps_pa, then the charge bound.
    pytest.param(_core.pair_length, (0, 1, 9, 9, 9, -1, 0, 0), "m must be > 0, got 0", id="m"),
    pytest.param(_core.pair_length, (1e3, -1, 9, 9, 9, -1, 0, 0), "k must be > 0, got -1", id="k"),
    pytest.param(_core.pair_length, (1e3, 1e3, 9, 9, 9, -1, 0, 0), SPLIT_TEXT.format(1000, 1000),
                 id="k-equals-m"),
    pytest.param(_core.pair_length, (1e3, 10, 9, 9, 1, -1, 0, 0), CBAR_TEXT.format(1), id="cbar"),
    pytest.param(_core.pair_length, (1e3, 10, 9, 0.6, 0.5, -1, 0, 0),
                 "delta must be in [0, 1/2], got 0.6", id="delta"),
    pytest.param(_core.pair_length, (1e3, 10, 0.48, 0.02, 0.5, -1, 0, 0),
                 NU_TEXT.format(0.48, 0.48),
                 id="nu-upper-end"),
    pytest.param(_core.pair_length, (1e3, 10, 0.0, 0.02, 0.5, -1, 0, 0), NU_TEXT.format(0.48, 0),
                 id="nu-zero"),
    pytest.param(_core.pair_length, (1e3, 10, 0.1, 0.02, 0.5, -1, 0, 0),
                 "leak must be >= 0, got -1", id="leak"),
    pytest.param(_core.pair_length, (1e3, 10, 0.1, 0.02, 0.5, 0, 0, 0), "t must be > 0, got 0",
                 id="t"),
    pytest.param(_core.pair_length, (1e3, 10, 0.1, 0.02, 0.5, 0, 1, 1),
                 "eps_pa must be in (0, 1), got 1", id="eps_pa-range"),
    pytest.param(_core.pair_length, (1e3, 10, 0.1, 0.02, 0.5, 0, 1, 0.5), EPS_PA_TEXT.format(0.5),
                 id="eps_pa-charge"),
    pytest.param(_core.pair_secpar, (1e3, 10, 0.1, 0.02, 0.5, 0, 0, -1), "t must be > 0, got 0",
                 id="secpar-t"),
    pytest.param(_core.pair_secpar, (1e3, 10, 0.1, 0.02, 0.5, 0, 1, -1), "ell must be >= 0, got -1",
                 id="secpar-ell"),
    # pair_finite: m, delta, f_ec, cbar, eps, the charge bound, then detection.
    pytest.param(_core.pair_finite, (-1, 0.7, 0.5, 2, 2, "x"), "m must be > 0, got -1",
                 id="finite-m"),
    pytest.param(_core.pair_finite, (1e6, 0.7, 0.5, 2, 2, "x"),
                 "delta must be in [0, 1/2], got 0.7",
                 id="finite-delta"),
    pytest.param(_core.pair_finite, (1e6, 0.02, 0.9, 2, 2, "x"), FEC_TEXT, id="finite-f_ec"),
    pytest.param(_core.pair_finite, (1e6, 0.02, 1, 0, 2, "x"), CBAR_TEXT.format(0),
                 id="finite-cbar"),
    pytest.param(_core.pair_finite, (1e6, 0.02, 1, 0.5, 0, "x"), "eps must be in (0, 1), got 0",
                 id="finite-eps"),
    pytest.param(_core.pair_finite, (1e6, 0.02, 1, 0.5, 0.5, "x"), EPS_TEXT.format(0.5),
                 id="finite-eps-charge"),
    pytest.param(_core.pair_finite, (1e6, 0.02, 1, 0.5, 1e-10, "Deterministic"),
                 'unknown detection "Deterministic", expected "deterministic" or "coincidence"',
                 id="finite-detection-case"),
    pytest.param(_core.pair_finite, (1e6, 0.02, 1, 0.5, 1e-10, 'a"b'),
                 'unknown detection "a\\"b", expected "deterministic" or "coincidence"',
                 id="finite-detection-quoted"),
]


@pytest.mark.parametrize(("fn", "args", "message"), BAD)
def test_rejects(fn, args, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        fn(*args)
