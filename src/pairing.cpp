// pairing.cpp: the pairing module: mode-pairing key distribution (Zeng et al., Nat. Commun. 13,
// 3903 (2022)), its asymptotic model and its finite-key estimation.
//
// The station announces a round when one of its two threshold detectors clicks. Each party
// lights a round at intensity mu or leaves it empty with probability 1/2 each, so a round holds
// total intensity 0, mu or 2*mu with probabilities 1/4, 1/2, 1/4. A Z-pair is a pair of
// announced rounds in which each party lit exactly one of its two slots: the parties lit
// opposite rounds (mu in each; both click with p_1^2) or the same round (2*mu and nothing;
// p_0*p_2); the latter carry the bit errors.
#include "pairing.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "std.hpp"

namespace pairing {

namespace {

// The largest meaningful error rate, and the cap of the sampling penalty.
constexpr double E_CAP = 0.5;
// The security parameter is split into 24 equal shares, one per bound of the analysis.
constexpr double EPS_SHARES = 24.0;
// Beyond this many rounds the coherence time is a typing error.
constexpr double SPAN_LIMIT = 1e15;
constexpr double MIN_NORMAL = 2.2250738585072014e-308;  // 2^-1022

constexpr std::string_view DARK_REASON =
    "one detector's per-gate dark probability, and 2*dark is the station's background "
    "announcement floor";
constexpr std::string_view SHARES_MSG =
    "the intensity probabilities must sum to 1, got {} + {} + {} = {}";
constexpr std::string_view DECOY_MSG =
    "the decoy must be weaker than the signal: nu < mu, got nu = {}, mu = {}";
constexpr std::string_view SPAN_MSG = "span must be at least 1 round: the maximal pairing interval";
constexpr std::string_view SHORT_MSG =
    "clock*coherence = {} rounds: the phase reference does not survive one round, so no two "
    "rounds can be paired";
constexpr std::string_view LONG_MSG =
    "clock*coherence = {} rounds exceeds {}, a coherence time nobody meant to type";
constexpr std::string_view PAIRS_MSG =
    "pairs must be at most {}, got {}: two rounds per pair. Pass `pairing_pairs(p, span)`'s "
    "result, not the announcement probability p";
constexpr std::string_view LENGTH_MSG =
    "s0 + s11 must not exceed n_z, got {} > {}: the vacuum and single-photon pairs are part of "
    "the sifted Z-pairs";

// Click probability of the station for a round of total intensity n*mu:
// p_n = 2*dark - (1 - 2*dark)*expm1(-eta_s*mu*n); p_0 is exactly 2*dark.
struct Station {
    double p0, p1, p2, mean;
    Station(double eta_s, double mu, double dark) {
        const double floor = 2.0 * dark;
        const double x = -(eta_s * mu);
        p0 = floor - (1.0 - floor) * std::expm1(x * 0.0);
        p1 = floor - (1.0 - floor) * std::expm1(x * 1.0);
        p2 = floor - (1.0 - floor) * std::expm1(x * 2.0);
        mean = std::min(((2.0 * p1 + p0) + p2) * 0.25, 1.0);
    }
};

void check_station(double eta_s, double mu, double dark) {
    check_unit("eta_s", eta_s);
    check_pos("mu", mu);
    check_dark(dark);
}

void check_span(std::uint64_t span) {
    if (span < 1) throw Invalid(std::string(SPAN_MSG));
}

void check_decoy(double nu, double mu) {
    if (!(nu < mu)) throw Invalid(msg(DECOY_MSG, nu, mu));
}

// Binary relative entropy D(x || p) in nats, for 0 < x < 1 and x <= p <= 1. For small x and p
// the quotient (1 - x)/(1 - p) rounds near 1 and its logarithm keeps only the digits of p - x
// above 1e-16; log1p((p - x)/(1 - p)) is the same logarithm without that rounding. The caller
// bisects for the largest p with k D below its target, so the smaller D is the safe one, and the
// literal value is kept where it is already the smaller.
double rel_entropy(double x, double p) {
    const double first = x * std::log(x / p);
    const double d = first + (1.0 - x) * std::log((1.0 - x) / (1.0 - p));
    if (p < 1) {
        const double alt = first + (1.0 - x) * std::log1p((p - x) / (1.0 - p));
        if (alt < d) return alt;
    }
    return d;
}

// The penalty after validation. n + k items hold E errors; a uniformly random sample of k of them
// holds X (rate lam = X/k), the n others E - X. Writing p = E/(n + k), the unsampled rate exceeds
// lam + gamma exactly when p - lam > gamma*n/(n + k), a lower deviation of the sample mean. Two
// bounds proved for sampling without replacement are inverted at failure probability eps, and
// the smaller penalty is taken. Each fails on a lower tail {X <= x0} of the same count X, so one
// failure event contains the other and the minimum fails with probability at most eps as well:
//  - Serfling's inequality (Ann. Statist. 2, 39 (1974), Corollary 1.1), P(mean of a sample of m
//    from N items in [0, 1] deviates by t) <= exp(-2 m t^2 N/(N - m + 1)), applied to the sample
//    (m = k) or to the unsampled items (m = n, deviation t*k/n), whichever is stronger; the second
//    is the form of Tomamichel et al., Nat. Commun. 3, 634 (2012):
//    gamma = sqrt(ln(1/eps) (n + k) / (2 n k max(n/(n + 1), k/(k + 1)))).
//  - The Chernoff-Kullback-Leibler tail P(X/k <= p - t) <= exp(-k D(p - t || p)), which holds
//    without replacement since Hoeffding, J. Amer. Statist. Assoc. 58, 13 (1963), Theorem 4,
//    dominates the moment generating function by that of sampling with replacement. With p_up
//    the root of k D(lam || p) = ln(1/eps) above lam, gamma = (p_up - lam)(n + k)/n. It tracks
//    lam, where Serfling's bound does not, and is the smaller one for small error rates.
double gamma_core(double n, double k, double lam, double eps) {
    if (lam >= 1) return E_CAP;
    // lam <= 0 takes the cap, as does an empty string on either side.
    if (!(n > 0 && k > 0 && lam > 0)) return E_CAP;
    const double s = n + k;
    const double big_l = -std::log(eps);
    const double fpc = std::max(n / (n + 1.0), k / (k + 1.0));
    const double serfling = std::sqrt((big_l * s) / ((2.0 * n) * k * fpc));
    // Bisection for p_up on [lam, 1]; D(lam || 1) is infinite, so the root lies inside. The upper
    // end is returned: the penalty is never below the root.
    double low = lam, high = 1.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = (low + high) * 0.5;
        if (!(mid > low && mid < high)) break;
        if (k * rel_entropy(lam, mid) >= big_l)
            high = mid;
        else
            low = mid;
    }
    const double chernoff = (high - lam) * (s / n);
    double gamma = std::min(serfling, chernoff);
    if (!std::isfinite(gamma)) return E_CAP;
    if (gamma < 0) gamma = 0.0;
    if (gamma > E_CAP) gamma = E_CAP;
    return gamma;
}

}  // namespace

void check_dark(double dark) {
    check_err("dark", dark, DARK_REASON);
}

void check_shares(const Shares& probs) {
    check_prob("s_0", probs[0]);
    check_prob("s_nu", probs[1]);
    check_prob("s_mu", probs[2]);
    const double sum = (probs[0] + probs[1]) + probs[2];
    if (!(std::fabs(sum - 1.0) <= 1e-9))
        throw Invalid(msg(SHARES_MSG, probs[0], probs[1], probs[2], sum));
}

// ---- asymptotic model ------------------------------------------------------------------------

double pairing_click(double eta_s, double mu, double dark) {
    check_station(eta_s, mu, dark);
    return Station(eta_s, mu, dark).mean;
}

// Of the sixteen joint patterns of a pair, the four with one lit slot per party are Z-pairs;
// the fraction tends to 1/8 of the clicked pairs for weak signals.
std::tuple<double, double> pairing_sift(double eta_s, double mu, double dark) {
    check_station(eta_s, mu, dark);
    const Station st(eta_s, mu, dark);
    const double i = (st.p1 * st.p1 + st.p0 * st.p2) * 2.0;
    if (i > 0 && st.mean > 0) {
        const double r_s = std::min(i / ((16.0 * st.mean) * st.mean), 1.0);
        double e_z = std::min(((2.0 * st.p0) * st.p2) / i, 0.5);
        // Dark counts far below the signal: 2 p0 p2 can underflow where the ratio does not, and a
        // zero would read as error-free pairs. The ratio then takes p2/i first.
        if (e_z < MIN_NORMAL && st.p0 > 0.0 && st.p2 > 0.0)
            e_z = std::min((2.0 * st.p0) * (st.p2 / i), 0.5);
        return {r_s, e_z};
    }
    return {0.0, 0.5};
}

// Fraction of Z-pairs whose lit slots held exactly one photon each. A round with j photons
// clicks with y_j = 2*dark + (1 - (1 - eta_s)^j)*(1 - 2*dark).
double pairing_single(double eta_s, double mu, double dark) {
    check_station(eta_s, mu, dark);
    const Station st(eta_s, mu, dark);
    const double i = (st.p0 * st.p2 + st.p1 * st.p1) * 2.0;
    if (i <= 0) return 0.0;
    const double d = 2.0 * dark;
    const double c = 1.0 - 2.0 * dark;
    const double y0 = d;
    const double y1 = d + eta_s * c;
    const double y2 = d + ((1.0 - eta_s) * eta_s + eta_s) * c;
    const double s = (y0 * y2 + y1 * y1) * 2.0;
    const double single = mu * std::exp(-mu);
    return std::min(((single * single) * s) / i, 1.0);
}

// Labels of one party's pair of rounds: Z when exactly one slot is empty, X when both are lit
// at the same intensity, zero when both are empty, dropped otherwise.
std::tuple<double, double, double, double> pairing_bases(const Shares& probs) {
    check_shares(probs);
    const auto [s0, snu, smu] = probs;
    return {(snu + smu) * (2.0 * s0), smu * smu + snu * snu, s0 * s0, (2.0 * snu) * smu};
}

std::vector<std::pair<double, double>> pairing_ladder(double nu, double mu, const Shares& probs) {
    check_pos("nu", nu);
    check_pos("mu", mu);
    check_shares(probs);
    check_decoy(nu, mu);
    const auto [s0, snu, smu] = probs;
    std::vector<std::pair<double, double>> rungs{
        {0.0, s0 * s0},           {nu, (2.0 * s0) * snu},        {mu, (2.0 * s0) * smu},
        {2.0 * nu, snu * snu},    {nu + mu, (2.0 * snu) * smu},  {2.0 * mu, smu * smu},
    };
    // Stable: coinciding rungs (mu = 2*nu) keep construction order.
    std::stable_sort(rungs.begin(), rungs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return rungs;
}

// Expected pairs per round, [1/(p*q) + 1/p]^-1 with q = 1 - (1 - p)^span. The expm1/log1p
// form keeps the digits that (1 - p)^span loses for span*p << 1.
double pairing_pairs(double p, std::uint64_t span) {
    check_unit("p", p);
    check_span(span);
    const double q = -std::expm1(static_cast<double>(span) * std::log1p(-p));
    if (q > 0) return std::min(1.0 / (1.0 / (p * q) + 1.0 / p), 0.5);
    return 0.0;
}

std::uint64_t pairing_span(double clock, double coherence) {
    check_pos("clock", clock);
    check_pos("coherence", coherence);
    const double x = clock * coherence;
    if (x < 1) throw Invalid(msg(SHORT_MSG, x));
    if (x > SPAN_LIMIT) throw Invalid(msg(LONG_MSG, x, SPAN_LIMIT));
    return static_cast<std::uint64_t>(std::floor(x));
}

std::tuple<double, double> pairing_drift(double clock, std::uint64_t span, double drift,
                                         double misalign) {
    check_pos("clock", clock);
    check_span(span);
    check_nonneg("drift", drift);
    check_err("misalign", misalign);
    double phase = (static_cast<double>(span) * (drift * 0.5)) / clock;
    // span * drift passes the largest double before the phase does (drift = 1e308): divide first.
    if (std::isinf(phase)) phase = static_cast<double>(span) * ((drift * 0.5) / clock);
    // The cosine at the capped phase: a longer window never reports a smaller error. For a
    // small phase and misalignment the product rounds near 1 and the difference keeps only its
    // digits above 1e-16 (phase 1e-9 without misalignment read 0); past ten lost bits it is
    // sin^2(phase/2) + misalign cos(phase), both parts non-negative there.
    const double capped = std::min(phase, PI);
    double e_x = std::min((1.0 - std::cos(capped) * (1.0 - 2.0 * misalign)) * 0.5, 0.5);
    if (e_x < 0x1p-11) {
        const double s = std::sin(capped * 0.5);
        e_x = s * s + misalign * std::cos(capped);
    }
    return {phase, e_x};
}

double pairing_rate(double pairs, double sift, double q11, double e_x, double e_z, double f_ec) {
    check_prob("pairs", pairs);
    check_prob("sift", sift);
    check_prob("q11", q11);
    check_err("e_x", e_x);
    check_err("e_z", e_z);
    check_fec(f_ec);
    if (pairs > 0.5) throw Invalid(msg(PAIRS_MSG, 0.5, pairs));
    return std::max((sift * pairs) * (q11 * (1.0 - h2(e_x)) - h2_leak(f_ec, e_z)), 0.0);
}

// ---- finite key ------------------------------------------------------------------------------

double pairing_eps(double eps_sec) {
    check_eps("eps_sec", eps_sec);
    return eps_sec / EPS_SHARES;
}

namespace {
// sqrt(k b^2 + 2 b x), the width of the two intervals below. Where 2 b x passes the largest double
// (x above about 4e306 at eps = 1e-10; the width itself is near 1e155) it is taken as
// sqrt(2 b) sqrt(x + k b / 2).
double width_root(double k, double b, double x) {
    const double v = (k * b) * b + (b + b) * x;
    return std::isinf(v) ? std::sqrt(b + b) * std::sqrt(x + (k * 0.5) * b) : std::sqrt(v);
}
}  // namespace

// Expected value given an observed count: x - beta/2 - sqrt(2*beta*x + beta^2/4) up to
// x + beta + sqrt(2*beta*x + beta^2), beta = ln(1/eps).
std::tuple<double, double> pairing_expect(double x, double eps) {
    check_nonneg("x", x);
    check_eps("eps", eps);
    const double b = ln_over(1.0, eps);
    const double low = std::max((-0.5 * b + x) - width_root(0.25, b, x), 0.0);
    const double high = width_root(1.0, b, x) + (x + b);
    return {low, high};
}

// Observed count about a known mean: mean - sqrt(2*beta*mean) up to
// mean + beta/2 + sqrt(2*beta*mean + beta^2/4).
std::tuple<double, double> pairing_observe(double mean, double eps) {
    check_nonneg("mean", mean);
    check_eps("eps", eps);
    const double b = ln_over(1.0, eps);
    const double low = std::max(mean - width_root(0.0, b, mean), 0.0);
    const double high = width_root(0.25, b, mean) + (mean + 0.5 * b);
    return {low, high};
}

// One-decoy lower bound on a single-photon yield:
// y >= mu/(mu*nu - nu^2) * [e^nu*q_nu - (nu^2/mu^2)*e^mu*q_mu - ((mu^2 - nu^2)/mu^2)*q_0].
double pairing_yield(double nu, double mu, double q_nu, double q_mu, double q_vac) {
    check_pos("nu", nu);
    check_pos("mu", mu);
    check_prob("q_nu", q_nu);
    check_prob("q_mu", q_mu);
    check_prob("q_vac", q_vac);
    check_decoy(nu, mu);
    const double r = (nu * nu) / (mu * mu);
    double y = ((((q_nu * std::exp(nu)) - q_mu * (std::exp(mu) * r)) - q_vac * (1.0 - r)) * mu) /
               (nu * mu - nu * nu);
    // exp(mu) overflows beyond mu ~ 709.78, and 0*inf or inf - inf then leaves NaN; 0 is always
    // a valid lower bound on a yield, so NaN becomes 0 like any negative estimate.
    if (!(y >= 0)) y = 0.0;
    if (y > 1) y = 1.0;
    return y;
}

// Sampling without replacement: the error rate of n unsampled items exceeds the rate lam seen
// on k sampled items by at most
//   [(1 - 2 lam) A G/(n + k) + sqrt(A^2 G^2/(n + k)^2 + 4 lam (1 - lam) G)]
//     / [2 + 2 A^2 G/(n + k)^2]
// with A = max(n, k), G = ((n + k)/(n k)) ln((n + k)/(2 pi n k lam (1 - lam) eps^2)).
double pairing_gamma(double n, double k, double lam, double eps) {
    check_nonneg("n", n);
    check_nonneg("k", k);
    check_prob("lam", lam);
    check_eps("eps", eps);
    return gamma_core(n, k, lam, eps);
}

double pairing_phase(double s_key, double s_test, double e_test, double eps) {
    check_nonneg("s_key", s_key);
    check_nonneg("s_test", s_test);
    check_err("e_test", e_test);
    check_eps("eps", eps);
    return std::min(e_test + gamma_core(s_key, s_test, e_test, eps), E_CAP);
}

// l = s0 + s11*(1 - h2(phi)) - leak - log2(2/eps_cor) - 2*log2(2/(eps'*eps_hat))
//     - 2*log2(1/(2*eps_PA)), each of eps', eps_hat, eps_PA one share eps_sec/24.
double pairing_length(double s0, double s11, double phi, double n_z, double e_z, double f_ec,
                      double eps_sec, double eps_cor) {
    check_nonneg("s0", s0);
    check_nonneg("s11", s11);
    check_err("phi", phi);
    check_nonneg("n_z", n_z);
    check_err("e_z", e_z);
    check_fec(f_ec);
    check_eps("eps_sec", eps_sec);
    check_eps("eps_cor", eps_cor);
    if (!(s0 + s11 <= n_z)) throw Invalid(msg(LENGTH_MSG, s0 + s11, n_z));
    const double e = eps_sec / EPS_SHARES;
    const double leak = h2_leak(f_ec * n_z, e_z);
    const double penalty =
        2.0 * log2_over(1.0, 2.0 * e) +
        (2.0 * log2_over_sq(2.0, e) + log2_over(2.0, eps_cor));
    return std::floor(std::max(((s0 + s11 * (1.0 - h2(phi))) - leak) - penalty, 0.0));
}

}  // namespace pairing
