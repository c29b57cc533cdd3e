// bind/pipeline.cpp: the link simulation's Python surface, `run_symbols`, `run_tlo` and the
// read-only record `SimOut`.
#include "../pipeline.hpp"
#include "core.hpp"

namespace {
using pipeline::SimOut;

namespace doc {
constexpr const char* run_symbols =
    "Simulate one link run over n symbols, truncated to whole DSP blocks. va, xi and vel are in "
    "shot-noise units, xi referred to the channel input; the linewidths, symbol_rate and the "
    "signed cfo are in Hz; pilot_db is the pilot power against the per-quadrature modulation "
    "variance and pilot_frac the pilot frequency as a fraction of the symbol rate; jitter is the "
    "rms sampling-instant error as a fraction of the pulse width.";
constexpr const char* run_tlo =
    "Simulate one transmitted-oscillator link run over n symbols, truncated to whole 4096-symbol "
    "chunks; units as in run_symbols. linewidth is Alice's laser linewidth in Hz and delay the "
    "multiplexing delay between signal and oscillator in seconds; the residual phase variance "
    "per symbol is tlo_phase(linewidth, delay), called rather than restated, drawn independently "
    "for every symbol. There is no pilot and no frequency offset, so t_hat and xi_hat are the "
    "data left unrotated and carry the phase cost while t_ideal and xi_ideal do not; pilot_snr "
    "is NaN and cfo exactly 0.0. Not a security model: the shot-noise unit is the one the "
    "arriving oscillator sets (the tlo_ functions treat that question).";
constexpr const char* SimOut =
    "One link run. `xi_hat` from the DSP frames, `xi_ideal` the same estimator on the oracle "
    "phase.";
constexpr const char* v_err =
    "Residual phase-error variance in rad^2, as -2 ln E[cos(theta - theta_hat)]; unbounded "
    "above. Downstream phase-noise budgets take this value, not v_wrap.";
constexpr const char* v_wrap =
    "Wrapped second moment E[wrap(theta - theta_hat)^2] in rad^2; saturates at pi^2/3 for a "
    "uniform error and agrees with v_err only below about 0.6 rad^2.";
constexpr const char* t_hat =
    "Regression slope of the DSP frames on Alice's symbols, sum(a*y)/sum(a*a), estimating "
    "sqrt(eta*t/2).";
constexpr const char* t_chan = "Channel transmittance derived from the slope, 2*t_hat^2/eta.";
constexpr const char* sigma2_hat =
    "Per-quadrature residual variance of y - t_hat*a, shot-noise units.";
constexpr const char* xi_hat = "Excess noise referred to the channel input, from the DSP frames.";
constexpr const char* t_ideal = "";
constexpr const char* xi_ideal =
    "Excess noise under the oracle phase; the fade is in both branches, so t_hat/t_ideal is a "
    "phase factor alone.";
constexpr const char* pilot_snr =
    "Pilot signal-to-noise ratio, linear, against the adjacent empty DFT bin (NaN for "
    "run_tlo).";
constexpr const char* cfo =
    "Signed carrier-frequency offset estimated from the pilot, Hz (exactly 0.0 for run_tlo).";
constexpr const char* n_used = "Symbols actually processed: n truncated to whole blocks.";
constexpr const char* frames_x =
    "DSP-derotated x quadratures (shot-noise units) of every symbol in index order; a new "
    "float64 array on every read, empty unless keep_frames. run_tlo applies no phase "
    "correction, so its frames are the received quadratures.";
constexpr const char* frames_p = "The DSP-derotated p quadratures, as frames_x.";
constexpr const char* restore =
    "The record a pickle carries, from its fields in the order they are listed; the frames must\n"
    "both be empty or both hold n_used values.";
}  // namespace doc

// Every read of the frames is a new array, independent of the record.
F64Buffer get_frames_x(const SimOut& o) {
    return bind::copy_out("n_used", o.n_used, "symbols", o.frames_x);
}
F64Buffer get_frames_p(const SimOut& o) {
    return bind::copy_out("n_used", o.n_used, "symbols", o.frames_p);
}

// The pickled state: every field, in the order of the getters; the frames go out as lists made
// straight from the record.
using Frames = std::span<const double>;
using State = std::tuple<double, double, double, double, double, double, double, double, double,
                         double, std::uint64_t, Frames, Frames>;
State state(const SimOut& o) {
    check_memory("n_used", o.n_used, "symbols",
                 {bind::state_floats(o.frames_x.size()), bind::state_floats(o.frames_p.size())});
    return {o.v_err,    o.v_wrap,    o.t_hat, o.t_chan, o.sigma2_hat, o.xi_hat,   o.t_ideal,
            o.xi_ideal, o.pilot_snr, o.cfo,   o.n_used, o.frames_x,   o.frames_p};
}
// The frames convert straight into the record's buffers.
SimOut restore(double v_err, double v_wrap, double t_hat, double t_chan, double sigma2_hat,
               double xi_hat, double t_ideal, double xi_ideal, double pilot_snr, double cfo,
               std::uint64_t n_used, Buffer<double> frames_x, Buffer<double> frames_p) {
    return pipeline::restore(SimOut{v_err, v_wrap, t_hat, t_chan, sigma2_hat, xi_hat, t_ideal,
                                    xi_ideal, pilot_snr, cfo, n_used, std::move(frames_x),
                                    std::move(frames_p)});
}
// The frames' lengths against n_used, before any frame is converted.
void lengths(const bind::Claims& c) {
    pipeline::restore_lengths(c.count("n_used"), c.len("frames_x"), c.len("frames_p"));
}

const bind::Class simout = bind::cls<SimOut>(
    "SimOut", doc::SimOut, {},
    {
        bind::field<&SimOut::v_err>("v_err", doc::v_err),
        bind::field<&SimOut::v_wrap>("v_wrap", doc::v_wrap),
        bind::field<&SimOut::t_hat>("t_hat", doc::t_hat),
        bind::field<&SimOut::t_chan>("t_chan", doc::t_chan),
        bind::field<&SimOut::sigma2_hat>("sigma2_hat", doc::sigma2_hat),
        bind::field<&SimOut::xi_hat>("xi_hat", doc::xi_hat),
        bind::field<&SimOut::t_ideal>("t_ideal", doc::t_ideal),
        bind::field<&SimOut::xi_ideal>("xi_ideal", doc::xi_ideal),
        bind::field<&SimOut::pilot_snr>("pilot_snr", doc::pilot_snr),
        bind::field<&SimOut::cfo>("cfo", doc::cfo),
        bind::field<&SimOut::n_used>("n_used", doc::n_used),
        bind::property<&get_frames_x>("frames_x", doc::frames_x),
        bind::property<&get_frames_p>("frames_p", doc::frames_p),
    },
    bind::pickle<&state, &restore, &lengths>(
        "_restore(v_err, v_wrap, t_hat, t_chan, sigma2_hat, xi_hat, t_ideal, xi_ideal, pilot_snr, "
        "cfo, n_used, frames_x, frames_p)", doc::restore),
    {"n_used", "t_hat", "t_chan", "xi_hat"});
const bind::Registrar reg_class{simout};

// Validation runs with the lock held; each run releases it itself for the simulation.
const bind::Function functions[] = {
    bind::fn<pipeline::run_symbols>(
        "run_symbols(n, seed, va, t, xi, eta, vel, lw_alice, lw_lo, cfo, symbol_rate, pilot_db, "
        "pilot_frac, block, keep_frames, jitter=0.0)", doc::run_symbols),
    bind::fn<pipeline::run_tlo>(
        "run_tlo(n, seed, va, t, xi, eta, vel, linewidth, delay, symbol_rate, keep_frames, "
        "jitter=0.0)", doc::run_tlo),
};
const bind::Registrar reg{bind::table(functions)};
}  // namespace
