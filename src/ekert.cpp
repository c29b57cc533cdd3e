// ekert.cpp: the ekert module: E91 and the CHSH value.
//
// Settings and correlations: Ekert, Phys. Rev. Lett. 67, 661 (1991). The key is priced by the
// collective-attack Holevo bound of Acin et al., Phys. Rev. Lett. 98, 230501 (2007), as in
// New J. Phys. 11, 045021 (2009), Eqs. (11) and (12), through the pairs module; the measurement
// overlap a local violation certifies is that of Phys. Rev. X 3, 031006 (2013),
// arXiv:1208.0023, Lemmas 6 and 7.
#include "ekert.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "dd.hpp"
#include "pairs.hpp"
#include "std.hpp"

namespace ekert {

namespace {

using pairs::TSIRELSON;
using pairs::TSIRELSON_GUARD;

// The bit error (1 - 1/sqrt(2))/2 at which the depolarised singlet's s reaches the local bound.
constexpr double LOCAL_QBER = 0.14644660940672627;
// Detection efficiencies an s free of the detection loophole needs: the maximally entangled
// state with a missing click read as -1 (New J. Phys. 11, 045021 (2009), Fig. 3), and a
// partially entangled two-qubit state under plain CHSH (Quantum 5, 443 (2021), table 3).
constexpr double ETA_MAXIMAL = 0.924;
constexpr double ETA_PARTIAL = 0.865;
// Up to this m^2 (8 - m^2 >= 1) the literal overlap is good to two ulps of c_test and a few of
// c_key; above it the rounding of m*m is a growing part of 8 - m^2.
constexpr double OVERLAP_LITERAL = 7.0;

constexpr std::string_view TSIRELSON_MSG = "|s| must not exceed Tsirelson's bound {}, got {}";
constexpr std::string_view ETA_MSG =
    "eta must be > 0: Lemma 7 divides by the surviving key-basis fraction";
constexpr std::string_view LOCAL_MSG =
    "|s| must be at least the local bound 2, got {}: Lemma 6's Jensen step needs a monotonic "
    "decreasing right hand side, true only on the domain 2 <= S <= 2*sqrt(2) of Eq. (1) of "
    "Phys. Rev. X 3, 031006 (2013)";
constexpr std::string_view SOURCE_MSG =
    "unknown source {}, expected \"measured\", \"modelled\" or \"device-independent\"";
constexpr const char* MODELLED_REFUSED =
    "source=\"modelled\" is refused: an s from a state model is a point, not a bound, and "
    "pricing Eve by it is circular. Use ekert_point for the point, or pair_rate for the bound a "
    "characterised-device assumption buys";
constexpr std::string_view DI_REFUSED =
    "source=\"device-independent\" is refused: ombrel ships no device-independent bound, by "
    "decision. Three pieces are missing. The NPA hierarchy: a device-independent rate needs a "
    "semidefinite programme over moment matrices of non-commuting operators, which none of "
    "ombrel's three solvers (sdp_phase, dm_secure and lp_dual) solves. Entropy accumulation for "
    "coherent attacks: the Holevo bound chi(|s|) holds against collective attacks only. And an s "
    "free of the detection loophole: discarding no-click rounds is fair sampling, which a "
    "device-independent claim may not assume. That needs detection efficiency {} for the "
    "maximally entangled state with a missing click read as -1 (New J. Phys. 11, 045021 (2009), "
    "Fig. 3), and {} for a partially entangled two-qubit state under plain CHSH (Quantum 5, 443 "
    "(2021), table 3); the default efficiency of `om.ClickDetector` is 0.20. Pass "
    "source=\"measured\" for the collective-attack rate";
constexpr const char* FINITE_REFUSED =
    "finite-key E91 is refused. (1) chi(|s|) is an asymptotic per-round Holevo quantity against "
    "collective attacks (Phys. Rev. Lett. 98, 230501 (2007)); entropy accumulation on E91 "
    "(Commun. Math. Phys. 379, 867 (2020), arXiv:1607.01796, Sec. 5; Commun. Math. Phys. 405, "
    "261 (2024), arXiv:2203.04989, Sec. 5.2) estimates a phase error and reads no CHSH value; "
    "only a device-independent analysis does (Nat. Commun. 9, 459 (2018)). (2) s arrives as an "
    "argument with no round count, so no confidence interval can be taken on it; Lemma 8 of "
    "Phys. Rev. X 3, 031006 (2013), arXiv:1208.0023 tests a tolerated S_tol instead, and an "
    "epsilon on gain and e_bit alone is the composition that b92_finite refuses. (3) A local "
    "violation certifies Alice's measurement overlap (ekert_overlap), worth at most the one bit "
    "a mutually unbiased pair gives outright: 7.149% against 11.003%; pair_finite is that "
    "length at deterministic detection. (4) The post-selection must be charged: Lemma 7 leaves "
    "no key below eta = 0.1134 at visibility 0.999 and a 1% error rate, and an uncharged "
    "coincidence-counted s is fair sampling. Use ekert_rate with source=\"measured\" and call "
    "the result asymptotic";

// The least double at or above x widened by 2^-96 of itself, more than the error of the few
// double-double operations that form x (a few 2^-104 of it): never below the exact value.
double round_above(DD x) { return dd_round_up(x + DD(0x1p-96 * x.hi)); }

// The singlet correlation's validation, under the names "a", "b" and "v" of ekert_correlate.
void check_correlate(double a, double b, double v) {
    check_finite("a", a);
    check_finite("b", b);
    check_prob("v", v);
}

}  // namespace

double chsh_mag(double s) {
    check_finite("s", s);
    const double m = std::fabs(s);
    if (m > TSIRELSON_GUARD) throw Invalid(msg(TSIRELSON_MSG, TSIRELSON, s));
    return m;
}

double chsh_key(double gain, double e_bit, double s, double f_ec, double sift) {
    const double chi = pairs::pair_holevo(s);
    return std::max((gain * sift) * ((1.0 - chi) - h2_leak(f_ec, e_bit)), 0.0);
}

// Alice measures at 0, pi/4, pi/2 and Bob at pi/4, pi/2, 3*pi/4 (Ekert 1991): (a2, b1) and
// (a3, b2) are the key pairs, (a1, a3) against (b1, b3) the CHSH quadruple.
std::tuple<double, double, double, double, double, double> ekert_settings() {
    return {0.0, PI / 4, HALF_PI, PI / 4, HALF_PI, 3 * PI / 4};
}

double ekert_correlate(double a, double b, double v) {
    check_correlate(a, b, v);
    return std::cos(a - b) * (-v);
}

// S = E(a1, b1) - E(a1, b3) + E(a3, b1) + E(a3, b3), each E validated as ekert_correlate does.
double ekert_chsh(double a1, double a3, double b1, double b3, double v) {
    check_correlate(a1, b1, v);
    check_correlate(a1, b3, v);
    check_correlate(a3, b1, v);
    check_correlate(a3, b3, v);
    return ((v * std::cos(a1 - b3) - v * std::cos(a1 - b1)) - v * std::cos(a3 - b1)) -
           v * std::cos(a3 - b3);
}

// Bell-diagonal state: Q = (1 - |s|/(2*sqrt(2)))/2.
double ekert_qber(double s) {
    const double m = chsh_mag(s);
    return std::min(std::max((m / -TSIRELSON + 1.0) * 0.5, 0.0), 0.5);
}

double ekert_rate(double gain, double e_bit, double s, double f_ec, double sift,
                  const std::string& source) {
    check_prob("gain", gain);
    check_err("e_bit", e_bit);
    check_fec(f_ec);
    check_prob("sift", sift);
    const double m = chsh_mag(s);
    if (source == "measured") return chsh_key(gain, e_bit, m, f_ec, sift);
    if (source == "device-independent")
        throw Refused(msg(DI_REFUSED, ETA_MAXIMAL, ETA_PARTIAL));
    if (source == "modelled") throw Invalid(MODELLED_REFUSED);
    throw Invalid(msg(SOURCE_MSG, fmt_quoted(source)));
}

std::tuple<double, double, double> ekert_point(double gain, double e_bit, double f_ec,
                                               double sift) {
    check_prob("gain", gain);
    check_err("e_bit", e_bit);
    check_fec(f_ec);
    check_prob("sift", sift);
    const double v = 1.0 - (e_bit + e_bit);
    check_prob("v", v);
    const double s = v * TSIRELSON;
    const double chi = pairs::pair_holevo(s);
    const double key_chsh = std::max(((1.0 - chi) - h2_leak(f_ec, e_bit)) * (gain * sift), 0.0);
    const double key_symmetry = pairs::pair_rate(gain, e_bit, e_bit, f_ec, sift);
    return {s, key_chsh, key_symmetry};
}

double ekert_threshold(double f_ec) {
    check_fec(f_ec);
    const auto keeps_key = [&](double mid) {
        const double v = 1.0 - (mid + mid);
        check_prob("v", v);
        const double chi = pairs::pair_holevo(v * TSIRELSON);
        return (1.0 - chi) > f_ec * h2(mid);
    };
    // 200 halvings resolve the threshold to 1e-61 absolutely. A huge f_ec puts it below that
    // (under 1e-49 the mid-point is no longer good to 1e-12, and under 1e-61 it is many times
    // too high); the same bisection then goes on until the bracket is relatively narrow.
    return narrow_bracket(bisect_bracket(0.0, LOCAL_QBER, 200, keeps_key), keeps_key).mid();
}

// Lemma 6: a local CHSH magnitude m certifies the overlap c = 1/2 + (m/8)*sqrt(8 - m^2) of
// Alice's two measurements; Lemma 7 charges the post-selection that keeps a fraction eta.
std::tuple<double, double> ekert_overlap(double s, double eta) {
    const double m = chsh_mag(s);
    check_prob("eta", eta);
    if (eta <= 0) throw Invalid(std::string(ETA_MSG));
    if (m < 2) throw Invalid(msg(LOCAL_MSG, s));
    const double m2 = m * m;
    if (m2 <= OVERLAP_LITERAL) {
        const double c_test = std::sqrt(8.0 - m2) * (0.125 * m) + 0.5;
        return {c_test, (c_test - 0.5) / eta + 0.5};
    }
    // Towards Tsirelson's bound 8 - m*m cancels to the rounding of m*m: a few ulps below 2
    // sqrt(2) the literal overlap is 2e-9 low, and c_key, which divides the rounded c_test - 1/2
    // by eta, 4 % low at eta = 1e-8; a low overlap certifies more key. Here m^2 = m2 + lo exactly
    // (8 - m2 is exact for m2 in [4, 16]); the root, the product and the quotient by eta are taken
    // in double-double from the excess c - 1/2 itself, and both overlaps are rounded up. Between
    // 2 sqrt(2) and the guard the excess is 0 and both are exactly 1/2.
    const DD d = two_sum(8.0 - m2, -std::fma(m, m, -m2));
    if (!(d.hi > 0)) return {0.5, 0.5};
    const DD excess = dd_sqrt(d) * DD(0.125 * m);
    // An excess over eta beyond the double range leaves c_key infinite, as the literal form does.
    const double ratio = excess.hi / eta;
    const double c_key = std::isfinite(ratio) ? round_above(excess / DD(eta) + DD(0.5)) : ratio;
    return {round_above(excess + DD(0.5)), c_key};
}

void ekert_finite(double n_total) {
    check_pos("n_total", n_total);
    throw Refused(FINITE_REFUSED);
}

}  // namespace ekert
