// clicksim.cpp: the differential-phase-shift click simulation and its timing response.
//
// Every random value is a function of (seed, stage, index) only; the parallel steps write fixed
// index ranges and every sum is formed in slot order on the calling thread, so a run is the same
// bytes for any number of worker threads and any grain.
#include "clicksim.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "gil.hpp"
#include "pipeline.hpp"
#include "pool.hpp"
#include "std.hpp"
#include "threefry.hpp"

namespace click {

namespace {

// Reach limit of the timing response in symbol periods.
constexpr std::uint64_t MAX_REACH = 256;
// Longest measured afterpulse curve, in gates.
constexpr std::size_t MAX_CURVE = 65536;
// FWHM / sigma of a Gaussian: 2 sqrt(2 ln 2).
constexpr double FWHM_PER_SIGMA = 2.3548200450309493;
// 8-point Gauss-Legendre nodes (positive half) and weights.
constexpr double GL_NODE[4] = {0.9602898564975363, 0.7966664774136267, 0.525532409916329,
                               0.1834346424956498};
constexpr double GL_WEIGHT[4] = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873,
                                 0.362683783378362};

// ---- messages ------------------------------------------------------------------------------
// check_timing: the window and the symbol period, both in exponent form.
constexpr std::string_view WINDOW_MSG =
    "window {} s exceeds the symbol period {} s: neighbouring acceptance windows would overlap "
    "and count one detection twice";
constexpr std::string_view TAIL_MSG =
    "tail_frac {} puts weight in a diffusion tail while tail_time is {}: give the tail a time "
    "constant or set tail_frac to 0";
// build_smear: jitter, tail_frac, tail_time, the reach limit and the symbol period.
constexpr std::string_view REACH_MSG =
    "a timing response of {} s FWHM with a {} tail at {} s reaches past {} symbol periods of {} "
    "s: at that point the detector cannot tell one slot from any other";
constexpr std::string_view COLLECTED_MSG =
    "the timing response collects {} of the light, which is not a probability: check jitter, "
    "window, tail_frac and tail_time";
// check_after: the curve's name, then its size and the limit, or its sum.
constexpr std::string_view CURVE_SIZE_MSG =
    "{} has {} entries, expected 1 to {}, one per GATE since the click; a single entry is the "
    "flat coin";
constexpr std::string_view CURVE_ENTRY_NAME = "{}[{}]";
constexpr std::string_view CURVE_SUM_MSG =
    "{} sums to {} expected afterpulses per click: at 1 or more the detector free-runs on its own "
    "carriers; scale the curve below 1";
constexpr std::string_view STEP_MSG =
    "laser phase step sqrt(linewidth*2*pi/symbol_rate) overflows for linewidth = {} and "
    "symbol_rate = {}";
constexpr std::string_view DELAY_MSG = "delay must be >= 1 symbol period (1 is standard DPS)";
constexpr std::string_view PULSES_MSG =
    "n must exceed delay by at least two pulses, got n={} delay={}";
// restore: n_slots and the three record lengths; a record's name, the slot and the byte.
constexpr std::string_view SLOTS_MSG = "n_slots must be >= 2, got {}";
constexpr std::string_view RECORDS_MSG =
    "record_d0, record_d1 and record_bit must all be empty or all hold n_slots = {} flags, got "
    "{}, {} and {}";
constexpr std::string_view FLAG_MSG = "{}[{}] is {}, not a flag of 0 or 1";
constexpr const char* RECOVERY_REFUSED =
    "recovery is refused: a partial-efficiency ramp is a FREE-RUNNING detector's reset, and four "
    "pieces are missing. (1) Its shape is a per-device, measured efficiency versus bias current "
    "curve (Appl. Phys. Lett. 88, 111116 (2006): a bias of I/Ic = 0.78 reads 6e-2 of the "
    "plateau), and no exponential stands in for it. (2) The ramp's time axis is each device's "
    "measured kinetic inductance. (3) The per-gate click "
    "probability carries one efficiency and one dark floor, and the timing response is built "
    "once, while a recovering junction moves all three in no measured ratio. (4) Below the "
    "return current the device latches: a stop, not a smaller efficiency. For the gated "
    "detector that om.ClickDetector documents, pass recovery=None or 0.0; assemble a "
    "free-running receiver by hand.";

// Probability that a normal of deviation sigma and mean 0 falls in [a, b], by composite
// 8-point Gauss-Legendre over parts no wider than sigma.
double core_share(double a, double b, double sigma) {
    if (a >= b) return 0.0;
    const double parts = std::max(std::ceil((b - a) / sigma), 1.0);
    const std::uint64_t q_count = static_cast<std::uint64_t>(parts);
    const double h = (b - a) / parts;
    double s = 0.0;
    for (std::uint64_t q = 0; q < q_count; ++q) {
        const double m = a + (static_cast<double>(q) + 0.5) * h;
        for (int i = 0; i < 4; ++i) {
            const double half = GL_NODE[i] * h / 2;
            const double xp = (m + half) / sigma;
            const double xm = (m - half) / sigma;
            s += GL_WEIGHT[i] * std::exp(-0.5 * xp * xp);
            s += GL_WEIGHT[i] * std::exp(-0.5 * xm * xm);
        }
    }
    return h * (0.5 * s) / (SQRT_TAU * sigma);
}

std::pair<double, double> losses(const std::optional<Smear>& sm) {
    if (!sm) return {0.0, 0.0};
    const double g = sm->collected;
    return {std::max(1.0 - g, 0.0), (g - sm->centre) / g};
}

}  // namespace

// ---- timing response ---------------------------------------------------------------------------

void check_timing(double symbol_rate, double jitter, double window, double tail_frac,
                  double tail_time) {
    check_nonneg("jitter", jitter);
    check_nonneg("window", window);
    check_prob("tail_frac", tail_frac);
    check_nonneg("tail_time", tail_time);
    if (window * symbol_rate > 1.0)
        throw Invalid(msg(WINDOW_MSG, fmt_exp(window), fmt_exp(1.0 / symbol_rate)));
    if (tail_frac > 0 && tail_time <= 0)
        throw Invalid(msg(TAIL_MSG, tail_frac, tail_time));
}

std::optional<Smear> build_smear(double period, double jitter, double window, double tail_frac,
                                 double tail_time) {
    if (jitter == 0 && tail_frac == 0) return std::nullopt;
    const double sigma = jitter / FWHM_PER_SIGMA;
    const double r = window > 0 ? window / 2 : period / 2;
    const double r_core = tail_frac < 1 ? 9 * sigma : 0.0;
    const double r_tail =
        tail_frac > 0 ? std::max(std::log(tail_frac / 1e-12), 0.0) * tail_time : 0.0;
    const double reach = std::max(r_core, r_tail);
    const double kf = std::ceil((reach + r) / period);
    if (!(std::isfinite(kf) && kf <= static_cast<double>(MAX_REACH)))
        throw Invalid(msg(REACH_MSG, fmt_exp(jitter), tail_frac, fmt_exp(tail_time), MAX_REACH,
                          fmt_exp(period)));
    // r > 0, so kf >= 1; the guard keeps a degenerate period from giving an empty kernel.
    const std::uint64_t k = std::max<std::uint64_t>(static_cast<std::uint64_t>(kf), 1);
    Smear sm;
    sm.reach = k;
    sm.kernel.resize(2 * k + 1);
    const double cut = 9 * sigma;
    for (std::uint64_t j = 0; j <= 2 * k; ++j) {
        const double o = static_cast<double>(static_cast<std::int64_t>(j) -
                                             static_cast<std::int64_t>(k));
        const double left = o * period - r;
        const double right = o * period + r;
        const double ind = (left <= 0 && 0 < right) ? 1.0 : 0.0;
        double g;
        if (sigma > 0)
            g = core_share(std::max(left, -cut), std::min(right, cut), sigma);
        else
            g = ind;
        double e;
        if (tail_time > 0) {
            const double lp = std::max(left, 0.0);
            const double rp = std::max(right, 0.0);
            e = lp >= rp ? 0.0 : std::exp(-lp / tail_time) - std::exp(-rp / tail_time);
        } else {
            e = ind;
        }
        sm.kernel[j] = e * tail_frac + g * (1 - tail_frac);
    }
    double gc = 0.0;
    for (double v : sm.kernel) gc += v;
    if (!(gc > 0 && gc <= 1.000000001))
        throw Invalid(msg(COLLECTED_MSG, gc));
    sm.collected = gc;
    sm.centre = sm.kernel[k];
    return sm;
}

void check_after(std::string_view name, const std::optional<std::vector<double>>& curve) {
    if (!curve) return;
    const std::vector<double>& c = *curve;
    if (c.empty() || c.size() > MAX_CURVE)
        throw Invalid(msg(CURVE_SIZE_MSG, name, c.size(), MAX_CURVE));
    for (std::size_t i = 0; i < c.size(); ++i) check_gate(msg(CURVE_ENTRY_NAME, name, i), c[i]);
    double s = 0.0;
    for (double v : c) s += v;
    if (s >= 1)
        throw Invalid(msg(CURVE_SUM_MSG, name, s));
}

std::pair<double, double> jitter_split(double symbol_rate, double jitter, double window,
                                       double tail_frac, double tail_time) {
    check_pos("symbol_rate", symbol_rate);
    check_period("symbol_rate", symbol_rate);
    check_timing(symbol_rate, jitter, window, tail_frac, tail_time);
    return losses(build_smear(1 / symbol_rate, jitter, window, tail_frac, tail_time));
}

// ---- the simulation ----------------------------------------------------------------------------

namespace {

// SlotFlags bits.
constexpr unsigned char FIRE_D0 = 1;
constexpr unsigned char FIRE_D1 = 2;
constexpr unsigned char DIFF_BIT = 4;
constexpr unsigned char COIN_D0 = 8;
constexpr unsigned char COIN_D1 = 16;

// Counts of a run or of part of one; the parts of a run add up in any order.
struct Tally {
    std::uint64_t clicks[2] = {0, 0};
    std::uint64_t sifted = 0, doubles = 0, errors = 0, errors_d0 = 0, errors_d1 = 0;

    // Slot k, where detector 0 registered r0 and detector 1 r1, d the differential bit.
    void slot(bool r0, bool r1, int d, const Stream& coin_keys, std::uint64_t k) {
        if (r0 && r1) {
            ++sifted;
            ++doubles;
            const int bob = unif(coin_keys.block(k, 0)[0]) < 0.5 ? 1 : 0;
            errors += static_cast<std::uint64_t>(bob ^ d);
        } else if (r0) {
            ++sifted;
            errors += static_cast<std::uint64_t>(d);
            errors_d0 += static_cast<std::uint64_t>(d);
        } else if (r1) {
            ++sifted;
            errors += static_cast<std::uint64_t>(1 - d);
            errors_d1 += static_cast<std::uint64_t>(1 - d);
        }
    }
    void add(const Tally& a) { add_diff(a, Tally{}); }
    // this + a - b, exact in modular arithmetic (b is a part of a sum that contains it).
    void add_diff(const Tally& a, const Tally& b) {
        for (int i = 0; i < 2; ++i) clicks[i] += a.clicks[i] - b.clicks[i];
        sifted += a.sifted - b.sifted;
        doubles += a.doubles - b.doubles;
        errors += a.errors - b.errors;
        errors_d0 += a.errors_d0 - b.errors_d0;
        errors_d1 += a.errors_d1 - b.errors_d1;
    }
};

// The two detectors without an afterpulse curve. A detector that clicks in slot k is dead up to
// next_live = k + 1 + D; in its first live slot after a click it is armed, and fires on an
// afterpulse coin as well as on light; every live slot without a click disarms it. So before
// slot p a detector is in one of two kinds of state: live since a slot before p, hence live and
// unarmed until it next clicks, whatever happened earlier (the key FREE); or next_live >= p,
// which it reached by clicking (the key next_live). Two runs whose keys agree before p make the
// same clicks from p on.
constexpr std::uint64_t FREE = ~std::uint64_t{0};

struct Flat {
    std::uint64_t next_live[2] = {0, 0};
    bool clicked[2] = {false, false};

    std::uint64_t key(int i, std::uint64_t p) const {
        return next_live[i] < p ? FREE : next_live[i];
    }
    bool same(const Flat& o, std::uint64_t p) const {
        return key(0, p) == o.key(0, p) && key(1, p) == o.key(1, p);
    }
    static Flat from_keys(const std::uint64_t keys[2]) {
        Flat st;
        for (int i = 0; i < 2; ++i) {
            st.next_live[i] = keys[i] == FREE ? 0 : keys[i];
            st.clicked[i] = keys[i] != FREE;
        }
        return st;
    }
    // Whether detector i registers a click in slot k, given its light and coin bits.
    bool fire(int i, std::uint64_t dead, std::uint64_t k, bool light, bool coin) {
        if (k < next_live[i]) return false;
        const bool armed = clicked[i] && k == next_live[i];
        if (!(light || (armed && coin))) return false;
        next_live[i] = k + 1 + dead;
        clicked[i] = true;
        return true;
    }
};

// Calls visit(k) for each slot k in [lo, hi) whose flags hold one of the bits of `event`
// (eight flag bytes at a time), in order, until visit returns false. Checks for an interrupt
// every 2^16 slots.
template <class F>
void for_events(const unsigned char* flags, unsigned char event, std::uint64_t lo,
                std::uint64_t hi, F&& visit) {
    if (lo >= hi) return;
    const std::uint64_t events = 0x0101010101010101ull * event;
    std::uint64_t k = lo;
    for (; hi - k >= 8; k += 8) {
        if (((k - lo) & 0xffff) == 0) pool::checkpoint();
        std::uint64_t eight;
        std::memcpy(&eight, flags + k, 8);
        eight &= events;
        if constexpr (std::endian::native == std::endian::little) {
            while (eight != 0) {
                const int bit = std::countr_zero(eight) & ~7;  // the byte's first bit
                if (!visit(k + static_cast<std::uint64_t>(bit / 8))) return;
                eight &= ~(std::uint64_t{0xFF} << bit);
            }
        } else {
            for (std::uint64_t j = 0; j < 8; ++j)
                if ((flags[k + j] & event) && !visit(k + j)) return;
        }
    }
    for (; k < hi; ++k)
        if ((flags[k] & event) && !visit(k)) return;
}

// One detector of the sequential pass with an afterpulse curve.
struct Detector {
    std::uint64_t dead_slots = 0;       // D: slots dead after a registered click
    const std::vector<double>* curve;   // afterpulse curve
    std::vector<double> ring;           // survival products, entry m mod L for slot m
    std::uint64_t next_live = 0;
    std::uint64_t clicks = 0;

    // Whether the detector registers a click in slot k; `light` is its flags bit,
    // `survival_fired` the test 1 - s > u.
    bool step(std::uint64_t k, bool light, bool survival_fired) {
        if (k < next_live) return false;
        if (!(light || survival_fired)) return false;
        next_live = k + 1 + dead_slots;
        ++clicks;
        const std::size_t len = ring.size();
        for (std::size_t j = 0; j < curve->size(); ++j) {
            const std::size_t idx = static_cast<std::size_t>((k + 1 + j) % len);
            ring[idx] = (1 - (*curve)[j]) * ring[idx];
        }
        return true;
    }
};

// fl(...fl(fl(0 + c) + c)... + c), m terms in order, rounding to nearest even, for c >= 0,
// without m additions. Within a binade [b, 2b) of spacing u every double is a multiple of u, so
// a step from s whose exact sum s + c stays below 2b adds c rounded to a multiple of u: the same
// amount every time, except in a tie (c an odd multiple of u/2), which goes to the neighbour with
// an even significand and so depends on the parity of s. A step that lands inside the binade it
// started in leaves s even whenever it tied; from there every tie resolves the same way. So from
// the second step inside a binade on, the increment r is constant until the exact sum reaches
// 2b, and that run is taken in one multiplication: k * r is a multiple of u below 2b, exact.
// The steps near the end of each binade are taken one by one.
double repeated_sum(double c, std::uint64_t m) {
    if (m == 0) return 0.0;
    if (c == 0 || !std::isfinite(c)) return 0.0 + c;  // 0 + 0 is +0; inf and NaN stay
    double s = 0.0;
    bool settled = false;  // s is the result of a step that stayed inside its binade
    while (m > 0) {
        if (settled) {
            const double next = s + c;
            if (std::ilogb(next) == std::ilogb(s)) {
                const double r = next - s;  // exact: both in one binade
                if (r == 0) return s;       // every later step adds nothing
                // Step j (from s + j r) stays inside while s + j r + c < 2b. gap = 2b - s - c is
                // formed with an absolute error below 2u and r >= u, so the quotient is within
                // three steps of the true one; four steps of margin keep the last jump inside.
                const double b = std::ldexp(1.0, std::ilogb(s));
                const double gap = (b - s) + (b - c);
                const double q = gap / r;
                if (q > 6) {
                    const std::uint64_t k =
                        std::min(static_cast<std::uint64_t>(q) - 5, m);
                    s += static_cast<double>(k) * r;
                    m -= k;
                    continue;
                }
            }
        }
        const double t = s + c;
        --m;
        settled = s > 0 && std::isfinite(t) && std::ilogb(t) == std::ilogb(s);
        s = t;
        if (std::isinf(s)) return s;  // inf + c is inf
    }
    return s;
}

std::uint64_t dead_slots_of(double dead, double symbol_rate, std::uint64_t n) {
    const double d = std::min(std::ceil(dead * symbol_rate), static_cast<double>(n));
    return static_cast<std::uint64_t>(d);
}

}  // namespace

ClickOut run_clicks(std::uint64_t n, std::uint64_t seed, double mu, double t, double eta,
                    double dark, double visibility, std::uint64_t delay, double linewidth,
                    double symbol_rate, double dead_time, double afterpulse, std::uint64_t chunk,
                    bool keep_record, double jitter, double window, double tail_frac,
                    double tail_time, std::optional<double> eta_d1, std::optional<double> dark_d1,
                    std::optional<double> dead_d1, std::optional<double> after_d1,
                    std::optional<std::vector<double>> after_shape,
                    std::optional<std::vector<double>> after_shape_d1,
                    std::optional<double> recovery) {
    const double eta0 = eta, eta1 = eta_d1.value_or(eta);
    const double dark0 = dark, dark1 = dark_d1.value_or(dark);
    const double after0 = afterpulse, after1 = after_d1.value_or(afterpulse);
    const double dead0 = dead_time, dead1 = dead_d1.value_or(dead_time);

    check_pos("mu", mu);
    check_unit("t", t);
    check_unit("eta", eta0);
    check_gate("dark", dark0);
    check_unit("eta_d1", eta1);
    check_gate("dark_d1", dark1);
    check_gate("afterpulse", after0);
    check_gate("after_d1", after1);
    check_after("after_shape", after_shape);
    check_after("after_shape_d1", after_shape_d1);
    check_prob("visibility", visibility);
    check_nonneg("linewidth", linewidth);
    check_pos("symbol_rate", symbol_rate);
    check_period("symbol_rate", symbol_rate);
    check_nonneg("dead_time", dead0);
    check_nonneg("dead_d1", dead1);
    check_timing(symbol_rate, jitter, window, tail_frac, tail_time);
    // The walk's step: left to overflow, every phase is NaN, no slot fires and the run reports a
    // QBER of 0.
    const double step = std::sqrt((TAU / symbol_rate) * linewidth);
    if (!std::isfinite(step)) throw Invalid(msg(STEP_MSG, linewidth, symbol_rate));
    if (recovery && *recovery > 0) throw Refused(RECOVERY_REFUSED);
    if (delay == 0) throw Invalid(std::string(DELAY_MSG));
    // n < delay + 2 without forming delay + 2, which can wrap.
    if (n < 2 || n - 2 < delay)
        throw Invalid(msg(PULSES_MSG, n, delay));
    const std::optional<Smear> smear =
        build_smear(1 / symbol_rate, jitter, window, tail_frac, tail_time);

    // The largest per-pulse vectors hold 8 bytes a pulse.
    mul_size(static_cast<std::size_t>(n), sizeof(double), "n");

    gil::Released unlocked;

    const double mu_bob = mu * t;
    const std::uint64_t d_slots[2] = {dead_slots_of(dead0, symbol_rate, n),
                                      dead_slots_of(dead1, symbol_rate, n)};
    const std::uint64_t grain = std::min<std::uint64_t>(chunk > 0 ? chunk : 4096, n);
    const std::uint64_t n_chunks = n / grain + (n % grain != 0 ? 1 : 0);
    const bool curve_mode = after_shape.has_value() || after_shape_d1.has_value();
    std::vector<double> curve0, curve1;
    if (curve_mode) {
        curve0 = after_shape ? *after_shape : std::vector<double>{after0};
        curve1 = after_shape_d1 ? *after_shape_d1 : *after_shape;
    }
    const bool noisy = linewidth > 0;
    // Without a timing response and without phase noise each slot's click probabilities take
    // one of four values, and the interference factors are not needed at all.
    const bool fixed = !smear && !noisy;
    const std::uint64_t n_slots = n - delay;
    // The phase bits and slot flags, the walk, the interference factors, the squared phase
    // differences, the collected light, the kept record and the store of guessed chunks (kept
    // only at a grain of 256 or more).
    check_memory("n", n, "pulses",
                 {{n, 2},
                  {noisy ? n : 0, sizeof(double)},
                  {fixed ? 0 : n, sizeof(double)},
                  {noisy ? n : 0, sizeof(double)},
                  {smear ? n : 0, sizeof(double)},
                  {keep_record ? 3 * n_slots : 0, 1},
                  {grain >= 256 ? n_chunks : 0, sizeof(Tally) + 2 * sizeof(std::uint64_t)}},
                 OnPool{});

    // Chunk c of the pulse or slot indices: [c * grain, min(n, (c + 1) * grain)).
    auto range = [&](std::size_t c) {
        const std::uint64_t first = static_cast<std::uint64_t>(c) * grain;
        const std::uint64_t count = std::min(grain, n - first);
        return std::pair<std::uint64_t, std::uint64_t>{first, count};
    };

    // The per-pulse buffers are allocated uninitialised: the parallel passes write every element
    // they read, so the calling thread never sweeps them with zeros, and their pages are first
    // touched by the threads that fill them.

    // Laser phase walk.
    Buffer<double> phase;
    if (noisy) phase = pipeline::walk(n, seed, step, 0.0);

    // Alice's phase bits.
    Buffer<unsigned char> bits(n);
    {
        const Stream keys(seed, stage::keying);
        pool::for_chunks(n_chunks, [&](std::size_t c) {
            const auto [first, count] = range(c);
            each_block(keys, first, count, 0, [&](std::uint64_t k, const threefry::Words& w) {
                // A chunk is as long as the caller's `chunk`: stop inside it.
                if (((k - first) & 0xffff) == 0) pool::checkpoint();
                bits[k] = unif(w[0]) < 0.5 ? 1 : 0;
            });
        });
    }

    // The records start uninitialised: the slot flags' pass writes each slot's bit and clears
    // its two clicks, which the detector pass then sets.
    ClickOut out;
    if (keep_record) {
        out.record_d0.data.resize(n_slots);
        out.record_d1.data.resize(n_slots);
        out.record_bit.data.resize(n_slots);
    }

    // Signed interference factors, then per-slot detector events before dead time. Without a
    // timing response a slot reads only its own factor, and both are formed in one pass.
    Buffer<double> wf;
    if (!fixed) wf.resize(n);
    // Squared wrapped phase differences, formed beside the factors so that the sum of phase
    // error on one thread only adds.
    Buffer<double> delta_sq;
    if (noisy) delta_sq.resize(n);
    Buffer<unsigned char> flags(n);
    Buffer<double> light;
    if (smear) light.resize(n);
    const Stream slot_keys(seed, stage::slot);
    const double half = mu_bob * 0.5;
    const double i_bright = (1 + visibility) * half;
    const double i_dim = (1 - visibility) * half;
    // fixed_p[d][i]: click probability of detector i for differential bit d.
    const double fixed_p[2][2] = {
        {1 - (1 - dark0) * std::exp(-eta0 * i_bright), 1 - (1 - dark1) * std::exp(-eta1 * i_dim)},
        {1 - (1 - dark0) * std::exp(-eta0 * i_dim), 1 - (1 - dark1) * std::exp(-eta1 * i_bright)}};
    auto factors = [&](std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t k = first; k < first + count; ++k) {
            if (((k - first) & 0xffff) == 0) pool::checkpoint();  // as in the bits' pass
            if (k < delay) {
                wf[k] = 0.0;
                continue;
            }
            const int d = bits[k] ^ bits[k - delay];
            const double s = 1 - 2 * d;
            if (noisy) {
                const double delta = pipeline::wrap(phase[k] - phase[k - delay]);
                wf[k] = (std::cos(delta) * visibility) * s;
                delta_sq[k] = delta * delta;
            } else {
                wf[k] = s * visibility;
            }
        }
    };
    auto slot_flags = [&](std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t k = first; k < std::min(delay, first + count); ++k) {
            flags[k] = 0;
            if (smear) light[k] = 0.0;
        }
        const std::uint64_t start = std::max(first, delay);
        if (start >= first + count) return;
        each_block(slot_keys, start, first + count - start, 0,
                   [&](std::uint64_t k, const threefry::Words& w) {
            if (((k - start) & 0xffff) == 0) pool::checkpoint();
            const int d = bits[k] ^ bits[k - delay];
            double p0, p1;
            if (fixed) {
                p0 = fixed_p[d][0];
                p1 = fixed_p[d][1];
            } else {
                double m = 1.0, a = wf[k];
                if (smear) {
                    const std::uint64_t kk = smear->reach;
                    const std::vector<double>& e = smear->kernel;
                    // Source pulse i = k + K - j must satisfy delay <= i < n.
                    const std::uint64_t j_lo = k + kk >= n ? k + kk - (n - 1) : 0;
                    const std::uint64_t j_hi = std::min<std::uint64_t>(2 * kk, k + kk - delay);
                    m = 0.0;
                    a = 0.0;
                    for (std::uint64_t j = j_lo; j <= j_hi; ++j) {
                        m += e[j];
                        a += e[j] * wf[k + kk - j];
                    }
                    light[k] = m;
                }
                const double i0 = (m + a) * half;
                const double i1 = (m - a) * half;
                p0 = 1 - (1 - dark0) * std::exp(-eta0 * i0);
                p1 = 1 - (1 - dark1) * std::exp(-eta1 * i1);
            }
            unsigned char f = static_cast<unsigned char>(d ? DIFF_BIT : 0);
            if (unif(w[0]) < p0) f |= FIRE_D0;
            if (unif(w[1]) < p1) f |= FIRE_D1;
            if (unif(w[2]) < after0) f |= COIN_D0;
            if (unif(w[3]) < after1) f |= COIN_D1;
            flags[k] = f;
            if (keep_record) {
                out.record_bit.data[k - delay] = static_cast<char>(d);
                out.record_d0.data[k - delay] = 0;
                out.record_d1.data[k - delay] = 0;
            }
        });
    };
    // Flat mode: the detector pass over the slots with an event, guessed per chunk in the
    // parallel pass from the state "both detectors live and unarmed" and settled in chunk order
    // on one thread: where the true state at a chunk's start differs, the chunk is run again
    // from it beside the guess until both reach the same state (see Flat), usually at the
    // detectors' first clicks, and the counts of that stretch are exchanged. A dead time
    // longer than a quarter chunk would make most guesses wrong, and small chunks would make
    // the guesses' store large: there the pass runs on one thread from the start.
    constexpr unsigned char EVENT = FIRE_D0 | FIRE_D1 | COIN_D0 | COIN_D1;
    const bool guessed =
        !curve_mode && grain >= 256 && std::max(d_slots[0], d_slots[1]) < grain / 4;
    const Stream coin_keys(seed, stage::coin);
    // Slot k of a flat run from state st: the clicks it registers, counted into t; the record
    // written when `write`.
    auto flat_slot = [&](Flat& st, std::uint64_t k, Tally& t, bool write) {
        const unsigned char f = flags[k];
        const int d = (f & DIFF_BIT) ? 1 : 0;
        const bool r0 = st.fire(0, d_slots[0], k, f & FIRE_D0, f & COIN_D0);
        const bool r1 = st.fire(1, d_slots[1], k, f & FIRE_D1, f & COIN_D1);
        t.clicks[0] += r0;
        t.clicks[1] += r1;
        t.slot(r0, r1, d, coin_keys, k);
        if (keep_record && write) {
            out.record_d0.data[k - delay] = static_cast<char>(r0);
            out.record_d1.data[k - delay] = static_cast<char>(r1);
        }
    };
    // Slots of chunk c: [lo, hi).
    auto slots_of = [&](std::size_t c) {
        const auto [first, count] = range(c);
        return std::pair<std::uint64_t, std::uint64_t>{std::max(first, delay), first + count};
    };
    struct Guess {
        Tally tally;
        std::uint64_t keys[2];
    };
    std::vector<Guess> guesses(guessed ? n_chunks : 0);
    auto guess = [&](std::size_t c) {
        const auto [lo, hi] = slots_of(c);
        Flat st;
        Tally t;
        for_events(flags.data(), EVENT, lo, hi, [&](std::uint64_t k) {
            flat_slot(st, k, t, true);
            return true;
        });
        guesses[c].tally = t;
        guesses[c].keys[0] = st.key(0, hi);
        guesses[c].keys[1] = st.key(1, hi);
    };

    pool::for_chunks(n_chunks, [&](std::size_t c) {
        const auto [first, count] = range(c);
        if (!fixed) factors(first, count);
        if (!smear) {
            slot_flags(first, count);
            if (guessed) guess(c);
        }
    });
    if (smear) {
        pool::for_chunks(n_chunks, [&](std::size_t c) {
            const auto [first, count] = range(c);
            slot_flags(first, count);
            if (guessed) guess(c);
        });
    }

    // The sequential part: the detector pass (or the settling of its guesses), and the sums of
    // light and phase error, each in slot order. The sums do not depend on the detectors, so
    // the three run side by side, each on one thread.
    Tally total;
    const std::size_t ring_len = curve_mode ? std::max(curve0.size(), curve1.size()) + 1 : 1;
    Detector det[2];
    det[0].dead_slots = d_slots[0];
    det[0].curve = &curve0;
    det[0].ring.assign(ring_len, 1.0);
    det[1].dead_slots = d_slots[1];
    det[1].curve = &curve1;
    det[1].ring.assign(ring_len, 1.0);

    auto curve_pass = [&](std::uint64_t k, double u2, double u3) {
        const unsigned char f = flags[k];
        const int d = (f & DIFF_BIT) ? 1 : 0;
        const std::size_t idx = static_cast<std::size_t>(k % ring_len);
        const double s0 = det[0].ring[idx];
        det[0].ring[idx] = 1.0;
        const double s1 = det[1].ring[idx];
        det[1].ring[idx] = 1.0;
        const bool r0 = det[0].step(k, f & FIRE_D0, 1 - s0 > u2);
        const bool r1 = det[1].step(k, f & FIRE_D1, 1 - s1 > u3);
        total.slot(r0, r1, d, coin_keys, k);
        if (keep_record) {
            if (r0) out.record_d0.data[k - delay] = 1;
            if (r1) out.record_d1.data[k - delay] = 1;
        }
    };
    auto detectors = [&] {
        if (curve_mode) {
            // The curve-mode coins are words 2 and 3 of the slot's stage-21 block, drawn again.
            each_block(slot_keys, delay, n_slots, 0, [&](std::uint64_t k, const threefry::Words& w) {
                if (((k - delay) & 0xffff) == 0) pool::checkpoint();
                curve_pass(k, unif(w[2]), unif(w[3]));
            });
            total.clicks[0] = det[0].clicks;
            total.clicks[1] = det[1].clicks;
            return;
        }
        Flat st;
        if (!guessed) {
            for_events(flags.data(), EVENT, delay, n, [&](std::uint64_t k) {
                flat_slot(st, k, total, true);
                return true;
            });
            return;
        }
        for (std::size_t c = 0; c < n_chunks; ++c) {
            if ((c & 63) == 0) pool::checkpoint();
            const auto [lo, hi] = slots_of(c);
            // The guess's run (a) beside the true one (st) until their states meet.
            Flat a;
            Tally ta, tb;
            bool met = false;
            for_events(flags.data(), EVENT, lo, hi, [&](std::uint64_t k) {
                if (a.same(st, k)) {
                    met = true;
                    return false;
                }
                flat_slot(a, k, ta, false);
                flat_slot(st, k, tb, true);
                return true;
            });
            // The guess's counts with its stretch before the meeting exchanged for the true one.
            total.add_diff(guesses[c].tally, ta);
            total.add(tb);
            if (met) st = Flat::from_keys(guesses[c].keys);
        }
    };
    double s_wrong = 0.0, s_right = 0.0, v_sum = 0.0;
    // The reported visibility is a ratio of the two sums, in which mu_bob cancels. Each term is at
    // most mu_bob (M <= 1, |a| <= 1): where n_slots such terms could pass the largest double
    // (mu = 1e308 gave inf / inf), the terms leave mu_bob out.
    const double mu_sum =
        mu_bob * static_cast<double>(n_slots) <= std::numeric_limits<double>::max() / 4 ? mu_bob
                                                                                         : 1.0;
    auto light_sums = [&] {
        const double c_w = smear ? smear->centre : 1.0;
        if (fixed) {
            // Every slot's factor is +-visibility with the sign of its differential bit, so
            // ((1 - 2d) * w) * c_w is visibility exactly and every term is the same.
            const double a = visibility;
            const double t_wrong = (1.0 - a) * mu_sum * 0.5;
            const double t_right = (1.0 + a) * mu_sum * 0.5;
            s_wrong = repeated_sum(t_wrong, n_slots);
            s_right = repeated_sum(t_right, n_slots);
            return;
        }
        double sw = 0.0, sr = 0.0;
        for (std::uint64_t k = delay; k < n; ++k) {
            if (((k - delay) & 0xffff) == 0) pool::checkpoint();
            const int d = (flags[k] & DIFF_BIT) ? 1 : 0;
            const double a = ((1 - 2 * d) * wf[k]) * c_w;
            const double m = smear ? light[k] : 1.0;
            sw += (m - a) * mu_sum * 0.5;
            sr += (m + a) * mu_sum * 0.5;
        }
        s_wrong = sw;
        s_right = sr;
    };
    auto phase_sum = [&] {
        if (!noisy) return;
        double v = 0.0;
        for (std::uint64_t k = delay; k < n; ++k) {
            if (((k - delay) & 0xffff) == 0) pool::checkpoint();
            v += delta_sq[k];
        }
        v_sum = v;
    };
    // Each of the three stops at a checkpoint every 2^16 slots (or 64 chunks) when the call is
    // interrupted.
    pool::together(detectors, light_sums, phase_sum);

    out.n_slots = n_slots;
    out.clicks_d0 = total.clicks[0];
    out.clicks_d1 = total.clicks[1];
    out.clicks = total.clicks[0] + total.clicks[1];
    out.sifted = total.sifted;
    out.doubles = total.doubles;
    out.errors = total.errors;
    out.errors_d0 = total.errors_d0;
    out.errors_d1 = total.errors_d1;
    const double slots = static_cast<double>(n_slots);
    set_ratios(out);
    const double light_total = s_wrong + s_right;
    out.visibility = light_total > 0 ? (s_right - s_wrong) / light_total : 0.0;
    out.v_phase = noisy ? v_sum / slots : 0.0;
    out.mu_bob = mu_bob;
    const auto [wl, bl] = losses(smear);
    out.window_loss = wl;
    out.bin_leak = bl;
    return out;
}

void set_ratios(ClickOut& out) {
    const double slots = static_cast<double>(out.n_slots);
    out.qber = out.sifted > 0
                   ? static_cast<double>(out.errors) / static_cast<double>(out.sifted)
                   : 0.0;
    out.sift_rate = static_cast<double>(out.sifted) / slots;
    out.click_rate = static_cast<double>(out.clicks) / slots;
}

namespace {
void check_records(std::uint64_t n_slots, std::uint64_t d0, std::uint64_t d1, std::uint64_t bit) {
    if (!(d0 == d1 && d0 == bit && (d0 == 0 || d0 == n_slots)))
        throw Invalid(msg(RECORDS_MSG, n_slots, d0, d1, bit));
}
}  // namespace

void restore_lengths(std::uint64_t n_slots, std::uint64_t record_d0, std::uint64_t record_d1,
                     std::uint64_t record_bit) {
    check_records(n_slots, record_d0, record_d1, record_bit);
    check_memory("n_slots", n_slots, "slots", {{record_d0, 1}, {record_d1, 1}, {record_bit, 1}});
}

ClickOut restore(ClickOut out) {
    if (!(out.n_slots >= 2)) throw Invalid(msg(SLOTS_MSG, out.n_slots));
    // A slot with a click is sifted; a double is a click on each detector; an error is a single
    // click's, or the coin's on a double.
    check_count_within("clicks_d0", out.clicks_d0, "clicks", out.clicks);
    check_count_equal("clicks_d1", out.clicks_d1, "clicks - clicks_d0", out.clicks - out.clicks_d0);
    check_count_within("doubles", out.doubles, "clicks_d0", out.clicks_d0);
    check_count_within("doubles", out.doubles, "clicks_d1", out.clicks_d1);
    check_count_equal("sifted", out.sifted, "clicks - doubles", out.clicks - out.doubles);
    check_count_within("sifted", out.sifted, "n_slots", out.n_slots);
    check_count_within("errors_d0", out.errors_d0, "clicks_d0 - doubles",
                       out.clicks_d0 - out.doubles);
    check_count_within("errors_d1", out.errors_d1, "clicks_d1 - doubles",
                       out.clicks_d1 - out.doubles);
    check_count_within("errors_d0", out.errors_d0, "errors", out.errors);
    check_count_within("errors_d1", out.errors_d1, "errors - errors_d0",
                       out.errors - out.errors_d0);
    check_count_within("errors - errors_d0 - errors_d1",
                       out.errors - out.errors_d0 - out.errors_d1, "doubles", out.doubles);

    const auto& r0 = out.record_d0.data;
    const auto& r1 = out.record_d1.data;
    const auto& rb = out.record_bit.data;
    check_records(out.n_slots, r0.size(), r1.size(), rb.size());
    if (!r0.empty()) {
        std::uint64_t ones[2] = {0, 0}, both = 0;
        gil::Pace pace;  // a record of a billion slots takes seconds to check
        for (std::size_t k = 0; k < r0.size(); ++k) {
            pace.tick(1);
            const std::pair<const char*, char> flags[3] = {
                {"record_d0", r0[k]}, {"record_d1", r1[k]}, {"record_bit", rb[k]}};
            for (const auto& [name, f] : flags)
                if (f != 0 && f != 1)
                    throw Invalid(msg(FLAG_MSG, name, k, static_cast<unsigned char>(f)));
            ones[0] += static_cast<std::uint64_t>(r0[k]);
            ones[1] += static_cast<std::uint64_t>(r1[k]);
            both += static_cast<std::uint64_t>(r0[k] & r1[k]);
        }
        check_count_equal("clicks_d0", out.clicks_d0, "the flags set in record_d0", ones[0]);
        check_count_equal("clicks_d1", out.clicks_d1, "the flags set in record_d1", ones[1]);
        check_count_equal("doubles", out.doubles, "the slots flagged in both records", both);
    }
    set_ratios(out);
    return out;
}

}  // namespace click
