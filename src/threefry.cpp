// threefry.cpp: the AVX2 body of the Threefry-4x32-20 rounds, and runs of blocks written in
// block order (cpu_words). The rounds are those of threefry.hpp on eight 32-bit lanes per
// register: additions, rotations and XORs modulo 2^32, so every lane holds exactly the words its
// counter gives in the narrow body.
#include "threefry.hpp"

#include <cstring>

#if OMBREL_HAS_AVX2
#include <immintrin.h>
#endif

namespace threefry {

namespace {

// Blocks [base, base + n) written in block order, one block at a time: on the general-purpose
// registers, where a rotation is one instruction, this beats the sixteen-lane SSE2 body, whose
// rotations take two shifts and an OR each.
void fill_narrow(const std::uint32_t key[5], std::uint64_t base, std::uint32_t draw,
                 std::uint64_t n, std::uint32_t* out) {
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t c = base + i;  // wraps modulo 2^64
        const Words w = threefry4x32(key, {static_cast<std::uint32_t>(c),
                                           static_cast<std::uint32_t>(c >> 32), draw, 0u});
        out[4 * i] = w[0];
        out[4 * i + 1] = w[1];
        out[4 * i + 2] = w[2];
        out[4 * i + 3] = w[3];
    }
}

#if OMBREL_HAS_AVX2
// M registers of eight lanes per word: x[j][m] holds word j of lanes 8m .. 8m + 7.
template <int M>
struct Regs {
    __m256i x[4][M];
};

// Each 32-bit lane rotated left by B, a multiple of 8, as a byte shuffle within the lane.
template <int B>
OMBREL_AVX2_INLINE __m256i rotl_bytes(__m256i v) {
    static_assert(B % 8 == 0 && B > 0 && B < 32);
    constexpr char b = static_cast<char>(B / 8);
    // Byte j of a lane comes from byte (j - b) mod 4 of the same lane.
    auto from = [](char lane, char j) { return static_cast<char>(4 * lane + ((j - b) & 3)); };
    const __m256i mask = _mm256_setr_epi8(
        from(0, 0), from(0, 1), from(0, 2), from(0, 3), from(1, 0), from(1, 1), from(1, 2),
        from(1, 3), from(2, 0), from(2, 1), from(2, 2), from(2, 3), from(3, 0), from(3, 1),
        from(3, 2), from(3, 3), from(0, 0), from(0, 1), from(0, 2), from(0, 3), from(1, 0),
        from(1, 1), from(1, 2), from(1, 3), from(2, 0), from(2, 1), from(2, 2), from(2, 3),
        from(3, 0), from(3, 1), from(3, 2), from(3, 3));
    return _mm256_shuffle_epi8(v, mask);
}

// Each lane rotated left by S. The vector shifts issue on fewer execution ports than the adds,
// logic and byte shuffles (one of four on processors that split 256-bit operations in two), and
// they bound the rounds; so a rotation by 8m + 1 takes none: a byte shuffle by 8m, then
// y + y moves the lane up one bit, and subtracting the all-ones mask of the lanes whose top bit
// was set (a signed y < 0) brings that bit in at the bottom.
template <int S>
OMBREL_AVX2_INLINE __m256i rotl(__m256i v) {
    if constexpr (S % 8 == 1 && S > 8) {
        const __m256i y = rotl_bytes<S - 1>(v);
        const __m256i top = _mm256_cmpgt_epi32(_mm256_setzero_si256(), y);
        return _mm256_sub_epi32(_mm256_add_epi32(y, y), top);
    } else {
        return _mm256_or_si256(_mm256_slli_epi32(v, S), _mm256_srli_epi32(v, 32 - S));
    }
}

// Round R and, after every fourth, the key injection s = R/4 + 1, as in threefry::apply_round.
template <int R, int M>
OMBREL_AVX2_INLINE void round_avx2(Regs<M>& r, const __m256i* k) {
    constexpr int ra = ROT[R % 8][0];
    constexpr int rb = ROT[R % 8][1];
    for (int m = 0; m < M; ++m) {
        __m256i& x0 = r.x[0][m];
        __m256i& x1 = r.x[1][m];
        __m256i& x2 = r.x[2][m];
        __m256i& x3 = r.x[3][m];
        if constexpr (R % 2 == 0) {
            x0 = _mm256_add_epi32(x0, x1);
            x1 = _mm256_xor_si256(rotl<ra>(x1), x0);
            x2 = _mm256_add_epi32(x2, x3);
            x3 = _mm256_xor_si256(rotl<rb>(x3), x2);
        } else {
            x0 = _mm256_add_epi32(x0, x3);
            x3 = _mm256_xor_si256(rotl<ra>(x3), x0);
            x2 = _mm256_add_epi32(x2, x1);
            x1 = _mm256_xor_si256(rotl<rb>(x1), x2);
        }
        if constexpr (R % 4 == 3) {
            constexpr int s = R / 4 + 1;
            x0 = _mm256_add_epi32(x0, k[(s + 0) % 5]);
            x1 = _mm256_add_epi32(x1, k[(s + 1) % 5]);
            x2 = _mm256_add_epi32(x2, k[(s + 2) % 5]);
            // k3 + s, one addition as the narrow body's two are modulo 2^32.
            x3 = _mm256_add_epi32(x3, _mm256_add_epi32(k[(s + 3) % 5], _mm256_set1_epi32(s)));
        }
    }
}

template <int M, std::size_t... R>
OMBREL_AVX2_INLINE void rounds_avx2(Regs<M>& r, const __m256i* k, std::index_sequence<R...>) {
    (round_avx2<static_cast<int>(R)>(r, k), ...);
}

// Counter words of the 8M lanes k0, k0 + 1, ... (modulo 2^64) at one draw, plus the first key
// injection.
template <int M>
OMBREL_AVX2_INLINE void counters_avx2(Regs<M>& r, const __m256i* k, std::uint64_t k0,
                                     std::uint32_t draw) {
    const __m256i lo0 = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(k0)));
    const __m256i hi0 = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(k0 >> 32)));
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i flip0 = _mm256_xor_si256(lo0, sign);
    for (int m = 0; m < M; ++m) {
        const __m256i step = _mm256_setr_epi32(8 * m, 8 * m + 1, 8 * m + 2, 8 * m + 3, 8 * m + 4,
                                               8 * m + 5, 8 * m + 6, 8 * m + 7);
        const __m256i lo = _mm256_add_epi32(lo0, step);
        // The low word wrapped iff lo < lo0 as unsigned numbers: then the high word carries one.
        const __m256i carry = _mm256_cmpgt_epi32(flip0, _mm256_xor_si256(lo, sign));
        r.x[0][m] = _mm256_add_epi32(lo, k[0]);
        r.x[1][m] = _mm256_add_epi32(_mm256_sub_epi32(hi0, carry), k[1]);
        r.x[2][m] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(draw)), k[2]);
        r.x[3][m] = k[3];
    }
}

// The blocks of the 8M counters k0, k0 + 1, ...: counter words, then the twenty rounds.
template <int M>
OMBREL_AVX2_INLINE void encrypt_avx2(Regs<M>& r, const __m256i* k, std::uint64_t k0,
                                     std::uint32_t draw) {
    counters_avx2(r, k, k0, draw);
    rounds_avx2(r, k, std::make_index_sequence<20>{});
}

OMBREL_AVX2_INLINE void load_key(const std::uint32_t key[5], __m256i* k) {
    for (int i = 0; i < 5; ++i) k[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
}

// Four words of eight lanes to eight blocks in block order at out[0 .. 32).
OMBREL_AVX2_INLINE void store_blocks(__m256i x0, __m256i x1, __m256i x2, __m256i x3,
                                     std::uint32_t* out) {
    const __m256i t0 = _mm256_unpacklo_epi32(x0, x1);  // a0 b0 a1 b1 | a4 b4 a5 b5
    const __m256i t1 = _mm256_unpackhi_epi32(x0, x1);  // a2 b2 a3 b3 | a6 b6 a7 b7
    const __m256i t2 = _mm256_unpacklo_epi32(x2, x3);  // c0 d0 c1 d1 | c4 d4 c5 d5
    const __m256i t3 = _mm256_unpackhi_epi32(x2, x3);  // c2 d2 c3 d3 | c6 d6 c7 d7
    const __m256i b04 = _mm256_unpacklo_epi64(t0, t2);  // block 0 | block 4
    const __m256i b15 = _mm256_unpackhi_epi64(t0, t2);  // block 1 | block 5
    const __m256i b26 = _mm256_unpacklo_epi64(t1, t3);  // block 2 | block 6
    const __m256i b37 = _mm256_unpackhi_epi64(t1, t3);  // block 3 | block 7
    // Halves stored apart: a cross-half permute costs several operations on such processors,
    // an extraction of the upper half one.
    auto* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o + 0, _mm256_castsi256_si128(b04));
    _mm_storeu_si128(o + 1, _mm256_castsi256_si128(b15));
    _mm_storeu_si128(o + 2, _mm256_castsi256_si128(b26));
    _mm_storeu_si128(o + 3, _mm256_castsi256_si128(b37));
    _mm_storeu_si128(o + 4, _mm256_extracti128_si256(b04, 1));
    _mm_storeu_si128(o + 5, _mm256_extracti128_si256(b15, 1));
    _mm_storeu_si128(o + 6, _mm256_extracti128_si256(b26, 1));
    _mm_storeu_si128(o + 7, _mm256_extracti128_si256(b37, 1));
}

// S blocks on the general-purpose registers, beside the vector lanes: the vector rotations
// (two shifts and an OR) queue on the one vector shift unit of some processors while the integer
// units, which rotate in one instruction, stand idle. The empty asm keeps each word in a
// general-purpose register so that the compiler does not vectorise these lanes as well.
template <int R, int S>
OMBREL_AVX2_INLINE void round_scalar(std::uint32_t (&x)[4][S], const std::uint32_t* key) {
    constexpr int ra = ROT[R % 8][0];
    constexpr int rb = ROT[R % 8][1];
    for (int i = 0; i < S; ++i) {
        std::uint32_t x0 = x[0][i], x1 = x[1][i], x2 = x[2][i], x3 = x[3][i];
        if constexpr (R % 2 == 0) {
            x0 += x1;
            x1 = std::rotl(x1, ra) ^ x0;
            x2 += x3;
            x3 = std::rotl(x3, rb) ^ x2;
        } else {
            x0 += x3;
            x3 = std::rotl(x3, ra) ^ x0;
            x2 += x1;
            x1 = std::rotl(x1, rb) ^ x2;
        }
        if constexpr (R % 4 == 3) {
            constexpr int s = R / 4 + 1;
            x0 += key[(s + 0) % 5];
            x1 += key[(s + 1) % 5];
            x2 += key[(s + 2) % 5];
            x3 += key[(s + 3) % 5];
            x3 += static_cast<std::uint32_t>(s);
        }
        asm("" : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3));
        x[0][i] = x0, x[1][i] = x1, x[2][i] = x2, x[3][i] = x3;
    }
}

template <int M, int S, std::size_t... R>
OMBREL_AVX2_INLINE void rounds_both(Regs<M>& r, const __m256i* k, std::uint32_t (&x)[4][S],
                                    const std::uint32_t* key, std::index_sequence<R...>) {
    ((round_avx2<static_cast<int>(R)>(r, k), round_scalar<static_cast<int>(R)>(x, key)), ...);
}

OMBREL_AVX2 void fill_avx2(const std::uint32_t key[5], std::uint64_t base, std::uint32_t draw,
                           std::uint64_t n, std::uint32_t* out) {
    // Per step: two registers per word (sixteen blocks) and three blocks on the general-purpose
    // registers, the mix that measured fastest on a processor that splits 256-bit operations in
    // two; more scalar blocks run out of general-purpose registers.
    constexpr int M = 2;
    constexpr int S = 3;
    constexpr std::uint64_t B = 8 * M;
    __m256i k[5];
    load_key(key, k);
    Regs<M> r;
    std::uint64_t done = 0;
    for (; n - done >= B + S; done += B + S) {
        std::uint32_t x[4][S];
        for (int i = 0; i < S; ++i) {
            const std::uint64_t c = base + done + B + i;
            x[0][i] = static_cast<std::uint32_t>(c) + key[0];
            x[1][i] = static_cast<std::uint32_t>(c >> 32) + key[1];
            x[2][i] = draw + key[2];
            x[3][i] = key[3];
        }
        counters_avx2(r, k, base + done, draw);
        rounds_both(r, k, x, key, std::make_index_sequence<20>{});
        for (int m = 0; m < M; ++m)
            store_blocks(r.x[0][m], r.x[1][m], r.x[2][m], r.x[3][m], out + 4 * (done + 8 * m));
        for (int i = 0; i < S; ++i)
            for (int j = 0; j < 4; ++j) out[4 * (done + B + i) + j] = x[j][i];
    }
    for (; n - done >= B; done += B) {
        encrypt_avx2(r, k, base + done, draw);
        for (int m = 0; m < M; ++m)
            store_blocks(r.x[0][m], r.x[1][m], r.x[2][m], r.x[3][m], out + 4 * (done + 8 * m));
    }
    if (done < n) {
        alignas(32) std::uint32_t tail[4 * B];
        encrypt_avx2(r, k, base + done, draw);
        for (int m = 0; m < M; ++m)
            store_blocks(r.x[0][m], r.x[1][m], r.x[2][m], r.x[3][m], tail + 32 * m);
        std::memcpy(out + 4 * done, tail, 16 * (n - done));
    }
}

OMBREL_AVX2 void lanes_body(const std::uint32_t key[5], std::uint64_t k0, std::uint32_t draw,
                            Lanes<LANES>& out) {
    static_assert(LANES == 16);
    __m256i k[5];
    load_key(key, k);
    Regs<2> r;
    encrypt_avx2(r, k, k0, draw);
    for (int j = 0; j < 4; ++j)
        for (int m = 0; m < 2; ++m)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(&out.w[j][8 * m]), r.x[j][m]);
}
#endif

}  // namespace

void lanes_avx2(const std::uint32_t key[5], std::uint64_t k0, std::uint32_t draw,
                Lanes<LANES>& out) {
#if OMBREL_HAS_AVX2
    lanes_body(key, k0, draw, out);
#else
    // No wide level on this target: the narrow body.
    for (std::size_t i = 0; i < LANES; ++i) {
        const std::uint64_t c = k0 + i;
        out.w[0][i] = static_cast<std::uint32_t>(c);
        out.w[1][i] = static_cast<std::uint32_t>(c >> 32);
        out.w[2][i] = draw;
        out.w[3][i] = 0u;
    }
    encrypt(out.w, key);
#endif
}

void fill(wide::Level level, const std::uint32_t key[5], std::uint64_t base, std::uint32_t draw,
          std::uint64_t n, std::uint32_t* out) {
#if OMBREL_HAS_AVX2
    if (level == wide::Level::avx2) return fill_avx2(key, base, draw, n, out);
#endif
    (void)level;
    fill_narrow(key, base, draw, n, out);
}

}  // namespace threefry
