"""relay: the interference optics of a relay that mixes two weak coherent pulses on a balanced
beam splitter and watches both outputs with threshold detectors (relay_ports, relay_counts,
relay_error, mode_overlap, hom_visibility).

Independent models: the output ports from complex field amplitudes split into a shared and an
orthogonal mode, the click probability as binomial thinning of a Poisson photon number, the mode
overlap by numerical integration of Gaussian envelopes, and the Hong-Ou-Mandel visibility from
the phase-averaged coincidence rate of two independent coherent sources.
"""

import itertools
import math
import re

import numpy as np
import pytest
from scipy.stats import poisson

from helpers import INF, NAN
from ombrel import _core

FWHM_PER_SIGMA = math.sqrt(8 * math.log(2))


# ---- independent models ------------------------------------------------------------------------

def ports_from_fields(mu_a, mu_b, delta, contrast):
    """Port intensities of |E_a e^{i delta} + E_b|^2 / 2 and |E_a e^{i delta} - E_b|^2 / 2, with
    b's mode written as contrast * (a's mode) + sqrt(1 - contrast^2) * (an orthogonal mode)."""
    e_a = math.sqrt(mu_a) * np.exp(1j * delta)
    e_b = math.sqrt(mu_b)
    shared_b, other_b = contrast * e_b, math.sqrt(1 - contrast**2) * e_b
    c = abs(e_a + shared_b) ** 2 / 2 + abs(other_b) ** 2 / 2
    d = abs(e_a - shared_b) ** 2 / 2 + abs(other_b) ** 2 / 2
    return c, d


def click_from_photons(mu, eta, dark):
    """1 - P(no click): each of a Poisson number of photons is lost with 1 - eta, and no dark
    count happens."""
    k = np.arange(0, 400)
    no_click = np.sum(poisson.pmf(k, mu) * (1 - eta) ** k) * (1 - dark)
    return 1 - no_click


def overlap_by_integration(fwhm_a, fwhm_b, offset):
    """|integral psi_a psi_b dt|^2 for unit-norm amplitudes whose intensities are Gaussians."""
    sa, sb = fwhm_a / FWHM_PER_SIGMA, fwhm_b / FWHM_PER_SIGMA
    span = 12 * max(sa, sb) + abs(offset)
    t = np.linspace(-span, span, 400001)
    psi_a = (2 * math.pi * sa**2) ** -0.25 * np.exp(-t**2 / (4 * sa**2))
    psi_b = (2 * math.pi * sb**2) ** -0.25 * np.exp(-(t - offset) ** 2 / (4 * sb**2))
    return np.trapezoid(psi_a * psi_b, t) ** 2


def hom_from_coincidences(overlap, mu_a, mu_b):
    """1 - C(overlapping)/C(distinguishable) of the weak-flux coincidence rate <I_c I_d>,
    averaged over the random relative phase of two independent lasers."""
    phases = np.linspace(0, 2 * math.pi, 4096, endpoint=False)
    contrast = math.sqrt(overlap)
    c, d = ports_from_fields(mu_a, mu_b, phases, contrast)
    c0, d0 = ports_from_fields(mu_a, mu_b, phases, 0.0)
    return 1 - np.mean(c * d) / np.mean(c0 * d0)


# ---- validation ----------------------------------------------------------------------------

BAD = [
    pytest.param("relay_ports", dict(mu_a=0.0, mu_b=-1.0), "mu_a must be > 0, got 0",
                 id="ports-mu-a-first"),
    pytest.param("relay_ports", dict(mu_b=INF), "mu_b must be > 0, got inf", id="ports-mu-b"),
    pytest.param("relay_ports", dict(delta=INF, contrast=2.0), "delta must be finite, got inf",
                 id="ports-delta-before-contrast"),
    pytest.param("relay_ports", dict(delta=NAN), "delta must be finite, got NaN",
                 id="ports-delta-nan"),
    pytest.param("relay_ports", dict(contrast=1.5), "contrast must be in [0, 1], got 1.5",
                 id="ports-contrast"),
    pytest.param("relay_counts", dict(mu_c=-0.1, mu_d=NAN), "mu_c must be >= 0, got -0.1",
                 id="counts-mu-c-first"),
    pytest.param("relay_counts", dict(mu_d=INF), "mu_d must be >= 0, got inf", id="counts-mu-d"),
    pytest.param("relay_counts", dict(eta=0.0, dark=1.0), "eta must be in (0, 1], got 0",
                 id="counts-eta-before-dark"),
    pytest.param("relay_counts", dict(dark=1.0), "dark must be in [0, 1), got 1",
                 id="counts-dark-one"),
    pytest.param("relay_error", dict(mu_a=-1.0, eta=0.0), "mu_a must be > 0, got -1",
                 id="error-ports-first"),
    pytest.param("relay_error", dict(contrast=NAN, eta=2.0), "contrast must be in [0, 1], got NaN",
                 id="error-contrast-before-eta"),
    pytest.param("relay_error", dict(eta=1.5, dark=-1.0), "eta must be in (0, 1], got 1.5",
                 id="error-eta-before-dark"),
    pytest.param("relay_error", dict(dark=1.0), "dark must be in [0, 1), got 1",
                 id="error-dark-one"),
    pytest.param("mode_overlap", dict(fwhm_a=0.0, fwhm_b=0.0), "fwhm_a must be > 0, got 0",
                 id="overlap-fwhm-a-first"),
    pytest.param("mode_overlap", dict(fwhm_b=-0.0), "fwhm_b must be > 0, got -0",
                 id="overlap-fwhm-b"),
    pytest.param("mode_overlap", dict(offset=-INF), "offset must be finite, got -inf",
                 id="overlap-offset"),
    pytest.param("hom_visibility", dict(overlap=1.0000000000000002, mu_a=0.0),
                 "overlap must be in [0, 1], got 1.0000000000000002", id="hom-overlap-first"),
    pytest.param("hom_visibility", dict(mu_a=0.0, mu_b=0.0), "mu_a must be > 0, got 0",
                 id="hom-mu-a-before-mu-b"),
    pytest.param("hom_visibility", dict(mu_b=NAN), "mu_b must be > 0, got NaN", id="hom-mu-b"),
]

DEFAULTS = {
    "relay_ports": dict(mu_a=0.3, mu_b=0.2, delta=0.7, contrast=0.9),
    "relay_counts": dict(mu_c=0.3, mu_d=0.1, eta=0.5, dark=1e-5),
    "relay_error": dict(mu_a=0.3, mu_b=0.2, contrast=0.9, eta=0.5, dark=1e-6),
    "mode_overlap": dict(fwhm_a=2.0, fwhm_b=3.0, offset=0.5),
    "hom_visibility": dict(overlap=0.8, mu_a=0.3, mu_b=0.1),
}


@pytest.mark.parametrize(("name", "kwargs", "message"), BAD)
def test_rejects(name, kwargs, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        getattr(_core, name)(**{**DEFAULTS[name], **kwargs})


# ---- exact values --------------------------------------------------------------------------

EXACT = [
    pytest.param("relay_ports", (0.3, 0.2, 0.7, 0.9), (0.4186125783341085, 0.08138742166589155),
                 id="ports"),
    pytest.param("relay_counts", (0.0, 0.0, 0.5, 0.0), (0.0, 0.0), id="counts-dark"),
    pytest.param("relay_counts", (0.3, 0.1, 0.5, 1e-5),
                 (0.17449052446217578, 0.0067950969930308065), id="counts"),
    pytest.param("relay_error", (0.3, 0.2, 0.9, 0.5, 1e-6), 0.05314049177732495, id="error"),
    # Perfect contrast and equal intensities leave port d empty.
    pytest.param("relay_error", (0.3, 0.3, 1.0, 0.5, 0.0), 0.0, id="error-dark-port-empty"),
    pytest.param("relay_error", (0.3, 0.3, 1.0, 1.0, 0.0), 0.0, id="error-dark-port-empty-eta1"),
    pytest.param("mode_overlap", (1.0, 1.0, 0.0), 1.0, id="overlap-identical"),
    pytest.param("mode_overlap", (2.0, 3.0, 0.5), 0.8751484747746199, id="overlap"),
    pytest.param("mode_overlap", (2.0, 3.0, -0.5), 0.8751484747746199, id="overlap-mirrored"),
    pytest.param("hom_visibility", (1.0, 0.2, 0.2), 0.5, id="hom-ceiling"),
    pytest.param("hom_visibility", (0.8, 0.3, 0.1), 0.29999999999999993, id="hom"),
    pytest.param("hom_visibility", (0.0, 0.3, 0.1), 0.0, id="hom-orthogonal"),
]


@pytest.mark.parametrize(("name", "args", "want"), EXACT)
def test_exact_values(name, args, want):
    assert getattr(_core, name)(*args) == want


def test_weak_flux_error_without_clicks_is_even():
    # Both detectors silent for certain: eta*mu underflows to 0 on both ports, no single click can
    # happen, and the answer is the coin flip 0.5.
    assert _core.relay_error(5e-324, 5e-324, 1.0, 1e-300, 0.0) == 0.5
    # Port c still fires with the tiny probability 2e-310 and port d receives nothing: every
    # single click is right, the error rate is 0 (not the coin flip).
    assert _core.relay_error(1e-300, 1e-300, 1.0, 1e-10, 0.0) == 0.0


# ---- against the independent models -------------------------------------------------------

PORT_CASES = list(itertools.product([0.01, 0.3, 2.0], [0.05, 0.5], [0.0, 0.7, math.pi / 2, 3.0,
                                                                     -2.0], [0.0, 0.6, 1.0]))


@pytest.mark.parametrize(("mu_a", "mu_b", "delta", "contrast"), PORT_CASES)
def test_ports_match_field_model(mu_a, mu_b, delta, contrast):
    c, d = _core.relay_ports(mu_a, mu_b, delta, contrast)
    want = ports_from_fields(mu_a, mu_b, delta, contrast)
    assert (c, d) == pytest.approx(want, rel=1e-12, abs=1e-15)
    assert c + d == pytest.approx(mu_a + mu_b, rel=1e-15)
    # A half-turn of the relative phase swaps the ports.
    assert _core.relay_ports(mu_a, mu_b, delta + math.pi, contrast) == pytest.approx(
        (d, c), rel=1e-12, abs=1e-15)


@pytest.mark.parametrize(("mu_c", "mu_d", "eta", "dark"), [
    (0.0, 0.3, 0.5, 0.0), (0.1, 0.1, 1.0, 1e-6), (3.0, 0.02, 0.2, 1e-3), (20.0, 5.0, 0.9, 0.3),
])
def test_counts_match_photon_model(mu_c, mu_d, eta, dark):
    single, double = _core.relay_counts(mu_c, mu_d, eta, dark)
    pc, pd = click_from_photons(mu_c, eta, dark), click_from_photons(mu_d, eta, dark)
    assert single == pytest.approx(pc * (1 - pd) + pd * (1 - pc), rel=1e-12, abs=1e-15)
    assert double == pytest.approx(pc * pd, rel=1e-12, abs=1e-15)
    # Nothing, one or both: the three outcomes exhaust the gate.
    none = (1 - dark) ** 2 * math.exp(-eta * (mu_c + mu_d))
    assert none + single + double == pytest.approx(1.0, rel=1e-14)
    assert _core.relay_counts(mu_d, mu_c, eta, dark) == pytest.approx((single, double),
                                                                      rel=1e-15)


@pytest.mark.parametrize("contrast", [0.0, 0.5, 0.9, 0.99, 1.0])
@pytest.mark.parametrize("ratio", [1.0, 0.25])
def test_error_in_the_weak_flux_limit(contrast, ratio):
    # At vanishing flux and without dark counts the error is the dark port's share of the light,
    # (1 - visibility)/2 with the fringe visibility contrast * 2 sqrt(mu_a mu_b)/(mu_a + mu_b).
    mu_a, mu_b = 1e-7, 1e-7 * ratio
    fringe = contrast * 2 * math.sqrt(mu_a * mu_b) / (mu_a + mu_b)
    got = _core.relay_error(mu_a, mu_b, contrast, 0.5, 0.0)
    assert got == pytest.approx((1 - fringe) / 2, rel=1e-6, abs=1e-12)


def test_error_grows_with_dark_counts_and_falls_with_contrast():
    darks = [0.0, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2]
    errors = [_core.relay_error(0.1, 0.1, 0.95, 0.5, d) for d in darks]
    assert all(np.diff(errors) > 0)
    # Dark counts alone decide nothing: the error tends to 1/2 as they dominate.
    assert _core.relay_error(1e-9, 1e-9, 0.95, 0.5, 0.5) == pytest.approx(0.5, abs=1e-6)
    contrasts = np.linspace(0.0, 1.0, 21)
    errors = [_core.relay_error(0.1, 0.2, c, 0.5, 1e-6) for c in contrasts]
    assert all(np.diff(errors) < 0)
    assert errors[0] == pytest.approx(0.5, rel=1e-12)  # no interference, no information


@pytest.mark.parametrize(("fwhm_a", "fwhm_b", "offset"), [
    (1.0, 1.0, 0.0), (1.0, 1.0, 0.8), (2.0, 3.0, 0.5), (1.0, 4.0, -2.0), (50e-12, 70e-12, 20e-12),
])
def test_overlap_matches_integration(fwhm_a, fwhm_b, offset):
    want = overlap_by_integration(fwhm_a, fwhm_b, offset)
    assert _core.mode_overlap(fwhm_a, fwhm_b, offset) == pytest.approx(want, rel=1e-9)


def test_overlap_invariants():
    offsets = np.linspace(0.0, 5.0, 51)
    values = [_core.mode_overlap(1.0, 1.5, o) for o in offsets]
    assert all(np.diff(values) < 0) and all(0 < v <= 1 for v in values)
    for a, b, o in itertools.product([0.3, 1.0, 7.0], [0.3, 2.0], [0.0, 0.4, -1.1]):
        v = _core.mode_overlap(a, b, o)
        assert v == _core.mode_overlap(b, a, o) == _core.mode_overlap(a, b, -o)
        assert v == pytest.approx(_core.mode_overlap(3 * a, 3 * b, 3 * o), rel=1e-14)
    # Orthogonal in practice: far apart in time.
    assert _core.mode_overlap(1.0, 1.0, 100.0) == 0.0


@pytest.mark.parametrize(("overlap", "mu_a", "mu_b"), [
    (1.0, 0.1, 0.1), (1.0, 0.3, 0.1), (0.8, 0.3, 0.1), (0.5, 0.02, 0.5), (0.0, 0.2, 0.2),
])
def test_hom_matches_coincidence_model(overlap, mu_a, mu_b):
    want = hom_from_coincidences(overlap, mu_a, mu_b)
    assert _core.hom_visibility(overlap, mu_a, mu_b) == pytest.approx(want, rel=1e-12, abs=1e-15)


def test_hom_ceiling_is_one_half():
    # Independent coherent sources: identical modes reach 1/2, not the 1 of single photons.
    grid = itertools.product(np.linspace(0, 1, 11), [0.01, 0.1, 1.0], [0.01, 0.1, 1.0])
    assert max(_core.hom_visibility(o, a, b) for o, a, b in grid) == 0.5
    assert _core.hom_visibility(_core.mode_overlap(1.0, 1.0, 0.0), 0.4, 0.4) == 0.5
    assert _core.hom_visibility(_core.mode_overlap(1.0, 1.0, 1e3), 0.4, 0.4) == 0.0


# ---- extreme scales ------------------------------------------------------------------------
# Regression: products and squares of valid but extreme intensities or widths left the double
# range (1e-300 squared underflows to 0, 1e300 squared overflows), so identical modes reported
# an overlap of NaN and equal pulses of 1e-300 photons reported two equal ports.

SCALES = [1e-300, 1e-170, 1e150, 1e300]


@pytest.mark.parametrize("scale", SCALES)
def test_overlap_is_scale_free(scale):
    assert _core.mode_overlap(scale, scale, 0.0) == 1.0
    assert _core.mode_overlap(scale, 2 * scale, scale) == pytest.approx(
        _core.mode_overlap(1.0, 2.0, 1.0), rel=1e-14)


@pytest.mark.parametrize("scale", SCALES)
def test_visibility_is_scale_free(scale):
    assert _core.hom_visibility(1.0, scale, scale) == 0.5
    assert _core.hom_visibility(0.8, 3 * scale, scale) == pytest.approx(0.3, rel=1e-14)


@pytest.mark.parametrize("scale", SCALES)
def test_ports_are_scale_free(scale):
    c, d = _core.relay_ports(scale, scale, 0.0, 1.0)
    assert c == pytest.approx(2 * scale, rel=1e-15) and d == 0.0
    c, d = _core.relay_ports(scale, 4 * scale, 0.7, 0.9)
    want = ports_from_fields(1.0, 4.0, 0.7, 0.9)
    assert (c / scale, d / scale) == pytest.approx(want, rel=1e-12)

