// vmath_avx2.cpp: the wide body of the vector math, four lanes per instruction. Built with
// -mavx2 -mno-fma (see CMakeLists.txt): every product is rounded before it is added, as in the
// narrow body, so both give the same bits.
#include <immintrin.h>

#include "vmath.hpp"

namespace vmath {
namespace {
typedef double D __attribute__((vector_size(32)));
typedef std::uint64_t U __attribute__((vector_size(32)));
[[gnu::always_inline]] inline D vsqrt(D x) {
    return reinterpret_cast<D>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(x)));
}
// The sign bits of the lanes of a comparison mask, one instruction.
template <class M>
[[gnu::always_inline]] inline bool any(M m) {
    return _mm256_movemask_pd(reinterpret_cast<__m256d>(m)) != 0;
}
}  // namespace
}  // namespace vmath

#include "vmath_kernel.hpp"

namespace vmath {

void sincos_avx2(const double* x, double* s, double* c, std::size_t n) { sincos_n(x, s, c, n); }

void log_avx2(const double* x, double* y, std::size_t n) { log_n(x, y, n); }

void box_muller_avx2(const std::uint32_t* wr, const std::uint32_t* wa, double* c, double* s,
                     std::size_t n) {
    box_muller_n(wr, wa, c, s, n);
}

}  // namespace vmath
