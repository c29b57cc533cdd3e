// vmath_kernel.hpp: the body of vmath.hpp's functions, written once over a GCC vector of doubles.
// Included by vmath.cpp (two lanes, the SSE2 baseline) and vmath_avx2.cpp (four lanes, AVX2
// without FMA), each of which first defines the vector types D (doubles) and U (64-bit unsigned
// words of the same width), vsqrt(D), the correctly rounded square root, and any(M), true when
// any lane of a comparison mask (all ones or all zeros per lane) is set. Everything here has
// internal linkage, so the two translation units never share a body built for the other's target.
//
// Every operation below is one IEEE-754 operation per lane (add, subtract, multiply, divide,
// square root, bitwise logic on the representation), rounded to nearest, so a lane's result does
// not depend on the width or on its neighbours.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vmath {
namespace {

// ---- constants ------------------------------------------------------------------------------
// Cody-Waite reduction by pi/2 (fdlibm's e_rem_pio2.c): 53 bits of 2/pi; pi/2 as three 33-bit
// pieces, each with the tail of the sum so far.
constexpr double INVPIO2 = 0x1.45f306dc9c883p-1;
constexpr double PIO2_1 = 0x1.921fb544p+0;
constexpr double PIO2_1T = 0x1.0b4611a626331p-34;
constexpr double PIO2_2 = 0x1.0b4611a6p-34;
constexpr double PIO2_2T = 0x1.3198a2e037073p-69;
constexpr double PIO2_3 = 0x1.3198a2ep-69;
constexpr double PIO2_3T = 0x1.b839a252049c1p-104;
// 1.5 * 2^52: x + TOINT - TOINT rounds x to the nearest integer (ties to even) for |x| < 2^51,
// and the low bits of x + TOINT hold that integer modulo 2^51 in two's complement.
constexpr double TOINT = 0x1.8p52;
// The reduction is exact while the quotient fits in 20 bits: |x| < 2^20 pi/2 (fdlibm's "medium"
// arguments), rounded down.
constexpr double TRIG_LIMIT = 0x1.921fbp+20;

// Minimax polynomials on [-pi/4, pi/4] (fdlibm's k_sin.c and k_cos.c): relative error of the
// polynomial below 2^-58.
constexpr double S1 = -0x1.5555555555549p-3;
constexpr double S2 = 0x1.111111110f8a6p-7;
constexpr double S3 = -0x1.a01a019c161d5p-13;
constexpr double S4 = 0x1.71de357b1fe7dp-19;
constexpr double S5 = -0x1.ae5e68a2b9cebp-26;
constexpr double S6 = 0x1.5d93a5acfd57cp-33;
constexpr double C1 = 0x1.555555555554cp-5;
constexpr double C2 = -0x1.6c16c16c15177p-10;
constexpr double C3 = 0x1.a01a019cb159p-16;
constexpr double C4 = -0x1.27e4f809c52adp-22;
constexpr double C5 = 0x1.1ee9ebdb4b1c4p-29;
constexpr double C6 = -0x1.8fae9be8838d4p-37;

// log(1 + f) = 2s + s*R(s^2) with s = f/(2 + f) (fdlibm's e_log.c): the minimax coefficients of
// R, error below 2^-58.45 on |s| <= 0.1716; ln 2 as a 32-bit head and its tail.
constexpr double LG1 = 0x1.5555555555593p-1;
constexpr double LG2 = 0x1.999999997fa04p-2;
constexpr double LG3 = 0x1.2492494229359p-2;
constexpr double LG4 = 0x1.c71c51d8e78afp-3;
constexpr double LG5 = 0x1.7466496cb03dep-3;
constexpr double LG6 = 0x1.39a09d078c69fp-3;
constexpr double LG7 = 0x1.2f112df3e5244p-3;
constexpr double LN2_HI = 0x1.62e42feep-1;
constexpr double LN2_LO = 0x1.a39ef35793c76p-33;
// Shifts the high word of x so that the exponent field counts from sqrt(2)/2 rather than 1:
// 0x3ff00000 - 0x3fe6a09e, the high word of 1 minus that of sqrt(2)/2.
constexpr std::uint64_t LOG_SHIFT = std::uint64_t{0x3ff00000 - 0x3fe6a09e} << 32;
constexpr std::uint64_t HALF_ROOT2_HIGH = std::uint64_t{0x3fe6a09e} << 32;
constexpr std::uint64_t MANTISSA = 0x000fffffffffffffull;
constexpr std::uint64_t EXPONENT = 0x7ff0000000000000ull;
constexpr std::uint64_t SIGN = 0x8000000000000000ull;
// The bits of 2^52: an integer m < 2^52 ORed into them reads as 2^52 + m.
constexpr std::uint64_t TWO52_BITS = 0x4330000000000000ull;
constexpr double TWO52 = 0x1p52;
constexpr double SMALLEST_NORMAL = 0x1p-1022;
constexpr double LARGEST = 0x1.fffffffffffffp+1023;

// Box-Muller: the word-to-uniform scale 2^-32 of threefry.hpp and 2*pi of std.hpp (vmath.cpp
// checks that they are the same). Neither header is included here: their inline bodies must never
// be built for the wide target.
constexpr double SCALE = 0x1p-32;
constexpr double TAU = 6.283185307179586;

constexpr std::size_t N = sizeof(D) / sizeof(double);

// ---- lanes ----------------------------------------------------------------------------------
[[gnu::always_inline]] inline U bits(D x) { return reinterpret_cast<U>(x); }
[[gnu::always_inline]] inline D from_bits(U u) { return reinterpret_cast<D>(u); }
[[gnu::always_inline]] inline D vabs(D x) { return from_bits(bits(x) & ~SIGN); }

[[gnu::always_inline]] inline D load(const double* p) {
    D v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store(double* p, D v) { std::memcpy(p, &v, sizeof v); }

// The uniforms (w | 1) 2^-32 of N words: w | 1 placed in the mantissa of 2^52, 2^52 subtracted
// (exact), then scaled by a power of two (exact).
[[gnu::always_inline]] inline D uniforms(const std::uint32_t* w) {
    U v;
    for (std::size_t i = 0; i < N; ++i) v[i] = w[i];
    return (from_bits((v | 1u) | TWO52_BITS) - TWO52) * SCALE;
}


// ---- sine and cosine --------------------------------------------------------------------------
// sin and cos of x + y on [-pi/4, pi/4], y the tail of the reduced argument (fdlibm's k_sin.c and
// k_cos.c, with the tail always applied).
[[gnu::always_inline]] inline D sin_poly(D x, D y) {
    const D z = x * x;
    const D w = z * z;
    const D r = (S2 + z * (S3 + z * S4)) + (z * w) * (S5 + z * S6);
    const D v = z * x;
    return x - (((z * (0.5 * y - v * r)) - y) - v * S1);
}

[[gnu::always_inline]] inline D cos_poly(D x, D y) {
    const D z = x * x;
    const D w = z * z;
    const D r = z * (C1 + z * (C2 + z * C3)) + (w * w) * (C4 + z * (C5 + z * C6));
    const D hz = 0.5 * z;
    const D one_hz = 1.0 - hz;
    return one_hz + (((1.0 - one_hz) - hz) + (z * r - x * y));
}

// sin and cos of each lane with |x| < TRIG_LIMIT; other lanes hold garbage (see sincos_n).
[[gnu::always_inline]] inline void sincos_lanes(D x, D& s, D& c) {
    // n = round(x 2/pi); x - n pi/2 = y0 + y1, reduced one 33-bit piece of pi/2 at a time. A
    // second and a third piece are taken where the previous difference cancelled more than 16
    // and 49 bits of x (fdlibm's test on the exponents, made on magnitudes here: 2^e(x) is x with
    // its mantissa cleared).
    const D t = x * INVPIO2 + TOINT;
    const D fn = t - TOINT;
    const U q = bits(t);  // n modulo 4 in the two lowest bits
    const D r1 = x - fn * PIO2_1;
    const D w1 = fn * PIO2_1T;
    const D y1 = r1 - w1;
    const D top = from_bits(bits(x) & EXPONENT);
    const auto second = vabs(y1) < top * 0x1p-16;
    D head = y1, tail;
    if (!any(second)) {
        tail = (r1 - y1) - w1;
    } else {
        // Rare: only arguments within about 2^-16 |x| of a multiple of pi/2 get here.
        D w2 = fn * PIO2_2;
        const D r2 = r1 - w2;
        w2 = fn * PIO2_2T - ((r1 - r2) - w2);
        const D y2 = r2 - w2;

        D w3 = fn * PIO2_3;
        const D r3 = r2 - w3;
        w3 = fn * PIO2_3T - ((r2 - r3) - w3);
        const D y3 = r3 - w3;

        const auto third = second & (vabs(y2) < top * 0x1p-49);
        const D r = third ? r3 : (second ? r2 : r1);
        const D w = third ? w3 : (second ? w2 : w1);
        head = third ? y3 : (second ? y2 : y1);
        tail = (r - head) - w;
    }

    const D ps = sin_poly(head, tail);
    const D pc = cos_poly(head, tail);
    // Quadrant n mod 4: (sin, cos) = (ps, pc), (pc, -ps), (-ps, -pc), (-pc, ps).
    const auto odd = (q & 1u) != 0;
    const D a = odd ? pc : ps;
    const D b = odd ? ps : pc;
    s = from_bits(bits(a) ^ ((q & 2u) << 62));
    c = from_bits(bits(b) ^ (((q + 1u) & 2u) << 62));
}

// ---- logarithm --------------------------------------------------------------------------------
// log of each lane holding a positive normal number; other lanes hold garbage (see log_n).
[[gnu::always_inline]] inline D log_lanes(D x) {
    // x = 2^k m with m in [sqrt(2)/2, sqrt(2)): shift the high word so that the exponent field
    // steps at sqrt(2)/2, read k from it, and rebuild m from the mantissa bits.
    const U shifted = bits(x) + LOG_SHIFT;
    const U e = shifted >> 52;
    const D k = from_bits(e | TWO52_BITS) - (TWO52 + 1023.0);  // exact
    const D f = from_bits((shifted & MANTISSA) + HALF_ROOT2_HIGH) - 1.0;
    const D hfsq = 0.5 * f * f;
    const D s = f / (2.0 + f);
    const D z = s * s;
    const D w = z * z;
    const D t1 = w * (LG2 + w * (LG4 + w * LG6));
    const D t2 = z * (LG1 + w * (LG3 + w * (LG5 + w * LG7)));
    const D r = t2 + t1;
    return k * LN2_HI - ((hfsq - (s * (hfsq + r) + k * LN2_LO)) - f);
}

// ---- arrays -----------------------------------------------------------------------------------
// The arrays go through the lanes N at a time; the last partial vector is padded with a value
// inside the kernels' range and only its own lanes are stored.
inline void sincos_n(const double* x, double* s, double* c, std::size_t n) {
    std::size_t i = 0;
    const auto one = [&](D v, double* so, double* co, std::size_t m) {
        D vs, vc;
        sincos_lanes(v, vs, vc);
        const auto outside = !(vabs(v) < TRIG_LIMIT);  // also infinities and NaN
        if (any(outside)) {
            for (std::size_t j = 0; j < m; ++j) {
                if (outside[j]) {
                    vs[j] = std::sin(v[j]);
                    vc[j] = std::cos(v[j]);
                }
            }
        }
        if (m == N) {
            store(so, vs);
            store(co, vc);
        } else {
            for (std::size_t j = 0; j < m; ++j) {
                so[j] = vs[j];
                co[j] = vc[j];
            }
        }
    };
    for (; i + N <= n; i += N) one(load(x + i), s + i, c + i, N);
    if (i < n) {
        D v = D{} + 0.0;
        for (std::size_t j = 0; i + j < n; ++j) v[j] = x[i + j];
        one(v, s + i, c + i, n - i);
    }
}

inline void log_n(const double* x, double* y, std::size_t n) {
    std::size_t i = 0;
    const auto one = [&](D v, double* out, std::size_t m) {
        D r = log_lanes(v);
        const auto outside = !(v >= SMALLEST_NORMAL && v <= LARGEST);  // also NaN
        if (any(outside)) {
            for (std::size_t j = 0; j < m; ++j)
                if (outside[j]) r[j] = std::log(v[j]);
        }
        if (m == N) {
            store(out, r);
        } else {
            for (std::size_t j = 0; j < m; ++j) out[j] = r[j];
        }
    };
    for (; i + N <= n; i += N) one(load(x + i), y + i, N);
    if (i < n) {
        D v = D{} + 1.0;
        for (std::size_t j = 0; i + j < n; ++j) v[j] = x[i + j];
        one(v, y + i, n - i);
    }
}

// Uniforms from words lie in [2^-32, 1 - 2^-32] and angles in (0, 2pi): always inside the
// kernels' ranges, so no lane needs the C library.
//
// Whole groups of GROUP vectors take the radii first and the angles second: each pass is a run of
// short independent chains, which the processor overlaps, where one long chain per vector (the
// division, then the square root, then the reduction and the polynomials) would leave it waiting.
// Every lane performs the same operations either way.
constexpr std::size_t GROUP = 4;

inline void box_muller_n(const std::uint32_t* wr, const std::uint32_t* wa, double* c, double* s,
                         std::size_t n) {
    const auto one = [&](const std::uint32_t* r_words, const std::uint32_t* a_words, double* co,
                         double* so, std::size_t m) {
        const D r = vsqrt(-2.0 * log_lanes(uniforms(r_words)));
        D vs, vc;
        sincos_lanes(uniforms(a_words) * TAU, vs, vc);
        const D xc = r * vc;
        const D xs = r * vs;
        if (m == N) {
            store(co, xc);
            store(so, xs);
        } else {
            for (std::size_t j = 0; j < m; ++j) {
                co[j] = xc[j];
                so[j] = xs[j];
            }
        }
    };
    std::size_t i = 0;
    for (; i + GROUP * N <= n; i += GROUP * N) {
        D r[GROUP];
        for (std::size_t g = 0; g < GROUP; ++g)
            r[g] = vsqrt(-2.0 * log_lanes(uniforms(wr + i + g * N)));
        for (std::size_t g = 0; g < GROUP; ++g) {
            D vs, vc;
            sincos_lanes(uniforms(wa + i + g * N) * TAU, vs, vc);
            store(c + i + g * N, r[g] * vc);
            store(s + i + g * N, r[g] * vs);
        }
    }
    for (; i + N <= n; i += N) one(wr + i, wa + i, c + i, s + i, N);
    if (i < n) {
        std::uint32_t pr[N] = {}, pa[N] = {};
        for (std::size_t j = 0; i + j < n; ++j) {
            pr[j] = wr[i + j];
            pa[j] = wa[i + j];
        }
        one(pr, pa, c + i, s + i, n - i);
    }
}

}  // namespace
}  // namespace vmath
