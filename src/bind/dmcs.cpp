// The dmcs module's Python surface: the M-PSK discrete-modulation model, its analytic rates and
// its finite-size pieces, the key-map objective and the certified and relaxed key rates.
#include "../dmcs.hpp"
#include "core.hpp"

namespace {
namespace doc {
// ---- the model
constexpr const char* dm_noisy =
    "Key-map region operator R_z of a TRUSTED heterodyne receiver (efficiency eta_d, electronic\n"
    "noise v_el in shot-noise units) on photon numbers 0..nc: the integral of its displaced-\n"
    "thermal POVM over the sector of key symbol z, radius >= cut, half-width pi/m - phase.\n"
    "Returns (re, im), the row-major planes of the (nc + 1) x (nc + 1) matrix.";
// Each plane holds (nc + 1)^2 values, with entry (i, j) at index i*(nc + 1) + j. The table's
// defaults cut = 0 and phase = 0 give the whole sector, of half-width pi/m.
constexpr const char* dm_region =
    "Key-map region operator R_z of an ideal heterodyne receiver on photon numbers 0..nc: (1/pi)\n"
    "times the integral of |y><y| over the sector of key symbol z with |y| >= cut and half-width\n"
    "pi/m - phase. Returns (re, im), the row-major planes of the (nc + 1) x (nc + 1) matrix.";
// For m = 4 and nc = 9 the side is 40, and Alice's symbol x = 2 at photon number k = 3 sits at
// index 2*10 + 3 = 23.
constexpr const char* dm_honest =
    "The honest joint state rho_AB of m-PSK coherent states of amplitude alpha sent through a\n"
    "thermal-loss channel (transmittance eta, excess noise xi at the channel input), Bob's mode\n"
    "truncated to photon numbers 0..nc. Returns (re, im), the row-major planes of a matrix of\n"
    "side m (nc + 1), basis index x (nc + 1) + k with Alice's symbol x slowest.";
// Takes exactly dm_honest's arguments, so the two describe one state; 0 means the truncated trace
// reached or exceeded 1.
constexpr const char* dm_weight =
    "The honest weight outside the photon-number cutoff: max(0, 1 - Tr rho_AB) for the state\n"
    "dm_honest returns on the same arguments.";
// which is the only integer switch, taking 0 to 3. Unlike cut and phase elsewhere, eta_d and v_el
// have no defaults here.
constexpr const char* dm_observe =
    "A first- or second-moment observable of a trusted heterodyne receiver on photon numbers\n"
    "0..nc: which = 0 F_Q, 1 F_P, 2 S_Q, 3 S_P (the integrals of q, p, q^2, p^2 against its\n"
    "POVM). Returns (re, im), the row-major planes.";
// Returns four planes, each (nc + 1)^2 long, with n first and its compressed square second.
constexpr const char* dm_number =
    "The displaced number operator n_beta = (a^dagger - conj(beta))(a - beta) and its square, both\n"
    "compressed to photon numbers 0..nc (the square is P n_beta^2 P, not the square of the\n"
    "truncated operator). Returns (n_re, n_im, sq_re, sq_im).";
// ---- analytic rates
constexpr const char* dm_states =
    "The m-PSK constellation: [(re, im)] of alpha exp(2 pi i x / m) for x = 0..m-1, each sent with\n"
    "probability 1/m.";
// For alpha = 0.5 the modulation variance is 2*0.25 = 0.5, and that value is what dm_holevo takes
// as va.
constexpr const char* dm_moments =
    "Covariance moments of the m-PSK constellation at the channel input: (va, z_lin, w, z_gauss),\n"
    "the modulation variance 2 alpha^2, the correlation at zero excess noise, the coefficient by\n"
    "which excess noise lowers it, and the correlation of a Gaussian modulation of the same\n"
    "variance (Quantum 5, 540 (2021)).";
// Returns the exact and the Gaussian values side by side, so the two can be compared at the same
// arguments.
constexpr const char* dm_info =
    "Mutual information between Alice's symbol and Bob's heterodyne outcome, bits per symbol:\n"
    "(exact, gauss), the exact value by Gauss-Hermite quadrature and the Gaussian-channel\n"
    "log2(1 + SNR).";
// key may come back negative because it is not clamped; z_star follows it as the fourth element.
constexpr const char* dm_rate =
    "Analytic asymptotic key rate of m-PSK with heterodyne detection and reverse reconciliation\n"
    "(Quantum 5, 540 (2021), Eq. (25)), the receiver (eta, vel) untrusted. Returns (i_ab,\n"
    "chi_be, key, z_star) in bits per symbol; key is not clamped.";
// The bits argument caps only the Gaussian I_AB; va can come straight from dm_moments.
constexpr const char* dm_holevo =
    "Holevo bound for reverse reconciliation with heterodyne detection at a given correlation z\n"
    "at the channel output. Returns (i_ab, chi_be, key); the Gaussian I_AB is capped at bits.";
// ---- the key-map objective
constexpr const char* dm_relent =
    "The perturbed key-map relative entropy f_eps(rho) = D(G_eps(rho) || Z(G_eps(rho))) in bits at\n"
    "a joint state rho of side m (nc + 1) (row-major planes), ideal heterodyne key map with\n"
    "radial cut and phase guard band (Quantum 2, 77 (2018)). Returns (f_eps, p_pass, grad_real,\n"
    "grad_imag), the gradient as row-major planes.";
// With the default beta = 0.95, delta_ec = 0.95 H(Z|X) + 0.05 H(Z), so a lower beta weights the
// unconditional entropy more.
constexpr const char* dm_cost =
    "Honest sifting probability and error-correction cost of the ideal heterodyne key map:\n"
    "(p_pass, delta_ec, h_z, h_zx) in bits, delta_ec = beta H(Z|X) + (1 - beta) H(Z) on the\n"
    "distribution renormalised by p_pass.";
// ---- the certified rates
constexpr const char* dm_secure =
    "Certified asymptotic key rate of m-PSK with heterodyne detection, the receiver UNTRUSTED\n"
    "(eta is channel and receiver together, xi the excess noise at the channel input): a\n"
    "Frank-Wolfe descent on the key-map relative entropy over the states that reproduce the\n"
    "observations, then a dual certificate from the Hermitian cone solver. Returns (key, bound,\n"
    "upper, p_pass, delta_ec, viol, zeta, steps, status) in bits per pulse: bound is the proved\n"
    "lower bound on min f_eps, key = bound - p_pass delta_ec (not clamped), upper the step-1\n"
    "value minus the same cost (proves nothing). Holds under the photon-number cutoff nc: raise\n"
    "nc until key stops moving.";
// Its signature inserts eta_d and v_el after nc and otherwise keeps dm_secure's defaults, so the
// fields of the 9-tuple read the same way.
constexpr const char* dm_trusted =
    "dm_secure with a TRUSTED receiver of efficiency eta_d and electronic noise v_el (shot-noise\n"
    "units), which enter the measurement operators instead of the channel; eta is the channel's\n"
    "transmittance alone. Returns the same 9-tuple.";
// w = 0.01 lets Alice's marginal move 2*sqrt(0.01) = 0.2 in trace norm and lets the trace fall to
// 0.99. entropy divides bound by p_pass, which converts bits per pulse into bits per kept round.
constexpr const char* dm_relaxed =
    "Certified entropy of m-PSK with heterodyne detection over the relaxed set a finite key uses:\n"
    "trace in [1 - w, 1], Alice's marginal within 2 sqrt(w) in trace norm of the prepared one,\n"
    "displaced photon-number moments within mu_n, mu_n2 (lower bounds widened by w x_n, w x_n2)\n"
    "(PRX Quantum 4, 040306 (2023)). Returns (entropy, bound, upper, p_pass, delta_ec, viol, zeta,\n"
    "steps, status): entropy = bound / p_pass in bits per kept round, bound in bits per pulse.";
// ---- finite-size pieces
constexpr const char* dm_price =
    "Dimension-reduction charge Delta(w) in bits per pulse for a key map of `alphabet` symbols\n"
    "(PRX Quantum 4, 040306 (2023), Eq. (4)).";
// psd defaults to False in the table, which is the symmetric-range case.
constexpr const char* dm_accept =
    "Hoeffding acceptance half-width for an observable of infinity norm x over `tests` rounds;\n"
    "psd=True for an observable with range [0, x].";
// Takes nc first, like dm_wchoice, which inverts this test to find w for a target log2 eps_ET.
constexpr const char* dm_energy =
    "Energy test (PRX Quantum 4, 040306 (2023), Theorem 3): (log2 eps_ET, r, D) for k_t test\n"
    "rounds, l_t of them tolerated outside the disc |alpha|^2 >= beta_test, and weight w.";
// certified selects which of the two refusal reasons is given.
constexpr const char* dm_finite =
    "Finite-key discrete modulation as one call: always refused, with the reason for the\n"
    "certified or the analytic bound.";
// raw, aep and price are returned beside length so each contribution can be inspected; only length
// is floored.
constexpr const char* dm_length =
    "Finite-key length (PRX Quantum 4, 040306 (2023), Theorem 6): (length, raw, aep, price) in\n"
    "bits over the block, length floored and clamped at 0.";
// With all five at 1e-10, the result is 1e-10 + max(1.5e-10, 2e-10) = 3e-10.
constexpr const char* dm_secpar =
    "Composed security parameter eps_ec + max(eps_pa/2 + eps_bar, eps_et + eps_at).";
// Takes nc, beta_test, k_t and l_t as dm_energy does, with target in place of w.
constexpr const char* dm_wchoice =
    "The weight w at which the energy test reaches log2 eps_ET = target: (w, r).";
// beta defaults to 0.0 in the signature, which centres the displacement at the origin.
constexpr const char* dm_clip =
    "Infinity norms (x_n, x_n2) of the displaced-number observables over heterodyne outcomes\n"
    "clipped componentwise to [-m_soft, m_soft].";
}  // namespace doc

// The defaults cut = 0.0, phase = 0.0, beta = 0.95, eps = 1e-10, steps = 15 and gaptol = 1e-8 are
// written out separately in the dm_secure, dm_trusted and dm_relaxed strings, so a change to one
// must be made in all three.
const bind::Function functions[] = {
    bind::fn<dmcs::dm_noisy>("dm_noisy(m, nc, z, eta_d, v_el, cut=0.0, phase=0.0)", doc::dm_noisy),
    bind::fn<dmcs::dm_region>("dm_region(m, nc, z, cut=0.0, phase=0.0)", doc::dm_region),
    bind::fn<dmcs::dm_honest>("dm_honest(m, alpha, eta, xi, nc)", doc::dm_honest),
    bind::fn<dmcs::dm_weight>("dm_weight(m, alpha, eta, xi, nc)", doc::dm_weight),
    bind::fn<dmcs::dm_observe>("dm_observe(nc, which, eta_d, v_el)", doc::dm_observe),
    bind::fn<dmcs::dm_number>("dm_number(nc, beta_re, beta_im)", doc::dm_number),
    bind::fn<dmcs::dm_states>("dm_states(m, alpha)", doc::dm_states),
    bind::fn<dmcs::dm_moments>("dm_moments(m, alpha)", doc::dm_moments),
    bind::fn<dmcs::dm_info>("dm_info(m, alpha, t, xi)", doc::dm_info),
    bind::fn<dmcs::dm_rate>("dm_rate(m, alpha, t, xi, eta, vel, beta)", doc::dm_rate),
    bind::fn<dmcs::dm_holevo>("dm_holevo(va, t, xi, z, bits, beta)", doc::dm_holevo),
    bind::fn<dmcs::dm_relent>(
        "dm_relent(m, nc, rho_re, rho_im, cut=0.0, phase=0.0, eps=1e-10)", doc::dm_relent),
    bind::fn<dmcs::dm_cost>(
        "dm_cost(m, alpha, eta, xi, nc, cut=0.0, phase=0.0, beta=0.95)", doc::dm_cost),
    bind::fn<dmcs::dm_secure>(
        "dm_secure(m, alpha, eta, xi, nc, cut=0.0, phase=0.0, beta=0.95, eps=1e-10, steps=15, "
        "gaptol=1e-8)", doc::dm_secure),
    bind::fn<dmcs::dm_trusted>(
        "dm_trusted(m, alpha, eta, xi, nc, eta_d, v_el, cut=0.0, phase=0.0, beta=0.95, eps=1e-10, "
        "steps=15, gaptol=1e-8)", doc::dm_trusted),
    bind::fn<dmcs::dm_relaxed>(
        "dm_relaxed(m, alpha, eta, xi, nc, w, mu_n, mu_n2, x_n, x_n2, cut=0.0, phase=0.0, "
        "beta=0.95, eps=1e-10, steps=15, gaptol=1e-8)", doc::dm_relaxed),
    bind::fn<dmcs::dm_price>("dm_price(w, alphabet)", doc::dm_price),
    bind::fn<dmcs::dm_accept>("dm_accept(x, tests, eps_at, psd=False)", doc::dm_accept),
    bind::fn<dmcs::dm_energy>("dm_energy(nc, beta_test, k_t, l_t, w)", doc::dm_energy),
    bind::fn<dmcs::dm_finite>("dm_finite(n_total, certified)", doc::dm_finite),
    bind::fn<dmcs::dm_length>(
        "dm_length(n_total, n_key, entropy, alphabet, w, eps_bar, eps_pa, leak, source)",
        doc::dm_length),
    bind::fn<dmcs::dm_secpar>("dm_secpar(eps_ec, eps_pa, eps_bar, eps_et, eps_at)", doc::dm_secpar),
    bind::fn<dmcs::dm_wchoice>("dm_wchoice(nc, beta_test, k_t, l_t, target)", doc::dm_wchoice),
    bind::fn<dmcs::dm_clip>("dm_clip(m_soft, beta=0.0)", doc::dm_clip),
};
// Builds the registrar from this file's own table, as the other bind files do.
const bind::Registrar reg{bind::table(functions)};
}  // namespace
