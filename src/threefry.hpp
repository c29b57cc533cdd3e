// threefry.hpp: the counter-based random stream behind every simulated draw.
//
// A Stream is the five-word key of Threefry-4x32-20 (J. K. Salmon, M. A. Moraes, R. O. Dror and
// D. E. Shaw, "Parallel random numbers: as easy as 1, 2, 3", Proc. SC11, 2011), derived from a
// 64-bit seed and a 32-bit stage. A block is a pure function of (seed, stage, counter, draw), so
// results never depend on how work is split across threads, and the WGSL prelude
// (kernels/prelude.wgsl) reproduces the same words on the GPU. Every draw is
// Stream(seed, stage).block(index, draw); runs of consecutive counters take the same words
// sixteen at a time through Stream::blocks or each_block.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "std.hpp"
#include "vmath.hpp"
#include "wide.hpp"

// Each simulated purpose draws from its own stage, so that changing one part of a model never
// shifts the draws of another.
namespace stage {
inline constexpr std::uint32_t alice = 1;      // Alice's Gaussian modulation
inline constexpr std::uint32_t channel = 2;    // channel noise
inline constexpr std::uint32_t walk_tx = 3;    // transmitter laser phase walk (and run_tlo's laser)
inline constexpr std::uint32_t walk_lo = 4;    // local-oscillator laser phase walk
inline constexpr std::uint32_t detect = 5;     // detection and pilot noise
inline constexpr std::uint32_t keying = 20;    // click simulation: Alice's phase bit per pulse
inline constexpr std::uint32_t slot = 21;      // click simulation: per-slot detector events
inline constexpr std::uint32_t coin = 22;      // click simulation: double-click coin
inline constexpr std::uint32_t source = 30;    // pulse simulation: intensity, basis, bit, signal
inline constexpr std::uint32_t receiver = 31;  // pulse simulation: flip, dark counts, double click
inline constexpr std::uint32_t errors = 40;    // Cascade: error patterns
inline constexpr std::uint32_t shuffle = 41;   // Cascade: per-pass shuffles
}  // namespace stage

namespace threefry {
// Key derivation: two rounds of the splitmix64 finaliser (G. L. Steele, D. Lea and C. H. Flood,
// "Fast splittable pseudorandom number generators", OOPSLA 2014).
inline constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;
inline constexpr std::uint64_t SECOND_KEY = 0xD1B54A32D192ED03ull;
inline constexpr std::uint64_t MIX1 = 0xBF58476D1CE4E5B9ull;
inline constexpr std::uint64_t MIX2 = 0x94D049BB133111EBull;
// Threefry's key-schedule parity constant.
inline constexpr std::uint32_t PARITY = 0x1BD11BDAu;
// Word-to-uniform scale 2^-32 (Box-Muller angles scale by TAU, 2 pi, of std.hpp).
inline constexpr double SCALE = 0x1p-32;

// Rotation constants of Threefry-4x32, one pair per round modulo 8.
inline constexpr int ROT[8][2] = {{10, 26}, {11, 21}, {13, 27}, {23, 5},
                                  {6, 20},  {17, 11}, {25, 10}, {18, 20}};

constexpr std::uint64_t mix(std::uint64_t z) {
    z ^= z >> 30;
    z *= MIX1;
    z ^= z >> 27;
    z *= MIX2;
    z ^= z >> 31;
    return z;
}

using Words = std::array<std::uint32_t, 4>;

// The rounds below are written once over N lanes, word by word: x[j][i] is word j of the block in
// lane i. One lane is the single block; sixteen lanes of consecutive counters let the compiler
// evaluate several blocks per vector instruction. Integer arithmetic only, so every lane holds the
// words its counter gives on its own.
template <std::size_t N>
struct Lanes {
    std::uint32_t w[4][N];
};

// Lanes per batch of each_block: four 128-bit vectors per word.
inline constexpr std::size_t LANES = 16;

// Round R, followed by the key injection s = R/4 + 1 after every fourth round.
template <int R, std::size_t N>
inline void apply_round(std::uint32_t (&x)[4][N], const std::uint32_t* k) {
    constexpr int ra = ROT[R % 8][0];
    constexpr int rb = ROT[R % 8][1];
    for (std::size_t i = 0; i < N; ++i) {
        if constexpr (R % 2 == 0) {
            x[0][i] += x[1][i];
            x[1][i] = std::rotl(x[1][i], ra) ^ x[0][i];
            x[2][i] += x[3][i];
            x[3][i] = std::rotl(x[3][i], rb) ^ x[2][i];
        } else {
            x[0][i] += x[3][i];
            x[3][i] = std::rotl(x[3][i], ra) ^ x[0][i];
            x[2][i] += x[1][i];
            x[1][i] = std::rotl(x[1][i], rb) ^ x[2][i];
        }
        if constexpr (R % 4 == 3) {
            constexpr int s = R / 4 + 1;
            x[0][i] += k[(s + 0) % 5];
            x[1][i] += k[(s + 1) % 5];
            x[2][i] += k[(s + 2) % 5];
            x[3][i] += k[(s + 3) % 5];
            x[3][i] += static_cast<std::uint32_t>(s);
        }
    }
}

template <std::size_t N, std::size_t... R>
inline void rounds(std::uint32_t (&x)[4][N], const std::uint32_t* k, std::index_sequence<R...>) {
    (apply_round<static_cast<int>(R)>(x, k), ...);
}

// Threefry-4x32-20 of every lane in place: the first key injection, then the twenty rounds.
// key[4] is the parity word of the key schedule, taken as given (a Stream computes it once).
template <std::size_t N>
inline void encrypt(std::uint32_t (&x)[4][N], const std::uint32_t key[5]) {
    for (std::size_t i = 0; i < N; ++i) {
        x[0][i] += key[0];
        x[1][i] += key[1];
        x[2][i] += key[2];
        x[3][i] += key[3];
    }
    rounds(x, key, std::make_index_sequence<20>{});
}

// The sixteen lanes of Stream::blocks through the AVX2 body (threefry.cpp): two 256-bit vectors
// per word instead of four 128-bit ones, the same integer operations lane by lane.
void lanes_avx2(const std::uint32_t key[5], std::uint64_t k0, std::uint32_t draw,
                Lanes<LANES>& out);

// The blocks at counters base, base + 1, ..., base + n - 1 (modulo 2^64), all at one draw, written
// block after block as w0, w1, w2, w3 to out[0 .. 4n), through the body of the given level.
void fill(wide::Level level, const std::uint32_t key[5], std::uint64_t base, std::uint32_t draw,
          std::uint64_t n, std::uint32_t* out);
}  // namespace threefry

// The Threefry-4x32-20 block function: one lane.
inline std::array<std::uint32_t, 4> threefry4x32(const std::uint32_t key[5],
                                                 std::array<std::uint32_t, 4> x) {
    std::uint32_t lane[4][1] = {{x[0]}, {x[1]}, {x[2]}, {x[3]}};
    threefry::encrypt(lane, key);
    return {lane[0][0], lane[1][0], lane[2][0], lane[3][0]};
}

struct Stream {
    std::uint32_t k[5]{};  // k0..k3 and the parity word k4

    Stream() = default;
    Stream(std::uint64_t seed, std::uint32_t stage_no) {
        using namespace threefry;
        const std::uint64_t a = mix((seed ^ (std::uint64_t{stage_no} * GOLDEN)) + GOLDEN);
        const std::uint64_t c = mix((a ^ SECOND_KEY) + GOLDEN);
        k[0] = static_cast<std::uint32_t>(a);
        k[1] = static_cast<std::uint32_t>(a >> 32);
        k[2] = static_cast<std::uint32_t>(c);
        k[3] = static_cast<std::uint32_t>(c >> 32);
        k[4] = k[0] ^ k[1] ^ k[2] ^ k[3] ^ PARITY;
    }
    static Stream make(std::uint64_t seed, std::uint32_t stage_no) {
        return Stream(seed, stage_no);
    }

    // The block at a 64-bit counter; the draw number selects an independent block at the same
    // counter. Counter words: (low half, high half, draw, 0).
    std::array<std::uint32_t, 4> block(std::uint64_t counter, std::uint32_t draw) const {
        return threefry4x32(k, {static_cast<std::uint32_t>(counter),
                                static_cast<std::uint32_t>(counter >> 32), draw, 0u});
    }

    // The blocks at the N counters k0, k0 + 1, ... (modulo 2^64), all at one draw: lane i holds
    // the words of block(k0 + i, draw).
    template <std::size_t N>
    void blocks(std::uint64_t k0, std::uint32_t draw, threefry::Lanes<N>& out) const {
        blocks_at(wide::active(), k0, draw, out);
    }

    // The same through the body of a given level (bit-identical for every level).
    template <std::size_t N>
    void blocks_at(wide::Level level, std::uint64_t k0, std::uint32_t draw,
                   threefry::Lanes<N>& out) const {
        if constexpr (N == threefry::LANES) {
            if (level == wide::Level::avx2) {
                threefry::lanes_avx2(k, k0, draw, out);
                return;
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            const std::uint64_t c = k0 + i;
            out.w[0][i] = static_cast<std::uint32_t>(c);
            out.w[1][i] = static_cast<std::uint32_t>(c >> 32);
            out.w[2][i] = draw;
            out.w[3][i] = 0u;
        }
        threefry::encrypt(out.w, k);
    }
};

// Calls f(k, w) for k = first .. first + count - 1 in increasing order, w being the words of
// s.block(k, draw), evaluated threefry::LANES counters at a time.
template <class F>
inline void each_block(const Stream& s, std::uint64_t first, std::uint64_t count,
                       std::uint32_t draw, F&& f) {
    constexpr std::size_t L = threefry::LANES;
    threefry::Lanes<L> b;
    std::uint64_t done = 0;
    while (done < count) {
        const std::uint64_t k0 = first + done;
        s.blocks(k0, draw, b);
        const std::uint64_t m = count - done < L ? count - done : L;
        for (std::uint64_t i = 0; i < m; ++i)
            f(k0 + i, threefry::Words{b.w[0][i], b.w[1][i], b.w[2][i], b.w[3][i]});
        done += m;
    }
}

// Uniform in (0, 1): (w | 1) * 2^-32, from 2^-32 to 1 - 2^-32, never 0 or 1, so log(u) is
// always finite.
inline double unif(std::uint32_t w) { return static_cast<double>(w | 1u) * threefry::SCALE; }

inline std::array<double, 4> unif4(const std::array<std::uint32_t, 4>& w) {
    return {unif(w[0]), unif(w[1]), unif(w[2]), unif(w[3])};
}

// Box-Muller pieces of a block (G. E. P. Box and M. E. Muller, Ann. Math. Statist. 29, 610
// (1958)): the radius sqrt(-2 log u) of an even word and the angle 2*pi*u of an odd word. The
// logarithm, sine and cosine are vmath's, whose one-value and array forms give the same bits, so
// a normal is the same whether it is formed here or a batch at a time by normal_pairs.
inline double radius(std::uint32_t w) { return std::sqrt(-2.0 * vmath::log(unif(w))); }
inline double angle(std::uint32_t w) { return unif(w) * TAU; }

// The first normal of a block: radius of word 0 times the cosine of the angle of word 1.
inline double first_normal(std::uint32_t w0, std::uint32_t w1) {
    return radius(w0) * vmath::cos(angle(w1));
}

// Four standard normals from one block by the Box-Muller transform: the even words give the
// radii, the odd words the angles, cosine before sine. No rejection, so every block yields
// exactly four; the largest radius is sqrt(64 ln 2), about 6.66.
inline std::array<double, 4> norm4(const std::array<std::uint32_t, 4>& w) {
    const double r0 = radius(w[0]);
    const double t0 = angle(w[1]);
    const double r1 = radius(w[2]);
    const double t1 = angle(w[3]);
    return {r0 * vmath::cos(t0), r0 * vmath::sin(t0), r1 * vmath::cos(t1), r1 * vmath::sin(t1)};
}

// The first (j = 0) or second (j = 2) pair of norm4 for every block of a batch, through the
// vector math: c[i] = radius(w[j][i]) cos(angle(w[j + 1][i])), s[i] the same with the sine.
template <std::size_t N>
inline void normal_pairs(const threefry::Lanes<N>& b, int j, double (&c)[N], double (&s)[N]) {
    vmath::box_muller(b.w[j], b.w[j + 1], c, s, N);
}
