// gpu.cpp: the WebGPU context on wgpu-native, loaded at run time.
//
// The library comes with the `wgpu` Python package (wgpu/resources/). It is opened with dlopen on
// the first GPU call, never at import, so the module imports and the CPU paths run without it.
// The headers of the same package are compiled in; the library's version must match theirs in
// its major and minor numbers (the C API is not stable across them), else the GPU path reports
// the mismatch instead of calling through a different ABI.
//
// wgpu-native treats a device error outside an error scope as fatal unless the device has its own
// handler, so the device is created with an uncaptured-error handler and a device-lost handler
// that only record what happened. The device poll of a lost device is also fatal there, so the
// read-back checks the lost flag before it polls.
#include "gpu.hpp"

#include <dlfcn.h>
#if defined(__linux__)
#include <sched.h>
#endif
#include <webgpu.h>
#include <wgpu.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "forked.hpp"

#ifndef OMBREL_WGPU_VERSION
#error "OMBREL_WGPU_VERSION (wgpuGetVersion() of the library whose headers are compiled) is unset"
#endif

namespace gpu {
namespace {

// Every entry point the module calls, resolved with dlsym.
#define OMBREL_WGPU_FUNCTIONS(X)                                                               \
    X(wgpuGetVersion)                                                                          \
    X(wgpuCreateInstance) X(wgpuInstanceRelease) X(wgpuInstanceProcessEvents)                  \
    X(wgpuInstanceRequestAdapter) X(wgpuAdapterGetInfo) X(wgpuAdapterInfoFreeMembers)          \
    X(wgpuAdapterGetLimits) X(wgpuAdapterHasFeature) X(wgpuAdapterRequestDevice)               \
    X(wgpuAdapterRelease) X(wgpuDeviceGetQueue) X(wgpuDeviceGetLimits) X(wgpuDeviceRelease)    \
    X(wgpuDevicePushErrorScope) X(wgpuDevicePopErrorScope) X(wgpuDevicePoll)                   \
    X(wgpuDeviceCreateShaderModule) X(wgpuShaderModuleRelease)                                 \
    X(wgpuDeviceCreateComputePipeline) X(wgpuComputePipelineRelease)                           \
    X(wgpuComputePipelineGetBindGroupLayout) X(wgpuBindGroupLayoutRelease)                     \
    X(wgpuDeviceCreateBindGroup) X(wgpuBindGroupRelease) X(wgpuDeviceCreateBuffer)             \
    X(wgpuBufferRelease) X(wgpuBufferMapAsync) X(wgpuBufferGetConstMappedRange)                \
    X(wgpuBufferUnmap) X(wgpuDeviceCreateQuerySet) X(wgpuQuerySetRelease)                      \
    X(wgpuQueueWriteBuffer) X(wgpuQueueSubmit) X(wgpuQueueGetTimestampPeriod)                  \
    X(wgpuQueueRelease) X(wgpuDeviceCreateCommandEncoder) X(wgpuCommandEncoderRelease)         \
    X(wgpuCommandEncoderBeginComputePass) X(wgpuCommandEncoderCopyBufferToBuffer)              \
    X(wgpuCommandEncoderResolveQuerySet) X(wgpuCommandEncoderFinish)                           \
    X(wgpuCommandBufferRelease) X(wgpuComputePassEncoderSetPipeline)                           \
    X(wgpuComputePassEncoderSetBindGroup) X(wgpuComputePassEncoderDispatchWorkgroups)          \
    X(wgpuComputePassEncoderEnd) X(wgpuComputePassEncoderRelease)

struct Api {
#define OMBREL_DECLARE(f) decltype(&::f) f = nullptr;
    OMBREL_WGPU_FUNCTIONS(OMBREL_DECLARE)
#undef OMBREL_DECLARE
};

#if defined(__APPLE__)
constexpr const char* LIBRARY_FILE = "libwgpu_native-release.dylib";
#else
constexpr const char* LIBRARY_FILE = "libwgpu_native-release.so";
#endif

// ---- where the library is ------------------------------------------------------------------
struct Location {
    std::mutex m;
    Locator locator = nullptr;
    bool asked = false;  // the locator has answered
    std::string dir;     // its answer: the package directory, or "" when not installed
};
Location& location() {
    static Location* l = new Location;  // never destroyed: read by late callers at exit
    return *l;
}

// site-packages/wgpu for a module at site-packages/ombrel/_core*.so.
std::string package_dir_beside_module() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&package_dir_beside_module), &info) || !info.dli_fname)
        return "";
    std::string p = info.dli_fname;
    for (int up = 0; up < 2; ++up) {
        const auto slash = p.find_last_of('/');
        if (slash == std::string::npos) return "";
        p.erase(slash);
    }
    return p + "/wgpu";
}

// ---- the loaded library ------------------------------------------------------------------------
struct Library {
    const Api* api = nullptr;
    std::string failure;  // why api is null
};

std::string version_text(std::uint32_t v) {
    return msg("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

Library load() {
    Library lib;
    std::string dir;
    {
        Location& l = location();
        std::lock_guard<std::mutex> lock(l.m);
        // Without the locator's answer (no interpreter, or a caller that skipped prepare()),
        // the package is looked for beside this module's own package.
        dir = l.asked ? l.dir : package_dir_beside_module();
        if (l.asked && dir.empty()) {
            lib.failure = "the wgpu package is not installed";
            return lib;
        }
    }
    if (dir.empty()) {
        lib.failure = "the wgpu package was not found";
        return lib;
    }
    const std::string path = dir + "/resources/" + LIBRARY_FILE;
    // Never closed: the context and its callbacks live as long as the process.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        // dlerror's text names the file.
        lib.failure = msg("cannot load the WebGPU library: {}", e ? e : path);
        return lib;
    }
    auto* api = new Api;  // never freed, like the library
#define OMBREL_RESOLVE(f)                                                      \
    api->f = reinterpret_cast<decltype(api->f)>(dlsym(h, #f));                 \
    if (!api->f) {                                                             \
        lib.failure = msg("{} does not export {}", path, #f);                  \
        return lib;                                                            \
    }
    OMBREL_WGPU_FUNCTIONS(OMBREL_RESOLVE)
#undef OMBREL_RESOLVE
    const std::uint32_t found = api->wgpuGetVersion();
    const std::uint32_t built = OMBREL_WGPU_VERSION;
    if ((found >> 16) != (built >> 16)) {
        lib.failure = msg("{} is wgpu-native {}, but this module was built for {}", path,
                          version_text(found), version_text(built));
        return lib;
    }
    lib.api = api;
    return lib;
}

const Library& library() {
    static const Library lib = load();
    return lib;
}

const Api& api() {
    const Api* a = library().api;
    if (!a) fatal("WebGPU handle used without the library");
    return *a;
}

// ---- address space for the drivers' start -----------------------------------------------------
// Starting the drivers (adapter, device, kernels) maps address space for their threads, a glibc
// heap arena (64 MiB, reserved rather than used) and a stack each, besides their libraries, and
// keeps it mapped for the life of the process, whether the start succeeds or not. On Mesa's
// software adapters, which start a thread per usable CPU, a full start mapped 0.6 GiB on 1 CPU,
// 1.7 GiB on 4 and 2.9 GiB on 8 (1.5 GiB on 8 through OpenGL); an address-space limit (RLIMIT_AS)
// that runs out part-way makes them end the process (wgpu-native aborts on the Vulkan driver's
// ERROR_OUT_OF_HOST_MEMORY, Mesa's OpenGL driver takes a segmentation fault) instead of failing.
// So the start is not attempted where the limit leaves less than START_BASE + START_PER_CPU per
// usable CPU over what the process has mapped; a full start fitted under that on 1, 2, 4 and 8
// CPUs, on both APIs.
constexpr std::uint64_t START_BASE = std::uint64_t{512} << 20;
constexpr std::uint64_t START_PER_CPU = std::uint64_t{384} << 20;

std::uint64_t usable_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::uint64_t>(CPU_COUNT(&set));
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// Why the drivers must not start under the address-space limit now in force, or nullopt.
std::optional<std::string> address_space_refusal() {
    const MemoryLimits m = memory_limits();
    if (m.as_limit == 0) return std::nullopt;
    const std::uint64_t cpus = usable_cpus();
    const std::uint64_t need = START_BASE + START_PER_CPU * cpus;
    const std::uint64_t left = m.as_limit > m.as_used ? m.as_limit - m.as_used : 0;
    if (left >= need) return std::nullopt;
    return msg("not looked for: the {}-byte address-space limit (RLIMIT_AS) leaves {} bytes, and "
               "the drivers may map {} as they start on {} CPUs; out of address space, they end "
               "the process instead of failing",
               m.as_limit, left, need, cpus);
}

// Decided once, before the process's first WebGPU instance, for the adapter query and the context
// together: the need above is that of the whole start, so a second look would count what the
// adapter query has mapped already against it.
const std::optional<std::string>& start_refusal() {
    static const std::optional<std::string> refusal = address_space_refusal();
    return refusal;
}

// ---- small helpers -----------------------------------------------------------------------------
WGPUStringView view(const char* s) { return WGPUStringView{s, s ? WGPU_STRLEN : 0}; }
WGPUStringView view(const std::string& s) { return WGPUStringView{s.data(), s.size()}; }
std::string text(WGPUStringView v) {
    if (!v.data) return "";
    if (v.length == WGPU_STRLEN) return std::string(v.data);
    return std::string(v.data, v.length);
}
// The implementation's reports end in line feeds; keep the text, not the trailing blank.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

// The graphics API as the implementation's debug name of its backend ("Metal", "Vulkan", ...).
const char* api_name(WGPUBackendType b) {
    switch (b) {
        case WGPUBackendType_Null: return "Noop";
        case WGPUBackendType_WebGPU: return "BrowserWebGpu";
        case WGPUBackendType_D3D11: return "Dx11";
        case WGPUBackendType_D3D12: return "Dx12";
        case WGPUBackendType_Metal: return "Metal";
        case WGPUBackendType_Vulkan: return "Vulkan";
        case WGPUBackendType_OpenGL:
        case WGPUBackendType_OpenGLES: return "Gl";
        default: return "Unknown";
    }
}

// A one-value channel between a callback (any thread) and a waiting thread. Shared, so that a
// callback that answers after its waiter has gone writes into a live object nobody reads.
template <class T>
struct Channel {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    void send(T v) {
        std::lock_guard<std::mutex> lock(m);
        if (!value) value = std::move(v);
        cv.notify_all();
    }
    bool has() {
        std::lock_guard<std::mutex> lock(m);
        return value.has_value();
    }
    T take() {
        std::lock_guard<std::mutex> lock(m);
        return std::move(*value);
    }
    void wait_briefly() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return value.has_value(); });
    }
};
template <class T>
using Sender = std::shared_ptr<Channel<T>>;
// The callback's userdata: a heap copy of the shared pointer, freed by the callback.
template <class T>
void* hold(const Sender<T>& s) {
    return new Sender<T>(s);
}
template <class T>
void deliver(void* userdata, T v) {
    std::unique_ptr<Sender<T>> s(static_cast<Sender<T>*>(userdata));
    (*s)->send(std::move(v));
}

// Waits for an instance-level answer (adapter or device request). wgpu-native answers these
// inside the request; processing events covers an implementation that answers later.
template <class T>
T await_instance(WGPUInstance instance, const Sender<T>& ch) {
    while (!ch->has()) {
        api().wgpuInstanceProcessEvents(instance);
        ch->wait_briefly();
    }
    return ch->take();
}

struct AdapterAnswer {
    bool ok = false;
    WGPUAdapter adapter = nullptr;
    std::string message;
};
void on_adapter(WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView message,
                void* u1, void*) {
    AdapterAnswer a;
    a.ok = status == WGPURequestAdapterStatus_Success && adapter != nullptr;
    a.adapter = adapter;
    a.message = trimmed(text(message));
    deliver(u1, std::move(a));
}

struct DeviceAnswer {
    bool ok = false;
    WGPUDevice device = nullptr;
    std::string message;
};
void on_device(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message,
               void* u1, void*) {
    DeviceAnswer a;
    a.ok = status == WGPURequestDeviceStatus_Success && device != nullptr;
    a.device = device;
    a.message = trimmed(text(message));
    deliver(u1, std::move(a));
}

// ---- the display probe of Mesa's device-selection layer -----------------------------------------
// Mesa's Vulkan device-selection layer, an implicit layer loaded into every Vulkan instance, looks
// for a Wayland compositor whenever it orders the physical devices of an instance that enabled
// VK_KHR_wayland_surface, and wgpu enables that extension wherever the driver offers it. In a
// headless process libwayland-client then logs "error: XDG_RUNTIME_DIR is invalid or not set in
// the environment." to stderr, twice per adapter request. Compute needs no display, and the
// probe cannot be switched off from here (the layer's off switch is an environment variable read
// by the Vulkan loader), so its log is kept quiet instead: libwayland-client's client-side log
// handler is replaced, only where this module's own instance loaded that library (so nobody else
// in the process logs through it), by one that prints exactly as the default handler does
// (vfprintf to stderr) except on a thread inside an adapter request of this module.
thread_local bool in_adapter_request = false;

struct QuietProbe {
    QuietProbe() { in_adapter_request = true; }
    ~QuietProbe() { in_adapter_request = false; }
    QuietProbe(const QuietProbe&) = delete;
    QuietProbe& operator=(const QuietProbe&) = delete;
};

void wayland_log(const char* fmt, va_list args) {
    if (!in_adapter_request) std::vfprintf(stderr, fmt, args);
}

constexpr const char* kWaylandClient = "libwayland-client.so.0";

struct WaylandLog {
    std::mutex m;
    enum class State { unseen, foreign, quiet } state = State::unseen;
};
WaylandLog& wayland_log_state() {
    static WaylandLog s;
    return s;
}

bool wayland_loaded() {
    void* h = dlopen(kWaylandClient, RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// A WebGPU instance with default options. Before the first one, a libwayland-client already in
// the process belongs to someone else and is left alone; one that the instance brought in (with
// the device-selection layer) gets the handler above and is kept loaded, so that the handler
// stays in place for the later instances of this process.
WGPUInstance new_instance() {
    WaylandLog& w = wayland_log_state();
    std::lock_guard<std::mutex> lock(w.m);
    if (w.state == WaylandLog::State::unseen && wayland_loaded())
        w.state = WaylandLog::State::foreign;
    WGPUInstance instance = api().wgpuCreateInstance(nullptr);
    if (w.state == WaylandLog::State::unseen) {
        if (void* h = dlopen(kWaylandClient, RTLD_LAZY | RTLD_NOLOAD)) {
            using SetHandler = void (*)(void (*)(const char*, va_list));
            auto set = reinterpret_cast<SetHandler>(dlsym(h, "wl_log_set_handler_client"));
            if (set) {
                set(wayland_log);
                w.state = WaylandLog::State::quiet;  // the handle is kept: never unloaded
            } else {
                dlclose(h);
                w.state = WaylandLog::State::foreign;
            }
        }
    }
    return instance;
}

AdapterAnswer request_adapter(WGPUInstance instance, WGPUPowerPreference preference) {
    WGPURequestAdapterOptions options = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
    options.powerPreference = preference;
    options.forceFallbackAdapter = 0;
    options.compatibleSurface = nullptr;
    auto ch = std::make_shared<Channel<AdapterAnswer>>();
    WGPURequestAdapterCallbackInfo cb = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
    cb.mode = WGPUCallbackMode_AllowSpontaneous;
    cb.callback = on_adapter;
    cb.userdata1 = hold(ch);
    AdapterAnswer a;
    {
        QuietProbe quiet;
        api().wgpuInstanceRequestAdapter(instance, &options, cb);
        a = await_instance(instance, ch);
    }
    if (!a.ok && a.adapter) {
        api().wgpuAdapterRelease(a.adapter);
        a.adapter = nullptr;
    }
    if (!a.ok && a.message.empty()) a.message = "the request failed without a reason";
    return a;
}

AdapterInfo adapter_info(WGPUAdapter adapter) {
    WGPUAdapterInfo info = WGPU_ADAPTER_INFO_INIT;
    AdapterInfo out;
    if (api().wgpuAdapterGetInfo(adapter, &info) == WGPUStatus_Success) {
        out.name = text(info.device);
        out.api = api_name(info.backendType);
        api().wgpuAdapterInfoFreeMembers(info);
    } else {
        out.name = "unknown adapter";
        out.api = "Unknown";
    }
    return out;
}

}  // namespace

// ---- the device --------------------------------------------------------------------------------
struct Device {
    WGPUDevice device = nullptr;
    WGPUQueue queue = nullptr;
    WGPUComputePipeline pipelines[KERNELS] = {};
    // What the device's own handlers recorded.
    std::mutex events;
    bool lost = false;
    std::string lost_reason;
    std::uint64_t uncaptured = 0;
    std::string last_uncaptured;

    std::optional<std::string> lost_text() {
        std::lock_guard<std::mutex> lock(events);
        if (!lost) return std::nullopt;
        return lost_reason;
    }
    // Polls without waiting unless the device is lost (polling a lost device is fatal there).
    void poll(bool wait) {
        if (lost_text()) return;
        api().wgpuDevicePoll(device, wait ? 1 : 0, nullptr);
    }
};

namespace {
void on_lost(WGPUDevice const*, WGPUDeviceLostReason reason, WGPUStringView message, void* u1,
             void*) {
    auto* d = static_cast<Device*>(u1);
    std::lock_guard<std::mutex> lock(d->events);
    d->lost = true;
    d->lost_reason = msg("device lost ({}): {}", static_cast<int>(reason), trimmed(text(message)));
}
void on_uncaptured(WGPUDevice const*, WGPUErrorType, WGPUStringView message, void* u1, void*) {
    auto* d = static_cast<Device*>(u1);
    std::lock_guard<std::mutex> lock(d->events);
    ++d->uncaptured;
    d->last_uncaptured = trimmed(text(message));
}

struct ScopeAnswer {
    bool error = false;
    std::string message;
};
void on_scope(WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void* u1,
              void*) {
    ScopeAnswer a;
    if (status != WGPUPopErrorScopeStatus_Success) {
        a.error = true;
        a.message = msg("error scope not popped: {}", trimmed(text(message)));
    } else if (type != WGPUErrorType_NoError) {
        a.error = true;
        a.message = trimmed(text(message));
    }
    deliver(u1, std::move(a));
}

// Pops the device's innermost error scope and waits for its answer.
std::optional<std::string> pop_scope(Device& d) {
    auto ch = std::make_shared<Channel<ScopeAnswer>>();
    WGPUPopErrorScopeCallbackInfo cb = WGPU_POP_ERROR_SCOPE_CALLBACK_INFO_INIT;
    cb.mode = WGPUCallbackMode_AllowSpontaneous;
    cb.callback = on_scope;
    cb.userdata1 = hold(ch);
    api().wgpuDevicePopErrorScope(d.device, cb);
    while (!ch->has()) {
        if (auto lost = d.lost_text()) return *lost;
        d.poll(false);
        ch->wait_briefly();
    }
    ScopeAnswer a = ch->take();
    if (!a.error) return std::nullopt;
    return a.message;
}

// Compiles one kernel: the prelude, one line feed, the kernel's text. The failure text is
// "{name}.wgsl: {the implementation's report}".
std::optional<std::string> compile(Device& d, Kernel k, WGPUComputePipeline& out) {
    const Api& a = api();
    const char* name = kernel_name(k);
    const std::string full = prelude_source() + "\n" + kernel_source(k);
    a.wgpuDevicePushErrorScope(d.device, WGPUErrorFilter_Validation);
    WGPUShaderSourceWGSL wgsl = WGPU_SHADER_SOURCE_WGSL_INIT;
    wgsl.code = view(full);
    WGPUShaderModuleDescriptor md = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
    md.nextInChain = &wgsl.chain;
    md.label = view(name);
    WGPUShaderModule module = a.wgpuDeviceCreateShaderModule(d.device, &md);
    WGPUComputePipelineDescriptor pd = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
    pd.label = view(name);
    pd.layout = nullptr;  // derived from the kernel's bindings
    pd.compute.module = module;
    pd.compute.entryPoint = view("main");
    WGPUComputePipeline p = module ? a.wgpuDeviceCreateComputePipeline(d.device, &pd) : nullptr;
    if (module) a.wgpuShaderModuleRelease(module);
    std::optional<std::string> err = pop_scope(d);
    if (!err && !p) err = "no pipeline was created";
    if (err) {
        if (p) a.wgpuComputePipelineRelease(p);
        return msg("{}.wgsl: {}", name, *err);
    }
    out = p;
    return std::nullopt;
}

// The context's cell: set once, to a context or to a failure text; never freed.
struct Cell {
    std::mutex m;
    bool set = false;
    Ctx* ctx = nullptr;
    std::string failure;
};
Cell& cell() {
    static Cell* c = new Cell;
    return *c;
}

}  // namespace

const char* kernel_name(Kernel k) {
    switch (k) {
        case Kernel::words: return "words";
        case Kernel::walk: return "walk";
        case Kernel::symbols: return "symbols";
        case Kernel::store: return "store";
        case Kernel::stats: return "stats";
    }
    return "unknown";
}

// ---- embedded kernel sources -----------------------------------------------------------------
namespace {
struct Embedded {
    const char* name;
    const char* text;
};
const Embedded EMBEDDED[] = {
#include "kernels.inc"
    {nullptr, nullptr}};

const std::string& embedded(const char* name) {
    static const std::vector<std::pair<std::string, std::string>> all = [] {
        std::vector<std::pair<std::string, std::string>> v;
        for (const Embedded* e = EMBEDDED; e->name; ++e) v.emplace_back(e->name, e->text);
        return v;
    }();
    static const std::string none;
    for (const auto& [n, t] : all)
        if (n == name) return t;
    return none;
}
}  // namespace

const std::string& prelude_source() { return embedded("prelude"); }
const std::string& kernel_source(Kernel k) { return embedded(kernel_name(k)); }

// ---- fork --------------------------------------------------------------------------------------
namespace {
// The process whose GPU state this is: the first to ask for the GPU path, 0 before. A child
// forked after that inherits the state (the library, the driver's instance, the device, the pool
// and its locks as the fork found them) but none of the threads that serve it, the driver's and
// ours: waiting on that device would never end. Such a child refuses the GPU path before it
// touches any of it; a child forked before the first request makes its own.
Owner g_owner;

constexpr const char* FORKED_MSG =
    "the GPU path was used by the process this one was forked from, and its device does not "
    "survive fork(): start worker processes with the \"spawn\" or \"forkserver\" method "
    "(multiprocessing.get_context(\"spawn\")), or make the first GPU call only after forking";
}  // namespace

bool inherited() { return g_owner.inherited(); }

// ---- context creation --------------------------------------------------------------------------
struct CtxMaker {
    static void attach(Ctx& c, Device* d) { c.dev_.reset(d); }
};

namespace {
// Creates the context, or returns the failure text of one of the three creation failures.
std::pair<Ctx*, std::string> create() {
    const Library& lib = library();
    if (!lib.api) return {nullptr, msg("no webgpu adapter: {}", lib.failure)};
    const Api& a = *lib.api;
    if (const auto& refusal = start_refusal())
        return {nullptr, msg("no webgpu adapter: {}", *refusal)};

    WGPUInstance instance = new_instance();
    if (!instance) return {nullptr, "no webgpu adapter: no WebGPU instance could be created"};
    AdapterAnswer ans = request_adapter(instance, WGPUPowerPreference_HighPerformance);
    if (!ans.ok) {
        a.wgpuInstanceRelease(instance);
        return {nullptr, msg("no webgpu adapter: {}", ans.message)};
    }
    WGPUAdapter adapter = ans.adapter;
    const AdapterInfo info = adapter_info(adapter);
    const bool stamps = a.wgpuAdapterHasFeature(adapter, WGPUFeatureName_TimestampQuery) != 0;
    WGPULimits limits = WGPU_LIMITS_INIT;
    if (a.wgpuAdapterGetLimits(adapter, &limits) != WGPUStatus_Success) {
        a.wgpuAdapterRelease(adapter);
        a.wgpuInstanceRelease(instance);
        return {nullptr, "no webgpu device: the adapter did not report its limits"};
    }

    // The record the device's handlers write into; it outlives the device whatever happens.
    auto* dev = new Device;
    const WGPUFeatureName features[] = {WGPUFeatureName_TimestampQuery};
    WGPUDeviceDescriptor dd = WGPU_DEVICE_DESCRIPTOR_INIT;
    dd.label = view("ombrel");
    dd.requiredFeatureCount = stamps ? 1 : 0;
    dd.requiredFeatures = stamps ? features : nullptr;
    dd.requiredLimits = &limits;
    dd.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
    dd.deviceLostCallbackInfo.callback = on_lost;
    dd.deviceLostCallbackInfo.userdata1 = dev;
    dd.uncapturedErrorCallbackInfo.callback = on_uncaptured;
    dd.uncapturedErrorCallbackInfo.userdata1 = dev;
    auto ch = std::make_shared<Channel<DeviceAnswer>>();
    WGPURequestDeviceCallbackInfo cb = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
    cb.mode = WGPUCallbackMode_AllowSpontaneous;
    cb.callback = on_device;
    cb.userdata1 = hold(ch);
    a.wgpuAdapterRequestDevice(adapter, &dd, cb);
    DeviceAnswer dans = await_instance(instance, ch);
    if (!dans.ok) {
        if (dans.device) a.wgpuDeviceRelease(dans.device);
        a.wgpuAdapterRelease(adapter);
        a.wgpuInstanceRelease(instance);
        return {nullptr, msg("no webgpu device: {}", dans.message.empty()
                                                          ? std::string("the request failed")
                                                          : dans.message)};
    }
    dev->device = dans.device;
    dev->queue = a.wgpuDeviceGetQueue(dev->device);

    // The five kernels, in order; the first that does not compile ends the creation and the
    // later ones are not compiled.
    for (int i = 0; i < KERNELS; ++i) {
        const auto k = static_cast<Kernel>(i);
        if (auto err = compile(*dev, k, dev->pipelines[i])) {
            for (auto& p : dev->pipelines)
                if (p) a.wgpuComputePipelineRelease(p), p = nullptr;
            a.wgpuQueueRelease(dev->queue);
            a.wgpuDeviceRelease(dev->device);
            a.wgpuAdapterRelease(adapter);
            a.wgpuInstanceRelease(instance);
            return {nullptr, *err};
        }
    }

    auto* c = new Ctx;
    CtxMaker::attach(*c, dev);
    c->period = a.wgpuQueueGetTimestampPeriod(dev->queue);
    c->device_name = msg("{} ({})", info.name, info.api);
    c->stamps = stamps;
    WGPULimits got = WGPU_LIMITS_INIT;
    if (a.wgpuDeviceGetLimits(dev->device, &got) != WGPUStatus_Success) got = limits;
    c->max_storage = got.maxStorageBufferBindingSize;
    c->max_groups = got.maxComputeWorkgroupsPerDimension;
    a.wgpuAdapterRelease(adapter);
    a.wgpuInstanceRelease(instance);
    return {c, ""};
}

// The cell's content, creating it first when empty. An exception out of create() (our own
// fault, not one of the creation failures) leaves the cell empty for the next caller.
const Ctx* content(std::string& failure) {
    Cell& c = cell();
    std::lock_guard<std::mutex> lock(c.m);
    if (!c.set) {
        auto [ctx, why] = create();
        c.ctx = ctx;
        c.failure = std::move(why);
        c.set = true;
    }
    failure = c.failure;
    return c.ctx;
}
}  // namespace

const Ctx& ctx() {
    if (inherited()) throw GpuError(FORKED_MSG);
    std::string why;
    const Ctx* c = content(why);
    if (!c) throw GpuError(why);
    return *c;
}

std::optional<std::string> failure() {
    if (inherited()) return FORKED_MSG;
    std::string why;
    if (content(why)) return std::nullopt;
    return why;
}

void install_locator(Locator f) {
    Location& l = location();
    std::lock_guard<std::mutex> lock(l.m);
    l.locator = f;
}

void prepare() {
    if (inherited()) return;
    Location& l = location();
    Locator f = nullptr;
    {
        std::lock_guard<std::mutex> lock(l.m);
        if (l.asked || !l.locator) return;
        f = l.locator;
    }
    // The locator runs Python code, which may let other threads run: it must not hold the mutex,
    // or a thread that takes the interpreter lock and then this mutex would deadlock with it.
    std::string dir = f();
    std::lock_guard<std::mutex> lock(l.m);
    if (!l.asked) {
        l.dir = std::move(dir);
        l.asked = true;
    }
}

std::optional<AdapterInfo> default_adapter() {
    if (inherited()) return std::nullopt;
    const Library& lib = library();
    if (!lib.api) return std::nullopt;
    const Api& a = *lib.api;
    if (start_refusal()) return std::nullopt;
    WGPUInstance instance = new_instance();
    if (!instance) return std::nullopt;
    AdapterAnswer ans = request_adapter(instance, WGPUPowerPreference_Undefined);
    std::optional<AdapterInfo> out;
    if (ans.ok) {
        out = adapter_info(ans.adapter);
        a.wgpuAdapterRelease(ans.adapter);
    }
    a.wgpuInstanceRelease(instance);
    return out;
}

// ---- handles -----------------------------------------------------------------------------------
Buffer::Buffer(Buffer&& o) noexcept : h_(std::exchange(o.h_, nullptr)), size_(o.size_) {}
Buffer& Buffer::operator=(Buffer&& o) noexcept {
    std::swap(h_, o.h_);
    std::swap(size_, o.size_);
    return *this;
}
Buffer::~Buffer() {
    if (h_) api().wgpuBufferRelease(h_);
}

BindGroup::BindGroup(BindGroup&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
BindGroup& BindGroup::operator=(BindGroup&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
}
BindGroup::~BindGroup() {
    if (h_) api().wgpuBindGroupRelease(h_);
}

QuerySet::QuerySet(QuerySet&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
QuerySet& QuerySet::operator=(QuerySet&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
}
QuerySet::~QuerySet() {
    if (h_) api().wgpuQuerySetRelease(h_);
}

Ctx::Ctx() = default;
Ctx::~Ctx() = default;

namespace {
WGPUComputePipeline pipeline_of(const Device& d, Kernel k) {
    WGPUComputePipeline p = d.pipelines[static_cast<int>(k)];
    if (!p) fatal(msg("pipeline {} used but never compiled", kernel_name(k)));
    return p;
}
}  // namespace

std::uint64_t Ctx::stray_errors() const {
    std::lock_guard<std::mutex> lock(dev_->events);
    return dev_->uncaptured;
}

void Ctx::check_stray(std::uint64_t mark) const {
    std::lock_guard<std::mutex> lock(dev_->events);
    if (dev_->uncaptured != mark) throw GpuError(msg("device error: {}", dev_->last_uncaptured));
}

Buffer Ctx::buffer(const char* label, std::uint64_t size, std::uint64_t usage) const {
    WGPUBufferDescriptor d = WGPU_BUFFER_DESCRIPTOR_INIT;
    d.label = view(label);
    d.usage = usage;
    d.size = size;
    d.mappedAtCreation = 0;
    Buffer b;
    b.h_ = api().wgpuDeviceCreateBuffer(dev_->device, &d);
    if (!b.h_) throw GpuError(msg("buffer {} of {} bytes was not created", label, size));
    b.size_ = size;
    return b;
}

QuerySet Ctx::timestamps(const char* label, std::uint32_t count) const {
    WGPUQuerySetDescriptor d = WGPU_QUERY_SET_DESCRIPTOR_INIT;
    d.label = view(label);
    d.type = WGPUQueryType_Timestamp;
    d.count = count;
    QuerySet q;
    q.h_ = api().wgpuDeviceCreateQuerySet(dev_->device, &d);
    if (!q.h_) throw GpuError(msg("query set {} was not created", label));
    return q;
}

BindGroup Ctx::bind(Kernel k, std::initializer_list<const Buffer*> buffers) const {
    const Api& a = api();
    WGPUBindGroupLayout layout =
        a.wgpuComputePipelineGetBindGroupLayout(pipeline_of(*dev_, k), 0);
    std::vector<WGPUBindGroupEntry> entries;
    entries.reserve(buffers.size());
    std::uint32_t i = 0;
    for (const Buffer* b : buffers) {
        WGPUBindGroupEntry e = WGPU_BIND_GROUP_ENTRY_INIT;
        e.binding = i++;
        e.buffer = b->h_;
        e.offset = 0;
        e.size = WGPU_WHOLE_SIZE;
        entries.push_back(e);
    }
    WGPUBindGroupDescriptor d = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    d.layout = layout;
    d.entryCount = entries.size();
    d.entries = entries.data();
    BindGroup g;
    g.h_ = a.wgpuDeviceCreateBindGroup(dev_->device, &d);
    if (layout) a.wgpuBindGroupLayoutRelease(layout);
    if (!g.h_) throw GpuError(msg("bind group of {} was not created", kernel_name(k)));
    return g;
}

void Ctx::write(const Buffer& b, std::uint64_t offset, const void* data, std::size_t size) const {
    api().wgpuQueueWriteBuffer(dev_->queue, b.h_, offset, data, size);
}

namespace {
void on_mapped(WGPUMapAsyncStatus status, WGPUStringView, void* u1, void*) {
    deliver(u1, status == WGPUMapAsyncStatus_Success);
}
}  // namespace

bool& Ctx::pool_held() {
    thread_local bool held = false;
    return held;
}

namespace {
// Waits until the device has finished all submitted work, looking for a raised signal meanwhile
// (gil::check throws gil::Interrupted; nothing is mapped yet, so a request stopped here leaves
// its buffers as a finished one does, and the work left in the queue finishes before that of any
// later request). The waiting poll runs on a thread of its own: on some implementations (Mesa's
// software adapter among them) even a poll told not to wait blocks until the work is done. When
// a signal stops the request, that thread goes on waiting alone and ends with the work; it
// touches only the device, which lives as long as the process, and its channel, which it shares.
void wait_idle(Device& d) {
    if (auto lost = d.lost_text()) throw GpuError(msg("device poll: {}", *lost));
    auto done = std::make_shared<Channel<bool>>();
    std::thread([device = d.device, done] {
        api().wgpuDevicePoll(device, 1, nullptr);
        done->send(true);
    }).detach();
    while (!done->has()) {
        gil::check();
        done->wait_briefly();
    }
}
}  // namespace

void Ctx::drain() const {
    gil::Released unlocked;
    wait_idle(*dev_);
    unfinished_ = false;
}

std::vector<std::uint8_t> Ctx::read(const Buffer& b, std::uint64_t n, bool watch) const {
    const Api& a = api();
    Device& d = *dev_;
    if (watch) wait_idle(d);
    auto ch = std::make_shared<Channel<bool>>();
    WGPUBufferMapCallbackInfo cb = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
    cb.mode = WGPUCallbackMode_AllowSpontaneous;
    cb.callback = on_mapped;
    cb.userdata1 = hold(ch);
    a.wgpuBufferMapAsync(b.h_, WGPUMapMode_Read, 0, static_cast<std::size_t>(n), cb);
    // Wait for all submitted work; the mapping's answer comes out of the poll.
    if (auto lost = d.lost_text()) throw GpuError(msg("device poll: {}", *lost));
    a.wgpuDevicePoll(d.device, 1, nullptr);
    // An answer not delivered by a poll that waited for everything will not come: wgpu-native
    // fires mapping callbacks from the poll. A second waiting poll covers a late delivery.
    if (!ch->has() && !d.lost_text()) a.wgpuDevicePoll(d.device, 1, nullptr);
    if (!ch->has()) {
        if (auto lost = d.lost_text()) throw GpuError(msg("device poll: {}", *lost));
        throw GpuError("map callback lost: receiving on a closed channel");
    }
    if (!ch->take()) throw GpuError("buffer map failed");
    const void* p = a.wgpuBufferGetConstMappedRange(b.h_, 0, static_cast<std::size_t>(n));
    if (!p) {
        a.wgpuBufferUnmap(b.h_);
        throw GpuError("mapped range: the mapped bytes are not accessible");
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    if (n) std::memcpy(out.data(), p, static_cast<std::size_t>(n));
    a.wgpuBufferUnmap(b.h_);
    return out;
}

// ---- error scopes and encoders -------------------------------------------------------------
ErrorScope::ErrorScope(const Ctx& c, bool memory) : c_(c), memory_(memory) {
    api().wgpuDevicePushErrorScope(c.dev().device, WGPUErrorFilter_Validation);
    if (memory_) api().wgpuDevicePushErrorScope(c.dev().device, WGPUErrorFilter_OutOfMemory);
}

std::optional<std::string> ErrorScope::pop() {
    if (!open_) return std::nullopt;
    open_ = false;
    std::optional<std::string> inner;
    if (memory_) inner = pop_scope(c_.dev());
    std::optional<std::string> outer = pop_scope(c_.dev());
    return inner ? inner : outer;
}

ErrorScope::~ErrorScope() {
    if (open_) pop();
}

Encoder::Encoder(const Ctx& c) : c_(c) {
    h_ = api().wgpuDeviceCreateCommandEncoder(c.dev().device, nullptr);
    if (!h_) throw GpuError("no command encoder was created");
}

Encoder::~Encoder() {
    if (h_) api().wgpuCommandEncoderRelease(h_);
}

void Encoder::pass(Kernel k, const BindGroup& group, std::uint32_t groups, const char* label,
                   const Stamps* stamps) {
    const Api& a = api();
    WGPUComputePipeline p = pipeline_of(c_.dev(), k);
    WGPUPassTimestampWrites tw = WGPU_PASS_TIMESTAMP_WRITES_INIT;
    WGPUComputePassDescriptor d = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
    d.label = label ? view(label) : WGPUStringView{nullptr, WGPU_STRLEN};
    if (stamps) {
        tw.querySet = stamps->set->handle();
        tw.beginningOfPassWriteIndex = stamps->begin;
        tw.endOfPassWriteIndex = stamps->end;
        d.timestampWrites = &tw;
    }
    WGPUComputePassEncoder pass = a.wgpuCommandEncoderBeginComputePass(h_, &d);
    a.wgpuComputePassEncoderSetPipeline(pass, p);
    a.wgpuComputePassEncoderSetBindGroup(pass, 0, group.handle(), 0, nullptr);
    a.wgpuComputePassEncoderDispatchWorkgroups(pass, groups, 1, 1);
    a.wgpuComputePassEncoderEnd(pass);
    a.wgpuComputePassEncoderRelease(pass);
}

void Encoder::copy(const Buffer& src, std::uint64_t src_offset, const Buffer& dst,
                   std::uint64_t dst_offset, std::uint64_t size) {
    api().wgpuCommandEncoderCopyBufferToBuffer(h_, src.handle(), src_offset, dst.handle(),
                                               dst_offset, size);
}

void Encoder::resolve(const QuerySet& set, std::uint32_t first, std::uint32_t count,
                      const Buffer& dst, std::uint64_t offset) {
    api().wgpuCommandEncoderResolveQuerySet(h_, set.handle(), first, count, dst.handle(), offset);
}

void Encoder::submit() {
    const Api& a = api();
    WGPUCommandBuffer cmd = a.wgpuCommandEncoderFinish(h_, nullptr);
    a.wgpuCommandEncoderRelease(h_);
    h_ = nullptr;
    if (!cmd) throw GpuError("the command encoder did not finish");
    a.wgpuQueueSubmit(c_.dev().queue, 1, &cmd);
    a.wgpuCommandBufferRelease(cmd);
}

// ---- the words kernel's buffer set -------------------------------------------------------------
std::unique_ptr<Draw> Draw::make(const Ctx& c, std::uint64_t cap) {
    ErrorScope scope(c, true);
    auto d = std::make_unique<Draw>();
    const std::uint64_t size = cap == 0 ? 8 : 16 * cap;
    d->cfg = c.buffer("words.cfg", 64, STORAGE | COPY_DST);
    d->out = c.buffer("words.out", size, STORAGE | COPY_SRC | COPY_DST);
    d->back = c.buffer("words.back", size, MAP_READ | COPY_DST);
    d->bind = c.bind(Kernel::words, {&d->cfg, &d->out});
    static const std::uint8_t zeros[36] = {};
    c.write(d->cfg, 0, zeros, sizeof zeros);
    d->cap = cap;
    if (auto err = scope.pop()) throw GpuError(msg("words buffers: {}", *err));
    return d;
}

// ---- conversions -------------------------------------------------------------------------------
std::vector<float> as_f32(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t* p = bytes.data() + 4 * i;
        const std::uint32_t w = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
        std::memcpy(&out[i], &w, 4);
    }
    return out;
}

std::vector<std::uint64_t> as_u64(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint64_t> out(bytes.size() / 8);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint64_t v = 0;
        for (int j = 7; j >= 0; --j) v = v << 8 | bytes[8 * i + static_cast<std::size_t>(j)];
        out[i] = v;
    }
    return out;
}

double elapsed_ms(std::chrono::steady_clock::time_point t0,
                  std::chrono::steady_clock::time_point t1) {
    if (t1 < t0) return 0.0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    const long long secs = ns / 1000000000;
    const long long rest = ns % 1000000000;
    return (static_cast<double>(secs) + static_cast<double>(rest) / 1e9) * 1000.0;
}

}  // namespace gpu
