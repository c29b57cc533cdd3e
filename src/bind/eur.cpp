// bind/eur.cpp: the Python surface of the entropic-uncertainty finite key and its family gate.
#include "../eur.hpp"
#include "core.hpp"

namespace {

namespace doc {
// c = 0.5 gives q = 1, and c = 1 gives negative zero rather than 0.0.
constexpr const char* eur_quality =
    "Quality q = -log2 c of two measurements whose maximal overlap is c in (0, 1]\n"
    "(c = max |<x|z>|^2 over their elements; Nat. Commun. 3, 634 (2012)). c = 1 gives -0.0.";
// d = 4 gives 2, and the upper limit d = 2^20 gives 20.
constexpr const char* eur_conjugate =
    "Quality log2 d of two mutually unbiased bases in dimension d, 2 <= d <= 2^20.";
// At theta = pi/3, (1 + 0.5)/2 = 0.75 and q = -log2 0.75, about 0.415.
constexpr const char* eur_misalign =
    "Quality of two rank-1 qubit bases whose Bloch axes subtend theta radians:\n"
    "-log2((1 + |cos theta|) / 2); 1 at theta = pi/2, -0.0 at theta = 0.";
constexpr const char* eur_memory =
    "Memory-assisted bound q + h_ab, h_ab being the conditional entropy H(A|B) (it may be\n"
    "negative). Raw: negative results are returned.";
// At q = 1 and e = 0.05, h2 is about 0.286 and the rate is about 0.427.
constexpr const char* eur_asymptotic =
    "Asymptotic collective-attack rate (q - h2(e_bit)) - h2(e_phase) in bits per sifted signal,\n"
    "raw. At q = 1 and e_bit = e_phase = e it is 1 - 2 h2(e), zero near e = 0.110028.";
constexpr const char* eur_smooth =
    "Smooth min-entropy bound n q - h_max of n rounds of quality q, h_max being an upper bound\n"
    "on the smooth max-entropy of the other basis. Raw: negative results are returned.";
// For n = k = 1e6 and eps_s = 1e-10, ln(4e10) is about 24.41; times 2e-6 that is 4.88e-5, and the
// half-width is about 0.0070.
constexpr const char* eur_serfling =
    "Serfling half-width mu = sqrt(ln(4/eps_s) (k + 1)/k (n + k)/(n k)) of an error rate\n"
    "estimated on k test bits drawn without replacement beside n key bits (counts in\n"
    "[1, 1e15], not necessarily whole; Nat. Commun. 3, 634 (2012)).";
constexpr const char* eur_ball =
    "log2 gamma(t): the smooth max-entropy price in bits of an average bin distance t >= 0,\n"
    "log2((sqrt(t^2 + 1) + 1)/t) t + log2(e) asinh(t); 0 at t = 0.";
// dq = dp = 1 gives log2(2 pi), about 2.651; as dq dp approaches 2 pi the quality falls to 0.
constexpr const char* eur_binned =
    "Quality -log2(dq dp / (2 pi)) of binned homodyne with bin widths dq and dp (hbar = 1;\n"
    "Phys. Rev. Lett. 109, 100502 (2012)); dq dp must stay below 2 pi.";
// With eps_s = eps_c = 1e-10, the last term is log2(2e30), about 100.7 bits. mu is added to q_tol
// inside h2, so a small test sample raises the price directly.
constexpr const char* eur_length =
    "The eps_s-secret key length in bits against coherent attacks,\n"
    "l = n (q - h2(q_tol + mu)) - leak - log2(2 / (eps_s^2 eps_c)) with mu = eur_serfling(n, k,\n"
    "eps_s) and h2 saturating at 1 from 1/2 (Nat. Commun. 3, 634 (2012), Eq. (2)); composable\n"
    "parameter eps_c + eps_s. Returned raw: negative lengths are not clamped. Checks q, q_tol,\n"
    "leak and eps_c before n, k and eps_s.";
// The gate returns the quality as a float so that eur_secret can pass it on as q.
constexpr const char* eur_family =
    "The family gate of the entropic-uncertainty finite key: 1.0 for \"qubit\" (a source in two\n"
    "conjugate bases). Every family the system ships raises NotImplementedError naming which of\n"
    "the analysis's conditions C1 to C4 it fails and what to use instead; other names raise\n"
    "ValueError.";
// Its signature takes family in the place of eur_length's q and otherwise keeps the same order.
constexpr const char* eur_secret =
    "eur_length at the quality the family gate returns for family; the gate is tried before any\n"
    "numeric check.";
}  // namespace doc

// secret and length list n, k, q_tol, leak, eps_s and eps_c in the same order.
const bind::Function functions[] = {
    bind::fn<eur::quality>("eur_quality(c)", doc::eur_quality),
    bind::fn<eur::conjugate>("eur_conjugate(d)", doc::eur_conjugate),
    bind::fn<eur::misalign>("eur_misalign(theta)", doc::eur_misalign),
    bind::fn<eur::memory>("eur_memory(q, h_ab)", doc::eur_memory),
    bind::fn<eur::asymptotic>("eur_asymptotic(q, e_bit, e_phase)", doc::eur_asymptotic),
    bind::fn<eur::smooth>("eur_smooth(n, q, h_max)", doc::eur_smooth),
    bind::fn<eur::serfling>("eur_serfling(n, k, eps_s)", doc::eur_serfling),
    bind::fn<eur::ball>("eur_ball(t)", doc::eur_ball),
    bind::fn<eur::binned>("eur_binned(dq, dp)", doc::eur_binned),
    bind::fn<eur::length>("eur_length(n, k, q, q_tol, leak, eps_s, eps_c)", doc::eur_length),
    bind::fn<eur::family>("eur_family(name)", doc::eur_family),
    bind::fn<eur::secret>("eur_secret(family, n, k, q_tol, leak, eps_s, eps_c)", doc::eur_secret),
};
// Builds the registrar from this file's own table, as the other bind files do.
const bind::Registrar reg{bind::table(functions)};

}  // namespace
