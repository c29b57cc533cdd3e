// bind/mdi.cpp: the mdi module's Python surface (measurement-device-independent BB84).
#include "../mdi.hpp"
#include "core.hpp"

namespace {
namespace doc {
// ---- forward models, closed-form bounds, rate
constexpr const char* mdi_yield =
    "Forward model: yield Y11 and error rate e11 of single-photon pairs at a linear-optics "
    "relay with four threshold detectors.\n\n"
    "eta_a, eta_b are the arms' overall transmittances in (0, 1], dark the dark-count "
    "probability per detector and gate, e_d the misalignment error. Returns (Y11, e11), e11 "
    "capped at 0.5; with dark = 0, Y11 = eta_a*eta_b/2 and e11 = e_d. After Xu et al., New J. "
    "Phys. 15, 113007 (2013). Feeds mdi_gain.";
constexpr const char* mdi_rect =
    "Forward model: gain Q and error rate E per pulse pair in the rectilinear (key) basis, for "
    "phase-randomised coherent pulses of mean photon numbers mu_a, mu_b.\n\n"
    "The two polarisations are separated, not interfered; interference enters only through the "
    "dark-count term. Returns (Q, E) with Q <= 1 and E <= 0.5; (0, 0.5) when nothing clicks. "
    "After Ma and Razavi, Phys. Rev. A 86, 062319 (2012). Feeds mdi_y11 and mdi_rate.";
constexpr const char* mdi_diag =
    "Forward model: gain Q and error rate E per pulse pair in the diagonal (test) basis.\n\n"
    "Arguments as for mdi_rect. Two-photon interference of weak coherent pulses puts E near "
    "1/4 + e_d/2 at weak signal: a diagonal error rate near 25% is the protocol working. "
    "Returns (Q, E) with Q <= 1 and E in [0, 0.5]. After Ma and Razavi, Phys. Rev. A 86, 062319 "
    "(2012). Feeds mdi_e11.";
constexpr const char* mdi_y11 =
    "Security bound: a lower bound on the single-photon-pair yield Y11 from the gains of one "
    "basis.\n\n"
    "a and b are Alice's and Bob's intensity sets [signal, decoy, vacuum]; q is the 3x3 grid of "
    "gains, row-major with Alice's intensity as the row. Seven cells are read; the orientation "
    "that squares the side with the larger ratio (signal + vacuum)/(decoy + vacuum) is taken. "
    "Returns a value >= 0 (infeasible data read 0). After Xu et al., New J. Phys. 15, 113007 "
    "(2013), Table 2. Feeds mdi_e11 and mdi_gain; mdi_program tightens it.";
constexpr const char* mdi_e11 =
    "Security bound: an upper bound on the single-photon-pair error rate e11 from four products "
    "Q*E of one basis.\n\n"
    "nu_a, om_a are Alice's decoy and vacuum intensities, nu_b, om_b Bob's; qe_dd, qe_vv, qe_dv, "
    "qe_vd the products at (decoy, decoy), (vacuum, vacuum), (decoy_a, vacuum_b) and (vacuum_a, "
    "decoy_b); y11 a lower bound on Y11 in the same basis (mdi_y11). Returns a value in "
    "[0, 0.5]; data that admit no bound read 0.5, never 0. After Xu et al., New J. Phys. 15, "
    "113007 (2013), Table 2.";
constexpr const char* mdi_gain =
    "Forward model: single-photon-pair gain per pulse pair, exp(-mu_a - mu_b)*mu_a*mu_b*"
    "yield_11.\n\n"
    "yield_11 is a single-photon-pair yield (mdi_yield, or the bound of mdi_y11 for a secure "
    "rate). Feeds mdi_rate as q11.";
constexpr const char* mdi_rate =
    "Asymptotic secret key in bits per pulse pair, q11*(1 - h2(e11_x)) - f_ec*q_z*h2(e_z), "
    "clamped at 0.\n\n"
    "q11 is the key-basis single-photon-pair gain (mdi_gain), e11_x the test-basis single-photon-"
    "pair error rate standing in for the phase error (mdi_e11), q_z and e_z the key basis's gain "
    "and error rate at signal intensities, f_ec the error-correction inefficiency (>= 1). No "
    "sifting factor is applied. Xu et al., New J. Phys. 15, 113007 (2013), Eq. (1), after Lo, "
    "Curty and Qi, Phys. Rev. Lett. 108, 130503 (2012).";
// ---- finite-key chain
constexpr const char* mdi_deviate =
    "Chernoff deviations of an observed count: (delta_lo, delta_hi, branch).\n\n"
    "x successes were observed among n Bernoulli trials; with probability at least 1 - eps the "
    "expectation lies in [x - delta_hi, x + delta_lo]. branch 1 is the fully multiplicative "
    "form; higher branches fall back to the Hoeffding width sqrt(n/2*ln(1/eps)) on one or both "
    "sides where the counts are too few (6: both). After Curty et al., Nat. Commun. 5, 3732 "
    "(2014), Methods.";
constexpr const char* mdi_pairs =
    "Finite-key security bound: a lower bound on the announcements in which both senders "
    "emitted one photon.\n\n"
    "a, b are the intensity sets; probs the 3x3 grid of joint setting probabilities of one basis "
    "(summing to at most 1); counts the 3x3 grid of announcements of one Bell state in that "
    "basis; eps the failure probability of each bound (mdi_eps). The best of nine decoy "
    "eliminations, every count moved against the bound by its Chernoff deviation. Run on the "
    "test basis, it feeds mdi_phase as nbar. After Curty et al., Nat. Commun. 5, 3732 (2014).";
constexpr const char* mdi_faults =
    "Finite-key security bound: an upper bound on the single-photon-pair announcements whose "
    "sifted bits differ.\n\n"
    "Arguments as for mdi_pairs, with errors the 3x3 grid of error announcements of the test "
    "basis. The least of nine decoy eliminations, every count moved against the bound. Feeds "
    "mdi_phase as efault. After Curty et al., Nat. Commun. 5, 3732 (2014).";
constexpr const char* mdi_vacuum =
    "Finite-key security bound: a lower bound n0 on the code-string bits where Alice emitted "
    "vacuum, in whole bits.\n\n"
    "Arguments as for mdi_pairs on the key basis; n_key is the code-string length drawn from "
    "the (signal, signal) announcements counts[0]. Random sampling without replacement moves "
    "the bound from the announcements to the code string. Feeds mdi_length. After Curty et al., "
    "Nat. Commun. 5, 3732 (2014).";
constexpr const char* mdi_single =
    "Finite-key security bound: a lower bound n1 on the code-string bits where both senders "
    "emitted one photon, in whole bits.\n\n"
    "Arguments as for mdi_vacuum. The single-photon-pair announcements of mdi_pairs are shared "
    "out to the (signal, signal) setting and sampled into the code string. Feeds mdi_phase and "
    "mdi_length. After Curty et al., Nat. Commun. 5, 3732 (2014).";
constexpr const char* mdi_phase =
    "Finite-key security bound: an upper bound on the phase error rate of the single-photon-pair "
    "code bits, in [0, 0.5].\n\n"
    "n1 from mdi_single, nbar from mdi_pairs and efault from mdi_faults (both on the test "
    "basis), eps the per-bound failure probability. A vanishing sample gives 0.5. Feeds "
    "mdi_length. After Curty et al., Nat. Commun. 5, 3732 (2014).";
constexpr const char* mdi_eps =
    "The failure probability of every single bound of the finite-key chain: eps_sec/266, an "
    "equal share of the secrecy parameter of one announced Bell state.\n\n"
    "After Curty et al., Nat. Commun. 5, 3732 (2014).";
constexpr const char* mdi_length =
    "Finite key length in whole bits for one announced Bell state, clamped at 0.\n\n"
    "n0 (mdi_vacuum) + n1*(1 - h2(phi)) (mdi_single, mdi_phase) - f_ec*n_key*h2(e_key) - "
    "log2(8/eps_cor) - 2*log2(2/eps'^2) - 2*log2(1/(2*eps')), eps' = eps_sec/266. The total key "
    "sums the lengths over the announced Bell states. After Curty et al., Nat. Commun. 5, 3732 "
    "(2014).";
// ---- linear-programme bounds
constexpr const char* mdi_program =
    "Security bound: a lower bound on Y11 from all nine cells by linear programme, tighter "
    "than mdi_y11.\n\n"
    "Arguments as for mdi_y11. cut truncates the photon pairs at n + m <= cut, with a bounded "
    "tail per cell for the rest; reltol is the solver's gap as a fraction of the closed form. "
    "Returns (bound, plain, gap, iters): plain is mdi_y11 on the same cells, which the bound "
    "must beat or the call raises; gap and iters are solver diagnostics. The bound is the dual "
    "value certified by lp_dual, lowered by a margin for rounding. No case split is made since "
    "the assembly is symmetric in a and b.";
constexpr const char* mdi_disturb =
    "Security bound: an upper bound on e11 from all nine cells of the Q*E grid by a linear "
    "programme over the products e_nm*Y_nm, tighter than mdi_e11.\n\n"
    "y11 is a lower bound on Y11 in the same basis (the bound of mdi_program). The sign is "
    "arranged here, not in the solver: the solver bounds a minimum from below, so the maximum of "
    "e11*Y11 is the negated minimum of its negative, and the reverse would be insecure; a "
    "numerator <= 0 is refused, never clamped. Returns (bound, plain, gap, iters) with bound <= "
    "0.5 and plain = mdi_e11 at the same y11, which the bound must beat.";
}  // namespace doc

const bind::Function functions[] = {
    bind::fn<mdi::mdi_yield>("mdi_yield(eta_a, eta_b, dark, e_d)", doc::mdi_yield),
    bind::fn<mdi::mdi_rect>("mdi_rect(mu_a, mu_b, eta_a, eta_b, dark, e_d)", doc::mdi_rect),
    bind::fn<mdi::mdi_diag>("mdi_diag(mu_a, mu_b, eta_a, eta_b, dark, e_d)", doc::mdi_diag),
    bind::fn<mdi::mdi_y11>("mdi_y11(a, b, q)", doc::mdi_y11),
    bind::fn<mdi::mdi_e11>(
        "mdi_e11(nu_a, om_a, nu_b, om_b, qe_dd, qe_vv, qe_dv, qe_vd, y11)", doc::mdi_e11),
    bind::fn<mdi::mdi_gain>("mdi_gain(yield_11, mu_a, mu_b)", doc::mdi_gain),
    bind::fn<mdi::mdi_rate>("mdi_rate(q11, e11_x, q_z, e_z, f_ec)", doc::mdi_rate),
    bind::fn<mdi::mdi_deviate>("mdi_deviate(x, n, eps)", doc::mdi_deviate),
    bind::fn<mdi::mdi_pairs>("mdi_pairs(a, b, probs, counts, eps)", doc::mdi_pairs),
    bind::fn<mdi::mdi_faults>("mdi_faults(a, b, probs, errors, eps)", doc::mdi_faults),
    bind::fn<mdi::mdi_vacuum>("mdi_vacuum(a, b, probs, counts, n_key, eps)", doc::mdi_vacuum),
    bind::fn<mdi::mdi_single>("mdi_single(a, b, probs, counts, n_key, eps)", doc::mdi_single),
    bind::fn<mdi::mdi_phase>("mdi_phase(n1, nbar, efault, eps)", doc::mdi_phase),
    bind::fn<mdi::mdi_eps>("mdi_eps(eps_sec)", doc::mdi_eps),
    bind::fn<mdi::mdi_length>(
        "mdi_length(n0, n1, phi, n_key, e_key, f_ec, eps_sec, eps_cor)", doc::mdi_length),
    bind::fn<mdi::mdi_program>("mdi_program(a, b, gains, cut=..., reltol=1e-6)", doc::mdi_program,
                          bind::real("mdi_program(a, b, gains, cut=10, reltol=1e-6)")),
    bind::fn<mdi::mdi_disturb>("mdi_disturb(a, b, errors, y11, cut=..., reltol=1e-6)",
                          doc::mdi_disturb,
                          bind::real("mdi_disturb(a, b, errors, y11, cut=10, reltol=1e-6)")),
};
const bind::Registrar reg{bind::table(functions)};
}  // namespace
