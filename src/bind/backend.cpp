// The backend module's Python surface.
#include "../backend.hpp"
#include "../gpu.hpp"
#include "core.hpp"

namespace {
namespace doc {
constexpr const char* backend_info =
    "The resolved compute backend as `(name, precision, device)`, e.g.\n"
    "`(\"gpu\", \"f32\", \"Apple M3 Pro (Metal)\")`. Resolved once per process: \"gpu\" when a\n"
    "WebGPU adapter answers, else \"cpu\" with the worker pool's thread count.";
constexpr const char* supports =
    "Whether the resolved backend carries `precision` (\"f32\" or \"f64\") natively. Signal\n"
    "processing asks for \"f32\"; covariance and key-rate code asks for \"f64\" and lands on the\n"
    "CPU.";
constexpr const char* gpu_ready =
    "Adapter answered, device opened, kernels compiled. `False` is ordinary.";
constexpr const char* gpu_probe =
    "The GPU adapter and its timestamp resolution, or why there is no GPU compute path. It plays\n"
    "no part in choosing where work runs.";
constexpr const char* gpu_empty =
    "Wall-clock milliseconds for one empty dispatch and its readback.";
constexpr const char* cpu_words =
    "`n` raw Threefry-4x32-20 blocks from the CPU reference, from counter `base`.";
constexpr const char* gpu_words =
    "The same blocks out of the WGSL kernel; bit-identical to `cpu_words`.";
}  // namespace doc

// Where the `wgpu` package is installed, asked of the interpreter (with its lock held) the first
// time a GPU function runs: importlib.util.find_spec locates the package without importing it.
// "" when it is not installed or cannot be located.
std::string locate_wgpu() {
    bind::Ref util(PyImport_ImportModule("importlib.util"));
    if (!util) {
        PyErr_Clear();
        return "";
    }
    bind::Ref spec(PyObject_CallMethod(util.get(), "find_spec", "s", "wgpu"));
    if (!spec || spec.get() == Py_None) {
        PyErr_Clear();
        return "";
    }
    bind::Ref origin(PyObject_GetAttrString(spec.get(), "origin"));
    if (!origin || !PyUnicode_Check(origin.get())) {
        PyErr_Clear();
        return "";
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(origin.get(), &n);
    if (!s) {
        PyErr_Clear();
        return "";
    }
    const std::string path(s, static_cast<std::size_t>(n));  // .../wgpu/__init__.py
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Installed at load; it runs only when a GPU function first asks.
const bool locator_installed = (gpu::install_locator(&locate_wgpu), true);

// gpu_words releases the interpreter lock itself, after the library is located.
const bind::Function functions[] = {
    bind::fn<backend::backend_info>("backend_info()", doc::backend_info),
    bind::fn<backend::supports>("supports(precision)", doc::supports),
    bind::fn<backend::gpu_ready>("gpu_ready()", doc::gpu_ready),
    bind::fn<backend::gpu_probe>("gpu_probe()", doc::gpu_probe),
    bind::fn<backend::gpu_empty>("gpu_empty()", doc::gpu_empty),
    bind::fn<backend::cpu_words, bind::nogil>("cpu_words(seed, stage, base, n, draw)",
                                              doc::cpu_words),
    bind::fn<backend::gpu_words>("gpu_words(seed, stage, base, n, draw)", doc::gpu_words),
};
const bind::Registrar reg{bind::table(functions)};
}  // namespace
