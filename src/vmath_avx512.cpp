// vmath_avx512.cpp: the widest body of the vector math, eight lanes per instruction. Built with
// -mavx512f -mno-fma (see CMakeLists.txt) and -ffp-contract=off: AVX-512F carries its own fused
// multiply-adds, which -mno-fma does not switch off, so it is the contraction rule that keeps every
// product rounded before it is added, as in the narrow body (the tests disassemble the module to
// check that no fused instruction was emitted). Only vmath.hpp's declarations are included: an
// inline function of another header compiled here could be the copy the linker keeps for the
// whole module, and would then run AVX-512 instructions on processors without them.
#include <immintrin.h>

#include "vmath.hpp"

namespace vmath {
namespace {
typedef double D __attribute__((vector_size(64)));
typedef std::uint64_t U __attribute__((vector_size(64)));
// The square root of all eight lanes (a full mask). The zero-masking form, rather than
// _mm512_sqrt_pd, because GCC 12 warns that the latter's undefined pass-through register "may be
// used uninitialized" (-Wmaybe-uninitialized); with every lane selected both are one VSQRTPD.
[[gnu::always_inline]] inline D vsqrt(D x) {
    return reinterpret_cast<D>(_mm512_maskz_sqrt_pd(0xFF, reinterpret_cast<__m512d>(x)));
}
// A comparison mask has every bit of a set lane on: one test of all eight lanes against
// themselves (VPTESTMQ) gives a bit per lane.
template <class M>
[[gnu::always_inline]] inline bool any(M m) {
    const __m512i v = reinterpret_cast<__m512i>(m);
    return _mm512_test_epi64_mask(v, v) != 0;
}
}  // namespace
}  // namespace vmath

#include "vmath_kernel.hpp"

namespace vmath {

void sincos_avx512(const double* x, double* s, double* c, std::size_t n) { sincos_n(x, s, c, n); }

void log_avx512(const double* x, double* y, std::size_t n) { log_n(x, y, n); }

void box_muller_avx512(const std::uint32_t* wr, const std::uint32_t* wa, double* c, double* s,
                       std::size_t n) {
    box_muller_n(wr, wa, c, s, n);
}

}  // namespace vmath
