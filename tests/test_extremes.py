"""Extreme but valid input across the security-parameter families: NaN never comes out of an
accepted input, and a finite limit is returned where one exists, else a clear refusal.

ln(c/eps) and log2(c/eps) overflow once c/eps does (2/eps at eps = 1e-308, 1/eps at a subnormal
eps): the modules keep the literal quotient wherever it is finite, so ordinary values keep their
bits, and take ln c - ln eps beyond. References are mpmath at 50 digits or more (local precision:
mpmath's global context is shared with other test modules).
"""

import math

import mpmath as mp
import pytest

from helpers import INF, NAN
from ombrel import _core

TINY = 5e-324
SMALLEST_NORMAL = 2.2250738585072014e-308
BIGGEST = 1.7976931348623157e308
C_DPS = 3 + math.sqrt(5)


def dps_args(n_em=1e12, eta=0.1, mu=1e-3, t=0.5, eps=1e-10, kato=True):
    _, n_code, n_samp = _core.dps_counts(n_em, eta, mu, t)
    q1, q2, q3 = _core.dps_source(mu)
    return dict(n_em=n_em, n_code=n_code, n_samp=n_samp, e_bit=0.01, q1=q1, q2=q2, q3=q3, t=t,
                eps1=eps, eps2=eps, kato=kato)


CV_POINT = dict(va=4.0, t=0.5, xi=0.01, eta=0.6, vel=0.01, beta=0.95, hom=False, trusted=True)

# Each function that forms ln(c/eps) or log2(c/eps) for a security parameter, or that this
# module's regressions touch, at an ordinary point.
CASES = {
    "b92_azuma": dict(n_total=1e6, test=0.1, eps=1e-10),
    "sdp_sample": dict(expect=100.0, n_z=1e6, eps=1e-10),
    "sdp_length": dict(n_z=1e6, e_z=0.01, phase=0.05, f_ec=1.16, eps_sec=1e-10, eps_cor=1e-15),
    "decoy_counts": dict(mu=0.5, nu1=0.1, nu2=0.0, probs=(0.8, 0.1, 0.1),
                         counts=(8000.0, 250.0, 20.0), eps=1e-10),
    "decoy_errors": dict(mu=0.5, nu1=0.1, nu2=0.0, probs=(0.8, 0.1, 0.1),
                         errors=(160.0, 10.0, 10.0), eps=1e-10),
    "bb84_length": dict(s0=100.0, s1=5000.0, phi=0.05, n_key=10000.0, e_key=0.02, f_ec=1.16,
                        eps_sec=1e-10, eps_cor=1e-15),
    "dm_accept": dict(x=49.0, tests=1e6, eps_at=1e-10, psd=False),
    "dm_length": dict(n_total=1e10, n_key=1e9, entropy=0.5, alphabet=4, w=1e-6, eps_bar=1e-10,
                      eps_pa=1e-10, leak=1e8, source="relaxed"),
    "dm_clip": dict(m_soft=5.0, beta=0.5),
    "dm_info": dict(m=4, alpha=1.5, t=0.5, xi=0.01),
    "eur_serfling": dict(n=1e6, k=1e5, eps_s=1e-10),
    "eur_length": dict(n=1e6, k=1e5, q=1.0, q_tol=0.01, leak=1e5, eps_s=1e-10, eps_c=1e-10),
    "flaw_azuma": dict(n=1e6, eps=1e-10),
    "flaw_length": dict(m0=0.0, m1=1000.0, e_ph=0.1, leak_ec=0.0, eps_s=0.1, eps_c=0.1,
                        eps_est=0.001),
    "flaw_errors": dict(delta=0.3, pz=0.6, counts=[400.0, 420.0, 300.0, 380.0, 390.0, 700.0],
                        n1=1e5, eps_ph=1e-10),
    "flaw_finite": dict(delta=0.3, eta=0.1, dark=1e-6, tilt=0.1, pz=0.8, n_emit=1e10, f_ec=1.16,
                        eps_s=1e-5, eps_c=1e-10, eps_ph=1e-11),
    "cv_finite": dict(CV_POINT, n_total=1e12, pe_fraction=0.5, eps_pe=1e-10, eps_smooth=1e-10,
                      eps_pa=1e-10),
    "cv_general": dict(CV_POINT, n_total=1e12, pe_fraction=0.5, eps_target=1e-10, k_test=1e9,
                       d_a=5.0, d_b=5.0),
    "mdi_deviate": dict(x=500.0, n=1e4, eps=1e-10),
    "mdi_phase": dict(n1=1e4, nbar=1e3, efault=10.0, eps=1e-10),
    "mdi_length": dict(n0=0.0, n1=1000.0, phi=0.05, n_key=1000.0, e_key=0.01, f_ec=1.1,
                       eps_sec=1e-10, eps_cor=1e-15),
    "mdi_gain": dict(yield_11=0.05, mu_a=0.5, mu_b=0.5),
    "pairing_length": dict(s0=1e6, s11=5e6, phi=0.05, n_z=1e7, e_z=0.01, f_ec=1.1,
                           eps_sec=1e-10, eps_cor=1e-15),
    "pair_secpar": dict(m=1e6, k=6e4, nu=0.02, delta=0.02, cbar=0.5, leak=1.5e5, t=40.0,
                        ell=1e5),
    "pair_length": dict(m=1e6, k=6e4, nu=0.02, delta=0.02, cbar=0.5, leak=1.5e5, t=40.0,
                        eps_pa=1e-10),
    "cvmdi_finite": dict(va=10.0, ta=0.8, tb=0.7, vq=0.02, vp=0.03, beta=0.95, n_total=1e10,
                         pe_fraction=0.5, conf=6.5, eps_smooth=1e-10, eps_pa=1e-10,
                         attack="gaussian"),
    "rrdps_above": dict(n=1e6, p=1e-3, eps=1e-10),
    "rrdps_tagged": dict(n_double=10.0, p_two=1e-3, eps=1e-10),
    "rrdps_split": dict(d=1e-10),
    "sarg_length": dict(s0=1e4, s1=1e5, v1=1e3, n_key=1e6, e_key=0.02, f_ec=1.1, eps_sec=1e-10,
                        eps_cor=1e-12),
    "sixstate_width": dict(m=1e6, eps=1e-10),
    "sixstate_length": dict(n=1e6, m_test=1e5, e_key=0.02, e_test=0.02, f_ec=1.1, eps=1e-10,
                            eps_ec=1e-11),
    "sixstate_finite": dict(n_total=1e8, bias=0.8, e_key=0.02, e_test=0.02, f_ec=1.1, eps=1e-10,
                            eps_ec=1e-11, source="single"),
    "dps_kato": dict(n=1e6, m=100.0, eps=1e-9),
    "dps_source": dict(mu=0.01),
    "dps_counts": dict(n_em=1e9, eta=0.9, mu=0.01, t=0.02),
    "dps_phase": dps_args(),
    "dps_finite": dict(dps_args(), zeta=30.0, zeta_ec=30.0, f_ec=1.16, detector="pnr"),
}

# The documented bounds and the edges of the double range.
EXTREMES = [0.0, -0.0, TINY, 1e-320, 1e-310, 1e-308, SMALLEST_NORMAL, 1e-300, 1e-200, 1e-162,
            1e-155, 1e-100, 1e-20, 0.5, 1 - 2**-53, 1.0, 1 + 2**-52, 2.0, 1e10, 1e100, 1e154,
            1e200, 1e303, 1e308, BIGGEST, INF, -INF, NAN]


def floats(x):
    if isinstance(x, (tuple, list)):
        for y in x:
            yield from floats(y)
    elif isinstance(x, float):
        yield x


def call(name, **change):
    return getattr(_core, name)(**{**CASES[name], **change})


def scalar_params(name):
    return [p for p, v in CASES[name].items() if type(v) is float]


def eps_params(name):
    return [p for p in scalar_params(name) if p.startswith("eps") or (name, p) in EPS_LIKE]


# Security parameters under other names. (rrdps_split's d is not one here: its s_x =
# log2(24/d^2) is inf once d^2/24 passes 1/DBL_MAX, which rrdps_finite refuses by name.)
EPS_LIKE = set()


@pytest.mark.parametrize("name", sorted(CASES))
def test_accepted_input_never_yields_nan(name):
    # Every scalar argument in turn over the extremes; the rest at an ordinary point. A refusal
    # is a ValueError with a message; an accepted input returns no NaN, and no inf where the
    # argument is a security parameter (every such value has a finite limit).
    call(name)
    for param in scalar_params(name):
        for value in EXTREMES:
            try:
                out = call(name, **{param: value})
            except ValueError as err:
                assert str(err), (name, param, value)
                continue
            got = list(floats(out))
            assert not any(math.isnan(x) for x in got), (name, param, value, out)
            if param in eps_params(name):
                assert all(math.isfinite(x) for x in got), (name, param, value, out)


def test_every_family_member_has_a_security_parameter_row():
    # The grep-found family: each function forming c/eps is in the table with its parameter.
    named = {n for n in CASES if eps_params(n)}
    assert {"b92_azuma", "sdp_sample", "sdp_length", "decoy_counts", "decoy_errors",
            "bb84_length", "dm_accept", "dm_length", "eur_serfling", "eur_length", "flaw_azuma",
            "flaw_length", "cv_finite", "cv_general", "mdi_deviate", "mdi_phase", "mdi_length",
            "pairing_length", "pair_length", "cvmdi_finite", "rrdps_above", "rrdps_tagged",
            "sarg_length", "sixstate_width", "sixstate_length",
            "sixstate_finite", "dps_phase"} <= named


# ---- ln(c/eps): the limit through the overflow ---------------------------------------------------

def mp_ln(c, eps):
    with mp.workdps(50):
        return mp.log(mp.mpf(c) / mp.mpf(eps))


WIDTHS = [
    # (function, arguments, reference from ln(c/eps))
    pytest.param("b92_azuma", (0.9, 0.2),
                 lambda eps: (mp.sqrt(2 * mp_ln(2, eps) / 0.9) / 0.8,
                              mp.sqrt(2 * mp_ln(2, eps) / 0.9) / 0.2), id="b92_azuma"),
    pytest.param("flaw_azuma", (1e6,), lambda eps: mp.sqrt(2e6 * mp_ln(1, eps)), id="flaw_azuma"),
    pytest.param("sixstate_width", (1e6,),
                 lambda eps: mp.sqrt((2 * mp.log(1 + mp.mpf(1e6)) + 2 * mp_ln(1, eps)) / 1e6),
                 id="sixstate_width"),
    pytest.param("sdp_sample", (100.0, 1e6),
                 lambda eps: 100 + mp.sqrt(mp_ln(1, eps) * mp.mpf(0.5) / 1e6), id="sdp_sample"),
    pytest.param("dm_accept", (49.0, 1e6),
                 lambda eps: mp.sqrt(mp_ln(2, eps) * 2 * 49**2 / mp.mpf(1e6)), id="dm_accept"),
    pytest.param("eur_serfling", (1e6, 1e5),
                 lambda eps: mp.sqrt(mp_ln(4, eps) * (mp.mpf(1e5 + 1) / 1e5)
                                     * (mp.mpf(1.1e6) / mp.mpf(1e11))), id="eur_serfling"),
]


@pytest.mark.parametrize(("name", "args", "ref"), WIDTHS)
@pytest.mark.parametrize("eps", [1e-10, 1e-300, SMALLEST_NORMAL, 1e-308, 1e-310, TINY])
def test_widths_through_the_overflow(name, args, ref, eps):
    # Regression: b92_azuma(0.9, 0.2, 1e-308) gave (inf, inf) where the truth is
    # (49.65, 198.59); the 1/eps forms were inf at a subnormal eps.
    got = getattr(_core, name)(*args, eps)
    want = ref(eps)
    want = [float(w) for w in want] if isinstance(want, tuple) else float(want)
    assert got == pytest.approx(want, rel=1e-14)


def test_b92_azuma_reproducer():
    assert _core.b92_azuma(0.9, 0.2, 1e-308) == pytest.approx((49.65, 198.59), abs=5e-3)


def test_ordinary_values_keep_their_bits():
    # Where c/eps is finite the literal form is kept: the same operations in Python give the
    # same doubles.
    for eps in (0.5, 1e-10, 1e-300, 2e-308):
        w = math.sqrt(2.0 * math.log(2.0 / eps) / 1e6)
        assert _core.b92_azuma(1e6, 0.1, eps) == (w / (1.0 - 0.1), w / 0.1)
        v = math.log(1 / eps) * (1e6 + 1e6)
        assert _core.flaw_azuma(1e6, eps) == math.sqrt(v)


LENGTHS = [
    # (function, arguments with EPS in the security parameter, penalty in bits from mpmath)
    pytest.param("bb84_length", dict(eps_sec=None), lambda e: 6 * mp.log(21 / e, 2)
                 + mp.log(2 / mp.mpf(1e-15), 2), id="bb84_length"),
    pytest.param("sdp_length", dict(eps_cor=None), lambda e: 2 * mp.log(5 / mp.mpf(1e-10), 2)
                 + mp.log(2 / e, 2), id="sdp_length"),
    pytest.param("mdi_length", dict(eps_cor=None), lambda e: mp.log(8 / e, 2)
                 + 2 * mp.log(2 / (mp.mpf(1e-10) / 18) ** 2, 2)
                 + 2 * mp.log(1 / (2 * mp.mpf(1e-10) / 18), 2), id="mdi_length"),
    pytest.param("pairing_length", dict(eps_cor=None), None, id="pairing_length"),
    pytest.param("sarg_length", dict(eps_sec=None), None, id="sarg_length"),
]


@pytest.mark.parametrize(("name", "which", "penalty"), LENGTHS)
def test_lengths_stay_finite_and_fall_with_eps(name, which, penalty):
    # The key length charges log2(c/eps): finite for every accepted eps and never rising as eps
    # falls through the overflow of c/eps.
    (param,) = which
    base = dict(CASES[name], s1=1e12, n_key=2e12) if name == "bb84_length" else CASES[name]
    lengths = []
    for eps in (1e-10, 1e-300, SMALLEST_NORMAL, 1e-308, 1e-315, TINY):
        got = getattr(_core, name)(**{**base, param: eps})
        assert math.isfinite(got)
        lengths.append(got)
    assert all(b <= a for a, b in zip(lengths, lengths[1:]))
    if penalty is not None:
        # The penalty difference between two eps is exact in the logarithms.
        a = getattr(_core, name)(**{**base, param: 1e-10})
        b = getattr(_core, name)(**{**base, param: TINY})
        with mp.workdps(50):
            want = float(penalty(mp.mpf(TINY)) - penalty(mp.mpf(1e-10)))
        if a > 0 and b > 0:
            assert a - b == pytest.approx(want, abs=2)


def test_eur_length_with_underflowing_eps_product():
    # eps_s^2 eps_c underflows to 0 at eps_s = 1e-200, and log2(2/0) was inf.
    base = dict(n=1e6, k=1e5, q=1.0, q_tol=0.01, leak=0.0, eps_c=1e-10)
    got = _core.eur_length(**base, eps_s=1e-120)
    with mp.workdps(50):
        mu = mp.sqrt(mp.log(4 / mp.mpf(1e-120)) * (mp.mpf(1e5 + 1) / 1e5)
                     * (mp.mpf(1.1e6) / mp.mpf(1e11)))
    assert float(mu) == pytest.approx(_core.eur_serfling(1e6, 1e5, 1e-120), rel=1e-14)
    pa = _core.eur_length(**base, eps_s=1e-120) - _core.eur_length(**base, eps_s=1e-100)
    assert math.isfinite(got) and pa < 0


@pytest.mark.parametrize("d", [1e-300, 1e-309, TINY])
def test_rrdps_split_hash_bits_below_the_overflow(d):
    # s_z = log2(2/d) was inf below d = 1.1e-308.
    got = _core.rrdps_split(d)
    with mp.workdps(50):
        assert got[4] == pytest.approx(float(mp.log(2 / mp.mpf(d), 2)), rel=1e-15)


# ---- the listed reproducers ------------------------------------------------------------------------

def test_flaw_errors_at_the_smallest_pz():
    # Regression: pz = 5e-324 made q = pz^2/4 and dz = pz (1 - pz)/2 both 0 and the bound 0/0 =
    # NaN. As pz -> 0 the coefficient terms vanish (q/dz = pz/(2 (1 - pz))) and the bound tends
    # to the two Azuma widths 2 g.
    g = _core.flaw_azuma(1e6, 1e-10 * 0.125)
    for pz in (TINY, 1e-320, 1e-300, 1e-200):
        got = _core.flaw_errors(0.05, pz, [1e6] * 6, 1e6, 1e-10)
        assert got == pytest.approx(2 * g, rel=1e-12)


CLIP_REFUSED = ("m_soft = {} and beta = {} put the clipped observables' norm U^2 - 3U + 1 "
                "(U = m_soft^2 + (m_soft + beta)^2 = {}) beyond the largest double")


@pytest.mark.parametrize("m_soft", [1e77, 1e154, BIGGEST])
def test_dm_clip_refuses_norms_beyond_the_double_range(m_soft):
    # Regression: dm_clip(1e77) returned x_n2 = inf and dm_clip(1e154) NaN; U^2 - 3U + 1 has no
    # finite value there.
    with pytest.raises(ValueError, match=r"^m_soft = .* beyond the largest double: no finite "
                                         r"infinity norm bounds them; lower the soft limit$"):
        _core.dm_clip(m_soft)


def test_dm_clip_below_the_overflow():
    with mp.workdps(40):
        u = 2 * mp.mpf(1e76) ** 2
        want = (float(u - 1), float(u * u - 3 * u + 1))
    assert _core.dm_clip(1e76) == pytest.approx(want, rel=1e-15)


def test_pair_secpar_at_a_large_block():
    # Regression: (m - k) k^2 and m (k + 1) both overflowed at m = 1e303 and eps_pe was inf/inf.
    got = _core.pair_secpar(1e303, 1e6, 0.01, 0.02, 0.3, 0.7, 0.02, 10)
    with mp.workdps(50):
        m, k, nu = mp.mpf(1e303), mp.mpf(1e6), mp.mpf(0.01)
        eps_pe = 2 * mp.exp(-nu * nu * (m - k) * k * k / (m * (k + 1)))
    assert got[0] == pytest.approx(float(eps_pe), rel=1e-12)
    assert all(math.isfinite(x) for x in got)
    assert got[3] == (got[0] + got[1]) + got[2]


def test_pair_finite_at_a_large_block_finds_a_split():
    length, rate, k, nu, t = _core.pair_finite(1e200, 0.02, 1.1, 0.5, 1e-10, "deterministic")
    assert math.isfinite(length) and length > 0 and 0 < k < 1e200


def kato_mp(n, m, eps):
    with mp.workdps(400):
        n, m = mp.mpf(n), mp.mpf(m)
        big_l, r = mp.log(mp.mpf(eps)), mp.sqrt(n)
        d = 9 * m * (n - m) - 2 * n * big_l
        a = ((27 * mp.sqrt(2) * (n - 2 * m) * mp.sqrt(-n * n * big_l * d)
              + (-48 * n * r * big_l**2 + 216 * r * m * (n - m) * big_l))
             / (4 * (9 * n - 8 * big_l) * d))
        a = max(a, -r / 2)
        b = mp.sqrt(18 * a * a * n - (24 * a * r + 16 * a * a + 9 * n) * big_l) / (3 * mp.sqrt(2 * n))
        return a, b


@pytest.mark.parametrize(("n", "m"), [(1e102, 0.05), (1e200, 1e3), (1e303, 0.0), (BIGGEST, 1e300),
                                      (1e308, 4e307), (1e6, 100.0)])
def test_dps_kato_at_large_n(n, m):
    # Regression: dps_kato(1e102, 0.05, 1e-9) was (inf, inf): n^2 L D overflowed.
    a, b = kato_mp(n, m, 1e-9)
    got = _core.dps_kato(n, m, 1e-9)
    assert got == pytest.approx((float(a), float(b)), rel=1e-13)


def test_dps_source_and_counts_at_the_largest_mean():
    # Regression: (1.0, nan, nan) and (nan, nan, nan). Every Poisson tail tends to 1 as the mean
    # grows, and x e^-x to 0.
    assert _core.dps_source(1e308) == (1.0, 1.0, 1.0)
    assert _core.dps_source(BIGGEST) == (1.0, 1.0, 1.0)
    assert _core.dps_source(1e300) == (1.0, 1.0, 1.0)
    assert _core.dps_counts(1e9, 0.9, 1e308, 0.02) == (0.0, 0.0, 0.0)
    assert _core.dps_counts(BIGGEST, 1.0, BIGGEST, 0.5) == (0.0, 0.0, 0.0)


def phase_mp(args):
    """Theorem 3, Eq. (42) of Phys. Rev. Research 5, 023132 (2023) with Kato's coefficients from
    the module (checked above) and b - a from b^2 - a^2 = -L (1 + 4a/(3 sqrt n))^2 / 2."""
    with mp.workdps(60):
        n_em, t, e_bit = (mp.mpf(args[k]) for k in ("n_em", "t", "e_bit"))
        n_code, n_samp = mp.mpf(args["n_code"]), mp.mpf(args["n_samp"])
        l2 = mp.log(mp.mpf(args["eps2"]))
        l1 = mp.log(mp.mpf(args["eps1"]))

        def upper(q):
            x = t * mp.mpf(q) * n_em
            return x + (mp.sqrt(l2 * l2 - 8 * x * l2) - l2) / 2

        m1, m2, m3 = upper(args["q1"]), upper(args["q2"]), upper(args["q3"])
        n_det = n_code + n_samp
        delta = mp.sqrt(2 * n_det * -l1)
        cap = mp.floor((n_det - 1) / 2)
        m = max(min(m3, cap), 0)
        a, b = (mp.mpf(x) for x in _core.dps_kato(float(n_det), float(m), args["eps1"]))
        r = mp.sqrt(n_det)
        gap = -l1 * (1 + 4 * a / (3 * r)) ** 2 / 2 / (a + b)
        s3 = m3 * (1 + 2 * a / r) + gap * r
        kappa = max(C_DPS / (1 - t) + 1, 1 / t + C_DPS + 1)
        return float(C_DPS * mp.sqrt(s3 * (m1 + delta)) + (m2 + C_DPS * t * e_bit * n_samp / (1 - t))
                     + t * mp.sqrt(2 * n_det * kappa**2 * -l1))


@pytest.mark.parametrize("n_code", [1e16, 1e18, 1e20, 1e100, 1e303])
def test_dps_phase_kato_gap_at_large_blocks(n_code):
    # Regression: Kato's b - a cancels when the prediction m is far below n: at 1e20 it rounded
    # to 0 (understating the phase errors), and at 1e303 to a negative value (NaN).
    args = dict(dps_args(), n_code=n_code)
    got = _core.dps_phase(**args)
    assert math.isfinite(got)
    assert got == pytest.approx(phase_mp(args), rel=1e-10)


def test_dps_phase_ordinary_blocks_unchanged():
    # At 1e12 the literal gap keeps its digits and is used as before.
    args = dps_args()
    assert _core.dps_phase(**args) == pytest.approx(phase_mp(args), rel=1e-9)


@pytest.mark.parametrize(("mu_a", "mu_b"), [(2.0, 1e308), (1e308, 2.0), (1e308, 1e308),
                                            (BIGGEST, BIGGEST), (0.0, 1e308), (1e200, 1e200)])
def test_mdi_gain_at_large_intensities(mu_a, mu_b):
    # Regression: mdi_gain(0.05, 2, 1e308) was 0 * inf = NaN; e^-(a + b) a b -> 0.
    assert _core.mdi_gain(0.05, mu_a, mu_b) == 0.0


def test_mdi_gain_ordinary_values_unchanged():
    assert _core.mdi_gain(0.05, 0.5, 0.3) == math.exp(-0.5 - 0.3) * (0.5 * 0.3) * 0.05


@pytest.mark.parametrize("xi", [1e300, 1e308, BIGGEST])
def test_dm_info_with_overwhelming_noise(xi):
    # Regression: dm_info(4, 1.5, 1, 1e308) gave exact = NaN (2c overflowed in the quadrature's
    # scale). With this much noise the information is 0 up to the quadrature's rounding.
    exact, gauss = _core.dm_info(4, 1.5, 1.0, xi)
    assert math.isfinite(exact) and abs(exact) < 1e-12
    assert gauss == 0.0
