"""click: finite-key analysis of block-wise differential-phase-shift key distribution with a
photon-number-resolving receiver (dps_kato, dps_source, dps_counts, dps_phase, dps_finite).

Independent references are written here from Phys. Rev. Research 5, 023132 (2023),
arXiv:2301.09844: the Poisson source of Eq. (51) through scipy.stats, Kato's deviation term
minimised numerically over its coefficient a, and Theorem 3 / Corollary 1 transcribed into mpmath.
"""

import math

import mpmath
import numpy as np
import pytest
from scipy import optimize, stats

from helpers import INF, NAN, raises
from ombrel import _core

C = 3 + math.sqrt(5)


@pytest.fixture(autouse=True)
def forty_digits():
    # The references use 40 digits; set per test so that other test modules keep mpmath's
    # default precision.
    with mpmath.workdps(40):
        yield

THRESHOLD_HEAD = 'detector="threshold" is refused: the finite-key DPS bound here is'


def run(n_em, eta, mu, t, e_bit=0.01, eps=1e-10, kato=True):
    """Phase-bound arguments for a run of n_em blocks through the paper's forward model."""
    _, n_code, n_samp = _core.dps_counts(n_em, eta, mu, t)
    q1, q2, q3 = _core.dps_source(mu)
    return dict(n_em=n_em, n_code=n_code, n_samp=n_samp, e_bit=e_bit, q1=q1, q2=q2, q3=q3, t=t,
                eps1=eps, eps2=eps, kato=kato)


PHASE = run(1e12, 0.1, 1e-3, 0.5)
FINITE = dict(PHASE, zeta=30.0, zeta_ec=30.0, f_ec=1.16, detector="pnr")

# ---- validation: messages and order -----------------------------------------------------------

BAD = [
    # dps_kato: n, m, eps, then m < n/2
    pytest.param(_core.dps_kato, dict(n=0.0, m=-1.0, eps=2.0), "n must be > 0, got 0", id="kato-n"),
    pytest.param(_core.dps_kato, dict(n=INF, m=1.0, eps=0.1), "n must be > 0, got inf", id="kato-n-inf"),
    pytest.param(_core.dps_kato, dict(n=10.0, m=NAN, eps=2.0), "m must be >= 0, got NaN", id="kato-m"),
    pytest.param(_core.dps_kato, dict(n=10.0, m=6.0, eps=1.0), "eps must be in (0, 1), got 1",
                 id="kato-eps-before-half"),
    pytest.param(_core.dps_kato, dict(n=10.0, m=5.0, eps=0.1),
                 "m must be < n/2, got m=5 n=10: Kato's prediction sits strictly below half the trials;"
                 " clamp it at floor((n - 1)/2) as N_3* does", id="kato-half"),
    pytest.param(_core.dps_kato, dict(n=3.0, m=1.5, eps=1e-10),
                 "m must be < n/2, got m=1.5 n=3: Kato's prediction sits strictly below half the trials;"
                 " clamp it at floor((n - 1)/2) as N_3* does", id="kato-half-odd"),
    # dps_source
    pytest.param(_core.dps_source, dict(mu=-0.0 - 1e-300), "mu must be >= 0, got -" + "0." + "0" * 299 + "1",
                 id="source-negative"),
    pytest.param(_core.dps_source, dict(mu=INF), "mu must be >= 0, got inf", id="source-inf"),
    # dps_counts: n_em, eta, mu, t
    pytest.param(_core.dps_counts, dict(n_em=-1.0, eta=0.0, mu=-1.0, t=0.0), "n_em must be > 0, got -1",
                 id="counts-n-em"),
    pytest.param(_core.dps_counts, dict(n_em=1e9, eta=0.0, mu=-1.0, t=0.0), "eta must be in (0, 1], got 0",
                 id="counts-eta"),
    pytest.param(_core.dps_counts, dict(n_em=1e9, eta=1.0, mu=NAN, t=0.0), "mu must be >= 0, got NaN",
                 id="counts-mu"),
    pytest.param(_core.dps_counts, dict(n_em=1e9, eta=1.0, mu=0.1, t=1.0), "t must be in (0, 1), got 1",
                 id="counts-t-one"),
    pytest.param(_core.dps_counts, dict(n_em=1e9, eta=1.0, mu=0.1, t=0.0), "t must be in (0, 1), got 0",
                 id="counts-t-zero"),
    # dps_phase: n_em, n_code, n_samp, e_bit, q1..q3, t, eps1, eps2, ordering, detected rounds
    pytest.param(_core.dps_phase, dict(PHASE, n_em=NAN, n_code=-1.0), "n_em must be > 0, got NaN",
                 id="phase-n-em"),
    pytest.param(_core.dps_phase, dict(PHASE, n_code=-1.0, n_samp=-1.0), "n_code must be >= 0, got -1",
                 id="phase-n-code"),
    pytest.param(_core.dps_phase, dict(PHASE, n_samp=INF, e_bit=1.0), "n_samp must be >= 0, got inf",
                 id="phase-n-samp"),
    pytest.param(_core.dps_phase, dict(PHASE, e_bit=0.5000000000000001, q1=2.0),
                 "e_bit must be in [0, 1/2], got 0.5000000000000001", id="phase-e-bit"),
    pytest.param(_core.dps_phase, dict(PHASE, q1=1.5, q2=2.0), "q1 must be in [0, 1], got 1.5", id="phase-q1"),
    pytest.param(_core.dps_phase, dict(PHASE, q2=-0.1, q3=2.0), "q2 must be in [0, 1], got -0.1", id="phase-q2"),
    pytest.param(_core.dps_phase, dict(PHASE, q3=NAN, t=0.0), "q3 must be in [0, 1], got NaN", id="phase-q3"),
    pytest.param(_core.dps_phase, dict(PHASE, t=1.0, eps1=0.0), "t must be in (0, 1), got 1", id="phase-t"),
    pytest.param(_core.dps_phase, dict(PHASE, eps1=0.0, eps2=1.0), "eps1 must be in (0, 1), got 0",
                 id="phase-eps1"),
    pytest.param(_core.dps_phase, dict(PHASE, eps2=1.0, q1=0.1, q2=0.2), "eps2 must be in (0, 1), got 1",
                 id="phase-eps2-before-order"),
    pytest.param(_core.dps_phase, dict(PHASE, q1=0.1, q2=0.2, q3=0.05, n_code=0.0, n_samp=0.0),
                 "q1 >= q2 >= q3 is required, got q1=0.1 q2=0.2 q3=0.05: Eq. (3)'s q_n is the probability"
                 " of n OR MORE photons in a block; take all three from dps_source", id="phase-order-12"),
    pytest.param(_core.dps_phase, dict(PHASE, q1=0.3, q2=0.2, q3=0.25),
                 "q1 >= q2 >= q3 is required, got q1=0.3 q2=0.2 q3=0.25: Eq. (3)'s q_n is the probability"
                 " of n OR MORE photons in a block; take all three from dps_source", id="phase-order-23"),
    pytest.param(_core.dps_phase, dict(PHASE, n_code=0.0, n_samp=-0.0),
                 "n_code + n_samp must be > 0: no detected round is no statistics, not a zero phase error",
                 id="phase-no-detection"),
    # dps_finite: f_ec, zeta, zeta_ec, n_code, then dps_phase's own tests
    pytest.param(_core.dps_finite, dict(FINITE, f_ec=0.99, zeta=0.0),
                 "f_ec must be >= 1, got 0.99: an error-correction inefficiency multiplying h2(e), 1 being"
                 " the Shannon limit. The reconciliation efficiency beta in [0, 1] multiplying I_AB is its"
                 " reciprocal", id="finite-f-ec"),
    pytest.param(_core.dps_finite, dict(FINITE, zeta=0.0, zeta_ec=-1.0), "zeta must be > 0, got 0",
                 id="finite-zeta"),
    pytest.param(_core.dps_finite, dict(FINITE, zeta_ec=INF, n_code=0.0), "zeta_ec must be > 0, got inf",
                 id="finite-zeta-ec"),
    pytest.param(_core.dps_finite, dict(FINITE, n_code=0.0, n_em=-1.0),
                 "n_code must be > 0, got 0: the phase error rate is N_ph^U/n_code; keep at least one code"
                 " round", id="finite-n-code-before-phase"),
    pytest.param(_core.dps_finite, dict(FINITE, n_code=NAN),
                 "n_code must be > 0, got NaN: the phase error rate is N_ph^U/n_code; keep at least one"
                 " code round", id="finite-n-code-nan"),
    pytest.param(_core.dps_finite, dict(FINITE, n_em=0.0), "n_em must be > 0, got 0", id="finite-phase-error"),
    pytest.param(_core.dps_finite, dict(FINITE, n_code=INF), "n_code must be >= 0, got inf",
                 id="finite-n-code-inf-from-phase"),
    pytest.param(_core.dps_finite, dict(FINITE, detector="PNR", f_ec=0.0),
                 'detector must be "pnr" or "threshold", got "PNR"', id="finite-capitals"),
    pytest.param(_core.dps_finite, dict(FINITE, detector="pnr "),
                 'detector must be "pnr" or "threshold", got "pnr "', id="finite-trailing-blank"),
    pytest.param(_core.dps_finite, dict(FINITE, detector='t"h\\\n'),
                 'detector must be "pnr" or "threshold", got "t\\"h\\\\\\n"', id="finite-escaped"),
]


@pytest.mark.parametrize(("fn", "kwargs", "message"), BAD)
def test_rejects(fn, kwargs, message):
    with raises(ValueError, message):
        fn(**kwargs)


@pytest.mark.parametrize("change", [{}, dict(n_em=NAN, n_code=0.0, f_ec=0.0, zeta=-1.0), dict(kato=False)])
def test_threshold_refused_before_any_number(change):
    with pytest.raises(NotImplementedError) as info:
        _core.dps_finite(**{**FINITE, **change, "detector": "threshold"})
    text = str(info.value)
    assert text.startswith(THRESHOLD_HEAD)
    assert len(text.encode()) == 1588
    for piece in ("Phys. Rev. Research 5, 023132 (2023)", "arXiv:2301.09844", "(1)", "(2)", "(3)", "(4)",
                  "dps_rate", "Phys. Rev. A 73, 012344 (2006)", "New J. Phys. 24, 025008 (2022)",
                  'detector="pnr"', "dps_counts"):
        assert piece in text


@pytest.mark.parametrize(("fn", "kwargs"), [
    pytest.param(_core.dps_finite, dict(FINITE, kato=1), id="kato-int"),
    pytest.param(_core.dps_phase, dict(PHASE, kato="yes"), id="kato-str"),
    pytest.param(_core.dps_finite, dict(FINITE, detector=b"pnr"), id="detector-bytes"),
])
def test_conversion_errors(fn, kwargs):
    with pytest.raises(TypeError):
        fn(**kwargs)


# ---- dps_kato -----------------------------------------------------------------------------------


def kato_b(a, n, eps):
    # Kato's tail exp(-2 (b^2 - a^2) / (1 + 4a/(3 sqrt n))^2) set equal to eps, solved for b.
    return math.sqrt(a * a - math.log(eps) * (1 + 4 * a / (3 * math.sqrt(n))) ** 2 / 2)


def kato_term(a, n, m, eps):
    return kato_b(a, n, eps) + a * (2 * m / n - 1)


KATO_GRID = [(n, f, eps) for n in (1.0, 10.0, 1e3, 1e6, 1e10) for f in (0.0, 0.01, 0.2, 0.45, 0.4999)
             for eps in (0.5, 1e-3, 1e-10, 1e-100)]


@pytest.mark.parametrize(("n", "frac", "eps"), KATO_GRID)
def test_kato_coefficients_minimise_the_deviation(n, frac, eps):
    m = frac * n
    a, b = _core.dps_kato(n, m, eps)
    r = math.sqrt(n)
    assert a >= -r / 2
    # b* sits on Kato's curve for this a*.
    assert b == pytest.approx(kato_b(a, n, eps), rel=1e-13)
    # and a* minimises the deviation term over a >= -sqrt(n)/2 (checked with a bounded scalar
    # minimiser, which may stop a hair short of the boundary: never below our value beyond rounding).
    best = optimize.minimize_scalar(lambda x: kato_term(x, n, m, eps), bounds=(-r / 2, 10 * r + 100),
                                    method="bounded", options=dict(xatol=1e-12 * (1 + r)))
    # b + a (2m/n - 1) cancels when m is small (b ~ a), leaving rounding of order an ulp of b.
    ours = kato_term(a, n, m, eps)
    slack = 1e-14 * (abs(a) + b + 1)
    assert ours <= best.fun + slack
    assert ours == pytest.approx(best.fun, rel=1e-7, abs=slack)


@pytest.mark.parametrize(("n", "eps"), [(1.0, 1e-3), (2.0, 1e-10), (10.0, 1e-100), (100.0, 5e-324)])
def test_kato_very_negative_a_raised_to_floor(n, eps):
    a, b = _core.dps_kato(n, 0.0, eps)
    assert a == -math.sqrt(n) / 2
    assert b == pytest.approx(kato_b(a, n, eps), rel=1e-13)


def test_kato_zero_prediction_accepted():
    a, b = _core.dps_kato(1e6, 0.0, 1e-10)
    assert -500 <= a and b > 0


# ---- dps_source ---------------------------------------------------------------------------------


@pytest.mark.parametrize("mu", [1e-12, 1e-6, 1e-3, 0.05, 0.2, 0.23, 0.24, 0.5, 1.0, 3.0, 10.0, 100.0, 250.0])
def test_source_poisson_tails(mu):
    got = _core.dps_source(mu)
    lam = 3 * mu
    want = [float(mpmath.gammainc(a, 0, lam, regularized=True)) for a in (1, 2, 3)]  # P(X >= a)
    for g, w in zip(got, want):
        assert g == pytest.approx(w, rel=2e-15, abs=1e-300)
    assert got[0] >= got[1] >= got[2]
    assert np.allclose(got, stats.poisson.sf([0, 1, 2], lam), rtol=1e-13, atol=0)


def test_source_vacuum():
    assert _core.dps_source(0.0) == (0.0, 0.0, 0.0)
    assert _core.dps_source(-0.0) == (0.0, 0.0, 0.0)


@pytest.mark.parametrize("mu", [0.2311, 0.5, 2.0])
def test_source_small_head_is_complement(mu):
    # exp(-3 mu) < 1/2 once 3 mu > ln 2: q1 is taken as 1 - exp(-3 mu) itself.
    assert _core.dps_source(mu)[0] == 1 - math.exp(-3 * mu)


def test_source_series_keeps_tiny_tails():
    # 1 - exp(-3 mu) would cancel to a few digits here; the upward series keeps them all.
    mu = 1e-9
    q1, q2, q3 = _core.dps_source(mu)
    assert q1 == pytest.approx(-math.expm1(-3e-9), rel=1e-15)
    assert q2 == pytest.approx(4.5e-18 * (1 - 2e-9), rel=1e-9)
    assert q3 == pytest.approx(4.5e-27, rel=1e-8)


# ---- dps_counts ---------------------------------------------------------------------------------


@pytest.mark.parametrize(("n_em", "eta", "mu", "t"), [(1e12, 1.0, 0.5, 0.5), (1e9, 1e-3, 0.01, 0.1), (7.5, 0.3, 2.0, 0.9),
                                                     (1e10, 0.5, 0.0, 0.5)])
def test_counts_single_photon_rounds(n_em, eta, mu, t):
    n_det, n_code, n_samp = _core.dps_counts(n_em, eta, mu, t)
    # Exactly one of Poisson(2 eta mu) photons across the two interior slots.
    x = 2 * eta * mu
    want = n_em * stats.poisson.pmf(1, x) if x > 0 else 0.0
    assert n_det == pytest.approx(want, rel=1e-14)
    assert n_code == pytest.approx(t * n_det, rel=1e-15)
    assert n_samp == pytest.approx((1 - t) * n_det, rel=1e-15)
    assert n_code + n_samp == pytest.approx(n_det, rel=1e-15)


# ---- dps_phase ----------------------------------------------------------------------------------


def mp_phase(n_em, n_code, n_samp, e_bit, q1, q2, q3, t, eps1, eps2, kato):
    """Theorem 3 of Phys. Rev. Research 5, 023132 (2023) in 40-digit arithmetic."""
    mp = mpmath.mpf
    n_em, n_code, n_samp, e_bit, t = map(mp, (n_em, n_code, n_samp, e_bit, t))
    c = 3 + mpmath.sqrt(5)
    l1, l2 = mpmath.log(1 / mp(eps1)), mpmath.log(mp(eps2))
    n_det = n_code + n_samp
    upper = [t * mp(q) * n_em + (mpmath.sqrt(l2 ** 2 - 8 * t * mp(q) * n_em * l2) - l2) / 2 for q in (q1, q2, q3)]
    delta = mpmath.sqrt(2 * n_det * l1)
    if kato:
        m = max(min(upper[2], mpmath.floor((n_det - 1) / 2)), 0)
        a, b = _core.dps_kato(float(n_det), float(m), eps1)  # the coefficients are tested above
        s3 = upper[2] + (mp(b) + mp(a) * (2 * upper[2] / n_det - 1)) * mpmath.sqrt(n_det)
    else:
        s3 = upper[2] + delta
    kappa = max(c / (1 - t) + 1, 1 / t + c + 1)
    return (c * mpmath.sqrt(s3 * (upper[0] + delta)) + upper[1] + c * t * e_bit * n_samp / (1 - t)
            + t * kappa * delta)


PHASE_GRID = [run(n_em, eta, mu, t, e_bit, eps, kato)
              for n_em in (1e8, 1e12, 1e16) for (eta, mu) in ((0.1, 1e-3), (1e-3, 0.01), (1.0, 0.3))
              for t in (0.2, 0.8) for e_bit in (0.0, 0.03) for eps in (1e-3, 1e-12) for kato in (True, False)]


@pytest.mark.parametrize("args", PHASE_GRID)
def test_phase_against_theorem(args):
    got = _core.dps_phase(**args)
    assert got == pytest.approx(float(mp_phase(**args)), rel=1e-12)


@pytest.mark.parametrize("kato", [True, False])
@pytest.mark.parametrize("eps1", [1e-310, 5e-324])
def test_phase_finite_at_subnormal_eps1(eps1, kato):
    # Regression: 1/eps1 overflows below 1/DBL_MAX, and ln(1/eps1) came back inf, an infinite
    # bound (and a zero key) where the bound is finite.
    args = dict(run(1e12, 0.1, 1e-3, 0.5, kato=kato), eps1=eps1)
    got = _core.dps_phase(**args)
    assert math.isfinite(got)
    assert got == pytest.approx(float(mp_phase(**args)), rel=1e-12)


def test_counts_no_spurious_overflow():
    # Regression: n_em x overflowed for n_em near the top of the doubles although
    # n_det = n_em x e^-x <= n_em / e does not.
    n_det, n_code, n_samp = _core.dps_counts(1e308, 1.0, 1.0, 0.5)
    assert n_det == pytest.approx(1e308 * (2 * math.exp(-2)), rel=1e-15)
    assert n_code == pytest.approx(n_det / 2, rel=1e-15)


def test_phase_is_raw_and_can_exceed_code_rounds():
    # mu = 0.3 puts q2 t n_em alone far above the code rounds.
    for kato in (True, False):
        args = run(1e10, 0.1, 0.3, 0.5, kato=kato)
        assert _core.dps_phase(**args) > args["n_code"]


@pytest.mark.parametrize("kato", [True, False])
def test_phase_grows_with_bit_errors_and_multiphoton_weight(kato):
    base = run(1e12, 0.1, 1e-3, 0.5, kato=kato)
    values = [_core.dps_phase(**dict(base, e_bit=e)) for e in (0.0, 0.01, 0.05, 0.2)]
    assert values == sorted(values) and len(set(values)) == 4
    assert _core.dps_phase(**dict(base, q3=base["q3"] * 10)) > _core.dps_phase(**base)


def test_kato_tighter_than_azuma_when_three_photon_rounds_are_rare():
    # Kato's deviation scales with the small prediction M_3, Azuma's with all detected rounds.
    args = run(1e12, 0.1, 1e-3, 0.5)
    assert _core.dps_phase(**dict(args, kato=True)) < _core.dps_phase(**dict(args, kato=False))


# ---- dps_finite ---------------------------------------------------------------------------------


def mp_h2(x):
    if x <= 0 or x >= 1:
        return mpmath.mpf(0)
    return -x * mpmath.log(x, 2) - (1 - x) * mpmath.log(1 - x, 2)


def mp_length(args):
    n_code = mpmath.mpf(args["n_code"])
    phase = {k: v for k, v in args.items() if k not in ("zeta", "zeta_ec", "f_ec", "detector")}
    e_ph = min(mp_phase(**phase) / n_code, mpmath.mpf(0.5))
    ell = (n_code * (1 - mp_h2(e_ph)) - args["zeta"] - args["f_ec"] * n_code * mp_h2(mpmath.mpf(args["e_bit"]))
           - args["zeta_ec"])
    return max(ell, 0)


FINITE_GRID = [dict(run(n_em, eta, mu, 0.5, e_bit, 1e-10, kato), zeta=zeta, zeta_ec=30.0, f_ec=f_ec, detector="pnr")
               for n_em in (1e10, 1e12, 1e14) for (eta, mu) in ((0.1, 1e-3), (0.3, 2e-3), (0.01, 5e-4))
               for e_bit in (0.0, 0.01, 0.04) for kato in (True, False) for (zeta, f_ec) in ((30.0, 1.16), (1e3, 1.0))]


@pytest.mark.parametrize("args", FINITE_GRID)
def test_finite_against_corollary(args):
    got = _core.dps_finite(**args)
    want = mp_length(args)
    assert got == math.floor(got) and got >= 0
    # the floor can land one bit apart where the real length is within rounding of an integer
    assert abs(got - float(mpmath.floor(want))) <= 1 + 1e-12 * float(want)


def test_finite_capped_phase_error_gives_zero():
    args = dict(FINITE, **run(1e10, 0.1, 0.3, 0.5))  # N_ph^U > n_code: e_ph capped at 1/2, h2 = 1
    assert _core.dps_phase(**{k: v for k, v in args.items() if k in PHASE}) / args["n_code"] >= 0.5
    assert _core.dps_finite(**args) == 0.0


def test_finite_negative_length_is_zero():
    assert _core.dps_finite(**dict(FINITE, zeta=1e300)) == 0.0


def asymptotic_rate(eta, mu, t, e_bit, f_ec):
    """Leading order of Theorem 3 / Corollary 1 per emitted block, n_em -> infinity."""
    q1, q2, q3 = (float(stats.poisson.sf(k, 3 * mu)) for k in (0, 1, 2))
    x = 2 * eta * mu
    det = x * math.exp(-x)
    code, samp = t * det, (1 - t) * det
    e_ph = min((C * math.sqrt(t * q3 * t * q1) + t * q2 + C * t * e_bit * samp / (1 - t)) / code, 0.5)
    h = lambda p: 0.0 if p <= 0 or p >= 1 else -p * math.log2(p) - (1 - p) * math.log2(1 - p)
    return code * (1 - h(e_ph)) - f_ec * code * h(e_bit)


# Regression: past 2^53 detected rounds N_det - 1 rounds back to N_det, the clamp
# floor((N_det - 1)/2) became N_det/2 and the Kato branch raised dps_kato's "m must be < n/2"
# (at N_det = 2^54 with M_3 ~ 2.5e16, and in dps_finite at 1e20 emitted rounds) where 1e12 gives
# the right answer, 0. The clamp now stays below N_det/2.
def test_kato_branch_past_two_to_the_53():
    big = dict(n_em=1e17, n_code=2.0**53, n_samp=2.0**53, e_bit=0.01, q1=0.5, q2=0.5, q3=0.5,
               t=0.5, eps1=1e-10, eps2=1e-10)
    kato = _core.dps_phase(**big, kato=True)
    azuma = _core.dps_phase(**big, kato=False)
    assert math.isfinite(kato) and 0 < kato <= azuma
    assert kato == pytest.approx(azuma, rel=1e-6)
    for n in (1e12, 1e20):
        _, nc, ns = _core.dps_counts(n, 0.1, 0.28, 0.5)
        assert _core.dps_finite(n, nc, ns, 0.0, *_core.dps_source(0.28), 0.5, 1e-10, 1e-10, 30.0,
                                30.0, 1.0, True, "pnr") == 0.0
    # Either side of 2^53 the bound moves by no more than its own size would suggest.
    below = dict(big, n_code=2.0**52 - 1, n_samp=2.0**52)
    above = dict(big, n_code=2.0**52 + 2, n_samp=2.0**52)
    assert _core.dps_phase(**above, kato=True) == pytest.approx(
        _core.dps_phase(**below, kato=True), rel=1e-9)


@pytest.mark.parametrize(("eta", "mu", "e_bit"), [(0.1, 1e-3, 0.01), (0.5, 3e-3, 0.0), (0.02, 2e-4, 0.02)])
def test_finite_approaches_asymptotic_rate(eta, mu, e_bit):
    rate = asymptotic_rate(eta, mu, 0.5, e_bit, 1.16)
    assert rate > 0
    ratios = [_core.dps_finite(**dict(FINITE, **run(n, eta, mu, 0.5, e_bit))) / (rate * n)
              for n in (1e12, 1e14, 1e16, 1e18, 1e20)]
    assert all(0 <= r <= 1 + 1e-9 for r in ratios)
    assert ratios == sorted(ratios)
    assert ratios[-1] == pytest.approx(1.0, abs=2e-3)


def test_finite_falls_with_loss_and_errors():
    by_eta = [_core.dps_finite(**dict(FINITE, **run(1e13, eta, 1e-3, 0.5))) for eta in (1.0, 0.3, 0.1, 0.03)]
    assert by_eta == sorted(by_eta, reverse=True) and by_eta[-1] < by_eta[0]
    by_err = [_core.dps_finite(**dict(FINITE, **run(1e13, 0.1, 1e-3, 0.5, e))) for e in (0.0, 0.01, 0.03)]
    assert by_err == sorted(by_err, reverse=True) and by_err[-1] < by_err[0]
