"""eur: finite-key arithmetic of the entropic uncertainty relation (eur_quality, eur_conjugate,
eur_misalign, eur_memory, eur_asymptotic, eur_smooth, eur_serfling, eur_ball, eur_binned,
eur_length) and its family gate (eur_family, eur_secret).

Reference values are recomputed here in mpmath (50 digits) from the papers' formulas:
Tomamichel, Lim, Gisin and Renner, Nat. Commun. 3, 634 (2012), Eq. (2) and the Serfling
half-width beside it; Furrer et al., Phys. Rev. Lett. 109, 100502 (2012) for the binned homodyne
overlap and the max-entropy price log2 gamma(t).
"""

import math

import mpmath
import numpy as np
import pytest

from helpers import INF, NAN, raises
from ombrel import _core


BIGGEST = 1.7976931348623157e308
BIGGEST_TEXT = "17976931348623157" + "0" * 292

# A regular qubit run: 10^6 key bits, 10^5 test bits, 1% tolerated error.
LENGTH = dict(n=1e6, k=1e5, q=1.0, q_tol=0.01, leak=1e5, eps_s=1e-10, eps_c=1e-10)


@pytest.fixture(autouse=True)
def _mp_digits():
    # 50 digits for the references, without changing mpmath's precision for other modules.
    with mpmath.workdps(50):
        yield


# ---- independent references ------------------------------------------------------------------


def ref_serfling(n, k, eps_s):
    n, k, eps_s = mpmath.mpf(n), mpmath.mpf(k), mpmath.mpf(eps_s)
    return mpmath.sqrt((n + k) / (n * k) * (k + 1) / k * mpmath.log(4 / eps_s))


def ref_h(x):
    x = mpmath.mpf(x)
    if x >= 0.5:
        return mpmath.mpf(1)
    if x <= 0:
        return mpmath.mpf(0)
    return -x * mpmath.log(x, 2) - (1 - x) * mpmath.log(1 - x, 2)


def ref_length(n, k, q, q_tol, leak, eps_s, eps_c):
    mu = ref_serfling(n, k, eps_s)
    return (n * (q - ref_h(q_tol + mu)) - leak
            - mpmath.log(2 / (mpmath.mpf(eps_s) ** 2 * mpmath.mpf(eps_c)), 2))


def ref_ball(t):
    # gamma(t) = (t + sqrt(1 + t^2)) (t / (sqrt(1 + t^2) - 1))^t, PRL 109, 100502 (2012).
    with mpmath.workdps(800):
        t = mpmath.mpf(t)
        s = mpmath.sqrt(1 + t * t)
        return mpmath.log(t + s, 2) + t * mpmath.log(t / (s - 1), 2)


def bloch_basis(theta):
    """Eigenvectors of the Pauli operator along an axis at angle theta in the x-z plane."""
    op = np.array([[math.cos(theta), math.sin(theta)], [math.sin(theta), -math.cos(theta)]])
    return np.linalg.eigh(op)[1]


# ---- validation ------------------------------------------------------------------------------

BAD = [
    pytest.param("eur_quality", dict(c=0.0),
                 "c must be > 0, got 0: two POVMs resolving the same identity overlap at least 1/d",
                 id="quality-zero"),
    pytest.param("eur_quality", dict(c=1.5), "c must be in [0, 1], got 1.5", id="quality-above"),
    pytest.param("eur_quality", dict(c=NAN), "c must be in [0, 1], got NaN", id="quality-nan"),
    pytest.param("eur_conjugate", dict(d=1),
                 "d must be a dimension in [2, 1048576], got 1: one basis has no complementary "
                 "partner", id="conjugate-one"),
    pytest.param("eur_conjugate", dict(d=1048577),
                 "d must be a dimension in [2, 1048576], got 1048577: one basis has no "
                 "complementary partner", id="conjugate-above"),
    pytest.param("eur_misalign", dict(theta=INF), "theta must be finite, got inf",
                 id="misalign-inf"),
    pytest.param("eur_memory", dict(q=-1.0, h_ab=NAN), "q must be >= 0, got -1", id="memory-q"),
    pytest.param("eur_memory", dict(q=1.0, h_ab=-INF), "h_ab must be finite, got -inf",
                 id="memory-h"),
    pytest.param("eur_asymptotic", dict(q=NAN, e_bit=0.6, e_phase=0.6),
                 "q must be >= 0, got NaN", id="asym-q"),
    pytest.param("eur_asymptotic", dict(q=1.0, e_bit=0.6, e_phase=0.6),
                 "e_bit must be in [0, 1/2], got 0.6", id="asym-ebit"),
    pytest.param("eur_asymptotic", dict(q=1.0, e_bit=0.1, e_phase=-0.0001),
                 "e_phase must be in [0, 1/2], got -0.0001", id="asym-ephase"),
    pytest.param("eur_smooth", dict(n=0.5, q=-1.0, h_max=-1.0),
                 "n must be a count in [1, 1e15], got 0.5", id="smooth-n"),
    pytest.param("eur_smooth", dict(n=10.0, q=-1.0, h_max=-1.0), "q must be >= 0, got -1",
                 id="smooth-q"),
    pytest.param("eur_smooth", dict(n=10.0, q=1.0, h_max=INF), "h_max must be >= 0, got inf",
                 id="smooth-hmax"),
    # Regression: an overflowing n q used to come back as a bound of inf bits. A difference
    # beyond the largest double is refused as such.
    pytest.param("eur_smooth", dict(n=1e15, q=1e300, h_max=0.0),
                 f"the min-entropy bound n q - h_max at n = 1000000000000000, q = 1{'0' * 300}, "
                 "h_max = 0 exceeds the largest double: n q overflows and h_max does not bring it "
                 "back into range", id="smooth-overflow"),
    pytest.param("eur_smooth", dict(n=1e15, q=BIGGEST, h_max=BIGGEST),
                 f"the min-entropy bound n q - h_max at n = 1000000000000000, q = {BIGGEST_TEXT}, "
                 f"h_max = {BIGGEST_TEXT} exceeds the largest double: n q overflows and h_max does "
                 "not bring it back into range", id="smooth-overflow-largest"),
    pytest.param("eur_serfling", dict(n=0.999, k=1.0, eps_s=0.1),
                 "n must be a count in [1, 1e15], got 0.999", id="serfling-n-below"),
    pytest.param("eur_serfling", dict(n=1.0, k=2e15, eps_s=0.1),
                 "k must be a count in [1, 1e15], got 2000000000000000", id="serfling-k-above"),
    pytest.param("eur_serfling", dict(n=1.0, k=INF, eps_s=0.1),
                 "k must be a count in [1, 1e15], got inf", id="serfling-k-inf"),
    pytest.param("eur_serfling", dict(n=1.0, k=1.0, eps_s=1.0),
                 "eps_s must be in (0, 1), got 1", id="serfling-eps"),
    pytest.param("eur_ball", dict(t=-0.5), "t must be >= 0, got -0.5", id="ball-negative"),
    pytest.param("eur_ball", dict(t=1e200),
                 f"log2 gamma(1{'0' * 200}) came out inf, which is not a non-negative finite cost",
                 id="ball-overflow"),
    pytest.param("eur_binned", dict(dq=0.0, dp=-1.0), "dq must be > 0, got 0", id="binned-dq"),
    pytest.param("eur_binned", dict(dq=1.0, dp=INF), "dp must be > 0, got inf", id="binned-dp"),
    pytest.param("eur_binned", dict(dq=2.0, dp=math.pi),
                 "dq dp = 6.283185307179586 is at or above 2 pi = 6.283185307179586, where the "
                 "closed-form quality is at or below zero and certifies nothing; the exact "
                 "constant there (0.357 bits at dq = dp = 2.5) needs the radial prolate "
                 "spheroidal wave function, not implemented", id="binned-two-pi"),
    pytest.param("eur_binned", dict(dq=1e-200, dp=1e-200),
                 "c must be > 0, got 0: two POVMs resolving the same identity overlap at least 1/d",
                 id="binned-underflow"),
    # eur_length checks q, q_tol, leak and eps_c before n, k and eps_s.
    pytest.param("eur_length", dict(LENGTH, n=0.0, q=-1.0), "q must be >= 0, got -1",
                 id="length-q-before-n"),
    pytest.param("eur_length", dict(LENGTH, n=0.0, q_tol=0.51), "q_tol must be in [0, 1/2], got 0.51",
                 id="length-qtol"),
    pytest.param("eur_length", dict(LENGTH, n=0.0, leak=NAN), "leak must be >= 0, got NaN",
                 id="length-leak"),
    pytest.param("eur_length", dict(LENGTH, n=0.0, eps_s=0.0, eps_c=0.0),
                 "eps_c must be in (0, 1), got 0", id="length-epsc-before-n"),
    pytest.param("eur_length", dict(LENGTH, n=0.0, k=0.0, eps_s=0.0),
                 "n must be a count in [1, 1e15], got 0", id="length-n"),
    pytest.param("eur_length", dict(LENGTH, k=0.0, eps_s=0.0),
                 "k must be a count in [1, 1e15], got 0", id="length-k"),
    pytest.param("eur_length", dict(LENGTH, eps_s=NAN), "eps_s must be in (0, 1), got NaN",
                 id="length-eps-s"),
    pytest.param("eur_length", dict(LENGTH, q=1e303),
                 "the key length inf is not at or below n q = inf: every correction here is "
                 "SUBTRACTED", id="length-overflow"),
]


@pytest.mark.parametrize(("name", "kwargs", "message"), BAD)
def test_rejects(name, kwargs, message):
    with raises(ValueError, message):
        getattr(_core, name)(**kwargs)


# ---- exact values ----------------------------------------------------------------------------

EXACT = [
    pytest.param(_core.eur_quality, (1.0,), -0.0, id="quality-one"),
    pytest.param(_core.eur_quality, (0.5,), 1.0, id="quality-half"),
    pytest.param(_core.eur_quality, (2.0 ** -1074,), 1074.0, id="quality-subnormal"),
    pytest.param(_core.eur_misalign, (0.0,), -0.0, id="misalign-zero"),
    pytest.param(_core.eur_conjugate, (2,), 1.0, id="conjugate-2"),
    pytest.param(_core.eur_conjugate, (1048576,), 20.0, id="conjugate-max"),
    pytest.param(_core.eur_ball, (0.0,), 0.0, id="ball-zero"),
    pytest.param(_core.eur_ball, (-0.0,), 0.0, id="ball-minus-zero"),
    pytest.param(_core.eur_asymptotic, (1.0, 0.5, 0.5), -1.0, id="asym-half"),
    pytest.param(_core.eur_asymptotic, (1.0, 0.0, 0.0), 1.0, id="asym-noiseless"),
    pytest.param(_core.eur_memory, (0.5, -2.0), -1.5, id="memory-negative"),
    pytest.param(_core.eur_smooth, (10.0, 1.0, 15.0), -5.0, id="smooth-negative"),
    pytest.param(_core.eur_smooth, (2.5, 2.0, 0.0), 5.0, id="smooth-fractional-n"),
]


@pytest.mark.parametrize(("fn", "args", "want"), EXACT)
def test_exact(fn, args, want):
    got = fn(*args)
    assert type(got) is float
    assert got == want and math.copysign(1, got) == math.copysign(1, want)


def ulp_of_product(n, q):
    """One ulp of n q in a double with a wider exponent range (n q may exceed the largest)."""
    return mpmath.mpf(2) ** (mpmath.floor(mpmath.log(mpmath.mpf(n) * q, 2)) - 52)


# Regression: n q overflowed and the bound was refused as "inf is not at or below n q = inf",
# though n q - h_max lies inside the double range. Two roundings, of n q and of the difference,
# each within half an ulp of n q: the bound lies no more than one ulp of n q above the exact one
# (and no more below it).
SMOOTH_PAST_OVERFLOW = [
    pytest.param(2.0, 1e308, 1e308, id="twice-1e308"),
    pytest.param(2.0, BIGGEST, BIGGEST, id="largest"),
    pytest.param(3.0, 7e307, 1.5e308, id="inexact-product"),
    pytest.param(1e15, 3e293, 1.5e308, id="largest-count"),
    pytest.param(1.5, 1.5e308, 1e308, id="fractional-count"),
]


@pytest.mark.parametrize(("n", "q", "h_max"), SMOOTH_PAST_OVERFLOW)
def test_smooth_past_the_overflow_of_n_q(n, q, h_max):
    with mpmath.workdps(60):
        want = mpmath.mpf(n) * q - h_max
        got = _core.eur_smooth(n, q, h_max)
        assert mpmath.mpf(got) <= want + ulp_of_product(n, q)
        assert mpmath.mpf(got) >= want - ulp_of_product(n, q)


def test_serfling_single_sample():
    # n = k = 1: P = 2 * 2 = 4, so mu = sqrt(4 ln(4/eps_s)).
    for eps in (1e-10, 0.5, 0.999):
        assert _core.eur_serfling(1.0, 1.0, eps) == pytest.approx(
            math.sqrt(4 * math.log(4 / eps)), rel=1e-15)


@pytest.mark.parametrize(("n", "k", "eps_s"), [(1e6, 1e5, 1e-10), (2.5, 2.5, 0.3),
                                               (1e15, 1.0, 1e-300), (1e15, 1e15, 0.9)])
def test_serfling_against_mpmath(n, k, eps_s):
    assert _core.eur_serfling(n, k, eps_s) == pytest.approx(float(ref_serfling(n, k, eps_s)),
                                                           rel=1e-14)


@pytest.mark.parametrize(("t", "rel"), [(1e-300, 1e-14), (1e-8, 1e-14), (0.3, 1e-14),
                                        (1.0, 1e-14), (7.5, 1e-14), (1e3, 1e-15), (1e6, 1e-15)])
def test_ball_against_gamma(t, rel):
    want = float(ref_ball(t))
    assert _core.eur_ball(t) == pytest.approx(want, rel=rel)


def literal_ball(t):
    s = math.sqrt(t * t + 1.0)
    return math.log2((s + 1.0) / t) * t + math.asinh(t) / 0.6931471805599453


# Regression: log2((s + 1)/t)*t lost about t*2^-52 of its value to the rounding of (s + 1)/t near
# 1: 54.15 bits at t = 1e16 where the cost is 55.59 (t log2 e understated: the key overstated),
# 0.16 too much at 1e15. The first term takes log1p of the small excess from t = 10 on.
@pytest.mark.parametrize(("t", "was"), [(1e15, None), (1e16, 54.15), (1e17, None), (1e100, None),
                                        (1e154, None), (12.0, None), (100.0, None), (1e8, None)])
def test_ball_at_large_distances(t, was):
    want = float(ref_ball(t))
    assert _core.eur_ball(t) == pytest.approx(want, rel=1e-15)
    if was is not None:
        assert literal_ball(t) == pytest.approx(was, abs=0.01)
        assert want == pytest.approx(55.59, abs=0.01)


def test_ball_keeps_the_literal_form_up_to_ten():
    grid = np.concatenate([np.geomspace(1e-300, 1e-3, 200), np.geomspace(1e-3, 10.0, 3000)])
    for i, t in enumerate(grid):
        t = float(t)
        assert _core.eur_ball(t) == literal_ball(t)
        if i % 10 == 0:
            assert _core.eur_ball(t) == pytest.approx(float(ref_ball(t)), rel=3e-15)
    for t in np.geomspace(10.0, 1e150, 400)[1:]:
        assert _core.eur_ball(float(t)) == pytest.approx(float(ref_ball(float(t))), rel=1e-15)


def test_ball_at_one():
    # gamma(1) = (1 + sqrt 2)^2, so log2 gamma(1) = 2 log2(1 + sqrt 2), about 2.543.
    assert _core.eur_ball(1.0) == pytest.approx(2 * math.log2(1 + math.sqrt(2)), rel=1e-15)


@pytest.mark.parametrize(("dq", "dp"), [(1.0, 1.0), (0.1, 0.2), (2.5, 2.5), (1e-100, 1e-100)])
def test_binned(dq, dp):
    # Overlap c = dq dp / (2 pi) of binned position and momentum, PRL 109, 100502 (2012).
    want = -math.log2(dq * dp / (2 * math.pi))
    assert _core.eur_binned(dq, dp) == pytest.approx(want, rel=1e-15)


def test_binned_unit_bins():
    assert _core.eur_binned(1.0, 1.0) == pytest.approx(math.log2(2 * math.pi), rel=1e-15)


@pytest.mark.parametrize("d", [3, 5, 6, 7, 10, 1000, 999983])
def test_conjugate_is_log2_d(d):
    assert _core.eur_conjugate(d) == pytest.approx(math.log2(d), rel=1e-15)


@pytest.mark.parametrize("theta", np.linspace(-7.0, 7.0, 29))
def test_misalign_against_bases(theta):
    # Maximal overlap of the eigenbases of sigma_z and of the Pauli operator at angle theta.
    a = bloch_basis(0.0)
    b = bloch_basis(float(theta))
    c = np.max(np.abs(a.T @ b) ** 2)
    assert _core.eur_misalign(float(theta)) == pytest.approx(-math.log2(c), abs=1e-12)


def ref_misalign(theta):
    """-log2 of (1 + |cos theta|)/2 with theta read exactly, at 400 digits (1 - c reaches
    1e-321)."""
    with mpmath.workdps(400):
        t = mpmath.mpf(theta)
        return +(-mpmath.log((1 + abs(mpmath.cos(t))) / 2, 2))


# Regression: near a whole number of half turns (1 + |cos|)/2 rounded towards 1, and -log2 of it
# kept about 1e-16/(1 - c) of itself: high by 8.9e-5 at 1e-6 (a higher quality certifies more
# key), 0 from 1e-8 on and at the double nearest pi. The quality is within 1e-15 of the exact
# value above it (a few roundings) and 1e-14 below it.
MISALIGN_SMALL = [
    pytest.param(1e-6, id="1e-6"),  # was 3.6070582432960485e-13, exact 3.6067376022225585e-13
    pytest.param(-1e-6, id="minus-1e-6"),
    pytest.param(2e-5, id="2e-5"),  # was 8.3e-8 high
    pytest.param(3.1415927, id="near-pi"),  # was 3.1e-2 high
    pytest.param(math.pi - 1e-6, id="pi-less-1e-6"),  # was 8.9e-5 high
    pytest.param(1e-9, id="1e-9"),  # was -0.0, exact 3.606737602222409e-19
    pytest.param(1e-7, id="1e-7"),  # was 2.3e-2 low
    pytest.param(math.pi, id="double-pi"),  # was -0.0, exact 5.4092400024274288e-33
    pytest.param(1e6 * math.pi, id="million-turns"),  # was -0.0
    pytest.param(1e-160, id="subnormal-quality"),  # 1 - c below the normal range
]


@pytest.mark.parametrize("theta", MISALIGN_SMALL)
def test_misalign_near_half_turns(theta):
    want = ref_misalign(theta)
    got = _core.eur_misalign(theta)
    tiny = mpmath.mpf(2) ** -1074
    assert got <= want * (1 + mpmath.mpf(1e-15)) + tiny
    assert got >= want * (1 - mpmath.mpf(1e-14)) - tiny


def test_misalign_right_angle():
    assert _core.eur_misalign(math.pi / 2) == pytest.approx(1.0, abs=1e-15)


def test_asymptotic_threshold():
    # 1 - 2 h2(e) vanishes near e = 0.110028 (the BB84 Shor-Preskill threshold).
    assert _core.eur_asymptotic(1.0, 0.11002, 0.11002) > 0
    assert _core.eur_asymptotic(1.0, 0.11003, 0.11003) < 0
    for e in (0.01, 0.05, 0.2):
        h = float(-e * mpmath.log(e, 2) - (1 - e) * mpmath.log(1 - e, 2))
        assert _core.eur_asymptotic(1.0, e, e) == pytest.approx(1 - 2 * h, rel=1e-14)


# ---- key length ------------------------------------------------------------------------------

LENGTHS = [
    pytest.param(LENGTH, id="regular"),
    pytest.param(dict(LENGTH, n=1e4, k=1e3, leak=1e3), id="short"),
    pytest.param(dict(LENGTH, n=2.5, k=2.5, leak=0.0), id="tiny-negative"),
    pytest.param(dict(LENGTH, q=0.0, leak=0.0), id="q-zero"),
    pytest.param(dict(LENGTH, q=3.0, q_tol=0.0, n=1e12, k=1e11, leak=1e10), id="qutrit-ish"),
    pytest.param(dict(LENGTH, q_tol=0.45, eps_s=0.5, eps_c=0.5), id="saturated"),
]


@pytest.mark.parametrize("kwargs", LENGTHS)
def test_length_against_mpmath(kwargs):
    want = float(ref_length(**kwargs))
    got = _core.eur_length(**kwargs)
    # Absolute error from n q - n h cancelling: a few ulp of n q.
    assert got == pytest.approx(want, rel=1e-12, abs=1e-12 * kwargs["n"] * max(kwargs["q"], 1))


# Regression: the entropy's second term was (1 - h) log2(1 - h), which at h near 6e-8 (the
# Serfling width of n = k = 1e15) is off by up to 8e-17 bits either way, and n = 1e15 made that
# up to 0.08 bits of length: 0.138 bits above the exact length at the first row (n q - n h
# itself rounds to half an ulp of l, 0.0625). Now within half an ulp and a little above it.
LENGTHS_SMALL_WIDTH = [
    pytest.param(dict(n=1e15, k=725423728813559.4, q=1.0, q_tol=0.0, leak=0.0, eps_s=0.5,
                      eps_c=0.5), id="k-7.25e14"),
    pytest.param(dict(n=1e15, k=527118644067796.6, q=1.0, q_tol=3e-8, leak=0.0, eps_s=0.5,
                      eps_c=0.5), id="k-5.27e14"),  # was 0.132 bits above
    pytest.param(dict(n=1e15, k=359322033898305.1, q=1.0, q_tol=0.0, leak=0.0, eps_s=0.5,
                      eps_c=0.5), id="k-3.59e14"),  # was 0.122 bits above
]


@pytest.mark.parametrize("kwargs", LENGTHS_SMALL_WIDTH)
def test_length_at_a_small_serfling_width(kwargs):
    want = ref_length(**kwargs)
    got = _core.eur_length(**kwargs)
    half_ulp = math.ulp(float(want)) / 2
    assert got - want <= half_ulp * 1.1
    assert want - got <= 2 * half_ulp


# Regression: n q overflowed, and the length was refused as "inf is not at or below n q = inf"
# though a large leak leaves it inside the double range. Four roundings, each within half an ulp
# of n q: no more than two ulps of n q above the exact length (and no more below it).
LENGTHS_PAST_OVERFLOW = [
    pytest.param(dict(LENGTH, n=2.0, k=1.0, q=1e308, leak=1e308), id="twice-1e308"),
    pytest.param(dict(LENGTH, n=1e15, k=1e14, q=2e293, leak=BIGGEST), id="largest-leak"),
    pytest.param(dict(LENGTH, n=3.0, k=3.0, q=7e307, q_tol=0.0, leak=1.5e308), id="small-block"),
]


@pytest.mark.parametrize("kwargs", LENGTHS_PAST_OVERFLOW)
def test_length_past_the_overflow_of_n_q(kwargs):
    with mpmath.workdps(60):
        want = ref_length(**kwargs)
        got = mpmath.mpf(_core.eur_length(**kwargs))
        tol = 2 * ulp_of_product(kwargs["n"], kwargs["q"])
        assert want - tol <= got <= want + tol


def test_length_raw_negative():
    assert _core.eur_length(**dict(LENGTH, n=10.0, k=10.0, leak=0.0)) < 0


def test_length_saturated_entropy_is_exactly_n():
    # q_tol + mu >= 1/2 makes H = 1: l = n q - n - leak - log2(2/(eps_s^2 eps_c)).
    kw = dict(n=100.0, k=1.0, q=1.0, q_tol=0.5, leak=3.0, eps_s=0.5, eps_c=0.25)
    assert _core.eur_length(**kw) == ((100.0 - 100.0) - 3.0) - math.log2(2 / (0.25 * 0.25))


def test_length_monotone():
    base = _core.eur_length(**LENGTH)
    assert _core.eur_length(**dict(LENGTH, q_tol=0.02)) < base
    assert _core.eur_length(**dict(LENGTH, leak=2e5)) < base
    assert _core.eur_length(**dict(LENGTH, eps_s=1e-20)) < base
    assert _core.eur_length(**dict(LENGTH, q=0.9)) < base


def test_length_approaches_asymptotic_rate():
    # With k = n / 10 and leak = n h2(q_tol), l / n tends to 1 - 2 h2(q_tol) as n grows.
    q_tol = 0.02
    rate = _core.eur_asymptotic(1.0, q_tol, q_tol)
    h = -q_tol * math.log2(q_tol) - (1 - q_tol) * math.log2(1 - q_tol)
    gaps = []
    for n in (1e5, 1e7, 1e9, 1e11, 1e13):
        l = _core.eur_length(n, n / 10, 1.0, q_tol, n * h, 1e-10, 1e-10)
        gaps.append(rate - l / n)
    assert all(g > 0 for g in gaps)
    assert all(b < a for a, b in zip(gaps, gaps[1:]))
    assert gaps[-1] < 1e-4


# ---- family gate -----------------------------------------------------------------------------

PREFIX = {
    "bb84": "bb84: C2 fails, and C3 with it.",
    "sixstate": "sixstate: C2 fails on the weak-coherent source, as for bb84.",
    "sarg": "sarg: C1 fails: the announcement is a PAIR, so the sifted quantity is not a second "
            "POVM on Alice's system.",
    "cow": "cow/dps: C4 fails first and C1 second: a delay interferometer reads CONSECUTIVE "
           "pulses, so the receiver is not memoryless, and the visibility is not a POVM on the "
           "signal system. The route is a PROTOCOL CHANGE and both ship.",
    "mdi": "mdi/cvmdi: C1 fails across parties: the key statistic is a COINCIDENCE at an "
           "untrusted relay, not two POVMs on one system; C2 fails at both weak-coherent senders.",
    "bbm92": "bbm92/e91: C1, C2 and C4 hold,",
    "gaussian": "gaussian/cv: C2 and C3 fail on the PROTOCOL SHAPE.",
    "dmcs": "dmcs: C1 fails. M-PSK has one heterodyne receiver and no complementary basis; "
            "`dm_secure` bounds a relative entropy over region operators on a different cone",
    "squeezed": "squeezed: not a protocol ombrel ships, and q is not a constant for it -- a "
                "trusted",
}
WHOLE = {
    "b92": "b92: C1 fails. Two non-orthogonal states and one measurement: no second basis, no "
           "overlap c, no q. `b92_phase` derives the phase error from the loss and the state "
           "overlap by discrimination",
    "rrdps": "rrdps: C3 fails structurally, and C4 with it: RRDPS monitors no disturbance, so "
             "there is no complementary-basis sample, and the receiver compares two pulses "
             "chosen after the fact. Use `rrdps_length`, a finite key on a different argument",
    "pairing": "pairing: C3 and C4 fail together: rounds pair AFTER the announcement, so there is "
               "no fixed n-round string for Serfling and the receiver reads across rounds -- the "
               "property that fails ps_family(\"pairing\")",
}
SHARED = [("cow", "dps"), ("mdi", "cvmdi"), ("bbm92", "e91"), ("gaussian", "cv")]
REFUSED = sorted(set(PREFIX) | set(WHOLE) | {b for _, b in SHARED})


def refusal(name):
    with pytest.raises(NotImplementedError) as info:
        _core.eur_family(name)
    return str(info.value)


def test_family_qubit():
    got = _core.eur_family("qubit")
    assert type(got) is float and got == 1.0


@pytest.mark.parametrize("name", sorted(PREFIX))
def test_family_refusal_prefix(name):
    assert refusal(name).startswith(PREFIX[name])


@pytest.mark.parametrize("name", sorted(WHOLE))
def test_family_refusal_whole(name):
    assert refusal(name) == WHOLE[name]


@pytest.mark.parametrize(("a", "b"), SHARED)
def test_family_shared_texts(a, b):
    assert refusal(a) == refusal(b)
    assert refusal(a).startswith(f"{a}/{b}: ")


def test_family_refusals_are_distinct():
    texts = {refusal(n) for n in REFUSED}
    assert len(texts) == len(REFUSED) - len(SHARED)


UNKNOWN = [
    pytest.param("Qubit", '"Qubit"', id="capital"),
    pytest.param("three-state", '"three-state"', id="three-state"),
    pytest.param("", '""', id="empty"),
    pytest.param("qubit ", '"qubit "', id="trailing-space"),
    pytest.param('a"b\\c\n', '"a\\"b\\\\c\\n"', id="escaped"),
]


@pytest.mark.parametrize(("name", "quoted"), UNKNOWN)
def test_family_unknown(name, quoted):
    with pytest.raises(ValueError) as info:
        _core.eur_family(name)
    text = str(info.value)
    assert text.startswith(f"unknown family {quoted}. \"qubit\" (")
    assert text.endswith(
        ") returns a quality and is not a path here; every shipped family is refused by name: "
        "bb84, sixstate, sarg, b92, cow, dps, rrdps, mdi, cvmdi, pairing, bbm92, e91, gaussian, "
        "cv, dmcs; \"squeezed\" points at eur_binned")


@pytest.mark.parametrize("name", REFUSED)
def test_secret_gate_before_numbers(name):
    with pytest.raises(NotImplementedError) as info:
        _core.eur_secret(name, NAN, -1.0, 2.0, -1.0, 0.0, 0.0)
    assert str(info.value) == refusal(name)


def test_secret_unknown_before_numbers():
    with pytest.raises(ValueError, match='^unknown family "bb84 "'):
        _core.eur_secret("bb84 ", NAN, -1.0, 2.0, -1.0, 0.0, 0.0)


@pytest.mark.parametrize("kwargs", LENGTHS)
def test_secret_qubit_is_length_at_q_one(kwargs):
    kw = dict(kwargs)
    del kw["q"]
    assert _core.eur_secret("qubit", **kw) == _core.eur_length(q=1.0, **kw)


def test_secret_checks_numbers_after_gate():
    with raises(ValueError, "q_tol must be in [0, 1/2], got 2"):
        _core.eur_secret("qubit", NAN, -1.0, 2.0, -1.0, 0.0, 0.0)


def test_secret_converts_before_gate():
    with pytest.raises(TypeError):
        _core.eur_secret("bb84", "1e6", 1e5, 0.01, 0.0, 1e-10, 1e-10)
