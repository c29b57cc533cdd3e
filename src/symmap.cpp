// symmap.cpp: the symbol map's parameters, its 64-bit evaluation on the worker pool and the
// finish shared with the GPU path.
#include "symmap.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "gil.hpp"
#include "gpu.hpp"
#include "link_checks.hpp"
#include "pipeline.hpp"
#include "pool.hpp"
#include "std.hpp"
#include "threefry.hpp"
#include "vmath.hpp"

namespace symmap {
namespace {

constexpr std::string_view TOO_FEW_MSG = "n must cover at least two blocks of {} symbols";
// restore: the block length and n_used.
constexpr std::string_view USED_MSG =
    "n_used must be at least two whole blocks of {} symbols, got {}";
constexpr std::string_view TOO_MANY_MSG =
    "n must stay below 2^32: the kernel indexes symbols with a u32";
constexpr std::string_view SUBNORMAL_VA_MSG =
    "va = {} is below the normal double range: the squared amplitudes summed into S_aa would be "
    "subnormal and keep few digits, and the slope t_hat, about 1/sqrt(va n), would square past "
    "the largest double; use va = 0 for an unmodulated link";
// The largest normal radius the overflow bounds below are built on, shared with run_symbols.
using link_checks::MAX_RADIUS;

constexpr std::size_t L = threefry::LANES;
static_assert(BLOCK % L == 0, "a block is a whole number of lane batches");

// Threefry stages of the key-table slots alice, channel, detect, walk_tx, walk_lo.
constexpr std::uint32_t SLOT_STAGE[5] = {stage::alice, stage::channel, stage::detect,
                                         stage::walk_tx, stage::walk_lo};

using Batch = threefry::Lanes<L>;

// The first Box-Muller pair of every lane of a batch (the second for detect's pilot noise).
struct Pairs {
    double c[L], s[L];
};

struct Streams {
    Stream s[5];
    explicit Streams(std::uint64_t seed) {
        for (int i = 0; i < 5; ++i) s[i] = Stream(seed, SLOT_STAGE[i]);
    }
};

// Pass 1: the unwrapped sum of block b's phase increments, (sd_tx*z) - (sd_lo*z') added in
// increasing symbol order from 0.
double walk_sum(const Sym& sym, const Streams& st, std::uint64_t b) {
    Batch tx, lo;
    Pairs ztx, zlo;
    double s = 0.0;
    for (std::uint64_t k0 = b * BLOCK; k0 < (b + 1) * BLOCK; k0 += L) {
        st.s[slot::walk_tx].blocks(k0, 0, tx);
        st.s[slot::walk_lo].blocks(k0, 0, lo);
        normal_pairs(tx, 0, ztx.c, ztx.s);
        normal_pairs(lo, 0, zlo.c, zlo.s);
        for (std::size_t i = 0; i < L; ++i) s += sym.sd_tx * ztx.c[i] - sym.sd_lo * zlo.c[i];
    }
    return s;
}

// Cosine and sine of the adjacent DFT bin's angle (j*2pi)/bl at every symbol of a block.
struct Bin {
    double c[BLOCK], s[BLOCK];
    Bin() {
        double ang[BLOCK];
        for (std::uint64_t j = 0; j < BLOCK; ++j)
            ang[j] = (static_cast<double>(j) * TAU) / static_cast<double>(BLOCK);
        vmath::sincos(ang, s, c, BLOCK);
    }
};

// Pass 2: every symbol of block b from the block's starting phase; adds the block's five
// contributions to `acc`. A batch of L symbols takes its normals, its phases and their sines and
// cosines through the vector math first, then the symbols are added one by one in order.
void block_sums(const Sym& sym, const Streams& st, const Bin& bin, std::uint64_t b, double phi,
                Sums& acc) {
    const pipeline::LinkCfg& cfg = sym.link;
    Batch draws[5];
    Pairs wtx, wlo, a, c, d, q;
    double run[L], car[L], tone[L], ts[L], tc[L], cs[L], cc[L], ps[L], pc[L];
    double s_aa = 0, s_ai = 0, s_yy = 0, p_re = 0, p_im = 0, n_re = 0, n_im = 0;
    for (std::uint64_t j0 = 0; j0 < BLOCK; j0 += L) {
        const std::uint64_t k0 = b * BLOCK + j0;
        for (int s = 0; s < 5; ++s) st.s[s].blocks(k0, 0, draws[s]);
        normal_pairs(draws[slot::walk_tx], 0, wtx.c, wtx.s);
        normal_pairs(draws[slot::walk_lo], 0, wlo.c, wlo.s);
        normal_pairs(draws[slot::alice], 0, a.c, a.s);
        normal_pairs(draws[slot::channel], 0, c.c, c.s);
        normal_pairs(draws[slot::detect], 0, d.c, d.s);
        normal_pairs(draws[slot::detect], 2, q.c, q.s);
        for (std::size_t i = 0; i < L; ++i) {
            // The increment of symbol k is added before symbol k is used.
            phi = pipeline::wrap((phi + sym.sd_tx * wtx.c[i]) - sym.sd_lo * wlo.c[i]);
            run[i] = phi;
            // The pilot at its known carrier.
            const double kf = static_cast<double>(k0 + i) * cfg.pilot_frac;
            car[i] = TAU * (kf - std::floor(kf));
            tone[i] = car[i] + phi;
        }
        vmath::sincos(run, ts, tc, L);
        vmath::sincos(car, cs, cc, L);
        vmath::sincos(tone, ps, pc, L);
        for (std::size_t i = 0; i < L; ++i) {
            const std::uint64_t j = j0 + i;
            const double xa = cfg.ampl * a.c[i];
            const double pa = cfg.ampl * a.s[i];

            const double sx = cfg.root_t * (xa * tc[i] - pa * ts[i]) + cfg.ch_sd * c.c[i];
            const double sp = cfg.root_t * (xa * ts[i] + pa * tc[i]) + cfg.ch_sd * c.s[i];

            const double yx = cfg.gain * sx + cfg.det_sd * d.c[i];
            const double yp = cfg.gain * sp + cfg.det_sd * d.s[i];

            // Oracle derotation by the true phase.
            const double ix = yx * tc[i] + yp * ts[i];
            const double ip = -yx * ts[i] + yp * tc[i];
            s_aa += xa * xa + pa * pa;
            s_ai += xa * ix + pa * ip;
            s_yy += yx * yx + yp * yp;

            // The pilot, demodulated by its carrier.
            const double px = cfg.pilot_amp * pc[i] + cfg.pilot_sd * q.c[i];
            const double pp = cfg.pilot_amp * ps[i] + cfg.pilot_sd * q.s[i];
            const double dx = px * cc[i] + pp * cs[i];
            const double dp = -px * cs[i] + pp * cc[i];
            p_re += dx;
            p_im += dp;
            // The adjacent bin holds no tone: it reads the noise floor.
            n_re += dx * bin.c[j] + dp * bin.s[j];
            n_im += -dx * bin.s[j] + dp * bin.c[j];
        }
    }
    acc.s_aa += s_aa;
    acc.s_ai += s_ai;
    acc.s_yy += s_yy;
    acc.p += p_re * p_re + p_im * p_im;
    acc.n += n_re * n_re + n_im * n_im;
}

// First-pass pieces: the block range halved until a piece would fall below MIN_PIECE blocks
// (a range of fewer than 2*MIN_PIECE blocks stays whole); appends the piece starts.
void halve(std::uint64_t lo, std::uint64_t hi, std::vector<std::uint64_t>& starts) {
    if (hi - lo >= 2 * MIN_PIECE) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        halve(lo, mid, starts);
        halve(mid, hi, starts);
    } else {
        starts.push_back(lo);
    }
}

}  // namespace

Sym Sym::make(std::uint64_t n, std::uint64_t seed, double va, double t, double xi, double eta,
              double vel, double lw_alice, double lw_lo, double symbol_rate, double pilot_db,
              double pilot_frac, bool gpu) {
    link_checks::check_link(va, t, xi, eta, vel, lw_alice, lw_lo);
    check_pos("symbol_rate", symbol_rate);
    link_checks::check_pilot(pilot_db, pilot_frac);
    if (n < 2 * BLOCK) throw Invalid(msg(TOO_FEW_MSG, BLOCK));
    if (n >= (std::uint64_t{1} << 32)) throw Invalid(std::string(TOO_MANY_MSG));
    // On the host, per block: the walk sum and the carry in 64-bit floats; on the GPU paths
    // their single-precision copies read back and written, on the CPU path the first pass's
    // piece starts (one per MIN_PIECE blocks at most, with room to double: 2 bytes a block).
    // Per group of blocks, a record.
    const std::uint64_t nb = n / BLOCK;
    check_memory("n", n, "symbols",
                 {{nb, 2 * sizeof(double) + (gpu ? 2 * sizeof(float) : 2)},
                  {ceil_div(nb, GROUP), sizeof(Sums)}},
                 OnPool{});

    Sym s;
    s.seed = seed;
    s.nb = n >> 8;
    s.link = pipeline::pilot_link_cfg(va, t, xi, eta, vel, pilot_db, pilot_frac);
    s.link.bl = BLOCK;
    s.sd_tx = pipeline::phase_step(lw_alice, symbol_rate);
    s.sd_lo = pipeline::phase_step(lw_lo, symbol_rate);
    s.eta = eta;
    s.vel = vel;

    // Overflow of validated inputs. A step that is finite stays finite times any radius and
    // block length (it is a square root, at most 1.4e154). The sums are bounded through the
    // largest radius, so a run that passes keeps every sum and every square of a pilot bin finite.
    const std::uint64_t n_used = s.link.bl * s.nb;
    link_checks::check_steps(s.sd_tx, s.sd_lo, lw_alice, lw_lo, symbol_rate);
    link_checks::check_carrier(pilot_frac, n_used);
    if (va > 0 && va < std::numeric_limits<double>::min()) throw Invalid(msg(SUBNORMAL_VA_MSG, va));
    {
        // |xa|, |pa| <= a; |yx|, |yp| <= y; each sum adds at most 2 (a + y)^2 per symbol.
        const double a = MAX_RADIUS * s.link.ampl;
        const double y = s.link.gain * (s.link.root_t * (a + a) + s.link.ch_sd * MAX_RADIUS) +
                         s.link.det_sd * MAX_RADIUS;
        const double sums = static_cast<double>(n_used) * (2.0 * ((a + y) * (a + y)));
        link_checks::check_sums(sums, va, xi, vel, n_used);
        // |dx|, |dp| <= 2w; a bin's component is at most bl * 2w, its square twice that squared.
        const double w = s.link.pilot_amp + s.link.pilot_sd * MAX_RADIUS;
        const double bin = static_cast<double>(s.link.bl) * (2.0 * w);
        const double power = static_cast<double>(s.nb) * (2.0 * (bin * bin));
        link_checks::check_pilot_power(power, pilot_db, va, s.link.bl);
    }
    return s;
}

std::array<std::uint32_t, 25> Sym::keys(std::uint64_t seed) {
    std::array<std::uint32_t, 25> out{};
    for (int s = 0; s < 5; ++s) {
        const Stream key(seed, SLOT_STAGE[s]);
        for (int i = 0; i < 5; ++i) out[static_cast<std::size_t>(5 * s + i)] = key.k[i];
    }
    return out;
}

std::vector<double> carry_scan(const std::vector<double>& walk_sums) {
    std::vector<double> carry(walk_sums.size());
    double c = 0.0;
    gil::Pace pace;  // up to 2^24 blocks, on the calling thread
    for (std::size_t b = 0; b < walk_sums.size(); ++b) {
        pace.tick(1);
        carry[b] = c;
        c = pipeline::wrap(c + walk_sums[b]);
    }
    return carry;
}

SymStats finish(const Sym& sym, const Sums& total) {
    SymStats o;
    o.n_used = sym.link.bl * sym.nb;
    o.t_hat = total.s_aa > 0 ? total.s_ai / total.s_aa : 0.0;
    o.t_chan = (2.0 * o.t_hat) * o.t_hat / sym.eta;
    // S_aa t_hat^2 is about S_ai^2 / S_aa, finite where t_hat^2 is not (a slope near 1e154 from a
    // faint modulation under strong noise): there S_aa t_hat is taken first.
    const double t2 = o.t_hat * o.t_hat;
    const double fit = std::isinf(t2) ? (total.s_aa * o.t_hat) * o.t_hat : total.s_aa * t2;
    o.sigma2 = (total.s_yy - fit) / (2.0 * static_cast<double>(o.n_used));
    o.xi = o.t_hat > 0 ? (o.sigma2 - 1.0 - sym.vel) / (o.t_hat * o.t_hat) : 0.0;
    double snr = 0.0;
    if (total.n > 0) {
        snr = (total.p - total.n) / total.n;
        if (!(snr >= 0)) snr = 0.0;  // negative or NaN
    }
    o.pilot_snr = snr;
    return o;
}

SymStats cpu_symbols(std::uint64_t n, std::uint64_t seed, double va, double t, double xi,
                     double eta, double vel, double lw_alice, double lw_lo, double symbol_rate,
                     double pilot_db, double pilot_frac) {
    const Sym sym = Sym::make(n, seed, va, t, xi, eta, vel, lw_alice, lw_lo, symbol_rate,
                              pilot_db, pilot_frac, false);

    gil::Released unlocked;
    const auto t0 = std::chrono::steady_clock::now();
    const Streams st(sym.seed);
    const std::uint64_t nb = sym.nb;

    // Pass 1: walk sums, on pieces of at least MIN_PIECE blocks.
    std::vector<std::uint64_t> starts;
    halve(0, nb, starts);
    starts.push_back(nb);
    std::vector<double> walk(nb);
    pool::for_chunks(starts.size() - 1, [&](std::size_t p) {
        for (std::uint64_t b = starts[p]; b < starts[p + 1]; ++b) walk[b] = walk_sum(sym, st, b);
    });

    const std::vector<double> carry = carry_scan(walk);

    // Pass 2: one record per group of GROUP blocks, each filled by one task in block order.
    const Bin bin;
    const std::uint64_t groups = (nb + GROUP - 1) / GROUP;
    std::vector<Sums> records(groups);
    pool::for_chunks(groups, [&](std::size_t g) {
        Sums acc;
        const std::uint64_t end = std::min<std::uint64_t>(GROUP * (g + 1), nb);
        for (std::uint64_t b = GROUP * g; b < end; ++b) block_sums(sym, st, bin, b, carry[b], acc);
        records[g] = acc;
    });

    Sums total;
    for (const Sums& r : records) {
        total.s_aa += r.s_aa;
        total.s_ai += r.s_ai;
        total.s_yy += r.s_yy;
        total.p += r.p;
        total.n += r.n;
    }
    const auto t1 = std::chrono::steady_clock::now();

    SymStats out = finish(sym, total);
    out.groups = groups;
    out.host_ms = gpu::elapsed_ms(t0, t1);
    return out;
}

// ---- the GPU ------------------------------------------------------------------------------------
namespace {

constexpr std::string_view GROUPS_MSG = "{} workgroups exceeds the device limit of {}";
constexpr std::string_view SPLIT_CAP_MSG =
    "the split variant wants a {}-byte phase array, past the {}-byte binding cap";
constexpr std::string_view THETA_MSG = "phase array is {} bytes, {} needed";
constexpr std::string_view DISPATCH_MSG = "symbols dispatch: {}";
constexpr std::string_view BUFFERS_MSG = "symbol buffers: {}";
// Inputs within the 64-bit range of cpu_symbols whose 32-bit constants or sums would overflow in
// the kernels: left to run they give NaN and infinities that the finish reports as pilot_snr 0
// and xi 0.
constexpr std::string_view F32_STEP_MSG =
    "laser phase steps overflow single precision for lw_alice = {}, lw_lo = {} and symbol_rate = "
    "{}; cpu_symbols evaluates them in 64-bit floats";
constexpr std::string_view F32_SUMS_MSG =
    "symbol statistics overflow single precision for va = {}, xi = {}, vel = {} and pilot_db = "
    "{}; cpu_symbols evaluates them in 64-bit floats";
constexpr double F32_MAX = 3.4028234663852886e38;

// Blocks per workgroup of the second pass, and invocations per workgroup of the first.
constexpr std::uint64_t WG = 256;
constexpr std::uint64_t WG_FIRST = 64;
// The smallest capacity of a cached set, in blocks.
constexpr std::uint64_t MIN_CAP = 64;
// Bytes of the four timestamps copied behind the partial sums.
constexpr std::uint64_t TICK_BYTES = 32;

enum class Variant { fused, split };

std::uint64_t round8(std::uint64_t x) { return (x + 7) / 8 * 8; }

void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
void put_f32(std::uint8_t* p, double v) {
    const float f = static_cast<float>(v);
    std::uint32_t w;
    std::memcpy(&w, &f, 4);
    put_u32(p, w);
}

// Four timestamp queries (the beginning and end of each pass) and the buffer they resolve into.
struct Ticks {
    gpu::QuerySet set;
    gpu::Buffer raw;
};

// The cached buffer set of one variant, sized for a capacity of `cap` blocks.
struct Grid : gpu::Cached {
    std::uint64_t cap = 0;
    gpu::Buffer cfg, sums, carry, parts, back, parts_back, theta;
    gpu::BindGroup first, second;
    std::optional<Ticks> ticks;
};

// Builds the set for capacity cap. A device error while building it throws GpuError, so no
// partly built set ever reaches a pool slot.
std::unique_ptr<Grid> make_grid(const gpu::Ctx& c, std::uint64_t cap, Variant v) {
    using namespace gpu;
    const std::uint64_t parts = std::max<std::uint64_t>(8, round8(20 * ((cap + WG - 1) / WG)));
    auto g = std::make_unique<Grid>();
    {
        ErrorScope scope(c, true);
        g->cfg = c.buffer("sym.cfg", 256, STORAGE | COPY_DST);
        g->sums = c.buffer("sym.sums", 4 * cap, STORAGE | COPY_DST | COPY_SRC);
        g->carry = c.buffer("sym.carry", 4 * cap, STORAGE | COPY_DST);
        g->parts = c.buffer("sym.parts", parts, STORAGE | COPY_DST | COPY_SRC);
        g->back = c.buffer("sym.back", 4 * cap, MAP_READ | COPY_DST);
        g->parts_back = c.buffer("sym.parts.back", parts + TICK_BYTES, MAP_READ | COPY_DST);
        if (v == Variant::split) {
            const std::uint64_t theta = cap * (4 * BLOCK);
            if (theta > c.max_storage) throw GpuError(msg(SPLIT_CAP_MSG, theta, c.max_storage));
            g->theta = c.buffer("sym.theta", theta, STORAGE | COPY_DST);
        }
        if (c.stamps) {
            g->ticks.emplace();
            g->ticks->set = c.timestamps("sym.ticks", 4);
            g->ticks->raw = c.buffer("sym.ticks.raw", 256, QUERY_RESOLVE | COPY_SRC);
        }
        if (v == Variant::fused) {
            g->first = c.bind(Kernel::walk, {&g->cfg, &g->sums});
            g->second = c.bind(Kernel::symbols, {&g->cfg, &g->carry, &g->parts});
        } else {
            g->first = c.bind(Kernel::store, {&g->cfg, &g->sums, &g->theta});
            g->second = c.bind(Kernel::stats, {&g->cfg, &g->carry, &g->parts, &g->theta});
        }
        if (auto err = scope.pop()) throw GpuError(msg(BUFFERS_MSG, *err));
    }
    g->cap = cap;
    return g;
}

// Milliseconds between two timestamps of `period` nanoseconds per tick; 0 unless the later one
// is greater.
double tick_ms(std::uint64_t t0, std::uint64_t t1, float period) {
    if (!(t1 > t0)) return 0.0;
    return static_cast<double>(t1 - t0) * static_cast<double>(period) * 1e-6;
}

// Bounds, through the largest radius, of what the kernels hold in 32-bit floats: a block's walk
// sum, and a workgroup's record (the sums of up to WG blocks of bl symbols each). Returns the
// reason when one of them leaves the single-precision range.
std::optional<std::string> f32_problem(const Sym& s, double va, double xi, double vel,
                                       double lw_alice, double lw_lo, double symbol_rate,
                                       double pilot_db) {
    const auto f = [](double x) { return static_cast<double>(static_cast<float>(x)); };
    const double bl = static_cast<double>(s.link.bl);
    const double walk = bl * (MAX_RADIUS * (f(s.sd_tx) + f(s.sd_lo)));
    if (!(walk <= F32_MAX)) return msg(F32_STEP_MSG, lw_alice, lw_lo, symbol_rate);
    const double blocks = static_cast<double>(std::min<std::uint64_t>(s.nb, WG));
    const pipeline::LinkCfg& k = s.link;
    const double a = MAX_RADIUS * f(k.ampl);
    const double y =
        f(k.gain) * (f(k.root_t) * (a + a) + f(k.ch_sd) * MAX_RADIUS) + f(k.det_sd) * MAX_RADIUS;
    const double sums = blocks * bl * (2.0 * ((a + y) * (a + y)));
    const double w = f(k.pilot_amp) + f(k.pilot_sd) * MAX_RADIUS;
    const double bin = bl * (2.0 * w);
    const double power = blocks * (2.0 * (bin * bin));
    if (!(sums <= F32_MAX && power <= F32_MAX)) return msg(F32_SUMS_MSG, va, xi, vel, pilot_db);
    return std::nullopt;
}

SymStats run_gpu(const Sym& sym, Variant v, const std::optional<std::string>& f32) {
    using namespace gpu;
    const auto start = std::chrono::steady_clock::now();
    const Ctx& c = ctx();
    if (f32) throw GpuError(*f32);
    const std::array<std::uint8_t, 152> cfg = sym_cfg(sym);
    const std::uint64_t nb = sym.nb;

    const std::uint64_t wg = (nb + WG - 1) / WG;
    if (wg > c.max_groups) throw GpuError(msg(GROUPS_MSG, wg, c.max_groups));
    const std::uint64_t parts_bytes = std::max<std::uint64_t>(8, round8(20 * wg));
    const std::uint64_t sums_bytes = std::max<std::uint64_t>(8, round8(4 * nb));

    Sums total;
    double walk_ms = 0.0, fused_ms = 0.0;
    c.with_pool([&](Pool& pool) {
        std::unique_ptr<Cached>& slot = v == Variant::fused ? pool.fused : pool.split;
        if (!slot || static_cast<const Grid&>(*slot).cap < nb) {
            slot.reset();
            slot = make_grid(c, std::max(MIN_CAP, std::bit_ceil(nb)), v);
        }
        const Grid& g = static_cast<const Grid&>(*slot);
        if (v == Variant::split && g.theta.size() < 4 * sym.link.bl * nb)
            throw GpuError(msg(THETA_MSG, g.theta.size(), 4 * sym.link.bl * nb));
        c.write(g.cfg, 0, cfg.data(), cfg.size());

        ErrorScope scope(c);
        std::optional<Stamps> first_stamps, second_stamps;
        if (g.ticks) {
            first_stamps = Stamps{&g.ticks->set, 0, 1};
            second_stamps = Stamps{&g.ticks->set, 2, 3};
        }

        // First pass: the walk sum of every block.
        {
            Encoder enc(c);
            const std::uint64_t wg1 = (nb + WG_FIRST - 1) / WG_FIRST;
            if (wg1 > c.max_groups) throw GpuError(msg(GROUPS_MSG, wg1, c.max_groups));
            enc.pass(v == Variant::fused ? Kernel::walk : Kernel::store, g.first,
                     static_cast<std::uint32_t>(wg1), "walk",
                     first_stamps ? &*first_stamps : nullptr);
            enc.copy(g.sums, 0, g.back, 0, sums_bytes);
            enc.submit();
        }
        const std::vector<float> f = as_f32(c.read(g.back, sums_bytes));
        std::vector<double> walk(std::min<std::size_t>(nb, f.size()));
        for (std::size_t b = 0; b < walk.size(); ++b) walk[b] = f[b];

        // The scan that joins the blocks stays on the host in 64-bit floats: a 32-bit scan over a
        // whole run would err by about the residual phase noise being measured.
        const std::vector<double> carry = carry_scan(walk);
        std::vector<std::uint8_t> carry_bytes(4 * carry.size());
        for (std::size_t b = 0; b < carry.size(); ++b)
            put_f32(carry_bytes.data() + 4 * b, carry[b]);
        c.write(g.carry, 0, carry_bytes.data(), carry_bytes.size());

        // Second pass: one five-float record per workgroup.
        {
            Encoder enc(c);
            enc.pass(v == Variant::fused ? Kernel::symbols : Kernel::stats, g.second,
                     static_cast<std::uint32_t>(wg), "symbols",
                     second_stamps ? &*second_stamps : nullptr);
            enc.copy(g.parts, 0, g.parts_back, 0, parts_bytes);
            if (g.ticks) {
                enc.resolve(g.ticks->set, 0, 4, g.ticks->raw, 0);
                enc.copy(g.ticks->raw, 0, g.parts_back, parts_bytes, TICK_BYTES);
            }
            enc.submit();
        }
        const std::vector<std::uint8_t> bytes =
            c.read(g.parts_back, parts_bytes + (g.ticks ? TICK_BYTES : 0));
        const std::vector<float> rec = as_f32(bytes);
        if (g.ticks && bytes.size() > parts_bytes) {
            const std::vector<std::uint64_t> t = as_u64(std::vector<std::uint8_t>(
                bytes.begin() + static_cast<std::ptrdiff_t>(parts_bytes), bytes.end()));
            if (t.size() >= 4) {
                walk_ms = tick_ms(t[0], t[1], c.period);
                fused_ms = tick_ms(t[2], t[3], c.period);
            }
        }
        if (auto err = scope.pop()) throw GpuError(msg(DISPATCH_MSG, *err));

        // Kernels return f32 partials; the host finishes in f64.
        const std::size_t records = std::min<std::size_t>(wg, rec.size() / 5);
        for (std::size_t w = 0; w < records; ++w) {
            total.s_aa += rec[5 * w];
            total.s_ai += rec[5 * w + 1];
            total.s_yy += rec[5 * w + 2];
            total.p += rec[5 * w + 3];
            total.n += rec[5 * w + 4];
        }
    });
    const auto stop = std::chrono::steady_clock::now();

    SymStats out = finish(sym, total);
    out.groups = wg;
    out.walk_ms = walk_ms;
    out.fused_ms = fused_ms;
    out.host_ms = elapsed_ms(start, stop);
    return out;
}

SymStats gpu_entry(Variant v, std::uint64_t n, std::uint64_t seed, double va, double t, double xi,
                   double eta, double vel, double lw_alice, double lw_lo, double symbol_rate,
                   double pilot_db, double pilot_frac) {
    const Sym sym = Sym::make(n, seed, va, t, xi, eta, vel, lw_alice, lw_lo, symbol_rate,
                              pilot_db, pilot_frac, true);
    const std::optional<std::string> f32 =
        f32_problem(sym, va, xi, vel, lw_alice, lw_lo, symbol_rate, pilot_db);
    gpu::prepare();
    gil::Released unlocked;
    return run_gpu(sym, v, f32);
}

}  // namespace

std::array<std::uint8_t, 152> sym_cfg(const Sym& sym) {
    std::array<std::uint8_t, 152> b{};
    const std::array<std::uint32_t, 25> keys = Sym::keys(sym.seed);
    for (std::size_t i = 0; i < keys.size(); ++i) put_u32(b.data() + 4 * i, keys[i]);
    put_u32(b.data() + 100, static_cast<std::uint32_t>(sym.link.bl));
    put_u32(b.data() + 104, static_cast<std::uint32_t>(sym.nb));
    // The pilot frequency as a 64-bit fixed-point fraction of a cycle per symbol.
    const double f = sym.link.pilot_frac - std::floor(sym.link.pilot_frac);
    const double x = f * 0x1p32;
    put_u32(b.data() + 108, sat_u32(std::floor(x)));
    put_u32(b.data() + 112, sat_u32(std::floor((x - std::floor(x)) * 0x1p32)));
    const pipeline::LinkCfg& k = sym.link;
    const double vals[9] = {k.ampl,      k.root_t,   k.ch_sd,   k.gain,   k.det_sd,
                            k.pilot_amp, k.pilot_sd, sym.sd_tx, sym.sd_lo};
    for (std::size_t i = 0; i < 9; ++i) put_f32(b.data() + 116 + 4 * i, vals[i]);
    return b;
}

SymStats gpu_symbols(std::uint64_t n, std::uint64_t seed, double va, double t, double xi,
                     double eta, double vel, double lw_alice, double lw_lo, double symbol_rate,
                     double pilot_db, double pilot_frac) {
    return gpu_entry(Variant::fused, n, seed, va, t, xi, eta, vel, lw_alice, lw_lo, symbol_rate,
                     pilot_db, pilot_frac);
}

SymStats split_symbols(std::uint64_t n, std::uint64_t seed, double va, double t, double xi,
                       double eta, double vel, double lw_alice, double lw_lo, double symbol_rate,
                       double pilot_db, double pilot_frac) {
    return gpu_entry(Variant::split, n, seed, va, t, xi, eta, vel, lw_alice, lw_lo, symbol_rate,
                     pilot_db, pilot_frac);
}

SymStats restore(SymStats s) {
    if (!(s.n_used % BLOCK == 0 && s.n_used >= 2 * BLOCK))
        throw Invalid(msg(USED_MSG, BLOCK, s.n_used));
    return s;
}

}  // namespace symmap
