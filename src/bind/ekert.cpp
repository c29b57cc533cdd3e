// bind/ekert.cpp: the ekert module's Python surface.
#include "../ekert.hpp"
#include "core.hpp"

namespace {

namespace doc {
// The tuple order (a1, a2, a3, b1, b2, b3) is the order from which ekert_chsh's four angles a1,
// a3, b1, b3 are picked.
constexpr const char* ekert_settings =
    "The six analyser orientations (a1, a2, a3, b1, b2, b3) of E91 in radians from the vertical:\n"
    "(0, pi/4, pi/2, pi/4, pi/2, 3*pi/4). (a2, b1) and (a3, b2) are the key pairs; (a1, a3)\n"
    "against (b1, b3) is the CHSH quadruple.";
// Equal angles give E = -v, for example -1 at v = 1.
constexpr const char* ekert_correlate =
    "Singlet correlation E = -v*cos(a - b) at visibility v; a forward model, never a bound.";
// At the standard settings the four terms are -0.707, -(+0.707), -0.707 and -0.707, which sum to
// -2.828. a2 and b2 are not arguments.
constexpr const char* ekert_chsh =
    "CHSH combination E(a1, b1) - E(a1, b3) + E(a3, b1) + E(a3, b3) of singlet correlations at\n"
    "visibility v, signed (-2*sqrt(2) at the standard settings and v = 1).";
// s = 2 gives (1 - 0.7071)/2, about 0.146, and |s| = 2*sqrt(2) gives 0; the sign of s does not
// matter.
constexpr const char* ekert_qber =
    "Bit error rate (1 - |s|/(2*sqrt(2)))/2 of a Bell-diagonal state at CHSH value s;\n"
    "model-dependent.";
// source has no default in the signature, unlike decoy's, so every call must pass "measured"
// explicitly.
constexpr const char* ekert_rate =
    "Asymptotic collective-attack E91 key rate in bits per pump pulse,\n"
    "sift*gain*(1 - chi(|s|) - f_ec*h2(e_bit)), chi being pair_holevo.\n\n"
    "source must be \"measured\"; \"modelled\" and \"device-independent\" are refused.";
// Takes ekert_rate's arguments without s and source, because s is modelled from e_bit here.
constexpr const char* ekert_point =
    "Depolarised-singlet point at bit error e_bit, as (s, key_chsh, key_symmetry): the modelled\n"
    "CHSH value, the key priced by it and the BBM92 key; never a security claim.";
constexpr const char* ekert_threshold =
    "Bit error rate at which the CHSH-priced rate of the depolarised singlet vanishes (about\n"
    "0.07149 at f_ec = 1).";
constexpr const char* ekert_overlap =
    "Overlap of Alice's two measurements certified by a local CHSH magnitude, before and after\n"
    "the post-selection charge, as (c_test, c_key); eta is the surviving key-basis fraction.\n"
    "Alice's preparation quality, not a price on Eve.";
constexpr const char* ekert_finite = "Finite-key E91: refused after validating n_total.";
}  // namespace doc

// Only ekert_rate takes a source argument; every other entry works on modelled or given values.
const bind::Function functions[] = {
    bind::fn<ekert::ekert_settings>("ekert_settings()", doc::ekert_settings),
    bind::fn<ekert::ekert_correlate>("ekert_correlate(a, b, v)", doc::ekert_correlate),
    bind::fn<ekert::ekert_chsh>("ekert_chsh(a1, a3, b1, b3, v)", doc::ekert_chsh),
    bind::fn<ekert::ekert_qber>("ekert_qber(s)", doc::ekert_qber),
    bind::fn<ekert::ekert_rate>("ekert_rate(gain, e_bit, s, f_ec, sift, source)", doc::ekert_rate),
    bind::fn<ekert::ekert_point>("ekert_point(gain, e_bit, f_ec, sift)", doc::ekert_point),
    bind::fn<ekert::ekert_threshold>("ekert_threshold(f_ec)", doc::ekert_threshold),
    bind::fn<ekert::ekert_overlap>("ekert_overlap(s, eta)", doc::ekert_overlap),
    bind::fn<ekert::ekert_finite>("ekert_finite(n_total)", doc::ekert_finite),
};
// Builds the registrar from this file's own table, as the other bind files do.
const bind::Registrar reg{bind::table(functions)};

}  // namespace
