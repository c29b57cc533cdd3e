"""rrdps: round-robin differential-phase-shift key distribution.

The closed forms (rrdps_src, rrdps_leak, rrdps_tag, rrdps_gllp, rrdps_phase, rrdps_rate,
rrdps_tolerance) against independent SciPy computations of the Poisson source and the entropy
expressions of Sasaki, Tamaki and Koashi, Nature 509, 475 (2014) and New J. Phys. 19, 033013
(2017); the receiver model (rrdps_counts) against a NumPy sum and its cancellation identity; the
optimum against a brute-force sweep; the finite-key tails (rrdps_above, rrdps_tagged) against
root-finding on the Chernoff-Kullback-Leibler exponent and against exact binomial tails, which
they must bound; the chain against its own parts and its asymptotic limit. The internal helpers
check_train and binomial are driven through a small C++ program built from src/.
"""

import math

import mpmath
import numpy as np
import pytest
from scipy import stats
from scipy.optimize import brentq

from helpers import INF, NAN, raises_value as raises
from ombrel import _core

U64_MAX = 2**64 - 1

SHORT = ("l must be at least 2 pulses, got {}: Bob reads the phase difference of a PAIR drawn "
         "from the packet, and a packet of one pulse holds none")
LONG = ("l must not exceed 4096 pulses, got {}: the variable-delay interferometer has to switch "
        "among l - 1 delays per packet")
P_TWO_HEAD = ("p_two must be in (0, 1), got {}: it is the least probability that a packet "
              "carrying two or more photons produces a double click, and ")
SIFT_EM = "n_sift must not exceed n_em (got {} > {}): a packet yields at most one sifted bit"
FEC = ("f_ec must be >= 1, got {}: an error-correction inefficiency multiplying h2(e), 1 being the "
       "Shannon limit. The reconciliation efficiency beta in [0, 1] multiplying I_AB is its "
       "reciprocal")


def h2(x):
    return 0.0 if x <= 0 or x >= 1 else -x * math.log2(x) - (1 - x) * math.log2(1 - x)


def tail(l, mu, nu):
    """P(N > nu) for a packet of l pulses, N ~ Poisson(mu*l)."""
    return float(stats.poisson.sf(nu, mu * l))


def kl(x, p):
    """Binary relative entropy in bits."""
    a = x * math.log2(x / p) if x > 0 else 0.0
    b = (1 - x) * math.log2((1 - x) / (1 - p)) if x < 1 else 0.0
    return a + b


def receiver(l, mu, eta, dark, e_mis):
    """(q, e_bit) of the round-robin receiver: the sum over the l - 1 delays, in NumPy."""
    k = np.arange(1, l, dtype=float)
    a = eta * mu
    t = np.exp(-k * a) * (1 - dark) ** (2 * k - 1) * k
    q = float(t.sum() * (2 * dark + a)) / (l - 1)
    return q, (e_mis * a + dark) / (a + 2 * dark)


# ---------------------------------------------------------------------------------------------
# Validation: messages and order

BAD = [
    # packet length, shared by every function taking l (the name is always "l")
    pytest.param("rrdps_leak", (1, 0), SHORT.format(1), id="leak-l1"),
    pytest.param("rrdps_leak", (0, 0), SHORT.format(0), id="leak-l0"),
    pytest.param("rrdps_leak", (4097, 0), LONG.format(4097), id="leak-l4097"),
    pytest.param("rrdps_optimum", (1, 0.1, 0.1, 0.0, 0.0, 1.1), SHORT.format(1), id="opt-l1"),
    pytest.param("rrdps_optimum", (4097, 0.1, 0.1, 0.0, 0.0, 1.1), LONG.format(4097),
                 id="opt-l4097"),
    pytest.param("rrdps_src", (1, NAN, 0), SHORT.format(1), id="src-l-first"),
    pytest.param("rrdps_src", (10, -0.1, 0), "mu must be >= 0, got -0.1", id="src-mu"),
    pytest.param("rrdps_src", (10, INF, 0), "mu must be >= 0, got inf", id="src-mu-inf"),
    # tag: q, e_src, leak in that order
    pytest.param("rrdps_tag", (1.5, NAN, NAN), "q must be in [0, 1], got 1.5", id="tag-q"),
    pytest.param("rrdps_tag", (0.5, -0.0001, NAN), "e_src must be in [0, 1], got -0.0001",
                 id="tag-esrc"),
    pytest.param("rrdps_tag", (0.5, 0.1, NAN), "leak must be in [0, 1], got NaN", id="tag-leak"),
    # gllp: q, mu, l
    pytest.param("rrdps_gllp", (NAN, 1, -1.0, 0), "q must be in [0, 1], got NaN", id="gllp-q"),
    pytest.param("rrdps_gllp", (0.1, 1, -1.0, 0), "mu must be >= 0, got -1", id="gllp-mu-first"),
    pytest.param("rrdps_gllp", (0.1, 1, 0.1, 0), SHORT.format(1), id="gllp-l"),
    # phase: q, l, mu
    pytest.param("rrdps_phase", (2.0, 1, -1.0, 0), "q must be in [0, 1], got 2", id="phase-q"),
    pytest.param("rrdps_phase", (0.1, 1, -1.0, 0), SHORT.format(1), id="phase-l-first"),
    pytest.param("rrdps_phase", (0.1, 5, NAN, 0), "mu must be >= 0, got NaN", id="phase-mu"),
    # rate: q, e_bit, cost, f_ec, l
    pytest.param("rrdps_rate", (-0.1, 0.6, 2, 0.5, 1), "q must be in [0, 1], got -0.1",
                 id="rate-q"),
    pytest.param("rrdps_rate", (0.1, 0.6, 2, 0.5, 1), "e_bit must be in [0, 1/2], got 0.6",
                 id="rate-ebit"),
    pytest.param("rrdps_rate", (0.1, 0.1, 2, 0.5, 1), "cost must be in [0, 1], got 2",
                 id="rate-cost"),
    pytest.param("rrdps_rate", (0.1, 0.1, 0.2, 0.5, 1), FEC.format(0.5), id="rate-fec"),
    pytest.param("rrdps_rate", (0.1, 0.1, 0.2, 1.1, 1), SHORT.format(1), id="rate-l"),
    # receiver: l, mu (> 0), eta, dark, e_mis
    pytest.param("rrdps_counts", (1, 0.0, 0.0, 1.0, 1.0), SHORT.format(1), id="counts-l"),
    pytest.param("rrdps_counts", (8, 0.0, 0.0, 1.0, 1.0), "mu must be > 0, got 0",
                 id="counts-mu0"),
    pytest.param("rrdps_counts", (8, -0.0, 0.0, 1.0, 1.0), "mu must be > 0, got -0",
                 id="counts-mu-neg0"),
    pytest.param("rrdps_counts", (8, 0.1, 0.0, 1.0, 1.0), "eta must be in (0, 1], got 0",
                 id="counts-eta"),
    pytest.param("rrdps_counts", (8, 0.1, 1.5, 1.0, 1.0), "eta must be in (0, 1], got 1.5",
                 id="counts-eta-big"),
    pytest.param("rrdps_counts", (8, 0.1, 0.5, 1.0, 1.0), "dark must be in [0, 1), got 1",
                 id="counts-dark"),
    pytest.param("rrdps_counts", (8, 0.1, 0.5, 0.0, 0.51), "e_mis must be in [0, 1/2], got 0.51",
                 id="counts-emis"),
    pytest.param("rrdps_optimum", (8, 0.0, 0.5, 0.0, 0.0, 1.1), "mu must be > 0, got 0",
                 id="opt-mu0"),
    pytest.param("rrdps_optimum", (8, 0.1, 0.5, -1e-9, 0.0, 1.1),
                 "dark must be in [0, 1), got -0.000000001", id="opt-dark"),
    pytest.param("rrdps_optimum", (8, 0.1, 0.5, 0.0, 0.0, 0.99), FEC.format(0.99), id="opt-fec"),
    # tolerance: cost, f_ec
    pytest.param("rrdps_tolerance", (1.01, 0.5), "cost must be in [0, 1], got 1.01",
                 id="tol-cost"),
    pytest.param("rrdps_tolerance", (0.1, NAN), FEC.format("NaN"), id="tol-fec"),
    # finite-key tails
    pytest.param("rrdps_above", (-1.0, 2.0, 0.0), "n must be >= 0, got -1", id="above-n"),
    pytest.param("rrdps_above", (INF, 2.0, 0.0), "n must be >= 0, got inf", id="above-n-inf"),
    pytest.param("rrdps_above", (10.0, 2.0, 0.0), "p must be in [0, 1], got 2", id="above-p"),
    pytest.param("rrdps_above", (10.0, 0.5, 0.0), "eps must be in (0, 1), got 0", id="above-eps"),
    pytest.param("rrdps_above", (10.0, 0.5, 1.0), "eps must be in (0, 1), got 1",
                 id="above-eps1"),
    pytest.param("rrdps_tagged", (NAN, 0.0, 0.0), "n_double must be >= 0, got NaN",
                 id="tagged-n"),
    pytest.param("rrdps_tagged", (5.0, 0.0, 0.0), "eps must be in (0, 1), got 0",
                 id="tagged-eps-first"),
    pytest.param("rrdps_split", (0.0,), "d must be in (0, 1), got 0", id="split-0"),
    pytest.param("rrdps_split", (1.0,), "d must be in (0, 1), got 1", id="split-1"),
    pytest.param("rrdps_secpar", (1.0, 2.0, 2.0, -1.0, -1.0), "eps1 must be in (0, 1), got 1",
                 id="secpar-eps1"),
    pytest.param("rrdps_secpar", (0.1, 0.0, 2.0, -1.0, -1.0), "eps2 must be in (0, 1), got 0",
                 id="secpar-eps2"),
    pytest.param("rrdps_secpar", (0.1, 0.1, NAN, -1.0, -1.0), "eps3 must be in (0, 1), got NaN",
                 id="secpar-eps3"),
    pytest.param("rrdps_secpar", (0.1, 0.1, 0.1, -1.0, -1.0), "s_x must be >= 0, got -1",
                 id="secpar-sx"),
    pytest.param("rrdps_secpar", (0.1, 0.1, 0.1, 1.0, INF), "s_z must be >= 0, got inf",
                 id="secpar-sz"),
    # length: n_sift, tagged, faults, phase, e_bit, f_ec, s_x, s_z
    pytest.param("rrdps_length", (-1.0, -1.0, 0, 0, 0, 1, 0, 0), "n_sift must be >= 0, got -1",
                 id="len-nsift"),
    pytest.param("rrdps_length", (1.0, -1.0, -1, 0, 0, 1, 0, 0), "tagged must be >= 0, got -1",
                 id="len-tagged"),
    pytest.param("rrdps_length", (1.0, 0.0, -1, -1, 0, 1, 0, 0), "faults must be >= 0, got -1",
                 id="len-faults"),
    pytest.param("rrdps_length", (1.0, 0.0, 0, NAN, 0.7, 1, 0, 0), "phase must be >= 0, got NaN",
                 id="len-phase"),
    pytest.param("rrdps_length", (1.0, 0.0, 0, 0, 0.7, 0.5, 0, 0),
                 "e_bit must be in [0, 1/2], got 0.7", id="len-ebit"),
    pytest.param("rrdps_length", (1.0, 0.0, 0, 0, 0.1, 0.5, -1, 0), FEC.format(0.5),
                 id="len-fec"),
    pytest.param("rrdps_length", (1.0, 0.0, 0, 0, 0.1, 1, -1, -1), "s_x must be >= 0, got -1",
                 id="len-sx"),
    pytest.param("rrdps_length", (1.0, 0.0, 0, 0, 0.1, 1, 1, -1), "s_z must be >= 0, got -1",
                 id="len-sz"),
]


@pytest.mark.parametrize(("name", "args", "message"), BAD)
def test_rejects(name, args, message):
    with raises(message):
        getattr(_core, name)(*args)


# rrdps_finite(n_em, n_sift, n_double, l, mu, nu_th, e_bit, f_ec, d, p_two)
GOOD_FINITE = (1e12, 1e9, 1e4, 32, 0.01, 4, 0.02, 1.1, 2.0**-50, 0.125)


def finite_with(**changes):
    names = ("n_em", "n_sift", "n_double", "l", "mu", "nu_th", "e_bit", "f_ec", "d", "p_two")
    args = dict(zip(names, GOOD_FINITE))
    args.update(changes)
    return args


FINITE_BAD = [
    pytest.param(finite_with(n_em=-1.0, n_sift=NAN), "n_em must be >= 0, got -1", id="n_em"),
    pytest.param(finite_with(n_sift=NAN), "n_sift must be >= 0, got NaN", id="n_sift"),
    pytest.param(finite_with(n_double=INF, e_bit=0.6), "n_double must be >= 0, got inf",
                 id="n_double"),
    pytest.param(finite_with(e_bit=0.6, f_ec=0.0), "e_bit must be in [0, 1/2], got 0.6",
                 id="e_bit"),
    pytest.param(finite_with(f_ec=0.0, d=0.0), FEC.format(0), id="f_ec"),
    pytest.param(finite_with(d=0.0, n_sift=2e12), "d must be in (0, 1), got 0", id="d"),
    # n_sift > n_em is caught before l, mu or p_two are looked at
    pytest.param(finite_with(n_sift=2e12, l=1, mu=-1.0, p_two=0.0), SIFT_EM.format(
        2000000000000, 1000000000000), id="sift-over-em"),
    pytest.param(finite_with(l=1, mu=-1.0, p_two=0.0), SHORT.format(1), id="l"),
    pytest.param(finite_with(l=5000, p_two=0.0), LONG.format(5000), id="l-long"),
    pytest.param(finite_with(mu=-1.0, p_two=0.0), "mu must be >= 0, got -1", id="mu"),
    # d^2/24 underflows to 0: the faults tail sees eps = 0
    pytest.param(finite_with(d=1e-163), "eps must be in (0, 1), got 0", id="d-eps-zero"),
]


@pytest.mark.parametrize(("kwargs", "message"), FINITE_BAD)
def test_finite_rejects(kwargs, message):
    with raises(message):
        _core.rrdps_finite(**kwargs)


@pytest.mark.parametrize("p_two", [0.0, 1.0, -0.5, NAN, INF])
def test_p_two_message(p_two):
    """The message opens with the fixed head and names the passive receiver's 0.125; in the chain
    it is raised only after l and mu passed."""
    value = {0.0: "0", 1.0: "1", -0.5: "-0.5"}.get(p_two, "NaN" if p_two != p_two else "inf")
    for call in (lambda: _core.rrdps_tagged(3.0, p_two, 1e-9),
                 lambda: _core.rrdps_finite(**finite_with(p_two=p_two))):
        with pytest.raises(ValueError) as info:
            call()
        text = str(info.value)
        assert text.startswith(P_TWO_HEAD.format(value))
        assert "passive four-interferometer receiver" in text
        assert "gives 0.125" in text


def test_int_arguments_convert_through_the_binding_layer():
    with pytest.raises(OverflowError) as info:
        _core.rrdps_leak(-1, 0)
    assert "while processing 'l'" in getattr(info.value, "__notes__", [])[0]
    with pytest.raises(TypeError):
        _core.rrdps_src(10, 0.1, 2.5)


# ---------------------------------------------------------------------------------------------
# Closed forms

@pytest.mark.parametrize("l", [2, 3, 10, 33, 4096])
def test_leak_edges(l):
    assert _core.rrdps_leak(l, 0) == 0.0
    for nu in range(0, min(l, 40)):
        want = 1.0 if 2 * nu >= l - 1 else h2(nu / (l - 1))
        assert _core.rrdps_leak(l, nu) == pytest.approx(want, rel=1e-15, abs=0)
    assert _core.rrdps_leak(l, U64_MAX) == 1.0


def test_leak_single_photon_pair():
    assert _core.rrdps_leak(2, 1) == 1.0


SRC_GRID = [(l, mu, nu) for l in (2, 5, 32, 128, 4096) for mu in (1e-4, 0.01, 0.1, 0.5)
            for nu in (0, 1, 3, 10, 60)]


@pytest.mark.parametrize(("l", "mu", "nu"), SRC_GRID)
def test_src_matches_scipy_poisson_tail(l, mu, nu):
    # The tail is 1 - (summed head), so it carries the head's absolute rounding (~1e-16 per term).
    assert _core.rrdps_src(l, mu, nu) == pytest.approx(tail(l, mu, nu), rel=1e-12, abs=5e-15)


@pytest.mark.parametrize(("l", "mu", "nu", "want"), [
    pytest.param(10, 0.0, 3, 0.0, id="mu0"),
    pytest.param(10, -0.0, 0, 0.0, id="mu-neg0"),
    pytest.param(7, 0.2, 0, 1 - math.exp(-1.4), id="nu0"),
    pytest.param(4096, 0.1, U64_MAX, 0.0, id="huge-threshold"),
    # mu*l overflows: every finite threshold is exceeded (the literal recurrence gives inf*0)
    pytest.param(4096, 1e306, 5, 1.0, id="overflowed-mean"),
    pytest.param(2, 1e306, U64_MAX, 1.0, id="overflowed-mean-huge-threshold"),
])
def test_src_edges(l, mu, nu, want):
    # The whole head sums to 1 within its rounding.
    assert _core.rrdps_src(l, mu, nu) == pytest.approx(want, rel=1e-15, abs=1e-14)


@pytest.mark.parametrize(("q", "e_src", "leak", "want"), [
    pytest.param(0.0, 0.0, 0.3, 1.0, id="q0"),
    pytest.param(0.1, 0.1, 0.0, 1.0, id="src-equals-q"),
    pytest.param(0.1, 0.5, 0.0, 1.0, id="src-above-q"),
    pytest.param(0.3, 0.1, 1.0, 1.0, id="leak1"),
    pytest.param(1e-9, 0.0, 1.0, 1.0, id="leak1-tiny-q"),
    pytest.param(0.02, 0.0, 0.25, 0.25, id="no-tail"),
    pytest.param(0.02, 0.005, 0.2, (0.015 * 0.2 + 0.005) / 0.02, id="mixed"),
])
def test_tag(q, e_src, leak, want):
    assert _core.rrdps_tag(q, e_src, leak) == pytest.approx(want, rel=1e-15)


def gllp_reference(q, l, mu, nu):
    """New J. Phys. 19, 033013 (2017), Eq. (4.5): packets with k > nu photons leak h2(k/(l-1))
    (one bit from k/(l-1) >= 1/2 on), the rest the threshold leak."""
    lam = mu * l
    e_src = tail(l, mu, nu)
    if q == 0 or e_src >= q:
        return 1.0
    k = np.arange(nu + 1, nu + 400)
    pk = stats.poisson.pmf(k, lam)
    leak_k = np.array([h2(min(x / (l - 1), 0.5)) for x in k])
    t = float(np.dot(pk, leak_k)) + float(stats.poisson.sf(k[-1], lam))
    return min((t + (q - e_src) * h2(min(nu / (l - 1), 0.5))) / q, 1.0)


GLLP_GRID = [(q, l, mu, nu) for q in (0.001, 0.02) for (l, mu) in ((8, 0.02), (32, 0.004),
                                                                     (64, 0.002), (128, 0.005))
             for nu in (1, 2, 4, 8)]


@pytest.mark.parametrize(("q", "l", "mu", "nu"), GLLP_GRID)
def test_gllp_against_reference_and_tagging(q, l, mu, nu):
    got = _core.rrdps_gllp(q, l, mu, nu)
    assert got == pytest.approx(gllp_reference(q, l, mu, nu), rel=1e-10, abs=1e-13)
    # Charging each photon number at its own leak never costs more than charging it in full.
    tagged = _core.rrdps_tag(q, _core.rrdps_src(l, mu, nu), _core.rrdps_leak(l, nu))
    assert got <= tagged * (1 + 1e-14)
    assert 0.0 <= got <= 1.0


@pytest.mark.parametrize(("q", "l", "mu", "nu"), [
    pytest.param(0.0, 32, 0.01, 3, id="q0"),
    pytest.param(0.001, 32, 0.5, 3, id="src-above-q"),
    pytest.param(0.5, 32, 0.01, 16, id="threshold-past-half"),
])
def test_gllp_is_one(q, l, mu, nu):
    assert _core.rrdps_gllp(q, l, mu, nu) == 1.0


def test_gllp_huge_threshold_returns():
    # K = nu_th + 1 would wrap; the walk stops once the Poisson terms vanish.
    got = _core.rrdps_gllp(0.5, 32, 0.01, U64_MAX)
    assert got == pytest.approx(_core.rrdps_tag(0.5, 0.0, 1.0))


@pytest.mark.parametrize(("q", "l", "mu", "nu"), [
    (0.01, 32, 0.004, 1), (0.01, 32, 0.004, 3), (0.002, 64, 0.001, 2), (0.05, 8, 0.05, 1),
    (0.3, 4096, 0.001, 20),
])
def test_phase(q, l, mu, nu):
    e_src = tail(l, mu, nu)
    r = e_src / q
    want = min((1 - r) * min(nu / (l - 1), 1) + r, 0.5)
    assert _core.rrdps_phase(q, l, mu, nu) == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize(("q", "l", "mu", "nu"), [
    pytest.param(0.0, 10, 0.01, 1, id="q0"),
    pytest.param(0.001, 32, 0.5, 3, id="q-below-src"),
    pytest.param(0.1, 10, 0.0, 5, id="threshold-half"),
    pytest.param(0.1, 11, 0.0, 5, id="threshold-half-odd"),
    pytest.param(0.1, 2, 0.0, 1, id="pair"),
])
def test_phase_half(q, l, mu, nu):
    assert _core.rrdps_phase(q, l, mu, nu) == 0.5


@pytest.mark.parametrize(("q", "e_bit", "cost", "f_ec", "l"), [
    (0.01, 0.02, 0.3, 1.1, 32), (0.5, 0.0, 0.0, 1.0, 2), (1e-6, 0.05, 0.5, 1.2, 4096),
])
def test_rate(q, e_bit, cost, f_ec, l):
    want = q * (1 - f_ec * h2(e_bit) - cost) / l
    assert _core.rrdps_rate(q, e_bit, cost, f_ec, l) == pytest.approx(want, rel=1e-14)


@pytest.mark.parametrize(("q", "e_bit", "cost", "f_ec"), [
    (0.01, 0.2, 0.5, 1.1), (0.0, 0.2, 0.5, 1.1), (0.5, 0.5, 0.0, 1.0), (0.5, 0.0, 1.0, 1.0),
])
def test_rate_clamps_at_positive_zero(q, e_bit, cost, f_ec):
    got = _core.rrdps_rate(q, e_bit, cost, f_ec, 16)
    assert got == 0.0 and math.copysign(1.0, got) == 1.0


# ---------------------------------------------------------------------------------------------
# Receiver model

COUNTS_GRID = [(l, mu, eta, dark, e_mis) for l in (2, 3, 17, 128, 1024)
               for (mu, eta) in ((0.1, 0.01), (0.5, 1.0), (0.02, 1e-4))
               for dark in (0.0, 1e-7, 1e-4) for e_mis in (0.0, 0.015)]


@pytest.mark.parametrize(("l", "mu", "eta", "dark", "e_mis"), COUNTS_GRID)
def test_counts_against_numpy_sum(l, mu, eta, dark, e_mis):
    q, e_bit = _core.rrdps_counts(l, mu, eta, dark, e_mis)
    q_ref, e_ref = receiver(l, mu, eta, dark, e_mis)
    assert q == pytest.approx(q_ref, rel=1e-12)
    # The error rate is a ratio of two sums that cancel to the closed form.
    assert e_bit == pytest.approx(e_ref, rel=1e-13, abs=1e-300)
    assert 0.0 <= q <= 1.0


@pytest.mark.parametrize(("mu", "eta", "dark"), [(0.1, 0.01, 1e-6), (0.3, 0.5, 0.0),
                                                  (0.02, 1e-3, 0.01)])
def test_counts_two_pulse_packet(mu, eta, dark):
    q, _ = _core.rrdps_counts(2, mu, eta, dark, 0.02)
    want = (eta * mu + 2 * dark) * (1 - dark) * math.exp(-eta * mu)
    assert q == pytest.approx(want, rel=1e-15)


@pytest.mark.parametrize("e_mis", [0.0, 0.01, 0.5])
def test_counts_without_dark_counts_errs_at_misalignment(e_mis):
    for l in (2, 9, 200):
        assert _core.rrdps_counts(l, 0.2, 0.05, 0.0, e_mis)[1] == pytest.approx(e_mis, rel=1e-14)


def test_counts_falls_with_loss():
    qs = [_core.rrdps_counts(32, 0.05, eta, 1e-7, 0.01)[0] for eta in (1.0, 0.3, 0.1, 0.01, 1e-3)]
    assert all(a > b for a, b in zip(qs, qs[1:]))


def test_counts_stays_a_probability_at_high_dark_rates():
    # Dark counts alone: each term 2*dark*k*(1 - dark)^(2k - 1) stays below 1/2, and the error
    # rate is the coin flip of a dark click.
    q, e = _core.rrdps_counts(4096, 1e-9, 1e-9, 0.999, 0.0)
    assert 0 <= q <= 1 and e == pytest.approx(0.5, abs=1e-6)


# ---------------------------------------------------------------------------------------------
# Optimum

def brute_optimum(l_max, mu, eta, dark, e_mis, f_ec):
    best = (0, 0, 0.0)
    for l in range(2, l_max + 1):
        q, e_bit = receiver(l, mu, eta, dark, e_mis)
        d = 1 - f_ec * h2(e_bit)
        for nu in range(1, (l - 1) - (l - 1) // 2 + 1):
            e_src = tail(l, mu, nu)
            if e_src >= q:
                continue
            cost = ((q - e_src) * h2(min(nu / (l - 1), 0.5)) + e_src) / q
            rate = (d - cost) * q / l
            if rate > best[2] * (1 + 1e-9):
                best = (l, nu, rate)
    return best


@pytest.mark.parametrize(("l_max", "mu", "eta", "dark", "e_mis", "f_ec"), [
    (40, 0.1, 0.1, 1e-7, 0.01, 1.1),
    (64, 0.05, 0.01, 1e-6, 0.02, 1.16),
    (24, 0.2, 0.5, 0.0, 0.0, 1.0),
])
def test_optimum_against_brute_force(l_max, mu, eta, dark, e_mis, f_ec):
    l, nu, rate = _core.rrdps_optimum(l_max, mu, eta, dark, e_mis, f_ec)
    bl, bnu, brate = brute_optimum(l_max, mu, eta, dark, e_mis, f_ec)
    assert (l, nu) == (bl, bnu)
    assert rate == pytest.approx(brate, rel=1e-9)
    # The same point priced through the public closed forms.
    q, e_bit = _core.rrdps_counts(l, mu, eta, dark, e_mis)
    cost = _core.rrdps_tag(q, _core.rrdps_src(l, mu, nu), _core.rrdps_leak(l, nu))
    assert rate == pytest.approx(_core.rrdps_rate(q, e_bit, cost, f_ec, l), rel=1e-12)


@pytest.mark.parametrize("l_max", [2, 3])
def test_optimum_short_packets_yield_nothing(l_max):
    assert _core.rrdps_optimum(l_max, 0.1, 0.5, 1e-7, 0.0, 1.0) == (0, 0, 0.0)


def test_optimum_no_key_when_errors_dominate():
    assert _core.rrdps_optimum(64, 0.1, 0.1, 0.0, 0.5, 1.0) == (0, 0, 0.0)


def test_optimum_types_and_loss():
    out = _core.rrdps_optimum(128, 0.05, 0.1, 1e-7, 0.02, 1.1)
    assert isinstance(out[0], int) and isinstance(out[1], int) and isinstance(out[2], float)
    rates = [_core.rrdps_optimum(128, 0.05, eta, 1e-7, 0.02, 1.1)[2] for eta in (0.1, 0.01, 1e-3)]
    assert rates[0] > rates[1] > rates[2] > 0


# ---------------------------------------------------------------------------------------------
# Tolerance

@pytest.mark.parametrize(("cost", "f_ec", "want"), [
    pytest.param(0.0, 1.0, 0.5, id="free"),
    pytest.param(1.0, 1.0, 0.0, id="all-cost"),
    pytest.param(1.0, 1.7, 0.0, id="all-cost-fec"),
])
def test_tolerance_edges(cost, f_ec, want):
    assert _core.rrdps_tolerance(cost, f_ec) == want


@pytest.mark.parametrize(("cost", "f_ec"), [(0.0, 1.2), (0.3, 1.0), (0.5, 1.16), (0.9, 1.05),
                                            (0.999, 1.0)])
def test_tolerance_root(cost, f_ec):
    got = _core.rrdps_tolerance(cost, f_ec)
    want = brentq(lambda e: f_ec * h2(e) - (1 - cost), 1e-300, 0.5, xtol=1e-300, rtol=1e-15)
    assert got == pytest.approx(want, rel=1e-13)
    # Just below the root the rate is positive, just above it is 0.
    assert _core.rrdps_rate(0.1, got * (1 - 1e-6), cost, f_ec, 8) > 0
    assert _core.rrdps_rate(0.1, min(got * (1 + 1e-6), 0.5), cost, f_ec, 8) == 0


def test_tolerance_known_value():
    # h2(e) = 1/1.2 at e = 0.2644...
    assert _core.rrdps_tolerance(0.0, 1.2) == pytest.approx(0.26441, abs=1e-5)


def test_tolerance_single_photon_round_robin():
    # Nature 509, 475 (2014): a single-photon packet leaks h2(1/(l - 1)), so the tolerable error
    # grows towards 1/2 with l; at the Shannon limit h2(e) + h2(1/(l - 1)) = 1.
    tols = [_core.rrdps_tolerance(_core.rrdps_leak(l, 1), 1.0) for l in (5, 9, 33, 129, 4096)]
    assert all(a < b for a, b in zip(tols, tols[1:]))
    for l, e in zip((5, 9, 33, 129, 4096), tols):
        assert h2(e) + h2(1 / (l - 1)) == pytest.approx(1.0, abs=1e-12)


# ---------------------------------------------------------------------------------------------
# Finite key: tails

def above_reference(n, p, eps):
    big = math.log2(1 / eps)
    x = brentq(lambda x: n * kl(x, p) - big, p, 1 - 1e-16, xtol=1e-18, rtol=1e-15)
    return min(math.ceil(x * n), n)


ABOVE_GRID = [(n, p, eps) for n in (50.0, 1e3, 1e6, 1e10) for p in (0.001, 0.05, 0.3)
              for eps in (1e-3, 2.0**-50 / 24)]


@pytest.mark.parametrize(("n", "p", "eps"), ABOVE_GRID)
def test_above_against_root_and_exact_tail(n, p, eps):
    got = _core.rrdps_above(n, p, eps)
    assert got == int(got) and n * p <= got <= n
    if math.log2(1 / eps) > math.log2(1 / p) * n:
        assert got == n
        return
    want = above_reference(n, p, eps)
    assert abs(got - want) <= 1  # a root on an integer may round either way
    # A valid bound: the exact binomial upper tail at the returned count is at most eps.
    assert stats.binom.sf(got - 1, int(n), p) <= eps * (1 + 1e-9)


@pytest.mark.parametrize(("n", "p", "eps", "want"), [
    pytest.param(0.0, 0.3, 0.1, 0.0, id="empty"),
    pytest.param(-0.0, 0.3, 0.1, 0.0, id="neg-zero"),
    pytest.param(7.0, 1.0, 0.1, 7.0, id="certain"),
    pytest.param(12.5, 1.0, 0.1, 12.5, id="certain-fractional"),
    pytest.param(10.0, 0.5, 1e-10, 10.0, id="tail-of-all-exceeds-eps"),
])
def test_above_edges(n, p, eps, want):
    assert _core.rrdps_above(n, p, eps) == want


def tagged_reference(n_double, p_two, eps):
    big = math.log2(1 / eps)
    g = math.log2(1 / (1 - p_two))
    if n_double == 0:
        return math.ceil(big / g)
    r0 = n_double / p_two
    return math.ceil(brentq(lambda m: m * kl(n_double / m, p_two) - big, r0 * (1 + 1e-15),
                            r0 * 1e3 + 1e4, xtol=1e-9, rtol=1e-15))


@pytest.mark.parametrize(("n_double", "p_two", "eps"), [
    (0.0, 0.125, 2.0**-50), (1.0, 0.125, 2.0**-50), (1e4, 0.125, 2.0**-50), (1e7, 0.125, 1e-10),
    (300.0, 0.5, 1e-3), (5.0, 0.01, 1e-6), (12.5, 0.9, 0.01),
])
def test_tagged_against_root_and_exact_tail(n_double, p_two, eps):
    got = _core.rrdps_tagged(n_double, p_two, eps)
    assert got == int(got) and got >= 1
    assert abs(got - tagged_reference(n_double, p_two, eps)) <= 1
    # A valid bound: m packets would show at most n_double double clicks with probability <= eps.
    if n_double == int(n_double):
        assert stats.binom.cdf(n_double, int(got), p_two) <= eps * (1 + 1e-9)


def test_tagged_empty_observation():
    # ceil(50 / log2(8/7)) = ceil(259.53...) = 260.
    assert _core.rrdps_tagged(0.0, 0.125, 2.0**-50) == 260.0
    assert _core.rrdps_finite(**finite_with(n_double=0.0))[2] == 260.0
    assert _core.rrdps_finite(**finite_with(n_double=0.0, n_em=1e15, n_sift=1e6))[2] == 260.0


# ---------------------------------------------------------------------------------------------
# Finite key: budget, length, chain

def test_split_at_two_to_minus_fifty():
    d = 2.0**-50
    assert _core.rrdps_split(d) == (d, 2.0**-100 / 24, 2.0**-100 / 24, 104.58496250072116, 51.0)
    assert _core.rrdps_secpar(*_core.rrdps_split(d)) == pytest.approx(d, rel=1e-14)


@pytest.mark.parametrize("d", [0.5, 1e-3, 1e-10, 1e-30, 1e-100])
def test_split_lands_on_d(d):
    # d/2 + sqrt(2)*sqrt(3*d^2/24) = d: both branches of the security parameter meet at d.
    assert _core.rrdps_secpar(*_core.rrdps_split(d)) == pytest.approx(d, rel=1e-14)


@pytest.mark.parametrize(("args", "want"), [
    pytest.param((0.3, 1e-3, 1e-3, 10.0, 5.0), 0.3, id="eps1-dominates"),
    pytest.param((1e-9, 1e-4, 2e-4, 3.0, 1.0),
                 2.0**-1 + math.sqrt(2) * math.sqrt(1e-4 + 2e-4 + 2.0**-3), id="hash-dominates"),
    pytest.param((1e-9, 1e-4, 1e-4, 0.0, 0.0), 1 + math.sqrt(2) * math.sqrt(1 + 2e-4),
                 id="no-hash"),
])
def test_secpar(args, want):
    assert _core.rrdps_secpar(*args) == pytest.approx(want, rel=1e-15)


def length_reference(n_sift, tagged, faults, phase, e_bit, f_ec, s_x, s_z):
    u = n_sift - tagged
    if u <= 0:
        return 0.0
    e_ph = min((faults + phase) / u, 0.5)
    return max(math.floor(u * (1 - h2(e_ph)) - n_sift * f_ec * h2(e_bit) - s_x - s_z), 0)


@pytest.mark.parametrize("args", [
    (1e9, 1e5, 1e6, 2e7, 0.02, 1.1, 104.6, 51.0),
    (1e6, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0),
    (1e6, 10.0, 5e3, 1e4, 0.05, 1.2, 30.0, 20.0),
])
def test_length(args):
    assert _core.rrdps_length(*args) == length_reference(*args)


@pytest.mark.parametrize("args", [
    pytest.param((1e6, 1e6, 0, 0, 0, 1, 0, 0), id="all-tagged"),
    pytest.param((1e6, 2e6, 0, 0, 0, 1, 0, 0), id="more-tagged"),
    pytest.param((1e6, 1e5, 4.5e5, 0, 0, 1, 0, 0), id="faults-half"),
    pytest.param((1e6, 1e5, 2e5, 2.5e5, 0, 1, 0, 0), id="errors-half"),
    pytest.param((1e6, 0, 0, 0, 0.3, 1.5, 0, 0), id="ec-eats-all"),
])
def test_length_is_zero(args):
    got = _core.rrdps_length(*args)
    assert got == 0.0 and math.copysign(1.0, got) == 1.0


def test_length_charges_privacy_amplification_on_untagged_bits_only():
    # Swapping the charges (privacy amplification on all n_sift, error correction on u) would
    # give a different figure; this input tells the two apart.
    n_sift, tagged, faults, phase = 1e7, 2e6, 1e5, 5e5
    got = _core.rrdps_length(n_sift, tagged, faults, phase, 0.03, 1.1, 0.0, 0.0)
    u = n_sift - tagged
    e_ph = (faults + phase) / u
    swapped = math.floor(n_sift * (1 - h2(e_ph)) - u * 1.1 * h2(0.03))
    assert got == math.floor(u * (1 - h2(e_ph)) - n_sift * 1.1 * h2(0.03))
    assert got != swapped


CHAINS = [
    GOOD_FINITE,
    (1e13, 5e9, 3e5, 64, 0.001, 3, 0.03, 1.16, 1e-10, 0.125),
    (1e10, 1e8, 50.0, 16, 0.001, 1, 0.01, 1.05, 1e-6, 0.2),
]


@pytest.mark.parametrize("args", CHAINS)
def test_finite_is_its_parts(args):
    n_em, n_sift, n_double, l, mu, nu, e_bit, f_ec, d, p_two = args
    e1, e2, e3, s_x, s_z = _core.rrdps_split(d)
    tagged = _core.rrdps_tagged(n_double, p_two, e1)
    faults = _core.rrdps_above(n_em, _core.rrdps_src(l, mu, nu), e2)
    phase = _core.rrdps_above(max(n_sift - tagged - faults, 0.0), min(nu / (l - 1), 1.0), e3)
    length = _core.rrdps_length(n_sift, tagged, faults, phase, e_bit, f_ec, s_x, s_z)
    secpar = _core.rrdps_secpar(e1, e2, e3, s_x, s_z)
    got = _core.rrdps_finite(*args)
    assert got == (length, secpar, tagged, faults, phase)
    assert length > 0
    # The source tail bounds the faults, the threshold rate bounds the phase errors.
    assert faults >= n_em * tail(l, mu, nu) * (1 - 1e-9)
    assert phase >= (n_sift - tagged - faults) * nu / (l - 1) * (1 - 1e-9)


def test_finite_faults_fill_the_untagged_bits():
    # A source tail so heavy that the faults reach n_sift - tagged: an empty phase population.
    length, _, tagged, faults, phase = _core.rrdps_finite(1e9, 1e6, 0.0, 8, 0.5, 1, 0.01, 1.1,
                                                          1e-9, 0.125)
    assert faults >= 1e6 - tagged and phase == 0.0 and length == 0.0


def test_finite_approaches_asymptotic_rate():
    """With counts scaled up at fixed ratios, length/n_em rises towards the key of the expected
    counts: u(1 - h2(e_ph)) - f_ec h2(e_bit) n_sift per packet, u = n_sift - n_double/p_two."""
    l, mu, nu, e_bit, f_ec, p_two = 32, 0.004, 3, 0.02, 1.1, 0.125
    sift, double = 1e-3, 1e-6  # per emitted packet
    e_src = tail(l, mu, nu)
    u = sift - double / p_two
    e_ph = (e_src + (u - e_src) * nu / (l - 1)) / u
    limit = u * (1 - h2(e_ph)) - f_ec * h2(e_bit) * sift
    assert limit > 0
    ratios = []
    for n_em in (1e9, 1e10, 1e11, 1e12, 1e14, 1e16):
        out = _core.rrdps_finite(n_em, sift * n_em, double * n_em, l, mu, nu, e_bit, f_ec,
                                 2.0**-50, p_two)
        ratios.append(out[0] / n_em)
    assert all(a <= b for a, b in zip(ratios, ratios[1:]))
    assert ratios[0] < ratios[-1] <= limit
    assert ratios[-1] == pytest.approx(limit, rel=2e-3)


# ---------------------------------------------------------------------------------------------
# Internal helpers, driven natively

@pytest.fixture(scope="module")
def native(native_driver):
    """Runs tests/cpp/rrdps_driver.cpp; returns each answer without the echoed command name."""
    probe = native_driver("rrdps")

    def run(lines):
        return [answer.partition(" ")[2] for answer in probe(lines)]

    return run


@pytest.mark.parametrize(("l", "answer"), [
    (0, SHORT.format(0)), (1, SHORT.format(1)), (2, "ok"), (4096, "ok"),
    (4097, LONG.format(4097)), (U64_MAX, LONG.format(U64_MAX)),
])
def test_check_train(native, l, answer):
    assert native([f"train {l}"]) == [answer]


@pytest.mark.parametrize(("n", "p"), [(0, 0.3), (0, 0.0), (0, 1.0), (1, 0.25), (10, 0.5),
                                      (64, 0.125), (4096, 0.01), (4096, 0.999), (300, 1e-9)])
def test_binomial_against_scipy(native, n, p):
    got = np.array([float(x) for x in native([f"binomial {n} {p!r}"])[0].split()])
    want = stats.binom.pmf(np.arange(n + 1), n, p)
    assert got.shape == (n + 1,)
    assert np.allclose(got, want, rtol=1e-10, atol=1e-15)
    assert got.sum() == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize(("n", "p", "hot"), [(7, 0.0, 0), (7, -1.0, 0), (7, NAN, 0),
                                             (7, 1.0, 7), (7, 2.0, 7), (0, 0.4, 0)])
def test_binomial_degenerate(native, n, p, hot):
    got = [float(x) for x in native([f"binomial {n} {p!r}"])[0].split()]
    want = [0.0] * (n + 1)
    want[hot] = 1.0
    assert got == want


# ---- Poisson weights past lambda = 708 ----------------------------------------------------------
# Past lambda of about 708 exp(-lambda) is no longer a normal double. The recurrence from a
# subnormal P_0 lost the tail (the head summed past 1 and the tail read 0 just below 745, so
# multi-photon packets were not charged), and from 745 on every weight read 0 (tail 1). The
# weights there are formed in log space.

def recurrence_head(lam, nu):
    """The recurrence the module keeps while exp(-lambda) is normal, step for step."""
    p = math.exp(-lam)
    s = p
    for k in range(1, nu + 1):
        if p == 0:
            break
        p = (lam / k) * p
        s = s + p
    return s


LAMBDAS = sorted(set([float(x) for x in np.geomspace(1, 2000, 60)]
                     + [707.0, 708.0, 708.39, 708.4, 709.0, 744.0, 745.0, 746.0, 750.0, 1000.0]))


@pytest.mark.parametrize("lam", LAMBDAS)
def test_src_tail_against_scipy_from_1_to_2000(lam):
    l = 4000
    mu = lam / l
    lam = mu * l  # the module's own product
    for nu in np.unique(np.linspace(0, lam + 12 * math.sqrt(lam) + 20, 40).astype(int)):
        nu = int(nu)
        got = _core.rrdps_src(l, mu, nu)
        want = float(stats.poisson.sf(nu, lam))
        assert got == pytest.approx(want, rel=1e-9, abs=1e-14), nu
        literal = min(max(1.0 - min(recurrence_head(lam, nu), 1.0), 0.0), 1.0)
        if math.exp(-lam) >= 2.2250738585072014e-308 and literal >= 2 ** -10:
            # Below the switch the recurrence is kept, to the bit, while 1 - head keeps its
            # digits; a smaller tail is summed upward and keeps them relative to itself.
            assert got == literal
        elif want > 0:
            assert got == pytest.approx(want, rel=1e-11, abs=0), nu


def gllp_exact(q, l, mu, nu):
    """New J. Phys. 19, 033013 (2017), Eq. (4.5) on SciPy's Poisson weights, with the same cut
    K = max(ceil((l - 1)/2), nu + 1) as the module: photon numbers from K on pay one bit."""
    lam = mu * l
    e_src = float(stats.poisson.sf(nu, lam))
    if q == 0 or e_src >= q:
        return 1.0
    a = l - 1
    big_k = max((l - 1) - (l - 1) // 2, nu + 1)
    k = np.arange(nu + 1, big_k)
    leak_k = np.array([h2(min(x / a, 0.5)) for x in k])
    t = float(stats.poisson.sf(big_k - 1, lam)) + float(np.dot(stats.poisson.pmf(k, lam), leak_k))
    return min((t + (q - e_src) * h2(min(nu / a, 0.5))) / q, 1.0)


def poisson_mp(lam, top):
    """P_0 .. P_top of Poisson(lam) at the current mpmath precision."""
    p = mpmath.exp(-lam)
    out = [p]
    for k in range(1, top + 1):
        p = p * lam / k
        out.append(p)
    return out


def src_mp(l, mu, nu):
    with mpmath.workdps(60):
        return 1 - mpmath.fsum(poisson_mp(mpmath.mpf(mu) * l, nu))


def gllp_mp(q, l, mu, nu):
    """rrdps_gllp's formula (New J. Phys. 19, 033013 (2017), Eq. (4.5), the module's cut K)."""
    with mpmath.workdps(60):
        e_src = src_mp(l, mu, nu)
        if q == 0 or e_src >= q:
            return mpmath.mpf(1)
        a, big_k = l - 1, max((l - 1) - (l - 1) // 2, nu + 1)
        p = poisson_mp(mpmath.mpf(mu) * l, big_k)
        h = lambda x: mpmath.mpf(0) if x <= 0 else (  # noqa: E731
            -x * mpmath.log(x, 2) - (1 - x) * mpmath.log(1 - x, 2))
        t = (1 - mpmath.fsum(p[:big_k])) + mpmath.fsum(
            h(min(mpmath.mpf(k) / a, mpmath.mpf(0.5))) * p[k] for k in range(nu + 1, big_k))
        return min((t + (q - e_src) * h(min(mpmath.mpf(nu) / a, mpmath.mpf(0.5)))) / q, 1)


# Small source tails, where 1 - (summed head) kept only the head's rounding. Before the fix:
SMALL_TAILS = [
    pytest.param(32, 1e-4, 2, id="weak"),  # 1.3e-8 high
    pytest.param(2, 1e-6, 1, id="two-pulses"),  # 2.1e-5 low
    pytest.param(2, 1e-9, 0, id="first-photon"),  # 2.7e-8 low
    pytest.param(128, 0.01, 10, id="long-train"),  # 4.1e-10 high
    pytest.param(4096, 0.2, 1000, id="log-space"),  # 5.0e-7 low
]


@pytest.mark.parametrize(("l", "mu", "nu"), SMALL_TAILS)
def test_src_small_tails(l, mu, nu):
    # Within 1e-12 of the tail and never below by more (a smaller tail is a smaller cost): the
    # log-space weights past lambda = 708 carry a few 1e-14 of themselves.
    got, want = _core.rrdps_src(l, mu, nu), src_mp(l, mu, nu)
    assert abs(got - want) <= 1e-12 * want and got >= want * (1 - 1e-12)


@pytest.mark.parametrize(("q", "l", "mu", "nu"), [
    pytest.param(1e-8, 32, 1e-4, 2, id="weak"),  # 2.1e-8 high
    pytest.param(2e-9, 2, 1e-9, 0, id="first-photon"),  # 2.7e-8 low
    pytest.param(1e-6, 128, 0.01, 10, id="long-train"),  # 2.3e-10 high
])
def test_gllp_and_phase_with_small_tails(q, l, mu, nu):
    # Both costs within 1e-14 of themselves and never below by more.
    got, want = _core.rrdps_gllp(q, l, mu, nu), gllp_mp(q, l, mu, nu)
    assert abs(got - want) <= 1e-14 * want and got >= want * (1 - 1e-14)
    with mpmath.workdps(60):
        r = src_mp(l, mu, nu) / q
        a = min(mpmath.mpf(nu) / (l - 1), 1)
        want = min((1 - r) * a + r, mpmath.mpf(0.5))
    got = _core.rrdps_phase(q, l, mu, nu)
    assert abs(got - want) <= 1e-14 * want and got >= want * (1 - 1e-14)


def test_large_mean_reproducers():
    q, e_bit = _core.rrdps_counts(3725, 0.2, 1e-3, 1e-9, 0.0)
    # lambda = 745: was 0.0 (nothing charged)
    assert _core.rrdps_src(3725, 0.2, 750) == pytest.approx(0.41787, abs=1e-5)
    assert _core.rrdps_src(3725, 0.2, 750) == pytest.approx(tail(3725, 0.2, 750), rel=1e-12)
    # was 0.2014
    assert _core.rrdps_phase(q, 3725, 0.2, 750) == 0.5
    # was 63,382,163,611 bits
    assert _core.rrdps_finite(1e12, q * 1e12, 0.0, 3725, 0.2, 750, e_bit, 1.0, 2**-50,
                              0.125)[0] == 0.0
    # was 0.8087
    assert _core.rrdps_gllp(0.5, 3725, 0.2, 800) == pytest.approx(
        gllp_exact(0.5, 3725, 0.2, 800), rel=1e-12)
    assert _core.rrdps_gllp(0.5, 3725, 0.2, 800) == pytest.approx(0.7508, abs=1e-4)
    # lambda = 819.2: was 1.0 (safe, but no key)
    assert _core.rrdps_src(4096, 0.2, 1000) == pytest.approx(tail(4096, 0.2, 1000), rel=1e-5)
    assert _core.rrdps_src(4096, 0.2, 1000) < 1e-9


@pytest.mark.parametrize(("q", "l", "mu", "nu"), [
    (0.5, 3725, 0.2, 800), (0.5, 3725, 0.2, 760), (0.9, 3600, 0.2, 780), (0.9, 4096, 0.5, 2100),
    (0.7, 4096, 0.25, 1100), (0.5, 3600, 0.196, 705),
])
def test_gllp_large_means_against_scipy(q, l, mu, nu):
    assert _core.rrdps_gllp(q, l, mu, nu) == pytest.approx(gllp_exact(q, l, mu, nu), rel=1e-12)


def test_gllp_huge_mean_and_threshold_returns():
    # lambda = 4e6: the walk skips the weights that read 0 below the mode and stops past it.
    assert _core.rrdps_gllp(0.5, 4096, 1000.0, U64_MAX) == _core.rrdps_tag(0.5, 0.0, 1.0)
    # The whole head, some 80,000 non-zero weights, sums to 1 within its rounding.
    assert _core.rrdps_src(4096, 1000.0, U64_MAX) == pytest.approx(0.0, abs=1e-13)
    assert _core.rrdps_src(4096, 1000.0, 4096000) == pytest.approx(
        tail(4096, 1000.0, 4096000), rel=1e-9)


def test_optimum_across_the_switch_prices_true_tails():
    # Was (3725, 750): a pair whose true rate is negative, its tail read 0 through a subnormal
    # P_0. Every recorded point must be priced on SciPy's tail.
    l, nu, rate = _core.rrdps_optimum(4096, 0.2, 3e-4, 1e-9, 0.0, 1.0)
    assert rate > 0
    q, e_bit = _core.rrdps_counts(l, 0.2, 3e-4, 1e-9, 0.0)
    e_src = tail(l, 0.2, nu)
    cost = ((q - e_src) * h2(min(nu / (l - 1), 0.5)) + e_src) / q
    assert rate == pytest.approx((1 - h2(e_bit) - cost) * q / l, rel=1e-9)
    # No packet long enough to reach the log-space weights beats it.
    for lb in range(3541, 4097, 37):
        qb, eb = _core.rrdps_counts(lb, 0.2, 3e-4, 1e-9, 0.0)
        nus = np.arange(1, (lb - 1) - (lb - 1) // 2 + 1)
        src = stats.poisson.sf(nus, 0.2 * lb)
        ok = src < qb
        costs = ((qb - src) * np.array([h2(min(x / (lb - 1), 0.5)) for x in nus]) + src) / qb
        rates = (1 - h2(eb) - costs) * qb / lb
        assert not np.any(rates[ok] > rate * (1 + 1e-9))
