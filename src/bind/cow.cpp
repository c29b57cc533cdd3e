// bind/cow.cpp: the Python surface of the coherent-one-way protocols: the four-sequence COW'
// certified phase-error programme and its analytic finite-key chain (sdp_*), and the
// three-sequence protocol's closed forms (cow_*).
#include <vector>

#include "../cow.hpp"
#include "core.hpp"

namespace {
namespace doc {
// Sixteen values in the order of the four sequences listed, so entry (i, j) sits at index 4*i + j;
// the overlap of |0>|0> with |a>|0> is at index 3.
constexpr const char* sdp_gram =
    "The Gram matrix of the four COW' sequences |0>|0>, |a>|a>, |0>|a>, |a>|0> at mean photon "
    "number `mu`, as a list of 16 floats row-major.";
// Takes the same four arguments as sdp_honest and sdp_data in the table, so all three describe one
// honest channel when called with the same values.
constexpr const char* sdp_gains =
    "The honest monitoring gains (q0, q1) at D_M0 and D_M1 for the four sequences, with a "
    "fraction `t_b` of Bob's light sent to the data line, transmittance `eta` and dark-count "
    "probability `dark` per detector.";
constexpr const char* sdp_honest =
    "The phase error rate that the honest channel's own click operators give: the reference "
    "value for the certified bound of sdp_phase. Raw, not clamped.";
constexpr const char* sdp_data =
    "The honest data-line gain and bit error rate (gain, qber); (0.0, 0.5) when no bit "
    "registers.";
// The text follows the wrapper's Python order (mu, q0, q1), not the order cow::sdp_analytic itself
// takes.
constexpr const char* sdp_analytic =
    "The closed-form COW' phase-error bound on the gain record q0 (D_M0) and q1 (D_M1), "
    "Opt. Express 30, 23783 (2022), Eqs. (7) and (12). Raw: a value >= 1/2 means no key.";
// The signature defaults reltol to 1e-9. The gap comes back in phase-error units, the same units
// as the bound, so the two can be compared or added directly.
constexpr const char* sdp_phase =
    "The certified COW' phase error: the worst case over every measurement that reproduces the "
    "eight monitoring gains, bounded by a linear-matrix-inequality programme whose returned "
    "point is certified by its slack eigenvalues. Returns (bound, gap, iterations), the gap in "
    "phase-error units; refuses records on which the bound proves nothing beyond the closed "
    "form.";
// The weights 2 + 1 + 6 + 1 sum to 10, so ten shares of eps_sec/10 add back to eps_sec; eps_sec =
// 1e-9 gives 1e-10 per estimation.
constexpr const char* sdp_eps =
    "The failure probability of each estimation: eps_sec / 10, one of the ten equal shares of "
    "eps_sec = 2*eps + eps_0 + 6*eps_1 + eps_2.";
// By the sdp_eps text, each estimation spends one share, so eps here is a value such as sdp_eps
// returns, not the composed eps_sec.
constexpr const char* sdp_kato =
    "Kato's deviation in counts at its optimised coefficients, for `count` clicks among `k` "
    "rounds and failure probability `eps`; `upper` bounds the expected value from above.";
constexpr const char* sdp_interval =
    "The expected COW' phase-error rate bound on Kato intervals: q0 and q1 hold upper bounds at "
    "the decoy positions and observed gains at the bit positions, `lo` the lower bounds of the "
    "decoy gains at D_M0. Raw and uncapped.";
// With eps = 1e-10 and n_z = 1e6, ln(1e10) is about 23.03 and the added width is sqrt(23.03/2e6),
// about 0.0034.
constexpr const char* sdp_sample =
    "The observed phase-error rate bound from the expected one: expect + sqrt(ln(1/eps) / (2 "
    "n_z)). Raw and uncapped.";
constexpr const char* sdp_length =
    "The composable COW' key length in bits over the whole block, floored and at least 0.";
constexpr const char* sdp_finite =
    "Refused: no finite key is computed on the certified phase error; use the analytic chain "
    "sdp_kato -> sdp_interval -> sdp_sample -> sdp_length.";
// At e_phase = 0.5, h2 is 1 and the bracket reduces to -f_ec*h2(e_bit). That is never positive for
// f_ec >= 0, so the clamp returns 0 whatever q_z is.
constexpr const char* cow_rate =
    "Asymptotic coherent-one-way key rate in bits per pulse, clamped at 0: q_z*(1 - h2(e_phase)\n"
    "- f_ec*h2(e_bit)). q_z is the data-line gain, e_bit its error rate and e_phase an upper\n"
    "bound on the phase error supplied by the caller, not a monitoring-line visibility.";
// For f_dec = 0.1, t = 0.1 and mu = 0.5 it gives 0.9*(1 - exp(-0.05)), about 0.044.
constexpr const char* cow_ceiling =
    "Probability (1 - f_dec)*(1 - exp(-t*mu)) that Alice sends a bit sequence and Bob clicks: a\n"
    "ceiling on any coherent-one-way rate per pulse, not a rate. f_dec is the decoy-sequence\n"
    "fraction, t the transmittance and mu the pulse intensity.";
constexpr const char* cow_visibility =
    "Monitoring-line visibility (p_m0 - p_m1)/(p_m0 + p_m1) from the click probabilities of the\n"
    "constructive and destructive ports, not clamped. A diagnostic only: visibility 1 is\n"
    "consistent with a full zero-error attack.";
// For mu = 0.5 at 20 dB the residual is 0.5*0.01 = 0.005; that value is what cow_data takes as
// mu_res.
constexpr const char* cow_residual =
    "Mean photon number mu*10^(-ext_db/10) left in the nominally empty slot by an intensity\n"
    "modulator of extinction ext_db (dB); mu is the on-slot intensity.";
// Its no-click result (0.0, 0.0) differs from sdp_data's (0.0, 0.5), so code handling both must
// not assume a single sentinel.
constexpr const char* cow_data =
    "Data line (gain, e_bit) once the nominally empty slot carries mu_res photons through\n"
    "transmittance t. q_sig and e_sig are the signal gain (dark counts included) and error rate;\n"
    "a double click gets a random bit, a residual-only click is always wrong. e_bit is at most\n"
    "1/2; (0.0, 0.0) without any click.";
// At 10 dB and f_dec = 0 the share is 1/(0.1 + 1), about 0.909; with contrast 0.98, certified is
// about 0.891.
constexpr const char* cow_monitor =
    "Monitoring coverage (covered, certified): the share (1 + f_dec)/((1 - f_dec)*10^(-ext_db/10)\n"
    "+ (1 + f_dec)) of emitted photons the coherence check constrains at extinction ext_db (dB)\n"
    "and decoy fraction f_dec, 1 at perfect extinction, and certified = contrast*covered.\n"
    "Neither feeds cow_rate.";
constexpr const char* cow_finite =
    "Finite-key coherent-one-way: refused (NotImplementedError) for every valid n_total; the\n"
    "text says why and points to sdp_interval, sdp_sample and sdp_length.";
}  // namespace doc

// Python takes the intensity first, as every other sdp_* function does.
double sdp_analytic(double mu, std::vector<double> q0, std::vector<double> q1) {
    // cow::sdp_analytic takes q0 and q1 before mu. Both vectors are by-value parameters that are
    // used nowhere after this call, so they are moved into it.
    return cow::sdp_analytic(std::move(q0), std::move(q1), mu);
}

// Each entry pairs a function with its signature string and its text. The sdp_analytic entry names
// the local wrapper rather than cow::sdp_analytic, which keeps the mu-first signature string true.
const bind::Function functions[] = {
    bind::fn<cow::cow_rate>("cow_rate(q_z, e_bit, e_phase, f_ec)", doc::cow_rate),
    bind::fn<cow::cow_ceiling>("cow_ceiling(f_dec, t, mu)", doc::cow_ceiling),
    bind::fn<cow::cow_visibility>("cow_visibility(p_m0, p_m1)", doc::cow_visibility),
    bind::fn<cow::cow_residual>("cow_residual(mu, ext_db)", doc::cow_residual),
    bind::fn<cow::cow_data>("cow_data(q_sig, e_sig, mu_res, t)", doc::cow_data),
    bind::fn<cow::cow_monitor>("cow_monitor(contrast, ext_db, f_dec)", doc::cow_monitor),
    bind::fn<cow::cow_finite>("cow_finite(n_total)", doc::cow_finite),
    bind::fn<cow::sdp_gram>("sdp_gram(mu)", doc::sdp_gram),
    bind::fn<cow::sdp_gains>("sdp_gains(mu, t_b, eta, dark)", doc::sdp_gains),
    bind::fn<cow::sdp_honest>("sdp_honest(mu, t_b, eta, dark)", doc::sdp_honest),
    bind::fn<cow::sdp_data>("sdp_data(mu, t_b, eta, dark)", doc::sdp_data),
    bind::fn<sdp_analytic>("sdp_analytic(mu, q0, q1)", doc::sdp_analytic),
    bind::fn<cow::sdp_phase>("sdp_phase(mu, q0, q1, reltol=1e-9)", doc::sdp_phase),
    bind::fn<cow::sdp_eps>("sdp_eps(eps_sec)", doc::sdp_eps),
    bind::fn<cow::sdp_kato>("sdp_kato(k, count, eps, upper)", doc::sdp_kato),
    bind::fn<cow::sdp_interval>("sdp_interval(mu, q0, q1, lo)", doc::sdp_interval),
    bind::fn<cow::sdp_sample>("sdp_sample(expect, n_z, eps)", doc::sdp_sample),
    bind::fn<cow::sdp_length>("sdp_length(n_z, e_z, phase, f_ec, eps_sec, eps_cor)",
                              doc::sdp_length),
    bind::fn<cow::sdp_finite>("sdp_finite(rounds)", doc::sdp_finite),
};
// As a namespace-scope object, reg is built during dynamic initialisation of this file, and the
// language leaves its order relative to the other files' registrars unspecified. The anonymous
// namespace keeps functions and reg from clashing with the same names in the other bind files.
const bind::Registrar reg{bind::table(functions)};
}  // namespace
