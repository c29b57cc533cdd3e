// discrete.cpp: BB84 and polarisation closed forms.
#include "discrete.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "decoy.hpp"
#include "std.hpp"

namespace {

// Every estimator of the BB84 finite-key chain is taken at eps_sec/21 (Phys. Rev. A 89, 022307
// (2014)); 441 = 21^2 in the phase bound.
constexpr double SPLIT = 21.0;

}  // namespace

namespace discrete {

// ---- BB84 ------------------------------------------------------------------------------------

double bb84_eps(double eps_sec) {
    check_eps("eps_sec", eps_sec);
    return eps_sec / SPLIT;
}

// The GLLP rate with decoy-state single-photon terms of Phys. Rev. Lett. 94, 230504 (2005).
double bb84_rate(double q_sift, double q_mu, double e_mu, double q1, double e1, double f_ec) {
    check_unit("q_sift", q_sift);
    check_prob("q_mu", q_mu);
    check_err("e_mu", e_mu);
    check_prob("q1", q1);
    check_err("e1", e1);
    check_fec(f_ec);
    check_gains(q1, q_mu);
    return std::max(0.0, q_sift * (q1 * (1 - h2(e1)) - h2_leak(q_mu * f_ec, e_mu)));
}

// Phase-error rate of the key basis by sampling without replacement, Eq. (5) of
// Phys. Rev. A 89, 022307 (2014). That equation passes through a Taylor step and is not a strict
// bound (arXiv:2502.10340v3); it is kept as published.
double bb84_phase(double v1, double s1_test, double s1_key, double eps_sec) {
    check_nonneg("v1", v1);
    check_nonneg("s1_test", s1_test);
    check_nonneg("s1_key", s1_key);
    check_eps("eps_sec", eps_sec);
    if (s1_test <= 0 || s1_key <= 0) return 0.5;
    const double b = v1 / s1_test;
    if (b <= 0) return 0.0;
    if (b >= 1) return 0.5;
    const double g = (s1_test + s1_key) * (1 - b) * b / (s1_test * s1_key * std::numbers::ln2) *
                     std::log2((s1_test + s1_key) / ((1 - b) * s1_test * s1_key * b) * 441 /
                               (eps_sec * eps_sec));
    double root = g > 0 ? std::sqrt(g) : 0.0;
    // The products s1_test * s1_key and eps_sec^2 overflow or underflow at large counts and tiny
    // eps_sec; the plain g is then 0 or NaN (and the bound fell to b) while the sampling term
    // (1/s1_test + 1/s1_key) b (1 - b) ... is still large when one count is small. There sqrt(g)
    // is formed from logarithms and square roots of the factors, none of which leaves the range.
    const double prod = s1_test * s1_key;
    const double den = (1 - b) * prod * b;
    const double e2 = eps_sec * eps_sec;
    if (std::isnan(g) || !(std::isnormal(prod) && std::isnormal(den) && std::isnormal(e2) &&
                           std::isfinite(s1_test + s1_key))) {
        const double lo = std::min(s1_test, s1_key);
        const double r = lo / std::max(s1_test, s1_key);
        const double log_arg = (std::log2(441.0) - 2.0 * std::log2(eps_sec)) - std::log2(lo) +
                               std::log1p(r) / std::numbers::ln2 - std::log2(b) -
                               std::log1p(-b) / std::numbers::ln2;
        root = log_arg > 0 ? std::sqrt(1.0 + r) / std::sqrt(lo) * std::sqrt(b) *
                                 std::sqrt((1 - b) / std::numbers::ln2) * std::sqrt(log_arg)
                           : 0.0;
    }
    const double phi = b + root;
    // Capped at 1/2 so that a worse channel never reads as a longer key.
    return std::min(0.5, phi);
}

// Eq. (1) of Phys. Rev. A 89, 022307 (2014).
double bb84_length(double s0, double s1, double phi, double n_key, double e_key, double f_ec,
                   double eps_sec, double eps_cor) {
    check_nonneg("s0", s0);
    check_nonneg("s1", s1);
    check_err("phi", phi);
    check_nonneg("n_key", n_key);
    check_err("e_key", e_key);
    check_fec(f_ec);
    check_eps("eps_sec", eps_sec);
    check_eps("eps_cor", eps_cor);
    if (s0 + s1 > n_key)
        throw Invalid(msg("s0 + s1 must not exceed n_key (got {} > {}): the vacuum and "
                          "single-photon detections are part of the sifted count they were "
                          "estimated from",
                          s0 + s1, n_key));
    const double leak = h2_leak(f_ec * n_key, e_key);
    // s0 enters at full weight; the 6 is two times the three terms of the paper's Eq. (B3).
    const double l = s0 + s1 * (1 - h2(phi)) - leak - 6 * log2_over(SPLIT, eps_sec) -
                     log2_over(2, eps_cor);
    // A NaN bracket (an overflowing leak times h2 = 0) yields no key rather than NaN.
    return l > 0 ? std::floor(l) : 0.0;
}

// ---- polarisation -------------------------------------------------------------------------------

double pol_contrast(double sigma, double dgd, double width) {
    check_nonneg("sigma", sigma);
    check_nonneg("dgd", dgd);
    check_nonneg("width", width);
    double x = -2 * (sigma * sigma);
    if (width > 0) {
        const double r = dgd / width;
        x = x - (r * r) / 8;
    } else if (dgd > 0) {
        throw Invalid(msg("a differential group delay of {} s needs a pulse width to be compared "
                          "against: pass width > 0 or dgd = 0",
                          dgd));
    }
    return std::exp(x);
}

double pol_walk(double rate, double interval) {
    check_nonneg("rate", rate);
    check_nonneg("interval", interval);
    const double x = 2 * (rate * rate) * interval;
    // No drift time or no drift: exactly 1. A NaN x comes only from an overflowing rate^2 times a
    // zero interval, which is no drift time either.
    if (!(x > 0)) return 1.0;
    // photon_prob: for a slow drift the literal 1 - e^-x read 0 or above 1 (1.39 at x = 8e-17).
    return photon_prob(x) / x;
}

double pol_error(double misalign, double contrast) {
    check_err("misalign", misalign);
    check_prob("contrast", contrast);
    if (contrast >= 1) return misalign;
    // With a small misalignment and a contrast near 1 the product rounds near 1 and the
    // difference keeps only its digits above 1e-16 (misalign = 1e-9 at contrast 1 - 1e-12 read
    // 2.7e-8 high, 1e-12 at 1 - 1e-9 4.4e-8 low). Past ten lost bits it is
    // (1 - contrast) + 2 misalign contrast, both parts exact or rounded once.
    const double e = (1 - (1 - 2 * misalign) * contrast) / 2;
    if (e >= 0x1p-11) return e;
    return ((1 - contrast) + 2 * misalign * contrast) / 2;
}

}  // namespace discrete
