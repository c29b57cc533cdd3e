"""Extreme but valid input: every module function, each float argument in turn over the edges of
the double range, returns neither NaN nor +-inf unless the exact value lies beyond the range or
the function documents that sentinel; a finite limit is returned where one exists, else a clear
refusal.

ln(c/eps) and log2(c/eps) overflow once c/eps does (2/eps at eps = 1e-308, 1/eps at a subnormal
eps): the modules keep the literal quotient wherever it is finite, so ordinary values keep their
bits, and take ln c - ln eps beyond. References are mpmath at 50 digits or more (local precision:
mpmath's global context is shared with other test modules).
"""

import inspect
import math
import pathlib
import re

import mpmath as mp
import numpy as np
import pytest

from helpers import INF, NAN
from ombrel import _core

TINY = 5e-324
SMALLEST_NORMAL = 2.2250738585072014e-308
BIGGEST = 1.7976931348623157e308
C_DPS = 3 + math.sqrt(5)
PI = math.pi
SIGNATURES = (pathlib.Path(__file__).parent / "data" / "signatures.txt").read_text().splitlines()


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


def eps_params(name):
    return [p for p, v in CASES[name].items() if type(v) is float and p.startswith("eps")]


# ---- every module function over the extremes ---------------------------------------------------
#
# Each function at an ordinary point, then every float argument (and every element of a float
# sequence) in turn over EXTREMES. A refusal is a ValueError or NotImplementedError with a
# message; an accepted input returns neither NaN nor +-inf, except where NONFINITE below names the
# output and the range of the argument, with the reason.

# Ordinary values by parameter name; POINTS and CASES override them per function.
ORDINARY = dict(
    mu=0.5, nu=0.1, nu1=0.1, nu2=0.0, t=0.5, eta=0.6, dark=1e-6, e_det=0.01, e_d=0.01,
    f_ec=1.16, eps=1e-10, eps_sec=1e-10, eps_cor=1e-15, visibility=0.98, overlap=0.5, loss=0.5,
    depol=0.01, va=4.0, xi=0.01, vel=0.01, beta=0.95, ta=0.8, tb=0.7, wa=1.01, wb=1.01, g=0.0,
    gp=0.0, vq=0.02, vp=0.03, q_sift=0.01, q_mu=0.01, e_mu=0.02, q1=0.005, e1=0.02, y0=1e-6,
    alpha=1.0, length=10.0, eta_bob=0.1, e_bit=0.02, e_phase=0.03, e_ph=0.03, gain=0.01,
    sift=0.5, s=2.5, n_total=1e10, delta=0.1, tilt=0.1, y1=0.5, n=1e6, k=1e5, q=1.0,
    q_tol=0.01, leak=1e5, eps_s=1e-10, eps_c=1e-10, theta=0.1, c=0.5, d=1e-10, dq=0.1, dp=0.1,
    h_ab=0.5, h_max=0.5, eps_pa=1e-10, eps_bar=1e-10, eps_at=1e-10, eps_et=1e-10, eps_ec=1e-10,
    w=1e-4, alphabet=4, lam=0.1, eta_a=0.1, eta_b=0.1, y0_a=1e-6, y0_b=1e-6, cbar=0.5, m=1e6,
    p_fil=0.1, photons=2, e2=0.05, e_key=0.02, e_test=0.02, bias=0.8, e_x=0.02, e_y=0.02,
    e_z=0.02, qber=0.02, mu_a=0.5, mu_b=0.5, contrast=0.98, tau=0.5, mu_c=0.5, mu_d=0.5, p=1e-3,
    l=32, nu_th=4, e_mis=0.01, cost=0.1, l_max=64, p_src=1e-3, n_em=1e10, n_sift=1e6,
    s_x=40.0, s_z=40.0, eps1=1e-10, eps2=1e-10, eps3=1e-10, tagged=100.0, faults=100.0,
    phase=0.0, z=0, eta_d=0.6, v_el=0.01, fwhm_a=1.0, fwhm_b=1.0, offset=0.1, v=0.95, a1=0.0,
    a3=PI / 4, b1=PI / 8, b3=-PI / 8, a=0.1, b=0.2, eta_s=0.1, mean=100.0, s_key=1e6,
    s_test=1e5, pairs=0.1, q11=0.01, n_int=3, n_ph=2, d_a=4, d_b=4, cutoff=10, flags=1,
    outcomes=4, sigma=0.1, dgd=0.1, rate=1.0, interval=1.0, occupancy=0.1, passband=1e9,
    gate=1e-9, pol=2, split=0.5, period=1e-9, re=0.5, im=0.3, re_now=0.5, im_now=0.3,
    re_old=0.4, im_old=0.2, vis=0.98, symbol_rate=1e9, jitter=0.0, window=0.0, tail_frac=0.0,
    tail_time=0.0, p_click=0.01, e_src=1e-3, n_bob=1e6, n_lo=1e8, mux=0.5, n_ref=1e8,
    vel_ref=0.01, linewidth=1e3, delay=1e-9, yield_11=0.05, efault=10.0, nbar=1e3,
    reference=True, hom=False, trusted=True, sigma2_hat=1.0, t_hat=0.5, chunk=0, e11_x=0.02,
    p_mon=1e-3, p_eff=0.5, slope=1.0, floor=0.01, ratio=1e-3, eps_ph=1e-10,
    probs=(0.8, 0.1, 0.1), x=49.0, clock=1e9, coherence=1e-6, width=0.1, misalign=0.01,
)

# Ordinary points of the relay, the COW' monitor and the DPS chain, from their own forward models.
A_SET, B_SET = [0.5, 0.1, 0.0], [0.4, 0.05, 0.0]
MDI_RECT = [_core.mdi_rect(x, y, 0.1, 0.1, 1e-6, 0.015)[0] for x in A_SET for y in B_SET]
MDI_DIAG = [_core.mdi_diag(x, y, 0.1, 0.1, 1e-6, 0.015) for x in A_SET for y in B_SET]
MDI_QE = [q * e for q, e in MDI_DIAG]
MDI_Y11 = _core.mdi_y11(A_SET, B_SET, [q for q, _ in MDI_DIAG])
MDI_COUNTS = [q * 1e10 / 9 for q in MDI_RECT]
MDI_GRIDS = dict(a=A_SET, b=B_SET, probs=[1 / 9] * 9)
SDP_Q0, SDP_Q1 = _core.sdp_gains(0.5, 0.5, 0.1, 1e-6)
STRONG = dict(kappa=10**-0.92, mu=1e5, t=10**-0.21, eta=0.045, noise=1.7e-6, width=3.2)
HONEST = _core.dm_honest(4, 0.75, 0.5, 0.02, 6)
SDP_CHANNEL = dict(mu=0.5, t_b=0.5, eta=0.1, dark=1e-6)

POINTS = {
    "b92_derived": STRONG, "b92_monitor": STRONG, "b92_strong": dict(STRONG, f_ec=1.16),
    "b92_window": {k: v for k, v in STRONG.items() if k != "noise"},
    "bb84_phase": dict(v1=1e3, s1_test=1e4, s1_key=1e5, eps_sec=1e-10),
    "bg_floor": dict(dark=1e-6, flux=[1e-4, 2e-4], eta=0.6),
    "cascade_run": dict(qber=0.05, frame=1000, sizes=[15, 30], reuse=False, seed=1, frames=2),
    "cow_ceiling": dict(f_dec=0.1, t=0.1, mu=0.5),
    "cow_data": dict(q_sig=0.05, e_sig=0.02, mu_res=0.0, t=0.5),
    "cow_monitor": dict(contrast=0.98, ext_db=30.0, f_dec=0.1),
    "cow_rate": dict(q_z=0.05, e_bit=0.02, e_phase=0.03, f_ec=1.16),
    "cow_residual": dict(mu=0.5, ext_db=30.0),
    "cow_visibility": dict(p_m0=0.01, p_m1=0.001),
    "cpu_symbols": dict(n=1024, seed=7, va=4.0, t=0.5, xi=0.05, eta=0.6, vel=0.1, lw_alice=0.0,
                        lw_lo=0.0, symbol_rate=1e9, pilot_db=10.0, pilot_frac=0.125),
    "cpu_words": dict(seed=99, stage=3, base=0, n=9, draw=1),
    "cvmdi_rate": dict(ta=0.8, tb=0.7, chi=10.0),
    "decoy_bounds": dict(mu=0.5, nu1=0.1, nu2=0.0, q_mu=1e-3, e_mu=0.02, q_nu1=2.2e-4,
                         e_nu1=0.03, q_nu2=1e-5, e_nu2=0.5),
    "dm_cost": dict(m=4, alpha=0.75, eta=0.5, xi=0.02, nc=6),
    "dm_energy": dict(nc=10, beta_test=5.0, k_t=1e6, l_t=0.0, w=1e-4),
    "dm_wchoice": dict(nc=10, beta_test=5.0, k_t=1e6, l_t=0.0, target=-30.0),
    "dm_honest": dict(m=4, alpha=0.75, eta=0.5, xi=0.02, nc=6),
    "dm_weight": dict(m=4, alpha=0.75, eta=0.5, xi=0.02, nc=6),
    "dm_moments": dict(m=4, alpha=0.75), "dm_states": dict(m=4, alpha=0.75),
    "dm_noisy": dict(m=4, nc=6, z=0, eta_d=0.6, v_el=0.01),
    "dm_region": dict(m=4, nc=6, z=0),
    "dm_number": dict(nc=6, beta_re=0.5, beta_im=0.2),
    "dm_observe": dict(nc=6, which=2, eta_d=0.6, v_el=0.01),
    "dm_rate": dict(m=4, alpha=0.75, t=0.5, xi=0.02, eta=0.6, vel=0.01, beta=0.95),
    "dm_holevo": dict(va=4.0, t=0.5, xi=0.01, z=1.0, bits=2.0, beta=0.95),
    "dm_price": dict(w=1e-4, alphabet=4),
    "dm_secpar": dict(eps_ec=1e-10, eps_pa=1e-10, eps_bar=1e-10, eps_et=1e-10, eps_at=1e-10),
    "dm_relent": dict(m=4, nc=6, rho_re=list(HONEST[0]), rho_im=list(HONEST[1])),
    "dps_finite": CASES["dps_phase"] | dict(zeta=30.0, zeta_ec=30.0, f_ec=1.16,
                                            detector="pnr"),
    "ekert_rate": dict(gain=0.01, e_bit=0.02, s=2.5, f_ec=1.16, sift=0.5, source="measured"),
    "eur_conjugate": dict(d=4), "eur_family": dict(name="qubit"),
    "eur_secret": dict(family="qubit", n=1e6, k=1e5, q_tol=0.01, leak=1e5, eps_s=1e-10,
                       eps_c=1e-10),
    "flaw_gllp": dict(e_bit=0.02, coin=0.01),
    "herm_eig": dict(re=[2.0, 0.5, 0.5, 1.0], im=[0.0, 0.1, -0.1, 0.0]),
    "herm_residual": dict(re=[2.0, 0.5, 0.5, 1.0], im=[0.0, 0.1, -0.1, 0.0]),
    "mdi_e11": dict(nu_a=A_SET[1], om_a=A_SET[2], nu_b=B_SET[1], om_b=B_SET[2], qe_dd=MDI_QE[4],
                    qe_vv=MDI_QE[8], qe_dv=MDI_QE[5], qe_vd=MDI_QE[7], y11=MDI_Y11),
    "mdi_faults": dict(MDI_GRIDS, errors=[q * 1e10 / 9 for q in MDI_QE], eps=1e-10),
    "mdi_pairs": dict(MDI_GRIDS, counts=MDI_COUNTS, eps=1e-10),
    "mdi_single": dict(MDI_GRIDS, counts=MDI_COUNTS, n_key=MDI_COUNTS[0], eps=1e-10),
    "mdi_vacuum": dict(MDI_GRIDS, counts=MDI_COUNTS, n_key=MDI_COUNTS[0], eps=1e-10),
    "mdi_y11": dict(a=A_SET, b=B_SET, q=MDI_RECT),
    "mdi_rate": dict(q11=1e-4, e11_x=0.02, q_z=1e-3, e_z=0.02, f_ec=1.16),
    "mdi_program": dict(a=A_SET, b=B_SET, gains=MDI_RECT),
    "mdi_disturb": dict(a=A_SET, b=B_SET, errors=MDI_QE, y11=MDI_Y11),
    "pair_finite": dict(m=1e10, delta=0.02, f_ec=1.1, cbar=0.5, eps=1e-10,
                        detection="deterministic"),
    "pairing_drift": dict(clock=10**6, span=1000, drift=2e5, misalign=0.02),
    "pairing_pairs": dict(p=0.01, span=1000),
    "pairing_yield": dict(nu=0.1, mu=0.5, q_nu=0.05, q_mu=0.2, q_vac=1e-6),
    "pnr_array": dict(cutoff=3, elements=16, eta=0.9, dark=1e-5),
    "pnr_coherent": dict(elements=6, eta=0.5, dark=0.03, mu=0.5),
    "pnr_confuse": dict(top=3, sigma=0.5),
    "pnr_decoy": dict(eta=1.0, dark=0.01, attens=(1.0, 0.9, 0.6), vacs=(0.3, 0.4, 0.5), cap=1.0),
    "pnr_distinct": dict(elements=6, n=3),
    "pnr_noclick": dict(eta=0.5, dark=0.01, atten=0.9, probs=[0.5, 0.3, 0.2]),
    "pnr_tes": dict(cutoff=4, eta=0.5, background=0.1, sigma=0.3),
    "ps_budget": dict(eps_target=1e-10, n=10**6, x=16), "ps_cap": dict(n=10**6, x=16),
    "ps_cost": dict(n=10**6, x=16), "ps_epsilon": dict(eps_iid=1e-100, n=10**6, x=16),
    "ps_family": dict(name="qubit"), "ps_length": dict(l=1e6, n=10**7, x=16),
    "ps_lift": dict(family="qubit", l=1e6, eps_pa=1e-200, eps_bar=1e-200, eps_at=1e-200,
                    n=1000),
    "ps_thirds": dict(budget=-30.0), "ps_width": dict(m=1e6, outcomes=4.0, eps=-30.0),
    "ps_dim": dict(d_a=2, d_b=2), "ps_squash": dict(d_a=2, cutoff=1, flags=8),
    "ps_optical": dict(n_int=3, n_ph=2, d_a=4, cutoff=10, flags=1),
    "ps_tagged": dict(n_int=3, n_ph=2, d_a=4, d_b=4),
    "ps_secrecy": dict(eps_pa=1e-10, eps_bar=1e-10, eps_at=1e-10),
    "rrdps_collective": dict(l=32, n=1), "rrdps_simplex": dict(l=5, nu=3),
    "rrdps_polytope": dict(l=4, p_src=0.1, q=0.3),
    "rrdps_tag": dict(q=0.01, e_src=1e-3, leak=0.1),
    "rrdps_length": dict(n_sift=1e6, tagged=100.0, faults=100.0, phase=1e4, e_bit=0.02,
                         f_ec=1.16, s_x=40.0, s_z=40.0),
    "rrdps_finite": dict(n_em=1e12, n_sift=1e9, n_double=1e4, l=32, mu=0.01, nu_th=4,
                         e_bit=0.02, f_ec=1.1, d=2.0**-50, p_two=0.125),
    "run_clicks": dict(n=4000, seed=7, mu=0.2, t=0.5, eta=0.6, dark=1e-4, visibility=0.97,
                       delay=1, linewidth=0.0, symbol_rate=1e9, dead_time=0.0, afterpulse=0.0,
                       chunk=0, keep_record=False),
    "run_basis": dict(n=4000, seed=7, intensities=(0.5, 0.1, 0.02), probs=(0.7, 0.2, 0.1), t=0.1,
                      eta=0.5, dark=1e-5, misalign=0.01, sift=0.5, chunk=0),
    "run_symbols": dict(n=2048, seed=1, va=4.0, t=0.5, xi=0.02, eta=0.6, vel=0.05, lw_alice=1e3,
                        lw_lo=1e3, cfo=2e6, symbol_rate=1e8, pilot_db=10.0, pilot_frac=0.25,
                        block=256, keep_frames=False),
    "run_tlo": dict(n=8192, seed=1, va=4.0, t=0.5, xi=0.02, eta=0.6, vel=0.05, linewidth=1e3,
                    delay=1e-8, symbol_rate=1e8, keep_frames=False),
    "sarg_counts": dict(mu=0.3, nu=0.05, probs=(0.9, 0.1), counts=(1e6, 1e4),
                        errors=(2e4, 300.0), eps=1e-10),
    "sarg_errors": dict(mu=0.3, nu=0.05, probs=(0.9, 0.1), errors=(2e4, 300.0), eps=1e-10),
    "sarg_rate": dict(q_mu=1e-3, e_mu=0.02, q1=5e-4, e1=0.02, q2=1e-4, e2=0.05, f_ec=1.16),
    "sarg_yield": dict(eta=0.3, dark=1e-6, e_det=0.02, n=2),
    "sarg_domain": dict(e1=0.02, e2=0.05),
    "sdp_analytic": dict(mu=0.5, q0=SDP_Q0, q1=SDP_Q1),
    "sdp_phase": dict(mu=0.5, q0=SDP_Q0, q1=SDP_Q1),
    "sdp_data": SDP_CHANNEL, "sdp_gains": SDP_CHANNEL, "sdp_honest": SDP_CHANNEL,
    "sdp_interval": dict(mu=0.5, q0=SDP_Q0, q1=SDP_Q1, lo=SDP_Q0[:2]),
    "sdp_kato": dict(k=1e6, count=1e4, eps=1e-10, upper=True),
    "sixstate_eps": dict(eps=1e-10, eps_ec=1e-11),
    "supports": dict(precision="f64"),
    "tlo_leak": dict(n_bob=1e6, leak=0.1),
    "tlo_monitor": dict(n=10**6, z=3.0, ratio=1.0, vel=0.01, t=0.5, eta=0.6),
    "tlo_cov": dict(va=4.0, t=0.5, xi=0.01, eta=0.6, ratio=1.0),
    "tlo_range": dict(alpha=1.0, ratio=1.0),
    "tlo_phase": dict(linewidth=1e3, delay=1e-9),
    "cvmdi_cov": dict(va=4.0, ta=0.8, tb=0.7, wa=1.01, wb=1.01, g=0.0, gp=0.0),
    "cvmdi_point": dict(va=4.0, ta=0.8, tb=0.7, wa=1.01, wb=1.01, g=0.0, gp=0.0, beta=0.95),
    "cvmdi_gauss": dict(va=4.0, ta=0.8, tb=0.7, vq=0.02, vp=0.03, beta=0.95),
    "cvmdi_width": dict(m=1e6, va=10.0, ta=0.6, tb=0.4, vq=0.05, vp=0.08),
    "relay_omega": dict(tau=0.5, xi=0.01),
    "relay_ports": dict(mu_a=0.5, mu_b=0.5, delta=0.1, contrast=0.98),
    "relay_counts": dict(mu_c=0.5, mu_d=0.5, eta=0.6, dark=1e-6),
    "relay_error": dict(mu_a=0.5, mu_b=0.5, contrast=0.98, eta=0.6, dark=1e-6),
    "mode_overlap": dict(fwhm_a=1.0, fwhm_b=1.0, offset=0.1),
    "hom_visibility": dict(overlap=0.9, mu_a=0.5, mu_b=0.5),
}

# Not swept, with the reason.
UNSWEPT = {
    **dict.fromkeys(["gpu_symbols", "gpu_words", "split_symbols", "gpu_probe", "gpu_ready",
                     "gpu_empty", "backend_info", "ekert_settings"],
                    "no float argument, or the GPU path (test_gpu.py)"),
    **dict.fromkeys(["b92_finite", "cow_finite", "ekert_finite", "sarg_finite", "sdp_finite",
                     "dm_finite"], "refuses every call after its checks"),
    **dict.fromkeys(["herm_cone", "herm_split", "lp_dual", "sdp_lmi"],
                    "a programme's matrices, not a physical point (test_herm.py, test_lp.py, "
                    "test_sdp.py)"),
    **dict.fromkeys(["dm_secure", "dm_trusted", "dm_relaxed"],
                    "seconds a call; their inputs pass dm_honest, dm_cost and dm_number above"),
    "cascade_replay": "integer sequences only",
}

# The certified programmes solve one programme per value (about 0.15 s); their nine-cell grids
# are swept through the closed forms that read the same grids (mdi_y11, mdi_pairs, mdi_faults).
GRIDS_UNSWEPT = {("mdi_program", "gains"), ("mdi_disturb", "errors")}

LOW = (0.0, 1e-20)           # the positive extremes up to 1e-20 (and 0)
HIGH = (1e10, BIGGEST)       # the large ones
UNDER = (0.0, SMALLEST_NORMAL)
OVER = (1e308, BIGGEST)

# (function, argument): [(low, high, outputs, why)]: the outputs that may be +-inf while the
# argument lies in [low, high]. "sentinel": the documented value of an overflowing or
# unphysical point; "beyond": the exact value passes the largest double there (checked at 60
# digits against the functions' own formulas; the listing is in the audit notes).
SENTINEL_CV = "sentinel: cv_core's (i_ab or 0, +inf, -inf) for an overflowing point"
SENTINEL_TLO = "sentinel: t_lo <= 0 gives (0.0, +inf)"
SENTINEL_TMIN = "sentinel: t_min <= 0 gives (i_ab, +inf, 0.0, 0.0, +inf, delta)"
SENTINEL_DM = "sentinel: dm_core returns (0, +inf, -inf) when nu_1 is infinite"
NONFINITE = {
    ("b92_azuma", "test"): [(0.0, 1e-320, "[1]", "beyond: w/test near 1e318")],
    ("cpu_symbols", "eta"): [(0.0, 1e-320, ".t_chan", "beyond: 2 t_hat^2/eta near 1e320")],
    ("run_symbols", "va"): [(0.0, 1e-320, ".t_chan", "beyond: 2 t_hat^2/eta, t_hat near 1e159")],
    ("run_symbols", "eta"): [(0.0, 1e-320, ".t_chan", "beyond: 2 t_hat^2/eta near 1e319")],
    ("run_tlo", "va"): [(0.0, 1e-320, ".t_chan", "beyond: 2 t_hat^2/eta, t_hat near 5e159")],
    ("run_tlo", "eta"): [(0.0, 1e-320, ".t_chan", "beyond: 2 t_hat^2/eta near 2e319")],
    ("run_tlo", "linewidth"): [(*HIGH, ".v_err", "sentinel: +inf once the mean of 1 - cos "
                                                 "reaches 1")],
    ("cv_bounds", "t_hat"): [(-0.0, 1e-20, "[1]", SENTINEL_TLO)],
    ("cv_bounds", "sigma2_hat"): [(*HIGH, "[1]", SENTINEL_TLO)],
    ("cv_bounds", "m"): [(0.0, 2.0, "[1]", SENTINEL_TLO)],
    ("cv_bounds", "va"): [(*LOW, "[1]", SENTINEL_TLO)],
    ("cv_finite", "va"): [(*LOW, "[1] [4]", SENTINEL_TMIN), (1e154, BIGGEST, "[1]", SENTINEL_CV)],
    ("cv_finite", "t"): [(*LOW, "[1] [4]", SENTINEL_TMIN)],
    ("cv_finite", "xi"): [(*HIGH, "[1] [4]", SENTINEL_TMIN)],
    ("cv_finite", "eta"): [(*LOW, "[1] [4]", SENTINEL_TMIN)],
    ("cv_finite", "vel"): [(*HIGH, "[1] [4]", SENTINEL_TMIN)],
    ("cv_finite", "n_total"): [(0.0, 2.0, "[1] [4]", SENTINEL_TMIN),
                               (*UNDER, "[5]", "beyond: delta = (2/n) log2(1/eps_pa) > 1e309")],
    ("cv_finite", "pe_fraction"): [(*LOW, "[1] [4]", SENTINEL_TMIN)],
    ("cv_rate", "va"): [(*HIGH, "[1] [2]", SENTINEL_CV)],
    ("cv_rate", "xi"): [(*HIGH, "[1] [2]", SENTINEL_CV)],
    ("cv_rate", "eta"): [(*LOW, "[1] [2]", SENTINEL_CV)],
    ("cv_rate", "vel"): [(*HIGH, "[1] [2]", SENTINEL_CV)],
    ("cvmdi_finite", "vq"): [(*OVER, "[3]", "beyond: v_q + conf s_q > DBL_MAX")],
    ("cvmdi_finite", "vp"): [(*OVER, "[4]", "beyond: v_p + conf s_p > DBL_MAX")],
    ("cvmdi_finite", "n_total"): [(*UNDER, "[0] [5]", "beyond: delta near 1e310")],
    ("cvmdi_floor", "ta"): [(0.0, 1e-308, "", "beyond: 2 (ta + tb)/(ta tb) > 1.4e308")],
    ("cvmdi_floor", "tb"): [(0.0, 1e-308, "", "beyond: 2 (ta + tb)/(ta tb) > 1.4e308")],
    ("cvmdi_least", "ta"): [(0.0, 1e-310, "", "beyond: (ta + tb)^2/(ta tb) near 7e309")],
    ("cvmdi_least", "tb"): [(0.0, 1e-310, "", "beyond: (ta + tb)^2/(ta tb) near 8e309")],
    ("cvmdi_noise", "ta"): [(0.0, 1e-308, "", "beyond: above cvmdi_floor's 2e308")],
    ("cvmdi_noise", "tb"): [(0.0, 1e-308, "", "beyond: above cvmdi_floor's 2e308")],
    ("decoy_bounds", "nu1"): [(0.0, 1e-320, "[0] [2]", "beyond: y1 near 4e319")],
    ("decoy_errors", "nu1"): [(*UNDER, "", "beyond: tau1 (m+ - m-)/nu1 > 2e312")],
    ("decoy_errors", "probs[0]"): [(*OVER, "", "beyond: tau1 grows with p_mu, near 3e311")],
    ("decoy_errors", "probs[1]"): [(*UNDER, "", "beyond: m_nu1+ = e^nu1 (m + delta)/p_nu1"),
                                   (*OVER, "", "beyond: tau1 grows with p_nu1")],
    ("decoy_errors", "probs[2]"): [(*UNDER, "", "beyond: -m_nu2- near 1e312")],
    ("decoy_errors", "errors[1]"): [(*OVER, "", "beyond: e^nu1 m_nu1 / p_nu1 near 3e309")],
    ("dm_holevo", "va"): [(*HIGH, "[1] [2]", SENTINEL_DM)],
    ("dm_holevo", "xi"): [(*HIGH, "[1] [2]", SENTINEL_DM)],
    ("dm_holevo", "z"): [(*HIGH, "[1] [2]", SENTINEL_DM)],
    ("dm_rate", "t"): [(*UNDER, "[1] [2]", SENTINEL_DM)],
    ("dm_rate", "eta"): [(*UNDER, "[1] [2]", SENTINEL_DM)],
    ("dm_rate", "xi"): [(*HIGH, "[1] [2]", SENTINEL_DM)],
    ("dm_rate", "vel"): [(*HIGH, "[1] [2]", SENTINEL_DM)],
    ("ekert_overlap", "eta"): [(0.0, 1e-310, "[1]", "beyond: (c_test - 1/2)/eta near 4e309")],
    ("flaw_errors", "counts[0]"): [(BIGGEST, BIGGEST, "", "beyond: 1.5 times the count")],
    ("flaw_errors", "counts[1]"): [(BIGGEST, BIGGEST, "", "beyond: 1.5 times the count")],
    ("mdi_pairs", "a[1]"): [(*UNDER, "", "beyond: grows as 1/a1, near 6e313 at 1e-308")],
    ("mdi_pairs", "b[1]"): [(*UNDER, "", "beyond: grows as 1/b1, near 3e313 at 1e-308")],
    ("mdi_y11", "a[1]"): [(0.0, 1e-320, "", "beyond: near 1e320")],
    ("mdi_y11", "b[1]"): [(0.0, 1e-320, "", "beyond: near 7e319")],
    ("pair_secpar", "cbar"): [(0.5, 1.0, "[1] [3]", "beyond: eps_pa = 2^(1.1e5), not clamped")],
    ("pair_secpar", "leak"): [(*HIGH, "[1] [3]", "beyond: eps_pa = 2^(leak/2), not clamped")],
    ("pair_secpar", "t"): [(*HIGH, "[1] [3]", "beyond: eps_pa = 2^(t/2), not clamped")],
    ("pair_secpar", "ell"): [(*HIGH, "[1] [3]", "beyond: eps_pa = 2^(ell/2), not clamped")],
    ("pairing_ladder", "mu"): [(*OVER, "[5][0]", "beyond: the rung 2 mu")],
    ("pnr_decoy", "vacs[0]"): [(*OVER, "[0] [2] [3]", "beyond: f0 = vac0/(1 - dark), U1, L2")],
    ("pnr_decoy", "vacs[1]"): [(*OVER, "[1] [4]", "beyond: L1 = f1/(c1 - c1^2), U2")],
    ("pnr_decoy", "vacs[2]"): [(*OVER, "[3]", "beyond: L2 = f2/(c2^2 - c2^3)")],
    ("rrdps_tagged", "n_double"): [(*OVER, "", "beyond: at least n_double/p_two")],
    ("rrdps_tagged", "p_two"): [(*UNDER, "", "beyond: at least n_double/p_two")],
    ("sarg_counts", "mu"): [(*HIGH, "[2]", "beyond: e^mu")],
    ("sarg_counts", "probs[0]"): [(*UNDER, "[2]", "beyond: e^mu tau_0/p_mu")],
    ("sarg_counts", "probs[1]"): [(*UNDER, "[0] [2]", "beyond: e^nu tau_0/p_nu")],
    ("sarg_errors", "mu"): [(*HIGH, "", "beyond: e^mu")],
    ("sarg_errors", "probs[0]"): [(*UNDER, "", "beyond: e^mu m_mu/p_mu")],
    ("sarg_errors", "probs[1]"): [(*UNDER, "", "beyond: e^nu m_nu/p_nu")],
    ("tlo_calib", "p_mon"): [(0.0, 1e-310, "[3] [4]", "beyond: floor/n0_cal"),
                             (*OVER, "[2]", "beyond: p_mon/p_eff")],
    ("tlo_calib", "p_eff"): [(0.0, 1e-320, "[2]", "beyond: p_mon/p_eff"),
                             (*OVER, "[4]", "beyond: n0_real/n0_cal")],
    ("tlo_calib", "slope"): [(*UNDER, "[3] [4]", "beyond: floor/n0_cal")],
    ("tlo_calib", "floor"): [(*OVER, "[3] [4]", "beyond: floor/n0_cal")],
    ("tlo_estimate", "t"): [(*UNDER, "[1] [2] [3]", "beyond: (1 - ratio)/(eta t)")],
    ("tlo_estimate", "eta"): [(*UNDER, "[1] [2] [3]", "beyond: (1 - ratio)/(eta t)")],
    ("tlo_estimate", "xi"): [(*OVER, "[2]", "beyond: xi_est/ratio")],
    ("tlo_estimate", "ratio"): [(*UNDER, "[0] [2]", "beyond: t/ratio"),
                                (*OVER, "[1] [3]", "beyond: (1 - ratio)/(eta t)")],
    ("tlo_monitor", "ratio"): [(0.0, 1e-310, "[1]", "beyond: 1 - 1/ratio")],
    ("tlo_monitor", "t"): [(0.0, 1e-320, "[3]", "beyond: residual/(t eta)")],
    ("tlo_monitor", "eta"): [(0.0, 1e-320, "[3]", "beyond: residual/(t eta)")],
    ("tlo_shot", "n_lo"): [(*UNDER, "[3]", "beyond: vel_ref/unit")],
    ("tlo_shot", "t"): [(0.0, 1e-310, "[3]", "beyond: vel_ref/unit")],
    ("tlo_shot", "mux"): [(0.0, 1e-310, "[3]", "beyond: vel_ref/unit")],
    ("tlo_shot", "vel_ref"): [(*OVER, "[3]", "beyond: vel_ref/unit")],
    ("sarg_errors", "errors[0]"): [(BIGGEST, BIGGEST, "", "beyond: 1.2e308 at 1e308")],
}


def sweep_point(name):
    if name in CASES:
        return CASES[name]
    if name in POINTS:
        return POINTS[name]
    params = inspect.signature(getattr(_core, name)).parameters.values()
    return {p.name: ORDINARY[p.name] for p in params if p.default is inspect.Parameter.empty}


def variants(name, point):
    """(argument label, value, arguments) for every float argument and float element in turn."""
    for param, base in point.items():
        if type(base) is float:
            for value in EXTREMES:
                yield param, value, {**point, param: value}
        elif (isinstance(base, (list, tuple)) and base and all(type(x) is float for x in base)
              and (name, param) not in GRIDS_UNSWEPT):
            for i in range(len(base)):
                for value in EXTREMES:
                    changed = list(base)
                    changed[i] = value
                    yield f"{param}[{i}]", value, {**point, param: type(base)(changed)}


def non_finite(out, path=""):
    """Paths of the non-finite floats in a result: "[i]" in tuples and lists, ".name" for the
    fields of a result object, "" for a bare float."""
    if isinstance(out, float):
        if not math.isfinite(out):
            yield path
    elif isinstance(out, (tuple, list)):
        for i, x in enumerate(out):
            yield from non_finite(x, f"{path}[{i}]")
    elif isinstance(out, np.ndarray):
        if out.dtype.kind == "f":
            for i in np.flatnonzero(~np.isfinite(out)):
                yield f"{path}[{i}]"
    elif not isinstance(out, (bool, int, str, bytes, type(None))):
        for field in dir(out):
            if not field.startswith("_"):
                value = getattr(out, field)
                if not callable(value):
                    yield from non_finite(value, f"{path}.{field}")


# Fields that are non-finite by definition: run_tlo has no pilot, and its pilot_snr is "the quiet
# NaN" in every result.
ALWAYS = {("run_tlo", ".pilot_snr")}


def allowed(name, label, value, path, got):
    if (name, path) in ALWAYS:
        return True
    for low, high, outputs, _ in NONFINITE.get((name, label), []):
        if low <= value <= high and path in outputs.split(" "):
            return not math.isnan(got)  # +-inf only, never NaN
    return False


def at(out, path):
    for index, field in re.findall(r"\[(\d+)\]|\.(\w+)", path):
        out = out[int(index)] if index else getattr(out, field)
    return out


SWEPT = sorted(n for n in (line.split("\t")[0] for line in SIGNATURES)
               if n not in UNSWEPT and not n[0].isupper())


def test_every_function_is_swept_or_named():
    assert set(UNSWEPT) <= {line.split("\t")[0] for line in SIGNATURES}
    assert len(SWEPT) + len(UNSWEPT) + 7 == len(SIGNATURES)


@pytest.mark.parametrize("name", SWEPT)
def test_accepted_input_never_yields_nan_or_a_needless_inf(name):
    point = sweep_point(name)
    fn = getattr(_core, name)
    out = fn(**point)
    assert all((name, path) in ALWAYS for path in non_finite(out)), (name, out)
    for label, value, args in variants(name, point):
        try:
            out = fn(**args)
        except (ValueError, NotImplementedError) as err:
            assert str(err), (name, label, value)
            continue
        for path in non_finite(out):
            got = at(out, path)
            assert allowed(name, label, value, path, got), (name, label, value, path, got)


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


@pytest.mark.parametrize("d", [3e-154, 1e-155, 1e-200, 1e-300, 1e-309, TINY])
def test_rrdps_split_hash_bits_below_the_overflow(d):
    # s_z = log2(2/d) was inf below d = 1.1e-308, and s_x = log2(1/(d^2/24)) below d = 3.7e-154,
    # where it is still about a thousand bits.
    got = _core.rrdps_split(d)
    with mp.workdps(50):
        assert got[3] == pytest.approx(float(mp.log(24 / mp.mpf(d) ** 2, 2)), rel=1e-15)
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
    # scale). With this much noise the information is 0 up to the quadrature's rounding, and the
    # Gaussian one log2(1 + 4.5/(xi + 2)), about 6.5/xi (it read 0 through 1 + x).
    exact, gauss = _core.dm_info(4, 1.5, 1.0, xi)
    assert math.isfinite(exact) and abs(exact) < 1e-12
    with mp.workdps(40):
        want = mp.log1p(mp.mpf(4.5) / (mp.mpf(xi) + 2)) / mp.log(2)
    assert abs(gauss - want) <= 2 ** -51 * want


# ---- finite where the exact value is -------------------------------------------------------------
# Each row failed before: NaN, or +-inf where the exact value is finite and representable. The
# references are the functions' own formulas at 60 digits or more.

def mpf(x):
    return mp.mpf(float(x))


def sdp_honest_mp(mu, t_b, eta, dark):
    # 1/2 + (C1[2][3] - C0[2][3]) / Q_h with the click operators G_ij (1 - s exp(k b_i b_j)).
    with mp.workdps(60):
        mu, s, k = mpf(mu), 1 - mpf(dark), -(1 - mpf(t_b)) * mpf(eta)
        f = mp.exp(-mu)
        c0 = f * (1 - s * mp.exp(k * mu / 4))
        c1 = f * (1 - s * mp.exp(-k * mu / 4))
        qh = 4 * (1 - s * mp.exp(k * mu / 4))  # the four bit-sequence gains are equal
        return float(mp.mpf(0.5) + (c1 - c0) / qh)


@pytest.mark.parametrize("mu", [12000.0, 1e5, 1e10, 1e300, BIGGEST])
def test_sdp_honest_at_a_bright_pulse(mu):
    # Regression: e^-mu e^(|k| mu/4) was 0 * inf = NaN from mu near 1.14e4 (t_b = eta = 0.5).
    got = _core.sdp_honest(mu, 0.5, 0.5, 1e-7)
    assert got == sdp_honest_mp(mu, 0.5, 0.5, 1e-7) == 0.5


def tagged_mp(n, p, eps):
    """The least m with m D(n/m || p) >= log2(1/eps), by bisection at 60 digits."""
    with mp.workdps(60):
        n, p, big_l = mpf(n), mpf(p), mp.log(1 / mpf(eps), 2)

        def excess(m):
            x = n / m
            first = x * mp.log(x / p) if x > 0 else 0
            return m * (first + (1 - x) * mp.log1p((p - x) / (1 - p))) / mp.log(2) - big_l

        low, high = max(n / p, mp.mpf(1)), max(2 * n / p, mp.mpf(2))
        while excess(high) < 0:
            high *= 2
        for _ in range(400):
            mid = (low + high) / 2
            low, high = (mid, high) if excess(mid) < 0 else (low, mid)
        return mp.ceil(high)


@pytest.mark.parametrize(("n_double", "p_two"), [
    (101.0, 1e-17), (0.0, 1e-17), (10.0, 1e-20), (10.0, 1e-100), (10.0, 1e-300), (1e6, 1e-20),
])
def test_rrdps_tagged_at_a_tiny_double_click_probability(n_double, p_two):
    # Regression: 1 - p_two rounded to 1, log2 of it to 0 and the search started at L/0 = inf
    # (rrdps_tagged(101, 1e-17, 1e-10) was inf for about 1.9e19). More tagged bits is less key:
    # the bound may not fall below the exact one, and is within 2e-13 of it.
    want = tagged_mp(n_double, p_two, 1e-10)
    got = _core.rrdps_tagged(n_double, p_two, 1e-10)
    assert want <= got <= want * (1 + mp.mpf(2e-13))


def rotated_mp(state, theta):
    """rho'[i][j] = exp(i (i - j) theta) rho[i][j], theta reduced mod 2 pi at 400 digits."""
    d = state.cutoff
    rho_in = rho_of(state)
    with mp.workdps(400):
        r = mp.fmod(mpf(theta), 2 * mp.pi)
        phase = {n: complex(mp.expj(n * r)) for n in range(-(d - 1), d)}
    return np.array([[phase[i - j] * rho_in[i, j] for j in range(d)] for i in range(d)])


def rho_of(state):
    re, im = state.matrix()
    d = state.cutoff
    return (re + 1j * im).reshape(d, d)


@pytest.mark.parametrize("theta", [1e308, BIGGEST, -1e308, 1e300, 1e100, 123456789.123, 1025.0])
def test_fock_rotation_at_a_huge_angle(theta):
    # Regression: (i - j) theta overflowed to inf and sin(inf) gave 342 NaN entries a plane at
    # 1e308; at 1e100 the rounded (i - j) theta left no phase at all and the result was not
    # positive (least eigenvalue -0.14), and at 1.2e8 the phases were 3e-7 rad off. They are
    # now within 1e-13 rad of the exact ones (at 1025, just past the switch, the literal
    # phases were too).
    state = _core.FockState.coherent(1, 0.5, 20)
    got = rho_of(state.rotate(theta))
    assert np.abs(got - rotated_mp(state, theta)).max() < 1e-13


@pytest.mark.parametrize("mu", [1e308, BIGGEST])
def test_click_visibility_at_the_largest_mean(mu):
    # Regression: the light sums overflowed and the visibility was inf/inf = NaN. Without phase
    # noise or a timing response every slot's terms are (1 -+ v) mu_bob/2 and the visibility is
    # v exactly; the sequential sums of 999997 equal terms keep it to within n 2^-53.
    out = _core.run_clicks(10**6, 2727, mu, 0.2, 0.3, 0.02, 0.7, 3, 0.0, 1e9, 0.0, 0.0, 0, False)
    assert out.visibility == pytest.approx(0.7, rel=1e6 * 2**-53)


@pytest.mark.parametrize("beta", [(1e200, 0.2), (1e100, 0.0), (0.0, -1e100), (1e78, 1e78)])
def test_dm_number_refuses_entries_beyond_the_double_range(beta):
    # Regression: NaN and +-inf entries. The square's entries grow as |beta|^4 (1e400 at 1e100).
    with pytest.raises(ValueError, match=r"^beta = .* puts P n_beta\^2 P beyond the largest "
                                         r"double: its entries grow as \|beta\|\^4, so no finite "
                                         r"matrix holds them$"):
        _core.dm_number(6, *beta)


def test_dm_number_below_the_refusal():
    # The last diagonal entry of the square is (|beta|^2 + nc)^2 + |beta|^2 (2 nc + 1).
    sq_re = _core.dm_number(6, 1e70, 0.0)[2]
    with mp.workdps(60):
        b2 = mpf(1e70) ** 2
        want = float((b2 + 6) ** 2 + b2 * 13)
    assert sq_re[-1] == pytest.approx(want, rel=1e-15)


SYMBOLS = (65536, 7)
SYMBOL_LINK = dict(t=0.5, xi=0.05, eta=0.6, vel=0.1, lw_alice=0, lw_lo=0, symbol_rate=1e9,
                   pilot_db=10.0, pilot_frac=0.125)


@pytest.mark.parametrize("va", [TINY, 1e-320, 1e-310, 2.2250738585072009e-308])
def test_cpu_symbols_refuses_a_subnormal_modulation(va):
    # Regression: va = 5e-324 estimated sigma2 = -inf, t_chan = inf and t_hat = -1.1e159 (5 %
    # off: the squared amplitudes summed into S_aa were subnormal).
    with pytest.raises(ValueError, match=r"^va = 0\.0+\d+ is below the normal double range: "):
        _core.cpu_symbols(*SYMBOLS, va, **SYMBOL_LINK)


@pytest.mark.parametrize("va", [1e-300, 1e-200])
def test_cpu_symbols_residual_variance_past_an_overflowing_slope(va):
    # Regression: at a faint modulation under strong noise t_hat^2 overflows (t_hat near
    # 4e295) and sigma2 was -inf. The fit S_aa t_hat^2 = S_ai^2/S_aa does not depend on the
    # amplitude (the signal part of S_ai is below the last digit here), so sigma2 equals its
    # value at va = 1e-15, where t_hat^2 is finite.
    link = dict(SYMBOL_LINK, vel=1e297)
    got = _core.cpu_symbols(*SYMBOLS, va, **link).sigma2
    assert got == pytest.approx(_core.cpu_symbols(*SYMBOLS, 1e-15, **link).sigma2, rel=1e-13)


@pytest.mark.parametrize(("x", "tests", "psd"), [
    (1e154, 1e6, False), (1e154, 1e6, True), (BIGGEST, 1e6, False), (49.0, 1e-308, False),
    (49.0, TINY, True),
])
def test_dm_accept_past_the_overflow(x, tests, psd):
    # Regression: ln(2/eps) 2 x^2/tests overflowed and the width was inf.
    with mp.workdps(60):
        ln = mp.log(2 / mpf(1e-10))
        exact = mp.sqrt(ln * mpf(x) ** 2 / (2 * mpf(tests))) if psd else mp.sqrt(
            ln * 2 * mpf(x) ** 2 / mpf(tests))
    got = _core.dm_accept(x, tests, 1e-10, psd)
    assert got >= exact * (1 - mp.mpf(1e-14))
    assert got == pytest.approx(float(exact), rel=1e-14)


@pytest.mark.parametrize("n_key", [1e-308, TINY])
def test_dm_length_at_a_tiny_key_count(n_key):
    # Regression: log2(2/eps_bar)/n_key overflowed: aep = inf and raw = -inf, where both are
    # finite (raw near -1e8). aep is charged: never below the exact one.
    args = dict(CASES["dm_length"], n_key=n_key)
    _, raw, aep, price = _core.dm_length(**args)
    with mp.workdps(60):
        exact_aep = 2 * mp.log(7, 2) * mp.sqrt(mp.log(2 / mpf(1e-10), 2) / mpf(n_key))
        exact_raw = ((mpf(0.5) - exact_aep - mpf(price)) * mpf(n_key) - mpf(1e8)
                     - 2 * mp.log(1 / mpf(1e-10), 2))
    assert aep >= exact_aep * (1 - mp.mpf(1e-14))
    assert aep == pytest.approx(float(exact_aep), rel=1e-14)
    assert raw == pytest.approx(float(exact_raw), rel=1e-14)


@pytest.mark.parametrize("change", [
    dict(n_em=1e200), dict(n_em=1e308), dict(n_code=1e308), dict(n_samp=1e308),
    dict(n_code=BIGGEST), dict(t=1e-155), dict(t=1e-308), dict(t=TINY),
], ids=lambda c: "-".join(f"{k}={v:g}" for k, v in c.items()))
def test_dps_phase_past_the_overflow(change):
    # Regression: s3 (M1 + delta), 2 N_det ln(1/eps1) and kappa^2 overflowed and the phase-error
    # bound was inf, where Eq. (42) is finite. An upper bound: never below the exact one.
    args = dict(dps_args(), **change)
    got = _core.dps_phase(**args)
    want = phase_mp(args)
    assert math.isfinite(got)
    assert got >= want * (1 - 1e-13)
    assert got == pytest.approx(want, rel=1e-10)


@pytest.mark.parametrize("top", [1e308, BIGGEST])
def test_herm_residual_of_a_huge_entry(top):
    # Regression: the symmetrised reconstruction added two entries near 1e308 and the residual
    # was inf. The off-diagonal entry is below 1e-30 of the largest, so no rotation runs, V = I
    # and the reconstruction misses exactly the off-diagonal part, 0.5 in the real plane.
    assert _core.herm_residual([top, 0.5, 0.5, 1.0], [0.0, 0.1, -0.1, 0.0]) == (0.5, 0.0)


def width_mp(k, b, x):
    return mp.sqrt(k * b * b + 2 * b * x)


@pytest.mark.parametrize("x", [1e308, BIGGEST])
def test_pairing_intervals_at_the_largest_count(x):
    # Regression: 2 beta x overflowed: pairing_expect gave (0, inf) and pairing_observe (0, inf)
    # where both ends are near x. Correctly rounded ends: the width 7e154 is far below x's ulp.
    with mp.workdps(60):
        b, xm = mp.log(1 / mpf(1e-10)), mpf(x)
        expect = (xm - b / 2 - width_mp(mpf(0.25), b, xm), width_mp(1, b, xm) + xm + b)
        observe = (xm - width_mp(0, b, xm), width_mp(mpf(0.25), b, xm) + xm + b / 2)
    for got, want in ((_core.pairing_expect(x, 1e-10), expect),
                      (_core.pairing_observe(x, 1e-10), observe)):
        assert got == tuple(float(w) for w in want)


def test_pairing_drift_at_the_largest_rate():
    # Regression: span * drift overflowed and the phase was inf, where it is 5e304.
    phase, e_x = _core.pairing_drift(10**6, 1000, 1e308, 0.02)
    with mp.workdps(60):
        assert phase == pytest.approx(float(1000 * mpf(1e308) / 2 / 10**6), rel=1e-15)
    assert e_x == 0.5


@pytest.mark.parametrize("outcomes", [1e308, BIGGEST])
def test_ps_width_with_many_outcomes(outcomes):
    # Regression: ln(2 outcomes) overflowed and the half-width was inf. A half-width: never
    # below the exact one.
    with mp.workdps(60):
        exact = mp.sqrt((30 * mp.log(2) + mp.log(2 * mpf(outcomes))) / (2 * mpf(1e6)))
    got = _core.ps_width(1e6, outcomes, -30.0)
    assert got >= exact * (1 - mp.mpf(1e-15))
    assert got == pytest.approx(float(exact), rel=1e-15)


def test_rrdps_finite_runs_through_a_subnormal_split():
    # Regression: with s_x = inf the chain refused "s_x must be >= 0, got inf" at d = 1e-155,
    # where every piece is finite (eps2 = eps3 = 4.2e-312).
    length, secpar, tagged, faults, phase = _core.rrdps_finite(
        1e12, 1e9, 1e4, 32, 0.01, 4, 0.02, 1.1, 1e-155, 0.125)
    _, eps2, eps3, s_x, s_z = _core.rrdps_split(1e-155)
    assert secpar == _core.rrdps_secpar(1e-155, eps2, eps3, s_x, s_z)
    assert length == _core.rrdps_length(1e9, tagged, faults, phase, 0.02, 1.1, s_x, s_z) > 0


@pytest.mark.parametrize("n_z", [1e-308, TINY])
def test_sdp_sample_at_a_tiny_block(n_z):
    # Regression: ln(1/eps) 0.5/n_z overflowed and the observed-count bound was inf.
    with mp.workdps(60):
        exact = 100 + mp.sqrt(mp.log(1 / mpf(1e-10)) / 2 / mpf(n_z))
    got = _core.sdp_sample(100.0, n_z, 1e-10)
    assert got >= exact * (1 - mp.mpf(1e-15))
    assert got == pytest.approx(float(exact), rel=1e-15)


@pytest.mark.parametrize("m", [1e-308, TINY])
def test_sixstate_width_at_a_tiny_sample(m):
    # Regression: the quotient under the root overflowed and the width was inf.
    with mp.workdps(60):
        exact = mp.sqrt((2 * mp.log(1 + mpf(m)) + 2 * mp.log(1 / mpf(1e-10))) / mpf(m))
    got = _core.sixstate_width(m, 1e-10)
    assert got >= exact * (1 - mp.mpf(1e-15))
    assert got == pytest.approx(float(exact), rel=1e-15)


@pytest.mark.parametrize("n", [1e308, BIGGEST])
def test_sixstate_length_at_the_largest_block(n):
    # Regression: n log2(2/s) overflowed: delta = inf and the length 0, where the length is near
    # 6e307 bits. delta is charged: never below the exact one.
    args = dict(CASES["sixstate_length"], n=n)
    length, h_min, _, _, delta = _core.sixstate_length(**args)
    with mp.workdps(60):
        s = (mpf(1e-10) - mpf(1e-11)) / 3
        exact_delta = 7 * mp.sqrt(mpf(n) * mp.log(2 / s, 2)) + 2 * mp.log(1 / (2 * s), 2)
        leak = mpf(1.1) * mpf(n) * (-mpf(0.02) * mp.log(mpf(0.02), 2)
                                    - mpf(0.98) * mp.log(mpf(0.98), 2))
        exact_length = mp.floor(mpf(n) * mpf(h_min) - leak - exact_delta)
    assert delta >= exact_delta * (1 - mp.mpf(1e-15))
    assert delta == pytest.approx(float(exact_delta), rel=1e-15)
    assert length == pytest.approx(float(exact_length), rel=1e-14)


@pytest.mark.parametrize("ratio", [1e308, BIGGEST])
def test_tlo_estimate_flat_noise_at_the_largest_ratio(ratio):
    # Regression: xi_est overflowed (its exact value is beyond the double range) and xi_flat =
    # xi_est/ratio was -inf, where it is about -1/(eta t) = -3.33.
    with mp.workdps(60):
        r = mpf(ratio)
        exact = ((1 - r) / (mpf(0.6) * mpf(0.5)) + mpf(0.01)) / r
    assert _core.tlo_estimate(0.5, 0.01, 0.6, ratio)[2] == pytest.approx(float(exact), rel=1e-15)


@pytest.mark.parametrize(("x", "n"), [(5e307, 1e308), (1e308, BIGGEST), (500.0, BIGGEST)])
def test_mdi_deviate_at_counts_near_the_largest_double(x, n):
    # Regression: the Hoeffding width sqrt(n ln(1/eps)/2) was inf from n = 1e308 (the product
    # under the root overflowed); its exact value is near 1e155.
    eps = 1e-10
    lo, hi, branch = _core.mdi_deviate(x, n, eps)
    with mp.workdps(40):
        t = mp.log(1 / mp.mpf(eps))
        h = mp.sqrt(mp.mpf(n) * t / 2)
        if x - h <= 0:
            want = (h, h)
        else:
            want = (mp.sqrt(2 * mp.mpf(x) * (4 * t + mp.log(16))), mp.sqrt(2 * mp.mpf(x) * 1.5 * t))
    assert (lo, hi) == pytest.approx([float(w) for w in want], rel=1e-14)


def test_mdi_pairs_lower_bound_is_never_inf():
    # Regression: with one count near the top of the double range the candidates' products
    # overflowed and the lower bound came back inf. The bound grows as 59.4 counts[1] here
    # (5.94e306 at 1e305, ten times that at 1e306), so at 1e307 its exact value, 5.94e308, is
    # beyond the range and rounds down to the largest double; past that the overflowing
    # candidates are dropped, which leaves a smaller, still valid, bound.
    point = dict(CASES.get("mdi_pairs") or POINTS["mdi_pairs"])

    def at_count(value):
        counts = list(point["counts"])
        counts[1] = value
        return _core.mdi_pairs(**dict(point, counts=counts))

    assert at_count(1e306) == pytest.approx(10 * at_count(1e305), rel=1e-12)
    assert at_count(1e307) == BIGGEST
    for value in (1e308, BIGGEST):
        got = at_count(value)
        assert math.isfinite(got) and got >= 0


@pytest.mark.parametrize("nu1", [1e-300, 1e-310, 1e-320, TINY])
def test_decoy_bounds_at_a_vanishing_decoy(nu1):
    # Regression: from nu1 = 1e-320 the yield's quotient overflowed, so y1 came back inf (a lower
    # bound) and e1 = ... / y1 came back 0 (an upper bound; exact 0.00762). Now y1 rounds down to
    # the largest double where its exact value lies beyond, and e1 is not below its exact value.
    mu, nu2, q_mu, e_mu, q_nu1, e_nu1, q_nu2, e_nu2 = 0.5, 0.0, 1e-3, 0.02, 2.2e-4, 0.03, 1e-5, 0.5
    y1, e1, q1 = _core.decoy_bounds(mu, nu1, nu2, q_mu, e_mu, q_nu1, e_nu1, q_nu2, e_nu2)
    with mp.workdps(50):
        a, b, c = q_mu * mp.exp(mu), q_nu1 * mp.exp(nu1), q_nu2 * mp.exp(nu2)
        y0 = max(0, (nu1 * c - nu2 * b) / (mp.mpf(nu1) - nu2))
        y1_mp = mu * (b - c - (mp.mpf(nu1) ** 2 - nu2**2) / mu**2 * (a - y0)) / (
            (mu - mp.mpf(nu1) - nu2) * (mp.mpf(nu1) - nu2))
        e1_mp = (e_nu1 * b - e_nu2 * c) / ((mp.mpf(nu1) - nu2) * y1_mp)
    # y1 keeps the literal form's rounding (an ulp either way, and the digits a subnormal nu1
    # lacks) until it overflows.
    assert math.isfinite(y1) and mp.mpf(y1) <= y1_mp * (1 + mp.mpf(2) ** -50)
    assert y1 == pytest.approx(min(float(y1_mp), BIGGEST), rel=1e-12)
    assert mp.mpf(e1) >= e1_mp and e1 == pytest.approx(float(e1_mp), rel=1e-12)
    assert math.isfinite(q1) and q1 <= mp.exp(-mu) * mu * y1_mp


@pytest.mark.parametrize("t_hat", [1e155, 1e200, BIGGEST])
def test_cv_bounds_noise_bound_past_the_overflow_of_the_squared_slope(t_hat):
    # Regression: past t_lo = 1e154 the squared slope overflowed and the noise bound read 0 (and
    # then inf), where its exact value is a tiny positive number.
    sigma2, m, va, eps = 1.5, 1e6, 4.0, 1e-10
    t_lo, xi_hi = _core.cv_bounds(t_hat, sigma2, m, va, eps)
    z = mp.mpf(_core.z_pe(eps))
    with mp.workdps(60):
        t_exact = t_hat - z * mp.sqrt(mp.mpf(sigma2) / (va * m))
        xi_exact = (sigma2 - 1 + sigma2 * z * mp.sqrt(2 / mp.mpf(m))) / t_exact**2
    assert mp.mpf(t_lo) <= t_exact and t_lo == pytest.approx(float(t_exact), rel=1e-15)
    # Not below the exact bound, and within the numerator's certified error bound of it (or the
    # least subnormal).
    assert mp.mpf(xi_hi) >= xi_exact
    assert mp.mpf(xi_hi) <= max(xi_exact * (1 + mp.mpf(1e-10)), mp.mpf(TINY))
