// flaws.cpp: source-flawed BB84, the standard and the loss-tolerant analyses and the loss-tolerant
// finite key. Floating-point groupings are kept as written: results are compared bit for bit.
#include "flaws.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "std.hpp"

namespace flaws {

namespace {

// 3*pi/2 as the models write it.
constexpr double THREE_HALF_PI = 3 * PI / 2;

constexpr const char* DELTA_MSG =
    "delta must be in [0, pi), got {}: a modulation deviation in radians; at pi Alice's two "
    "Z-basis states coincide";
constexpr const char* COLLINEAR_MSG =
    "the three Bloch vectors at delta = {} are collinear, so the transmission rates of Id, "
    "sigma_x and sigma_z are not determined and the loss-tolerant phase error does not exist";
constexpr const char* Y1_REASON =
    "the single-photon detection probability the coin imbalance divides by";
constexpr const char* COIN_REASON = "a quantum coin imbalance";
constexpr const char* COUNTS_MSG =
    "counts must hold 6 single-photon detection counts, got {}: New J. Phys. 17, 093011 (2015)'s "
    "Lambda_(Omega,s) in the order (3,0), (4,0), (5,0), (3,1), (4,1), (5,1)";
constexpr const char* EPS_EST_MSG =
    "eps_est must be below eps_s^2 (got {} against {}): New J. Phys. 17, 093011 (2015), "
    "arXiv:1504.08151 Eq. (43) charges log2(2/(eps_s^2 - eps_est)); lower eps_est or raise eps_s";
constexpr const char* NOTHING_MSG =
    "the block detects nothing (m1 = 0): raise n_emit, the transmittance or pz";
constexpr const char* SILENT_MSG =
    "Bob's X-basis analyser never fires on Alice's states: no rejected data to invert";

void check_delta(double delta) {
    if (!(std::isfinite(delta) && delta >= 0 && delta < PI)) throw Invalid(msg(DELTA_MSG, delta));
}

void check_channel(double delta, double eta, double dark, double tilt) {
    check_delta(delta);
    check_unit("eta", eta);
    check_gate("dark", dark);
    check_finite("tilt", tilt);
}

// Bob's frame rotation reduced to [-pi, pi]; std::round takes halves away from zero. Within half
// a turn of 0 the tilt is its own remainder. Beyond, a rounded multiple of TAU is off by 2.4e-16
// per turn (flaw_phase read 0.1042825 for 0.1042923 at tilt 1e12) and far out leaves only
// rounding (a bit error of 0 for 0.5 at tilt 1e300): there the exact remainder.
double reduce(double tilt) {
    const double turns = std::round(tilt / TAU);
    return turns == 0 ? tilt - turns * TAU : turn_remainder(tilt);
}

// pi to 106 bits: the double PI and what it leaves out.
constexpr double PI_LO = 1.2246467991473532e-16;

// The probability P = (cos a + 1)/2 that Bob's analyser passes a state at angle a from it (his
// outcome 0), and q = 1 - P.
template <class F>
struct Odds {
    F p, q;
};

// The model's odds from the angle difference of the doubles it writes (pi + delta and the like,
// pi rounded): the rounded cosine leaves P and q an absolute error of about 1e-16.
template <class F>
Odds<F> literal_odds(double a) {
    const double p = (std::cos(a) + 1) * 0.5;
    return {p, 1 - p};
}

// The angle between a state and Bob's analyser: the literal difference of the model's doubles,
// and the same angle as a rest formed from delta and the reduced tilt alone, plus half a turn
// where half_turn is set, without the rounding of pi.
struct Meet {
    double lit;
    bool half_turn;
    double rest;
};

// P and q as cos^2(a/2) and sin^2(a/2), which keep their relative precision however small; the
// larger is 1 less the smaller, as in the literal odds.
template <class F>
Odds<F> exact_odds(const Meet& m) {
    const double h = m.rest * 0.5;
    const double c = std::cos(h), s = std::sin(h);
    const F cc = F(c) * c, ss = F(s) * s;
    const Odds<F> o = ss <= cc ? Odds<F>{1 - ss, ss} : Odds<F>{cc, 1 - cc};
    return m.half_turn ? Odds<F>{o.q, o.p} : o;
}

template <class F>
Odds<F> odds(const Meet& m, bool exact) {
    return exact ? exact_odds<F>(m) : literal_odds<F>(m.lit);
}

// An error rate from the literal odds below this is formed again from the exact odds: there
// their absolute error of about 1e-16 is more than 1e-13 of the rate (a bit error of
// delta^2/8 = 1.25e-17 at delta = 1e-8 read 0). Above it the literal rate keeps its bits.
constexpr double SMALL_RATE = 0x1p-10;

// Sums at or above this lose nothing to the subnormal range: its roundings, at most 2^-1075
// each, stay below 2^-70 of them. Below it a sum of yields kept few bits (a bit error of 0 for
// 0.4 at eta = dark = 5e-324); there the yields are formed in long double from the exact odds
// and the error rate is rounded up.
constexpr double WIDE_BELOW = 0x1p-1000;

template <class R>
bool normal_sums(const R& r) {
    return r.num >= WIDE_BELOW && r.den >= WIDE_BELOW;
}

// An error rate num/den capped at 1/2.
template <class R>
double capped(const R& r) {
    return std::min(r.num / r.den, 0.5);
}

// One photon into Bob's two detectors of one basis: overall transmittance eta, dark count per
// detector per gate, first order in dark (arXiv:1902.02126, Appendix E). F is double, or long
// double where the yields fall below the normal range.
template <class F>
struct Detect {
    F c0, c1, c2;
    Detect(double eta, double dark)
        : c0((1 - F(eta) * 0.5) * dark),
          c1((1 - F(dark) * 0.5) * (F(eta) * 0.5)),
          c2((F(eta) * 0.25) * dark) {}
    // Yield of Bob's outcome s for a state the analyser passes with odds o.
    F y(const Odds<F>& o, int s) const {
        if (s == 0) return c2 * o.q + (c1 * o.p + c0);
        return c2 * o.p + (c1 * o.q + c0);
    }
};

double angle_1z(double delta) { return PI + delta; }
double angle_0x(double delta) { return delta * 0.5 + HALF_PI; }
double angle_v1(double delta) { return delta * 0.5 + THREE_HALF_PI; }

// Where Alice's states meet Bob's Z analyser (at tr) and X analyser (at tr + pi/2 + delta/2).
// The three sent states at the X analyser keep the literal odds only: their yields are inverted
// with the matrix of the same literal angles, whose elimination is exact only to about 1e-16.
struct Meets {
    Meet z0z, z1z;          // Z analyser: 0Z, 1Z
    Meet v0, v1;            // X analyser: the virtual states, V0 at the angle of 0X
    double x0z, x1z, x0x;  // X analyser: 0Z, 1Z, 0X
    Meets(double delta, double tilt) {
        const double tr = reduce(tilt);
        const double hd = delta * 0.5;
        const double phi = tr + HALF_PI + hd;
        z0z = {0.0 - tr, false, -tr};
        z1z = {angle_1z(delta) - tr, true, delta - tr};
        x0z = 0.0 - phi;
        x1z = angle_1z(delta) - phi;
        x0x = angle_0x(delta) - phi;
        v0 = {x0x, false, -tr};
        v1 = {angle_v1(delta) - phi, true, -tr};
    }
};

struct Priors {
    double p0, p1;
};
Priors priors(double delta) {
    const double s = std::sin(delta * 0.5);
    return {(1 - s) * 0.5, (s + 1) * 0.5};
}

}  // namespace

// ---- geometry ---------------------------------------------------------------------------------

std::tuple<double, double, double, double> flaw_angles(double delta) {
    check_delta(delta);
    return {0.0, PI + delta, 0.5 * delta + HALF_PI, (delta * 3) * 0.5 + THREE_HALF_PI};
}

std::tuple<double, double, double, double> flaw_virtual(double delta) {
    check_delta(delta);
    const double hd = delta * 0.5;
    const double s = std::sin(hd);
    return {(1 - s) * 0.5, HALF_PI + hd, (s + 1) * 0.5, hd + THREE_HALF_PI};
}

namespace {
double fidelity(double delta) {
    const double a1 = PI + delta, a2 = delta * 0.5 + HALF_PI,
                 a3 = (delta * 3) * 0.5 + THREE_HALF_PI;
    const double s1 = std::sin(a1), k1 = std::cos(a1);
    const double s2 = std::sin(a2), k2 = std::cos(a2);
    const double s3 = std::sin(a3), k3 = std::cos(a3);
    const double xz = (0 + s1) * 0.5, zz = (1 + k1) * 0.5;
    const double xx = (s3 + s2) * 0.5, zx = (k3 + k2) * 0.5;
    const double dot = (zz * zx + xz * xx) + 1;
    const double u = (1 - (zx * zx + xx * xx)) * (1 - (zz * zz + xz * xz));
    const double f2 = ((u > 0 ? std::sqrt(u) : 0.0) + dot) * 0.5;
    // Towards delta = pi the dot product cancels against 1 and F^2 keeps only its absolute
    // precision (F read 5.5907e-7 for 5.5902e-7 at pi - 1e-6, a coin imbalance too low). There
    // F^2 = 1 - (s^2 + s^3)/2 = sin^2((pi - delta)/4) (2 + 2s + s^2) with s = sin(delta/2), which
    // does not cancel; pi - delta is formed to 106 bits (PI - delta is exact there).
    if (f2 < 0x1p-8) {
        const double s = std::sin(delta * 0.5);
        return std::sin(((PI - delta) + PI_LO) * 0.25) * std::sqrt((2 + 2 * s) + s * s);
    }
    return f2 > 0 ? std::min(std::sqrt(f2), 1.0) : 0.0;
}
}  // namespace

double flaw_fidelity(double delta) {
    check_delta(delta);
    return fidelity(delta);
}

double flaw_triangle(double delta) {
    check_delta(delta);
    const double s1 = std::sin(PI + delta), k1 = std::cos(PI + delta);
    const double s2 = std::sin(angle_0x(delta)), k2 = std::cos(angle_0x(delta));
    return std::fabs((s2 - s1) + ((s1 * k2 - k1 * s2) + (k2 - k1) * (-0.0)));
}

std::optional<std::array<double, 9>> inverse(double delta) {
    const double s1 = std::sin(PI + delta), k1 = std::cos(PI + delta);
    const double s2 = std::sin(angle_0x(delta)), k2 = std::cos(angle_0x(delta));
    const double det = (k1 - k2) * 0 + (s1 * (k2 - 1) + s2 * (1 - k1));
    if (det == 0 || std::isnan(det)) return std::nullopt;
    const double r = 2 / det;
    // Cofactors of A = (1/2) [(1, 0, 1), (1, s1, k1), (1, s2, k2)] times r; rows (sigma_I,
    // sigma_X, sigma_Z), columns (0Z, 1Z, 0X). The (sigma_X, 1Z) entry is the cofactor
    // (k2 - 1) r; Eq. (37) of New J. Phys. 17, 093011 (2015) prints another expression there.
    return std::array<double, 9>{(k2 * s1 - k1 * s2) * r, s2 * r, (k1 * 0 - s1) * r,
                                 (k1 - k2) * r, (k2 - 1) * r, (1 - k1) * r,
                                 (s2 - s1) * r, -s2 * r, s1 * r};
}

void collinear(double delta) { throw Invalid(msg(COLLINEAR_MSG, delta)); }

std::vector<double> flaw_inverse(double delta) {
    check_delta(delta);
    const auto a = inverse(delta);
    if (!a) collinear(delta);
    return std::vector<double>(a->begin(), a->end());
}

// ---- channel and phase error ------------------------------------------------------------------

namespace {
// The Z-basis sums of flaw_channel: y1 and the bit error's numerator and denominator.
template <class F>
struct ZSums {
    F y1, num, den;
};

template <class F>
ZSums<F> z_sums(const Meets& at, double eta, double dark, bool exact) {
    const Detect<F> det(eta, dark);
    const Odds<F> o0 = odds<F>(at.z0z, exact), o1 = odds<F>(at.z1z, exact);
    const F z0_0 = det.y(o0, 0), z0_1 = det.y(o0, 1);
    const F z1_0 = det.y(o1, 0), z1_1 = det.y(o1, 1);
    const F t0z = z0_0 + z0_1, t1z = z1_0 + z1_1;
    // Without the basis-choice factor, and not capped at 1: this first-order sum reads
    // 1 + 2 dark at eta = 1.
    return {(t0z + z1_0) + z1_1, (0 + 0.5 * z0_1) + 0.5 * z1_0, (0 + 0.5 * t0z) + 0.5 * t1z};
}
}  // namespace

std::tuple<double, double> flaw_channel(double delta, double eta, double dark, double tilt) {
    check_channel(delta, eta, dark, tilt);
    const Meets at(delta, tilt);
    // The published bit error exceeds 1/2 above delta of about 1.75; the cap keeps it an error
    // rate.
    const ZSums<double> z = z_sums<double>(at, eta, dark, false);
    if (normal_sums(z) && z.num / z.den >= SMALL_RATE) return {z.y1, capped(z)};
    const ZSums<double> x = z_sums<double>(at, eta, dark, true);
    if (normal_sums(x)) return {z.y1, capped(x)};
    const ZSums<long double> w = z_sums<long double>(at, eta, dark, true);
    // A yield below the normal range is kept on its low side, as the coin and the rate divide by
    // and multiply with it.
    const double y1 = z.y1 >= WIDE_BELOW ? z.y1 : round_down(w.y1);
    return {y1, w.den > 0 ? std::min(round_up(w.num / w.den), 0.5) : 0.5};
}

namespace {
// A phase error's numerator and denominator.
template <class F>
struct Ratio {
    F num, den;
};

// The loss-tolerant phase error's sums; a singular system raises the collinear error.
template <class F>
Ratio<F> phase_sums(double delta, const Meets& at, double eta, double dark) {
    const Detect<F> det(eta, dark);
    const double s1 = std::sin(angle_1z(delta)), k1 = std::cos(angle_1z(delta));
    const double s2 = std::sin(angle_0x(delta)), k2 = std::cos(angle_0x(delta));
    // Solve y(j, s) = a_s + b_s x_j + c_s z_j over (0Z, 1Z, 0X) for each outcome s by
    // elimination against the 0Z equation a + c = y(0Z, s).
    struct Row {
        F lead, mid, rhs;
    };
    F a[2], b[2], c[2];
    const bool x_first = std::fabs(s2) > std::fabs(s1);
    for (int s = 0; s < 2; ++s) {
        const F y0z = det.y(literal_odds<F>(at.x0z), s);
        const Row r1z{s1, k1 - 1, det.y(literal_odds<F>(at.x1z), s) - y0z};
        const Row r0x{s2, k2 - 1, det.y(literal_odds<F>(at.x0x), s) - y0z};
        const Row& first = x_first ? r0x : r1z;
        const Row& second = x_first ? r1z : r0x;
        const F pivot1 = first.lead;
        if (pivot1 == 0 || std::isnan(pivot1)) collinear(delta);
        const F f = second.lead / pivot1;
        const F pivot2 = second.mid - first.mid * f;
        if (pivot2 == 0 || std::isnan(pivot2)) collinear(delta);
        const F m = first.mid, r1 = first.rhs;
        const F r2 = second.rhs - f * r1;
        c[s] = r2 / pivot2;
        b[s] = (r1 - (m / pivot2) * r2) / pivot1;
        a[s] = y0z - (1 / pivot2) * r2;
    }
    const double xv1 = std::sin(angle_v1(delta)), zv1 = std::cos(angle_v1(delta));
    auto yv = [&](double x, double z, int s) { return c[s] * z + (a[s] + b[s] * x); };
    const F w0 = yv(s2, k2, 1), w1 = yv(xv1, zv1, 0);
    const F c0 = yv(s2, k2, 0), c1 = yv(xv1, zv1, 1);
    const Priors p = priors(delta);
    return {p.p1 * w1 + (0 + p.p0 * w0), p.p1 * (c1 + w1) + (p.p0 * (c0 + w0) + 0)};
}

// The directly measured phase error's sums.
template <class F>
Ratio<F> direct_sums(double delta, const Meets& at, double eta, double dark, bool exact) {
    const Detect<F> det(eta, dark);
    const Priors p = priors(delta);
    const Odds<F> o0 = odds<F>(at.v0, exact), o1 = odds<F>(at.v1, exact);
    const F v0_0 = det.y(o0, 0), v0_1 = det.y(o0, 1);
    const F v1_0 = det.y(o1, 0), v1_1 = det.y(o1, 1);
    return {(0 + p.p0 * v0_1) + p.p1 * v1_0,
            (0 + p.p0 * (v0_1 + v0_0)) + p.p1 * (v1_1 + v1_0)};
}
}  // namespace

double flaw_phase(double delta, double eta, double dark, double tilt) {
    check_channel(delta, eta, dark, tilt);
    const Meets at(delta, tilt);
    double e;
    const Ratio<double> r = phase_sums<double>(delta, at, eta, dark);
    if (r.den >= WIDE_BELOW) {
        e = capped(r);
    } else {
        const Ratio<long double> w = phase_sums<long double>(delta, at, eta, dark);
        if (!(w.den > 0)) return 0.5;
        e = std::min(round_up(w.num / w.den), 0.5);
    }
    // Where the value is 0, the elimination's rounding may leave it a few 1e-17 on either side;
    // an error rate is never below 0.
    return std::max(0.0, e);
}

double flaw_direct(double delta, double eta, double dark, double tilt) {
    check_channel(delta, eta, dark, tilt);
    const Meets at(delta, tilt);
    const Ratio<double> r = direct_sums<double>(delta, at, eta, dark, false);
    if (normal_sums(r) && r.num / r.den >= SMALL_RATE) return capped(r);
    const Ratio<double> x = direct_sums<double>(delta, at, eta, dark, true);
    if (normal_sums(x)) return capped(x);
    const Ratio<long double> w = direct_sums<long double>(delta, at, eta, dark, true);
    return w.den > 0 ? std::min(round_up(w.num / w.den), 0.5) : 0.5;
}

// ---- standard analysis ------------------------------------------------------------------------

double flaw_coin(double delta, double y1) {
    check_delta(delta);
    check_pos("y1", y1, Y1_REASON);
    // Dividing by y1 is the amplification by loss that the loss-tolerant analysis avoids.
    const double f = fidelity(delta);
    double coin = ((1 - f) * 0.5) / y1;
    // 1 - F cancels for small delta: F rounds to 1 below delta of about 2e-8 (a coin of 0 where
    // (1 - F)/(2 y1) can reach 1/2 at small y1) and keeps few digits of 1 - F up to delta of
    // about 1e-4. There 1 - F = (1 - F^2)/(1 + F) with 1 - F^2 = (s^2 + s^3)/2, s = sin(delta/2),
    // has no cancellation; s^2 is not formed on its own, as it underflows before the coin does.
    // The larger of the two is kept.
    if (1 - f < 0x1p-10) {
        const double s = std::sin(delta * 0.5);
        const double stable = ((s / y1) * s) * ((1 + s) / (4 * (1 + f)));
        if (stable > coin) coin = stable;
    }
    return std::min(coin, 0.5);
}

double flaw_gllp(double e_bit, double coin) {
    check_err("e_bit", e_bit);
    check_err("coin", coin, COIN_REASON);
    if (coin <= 0) return e_bit;
    // e + 4d(1-d)(1-2e) + 4(1-2d) sqrt(d(1-d)e(1-e)), Eqs. (31) and (D6) of arXiv:1902.02126.
    const double d = coin;
    const double dd = (1 - d) * d;
    const double u = (1 - e_bit) * (e_bit * dd);
    double s = u > 0 ? std::sqrt(u) : 0.0;
    // Below the normal range the product u loses digits or underflows to 0 (e_bit = coin = 1e-300
    // dropped the square-root term, the largest, and returned 5e-300 for 9e-300): there the root
    // is taken factor by factor.
    if (u < std::numeric_limits<double>::min() && e_bit > 0)
        s = std::sqrt(1 - e_bit) * (std::sqrt(e_bit) * std::sqrt(dd));
    return std::min((4 * (1 - 2 * d)) * s + (e_bit + (dd * 4) * (1 - 2 * e_bit)), 0.5);
}

// ---- asymptotic rates -------------------------------------------------------------------------

std::tuple<double, double, double, double> flaw_standard(double delta, double eta, double dark,
                                                         double tilt, double f_ec, double q_sift) {
    check_fec(f_ec);
    check_unit("q_sift", q_sift);
    const auto [y1, e_bit] = flaw_channel(delta, eta, dark, tilt);
    const double coin = flaw_coin(delta, y1);
    const double e_ph = flaw_gllp(e_bit, coin);
    const double rate = std::max(0.0, (q_sift * y1) * ((1 - h2(e_ph)) - h2_leak(f_ec, e_bit)));
    return {rate, y1, e_bit, coin};
}

std::tuple<double, double, double, double> flaw_tolerant(double delta, double eta, double dark,
                                                         double tilt, double f_ec, double q_sift) {
    check_fec(f_ec);
    check_unit("q_sift", q_sift);
    const auto [y1, e_bit] = flaw_channel(delta, eta, dark, tilt);
    const double e_phase = flaw_phase(delta, eta, dark, tilt);
    // Eq. (4) of arXiv:1902.02126, its product of basis probabilities being q_sift.
    const double rate = std::max(0.0, (q_sift * y1) * ((1 - h2(e_phase)) - h2_leak(f_ec, e_bit)));
    return {rate, y1, e_bit, e_phase};
}

// ---- finite key (New J. Phys. 17, 093011 (2015)) ----------------------------------------------

double flaw_eps(double eps_ph) {
    check_eps("eps_ph", eps_ph);
    return eps_ph * 0.125;
}

double flaw_azuma(double n, double eps) {
    check_nonneg("n", n);
    check_eps("eps", eps);
    // Azuma's inequality, one-sided: sqrt(2 n ln(1/eps)); it holds against coherent attacks.
    const double v = ln_over(1, eps) * (n + n);
    // A product below the normal range keeps few digits (n = 5e-324 came out 15 % low), and one
    // beyond it is inf where the root is not (n = 1e308): there the root is taken factor by
    // factor.
    if ((v < std::numeric_limits<double>::min() && n > 0) || std::isinf(v))
        return std::sqrt(ln_over(1, eps) * 2) * std::sqrt(n);
    return v > 0 ? std::sqrt(v) : 0.0;
}

double flaw_errors(double delta, double pz, const std::vector<double>& counts, double n1,
                   double eps_ph) {
    check_delta(delta);
    check_eps("pz", pz);
    check_pos("n1", n1);
    check_eps("eps_ph", eps_ph);
    if (counts.size() != 6) throw Invalid(msg(COUNTS_MSG, counts.size()));
    for (double c : counts) check_nonneg("counts", c);
    const auto inv = inverse(delta);
    if (!inv) collinear(delta);
    const auto& A = *inv;
    // Bloch coefficients of the virtual states' phase-error operator (Eq. (36)).
    const double theta = (delta + PI) * 0.5;
    const double ct = std::cos(theta), st = std::sin(theta);
    const double vi = ct + st * 0, vx = 0 * ct + st, vz = ct - st * 0;
    double w[3];
    for (int j = 0; j < 3; ++j) w[j] = (A[j] * vi + A[3 + j] * vx) + A[6 + j] * vz;
    const double g = flaw_azuma(n1, eps_ph * 0.125);
    const double q = pz * pz * 0.25;
    const double dz = pz * (1 - pz) * 0.5;
    const double dx = (1 - pz) * (1 - pz);
    // Eq. (36) is linear in the yields, so its worst case over the Azuma box is the centre plus
    // |coefficient| times the width.
    // A coefficient that has underflowed to 0 (pz below about 1e-154) contributes nothing, as in
    // the limit pz -> 0 where q/dz = pz/(2(1 - pz)) -> 0; the literal form would be 0/0 once dz
    // underflows too (pz = 5e-324).
    auto t = [g](double k, double l, double d) {
        return k == 0 ? 0.0 : (std::fabs(k) * g + l * k) / d;
    };
    double S = 0;
    S = t((w[0] + 1) * q, counts[3], dz) + S;
    S = t((w[1] + 1) * q, counts[4], dz) + S;
    S = t(w[2] * q, counts[5], dx) + S;
    S = S + g;
    S = t((1 - w[0]) * q, counts[0], dz) + S;
    S = t((1 - w[1]) * q, counts[1], dz) + S;
    S = t((-q) * w[2], counts[2], dx) + S;
    S = S + g;
    return std::max(S, 0.0);
}

double flaw_length(double m0, double m1, double e_ph, double leak_ec, double eps_s, double eps_c,
                   double eps_est) {
    check_nonneg("m0", m0);
    check_nonneg("m1", m1);
    check_err("e_ph", e_ph);
    check_nonneg("leak_ec", leak_ec);
    check_eps("eps_s", eps_s);
    check_eps("eps_c", eps_c);
    check_eps("eps_est", eps_est);
    const double s2 = eps_s * eps_s;
    if (!(eps_est < s2)) throw Invalid(msg(EPS_EST_MSG, eps_est, s2));
    // Eq. (43); the vacuum detections m0 count at full weight. eps_s^2 - eps_est is formed with
    // one rounding: the rounded square less eps_est kept the square's rounding error, which is
    // the whole difference where eps_est sits just below it (0.1^2 - 0.01 read 1.73e-18 for
    // 9.02e-19, a bit of key that does not exist). fma is libm's correctly rounded one.
    const double pa = log2_over(2, eps_c) + log2_over(2, std::fma(eps_s, eps_s, -eps_est));
    const double l = ((m0 + m1 * (1 - h2(e_ph))) - leak_ec) - pa;
    return std::floor(std::max(l, 0.0));
}

std::tuple<double, double, double, double, double> flaw_finite(double delta, double eta,
                                                               double dark, double tilt, double pz,
                                                               double n_emit, double f_ec,
                                                               double eps_s, double eps_c,
                                                               double eps_ph) {
    check_eps("pz", pz);
    check_pos("n_emit", n_emit);
    check_fec(f_ec);
    const auto [y1, e_bit] = flaw_channel(delta, eta, dark, tilt);
    const double n1 = n_emit * y1;
    const double m1 = (pz * n1) * pz;
    if (!(m1 > 0)) throw Invalid(NOTHING_MSG);
    // Expected single-photon X-basis counts of the three sent states, including the
    // mismatched-basis data that sifting would reject.
    const Detect<double> det(eta, dark);
    const Meets at(delta, tilt);
    const double angle[3] = {at.x0z, at.x1z, at.x0x};
    const double nz = ((pz * (1 - pz)) * 0.5) * n1;
    const double nx = ((1 - pz) * (1 - pz)) * n1;
    const double sent[3] = {nz, nz, nx};
    std::vector<double> lambda(6);
    for (int j = 0; j < 3; ++j) {
        const Odds<double> o = literal_odds<double>(angle[j]);
        const double y0 = det.y(o, 0), y1s = det.y(o, 1);
        const double sum = y0 + y1s;
        if (!(sum > 0)) throw Invalid(SILENT_MSG);
        lambda[j] = (y0 * sent[j]) / sum;
        lambda[3 + j] = (y1s * sent[j]) / sum;
    }
    const double n_ph = flaw_errors(delta, pz, lambda, n1, eps_ph);
    const double e_phase = std::min(n_ph / m1, 0.5);
    const double leak = h2_leak(f_ec * m1, e_bit);
    const double length = flaw_length(0, m1, e_phase, leak, eps_s, eps_c, eps_ph);
    return {length, n1, m1, e_bit, e_phase};
}

}  // namespace flaws
