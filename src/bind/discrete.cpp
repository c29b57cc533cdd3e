// bind/discrete.cpp: the Python surface of the BB84 and polarisation closed forms.
#include "../discrete.hpp"
#include "core.hpp"

namespace {

namespace doc {
// The whole bracket is scaled by q_sift: with q_sift = 1/2, q1 = q_mu = 0.01 and e1 = e_mu = 0,
// the rate is 0.5*0.01 = 0.005.
constexpr const char* bb84_rate =
    "Asymptotic decoy-state BB84 key rate in bits per pulse, clamped at 0.\n\n"
    "q_sift is the sifting factor (1/2 for uniform basis choice, near 1 for biased choice), q_mu\n"
    "and e_mu the signal gain and error rate, q1 and e1 the decoy layer's worst-case\n"
    "single-photon gain and error rate (q1 <= q_mu), f_ec the error-correction inefficiency:\n"
    "q_sift*(q1*(1 - h2(e1)) - q_mu*f_ec*h2(e_mu)) (Phys. Rev. Lett. 94, 230504 (2005)).";
// The 21 shares match the 6*log2(21/eps_sec) term in bb84_length's formula; eps_sec = 1e-10 gives
// about 4.8e-12 per bound.
constexpr const char* bb84_eps =
    "Per-bound failure probability eps_sec/21 of the BB84 finite-key chain of Phys. Rev. A 89,\n"
    "022307 (2014): pass it as eps to decoy_counts and decoy_errors. bb84_phase and bb84_length\n"
    "take the composed eps_sec and divide internally.";
// The no-sample result of 0.5 is the top of the stated range [0, 1/2], so a missing sample is
// priced as a fully random phase.
constexpr const char* bb84_phase =
    "Phase-error rate of the key basis in [0, 1/2] from v1 single-photon bit errors among s1_test\n"
    "single-photon test-basis detections and s1_key single-photon key-basis detections, by\n"
    "sampling without replacement (Phys. Rev. A 89, 022307 (2014), Eq. (5)) at eps_sec/21.\n"
    "0.5 without a test or key sample. That equation passes through a Taylor approximation and\n"
    "is not a strict bound (arXiv:2502.10340v3); no correction is applied.";
// With eps_sec = 1e-10 and eps_cor = 1e-15, the two penalty terms are about 6*37.6 = 225.7 bits
// and 50.8 bits.
constexpr const char* bb84_length =
    "Finite-key BB84 length in whole bits, floored and clamped at 0 (Phys. Rev. A 89, 022307\n"
    "(2014), Eq. (1)).\n\n"
    "s0 and s1 are the vacuum and single-photon detection lower bounds of the key basis\n"
    "(decoy_counts), phi its phase-error rate (bb84_phase), n_key the sifted key-basis count and\n"
    "e_key its error rate, f_ec the error-correction inefficiency, eps_sec and eps_cor the\n"
    "secrecy and correctness parameters: s0 + s1*(1 - h2(phi)) - f_ec*n_key*h2(e_key)\n"
    "- 6*log2(21/eps_sec) - log2(2/eps_cor). The phase-error caveat of bb84_phase applies.";
// sigma = 0.1 rad with no delay gives exp(-0.02), about 0.980.
constexpr const char* pol_contrast =
    "Polarisation contrast exp(-2*sigma^2 - (dgd/width)^2/8) after a Jones rotation of rms angle\n"
    "sigma (radians, real-space, linear axes only) and a mean differential group delay dgd (s)\n"
    "against a pulse of rms width width (s). With width = 0 the delay term is absent and dgd\n"
    "must be 0.";
// x = 1 gives 1 - exp(-1), about 0.632. The stated 1.0 at zero drift is the x -> 0 limit of a
// ratio that would otherwise be 0/0.
constexpr const char* pol_walk =
    "Time-averaged contrast (1 - exp(-x))/x, x = 2*rate^2*interval, of a free-running frame\n"
    "diffusing at rate (rad/sqrt(s)) last aligned interval seconds ago; exactly 1.0 at zero\n"
    "drift. For an actively tracked receiver use pol_contrast at its residual misalignment.";
// A misalignment of 0.01 seen through contrast 0.98 gives (1 - 0.98*0.98)/2, about 0.0198, not
// 0.01 plus the contrast's own error of 0.01.
constexpr const char* pol_error =
    "Wrong-detector probability (1 - (1 - 2*misalign)*contrast)/2 of a misalignment error\n"
    "misalign seen through a further contrast; misalign itself when contrast is 1. Contrasts\n"
    "multiply, error rates do not.";
}  // namespace doc

// No entry here has a default argument, unlike the decoy, cow and dmcs tables.
const bind::Function functions[] = {
    bind::fn<discrete::bb84_rate>("bb84_rate(q_sift, q_mu, e_mu, q1, e1, f_ec)", doc::bb84_rate),
    bind::fn<discrete::bb84_eps>("bb84_eps(eps_sec)", doc::bb84_eps),
    bind::fn<discrete::bb84_phase>("bb84_phase(v1, s1_test, s1_key, eps_sec)", doc::bb84_phase),
    bind::fn<discrete::bb84_length>(
        "bb84_length(s0, s1, phi, n_key, e_key, f_ec, eps_sec, eps_cor)", doc::bb84_length),
    bind::fn<discrete::pol_contrast>("pol_contrast(sigma, dgd, width)", doc::pol_contrast),
    bind::fn<discrete::pol_walk>("pol_walk(rate, interval)", doc::pol_walk),
    bind::fn<discrete::pol_error>("pol_error(misalign, contrast)", doc::pol_error),
};
// Builds the registrar from this file's own table, as the other bind files do.
const bind::Registrar reg{bind::table(functions)};

}  // namespace
