// keyrate.cpp: Gaussian-modulated coherent-state key rates against collective attacks, their
// finite-size version, the general-attack key length, and the differential-phase-shift rate.
#include "keyrate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bounded.hpp"
#include "dd.hpp"
#include "std.hpp"

namespace keyrate {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// log2 24 = log2 4!, the denominator of the binomial coefficient C(K + 4, 4).
constexpr double LOG2_24 = 4.584962500721156;
// Symplectic eigenvalues may fall this far below 1 (e_k below 0) by rounding and still count as
// physical.
constexpr double E_FLOOR = -1e-6;
// Below this va/(1 + chi_tot) the mutual information is taken through log1p: the plain quotient's
// relative error in log2 is about 3e-16/x, 3e-13 at the switch.
constexpr double RATIO_LOG1P = 1e-3;
// Below this share of sigma2_hat the noise bound's numerator is summed from its small parts, and
// below this share of xi_hi so is xi_max: the plain differences' relative error is about 2e-16
// times the whole over the part, 2e-13 at the switch.
constexpr double NUM_SPLIT = 1e-3;

constexpr const char* SIGMA2_MSG =
    "sigma2_hat must be >= 1, got {}: the channel-output variance in SNU includes the vacuum; "
    "pass SNU (twice the Gaussian layer's hbar = 1 variances)";
constexpr const char* MU_REASON = "a pulse train with no photons yields no key";
constexpr const char* HOM_REFUSED =
    "hom must be false: Eq. (5) of Phys. Rev. Lett. 118, 200501 (2017) needs a protocol that is "
    "covariant under U(n), and the reduction's paper names the heterodyne protocol without "
    "basis switching (Phys. Rev. Lett. 93, 170504 (2004)), so for homodyne detection use the "
    "collective-attack rate of cv_finite";
constexpr const char* K_TEST_MSG =
    "k_test must exceed 2*ln(8/eps_target) = {}, got {}: below it no finite photon cutoff K "
    "exists. Necessary, not sufficient: the reduction's eps sits tens of orders below "
    "eps_target, so raise k_test further if certification fails";
constexpr const char* ENERGY_MSG =
    "{} must be at least the honest {} mean photons per mode, got {}: a threshold below the "
    "state's own energy understates K, the insecure direction";
constexpr const char* BUDGET_MSG =
    "no collective budget certifies K^4*eps/50 <= {} at n_total = {}, k_test = {}, d_a + d_b = "
    "{}: raise k_test or eps_target (K^4 leaves f64 past K ~ 1.15e77)";
constexpr const char* SPLIT_MSG =
    "the reduction's collective budget {} leaves (0, 3) when split three ways: eps_target is "
    "too large for a cutoff this small";

using BD = Bounded<double>;
using BDD = Bounded<DD>;

// Half an ulp of 1, the rounding of one double operation.
constexpr double U = 0x1p-53;
// Bounds formed in double are widened by this factor before use: their own rounding, a relative
// error of the order of 1e-14 at most, is then covered.
constexpr double WIDEN = 1 + 0x1p-20;
// The fast evaluation's bound (typically 5e-15 to 1e-14 bits) is charged to the key where it is
// at most FAST_ABS bits and at most FAST_REL of the key: the key then lies within 2e-14 bits and
// 3e-11 of itself below the exact one. Elsewhere (near break-even, at large entropies) the
// double-double evaluation sets the charge.
constexpr double FAST_ABS = 1e-14;
constexpr double FAST_REL = 0x1p-36;

// sqrt for positive x, 0 for x <= 0, NaN for NaN, in double and in double-double, and with a
// bound.
double root(double x) {
    if (std::isnan(x)) return x;
    return x > 0 ? std::sqrt(x) : 0.0;
}
DD root(DD x) {
    if (std::isnan(x.hi)) return x;
    return x.hi > 0 ? dd_sqrt(x) : DD(0.0);
}
template <class R>
Bounded<R> root(const Bounded<R>& x) {
    return bounded_root(x, root(x.v));
}

double abs_of(double x) { return std::fabs(x); }
DD abs_of(DD x) { return x.hi < 0 ? -x : x; }
template <class R>
Bounded<R> abs_of(const Bounded<R>& x) {
    return {abs_of(x.v), x.e};
}

// y where x > 0, else 0; where the bound leaves the sign of x open the result could be either,
// and its bound is infinite.
template <class R>
Bounded<R> if_positive(const Bounded<R>& x, const Bounded<R>& y) {
    const double h = Rounding<R>::hi(x.v);
    if (h > x.e) return y;
    if (h + x.e <= 0) return 0.0;
    return {h > 0 ? y.v : R(0.0), INF};
}

// The von Neumann entropy of a thermal mode, in bits, as a function of x = (nu - 1)/2:
// g(x) = (1 + x) log2(1 + x) - x log2 x. Above x = 1 it is rearranged as
// log2 x + (1 + x) log1p(1/x)/ln 2, which keeps its precision for large x. NaN stays NaN.
double g(double x) {
    if (x <= 0) return 0.0;
    if (x <= 1) return (1.0 + x) * std::log2(1.0 + x) - x * std::log2(x);
    if (x > 1) return std::log2(x) + std::log1p(1.0 / x) * (1.0 + x) / LN2;
    return x;
}

// g in double-double: dd_g (to 2^-102 of itself), or from a double with dd_log_short (to 2^-64,
// each form a sum of two non-negative terms, the products and sums in double-double, 1 + x and
// 1/x kept whole), where `slope` receives g'(x) = log2(1 + 1/x).
DD g_short(double x, double& slope) {
    slope = 0.0;
    if (std::isnan(x)) return x;
    if (x <= 0) return 0.0;
    const DD one_x = two_sum(1.0, x);
    if (x <= 1) {
        const DD a = dd_log_short(one_x), b = dd_log_short(DD(x));
        slope = (a - b).hi * LOG2E_DD.hi;
        return (one_x * a - DD(x) * b) * LOG2E_DD;
    }
    const DD a = dd_log_short(DD(1.0) + DD(1.0) / DD(x));
    slope = a.hi * LOG2E_DD.hi;
    return (dd_log_short(DD(x)) + one_x * a) * LOG2E_DD;
}
// A double at or above g(x): g_short's high word and its bound.
double g_above(double x) {
    double slope;
    const DD v = g_short(x, slope);
    return v.hi + std::fabs(v.lo) + 0x1p-64 * std::fabs(v.hi) + (v.hi < 0x1p-900 ? 0x1p-1060 : 0.0);
}

// How far g can move while its argument moves by e from x, x within `off` of the point where
// `slope` = g'(x) was taken: g' = log2(1 + 1/x) falls with x, and below x by d it rises by at most
// d/(y (1 + y) ln 2) with y = x - d. Where the interval reaches 0 both values lie in
// [0, g(x + off)].
double g_spread(double x, double off, double e, double slope) {
    if (e == 0) return 0.0;
    const double y = x - off;
    if (y > 0.5 * x) return e * (slope * WIDEN + off / (y * (1.0 + y) * LN2));
    return g_above((x + off) * WIDEN);
}

// g'(x) = log2(1 + 1/x) in double, a little high; for x below 1 as log2(1 + x) - log2 x, which
// stays finite where 1/x does not.
double g_slope(double x) {
    if (!(x > 0)) return 0.0;
    return (x < 1 ? (std::log1p(x) - std::log(x)) : std::log1p(1.0 / x)) / LN2 * WIDEN;
}

// g(x) with its bound: the spread of its argument's bound, and the error of the evaluation:
// g_short's, 2^-64 of g and its low word (2^-1060 more where g is so small that products lose
// bits among the subnormals); in double-double, 2^-96 g covers its 2^-102 terms.
BD g_of(const BD& x) {
    double slope = 0.0;
    const DD v = g_short(x.v, slope);
    const double eval = x.v > 0 ? std::fabs(v.lo) + 0x1p-64 * std::fabs(v.hi) +
                                      (v.hi < 0x1p-900 ? 0x1p-1060 : 0.0)
                                : 0.0;
    return {v.hi, g_spread(x.v, x.e, x.e, slope) + eval};
}
BDD g_of(const BDD& x) {
    const DD v = dd_g(x.v);
    const double off = std::fabs(x.v.lo) + x.e;
    const double eval = 0x1p-96 * std::fabs(v.hi);
    return {v, g_spread(x.v.hi, off, x.e, g_slope(x.v.hi)) + eval};
}

// The detection noise referred to Bob's input: (1 - eta + vel)/eta for homodyne, and for
// heterodyne (2 - eta + 2 vel)/eta, the second port adding a vacuum unit.
template <class R>
R detection_noise(bool hom, R eta, R vel) {
    return hom ? (1.0 - eta + vel) / eta : (2.0 - eta + 2.0 * vel) / eta;
}

// The excess e' = nu' - 1 of the partner of an eigenvalue nu = 1 + e, from the product
// (nu^2 - 1)(nu'^2 - 1) = P: e' (e' + 2) = P/(e (e + 2)) = q, e' = q/(1 + sqrt(1 + q)). Unlike
// e' = (nu nu' - 1 - e)/(1 + e), nothing cancels when nu' is close to 1.
template <class R>
R partner(const R& P, const R& e) {
    if (P.zero()) return 0.0;
    const R q = P / (e * (e + 2.0));
    return q / (1.0 + root(1.0 + q));
}

// The channel after the detector's share: transmittance T, excess noise xi, the detector's eta
// and vel as the model keeps them, chi_det, the total noise chi_tot, M = T chi_line and the
// signal-to-noise ratio va/(1 + chi_tot) = va T/(T + M + chi_det). In double with a bound (the
// rate: the same bits as plain double) or in double-double with a bound (its certificate).
template <class R>
struct Channel {
    R va, T, xi, eta, vel, chi_det, chi_tot, M, snr;
};

template <class R>
Channel<R> channel(bool hom, bool trusted, R va, R t, R xi_in, R eta_in, R vel_in) {
    R T = t, xi = xi_in, eta = eta_in, vel = vel_in;
    if (!trusted) {
        // The detector's inefficiency and electronic noise become part of the channel.
        const R v = hom ? vel : 2.0 * vel;
        T = T * eta;
        xi = xi + v / T;
        eta = 1.0;
        vel = 0.0;
    }
    const R chi_line = 1.0 / T - 1.0 + xi;
    const R chi_det = detection_noise(hom, eta, vel);
    const R chi_tot = chi_line + chi_det / T;
    const R M = 1.0 - T + T * xi;
    return {va, T, xi, eta, vel, chi_det, chi_tot, M, va * T / (T + M + chi_det)};
}

// The excesses e_k = nu_k - 1 of the four symplectic eigenvalues, the same operations in the
// same order for every number type. e2 and e4 are also formed as partners of e1 and e3 (e2p,
// e4p), from the products of the pairs, which factor without cancellation:
// (nu1^2 - 1)(nu2^2 - 1) = J^2 - K^2 = T xi (V + 1) va (2 (1 - T) + T xi), and
// (nu3^2 - 1)(nu4^2 - 1) = chi_det (J^2 - K^2)/U for homodyne detection and
// (chi_det - 1)(chi_det + 1)(J^2 - K^2)/U^2 for heterodyne, with
// chi_det - 1 = 2 (1 - eta + vel)/eta. The rate's own e2 and e4 are small differences of order-1
// terms where those eigenvalues are close to 1 (at 3 dB, 1e-15 of error in e4 is 1e-14 bits).
template <class R>
struct Eigen {
    R e1, e2, e3, e4, e2p, e4p;
};

template <class R>
Eigen<R> eigen(bool hom, const Channel<R>& c) {
    const R &va = c.va, &T = c.T, &xi = c.xi, &chi_det = c.chi_det, &M = c.M;
    const R V = va + 1.0;
    const R H = (V - 1.0) * (1.0 - T);
    const R K = H - T * xi;          // a - b
    const R J = H + V * T * xi;      // ab - c^2 - 1
    const R N = V * M + T;           // ab - c^2 = nu1 * nu2
    const R U = V * T + M + chi_det;  // T (V + chi_tot)

    const R e1 = ((K * K + 4.0 * J) / (root(K * K + 4.0 * N) + 2.0) + abs_of(K)) / 2.0;
    const R e2 = if_positive(e1 + 1.0, (J - e1) / (e1 + 1.0));

    R p;  // nu3 * nu4 - 1
    R e3;
    if (hom) {
        const R s = root(U) * root(N * (V + N * chi_det));
        p = (chi_det * J * (J + 2.0) + M * (V * V - 1.0)) / (U + s);
        const R Q = (K * K + 2.0 * J) * chi_det + K + J * V;
        const R w = J * V + K - K * K * chi_det;
        e3 = ((Q + 2.0 * U * p) / (U * (root((2.0 * s + 2.0 * U + Q) / U) + 2.0)) +
              root((w * w + 4.0 * K * N * chi_det * (K * (V + chi_det) + J)) /
                   (U * (2.0 * s + 2.0 * U + Q)))) /
             2.0;
    } else {
        p = (K + chi_det * J) / U;
        const R q = K * chi_det + J;
        e3 = (abs_of(q) + (4.0 * U * (K + chi_det * J) + q * q) /
                              (2.0 * U + root(4.0 * U * (V + N * chi_det) + q * q))) /
             (2.0 * U);
    }
    const R e4 = if_positive(1.0 + e3, (p - e3) / (1.0 + e3));

    const R pair = (T * xi * (va + 2.0)) * (va * (2.0 * (1.0 - T) + T * xi));  // J^2 - K^2
    const R cond = hom ? chi_det * pair / U
                       : (2.0 * (1.0 - c.eta + c.vel) / c.eta) * ((2.0 + 2.0 * c.vel) / c.eta) *
                             pair / (U * U);
    return {e1, e2, e3, e4, partner(pair, e1), partner(cond, e3)};
}

// The accepted value of an e_k = nu_k - 1: finite and not below the rounding floor.
bool physical(double e) { return std::isfinite(e) && e >= E_FLOOR; }
bool physical(const Eigen<BD>& w) {
    return physical(w.e1.v) && physical(w.e2.v) && physical(w.e3.v) && physical(w.e4.v);
}

// The Holevo bound with its bound, from the partners e2p and e4p as (g1 - g3) + (g2 - g4), where
// the pairs that cancel meet first.
template <class R>
Bounded<R> holevo(const Eigen<Bounded<R>>& w) {
    return (g_of(w.e1 / 2.0) - g_of(w.e3 / 2.0)) + (g_of(w.e2p / 2.0) - g_of(w.e4p / 2.0));
}

// I_AB with its bound. In double as the rate forms it: log2((V + chi_tot)/(1 + chi_tot)), or
// log1p(x)/ln 2 with x = va/(1 + chi_tot) when the ratio is close to 1 (a weak modulation or a
// lossy channel), where the rounded quotient would carry an absolute error of one ulp of 1, which
// dwarfs its logarithm and can overstate i_ab many times over (the quotient's form keeps some of
// it above the switch, 1e-13 of i_ab at x = 3e-3). The bound is its distance from
// log2(1 + x) by dd_log_short, plus that one's own bound and the spread of x's. In double-double
// from the signal-to-noise ratio x = va T/(T + M + chi_det), which stays in range where 1/T does
// not.
BD mutual(bool hom, const Channel<BD>& w) {
    const BD x = w.va / (1.0 + w.chi_tot);
    const double ct = w.chi_tot.v;
    const double L = x.v < RATIO_LOG1P ? std::log1p(x.v) / LN2
                                       : std::log2((w.va.v + 1.0 + ct) / (1.0 + ct));
    const DD near = dd_log_short(two_sum(1.0, x.v)) * LOG2E_DD;
    const double den = 1.0 + x.v - x.e;
    const double e = std::fabs(L - near.hi) + std::fabs(near.lo) + 0x1p-64 * std::fabs(near.hi) +
                     (den > 0 ? x.e / den / LN2 * WIDEN : INF);
    return hom ? BD{0.5 * L, 0.5 * e} : BD{L, e};
}
BDD mutual(bool hom, const Channel<BDD>& w) {
    const BDD& x = w.snr;
    const DD L = dd_log1p(x.v) * LOG2E_DD;
    const double den = 1.0 + x.v.hi - std::fabs(x.v.lo) - x.e;
    const double e = (den > 0 ? x.e / den / LN2 : INF) + 0x1p-96 * std::fabs(L.hi);
    return hom ? BDD{dd_scale(L, -1), 0.5 * e} : BDD{L, e};
}

// Whether a bound e on a rate's parts is small enough to be charged as it stands.
bool fast(double e, double key) { return e <= FAST_ABS && e <= FAST_REL * std::fabs(key); }

// The largest double at or below every value within the bound of x (rn itself where it is one),
// and the least double at or above them. Where x is not finite, the safe end of the range.
double at_most(double rn, const BDD& x) {
    const DD lo = x.v - DD(x.e * WIDEN + 0x1p-100 * std::fabs(x.v.hi));
    if (std::isnan(lo.hi)) return -INF;
    if (std::isinf(lo.hi)) return lo.hi;
    if (dd_at_most(DD(rn), lo)) return rn;
    return lo.lo < 0 ? std::nextafter(lo.hi, -INF) : lo.hi;
}
double at_least(double rn, const BDD& x) {
    const DD hi = x.v + DD(x.e * WIDEN + 0x1p-100 * std::fabs(x.v.hi));
    if (std::isnan(hi.hi)) return INF;
    if (std::isinf(hi.hi)) return hi.hi;
    if (dd_at_most(hi, DD(rn))) return rn;
    return dd_round_up(hi);
}
// The least value within the bound of x, rounded down.
double lowest(const BD& x) { return x.v - (x.e + 2.0 * U * std::fabs(x.v)) * WIDEN; }

// The rate triple with chi raised to the least double, not below `floor`, for which
// kb - chi = beta*i_ab - chi rounds at or below key_lo and chi lies at or above chi_hi (bounds on
// the exact Holevo bound and key).
Rate raise(double i_ab, double kb, double floor, DD chi_hi, DD key_lo) {
    const DD room = DD(kb) - key_lo;
    double c = std::max(floor, dd_round_up(dd_at_most(chi_hi, room) ? room : chi_hi));
    // kb - c <= key_lo holds exactly; its rounding may add half an ulp of the difference,
    // which one step of an ulp of the larger operand takes back.
    for (int step = 0; step < 4 && !dd_at_most(kb - c, key_lo); ++step) {
        const double big = std::max(std::fabs(kb), std::fabs(c));
        c = c + (std::nextafter(big, INF) - big);
    }
    return {i_ab, c, kb - c};
}

// An upper bound on the Holevo bound from the double-double excesses: their entropies with their
// bounds, but never above S(E) = S(AB) = g(e1/2) + g(e2/2) at the top of e1's and e2's bounds,
// which holds whatever the conditional entropies are (where the low words of T's products fall
// among the subnormals the bounds of e3 and e4 can grow far beyond what they hold). +inf where no
// bound can be formed.
DD chi_bound(const Eigen<BDD>& w) {
    const BDD x = holevo(w);
    const DD hi = x.v + DD((x.e + 0x1p-100 * std::fabs(x.v.hi)) * WIDEN);
    const auto top = [](const BDD& e) {
        const BD g_top = g_of(BD((std::fabs(e.v.hi) + std::fabs(e.v.lo) + e.e) / 2.0 * WIDEN));
        return g_top.v + g_top.e;
    };
    const double cap = (top(w.e1) + top(w.e2p)) * WIDEN;
    if (std::isfinite(hi.hi) && dd_at_most(hi, DD(cap))) return hi;
    return std::isfinite(cap) ? DD(cap) : DD(INF);
}

// The rate of cv_core, certified on the safe side. The Holevo bound is a difference of four
// entropies of order 1 and the key a difference of beta*i_ab and chi, so the rate's own double
// triple (`plain`) is off by rounding with either sign; on lossy links near break-even by as much
// as the key itself. Where the fast evaluation's bound is small, chi is raised to cover it. Else
// the same excesses and entropies are evaluated again in double-double with their bounds (a pure
// state, every excess exactly 0, has chi = 0 exactly and only the mutual information is
// charged); the double triple is kept where it already lies on the safe side of that certificate
// (chi at or above its upper bound, the key at or below its lower bound), and chi is raised
// elsewhere.
Rate certified(bool hom, bool trusted, double va, double t, double xi, double eta, double vel,
               double beta, const Eigen<BD>& w, const BD& i) {
    const double kb = beta * i.v;
    const BD chi = holevo(w);
    if (chi.v > 0 && fast(chi.e + beta * i.e, kb - chi.v)) {
        const DD chi_hi = DD(chi.v) + DD((chi.e + U * chi.v) * WIDEN);
        const DD bi = DD(beta) * DD(i.v);
        return raise(i.v, kb, 0.0, chi_hi,
                     bi - chi_hi - DD((beta * i.e + U * (std::fabs(bi.hi) + chi_hi.hi)) * WIDEN));
    }
    const double plain =
        std::max(g(w.e1.v / 2.0) + g(w.e2.v / 2.0) - g(w.e3.v / 2.0) - g(w.e4.v / 2.0), 0.0);
    const Channel<BDD> c = channel<BDD>(hom, trusted, va, t, xi, eta, vel);
    const DD chi_hi = chi_bound(eigen(hom, c));
    if (!std::isfinite(chi_hi.hi)) return {i.v, INF, -INF};
    const BDD bi = BDD(beta) * mutual(hom, c);
    const double slack = (bi.e + 0x1p-100 * (std::fabs(bi.v.hi) + chi_hi.hi)) * WIDEN;
    // I_AB >= 0 where its bound fails (1/T and va T both past the double range).
    const DD bi_lo = std::isfinite(bi.v.hi) && std::isfinite(slack) ? bi.v - DD(slack) : DD(0.0);
    const DD key_lo = bi_lo - chi_hi;
    if (dd_at_most(chi_hi, DD(plain)) && dd_at_most(DD(kb - plain), key_lo))
        return {i.v, plain, kb - plain};
    return raise(i.v, kb, plain, chi_hi, key_lo);
}

// An upper bound on the Holevo bound at a channel (t, xi) known within bounds: the fast
// evaluation's, where its bound is small beside `beside` - chi (the rest of the key), else the
// double-double one, rounded up. +inf where the double evaluation finds the point unphysical (as
// the rate does), or where no bound can be formed.
double chi_above(bool hom, bool trusted, double va, const BDD& t, const BDD& xi, double eta,
                 double vel, double beside) {
    const BD tb{t.v.hi, t.e + std::fabs(t.v.lo)}, xib{xi.v.hi, xi.e + std::fabs(xi.v.lo)};
    const Eigen<BD> w = eigen(hom, channel<BD>(hom, trusted, va, tb, xib, eta, vel));
    if (!physical(w)) return INF;
    const BD h = holevo(w);
    if (!std::isfinite(h.v)) return INF;
    if (h.v > 0 && fast(h.e, beside - h.v))
        return std::max(h.v + (h.e + 2.0 * U * std::fabs(h.v)) * WIDEN, 0.0);
    const DD hi = chi_bound(eigen(hom, channel<BDD>(hom, trusted, va, t, xi, eta, vel)));
    return std::isfinite(hi.hi) ? std::max(dd_round_up(hi), 0.0) : INF;
}

}  // namespace

void check_point(double va, double t, double xi, double eta, double vel, double beta) {
    check_pos("va", va);
    check_unit("t", t);
    check_nonneg("xi", xi);
    check_unit("eta", eta);
    check_nonneg("vel", vel);
    check_prob("beta", beta);
}

// The entanglement-based picture of the Gaussian-modulated coherent-state protocol with reverse
// reconciliation and trusted detector noise: F. Grosshans et al., Nature 421, 238 (2003);
// R. Garcia-Patron and N. J. Cerf, Phys. Rev. Lett. 97, 190503 (2006); J. Lodewyck et al.,
// Phys. Rev. A 76, 042305 (2007); S. Fossier et al., J. Phys. B 42, 114014 (2009). The Holevo
// bound is G(nu1) + G(nu2) - G(nu3) - G(nu4) over the symplectic eigenvalues of Eve's
// purification, nu1, nu2 of the Alice-Bob covariance and nu3, nu4 of Alice's mode conditioned
// on Bob's detection. Each eigenvalue is computed as e = nu - 1 from forms that avoid the
// cancellation of the textbook square roots when nu is close to 1 (low noise, low loss).
Rate cv_core(bool hom, bool trusted, double va, double t, double xi, double eta, double vel,
             double beta) {
    const Channel<BD> c = channel<BD>(hom, trusted, va, t, xi, eta, vel);
    const Eigen<BD> w = eigen(hom, c);
    const BD i = mutual(hom, c);
    // An excess that is finite keeps g finite, and chi with it.
    if (physical(w) && std::isfinite(i.v))
        return certified(hom, trusted, va, t, xi, eta, vel, beta, w, i);
    return {std::isfinite(i.v) ? i.v : 0.0, INF, -INF};
}

// The inverse normal distribution by P. J. Acklam's rational approximation (relative error below
// 1.15e-9), lower tail below p = 0.02425 and a central region above, without a refinement step.
// Evaluated at p = eps/2 and signed for the upper quantile.
double z_score(double eps) {
    static constexpr double a1 = -39.69683028665376, a2 = 220.9460984245205,
                            a3 = -275.9285104469687, a4 = 138.357751867269,
                            a5 = -30.66479806614716, a6 = 2.506628277459239;
    static constexpr double b1 = -54.47609879822406, b2 = 161.5858368580409,
                            b3 = -155.6989798598866, b4 = 66.80131188771972,
                            b5 = -13.28068155288572;
    static constexpr double c1 = -0.007784894002430293, c2 = -0.3223964580411365,
                            c3 = -2.400758277161838, c4 = -2.549732539343734,
                            c5 = 4.374664141464968, c6 = 2.938163982698783;
    static constexpr double d1 = 0.007784695709041462, d2 = 0.3224671290700398,
                            d3 = 2.445134137142996, d4 = 3.754408661907416;
    const double p = eps / 2.0;
    if (p < 0.02425) {
        // Halving a subnormal eps rounds, and the least one rounds to 0, whose logarithm would
        // make z NaN; there ln p is taken as ln eps - ln 2.
        const double ln_p =
            p >= std::numeric_limits<double>::min() ? std::log(p) : std::log(eps) - LN2;
        const double q = root(-2.0 * ln_p);
        return -((((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
                 ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0));
    }
    const double q = 0.5 - p;
    const double w = q * q;
    return q * (((((a1 * w + a2) * w + a3) * w + a4) * w + a5) * w + a6) /
           (((((b1 * w + b2) * w + b3) * w + b4) * w + b5) * w + 1.0);
}

double z_pe(double eps) {
    check_eps("eps", eps);
    return z_score(eps);
}

namespace {

void check_bounds(double t_hat, double sigma2_hat, double m, double va, double eps) {
    check_nonneg("t_hat", t_hat);
    check_pos("m", m);
    check_pos("va", va);
    check_eps("eps", eps);
    if (!(std::isfinite(sigma2_hat) && sigma2_hat >= 1)) throw Invalid(msg(SIGMA2_MSG, sigma2_hat));
}

// The bounds pair in double, rounded to nearest: t_lo, and xi_hi where t_lo > 0 (else +inf).
Bounds nearest_bounds(double t_hat, double sigma2_hat, double m, double va, double z) {
    const double t_lo = t_hat - z * std::sqrt(sigma2_hat / (va * m));
    if (t_lo <= 0) return {t_lo, INF};
    double num = sigma2_hat * (1.0 + z * std::sqrt(2.0) / std::sqrt(m)) - 1.0;
    // With sigma2_hat close to 1 and a large m the rounding of 1 + z sqrt(2/m) is of the order of
    // the numerator itself and can understate the noise bound; there the numerator is summed as
    // (sigma2_hat - 1) + sigma2_hat z sqrt(2)/sqrt(m), where sigma2_hat - 1 is exact.
    if (num < NUM_SPLIT * sigma2_hat)
        num = (sigma2_hat - 1.0) + sigma2_hat * (z * std::sqrt(2.0) / std::sqrt(m));
    return {t_lo, num / (t_lo * t_lo)};
}

// t_lo = t_hat - z sqrt(sigma2/(va m)) and the noise term sigma2 z sqrt(2/m) of the noise bound's
// numerator, in double-double with bounds. The square roots are taken apart so that va m and
// 2/m stay in range.
struct Limits {
    BDD t_lo, spread;
};
Limits limits(const BDD& t_hat, const BDD& sigma2, const BDD& m, double va, double z) {
    const BDD zb = z, rm = root(m);
    return {t_hat - zb * (root(sigma2) / (root(BDD(va)) * rm)),
            sigma2 * (zb * (root(BDD(2.0)) / rm))};
}

}  // namespace

// The estimators' confidence intervals of Lodewyck et al., Phys. Rev. A 76, 042305 (2007), and
// Leverrier, Grosshans and Grangier, Phys. Rev. A 81, 062343 (2010): the slope is taken z
// standard deviations low and the noise variance z standard deviations high. Each bound is
// rounded to its safe side: the double-double values with their error bounds certify the
// doubles rounded to nearest where they already lie there (t_lo at or below the exact value,
// xi_hi at or above it), and replace them by the nearest double on that side elsewhere.
Bounds cv_bounds(double t_hat, double sigma2_hat, double m, double va, double eps) {
    check_bounds(t_hat, sigma2_hat, m, va, eps);
    const double z = z_score(eps);
    const Bounds rn = nearest_bounds(t_hat, sigma2_hat, m, va, z);
    const Limits x = limits(t_hat, sigma2_hat, m, va, z);
    const double t_lo = at_most(rn.t_lo, x.t_lo);
    if (t_lo <= 0) return {0.0, INF};
    const BDD num = (BDD(sigma2_hat) - 1.0) + x.spread;
    const double xi_hi = at_least(rn.xi_hi, num / (x.t_lo * x.t_lo));
    if (std::isfinite(xi_hi) || !(t_lo > 1.0)) return {t_lo, xi_hi};
    // Past t_lo = 1e154 its square overflows and the bound is tiny: the numerator's upper bound
    // divided twice by t_lo's lower bound, each quotient rounded up (a negative numerator gives
    // a negative quotient, below 0).
    const double n_up = at_least(num.v.hi, num);
    if (!(n_up > 0)) return {t_lo, 0.0};
    return {t_lo, std::nextafter(std::nextafter(n_up / t_lo, INF) / t_lo, INF)};
}

namespace {

// log2(c/x) as log2_over gives it, with its bound: its distance from log2 c - log2 x by
// dd_log_short, plus that one's bound.
BD log2_bounded(double c, double x) {
    const double L = log2_over(c, x);
    const DD near = (dd_log_short(DD(c)) - dd_log_short(DD(x))) * LOG2E_DD;
    const double terms = std::fabs(near.hi) + std::fabs(std::log2(c)) + std::fabs(std::log2(x));
    return {L, std::fabs(L - near.hi) + std::fabs(near.lo) + 0x1p-64 * terms};
}

// I_AB at a link point with a bound below: the fast evaluation's, or where its bound is not
// finite (1/T past the double range) the double-double one from the signal-to-noise ratio; where
// I_AB itself is not finite, 0, which lies below it.
BD mutual_below(bool hom, bool trusted, double va, double t, double xi, double eta, double vel) {
    const BD i = mutual(hom, channel<BD>(hom, trusted, va, t, xi, eta, vel));
    if (!std::isfinite(i.v)) return 0.0;
    if (std::isfinite(i.e)) return i;
    const BDD d = mutual(hom, channel<BDD>(hom, trusted, va, t, xi, eta, vel));
    const double e = std::fabs(i.v - d.v.hi) + std::fabs(d.v.lo) + d.e;
    return {i.v, std::isfinite(e) ? e * WIDEN : INF};
}

}  // namespace

// The finite-size rate of Leverrier, Grosshans and Grangier, Phys. Rev. A 81, 062343 (2010):
// the Holevo bound taken at the worst channel the disclosed symbols allow, the mutual
// information at the honest point, and the penalty
// delta(n) = (2 dim + 3) sqrt(log2(2/eps_smooth)/n) + (2/n) log2(1/eps_pa) with a key alphabet of
// dimension 2, the whole scaled by the share n/n_total of symbols left for the key. The worst
// channel is formed in double-double from the inputs (sqrt(t), sigma2 and m exact), t_min and
// xi_max are reported rounded to their safe sides, the Holevo bound is an upper bound at the
// exact worst channel (it is not monotonic in t_min: it falls again on lossy links), and the key
// is a lower bound of the whole expression.
Finite finite_core(bool hom, bool trusted, double va, double t, double xi, double eta, double vel,
                   double beta, double n_total, double pe_fraction, double eps_pe,
                   double eps_smooth, double eps_pa) {
    check_point(va, t, xi, eta, vel, beta);
    check_pos("n_total", n_total);
    check_eps("pe_fraction", pe_fraction);
    check_eps("eps_pe", eps_pe);
    check_eps("eps_smooth", eps_smooth);
    check_eps("eps_pa", eps_pa);

    const BD i = mutual_below(hom, trusted, va, t, xi, eta, vel);
    const double i_ab = i.v;
    const double chi_det = detection_noise(hom, eta, vel);
    // The disclosed and the key symbols m and n, and the penalty delta, each with its bound
    // (the values carry the bits of the plain double expressions). n_total - m cancels as
    // pe_fraction nears 1 (7.5 % of n at 1 - 1e-15); from 1/2 up, 1 - pe_fraction is exact and
    // n_total (1 - pe_fraction) rounds once.
    const BD m_b = BD(pe_fraction) * n_total;
    const BD n_b = pe_fraction > 0.5 ? BD(n_total) * (1.0 - BD(pe_fraction)) : n_total - m_b;
    const BD l_smooth = log2_bounded(2.0, eps_smooth), l_pa = log2_bounded(1.0, eps_pa);
    const BD delta_b = 7.0 * root(l_smooth / n_b) + (2.0 / n_b) * l_pa;
    const double m = m_b.v, delta = delta_b.v;
    const double sigma2 = t * xi + chi_det + 1.0;
    check_bounds(std::sqrt(t), sigma2, m, va, eps_pe);
    const double z = z_score(eps_pe);
    const Bounds b = nearest_bounds(std::sqrt(t), sigma2, m, va, z);

    const BDD txi = BDD(t) * BDD(xi);
    const Limits x = limits(root(BDD(t)), txi + detection_noise<BDD>(hom, eta, vel) + 1.0,
                            BDD(pe_fraction) * BDD(n_total), va, z);
    const BDD t_min_x = x.t_lo * x.t_lo;
    const double t_min = at_most(b.t_lo * b.t_lo, t_min_x);
    if (!(at_most(b.t_lo, x.t_lo) > 0 && t_min > 0)) return {i_ab, INF, 0.0, 0.0, INF, delta};
    // xi_hi carries chi_det/t_min, which xi_max takes back out. Where little is left the
    // difference cancels (the Holevo bound at a large va turns 1e-16 of it into 1e-12 bits), and
    // xi_max is formed from what is left: (t xi + sigma2 z sqrt(2)/sqrt(m))/t_min.
    const double t_min_rn = b.t_lo * b.t_lo;
    double xi_max = b.xi_hi - chi_det / t_min_rn;
    if (xi_max < NUM_SPLIT * b.xi_hi)
        xi_max = (t * xi + sigma2 * (z * std::sqrt(2.0) / std::sqrt(m))) / t_min_rn;
    const BDD xi_max_x = (txi + x.spread) / t_min_x;
    xi_max = at_least(std::max(xi_max, 0.0), xi_max_x);

    const double chi_worst =
        chi_above(hom, trusted, va, t_min_x, xi_max_x, eta, vel, beta * i_ab - delta);
    if (!std::isfinite(chi_worst)) return {i_ab, chi_worst, -INF, t_min, xi_max, delta};
    // chi_worst lies above the exact Holevo bound, so the exact key lies above the key formed
    // with it, whose least value within its bound is taken.
    const BD key = (n_b / n_total) * (BD(beta) * i - chi_worst - delta_b);
    return {i_ab, chi_worst, lowest(key), t_min, xi_max, delta};
}

Finite cv_finite(bool hom, bool trusted, double va, double t, double xi, double eta, double vel,
                 double beta, double n_total, double pe_fraction, double eps_pe,
                 double eps_smooth, double eps_pa) {
    Finite f = finite_core(hom, trusted, va, t, xi, eta, vel, beta, n_total, pe_fraction, eps_pe,
                           eps_smooth, eps_pa);
    f.key = f.key > 0 ? f.key : 0.0;
    return f;
}

Rate cv_rate(double va, double t, double xi, double eta, double vel, double beta, bool hom,
             bool trusted) {
    check_point(va, t, xi, eta, vel, beta);
    return cv_core(hom, trusted, va, t, xi, eta, vel, beta);
}

// ---- general attacks ---------------------------------------------------------------------------
// A. Leverrier, Phys. Rev. Lett. 118, 200501 (2017), Eq. (5): a key secure against collective
// attacks with parameter eps is secure against general attacks with K^4 eps/50, at the cost of
// 2 log2 C(K + 4, 4) bits, where K bounds the photon number per mode that an energy test on
// k_test extra symbols certifies.

double cutoff_of(double eps, double n, double k_test, double d_a, double d_b) {
    const double L = ln_over(8.0, eps);
    const double den = 1.0 - 2.0 * std::sqrt(L / (2.0 * k_test));
    if (!(den > 0)) return INF;
    return std::ceil(std::max(
        n * (d_a + d_b) * (L / n + 2.0 * std::sqrt(L / (2.0 * n)) + 1.0) / den, 1.0));
}

namespace {
double fourth(double k) { return (k * k) * (k * k); }
// a*b and a - b rounded down: the nearest double, one step lower where it lies above the exact
// value (the remainder of an exact split is negative).
double down_product(double a, double b) {
    const double p = a * b;
    return std::isfinite(p) && std::fma(a, b, -p) < 0 ? std::nextafter(p, -INF) : p;
}
double down_diff(double a, double b) {
    const DD d = two_sum(a, -b);
    return std::isfinite(d.hi) && d.lo < 0 ? std::nextafter(d.hi, -INF) : d.hi;
}
bool positive_finite(double x) { return std::isfinite(x) && x > 0; }
}  // namespace

std::optional<Budget> collective_eps(double n, double k_test, double d_a, double d_b,
                                     double eps_target) {
    // The fixed point of eps -> 50 eps_target / K(eps)^4, then shrunk until it certifies.
    double e = eps_target;
    double r = eps_target;
    for (int j = 0; j < 64; ++j) {
        const double k = cutoff_of(e, n, k_test, d_a, d_b);
        const double next = std::isinf(k) ? 0.0 : 50.0 * eps_target / fourth(k);
        if (!positive_finite(next)) return std::nullopt;
        r = next;
        if (std::fabs(next - e) <= 1e-14 * e) break;
        e = next;
    }
    for (int step = 0; step < 16; ++step) {
        if (!positive_finite(r)) return std::nullopt;
        const double k = cutoff_of(r, n, k_test, d_a, d_b);
        const double total = fourth(k) / 50.0 * r;
        if (!positive_finite(total)) return std::nullopt;
        if (total <= eps_target) return Budget{r, k};
        r = r * (eps_target / total);
    }
    return std::nullopt;
}

General cv_general(double va, double t, double xi, double eta, double vel, double beta, bool hom,
                   bool trusted, double n_total, double pe_fraction, double eps_target,
                   double k_test, double d_a, double d_b) {
    check_point(va, t, xi, eta, vel, beta);
    check_pos("n_total", n_total);
    check_eps("pe_fraction", pe_fraction);
    check_eps("eps_target", eps_target);
    check_pos("k_test", k_test);
    check_pos("d_a", d_a);
    check_pos("d_b", d_b);
    if (hom) throw Refused(HOM_REFUSED);
    const double least = 2.0 * ln_over(8.0, eps_target);
    if (least >= k_test) throw Invalid(msg(K_TEST_MSG, least, k_test));
    // The honest mean photon numbers per mode: Alice's modulation, and Bob's heterodyne input
    // with the detector noise of both ports.
    const double alice = va / 2.0;
    const double bob = (t * (va + xi) + (2.0 - eta + 2.0 * vel) / eta) / 2.0;
    if (alice > d_a) throw Invalid(msg(ENERGY_MSG, "d_a", alice, d_a));
    if (bob > d_b) throw Invalid(msg(ENERGY_MSG, "d_b", bob, d_b));

    const std::optional<Budget> budget = collective_eps(n_total, k_test, d_a, d_b, eps_target);
    if (!budget) throw Invalid(msg(BUDGET_MSG, eps_target, n_total, k_test, d_a + d_b));
    const double e3 = budget->eps_coll / 3.0;
    if (!(e3 > 0 && e3 < 1)) throw Invalid(msg(SPLIT_MSG, budget->eps_coll));

    const Finite f = finite_core(false, trusted, va, t, xi, eta, vel, beta, n_total, pe_fraction,
                                 e3, e3, e3);
    const double k = budget->cutoff;
    const double toll = std::ceil(
        2.0 * (std::log2(k + 1.0) + std::log2(k + 2.0) + std::log2(k + 3.0) +
               std::log2(k + 4.0) - LOG2_24));
    // key * n_total - toll, each operation rounded down: the key is a lower bound, and so is raw.
    const double raw = down_diff(down_product(f.key, n_total), toll);
    const double length = raw > 0 ? raw : 0.0;
    return {length, raw, k, budget->eps_coll, toll};
}

// ---- differential phase shift ------------------------------------------------------------------

// Eq. (37) of E. Waks, H. Takesue and Y. Yamamoto, Phys. Rev. A 73, 012344 (2006), with the
// collision probability P_c0 of its Eq. (34) and the privacy-amplification term taken as a cost;
// (1 - 2 mu) concedes the photons that a beam-splitting attack can take.
double dps_rate(double p_click, double qber, double mu, double f_ec) {
    check_prob("p_click", p_click);
    check_prob("qber", qber);
    check_fec(f_ec);
    check_pos("mu", mu, MU_REASON);
    const double e = qber;
    if (e >= 3.0 / 19.0 || mu >= 0.5) return 0.0;
    const double p_c0 = (1.0 - e * e) - 0.5 * ((1.0 - 6.0 * e) * (1.0 - 6.0 * e));
    const double r = p_click * (-(1.0 - 2.0 * mu) * std::log2(p_c0) - h2_leak(f_ec, e));
    return std::max(r, 0.0);
}

}  // namespace keyrate
