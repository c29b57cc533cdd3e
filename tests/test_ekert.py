"""ekert: E91 with the CHSH value (ekert_settings, ekert_correlate, ekert_chsh, ekert_qber,
ekert_rate, ekert_point, ekert_threshold, ekert_overlap, ekert_finite).

Independent models: correlations and error rates of a Werner state v|psi-><psi-| + (1 - v) I/4
measured with spin observables cos(t) Z + sin(t) X in NumPy (Ekert, Phys. Rev. Lett. 67, 661
(1991)); the collective-attack rate 1 - h2(Q) - h2((1 + sqrt((S/2)^2 - 1))/2) of Acin et al.,
Phys. Rev. Lett. 98, 230501 (2007) written out in Python; thresholds by SciPy root finding.
"""

import math
import re

import mpmath
import numpy as np
import pytest
from scipy.optimize import brentq

from helpers import INF, NAN
from number_text import plain
from ombrel import _core

TSIRELSON = 2.8284271247461903
LOCAL_QBER = 0.14644660940672627

X = np.array([[0, 1], [1, 0]], dtype=float)
Z = np.array([[1, 0], [0, -1]], dtype=float)
SINGLET = np.array([0, 1, -1, 0]) / math.sqrt(2)


def h2(x):
    if x <= 0 or x >= 1:
        return 0.0
    return -x * math.log2(x) - (1 - x) * math.log2(1 - x)


def werner(v):
    return v * np.outer(SINGLET, SINGLET) + (1 - v) * np.eye(4) / 4


def spin(theta):
    return math.cos(theta) * Z + math.sin(theta) * X


def correlation(a, b, v):
    return float(np.trace(werner(v) @ np.kron(spin(a), spin(b))))


def holevo(s):
    """chi(S) = h2((1 + sqrt((S/2)^2 - 1))/2) above the local bound, 1 at or below it."""
    if abs(s) <= 2:
        return 1.0
    return h2((1 + math.sqrt(max((s / 2) ** 2 - 1, 0.0))) / 2)


def acin_rate(s, q):
    """Collective-attack key per round at f_ec = 1 (Phys. Rev. Lett. 98, 230501 (2007))."""
    if abs(s) <= 2:
        return max(0.0, 1 - h2(q) - 1.0)
    p = (1 + math.sqrt(max((s / 2) ** 2 - 1, 0.0))) / 2
    return max(0.0, 1 - h2(q) - h2(p))


# ---- settings and correlations -----------------------------------------------------------------

def test_settings_are_ekerts():
    a1, a2, a3, b1, b2, b3 = _core.ekert_settings()
    assert (a1, a2, a3, b1, b2, b3) == (0.0, math.pi / 4, math.pi / 2, math.pi / 4, math.pi / 2,
                                        3 * math.pi / 4)
    # The key pairs are perfectly anticorrelated on the singlet; the CHSH quadruple violates.
    assert correlation(a2, b1, 1.0) == pytest.approx(-1.0, abs=1e-15)
    assert correlation(a3, b2, 1.0) == pytest.approx(-1.0, abs=1e-15)
    # Four cosines, each within an ulp or two: a few 1e-16 apart from -2 sqrt(2).
    assert _core.ekert_chsh(a1, a3, b1, b3, 1.0) == pytest.approx(-TSIRELSON, abs=4e-15)
    # Three settings each, chosen uniformly: 2 of the 9 pairs are key pairs.
    pairs = [(a, b) for a in (a1, a2, a3) for b in (b1, b2, b3)]
    assert sum(a == b for a, b in pairs) / 9 == pytest.approx(2 / 9)


ANGLES = [(0.0, 0.0), (0.3, -1.2), (math.pi / 4, 3 * math.pi / 4), (2.0, 7.5), (-3.0, 0.1)]


@pytest.mark.parametrize(("a", "b"), ANGLES)
@pytest.mark.parametrize("v", [0.0, 0.4, 0.93, 1.0])
def test_correlate_matches_werner_state(a, b, v):
    # Traces of 4 x 4 products: a few ulp.
    assert _core.ekert_correlate(a, b, v) == pytest.approx(correlation(a, b, v), abs=1e-14)


@pytest.mark.parametrize("v", [0.0, 0.25, 0.9, 1.0])
def test_correlate_equal_angles_is_minus_v(v):
    assert _core.ekert_correlate(0.7, 0.7, v) == -v


CHSH_SETTINGS = [
    (0.0, math.pi / 2, math.pi / 4, 3 * math.pi / 4),
    (0.1, 1.3, 0.4, 2.9),
    (0.0, 0.0, 0.0, 0.0),
]


@pytest.mark.parametrize("settings", CHSH_SETTINGS)
@pytest.mark.parametrize("v", [0.5, 0.8, 1.0])
def test_chsh_matches_werner_state_and_tsirelson(settings, v):
    a1, a3, b1, b3 = settings
    s_ref = (correlation(a1, b1, v) - correlation(a1, b3, v) + correlation(a3, b1, v)
             + correlation(a3, b3, v))
    s = _core.ekert_chsh(a1, a3, b1, b3, v)
    assert s == pytest.approx(s_ref, abs=1e-14)
    assert abs(s) <= TSIRELSON + 1e-15


# ---- QBER and the rate -------------------------------------------------------------------------

QBER = [
    pytest.param(2.0, LOCAL_QBER, id="local-bound"),
    pytest.param(-2.0, LOCAL_QBER, id="local-bound-negative"),
    pytest.param(TSIRELSON, 0.0, id="tsirelson"),
    pytest.param(-TSIRELSON, 0.0, id="tsirelson-negative"),
    pytest.param(2.82842712474719, 0.0, id="inside-guard"),
    pytest.param(0.0, 0.5, id="zero"),
]


@pytest.mark.parametrize(("s", "expected"), QBER)
def test_qber_exact(s, expected):
    assert _core.ekert_qber(s) == expected


@pytest.mark.parametrize("v", [0.5, 0.75, 0.9, 0.99])
def test_qber_of_a_werner_state(v):
    # The key pair (a3, b2) is anticorrelated; an error is an equal outcome: (1 + E)/2.
    a1, a2, a3, b1, b2, b3 = _core.ekert_settings()
    q_ref = (1 + correlation(a3, b2, v)) / 2
    s = _core.ekert_chsh(a1, a3, b1, b3, v)
    assert _core.ekert_qber(s) == pytest.approx(q_ref, abs=1e-15)


RATES = [(s, q) for s in (2.0, 2.3, 2.5, 2.7, 2.8, TSIRELSON) for q in (0.0, 0.01, 0.03, 0.07)]


@pytest.mark.parametrize(("s", "q"), RATES)
def test_measured_rate_is_acins(s, q):
    got = _core.ekert_rate(1.0, q, s, 1.0, 1.0, "measured")
    assert got == pytest.approx(acin_rate(s, q), abs=1e-12)
    # The sign of s does not matter, and gain and sift scale the rate.
    assert _core.ekert_rate(1.0, q, -s, 1.0, 1.0, "measured") == got
    assert _core.ekert_rate(0.3, q, s, 1.0, 0.5, "measured") == pytest.approx(0.15 * got,
                                                                              rel=1e-15)


RATE_EXACT = [
    pytest.param((0.4, 0.0, TSIRELSON, 1.3, 0.5), 0.2, id="tsirelson-no-errors"),
    pytest.param((0.4, 0.0, -TSIRELSON, 1.3, 0.5), 0.2, id="tsirelson-negative"),
    pytest.param((0.4, 0.0, 2.0, 1.0, 0.5), 0.0, id="local-bound-no-key"),
    pytest.param((0.4, 0.0, -1.0, 1.0, 0.5), 0.0, id="below-local-bound"),
]


@pytest.mark.parametrize(("args", "expected"), RATE_EXACT)
def test_measured_rate_exact(args, expected):
    assert _core.ekert_rate(*args, "measured") == expected


def test_rate_equals_pair_rate_with_holevo_for_phase():
    for s, q in ((2.6, 0.02), (2.75, 0.04)):
        chi = _core.pair_holevo(s)
        expected = max((0.3 * 0.5) * ((1 - chi) - 1.2 * h2(q)), 0.0)
        assert _core.ekert_rate(0.3, q, s, 1.2, 0.5, "measured") == expected


def test_rate_falls_as_chsh_falls():
    rates = [_core.ekert_rate(1.0, 0.01, s, 1.1, 1.0, "measured")
             for s in np.linspace(TSIRELSON, 2.0, 100)]
    assert all(a >= b for a, b in zip(rates, rates[1:]))
    assert rates[-1] == 0.0


# ---- the depolarised-singlet point and threshold -----------------------------------------------

def test_point_known_value():
    # s = 2 sqrt(2) (1 - 2e) at e = 5 %; key_chsh = 1 - chi(s) - h2(e), key_symmetry = 1 - 2 h2(e).
    s, key_chsh, key_symmetry = _core.ekert_point(1.0, 0.05, 1.0, 1.0)
    assert s == pytest.approx(2.54558, rel=2e-6)
    assert key_chsh == pytest.approx(0.22495, rel=2e-5)
    assert key_symmetry == pytest.approx(0.42721, rel=2e-5)
    assert key_symmetry == pytest.approx(1 - 2 * h2(0.05), rel=1e-14)
    assert key_chsh == pytest.approx(acin_rate(s, 0.05), rel=1e-12)


POINT_EXACT = [
    pytest.param((0.3, 0.0, 1.4, 0.5), (TSIRELSON, 0.15, 0.15), id="no-errors"),
    pytest.param((1.0, 0.5, 1.0, 1.0), (0.0, 0.0, 0.0), id="half-errors"),
]


@pytest.mark.parametrize(("args", "expected"), POINT_EXACT)
def test_point_exact(args, expected):
    assert _core.ekert_point(*args) == expected


@pytest.mark.parametrize("f_ec", [1.0, 1.1, 1.5])
def test_chsh_key_never_exceeds_symmetric_key(f_ec):
    for e in np.linspace(0.0, 0.5, 101):
        _, key_chsh, key_symmetry = _core.ekert_point(0.7, float(e), f_ec, 0.4)
        assert key_chsh <= key_symmetry
        if key_symmetry > 0 and e > 0:
            assert key_chsh < key_symmetry


THRESHOLDS = [
    # The CHSH-priced rate of the depolarised singlet vanishes at 7.149 % at f_ec = 1 and at
    # 6.456 % at f_ec = 1.2; five digits as quoted.
    pytest.param(1.0, 0.07149, id="shannon"),
    pytest.param(1.2, 0.06456, id="f_ec-1.2"),
]


@pytest.mark.parametrize(("f_ec", "expected"), THRESHOLDS)
def test_threshold_known_values(f_ec, expected):
    got = _core.ekert_threshold(f_ec)
    assert got == pytest.approx(expected, abs=5e-6)
    # Independently: the root of 1 - chi(2 sqrt(2)(1 - 2e)) - f_ec h2(e).
    ref = brentq(lambda e: 1 - holevo(TSIRELSON * (1 - 2 * e)) - f_ec * h2(e), 0.01, 0.14,
                 xtol=1e-15)
    assert got == pytest.approx(ref, abs=1e-12)


def test_threshold_is_below_bbm92_and_falls_with_f_ec():
    # BBM92 at f_ec = 1: 1 - 2 h2(Q) vanishes at 11.003 %.
    bbm92 = brentq(lambda q: 1 - 2 * h2(q), 0.05, 0.2, xtol=1e-15)
    assert bbm92 == pytest.approx(0.11003, abs=5e-6)
    values = [_core.ekert_threshold(f) for f in (1.0, 1.1, 1.5, 3.0, 100.0, 1e300)]
    assert all(a > b for a, b in zip(values[:-1], values[1:-1]))
    assert all(0.0 <= v <= LOCAL_QBER for v in values)
    assert values[0] < bbm92


# ---- the overlap a local violation certifies ---------------------------------------------------

OVERLAP = [
    pytest.param((2.0, 1.0), (1.0, 1.0), id="local-bound"),
    pytest.param((-2.0, 1.0), (1.0, 1.0), id="local-bound-negative"),
    pytest.param((2.0, 0.5), (1.0, 1.5), id="unclamped"),
    pytest.param((TSIRELSON, 1.0), (0.5, 0.5), id="tsirelson"),
    pytest.param((TSIRELSON, 0.01), (0.5, 0.5), id="tsirelson-any-eta"),
    pytest.param((2.82842712474719, 0.3), (0.5, 0.5), id="inside-guard"),
]


@pytest.mark.parametrize(("args", "expected"), OVERLAP)
def test_overlap_exact(args, expected):
    assert _core.ekert_overlap(*args) == expected


def test_overlap_charge_leaves_key_only_above_eta_0_1134():
    # A local s at visibility 0.999, a 1 % error: key log2(1/c_key) - 2 h2(0.01) > 0 only for
    # eta above 0.1134 (Phys. Rev. X 3, 031006 (2013), Lemmas 6 and 7).
    s = _core.pair_chsh(0.999)
    c_test = 0.5 + (s / 8) * math.sqrt(8 - s * s)
    assert _core.ekert_overlap(s, 1.0)[0] == pytest.approx(c_test, rel=1e-12)

    def key(eta):
        return math.log2(1 / _core.ekert_overlap(s, eta)[1]) - 2 * h2(0.01)

    assert brentq(key, 0.05, 0.5, xtol=1e-12) == pytest.approx(0.1134, abs=5e-5)


def literal_overlap(s, eta):
    m = abs(s)
    c_test = math.sqrt(max(8.0 - m * m, 0.0)) * (0.125 * m) + 0.5
    return c_test, (c_test - 0.5) / eta + 0.5


def exact_overlap(s, eta):
    """Lemmas 6 and 7 at 60 digits: c = 1/2 + (m/8) sqrt(8 - m^2), c_key = (c - 1/2)/eta + 1/2."""
    with mpmath.workdps(60):
        m = abs(mpmath.mpf(s))
        excess = m / 8 * mpmath.sqrt(max(8 - m * m, 0))
        return excess + mpmath.mpf(0.5), excess / mpmath.mpf(eta) + mpmath.mpf(0.5)


def assert_overlap_safe(s, eta):
    # A lower overlap certifies more key: neither value may lie below the exact overlap, and
    # both are rounded up by less than two ulps.
    for got, want in zip(_core.ekert_overlap(s, eta), exact_overlap(s, eta)):
        assert mpmath.mpf(got) >= want, (s, eta, got, want)
        assert mpmath.mpf(got) - want < 2 * math.ulp(got), (s, eta, got, want)


# Regression: near Tsirelson's bound 8 - m*m cancelled to the rounding of m*m, and c_key divided
# the rounding of c_test - 1/2 by eta. Before: (0.5000000210734242, 2.607342422785763) two ulps
# below 2 sqrt(2) at eta = 1e-8 (exact 0.50000002216575761, 2.7165757607631444: 4 % low);
# 1.9901161193847656 one ulp below (exact 1.8315491676371418); c_key 63 ulps high at the
# visibility-0.999 value; 2.2 % high at eta = 1e-12.
OVERLAP_EDGES = [
    pytest.param(2.8284271247461894, 1.0, id="two-ulps-below"),
    pytest.param(2.8284271247461894, 1e-8, id="two-ulps-below-small-eta"),
    pytest.param(2.82842712474619, 1e-8, id="one-ulp-below"),
    pytest.param(-2.828427124746189, 0.25, id="three-ulps-below-negative"),
    pytest.param(0.999 * TSIRELSON, 1e-3, id="visibility-0.999"),
    pytest.param(2.8284271247, 1e-300, id="tiny-eta"),
    pytest.param(2.82842712, 1e-10, id="1e-8-below"),
    pytest.param(-2.8284271247461854, 1e-12, id="eleven-ulps-below"),
]


@pytest.mark.parametrize(("s", "eta"), OVERLAP_EDGES)
def test_overlap_near_tsirelson(s, eta):
    assert_overlap_safe(s, eta)


def test_overlap_keeps_the_literal_form_up_to_m_squared_seven():
    # Where 8 - m^2 >= 1 the literal form is good to a few ulps and keeps its bits; beyond, the
    # values are rounded up from the exact overlap.
    etas = (1.0, 0.3, 1e-3, 1e-9)
    for i, s in enumerate(np.linspace(2.0, math.sqrt(7.0), 2000)):
        s, eta = float(s), etas[i % 4]
        if s * s <= 7.0:
            assert _core.ekert_overlap(s, eta) == literal_overlap(s, eta)
    near = TSIRELSON - np.geomspace(1e-15, TSIRELSON - math.sqrt(7.0), 400)
    for i, s in enumerate(np.concatenate([np.linspace(math.sqrt(7.0), TSIRELSON, 400), near])):
        assert_overlap_safe(float(s), etas[i % 4])


# ---- refusals and validation --------------------------------------------------------------------

FEC_TEXT = ("f_ec must be >= 1, got 0.5: an error-correction inefficiency multiplying h2(e), "
            "1 being the Shannon limit. The reconciliation efficiency beta in [0, 1] multiplying "
            "I_AB is its reciprocal")
LOCAL_HEAD = ("|s| must be at least the local bound 2, got {}: Lemma 6's Jensen step needs a "
              "monotonic decreasing right hand side, true only on ")
MODELLED_TEXT = ('source="modelled" is refused: an s from a state model is a point, not a bound, '
                 "and pricing Eve by it is circular. Use ekert_point for the point, or pair_rate "
                 "for the bound a characterised-device assumption buys")

BAD = [
    pytest.param(_core.ekert_correlate, (NAN, 0, 1), "a must be finite, got NaN", id="a"),
    pytest.param(_core.ekert_correlate, (0, INF, 1), "b must be finite, got inf", id="b"),
    pytest.param(_core.ekert_correlate, (0, 0, 1.5), "v must be in [0, 1], got 1.5", id="v"),
    # ekert_chsh checks as a1 ("a"), b1 ("b"), v, b3 ("b"), a3 ("a").
    pytest.param(_core.ekert_chsh, (INF, NAN, NAN, NAN, 2), "a must be finite, got inf",
                 id="chsh-a1"),
    pytest.param(_core.ekert_chsh, (0, NAN, -INF, NAN, 2), "b must be finite, got -inf",
                 id="chsh-b1"),
    pytest.param(_core.ekert_chsh, (0, NAN, 0, NAN, 2), "v must be in [0, 1], got 2", id="chsh-v"),
    pytest.param(_core.ekert_chsh, (0, NAN, 0, INF, 1), "b must be finite, got inf", id="chsh-b3"),
    pytest.param(_core.ekert_chsh, (0, NAN, 0, 0, 1), "a must be finite, got NaN", id="chsh-a3"),
    pytest.param(_core.ekert_qber, (2.9,),
                 "|s| must not exceed Tsirelson's bound 2.8284271247461903, got 2.9",
                 id="qber-tsirelson"),
    pytest.param(_core.ekert_qber, (-2.9,),
                 "|s| must not exceed Tsirelson's bound 2.8284271247461903, got -2.9",
                 id="qber-tsirelson-signed"),
    pytest.param(_core.ekert_qber, (math.nextafter(2.8284271247471904, INF),),
                 "|s| must not exceed Tsirelson's bound 2.8284271247461903, got 2.828427124747191",
                 id="qber-just-above-guard"),
    pytest.param(_core.ekert_qber, (NAN,), "s must be finite, got NaN", id="qber-nan"),
    pytest.param(_core.ekert_rate, (1.5, 0.6, 9, 0.5, 2, "device-independent"),
                 "gain must be in [0, 1], got 1.5", id="rate-gain-before-source"),
    pytest.param(_core.ekert_rate, (1, 0.6, 9, 0.5, 2, "x"), "e_bit must be in [0, 1/2], got 0.6",
                 id="rate-e_bit"),
    pytest.param(_core.ekert_rate, (1, 0, 9, 0.5, 2, "x"), FEC_TEXT, id="rate-f_ec"),
    pytest.param(_core.ekert_rate, (1, 0, 9, 1, 2, "x"), "sift must be in [0, 1], got 2",
                 id="rate-sift"),
    pytest.param(_core.ekert_rate, (1, 0, 3, 1, 1, "device-independent"),
                 "|s| must not exceed Tsirelson's bound 2.8284271247461903, got 3",
                 id="rate-s-before-source"),
    pytest.param(_core.ekert_rate, (1, 0, 2.5, 1, 1, "modelled"), MODELLED_TEXT, id="modelled"),
    pytest.param(_core.ekert_rate, (1, 0, 2.5, 1, 1, "Measured"),
                 'unknown source "Measured", expected "measured", "modelled" or '
                 '"device-independent"', id="source-case"),
    pytest.param(_core.ekert_point, (1, 0.6, 1, 1), "e_bit must be in [0, 1/2], got 0.6",
                 id="point-e_bit"),
    pytest.param(_core.ekert_point, (1, 0.1, 1, -1), "sift must be in [0, 1], got -1",
                 id="point-sift"),
    pytest.param(_core.ekert_threshold, (0.5,), FEC_TEXT, id="threshold-f_ec"),
    pytest.param(_core.ekert_overlap, (2.5, 0), "eta must be > 0: Lemma 7 divides by the surviving "
                 "key-basis fraction", id="overlap-eta-zero"),
    pytest.param(_core.ekert_overlap, (2.5, 1.5), "eta must be in [0, 1], got 1.5",
                 id="overlap-eta-range"),
    pytest.param(_core.ekert_overlap, (3.0, 0), "|s| must not exceed Tsirelson's bound "
                 "2.8284271247461903, got 3", id="overlap-s-first"),
    pytest.param(_core.ekert_finite, (0,), "n_total must be > 0, got 0", id="finite-zero"),
    pytest.param(_core.ekert_finite, (-1,), "n_total must be > 0, got -1", id="finite-negative"),
    pytest.param(_core.ekert_finite, (INF,), "n_total must be > 0, got inf", id="finite-inf"),
]


@pytest.mark.parametrize(("fn", "args", "message"), BAD)
def test_rejects(fn, args, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        fn(*args)


@pytest.mark.parametrize("s", [1.9, -1.9, 0.0])
def test_overlap_refuses_local_values(s):
    with pytest.raises(ValueError) as info:
        _core.ekert_overlap(s, 0.5)
    text = str(info.value)
    assert text.startswith(LOCAL_HEAD.format(plain(s)))
    assert text.endswith("Phys. Rev. X 3, 031006 (2013)")
    assert "2 <= S <= 2*sqrt(2)" in text


def test_device_independent_is_refused():
    with pytest.raises(NotImplementedError) as info:
        _core.ekert_rate(1.0, 0.0, 2.5, 1.0, 1.0, "device-independent")
    text = str(info.value)
    assert text.startswith('source="device-independent" is refused:')
    # Content in order: the solvers, entropy accumulation, the two efficiencies, the way out.
    order = ["NPA", "sdp_phase", "dm_secure", "lp_dual", "ntropy accumulation", "fair sampling",
             "0.924", "New J. Phys. 11, 045021 (2009)", "0.865", "Quantum 5, 443 (2021)",
             "om.ClickDetector", "0.20", 'source="measured"']
    positions = [text.index(piece) for piece in order]
    assert positions == sorted(positions)


def test_finite_is_refused():
    with pytest.raises(NotImplementedError) as info:
        _core.ekert_finite(1e6)
    text = str(info.value)
    assert text.startswith("finite-key E91 is refused.")
    order = ["(1)", "Phys. Rev. Lett. 98, 230501 (2007)", "arXiv:1607.01796", "arXiv:2203.04989",
             "Nat. Commun. 9, 459 (2018)", "(2)", "Lemma 8", "b92_finite", "(3)", "ekert_overlap",
             "7.149%", "11.003%", "pair_finite", "(4)", "0.1134", "ekert_rate",
             'source="measured"', "call the result asymptotic"]
    positions = [text.index(piece) for piece in order]
    assert positions == sorted(positions)
