// bind/rrdps.cpp: the Python surface of round-robin differential-phase-shift key distribution
// (closed forms, receiver model, finite key and the certified bounds).
#include "../rrdps.hpp"
#include "../rrdps_cert.hpp"
#include "core.hpp"

namespace {

namespace doc {
// ---- closed forms and receiver model
constexpr const char* rrdps_leak =
    "Security bound: Eve's information per sifted bit from a packet of l pulses holding at most\n"
    "nu_th photons, h2(min(nu_th/(l - 1), 1/2)); exactly 1 once 2*nu_th >= l - 1.\n\n"
    "Sasaki, Tamaki and Koashi, Nature 509, 475 (2014); New J. Phys. 19, 033013 (2017),\n"
    "Eq. (3.1). Feeds rrdps_tag as leak.";
constexpr const char* rrdps_src =
    "Forward model: the source tail e_src, the probability that a packet of l pulses at mean\n"
    "photon number mu per pulse (Poisson, mean mu*l) holds more than nu_th photons, in [0, 1].\n\n"
    "Feeds rrdps_tag and the finite-key chain (rrdps_finite).";
// Worked example: with r = 0, l = 5 and nu_th = 1 give 1/4 = 0.25. As r approaches 1 the rate
// tends to 1, so the cap at 1/2 takes over.
constexpr const char* rrdps_phase =
    "Security bound: the phase error rate of the sifted key, (1 - r)*min(nu_th/(l - 1), 1) + r\n"
    "with r = e_src/q, capped at 1/2.\n\n"
    "q is the sifted rate per emitted packet; packets beyond the threshold (rrdps_src) count as\n"
    "errors. 1/2 when q = 0 or q <= e_src. Its h2 is one cost for rrdps_rate.";
// Worked example: q = 0.01, e_src = 0.001 and leak = 0.5 give (0.009 * 0.5 + 0.001) / 0.01 = 0.55.
constexpr const char* rrdps_tag =
    "Security bound: privacy-amplification cost per sifted bit with tagging,\n"
    "((q - e_src)*leak + e_src)/q, at most 1.\n\n"
    "q is the sifted rate per emitted packet, e_src the source tail (rrdps_src), leak a leak\n"
    "bound (rrdps_leak or rrdps_collective). 1 when q = 0 or e_src >= q. New J. Phys. 19, 033013\n"
    "(2017), Eq. (4.4); Nature Communications 9, 457 (2018), Methods. A cost for rrdps_rate.";
// It takes the same q, l, mu and nu_th as rrdps_phase, not a precomputed e_src or leak, so it
// forms its own photon-number split.
constexpr const char* rrdps_gllp =
    "Security bound: privacy-amplification cost per sifted bit charged photon number by photon\n"
    "number, at most 1.\n\n"
    "Packets with k > nu_th photons are charged h2(k/(l - 1)) bits, a whole bit from\n"
    "k >= (l - 1)/2 on; the rest h2(min(nu_th/(l - 1), 1/2)). 1 when q = 0 or e_src >= q.\n"
    "New J. Phys. 19, 033013 (2017), Eq. (4.5). A cost for rrdps_rate.";
// Worked example: q = 0.01, e_bit = 0, cost = 0.55 and l = 5 give 0.01 * 0.45 / 5 = 9e-4 bits per
// pulse.
constexpr const char* rrdps_rate =
    "Asymptotic secret key in bits per pulse, q*(1 - f_ec*h2(e_bit) - cost)/l, clamped at 0.\n\n"
    "q is the sifted rate per emitted packet (rrdps_counts), e_bit the bit error rate, cost the\n"
    "privacy-amplification cost per sifted bit (rrdps_tag, rrdps_gllp or h2 of rrdps_phase),\n"
    "f_ec the error-correction inefficiency (>= 1). Multiply by l for bits per packet.";
// Worked example: cost 0.55 with f_ec = 1 solves h2(e) = 0.45, giving e of about 0.094.
constexpr const char* rrdps_tolerance =
    "The largest bit error rate that still leaves key at a given cost: the root e in [0, 1/2] of\n"
    "f_ec*h2(e) = 1 - cost; 0 when cost = 1, 0.5 when f_ec*h2 never reaches 1 - cost.";
// Worked example: eta*mu = 0.01, e_mis = 0.02 and dark = 1e-6 give e_bit = (2e-4 + 1e-6) / (0.01 +
// 2e-6), about 0.0201, so at low dark rates misalignment dominates.
constexpr const char* rrdps_counts =
    "Forward model: (q, e_bit), the sifted rate per emitted packet and the bit error rate of a\n"
    "packet of l pulses read by the round-robin receiver.\n\n"
    "mu is the mean photon number per pulse, eta the modulator-to-detector transmittance, dark\n"
    "the dark-count probability per pulse per detector, e_mis the misalignment error. e_bit is\n"
    "(eta*mu*e_mis + dark)/(eta*mu + 2*dark) up to rounding. The dark-count term is linearised,\n"
    "so long packets at high dark rates leave the model. After Nature Communications 9, 457\n"
    "(2018), Methods.";
// Ties go to the smaller l and then the smaller nu_th, so a change in the search order would
// change which optimum is reported.
constexpr const char* rrdps_optimum =
    "(l, nu_th, rate): the packet length 2 <= l <= l_max and threshold that maximise the key\n"
    "rate in bits per pulse at rrdps_tag's cost, for the receiver model of rrdps_counts.\n\n"
    "mu is held fixed. The first maximum in the order l, then nu_th, ascending; (0, 0, 0.0) when\n"
    "no pair yields key.";
// ---- finite key
constexpr const char* rrdps_above =
    "Finite-key bound: the least count k, whole-valued, in [n*p, n], whose Chernoff-Kullback-\n"
    "Leibler upper tail 2^(-n*D(k/n || p)) for Binomial(n, p) is at most eps; n when even p^n\n"
    "exceeds eps, 0 when n = 0.\n\n"
    "It bounds a count drawn from a known binomial, not a rate to be estimated.";
// Worked example of the zero-count case: p_two = 0.125 and eps = 2^-20 give 20 / log2(1/0.875),
// about 103.8, which rounds up to 104.
constexpr const char* rrdps_tagged =
    "Finite-key bound: the least population m, whole-valued, whose Binomial(m, p_two) lower tail\n"
    "at the observed n_double double clicks is at most eps: an upper bound on the sifted bits\n"
    "from packets with two or more photons.\n\n"
    "p_two is the least double-click probability of such a packet (0.125 for the passive\n"
    "four-interferometer receiver of Nature Communications 9, 457 (2018)). At n_double = 0 the\n"
    "bound is ceil(log2(1/eps)/log2(1/(1 - p_two))).";
// The result is the larger of eps1 and the combined second term, so tightening only the hash
// lengths cannot push it below eps1.
constexpr const char* rrdps_secpar =
    "The security parameter (half the trace distance between the real and the ideal key state)\n"
    "reached by the failure probabilities eps1 (tagged), eps2 (faults), eps3 (phase) and hash\n"
    "lengths s_x, s_z in bits: max(eps1, 2^(-s_z) + sqrt(2)*sqrt(eps2 + eps3 + 2^(-s_x))).";
// Traced through rrdps_secpar: 2^(-s_z) = d/2, and sqrt(2) * sqrt(3 d^2 / 24) = sqrt(2) * d / (2
// sqrt(2)) = d/2. The second term is therefore d/2 + d/2 = d, and the max with eps1 = d returns
// exactly d.
constexpr const char* rrdps_split =
    "(eps1, eps2, eps3, s_x, s_z) that reach a target security parameter d: eps1 = d,\n"
    "eps2 = eps3 = 2^(-s_x) = d^2/24, 2^(-s_z) = d/2. The hash lengths are not rounded.";
// Worked example: with tagged = n_sift the untagged count u is 0. e_ph is then capped at 1/2 and
// the privacy-amplification term vanishes, leaving only negative terms, which the clamp turns into
// 0.
constexpr const char* rrdps_length =
    "Finite-key length in whole bits, floor(u*(1 - h2(e_ph)) - n_sift*f_ec*h2(e_bit) - s_x -\n"
    "s_z), clamped at 0.\n\n"
    "u = n_sift - tagged are the untagged sifted bits and e_ph = min((faults + phase)/u, 1/2);\n"
    "tagged from rrdps_tagged, faults from rrdps_above over the emitted packets, phase from\n"
    "rrdps_above over the rest. Privacy amplification is charged on u, error correction on\n"
    "all sifted bits.";
// It runs rrdps_split on d, then rrdps_tagged, the two rrdps_above bounds and rrdps_length. The
// tuple therefore reports the intermediate counts that the length was built from.
constexpr const char* rrdps_finite =
    "The finite-key chain: (length, secpar, tagged, faults, phase).\n\n"
    "n_em emitted packets, n_sift sifted bits, n_double double clicks; l, mu, nu_th as in\n"
    "rrdps_src; e_bit the bit error rate; f_ec the error-correction inefficiency; d the target\n"
    "security parameter (split by rrdps_split); p_two as in rrdps_tagged. The length is in\n"
    "whole bits; tagged, faults and phase are whole-valued counts.";
// ---- certified bounds
constexpr const char* rrdps_simplex =
    "Security bound: (bound, witness, tangent, steps, iters), a certified upper bound on Eve's\n"
    "information per sifted bit from a packet of l pulses carrying nu photons, against collective\n"
    "attacks: the maximum of Eq. (1) of Nature Communications 9, 457 (2018) over the\n"
    "(nu+1)-simplex of packet weights, without its error-rate constraint.\n\n"
    "bound is the certified value in [0, 1], at most rrdps_leak(l, nu); witness the largest value\n"
    "the ascent met (a lower bracket that proves nothing); tangent the least one-plane cap at the\n"
    "cut points; steps the ascent steps; iters the Newton steps of the linear programme that\n"
    "certifies the cutting-plane model. Refused when the bracket stays wider than reltol.";
// At n = 0 it returns 0 without the optimisation. Its value can be passed to rrdps_tag wherever
// rrdps_leak's is.
constexpr const char* rrdps_collective =
    "Security bound: Eve's information per sifted bit from a packet of l pulses carrying n\n"
    "photons against collective attacks, the certified maximum of Eq. (1) of Nature\n"
    "Communications 9, 457 (2018) (the bound of rrdps_simplex); 0 at n = 0, exact by bisection at\n"
    "n = 1. At most rrdps_leak(l, n); feeds rrdps_tag as leak.";
// plain is computed alongside, so the bound can be compared against the tagging closed form from
// the same call.
constexpr const char* rrdps_polytope =
    "Security bound: (bound, witness, tangent, plain, steps, iters), a certified upper bound on\n"
    "the privacy-amplification cost per sifted bit after Eq. (60) of Phys. Rev. A 99, 042303\n"
    "(2019): the largest H(X|Y) consistent with the source and the sifted rate.\n\n"
    "Each of the l pulses carries an odd photon number with probability p_src; q is the sifted\n"
    "rate per emitted packet. bound is the certified value in [0, 1]; witness the largest value\n"
    "the ascent met (a lower bracket that proves nothing); tangent the least one-plane cap over\n"
    "the points evaluated; plain the tagging closed form (the least rrdps_tag over thresholds),\n"
    "which bound never exceeds; steps the ascent steps; iters the Newton steps of the linear\n"
    "programme. l is at most 250.";
// Unlike rrdps_polytope, reltol is fixed here, so this returns only the bound, with no bracket or
// step counts.
constexpr const char* rrdps_entropy =
    "Security bound: the certified privacy-amplification cost per sifted bit after Eq. (60) of\n"
    "Phys. Rev. A 99, 042303 (2019), the bound of rrdps_polytope at reltol = 1e-9. A cost for\n"
    "rrdps_rate.";
}  // namespace doc

// Every entry is bound directly from the two headers with no wrapper. The defaults written in the
// signature strings, such as reltol=1e-9, are the only defaults in this table.
const bind::Function functions[] = {
    bind::fn<rrdps_leak>("rrdps_leak(l, nu_th)", doc::rrdps_leak),
    bind::fn<rrdps_src>("rrdps_src(l, mu, nu_th)", doc::rrdps_src),
    bind::fn<rrdps_phase>("rrdps_phase(q, l, mu, nu_th)", doc::rrdps_phase),
    bind::fn<rrdps_tag>("rrdps_tag(q, e_src, leak)", doc::rrdps_tag),
    bind::fn<rrdps_gllp>("rrdps_gllp(q, l, mu, nu_th)", doc::rrdps_gllp),
    bind::fn<rrdps_rate>("rrdps_rate(q, e_bit, cost, f_ec, l)", doc::rrdps_rate),
    bind::fn<rrdps_tolerance>("rrdps_tolerance(cost, f_ec)", doc::rrdps_tolerance),
    bind::fn<rrdps_counts>("rrdps_counts(l, mu, eta, dark, e_mis)", doc::rrdps_counts),
    bind::fn<rrdps_optimum>("rrdps_optimum(l_max, mu, eta, dark, e_mis, f_ec)", doc::rrdps_optimum),
    bind::fn<rrdps_above>("rrdps_above(n, p, eps)", doc::rrdps_above),
    bind::fn<rrdps_tagged>("rrdps_tagged(n_double, p_two, eps)", doc::rrdps_tagged),
    bind::fn<rrdps_secpar>("rrdps_secpar(eps1, eps2, eps3, s_x, s_z)", doc::rrdps_secpar),
    bind::fn<rrdps_split>("rrdps_split(d)", doc::rrdps_split),
    bind::fn<rrdps_length>(
        "rrdps_length(n_sift, tagged, faults, phase, e_bit, f_ec, s_x, s_z)", doc::rrdps_length),
    bind::fn<rrdps_finite>(
        "rrdps_finite(n_em, n_sift, n_double, l, mu, nu_th, e_bit, f_ec, d, p_two)",
        doc::rrdps_finite),
    bind::fn<rrdps_collective>("rrdps_collective(l, n)", doc::rrdps_collective),
    bind::fn<rrdps_simplex>("rrdps_simplex(l, nu, reltol=1e-9)", doc::rrdps_simplex),
    bind::fn<rrdps_entropy>("rrdps_entropy(l, p_src, q)", doc::rrdps_entropy),
    bind::fn<rrdps_polytope>("rrdps_polytope(l, p_src, q, reltol=1e-9)", doc::rrdps_polytope),
};
// Nothing else refers to this object; its construction from the table is its only effect here.
const bind::Registrar reg{bind::table(functions)};

}  // namespace
