// keyrate.hpp: key rates of continuous-variable links with Gaussian-modulated coherent states,
// asymptotic and finite-size against Gaussian collective attacks, the general-attack key length
// of the de Finetti-type reduction, the two-sided z-score of parameter estimation, and a
// differential-phase-shift rate against general individual attacks.
//
// Units: variances and noises in shot-noise units (vacuum variance 1), excess noise referred to
// the channel input; rates in bits per symbol (bits per pulse for dps_rate); lengths in bits.
// Everything is a closed form; nothing is kept between calls. Plain C++, no Python.
#pragma once

#include <optional>

namespace keyrate {

// Alice-Bob mutual information, Holevo bound on Eve's information, and the key beta*i_ab - chi.
struct Rate {
    double i_ab;
    double chi;
    double key;
};

// The pessimistic channel a block of disclosed symbols certifies: amplitude transmittance and
// excess noise referred to the channel input.
struct Bounds {
    double t_lo;
    double xi_hi;
};

// The finite-size record: honest i_ab, the Holevo bound at the pessimistic channel, the key, the
// pessimistic power transmittance and excess noise, and the finite-size penalty.
struct Finite {
    double i_ab;
    double chi_worst;
    double key;
    double t_min;
    double xi_max;
    double delta;
};

// The general-attack key length: clamped and raw lengths in bits, the photon-number cutoff K,
// the collective-attack budget and the bits the reduction costs.
struct General {
    double length;
    double raw;
    double cutoff;
    double eps_coll;
    double toll;
};

// Validates a link point (va, t, xi, eta, vel, beta); throws Invalid at the first failure.
void check_point(double va, double t, double xi, double eta, double vel, double beta);

// The asymptotic rate at a link point, with no validation of its own; never throws. An
// unphysical or overflowing point gives (i_ab, or 0 when it is not finite, +inf, -inf).
Rate cv_core(bool hom, bool trusted, double va, double t, double xi, double eta, double vel,
             double beta);

// Two-sided z-score Phi^-1(1 - eps/2) by a rational approximation, eps in (0, 1) unchecked.
double z_score(double eps);

// Validates, then the pessimistic channel from an estimated amplitude transmittance t_hat, an
// estimated channel-output variance sigma2_hat (SNU, vacuum included) from m scalar pairs, at
// modulation va and confidence eps.
Bounds cv_bounds(double t_hat, double sigma2_hat, double m, double va, double eps);

// Validates, then the finite-size record; its key is not clamped.
Finite finite_core(bool hom, bool trusted, double va, double t, double xi, double eta, double vel,
                   double beta, double n_total, double pe_fraction, double eps_pe,
                   double eps_smooth, double eps_pa);

// finite_core with the key clamped at 0 (a NaN key becomes 0).
Finite cv_finite(bool hom, bool trusted, double va, double t, double xi, double eta, double vel,
                 double beta, double n_total, double pe_fraction, double eps_pe,
                 double eps_smooth, double eps_pa);

// The photon-number cutoff K of a collective budget eps for n symbols, an energy test on k_test
// symbols and thresholds d_a, d_b; +inf when the test is too short for that budget.
double cutoff_of(double eps, double n, double k_test, double d_a, double d_b);

// The largest collective budget eps_coll whose cutoff K keeps K^4*eps_coll/50 within
// eps_target, as (eps_coll, K); nothing when the search fails. No validation of its own.
struct Budget {
    double eps_coll;
    double cutoff;
};
std::optional<Budget> collective_eps(double n, double k_test, double d_a, double d_b,
                                     double eps_target);

// The general-attack key length of the heterodyne protocol; validates, refuses hom = true.
General cv_general(double va, double t, double xi, double eta, double vel, double beta, bool hom,
                   bool trusted, double n_total, double pe_fraction, double eps_target,
                   double k_test, double d_a, double d_b);

// ---- entry points: validate, then compute (bound as cv_rate, z_pe, dps_rate) ----------------

// check_point, then cv_core; the key is not clamped.
Rate cv_rate(double va, double t, double xi, double eta, double vel, double beta, bool hom,
             bool trusted);

// Validates eps in (0, 1), then z_score(eps).
double z_pe(double eps);

// Differential-phase-shift rate per pulse against general individual attacks, clamped at 0.
double dps_rate(double p_click, double qber, double mu, double f_ec);

}  // namespace keyrate
