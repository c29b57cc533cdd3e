// dd.cpp: the elementary functions of double-double arithmetic.
#include "dd.hpp"

#include <bit>
#include <cstdint>

#include "std.hpp"

namespace {

// 1/k! for k = 2 .. 10 to 106 bits.
constexpr DD INV_FACT[] = {
    {0.5, 0.0},
    {0.16666666666666666, 9.25185853854297e-18},
    {0.041666666666666664, 2.3129646346357427e-18},
    {0.008333333333333333, 1.1564823173178714e-19},
    {0.001388888888888889, -5.300543954373577e-20},
    {0.0001984126984126984, 1.7209558293420705e-22},
    {2.48015873015873e-05, 2.1511947866775882e-23},
    {2.7557319223985893e-06, -1.858393274046472e-22},
    {2.755731922398589e-07, 2.3767714622250297e-23},
};

// ln(1 + d) for |d| of the order of 1e-16, the step of a Newton correction: d - d^2/2.
DD step(DD d) { return d - DD(0.5 * d.hi * d.hi); }

}  // namespace

// Ten halvings bring r below 2^-10 (none when it is there already), a Taylor series to r^10/10!
// follows (remainder below 1e-37 relative), and e^2s - 1 = (e^s - 1)(e^s + 1) undoes the halvings
// without losing the relative precision of a small result.
DD dd_expm1(DD r) {
    const int halvings = std::fabs(r.hi) < 0x1p-10 ? 0 : 10;
    const DD s = dd_scale(r, -halvings);
    DD t = INV_FACT[8];
    for (int k = 7; k >= 0; --k) t = INV_FACT[k] + s * t;
    DD p = s + s * (s * t);
    for (int i = 0; i < halvings; ++i) p = p * (p + DD(2.0));
    return p;
}

// e^a = 2^k e^r with r = a - k ln 2, |r| <= ln 2/2.
DD dd_exp(DD a) {
    if (std::isnan(a.hi)) return a;
    if (a.hi > 709.79) return INFINITY;
    if (a.hi < -745.2) return 0.0;
    const double k = std::nearbyint(a.hi / LN2);
    const DD r = a - DD(k) * LN2_DD;
    return dd_scale(DD(1.0) + dd_expm1(r), static_cast<int>(k));
}

namespace {

// From y = ln a in double, ln a = y + ln(1 + d) with d = a e^-y - 1 of the order of 1e-16;
// e^-y = 2^-k e^(k ln 2 - y), so that a e^-y stays in range for any a. Accurate, but it takes an
// exponential in double-double: it forms the table of the logarithm below, once.
DD log_by_newton(DD a) {
    const double y = std::log(a.hi);
    const double k = std::nearbyint(y / LN2);
    const DD p = dd_expm1(DD(k) * LN2_DD - DD(y));
    const DD b = dd_scale(a, -static_cast<int>(k));
    return DD(y) + step(b * p + (b - DD(1.0)));
}

// ln(j/64) for j = 48 .. 96, and 1/3, 1/5, 1/7, to 106 bits.
struct LogTable {
    DD ln[49];
    DD third, fifth, seventh;
    LogTable()
        : third(DD(1.0) / DD(3.0)), fifth(DD(1.0) / DD(5.0)), seventh(DD(1.0) / DD(7.0)) {
        for (int j = 48; j <= 96; ++j) ln[j - 48] = j == 64 ? DD(0.0) : log_by_newton(DD(j / 64.0));
    }
};

const LogTable& log_table() {
    static const LogTable table;
    return table;
}

// ln(m) for m near c = j/64 (48 <= j <= 96), given d = m - c and m + c: ln c + 2 atanh(s) with
// s = d/(m + c), |s| <= 1/190, and 2 atanh(s) = 2s (1 + s^2/3 + s^4/5 + ...) to s^12/13 (the
// next term is below 2^-110 of 2s): the terms from s^8 on in double, the rest in double-double.
DD log_near(int j, DD d, DD sum) {
    const LogTable& tab = log_table();
    const DD s = d / sum;
    const DD s2 = s * s;
    const double w = s2.hi;
    const double tail = 1.0 / 9.0 + w * (1.0 / 11.0 + w * (1.0 / 13.0));
    const DD q = tab.third + s2 * (tab.fifth + s2 * (tab.seventh + s2 * DD(tail)));
    const DD two_s = dd_scale(s, 1);
    return tab.ln[j - 48] + (two_s + two_s * (s2 * q));
}

}  // namespace

// a = 2^k m with m in [0.75, 1.5), m = c (1 + r) with c = j/64 the nearest, and
// ln a = k ln 2 + ln c + ln(m/c). Near a = 1, k = 0 and c = 1: nothing cancels.
DD dd_log(DD a) {
    if (!(a.hi > 0) || std::isinf(a.hi)) return std::log(a.hi);
    int k = 0;
    const double f = std::frexp(a.hi, &k);  // a.hi = f 2^k, f in [0.5, 1)
    if (f < 0.75) --k;
    const DD m = dd_scale(a, -k);
    const int j = static_cast<int>(std::nearbyint(64.0 * m.hi));
    const double c = j / 64.0;
    const DD ln_m = log_near(j, m - DD(c), m + DD(c));
    return k == 0 ? ln_m : DD(static_cast<double>(k)) * LN2_DD + ln_m;
}

// ln 2 in two parts, the first with 32 significant bits so that k ln2_hi is exact for any
// exponent k of a double.
constexpr double LN2_HI = 6.93147180369123816490e-01, LN2_LO = 1.90821492927058770002e-10;

// As dd_log, with the series beyond its first term in double and the quotient's low word from
// a fused multiply-add: ln a to 2^-67 of itself (the series' first neglected term and the
// rounding of its double terms, where ln c and 2s partly cancel) at a fraction of the cost.
DD dd_log_short(DD a) {
    if (!(a.hi > 0) || std::isinf(a.hi)) return std::log(a.hi);
    // a.hi = 2^k m with m in [0.75, 1.5), read from the bits where a.hi is normal.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(a.hi);
    int k = static_cast<int>(bits >> 52) - 1023;
    double m, l;
    if (k > -1022 && k < 1022) {
        m = std::bit_cast<double>((bits & 0x000fffffffffffffu) | 0x3ff0000000000000u);
        if (m >= 1.5) {
            m *= 0.5;
            ++k;
        }
        l = a.lo * std::bit_cast<double>(static_cast<std::uint64_t>(1023 - k) << 52);
    } else {
        const double f = std::frexp(a.hi, &k);  // a.hi = f 2^k, f in [0.5, 1)
        if (f < 0.75) --k;
        m = std::ldexp(a.hi, -k);
        l = std::ldexp(a.lo, -k);
    }
    const int j = static_cast<int>(64.0 * m + 0.5);
    const double c = j / 64.0;
    // s = (m - c + l)/(m + c + l), m - c exact; its low word from the exact remainder.
    const DD num = two_sum(m - c, l);
    const DD den = two_sum(m, c);
    const double den_lo = den.lo + l;
    const double s = num.hi / den.hi;
    const double s_lo = (std::fma(-s, den.hi, num.hi) + num.lo - s * den_lo) / den.hi;
    const double s2 = s * s;
    const double p = s2 * (1.0 / 3.0 + s2 * (1.0 / 5.0 + s2 * (1.0 / 7.0 + s2 / 9.0)));
    const DD& ln_c = log_table().ln[j - 48];
    const DD head = two_sum(static_cast<double>(k) * LN2_HI, ln_c.hi);
    const DD top = two_sum(head.hi, 2.0 * s);
    const double low = head.lo + top.lo + static_cast<double>(k) * LN2_LO + ln_c.lo +
                       (2.0 * s_lo + 2.0 * s * p);
    return fast_two_sum(top.hi, low);
}

// For 1 + y in [0.75, 1.5): ln(1 + y) = ln c + 2 atanh((1 - c + y)/(1 + c + y)) with 1 - c exact,
// so that a small y keeps its relative precision (c = 1, the quotient y/(2 + y)); elsewhere the
// logarithm of 1 + y, which loses nothing there. Below 2^-960, where the quotient's low word
// would fall among the subnormals, ln(1 + y) = y to far better than 2^-106.
DD dd_log1p(DD y) {
    if (std::fabs(y.hi) < 0x1p-960) return y;
    if (!(y.hi > -0.25 && y.hi < 0.5)) return dd_log(DD(1.0) + y);
    const int j = static_cast<int>(std::nearbyint(64.0 * (1.0 + y.hi)));
    const double c = j / 64.0;
    return log_near(j, DD(1.0 - c) + y, DD(1.0 + c) + y);
}

DD dd_g(DD x) {
    if (!(x.hi > 0)) return 0.0;
    if (x.hi <= 1) return ((DD(1.0) + x) * dd_log1p(x) - x * dd_log(x)) * LOG2E_DD;
    return (dd_log(x) + (DD(1.0) + x) * dd_log1p(DD(1.0) / x)) * LOG2E_DD;
}
