// jacobi.cpp: the padded layout, the choice of path, and the one-element-per-instruction
// kernels of the Jacobi solvers (jacobi_avx2.cpp holds the wide ones).
#include "jacobi.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "array.hpp"
#include "env.hpp"
#include "wide.hpp"

namespace jacobi {

namespace {
// From a megabyte up, a plane is map_huge's.
constexpr std::size_t HUGE_BYTES = std::size_t{1} << 20;
}  // namespace

Plane::Plane(std::size_t count) {
    if (count == 0) return;
    if (count > SIZE_MAX / sizeof(double) / 2) throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(double);
    if (bytes >= HUGE_BYTES) {
        p_ = static_cast<double*>(map_huge(bytes));  // zero-filled by the kernel
        bytes_ = bytes;
        return;
    }
    const std::size_t align = 64;
    const std::size_t rounded = (bytes + align - 1) / align * align;
    void* const p = std::aligned_alloc(align, rounded);
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0, rounded);
    p_ = static_cast<double*>(p);
    bytes_ = bytes;
}

Plane::~Plane() {
    if (p_ == nullptr) return;
    if (bytes_ >= HUGE_BYTES)
        unmap_huge(p_, bytes_);
    else
        std::free(p_);
}

std::size_t stride(std::size_t n) { return n + ((12 - n % 8) % 8); }

namespace {

// The processor's width as the other wide kernels see it (OMBREL_SIMD=sse2 narrows it too).
bool has_avx2() { return wide::active() == wide::Level::avx2; }

void crot_rows(double* x, double* y, std::size_t n, double c, double s, double pr, double pi) {
    for (std::size_t k = 0; k < n; ++k) {
        const double x_r = x[2 * k], x_i = x[2 * k + 1];
        const double y_r = y[2 * k], y_i = y[2 * k + 1];
        const double ur = y_r * pr - y_i * pi;
        const double ui = y_r * pi + y_i * pr;
        x[2 * k] = c * x_r - s * ur;
        x[2 * k + 1] = c * x_i - s * ui;
        y[2 * k] = c * ur + s * x_r;
        y[2 * k + 1] = c * ui + s * x_i;
    }
}

void crot_cols(double* a, std::size_t ld, std::size_t n, std::size_t l, std::size_t m, double c,
               double s, double pr, double pi) {
    for (std::size_t k = 0; k < n; ++k) {
        double* const pl = a + 2 * (k * ld + l);
        double* const pm = a + 2 * (k * ld + m);
        const double x_r = pl[0], x_i = pl[1];
        const double y_r = pm[0], y_i = pm[1];
        const double ur = y_r * pr - y_i * pi;
        const double ui = y_r * pi + y_i * pr;
        pl[0] = c * x_r - s * ur;
        pl[1] = c * x_i - s * ui;
        pm[0] = c * ur + s * x_r;
        pm[1] = c * ui + s * x_i;
    }
}

void fock_pair(double* a, std::size_t ld, std::size_t d, std::size_t p, std::size_t q, double ur,
               double ui, double c, double s) {
    double* const row_p = a + 2 * p * ld;
    double* const row_q = a + 2 * q * ld;
    for (std::size_t r = 0; r < d; ++r) {
        if (r == p || r == q) continue;
        double* const ap = a + 2 * (r * ld + p);
        double* const aq = a + 2 * (r * ld + q);
        const double xr = aq[0], xi = aq[1];
        const double yr = xr * ur - xi * ui, yi = xr * ui + xi * ur;
        const double rp = ap[0], ip = ap[1];
        const double nrp = c * rp - s * yr, nip = c * ip - s * yi;
        const double nrq = s * rp + c * yr, niq = s * ip + c * yi;
        ap[0] = nrp;
        ap[1] = nip;
        aq[0] = nrq;
        aq[1] = niq;
        row_p[2 * r] = nrp;
        row_p[2 * r + 1] = -nip;
        row_q[2 * r] = nrq;
        row_q[2 * r + 1] = -niq;
    }
}

void rot_rows(double* x, double* y, std::size_t n, double c, double s) {
    for (std::size_t j = 0; j < n; ++j) {
        const double xj = x[j], yj = y[j];
        x[j] = c * xj - s * yj;
        y[j] = s * xj + c * yj;
    }
}

void rot_cols(double* a, std::size_t ld, std::size_t n, std::size_t p, std::size_t q, double c,
              double s) {
    for (std::size_t r = 0; r < n; ++r) {
        double* const row = a + r * ld;
        const double arp = row[p], arq = row[q];
        row[p] = c * arp - s * arq;
        row[q] = s * arp + c * arq;
    }
}

const Kernels NARROW{crot_rows, crot_cols, fock_pair, rot_rows, rot_cols};

// The path set_path chose, or -1 for OMBREL_JACOBI's choice.
std::atomic<int> g_forced{-1};

}  // namespace

Path path() {
    const int forced = g_forced.load(std::memory_order_relaxed);
    const int want = forced >= 0 ? forced : env::jacobi();
    if (want == static_cast<int>(Path::plain)) return Path::plain;
    if (want == static_cast<int>(Path::narrow)) return Path::narrow;
    return has_avx2() ? Path::wide : Path::narrow;
}

void set_path(std::optional<Path> p) {
    g_forced.store(p ? static_cast<int>(*p) : -1, std::memory_order_relaxed);
}

const Kernels& kernels(Path p) { return p == Path::wide && has_avx2() ? kernels_avx2() : NARROW; }

}  // namespace jacobi
