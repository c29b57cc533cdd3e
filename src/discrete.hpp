// discrete.hpp: closed forms of the discrete-variable prepare-and-measure links: BB84 with weak
// coherent pulses (asymptotic rate and the finite-key chain of Phys. Rev. A 89, 022307 (2014))
// and polarisation-frame contrast and error. The coherent-one-way closed forms are in cow.hpp.
//
// Units: probabilities, gains and error rates per pulse; counts as floats; key lengths in whole
// bits returned as floats; ext_db in dB; sigma in radians; dgd, width and interval in seconds;
// rate in rad/sqrt(s). Plain C++, no Python; nothing is kept between calls.
#pragma once

#include <tuple>

namespace discrete {

// BB84.
double bb84_eps(double eps_sec);
double bb84_rate(double q_sift, double q_mu, double e_mu, double q1, double e1, double f_ec);
double bb84_phase(double v1, double s1_test, double s1_key, double eps_sec);
double bb84_length(double s0, double s1, double phi, double n_key, double e_key, double f_ec,
                   double eps_sec, double eps_cor);

// Polarisation.
double pol_contrast(double sigma, double dgd, double width);
double pol_walk(double rate, double interval);
double pol_error(double misalign, double contrast);

}  // namespace discrete
