"""sixstate: Bell weights, Eve's Holevo information, asymptotic rates, sifting, the finite-key
width, budget and length of the six-state protocol, and the refusal of a weak-coherent finite key.

Eve's information is checked against an independent NumPy model: a two-qubit Bell-diagonal state,
its marginal error rates from Pauli correlations, and the Holevo quantity of Alice's key-basis
outcome S(AB) - sum_x p(x) S(B|x) (Eve purifies AB, so S(E|x) = S(B|x)).
"""

import math
import re

import mpmath
import numpy as np
import pytest
from scipy import optimize

from helpers import INF, NAN, raises
from ombrel import _core


# ---- independent model ---------------------------------------------------------------------

S2 = 1 / math.sqrt(2)
BELL = [np.array(v, dtype=complex) * S2 for v in
        ([1, 0, 0, 1], [1, 0, 0, -1], [0, 1, 1, 0], [0, 1, -1, 0])]  # Phi+, Phi-, Psi+, Psi-
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0, -1.0]).astype(complex)


def bell_state(weights):
    return sum(w * np.outer(b, b.conj()) for w, b in zip(weights, BELL))


def rates(rho):
    """Marginal error rates (e_x, e_y, e_z) against the Phi+ correlations (<YY> = -1 on Phi+)."""
    ex = (1 - np.trace(rho @ np.kron(X, X)).real) / 2
    ey = (1 + np.trace(rho @ np.kron(Y, Y)).real) / 2
    ez = (1 - np.trace(rho @ np.kron(Z, Z)).real) / 2
    return ex, ey, ez


def vn(rho):
    ev = np.linalg.eigvalsh(rho)
    ev = ev[ev > 1e-15]
    return float(-(ev * np.log2(ev)).sum())


def holevo_np(weights):
    """Eve's Holevo information on Alice's Z outcome for a Bell-diagonal state."""
    rho = bell_state(weights)
    total = vn(rho)
    r = rho.reshape(2, 2, 2, 2)  # (a, b, a', b')
    for x in (0, 1):
        cond = r[x, :, x, :]
        p = np.trace(cond).real
        if p > 0:
            total -= p * vn(cond / p)
    return total


def h2(x):
    return 0.0 if x <= 0 or x >= 1 else -x * math.log2(x) - (1 - x) * math.log2(1 - x)


# Bell weights spread over the simplex, including boundary points with zero weights.
WEIGHTS = [
    (1.0, 0.0, 0.0, 0.0),
    (0.9, 0.05, 0.03, 0.02),
    (0.7, 0.1, 0.1, 0.1),
    (0.8, 0.2, 0.0, 0.0),
    (0.6, 0.0, 0.25, 0.15),
    (0.55, 0.15, 0.15, 0.15),
    (0.75, 0.0, 0.0, 0.25),
]


@pytest.mark.parametrize("weights", WEIGHTS)
def test_bell_round_trip(weights):
    # weights -> density matrix -> Pauli error rates -> sixstate_bell recovers the weights
    ex, ey, ez = rates(bell_state(weights))
    got = _core.sixstate_bell(ex, ey, ez)
    np.testing.assert_allclose(got, weights, atol=1e-14)


@pytest.mark.parametrize("weights", WEIGHTS)
def test_eve_matches_density_matrix_holevo(weights):
    ex, ey, ez = rates(bell_state(weights))
    # eigen-decomposition rounding of the 4x4 and 2x2 states: 1e-12 bits
    assert _core.sixstate_eve(ex, ey, ez) == pytest.approx(holevo_np(weights), abs=1e-12)


@pytest.mark.parametrize("e_key, e_test", [(0.0, 0.0), (0.02, 0.03), (0.05, 0.025), (0.1, 0.2),
                                           (0.3, 0.4), (0.5, 0.5), (0.0, 0.5)])
def test_bound_is_one_minus_holevo(e_key, e_test):
    # H(X|E) = H(X) - I(X:E) with a uniform key bit, both monitor bases at e_test
    w = (1 - e_test - e_key / 2, e_test - e_key / 2, e_key / 2, e_key / 2)
    want = 1 - holevo_np(w)
    assert _core.sixstate_bound(e_key, e_test) == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("q", [0.0, 0.01, 0.1, 0.126, 0.3, 0.5])
def test_holevo_equals_eve_at_depolarising_point(q):
    assert _core.sixstate_holevo(q) == pytest.approx(_core.sixstate_eve(q, q, q), abs=1e-15)


def test_holevo_known_value():
    # Q = 10%: Q + (1 - Q) h2((1 - 1.5 Q)/(1 - Q)) = 0.378589 (six digits)
    assert round(_core.sixstate_holevo(0.1), 6) == 0.378589
    assert round(_core.sixstate_eve(0.1, 0.1, 0.1), 6) == 0.378589


def test_secret_threshold():
    # Six-state threshold at one-way post-processing, f_ec = 1: 12.6193% (Rev. Mod. Phys. 81, 1301
    # (2009), Sec. III.B.2 gives 12.6%). Root of 1 - h2(Q) - I_E(Q) from the NumPy model.
    root = optimize.brentq(lambda q: 1 - h2(q) - holevo_np((1 - 1.5 * q, q / 2, q / 2, q / 2)),
                           0.1, 0.15, xtol=1e-12)
    assert round(root, 6) == 0.126193
    assert _core.sixstate_secret(0.1261, 0.1261, 0.1261, 1.0) > 0
    assert _core.sixstate_secret(0.1263, 0.1263, 0.1263, 1.0) == 0.0
    assert _core.sixstate_secret(0.3, 0.3, 0.3, 1.0) == 0.0


def test_secret_falls_with_noise_and_fec():
    qs = np.linspace(0, 0.126, 40)
    r = [_core.sixstate_secret(q, q, q, 1.2) for q in qs]
    assert r[0] == 1.0
    assert all(a >= b for a, b in zip(r, r[1:]))
    assert _core.sixstate_secret(0.05, 0.05, 0.05, 1.2) < _core.sixstate_secret(0.05, 0.05, 0.05,
                                                                                1.0)


@pytest.mark.parametrize("weights", WEIGHTS[1:])
def test_secret_formula(weights):
    ex, ey, ez = rates(bell_state(weights))
    want = max(0.0, 1 - 1.1 * h2(ez) - holevo_np(weights))
    assert _core.sixstate_secret(ex, ey, ez, 1.1) == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("e_key, e_x, e_y", [(0.05, 0.03, 0.07), (0.02, 0.01, 0.02),
                                             (0.1, 0.15, 0.1), (0.04, 0.05, 0.05)])
def test_pooled_bounds_every_state_with_that_sum(e_key, e_x, e_y):
    hxe, e_avg = _core.sixstate_pooled(e_key, e_x, e_y)
    assert e_avg == (e_x + e_y) / 2
    assert hxe == pytest.approx(_core.sixstate_bound(e_key, e_avg), abs=1e-15)
    # H(X|E) = 1 - I_E of every state carrying the monitor sum stays at or above the pooled
    # value, with equality at e_x = e_y
    for split in np.linspace(-1, 1, 9):
        d = split * min(e_avg, e_key)
        w = (1 - e_avg - e_key / 2, e_avg - e_key / 2, e_key / 2 + d / 2, e_key / 2 - d / 2)
        assert 1 - holevo_np(w) >= hxe - 1e-12
    w = (1 - e_avg - e_key / 2, e_avg - e_key / 2, e_key / 2, e_key / 2)
    assert hxe == pytest.approx(1 - holevo_np(w), abs=1e-12)


def test_sift_fractions():
    assert _core.sixstate_sift(1 / 3) == pytest.approx((1 / 3, 1 / 9), rel=1e-15)
    for b in (0.4, 0.5, 0.8, 0.99):
        matched, key = _core.sixstate_sift(b)
        assert matched == pytest.approx(b * b + (1 - b) ** 2 / 2, rel=1e-15)
        assert key == b * b


@pytest.mark.parametrize("m, eps", [(1.0, 0.5), (1e3, 1e-6), (1e9, 1e-12)])
def test_width_formula(m, eps):
    want = math.sqrt((2 * math.log(1 + m) + 2 * math.log(1 / eps)) / m)
    assert _core.sixstate_width(m, eps) == pytest.approx(want, rel=1e-14)


def test_eps_split():
    assert _core.sixstate_eps(1e-9, 1e-10) == pytest.approx((3e-10, 1.5e-10), rel=1e-14)


def test_rate_values():
    # no errors: q_sift * q1
    assert _core.sixstate_rate(0.5, 0.01, 0.0, 0.006, 0.0, 1.2) == 0.5 * 0.006
    # against the formula with the depolarising-point Holevo information of e1
    want = 0.68 * (4e-3 * (1 - _core.sixstate_holevo(0.03)) - 1e-2 * 1.16 * h2(0.025))
    assert _core.sixstate_rate(0.68, 1e-2, 0.025, 4e-3, 0.03, 1.16) == pytest.approx(want,
                                                                                   rel=1e-13)
    # too much noise: clamped
    assert _core.sixstate_rate(0.5, 1e-2, 0.2, 1e-3, 0.2, 1.2) == 0.0


# ---- finite key ----------------------------------------------------------------------------

def test_length_known_values():
    length, hmin, k_used, t_used, delta = _core.sixstate_length(1e6, 1e5, 0.02, 0.02, 1.1, 1e-10,
                                                                1e-11)
    assert length == 543206.0
    assert round(hmin, 6) == 0.740833
    assert k_used == pytest.approx(0.0111979, abs=5e-8)
    assert t_used == pytest.approx(0.0469948, abs=5e-8)
    assert delta == pytest.approx(42042.38, abs=5e-3)
    # the corner is the box's (e_key - xi_n, e_test + xi_m) at eps = s/2
    s = (1e-10 - 1e-11) / 3
    assert k_used == pytest.approx(0.02 - _core.sixstate_width(1e6, s / 2), rel=1e-13)
    assert t_used == pytest.approx(0.02 + _core.sixstate_width(1e5, s / 2), rel=1e-13)
    assert hmin == pytest.approx(_core.sixstate_bound(k_used, t_used), rel=1e-15)


def test_length_clamped():
    length, hmin, k_used, t_used, delta = _core.sixstate_length(1e4, 1e3, 0.05, 0.05, 1.0, 1e-6,
                                                                1e-7)
    assert length == 0.0
    assert k_used == 0.0
    assert hmin > 0 and delta > 0


def test_finite_known_value():
    got = _core.sixstate_finite(1e8, 0.8, 0.02, 0.02, 1.1, 1e-10, 1e-11, "single")
    assert got[0] == 43706345.0
    assert got[1] == pytest.approx(0.43706345, rel=1e-15)
    assert got[2:] == pytest.approx((6.4e7, 1e6), rel=1e-14)


def test_finite_approaches_asymptotic():
    # length / n -> H(X|E) - f_ec h2(e_key) as the block grows, from below
    e, f = 0.02, 1.1
    asym = _core.sixstate_bound(e, e) - f * h2(e)
    per_key = []
    for n_total in (1e7, 1e9, 1e11, 1e13):
        length, rate, n, m = _core.sixstate_finite(n_total, 0.8, e, e, f, 1e-10, 1e-11, "single")
        per_key.append(length / n)
    assert all(a < b for a, b in zip(per_key, per_key[1:]))
    assert all(p < asym for p in per_key)
    assert per_key[-1] == pytest.approx(asym, abs=2e-3)


def test_length_falls_with_error():
    lengths = [_core.sixstate_length(1e7, 1e6, e, e, 1.1, 1e-10, 1e-11)[0]
               for e in (0.0, 0.01, 0.02, 0.04, 0.06)]
    assert all(a > b for a, b in zip(lengths, lengths[1:]))


def test_decoy_refusal():
    head = ("source=\"decoy\" is refused: ombrel ships no finite-key six-state bound for a "
            "weak-coherent source. Pass source=\"single\" for the single-qubit length, or "
            "sixstate_rate for the asymptotic weak-coherent rate.")
    with pytest.raises(NotImplementedError) as info:
        _core.sixstate_finite(1e8, 0.8, 0.9, 0.02, 1.1, 1e-10, 1e-11, "decoy")  # e_key invalid
    text = str(info.value)
    assert text.startswith(head)
    for cite in ("Rev. Mod. Phys. 81, 1301 (2009)", "arXiv:2008.03510", "arXiv:2408.17349",
                 "arXiv:2002.03672", "arXiv:2403.10294", "arXiv:1311.7129", "arXiv:0910.0312",
                 "arXiv:0708.0709", "quant-ph/0512258", "arXiv:2405.16558", "arXiv:1003.1050",
                 "arXiv:1111.2798", "arXiv:2405.05069", "arXiv:0804.3082", "arXiv:1310.5059",
                 "arXiv:1008.4663", "arXiv:2502.05382", "arXiv:2302.13481",
                 "Physics Open 7, 100075 (2021)"):
        assert cite in text


BELL_MSG = ("the three error rates must satisfy {} >= the third, got {} + {} < {}: no "
            "Bell-diagonal state has those marginals, one of its weights being negative")
FEC_MSG = ("f_ec must be >= 1, got {}: an error-correction inefficiency multiplying h2(e), 1 "
           "being the Shannon limit. The reconciliation efficiency beta in [0, 1] multiplying "
           "I_AB is its reciprocal")
BUDGET_HEAD = "eps_ec must be < eps, got {} >= {}: eps_ec is nested inside eps, and"
GOOD_LEN = (1e6, 1e5, 0.02, 0.02, 1.1, 1e-10, 1e-11)

BAD = [
    pytest.param("sixstate_bell", (0.1, 0.1, 0.25), BELL_MSG.format("e_x + e_y", 0.1, 0.1, 0.25),
                 id="bell-z"),
    pytest.param("sixstate_bell", (0.3, 0.1, 0.1), BELL_MSG.format("e_y + e_z", 0.1, 0.1, 0.3),
                 id="bell-x"),
    pytest.param("sixstate_bell", (0.1, 0.3, 0.1), BELL_MSG.format("e_z + e_x", 0.1, 0.1, 0.3),
                 id="bell-y"),
    pytest.param("sixstate_bell", (0.6, 0.1, 0.1), "e_x must be in [0, 1/2], got 0.6",
                 id="bell-ex"),
    pytest.param("sixstate_bell", (0.1, NAN, 0.7), "e_y must be in [0, 1/2], got NaN",
                 id="bell-ey-nan"),
    pytest.param("sixstate_eve", (0.1, 0.1, -0.0001), "e_z must be in [0, 1/2], got -0.0001",
                 id="eve-ez"),
    pytest.param("sixstate_bound", (0.25, 0.1), BELL_MSG.format("e_x + e_y", 0.1, 0.1, 0.25),
                 id="bound-positions"),
    pytest.param("sixstate_bound", (0.1, 0.51), "e_test must be in [0, 1/2], got 0.51",
                 id="bound-etest"),
    pytest.param("sixstate_pooled", (0.3, 0.1, 0.1), BELL_MSG.format("e_x + e_y", 0.1, 0.1, 0.3),
                 id="pooled-bell"),
    pytest.param("sixstate_pooled", (0.1, INF, 0.1), "e_x must be in [0, 1/2], got inf",
                 id="pooled-ex"),
    pytest.param("sixstate_secret", (0.1, 0.1, 0.9, 0.5), FEC_MSG.format(0.5),
                 id="secret-fec-first"),
    pytest.param("sixstate_secret", (0.1, 0.1, 0.3, 1.0), BELL_MSG.format("e_x + e_y", 0.1, 0.1,
                                                                          0.3),
                 id="secret-bell"),
    pytest.param("sixstate_holevo", (0.5000001,), "qber must be in [0, 1/2], got 0.5000001",
                 id="holevo"),
    pytest.param("sixstate_sift", (0.3333333,),
                 "bias must be >= 1/3, got 0.3333333: below that the key basis is chosen less "
                 "often than each monitor basis", id="sift-low"),
    pytest.param("sixstate_sift", (1.0,),
                 "bias must be < 1, got 1: at 1 the monitor bases are never measured and e_x, e_y "
                 "never estimated", id="sift-one"),
    pytest.param("sixstate_sift", (1.5,), "bias must be in [0, 1], got 1.5", id="sift-prob"),
    pytest.param("sixstate_sift", (NAN,), "bias must be in [0, 1], got NaN", id="sift-nan"),
    pytest.param("sixstate_width", (0.0, 0.5), "m must be > 0, got 0", id="width-m"),
    pytest.param("sixstate_width", (10.0, 1.0), "eps must be in (0, 1), got 1", id="width-eps"),
    pytest.param("sixstate_eps", (0.0, 0.5), "eps must be in (0, 1), got 0", id="eps-eps"),
    pytest.param("sixstate_eps", (0.5, 0.0), "eps_ec must be in (0, 1), got 0", id="eps-ec"),
    pytest.param("sixstate_rate", (0.0, 0.1, 0.0, 0.05, 0.0, 1.0),
                 "q_sift must be in (0, 1], got 0", id="rate-qsift"),
    pytest.param("sixstate_rate", (0.5, 1.1, 0.0, 0.05, 0.0, 1.0),
                 "q_mu must be in [0, 1], got 1.1", id="rate-qmu"),
    pytest.param("sixstate_rate", (0.5, 0.1, 0.6, 0.05, 0.0, 1.0),
                 "e_mu must be in [0, 1/2], got 0.6", id="rate-emu"),
    pytest.param("sixstate_rate", (0.5, 0.1, 0.0, -1.0, 0.0, 1.0),
                 "q1 must be in [0, 1], got -1", id="rate-q1"),
    pytest.param("sixstate_rate", (0.5, 0.1, 0.0, 0.05, 0.7, 1.0),
                 "e1 must be in [0, 1/2], got 0.7", id="rate-e1"),
    pytest.param("sixstate_rate", (0.5, 0.1, 0.0, 0.05, 0.0, 0.9), FEC_MSG.format(0.9),
                 id="rate-fec"),
    pytest.param("sixstate_length", (0.0,) + GOOD_LEN[1:], "n must be > 0, got 0", id="len-n"),
    pytest.param("sixstate_length", (1e6, -1.0) + GOOD_LEN[2:], "m_test must be > 0, got -1",
                 id="len-m"),
    pytest.param("sixstate_length", (1e6, 1e5, 0.6) + GOOD_LEN[3:],
                 "e_key must be in [0, 1/2], got 0.6", id="len-ekey"),
    pytest.param("sixstate_length", (1e6, 1e5, 0.02, 0.6) + GOOD_LEN[4:],
                 "e_test must be in [0, 1/2], got 0.6", id="len-etest"),
    pytest.param("sixstate_length", (1e6, 1e5, 0.02, 0.02, 0.99, 1e-10, 1e-11),
                 FEC_MSG.format(0.99), id="len-fec"),
    pytest.param("sixstate_length", (1e6, 1e5, 0.02, 0.02, 1.1, 1.0, 1e-11),
                 "eps must be in (0, 1), got 1", id="len-eps"),
    pytest.param("sixstate_length", (1e6, 1e5, 0.02, 0.02, 1.1, 1e-10, 0.0),
                 "eps_ec must be in (0, 1), got 0", id="len-epsec"),
    pytest.param("sixstate_length", (1e6, 1e5, 0.05, 0.02, 1.1, 1e-10, 1e-9),
                 BELL_MSG.format("e_x + e_y", 0.02, 0.02, 0.05), id="len-bell-before-budget"),
    pytest.param("sixstate_finite", (0.0, 0.2, 0.02, 0.02, 1.1, 1e-10, 1e-11, "bad"),
                 "n_total must be > 0, got 0", id="finite-ntotal"),
    pytest.param("sixstate_finite", (1e8, 0.2, 0.02, 0.02, 1.1, 1e-10, 1e-11, "decoy"),
                 "bias must be >= 1/3, got 0.2: below that the key basis is chosen less often "
                 "than each monitor basis", id="finite-bias-before-source"),
    pytest.param("sixstate_finite", (1e8, 0.8, 0.9, 0.02, 1.1, 1e-10, 1e-11, "Single"),
                 'unknown source "Single", expected "single" or "decoy"', id="finite-source"),
    pytest.param("sixstate_finite", (1e8, 0.8, 0.02, 0.02, 1.1, 1e-10, 1e-11, 'a"\\\n'),
                 'unknown source "a\\"\\\\\\n", expected "single" or "decoy"',
                 id="finite-source-quoted"),
    pytest.param("sixstate_finite", (1e8, 0.8, 0.9, 0.02, 1.1, 1e-10, 1e-11, "single"),
                 "e_key must be in [0, 1/2], got 0.9", id="finite-single-checks"),
]


@pytest.mark.parametrize(("name", "args", "message"), BAD)
def test_rejects(name, args, message):
    with raises(ValueError, message):
        getattr(_core, name)(*args)


@pytest.mark.parametrize("args", [(0.01, 0.01), (0.01, 0.02)])
def test_budget(args):
    with pytest.raises(ValueError) as info:
        _core.sixstate_eps(*args)
    text = str(info.value)
    assert text.startswith(BUDGET_HEAD.format(args[1], args[0]))
    assert text.endswith(" constraint eps - eps_ec > eps_bar > eps_pe >= 0 has nothing left to "
                         "split")
    with pytest.raises(ValueError, match=re.escape(BUDGET_HEAD.format(args[1], args[0]))):
        _core.sixstate_length(1e6, 1e5, 0.02, 0.02, 1.1, *args)


def test_rate_gain_check():
    with pytest.raises(ValueError, match=r"^q1 must not exceed q_mu"):
        _core.sixstate_rate(0.5, 0.01, 0.0, 0.02, 0.0, 1.0)


# ---- small error rates against mpmath ----------------------------------------------------------

def mp_h2(x):
    x = mpmath.mpf(x)
    return mpmath.mpf(0) if x <= 0 else -x * mpmath.log(x, 2) - (1 - x) * mpmath.log1p(-x) / mpmath.log(2)


def exact_eve(e_x, e_y, e_z):
    # 700 digits hold 1 - 1e-300 exactly enough for its logarithm.
    with mpmath.workdps(700):
        e_x, e_y, e_z = (mpmath.mpf(e) for e in (e_x, e_y, e_z))
        weights = [1 - (e_x + e_y + e_z) / 2, (e_x + e_y - e_z) / 2, (e_y + e_z - e_x) / 2,
                   (e_z + e_x - e_y) / 2]
        return sum(-w * mpmath.log(w, 2) for w in weights if w > 0) - mp_h2(e_z)


def exact_holevo(q):
    with mpmath.workdps(700):
        q = mpmath.mpf(q)
        return q + (1 - q) * mp_h2(q / 2 / (1 - q))


# At small rates the weight 1 - (e_x + e_y + e_z)/2 and the quotient (1 - 1.5 Q)/(1 - Q) sit so
# close to 1 that their rounding understated Eve's information: by 98 % at Q = 1e-30 (the quotient
# is 1 there), 2.5 % at 1e-17 and 8e-7 at 1e-12.
SMALL_RATES = [1e-300, 1e-100, 1e-30, 1e-17, 1e-16, 1e-12, 1e-9, 1e-6, 1e-4, 9.99e-4, 1e-3, 0.01]


@pytest.mark.parametrize("q", SMALL_RATES)
def test_holevo_at_small_rates(q):
    got = _core.sixstate_holevo(q)
    exact = exact_holevo(q)
    assert abs(got - exact) <= 2e-13 * exact
    # The depolarising point of the general form agrees.
    assert _core.sixstate_eve(q, q, q) == pytest.approx(got, rel=1e-13)


@pytest.mark.parametrize("q", SMALL_RATES)
@pytest.mark.parametrize("shape", [(1, 2, 1), (1, 1, 0), (0, 1, 1), (1, 1, 2), (1, 3, 2)], ids=str)
def test_eve_at_small_rates(q, shape):
    rates = tuple(q * k for k in shape)
    got = _core.sixstate_eve(*rates)
    exact = exact_eve(*rates)
    assert abs(got - exact) <= 2e-13 * exact
    # The secret fraction is 1 - h2(e_z) - I_E; it cannot exceed its exact value by more than
    # rounding of a number near 1.
    with mpmath.workdps(700):
        secret = 1 - mp_h2(rates[2]) - exact
    assert _core.sixstate_secret(*rates, 1.0) <= secret + 4e-16
