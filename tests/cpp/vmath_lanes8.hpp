// vmath_lanes8.hpp: the eight-lane kernel of the vector math built for the baseline (see
// vmath_lanes8.cpp), with the signatures of vmath.hpp's array functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vmath_lanes8 {

void sincos(const double* x, double* s, double* c, std::size_t n);
void log(const double* x, double* y, std::size_t n);
void box_muller(const std::uint32_t* wr, const std::uint32_t* wa, double* c, double* s,
                std::size_t n);

}  // namespace vmath_lanes8
