// bind/tlo.cpp: the transmitted-local-oscillator side channels, the `tlo_` functions.
#include <tuple>

#include "../tlo.hpp"
#include "core.hpp"

namespace {

namespace doc {
constexpr const char* tlo_shot =
    "The local oscillator at the detector: (n_bob, t_lo, unit, vel). n_bob is the oscillator's\n"
    "photon number per pulse at the detector input, t_lo the oscillator arm's whole\n"
    "transmittance t*mux, unit the operating shot-noise unit as a multiple of the\n"
    "characterisation one, and vel the electronic noise referred to it (SNU). n_lo is per pulse\n"
    "at Alice's output, t the fibre span the signal also crosses, mux the oscillator arm's extra\n"
    "transmittance, n_ref and vel_ref (SNU) the characterisation point. Detector efficiency\n"
    "cancels out of unit.";
constexpr const char* tlo_calib =
    "The calibration line Z(P) = slope*P + floor read at the monitored oscillator power p_mon\n"
    "and at the power p_eff actually mixing at the sampling instant (equal when honest):\n"
    "(n0_cal, n0_real, ratio, vel_cal, observed). floor is electronic and does not move with\n"
    "the oscillator; ratio = assumed/actual = p_mon/p_eff; vel_cal is in the assumed unit;\n"
    "observed is the zero-signal variance a monitor reads, 1 + vel_cal when honest and\n"
    "1/ratio + vel_cal when not.";
constexpr const char* tlo_estimate =
    "What Alice and Bob estimate with the shot-noise unit off by ratio (assumed/actual):\n"
    "(t_est, xi_est, xi_flat, gap, loss_db). t, xi and eta are the true values, xi referred to\n"
    "the channel input in the actual unit. xi_flat = xi_est/ratio is the same quantity on the\n"
    "unbiased slope t_hat^2 = eta*T (arXiv:1304.7024, Eq. (8)); gap = xi - xi_est is the\n"
    "input-referred excess noise hidden; loss_db = 10*log10(ratio) the apparent extra loss. A\n"
    "negative xi_est is returned unclamped.";
constexpr const char* tlo_cov =
    "The two-mode covariance Bob reconstructs from the biased estimate,\n"
    "gamma_AB = [[V I2, C sigma_z], [C sigma_z, B I2]] with V = va + 1, C = sqrt(T*va*(va + 2))\n"
    "and B = T*V + 1 - T + T*xi at the estimated (t_est, xi_est) of tlo_estimate. va in SNU;\n"
    "the result is a GaussianState in internal units (hbar = 1, vacuum 1/2, xpxp).";
constexpr const char* tlo_monitor =
    "Real-time shot-noise monitoring from n vacuum samples (Phys. Rev. A 91, 022307 (2015),\n"
    "arXiv:1406.7554): (sigma, gap, detected, residual). z is the threshold in standard\n"
    "deviations, vel in the assumed unit. sigma = (1 + vel)*sqrt(2/(n - 1)) at the null;\n"
    "gap = 1 - 1/ratio; detected is |gap| > z*sigma, two-sided; residual is the\n"
    "channel-input-referred excess noise hideable under the threshold, independent of ratio, a\n"
    "lower bound on what can be hidden: it prices a uniform rescale only (the wavelength attack\n"
    "forges the null itself).";
constexpr const char* tlo_range =
    "A detector's linear half-range alpha quoted against the assumed unit (the Python layer's\n"
    "om.Saturation.alpha) as the same clipping point against the actual unit, alpha*sqrt(ratio);\n"
    "clipping is at a fixed photocurrent. For the honest distance effect pass\n"
    "ratio = n_ref/n_bob from tlo_shot.";
constexpr const char* tlo_phase =
    "Residual phase-error variance of a co-propagating reference, 2*pi*linewidth*delay in rad^2:\n"
    "the Wiener variance of a Lorentzian line of FWHM linewidth (Hz) over delay (s). It feeds the\n"
    "Python layer's phase budget (om.budget.phase) as its v_err, and the xi it produces is\n"
    "channel-input referred. It is not the phase budget of a locally generated oscillator: only\n"
    "the multiplexing delay survives. It is independent across symbols only while the delay fits\n"
    "inside one symbol period; polarisation-mode dispersion is unmodelled.";
constexpr const char* tlo_leak =
    "The quadrature displacement a leaking oscillator puts on the signal mode, SNU amplitude\n"
    "2*sqrt(leak*n_bob). n_bob is tlo_shot's first return and leak the fraction reaching the\n"
    "signal mode. A displacement, not a variance (the leak's excess noise is unmodelled).";
}  // namespace doc

std::tuple<double, double, double, double> shot_tuple(double n_lo, double t, double mux,
                                                    double n_ref, double vel_ref) {
    const tlo::Shot s = tlo::tlo_shot(n_lo, t, mux, n_ref, vel_ref);
    return {s.n_bob, s.t_lo, s.unit, s.vel};
}

std::tuple<double, double, double, double, double> calib_tuple(double p_mon, double p_eff,
                                                             double slope, double floor) {
    const tlo::Calib c = tlo::tlo_calib(p_mon, p_eff, slope, floor);
    return {c.n0_cal, c.n0_real, c.ratio, c.vel_cal, c.observed};
}

std::tuple<double, double, double, double, double> estimate_tuple(double t, double xi, double eta,
                                                                double ratio) {
    const tlo::Estimate e = tlo::tlo_estimate(t, xi, eta, ratio);
    return {e.t_est, e.xi_est, e.xi_flat, e.gap, e.loss_db};
}

std::tuple<double, double, bool, double> monitor_tuple(std::uint64_t n, double z, double ratio,
                                                     double vel, double t, double eta) {
    const tlo::Monitor m = tlo::tlo_monitor(n, z, ratio, vel, t, eta);
    return {m.sigma, m.gap, m.detected, m.residual};
}

const bind::Function functions[] = {
    bind::fn<shot_tuple>("tlo_shot(n_lo, t, mux, n_ref, vel_ref)", doc::tlo_shot),
    bind::fn<calib_tuple>("tlo_calib(p_mon, p_eff, slope, floor)", doc::tlo_calib),
    bind::fn<estimate_tuple>("tlo_estimate(t, xi, eta, ratio)", doc::tlo_estimate),
    bind::fn<tlo::tlo_cov>("tlo_cov(va, t, xi, eta, ratio)", doc::tlo_cov),
    bind::fn<monitor_tuple>("tlo_monitor(n, z, ratio, vel, t, eta)", doc::tlo_monitor),
    bind::fn<tlo::tlo_range>("tlo_range(alpha, ratio)", doc::tlo_range),
    bind::fn<tlo::tlo_phase>("tlo_phase(linewidth, delay)", doc::tlo_phase),
    bind::fn<tlo::tlo_leak>("tlo_leak(n_bob, leak)", doc::tlo_leak),
};
const bind::Registrar reg{bind::table(functions)};
}  // namespace
