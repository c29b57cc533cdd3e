"""B92 and SARG04 at the edges of their inputs, against mpmath transcriptions at 60 digits (local
precision: mpmath's global context is shared with other test modules).

Each table holds inputs at which an earlier evaluation left the safe side, with the value it
returned: a phase error or error rate below the exact one, a gain, yield or rate above it, a
tolerable error rate far above its root, an inf where the exact value is finite. Every row is
checked for the side its remaining rounding falls on and for agreement with the reference.
"""

import math

import mpmath as mp
import pytest

from helpers import golden_bracket, mp_h2 as h2
from ombrel import _core

DPS = 60
BIGGEST = 1.7976931348623157e308


def mpf(x):
    return mp.mpf(x)


# ---- plain B92: the phase-error bound maximised over the lost-round split ----------------------

def phase_ref(c, L, G, e):
    """The bound's exact maximum over the split x, the inputs read as exact and no slack on the
    feasibility tests; capped into [0, 1/2] as the bound is."""
    with mp.workdps(DPS):
        c, L, G, e = mpf(c), mpf(L), mpf(G), mpf(e)
        f = 1 - c * c
        k = (1 - 2 * e) * G / (mp.sqrt(f) / 2)
        p = (G - f / 2) / c
        g = 1 - L
        l = g * g - k * k
        r = c - p
        if not k > 0 or l <= 0:
            return mpf(0.5)

        def F(x):
            A = r - x / c
            B = p + (L - x) / c
            W = g - abs(A)
            if abs(B) > W:
                return None
            K = k * k - g * g - B * B + A * A
            D = K * K - 4 * l * B * B
            z = (k * (mp.sqrt(D) if D > 0 else 0) - g * K) / (2 * l)
            if abs(B) > z:
                return None
            return (L - x) + min(max(z, abs(B)), W)

        # Where F is feasible. In B = p + (L - x)/c, with d = A - B constant, |A| + |B| <= g is
        # B in [(-g - d)/2, (g - d)/2]; |B| <= z, z being the larger root of
        # (g z + K/2)^2 = k^2 (z^2 - B^2) and never below -g K/(2 l), is 2 l |B| + g K <= 0,
        # and K = K0 + 2 d B is linear in B. Both are intervals in B, so in x = L - c (B - p).
        d = r - p - L / c
        if abs(d) > g:
            return mpf(0.5)
        K0 = k * k - g * g + d * d
        parts = []
        for sign, part in ((1, [mpf(0), mp.inf]), (-1, [-mp.inf, mpf(0)])):
            slope = 2 * l * sign + 2 * g * d  # of 2 l |B| + g K on this side of 0
            if slope > 0:
                part[1] = min(part[1], -g * K0 / slope)
            elif slope < 0:
                part[0] = max(part[0], -g * K0 / slope)
            elif g * K0 > 0:
                continue
            if part[0] <= part[1]:
                parts.append(part)
        if not parts:
            return mpf(0.5)
        b_lo = max((-g - d) / 2, min(q[0] for q in parts))
        b_hi = min((g - d) / 2, max(q[1] for q in parts))
        x_lo = max((1 - c) * L / 2, L - c * (b_hi - p))
        x_hi = min((1 + c) * L / 2, L - c * (b_lo - p))
        if x_lo > x_hi:
            return mpf(0.5)

        # F on [x_lo, x_hi]: a scan (an end that rounds just outside is read 1e-50 of the width
        # inside), then golden-section steps about every local best.
        def value(x):
            v = F(x)
            if v is None and (x == x_lo or x == x_hi):
                v = F(x + (x_hi - x_lo) * mpf(10) ** -50 * (1 if x == x_lo else -1))
            return mpf(-1) if v is None else v

        n = 160
        xs = [x_lo + (x_hi - x_lo) * i / n for i in range(n)] + [x_hi]
        vals = [value(x) for x in xs]
        best = max(vals)
        for i in range(n + 1):
            left, right = vals[max(i - 1, 0)], vals[min(i + 1, n)]
            if vals[i] < 0 or vals[i] < left or vals[i] < right:
                continue
            a, b = golden_bracket(value, xs[max(i - 1, 0)], xs[min(i + 1, n)], 120)
            best = max(best, value((a + b) / 2))
        return min(mpf(0.5), max(mpf(0), (c * p + best) / (2 * G)))


PHASES = [
    # Beyond the loss L = c the noiseless bound is 1/2: the grid of 256 splits met the feasible
    # splits (3.75e-7 wide) only at their edge, where the bound reads 0.
    pytest.param(0.5, 0.999999, 3.750000000107834e-07, 0.0, 7.401486830621542e-11,
                 id="beyond-loss-60dB"),
    # 1 - c small: the feasible splits are 4.5e-10 wide and the best grid point reads half.
    pytest.param(0.999999999, 0.9, 9.999999712180684e-11, 0.0, 2.249999573304105e-09,
                 id="overlap-near-1"),
    # c p + t cancels to 1e-10 from terms of 1e-8 whose doubles kept few digits.
    pytest.param(0.99, 1e-6, 0.009949990050000008, 0.0, 5.050502813902231e-09,
                 id="small-loss-cancels"),
    pytest.param(0.999, 0.99, 9.99506653339984e-06, 3.334978632148212e-06, 0.050348968057471924,
                 id="noisy-overlap-near-1"),
    # A noisy channel beyond the loss: 1/2 where the search read 7e-8.
    pytest.param(0.78125, 0.999, 0.00019482422281901057, 1.710943990999499e-08,
                 7.124168441267836e-08, id="noisy-beyond-loss"),
]


@pytest.mark.parametrize(("c", "loss", "gain", "e_bit", "old"), PHASES)
def test_phase_error_is_not_below_its_maximum(c, loss, gain, e_bit, old):
    want = phase_ref(c, loss, gain, e_bit)
    assert old < want * (1 - 1e-9)  # the search read the maximum from well below
    got = _core.b92_phase(c, loss, gain, e_bit)
    assert got >= want * (1 - 1e-15)
    assert got <= want * (1 + 1e-9)


@pytest.mark.parametrize(("c", "loss", "old_e_ph", "old_rate"), [
    pytest.param(0.5, 0.999999, 7.401486830621542e-11, 3.749999990366712e-07, id="60dB"),
    pytest.param(0.5, 0.999999999, 6.661338336146453e-07, 3.749945036875956e-10, id="90dB"),
])
def test_plain_has_no_key_beyond_the_loss(c, loss, old_e_ph, old_rate):
    # The noiseless bound ((1 - c)/(2c)) L/(1 - L) is 1/2 from L = c on, so no key: the earlier
    # values claimed one.
    with mp.workdps(DPS):
        closed = (1 - mpf(c)) / (2 * mpf(c)) * mpf(loss) / (1 - mpf(loss))
    assert closed > 0.5 and old_e_ph < 0.5 and old_rate > 0
    gain, e_bit, e_ph, rate = _core.b92_plain(c, loss, 0.0, 1.0)
    assert (e_bit, e_ph, rate) == (0.0, 0.5, 0.0)


@pytest.mark.parametrize("c", [0.3, 0.68125, 0.99, 0.999999])
@pytest.mark.parametrize("loss", [1e-6, 0.3, 0.9, 0.999999])
@pytest.mark.parametrize("depol", [0.0, 1e-8, 0.01])
def test_plain_phase_error_over_a_grid_is_on_the_safe_side(c, loss, depol):
    # The channel's own doubles, read as exact: the bound is never below the maximum, or below
    # the maximum at a gain 2^-50 away (the gain is itself rounded, and where the feasible splits
    # shrink to a point the maximum moves that much).
    gain, e_bit, e_ph, _ = _core.b92_plain(c, loss, depol, 1.0)
    want = phase_ref(c, loss, gain, e_bit)
    if e_ph >= want:
        return
    near = min(phase_ref(c, loss, gain * (1 + s * 2.0**-50), e_bit) for s in (-1, 1))
    assert e_ph >= near, (e_ph, want, near)


@pytest.mark.parametrize("c", [0.00625, 0.0625, 0.3, 0.68125, 0.9, 0.99375])
def test_phase_error_without_loss_stays_at_zero(c):
    # At L = 0 the splits are one point, feasible only up to the rounding of the gain: the bound
    # stays at 0 there (the closed form), not at the 1/2 of an empty set.
    gain, _ = _core.b92_channel(c, 0.0, 0.0)
    assert 0.0 <= _core.b92_phase(c, 0.0, gain, 0.0) <= 1e-11


# ---- the coherent-state receiver: rarely firing detectors ---------------------------------------

def clicks(x, dark):
    # 1 - (1 - dark) e^(-x), its first part through expm1.
    return mpf(dark) - (1 - mpf(dark)) * mp.expm1(-x)


def receiver_ref(mu, t, eta, v, dark):
    with mp.workdps(DPS):
        x = 2 * mpf(mu) * mpf(t) * mpf(eta)
        ok, bad = clicks(x * (1 + mpf(v)), dark), clicks(x * (1 - mpf(v)), dark)
        return (ok + bad) / 2, min(bad / (ok + bad), mpf(0.5))


@pytest.mark.parametrize(("mu", "t", "eta", "v", "dark", "old_fil", "old_e"), [
    # exp(-y) rounded to 1 and the wrong hypothesis never clicked: e_bit 0 for 0.01.
    pytest.param(0.5, 1e-15, 1.0, 0.98, 0.0, 9.992007221626409e-16, 0.0, id="t1e-15"),
    pytest.param(0.5, 1e-6, 1.0, 0.98, 0.0, 9.99999019757336e-07, 0.010000009686150273,
                 id="60dB"),
    pytest.param(0.1, 1e-9, 0.5, 0.9, 1e-12, 1.0099998615231698e-10, 0.054455347593288975,
                 id="90dB-dark"),
])
def test_receiver_keeps_its_small_click_probabilities(mu, t, eta, v, dark, old_fil, old_e):
    want_fil, want_e = receiver_ref(mu, t, eta, v, dark)
    assert old_e < want_e * (1 - 1e-9)
    p_fil, e_bit = _core.b92_detect(mu, t, eta, v, dark)
    assert e_bit >= want_e * (1 - 1e-14)  # an error rate never below
    assert p_fil <= want_fil * (1 + 1e-14)  # the conclusive fraction, which carries the key
    assert e_bit == pytest.approx(float(want_e), rel=1e-14)
    assert p_fil == pytest.approx(float(want_fil), rel=1e-14)


def test_reference_point_rate_at_total_loss():
    # b92_point with a supplied phase error: e_bit read 0 made the rate 12.7 % high.
    mu, t, eta, v, dark, e_ph, f_ec = 0.5, 1e-15, 1.0, 0.98, 0.0, 0.05, 1.0
    old = 7.130326757871945e-16
    p_fil, e_bit = receiver_ref(mu, t, eta, v, dark)
    with mp.workdps(DPS):
        ceiling = min(p_fil, mp.exp(-2 * (1 - mpf(t)) * mpf(mu)))
        want = max(min(p_fil * (1 - h2(e_ph) - f_ec * h2(e_bit)), ceiling), 0)
    assert old > want * (1 + 0.1)
    rate = _core.b92_point(mu, t, eta, v, dark, e_ph, f_ec, True)[3]
    assert rate <= want * (1 + 1e-13)
    assert rate == pytest.approx(float(want), rel=1e-13)


# ---- plain B92: the example channel ---------------------------------------------------------------

def channel_ref(c, loss, depol):
    with mp.workdps(DPS):
        c, p = mpf(c), mpf(depol)
        v, tau = p / 3, 1 - 4 * p / 3
        P = 2 * v + (1 - c * c) * tau / 2
        return (1 - mpf(loss)) * P, v / P


@pytest.mark.parametrize(("c", "loss", "depol", "old_gain", "old_e"), [
    # v = (1 - tau)/4 lost a small depol: e_bit 0 for 8.9e-301, and 1e-9 relatively low at 1e-9.
    pytest.param(0.5, 0.1, 1e-300, 0.3375, 0.0, id="depol1e-300"),
    pytest.param(0.5, 0.1, 1e-9, 0.33750000015000003, 8.888888880259552e-10, id="depol1e-9"),
    # 1 - c*c kept 7 digits: the gain 5e-9 relatively high.
    pytest.param(0.999999999, 0.0, 0.0, 9.999999717180685e-10, 0.0, id="overlap-near-1"),
])
def test_channel_keeps_small_noise_and_overlap_complements(c, loss, depol, old_gain, old_e):
    want_gain, want_e = channel_ref(c, loss, depol)
    assert old_e < want_e * (1 - 1e-10) or old_gain > want_gain * (1 + 1e-10)
    gain, e_bit = _core.b92_channel(c, loss, depol)
    assert e_bit >= want_e * (1 - 1e-15)
    assert gain <= want_gain * (1 + 1e-15)
    assert e_bit == pytest.approx(float(want_e), rel=1e-15)
    assert gain == pytest.approx(float(want_gain), rel=1e-15)


# ---- SARG04: the yield of an n-photon emission ----------------------------------------------------

def yield_ref(eta, dark, e_det, n):
    with mp.workdps(DPS):
        eta, dark, e_det = mpf(eta), mpf(dark), mpf(e_det)
        keep = (1 - eta) ** n  # the chance that no photon arrives
        y = dark * keep / 2 + (e_det / 2 + mpf(1) / 4) * (1 - keep)
        return y, (dark * keep / 4 + e_det * (1 - keep) / 2) / y


@pytest.mark.parametrize(("eta", "dark", "e_det", "n", "old_y", "old_e"), [
    # 1 - eta rounded before the power: the yield 11 % high.
    pytest.param(3e-16, 0.0, 0.01, 1, 8.493206138382448e-17, 0.0196078431372549, id="eta3e-16"),
    pytest.param(2e-9, 0.0, 0.033, 100000, 5.3294671928920735e-05, 0.06191369606003752,
                 id="eta2e-9-n1e5"),
    # r = 1 - eta_n kept only eta_n's rounding: the dark share of the error rate lost.
    pytest.param(0.1, 1e-6, 0.0, 1000, 0.25, 0.0, id="no-photon-1e-46"),
    pytest.param(0.97, 0.1, 0.0, 10, 0.2499999999999999, 5.551115123125785e-17,
                 id="no-photon-6e-16"),
    pytest.param(0.93, 0.1, 0.0, 10, 0.24999999999943506, 2.824740441560169e-13,
                 id="no-photon-3e-12"),
])
def test_yield_without_rounding_the_loss_first(eta, dark, e_det, n, old_y, old_e):
    want_y, want_e = yield_ref(eta, dark, e_det, n)
    assert old_y > want_y * (1 + 1e-9) or old_e < want_e * (1 - 1e-9)
    y, e = _core.sarg_yield(eta, dark, e_det, n)
    assert y <= want_y * (1 + 1e-14)  # a yield counts towards the key
    assert e >= want_e * (1 - 1e-14)
    assert y == pytest.approx(float(want_y), rel=1e-14)
    assert e == pytest.approx(float(want_e), rel=1e-12)


# ---- tolerable error rates: roots of f_ec h2(e) = 1 - cost ----------------------------------------

def tolerance_ref(target):
    # h2 rises on [0, 1/2]: bisect in ln e down to a bracket of relative width 1e-40.
    with mp.workdps(DPS):
        low, high = mp.log(mpf("1e-330")), mp.log(mpf(0.5))
        while high - low > mpf(10) ** -40:
            mid = (low + high) / 2
            if h2(mp.exp(mid)) < target:
                low = mid
            else:
                high = mid
        return mp.exp((low + high) / 2)


@pytest.mark.parametrize(("name", "cost", "f_ec", "old"), [
    # 200 halvings of [0, 1/2] (100 for RR-DPS) resolve the root to 3e-61 (4e-31) absolutely;
    # below that the bracket's middle was returned, many times the root.
    pytest.param("b92_tolerance", 0.0, 1e300, 1.5557538194652854e-61, id="b92-1e300"),
    pytest.param("b92_tolerance", 0.1, 1e100, 1.5557538194652854e-61, id="b92-1e100"),
    pytest.param("b92_tolerance", 0.2, 1e60, 1.5557538194652854e-61, id="b92-1e60"),
    pytest.param("rrdps_tolerance", 0.0, 1e300, 1.9721522630525295e-31, id="rrdps-1e300"),
    pytest.param("rrdps_tolerance", 0.2, 1e40, 1.9721522630525295e-31, id="rrdps-1e40"),
    pytest.param("rrdps_tolerance", 0.9, 1e13, None, id="rrdps-1e13"),
    pytest.param("b92_tolerance", 0.05, 1.2, None, id="b92-ordinary"),
])
def test_tolerable_error_rate_at_huge_inefficiency(name, cost, f_ec, old):
    # b92_tolerance takes a phase error, whose 1 - h2 is the cost; rrdps_tolerance the cost.
    target = (1 - (h2(cost) if name == "b92_tolerance" else mpf(cost))) / mpf(f_ec)
    want = tolerance_ref(target)
    if old is not None:
        assert old > want * 100
    got = getattr(_core, name)(cost, f_ec)
    assert abs(mpf(got) - want) <= 1e-12 * want  # on either side, the bisection's own rounding


# ---- double range: Azuma widths, one-decoy counts and error bounds --------------------------------

def test_azuma_width_at_a_tiny_block():
    # 2 ln(2/eps)/n overflowed below n of about 1e-307 where its root does not (old: inf, inf).
    n, test, eps = 1e-320, 0.1, 1e-10
    with mp.workdps(DPS):
        w = mp.sqrt(2 * mp.log(2 / mpf(eps)) / mpf(n))
        want = (w / (1 - mpf(test)), w / mpf(test))
    got = _core.b92_azuma(n, test, eps)
    assert got == pytest.approx([float(x) for x in want], rel=1e-14)


def one_decoy_ref(mu, nu, probs, counts, errors, eps):
    with mp.workdps(DPS):
        mu, nu, eps = mpf(mu), mpf(nu), mpf(eps)
        (p_mu, p_nu), (n_mu, n_nu), (m_mu, m_nu) = [[mpf(x) for x in v]
                                                    for v in (probs, counts, errors)]
        big_l = -mp.log(eps)
        t0 = mp.exp(-mu) * p_mu + mp.exp(-nu) * p_nu
        t1 = mp.exp(-nu) * p_nu * nu + mu * mp.exp(-mu) * p_mu
        dn = mp.sqrt((n_mu + n_nu) / 2 * big_l)
        dm = mp.sqrt((m_mu + m_nu) / 2 * big_l)
        n_mu_hi = (n_mu + dn) * mp.exp(mu) / p_mu
        n_nu_lo = (n_nu - dn) * mp.exp(nu) / p_nu
        s0_hi = max(2 * (m_mu + m_nu + dn), 2 * ((m_mu + dm) * mp.exp(mu) * t0 / p_mu + dn),
                    2 * ((m_nu + dm) * mp.exp(nu) * t0 / p_nu + dn))
        s0_lo = max(0, (mu * n_nu_lo - nu * n_mu_hi) * t0 / (mu - nu))
        s1_lo = max(0, t1 * mu / (nu * (mu - nu)) * (n_nu_lo - n_mu_hi * nu**2 / mu**2
                                                   - (mu**2 - nu**2) / mu**2 * s0_hi / t0))
        v1_hi = max(0, t1 * ((m_mu + dm) * mp.exp(mu) / p_mu
                             - (m_nu - dm) * mp.exp(nu) / p_nu) / (mu - nu))
        return s0_lo, s1_lo, s0_hi, v1_hi


ONE_DECOY = dict(mu=0.5, nu=0.1, probs=(0.8, 0.1), eps=1e-10)


@pytest.mark.parametrize(("counts", "errors"), [
    # n/2 L overflowed in the Hoeffding width: the vacuum ceiling inf for 6.8e154.
    pytest.param((1e308, 250.0), (160.0, 10.0), id="n_mu-1e308"),
    pytest.param((8000.0, 1e308), (160.0, 10.0), id="n_nu-1e308"),
    pytest.param((8000.0, BIGGEST), (160.0, 10.0), id="n_nu-biggest"),
])
def test_one_decoy_counts_near_the_top_of_the_range(counts, errors):
    s0_lo, s1_lo, s0_hi, _ = one_decoy_ref(counts=counts, errors=errors, **ONE_DECOY)
    got = _core.sarg_counts(counts=counts, errors=errors, **ONE_DECOY)
    assert math.isfinite(got[2]) and got[2] >= s0_hi * (1 - 1e-14)  # an upper bound
    assert got[2] == pytest.approx(float(s0_hi), rel=1e-14)
    for bound, want in zip(got[:2], (s0_lo, s1_lo)):  # lower bounds: never above, never inf
        assert bound <= want * (1 + 1e-14) and math.isfinite(bound)
        if want <= BIGGEST:
            assert bound == pytest.approx(float(want), rel=1e-14, abs=1e-300)
        else:
            assert bound == BIGGEST  # the largest double, still below the exact bound


@pytest.mark.parametrize(("errors", "old"), [
    # The width's product overflowed (inf) and so did m_mu+ where the bound itself fits.
    pytest.param((1e308, 10.0), math.inf, id="m_mu-1e308"),
    # inf - inf: the exact bound is 0.
    pytest.param((160.0, 1e308), math.inf, id="m_nu-1e308"),
    pytest.param((160.0, 10.0), None, id="ordinary"),
])
def test_one_decoy_error_bound_near_the_top_of_the_range(errors, old):
    want = one_decoy_ref(counts=(1.0, 1.0), errors=errors, **ONE_DECOY)[3]
    assert want <= BIGGEST and (old is None or old != want)
    got = _core.sarg_errors(errors=errors, **ONE_DECOY)
    assert got >= want * (1 - 1e-14)  # an upper bound
    assert got == pytest.approx(float(want), rel=1e-13, abs=1e-300)
