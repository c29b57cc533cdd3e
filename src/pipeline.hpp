// pipeline.hpp: the continuous-variable link simulation. A Gaussian-modulated coherent-state link
// with laser phase noise, a carrier-frequency offset, timing-jitter fading and a pilot tone, read
// by a heterodyne receiver whose signal processing estimates the phase from the pilot alone
// (run_symbols); and the same link with a local oscillator transmitted beside the signal, whose
// only phase impairment is an independent residual phase per symbol (run_tlo).
//
// Every random quantity of symbol k is a function of (seed, stage, k) only, and every parallel
// piece works on fixed chunk boundaries and is reduced on the calling thread in index order, so
// every result is the same bytes for any number of worker threads.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "array.hpp"
#include "std.hpp"
#include "threefry.hpp"

namespace pipeline {

// Fixed chunk length of the phase walk, the coarse offset window and the statistics groups.
inline constexpr std::uint64_t CHUNK = 4096;

// Nearest integer, halves away from zero. The constant is the double just below 1/2, so that
// y + copysign(1/2, y) cannot round up to the next integer for y just below a half.
inline double round_half_away(double y) {
    return std::trunc(y + std::copysign(0.49999999999999994, y));
}

// The phase wrap x - 2*pi*R(x/2*pi), in [-pi, pi]; the product is rounded before subtracting.
// From |x| = 2^41 on, the rounded product loses whole turns and the difference leaves [-pi, pi]
// (far enough out it is 0 or a large even number), so a laser with absurd phase steps would
// look phase-stable; there the exact remainder keeps every phase in range. Below 2^41 the
// result is the formula's, to the bit. Below 3 in magnitude x/(2*pi) < 0.48 rounds to a zero
// turn, and x - (+-0) is x, or +0 for either zero, which x + 0 gives without the division (the
// running walk phase takes this path on almost every symbol).
inline double wrap(double x) {
    if (std::fabs(x) < 3.0) return x + 0.0;
    if (!(std::fabs(x) < 0x1p41)) return std::remainder(x, TAU);
    const double r = round_half_away(x / TAU);
    const double m = r * TAU;
    return x - m;
}

// Fractional part in [0, 1), also for negative v.
inline double frac(double v) { return v - std::floor(v); }

// ---- the same, element by element over arrays ----------------------------------------------
// Two elements at a time in GCC's generic vectors (plain SSE2), written without branches or
// integer conversions; every element gets the bits of the one-value function. Beyond the
// bounds where the branch-free forms hold, an element goes through the one-value function.
namespace pair2 {
typedef double V __attribute__((vector_size(16)));
typedef std::int64_t M __attribute__((vector_size(16)));
inline constexpr std::int64_t SIGN = std::int64_t{1} << 63;
inline M as_m(V v) { return reinterpret_cast<M>(v); }
inline V as_v(M m) { return reinterpret_cast<V>(m); }
inline V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(double* p, V v) { std::memcpy(p, &v, sizeof v); }
// 1.0 where the mask is set, +0 elsewhere.
inline V ones(M mask) { return as_v(mask & as_m(V{1.0, 1.0})); }

// trunc(v) for |v| < 2^51: |v| rounded to an integer by adding and taking off 2^52 (exact in
// that range), one taken off where that rounded up, and v's sign put back (trunc keeps the sign
// of a zero result).
inline V trunc_small(V v) {
    const M sign = as_m(v) & SIGN;
    const V a = as_v(as_m(v) & ~SIGN);
    const V t = (a + 0x1p52) - 0x1p52;
    return as_v(as_m(t - ones(t > a)) | sign);
}

// floor(v) for |v| < 2^51: v rounded to an integer by adding and taking off 1.5 * 2^52, one
// taken off where that rounded up, and a zero result given v's sign (floor(-0) is -0; no
// negative v below zero rounds to a zero result here).
inline V floor_small(V v) {
    const V t = (v + 0x1.8p52) - 0x1.8p52;
    const V f = t - ones(t > v);
    const M zero = f == 0.0;
    return as_v((zero & as_m(v * 0.0)) | (~zero & as_m(f)));
}

// Lanes whose magnitude is not below the bound (NaN included).
inline M not_below(V v, double bound) { return ~(as_v(as_m(v) & ~SIGN) < bound); }

// out[j] = one(x[j]) for j < m, taken two at a time as pair(v) for the elements below bound in
// magnitude, where pair gives one's bits; the rest, and a last odd element, go through one.
template <class Pair, class One>
inline void by_pairs(const double* x, double* out, std::size_t m, double bound, Pair pair,
                     One one) {
    M far = {0, 0};
    std::size_t j = 0;
    for (; j + 2 <= m; j += 2) {
        const V v = load(x + j);
        store(out + j, pair(v));
        far |= not_below(v, bound);
    }
    for (; j < m; ++j) out[j] = one(x[j]);
    if ((far[0] | far[1]) != 0)
        for (std::size_t i = 0; i < m; ++i)
            if (!(std::fabs(x[i]) < bound)) out[i] = one(x[i]);
}
}  // namespace pair2

// out[j] = wrap(x[j]) for j < m; out may not overlap x. Below 2^41 in magnitude wrap's formula
// is taken for every element: under 3 its turn count is +-0, and x - (+-0) is x + 0, the fast
// path's value.
inline void wrap_n(const double* x, double* out, std::size_t m) {
    using namespace pair2;
    const auto pair = [](V v) {
        const V y = v / TAU;
        // round_half_away(y) = trunc(y + copysign(0.49999999999999994, y))
        const V h = as_v(as_m(V{0.49999999999999994, 0.49999999999999994}) | (as_m(y) & SIGN));
        return v - trunc_small(y + h) * TAU;
    };
    by_pairs(x, out, m, 0x1p41, pair, [](double v) { return wrap(v); });
}

// out[j] = frac(x[j]) for j < m; out may not overlap x.
inline void frac_n(const double* x, double* out, std::size_t m) {
    using namespace pair2;
    by_pairs(x, out, m, 0x1p51, [](V v) { return v - floor_small(v); },
             [](double v) { return frac(v); });
}

// The net laser phase between the transmitter and the local oscillator, one value per symbol,
// wrapped into [-pi, pi]: the running sum of the increments sd_tx*Z3_k - sd_lo*Z4_k, where Z3_k
// and Z4_k are the first Box-Muller normals of the blocks at counter k of the streams of stages
// 3 and 4. A zero standard deviation draws nothing. Callers pass finite sd >= 0.
Buffer<double> walk(std::uint64_t n, std::uint64_t seed, double sd_tx, double sd_lo);

// The constants every per-symbol operation reads.
struct LinkCfg {
    std::vector<double> cfo_table;  // compensation angle by symbol index mod 4*bl, or empty
    double ampl = 0;                // sqrt(va): modulation amplitude per quadrature
    double root_t = 0;              // sqrt(t): amplitude transmittance
    double ch_sd = 0;               // sqrt(t*xi + 1): channel-output noise
    double gain = 0;                // sqrt(eta/2): heterodyne split times efficiency
    double det_sd = 0;              // detection noise: loss vacuum, second port, electronics
    double pilot_amp = 0;           // received pilot amplitude
    double pilot_sd = 0;            // the pilot's whole noise per component
    double pilot_frac = 0;          // pilot frequency, cycles per symbol
    std::uint64_t bl = 0;           // block length in symbols
    double fade = 0;                // timing-jitter fade exponent jitter^2/4
};

// The link constants of the symbol model: amplitude, transmittance, channel and detection noise;
// the pilot fields, bl and fade are left at 0.
LinkCfg link_cfg(double va, double t, double xi, double eta, double vel);

// The same with the received pilot: amplitude sqrt(10^(pilot_db/10) va) root_t gain, its whole
// noise as one normal per component, and its frequency in cycles per symbol.
LinkCfg pilot_link_cfg(double va, double t, double xi, double eta, double vel, double pilot_db,
                       double pilot_frac);

// Per-symbol standard deviation sqrt(2*pi*linewidth/symbol_rate) of a laser's Wiener phase walk,
// rad.
double phase_step(double linewidth, double symbol_rate);

// The fade exponent (0.25*jitter)*jitter of an rms sampling-instant error `jitter` (in pulse
// widths); throws Invalid when it is not finite.
double fade_of(double jitter);

// The three stream keys the statistics read.
struct Keys {
    Stream alice;    // stage 1: modulation and the jitter normal
    Stream channel;  // stage 2: channel noise
    Stream detect;   // stage 5: detection and pilot noise
};

// Alice's symbol and the received quadratures of one symbol.
struct Received {
    double xa, pa;  // Alice's quadratures
    double yx, yp;  // after laser phase, channel, fade and detection
};

// Symbol k at true phase theta, with the detection-noise pair (dx, dp) of the same symbol.
Received receive(std::uint64_t k, double theta, const LinkCfg& cfg, const Stream& alice,
                 const Stream& channel, double dx, double dp);

// The demodulated pilot sample of symbol k and the data symbol's detection-noise pair, both from
// the block at counter k of the detect stream.
struct PilotSample {
    double w_re, w_im;
    double dx, dp;
};
PilotSample pilot_at(std::uint64_t k, std::span<const double> theta, const LinkCfg& cfg,
                     const Stream& detect);

// The seven per-symbol sums of the statistics, taken against the expected slope g.
struct LinkSums {
    double s_aa = 0;        // x_A^2 + p_A^2
    double s_ar = 0;        // a . r with the DSP residual r
    double s_rr = 0;        // |r|^2
    double s_ar_ideal = 0;  // a . r~ with the oracle residual
    double s_rr_ideal = 0;  // |r~|^2
    double s_wrap = 0;      // wrapped phase error squared
    double s_err = 0;       // 1 - cos of the phase error
    void add(const LinkSums& o);
    bool finite() const;
};

// Everything `gather` reads besides the sums it returns.
struct GatherIn {
    const LinkCfg& cfg;
    std::span<const double> theta;  // true phase of every symbol
    std::span<const double> track;  // receiver phase at every block centre
    const Keys& keys;
    std::span<const double> noise;  // detection-noise pairs by symbol, or empty
    std::uint64_t nb;               // blocks
    std::uint64_t group_blocks;     // blocks per pool task, >= 1
    bool keep_frames;
};

struct Gathered {
    Buffer<double> frames_x, frames_p;  // empty unless frames were kept
    LinkSums sums;
};

// Regenerates every symbol, derotates it by the estimated and by the true phase, and adds the
// sums by groups of blocks on the pool (groups added in order on the calling thread).
Gathered gather(const GatherIn& in);

// One link run.
struct SimOut {
    double v_err = 0;       // -2 ln E[cos(theta - theta_hat)], rad^2
    double v_wrap = 0;      // E[wrap(theta - theta_hat)^2], rad^2
    double t_hat = 0;       // regression slope of the DSP frames on Alice's symbols
    double t_chan = 0;      // 2 t_hat^2 / eta
    double sigma2_hat = 0;  // residual variance per quadrature, SNU
    double xi_hat = 0;      // excess noise at the channel input from the DSP frames
    double t_ideal = 0;     // the slope under the true phase
    double xi_ideal = 0;    // excess noise under the true phase
    double pilot_snr = 0;   // pilot against the adjacent empty DFT bin
    double cfo = 0;         // estimated carrier-frequency offset, Hz
    std::uint64_t n_used = 0;
    Buffer<double> frames_x, frames_p;
};

// The eleven statistical fields from the totals (pilot_snr and cfo are left to the caller).
// g is the expected slope root_t*gain.
SimOut finish(const LinkSums& s, double g, double eta, double vel, std::uint64_t n_used);

// A whole link run with pilot-tone processing; validates with the interpreter lock held, then
// releases it for the simulation.
SimOut run_symbols(std::uint64_t n, std::uint64_t seed, double va, double t, double xi,
                   double eta, double vel, double lw_alice, double lw_lo, double cfo,
                   double symbol_rate, double pilot_db, double pilot_frac, std::uint64_t block,
                   bool keep_frames, double jitter);

// A whole link run with a transmitted local oscillator: no pilot, no frequency offset and no
// phase correction; the residual phase of every symbol is an independent normal of variance
// tlo_phase(linewidth, delay). Validates with the interpreter lock held, then releases it for
// the simulation.
SimOut run_tlo(std::uint64_t n, std::uint64_t seed, double va, double t, double xi, double eta,
               double vel, double linewidth, double delay, double symbol_rate, bool keep_frames,
               double jitter);

// The frame lengths a pickled state claims, before any frame is converted: both empty or both
// n_used values, as every run leaves them, and room for the two; throws Invalid otherwise.
void restore_lengths(std::uint64_t n_used, std::uint64_t frames_x, std::uint64_t frames_p);

// A record rebuilt from a pickled state, after the check that its frames are both empty or both
// hold n_used values, as every run leaves them; throws Invalid otherwise.
SimOut restore(SimOut o);

}  // namespace pipeline
