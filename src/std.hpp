// std.hpp: the shared argument checks, their messages, the number formatter and small numeric
// helpers. Plain C++: nothing here sees Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The four exception types a function body raises. The binding layer maps them once:
// Invalid -> ValueError, Refused -> NotImplementedError, GpuError -> RuntimeError (with the prefix
// "no gpu compute path: " added there), WrongType -> TypeError. Anything else that escapes a call
// (Fatal, std::bad_alloc, ...) is one of our own bugs and becomes the module's fatal-error
// exception, never a crash.
struct Invalid : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct GpuError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct WrongType : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct Fatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws Fatal with the message and the source location; for broken internal invariants.
[[noreturn]] void fatal(std::string_view what, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE());

// ---- number formatting ---------------------------------------------------------------------
// "{}": shortest digits that read back, positional, never exponent form ("0.5", "2", "-0",
// "NaN", "inf", "-inf"; 1e23 -> "100000000000000000000000").
std::string fmt_num(double x);
// "{:e}": shortest mantissa, lower-case e, exponent without '+' or leading zeros (1e-15, 2.5e-3,
// 1e5, 0e0).
std::string fmt_exp(double x);
// "{:.Ne}": exactly `decimals` mantissa decimals (2.000e-9).
std::string fmt_exp_fixed(double x, int decimals);
// "{:.N}": fixed notation with exactly `decimals` decimals.
std::string fmt_fixed(double x, int decimals);
// "{:?}": a text between double quotes with backslash escapes; bytes that are not UTF-8 print as
// \xff, so that the result is UTF-8 whatever the text holds.
std::string fmt_quoted(std::string_view s);
// Integers in decimal, and a list of integers as "[2, 1]".
std::string fmt_int(long long v);
std::string fmt_uint(unsigned long long v);
std::string fmt_u128(unsigned __int128 v);
std::string fmt_list(const std::vector<long long>& v);

// Message building: msg("{} must be > 0, got {}", name, x) fills each "{}" in turn. Arguments
// are pre-formatted with the helpers above when a form other than "{}" is needed; doubles go
// through fmt_num, integers in decimal, texts verbatim.
namespace detail {
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return s; }
inline std::string to_text(double x) { return fmt_num(x); }
inline std::string to_text(float x) { return fmt_num(static_cast<double>(x)); }
template <class I>
    requires std::is_integral_v<I>
std::string to_text(I v) {
    if constexpr (std::is_same_v<I, bool>) return v ? "true" : "false";
    else if constexpr (std::is_signed_v<I>) return fmt_int(static_cast<long long>(v));
    else return fmt_uint(static_cast<unsigned long long>(v));
}
std::string fill(std::string_view tmpl, const std::vector<std::string>& args);
}  // namespace detail

template <class... A>
std::string msg(std::string_view tmpl, const A&... a) {
    return detail::fill(tmpl, {detail::to_text(a)...});
}

// ---- argument checks -----------------------------------------------------------------------
// Each throws Invalid with its fixed template; the accepted sets are exact (NaN and the
// infinities fail every range check). A module that owes the user an explanation passes it as
// `reason`, appended after ": " (check_pos("mu", mu, "a pulse train with no photons yields no
// key")); the reason is only read on failure.
void check_gate(std::string_view name, double x, std::string_view reason = {});    // [0, 1)
void check_prob(std::string_view name, double x, std::string_view reason = {});    // [0, 1]
void check_unit(std::string_view name, double x, std::string_view reason = {});    // (0, 1]
void check_finite(std::string_view name, double x, std::string_view reason = {});  // finite
void check_nonneg(std::string_view name, double x, std::string_view reason = {});  // >= 0
void check_eps(std::string_view name, double x, std::string_view reason = {});     // (0, 1)
void check_err(std::string_view name, double x, std::string_view reason = {});     // [0, 1/2]
void check_fec(double x);  // >= 1, named "f_ec", with its fixed reason
void check_pos(std::string_view name, double x, std::string_view reason = {});     // > 0
// A rate that passed check_pos whose period 1/x is finite too: below about 5.6e-309 the period
// overflows to inf, and every time built on it is inf or NaN.
void check_period(std::string_view name, double x);
// Every entry of a sequence argument finite, else check_finite's message naming the first bad
// entry as name[i] ("gam[2] must be finite, got NaN").
void check_finite_each(std::string_view name, std::span<const double> v);

// ---- restored records ------------------------------------------------------------------------
// A record rebuilt from a pickled state keeps the relations between its counts that every run
// keeps; each check throws Invalid naming both sides ("doubles = 5 exceeds clicks_d0 = 3",
// "sifted = 4 must equal clicks - doubles = 3").
void check_count_within(std::string_view name, std::uint64_t v, std::string_view bound,
                        std::uint64_t b);
void check_count_equal(std::string_view name, std::uint64_t v, std::string_view other,
                       std::uint64_t o);

// ---- constants -----------------------------------------------------------------------------
// pi and its multiples by powers of two, exact scalings of the double nearest pi; TAU is one
// turn, 2 pi. kernels/prelude.wgsl holds TAU in single precision.
inline constexpr double PI = std::numbers::pi;
inline constexpr double TAU = 2 * PI;
inline constexpr double HALF_PI = PI / 2;
// ln 2, the double nearest it: log2 y = ln y / LN2 where a natural-log form (log1p) is needed.
inline constexpr double LN2 = std::numbers::ln2;
// sqrt(2 pi), the normalisation of the unit normal density: the rounded square root of TAU, one
// ulp below the double nearest sqrt(2 pi).
inline constexpr double SQRT_TAU = 2.5066282746310002;

// ---- numeric helpers -----------------------------------------------------------------------
// ceil(a / b) for b > 0, without the overflow of (a + b - 1) / b.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

// x less the nearest whole number of turns, in [-pi, pi]: atan2 of sin x and cos x, which reduce
// their argument by the exact 2 pi at any magnitude, so the result lies within about an ulp and a
// half of the exact remainder. Subtracting a rounded multiple of TAU (2.4e-16 below 2 pi) is off
// by that much per turn, and beyond about 3e16, where x / TAU is already a whole double, what it
// leaves is rounding, often 0.
double turn_remainder(double x);

// ln k! for k = 0..n, summed in order with one logarithm per entry.
std::vector<double> ln_fact(std::uint64_t n);

// The bracket of a bisection and its midpoint.
struct Bracket {
    double low, high;
    double mid() const { return (low + high) * 0.5; }
};

// Fixed-iteration bisection of [low, high]: each of the `iterations` steps takes
// mid = (low + high) * 0.5 and moves low to mid while stays_low(mid) holds, high otherwise (a
// comparison with NaN included). Every step runs, even once the bracket has collapsed onto
// neighbouring doubles; nothing is validated (a NaN end poisons the midpoints). Returns the final
// bracket: callers read low, high or mid() as their bound requires.
template <class F>
Bracket bisect_bracket(double low, double high, int iterations, F&& stays_low) {
    for (int i = 0; i < iterations; ++i) {
        const double mid = (low + high) * 0.5;
        if (stays_low(mid))
            low = mid;
        else
            high = mid;
    }
    return {low, high};
}

// Further halvings of a bracket that bisect_bracket left, while it is wider than 2^-50 of its low
// end. A fixed count resolves a root near 0 only absolutely (200 halvings of [0, 1/2] to 3e-61),
// so a root far below that is read many times too high. NARROW_HALVINGS more at most: enough to
// take a bracket within [0, 1] past the smallest subnormal and on to 2^-50 of its value. A
// bracket already narrow comes back as it is, so a root the fixed count resolved keeps its bits.
inline constexpr int NARROW_HALVINGS = 1200;
template <class F>
Bracket narrow_bracket(Bracket b, F&& stays_low) {
    for (int i = 0; i < NARROW_HALVINGS && !(b.high - b.low <= 0x1p-50 * b.low); ++i)
        b = bisect_bracket(b.low, b.high, 1, stays_low);
    return b;
}

// Fixed-iteration golden-section search for a maximum of f over [low, high]: each of the `steps`
// steps takes d = (high - low) * 0.618..., x1 = high - d and x2 = low + d, and moves low to x1
// when f(x1) < f(x2), high to x2 otherwise (a comparison with NaN included). Returns the final
// bracket.
template <class F>
Bracket golden_bracket(double low, double high, int steps, F&& f) {
    constexpr double GOLDEN = 0.6180339887498948;  // (sqrt(5) - 1) / 2
    for (int i = 0; i < steps; ++i) {
        const double d = (high - low) * GOLDEN;
        const double x1 = high - d;
        const double x2 = low + d;
        if (f(x1) < f(x2))
            low = x1;
        else
            high = x2;
    }
    return {low, high};
}

// Fixed-iteration bisection on [low, 1]: returns the upper end of the final bracket.
double bisect(double low, int iterations, const std::function<bool(double)>& stays_below);

// Binary relative entropy D(x || y) in bits, each term the logarithm times its weight.
double rel_entropy2(double x, double y);

// The two bisection users' forms. bisect_chernoff: 200 halvings, D = n * D(x || p), moves low
// while c > D. bisect_divergence: 160 halvings, D = D(p || g), moves low while target > D.
double bisect_chernoff(double n, double p, double c, double low);
double bisect_divergence(double start, double p, double target);

// Binary entropy in bits, exactly 0 for x <= 0 and x >= 1.
double h2(double x);

// w * h2(x) for a weight w >= 0 charged as a leak (f_ec times a gain): the literal product
// wherever h2(x) is a normal double. Below that (x under about 2e-311) the double h2(x) keeps
// only the few bits of a subnormal, and a large w (f_ec up to 1e300) carries their loss into a
// rate; there w x (log2 e - log2 x) is formed in long double and rounded up.
double h2_leak(double w, double x);

// 1 - e^-x for x >= 0, the chance that a Poisson pulse of mean x carries a photon: the literal
// difference wherever it keeps ten bits (at or above 2^-10), so those values keep their bits;
// below, where it keeps only the digits of x above 1e-16 (0 under them), -expm1(-x).
double photon_prob(double x);

// 1 - (1 - dark) e^y for y <= 0 and dark in [0, 1): the chance that a threshold detector fires,
// on a dark count or on light whose no-photon probability is e^y. The literal difference at or
// above 2^-10; below, where it keeps only the digits of the light above 1e-16 (1e-17 photons
// without dark counts read 0), dark e^y - expm1(y), two terms of one sign.
double fire_prob(double y, double dark);

// True when a product of two nonzero doubles falls below the normal range, where it keeps fewer
// than 53 bits (none once it rounds to 0).
bool below_normal(double a, double b);

// A long double rounded to a double on a chosen side: the nearest double, moved one step up
// (down) where it lies below (above) x. An upper bound formed in long double keeps its side.
double round_up(long double x);
double round_down(long double x);

// ln(c/x) and log2(c/x) for c > 0 and x > 0, as the security parameters use them (ln(2/eps)).
// The literal quotient wherever it is finite and not within 2^-10 of 1, so those values keep
// their bits; where it overflows (eps below about c/1.8e308: 2/eps at eps = 1e-308, 1/eps at a
// subnormal eps) the difference ln c - ln x of the same number; near 1, log1p((c - x)/x), which
// the rounding of c/x would otherwise shorten.
double ln_over(double c, double x);
double log2_over(double c, double x);
// log2(c/(x*x)) likewise, where x*x underflows (x below about 1.5e-154) or c/(x*x) overflows:
// log2 c - 2 log2 x there.
double log2_over_sq(double c, double x);

// sqrt(a * b) and sqrt(a / b) for a, b >= 0: the literal root wherever the product or quotient
// is finite, so those values keep their bits; where it overflows, the product or quotient of the
// two roots, which stays finite while the result does.
double sqrt_product(double a, double b);
double sqrt_ratio(double a, double b);

// Saturating float -> integer conversions, truncating toward zero. A plain cast of a value beyond
// the type's range is undefined behaviour. Unsigned: NaN and negatives give 0, values beyond the
// range give the maximum. Signed: NaN gives 0, values beyond either end give that end.
std::uint64_t sat_u64(double x);
std::uint32_t sat_u32(double x);
std::int64_t sat_i64(double x);

// Overflow-checked size arithmetic for buffers sized from user input.
std::size_t mul_size(std::size_t a, std::size_t b, std::string_view what);

// ---- memory --------------------------------------------------------------------------------
// One buffer of a call: `count` elements of `size` bytes.
struct Alloc {
    std::uint64_t count;
    std::uint64_t size;
};
// One buffer of `bytes` bytes, a sum formed in 128 bits: past 2^64 - 1 it counts as that many,
// more than any limit.
inline Alloc bytes_alloc(unsigned __int128 bytes) {
    constexpr auto top = static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max());
    return {1, static_cast<std::uint64_t>(bytes < top ? bytes : top)};
}

// Bytes of this machine's physical memory, or 0 when the system does not say.
std::uint64_t physical_memory();

// The limits a call's buffers are counted against, each 0 where it is not set or cannot be read.
struct MemoryLimits {
    std::uint64_t physical = 0;  // this machine's physical memory
    // The smallest memory limit of the process's cgroup and its ancestors, and the file it was
    // read from: "memory.max" (cgroup v2) or "memory.limit_in_bytes" (v1).
    std::uint64_t cgroup = 0;
    std::string_view cgroup_file;
    std::uint64_t as_limit = 0;    // RLIMIT_AS, the address space the process may map
    std::uint64_t as_used = 0;     // the address space mapped now (VmSize)
    std::uint64_t data_limit = 0;  // RLIMIT_DATA, the private writable memory it may map
    std::uint64_t data_used = 0;   // the data segment in use now (VmData)
};

// Reads the limits above now: physical memory once per process, the rest on every call (a
// process can be moved to another cgroup, and its limits raised or lowered).
MemoryLimits memory_limits();

// Refuses a call whose buffers together need more bytes than the smallest of: this machine's
// physical memory, its cgroup's limit, and the headroom its RLIMIT_AS and RLIMIT_DATA leave over
// what it has mapped. Left to run, its allocations would fill the memory and the system would end
// the whole process, or work for seconds before an allocation failed. Free memory is not counted:
// it changes with other processes, and the same call must not be refused one minute and accepted
// the next. Called before the first buffer is allocated, with every buffer the call's arguments
// size; the sum cannot wrap. The message names the argument that drives them, its value and what
// it counts, then the limit that binds:
// "{name} = {value} {unit} need {} bytes, more than the {} bytes of this machine's memory"
// ("n = 4 blocks need ..."), "... more than the {}-byte limit of this process's memory cgroup
// (memory.max)", "... more than the {} bytes left under the {}-byte address-space limit
// (RLIMIT_AS)", "... more than the {} bytes left under the {}-byte data-segment limit
// (RLIMIT_DATA)". Where no limit is known, the limit
// is the largest size an allocation can have. A call needing less than 16 MiB is compared with
// physical memory alone: reading the other limits costs as much as such a call.
void check_memory(std::string_view name, std::uint64_t value, std::string_view unit,
                  std::initializer_list<Alloc> buffers);
// A call whose chunks run on the worker pool, each thread that runs them holding `per_thread`
// bytes of working buffers of its own.
struct OnPool {
    std::uint64_t per_thread = 0;
};
// check_memory of a call that runs on the worker pool: the working buffers are counted once for
// every thread that will run the chunks, and the pool's start-up too. Where the pool has not
// started all its threads, the check starts those that fit beside the call before the call
// allocates (see PoolSizing); the call then runs on the threads that exist, and its results do
// not depend on their number.
void check_memory(std::string_view name, std::uint64_t value, std::string_view unit,
                  std::initializer_list<Alloc> buffers, OnPool pool);
// check_memory against given limits, whatever the bytes, on one thread and without the pool.
void check_memory(const MemoryLimits& limits, std::string_view name, std::uint64_t value,
                  std::string_view unit, std::initializer_list<Alloc> buffers);

// The worker pool's part in check_memory. `fit` is told the bytes of a call (its own buffers, its
// working buffers per thread, and whether it runs on the pool); for a call on the pool it may
// start the pool's threads that fit beside them under the limits it reads then. It returns how
// many threads, the caller's included, will run the call's chunks. Registered once by the pool;
// where none is linked (the C++ drivers), a call runs on its caller alone.
struct PoolSizing {
    std::uint64_t (*fit)(unsigned __int128 call_bytes, std::uint64_t per_thread,
                         bool on_pool) = nullptr;
};
void set_pool_sizing(PoolSizing sizing);

// The address space the process may still map under RLIMIT_AS and RLIMIT_DATA (the smaller of
// the two headrooms over what it has mapped), or the largest value where neither is set.
std::uint64_t map_headroom(const MemoryLimits& limits);

// The number of threads of this process (/proc/self/status), or 0 where it cannot be read.
std::uint64_t process_threads();

// The readers behind memory_limits, on the texts of the files they read (for the tests).
// The cgroup limit files that bind the process, from the text of /proc/self/cgroup: for the v2
// line ("0::/a/b") memory.max of the cgroup and each ancestor under /sys/fs/cgroup, for the v1
// line naming the memory controller ("4:memory:/a") memory.limit_in_bytes of each under
// /sys/fs/cgroup/memory. A path with a ".." component (a cgroup outside this namespace's view)
// gives the mount's root alone.
std::vector<std::string> cgroup_limit_files(std::string_view proc_self_cgroup);
// A limit file's value in bytes, or 0 for "max", a value at or above 2^62 (v1's unlimited,
// 2^63 rounded down to a page) or anything unreadable.
std::uint64_t cgroup_limit_value(std::string_view text);
// A "Field:   <n> kB" line of /proc/self/status in bytes, or 0 where it is missing.
std::uint64_t status_bytes(std::string_view status, std::string_view field);
