// backend.hpp: the compute backends (which one this process has, and its native precision), the
// raw-word reference of the random streams on the CPU and its twin on the GPU, and the probes of
// the GPU path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "array.hpp"

namespace backend {

enum class Precision { F32, F64 };  // F32 is the narrower
const char* to_string(Precision p);  // "f32", "f64"

// A compute backend. supports(p) is shared: p is carried when it is not wider than precision().
class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* name() const = 0;        // three letters
    virtual Precision precision() const = 0;     // what it computes in natively
    virtual std::string device() const = 0;      // a human-readable description
    bool supports(Precision p) const;
};

// The worker pool, 64-bit floats.
class Cpu final : public Backend {
public:
    explicit Cpu(std::uint64_t threads) : threads_(threads) {}
    const char* name() const override { return "cpu"; }
    Precision precision() const override { return Precision::F64; }
    std::string device() const override;  // "pool, {} threads"

private:
    std::uint64_t threads_;  // the pool's thread count at resolution
};

// A WebGPU adapter, 32-bit floats.
class Gpu final : public Backend {
public:
    Gpu(std::string adapter, std::string api)
        : adapter_(std::move(adapter)), api_(std::move(api)) {}
    const char* name() const override { return "gpu"; }
    Precision precision() const override { return Precision::F32; }
    std::string device() const override;  // "{adapter} ({api})"

private:
    std::string adapter_;  // the adapter's name as the implementation reports it
    std::string api_;      // its graphics API ("Metal", "Vulkan", ...)
};

// The backend of this process, resolved once on first use: Gpu when a WebGPU adapter answers a
// request with default options (no device is opened), else Cpu. Concurrent first callers wait
// for the one that resolves. Call with the interpreter lock held (the resolution may ask the
// interpreter where the WebGPU library is installed).
const Backend& resolve();

// Python supports(precision): whether the resolved backend carries "f32" or "f64" natively.
bool supports(const std::string& precision);
// Python backend_info(): (name, precision, device) of the resolved backend.
std::tuple<std::string, std::string, std::string> backend_info();

// n raw Threefry-4x32-20 blocks of Stream(seed, stage) at counters base, base + 1, ... (modulo
// 2^64) and the given draw number, four words per block in order. Sequential on the calling
// thread.
U32Array cpu_words(std::uint64_t seed, std::uint32_t stage, std::uint64_t base, std::uint64_t n,
                   std::uint32_t draw);

// The same blocks from the WGSL kernel "words", bit for bit. Called with the interpreter lock
// held; releases it for the GPU work. Failures throw GpuError.
U32Array gpu_words(std::uint64_t seed, std::uint32_t stage, std::uint64_t base, std::uint64_t n,
                   std::uint32_t draw);

// Adapter answered, device opened, kernels compiled. Never throws.
bool gpu_ready();
// The device and its timestamp facts, or the context's failure text. Never throws.
std::string gpu_probe();
// Wall-clock milliseconds of one empty dispatch and an 8-byte read-back, with the interpreter
// lock held throughout.
double gpu_empty();

}  // namespace backend
