"""FockState: constructor, channel, measure and grid validation (order and messages); the states
against QuTiP and closed forms; channels against QuTiP's beam splitter, displacement and
rotation unitaries; measures against QuTiP, NumPy and closed forms; Wigner and Husimi functions
against qutip.wigner and qutip.qfunc; the invariants of a density matrix and of its phase-space
functions; and the same bytes from the worker pool with one thread and with all threads.

Units throughout: hbar = 1, vacuum quadrature variance 1/2, beta = (x + i p)/sqrt(2).
"""

import json
import math
import os
import pathlib
import subprocess
import sys
import warnings

import mpmath
import numpy as np
import pytest
import scipy.linalg
import scipy.stats

from helpers import INF, NAN, raises_value as raises
from ombrel import _core
from thread_checks import ticks_while

FS = _core.FockState
PI = math.pi
SQ2 = math.sqrt(2.0)


def rho(state):
    re_, im_ = state.matrix()
    d = state.cutoff
    return (re_ + 1j * im_).reshape(d, d)


def grid(state, fn, xs, ps):
    return getattr(state, fn)(xs, ps).reshape(len(ps), len(xs))


@pytest.fixture(scope="module")
def qt():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pytest.importorskip("qutip")


def truncated_pure(vec, d):
    """|psi><psi| of the first d amplitudes, renormalised, and the norm left outside."""
    head = vec[:d]
    kept = float(np.vdot(head, head).real) / float(np.vdot(vec, vec).real)
    head = head / np.linalg.norm(head)
    return np.outer(head, head.conj()), 1.0 - kept


# ---- validation ---------------------------------------------------------------------------------
BAD_CONSTRUCTORS = [
    pytest.param(lambda: FS.fock(3, 3), "|3> does not fit under a cutoff of 3 levels",
                 id="fock-fit"),
    pytest.param(lambda: FS.fock(0, 0), "cutoff must be in 1..=512, got 0", id="fock-cutoff0"),
    # the cutoff is checked before any other argument
    pytest.param(lambda: FS.coherent(NAN, 0.0, 0), "cutoff must be in 1..=512, got 0",
                 id="coherent-cutoff-before-x"),
    pytest.param(lambda: FS.coherent(0.0, NAN, 513), "cutoff must be in 1..=512, got 513",
                 id="coherent-cutoff513"),
    pytest.param(lambda: FS.coherent(NAN, INF, 4), "x must be finite, got NaN", id="coherent-x"),
    pytest.param(lambda: FS.coherent(0.0, -INF, 4), "p must be finite, got -inf", id="coherent-p"),
    pytest.param(lambda: FS.coherent(60.0, 0.0, 5),
                 "the state has no weight inside the cutoff: raise it", id="coherent-underflow"),
    pytest.param(lambda: FS.cat(NAN, 0.0, True, 513), "cutoff must be in 1..=512, got 513",
                 id="cat-cutoff"),
    pytest.param(lambda: FS.cat(1.0, INF, False, 4), "p must be finite, got inf", id="cat-p"),
    pytest.param(lambda: FS.cat(0.0, 0.0, True, 6),
                 "an odd cat needs a non-zero amplitude: |beta> - |-beta> vanishes at beta = 0",
                 id="cat-odd-zero"),
    pytest.param(lambda: FS.cat(1.0, 0.0, True, 1),
                 "the state has no weight inside the cutoff: raise it", id="cat-odd-cutoff1"),
    pytest.param(lambda: FS.squeezed(NAN, 0), "cutoff must be in 1..=512, got 0",
                 id="squeezed-cutoff"),
    pytest.param(lambda: FS.squeezed(INF, 4), "r must be finite, got inf", id="squeezed-r"),
    # cosh(800) overflows, so the vacuum amplitude is 0
    pytest.param(lambda: FS.squeezed(800.0, 4),
                 "the state has no weight inside the cutoff: raise it", id="squeezed-underflow"),
    pytest.param(lambda: FS.thermal(INF, 4), "nbar must be >= 0, got inf", id="thermal-inf"),
    pytest.param(lambda: FS.thermal(NAN, 4), "nbar must be >= 0, got NaN", id="thermal-nan"),
    pytest.param(lambda: FS.thermal(-1e-300, 4), "nbar must be >= 0, got -0." + "0" * 299 + "1",
                 id="thermal-negative"),
    pytest.param(lambda: FS.gkp(2, 0.3, 0), "cutoff must be in 1..=512, got 0", id="gkp-cutoff"),
    pytest.param(lambda: FS.gkp(2, 0.3, 40), "logical must be 0 or 1, got 2", id="gkp-logical"),
    pytest.param(lambda: FS.gkp(0, 0.04, 40), "delta must be in [0.05, 2], got 0.04",
                 id="gkp-delta-low"),
    pytest.param(lambda: FS.gkp(1, 2.5, 40), "delta must be in [0.05, 2], got 2.5",
                 id="gkp-delta-high"),
    pytest.param(lambda: FS.gkp(1, NAN, 40), "delta must be in [0.05, 2], got NaN",
                 id="gkp-delta-nan"),
    pytest.param(lambda: FS.from_matrix([1.0, 0, 0, 0], [0.0, 0, 0]),
                 "real and imaginary parts must match in length, got 4 and 3", id="fm-lengths"),
    pytest.param(lambda: FS.from_matrix([], []),
                 "the matrix must be square and non-empty, got 0 entries", id="fm-empty"),
    pytest.param(lambda: FS.from_matrix([1.0, 0, 0], [0.0] * 3),
                 "the matrix must be square and non-empty, got 3 entries", id="fm-not-square"),
    pytest.param(lambda: FS.from_matrix([0.0] * 513 ** 2, [0.0] * 513 ** 2),
                 "cutoff must be in 1..=512, got 513", id="fm-too-big"),
    pytest.param(lambda: FS.from_matrix([1.0, 0, 0, 0], [NAN, 0, 0, 0]),
                 "matrix entries must be finite, entry 4 is NaN", id="fm-nan-im"),
    pytest.param(lambda: FS.from_matrix([1.0, INF, 0, 0], [NAN, 0, 0, 0]),
                 "matrix entries must be finite, entry 1 is inf", id="fm-re-first"),
    pytest.param(lambda: FS.from_matrix([0.5, 0.1, 0.0, 0.5], [0.0] * 4),
                 "rho must be Hermitian, entries (0, 1) and (1, 0) differ by 1.000e-1",
                 id="fm-hermitian"),
    # the imaginary plane of a Hermitian matrix is antisymmetric, its diagonal zero
    pytest.param(lambda: FS.from_matrix([0.5, 0.0, 0.0, 0.5], [0.0, 0.0, 0.0, 2e-9]),
                 "rho must be Hermitian, entries (1, 1) and (1, 1) differ by 4.000e-9",
                 id="fm-hermitian-diagonal"),
    pytest.param(lambda: FS.from_matrix([1.0, 0, 0, 0.5], [0.0] * 4),
                 "rho must have unit trace, got 1.500000000", id="fm-trace"),
    pytest.param(lambda: FS.from_matrix([1.1, 0, 0, -0.1], [0.0] * 4),
                 "rho must be positive semidefinite, its lowest eigenvalue is -1.000e-1: "
                 "Hermitian with unit trace is not enough to be a quantum state", id="fm-psd"),
]


@pytest.mark.parametrize(("call", "message"), BAD_CONSTRUCTORS)
def test_constructors_reject(call, message):
    with raises(message):
        call()


BAD_METHODS = [
    pytest.param(lambda s: s.loss(-0.1), "eta must be in [0, 1], got -0.1", id="loss-negative"),
    pytest.param(lambda s: s.loss(1.5), "eta must be in [0, 1], got 1.5", id="loss-above"),
    pytest.param(lambda s: s.loss(NAN), "eta must be in [0, 1], got NaN", id="loss-nan"),
    pytest.param(lambda s: s.rotate(NAN), "theta must be finite, got NaN", id="rotate-nan"),
    pytest.param(lambda s: s.displace(INF, NAN), "dx must be finite, got inf", id="displace-dx"),
    pytest.param(lambda s: s.displace(0.0, -INF), "dp must be finite, got -inf", id="displace-dp"),
    pytest.param(lambda s: s.displace(60.0, 0.0),
                 "the displaced state fell entirely outside the cutoff: raise it",
                 id="displace-outside"),
    pytest.param(lambda s: s.physical(NAN), "tol must be finite, got NaN", id="physical-nan"),
    pytest.param(lambda s: s.wigner([0.0], [0.0, INF]), "xs needs at least two points, got 1",
                 id="xs-one-point"),
    pytest.param(lambda s: s.husimi([0.0, 1.0], [0.0, INF]), "ps must be finite, got inf",
                 id="ps-infinite"),
    pytest.param(lambda s: s.negativity([1.0, 0.0], [0.0]), "xs must increase, got 1 .. 0",
                 id="xs-decreasing"),
    pytest.param(lambda s: s.wigner([0.0, 0.0], [0.0, 1.0]), "xs must increase, got 0 .. 0",
                 id="xs-flat"),
    pytest.param(lambda s: s.wigner([0.0, NAN, 2.0], [0.0, 1.0]), "xs must be finite, got NaN",
                 id="xs-nan"),
    pytest.param(lambda s: s.wigner([0.0, 1.0, 3.0], [0.0, 1.0]),
                 "xs must be evenly spaced: its mean step is 1.500000e0 but points 0 and 1 are "
                 "1.000000e0 apart. A quadrature over a non-uniform axis is not an integral",
                 id="xs-uneven"),
    pytest.param(lambda s: s.husimi([0.0, 1.0], []), "ps needs at least two points, got 0",
                 id="ps-empty"),
]


@pytest.mark.parametrize(("call", "message"), BAD_METHODS)
def test_methods_reject(call, message):
    with raises(message):
        call(FS.fock(1, 5))


def test_conversion_errors_name_the_argument():
    with pytest.raises(OverflowError) as err:
        FS.fock(1, 5).tail(-1)
    assert "while processing 'levels'" in str(err.value.__notes__)
    with pytest.raises(TypeError) as err:
        FS.fock(1, 5).wigner([0.0, 1.0], "01")
    assert "while processing 'ps'" in str(err.value.__notes__)


def test_grid_spacing_boundary_is_strict():
    # points 0, 1e6 + 1, 2e6: mean step 1e6, and both spacings deviate by exactly 1 = 1e-6 * 1e6
    # (the product rounds to 1.0), so the tolerance is met with equality and passes
    state = FS.fock(0, 1)
    assert 1e-6 * 1e6 == 1.0
    state.wigner([0.0, 1e6 + 1.0, 2e6], [0.0, 1.0])
    with raises("xs must be evenly spaced: its mean step is 1.000000e6 but points 0 and 1 are "
                "1.000001e6 apart. A quadrature over a non-uniform axis is not an integral"):
        state.wigner([0.0, 1e6 + 1.0000001, 2e6], [0.0, 1.0])


# ---- constructors -------------------------------------------------------------------------------
def coherent_vec(qt, beta, n):
    return qt.coherent(n, beta, method="analytic").full()[:, 0]


STATES = [
    pytest.param(lambda: FS.coherent(1.2, -0.7, 24), "coherent", (1.2, -0.7), id="coherent"),
    pytest.param(lambda: FS.coherent(3.0, 2.0, 12), "coherent", (3.0, 2.0), id="coherent-tail"),
    pytest.param(lambda: FS.squeezed(0.5, 30), "squeezed", (0.5,), id="squeezed"),
    pytest.param(lambda: FS.squeezed(-0.8, 16), "squeezed", (-0.8,), id="squeezed-p-tail"),
    pytest.param(lambda: FS.cat(1.5, 0.5, False, 30), "cat", (1.5, 0.5, False), id="cat-even"),
    pytest.param(lambda: FS.cat(-0.4, 1.1, True, 10), "cat", (-0.4, 1.1, True), id="cat-odd-tail"),
    pytest.param(lambda: FS.fock(4, 9), "fock", (4,), id="fock"),
]


def reference_state(qt, kind, args, d):
    """(rho, discarded) from QuTiP on a space 80 levels wider, truncated to d."""
    n = d + 80
    if kind == "coherent":
        vec = coherent_vec(qt, (args[0] + 1j * args[1]) / SQ2, n)
    elif kind == "squeezed":
        # qutip.squeeze(z) = exp((z* a^2 - z a^dag^2)/2): x is squeezed for real z > 0
        vec = (qt.squeeze(n, args[0]) * qt.basis(n, 0)).full()[:, 0]
    elif kind == "cat":
        beta = (args[0] + 1j * args[1]) / SQ2
        sign = -1.0 if args[2] else 1.0
        vec = coherent_vec(qt, beta, n) + sign * coherent_vec(qt, -beta, n)
    else:
        vec = qt.basis(n, args[0]).full()[:, 0]
    return truncated_pure(vec, d)


@pytest.mark.parametrize(("make", "kind", "args"), STATES)
def test_pure_states_match_qutip(qt, make, kind, args):
    state = make()
    want, lost = reference_state(qt, kind, args, state.cutoff)
    # QuTiP's analytic amplitudes and squeezing unitary agree with ours to round-off; the tail
    # norm is a difference of numbers near 1, so it carries absolute round-off of a few 1e-16
    assert np.abs(rho(state) - want).max() < 1e-13
    assert state.discarded() == pytest.approx(max(lost, 0.0), abs=1e-14)


@pytest.mark.parametrize(("nbar", "d"), [(0.7, 30), (3.0, 8), (0.0, 5), (-0.0, 4)])
def test_thermal_matches_qutip(qt, nbar, d):
    state = FS.thermal(nbar, d)
    # qutip.thermal_dm(analytic) is the geometric distribution renormalised inside the cutoff
    want = qt.thermal_dm(d, nbar, method="analytic").full() if nbar > 0 else np.diag(
        [1.0] + [0.0] * (d - 1))
    assert np.abs(rho(state) - want / np.trace(want)).max() < 1e-15
    lost = (nbar / (1 + nbar)) ** d
    assert state.discarded() == pytest.approx(lost, abs=1e-15)


def test_edge_constructors():
    vac = FS.fock(0, 1)
    assert vac.matrix()[0].tolist() == [1.0] and vac.discarded() == 0.0 and vac.cutoff == 1
    cat = FS.cat(0.0, 0.0, False, 6)  # K = 4, N = 4: the vacuum
    assert np.array_equal(rho(cat), rho(FS.fock(0, 6))) and cat.discarded() == 0.0
    sq = FS.squeezed(0.0, 7)
    assert np.array_equal(rho(sq), rho(FS.fock(0, 7)))
    th = FS.thermal(-0.0, 4)
    assert np.array_equal(rho(th), rho(FS.fock(0, 4))) and th.discarded() == 0.0


@pytest.mark.parametrize(("x", "p"), [(3.0, 4.0), (0.5, -0.2), (-7.0, 1.0)])
def test_coherent_cutoff_one_keeps_the_vacuum(x, p):
    state = FS.coherent(x, p, 1)
    assert rho(state).tolist() == [[1.0]]
    assert state.discarded() == pytest.approx(-math.expm1(-(x * x + p * p) / 2), rel=1e-14)


def test_discarded_never_negative():
    # For many small amplitudes the kept norm rounds to just above 1; the stored tail is then
    # clamped to 0 rather than kept as a negative norm.
    vals = [FS.coherent(x, 0.0, 60).discarded() for x in np.linspace(0.1, 3.0, 300)]
    assert min(vals) >= 0.0 and vals.count(0.0) > 10


def odd_cat_discarded(x, p, d):
    """1 - (sum over odd n < d of B^n/n!)/sinh(B), B = |beta|^2, at 60 digits."""
    with mpmath.workdps(60):
        b = (mpmath.mpf(x) ** 2 + mpmath.mpf(p) ** 2) / 2
        kept = mpmath.fsum(b**n / mpmath.factorial(n) for n in range(1, d, 2))
        return float(1 - kept / mpmath.sinh(b))


# Regression: the odd norm 2(1 - exp(-2B)) cancelled for small |beta|: discarded() read 0.099 at
# beta = 1e-8 and 8.3e-8 at 1e-5, and below |beta| ~ 1e-8 an odd cat was refused as if beta = 0.
@pytest.mark.parametrize(("x", "p", "d"), [
    (1e-5 * SQ2, 0.0, 8), (1e-8 * SQ2, 0.0, 8), (0.0, 1e-8 * SQ2, 8), (1e-12, 3e-12, 4),
    (1e-150, 0.0, 3), (0.3, 0.2, 6), (0.6, 0.0, 4), (1.2, 0.0, 5), (2.0, 1.0, 12),
])
def test_odd_cat_small_amplitude(x, p, d):
    state = FS.cat(x, p, True, d)
    assert state.discarded() == pytest.approx(odd_cat_discarded(x, p, d), rel=1e-13, abs=3e-16)
    assert np.all(state.populations()[::2] == 0.0)


def test_odd_cat_parity_is_exactly_minus_one():
    assert FS.cat(1.3, -0.2, True, 20).parity() == pytest.approx(-1.0, abs=1e-15)
    assert np.all(FS.cat(1.3, -0.2, True, 20).populations()[::2] == 0.0)


def gkp_reference(logical, delta, d):
    """The GKP amplitudes <n|psi> by an independent quadrature: the trapezoidal rule on a grid
    twice as fine, with Hermite functions from NumPy's Hermite series and the factorial
    normalisation."""
    spi = math.sqrt(PI)
    x0 = spi if logical else 0.0
    half = max(6 / delta, math.sqrt(2 * d) + 5)
    xs = np.linspace(-half, half, int(math.ceil(2 * half / min(delta / 24, 0.01))) + 1)
    s = np.arange(-40, 41)
    centres = 2 * s * spi + x0
    psi = (np.exp(-(delta * centres) ** 2 / 2)[:, None]
           * np.exp(-(xs[None, :] - centres[:, None]) ** 2 / (2 * delta ** 2))).sum(axis=0)
    amps = np.empty(d)
    for n in range(d):
        coef = np.zeros(n + 1)
        coef[n] = 1.0
        norm = 1.0 / math.sqrt(2.0 ** n * math.factorial(n) * spi)
        phi = norm * np.polynomial.hermite.hermval(xs, coef) * np.exp(-xs ** 2 / 2)
        amps[n] = np.trapezoid(psi * phi, xs)
    w = np.trapezoid(psi * psi, xs)
    amps /= math.sqrt(w)
    lost = 1.0 - float(amps @ amps)
    return amps / np.linalg.norm(amps), lost


@pytest.mark.parametrize(("logical", "delta", "d"), [(0, 0.35, 40), (1, 0.35, 40), (0, 0.6, 20)])
def test_gkp_matches_an_independent_quadrature(logical, delta, d):
    state = FS.gkp(logical, delta, d)
    amps, lost = gkp_reference(logical, delta, d)
    # both quadratures of smooth Gaussian integrands with steps below delta/12 are exact to
    # round-off; the Hermite series at n < 40 loses a few digits to cancellation
    assert np.abs(rho(state) - np.outer(amps, amps)).max() < 1e-9
    assert state.discarded() == pytest.approx(max(lost, 0.0), abs=1e-9)
    assert not state.matrix()[1].any()


def test_gkp_codewords_are_nearly_orthogonal():
    # peaks sqrt(pi) apart with width delta: |<0|1>|^2 ~ exp(-pi/(2 delta^2)) ~ 1e-8 at 0.3
    zero, one = FS.gkp(0, 0.3, 120), FS.gkp(1, 0.3, 120)
    assert abs(np.trace(rho(zero) @ rho(one))) < 1e-6
    # both codewords are even functions of x, so only even levels are occupied
    assert np.abs(zero.populations()[1::2]).max() < 1e-15
    assert zero.parity() == pytest.approx(1.0, abs=1e-12)


def random_state(rng, d, rank):
    g = rng.normal(size=(d, rank)) + 1j * rng.normal(size=(d, rank))
    r = g @ g.conj().T
    return r / np.trace(r).real


def split(r):
    """The (re, im) planes of the Hermitian part of r."""
    r = (r + r.conj().T) / 2
    return r.real.ravel(), r.imag.ravel()


@pytest.mark.parametrize(("d", "rank"), [(1, 1), (3, 2), (8, 8), (17, 5)])
def test_from_matrix_stores_the_planes_and_eigenvalues_match_numpy(d, rank):
    r = random_state(np.random.default_rng(d), d, rank)
    r = (r + r.conj().T) / 2
    state = FS.from_matrix(*split(r))
    re_, im_ = state.matrix()
    assert np.array_equal(re_, r.real.ravel()) and np.array_equal(im_, r.imag.ravel())
    assert state.discarded() == 0.0
    # Jacobi to a relative off-diagonal of 2 eps d: eigenvalues within a few eps of LAPACK's
    assert np.abs(state.eigenvalues() - np.linalg.eigvalsh(r)).max() < 1e-14
    assert np.all(np.diff(state.eigenvalues()) >= 0)


def test_eigenvalues_of_a_diagonal_matrix_are_its_sorted_diagonal():
    diag = np.array([0.4, 0.0, 0.35, 0.25])
    state = FS.from_matrix(np.diag(diag).ravel(), np.zeros(16))
    assert state.eigenvalues().tolist() == sorted(diag.tolist())


# ---- channels -----------------------------------------------------------------------------------
def qutip_loss(qt, r, eta):
    """Pure loss as a beam splitter of transmittance eta against the vacuum; the product space
    truncated at d levels per mode holds every state of total photon number below d exactly."""
    d = r.shape[0]
    a = qt.tensor(qt.destroy(d), qt.qeye(d))
    b = qt.tensor(qt.qeye(d), qt.destroy(d))
    theta = math.acos(math.sqrt(eta))
    u = qt.Qobj(scipy.linalg.expm((theta * (a.dag() * b - a * b.dag())).full()), dims=a.dims)
    full = qt.tensor(qt.Qobj(r), qt.fock_dm(d, 0))
    return (u * full * u.dag()).ptrace(0).full()


CHANNEL_INPUTS = [
    pytest.param(lambda: FS.cat(1.1, 0.6, True, 14), id="odd-cat"),
    pytest.param(lambda: FS.coherent(0.9, -1.4, 12).rotate(0.3), id="coherent"),
    pytest.param(lambda: FS.thermal(0.8, 10).displace(0.5, 0.2), id="displaced-thermal"),
]


@pytest.mark.parametrize("make", CHANNEL_INPUTS)
@pytest.mark.parametrize("eta", [0.0, 0.37, 0.9, 1.0])
def test_loss_matches_qutip_beam_splitter(qt, make, eta):
    state = make()
    out = state.loss(eta)
    # expm of the beam-splitter generator and our Kraus sums agree to round-off
    assert np.abs(rho(out) - qutip_loss(qt, rho(state), eta)).max() < 1e-13
    assert out.discarded() == state.discarded()


def test_loss_boundaries():
    state = FS.coherent(1.0, 0.5, 10).displace(0.2, -0.1)
    assert np.array_equal(rho(state.loss(1.0)), rho(state))
    vac = state.loss(0.0)
    assert rho(vac)[0, 0] == pytest.approx(1.0, abs=1e-15)
    assert np.count_nonzero(rho(vac)) == 1
    # only sub-diagonal 0, entry 0, remains: the Wigner function is the vacuum's
    xs = np.linspace(-2.0, 2.0, 9)
    assert np.abs(grid(vac, "wigner", xs, xs) - np.exp(-(xs[None] ** 2 + xs[:, None] ** 2)) / PI
                  ).max() < 1e-15


@pytest.mark.parametrize(("n", "eta"), [(1, 0.5), (5, 0.3), (9, 0.85)])
def test_loss_of_number_state_is_binomial(n, eta):
    pops = FS.fock(n, n + 3).loss(eta).populations()
    want = scipy.stats.binom.pmf(np.arange(n + 3), n, eta)
    assert np.abs(pops - want).max() < 1e-14


@pytest.mark.parametrize("make", CHANNEL_INPUTS)
@pytest.mark.parametrize("theta", [0.0, 0.7, -2.9, 40.0])
def test_rotate_matches_qutip(qt, make, theta):
    state = make()
    d = state.cutoff
    u = (1j * theta * qt.num(d)).expm().full()
    out = state.rotate(theta)
    assert np.abs(rho(out) - u @ rho(state) @ u.conj().T).max() < 1e-14
    assert np.array_equal(out.populations(), state.populations())
    assert out.discarded() == state.discarded()
    if theta == 0.0:
        assert np.array_equal(rho(out), rho(state))


def test_rotating_a_coherent_state_is_counterclockwise():
    out = FS.coherent(1.3, 0.4, 30).rotate(PI / 2)
    assert np.abs(rho(out) - rho(FS.coherent(-0.4, 1.3, 30))).max() < 1e-15


@pytest.mark.parametrize("make", CHANNEL_INPUTS)
@pytest.mark.parametrize(("dx", "dp"), [(0.0, 0.0), (0.6, -0.3), (-1.5, 2.0)])
def test_displace_matches_qutip_block(qt, make, dx, dp):
    state = make()
    d = state.cutoff
    # the top-left block of exp(beta a^dag - beta* a) on a space 120 levels wider is the exact
    # operator's
    beta = (dx + 1j * dp) / SQ2
    a = qt.destroy(d + 120)
    block = scipy.linalg.expm((beta * a.dag() - np.conj(beta) * a).full())[:d, :d]
    out = block @ rho(state) @ block.conj().T
    t = np.trace(out).real
    got = state.displace(dx, dp)
    assert np.abs(rho(got) - out / t).max() < 1e-12
    assert got.discarded() == pytest.approx(1 - t * (1 - state.discarded()), abs=1e-13)
    assert got.discarded() >= 0.0


@pytest.mark.parametrize(("dx", "dp", "d"), [(0.8, -0.3, 20), (2.5, 1.0, 15), (4.0, 3.0, 40)])
def test_displaced_vacuum_is_the_coherent_state(qt, dx, dp, d):
    got = FS.fock(0, d).displace(dx, dp)
    want = FS.coherent(dx, dp, d)
    assert np.abs(rho(got) - rho(want)).max() < 1e-13
    assert got.discarded() == pytest.approx(want.discarded(), abs=1e-13)
    # and Uhlmann's fidelity with QuTiP's coherent state (renormalised inside the cutoff) is 1;
    # the fidelity goes through matrix square roots of rank-one matrices, whose zero eigenvalues
    # come out as +-1e-16 and enter as their square roots: about 1e-7 per level
    ref = qt.coherent_dm(d, (dx + 1j * dp) / SQ2, method="analytic")
    assert qt.fidelity(qt.Qobj(rho(got)), ref / ref.tr()) == pytest.approx(1.0, abs=1e-6)


# ---- measures -----------------------------------------------------------------------------------
@pytest.mark.parametrize(("n", "d"), [(0, 1), (0, 5), (3, 6), (5, 6)])
def test_number_state_measures(n, d):
    s = FS.fock(n, d)
    assert s.populations().tolist() == [1.0 if k == n else 0.0 for k in range(d)]
    assert s.photons() == n and s.parity() == (-1) ** n and s.purity() == 1.0
    assert s.eigenvalues().tolist() == [0.0] * (d - 1) + [1.0]
    assert s.entropy() == 0.0
    assert s.tail(d - n) == 1.0 and s.tail(d - n - 1) == 0.0
    mean, cov = s.moments()
    assert mean == [0.0, 0.0] and cov == [n + 0.5, 0.0, 0.0, n + 0.5]
    if n >= 1:
        # S = 0 and n_G = n: g(n) = (n + 1) log2(n + 1) - n log2 n
        g = (n + 1) * math.log2(n + 1) - n * math.log2(n)
        assert s.nongauss() == pytest.approx(g, rel=1e-14)


def test_tail_and_trunc_error():
    s = FS.coherent(1.5, 0.5, 12)
    assert math.copysign(1.0, s.tail(0)) == -1.0 and s.tail(0) == 0.0
    assert s.tail(12) == s.tail(10 ** 6) == pytest.approx(1.0, abs=1e-15)
    assert s.trunc_error() >= s.discarded()
    assert s.trunc_error() == max(s.discarded(), s.tail(3))
    assert FS.fock(7, 8).trunc_error() == 1.0
    # at d <= 3 the tail takes in every level
    assert FS.thermal(0.3, 3).trunc_error() == pytest.approx(1.0, abs=1e-15)


MEASURE_STATES = [
    pytest.param(lambda: FS.thermal(1.3, 60), id="thermal"),
    pytest.param(lambda: FS.cat(1.0, 0.4, False, 20).loss(0.6), id="lossy-cat"),
    pytest.param(lambda: FS.squeezed(0.4, 30).displace(0.5, 0.5).loss(0.8), id="lossy-squeezed"),
]


@pytest.mark.parametrize("make", MEASURE_STATES)
def test_measures_match_qutip(qt, make):
    s = make()
    q = qt.Qobj(rho(s))
    d = s.cutoff
    a = qt.destroy(d)
    assert s.purity() == pytest.approx((q * q).tr().real, abs=1e-14)
    # von Neumann entropy from QuTiP's eigen-solver, eigenvalues below 1e-14 contribute < 1e-12
    assert s.entropy() == pytest.approx(qt.entropy_vn(q, base=2), abs=1e-12)
    assert s.photons() == pytest.approx(qt.expect(a.dag() * a, q), abs=1e-13)
    parity = (1j * PI * qt.num(d)).expm()
    assert s.parity() == pytest.approx(qt.expect(parity, q).real, abs=1e-13)
    x, p = (a + a.dag()) / SQ2, (a - a.dag()) / (1j * SQ2)
    mx, mp = qt.expect(x, q).real, qt.expect(p, q).real
    cov = [qt.expect(x * x, q).real - mx * mx,
           qt.expect((x * p + p * x) / 2, q).real - mx * mp,
           qt.expect((x * p + p * x) / 2, q).real - mx * mp,
           qt.expect(p * p, q).real - mp * mp]
    # QuTiP's x^2 and p^2 in the truncated space miss the top level's a a^dag term; the states
    # here have populations below 1e-12 there
    mean, got_cov = s.moments()
    assert np.allclose(mean, [mx, mp], atol=1e-12, rtol=0)
    assert np.allclose(got_cov, cov, atol=1e-10, rtol=0)
    assert s.physical(1e-9) and not s.physical(-1.0)


def test_thermal_entropy_and_nongaussianity():
    nbar = 1.3
    s = FS.thermal(nbar, 200)
    g = (nbar + 1) * math.log2(nbar + 1) - nbar * math.log2(nbar)
    assert s.entropy() == pytest.approx(g, rel=1e-12)
    assert abs(s.nongauss()) < 1e-10


def test_squeezed_moments_match_the_gaussian_layer():
    r = 0.6
    s = FS.squeezed(r, 120)
    gs = _core.GaussianState.vacuum(1).squeeze(0, r)
    mean, cov = s.moments()
    assert np.allclose(mean, gs.mean(), atol=1e-15)
    assert np.allclose(cov, gs.cov(), atol=1e-12, rtol=0)
    assert abs(s.nongauss()) < 1e-9  # a pure Gaussian state


def test_coherent_moments():
    mean, cov = FS.coherent(1.1, -0.6, 40).moments()
    assert np.allclose(mean, [1.1, -0.6], atol=1e-13) and np.allclose(cov, [0.5, 0, 0, 0.5],
                                                                      atol=1e-12)
    assert FS.fock(0, 3).moments() == ([0.0, 0.0], [0.5, 0.0, 0.0, 0.5])


def test_maximally_mixed_state():
    d = 6
    s = FS.from_matrix((np.eye(d) / d).ravel(), np.zeros(d * d))
    assert s.purity() == pytest.approx(1 / d, rel=1e-15)
    assert s.entropy() == pytest.approx(math.log2(d), rel=1e-15)


PHYSICAL = [
    pytest.param([0.5, 0.0, 0.0, 0.5], [0.0] * 4, 0.0, True, id="exact"),
    pytest.param([0.5, 1e-10, 0.0, 0.5], [0.0] * 4, 0.0, False, id="not-exactly-hermitian"),
    pytest.param([0.5, 1e-10, 0.0, 0.5], [0.0] * 4, 1e-9, True, id="hermitian-within-tol"),
    pytest.param([0.5 + 5e-10, 0.0, 0.0, 0.5], [0.0] * 4, 1e-9, True, id="trace-within-tol"),
    pytest.param([0.5 + 5e-10, 0.0, 0.0, 0.5], [0.0] * 4, 1e-10, False, id="trace-outside-tol"),
    pytest.param([1.0 + 5e-10, 0.0, 0.0, -5e-10], [0.0] * 4, 1e-9, True, id="psd-within-tol"),
    pytest.param([1.0 + 5e-10, 0.0, 0.0, -5e-10], [0.0] * 4, 0.0, False, id="negative-eigenvalue"),
    pytest.param([0.5, 0.0, 0.0, 0.5], [0.0] * 4, -1.0, False, id="negative-tol"),
]


@pytest.mark.parametrize(("re_", "im_", "tol", "want"), PHYSICAL)
def test_physical(re_, im_, tol, want):
    assert FS.from_matrix(re_, im_).physical(tol) is want


# ---- phase space --------------------------------------------------------------------------------
PHASE_STATES = [
    pytest.param(lambda: FS.coherent(1.2, -0.7, 30), id="coherent"),
    pytest.param(lambda: FS.fock(3, 12), id="fock3"),
    pytest.param(lambda: FS.cat(1.5, 0.5, True, 30).loss(0.7), id="lossy-odd-cat"),
    pytest.param(lambda: FS.squeezed(0.5, 40).displace(0.3, -0.4).rotate(0.2), id="squeezed"),
    pytest.param(lambda: FS.gkp(1, 0.4, 40), id="gkp"),
]
XS = np.linspace(-4.0, 4.0, 41)
PS = np.linspace(-3.0, 3.5, 27)


@pytest.mark.parametrize("make", PHASE_STATES)
def test_wigner_and_husimi_match_qutip(qt, make):
    s = make()
    q = qt.Qobj(rho(s))
    # qutip with g = sqrt(2) takes alpha = (x + i p)/sqrt(2) and gives densities per dx dp. Both
    # sides sum at most d = 40 terms of size <= 1/pi, and the Laguerre recurrences lose a few
    # digits at |alpha|^2 ~ 16: 1e-12 is far above round-off and far below any convention error.
    w = grid(s, "wigner", XS, PS)
    assert np.abs(w - qt.wigner(q, XS, PS, g=SQ2)).max() < 1e-12
    h = grid(s, "husimi", XS, PS)
    assert np.abs(h - qt.qfunc(q, XS, PS, g=SQ2)).max() < 1e-13


@pytest.mark.parametrize("make", PHASE_STATES)
def test_phase_space_invariants(make):
    s = make()
    xs = np.linspace(-12.0, 12.0, 481)
    dx = xs[1] - xs[0]
    w = grid(s, "wigner", xs, xs)
    h = grid(s, "husimi", xs, xs)
    # a state of at most 40 levels lives within |alpha|^2 of about 40 and both functions decay
    # like Gaussians well inside +-12; the rectangle rule on such a function is spectrally
    # accurate at this step
    assert w.sum() * dx * dx == pytest.approx(1.0, abs=1e-10)
    assert h.sum() * dx * dx == pytest.approx(1.0, abs=1e-10)
    # Q = <alpha|rho|alpha>/(2 pi) >= 0; far out it is a cancelling sum of terms up to 1/(2 pi),
    # so it may come out as -1e-48 or so
    assert h.min() >= -1e-16 and h.max() <= 1 / (2 * PI)
    assert w.max() <= 1 / PI + 1e-15 and w.min() >= -1 / PI - 1e-15
    # W(0, 0) is the parity over pi
    w0 = s.wigner([0.0, 1.0], [0.0, 1.0])[0]
    assert w0 * PI == pytest.approx(s.parity(), abs=1e-14)


def test_vacuum_values():
    vac = FS.fock(0, 1)
    assert vac.wigner([0.0, 1.0], [0.0, 1.0])[0] == 1 / PI
    assert vac.husimi([0.0, 1.0], [0.0, 1.0])[0] == 1 / (2 * PI)
    assert FS.fock(1, 2).wigner([0.0, 1.0], [0.0, 1.0])[0] == pytest.approx(-1 / PI, rel=1e-15)


WIDE = np.linspace(-8.0, 8.0, 801)

NEGATIVITY = [
    # Hudson's theorem: zero for Gaussian states, up to the tails outside +-8 and the rule
    pytest.param(lambda: FS.fock(0, 1), 0.0, 1e-10, id="vacuum"),
    pytest.param(lambda: FS.coherent(1.0, -2.0, 60), 0.0, 1e-10, id="coherent"),
    pytest.param(lambda: FS.thermal(0.8, 60), 0.0, 1e-10, id="thermal"),
    # |1>: W = (2r^2 - 1) e^{-r^2}/pi, so the integral of |W| - 1 is 4 e^{-1/2} - 2; the zero
    # kink on a step of 0.02 costs about 1e-5
    pytest.param(lambda: FS.fock(1, 2), 4 * math.exp(-0.5) - 2, 1e-4, id="fock1"),
]


@pytest.mark.parametrize(("make", "want", "tol"), NEGATIVITY)
def test_negativity_known_values(make, want, tol):
    assert make().negativity(WIDE, WIDE) == pytest.approx(want, abs=tol)


@pytest.mark.parametrize("make", [
    pytest.param(lambda: FS.fock(2, 4), id="fock2"),
    pytest.param(lambda: FS.fock(5, 8), id="fock5"),
    pytest.param(lambda: FS.cat(2.0, 0.0, True, 40), id="odd-cat"),
    pytest.param(lambda: FS.cat(2.5, 1.0, False, 40), id="even-cat"),
    pytest.param(lambda: FS.gkp(0, 0.4, 60), id="gkp"),
])
def test_negativity_of_non_classical_states(make):
    s = make()
    neg = s.negativity(WIDE, WIDE)
    assert neg > 1e-2
    # the same integral by NumPy from the Wigner grid
    w = s.wigner(WIDE, WIDE)
    step = WIDE[1] - WIDE[0]
    assert neg == pytest.approx(np.abs(w).sum() * step * step - 1, abs=1e-12)


def test_far_grid_is_zero():
    s = FS.coherent(0.5, 0.5, 10)
    axis = [-200.0, 200.0]
    assert s.wigner(axis, axis).tolist() == [0.0] * 4
    assert s.negativity(axis, axis) == -1.0
    assert s.husimi(axis, axis).tolist() == [0.0] * 4


def test_symmetric_grid_values_equal_single_cell_values():
    # xs == ps and both mirrored: orbit size 8; every cell is computed from its own coordinates
    # at an identical radius, so it equals the value the cell gets alone (orbit size 1)
    s = FS.cat(1.3, 0.4, True, 25).loss(0.8)
    axis = np.linspace(-3.0, 3.0, 13)
    w = grid(s, "wigner", axis, axis)
    for i, p in enumerate(axis):
        for j, x in enumerate(axis):
            alone = s.wigner([x, x + 0.37], [p, p + 0.53])[0]
            assert w[i, j] == alone, (i, j)


def test_nearly_symmetric_axes():
    # one unit in the last place breaks the mirror and the swap: orbit size 1, same values up to
    # rounding
    s = FS.fock(3, 8).displace(0.3, 0.2)
    axis = np.linspace(-3.0, 3.0, 13)
    bent = axis.copy()
    bent[0] = np.nextafter(bent[0], -10.0)
    assert np.abs(grid(s, "wigner", bent, axis) - grid(s, "wigner", axis, axis)).max() < 1e-14


@pytest.mark.parametrize(("xs", "ps"), [
    pytest.param(np.linspace(-2.0, 3.0, 7), np.linspace(-1.0, 1.0, 4), id="no-symmetry"),
    pytest.param(np.linspace(-2.0, 2.0, 7), np.linspace(0.0, 1.0, 4), id="x-mirror"),
    pytest.param(np.linspace(-1.0, 2.0, 5), np.linspace(-3.0, 3.0, 6), id="p-mirror"),
    pytest.param(np.linspace(-2.5, 2.5, 6), np.linspace(-1.5, 1.5, 9), id="both-mirrors"),
    pytest.param(np.linspace(0.0, 2.0, 5), np.linspace(0.0, 2.0, 5), id="swap"),
])
def test_layout_is_row_major_by_p(xs, ps):
    s = FS.cat(1.0, 0.7, False, 20).rotate(0.4)
    w = s.wigner(xs, ps)
    h = s.husimi(xs, ps)
    assert w.shape == h.shape == (len(xs) * len(ps),)
    for i, p in enumerate(ps):
        for j, x in enumerate(xs):
            alone = s.wigner([x, x + 0.37], [p, p + 0.53])
            assert w[i * len(xs) + j] == alone[0]
            assert h[i * len(xs) + j] == s.husimi([x, x + 0.37], [p, p + 0.53])[0]


def test_large_cutoff_recurrence_stays_finite():
    # |500> at radii up to the 32768 bound: the scaled recurrence keeps every value finite, the
    # function integrates to 1 and W(0,0) is the parity
    s = FS.fock(500, 512)
    xs = np.linspace(-40.0, 40.0, 801)
    w = s.wigner(xs, np.array([-0.05, 0.05]))
    assert np.isfinite(w).all()
    assert s.wigner([0.0, 1.0], [0.0, 1.0])[0] == pytest.approx(1 / PI, rel=1e-12)
    far = s.wigner([150.0, 181.0], [0.0, 1.0])  # z = 22500 and 32761: inside the bound
    assert np.isfinite(far).all() and np.abs(far).max() < 1e-300


# ---- threads ------------------------------------------------------------------------------------
def pool_fingerprints():
    """Hex bytes of every pool-using and lock-releasing result for a fixed set of states."""
    states = [FS.cat(1.5, 0.5, True, 60).loss(0.7), FS.gkp(0, 0.4, 80),
              FS.squeezed(0.6, 50).displace(1.0, -0.5)]
    xs = np.linspace(-5.0, 5.0, 61)
    ps = np.linspace(-4.0, 4.5, 35)
    out = []
    for s in states:
        out.append(s.wigner(xs, xs).tobytes().hex())
        out.append(s.wigner(xs, ps).tobytes().hex())
        out.append(s.husimi(xs, ps).tobytes().hex())
        out.append(np.float64(s.negativity(xs, ps)).tobytes().hex())
        out.append(s.eigenvalues().tobytes().hex())
    return out


CHILD = """
import json, os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
sys.path.insert(0, sys.argv[1])
import test_fock
print(json.dumps(test_fock.pool_fingerprints()))
"""


def test_same_bytes_with_one_thread_and_all_threads():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("this process runs on one CPU only")
    here = str(pathlib.Path(__file__).resolve().parent)
    child = subprocess.run([sys.executable, "-c", CHILD, here], capture_output=True, text=True,
                           check=True)
    assert json.loads(child.stdout) == pool_fingerprints()


@pytest.mark.parametrize("call", [
    pytest.param(lambda s: s.wigner(np.linspace(-6, 6, 301), np.linspace(-6, 6, 301)),
                 id="wigner"),
    pytest.param(lambda s: s.husimi(np.linspace(-6, 6, 61), np.linspace(-6, 6, 61)),
                 id="husimi"),
    pytest.param(lambda s: s.negativity(np.linspace(-6, 6, 301), np.linspace(-6, 6, 301)),
                 id="negativity"),
    pytest.param(lambda s: s.eigenvalues(), id="eigenvalues"),
])
def test_phase_space_and_eigenvalues_release_the_interpreter_lock(call):
    state = FS.from_matrix(*split(random_state(np.random.default_rng(5), 200, 200)))
    # while the native body runs, this thread keeps running Python code
    assert ticks_while(lambda: call(state)) >= 5
