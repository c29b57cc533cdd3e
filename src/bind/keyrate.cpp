// bind/keyrate.cpp: the Python surface of the Gaussian-modulation key rates, the parameter
// estimation z-score and the differential-phase-shift rate.
#include <tuple>

#include "../keyrate.hpp"
#include "core.hpp"

namespace {

namespace doc {
// Because the key is not clamped, it can be negative. An unphysical point shows chi_be = inf, so
// check for that before using key.
constexpr const char* cv_rate =
    "Asymptotic key rate in bits per symbol of Gaussian-modulated coherent states with reverse\n"
    "reconciliation against Gaussian collective attacks.\n\n"
    "va is the modulation variance per quadrature, xi the excess noise referred to the channel\n"
    "input and vel the detector's electronic noise, all in shot-noise units; t is the channel\n"
    "transmittance, eta the detector efficiency and beta the reconciliation efficiency. hom\n"
    "selects homodyne (True) or heterodyne (False) detection; trusted keeps the detector's\n"
    "inefficiency and electronic noise out of Eve's reach, otherwise they count as channel loss\n"
    "and noise. Returns (i_ab, chi_be, key) with key = beta*i_ab - chi_be, not clamped. An\n"
    "unphysical or overflowing point gives (i_ab, inf, -inf).";
// Heterodyne gives two pairs per symbol, so 1e6 disclosed symbols mean m = 2e6.
constexpr const char* cv_bounds =
    "Worst-case channel that m disclosed scalar pairs certify at confidence eps.\n\n"
    "t_hat is the estimated amplitude transmittance, sigma2_hat the estimated noise variance at\n"
    "the channel output in shot-noise units (vacuum and detection noise included) and m the\n"
    "number of scalar pairs (two per heterodyne symbol). Returns (t_lo, xi_hi): the amplitude\n"
    "transmittance z_pe(eps) standard deviations low (t_lo^2 bounds the power transmittance) and\n"
    "the excess noise z_pe(eps) standard deviations high, referred to the channel input;\n"
    "(0.0, inf) when the interval reaches zero transmittance.";
// Worked: n = 1e8 and eps_smooth = eps_pa = 1e-10. Then 7*sqrt(34.22/1e8) ≈ 4.095e-3, plus
// 2e-8*33.22 ≈ 6.6e-7, so delta ≈ 4.10e-3 bits per symbol.
constexpr const char* cv_finite =
    "Finite-size key rate in bits per symbol against Gaussian collective attacks.\n\n"
    "The link point as in cv_rate; n_total symbols of which the share pe_fraction is disclosed\n"
    "for parameter estimation at confidence eps_pe. The Holevo bound is taken at the worst\n"
    "channel of cv_bounds, the mutual information at the given point, and the penalty\n"
    "delta = 7*sqrt(log2(2/eps_smooth)/n) + (2/n)*log2(1/eps_pa) over the n key symbols is\n"
    "subtracted (Phys. Rev. A 81, 062343 (2010)). Returns (i_ab, chi_worst, key, t_min, xi_max,\n"
    "delta), key = (n/n_total)*(beta*i_ab - chi_worst - delta) clamped at 0. For general attacks\n"
    "see cv_general.";
// Worked: K = 10 gives C(14, 4) = 1001, and 2*log2(1001) ≈ 19.93, so the toll is 20 bits.
constexpr const char* cv_general =
    "Key length in bits against general attacks, heterodyne detection without basis switching.\n\n"
    "The link point as in cv_rate (hom must be False), n_total symbols with the share\n"
    "pe_fraction disclosed, the security parameter eps_target, and an energy test on k_test\n"
    "further symbols with thresholds d_a, d_b in mean photons per mode. The photon cutoff K of\n"
    "the test turns a collective-attack budget eps into K^4*eps/50 against general attacks\n"
    "(Phys. Rev. Lett. 118, 200501 (2017), Eq. (5)); the largest budget eps_coll within\n"
    "eps_target is split in three equal parts for cv_finite's arithmetic, and the reduction\n"
    "costs toll = ceil(2*log2 C(K + 4, 4)) bits. Returns (length, raw, cutoff, eps_coll, toll),\n"
    "raw = key*n_total - toll and length = max(raw, 0).";
// The qber limit 3/19 is about 0.158.
constexpr const char* dps_rate =
    "Differential-phase-shift key rate in bits per pulse against general individual attacks,\n"
    "clamped at 0.\n\n"
    "p_click is the detection probability per pulse, qber the error rate, mu the mean photon\n"
    "number per pulse and f_ec the error-correction inefficiency (>= 1). Eq. (37) of\n"
    "Phys. Rev. A 73, 012344 (2006) with the collision probability of its Eq. (34) and the\n"
    "privacy-amplification term as a cost; (1 - 2*mu) concedes the beam-splitting attack. Zero\n"
    "for qber >= 3/19 or mu >= 0.5.";
constexpr const char* z_pe =
    "Two-sided z-score Phi^-1(1 - eps/2) of parameter estimation, from a rational approximation\n"
    "of the inverse normal distribution (relative error below 1.15e-9). z_pe(1e-10) = 6.466951,\n"
    "the value quoted as 6.5 sigma.";
}  // namespace doc

using Triple = std::tuple<double, double, double>;

// Unpacks the Rate struct into the (i_ab, chi_be, key) tuple; the struct's chi field fills the
// chi_be slot.
Triple py_cv_rate(double va, double t, double xi, double eta, double vel, double beta, bool hom,
                  bool trusted) {
    const keyrate::Rate r = keyrate::cv_rate(va, t, xi, eta, vel, beta, hom, trusted);
    return {r.i_ab, r.chi, r.key};
}

// The tuple order (t_lo, xi_hi) follows the docstring.
std::tuple<double, double> py_cv_bounds(double t_hat, double sigma2_hat, double m, double va,
                                        double eps) {
    const keyrate::Bounds b = keyrate::cv_bounds(t_hat, sigma2_hat, m, va, eps);
    return {b.t_lo, b.xi_hi};
}

// The core takes hom and trusted first, while the Python order puts them after the link point.
// Changing either signature means updating this call to match.
std::tuple<double, double, double, double, double, double> py_cv_finite(
    double va, double t, double xi, double eta, double vel, double beta, bool hom, bool trusted,
    double n_total, double pe_fraction, double eps_pe, double eps_smooth, double eps_pa) {
    const keyrate::Finite f = keyrate::cv_finite(hom, trusted, va, t, xi, eta, vel, beta, n_total,
                                                 pe_fraction, eps_pe, eps_smooth, eps_pa);
    return {f.i_ab, f.chi_worst, f.key, f.t_min, f.xi_max, f.delta};
}

// The five fields go out as doubles in the docstring's order, including length and toll.
std::tuple<double, double, double, double, double> py_cv_general(
    double va, double t, double xi, double eta, double vel, double beta, bool hom, bool trusted,
    double n_total, double pe_fraction, double eps_target, double k_test, double d_a,
    double d_b) {
    const keyrate::General g = keyrate::cv_general(va, t, xi, eta, vel, beta, hom, trusted,
                                                   n_total, pe_fraction, eps_target, k_test, d_a,
                                                   d_b);
    return {g.length, g.raw, g.cutoff, g.eps_coll, g.toll};
}

// dps_rate and z_pe are bound directly, without a tuple wrapper. The other four go through the py_
// adapters above.
const bind::Function functions[] = {
    bind::fn<py_cv_rate>("cv_rate(va, t, xi, eta, vel, beta, hom, trusted)", doc::cv_rate),
    bind::fn<py_cv_bounds>("cv_bounds(t_hat, sigma2_hat, m, va, eps)", doc::cv_bounds),
    bind::fn<py_cv_finite>(
        "cv_finite(va, t, xi, eta, vel, beta, hom, trusted, n_total, pe_fraction, eps_pe, "
        "eps_smooth, eps_pa)", doc::cv_finite),
    bind::fn<py_cv_general>(
        "cv_general(va, t, xi, eta, vel, beta, hom, trusted, n_total, pe_fraction, eps_target, "
        "k_test, d_a, d_b)", doc::cv_general),
    bind::fn<keyrate::dps_rate>("dps_rate(p_click, qber, mu, f_ec)", doc::dps_rate),
    bind::fn<keyrate::z_pe>("z_pe(eps)", doc::z_pe),
};
// Constructed during static initialisation with the function table.
const bind::Registrar reg{bind::table(functions)};

}  // namespace
