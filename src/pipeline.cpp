// pipeline.cpp: the continuous-variable link simulation, with pilot-tone signal processing
// (run_symbols) and with a transmitted local oscillator (run_tlo).
//
// Road of a run_symbols run: laser phase walk and frequency-offset ramp (parallel over
// 4096-symbol chunks), coarse offset from the pilot's symbol-to-symbol rotation over at most 2^18
// symbols, one pilot DFT bin (and its empty neighbour) per block, unwrapping of the block phases
// into a track with a fitted slope, then the statistics by groups of blocks, every symbol
// regenerated from its streams. A run_tlo run draws an independent residual phase per symbol
// and gathers the same statistics against an all-zero track. All parallel pieces have fixed
// boundaries and are reduced in index order.
#include "pipeline.hpp"

#include <math.h>  // exp10, a GNU extension of the C library

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "gil.hpp"
#include "link_checks.hpp"
#include "pool.hpp"
#include "std.hpp"
#include "tlo.hpp"
#include "vmath.hpp"

namespace pipeline {
namespace {

// ---- messages ------------------------------------------------------------------------------
constexpr std::string_view JITTER_FADE_MSG = "jitter must square to a finite width ratio, got {}";
constexpr std::string_view CFO_MSG =
    "cfo must satisfy 2*|cfo| < symbol_rate, got {} at {}: one sample per symbol aliases an "
    "offset at or past Nyquist; lower cfo or raise symbol_rate";
constexpr std::string_view BLOCK_MSG = "block must be >= 2, got {}";
constexpr std::string_view BLOCKS_MSG = "n must cover at least two DSP blocks";
// run_tlo: delay and the symbol period 1/symbol_rate; the group length and n.
constexpr std::string_view DELAY_MSG =
    "the multiplexing delay is {} s against a symbol period of {} s: residual phases are "
    "independent only while the delay fits inside one symbol period; shorten the delay or lower "
    "symbol_rate";
constexpr std::string_view GROUPS_MSG = "n must cover at least one {}-symbol group, got {}";
// restore: n_used and the two frame lengths.
constexpr std::string_view FRAMES_MSG =
    "frames_x and frames_p must both be empty or both hold n_used = {} values, got {} and {}";
// The ranges of the link parameters and the refusals of overflowing inputs are link_checks',
// shared with the symbol map, as is the largest normal radius the bounds are built on.
using link_checks::MAX_RADIUS;

// The coarse offset looks at no more than 2^18 symbols.
constexpr std::uint64_t WINDOW = 262144;
// Largest noise cache, in floats (2^26: 512 MiB, 2^25 symbols).
constexpr std::uint64_t MAX_CACHE = std::uint64_t{1} << 26;
// Cosines and sines of the compensation angles are tabulated up to this period; beyond it the
// pilot pass evaluates them per symbol (same values).
constexpr std::uint64_t MAX_TRIG_TABLE = std::uint64_t{1} << 20;

// ---- draws ---------------------------------------------------------------------------------
// The walk and the statistics read several streams in step, a batch of counters at a time.
using threefry::LANES;
using Batch = threefry::Lanes<LANES>;

// The Box-Muller pieces (radius, angle, first_normal, normal_pairs) are threefry.hpp's; every
// sine, cosine and logarithm of a symbol goes through vmath, one value or a batch at a time, with
// the same bits either way.

// A batch's Box-Muller pairs: c[j] = r cos(a), s[j] = r sin(a).
struct Pairs {
    double c[LANES], s[LANES];
};

// The Box-Muller pairs of up to four (batch, word pair) entries through one call of the vector
// math: an entry's pairs are the LANES values of c and s from the offset add() returned for it,
// each the value normal_pairs gives for that batch and pair (every lane is computed on its own).
// One call per batch of symbols instead of one per entry spares the vector body's set-up.
struct PairSet {
    static constexpr std::size_t MAX = 4;
    std::uint32_t wr[MAX * LANES], wa[MAX * LANES];
    double c[MAX * LANES], s[MAX * LANES];
    std::size_t n = 0;

    // Queues the pair (w[j], w[j + 1]) of b; returns its offset into c and s.
    std::size_t add(const Batch& b, int j) {
        std::memcpy(wr + n, b.w[j], sizeof b.w[j]);
        std::memcpy(wa + n, b.w[j + 1], sizeof b.w[j + 1]);
        const std::size_t at = n;
        n += LANES;
        return at;
    }
    // Evaluates every queued pair and empties the queue (the values stay until the next run).
    void run() {
        vmath::box_muller(wr, wa, c, s, n);
        n = 0;
    }
};

// Cos and sin of the same argument.
struct CosSin {
    double c, s;
};
inline CosSin cos_sin(double x) {
    CosSin out;
    vmath::sincos(&x, &out.s, &out.c, 1);
    return out;
}

// ---- the walk ------------------------------------------------------------------------------
// The walk written into out[0 .. n), every element assigned, with an optional frequency-offset
// ramp folded into its second pass: the output at k becomes wrap(frac(k*r)*2*pi + theta_k),
// element by element exactly as a separate pass over the walk would give it, while the running
// phase carries on without the ramp. The buffer need not be initialised: each chunk's task writes
// its own elements first, so the pages are also first touched in parallel.
void walk_into(double* out, std::uint64_t n, std::uint64_t seed, double sd_tx, double sd_lo,
               bool ramp, double r) {
    const std::uint64_t chunks = ceil_div(n, CHUNK);
    if (sd_tx == 0 && sd_lo == 0) {
        // No laser drift: every phase is exactly 0 and no stream is drawn.
        pool::for_chunks(chunks, [&](std::size_t c) {
            const std::uint64_t first = c * CHUNK;
            const std::uint64_t last = std::min(first + CHUNK, n);
            for (std::uint64_t k = first; k < last; ++k)
                out[k] = ramp ? wrap(frac(static_cast<double>(k) * r) * TAU + 0.0) : 0.0;
        });
        return;
    }
    const Stream tx(seed, stage::walk_tx);
    const Stream lo(seed, stage::walk_lo);
    std::vector<double> sums(chunks, 0.0);
    // Pass 1: the increments and each chunk's plain (unwrapped) total.
    pool::for_chunks(chunks, [&](std::size_t c) {
        const std::uint64_t first = c * CHUNK;
        const std::uint64_t last = std::min(first + CHUNK, n);
        Batch bt, bo;
        PairSet z;
        std::size_t at_tx = 0, at_lo = 0;
        double s = 0.0;
        for (std::uint64_t k0 = first; k0 < last; k0 += LANES) {
            if (sd_tx != 0) {
                tx.blocks(k0, 0, bt);
                at_tx = z.add(bt, 0);
            }
            if (sd_lo != 0) {
                lo.blocks(k0, 0, bo);
                at_lo = z.add(bo, 0);
            }
            z.run();
            const double* zt = z.c + at_tx;
            const double* zo = z.c + at_lo;
            const std::uint64_t m = std::min<std::uint64_t>(LANES, last - k0);
            for (std::uint64_t j = 0; j < m; ++j) {
                double d = 0.0;
                if (sd_tx != 0) d = sd_tx * zt[j];
                if (sd_lo != 0) d = d - sd_lo * zo[j];
                out[k0 + j] = d;
                s = s + d;
            }
        }
        sums[c] = s;
    });
    // Carry, in chunk order: the wrapped phase before each chunk's first increment.
    std::vector<double> carry(chunks, 0.0);
    double p = 0.0;
    for (std::uint64_t c = 0; c < chunks; ++c) {
        carry[c] = p;
        p = wrap(p + sums[c]);
    }
    // Pass 2: the wrapped running sum from each chunk's carry.
    pool::for_chunks(chunks, [&](std::size_t c) {
        const std::uint64_t first = c * CHUNK;
        const std::uint64_t last = std::min(first + CHUNK, n);
        double m = carry[c];
        for (std::uint64_t k = first; k < last; ++k) {
            m = wrap(m + out[k]);
            out[k] = m;
        }
        if (!ramp) return;
        // The ramp, LANES symbols at a time outside the running sum's chain.
        double turn[LANES], angle[LANES];
        for (std::uint64_t k0 = first; k0 < last; k0 += LANES) {
            const std::uint64_t len = std::min<std::uint64_t>(LANES, last - k0);
            for (std::uint64_t j = 0; j < len; ++j) angle[j] = static_cast<double>(k0 + j) * r;
            frac_n(angle, turn, len);
            for (std::uint64_t j = 0; j < len; ++j) angle[j] = turn[j] * TAU + out[k0 + j];
            wrap_n(angle, out + k0, len);
        }
    });
}

// ---- pilot ---------------------------------------------------------------------------------
// A complex number: one pilot sample or a sum of them.
struct Phasor {
    double re = 0, im = 0;
};

// The pilot carrier angle frac(k*pilot_frac)*2*pi with its cosine and sine. When pilot_frac is
// j/2^m (m <= 12) and every product k*pilot_frac of the run is exact, frac(k*pilot_frac) is the
// exact number ((k*j) mod 2^m)/2^m, which depends on k mod 2^m only; the angles of one period
// and their cosines and sines are then computed once and looked up, giving the same values.
class Carrier {
public:
    // Evaluates every angle.
    explicit Carrier(double pilot_frac) : frac_(pilot_frac) {}
    // Looks the angles up when symbols 0 .. n - 1 allow it.
    Carrier(double pilot_frac, std::uint64_t n) : frac_(pilot_frac) {
        constexpr int MAX_LOG2 = 12;
        for (int m = 0; m <= MAX_LOG2; ++m) {
            const double j = std::ldexp(pilot_frac, m);
            if (j != std::trunc(j)) continue;
            if (!(std::fabs(j) * static_cast<double>(n) < 0x1p52)) return;
            const std::uint64_t period = std::uint64_t{1} << m;
            mask_ = period - 1;
            angle_.resize(period);
            cos_.resize(period);
            sin_.resize(period);
            for (std::uint64_t k = 0; k < period; ++k)
                angle_[k] = frac(static_cast<double>(k) * pilot_frac) * TAU;
            vmath::sincos(angle_.data(), sin_.data(), cos_.data(), period);
            return;
        }
    }
    // Angle, cosine and sine of symbol k.
    double angle(std::uint64_t k, CosSin& cs) const {
        if (angle_.empty()) {
            const double c = frac(static_cast<double>(k) * frac_) * TAU;
            cs = cos_sin(c);
            return c;
        }
        const std::uint64_t i = k & mask_;
        cs = {cos_[i], sin_[i]};
        return angle_[i];
    }
    // The same for the m <= LANES symbols k0, k0 + 1, ...: angles, cosines and sines.
    void angles(std::uint64_t k0, std::uint64_t m, double* ang, double* c, double* s) const {
        if (angle_.empty()) {
            for (std::uint64_t j = 0; j < m; ++j)
                ang[j] = frac(static_cast<double>(k0 + j) * frac_) * TAU;
            vmath::sincos(ang, s, c, m);
            return;
        }
        for (std::uint64_t j = 0; j < m; ++j) {
            const std::uint64_t i = (k0 + j) & mask_;
            ang[j] = angle_[i];
            c[j] = cos_[i];
            s[j] = sin_[i];
        }
    }

private:
    double frac_;
    std::uint64_t mask_ = 0;
    std::vector<double> angle_, cos_, sin_;
};

// The pilot sample from its pieces: the noise pair q, the tone at theta + carrier and the
// carrier's cosine and sine; dx, dp are passed through.
inline PilotSample pilot_sample(const LinkCfg& cfg, double q_re, double q_im, CosSin tone,
                                CosSin car, double dx, double dp) {
    const double z_re = cfg.pilot_amp * tone.c + cfg.pilot_sd * q_re;
    const double z_im = cfg.pilot_amp * tone.s + cfg.pilot_sd * q_im;
    return {z_re * car.c + z_im * car.s, z_im * car.c - z_re * car.s, dx, dp};
}

// The pilot sample of symbol k from the words of its detect block; also the detection pair.
inline PilotSample pilot_from(std::uint64_t k, double theta, const LinkCfg& cfg,
                              const Carrier& carrier, const threefry::Words& w) {
    const double r0 = radius(w[0]);
    const CosSin a0 = cos_sin(angle(w[1]));
    const double r1 = radius(w[2]);
    const CosSin a1 = cos_sin(angle(w[3]));
    CosSin car;
    const double c = carrier.angle(k, car);
    return pilot_sample(cfg, r1 * a1.c, r1 * a1.s, cos_sin(theta + c), car, r0 * a0.c, r0 * a0.s);
}

// The pilot samples of the m <= LANES symbols k0, k0 + 1, ... from a batch of their detect
// blocks (lanes from m on are not written): the same values as pilot_from.
void pilot_batch(std::uint64_t k0, std::uint64_t m, std::span<const double> theta,
                 const LinkCfg& cfg, const Carrier& carrier, const Batch& bd, PilotSample* out) {
    PairSet z;
    const std::size_t at_d = z.add(bd, 0);
    const std::size_t at_q = z.add(bd, 2);
    z.run();
    const double *d_c = z.c + at_d, *d_s = z.s + at_d, *q_c = z.c + at_q, *q_s = z.s + at_q;
    double car[LANES], car_c[LANES], car_s[LANES], tone[LANES], tone_c[LANES], tone_s[LANES];
    carrier.angles(k0, m, car, car_c, car_s);
    for (std::uint64_t j = 0; j < m; ++j) tone[j] = theta[k0 + j] + car[j];
    vmath::sincos(tone, tone_s, tone_c, m);
    for (std::uint64_t j = 0; j < m; ++j)
        out[j] = pilot_sample(cfg, q_c[j], q_s[j], {tone_c[j], tone_s[j]}, {car_c[j], car_s[j]},
                              d_c[j], d_s[j]);
}

// Coarse frequency offset: the angle of the summed symbol-to-symbol pilot rotation over the
// first min(n_used, 2^18) symbols, in radians per symbol. Chunks of 4096 symbol pairs. Each of
// those symbols' pilot samples is also stored in head (of that length), so that the pilot pass
// reads them rather than drawing them again.
double coarse_rotation(std::span<const double> theta, const LinkCfg& cfg, const Carrier& carrier,
                       const Stream& detect, std::span<PilotSample> head) {
    const std::uint64_t w = std::min<std::uint64_t>(theta.size(), WINDOW);
    const std::uint64_t pairs = w - 1;
    const std::uint64_t chunks = ceil_div(pairs, CHUNK);
    std::vector<Phasor> sums(chunks);
    pool::for_chunks(chunks, [&](std::size_t c) {
        const std::uint64_t first = c * CHUNK;  // symbol of the first `prev`
        const std::uint64_t last = std::min(first + CHUNK, pairs);
        Phasor prev, acc;
        Batch bd;
        PilotSample ps[LANES];
        for (std::uint64_t k0 = first; k0 <= last; k0 += LANES) {
            detect.blocks(k0, 0, bd);
            const std::uint64_t m = std::min<std::uint64_t>(LANES, last + 1 - k0);
            pilot_batch(k0, m, theta, cfg, carrier, bd, ps);
            for (std::uint64_t j = 0; j < m; ++j) {
                const PilotSample& p = ps[j];
                // A chunk's last symbol is the next chunk's first: the next chunk stores it.
                if (k0 + j < last || last == pairs) head[k0 + j] = p;
                if (k0 + j != first) {
                    acc.re = acc.re + (p.w_re * prev.re + p.w_im * prev.im);
                    acc.im = acc.im + (p.w_im * prev.re - p.w_re * prev.im);
                }
                prev = {p.w_re, p.w_im};
            }
        }
        sums[c] = acc;
    });
    Phasor total;
    for (const Phasor& s : sums) {
        total.re = total.re + s.re;
        total.im = total.im + s.im;
    }
    return std::atan2(total.im, total.re);
}

// Tone (bin 0) and adjacent (bin +1) of one block's pilot DFT.
struct PilotBins {
    Phasor tone, adj;
};

// The frequency-offset compensation of cfo_bin bins of symbol_rate/(4*block): the angle of each
// symbol index modulo the period 4*block, (((b*cfo_bin) mod P)*2*pi)/P with a non-negative
// remainder, and (for periods up to 2^20) the cosines and sines the pilot pass derotates by.
struct Compensation {
    std::vector<double> angle, cos, sin;
};

Compensation compensation(std::int64_t cfo_bin, std::uint64_t block) {
    Compensation out;
    if (cfo_bin == 0) return out;
    const std::uint64_t period = block * 4;
    const double p_f = static_cast<double>(block) * 4.0;
    out.angle.resize(period);
    const __int128 p = period;  // b*cfo_bin needs up to 127 bits
    gil::Pace pace;  // four blocks of 128-bit remainders: seconds at the largest blocks
    for (std::uint64_t b = 0; b < period; ++b) {
        pace.tick(1);
        __int128 m = (static_cast<__int128>(b) * cfo_bin) % p;
        if (m < 0) m += p;
        out.angle[b] = (static_cast<double>(static_cast<std::uint64_t>(m)) * TAU) / p_f;
    }
    if (period <= MAX_TRIG_TABLE) {
        out.cos.resize(period);
        out.sin.resize(period);
        vmath::sincos(out.angle.data(), out.sin.data(), out.cos.data(), period);
    }
    return out;
}

// The pilot bins of every block, on the pool in groups of about 4096 symbols; stores each
// symbol's detection-noise pair in the cache when there is one. The samples of the first
// head.size() symbols are coarse_rotation's, read back (the same values).
Buffer<PilotBins> pilot_bins(std::span<const double> theta, const LinkCfg& cfg,
                             const Carrier& carrier, const Compensation& comp,
                             const Stream& detect, std::uint64_t nb, std::span<double> noise,
                             std::span<const PilotSample> head) {
    const std::uint64_t block = cfg.bl;
    std::vector<double> tw_angle(block), tw_c(block), tw_s(block);
    const double bl_f = static_cast<double>(block);
    // A block may be as long as the caller asks: the table in pieces, with a look between.
    constexpr std::uint64_t PIECE = std::uint64_t{1} << 16;
    for (std::uint64_t i0 = 0; i0 < block; i0 += PIECE) {
        gil::check();
        const std::uint64_t i1 = std::min(block, i0 + PIECE);
        for (std::uint64_t i = i0; i < i1; ++i)
            tw_angle[i] = (static_cast<double>(i) * TAU) / bl_f;
        vmath::sincos(tw_angle.data() + i0, tw_s.data() + i0, tw_c.data() + i0, i1 - i0);
    }
    // A bin per block: with short blocks, gigabytes, filled in pieces that Ctrl-C can stop
    // between (and in huge pages, which unmap in milliseconds when it does).
    Buffer<PilotBins> bins;
    paced_fill(bins, nb, PilotBins{});
    const std::uint64_t group_blocks = std::max<std::uint64_t>(1, ceil_div(CHUNK, block));
    pool::for_chunks(ceil_div(nb, group_blocks), [&](std::size_t grp) {
        const std::uint64_t b0 = grp * group_blocks;
        const std::uint64_t b1 = std::min(b0 + group_blocks, nb);
        std::uint64_t b = b0, i = 0, off = block * (b % 4);
        Phasor tone, adj;
        Batch bd;
        PilotSample ps[LANES];
        double cs_c[LANES], cs_s[LANES], w_re[LANES], w_im[LANES], a_re[LANES], a_im[LANES];
        const std::uint64_t last = b1 * block;
        for (std::uint64_t k0 = b0 * block; k0 < last; k0 += LANES) {
            // A group holds one block at least, as long as the caller asks: stop inside it.
            if (((k0 - b0 * block) & 0xffff) == 0) pool::checkpoint();
            const std::uint64_t m = std::min<std::uint64_t>(LANES, last - k0);
            const PilotSample* samples = ps;
            if (k0 + m <= head.size()) {
                samples = head.data() + k0;
            } else {
                detect.blocks(k0, 0, bd);
                pilot_batch(k0, m, theta, cfg, carrier, bd, ps);
            }
            if (!noise.empty()) {
                for (std::uint64_t j = 0; j < m; ++j) {
                    noise[2 * (k0 + j)] = samples[j].dx;
                    noise[2 * (k0 + j) + 1] = samples[j].dp;
                }
            }
            // The batch in runs inside one block: each run's derotated samples and their
            // twiddled values element by element (several per instruction), then the sums in
            // symbol order.
            for (std::uint64_t j0 = 0; j0 < m;) {
                const std::uint64_t len = std::min(m - j0, block - i);
                const PilotSample* p = samples + j0;
                if (!comp.angle.empty()) {
                    // The table's cosines and sines, or the same values evaluated here.
                    const double *cc = cs_c, *ss = cs_s;
                    if (comp.cos.empty()) {
                        vmath::sincos(comp.angle.data() + off + i, cs_s, cs_c, len);
                    } else {
                        cc = comp.cos.data() + off + i;
                        ss = comp.sin.data() + off + i;
                    }
                    for (std::uint64_t j = 0; j < len; ++j) {
                        w_re[j] = p[j].w_re * cc[j] + p[j].w_im * ss[j];
                        w_im[j] = p[j].w_im * cc[j] - p[j].w_re * ss[j];
                    }
                } else {
                    for (std::uint64_t j = 0; j < len; ++j) {
                        w_re[j] = p[j].w_re;
                        w_im[j] = p[j].w_im;
                    }
                }
                const double *twc = tw_c.data() + i, *tws = tw_s.data() + i;
                for (std::uint64_t j = 0; j < len; ++j) {
                    a_re[j] = w_re[j] * twc[j] + w_im[j] * tws[j];
                    a_im[j] = w_im[j] * twc[j] - w_re[j] * tws[j];
                }
                for (std::uint64_t j = 0; j < len; ++j) {
                    tone.re = tone.re + w_re[j];
                    tone.im = tone.im + w_im[j];
                    adj.re = adj.re + a_re[j];
                    adj.im = adj.im + a_im[j];
                }
                j0 += len;
                i += len;
                if (i == block) {
                    bins[b] = {tone, adj};
                    tone = adj = Phasor{};
                    i = 0;
                    ++b;
                    off = block * (b % 4);
                }
            }
        }
    });
    return bins;
}

// The three passes over the blocks below (the track, its slope, the pilot's power) run on the
// calling thread, over hundreds of millions of blocks when blocks are short: they look for
// Ctrl-C as they go.
//
// The tone phases of the blocks unwrapped into a track: U collects the whole turns that take
// each step X_b - X_(b-1) into [-pi, pi].
Buffer<double> phase_track(std::span<const PilotBins> bins) {
    Buffer<double> track;
    track.reserve(bins.size());
    double u = 0.0;
    double prev = std::atan2(bins[0].tone.im, bins[0].tone.re);
    track.push_back(prev);
    gil::Pace pace;
    for (std::size_t b = 1; b < bins.size(); ++b) {
        pace.tick(1);
        const double x = std::atan2(bins[b].tone.im, bins[b].tone.re);
        const double v = x - prev;
        u = u + ((v - round_half_away(v / TAU) * TAU) - v);
        track.push_back(x + u);
        prev = x;
    }
    return track;
}

// Least-squares slope of the track, radians per block: the residual drift.
double track_slope(std::span<const double> track) {
    const double mean = static_cast<double>(track.size() - 1) * 0.5;
    double j0 = 0.0, j1 = 0.0;
    gil::Pace pace;
    for (std::size_t b = 0; b < track.size(); ++b) {
        pace.tick(1);
        const double e = static_cast<double>(b) - mean;
        j0 = j0 + e * track[b];
        j1 = j1 + e * e;
    }
    return j1 > 0 ? j0 / j1 : 0.0;
}

// Pilot signal-to-noise ratio against the empty adjacent bin, 0 when not positive. Powers that
// left the float range give NaN rather than a clean-looking 0.
double pilot_snr(std::span<const PilotBins> bins) {
    double p_tone = 0.0, p_adj = 0.0;
    gil::Pace pace;
    for (const PilotBins& pb : bins) {
        pace.tick(1);
        p_tone = p_tone + (pb.tone.re * pb.tone.re + pb.tone.im * pb.tone.im);
        p_adj = p_adj + (pb.adj.re * pb.adj.re + pb.adj.im * pb.adj.im);
    }
    if (!std::isfinite(p_tone) || !std::isfinite(p_adj))
        return std::numeric_limits<double>::quiet_NaN();
    if (!(p_adj > 0)) return 0.0;
    const double snr = (p_tone - p_adj) / p_adj;
    return snr >= 0 ? snr : 0.0;
}

// ---- symbols and statistics ---------------------------------------------------------------
// One received symbol from its normals: Alice's pair (na_c, na_s), the fade factor f (1 without
// a fade), the channel pair (nc_c, nc_s) and the detection pair (dx, dp), at a true phase whose
// cosine and sine are rot.
inline Received receive_faded(const LinkCfg& cfg, double na_c, double na_s, double f,
                              double nc_c, double nc_s, double dx, double dp, CosSin rot) {
    const double xa = cfg.ampl * na_c;
    const double pa = cfg.ampl * na_s;
    const double x_r = xa * rot.c - pa * rot.s;
    const double p_r = pa * rot.c + xa * rot.s;
    const double ft = f * cfg.root_t;
    const double sx = ft * x_r + cfg.ch_sd * nc_c;
    const double sp = ft * p_r + cfg.ch_sd * nc_s;
    return {xa, pa, cfg.gain * sx + cfg.det_sd * dx, cfg.gain * sp + cfg.det_sd * dp};
}

// The same from the jitter normal gj (read only when there is a fade): f = exp(-fade gj^2).
inline Received receive_from(const LinkCfg& cfg, double na_c, double na_s, double gj,
                             double nc_c, double nc_s, double dx, double dp, CosSin rot) {
    const double f = cfg.fade != 0 ? std::exp(gj * (gj * (-cfg.fade))) : 1.0;
    return receive_faded(cfg, na_c, na_s, f, nc_c, nc_s, dx, dp, rot);
}

// What the estimated phase of a block's symbols needs: its track value, the slopes towards the
// neighbouring centres and its slice of the compensation table.
struct BlockPhase {
    double phi, before, after;
    const double* table;
};

BlockPhase block_phase(std::uint64_t b, const GatherIn& in) {
    const double phi = in.track[b];
    return {phi, b > 0 ? phi - in.track[b - 1] : 0.0,
            b + 1 < in.track.size() ? in.track[b + 1] - phi : 0.0,
            in.cfg.cfo_table.empty() ? nullptr : in.cfg.cfo_table.data() + in.cfg.bl * (b % 4)};
}

// Sums of the blocks of one group, each block summed from 0 and added in block order; writes the
// group's frames when kept.
LinkSums group_stats(std::uint64_t grp, const GatherIn& in, Gathered& out) {
    const LinkCfg& cfg = in.cfg;
    const std::uint64_t bl = cfg.bl;
    const double bl_f = static_cast<double>(bl);
    const double centre = (bl_f - 1.0) * 0.5;
    const double g = cfg.root_t * cfg.gain;
    const std::uint64_t b0 = grp * in.group_blocks;
    const std::uint64_t b1 = std::min(b0 + in.group_blocks, in.nb);
    const std::uint64_t first = b0 * bl, last = b1 * bl;
    const bool cached = !in.noise.empty();

    LinkSums total, s;
    std::uint64_t i = 0;
    // The estimated phase runs one batch ahead of the sums: est_b, est_i and bp follow the block
    // of each symbol while the batch's phases are formed.
    std::uint64_t est_b = b0, est_i = 0;
    BlockPhase bp = block_phase(b0, in);
    Batch ba, bc, bd;
    PairSet z;
    // The jitter normals are read only when there is a fade.
    // The angles of one batch in one array, theta, est and half_arg at offsets 0, LANES and
    // 2*LANES, with their sines and cosines: one call of the vector math per batch. Lanes past a
    // short last batch hold earlier (finite) angles or zeros and are never read.
    double arg[3 * LANES] = {}, arg_s[3 * LANES], arg_c[3 * LANES];
    double* const est = arg + LANES;
    double* const half_arg = arg + 2 * LANES;
    const double *rot_c = arg_c, *rot_s = arg_s, *de_c = arg_c + LANES, *de_s = arg_s + LANES;
    const double* half = arg_s + 2 * LANES;
    double diff[LANES], delta[LANES];
    // A block of 2^j symbols divides by multiplying with 2^-j: the same real number, rounded the
    // same way (also where it is subnormal).
    const bool pow2 = std::has_single_bit(bl);
    const double inv_bl = 1.0 / bl_f;
    // Per symbol of a batch: the cached detection pairs, the fade factors, the summed terms and
    // the frames.
    double cache_x[LANES], cache_p[LANES], frame_x[LANES], frame_p[LANES];
    double fade[LANES];
    std::fill_n(fade, LANES, 1.0);
    struct Terms {
        double aa[LANES], ar[LANES], rr[LANES], ar_ideal[LANES], rr_ideal[LANES], wrap[LANES],
            err[LANES];
    } t;
    for (std::uint64_t k0 = first; k0 < last; k0 += LANES) {
        if (((k0 - first) & 0xffff) == 0) pool::checkpoint();  // as in pilot_bins
        const std::uint64_t m = std::min<std::uint64_t>(LANES, last - k0);
        in.keys.alice.blocks(k0, 0, ba);
        in.keys.channel.blocks(k0, 0, bc);
        const std::size_t at_a = z.add(ba, 0);
        const std::size_t at_j = cfg.fade != 0 ? z.add(ba, 2) : 0;
        const std::size_t at_c = z.add(bc, 0);
        std::size_t at_d = 0;
        if (!cached) {
            in.keys.detect.blocks(k0, 0, bd);
            at_d = z.add(bd, 0);
        }
        z.run();
        const double *na_c = z.c + at_a, *na_s = z.s + at_a, *nc_c = z.c + at_c,
                     *nc_s = z.s + at_c, *nd_c = z.c + at_d, *nd_s = z.s + at_d;
        const double* nj_c = z.c + at_j;
        for (std::uint64_t j = 0; j < m; ++j) {
            // Estimated phase: linear between neighbouring block centres, flat outside the
            // first and last, plus the frequency-offset compensation angle.
            const double d = static_cast<double>(est_i) - centre;
            const double slope = d < 0 ? bp.before : bp.after;
            const double psi = bp.table ? bp.table[est_i] : 0.0;
            const double ds = d * slope;
            est[j] = psi + ((pow2 ? ds * inv_bl : ds / bl_f) + bp.phi);
            if (++est_i == bl) {
                est_i = 0;
                if (++est_b < b1) bp = block_phase(est_b, in);
            }
        }
        for (std::uint64_t j = 0; j < m; ++j) diff[j] = in.theta[k0 + j] - est[j];
        wrap_n(diff, delta, m);
        for (std::uint64_t j = 0; j < m; ++j) half_arg[j] = delta[j] * 0.5;
        std::copy_n(in.theta.data() + k0, m, arg);
        vmath::sincos(arg, arg_s, arg_c, 3 * LANES);
        // The detection pairs side by side, and the fade factors (1 without a fade).
        const double *dx = nd_c, *dp = nd_s;
        if (cached) {
            for (std::uint64_t j = 0; j < m; ++j) {
                cache_x[j] = in.noise[2 * (k0 + j)];
                cache_p[j] = in.noise[2 * (k0 + j) + 1];
            }
            dx = cache_x;
            dp = cache_p;
        }
        if (cfg.fade != 0)
            for (std::uint64_t j = 0; j < m; ++j)
                fade[j] = std::exp(nj_c[j] * (nj_c[j] * (-cfg.fade)));
        // Each symbol's terms, element by element (a loop the compiler runs several symbols per
        // instruction); then the sums, in symbol order.
        for (std::uint64_t j = 0; j < m; ++j) {
            const Received y = receive_faded(cfg, na_c[j], na_s[j], fade[j], nc_c[j], nc_s[j],
                                             dx[j], dp[j], {rot_c[j], rot_s[j]});
            const double xh = y.yx * de_c[j] + y.yp * de_s[j];
            const double ph = y.yp * de_c[j] - y.yx * de_s[j];
            const double xt = y.yx * rot_c[j] + y.yp * rot_s[j];
            const double pt = y.yp * rot_c[j] - y.yx * rot_s[j];
            const double rx = xh - g * y.xa, rp = ph - g * y.pa;
            const double rtx = xt - g * y.xa, rtp = pt - g * y.pa;
            t.aa[j] = y.xa * y.xa + y.pa * y.pa;
            t.ar[j] = y.xa * rx + y.pa * rp;
            t.rr[j] = rx * rx + rp * rp;
            t.ar_ideal[j] = y.xa * rtx + y.pa * rtp;
            t.rr_ideal[j] = rtx * rtx + rtp * rtp;
            t.wrap[j] = delta[j] * delta[j];
            t.err[j] = (2.0 * half[j]) * half[j];
            frame_x[j] = xh;
            frame_p[j] = ph;
        }
        if (in.keep_frames) {
            std::copy_n(frame_x, m, out.frames_x.data() + k0);
            std::copy_n(frame_p, m, out.frames_p.data() + k0);
        }
        for (std::uint64_t j = 0; j < m; ++j) {
            s.s_aa = s.s_aa + t.aa[j];
            s.s_ar = s.s_ar + t.ar[j];
            s.s_rr = s.s_rr + t.rr[j];
            s.s_ar_ideal = s.s_ar_ideal + t.ar_ideal[j];
            s.s_rr_ideal = s.s_rr_ideal + t.rr_ideal[j];
            s.s_wrap = s.s_wrap + t.wrap[j];
            s.s_err = s.s_err + t.err[j];
            if (++i == bl) {
                total.add(s);
                s = LinkSums{};
                i = 0;
            }
        }
    }
    return total;
}

// ---- shared by both runs ------------------------------------------------------------------
// Refuses a run whose symbol sums could leave the float range. The bound uses the largest normal
// radius, so a run that passes keeps every per-symbol quantity, every sum and every square of a
// sum finite. g is the expected slope root_t*gain.
void check_symbol_sums(const LinkCfg& cfg, double g, double va, double xi, double vel,
                       std::uint64_t n_used) {
    const double a = MAX_RADIUS * cfg.ampl;
    const double y =
        cfg.gain * (cfg.root_t * a + cfg.ch_sd * MAX_RADIUS) + cfg.det_sd * MAX_RADIUS;
    const double term = (a + (y + g * a)) * (a + (y + g * a));
    const double bound = static_cast<double>(n_used) * term;
    link_checks::check_sums(bound * bound, va, xi, vel, n_used);
}

// The residual phase of run_tlo, out[k] = z0(walk_tx, k)*sd for k < n: independent draws, in
// 4096-symbol chunks on the pool. Every element is written.
void residual_phase(double* out, std::uint64_t n, std::uint64_t seed, double sd) {
    const Stream tx(seed, stage::walk_tx);
    pool::for_chunks(ceil_div(n, CHUNK), [&](std::size_t c) {
        const std::uint64_t first = c * CHUNK;
        const std::uint64_t last = std::min(first + CHUNK, n);
        Batch b;
        Pairs z;
        for (std::uint64_t k0 = first; k0 < last; k0 += LANES) {
            tx.blocks(k0, 0, b);
            normal_pairs(b, 0, z.c, z.s);
            const std::uint64_t m = std::min<std::uint64_t>(LANES, last - k0);
            for (std::uint64_t j = 0; j < m; ++j) out[k0 + j] = z.c[j] * sd;
        }
    });
}

}  // namespace

// ---- public pieces -------------------------------------------------------------------------
Buffer<double> walk(std::uint64_t n, std::uint64_t seed, double sd_tx, double sd_lo) {
    mul_size(n, sizeof(double), "n");
    Buffer<double> out(n);  // walk_into writes every element
    walk_into(out.data(), n, seed, sd_tx, sd_lo, false, 0.0);
    return out;
}

double fade_of(double jitter) {
    const double fade = (0.25 * jitter) * jitter;
    if (!std::isfinite(fade)) throw Invalid(msg(JITTER_FADE_MSG, jitter));
    return fade;
}

LinkCfg link_cfg(double va, double t, double xi, double eta, double vel) {
    LinkCfg cfg;
    cfg.ampl = std::sqrt(va);
    cfg.root_t = std::sqrt(t);
    cfg.ch_sd = std::sqrt(t * xi + 1.0);
    cfg.gain = std::sqrt(eta * 0.5);
    cfg.det_sd = std::sqrt((1.0 - eta) * 0.5 + 0.5 + vel);
    return cfg;
}

LinkCfg pilot_link_cfg(double va, double t, double xi, double eta, double vel, double pilot_db,
                       double pilot_frac) {
    LinkCfg cfg = link_cfg(va, t, xi, eta, vel);
    cfg.pilot_amp = std::sqrt(::exp10(pilot_db / 10.0) * va) * (cfg.root_t * cfg.gain);
    cfg.pilot_sd = std::sqrt((t * xi + 1.0) * (eta * 0.5) + (1.0 - eta) * 0.5 + 0.5 + vel);
    cfg.pilot_frac = pilot_frac;
    return cfg;
}

double phase_step(double linewidth, double symbol_rate) {
    return std::sqrt(linewidth * (TAU / symbol_rate));
}

Received receive(std::uint64_t k, double theta, const LinkCfg& cfg, const Stream& alice,
                 const Stream& channel, double dx, double dp) {
    const std::array<std::uint32_t, 4> a = alice.block(k, 0);
    const std::array<std::uint32_t, 4> c = channel.block(k, 0);
    const double ra = radius(a[0]), rc = radius(c[0]);
    const CosSin aa = cos_sin(angle(a[1])), ac = cos_sin(angle(c[1]));
    return receive_from(cfg, ra * aa.c, ra * aa.s, first_normal(a[2], a[3]), rc * ac.c, rc * ac.s,
                        dx, dp, cos_sin(theta));
}

PilotSample pilot_at(std::uint64_t k, std::span<const double> theta, const LinkCfg& cfg,
                     const Stream& detect) {
    return pilot_from(k, theta[k], cfg, Carrier(cfg.pilot_frac), detect.block(k, 0));
}

void LinkSums::add(const LinkSums& o) {
    s_aa = s_aa + o.s_aa;
    s_ar = s_ar + o.s_ar;
    s_rr = s_rr + o.s_rr;
    s_ar_ideal = s_ar_ideal + o.s_ar_ideal;
    s_rr_ideal = s_rr_ideal + o.s_rr_ideal;
    s_wrap = s_wrap + o.s_wrap;
    s_err = s_err + o.s_err;
}

bool LinkSums::finite() const {
    return std::isfinite(s_aa) && std::isfinite(s_ar) && std::isfinite(s_rr) &&
           std::isfinite(s_ar_ideal) && std::isfinite(s_rr_ideal) && std::isfinite(s_wrap) &&
           std::isfinite(s_err);
}

Gathered gather(const GatherIn& in) {
    Gathered out;
    const std::uint64_t n_used = in.cfg.bl * in.nb;
    if (in.keep_frames) {
        // Every frame is written by its group (uninitialised until then): the calling thread
        // does not sweep gigabytes of zeros before the first look for Ctrl-C.
        mul_size(n_used, sizeof(double), "n");
        out.frames_x.resize(n_used);
        out.frames_p.resize(n_used);
    }
    const std::uint64_t groups = ceil_div(in.nb, in.group_blocks);
    std::vector<LinkSums> parts(groups);
    pool::for_chunks(groups, [&](std::size_t grp) { parts[grp] = group_stats(grp, in, out); });
    for (const LinkSums& p : parts) out.sums.add(p);
    return out;
}

SimOut finish(const LinkSums& s, double g, double eta, double vel, std::uint64_t n_used) {
    SimOut o;
    o.n_used = n_used;
    if (!s.finite()) {
        // Sums that left the float range carry no estimate: report NaN, never a clean channel.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        o.v_err = o.v_wrap = o.t_hat = o.t_chan = o.sigma2_hat = o.xi_hat = o.t_ideal =
            o.xi_ideal = nan;
        return o;
    }
    const double n = static_cast<double>(n_used);
    const double mean_err = s.s_err / n;
    o.v_err =
        mean_err < 1 ? -2.0 * std::log1p(-mean_err) : std::numeric_limits<double>::infinity();
    o.v_wrap = s.s_wrap / n;
    double r, r_ideal;
    if (s.s_aa > 0) {
        o.t_hat = g + s.s_ar / s.s_aa;
        r = s.s_rr - (s.s_ar * s.s_ar) / s.s_aa;
        o.t_ideal = g + s.s_ar_ideal / s.s_aa;
        r_ideal = s.s_rr_ideal - (s.s_ar_ideal * s.s_ar_ideal) / s.s_aa;
    } else {
        o.t_hat = o.t_ideal = 0.0;
        r = s.s_rr;
        r_ideal = s.s_rr_ideal;
    }
    o.sigma2_hat = r / (n + n);
    o.xi_hat = o.t_hat > 0 ? ((o.sigma2_hat - 1.0) - vel) / (o.t_hat * o.t_hat) : 0.0;
    o.xi_ideal =
        o.t_ideal > 0 ? ((r_ideal / (n + n) - 1.0) - vel) / (o.t_ideal * o.t_ideal) : 0.0;
    o.t_chan = ((o.t_hat + o.t_hat) * o.t_hat) / eta;
    return o;
}

SimOut run_symbols(std::uint64_t n, std::uint64_t seed, double va, double t, double xi,
                   double eta, double vel, double lw_alice, double lw_lo, double cfo,
                   double symbol_rate, double pilot_db, double pilot_frac, std::uint64_t block,
                   bool keep_frames, double jitter) {
    // ---- validation, with the interpreter lock held ----
    link_checks::check_link(va, t, xi, eta, vel, lw_alice, lw_lo);
    check_nonneg("jitter", jitter);
    check_pos("symbol_rate", symbol_rate);
    const double fade = fade_of(jitter);
    link_checks::check_pilot(pilot_db, pilot_frac);
    if (!(std::isfinite(cfo) && 2.0 * std::fabs(cfo) < symbol_rate))
        throw Invalid(msg(CFO_MSG, cfo, symbol_rate));
    if (block < 2) throw Invalid(msg(BLOCK_MSG, block));
    const std::uint64_t nb = n / block;
    if (nb < 2) throw Invalid(std::string(BLOCKS_MSG));
    const std::uint64_t n_used = block * nb;

    // Buffer sizes, checked before anything is allocated.
    mul_size(n_used, 2 * sizeof(double), "n");
    mul_size(mul_size(block, 4, "block"), 2 * sizeof(double), "block");
    mul_size(nb, sizeof(PilotBins), "n");
    {
        // The phases, the pilot samples of the coarse window, the noise cache, the twiddles,
        // the compensation table with its cosines and sines, the pilot bins, the track, the
        // kept frames and the group sums.
        const std::uint64_t period = 4 * block;
        const std::uint64_t group_blocks = std::max<std::uint64_t>(1, ceil_div(CHUNK, block));
        const std::uint64_t groups = ceil_div(nb, group_blocks);
        check_memory("n", n, "symbols",
                     {{n_used, sizeof(double)},
                      {std::min(n_used, WINDOW), sizeof(PilotSample)},
                      {2 * n_used <= MAX_CACHE ? 2 * n_used : 0, sizeof(double)},
                      {3 * block, sizeof(double)},
                      {period <= MAX_TRIG_TABLE ? 3 * period : period, sizeof(double)},
                      {nb, sizeof(PilotBins) + sizeof(double)},
                      {keep_frames ? 2 * n_used : 0, sizeof(double)},
                      {groups, sizeof(LinkSums)}},
                     OnPool{});
    }

    // Derived constants.
    LinkCfg cfg = pilot_link_cfg(va, t, xi, eta, vel, pilot_db, pilot_frac);
    const double g = cfg.root_t * cfg.gain;
    cfg.bl = block;
    cfg.fade = fade;
    const double sd_tx = phase_step(lw_alice, symbol_rate);
    const double sd_lo = phase_step(lw_lo, symbol_rate);

    // Overflow of validated inputs, refused before any work.
    link_checks::check_steps(sd_tx, sd_lo, lw_alice, lw_lo, symbol_rate);
    link_checks::check_carrier(pilot_frac, n_used);
    check_symbol_sums(cfg, g, va, xi, vel, n_used);
    {
        const double w = cfg.pilot_amp + cfg.pilot_sd * MAX_RADIUS;
        const double power = static_cast<double>(n_used) * static_cast<double>(block) * (w * w);
        link_checks::check_pilot_power(power, pilot_db, va, block);
    }

    // ---- simulation, without the lock ----
    gil::Released unlocked;

    // True phase of every symbol: laser walk plus the frequency-offset ramp.
    const bool ramp = cfo != 0;
    // A Buffer, whose gigabytes unmap in milliseconds when Ctrl-C ends the run (huge pages).
    Buffer<double> theta_buf(n_used);
    const std::span<const double> theta(theta_buf);
    walk_into(theta_buf.data(), n_used, seed, sd_tx, sd_lo, ramp, ramp ? cfo / symbol_rate : 0.0);
    const Keys keys{Stream(seed, stage::alice), Stream(seed, stage::channel),
                    Stream(seed, stage::detect)};

    // Coarse offset in bins of symbol_rate/P, P = 4*block, and its compensation.
    const double p_f = static_cast<double>(block) * 4.0;
    const Carrier carrier(pilot_frac, n_used);
    const std::uint64_t head_n = std::min(n_used, WINDOW);
    const auto head_buf = std::make_unique_for_overwrite<PilotSample[]>(head_n);
    const std::span<PilotSample> head(head_buf.get(), head_n);
    const double rot = coarse_rotation(theta, cfg, carrier, keys.detect, head);
    const std::int64_t cfo_bin = sat_i64(round_half_away(rot * p_f / TAU));
    Compensation comp = compensation(cfo_bin, block);

    // Pilot bins per block; the pass also fills the noise cache (every entry written before the
    // statistics read it, so the buffer starts uninitialised).
    Buffer<double> noise_buf;
    if (2 * n_used <= MAX_CACHE) noise_buf.resize(2 * n_used);
    const std::span<double> noise(noise_buf);
    const Buffer<PilotBins> bins =
        pilot_bins(theta, cfg, carrier, comp, keys.detect, nb, noise, head);
    cfg.cfo_table = std::move(comp.angle);
    comp = Compensation{};

    const Buffer<double> track = phase_track(bins);
    const double slope = track_slope(track);

    const GatherIn in{cfg,    theta, track, keys, noise, nb,
                      std::max<std::uint64_t>(1, ceil_div(CHUNK, block)), keep_frames};
    Gathered got = gather(in);
    noise_buf = Buffer<double>{};

    SimOut out = finish(got.sums, g, eta, vel, n_used);
    out.pilot_snr = pilot_snr(bins);
    // Coarse bin frequency plus the track's drift.
    out.cfo = ((static_cast<double>(cfo_bin) * TAU) / p_f * symbol_rate) / TAU +
              (slope * symbol_rate) / (static_cast<double>(block) * TAU);
    out.frames_x = std::move(got.frames_x);
    out.frames_p = std::move(got.frames_p);
    return out;
}

SimOut run_tlo(std::uint64_t n, std::uint64_t seed, double va, double t, double xi, double eta,
               double vel, double linewidth, double delay, double symbol_rate, bool keep_frames,
               double jitter) {
    // ---- validation, with the interpreter lock held ----
    check_nonneg("va", va);
    check_unit("t", t);
    check_nonneg("xi", xi);
    check_unit("eta", eta);
    check_nonneg("vel", vel);
    check_nonneg("jitter", jitter);
    check_pos("symbol_rate", symbol_rate);
    // Per-symbol phase variance; tlo_phase also refuses a variance beyond the float range.
    const double v = tlo::tlo_phase(linewidth, delay);
    const double fade = fade_of(jitter);
    const double period = 1.0 / symbol_rate;
    if (delay > period) throw Invalid(msg(DELAY_MSG, delay, period));
    const std::uint64_t groups = n / CHUNK;
    if (groups == 0) throw Invalid(msg(GROUPS_MSG, CHUNK, n));
    const std::uint64_t n_used = CHUNK * groups;

    // Buffer sizes, checked before anything is allocated: the phases (and, when kept, each of
    // the two frames) take 8 bytes per symbol; the track and the sums one entry per group.
    mul_size(n_used, sizeof(double), "n");
    check_memory("n", n, "symbols",
                 {{keep_frames ? 3 * n_used : n_used, sizeof(double)},
                  {groups, sizeof(double) + sizeof(LinkSums)}},
                 OnPool{});

    // Derived constants: no pilot, one 4096-symbol group per block.
    LinkCfg cfg = link_cfg(va, t, xi, eta, vel);
    cfg.bl = CHUNK;
    cfg.fade = fade;
    const double g = cfg.root_t * cfg.gain;
    const double sd = std::sqrt(v);
    check_symbol_sums(cfg, g, va, xi, vel, n_used);

    // ---- simulation, without the lock ----
    gil::Released unlocked;

    Buffer<double> theta_buf(n_used);  // as in run_symbols
    residual_phase(theta_buf.data(), n_used, seed, sd);
    const std::span<const double> theta(theta_buf);
    const Keys keys{Stream(seed, stage::alice), Stream(seed, stage::channel),
                    Stream(seed, stage::detect)};

    // No phase correction: against an all-zero track and no compensation table the estimated
    // phase is exactly 0, so the DSP frames are the received quadratures.
    const std::vector<double> track(groups, 0.0);
    const GatherIn in{cfg, theta, track, keys, {}, groups, 1, keep_frames};
    Gathered got = gather(in);

    SimOut out = finish(got.sums, g, eta, vel, n_used);
    out.pilot_snr = std::numeric_limits<double>::quiet_NaN();
    out.cfo = 0.0;
    out.frames_x = std::move(got.frames_x);
    out.frames_p = std::move(got.frames_p);
    return out;
}

namespace {
void check_frames(std::uint64_t n_used, std::uint64_t nx, std::uint64_t np) {
    if (!(nx == np && (nx == 0 || nx == n_used))) throw Invalid(msg(FRAMES_MSG, n_used, nx, np));
}
}  // namespace

void restore_lengths(std::uint64_t n_used, std::uint64_t frames_x, std::uint64_t frames_p) {
    check_frames(n_used, frames_x, frames_p);
    check_memory("n_used", n_used, "symbols",
                 {{frames_x, sizeof(double)}, {frames_p, sizeof(double)}});
}

SimOut restore(SimOut o) {
    check_frames(o.n_used, o.frames_x.size(), o.frames_p.size());
    return o;
}

}  // namespace pipeline
