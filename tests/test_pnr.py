"""Photon-number-resolving detectors: the Povm builders pnr_tes and pnr_array, the Povm methods,
and the closed forms pnr_confuse, pnr_noclick, pnr_coherent, pnr_distinct and pnr_decoy.

Checked against: validation messages and their order; boundary values; the physics of the
models (columns of every POVM sum to one, loss composes with a perfect detector, coherent light
gives Poisson counts, arrays approach number resolution as the pixel count grows, dark counts
push probability upwards); independent NumPy/SciPy implementations written from the models
(binomial thinning, Poisson background, Gaussian readout, bin occupancy by Stirling numbers);
the detector-decoy bounds of New J. Phys. 11, 045008 (2009); same bytes on one thread and on all.
"""

import functools
import hashlib
import json
import math
import os
import re
import subprocess
import sys
import threading
import time
from fractions import Fraction

import mpmath
import numpy as np
import pytest
from scipy import stats

from helpers import INF, NAN, raises_value as raises
from ombrel import _core


# ---- independent references ----------------------------------------------------------------------
def thinning(c, eta):
    """B[m, n] = P(m of n photons survive a loss of transmittance eta), n, m < c."""
    n = np.arange(c)
    return stats.binom.pmf(n[:, None], n[None, :], eta)


def readout_ref(top, sigma, sat=0.0):
    """C[k, m] = P(report k | m detected): Gaussian noise of width sigma around the response
    r_m, reported by the midpoint thresholds between consecutive responses."""
    n = top + 1
    if sigma == 0:
        return np.eye(n)
    m = np.arange(n, dtype=float)
    r = m if sat == 0 else (1 - np.exp(-m / sat)) * sat
    t = (r[:-1] + r[1:]) / 2
    cdf = np.vstack([stats.norm.cdf((t[:, None] - r[None, :]) / sigma), np.ones((1, n))])
    return np.diff(np.vstack([np.zeros((1, n)), cdf]), axis=0)


def tes_ref(c, eta, background, sigma, sat=0.0):
    """The number-resolving detector: thin by eta, add Poisson(background) counts, let the top
    count absorb c - 1 and above, then read out with Gaussian noise."""
    counts = thinning(c, eta)
    if background > 0:
        noise = stats.poisson.pmf(np.arange(c), background)
        counts = np.stack([np.convolve(counts[:, n], noise)[:c] for n in range(c)], axis=1)
    q = counts.copy()
    q[c - 1] = 1 - q[: c - 1].sum(axis=0)
    return readout_ref(c - 1, sigma, sat) @ q


def stirling2(d, j):
    """Stirling numbers of the second kind by the inclusion-exclusion sum."""
    total = sum((-1) ** i * math.comb(j, i) * (j - i) ** d for i in range(j + 1))
    return total // math.factorial(j)


def array_ref(c, m, eta, dark):
    """P(k of m elements fire | n photons): d ~ Binomial(n, eta) photons survive and land
    uniformly in m bins, occupying exactly j with probability C(m, j) j! S(d, j) / m^d; each of
    the m - j dark elements then fires with probability dark."""
    occ = np.zeros((m + 1, c))
    for d in range(c):
        for j in range(min(d, m) + 1):
            occ[j, d] = float(
                Fraction(math.comb(m, j) * math.factorial(j) * stirling2(d, j), m**d))
    fired = occ @ thinning(c, eta)
    j = np.arange(m + 1)
    darks = stats.binom.pmf(j[:, None] - j[None, :], m - j[None, :], dark)
    return darks @ fired


def poisson_probs(mu, levels):
    return stats.poisson.pmf(np.arange(levels), mu)


# ---- validation ----------------------------------------------------------------------------------
TES_OK = dict(cutoff=4, eta=0.5, background=0.1, sigma=0.2, sat=1.0)
ARRAY_OK = dict(cutoff=4, elements=3, eta=0.5, dark=0.01)
CONFUSE_OK = dict(top=3, sigma=0.5, sat=0.0)
NOCLICK_OK = dict(eta=0.5, dark=0.01, atten=0.5, probs=[0.5, 0.5])
COHERENT_OK = dict(elements=4, eta=0.5, dark=0.01, mu=1.0)
DECOY_OK = dict(eta=1.0, dark=0.01, attens=(1.0, 0.9, 0.6), vacs=(0.3, 0.4, 0.5), cap=1.0)

OK = {
    _core.pnr_tes: TES_OK,
    _core.pnr_array: ARRAY_OK,
    _core.pnr_confuse: CONFUSE_OK,
    _core.pnr_noclick: NOCLICK_OK,
    _core.pnr_coherent: COHERENT_OK,
    _core.pnr_distinct: dict(elements=4, n=2),
    _core.pnr_decoy: DECOY_OK,
}

NOTHING = ": an array of no elements measures nothing"
C0 = ("the first setting reaches c = 1 - atten0*eta = {}, not 0: Proposition 2.1 reads x_0 off "
      "f(0), which needs atten0 = 1 and eta = 1 (got {}). Hand the detector efficiency to the "
      "channel")
ORDER = ("the two probing settings must satisfy 0 < c1 < c2 < 1, got c1 = {} and c2 = {}: "
         "Proposition 2.1 converges along c1 = delta, c2 = sqrt(delta)")
TES, ARR, CONF = _core.pnr_tes, _core.pnr_array, _core.pnr_confuse
NOCL, COH, DIST, DEC = _core.pnr_noclick, _core.pnr_coherent, _core.pnr_distinct, _core.pnr_decoy


def case(func, change, message, name):
    return pytest.param(func, change, message, id=name)


BAD = [
    # pnr_tes: cutoff (through the shape check), eta, background, sigma, sat, in that order.
    case(TES, dict(cutoff=0), "cutoff must be in 1..=512, got 0", "tes-cutoff-0"),
    case(TES, dict(cutoff=513), "cutoff must be in 1..=512, got 513", "tes-cutoff-513"),
    case(TES, dict(eta=0.0), "eta must be in (0, 1], got 0", "tes-eta-0"),
    case(TES, dict(eta=NAN), "eta must be in (0, 1], got NaN", "tes-eta-nan"),
    case(TES, dict(eta=1.5), "eta must be in (0, 1], got 1.5", "tes-eta-big"),
    case(TES, dict(background=-1.0), "background must be >= 0, got -1", "tes-bg"),
    case(TES, dict(background=INF), "background must be >= 0, got inf", "tes-bg-inf"),
    case(TES, dict(sigma=NAN), "sigma must be >= 0, got NaN", "tes-sigma"),
    case(TES, dict(sat=-0.5), "sat must be >= 0, got -0.5", "tes-sat"),
    case(TES, dict(cutoff=0, eta=0.0), "cutoff must be in 1..=512, got 0", "tes-order-cutoff"),
    case(TES, dict(eta=2.0, background=-1.0), "eta must be in (0, 1], got 2", "tes-order-eta"),
    case(TES, dict(background=-1.0, sigma=-1.0, sat=-1.0), "background must be >= 0, got -1",
         "tes-order-bg"),
    case(TES, dict(sigma=-2.0, sat=-1.0), "sigma must be >= 0, got -2", "tes-order-sigma"),
    # pnr_array: elements, the shape, eta, dark.
    case(ARR, dict(elements=0), "elements must be in 1..=4096, got 0" + NOTHING, "array-el-0"),
    case(ARR, dict(elements=4097), "elements must be in 1..=4096, got 4097" + NOTHING,
         "array-el-4097"),
    case(ARR, dict(cutoff=512, elements=4096),
         "4097 outcomes on a cutoff of 512 is 2097664 diagonal entries, past the 2097152 a single "
         "POVM carries", "array-shape"),
    case(ARR, dict(cutoff=513, elements=1), "cutoff must be in 1..=512, got 513", "array-cutoff"),
    case(ARR, dict(eta=-0.1), "eta must be in (0, 1], got -0.1", "array-eta"),
    case(ARR, dict(dark=1.0), "dark must be in [0, 1), got 1", "array-dark-1"),
    case(ARR, dict(dark=-1e-300), "dark must be in [0, 1), got -0." + "0" * 299 + "1",
         "array-dark-negative"),
    case(ARR, dict(cutoff=0, elements=0), "elements must be in 1..=4096, got 0" + NOTHING,
         "array-order-elements"),
    case(ARR, dict(cutoff=0, eta=0.0), "cutoff must be in 1..=512, got 0", "array-order-cutoff"),
    case(ARR, dict(eta=0.0, dark=2.0), "eta must be in (0, 1], got 0", "array-order-eta"),
    # pnr_confuse: top, sigma, sat.
    case(CONF, dict(top=512, sigma=1.0), "top must be below 512, got 512", "confuse-top"),
    case(CONF, dict(top=512, sigma=-1.0), "top must be below 512, got 512", "confuse-order-top"),
    case(CONF, dict(sigma=-1.0, sat=-1.0), "sigma must be >= 0, got -1", "confuse-sigma"),
    case(CONF, dict(sat=NAN), "sat must be >= 0, got NaN", "confuse-sat"),
    # pnr_noclick: eta, dark, atten, then the distribution.
    case(NOCL, dict(eta=0.0, probs=[]), "eta must be in (0, 1], got 0", "noclick-eta"),
    case(NOCL, dict(dark=1.0, atten=0.0), "dark must be in [0, 1), got 1", "noclick-dark"),
    case(NOCL, dict(atten=1.5, probs=[]), "atten must be in (0, 1], got 1.5", "noclick-atten"),
    case(NOCL, dict(probs=[]),
         "probs is empty: a photon-number distribution needs at least the vacuum term",
         "noclick-empty"),
    case(NOCL, dict(probs=[0.5, -0.1, NAN]), "probs[1] is -0.1, which is not a probability",
         "noclick-entry"),
    case(NOCL, dict(probs=[0.7, 0.7]),
         "probs sums to 1.4, which is more than one photon-number distribution's worth",
         "noclick-sum"),
    # pnr_coherent: elements (no advice clause), eta, dark, mu.
    case(COH, dict(elements=0, eta=0.0), "elements must be in 1..=4096, got 0", "coherent-el-0"),
    case(COH, dict(elements=4097), "elements must be in 1..=4096, got 4097", "coherent-el-4097"),
    case(COH, dict(eta=INF), "eta must be in (0, 1], got inf", "coherent-eta"),
    case(COH, dict(dark=NAN, mu=-1.0), "dark must be in [0, 1), got NaN", "coherent-dark"),
    case(COH, dict(mu=-1.0), "mu must be >= 0, got -1", "coherent-mu"),
    case(COH, dict(mu=INF), "mu must be >= 0, got inf", "coherent-mu-inf"),
    # pnr_distinct
    case(DIST, dict(elements=0), "elements must be in 1..=4096, got 0", "distinct-0"),
    case(DIST, dict(elements=4097), "elements must be in 1..=4096, got 4097", "distinct-4097"),
    # pnr_decoy: eta, dark, cap, the attenuations, the no-click values, then the settings.
    case(DEC, dict(eta=0.0, cap=0.0), "eta must be in (0, 1], got 0", "decoy-eta"),
    case(DEC, dict(dark=1.0, cap=0.0), "dark must be in [0, 1), got 1", "decoy-dark"),
    case(DEC, dict(cap=0.0, attens=(0.0, 0.0, 0.0)), "cap must be > 0, got 0", "decoy-cap"),
    case(DEC, dict(attens=(1.5, 0.0, 0.0), vacs=(-1.0, 0.0, 0.0)),
         "atten0 must be in (0, 1], got 1.5", "decoy-atten0"),
    case(DEC, dict(attens=(1.0, 0.0, 0.0)), "atten1 must be in (0, 1], got 0", "decoy-atten1"),
    case(DEC, dict(attens=(1.0, 0.5, NAN)), "atten2 must be in (0, 1], got NaN", "decoy-atten2"),
    case(DEC, dict(vacs=(-1.0, -2.0, -3.0)), "vac0 must be >= 0, got -1", "decoy-vac0"),
    case(DEC, dict(vacs=(0.1, INF, -3.0)), "vac1 must be >= 0, got inf", "decoy-vac1"),
    case(DEC, dict(vacs=(0.1, 0.2, -3.0)), "vac2 must be >= 0, got -3", "decoy-vac2"),
    # 1 - 0.9 in double precision is 0.09999999999999998.
    case(DEC, dict(eta=0.9, attens=(1.0, 0.9, 0.95)), C0.format("0.09999999999999998", "0.9"),
         "decoy-eta-short"),
    case(DEC, dict(attens=(0.5, 0.9, 0.6)), C0.format("0.5", "1"), "decoy-atten0-short"),
    case(DEC, dict(attens=(1.0, 0.6, 0.9)), ORDER.format("0.4", "0.09999999999999998"),
         "decoy-swapped"),
    case(DEC, dict(attens=(1.0, 0.5, 0.5)), ORDER.format("0.5", "0.5"), "decoy-equal"),
    case(DEC, dict(attens=(1.0, 1.0, 0.5)), ORDER.format("0", "0.5"), "decoy-c1-zero"),
    # A subnormal transmittance leaves c2 at 1.
    case(DEC, dict(attens=(1.0, 0.5, 5e-324)), ORDER.format("0.5", "1"), "decoy-c2-one"),
]


@pytest.mark.parametrize(("func", "change", "message"), BAD)
def test_refusals(func, change, message):
    with raises(message):
        func(**{**OK[func], **change})


POVM = _core.pnr_tes(4, 0.5, 0.1, 0.3)

LEVELS = ("probs carries 2 levels but this POVM is defined on 4: a photon-number distribution "
          "must be given on the same truncated space")
NOT_PROB = "probs[{}] is {}, which is not a probability"
TOO_MUCH = "probs sums to {}, which is more than one photon-number distribution's worth"

METHOD_BAD = [
    pytest.param("fold", ([0.5, 0.5],), LEVELS, id="fold-length"),
    pytest.param("fold", ([-1.0, 0.5],), LEVELS, id="fold-length-first"),
    pytest.param("fold", ([0.1, 0.2, -0.1, 0.1],), NOT_PROB.format(2, -0.1), id="fold-negative"),
    pytest.param("fold", ([0.1, NAN, -0.1, 0.1],), NOT_PROB.format(1, "NaN"), id="fold-nan"),
    pytest.param("fold", ([INF, 0.0, 0.0, 0.0],), NOT_PROB.format(0, "inf"), id="fold-inf"),
    pytest.param("fold", ([0.5, 0.5, 0.5, 0.0],), TOO_MUCH.format("1.5"), id="fold-sum"),
    pytest.param("fold", ([1.0, 2e-9, 0.0, 0.0],), TOO_MUCH.format("1.000000002"),
                 id="fold-sum-edge"),
    pytest.param("element", (4,), "outcome 4 is past the 4 this POVM carries", id="element-past"),
    pytest.param("coherent", (-1.0,), "mu must be >= 0, got -1", id="coherent-negative"),
    pytest.param("coherent", (NAN,), "mu must be >= 0, got NaN", id="coherent-nan"),
]


@pytest.mark.parametrize(("method", "args", "message"), METHOD_BAD)
def test_method_refusals(method, args, message):
    with raises(message):
        getattr(POVM, method)(*args)


def test_coherent_refuses_a_lost_tail():
    # The message prints the tail in exponent notation; the tail itself is the Poisson mass
    # above level 3, recomputed here by SciPy.
    pattern = (r"^a coherent state of mu = 10 puts (\d(?:\.\d+)?e-?\d+) of its photon-number mass "
               r"above level 3, past this POVM's cutoff of 4: raise the cutoff$")
    with pytest.raises(ValueError) as info:
        POVM.coherent(10.0)
    found = re.match(pattern, str(info.value))
    assert found, str(info.value)
    assert float(found.group(1)) == pytest.approx(stats.poisson.sf(3, 10.0), rel=1e-12)


# Regression: the tail was 1 - (sum of the kept Poisson mass), whose rounding alone passed
# TAIL_TOL = 1e-15 from mu of about 6: on cutoff 512, mu = 20, 50, 100 and 300 were refused
# ("puts 5.66e-15 ... above level 511"). The tail is now summed from level cutoff up.
@pytest.fixture(scope="module")
def wide_povm():
    return _core.pnr_tes(512, 0.6, 0.0, 0.0)


@pytest.mark.parametrize("mu", [6.0, 7.5, 20.0, 50.0, 100.0, 300.0, 340.0])
def test_coherent_accepts_a_negligible_tail(wide_povm, mu):
    assert stats.poisson.sf(511, mu) < 1e-15
    got = wide_povm.coherent(mu)
    want = wide_povm.diagonal() @ stats.poisson.pmf(np.arange(512), mu)
    assert got == pytest.approx(want, rel=1e-11, abs=1e-300)


@pytest.mark.parametrize(("cutoff", "mu"), [(4, 10.0), (4, 3.99), (4, 0.01), (16, 2.0),
                                            (64, 20.0), (512, 430.0), (512, 511.0)])
def test_coherent_prints_the_summed_tail(cutoff, mu):
    povm = _core.pnr_tes(cutoff, 0.6, 0.0, 0.0)
    want = stats.poisson.sf(cutoff - 1, mu)
    assert want > 1e-15
    with pytest.raises(ValueError) as info:
        povm.coherent(mu)
    found = re.match(r"^a coherent state of mu = [0-9.]+ puts (\S+) of its photon-number mass "
                     rf"above level {cutoff - 1}, past this POVM's cutoff of {cutoff}: raise the "
                     r"cutoff$", str(info.value))
    assert found, str(info.value)
    assert float(found.group(1)) == pytest.approx(want, rel=1e-9)


def test_coherent_refuses_exactly_past_the_tolerance():
    # Around the mu where the Poisson mass above level 15 crosses 1e-15.
    povm = _core.pnr_tes(16, 0.6, 0.0, 0.0)
    for mu in np.linspace(0.5, 2.5, 81):
        tail = stats.poisson.sf(15, mu)
        if abs(tail / 1e-15 - 1) < 1e-6:
            continue
        if tail > 1e-15:
            with pytest.raises(ValueError, match="raise the cutoff"):
                povm.coherent(float(mu))
        else:
            povm.coherent(float(mu))


CONVERSION_BAD = [
    pytest.param(dict(attens=[1.0, 0.9, 0.6]), TypeError, "attens", id="attens-list"),
    pytest.param(dict(attens=(1.0, 0.9)), TypeError, "attens", id="attens-short"),
    pytest.param(dict(vacs=(0.3, 0.4, 0.5, 0.6)), TypeError, "vacs", id="vacs-long"),
    pytest.param(dict(vacs=(0.3, "x", 0.5)), TypeError, "vacs", id="vacs-item"),
]


@pytest.mark.parametrize(("change", "exc", "name"), CONVERSION_BAD)
def test_decoy_tuples_convert_strictly(change, exc, name):
    with pytest.raises(exc) as info:
        _core.pnr_decoy(**{**DECOY_OK, **change})
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_povm_is_an_immutable_value():
    with pytest.raises(TypeError):
        _core.Povm()
    with pytest.raises(AttributeError):
        POVM.cutoff = 3
    with pytest.raises(OverflowError) as info:
        POVM.element(-1)
    assert info.value.__notes__ == ["while processing 'k'"]


# ---- boundary values -----------------------------------------------------------------------------
@pytest.mark.parametrize(("eta", "background", "sigma", "sat"),
                         [(1.0, 0.0, 0.0, 0.0), (0.3, 2.0, 0.7, 1.5), (1e-300, 1e300, 1e300, 0.0)])
def test_tes_on_one_level_is_certain(eta, background, sigma, sat):
    p = _core.pnr_tes(1, eta, background, sigma, sat)
    assert p.diagonal().tolist() == [[1.0]]
    assert (p.cutoff, p.outcomes) == (1, 1)


@pytest.mark.parametrize("cutoff", [1, 2, 7, 64])
def test_perfect_tes_is_the_identity(cutoff):
    p = _core.pnr_tes(cutoff, 1.0, 0.0, 0.0)
    assert np.array_equal(p.diagonal(), np.eye(cutoff))
    assert p.label == "tes(eta=1, background=0, sigma=0, sat=0)"


LABELS = [
    pytest.param(lambda: _core.pnr_tes(3, 0.25, 0.1, 0.5, 2.0),
                 "tes(eta=0.25, background=0.1, sigma=0.5, sat=2)", id="tes"),
    pytest.param(lambda: _core.pnr_tes(3, 0.5, 1e-7, 0.0),
                 "tes(eta=0.5, background=0.0000001, sigma=0, sat=0)", id="tes-small"),
    pytest.param(lambda: _core.pnr_array(3, 16, 0.9, 0.0),
                 "array(elements=16, eta=0.9, dark=0)", id="array"),
    pytest.param(lambda: _core.pnr_array(3, 2, 1.0, 1e-5),
                 "array(elements=2, eta=1, dark=0.00001)", id="array-dark"),
]


@pytest.mark.parametrize(("build", "label"), LABELS)
def test_labels(build, label):
    assert build().label == label


@pytest.mark.parametrize(("eta", "background"), [(0.5, 0.0), (1.0, 0.7), (0.2, 3.0)])
def test_tes_top_outcome_absorbs(eta, background):
    c = 5
    d = _core.pnr_tes(c, eta, background, 0.0).diagonal()
    assert d.min() >= 0.0
    # With an exact readout the top row is 1 minus the rows below it, summed in order.
    below = functools.reduce(np.add, d[: c - 1])
    assert np.array_equal(d[c - 1], np.maximum(1 - below, 0.0))
    # What lies above the top outcome: the chance of registering c - 1 counts or more.
    assert np.allclose(d[c - 1], tes_ref(c, eta, background, 0.0)[c - 1], atol=1e-15)


@pytest.mark.parametrize(("c", "eta", "background"), [(8, 0.5, 1e-4), (12, 0.9, 0.01)])
def test_tes_top_never_negative(c, eta, background):
    # Here the rows below the top sum past one by rounding for some photon number; the top entry
    # is then held at 0 rather than going negative.
    d = _core.pnr_tes(c, eta, background, 0.0).diagonal()
    below = functools.reduce(np.add, d[: c - 1])
    assert np.any(1 - below < 0)
    assert np.all(d[c - 1][1 - below < 0] == 0.0)
    assert d.min() >= 0.0


@pytest.mark.parametrize("cutoff", [2, 3, 9])
def test_single_element_array_is_a_threshold_detector(cutoff):
    p = _core.pnr_array(cutoff, 1, 1.0, 0.0)
    expected = np.zeros((2, cutoff))
    expected[0, 0] = 1.0
    expected[1, 1:] = 1.0
    assert np.array_equal(p.diagonal(), expected)
    assert p.outcomes == 2


@pytest.mark.parametrize(("eta", "dark"), [(0.3, 0.0), (0.8, 1e-3), (1.0, 0.2)])
def test_threshold_no_click_probability(eta, dark):
    # A threshold detector of efficiency eta and dark-count probability dark stays silent on n
    # photons with probability (1 - dark)(1 - eta)^n.
    d = _core.pnr_array(12, 1, eta, dark).diagonal()
    n = np.arange(12)
    assert np.allclose(d[0], (1 - dark) * (1 - eta) ** n, rtol=1e-13, atol=0)


def test_largest_array_shape_is_accepted():
    # 4096 outcomes on 512 levels is exactly 2^21 entries.
    p = _core.pnr_array(512, 4095, 1.0, 0.0)
    assert p.diagonal().shape == (4096, 512)


@pytest.mark.parametrize("cutoff", [2, 5, 30])
def test_dark_free_array_floor_is_zero(cutoff):
    # Without dark counts no element fires without a photon: outcome 1 at n = 0 is 0.
    p = _core.pnr_array(cutoff, 4, 0.7, 0.0)
    assert p.floor() == 0.0
    assert p.diagonal()[1, 0] == 0.0


def test_element_inflates_one_row():
    p = _core.pnr_array(6, 3, 0.6, 0.05)
    d = p.diagonal()
    for k in range(p.outcomes):
        e = p.element(k)
        assert e.shape == (6, 6)
        assert np.array_equal(e, np.diag(d[k]))


def test_coherent_vacuum_is_the_first_column():
    for p in (_core.pnr_tes(5, 0.4, 0.3, 0.6), _core.pnr_array(5, 3, 0.6, 0.05)):
        assert np.array_equal(p.coherent(0.0), p.diagonal()[:, 0])
        assert np.array_equal(p.coherent(-0.0), p.diagonal()[:, 0])


def test_fold_sum_at_the_tolerance_passes():
    p = _core.pnr_tes(1, 1.0, 0.0, 0.0)
    assert 1 + 1e-9 == 1.000000001
    assert p.fold([1 + 1e-9]).tolist() == [1 + 1e-9]
    assert _core.pnr_tes(2, 1.0, 0.0, 0.0).fold([-0.0, 0.5]).tolist() == [0.0, 0.5]


def test_fold_does_not_renormalise():
    p = _core.pnr_tes(4, 0.5, 0.2, 0.3)
    probs = np.array([0.2, 0.1, 0.1, 0.0])
    out = p.fold(probs)
    assert out.sum() == pytest.approx(0.4, abs=1e-15)
    assert np.allclose(out, p.diagonal() @ probs, atol=1e-16)


def test_diagonal_is_a_fresh_copy():
    p = _core.pnr_array(4, 2, 0.5, 0.1)
    first = p.diagonal()
    second = p.diagonal()
    assert first is not second
    first[:] = -1.0
    assert np.array_equal(second, p.diagonal())
    assert p.diagonal().min() >= 0.0


CONFUSE_EDGES = [
    pytest.param(0, 0.7, 0.0, [[1.0]], id="top-0"),
    pytest.param(0, 0.0, 3.0, [[1.0]], id="top-0-sigma-0"),
    pytest.param(3, 0.0, 0.0, np.eye(4).tolist(), id="sigma-0"),
    pytest.param(3, 0.0, 2.0, np.eye(4).tolist(), id="sigma-0-sat"),
]


@pytest.mark.parametrize(("top", "sigma", "sat", "expected"), CONFUSE_EDGES)
def test_confuse_edges(top, sigma, sat, expected):
    assert _core.pnr_confuse(top, sigma, sat).tolist() == expected


def test_confuse_first_threshold():
    # The first threshold lies halfway between responses 0 and 1: P(report 0 | 0) = Phi(0.5/0.5).
    c = _core.pnr_confuse(3, 0.5)
    assert c[0, 0] == pytest.approx(stats.norm.cdf(1.0), abs=1e-14)
    # The top row carries everything above the last threshold, 2.5.
    m = np.arange(4)
    assert np.allclose(c[3], stats.norm.sf((2.5 - m) / 0.5), atol=1e-14)


NOCLICK_EDGES = [
    pytest.param(0.3, 0.0, 0.7, [1.0], 1.0, id="vacuum"),
    pytest.param(1.0, 0.25, 1.0, [1.0], 0.75, id="vacuum-dark"),
    # With eta * atten = 1 only the vacuum term stays silent (0^0 = 1).
    pytest.param(1.0, 0.5, 1.0, [0.25, 0.5, 0.25], 0.125, id="full-transmission"),
    pytest.param(1.0, 0.0, 0.5, [0.0, 1.0], 0.5, id="one-photon"),
]


@pytest.mark.parametrize(("eta", "dark", "atten", "probs", "expected"), NOCLICK_EDGES)
def test_noclick_edges(eta, dark, atten, probs, expected):
    assert _core.pnr_noclick(eta, dark, atten, probs) == expected


@pytest.mark.parametrize(("elements", "eta"), [(1, 1.0), (7, 0.3), (4096, 0.5)])
def test_coherent_closed_form_of_vacuum(elements, eta):
    out = _core.pnr_coherent(elements, eta, 0.0, 0.0)
    expected = np.zeros(elements + 1)
    expected[0] = 1.0
    assert np.array_equal(out, expected)


def test_coherent_closed_form_dark_only():
    # With no light each element fires by its dark count alone: Binomial(M, dark).
    out = _core.pnr_coherent(6, 0.5, 0.03, 0.0)
    assert np.allclose(out, stats.binom.pmf(np.arange(7), 6, 0.03), rtol=1e-12, atol=0)


# Rare clicks per element, where 1 - (1 - dark) e^y kept only its digits above 1e-16. Before the
# fix (largest relative error over the entries):
@pytest.mark.parametrize(("elements", "eta", "dark", "mu"), [
    pytest.param(4, 1.0, 0.0, 1e-12, id="weak"),  # 4.4e-4
    pytest.param(8, 0.5, 1e-9, 1e-10, id="dark"),  # 1.3e-7
    pytest.param(2, 1.0, 0.0, 1e-17, id="below-rounding"),  # every click lost
])
def test_coherent_rare_clicks(elements, eta, dark, mu):
    # Binomial(M, p) with p at 40 digits: every entry within 1e-13 of itself.
    out = _core.pnr_coherent(elements, eta, dark, mu)
    with mpmath.workdps(40):
        y = -mpmath.mpf(mu) * eta / elements
        p = mpmath.mpf(dark) * mpmath.exp(y) - mpmath.expm1(y)
        for k in range(elements + 1):
            want = mpmath.binomial(elements, k) * p ** k * (1 - p) ** (elements - k)
            assert abs(out[k] - want) <= 1e-13 * want, k


DISTINCT = [
    pytest.param(4, 5, 0.0, id="pigeonhole"),
    pytest.param(4, 2, 0.75, id="two-in-four"),
    pytest.param(1, 1, 1.0, id="one-in-one"),
    pytest.param(1, 2, 0.0, id="two-in-one"),
    pytest.param(9, 0, 1.0, id="none"),
    pytest.param(4, 2**64 - 1, 0.0, id="huge-n"),
    # Fitch et al., Phys. Rev. A 68, 043814 (2003): two photons in M = 8 time bins register as
    # two clicks with probability 1 - 1/8; three photons as three with (7/8)(6/8).
    pytest.param(8, 2, 0.875, id="fitch-two"),
    pytest.param(8, 3, 0.65625, id="fitch-three"),
]


@pytest.mark.parametrize(("elements", "n", "expected"), DISTINCT)
def test_distinct(elements, n, expected):
    assert _core.pnr_distinct(elements, n) == expected


@pytest.mark.parametrize(("elements", "n"), [(16, 5), (100, 30), (4096, 200)])
def test_distinct_against_falling_factorial(elements, n):
    exact = Fraction(math.perm(elements, n), elements**n)
    assert _core.pnr_distinct(elements, n) == pytest.approx(float(exact), rel=1e-13)


def test_decoy_accepts_unit_first_setting():
    x0, l1, u1, l2, u2 = _core.pnr_decoy(1.0, 0.0, (1.0, 0.9, 0.6), (0.5, 0.55, 0.7), 1.0)
    assert x0 == 0.5


# ---- physics invariants --------------------------------------------------------------------------
# The binomial and dark-count weights are exponentials of log-factorial differences; an argument
# near ln(M!) carries an absolute rounding of about ln(M!) * 2^-53, which bounds the defect.
def log_rounding(m):
    return max(1e-13, 64 * math.lgamma(m + 1) * 2.0**-53)


BUILDS = [
    pytest.param(lambda: _core.pnr_tes(12, 0.6, 0.0, 0.0), 12, id="tes-loss"),
    pytest.param(lambda: _core.pnr_tes(12, 0.6, 0.4, 0.0), 12, id="tes-background"),
    pytest.param(lambda: _core.pnr_tes(12, 0.9, 0.2, 0.35), 12, id="tes-readout"),
    pytest.param(lambda: _core.pnr_tes(12, 0.9, 0.2, 0.6, 4.0), 12, id="tes-saturating"),
    pytest.param(lambda: _core.pnr_tes(64, 0.05, 9.0, 2.0, 30.0), 64, id="tes-heavy"),
    pytest.param(lambda: _core.pnr_tes(512, 0.5, 3.0, 0.4, 100.0), 512, id="tes-largest"),
    pytest.param(lambda: _core.pnr_array(12, 5, 0.7, 0.0), 5, id="array"),
    pytest.param(lambda: _core.pnr_array(12, 5, 0.7, 0.02), 5, id="array-dark"),
    pytest.param(lambda: _core.pnr_array(40, 300, 0.95, 0.3), 300, id="array-wide"),
    pytest.param(lambda: _core.pnr_array(1, 9, 0.5, 0.1), 9, id="array-one-level"),
    pytest.param(lambda: _core.pnr_array(256, 4096, 0.5, 1e-3), 4096, id="array-largest"),
]


@pytest.mark.parametrize(("build", "size"), BUILDS)
def test_columns_sum_to_one_and_entries_are_probabilities(build, size):
    p = build()
    d = p.diagonal()
    assert d.shape == (p.outcomes, p.cutoff)
    assert p.defect() < log_rounding(size)
    assert p.defect() == np.max(np.abs(functools.reduce(np.add, d) - 1))
    assert p.floor() == d.min()
    assert p.floor() >= 0.0
    assert d.max() <= 1.0 + log_rounding(size)


LOSS = [
    pytest.param(lambda eta: _core.pnr_tes(10, eta, 0.0, 0.0), id="tes"),
    pytest.param(lambda eta: _core.pnr_tes(10, eta, 0.5, 0.4, 3.0), id="tes-noisy"),
    pytest.param(lambda eta: _core.pnr_array(10, 4, eta, 0.0), id="array"),
    pytest.param(lambda eta: _core.pnr_array(10, 4, eta, 0.05), id="array-dark"),
]


@pytest.mark.parametrize("build", LOSS)
@pytest.mark.parametrize("eta", [0.25, 0.8])
def test_efficiency_is_a_loss_channel_before_a_perfect_detector(build, eta):
    # An efficiency-eta detector equals the unit-efficiency one after a pure-loss channel of
    # transmittance eta: Pi(eta) = Pi(1) B(eta) with B the binomial thinning.
    lossy = build(eta).diagonal()
    perfect = build(1.0).diagonal()
    assert np.allclose(lossy, perfect @ thinning(10, eta), atol=1e-14, rtol=0)


@pytest.mark.parametrize(("eta", "mu"), [(1.0, 1.5), (0.3, 4.0), (0.75, 0.01)])
def test_coherent_counts_are_poisson_after_efficiency(eta, mu):
    # A coherent state of mean mu seen with efficiency eta gives Poisson(eta mu) counts; the top
    # outcome of a cutoff-c counter holds the tail P(N >= c - 1).
    c = 60
    out = _core.pnr_tes(c, eta, 0.0, 0.0).coherent(mu)
    k = np.arange(c - 1)
    # Levels at and above the cutoff are missing from the input (at most 1e-15 of mass), so the
    # far counts agree absolutely, not relatively.
    assert np.allclose(out[: c - 1], stats.poisson.pmf(k, eta * mu), rtol=1e-12, atol=1e-15)
    assert out[c - 1] == pytest.approx(stats.poisson.sf(c - 2, eta * mu), abs=1e-15)


@pytest.mark.parametrize(("elements", "eta", "dark", "mu"),
                         [(1, 0.5, 0.0, 1.0), (4, 0.8, 1e-3, 2.0), (16, 0.3, 0.05, 5.0),
                          (64, 1.0, 0.0, 3.0)])
def test_array_povm_matches_the_coherent_closed_form(elements, eta, dark, mu):
    # Truncated Povm against the untruncated closed form: they differ by at most the 1e-15 of
    # photon-number mass that the cutoff drops, plus log-space rounding.
    p = _core.pnr_array(80, elements, eta, dark)
    closed = _core.pnr_coherent(elements, eta, dark, mu)
    assert np.allclose(p.coherent(mu), closed, atol=2e-14, rtol=0)


def test_coherent_closed_form_is_binomial():
    for elements, eta, dark, mu in [(1, 0.5, 0.0, 1.0), (8, 0.7, 0.01, 3.0), (50, 0.2, 0.1, 40.0)]:
        fire = 1 - (1 - dark) * math.exp(-eta * mu / elements)
        expected = stats.binom.pmf(np.arange(elements + 1), elements, fire)
        got = _core.pnr_coherent(elements, eta, dark, mu)
        assert np.allclose(got, expected, rtol=1e-12, atol=1e-300)


def test_arrays_approach_number_resolution():
    # At unit efficiency, n photons read as n clicks exactly when they land in distinct bins;
    # the distance from a perfect PNR detector falls as the element count grows (Achilles et
    # al., Opt. Lett. 28, 2387 (2003)), with 1 - P(distinct) <= n(n - 1) / (2M).
    c = 8
    gaps = []
    for m in (8, 32, 128, 512, 4096):
        d = _core.pnr_array(c, m, 1.0, 0.0).diagonal()
        for n in range(c):
            assert d[n, n] == pytest.approx(_core.pnr_distinct(m, n), rel=1e-13)
            assert 1 - d[n, n] <= n * (n - 1) / (2 * m) + 1e-13
        gaps.append(np.abs(d[:c] - np.eye(c)).sum(axis=0).max() / 2)
    assert all(a > b for a, b in zip(gaps, gaps[1:]))
    assert gaps[-1] < 28 / 4096


@pytest.mark.parametrize(("build", "low", "high"), [
    pytest.param(lambda x: _core.pnr_array(10, 6, 0.7, x), 0.0, 0.05, id="array-dark"),
    pytest.param(lambda x: _core.pnr_array(10, 6, 0.7, x), 0.05, 0.4, id="array-more-dark"),
    pytest.param(lambda x: _core.pnr_tes(10, 0.7, x, 0.0), 0.0, 0.3, id="tes-background"),
    pytest.param(lambda x: _core.pnr_tes(10, 0.7, x, 0.4), 0.3, 1.0, id="tes-background-readout"),
])
def test_dark_counts_shift_probability_upwards(build, low, high):
    # More spurious counts make the outcome stochastically larger for every photon number: the
    # cumulative distribution over outcomes never rises.
    cdf_low = np.cumsum(build(low).diagonal(), axis=0)
    cdf_high = np.cumsum(build(high).diagonal(), axis=0)
    assert np.all(cdf_high <= cdf_low + 1e-14)
    assert np.any(cdf_high < cdf_low - 1e-3)


# ---- agreement with independent implementations --------------------------------------------------
TES_CASES = [
    (6, 1.0, 0.0, 0.3, 0.0),
    (6, 0.7, 0.0, 0.0, 0.0),
    (9, 0.7, 0.25, 0.0, 0.0),
    (9, 0.4, 1.3, 0.45, 0.0),
    (9, 0.9, 0.1, 0.3, 5.0),
    (20, 0.55, 2.0, 1.2, 12.0),
    (30, 0.85, 0.05, 0.08, 0.0),
]


@pytest.mark.parametrize(("c", "eta", "background", "sigma", "sat"), TES_CASES)
def test_tes_against_scipy(c, eta, background, sigma, sat):
    got = _core.pnr_tes(c, eta, background, sigma, sat).diagonal()
    assert np.allclose(got, tes_ref(c, eta, background, sigma, sat), atol=1e-13, rtol=0)


@pytest.mark.parametrize(("top", "sigma", "sat"),
                         [(3, 0.5, 0.0), (10, 0.2, 0.0), (10, 1.7, 0.0), (12, 0.3, 6.0),
                          (40, 0.05, 8.0), (5, 1e3, 0.0)])
def test_confuse_against_normal_cdf(top, sigma, sat):
    got = _core.pnr_confuse(top, sigma, sat)
    assert got.shape == (top + 1, top + 1)
    assert np.allclose(got, readout_ref(top, sigma, sat), atol=1e-13, rtol=0)
    assert np.allclose(got.sum(axis=0), 1.0, atol=1e-15)


@pytest.mark.parametrize(("c", "m", "eta", "dark"),
                         [(8, 1, 0.5, 0.0), (8, 3, 1.0, 0.0), (12, 5, 0.6, 0.0), (12, 5, 0.6, 0.03),
                          (15, 20, 0.9, 0.2),
                          (10, 2, 0.3, 0.5)])
def test_array_against_bin_occupancy(c, m, eta, dark):
    got = _core.pnr_array(c, m, eta, dark).diagonal()
    assert np.allclose(got, array_ref(c, m, eta, dark), atol=1e-13, rtol=0)


@pytest.mark.parametrize(("eta", "dark", "atten", "probs"), [
    (0.5, 0.0, 0.4, poisson_probs(1.0, 30)),
    (0.9, 0.01, 1.0, stats.geom.pmf(np.arange(1, 50), 0.3)),
    (1.0, 0.2, 0.05, [0.1, 0.2, 0.3, 0.4]),
])
def test_noclick_against_numpy(eta, dark, atten, probs):
    probs = np.asarray(probs)
    expected = (1 - dark) * np.sum((1 - eta * atten) ** np.arange(len(probs)) * probs)
    assert _core.pnr_noclick(eta, dark, atten, probs) == pytest.approx(expected, rel=1e-14)


def test_fold_against_numpy():
    p = _core.pnr_tes(25, 0.6, 0.3, 0.4)
    probs = stats.poisson.pmf(np.arange(25), 3.0)
    assert np.allclose(p.fold(probs), p.diagonal() @ probs, atol=1e-16)
    assert np.allclose(p.fold(probs), tes_ref(25, 0.6, 0.3, 0.4) @ probs, atol=1e-13)


# ---- detector decoy, New J. Phys. 11, 045008 (2009) ----------------------------------------------
def decoy_from(probs, attens, dark=0.0, cap=1.0):
    vacs = tuple(_core.pnr_noclick(1.0, dark, a, probs) for a in attens)
    return _core.pnr_decoy(1.0, dark, attens, vacs, cap)


@pytest.mark.parametrize("mu", [0.05, 0.4, 1.0, 2.5])
@pytest.mark.parametrize("attens", [(1.0, 0.9, 0.6), (1.0, 0.99, 0.9), (1.0, 0.5, 0.2)])
@pytest.mark.parametrize("dark", [0.0, 1e-4])
def test_decoy_brackets_a_poisson_source(mu, attens, dark):
    # Proposition 2.1: for a photon-number distribution (cap = 1) the bounds bracket p_1 and p_2.
    probs = poisson_probs(mu, 80)
    x0, l1, u1, l2, u2 = decoy_from(probs, attens, dark)
    p1 = mu * math.exp(-mu)
    p2 = mu**2 * math.exp(-mu) / 2
    tol = 1e-12
    assert x0 == pytest.approx(math.exp(-mu), rel=1e-12)
    assert 0.0 <= l1 <= p1 + tol and p1 <= u1 + tol and u1 <= 1.0
    assert 0.0 <= l2 <= p2 + tol and p2 <= u2 + tol and u2 <= 1.0


def test_decoy_is_tight_without_multiphoton_mass():
    # With f(c) = x0 + c x1 and C = x0 + x1 both one-photon bounds reduce to x1 exactly.
    x0, l1, u1, _, _ = decoy_from([0.3, 0.7], (1.0, 0.8, 0.5))
    assert x0 == 0.3
    assert l1 == pytest.approx(0.7, rel=1e-13)
    assert u1 == pytest.approx(0.7, rel=1e-13)


def test_decoy_converges_along_delta():
    # c1 = delta, c2 = sqrt(delta): the bracket closes as delta goes to 0.
    probs = poisson_probs(0.8, 80)
    p1, p2 = 0.8 * math.exp(-0.8), 0.32 * math.exp(-0.8)
    widths = []
    for delta in (1e-1, 1e-2, 1e-3, 1e-4):
        _, l1, u1, l2, u2 = decoy_from(probs, (1.0, 1 - delta, 1 - math.sqrt(delta)))
        assert l1 <= p1 + 1e-12 <= u1 + 2e-12 and l2 <= p2 + 1e-12 <= u2 + 2e-12
        widths.append((u1 - l1, u2 - l2))
    for a, b in zip(widths, widths[1:]):
        assert b[0] < a[0] and b[1] < a[1]
    assert widths[-1][0] < 1e-3 and widths[-1][1] < 0.05


def decoy_exact(dark, attens, vacs, cap):
    """Proposition 2.1 in exact rational arithmetic: with f(c) = sum_n c^n x_n, x_n >= 0 and
    sum_n x_n <= C, x0 = f(0); the one-photon bounds keep one term of f(c1), the two-photon
    bounds two terms of f(c2), each remainder lying between 0 and c^(kept + 1) times the rest
    of the mass. Unit detector efficiency."""
    fr = [Fraction(v) / (1 - Fraction(dark)) for v in vacs]
    c1, c2 = (1 - Fraction(a) for a in attens[1:])
    cap = Fraction(cap)
    x0 = fr[0]
    low1 = (fr[1] - (1 - c1**2) * x0 - cap * c1**2) / (c1 - c1**2)
    up1 = (fr[1] - x0) / c1
    low2 = (fr[2] - (1 - c2**3) * x0 - (c2 - c2**3) * up1 - cap * c2**3) / (c2**2 - c2**3)
    up2 = (fr[2] - x0 - c2 * low1) / c2**2
    return [float(v) for v in (x0, max(low1, 0), min(up1, cap), max(low2, 0), min(up2, cap))]


DECOY_CASES = [
    pytest.param(0.0, (1.0, 0.9, 0.6), (0.3, 0.5, 0.7), 1.0, id="plain"),
    pytest.param(0.01, (1.0, 0.75, 0.5), (0.2, 0.5, 0.6), 1.0, id="dark"),
    # Data that imply more than the mass cap: u1 is capped at C.
    pytest.param(0.0, (1.0, 0.9, 0.6), (0.0, 0.09, 0.4), 0.05, id="capped-u1"),
    # No rise of f between the first two settings: l1 clamps at 0, u2 is capped.
    pytest.param(0.0, (1.0, 0.9, 0.6), (0.0, 0.0, 0.4), 1.0, id="clamped-l1"),
    pytest.param(0.0, (1.0, 0.9, 0.6), (0.5, 0.5, 0.5), 1.0, id="flat"),
    pytest.param(0.2, (1.0, 0.999, 0.97), (0.4, 0.41, 0.45), 2.0, id="cap-two"),
]


@pytest.mark.parametrize(("dark", "attens", "vacs", "cap"), DECOY_CASES)
def test_decoy_against_exact_arithmetic(dark, attens, vacs, cap):
    got = _core.pnr_decoy(1.0, dark, attens, vacs, cap)
    expected = decoy_exact(dark, attens, vacs, cap)
    assert got == pytest.approx(expected, rel=1e-12, abs=1e-14)


def test_decoy_caps_and_clamps():
    _, _, u1, _, _ = _core.pnr_decoy(1.0, 0.0, (1.0, 0.9, 0.6), (0.0, 0.09, 0.4), 0.05)
    assert u1 == 0.05
    _, l1, _, _, u2 = _core.pnr_decoy(1.0, 0.0, (1.0, 0.9, 0.6), (0.0, 0.0, 0.4), 1.0)
    assert l1 == 0.0 and u2 == 1.0
    _, l1, _, l2, _ = _core.pnr_decoy(1.0, 0.0, (1.0, 0.9, 0.6), (0.5, 0.5, 0.5), 1.0)
    assert l1 == 0.0 and l2 == 0.0


# ---- same bytes on one thread and on all ---------------------------------------------------------
THREAD_CASES = [
    ("pnr_array", [120, 300, 0.7, 0.01]),
    ("pnr_array", [64, 4096, 0.9, 0.2]),
    ("pnr_array", [200, 50, 0.5, 0.0]),
    ("pnr_tes", [200, 0.8, 0.3, 0.4, 7.0]),
]


def digest(name, args):
    return hashlib.sha256(getattr(_core, name)(*args).diagonal().tobytes()).hexdigest()


# The child pins itself to one CPU before ombrel is imported, so its worker pool has one thread.
CHILD = """
import hashlib, json, os, sys
os.sched_setaffinity(0, {0})
from ombrel import _core
cases = json.loads(sys.argv[1])
digest = lambda n, a: hashlib.sha256(getattr(_core, n)(*a).diagonal().tobytes()).hexdigest()
print(json.dumps([digest(n, a) for n, a in cases]))
"""


def test_same_bytes_on_one_and_all_threads():
    if len(os.sched_getaffinity(0)) < 2 or 0 not in os.sched_getaffinity(0):
        pytest.skip("this process cannot compare one CPU with several")
    child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(THREAD_CASES)],
                           capture_output=True, text=True, check=True)
    assert json.loads(child.stdout) == [digest(n, a) for n, a in THREAD_CASES]


def test_array_releases_the_interpreter_lock():
    # While a long dark-count convolution runs on another thread, this thread keeps running: no
    # gap between its loop iterations comes near the length of the call.
    done = threading.Event()
    spent = []

    def work():
        start = time.perf_counter()
        _core.pnr_array(512, 4095, 0.5, 0.01)
        spent.append(time.perf_counter() - start)
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    last = time.perf_counter()
    gap = 0.0
    while not done.is_set():
        now = time.perf_counter()
        gap = max(gap, now - last)
        last = now
    worker.join()
    if spent[0] < 0.3:
        pytest.skip("the call was too quick to tell")
    assert gap < spent[0] / 3


@pytest.mark.parametrize("sat", [1e12, 1e16, 1e100, 1e308])
def test_confusion_tends_to_the_linear_response_for_huge_saturation(sat):
    # Regression: the response (1 - exp(-m/sat))*sat cancelled to 0 for sat >~ 1e16, so every
    # level read 0 and the matrix was nonsense; it must approach the unsaturated one.
    linear = np.asarray(_core.pnr_confuse(3, 0.2, 0.0))
    assert np.allclose(np.asarray(_core.pnr_confuse(3, 0.2, sat)), linear, atol=1e-6)
