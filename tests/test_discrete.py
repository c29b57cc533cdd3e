"""discrete: BB84 rate and finite-key chain (bb84_eps, bb84_rate, bb84_phase, bb84_length) and
the polarisation contrast and error (pol_*).

The finite-key chain is run end to end with decoy_counts and decoy_errors on the expected counts
of a fibre link and compared with its asymptotic limit computed here in NumPy; the polarisation
contrasts against quadratures of the Jones-angle distribution, the pulse overlap and the phase
diffusion.
"""

import math

import mpmath
import numpy as np
import pytest
from scipy.integrate import quad

from helpers import INF, NAN, raises
from ombrel import _core


FEC = ("f_ec must be >= 1, got {}: an error-correction inefficiency multiplying h2(e), 1 being "
       "the Shannon limit. The reconciliation efficiency beta in [0, 1] multiplying I_AB is its "
       "reciprocal")
LENGTH = dict(s0=100.0, s1=5000.0, phi=0.05, n_key=10000.0, e_key=0.02, f_ec=1.16, eps_sec=1e-10,
              eps_cor=1e-15)
RATE = dict(q_sift=0.5, q_mu=1e-3, e_mu=0.02, q1=5e-4, e1=0.03, f_ec=1.16)


def h2(x):
    return 0.0 if x <= 0 or x >= 1 else -x * math.log2(x) - (1 - x) * math.log2(1 - x)


# ---- validation ------------------------------------------------------------------------------

BAD = [
    pytest.param(_core.bb84_eps, dict(eps_sec=1.0), "eps_sec must be in (0, 1), got 1", id="eps"),
    pytest.param(_core.bb84_rate, dict(RATE, q_sift=0.0), "q_sift must be in (0, 1], got 0",
                 id="rate-q_sift"),
    pytest.param(_core.bb84_rate, dict(RATE, e_mu=0.6), "e_mu must be in [0, 1/2], got 0.6",
                 id="rate-e_mu"),
    pytest.param(_core.bb84_rate, dict(RATE, f_ec=0.9), FEC.format("0.9"), id="rate-f_ec"),
    pytest.param(_core.bb84_rate, dict(RATE, q1=2e-3),
                 "q1 must not exceed q_mu (got 0.002 > 0.001): the single-photon gain is part of "
                 "the total gain", id="rate-gains"),
    # the gain check comes after every range check
    pytest.param(_core.bb84_rate, dict(RATE, q1=2e-3, f_ec=NAN), FEC.format("NaN"),
                 id="rate-gains-last"),
    pytest.param(_core.bb84_phase, dict(v1=-1.0, s1_test=1.0, s1_key=1.0, eps_sec=0.1),
                 "v1 must be >= 0, got -1", id="phase-v1"),
    pytest.param(_core.bb84_phase, dict(v1=1.0, s1_test=1.0, s1_key=INF, eps_sec=0.1),
                 "s1_key must be >= 0, got inf", id="phase-s1_key"),
    pytest.param(_core.bb84_phase, dict(v1=1.0, s1_test=1.0, s1_key=1.0, eps_sec=0.0),
                 "eps_sec must be in (0, 1), got 0", id="phase-eps"),
    pytest.param(_core.bb84_length, dict(LENGTH, phi=0.51), "phi must be in [0, 1/2], got 0.51",
                 id="length-phi"),
    pytest.param(_core.bb84_length, dict(LENGTH, eps_cor=1.0), "eps_cor must be in (0, 1), got 1",
                 id="length-eps_cor"),
    pytest.param(_core.bb84_length, dict(LENGTH, s0=60.0, s1=50.0, n_key=100.0),
                 "s0 + s1 must not exceed n_key (got 110 > 100): the vacuum and single-photon "
                 "detections are part of the sifted count they were estimated from",
                 id="length-order"),
    pytest.param(_core.bb84_length, dict(LENGTH, s0=60.0, s1=50.0, n_key=100.0, eps_cor=0.0),
                 "eps_cor must be in (0, 1), got 0", id="length-ranges-first"),
    pytest.param(_core.pol_error, dict(misalign=0.6, contrast=0.9),
                 "misalign must be in [0, 1/2], got 0.6", id="pol_error"),
    pytest.param(_core.pol_contrast, dict(sigma=0.0, dgd=1e-12, width=0.0),
                 "a differential group delay of 0.000000000001 s needs a pulse width to be "
                 "compared against: pass width > 0 or dgd = 0", id="contrast-width"),
    pytest.param(_core.pol_contrast, dict(sigma=0.0, dgd=1e-12, width=-1.0),
                 "width must be >= 0, got -1", id="contrast-negative"),
    pytest.param(_core.pol_walk, dict(rate=NAN, interval=1.0), "rate must be >= 0, got NaN",
                 id="walk"),
]


@pytest.mark.parametrize(("fn", "kwargs", "message"), BAD)
def test_rejects(fn, kwargs, message):
    with raises(ValueError, message):
        fn(**kwargs)


# ---- exact values -------------------------------------------------------------------------------

EXACT = [
    pytest.param(_core.bb84_eps, (0.21,), 0.01, id="eps"),
    pytest.param(_core.bb84_phase, (0.0, 100.0, 100.0, 1e-10), 0.0, id="phase-no-errors"),
    pytest.param(_core.bb84_phase, (5.0, 0.0, 100.0, 1e-10), 0.5, id="phase-no-test"),
    pytest.param(_core.bb84_phase, (5.0, 100.0, 0.0, 1e-10), 0.5, id="phase-no-key"),
    pytest.param(_core.bb84_phase, (100.0, 100.0, 100.0, 1e-10), 0.5, id="phase-all-errors"),
    # a large statistical term caps at 1/2
    pytest.param(_core.bb84_phase, (1.0, 10.0, 10.0, 1e-10), 0.5, id="phase-cap"),
    # astronomically large counts overflow the products: no NaN, the sampling term has vanished
    pytest.param(_core.bb84_phase, (1e300, 1e305, 1e305, 1e-10), 1e300 / 1e305,
                 id="phase-overflow"),
    pytest.param(_core.bb84_rate, (0.5, 1e-3, 0.3, 5e-4, 0.03, 1.16), 0.0, id="rate-negative"),
    pytest.param(_core.bb84_rate, (0.5, 1e-3, 0.0, 1e-3, 0.0, 1.0), 5e-4, id="rate-perfect"),
    pytest.param(_core.bb84_length, tuple(dict(LENGTH, e_key=0.5).values()), 0.0,
                 id="length-negative"),
    pytest.param(_core.pol_error, (0.01, 1.0), 0.01, id="error-unit-contrast"),
    pytest.param(_core.pol_error, (0.0, 0.0), 0.5, id="error-no-contrast"),
    pytest.param(_core.pol_contrast, (0.1, 0.0, 0.0), math.exp(-2 * 0.1**2), id="contrast-no-dgd"),
    pytest.param(_core.pol_contrast, (0.0, 0.0, 0.0), 1.0, id="contrast-ideal"),
    pytest.param(_core.pol_walk, (0.0, 10.0), 1.0, id="walk-no-rate"),
    pytest.param(_core.pol_walk, (1.0, 0.0), 1.0, id="walk-no-time"),
    # rate^2 overflows and meets a zero interval: still no drift time, not NaN
    pytest.param(_core.pol_walk, (1e200, 0.0), 1.0, id="walk-overflow"),
    pytest.param(_core.pol_walk, (1e200, 1.0), 0.0, id="walk-fast"),
]


@pytest.mark.parametrize(("fn", "args", "expected"), EXACT)
def test_exact_values(fn, args, expected):
    assert fn(*args) == expected


def test_length_whole_and_clamped():
    for e_key in (0.0, 0.01, 0.02, 0.05, 0.1, 0.2):
        value = _core.bb84_length(**dict(LENGTH, e_key=e_key))
        assert isinstance(value, float) and value == math.floor(value) and value >= 0
    # s0 enters at full weight, with no entropy factor
    a = _core.bb84_length(**dict(LENGTH, s0=0.0, n_key=20000.0))
    b = _core.bb84_length(**dict(LENGTH, s0=1000.0, n_key=20000.0))
    assert b - a == 1000.0


def test_length_known_terms():
    # Eq. (1) of Phys. Rev. A 89, 022307 (2014) with phi = e_key = 0: s0 + s1 - 6 log2(21/eps_sec)
    # - log2(2/eps_cor), floored; at eps_sec = 21/2^10 and eps_cor = 2/2^20 the logs are exact.
    got = _core.bb84_length(10.0, 1000.0, 0.0, 2000.0, 0.0, 1.0, 21 / 2**10, 2 / 2**20)
    assert got == 10 + 1000 - 60 - 20


def test_phase_sampling_term_against_formula():
    # Eq. (5) of Phys. Rev. A 89, 022307 (2014) with 441 = 21^2 (estimators at eps_sec/21).
    v1, s_z, s_x, eps = 30.0, 2000.0, 50000.0, 1e-10
    b = v1 / s_z
    gamma = math.sqrt((s_z + s_x) * (1 - b) * b / (s_z * s_x * math.log(2))
                      * math.log2((s_z + s_x) / ((1 - b) * s_z * s_x * b) * 441 / eps**2))
    # the same arithmetic in another association order: equal to a few units in the last place
    assert _core.bb84_phase(v1, s_z, s_x, eps) == pytest.approx(b + gamma, rel=1e-14)


# ---- the finite-key chain against its asymptotic limit -------------------------------------------

# A fibre link in the style of Phys. Rev. A 89, 022307 (2014), Sec. IV: 0.2 dB/km, detector
# efficiency 0.1, background 6e-7, misalignment 0.5 %, f_ec = 1.16, eps_sec = 1e-10,
# eps_cor = 1e-15; intensities (0.5, 0.1, 0.0) with weights (0.8, 0.15, 0.05); both bases chosen
# with probability px for the key basis.
LINK = dict(alpha=0.2, eta_bob=0.1, y0=6e-7, e_det=0.005, f_ec=1.16, eps_sec=1e-10,
            eps_cor=1e-15, intensities=(0.5, 0.1, 0.0), probs=(0.8, 0.15, 0.05), px=0.9)


def chain(n_pulses, length_km, link=LINK):
    """Finite-key length of the whole chain on the expected counts of n_pulses."""
    eta = _core.decoy_eta(link["alpha"], length_km, link["eta_bob"])
    gains = [_core.decoy_gain(k, eta, link["y0"], link["e_det"]) if k > 0
             else (link["y0"], 0.5) for k in link["intensities"]]
    px, pz = link["px"] ** 2, (1 - link["px"]) ** 2
    n_x = tuple(n_pulses * p * px * q for p, (q, _) in zip(link["probs"], gains))
    m_x = tuple(n * e for n, (_, e) in zip(n_x, gains))
    n_z = tuple(n_pulses * p * pz * q for p, (q, _) in zip(link["probs"], gains))
    m_z = tuple(n * e for n, (_, e) in zip(n_z, gains))
    eps = _core.bb84_eps(link["eps_sec"])
    args = (*link["intensities"], link["probs"])
    s0, s1 = _core.decoy_counts(*args, n_x, eps)
    _, s1_z = _core.decoy_counts(*args, n_z, eps)
    v1_z = _core.decoy_errors(*args, m_z, eps)
    phi = _core.bb84_phase(v1_z, s1_z, s1, link["eps_sec"])
    n_key = sum(n_x)
    return _core.bb84_length(s0, s1, phi, n_key, sum(m_x) / n_key, link["f_ec"],
                             link["eps_sec"], link["eps_cor"])


def asymptotic(length_km, link=LINK):
    """The chain's limit per pulse: px^2 [tau0 Y0 + tau1 Y1 (1 - h2(e1)) - f_ec Q h2(E)] with
    the vacuum+weak estimates of Y0, Y1, e1 (Phys. Rev. A 72, 012326 (2005)), in NumPy."""
    eta = _core.decoy_eta(link["alpha"], length_km, link["eta_bob"])
    mu, nu1, nu2 = link["intensities"]
    p = np.array(link["probs"])
    k = np.array(link["intensities"])
    q = np.array([(1 - math.exp(-eta * x)) + link["y0"] - (1 - math.exp(-eta * x)) * link["y0"]
                  for x in k])
    e = (np.array([1 - math.exp(-eta * x) for x in k]) * link["e_det"] + link["y0"] / 2) / q
    a, b, c = q * np.exp(k)
    y0 = max(0.0, (nu1 * c - nu2 * b) / (nu1 - nu2))
    y1 = mu / (mu * (nu1 - nu2) - nu1**2 + nu2**2) * (b - c - (nu1**2 - nu2**2) / mu**2 * (a - y0))
    eb, ec = e[1] * b, e[2] * c
    e1 = min(0.5, (eb - ec) / ((nu1 - nu2) * y1))
    tau0 = float(np.sum(p * np.exp(-k)))
    tau1 = float(np.sum(k * p * np.exp(-k)))
    q_tot = float(np.sum(p * q))
    e_tot = float(np.sum(p * q * e)) / q_tot
    key = tau0 * y0 + tau1 * y1 * (1 - h2(e1)) - link["f_ec"] * q_tot * h2(e_tot)
    return link["px"] ** 2 * key


def test_finite_length_approaches_asymptotic_rate():
    limit = asymptotic(50.0)
    assert limit > 0
    ratios = [chain(n, 50.0) / (n * limit) for n in (1e9, 1e10, 1e11, 1e12, 1e14, 1e16)]
    assert ratios == sorted(ratios) and ratios[-1] <= 1.0
    # the finite-size terms shrink as 1/sqrt(n): at 1e16 pulses they cost well under 1 %
    assert ratios[-1] > 0.99
    assert ratios[0] < ratios[-1]


def test_finite_length_falls_with_loss():
    lengths = [chain(1e11, km) for km in (0.0, 25.0, 50.0, 75.0, 100.0, 125.0)]
    assert lengths == sorted(lengths, reverse=True) and lengths[0] > 0 and lengths[-1] >= 0


def test_finite_length_falls_with_security():
    lengths = [chain(1e11, 50.0, dict(LINK, eps_sec=e)) for e in (1e-4, 1e-8, 1e-12, 1e-16)]
    assert lengths == sorted(lengths, reverse=True)


def test_asymptotic_rate_falls_with_loss_and_ends():
    # GYS link of Phys. Rev. Lett. 94, 230504 (2005) and Phys. Rev. A 72, 012326 (2005):
    # 0.21 dB/km, eta_Bob 4.5 %, Y0 = 1.7e-6, e_det = 3.3 %, f = 1.22, mu = 0.48, with the
    # infinite-decoy single-photon terms; those papers put the largest distance at about 142 km.
    # On a 1 km grid the last positive rate must sit within a kilometre or two of it.
    rates = []
    for km in range(0, 201):
        eta = _core.decoy_eta(0.21, float(km), 0.045)
        q_mu, e_mu = _core.decoy_gain(0.48, eta, 1.7e-6, 0.033)
        y1, e1 = _core.decoy_ideal(eta, 1.7e-6, 0.033)
        q1 = math.exp(-0.48) * 0.48 * y1
        rates.append(_core.bb84_rate(0.5, q_mu, e_mu, q1, min(e1, 0.5), 1.22))
    positive = [r for r in rates if r > 0]
    assert positive == sorted(positive, reverse=True)
    assert 140 <= len(positive) - 1 <= 144 and rates[-1] == 0.0


# ---- polarisation -------------------------------------------------------------------------------

@pytest.mark.parametrize("sigma", [0.05, 0.2, 0.6])
def test_rotation_contrast_against_quadrature(sigma):
    # A Jones rotation by theta leaves contrast cos(2 theta); averaged over a normal theta of rms
    # sigma this is exp(-2 sigma^2).
    theta = np.linspace(-12 * sigma, 12 * sigma, 200001)
    w = np.exp(-theta**2 / (2 * sigma**2))
    expected = np.trapezoid(w * np.cos(2 * theta), theta) / np.trapezoid(w, theta)
    assert _core.pol_contrast(sigma, 0.0, 1e-9) == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize("ratio", [0.1, 1.0, 3.0])
def test_delay_contrast_against_pulse_overlap(ratio):
    # Two polarisation modes delayed by dgd: the contrast is the overlap of the field envelopes,
    # Gaussian with intensity rms width `width`, i.e. exp(-(dgd/width)^2 / 8).
    width = 1e-11
    t = np.linspace(-40 * width, 40 * width, 400001)
    env = np.exp(-t**2 / (4 * width**2))
    shifted = np.exp(-(t - ratio * width) ** 2 / (4 * width**2))
    overlap = np.trapezoid(env * shifted, t) / np.trapezoid(env**2, t)
    assert _core.pol_contrast(0.0, ratio * width, width) == pytest.approx(overlap, rel=1e-9)


@pytest.mark.parametrize("rate,interval", [(0.1, 1.0), (0.5, 2.0), (2.0, 3.0)])
def test_walk_against_time_average(rate, interval):
    # The frame angle diffuses with variance rate^2 s; the contrast at time s is exp(-2 rate^2 s),
    # averaged over the interval since the last alignment.
    expected = quad(lambda s: math.exp(-2 * rate**2 * s), 0.0, interval, epsabs=0,
                    epsrel=1e-13)[0] / interval
    assert _core.pol_walk(rate, interval) == pytest.approx(expected, rel=1e-9)


# A slow drift: 1 - e^-x kept only the digits of x above 1e-16. Before the fix:
@pytest.mark.parametrize(("rate", "interval"), [
    pytest.param(1e-8, 0.4, id="x-8e-17"),  # 1.39, above 1
    pytest.param(1e-6, 1e-3, id="x-2e-15"),  # 0.999 (1.1e-3 low)
    pytest.param(1e-4, 1e-3, id="x-2e-11"),  # 2.8e-6 high
])
def test_walk_of_a_slow_drift(rate, interval):
    # -expm1(-x)/x at 40 digits, within 2 ulps and at most 1 above (a higher contrast is a lower
    # error rate).
    with mpmath.workdps(40):
        x = 2 * mpmath.mpf(rate) ** 2 * interval
        want = -mpmath.expm1(-x) / x
    got = _core.pol_walk(rate, interval)
    assert abs(got - want) <= 2 ** -51 * want and got <= want * (1 + 2 ** -52)


# A small misalignment at a contrast just below 1: the product rounded near 1. Before the fix:
@pytest.mark.parametrize(("misalign", "contrast"), [
    pytest.param(1e-9, 1 - 1e-12, id="contrast-1e-12"),  # 2.7e-8 high
    pytest.param(1e-12, 1 - 1e-9, id="contrast-1e-9"),  # 4.4e-8 low
    pytest.param(1e-20, 1 - 2 ** -52, id="last-ulp"),  # 9.0e-5 low
])
def test_error_of_a_small_misalignment(misalign, contrast):
    # Within 4 ulps and never below by more (a smaller error rate is more key).
    with mpmath.workdps(40):
        want = (1 - (1 - 2 * mpmath.mpf(misalign)) * mpmath.mpf(contrast)) / 2
    got = _core.pol_error(misalign, contrast)
    assert abs(got - want) <= 2 ** -50 * want and got >= want * (1 - 2 ** -50)


def test_contrasts_multiply():
    for m, c1, c2 in [(0.01, 0.9, 0.95), (0.1, 0.5, 0.5), (0.0, 0.99, 0.7)]:
        assert _core.pol_error(_core.pol_error(m, c1), c2) == pytest.approx(
            _core.pol_error(m, c1 * c2), rel=1e-14)


def test_bb84_rate_leak_at_a_tiny_error_rate():
    # h2(1e-17) = 5.79155e-16 (mpmath); the rounding of 1 - e dropped its e/ln 2 part
    # (1.44e-17) and the rate came out positive for a single-photon gain below the leak.
    with mpmath.workdps(50):
        e = mpmath.mpf(1e-17)
        leak = -e * mpmath.log(e, 2) - (1 - e) * mpmath.log1p(-e) / mpmath.log(2)
    q1 = 5.7e-16
    assert q1 < leak
    assert _core.bb84_rate(1.0, 1.0, 1e-17, q1, 0.0, 1.0) == 0.0
    # Just above the leak the rate is the difference, to rounding.
    q1 = 5.9e-16
    assert _core.bb84_rate(1.0, 1.0, 1e-17, q1, 0.0, 1.0) == pytest.approx(float(q1 - leak), rel=1e-12)


def exact_phase(v1, s1_test, s1_key, eps_sec):
    with mpmath.workdps(60):
        v1, s_t, s_k, eps = (mpmath.mpf(x) for x in (v1, s1_test, s1_key, eps_sec))
        b = v1 / s_t
        g = (s_t + s_k) * (1 - b) * b / (s_t * s_k * mpmath.log(2)) * mpmath.log(
            (s_t + s_k) / ((1 - b) * s_t * s_k * b) * 441 / eps**2, 2)
        return min(mpmath.mpf(0.5), b + (mpmath.sqrt(g) if g > 0 else 0))


# s1_test * s1_key overflowing (or eps_sec^2 leaving the normal range) made g 0 or NaN and the
# bound fell to the observed rate b, although a small second count keeps the sampling term large:
# 0.059 in place of 0.5 in the first row, b alone in place of b + 1e-5 in the second.
PHASE_RANGE = [
    pytest.param(1e307, 1.7e308, 10.0, 1e-10, id="product-overflow-capped"),
    pytest.param(1e298, 1e300, 1e10, 1e-10, id="product-overflow"),
    pytest.param(1e150, 1e160, 1e160, 1e-10, id="product-overflow-no-sampling-term"),
    pytest.param(1e150, 1e160, 1e20, 1e-10, id="product-overflow-mid"),
    pytest.param(5.0, 1e3, 1e6, 1e-160, id="eps-squared-subnormal"),
    pytest.param(5.0, 1e3, 1e6, 1e-200, id="eps-squared-zero"),
    pytest.param(1e100, 1e300, 1e300, 5e-324, id="everything-extreme"),
]


@pytest.mark.parametrize(("v1", "s1_test", "s1_key", "eps_sec"), PHASE_RANGE)
def test_bb84_phase_beyond_the_product_range(v1, s1_test, s1_key, eps_sec):
    got = _core.bb84_phase(v1, s1_test, s1_key, eps_sec)
    exact = exact_phase(v1, s1_test, s1_key, eps_sec)
    assert abs(got - exact) <= 1e-14 * exact


def test_bb84_phase_ordinary_counts_keep_the_plain_form():
    v1, s_t, s_k, eps = 50.0, 1e4, 1e6, 1e-10
    b = v1 / s_t
    g = (s_t + s_k) * (1 - b) * b / (s_t * s_k * math.log(2)) * math.log2(
        (s_t + s_k) / ((1 - b) * s_t * s_k * b) * 441 / (eps * eps))
    assert _core.bb84_phase(v1, s_t, s_k, eps) == b + math.sqrt(g)
