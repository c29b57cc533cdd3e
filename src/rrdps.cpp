// rrdps.cpp: round-robin differential-phase-shift key distribution.
//
// Closed forms after Sasaki, Tamaki and Koashi, Nature 509, 475 (2014), and Mizutani et al.,
// New J. Phys. 19, 033013 (2017): a packet of l pulses with at most nu_th photons leaks at most
// h2(min(nu_th/(l - 1), 1/2)) bits per sifted bit (Eq. (3.1)); packets with more photons are
// charged in full (Eq. (4.4)) or photon number by photon number (Eq. (4.5)). The receiver model
// is that of Wang et al., Nature Communications 9, 457 (2018), Methods. The finite-key chain
// bounds tagged packets, source faults and phase errors by Chernoff-Kullback-Leibler tails.
#include "rrdps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "gil.hpp"
#include "std.hpp"

namespace {

constexpr const char* TRAIN_SHORT_MSG =
    "l must be at least 2 pulses, got {}: Bob reads the phase difference of a PAIR drawn from "
    "the packet, and a packet of one pulse holds none";
constexpr const char* TRAIN_LONG_MSG =
    "l must not exceed {} pulses, got {}: the variable-delay interferometer has to switch among "
    "l - 1 delays per packet";
constexpr const char* SIFT_MSG =
    "the sifted rate came out {}, which is not a probability: this receiver model linearises the "
    "dark-count term, so a packet that long at that dark rate has left the model's domain. "
    "Shorten l or lower dark";
constexpr const char* P_TWO_MSG =
    "p_two must be in (0, 1), got {}: it is the least probability that a packet carrying two or "
    "more photons produces a double click, and the passive four-interferometer receiver of the "
    "reference experiment (Nature Communications 9, 457 (2018)) gives {}";
constexpr const char* SIFT_EM_MSG =
    "n_sift must not exceed n_em (got {} > {}): a packet yields at most one sifted bit";

// The double-click probability of a packet with two or more photons at the passive receiver of
// four interferometers (Nature Communications 9, 457 (2018)).
constexpr double P_TWO_PASSIVE = 0.125;
constexpr double SQRT2 = 1.4142135623730951;

// The Poisson weights P_k of mean lambda, walked k = 0, 1, 2, ... While P_0 = exp(-lambda) is a
// normal double they come from the recurrence P_k = (lambda/k) * P_{k-1}. Past lambda of about
// 708 P_0 is subnormal or 0 and the recurrence would carry its lost digits into every later
// term (from lambda of about 745 every term reads 0 and the tail 1), so each weight is formed
// directly from ln P_k = -lambda + k ln lambda - ln k! in the form of C. Loader, "Fast and
// accurate computation of binomial probabilities" (2000): P_k = exp(-stirlerr(k) -
// bd0(k, lambda)) / sqrt(2 pi k), where bd0(k, lambda) = k ln(k/lambda) + lambda - k is summed
// as a series near the mode; the result is good to a few ulps.
class Poisson {
public:
    explicit Poisson(double lambda)
        : lambda_(lambda), p0_(std::exp(-lambda)),
          logspace_(!(p0_ >= std::numeric_limits<double>::min())) {}

    double first() const { return p0_; }
    bool logspace() const { return logspace_; }

    // P_k, given P_{k-1} = prev.
    double next(double prev, std::uint64_t k) const {
        if (!logspace_) return (lambda_ / static_cast<double>(k)) * prev;
        return weight(static_cast<double>(k));
    }

    // In log space every weight below k = lambda - 40 sqrt(lambda) is below
    // exp(-800) < 5e-324 (the Chernoff bound exp(-t^2/(2 lambda)) on the whole lower tail), so
    // it reads 0; a walk may start there. The recurrence starts at 1.
    std::uint64_t start(std::uint64_t end) const {
        if (!logspace_) return 1;
        const double k = std::floor(lambda_ - 40.0 * std::sqrt(lambda_));
        if (!(k < static_cast<double>(end))) return end;
        return k > 1 ? static_cast<std::uint64_t>(k) : 1;
    }

    // Past the mode a zero weight is followed by zeros only.
    bool spent(double p, std::uint64_t k) const {
        return p == 0 && (!logspace_ || static_cast<double>(k) >= lambda_);
    }

private:
    double weight(double k) const {
        if (!std::isfinite(lambda_)) return 0.0;
        return std::exp(-stirlerr(k) - bd0(k)) / std::sqrt(TAU * k);
    }

    // ln k! - ((k + 1/2) ln k - k + ln sqrt(2 pi)).
    static double stirlerr(double k) {
        if (k <= 15) return (std::lgamma(k + 1.0) - (k + 0.5) * std::log(k)) + k - LN_SQRT_2PI;
        const double kk = k * k;
        constexpr double S0 = 1.0 / 12, S1 = 1.0 / 360, S2 = 1.0 / 1260, S3 = 1.0 / 1680,
                         S4 = 1.0 / 1188;
        if (k > 500) return (S0 - S1 / kk) / k;
        if (k > 80) return (S0 - (S1 - S2 / kk) / kk) / k;
        if (k > 35) return (S0 - (S1 - (S2 - S3 / kk) / kk) / kk) / k;
        return (S0 - (S1 - (S2 - (S3 - S4 / kk) / kk) / kk) / kk) / k;
    }

    // k ln(k/lambda) + lambda - k without cancellation near k = lambda.
    double bd0(double k) const {
        const double d = k - lambda_;
        if (std::fabs(d) < 0.1 * (k + lambda_)) {
            double v = d / (k + lambda_);
            double s = d * v;
            double ej = 2.0 * k * v;
            v = v * v;
            for (int j = 1; j < 1000; ++j) {
                ej *= v;
                const double s1 = s + ej / static_cast<double>(2 * j + 1);
                if (s1 == s) return s1;
                s = s1;
            }
            return s;
        }
        return k * std::log(k / lambda_) + lambda_ - k;
    }

    static constexpr double LN_SQRT_2PI = 0.9189385332046728;

    double lambda_;
    double p0_;
    bool logspace_;
};

// Poisson head S_nu = P_0 + ... + P_nu of mean lambda. Once a term past the mode is 0 every later
// term is 0 too, so the walk stops there: the sum is unchanged, a huge nu_th does not loop for
// ever, and an overflowed lambda (every weight 0) reads an empty head instead of the NaN of
// inf * 0.
double poisson_head(double lambda, std::uint64_t nu, double* last = nullptr) {
    const Poisson w(lambda);
    double p = w.first();
    double s = p;
    if (last) *last = p;
    if (nu == 0) return s;
    // About 80 sqrt(lambda) terms around the mode are nonzero: billions for a large mean, so a
    // raised signal stops the walk between terms.
    gil::Pace pace;
    for (std::uint64_t k = w.start(nu); k <= nu; ++k) {
        pace.tick(1);
        if (w.spent(p, k - 1)) break;
        p = w.next(p, k);
        s = s + p;
        if (k == nu) break;  // nu = 2^64 - 1 would wrap
    }
    if (last) *last = p;  // P_nu, or 0 where the walk stopped at a spent term
    return s;
}

double tail_of(double s) { return std::min(std::max(1.0 - std::min(s, 1.0), 0.0), 1.0); }

// Below this tail 1 - (summed head) has lost more than ten bits.
constexpr double TAIL_LITERAL = 0x1p-10;

// P_first + P_{first + 1} + ..., given prev = P_{first - 1}, summed upward past the mode until a
// term no longer moves the sum (2^-64 of it) or is 0.
double tail_from(const Poisson& w, double lambda, double prev, std::uint64_t first) {
    double p = prev, tail = 0.0;
    gil::Pace pace;  // as in poisson_head
    for (std::uint64_t k = first;; ++k) {
        pace.tick(1);
        p = w.next(p, k);
        tail = tail + p;
        const bool past = static_cast<double>(k) >= lambda;
        if (past && (p == 0 || p <= 0x1p-64 * tail)) break;
        if (k == std::numeric_limits<std::uint64_t>::max()) break;
    }
    return tail;
}

// P(X > nu): 1 - (summed head) while that keeps ten bits. Below, the difference keeps only the
// head's rounding, about 1e-16 (a tail of 1e-20 read 0, of 4e-14 3e-3 off either way), and the
// tail is summed upward from P_(nu + 1) instead.
double poisson_above(double lambda, std::uint64_t nu) {
    double last = 0.0;
    const double lit = tail_of(poisson_head(lambda, nu, &last));
    if (!(lit < TAIL_LITERAL) || nu == std::numeric_limits<std::uint64_t>::max()) return lit;
    if (last == 0 && static_cast<double>(nu) >= lambda) return 0.0;
    return tail_from(Poisson(lambda), lambda, last, nu + 1);
}

// x^n for a whole exponent by binary powering (square and multiply from the low bit).
double powi(double x, std::uint64_t n) {
    double r = 1.0;
    for (;;) {
        if (n & 1) r *= x;
        n /= 2;
        if (n == 0) break;
        x *= x;
    }
    return r;
}

double lambda_of(std::uint64_t l, double mu) { return mu * static_cast<double>(l); }

// ceil((l - 1)/2) in integers.
std::uint64_t half_up(std::uint64_t l) { return (l - 1) - (l - 1) / 2; }

double leak_of(std::uint64_t l, std::uint64_t nu) {
    return h2(std::min(static_cast<double>(nu) / static_cast<double>(l - 1), 0.5));
}

void check_receiver(double mu, double eta, double dark, double e_mis) {
    check_pos("mu", mu);
    check_unit("eta", eta);
    check_gate("dark", dark);
    check_err("e_mis", e_mis);
}

}  // namespace

namespace rrdps {

void check_train(std::uint64_t l) {
    if (l < 2) throw Invalid(msg(TRAIN_SHORT_MSG, l));
    if (l > TRAIN_MAX) throw Invalid(msg(TRAIN_LONG_MSG, TRAIN_MAX, l));
}

std::vector<double> binomial(std::uint64_t n, double p) {
    if (n >= std::vector<double>().max_size()) fatal(msg("binomial of {} trials", n));
    std::vector<double> v(static_cast<std::size_t>(n) + 1, 0.0);
    if (!(p > 0)) {
        v[0] = 1.0;
    } else if (p >= 1) {
        v[n] = 1.0;
    } else {
        const double lp = std::log(p);
        const double lq = std::log(1.0 - p);
        double g = 0.0;  // ln C(n, c), accumulated
        for (std::uint64_t c = 0; c <= n; ++c) {
            if (c >= 1) g = g + std::log(static_cast<double>(n + 1 - c) / static_cast<double>(c));
            v[c] = std::exp((static_cast<double>(c) * lp + g) + static_cast<double>(n - c) * lq);
        }
    }
    return v;
}

}  // namespace rrdps

using rrdps::check_train;

// ---- closed forms and receiver model ---------------------------------------------------------

double rrdps_src(std::uint64_t l, double mu, std::uint64_t nu_th) {
    check_train(l);
    check_nonneg("mu", mu);
    return poisson_above(lambda_of(l, mu), nu_th);
}

double rrdps_leak(std::uint64_t l, std::uint64_t nu_th) {
    check_train(l);
    return leak_of(l, nu_th);
}

double rrdps_tag(double q, double e_src, double leak) {
    check_prob("q", q);
    check_prob("e_src", e_src);
    check_prob("leak", leak);
    if (q > 0 && e_src < q) return std::min(((q - e_src) * leak + e_src) / q, 1.0);
    return 1.0;
}

double rrdps_gllp(double q, std::uint64_t l, double mu, std::uint64_t nu_th) {
    check_prob("q", q);
    check_nonneg("mu", mu);
    check_train(l);
    const double lambda = lambda_of(l, mu);
    const double e_src = poisson_above(lambda, nu_th);
    if (q == 0) return 1.0;
    if (e_src >= q) return 1.0;
    const double a = static_cast<double>(l - 1);
    // Photon numbers from K on leak a whole bit; K = max(ceil((l - 1)/2), nu_th + 1), saturating.
    const std::uint64_t above = nu_th == std::numeric_limits<std::uint64_t>::max() ? nu_th
                                                                                  : nu_th + 1;
    const std::uint64_t k_all = std::max(half_up(l), above);
    const Poisson w(lambda);
    double p = w.first();
    double m = p;    // P_0 + ... + P_{K-1}
    double e = 0.0;  // sum over nu_th < k < K of h2(k/A) P_k
    gil::Pace pace;  // as in poisson_head
    for (std::uint64_t k = w.start(k_all); k < k_all; ++k) {
        pace.tick(1);
        if (w.spent(p, k - 1)) break;  // every later term is 0 too
        p = w.next(p, k);
        m = m + p;
        if (k > nu_th) e = e + h2(std::min(static_cast<double>(k) / a, 0.5)) * p;
    }
    // P(X >= K) as in poisson_above: 1 - m, or summed upward from P_K where that has lost ten
    // bits.
    double above_k = std::max(1.0 - m, 0.0);
    if (above_k < TAIL_LITERAL && !(p == 0 && static_cast<double>(k_all) > lambda))
        above_k = tail_from(w, lambda, p, k_all);
    const double t = above_k + e;
    const double leak = h2(std::min(static_cast<double>(nu_th) / a, 0.5));
    return std::min((t + (q - e_src) * leak) / q, 1.0);
}

double rrdps_phase(double q, std::uint64_t l, double mu, std::uint64_t nu_th) {
    check_prob("q", q);
    check_train(l);
    check_nonneg("mu", mu);
    const double e_src = poisson_above(lambda_of(l, mu), nu_th);
    if (q == 0 || q <= e_src) return 0.5;
    const double r = e_src / q;
    const double a = std::min(static_cast<double>(nu_th) / static_cast<double>(l - 1), 1.0);
    return std::min((1.0 - r) * a + r, 0.5);
}

double rrdps_rate(double q, double e_bit, double cost, double f_ec, std::uint64_t l) {
    check_prob("q", q);
    check_err("e_bit", e_bit);
    check_prob("cost", cost);
    check_fec(f_ec);
    check_train(l);
    const double r = q * ((1.0 - h2_leak(f_ec, e_bit)) - cost) / static_cast<double>(l);
    return r > 0 ? r : 0.0;  // +0 also when q = 0 meets a negative bracket
}

std::tuple<double, double> rrdps_counts(std::uint64_t l, double mu, double eta, double dark,
                                        double e_mis) {
    check_train(l);
    check_receiver(mu, eta, dark, e_mis);
    const double a = eta * mu;
    const double w_err = e_mis * a + dark;
    const double w_all = 2.0 * dark + a;
    double a_err = 0.0;
    double a_all = 0.0;
    for (std::uint64_t k = l - 1; k >= 1; --k) {
        const double kd = static_cast<double>(k);
        const double t = std::exp(-kd * a) * powi(1.0 - dark, 2 * k - 1) * kd;
        a_err += t * w_err;
        a_all += t * w_all;
    }
    const double q = a_all / static_cast<double>(l - 1);
    if (!(std::isfinite(q) && q >= 0 && q <= 1)) throw Invalid(msg(SIFT_MSG, q));
    const double e_bit = a_all > 0 ? a_err / a_all : 0.0;
    return {q, e_bit};
}

std::tuple<std::uint64_t, std::uint64_t, double> rrdps_optimum(std::uint64_t l_max, double mu,
                                                               double eta, double dark,
                                                               double e_mis, double f_ec) {
    check_train(l_max);
    check_receiver(mu, eta, dark, e_mis);
    check_fec(f_ec);
    std::tuple<std::uint64_t, std::uint64_t, double> best{0, 0, 0.0};
    gil::Pace pace;  // a raised signal stops the scan between lengths
    for (std::uint64_t l = 2; l <= l_max; ++l) {
        pace.tick(2 * l);
        const auto [q, e_bit] = rrdps_counts(l, mu, eta, dark, e_mis);
        if (!(q > 0)) continue;
        const double d = 1.0 - h2_leak(f_ec, e_bit);
        if (d <= 0) continue;
        const double lambda = lambda_of(l, mu);
        const double ld = static_cast<double>(l);
        const double span = static_cast<double>(l - 1);
        const Poisson w(lambda);
        double p = w.first();
        double s = p;
        const std::uint64_t nu_top = ((l - 1) % 2) + (l - 1) / 2;
        for (std::uint64_t nu = 1; nu <= nu_top; ++nu) {
            p = w.next(p, nu);
            s = s + p;
            const double e_src = std::min(std::max(1.0 - s, 0.0), 1.0);
            if (e_src >= q) continue;
            const double cost =
                ((q - e_src) * h2(std::min(static_cast<double>(nu) / span, 0.5)) + e_src) / q;
            const double rate = (d - cost) * q / ld;
            if (rate > std::get<2>(best)) best = {l, nu, rate};
        }
    }
    return best;
}

double rrdps_tolerance(double cost, double f_ec) {
    check_prob("cost", cost);
    check_fec(f_ec);
    const double c = (1.0 - cost) / f_ec;
    if (c <= 0) return 0.0;
    if (c >= 1) return 0.5;
    // 100 halvings resolve the root to 4e-31 absolutely; an f_ec above about 1e29 puts it below
    // that, and the bisection goes on until the bracket is relatively narrow.
    const auto below = [&](double mid) { return c > h2(mid); };
    return narrow_bracket(bisect_bracket(0.0, 0.5, 100, below), below).mid();
}

// ---- finite key --------------------------------------------------------------------------------

double rrdps_above(double n, double p, double eps) {
    check_nonneg("n", n);
    check_prob("p", p);
    check_eps("eps", eps);
    const double big_l = log2_over(1.0, eps);
    if (!(n > 0)) return 0.0;
    if (p >= 1) return n;
    if (big_l > std::log2(1.0 / p) * n) return n;  // even p^n exceeds eps
    // The bracket starts at p: the bound holds above the mean only.
    const double x = bisect_chernoff(n, p, big_l, p);
    return std::min(std::ceil(x * n), n);
}

double rrdps_tagged(double n_double, double p_two, double eps) {
    check_nonneg("n_double", n_double);
    check_eps("eps", eps);
    if (!(p_two > 0 && p_two < 1)) throw Invalid(msg(P_TWO_MSG, p_two, P_TWO_PASSIVE));
    const double big_l = log2_over(1.0, eps);
    const double r0 = n_double / p_two;
    // 1 - p_two keeps few digits of a small p_two, and below 2^-54 it rounds to 1: g = 0 seeded
    // the search at L/0 = inf, and D, whose literal second term then errs by up to 2^-51, came out
    // negative at the ratios the search reads (D(5e-18 || 1e-17) < 0). Below 2^-26 both are taken
    // through log1p, and D is lowered by a bound on its rounding (x/p_two, the quotient and the
    // two terms, which cancel near x = p_two, each a few ulps) so that m stays on the high side.
    // The literal forms stay above 2^-26.
    const bool small = p_two < 0x1p-26;
    const double g = small ? -std::log1p(-p_two) / LN2 : std::log2(1.0 / (1.0 - p_two));
    auto tail = [&](double m) {
        const double x = n_double / m;
        if (!small) return m * rel_entropy2(x, p_two);
        const double first = x > 0 ? x * std::log2(x / p_two) : 0.0;
        const double second = (1.0 - x) * (std::log1p((p_two - x) / (1.0 - p_two)) / LN2);
        const double slack = 0x1p-50 * (x + std::fabs(first) + std::fabs(second));
        return m * ((first + second) - slack);
    };
    double high = std::max(r0, big_l / g);
    high = std::max(high, 1.0);
    // m * D(n_double/m || p_two) tends to m * g as m grows, so the doubling ends.
    while (big_l > tail(high)) high = 2.0 * high;
    double low = r0;
    for (int i = 0; i < 200; ++i) {
        const double mid = (low + high) * 0.5;
        if (mid <= r0)
            low = mid;
        else if (big_l > tail(mid))
            low = mid;
        else
            high = mid;
    }
    return std::ceil(high);
}

std::tuple<double, double, double, double, double> rrdps_split(double d) {
    check_eps("d", d);
    // s_x is the literal log2(1/(d^2/24)) until 1/(d^2/24) overflows (d below 3.7e-154), and
    // log2 24 - 2 log2 d beyond, where it is still about a thousand bits.
    double s_x = std::log2(1.0 / (d * d / 24.0));
    if (std::isinf(s_x)) s_x = log2_over_sq(24.0, d);
    return {d, d * d / 24.0, d * d / 24.0, s_x, log2_over(2.0, d)};
}

double rrdps_secpar(double eps1, double eps2, double eps3, double s_x, double s_z) {
    check_eps("eps1", eps1);
    check_eps("eps2", eps2);
    check_eps("eps3", eps3);
    check_nonneg("s_x", s_x);
    check_nonneg("s_z", s_z);
    const double eta_z = std::exp2(-s_z);
    const double eta_x = std::exp2(-s_x);
    double v = std::sqrt(eta_x + (eps2 + eps3)) * SQRT2 + eta_z;
    // Below the normal range the sum under the root keeps few digits and 2^-s_x underflows: there
    // the sum is formed scaled by 2^600 and the root scaled back by 2^-300 (exact scalings).
    if (eta_x + (eps2 + eps3) < std::numeric_limits<double>::min()) {
        const double scaled = std::exp2(600.0 - s_x) + (eps2 * 0x1p600 + eps3 * 0x1p600);
        const double alt = std::sqrt(scaled) * 0x1p-300 * SQRT2 + eta_z;
        if (alt > v) v = alt;
    }
    return std::max(eps1, v);
}

double rrdps_length(double n_sift, double tagged, double faults, double phase, double e_bit,
                    double f_ec, double s_x, double s_z) {
    check_nonneg("n_sift", n_sift);
    check_nonneg("tagged", tagged);
    check_nonneg("faults", faults);
    check_nonneg("phase", phase);
    check_err("e_bit", e_bit);
    check_fec(f_ec);
    check_nonneg("s_x", s_x);
    check_nonneg("s_z", s_z);
    const double u = n_sift - tagged;
    if (!(u > 0)) return 0.0;
    const double e_ph = std::min((faults + phase) / u, 0.5);
    // Privacy amplification on the untagged bits, error correction on all sifted bits.
    const double w = u * (1.0 - h2(e_ph)) - h2_leak(n_sift * f_ec, e_bit) - s_x - s_z;
    return w > 0 ? std::floor(w) : 0.0;
}

std::tuple<double, double, double, double, double> rrdps_finite(double n_em, double n_sift,
                                                                double n_double, std::uint64_t l,
                                                                double mu, std::uint64_t nu_th,
                                                                double e_bit, double f_ec,
                                                                double d, double p_two) {
    check_nonneg("n_em", n_em);
    check_nonneg("n_sift", n_sift);
    check_nonneg("n_double", n_double);
    check_err("e_bit", e_bit);
    check_fec(f_ec);
    check_eps("d", d);
    if (n_sift > n_em) throw Invalid(msg(SIFT_EM_MSG, n_sift, n_em));
    const auto [eps1, eps2, eps3, s_x, s_z] = rrdps_split(d);
    const double e_src = rrdps_src(l, mu, nu_th);
    const double tagged = rrdps_tagged(n_double, p_two, eps1);
    const double faults = rrdps_above(n_em, e_src, eps2);
    // The phase-error tail runs over the sifted bits that are neither tagged nor faults.
    const double rest = std::max(n_sift - tagged - faults, 0.0);
    const double rate =
        std::min(static_cast<double>(nu_th) / static_cast<double>(l - 1), 1.0);
    const double phase = rrdps_above(rest, rate, eps3);
    const double length = rrdps_length(n_sift, tagged, faults, phase, e_bit, f_ec, s_x, s_z);
    const double secpar = rrdps_secpar(eps1, eps2, eps3, s_x, s_z);
    return {length, secpar, tagged, faults, phase};
}
