// symmap.hpp: the continuous-variable symbol map, the workload on which the compute backends are
// exercised and compared.
//
// Alice sends Gaussian-modulated coherent states; her laser and the receiver's local oscillator
// each drift by a Wiener phase walk; the channel rotates the state by the net laser phase,
// attenuates it and adds noise; the receiver measures both quadratures with a detection efficiency
// and electronic noise, and a pilot tone travels through the same channel. The receiver undoes
// the rotation with the true phase (an oracle derotation, no phase estimation) and reduces every
// block of 256 symbols to five sums, which the host finishes in 64-bit floats.
//
// Two passes, on the CPU pool or on the GPU: the first sums each block's phase increments, the
// host joins the blocks by a wrapped prefix scan in 64-bit floats, and the second replays every
// symbol of a block from its starting phase. Every draw is a function of (seed, stream, symbol
// index) alone, so the CPU result is the same bytes for any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pipeline.hpp"

namespace symmap {

// Symbols per block, on both paths.
inline constexpr std::uint64_t BLOCK = 256;
// Blocks per partial-sum record of the CPU evaluation.
inline constexpr std::uint64_t GROUP = 16;
// The smallest first-pass piece of the CPU evaluation, in blocks.
inline constexpr std::uint64_t MIN_PIECE = 8;

// The validated parameters and the constants derived from them.
struct Sym {
    std::uint64_t seed = 0;
    std::uint64_t nb = 0;  // number of blocks: n >> 8
    // The link constants and the pilot, as run_symbols derives them; link.bl is BLOCK.
    pipeline::LinkCfg link;
    double sd_tx = 0;  // per-symbol standard deviation of Alice's phase walk, rad
    double sd_lo = 0;  // the same for the local oscillator
    double eta = 0;    // kept for the finish
    double vel = 0;    // kept for the finish

    // Validates the twelve arguments in order (throwing Invalid at the first failure), refuses a
    // run whose host buffers on the CPU path or, with `gpu`, on the GPU paths do not fit in this
    // process's memory, and derives the constants.
    static Sym make(std::uint64_t n, std::uint64_t seed, double va, double t, double xi,
                    double eta, double vel, double lw_alice, double lw_lo, double symbol_rate,
                    double pilot_db, double pilot_frac, bool gpu);

    // The five stream keys (k0..k3 and the parity word each) in slot order alice, channel,
    // detect, walk_tx, walk_lo; the GPU configuration copies this table word for word.
    static std::array<std::uint32_t, 25> keys(std::uint64_t seed);
};

// Key-table slots.
namespace slot {
inline constexpr int alice = 0;    // modulation
inline constexpr int channel = 1;  // channel noise
inline constexpr int detect = 2;   // detection and pilot noise
inline constexpr int walk_tx = 3;  // Alice's phase-walk increments
inline constexpr int walk_lo = 4;  // local-oscillator phase-walk increments
}  // namespace slot

// The five sums of a block, a group of blocks or a whole run.
struct Sums {
    double s_aa = 0;  // sum of xa^2 + pa^2
    double s_ai = 0;  // sum of a . (derotated y)
    double s_yy = 0;  // sum of yx^2 + yp^2
    double p = 0;     // |pilot bin|^2, summed over blocks
    double n = 0;     // |adjacent bin|^2, summed over blocks
};

// One run's estimator outputs and cost.
struct SymStats {
    double t_hat = 0;      // regression slope S_ai / S_aa under the oracle phase
    double t_chan = 0;     // 2 t_hat^2 / eta
    double sigma2 = 0;     // per-quadrature residual variance of y - t_hat*a, SNU
    double xi = 0;         // excess noise referred to the channel input, SNU
    double pilot_snr = 0;  // pilot against the adjacent empty DFT bin, linear
    std::uint64_t n_used = 0;
    std::uint64_t groups = 0;  // partial-sum records finished in 64-bit floats
    double walk_ms = 0;        // GPU milliseconds of the first pass
    double fused_ms = 0;       // GPU milliseconds of the second pass
    double host_ms = 0;        // wall-clock milliseconds of the evaluation
};

// The starting phase of every block: C_0 = 0, C_(b+1) = wrap(C_b + W_b), in 64-bit floats.
std::vector<double> carry_scan(const std::vector<double>& walk_sums);

// The statistics from the totals; groups and the timings are the caller's.
SymStats finish(const Sym& sym, const Sums& total);

// A record rebuilt from a pickled state, after the check that n_used is at least two whole
// blocks, as every evaluation leaves it; throws Invalid otherwise.
SymStats restore(SymStats s);

// The symbol map on the worker pool in 64-bit floats: the reference the GPU is judged against.
// Validates with the interpreter lock held, then releases it for the evaluation.
SymStats cpu_symbols(std::uint64_t n, std::uint64_t seed, double va, double t, double xi,
                     double eta, double vel, double lw_alice, double lw_lo, double symbol_rate,
                     double pilot_db, double pilot_frac);

// The same map on the GPU in 32-bit floats, with the scan and the final reduction in 64-bit
// floats on the host. The fused variant replays the phase walk in its second pass; the split
// variant stores each symbol's phase between the passes. Validate with the interpreter lock
// held, then release it; a GPU failure throws GpuError.
SymStats gpu_symbols(std::uint64_t n, std::uint64_t seed, double va, double t, double xi,
                     double eta, double vel, double lw_alice, double lw_lo, double symbol_rate,
                     double pilot_db, double pilot_frac);
SymStats split_symbols(std::uint64_t n, std::uint64_t seed, double va, double t, double xi,
                       double eta, double vel, double lw_alice, double lw_lo, double symbol_rate,
                       double pilot_db, double pilot_frac);

// The 152 bytes of the symbol kernels' configuration: the key table, bl, nb, the pilot ramp as a
// 64-bit fixed-point fraction of a cycle (high word, low word) and the constants rounded to
// single precision, little-endian.
std::array<std::uint8_t, 152> sym_cfg(const Sym& sym);

}  // namespace symmap
