// click.cpp: the click module's closed forms (background light, click probabilities, and the
// differential-phase-shift phase error and finite key).
#include "click.hpp"

#include <algorithm>
#include <cmath>

#include "std.hpp"

namespace click {

// ---- background light and click probabilities -------------------------------------------------

namespace {

constexpr const char* kCertain =
    "{} fires the gate with probability 1 and carries no signal: lower the flux, the passband or "
    "the gate";

// The mode count follows Eq. (6) of the Raman-noise analysis: one mode per unit of passband x
// gate on each polarisation the background occupies.
constexpr const char* kPol =
    "pol must be 1 or 2, got {}: pass 2 for an unpolarised background (the mode count "
    "M = passband * gate * pol of Eq. (6) of the Raman-noise analysis counts both polarisations) "
    "or 1 for an occupancy stated on one polarisation; the share reaching one detector is "
    "`split`";

// M = passband * gate * pol, after the test on pol.
double bg_count(std::uint32_t pol, double passband, double gate) {
    if (pol != 1 && pol != 2) throw Invalid(msg(kPol, pol));
    return passband * gate * static_cast<double>(pol);
}

// Refuses a certain click; a NaN probability passes.
double bg_valid(const std::string& label, double p) {
    if (p >= 1.0) throw Invalid(msg(kCertain, label));
    return p;
}

}  // namespace

double bg_floor(double dark, const std::vector<double>& flux, double eta) {
    check_gate("dark", dark);
    check_unit("eta", eta);
    double sum = 0.0;
    for (std::size_t i = 0; i < flux.size(); ++i) {
        check_nonneg(msg("flux[{}]", i), flux[i]);
        sum += flux[i];
    }
    check_finite("the summed flux", sum);
    const double p = fire_prob(-(sum * eta), dark);
    return bg_valid(msg("a flux of {} photons at eta = {}", fmt_exp(sum), eta), p);
}

std::pair<double, double> bg_raman(double occupancy, double passband, double gate,
                                   std::uint32_t pol, double split) {
    check_nonneg("occupancy", occupancy);
    check_pos("passband", passband);
    check_pos("gate", gate);
    check_prob("split", split);
    const double m = bg_count(pol, passband, gate);
    const double flux = split * (occupancy * m);
    if (!std::isfinite(flux))
        throw Invalid(msg("an occupancy of {} over {} modes overflows f64: lower the occupancy, "
                          "passband or gate",
                          fmt_exp(occupancy), fmt_exp(m)));
    return {flux, m};
}

double bg_rayleigh(double photons, double period, double gate, double split) {
    check_nonneg("photons", photons);
    check_pos("period", period);
    check_pos("gate", gate);
    check_prob("split", split);
    if (!(gate <= period))
        throw Invalid(msg("gate {} must not exceed the symbol period {}: a wider gate counts the "
                          "neighbouring slot's photons twice; shorten the gate",
                          gate, period));
    return photons * (gate / period) * split;
}

double bg_thermal(double occupancy, double passband, double gate, std::uint32_t pol,
                  double split, double eta, double dark) {
    check_nonneg("occupancy", occupancy);
    check_pos("passband", passband);
    check_pos("gate", gate);
    check_prob("split", split);
    check_unit("eta", eta);
    check_gate("dark", dark);
    const double m = bg_count(pol, passband, gate);
    // Bose-Einstein statistics over M modes: P(no photon) = (1 + mean per mode)^-M. A weak
    // background: (1 + n)^-M = e^y with y = -M log1p(n), where 1 + n would keep only the digits
    // of n above 1e-16 and the power multiply their loss by M.
    const double n = split * eta * occupancy;
    double p = 1.0 - std::pow(n + 1.0, -m) * (1.0 - dark);
    if (p < 0x1p-10) p = fire_prob(-(m * std::log1p(n)), dark);
    return bg_valid(msg("an occupancy of {} over {} chaotic modes at eta = {}",
                        fmt_exp(occupancy), fmt_exp(m), eta),
                    p);
}

double click_prob(double re, double im, double eta, double dark) {
    check_finite("re", re);
    check_finite("im", im);
    check_unit("eta", eta);
    check_gate("dark", dark);
    return fire_prob(-eta * (im * im + re * re), dark);
}

std::pair<double, double> interfere(double re_now, double im_now, double re_old, double im_old,
                                    double vis) {
    check_finite("re_now", re_now);
    check_finite("im_now", im_now);
    check_finite("re_old", re_old);
    check_finite("im_old", im_old);
    check_prob("vis", vis);
    // Each arm of the interferometer carries half the field.
    const double ar = re_now / 2, ai = im_now / 2, br = re_old / 2, bi = im_old / 2;
    const double u = ((ai * ai + ar * ar) + br * br) + bi * bi;
    const double v = (ai * bi + ar * br) * (2 * vis);
    const double hi = u + v, lo = u - v;
    // |V| <= U, so a finite U keeps the destructive port finite; the constructive port can still
    // reach 2U > max double when U itself is finite, which is the same overflow.
    if (!std::isfinite(u) || !std::isfinite(hi))
        throw Invalid(msg("the flux of ({}, {}) and ({}, {}) overflows f64: |alpha|^2 has no "
                          "representation at these amplitudes, and the destructive port would "
                          "come back inf - inf = NaN",
                          fmt_exp(re_now), fmt_exp(im_now), fmt_exp(re_old), fmt_exp(im_old)));
    return {hi, lo};
}

// ---- differential-phase-shift phase error and finite key ---------------------------------------
// Phys. Rev. Research 5, 023132 (2023), arXiv:2301.09844: block-wise DPS with three-pulse blocks
// and a receiver resolving 0, 1 and 2+ photons.

namespace {

// 3 + sqrt(5), the constant of Theorem 3.
constexpr double kC = 5.23606797749979;
// 27 sqrt(2) of Eq. (48).
constexpr double k27r2 = 38.18376618407357;
// Below this share of b the difference b - a of Kato's coefficients has lost more than ten bits
// and is taken from b^2 - a^2 instead.
constexpr double KATO_GAP_LITERAL = 0x1p-10;

constexpr const char* kThreshold =
    "detector=\"threshold\" is refused: the finite-key DPS bound here is that of \"Finite-key "
    "security analysis of differential-phase-shift quantum key distribution\", Phys. Rev. "
    "Research 5, 023132 (2023), arXiv:2301.09844, written for a photon-number-resolving "
    "receiver, and four pieces are missing for threshold detectors. (1) A round counts as "
    "detected only when exactly one photon arrives across the block's first and second slots; a "
    "threshold pair keeps the two-photon rounds that Theorem 3 prices through q_2 and q_3, which "
    "moves the bound in the insecure direction (the photon-number-resolving detector module "
    "builds the three-outcome measurement, but nothing folds it into a resolved count here). "
    "(2) The protocol is block-wise with three-pulse blocks, while run_clicks simulates the "
    "continuous pulse train of Phys. Rev. Lett. 89, 037902 (2002) with no block boundary to "
    "read n_code and n_samp from. (3) Bob's code/sample coin of probability t does not exist in "
    "the simulation, whose ClickOut carries one QBER and no t. (4) The analysis wants one "
    "symmetric detector pair, while run_clicks accepts eta_d1, dark_d1, dead_d1 and after_d1 "
    "for a second detector that may differ from d0 in efficiency, dark-count rate, dead time and "
    "afterpulsing. For the threshold train use dps_rate (Phys. Rev. A 73, 012344 (2006): asymptotic, "
    "individual attacks). The free-space line-of-sight analysis over threshold detectors (New J. "
    "Phys. 24, 025008 (2022)) is excluded. Otherwise pass detector=\"pnr\" with counts from a "
    "receiver resolving 0, 1 and 2+ photons; dps_counts is the paper's Sec. V forward model.";

// P(X >= a) for X Poisson with mean lam, from the head P(X < a) when the head is small, else
// summed upward from the term p_{a-1}.
double poisson_tail(double lam, double head, double prev, int a) {
    if (head < 0.5) return 1.0 - head;
    double term = prev, tail = 0.0;
    for (int k = a; k < a + 4096; ++k) {
        term *= lam / k;
        tail += term;
        if (k > lam && term <= 1e-19 * tail) break;
    }
    return tail;
}

}  // namespace

std::pair<double, double> dps_kato(double n, double m, double eps) {
    check_pos("n", n);
    check_nonneg("m", m);
    check_eps("eps", eps);
    if (m >= 0.5 * n)
        throw Invalid(msg("m must be < n/2, got m={} n={}: Kato's prediction sits strictly below "
                          "half the trials; clamp it at floor((n - 1)/2) as N_3* does",
                          m, n));
    // Eqs. (48), (49): the coefficients minimising b + a (2m/n - 1) on the curve where Kato's
    // tail exp(-2 (b^2 - a^2) / (1 + 4a/(3 sqrt n))^2) equals eps; Eq. (93) keeps a >= -sqrt(n)/2.
    const double L = std::log(eps);
    const double r = std::sqrt(n);
    const double D = 9 * m * (n - m) - 2 * n * L;
    double a = (k27r2 * (n - 2 * m) * std::sqrt(-n * n * L * D) +
                (-48 * n * r * (L * L) + 216 * r * m * (n - m) * L)) /
               (4 * (9 * n - 8 * L) * D);
    if (!std::isfinite(a)) {
        // n^2 L D passes the largest double (n = 1e102 at m = 0.05): the same expression with
        // numerator and denominator divided by n^3, mu = m/n and D' = D/n^2.
        const double mu = m / n;
        const double d1 = 9 * mu * (1 - mu) - 2 * (L / n);
        a = (k27r2 * (1 - 2 * mu) * std::sqrt(-L * d1) +
             (-48 * (L * L) / n + 216 * mu * (1 - mu) * L) / r) /
            (4 * (9 - 8 * (L / n)) * d1);
    }
    const double floor_a = -r / 2;
    const double as = a > floor_a ? a : floor_a;  // NaN -> the floor
    double b = std::sqrt(18 * (as * as) * n - (24 * as * r + 16 * (as * as) + 9 * n) * L) /
               (3 * std::sqrt(2 * n));
    if (!std::isfinite(b)) {
        // as is of order sqrt(n), so 18 as^2 n overflows first; in t = as/sqrt(n),
        // b = sqrt(n) sqrt(18 t^2 - (24 t + 16 t^2 + 9) L / n) / (3 sqrt 2).
        const double t = as / r;
        b = r * std::sqrt(18 * (t * t) - (24 * t + 16 * (t * t) + 9) * (L / n)) /
            (3 * std::sqrt(2.0));
    }
    return {as, b};
}

std::tuple<double, double, double> dps_source(double mu) {
    check_nonneg("mu", mu);
    // Eq. (51): a block of three pulses of mean mu each carries Poisson(3 mu) photons.
    const double lam = 3 * mu;
    // Every tail of a Poisson law tends to 1 as its mean grows; past mu = 6e307 the mean is inf
    // and lam * e^-lam would be inf * 0.
    if (std::isinf(lam)) return {1.0, 1.0, 1.0};
    const double p0 = std::exp(-lam);
    const double p1 = lam * p0;
    const double p2 = lam * 0.5 * p1;
    return {poisson_tail(lam, p0, p0, 1), poisson_tail(lam, p0 + p1, p1, 2),
            poisson_tail(lam, p0 + p1 + p2, p2, 3)};
}

std::tuple<double, double, double> dps_counts(double n_em, double eta, double mu, double t) {
    check_pos("n_em", n_em);
    check_unit("eta", eta);
    check_nonneg("mu", mu);
    check_eps("t", t);
    // Eq. (52): exactly one photon across the block's two interior slots.
    const double x = 2 * eta * mu;
    // x e^-x -> 0 as x grows; once 2 eta mu overflows the literal form is inf * 0.
    if (std::isinf(x)) return {0.0, 0.0, 0.0};
    double n_det = n_em * x * std::exp(-x);
    // n_em x can overflow although n_em x e^-x <= n_em / e cannot; regroup only then.
    if (!std::isfinite(n_det)) n_det = n_em * (x * std::exp(-x));
    return {n_det, t * n_det, (1 - t) * n_det};
}

double dps_phase(double n_em, double n_code, double n_samp, double e_bit, double q1, double q2,
                 double q3, double t, double eps1, double eps2, bool kato) {
    check_pos("n_em", n_em);
    check_nonneg("n_code", n_code);
    check_nonneg("n_samp", n_samp);
    check_err("e_bit", e_bit);
    check_prob("q1", q1);
    check_prob("q2", q2);
    check_prob("q3", q3);
    check_eps("t", t);
    check_eps("eps1", eps1);
    check_eps("eps2", eps2);
    if (!(q1 >= q2 && q2 >= q3))
        throw Invalid(msg("q1 >= q2 >= q3 is required, got q1={} q2={} q3={}: Eq. (3)'s q_n is "
                          "the probability of n OR MORE photons in a block; take all three from "
                          "dps_source",
                          q1, q2, q3));
    const double n_det = n_code + n_samp;
    if (!(n_det > 0))
        throw Invalid("n_code + n_samp must be > 0: no detected round is no statistics, not a "
                      "zero phase error");
    // Upper bounds at failure probability eps2 on counts of expectation t q_k n_em.
    const double L2 = std::log(eps2);
    const auto upper = [&](double q) {
        const double x = t * q * n_em;
        double r = std::sqrt(L2 * L2 - 8 * x * L2);
        // 8 x |L2| overflows from x near 1e306, where L2^2 is below its last digit.
        if (std::isinf(r)) r = std::sqrt(-L2) * (std::sqrt(x) * 2.8284271247461903);
        return x + (r - L2) / 2;
    };
    const double M1 = upper(q1), M2 = upper(q2), M3 = upper(q3);
    // The products under the roots below pass the largest double before the roots do (at
    // N_det = 1e308, a product s3 (M1 + delta) near 1e385 at n_em = 1e200, or kappa^2 near 1e310
    // at t = 1e-155): there each root is taken factor by factor.
    const double delta = sqrt_product(n_det, 2 * ln_over(1.0, eps1));
    double s3;
    if (kato) {
        // Kato's inequality with the coefficients of Eqs. (48), (49) taken at the clamped
        // prediction; the deviation is applied to the unclamped M_3.
        // Past 2^53 detected rounds N_det - 1 rounds back to N_det and floor((N_det - 1)/2) to
        // N_det/2, which Kato's coefficients refuse; the clamp then takes the largest double
        // below N_det/2. Any m < N_det/2 gives valid coefficients, m only picks the optimum.
        double cap = std::floor((n_det - 1) / 2);
        if (!(cap < 0.5 * n_det)) cap = std::nextafter(0.5 * n_det, 0.0);
        const double m_min = M3 < cap ? M3 : cap;  // NaN -> the floor value
        const double m = m_min > 0 ? m_min : 0.0;
        const auto [a, b] = dps_kato(n_det, m, eps1);
        // b > |a| exactly, but for m far below n_det both grow like sqrt(n_det) while b - a
        // shrinks like 1/sqrt(n_det): at n_det = 1e16 they agree to 13 digits and the gap
        // carries a 0.1 % error, at 1e18 an 80 % one, at 1e20 it rounds to 0 or to a negative
        // multiple of their ulp (understating the phase errors by thousands of rounds), and
        // at 1e300 the negative value makes the square root below NaN.
        // Where more than ten bits are lost (from about n_det = 1e8 on, where the rounding of
        // the literal gap can already understate the bound), the gap is taken from
        // b^2 - a^2 = -L (24 a r + 16 a^2 + 9 n)/(18 n) divided by a + b > 0.
        double gap = b - a;
        if (!(gap > KATO_GAP_LITERAL * b)) {
            const double r = std::sqrt(n_det);
            gap = (-std::log(eps1) / 18) * ((24 * (a / r) + 16 * a * (a / n_det)) + 9) / (a + b);
        }
        s3 = M3 * (1 + 2 * a / std::sqrt(n_det)) + gap * std::sqrt(n_det);
    } else {
        s3 = M3 + delta;  // Azuma's inequality, Eq. (53)
    }
    const double kappa = std::max(kC / (1 - t) + 1, 1 / t + kC + 1);
    const double spread = 2 * n_det * (kappa * kappa) * ln_over(1.0, eps1);
    // t kappa is near 1 for a small t, where kappa alone (1/t) may overflow.
    const double last = std::isinf(spread)
                            ? std::max(t * (kC / (1 - t) + 1), 1 + t * (kC + 1)) * delta
                            : t * std::sqrt(spread);
    // Theorem 3, Eq. (42).
    return kC * sqrt_product(s3, M1 + delta) + (M2 + kC * t * e_bit * n_samp / (1 - t)) + last;
}

double dps_finite(double n_em, double n_code, double n_samp, double e_bit, double q1, double q2,
                  double q3, double t, double eps1, double eps2, double zeta, double zeta_ec,
                  double f_ec, bool kato, const std::string& detector) {
    if (detector == "threshold") throw Refused(kThreshold);
    if (detector != "pnr")
        throw Invalid(msg("detector must be \"pnr\" or \"threshold\", got {}",
                          fmt_quoted(detector)));
    check_fec(f_ec);
    check_pos("zeta", zeta);
    check_pos("zeta_ec", zeta_ec);
    if (!(n_code > 0))
        throw Invalid(msg("n_code must be > 0, got {}: the phase error rate is N_ph^U/n_code; "
                          "keep at least one code round",
                          n_code));
    const double n_ph = dps_phase(n_em, n_code, n_samp, e_bit, q1, q2, q3, t, eps1, eps2, kato);
    const double ratio = n_ph / n_code;
    const double e_ph = ratio < 0.5 ? ratio : 0.5;  // NaN -> 1/2
    // Corollary 1, Eq. (24).
    const double n_ec = h2_leak(f_ec * n_code, e_bit);
    const double l = n_code * (1 - h2(e_ph)) - zeta - n_ec - zeta_ec;
    return l > 0 ? std::floor(l) : 0.0;
}

}  // namespace click
