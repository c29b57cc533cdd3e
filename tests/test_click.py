"""click: background light and click-probability models (bg_floor, bg_raman, bg_rayleigh,
bg_thermal, click_prob, interfere).

References are recomputed here from the physics in mpmath or NumPy: Poisson click statistics of
coherent light, Bose-Einstein statistics of M chaotic modes (P(no photon) = (1 + n)^-M for a mean
n per mode), and the delay-line interferometer as the field sum / difference of two half-amplitude
arms.
"""

import math
import re

import mpmath
import numpy as np
import pytest

from helpers import INF, NAN, raises
from ombrel import _core

LN2 = math.log(2)


@pytest.fixture(autouse=True)
def forty_digits():
    # The references use 40 digits; set per test so that other test modules keep mpmath's
    # default precision.
    with mpmath.workdps(40):
        yield

POL_TAIL = " or 1 for an occupancy stated on one polarisation; the share reaching one detector is `split`"
CERTAIN = (" fires the gate with probability 1 and carries no signal: lower the flux, the passband"
           " or the gate")


# ---- validation: messages and order -----------------------------------------------------------

FLOOR = dict(dark=0.01, flux=[0.1, 0.2], eta=0.5)
RAMAN = dict(occupancy=1e-3, passband=1e10, gate=1e-9, pol=2, split=0.5)
RAYLEIGH = dict(photons=0.1, period=1e-9, gate=5e-10, split=0.5)
THERMAL = dict(occupancy=1e-3, passband=1e10, gate=1e-9, pol=2, split=0.5, eta=0.2, dark=1e-5)
CLICK = dict(re=0.3, im=-0.2, eta=0.5, dark=1e-4)
INTERFERE = dict(re_now=0.5, im_now=0.1, re_old=-0.2, im_old=0.4, vis=0.9)

BAD = [
    # bg_floor: dark, eta, the entries in order, then their sum
    pytest.param(_core.bg_floor, FLOOR, dict(dark=1.0, eta=0.0), "dark must be in [0, 1), got 1",
                 id="floor-dark-first"),
    pytest.param(_core.bg_floor, FLOOR, dict(eta=0.0, flux=[-1.0]), "eta must be in (0, 1], got 0",
                 id="floor-eta-before-flux"),
    pytest.param(_core.bg_floor, FLOOR, dict(flux=[1.0, -0.5, NAN]), "flux[1] must be >= 0, got -0.5",
                 id="floor-second-entry"),
    pytest.param(_core.bg_floor, FLOOR, dict(flux=[1.0, 2.0, INF]), "flux[2] must be >= 0, got inf",
                 id="floor-third-entry-inf"),
    pytest.param(_core.bg_floor, FLOOR, dict(flux=(NAN,)), "flux[0] must be >= 0, got NaN",
                 id="floor-nan-entry"),
    pytest.param(_core.bg_floor, FLOOR, dict(flux=[1e308, 1e308]),
                 "the summed flux must be finite, got inf", id="floor-sum-overflow"),
    pytest.param(_core.bg_floor, FLOOR, dict(dark=0.0, flux=[20.0, 20.0], eta=1.0),
                 "a flux of 4e1 photons at eta = 1" + CERTAIN, id="floor-certain"),
    pytest.param(_core.bg_floor, FLOOR, dict(dark=0.0, flux=[200.0], eta=0.25),
                 "a flux of 2e2 photons at eta = 0.25" + CERTAIN, id="floor-certain-eta"),
    # bg_raman: occupancy, passband, gate, split, then pol
    pytest.param(_core.bg_raman, RAMAN, dict(occupancy=-1e-9, passband=0.0),
                 "occupancy must be >= 0, got -0.000000001", id="raman-occupancy"),
    pytest.param(_core.bg_raman, RAMAN, dict(passband=0.0, gate=-1.0), "passband must be > 0, got 0",
                 id="raman-zero-passband"),
    pytest.param(_core.bg_raman, RAMAN, dict(gate=INF), "gate must be > 0, got inf", id="raman-gate"),
    pytest.param(_core.bg_raman, RAMAN, dict(split=1.5, pol=3), "split must be in [0, 1], got 1.5",
                 id="raman-split-before-pol"),
    pytest.param(_core.bg_raman, RAMAN, dict(occupancy=1e300, passband=1e10, gate=1.0),
                 "an occupancy of 1e300 over 2e10 modes overflows f64: lower the occupancy, passband"
                 " or gate", id="raman-overflow"),
    # bg_rayleigh: photons, period, gate, split, then gate <= period
    pytest.param(_core.bg_rayleigh, RAYLEIGH, dict(photons=NAN, period=0.0),
                 "photons must be >= 0, got NaN", id="rayleigh-photons"),
    pytest.param(_core.bg_rayleigh, RAYLEIGH, dict(period=-0.0, gate=0.0), "period must be > 0, got -0",
                 id="rayleigh-period"),
    pytest.param(_core.bg_rayleigh, RAYLEIGH, dict(gate=0.0, split=2.0), "gate must be > 0, got 0",
                 id="rayleigh-gate"),
    pytest.param(_core.bg_rayleigh, RAYLEIGH, dict(split=-0.1, gate=1.0), "split must be in [0, 1], got -0.1",
                 id="rayleigh-split-before-width"),
    pytest.param(_core.bg_rayleigh, RAYLEIGH, dict(gate=2e-9),
                 "gate 0.000000002 must not exceed the symbol period 0.000000001: a wider gate counts"
                 " the neighbouring slot's photons twice; shorten the gate", id="rayleigh-wide-gate"),
    pytest.param(_core.bg_rayleigh, RAYLEIGH, dict(gate=math.nextafter(1e-9, 1.0)),
                 "gate 0.0000000010000000000000003 must not exceed the symbol period 0.000000001: a"
                 " wider gate counts the neighbouring slot's photons twice; shorten the gate",
                 id="rayleigh-gate-one-ulp-wide"),
    # bg_thermal: occupancy, passband, gate, split, eta, dark, then pol
    pytest.param(_core.bg_thermal, THERMAL, dict(occupancy=-1.0, passband=-1.0),
                 "occupancy must be >= 0, got -1", id="thermal-occupancy"),
    pytest.param(_core.bg_thermal, THERMAL, dict(passband=NAN, gate=0.0), "passband must be > 0, got NaN",
                 id="thermal-passband"),
    pytest.param(_core.bg_thermal, THERMAL, dict(gate=-1e-9, split=2.0), "gate must be > 0, got -0.000000001",
                 id="thermal-gate"),
    pytest.param(_core.bg_thermal, THERMAL, dict(split=NAN, eta=0.0), "split must be in [0, 1], got NaN",
                 id="thermal-split"),
    pytest.param(_core.bg_thermal, THERMAL, dict(eta=1.5, dark=1.0), "eta must be in (0, 1], got 1.5",
                 id="thermal-eta"),
    pytest.param(_core.bg_thermal, THERMAL, dict(dark=1.0, pol=0), "dark must be in [0, 1), got 1",
                 id="thermal-dark-before-pol"),
    # M = 1e12 * 1e-9 * 2, a mean of 1 per mode: p = 1 - 2^-2000 rounds to 1.
    pytest.param(_core.bg_thermal, THERMAL, dict(occupancy=1.0, passband=1e12, pol=2, split=1.0, eta=1.0,
                                                  dark=0.0),
                 "an occupancy of 1e0 over 2.0000000000000002e3 chaotic modes at eta = 1" + CERTAIN,
                 id="thermal-certain"),
    # click_prob: re, im, eta, dark
    pytest.param(_core.click_prob, CLICK, dict(re=INF, im=NAN), "re must be finite, got inf", id="click-re"),
    pytest.param(_core.click_prob, CLICK, dict(im=-INF, eta=0.0), "im must be finite, got -inf", id="click-im"),
    pytest.param(_core.click_prob, CLICK, dict(eta=-0.0, dark=-1.0), "eta must be in (0, 1], got -0",
                 id="click-eta"),
    pytest.param(_core.click_prob, CLICK, dict(dark=-1e-7), "dark must be in [0, 1), got -0.0000001",
                 id="click-dark"),
    # interfere: the four amplitudes in order, then vis
    pytest.param(_core.interfere, INTERFERE, dict(re_now=NAN, im_now=INF), "re_now must be finite, got NaN",
                 id="interfere-re-now"),
    pytest.param(_core.interfere, INTERFERE, dict(im_now=INF, re_old=NAN), "im_now must be finite, got inf",
                 id="interfere-im-now"),
    pytest.param(_core.interfere, INTERFERE, dict(re_old=-INF, im_old=NAN), "re_old must be finite, got -inf",
                 id="interfere-re-old"),
    pytest.param(_core.interfere, INTERFERE, dict(im_old=NAN, vis=2.0), "im_old must be finite, got NaN",
                 id="interfere-im-old"),
    pytest.param(_core.interfere, INTERFERE, dict(vis=1.0000000000000002),
                 "vis must be in [0, 1], got 1.0000000000000002", id="interfere-vis"),
    pytest.param(_core.interfere, INTERFERE, dict(re_now=1e155, im_now=0.0, re_old=0.0, im_old=-2.5e-7),
                 "the flux of (1e155, 0e0) and (0e0, -2.5e-7) overflows f64: |alpha|^2 has no"
                 " representation at these amplitudes, and the destructive port would come back"
                 " inf - inf = NaN", id="interfere-overflow"),
    # Regression: U = 2 (0.75e154)^2 = 1.125e308 is finite but the constructive port 2U is not; an
    # inf port used to come back as a result.
    pytest.param(_core.interfere, INTERFERE, dict(re_now=1.5e154, im_now=0.0, re_old=1.5e154, im_old=0.0,
                                                  vis=1.0),
                 "the flux of (1.5e154, 0e0) and (1.5e154, 0e0) overflows"
                 " f64: |alpha|^2 has no representation at these amplitudes, and the destructive port"
                 " would come back inf - inf = NaN", id="interfere-constructive-overflow"),
]


@pytest.mark.parametrize(("fn", "base", "change", "message"), BAD)
def test_rejects(fn, base, change, message):
    with raises(ValueError, message):
        fn(**{**base, **change})


POL = [pytest.param(_core.bg_raman, RAMAN, id="raman"), pytest.param(_core.bg_thermal, THERMAL, id="thermal")]


@pytest.mark.parametrize("pol", [0, 3, 4294967295])
@pytest.mark.parametrize(("fn", "base"), POL)
def test_pol_refused_after_float_tests(fn, base, pol):
    with pytest.raises(ValueError) as info:
        fn(**{**base, "pol": pol})
    text = str(info.value)
    assert text.startswith(f"pol must be 1 or 2, got {pol}: pass 2 for an unpolarised background (")
    assert "Eq. (6)" in text and text.endswith(")" + POL_TAIL)
    # A float failure is reported first.
    with raises(ValueError, "gate must be > 0, got 0"):
        fn(**{**base, "pol": pol, "gate": 0.0})


CONVERSION = [
    pytest.param(_core.bg_raman, RAMAN, dict(pol=2.0), TypeError, id="pol-float"),
    pytest.param(_core.bg_thermal, THERMAL, dict(pol=-1), OverflowError, id="pol-negative"),
    pytest.param(_core.bg_raman, RAMAN, dict(pol=2**32), OverflowError, id="pol-too-wide"),
    pytest.param(_core.bg_floor, FLOOR, dict(flux="0.1"), TypeError, id="flux-str"),
    pytest.param(_core.bg_floor, FLOOR, dict(flux=0.1), TypeError, id="flux-scalar"),
    pytest.param(_core.click_prob, CLICK, dict(re="0.3"), TypeError, id="re-str"),
]


@pytest.mark.parametrize(("fn", "base", "change", "exc"), CONVERSION)
def test_conversion_errors(fn, base, change, exc):
    with pytest.raises(exc):
        fn(**{**base, **change})


# ---- bg_floor ------------------------------------------------------------------------------------


@pytest.mark.parametrize("flux", [[], (), np.zeros(0)], ids=["list", "tuple", "array"])
@pytest.mark.parametrize("dark", [0.0, 1e-6, 0.3])
def test_floor_empty_flux_is_dark_floor(flux, dark):
    # Exactly dark, or above it by the rounding of 1 - dark (half an ulp of 1) where the literal
    # 1 - (1 - dark) still keeps ten bits.
    assert dark <= _core.bg_floor(dark, flux, 0.7) <= dark + 2 ** -53


@pytest.mark.parametrize("dark", [0.0, 1e-7, 0.02])
@pytest.mark.parametrize("flux", [[1e-6], [0.1, 0.2, 0.3], [5.0, 1e-3], np.array([1e-9, 2e-9])])
@pytest.mark.parametrize("eta", [1e-3, 0.25, 1.0])
def test_floor_poisson_rule(dark, flux, eta):
    # 1 - P(no dark count) P(no background click), Poisson with mean eta * sum(flux).
    total = mpmath.fsum(mpmath.mpf(float(f)) for f in flux)
    want = 1 - (1 - mpmath.mpf(dark)) * mpmath.exp(-mpmath.mpf(eta) * total)
    # exp and the product round once each, and 1 - (...) turns their relative error into an
    # absolute one of about an ulp of 1.
    assert _core.bg_floor(dark, flux, eta) == pytest.approx(float(want), rel=1e-15, abs=5e-16)


def test_floor_certain_click_threshold():
    # exp(-x) drops below half an ulp of 1 (2^-54) at x = 54 ln 2 ~ 37.43: from there on the
    # probability rounds to 1 and is refused; a little below it is the largest double under 1.
    assert _core.bg_floor(0.0, [37.4], 1.0) == math.nextafter(1.0, 0.0)
    for x in (54 * LN2, 37.5, 700.0, 1e300):
        with pytest.raises(ValueError, match=re.escape(CERTAIN) + "$"):
            _core.bg_floor(0.0, [x], 1.0)


def test_floor_matches_click_prob_of_the_same_mean():
    # A background of mean n photons clicks like a coherent pulse with |alpha|^2 = n.
    for n in (1e-4, 0.5, 3.0):
        assert _core.bg_floor(1e-3, [n], 0.4) == pytest.approx(
            _core.click_prob(math.sqrt(n), 0.0, 0.4, 1e-3), rel=1e-15)


# ---- bg_raman / bg_rayleigh ----------------------------------------------------------------------


@pytest.mark.parametrize("occupancy", [0.0, 1e-9, 3e-4])
@pytest.mark.parametrize(("passband", "gate"), [(12.5e9, 1e-9), (1e8, 2.5e-10), (1.0, 1.0)])
@pytest.mark.parametrize("pol", [1, 2])
@pytest.mark.parametrize("split", [0.0, 0.5, 1.0])
def test_raman_flux_and_modes(occupancy, passband, gate, pol, split):
    flux, m = _core.bg_raman(occupancy, passband, gate, pol, split)
    want_m = mpmath.mpf(passband) * mpmath.mpf(gate) * pol
    assert m == pytest.approx(float(want_m), rel=3e-16)
    assert flux == pytest.approx(float(split * occupancy * want_m), rel=5e-16, abs=0)
    if split == 0.0:
        assert flux == 0.0 and m > 0  # nothing reaches the detector, the modes stay


def test_raman_unpolarised_doubles_both():
    one = _core.bg_raman(2e-5, 1e10, 1e-9, 1, 0.5)
    two = _core.bg_raman(2e-5, 1e10, 1e-9, 2, 0.5)
    assert two == (2 * one[0], 2 * one[1])


@pytest.mark.parametrize(("photons", "period"), [(0.0, 1e-9), (1e-3, 1e-9), (2.5, 4e-10), (7.0, 1.0)])
@pytest.mark.parametrize("split", [0.0, 0.5, 1.0])
def test_rayleigh_full_gate_gives_photons_split(photons, period, split):
    assert _core.bg_rayleigh(photons, period, period, split) == photons * split


@pytest.mark.parametrize("share", [1e-6, 0.1, 0.5, 0.999])
def test_rayleigh_scales_with_gate_share(share):
    period = 8e-10
    got = _core.bg_rayleigh(0.04, period, share * period, 0.5)
    assert got == pytest.approx(0.04 * share * 0.5, rel=4e-16)


# ---- bg_thermal ----------------------------------------------------------------------------------


def mp_thermal(occupancy, m, split, eta, dark):
    n = mpmath.mpf(split) * mpmath.mpf(eta) * mpmath.mpf(occupancy)
    return 1 - (1 - mpmath.mpf(dark)) * (1 + n) ** (-mpmath.mpf(m))


@pytest.mark.parametrize("occupancy", [0.0, 1e-7, 1e-3, 0.2])
@pytest.mark.parametrize(("passband", "gate", "pol"), [(12.5e9, 1e-9, 2), (1e9, 1e-10, 1), (1e6, 1e-9, 2)])
@pytest.mark.parametrize(("split", "eta", "dark"), [(0.5, 0.2, 1e-5), (1.0, 1.0, 0.0), (0.5, 1e-3, 0.01)])
def test_thermal_against_bose_einstein(occupancy, passband, gate, pol, split, eta, dark):
    got = _core.bg_thermal(occupancy, passband, gate, pol, split, eta, dark)
    m = _core.bg_raman(occupancy, passband, gate, pol, split)[1]
    # 1 + n rounds once, and the power multiplies that relative error by M; 1 - (...) turns it
    # into an absolute error of about M ulps of 1.
    want = float(mp_thermal(occupancy, m, split, eta, dark))
    assert got == pytest.approx(want, rel=1e-15, abs=(m + 4) * 2.3e-16)
    if occupancy == 0.0:
        assert dark <= got <= dark + 2 ** -53


@pytest.mark.parametrize("mean", [1e-4, 0.05, 1.0, 5.0])
@pytest.mark.parametrize(("eta", "dark"), [(1.0, 0.0), (0.3, 1e-4)])
def test_thermal_below_floor_and_approaches_it(mean, eta, dark):
    # Chaotic light bunches, so at one mean photon number it clicks less often than Poisson light;
    # spread over M -> infinity modes it becomes Poisson.
    floor = _core.bg_floor(dark, [mean], eta)
    gaps = []
    for m in (0.5, 1.0, 10.0, 1e3, 1e5):
        occupancy = mean / m  # split = 1, pol = 1, passband * gate = m
        p = _core.bg_thermal(occupancy, m, 1.0, 1, 1.0, eta, dark)
        slack = (m + 4) * 2.3e-16  # rounding of 1 + n raised to the M-th power
        assert p <= floor + slack
        gaps.append((floor - p, slack))
    assert all(b <= a + sa + sb for (a, sa), (b, sb) in zip(gaps, gaps[1:]))
    # The gap falls like (eta mean)^2 / (2 M) once the mean per mode is small.
    assert gaps[-1][0] <= (eta * mean) ** 2 / 1e5 + gaps[-1][1]


# ---- click_prob ----------------------------------------------------------------------------------


@pytest.mark.parametrize("dark", [0.0, 1e-6, 0.5])
def test_click_prob_vacuum_is_dark_floor(dark):
    assert dark <= _core.click_prob(0.0, -0.0, 0.9, dark) <= dark + 2 ** -53


@pytest.mark.parametrize(("re_", "im"), [(1e200, 0.0), (0.0, -1e200), (1e160, 1e160), (1.3e154, 0.0)])
def test_click_prob_huge_amplitude_is_one(re_, im):
    assert _core.click_prob(re_, im, 1e-3, 0.2) == 1.0


def test_click_prob_against_numpy():
    rng = np.random.default_rng(7)
    for re_, im, eta, dark in zip(rng.normal(0, 2, 200), rng.normal(0, 2, 200), rng.uniform(0.01, 1, 200),
                                  rng.uniform(0, 0.1, 200)):
        want = -np.expm1(np.log1p(-dark) - eta * abs(complex(re_, im)) ** 2)
        assert _core.click_prob(re_, im, eta, dark) == pytest.approx(want, rel=2e-15, abs=1e-17)


# ---- rare clicks: 1 - (1 - dark) e^-n where n is small -------------------------------------------


def mp_click(n, dark):
    with mpmath.workdps(40):
        n = mpmath.mpf(n)
        return mpmath.mpf(dark) * mpmath.exp(-n) - mpmath.expm1(-n)


# The literal difference kept only the digits of the light's part above 1e-16. Before the fix:
RARE = [
    pytest.param(lambda: _core.bg_floor(0.0, [1e-17], 1.0), (1e-17, 0.0), id="floor-1e-17"),  # 0
    pytest.param(lambda: _core.bg_floor(0.0, [1e-10], 1e-3), (1e-13, 0.0), id="floor-1e-13"),  # 5e-4 low
    pytest.param(lambda: _core.bg_floor(1e-9, [2e-12], 0.5), (1e-12, 1e-9), id="floor-dark"),  # 5e-9 high
    pytest.param(lambda: _core.click_prob(1e-5, 0.0, 1.0, 0.0), (1e-10, 0.0), id="click-1e-10"),  # 8e-9 high
    pytest.param(lambda: _core.click_prob(3e-9, -4e-9, 0.5, 0.0), (1.25e-17, 0.0), id="click-0"),  # 0
]


@pytest.mark.parametrize(("call", "want"), RARE)
def test_rare_clicks_keep_their_digits(call, want):
    # Within 4 ulps, and never below by more (a smaller noise click is the unsafe side).
    p = mp_click(*want)
    got = call()
    assert abs(got - p) <= 2 ** -50 * p and got >= p * (1 - 2 ** -50)


@pytest.mark.parametrize(("occupancy", "passband"), [
    pytest.param(1e-12, 1e12, id="weak"),  # 1.1e-4 high
    pytest.param(1e-17, 1e12, id="below-rounding"),  # 0
    pytest.param(3e-15, 1e15, id="many-modes"),  # 7.5e-2 low
])
def test_thermal_background_of_weak_occupancy(occupancy, passband):
    # (1 + n)^-M = exp(-M log1p(n)): within 4 ulps of the Bose-Einstein value and never below it
    # by more.
    got = _core.bg_thermal(occupancy, passband, 1e-9, 1, 1.0, 1.0, 0.0)
    with mpmath.workdps(40):
        m = mpmath.mpf(passband) * mpmath.mpf(1e-9)
        want = -mpmath.expm1(-m * mpmath.log1p(mpmath.mpf(occupancy)))
    assert abs(got - want) <= 2 ** -50 * want and got >= want * (1 - 2 ** -50)


# ---- interfere -----------------------------------------------------------------------------------


def test_interfere_against_field_sum():
    rng = np.random.default_rng(11)
    for _ in range(300):
        now = complex(*rng.normal(0, 3, 2))
        old = complex(*rng.normal(0, 3, 2))
        vis = rng.uniform(0, 1)
        a, b = now / 2, old / 2
        plus = abs(a + b) ** 2
        minus = abs(a - b) ** 2
        mean = (plus + minus) / 2
        want = (mean + vis * (plus - minus) / 2, mean - vis * (plus - minus) / 2)
        got = _core.interfere(now.real, now.imag, old.real, old.imag, vis)
        scale = abs(a) ** 2 + abs(b) ** 2
        assert got[0] == pytest.approx(want[0], abs=1e-14 * scale)
        assert got[1] == pytest.approx(want[1], abs=1e-14 * scale)
        # The ports together carry half the two pulses' flux, whatever the visibility.
        assert got[0] + got[1] == pytest.approx((abs(now) ** 2 + abs(old) ** 2) / 2, rel=1e-15)


@pytest.mark.parametrize("amp", [(0.3, -0.7, 1.1, 0.2), (2.0, 0.0, 0.0, 0.0), (1e150, 1e150, -1e150, 1e-150)])
def test_interfere_no_visibility_gives_equal_ports(amp):
    plus, minus = _core.interfere(*amp, 0.0)
    assert plus == minus


@pytest.mark.parametrize("amp", [(1.0, 2.0), (0.1, -0.3), (3e-160, 1e-160), (1e150, -7e149), (math.pi, math.e)])
def test_interfere_equal_pulses_dark_destructive_port(amp):
    plus, minus = _core.interfere(amp[0], amp[1], amp[0], amp[1], 1.0)
    total = amp[0] ** 2 + amp[1] ** 2
    assert plus == pytest.approx(total, rel=1e-15)
    assert abs(minus) <= 4 * math.ulp(total)  # a few ulps of either sign


def test_interfere_opposite_pulses_swap_ports():
    plus, minus = _core.interfere(0.8, 0.0, -0.8, 0.0, 1.0)
    assert plus == 0.0 and minus == pytest.approx(0.64, rel=1e-15)
