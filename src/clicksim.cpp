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
constexpr std::string_view DELAY_MSG = "delay must be >= 1 symbol period (1 is standard DPS)";
constexpr std::string_view PULSES_MSG =
    "n must exceed delay by at least two pulses, got n={} delay={}";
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

// One detector of the sequential pass.
struct Detector {
    std::uint64_t dead_slots = 0;       // D: slots dead after a registered click
    const std::vector<double>* curve;   // afterpulse curve (curve mode), else empty
    std::vector<double> ring;           // survival products, entry m mod L for slot m
    std::uint64_t next_live = 0;
    bool armed = false;
    std::uint64_t clicks = 0;

    // Whether the detector registers a click in slot k; `light` is its flags bit, `coin` the
    // flat afterpulse coin bit, `survival_fired` the curve-mode test 1 - s > u.
    bool step(std::uint64_t k, bool light, bool coin, bool curve_mode, bool survival_fired) {
        if (k < next_live) return false;
        const bool fire = light || (curve_mode ? survival_fired : (armed && coin));
        if (!fire) {
            armed = false;
            return false;
        }
        next_live = k + 1 + dead_slots;
        ++clicks;
        armed = true;
        const std::size_t len = ring.size();
        for (std::size_t j = 0; j < curve->size(); ++j) {
            const std::size_t idx = static_cast<std::size_t>((k + 1 + j) % len);
            ring[idx] = (1 - (*curve)[j]) * ring[idx];
        }
        return true;
    }
};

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
    check_nonneg("dead_time", dead0);
    check_nonneg("dead_d1", dead1);
    check_timing(symbol_rate, jitter, window, tail_frac, tail_time);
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
    if (noisy) phase = pipeline::walk(n, seed, std::sqrt((TAU / symbol_rate) * linewidth), 0.0);

    // Alice's phase bits.
    Buffer<unsigned char> bits(n);
    {
        const Stream keys(seed, stage::keying);
        pool::for_chunks(n_chunks, [&](std::size_t c) {
            const auto [first, count] = range(c);
            each_block(keys, first, count, 0, [&](std::uint64_t k, const threefry::Words& w) {
                bits[k] = unif(w[0]) < 0.5 ? 1 : 0;
            });
        });
    }

    ClickOut out;
    if (keep_record) {
        out.record_d0.data.assign(n_slots, '\0');
        out.record_d1.data.assign(n_slots, '\0');
        out.record_bit.data.resize(n_slots);  // written with the slot flags
    }

    // Signed interference factors, then per-slot detector events before dead time. Without a
    // timing response a slot reads only its own factor, and both are formed in one pass.
    Buffer<double> wf;
    if (!fixed) wf.resize(n);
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
            if (k < delay) {
                wf[k] = 0.0;
                continue;
            }
            const int d = bits[k] ^ bits[k - delay];
            const double s = 1 - 2 * d;
            if (noisy) {
                const double delta = pipeline::wrap(phase[k] - phase[k - delay]);
                wf[k] = (std::cos(delta) * visibility) * s;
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
            if (keep_record) out.record_bit.data[k - delay] = static_cast<char>(d);
        });
    };
    pool::for_chunks(n_chunks, [&](std::size_t c) {
        const auto [first, count] = range(c);
        if (!fixed) factors(first, count);
        if (!smear) slot_flags(first, count);
    });
    if (smear) {
        pool::for_chunks(n_chunks, [&](std::size_t c) {
            const auto [first, count] = range(c);
            slot_flags(first, count);
        });
    }

    // The sequential part: the detector pass, and the sums of light and phase error, each in
    // slot order. The sums do not depend on the detectors, so the three run side by side, each
    // on one thread.
    const std::size_t ring_len = curve_mode ? std::max(curve0.size(), curve1.size()) + 1 : 1;
    Detector det[2];
    det[0].dead_slots = d_slots[0];
    det[0].curve = &curve0;
    det[0].ring.assign(ring_len, 1.0);
    det[1].dead_slots = d_slots[1];
    det[1].curve = &curve1;
    det[1].ring.assign(ring_len, 1.0);
    const Stream coin_keys(seed, stage::coin);
    std::uint64_t sifted = 0, doubles = 0, errors = 0, errors_d0 = 0, errors_d1 = 0;

    auto pass = [&](std::uint64_t k, double u2, double u3) {
        const unsigned char f = flags[k];
        const int d = (f & DIFF_BIT) ? 1 : 0;
        bool fired0 = false, fired1 = false;
        if (curve_mode) {
            const std::size_t idx = static_cast<std::size_t>(k % ring_len);
            const double s0 = det[0].ring[idx];
            det[0].ring[idx] = 1.0;
            const double s1 = det[1].ring[idx];
            det[1].ring[idx] = 1.0;
            fired0 = 1 - s0 > u2;
            fired1 = 1 - s1 > u3;
        }
        const bool r0 = det[0].step(k, f & FIRE_D0, f & COIN_D0, curve_mode, fired0);
        const bool r1 = det[1].step(k, f & FIRE_D1, f & COIN_D1, curve_mode, fired1);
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
                pass(k, unif(w[2]), unif(w[3]));
            });
            return;
        }
        // Flat mode. A slot without light or coin for either detector changes nothing but
        // `armed`, which a live detector loses; so only the slots with an event are visited,
        // found eight flag bytes at a time, and `armed` is restored at each from the rule that
        // a detector is armed in a live slot exactly when it has clicked and the slot is its
        // first live one since (every live slot without a click in between disarms it).
        constexpr unsigned char EVENT = FIRE_D0 | FIRE_D1 | COIN_D0 | COIN_D1;
        constexpr std::uint64_t EVENTS = 0x0101010101010101ull * EVENT;
        auto visit = [&](std::uint64_t k) {
            for (Detector& dt : det) dt.armed = dt.clicks > 0 && k == dt.next_live;
            pass(k, 0.0, 0.0);
        };
        std::uint64_t k = delay;
        for (; n - k >= 8; k += 8) {
            if (((k - delay) & 0xffff) == 0) pool::checkpoint();
            std::uint64_t eight;
            std::memcpy(&eight, flags.data() + k, 8);
            eight &= EVENTS;
            if constexpr (std::endian::native == std::endian::little) {
                while (eight != 0) {
                    const int bit = std::countr_zero(eight) & ~7;  // the byte's first bit
                    visit(k + static_cast<std::uint64_t>(bit / 8));
                    eight &= ~(std::uint64_t{0xFF} << bit);
                }
            } else {
                for (std::uint64_t j = 0; j < 8; ++j)
                    if (flags[k + j] & EVENT) visit(k + j);
            }
        }
        for (; k < n; ++k)
            if (flags[k] & EVENT) visit(k);
    };
    double s_wrong = 0.0, s_right = 0.0, v_sum = 0.0;
    auto light_sums = [&] {
        const double c_w = smear ? smear->centre : 1.0;
        if (fixed) {
            // Every slot's factor is +-visibility with the sign of its differential bit, so
            // ((1 - 2d) * w) * c_w is visibility exactly and every term is the same.
            const double a = visibility;
            const double t_wrong = (1.0 - a) * mu_bob * 0.5;
            const double t_right = (1.0 + a) * mu_bob * 0.5;
            double sw = 0.0, sr = 0.0;
            for (std::uint64_t k = delay; k < n; ++k) {
                if (((k - delay) & 0xffff) == 0) pool::checkpoint();
                sw += t_wrong;
                sr += t_right;
            }
            s_wrong = sw;
            s_right = sr;
            return;
        }
        double sw = 0.0, sr = 0.0;
        for (std::uint64_t k = delay; k < n; ++k) {
            if (((k - delay) & 0xffff) == 0) pool::checkpoint();
            const int d = (flags[k] & DIFF_BIT) ? 1 : 0;
            const double a = ((1 - 2 * d) * wf[k]) * c_w;
            const double m = smear ? light[k] : 1.0;
            sw += (m - a) * mu_bob * 0.5;
            sr += (m + a) * mu_bob * 0.5;
        }
        s_wrong = sw;
        s_right = sr;
    };
    auto phase_sum = [&] {
        if (!noisy) return;
        double v = 0.0;
        for (std::uint64_t k = delay; k < n; ++k) {
            if (((k - delay) & 0xffff) == 0) pool::checkpoint();
            const double delta = pipeline::wrap(phase[k] - phase[k - delay]);
            v += delta * delta;
        }
        v_sum = v;
    };
    // Each of the three stops at a checkpoint every 2^16 slots when the call is interrupted.
    pool::together(detectors, light_sums, phase_sum);

    out.n_slots = n_slots;
    out.clicks_d0 = det[0].clicks;
    out.clicks_d1 = det[1].clicks;
    out.clicks = det[0].clicks + det[1].clicks;
    out.sifted = sifted;
    out.doubles = doubles;
    out.errors = errors;
    out.errors_d0 = errors_d0;
    out.errors_d1 = errors_d1;
    const double slots = static_cast<double>(n_slots);
    out.qber = sifted > 0 ? static_cast<double>(errors) / static_cast<double>(sifted) : 0.0;
    out.sift_rate = static_cast<double>(sifted) / slots;
    out.click_rate = static_cast<double>(out.clicks) / slots;
    const double total = s_wrong + s_right;
    out.visibility = total > 0 ? (s_right - s_wrong) / total : 0.0;
    out.v_phase = noisy ? v_sum / slots : 0.0;
    out.mu_bob = mu_bob;
    const auto [wl, bl] = losses(smear);
    out.window_loss = wl;
    out.bin_leak = bl;
    return out;
}

}  // namespace click
