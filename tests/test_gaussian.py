"""GaussianState: validation order and messages, boundary values of the constructors and gates,
the physics of the Gaussian operations (bona fide condition, symplectic spectra, purity, EPR
correlations, beam splitter and loss against closed forms, partial trace), agreement with
QuTiP's Fock-space model and with independent NumPy covariance algebra, conditioning against the
Schur complement, and splitmix64 sampling against an independent reference.

Units throughout: hbar = 1, vacuum covariance I/2, quadratures x0, p0, x1, p1, ...
"""

import math
import warnings

import numpy as np
import pytest
import scipy.linalg

from helpers import INF, NAN, raises_value as raises
from ombrel import _core

GS = _core.GaussianState
PI = math.pi


def cov(state):
    d = 2 * state.n_modes
    return state.cov().reshape(d, d)


def omega(n):
    return np.kron(np.eye(n), np.array([[0.0, 1.0], [-1.0, 0.0]]))


def symplectic_eigenvalues(v):
    """The n symplectic eigenvalues, ascending: the moduli of the eigenvalues of i*Omega*V come
    in +-nu pairs."""
    n = v.shape[0] // 2
    nus = np.sort(np.abs(np.linalg.eigvals(1j * omega(n) @ v)))
    return nus[::2]


def bona_fide_margin(v):
    """Least eigenvalue of V + i*Omega/2 (>= 0 for a physical state)."""
    n = v.shape[0] // 2
    return np.linalg.eigvalsh(v + 0.5j * omega(n))[0]


def purity(v):
    """tr(rho^2) = 1 / (2^n sqrt(det V)) for hbar = 1."""
    n = v.shape[0] // 2
    return 1.0 / (2.0**n * math.sqrt(np.linalg.det(v)))


def embed(block, pairs, n):
    """The 2n x 2n identity with `block` acting on the listed quadrature indices."""
    s = np.eye(2 * n)
    s[np.ix_(pairs, pairs)] = block
    return s


def rot(theta):
    return np.array([[math.cos(theta), -math.sin(theta)], [math.sin(theta), math.cos(theta)]])


def bs_matrix(t):
    c, s = math.sqrt(t), math.sqrt(1.0 - t)
    return np.block([[c * np.eye(2), s * np.eye(2)], [-s * np.eye(2), c * np.eye(2)]])


def random_state(rng, n, max_nbar=2.0):
    """A random physical state built independently of the code under test: Williamson's form
    S diag(nu) S^T with S = expm(Omega H) symplectic for symmetric H, nu >= 1/2."""
    h = rng.normal(size=(2 * n, 2 * n)) * 0.4
    h = h + h.T
    s = scipy.linalg.expm(omega(n) @ h)
    nu = np.repeat(0.5 + rng.uniform(0.0, max_nbar, size=n), 2)
    v = s @ np.diag(nu) @ s.T
    v = 0.5 * (v + v.T)
    mean = rng.normal(size=2 * n)
    return mean, v


def state_of(mean, v):
    return GS.from_moments(list(mean), list(np.ravel(v)))


# ---- the class surface -------------------------------------------------------------------------
CLASS_DOC = (
    "Mean 2n, covariance 2n x 2n row-major, xpxp. hbar = 1, vacuum 1/2 -- not SNU; the SNU layer\n"
    "doubles variances at its boundary."
)

MEMBERS = [
    ("vacuum", "(n)"),
    ("from_moments", "(mean, cov)"),
    ("thermal", "(nbar)"),
    ("epr", "(r)"),
    ("mean", "($self)"),
    ("cov", "($self)"),
    ("displace", "($self, mode, dx, dp)"),
    ("squeeze", "($self, mode, r)"),
    ("rotate", "($self, mode, theta)"),
    ("bs", "($self, m1, m2, t)"),
    ("thermal_loss", "($self, mode, t, xi, input_ref)"),
    ("homodyne", "($self, mode, angle, shots, seed)"),
    ("heterodyne", "($self, mode, shots, seed)"),
    ("condition", "($self, mode, angle, outcome)"),
]


def test_class_surface():
    assert GS.__name__ == "GaussianState"
    assert GS.__doc__ == CLASS_DOC
    assert [m for m in vars(GS) if not m.startswith("__")][: len(MEMBERS)] == [
        name for name, _ in MEMBERS
    ]
    for name, sig in MEMBERS:
        assert getattr(GS, name).__text_signature__ == sig, name
    # Doc texts the system gives word for word; n_modes has none.
    assert GS.vacuum.__doc__ == "The n-mode vacuum: zero mean, covariance I/2."
    assert GS.from_moments.__doc__ == (
        "Internal units (hbar = 1, vacuum 1/2, xpxp). Every derived state returns through here."
    )
    assert GS.cov.__doc__ == "FLAT 2n x 2n row-major; the caller reshapes. A fresh buffer."
    # mean, displace and rotate had no doc text.
    assert GS.mean.__doc__ == (
        "The 2n quadrature means x0, p0, x1, p1, ... in internal units. A fresh buffer."
    )
    assert GS.displace.__doc__ == (
        "Displace `mode` by (dx, dp), beta = (dx + i dp)/sqrt(2): its x mean gains dx and its\n"
        "p mean dp; the covariance is unchanged."
    )
    assert GS.rotate.__doc__ == (
        "Rotate `mode` by theta, counterclockwise: (x, p) -> (x cos(theta) - p sin(theta),\n"
        "x sin(theta) + p cos(theta))."
    )
    assert GS.n_modes.__doc__ is None


def test_no_constructor_and_nothing_settable():
    with pytest.raises(TypeError):
        GS()
    state = GS.vacuum(1)
    with pytest.raises(AttributeError):
        state.n_modes = 3
    with pytest.raises(AttributeError):
        state.extra = 1
    with pytest.raises(TypeError):
        GS.vacuum = None
    assert state.n_modes == 1 and type(state.n_modes) is int


def test_arrays_are_fresh_copies():
    state = GS.epr(0.3).squeeze(1, 0.2)
    for getter in (state.mean, state.cov):
        first = getter()
        assert first.dtype == np.float64 and first.ndim == 1 and first.flags.writeable
        keep = first.copy()
        first[:] = 123.0
        second = getter()
        assert second is not first
        np.testing.assert_array_equal(second, keep)
    assert state.mean().shape == (4,) and state.cov().shape == (16,)


def test_inputs_are_copied_and_states_never_change():
    mean = np.array([0.25, -0.5])
    v = np.array([0.75, 0.1, 0.1, 0.5])
    state = GS.from_moments(mean, v)
    mean[0] = 9.0
    v[0] = 9.0
    np.testing.assert_array_equal(state.mean(), [0.25, -0.5])
    np.testing.assert_array_equal(state.cov(), [0.75, 0.1, 0.1, 0.5])
    two = GS.from_moments([0.1, 0.2, 0.3, 0.4], list(np.ravel(np.diag([0.6, 0.5, 0.7, 0.5]))))
    before = (two.mean().tobytes(), two.cov().tobytes())
    two.rotate(0, 0.3), two.squeeze(1, 0.4), two.displace(0, 1, 2), two.bs(0, 1, 0.3)
    two.thermal_loss(1, 0.5, 0.1, True), two.condition(0, 0.2, 0.5)
    two.homodyne(0, 0.0, 5, 1), two.heterodyne(1, 5, 1)
    with pytest.raises(ValueError):
        two.bs(0, 0, 0.5)
    assert (two.mean().tobytes(), two.cov().tobytes()) == before


# ---- argument conversion ----------------------------------------------------------------------
def test_conversion_precedes_every_check():
    state = GS.vacuum(1)
    # input_ref takes a bool only; its TypeError comes before the out-of-range mode and the bad t.
    with pytest.raises(TypeError) as err:
        state.thermal_loss(7, 2.0, -1.0, 1)
    assert "while processing 'input_ref'" in err.value.__notes__
    assert state.thermal_loss(0, 0.5, 0.0, np.bool_(True)).n_modes == 1
    with pytest.raises(OverflowError) as err:
        state.homodyne(-1, NAN, 1, 0)
    assert "while processing 'mode'" in err.value.__notes__
    with pytest.raises(TypeError) as err:
        GS.from_moments("00", [0.5, 0, 0, 0.5])
    assert "while processing 'mean'" in err.value.__notes__
    # mean is converted before cov: a bad cov is reported only once mean converts.
    with pytest.raises(TypeError) as err:
        GS.from_moments([0.0, None], "x")
    assert "while processing 'mean'" in err.value.__notes__
    # ints and objects with a float conversion are accepted for float arguments
    assert GS.thermal(0).cov()[0] == 0.5
    assert GS.from_moments((0, 0), (1, 0, 0, 1)).cov()[3] == 1.0


# ---- from_moments: validation order and messages -----------------------------------------------
VAC = [0.5, 0.0, 0.0, 0.5]
FROM_MOMENTS_BAD = [
    pytest.param([], [], "mean must have an even, non-zero length (2 per mode), got 0", id="empty"),
    pytest.param([0, 0, 0], [0.5] * 9,
                 "mean must have an even, non-zero length (2 per mode), got 3", id="odd"),
    pytest.param([0, 0], [0.5, 0, 0],
                 "cov must be 2x2 = 4 entries for a 2-quadrature mean, got 3", id="cov-short"),
    pytest.param([NAN, 0], [0.5, 0, 0],
                 "cov must be 2x2 = 4 entries for a 2-quadrature mean, got 3",
                 id="size-before-finite"),
    pytest.param([0, 0, 0, 0], VAC,
                 "cov must be 4x4 = 16 entries for a 4-quadrature mean, got 4", id="cov-two-mode"),
    pytest.param([0, INF], VAC, "moments must be finite, entry 1 is inf", id="mean-inf"),
    # two mean entries come first: the third cov entry is entry 4
    pytest.param([0, 0], [0.5, 0, NAN, 0.5], "moments must be finite, entry 4 is NaN",
                 id="cov-nan-index"),
    pytest.param([0, 0], [0.5, 1.0, -INF, 0.5], "moments must be finite, entry 4 is -inf",
                 id="finite-before-symmetry"),
    pytest.param([0, 0], [0.5, 0.1, 0.0, 0.5],
                 "cov must be symmetric, entries (0, 1) differ by 1.000e-1", id="asymmetric"),
    pytest.param([0, 0], [0.49, 0.3, 0.0, 0.5],
                 "cov must be symmetric, entries (0, 1) differ by 3.000e-1",
                 id="symmetry-before-bona-fide"),
    pytest.param([0, 0], [0.5, math.nextafter(1e-9, 1.0), 0.0, 0.5],
                 "cov must be symmetric, entries (0, 1) differ by 1.000e-9", id="just-past-tol"),
    # the tolerance scales with the largest entry: 1e-9 * 2 accepted, 3e-9 refused
    pytest.param([0, 0], [2.0, 3e-9, 0.0, 2.0],
                 "cov must be symmetric, entries (0, 1) differ by 3.000e-9", id="scaled-tol"),
    pytest.param([0, 0], [0.49, 0, 0, 0.5],
                 "cov violates the bona fide condition V + i*Omega/2 >= 0", id="below-vacuum"),
    pytest.param([0, 0], [0.5 - 2e-9, 0, 0, 0.5],
                 "cov violates the bona fide condition V + i*Omega/2 >= 0", id="shift-exceeded"),
    pytest.param([0, 0], [0.3, 0, 0, 0.8],
                 "cov violates the bona fide condition V + i*Omega/2 >= 0",
                 id="uncertainty-product"),
    pytest.param([0, 0], [-1.0, 0, 0, -1.0],
                 "cov violates the bona fide condition V + i*Omega/2 >= 0", id="negative"),
    # the transmitted-LO covariance at t_est = 2, xi_est = 0.5 (va = 4), halved: Bob's block
    # exceeds what the correlation can purify, so it is unphysical
    pytest.param([0] * 4, [2.5, 0, math.sqrt(48) * 0.5, 0, 0, 2.5, 0, -math.sqrt(48) * 0.5,
                           math.sqrt(48) * 0.5, 0, 5.0, 0, 0, -math.sqrt(48) * 0.5, 0, 5.0],
                 "cov violates the bona fide condition V + i*Omega/2 >= 0", id="tlo-t-above-one"),
]


@pytest.mark.parametrize(("mean", "v", "message"), FROM_MOMENTS_BAD)
def test_from_moments_rejects(mean, v, message):
    with raises(message):
        GS.from_moments(mean, v)


def test_first_asymmetric_pair_in_row_major_order():
    v = np.diag([1.0, 1.0, 1.0, 1.0])
    v[1, 2] = 0.2  # (1, 2) and (2, 3) both differ; (0, 3) too, and comes first
    v[2, 3] = 0.3
    v[0, 3] = 0.1
    with raises("cov must be symmetric, entries (0, 3) differ by 1.000e-1"):
        GS.from_moments([0] * 4, list(v.ravel()))
    v[0, 3] = 0.0
    with raises("cov must be symmetric, entries (1, 2) differ by 2.000e-1"):
        GS.from_moments([0] * 4, list(v.ravel()))


FROM_MOMENTS_GOOD = [
    pytest.param([0, 0], VAC, id="vacuum"),
    # an asymmetry of exactly the tolerance 1e-9 * max(1, max|V|) is accepted, unsymmetrised
    pytest.param([0, 0], [0.5, 1e-9, 0.0, 0.5], id="asymmetry-at-tol"),
    pytest.param([0, 0], [2.0, 2e-9, 0.0, 2.0], id="scaled-asymmetry-at-tol"),
    # the 1e-9 shift lets a state 1e-9 below the vacuum pass
    pytest.param([0, 0], [0.5 - 1e-9, 0, 0, 0.5], id="within-shift"),
    pytest.param([1e300, -1e300], [1e200, 0, 0, 1e200], id="huge"),
    # the honest transmitted-LO state: a = 2.5, c = sqrt(12)/2, b = 1.5025 (va = 4, T = 0.3)
    pytest.param([0] * 4, [2.5, 0, math.sqrt(12) * 0.5, 0, 0, 2.5, 0, -math.sqrt(12) * 0.5,
                           math.sqrt(12) * 0.5, 0, 1.5025, 0, 0, -math.sqrt(12) * 0.5, 0, 1.5025],
                 id="tlo-honest"),
]


@pytest.mark.parametrize(("mean", "v"), FROM_MOMENTS_GOOD)
def test_from_moments_accepts_and_holds_exactly(mean, v):
    state = GS.from_moments(mean, v)
    assert state.n_modes == len(mean) // 2
    assert state.mean().tolist() == [float(x) for x in mean]
    assert state.cov().tolist() == [float(x) for x in v]


def test_from_moments_round_trips_random_states():
    rng = np.random.default_rng(5)
    for n in (1, 2, 3, 5, 8):
        mean, v = random_state(rng, n)
        state = state_of(mean, v)
        assert state.n_modes == n
        np.testing.assert_array_equal(state.mean(), mean)
        np.testing.assert_array_equal(cov(state), v)


def test_bona_fide_agrees_with_eigenvalues():
    # One-mode diagonal covariances diag(a, b) are physical iff a*b >= 1/4; the test shifts by
    # 1e-9, so only points clearly on either side are asserted.
    rng = np.random.default_rng(11)
    for _ in range(300):
        a = rng.uniform(0.05, 3.0)
        b = rng.uniform(0.05, 3.0)
        c = rng.uniform(-1.0, 1.0)
        v = np.array([[a, c], [c, b]])
        margin = bona_fide_margin(v)
        if abs(margin) < 1e-6:
            continue
        if margin > 0:
            GS.from_moments([0, 0], list(v.ravel()))
        else:
            with raises("cov violates the bona fide condition V + i*Omega/2 >= 0"):
                GS.from_moments([0, 0], list(v.ravel()))
    # Two modes: a TMSV with too much correlation for its local variances is unphysical even
    # though V itself is positive definite.
    c, s = 1.0, 0.95
    v = np.array([[c, 0, s, 0], [0, c, 0, -s], [s, 0, c, 0], [0, -s, 0, c]])
    assert np.linalg.eigvalsh(v)[0] > 0 and bona_fide_margin(v) < -0.05
    with raises("cov violates the bona fide condition V + i*Omega/2 >= 0"):
        GS.from_moments([0] * 4, list(v.ravel()))


# ---- constructors -----------------------------------------------------------------------------
EPR_MSG = ("epr r = {} is past the two-mode squeezing f64 can hold: cosh(2r) and sinh(2r) no "
           "longer differ by a representable amount")
CONSTRUCTOR_BAD = [
    pytest.param(lambda: GS.vacuum(0), "a state needs at least one mode", id="vacuum-0"),
    pytest.param(lambda: GS.thermal(-1.0), "nbar must be >= 0, got -1", id="thermal-negative"),
    pytest.param(lambda: GS.thermal(NAN), "nbar must be >= 0, got NaN", id="thermal-nan"),
    pytest.param(lambda: GS.thermal(INF), "nbar must be >= 0, got inf", id="thermal-inf"),
    pytest.param(lambda: GS.epr(NAN), "r must be finite, got NaN", id="epr-nan"),
    pytest.param(lambda: GS.epr(-INF), "r must be finite, got -inf", id="epr-inf"),
    pytest.param(lambda: GS.epr(10.0), EPR_MSG.format("10"), id="epr-10"),
    pytest.param(lambda: GS.epr(-10.0), EPR_MSG.format("-10"), id="epr-minus-10"),
    # cosh(2r) overflows
    pytest.param(lambda: GS.epr(400.0), EPR_MSG.format("400"), id="epr-overflow"),
    pytest.param(lambda: GS.epr(1e308), EPR_MSG.format("1" + "0" * 308), id="epr-r-plus-r-inf"),
]


@pytest.mark.parametrize(("make", "message"), CONSTRUCTOR_BAD)
def test_constructors_reject(make, message):
    with raises(message):
        make()


def test_vacuum():
    state = GS.vacuum(3)
    v = state.cov()
    assert v.shape == (36,)
    assert np.flatnonzero(v).tolist() == [0, 7, 14, 21, 28, 35]
    assert set(v[[0, 7, 14, 21, 28, 35]]) == {0.5}
    assert state.mean().tolist() == [0.0] * 6
    np.testing.assert_allclose(symplectic_eigenvalues(cov(state)), [0.5] * 3, rtol=1e-14)
    assert purity(cov(state)) == pytest.approx(1.0, abs=1e-14)


@pytest.mark.parametrize("nbar", [0.0, -0.0, 0, 1e-300, 0.3, 2.5, 1e6])
def test_thermal(nbar):
    state = GS.thermal(nbar)
    assert state.n_modes == 1
    assert state.mean().tolist() == [0.0, 0.0]
    assert state.cov().tolist() == [nbar + 0.5, 0.0, 0.0, nbar + 0.5]
    v = cov(state)
    assert symplectic_eigenvalues(v)[0] == pytest.approx(nbar + 0.5, rel=1e-14)
    # a thermal state of mean photon number nbar has purity 1/(2 nbar + 1)
    assert purity(v) == pytest.approx(1.0 / (2.0 * nbar + 1.0), rel=1e-12)


@pytest.mark.parametrize("r", [0.0, 0.1, 0.5, -0.5, 1.0, 2.0, 5.0])
def test_epr_two_mode_squeezed_vacuum(r):
    state = GS.epr(r)
    v = cov(state)
    c, s = math.cosh(2 * r) / 2, math.sinh(2 * r) / 2
    expected = np.array([[c, 0, s, 0], [0, c, 0, -s], [s, 0, c, 0], [0, -s, 0, c]])
    np.testing.assert_allclose(v, expected, rtol=1e-15, atol=0)
    assert state.mean().tolist() == [0.0] * 4
    # pure: both symplectic eigenvalues 1/2 (relative to the scale of V)
    np.testing.assert_allclose(symplectic_eigenvalues(v), [0.5, 0.5], atol=1e-12 * c)
    # each mode alone is thermal with nbar = sinh^2 r
    assert v[0, 0] - 0.5 == pytest.approx(math.sinh(r) ** 2, rel=1e-12, abs=1e-15)
    # EPR correlations: Var(x1 - x2) = Var(p1 + p2) = e^(-2r) (Reid, PRA 40, 913 (1989))
    minus = np.array([1, 0, -1, 0])
    plus = np.array([0, 1, 0, 1])
    # (the difference cancels: a few ulps of cosh(2r) is the resolution)
    resolution = 8 * 2.0**-52 * c
    assert minus @ v @ minus == pytest.approx(math.exp(-2 * r), rel=1e-12, abs=resolution)
    assert plus @ v @ plus == pytest.approx(math.exp(-2 * r), rel=1e-12, abs=resolution)


def test_epr_zero_is_the_two_mode_vacuum():
    assert GS.epr(0.0).cov().tolist() == GS.vacuum(2).cov().tolist()


def test_epr_representability_edge():
    """The gap test: c - |s| > 2^-52 c with c = cosh(r + r)/2, s = sinh(r + r)/2 (libm via
    math). Where it holds, the moments still meet the full validation of from_moments, whose
    1e-9 shift no longer covers the rounding of V once r passes about 8 (the state's smallest
    eigenvalue of V + i*Omega/2 is then below the rounding error of its largest entry)."""

    def gap_holds(r):
        c = math.cosh(r + r) * 0.5
        s = math.sinh(r + r) * 0.5
        return math.isfinite(c) and c - abs(s) > 2.0**-52 * c

    bona = "cov violates the bona fide condition V + i*Omega/2 >= 0"
    outcomes = {}
    for r in np.round(np.arange(7.0, 9.6, 0.003), 3):
        r = float(r)
        for signed in (r, -r):
            try:
                GS.epr(signed)
                outcomes[signed] = "ok"
            except ValueError as err:
                text = str(err)
                assert text in (EPR_MSG.format(repr(abs(signed)) if signed > 0 else
                                               repr(signed)), bona), text
                outcomes[signed] = "gap" if text != bona else "bona"
            assert (outcomes[signed] == "gap") == (not gap_holds(signed)), signed
    assert all(outcomes[r] == "ok" for r in outcomes if abs(r) <= 8.0)
    assert all(outcomes[r] == "gap" for r in outcomes if abs(r) > 9.36)
    assert any(outcomes[r] == "gap" for r in outcomes if 9.0 < abs(r) <= 9.36)
    assert any(outcomes[r] == "ok" for r in outcomes if abs(r) > 9.0)


# ---- gates and channels: refusals ---------------------------------------------------------------
TWO = GS.vacuum(2)
GATE_BAD = [
    pytest.param(lambda: TWO.displace(2, 0.0, 0.0), "mode 2 out of range for a 2-mode state",
                 id="displace-mode"),
    pytest.param(lambda: TWO.displace(2, NAN, 0.0), "mode 2 out of range for a 2-mode state",
                 id="mode-before-dx"),
    pytest.param(lambda: TWO.displace(0, NAN, INF), "dx must be finite, got NaN", id="dx-nan"),
    pytest.param(lambda: TWO.displace(0, 0.0, -INF), "dp must be finite, got -inf", id="dp-inf"),
    pytest.param(lambda: TWO.displace(0, 1e308, 0.0).displace(0, 1e308, 0.0),
                 "displace produced a non-finite state: moment 0 is inf, which from_moments "
                 "would refuse", id="displace-overflow"),
    pytest.param(lambda: TWO.squeeze(5, 0.1), "mode 5 out of range for a 2-mode state",
                 id="squeeze-mode"),
    pytest.param(lambda: TWO.squeeze(0, INF), "r must be finite, got inf", id="squeeze-r"),
    # e^-1000 is 0, e^1000 is inf, and the zero p mean times inf is NaN
    pytest.param(lambda: GS.vacuum(1).squeeze(0, 1000.0),
                 "squeeze produced a non-finite state: moment 1 is NaN, which from_moments "
                 "would refuse", id="squeeze-overflow"),
    pytest.param(lambda: TWO.rotate(2**64 - 1, 0.1),
                 "mode 18446744073709551615 out of range for a 2-mode state", id="rotate-mode"),
    pytest.param(lambda: TWO.rotate(0, NAN), "theta must be finite, got NaN", id="rotate-theta"),
    pytest.param(lambda: TWO.bs(0, 0, 0.5), "beamsplitter needs two distinct modes, got 0 twice",
                 id="bs-same"),
    pytest.param(lambda: TWO.bs(0, 5, 0.5), "mode 5 out of range for a 2-mode state",
                 id="bs-m2"),
    pytest.param(lambda: TWO.bs(7, 5, 0.5), "mode 7 out of range for a 2-mode state",
                 id="bs-m1-first"),
    pytest.param(lambda: TWO.bs(1, 1, 1.5), "beamsplitter needs two distinct modes, got 1 twice",
                 id="bs-same-before-t"),
    pytest.param(lambda: TWO.bs(0, 1, 1.5), "t must be in [0, 1], got 1.5", id="bs-t"),
    pytest.param(lambda: TWO.bs(0, 1, -1e-300),
                 "t must be in [0, 1], got -0." + "0" * 299 + "1", id="bs-t-negative"),
    pytest.param(lambda: TWO.thermal_loss(2, 0.5, 0.0, True),
                 "mode 2 out of range for a 2-mode state", id="loss-mode"),
    pytest.param(lambda: TWO.thermal_loss(0, NAN, -1.0, True), "t must be in [0, 1], got NaN",
                 id="loss-t-before-xi"),
    pytest.param(lambda: TWO.thermal_loss(0, 0.5, -1.0, False), "xi must be >= 0, got -1",
                 id="loss-xi"),
    pytest.param(lambda: TWO.thermal_loss(0, 0.5, INF, False), "xi must be >= 0, got inf",
                 id="loss-xi-inf"),
    pytest.param(lambda: GS.thermal(1.5e308).thermal_loss(0, 1.0, 1e308, False),
                 "thermal_loss produced a non-finite state: moment 2 is inf, which from_moments "
                 "would refuse", id="loss-overflow"),
]


@pytest.mark.parametrize(("call", "message"), GATE_BAD)
def test_gates_reject(call, message):
    with raises(message):
        call()


def test_gate_exact_values():
    coherent = GS.from_moments([1.0, 0.0], VAC)
    # the 64-bit cos(pi/2) is not 0, and it survives: x = cos(pi/2)*1 - sin(pi/2)*0
    assert coherent.rotate(0, PI / 2).mean().tolist() == [6.123233995736766e-17, 1.0]
    # counterclockwise: (x, p) -> (x cos - p sin, x sin + p cos)
    np.testing.assert_allclose(coherent.rotate(0, PI / 6).mean(), [math.sqrt(3) / 2, 0.5],
                               rtol=1e-15)
    # r > 0 squeezes x
    np.testing.assert_allclose(GS.vacuum(1).squeeze(0, 0.5).cov(),
                               [0.5 * math.exp(-1), 0, 0, 0.5 * math.exp(1)], rtol=1e-15)
    assert GS.vacuum(2).displace(1, 0.25, -2.0).mean().tolist() == [0.0, 0.0, 0.25, -2.0]


# ---- the floating-point order of the maps -------------------------------------------------------
def pairs_map(mean, v, pairs, rows_first=True):
    """M V M^T and M mean on quadrature pairs, M a 2x2 map per pair (a, b, m00, m01, m10, m11):
    the rows of every pair first, then the columns of every pair (or the other way round)."""
    mean = list(mean)
    v = [list(row) for row in v]
    d = len(mean)
    for a, b, m00, m01, m10, m11 in pairs:
        ma, mb = mean[a], mean[b]
        mean[a], mean[b] = m00 * ma + m01 * mb, m10 * ma + m11 * mb

    def rows():
        for a, b, m00, m01, m10, m11 in pairs:
            for c in range(d):
                va, vb = v[a][c], v[b][c]
                v[a][c], v[b][c] = m00 * va + m01 * vb, m10 * va + m11 * vb

    def cols():
        for a, b, m00, m01, m10, m11 in pairs:
            for r in range(d):
                va, vb = v[r][a], v[r][b]
                v[r][a], v[r][b] = m00 * va + m01 * vb, m10 * va + m11 * vb

    (rows, cols)[not rows_first]()
    (cols, rows)[not rows_first]()
    return mean, [x for row in v for x in row]


ORDER_V = [[0.9, 0.3, 0.05, -0.1], [0.3, 0.7, 0.2, 0.0], [0.05, 0.2, 1.3, 0.4],
           [-0.1, 0.0, 0.4, 0.6]]
ORDER_MEAN = [0.2, 0.1, -0.4, 0.3]


def order_cases():
    th, r, t = 0.4, 0.3, 0.3
    c, s = math.cos(th), math.sin(th)
    rc, rs = math.sqrt(t), math.sqrt(1 - t)
    return [
        pytest.param(lambda st: st.rotate(1, th), [(2, 3, c, -s, s, c)], id="rotate"),
        pytest.param(lambda st: st.squeeze(0, r),
                     [(0, 1, math.exp(-r), 0.0, 0.0, math.exp(r))], id="squeeze"),
        pytest.param(lambda st: st.bs(0, 1, t), [(0, 2, rc, rs, -rs, rc), (1, 3, rc, rs, -rs, rc)],
                     id="bs"),
    ]


@pytest.mark.parametrize(("gate", "pairs"), order_cases())
def test_maps_apply_rows_then_columns_to_the_bit(gate, pairs):
    got = gate(state_of(ORDER_MEAN, np.array(ORDER_V)))
    mean, v = pairs_map(ORDER_MEAN, ORDER_V, pairs)
    assert got.mean().tolist() == mean
    assert got.cov().tolist() == v
    # the other order rounds the crossing entries differently, so the test tells them apart
    assert pairs_map(ORDER_MEAN, ORDER_V, pairs, rows_first=False)[1] != v


# ---- gates against independent NumPy algebra ---------------------------------------------------
def apply_numpy(mean, v, op, n):
    name, *args = op
    if name == "rotate":
        mode, theta = args
        s = embed(rot(theta), [2 * mode, 2 * mode + 1], n)
    elif name == "squeeze":
        mode, r = args
        s = embed(np.diag([math.exp(-r), math.exp(r)]), [2 * mode, 2 * mode + 1], n)
    elif name == "bs":
        m1, m2, t = args
        s = embed(bs_matrix(t), [2 * m1, 2 * m1 + 1, 2 * m2, 2 * m2 + 1], n)
    elif name == "displace":
        mode, dx, dp = args
        mean = mean.copy()
        mean[2 * mode] += dx
        mean[2 * mode + 1] += dp
        return mean, v
    else:
        raise AssertionError(name)
    return s @ mean, s @ v @ s.T


SEQUENCES = [
    pytest.param(1, [("squeeze", 0, 0.7), ("rotate", 0, 1.1), ("displace", 0, 0.5, -0.2)],
                 id="one-mode"),
    pytest.param(2, [("bs", 0, 1, 0.3), ("squeeze", 1, -0.4), ("rotate", 0, -2.0),
                     ("bs", 1, 0, 0.8)], id="two-mode"),
    pytest.param(3, [("bs", 2, 0, 0.5), ("rotate", 1, 0.3), ("bs", 1, 2, 0.9),
                     ("squeeze", 2, 0.2), ("displace", 1, -1.0, 3.0), ("bs", 0, 1, 0.0)],
                 id="three-mode"),
    pytest.param(4, [("bs", 3, 1, 1.0), ("bs", 0, 2, 0.25), ("rotate", 3, 4.0),
                     ("squeeze", 0, 1.5)], id="four-mode"),
]


@pytest.mark.parametrize(("n", "ops"), SEQUENCES)
def test_symplectic_gates_match_numpy_and_preserve_invariants(n, ops):
    rng = np.random.default_rng(n)
    mean, v = random_state(rng, n)
    state = state_of(mean, v)
    nus = symplectic_eigenvalues(v)
    for op in ops:
        state = getattr(state, op[0])(*op[1:])
        mean, v = apply_numpy(mean, v, op, n)
        got = cov(state)
        scale = np.abs(v).max()
        np.testing.assert_allclose(got, v, rtol=0, atol=1e-13 * scale)
        np.testing.assert_allclose(state.mean(), mean, rtol=0, atol=1e-13 * np.abs(mean).max())
        # symplectic maps keep the spectrum, hence purity and the bona fide condition
        np.testing.assert_allclose(symplectic_eigenvalues(got), nus, rtol=1e-9)
        assert bona_fide_margin(got) > -1e-12 * scale
        # symmetric up to the rounding of the four entries where a map's pairs cross
        np.testing.assert_allclose(got, got.T, rtol=0, atol=4e-16 * scale)
        # and every derived state passes the full validation
        state_of(state.mean(), got)


def test_bs_limits():
    mean = [0.1, 0.2, 0.3, 0.4]
    v = np.diag([0.7, 0.6, 0.9, 0.8])
    v[0, 1] = v[1, 0] = 0.2
    state = state_of(mean, v)
    same = state.bs(0, 1, 1.0)
    assert same.mean().tolist() == mean and same.cov().tolist() == state.cov().tolist()
    # t = 0 swaps the modes, the mode moved into m2 changing sign
    swapped = state.bs(0, 1, 0.0)
    assert swapped.mean().tolist() == [0.3, 0.4, -0.1, -0.2]
    w = cov(swapped)
    assert w[:2, :2].tolist() == [[0.9, 0.0], [0.0, 0.8]]
    assert w[2:, 2:].tolist() == [[0.7, 0.2], [0.2, 0.6]]


@pytest.mark.parametrize("t", [0.0, 0.1, 0.5, 0.77, 1.0])
def test_bs_on_coherent_and_thermal_inputs(t):
    # Two coherent states: amplitudes mix like classical fields, covariance stays vacuum.
    a = np.array([1.0, -0.5])
    b = np.array([0.25, 2.0])
    state = GS.from_moments(list(a) + list(b), list(np.ravel(np.eye(4) * 0.5))).bs(0, 1, t)
    c, s = math.sqrt(t), math.sqrt(1 - t)
    np.testing.assert_allclose(state.mean(), np.concatenate([c * a + s * b, c * b - s * a]),
                               atol=1e-15)
    np.testing.assert_allclose(cov(state), np.eye(4) * 0.5, atol=1e-16)
    # Thermal nbar1, nbar2: outputs thermal with t nbar1 + (1-t) nbar2 and (1-t) nbar1 + t nbar2,
    # cross-covariance sqrt(t(1-t)) (nbar2 - nbar1).
    n1, n2 = 0.3, 2.0
    v = np.diag([n1 + 0.5, n1 + 0.5, n2 + 0.5, n2 + 0.5])
    out = cov(state_of([0] * 4, v).bs(0, 1, t))
    assert out[0, 0] == pytest.approx(t * n1 + (1 - t) * n2 + 0.5, rel=1e-14)
    assert out[2, 2] == pytest.approx((1 - t) * n1 + t * n2 + 0.5, rel=1e-14)
    assert out[0, 2] == pytest.approx(math.sqrt(t * (1 - t)) * (n2 - n1), abs=1e-15)
    assert out[1, 3] == pytest.approx(math.sqrt(t * (1 - t)) * (n2 - n1), abs=1e-15)


# ---- thermal loss ----------------------------------------------------------------------------
def test_thermal_loss_limits():
    rng = np.random.default_rng(3)
    mean, v = random_state(rng, 2)
    state = state_of(mean, v)
    same = state.thermal_loss(0, 1.0, 0.0, True)
    assert same.mean().tolist() == state.mean().tolist()
    assert same.cov().tolist() == state.cov().tolist()
    for xi in (0.0, 0.2):
        for flag, variance in ((False, 0.5 + xi / 2), (True, 0.5)):
            out = cov(state.thermal_loss(1, 0.0, xi, flag))
            assert out[2:, 2:].tolist() == [[variance, 0.0], [0.0, variance]]
            assert not out[:2, 2:].any() and not out[2:, :2].any()
            assert state.thermal_loss(1, 0.0, xi, flag).mean()[2:].tolist() == [0.0, 0.0]


@pytest.mark.parametrize(("t", "xi", "input_ref"), [
    (0.5, 0.0, True), (0.3, 0.05, True), (0.3, 0.05, False), (0.9, 0.5, True),
    (0.01, 0.02, False),
])
def test_thermal_loss_is_a_beam_splitter_with_a_thermal_environment(t, xi, input_ref):
    """The channel equals mixing with an environment mode of variance omega/2 and tracing it
    out, omega = 1 + xi_out/(1 - t) with xi_out = t*xi (input-referred) or xi (at the
    receiver): the closed form of Weedbrook et al., Rev. Mod. Phys. 84, 621 (2012), Sec. III."""
    rng = np.random.default_rng(17)
    mean, v = random_state(rng, 2)
    xi_out = t * xi if input_ref else xi
    env = 0.5 + xi_out / (1 - t) / 2
    big = np.zeros((6, 6))
    big[:4, :4] = v
    big[4:, 4:] = np.eye(2) * env
    joint = state_of(list(mean) + [0, 0], big).bs(1, 2, t)
    keep = [0, 1, 2, 3]
    traced = cov(joint)[np.ix_(keep, keep)]
    lossy = GS.from_moments(list(mean), list(v.ravel())).thermal_loss(1, t, xi, input_ref)
    np.testing.assert_allclose(cov(lossy), traced, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(lossy.mean(), joint.mean()[:4], rtol=1e-13, atol=1e-15)
    assert bona_fide_margin(cov(lossy)) > -1e-12
    # the mean photon number of a thermal input falls as t nbar + (1-t) nbar_env
    n_in = 1.7
    out = cov(GS.thermal(n_in).thermal_loss(0, t, xi, input_ref))
    assert out[0, 0] - 0.5 == pytest.approx(t * n_in + (1 - t) * (env - 0.5), rel=1e-13)


def test_pure_loss_keeps_vacuum_pure_and_purity_falls_for_squeezed_light():
    np.testing.assert_allclose(GS.vacuum(1).thermal_loss(0, 0.3, 0.0, True).cov(), VAC,
                               rtol=2e-16, atol=0)
    sq = GS.vacuum(1).squeeze(0, 0.8)
    purities = [purity(cov(sq.thermal_loss(0, t, 0.0, True))) for t in (1.0, 0.8, 0.5, 0.2)]
    assert purities[0] == pytest.approx(1.0, abs=1e-12)
    assert all(a > b for a, b in zip(purities, purities[1:-1]))
    # loss on one arm of a TMSV: V_xx - V_pp correlations scale with sqrt(t)
    r, t = 0.6, 0.4
    v = cov(GS.epr(r).thermal_loss(1, t, 0.0, True))
    assert v[0, 2] == pytest.approx(math.sqrt(t) * math.sinh(2 * r) / 2, rel=1e-14)
    assert v[2, 2] == pytest.approx(t * math.cosh(2 * r) / 2 + (1 - t) / 2, rel=1e-14)


# ---- QuTiP: the same operations in a truncated Fock space ---------------------------------------
@pytest.fixture(scope="module")
def qt():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pytest.importorskip("qutip")


def fock_moments(qt, rho, n, cutoff):
    """Mean and symmetrised covariance of x = (a + a^dag)/sqrt2, p = (a - a^dag)/(i sqrt2)."""
    quads = []
    for k in range(n):
        ops = [qt.qeye(cutoff)] * n
        ops[k] = qt.destroy(cutoff)
        a = qt.tensor(*ops)
        quads += [(a + a.dag()) / math.sqrt(2), (a - a.dag()) / (1j * math.sqrt(2))]
    mean = np.array([qt.expect(q, rho).real for q in quads])
    d = 2 * n
    v = np.zeros((d, d))
    for i in range(d):
        for j in range(d):
            v[i, j] = (qt.expect(quads[i] * quads[j] + quads[j] * quads[i], rho).real / 2
                       - mean[i] * mean[j])
    return mean, v


def fock_unitary(qt, op, n, cutoff):
    """Unitaries chosen so that the Heisenberg picture gives the xpxp maps of the code:
    e^{i theta a^dag a} rotates (x, p) counterclockwise; exp(r/2 (a^2 - a^dag^2)) takes x to
    e^-r x; exp(theta (a1^dag a2 - a1 a2^dag)) takes a1 to cos(theta) a1 + sin(theta) a2."""
    name, *args = op

    def lift(single, mode):
        ops = [qt.qeye(cutoff)] * n
        ops[mode] = single
        return qt.tensor(*ops)

    a = qt.destroy(cutoff)
    if name == "rotate":
        mode, theta = args
        return lift((1j * theta * a.dag() * a).expm(), mode)
    if name == "squeeze":
        mode, r = args
        return lift((r / 2 * (a * a - a.dag() * a.dag())).expm(), mode)
    if name == "displace":
        mode, dx, dp = args
        return lift(qt.displace(cutoff, (dx + 1j * dp) / math.sqrt(2)), mode)
    if name == "bs":
        m1, m2, t = args
        a1, a2 = lift(a, m1), lift(a, m2)
        theta = math.acos(math.sqrt(t))
        return (theta * (a1.dag() * a2 - a1 * a2.dag())).expm()
    raise AssertionError(name)


QUTIP_CASES = [
    pytest.param(1, 40, [("displace", 0, 0.8, -0.3), ("squeeze", 0, 0.4), ("rotate", 0, 0.9)],
                 id="one-mode"),
    pytest.param(2, 28, [("squeeze", 0, 0.3), ("displace", 1, 0.5, 0.2), ("bs", 0, 1, 0.3),
                         ("rotate", 1, -0.7)], id="two-mode-bs"),
    pytest.param(2, 28, [("displace", 0, -0.6, 0.0), ("bs", 1, 0, 0.65), ("squeeze", 1, -0.25)],
                 id="reversed-bs"),
]


@pytest.mark.parametrize(("n", "cutoff", "ops"), QUTIP_CASES)
def test_gates_agree_with_fock_space(qt, n, cutoff, ops):
    # a thermal first mode makes the input mixed
    first = qt.thermal_dm(cutoff, 0.2)
    rho = qt.tensor(first, *[qt.fock_dm(cutoff, 0)] * (n - 1))
    state = GS.from_moments([0.0] * (2 * n),
                            list(np.ravel(np.diag([0.7, 0.7] + [0.5] * (2 * n - 2)))))
    for op in ops:
        u = fock_unitary(qt, op, n, cutoff)
        rho = u * rho * u.dag()
        state = getattr(state, op[0])(*op[1:])
    mean, v = fock_moments(qt, rho, n, cutoff)
    # truncation at 28 photons per mode leaves errors below 1e-9
    np.testing.assert_allclose(state.mean(), mean, atol=1e-8)
    np.testing.assert_allclose(cov(state), v, atol=1e-8)


def test_two_mode_squeezed_vacuum_agrees_with_fock_space(qt):
    cutoff, r = 24, 0.5
    a1 = qt.tensor(qt.destroy(cutoff), qt.qeye(cutoff))
    a2 = qt.tensor(qt.qeye(cutoff), qt.destroy(cutoff))
    # exp(r (a1^dag a2^dag - a1 a2)) takes a1 to a1 cosh r + a2^dag sinh r: cov(x1, x2) > 0
    u = (r * (a1.dag() * a2.dag() - a1 * a2)).expm()
    vac = qt.tensor(qt.basis(cutoff, 0), qt.basis(cutoff, 0))
    rho = qt.ket2dm(u * vac)
    mean, v = fock_moments(qt, rho, 2, cutoff)
    np.testing.assert_allclose(cov(GS.epr(r)), v, atol=1e-9)
    # the reduced state of one arm is thermal with nbar = sinh^2 r
    reduced = rho.ptrace(0)
    nbar = qt.expect(qt.num(cutoff), reduced)
    assert nbar == pytest.approx(math.sinh(r) ** 2, rel=1e-9)
    assert cov(GS.epr(r))[0, 0] == pytest.approx(nbar + 0.5, rel=1e-9)


def test_pure_loss_agrees_with_fock_space_partial_trace(qt):
    cutoff, t = 20, 0.35
    sq = (0.3 / 2 * (qt.destroy(cutoff) ** 2 - qt.create(cutoff) ** 2)).expm()
    ket = qt.displace(cutoff, (0.4 + 0.7j) / math.sqrt(2)) * sq * qt.basis(cutoff, 0)
    rho = qt.tensor(qt.ket2dm(ket), qt.fock_dm(cutoff, 0))
    u = fock_unitary(qt, ("bs", 0, 1, t), 2, cutoff)
    out = (u * rho * u.dag()).ptrace(0)
    mean, v = fock_moments(qt, out, 1, cutoff)
    state = GS.vacuum(1).squeeze(0, 0.3).displace(0, 0.4, 0.7).thermal_loss(0, t, 0.0, True)
    np.testing.assert_allclose(state.mean(), mean, atol=1e-8)
    np.testing.assert_allclose(cov(state), v, atol=1e-8)


# ---- the marginal, homodyne and heterodyne ----------------------------------------------------
class SplitMix64:
    """splitmix64 (Steele, Lea and Flood, OOPSLA 2014), written from the published algorithm."""

    MASK = (1 << 64) - 1

    def __init__(self, seed):
        self.s = seed

    def next(self):
        self.s = (self.s + 0x9E3779B97F4A7C15) & self.MASK
        z = self.s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & self.MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & self.MASK
        return z ^ (z >> 31)

    def uniform(self):
        return ((self.next() >> 11) + 1) * 2.0**-53

    def normals(self):
        u1, u2 = self.uniform(), self.uniform()
        radius = math.sqrt(math.log(u1) * -2.0)
        phi = u2 * 6.283185307179586
        return math.cos(phi) * radius, math.sin(phi) * radius


def test_splitmix_reference_matches_published_outputs():
    # the first outputs of splitmix64 started from state 0
    gen = SplitMix64(0)
    assert [gen.next() for _ in range(3)] == [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4,
                                              0x06C45D188009454F]


def ref_homodyne(mu, v, shots, seed):
    gen = SplitMix64(seed)
    sd = math.sqrt(v) if v > 0 else 0.0
    out = []
    while len(out) < shots:
        g1, g2 = gen.normals()
        out.append(g1 * sd + mu)
        if len(out) < shots:
            out.append(g2 * sd + mu)
    return out


@pytest.mark.parametrize("seed", [0, 1, 2**63, 2**64 - 1, 12345])
@pytest.mark.parametrize("shots", [0, 1, 2, 7])
def test_homodyne_vacuum_against_reference(seed, shots):
    # vacuum at angle 0: mu = 0, v = 1/2, so the samples are sqrt(1/2) g
    samples = GS.vacuum(1).homodyne(0, 0.0, shots, seed)
    assert samples.dtype == np.float64 and samples.shape == (shots,)
    assert samples.tolist() == ref_homodyne(0.0, 0.5, shots, seed)


def test_homodyne_draws_do_not_depend_on_angle_or_shots():
    vac = GS.vacuum(1)
    # the vacuum's marginal is the same at every angle, and the angle does not move the sequence
    a = vac.homodyne(0, 0.0, 6, 99)
    assert a.tobytes() == vac.homodyne(0, PI / 2, 6, 99).tobytes()
    # an odd count drops the second normal of the last pair: shots = 3 is a prefix of shots = 4
    assert vac.homodyne(0, 0.0, 3, 99).tolist() == vac.homodyne(0, 0.0, 4, 99)[:3].tolist()
    assert a.tobytes() == vac.homodyne(0, 0.0, 6, 99).tobytes()
    assert a.tobytes() != vac.homodyne(0, 0.0, 6, 100).tobytes()
    assert vac.homodyne(0, 0.0, 0, 5).shape == (0,)


@pytest.mark.parametrize(("mode", "angle"), [(0, 0.0), (1, 0.4), (1, PI / 2), (2, -2.5)])
def test_homodyne_statistics_and_reference(mode, angle):
    rng = np.random.default_rng(23)
    mean, v = random_state(rng, 3)
    state = state_of(mean, v)
    u = np.zeros(6)
    u[2 * mode], u[2 * mode + 1] = math.cos(angle), math.sin(angle)
    mu, var = u @ mean, u @ v @ u
    samples = state.homodyne(mode, angle, 200_000, 7)
    sigma = math.sqrt(var / samples.size)
    assert abs(samples.mean() - mu) < 5 * sigma
    assert samples.var() == pytest.approx(var, rel=5 * math.sqrt(2 / samples.size))
    mu, var = marginal_as_specified(state, mode, angle)
    assert samples[:9].tolist() == ref_homodyne(mu, var, 9, 7)


def marginal_as_specified(state, mode, angle):
    """The marginal's literal grouping, in Python floats (IEEE doubles, like the native code)."""
    s, c = math.sin(angle), math.cos(angle)
    m, v = state.mean(), cov(state)
    x, p = 2 * mode, 2 * mode + 1
    mu = m[p] * s + m[x] * c
    var = v[p, p] * (s * s) + ((s * (2.0 * c)) * v[x, p] + v[x, x] * (c * c))
    return float(mu), float(var)


def test_homodyne_samples_the_mean_when_the_variance_rounds_to_zero_or_below():
    # 40 dB of squeezing turned by 1 rad and read back along its squeezed axis: the cancellation
    # leaves a variance whose sign is set by rounding.
    state = GS.vacuum(1).squeeze(0, 20.0).displace(0, 0.3, -0.2).rotate(0, 1.0)
    hits = 0
    for k in range(-40, 41):
        angle = 1.0 + k * 2.0**-52
        mu, var = marginal_as_specified(state, 0, angle)
        samples = state.homodyne(0, angle, 5, 3)
        if var <= 0:
            hits += 1
            assert samples.tolist() == [mu] * 5
        else:
            assert len(set(samples.tolist())) == 5
    assert hits > 0


def test_sampling_reads_the_entry_above_the_diagonal():
    # a rotation leaves the crossing entries V[x][p] and V[p][x] one rounding apart; the
    # marginal and the Husimi factor read the one above the diagonal
    state = state_of(ORDER_MEAN, np.array(ORDER_V)).rotate(1, 0.4)
    v = cov(state)
    assert v[2, 3] != v[3, 2]
    for angle in (0.3, 1.2, -2.0, 2.9):
        mu, var = marginal_as_specified(state, 1, angle)
        assert state.homodyne(1, angle, 9, 8).tolist() == ref_homodyne(mu, var, 9, 8)
    assert state.heterodyne(1, 5, 8).tolist() == ref_heterodyne(state.mean()[2:], v[2:, 2:], 5, 8)


def ref_heterodyne(mean, block, shots, seed):
    a, b, d = block[0, 0] + 0.5, block[0, 1], block[1, 1] + 0.5
    l11 = math.sqrt(a) if a > 0 else 0.0
    l21 = b / l11 if l11 > 0 else 0.0
    l22 = math.sqrt(d - l21 * l21) if d - l21 * l21 > 0 else 0.0
    gen = SplitMix64(seed)
    out = []
    for _ in range(shots):
        g1, g2 = gen.normals()
        out += [l11 * g1 + mean[0], g2 * l22 + (g1 * l21 + mean[1])]
    return out


def test_heterodyne_vacuum_is_mean_plus_normal_pairs():
    state = GS.from_moments([0.25, -1.5], VAC)
    gen = SplitMix64(42)
    expected = []
    for _ in range(6):
        g1, g2 = gen.normals()
        expected += [g1 + 0.25, g2 + -1.5]
    assert state.heterodyne(0, 6, 42).tolist() == expected
    assert state.heterodyne(0, 0, 42).shape == (0,)


@pytest.mark.parametrize("mode", [0, 2])
def test_heterodyne_statistics(mode):
    rng = np.random.default_rng(31)
    mean, v = random_state(rng, 3)
    state = state_of(mean, v)
    pairs = state.heterodyne(mode, 200_000, 2024)
    assert pairs.shape == (400_000,)
    xp = pairs.reshape(-1, 2)
    block = v[2 * mode:2 * mode + 2, 2 * mode:2 * mode + 2]
    husimi = block + 0.5 * np.eye(2)
    se = np.sqrt(np.diag(husimi) / xp.shape[0])
    assert np.all(np.abs(xp.mean(axis=0) - mean[2 * mode:2 * mode + 2]) < 5 * se)
    np.testing.assert_allclose(np.cov(xp.T), husimi,
                               atol=5 * math.sqrt(2 / xp.shape[0]) * husimi.max())
    assert pairs[:8].tolist() == ref_heterodyne(mean[2 * mode:], block, 4, 2024)
    # each shot takes exactly two draws: the first k pairs of a longer run are a run of k
    assert state.heterodyne(mode, 3, 2024).tolist() == pairs[:6].tolist()


# a covariance whose marginal at 45 degrees overflows: 0.5*V00 + (V01 + 0.5*V11) > max double
HUGE = GS.from_moments([0, 0], [1.7e308, 1e308, 1e308, 1.7e308])
MEASURE_BAD = [
    pytest.param(lambda: GS.vacuum(1).homodyne(1, 0.0, 1, 0),
                 "mode 1 out of range for a 1-mode state", id="homodyne-mode"),
    pytest.param(lambda: GS.vacuum(1).homodyne(0, INF, 1, 0), "angle must be finite, got inf",
                 id="homodyne-angle"),
    pytest.param(lambda: HUGE.homodyne(0, PI / 4, 1, 0),
                 "the marginal of mode 0 at angle 0.7853981633974483 is not finite (mean 0, "
                 "variance inf)", id="homodyne-marginal"),
    pytest.param(lambda: GS.vacuum(2).heterodyne(2, 1, 0),
                 "mode 2 out of range for a 2-mode state", id="heterodyne-mode"),
]


@pytest.mark.parametrize(("call", "message"), MEASURE_BAD)
def test_measurements_reject(call, message):
    with raises(message):
        call()


def test_sizes_past_any_buffer_are_refused_before_allocating():
    with raises("n is too large: 2199023255552 * 2199023255552 does not fit in a buffer size"):
        GS.vacuum(2**40)
    with raises("shots is too large: 2 * 9223372036854775808 does not fit in a buffer size"):
        GS.vacuum(1).heterodyne(0, 2**63, 0)


def test_heterodyne_does_not_test_the_marginal():
    pairs = HUGE.heterodyne(0, 4, 1)
    assert np.all(np.isfinite(pairs))


# ---- conditioning ----------------------------------------------------------------------------
ONLY = ("conditioning the only mode of a 1-mode state would leave a zero-mode object; use "
        "homodyne to sample it without conditioning")
SQUEEZED_PAIR = GS.vacuum(2).squeeze(0, 14.0)
CONDITION_BAD = [
    pytest.param(lambda: GS.vacuum(1).condition(1, 0.0, 0.0),
                 "mode 1 out of range for a 1-mode state", id="mode-before-only"),
    pytest.param(lambda: GS.vacuum(1).condition(0, NAN, 0.0), "angle must be finite, got NaN",
                 id="angle-before-only"),
    pytest.param(lambda: GS.vacuum(1).condition(0, 0.0, -INF), "outcome must be finite, got -inf",
                 id="outcome-before-only"),
    pytest.param(lambda: GS.vacuum(1).condition(0, 0.0, 0.0), ONLY, id="only-mode"),
    # 0.5 e^-28 = 3.457e-13 < 1e-12
    pytest.param(lambda: SQUEEZED_PAIR.condition(0, 0.0, 0.0),
                 "measured quadrature variance 3.457e-13 is too small to condition on",
                 id="too-small"),
    pytest.param(lambda: GS.from_moments([0] * 4, [1.7e308, 1e308, 0, 0, 1e308, 1.7e308, 0, 0,
                                                   0, 0, 0.5, 0, 0, 0, 0, 0.5])
                 .condition(0, PI / 4, 0.0),
                 "the marginal of mode 0 at angle 0.7853981633974483 is not finite (mean 0, "
                 "variance inf)", id="marginal"),
    # thermal 1e200 mixed with vacuum: c_r c_r' overflows before the division by v
    pytest.param(lambda: GS.from_moments([0] * 4, list(np.ravel(np.diag([1e200, 1e200, 0.5, 0.5]))))
                 .bs(0, 1, 0.5).condition(0, 0.0, 0.0),
                 "condition produced a non-finite state: moment 2 is -inf, which from_moments "
                 "would refuse", id="non-finite"),
]


@pytest.mark.parametrize(("call", "message"), CONDITION_BAD)
def test_condition_rejects(call, message):
    with raises(message):
        call()


def test_condition_boundary_variance():
    # a squeeze of r with 0.5 e^-2r just above 1e-12 conditions; just below refuses
    # (1e-12 = 0.5 e^-2r at r = 13.47)
    ok = GS.vacuum(2).squeeze(0, 13.4).condition(0, 0.0, 0.0)
    assert ok.n_modes == 1
    with raises("measured quadrature variance 9.398e-13 is too small to condition on"):
        GS.vacuum(2).squeeze(0, 13.5).condition(0, 0.0, 0.0)


def exp3(x):
    """Three mantissa decimals, exponent without '+' or leading zeros (2.000e-9)."""
    mant, exp = f"{x:.3e}".split("e")
    return f"{mant}e{int(exp)}"


def test_condition_refuses_a_variance_rounded_below_zero():
    # the rotated 40 dB squeezed mode of the homodyne test, beside a vacuum mode: read along its
    # squeezed axis, rounding leaves variances of either sign; a negative one is refused too
    state = GS.vacuum(2).squeeze(0, 20.0).rotate(0, 1.0)
    seen = 0
    for k in range(-40, 41):
        angle = 1.0 + k * 2.0**-52
        _, var = marginal_as_specified(state, 0, angle)
        if var < 1e-12:
            seen += var < 0
            with raises(f"measured quadrature variance {exp3(var)} is too small to condition on"):
                state.condition(0, angle, 0.0)
    assert seen > 0


def schur_condition(mean, v, mode, angle, outcome):
    """Conditional Gaussian of the other quadratures given q = u.R = outcome: the joint of
    (R_kept, q) is T (mean, V) with T = [I_kept; u^T], and conditioning takes the Schur
    complement of its q block."""
    d = len(mean)
    kept = [i for i in range(d) if i not in (2 * mode, 2 * mode + 1)]
    u = np.zeros(d)
    u[2 * mode], u[2 * mode + 1] = math.cos(angle), math.sin(angle)
    t = np.vstack([np.eye(d)[kept], u])
    jm, jv = t @ mean, t @ v @ t.T
    k = len(kept)
    a, b, c = jv[:k, :k], jv[:k, k:], jv[k:, k:]
    cm = jm[:k] + (b @ np.linalg.inv(c) @ np.array([outcome - jm[k]]))
    cv = a - b @ np.linalg.inv(c) @ b.T
    return cm, cv


@pytest.mark.parametrize(("n", "mode", "angle", "outcome"), [
    (2, 0, 0.0, 0.7), (2, 1, PI / 2, -1.2), (3, 1, 0.3, 2.0), (3, 2, -1.9, 0.0),
    (4, 0, 2.8, -0.4), (4, 3, 1.0, 5.0),
])
def test_condition_matches_schur_complement(n, mode, angle, outcome):
    rng = np.random.default_rng(100 + n + mode)
    mean, v = random_state(rng, n)
    got = state_of(mean, v).condition(mode, angle, outcome)
    cm, cv = schur_condition(mean, v, mode, angle, outcome)
    assert got.n_modes == n - 1
    scale = np.abs(v).max()
    np.testing.assert_allclose(got.mean(), cm, rtol=0, atol=1e-12 * max(1, np.abs(cm).max()))
    np.testing.assert_allclose(cov(got), cv, rtol=0, atol=1e-12 * scale)
    # conditioning a physical state on a homodyne outcome leaves a physical state
    assert bona_fide_margin(cov(got)) > -1e-12 * scale
    assert np.array_equal(cov(got), cov(got).T)
    state_of(got.mean(), cov(got))


def test_condition_keeps_the_other_quadratures_in_order():
    # a three-mode state with no correlations to mode 1: conditioning on mode 1 keeps
    # quadratures 0, 1, 4, 5 untouched, in that order
    v = np.diag([0.6, 0.7, 0.8, 0.9, 1.1, 1.2])
    v[0, 4] = v[4, 0] = 0.3
    v[1, 5] = v[5, 1] = -0.2
    mean = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    got = state_of(mean, v).condition(1, 0.4, 9.0)
    assert got.mean().tolist() == [1.0, 2.0, 5.0, 6.0]
    keep = [0, 1, 4, 5]
    assert cov(got).tolist() == v[np.ix_(keep, keep)].tolist()


def test_condition_on_epr():
    # x-homodyne on one arm of a TMSV, r = 0.5: the other arm has mean tanh(1) y and covariance
    # diag(1/(2 cosh 1), cosh(1)/2)
    for y in (0.0, 1.0, -2.5):
        got = GS.epr(0.5).condition(0, 0.0, y)
        np.testing.assert_allclose(got.mean(), [math.tanh(1.0) * y, 0.0], atol=1e-15)
        np.testing.assert_allclose(cov(got), np.diag([0.32402713683, 0.77154031741]), atol=1e-11)
        np.testing.assert_allclose(cov(got), np.diag([1 / (2 * math.cosh(1)), math.cosh(1) / 2]),
                                   rtol=1e-14, atol=1e-17)
        assert np.allclose(symplectic_eigenvalues(cov(got)), [0.5])


def test_relay_chain_reproduces_the_published_covariance():
    """The continuous-variable relay's post-measurement covariance for va = 5, arms 0.6 and 0.4,
    environment variances 1.3 and 1.5 with correlations g = 0.2, g' = -0.1: SNU moments halved,
    a balanced beam splitter on the two travelling modes, then p and x homodyne conditioning of
    the second output with outcome 0, doubled back."""
    va, ta, tb, wa, wb, g, gp = 5.0, 0.6, 0.4, 1.3, 1.5, 0.2, -0.1
    big_v = va + 1
    c = math.sqrt(big_v * big_v - 1)
    u = math.sqrt((1 - ta) * (1 - tb))
    m = np.zeros((8, 8))
    for q in range(2):
        m[q, q] = m[6 + q, 6 + q] = big_v
        m[2 + q, 2 + q] = wa * (1 - ta) + ta * big_v
        m[4 + q, 4 + q] = wb * (1 - tb) + tb * big_v
    m[0, 2], m[1, 3] = math.sqrt(ta) * c, -math.sqrt(ta) * c
    m[4, 6], m[5, 7] = math.sqrt(tb) * c, -math.sqrt(tb) * c
    m[2, 4], m[3, 5] = g * u, gp * u
    m = np.triu(m) + np.triu(m, 1).T
    state = GS.from_moments([0.0] * 8, list((m * 0.5).ravel()))
    out = state.bs(1, 2, 0.5).condition(1, PI / 2, 0.0).condition(1, 0.0, 0.0)
    got = out.cov() * 2
    expected = [3.093039682143, 0, 2.373523160423, 0, 0, 3.131939161151, 0, -2.341761868813,
                2.373523160423, 0, 4.062026454762, 0, 0, -2.341761868813, 0, 4.087959440768]
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-11)
