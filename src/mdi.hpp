// mdi.hpp: measurement-device-independent BB84 with decoy states. Forward models of the relay,
// closed-form decoy bounds and the asymptotic rate (Xu et al., New J. Phys. 15, 113007 (2013));
// the finite-key chain (Curty et al., Nat. Commun. 5, 3732 (2014)); and the linear-programme
// bounds over all nine cells of the joint intensity grid, certified through lp_dual. Plain C++.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

namespace mdi {

// ---- shared helpers ------------------------------------------------------------------------
// An intensity set [signal, decoy, vacuum]: three finite values >= 0, strictly decreasing.
void mdi_check_set(std::string_view name, std::span<const double> values);

// ---- forward models, closed-form bounds and rate -------------------------------------------
std::tuple<double, double> mdi_yield(double eta_a, double eta_b, double dark, double e_d);
double mdi_gain(double yield_11, double mu_a, double mu_b);
std::tuple<double, double> mdi_rect(double mu_a, double mu_b, double eta_a, double eta_b,
                                    double dark, double e_d);
std::tuple<double, double> mdi_diag(double mu_a, double mu_b, double eta_a, double eta_b,
                                    double dark, double e_d);
double mdi_y11(std::vector<double> a, std::vector<double> b, std::vector<double> q);
double mdi_e11(double nu_a, double om_a, double nu_b, double om_b, double qe_dd, double qe_vv,
               double qe_dv, double qe_vd, double y11);
double mdi_rate(double q11, double e11_x, double q_z, double e_z, double f_ec);

// ---- finite-key chain ----------------------------------------------------------------------
double mdi_eps(double eps_sec);
std::tuple<double, double, std::int32_t> mdi_deviate(double x, double n, double eps);
double mdi_pairs(std::vector<double> a, std::vector<double> b, std::vector<double> probs,
                 std::vector<double> counts, double eps);
double mdi_single(std::vector<double> a, std::vector<double> b, std::vector<double> probs,
                  std::vector<double> counts, double n_key, double eps);
double mdi_vacuum(std::vector<double> a, std::vector<double> b, std::vector<double> probs,
                  std::vector<double> counts, double n_key, double eps);
double mdi_faults(std::vector<double> a, std::vector<double> b, std::vector<double> probs,
                  std::vector<double> errors, double eps);
double mdi_phase(double n1, double nbar, double efault, double eps);
double mdi_length(double n0, double n1, double phi, double n_key, double e_key, double f_ec,
                  double eps_sec, double eps_cor);

// ---- linear-programme bounds ---------------------------------------------------------------
// Returns (bound, plain, gap, iterations): plain is the closed form the bound had to beat.
std::tuple<double, double, double, std::uint64_t> mdi_program(std::vector<double> a,
                                                              std::vector<double> b,
                                                              std::vector<double> gains,
                                                              std::uint64_t cut, double reltol);
std::tuple<double, double, double, std::uint64_t> mdi_disturb(std::vector<double> a,
                                                              std::vector<double> b,
                                                              std::vector<double> errors,
                                                              double y11, std::uint64_t cut,
                                                              double reltol);

}  // namespace mdi
