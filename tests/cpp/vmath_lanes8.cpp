// vmath_lanes8.cpp: the vector math's kernel with eight lanes, compiled for the x86-64 baseline,
// for the probe only. It is the source of the module's AVX-512 body with that body's lane count,
// so the tests can check its whole vectors, Box-Muller groups, partial tails and eight-lane mask
// test against the other bodies bit for bit on a processor without AVX-512. GCC lowers each
// 64-byte operation to four SSE2 operations on the same lanes.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vmath_lanes8.hpp"

namespace vmath {
namespace {
typedef double D __attribute__((vector_size(64)));
typedef std::uint64_t U __attribute__((vector_size(64)));

// The correctly rounded square root, two lanes at a time.
[[gnu::always_inline]] inline D vsqrt(D x) {
    double v[8];
    std::memcpy(v, &x, sizeof v);
    for (int k = 0; k < 8; k += 2) _mm_storeu_pd(v + k, _mm_sqrt_pd(_mm_loadu_pd(v + k)));
    std::memcpy(&x, v, sizeof v);
    return x;
}

// True when any of the eight lanes of a comparison mask is set.
template <class M>
[[gnu::always_inline]] inline bool any(M m) {
    std::uint64_t v[8];
    static_assert(sizeof m == sizeof v);
    std::memcpy(v, &m, sizeof v);
    std::uint64_t all = 0;
    for (std::uint64_t w : v) all |= w;
    return all != 0;
}
}  // namespace
}  // namespace vmath

#include "vmath_kernel.hpp"

namespace vmath_lanes8 {

static_assert(vmath::N == 8);

void sincos(const double* x, double* s, double* c, std::size_t n) { vmath::sincos_n(x, s, c, n); }

void log(const double* x, double* y, std::size_t n) { vmath::log_n(x, y, n); }

void box_muller(const std::uint32_t* wr, const std::uint32_t* wa, double* c, double* s,
                std::size_t n) {
    vmath::box_muller_n(wr, wa, c, s, n);
}

}  // namespace vmath_lanes8
