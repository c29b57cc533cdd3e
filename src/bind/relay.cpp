// bind/relay.cpp: the relay module's Python surface.
#include <string>
#include <tuple>
#include <vector>

#include "../relay.hpp"
#include "core.hpp"

namespace {

namespace doc {
// ---- continuous-variable relay
constexpr const char* relay_omega =
    "Environment variance omega of a thermal-loss arm, in shot-noise units.\n\n"
    "tau is the arm's transmissivity and xi its excess noise referred to the channel input:\n"
    "omega = xi*tau/(1 - tau) + 1. A lossless arm (tau = 1) has omega = 1 and accepts only\n"
    "xi = 0.";
// Worked example of the default-attack case: with g = gp = 0 and wa = wb = 1, arms ta = 0.9 and tb
// = 0.5 give chi = 2 * 1.4 / 0.45, about 6.22.
constexpr const char* cvmdi_noise =
    "Equivalent noise chi of a two-mode Gaussian attack on a continuous-variable relay.\n\n"
    "ta, tb are the transmissivities of Alice's and Bob's arms, wa, wb the variances of the\n"
    "arms' environment modes (>= 1, shot-noise units) and g, gp their correlations in x and p.\n"
    "chi = 2*(ta + tb)/(ta*tb)*sqrt((1 + v_q)*(1 + v_p)) with (v_q, v_p) = cvmdi_excess(...);\n"
    "with g = gp = 0 and wa = wb = 1 it equals cvmdi_floor, and a correlated attack may push it\n"
    "below.";
// The same arms, 0.9 and 0.5, give about 6.22 here, above cvmdi_least's 5.6. This gap is why the
// floor is only a reference point.
constexpr const char* cvmdi_floor =
    "Equivalent noise 2*(ta + tb)/(ta*tb) of two pure-loss arms of a continuous-variable relay:\n"
    "a reference point, not a bound.";
// Worked example: ta = 0.9 and tb = 0.5 give 1.4 * (1.4 + 0.4) / 0.45 = 5.6. Equal arms t give
// (2t)(2t)/t^2 = 4.
constexpr const char* cvmdi_least =
    "Least equivalent noise (ta + tb)*(ta + tb + |ta - tb|)/(ta*tb) that two arms of a\n"
    "continuous-variable relay can carry: the uncertainty principle bounds the product of the\n"
    "noises an environment adds at the relay's two outputs by (ta - tb)^2. Exactly 4 for equal\n"
    "arms, the pole of the symmetric rate.";
// Two arm pairs whose sum differs by at most 1e-9 times their sum switch to the symmetric formula.
// There chi = 4 is a pole, so chi must be strictly above 4, not merely at least cvmdi_least.
constexpr const char* cvmdi_rate =
    "Asymptotic key rate of continuous-variable measurement-device-independent key\n"
    "distribution, in bits per relay use, not clamped.\n\n"
    "ta, tb are the transmissivities of Alice's and Bob's arms and chi their equivalent noise\n"
    "(cvmdi_noise). The rate in the limit of large modulation at perfect reconciliation\n"
    "(Nature Photonics 9, 397 (2015)); arms within 1e-9 of their sum take the equal-arm form\n"
    "log2(16/((chi - 4)*e^2*chi)) + G(chi/2 - 1), G(nu) being the entropy in bits of a thermal\n"
    "mode of symplectic eigenvalue nu. The key is Alice's variable, so swapping the arms changes\n"
    "the rate. chi must be at least cvmdi_least(ta, tb), the least noise a physical\n"
    "environment leaves, and above 4 for equal arms (the pole of the symmetric rate).";
// The result reaches Python as a flat list, built from relay::Cov4 by py_cvmdi_cov below.
constexpr const char* cvmdi_cov =
    "Post-relay covariance of Alice's and Bob's retained modes under a two-mode Gaussian\n"
    "attack, as a list of 16 floats (4 x 4, row-major, quadratures x, p per mode, shot-noise\n"
    "units).\n\n"
    "va is each sender's modulation variance per quadrature (<= 1e5); ta, tb, wa, wb, g, gp as\n"
    "in cvmdi_noise. The senders' two-mode squeezed states of variance va + 1 pass their arms,\n"
    "the relay mixes the travelling modes on a balanced beam splitter and measures p of one\n"
    "output and x of the other.";
// This is the route with the attack parameters named. cvmdi_gauss is the same rate reached from
// the output noises, and cvmdi_excess converts between the two.
constexpr const char* cvmdi_point =
    "Key rate of one named two-mode Gaussian attack at a finite modulation, as\n"
    "(i_ab, chi_e, key) in bits per relay use.\n\n"
    "Arguments as in cvmdi_cov, and beta the reconciliation efficiency in [0, 1]. Both\n"
    "retained modes are heterodyned; chi_e is Eve's Holevo information on Alice's variable and\n"
    "key = beta*i_ab - chi_e, not clamped. A per-attack number, not a security bound: two\n"
    "attacks with the same cvmdi_noise may give different rates.";
// These two values are the vq and vp that cvmdi_gauss and cvmdi_width take.
constexpr const char* cvmdi_excess =
    "Excess noises (v_q, v_p) at the two outputs of a continuous-variable relay under a\n"
    "two-mode Gaussian attack, in shot-noise units.\n\n"
    "Arguments as in cvmdi_noise. A helping correlation makes one of them negative, which is\n"
    "returned unchanged. cvmdi_gauss at these noises reproduces cvmdi_point.";
// Worked example of the stated domain: with ta = tb = 0.5 the first condition reads 2(1 + v) > 1,
// that is v > -0.5 for each noise. The product condition then only needs both factors positive,
// since (ta - tb)^2 = 0.
constexpr const char* cvmdi_gauss =
    "Key rate of a continuous-variable relay at measured output noises, as (i_ab, chi_e, key)\n"
    "in bits per relay use.\n\n"
    "va is the modulation variance per quadrature (<= 1e5), ta, tb the arms' transmissivities,\n"
    "vq, vp the excess noises at the relay's q and p outputs (2*(1 + v) > ta + tb, and the\n"
    "product of the two 2*(1 + v) - (ta + tb) at least (ta - tb)^2) and beta the\n"
    "reconciliation efficiency. cvmdi_point in the measured coordinates; not clamped.";
// ---- continuous-variable relay finite size
constexpr const char* cvmdi_width =
    "Standard deviations (sigma_a, sigma_b, s_q, s_p) of the channel estimators of a\n"
    "continuous-variable relay from m estimation rounds.\n\n"
    "sigma_a and sigma_b belong to the arms' transmissivity estimators, s_q and s_p to the\n"
    "two output-noise estimators (Phys. Rev. A 96, 042332 (2017)); va, ta, tb, vq, vp as in\n"
    "cvmdi_gauss. m counts rounds, not quadratures.";
// Worked example: n_total = 1e9 and pe_fraction = 0.1 give m = 1e8 and n = 9e8, so the key is K -
// delta scaled by 0.9.
constexpr const char* cvmdi_finite =
    "Finite-size key rate of a continuous-variable relay against two-mode Gaussian attacks,\n"
    "as (key, tau_a_low, tau_b_low, v_q_up, v_p_up, delta, n); not clamped.\n\n"
    "va, ta, tb, vq, vp and beta as in cvmdi_gauss; of n_total relay uses the share\n"
    "pe_fraction (m rounds) estimates the channel and n = n_total - m form the key. Each\n"
    "transmissivity is taken conf standard deviations low and each noise conf standard\n"
    "deviations high (cvmdi_width at the estimates), and the whole rate is evaluated there;\n"
    "delta = (2/n)*log2(1/eps_pa) + 7*sqrt(log2(2/eps_smooth)/n) and\n"
    "key = (K - delta)*n/n_total. attack must be \"gaussian\"; \"collective\" and \"coherent\"\n"
    "are refused.";
// ---- interference optics
constexpr const char* mode_overlap =
    "Intensity overlap |<a|b>|^2 of two Gaussian temporal modes.\n\n"
    "fwhm_a and fwhm_b are the intensity full widths at half maximum and offset the distance\n"
    "between the centres, all in one time unit; with sigma = fwhm/sqrt(8 ln 2) and\n"
    "S = sigma_a^2 + sigma_b^2 the overlap is exp(-offset^2/(2S))*2*sigma_a*sigma_b/S. A\n"
    "first-order fringe contrast is its square root; a Hong-Ou-Mandel visibility is\n"
    "proportional to it.";
// Worked example: perfect overlap with mu_a = 1 and mu_b = 3 gives 2*3/16 = 0.375, below the 1/2
// reached at equal intensities.
constexpr const char* hom_visibility =
    "Hong-Ou-Mandel dip visibility of two independent weak coherent sources.\n\n"
    "overlap is the intensity overlap of the two modes (mode_overlap) and mu_a, mu_b the mean\n"
    "photon numbers per pulse: overlap*2*mu_a*mu_b/(mu_a + mu_b)^2. Its ceiling is 1/2, at\n"
    "equal intensities and perfect overlap, a property of coherent sources rather than of\n"
    "alignment, so thresholds for it belong on a [0, 1/2] scale.";
// Worked example: mu_a = mu_b = 1, contrast 1 and delta 0 give ports (2, 0). At delta = pi the two
// ports swap.
constexpr const char* relay_ports =
    "Mean photon numbers (port c, port d) at the outputs of a balanced beam splitter.\n\n"
    "Coherent pulses of mean photon numbers mu_a and mu_b at relative phase delta (radians),\n"
    "whose modes have first-order fringe contrast `contrast` (the amplitude overlap, the square\n"
    "root of mode_overlap): (mu_a + mu_b)/2 +- contrast*cos(delta)*sqrt(mu_a*mu_b). The two\n"
    "ports always sum to mu_a + mu_b.";
// Worked example: mu_c = 1, eta = 1 and dark = 0 make that detector fire with probability 1 -
// e^-1, about 0.632.
constexpr const char* relay_counts =
    "Outcome probabilities (single, double) of two threshold detectors per gate.\n\n"
    "The detectors receive mu_c and mu_d mean photons, with efficiency eta and dark-count\n"
    "probability dark; each fires with probability 1 - (1 - dark)*exp(-eta*mu). single is\n"
    "the chance that exactly one fires (the announceable event), double that both fire (the\n"
    "coincidence a rate formula discards).";
constexpr const char* relay_error =
    "Error rate of a relay's single-click announcement when the senders' phases agree.\n\n"
    "The ports of relay_ports(mu_a, mu_b, 0, contrast) feed two threshold detectors of\n"
    "efficiency eta and dark-count probability dark; the result is the chance that the\n"
    "detector that fired alone is the one that should have stayed dark, or 0.5 when no single\n"
    "click can happen. In the weak-flux limit it tends to (1 - contrast)/2 plus the dark-count\n"
    "contribution.";
}  // namespace doc

using Triple = std::tuple<double, double, double>;

// Flattens a relay::Rate into the Python tuple order (i_ab, chi_e, key). Both cvmdi_point and
// cvmdi_gauss go through it, so their tuples always line up.
Triple triple(const relay::Rate& r) { return {r.i_ab, r.chi_e, r.key}; }

std::vector<double> py_cvmdi_cov(double va, double ta, double tb, double wa, double wb, double g,
                                 double gp) {
    const relay::Cov4 c = relay::cvmdi_cov(va, ta, tb, wa, wb, g, gp);
    // Copies the entries in the order Cov4 iterates them. The cvmdi_cov doc string promises that
    // order is row-major 4 x 4, so Python receives a plain sequence of 16 floats.
    return {c.begin(), c.end()};
}

// These wrappers exist only to turn relay's structs into tuples; the computation and any refusal
// of arguments happen in the relay calls.
Triple py_cvmdi_point(double va, double ta, double tb, double wa, double wb, double g, double gp,
                      double beta) {
    return triple(relay::cvmdi_point(va, ta, tb, wa, wb, g, gp, beta));
}

Triple py_cvmdi_gauss(double va, double ta, double tb, double vq, double vp, double beta) {
    return triple(relay::cvmdi_gauss(va, ta, tb, vq, vp, beta));
}

// m arrives as a double, so non-integer or very large round counts reach relay::cvmdi_width
// unchanged.
std::tuple<double, double, double, double> py_cvmdi_width(double m, double va, double ta,
                                                          double tb, double vq, double vp) {
    const relay::Widths w = relay::cvmdi_width(m, va, ta, tb, vq, vp);
    // This tuple order is the Python-visible order that the doc string describes. Reordering it
    // would silently change what callers unpack.
    return {w.sigma_a, w.sigma_b, w.s_q, w.s_p};
}

std::tuple<double, double, double, double, double, double, double> py_cvmdi_finite(
    double va, double ta, double tb, double vq, double vp, double beta, double n_total,
    double pe_fraction, double conf, double eps_smooth, double eps_pa, std::string attack) {
    // The attack string is passed through unchecked, so refusing "collective", "coherent" and any
    // other name is left to relay::cvmdi_finite.
    const relay::Finite f = relay::cvmdi_finite(va, ta, tb, vq, vp, beta, n_total, pe_fraction,
                                                conf, eps_smooth, eps_pa, attack);
    // The seven fields leave in the order the doc string lists, with key first and n last.
    return {f.key, f.tau_a_low, f.tau_b_low, f.v_q_up, f.v_p_up, f.delta, f.n};
}

// Functions that return a double or a std::tuple are bound directly; the py_ wrappers stand in for
// those that return relay structs or arrays. The section comments mirror the sections of doc.
const bind::Function functions[] = {
    // ---- continuous-variable relay
    bind::fn<relay::relay_omega>("relay_omega(tau, xi)", doc::relay_omega),
    bind::fn<relay::cvmdi_noise>("cvmdi_noise(ta, tb, wa, wb, g, gp)", doc::cvmdi_noise),
    bind::fn<relay::cvmdi_floor>("cvmdi_floor(ta, tb)", doc::cvmdi_floor),
    bind::fn<relay::cvmdi_least>("cvmdi_least(ta, tb)", doc::cvmdi_least),
    bind::fn<relay::cvmdi_rate>("cvmdi_rate(ta, tb, chi)", doc::cvmdi_rate),
    bind::fn<py_cvmdi_cov>("cvmdi_cov(va, ta, tb, wa, wb, g, gp)", doc::cvmdi_cov),
    bind::fn<py_cvmdi_point>("cvmdi_point(va, ta, tb, wa, wb, g, gp, beta)", doc::cvmdi_point),
    bind::fn<relay::cvmdi_excess>("cvmdi_excess(ta, tb, wa, wb, g, gp)", doc::cvmdi_excess),
    bind::fn<py_cvmdi_gauss>("cvmdi_gauss(va, ta, tb, vq, vp, beta)", doc::cvmdi_gauss),
    // ---- continuous-variable relay finite size
    bind::fn<py_cvmdi_width>("cvmdi_width(m, va, ta, tb, vq, vp)", doc::cvmdi_width),
    bind::fn<py_cvmdi_finite>(
        "cvmdi_finite(va, ta, tb, vq, vp, beta, n_total, pe_fraction, conf, eps_smooth, eps_pa, "
        "attack)", doc::cvmdi_finite),
    // ---- interference optics
    bind::fn<relay::mode_overlap>("mode_overlap(fwhm_a, fwhm_b, offset)", doc::mode_overlap),
    bind::fn<relay::hom_visibility>("hom_visibility(overlap, mu_a, mu_b)", doc::hom_visibility),
    bind::fn<relay::relay_ports>("relay_ports(mu_a, mu_b, delta, contrast)", doc::relay_ports),
    bind::fn<relay::relay_counts>("relay_counts(mu_c, mu_d, eta, dark)", doc::relay_counts),
    bind::fn<relay::relay_error>("relay_error(mu_a, mu_b, contrast, eta, dark)", doc::relay_error),
};
// Nothing else refers to this object; its construction from the table is its only effect here.
const bind::Registrar reg{bind::table(functions)};

}  // namespace
