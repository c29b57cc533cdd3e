// bind/b92.cpp: the Python surface of the B92 key rates (plain, strong-reference and
// coherent-state receivers).
#include "../b92.hpp"
#include "core.hpp"

namespace {

namespace doc {
// The adjacent literals join into one string, and the `doc` namespace keeps every text at
// namespace scope, so each pointer in the table below stays valid for the whole program.
constexpr const char* b92_overlap =
    "Amplitude overlap |<alpha|-alpha>| = exp(-2*mu) of the two coherent states of mean photon\n"
    "number mu.";
// Its wording is matched to the `overlap` argument named in the "b92_usd(overlap)" signature in
// the table.
constexpr const char* b92_usd =
    "Optimal unambiguous-discrimination success 1 - overlap for two equiprobable pure states of\n"
    "amplitude overlap `overlap`: Eve's number (plain B92 on a noiseless channel dies at loss\n"
    "L = overlap).";
// A "\n\n" separates the one-line summary from the argument paragraph, the layout the longer texts
// below follow.
constexpr const char* b92_detect =
    "Conclusive fraction and bit error (p_fil, e_bit) per emitted pulse of coherent-state B92\n"
    "read by a displaced threshold detector with a locked local oscillator.\n\n"
    "mu is the mean photon number, t the channel transmittance, eta the detector efficiency,\n"
    "visibility the interference visibility and dark the per-gate dark-click probability. With\n"
    "x = 2*mu*t*eta the click probabilities are 1 - (1 - dark)*exp(-x*(1 +- visibility)).";
// "Arguments as b92_detect" depends on this entry keeping the same five-argument signature as
// b92_detect in the table.
constexpr const char* b92_ceiling =
    "Beam-splitting ceiling min(p_fil, exp(-2*(1 - t)*mu)) in bits per pulse on any coherent-\n"
    "source B92 rate over pure loss: Eve keeps the share 1 - t and replaces the fibre with a\n"
    "lossless one. The ceiling of one attack, not the tightest bound. Arguments as b92_detect.";
// Paired with the signature "b92_rate(p_fil, e_bit, e_ph, f_ec)"; renaming an argument there
// leaves this text naming the old one.
constexpr const char* b92_rate =
    "The B92 rate expression max(p_fil*(1 - h2(e_ph) - f_ec*h2(e_bit)), 0) in bits per emitted\n"
    "pulse, p_fil being the conclusive fraction; f_ec = 1 is the Shannon limit.";
// The "0" and "0.5" cases describe the two ends of the stated root search; the text alone does not
// enforce them.
constexpr const char* b92_tolerance =
    "Tolerable bit error: the root e_bit below 1/2 of f_ec*h2(e_bit) = 1 - h2(e_ph); 0 when the\n"
    "phase error leaves nothing, 0.5 when it costs nothing.";
// Refers to b92_phase by its Python name, which is the name in this table, not the C++ name
// `phase_bound`.
constexpr const char* b92_point =
    "Operating point (p_fil, e_bit, ceiling, rate) in bits per emitted pulse of coherent-state\n"
    "B92 with a displaced threshold detector.\n\n"
    "reference=True is the strong-reference variant (Phys. Rev. Lett. 93, 120501 (2004)) and uses\n"
    "the supplied e_ph. reference=False is plain B92: the phase error is bounded from the\n"
    "single-photon gain at overlap exp(-2*mu) and loss 1 - t*eta (as b92_phase), the supplied\n"
    "e_ph acting as a floor, and 1/2 when that geometry is degenerate. The rate is capped by the\n"
    "beam-splitting ceiling.";
// Names the returned triple's order (mu, overlap, ceiling), which callers read.
constexpr const char* b92_optimum =
    "The mean photon number that maximises the beam-splitting ceiling (not the rate):\n"
    "(mu, overlap exp(-2*mu), ceiling). Searched over mu in [1e-6, 1e2]; a ceiling that is\n"
    "monotone there (always at t = 1) is a ValueError.";
// Bound to b92::phase_bound; the other texts in this file cross-reference it as b92_phase.
constexpr const char* b92_phase =
    "Upper bound on plain single-photon B92's phase error from the overlap of Alice's states, the\n"
    "no-decision fraction `loss`, the conclusive gain per pulse and the bit error, maximised over\n"
    "how the lost rounds split (Phys. Rev. A 69, 032316 (2004)); capped into [0, 1/2], and 1/2\n"
    "when no split is feasible.";
// b92_plain's text relies on this entry's description of the example channel.
constexpr const char* b92_channel =
    "(gain, e_bit) of plain B92 through the example channel rho -> L|V><V| + (1 - L)[(1 - p)rho\n"
    "+ (p/3) sum_i s_i rho s_i] with loss L and depolarising parameter p = depol.";
// Its tuple order (gain, e_bit, e_ph, rate) differs from b92_point's (p_fil, e_bit, ceiling,
// rate).
constexpr const char* b92_plain =
    "(gain, e_bit, e_ph, rate) of plain single-photon B92 through the example channel of\n"
    "b92_channel, the phase error derived by b92_phase; rate in bits per emitted pulse.\n"
    "(0, 0, 0.5, 0) when nothing is conclusive.";
// Mentions the overlap grid i/160, so the search step is visible from Python.
constexpr const char* b92_limit =
    "(depol, overlap): the largest depolarising parameter at which plain B92 through the example\n"
    "channel with this loss still has a positive rate at some overlap i/160, and that overlap\n"
    "(the amplitude overlap, not its square).";
// Its signature still takes n_total and reference, so both stay in the table even though the call
// is refused.
constexpr const char* b92_finite =
    "Finite-key B92 lengths are refused (NotImplementedError) for the plain protocol\n"
    "(reference=False) and the strong-reference receivers (reference=True), after n_total > 0 is\n"
    "checked; the text says why and what to call instead.";
// b92_monitor, b92_derived and b92_strong refer back here for kappa, mu, t, eta and width, so this
// argument list anchors theirs.
constexpr const char* b92_window =
    "Photon-number window (nu_i, nu_f, share) of the strong reference of B92 with a strong\n"
    "reference pulse (Phys. Rev. A 80, 032302 (2009)).\n\n"
    "kappa is the signal and mu the reference mean photon number (mu > kappa), t the channel\n"
    "transmittance, eta the detector efficiency and width the window half-width in units of\n"
    "sqrt(t*eta*mu). Counts in [nu_i, nu_f - 1] are accepted; share is the Poisson weight of\n"
    "that range at mean (mu - kappa)*t*eta.";
// Adds `noise` before `width`, and the signatures of b92_derived and b92_strong repeat that order.
constexpr const char* b92_monitor =
    "Monitored fractions (fil_all, fil_win, vac, bit_win, bit_all) per emitted pulse of the\n"
    "strong-reference B92 receiver, Eq. (17) of Phys. Rev. A 80, 032302 (2009) with the\n"
    "efficiency t*eta; noise is the probability that a single photon takes the place of the\n"
    "signal and clicks at random. Other arguments as b92_window.";
// Uses exactly b92_monitor's argument list, as its signature in the table shows.
constexpr const char* b92_derived =
    "Phase error of the strong-reference B92 receiver, Eq. (15) of Phys. Rev. A 80, 032302\n"
    "(2009), from the monitored fractions; 1/2 when no phase-error count is feasible. Arguments\n"
    "as b92_monitor.";
// Appends f_ec to b92_monitor's arguments, the only one this text leaves undescribed.
constexpr const char* b92_strong =
    "(p_fil, e_bit, e_ph, rate) of the strong-reference B92 receiver in bits per emitted pulse,\n"
    "Eqs. (15)-(17) of Phys. Rev. A 80, 032302 (2009). Asymptotic. Arguments as b92_monitor.";
// The two slacks divide one width w by the test fraction and its complement; for example, test =
// 0.5 gives 2w for each.
constexpr const char* b92_azuma =
    "Azuma slacks (code, test) at bounded difference 1 and failure probability eps per monitored\n"
    "rate over n_total rounds, each a test round with probability `test`:\n"
    "w = sqrt(2 ln(2/eps)/n_total), returned as (w/(1 - test), w/test). Not composed, and not\n"
    "meant to widen the rates fed back into b92_strong.";
}  // namespace doc

// Each entry binds one b92 function as a template argument, together with the signature text and
// docstring shown to Python. The name before "(" is the Python name and may differ from the C++
// name, as with phase_bound.
const bind::Function functions[] = {
    bind::fn<b92::overlap>("b92_overlap(mu)", doc::b92_overlap),
    bind::fn<b92::usd>("b92_usd(overlap)", doc::b92_usd),
    bind::fn<b92::detect>("b92_detect(mu, t, eta, visibility, dark)", doc::b92_detect),
    bind::fn<b92::ceiling>("b92_ceiling(mu, t, eta, visibility, dark)", doc::b92_ceiling),
    bind::fn<b92::rate>("b92_rate(p_fil, e_bit, e_ph, f_ec)", doc::b92_rate),
    bind::fn<b92::tolerance>("b92_tolerance(e_ph, f_ec)", doc::b92_tolerance),
    bind::fn<b92::point>(
        "b92_point(mu, t, eta, visibility, dark, e_ph, f_ec, reference)", doc::b92_point),
    bind::fn<b92::optimum>("b92_optimum(t, eta, visibility, dark)", doc::b92_optimum),
    bind::fn<b92::phase_bound>("b92_phase(overlap, loss, gain, e_bit)", doc::b92_phase),
    bind::fn<b92::channel>("b92_channel(overlap, loss, depol)", doc::b92_channel),
    bind::fn<b92::plain>("b92_plain(overlap, loss, depol, f_ec)", doc::b92_plain),
    bind::fn<b92::limit>("b92_limit(loss, f_ec)", doc::b92_limit),
    bind::fn<b92::finite>("b92_finite(n_total, reference)", doc::b92_finite),
    bind::fn<b92::window>("b92_window(kappa, mu, t, eta, width)", doc::b92_window),
    bind::fn<b92::monitor>("b92_monitor(kappa, mu, t, eta, noise, width)", doc::b92_monitor),
    bind::fn<b92::derived>("b92_derived(kappa, mu, t, eta, noise, width)", doc::b92_derived),
    bind::fn<b92::strong>("b92_strong(kappa, mu, t, eta, noise, width, f_ec)", doc::b92_strong),
    bind::fn<b92::azuma>("b92_azuma(n_total, test, eps)", doc::b92_azuma),
};
// A namespace-scope object constructed at static initialisation. Because it is declared after
// `functions`, the array is already built when bind::table reads it.
const bind::Registrar reg{bind::table(functions)};

}  // namespace
