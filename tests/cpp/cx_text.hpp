// cx_text.hpp: a complex matrix (Cx of herm.hpp) in the drivers' line format: its side n, then
// n*n real parts and n*n imaginary parts, row by row (tests/herm_text.py is the Python side).
#pragma once

#include "herm.hpp"
#include "line_driver.hpp"

using namespace herm;

inline Cx mat() {
    Cx a = Cx::zeros(whole());
    for (double& x : a.re) x = num();
    for (double& x : a.im) x = num();
    return a;
}

inline void put(const Cx& a) {
    std::printf(" %zu", a.n);
    for (double x : a.re) put(x);
    for (double x : a.im) put(x);
}
