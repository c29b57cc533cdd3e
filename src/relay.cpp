// relay.cpp: the relay module: continuous-variable measurement-device-independent key
// distribution through an untrusted relay, and the relay's interference optics.
#include "relay.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "dd.hpp"
#include "gaussian.hpp"
#include "std.hpp"

namespace relay {

// ---- continuous-variable relay --------------------------------------------------------------
// The protocol and its large-modulation rate are those of Nature Photonics 9, 397 (2015); the
// two-mode Gaussian attacks (an environment pair with variances omega_a, omega_b and
// correlations g in x, gp in p) and the finite-size estimators those of Phys. Rev. A 96, 042332
// (2017). Inputs and outputs are in shot-noise units; GaussianState has vacuum variance 1/2, so
// cvmdi_cov halves its covariance on the way in and doubles it on the way out.

namespace {

// Beyond this modulation the conditional blocks V - tau*G/D cancel to a few digits and the
// per-attack rate overshoots the large-modulation bound.
constexpr double VA_MAX = 100000.0;
// Accepts environment pairs whose least symplectic eigenvalue is 1 up to rounding.
constexpr double NU_MIN_SQ = 0.999999999;
// Arms within this share of their sum take the equal-arm form of the rate.
constexpr double EQUAL_ARMS = 1e-9;
// Pure-loss arms with the relay at one sender lie exactly on the uncertainty floor of unequal
// arms (check_reach, least); rounding may put them a few ulps below it, so both tests accept that
// much. A state this close to the floor has its least symplectic eigenvalue within about 1e-14
// of 1, where the entropy terms are continuous and vanish.
constexpr double FLOOR_ROUNDING = 0x1p-46;
constexpr double E1 = 2.718281828459045;
constexpr double E2 = 7.3890560989306495;

constexpr std::string_view VA_LIMIT_MSG =
    "va must be <= {}, got {}: the conditional blocks cancel catastrophically and the rate "
    "exceeds its asymptotic bound. Use cvmdi_rate for the large-modulation limit";
constexpr std::string_view OMEGA_MSG =
    "{} is an environment variance and must be >= 1 (vacuum), got {}";
constexpr std::string_view CORR_BOUND_MSG =
    "|g|, |gp| must be < sqrt(omega_a*omega_b) = {}, got {} and {}";
constexpr std::string_view CORR_PHYS_MSG =
    "g = {}, gp = {} violate the uncertainty principle for Eve's environment pair: least "
    "symplectic eigenvalue {} < 1";
// {0} the noise's name, {1} its value, {2} the bound (tau_a + tau_b)/2 - 1, {3} tau_a + tau_b.
constexpr std::string_view REACH_MSG =
    "{0} = {1} is at or below {2}, where these arms' noise term vanishes: no two-mode Gaussian "
    "environment drives 2*(1 + {0}) to tau_a + tau_b = {3} (Eq. (10) of the two-mode-Gaussian "
    "finite-size analysis of this protocol, Phys. Rev. A 96, 042332 (2017)). This is "
    "cvmdi_least's edge per quadrature; re-estimate {0} or the arm transmissivities";
// {0} v_q, {1} v_p, {2} and {3} the noises 2(1 + v) - (tau_a + tau_b) Eve adds at the outputs,
// {4} (tau_a - tau_b)^2.
constexpr std::string_view UNPHYSICAL_MSG =
    "v_q = {0}, v_p = {1} are unphysical for these arms: the noises an environment adds at the "
    "relay's outputs, 2*(1 + v_q) - (tau_a + tau_b) = {2} and 2*(1 + v_p) - (tau_a + tau_b) = "
    "{3}, have a product below (tau_a - tau_b)^2 = {4}, which the uncertainty principle "
    "requires of any environment when the arms differ; re-estimate v_q, v_p or the arm "
    "transmissivities";
constexpr std::string_view ALICE_SINGULAR_MSG =
    "Alice's heterodyne covariance is singular: no rate is defined";
constexpr std::string_view BOB_SINGULAR_MSG =
    "Bob's heterodyne covariance is singular: no rate is defined";
constexpr std::string_view CHI_MSG =
    "chi = {} is at or below {}, where these arms' noise term vanishes: no relay covariance "
    "exists there";
constexpr std::string_view LOSSLESS_MSG =
    "a lossless arm (tau = 1) has no environment to carry xi = {}";
constexpr std::string_view SPLIT_MSG =
    "pe_fraction = {} of n_total = {} leaves {} rounds for estimation and {} for the key: the "
    "estimators of the two-mode-Gaussian finite-size analysis (Phys. Rev. A 96, 042332 (2017)) "
    "need estimation rounds and the penalty needs key rounds, so both sides must be positive; "
    "raise n_total";
constexpr std::string_view ATTACK_MSG =
    "unknown attack class {}, expected \"gaussian\", \"collective\" or \"coherent\"";
constexpr const char* COLLECTIVE_REFUSED =
    "attack=\"collective\" is refused: the result computed here is the two-mode Gaussian one, "
    "and the gap to a general collective attack lies in the estimators, not in the rate: the "
    "channel-estimator widths assume jointly normal samples, and Gaussian extremality prices "
    "the rate, not an estimator. The proof without that assumption, Phys. Rev. A 97, 052327 "
    "(2018), arXiv:1704.07924, is not implemented. Pass attack=\"gaussian\"";
constexpr const char* COHERENT_REFUSED =
    "attack=\"coherent\" is refused: the two-mode-Gaussian finite-size analysis (Phys. Rev. A "
    "96, 042332 (2017)) declares itself valid for Gaussian attacks only. The coherent-attack "
    "proof, Phys. Rev. A 97, 052327 (2018), arXiv:1704.07924, is a different calculation that "
    "needs (1) the energy test and active symmetrization of Phys. Rev. Lett. 118, 200501 "
    "(2017), which ombrel does not run, (2) the composable epsilon of Phys. Rev. Lett. 114, "
    "070501 (2015), and (3) confidence intervals of its own in place of those of the 2017 "
    "analysis. Pass attack=\"gaussian\" and call the number a Gaussian-attack bound";

// sqrt(x) for x > 0, else 0 (also for NaN).
double r(double x) { return x > 0 ? std::sqrt(x) : 0.0; }

// Von Neumann entropy in bits of a thermal mode of symplectic eigenvalue nu (SNU):
// ((nu + 1)/2) log2((nu + 1)/2) - ((nu - 1)/2) log2((nu - 1)/2), written with log1p so that it
// keeps its precision near nu = 1. Zero for nu <= 1 and for NaN.
double entropy(double nu) {
    if (!(nu > 1)) return 0.0;
    return std::log2((nu + 1.0) / 2.0) + ((nu - 1.0) / 2.0) * std::log1p(2.0 / (nu - 1.0)) / LN2;
}

double det2(double a, double b, double c, double d) { return a * d - b * c; }

// The 4 x 4 determinant by the Laplace expansion in the 2 x 2 minors of rows (0, 1) and (2, 3).
double det4(const Cov4& m) {
    const auto at = [&](int i, int j) { return m[static_cast<std::size_t>(4 * i + j)]; };
    const double s0 = at(0, 0) * at(1, 1) - at(1, 0) * at(0, 1);
    const double s1 = at(0, 0) * at(1, 2) - at(1, 0) * at(0, 2);
    const double s2 = at(0, 0) * at(1, 3) - at(1, 0) * at(0, 3);
    const double s3 = at(0, 1) * at(1, 2) - at(1, 1) * at(0, 2);
    const double s4 = at(0, 1) * at(1, 3) - at(1, 1) * at(0, 3);
    const double s5 = at(0, 2) * at(1, 3) - at(1, 2) * at(0, 3);
    const double c5 = at(2, 2) * at(3, 3) - at(3, 2) * at(2, 3);
    const double c4 = at(2, 1) * at(3, 3) - at(3, 1) * at(2, 3);
    const double c3 = at(2, 1) * at(3, 2) - at(3, 1) * at(2, 2);
    const double c2 = at(2, 0) * at(3, 3) - at(3, 0) * at(2, 3);
    const double c1 = at(2, 0) * at(3, 2) - at(3, 0) * at(2, 2);
    const double c0 = at(2, 0) * at(3, 1) - at(3, 0) * at(2, 1);
    return s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
}

void check_arms(double tau_a, double tau_b) {
    check_unit("tau_a", tau_a);
    check_unit("tau_b", tau_b);
}

// The attack checks shared by cvmdi_cov, cvmdi_noise and cvmdi_excess, after the arm checks.
void check_attack(double omega_a, double omega_b, double g, double gp) {
    check_omega("omega_a", omega_a);
    check_omega("omega_b", omega_b);
    check_corr(omega_a, omega_b, g, gp);
}

void check_noise(std::string_view name, double v, double s) {
    check_finite(name, v);
    if (!(2.0 * (1.0 + v) > s)) throw Invalid(msg(REACH_MSG, name, v, s / 2.0 - 1.0, s));
}

// The arms' thermal contribution H = (1 - tau_b) omega_b + (1 - tau_a) omega_a to the relay's
// outputs and the weight u2 = 2 sqrt((1 - tau_b)(1 - tau_a)) of the environments' correlation.
struct Thermal {
    double h;
    double u2;
};

Thermal thermal(double tau_a, double tau_b, double omega_a, double omega_b) {
    return {(1.0 - tau_b) * omega_b + (1.0 - tau_a) * omega_a,
            2.0 * std::sqrt((1.0 - tau_b) * (1.0 - tau_a))};
}

}  // namespace

void check_va(double va) {
    check_pos("va", va);
    if (!(va <= VA_MAX)) throw Invalid(msg(VA_LIMIT_MSG, fmt_exp(VA_MAX), va));
}

void check_omega(std::string_view name, double omega) {
    if (!(std::isfinite(omega) && omega >= 1)) throw Invalid(msg(OMEGA_MSG, name, omega));
}

// The environment pair has blocks omega_a I, omega_b I and cross block diag(g, gp); its least
// symplectic eigenvalue follows from the invariants Delta = omega_a^2 + omega_b^2 + 2 g gp and
// det = (omega_a omega_b - g^2)(omega_a omega_b - gp^2): nu^2 is the smaller root of
// x^2 - Delta x + det, whose discriminant is also
// (omega_a^2 - omega_b^2)^2 + 4 (g omega_a + gp omega_b)(gp omega_a + g omega_b).
namespace {

double discriminant(double a, double b, double x, double y) {
    const double d = (a - b) * (a + b);
    return d * d + 4.0 * ((x * a + y * b) * (y * a + x * b));
}

}  // namespace

void check_corr(double omega_a, double omega_b, double g, double gp) {
    check_finite("g", g);
    check_finite("gp", gp);
    const double s = sqrt_product(omega_a, omega_b);
    if (std::fabs(g) >= s || std::fabs(gp) >= s) throw Invalid(msg(CORR_BOUND_MSG, s, g, gp));
    const double d = 2.0 * g * gp + (omega_b * omega_b + omega_a * omega_a);
    const double det = (omega_a * omega_b - gp * gp) * (omega_a * omega_b - g * g);
    double f = d * d - 4.0 * det;
    double nu2 = 0.0;
    if (!std::isfinite(f)) {
        // Variances beyond about 1e77 overflow the invariants. Divided by k = max(omega) they do
        // not: A/k = omega_a (omega_b/k) - gp (gp/k), likewise B/k, Delta/k^2, and
        // nu^2 = det/nu_max^2 = (A/k)(B/k)/(nu_max^2/k^2), where nu_max^2/k^2 >= Delta/(2 k^2).
        const double k = std::max(omega_a, omega_b);
        const double a = omega_a / k;
        const double b = omega_b / k;
        const double x = g / k;
        const double y = gp / k;
        const double ak = omega_a * b - gp * y;
        const double bk = omega_a * b - g * x;
        const double dk = 2.0 * x * y + (b * b + a * a);
        const double top = (dk + r(discriminant(a, b, x, y))) / 2.0;
        nu2 = ak * (bk / top);
    } else {
        // A nearly pure pair of nearly equal variances: Delta^2 - 4 det cancels (a least
        // eigenvalue of 1 came out 5e-10 low at omega = 1 + 1e-7), and where the two roots
        // differ greatly Delta - sqrt(f) does; the sum form of the discriminant and the product
        // of the roots over the larger one do not.
        if (f < d * d / 2.0) f = discriminant(omega_a, omega_b, g, gp);
        nu2 = r(f) > d / 2.0 ? 2.0 * det / (d + r(f)) : (d - r(f)) / 2.0;
    }
    if (nu2 < NU_MIN_SQ) throw Invalid(msg(CORR_PHYS_MSG, g, gp, r(nu2)));
}

// The relay's outputs are q- = (sqrt(tau_a) x_a - sqrt(tau_b) x_b + N_x)/sqrt(2) and
// p+ = (sqrt(tau_a) p_a + sqrt(tau_b) p_b + N_p)/sqrt(2), with N_x, N_p the environment's
// contributions. The two outputs commute, so [N_x, N_p] = 2i (tau_b - tau_a) in shot-noise units
// and Robertson's inequality gives Var N_x Var N_p >= (tau_a - tau_b)^2. Var N = 2(1 + v) - S, so
// a noise pair with a smaller product belongs to no physical environment: the post-relay
// covariance built from it is not a state (its least symplectic eigenvalue is below 1), and its
// rate is meaningless. Equal arms leave the per-quadrature conditions alone.
void check_reach(double tau_a, double tau_b, double v_q, double v_p) {
    const double s = tau_a + tau_b;
    check_noise("v_q", v_q, s);
    check_noise("v_p", v_p, s);
    const double n_q = 2.0 * (1.0 + v_q) - s;
    const double n_p = 2.0 * (1.0 + v_p) - s;
    const double h = tau_a - tau_b;
    if (!(n_q * n_p >= h * h * (1.0 - FLOOR_ROUNDING)))
        throw Invalid(msg(UNPHYSICAL_MSG, v_q, v_p, n_q, n_p, h * h));
}

Cov4 cvmdi_cov(double va, double tau_a, double tau_b, double omega_a, double omega_b, double g,
               double gp) {
    check_va(va);
    check_arms(tau_a, tau_b);
    check_attack(omega_a, omega_b, g, gp);

    // Modes: 0 Alice's retained, 1 Alice's travelling after her arm, 2 Bob's travelling after
    // his arm, 3 Bob's retained; each sender's pair is a two-mode squeezed state of variance V.
    const double v = va + 1.0;
    const double c = r(v * v - 1.0);
    const double u = std::sqrt((1.0 - tau_a) * (1.0 - tau_b));
    std::vector<double> cov(64, 0.0);
    const auto set = [&](std::size_t i, std::size_t j, double x) {
        cov[8 * i + j] = x;
        cov[8 * j + i] = x;
    };
    const double va_arm = omega_a * (1.0 - tau_a) + tau_a * v;
    const double vb_arm = omega_b * (1.0 - tau_b) + tau_b * v;
    set(0, 0, v);
    set(1, 1, v);
    set(2, 2, va_arm);
    set(3, 3, va_arm);
    set(4, 4, vb_arm);
    set(5, 5, vb_arm);
    set(6, 6, v);
    set(7, 7, v);
    set(0, 2, std::sqrt(tau_a) * c);
    set(1, 3, -(std::sqrt(tau_a) * c));
    set(4, 6, std::sqrt(tau_b) * c);
    set(5, 7, -(std::sqrt(tau_b) * c));
    set(2, 4, g * u);
    set(3, 5, gp * u);
    for (double& x : cov) x = x / 2.0;

    const gaussian::GaussianState state =
        gaussian::GaussianState::from_moments(std::vector<double>(8, 0.0), std::move(cov))
            .bs(1, 2, 0.5)
            .condition(1, HALF_PI, 0.0)
            .condition(1, 0.0, 0.0);
    const std::span<const double> out = state.cov_view();
    if (out.size() != 16) fatal("relay covariance is not two-mode");
    Cov4 result{};
    for (std::size_t i = 0; i < 16; ++i) result[i] = out[i] * 2.0;
    return result;
}

Cov4 gauss_cov(double va, double tau_a, double tau_b, double v_q, double v_p) {
    const double v = 1.0 + va;
    const double g = (va + 2.0) * va;
    const double d_q = (tau_a + tau_b) * va + 2.0 + 2.0 * v_q;
    const double d_p = (tau_a + tau_b) * va + 2.0 + 2.0 * v_p;
    const double k = std::sqrt(tau_a * tau_b);
    Cov4 m{};
    m[0] = v - tau_a * g / d_q;
    m[5] = v - tau_a * g / d_p;
    m[10] = v - tau_b * g / d_q;
    m[15] = v - tau_b * g / d_p;
    m[2] = m[8] = k * g / d_q;
    m[7] = m[13] = -k * g / d_p;
    return m;
}

// Both retained modes heterodyned (Nature Photonics 9, 397 (2015), Methods). Eve holds a
// purification of Alice's and Bob's modes, so her entropy is that of the 4 x 4 state (symplectic
// eigenvalues nu1, nu2), and after Alice's heterodyne outcome it is that of Bob's conditional
// mode W = B - C^T (A + I)^-1 C (nu3 = sqrt(det W)).
//
// At a large modulation the blocks are of order va while the state's invariants that matter are
// not: the Laplace expansion of det V sums products of order va^4 that cancel to order va^2, and
// nu2^2 = (Delta - N)/2 differences two numbers of order Delta. Both lose about va^2 of the
// precision (1e-5 of the key at va = 1e5). Here det V = det A det(B - C^T A^-1 C), a Schur
// complement whose entries lose only a factor va, and nu2^2 = det V / nu1^2 with
// nu1^2 = (Delta + N)/2, a sum of non-negative terms; the key then holds to about 1e-10 at
// va = 1e5 (checked against 80-digit arithmetic) unless the state is nearly pure, where the
// closed forms below take over.
namespace {

using Mat2 = std::array<std::array<double, 2>, 2>;

// B - C^T (A + shift I)^-1 C from the blocks of cov, and det(A + shift I) in p. C is read from
// the upper-right block and C^T from the lower-left one, so every entry is read.
Mat2 schur(const Cov4& cov, double shift, double& p) {
    const auto at = [&](int i, int j) { return cov[static_cast<std::size_t>(4 * i + j)]; };
    p = det2(at(0, 0) + shift, at(0, 1), at(1, 0), at(1, 1) + shift);
    // (A + shift I)^-1 = adj(A + shift I)/p.
    const double inv[2][2] = {{(at(1, 1) + shift) / p, -at(0, 1) / p},
                              {-at(1, 0) / p, (at(0, 0) + shift) / p}};
    Mat2 w{};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 2; ++k)
                for (int l = 0; l < 2; ++l) sum += at(2 + i, k) * inv[k][l] * at(l, 2 + j);
            w[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = at(2 + i, 2 + j) - sum;
        }
    return w;
}

double det(const Mat2& w) { return det2(w[0][0], w[0][1], w[1][0], w[1][1]); }

}  // namespace

Rate rate_core(const Cov4& cov, double beta) {
    const auto at = [&](int i, int j) { return cov[static_cast<std::size_t>(4 * i + j)]; };
    const double det_a = det2(at(0, 0), at(0, 1), at(1, 0), at(1, 1));
    const double det_b = det2(at(2, 2), at(2, 3), at(3, 2), at(3, 3));
    const double det_c = det2(at(0, 2), at(0, 3), at(1, 2), at(1, 3));
    const double delta = det_a + det_b + 2.0 * det_c;
    double det_v = 0.0;
    if (det_a > 0) {
        double p0 = 0.0;
        det_v = det_a * det(schur(cov, 0.0, p0));
    } else {
        det_v = det4(cov);
    }
    const double n = r(delta * delta - 4.0 * det_v);
    const double nu1_sq = (delta + n) / 2.0;
    const double nu1 = r(nu1_sq);
    const double nu2 = nu1_sq > 0 ? r(det_v / nu1_sq) : 0.0;

    double p = 0.0;
    const Mat2 w = schur(cov, 1.0, p);
    if (!(p > 0)) throw Invalid(std::string(ALICE_SINGULAR_MSG));
    const double t0 = det2(at(2, 2) + 1.0, at(2, 3), at(3, 2), at(3, 3) + 1.0);
    const double t1 = det2(w[0][0] + 1.0, w[0][1], w[1][0], w[1][1] + 1.0);
    if (!(t0 > 0 && t1 > 0)) throw Invalid(std::string(BOB_SINGULAR_MSG));
    const double i_ab = 0.5 * std::log2(t0 / t1);
    const double nu3 = r(det(w));
    const double chi_e = entropy(nu1) + entropy(nu2) - entropy(nu3);
    return {i_ab, chi_e, beta * i_ab - chi_e};
}

// Nearly lossless arms leave a nearly pure conditional state: symplectic eigenvalues within
// 1e-4..1e-9 of 1, where G has an unbounded slope and the invariants formed from the covariance
// have cancelled (taken from the covariance, the key of
// cvmdi_point(1e4, 1, 0.999999, 1.05, 1.05, 0, 0, 1) is 1.3e-6 too high). Even exact arithmetic
// on the covariance rounded to doubles moves the key by up to 2e-6 there.
// The state of gauss_cov separates into quadratures, X = [[a_q, c_q], [c_q, b_q]] and P alike,
// so nu1^2 and nu2^2 are the eigenvalues of X P, W is diagonal, and with D = s V + n,
// G = V^2 - 1 and n = 2(1 + v) - s the noise an environment adds at a relay output, every
// invariant is a sum of positive terms:
//   det X = V (V n_q + s)/D_q, so det V = V^2 e_q e_p with e = (V n + s)/D;
//   Delta = tr X P = V (e_q + e_p) + h^2 G^2/(D_q D_p);
//   Delta^2 - 4 det V = (G/(D_q D_p))^2 (h^2 Q_- Q_+ + 4 tau_a tau_b V^2 (n_p - n_q)^2), where
//     Q_-+ = (sqrt tau_a -+ sqrt tau_b)^2 V^2 + V (n_q + n_p) + (sqrt tau_a +- sqrt tau_b)^2;
//   the diagonal of W, w = (V (n + tau_a) + tau_b)/(tau_b V + n + tau_a);
//   det(B + I)/det(W + I) = prod_{q,p} (tau_a V + n + tau_b)(tau_b V + n + tau_a)/(D (n + s)).
// cvmdi_point's state is the same one at the attack's output noises n = H -+ u2 g. The
// evaluation from the covariance is kept wherever it agrees with these forms; elsewhere the
// forms are returned with their remaining rounding charged: chi_e raised and i_ab lowered by a
// bound.
namespace {

// Agreement in i_ab and in chi_e (5.7e-14) within which the evaluation from the covariance
// stands, keeping its bits.
constexpr double AGREE = 0x1p-44;
// Relative bound on each symplectic eigenvalue and on the heterodyne ratio from the closed
// forms' own roundings. Counted along each path (a product or quotient adds the bounds of its
// operands, a sum of positive terms keeps the larger, and each operation adds 2^-53): nu2^2 =
// det V / nu1^2 carries at most 53 units, so nu2 at most 28, and the ratio at most 35; 2^-47
// (64 units) covers both with room.
constexpr double CLOSED_ROUNDING = 0x1p-47;
// Noises known to less than this share are left to the literal evaluation.
constexpr double NOISE_TRUST = 0x1p-30;

// The noise an environment adds at one relay output and a bound on its relative error.
struct Noise {
    double n;
    double rho;
};

// n = 2v + (1 - tau_a) + (1 - tau_b): a measured helping noise may nearly cancel the loss, so
// the five exact parts are summed with error-free transformations, whose error is at most
// u |n| + gamma_4^2 sum |parts| (Ogita, Rump and Oishi, SIAM J. Sci. Comput. 26, 1955 (2005)).
Noise output_noise(double v, double tau_a, double tau_b) {
    const DD a = two_sum(1.0, -tau_a), b = two_sum(1.0, -tau_b);
    const double parts[5] = {2.0 * v, a.hi, b.hi, a.lo, b.lo};
    double sum = parts[0];
    double errors = 0.0;
    double size = std::fabs(parts[0]);
    for (int i = 1; i < 5; ++i) {
        const DD s = two_sum(sum, parts[i]);
        sum = s.hi;
        errors += s.lo;
        size += std::fabs(parts[i]);
    }
    const double n = sum + errors;
    return {n, 0x1p-52 + 0x1p-100 * size / n};
}

// n_q = H - u2 g and n_p = H + u2 gp of an attack, with a bound on the rounding of their
// terms (fewer than eight roundings of the larger part).
Noise attack_noise(double h, double u2_g) {
    const double n = h + u2_g;
    const double size = h + std::fabs(u2_g);
    return {n, size > 0 ? 0x1p-50 * size / n : 0.0};
}

struct Closed {
    double i_ab;
    double chi_e;
    double i_low;
    double chi_high;
};

bool closed_rate(double va, double tau_a, double tau_b, Noise q, Noise p, Closed& out) {
    if (!(q.n >= 0 && p.n >= 0 && q.rho <= NOISE_TRUST && p.rho <= NOISE_TRUST)) return false;
    const double v = 1.0 + va;
    const double g = (va + 2.0) * va;
    const double s = tau_a + tau_b;
    const double h = tau_a - tau_b;
    const double root_sum = std::sqrt(tau_a) + std::sqrt(tau_b);
    const double plus = root_sum * root_sum;
    const double root_diff = h / root_sum;
    const double minus = root_diff * root_diff;
    const double d_q = s * v + q.n;
    const double d_p = s * v + p.n;
    const double e_q = (v * q.n + s) / d_q;
    const double e_p = (v * p.n + s) / d_p;
    const double det_v = (v * e_q) * (v * e_p);
    const double trace = v * (e_q + e_p) + (h * h) * ((g / d_q) * (g / d_p));
    const double vv = v * v;
    const double vn = v * (q.n + p.n);
    const double dn = p.n - q.n;
    const double spread = (h * h) * ((minus * vv + vn + plus) * (plus * vv + vn + minus)) +
                          4.0 * (tau_a * tau_b) * vv * (dn * dn);
    const double gap = g / (d_q * d_p) * std::sqrt(spread);
    const double nu1_sq = (trace + gap) / 2.0;
    const double nu2_sq = det_v / nu1_sq;
    const double w_q = (v * (q.n + tau_a) + tau_b) / (tau_b * v + q.n + tau_a);
    const double w_p = (v * (p.n + tau_a) + tau_b) / (tau_b * v + p.n + tau_a);
    const double nu3_sq = w_q * w_p;
    const double r_q = (tau_a * v + q.n + tau_b) * (tau_b * v + q.n + tau_a) / (d_q * (q.n + s));
    const double r_p = (tau_a * v + p.n + tau_b) * (tau_b * v + p.n + tau_a) / (d_p * (p.n + s));
    const double ratio = r_q * r_p;
    for (const double x : {nu1_sq, nu2_sq, nu3_sq, ratio})
        if (!(std::isfinite(x) && x > 0)) return false;
    // A relative change of the noises moves nu1^2, nu2^2, nu3^2 and the ratio by at most as
    // much (at most 0.9999 of it over 20000 random arms, modulations and noises at 40 digits;
    // each factor of the ratio moves by less than its share), so each eigenvalue by half as
    // much: twice the noises' bounds covers both.
    const double e = CLOSED_ROUNDING + 2.0 * (q.rho + p.rho);
    const double nu1 = std::sqrt(nu1_sq);
    const double nu2 = std::sqrt(nu2_sq);
    const double nu3 = std::sqrt(nu3_sq);
    const double g1 = entropy(nu1);
    const double g2 = entropy(nu2);
    const double g3 = entropy(nu3);
    out.i_ab = 0.5 * std::log2(ratio);
    out.chi_e = g1 + g2 - g3;
    out.i_low = out.i_ab - e * (1.0 + std::fabs(out.i_ab));
    // G rises with nu: the eigenvalues moved by the bound to the side that raises chi_e, and
    // G's own evaluation (a few roundings of each term) covered by 2^-48 of its size.
    out.chi_high = entropy(nu1 * (1.0 + e)) + entropy(nu2 * (1.0 + e)) -
                   entropy(nu3 * (1.0 - e)) + 0x1p-48 * (g1 + g2 + g3 + 3.0);
    return true;
}

Rate settle(const Rate& literal, double va, double tau_a, double tau_b, Noise q, Noise p,
            double beta) {
    Closed c{};
    if (!closed_rate(va, tau_a, tau_b, q, p, c)) return literal;
    if (std::fabs(literal.i_ab - c.i_ab) <= AGREE && std::fabs(literal.chi_e - c.chi_e) <= AGREE)
        return literal;
    return {c.i_low, c.chi_high, beta * c.i_low - c.chi_high};
}

Rate gauss_rate(double va, double tau_a, double tau_b, double v_q, double v_p, double beta) {
    return settle(rate_core(gauss_cov(va, tau_a, tau_b, v_q, v_p), beta), va, tau_a, tau_b,
                  output_noise(v_q, tau_a, tau_b), output_noise(v_p, tau_a, tau_b), beta);
}

}  // namespace

Rate cvmdi_point(double va, double tau_a, double tau_b, double omega_a, double omega_b, double g,
                 double gp, double beta) {
    check_prob("beta", beta);
    const Rate literal = rate_core(cvmdi_cov(va, tau_a, tau_b, omega_a, omega_b, g, gp), beta);
    const Thermal t = thermal(tau_a, tau_b, omega_a, omega_b);
    return settle(literal, va, tau_a, tau_b, attack_noise(t.h, -(t.u2 * g)),
                  attack_noise(t.h, t.u2 * gp), beta);
}

Rate cvmdi_gauss(double va, double tau_a, double tau_b, double v_q, double v_p, double beta) {
    check_va(va);
    check_arms(tau_a, tau_b);
    check_prob("beta", beta);
    check_reach(tau_a, tau_b, v_q, v_p);
    return gauss_rate(va, tau_a, tau_b, v_q, v_p, beta);
}

namespace {

// The least equivalent noise of a physical environment, s = tau_a + tau_b, h = |tau_a - tau_b|,
// m = tau_a tau_b. With N_x, N_p the environment's output noises (check_reach),
// chi = (s/m) sqrt((N_x + s)(N_p + s)), and (N_x + s)(N_p + s) = N_x N_p + s (N_x + N_p) + s^2
// >= h^2 + 2 s h + s^2 = (s + h)^2 under N_x N_p >= h^2 (equality at N_x = N_p = h). So
// chi >= s (s + h)/m, the point where the third entropy term of the asymmetric rate reaches its
// argument 1; s^2/m exactly for equal arms.
double least(double s, double h, double m) { return s * (s + h) / m; }

// Transmissivities below 1/2 scaled by the power of two 2^k that brings the larger into [1/2, 1).
// The floor, the least noise and the large-modulation rate are homogeneous in the two arms (of
// degree -1, 0 and 0), and a power-of-two scaling changes no rounding: the results keep their
// bits, while tau_a*tau_b, s*(s + h) and s*h no longer underflow for arms below about 1e-154.
struct Arms {
    double a;
    double b;
    int k;
};

Arms scaled(double tau_a, double tau_b) {
    const double hi = std::max(tau_a, tau_b);
    if (!(hi < 0.5)) return {tau_a, tau_b, 0};
    const int k = -(std::ilogb(hi) + 1);
    return {std::ldexp(tau_a, k), std::ldexp(tau_b, k), k};
}

}  // namespace

// Eqs. (3) and (4) of Nature Photonics 9, 397 (2015): the rate for va -> infinity and
// beta = 1, which depends on the attack only through the equivalent noise chi.
//
// Near the top of the range (chi beyond 5e153 for equal arms, about 1e298 otherwise) the
// product under the first logarithm and the third entropy term's argument x overflow. There
// the logarithm is taken as a sum of logarithms and G(x) as log2(x) - 1 + log2(e), exact up to
// O(1/x^2); the roundings of those terms, a few units of 2^-53 of each, are charged to the key
// as 2^-48 of their sizes.
double cvmdi_rate(double tau_a, double tau_b, double chi) {
    check_arms(tau_a, tau_b);
    check_pos("chi", chi);
    const Arms arms = scaled(tau_a, tau_b);
    const double s = arms.a + arms.b;
    const double h = std::fabs(arms.a - arms.b);
    const double m = arms.a * arms.b;
    double chi_min = least(s, h, m);
    if (h <= EQUAL_ARMS * s) {
        chi_min = std::max(chi_min, 4.0);
        if (chi > chi_min) {
            const double q = 16.0 / ((chi - 4.0) * (E2 * chi));
            const double g = entropy(chi / 2.0 - 1.0);
            if (std::isnormal(q)) return std::log2(q) + g;
            const double lead = 4.0 - std::log2(chi - 4.0) - std::log2(chi) - std::log2(E2);
            return lead + g - 0x1p-48 * (std::fabs(lead) + g);
        }
    } else if (chi >= chi_min * (1.0 - FLOOR_ROUNDING)) {
        // At the floor the third entropy term's argument is 1 and the rate is finite; below it
        // (by rounding only) that term is 0.
        const double q = h * E1 * chi;
        const double num = m * chi - s * s;
        const double x = num / (s * h);
        const double g = entropy(arms.a * chi / s - 1.0);
        if (std::isnormal(2.0 * s / q) && std::isfinite(x))
            return std::log2(2.0 * s / q) + g - entropy(x);
        const double lead = std::isfinite(q) ? std::log2(2.0 * s) - std::log2(q)
                                             : std::log2(2.0 * s / (h * E1)) - std::log2(chi);
        const double third = std::isfinite(x) ? entropy(x)
                                              : std::log2(num) - std::log2(s * h) +
                                                    (std::numbers::log2e - 1.0);
        return lead + g - third - 0x1p-48 * (std::fabs(lead) + g + third);
    }
    throw Invalid(msg(CHI_MSG, chi, chi_min));
}

double cvmdi_floor(double tau_a, double tau_b) {
    check_arms(tau_a, tau_b);
    const Arms arms = scaled(tau_a, tau_b);
    return std::ldexp((arms.a + arms.b) * 2.0 / (arms.a * arms.b), arms.k);
}

double cvmdi_least(double tau_a, double tau_b) {
    check_arms(tau_a, tau_b);
    const Arms arms = scaled(tau_a, tau_b);
    return least(arms.a + arms.b, std::fabs(arms.a - arms.b), arms.a * arms.b);
}

// The relay's outputs q- = (x_a - x_b)/sqrt(2) and p+ = (p_a + p_b)/sqrt(2) carry, beyond the
// modulation, the noise (s + H -+ u2 g)/2 with H the arms' thermal contributions; the excess
// noises are that noise less the vacuum, and chi is 2s/(tau_a tau_b) times the geometric mean of
// the two output noises.
double cvmdi_noise(double tau_a, double tau_b, double omega_a, double omega_b, double g,
                   double gp) {
    check_arms(tau_a, tau_b);
    check_attack(omega_a, omega_b, g, gp);
    const double s = tau_a + tau_b;
    const Thermal t = thermal(tau_a, tau_b, omega_a, omega_b);
    const double x = s + t.h - t.u2 * g;
    const double y = s + t.h + t.u2 * gp;
    // Environments beyond about 1e154 overflow the product of the two output noises, and arms
    // below about 1e-154 underflow tau_a*tau_b: the root is then taken factor by factor, and
    // s/(tau_a tau_b) on the arms scaled as in cvmdi_floor.
    const double q = x * y;
    const double root = std::isnormal(q) ? r(q) : r(x) * r(y);
    const Arms arms = scaled(tau_a, tau_b);
    return std::ldexp(root * ((arms.a + arms.b) / (arms.a * arms.b)), arms.k);
}

std::pair<double, double> cvmdi_excess(double tau_a, double tau_b, double omega_a,
                                       double omega_b, double g, double gp) {
    check_arms(tau_a, tau_b);
    check_attack(omega_a, omega_b, g, gp);
    const double loss = 2.0 - tau_a - tau_b;
    const Thermal t = thermal(tau_a, tau_b, omega_a, omega_b);
    const double v_q = (t.h - t.u2 * g - loss) / 2.0;
    const double v_p = (t.h + t.u2 * gp - loss) / 2.0;
    if (std::isfinite(v_q) && std::isfinite(v_p)) return {v_q, v_p};
    // Environments near the top of the range overflow H or u2*g before the halving; from the
    // halved variances the noises overflow only where they exceed the range themselves.
    const Thermal half = thermal(tau_a, tau_b, omega_a / 2.0, omega_b / 2.0);
    return {half.h - half.u2 / 2.0 * g - loss / 2.0, half.h + half.u2 / 2.0 * gp - loss / 2.0};
}

// A thermal-loss arm adds (1 - tau)(omega - 1) of noise at its output, which is tau*xi for an
// excess noise xi referred to the input.
double relay_omega(double tau, double xi) {
    check_unit("tau", tau);
    check_nonneg("xi", xi);
    if (tau < 1) return xi * tau / (1.0 - tau) + 1.0;
    if (xi == 0) return 1.0;
    throw Invalid(msg(LOSSLESS_MSG, xi));
}

// ---- continuous-variable relay finite size -------------------------------------------------
// Phys. Rev. A 96, 042332 (2017): sqrt(tau) of each arm is estimated from the correlation of a
// sender's m displacements with each relay output, normalised by the known modulation va, and
// the two quadratures' estimates are combined with inverse-variance weights (its Eqs. (14)-(16));
// each output noise is a sample variance over m rounds (its Eqs. (18), (20)). Here m counts
// rounds, not quadratures, and the width coefficient conf applies to all four intervals alike.

namespace {

// sqrt(p/q) for the widths and the penalty, where the quotient may leave the normal range;
// there the three roundings of the factored form are charged upward, so that the result is not
// below the exact root.
double root_ratio(double p, double q) {
    const double x = p / q;
    if (std::isnormal(x)) return std::sqrt(x);
    return std::sqrt(p) / std::sqrt(q) * (1.0 + 0x1p-50);
}

double arm_width(double m, double va, double tau, double tau_other, double v_q, double v_p) {
    const double l = tau + tau_other / 2.0;
    const double h = (8.0 * tau / m) * l;
    const double var_q = ((v_q + 1.0) / (va * l) + 1.0) * h;
    const double var_p = ((v_p + 1.0) / (va * l) + 1.0) * h;
    const double var = var_q * var_p / (var_p + var_q);
    if (std::isnormal(va * l) && std::isnormal(h) && std::isnormal(var_q * var_p) &&
        std::isfinite(var_p + var_q) && std::isnormal(var))
        return std::sqrt(var);
    // Few rounds or a faint modulation overflow the variances, many rounds or faint arms
    // underflow them (a width of 0 or inf where the true one is finite). With
    // c = v + 1 + va*l, the noise factor is c/(va*l) and l cancels from the combination:
    // Var = (8 tau/m) (c_q c_p/(c_q + c_p))/va, whose square root is formed in range.
    const double c_q = v_q + 1.0 + va * l;
    const double c_p = v_p + 1.0 + va * l;
    const double lo = std::min(c_q, c_p);
    const double harmonic = lo / (1.0 + lo / std::max(c_q, c_p));
    return root_ratio(8.0 * tau, m) * root_ratio(harmonic, va) * (1.0 + 0x1p-49);
}

}  // namespace

Widths widths(double m, double va, double tau_a, double tau_b, double v_q, double v_p) {
    const double k = root_ratio(2.0, m);
    return {arm_width(m, va, tau_a, tau_b, v_q, v_p), arm_width(m, va, tau_b, tau_a, v_q, v_p),
            k * (v_q + 1.0), k * (v_p + 1.0)};
}

Widths cvmdi_width(double m, double va, double tau_a, double tau_b, double v_q, double v_p) {
    check_pos("m", m);
    check_va(va);
    check_arms(tau_a, tau_b);
    check_reach(tau_a, tau_b, v_q, v_p);
    return widths(m, va, tau_a, tau_b, v_q, v_p);
}

void check_class(std::string_view attack) {
    if (attack == "gaussian") return;
    if (attack == "collective") throw Refused(COLLECTIVE_REFUSED);
    if (attack == "coherent") throw Refused(COHERENT_REFUSED);
    throw Invalid(msg(ATTACK_MSG, fmt_quoted(attack)));
}

Finite cvmdi_finite(double va, double tau_a, double tau_b, double v_q, double v_p, double beta,
                    double n_total, double pe_fraction, double conf, double eps_smooth,
                    double eps_pa, std::string_view attack) {
    check_va(va);
    check_arms(tau_a, tau_b);
    check_prob("beta", beta);
    check_reach(tau_a, tau_b, v_q, v_p);
    check_pos("n_total", n_total);
    check_eps("pe_fraction", pe_fraction);
    check_pos("conf", conf);
    check_eps("eps_smooth", eps_smooth);
    check_eps("eps_pa", eps_pa);
    check_class(attack);

    const double m = pe_fraction * n_total;
    // n_total - m cancels as pe_fraction nears 1; from 1/2 up, 1 - pe_fraction is exact and
    // n_total (1 - pe_fraction) rounds once.
    const double n = pe_fraction > 0.5 ? n_total * (1.0 - pe_fraction) : n_total - m;
    if (!(m > 0 && n > 0)) throw Invalid(msg(SPLIT_MSG, pe_fraction, n_total, m, n));
    const Widths w = widths(m, va, tau_a, tau_b, v_q, v_p);
    // Every channel parameter conf standard deviations to its pessimistic side; the whole rate,
    // mutual information included, is evaluated there.
    const double tau_a_low = std::clamp(tau_a - conf * w.sigma_a, 0.0, tau_a);
    const double tau_b_low = std::clamp(tau_b - conf * w.sigma_b, 0.0, tau_b);
    const double v_q_up = v_q + conf * w.s_q;
    const double v_p_up = v_p + conf * w.s_p;
    const Rate k = gauss_rate(va, tau_a_low, tau_b_low, v_q_up, v_p_up, beta);
    // The two-term penalty of the Gaussian-modulation finite-size rate at a key alphabet of
    // dimension 2: (2*2 + 3) sqrt(log2(2/eps_smooth)/n) + (2/n) log2(1/eps_pa).
    // Below about 1e-308 key rounds 2/n overflows; the penalty's terms are then formed from
    // their quotients.
    const double l_pa = log2_over(1.0, eps_pa);
    const double lead = std::isfinite(2.0 / n) ? (2.0 / n) * l_pa : 2.0 * l_pa / n;
    const double delta = lead + 7.0 * root_ratio(log2_over(2.0, eps_smooth), n);
    const double key = (k.key - delta) * (n / n_total);
    return {key, tau_a_low, tau_b_low, v_q_up, v_p_up, delta, n};
}

// ---- interference optics ------------------------------------------------------------------
// Two coherent pulses meet on a balanced beam splitter. With amplitude overlap (fringe
// contrast) c and relative phase delta the output intensities are
// (mu_a + mu_b)/2 +- c cos(delta) sqrt(mu_a mu_b); a threshold detector receiving mu fires with
// probability 1 - (1 - dark) exp(-eta mu). Ports, mode overlap and visibility are homogeneous in
// their intensities or widths; where a product or a square would leave the normal range of a
// double, they are evaluated on arguments scaled by the largest one, which gives the same value
// instead of an overflow to NaN or an underflow to 0.

namespace {

constexpr double FWHM_PER_SIGMA = 2.3548200450309493;  // sqrt(8 ln 2)
// Below this share of the mean a port of the literal mean -+ x has lost more than ten bits.
constexpr double PORT_LITERAL = 0x1p-10;

std::pair<double, double> ports_of(double mu_a, double mu_b, double delta, double contrast) {
    const double mean = (mu_a + mu_b) / 2.0;
    const double cs = std::cos(delta);
    const double g = std::sqrt(mu_a * mu_b);
    const double x = contrast * (cs * g);
    const double c = mean + x;
    const double d = mean - x;
    if (std::min(c, d) >= mean * PORT_LITERAL) return {c, d};
    // Near-complete destructive interference: the dark port is the difference of two nearly
    // equal numbers and keeps only the digits above mean*1e-16, down to 0 or a negative value.
    // The same port as a sum of non-negative terms: mean - |x| = (sqrt mu_a - sqrt mu_b)^2/2
    // + (1 - contrast |cos delta|) sqrt(mu_a mu_b), with sqrt mu_a - sqrt mu_b taken as
    // (mu_a - mu_b)/(sqrt mu_a + sqrt mu_b) and 1 - |cos delta| as 2 sin^2(delta/2) or
    // 2 cos^2(delta/2).
    const double w = cs >= 0.0 ? std::sin(delta / 2.0) : std::cos(delta / 2.0);
    const double k = (1.0 - contrast) + contrast * (2.0 * (w * w));
    const double r = (mu_a - mu_b) / (std::sqrt(mu_a) + std::sqrt(mu_b));
    const double dark = (r * r) / 2.0 + k * g;
    return cs >= 0.0 ? std::pair<double, double>{c, dark} : std::pair<double, double>{dark, d};
}

double overlap_of(double fwhm_a, double fwhm_b, double offset) {
    const double sa = fwhm_a / FWHM_PER_SIGMA;
    const double sb = fwhm_b / FWHM_PER_SIGMA;
    const double s = sa * sa + sb * sb;
    return std::exp(-(offset * offset) / (2.0 * s)) * (2.0 * sa * sb / s);
}

// The probability that a threshold detector fires (fire_prob: a rarely firing detector would
// otherwise read 0 and leave the wrong port dark).
double fires(double mu, double eta, double dark) { return fire_prob(-(eta * mu), dark); }

}  // namespace

std::pair<double, double> relay_ports(double mu_a, double mu_b, double delta, double contrast) {
    check_pos("mu_a", mu_a);
    check_pos("mu_b", mu_b);
    check_finite("delta", delta);
    check_prob("contrast", contrast);
    if (std::isnormal(mu_a * mu_b) && std::isfinite(mu_a + mu_b))
        return ports_of(mu_a, mu_b, delta, contrast);
    const double m = std::max(mu_a, mu_b);
    const auto [c, d] = ports_of(mu_a / m, mu_b / m, delta, contrast);
    return {c * m, d * m};
}

std::pair<double, double> relay_counts(double mu_c, double mu_d, double eta, double dark) {
    check_nonneg("mu_c", mu_c);
    check_nonneg("mu_d", mu_d);
    check_unit("eta", eta);
    check_gate("dark", dark);
    const double pc = fires(mu_c, eta, dark);
    const double pd = fires(mu_d, eta, dark);
    return {pc * (1.0 - pd) + pd * (1.0 - pc), pc * pd};
}

double relay_error(double mu_a, double mu_b, double contrast, double eta, double dark) {
    // Equal phases send the light to port c; port d is the one that should stay dark.
    const auto [mu_c, mu_d] = relay_ports(mu_a, mu_b, 0.0, contrast);
    check_unit("eta", eta);
    check_gate("dark", dark);
    const double pc = fires(mu_c, eta, dark);
    const double pd = fires(mu_d, eta, dark);
    const double sc = pc * (1.0 - pd);
    const double sd = pd * (1.0 - pc);
    if (!(sc + sd > 0)) return 0.5;
    return sd / (sc + sd);
}

// Two Gaussian temporal envelopes of standard deviations sigma_a, sigma_b offset by dt overlap in
// amplitude as sqrt(2 sa sb / S) exp(-dt^2 / (4 S)), S = sa^2 + sb^2; the intensity overlap is its
// square.
double mode_overlap(double fwhm_a, double fwhm_b, double offset) {
    check_pos("fwhm_a", fwhm_a);
    check_pos("fwhm_b", fwhm_b);
    check_finite("offset", offset);
    const double sa = fwhm_a / FWHM_PER_SIGMA;
    const double sb = fwhm_b / FWHM_PER_SIGMA;
    const double s = sa * sa + sb * sb;
    if (std::isnormal(s) && std::isnormal(2.0 * sa * sb) && std::isfinite(offset * offset))
        return overlap_of(fwhm_a, fwhm_b, offset);
    const double m = std::max(fwhm_a, fwhm_b);
    return overlap_of(fwhm_a / m, fwhm_b / m, offset / m);
}

// Two independent coherent states with random relative phase give a Hong-Ou-Mandel dip of
// visibility 2 mu_a mu_b / (mu_a + mu_b)^2 times the mode overlap, at most 1/2 (Rarity, Tapster
// and Loudon, J. Opt. B 7, S171 (2005)).
double hom_visibility(double overlap, double mu_a, double mu_b) {
    check_prob("overlap", overlap);
    check_pos("mu_a", mu_a);
    check_pos("mu_b", mu_b);
    double a = mu_a;
    double b = mu_b;
    if (!(std::isnormal(2.0 * a * b) && std::isnormal((a + b) * (a + b)))) {
        const double m = std::max(a, b);
        a = a / m;
        b = b / m;
    }
    return overlap * (2.0 * a * b) / ((a + b) * (a + b));
}

}  // namespace relay
