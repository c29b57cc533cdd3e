// b92.cpp: B92 key rates. The plain protocol's phase-error bound follows Phys. Rev. A 69, 032316
// (2004); the strong-reference receiver Phys. Rev. A 80, 032302 (2009), quant-ph/0607082
// (Eqs. (15)-(17), Appendices A and B); the coherent-state receiver with a locked local
// oscillator Phys. Rev. Lett. 93, 120501 (2004) for its reference-assisted variant.
#include "b92.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dd.hpp"
#include "std.hpp"

namespace {


constexpr const char* REFUSE_PLAIN =
    "finite-key plain B92 is refused: no published analysis covers the protocol as shipped, and "
    "THREE cover a plain B92 that is not this one. The asymptotic bound used here (Phys. Rev. A "
    "69, 032316 (2004)) maximises the phase error over how the lost rounds split; a finite key "
    "would need a joint confidence region on the conclusive, error and no-decision counts carried "
    "through that maximisation, then a smooth-min-entropy accounting, and neither is written "
    "down. Proc. 2015 IEEE ISIT, pp. 696-699, arXiv:1504.05628, treats collective attacks on a "
    "qubit measurement whose Eqs. (4)-(7) sum to the identity, so it has no loss. Phys. Rev. A "
    "88, 062306 (2013) adds a preprocessing step this protocol lacks (it has no arXiv version; "
    "only its abstract was read). npj Quantum Information 6, 104 (2020), arXiv:1911.07860, "
    "treats a depolarising channel with no loss. arXiv:2001.05940 and arXiv:2510.11488 prove the "
    "extended B92 of Phys. Rev. A 80, 032327 (2009), arXiv:0907.0493, whose two test states "
    "neither variant here has. Use b92_plain and call it asymptotic";

constexpr const char* REFUSE_REFERENCE =
    "finite-key strong-reference B92 is refused on BOTH receivers. For b92_point(reference=True) "
    "(Phys. Rev. Lett. 93, 120501 (2004)) the question is malformed rather than unimplemented: "
    "e_ph is supplied by the caller, so the dominant failure term sits outside any epsilon this "
    "function could compose (the composition cow_rate refuses). For b92_strong (Phys. Rev. A 80, "
    "032302 (2009), quant-ph/0607082) four pieces of a key length are missing: the finite-N form "
    "of Eq. (C1), a relaxed version never written down (b92_azuma is its Azuma width, not it); a "
    "route from a bounded phase-error count to a smooth min-entropy, Eq. (16) being an "
    "asymptotic rate cited to Phys. Rev. Lett. 85, 441 (2000); a correctness term and the "
    "composition of the five failure probabilities into one eps_sec; and a charge for the test "
    "fraction t that every deviation bound reads. Use b92_strong and call it asymptotic";

// The shared rate expression, grouped as p_fil * ((1 - h2(e_ph)) - f_ec h2(e_bit)).
double rate_of(double p_fil, double e_bit, double e_ph, double f_ec) {
    return std::max(p_fil * (1.0 - h2(e_ph) - h2_leak(f_ec, e_bit)), 0.0);
}

// ---- plain B92 ------------------------------------------------------------------------------

// Conclusive probability P of a pulse that is not lost, and v = p/3, for the example channel
// rho -> L |V><V| + (1 - L) [(1 - p) rho + (p/3) sum_i s_i rho s_i].
struct Depol {
    double tau, v;
};
// Below SMALL a quantity of the form 1 - y is formed without subtracting from 1: the plain
// form keeps about 1e-16/y of it relatively (1e-13 at the switch), and it is the small
// quantity that counts (an error rate, a click probability, an overlap's complement).
constexpr double SMALL = 1e-3;

Depol depol_of(double p) {
    const double tau = 1.0 - 4.0 * p / 3.0;
    // (1 - tau)/4 is p/3; tau rounds to 1 for a small p and v lost it (0 at p = 1e-300).
    return {tau, p < SMALL ? p / 3.0 : (1.0 - tau) / 4.0};
}

// 1 - c^2, as (1 - c)(1 + c) where c^2 is near 1 (1 - c*c kept 7 digits at c = 1 - 1e-9).
double one_minus_square(double c) {
    const double sq = c * c;
    return sq > 1.0 - SMALL ? (1.0 - c) * (1.0 + c) : 1.0 - sq;
}

// exp(-2 mu) rounded down, for a small mu: 1 + expm1(-2 mu) split exactly into a double and a
// residual, stepping one double down unless the residual is clearly above expm1's own rounding
// (a few ulps of a number of size 2 mu, far below an ulp of 1).
double overlap_below(double mu) {
    const double m = std::expm1(-2.0 * mu);
    const DD s = two_sum(1.0, m);
    return s.lo > std::fabs(m) * 0x1p-49 ? s.hi : std::nextafter(s.hi, 0.0);
}

// 1 - t eta rounded up: t eta = p + pe exactly (fma), 1 - p = s.hi + s.lo exactly, so
// 1 - t eta = s.hi + (s.lo - pe), and the difference's sign survives its rounding.
double loss_above(double t, double eta) {
    const double p = t * eta;
    const double pe = std::fma(t, eta, -p);
    const DD s = two_sum(1.0, -p);
    return s.lo - pe > 0 ? std::nextafter(s.hi, 2.0) : s.hi;
}

// Objective F(x) of the phase-error bound at lost-round split x; -1 marks an infeasible split.
struct Split {
    double c, L, k, g, l, p, r;
    double operator()(double x) const {
        if (l <= 0) return -1.0;
        const double A = r - x / c;
        const double B = p + (L - x) / c;
        const double W = g - std::fabs(A);
        const double E = std::fabs(B) - 1e-12;
        if (E > W) return -1.0;
        const double K = k * k - g * g - B * B + A * A;
        const double D = K * K - 4.0 * l * (B * B);
        const double root = D > 0 ? std::sqrt(D) : 0.0;
        const double z = (k * root - g * K) / (2.0 * l);
        if (E > z) return -1.0;
        // max(z, |B|) returns z and min(., W) its first operand when a comparison meets NaN.
        const double hi = std::fabs(B) > z ? std::fabs(B) : z;
        const double lo = W < hi ? W : hi;
        return (L - x) + lo;
    }
};

// The bound as the fixed-count search reads it: a grid of 256 splits, then golden-section steps
// about the best.
double searched(double c, double L, double G, double e) {
    const double f = 1.0 - c * c;
    const double s = f > 0 ? std::sqrt(f) / 2.0 : 0.0;
    const double k = (1.0 - 2.0 * e) * G / s;
    if (!(std::isfinite(k) && k > 0)) return 0.5;
    const double p = (G - f / 2.0) / c;
    const double g = 1.0 - L;
    const Split F{c, L, k, g, g * g - k * k, p, c - p};
    const double x_low = (1.0 - c) * L / 2.0;
    const double x_high = (1.0 + c) * L / 2.0;
    double t = F(x_low);
    if (x_high > x_low) {
        const double h = (x_high - x_low) / 256.0;
        int best = 0;
        for (int i = 1; i <= 256; ++i) {
            const double v = F(x_low + i * h);
            if (v > t) {
                t = v;
                best = i;
            }
        }
        const Bracket g = golden_bracket(std::max(x_low + best * h - h, x_low),
                                         std::min(x_low + best * h + h, x_high), 60, F);
        const double mid = F((g.low + g.high) / 2.0);
        if (mid > t) t = mid;
    }
    // No feasible split, and also a NaN objective (the split arithmetic overflows once the
    // overlap is below about 1e-154): the bound is the cap, never a value read from NaN.
    if (!(t >= 0)) return 0.5;
    const double e_ph = (c * p + t) / (2.0 * G);
    if (std::isnan(e_ph)) return 0.5;
    return std::min(0.5, std::max(0.0, e_ph));
}

// ---- the same maximum, located ---------------------------------------------------------------
//
// The search samples F, so it reads the maximum from below, and two things make it read far
// below: the feasible splits can form an interval much narrower than the grid step (its width is
// at most c (1 - L), against a step of c L / 256, and it shrinks with 1 - c at e_bit = 0), and
// c p + t cancels to a small numerator whose doubles keep few of its digits. In the variable
// B = p + (L - x)/c the structure is plain. With d = A - B = (g - 2G)/c and
// K0 = k^2 - g^2 + d^2 = d^2 - l = ((2G - g f)^2 - 4 e' c^2 G^2)/(f c^2), e' = 1 - (1 - 2e)^2:
//   K = K0 + 2 d B,  D = K0 ((2B + d)^2 - l),  c p + F = c B + min(z, W) where F is feasible,
// and a split is feasible exactly where |B| + |B + d| <= g and 2 l |B| + g K <= 0 (z is the
// larger root of (g z + K/2)^2 = k^2 (z^2 - B^2), at or above its vertex -g K/(2 l), and |B|
// never lies strictly between the roots), so the feasible splits form one interval. D vanishes
// at B = -(d + sqrt(l))/2 and -(d - sqrt(l))/2; on each piece between them sqrt(D) is 0 or the
// square root of a quadratic with real roots, so c B + min(z, W) is concave there and its
// maximum is bracketed by supporting lines. All of it runs in double-double arithmetic (about
// 32 digits) and comes out as an upper bound: the supporting lines bound each piece from above,
// the interval's ends are widened by their rounding and the rounding of every value is added.

// The double-double arithmetic of dd.hpp (hi + lo, |lo| at most half an ulp of hi; a quotient
// to about 2^-104 of itself). The helpers below are forced inline: as calls they took about half
// the time of the located maximum.
using Wide = DD;
#define WIDE_OP [[gnu::always_inline]] inline
WIDE_OP bool operator<(Wide x, Wide y) { return x.hi < y.hi || (x.hi == y.hi && x.lo < y.lo); }
WIDE_OP Wide wide(double x) { return {x, 0.0}; }
WIDE_OP Wide wide_sqrt(Wide x) { return x.hi > 0 ? dd_sqrt(x) : wide(0.0); }
WIDE_OP Wide wide_abs(Wide x) { return x.hi < 0 ? -x : x; }
WIDE_OP Wide wide_max(Wide x, Wide y) { return x < y ? y : x; }
WIDE_OP Wide wide_min(Wide x, Wide y) { return y < x ? y : x; }
WIDE_OP double up_to(Wide x) { return x.hi + std::fabs(x.lo); }

// Relative rounding allowed for one double-double result, with room for the few operations
// that feed it.
constexpr double WIDE_EPS = 0x1p-98;
constexpr double INF = std::numeric_limits<double>::infinity();

// The numerator c B + min(z, W) at one split, a supergradient of it on its piece there, and
// bounds on the rounding of both.
struct Point {
    Wide n;
    double slope, err, slope_err;
};

struct Numerator {
    Wide c, g, k, l, sl, d, K0;
    double eK0;  // K0's rounding

    // `bump`: D > 0 on this piece (else sqrt(D) is taken as 0 and z is linear). `inward`: +1
    // where the piece lies to the right of B; with `root`, B is a root of D, where sqrt(D) has an
    // infinite slope, and the slope reads as inward * inf.
    Point at(Wide B, bool bump, int inward, bool root) const {
        const Wide A = B + d;
        const Wide W = g - wide_abs(A);
        const Wide K = K0 + wide(2.0) * d * B;
        const Wide S = wide(2.0) * B + d;
        const Wide D = K0 * ((S - sl) * (S + sl));
        const Wide r = bump ? wide_sqrt(D) : wide(0.0);
        const Wide z = (k * r - g * K) / (wide(2.0) * l);
        const double Bh = std::fabs(B.hi), Sh = std::fabs(S.hi), rh = r.hi, lh = l.hi;
        const double eK = eK0 + WIDE_EPS * (std::fabs(K0.hi) + 2.0 * std::fabs(d.hi) * Bh);
        const double eS = WIDE_EPS * (2.0 * Bh + std::fabs(d.hi) + sl.hi);
        const double eD = std::fabs(K0.hi) * 2.0 * (Sh + sl.hi) * eS +
                          eK0 * std::fabs((Sh + sl.hi) * (Sh - sl.hi)) +
                          WIDE_EPS * std::fabs(D.hi);
        // sqrt turns an error e of D into at most min(sqrt(e), e/sqrt(D)); on a linear piece D
        // may still be positive within its rounding of a root.
        const double er = bump ? (rh > 0 ? std::min(std::sqrt(eD), eD / rh) : std::sqrt(eD))
                               : std::sqrt(std::max(D.hi, 0.0) + eD);
        const double el = WIDE_EPS * (g.hi * g.hi + k.hi * k.hi);
        const double ez = (k.hi * (er + WIDE_EPS * rh) + g.hi * eK +
                           WIDE_EPS * g.hi * std::fabs(K.hi)) / (2.0 * lh) +
                          std::fabs(z.hi) * (el / lh + WIDE_EPS);
        const double eW = WIDE_EPS * (g.hi + std::fabs(A.hi) + std::fabs(d.hi) + Bh);
        // Only the branch taken matters: min(z, W) lies below each of them.
        Point out{};
        out.err = WIDE_EPS * c.hi * Bh + (z < W ? ez : eW);
        if (z < W) {
            out.n = c * B + z;
            const double vertex = g.hi * d.hi / lh;
            if (!bump) {
                out.slope = c.hi - vertex;
                out.slope_err = 0x1p-50 * (c.hi + std::fabs(vertex));
            } else if (root || !(rh > 0)) {
                out.slope = inward * INF;
                out.slope_err = 0.0;
            } else {
                // sqrt(D) is good to er, relatively er/sqrt(D), and so is the rise it divides.
                const double rise = k.hi * K0.hi * S.hi / (rh * lh);
                out.slope = (c.hi + rise) - vertex;
                out.slope_err = 0x1p-48 * (c.hi + std::fabs(rise) + std::fabs(vertex)) +
                                std::fabs(rise) * (er / rh);
            }
        } else {
            out.n = c * B + W;
            out.slope = A.hi > 0 ? c.hi - 1.0 : (A.hi < 0 ? c.hi + 1.0 : 0.0);
            out.slope_err = 0x1p-52 * 2.0;
        }
        return out;
    }

    // Upper bound on the maximum of the concave c B + min(z, W) over [a, b], a < b, from the
    // supporting lines at the ends of a shrinking bracket; err collects the values' rounding.
    // A slope within its rounding of 0 ends the search: the maximum is then within
    // 2 * slope_err * (b - a) of that value. `end_slope` is |slope| where the maximum is at an
    // end that is not a root of D (how fast it moves with that end), else 0.
    double top(Wide a, Wide b, bool bump, bool a_root, bool b_root, double& err,
               double& end_slope) const {
        Point pa = at(a, bump, 1, a_root), pb = at(b, bump, -1, b_root);
        err = std::max(err, std::max(pa.err, pb.err));
        const double width = (b - a).hi;
        const Wide a0 = a, b0 = b;
        end_slope = 0.0;
        if (!(pa.slope > pa.slope_err)) {
            if (!a_root) end_slope = std::fabs(pa.slope);
            return up_to(pa.n) + std::max(0.0, pa.slope + pa.slope_err) * width;
        }
        if (!(pb.slope < -pb.slope_err)) {
            if (!b_root) end_slope = std::fabs(pb.slope);
            return up_to(pb.n) + std::max(0.0, pb.slope_err - pb.slope) * width;
        }
        double bound = INF;
        for (int i = 0; i < 200; ++i) {
            Wide m = (a + b) * wide(0.5);
            if (std::isfinite(pa.slope) && std::isfinite(pb.slope)) {
                // The piece lies below both lines; the larger of the two where they meet
                // (clamped into the bracket) bounds it.
                const Wide sa = wide(pa.slope + pa.slope_err), sb = wide(pb.slope - pb.slope_err);
                Wide x = (pb.n - pa.n + sa * a - sb * b) / (sa - sb);
                if (x < a) x = a;
                if (b < x) x = b;
                bound = std::max(up_to(pa.n + sa * (x - a)), up_to(pb.n + sb * (x - b)));
                if (a < x && x < b) m = x;
            }
            if (bound - std::max(pa.n.hi, pb.n.hi) <= std::max(0x1p-60 * std::fabs(bound), err))
                break;
            if (!(a < m && m < b)) break;  // no double-double left between the ends
            const Point pm = at(m, bump, (m - a) < (b - m) ? 1 : -1, false);
            err = std::max(err, pm.err);
            if (pm.slope > pm.slope_err) {
                a = m;
                pa = pm;
            } else if (pm.slope < -pm.slope_err) {
                b = m;
                pb = pm;
            } else {
                return up_to(pm.n) + 2.0 * pm.slope_err * (b - a).hi;
            }
        }
        return bump ? std::min(bound, cap(a0, b0)) : bound;
    }

    // A coarser bound on a piece where D > 0, for brackets the supporting lines cannot close
    // (a sliver between two roots of D): z is the line -g K/(2 l) plus k sqrt(D)/(2 l), the line
    // is largest at an end, and D at most |K0| times the largest |(2B + d)^2 - l| on the piece.
    double cap(Wide a, Wide b) const {
        const Wide two_l = wide(2.0) * l;
        auto line = [&](Wide B) { return up_to(c * B - g * (K0 + wide(2.0) * d * B) / two_l); };
        const Wide Sa = wide(2.0) * a + d, Sb = wide(2.0) * b + d;
        double q = std::max(std::fabs((Sa * Sa - l).hi), std::fabs((Sb * Sb - l).hi));
        if (Sa.hi < 0 && Sb.hi > 0) q = std::max(q, l.hi);
        const double rise = k.hi * std::sqrt((std::fabs(K0.hi) + eK0) * q) / two_l.hi;
        return std::max(line(a), line(b)) + rise * (1.0 + 0x1p-48);
    }
};

// The located maximum as a phase error: `e`, an upper bound on the exact maximum with the inputs
// read as exact (1/2 where no split is feasible; not yet clamped), and `moves`, how far it moves
// (to first order) when the gain moves by GAIN_ULPS of itself, a few ulps.
struct Peak {
    double e, moves;
};

constexpr double GAIN_ULPS = 0x1p-50;

Peak peak(double c, double L, double G, double e) {
    const Peak none{0.5, 0.0};
    const Wide f = two_sum(1.0, -c) * two_sum(1.0, c);
    const Wide g = two_sum(1.0, -L);
    const Wide w = two_sum(1.0, -2.0 * e);
    if (!(w.hi > 0) || !(G > 0)) return none;
    Numerator s{};
    s.c = wide(c);
    s.g = g;
    s.k = wide(2.0 * G) * w / wide_sqrt(f);
    s.l = g * g - s.k * s.k;
    if (!(s.l.hi > 0)) return none;
    s.sl = wide_sqrt(s.l);
    const Wide G2 = wide(2.0 * G);
    s.d = (g - G2) / s.c;
    // K0 from its factored form: the plain k^2 - g^2 + d^2 cancels to zero at e_bit = 0.
    const Wide lead = G2 - g * f;
    const Wide cross = wide(4.0 * G) * s.c * wide_sqrt(wide(e) * two_sum(1.0, -e));
    const Wide fc2 = f * s.c * s.c;
    s.K0 = (lead - cross) * (lead + cross) / fc2;
    const double ends = std::fabs(lead.hi) + std::fabs(cross.hi);
    s.eK0 = WIDE_EPS * (ends * ends / fc2.hi + std::fabs(s.K0.hi));
    if (!std::isfinite(s.K0.hi) || !std::isfinite(s.d.hi)) return none;
    if (g < wide_abs(s.d)) return none;  // |B| + |B + d| <= g holds nowhere
    // Each end of the feasible interval is the largest (smallest) of three: the splits
    // [(1 - c) L/2, (1 + c) L/2], |B| + |B + d| <= g, and 2 l |B| + g K0 + 2 g d B <= 0 (convex
    // in B: its parts on B >= 0 and B <= 0, then their hull). Each is widened by its rounding,
    // and `shift` is how fast it moves with the gain: the first two as 1/c, the third as
    // g |dK0/dG| over its slope.
    struct End {
        Wide at;
        double shift;
    };
    const Wide p = (wide(G) - f * wide(0.5)) / s.c;
    const Wide two_c = wide(2.0 * c);
    const double e_split = WIDE_EPS * (std::fabs(p.hi) + (G + 1.0 + L) / c);
    const double e_sum = WIDE_EPS * (g.hi + std::fabs(s.d.hi));
    End u{p + two_sum(1.0, -c) * wide(L) / two_c - wide(e_split), 1.0 / c};
    End v{p + two_sum(1.0, c) * wide(L) / two_c + wide(e_split), 1.0 / c};
    const Wide u_sum = (-g - s.d) * wide(0.5) - wide(e_sum);
    const Wide v_sum = (g - s.d) * wide(0.5) + wide(e_sum);
    if (u.at < u_sum) u = {u_sum, 1.0 / c};
    if (v_sum < v.at) v = {v_sum, 1.0 / c};
    const Wide up = wide(2.0) * (s.l + g * s.d), down = wide(2.0) * (g * s.d - s.l);
    const Wide base = g * s.K0;
    const double e_base = g.hi * s.eK0 + WIDE_EPS * std::fabs(base.hi);
    // dK0/dG = (4 lead - 2 cross^2/G)/(f c^2).
    const double m_base = g.hi * std::fabs(4.0 * lead.hi - 2.0 * cross.hi * cross.hi / G) / fc2.hi;
    const double e_slope = WIDE_EPS * (s.l.hi + g.hi * std::fabs(s.d.hi));
    auto root_of = [&](Wide slope, int outward) {
        const Wide r = -base / slope;
        const double a = std::fabs(slope.hi);
        return End{r + wide(outward * (e_base + std::fabs(r.hi) * e_slope) / a), m_base / a};
    };
    End lo_pos{wide(0.0), 0.0}, hi_pos{wide(INF), 0.0}, lo_neg{wide(-INF), 0.0},
        hi_neg{wide(0.0), 0.0};
    if (up.hi > 0) hi_pos = root_of(up, 1);
    if (up.hi < 0) {
        const End r = root_of(up, -1);
        if (lo_pos.at < r.at) lo_pos = r;
    }
    if (down.hi > 0) {
        const End r = root_of(down, 1);
        if (r.at < hi_neg.at) hi_neg = r;
    }
    if (down.hi < 0) lo_neg = root_of(down, -1);
    const bool pos = !(hi_pos.at < lo_pos.at) && !(up.hi == 0 && base.hi > e_base);
    const bool neg = !(hi_neg.at < lo_neg.at) && !(down.hi == 0 && base.hi > e_base);
    if (!pos && !neg) return none;
    const End lo = neg ? lo_neg : lo_pos, hi = pos ? hi_pos : hi_neg;
    if (u.at < lo.at) u = lo;
    if (hi.at < v.at) v = hi;
    if (!std::isfinite(u.at.hi) || !std::isfinite(v.at.hi)) return none;
    // An interval that is empty by no more than its ends move when the gain moves by the
    // rounding of the terms it is formed from (G, c^2 and L) is a single split up to rounding (a
    // noiseless channel without loss, for one): read at the middle.
    const double dG = GAIN_ULPS * G;
    if (v.at < u.at) {
        const double moves = (u.shift + v.shift) * GAIN_ULPS * (G + c * c + L);
        if (moves < (u.at - v.at).hi) return none;
        const Wide mid = (u.at + v.at) * wide(0.5);
        const Point pt = s.at(mid, true, 1, false);
        const Wide split = s.c * mid + wide_min(wide_max(pt.n - s.c * mid, wide_abs(mid)),
                                                s.g - wide_abs(mid + s.d));
        const double slope = std::isfinite(pt.slope) ? std::fabs(pt.slope) + 1.0 : 1.0 / c + 2.0;
        return {(up_to(split) + pt.err) / (2.0 * G) * (1.0 + 0x1p-50),
                slope * moves / (2.0 * G)};
    }
    // Pieces between the roots of D; sqrt(D) > 0 outside the roots when K0 > 0, between them
    // when K0 < 0, nowhere when K0 = 0.
    const Wide r1 = -(s.d + s.sl) * wide(0.5), r2 = -(s.d - s.sl) * wide(0.5);
    Wide cuts[2];
    int n_cuts = 0;
    for (const Wide r : {r1, r2})
        if (u.at < r && r < v.at) cuts[n_cuts++] = r;
    double err = 0.0, best = -INF, best_moves = 0.0;
    Wide a = u.at;
    bool a_root = false;
    for (int i = 0; i <= n_cuts; ++i) {
        const Wide b = i < n_cuts ? cuts[i] : v.at;
        const bool b_root = i < n_cuts;
        const Wide mid = (a + b) * wide(0.5);
        const bool inside = r1 < mid && mid < r2;
        const bool bump = s.K0.hi > 0 ? !inside : (s.K0.hi < 0 && inside);
        double value, end_slope = 0.0;
        if (a < b) {
            value = s.top(a, b, bump, a_root, b_root, err, end_slope);
        } else {
            const Point pt = s.at(a, bump, 1, false);
            err = std::max(err, pt.err);
            value = up_to(pt.n);
            end_slope = std::isfinite(pt.slope) ? std::fabs(pt.slope) : 0.0;
        }
        // The maximum moves with an end of the interval (u or v) when it sits there.
        const double shift = std::max(i == 0 ? u.shift : 0.0, i == n_cuts ? v.shift : 0.0);
        if (value > best) {
            best = value;
            best_moves = end_slope * shift * dG;
        }
        a = b;
        a_root = true;
    }
    const double bound = (best + err) / (2.0 * G);
    if (std::isnan(bound)) return none;
    return {bound + std::fabs(bound) * 0x1p-50, best_moves / (2.0 * G)};
}

double phase(double c, double L, double G, double e) {
    const double found = searched(c, L, G, e);
    if (!(found < 0.5)) return found;
    const Peak located = peak(c, L, G, e);
    const double top = std::min(0.5, located.e);
    // The search reads the maximum from below: its value stands where it reaches the located
    // bound, or falls short of it only by what the inputs' rounding moves the bound (a
    // degenerate split range, whose exact maximum is itself rounding noise); else the bound.
    // At the clamp the bound is exactly 1/2, so a search value rounding short of it is low.
    if (top == 0.5 && found >= 0.5 - 0x1p-40) return 0.5;
    if (found >= top - located.moves) return found;
    return std::max(0.0, top);
}

// Best rate over the overlaps i/160 of the example channel, and its overlap; (0, 0) when none
// is positive.
std::tuple<double, double> sweep(double L, double p, double f_ec) {
    const Depol dp = depol_of(p);
    double best = 0.0, at = 0.0;
    for (int i = 1; i <= 159; ++i) {
        const double m = i / 160.0;
        const double P = (1.0 - m * m) * dp.tau / 2.0 + 2.0 * dp.v;
        const double G = (1.0 - L) * P;
        double r = 0.0;
        if (P > 0 && G > 0) {
            const double e_bit = dp.v / P;
            r = rate_of(G, e_bit, phase(m, L, G, e_bit), f_ec);
        }
        if (r > best) {
            best = r;
            at = m;
        }
    }
    return {best, at};
}

// ---- strong-reference receiver --------------------------------------------------------------

void check_strong(double kappa, double mu, double t, double eta, double noise, double width) {
    check_pos("kappa", kappa);
    check_pos("mu", mu);
    check_unit("t", t);
    check_unit("eta", eta);
    check_prob("noise", noise);
    check_pos("width", width);
    if (kappa >= mu) {
        throw Invalid(msg(
            "the strong reference carries mu = {} against a signal of kappa = {}, so BS1's "
            "reflectivity R = kappa/mu is not below 1: pass mu >> kappa",
            mu, kappa));
    }
}

// ln Gamma(z) by upward recursion to z >= 12 and Stirling's series with four terms.
double ln_gamma(double z) {
    double acc = 0.0;
    while (z < 12.0) {
        acc += std::log(z);
        z += 1.0;
    }
    const double z2 = 1.0 / (z * z);
    const double inner = 0.002777777777777778 - z2 * (0.0007936507936507937 - z2 / 1680.0);
    const double series = (1.0 / z) * (0.08333333333333333 - z2 * inner);
    return (z - 0.5) * std::log(z) - z + 0.9189385332046728 + series - acc;
}

struct Span {
    std::uint64_t nu_i, nu_f;
    double share;
};

// d - ln(1 + d) >= 0, also where the two nearly cancel: sum_{k>=2} (-d)^k/k for |d| < 0.01
// (ten terms leave a relative error below 1e-20).
double d_minus_log1p(double d) {
    if (std::fabs(d) >= 0.01) return d - std::log1p(d);
    double sum = 0.0, power = d * d;
    for (int k = 2; k <= 11; ++k) {
        sum += (k % 2 == 0 ? power : -power) / k;
        power *= d;
    }
    return sum;
}

// A tail of the regularised incomplete gamma function at a large order a (a >= 2^23): Q(a, x)
// when upper, else P(a, x) = 1 - Q(a, x); the difference x - a is passed exactly. Temme's
// uniform expansion, N. M. Temme, SIAM J. Math. Anal. 10, 757 (1979); A. R. DiDonato and
// A. H. Morris, ACM TOMS 12, 377 (1986), Eqs. (30)-(33):
//   Q(a, x) = erfc(eta sqrt(a/2))/2 + exp(-a eta^2/2)/sqrt(2 pi a) (C0(eta) + C1(eta)/a + ...),
//   eta^2/2 = lambda - 1 - ln lambda, lambda = x/a, eta of the sign of lambda - 1,
//   C0 = 1/(lambda - 1) - 1/eta, C1 = 1/eta^3 - 1/(lambda - 1)^3 - 1/(lambda - 1)^2
//        - 1/(12 (lambda - 1)).
// The next term, C2/a^2 with |C2| < 1e-3 near eta = 0, is below 1e-17 of the prefactor at these
// orders. Near eta = 0, C0 and C1 come from their Taylor series (the closed forms cancel); the
// tail is below 1e-300 wherever |eta| is not small, since a eta^2/2 then exceeds 700.
double gamma_tail(double a, double x_minus_a, bool upper) {
    const double d = x_minus_a / a;  // lambda - 1
    const double h = d_minus_log1p(d);
    const double eta = std::copysign(std::sqrt(2.0 * h), d);
    const double z = eta * std::sqrt(a / 2.0);
    double c0, c1;
    if (std::fabs(eta) < 0.01) {
        c0 = -1.0 / 3.0 +
             eta * (1.0 / 12.0 +
                    eta * (-2.0 / 135.0 +
                           eta * (1.0 / 864.0 + eta * (1.0 / 2835.0 - eta * (139.0 / 777600.0)))));
        c1 = -1.0 / 540.0 + eta * (-1.0 / 288.0 + eta * (1.0 / 378.0));
    } else {
        c0 = 1.0 / d - 1.0 / eta;
        c1 = 1.0 / (eta * eta * eta) - 1.0 / (d * d * d) - 1.0 / (d * d) - 1.0 / (12.0 * d);
    }
    const double r =
        std::exp(-a * h) / std::sqrt(TAU * a) * (c0 + c1 / a);
    return upper ? 0.5 * std::erfc(z) + r : 0.5 * std::erfc(-z) - r;
}

// Poisson(w) mass of [nu_i, nu_f - 1] for a mean w >= 2^24 whose window is wide:
// 1 - P(X <= nu_i - 1) - P(X >= nu_f) = 1 - Q(nu_i, w) - P(nu_f, w). The window's edges enter
// through w - nu, formed in long double: it holds every 64-bit integer and every double, and the
// difference of two values within a factor of two of each other is exact, as it is wherever a
// tail is not negligible. The tails are then good to a few units of 1e-16. WINDOW_SLACK, an absolute 1e-14, is taken off so
// that the share never exceeds the true mass: the window's share counts in the key's favour.
constexpr double WINDOW_SLACK = 1e-14;
double window_mass(double w, std::uint64_t nu_i, std::uint64_t nu_f) {
    auto minus = [](double x, std::uint64_t n) {
        return static_cast<double>(static_cast<long double>(x) - static_cast<long double>(n));
    };
    const double below = gamma_tail(static_cast<double>(nu_i), minus(w, nu_i), true);
    const double above = gamma_tail(static_cast<double>(nu_f), minus(w, nu_f), false);
    return (1.0 - below - above) - WINDOW_SLACK;
}

// Mean and mode (2^24) past which a window wider than WIDE_WINDOW terms takes its mass from the
// incomplete gamma function rather than from a sum.
constexpr double STIRLING_FROM = 16777216.0;
constexpr std::uint64_t WIDE_WINDOW = std::uint64_t{1} << 20;
// Mode index from which ln p_j at the mode is taken in Stirling's form.
constexpr double STIRLING_LN_FROM = 32.0;

Span srp_span(double kappa, double mu, double t, double eta, double width) {
    const double R = kappa / mu;
    const double m = mu * (t * eta);
    const double d = width * std::sqrt(m);
    const double lo = std::max(std::round(m - d), 1.0);
    const double hi = std::round(m + d);
    if (std::isinf(lo) || !std::isfinite(hi) || hi > 18446744073709551616.0 || lo >= hi) {
        throw Invalid(msg(
            "no photon-number window at kappa = {}, mu = {}, t = {}, eta = {}, width = {}: the "
            "strong reference arrives with mean {} photons and the window [{}, {}] is empty or "
            "unrepresentable",
            kappa, mu, t, eta, width, fmt_exp(m), fmt_exp(lo), fmt_exp(hi)));
    }
    if (R * hi >= 1 || hi > -1.0 / (2.0 * std::log1p(-R))) {
        throw Invalid(msg(
            "the strong-reference window reaches nu_f = {} at reflectivity R = {}, past Appendix "
            "B's conditions nu_f*R < 1 and nu_f <= -1/(2 ln(1 - R)) of the lossy-channel B92 "
            "proof, Phys. Rev. A 80, 032302 (2009), where the entrywise maximum of "
            "Eq. (B12) leaves the endpoints. Raise mu against kappa",
            fmt_exp(hi), fmt_exp(R)));
    }
    Span out{sat_u64(lo), sat_u64(hi), 0.0};
    const double w = (mu - kappa) * (t * eta);
    if (w <= 0 || out.nu_f - 1 < out.nu_i) return out;
    // Poisson(w) mass of [nu_i, nu_f - 1], summed outwards from the mode in ratios of p_j.
    const std::uint64_t last = out.nu_f - 1;
    std::uint64_t j = sat_u64(std::round(w));
    if (j < out.nu_i) j = out.nu_i;
    if (j > last) j = last;
    const double jd = static_cast<double>(j);
    // j ln w - w - ln Gamma(j + 1) cancels terms of size j ln j, each rounded to an ulp: at
    // w = 3e6 that moved the share by 1e-8 either way, and at w = 1e12 it read 1 instead of 0.9986.
    // From j = 32 the Stirling form with the deviance is used instead, its j ln j already
    // cancelled: ln p_j = -j log1p((j - w)/w) + (j - w) - ln(2 pi j)/2 - B(j), where
    // B(j) = 1/(12 j) - 1/(360 j^3) + 1/(1260 j^5) - ... is alternating with falling terms, so
    // stopping after a positive term overstates B and understates p_j, by under 1/(1680 j^7).
    // ln_err bounds the rounding of whichever form ran, to be taken off below.
    constexpr double ULP = 0x1p-52;
    double ln_pj, ln_err;
    if (jd < STIRLING_LN_FROM) {
        const double a = jd * std::log(w);
        const double g = ln_gamma(jd + 1.0);
        ln_pj = a - w - g;
        // ln_gamma stops Stirling's series after a negative term: it understates ln Gamma by
        // less than the next term, 1/(1188 z^9) at the z >= 12 its recursion reaches.
        const double z = std::max(jd + 1.0, 12.0);
        const double z3 = z * z * z;
        ln_err = 8.0 * ULP * (std::fabs(a) + w + std::fabs(g) + 1.0) + 1.0 / (1188.0 * z3 * z3 * z3);
    } else {
        const double a = -jd * std::log1p((jd - w) / w);
        const double half_ln = 0.5 * std::log(TAU * jd);
        const double j2 = jd * jd;
        const double b = 1.0 / (12.0 * jd) - 1.0 / (360.0 * jd * j2) + 1.0 / (1260.0 * jd * j2 * j2);
        ln_pj = a + (jd - w) - half_ln - b;
        ln_err = 8.0 * ULP * (std::fabs(a) + std::fabs(jd - w) + half_ln + 1.0);
    }
    if (ln_pj < -700.0) return out;
    // Past the switch to Stirling's form a window can hold billions of terms (6.4 sqrt(w) at
    // width 3.2, 2e10 at w = 2^63): there the mass comes from the incomplete gamma function.
    // Windows of up to WIDE_WINDOW terms (a few milliseconds) are still summed.
    if (jd >= STIRLING_FROM && w >= STIRLING_FROM && out.nu_f - out.nu_i > WIDE_WINDOW) {
        out.share = std::min(1.0, std::max(0.0, window_mass(w, out.nu_i, out.nu_f)));
        return out;
    }
    double S = 1.0;
    std::uint64_t terms = 1;
    if (j > out.nu_i) {
        double term = 1.0;
        for (std::uint64_t k = j;; --k) {
            term = term * static_cast<double>(k) / w;
            S += term;
            ++terms;
            if (k - 1 == out.nu_i || term <= 1e-300) break;
        }
    }
    if (j < last) {
        double term = 1.0;
        for (std::uint64_t k = j + 1;; ++k) {
            term = term * w / static_cast<double>(k);
            S += term;
            ++terms;
            if (k == last || term <= 1e-300) break;
        }
    }
    // The share counts in the key's favour, so it is taken from below: the k-th term carries at
    // most 2k roundings and the running sum one per term, so S is within 3 * terms ulps of the
    // exact sum of the terms; exp and the product add one each.
    const double low = std::exp(ln_pj - ln_err) * S;
    out.share = std::min(1.0, std::max(0.0, low - low * ((3.0 * static_cast<double>(terms) + 4.0) * ULP)));
    return out;
}

struct Fractions {
    double fil_all, fil_win, vac, bit_win, bit_all;
};

// Eq. (17) of Phys. Rev. A 80, 032302 (2009) with the detector efficiency eta replaced by t*eta.
Fractions fractions(double kappa, double t, double eta, double noise, double share) {
    const double s = t * eta * kappa;
    const double fil_all = noise * std::exp(-s) + 2.0 * s * std::exp(-2.0 * s) * (1.0 - noise);
    return {fil_all, share * fil_all, share * (1.0 - noise) * std::exp(-2.0 * s),
            share * noise * std::exp(-s) / 2.0, noise * std::exp(-s) / 2.0};
}

std::tuple<double, double, double, double> srp_key(double kappa, double mu, double t, double eta,
                                                   double noise, double width, double f_ec) {
    const Span span = srp_span(kappa, mu, t, eta, width);
    const Fractions fr = fractions(kappa, t, eta, noise, span.share);
    if (fr.fil_win <= 0) return {0.0, 0.0, 0.5, 0.0};
    const double R = kappa / mu;
    const double ln_keep = std::log1p(-R);

    // Endpoint quantities of Appendix B and the entrywise maximum of Eq. (B11).
    struct End {
        double u, v, d, G;
    };
    auto end_at = [&](std::uint64_t nu) {
        const double n = static_cast<double>(nu);
        const double Rn = R * n;
        const double u = 1.0 / (1.0 + Rn);
        const double v = Rn / (1.0 + Rn);
        return End{u, v, u - v, std::exp((n - 1.0) * ln_keep) * (1.0 + Rn)};
    };
    const End ends[2] = {end_at(span.nu_i), end_at(span.nu_f)};
    double M[15];
    for (int q = 1; q <= 14; ++q) M[q] = -std::numeric_limits<double>::infinity();
    for (const End& e : ends) {
        const double coef[15] = {0.0,
                                 e.u * e.u / e.d,
                                 -(e.v * e.v) / e.d,
                                 -e.v,
                                 -e.u,
                                 -e.v / (e.d * e.G),
                                 e.v / (e.d * e.G),
                                 -1.0 / e.G,
                                 1.0 / e.G,
                                 -(e.u * e.v) / e.d,
                                 e.u * e.v / e.d,
                                 e.v,
                                 e.u,
                                 e.u / (e.d * e.G),
                                 -e.u / (e.d * e.G)};
        for (int q = 1; q <= 14; ++q) M[q] = std::max(M[q], coef[q]);
    }

    // Entrywise bounds of Eqs. (C2)-(C8) on the three monitored quantities.
    // H1 = (1 - e^(-2 kappa))/2; for a weak signal the subtraction from 1 keeps only about
    // 1e-16/kappa of it, and expm1 keeps it all.
    const double H1 = 2.0 * kappa < SMALL ? -std::expm1(-2.0 * kappa) / 2.0
                                          : (1.0 - std::exp(-2.0 * kappa)) / 2.0;
    const double lo1 = fr.fil_win + fr.vac, hi1 = 1.0;
    const double lo2 = H1 - 1.0 + fr.fil_win + fr.vac, hi2 = H1;
    const double lo3 = fr.fil_win, hi3 = fr.fil_all;
    auto top = [](double q, double lo, double hi) { return q >= 0 ? q * hi : q * lo; };
    const double Sa = top(M[1], lo1, hi1) + top(M[4], lo2, hi2) + top(M[5], lo3, hi3);
    const double Sb = top(M[2], lo1, hi1) + top(M[3], lo2, hi2) + top(M[6], lo3, hi3);
    const double Sc = top(M[10], lo1, hi1) + top(M[12], lo2, hi2) + top(M[14], lo3, hi3);
    const double Sd = top(M[9], lo1, hi1) + top(M[11], lo2, hi2) + top(M[13], lo3, hi3);

    double e_ph = 0.5;
    double x_lo = 0.0, x_hi = fr.fil_all;
    const double forms[4][2] = {{Sa, M[7]}, {Sb, M[8]}, {Sc, M[8]}, {Sd, M[7]}};
    for (const auto& form : forms) {
        const double S = form[0], slope = form[1];
        if (slope > 0) {
            const double root = -S / slope;
            if (root > x_lo) x_lo = root;
        } else if (slope < 0) {
            const double root = -S / slope;
            if (root < x_hi) x_hi = root;
        }
    }
    if (std::isfinite(x_lo) && std::isfinite(x_hi) && !(x_lo > x_hi)) {
        const End& f = ends[1];
        const double C = 2.0 * f.G * std::sqrt(f.u * f.v);
        auto root = [](double p, double q) {
            const double prod = std::max(p, 0.0) * std::max(q, 0.0);
            return prod > 0 ? std::sqrt(prod) : 0.0;
        };
        auto Cg = [&](double X) {
            const double a = Sa + M[7] * X, b = Sb + M[8] * X;
            const double c = Sc + M[8] * X, d = Sd + M[7] * X;
            return C * (root(a, d) + root(b, c));
        };
        // Eq. (15): the windowed conclusive fraction less twice the un-windowed errors.
        const double lhs = fr.fil_win - 2.0 * fr.bit_all;
        auto holds = [&](double X) { return lhs <= Cg(X); };
        double x_star = std::numeric_limits<double>::quiet_NaN();
        if (holds(x_hi)) {
            x_star = x_hi;
        } else {
            const Bracket g = golden_bracket(x_lo, x_hi, 200, Cg);
            const double good = (g.low + g.high) / 2.0;
            if (holds(good)) x_star = bisect_bracket(good, x_hi, 200, holds).low;
        }
        if (!std::isnan(x_star)) e_ph = std::min(0.5, std::max(0.0, x_star / fr.fil_win));
    }
    const double e_bit = std::min(fr.bit_win / fr.fil_win, 0.5);
    return {fr.fil_win, e_bit, e_ph, rate_of(fr.fil_win, e_bit, e_ph, f_ec)};
}

// ---- coherent-state hardware ----------------------------------------------------------------

void check_optics(double mu, double t, double eta, double visibility, double dark) {
    check_pos("mu", mu);
    check_unit("t", t);
    check_unit("eta", eta);
    check_prob("visibility", visibility);
    check_gate("dark", dark);
}

struct Receiver {
    double p_fil, e_bit, ceiling;
};

// Displaced threshold detector: F_0 = (1 - |-beta><-beta|)/2, F_1 = (1 - |beta><beta|)/2.
// 1 - (1 - dark) exp(-y), a click probability. Where it is small the difference kept only the
// rounding of the exponential (0 for y = 2e-17, 1.6e-9 relatively low at y = 2e-8): there it is
// dark - (1 - dark) expm1(-y), two terms of one sign.
double click(double dark, double y) {
    const double stay = (1.0 - dark) * std::exp(-y);
    return stay > 1.0 - SMALL ? dark - (1.0 - dark) * std::expm1(-y) : 1.0 - stay;
}

Receiver receiver(double mu, double t, double eta, double V, double dark) {
    const double x = 2.0 * mu * t * eta;
    const double u_ok = click(dark, x * (1.0 + V));
    const double u_err = click(dark, x * (1.0 - V));
    Receiver out{0.0, 0.0, 0.0};
    if (u_ok + u_err > 0) {
        out.p_fil = (u_ok + u_err) / 2.0;
        out.e_bit = std::min(u_err / (u_ok + u_err), 0.5);
    }
    // Eve keeps the share 1 - t and replaces the fibre with a lossless one.
    const double bs = std::exp(-2.0 * (1.0 - t) * mu);
    out.ceiling = bs < out.p_fil ? bs : out.p_fil;
    return out;
}

// The ceiling at one point of the search in ln mu, with its two arms each held as the value and
// its complement formed directly: 1 - p_fil = (1 - dark)(exp(-x(1 + V)) + exp(-x(1 - V)))/2 and
// 1 - bs = -expm1(-2 (1 - t) mu). Near 1 the complement keeps the digits the value has lost.
struct Arms {
    double ln_mu, ceiling;
    double p_fil, miss;  // p_fil and 1 - p_fil
    double bs, taken;    // exp(-2 (1 - t) mu) and 1 - exp(-2 (1 - t) mu)
    bool rising;         // p_fil is the smaller arm: here the ceiling rises with mu
};

// y1 < y2 for two values in [0, 1], on whichever form is exact to a few of its own ulps: the
// values, unless both exceed 1/2, then their complements.
bool below(double y1, double not_y1, double y2, double not_y2) {
    return y1 > 0.5 && y2 > 0.5 ? not_y1 > not_y2 : y1 < y2;
}

Arms arms_at(double ln_mu, double t, double eta, double V, double dark) {
    const double mu = std::exp(ln_mu);
    const Receiver r = receiver(mu, t, eta, V, dark);
    const double x = 2.0 * mu * t * eta;
    const double miss = (1.0 - dark) * (std::exp(-x * (1.0 + V)) + std::exp(-x * (1.0 - V))) / 2.0;
    const double bs = std::exp(-2.0 * (1.0 - t) * mu);
    const double taken = -std::expm1(-2.0 * (1.0 - t) * mu);
    return {ln_mu, r.ceiling, r.p_fil, miss, bs, taken, !below(bs, taken, r.p_fil, miss)};
}

// Whether the ceiling at a is below the ceiling at b. Near a limit the double ceiling rounds
// flat long before mu = 100 (p_fil is within an ulp of 1/2 from mu of about 9 at visibility 1 and
// t eta = 1), and equal doubles there say nothing about whether it still rises: read as a
// maximum, they made a monotone ceiling an interior optimum and moved a true one by a grid step
// or more. Points at least 2^-40 apart in ln mu are therefore ordered by the arms themselves:
// p_fil rises strictly with mu (t eta > 0, dark < 1) and bs falls strictly for t < 1, so two
// points on one arm are ordered by mu, and a point on each arm compares the two values. Closer
// points compare the double ceilings as before: the bracket is then within 4e-12 of the crossing
// in ln mu, and a ceiling that moves by more than its rounding over such steps is searched
// exactly as it was.
bool operator<(const Arms& a, const Arms& b) {
    if (std::fabs(a.ln_mu - b.ln_mu) < 0x1p-40) return a.ceiling < b.ceiling;
    if (a.rising && b.rising) return a.ln_mu < b.ln_mu;
    if (!a.rising && !b.rising) return a.ln_mu > b.ln_mu;
    if (a.rising) return below(a.p_fil, a.miss, b.bs, b.taken);
    return below(a.bs, a.taken, b.p_fil, b.miss);
}

}  // namespace

namespace b92 {

double usd(double overlap) {
    check_prob("overlap", overlap);
    return 1.0 - overlap;
}

double rate(double p_fil, double e_bit, double e_ph, double f_ec) {
    check_prob("p_fil", p_fil);
    check_err("e_bit", e_bit);
    check_err("e_ph", e_ph);
    check_fec(f_ec);
    return rate_of(p_fil, e_bit, e_ph, f_ec);
}

std::tuple<double, double> channel(double overlap, double loss, double depol) {
    check_eps("overlap", overlap);
    check_gate("loss", loss);
    check_prob("depol", depol);
    const Depol dp = depol_of(depol);
    const double P = 2.0 * dp.v + one_minus_square(overlap) * dp.tau / 2.0;
    if (!(P > 0)) return {0.0, 0.0};
    return {(1.0 - loss) * P, dp.v / P};
}

double phase_bound(double overlap, double loss, double gain, double e_bit) {
    check_eps("overlap", overlap);
    check_gate("loss", loss);
    check_unit("gain", gain);
    check_err("e_bit", e_bit);
    return phase(overlap, loss, gain, e_bit);
}

std::tuple<double, double, double, double> plain(double overlap, double loss, double depol,
                                                 double f_ec) {
    check_eps("overlap", overlap);
    check_gate("loss", loss);
    check_prob("depol", depol);
    check_fec(f_ec);
    const auto [gain, e_bit] = channel(overlap, loss, depol);
    if (gain <= 0) return {0.0, 0.0, 0.5, 0.0};
    const double e_ph = phase(overlap, loss, gain, e_bit);
    return {gain, e_bit, e_ph, rate_of(gain, e_bit, e_ph, f_ec)};
}

std::tuple<double, double> limit(double loss, double f_ec) {
    check_gate("loss", loss);
    check_fec(f_ec);
    const double a = bisect_bracket(0.0, 0.25, 40, [&](double mid) {
                         return std::get<0>(sweep(loss, mid, f_ec)) > 0;
                     }).low;
    return {a, std::get<1>(sweep(loss, a, f_ec))};
}

double tolerance(double e_ph, double f_ec) {
    check_err("e_ph", e_ph);
    check_fec(f_ec);
    const double q = (1.0 - h2(e_ph)) / f_ec;
    if (q <= 0) return 0.0;
    if (q >= 1) return 0.5;
    // 200 halvings resolve the root to 3e-61 absolutely; an f_ec above about 1e58 puts it below
    // that, and the bisection goes on until the bracket is relatively narrow.
    const auto below = [&](double mid) { return h2(mid) < q; };
    return narrow_bracket(bisect_bracket(0.0, 0.5, 200, below), below).mid();
}

double finite(double n_total, bool reference) {
    check_pos("n_total", n_total);
    throw Refused(reference ? REFUSE_REFERENCE : REFUSE_PLAIN);
}

std::tuple<std::uint64_t, std::uint64_t, double> window(double kappa, double mu, double t,
                                                        double eta, double width) {
    check_strong(kappa, mu, t, eta, 0.0, width);
    const Span s = srp_span(kappa, mu, t, eta, width);
    return {s.nu_i, s.nu_f, s.share};
}

std::tuple<double, double, double, double, double> monitor(double kappa, double mu, double t,
                                                           double eta, double noise,
                                                           double width) {
    check_strong(kappa, mu, t, eta, noise, width);
    const Span s = srp_span(kappa, mu, t, eta, width);
    const Fractions f = fractions(kappa, t, eta, noise, s.share);
    return {f.fil_all, f.fil_win, f.vac, f.bit_win, f.bit_all};
}

double derived(double kappa, double mu, double t, double eta, double noise, double width) {
    check_strong(kappa, mu, t, eta, noise, width);
    return std::get<2>(srp_key(kappa, mu, t, eta, noise, width, 1.0));
}

std::tuple<double, double, double, double> strong(double kappa, double mu, double t, double eta,
                                                  double noise, double width, double f_ec) {
    check_strong(kappa, mu, t, eta, noise, width);
    check_fec(f_ec);
    return srp_key(kappa, mu, t, eta, noise, width, f_ec);
}

std::tuple<double, double> azuma(double n_total, double test, double eps) {
    check_pos("n_total", n_total);
    check_eps("test", test);
    check_eps("eps", eps);
    // Below n_total of about 1e-307 the quotient overflows where its root does not.
    const double two_l = 2.0 * ln_over(2.0, eps);
    const double q = two_l / n_total;
    const double w = std::isfinite(q) ? std::sqrt(q) : std::sqrt(two_l) / std::sqrt(n_total);
    return {w / (1.0 - test), w / test};
}

std::tuple<double, double> detect(double mu, double t, double eta, double visibility,
                                  double dark) {
    check_optics(mu, t, eta, visibility, dark);
    const Receiver r = receiver(mu, t, eta, visibility, dark);
    return {r.p_fil, r.e_bit};
}

double ceiling(double mu, double t, double eta, double visibility, double dark) {
    check_optics(mu, t, eta, visibility, dark);
    return receiver(mu, t, eta, visibility, dark).ceiling;
}

std::tuple<double, double, double> optimum(double t, double eta, double visibility, double dark) {
    check_optics(1.0, t, eta, visibility, dark);
    auto at = [&](double ln_mu) { return arms_at(ln_mu, t, eta, visibility, dark); };
    // 401 points evenly in ln mu over [1e-6, 1e2].
    int best = 0;
    Arms top = at(0 * 18.420680743952367 / 400 - 13.815510557964274);
    for (int i = 1; i <= 400; ++i) {
        const Arms v = at(i * 18.420680743952367 / 400 - 13.815510557964274);
        if (top < v) {
            top = v;
            best = i;
        }
    }
    if (best == 0 || best == 400) {
        throw Invalid(msg(
            "no interior optimum at t = {}: the ceiling is monotone over [{}, {}], so Bob's "
            "conclusive rate and Eve's unambiguous-discrimination share never cross; at t = 1 the "
            "beam-splitting attack takes nothing",
            t, fmt_exp(1e-6), fmt_exp(1e2)));
    }
    const double centre = best * 18.420680743952367 / 400 - 13.815510557964274;
    const Bracket g =
        golden_bracket(centre - 0.04605170185988092, centre + 0.04605170185988092, 80, at);
    const double mu = std::exp((g.low + g.high) / 2.0);
    return {mu, std::exp(-2.0 * mu), receiver(mu, t, eta, visibility, dark).ceiling};
}

double overlap(double mu) {
    check_pos("mu", mu);
    return std::exp(-2.0 * mu);
}

std::tuple<double, double, double, double> point(double mu, double t, double eta,
                                                 double visibility, double dark, double e_ph,
                                                 double f_ec, bool reference) {
    check_optics(mu, t, eta, visibility, dark);
    check_err("e_ph", e_ph);
    check_fec(f_ec);
    const Receiver rx = receiver(mu, t, eta, visibility, dark);
    double e_used = e_ph;
    if (!reference) {
        // Plain B92: the single-photon gain of the two states at overlap c through loss L.
        // A weak pulse (2 mu below SMALL) leaves c within 1e-3 of 1, and a faint channel (t eta
        // below SMALL) leaves L as near; the bound grows as 1 - c and 1 - L shrink (about
        // mu L/(t eta) at e_bit = 0), and their rounding to the nearest double, 1e-16 absolute,
        // moved it either way by up to 1e-16/mu and 1e-16/(t eta) relatively. There c is taken
        // at or below exp(-2 mu) and L at or above 1 - t eta (a slightly weaker preparation over
        // a slightly lossier channel, which only widens the bound), and the gain is formed for
        // those two doubles with 1 - c^2 as (1 - c)(1 + c).
        const bool weak = 2.0 * mu < SMALL;
        const bool faint = t * eta < SMALL;
        const double c = weak ? overlap_below(mu) : std::exp(-2.0 * mu);
        const double L = faint ? loss_above(t, eta) : 1.0 - t * eta;
        const double c2 = c * c;
        const double f = weak ? (1.0 - c) * (1.0 + c) : 1.0 - c2;
        const double N = 1.0 - 2.0 * rx.e_bit * c2;
        const double G = N > 0 ? ((2.0 * rx.e_bit * f / N) * c2 + f) * (1.0 - L) / 2.0 : 0.0;
        if (c > 0 && c < 1 && L < 1 && G > 0) {
            const double bound = phase(c, L, G, rx.e_bit);
            e_used = bound > e_ph ? bound : e_ph;  // e_ph is a floor; NaN keeps e_ph
        } else {
            e_used = 0.5;
        }
    }
    const double r = rx.p_fil * (1.0 - h2(e_used) - h2_leak(f_ec, rx.e_bit));
    const double capped = rx.ceiling < r ? rx.ceiling : r;
    return {rx.p_fil, rx.e_bit, rx.ceiling, capped > 0 ? capped : 0.0};
}

}  // namespace b92
