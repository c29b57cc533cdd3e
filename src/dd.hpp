// dd.hpp: double-double arithmetic, a value hi + lo with |lo| at most half an ulp of hi (about
// 106 bits), for certifying results that are small differences of much larger terms. Products
// are split exactly by a fused multiply-add; the elementary functions live in dd.cpp.
// Precision falls where a low word drops among the subnormals (values below about 2^-969).
#pragma once

#include <cmath>

struct DD {
    double hi, lo;
    constexpr DD(double x = 0.0) : hi(x), lo(0.0) {}
    constexpr DD(double h, double l) : hi(h), lo(l) {}
};

// ln 2 and log2 e to 106 bits.
inline constexpr DD LN2_DD{0.6931471805599453, 2.3190468138462996e-17};
inline constexpr DD LOG2E_DD{1.4426950408889634, 2.0355273740931033e-17};

// a + b = s + e exactly (Knuth); the second form needs |a| >= |b| (Dekker).
inline DD two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}
inline DD fast_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

inline DD operator+(DD a, DD b) {
    DD s = two_sum(a.hi, b.hi);
    const DD t = two_sum(a.lo, b.lo);
    s = fast_two_sum(s.hi, s.lo + t.hi);
    return fast_two_sum(s.hi, s.lo + t.lo);
}
inline DD operator-(DD a) { return {-a.hi, -a.lo}; }
inline DD operator-(DD a, DD b) { return a + (-b); }
inline DD operator*(DD a, DD b) {
    const double p = a.hi * b.hi;
    const double e = std::fma(a.hi, b.hi, -p) + (a.hi * b.lo + a.lo * b.hi);
    return fast_two_sum(p, e);
}
// Long division to two partial quotients: the remainder a - q1 b is formed in double-double, so
// the second quotient carries its rounding of about 2^-53 of itself, 2^-104 of the whole.
inline DD operator/(DD a, DD b) {
    const double q1 = a.hi / b.hi;
    const DD r = a - DD(q1) * b;
    return fast_two_sum(q1, r.hi / b.hi);
}
// a 2^k.
inline DD dd_scale(DD a, int k) { return {std::ldexp(a.hi, k), std::ldexp(a.lo, k)}; }
// x <= y, decided on the sign of y - x.
inline bool dd_at_most(DD x, DD y) { return (y - x).hi >= 0; }
// The least double at or above x.
inline double dd_round_up(DD x) { return x.lo > 0 ? std::nextafter(x.hi, INFINITY) : x.hi; }

// sqrt a for a > 0: one Newton correction of the double root.
inline DD dd_sqrt(DD a) {
    const double s = std::sqrt(a.hi);
    const DD r = a - DD(s) * DD(s);
    return fast_two_sum(s, r.hi / (2.0 * s));
}
// e^r - 1 for |r| <= 0.75, relatively accurate down to the smallest r.
DD dd_expm1(DD r);
// e^a; 0 below -745.2 and inf above 709.79, as in double.
DD dd_exp(DD a);
// ln a for a > 0.
DD dd_log(DD a);
// ln(1 + y) for y >= 0, relatively accurate for small y.
DD dd_log1p(DD y);
// ln a for a > 0 to 2^-67 of itself (a quarter of dd_log's cost).
DD dd_log_short(DD a);
// The entropy in bits of a thermal mode of mean photon number x, g(x) = (1 + x) log2(1 + x) -
// x log2 x, each form a sum of two non-negative terms (above x = 1 it is log2 x +
// (1 + x) log2(1 + 1/x)), to 2^-102 of itself; 0 for x <= 0.
DD dd_g(DD x);
