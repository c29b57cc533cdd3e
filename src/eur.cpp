// eur.cpp: finite-key arithmetic of the entropic uncertainty relation and its family gate.
//
// The key length is Eq. (2) of Tomamichel, Lim, Gisin and Renner, Nat. Commun. 3, 634 (2012):
// l = n (q - h(Q_tol + mu)) - leak - log2(2 / (eps_s^2 eps_c)), with the Serfling half-width mu
// of the k test bits drawn without replacement from n + k. The analysis needs (C1) two POVMs on
// Alice's system with an overlap c, (C2) a qubit source or one preparing by measuring half of an
// entangled pair, (C3) a test statistic sampled from one string by Serfling, and (C4) a memoryless
// receiver; the gate names which of these each shipped family fails.
#include "eur.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string_view>

#include "std.hpp"

namespace {

constexpr double COUNT_MAX = 1e15;
// Up to this average bin distance the cost's first term keeps its literal form.
constexpr double BALL_LITERAL_MAX = 10.0;
// |cos theta| above which eur_misalign forms 1 - c from sin theta (1 - c below 2^-10).
constexpr double MISALIGN_NEAR = 1.0 - 0x1p-9;
constexpr std::uint32_t DIM_MAX = 1048576;  // 2^20
// n q overflows for q above the largest double over n, yet n <= 1e15 < 2^50 keeps it below
// 2^1074: at 2^-RESCALE of itself it is finite, and a difference formed there and scaled back
// takes the same roundings as it would in a double with a wider exponent.
constexpr int RESCALE = 64;
double scaled_down(double x) { return std::ldexp(x, -RESCALE); }
double scaled_up(double x) { return std::ldexp(x, RESCALE); }

constexpr std::string_view COUNT_MSG = "{} must be a count in [1, {}], got {}";
constexpr std::string_view C_ZERO_MSG =
    "c must be > 0, got {}: two POVMs resolving the same identity overlap at least 1/d";
constexpr std::string_view Q_GUARD_MSG =
    "q came out {} at c = {}, which is not a non-negative finite quality";
constexpr std::string_view MU_GUARD_MSG =
    "mu came out {} at n = {}, k = {}, eps_s = {}, which is not a positive finite half-width";
constexpr std::string_view SMOOTH_GUARD_MSG =
    "the min-entropy bound {} is not at or below n q = {}: the max-entropy is SPENT";
constexpr std::string_view SMOOTH_RANGE_MSG =
    "the min-entropy bound n q - h_max at n = {}, q = {}, h_max = {} exceeds the largest double: "
    "n q overflows and h_max does not bring it back into range";
constexpr std::string_view LENGTH_GUARD_MSG =
    "the key length {} is not at or below n q = {}: every correction here is SUBTRACTED";
constexpr std::string_view BALL_GUARD_MSG =
    "log2 gamma({}) came out {}, which is not a non-negative finite cost";
constexpr std::string_view BINNED_MSG =
    "dq dp = {} is at or above 2 pi = {}, where the closed-form quality is at or below zero and "
    "certifies nothing; the exact constant there (0.357 bits at dq = dp = 2.5) needs the radial "
    "prolate spheroidal wave function, not implemented";
constexpr std::string_view DIM_MSG =
    "d must be a dimension in [2, {}], got {}: one basis has no complementary partner";

constexpr std::string_view UNKNOWN_MSG =
    "unknown family {}. \"qubit\" (a source in two conjugate bases, the setting of Nat. Commun. "
    "3, 634 (2012)) returns a quality and is not a path here; every shipped family is refused "
    "by name: bb84, sixstate, sarg, b92, cow, dps, rrdps, mdi, cvmdi, pairing, bbm92, e91, "
    "gaussian, cv, dmcs; \"squeezed\" points at eur_binned";

constexpr const char* REFUSE_BB84 =
    "bb84: C2 fails, and C3 with it. C2: the system's BB84 is weak-coherent with a decoy layer, "
    "while the entropic-uncertainty analysis (Nat. Commun. 3, 634 (2012)) admits a qubit source "
    "or one that prepares by measuring half of an entangled pair, and prints its numerics for a "
    "perfect single-photon source with q = 1; C3: the test statistic is a sifted error rate "
    "bounded from decoy gains, not a Serfling subset of one Z-string. Use `bb84_length` (Phys. "
    "Rev. A 89, 022307 (2014)), already valid against general attacks";
constexpr const char* REFUSE_SIXSTATE =
    "sixstate: C2 fails on the weak-coherent source, as for bb84. C1 holds, the relation reading "
    "exactly two POVMs: Phys. Rev. Research 3, 023019 (2021), arXiv:2008.03510, Eq. (A.19), reads "
    "all three bases through a conjugate string (M0 = Y or M1 = Z at position i according to "
    "whether the key basis erred there, at overlap 1/2^n). For a single-photon source use "
    "`sixstate_finite`, built on Phys. Rev. Lett. 100, 200501 (2008), arXiv:0708.0709";
constexpr const char* REFUSE_SARG =
    "sarg: C1 fails: the announcement is a PAIR, so the sifted quantity is not a second POVM on "
    "Alice's system. `sarg_rate` pays privacy amplification on Q_1 and Q_2, after Phys. Rev. A "
    "73, 012337 (2006), Eq. (39)";
constexpr const char* REFUSE_B92 =
    "b92: C1 fails. Two non-orthogonal states and one measurement: no second basis, no overlap "
    "c, no q. `b92_phase` derives the phase error from the loss and the state overlap by "
    "discrimination";
constexpr const char* REFUSE_COW_DPS =
    "cow/dps: C4 fails first and C1 second: a delay interferometer reads CONSECUTIVE pulses, so "
    "the receiver is not memoryless, and the visibility is not a POVM on the signal system. The "
    "route is a PROTOCOL CHANGE and both ship. Coherent-one-way with the vacuum decoy sequence "
    "(Opt. Express 30, 23783 (2022), arXiv:2107.09329; Phys. Rev. Research 6, 013022 (2024), "
    "arXiv:2309.16136) is `sdp_length`; differential phase shift (Phys. Rev. Research 5, 023132 "
    "(2023), arXiv:2301.09844, Sec. IV.1) is `dps_finite`; `cow_rate` reads the three-sequence "
    "protocol, where e_phase stays supplied";
constexpr const char* REFUSE_RRDPS =
    "rrdps: C3 fails structurally, and C4 with it: RRDPS monitors no disturbance, so there is no "
    "complementary-basis sample, and the receiver compares two pulses chosen after the fact. Use "
    "`rrdps_length`, a finite key on a different argument";
constexpr const char* REFUSE_MDI =
    "mdi/cvmdi: C1 fails across parties: the key statistic is a COINCIDENCE at an untrusted "
    "relay, not two POVMs on one system; C2 fails at both weak-coherent senders. Use "
    "`mdi_length` (Nature Communications 5, 3732 (2014), arXiv:1307.1081), already against "
    "general attacks; `cvmdi_rate` is asymptotic";
constexpr const char* REFUSE_PAIRING =
    "pairing: C3 and C4 fail together: rounds pair AFTER the announcement, so there is no fixed "
    "n-round string for Serfling and the receiver reads across rounds -- the property that fails "
    "ps_family(\"pairing\")";
constexpr const char* REFUSE_BBM92 =
    "bbm92/e91: C1, C2 and C4 hold, the entanglement-based source of Nat. Commun. 3, 634 (2012) "
    "itself, at q = 1. Missing is a length to feed: `om.PairLink` ships no key length, and "
    "post-selecting on coincidences at threshold detectors is the fair-sampling assumption; the "
    "relation is one-sided device independent, no step toward what the `ekert` module rules out";
constexpr const char* REFUSE_GAUSSIAN =
    "gaussian/cv: C2 and C3 fail on the PROTOCOL SHAPE. The continuous-variable analysis (Phys. "
    "Rev. Lett. 109, 100502 (2012), with Erratum Phys. Rev. Lett. 112, 019902 (2014), "
    "arXiv:1112.2179) needs a trusted entangled source in Alice's lab, binned homodyne on both "
    "sides and direct reconciliation: \"Placing the trusted source in Alice's lab also implies "
    "that the analysis is not compatible with reverse reconciliation\". The system's Gaussian "
    "link is coherent-state and reverse-reconciled, and `cv_finite` follows Phys. Rev. A 81, "
    "062343 (2010), collective attacks only; that paper's epsilon term is O(log 1/(eps_s "
    "eps_c)), with no constant to transcribe";
constexpr const char* REFUSE_DMCS =
    "dmcs: C1 fails. M-PSK has one heterodyne receiver and no complementary basis; `dm_secure` "
    "bounds a relative entropy over region operators on a different cone (the Hermitian cone "
    "module, `herm`), and the two proofs share no q";
constexpr const char* REFUSE_SQUEEZED =
    "squeezed: not a protocol ombrel ships, and q is not a constant for it -- a trusted "
    "two-mode squeezed (entangled) source read by binned homodyne has a quality set by the bin "
    "widths: call eur_binned(dq, dp)";

void check_block(std::string_view name, double x) {
    if (!(std::isfinite(x) && x >= 1 && x <= COUNT_MAX))
        throw Invalid(msg(COUNT_MSG, name, fmt_exp(COUNT_MAX), x));
}

// Binary entropy of the key length: the argument saturates at 1/2. Below it this is h2, whose
// second term takes log1p for a small argument (the plain log2(1 - h) reads the entropy low, by
// about 1e-16 bits, which n of up to 1e15 turns into a tenth of a bit too much key).
double h_sat(double h) {
    if (h >= 0.5) return 1.0;
    return h2(h);
}

}  // namespace

namespace eur {

double quality(double c) {
    check_prob("c", c);
    if (c == 0) throw Invalid(msg(C_ZERO_MSG, c));
    const double l = std::log2(c);
    const double q = -l;
    if (!(q >= l)) throw Invalid(msg(Q_GUARD_MSG, q, c));
    return q;
}

double conjugate(std::uint32_t d) {
    if (!(d >= 2 && d <= DIM_MAX)) throw Invalid(msg(DIM_MSG, DIM_MAX, d));
    return quality(1.0 / static_cast<double>(d));
}

double misalign(double theta) {
    check_finite("theta", theta);
    // The overlap of two rank-1 qubit bases: max |<a|b>|^2 = (1 + |cos theta|) / 2.
    const double a = std::fabs(std::cos(theta));
    if (a > MISALIGN_NEAR) {
        // Near a whole number of half turns the overlap rounds towards 1 and -log2 of it keeps
        // about 1e-16/(1 - c) of itself (read high at theta = 1e-6, 0 from 1e-8 on). There
        // 1 - c = (1 - |cos|)/2 = sin^2 / (2 (1 + |cos|)), from sin, which reduces its argument
        // exactly at any magnitude, and q = -log1p(-(1 - c)) / ln 2.
        const long double s = std::sin(theta);
        const long double x = s * s / (2.0L * (1.0L + a));
        if (x > 0) {
            // A 1 - c below the normal range is summed in long double (no subnormal product)
            // and rounded once; there log1p(-x) is -x to far below the last bit.
            if (x < std::numeric_limits<double>::min())
                return static_cast<double>(x / std::numbers::ln2_v<long double>);
            return -std::log1p(-static_cast<double>(x)) / LN2;
        }
    }
    return quality((a + 1.0) * 0.5);
}

double memory(double q, double h_ab) {
    check_nonneg("q", q);
    check_finite("h_ab", h_ab);
    return q + h_ab;
}

double asymptotic(double q, double e_bit, double e_phase) {
    check_nonneg("q", q);
    check_err("e_bit", e_bit);
    check_err("e_phase", e_phase);
    return (q - h2(e_bit)) - h2(e_phase);
}

double smooth(double n, double q, double h_max) {
    check_block("n", n);
    check_nonneg("q", q);
    check_nonneg("h_max", h_max);
    const double nq = n * q;
    if (!std::isfinite(nq)) {
        // h_max may bring n q - h_max back into range (2 * 1e308 - 1e308); only a difference
        // beyond the largest double is refused, and the refusal says so.
        const double r = scaled_up(scaled_down(n) * q - scaled_down(h_max));
        if (!std::isfinite(r)) throw Invalid(msg(SMOOTH_RANGE_MSG, n, q, h_max));
        return r;
    }
    const double r = nq - h_max;
    if (!(std::isfinite(r) && r <= nq)) throw Invalid(msg(SMOOTH_GUARD_MSG, r, nq));
    return r;
}

double serfling(double n, double k, double eps_s) {
    check_block("n", n);
    check_block("k", k);
    check_eps("eps_s", eps_s);
    const double p = ((k + 1.0) / k) * ((n + k) / (n * k));
    const double a = ln_over(4.0, eps_s) * p;
    const double mu = std::sqrt(a);
    if (!(a != 0 && std::isfinite(mu))) throw Invalid(msg(MU_GUARD_MSG, mu, n, k, eps_s));
    return mu;
}

double ball(double t) {
    check_nonneg("t", t);
    if (t == 0) return 0.0;
    const double s = std::sqrt(t * t + 1.0);
    // (s + 1)/t = 1 + x with x = (1 + 1/(s + t))/t, since s - t = 1/(s + t). Once t is large the
    // quotient rounds towards 1 and log2 of it loses its digits (t log2 e is lost in full from
    // t of about 1e16, which overstates the key), so the first term takes log1p(x) there. Up to
    // t = 10 the literal form is good to a few ulps and is kept. An overflowing t*t leaves s
    // infinite, and the literal form's infinite cost is refused below.
    const double first = (t <= BALL_LITERAL_MAX || !std::isfinite(s))
                             ? std::log2((s + 1.0) / t) * t
                             : std::log1p((1.0 + 1.0 / (s + t)) / t) / LN2 * t;
    const double r = first + std::asinh(t) / LN2;
    if (!(std::isfinite(r) && r >= 0)) throw Invalid(msg(BALL_GUARD_MSG, t, r));
    return r;
}

double binned(double dq, double dp) {
    check_pos("dq", dq);
    check_pos("dp", dp);
    const double x = dq * dp;
    // Overlap of binned position and momentum, c = dq dp / (2 pi hbar): Phys. Rev. Lett. 109,
    // 100502 (2012), valid while it stays below 1.
    if (x < TAU) {
        const double c = x / TAU;
        // Below the normal range c keeps only a few digits, and a c rounded low overstates q
        // (5.6e-7 relative at dq = dp = 1e-160): there the quality is summed from the
        // logarithms of the widths. A product that underflows to 0 is refused by quality.
        if (c > 0 && c < std::numeric_limits<double>::min())
            return -((std::log2(dq) + std::log2(dp)) - std::log2(TAU));
        return quality(c);
    }
    throw Invalid(msg(BINNED_MSG, x, TAU));
}

double length(double n, double k, double q, double q_tol, double leak, double eps_s,
              double eps_c) {
    // q, the tolerated error and the leak come first, then the correctness parameter, then the
    // sample sizes and eps_s through the Serfling half-width.
    check_nonneg("q", q);
    check_err("q_tol", q_tol);
    check_nonneg("leak", leak);
    check_eps("eps_c", eps_c);
    const double mu = serfling(n, k, eps_s);
    const double big_h = h_sat(q_tol + mu);
    const double nq = n * q;
    // log2(2/(eps_s^2 eps_c)); eps_s^2 eps_c underflows long before either epsilon does.
    const double ratio = 2.0 / ((eps_s * eps_s) * eps_c);
    const double pa = std::isfinite(ratio) ? std::log2(ratio)
                                           : 1.0 - (2.0 * std::log2(eps_s) + std::log2(eps_c));
    // Where n q overflows, a leak near the largest double may still leave l in range.
    const double n_s = scaled_down(n);
    const double l =
        std::isfinite(nq)
            ? ((nq - big_h * n) - leak) - pa
            : scaled_up(((n_s * q - big_h * n_s) - scaled_down(leak)) - scaled_down(pa));
    if (!(std::isfinite(l) && nq >= l)) throw Invalid(msg(LENGTH_GUARD_MSG, l, nq));
    return l;
}

double family(const std::string& name) {
    if (name == "qubit") return 1.0;
    if (name == "bb84") throw Refused(REFUSE_BB84);
    if (name == "sixstate") throw Refused(REFUSE_SIXSTATE);
    if (name == "sarg") throw Refused(REFUSE_SARG);
    if (name == "b92") throw Refused(REFUSE_B92);
    if (name == "cow" || name == "dps") throw Refused(REFUSE_COW_DPS);
    if (name == "rrdps") throw Refused(REFUSE_RRDPS);
    if (name == "mdi" || name == "cvmdi") throw Refused(REFUSE_MDI);
    if (name == "pairing") throw Refused(REFUSE_PAIRING);
    if (name == "bbm92" || name == "e91") throw Refused(REFUSE_BBM92);
    if (name == "gaussian" || name == "cv") throw Refused(REFUSE_GAUSSIAN);
    if (name == "dmcs") throw Refused(REFUSE_DMCS);
    if (name == "squeezed") throw Refused(REFUSE_SQUEEZED);
    throw Invalid(msg(UNKNOWN_MSG, fmt_quoted(name)));
}

double secret(const std::string& family_name, double n, double k, double q_tol, double leak,
              double eps_s, double eps_c) {
    const double q = family(family_name);
    return length(n, k, q, q_tol, leak, eps_s, eps_c);
}

}  // namespace eur
