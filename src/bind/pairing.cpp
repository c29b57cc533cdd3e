// bind/pairing.cpp: the pairing module's Python surface.
#include "../pairing.hpp"
#include "core.hpp"

namespace {

namespace doc {
constexpr const char* pairing_click =
    "Round-average announcement probability of a mode-pairing station.\n\n"
    "eta_s is the transmittance of one arm to the station (detector efficiency included), mu\n"
    "the signal intensity and dark one detector's dark-click probability per gate.";
constexpr const char* pairing_pairs =
    "Expected pairs per round of the pairing rule, [1/(p*q) + 1/p]^-1 with\n"
    "q = 1 - (1 - p)^span: p is the announcement probability per round and span the maximal\n"
    "pairing interval in rounds. Tends to p/2 as span grows.";
constexpr const char* pairing_sift =
    "Fraction of clicked pairs that survive as Z-pairs and their bit error rate, as (r_s, e_z).\n"
    "e_z has no misalignment term.";
constexpr const char* pairing_single =
    "Fraction of sifted Z-pairs in which each party's lit slot held exactly one photon; a\n"
    "conditional probability, not a gain.";
constexpr const char* pairing_span =
    "Pairing window in rounds, floor(clock*coherence), for a repetition rate clock in Hz and a\n"
    "laser coherence time in s.";
constexpr const char* pairing_drift =
    "Mean phase excursion across a span-round window and the interference error it leaves, as\n"
    "(phase, e_x); drift is the differential phase drift rate in rad/s.";
constexpr const char* pairing_rate =
    "Asymptotic mode-pairing key rate in bits per round,\n"
    "sift*pairs*(q11*(1 - h2(e_x)) - f_ec*h2(e_z)), clamped at 0. pairs is pairing_pairs's\n"
    "result and already accounts for the two rounds of a pair.";
constexpr const char* pairing_ladder =
    "One party's pair-intensity ladder: six (intensity, probability) tuples over the sums of\n"
    "two slots' intensities from {0, nu, mu}, sorted by intensity (stable).";
constexpr const char* pairing_bases =
    "Labels of one party's pair of rounds at intensity probabilities probs = (s_0, s_nu, s_mu),\n"
    "as (z, x, zero, dropped).";
constexpr const char* pairing_eps =
    "Per-bound failure probability eps_sec/24 of the mode-pairing finite-key analysis.";
constexpr const char* pairing_observe =
    "Interval (low, high) in which an observed count may fall about a known mean, at failure\n"
    "probability eps.";
constexpr const char* pairing_expect =
    "Interval (low, high) in which the expected value may lie given an observed count x, at\n"
    "failure probability eps.";
constexpr const char* pairing_yield =
    "Lower bound on one arm's single-photon yield while the other arm sends vacuum, from the\n"
    "decoy gains q_nu (lower bound), q_mu and q_vac (upper bounds); clamped to [0, 1].";
constexpr const char* pairing_gamma =
    "Sampling-without-replacement penalty by which the error rate of n unsampled items may\n"
    "exceed the rate lam observed on k sampled items, at failure probability eps; at most 0.5.";
constexpr const char* pairing_phase =
    "Upper bound on the key basis's single-photon-pair phase error,\n"
    "min(e_test + pairing_gamma(s_key, s_test, e_test, eps), 0.5).";
constexpr const char* pairing_length =
    "Finite-key length of mode pairing in bits, floored and clamped at 0.\n\n"
    "s0 and s11 are the certified vacuum and single-photon-pair counts, phi the phase error,\n"
    "n_z the sifted Z-pair count and e_z its bit error; eps_sec is split into 24 equal shares.";
}  // namespace doc

const bind::Function functions[] = {
    bind::fn<pairing::pairing_click>("pairing_click(eta_s, mu, dark)", doc::pairing_click),
    bind::fn<pairing::pairing_pairs>("pairing_pairs(p, span)", doc::pairing_pairs),
    bind::fn<pairing::pairing_sift>("pairing_sift(eta_s, mu, dark)", doc::pairing_sift),
    bind::fn<pairing::pairing_single>("pairing_single(eta_s, mu, dark)", doc::pairing_single),
    bind::fn<pairing::pairing_span>("pairing_span(clock, coherence)", doc::pairing_span),
    bind::fn<pairing::pairing_drift>(
        "pairing_drift(clock, span, drift, misalign)", doc::pairing_drift),
    bind::fn<pairing::pairing_rate>(
        "pairing_rate(pairs, sift, q11, e_x, e_z, f_ec)", doc::pairing_rate),
    bind::fn<pairing::pairing_ladder>("pairing_ladder(nu, mu, probs)", doc::pairing_ladder),
    bind::fn<pairing::pairing_bases>("pairing_bases(probs)", doc::pairing_bases),
    bind::fn<pairing::pairing_eps>("pairing_eps(eps_sec)", doc::pairing_eps),
    bind::fn<pairing::pairing_observe>("pairing_observe(mean, eps)", doc::pairing_observe),
    bind::fn<pairing::pairing_expect>("pairing_expect(x, eps)", doc::pairing_expect),
    bind::fn<pairing::pairing_yield>(
        "pairing_yield(nu, mu, q_nu, q_mu, q_vac)", doc::pairing_yield),
    bind::fn<pairing::pairing_gamma>("pairing_gamma(n, k, lam, eps)", doc::pairing_gamma),
    bind::fn<pairing::pairing_phase>(
        "pairing_phase(s_key, s_test, e_test, eps)", doc::pairing_phase),
    bind::fn<pairing::pairing_length>(
        "pairing_length(s0, s11, phi, n_z, e_z, f_ec, eps_sec, eps_cor)", doc::pairing_length),
};
const bind::Registrar reg{bind::table(functions)};

}  // namespace
