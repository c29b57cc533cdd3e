"""flaws: BB84 with a flawed single-photon source, the standard (quantum-coin) and the
loss-tolerant analyses, and the loss-tolerant finite key.

The reference model below is written independently with NumPy from the physics: Alice's states are
qubit density matrices built from their Bloch vectors in the X-Z plane, Bob's two detectors of one
basis form a POVM {M_0, M_1} with M_s = c0 I + c1 Pi_s + c2 Pi_(1-s) (one photon, transmittance
eta, dark count per detector per gate to first order), and the loss-tolerant reconstruction solves
the three sent states' linear system with numpy.linalg.solve (Phys. Rev. A 90, 052314 (2014),
Eqs. (1) to (4)).
"""

import math
import re
from fractions import Fraction

import mpmath as mp
import numpy as np
import pytest
from scipy.linalg import sqrtm

from helpers import INF, NAN, mp_h2, raises
from ombrel import _core

PI = math.pi

DELTA_MSG = ("delta must be in [0, pi), got {}: a modulation deviation in radians; at pi Alice's "
             "two Z-basis states coincide")
FEC_MSG = ("f_ec must be >= 1, got {}: an error-correction inefficiency multiplying h2(e), 1 being "
           "the Shannon limit. The reconciliation efficiency beta in [0, 1] multiplying I_AB is its "
           "reciprocal")
NOTHING_MSG = "the block detects nothing (m1 = 0): raise n_emit, the transmittance or pz"
EPS_EST_HEAD = "eps_est must be below eps_s^2 (got {} against {}): "
EPS_EST_TAIL = ("arXiv:1504.08151 Eq. (43) charges log2(2/(eps_s^2 - eps_est)); lower eps_est or "
                "raise eps_s")
COUNTS_HEAD = "counts must hold 6 single-photon detection counts, got {}: "
COUNTS_TAIL = "Lambda_(Omega,s) in the order (3,0), (4,0), (5,0), (3,1), (4,1), (5,1)"


def raises_around(head, tail):
    """A message with a fixed head and tail around a citation of the implementer's choosing."""
    return pytest.raises(ValueError, match=f"^{re.escape(head)}.+{re.escape(tail)}$")


def h2(x):
    return 0.0 if x <= 0 or x >= 1 else -x * math.log2(x) - (1 - x) * math.log2(1 - x)


# ---- independent qubit model -----------------------------------------------------------------

SX = np.array([[0.0, 1.0], [1.0, 0.0]])
SZ = np.array([[1.0, 0.0], [0.0, -1.0]])
ID = np.eye(2)


def rho(theta):
    """Density matrix of the pure state at Bloch polar angle theta in the X-Z plane."""
    return (ID + math.sin(theta) * SX + math.cos(theta) * SZ) / 2


def state_angles(delta):
    return [0.0, PI + delta, delta / 2 + PI / 2, 3 * delta / 2 + 3 * PI / 2]


def virtual_states(delta):
    s = math.sin(delta / 2)
    return [((1 - s) / 2, PI / 2 + delta / 2), ((1 + s) / 2, 3 * PI / 2 + delta / 2)]


def bob_povm(phi, eta, dark):
    c0 = (1 - eta / 2) * dark
    c1 = (1 - dark / 2) * eta / 2
    c2 = eta / 4 * dark
    pi0 = rho(phi)
    pi1 = ID - pi0
    return [c0 * ID + c1 * pi0 + c2 * pi1, c0 * ID + c1 * pi1 + c2 * pi0]


def reduced(tilt):
    return tilt - math.copysign(math.floor(abs(tilt) / (2 * PI) + 0.5), tilt) * 2 * PI


def ref_channel(delta, eta, dark, tilt):
    m = bob_povm(reduced(tilt), eta, dark)
    a = state_angles(delta)
    y = [[float(np.trace(rho(a[j]) @ m[s])) for s in (0, 1)] for j in (0, 1)]
    y1 = sum(y[0]) + sum(y[1])
    e = (y[0][1] + y[1][0]) / (sum(y[0]) + sum(y[1]))
    return y1, min(e, 0.5)


def x_povm(delta, eta, dark, tilt):
    return bob_povm(reduced(tilt) + PI / 2 + delta / 2, eta, dark)


def ref_phase_reconstructed(delta, eta, dark, tilt):
    """Loss-tolerant phase error: transmission of (Id, sigma_x, sigma_z) from the X-basis data of
    0Z, 1Z, 0X, applied to the virtual states."""
    m = x_povm(delta, eta, dark, tilt)
    a = state_angles(delta)[:3]
    rows = np.array([[1.0, math.sin(t), math.cos(t)] for t in a])
    coef = []
    for s in (0, 1):
        y = np.array([np.trace(rho(t) @ m[s]) for t in a])
        coef.append(np.linalg.solve(rows, y))
    num = den = 0.0
    for v, (p, t) in enumerate(virtual_states(delta)):
        bv = np.array([1.0, math.sin(t), math.cos(t)])
        ys = [float(bv @ coef[s]) for s in (0, 1)]
        num += p * ys[1 - v]
        den += p * (ys[0] + ys[1])
    return min(num / den, 0.5)


def ref_phase_direct(delta, eta, dark, tilt):
    m = x_povm(delta, eta, dark, tilt)
    num = den = 0.0
    for v, (p, t) in enumerate(virtual_states(delta)):
        ys = [float(np.trace(rho(t) @ m[s])) for s in (0, 1)]
        num += p * ys[1 - v]
        den += p * (ys[0] + ys[1])
    return min(num / den, 0.5)


def ref_fidelity(delta):
    a = state_angles(delta)
    rz = (rho(a[0]) + rho(a[1])) / 2
    rx = (rho(a[2]) + rho(a[3])) / 2
    sz, sx = sqrtm(rz), sqrtm(rx)
    return float(np.sum(np.linalg.svd(sz @ sx, compute_uv=False)).real)


def ref_gllp(e, d):
    """Phase error of the quantum-coin analysis, arXiv:1902.02126 Eq. (31)."""
    return min(e + 4 * d * (1 - d) * (1 - 2 * e)
               + 4 * (1 - 2 * d) * math.sqrt(d * (1 - d) * e * (1 - e)), 0.5)


def ref_counts(delta, eta, dark, tilt, pz, n1):
    """Expected single-photon X-basis counts Lambda_(Omega,s), (3,0) (4,0) (5,0) (3,1) (4,1) (5,1)."""
    m = x_povm(delta, eta, dark, tilt)
    sent = [pz * (1 - pz) / 2 * n1] * 2 + [(1 - pz) ** 2 * n1]
    out = [0.0] * 6
    for j, t in enumerate(state_angles(delta)[:3]):
        y = [float(np.trace(rho(t) @ m[s])) for s in (0, 1)]
        out[j] = y[0] / sum(y) * sent[j]
        out[3 + j] = y[1] / sum(y) * sent[j]
    return out


GRID = [
    (d, eta, dark, tilt)
    for d in (0.0, 0.1, 0.5, 1.2, 2.0, 3.0)
    for eta in (1.0, 0.3, 1e-3)
    for dark in (0.0, 1e-6, 1e-3)
    for tilt in (0.0, -0.4, 0.25, 7.0)
]


# ---- validation --------------------------------------------------------------------------------

CH = dict(delta=0.3, eta=0.1, dark=1e-6, tilt=0.1)
RATE = dict(CH, f_ec=1.16, q_sift=0.5)

BAD_CHANNEL = [
    pytest.param(dict(delta=PI), DELTA_MSG.format("3.141592653589793"), id="delta-pi"),
    pytest.param(dict(delta=-0.1), DELTA_MSG.format("-0.1"), id="delta-negative"),
    pytest.param(dict(delta=NAN), DELTA_MSG.format("NaN"), id="delta-nan"),
    pytest.param(dict(delta=PI, eta=0.0), DELTA_MSG.format("3.141592653589793"),
                 id="delta-before-eta"),
    pytest.param(dict(eta=0.0, dark=1.0), "eta must be in (0, 1], got 0", id="eta-before-dark"),
    pytest.param(dict(eta=1.5), "eta must be in (0, 1], got 1.5", id="eta-above"),
    pytest.param(dict(dark=1.0, tilt=INF), "dark must be in [0, 1), got 1", id="dark-before-tilt"),
    pytest.param(dict(dark=-0.0), None, id="dark-minus-zero-ok"),
    pytest.param(dict(tilt=INF), "tilt must be finite, got inf", id="tilt-inf"),
    pytest.param(dict(tilt=NAN), "tilt must be finite, got NaN", id="tilt-nan"),
]


@pytest.mark.parametrize("fn", ["flaw_channel", "flaw_phase", "flaw_direct", "flaw_standard",
                                "flaw_tolerant"])
@pytest.mark.parametrize(("change", "message"), BAD_CHANNEL)
def test_channel_checks(fn, change, message):
    base = RATE if fn in ("flaw_standard", "flaw_tolerant") else CH
    if message is None:
        getattr(_core, fn)(**{**base, **change})
        return
    with raises(ValueError, message):
        getattr(_core, fn)(**{**base, **change})


BAD_RATE = [
    # f_ec and q_sift come last in the signature but are checked first
    pytest.param(dict(f_ec=0.9, delta=PI), FEC_MSG.format("0.9"), id="fec-before-delta"),
    pytest.param(dict(q_sift=0.0, delta=PI), "q_sift must be in (0, 1], got 0",
                 id="q_sift-before-delta"),
    pytest.param(dict(f_ec=NAN, q_sift=2.0), FEC_MSG.format("NaN"), id="fec-before-q_sift"),
]


@pytest.mark.parametrize("fn", ["flaw_standard", "flaw_tolerant"])
@pytest.mark.parametrize(("change", "message"), BAD_RATE)
def test_rate_checks(fn, change, message):
    with raises(ValueError, message):
        getattr(_core, fn)(**{**RATE, **change})


@pytest.mark.parametrize("fn", ["flaw_angles", "flaw_virtual", "flaw_fidelity", "flaw_triangle",
                                "flaw_inverse"])
@pytest.mark.parametrize("delta", [PI, -0.1, INF, NAN])
def test_geometry_delta_check(fn, delta):
    with raises(ValueError, DELTA_MSG.format(_fmt(delta))):
        getattr(_core, fn)(delta)


def _fmt(x):
    return {PI: "3.141592653589793", -0.1: "-0.1", INF: "inf"}.get(x, "NaN")


BAD_STANDARD = [
    pytest.param("flaw_coin", (PI, 0.0), DELTA_MSG.format("3.141592653589793"),
                 id="coin-delta-first"),
    pytest.param("flaw_coin", (0.3, 0.0), "y1 must be > 0, got 0: the single-photon detection "
                 "probability the coin imbalance divides by", id="coin-y1-zero"),
    pytest.param("flaw_coin", (0.3, INF), "y1 must be > 0, got inf: the single-photon detection "
                 "probability the coin imbalance divides by", id="coin-y1-inf"),
    pytest.param("flaw_gllp", (0.6, 0.1), "e_bit must be in [0, 1/2], got 0.6", id="gllp-e"),
    pytest.param("flaw_gllp", (0.6, 0.7), "e_bit must be in [0, 1/2], got 0.6",
                 id="gllp-e-first"),
    pytest.param("flaw_gllp", (0.1, 0.6), "coin must be in [0, 1/2], got 0.6: a quantum coin "
                 "imbalance", id="gllp-coin"),
    pytest.param("flaw_gllp", (0.1, -0.0), None, id="gllp-coin-minus-zero-ok"),
    pytest.param("flaw_gllp", (0.1, NAN), "coin must be in [0, 1/2], got NaN: a quantum coin "
                 "imbalance", id="gllp-coin-nan"),
]


@pytest.mark.parametrize(("fn", "args", "message"), BAD_STANDARD)
def test_standard_checks(fn, args, message):
    if message is None:
        getattr(_core, fn)(*args)
        return
    with raises(ValueError, message):
        getattr(_core, fn)(*args)


# ---- geometry ----------------------------------------------------------------------------------

def test_angles_and_virtual_at_zero():
    assert _core.flaw_angles(0.0) == (0.0, PI, PI / 2, 4.71238898038469)
    assert _core.flaw_virtual(0.0) == (0.5, PI / 2, 0.5, 4.71238898038469)


@pytest.mark.parametrize("delta", [0.0, 0.2, 1.0, 2.5, 3.1])
def test_virtual_states_mix_to_the_z_basis_average(delta):
    # The virtual states' mixture is Alice's Z-basis average state: the phase error they define
    # is the one of the Z-basis key.
    p0, t0, p1, t1 = _core.flaw_virtual(delta)
    a = _core.flaw_angles(delta)
    assert p0 + p1 == pytest.approx(1.0, abs=1e-15)
    mix = p0 * rho(t0) + p1 * rho(t1)
    assert np.allclose(mix, (rho(a[0]) + rho(a[1])) / 2, atol=1e-15)
    assert math.cos(t1 - t0) == pytest.approx(-1.0, abs=1e-15)  # antipodal
    assert np.allclose(a, state_angles(delta), atol=1e-15)


@pytest.mark.parametrize(("delta", "expected"), [
    (0.0, 1.0), (0.5, 0.9807262618871098), (3.0, 0.07905688562820484)])
def test_fidelity_known_values(delta, expected):
    assert _core.flaw_fidelity(delta) == expected


@pytest.mark.parametrize("delta", [0.0, 0.05, 0.3, 1.0, 1.75, 2.5, 3.1])
def test_fidelity_against_matrix_square_roots(delta):
    f = _core.flaw_fidelity(delta)
    s = math.sin(delta / 2)
    assert f == pytest.approx(math.sqrt(1 - (s * s + s ** 3) / 2), abs=1e-14)
    assert f == pytest.approx(ref_fidelity(delta), abs=1e-7)  # sqrtm of a near-pure state


@pytest.mark.parametrize(("delta", "expected"), [(0.0, 2.0), (PI / 3, 2.598076211353316)])
def test_triangle_known_values(delta, expected):
    assert _core.flaw_triangle(delta) == expected


@pytest.mark.parametrize("delta", [0.0, 0.4, 1.5, 2.9, 3.14])
def test_triangle_is_the_determinant(delta):
    a = state_angles(delta)[:3]
    rows = np.array([[1.0, math.sin(t), math.cos(t)] for t in a])
    assert _core.flaw_triangle(delta) == pytest.approx(abs(np.linalg.det(rows)), abs=1e-14)
    assert _core.flaw_triangle(delta) == pytest.approx(2 * math.cos(delta / 2) + math.sin(delta),
                                                       abs=1e-14)


def test_inverse_at_zero():
    assert _core.flaw_inverse(0.0) == pytest.approx([1, 1, 0, -1, -1, 2, 1, -1, 0], abs=1e-15)


@pytest.mark.parametrize("delta", [0.0, 0.3, 1.0, 2.0, 3.0, 3.14])
def test_inverse_inverts_the_state_matrix(delta):
    # A maps the transmission rates of (Id, sigma_x, sigma_z) to those of (0Z, 1Z, 0X): A = rows
    # (1, x_j, z_j) / 2.
    a = state_angles(delta)[:3]
    A = np.array([[1.0, math.sin(t), math.cos(t)] for t in a]) / 2
    inv = np.array(_core.flaw_inverse(delta)).reshape(3, 3)
    assert np.allclose(inv, np.linalg.inv(A), rtol=1e-9, atol=1e-12)


# ---- channel -----------------------------------------------------------------------------------

@pytest.mark.parametrize(("args", "expected"), [
    ((0.0, 1.0, 0.0, 0.0), (1.0, 0.0)),
])
def test_channel_exact(args, expected):
    assert _core.flaw_channel(*args) == expected


@pytest.mark.parametrize(("delta", "tilt"), [(0.0, 0.0), (0.3, 0.0), (1.5, -2.0), (3.1, 9.0)])
def test_channel_yield_independent_of_flaw_and_tilt(delta, tilt):
    assert _core.flaw_channel(delta, 0.1, 1e-6, tilt)[0] == pytest.approx(0.1000038, abs=1e-16)


def test_channel_yield_not_capped():
    # First order in dark: 1 + 2 dark at eta = 1, above 1.
    assert _core.flaw_channel(0.3, 1.0, 0.01, 0.0)[0] == pytest.approx(1.02, abs=1e-15)


@pytest.mark.parametrize(("delta", "eta", "dark", "tilt"), GRID[::3])
def test_channel_against_povm(delta, eta, dark, tilt):
    y1, e = _core.flaw_channel(delta, eta, dark, tilt)
    ry1, re_ = ref_channel(delta, eta, dark, tilt)
    assert y1 == pytest.approx(ry1, rel=1e-13)
    assert y1 == pytest.approx(4 * (1 - eta / 2) * dark + eta, rel=1e-13)
    assert e == pytest.approx(re_, abs=1e-13)


def test_channel_bit_error_capped_at_half():
    # At tilt = -delta (the published setting) a large flaw pushes the bit error
    # ((1 - cos delta) + (1 - cos 2 delta)) / 4 above 1/2.
    assert ((1 - math.cos(3.0)) + (1 - math.cos(6.0))) / 4 > 0.5
    assert _core.flaw_channel(3.0, 1.0, 0.0, -3.0)[1] == 0.5


# ---- loss-tolerant phase error -----------------------------------------------------------------

@pytest.mark.parametrize(("delta", "eta", "dark", "tilt"), GRID)
def test_phase_agrees_with_direct_and_references(delta, eta, dark, tilt):
    p = _core.flaw_phase(delta, eta, dark, tilt)
    d = _core.flaw_direct(delta, eta, dark, tilt)
    assert abs(p - d) <= 1e-15
    assert p == pytest.approx(ref_phase_reconstructed(delta, eta, dark, tilt), abs=1e-12)
    assert d == pytest.approx(ref_phase_direct(delta, eta, dark, tilt), abs=1e-12)
    assert p <= 0.5


@pytest.mark.parametrize(("eta", "dark"), [(1.0, 0.0), (0.1, 1e-6), (1e-3, 1e-3)])
def test_phase_at_zero_tilt_is_the_dark_count_error(eta, dark):
    # With the X analyser aligned with the virtual states only dark counts err:
    # (c0 + c2) / (c1 + c2 + 2 c0), whatever the flaw.
    c0, c1, c2 = (1 - eta / 2) * dark, (1 - dark / 2) * eta / 2, eta / 4 * dark
    expected = (c0 + c2) / (c1 + c2 + 2 * c0)
    for delta in (0.0, 0.3, 1.0, 2.0, 3.0):
        assert _core.flaw_phase(delta, eta, dark, 0.0) == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize("delta", [0.2, 1.0, 2.5])
def test_phase_is_loss_tolerant(delta):
    # Without dark counts the loss-tolerant phase error does not see the loss at all, while the
    # coin imbalance of the standard analysis grows as 1/eta.
    tilt = -0.3
    values = [_core.flaw_phase(delta, eta, 0.0, tilt) for eta in (1.0, 0.1, 1e-4)]
    assert max(values) - min(values) <= 1e-15
    coins = [_core.flaw_coin(delta, _core.flaw_channel(delta, eta, 0.0, tilt)[0])
             for eta in (1.0, 0.1, 1e-2)]
    assert coins[0] < coins[1] < coins[2] or coins[2] == 0.5


def test_phase_capped_at_half():
    assert _core.flaw_phase(2.0, 0.5, 1e-3, -2.0) == 0.5
    assert _core.flaw_direct(2.0, 0.5, 1e-3, -2.0) == 0.5


@pytest.mark.parametrize("tilt", [0.1, 0.1 + 2 * PI, 0.1 - 6 * PI])
def test_tilt_is_periodic(tilt):
    assert _core.flaw_phase(0.5, 0.2, 1e-5, tilt) == pytest.approx(
        _core.flaw_phase(0.5, 0.2, 1e-5, 0.1), abs=1e-14)


# ---- standard analysis -------------------------------------------------------------------------

def test_coin_and_gllp_known_values():
    # At delta = 0.3 and y1 = 0.1 the standard phase error sits far above a 2% bit error.
    coin = _core.flaw_coin(0.3, 0.1)
    assert coin == pytest.approx(0.0322, abs=5e-5)
    assert _core.flaw_gllp(0.02, coin) == pytest.approx(0.2321, abs=5e-5)


@pytest.mark.parametrize("y1", [1e-9, 0.1, 1.5])
def test_coin_vanishes_without_flaw(y1):
    assert _core.flaw_coin(0.0, y1) == 0.0


@pytest.mark.parametrize(("delta", "y1"), [(0.3, 0.1), (1.0, 0.9), (0.05, 0.01), (2.0, 1e-3)])
def test_coin_formula(delta, y1):
    expected = min((1 - ref_fidelity(delta)) / (2 * y1), 0.5)
    assert _core.flaw_coin(delta, y1) == pytest.approx(expected, rel=1e-6, abs=1e-12)


@pytest.mark.parametrize("e", [0.0, 0.013, 0.1, 0.5])
def test_gllp_without_coin_is_the_bit_error(e):
    assert _core.flaw_gllp(e, 0.0) == e


@pytest.mark.parametrize(("e", "d"), [(0.02, 0.01), (0.0, 0.05), (0.1, 0.2), (0.3, 0.3),
                                      (0.01, 0.5)])
def test_gllp_formula(e, d):
    assert _core.flaw_gllp(e, d) == pytest.approx(ref_gllp(e, d), abs=1e-15)


@pytest.mark.parametrize(("delta", "eta", "dark", "tilt"), GRID[::2])
def test_standard_phase_bounds_the_tolerant_one(delta, eta, dark, tilt):
    # The coin analysis is an upper bound on what the loss-tolerant one computes exactly.
    y1, e = _core.flaw_channel(delta, eta, dark, tilt)
    standard = _core.flaw_gllp(e, _core.flaw_coin(delta, y1))
    assert standard >= _core.flaw_phase(delta, eta, dark, tilt) - 1e-15


# ---- rates -------------------------------------------------------------------------------------

@pytest.mark.parametrize(("eta", "dark", "tilt", "f_ec", "q_sift"), [
    (1.0, 0.0, 0.0, 1.0, 0.5), (0.1, 1e-6, 0.05, 1.16, 0.5), (0.01, 1e-5, -0.2, 1.2, 0.25),
    (0.5, 1e-2, 0.4, 1.5, 1.0)])
def test_standard_without_flaw(eta, dark, tilt, f_ec, q_sift):
    rate, y1, e, coin = _core.flaw_standard(0.0, eta, dark, tilt, f_ec, q_sift)
    assert coin == 0.0
    assert rate == pytest.approx(max(0.0, q_sift * y1 * (1 - (1 + f_ec) * h2(e))), abs=1e-16)


@pytest.mark.parametrize(("delta", "eta", "dark", "tilt"), GRID[::2])
@pytest.mark.parametrize("f_ec", [1.0, 1.16])
def test_rates_against_reference(delta, eta, dark, tilt, f_ec):
    q = 0.5
    std = _core.flaw_standard(delta, eta, dark, tilt, f_ec, q)
    tol = _core.flaw_tolerant(delta, eta, dark, tilt, f_ec, q)
    y1, e = ref_channel(delta, eta, dark, tilt)
    coin = min((1 - math.sqrt(1 - (math.sin(delta / 2) ** 2 + math.sin(delta / 2) ** 3) / 2))
               / (2 * y1), 0.5)
    e_std = ref_gllp(e, coin)
    e_tol = ref_phase_reconstructed(delta, eta, dark, tilt)
    assert std[1:] == pytest.approx((y1, e, coin), rel=1e-9, abs=1e-13)
    assert tol[1:] == pytest.approx((y1, e, e_tol), rel=1e-9, abs=1e-12)
    assert std[0] == pytest.approx(max(0.0, q * y1 * (1 - h2(e_std) - f_ec * h2(e))),
                                   rel=1e-9, abs=1e-13)
    assert tol[0] == pytest.approx(max(0.0, q * y1 * (1 - h2(e_tol) - f_ec * h2(e))),
                                   rel=1e-9, abs=1e-13)
    assert tol[0] >= std[0] - 1e-15


@pytest.mark.parametrize("fn", ["flaw_standard", "flaw_tolerant"])
@pytest.mark.parametrize("delta", [0.0, 0.1, 0.3])
def test_rates_fall_with_loss(fn, delta):
    rates = [getattr(_core, fn)(delta, eta, 1e-6, 0.0, 1.16, 0.5)[0]
             for eta in (1.0, 0.3, 0.1, 0.03, 0.01)]
    assert all(a >= b for a, b in zip(rates, rates[1:]))
    assert rates[0] > 0


def test_standard_rate_dies_with_loss_where_tolerant_survives():
    # The division by y1 kills the standard analysis at a loss the loss-tolerant one survives.
    args = (0.2, 1e-3, 1e-7, -0.2, 1.16, 0.5)
    assert _core.flaw_standard(*args)[0] == 0.0
    assert _core.flaw_tolerant(*args)[0] > 0.0


# ---- finite key: pieces ------------------------------------------------------------------------

@pytest.mark.parametrize(("fn", "args", "message"), [
    pytest.param("flaw_eps", (1.0,), "eps_ph must be in (0, 1), got 1", id="eps-one"),
    pytest.param("flaw_eps", (0.0,), "eps_ph must be in (0, 1), got 0", id="eps-zero"),
    pytest.param("flaw_azuma", (-1.0, 0.5), "n must be >= 0, got -1", id="azuma-n"),
    pytest.param("flaw_azuma", (-1.0, 2.0), "n must be >= 0, got -1", id="azuma-n-first"),
    pytest.param("flaw_azuma", (INF, 0.5), "n must be >= 0, got inf", id="azuma-n-inf"),
    pytest.param("flaw_azuma", (1.0, 1.0), "eps must be in (0, 1), got 1", id="azuma-eps"),
])
def test_piece_checks(fn, args, message):
    with raises(ValueError, message):
        getattr(_core, fn)(*args)


def test_eps_split():
    assert _core.flaw_eps(0.8) == 0.1
    assert _core.flaw_eps(1e-10) == 1e-10 / 8


@pytest.mark.parametrize(("n", "eps"), [(0.0, 0.5), (0.0, 1e-10), (1e6, 1e-10), (12.5, 0.3),
                                        (1e12, 1e-20)])
def test_azuma(n, eps):
    assert _core.flaw_azuma(n, eps) == pytest.approx(math.sqrt(2 * n * math.log(1 / eps)),
                                                     rel=1e-15)


def test_azuma_known_value():
    # sqrt(2e6 ln 1e10)
    assert _core.flaw_azuma(1e6, 1e-10) == pytest.approx(6786.14, abs=5e-3)


COUNTS = [400.0, 420.0, 300.0, 380.0, 390.0, 700.0]
ERR = dict(delta=0.3, pz=0.6, counts=COUNTS, n1=1e5, eps_ph=1e-10)

BAD_ERRORS = [
    pytest.param(dict(delta=PI, pz=1.0), DELTA_MSG.format("3.141592653589793"), id="delta"),
    pytest.param(dict(pz=1.0, n1=0.0), "pz must be in (0, 1), got 1", id="pz"),
    pytest.param(dict(n1=0.0, eps_ph=0.0), "n1 must be > 0, got 0", id="n1"),
    pytest.param(dict(eps_ph=0.0, counts=[1.0]), "eps_ph must be in (0, 1), got 0",
                 id="eps_ph-before-counts"),
    pytest.param(dict(counts=[-1.0] + COUNTS[1:]), "counts must be >= 0, got -1", id="negative"),
    pytest.param(dict(counts=COUNTS[:5] + [NAN]), "counts must be >= 0, got NaN", id="nan"),
]


@pytest.mark.parametrize(("change", "message"), BAD_ERRORS)
def test_errors_checks(change, message):
    with raises(ValueError, message):
        _core.flaw_errors(**{**ERR, **change})


@pytest.mark.parametrize("n", [0, 5, 7])
def test_errors_count_length(n):
    with raises_around(COUNTS_HEAD.format(n), COUNTS_TAIL):
        _core.flaw_errors(**{**ERR, "counts": [-1.0] * n})


def test_errors_counts_conversion():
    with pytest.raises(TypeError):
        _core.flaw_errors(**{**ERR, "counts": 3.0})
    # any sequence of floats, not only a list
    assert _core.flaw_errors(**{**ERR, "counts": tuple(COUNTS)}) == _core.flaw_errors(**ERR)
    assert _core.flaw_errors(**{**ERR, "counts": np.array(COUNTS)}) == _core.flaw_errors(**ERR)


@pytest.mark.parametrize(("delta", "pz", "n1"), [(0.0, 0.5, 1e4), (0.3, 0.6, 1e6),
                                                 (2.0, 0.9, 100.0)])
def test_errors_charge_the_width_on_an_empty_record(delta, pz, n1):
    # The deviation is charged even when nothing was recorded: at least 2 g, and the whole
    # value is a multiple of g, so it scales as sqrt(n1).
    g = math.sqrt(2 * n1 * math.log(8 / 1e-10))
    empty = _core.flaw_errors(delta, pz, [0.0] * 6, n1, 1e-10)
    assert empty >= 2 * g * (1 - 1e-15)
    assert _core.flaw_errors(delta, pz, [0.0] * 6, 4 * n1, 1e-10) == pytest.approx(2 * empty,
                                                                                   rel=1e-14)


def test_errors_linear_in_the_counts():
    # Eq. (36) of New J. Phys. 17, 093011 (2015) is linear in the counts above the fixed widths.
    base = _core.flaw_errors(0.3, 0.6, [0.0] * 6, 1e5, 1e-10)
    a = np.array([400.0, 0, 0, 0, 0, 700.0])
    b = np.array([0, 420.0, 300.0, 380.0, 390.0, 0])
    fa = _core.flaw_errors(0.3, 0.6, list(a), 1e5, 1e-10) - base
    fb = _core.flaw_errors(0.3, 0.6, list(b), 1e5, 1e-10) - base
    fab = _core.flaw_errors(0.3, 0.6, list(a + b), 1e5, 1e-10) - base
    assert fab == pytest.approx(fa + fb, rel=1e-12)


@pytest.mark.parametrize(("delta", "tilt", "pz"), [(0.3, 0.1, 0.7), (1.0, -0.5, 0.5),
                                                   (2.5, 0.2, 0.9), (0.0, 0.3, 0.5)])
def test_errors_converge_to_the_loss_tolerant_phase_error(delta, tilt, pz):
    # With the expected counts of a huge block the Azuma widths vanish relative to the counts and
    # N_ph / m1 is the loss-tolerant phase error.
    eta, dark, n1 = 0.1, 1e-6, 1e40
    counts = ref_counts(delta, eta, dark, tilt, pz, n1)
    n_ph = _core.flaw_errors(delta, pz, counts, n1, 0.5)
    assert n_ph / (pz * pz * n1) == pytest.approx(_core.flaw_phase(delta, eta, dark, tilt),
                                                  rel=1e-12)


LEN = dict(m0=0.0, m1=1000.0, e_ph=0.1, leak_ec=0.0, eps_s=0.1, eps_c=0.1, eps_est=0.001)

BAD_LENGTH = [
    pytest.param(dict(m0=-1.0, m1=-2.0), "m0 must be >= 0, got -1", id="m0"),
    pytest.param(dict(m1=NAN, e_ph=0.7), "m1 must be >= 0, got NaN", id="m1"),
    pytest.param(dict(e_ph=0.7, leak_ec=-1.0), "e_ph must be in [0, 1/2], got 0.7", id="e_ph"),
    pytest.param(dict(leak_ec=-1.0, eps_s=1.0), "leak_ec must be >= 0, got -1", id="leak"),
    pytest.param(dict(eps_s=1.0, eps_c=0.0), "eps_s must be in (0, 1), got 1", id="eps_s"),
    pytest.param(dict(eps_c=0.0, eps_est=0.5), "eps_c must be in (0, 1), got 0", id="eps_c"),
    pytest.param(dict(eps_est=1.0), "eps_est must be in (0, 1), got 1", id="eps_est"),
]


@pytest.mark.parametrize(("change", "message"), BAD_LENGTH)
def test_length_checks(change, message):
    with raises(ValueError, message):
        _core.flaw_length(**{**LEN, **change})


@pytest.mark.parametrize(("eps_est", "shown"), [(0.02, "0.02"), (0.010000000000000002,
                                                                  "0.010000000000000002")])
def test_length_refuses_eps_est_at_or_above_eps_s_squared(eps_est, shown):
    with raises_around(EPS_EST_HEAD.format(shown, "0.010000000000000002"), EPS_EST_TAIL):
        _core.flaw_length(**{**LEN, "eps_est": eps_est})


def test_length_accepts_eps_est_just_below():
    # 0.1 * 0.1 is 0.010000000000000002 in floating point, so 0.01 lies below it.
    assert _core.flaw_length(**{**LEN, "eps_est": 0.01}) >= 0.0


@pytest.mark.parametrize(("m0", "m1", "e_ph", "leak", "eps_s", "eps_c", "eps_est"), [
    (0.0, 1000.0, 0.1, 0.0, 0.1, 0.1, 0.01),
    (0.0, 1e6, 0.02, 1.2e5, 1e-5, 1e-10, 1e-12),
    (50.0, 1e4, 0.05, 2000.0, 1e-3, 1e-6, 1e-9),
    (0.0, 1e3, 0.3, 500.0, 1e-3, 1e-6, 1e-9),  # negative: 0
    (10.0, 1e4, 0.5, 0.0, 1e-2, 1e-3, 1e-6),  # no single-photon term
])
def test_length_formula(m0, m1, e_ph, leak, eps_s, eps_c, eps_est):
    # eps_s^2 - eps_est rounded once (the rounded square less eps_est is off by the square's
    # rounding error, 92 % of the difference in the first row).
    diff = float(Fraction(eps_s) ** 2 - Fraction(eps_est))
    raw = (m0 + m1 * (1 - h2(e_ph)) - leak - math.log2(2 / eps_c) - math.log2(2 / diff))
    got = _core.flaw_length(m0, m1, e_ph, leak, eps_s, eps_c, eps_est)
    assert got == math.floor(max(raw, 0.0))


# ---- finite key: the whole chain ---------------------------------------------------------------

FIN = dict(delta=0.3, eta=0.1, dark=1e-6, tilt=0.1, pz=0.8, n_emit=1e10, f_ec=1.16, eps_s=1e-5,
           eps_c=1e-10, eps_ph=1e-11)

BAD_FINITE = [
    pytest.param(dict(pz=1.0, n_emit=0.0, f_ec=0.5, delta=PI), "pz must be in (0, 1), got 1",
                 id="pz"),
    pytest.param(dict(n_emit=0.0, f_ec=0.5, delta=PI), "n_emit must be > 0, got 0", id="n_emit"),
    pytest.param(dict(f_ec=0.5, delta=PI), FEC_MSG.format("0.5"), id="f_ec"),
    pytest.param(dict(delta=PI, eta=0.0), DELTA_MSG.format("3.141592653589793"), id="delta"),
    pytest.param(dict(eta=0.0, dark=1.0), "eta must be in (0, 1], got 0", id="eta"),
    pytest.param(dict(dark=1.0, tilt=NAN), "dark must be in [0, 1), got 1", id="dark"),
    pytest.param(dict(tilt=NAN, eps_ph=0.0), "tilt must be finite, got NaN", id="tilt"),
    pytest.param(dict(n_emit=5e-324, eps_ph=0.0), NOTHING_MSG, id="m1-underflow"),
    pytest.param(dict(eps_ph=0.0, eps_s=0.0), "eps_ph must be in (0, 1), got 0",
                 id="eps_ph-before-eps_s"),
    pytest.param(dict(eps_s=1.0, eps_c=0.0), "eps_s must be in (0, 1), got 1", id="eps_s"),
    pytest.param(dict(eps_c=0.0, eps_ph=0.5), "eps_c must be in (0, 1), got 0",
                 id="eps_c-before-eps_est"),
]


@pytest.mark.parametrize(("change", "message"), BAD_FINITE)
def test_finite_checks(change, message):
    with raises(ValueError, message):
        _core.flaw_finite(**{**FIN, **change})


def test_finite_refuses_eps_ph_above_eps_s_squared():
    with raises_around(EPS_EST_HEAD.format("0.01", "0.0001"), EPS_EST_TAIL):
        _core.flaw_finite(**{**FIN, "eps_s": 0.01, "eps_ph": 0.01})


@pytest.mark.parametrize(("delta", "tilt", "pz"), [(0.3, 0.1, 0.8), (0.0, 0.0, 0.5),
                                                   (1.0, -0.2, 0.7), (2.0, 0.05, 0.9)])
def test_finite_chain(delta, tilt, pz):
    eta, dark, n_emit, f_ec = 0.1, 1e-6, 1e10, 1.16
    length, n1, m1, e_bit, e_phase = _core.flaw_finite(delta, eta, dark, tilt, pz, n_emit, f_ec,
                                                       1e-5, 1e-10, 1e-11)
    y1, e = ref_channel(delta, eta, dark, tilt)
    assert n1 == pytest.approx(n_emit * y1, rel=1e-13)
    assert m1 == pytest.approx(pz * pz * n1, rel=1e-13)
    assert e_bit == pytest.approx(e, abs=1e-13)
    counts = ref_counts(delta, eta, dark, tilt, pz, n1)
    n_ph = _core.flaw_errors(delta, pz, counts, n1, 1e-11)
    assert e_phase == pytest.approx(min(n_ph / m1, 0.5), rel=1e-12)
    # every width term is non-negative: never below the asymptotic phase error
    assert e_phase >= _core.flaw_phase(delta, eta, dark, tilt) - 1e-15
    leak = f_ec * m1 * h2(e_bit)
    assert length == _core.flaw_length(0.0, m1, e_phase, leak, 1e-5, 1e-10, 1e-11)


@pytest.mark.parametrize(("delta", "tilt"), [(0.3, 0.1), (1.0, -0.2)])
def test_finite_approaches_the_asymptotic_rate(delta, tilt):
    eta, dark, pz, f_ec = 0.1, 1e-6, 0.8, 1.16
    asym = _core.flaw_tolerant(delta, eta, dark, tilt, f_ec, pz * pz)[0]
    ratios = [_core.flaw_finite(delta, eta, dark, tilt, pz, n, f_ec, 1e-5, 1e-10, 1e-11)[0] / n
              for n in (1e8, 1e10, 1e12, 1e14)]
    assert all(r <= asym for r in ratios)
    assert all(a <= b for a, b in zip(ratios, ratios[1:]))
    # at 1e14 photons the Azuma widths cost a few tenths of a percent
    assert ratios[-1] == pytest.approx(asym, rel=5e-3)


def test_finite_small_block_gives_no_key():
    length, _, _, _, e_phase = _core.flaw_finite(**{**FIN, "n_emit": 1e5})
    assert length == 0.0
    assert e_phase == 0.5


# ---- edges against a high-precision model ------------------------------------------------------
# The qubit model above in mpmath: Alice's states at their exact angles (pi itself, not the
# double), the tilt reduced by the exact 2 pi (700 digits resolve the turn of a tilt of 1e300),
# the phase error measured on the virtual states (what the loss-tolerant reconstruction recovers
# exactly), the fidelity from matrix square roots. The precision is local to each call.

MP_DIGITS = 700
MP_SX = mp.matrix([[0, 1], [1, 0]])
MP_SZ = mp.matrix([[1, 0], [0, -1]])


def mp_rho(theta):
    return (mp.eye(2) + mp.sin(theta) * MP_SX + mp.cos(theta) * MP_SZ) / 2


def mp_tr(a):
    return a[0, 0] + a[1, 1]


def mp_povm(phi, eta, dark):
    eta, dark = mp.mpf(eta), mp.mpf(dark)
    c0, c1, c2 = (1 - eta / 2) * dark, (1 - dark / 2) * eta / 2, eta / 4 * dark
    pi0 = mp_rho(phi)
    pi1 = mp.eye(2) - pi0
    return [c0 * mp.eye(2) + c1 * pi0 + c2 * pi1, c0 * mp.eye(2) + c1 * pi1 + c2 * pi0]


def mp_reduced(tilt):
    t = mp.mpf(tilt)
    return t - mp.nint(t / (2 * mp.pi)) * 2 * mp.pi


def mp_channel(delta, eta, dark, tilt):
    with mp.workdps(MP_DIGITS):
        m = mp_povm(mp_reduced(tilt), eta, dark)
        y = [[mp_tr(mp_rho(t) * m[s]) for s in (0, 1)] for t in (0, mp.pi + mp.mpf(delta))]
        y1 = sum(y[0]) + sum(y[1])
        return y1, min((y[0][1] + y[1][0]) / y1, mp.mpf(0.5))


def mp_phase(delta, eta, dark, tilt):
    with mp.workdps(MP_DIGITS):
        d = mp.mpf(delta)
        m = mp_povm(mp_reduced(tilt) + mp.pi / 2 + d / 2, eta, dark)
        s = mp.sin(d / 2)
        num = den = 0
        for v, (p, t) in enumerate((((1 - s) / 2, mp.pi / 2 + d / 2),
                                    ((1 + s) / 2, 3 * mp.pi / 2 + d / 2))):
            ys = [mp_tr(mp_rho(t) * m[k]) for k in (0, 1)]
            num += p * ys[1 - v]
            den += p * (ys[0] + ys[1])
        return min(num / den, mp.mpf(0.5))


def mp_sqrt_eigs(a):
    """Square roots of the eigenvalues of a real symmetric positive semidefinite matrix, and
    the matrix square root."""
    e, q = mp.eigsy(a)
    roots = [mp.sqrt(max(x, 0)) for x in e]
    return roots, q * mp.diag(roots) * q.T


def mp_fidelity(delta):
    # Tr|sqrt(rho_Z) sqrt(rho_X)| = Tr sqrt(sqrt(rho_Z) rho_X sqrt(rho_Z)) of the basis averages;
    # 60 digits hold F down to 1e-7.
    with mp.workdps(60):
        d = mp.mpf(delta)
        rz = (mp_rho(0) + mp_rho(mp.pi + d)) / 2
        rx = (mp_rho(d / 2 + mp.pi / 2) + mp_rho(3 * d / 2 + 3 * mp.pi / 2)) / 2
        sz = mp_sqrt_eigs(rz)[1]
        return sum(mp_sqrt_eigs(sz * rx * sz)[0])


def mp_coin(delta, y1):
    with mp.workdps(60):
        return min((1 - mp_fidelity(delta)) / (2 * mp.mpf(y1)), mp.mpf(0.5))


def mp_gllp(e, d):
    if d == 0:
        return e
    v = e + 4 * d * (1 - d) * (1 - 2 * e) + 4 * (1 - 2 * d) * mp.sqrt(d * (1 - d) * e * (1 - e))
    return min(v, mp.mpf(0.5))


def mp_rate(y1, e_bit, e_phase, f_ec, q_sift):
    return max(mp.mpf(0), q_sift * y1 * (1 - mp_h2(e_phase) - f_ec * mp_h2(e_bit)))


def mp_tolerant(delta, eta, dark, tilt, f_ec, q_sift):
    with mp.workdps(MP_DIGITS):
        y1, e = mp_channel(delta, eta, dark, tilt)
        e_phase = mp_phase(delta, eta, dark, tilt)
        return mp_rate(y1, e, e_phase, f_ec, q_sift), y1, e, e_phase


def mp_standard(delta, eta, dark, tilt, f_ec, q_sift):
    with mp.workdps(MP_DIGITS):
        y1, e = mp_channel(delta, eta, dark, tilt)
        coin = mp_coin(delta, y1)
        return mp_rate(y1, e, mp_gllp(e, coin), f_ec, q_sift), y1, e, coin


def mp_finite(delta, eta, dark, tilt, pz, n_emit, f_ec, eps_s, eps_c, eps_ph):
    """(an upper bound on the length, n1, m1, e_bit, a lower bound on e_phase): the finite phase
    error is at least the asymptotic one, so Eq. (43) at the asymptotic value bounds the length."""
    with mp.workdps(MP_DIGITS):
        y1, e = mp_channel(delta, eta, dark, tilt)
        e_phase = mp_phase(delta, eta, dark, tilt)
        n1 = n_emit * y1
        m1 = pz * pz * n1
        pa = mp.log(2 / mp.mpf(eps_c), 2) + mp.log(2 / (mp.mpf(eps_s) ** 2 - eps_ph), 2)
        length = mp.floor(max(m1 * (1 - mp_h2(e_phase)) - f_ec * m1 * mp_h2(e) - pa, 0))
        return length, n1, m1, e, e_phase


MODEL = {"flaw_channel": mp_channel, "flaw_phase": mp_phase, "flaw_direct": mp_phase,
         "flaw_tolerant": mp_tolerant, "flaw_standard": mp_standard, "flaw_finite": mp_finite,
         "flaw_fidelity": mp_fidelity, "flaw_coin": mp_coin}

# The safe side of the exact value: ABOVE for an error rate or a coin imbalance, BELOW for a key
# rate, a key length or a fidelity (which lowers the coin), each up to the rounding of the last
# few operations (SAFE, relative); and within CLOSE of it.
ABOVE, BELOW = "above", "below"
SAFE, CLOSE = 2e-15, 1e-14
FINITE = (0.5, 1e10, 1.16, 1e-5, 1e-10, 1e-11)

EDGES = [
    # A tilt reduced by the double 2 pi, 2.4e-16 off per turn; from 1e17 on the turn is lost.
    pytest.param("flaw_channel", (0.0, 0.1, 1e-6, 12345.678), 1, ABOVE, id="tilt-1e4-bit-error"),
    pytest.param("flaw_phase", (0.0, 0.1, 1e-6, 1e6), None, ABOVE, id="tilt-1e6-phase"),
    pytest.param("flaw_phase", (0.3, 0.1, 1e-6, 1e12), None, ABOVE, id="tilt-1e12-phase"),
    pytest.param("flaw_phase", (0.0, 0.1, 1e-6, 1e17), None, ABOVE, id="tilt-1e17-phase"),
    pytest.param("flaw_channel", (0.0, 1.0, 0.0, 1e300), 1, ABOVE, id="tilt-1e300-bit-error"),
    pytest.param("flaw_tolerant", (0.0, 0.1, 1e-6, 1e17, 1.0, 1.0), 0, BELOW,
                 id="tilt-1e17-tolerant-rate"),
    pytest.param("flaw_standard", (0.0, 0.1, 1e-6, 1e17, 1.0, 1.0), 0, BELOW,
                 id="tilt-1e17-standard-rate"),
    pytest.param("flaw_finite", (0.0, 0.1, 1e-6, 1e17) + FINITE, 3, ABOVE,
                 id="tilt-1e17-finite-bit-error"),
    pytest.param("flaw_finite", (0.0, 0.1, 1e-6, 1e17) + FINITE, 0, BELOW,
                 id="tilt-1e17-finite-length"),
    # A bit error below one ulp of 1 rounded to 0 in (cos + 1)/2: delta^2/8 and sin^2(tilt/2).
    pytest.param("flaw_tolerant", (1e-8, 1.0, 0.0, 0.0, 1e15, 1.0), 0, BELOW,
                 id="delta1e-8-tolerant-rate"),
    pytest.param("flaw_tolerant", (1e-8, 1.0, 0.0, 0.0, 1e15, 1.0), 2, ABOVE,
                 id="delta1e-8-bit-error"),
    pytest.param("flaw_tolerant", (0.0, 1.0, 0.0, 1e-8, 1e15, 1.0), 0, BELOW,
                 id="tilt1e-8-tolerant-rate"),
    pytest.param("flaw_tolerant", (0.0, 1.0, 0.0, 1e-8, 1e15, 1.0), 2, ABOVE,
                 id="tilt1e-8-bit-error"),
    pytest.param("flaw_standard", (1e-8, 1e-15, 0.0, 0.0, 1.0, 1.0), 0, BELOW,
                 id="delta1e-8-standard-rate-eta1e-15"),
    pytest.param("flaw_standard", (1e-8, 1e-10, 0.0, 0.0, 1.0, 1.0), 0, BELOW,
                 id="delta1e-8-standard-rate-eta1e-10"),
    pytest.param("flaw_direct", (0.0, 1.0, 0.0, 1e-8), None, ABOVE, id="tilt1e-8-direct"),
    # Subnormal yields: 0.5 * 5e-324 rounds to 0, and the bit error with it.
    pytest.param("flaw_channel", (0.0, 5e-324, 5e-324, 0.0), 1, ABOVE, id="subnormal-bit-error"),
    pytest.param("flaw_phase", (0.0, 5e-324, 5e-324, 0.0), None, ABOVE, id="subnormal-phase"),
    pytest.param("flaw_direct", (0.0, 5e-324, 5e-324, 0.0), None, ABOVE, id="subnormal-direct"),
    # Near delta = pi the fidelity's dot product cancels against 1.
    pytest.param("flaw_fidelity", (PI - 1e-6,), None, BELOW, id="fidelity-near-pi"),
    pytest.param("flaw_coin", (3.141591653589793, 1.0), None, ABOVE, id="coin-near-pi"),
]


def _slot(v, slot):
    return v if slot is None else v[slot]


@pytest.mark.parametrize(("fn", "args", "slot", "side"), EDGES)
def test_edges_against_high_precision(fn, args, slot, side):
    got = _slot(getattr(_core, fn)(*args), slot)
    exact = _slot(MODEL[fn](*args), slot)
    if side == ABOVE:
        assert got >= exact * (1 - SAFE)
    else:
        assert got <= exact * (1 + SAFE)
    if fn == "flaw_finite" and slot == 0:
        return  # a bound, not the exact length
    assert abs(got - exact) <= CLOSE * exact


@pytest.mark.parametrize("args", [
    # (cos + 1)/2 of the literal angles left the elimination a few 1e-17 below a phase error of 0
    # (delta = 1e-8) and of 2.5e-17 (tilt = 1e-8).
    pytest.param((1e-8, 1.0, 0.0, 0.0), id="delta1e-8"),
    pytest.param((0.0, 1.0, 0.0, 1e-8), id="tilt1e-8"),
])
def test_phase_error_is_never_negative(args):
    exact = mp_phase(*args)
    for got in (_core.flaw_phase(*args), _core.flaw_tolerant(*args, 1e15, 1.0)[3]):
        # the elimination is exact to about 1e-16, and never below 0
        assert 0 <= got <= exact + 2e-16


def test_small_error_rates_keep_their_precision():
    # Small flaws and tilts, where the bit error and the directly measured phase error are far
    # below one ulp of 1: relative precision, on the safe side.
    for delta in (1e-12, 1e-8, 1e-5, 0.01):
        for tilt in (0.0, 1e-9, -1e-6, 0.02):
            for eta, dark in ((1.0, 0.0), (1e-3, 1e-12)):
                args = (delta, eta, dark, tilt)
                for got, exact in ((_core.flaw_channel(*args)[1], mp_channel(*args)[1]),
                                   (_core.flaw_direct(*args), mp_phase(*args))):
                    if exact < 1e-300:
                        assert 0 <= got <= 1e-300
                        continue
                    assert got >= exact * (1 - SAFE), args
                    assert abs(got - exact) <= CLOSE * exact, args
