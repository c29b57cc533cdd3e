// bind/click.cpp: the Python surface of the click module: background light, click
// probabilities, the differential-phase-shift phase error and finite key, and the click
// simulation with its record class and timing response.
#include "../click.hpp"
#include "../clicksim.hpp"
#include "core.hpp"

namespace {

namespace doc {
// ---- background light and click probabilities
constexpr const char* click_prob =
    "Threshold-detector click probability for the coherent amplitude re + i im (sqrt-photon\n"
    "units): 1 - (1 - dark) exp(-eta (re^2 + im^2)). re = im = 0 gives the dark floor;\n"
    "amplitudes whose square overflows give exactly 1.";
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
constexpr const char* bg_rayleigh =
    "Rayleigh-backscattered photons in one detector's gate: photons * (gate / period) * split,\n"
    "photons being the mean per symbol period; the gate may not exceed the period.";
constexpr const char* bg_floor =
    "Per-gate click probability of the dark floor and every background flux together, by the\n"
    "Poisson rule: 1 - (1 - dark) exp(-eta sum(flux)), flux a sequence of mean photons per gate.\n"
    "Serves as a detector's per-gate dark-count probability; a certain click is refused.";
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
constexpr const char* dps_counts =
    "Forward model (n_det, n_code, n_samp) of Sec. V of Phys. Rev. Research 5, 023132 (2023),\n"
    "Eq. (52): n_det = n_em x exp(-x) rounds with exactly one photon, x = 2 eta mu, split into\n"
    "code rounds t n_det and sample rounds (1 - t) n_det. No dark counts, misalignment or\n"
    "jitter.";
constexpr const char* dps_kato =
    "Kato's coefficients (a*, b*) minimising the deviation term [b + a (2m/n - 1)] sqrt(n) at\n"
    "failure probability eps for a prediction m < n/2 (Phys. Rev. Research 5, 023132 (2023),\n"
    "Eqs. (48), (49)); a* is kept at or above -sqrt(n)/2 (Eq. (93)).";
constexpr const char* dps_phase =
    "Upper bound N_ph^U on the phase errors among the n_code code rounds (Phys. Rev. Research\n"
    "5, 023132 (2023), Theorem 3, Eq. (42)), e_bit being the bit error rate of the n_samp sample\n"
    "rounds, q1 >= q2 >= q3 from dps_source and t the probability of a code round. kato=True\n"
    "bounds the three-photon sum with Kato's inequality, False with Azuma's (Eq. (53)). Holds\n"
    "except with probability 3 eps1 + 3 eps2. Raw: not clamped, and it can exceed n_code.";
constexpr const char* dps_finite =
    "Secret key length in bits over the whole run (Phys. Rev. Research 5, 023132 (2023),\n"
    "Corollary 1, Eq. (24)): n_code (1 - h2(e_ph)) - zeta - f_ec n_code h2(e_bit) - zeta_ec with\n"
    "e_ph = min(dps_phase(...) / n_code, 1/2), floored and at least 0. Only detector=\"pnr\" (a\n"
    "receiver resolving 0, 1 and 2+ photons) is computed; \"threshold\" raises\n"
    "NotImplementedError. The parameters compose to the secrecy\n"
    "eps_sec = 2^-zeta_ec + sqrt(2) sqrt(3 eps1 + 3 eps2 + 2^-zeta), which is not computed here.";
// ---- click simulation and timing response
constexpr const char* run_clicks =
    "One DPS-style run of `n` phase-keyed pulses. `mu` photons/pulse, `linewidth`\n"
    "and `symbol_rate` Hz, `dead_time` s, `delay` in periods, `dark`/`afterpulse`\n"
    "per gate, `visibility` the pre-walk contrast, `chunk` the grain (0 =\n"
    "default), `jitter` through `tail_time` as `jitter_split`.\n"
    "\n"
    "`eta`, `dark`, `dead_time` and `afterpulse` are the ZERO-PHASE detector's, and the pi-phase\n"
    "one's unless `eta_d1`/`dark_d1`/`dead_d1`/`after_d1` are set: the only place a\n"
    "detection-efficiency mismatch is hardware rather than a priced attack.\n"
    "\n"
    "`after_shape` is a MEASURED curve in place of the flat coin, as `check_after`. Given for either\n"
    "detector it runs for both, falling back to `after_shape` then `[afterpulse]`: `after_shape =\n"
    "[afterpulse]` at `dead_time = 0` is the default run bit for bit. `recovery` > 0 is refused.";
constexpr const char* jitter_split =
    "The two jitter contributions as `(window_loss, bin_leak)`, no pulse train.\n"
    "`jitter` is the Gaussian core FWHM in s, `window` the acceptance width in s\n"
    "within one period (0 = tiled), `tail_frac`/`tail_time` the tail's weight/s.";
constexpr const char* ClickOut =
    "One run's report; the counts are exact integers and the ratios derived.";
constexpr const char* n_slots = "Detection slots evaluated: pulses less the delay.";
constexpr const char* clicks =
    "Clicks recorded across both detectors, after dead time and afterpulsing.";
constexpr const char* clicks_d0 = "Clicks on the detector that reads a zero differential phase.";
constexpr const char* clicks_d1 = "Clicks on the detector that reads a pi differential phase.";
constexpr const char* sifted = "Slots with at least one click: the sifted key, doubles included.";
constexpr const char* doubles = "Double clicks. Counted here AND in `sifted`: key riding the coin.";
constexpr const char* errors =
    "Sifted slots whose bit disagreed with Alice's keyed differential phase.";
constexpr const char* errors_d0 =
    "Errors the zero-phase detector made ALONE; its single count is `clicks_d0 - doubles`.";
constexpr const char* errors_d1 =
    "As `errors_d0`, for the pi-phase detector. `errors - errors_d0 - errors_d1` is the squashing\n"
    "coin's.";
constexpr const char* qber = "Quantum bit error rate, errors / sifted; 0 when nothing was sifted.";
constexpr const char* sift_rate = "Sifted slots per detection slot.";
constexpr const char* click_rate = "Clicks per detection slot, both detectors pooled.";
constexpr const char* visibility =
    "(I_max - I_min)/(I_max + I_min) from the port intensities, dark counts\n"
    "EXCLUDED: qber = (1 - visibility)/2 only at a negligible dark floor.";
constexpr const char* v_phase =
    "Mean squared differential phase E[(theta_k - theta_{k-d})^2] in rad^2, expected\n"
    "2*pi*linewidth*d/symbol_rate. Error map at unit visibility: e = (1 - exp(-v_phase/2))/2,\n"
    "limit 1/2; a published measurement's sigma_phi = 0.13 rad reads 0.42% by this map against\n"
    "the 0.5% reported with it.\n"
    "\n"
    "Not another geometry's: M-slice post-compensated encoding gives (1 - (M/pi)*sin(pi/M))/2,\n"
    "4.984% at M = 4. Neither form crosses geometries.";
constexpr const char* mu_bob =
    "Mean photons per pulse at Bob's interferometer, t * mu, BEFORE the timing response.";
constexpr const char* window_loss =
    "Detections into no acceptance window: a loss, i.e. a smaller eta.";
constexpr const char* bin_leak =
    "ACCEPTED detections in a neighbour's window, half errors; not foldable into eta. 0 without\n"
    "jitter; under the default tiling (window = 0) a Gaussian core DOES leak.";
constexpr const char* record_d0 =
    "Per-slot clicks on the zero-phase detector, one byte per gate, empty unless keep_record.\n"
    "A fresh copy per read.";
constexpr const char* record_d1 = "Per-slot clicks on the pi-phase detector, as `record_d0`.";
constexpr const char* record_bit = "Alice's keyed differential bit per slot, as `record_d0`.";
}  // namespace doc

// ClickOut's fields; a record is copied into a fresh bytes object per read.
const bind::Class click_out = bind::cls<click::ClickOut>(
    "ClickOut", doc::ClickOut, {},
    {
     bind::field<&click::ClickOut::n_slots>("n_slots", doc::n_slots),
     bind::field<&click::ClickOut::clicks>("clicks", doc::clicks),
     bind::field<&click::ClickOut::clicks_d0>("clicks_d0", doc::clicks_d0),
     bind::field<&click::ClickOut::clicks_d1>("clicks_d1", doc::clicks_d1),
     bind::field<&click::ClickOut::sifted>("sifted", doc::sifted),
     bind::field<&click::ClickOut::doubles>("doubles", doc::doubles),
     bind::field<&click::ClickOut::errors>("errors", doc::errors),
     bind::field<&click::ClickOut::errors_d0>("errors_d0", doc::errors_d0),
     bind::field<&click::ClickOut::errors_d1>("errors_d1", doc::errors_d1),
     bind::field<&click::ClickOut::qber>("qber", doc::qber),
     bind::field<&click::ClickOut::sift_rate>("sift_rate", doc::sift_rate),
     bind::field<&click::ClickOut::click_rate>("click_rate", doc::click_rate),
     bind::field<&click::ClickOut::visibility>("visibility", doc::visibility),
     bind::field<&click::ClickOut::v_phase>("v_phase", doc::v_phase),
     bind::field<&click::ClickOut::mu_bob>("mu_bob", doc::mu_bob),
     bind::field<&click::ClickOut::window_loss>("window_loss", doc::window_loss),
     bind::field<&click::ClickOut::bin_leak>("bin_leak", doc::bin_leak),
     bind::field<&click::ClickOut::record_d0>("record_d0", doc::record_d0),
     bind::field<&click::ClickOut::record_d1>("record_d1", doc::record_d1),
     bind::field<&click::ClickOut::record_bit>("record_bit", doc::record_bit)});
const bind::Registrar reg_class{click_out};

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
    bind::fn<click::run_clicks>(
        "run_clicks(n, seed, mu, t, eta, dark, visibility, delay, linewidth, symbol_rate, "
        "dead_time, afterpulse, chunk, keep_record, jitter=0.0, window=0.0, tail_frac=0.0, "
        "tail_time=0.0, eta_d1=None, dark_d1=None, dead_d1=None, after_d1=None, after_shape=None, "
        "after_shape_d1=None, recovery=None)", doc::run_clicks),
    bind::fn<click::jitter_split>(
        "jitter_split(symbol_rate, jitter, window, tail_frac, tail_time)", doc::jitter_split),
};
const bind::Registrar reg{bind::table(functions)};

}  // namespace
