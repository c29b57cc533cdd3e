// std.cpp: the shared argument checks and their messages, the number formatters, ln k!, the
// fixed-iteration bisection and the small conversions every module uses.
#include "std.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <new>
#include <numbers>
#include <optional>
#include <utility>

namespace {

// ---- message templates -----------------------------------------------------------------------
// The first placeholder is the argument's name, the second its value.
constexpr std::string_view GATE_MSG = "{} must be in [0, 1), got {}";
constexpr std::string_view PROB_MSG = "{} must be in [0, 1], got {}";
constexpr std::string_view UNIT_MSG = "{} must be in (0, 1], got {}";
constexpr std::string_view FINITE_MSG = "{} must be finite, got {}";
constexpr std::string_view NONNEG_MSG = "{} must be >= 0, got {}";
constexpr std::string_view EPS_MSG = "{} must be in (0, 1), got {}";
constexpr std::string_view ERR_MSG = "{} must be in [0, 1/2], got {}";
constexpr std::string_view FEC_MSG = "{} must be >= 1, got {}";
constexpr std::string_view FEC_REASON =
    "an error-correction inefficiency multiplying h2(e), 1 being the Shannon limit. The "
    "reconciliation efficiency beta in [0, 1] multiplying I_AB is its reciprocal";
constexpr std::string_view POS_MSG = "{} must be > 0, got {}";
constexpr std::string_view PERIOD_MSG = "{0} = {1} is so small that its period 1/{0} overflows";
constexpr std::string_view FEC_NAME = "f_ec";
// check_count_within and check_count_equal: the count's name and value, then the other side's.
constexpr std::string_view COUNT_WITHIN_MSG = "{} = {} exceeds {} = {}";
constexpr std::string_view COUNT_EQUAL_MSG = "{} = {} must equal {} = {}";
// check_finite_each: an entry of a sequence, by the sequence's name and the index.
constexpr std::string_view ENTRY_NAME = "{}[{}]";
// mul_size: what, a, b.
constexpr std::string_view SIZE_MSG = "{} is too large: {} * {} does not fit in a buffer size";
// check_memory: the argument's name, its value and unit, the bytes needed and the limit.
constexpr std::string_view MEMORY_MSG =
    "{} = {} {} need {} bytes, more than the {} bytes of this machine's memory";
constexpr std::string_view ADDRESS_MSG =
    "{} = {} {} need {} bytes, more than the {} bytes a buffer can have";
// ... the limit, and the file it was read from (memory.max or memory.limit_in_bytes).
constexpr std::string_view CGROUP_MSG =
    "{} = {} {} need {} bytes, more than the {}-byte limit of this process's memory cgroup ({})";
// ... the bytes a process limit leaves over what is mapped, then the limit itself.
constexpr std::string_view AS_LIMIT_MSG =
    "{} = {} {} need {} bytes, more than the {} bytes left under the {}-byte address-space limit "
    "(RLIMIT_AS)";
constexpr std::string_view DATA_LIMIT_MSG =
    "{} = {} {} need {} bytes, more than the {} bytes left under the {}-byte data-segment limit "
    "(RLIMIT_DATA)";
// Fatal texts (our own bugs, not user errors).
constexpr std::string_view LN_FACT_SIZE_MSG =
    "ln_fact: a table of {} + 1 entries does not fit in memory";
constexpr std::string_view FILL_MSG = "message template \"{}\" has no argument {}";

// The refusal path is kept out of line so that a passing check costs a few comparisons and
// allocates nothing.
// A non-empty reason follows the template's text after ": ".
[[noreturn, gnu::cold, gnu::noinline]] void refuse(std::string_view tmpl, std::string_view name,
                                                  double x, std::string_view reason) {
    std::string text = msg(tmpl, name, x);
    if (!reason.empty()) {
        text += ": ";
        text += reason;
    }
    throw Invalid(text);
}

// Classification on the bit pattern: a positive normal or subnormal number (never a zero, an
// infinity or NaN, whatever the sign bit of the last two).
bool positive_nonzero_finite(double x) {
    const int c = std::fpclassify(x);
    return (c == FP_NORMAL || c == FP_SUBNORMAL) && !std::signbit(x);
}

// The shortest decimal digits that read back to x (finite), as d1 d2 ... dn x 10^(exp - n + 1),
// i.e. d1.d2...dn x 10^exp.
struct Shortest {
    bool negative;
    std::string digits;
    int exp;
};

Shortest shortest(double x) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (r.ec != std::errc{}) fatal("to_chars failed on a finite double");
    const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    Shortest out{false, {}, 0};
    std::size_t i = 0;
    if (s[i] == '-') {
        out.negative = true;
        ++i;
    }
    for (; i < s.size() && s[i] != 'e'; ++i)
        if (s[i] != '.') out.digits += s[i];
    int e = 0;
    const char* first = s.data() + i + 1;
    if (*first == '+') ++first;  // from_chars takes '-' but not '+'
    std::from_chars(first, s.data() + s.size(), e);
    out.exp = e;
    return out;
}

// Rewrites the exponent of a to_chars scientific text ("2.000e-09", "1e+05") without '+' or
// leading zeros ("2.000e-9", "1e5").
std::string tidy_exponent(std::string_view s) {
    const std::size_t e = s.find('e');
    if (e == std::string_view::npos) return std::string(s);
    std::string out(s.substr(0, e + 1));
    std::size_t i = e + 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        if (s[i] == '-') out += '-';
        ++i;
    }
    while (i + 1 < s.size() && s[i] == '0') ++i;
    out.append(s.substr(i));
    return out;
}

// NaN of either sign, and the infinities, in the forms every formatter shares.
bool non_finite(double x, std::string& out) {
    if (std::isnan(x)) {
        out = "NaN";
        return true;
    }
    if (std::isinf(x)) {
        out = x < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

}  // namespace

// ---- fatal errors ------------------------------------------------------------------------------

void fatal(std::string_view what, const char* file, int line) {
    std::string text(what);
    std::fprintf(stderr, "ombrel: fatal internal error: %s (%s:%d)\n", text.c_str(), file, line);
    throw Fatal(text);
}

// ---- number formatting -------------------------------------------------------------------------

std::string fmt_num(double x) {
    std::string out;
    if (non_finite(x, out)) return out;
    const Shortest s = shortest(x);
    if (s.negative) out += '-';
    const int n = static_cast<int>(s.digits.size());
    const int point = s.exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += s.digits;
    } else if (point >= n) {
        out += s.digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(s.digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(s.digits, static_cast<std::size_t>(point));
    }
    return out;
}

std::string fmt_exp(double x) {
    std::string out;
    if (non_finite(x, out)) return out;
    const Shortest s = shortest(x);
    if (s.negative) out += '-';
    out += s.digits[0];
    if (s.digits.size() > 1) {
        out += '.';
        out.append(s.digits, 1);
    }
    out += 'e';
    out += fmt_int(s.exp);
    return out;
}

// to_chars with a precision rounds the exact binary value correctly (ties to even), like
// printf, and unlike printf it ignores the C locale's decimal point.
std::string fmt_exp_fixed(double x, int decimals) {
    std::string out;
    if (non_finite(x, out)) return out;
    if (decimals < 0) decimals = 0;
    std::string buf(static_cast<std::size_t>(decimals) + 16, '\0');
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x,
                                 std::chars_format::scientific, decimals);
    if (r.ec != std::errc{}) fatal("to_chars failed in fmt_exp_fixed");
    const auto used = static_cast<std::size_t>(r.ptr - buf.data());
    return tidy_exponent(std::string_view(buf.data(), used));
}

std::string fmt_fixed(double x, int decimals) {
    std::string out;
    if (non_finite(x, out)) return out;
    if (decimals < 0) decimals = 0;
    // Up to 309 integer digits, a sign and a point.
    std::string buf(static_cast<std::size_t>(decimals) + 320, '\0');
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed,
                                 decimals);
    if (r.ec != std::errc{}) fatal("to_chars failed in fmt_fixed");
    buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
    return buf;
}

namespace {
// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF) that starts `s`, or 0 where none does.
std::size_t utf8_length(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(0);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range, narrowed after E0, ED, F0, F4
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (s.size() < len || byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (byte(k) < 0x80 || byte(k) > 0xbf) return 0;
    return len;
}
}  // namespace

// The debug form of a text: between double quotes; a double quote and a backslash get a
// backslash; newline, carriage return, tab and NUL print as \n, \r, \t and \0; the other ASCII
// control characters and DEL print as \u{..} with their code in lower-case hex without leading
// zeros (\u{1b}, \u{7f}). Well-formed UTF-8 sequences are copied unchanged; every other byte
// prints as \x.. with two lower-case hex digits (\xff), so that the text is UTF-8 whatever it
// quotes (an environment variable holds any bytes).
std::string fmt_quoted(std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            const std::size_t len = utf8_length(s.substr(i));
            if (len == 0) {
                out += "\\x";
                out += HEX[c >> 4];
                out += HEX[c & 0xf];
            } else {
                out += s.substr(i, len);
                i += len - 1;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out += HEX[c >> 4];
                    out += HEX[c & 0xf];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string fmt_int(long long v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string fmt_uint(unsigned long long v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string fmt_u128(unsigned __int128 v) {
    char buf[40];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(p, buf + sizeof buf);
}

std::string fmt_list(const std::vector<long long>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += fmt_int(v[i]);
    }
    out += ']';
    return out;
}

// "{}" takes the next argument in turn, "{0}", "{1}" ... a given one; any other brace is text.
// A placeholder without an argument is a bug in the caller's template.
std::string detail::fill(std::string_view tmpl, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(tmpl.size() + 16 * args.size());
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < tmpl.size()) {
        if (tmpl[i] == '{') {
            std::size_t j = i + 1;
            std::size_t index = 0;
            while (j < tmpl.size() && j - i <= 4 && tmpl[j] >= '0' && tmpl[j] <= '9')
                index = index * 10 + static_cast<std::size_t>(tmpl[j++] - '0');
            if (j < tmpl.size() && tmpl[j] == '}') {
                if (j == i + 1) index = next++;
                if (index >= args.size()) fatal(msg(FILL_MSG, tmpl, index));
                out += args[index];
                i = j + 1;
                continue;
            }
        }
        out += tmpl[i++];
    }
    return out;
}

// ---- argument checks ---------------------------------------------------------------------------
// Each accepting test is written positively, so NaN fails it.

void check_gate(std::string_view name, double x, std::string_view reason) {
    if (!(std::isfinite(x) && x >= 0 && x < 1)) refuse(GATE_MSG, name, x, reason);
}

void check_prob(std::string_view name, double x, std::string_view reason) {
    if (!(std::isfinite(x) && x >= 0 && x <= 1)) refuse(PROB_MSG, name, x, reason);
}

void check_unit(std::string_view name, double x, std::string_view reason) {
    if (!(positive_nonzero_finite(x) && x <= 1)) refuse(UNIT_MSG, name, x, reason);
}

void check_finite(std::string_view name, double x, std::string_view reason) {
    if (!std::isfinite(x)) refuse(FINITE_MSG, name, x, reason);
}

void check_nonneg(std::string_view name, double x, std::string_view reason) {
    if (!(x == 0 || positive_nonzero_finite(x))) refuse(NONNEG_MSG, name, x, reason);
}

void check_eps(std::string_view name, double x, std::string_view reason) {
    if (!(positive_nonzero_finite(x) && x < 1)) refuse(EPS_MSG, name, x, reason);
}

void check_err(std::string_view name, double x, std::string_view reason) {
    if (!(std::isfinite(x) && x >= 0 && x <= 0.5)) refuse(ERR_MSG, name, x, reason);
}

void check_fec(double x) {
    if (!(std::isfinite(x) && x >= 1)) refuse(FEC_MSG, FEC_NAME, x, FEC_REASON);
}

void check_pos(std::string_view name, double x, std::string_view reason) {
    if (!positive_nonzero_finite(x)) refuse(POS_MSG, name, x, reason);
}

void check_period(std::string_view name, double x) {
    if (!std::isfinite(1 / x)) refuse(PERIOD_MSG, name, x, {});
}

void check_finite_each(std::string_view name, std::span<const double> v) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!std::isfinite(v[i])) refuse(FINITE_MSG, msg(ENTRY_NAME, name, i), v[i], {});
}

// ---- restored records --------------------------------------------------------------------------

void check_count_within(std::string_view name, std::uint64_t v, std::string_view bound,
                        std::uint64_t b) {
    if (!(v <= b)) throw Invalid(msg(COUNT_WITHIN_MSG, name, v, bound, b));
}

void check_count_equal(std::string_view name, std::uint64_t v, std::string_view other,
                       std::uint64_t o) {
    if (v != o) throw Invalid(msg(COUNT_EQUAL_MSG, name, v, other, o));
}

// ---- numeric helpers ---------------------------------------------------------------------------

std::vector<double> ln_fact(std::uint64_t n) {
    // n + 1 wraps for n = 2^64 - 1; anything at or above max_size cannot be allocated anyway.
    if (n >= std::vector<double>().max_size()) fatal(msg(LN_FACT_SIZE_MSG, n));
    std::vector<double> t;
    try {
        t.assign(static_cast<std::size_t>(n) + 1, 0.0);
    } catch (const std::bad_alloc&) {
        fatal(msg(LN_FACT_SIZE_MSG, n));
    }
    for (std::uint64_t k = 1; k <= n; ++k)
        t[k] = t[k - 1] + std::log(static_cast<double>(k));
    return t;
}

double bisect(double low, int iterations, const std::function<bool(double)>& stays_below) {
    return bisect_bracket(low, 1.0, iterations, stays_below).high;
}

double rel_entropy2(double x, double y) {
    const double first = x > 0 ? x * std::log2(x / y) : 0.0;
    const double second = x < 1 ? (1.0 - x) * std::log2((1.0 - x) / (1.0 - y)) : 0.0;
    const double d = first + second;
    // For small x and y the quotient (1 - x)/(1 - y) rounds near 1 and its log2 keeps few digits
    // (D(0 || 1e-15) came out 12 % high). log1p((y - x)/(1 - y)) is the same logarithm without
    // that rounding. Every caller bisects for the largest argument with D below a target, so the
    // smaller D is the safe one; the literal value is kept where it is already the smaller.
    if (x < 1 && y < 1) {
        const double stable = (1.0 - x) * (std::log1p((y - x) / (1.0 - y)) / std::numbers::ln2);
        const double alt = first + stable;
        if (alt < d) return alt;
    }
    return d;
}

// Chernoff form: the largest x in [low, 1] with n * D(x || p) still below c.
double bisect_chernoff(double n, double p, double c, double low) {
    return bisect(low, 200, [&](double x) { return c > rel_entropy2(x, p) * n; });
}

// Divergence form: the largest g in [start, 1] with D(p || g) still below the target.
double bisect_divergence(double start, double p, double target) {
    return bisect(start, 160, [&](double g) { return target > rel_entropy2(p, g); });
}

double sqrt_product(double a, double b) {
    const double v = a * b;
    return std::isinf(v) ? std::sqrt(a) * std::sqrt(b) : std::sqrt(v);
}

double sqrt_ratio(double a, double b) {
    const double v = a / b;
    return std::isinf(v) ? std::sqrt(a) / std::sqrt(b) : std::sqrt(v);
}

// Within 2^-10 of q = 1 the rounding of q is a large share of its logarithm (1e-11 of it at
// c/x = 1/0.999999), which shortens every deviation built on it. There x lies within a factor 2
// of c, c - x is exact, and log1p((c - x)/x) has no such step.
constexpr double NEAR_ONE = 0x1p-10;

double turn_remainder(double x) { return std::atan2(std::sin(x), std::cos(x)); }

double ln_over(double c, double x) {
    const double q = c / x;
    if (q > 1 - NEAR_ONE && q < 1 + NEAR_ONE) return std::log1p((c - x) / x);
    return std::isfinite(q) ? std::log(q) : std::log(c) - std::log(x);
}

double log2_over(double c, double x) {
    const double q = c / x;
    if (q > 1 - NEAR_ONE && q < 1 + NEAR_ONE) return std::log1p((c - x) / x) / std::numbers::ln2;
    return std::isfinite(q) ? std::log2(q) : std::log2(c) - std::log2(x);
}

double log2_over_sq(double c, double x) {
    const double q = c / (x * x);
    return std::isfinite(q) ? std::log2(q) : std::log2(c) - 2.0 * std::log2(x);
}

double h2(double x) {
    if (x <= 0 || x >= 1) return 0.0;
    // For small x, 1 - x keeps only the leading bits of x (none below 2^-53), and the second
    // term, about x/ln 2, lost up to its whole value: h2 read low, the insecure direction for a
    // leak or an eavesdropper's information. There log2(1 - x) is log1p(-x)/ln 2. Above the switch
    // the plain form is accurate to about 1e-14 relative.
    if (x < 1e-3) return -x * std::log2(x) - (1.0 - x) * (std::log1p(-x) / std::numbers::ln2);
    return -x * std::log2(x) - (1.0 - x) * std::log2(1.0 - x);
}

double h2_leak(double w, double x) {
    const double h = h2(x);
    if (!(h > 0 && h < std::numeric_limits<double>::min())) return w * h;
    // There -(1 - x) log2(1 - x) is x log2 e to far below the last bit.
    const long double lx = x;
    const long double bits = std::numbers::log2e_v<long double> - std::log2(lx);
    return round_up((w * lx) * bits);
}

double photon_prob(double x) {
    const double p = 1 - std::exp(-x);
    return p >= NEAR_ONE ? p : -std::expm1(-x);
}

double fire_prob(double y, double dark) {
    const double p = 1.0 - std::exp(y) * (1.0 - dark);
    return p >= NEAR_ONE ? p : dark * std::exp(y) - std::expm1(y);
}

bool below_normal(double a, double b) {
    return a != 0 && b != 0 && std::fabs(a * b) < std::numeric_limits<double>::min();
}

double round_up(long double x) {
    double d = static_cast<double>(x);
    if (d < x) d = std::nextafter(d, std::numeric_limits<double>::infinity());
    return d;
}

double round_down(long double x) {
    double d = static_cast<double>(x);
    if (d > x) d = std::nextafter(d, -std::numeric_limits<double>::infinity());
    return d;
}

std::uint64_t sat_u64(double x) {
    if (!(x > 0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

std::uint32_t sat_u32(double x) {
    if (!(x > 0)) return 0;
    if (x >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(x);
}

std::int64_t sat_i64(double x) {
    if (std::isnan(x)) return 0;
    // -2^63 is representable and converts exactly; 2^63 is the first value past the top.
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

std::size_t mul_size(std::size_t a, std::size_t b, std::string_view what) {
    if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b)
        throw Invalid(msg(SIZE_MSG, what, a, b));
    return a * b;
}

// ---- memory ------------------------------------------------------------------------------------

namespace {

constexpr std::string_view CGROUP_V2_ROOT = "/sys/fs/cgroup";
constexpr std::string_view CGROUP_V1_ROOT = "/sys/fs/cgroup/memory";
constexpr std::string_view CGROUP_V2_FILE = "memory.max";
constexpr std::string_view CGROUP_V1_FILE = "memory.limit_in_bytes";
// v1 writes "no limit" as the largest page multiple below 2^63; no real limit comes near 2^62.
constexpr std::uint64_t CGROUP_UNLIMITED = std::uint64_t{1} << 62;

// The whole text of a small file of /proc or /sys, or an empty text where it cannot be read.
std::string read_text(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// A soft resource limit, or 0 where none is set.
std::uint64_t soft_limit(int resource) {
    rlimit r{};
    if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::uint64_t>(r.rlim_cur);
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Appends `file` of the cgroup at `path` (absolute, as /proc/self/cgroup writes it) and of each
// of its ancestors under `root`: a limit set on any of them bounds this process.
void add_limit_files(std::vector<std::string>& files, std::string_view root,
                     std::string_view path, std::string_view file) {
    std::string dir(path);
    // A ".." component names a cgroup outside this namespace's view: only the root is read.
    if ((dir + "/").find("/../") != std::string::npos) dir.clear();
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    for (;;) {
        files.push_back(std::string(root) + dir + "/" + std::string(file));
        if (dir.empty()) break;
        dir.resize(dir.rfind('/'));
    }
}

}  // namespace

std::uint64_t physical_memory() {
    static const std::uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page <= 0) return std::uint64_t{0};
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    }();
    return bytes;
}

std::vector<std::string> cgroup_limit_files(std::string_view proc_self_cgroup) {
    // Each line is "hierarchy-ID:controller-list:cgroup-path"; the v2 hierarchy is "0::path".
    std::vector<std::string> files;
    std::string_view rest = proc_self_cgroup;
    while (!rest.empty()) {
        const std::size_t eol = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(std::min(eol + 1, rest.size()));
        const std::size_t c1 = line.find(':');
        const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, c1);
        std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
        const std::string_view path = line.substr(c2 + 1);
        if (path.empty() || path.front() != '/') continue;
        if (id == "0" && controllers.empty()) {
            add_limit_files(files, CGROUP_V2_ROOT, path, CGROUP_V2_FILE);
            continue;
        }
        while (!controllers.empty()) {
            const std::size_t comma = std::min(controllers.find(','), controllers.size());
            if (controllers.substr(0, comma) == "memory") {
                add_limit_files(files, CGROUP_V1_ROOT, path, CGROUP_V1_FILE);
                break;
            }
            controllers.remove_prefix(std::min(comma + 1, controllers.size()));
        }
    }
    return files;
}

std::uint64_t cgroup_limit_value(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size()) return 0;
    return v < CGROUP_UNLIMITED ? v : 0;
}

namespace {
// The number on the first line "<field>: <number><rest>" of a /proc status text, and the rest of
// that line; nullopt where no line names the field or its number does not parse.
std::optional<std::pair<std::uint64_t, std::string_view>> status_number(std::string_view status,
                                                                        std::string_view field) {
    for (std::size_t at = 0; at < status.size();) {
        const std::size_t eol = std::min(status.find('\n', at), status.size());
        std::string_view line = status.substr(at, eol - at);
        at = eol + 1;
        if (line.size() <= field.size() || line.substr(0, field.size()) != field ||
            line[field.size()] != ':')
            continue;
        line.remove_prefix(field.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        std::uint64_t n = 0;
        const auto r = std::from_chars(line.data(), line.data() + line.size(), n);
        if (r.ec != std::errc{}) return std::nullopt;
        return std::pair{n, std::string_view(r.ptr, line.data() + line.size())};
    }
    return std::nullopt;
}
}  // namespace

std::uint64_t status_bytes(std::string_view status, std::string_view field) {
    const auto found = status_number(status, field);
    if (!found || found->second != " kB" ||
        found->first > std::numeric_limits<std::uint64_t>::max() / 1024)
        return 0;
    return found->first * 1024;
}

MemoryLimits memory_limits() {
    MemoryLimits m;
    m.physical = physical_memory();
    for (const std::string& file : cgroup_limit_files(read_text("/proc/self/cgroup"))) {
        const std::uint64_t v = cgroup_limit_value(read_text(file));
        if (v != 0 && (m.cgroup == 0 || v < m.cgroup)) {
            m.cgroup = v;
            m.cgroup_file = ends_with(file, CGROUP_V2_FILE) ? CGROUP_V2_FILE : CGROUP_V1_FILE;
        }
    }
    m.as_limit = soft_limit(RLIMIT_AS);
    m.data_limit = soft_limit(RLIMIT_DATA);
    if (m.as_limit != 0 || m.data_limit != 0) {
        const std::string status = read_text("/proc/self/status");
        m.as_used = status_bytes(status, "VmSize");
        m.data_used = status_bytes(status, "VmData");
    }
    return m;
}

namespace {

// Below this many bytes a call is compared with physical memory alone. Reading the cgroup's limit
// and the mapped address space takes a few files of /proc and /sys, some microseconds, as long as
// a small call itself; a call this small that does not fit under a process limit fails at its
// first allocation, at once, with the fatal error.
constexpr std::uint64_t LIMITS_FLOOR = std::uint64_t{16} << 20;

// The bytes of all the buffers. Each product stays below 2^128; the sum saturates there.
unsigned __int128 total_bytes(std::initializer_list<Alloc> buffers) {
    constexpr unsigned __int128 TOP = ~static_cast<unsigned __int128>(0);
    unsigned __int128 bytes = 0;
    for (const Alloc& b : buffers) {
        const unsigned __int128 term = static_cast<unsigned __int128>(b.count) * b.size;
        bytes = term > TOP - bytes ? TOP : bytes + term;
    }
    return bytes;
}

// What a process limit leaves over what is in use.
std::uint64_t left_under(std::uint64_t limit, std::uint64_t used) {
    return limit > used ? limit - used : 0;
}

void check_bytes(const MemoryLimits& limits, std::string_view name, std::uint64_t value,
                 std::string_view unit, unsigned __int128 bytes) {
    // Each limit that is set: the bytes a call may need under it, the two numbers its message
    // names after the bytes (the limit and the cgroup file; or what a process limit leaves, then
    // the limit), and the message. The first of the smallest binds.
    struct Bound {
        std::uint64_t allowed;
        std::string first;
        std::string second;
        std::string_view tmpl;
    };
    const auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
    Bound bound{largest, fmt_uint(largest), {}, ADDRESS_MSG};
    const auto consider = [&](std::uint64_t limit, std::uint64_t allowed, std::string first,
                              std::string second, std::string_view tmpl) {
        if (limit != 0 && allowed < bound.allowed)
            bound = {allowed, std::move(first), std::move(second), tmpl};
    };
    const std::uint64_t as_left = left_under(limits.as_limit, limits.as_used);
    const std::uint64_t data_left = left_under(limits.data_limit, limits.data_used);
    consider(limits.physical, limits.physical, fmt_uint(limits.physical), {}, MEMORY_MSG);
    consider(limits.cgroup, limits.cgroup, fmt_uint(limits.cgroup),
             std::string(limits.cgroup_file), CGROUP_MSG);
    consider(limits.as_limit, as_left, fmt_uint(as_left), fmt_uint(limits.as_limit),
             AS_LIMIT_MSG);
    consider(limits.data_limit, data_left, fmt_uint(data_left), fmt_uint(limits.data_limit),
             DATA_LIMIT_MSG);
    if (bytes > bound.allowed)
        throw Invalid(msg(bound.tmpl, name, value, unit, fmt_u128(bytes), bound.first,
                          bound.second));
}

PoolSizing g_pool_sizing;

}  // namespace

void set_pool_sizing(PoolSizing sizing) { g_pool_sizing = sizing; }

std::uint64_t map_headroom(const MemoryLimits& limits) {
    std::uint64_t left = std::numeric_limits<std::uint64_t>::max();
    if (limits.as_limit != 0) left = std::min(left, left_under(limits.as_limit, limits.as_used));
    if (limits.data_limit != 0)
        left = std::min(left, left_under(limits.data_limit, limits.data_used));
    return left;
}

std::uint64_t process_threads() {
    // "Threads:\t<n>", a count rather than a size in kB.
    const auto found = status_number(read_text("/proc/self/status"), "Threads");
    return found && found->second.empty() ? found->first : 0;
}

void check_memory(const MemoryLimits& limits, std::string_view name, std::uint64_t value,
                  std::string_view unit, std::initializer_list<Alloc> buffers) {
    check_bytes(limits, name, value, unit, total_bytes(buffers));
}

namespace {
void check_sized(std::string_view name, std::uint64_t value, std::string_view unit,
                 std::initializer_list<Alloc> buffers, std::uint64_t per_thread, bool on_pool) {
    const unsigned __int128 bytes = total_bytes(buffers);
    // A call on the pool has the threads that fit beside it started before it allocates; its
    // working buffers are then counted for every thread that will run its chunks.
    const std::uint64_t threads =
        g_pool_sizing.fit ? g_pool_sizing.fit(bytes, per_thread, on_pool) : 1;
    const unsigned __int128 all = bytes + static_cast<unsigned __int128>(per_thread) * threads;
    MemoryLimits limits;
    if (all < LIMITS_FLOOR) limits.physical = physical_memory();
    else limits = memory_limits();
    check_bytes(limits, name, value, unit, all);
}
}  // namespace

void check_memory(std::string_view name, std::uint64_t value, std::string_view unit,
                  std::initializer_list<Alloc> buffers) {
    check_sized(name, value, unit, buffers, 0, false);
}

void check_memory(std::string_view name, std::uint64_t value, std::string_view unit,
                  std::initializer_list<Alloc> buffers, OnPool pool) {
    check_sized(name, value, unit, buffers, pool.per_thread, true);
}
