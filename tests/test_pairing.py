"""pairing: mode-pairing key distribution (Zeng et al., Nat. Commun. 13, 3903 (2022)). The
asymptotic model (pairing_click, pairing_sift, pairing_single, pairing_bases, pairing_ladder,
pairing_pairs, pairing_span, pairing_drift, pairing_rate) and the finite-key estimation
(pairing_eps, pairing_expect, pairing_observe, pairing_yield, pairing_gamma, pairing_phase,
pairing_length).

Independent models: the station's click probabilities from Poisson photon numbers thinned by the
arm's transmittance; the sixteen joint slot patterns of a pair enumerated one by one; the photon
numbers of a Z-pair enumerated; the pairing rule simulated over a seeded announcement sequence;
the sampling penalty checked against exact hypergeometric tails from SciPy.
"""

import itertools
import math
import re

import mpmath
import numpy as np
import pytest
from scipy.optimize import brentq
from scipy.stats import hypergeom, poisson

from helpers import INF, NAN
from ombrel import _core


def h2(x):
    if x <= 0 or x >= 1:
        return 0.0
    return -x * math.log2(x) - (1 - x) * math.log2(1 - x)


# ---- independent models ------------------------------------------------------------------------

def round_click(eta_s, intensity, dark):
    """A round clicks unless every photon is lost and neither detector fires a dark count
    (2*dark to first order)."""
    k = np.arange(0, 200)
    lost = np.sum(poisson.pmf(k, intensity) * (1 - eta_s) ** k)
    return 1 - (1 - 2 * dark) * lost


def slot_patterns():
    """Each party lights each of its two slots with mu or leaves it empty: 4 x 4 patterns."""
    party = list(itertools.product((0, 1), repeat=2))
    return [(a, b) for a in party for b in party]


def sift_by_patterns(eta_s, mu, dark):
    """(r_s, E^Z): Z-pairs are the patterns with one lit slot per party; a bit error is the same
    slot lit by both."""
    p = {n: round_click(eta_s, n * mu, dark) for n in (0, 1, 2)}
    clicked = z = wrong = 0.0
    for a, b in slot_patterns():
        w = p[a[0] + b[0]] * p[a[1] + b[1]] / 16
        clicked += w
        if sum(a) == 1 and sum(b) == 1:
            z += w
            wrong += w if a == b else 0.0
    return z / clicked, wrong / z


def single_by_photons(eta_s, mu, dark, n_max=30):
    """Share of the Z-pair click weight in which each party's lit slot held one photon."""
    c = 1 - 2 * dark

    def click(n):
        return 1 - c * (1 - eta_s) ** n

    pn = poisson.pmf(np.arange(n_max), mu)
    total = single = 0.0
    for a, b in slot_patterns():
        if sum(a) != 1 or sum(b) != 1:
            continue
        for na, nb in itertools.product(range(n_max), repeat=2):
            photons = [0, 0]
            photons[a.index(1)] += na
            photons[b.index(1)] += nb
            w = pn[na] * pn[nb] * click(photons[0]) * click(photons[1])
            total += w
            if na == 1 and nb == 1:
                single += w
    return single / total


def bases_by_enumeration(probs):
    levels = dict(zip(("0", "nu", "mu"), probs))
    out = dict(z=0.0, x=0.0, zero=0.0, dropped=0.0)
    for s1, s2 in itertools.product(levels, repeat=2):
        w = levels[s1] * levels[s2]
        if (s1 == "0") != (s2 == "0"):
            out["z"] += w
        elif s1 == s2 == "0":
            out["zero"] += w
        elif s1 == s2:
            out["x"] += w
        else:
            out["dropped"] += w
    return out["z"], out["x"], out["zero"], out["dropped"]


def simulate_pairs(p, span, rounds, seed):
    """The pairing rule: hold the first unpaired announcement; the next announcement pairs with it
    when at most span rounds later, else it replaces it."""
    rng = np.random.default_rng(seed)
    announced = np.flatnonzero(rng.random(rounds) < p)
    pairs, held = 0, None
    for r in announced:
        if held is not None and r - held <= span:
            pairs += 1
            held = None
        else:
            held = r
    return pairs / rounds


# ---- station model -----------------------------------------------------------------------------

STATIONS = [(1e-3, 0.5, 1e-7), (0.01, 0.3, 0.0), (0.1, 0.8, 1e-5), (1.0, 0.5, 0.0),
            (0.5, 2.0, 0.01)]


@pytest.mark.parametrize(("eta_s", "mu", "dark"), STATIONS)
def test_click_matches_poisson_thinning(eta_s, mu, dark):
    expected = np.mean([round_click(eta_s, n * mu, dark) for n in (0, 1, 1, 2)])
    assert _core.pairing_click(eta_s, mu, dark) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(("eta_s", "mu", "dark"), STATIONS)
def test_sift_matches_slot_patterns(eta_s, mu, dark):
    r_s, e_z = _core.pairing_sift(eta_s, mu, dark)
    ref_r, ref_e = sift_by_patterns(eta_s, mu, dark)
    assert r_s == pytest.approx(ref_r, rel=1e-10)
    # E^Z is a ratio of click weights whose error part 2*p_0*p_2 is exact; at dark = 0 it is 0.
    assert e_z == pytest.approx(ref_e, rel=1e-10, abs=0)


@pytest.mark.parametrize(("eta_s", "mu", "dark"), STATIONS)
def test_single_matches_photon_enumeration(eta_s, mu, dark):
    assert _core.pairing_single(eta_s, mu, dark) == pytest.approx(
        single_by_photons(eta_s, mu, dark), rel=1e-9)


STATION_KNOWN = [
    pytest.param(_core.pairing_click, (1e-3, 0.5, 1e-7), 5.000125e-4, 1e-6, id="click"),
    pytest.param(lambda *a: _core.pairing_sift(*a)[0], (1e-3, 0.5, 0.0), 0.125031, 1e-5,
                 id="sift-r_s"),
    pytest.param(lambda *a: _core.pairing_sift(*a)[0], (1e-3, 0.5, 1e-7), 0.125131, 1e-5,
                 id="sift-r_s-dark"),
    pytest.param(lambda *a: _core.pairing_sift(*a)[1], (1e-3, 0.5, 1e-7), 7.98882e-4, 1e-5,
                 id="sift-e_z-dark"),
    pytest.param(_core.pairing_single, (1e-3, 0.5, 0.0), 0.368063, 1e-5, id="single"),
]


@pytest.mark.parametrize(("fn", "args", "expected", "rel"), STATION_KNOWN)
def test_station_known_values(fn, args, expected, rel):
    # Six significant digits as quoted; rel is the last digit's rounding.
    assert fn(*args) == pytest.approx(expected, rel=rel)


def test_sift_error_is_exactly_zero_without_dark_counts():
    assert _core.pairing_sift(1e-3, 0.5, 0.0)[1] == 0.0
    assert _core.pairing_click(1e-3, 0.5, 0.5) == 1.0


def test_weak_signal_limits():
    # r_s -> 1/8: four Z patterns of sixteen, half of the pairs of rounds clicked.
    assert _core.pairing_sift(1e-6, 1e-3, 0.0)[0] == pytest.approx(0.125, rel=1e-6)
    # q11 -> exp(-2 mu).
    for mu in (0.1, 0.5, 1.0):
        assert _core.pairing_single(1e-6, mu, 0.0) == pytest.approx(math.exp(-2 * mu), rel=1e-5)


# ---- labels and ladder -------------------------------------------------------------------------

SHARES = [(0.5, 0.25, 0.25), (0.1, 0.2, 0.7), (1.0, 0.0, 0.0), (0.0, 0.0, 1.0),
          (0.3, 0.3, 0.4)]


@pytest.mark.parametrize("probs", SHARES)
def test_bases_match_enumeration(probs):
    got = _core.pairing_bases(probs)
    assert got == pytest.approx(bases_by_enumeration(probs), abs=1e-15)
    assert sum(got) == pytest.approx(1.0, abs=4e-16)


def test_bases_known_value():
    assert _core.pairing_bases((0.5, 0.25, 0.25)) == (0.5, 0.125, 0.25, 0.125)


def test_ladder_known_value():
    got = _core.pairing_ladder(0.1, 0.5, (0.5, 0.25, 0.25))
    assert [i for i, _ in got] == pytest.approx([0.0, 0.1, 0.2, 0.5, 0.6, 1.0], abs=1e-15)
    assert [p for _, p in got] == [0.25, 0.25, 0.0625, 0.25, 0.125, 0.0625]


def test_ladder_keeps_coinciding_rungs_in_order():
    # mu = 2 nu: the mu rung (probability 2 s_0 s_mu) before the 2 nu rung (s_nu^2).
    got = _core.pairing_ladder(0.1, 0.2, (0.5, 0.3, 0.2))
    assert got[2] == (0.2, 0.2) and got[3] == (0.2, 0.09)


@pytest.mark.parametrize("probs", SHARES[:2] + SHARES[4:])
def test_ladder_matches_enumeration(probs):
    nu, mu = 0.13, 0.61
    levels = list(zip((0.0, nu, mu), probs))
    ref = {}
    for (i1, p1), (i2, p2) in itertools.product(levels, repeat=2):
        key = round(i1 + i2, 12)
        ref[key] = ref.get(key, 0.0) + p1 * p2
    got = _core.pairing_ladder(nu, mu, probs)
    assert [i for i, _ in got] == sorted(i for i, _ in got)
    assert {round(i, 12): p for i, p in got} == pytest.approx(ref, abs=1e-15)


# ---- the pairing rule --------------------------------------------------------------------------

PAIRS_EXACT = [
    pytest.param((1.0, 5), 0.5, id="always-announced"),
    pytest.param((0.01, 1000000), 0.005, id="long-span"),
    pytest.param((1.0, 1), 0.5, id="always-announced-span-1"),
]


@pytest.mark.parametrize(("args", "expected"), PAIRS_EXACT)
def test_pairs_exact(args, expected):
    assert _core.pairing_pairs(*args) == expected


@pytest.mark.parametrize("p", [0.01, 0.3, 1e-7])
def test_pairs_span_one_is_p2_over_1_plus_p(p):
    assert _core.pairing_pairs(p, 1) == pytest.approx(p * p / (1 + p), rel=1e-14)


@pytest.mark.parametrize(("p", "span"), [(0.1, 5), (0.02, 30), (0.3, 2)])
def test_pairs_match_simulated_rule(p, span):
    rounds = 2_000_000
    got = _core.pairing_pairs(p, span)
    sim = simulate_pairs(p, span, rounds, seed=7)
    # Pairs are counted in cycles of about 1/got rounds: the count's relative standard error is
    # below 1/sqrt(rounds*got); five of them.
    assert sim == pytest.approx(got, rel=5 / math.sqrt(rounds * got))


def test_pairs_keep_digits_for_tiny_p():
    # (1 - p)^span computed directly would keep only a few digits of q = span*p here.
    p, span = 1e-12, 1000
    q = -math.expm1(span * math.log1p(-p))
    assert _core.pairing_pairs(p, span) == pytest.approx(1 / (1 / (p * q) + 1 / p), rel=1e-14)
    assert _core.pairing_pairs(p, span) == pytest.approx(p * p * span, rel=1e-6)


def test_pairs_grow_with_span_toward_half_p():
    values = [_core.pairing_pairs(0.05, s) for s in (1, 2, 5, 20, 100, 10**4)]
    assert all(a < b for a, b in zip(values, values[1:]))
    assert values[-1] == pytest.approx(0.025, rel=1e-12)


# ---- window, drift and rate --------------------------------------------------------------------

def test_span_known_values():
    assert _core.pairing_span(625e6, 5e-6) == 3125
    assert isinstance(_core.pairing_span(625e6, 5e-6), int)
    assert _core.pairing_span(1.0, 1.0) == 1
    assert _core.pairing_span(1e9, 1e6) == 10**15


DRIFT = [
    pytest.param((625e6, 3125, 8000, 0), (0.02, (1 - math.cos(0.02)) / 2), id="locked-402km"),
    pytest.param((1.0, 10, 1.0, 0.0), (5.0, 0.5), id="beyond-pi"),
    pytest.param((1.0, 10, 1.0, 0.1), (5.0, 0.5), id="beyond-pi-misaligned"),
    pytest.param((1.0, 1, 0.0, 0.1), (0.0, 0.1), id="no-drift"),
]


@pytest.mark.parametrize(("args", "expected"), DRIFT)
def test_drift(args, expected):
    phase, e_x = _core.pairing_drift(*args)
    assert phase == expected[0]
    assert e_x == pytest.approx(expected[1], rel=1e-12)


# A small phase or misalignment, where 1 - cos(phase)(1 - 2 misalign) rounded near 1. Before the fix:
@pytest.mark.parametrize("args", [
    pytest.param((1e9, 1, 2.0, 0.0), id="phase-1e-9"),  # 0
    pytest.param((625e6, 3125, 80.0, 0.0), id="phase-2e-4"),  # 2.7e-9 low
    pytest.param((1e9, 1, 0.0, 1e-20), id="misalign-only"),  # 0
    pytest.param((1e9, 1, 2e3, 1e-12), id="both"),  # 8.3e-8 high
])
def test_drift_of_a_small_phase(args):
    # Within 2 ulps and never below by more (a smaller error rate is more key).
    phase, e_x = _core.pairing_drift(*args)
    with mpmath.workdps(40):
        want = (1 - mpmath.cos(mpmath.mpf(phase)) * (1 - 2 * mpmath.mpf(args[3]))) / 2
    assert abs(e_x - want) <= 2 ** -51 * want and e_x >= want * (1 - 2 ** -51)


def test_drift_error_never_falls_with_a_longer_window():
    errors = [_core.pairing_drift(1e6, span, 2e5, 0.02)[1] for span in range(1, 200, 3)]
    assert all(a <= b for a, b in zip(errors, errors[1:]))
    assert errors[-1] == 0.5
    assert _core.pairing_drift(1.0, 100, 1.0, 0.0) == (50.0, 0.5)


RATE = [
    pytest.param((0.005, 0.125, 0.37, 0.02, 0.01, 1.16), id="typical"),
    pytest.param((0.5, 1.0, 1.0, 0.0, 0.0, 1.0), id="perfect"),
    pytest.param((0.005, 0.125, 0.1, 0.3, 0.2, 1.16), id="clamped"),
]


@pytest.mark.parametrize("args", RATE)
def test_rate_formula(args):
    pairs, sift, q11, e_x, e_z, f_ec = args
    expected = max(sift * pairs * (q11 * (1 - h2(e_x)) - f_ec * h2(e_z)), 0.0)
    assert _core.pairing_rate(*args) == pytest.approx(expected, rel=1e-14, abs=0)


def test_rate_falls_with_loss():
    # Symmetric arms, station in the middle, 0.2 dB/km, 2 % misalignment, span of 3125 rounds.
    rates = []
    for km in range(0, 500, 25):
        eta_s = 10 ** (-0.2 * km / 2 / 10) * 0.7
        r_s, e_z = _core.pairing_sift(eta_s, 0.4, 1e-8)
        q11 = _core.pairing_single(eta_s, 0.4, 1e-8)
        pairs = _core.pairing_pairs(_core.pairing_click(eta_s, 0.4, 1e-8), 3125)
        rates.append(_core.pairing_rate(pairs, r_s, q11, 0.02, e_z, 1.16))
    assert rates[0] > 0
    assert all(a >= b for a, b in zip(rates, rates[1:]))


# ---- finite key --------------------------------------------------------------------------------

def test_eps_share():
    assert _core.pairing_eps(1e-10) == 1e-10 / 24


INTERVALS = [
    pytest.param(_core.pairing_expect, (0.0, 1e-10), (0.0, 2 * math.log(1e10)), id="expect-0"),
    pytest.param(_core.pairing_expect, (100.0, 1e-10), (19.6560, 194.687), id="expect-100"),
    pytest.param(_core.pairing_observe, (0.0, 1e-10), (0.0, math.log(1e10)), id="observe-0"),
    pytest.param(_core.pairing_observe, (0.0, 0.3), (0.0, math.log(1 / 0.3)), id="observe-0-wide"),
    pytest.param(_core.pairing_observe, (100.0, 1e-10), (32.1386, 180.344), id="observe-100"),
    # Regressions: at a subnormal eps, 1/eps overflowed and a zero count gave (NaN, NaN);
    # ln(1/5e-324) = 744.44007192138...
    pytest.param(_core.pairing_expect, (0.0, 5e-324), (0.0, 2 * 744.4400719213812),
                 id="expect-subnormal-eps"),
    pytest.param(_core.pairing_observe, (0.0, 5e-324), (0.0, 744.4400719213812),
                 id="observe-subnormal-eps"),
]


@pytest.mark.parametrize(("fn", "args", "expected"), INTERVALS)
def test_interval_known_values(fn, args, expected):
    # Six digits as quoted: half a unit of the sixth digit is up to 2.6e-6 relative.
    assert fn(*args) == pytest.approx(expected, rel=3e-6)


@pytest.mark.parametrize("x", [0.0, 3.0, 100.0, 1e4, 1e9])
@pytest.mark.parametrize("eps", [1e-3, 1e-10])
def test_expect_high_is_the_mean_whose_observed_low_is_x(x, eps):
    # mean - sqrt(2 beta mean) = x at mean = x + beta + sqrt(2 beta x + beta^2).
    _, high = _core.pairing_expect(x, eps)
    low, _ = _core.pairing_observe(high, eps)
    assert low == pytest.approx(x, rel=1e-9, abs=1e-9)


def test_yield_known_value():
    assert _core.pairing_yield(0.1, 0.5, 0.05, 0.2, 1e-6) == pytest.approx(0.525848, rel=1e-6)


YIELD_CLAMPS = [
    pytest.param((0.1, 0.5, 0.0, 1.0, 1.0), 0.0, id="negative"),
    pytest.param((0.1, 0.5, 1.0, 0.0, 0.0), 1.0, id="above-one"),
    # Regressions: exp(mu) overflows, and 0*inf (or inf - inf) gave NaN instead of a bound.
    pytest.param((0.1, 1000.0, 0.05, 0.0, 0.0), 0.0, id="overflow-zero-gain"),
    pytest.param((800.0, 1000.0, 0.05, 0.1, 0.0), 0.0, id="overflow-both"),
]


@pytest.mark.parametrize(("args", "expected"), YIELD_CLAMPS)
def test_yield_clamps(args, expected):
    assert _core.pairing_yield(*args) == expected


@pytest.mark.parametrize("eta", [1e-3, 0.05, 0.3])
def test_yield_bounds_the_true_single_photon_yield(eta):
    # Gains from a model with y_n = 1 - (1 - y0)(1 - eta)^n: the decoy bound is a lower bound on
    # y_1, and a tight one (a few per cent) for a weak decoy.
    y0, nu, mu = 1e-6, 0.05, 0.5

    def gain(intensity):
        n = np.arange(0, 100)
        return float(np.sum(poisson.pmf(n, intensity) * (1 - (1 - y0) * (1 - eta) ** n)))

    y1 = 1 - (1 - y0) * (1 - eta)
    bound = _core.pairing_yield(nu, mu, gain(nu), gain(mu), y0)
    assert bound <= y1 * (1 + 1e-12)
    assert bound == pytest.approx(y1, rel=0.1)


GAMMA = [
    pytest.param((100, 100, 0.0, 0.1), 0.5, id="lam-zero-cap"),
    pytest.param((0, 100, 0.1, 0.1), 0.5, id="no-unsampled"),
    pytest.param((100, 0, 0.1, 0.1), 0.5, id="no-sample"),
    pytest.param((100, 100, 1.0, 0.1), 0.5, id="lam-one"),
    # Regression: eps*eps underflowed to 0 in the earlier closed form, which went NaN; the
    # bound here stays above 1/2 and takes the cap.
    pytest.param((100, 100, 0.1, 1e-200), 0.5, id="eps-underflow"),
]


@pytest.mark.parametrize(("args", "expected"), GAMMA)
def test_gamma_exact(args, expected):
    assert _core.pairing_gamma(*args) == expected


def gamma_reference(n, k, lam, eps):
    """The two sampling-without-replacement bounds, inverted with SciPy's root finder: Serfling,
    Ann. Statist. 2, 39 (1974), Corollary 1.1, on the sample and on the unsampled items, and the
    Chernoff-Kullback-Leibler tail, valid without replacement by Hoeffding (1963), Theorem 4."""
    big_l = -math.log(eps)
    s = n + k
    serfling = min(math.sqrt(big_l * s * (n + 1) / (2 * k * n * n)),
                   math.sqrt(big_l * s * (k + 1) / (2 * n * k * k)))

    def excess(p):
        return k * (lam * math.log(lam / p) + (1 - lam) * math.log((1 - lam) / (1 - p))) - big_l

    p_up = brentq(excess, lam, math.nextafter(1.0, 0.0), xtol=1e-17, rtol=1e-15)
    return min(0.5, serfling, (p_up - lam) * s / n)


@pytest.mark.parametrize("args", [
    # Replaces the earlier example value 0.00299529, which came from a closed form that failed
    # up to 33 times as often as eps at these sizes.
    (1e6, 1e5, 0.02, 1e-10),
    (1e6, 1e5, 0.02, 5e-324),  # was the cap through an underflowing eps*eps
    (3000, 2000, 0.053, 1e-3), (1e5, 1e5, 0.065, 1e-3), (100, 1e6, 0.01, 1e-6),
    (1e6, 100, 0.3, 1e-6), (1e10, 1e10, 0.02, 1e-10),
])
def test_gamma_against_reference(args):
    assert _core.pairing_gamma(*args) == pytest.approx(gamma_reference(*args), rel=1e-9)


def gamma_mp(n, k, lam, eps):
    """pairing_gamma at 60 digits: Serfling's bound and the Chernoff-Kullback-Leibler root p_up of
    k D(lam || p) = ln(1/eps), found by bisection."""
    with mpmath.workdps(60):
        n, k, lam, eps = (mpmath.mpf(v) for v in (n, k, lam, eps))
        big_l, s = -mpmath.log(eps), n + k
        serfling = mpmath.sqrt(big_l * s / (2 * n * k * max(n / (n + 1), k / (k + 1))))
        lo, hi = lam, 1 - mpmath.mpf(10) ** -50
        for _ in range(400):
            mid = (lo + hi) / 2
            d = lam * mpmath.log(lam / mid) + (1 - lam) * mpmath.log((1 - lam) / (1 - mid))
            lo, hi = (lo, mid) if k * d >= big_l else (mid, hi)
        return min(serfling, (hi - lam) * s / n, mpmath.mpf(0.5))


# Small error rates over huge samples: the literal log((1 - lam)/(1 - p)) kept only the digits of
# p - lam above 1e-16, D read high and the penalty low. Before the fix:
@pytest.mark.parametrize("args", [
    pytest.param((1e15, 1e15, 1e-12, 1e-10), id="lam-1e-12"),  # 6.2e-4 low
    pytest.param((1e14, 1e16, 1e-13, 1e-10), id="lam-1e-13"),  # 2.8e-3 low
    pytest.param((1e16, 1e16, 1e-14, 1e-3), id="lam-1e-14"),  # 3.5e-2 low
    pytest.param((1e12, 1e12, 1e-9, 1e-6), id="lam-1e-9"),  # 7.6e-8 low
])
def test_gamma_of_small_error_rates(args):
    # Within 1e-14 of itself and never below by more (a smaller penalty is more key).
    got, want = _core.pairing_gamma(*args), gamma_mp(*args)
    assert abs(got - want) <= 1e-14 * want and got >= want * (1 - 1e-14)


def test_gamma_known_value():
    # Chernoff-Kullback-Leibler root for lam = 0.02, k = 1e5, ln(1e10), by mpmath:
    # p_up = 0.0231531235238, gamma = (p_up - lam)*1.1 = 0.00346843587616363.
    assert _core.pairing_gamma(1e6, 1e5, 0.02, 1e-10) == pytest.approx(0.00346843587616363,
                                                                   rel=1e-12)


def worst_failure(n, k, eps, errors):
    """max over the total error counts E of P[(E - X)/n > X/k + gamma(n, k, X/k, eps)], X the
    errors in a uniformly random sample of k of the n + k items (exact hypergeometric)."""
    worst = 0.0
    for e in errors:
        sd = math.sqrt(k * (e / (n + k)) * (1 - e / (n + k))) + 1
        mean = k * e / (n + k)
        x = np.arange(max(0, int(mean - 12 * sd)), min(k, int(mean + 12 * sd)) + 1)
        gam = np.array([_core.pairing_gamma(n, k, float(xi) / k, eps) for xi in x])
        beyond = (e - x) / n > x / k + gam
        worst = max(worst, float(np.sum(hypergeom.pmf(x, n + k, e, k)[beyond])))
    return worst


@pytest.mark.parametrize(("n", "k", "eps"), [(400, 400, 1e-3), (900, 300, 1e-3),
                                             (200, 1000, 1e-3), (2000, 1000, 1e-6)])
def test_gamma_against_the_hypergeometric_tail(n, k, eps):
    # n + k items hold E errors; a random sample of k holds X of them. The penalty is an
    # eps-bound: P[(E - X)/n > X/k + gamma(n, k, X/k, eps)] <= eps for every E.
    x = np.arange(0, k + 1)
    gam = np.array([_core.pairing_gamma(n, k, xi / k, eps) for xi in x])
    assert worst_failure(n, k, eps, range(0, (n + k) // 2 + 1, max(1, (n + k) // 200))) <= eps
    # The bound is not loose by much: 60 % of the penalty already fails more often than eps,
    # and half of it more than 10 eps.
    def tail_at(scale):
        return max(float(np.sum(hypergeom.pmf(x, n + k, e, k)[(e - x) / n > x / k + gam * scale]))
                   for e in range((n + k) // 20, (n + k) // 4, max(1, (n + k) // 100)))

    assert tail_at(0.6) > eps
    assert tail_at(0.5) > 10 * eps


@pytest.mark.parametrize(("n", "k", "eps", "rates"), [
    # Regression: the earlier closed form failed 2.7 eps here (325 errors in all, a sample
    # showing 0.053 claimed at most 0.072974 where the unsampled rate is 0.073).
    pytest.param(3000, 2000, 1e-3, (325 / 5000,), id="issue-3000-2000"),
    pytest.param(3000, 2000, 1e-3, np.linspace(0.002, 0.5, 60), id="3000-2000-grid"),
    # 33 eps and 23 eps at a 6.5 % error rate, 79 eps at 40 %, 8.5 eps and 9 eps at 1e-10.
    pytest.param(1e6, 1e5, 1e-3, (0.05, 0.065, 0.08, 0.4), id="1e6-1e5"),
    pytest.param(1e5, 1e5, 1e-3, (0.01, 0.065, 0.2, 0.4), id="1e5-1e5"),
    pytest.param(1e6, 1e5, 1e-10, (0.02, 0.065, 0.4), id="1e6-1e5-tight"),
    pytest.param(1e5, 1e5, 1e-10, (0.065, 0.4), id="1e5-1e5-tight"),
    pytest.param(50, 5000, 1e-6, (0.01, 0.1, 0.3), id="small-unsampled"),
    pytest.param(5000, 50, 1e-2, (0.01, 0.1, 0.3), id="small-sample"),
])
def test_gamma_is_an_eps_bound_on_a_grid(n, k, eps, rates):
    n, k = int(n), int(k)
    errors = sorted({int(round(r * (n + k))) for r in rates})
    assert worst_failure(n, k, eps, errors) <= eps


def test_phase_reproducer_is_now_bounded():
    # The unsampled rate 0.073 (219 of 3000) must be covered by the bound on a sample at 0.053.
    assert _core.pairing_phase(3000, 2000, 0.053, 1e-3) >= 219 / 3000


@pytest.mark.parametrize("lam", [0.01, 0.05, 0.2])
def test_gamma_shrinks_with_the_sample(lam):
    values = [_core.pairing_gamma(10.0**j, 10.0**j, lam, 1e-10) for j in range(3, 11)]
    assert all(a > b for a, b in zip(values, values[1:]))
    assert values[-1] < 1e-3
    # A stricter eps costs more.
    assert _core.pairing_gamma(1e5, 1e5, lam, 1e-15) > _core.pairing_gamma(1e5, 1e5, lam, 1e-5)


def test_phase_is_capped():
    assert _core.pairing_phase(10, 10, 0.5, 0.1) == 0.5
    assert _core.pairing_phase(100, 100, 0.1, 1e-200) == 0.5  # was NaN
    assert _core.pairing_phase(1e6, 1e5, 0.02, 1e-10) == 0.02 + _core.pairing_gamma(
        1e6, 1e5, 0.02, 1e-10)
    for e in np.linspace(0, 0.5, 51):
        assert 0.0 <= _core.pairing_phase(50, 20, float(e), 1e-6) <= 0.5


def test_length_known_value():
    # 3,679,013 bits with the evaluation order of the length formula.
    assert _core.pairing_length(1e6, 5e6, 0.05, 1e7, 0.01, 1.1, 1e-10, 1e-15) == 3679013.0


def test_length_formula_and_zero():
    s0, s11, phi, n_z, e_z, f_ec, eps_sec, eps_cor = 1e6, 5e6, 0.05, 1e7, 0.01, 1.1, 1e-10, 1e-15
    e = eps_sec / 24
    ref = (s0 + s11 * (1 - h2(phi)) - f_ec * n_z * h2(e_z) - math.log2(2 / eps_cor)
           - 2 * math.log2(2 / (e * e)) - 2 * math.log2(1 / (2 * e)))
    assert abs(_core.pairing_length(s0, s11, phi, n_z, e_z, f_ec, eps_sec, eps_cor) - ref) <= 1
    assert _core.pairing_length(0, 0, 0, 0, 0, 1, 0.5, 0.5) == 0.0


def test_length_per_round_approaches_the_asymptotic_rate():
    # Counts that scale with the number of rounds N: length/N tends to the asymptotic rate.
    s0_rate, s11_rate, nz_rate, phi, e_z, f_ec = 0.0, 0.002, 0.005, 0.03, 0.01, 1.1
    asym = s11_rate * (1 - h2(phi)) - f_ec * nz_rate * h2(e_z)
    ratios = [_core.pairing_length(s0_rate * n, s11_rate * n, phi, nz_rate * n, e_z, f_ec, 1e-10,
                                   1e-15) / n for n in (1e6, 1e8, 1e10, 1e12)]
    assert all(a <= b for a, b in zip(ratios, ratios[1:]))
    assert all(r <= asym for r in ratios)
    assert ratios[-1] == pytest.approx(asym, rel=1e-6)


# ---- validation --------------------------------------------------------------------------------

FEC_TEXT = ("f_ec must be >= 1, got 0.5: an error-correction inefficiency multiplying h2(e), "
            "1 being the Shannon limit. The reconciliation efficiency beta in [0, 1] multiplying "
            "I_AB is its reciprocal")
DARK_TEXT = ("dark must be in [0, 1/2], got {}: one detector's per-gate dark probability, and "
             "2*dark is the station's background announcement floor")
DECOY_TEXT = "the decoy must be weaker than the signal: nu < mu, got nu = {}, mu = {}"
SPAN_TEXT = "span must be at least 1 round: the maximal pairing interval"
PAIRS_TEXT = ("pairs must be at most 0.5, got {}: two rounds per pair. Pass `pairing_pairs(p, "
              "span)`'s result, not the announcement probability p")
LENGTH_TEXT = ("s0 + s11 must not exceed n_z, got {} > {}: the vacuum and single-photon pairs are "
               "part of the sifted Z-pairs")

BAD = [
    pytest.param(_core.pairing_click, (0, -1, 1), "eta_s must be in (0, 1], got 0", id="eta_s"),
    pytest.param(_core.pairing_click, (0.5, 0, 1), "mu must be > 0, got 0", id="mu"),
    pytest.param(_core.pairing_click, (0.5, INF, 1), "mu must be > 0, got inf", id="mu-inf"),
    pytest.param(_core.pairing_click, (0.5, 0.5, 0.6), DARK_TEXT.format("0.6"), id="dark"),
    pytest.param(_core.pairing_sift, (0.5, 0.5, NAN), DARK_TEXT.format("NaN"), id="sift-dark"),
    pytest.param(_core.pairing_single, (0.5, 0.5, -0.1), DARK_TEXT.format("-0.1"),
                 id="single-dark"),
    pytest.param(_core.pairing_bases, ((1.2, 0.0, -0.2),), "s_0 must be in [0, 1], got 1.2",
                 id="s_0"),
    pytest.param(_core.pairing_bases, ((0.5, -0.1, 0.6),), "s_nu must be in [0, 1], got -0.1",
                 id="s_nu"),
    pytest.param(_core.pairing_bases, ((0.5, 0.5, NAN),), "s_mu must be in [0, 1], got NaN",
                 id="s_mu"),
    pytest.param(_core.pairing_bases, ((0.5, 0.25, 0.2),),
                 "the intensity probabilities must sum to 1, got 0.5 + 0.25 + 0.2 = 0.95",
                 id="sum"),
    pytest.param(_core.pairing_ladder, (0, 0, (1.0, 0.0, 0.0)), "nu must be > 0, got 0",
                 id="ladder-nu"),
    pytest.param(_core.pairing_ladder, (0.5, -1, (1.0, 0.0, 0.0)), "mu must be > 0, got -1",
                 id="ladder-mu"),
    pytest.param(_core.pairing_ladder, (0.5, 0.5, (1.0, 0.1, 0.0)),
                 "the intensity probabilities must sum to 1, got 1 + 0.1 + 0 = 1.1",
                 id="ladder-shares-before-decoy"),
    pytest.param(_core.pairing_ladder, (0.5, 0.5, (1.0, 0.0, 0.0)), DECOY_TEXT.format(0.5, 0.5),
                 id="ladder-decoy"),
    pytest.param(_core.pairing_pairs, (0, 0), "p must be in (0, 1], got 0", id="pairs-p"),
    pytest.param(_core.pairing_pairs, (0.01, 0), SPAN_TEXT, id="pairs-span"),
    pytest.param(_core.pairing_span, (0, 0), "clock must be > 0, got 0", id="span-clock"),
    pytest.param(_core.pairing_span, (1, NAN), "coherence must be > 0, got NaN",
                 id="span-coherence"),
    pytest.param(_core.pairing_span, (1e3, 1e-4),
                 "clock*coherence = 0.1 rounds: the phase reference does not survive one round, so "
                 "no two rounds can be paired", id="span-short"),
    pytest.param(_core.pairing_span, (1e9, 1e7),
                 "clock*coherence = 10000000000000000 rounds exceeds 1000000000000000, a coherence "
                 "time nobody meant to type", id="span-long"),
    pytest.param(_core.pairing_drift, (0, 0, -1, 1), "clock must be > 0, got 0", id="drift-clock"),
    pytest.param(_core.pairing_drift, (1, 0, -1, 1), SPAN_TEXT, id="drift-span"),
    pytest.param(_core.pairing_drift, (1, 1, -1, 1), "drift must be >= 0, got -1", id="drift"),
    pytest.param(_core.pairing_drift, (1, 1, INF, 1), "drift must be >= 0, got inf",
                 id="drift-inf"),
    pytest.param(_core.pairing_drift, (1, 1, 1, 0.6), "misalign must be in [0, 1/2], got 0.6",
                 id="misalign"),
    pytest.param(_core.pairing_rate, (1.5, 2, 2, 1, 1, 0), "pairs must be in [0, 1], got 1.5",
                 id="rate-pairs-range"),
    pytest.param(_core.pairing_rate, (0.6, 2, 2, 1, 1, 0), "sift must be in [0, 1], got 2",
                 id="rate-sift"),
    pytest.param(_core.pairing_rate, (0.6, 1, 2, 1, 1, 0), "q11 must be in [0, 1], got 2",
                 id="rate-q11"),
    pytest.param(_core.pairing_rate, (0.6, 1, 1, 1, 1, 0), "e_x must be in [0, 1/2], got 1",
                 id="rate-e_x"),
    pytest.param(_core.pairing_rate, (0.6, 1, 1, 0, 1, 0), "e_z must be in [0, 1/2], got 1",
                 id="rate-e_z"),
    pytest.param(_core.pairing_rate, (0.6, 1, 1, 0, 0, 0.5), FEC_TEXT, id="rate-f_ec"),
    pytest.param(_core.pairing_rate, (0.6, 1, 1, 0, 0, 1), PAIRS_TEXT.format(0.6),
                 id="rate-pairs-half"),
    pytest.param(_core.pairing_eps, (1,), "eps_sec must be in (0, 1), got 1", id="eps-one"),
    pytest.param(_core.pairing_eps, (0,), "eps_sec must be in (0, 1), got 0", id="eps-zero"),
    pytest.param(_core.pairing_expect, (-1, 0), "x must be >= 0, got -1", id="expect-x"),
    pytest.param(_core.pairing_expect, (1, 0), "eps must be in (0, 1), got 0", id="expect-eps"),
    pytest.param(_core.pairing_observe, (-1, 0), "mean must be >= 0, got -1", id="observe-mean"),
    pytest.param(_core.pairing_observe, (1, 1), "eps must be in (0, 1), got 1", id="observe-eps"),
    pytest.param(_core.pairing_yield, (0, 0, 2, 2, 2), "nu must be > 0, got 0", id="yield-nu"),
    pytest.param(_core.pairing_yield, (1, 0, 2, 2, 2), "mu must be > 0, got 0", id="yield-mu"),
    pytest.param(_core.pairing_yield, (1, 1, 2, 2, 2), "q_nu must be in [0, 1], got 2",
                 id="yield-q_nu"),
    pytest.param(_core.pairing_yield, (1, 1, 1, 2, 2), "q_mu must be in [0, 1], got 2",
                 id="yield-q_mu"),
    pytest.param(_core.pairing_yield, (1, 1, 1, 1, 2), "q_vac must be in [0, 1], got 2",
                 id="yield-q_vac"),
    pytest.param(_core.pairing_yield, (0.5, 0.5, 0.1, 0.1, 0.1), DECOY_TEXT.format(0.5, 0.5),
                 id="yield-decoy"),
    pytest.param(_core.pairing_gamma, (-1, -1, 2, 0), "n must be >= 0, got -1", id="gamma-n"),
    pytest.param(_core.pairing_gamma, (1, -1, 2, 0), "k must be >= 0, got -1", id="gamma-k"),
    pytest.param(_core.pairing_gamma, (1, 1, 2, 0), "lam must be in [0, 1], got 2", id="gamma-lam"),
    pytest.param(_core.pairing_gamma, (1, 1, 0.1, 0), "eps must be in (0, 1), got 0",
                 id="gamma-eps"),
    pytest.param(_core.pairing_phase, (-1, -1, 1, 0), "s_key must be >= 0, got -1",
                 id="phase-s_key"),
    pytest.param(_core.pairing_phase, (1, -1, 1, 0), "s_test must be >= 0, got -1",
                 id="phase-s_test"),
    pytest.param(_core.pairing_phase, (1, 1, 0.6, 0), "e_test must be in [0, 1/2], got 0.6",
                 id="phase-e_test"),
    pytest.param(_core.pairing_phase, (1, 1, 0.1, 1), "eps must be in (0, 1), got 1",
                 id="phase-eps"),
    pytest.param(_core.pairing_length, (-1, -1, 1, -1, 1, 0, 0, 0), "s0 must be >= 0, got -1",
                 id="length-s0"),
    pytest.param(_core.pairing_length, (0, -1, 1, -1, 1, 0, 0, 0), "s11 must be >= 0, got -1",
                 id="length-s11"),
    pytest.param(_core.pairing_length, (0, 0, 1, -1, 1, 0, 0, 0), "phi must be in [0, 1/2], got 1",
                 id="length-phi"),
    pytest.param(_core.pairing_length, (0, 0, 0, -1, 1, 0, 0, 0), "n_z must be >= 0, got -1",
                 id="length-n_z"),
    pytest.param(_core.pairing_length, (0, 0, 0, 0, 1, 0, 0, 0), "e_z must be in [0, 1/2], got 1",
                 id="length-e_z"),
    pytest.param(_core.pairing_length, (0, 0, 0, 0, 0, 0.5, 0, 0), FEC_TEXT, id="length-f_ec"),
    pytest.param(_core.pairing_length, (0, 0, 0, 0, 0, 1, 0, 0),
                 "eps_sec must be in (0, 1), got 0", id="length-eps_sec"),
    pytest.param(_core.pairing_length, (0, 0, 0, 0, 0, 1, 0.1, 1),
                 "eps_cor must be in (0, 1), got 1", id="length-eps_cor"),
    pytest.param(_core.pairing_length, (1e6, 5e6, 0.05, 6e6 - 1, 0.01, 1.1, 1e-10, 1e-15),
                 LENGTH_TEXT.format(6000000, 5999999), id="length-counts"),
]


@pytest.mark.parametrize(("fn", "args", "message"), BAD)
def test_rejects(fn, args, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        fn(*args)


CONVERSION = [
    pytest.param(_core.pairing_pairs, (0.5, -1), OverflowError, "span", id="span-negative"),
    pytest.param(_core.pairing_pairs, (0.5, 1.5), TypeError, "span", id="span-float"),
    pytest.param(_core.pairing_bases, ([0.5, 0.25, 0.25],), TypeError, "probs", id="probs-list"),
    pytest.param(_core.pairing_bases, ((0.5, 0.5),), TypeError, "probs", id="probs-two"),
]


@pytest.mark.parametrize(("fn", "args", "error", "name"), CONVERSION)
def test_conversion_failures(fn, args, error, name):
    with pytest.raises(error) as info:
        fn(*args)
    assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])
