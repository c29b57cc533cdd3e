// bind/decoy.cpp: the Python surface of decoy-state estimation.
#include <optional>
#include <string>
#include <tuple>

#include "../decoy.hpp"
#include "core.hpp"

namespace {

namespace doc {
// Only source None or "ideal" is accepted, and None is the default in the table's signature. The
// fallback (0.0, 0.5, 0.0) matches the zero-yield sentinel that decoy_ideal and decoy_gain use for
// their pairs.
constexpr const char* decoy_bounds =
    "Asymptotic vacuum+weak decoy bounds on the single-photon contribution.\n\n"
    "mu is the signal intensity and nu1 > nu2 >= 0 the decoys (nu1 + nu2 < mu), in mean photons\n"
    "per pulse; q_* and e_* are the measured gain and error rate at each intensity. For a vacuum\n"
    "decoy pass nu2 = 0, the vacuum gain as q_nu2 and e_nu2 = 0.5. e_mu is validated but not\n"
    "used. source is None or \"ideal\" (phase-randomised Poisson source); the other source models\n"
    "are refused. Returns (y1_lo, e1_hi, q1_lo): the single-photon yield lower bound, its error\n"
    "rate upper bound (at most 1/2) and the single-photon gain lower bound exp(-mu)*mu*y1_lo\n"
    "(Phys. Rev. A 72, 012326 (2005)); (0.0, 0.5, 0.0) when the yield bound is 0.";
// With eta = 0.01 and y0 = 1e-5, y1 = 0.01 + 1e-5 - 1e-7, about 0.0100099. The -eta*y0 term keeps
// a round where both a signal and a background click occur from being counted twice.
constexpr const char* decoy_ideal =
    "Infinite-decoy limit (y1, e1) of a channel of transmittance eta (detector included) with\n"
    "background yield y0 and misalignment error e_det: the ceiling on every finite-decoy bound.\n"
    "y1 = eta + y0 - eta*y0; (0.0, 0.5) when y1 is 0.";
// q has the same form as decoy_ideal's y1, with p in place of eta; at mu = 0.5 and eta = 0.01, p =
// 1 - exp(-0.005), about 0.004988.
constexpr const char* decoy_gain =
    "Gain and error rate (q_mu, e_mu) of a phase-randomised coherent state of mean photon number\n"
    "mu through a channel of transmittance eta, with background yield y0 and misalignment error\n"
    "e_det: q = p + y0 - p*y0 with p = 1 - exp(-eta*mu); (0.0, 0.5) when q is 0.";
// A loss of 0.2 dB/km over 50 km is 10 dB, a factor of 0.1, so eta_bob = 0.1 gives 0.01.
constexpr const char* decoy_eta =
    "Alice-to-Bob transmittance eta_bob * 10^(-alpha*length/10) of a fibre with loss alpha in\n"
    "dB/km and length in km, eta_bob being Bob's detection efficiency.";
// For a basis total of 1e6 detections and eps = 1e-10, ln(1/eps) is about 23.03 and the width is
// sqrt(5e5*23.03), about 3393 counts.
constexpr const char* decoy_counts =
    "Finite-key lower bounds (s0, s1) on the vacuum and single-photon detection counts of one\n"
    "basis.\n\n"
    "mu > nu1 > nu2 >= 0 as in decoy_bounds; probs = (p_mu, p_nu1, p_nu2) are the intensity\n"
    "probabilities and counts = (n_mu, n_nu1, n_nu2) the basis's detection counts per intensity,\n"
    "each a tuple of three floats; eps is the failure probability of this bound (eps_sec/21 in\n"
    "the BB84 finite-key chain, see bb84_eps). Eqs. (2) and (3) of Phys. Rev. A 89, 022307 (2014)\n"
    "with the Hoeffding width sqrt(n/2 ln(1/eps)) of the basis total; both bounds clamped at 0.";
// errors uses the same tuple layout as counts in decoy_counts, ordered by intensity (mu, nu1,
// nu2).
constexpr const char* decoy_errors =
    "Finite-key upper bound v1 on the single-photon detections of one basis that were bit\n"
    "errors.\n\n"
    "mu, nu1, nu2, probs and eps as in decoy_counts; errors = (m_mu, m_nu1, m_nu2) are the\n"
    "basis's bit-error counts per intensity. Eq. (4) of Phys. Rev. A 89, 022307 (2014); m_mu\n"
    "enters only through the basis total. Clamped at 0.";
}  // namespace doc

// The three functions that take source default it to None; counts and errors take the same leading
// intensity arguments as decoy_bounds.
const bind::Function functions[] = {
    bind::fn<decoy::bounds>(
        "decoy_bounds(mu, nu1, nu2, q_mu, e_mu, q_nu1, e_nu1, q_nu2, e_nu2, source=None)",
        doc::decoy_bounds),
    bind::fn<decoy::ideal>("decoy_ideal(eta, y0, e_det)", doc::decoy_ideal),
    bind::fn<decoy::gain>("decoy_gain(mu, eta, y0, e_det)", doc::decoy_gain),
    bind::fn<decoy::eta>("decoy_eta(alpha, length, eta_bob)", doc::decoy_eta),
    bind::fn<decoy::counts>(
        "decoy_counts(mu, nu1, nu2, probs, counts, eps, source=None)", doc::decoy_counts),
    bind::fn<decoy::errors>(
        "decoy_errors(mu, nu1, nu2, probs, errors, eps, source=None)", doc::decoy_errors),
};
const bind::Registrar reg{bind::table(functions)};

}  // namespace
