"""Finite-key pieces at extreme but valid input, against independent mpmath transcriptions: every
bound lands on the safe side of the exact value (a deviation, cost, width, phase error, failure
probability or weight at or above it; a quality or divergence at or below it), and where the
literal floating-point form lost its digits the value is now close to the exact one.

Each table holds inputs on which the earlier evaluation was on the unsafe side, with the value it
returned. References use a local mpmath precision (mpmath's global context is shared with other
test modules).
"""

import math

import mpmath as mp
import pytest

from ombrel import _core

SMALLEST_NORMAL = 2.2250738585072014e-308


def mpf(x):
    return mp.mpf(x)


# ---- Kato's deviation ---------------------------------------------------------------------------

def kato_exact(k, count, eps, upper):
    # Kato's optimised coefficients (Phys. Rev. Research 6, 013022 (2024), Eqs. (24)-(28)) in
    # exact arithmetic; 400 digits carry the cancellations of k up to 1e100.
    with mp.workdps(400):
        k, c, lg = mpf(k), mpf(count), mp.log(mpf(eps))
        s = mp.sqrt(k)
        d = 9 * c * (k - c) - 2 * k * lg
        v = 4 * (9 * k - 8 * lg) * d
        p = 72 * lg * c * (k - c) * s - 16 * lg * lg * k * s
        r = 9 * mp.sqrt(2) * (k - 2 * c) * mp.sqrt(-(k * k) * lg * d)
        a = 3 * (p + r) / v if upper else -3 * (p - r) / v
        g = 24 if upper else -24
        h = 18 * a * a * k - lg * (9 * k + 16 * a * a + g * a * s)
        b = mp.sqrt(h) / (3 * mp.sqrt(2 * k))
        return s * ((2 * c / k - 1) * a + b)


@pytest.mark.parametrize(("k", "count", "eps", "upper", "old"), [
    # The sum x a + b cancelled where x a < 0: 0 was returned for an expected count of about 3.
    pytest.param(1e18, 0.0, 0.1, True, 0.0, id="k1e18-count0-upper"),
    pytest.param(1e18, 1e18, 0.1, False, 0.0, id="k1e18-countk-lower"),
    pytest.param(1e15, 0.0, 0.999999, True, 0.0, id="k1e15-eps-near-1"),
    pytest.param(1e15, 0.0, 0.1, True, 3.062904595001707, id="k1e15-count0"),
    pytest.param(1e15, 1.0, 0.1, False, 1.0602362059621293, id="k1e15-count1-lower"),
    pytest.param(1e15, 1.0, 1e-300, True, 922.5233032099372, id="k1e15-count1-tiny-eps"),
    pytest.param(1e18, 1000.0, 1e-300, False, 774.8603820800781, id="k1e18-count1e3"),
    pytest.param(1e25, 1e10, 1e-100, True, 1979107.5844626417, id="k1e25-count1e10"),
    pytest.param(1e50, 1e35, 0.999999, True, 418367562815547.0, id="k1e50-count1e35"),
    pytest.param(1e9, 999999999.0, 1e-100, True, 1.4927419415981438, id="k1e9-count-k-minus-1"),
    pytest.param(1e6, 1e-9, 1e-300, False, 1.4779288903810084e-09, id="k1e6-tiny-count"),
    pytest.param(1.0, 1e-15, 0.9, False, 1.4432899320127035e-15, id="k1-tiny-count"),
])
def test_kato_deviation_is_not_below_the_exact_optimum(k, count, eps, upper, old):
    got = _core.sdp_kato(k, count, eps, upper)
    exact = kato_exact(k, count, eps, upper)
    assert old < exact * (1 - 1e-9)  # the earlier value understated the deviation
    assert got >= exact * (1 - 1e-14)
    assert got == pytest.approx(float(exact), rel=1e-12)


def test_kato_on_a_grid_is_on_the_safe_side():
    # Every direction and count fraction, k to 1e50: never more than rounding below the exact
    # optimum (the optimum is the least deviation, so a larger value is a looser valid bound).
    worst = 0.0
    for k in (1.0, 10.0, 1e3, 1e6, 1e9, 1e12, 1e15, 1e18, 1e25, 1e50):
        for frac in (0.0, 1e-12, 1e-6, 1e-3, 0.1, 0.5, 0.9, 1 - 1e-9, 1.0):
            count = float(mp.floor(k * frac)) if k * frac >= 1 or frac == 0 else k * frac
            for eps in (1e-300, 1e-10, 0.1, 0.999999):
                for upper in (True, False):
                    try:
                        got = _core.sdp_kato(k, count, eps, upper)
                    except ValueError:
                        continue  # a refusal certifies nothing and claims nothing
                    exact = kato_exact(k, count, eps, upper)
                    if exact < 1e-200:
                        assert got == 0.0 or got > 0  # the equality cases: exactly 0
                        continue
                    worst = max(worst, float((exact - got) / exact))
    assert worst <= 1e-13


# ---- postselection cost -------------------------------------------------------------------------

def cost_exact(n, x):
    with mp.workdps(60):
        n = mpf(n)
        return (mp.loggamma(n + x) - mp.loggamma(n + 1) - mp.loggamma(x)) / mp.log(2)


@pytest.mark.parametrize(("n", "x", "old"), [
    # The two long sums of logarithms nearly cancel: log2 g came out up to 2e-11 relative low.
    pytest.param(1.0, 262144, 17.999999999747303, id="n1-x2^18"),
    pytest.param(2.0, 262144, 35.00000550287882, id="n2-x2^18"),
    pytest.param(1e15, 1048576, 32790625.351093758, id="n1e15-x2^20"),
    pytest.param(1.0, 100000, 16.609640474325047, id="n1-x1e5"),
    pytest.param(100.0, 1048576, 1475.241816999694, id="n100-x2^20"),
])
def test_lift_cost_is_not_below_log2_g(n, x, old):
    exact = cost_exact(n, x)
    assert old < exact * (1 - 1e-12)
    got = _core.ps_cost(n, x)
    assert got >= exact * (1 - 1e-15)
    assert got == pytest.approx(float(exact), rel=1e-14)
    # The IID budget a target needs is stricter by at least the exact cost.
    assert _core.ps_budget(1e-10, n, x) <= math.log2(1e-10) - exact * (1 - 1e-15)
    # The cap stays at or above the cost.
    assert _core.ps_cap(n, x) >= got


def test_lift_cost_keeps_small_exact_values():
    assert _core.ps_cost(1.0, 2) == 1.0
    for n, x in ((1.0, 16), (1e9, 52), (1e15, 2340)):
        assert _core.ps_cost(n, x) == pytest.approx(float(cost_exact(n, x)), rel=1e-15)


# ---- entropic uncertainty: binned quality --------------------------------------------------------

@pytest.mark.parametrize(("dq", "dp", "old"), [
    # dq dp / (2 pi) below the normal range kept a few digits, rounded low: q came out high.
    pytest.param(1e-160, 1e-160, None, id="product-1e-320"),
    pytest.param(1e-155, 1e-155, None, id="product-1e-310"),
    pytest.param(3e-200, 1e-110, None, id="product-3e-310"),
])
def test_binned_quality_below_the_normal_range(dq, dp, old):
    with mp.workdps(50):
        exact = -mp.log(mpf(dq) * mpf(dp) / (2 * mp.pi), 2)
    got = _core.eur_binned(dq, dp)
    assert got <= exact * (1 + 1e-15)
    assert got == pytest.approx(float(exact), rel=1e-15)
    if old is not None:
        assert old > exact * (1 + 1e-9)


# ---- source flaws -------------------------------------------------------------------------------

def coin_exact(delta, y1):
    # 1 - F is of order delta^2: 700 digits resolve it down to delta = 1e-300.
    with mp.workdps(700):
        s = mp.sin(mpf(delta) / 2)
        f = mp.sqrt(1 - (s ** 2 + s ** 3) / 2)
        return min((1 - f) / 2 / mpf(y1), mpf(0.5))


@pytest.mark.parametrize(("delta", "y1", "old"), [
    # F rounds to 1 for delta below about 2e-8 and 1 - F keeps few digits above: a coin of 0
    # where the exact imbalance is 3e-6 at y1 = 1e-12.
    pytest.param(1e-8, 1e-12, 0.0, id="delta1e-8"),
    pytest.param(1e-9, 1e-12, 0.0, id="delta1e-9"),
    pytest.param(1e-20, 1e-30, 0.0, id="delta1e-20"),
    pytest.param(2e-8, 1e-3, 0.0, id="delta2e-8"),
])
def test_coin_imbalance_at_small_deviation(delta, y1, old):
    exact = coin_exact(delta, y1)
    assert old < exact
    got = _core.flaw_coin(delta, y1)
    assert got >= exact * (1 - 1e-14)
    assert got == pytest.approx(float(exact), rel=1e-13)
    # flaw_standard carries the same coin in its fourth slot.
    eta = y1 if y1 <= 1 else 1.0
    assert _core.flaw_standard(delta, eta, 0.0, 0.0, 1.0, 1.0)[3] == _core.flaw_coin(delta, eta)


def test_coin_imbalance_is_never_below_the_exact_value():
    for delta in (0.0, 1e-300, 1e-12, 3e-8, 1e-7, 1e-6, 1e-5, 1e-3, 0.1, 1.0, 3.0):
        for y1 in (1e-300, 1e-12, 1e-3, 1.0):
            exact = coin_exact(delta, y1)
            got = _core.flaw_coin(delta, y1)
            if exact < SMALLEST_NORMAL:
                assert 0 <= got <= SMALLEST_NORMAL  # the exact value is not a normal double
            else:
                assert got >= exact * (1 - 1e-14)
    assert _core.flaw_coin(0.0, 1e-300) == 0.0


def gllp_exact(e, d):
    with mp.workdps(50):
        e, d = mpf(e), mpf(d)
        if d == 0:
            return e
        v = e + 4 * d * (1 - d) * (1 - 2 * e) + 4 * (1 - 2 * d) * mp.sqrt(d * (1 - d) * e * (1 - e))
        return min(v, mpf(0.5))


@pytest.mark.parametrize(("e", "d", "old"), [
    # The product under the root underflowed and the largest term was dropped.
    pytest.param(1e-300, 1e-300, 5e-300, id="both-1e-300"),
    pytest.param(5e-324, 5e-324, 2.5e-323, id="both-subnormal"),
    pytest.param(1e-300, 5e-324, 1e-300, id="coin-subnormal"),
    pytest.param(5e-324, 1e-300, 4e-300, id="bit-error-subnormal"),
    pytest.param(1e-200, 1e-200, None, id="both-1e-200"),
])
def test_gllp_phase_error_at_tiny_rates(e, d, old):
    exact = gllp_exact(e, d)
    got = _core.flaw_gllp(e, d)
    assert got >= exact * (1 - 1e-14)
    assert got == pytest.approx(float(exact), rel=1e-13)
    if old is not None:
        assert old < exact * (1 - 1e-12)


@pytest.mark.parametrize(("n", "eps", "old"), [
    # 2 n ln(1/eps) below the normal range: 15 % low at n = 5e-324.
    pytest.param(5e-324, 0.5, 2.2227587494850775e-162, id="n-subnormal-eps-half"),
    pytest.param(5e-324, 1e-10, 1.5075483311886668e-161, id="n-subnormal"),
])
def test_azuma_width_below_the_normal_range(n, eps, old):
    with mp.workdps(50):
        exact = mp.sqrt(2 * mpf(n) * mp.log(1 / mpf(eps)))
    assert old < exact * (1 - 1e-9)
    got = _core.flaw_azuma(n, eps)
    assert got >= exact * (1 - 1e-14)


# ---- discrete modulation ------------------------------------------------------------------------

@pytest.mark.parametrize(("nc", "beta_test", "k_t", "w", "old"), [
    # l_t = 0: D = -log2(1 - w/r), which the rounded 1 - w/r overstated by 12 % at w = 1e-15.
    pytest.param(10, 5.0, 1e15, 1e-15, -1.601713251907458, id="w1e-15"),
    pytest.param(30, 20.0, 1e15, 1e-15, -1.601713251907458, id="w1e-15-nc30"),
    pytest.param(2, 1.0, 1e12, 1e-12, None, id="w1e-12"),
    pytest.param(10, 5.0, 1e9, 1e-8, None, id="w1e-8"),
])
def test_energy_test_failure_probability_at_small_weight(nc, beta_test, k_t, w, old):
    log2_eps, r, d = _core.dm_energy(nc, beta_test, k_t, 0.0, w)
    with mp.workdps(50):
        exact_d = -mp.log(1 - mpf(w) / mpf(r), 2)
        exact = -k_t * exact_d
    # A larger eps_ET is the safe side; D is the divergence it came from.
    assert log2_eps >= exact - abs(exact) * 1e-14
    assert d <= exact_d * (1 + 1e-14)
    if old is not None:
        # Where the earlier value was unsafe the new one is close to exact; elsewhere the
        # literal form is kept when it is already on the safe side (1e-8 relative at w = 1e-8).
        assert old < exact - abs(exact) * 1e-9
        assert log2_eps == pytest.approx(float(exact), rel=1e-13)
    assert log2_eps == pytest.approx(float(exact), rel=1e-6)


@pytest.mark.parametrize(("nc", "beta_test", "k_t", "target"), [
    # l_t = 0: w = r (1 - 2^(-c)), c = -target / k_t; the bisection on the rounded divergence
    # returned w 0.4 % low at k_t = 1e15.
    pytest.param(30, 0.001, 1e15, -30.0, id="k1e15-target-30"),
    pytest.param(2, 1.0, 1e15, -30.0, id="k1e15-nc2"),
    pytest.param(10, 5.0, 1e12, -1.0, id="k1e12"),
    pytest.param(10, 5.0, 1e6, -1000.0, id="k1e6"),
])
def test_weight_choice_at_large_test_counts(nc, beta_test, k_t, target):
    w, r = _core.dm_wchoice(nc, beta_test, k_t, 0.0, target)
    with mp.workdps(50):
        c = -mpf(target) / k_t
        exact = mpf(r) * -mp.expm1(-c * mp.log(2))
    # A larger w charges more for the dimension reduction: the safe side.
    assert w >= exact * (1 - 1e-13)
    assert w == pytest.approx(float(exact), rel=1e-12)


@pytest.mark.parametrize(("x", "tests", "eps_at", "psd"), [
    # x^2 below the normal range: the width was 0 (x = 1e-200) or a few digits off.
    pytest.param(1e-200, 1e6, 1e-10, False, id="x1e-200"),
    pytest.param(1e-200, 1e6, 1e-10, True, id="x1e-200-psd"),
    pytest.param(1e-160, 1e-300, 1e-300, True, id="x1e-160-psd"),
    pytest.param(1e-160, 1e-300, 1e-10, False, id="x1e-160"),
    pytest.param(1e-155, 1.0, 0.5, False, id="x1e-155"),
])
def test_acceptance_width_below_the_normal_range(x, tests, eps_at, psd):
    with mp.workdps(50):
        ln = mp.log(2 / mpf(eps_at))
        x2 = mpf(x) ** 2
        exact = mp.sqrt(ln * x2 / (2 * tests)) if psd else mp.sqrt(ln * 2 * x2 / tests)
    assert exact > SMALLEST_NORMAL
    got = _core.dm_accept(x, tests, eps_at, psd)
    assert got >= exact * (1 - 1e-14)
    assert got == pytest.approx(float(exact), rel=1e-14)


# ---- round-robin DPS security parameter ---------------------------------------------------------

@pytest.mark.parametrize(("eps2", "eps3", "s_x"), [
    # 2^-s_x underflowed beside subnormal eps2 and eps3.
    pytest.param(5e-324, 5e-324, 1100.0, id="subnormal-1100"),
    pytest.param(5e-324, 5e-324, 1060.0, id="subnormal-1060"),
    pytest.param(1e-320, 2e-321, 1070.0, id="subnormal-1070"),
])
def test_rrdps_security_parameter_below_the_normal_range(eps2, eps3, s_x):
    got = _core.rrdps_secpar(5e-324, eps2, eps3, s_x, 2000.0)
    with mp.workdps(50):
        exact = mp.sqrt(2) * mp.sqrt(mpf(eps2) + mpf(eps3) + mp.mpf(2) ** (-s_x))
    assert got >= exact * (1 - 1e-14)
    assert got == pytest.approx(float(exact), rel=1e-14)
