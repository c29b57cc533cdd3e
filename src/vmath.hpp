// vmath.hpp: sine, cosine and natural logarithm of whole arrays, for the Box-Muller draws and the
// phase rotations of the symbol simulations.
//
// One kernel, written once over a vector of doubles (vmath_kernel.hpp), built three times: two
// lanes for the x86-64 baseline (SSE2), four for AVX2 (vmath_avx2.cpp) and eight for AVX-512F
// (vmath_avx512.cpp, where the compiler supports it), the wide ones with -mno-fma, chosen at run
// time by wide::math_active(). Every lane performs the same IEEE-754 operations on its own
// element, with no fused multiply-add, so every width, every batch length and the one-value
// functions below give the same bits for the same argument; results never depend on how an array
// is split.
//
// The algorithms are the classic ones of Sun's fdlibm (1993): sine and cosine reduce the argument
// by Cody and Waite's method (W. J. Cody and W. Waite, "Software Manual for the Elementary
// Functions", 1980) with pi/2 split in three 33-bit pieces, then evaluate the degree-13 and
// degree-14 minimax polynomials on [-pi/4, pi/4] with the reduction's tail; the logarithm writes
// x = 2^k (1 + f) with 1 + f in [sqrt(2)/2, sqrt(2)) and evaluates log(1 + f) through
// s = f / (2 + f) and a degree-14 minimax polynomial in s. Their error stays below one unit in
// the last place (the tests measure it against mpmath). Arguments outside the kernels' ranges
// (|x| >= 2^20 pi/2, infinities and NaN for sine and cosine; zero, negatives, subnormals,
// infinities and NaN for the logarithm) are handed, element by element, to the C library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wide.hpp"

namespace vmath {

// s[i] = sin(x[i]) and c[i] = cos(x[i]) for i < n. The outputs may not overlap x.
void sincos(const double* x, double* s, double* c, std::size_t n);
// y[i] = log(x[i]) for i < n; y may be x.
void log(const double* x, double* y, std::size_t n);
// The Box-Muller pair of words (wr[i], wa[i]) for i < n: with u = (w | 1) 2^-32,
// r = sqrt(-2 log(u_r)) and a = u_a * 2pi, c[i] = r cos(a) and s[i] = r sin(a).
void box_muller(const std::uint32_t* wr, const std::uint32_t* wa, double* c, double* s,
                std::size_t n);

// The same through the body of a given level (bit-identical for every level). The level must be
// one this processor runs (wide::math_supported() or narrower).
void sincos_at(wide::Level level, const double* x, double* s, double* c, std::size_t n);
void log_at(wide::Level level, const double* x, double* y, std::size_t n);
void box_muller_at(wide::Level level, const std::uint32_t* wr, const std::uint32_t* wa, double* c,
                   double* s, std::size_t n);

// One value: the same bits as the array functions give it.
double sin(double x);
double cos(double x);
double log(double x);

}  // namespace vmath
