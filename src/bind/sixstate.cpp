// bind/sixstate.cpp: the Python surface of the six-state protocol.
#include "../sixstate.hpp"
#include "core.hpp"

namespace {

namespace doc {
constexpr const char* sixstate_bell =
    "Bell-diagonal weights (l1, l2, l3, l4) of |Phi+>, |Phi->, |Psi+>, |Psi-> behind the error\n"
    "rates e_x, e_y, e_z of the three bases (e_z is the key basis). Each sum of two rates must be\n"
    "at least the third.";
constexpr const char* sixstate_eve =
    "Eve's Holevo information I_E = H(lambda) - h2(e_z) in bits per sifted single-photon signal,\n"
    "from the three measured error rates (e_z is the key basis).";
constexpr const char* sixstate_holevo =
    "Eve's Holevo information at the depolarising point, Q + (1 - Q) h2((1 - 1.5 Q)/(1 - Q)) in\n"
    "bits; equal to sixstate_eve(qber, qber, qber).";
constexpr const char* sixstate_secret =
    "Asymptotic secret fraction per sifted signal of a single-qubit source, 1 - f_ec h2(e_z) -\n"
    "I_E(e_x, e_y, e_z), clamped at 0.";
constexpr const char* sixstate_rate =
    "Asymptotic six-state rate of a weak-coherent source in bits per emitted pulse:\n"
    "q_sift (q1 (1 - I_E(e1)) - q_mu f_ec h2(e_mu)), clamped at 0. q_sift is the matched-basis\n"
    "fraction of sixstate_sift; q1 and e1 are decoy estimates of the single-photon gain and error\n"
    "rate, I_E the depolarising-point Holevo information.";
constexpr const char* sixstate_sift =
    "Sifting fractions (matched, key) per emitted pulse when both parties choose the key basis\n"
    "with probability bias (1/3 <= bias < 1) and each monitor basis with (1 - bias)/2:\n"
    "matched = bias^2 + (1 - bias)^2/2, key = bias^2.";
constexpr const char* sixstate_width =
    "Parameter-estimation width xi(m, eps) = sqrt((2 ln(1 + m) + 2 ln(1/eps))/m) of a relative\n"
    "frequency over m samples with two outcomes (Phys. Rev. Lett. 100, 200501 (2008)).";
constexpr const char* sixstate_bound =
    "Conditional entropy H(X|E) in bits at key-basis error e_key and monitor error e_test (both\n"
    "monitor bases): (1 - e_key)(1 - h2((1 - e_test - e_key/2)/(1 - e_key))).";
constexpr const char* sixstate_pooled =
    "(hxe, e_avg): the conditional entropy H(X|E) at key-basis error e_key and the pooled monitor\n"
    "rate e_avg = (e_x + e_y)/2; the entropy depends on the monitor rates only through their sum.";
constexpr const char* sixstate_eps =
    "Epsilon budget (slot, each): with eps_ec nested inside eps, the three gaps of\n"
    "eps - eps_ec > eps_bar > eps_pe >= 0 are set equal, slot = (eps - eps_ec)/3, and each of two\n"
    "estimates takes slot/2.";
constexpr const char* sixstate_length =
    "Finite-key length of a single-qubit six-state source against collective attacks\n"
    "(Phys. Rev. Lett. 100, 200501 (2008)).\n\n"
    "n is the key sample, m_test the sample of one monitor basis, e_key and e_test the observed\n"
    "rates. H(X|E) is minimised over the corners of the box compatible with the observations.\n"
    "Returns (length, hxe, e_key_used, e_test_used, delta): the length in whole bits (floored,\n"
    "clamped at 0), the minimum entropy with its corner and the finite-size term\n"
    "7 sqrt(n log2(2/s)) + 2 log2(1/(2 s)), s = (eps - eps_ec)/3.";
constexpr const char* sixstate_finite =
    "Finite key from a block of n_total emitted signals: n = n_total bias^2 key signals and\n"
    "m_test = n_total ((1 - bias)/2)^2 per monitor basis, then sixstate_length. source is\n"
    "\"single\" (single-qubit source); \"decoy\" is refused. Returns (length, rate, n, m_test), the\n"
    "rate per emitted signal.";
}  // namespace doc

const bind::Function functions[] = {
    bind::fn<sixstate::bell>("sixstate_bell(e_x, e_y, e_z)", doc::sixstate_bell),
    bind::fn<sixstate::eve>("sixstate_eve(e_x, e_y, e_z)", doc::sixstate_eve),
    bind::fn<sixstate::holevo>("sixstate_holevo(qber)", doc::sixstate_holevo),
    bind::fn<sixstate::secret>("sixstate_secret(e_x, e_y, e_z, f_ec)", doc::sixstate_secret),
    bind::fn<sixstate::rate>("sixstate_rate(q_sift, q_mu, e_mu, q1, e1, f_ec)", doc::sixstate_rate),
    bind::fn<sixstate::sift>("sixstate_sift(bias)", doc::sixstate_sift),
    bind::fn<sixstate::width>("sixstate_width(m, eps)", doc::sixstate_width),
    bind::fn<sixstate::bound>("sixstate_bound(e_key, e_test)", doc::sixstate_bound),
    bind::fn<sixstate::pooled>("sixstate_pooled(e_key, e_x, e_y)", doc::sixstate_pooled),
    bind::fn<sixstate::eps_split>("sixstate_eps(eps, eps_ec)", doc::sixstate_eps),
    bind::fn<sixstate::length>(
        "sixstate_length(n, m_test, e_key, e_test, f_ec, eps, eps_ec)", doc::sixstate_length),
    bind::fn<sixstate::finite>(
        "sixstate_finite(n_total, bias, e_key, e_test, f_ec, eps, eps_ec, source)",
        doc::sixstate_finite),
};
const bind::Registrar reg{bind::table(functions)};

}  // namespace
