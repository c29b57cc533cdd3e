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
    });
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
