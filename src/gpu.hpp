// gpu.hpp: the process-wide WebGPU context, its five compute pipelines, the cached buffer pool,
// bind groups, command encoding, error scopes and the blocking read-back.
//
// The WebGPU implementation is wgpu-native, loaded at run time (dlopen) from the installed `wgpu`
// Python package, so the module imports and every CPU path runs without it. Plain C++: nothing
// here sees Python, and no WebGPU header is needed to use this one (handles are opaque).
//
// Every failure on the GPU path is a GpuError whose text is the reason; the binding layer adds the
// prefix "no gpu compute path: " once. Nothing here aborts the process on a device error: the
// device is created with its own uncaptured-error and device-lost handlers.
//
// A request looks like this (the words kernel of backend.cpp is the complete example):
//
//     gpu::prepare();                    // with the interpreter lock held
//     gil::Released unlocked;
//     const gpu::Ctx& c = gpu::ctx();    // throws GpuError with the stored failure text
//     ...checks against c.max_groups / c.max_storage, before the pool is locked...
//     return c.with_pool([&](gpu::Pool& pool) {
//         const std::uint64_t stray = c.stray_errors();
//         if (!pool.words || pool.words->cap < n) { pool.words.reset(); pool.words = ...; }
//         c.write(buffer, 0, bytes.data(), bytes.size());
//         gpu::ErrorScope scope(c);      // captures validation errors of what follows
//         gpu::Encoder enc(c);
//         enc.pass(gpu::Kernel::words, bind_group, groups);
//         enc.copy(out, 0, back, 0, size);
//         enc.submit();
//         auto bytes = c.read(back, size);   // throws GpuError with the read-back text, or
//                                            // gil::Interrupted when Ctrl-C came meanwhile
//         if (auto err = scope.pop()) throw GpuError(msg("words dispatch: {}", *err));
//         c.check_stray(stray);          // a device error outside the scope fails the request
//         return ...;
//     });
//
// A request that holds the pool takes the interpreter lock back for a moment to look for a raised
// signal while it waits for the device (Ctrl-C ends it there, with the pool whole); so a caller
// that finds the pool busy waits for it with the interpreter lock released, gpu_empty included.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gil.hpp"
#include "std.hpp"

// Opaque WebGPU handles; the definitions live in the implementation's webgpu.h.
struct WGPUBufferImpl;
struct WGPUBindGroupImpl;
struct WGPUQuerySetImpl;
struct WGPUComputePipelineImpl;
struct WGPUCommandEncoderImpl;
struct WGPUDeviceImpl;
struct WGPUQueueImpl;

namespace gpu {

// WebGPU buffer usage flags.
inline constexpr std::uint64_t MAP_READ = 0x0001;
inline constexpr std::uint64_t COPY_SRC = 0x0004;
inline constexpr std::uint64_t COPY_DST = 0x0008;
inline constexpr std::uint64_t STORAGE = 0x0080;
inline constexpr std::uint64_t QUERY_RESOLVE = 0x0200;

// The five kernels, in the order the context compiles them. Each is src/kernels/<name>.wgsl
// compiled with src/kernels/prelude.wgsl and one line feed ahead of it, entry point "main",
// bindings in group 0.
enum class Kernel { words, walk, symbols, store, stats };
inline constexpr int KERNELS = 5;
const char* kernel_name(Kernel k);

class Ctx;

// A WebGPU buffer, released with its owner.
class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&& o) noexcept;
    Buffer& operator=(Buffer&& o) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();
    std::uint64_t size() const { return size_; }
    WGPUBufferImpl* handle() const { return h_; }

private:
    friend class Ctx;
    WGPUBufferImpl* h_ = nullptr;
    std::uint64_t size_ = 0;
};

// A bind group of one pipeline's layout 0.
class BindGroup {
public:
    BindGroup() = default;
    BindGroup(BindGroup&& o) noexcept;
    BindGroup& operator=(BindGroup&& o) noexcept;
    BindGroup(const BindGroup&) = delete;
    BindGroup& operator=(const BindGroup&) = delete;
    ~BindGroup();
    WGPUBindGroupImpl* handle() const { return h_; }

private:
    friend class Ctx;
    WGPUBindGroupImpl* h_ = nullptr;
};

// A set of timestamp queries.
class QuerySet {
public:
    QuerySet() = default;
    QuerySet(QuerySet&& o) noexcept;
    QuerySet& operator=(QuerySet&& o) noexcept;
    QuerySet(const QuerySet&) = delete;
    QuerySet& operator=(const QuerySet&) = delete;
    ~QuerySet();
    WGPUQuerySetImpl* handle() const { return h_; }

private:
    friend class Ctx;
    WGPUQuerySetImpl* h_ = nullptr;
};

// The buffer set of the words kernel: "words.cfg" (64 bytes, the kernel's WordCfg),
// "words.out" and "words.back" (max(16 cap, 8) bytes each), the bind group over cfg and out,
// and the capacity in 16-byte blocks.
struct Draw {
    Buffer cfg, out, back;
    BindGroup bind;
    std::uint64_t cap = 0;
    // Builds the set; a device error while building it throws GpuError, so no partly built set
    // ever reaches a pool slot.
    static std::unique_ptr<Draw> make(const Ctx& c, std::uint64_t cap);
};

// Base of the cached sets that other requests keep in the pool (the symbol map's Grid).
struct Cached {
    virtual ~Cached() = default;
};

// The pool's four slots, each empty or holding one cached set.
struct Pool {
    std::unique_ptr<Draw> words;   // gpu_words: grows to the largest request
    std::unique_ptr<Draw> empty;   // gpu_empty: built once with cap 1
    std::unique_ptr<Cached> fused; // gpu_symbols
    std::unique_ptr<Cached> split; // split_symbols
};

// Where a compute pass writes its begin and end timestamps.
struct Stamps {
    const QuerySet* set;
    std::uint32_t begin;
    std::uint32_t end;
};

// Pushes an error scope on the context's device; pop() answers the first error captured since
// (nullopt when there was none). A scope not popped explicitly is popped, and its content
// discarded, by the destructor. With `memory`, out-of-memory errors are captured as well as
// validation errors (two scopes, popped together).
class ErrorScope {
public:
    explicit ErrorScope(const Ctx& c, bool memory = false);
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;
    ~ErrorScope();
    std::optional<std::string> pop();

private:
    const Ctx& c_;
    bool memory_;
    bool open_ = true;
};

// One command encoder, without label. submit() finishes and submits it; an encoder destroyed
// without submit() is discarded and nothing it recorded runs.
class Encoder {
public:
    explicit Encoder(const Ctx& c);
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder();
    // One compute pass: set the kernel's pipeline and `group` at group 0, dispatch
    // (groups, 1, 1), end. `label` may be null; with `stamps` the pass writes its beginning and
    // end timestamps. The caller checks `groups` against Ctx::max_groups beforehand.
    void pass(Kernel k, const BindGroup& group, std::uint32_t groups, const char* label = nullptr,
              const Stamps* stamps = nullptr);
    void copy(const Buffer& src, std::uint64_t src_offset, const Buffer& dst,
              std::uint64_t dst_offset, std::uint64_t size);
    void resolve(const QuerySet& set, std::uint32_t first, std::uint32_t count, const Buffer& dst,
                 std::uint64_t offset);
    void submit();

private:
    const Ctx& c_;
    WGPUCommandEncoderImpl* h_ = nullptr;
};

struct Device;  // the device, queue, pipelines and handlers; defined in gpu.cpp

// The context: created once per process by ctx(), never released.
class Ctx {
public:
    std::string device_name;        // "{adapter name} ({graphics API})"
    float period = 0.0f;            // nanoseconds per timestamp tick
    bool stamps = false;            // the device has the timestamp-query feature
    std::uint64_t max_storage = 0;  // maxStorageBufferBindingSize
    std::uint32_t max_groups = 0;   // maxComputeWorkgroupsPerDimension

    // Creation of labelled buffers (none mapped at creation) and timestamp query sets.
    Buffer buffer(const char* label, std::uint64_t size, std::uint64_t usage) const;
    QuerySet timestamps(const char* label, std::uint32_t count) const;
    // The bind group of the kernel's layout 0 with buffer i, whole, at binding i (2 to 4 buffers).
    BindGroup bind(Kernel k, std::initializer_list<const Buffer*> buffers) const;
    // A queue write of `size` bytes at `offset`.
    void write(const Buffer& b, std::uint64_t offset, const void* data, std::size_t size) const;
    // Maps bytes [0, n) of a MAP_READ buffer after all submitted work has finished, copies them
    // out and unmaps. Throws GpuError with "device poll: {}", "map callback lost: {}",
    // "buffer map failed" or "mapped range: {}". Waits without time-out; with `watch`, looks for
    // a raised signal until the work has finished (gil::Interrupted then, before anything is
    // mapped; the work left in the queue finishes before that of any later request).
    std::vector<std::uint8_t> read(const Buffer& b, std::uint64_t n, bool watch = true) const;

    // Device errors raised outside any error scope (a queue write, a buffer or bind group made
    // outside a scope) reach only the device's own handler, which counts them. A request notes
    // stray_errors() when it starts and calls check_stray(mark) once its results are in: when the
    // count has grown, it throws GpuError "device error: {}" with the latest report.
    std::uint64_t stray_errors() const;
    void check_stray(std::uint64_t mark) const;

    // Runs body(Pool&) holding the pool's mutex, which serialises every GPU request of the
    // process; a busy pool is waited for with the interpreter lock released. A GpuError, and
    // gil::Interrupted (thrown only while the device works, between a submission and its
    // read-back), leave the pool as it is; any other exception (our own fault) marks the pool
    // broken, and from then on every lock empties all slots first, so each request rebuilds its
    // buffers. The lock is released before the exception leaves. A signal handler that calls a
    // GPU function while this thread's request holds the pool gets a GpuError.
    template <class F>
    decltype(auto) with_pool(F&& body) const {
        if (pool_held()) throw GpuError(POOL_HELD_MSG);
        std::unique_lock<std::mutex> lock(pool_mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            gil::Released unlocked;
            lock.lock();
        }
        const Holding holding;
        // An interrupted request leaves its work in the queue; it finishes here, with the
        // interpreter lock released, so that no later request (gpu_empty, which holds the lock
        // throughout, included) waits for it holding the lock or counts it in its own time.
        if (unfinished_) drain();
        if (broken_) {
            pool_.fused.reset();
            pool_.split.reset();
            pool_.words.reset();
            pool_.empty.reset();
        }
        try {
            return body(pool_);
        } catch (GpuError&) {
            throw;
        } catch (gil::Interrupted&) {
            unfinished_ = true;
            throw;
        } catch (...) {
            broken_ = true;
            throw;
        }
    }

    Device& dev() const { return *dev_; }

    Ctx();
    ~Ctx();
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;

private:
    friend struct CtxMaker;
    static constexpr const char* POOL_HELD_MSG =
        "a signal handler called a GPU function while this thread's GPU request holds the pool";
    // Whether this thread holds the pool, set for the scope of a Holding.
    static bool& pool_held();
    struct Holding {
        Holding() { pool_held() = true; }
        ~Holding() { pool_held() = false; }
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;
    };
    std::unique_ptr<Device> dev_;
    mutable std::mutex pool_mutex_;
    mutable Pool pool_;
    mutable bool broken_ = false;
    mutable bool unfinished_ = false;  // an interrupted request's work may still be queued
    // Waits, with the interpreter lock released and looking for signals, until the device has
    // finished all submitted work; then clears unfinished_.
    void drain() const;
};

// True in a process forked from one that had already asked for the GPU path: there every entry
// below refuses (ctx() throws GpuError saying so, failure() says it, default_adapter() finds
// none) without touching the inherited state, which no thread serves after fork(). Otherwise it
// claims the GPU path for this process. Cheap: a process id read.
bool inherited();

// The context, created on first use (once per process; concurrent first callers wait for the one
// that creates it). A creation failure ("no webgpu adapter: {}", "no webgpu device: {}",
// "{}.wgsl: {}") is kept and final: this and every later call throw GpuError with that text.
// Needs no interpreter lock; call prepare() first, with the lock held.
const Ctx& ctx();

// The context's failure text, or nullopt when the context works. Creates it on first use.
std::optional<std::string> failure();

// Resolves, once, where the WebGPU library is installed. Must be called with the interpreter lock
// held, before a GPU function releases it: the locator that the binding layer installs asks the
// interpreter for the `wgpu` package's location. Cheap after the first call.
void prepare();
// The locator returns the directory of the `wgpu` package (where its __init__.py lives), or ""
// when the package is not installed; the library is <dir>/resources/libwgpu_native-release.so.
using Locator = std::string (*)();
void install_locator(Locator f);

// The adapter that answers a request with default options (no power preference): its name and
// the name of its graphics API. nullopt when none answers (or the library cannot be loaded).
// Opens no device.
struct AdapterInfo {
    std::string name;
    std::string api;
};
std::optional<AdapterInfo> default_adapter();

// Read-back conversions: consecutive little-endian groups of 4 (8) bytes; trailing bytes are
// ignored.
std::vector<float> as_f32(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint64_t> as_u64(const std::vector<std::uint8_t>& bytes);

// Milliseconds from t0 to t1 (whole seconds plus the remaining nanoseconds / 1e9, times 1000);
// 0 when t1 precedes t0.
double elapsed_ms(std::chrono::steady_clock::time_point t0,
                  std::chrono::steady_clock::time_point t1);

// The embedded WGSL text of the prelude and of a kernel (the build refuses to go on without any
// of them).
const std::string& prelude_source();
const std::string& kernel_source(Kernel k);

}  // namespace gpu
