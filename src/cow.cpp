// cow.cpp: the coherent-one-way protocols: COW' phase-error bounds and finite key, and the
// three-sequence protocol's closed forms (cow_*).
//
// The closed form follows Opt. Express 30, 23783 (2022), Eqs. (7) and (12), with its one
// unmeasured term bounded by 1; the finite-key chain follows Phys. Rev. Research 6, 013022
// (2024), Eqs. (18)-(28), with Kato's inequality (arXiv:2002.04357). The certified bound is the
// dual of max Z1[2][3] - Z0[2][3] over positive semidefinite click operators Z0, Z1 and a
// no-click remainder that add up to the Gram matrix of the four sequences and reproduce the
// eight monitoring gains on their diagonals. Expressions are evaluated in the order written.
#include "cow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "sdp.hpp"
#include "std.hpp"

namespace cow {

namespace {

constexpr std::string_view RECORD_LEN_MSG =
    "q0 and q1 must each hold the four sequence gains |0>|0>, |a>|a>, |0>|a>, |a>|0>, got {} and "
    "{}";
constexpr std::string_view INTERVAL_LEN_MSG =
    "q0 and q1 must each hold the four sequence gains |0>|0>, |a>|a>, |0>|a>, |a>|0> and lo the "
    "two lower bounds |0>|0>, |a>|a> at D_M0, got {}, {} and {}";
constexpr std::string_view BOTH_MSG =
    "sequence {} clicks at both monitoring detectors with total probability {} > 1, which no "
    "sub-POVM can produce";
constexpr std::string_view LO_MSG =
    "the lower bound on decoy gain {} at D_M0 exceeds its upper bound ({} > {}): the two came "
    "from different records";
constexpr std::string_view NEVER_MSG =
    "the monitoring line never clicked on either bit sequence, so the phase error rate is a ratio "
    "0/0 and is undefined";
constexpr std::string_view COUNT_MSG =
    "count must not exceed k (got {} > {}): Kato's variables are Bernoulli, one per round, so k "
    "rounds cannot produce more than k clicks";
constexpr std::string_view KATO_V_MSG =
    "Kato's optimiser has no finite solution at this (k, count, eps)";
constexpr std::string_view KATO_H_MSG =
    "Kato's b has no real value at k = {}, count = {}, eps = {}, so no deviation is certified "
    "here";
constexpr std::string_view KATO_B_MSG =
    "Kato's inequality requires b >= |a| and the optimiser returned b = {}, a = {}: the bound it "
    "would give is outside the theorem";
constexpr std::string_view KATO_DEV_MSG =
    "the Kato deviation is not finite at this (k, count, eps)";
constexpr const char* FINITE_REFUSAL =
    "no finite key on the certified COW' phase error; use the analytic chain sdp_kato -> "
    "sdp_interval -> sdp_sample -> sdp_length, which om.security.keylength reaches as "
    "\"cow-vacuum\". It lacks: (1) a constraint set of the right shape: the certified programme "
    "reads the eight monitoring gains as equalities, while finite statistics give a box of six "
    "Kato intervals and four observed bit gains, and no monotonicity makes a corner of that box a "
    "bound; (2) a composable epsilon budget: the split eps_sec = 2*eps + eps_0 + 6*eps_1 + eps_2 "
    "of Phys. Rev. Research 6, 013022 (2024) counts six bounded gains, a box programme reads ten, "
    "and no term charges the solver's failures to converge; (3) a published proof: a 2026 "
    "manuscript states the finite-key extension only as a conditional.";

constexpr std::string_view ZERO_GAIN_MSG =
    "every monitoring gain must be > 0; sequence {} reads {} and {}: a zero gain leaves the "
    "constraint set no interior for the path. Use sdp_analytic, which needs none";
constexpr std::string_view SPECTRUM_MSG =
    "the dual point could not be certified after {} iterations: a slack block has no finite "
    "spectrum";
constexpr std::string_view FLOOR_MSG =
    "no measurement reproduces this record: the certified dual value {} sits below the "
    "Cauchy-Schwarz floor {} that every feasible point respects, which proves the constraint set "
    "is empty";
constexpr std::string_view CEILING_MSG =
    "the interior-point path did not resolve this record: it stopped after {} iterations with "
    "status \"{}\" at a dual value {} above the Cauchy-Schwarz ceiling {}, so the bound certifies "
    "nothing the two-by-two minors did not already";
constexpr std::string_view ABOVE_MSG =
    "the interior-point path did not resolve this record: it stopped after {} iterations with "
    "status \"{}\" at a certified {}, above the {} the Cauchy-Schwarz closed form already gives. "
    "The value is a valid bound and a useless one; nothing tighter than the closed form was "
    "proved here";
constexpr std::string_view GAP_MSG =
    "the interior-point path stopped after {} iterations with status \"{}\" at a central-path "
    "gap of {} in phase-error units, above the requested {}. The bound it reached is still valid; "
    "ask for a larger reltol to accept it";

// 9*sqrt(2), rounded once.
constexpr double NINE_ROOT2 = 12.727922061357857;
constexpr double DBL_EPS = std::numeric_limits<double>::epsilon();
// 2^-46: the margin, relative to the largest slack entry, kept above the certified spectrum.
constexpr double MARGIN = 1.4210854715202004e-14;

// sqrt of a positive value, 0 otherwise (NaN included).
double r(double v) { return v > 0.0 ? std::sqrt(v) : 0.0; }

// min(u, 1) with NaN read as 1, max(v, 0) with NaN read as 0.
double cap1(double u) { return u < 1.0 ? u : 1.0; }
double floor0(double v) { return v > 0.0 ? v : 0.0; }


void check_sum(std::size_t i, double a, double b) {
    const double sum = a + b;
    if (sum > 1.0) throw Invalid(msg(BOTH_MSG, i, sum));
}

// The shared validation of the honest-channel functions.
void check_channel(double mu, double t_b, double eta, double dark) {
    check_pos("mu", mu);
    check_prob("t_b", t_b);
    check_unit("eta", eta);
    check_gate("dark", dark);
}

// G with f = e^-mu and g = e^(-mu/2), row-major.
std::array<double, 16> gram(double mu) {
    const double f = std::exp(-mu), g = std::exp(-mu / 2.0);
    return {1.0, f, g, g,  //
            f, 1.0, g, g,  //
            g, g, 1.0, f,  //
            g, g, f, 1.0};
}

constexpr const char* REFUSE_COW_FINITE =
    "finite-key COW is refused, and the question is malformed rather than unimplemented. "
    "(1) THE EPSILON WOULD COVER EVERYTHING BUT THE THING IT IS FOR: the SUPPLIED e_phase sits "
    "outside the budget. A finite-key length composes the failure probabilities of the estimates "
    "it makes, and here the phase error is an input rather than an estimate; a published "
    "composition of that kind (Nat. Photon. 9, 163 (2015)) was later shown to be insecure "
    "(Phys. Rev. Lett. 125, 260510 (2020)). "
    "(2) THERE IS NOTHING TO ESTIMATE: the zero-error attack of New J. Phys. 23, 093005 (2021) "
    "holds the monitoring visibility at 1 and the error rate at 0 through a total break, so no "
    "sample of those statistics, however large, bounds the phase error. "
    "(3) THE ROUTE IS A PROTOCOL CHANGE, NOT A POST-PROCESSING ONE: COW' appends the vacuum "
    "sequence |0>|0>, making e_phase derived (Opt. Express 30, 23783 (2022), arXiv:2107.09329). "
    "For finite keys call sdp_interval, sdp_sample and sdp_length (Phys. Rev. Research 6, 013022 "
    "(2024), arXiv:2309.16136); their numbers are not comparable with cow_rate's.";

}  // namespace

// ---- gain record and closed form ---------------------------------------------------------------

void check_record(std::span<const double> q0, std::span<const double> q1) {
    if (q0.size() != 4 || q1.size() != 4) throw Invalid(msg(RECORD_LEN_MSG, q0.size(), q1.size()));
    for (std::size_t i = 0; i < 4; ++i) {
        check_prob("q0", q0[i]);
        check_prob("q1", q1[i]);
        check_sum(i, q0[i], q1[i]);
    }
}

double sdp_analytic(std::vector<double> q0, std::vector<double> q1, double mu) {
    check_pos("mu", mu);
    check_record(q0, q1);
    const double x = mu;
    const double e = 2.0 * (std::exp(-x) + 1.0);
    const double t = 2.0 * photon_prob(x);
    const double ex = std::exp(x), eh = std::exp(x / 2.0), emh = std::exp(-x / 2.0);
    const double w = emh * r(q1[0]) + eh * r(q1[1]);
    const double u = (t * (r(q1[1]) * ex + (t / 4.0) * ex + r(q1[0])) + w * w) / e;
    const double d = eh * r(q0[1]) - emh * r(q0[0]);
    const double v = (d * d - t * (r(q0[1]) * ex + r(q0[0]))) / e;
    const double q = q1[2] + q0[2] + q0[3] + q1[3];
    if (2.0 * q <= 0.0) throw Invalid(std::string(NEVER_MSG));
    return ((q0[2] + q0[3]) * 2.0 + cap1(u) * e - floor0(v) * e) / (2.0 * q);
}

// ---- finite-key chain --------------------------------------------------------------------------

double sdp_kato(double k, double count, double eps, bool upper) {
    check_pos("k", k);
    check_nonneg("count", count);
    check_eps("eps", eps);
    if (k < count) throw Invalid(msg(COUNT_MSG, count, k));

    // Kato's optimised coefficients, Phys. Rev. Research 6, 013022 (2024), Eqs. (24)-(28).
    const double l = std::log(eps), c = count, s = std::sqrt(k);
    const double d = 9.0 * c * (k - c) - 2.0 * k * l;
    const double v = 4.0 * (9.0 * k - 8.0 * l) * d;
    if (!(std::isfinite(v) && v != 0.0)) throw Invalid(std::string(KATO_V_MSG));
    const double p = 72.0 * l * c * (k - c) * s - 16.0 * (l * l) * k * s;
    const double rr = NINE_ROOT2 * (k - 2.0 * c) * std::sqrt(-(k * k) * l * d);
    const double a = upper ? 3.0 * (p + rr) / v : -3.0 * (p - rr) / v;
    const double g = upper ? 24.0 : -24.0;
    const double h = 18.0 * (a * a) * k - l * (9.0 * k + 16.0 * (a * a) + g * a * s);
    if (!(h >= 0.0)) throw Invalid(msg(KATO_H_MSG, k, count, eps));
    const double b = std::sqrt(h) / (3.0 * std::sqrt(2.0 * k));
    // At count = 0 (lower) and count = k (upper) the optimum sits on b = |a| exactly: there
    // a = 3 sqrt(k)/4, the factor (3 sqrt(k) - 4|a|)^2 inside H vanishes and the deviation is 0.
    // H's terms reach `scale` in magnitude, so its rounding moves b off |a| by a few ulps of
    // scale/H either way; within that the exact deviation 0 is returned.
    const bool equality = upper ? c == k : c == 0;
    if (equality) {
        const double scale = 18.0 * (a * a) * k +
                             std::fabs(l) * ((9.0 * k + 16.0 * (a * a)) + 24.0 * std::fabs(a) * s);
        const double slack = 4.0 * DBL_EPS * std::fabs(a) * (1.0 + scale / h);
        if (h > 0 && std::fabs(b - std::fabs(a)) <= slack) return 0.0;
    }
    if (!(b >= std::fabs(a))) throw Invalid(msg(KATO_B_MSG, b, a));
    const double x = 2.0 * c / k - 1.0;
    double dev = s * (x * a + b);
    // Where x a < 0 the sum x a + b cancels: at count = 0 (upper) or count = k (lower) b and |a|
    // agree to about 1/k, so from k of about 1e15 the literal sum loses every digit and can even
    // return 0. The same value is (b^2 - x^2 a^2)/(b - x a) with b^2 - a^2 = -L (4a + (g/8) s)^2 /
    // (18 k) (H above with 9 k = 9 s^2 as a square) and 1 - x^2 = 4 (c/k)((k - c)/k): no
    // cancellation. Any a gives a valid bound when its b is exact, and the optimum a gives the
    // least deviation, so the larger of the two forms is kept.
    if (x * a < 0.0) {
        const double t = 4.0 * a + (upper ? 3.0 : -3.0) * s;
        const double delta = ((-l) * (t * t)) / (18.0 * k);
        const double one_x2 = 4.0 * (c / k) * ((k - c) / k);
        const double stable = s * (((a * a) * one_x2 + delta) / (b - x * a));
        if (stable > dev) dev = stable;
    }
    if (!std::isfinite(dev)) throw Invalid(std::string(KATO_DEV_MSG));
    return dev;
}

double sdp_interval(double mu, std::vector<double> q0, std::vector<double> q1,
                    std::vector<double> lo) {
    check_pos("mu", mu);
    if (q0.size() != 4 || q1.size() != 4 || lo.size() != 2)
        throw Invalid(msg(INTERVAL_LEN_MSG, q0.size(), q1.size(), lo.size()));
    for (std::size_t i = 0; i < 4; ++i) {
        check_nonneg("q0", q0[i]);
        check_nonneg("q1", q1[i]);
    }
    for (std::size_t i = 2; i < 4; ++i) {
        check_prob("q0", q0[i]);
        check_prob("q1", q1[i]);
        check_sum(i, q0[i], q1[i]);
    }
    for (std::size_t j = 0; j < 2; ++j) {
        check_nonneg("lo", lo[j]);
        if (lo[j] > q0[j]) throw Invalid(msg(LO_MSG, j, lo[j], q0[j]));
    }

    // Decoy upper bounds (D_M1 and D_M0) and D_M0 lower bounds, capped at 1.
    const double u0 = std::min(q1[0], 1.0), u1 = std::min(q1[1], 1.0);
    const double a0 = std::min(q0[0], 1.0), a1 = std::min(q0[1], 1.0);
    const double b0 = std::min(lo[0], 1.0), b1 = std::min(lo[1], 1.0);

    const double x = mu;
    const double e = 2.0 * (std::exp(-x) + 1.0);
    const double t = 2.0 * photon_prob(x);
    const double ex = std::exp(x), emx = std::exp(-x);
    const double w = std::exp(x / 2.0) * r(u1) + std::exp(-x / 2.0) * r(u0);
    const double u = (w * w + t * (r(u1) * ex + (t / 4.0) * ex + r(u0))) / e;
    const double q = q1[2] + q0[2] + q0[3] + q1[3];
    if (2.0 * q <= 0.0) throw Invalid(std::string(NEVER_MSG));
    // The square of the closed form's V expanded: the two leading terms take the lower bounds,
    // the cross term and the T term the upper bounds.
    const double v = (b0 * emx + b1 * ex - 2.0 * r(a0 * a1)) / e - (t / e) * (ex * r(a1) + r(a0));
    return ((q0[2] + q0[3]) * 2.0 + cap1(u) * e - floor0(v) * e) / (2.0 * q);
}

double sdp_sample(double expect, double n_z, double eps) {
    check_nonneg("expect", expect);
    check_pos("n_z", n_z);
    check_eps("eps", eps);
    // Kato's inequality at a = 0, which is Azuma's width.
    return expect + sqrt_ratio(ln_over(1.0, eps) * 0.5, n_z);
}

double sdp_length(double n_z, double e_z, double phase, double f_ec, double eps_sec,
                  double eps_cor) {
    check_nonneg("n_z", n_z);
    check_err("e_z", e_z);
    check_err("phase", phase);
    check_fec(f_ec);
    check_eps("eps_sec", eps_sec);
    check_eps("eps_cor", eps_cor);
    // Phys. Rev. Research 6, 013022 (2024), Eq. (23); 5 = 1/(2*eps_0) with eps_0 = eps_sec/10.
    const double leak = h2_leak(f_ec * n_z, e_z);
    const double margin =
        (log2_over(5.0, eps_sec) + log2_over(5.0, eps_sec)) + log2_over(2.0, eps_cor);
    const double l = n_z * (1.0 - h2(phase)) - leak - margin;
    return l > 0.0 ? std::floor(l) : 0.0;
}

double sdp_eps(double eps_sec) {
    check_eps("eps_sec", eps_sec);
    // eps_sec = 2*eps + eps_0 + 6*eps_1 + eps_2 split into ten equal shares.
    return eps_sec / 10.0;
}

void sdp_finite(double rounds) {
    check_pos("rounds", rounds);
    throw Refused(FINITE_REFUSAL);
}

// ---- honest channel ----------------------------------------------------------------------------

std::array<double, 32> coherences(double mu, double t_b, double eta, double dark) {
    const double s = 1.0 - dark;
    const double k = -(1.0 - t_b) * eta;
    const double a = std::sqrt(mu);
    // Monitoring amplitudes: D_M0 sees both bins in phase, D_M1 their difference.
    const std::array<double, 4> beta0{0.0, a, a / 2.0, a / 2.0};
    const std::array<double, 4> beta1{0.0, 0.0, -a / 2.0, a / 2.0};
    const std::array<double, 16> g = gram(mu);
    // G_ij (1 - s e^x). Only D_M1's coherence between the bit sequences has x > 0: x = |k| mu/4
    // with G_23 = e^-mu. Once e^x overflows (mu above 2839), e^-mu has long been 0 and the
    // product is 0 * inf; there the exponents are joined, e^-mu - s e^(x - mu).
    // A weak pulse or a lossy line leaves 1 - s e^x near 0, where the difference keeps only the
    // digits above 1e-16 (the gains of 1e-17 photons read 0); past ten lost bits it is
    // dark - s expm1(x), which has no such rounding.
    auto click = [&](double gij, double x) {
        const double e = std::exp(x);
        if (std::isinf(e)) return gij - s * std::exp(x - mu);
        const double d = 1.0 - s * e;
        return gij * (std::fabs(d) >= 0x1p-10 ? d : dark - s * std::expm1(x));
    };
    std::array<double, 32> out{};
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) {
            out[i * 4 + j] = click(g[i * 4 + j], k * beta0[i] * beta0[j]);
            out[16 + i * 4 + j] = click(g[i * 4 + j], k * beta1[i] * beta1[j]);
        }
    return out;
}

std::vector<double> sdp_gram(double mu) {
    check_pos("mu", mu);
    const std::array<double, 16> g = gram(mu);
    return std::vector<double>(g.begin(), g.end());
}

std::pair<std::vector<double>, std::vector<double>> sdp_gains(double mu, double t_b, double eta,
                                                              double dark) {
    check_channel(mu, t_b, eta, dark);
    const std::array<double, 32> c = coherences(mu, t_b, eta, dark);
    std::vector<double> q0(4), q1(4);
    for (std::size_t i = 0; i < 4; ++i) {
        q0[i] = c[i * 4 + i];
        q1[i] = c[16 + i * 4 + i];
    }
    return {std::move(q0), std::move(q1)};
}

std::pair<double, double> sdp_data(double mu, double t_b, double eta, double dark) {
    check_channel(mu, t_b, eta, dark);
    const double s = 1.0 - dark;
    // The lit bin clicks; for a rare click as dark - s expm1(-x), as in coherences.
    const double x = mu * t_b * eta;
    double p = 1.0 - s * std::exp(-x);
    if (p < 0x1p-10) p = dark - s * std::expm1(-x);
    // Only the empty bin clicks, or both click and the random bit is wrong.
    const double e = (1.0 - p) * dark + 0.5 * p * dark;
    const double gain = s * p + 0.5 * p * dark + e;
    if (gain <= 0.0) return {0.0, 0.5};
    const double ratio = e / gain;
    return {gain, ratio < 0.5 ? ratio : 0.5};
}

double sdp_honest(double mu, double t_b, double eta, double dark) {
    check_channel(mu, t_b, eta, dark);
    const std::array<double, 32> c = coherences(mu, t_b, eta, dark);
    const double* c0 = c.data();
    const double* c1 = c.data() + 16;
    const double qh = c0[2 * 4 + 2] + c1[2 * 4 + 2] + c0[3 * 4 + 3] + c1[3 * 4 + 3];
    if (qh <= 0.0) throw Invalid(std::string(NEVER_MSG));
    const double e = 0.5 + (c1[2 * 4 + 3] - c0[2 * 4 + 3]) / qh;
    if (e >= 0x1p-10) return e;
    // A weak monitor: 1/2 plus a ratio near -1/2 keeps only the ratio's rounding (3 % high at
    // mu = 1e-8). Both detectors see the amplitude a/2 in both sequences, so with
    // u = (1 - t_b) eta a^2/4 the four diagonal entries are p = 1 - s e^-u and the coherences
    // e^-mu (1 - s e^-u) and e^-mu (1 - s e^u); then
    //   e = [dark + s (-expm1(-mu) sinh u - 2 sinh^2(u/2))] / (2 p), p = dark - s expm1(-u),
    // where for a weak pulse -expm1(-mu) sinh u is about 2 mu/u >= 8 times 2 sinh^2(u/2).
    const double s = 1.0 - dark;
    const double a = std::sqrt(mu) / 2.0;
    const double u = (1.0 - t_b) * eta * a * a;
    const double h = std::sinh(u / 2.0);
    const double p = dark - s * std::expm1(-u);
    return (dark + s * (-std::expm1(-mu) * std::sinh(u) - 2.0 * (h * h))) / (2.0 * p);
}

// ---- certified phase error ---------------------------------------------------------------------

namespace {

constexpr std::size_t VARS = 18;   // Y's 4 diagonal and 6 off-diagonal entries, z0, z1
constexpr std::size_t SIDE = 4;
constexpr std::size_t AREA = SIDE * SIDE;

// One 4 x 4 block with 19 matrices: Y in every block, then Diag(z0) in block 2 or Diag(z1) in
// block 3, and the constant 0, +X/2 or -X/2 with X = E23 + E32.
sdp::Block cow_block(double half_x, std::size_t diag_from) {
    sdp::Block b{std::vector<double>((VARS + 1) * AREA, 0.0), SIDE};
    auto at = [&](std::size_t m, std::size_t i, std::size_t j) -> double& {
        return b.mats[m * AREA + i * SIDE + j];
    };
    at(0, 2, 3) = half_x;
    at(0, 3, 2) = half_x;
    for (std::size_t i = 0; i < 4; ++i) at(1 + i, i, i) = 1.0;
    const std::size_t pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (std::size_t p = 0; p < 6; ++p) {
        at(5 + p, pairs[p][0], pairs[p][1]) = 1.0;
        at(5 + p, pairs[p][1], pairs[p][0]) = 1.0;
    }
    if (diag_from != 0)
        for (std::size_t i = 0; i < 4; ++i) at(diag_from + i, i, i) = 1.0;
    return b;
}

}  // namespace

std::tuple<double, double, std::uint64_t> sdp_phase(double mu, std::vector<double> q0,
                                                    std::vector<double> q1, double reltol) {
    check_pos("mu", mu);
    check_pos("reltol", reltol);
    check_record(q0, q1);
    for (std::size_t i = 0; i < 4; ++i)
        if (!(q0[i] > 0.0) || !(q1[i] > 0.0)) throw Invalid(msg(ZERO_GAIN_MSG, i, q0[i], q1[i]));

    const double f = std::exp(-mu), g = std::exp(-mu / 2.0);
    const std::vector<double> c{1.0,   1.0,   1.0,   1.0,   2.0 * f, 2.0 * g,
                                2.0 * g, 2.0 * g, 2.0 * g, 2.0 * f, q0[0], q0[1],
                                q0[2], q0[3], q1[0], q1[1], q1[2], q1[3]};
    double scale = 1.0;
    for (double ci : c)
        if (std::fabs(ci) > scale) scale = std::fabs(ci);

    sdp::Lmi lmi;
    lmi.c.resize(VARS);
    for (std::size_t i = 0; i < VARS; ++i) lmi.c[i] = c[i] / scale;
    lmi.blocks = {cow_block(0.0, 0), cow_block(0.5, 11), cow_block(-0.5, 15)};
    lmi.n = VARS;

    // Y = I: the 2 x 2 parts [[1, +-1/2], [+-1/2, 1]] of blocks 2 and 3 have eigenvalues 1/2 and
    // 3/2, so the start is strictly feasible by construction.
    std::vector<double> start(VARS, 0.0);
    for (std::size_t i = 0; i < 4; ++i) start[i] = 1.0;
    const double q = q0[2] + q1[2] + q0[3] + q1[3];
    const double gaptol = reltol * q / scale;
    const sdp::LmiSolution sol = lmi.run(start, gaptol);
    const char* status = to_string(sol.status);

    // Certify y independently of the solver's status: lift every block above its smallest
    // eigenvalue by shifting Y's diagonal, which moves c.v by 4*shift since c_1..c_4 = 1.
    double big = 0.0, lam = std::numeric_limits<double>::infinity();
    for (const sdp::Block& blk : lmi.blocks) {
        const std::vector<double> f_y = blk.slack(sol.y);
        for (double x : f_y)
            if (std::fabs(x) > big) big = std::fabs(x);
        const double e = sdp::eig_min(f_y, SIDE);
        if (e < lam) lam = e;
    }
    if (!std::isfinite(lam)) throw Invalid(msg(SPECTRUM_MSG, sol.iterations));
    const double shift = std::max(-lam, 0.0) + MARGIN * std::max(1.0, big);
    double cy = 0.0;
    for (std::size_t i = 0; i < VARS; ++i) cy += c[i] * sol.y[i];
    const double certified = cy + 4.0 * shift;

    // Every primal value lies in [-CS, CS] by the two-by-two minors of Z0 and Z1.
    const double cs = std::sqrt(q0[2] * q0[3]) + std::sqrt(q1[2] * q1[3]);
    const double tol = std::fabs(scale * sol.gap) + 1e-9 * cs;
    if (certified < -cs - tol) throw Invalid(msg(FLOOR_MSG, certified, -cs));
    if (!std::isfinite(certified) || certified > cs + std::max(tol, 1e-6 * cs))
        throw Invalid(msg(CEILING_MSG, sol.iterations, status, certified, cs));

    const double analytic = sdp_analytic(q0, q1, mu);
    const double bound = certified / q + 0.5;
    if (bound > analytic + 1e-9 * std::max(std::fabs(analytic), 1.0))
        throw Invalid(msg(ABOVE_MSG, sol.iterations, status, bound, analytic));
    if (scale * sol.gap > reltol * q)
        throw Invalid(msg(GAP_MSG, sol.iterations, status, scale * sol.gap / q, reltol));
    return {bound, scale * sol.gap / q, sol.iterations};
}

// ---- coherent-one-way ---------------------------------------------------------------------------

double cow_rate(double q_z, double e_bit, double e_phase, double f_ec) {
    check_prob("q_z", q_z);
    check_err("e_bit", e_bit);
    check_err("e_phase", e_phase);
    check_fec(f_ec);
    return std::max(0.0, q_z * (1 - h2(e_phase) - h2_leak(f_ec, e_bit)));
}

double cow_ceiling(double f_dec, double t, double mu) {
    check_prob("f_dec", f_dec);
    check_unit("t", t);
    check_pos("mu", mu);
    return (1 - f_dec) * photon_prob(t * mu);
}

double cow_visibility(double p_m0, double p_m1) {
    check_nonneg("p_m0", p_m0);
    check_nonneg("p_m1", p_m1);
    if (!(p_m0 + p_m1 > 0))
        throw Invalid("monitoring line never clicked (p_m0 + p_m1 = 0): visibility is undefined");
    return (p_m0 - p_m1) / (p_m0 + p_m1);
}

double cow_residual(double mu, double ext_db) {
    check_pos("mu", mu);
    check_pos("ext_db", ext_db);
    return mu * std::pow(10.0, -ext_db / 10);
}

// The data line once the nominally empty slot carries mu_res photons. q_sig already holds the
// dark counts, so the residual term has none: a double click gets a random bit, a residual-only
// click is always wrong, a signal-only click errs at e_sig.
std::tuple<double, double> cow_data(double q_sig, double e_sig, double mu_res, double t) {
    check_prob("q_sig", q_sig);
    check_err("e_sig", e_sig);
    check_nonneg("mu_res", mu_res);
    check_unit("t", t);
    const double p_res = photon_prob(t * mu_res);
    const double q = q_sig + p_res - q_sig * p_res;
    if (q <= 0) return {0.0, 0.0};
    const double e = (q_sig * p_res / 2 + (1 - q_sig) * p_res + (1 - p_res) * e_sig * q_sig) / q;
    return {q, std::min(e, 0.5)};
}

std::tuple<double, double> cow_monitor(double contrast, double ext_db, double f_dec) {
    check_prob("contrast", contrast);
    check_pos("ext_db", ext_db);
    check_prob("f_dec", f_dec);
    // (1 + f_dec) / (1 + f_dec + (1 - f_dec) / r) with r = 10^(ext_db/10), 1 at perfect extinction
    const double covered =
        (1 + f_dec) / ((1 - f_dec) * std::pow(10.0, -ext_db / 10) + (1 + f_dec));
    return {covered, contrast * covered};
}

double cow_finite(double n_total) {
    check_pos("n_total", n_total);
    throw Refused(REFUSE_COW_FINITE);
}

}  // namespace cow
