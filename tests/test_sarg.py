"""sarg: SARG04 asymptotic rate and channel model, one-decoy finite-key chain, the no-decoy
ceiling and the refusal of a block-size key length.

The one-decoy estimators are checked against an independent photon-number model: the yields Y_n
and errors e_n of every photon number give the expected counts of each intensity, and the bounds
must bracket the true vacuum, single-photon and single-photon-error counts.
"""

import math

import mpmath
import numpy as np
import pytest
from scipy import optimize, special

from helpers import INF, NAN, raises
from ombrel import _core


def h2(x):
    return 0.0 if x <= 0 or x >= 1 else -x * math.log2(x) - (1 - x) * math.log2(1 - x)


def entropy(ws):
    return -sum(w * math.log2(w) for w in ws if w > 0)


def cost_np(e):
    # H(Z1|X1) of Phys. Rev. A 73, 012337 (2006): Bell weights of the single-photon state at bit
    # error e and phase error 3e/2 with half the bit errors also phase errors.
    return entropy([1 - 2 * e, e / 2, e / 2, e]) - h2(e)


def phase2_np(e):
    # Eq. (10) of Phys. Rev. A 73, 012337 (2006) at a = 0
    w = 1 / 3 - e
    return 0.5 - 3 * math.sqrt(2) / 4 * w + math.sqrt(max(1.5 * (1 - 9 * w * w), 0)) / 6


# ---- asymptotic pieces -----------------------------------------------------------------------

def test_limits_match_published_and_independent_roots():
    # Tolerable bit errors 9.68% (one photon) and 2.71% (two photons), Phys. Rev. A 73, 010302(R)
    # (2006); the roots of 1 - H(lambda) and of 1 - h2(e) - h2(e_p2(e)) found by SciPy.
    one = optimize.brentq(lambda e: 1 - entropy([1 - 2 * e, e / 2, e / 2, e]), 0.05, 0.2,
                          xtol=1e-15)
    two = optimize.brentq(lambda e: 1 - h2(e) - h2(phase2_np(e)), 0.001, 0.1, xtol=1e-15)
    assert _core.sarg_limit(1) == pytest.approx(one, abs=1e-14)
    assert _core.sarg_limit(2) == pytest.approx(two, abs=1e-14)
    assert round(_core.sarg_limit(1), 4) == 0.0969
    assert round(_core.sarg_limit(2), 4) == 0.0271
    # at the one-photon limit the cost eats what error correction leaves: h2(e) + H(Z1|X1) = 1
    e = _core.sarg_limit(1)
    assert _core.sarg_cost(e)[0] + h2(e) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("e1", [0.0, 1e-6, 0.01, 0.05, 0.1, 0.2, 0.3, 0.3333])
def test_cost_matches_bell_entropy(e1):
    cost, ep = _core.sarg_cost(e1)
    assert cost == pytest.approx(cost_np(e1), abs=1e-13)
    assert ep == min(1.5 * e1, 0.5)


def test_cost_edges():
    assert _core.sarg_cost(0.0) == (0.0, 0.0)
    assert _core.sarg_cost(0.4) == (1.0, 0.5)
    assert _core.sarg_cost(1 / 3) == (1.0, 0.5)
    cost, ep = _core.sarg_cost(0.3)
    assert 0.98 < cost < 1.0
    assert ep == pytest.approx(0.45, rel=1e-15)
    # continuous at the cutoff: the weights tend to (1/3, 1/6, 1/6, 1/3)
    below = _core.sarg_cost(np.nextafter(1 / 3, 0))[0]
    assert below == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("e2", [0.0, 0.01, 0.05, 0.1, 0.15, 0.1666])
def test_phase_matches_published_curve(e2):
    assert _core.sarg_phase(e2) == pytest.approx(phase2_np(e2), abs=1e-15)


def test_phase_edges():
    assert _core.sarg_phase(0.0) == 0.1464466094067262
    assert _core.sarg_phase(0.0) == pytest.approx(math.sin(math.pi / 8) ** 2, abs=1e-16)
    assert _core.sarg_phase(1 / 6) == 0.5
    assert _core.sarg_phase(0.3) == 0.5
    grid = [_core.sarg_phase(e) for e in np.linspace(0, 0.5, 101)]
    assert all(a <= b for a, b in zip(grid, grid[1:]))
    assert max(grid) == 0.5


def test_domain():
    assert _core.sarg_domain(1 / 3, 0.1) == (False, True, 0.3333333333333333,
                                             0.16666666666666666)
    assert _core.sarg_domain(0.0, 1 / 6)[:2] == (True, False)


def test_sift():
    assert _core.sarg_sift(0.0) == 0.25
    assert _core.sarg_sift(0.5) == 0.5


@pytest.mark.parametrize("mu, eta, dark, e_det", [(0.2, 0.1, 1e-5, 0.01), (0.5, 1e-3, 1e-6, 0.03),
                                                  (1.0, 0.5, 0.0, 0.0), (0.05, 1.0, 1e-3, 0.2)])
def test_gain_is_poisson_mixture_of_yields(mu, eta, dark, e_det):
    # Q_mu = sum_n e^-mu mu^n/n! Y_n and E_mu Q_mu = sum_n ... e_n Y_n, Eqs. (40)-(43)
    q = qe = 0.0
    for n in range(80):
        y, e = _core.sarg_yield(eta, dark, e_det, n)
        w = math.exp(-mu + n * math.log(mu) - special.gammaln(n + 1))
        q += w * y
        qe += w * y * e
    q_mu, e_mu = _core.sarg_gain(mu, eta, dark, e_det)
    assert q_mu == pytest.approx(q, rel=1e-13)
    assert e_mu == pytest.approx(qe / q, rel=1e-12)


def test_gain_and_yield_edges():
    assert _core.sarg_gain(0.5, 0.0, 0.0, 0.02) == (0.0, 0.5)
    assert _core.sarg_gain(0.5, 0.0, 1e-4, 0.02) == (5e-5, 0.5)
    assert _core.sarg_yield(0.3, 0.0, 0.02, 0) == (0.0, 0.5)
    assert _core.sarg_yield(0.3, 1e-4, 0.02, 0) == (5e-5, 0.5)
    # one photon, no background: the conclusive fraction of a fired detector
    y, e = _core.sarg_yield(0.3, 0.0, 0.02, 1)
    assert y == pytest.approx(0.3 * _core.sarg_sift(0.02), rel=1e-15)
    assert e == pytest.approx(0.01 / _core.sarg_sift(0.02), rel=1e-15)
    # large photon numbers: the repeated squaring reaches (1 - eta)^n -> 0
    assert _core.sarg_yield(0.1, 0.0, 0.0, 4294967295)[0] == 0.25


def channel(mu, eta, dark, e_det):
    """Infinite-decoy rate inputs (q_mu, e_mu, q1, e1, q2, e2) at intensity mu."""
    q_mu, e_mu = _core.sarg_gain(mu, eta, dark, e_det)
    y1, e1 = _core.sarg_yield(eta, dark, e_det, 1)
    y2, e2 = _core.sarg_yield(eta, dark, e_det, 2)
    return q_mu, e_mu, mu * math.exp(-mu) * y1, e1, mu * mu / 2 * math.exp(-mu) * y2, e2


def test_rate_formula_and_falls_with_loss():
    args = channel(0.2, 0.1, 1e-6, 0.01)
    q_mu, e_mu, q1, e1, q2, e2 = args
    want = q1 * (1 - cost_np(e1)) + q2 * (1 - h2(phase2_np(e2))) - 1.16 * q_mu * h2(e_mu)
    assert _core.sarg_rate(*args, 1.16) == pytest.approx(want, rel=1e-12)
    rates = [_core.sarg_rate(*channel(0.2, 10 ** (-0.2 * km / 10) * 0.1, 1e-6, 0.01), 1.16)
             for km in range(0, 200, 10)]
    assert rates[0] > 0
    assert all(a >= b for a, b in zip(rates, rates[1:]))
    assert rates[-1] == 0.0


def test_rate_dead_terms():
    # at the cutoffs both photon terms vanish whatever the gains
    for q1, q2 in ((0.5, 0.5), (0.9, 0.0), (0.0, 0.7)):
        assert _core.sarg_rate(1.0, 0.0, q1, 1 / 3, q2, 1 / 6, 1.0) == 0.0
    # dead terms drop out of a sum that stays positive
    assert _core.sarg_rate(1.0, 0.0, 0.5, 0.0, 0.5, 0.4, 1.0) == 0.5
    assert _core.sarg_rate(1.0, 0.0, 0.5, 0.4, 0.5, 0.0, 1.0) == pytest.approx(
        0.5 * (1 - h2(math.sin(math.pi / 8) ** 2)), rel=1e-15)


# ---- one-decoy finite key ------------------------------------------------------------------

MU, NU = 0.5, 0.1
PROBS = (0.7, 0.3)


def record(n_pulses, eta=0.05, dark=1e-5, e_det=0.015, n_max=60):
    """Expected counts of one basis and the true photon-number contributions."""
    ys = [_core.sarg_yield(eta, dark, e_det, n) for n in range(n_max)]

    def pois(k, n):
        return math.exp(-k + n * math.log(k) - special.gammaln(n + 1))

    counts, errors = [], []
    for k, p in zip((MU, NU), PROBS):
        counts.append(n_pulses * p * sum(pois(k, n) * y for n, (y, e) in enumerate(ys)))
        errors.append(n_pulses * p * sum(pois(k, n) * y * e for n, (y, e) in enumerate(ys)))
    tau = [sum(p * pois(k, n) for k, p in zip((MU, NU), PROBS)) for n in (0, 1)]
    s0 = n_pulses * tau[0] * ys[0][0]
    s1 = n_pulses * tau[1] * ys[1][0]
    v1 = s1 * ys[1][1]
    return tuple(counts), tuple(errors), s0, s1, v1


@pytest.mark.parametrize("n_pulses", [1e8, 1e10, 1e12])
@pytest.mark.parametrize("eps", [1e-10, 0.9999999999])
def test_bounds_bracket_true_counts(n_pulses, eps):
    counts, errors, s0, s1, v1 = record(n_pulses)
    s0_lo, s1_lo, s0_hi = _core.sarg_counts(MU, NU, PROBS, counts, errors, eps)
    assert s0_lo <= s0 <= s0_hi
    assert 0 < s1_lo <= s1
    assert s0_hi >= 2 * sum(errors)
    assert _core.sarg_errors(MU, NU, PROBS, errors, eps) >= v1


def test_bounds_tighten_with_eps():
    counts, errors, s0, s1, v1 = record(1e10)
    loose = _core.sarg_counts(MU, NU, PROBS, counts, errors, 1e-12)
    tight = _core.sarg_counts(MU, NU, PROBS, counts, errors, 0.9999999999)
    assert loose[1] < tight[1] and loose[2] > tight[2]
    assert (_core.sarg_errors(MU, NU, PROBS, errors, 1e-12)
            > _core.sarg_errors(MU, NU, PROBS, errors, 0.9999999999))


def test_asymptotic_estimates_at_eps_near_one():
    # widths vanish as eps -> 1; the estimates become the expectation-value formulas of Appl.
    # Phys. Lett. 112, 171104 (2018) with n_k* = e^k n_k / p_k
    counts, errors, s0, s1, v1 = record(1e10)
    t0 = PROBS[0] * math.exp(-MU) + PROBS[1] * math.exp(-NU)
    t1 = PROBS[0] * math.exp(-MU) * MU + PROBS[1] * math.exp(-NU) * NU
    nm, nn = counts[0] * math.exp(MU) / PROBS[0], counts[1] * math.exp(NU) / PROBS[1]
    mm, mn = errors[0] * math.exp(MU) / PROBS[0], errors[1] * math.exp(NU) / PROBS[1]
    s0_hi = max(2 * sum(errors), 2 * mm * t0, 2 * mn * t0)
    s1_lo = t1 * MU / (NU * (MU - NU)) * (nn - nm * NU ** 2 / MU ** 2
                                         - (MU ** 2 - NU ** 2) / MU ** 2 * s0_hi / t0)
    got = _core.sarg_counts(MU, NU, PROBS, counts, errors, 1 - 1e-15)
    assert got[0] == pytest.approx(max(0, t0 * (MU * nn - NU * nm) / (MU - NU)), rel=1e-6)
    assert got[1] == pytest.approx(s1_lo, rel=1e-6)
    assert got[2] == pytest.approx(s0_hi, rel=1e-6)
    assert _core.sarg_errors(MU, NU, PROBS, errors, 1 - 1e-15) == pytest.approx(
        t1 * (mm - mn) / (MU - NU), rel=1e-6)


def test_counts_zero_record():
    assert _core.sarg_counts(MU, NU, PROBS, (0.0, 0.0), (0.0, 0.0), 1e-10) == (0.0, 0.0, 0.0)
    assert _core.sarg_errors(MU, NU, PROBS, (0.0, 0.0), 1e-10) == 0.0


def test_eps():
    assert _core.sarg_eps(0.18) == 0.01


def chain(n_pulses, eps_sec=1e-10, f_ec=1.16):
    # a quiet link: one-decoy bounds are loose, so the key needs low background and misalignment
    counts, errors, *_ = record(n_pulses, dark=1e-7, e_det=0.002)
    eps = _core.sarg_eps(eps_sec)
    s0, s1, _ = _core.sarg_counts(MU, NU, PROBS, counts, errors, eps)
    v1 = _core.sarg_errors(MU, NU, PROBS, errors, eps)
    # the key is drawn from the signal intensity
    return _core.sarg_length(s0, s1, v1, counts[0], errors[0] / counts[0], f_ec, eps_sec, 1e-15)


def test_length_formula():
    s0, s1, v1, n_key, e_key = 2e4, 3e5, 1.5e4, 1e6, 0.03
    e1 = v1 / s1
    want = math.floor(s0 + s1 * (1 - cost_np(e1)) - 1.1 * n_key * h2(e_key)
                      - math.log2(2 / 1e-12) - 6 * math.log2(18 / 1e-10))
    assert _core.sarg_length(s0, s1, v1, n_key, e_key, 1.1, 1e-10, 1e-12) == want


def test_length_edges():
    # s1 = 0: e1 = 1/2, the single-photon term is 0 and s0 enters at full weight
    pa = math.log2(2 / 1e-12) + 6 * math.log2(18 / 1e-10)
    assert _core.sarg_length(1e5, 0.0, 0.0, 2e5, 0.0, 1.0, 1e-10, 1e-12) == math.floor(1e5 - pa)
    # a single-photon error rate above 1/3 certifies nothing either
    assert (_core.sarg_length(1e5, 1e5, 4e4, 2e5, 0.0, 1.0, 1e-10, 1e-12)
            == math.floor(1e5 - pa))
    assert _core.sarg_length(10.0, 10.0, 0.0, 100.0, 0.1, 1.0, 1e-10, 1e-12) == 0.0


def test_length_grows_with_block():
    per_pulse = []
    for n in (1e9, 1e11, 1e13):
        per_pulse.append(chain(n) / n)
    assert per_pulse[0] > 0
    assert all(a < b for a, b in zip(per_pulse, per_pulse[1:]))


@pytest.mark.parametrize("t", [1e-3, 0.01, 0.2, 1.0])
def test_ceiling_shape(t):
    eta = 0.5
    const = h2(0.5 + 1 / (2 * math.sqrt(2)))  # 1 - I_S(1), Phys. Rev. A 72, 032301 Eq. (106)
    mu = 0.7 * math.sqrt(t)
    assert _core.sarg_ceiling(mu, t, eta) == pytest.approx(
        eta / 4 * const * (mu * t - mu ** 3 / 12), rel=1e-13)
    peak = 2 * math.sqrt(t)
    top = _core.sarg_ceiling(peak, t, eta)
    assert top >= _core.sarg_ceiling(peak * 1.01, t, eta)
    assert top >= _core.sarg_ceiling(peak * 0.99, t, eta)
    assert _core.sarg_ceiling(2 * math.sqrt(3 * t), t, eta) == pytest.approx(0.0, abs=1e-15)
    assert _core.sarg_ceiling(2.5 * math.sqrt(3 * t), t, eta) == 0.0


def test_finite_refuses():
    head = ("sarg_finite cannot state a key length from a block size: call sarg_eps, sarg_counts, "
            "sarg_errors and sarg_length")
    with pytest.raises(NotImplementedError) as info:
        _core.sarg_finite(1e9)
    text = str(info.value)
    assert text.startswith(head)
    for cite in ("Commun. Theor. Phys. 76, 065101 (2024)", "arXiv:1801.03443",
                 "Phys. Rev. A 73, 012337 (2006), Eq. (39)", "Sci. Rep. 6, 29482 (2016)",
                 "arXiv:2603.22448"):
        assert cite in text


# ---- validation ------------------------------------------------------------------------------

FEC_MSG = ("f_ec must be >= 1, got {}: an error-correction inefficiency multiplying h2(e), 1 "
           "being the Shannon limit. The reconciliation efficiency beta in [0, 1] multiplying "
           "I_AB is its reciprocal")
PAIR_MSG = "the one-decoy intensities must satisfy nu < mu, got mu = {} and nu = {}"
SUM_MSG = ("p_mu + p_nu must not exceed 1, got {}: tau_0 and tau_1 sum over Alice's WHOLE "
           "intensity set")
Z2 = (0.0, 0.0)
LEN = (1e4, 1e5, 1e3, 1e6, 0.02, 1.1, 1e-10, 1e-12)

BAD = [
    pytest.param("sarg_eps", (1.0,), "eps_sec must be in (0, 1), got 1", id="eps"),
    pytest.param("sarg_cost", (0.51,), "e1 must be in [0, 1/2], got 0.51", id="cost"),
    pytest.param("sarg_phase", (NAN,), "e2 must be in [0, 1/2], got NaN", id="phase"),
    pytest.param("sarg_sift", (-0.1,), "e_det must be in [0, 1/2], got -0.1", id="sift"),
    pytest.param("sarg_domain", (0.1, 0.6), "e2 must be in [0, 1/2], got 0.6", id="domain"),
    pytest.param("sarg_gain", (0.0, 0.1, 0.0, 0.0), "mu must be > 0, got 0", id="gain-mu"),
    pytest.param("sarg_gain", (0.1, 1.1, 0.0, 0.0), "eta must be in [0, 1], got 1.1",
                 id="gain-eta"),
    pytest.param("sarg_gain", (0.1, 0.1, INF, 0.0), "dark must be in [0, 1], got inf",
                 id="gain-dark"),
    pytest.param("sarg_gain", (0.1, 0.1, 0.0, 0.7), "e_det must be in [0, 1/2], got 0.7",
                 id="gain-edet"),
    pytest.param("sarg_yield", (0.1, -1e-9, 0.0, 1), "dark must be in [0, 1], got -0.000000001",
                 id="yield-dark"),
    pytest.param("sarg_rate", (1.0, 0.0, 0.6, 0.0, 0.5, 0.0, 1.0),
                 "q1 + q2 must not exceed q_mu, got 1.1 > 1: both are part of the conclusive "
                 "gain", id="rate-gains"),
    pytest.param("sarg_rate", (1.0, 0.0, 0.6, 0.0, 0.5, 0.0, 0.5), FEC_MSG.format(0.5),
                 id="rate-fec-before-gains"),
    pytest.param("sarg_rate", (1.0, 0.0, 0.1, 0.0, 1.5, 0.0, 1.0),
                 "q2 must be in [0, 1], got 1.5", id="rate-q2"),
    pytest.param("sarg_rate", (1.0, 0.0, 0.1, 0.0, 0.1, 0.55, 1.0),
                 "e2 must be in [0, 1/2], got 0.55", id="rate-e2"),
    pytest.param("sarg_limit", (3,), "photons must be 1 or 2, got 3: SARG04 certifies one- and "
                 "two-photon signals only", id="limit-3"),
    pytest.param("sarg_limit", (0,), "photons must be 1 or 2, got 0: SARG04 certifies one- and "
                 "two-photon signals only", id="limit-0"),
    pytest.param("sarg_ceiling", (1.0, 0.0, 0.5), "t must be in (0, 1], got 0", id="ceiling-t"),
    pytest.param("sarg_ceiling", (1.0, 0.5, 2.0), "eta must be in (0, 1], got 2",
                 id="ceiling-eta"),
    pytest.param("sarg_counts", (0.5, 0.5, (0.5, 0.5), Z2, Z2, 0.1), PAIR_MSG.format(0.5, 0.5),
                 id="pair-equal"),
    pytest.param("sarg_counts", (0.5, 0.0, (0.5, 0.5), Z2, Z2, 0.1), "nu must be > 0, got 0",
                 id="pair-vacuum"),
    pytest.param("sarg_counts", (0.5, 0.1, (0.0, 0.5), Z2, Z2, 0.1),
                 "p_mu must be in (0, 1], got 0", id="pair-pmu"),
    pytest.param("sarg_counts", (0.5, 0.1, (0.6, 0.5), Z2, Z2, 2.0), SUM_MSG.format(1.1),
                 id="pair-sum-before-eps"),
    pytest.param("sarg_counts", (0.5, 0.1, (0.5, 0.5), Z2, Z2, 0.0),
                 "eps must be in (0, 1), got 0", id="counts-eps"),
    pytest.param("sarg_counts", (0.5, 0.1, (0.5, 0.5), (1.0, -1.0), (-1.0, 0.0), 0.1),
                 "n_nu must be >= 0, got -1", id="counts-nnu"),
    pytest.param("sarg_counts", (0.5, 0.1, (0.5, 0.5), (4.0, 10.0), (5.0, 0.0), 0.1),
                 "the error counts must not exceed the detections they are drawn from, got "
                 "(5, 0) errors against (4, 10) detections", id="counts-errors"),
    pytest.param("sarg_errors", (0.1, 0.5, (0.5, 0.5), Z2, 0.1), PAIR_MSG.format(0.1, 0.5),
                 id="errors-pair"),
    pytest.param("sarg_errors", (0.5, 0.1, (0.5, 0.5), (0.0, NAN), 0.1),
                 "m_nu must be >= 0, got NaN", id="errors-mnu"),
    pytest.param("sarg_length", (-1.0,) + LEN[1:], "s0 must be >= 0, got -1", id="len-s0"),
    pytest.param("sarg_length", LEN[:3] + (INF,) + LEN[4:], "n_key must be >= 0, got inf",
                 id="len-nkey"),
    pytest.param("sarg_length", LEN[:4] + (0.6,) + LEN[5:], "e_key must be in [0, 1/2], got 0.6",
                 id="len-ekey"),
    pytest.param("sarg_length", LEN[:7] + (1.0,), "eps_cor must be in (0, 1), got 1",
                 id="len-epscor"),
    pytest.param("sarg_length", (6e5, 5e5) + LEN[2:],
                 "s0 + s1 must not exceed n_key, got 1100000 > 1000000: both are part of the "
                 "conclusive count", id="len-count"),
    pytest.param("sarg_finite", (0.0,), "n_total must be > 0, got 0", id="finite-zero"),
    pytest.param("sarg_finite", (NAN,), "n_total must be > 0, got NaN", id="finite-nan"),
]


@pytest.mark.parametrize(("name", "args", "message"), BAD)
def test_rejects(name, args, message):
    with raises(ValueError, message):
        getattr(_core, name)(*args)


CONVERSION = [
    pytest.param("sarg_limit", (-1,), OverflowError, "photons", id="photons-negative"),
    pytest.param("sarg_yield", (0.1, 0.0, 0.0, 2 ** 32), OverflowError, "n", id="n-too-large"),
    pytest.param("sarg_counts", (0.5, 0.1, [0.5, 0.5], Z2, Z2, 0.1), TypeError, "probs",
                 id="probs-list"),
    pytest.param("sarg_counts", (0.5, 0.1, (0.5, 0.5), (1.0, 2.0, 3.0), Z2, 0.1), TypeError,
                 "counts", id="counts-three"),
    pytest.param("sarg_errors", (0.5, 0.1, (0.5, 0.5), (1.0,), 0.1), TypeError, "errors",
                 id="errors-one"),
]


@pytest.mark.parametrize(("name", "args", "exc", "param"), CONVERSION)
def test_conversion_failures(name, args, exc, param):
    with pytest.raises(exc) as info:
        getattr(_core, name)(*args)
    assert info.value.__notes__ == [f"while processing '{param}'"]


# ---- small error rates against mpmath ----------------------------------------------------------

def mp_h2(x):
    x = mpmath.mpf(x)
    return mpmath.mpf(0) if x <= 0 else -x * mpmath.log(x, 2) - (1 - x) * mpmath.log1p(-x) / mpmath.log(2)


def exact_cost(e1):
    # H(Z1|X1) of the single-photon Bell-diagonal state: bit error e1, phase error 1.5 e1,
    # simultaneous weight d = e1/2 at small e1 (e1 * 1.5 e1 < e1/2).
    # 700 digits hold 1 - 1e-300 exactly enough for its logarithm.
    with mpmath.workdps(700):
        e1 = mpmath.mpf(e1)
        ep = 3 * e1 / 2
        d = min(max(e1 * ep, e1 / 2), e1)
        weights = [1 - (e1 - d) - d - (ep - d), e1 - d, d, ep - d]
        return sum(-w * mpmath.log(w, 2) for w in weights if w > 0) - mp_h2(e1)


def exact_phase2(e2):
    # Phys. Rev. A 73, 012337 (2006), Eq. (10) at a = 0: with w = 1/3 - e2,
    # -3 sqrt(2)/4 w + sqrt(3/2 (1 - 9 w^2))/6 + 1/2.
    with mpmath.workdps(60):
        w = mpmath.mpf(1) / 3 - mpmath.mpf(e2)
        return -3 * mpmath.sqrt(2) / 4 * w + mpmath.sqrt(1.5 * (1 - 9 * w * w)) / 6 + 0.5


# At small error rates the weight 1 - 2 e1 and the variance 1 - 9 (1/3 - e2)^2 cancel to their
# rounding: the single-photon cost read 5 % low at e1 = 1e-17 and the two-photon phase error
# 1e-8 low at e2 = 1e-17 (its square-root term, 1.6e-9, was lost), both raising the rate.
SMALL = [1e-300, 1e-100, 1e-30, 1e-17, 1e-16, 1e-12, 1e-9, 1e-6, 1e-4, 9.99e-4, 1e-3, 0.01]


@pytest.mark.parametrize("e", SMALL)
def test_cost_and_phase_at_small_rates(e):
    cost = _core.sarg_cost(e)[0]
    assert abs(cost - exact_cost(e)) <= 2e-13 * exact_cost(e)
    phase = _core.sarg_phase(e)
    # A few ulps: the sum 1/2 - 0.354 + sqrt(v)/6 cancels one digit.
    assert abs(phase - exact_phase2(e)) <= 4e-15 * exact_phase2(e)



@pytest.mark.parametrize(("mu", "eta", "dark"), [(0.5, 1e-20, 0.0), (0.5, 2e-10, 1e-7),
                                                 (0.2, 1e-4, 0.0), (1.0, 2e-300, 1e-6)], ids=str)
def test_gain_of_a_faint_pulse(mu, eta, dark):
    # Phys. Rev. A 73, 012337 (2006), Eqs. (42) and (43) with 1 - exp(-mu eta) in mpmath: the
    # plain difference kept only the rounding of the exponential at a small mu*eta.
    q, e = _core.sarg_gain(mu, eta, dark, 0.01)
    with mpmath.workdps(50):
        u = mpmath.exp(-mpmath.mpf(mu) * eta)
        p = -mpmath.expm1(-mpmath.mpf(mu) * eta)
        exact_q = (0.25 + 0.01 * 0.5) * p + dark * 0.5 * u
        exact_e = (p * 0.01 * 0.5 + u * dark * 0.25) / exact_q
    assert abs(q - exact_q) <= 1e-15 * exact_q
    assert abs(e - exact_e) <= 1e-15 * exact_e
