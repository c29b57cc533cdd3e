// cow.hpp: the coherent-one-way protocols. The four-sequence protocol (COW'): the closed-form
// phase-error bound, its analytic finite-key chain, the honest-channel model and the certified
// phase-error programme solved by the linear-matrix-inequality solver of sdp.hpp. The
// three-sequence protocol: its closed forms (rate, ceiling, monitoring line, data line). Plain
// C++, no Python.
//
// A gain record is two sequences q0, q1 of four click probabilities each, at the monitoring
// detectors D_M0 (constructive port) and D_M1 (destructive port), for the sequences |0>|0>,
// |a>|a>, |0>|a>, |a>|0> in that order: positions 0 and 1 are the decoys, 2 and 3 the bits.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

namespace cow {

// Both lengths 4, every entry a probability, q0[i] + q1[i] <= 1 per sequence.
void check_record(std::span<const double> q0, std::span<const double> q1);

// Closed-form phase-error bound of Opt. Express 30, 23783 (2022), Eqs. (7) and (12); raw.
double sdp_analytic(std::vector<double> q0, std::vector<double> q1, double mu);

// ---- the finite-key chain: validating entry points ----------------------------------------------
double sdp_kato(double k, double count, double eps, bool upper);
double sdp_interval(double mu, std::vector<double> q0, std::vector<double> q1,
                    std::vector<double> lo);
double sdp_sample(double expect, double n_z, double eps);
double sdp_length(double n_z, double e_z, double phase, double f_ec, double eps_sec,
                  double eps_cor);
double sdp_eps(double eps_sec);
void sdp_finite(double rounds);

// Click operators of D_M0 and D_M1 in the sequence basis: C0 row-major (16), then C1 (16).
// Takes validated arguments.
std::array<double, 32> coherences(double mu, double t_b, double eta, double dark);

std::vector<double> sdp_gram(double mu);
std::pair<std::vector<double>, std::vector<double>> sdp_gains(double mu, double t_b, double eta,
                                                              double dark);
std::pair<double, double> sdp_data(double mu, double t_b, double eta, double dark);
double sdp_honest(double mu, double t_b, double eta, double dark);
std::tuple<double, double, std::uint64_t> sdp_phase(double mu, std::vector<double> q0,
                                                    std::vector<double> q1, double reltol);

// ---- the three-sequence protocol -----------------------------------------------------------------
// Units: probabilities, gains and error rates per pulse; ext_db in dB.
double cow_rate(double q_z, double e_bit, double e_phase, double f_ec);
double cow_ceiling(double f_dec, double t, double mu);
double cow_visibility(double p_m0, double p_m1);
double cow_residual(double mu, double ext_db);
std::tuple<double, double> cow_data(double q_sig, double e_sig, double mu_res, double t);
std::tuple<double, double> cow_monitor(double contrast, double ext_db, double f_dec);
// Validates n_total, then always throws Refused: finite-key COW is not a post-processing question.
double cow_finite(double n_total);

}  // namespace cow
