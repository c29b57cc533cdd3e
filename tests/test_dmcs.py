"""dmcs: the M-PSK discrete-modulation model, its analytic rates and its finite-size pieces.

Operators are checked against QuTiP and against direct quadrature of the defining integrals; the
analytic rates against NumPy/SciPy computations written from Quantum 5, 540 (2021)
(arXiv:2103.13945); the finite-size pieces against PRX Quantum 4, 040306 (2023)
(arXiv:2301.08686) and mpmath.
"""

import math
import warnings

import mpmath
import numpy as np
import pytest
from scipy import linalg, special

from helpers import INF, NAN
from ombrel import _core

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import qutip


def mat(planes):
    re_, im_ = planes
    n = math.isqrt(len(re_))
    return (np.asarray(re_) + 1j * np.asarray(im_)).reshape(n, n)


def fock_ops(n):
    a = np.diag(np.sqrt(np.arange(1, n)), 1).astype(complex)
    return a, a.conj().T


# ---- validation: messages and order -----------------------------------------------------------

DETECTOR_TAIL = ("detector is a beamsplitter of transmittance eta_d, and a lossless one has no "
                 "port for the electronic noise. For an ideal receiver use dm_secure, not this at "
                 "v_el = 0")
NUMERIC_M = ("the numerical proof accepts m in [2, 8] states, got {}: the entropy terms live on "
             "m^2 (nc + 1) dimensions and the cost is cubic there")

REFUSED = [
    pytest.param(lambda: _core.dm_region(1, 4, 0), NUMERIC_M.format(1), id="region-m1"),
    pytest.param(lambda: _core.dm_region(9, 4, 0), NUMERIC_M.format(9), id="region-m9"),
    pytest.param(lambda: _core.dm_region(4, 1, 0), "nc must be in [2, 30] photons, got 1",
                 id="region-nc1"),
    pytest.param(lambda: _core.dm_region(4, 31, 0), "nc must be in [2, 30] photons, got 31",
                 id="region-nc31"),
    pytest.param(lambda: _core.dm_region(4, 4, 4), "z must name one of the 4 key symbols, got 4",
                 id="z-equals-m"),
    pytest.param(lambda: _core.dm_region(4, 4, 0, -1.0), "cut must be >= 0, got -1", id="cut"),
    pytest.param(lambda: _core.dm_region(4, 4, 9, 0.0, NAN), "phase must be >= 0, got NaN",
                 id="phase-nan-before-sector"),
    pytest.param(lambda: _core.dm_region(4, 4, 0, 0.0, math.pi / 4),
                 "phase must be below pi/m = 0.7853981633974483, got 0.7853981633974483: a wider "
                 "guard band closes the sector and no outcome maps to a key symbol", id="phase"),
    pytest.param(lambda: _core.dm_noisy(4, 4, 0, 2.0, -1.0), "v_el must be >= 0, got -1",
                 id="v_el-first"),
    pytest.param(lambda: _core.dm_noisy(4, 4, 0, 1.0, 0.0), "eta_d must be in (0, 1), got 1: ",
                 id="eta_d-one"),
    pytest.param(lambda: _core.dm_noisy(4, 4, 0, NAN, 0.0), "eta_d must be in (0, 1), got NaN: ",
                 id="eta_d-nan"),
    pytest.param(lambda: _core.dm_observe(4, 4, 0.5, 0.1),
                 "which must name one of F_Q, F_P, S_Q, S_P as 0..3, got 4", id="which"),
    pytest.param(lambda: _core.dm_observe(4, 4, 1.5, 0.1), "eta_d must be in (0, 1), got 1.5: ",
                 id="observe-detector-before-which"),
    pytest.param(lambda: _core.dm_number(4, INF, 0.0), "beta must be finite, got inf + 0i",
                 id="number-inf"),
    pytest.param(lambda: _core.dm_number(4, 0.5, NAN), "beta must be finite, got 0.5 + NaNi",
                 id="number-nan"),
    pytest.param(lambda: _core.dm_honest(4, NAN, 0.5, 0.0, 5),
                 "alpha must be in [0.000001, 100], got NaN", id="alpha-nan"),
    pytest.param(lambda: _core.dm_honest(4, 100.5, 0.5, 0.0, 5),
                 "alpha must be in [0.000001, 100], got 100.5", id="alpha-high"),
    pytest.param(lambda: _core.dm_weight(4, 1.0, 0.0, 0.0, 5), "eta must be in (0, 1], got 0",
                 id="eta"),
    pytest.param(lambda: _core.dm_weight(4, 1.0, 0.5, -0.1, 1), "xi must be >= 0, got -0.1",
                 id="xi-before-nc"),
    pytest.param(lambda: _core.dm_honest(2, 1.0, 0.5, 0.1, 1), "nc must be in [2, 30] photons, got 1",
                 id="honest-nc"),
    # The analytic functions take m in [3, 64].
    pytest.param(lambda: _core.dm_states(2, 1.0), "m must be in [3, 64] states, got 2", id="states-m2"),
    pytest.param(lambda: _core.dm_moments(65, 1.0), "m must be in [3, 64] states, got 65",
                 id="moments-m65"),
    pytest.param(lambda: _core.dm_info(2, 1.0, 1.0, 0.0), "m must be in [3, 64] states, got 2",
                 id="info-m2"),
    pytest.param(lambda: _core.dm_rate(65, 1.0, 1.0, 0.0, 1.0, 0.0, 0.9),
                 "m must be in [3, 64] states, got 65", id="rate-m65"),
    pytest.param(lambda: _core.dm_info(4, 1.0, 1.5, 0.0), "t must be in (0, 1], got 1.5", id="info-t"),
    pytest.param(lambda: _core.dm_rate(4, 1.0, 1.0, 0.0, 1.0, -1.0, 0.9), "vel must be >= 0, got -1",
                 id="rate-vel"),
    pytest.param(lambda: _core.dm_rate(4, 1.0, 1.0, 0.0, 1.0, 0.0, 1.5),
                 "beta must be in [0, 1], got 1.5", id="rate-beta"),
    pytest.param(lambda: _core.dm_holevo(0.0, 1.0, 0.0, 1.0, 2.0, 0.9), "va must be > 0, got 0",
                 id="holevo-va"),
    pytest.param(lambda: _core.dm_holevo(1.0, 1.0, 0.0, -1.0, 2.0, 0.9), "z must be >= 0, got -1",
                 id="holevo-z"),
    pytest.param(lambda: _core.dm_holevo(1.0, 1.0, 0.0, 1.0, 0.0, 0.9),
                 "bits must be > 0 (use inf for a continuous modulation), got 0", id="bits-zero"),
    pytest.param(lambda: _core.dm_holevo(1.0, 1.0, 0.0, 1.0, NAN, 2.0),
                 "bits must be > 0 (use inf for a continuous modulation), got NaN", id="bits-nan"),
    pytest.param(lambda: _core.dm_holevo(1, 1, 0, 2, INF, 0.95),
                 "z = 2 makes the covariance matrix unphysical at va = 1, t = 1, xi = 0 "
                 "(symplectic eigenvalues 0, 0.6666666666666667 below the vacuum)", id="unphysical"),
]


@pytest.mark.parametrize(("call", "text"), REFUSED)
def test_refusals(call, text):
    with pytest.raises(ValueError) as err:
        call()
    got = str(err.value)
    if text.endswith(": ") and text.startswith("eta_d"):
        assert got.startswith(text) and got.endswith(DETECTOR_TAIL)
        assert "Phys. Rev. Applied 14, 064030 (2020)" in got
    else:
        assert got == text


@pytest.mark.parametrize("alpha", [1e-6, 100.0])
def test_alpha_bounds_are_accepted(alpha):
    assert len(_core.dm_states(3, alpha)) == 3
    assert _core.dm_weight(2, alpha, 1.0, 0.0, 2) >= 0


# ---- region operators -------------------------------------------------------------------------

@pytest.mark.parametrize(("m", "nc"), [(2, 3), (4, 10), (8, 30)])
def test_ideal_regions_tile_the_plane(m, nc):
    ops = [mat(_core.dm_region(m, nc, z)) for z in range(m)]
    assert np.abs(sum(ops) - np.eye(nc + 1)).max() < 1e-12
    for r in ops:
        assert np.all(np.abs(np.diag(r) - 1 / m) < 1e-13)


@pytest.mark.parametrize(("m", "nc", "eta_d", "v_el"), [(4, 8, 0.7, 0.05), (3, 12, 0.3, 0.0),
                                                        (8, 20, 0.95, 0.2)])
def test_trusted_regions_tile_the_plane(m, nc, eta_d, v_el):
    ops = [mat(_core.dm_noisy(m, nc, z, eta_d, v_el)) for z in range(m)]
    assert np.abs(sum(ops) - np.eye(nc + 1)).max() < 1e-12
    for r in ops:
        assert np.all(np.abs(np.diag(r) - 1 / m) < 1e-13)


def ideal_entry(m, z, i, j, cut, phase):
    # (1/pi) int_{A_z} <i|y><y|j> d^2y with <i|y> = exp(-|y|^2/2) y^i / sqrt(i!), in polar form.
    w = math.pi / m - phase
    th = 2 * math.pi * z / m
    radial = mpmath.quad(lambda r: r ** (i + j + 1) * mpmath.exp(-r * r), [cut, cut + 5, mpmath.inf])
    ang = mpmath.quad(lambda p: mpmath.expj((i - j) * p), [th - w, th + w])
    re_, im_ = float(ang.real), float(ang.imag)
    radial = float(radial)
    return radial * (re_ + 1j * im_) / (math.pi * math.sqrt(math.factorial(i) * math.factorial(j)))


@pytest.mark.parametrize(("m", "z", "cut", "phase"), [(4, 1, 0.0, 0.0), (4, 3, 0.7, 0.2),
                                                     (3, 2, 3.5, 0.1), (8, 5, 1.2, 0.3),
                                                     # erfc switches from its series to its
                                                     # continued fraction at cut^2 = 9.
                                                     (4, 0, 3.0, 0.0),
                                                     (4, 0, math.nextafter(3.0, 0), 0.0)])
def test_ideal_region_matches_quadrature(m, z, cut, phase):
    nc = 6
    r = mat(_core.dm_region(m, nc, z, cut, phase))
    ref = np.array([[ideal_entry(m, z, i, j, cut, phase) for j in range(nc + 1)]
                    for i in range(nc + 1)])
    assert np.abs(r - ref).max() < 1e-12


# cut^2 from 0 through the switch of the erfc evaluation, the underflow of e^-x (x ~ 745), the
# overflow of x^(k/2) at k = 2 nc (x ~ 2e10 at nc = 30) and the overflow of cut^2 itself.
EXTREME_CUTS = [0.0, 5e-324, 1e-154, 2.9, 3.0, 10.0, 27.0, 27.3, 30.0, 1e3, 4e4, 1.4e5, 1e6,
                1e100, 1.3e154, 1.4e154, 1e200, 1.7976931348623157e308]


@pytest.mark.parametrize("nc", [2, 10, 30])
def test_ideal_region_is_finite_at_every_cut(nc):
    # Regression: the incomplete-gamma ladder formed x^(k/2) e^-x as inf * 0 = NaN for large
    # cuts (dm_region(4, 30, 0, 1.4e5, 0) had NaN entries; dm_noisy gave zeros), and the erfc
    # continued fraction was NaN at cut^2 = inf. |R_ij| = |a_ij| Gamma((i + j)/2 + 1, cut^2) /
    # (2 pi sqrt(i! j!)) with a_ii = 2w and a_ij = 2 sin(w (i - j))/(i - j); Gamma(s, inf) = 0.
    m, phase = 4, 0.1
    w = math.pi / m - phase
    idx = np.arange(nc + 1)
    d = idx[:, None] - idx[None, :]
    a = np.where(d == 0, 2 * w, 2 * np.sin(w * d) / np.where(d == 0, 1, d))
    lf = np.array([math.lgamma(k + 1) for k in idx])
    scale = np.abs(a) * np.exp(-(lf[:, None] + lf[None, :]) / 2) / (2 * math.pi)
    for cut in EXTREME_CUTS:
        r = mat(_core.dm_region(m, nc, 0, cut, phase))
        assert np.isfinite(r).all(), cut
        assert (np.diag(r).real >= 0).all() and (np.diag(r).imag == 0).all()
        with mpmath.workdps(30):
            x = mpmath.mpf(cut) ** 2
            gam = [float(mpmath.gammainc(mpmath.mpf(k) / 2 + 1, x)) for k in range(2 * nc + 1)]
        want = scale * np.array(gam)[idx[:, None] + idx[None, :]]
        assert np.abs(np.abs(r) - want).max() <= 1e-13 * max(1.0, want.max()) + 1e-300, cut
        if cut >= 30:
            assert not r.any(), cut


def trusted_region_reference(m, nc, z, eta_d, v_el, cut, phase, big=140, rmax=6.0):
    # G_y = (1/(eta_d pi)) D(y/sqrt(eta_d)) rho_th(nbar) D^dagger (Phys. Rev. Applied 14, 064030
    # (2020)), integrated over the sector by Gauss-Legendre in radius and angle; the displacement
    # is the matrix exponential on a space large enough for the leading levels to be exact.
    nbar = (1 - eta_d + v_el) / eta_d
    k = np.arange(big)
    rho = np.diag((nbar / (1 + nbar)) ** k / (1 + nbar))
    a, ad = fock_ops(big)
    w = math.pi / m - phase
    th = 2 * math.pi * z / m
    xr, wr = np.polynomial.legendre.leggauss(40)
    xp, wp = np.polynomial.legendre.leggauss(16)
    acc = np.zeros((nc + 1, nc + 1), complex)
    for x, wx in zip(xr, wr):
        r = cut + (rmax - cut) * (x + 1) / 2
        g = r / math.sqrt(eta_d)
        d0 = linalg.expm(g * (ad - a))[: nc + 1]
        for y, wy in zip(xp, wp):
            # D(g e^{i phi}) = U D(g) U^dagger with U = exp(i phi n); rho_th commutes with U.
            phi = th + w * y
            d = (np.exp(1j * phi * np.arange(nc + 1))[:, None] * d0) * np.exp(-1j * phi * k)
            acc += wx * wy * r * (d @ rho @ d.conj().T)
    return acc * (rmax - cut) / 2 * w / (eta_d * math.pi)


@pytest.mark.parametrize(("m", "z", "eta_d", "v_el", "cut", "phase"),
                         [(4, 1, 0.7, 0.05, 0.0, 0.0), (3, 0, 0.5, 0.1, 0.8, 0.2)])
def test_trusted_region_matches_integral_of_povm(m, z, eta_d, v_el, cut, phase):
    nc = 4
    r = mat(_core.dm_noisy(m, nc, z, eta_d, v_el, cut, phase))
    ref = trusted_region_reference(m, nc, z, eta_d, v_el, cut, phase)
    assert np.abs(r - ref).max() < 1e-6


def test_trusted_region_tends_to_ideal():
    ideal = mat(_core.dm_region(4, 8, 2, 0.5, 0.1))
    near = mat(_core.dm_noisy(4, 8, 2, 1 - 1e-9, 0.0, 0.5, 0.1))
    assert np.abs(ideal - near).max() < 1e-7


def test_phase_just_below_band_closes_sector():
    r = mat(_core.dm_region(4, 6, 0, 0.0, math.nextafter(math.pi / 4, 0)))
    assert np.abs(r).max() < 1e-14


def test_last_sector_centre():
    # z = m - 1 is centred at 2 pi (m - 1)/m: entry (1, 0) carries exp(i theta).
    m = 5
    r = mat(_core.dm_region(m, 4, m - 1))
    th = 2 * math.pi * (m - 1) / m
    assert abs(np.angle(r[1, 0]) - np.angle(np.exp(1j * th))) < 1e-12


# ---- trusted observables ----------------------------------------------------------------------

@pytest.mark.parametrize(("eta_d", "v_el"), [(0.6, 0.1), (0.9, 0.0), (0.3, 0.5)])
def test_trusted_observables_closed_form(eta_d, v_el):
    nc = 8
    big = nc + 3
    a, ad = fock_ops(big)
    n = ad @ a
    d = a @ a + ad @ ad
    q = (a + ad) / math.sqrt(2)
    p = 1j * (ad - a) / math.sqrt(2)
    one = np.eye(big)
    expect = [math.sqrt(eta_d) * q, math.sqrt(eta_d) * p, eta_d * (n + d / 2) + (1 + v_el) * one,
              eta_d * (n - d / 2) + (1 + v_el) * one]
    for which, ref in enumerate(expect):
        got = mat(_core.dm_observe(nc, which, eta_d, v_el))
        assert np.abs(got - ref[: nc + 1, : nc + 1]).max() < 1e-12, which
    diag = np.diag(mat(_core.dm_observe(nc, 2, eta_d, v_el))).real
    assert np.abs(diag - (eta_d * np.arange(nc + 1) + 1 + v_el)).max() < 1e-12


# ---- displaced number operator ----------------------------------------------------------------

def test_number_at_zero_is_exact():
    n_re, n_im, s_re, s_im = _core.dm_number(5, 0.0, 0.0)
    assert np.array_equal(n_re.reshape(6, 6), np.diag(np.arange(6.0)))
    assert np.array_equal(s_re.reshape(6, 6), np.diag(np.arange(6.0) ** 2))
    assert not n_im.any() and not s_im.any()


@pytest.mark.parametrize("beta", [0.3 - 0.2j, 1.5 + 0.7j, -2.0j])
def test_number_is_compressed_square(beta):
    nc = 6
    big = 40
    a, ad = fock_ops(big)
    nb = (ad - np.conj(beta) * np.eye(big)) @ (a - beta * np.eye(big))
    sq = nb @ nb
    n_re, n_im, s_re, s_im = _core.dm_number(nc, beta.real, beta.imag)
    k = nc + 1
    assert np.abs((n_re + 1j * n_im).reshape(k, k) - nb[:k, :k]).max() < 1e-12
    got = (s_re + 1j * s_im).reshape(k, k)
    assert np.abs(got - sq[:k, :k]).max() < 1e-11
    b2 = abs(beta) ** 2
    assert got[nc, nc].real == pytest.approx((b2 + nc) ** 2 + b2 * (2 * nc + 1), rel=1e-14)
    assert abs(got[nc, nc] - (nb[:k, :k] @ nb[:k, :k])[nc, nc]) > 1e-3


# ---- honest state -----------------------------------------------------------------------------

HONEST = [
    pytest.param(4, 0.7, 0.8, 0.0, 12, id="qpsk-pure-loss"),
    pytest.param(4, 1.0, 0.5, 0.05, 15, id="qpsk-noisy"),
    pytest.param(3, 0.4, 1.0, 0.2, 8, id="three-psk"),
    pytest.param(8, 1.2, 0.3, 0.01, 14, id="eight-psk"),  # 0 for 3.5e-18
]


@pytest.mark.parametrize(("m", "alpha", "eta", "xi", "nc"), HONEST)
def test_honest_is_density_matrix(m, alpha, eta, xi, nc):
    rho = mat(_core.dm_honest(m, alpha, eta, xi, nc))
    assert rho.shape == (m * (nc + 1),) * 2
    assert np.abs(rho - rho.conj().T).max() == 0.0
    w = _core.dm_weight(m, alpha, eta, xi, nc)
    literal = max(0.0, 1 - sum(np.diag(rho).real))
    # 1 - Tr rho while it keeps ten bits; below, the tail itself, within the trace's rounding.
    assert w == literal if literal >= 2 ** -10 else abs(w - literal) <= 2e-16 * rho.shape[0]
    assert 0 <= w < 1e-3
    assert np.linalg.eigvalsh(rho).min() > -1e-12


@pytest.mark.parametrize(("m", "alpha", "eta", "xi", "nc"), HONEST)
def test_honest_blocks_match_qutip(m, alpha, eta, xi, nc):
    big = 60
    k = nc + 1
    rho = mat(_core.dm_honest(m, alpha, eta, xi, nc))
    th = qutip.thermal_dm(big, eta * xi / 2)
    for x in range(m):
        amp = math.sqrt(eta) * alpha * np.exp(2j * math.pi * x / m)
        d = qutip.displace(big, amp)
        ref = (d * th * d.dag()).full()[:k, :k] / m
        assert np.abs(rho[x * k:(x + 1) * k, x * k:(x + 1) * k] - ref).max() < 1e-12
    if xi == 0:
        v = qutip.coherent(big, math.sqrt(eta) * alpha).full()[:k, 0]
        assert np.abs(rho[:k, :k] - np.outer(v, v.conj()) / m).max() < 1e-13


def test_honest_off_diagonal_traces():
    m, alpha, nc = 4, 0.9, 30
    k = nc + 1
    rho = mat(_core.dm_honest(m, alpha, 0.6, 0.1, nc))
    for x in range(m):
        for xp in range(m):
            ref = np.exp(-alpha ** 2 * (1 - np.exp(2j * math.pi * (x - xp) / m))) / m
            assert abs(np.trace(rho[x * k:(x + 1) * k, xp * k:(xp + 1) * k]) - ref) < 1e-12


def displaced_thermal_mp(k, l, beta, nbar, terms=40):
    """<k| D(beta) rho_th(nbar) D(beta)^dagger |l> at the current mpmath precision, from the
    Laguerre form of the displacement's Fock elements and the thermal weights
    nbar^n / (1 + nbar)^(n + 1)."""
    def disp(a, b):
        lo, hi = min(a, b), max(a, b)
        amp = beta if a >= b else -mpmath.conj(beta)
        return (mpmath.sqrt(mpmath.factorial(lo) / mpmath.factorial(hi)) * amp ** (hi - lo)
                * mpmath.exp(-abs(beta) ** 2 / 2) * mpmath.laguerre(lo, hi - lo, abs(beta) ** 2))
    return mpmath.fsum(nbar ** n / (1 + nbar) ** (n + 1) * disp(k, n) * mpmath.conj(disp(l, n))
                       for n in range(terms))


# A weak thermal part: the ratio nbar/(1 + nbar) read as 1 - 1/c kept only the digits of
# nbar = eta xi/2 above 1e-16, and every element carrying a thermal photon kept as few (up to
# 7.6e-5 off where they dominate). Each row's worst element error before the fix in the comment.
WEAK_THERMAL = [
    pytest.param(4, 1e-6, 1.0, 1e-10, 2, id="alpha-1e-6"),  # 1.6e-7
    pytest.param(4, 1e-3, 1.0, 1e-10, 3, id="alpha-1e-3"),  # 3.7e-11
    pytest.param(4, 1e-6, 0.5, 1e-8, 3, id="lossy"),  # 1.1e-8
    pytest.param(2, 1e-6, 1.0, 1e-12, 2, id="bpsk"),  # 7.6e-5
]


@pytest.mark.parametrize(("m", "alpha", "eta", "xi", "nc"), WEAK_THERMAL)
def test_honest_keeps_a_weak_thermal_part(m, alpha, eta, xi, nc):
    # Symbol 0's block against the displaced thermal state at 40 digits: every nonzero element
    # to 1e-13 of itself (a few roundings of its log-space terms).
    rho = mat(_core.dm_honest(m, alpha, eta, xi, nc))
    with mpmath.workdps(40):
        beta = mpmath.sqrt(mpmath.mpf(eta)) * mpmath.mpf(alpha)
        nbar = mpmath.mpf(eta) * mpmath.mpf(xi) / 2
        for k in range(nc + 1):
            for l in range(nc + 1):
                want = displaced_thermal_mp(k, l, beta, nbar) / m
                assert abs(rho[k, l] - complex(want)) <= 1e-13 * abs(want), (k, l)


# Small weights beyond the cutoff, where 1 - Tr rho kept only the trace's rounding. Before the fix:
SMALL_WEIGHT = [
    pytest.param(4, 0.5, 0.5, 0.02, 10, id="ordinary"),  # 0 for 8.5e-17
    pytest.param(4, 1.0, 0.5, 0.05, 12, id="noisy"),  # 6.8e-4 high
    pytest.param(4, 0.3, 1.0, 0.0, 8, id="pure"),  # 0.128 high
    pytest.param(4, 0.5, 0.5, 0.02, 6, id="cut-6"),  # 3.6e-7 low
    pytest.param(8, 1.2, 0.3, 0.01, 14, id="eight-psk"),
]


@pytest.mark.parametrize(("m", "alpha", "eta", "xi", "nc"), SMALL_WEIGHT)
def test_weight_is_the_tail_beyond_the_cutoff(m, alpha, eta, xi, nc):
    # The photon-number tail of the displaced thermal state at 40 digits, within 1e-10 of itself
    # and never below it (a smaller weight is a smaller finite-size price).
    got = _core.dm_weight(m, alpha, eta, xi, nc)
    with mpmath.workdps(40):
        beta = mpmath.sqrt(mpmath.mpf(eta)) * mpmath.mpf(alpha)
        nbar = mpmath.mpf(eta) * mpmath.mpf(xi) / 2
        want = mpmath.fsum(displaced_thermal_mp(k, k, beta, nbar, terms=80).real
                           for k in range(nc + 1, nc + 80))
    assert abs(got - want) <= 1e-10 * want and got >= want


def test_weight_grows_as_cutoff_falls():
    ws = [_core.dm_weight(4, 1.5, 0.9, 0.1, nc) for nc in (3, 6, 10, 20)]
    assert ws == sorted(ws, reverse=True) and ws[0] > 1e-2 and ws[-1] < 1e-8


# ---- analytic rates: the constellation and its moments ----------------------------------------

@pytest.mark.parametrize(("m", "alpha"), [(3, 2.0), (4, 0.7), (16, 1.3)])
def test_states_are_qutip_coherent_amplitudes(m, alpha):
    pts = _core.dm_states(m, alpha)
    assert pts[0] == (alpha, 0.0)
    a = qutip.destroy(60)
    for x, (re_, im_) in enumerate(pts):
        amp = alpha * np.exp(2j * math.pi * x / m)
        assert qutip.expect(a, qutip.coherent(60, amp)) == pytest.approx(re_ + 1j * im_, abs=1e-10)
    assert pts[1] == (alpha * math.cos(2 * math.pi / m), alpha * math.sin(2 * math.pi / m))


def gram_moments(m, alpha, big=80):
    # tau = (1/m) sum |alpha_x><alpha_x| in the Fock basis; z_lin = 2 Tr(tau^1/2 a tau^1/2 a^dag)
    # (Quantum 5, 540 (2021), Eq. (25)); lambda_k its eigenvalues from the Gram matrix.
    k = np.arange(big)
    tau = np.zeros((big, big), complex)
    for x in range(m):
        amp = alpha * np.exp(2j * math.pi * x / m)
        v = np.exp(-alpha ** 2 / 2 + k * np.log(amp + 0j) - special.gammaln(k + 1) / 2)
        tau += np.outer(v, v.conj()) / m
    vals, vecs = np.linalg.eigh(tau)
    root = (vecs * np.sqrt(np.clip(vals, 0, None))) @ vecs.conj().T
    a, ad = fock_ops(big)
    z_lin = 2 * np.trace(root @ a @ root @ ad).real
    gram = np.array([[np.exp(-alpha ** 2 * (1 - np.exp(2j * math.pi * (j - i) / m)))
                      for j in range(m)] for i in range(m)]) / m
    lam = np.fft.fft(gram[0]).real  # a circulant: eigenvalue k is the DFT of its first row
    return z_lin, lam


@pytest.mark.parametrize(("m", "alpha"), [(4, 0.5), (4, 1.0), (8, 0.7), (3, 1.5)])
def test_moments_match_gram_matrix(m, alpha):
    va, z_lin, w, z_gauss = _core.dm_moments(m, alpha)
    assert va == 2 * alpha * alpha
    assert z_gauss == math.sqrt(2 * va + va * va)
    ref_z, lam = gram_moments(m, alpha)
    # The reference square root is limited by eigh on a rank-m matrix: 1e-7 relative.
    assert z_lin == pytest.approx(ref_z, rel=1e-7)
    lam = np.array(sorted(lam, key=lambda v: 0))  # DFT order k = 0..m-1
    x = np.sqrt(lam / np.roll(lam, -1))
    o = float(lam @ x)
    assert z_lin == pytest.approx(va * o, rel=1e-11)
    assert w == pytest.approx(alpha ** 2 * float(lam @ (x - o) ** 2), rel=1e-6, abs=1e-15)
    assert z_lin <= z_gauss


@pytest.mark.parametrize("alpha", [1.0, 1.5])
def test_many_states_reach_phase_randomised_limit(alpha):
    # With m beyond the populated Fock levels, tau is the Poisson mixture of number states and
    # 2 Tr(tau^1/2 a tau^1/2 a^dagger) = 2 alpha sum_n p_n sqrt(n + 1) (Quantum 5, 540 (2021)).
    ref = 2 * alpha * mpmath.nsum(lambda n: mpmath.exp(-alpha ** 2) * alpha ** (2 * n)
                                  / mpmath.factorial(n) * mpmath.sqrt(n + 1), [0, mpmath.inf])
    assert _core.dm_moments(64, alpha)[1] == pytest.approx(float(ref), rel=1e-12)


# ---- analytic rates: mutual information -------------------------------------------------------

def mutual_reference(m, alpha, t, xi, half=14.0, pts=1201):
    # I(X;Y) = H(Y) - H(Y|X) for Y = 2 sqrt(t) alpha_x + N(0, c I), c = 2 + t xi, on a grid.
    c = 2 + t * xi
    g = np.linspace(-half, half, pts)
    qx, qy = np.meshgrid(g, g)
    dens = np.zeros_like(qx)
    for x in range(m):
        mx = 2 * math.sqrt(t) * alpha * math.cos(2 * math.pi * x / m)
        my = 2 * math.sqrt(t) * alpha * math.sin(2 * math.pi * x / m)
        dens += np.exp(-((qx - mx) ** 2 + (qy - my) ** 2) / (2 * c)) / (2 * math.pi * c) / m
    h = (g[1] - g[0]) ** 2
    hy = -np.sum(dens * np.log2(np.where(dens > 0, dens, 1))) * h
    hyx = math.log2(2 * math.pi * math.e * c)
    return hy - hyx


@pytest.mark.parametrize(("m", "alpha", "t", "xi"), [(4, 0.3, 1.0, 0.0), (4, 0.7, 0.5, 0.05),
                                                     (8, 1.2, 0.8, 0.02), (3, 2.0, 1.0, 0.0),
                                                     (16, 1.5, 0.3, 0.1)])
def test_mutual_information_matches_grid(m, alpha, t, xi):
    exact, gauss = _core.dm_info(m, alpha, t, xi)
    assert exact == pytest.approx(mutual_reference(m, alpha, t, xi), abs=2e-6)
    assert gauss == math.log2(1 + 2 * (alpha * alpha) * t / (t * xi + 2))
    assert exact <= math.log2(m)
    assert exact <= gauss + 1e-9


def test_mutual_information_continuous_across_rule_switch():
    lo = _core.dm_info(4, 0.4, 0.7, 0.01)[0]
    hi = _core.dm_info(4, math.nextafter(0.4, 1), 0.7, 0.01)[0]
    assert abs(lo - hi) < 1e-10


def test_mutual_information_ideal_channel():
    exact, gauss = _core.dm_info(4, 5.0, 1.0, 0.0)
    assert gauss == math.log2(1 + 25.0)
    assert exact <= 2.0 and exact > 1.99


# ---- analytic rates: weak signals --------------------------------------------------------------

_GH = {}


def gh_rule_mp(n):
    """The n-node Gauss-Hermite rule at the current mpmath precision, by Golub-Welsch: the
    nodes are the eigenvalues of the Jacobi matrix of the Hermite polynomials and the weights
    sqrt(pi) times the squared first components of its eigenvectors."""
    key = (n, mpmath.mp.dps)
    if key not in _GH:
        jac = mpmath.zeros(n, n)
        for i in range(n - 1):
            jac[i, i + 1] = jac[i + 1, i] = mpmath.sqrt(mpmath.mpf(i + 1) / 2)
        e, q = mpmath.eigsy(jac)
        _GH[key] = ([e[i] for i in range(n)],
                    [mpmath.sqrt(mpmath.pi) * q[0, i] ** 2 for i in range(n)])
    return _GH[key]


def mutual_mp(m, alpha, t, xi, n=40):
    """I(X;Y) in bits: -E[log2((1/m) sum_k p(Y|k)/p(Y|0))] over Y ~ N(mu_0, c I), c = t xi + 2,
    by an n x n Gauss-Hermite rule of its own. The first-order parts of the logarithms cancel in
    the mean, so the precision grows with the digits of 1/SNR."""
    snr = 2 * alpha * alpha * t / (t * xi + 2)
    with mpmath.workdps(30 + max(0, int(-math.log10(snr)))):
        nodes, weights = gh_rule_mp(n)
        a, t, xi = mpmath.mpf(alpha), mpmath.mpf(t), mpmath.mpf(xi)
        c = t * xi + 2
        mu = 2 * a * mpmath.sqrt(t)
        s = mpmath.sqrt(2 * c)
        d = [(mu * (1 - mpmath.cos(2 * mpmath.pi * k / m)), -mu * mpmath.sin(2 * mpmath.pi * k / m))
             for k in range(m)]
        ex = [[mpmath.exp(-dx * s * u / c) for u in nodes] for dx, _ in d]
        ey = [[mpmath.exp(-dy * s * u / c) for u in nodes] for _, dy in d]
        ee = [mpmath.exp(-(dx * dx + dy * dy) / (2 * c)) for dx, dy in d]
        total = mpmath.fsum(weights[i] * weights[j]
                            * mpmath.log(mpmath.fsum(ee[k] * ex[k][i] * ey[k][j]
                                                     for k in range(m)) / m)
                            for i in range(n) for j in range(n))
        return -total / mpmath.pi / mpmath.log(2)


def gauss_mp(alpha, t, xi):
    with mpmath.workdps(40):
        a, t, xi = mpmath.mpf(alpha), mpmath.mpf(t), mpmath.mpf(xi)
        return mpmath.log1p(2 * a * a * t / (t * xi + 2)) / mpmath.log(2)


# Weak signals, where the information is a small difference of quantities near 1: log2(1 + x)
# rounded 1 + x, and log2 m - S/pi kept only the digits of log2 m. Before the fix (gauss, exact):
WEAK = [
    pytest.param(4, 1e-6, 1.0, 0.0, id="alpha-1e-6"),  # 8.9e-5 high, 4.0e-3 high
    pytest.param(4, 10.0, 1.0, 1e15, id="noisy"),  # 3.1e-4 high, 1.1e-2 high
    pytest.param(4, 1.0, 1e-6, 0.05, id="lossy"),  # 4.9e-11 high, 2.9e-9 high
    pytest.param(64, 1e-6, 1.0, 0.0, id="64-psk"),  # 8.9e-5 high, 1.2e-2 high
    pytest.param(16, 2.0, 1e-9, 0.01, id="16-psk-lossy"),  # 2.7e-8 high, 2.3e-6 high
    pytest.param(8, 0.5, 1e-8, 0.0, id="8-psk-lossy"),  # 6.1e-9 low, 2.1e-6 high
    pytest.param(4, 0.03, 1.0, 0.0, id="below-the-switch"),  # 1.1e-13 low, 4.0e-12 high
    pytest.param(4, 1.0, 1e-300, 0.0, id="t-1e-300"),  # 0, 7.1e-15 for 1.4e-300
]


@pytest.mark.parametrize(("m", "alpha", "t", "xi"), WEAK)
def test_information_of_weak_signals(m, alpha, t, xi):
    # gauss: log1p and one division, within two ulps and at most one above (a higher I_AB is
    # more key). exact: the 16- or 64-node rule against a 40-node one at 30 digits and more,
    # within 5e-15 of the value and at most 1e-15 of it above.
    exact, gauss = _core.dm_info(m, alpha, t, xi)
    g = gauss_mp(alpha, t, xi)
    assert abs(gauss - g) <= 2 ** -51 * g and gauss <= g * (1 + 2 ** -52)
    e = mutual_mp(m, alpha, t, xi)
    assert abs(exact - e) <= 5e-15 * e and exact <= e * (1 + 1e-15)


@pytest.mark.parametrize(("va", "t", "xi"), [
    pytest.param(1e-12, 1.0, 0.0, id="va-1e-12"),  # 8.9e-5 high
    pytest.param(2.0, 1.0, 1e15, id="noisy"),  # 8.0e-4 low
    pytest.param(1.0, 1e-300, 0.0, id="t-1e-300"),  # 0
])
def test_holevo_information_of_weak_signals(va, t, xi):
    i_ab = _core.dm_holevo(va, t, xi, 0.0, INF, 0.95)[0]
    with mpmath.workdps(40):
        want = mpmath.log1p(mpmath.mpf(va) * t / (mpmath.mpf(xi) * t + 2)) / mpmath.log(2)
    assert abs(i_ab - want) <= 2 ** -51 * want and i_ab <= want * (1 + 2 ** -52)


# ---- analytic rates: Holevo bound and key rate ------------------------------------------------

def holevo_reference(va, t, xi, z):
    # chi_BE = S(AB) - S(A|y_B): symplectic spectra from the covariance matrix (heterodyne on B).
    def g(nu):
        x = (nu - 1) / 2
        return 0.0 if x <= 0 else (x + 1) * math.log2(x + 1) - x * math.log2(x)
    va_, vb = va + 1, t * (va + xi) + 1
    zz = np.diag([1.0, -1.0])
    cov = np.block([[va_ * np.eye(2), z * zz], [z * zz, vb * np.eye(2)]])
    om = np.kron(np.eye(2), np.array([[0, 1], [-1, 0]]))
    nus = sorted(abs(np.linalg.eigvals(1j * om @ cov)))[::2]
    cond = va_ * np.eye(2) - (z * zz) @ np.linalg.inv(vb * np.eye(2) + np.eye(2)) @ (z * zz)
    nu3 = math.sqrt(np.linalg.det(cond))
    return g(nus[0]) + g(nus[1]) - g(nu3)


@pytest.mark.parametrize(("va", "t", "xi", "z"), [(1.0, 0.5, 0.01, 0.9), (2.0, 0.1, 0.05, 0.8),
                                                  (0.5, 0.9, 0.0, 1.0), (4.0, 0.3, 0.02, 2.4)])
def test_holevo_matches_symplectic_spectrum(va, t, xi, z):
    i_ab, chi, key = _core.dm_holevo(va, t, xi, z, INF, 0.95)
    assert chi == pytest.approx(holevo_reference(va, t, xi, z), abs=1e-10)
    assert i_ab == math.log2(1 + va * t / (xi * t + 2))
    assert key == 0.95 * i_ab - chi


@pytest.mark.parametrize("va", [0.5, 2.0, 10.0])
def test_holevo_pure_two_mode_squeezed(va):
    i_ab, chi, key = _core.dm_holevo(va, 1.0, 0.0, math.sqrt(va * (va + 2)), INF, 0.9)
    assert abs(chi) < 1e-6
    assert i_ab == math.log2(1 + va / 2)
    assert key == 0.9 * i_ab - chi
    capped = _core.dm_holevo(va, 1.0, 0.0, math.sqrt(va * (va + 2)), 0.25, 0.9)
    assert capped[0] == 0.25


def holevo_mp(va, t, xi, z):
    """chi_BE at 60 digits from the closed-form symplectic spectrum: nu_1, nu_2 of the two-mode
    matrix and nu_3 = V_A - z^2/(1 + V_B) of Alice's mode given Bob's heterodyne outcome."""
    def g(nu):
        x = (nu - 1) / 2
        return 0 if x <= 0 else ((x + 1) * mpmath.log(x + 1) - x * mpmath.log(x)) / mpmath.log(2)
    with mpmath.workdps(60):
        va, t, xi, z = (mpmath.mpf(v) for v in (va, t, xi, z))
        a, b = va + 1, t * (va + xi) + 1
        d = a * b - z * z
        delta = a * a + b * b - 2 * z * z
        nu1 = mpmath.sqrt((delta + mpmath.sqrt(delta ** 2 - 4 * d ** 2)) / 2)
        return g(nu1) + g(d / nu1) - g(a - z * z / (1 + b))


# Eigenvalues near 1 (a weak modulation or a lossy line), where the plain symplectic spectrum
# and the difference of its entropies cancel; z is the row's share of the pure-loss correlation
# sqrt(t va (va + 2)). Before the fix (chi, key):
WEAK_HOLEVO = [
    pytest.param(1e-6, 0.5, 0.0, 1.0, id="va-1e-6"),  # 88 times high, 3.5e-4 low
    pytest.param(1e-6, 0.5, 0.0, 0.99999, id="nearly-pure"),  # 38 % low, 2.2e-4 high
    pytest.param(1e-9, 0.5, 0.0, 1.0, id="va-1e-9"),  # 1.3e8 times high, 73 % low
    pytest.param(1.0, 1e-9, 0.0, 1.0, id="t-1e-9"),  # 7.3e-8 low, 3.0e-7 high
    pytest.param(0.1, 1e-6, 0.0, 1.0, id="t-1e-6"),  # 1.3e-7 high, 2.7e-8 low
    pytest.param(1e-6, 0.9, 1e-9, 1.0, id="noisy"),  # 2.9e-2 high, 7.1e-4 low
    pytest.param(2.0, 1.0, 0.0, 0.999999, id="lossless"),  # 2.4e-11 low, 2.9e-15 high
]


@pytest.mark.parametrize(("va", "t", "xi", "share"), WEAK_HOLEVO)
def test_holevo_of_eigenvalues_near_one(va, t, xi, share):
    # chi within 2^-48 of beta i_ab + chi (the scale of the key's two terms) and never below
    # the exact value by more than 2^-52 of it; the key likewise, never above.
    z = share * math.sqrt(t) * math.sqrt(va * (va + 2))
    i_ab, chi, key = _core.dm_holevo(va, t, xi, z, INF, 0.95)
    want = holevo_mp(va, t, xi, z)
    scale = 0.95 * i_ab + abs(chi)
    assert abs(chi - want) <= 2 ** -48 * scale and chi >= want - 2 ** -52 * scale
    with mpmath.workdps(60):
        key_want = 0.95 * mpmath.log1p(mpmath.mpf(va) * t / (mpmath.mpf(xi) * t + 2)) \
            / mpmath.log(2) - want
    assert abs(key - key_want) <= 2 ** -48 * scale and key <= key_want + 2 ** -52 * scale


@pytest.mark.parametrize(("m", "alpha", "t", "xi"), [
    pytest.param(4, 1e-3, 0.5, 0.0, id="alpha-1e-3"),  # chi 26 times high
    pytest.param(4, 1e-6, 0.5, 0.0, id="alpha-1e-6"),  # chi 2.9e10 times high, key 73 % low
    pytest.param(8, 1e-4, 0.2, 1e-9, id="8-psk"),  # refused, nu_2 read 0.9999999976
])
def test_rate_of_weak_modulation(m, alpha, t, xi):
    # I_AB against the quadrature at high precision, chi against the spectrum at the returned
    # correlation, and the key from both, on the safe side as above.
    i_ab, chi, key, z_star = _core.dm_rate(m, alpha, t, xi, 1.0, 0.0, 0.95)
    i_want = mutual_mp(m, alpha, t, xi)
    chi_want = holevo_mp(2 * alpha * alpha, t, xi, z_star)
    scale = 0.95 * i_ab + abs(chi)
    assert abs(i_ab - i_want) <= 5e-15 * i_want and i_ab <= i_want * (1 + 1e-15)
    assert abs(chi - chi_want) <= 2 ** -48 * scale and chi >= chi_want - 2 ** -52 * scale
    key_want = 0.95 * i_want - chi_want
    assert abs(key - key_want) <= 2 ** -46 * scale and key <= key_want + 2 ** -50 * scale


def test_rate_untrusted_receiver_is_substitution():
    t, eta, vel, xi = 0.4, 0.7, 0.03, 0.02
    a = _core.dm_rate(4, 0.6, t, xi, eta, vel, 0.95)
    b = _core.dm_rate(4, 0.6, t * eta, xi + 2 * vel / (t * eta), 1.0, 0.0, 0.95)
    assert a == b


def test_rate_pieces():
    m, alpha, t, xi = 4, 0.5, 0.5, 0.01
    i_ab, chi, key, z_star = _core.dm_rate(m, alpha, t, xi, 1.0, 0.0, 0.95)
    va, z_lin, w, _ = _core.dm_moments(m, alpha)
    assert z_star == math.sqrt(t) * (z_lin - math.sqrt(2 * xi * w))
    assert i_ab == min(_core.dm_info(m, alpha, t, xi)[0], 2.0)
    assert chi == pytest.approx(holevo_reference(va, t, xi, z_star), abs=1e-10)
    assert key == 0.95 * i_ab - chi


def test_rate_zero_correlation_is_returned_unclamped():
    # Excess noise large enough that 2 xi w >= z_lin^2: z_star = 0 and the key is negative.
    va, z_lin, w, _ = _core.dm_moments(4, 1.0)
    xi = z_lin ** 2 / (2 * w) * 1.01
    i_ab, chi, key, z_star = _core.dm_rate(4, 1.0, 0.9, xi, 1.0, 0.0, 0.95)
    assert z_star == 0.0 and key < 0 and key == 0.95 * i_ab - chi


@pytest.mark.parametrize("m", [4, 8])
def test_rate_falls_with_loss_and_noise(m):
    keys_t = [_core.dm_rate(m, 0.5, t, 0.01, 1.0, 0.0, 0.95)[2] for t in (1.0, 0.7, 0.5, 0.3)]
    keys_xi = [_core.dm_rate(m, 0.5, 0.5, xi, 1.0, 0.0, 0.95)[2] for xi in (0.0, 0.002, 0.005, 0.01)]
    assert keys_t == sorted(keys_t, reverse=True) and keys_t[0] > 0
    assert keys_xi == sorted(keys_xi, reverse=True) and keys_xi[0] > 0


def test_rate_below_gaussian_modulation():
    # The M-PSK correlation bound never beats a Gaussian modulation of the same variance.
    for alpha in (0.3, 0.6, 1.0):
        va, _, _, zg = _core.dm_moments(4, alpha)
        _, chi, _, _ = _core.dm_rate(4, alpha, 0.5, 0.01, 1.0, 0.0, 0.95)
        _, chi_g, _ = _core.dm_holevo(va, 0.5, 0.01, math.sqrt(0.5) * zg, INF, 0.95)
        assert chi >= chi_g


# ---- finite-size pieces -----------------------------------------------------------------------

def price_reference(w, z):
    s = mpmath.sqrt(w)
    c = s / (1 + s)
    h = -c * mpmath.log(c, 2) - (1 - c) * mpmath.log(1 - c, 2) if 0 < c < 1 else 0
    return float(s * mpmath.log(z, 2) + (1 + s) * h)


@pytest.mark.parametrize(("w", "z", "approx"), [(1e-4, 4, 0.101), (1e-6, 4, 1.34e-2),
                                                (0.3, 2, None), (1.0, 16, None)])
def test_price_values(w, z, approx):
    got = _core.dm_price(w, z)
    assert got == pytest.approx(price_reference(w, z), rel=1e-13)
    if approx is not None:
        assert got == pytest.approx(approx, rel=5e-3)


@pytest.mark.parametrize("z", [2, 4, 256])
def test_price_at_zero_weight(z):
    assert _core.dm_price(0.0, z) == 0.0


@pytest.mark.parametrize(("x", "n", "eps"), [(2.0, 100.0, 1e-3), (49.0, 1e6, 1e-10)])
def test_accept_half_width(x, n, eps):
    full = _core.dm_accept(x, n, eps)
    assert full == pytest.approx(math.sqrt(math.log(2 / eps) * 2 * x * x / n), rel=1e-15)
    assert _core.dm_accept(x, n, eps, True) * 2 == full


def gamma_ratio(nc, beta):
    return float(mpmath.factorial(nc) / mpmath.gammainc(nc + 1, beta))


@pytest.mark.parametrize(("nc", "beta", "k", "w"), [(10, 5.0, 1000.0, 0.1), (20, 12.0, 1e4, 0.01),
                                                    (6, 2.0, 500.0, 0.3)])
def test_energy_without_failures(nc, beta, k, w):
    lg, r, d = _core.dm_energy(nc, beta, k, 0.0, w)
    assert r == pytest.approx(gamma_ratio(nc, beta), rel=1e-12)
    assert d == pytest.approx(-math.log2(1 - w / r), rel=1e-13)
    assert lg == -k * d


def test_energy_inverts_through_wchoice():
    nc, beta, k, l = 10, 5.0, 1e4, 3.0
    w, r = _core.dm_wchoice(nc, beta, k, l, -30.0)
    assert 0 < w <= 1 and r == pytest.approx(gamma_ratio(nc, beta), rel=1e-12)
    lg, _, _ = _core.dm_energy(nc, beta, k, l, w)
    assert lg == pytest.approx(-30.0, abs=1e-6)
    assert lg <= -30.0 + 1e-9


FINITE_REFUSED = [
    pytest.param(lambda: _core.dm_price(0.1, 1), "alphabet must be at least 2 key symbols, got 1: "
                 "a one-symbol key map carries no key and log2|Z| would report the charge as free",
                 id="price-alphabet"),
    pytest.param(lambda: _core.dm_price(1.5, 1), "w must be in [0, 1], got 1.5", id="price-w-first"),
    pytest.param(lambda: _core.dm_accept(0.0, 1.0, 0.5), "x must be > 0, got 0", id="accept-x"),
    pytest.param(lambda: _core.dm_accept(1.0, 1.0, 1.0), "eps_at must be in (0, 1), got 1",
                 id="accept-eps"),
    pytest.param(lambda: _core.dm_energy(1, 5.0, 10.0, 1.0, 0.5), "nc must be in [2, 30] photons, got 1",
                 id="energy-nc"),
    pytest.param(lambda: _core.dm_energy(10, 1e4, 100.0, 100.0, 0.0), "w must be in (0, 1], got 0",
                 id="energy-w-before-rounds"),
    pytest.param(lambda: _core.dm_energy(10, 1e4, 100.0, 100.0, 0.5),
                 "l_t must be below k_t (got 100 >= 100): a test that tolerates every round failing "
                 "accepts every state and bounds nothing", id="rounds-before-ratio"),
    pytest.param(lambda: _core.dm_wchoice(10, 5.0, 100.0, 1.0, 0.0),
                 "target must be a finite NEGATIVE log2 eps_ET, got 0: eps_ET is a probability and "
                 "a non-negative logarithm is not one", id="target-zero"),
    pytest.param(lambda: _core.dm_wchoice(10, 5.0, 100.0, 1.0, -0.0),
                 "target must be a finite NEGATIVE log2 eps_ET, got -0: eps_ET is a probability "
                 "and a non-negative logarithm is not one", id="target-negative-zero"),
    pytest.param(lambda: _core.dm_secpar(1e-10, 1e-10, 0.0, 1e-10, 1e-10),
                 "eps_bar must be in (0, 1), got 0", id="secpar"),
    pytest.param(lambda: _core.dm_clip(0.0), "m_soft must be > 0, got 0", id="clip-m"),
    pytest.param(lambda: _core.dm_clip(1.0, -1.0), "beta must be >= 0, got -1", id="clip-beta"),
    pytest.param(lambda: _core.dm_finite(0.0, True), "n_total must be > 0, got 0", id="finite-zero"),
    pytest.param(lambda: _core.dm_length(10.0, 11.0, 0.5, 4, 0.0, 0.1, 0.1, 0.0, "relaxed"),
                 "n_key must not exceed n_total (got 11 > 10): the energy test and the acceptance "
                 "test are paid for out of the same block the key is drawn from", id="n_key"),
    pytest.param(lambda: _core.dm_length(10.0, 10.0, 2.5, 4, 0.0, 0.1, 0.1, 0.0, "relaxed"),
                 "entropy = 2.5 bits exceeds log2|Z| = 2 for a 4-symbol key map. Pass H(X|E') in "
                 "bits per kept round, not per symbol pair or in nats", id="entropy"),
    pytest.param(lambda: _core.dm_length(10.0, 10.0, 0.5, 4, 0.0, 0.1, 1.0, 0.0, "relaxed"),
                 "eps_pa must be in (0, 1), got 1", id="eps_pa"),
]


@pytest.mark.parametrize(("call", "text"), FINITE_REFUSED)
def test_finite_refusals(call, text):
    with pytest.raises(ValueError) as err:
        call()
    if "{}" in text:
        head, tail = text.split("{}")
        assert str(err.value).startswith(head) and str(err.value).endswith(tail)
    else:
        assert str(err.value) == text


def test_energy_theorem_condition_names_the_paper():
    with pytest.raises(ValueError) as err:
        _core.dm_energy(10, 5.0, 100.0, 50.0, 0.1)
    text = str(err.value)
    assert "PRX Quantum 4, 040306 (2023)" in text
    assert " Theorem 3 holds only while l_t / k_t < w / r, and here 0.5 >= " in text
    assert text.endswith("Raise w, lower l_t, or move beta_test toward the cutoff to bring r "
                         "nearer 1")


def test_ratio_overflow_is_refused():
    with pytest.raises(ValueError) as err:
        _core.dm_wchoice(10, 1e4, 100.0, 1.0, -10.0)
    text = str(err.value)
    assert text.startswith("beta_test = 10000 leaves Gamma(11, beta_test) outside f64 range at "
                           "nc = 10, so ")
    assert text.endswith(" Theorem 3's r is unrepresentable. Move beta_test down toward the cutoff")


def test_wchoice_out_of_reach():
    with pytest.raises(ValueError, match=r"^no weight in \[0, 1\] reaches log2 eps_ET = -1000 on "
                       r"10 test rounds at r = .*: the inversion wants w = .*\. Sacrifice more "
                       r"rounds or accept a larger eps_ET$"):
        _core.dm_wchoice(10, 5.0, 10.0, 0.0, -1000.0)


@pytest.mark.parametrize(("m_soft", "beta", "expect"), [(5.0, 0.0, (49.0, 2351.0)),
                                                        (1e-3, 0.0, (1.0, 1.25)),
                                                        (2.0, 1.0, (12.0, 131.0))])
def test_clip(m_soft, beta, expect):
    assert _core.dm_clip(m_soft, beta) == expect


def test_secpar_tie():
    got = _core.dm_secpar(2e-11, 2e-11, 7e-11, 1e-11, 7e-11)
    assert got == pytest.approx(1e-10, rel=1e-15)
    assert _core.dm_secpar(1e-3, 0.2, 0.1, 0.01, 0.01) == 1e-3 + (0.2 / 2 + 0.1)


@pytest.mark.parametrize("certified", [True, False])
def test_finite_is_refused(certified):
    with pytest.raises(NotImplementedError) as err:
        _core.dm_finite(1e9, certified)
    text = str(err.value)
    if certified:
        assert text.startswith("finite-key discrete modulation is refused on the CERTIFIED bound, "
                               "though all four pieces of the length ship.")
        assert text.endswith("Otherwise use dm_secure or dm_trusted and call it asymptotic")
    else:
        assert text.startswith("finite-key discrete modulation is refused on the ANALYTIC bound: "
                               "the blocker is the RECEIVER.")
        assert text.endswith("Use dm_rate and call it asymptotic")


def test_length_formula():
    n, nk, h, z, w, eb, ep, leak = 1e10, 8e9, 0.4, 4, 1e-6, 1e-10, 1e-10, 1e9
    length, raw, aep, pr = _core.dm_length(n, nk, h, z, w, eb, ep, leak, "relaxed")
    assert aep == pytest.approx(2 * math.log2(7) * math.sqrt(math.log2(2 / eb) / nk), rel=1e-15)
    assert pr == _core.dm_price(w, z)
    assert raw == pytest.approx((h - aep - pr) * nk - leak - 2 * math.log2(1 / ep), rel=1e-15)
    assert length == math.floor(raw)
    # As the block grows the length per kept round approaches the asymptotic H - Delta(w).
    big = _core.dm_length(1e16, 1e16, h, z, w, eb, ep, 0.0, "relaxed")[0]
    assert big / 1e16 == pytest.approx(h - pr, rel=1e-5)


def test_length_negative_raw_and_equal_counts():
    length, raw, _, _ = _core.dm_length(1e4, 1e4, 0.1, 4, 1e-4, 1e-10, 1e-10, 0.0, "relaxed")
    assert length == 0.0 and raw < 0


@pytest.mark.parametrize("source", ["certified", "dm_secure", "asymptotic", "dm_trusted"])
def test_length_refused_sources(source):
    with pytest.raises(NotImplementedError) as err:
        _core.dm_length(1e6, 1e6, 0.1, 4, 0.0, 0.1, 0.1, 0.0, source)
    assert str(err.value).startswith(f'source="{source}" is refused:')


@pytest.mark.parametrize("source", ["Relaxed", "", 'x"y'])
def test_length_unknown_source(source):
    with pytest.raises(ValueError) as err:
        _core.dm_length(1e6, 1e6, 0.1, 4, 0.0, 0.1, 0.1, 0.0, source)
    text = str(err.value)
    quoted = '"' + source.replace("\\", "\\\\").replace('"', '\\"') + '"'
    assert text.startswith(f'unknown source {quoted}, expected "relaxed" for a minimum taken over ')
    assert text.endswith(' Eq. (21), or "certified", "asymptotic", "dm_secure", "dm_trusted" to '
                         "read why the other set is refused")
