"""dmcs key-map objective: the perturbed relative entropy f_eps of the numerical key-rate method
(Winick, Lutkenhaus, Coles, Quantum 2, 77 (2018)) and the honest error-correction cost.

The objective is checked against a NumPy computation that forms the d'-dimensional matrices
G_eps(rho) and Z(G_eps(rho)) explicitly and takes their eigendecompositions; the gradient against
central differences of the objective; the cost against the symbol/region table computed from
the region operators and the honest state.
"""

import math

import numpy as np
import pytest

from helpers import INF, NAN
from ombrel import _core

E = 2.718281828459045


def mat(re_, im_):
    n = math.isqrt(len(re_))
    return (np.asarray(re_) + 1j * np.asarray(im_)).reshape(n, n)


def planes(a):
    a = np.asarray(a, dtype=complex)
    return list(a.real.ravel()), list(a.imag.ravel())


def honest(m, alpha, eta, xi, nc):
    return mat(*_core.dm_honest(m, alpha, eta, xi, nc))


def regions(m, nc, cut=0.0, phase=0.0):
    return [mat(*_core.dm_region(m, nc, z, cut, phase)) for z in range(m)]


def psd_sqrt(r):
    w, v = np.linalg.eigh(r)
    return (v * np.sqrt(np.clip(w, 0, None))) @ v.conj().T


def xlogx_sum(w):
    w = w[w > 0]
    return float(np.sum(w * np.log2(w)))


def relent_reference(rho, regs, eps):
    """D(G_eps(rho) || Z(G_eps(rho))) in bits with the d'-dimensional matrices formed."""
    m = len(regs)
    kraus = [np.kron(np.eye(m), psd_sqrt(r)) for r in regs]
    dim = rho.shape[0]
    dp = m * dim
    g = np.zeros((dp, dp), dtype=complex)
    for z in range(m):
        for zp in range(m):
            g[z * dim:(z + 1) * dim, zp * dim:(zp + 1) * dim] = kraus[z] @ rho @ kraus[zp].conj().T
    g = (1 - eps) * g + eps * np.trace(g).real * np.eye(dp) / dp
    pin = np.zeros_like(g)
    for z in range(m):
        s = slice(z * dim, (z + 1) * dim)
        pin[s, s] = g[s, s]
    wg = np.linalg.eigvalsh((g + g.conj().T) / 2)
    wz = np.linalg.eigvalsh((pin + pin.conj().T) / 2)
    p_pass = float(np.trace(np.kron(np.eye(m), sum(regs)) @ rho).real)
    return xlogx_sum(wg) - xlogx_sum(wz), p_pass


def relent(m, nc, rho, **kw):
    f, p, gr, gi = _core.dm_relent(m, nc, *planes(rho), **kw)
    return f, p, (np.asarray(gr) + 1j * np.asarray(gi)).reshape(rho.shape)


# ---- validation: messages and order ---------------------------------------------------------

M_MSG = ("the numerical proof accepts m in [2, 8] states, got {}: the entropy terms live on "
         "m^2 (nc + 1) dimensions and the cost is cubic there")
NOFACTOR = ("rho has no Cholesky factor even after a diagonal floor, so it is not a state and "
            "the relative entropy is undefined there")
EPS_TAIL = ("outside that range Quantum 2, 77 (2018)'s Theorem 2 does not apply and the "
            "continuity price zeta is not a bound")

GOOD = planes(np.eye(8) / 8)  # m = 2, nc = 3
ASYM = ([0.0, 1.0, 0.0, 0.0], [0.0] * 4)


@pytest.mark.parametrize("args, kw, text", [
    pytest.param((1, 3, *GOOD), {}, M_MSG.format(1), id="m-low"),
    pytest.param((9, 3, *GOOD), {}, M_MSG.format(9), id="m-high"),
    pytest.param((2, 31, *GOOD), {}, "nc must be in [2, 30] photons, got 31", id="nc-high"),
    pytest.param((2, 1, *GOOD), {}, "nc must be in [2, 30] photons, got 1", id="nc-low"),
    pytest.param((2, 3, *GOOD), {"cut": -1.0}, "cut must be >= 0, got -1", id="cut"),
    pytest.param((2, 3, *ASYM), {"phase": -0.5}, "phase must be >= 0, got -0.5",
                 id="phase-before-planes"),
    pytest.param((2, 3, *ASYM), {}, "rho is not Hermitian", id="planes"),
    pytest.param((2, 3, [0.0] * 100, [0.0] * 100), {},
                 "rho must have side m (nc + 1) = 8, got 10", id="side"),
    # Trace 0: the largest floor is 10, which leaves the eigenvalue -27 negative.
    pytest.param((2, 3, *planes(np.diag([1.0] * 6 + [21.0, -27.0]))), {}, NOFACTOR,
                 id="not-a-state"),
    # A NaN entry is refused as it is read, before any factorisation.
    pytest.param((2, 3, *planes(np.diag([1.0] * 7 + [NAN]))), {},
                 "rho must hold finite numbers: entry (7, 7) reads NaN + 0i", id="nan"),
])
def test_relent_refusals(args, kw, text):
    with pytest.raises(ValueError) as err:
        _core.dm_relent(*args, **kw)
    assert text in str(err.value)


BOUND_176 = 1 / (175 * E)


@pytest.mark.parametrize("eps, ok", [
    pytest.param(BOUND_176, True, id="at-bound"),
    pytest.param(np.nextafter(BOUND_176, 1.0), False, id="next-float"),
    pytest.param(0.0, False, id="zero"),
    pytest.param(-0.0, False, id="minus-zero"),
    pytest.param(-1e-10, False, id="negative"),
    pytest.param(NAN, False, id="nan"),
    pytest.param(INF, False, id="inf"),
])
def test_eps_range(eps, ok):
    rho = honest(4, 0.6, 0.9, 0.01, 10)
    if ok:
        f, _, _ = relent(4, 10, rho, eps=eps)
        assert math.isfinite(f)
        return
    with pytest.raises(ValueError) as err:
        relent(4, 10, rho, eps=eps)
    text = str(err.value)
    assert text.startswith(f"eps must be in (0, {float(repr(BOUND_176))!r}] for a Kraus image "
                           f"of dimension 176, got ")
    assert abs(BOUND_176 - 0.0021022) < 1e-7
    assert text.endswith(EPS_TAIL)


@pytest.mark.parametrize("args, text", [
    pytest.param((1, 0.5, 0.9, 0.01, 4), M_MSG.format(1), id="m"),
    pytest.param((4, 0.0, 0.9, 0.01, 4), "alpha must be in", id="alpha"),
    pytest.param((4, 0.5, 0.0, 0.01, 4), "eta must be in (0, 1], got 0", id="eta"),
    pytest.param((4, 0.5, 0.9, -0.01, 4), "xi must be >= 0, got -0.01", id="xi"),
    pytest.param((4, 0.5, 0.9, 0.01, 31), "nc must be in [2, 30] photons, got 31", id="nc"),
    pytest.param((4, 0.5, 0.9, 0.01, 4, -1.0), "cut must be >= 0, got -1", id="cut"),
    pytest.param((4, 0.5, 0.9, 0.01, 4, 0.0, -1.0), "phase must be >= 0, got -1", id="phase"),
    pytest.param((4, 0.5, 0.9, 0.01, 4, 0.0, 0.0, 1.5), "beta must be in [0, 1], got 1.5",
                 id="beta"),
])
def test_cost_refusals(args, text):
    with pytest.raises(ValueError) as err:
        _core.dm_cost(*args)
    assert text in str(err.value)


# ---- the objective against the explicit d'-dimensional computation -------------------------

@pytest.mark.parametrize("m, alpha, eta, xi, nc, cut, phase, eps, floor", [
    pytest.param(2, 0.5, 0.9, 0.01, 4, 0.0, 0.0, 1e-10, 0.0, id="m2"),
    pytest.param(4, 0.7, 0.8, 0.02, 5, 0.0, 0.0, 1e-10, 0.0, id="m4"),
    pytest.param(4, 0.7, 0.5, 0.05, 4, 0.3, 0.1, 1e-6, 0.0, id="m4-cut-phase"),
    # Without excess noise the joint state is pure (rank m) and has no Cholesky factor: the
    # objective's first part and p_pass read rho + 1e-11 I (trace < 1), the pinched part rho.
    pytest.param(3, 0.9, 0.6, 0.0, 4, 0.0, 0.0, 1e-4, 1e-11, id="m3-noiseless"),
])
def test_relent_matches_explicit(m, alpha, eta, xi, nc, cut, phase, eps, floor):
    rho = honest(m, alpha, eta, xi, nc)
    f, p, _ = relent(m, nc, rho, cut=cut, phase=phase, eps=eps)
    regs = regions(m, nc, cut, phase)
    f_ref, _ = relent_reference(rho, regs, eps)
    p_ref = float(np.trace(np.kron(np.eye(m), sum(regs)) @ (rho + floor * np.eye(len(rho)))).real)
    # Two independent eigensolvers on matrices of norm <= 1; the entropies sum d' terms.
    assert f == pytest.approx(f_ref, abs=1e-8)
    assert p == pytest.approx(p_ref, abs=1e-10)


def test_gradient_matches_differences():
    m, nc = 3, 3
    rho = honest(m, 0.6, 0.8, 0.02, nc)
    # A full-rank interior point keeps the objective smooth under the probe.
    rho = 0.9 * rho + 0.1 * np.trace(rho).real * np.eye(rho.shape[0]) / rho.shape[0]
    f0, _, grad = relent(m, nc, rho, eps=1e-6)
    assert np.allclose(grad, grad.conj().T, atol=0)
    rng = np.random.default_rng(7)
    for _ in range(3):
        x = rng.normal(size=rho.shape) + 1j * rng.normal(size=rho.shape)
        d = (x + x.conj().T) * 1e-3
        t = 1e-4
        fp = relent(m, nc, rho + t * d, eps=1e-6)[0]
        fm = relent(m, nc, rho - t * d, eps=1e-6)[0]
        slope = (fp - fm) / (2 * t)
        assert np.real(np.trace(grad @ d)) == pytest.approx(slope, rel=1e-4, abs=1e-7)


def test_pure_state_is_shifted_for_the_factor_only():
    # A pure product state: singular, so factored after the first floor 1e-11 max(1, |tr|).
    m, nc = 2, 3
    v = np.zeros(8, dtype=complex)
    v[1] = 1.0
    rho = np.outer(v, v.conj())
    f, p, _ = relent(m, nc, rho)
    # Bob's |1> is phase-symmetric and G(rho) is pure: the key symbol is uniform and f = log2 m
    # up to the perturbation and the truncation of the regions.
    assert f == pytest.approx(math.log2(m), abs=1e-6)
    assert f == pytest.approx(relent_reference(rho, regions(m, nc), 1e-10)[0], abs=1e-8)
    p_ref = float(np.trace(np.kron(np.eye(m), sum(regions(m, nc))) @ rho).real)
    assert p == pytest.approx(p_ref, abs=1e-9)


def test_zero_passing_weight_is_absent():
    # With a radial cut far beyond the cutoff every region operator (nearly) annihilates Bob's
    # levels; at a vacuum state no weight passes. The state itself factors: the message names
    # the postselection, not a missing Cholesky factor.
    m, nc = 2, 3
    regs = regions(m, nc, cut=50.0)
    v = np.zeros(8)
    v[0] = 1.0
    rho = np.outer(v, v) + 1e-3 * np.eye(8)
    if float(np.trace(np.kron(np.eye(m), sum(regs)) @ rho).real) > 0:
        pytest.skip("regions at cut 50 keep a positive weight in floating point")
    with pytest.raises(ValueError, match=r"^no outcome passes the postselection at cut = 50 "
                                         r"and phase = 0: "):
        relent(m, nc, rho, cut=50.0)


# ---- invariants --------------------------------------------------------------------------------

@pytest.mark.parametrize("m, alpha, nc", [
    pytest.param(2, 0.5, 4, id="m2"),
    pytest.param(4, 0.7, 5, id="m4"),
])
def test_relent_nonneg_and_falls_with_noise(m, alpha, nc):
    values = [relent(m, nc, honest(m, alpha, 0.8, xi, nc))[0] for xi in (0.0, 0.02, 0.05, 0.1)]
    assert min(values) >= 0
    # More excess noise leaves Eve more and the key map less: f falls. Bounded above by log2 m.
    assert all(a > b for a, b in zip(values, values[1:]))
    assert max(values) <= math.log2(m) + 1e-9


# ---- the honest cost ----------------------------------------------------------------------

def cost_reference(m, alpha, eta, xi, nc, beta, cut=0.0, phase=0.0):
    rho = honest(m, alpha, eta, xi, nc)
    n = nc + 1
    regs = regions(m, nc, cut, phase)
    t = np.array([[max(0.0, np.trace(r @ rho[x * n:(x + 1) * n, x * n:(x + 1) * n]).real)
                   for r in regs] for x in range(m)])
    total = t.sum()
    p = t / total
    q = p.sum(axis=0)
    hz = -sum(v * math.log2(v) for v in q if v > 0)
    rows = p.sum(axis=1)
    hzx = -sum(p[x, z] * math.log2(p[x, z] / rows[x])
               for x in range(m) for z in range(m) if p[x, z] > 0 and rows[x] > 0)
    return total, beta * hzx + (1 - beta) * hz, hz, hzx


@pytest.mark.parametrize("m, alpha, eta, xi, nc, beta, cut, phase", [
    pytest.param(4, 0.7, 0.8, 0.02, 6, 0.95, 0.0, 0.0, id="m4"),
    pytest.param(2, 0.5, 0.5, 0.05, 5, 0.9, 0.2, 0.1, id="m2-cut-phase"),
    pytest.param(8, 0.9, 0.7, 0.01, 8, 1.0, 0.0, 0.0, id="m8-beta1"),
    pytest.param(3, 0.6, 0.9, 0.0, 5, 0.0, 0.0, 0.0, id="m3-beta0"),
])
def test_cost_matches_table(m, alpha, eta, xi, nc, beta, cut, phase):
    got = _core.dm_cost(m, alpha, eta, xi, nc, cut, phase, beta)
    ref = cost_reference(m, alpha, eta, xi, nc, beta, cut, phase)
    assert got == pytest.approx(ref, abs=1e-12)
    p_pass, delta, hz, hzx = got
    assert 0 <= hzx <= hz <= math.log2(m) + 1e-12
    if beta == 1.0:
        assert delta == hzx
    if beta == 0.0:
        assert delta == hz


def test_cost_matches_relent_pass():
    # Without a cut or guard band the regions tile the plane, so both p_pass read Tr(P rho).
    m, nc = 4, 6
    rho = honest(m, 0.7, 0.8, 0.02, nc)
    p_cost = _core.dm_cost(m, 0.7, 0.8, 0.02, nc)[0]
    assert relent(m, nc, rho)[1] == pytest.approx(p_cost, abs=1e-10)


def test_cost_rises_with_noise():
    costs = [_core.dm_cost(4, 0.7, 0.8, xi, 6)[1] for xi in (0.0, 0.02, 0.05, 0.1)]
    assert all(a < b for a, b in zip(costs, costs[1:]))
