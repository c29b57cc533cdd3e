// bind/symmap.cpp: the symbol map's Python surface, `cpu_symbols`, `gpu_symbols`,
// `split_symbols` and the read-only record `SymStats`.
#include "../symmap.hpp"
#include "core.hpp"

namespace {
using symmap::SymStats;

namespace doc {
constexpr const char* SymStats =
    "One run's estimator outputs and cost. Downstream of these stays f64 on CPU.";
constexpr const char* t_hat =
    "Regression slope S_ai/S_aa of the derotated quadratures on Alice's symbols under the oracle "
    "phase; its expectation is sqrt(eta*t/2).";
constexpr const char* t_chan = "Channel transmittance derived from the slope, 2*t_hat^2/eta.";
constexpr const char* sigma2 =
    "Per-quadrature residual variance of y - t_hat*a, shot-noise units.";
constexpr const char* xi =
    "Excess noise referred to the channel input, shot-noise units; its error is that of sigma2 "
    "amplified by 1/(t*xi).";
constexpr const char* pilot_snr =
    "Pilot signal-to-noise ratio, linear, against the adjacent empty DFT bin.";
constexpr const char* n_used = "Symbols processed: n truncated to a whole number of blocks.";
constexpr const char* groups =
    "Partial-sum records finished in f64: one per group of 16 blocks on the CPU, one per "
    "workgroup on the GPU.";
constexpr const char* walk_ms = "GPU milliseconds of the first pass; 0 on the CPU.";
constexpr const char* fused_ms = "GPU milliseconds of the second pass; 0 on the CPU.";
constexpr const char* host_ms = "Wall-clock milliseconds of the evaluation.";
constexpr const char* restore =
    "The record a pickle carries, from its fields in the order they are listed; n_used must be\n"
    "at least two whole blocks of 256 symbols.";
constexpr const char* cpu_symbols =
    "The 64-bit arbiter: the per-symbol map on the CPU worker pool, reduced to sufficient "
    "statistics. n symbols (truncated to blocks of 256) of a Gaussian-modulated link with laser "
    "phase walks, an oracle derotation and a pilot tone; va, xi and vel in shot-noise units, the "
    "linewidths and symbol_rate in Hz, pilot_db against va, pilot_frac in cycles per symbol.";
constexpr const char* gpu_symbols =
    "The same per-symbol map on the GPU in 32-bit floats (WGSL kernels `walk` then `symbols`), "
    "the phase scan and the final reduction in f64 on the host; agrees with `cpu_symbols` to "
    "single precision and reports the GPU milliseconds of both passes. Raises RuntimeError when "
    "there is no GPU compute path.";
constexpr const char* split_symbols =
    "The same map with the phase stored between two kernels (`store` then `stats`, 4 bytes per "
    "symbol) rather than re-derived from the walk streams: the split arm of the benchmark "
    "comparison, not a production path. Raises RuntimeError when there is no GPU compute path "
    "or past the device's storage-binding cap.";
}  // namespace doc

// The pickled state: every field, in the order of the getters.
using State = std::tuple<double, double, double, double, double, std::uint64_t, std::uint64_t,
                         double, double, double>;
State state(const SymStats& s) {
    return {s.t_hat,  s.t_chan, s.sigma2,  s.xi,       s.pilot_snr,
            s.n_used, s.groups, s.walk_ms, s.fused_ms, s.host_ms};
}
SymStats restore(double t_hat, double t_chan, double sigma2, double xi, double pilot_snr,
                 std::uint64_t n_used, std::uint64_t groups, double walk_ms, double fused_ms,
                 double host_ms) {
    return symmap::restore(SymStats{t_hat, t_chan, sigma2, xi, pilot_snr, n_used, groups, walk_ms,
                                    fused_ms, host_ms});
}

const bind::Class symstats = bind::cls<SymStats>(
    "SymStats", doc::SymStats, {},
    {
        bind::field<&SymStats::t_hat>("t_hat", doc::t_hat),
        bind::field<&SymStats::t_chan>("t_chan", doc::t_chan),
        bind::field<&SymStats::sigma2>("sigma2", doc::sigma2),
        bind::field<&SymStats::xi>("xi", doc::xi),
        bind::field<&SymStats::pilot_snr>("pilot_snr", doc::pilot_snr),
        bind::field<&SymStats::n_used>("n_used", doc::n_used),
        bind::field<&SymStats::groups>("groups", doc::groups),
        bind::field<&SymStats::walk_ms>("walk_ms", doc::walk_ms),
        bind::field<&SymStats::fused_ms>("fused_ms", doc::fused_ms),
        bind::field<&SymStats::host_ms>("host_ms", doc::host_ms),
    },
    bind::pickle<&state, &restore>(
        "_restore(t_hat, t_chan, sigma2, xi, pilot_snr, n_used, groups, walk_ms, fused_ms, "
        "host_ms)", doc::restore),
    {"n_used", "t_hat", "xi"});
const bind::Registrar reg_class{symstats};

// Validation runs with the lock held; each evaluation releases it itself.
const bind::Function functions[] = {
    bind::fn<symmap::cpu_symbols>(
        "cpu_symbols(n, seed, va, t, xi, eta, vel, lw_alice, lw_lo, symbol_rate, pilot_db, "
        "pilot_frac)", doc::cpu_symbols),
    bind::fn<symmap::gpu_symbols>(
        "gpu_symbols(n, seed, va, t, xi, eta, vel, lw_alice, lw_lo, symbol_rate, pilot_db, "
        "pilot_frac)", doc::gpu_symbols),
    bind::fn<symmap::split_symbols>(
        "split_symbols(n, seed, va, t, xi, eta, vel, lw_alice, lw_lo, symbol_rate, pilot_db, "
        "pilot_frac)", doc::split_symbols),
};
const bind::Registrar reg{bind::table(functions)};
}  // namespace
