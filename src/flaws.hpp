// flaws.hpp: BB84 with a single-photon source whose prepared states carry a modulation flaw of
// delta radians. Two security analyses are compared: the standard one (a quantum-coin imbalance
// from the fidelity of the two basis states, amplified by the loss) and the loss-tolerant one
// (Phys. Rev. A 90, 052314 (2014)), which reconstructs the transmission of Id, sigma_x and
// sigma_z from the data of three sent states and evaluates the phase error exactly. The
// finite-key side follows New J. Phys. 17, 093011 (2015). Plain C++, no Python; closed forms
// that keep nothing between calls.
#pragma once

#include <array>
#include <optional>
#include <tuple>
#include <vector>

namespace flaws {

// ---- geometry ---------------------------------------------------------------------------------
// Bloch polar angles in the X-Z plane (from +z) of Alice's states (0Z, 1Z, 0X, 1X).
std::tuple<double, double, double, double> flaw_angles(double delta);
// The two virtual X-basis states with their priors: (p_0, theta_0, p_1, theta_1).
std::tuple<double, double, double, double> flaw_virtual(double delta);
// Fidelity of Alice's two basis-averaged states for one photon.
double flaw_fidelity(double delta);
// Triangle condition as a determinant, 2 cos(delta/2) + sin(delta).
double flaw_triangle(double delta);
// The matrix mapping the transmission rates of the states (0Z, 1Z, 0X) to those of
// (Id, sigma_x, sigma_z), row-major; std::nullopt when the determinant is 0 or NaN.
std::optional<std::array<double, 9>> inverse(double delta);
// The same matrix as a list; throws the collinear error when it does not exist.
std::vector<double> flaw_inverse(double delta);
// The error for three collinear Bloch vectors.
[[noreturn]] void collinear(double delta);

// ---- channel and phase error ------------------------------------------------------------------
// Single-photon detection probability and Z-basis bit error (y1, e_bit).
std::tuple<double, double> flaw_channel(double delta, double eta, double dark, double tilt);
// The loss-tolerant phase error from the three sent states' X-basis data, in [0, 1/2].
double flaw_phase(double delta, double eta, double dark, double tilt);
// The same phase error measured directly on the virtual states: the arbiter.
double flaw_direct(double delta, double eta, double dark, double tilt);

// ---- standard analysis ------------------------------------------------------------------------
double flaw_coin(double delta, double y1);
double flaw_gllp(double e_bit, double coin);

// ---- asymptotic rates, bits per emitted single photon -----------------------------------------
// (rate, y1, e_bit, coin)
std::tuple<double, double, double, double> flaw_standard(double delta, double eta, double dark,
                                                         double tilt, double f_ec, double q_sift);
// (rate, y1, e_bit, e_phase)
std::tuple<double, double, double, double> flaw_tolerant(double delta, double eta, double dark,
                                                         double tilt, double f_ec, double q_sift);

// ---- finite key -------------------------------------------------------------------------------
double flaw_eps(double eps_ph);
double flaw_azuma(double n, double eps);
double flaw_errors(double delta, double pz, const std::vector<double>& counts, double n1,
                   double eps_ph);
double flaw_length(double m0, double m1, double e_ph, double leak_ec, double eps_s, double eps_c,
                   double eps_est);
// (length, n1, m1, e_bit, e_phase)
std::tuple<double, double, double, double, double> flaw_finite(double delta, double eta,
                                                               double dark, double tilt, double pz,
                                                               double n_emit, double f_ec,
                                                               double eps_s, double eps_c,
                                                               double eps_ph);

}  // namespace flaws
