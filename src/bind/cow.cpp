// bind/cow.cpp: the Python surface of the four-sequence coherent-one-way protocol (COW'): the
// certified phase-error programme and its analytic finite-key chain, the sdp_* functions.
#include <vector>

#include "../cow.hpp"
#include "core.hpp"

namespace {
namespace doc {
constexpr const char* sdp_gram =
    "The Gram matrix of the four COW' sequences |0>|0>, |a>|a>, |0>|a>, |a>|0> at mean photon "
    "number `mu`, as a list of 16 floats row-major.";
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
constexpr const char* sdp_analytic =
    "The closed-form COW' phase-error bound on the gain record q0 (D_M0) and q1 (D_M1), "
    "Opt. Express 30, 23783 (2022), Eqs. (7) and (12). Raw: a value >= 1/2 means no key.";
constexpr const char* sdp_phase =
    "The certified COW' phase error: the worst case over every measurement that reproduces the "
    "eight monitoring gains, bounded by a linear-matrix-inequality programme whose returned "
    "point is certified by its slack eigenvalues. Returns (bound, gap, iterations), the gap in "
    "phase-error units; refuses records on which the bound proves nothing beyond the closed "
    "form.";
constexpr const char* sdp_eps =
    "The failure probability of each estimation: eps_sec / 10, one of the ten equal shares of "
    "eps_sec = 2*eps + eps_0 + 6*eps_1 + eps_2.";
constexpr const char* sdp_kato =
    "Kato's deviation in counts at its optimised coefficients, for `count` clicks among `k` "
    "rounds and failure probability `eps`; `upper` bounds the expected value from above.";
constexpr const char* sdp_interval =
    "The expected COW' phase-error rate bound on Kato intervals: q0 and q1 hold upper bounds at "
    "the decoy positions and observed gains at the bit positions, `lo` the lower bounds of the "
    "decoy gains at D_M0. Raw and uncapped.";
constexpr const char* sdp_sample =
    "The observed phase-error rate bound from the expected one: expect + sqrt(ln(1/eps) / (2 "
    "n_z)). Raw and uncapped.";
constexpr const char* sdp_length =
    "The composable COW' key length in bits over the whole block, floored and at least 0.";
constexpr const char* sdp_finite =
    "Refused: no finite key is computed on the certified phase error; use the analytic chain "
    "sdp_kato -> sdp_interval -> sdp_sample -> sdp_length.";
}  // namespace doc

// Python takes the intensity first, as every other sdp_* function does.
double sdp_analytic(double mu, std::vector<double> q0, std::vector<double> q1) {
    return cow::sdp_analytic(std::move(q0), std::move(q1), mu);
}

const bind::Function functions[] = {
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
const bind::Registrar reg{bind::table(functions)};
}  // namespace
