// bind/postselect.cpp: the Python surface of the postselection lift and its family gate.
#include "../postselect.hpp"
#include "core.hpp"

namespace {

namespace doc {
// Worked example: d_a = d_b = 2 gives x = (2*2)^2 = 16, the value ps_family returns for "qubit".
constexpr const char* ps_dim =
    "Reduction dimension x = (d_a d_b)^2 of one round of Alice's system (dimension d_a) and\n"
    "Bob's system after squashing (d_b), each in [1, 1024]; x must land in [2, 2^20].";
// The doc's example checks out as 2^2 * (8 + 1^2 + 2^2) = 4 * 13 = 52, the "three-state" value of
// ps_family.
constexpr const char* ps_squash =
    "Reduction dimension of a threshold receiver behind the flag-state squasher,\n"
    "x = d_a^2 (flags + sum_{i=0}^{cutoff} (i + 1)^2) (PRX Quantum 5, 040315 (2024));\n"
    "ps_squash(2, 1, 8) = 52, the reference three-state setup.";
constexpr const char* ps_tagged =
    "Reduction dimension of a decoy-state source with n_int intensities reduced to tagged states\n"
    "with n_ph photon-number tags, x = (n_int d_a d_b)^2 (n_ph + 2) (PRX Quantum 5, 040315\n"
    "(2024)); d_a excludes the shield system.";
constexpr const char* ps_optical =
    "Reduction dimension of both reductions together, ps_squash(d_a, cutoff, flags) n_int^2\n"
    "(n_ph + 2).";
// Worked example: n = 1 and x = 16 give C(16, 15) = 16, so ps_cost returns 4.
constexpr const char* ps_cost =
    "log2 g_{n,x} = log2 C(n + x - 1, x - 1), the dimension of the symmetric subspace of n copies\n"
    "of a space of dimension x (Phys. Rev. Lett. 102, 020504 (2009)), as a sum of logarithms; n a\n"
    "whole number in [1, 1e15].";
// At n = 1 and x = 16 the cap is 15 * log2(e * 16/15), about 23.0, against ps_cost's 4.
constexpr const char* ps_cap =
    "log2 of the closed-form cap (e (n + x - 1)/(x - 1))^(x - 1) on g_{n,x}, at or above ps_cost.";
constexpr const char* ps_secrecy =
    "The IID secrecy parameter eps_pa + 2 eps_bar + 2 sqrt(2 eps_at) (PRX Quantum 5, 040315\n"
    "(2024)); it must compose to below 1.";
// ps_budget inverts this on the log scale: feeding 2^ps_budget(t, n, x) into ps_epsilon returns t.
constexpr const char* ps_epsilon =
    "The lifted secrecy parameter g_{n,x} eps_iid against coherent attacks; ValueError when it\n"
    "does not land below 1 (use ps_budget, which returns a log2, there).";
constexpr const char* ps_budget =
    "log2 of the IID secrecy parameter whose lift lands at eps_target:\n"
    "log2(eps_target) - log2 g_{n,x}.";
// The three terms are equal by construction, each 2^L/3. Worked example: L = -20 gives about
// (-21.58, -22.58, -46.17).
constexpr const char* ps_thirds =
    "Equal-thirds split of a log2 budget L of eps_PA + 2 eps_bar + 2 sqrt(2 eps_AT) = 2^L:\n"
    "(L - log2 3, L - log2 6, 2 L - log2 72) as (log2 eps_PA, log2 eps_bar, log2 eps_AT).";
// At n = 1 and x = 16, log2 g is 4, so the key loses 8 bits.
constexpr const char* ps_length =
    "The key length l shortened by 2 log2 g_{n,x} bits for the lift to coherent attacks.\n"
    "Returned raw: negative lengths are not clamped.";
constexpr const char* ps_width =
    "Acceptance-test half-width sqrt(ln(2 outcomes / eps_AT) / (2 m)) over m test rounds with\n"
    "outcomes POVM elements, eps being log2 eps_AT (negative). Checks m, then eps, then\n"
    "outcomes.";
constexpr const char* ps_family =
    "The family gate of the postselection lift: the reduction dimension x, 16 for \"qubit\" and 52\n"
    "for \"three-state\". Every family the system ships raises NotImplementedError naming which\n"
    "of the technique's conditions C1 to C4 it fails; other names raise ValueError.";
// Because the family gate runs first, an unsupported family raises its NotImplementedError even
// when the numbers given are invalid.
constexpr const char* ps_lift =
    "The gate and the lift end to end: (l', eps') with eps' = ps_epsilon of\n"
    "ps_secrecy(eps_pa, eps_bar, eps_at) and l' = ps_length(l, n, x) at the gate's x; the\n"
    "gate is tried before any numeric check. l' is raw.";
}  // namespace doc

// Every entry binds a postselect function directly, with no wrapper, so each Python signature
// string must list that function's parameters in its own order.
const bind::Function functions[] = {
    bind::fn<postselect::dim>("ps_dim(d_a, d_b)", doc::ps_dim),
    bind::fn<postselect::squash>("ps_squash(d_a, cutoff, flags)", doc::ps_squash),
    bind::fn<postselect::tagged>("ps_tagged(n_int, n_ph, d_a, d_b)", doc::ps_tagged),
    bind::fn<postselect::optical>("ps_optical(n_int, n_ph, d_a, cutoff, flags)", doc::ps_optical),
    bind::fn<postselect::cost>("ps_cost(n, x)", doc::ps_cost),
    bind::fn<postselect::cap>("ps_cap(n, x)", doc::ps_cap),
    bind::fn<postselect::secrecy>("ps_secrecy(eps_pa, eps_bar, eps_at)", doc::ps_secrecy),
    bind::fn<postselect::epsilon>("ps_epsilon(eps_iid, n, x)", doc::ps_epsilon),
    bind::fn<postselect::budget>("ps_budget(eps_target, n, x)", doc::ps_budget),
    bind::fn<postselect::thirds>("ps_thirds(budget)", doc::ps_thirds),
    bind::fn<postselect::length>("ps_length(l, n, x)", doc::ps_length),
    bind::fn<postselect::width>("ps_width(m, outcomes, eps)", doc::ps_width),
    bind::fn<postselect::family>("ps_family(name)", doc::ps_family),
    bind::fn<postselect::lift>("ps_lift(family, l, eps_pa, eps_bar, eps_at, n)", doc::ps_lift),
};
// Nothing else refers to this object; its construction from the table is its only effect here.
const bind::Registrar reg{bind::table(functions)};

}  // namespace
