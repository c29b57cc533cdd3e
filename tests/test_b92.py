"""b92: plain single-photon B92 (b92_usd, b92_rate, b92_channel, b92_phase, b92_plain,
b92_limit, b92_tolerance, b92_finite), the strong-reference receiver (b92_window, b92_monitor,
b92_derived, b92_strong, b92_azuma) and the coherent-state receiver (b92_detect, b92_ceiling,
b92_optimum, b92_overlap, b92_point).

Independent references: the example channel is rebuilt from qubit density matrices and Bob's two
projective measurements in NumPy; the reference's window weight is SciPy's Poisson law; the
coherent-state receiver is rebuilt from the photon number left after an imperfect displacement;
the search for the ceiling's optimum is rerun in 250-digit arithmetic; roots are found with
SciPy's brentq.
"""

import math

import mpmath
import numpy as np
import pytest
from scipy.optimize import brentq
from scipy.stats import poisson

from helpers import INF, NAN, golden_bracket, raises
from ombrel import _core


def h2(x):
    if x <= 0 or x >= 1:
        return 0.0
    return -x * math.log2(x) - (1 - x) * math.log2(1 - x)


# ---- independent models ----------------------------------------------------------------------

PAULI = [np.array([[0, 1], [1, 0]], complex), np.array([[0, -1j], [1j, 0]]),
         np.array([[1, 0], [0, -1]], complex)]


def b92_states(c):
    """Alice's two states with overlap <phi0|phi1> = beta^2 - alpha^2 = c."""
    a, b = math.sqrt((1 - c) / 2), math.sqrt((1 + c) / 2)
    return np.array([a, b], complex), np.array([-a, b], complex)


def example_channel(c, loss, depol):
    """(gain, e_bit) of plain B92 through rho -> L|V><V| + (1-L)[(1-p) rho + p/3 sum s rho s]:
    Bob picks one of two projective measurements at random and keeps the outcome orthogonal to
    one of Alice's states (it rules that state out)."""
    phi = b92_states(c)
    perp = [np.array([-np.conj(v[1]), np.conj(v[0])]) for v in phi]  # perp[j] _|_ phi[j]
    conclusive = err = 0.0
    for sent in (0, 1):
        rho = np.outer(phi[sent], phi[sent].conj())
        out = (1 - depol) * rho + depol / 3 * sum(s @ rho @ s for s in PAULI)
        for ruled_out in (0, 1):  # each measurement with probability 1/2
            p = 0.5 * float(np.real(perp[ruled_out].conj() @ out @ perp[ruled_out]))
            conclusive += 0.5 * p
            if ruled_out == sent:
                err += 0.5 * p
    return (1 - loss) * conclusive, err / conclusive


def receiver(mu, t, eta, v, dark):
    """(p_fil, e_bit) of a displaced threshold detector: the received amplitude sqrt(mu t eta)
    meets Bob's local oscillator of the same size with visibility v, leaving mean photon numbers
    s (1 + 1 + 2v) when the hypothesis is wrong about the sign and s (1 + 1 - 2v) when right."""
    s = mu * t * eta
    ok = 1 - (1 - dark) * math.exp(-s * (2 + 2 * v))
    bad = 1 - (1 - dark) * math.exp(-s * (2 - 2 * v))
    return (ok + bad) / 2, bad / (ok + bad)


# ---- validation --------------------------------------------------------------------------------

FEC = ("f_ec must be >= 1, got 0.5: an error-correction inefficiency multiplying h2(e), 1 being "
       "the Shannon limit. The reconciliation efficiency beta in [0, 1] multiplying I_AB is its "
       "reciprocal")
STRONG = dict(kappa=10 ** -0.92, mu=1e5, t=10 ** -0.21, eta=0.045, noise=1.7e-6, width=3.2)
OPTICS = dict(mu=0.5, t=0.5, eta=0.5, visibility=0.98, dark=1e-6)
BS1 = ("the strong reference carries mu = 0.1 against a signal of kappa = 0.1, so BS1's "
       "reflectivity R = kappa/mu is not below 1: pass mu >> kappa")

BAD = [
    pytest.param(_core.b92_usd, dict(overlap=1.2), "overlap must be in [0, 1], got 1.2",
                 id="usd"),
    pytest.param(_core.b92_rate, dict(p_fil=NAN, e_bit=0.6, e_ph=0, f_ec=1),
                 "p_fil must be in [0, 1], got NaN", id="rate-p_fil-first"),
    pytest.param(_core.b92_rate, dict(p_fil=0.1, e_bit=0.6, e_ph=0.7, f_ec=1),
                 "e_bit must be in [0, 1/2], got 0.6", id="rate-e_bit"),
    pytest.param(_core.b92_rate, dict(p_fil=0.1, e_bit=0.1, e_ph=0.1, f_ec=0.5), FEC,
                 id="rate-fec"),
    pytest.param(_core.b92_channel, dict(overlap=1.0, loss=1.0, depol=0),
                 "overlap must be in (0, 1), got 1", id="channel-overlap"),
    pytest.param(_core.b92_channel, dict(overlap=0.5, loss=1.0, depol=2),
                 "loss must be in [0, 1), got 1", id="channel-loss"),
    pytest.param(_core.b92_channel, dict(overlap=0.5, loss=0.1, depol=-0.0001),
                 "depol must be in [0, 1], got -0.0001", id="channel-depol"),
    pytest.param(_core.b92_phase, dict(overlap=0.0, loss=0.1, gain=0.1, e_bit=0),
                 "overlap must be in (0, 1), got 0", id="phase-overlap"),
    pytest.param(_core.b92_phase, dict(overlap=0.5, loss=0.1, gain=0.0, e_bit=0.7),
                 "gain must be in (0, 1], got 0", id="phase-gain"),
    pytest.param(_core.b92_phase, dict(overlap=0.5, loss=0.1, gain=0.1, e_bit=0.51),
                 "e_bit must be in [0, 1/2], got 0.51", id="phase-e_bit"),
    pytest.param(_core.b92_plain, dict(overlap=0.5, loss=0.1, depol=0.1, f_ec=INF),
                 "f_ec must be >= 1, got inf" + FEC[len("f_ec must be >= 1, got 0.5"):],
                 id="plain-fec"),
    pytest.param(_core.b92_limit, dict(loss=-0.0, f_ec=0.5), FEC, id="limit-fec"),
    pytest.param(_core.b92_limit, dict(loss=NAN, f_ec=0.5), "loss must be in [0, 1), got NaN",
                 id="limit-loss"),
    pytest.param(_core.b92_tolerance, dict(e_ph=-0.1, f_ec=0.5),
                 "e_ph must be in [0, 1/2], got -0.1", id="tolerance"),
    pytest.param(_core.b92_finite, dict(n_total=-1, reference=False),
                 "n_total must be > 0, got -1", id="finite-n-before-refusal"),
    # the strong-reference checks, in order, before any window is computed
    pytest.param(_core.b92_strong, {**STRONG, "mu": 0.0, "f_ec": 0.5}, "mu must be > 0, got 0",
                 id="strong-mu"),
    pytest.param(_core.b92_window, dict(kappa=0.1, mu=1, t=1, eta=1, width=0),
                 "width must be > 0, got 0", id="window-width"),
    pytest.param(_core.b92_monitor, {**STRONG, "eta": 1.5, "noise": 2},
                 "eta must be in (0, 1], got 1.5", id="monitor-eta"),
    pytest.param(_core.b92_derived, {**STRONG, "noise": 2, "width": -1},
                 "noise must be in [0, 1], got 2", id="derived-noise"),
    pytest.param(_core.b92_strong, {**STRONG, "kappa": 0.1, "mu": 0.1, "f_ec": 0.5}, BS1,
                 id="strong-bs1-before-fec"),
    pytest.param(_core.b92_window, dict(kappa=0.1, mu=0.1, t=1, eta=1, width=3.2), BS1,
                 id="window-bs1"),
    pytest.param(_core.b92_azuma, dict(n_total=0, test=0, eps=0), "n_total must be > 0, got 0",
                 id="azuma-n"),
    pytest.param(_core.b92_azuma, dict(n_total=10, test=1, eps=0),
                 "test must be in (0, 1), got 1", id="azuma-test"),
    pytest.param(_core.b92_azuma, dict(n_total=10, test=0.5, eps=1),
                 "eps must be in (0, 1), got 1", id="azuma-eps"),
    # the coherent-state receiver
    pytest.param(_core.b92_detect, {**OPTICS, "dark": 1.0}, "dark must be in [0, 1), got 1",
                 id="detect-dark"),
    pytest.param(_core.b92_ceiling, {**OPTICS, "t": 0.0, "visibility": 2},
                 "t must be in (0, 1], got 0", id="ceiling-t"),
    pytest.param(_core.b92_optimum, dict(t=0.5, eta=0.5, visibility=1.01, dark=0),
                 "visibility must be in [0, 1], got 1.01", id="optimum-visibility"),
    pytest.param(_core.b92_overlap, dict(mu=0.0), "mu must be > 0, got 0", id="overlap"),
    pytest.param(_core.b92_point, {**OPTICS, "mu": -1, "e_ph": 0.6, "f_ec": 1,
                                   "reference": True}, "mu must be > 0, got -1", id="point-mu"),
    pytest.param(_core.b92_point, {**OPTICS, "e_ph": 0.6, "f_ec": 0.5, "reference": True},
                 "e_ph must be in [0, 1/2], got 0.6", id="point-e_ph"),
    pytest.param(_core.b92_point, {**OPTICS, "e_ph": 0.1, "f_ec": 0.5, "reference": False},
                 FEC, id="point-fec"),
]


@pytest.mark.parametrize(("fn", "kwargs", "message"), BAD)
def test_rejects(fn, kwargs, message):
    with raises(ValueError, message):
        fn(**kwargs)


WINDOW_ERRORS = [
    # nu_f = 4 exceeds -1/(2 ln(1 - R)) ~ 3.9 at R = 0.1202
    pytest.param(dict(kappa=0.1202, mu=1, t=1, eta=1, width=3.2),
                 "the strong-reference window reaches nu_f = 4e0 at reflectivity R = 1.202e-1, "
                 "past Appendix B's conditions nu_f*R < 1 and nu_f <= -1/(2 ln(1 - R)) of ",
                 ", Phys. Rev. A 80, 032302 (2009), where the entrywise maximum of Eq. (B12) "
                 "leaves the endpoints. Raise mu against kappa", id="reaches"),
    pytest.param(dict(kappa=1e-9, mu=1e-3, t=1e-3, eta=1, width=1),
                 "no photon-number window at kappa = 0.000000001, mu = 0.001, t = 0.001, eta = 1,"
                 " width = 1: the strong reference arrives with mean 1e-6 photons and the window "
                 "[1e0, 0e0] is empty or unrepresentable", "", id="empty"),
    pytest.param(dict(kappa=0.1, mu=1e300, t=1, eta=1, width=1e200),
                 "no photon-number window at kappa = 0.1, mu = 1", "", id="infinite"),
]


@pytest.mark.parametrize("fn", ["b92_window", "b92_monitor", "b92_derived", "b92_strong"])
@pytest.mark.parametrize(("kwargs", "head", "tail"), WINDOW_ERRORS)
def test_window_errors(fn, kwargs, head, tail):
    extra = {"b92_window": {}, "b92_strong": dict(noise=0.0, f_ec=1.0)}.get(fn, dict(noise=0.0))
    with pytest.raises(ValueError) as info:
        getattr(_core, fn)(**kwargs, **extra)
    text = str(info.value)
    assert text.startswith(head) and text.endswith(tail)
    if tail:
        # the paper's four authors stand between the fixed pieces
        assert len(text) > len(head) + len(tail) + 20


def test_finite_refusals():
    texts = {}
    for reference, head, tail in [
        (False, "finite-key plain B92 is refused: no published analysis covers the protocol as "
         "shipped, and THREE cover a plain B92 that is not this one.",
         "Use b92_plain and call it asymptotic"),
        (True, "finite-key strong-reference B92 is refused on BOTH receivers.",
         "Use b92_strong and call it asymptotic"),
    ]:
        with pytest.raises(NotImplementedError) as info:
            _core.b92_finite(1e6, reference)
        text = texts[reference] = str(info.value)
        assert text.startswith(head) and text.endswith(tail)
    assert texts[False] != texts[True]
    for ref in ["Phys. Rev. A 69, 032316 (2004)", "arXiv:1504.05628", "Phys. Rev. A 88, 062306",
                "arXiv:1911.07860", "arXiv:2001.05940", "arXiv:2510.11488", "arXiv:0907.0493"]:
        assert ref in texts[False]
    for ref in ["b92_point", "Phys. Rev. Lett. 93, 120501 (2004)", "quant-ph/0607082",
                "Eq. (C1)", "b92_azuma", "Phys. Rev. Lett. 85, 441 (2000)", "cow_rate"]:
        assert ref in texts[True]


# ---- plain B92 ---------------------------------------------------------------------------------

# Known values of plain B92 (Phys. Rev. A 69, 032316 (2004)) through the example channel.
LIMITS = [
    pytest.param(0.0, 0.0337861, 0.68125, 0.46410, id="L0"),
    pytest.param(0.2, 0.0231318, 0.75, 0.56250, id="L0.2"),
    pytest.param(0.5, 0.0121478, 0.85625, 0.73316, id="L0.5"),
]


@pytest.mark.parametrize(("loss", "depol", "overlap", "square"), LIMITS)
def test_limit_known(loss, depol, overlap, square):
    got_depol, got_overlap = _core.b92_limit(loss, 1.0)
    assert got_depol == pytest.approx(depol, abs=5e-8)  # quoted to 6 significant digits
    assert got_overlap == overlap  # a point of the grid i/160
    assert got_overlap**2 == pytest.approx(square, abs=5e-6)


@pytest.mark.parametrize("loss", [0.0, 0.3, 0.6])
def test_limit_is_the_edge_of_a_positive_rate(loss):
    depol, overlap = _core.b92_limit(loss, 1.0)
    assert _core.b92_plain(overlap, loss, depol, 1.0)[3] > 0
    # beyond the bisection's precision (1/4 * 2^-40) no overlap of the grid keeps a key
    beyond = depol + 1e-11
    assert max(_core.b92_plain(i / 160, loss, beyond, 1.0)[3] for i in range(1, 160)) == 0


# The loss at which b92_plain's rate reaches 0 at overlap 0.68125 (Phys. Rev. A 69, 032316).
CUTOFFS = [
    pytest.param(0.0, 0.68125, id="noiseless"),
    pytest.param(0.001, 0.61884, id="p0.001"),
    pytest.param(0.005, 0.52015, id="p0.005"),
    pytest.param(0.01, 0.42221, id="p0.01"),
]


@pytest.mark.parametrize(("depol", "loss"), CUTOFFS)
def test_plain_cutoff_loss(depol, loss):
    assert _core.b92_plain(0.68125, loss - 2e-4, depol, 1.0)[3] > 0
    assert _core.b92_plain(0.68125, loss + 2e-4, depol, 1.0)[3] == 0


def test_plain_known_value():
    got = _core.b92_plain(0.68125, 0.3, 0.01, 1.0)
    assert got == pytest.approx((0.189730, 0.0122982, 0.232873, 0.0230225), rel=5e-6)


@pytest.mark.parametrize("overlap", [0.1, 0.5, 0.68125, 0.9])
@pytest.mark.parametrize("loss", [0.0, 0.25, 0.7])
@pytest.mark.parametrize("depol", [0.0, 0.01, 0.3, 1.0])
def test_channel_matches_density_matrices(overlap, loss, depol):
    got = _core.b92_channel(overlap, loss, depol)
    assert got == pytest.approx(example_channel(overlap, loss, depol), rel=1e-13, abs=1e-16)


@pytest.mark.parametrize(("c", "loss"), [(0.5, 0.25), (0.3, 0.0), (0.9, 0.5)])
def test_channel_noiseless(c, loss):
    assert _core.b92_channel(c, loss, 0.0) == (pytest.approx((1 - loss) * (1 - c * c) / 2,
                                                             rel=1e-15), 0.0)


# With e_bit = 0 the bound is alpha^2/(beta^2 - alpha^2) L/(1 - L) = ((1 - c)/(2c)) L/(1 - L)
# up to the search tolerance, capped at 1/2 (reached at L = c).
@pytest.mark.parametrize("c", [0.3, 0.5, 0.68125, 0.85])
@pytest.mark.parametrize("frac", [0.0, 0.2, 0.5, 0.9, 1.0, 1.2])
def test_phase_noiseless_closed_form(c, frac):
    loss = min(frac * c, 0.99)
    gain, _ = _core.b92_channel(c, loss, 0.0)
    expected = min(0.5, (1 - c) / (2 * c) * loss / (1 - loss))
    assert _core.b92_phase(c, loss, gain, 0.0) == pytest.approx(expected, abs=1e-6)


def test_phase_exact_values():
    assert _core.b92_phase(0.5, 0.1, _core.b92_channel(0.5, 0.1, 0)[0], 0) == pytest.approx(
        0.0555556, abs=1e-7)
    assert _core.b92_phase(0.5, 0.0, _core.b92_channel(0.5, 0.0, 0)[0], 0) == 0.0
    assert _core.b92_phase(0.5, 0.5, _core.b92_channel(0.5, 0.5, 0)[0], 0) == 0.5
    assert _core.b92_phase(0.5, 0.6, _core.b92_channel(0.5, 0.6, 0)[0], 0) == 0.5
    assert _core.b92_phase(0.5, 0.1, 0.3, 0.5) == 0.5  # k = 0


def test_phase_stays_capped_over_a_grid():
    rng = np.random.default_rng(92)
    for c, loss, gain, e in zip(rng.uniform(1e-300, 1, 400), rng.uniform(0, 1, 400),
                                rng.uniform(1e-9, 1, 400), rng.uniform(0, 0.5, 400)):
        got = _core.b92_phase(c, loss, gain, e)
        assert 0.0 <= got <= 0.5
    for c in [1e-300, 1e-200, 1e-160, 1e-100]:  # the split arithmetic overflows here
        assert 0.0 <= _core.b92_phase(c, 0.3, 0.35, 0.01) <= 0.5


def test_plain_rate_falls_with_loss_and_noise():
    for depol in [0.0, 0.002, 0.01]:
        rates = [_core.b92_plain(0.6, loss, depol, 1.1)[3] for loss in np.linspace(0, 0.7, 36)]
        assert all(a >= b for a, b in zip(rates, rates[1:]))
    for loss in [0.0, 0.3]:
        rates = [_core.b92_plain(0.6, loss, p, 1.0)[3] for p in np.linspace(0, 0.05, 26)]
        assert all(a >= b for a, b in zip(rates, rates[1:]))


def test_plain_composes_channel_phase_and_rate():
    for c, loss, depol, f in [(0.68125, 0.3, 0.01, 1.0), (0.4, 0.1, 0.002, 1.2)]:
        gain, e_bit = _core.b92_channel(c, loss, depol)
        e_ph = _core.b92_phase(c, loss, gain, e_bit)
        assert _core.b92_plain(c, loss, depol, f) == (gain, e_bit, e_ph,
                                                      _core.b92_rate(gain, e_bit, e_ph, f))


@pytest.mark.parametrize(("p_fil", "e_bit", "e_ph", "f_ec"),
                         [(0.3, 0.02, 0.1, 1.0), (1.0, 0.0, 0.0, 1.0), (0.2, 0.05, 0.2, 1.16),
                          (0.5, 0.11, 0.11, 1.0), (0.5, 0.5, 0.0, 1.0), (0.0, 0.1, 0.1, 1.0)])
def test_rate_expression(p_fil, e_bit, e_ph, f_ec):
    expected = max(p_fil * (1 - h2(e_ph) - f_ec * h2(e_bit)), 0.0)
    assert _core.b92_rate(p_fil, e_bit, e_ph, f_ec) == pytest.approx(expected, abs=1e-16)


TOLERANCES = [
    pytest.param(0.110028, 1.0, 0.110028, 1e-6, id="h2-half"),
    pytest.param(0.0, 1.0, 0.5, 0.0, id="free"),
    pytest.param(0.5, 1.0, 0.0, 0.0, id="nothing"),
    pytest.param(0.5, 7.0, 0.0, 0.0, id="nothing-any-fec"),
    pytest.param(0.05, 1.2, 0.144019, 1e-6, id="fec-1.2"),
]


@pytest.mark.parametrize(("e_ph", "f_ec", "expected", "tol"), TOLERANCES)
def test_tolerance_known(e_ph, f_ec, expected, tol):
    assert _core.b92_tolerance(e_ph, f_ec) == pytest.approx(expected, abs=tol)


@pytest.mark.parametrize(("e_ph", "f_ec"), [(0.01, 1.0), (0.1, 1.16), (0.3, 1.0), (0.2, 2.5)])
def test_tolerance_is_the_root(e_ph, f_ec):
    root = brentq(lambda e: f_ec * h2(e) - (1 - h2(e_ph)), 1e-300, 0.5, xtol=1e-16)
    assert _core.b92_tolerance(e_ph, f_ec) == pytest.approx(root, abs=1e-14)


@pytest.mark.parametrize(("overlap", "expected"), [(0.3, 0.7), (0.0, 1.0), (1.0, 0.0)])
def test_usd(overlap, expected):
    assert _core.b92_usd(overlap) == expected


# ---- strong-reference receiver ---------------------------------------------------------------

KAPPA = 10 ** -0.92


def strong_at(km, mu):
    return dict(kappa=KAPPA, mu=mu, t=10 ** (-0.021 * km), eta=0.045, noise=1.7e-6, width=3.2)


def test_strong_known_values_at_10_km():
    args = strong_at(10, 1e5)
    window = {k: args[k] for k in ("kappa", "mu", "t", "eta", "width")}
    nu_i, nu_f, share = _core.b92_window(**window)
    assert (nu_i, nu_f) == (2606, 2943)
    assert share == pytest.approx(0.998612, abs=5e-7)
    assert _core.b92_monitor(**args) == pytest.approx(
        (0.00662911, 0.00661991, 0.991970, 8.45993e-7, 8.47169e-7), rel=1e-5)
    got = _core.b92_strong(**args, f_ec=1.0)
    assert got == pytest.approx((0.00661991, 1.27795e-4, 0.271534, 0.00102281), rel=1e-5)
    assert _core.b92_derived(**args) == got[2]


# Phys. Rev. A 80, 032302 (2009): the rate reaches 0 near 55, 100 and 122 km (0.21 dB/km).
@pytest.mark.parametrize(("mu", "km"), [(1e5, 55), (10 ** 6.59, 100), (1e10, 122)])
def test_strong_reach(mu, km):
    assert _core.b92_strong(**strong_at(km - 2, mu), f_ec=1.0)[3] > 0
    assert _core.b92_strong(**strong_at(km + 2, mu), f_ec=1.0)[3] == 0


def test_strong_rate_falls_with_distance():
    for mu in [1e5, 1e8]:
        rates = [_core.b92_strong(**strong_at(km, mu), f_ec=1.0)[3] for km in range(0, 130, 5)]
        assert all(a >= b for a, b in zip(rates, rates[1:]))
        assert rates[0] > 0


def test_window_raises_its_lower_end():
    nu_i, nu_f, share = _core.b92_window(0.1202, 10, 1, 1, 3.2)
    assert (nu_i, nu_f) == (1, 20)
    assert share == pytest.approx(0.99692, abs=5e-6)


@pytest.mark.parametrize(("kappa", "mu", "t", "eta", "width"), [
    (0.1202, 10, 1, 1, 3.2), (0.1, 1e3, 0.3, 0.5, 2.0), (KAPPA, 1e5, 0.6, 0.045, 3.2),
    (0.1, 1e7, 1, 1, 3.2), (0.1, 1e9, 1, 1, 0.5), (0.01, 1e12, 1, 1, 3.2),
    (0.01, 1e14, 0.5, 1, 4.0),
])
def test_window_share_is_poisson_mass(kappa, mu, t, eta, width):
    nu_i, nu_f, share = _core.b92_window(kappa, mu, t, eta, width)
    m = mu * (t * eta)
    assert nu_i == max(math.floor(m - width * math.sqrt(m) + 0.5), 1)
    assert nu_f == math.floor(m + width * math.sqrt(m) + 0.5)
    w = (mu - kappa) * (t * eta)
    mass = poisson.cdf(nu_f - 1, w) - poisson.cdf(nu_i - 1, w)
    # Regression: j ln w - w - ln Gamma(j + 1) lost the share to cancellation for wide windows
    # (it read 1 instead of 0.9986 at mu = 1e12).
    assert share == pytest.approx(mass, rel=1e-7)


def poisson_window_mass(w, nu_i, nu_f):
    """P(nu_i <= X <= nu_f - 1) for X ~ Poisson(w) at 40 digits from mpmath's regularised
    incomplete gamma functions."""
    with mpmath.workdps(40):
        w = mpmath.mpf(w)
        return (mpmath.gammainc(nu_f, w, mpmath.inf, regularized=True)
                - mpmath.gammainc(nu_i, w, mpmath.inf, regularized=True))


def summed_allowance(nu_i, nu_f):
    # A summed share may sit below the mass by its rounding allowance: 3 ulps per term, and up
    # to 1e-12 for ln p_j at small modes (the rounding of j ln w - w - ln Gamma(j + 1) below
    # j = 32, and the 1.6e-13 that ln Gamma's series, stopped at z >= 12, may leave out).
    return (3 * (nu_f - nu_i) + 100) * 2.0**-52 + 1e-12


# Summed windows, from a few terms at w = 0.07 to 2^20 terms, around the switch of ln p_j to
# Stirling's form at a mode of 32, and at the moderate means (1e5 to 2e7) where
# j ln w - w - ln Gamma(j + 1) cancelled terms of size j ln j.
SUMMED_WINDOWS = [
    pytest.param(0.1202, 10, 1, 1, 3.2, id="lower-end-raised"),
    pytest.param(0.001, 0.07, 1, 1, 30.0, id="tiny-mean"),
    pytest.param(0.1, 1e3, 0.3, 0.5, 2.0, id="small"),
    pytest.param(0.1, 31.4, 1, 1, 3.2, id="mode-31"),
    pytest.param(0.1, 32.6, 1, 1, 3.2, id="mode-32"),
    pytest.param(0.01, 11.06, 1, 1, 3.2, id="w-11"),
    pytest.param(0.001, 1.2113e5, 1, 1, 3.2, id="w-1.2e5"),
    pytest.param(0.001, 1.7101e6, 1, 1, 3.2, id="w-1.7e6"),
    pytest.param(0.001, 3.2502e6, 1, 1, 3.2, id="w-3.3e6"),
    pytest.param(0.25, 2.517e7, 0.5, 0.3, 3.2, id="below-switch"),
    pytest.param(0.1, 16777000.0, 1, 1, 40.0, id="wide-below-switch"),
    pytest.param(0.01, 2.0**25, 1, 1, 3.2, id="past-switch-narrow"),
    pytest.param(0.01, 1e10, 1, 1, 1.0, id="past-switch-2e5-terms"),
    pytest.param(0.01, 1e11, 1, 1, (2**20 - 2) / (2 * math.sqrt(1e11 - 0.01)), id="2^20-terms"),
    pytest.param(0.01, 1e19, 1, 1, 1e-4, id="huge-mean-narrow"),
]


@pytest.mark.parametrize(("kappa", "mu", "t", "eta", "width"), SUMMED_WINDOWS)
def test_summed_window_share_never_exceeds_the_poisson_mass(kappa, mu, t, eta, width):
    # The share counts in the key's favour, so it is taken from below. Regression: at
    # w = 3.25e6 it read 1e-8 (relative) above the mass, and 4e-14 above it at w = 11.
    nu_i, nu_f, share = _core.b92_window(kappa, mu, t, eta, width)
    assert nu_f - nu_i <= 2**20
    w = (mu - kappa) * (t * eta)
    mass = (poisson_window_mass(w, nu_i, nu_f) if w < 1e6
            else gamma_density_mass(w, nu_i, nu_f))
    assert 0 <= mass - mpmath.mpf(share) <= summed_allowance(nu_i, nu_f) * mass


def test_summed_window_share_is_below_the_mass_on_a_grid():
    # 120 windows with means log-uniform over 1 to 1e6 and half-widths 1 to 6.
    rng = np.random.default_rng(92)
    kappa = 1e-3
    for w, width in zip(10 ** rng.uniform(0, 6, 120), rng.uniform(1, 6, 120)):
        nu_i, nu_f, share = _core.b92_window(kappa, w + kappa, 1, 1, width)
        mass = poisson_window_mass((w + kappa) - kappa, nu_i, nu_f)
        assert 0 <= mass - mpmath.mpf(share) <= summed_allowance(nu_i, nu_f) * mass, (w, width)


def gamma_density_mass(w, nu_i, nu_f):
    """P(nu_i <= X <= nu_f - 1) for X ~ Poisson(w), as 1 - Q(nu_i, w) - P(nu_f, w) with both
    regularised incomplete gamma functions integrated by mpmath's quadrature from the gamma
    density at 40 digits (no asymptotic expansion involved). With t = a (1 + u),
    t^(a-1) e^-t dt / Gamma(a) = a^a e^-a / Gamma(a) * exp(a (ln(1 + u) - u)) / (1 + u) du."""
    with mpmath.workdps(40):
        w = mpmath.mpf(w)

        def tail(a, upper):
            a = mpmath.mpf(a)
            d = (w - a) / a
            scale = mpmath.exp(a * mpmath.log(a) - a - mpmath.loggamma(a))
            f = lambda u: mpmath.exp(a * (mpmath.log1p(u) - u)) / (1 + u)  # noqa: E731
            s = 60 / mpmath.sqrt(a)  # the density is negligible 60 widths from its peak
            if upper:
                lo, hi = d, max(d, 0) + s
            else:
                lo, hi = max(min(d, 0) - s, -1 + mpmath.mpf(10) ** -30), d
            points = [lo + k * (hi - lo) / 40 for k in range(41)]
            return scale * mpmath.quad(f, points)

        return 1 - tail(nu_i, True) - tail(nu_f, False)


@pytest.mark.parametrize(("kappa", "mu", "t", "eta", "width"), [
    pytest.param(0.01, 1e10, 1, 1, 6.0, id="1.2e6-terms"),
    pytest.param(0.1202, 3.3e11, 1, 1, 1.0, id="1.1e6-terms"),
    pytest.param(0.01, 1e17, 1, 1, 0.3, id="narrow-share"),
    pytest.param(0.25, 1e15, 0.5, 0.3, 1.0, id="one-sigma"),
    pytest.param(0.1202, 2.0**60, 1, 1, 3.2, id="2^60"),
    pytest.param(0.1202, 2.0**63, 1, 1, 3.2, id="2^63"),
    pytest.param(0.1, 1.8e19, 1, 1, 6.0, id="near-2^64"),
])
def test_wide_window_share_is_the_incomplete_gamma_mass(kappa, mu, t, eta, width):
    # Windows of billions of terms: the share comes from the incomplete gamma function, a little
    # below the true mass (never above: the share counts in the key's favour), within 2e-14.
    nu_i, nu_f, share = _core.b92_window(kappa, mu, t, eta, width)
    assert nu_f - nu_i > 2**20
    mass = gamma_density_mass((mu - kappa) * (t * eta), nu_i, nu_f)
    assert 0 <= mass - mpmath.mpf(share) <= 2e-14


def test_wide_window_share_is_continuous_at_a_million_terms():
    # The widest summed window and the narrowest closed-form one, a few terms apart, give
    # shares that differ by no more than the few terms between them.
    mu = 1e11
    width_summed = (2**20 - 2) / (2 * math.sqrt(mu - 0.01))
    width_closed = (2**20 + 4) / (2 * math.sqrt(mu - 0.01))
    a = _core.b92_window(0.01, mu, 1, 1, width_summed)
    b = _core.b92_window(0.01, mu, 1, 1, width_closed)
    assert a[1] - a[0] <= 2**20 < b[1] - b[0] <= 2**20 + 8
    terms = (b[1] - b[0]) - (a[1] - a[0])
    assert 0 < b[2] - a[2] <= terms / math.sqrt(2 * math.pi * mu)


@pytest.mark.parametrize("mu", [1e12, 1e16, 1e20])
def test_strong_at_wide_windows_composes_monitor_and_rate(mu):
    # b92_strong at a mean of up to 4.5e18 photons: the window holds billions of terms.
    args = strong_at(0, mu)
    share = _core.b92_window(args["kappa"], args["mu"], args["t"], args["eta"], args["width"])[2]
    fil_all, fil_win, vac, bit_win, bit_all = _core.b92_monitor(**args)
    assert fil_win == share * fil_all
    p_fil, e_bit, e_ph, rate = _core.b92_strong(**args, f_ec=1.1)
    assert p_fil == fil_win and 0 <= e_ph <= 0.5 and rate >= 0
    assert _core.b92_derived(**args) == e_ph


@pytest.mark.parametrize("noise", [0.0, 1.7e-6, 0.01, 1.0])
@pytest.mark.parametrize("km", [0, 40])
def test_monitor_is_eq_17(noise, km):
    args = {**strong_at(km, 1e5), "noise": noise}
    share = _core.b92_window(args["kappa"], args["mu"], args["t"], args["eta"], args["width"])[2]
    s = args["kappa"] * args["t"] * args["eta"]
    fil_all = noise * math.exp(-s) + 2 * s * math.exp(-2 * s) * (1 - noise)
    expected = (fil_all, share * fil_all, share * (1 - noise) * math.exp(-2 * s),
                share * noise * math.exp(-s) / 2, noise * math.exp(-s) / 2)
    assert _core.b92_monitor(**args) == pytest.approx(expected, rel=1e-14, abs=1e-300)


@pytest.mark.parametrize("km", [0, 30, 60])
@pytest.mark.parametrize("noise", [0.0, 1.7e-6, 1e-3])
def test_strong_composes_monitor_and_rate(km, noise):
    args = {**strong_at(km, 1e6), "noise": noise}
    fil_all, fil_win, vac, bit_win, bit_all = _core.b92_monitor(**args)
    p_fil, e_bit, e_ph, rate = _core.b92_strong(**args, f_ec=1.1)
    assert p_fil == fil_win
    assert e_bit == min(bit_win / fil_win, 0.5)
    assert 0 <= e_ph <= 0.5
    assert rate == pytest.approx(max(fil_win * (1 - h2(e_ph) - 1.1 * h2(e_bit)), 0), abs=1e-18)
    if noise == 0:
        assert e_bit == 0 and bit_all == 0


@pytest.mark.parametrize(("n_total", "test", "eps"), [(1e6, 0.1, 1e-10), (1e4, 0.5, 0.01),
                                                      (3e9, 0.02, 1e-15)])
def test_azuma(n_total, test, eps):
    w = math.sqrt(2 * math.log(2 / eps) / n_total)
    assert _core.b92_azuma(n_total, test, eps) == pytest.approx((w / (1 - test), w / test),
                                                                rel=1e-15)


def test_azuma_known():
    assert _core.b92_azuma(1e6, 0.1, 1e-10) == pytest.approx((0.00765281, 0.0688752), rel=1e-6)


# ---- coherent-state receiver ---------------------------------------------------------------

@pytest.mark.parametrize(("mu", "t", "eta", "v", "dark"), [
    (0.5, 0.5, 0.5, 0.98, 1e-6), (0.1, 1.0, 1.0, 1.0, 0.0), (2.0, 0.01, 0.2, 0.9, 1e-4),
    (1e-4, 0.9, 0.6, 0.5, 0.3), (0.3, 0.7, 0.8, 0.0, 0.01),
])
def test_detect_matches_displacement_model(mu, t, eta, v, dark):
    got = _core.b92_detect(mu, t, eta, v, dark)
    assert got == pytest.approx(receiver(mu, t, eta, v, dark), rel=1e-13)
    ceiling = min(got[0], math.exp(-2 * (1 - t) * mu))
    assert _core.b92_ceiling(mu, t, eta, v, dark) == pytest.approx(ceiling, rel=1e-14)


def test_detect_known_and_limits():
    assert _core.b92_detect(**OPTICS) == pytest.approx((0.197709, 0.0126158), rel=5e-6)
    assert _core.b92_ceiling(**OPTICS) == pytest.approx(0.197709, rel=5e-6)
    assert _core.b92_detect(0.7, 0.4, 0.9, 1.0, 0.0)[1] == 0.0
    assert _core.b92_detect(0.7, 0.4, 0.9, 0.0, 0.05)[1] == 0.5


def test_optimum_known():
    assert _core.b92_optimum(0.5, 0.5, 0.98, 1e-6) == pytest.approx((1.09147, 0.112711, 0.335724),
                                                                    rel=5e-6)


@pytest.mark.parametrize(("t", "eta", "v", "dark"), [(0.5, 0.5, 0.98, 1e-6), (0.1, 0.2, 0.99, 0),
                                                      (0.9, 1.0, 1.0, 1e-3), (0.01, 0.1, 0.95, 0)])
def test_optimum_is_where_the_arms_cross(t, eta, v, dark):
    mu, overlap, ceiling = _core.b92_optimum(t, eta, v, dark)
    # p_fil rises with mu and exp(-2 (1 - t) mu) falls: the ceiling peaks where they meet
    cross = brentq(lambda m: receiver(m, t, eta, v, dark)[0] - math.exp(-2 * (1 - t) * m),
                   1e-6, 1e2, xtol=1e-15, rtol=1e-15)
    assert mu == pytest.approx(cross, rel=1e-7)
    assert overlap == pytest.approx(math.exp(-2 * mu), rel=1e-15)
    assert ceiling == _core.b92_ceiling(mu, t, eta, v, dark)


def test_optimum_refuses_a_monotone_ceiling():
    with raises(ValueError, "no interior optimum at t = 1: the ceiling is monotone over [1e-6, "
                "1e2], so Bob's conclusive rate and Eve's unambiguous-discrimination share never "
                "cross; at t = 1 the beam-splitting attack takes nothing"):
        _core.b92_optimum(1.0, 0.5, 0.98, 1e-6)


GRID_SPAN, GRID_LOW, HALF_STEP = 18.420680743952367, 13.815510557964274, 0.04605170185988092


def exact_optimum(t, eta, v, dark):
    """The ceiling's search in exact arithmetic (250 digits): the 401 grid points ln mu_i as the
    doubles i*span/400 - low, the first strict maximum of min(p_fil, exp(-2 (1 - t) mu)), then 80
    golden-section steps within one grid step of it. None when that maximum is an end of the grid
    (the ceiling is monotone there); else (mu, the ceiling at mu)."""
    with mpmath.workdps(250):
        t, eta, v, dark = (mpmath.mpf(z) for z in (t, eta, v, dark))

        def ceiling(ln_mu):
            mu = mpmath.exp(ln_mu)
            x = 2 * mu * t * eta
            p_fil = 1 - (1 - dark) * (mpmath.exp(-x * (1 + v)) + mpmath.exp(-x * (1 - v))) / 2
            return min(p_fil, mpmath.exp(-2 * (1 - t) * mu))

        nodes = [mpmath.mpf(i * GRID_SPAN / 400 - GRID_LOW) for i in range(401)]
        values = [ceiling(x) for x in nodes]
        # neighbouring values that tie at this precision would make the first maximum a guess
        assert all(a != b for a, b in zip(values, values[1:]))
        best = max(range(401), key=lambda i: (values[i], -i))
        if best in (0, 400):
            return None
        a, b = golden_bracket(ceiling, nodes[best] - HALF_STEP, nodes[best] + HALF_STEP, 80)
        return float(mpmath.exp((a + b) / 2)), float(ceiling((a + b) / 2))


# The ceiling rises with mu over the whole grid: at t = 1 always, and at visibility 1 while
# exp(-2 (1 - t) 100) stays above p_fil's limit (1 + dark)/2. Its doubles round flat to the limit
# long before mu = 100, and the first of the equal values read as an interior maximum.
MONOTONE = [
    (1.0, 1.0, 0.0, 0.0), (1.0, 1.0, 0.0, 0.999999), (1.0, 1.0, 0.5, 0.3), (1.0, 1.0, 1.0, 0.0),
    (1.0, 1.0, 1.0, 1e-6), (1.0, 0.5, 0.0, 0.3), (1.0, 0.5, 0.5, 0.0), (1.0, 0.5, 1.0, 0.999999),
    (1.0, 0.1, 1.0, 0.0), (1.0, 0.1, 1.0, 0.999999), (0.9966, 1.0, 1.0, 0.0),
    (0.999, 1.0, 1.0, 0.01), (0.999, 0.8, 1.0, 0.0), (1 - 2**-53, 0.3, 1.0, 1e-6),
]


@pytest.mark.parametrize(("t", "eta", "v", "dark"), MONOTONE)
def test_optimum_refuses_a_ceiling_that_rounds_flat(t, eta, v, dark):
    assert exact_optimum(t, eta, v, dark) is None
    with raises(ValueError, f"no interior optimum at t = {repr(t).removesuffix('.0')}: the "
                "ceiling is monotone over [1e-6, 1e2], so Bob's conclusive rate and Eve's "
                "unambiguous-discrimination share never cross; at t = 1 the beam-splitting "
                "attack takes nothing"):
        _core.b92_optimum(t, eta, v, dark)


# Interior maxima that the flat doubles hid: p_fil flat at its limit left of the crossing (the
# search took the flat run's first point, a factor of 2 to 9 short in mu), flat at dark for a
# vanishing t (refused as monotone), or both arms within ulps of 1 across the bracket when t is
# within 1e-13 of 1.
FLAT = [
    (0.996, 1.0, 1.0, 0.0), (0.99, 1.0, 1.0, 0.0), (0.9966, 1.0, 1.0, 0.3),
    (0.99, 0.8, 1.0, 1e-6), (1e-20, 1.0, 1.0, 0.1), (1e-20, 0.01, 0.0, 0.5),
    (1 - 1e-13, 1.0, 0.5, 0.0), (1 - 2**-53, 1.0, 0.0, 0.999999),
]
ORDINARY = [
    (0.5, 0.5, 0.98, 1e-6), (0.1, 0.2, 0.99, 0.0), (0.9, 1.0, 1.0, 1e-3), (0.01, 0.1, 0.95, 0.0),
    (0.3, 0.8, 0.5, 0.01),
]


@pytest.mark.parametrize(("t", "eta", "v", "dark"), FLAT + ORDINARY)
def test_optimum_matches_the_exact_search(t, eta, v, dark):
    mu_x, ceiling_x = exact_optimum(t, eta, v, dark)
    mu, overlap, ceiling = _core.b92_optimum(t, eta, v, dark)
    # the bracket is within 4e-12 of the crossing in ln mu once its points compare as doubles
    assert mu == pytest.approx(mu_x, rel=1e-11)
    assert overlap == pytest.approx(math.exp(-2 * mu), rel=1e-15)
    # a ceiling read anywhere is at most the maximum, up to its own rounding
    assert ceiling_x * (1 - 1e-10) <= ceiling <= ceiling_x * (1 + 2**-50)


@pytest.mark.parametrize("mu", [0.5, 1e-3, 3.0])
def test_overlap(mu):
    assert _core.b92_overlap(mu) == pytest.approx(math.exp(-2 * mu), rel=1e-15)


def test_overlap_known():
    assert _core.b92_overlap(0.5) == pytest.approx(0.367879, abs=5e-7)


POINTS = [
    pytest.param((0.5, 0.5, 0.5, 0.98, 1e-6, 0.05, 1.0, True),
                 (0.197709, 0.0126158, 0.197709, 0.121775), id="reference"),
    # loss 1 - t eta = 0.75 exceeds the overlap exp(-1): the derived phase error is 1/2
    pytest.param((0.5, 0.5, 0.5, 0.98, 1e-6, 0.0, 1.0, False),
                 (0.197709, 0.0126158, 0.197709, 0.0), id="plain-dead"),
    pytest.param((0.1, 0.5, 0.5, 1.0, 0.0, 0.0, 1.0, False),
                 (0.0475813, 0.0, 0.0475813, 0.00394631), id="plain"),
]


@pytest.mark.parametrize(("args", "expected"), POINTS)
def test_point_known(args, expected):
    assert _core.b92_point(*args) == pytest.approx(expected, rel=5e-6, abs=1e-12)


@pytest.mark.parametrize(("mu", "t", "eta", "v", "dark", "e_ph", "f_ec"), [
    (0.1, 0.5, 0.5, 1.0, 0.0, 0.0, 1.0), (0.2, 0.9, 0.8, 0.99, 1e-5, 0.0, 1.1),
    (0.2, 0.9, 0.8, 0.99, 1e-5, 0.3, 1.0), (0.05, 0.95, 0.9, 0.97, 1e-4, 0.02, 1.2),
])
def test_point_plain_derives_the_phase_error(mu, t, eta, v, dark, e_ph, f_ec):
    p_fil, e_bit, ceiling, rate = _core.b92_point(mu, t, eta, v, dark, e_ph, f_ec, False)
    c, loss = math.exp(-2 * mu), 1 - t * eta
    n = 1 - 2 * e_bit * c * c
    gain = ((2 * e_bit * (1 - c * c) / n) * c * c + (1 - c * c)) * (1 - loss) / 2
    bound = _core.b92_phase(c, loss, gain, e_bit)
    used = max(e_ph, bound)
    expected = max(min(p_fil * (1 - h2(used) - f_ec * h2(e_bit)), ceiling), 0.0)
    assert rate == pytest.approx(expected, rel=1e-12, abs=1e-18)
    # the supplied phase error is a floor: the derived variant never beats the supplied one
    assert rate <= _core.b92_point(mu, t, eta, v, dark, e_ph, f_ec, True)[3]


def test_point_degenerate_geometry_is_half():
    # exp(-2 mu) underflows to 0: the phase error is 1/2 whatever is supplied
    got = _core.b92_point(400.0, 1.0, 1.0, 1.0, 0.0, 0.0, 1.0, False)
    assert got[3] == 0.0
    assert _core.b92_point(400.0, 1.0, 1.0, 1.0, 0.0, 0.0, 1.0, True)[3] > 0


def ref_derived(kappa, mu, t, eta, width):
    """e_ph of the strong-reference receiver at noise 0, every step at 50 digits: the window from
    the hardware, its Poisson mass, the fourteen coefficients, the box and the largest phase-error
    count meeting the condition."""
    with mpmath.workdps(50):
        K, M, T, E = (mpmath.mpf(v) for v in (kappa, mu, t, eta))
        R = K / M
        m = M * (T * E)
        d = width * mpmath.sqrt(m)
        nu_i = max(int(mpmath.nint(m - d)), 1)
        nu_f = int(mpmath.nint(m + d))
        w = (M - K) * T * E
        share = (mpmath.gammainc(nu_f, w, mpmath.inf, regularized=True)
                 - mpmath.gammainc(nu_i, w, mpmath.inf, regularized=True))
        s = K * T * E
        fil_all = 2 * s * mpmath.exp(-2 * s)
        fil_win = share * fil_all
        vac = share * mpmath.exp(-2 * s)
        ends = []
        for n in (nu_i, nu_f):
            u, v = 1 / (1 + R * n), R * n / (1 + R * n)
            ends.append((u, v, u - v, (1 - R) ** (n - 1) * (1 + R * n)))
        coef = [[u * u / dd, -(v * v) / dd, -v, -u, -v / (dd * G), v / (dd * G), -1 / G, 1 / G,
                 -(u * v) / dd, u * v / dd, v, u, u / (dd * G), -u / (dd * G)]
                for u, v, dd, G in ends]
        Mx = [None] + [max(a, b) for a, b in zip(*coef)]
        H1 = -mpmath.expm1(-2 * K) / 2
        box = [(fil_win + vac, 1), (H1 - 1 + fil_win + vac, H1), (fil_win, fil_all)]

        def top(j, q):
            return q * box[j][1] if q >= 0 else q * box[j][0]
        S = {"a": top(0, Mx[1]) + top(1, Mx[4]) + top(2, Mx[5]),
             "b": top(0, Mx[2]) + top(1, Mx[3]) + top(2, Mx[6]),
             "c": top(0, Mx[10]) + top(1, Mx[12]) + top(2, Mx[14]),
             "d": top(0, Mx[9]) + top(1, Mx[11]) + top(2, Mx[13])}
        slope = {"a": Mx[7], "b": Mx[8], "c": Mx[8], "d": Mx[7]}
        lo, hi = mpmath.mpf(0), fil_all
        for k in "abcd":
            if slope[k] > 0:
                lo = max(lo, -S[k] / slope[k])
            elif slope[k] < 0:
                hi = min(hi, -S[k] / slope[k])
        if lo > hi:
            return mpmath.mpf(0.5)
        u, v, dd, G = ends[1]
        C = 2 * G * mpmath.sqrt(u * v)

        def g(X):
            f = {k: max(S[k] + slope[k] * X, 0) for k in "abcd"}
            return C * (mpmath.sqrt(f["a"] * f["d"]) + mpmath.sqrt(f["b"] * f["c"]))
        if fil_win <= g(hi):
            x = hi
        else:
            a, b = lo, hi
            r = (mpmath.sqrt(5) - 1) / 2
            for _ in range(240):
                dl = (b - a) * r
                x1, x2 = b - dl, a + dl
                if g(x1) < g(x2):
                    a = x1
                else:
                    b = x2
            x = (a + b) / 2
            if not fil_win <= g(x):
                return mpmath.mpf(0.5)
            bad = hi
            for _ in range(240):
                mid = (x + bad) / 2
                if fil_win <= g(mid):
                    x = mid
                else:
                    bad = mid
        return min(mpmath.mpf(0.5), max(0, x / fil_win))

def ref_point_noiseless(mu, t, eta):
    """rate of b92_point(mu, t, eta, 1, 0, e_ph=0, f_ec, False) at 60 digits: at e_bit = 0 the
    gain is the channel's, (1 - c^2)(1 - L)/2, and the bound is ((1 - c)/(2c)) L/(1 - L) with the
    exact c = exp(-2 mu) and L = 1 - t eta."""
    with mpmath.workdps(60):
        mu, t, eta = mpmath.mpf(mu), mpmath.mpf(t), mpmath.mpf(eta)
        p_fil = -mpmath.expm1(-4 * mu * t * eta) / 2
        c, loss = mpmath.exp(-2 * mu), 1 - t * eta
        e = min((1 - c) / (2 * c) * loss / (1 - loss), mpmath.mpf(0.5))
        h = -e * mpmath.log(e, 2) - (1 - e) * mpmath.log(1 - e, 2)
        ceiling = min(p_fil, mpmath.exp(-2 * (1 - t) * mu))
        return max(min(p_fil * (1 - h), ceiling), 0)


# Regression: c = exp(-2 mu) and L = 1 - t eta rounded to the nearest double, which moves the
# bound by up to 1e-16/mu and 1e-16/(t eta) relatively, and 1 - c*c lost the gain's digits: the
# rate came out high. It may now lie below the exact rate (c is taken at or below its value and
# L at or above), by up to 1e-3 relatively at these points, and never above it by more than 1e-12.
POINTS_WEAK = [
    pytest.param(1e-12, 1e-10, 1.0, id="mu-1e-12"),  # was 1.6e-6 high
    pytest.param(3e-13, 1e-12, 1.0, id="mu-3e-13"),  # was 1.1e-4 high
    pytest.param(1e-9, 1e-8, 0.3, id="mu-1e-9"),  # was 1.5e-7 high
]


@pytest.mark.parametrize(("mu", "t", "eta"), POINTS_WEAK)
def test_point_weak_pulse_faint_channel(mu, t, eta):
    want = ref_point_noiseless(mu, t, eta)
    got = _core.b92_point(mu, t, eta, 1.0, 0.0, 0.0, 1.0, False)[3]
    assert got <= want * (1 + mpmath.mpf(1e-12))
    assert got >= want * (1 - mpmath.mpf(1e-3))


# Regression: H1 = (1 - exp(-2 kappa))/2 kept about 1e-16/kappa of itself, which moved the derived
# phase error either way; 5.4e-11 and 2.0e-11 low at these points (a lower phase error is more
# key). The phase error lies at or above the exact one within 1e-12, and at most 1e-8 above it.
DERIVED_WEAK = [
    pytest.param(1e-12, 1e5, 1.0, 0.5, 3.2, id="kappa-1e-12"),
    pytest.param(1e-12, 1e3, 0.1, 0.5, 3.2, id="kappa-1e-12-short"),
]


@pytest.mark.parametrize(("kappa", "mu", "t", "eta", "width"), DERIVED_WEAK)
def test_derived_at_a_weak_signal(kappa, mu, t, eta, width):
    want = ref_derived(kappa, mu, t, eta, width)
    got = _core.b92_derived(kappa, mu, t, eta, 0.0, width)
    assert got >= want * (1 - mpmath.mpf(1e-12))
    assert got <= want * (1 + mpmath.mpf(1e-8))
