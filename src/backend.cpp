// backend.cpp: the resolved compute backend, raw Threefry words on the CPU and on the GPU, and the
// probes of the GPU path.
#include "backend.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "gil.hpp"
#include "gpu.hpp"
#include "pool.hpp"
#include "std.hpp"
#include "threefry.hpp"

namespace backend {

const char* to_string(Precision p) { return p == Precision::F64 ? "f64" : "f32"; }

bool Backend::supports(Precision p) const {
    // F32 is narrower than F64: a backend carries its own precision and every narrower one.
    return p == Precision::F32 || precision() == Precision::F64;
}

std::string Cpu::device() const { return msg("pool, {} threads", threads_); }
std::string Gpu::device() const { return msg("{} ({})", adapter_, api_); }

const Backend& resolve() {
    // A child forked after its parent used the GPU path computes on the CPU (gpu.hpp).
    if (gpu::inherited()) {
        static const Backend* const forked = new Cpu(static_cast<std::uint64_t>(pool::threads()));
        return *forked;
    }
    gpu::prepare();
    // Set once (the static's initialisation, which concurrent callers wait for), never freed.
    static const Backend* const resolved = []() -> const Backend* {
        if (auto a = gpu::default_adapter()) return new Gpu(a->name, a->api);
        return new Cpu(static_cast<std::uint64_t>(pool::threads()));
    }();
    return *resolved;
}

bool supports(const std::string& precision) {
    const Backend& b = resolve();  // before the text is examined
    if (precision == "f32") return b.supports(Precision::F32);
    if (precision == "f64") return b.supports(Precision::F64);
    throw Invalid(msg("unknown precision {}, expected \"f32\" or \"f64\"", fmt_quoted(precision)));
}

std::tuple<std::string, std::string, std::string> backend_info() {
    const Backend& b = resolve();
    return {b.name(), to_string(b.precision()), b.device()};
}

namespace {
void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The words kernel indexes its output with 32-bit words (4i + 3 < 2^32), so it addresses at most
// 2^30 blocks, 2^34 bytes; a device whose binding limit is larger is capped there.
constexpr std::uint64_t KERNEL_BYTES = std::uint64_t{1} << 34;
}  // namespace

U32Array cpu_words(std::uint64_t seed, std::uint32_t stage, std::uint64_t base, std::uint64_t n,
                   std::uint32_t draw) {
    // Refuse what cannot fit in memory instead of letting the allocation kill the process.
    check_memory("n", n, "blocks", {{n, 16}}, OnPool{});
    const Stream key(seed, stage);
    U32Array out;
    out.data.resize(static_cast<std::size_t>(n) * 4);
    // Slices of 2^10 blocks (16 KiB) on the worker pool, each written, and so first touched,
    // by the thread that computes it. A block is a function of its counter alone, so the bytes
    // do not depend on the threads.
    constexpr std::uint64_t SLICE = std::uint64_t{1} << 10;
    const std::uint64_t slices = n / SLICE + (n % SLICE != 0 ? 1 : 0);
    const wide::Level level = wide::active();
    std::uint32_t* words = out.data.data();
    pool::for_chunks(static_cast<std::size_t>(slices), [&](std::size_t s) {
        const std::uint64_t i = static_cast<std::uint64_t>(s) * SLICE;
        // Block indices wrap modulo 2^64.
        threefry::fill(level, key.k, base + i, draw, std::min(SLICE, n - i), words + 4 * i);
    });
    return out;
}

U32Array gpu_words(std::uint64_t seed, std::uint32_t stage, std::uint64_t base, std::uint64_t n,
                   std::uint32_t draw) {
    gpu::prepare();
    gil::Released unlocked;
    const gpu::Ctx& c = gpu::ctx();

    // The buffer is padded to a power of two of at least 64 blocks; the test applies to the
    // padded size. Past 2^59 blocks 16 cap no longer fits in 64 bits and is printed exactly from
    // 128-bit arithmetic.
    const std::uint64_t limit = std::min(c.max_storage, KERNEL_BYTES);
    if (n > (std::uint64_t{1} << 59)) {
        const unsigned __int128 wide_cap = n > (std::uint64_t{1} << 63)
                                               ? static_cast<unsigned __int128>(1) << 64
                                               : std::bit_ceil(n);
        throw GpuError(
            msg("{} bytes is outside the storage cap of {}", fmt_u128(16 * wide_cap), limit));
    }
    const std::uint64_t cap = std::max<std::uint64_t>(64, std::bit_ceil(n));
    const std::uint64_t bytes = 16 * cap;
    if (n == 0 || bytes > limit)
        throw GpuError(msg("{} bytes is outside the storage cap of {}", bytes, limit));
    // The read-back copy and the result, both on the host.
    check_memory("n", n, "blocks", {{n, 16}, {n, 16}});

    // WordCfg: the stream key (k0..k3, parity), base_lo, base_hi, draw, the low word of n.
    const Stream key(seed, stage);
    std::uint8_t cfg[36];
    for (int i = 0; i < 5; ++i) put_u32(cfg + 4 * i, key.k[i]);
    put_u32(cfg + 20, static_cast<std::uint32_t>(base));
    put_u32(cfg + 24, static_cast<std::uint32_t>(base >> 32));
    put_u32(cfg + 28, draw);
    put_u32(cfg + 32, static_cast<std::uint32_t>(n));
    const std::uint64_t copy = 16 * n;

    return c.with_pool([&](gpu::Pool& pool) {
        const std::uint64_t stray = c.stray_errors();
        if (!pool.words || pool.words->cap < n) {
            pool.words.reset();
            pool.words = gpu::Draw::make(c, cap);
        }
        const gpu::Draw& d = *pool.words;
        c.write(d.cfg, 0, cfg, sizeof cfg);
        gpu::ErrorScope scope(c);
        gpu::Encoder enc(c);
        const std::uint64_t groups = (n + 63) / 64;
        if (groups > c.max_groups)
            throw GpuError(
                msg("{} workgroups exceeds the device limit of {}", groups, c.max_groups));
        enc.pass(gpu::Kernel::words, d.bind, static_cast<std::uint32_t>(groups));
        enc.copy(d.out, 0, d.back, 0, copy);
        enc.submit();
        const std::vector<std::uint8_t> got = c.read(d.back, copy);
        if (auto err = scope.pop()) throw GpuError(msg("words dispatch: {}", *err));
        // A failed configuration write (outside the scope) would leave the words of an earlier
        // request in the answer: such a request fails, and the set is built anew next time.
        if (c.stray_errors() != stray) pool.words.reset();
        c.check_stray(stray);
        U32Array out;
        out.data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(4 * n, got.size() / 4)));
        for (std::size_t i = 0; i < out.data.size(); ++i) {
            const std::uint8_t* p = got.data() + 4 * i;
            out.data[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                          std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
        }
        return out;
    });
}

bool gpu_ready() {
    gpu::prepare();
    return !gpu::failure();
}

std::string gpu_probe() {
    gpu::prepare();
    if (auto why = gpu::failure()) return *why;
    const gpu::Ctx& c = gpu::ctx();
    if (c.stamps)
        return msg("{}, timestamps at {} ns/tick", c.device_name,
                   fmt_fixed(static_cast<double>(c.period), 3));
    return msg("{}, no timestamp query", c.device_name);
}

double gpu_empty() {
    gpu::prepare();
    const gpu::Ctx& c = gpu::ctx();
    return c.with_pool([&](gpu::Pool& pool) {
        const std::uint64_t stray = c.stray_errors();
        // Built once: "words.cfg" stays zero, so every invocation sees n = 0 and returns.
        if (!pool.empty) pool.empty = gpu::Draw::make(c, 1);
        const gpu::Draw& d = *pool.empty;
        const auto t0 = std::chrono::steady_clock::now();
        gpu::Encoder enc(c);
        enc.pass(gpu::Kernel::words, d.bind, 1);
        enc.copy(d.out, 0, d.back, 0, 8);
        enc.submit();
        c.read(d.back, 8, false);  // an empty dispatch: nothing long to watch, nothing added to time
        const auto t1 = std::chrono::steady_clock::now();
        if (c.stray_errors() != stray) pool.empty.reset();
        c.check_stray(stray);
        return gpu::elapsed_ms(t0, t1);
    });
}

}  // namespace backend
