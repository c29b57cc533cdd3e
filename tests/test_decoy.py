"""decoy: vacuum+weak decoy bounds (decoy_bounds), the forward model (decoy_gain, decoy_ideal),
the fibre transmittance (decoy_eta) and the finite-key count bounds (decoy_counts,
decoy_errors).

The bounds are checked against an independent NumPy model of a phase-randomised coherent source:
the gain of intensity k is sum_n e^-k k^n/n! Y_n for arbitrary photon-number yields Y_n (any
photon-number-splitting strategy), so every lower bound must stay below the true Y1 and every
upper bound above the true e1. The finite-key bounds are checked on a seeded Monte-Carlo run that
tags each detection with its photon number.
"""

import math

import mpmath
import numpy as np
import pytest

from helpers import INF, NAN, raises
from ombrel import _core


# Gains and errors of a plausible vacuum+weak decoy run (mu, nu1, nu2 = 0.5, 0.1, 0).
BOUNDS = dict(mu=0.5, nu1=0.1, nu2=0.0, q_mu=1e-3, e_mu=0.02, q_nu1=2.2e-4, e_nu1=0.03,
              q_nu2=1e-5, e_nu2=0.5)
PROBS = (0.8, 0.1, 0.1)
COUNTS = dict(mu=0.5, nu1=0.1, nu2=0.0, probs=PROBS, counts=(8000.0, 250.0, 20.0), eps=1e-10)
ERRORS = dict(mu=0.5, nu1=0.1, nu2=0.0, probs=PROBS, errors=(160.0, 10.0, 10.0), eps=1e-10)


# ---- independent model ---------------------------------------------------------------------

N_MAX = 60


def poisson(k, n_max=N_MAX):
    n = np.arange(n_max)
    logp = -k + n * np.log(k if k > 0 else 1.0) - np.array([math.lgamma(i + 1) for i in n])
    p = np.exp(logp)
    if k == 0:
        p = np.zeros(n_max)
        p[0] = 1.0
    return p


def gains(intensities, yields, errs):
    """(Q_k, E_k) of each intensity for photon-number yields Y_n and error rates e_n."""
    out = []
    for k in intensities:
        w = poisson(k)
        q = float(np.dot(w, yields))
        out.append((q, float(np.dot(w, yields * errs)) / q))
    return out


# ---- validation ------------------------------------------------------------------------------

CORRELATED_HEAD = 'source="correlated" is refused:'
BAD_BOUNDS = [
    pytest.param(dict(nu1=0.1, nu2=0.1), ValueError,
                 "decoy intensities must satisfy nu2 < nu1, got nu1 = 0.1, nu2 = 0.1", id="order"),
    pytest.param(dict(mu=0.5, nu1=0.3, nu2=0.2), ValueError,
                 "decoys must be weaker than the signal: nu1 + nu2 < mu, got 0.3 + 0.2 >= 0.5",
                 id="weaker"),
    pytest.param(dict(nu1=0.0), ValueError, "nu1 must be > 0, got 0", id="nu1-zero"),
    pytest.param(dict(mu=NAN), ValueError, "mu must be > 0, got NaN", id="mu-nan"),
    pytest.param(dict(nu2=-0.1), ValueError, "nu2 must be >= 0, got -0.1", id="nu2-negative"),
    pytest.param(dict(e_mu=1.5), ValueError, "e_mu must be in [0, 1], got 1.5", id="e_mu"),
    pytest.param(dict(q_nu2=INF), ValueError, "q_nu2 must be in [0, 1], got inf", id="q_nu2"),
    # ranges are checked before the intensity order
    pytest.param(dict(nu1=0.1, nu2=0.2, e_nu2=2.0), ValueError,
                 "e_nu2 must be in [0, 1], got 2", id="range-before-order"),
    pytest.param(dict(source="Ideal"), ValueError,
                 'unknown source "Ideal", expected "ideal", "discrete-phase", "intensity-error" '
                 'or "correlated"', id="case-sensitive"),
    pytest.param(dict(source='a"b'), ValueError,
                 'unknown source "a\\"b", expected "ideal", "discrete-phase", "intensity-error" '
                 'or "correlated"', id="quoted"),
]


@pytest.mark.parametrize(("change", "exc", "message"), BAD_BOUNDS)
def test_bounds_rejects(change, exc, message):
    with raises(exc, message):
        _core.decoy_bounds(**{**BOUNDS, **change})


BAD_FINITE = [
    pytest.param(dict(eps=1.0), "eps must be in (0, 1), got 1", id="eps-one"),
    # eps is checked before the weights although it comes after them
    pytest.param(dict(eps=0.0, probs=(0.0, 0.1, 0.1)), "eps must be in (0, 1), got 0",
                 id="eps-before-probs"),
    pytest.param(dict(probs=(0.8, 0.0, 0.1)), "p_nu1 must be > 0, got 0", id="p_nu1"),
    pytest.param(dict(probs=(0.8, 0.1, NAN)), "p_nu2 must be > 0, got NaN", id="p_nu2"),
    pytest.param(dict(mu=0.2, nu1=0.1, nu2=0.1, probs=(0.8, -1.0, 0.1)),
                 "p_nu1 must be > 0, got -1", id="probs-before-order"),
    pytest.param(dict(nu1=0.1, nu2=0.1), "decoy intensities must satisfy nu2 < nu1, got nu1 = 0.1,"
                 " nu2 = 0.1", id="order"),
]


@pytest.mark.parametrize(("change", "message"), BAD_FINITE)
def test_counts_rejects(change, message):
    with raises(ValueError, message):
        _core.decoy_counts(**{**COUNTS, **change})


@pytest.mark.parametrize(("change", "message"), BAD_FINITE)
def test_errors_rejects(change, message):
    with raises(ValueError, message):
        _core.decoy_errors(**{**ERRORS, **change})


@pytest.mark.parametrize(
    ("fn", "base", "key", "names"),
    [
        pytest.param(_core.decoy_counts, COUNTS, "counts", ("n_mu", "n_nu1", "n_nu2"), id="counts"),
        pytest.param(_core.decoy_errors, ERRORS, "errors", ("m_mu", "m_nu1", "m_nu2"), id="errors"),
    ],
)
def test_count_elements_named(fn, base, key, names):
    for i, name in enumerate(names):
        values = [5.0, 5.0, 5.0]
        values[i] = -2.0
        with raises(ValueError, f"{name} must be >= 0, got -2"):
            fn(**{**base, key: tuple(values)})


REFUSED = [
    pytest.param("correlated", 'source="correlated" is refused:',
                 "Direction: INSECURE -- y1 overstated, e1 understated", id="correlated"),
    pytest.param("discrete-phase", 'source="discrete-phase" is refused:',
                 "Direction: INSECURE -- y1 overstated, e1 understated", id="discrete-phase"),
    pytest.param("intensity-error", 'source="intensity-error" is refused:',
                 '(source="correlated")', id="intensity-error"),
]


@pytest.mark.parametrize(("source", "head", "tail"), REFUSED)
def test_refused_source_wins_over_numbers(source, head, tail):
    calls = [
        lambda: _core.decoy_bounds(**{**BOUNDS, "mu": -1.0, "source": source}),
        lambda: _core.decoy_counts(**{**COUNTS, "mu": -1.0, "source": source}),
        lambda: _core.decoy_errors(**{**ERRORS, "mu": -1.0, "source": source}),
    ]
    for call in calls:
        with pytest.raises(NotImplementedError) as info:
            call()
        text = str(info.value)
        assert text.startswith(head) and text.endswith(tail)


CONVERSION = [
    pytest.param(_core.decoy_counts, COUNTS, "probs", [0.8, 0.1, 0.1], id="probs-list"),
    pytest.param(_core.decoy_counts, COUNTS, "counts", (1.0, 2.0), id="counts-short"),
    pytest.param(_core.decoy_errors, ERRORS, "errors", (1.0, 2.0, 3.0, 4.0), id="errors-long"),
    pytest.param(_core.decoy_bounds, BOUNDS, "source", 3, id="source-int"),
]


@pytest.mark.parametrize(("fn", "base", "name", "value"), CONVERSION)
def test_conversion_failures_name_argument(fn, base, name, value):
    with pytest.raises(TypeError) as info:
        fn(**{**base, name: value})
    assert info.value.__notes__ == [f"while processing '{name}'"]


SIMPLE_BAD = [
    pytest.param(_core.decoy_eta, (-0.2, 10.0, 0.5), "alpha must be >= 0, got -0.2",
                 id="eta-alpha"),
    pytest.param(_core.decoy_eta, (0.2, INF, 0.5), "length must be >= 0, got inf", id="eta-length"),
    pytest.param(_core.decoy_eta, (0.2, 10.0, 1.5), "eta_bob must be in [0, 1], got 1.5",
                 id="eta-bob"),
    pytest.param(_core.decoy_gain, (0.0, 0.5, 0.0, 0.0), "mu must be > 0, got 0", id="gain-mu"),
    pytest.param(_core.decoy_gain, (0.5, 0.5, -1e-9, 0.0), "y0 must be in [0, 1], got -0.000000001",
                 id="gain-y0"),
    pytest.param(_core.decoy_ideal, (0.5, 0.0, NAN), "e_det must be in [0, 1], got NaN",
                 id="ideal-e_det"),
]


@pytest.mark.parametrize(("fn", "args", "message"), SIMPLE_BAD)
def test_closed_forms_reject(fn, args, message):
    with raises(ValueError, message):
        fn(*args)


# ---- edge cases with exact values ---------------------------------------------------------------


def test_vacuum_decoy_accepted_and_ideal_source_same():
    plain = _core.decoy_bounds(**BOUNDS)
    assert _core.decoy_bounds(**BOUNDS, source="ideal") == plain
    assert _core.decoy_bounds(**BOUNDS, source=None) == plain
    assert len(plain) == 3 and plain[0] > 0


def test_error_bound_half_when_weak_errors_dominate():
    # e_nu2*q_nu2*e^nu2 above e_nu1*q_nu1*e^nu1 makes the estimate negative: 1/2, not 0.
    y1, e1, q1 = _core.decoy_bounds(**{**BOUNDS, "e_nu1": 0.001})
    assert y1 > 0 and e1 == 0.5


def test_zero_yield_bound():
    assert _core.decoy_bounds(**{**BOUNDS, "q_mu": 1.0, "q_nu1": 0.0}) == (0.0, 0.5, 0.0)


EXACT = [
    pytest.param(_core.decoy_gain, (0.5, 0.0, 0.0, 0.03), (0.0, 0.5), id="gain-dark"),
    pytest.param(_core.decoy_ideal, (0.0, 0.0, 0.03), (0.0, 0.5), id="ideal-dark"),
    # a vacuum channel with background only: every click errs half the time
    pytest.param(_core.decoy_ideal, (0.0, 1e-5, 0.03), (1e-5, 0.5), id="ideal-background"),
    pytest.param(_core.decoy_gain, (0.5, 1.0, 1.0, 0.0), (1.0, 0.5), id="gain-saturated"),
    pytest.param(_core.decoy_eta, (0.2, 0.0, 0.1), 0.1, id="eta-no-fibre"),
    pytest.param(_core.decoy_eta, (0.2, 50.0, 1.0), 0.1, id="eta-10dB"),
]


@pytest.mark.parametrize(("fn", "args", "expected"), EXACT)
def test_exact_values(fn, args, expected):
    assert fn(*args) == expected


def test_result_shapes():
    assert isinstance(_core.decoy_errors(**ERRORS), float)
    counts = _core.decoy_counts(**COUNTS)
    assert isinstance(counts, tuple) and len(counts) == 2
    bounds = _core.decoy_bounds(**BOUNDS)
    assert isinstance(bounds, tuple) and len(bounds) == 3


def test_forward_model_against_numpy():
    # Y_n = 1 - (1 - y0)(1 - eta)^n with e_n = (e_det (1 - (1-eta)^n) + y0/2 ...) summed over the
    # Poisson weights gives the closed forms of Phys. Rev. A 72, 012326 (2005), Eqs. (1)-(9).
    for mu, eta, y0, e_det in [(0.5, 1e-2, 1.7e-6, 0.033), (0.1, 0.3, 1e-4, 0.01),
                               (2.0, 1e-4, 1e-5, 0.05)]:
        n = np.arange(N_MAX)
        clicks = 1 - (1 - eta) ** n
        yields = clicks + y0 - clicks * y0
        wrong = clicks * e_det + y0 / 2
        w = poisson(mu)
        q = float(np.dot(w, yields))
        e = float(np.dot(w, wrong)) / q
        got_q, got_e = _core.decoy_gain(mu, eta, y0, e_det)
        # the sums agree to rounding; 1e-12 relative leaves room for the 60-term series
        assert got_q == pytest.approx(q, rel=1e-12)
        assert got_e == pytest.approx(e, rel=1e-12)
        y1, e1 = _core.decoy_ideal(eta, y0, e_det)
        assert y1 == pytest.approx(yields[1], rel=1e-14)
        assert e1 == pytest.approx(wrong[1] / yields[1], rel=1e-14)


# ---- invariants ---------------------------------------------------------------------------------

INTENSITIES = [(0.5, 0.1, 0.0), (0.6, 0.2, 0.05), (0.8, 0.3, 0.01), (0.4, 0.15, 0.1)]


@pytest.mark.parametrize("mu,nu1,nu2", INTENSITIES)
def test_asymptotic_bounds_hold_for_any_yields(mu, nu1, nu2):
    # The vacuum+weak bounds of Phys. Rev. A 72, 012326 (2005), Eqs. (34) and (37), hold for every
    # choice of photon-number yields Eve can make; draw many at random (e_n <= 1/2, the cap).
    rng = np.random.default_rng(20050723)
    for _ in range(300):
        scale = 10.0 ** rng.uniform(-6, 0)
        # yields of scale `scale` that may grow with the photon number, as a splitting attack's do
        growth = (1.0 + np.arange(N_MAX)) ** rng.uniform(0, 2)
        yields = np.minimum(1.0, scale * rng.uniform(0, 1, N_MAX) * growth)
        yields[0] = rng.uniform(0, 1e-4)
        errs = rng.uniform(0, 0.5, N_MAX)
        (q_mu, e_mu), (q_nu1, e_nu1), (q_nu2, e_nu2) = gains((mu, nu1, nu2), yields, errs)
        y1, e1, q1 = _core.decoy_bounds(mu, nu1, nu2, q_mu, e_mu, q_nu1, e_nu1, q_nu2, e_nu2)
        # relative slack 1e-9 for the rounding of the cancelling differences
        assert y1 <= yields[1] * (1 + 1e-9) + 1e-15
        if y1 > 0:
            assert e1 >= errs[1] * (1 - 1e-9)
            assert q1 == pytest.approx(math.exp(-mu) * mu * y1, rel=1e-15)
        else:
            assert (e1, q1) == (0.5, 0.0)


def test_asymptotic_bound_tightens_as_decoy_weakens():
    # Phys. Rev. A 72, 012326 (2005): with a vacuum decoy and nu1 -> 0 the weak+vacuum bound
    # reaches the infinite-decoy value (here the GYS link of Phys. Rev. Lett. 94, 230504 (2005):
    # Y0 = 1.7e-6, e_det = 3.3 %, eta_Bob = 4.5 %, 0.21 dB/km, at 50 km).
    eta = _core.decoy_eta(0.21, 50.0, 0.045)
    y1_true, e1_true = _core.decoy_ideal(eta, 1.7e-6, 0.033)
    gaps = []
    for nu1 in (0.2, 0.1, 0.05, 0.02):
        q = [_core.decoy_gain(k, eta, 1.7e-6, 0.033) if k > 0 else (1.7e-6, 0.5)
             for k in (0.48, nu1)]
        y1, e1, _ = _core.decoy_bounds(0.48, nu1, 0.0, q[0][0], q[0][1], q[1][0], q[1][1],
                                        1.7e-6, 0.5)
        assert y1 <= y1_true and e1 >= e1_true
        gaps.append((y1_true - y1) / y1_true)
    assert gaps == sorted(gaps, reverse=True)
    # the deficit is first order in nu1: about nu1/mu * (something of order 1)
    assert gaps[-1] < 0.05


def test_counts_reproduce_asymptotic_ratios_as_eps_nears_one():
    # With eps -> 1 the Hoeffding width vanishes and s_k / (N tau_k) equals the asymptotic yields
    # read from the gains n_k e^k / (N p_k): Eqs. (2)-(3) of Phys. Rev. A 89, 022307 (2014).
    mu, nu1, nu2 = 0.5, 0.1, 0.0
    n_pulses = 1e10
    eta = 1e-2
    q = [_core.decoy_gain(k, eta, 1e-6, 0.02)[0] if k > 0 else 1e-6 for k in (mu, nu1, nu2)]
    counts = tuple(n_pulses * p * qk for p, qk in zip(PROBS, q))
    s0, s1 = _core.decoy_counts(mu, nu1, nu2, PROBS, counts, 1 - 1e-15)
    tau0 = sum(p * math.exp(-k) for p, k in zip(PROBS, (mu, nu1, nu2)))
    tau1 = sum(k * p * math.exp(-k) for p, k in zip(PROBS, (mu, nu1, nu2)))
    y1, _, _ = _core.decoy_bounds(mu, nu1, nu2, q[0], 0.02, q[1], 0.02, q[2], 0.5)
    # delta ~ sqrt(N q / 2 * 1e-15) ~ 1e-3 counts against ~1e7: far below 1e-8 relative
    assert s1 / (n_pulses * tau1) == pytest.approx(y1, rel=1e-8)
    assert s0 / (n_pulses * tau0) == pytest.approx(1e-6, rel=1e-8)


def simulate(seed, n_pulses, intensities, probs, eta, y0, e_det, attack=1.0):
    """One basis of a decoy-state run: per-intensity detections and errors, and the true numbers
    of vacuum detections, single-photon detections and single-photon errors. `attack` scales the
    multi-photon transmittance (a photon-number-dependent channel that Eve could run)."""
    rng = np.random.default_rng(seed)
    choice = rng.choice(3, size=n_pulses, p=np.asarray(probs) / sum(probs))
    photons = rng.poisson(np.asarray(intensities)[choice])
    t_n = np.where(photons >= 2, np.minimum(1.0, attack * eta), eta)
    signal = rng.random(n_pulses) < 1 - (1 - t_n) ** photons
    dark = rng.random(n_pulses) < y0
    click = signal | dark
    err = np.where(signal, rng.random(n_pulses) < e_det, False)
    err = np.where(~signal & dark, rng.random(n_pulses) < 0.5, err)
    n = tuple(float(np.sum(click & (choice == k))) for k in range(3))
    m = tuple(float(np.sum(click & err & (choice == k))) for k in range(3))
    single = click & (photons == 1)
    vacuum = click & (photons == 0)
    return n, m, float(np.sum(vacuum)), float(np.sum(single)), float(np.sum(single & err))


@pytest.mark.parametrize("attack", [1.0, 3.0])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_finite_bounds_hold_on_simulated_run(seed, attack):
    # s1 is a lower bound on the single-photon detections, v1 an upper bound on their errors,
    # each failing with probability below eps (Phys. Rev. A 89, 022307 (2014), Eqs. (2)-(4)).
    intensities = (0.5, 0.1, 0.0)
    probs = (0.5, 0.3, 0.2)
    n, m, s0_true, s1_true, v1_true = simulate(seed, 4_000_000, intensities, probs, 0.2, 1e-4,
                                               0.02, attack)
    s0, s1 = _core.decoy_counts(*intensities, probs, n, 1e-10)
    v1 = _core.decoy_errors(*intensities, probs, m, 1e-10)
    assert s0 <= s0_true
    # not vacuous: the bound keeps well over half of the true single-photon count
    assert 0.5 * s1_true < s1 <= s1_true
    assert v1 >= v1_true


def test_finite_bounds_tighten_with_more_data():
    # Scaling every count by K shrinks the relative Hoeffding width as 1/sqrt(K).
    s1_prev = 0.0
    for scale in (1.0, 10.0, 100.0, 1000.0):
        counts = tuple(scale * c for c in COUNTS["counts"])
        _, s1 = _core.decoy_counts(**{**COUNTS, "counts": counts})
        assert s1 / scale >= s1_prev
        s1_prev = s1 / scale


def test_bounds_fall_with_loss():
    previous = (INF, INF)
    for length in (0.0, 25.0, 50.0, 100.0, 150.0):
        eta = _core.decoy_eta(0.21, length, 0.045)
        q_mu, e_mu = _core.decoy_gain(0.48, eta, 1.7e-6, 0.033)
        q_nu, e_nu = _core.decoy_gain(0.05, eta, 1.7e-6, 0.033)
        y1, _, q1 = _core.decoy_bounds(0.48, 0.05, 0.0, q_mu, e_mu, q_nu, e_nu, 1.7e-6, 0.5)
        assert (y1, q1) < previous and y1 <= _core.decoy_ideal(eta, 1.7e-6, 0.033)[0]
        previous = (y1, q1)


def test_count_bounds_clamp_at_zero():
    # far too few detections for the Hoeffding width: both bounds clamp, neither goes negative
    s0, s1 = _core.decoy_counts(**{**COUNTS, "counts": (3.0, 1.0, 1.0)})
    assert (s0, s1) == (0.0, 0.0)
    assert _core.decoy_errors(**{**ERRORS, "errors": (0.0, 0.0, 500.0)}) == 0.0


def lim_reference(intensities, probs, counts, errors, eps):
    """Eqs. (2)-(4) of Phys. Rev. A 89, 022307 (2014) written out in NumPy, with the vacuum bound
    clamped at 0 before it enters the single-photon bound."""
    k = np.array(intensities)
    p = np.array(probs)
    n = np.array(counts)
    m = np.array(errors)
    scale = np.exp(k) / p
    d_n = math.sqrt(n.sum() / 2 * math.log(1 / eps))
    d_m = math.sqrt(m.sum() / 2 * math.log(1 / eps))
    n_hi, n_lo = scale * (n + d_n), scale * (n - d_n)
    m_hi, m_lo = scale * (m + d_m), scale * (m - d_m)
    tau0 = np.sum(p * np.exp(-k))
    tau1 = np.sum(k * p * np.exp(-k))
    mu, nu1, nu2 = intensities
    s0 = max(0.0, tau0 / (nu1 - nu2) * (nu1 * n_lo[2] - nu2 * n_hi[1]))
    s1 = max(0.0, tau1 * mu / (mu * (nu1 - nu2) - nu1**2 + nu2**2)
             * (n_lo[1] - n_hi[2] - (nu1**2 - nu2**2) / mu**2 * (n_hi[0] - s0 / tau0)))
    v1 = max(0.0, tau1 / (nu1 - nu2) * (m_hi[1] - m_lo[2]))
    return s0, s1, v1


LIM_CASES = [
    pytest.param((0.5, 0.1, 0.0), (0.8, 0.15, 0.05), (8e5, 3e4, 2e2), (1.6e4, 900.0, 100.0), 1e-11,
                 id="vacuum-decoy"),
    pytest.param((0.6, 0.2, 0.02), (0.6, 0.3, 0.1), (5e6, 8e5, 2e4), (5e4, 9e3, 2e3), 1e-6,
                 id="weak-decoy"),
    # few weak-decoy detections: the raw vacuum bound is negative and must be clamped before it
    # enters the single-photon bound
    pytest.param((0.5, 0.1, 0.0), (0.8, 0.15, 0.05), (8e5, 3e4, 1.0), (1.6e4, 900.0, 1.0), 1e-11,
                 id="clamped-vacuum"),
]


@pytest.mark.parametrize(("intensities", "probs", "counts", "errors", "eps"), LIM_CASES)
def test_finite_bounds_against_reference(intensities, probs, counts, errors, eps):
    s0, s1, v1 = lim_reference(intensities, probs, counts, errors, eps)
    got_s0, got_s1 = _core.decoy_counts(*intensities, probs, counts, eps)
    # the same formulas in another association order: agreement to rounding
    assert got_s0 == pytest.approx(s0, rel=1e-12, abs=1e-9)
    assert got_s1 == pytest.approx(s1, rel=1e-12)
    assert _core.decoy_errors(*intensities, probs, errors, eps) == pytest.approx(v1, rel=1e-12)


# A weak pulse over a long link: eta*mu far below 1. The difference 1 - exp(-eta*mu) kept only
# the rounding of the exponential (the gain 8e-9 high at 1e-10, 0 below 1e-16).
FAINT = [(0.5, 1e-20, 0.0), (0.5, 2e-10, 0.0), (0.1, 1e-6, 1e-7), (0.5, 1e-4, 1e-6), (0.5, 1.9e-3, 0.0),
         (1.0, 2e-300, 0.0)]


@pytest.mark.parametrize(("mu", "eta", "y0"), FAINT, ids=str)
def test_decoy_gain_of_a_faint_pulse(mu, eta, y0):
    q, e = _core.decoy_gain(mu, eta, y0, 0.01)
    with mpmath.workdps(50):
        p = -mpmath.expm1(-mpmath.mpf(eta) * mu)
        exact_q = p + y0 - p * y0
        exact_e = (p * 0.01 + mpmath.mpf(y0) / 2) / exact_q
    assert abs(q - exact_q) <= 1e-15 * exact_q
    assert abs(e - exact_e) <= 1e-15 * exact_e
