// bind/pairs.cpp: the pairs module's Python surface.
#include "../pairs.hpp"
#include "core.hpp"

namespace {

namespace doc {
constexpr const char* pair_gain =
    "Coincidence gain per pump pulse of an entangled-pair source seen by two threshold\n"
    "receivers.\n\n"
    "lam is the pair number per pump pulse per mode pair (thermal statistics, mean pair number\n"
    "2*lam), eta_a, eta_b the end-to-end efficiencies of the two arms and y0_a, y0_b the\n"
    "background click probabilities per pulse of each receiver as a whole.";
constexpr const char* pair_correlated =
    "Correlated coincidences per pump pulse: one emitted pair detected at both ends, without\n"
    "background, 2*eta_a*eta_b*lam*(lam + 1)/(a*b*c).";
constexpr const char* pair_error =
    "Coincidence error rate of an entangled-pair link.\n\n"
    "Uncorrelated coincidences err with probability 1/2, correlated ones with e_d; 0.5 when the\n"
    "gain is zero.";
constexpr const char* pair_rate =
    "Asymptotic BBM92 key rate in bits per pump pulse,\n"
    "gain*sift*(1 - h2(e_phase) - f_ec*h2(e_bit)), clamped at 0.\n\n"
    "Asymptotically the phase error equals the bit error, so the same value is usually passed\n"
    "twice.";
constexpr const char* pair_optimum =
    "Brightness lam in [1e-9, 10] that maximises the BBM92 rate of a pair link, as\n"
    "(lam, gain, error, rate).";
constexpr const char* pair_holevo =
    "Eve's Holevo information in bits per key round against a CHSH value s, tight against\n"
    "collective attacks: 1 for s <= 2, h2((1 + sqrt(s^2/4 - 1))/2) above. Not a key rate.";
constexpr const char* pair_chsh =
    "CHSH value 2*sqrt(2)*v of a singlet of visibility v at the optimal settings; a\n"
    "model-dependent diagnostic.";
constexpr const char* pair_secpar =
    "Security parameters (eps_pe, eps_pa, eps_ec, total) of an entanglement-based BBM92 run at\n"
    "key length ell, inverting pair_length; not clamped.";
constexpr const char* pair_length =
    "Finite-key length in bits of an entanglement-based BBM92 run with deterministic detection,\n"
    "floored and clamped at 0.\n\n"
    "m is the sifted block length in rounds, k of them spent on parameter estimation, nu the\n"
    "trade-off parameter, delta the tolerated error rate, cbar the overlap of Alice's two\n"
    "measurements, leak the error-correction syndrome length, t the hash length and eps_pa the\n"
    "privacy-amplification failure probability. A rate derived from it is per sifted round.";
constexpr const char* pair_finite =
    "Searched finite-key length of an entanglement-based BBM92 run at one security parameter,\n"
    "as (length, rate, k, nu, t), the rate per sifted round.\n\n"
    "detection is \"deterministic\" (both receivers always output a bit); \"coincidence\" is\n"
    "refused.";
}  // namespace doc

const bind::Function functions[] = {
    bind::fn<pairs::pair_gain>("pair_gain(lam, eta_a, eta_b, y0_a, y0_b)", doc::pair_gain),
    bind::fn<pairs::pair_correlated>("pair_correlated(lam, eta_a, eta_b)", doc::pair_correlated),
    bind::fn<pairs::pair_error>("pair_error(lam, eta_a, eta_b, y0_a, y0_b, e_d)", doc::pair_error),
    bind::fn<pairs::pair_rate>("pair_rate(gain, e_bit, e_phase, f_ec, sift)", doc::pair_rate),
    bind::fn<pairs::pair_optimum>(
        "pair_optimum(eta_a, eta_b, y0_a, y0_b, e_d, f_ec, sift)", doc::pair_optimum),
    bind::fn<pairs::pair_holevo>("pair_holevo(s)", doc::pair_holevo),
    bind::fn<pairs::pair_chsh>("pair_chsh(v)", doc::pair_chsh),
    bind::fn<pairs::pair_secpar>(
        "pair_secpar(m, k, nu, delta, cbar, leak, t, ell)", doc::pair_secpar),
    bind::fn<pairs::pair_length>(
        "pair_length(m, k, nu, delta, cbar, leak, t, eps_pa)", doc::pair_length),
    bind::fn<pairs::pair_finite>(
        "pair_finite(m, delta, f_ec, cbar, eps, detection)", doc::pair_finite),
};
const bind::Registrar reg{bind::table(functions)};

}  // namespace
