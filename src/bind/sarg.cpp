// bind/sarg.cpp: the Python surface of SARG04.
#include "../sarg.hpp"
#include "core.hpp"

namespace {

namespace doc {
constexpr const char* sarg_sift =
    "Probability that a fired detector gives a conclusive SARG04 outcome, 1/4 + e_det/2, e_det\n"
    "being the misalignment sin^2(theta) (Phys. Rev. A 73, 012337 (2006), Eq. (40)).";
constexpr const char* sarg_yield =
    "Conclusive yield and error (Y_n, e_n) of an n-photon emission through a channel of\n"
    "transmittance eta with background dark per pulse and misalignment e_det (Phys. Rev. A 73,\n"
    "012337 (2006), Eqs. (40) and (41)); (0.0, 0.5) when the yield is 0.";
constexpr const char* sarg_gain =
    "Conclusive gain and error (Q_mu, E_mu) of a phase-randomised coherent pulse of mean mu\n"
    "through a channel of transmittance eta with background dark per pulse and misalignment e_det\n"
    "(Phys. Rev. A 73, 012337 (2006), Eqs. (42) and (43)); (0.0, 0.5) when the gain is 0.";
constexpr const char* sarg_cost =
    "(H(Z1|X1), e_p1): the single-photon cost in bits charged by sarg_rate and sarg_length at\n"
    "bit error e1, and the single-photon phase error min(1.5 e1, 1/2). The cost is one full bit\n"
    "from e1 = 1/3 on, where the single-photon term certifies nothing.";
constexpr const char* sarg_phase =
    "Two-photon phase error at two-photon bit error e2 (Phys. Rev. A 73, 012337 (2006), Eq. (10)\n"
    "at a = 0), in [0, 1/2]: sin^2(pi/8) at e2 = 0, rising to 1/2 at e2 = 1/6 and held there.";
constexpr const char* sarg_domain =
    "(live1, live2, e1_dead, e2_dead): whether the single- and two-photon terms of the rate still\n"
    "certify key at e1 and e2 (e1 < 1/3, e2 < 1/6), and the two cutoffs.";
constexpr const char* sarg_rate =
    "Asymptotic SARG04 decoy-state rate in bits per emitted pulse (Phys. Rev. A 73, 012337 (2006),\n"
    "Eq. (39)): q1 (1 - H(Z1|X1)) + q2 (1 - h2(e_p2)) - f_ec q_mu h2(e_mu), clamped at 0. The\n"
    "gains are conclusive gains (no sifting factor); q1 + q2 must not exceed q_mu.";
constexpr const char* sarg_limit =
    "Tolerable bit error of SARG04 one-photon (photons = 1) or two-photon (photons = 2) signals,\n"
    "by bisection: about 9.69% and 2.71% (Phys. Rev. A 73, 010302(R) (2006)).";
constexpr const char* sarg_ceiling =
    "Upper bound in bits per pulse on SARG04 without decoy states under incoherent\n"
    "photon-number-splitting attacks, (eta/4)(1 - I_S(1))(mu t - mu^3/12), clamped at 0 (Phys.\n"
    "Rev. A 72, 032301 (2005), Eq. (106)); t is the channel transmittance, eta Bob's efficiency.\n"
    "Not a security bound.";
constexpr const char* sarg_eps =
    "The failure probability eps_sec/18 of each estimate of the one-decoy finite-key chain; pass\n"
    "it to sarg_counts and sarg_errors.";
constexpr const char* sarg_counts =
    "One-decoy bounds (s0_lo, s1_lo, s0_hi) on the vacuum and single-photon detection counts of\n"
    "one basis (Appl. Phys. Lett. 112, 171104 (2018), Eqs. (A14) to (A19)).\n\n"
    "mu > nu > 0 are the intensities, probs = (p_mu, p_nu) their probabilities (p_mu + p_nu <= 1),\n"
    "counts = (n_mu, n_nu) the detections and errors = (m_mu, m_nu) the bit errors per intensity,\n"
    "each a tuple of two floats; eps is the failure probability of each estimate (sarg_eps).\n"
    "s0_lo and s1_lo are clamped at 0; s0_hi is the vacuum ceiling used by s1_lo.";
constexpr const char* sarg_errors =
    "One-decoy upper bound v1_hi on the single-photon detections of one basis that were bit\n"
    "errors (Appl. Phys. Lett. 112, 171104 (2018), Eq. (A22)); arguments as in sarg_counts.\n"
    "Clamped at 0.";
constexpr const char* sarg_length =
    "SARG04 finite key length in whole bits (Commun. Theor. Phys. 76, 065101 (2024), Eq. (5)),\n"
    "floored and clamped at 0.\n\n"
    "s0 and s1 are the vacuum and single-photon conclusive counts and v1 the single-photon bit\n"
    "errors of the key basis (sarg_counts, sarg_errors), n_key its conclusive count with error\n"
    "rate e_key; eps_sec and eps_cor are the overall secrecy and correctness parameters.\n"
    "l = s0 + s1 (1 - H(Z1|X1)) - f_ec n_key h2(e_key) - log2(2/eps_cor) - 6 log2(18/eps_sec).";
constexpr const char* sarg_finite =
    "Refused: a SARG04 key length needs the detection and error counts, not a block size. Use\n"
    "sarg_eps, sarg_counts, sarg_errors and sarg_length, or sarg_rate.";
}  // namespace doc

const bind::Function functions[] = {
    bind::fn<sarg::sift>("sarg_sift(e_det)", doc::sarg_sift),
    bind::fn<sarg::yield>("sarg_yield(eta, dark, e_det, n)", doc::sarg_yield),
    bind::fn<sarg::gain>("sarg_gain(mu, eta, dark, e_det)", doc::sarg_gain),
    bind::fn<sarg::cost>("sarg_cost(e1)", doc::sarg_cost),
    bind::fn<sarg::phase>("sarg_phase(e2)", doc::sarg_phase),
    bind::fn<sarg::domain>("sarg_domain(e1, e2)", doc::sarg_domain),
    bind::fn<sarg::rate>("sarg_rate(q_mu, e_mu, q1, e1, q2, e2, f_ec)", doc::sarg_rate),
    bind::fn<sarg::limit>("sarg_limit(photons)", doc::sarg_limit),
    bind::fn<sarg::ceiling>("sarg_ceiling(mu, t, eta)", doc::sarg_ceiling),
    bind::fn<sarg::eps_share>("sarg_eps(eps_sec)", doc::sarg_eps),
    bind::fn<sarg::counts>("sarg_counts(mu, nu, probs, counts, errors, eps)", doc::sarg_counts),
    bind::fn<sarg::errors>("sarg_errors(mu, nu, probs, errors, eps)", doc::sarg_errors),
    bind::fn<sarg::length>(
        "sarg_length(s0, s1, v1, n_key, e_key, f_ec, eps_sec, eps_cor)", doc::sarg_length),
    bind::fn<sarg::finite>("sarg_finite(n_total)", doc::sarg_finite),
};
const bind::Registrar reg{bind::table(functions)};

}  // namespace
