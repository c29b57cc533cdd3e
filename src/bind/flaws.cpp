// bind/flaws.cpp: the Python surface of source-flawed BB84 (standard and loss-tolerant analyses,
// and the loss-tolerant finite key).
#include "../flaws.hpp"
#include "core.hpp"

namespace {

namespace doc {
// At delta = 0 the four angles are (0, pi, pi/2, 3pi/2), the ideal BB84 set. Any positive delta
// leaves 0Z at 0 and moves the other three states.
constexpr const char* flaw_angles =
    "Bloch polar angles (0Z, 1Z, 0X, 1X) in radians, in the X-Z plane measured from +z, of\n"
    "Alice's four single-photon states with a modulation deviation delta in [0, pi):\n"
    "(0, pi + delta, delta/2 + pi/2, 3*delta/2 + 3*pi/2). They do not form a rectangle.";
// At delta = 0 both priors are 1/2. At delta = pi/3, sin(pi/6) = 1/2, so the priors are 1/4 and
// 3/4. The two angles always differ by exactly pi.
constexpr const char* flaw_virtual =
    "The two virtual X-basis states whose bit error rate is the phase error rate, never sent:\n"
    "(p_0, theta_0, p_1, theta_1) with priors p_0 = (1 - sin(delta/2))/2, p_1 = (1 +\n"
    "sin(delta/2))/2 and antipodal angles pi/2 + delta/2 and delta/2 + 3*pi/2.";
// The value is not monotonic in delta. At delta = pi/2 it is 2 cos(pi/4) + 1 ≈ 2.414, above its
// value of 2 at delta = 0, before it falls towards 0 near pi.
constexpr const char* flaw_triangle =
    "Triangle condition of the states 0Z, 1Z, 0X as the absolute determinant of their rows (1, x,\n"
    "z): 2 cos(delta/2) + sin(delta), 2 at delta = 0 and tending to 0 as delta tends to pi. A\n"
    "diagnostic: the loss-tolerant phase error exists while it is positive.";
// At delta = pi the sine is 1, so the bracket is (1 + 1)/2 = 1 and the fidelity reaches 0.
constexpr const char* flaw_fidelity =
    "Fidelity Tr|sqrt(rho_Z) sqrt(rho_X)| of Alice's two basis-averaged single-photon states,\n"
    "the standard analysis's only flaw input: sqrt(1 - [sin^2(delta/2) + sin^3(delta/2)]/2),\n"
    "1 at delta = 0.";
constexpr const char* flaw_channel =
    "Single-photon channel (y1, e_bit): the detection probability per emitted photon (without the\n"
    "basis-choice factor, first order in dark and not capped at 1) and the Z-basis bit error\n"
    "(capped at 1/2), for transmittance eta, dark count dark per detector per gate and Bob's\n"
    "frame rotated by tilt radians (arXiv:1902.02126, Appendix E).";
// Unlike flaw_coin, no step here divides by y1, so this bound does not inflate as the
// transmittance falls.
constexpr const char* flaw_phase =
    "Loss-tolerant phase error rate (Phys. Rev. A 90, 052314 (2014)): the transmission of Id,\n"
    "sigma_x and sigma_z is reconstructed from the X-basis data of the states 0Z, 1Z and 0X and\n"
    "applied to the virtual states; exact for this channel, no division by the single-photon\n"
    "yield. Capped at 1/2 and never below 0.";
// Calling it and flaw_phase with the same four arguments checks the reconstruction against a
// direct computation.
constexpr const char* flaw_direct =
    "The phase error rate measured directly on the virtual states with the detection model:\n"
    "the arbiter for flaw_phase, not a protocol step. Capped at 1/2.";
// With F = 0.99 and y1 = 0.1 the imbalance is 0.01/0.2 = 0.05. With y1 = 0.01 it is 0.5, already
// at the cap, so the standard analysis degrades as detections become rarer.
constexpr const char* flaw_coin =
    "Quantum-coin imbalance (1 - F)/(2 y1) of the standard analysis, capped at 1/2; F is\n"
    "flaw_fidelity(delta) and y1 the single-photon detection probability it divides by (the\n"
    "amplification by loss).";
// Worked: e = 0.02 and d = 0.01 give 0.02 + 0.038016 + 0.054606 ≈ 0.1126. At d = 1/2 the
// expression reduces to 1 - e, which the cap cuts to 1/2.
constexpr const char* flaw_gllp =
    "Phase error of the standard analysis from the bit error e_bit and the coin imbalance d:\n"
    "e + 4d(1-d)(1-2e) + 4(1-2d) sqrt(d(1-d)e(1-e)), capped at 1/2 (arXiv:1902.02126, Eqs. (31)\n"
    "and (D6)); e_bit unchanged when d = 0.";
// With e_phase capped at 1/2, h2 gives 1, so the bracket is at most -f_ec h2(e_bit). The returned
// tuple then shows that the phase error alone forced the rate to 0.
constexpr const char* flaw_tolerant =
    "Asymptotic key rate of the loss-tolerant analysis in bits per emitted single photon,\n"
    "(q_sift y1)(1 - h2(e_phase) - f_ec h2(e_bit)) clamped at 0. Returns (rate, y1, e_bit,\n"
    "e_phase).";
// Slot 4 is not comparable with flaw_tolerant's slot 4. To compare phase errors, pass e_bit and
// the coin to flaw_gllp.
constexpr const char* flaw_standard =
    "Asymptotic key rate of the standard (quantum-coin) analysis in bits per emitted single\n"
    "photon, (q_sift y1)(1 - h2(e_ph) - f_ec h2(e_bit)) clamped at 0 with e_ph from flaw_gllp.\n"
    "Returns (rate, y1, e_bit, coin): slot 4 is the coin imbalance, not a phase error.";
// Example: n = 1e6 and eps = 1e-10. Then ln(1e10) ≈ 23.03, 2 n ln(1/eps) ≈ 4.605e7, and the
// deviation is about 6786 counts.
constexpr const char* flaw_azuma =
    "Azuma deviation sqrt(2 n ln(1/eps)) in counts for n trials and a one-sided failure\n"
    "probability eps; it holds against coherent attacks.";
// flaw_errors charges eight widths, one per each of its six counts and two more. At eps_ph/8 each,
// their failure probabilities add up to eps_ph; for example, eps_ph = 8e-10 gives 1e-10 per width.
constexpr const char* flaw_eps =
    "Failure probability of one Azuma application, eps_ph/8, for an overall phase-error failure\n"
    "probability eps_ph.";
constexpr const char* flaw_inverse =
    "Inverse of the matrix mapping the transmission rates of (Id, sigma_x, sigma_z) to those of\n"
    "the states (0Z, 1Z, 0X), as nine floats row by row: rows (Id, sigma_x, sigma_z), columns\n"
    "(0Z, 1Z, 0X).";
// Order matters in counts: entries 0 to 2 are outcome s = 0 for 0Z, 1Z and 0X, and entries 3 to 5
// are outcome s = 1 for the same states.
constexpr const char* flaw_errors =
    "Upper bound N_ph on the phase errors among the single-photon Z-basis detections (New J.\n"
    "Phys. 17, 093011 (2015), Eq. (36)). counts are the six single-photon X-basis detection\n"
    "counts Lambda_(Omega,s) in the order (3,0), (4,0), (5,0), (3,1), (4,1), (5,1) for Alice's\n"
    "states 0Z, 1Z, 0X and Bob's outcome s; pz is the Z-basis probability, n1 the single-photon\n"
    "detections of the block and eps_ph the overall failure probability, one Azuma width at\n"
    "eps_ph/8 being charged per count and twice more. Clamped at 0.";
// For example, eps_s = 1e-5 makes eps_s^2 = 1e-10, so eps_est must be below that. With eps_c =
// 1e-10, the term log2(2/eps_c) alone costs about 34.2 bits.
constexpr const char* flaw_length =
    "Finite key length in whole bits (New J. Phys. 17, 093011 (2015), Eq. (43)):\n"
    "m0 + m1 (1 - h2(e_ph)) - leak_ec - log2(2/eps_c) - log2(2/(eps_s^2 - eps_est)), floored and\n"
    "clamped at 0; eps_est is the estimation failure probability and must lie below eps_s^2.";
// pz = 0.9 gives a sifting factor of 0.81. Because eps_ph doubles as eps_est, an eps_ph that is
// valid for flaw_errors can still break flaw_length's requirement.
constexpr const char* flaw_finite =
    "Loss-tolerant finite key over n_emit emitted single photons on the channel of flaw_channel,\n"
    "Z-basis probability pz for both sides (sifting pz^2). Returns (length, n1, m1, e_bit,\n"
    "e_phase): the key length in bits over the block, the single-photon and sifted detections,\n"
    "the bit error and the phase error rate N_ph/m1 (capped at 1/2). eps_ph is the phase-error\n"
    "failure probability, used as eps_est of flaw_length, so it must lie below eps_s^2.";
}  // namespace doc

// Each entry pairs a flaws function with the signature text Python shows and its docstring. The
// signature names the parameters in the order the wrapped function takes them.
const bind::Function functions[] = {
    bind::fn<flaws::flaw_angles>("flaw_angles(delta)", doc::flaw_angles),
    bind::fn<flaws::flaw_virtual>("flaw_virtual(delta)", doc::flaw_virtual),
    bind::fn<flaws::flaw_triangle>("flaw_triangle(delta)", doc::flaw_triangle),
    bind::fn<flaws::flaw_fidelity>("flaw_fidelity(delta)", doc::flaw_fidelity),
    bind::fn<flaws::flaw_channel>("flaw_channel(delta, eta, dark, tilt)", doc::flaw_channel),
    bind::fn<flaws::flaw_phase>("flaw_phase(delta, eta, dark, tilt)", doc::flaw_phase),
    bind::fn<flaws::flaw_direct>("flaw_direct(delta, eta, dark, tilt)", doc::flaw_direct),
    bind::fn<flaws::flaw_coin>("flaw_coin(delta, y1)", doc::flaw_coin),
    bind::fn<flaws::flaw_gllp>("flaw_gllp(e_bit, coin)", doc::flaw_gllp),
    bind::fn<flaws::flaw_tolerant>(
        "flaw_tolerant(delta, eta, dark, tilt, f_ec, q_sift)", doc::flaw_tolerant),
    bind::fn<flaws::flaw_standard>(
        "flaw_standard(delta, eta, dark, tilt, f_ec, q_sift)", doc::flaw_standard),
    bind::fn<flaws::flaw_azuma>("flaw_azuma(n, eps)", doc::flaw_azuma),
    bind::fn<flaws::flaw_eps>("flaw_eps(eps_ph)", doc::flaw_eps),
    bind::fn<flaws::flaw_inverse>("flaw_inverse(delta)", doc::flaw_inverse),
    bind::fn<flaws::flaw_errors>("flaw_errors(delta, pz, counts, n1, eps_ph)", doc::flaw_errors),
    bind::fn<flaws::flaw_length>(
        "flaw_length(m0, m1, e_ph, leak_ec, eps_s, eps_c, eps_est)", doc::flaw_length),
    bind::fn<flaws::flaw_finite>(
        "flaw_finite(delta, eta, dark, tilt, pz, n_emit, f_ec, eps_s, eps_c, eps_ph)",
        doc::flaw_finite),
};
// This namespace-scope object is constructed during static initialisation with the function table;
// the file has no other entry point.
const bind::Registrar reg{bind::table(functions)};

}  // namespace
