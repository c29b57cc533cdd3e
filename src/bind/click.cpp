// bind/click.cpp: the Python surface of the click module: background light, click
// probabilities, and the differential-phase-shift phase error and finite key.
#include "../click.hpp"
#include "core.hpp"

namespace {

namespace doc {
// ---- background light and click probabilities
constexpr const char* click_prob =
    "Threshold-detector click probability for the coherent amplitude re + i im (sqrt-photon\n"
    "units): 1 - (1 - dark) exp(-eta (re^2 + im^2)). re = im = 0 gives the dark floor;\n"
    "amplitudes whose square overflows give exactly 1.";
// Example: re_now = re_old = 1, im_now = im_old = 0 and vis = 1 give halved amplitudes a = b =
// 0.5. Then U = 0.5 and V = 0.5, so the ports are (1, 0), summing to 1 = 2U.
constexpr const char* interfere =
    "Output-port intensities (constructive, destructive), in photons, of a delay-line\n"
    "interferometer fed by the current pulse (re_now, im_now) and the previous one (re_old,\n"
    "im_old), each arm carrying half the field: U + V and U - V with U = |a|^2 + |b|^2 and\n"
    "V = 2 vis Re(a conj(b)), a and b the halved amplitudes. The ports sum to 2U whatever vis.";
constexpr const char* bg_raman =
    "Spontaneous-Raman background in one detector's gate: (flux, M) with M = passband * gate\n"
    "* pol chaotic modes (passband the filter's FWHM in Hz, gate in s, pol 2 for an unpolarised\n"
    "background, 1 for an occupancy stated on one polarisation) and flux = split * occupancy\n"
    "* M mean photons, split being the share reaching this detector.";
// Example: photons 0.1 per period, a gate a quarter of the period and split 0.5 give 0.1 × 0.25 ×
// 0.5 = 0.0125 photons in the gate.
constexpr const char* bg_rayleigh =
    "Rayleigh-backscattered photons in one detector's gate: photons * (gate / period) * split,\n"
    "photons being the mean per symbol period; the gate may not exceed the period.";
// Example: eta 0.5 with fluxes [0.01, 0.0125] and a negligible dark rate gives 1 - exp(-0.01125),
// about 0.0112.
constexpr const char* bg_floor =
    "Per-gate click probability of the dark floor and every background flux together, by the\n"
    "Poisson rule: 1 - (1 - dark) exp(-eta sum(flux)), flux a sequence of mean photons per gate.\n"
    "Serves as a detector's per-gate dark-count probability; a certain click is refused.";
// Example: M = 20 and eta × split × occupancy = 2.5e-4 give 1 - (1.00025)^-20, about 0.0049869.
// The Poisson floor at the same mean of 0.005 photons is about 0.0049875, slightly higher, as the
// docstring says.
constexpr const char* bg_thermal =
    "Per-gate click probability of M-mode chaotic light, M = passband * gate * pol:\n"
    "1 - (1 - dark) (1 + eta split occupancy)^-M. Never above bg_floor at the same mean photon\n"
    "number split * occupancy * M, and equal to it as M grows with that mean held fixed; a\n"
    "certain click is refused.";
// ---- differential-phase-shift phase error and finite key
constexpr const char* dps_source =
    "Source bounds (q1, q2, q3): the probabilities that a block of three pulses of mean photon\n"
    "number mu each carries 1, 2, 3 or more photons (Poisson with mean 3 mu; Phys. Rev.\n"
    "Research 5, 023132 (2023), Eqs. (3), (51)). mu = 0 gives (0, 0, 0).";
// Example: n_em = 1e6, eta = 0.1 and mu = 0.2 give x = 0.04 and n_det = 40000 × exp(-0.04), about
// 38432. With t = 0.9 that splits into about 34589 code rounds and 3843 sample rounds.
constexpr const char* dps_counts =
    "Forward model (n_det, n_code, n_samp) of Sec. V of Phys. Rev. Research 5, 023132 (2023),\n"
    "Eq. (52): n_det = n_em x exp(-x) rounds with exactly one photon, x = 2 eta mu, split into\n"
    "code rounds t n_det and sample rounds (1 - t) n_det. No dark counts, misalignment or\n"
    "jitter.";
// The a* floor ties this helper to dps_phase's Kato branch, which uses these coefficients when
// kato is True.
constexpr const char* dps_kato =
    "Kato's coefficients (a*, b*) minimising the deviation term [b + a (2m/n - 1)] sqrt(n) at\n"
    "failure probability eps for a prediction m < n/2 (Phys. Rev. Research 5, 023132 (2023),\n"
    "Eqs. (48), (49)); a* is kept at or above -sqrt(n)/2 (Eq. (93)).";
// Left unclamped so the caller sees the raw bound; dps_finite divides it by n_code and caps the
// result at one half before taking h2.
constexpr const char* dps_phase =
    "Upper bound N_ph^U on the phase errors among the n_code code rounds (Phys. Rev. Research\n"
    "5, 023132 (2023), Theorem 3, Eq. (42)), e_bit being the bit error rate of the n_samp sample\n"
    "rounds, q1 >= q2 >= q3 from dps_source and t the probability of a code round. kato=True\n"
    "bounds the three-photon sum with Kato's inequality, False with Azuma's (Eq. (53)). Holds\n"
    "except with probability 3 eps1 + 3 eps2. Raw: not clamped, and it can exceed n_code.";
// The detector string selects the model, and only "pnr" yields a number. The key length is floored
// and held at zero or above, so a negative bound reports no key rather than a negative length.
constexpr const char* dps_finite =
    "Secret key length in bits over the whole run (Phys. Rev. Research 5, 023132 (2023),\n"
    "Corollary 1, Eq. (24)): n_code (1 - h2(e_ph)) - zeta - f_ec n_code h2(e_bit) - zeta_ec with\n"
    "e_ph = min(dps_phase(...) / n_code, 1/2), floored and at least 0. Only detector=\"pnr\" (a\n"
    "receiver resolving 0, 1 and 2+ photons) is computed; \"threshold\" raises\n"
    "NotImplementedError. The parameters compose to the secrecy\n"
    "eps_sec = 2^-zeta_ec + sqrt(2) sqrt(3 eps1 + 3 eps2 + 2^-zeta), which is not computed here.";
}  // namespace doc

// Each entry pairs a click function with its Python signature and docstring. The names here are
// the only spellings Python can use.
const bind::Function functions[] = {
    bind::fn<click::click_prob>("click_prob(re, im, eta, dark)", doc::click_prob),
    bind::fn<click::interfere>("interfere(re_now, im_now, re_old, im_old, vis)", doc::interfere),
    bind::fn<click::bg_raman>("bg_raman(occupancy, passband, gate, pol, split)", doc::bg_raman),
    bind::fn<click::bg_rayleigh>("bg_rayleigh(photons, period, gate, split)", doc::bg_rayleigh),
    bind::fn<click::bg_floor>("bg_floor(dark, flux, eta)", doc::bg_floor),
    bind::fn<click::bg_thermal>(
        "bg_thermal(occupancy, passband, gate, pol, split, eta, dark)", doc::bg_thermal),
    bind::fn<click::dps_source>("dps_source(mu)", doc::dps_source),
    bind::fn<click::dps_counts>("dps_counts(n_em, eta, mu, t)", doc::dps_counts),
    bind::fn<click::dps_kato>("dps_kato(n, m, eps)", doc::dps_kato),
    bind::fn<click::dps_phase>(
        "dps_phase(n_em, n_code, n_samp, e_bit, q1, q2, q3, t, eps1, eps2, kato)", doc::dps_phase),
    bind::fn<click::dps_finite>(
        "dps_finite(n_em, n_code, n_samp, e_bit, q1, q2, q3, t, eps1, eps2, zeta, zeta_ec, f_ec, "
        "kato, detector)", doc::dps_finite),
};
// Registers the click module's functions at static initialisation.
const bind::Registrar reg{bind::table(functions)};

}  // namespace
