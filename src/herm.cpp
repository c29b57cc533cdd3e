// herm.cpp: the split-plane complex matrix kernel and the barrier solver for block-diagonal
// Hermitian cone programmes.
//
// Every loop order and every grouping of a floating-point expression below is part of the
// result: eigenvalues, certificates and iteration counts are reproducible to the bit.
#include "herm.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "gil.hpp"
#include "jacobi.hpp"
#include "std.hpp"
#include "wide.hpp"

#if OMBREL_HAS_AVX2
#include <immintrin.h>
#endif

namespace herm {

namespace {

// Counts summed from user input (sizes, nnz) may exceed 64 bits.
__extension__ typedef unsigned __int128 u128;

// Tolerance of the Hermitian test, absolute and per entry; a mismatch of exactly this passes.
constexpr double HERM_TOL = 1e-9;

// The side of a square matrix of len entries; 0 where len is 0 or no square.
std::size_t square_side(std::size_t len) {
    const auto n = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(len))));
    return n * n == len ? n : 0;
}

Cx identity(std::size_t n) {
    Cx v = Cx::zeros(n);
    for (std::size_t k = 0; k < n; ++k) v.re[k * n + k] = 1.0;
    return v;
}

std::string fmt_sizes(const std::vector<std::uint64_t>& sizes) {
    std::string s = "[";
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        if (k) s += ", ";
        s += fmt_uint(sizes[k]);
    }
    return s + "]";
}

}  // namespace

// ---- Cx ------------------------------------------------------------------------------------

// The fills, copies and passes over whole matrices below look for Ctrl-C as they go: at sides
// of thousands each is a gigabyte or more, and takes seconds.
Cx Cx::zeros(std::size_t n) {
    Cx a;
    a.n = n;
    paced_fill(a.re, n * n, 0.0);
    paced_fill(a.im, n * n, 0.0);
    return a;
}

Cx Cx::copy(const Cx& a) {
    Cx c;
    c.n = a.n;
    c.re = paced_copy<std::vector<double>>(a.re);
    c.im = paced_copy<std::vector<double>>(a.im);
    return c;
}

void Cx::symmetrise(Cx& a) {
    const std::size_t n = a.n;
    gil::Pace pace;
    for (std::size_t i = 0; i < n; ++i) {
        pace.tick(16 * (n - i));  // a column's reads stride, at a cache miss each
        for (std::size_t k = i; k < n; ++k) {
            const std::size_t p = i * n + k;
            const std::size_t q = k * n + i;
            double c = (a.re[p] + a.re[q]) * 0.5;
            double d = (a.im[p] - a.im[q]) * 0.5;
            // Two entries beyond half the largest double overflow their sum (a reconstructed
            // diagonal of 1e308 became inf); their halves do not.
            if (std::isinf(c)) c = a.re[p] * 0.5 + a.re[q] * 0.5;
            if (std::isinf(d)) d = a.im[p] * 0.5 - a.im[q] * 0.5;
            a.re[p] = c;
            a.im[p] = d;
            a.re[q] = c;
            a.im[q] = -d;
        }
    }
}

Cx Cx::dag(const Cx& a) {
    const std::size_t n = a.n;
    Cx d = zeros(n);
    gil::Pace pace;
    for (std::size_t i = 0; i < n; ++i) {
        pace.tick(16 * n);  // as in symmetrise
        for (std::size_t j = 0; j < n; ++j) {
            d.re[i * n + j] = a.re[j * n + i];
            d.im[i * n + j] = -a.im[j * n + i];
        }
    }
    return d;
}

Cx Cx::mul(const Cx& a, const Cx& b) {
    const std::size_t n = a.n;
    Cx out = zeros(n);
    gil::Pace pace;
    for (std::size_t i = 0; i < n; ++i) {
        pace.tick(n * n);
        double* const ore = out.re.data() + i * n;
        double* const oim = out.im.data() + i * n;
        for (std::size_t j = 0; j < n; ++j) {
            const double ar = a.re[i * n + j];
            const double ai = a.im[i * n + j];
            // A NaN compares unequal to zero, so it is not skipped.
            if (ar == 0.0 && ai == 0.0) continue;
            const double* const bre = b.re.data() + j * n;
            const double* const bim = b.im.data() + j * n;
            for (std::size_t k = 0; k < n; ++k) {
                ore[k] += ar * bre[k] - ai * bim[k];
                oim[k] += ar * bim[k] + ai * bre[k];
            }
        }
    }
    return out;
}

std::optional<Cx> Cx::chol(const Cx& a) {
    const std::size_t n = a.n;
    Cx l = zeros(n);
    gil::Pace pace;
    for (std::size_t i = 0; i < n; ++i) {
        pace.tick(i * i / 2 + 1);
        for (std::size_t j = 0; j <= i; ++j) {
            // h = a(i, j) - sum_k L(i, k) conj(L(j, k))
            double sr = 0.0;
            double si = 0.0;
            for (std::size_t k = 0; k < j; ++k) {
                const double xr = l.re[i * n + k];
                const double xi = l.im[i * n + k];
                const double yr = l.re[j * n + k];
                const double yi = -l.im[j * n + k];
                sr += xr * yr - xi * yi;
                si += xr * yi + xi * yr;
            }
            const double hr = a.re[i * n + j] - sr;
            if (j == i) {
                // Zero, negative and NaN pivots all fail; the imaginary part is ignored.
                if (!(hr > 0.0)) return std::nullopt;
                l.re[i * n + i] = std::sqrt(hr);
            } else {
                const double hi = a.im[i * n + j] - si;
                const double d = l.re[j * n + j];
                l.re[i * n + j] = hr / d;
                l.im[i * n + j] = hi / d;
            }
        }
    }
    return l;
}

Cx chol_inv(const Cx& l) {
    const std::size_t n = l.n;
    // M = L^-1, lower triangular, row by row.
    Cx m = Cx::zeros(n);
    gil::Pace pace;
    for (std::size_t i = 0; i < n; ++i) {
        pace.tick(i * i / 2 + 1);
        const double lii = l.re[i * n + i];
        m.re[i * n + i] = 1.0 / lii;
        for (std::size_t k = 0; k < i; ++k) {
            double sr = 0.0;
            double si = 0.0;
            for (std::size_t p = k; p < i; ++p) {
                const double ar = l.re[i * n + p];
                const double ai = l.im[i * n + p];
                const double br = m.re[p * n + k];
                const double bi = m.im[p * n + k];
                sr += ar * br - ai * bi;
                si += ar * bi + ai * br;
            }
            m.re[i * n + k] = -sr / lii;
            m.im[i * n + k] = -si / lii;
        }
    }
    // (L L^dagger)^-1 = M^dagger M, both triangles computed.
    Cx r = Cx::zeros(n);
    for (std::size_t i = 0; i < n; ++i) {
        pace.tick(n * (n - i));
        for (std::size_t j = 0; j < n; ++j) {
            double sr = 0.0;
            double si = 0.0;
            for (std::size_t p = std::max(i, j); p < n; ++p) {
                const double ar = m.re[p * n + i];
                const double ai = -m.im[p * n + i];
                const double br = m.re[p * n + j];
                const double bi = m.im[p * n + j];
                sr += ar * br - ai * bi;
                si += ar * bi + ai * br;
            }
            r.re[i * n + j] = sr;
            r.im[i * n + j] = si;
        }
    }
    return r;
}

double inner(const Cx& a, const Cx& b) {
    double v = 0.0;
    const std::size_t count = a.re.size();
    for (std::size_t k = 0; k < count; ++k) v += a.im[k] * b.im[k] + a.re[k] * b.re[k];
    return v;
}

// ---- eig: cyclic complex Jacobi --------------------------------------------------------------
// Twins: eigvals in fock.cpp and eig_min in sdp.cpp. Kept apart on purpose: this one rotates both
// triangles independently and can form eigenvectors, and each solver's grouping of sums is part of
// its results' bits.

namespace {

// One Jacobi rotation of two interleaved complex rows x and y of length n with the phase
// p = (pr, pi): u = y p, then x' = c x - s u and y' = c u + s x.
void rotate_rows(double* x, double* y, std::size_t n, double c, double s, double pr, double pi) {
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

// The largest absolute value of a real or imaginary part, a row at a time.
double largest_entry(const Cx& a, gil::Pace& pace) {
    const std::size_t n = a.n;
    double D = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        pace.tick(n);
        for (std::size_t k = i * n; k < (i + 1) * n; ++k) {
            const double x = std::fabs(a.re[k]);
            if (x > D) D = x;
            const double y = std::fabs(a.im[k]);
            if (y > D) D = y;
        }
    }
    return D;
}

// The plain loops, on an unpadded copy: the reference the padded paths are checked against.
Eig eig_plain(const Cx& a) {
    const std::size_t n = a.n;

    // The preparation and the final copies look for signals a row at a time: at sides of
    // thousands they take seconds. The arithmetic does not depend on where.
    gil::Pace pace;
    double D = largest_entry(a, pace);
    if (D == 0.0) return {std::vector<double>(n, 0.0), identity(n)};

    // The stopping threshold squares D and the off-diagonal norm squares every entry: beyond
    // about 1e154 they overflow, below about 1e-154 they underflow. A matrix whose largest entry
    // lies outside [2^-300, 2^300] is scaled by an exact power of two that brings it into [1, 2).
    // Every step of a rotation is homogeneous in the entries (theta, t, c, s and the phase are
    // ratios), so the scaled run performs the same rotations; the eigenvalues are scaled back
    // exactly and the eigenvectors need nothing.
    int shift = 0;
    if (std::isfinite(D) && (D > 0x1p300 || D < 0x1p-300)) {
        shift = std::ilogb(D);
        D = std::ldexp(D, -shift);
    }

    // Working layout (the arithmetic does not depend on it): A with real and imaginary parts
    // interleaved, and V transposed and interleaved, so that an entry's two parts share a cache
    // line and the eigenvector update runs along contiguous rows.
    std::vector<double> A(2 * n * n);
    for (std::size_t i = 0; i < n; ++i) {
        pace.tick(n);
        for (std::size_t k = i * n; k < (i + 1) * n; ++k) {
            A[2 * k] = shift ? std::ldexp(a.re[k], -shift) : a.re[k];
            A[2 * k + 1] = shift ? std::ldexp(a.im[k], -shift) : a.im[k];
        }
    }
    std::vector<double> Vt(2 * n * n, 0.0);
    for (std::size_t k = 0; k < n; ++k) Vt[2 * (k * n + k)] = 1.0;

    const double thr = 1e-30 * D * D;
    const auto at = [n](std::size_t i, std::size_t j) { return 2 * (i * n + j); };

    // Signals are looked for between sweeps and between the rows of a sweep; the arithmetic
    // does not depend on where.
    for (int sweep = 0; sweep < 60; ++sweep) {
        pace.tick(n * n);
        double off = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t l = k + 1; l < n; ++l) {
                const double xr = A[at(k, l)];
                const double xi = A[at(k, l) + 1];
                off += xr * xr + xi * xi;
            }
        }
        if (thr >= off) break;

        for (std::size_t l = 0; l + 1 < n; ++l) {
            pace.tick(3 * n * (n - l));
            for (std::size_t m = l + 1; m < n; ++m) {
                const double xr = A[at(l, m)];
                const double xi = A[at(l, m) + 1];
                const double q = xr * xr + xi * xi;
                // A subnormal q has lost digits, so r = sqrt(q) is not |x| and the phase w would
                // not have unit modulus: the rotation would scale column m instead of turning
                // it (a 3x3 of entries 1, 2, 3 beside a coupling of 1e-161 lost 0.2 on an
                // eigenvalue). Such an entry lies below 2^-511 while D >= 2^-300, far under the
                // rounding of the result, and is left as it is, like an exact zero. A NaN q is
                // not skipped.
                if (q < 0x1p-1022) continue;
                const double r = std::sqrt(q);
                // w = conj(x) / r turns A(l, m) w into the real number r.
                const double wr = xr / r;
                const double wi = -xi / r;
                const double theta = (A[at(m, m)] - A[at(l, l)]) / (2.0 * r);
                const double sgn = std::signbit(theta) ? -1.0 : 1.0;
                const double t = sgn / (std::sqrt(theta * theta + 1.0) + std::fabs(theta));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;

                // Columns l and m: x = A(k, l), u = A(k, m) w.
                for (std::size_t k = 0; k < n; ++k) {
                    double* const pl = &A[at(k, l)];
                    double* const pm = &A[at(k, m)];
                    const double x_r = pl[0], x_i = pl[1];
                    const double y_r = pm[0], y_i = pm[1];
                    const double ur = y_r * wr - y_i * wi;
                    const double ui = y_r * wi + y_i * wr;
                    pl[0] = c * x_r - s * ur;
                    pl[1] = c * x_i - s * ui;
                    pm[0] = c * ur + s * x_r;
                    pm[1] = c * ui + s * x_i;
                }
                // Rows l and m: x = A(l, k), u = conj(w) A(m, k).
                rotate_rows(&A[at(l, 0)], &A[at(m, 0)], n, c, s, wr, -wi);
                // Eigenvectors, columns l and m of V (rows of Vt): x = V(k, l), u = V(k, m) w.
                rotate_rows(&Vt[at(l, 0)], &Vt[at(m, 0)], n, c, s, wr, wi);
            }
        }
    }

    std::vector<double> vals(n);
    for (std::size_t k = 0; k < n; ++k) vals[k] = std::ldexp(A[at(k, k)], shift);
    Cx V = Cx::zeros(n);
    for (std::size_t k = 0; k < n; ++k) {
        pace.tick(n);
        for (std::size_t l = 0; l < n; ++l) {
            V.re[k * n + l] = Vt[at(l, k)];
            V.im[k * n + l] = Vt[at(l, k) + 1];
        }
    }
    return {std::move(vals), std::move(V)};
}

// One rotation of a sweep, kept to be applied to the eigenvectors later.
struct Rot {
    std::size_t l = 0, m = 0;
    double c = 0, s = 0, wr = 0, wi = 0;
};

// The same rotations on the padded layout of jacobi.hpp, each loop handed to a kernel that
// performs the plain loop's operations element by element; without `vectors` the eigenvector
// matrix is neither formed nor rotated (it never feeds back into A, so the values are unchanged).
//
// Twins: eigvals in fock.cpp and eig_min in sdp.cpp run the same sweep over the same layout, but
// the grouping of their sums is fixed differently: eigvals makes each pair real by a separate
// phase step and mirrors every rotated entry into the other triangle, eig_min is real, and this
// solver rotates both triangles independently (columns first, then rows, the rows' phase
// conjugated). The 2x2 block of a pair is rounded differently in the two triangles, so the
// working copy here is Hermitian only up to rounding and cannot be mirrored without changing the
// result: the column update stays a walk down the padded columns.
Eig eig_padded(const Cx& a, bool vectors, const jacobi::Kernels& kern) {
    const std::size_t n = a.n;

    // The preparation and the final copies look for signals a row at a time: at sides of
    // thousands they take seconds. The arithmetic does not depend on where.
    gil::Pace pace;
    double D = largest_entry(a, pace);
    if (D == 0.0) return {std::vector<double>(n, 0.0), vectors ? identity(n) : Cx{}};

    // The exact power-of-two scaling of eig_plain.
    int shift = 0;
    if (std::isfinite(D) && (D > 0x1p300 || D < 0x1p-300)) {
        shift = std::ilogb(D);
        D = std::ldexp(D, -shift);
    }

    const std::size_t ld = jacobi::stride(n);
    jacobi::Plane A(2 * n * ld);
    for (std::size_t i = 0; i < n; ++i) {
        pace.tick(n);
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t k = i * n + j;
            A[2 * (i * ld + j)] = shift ? std::ldexp(a.re[k], -shift) : a.re[k];
            A[2 * (i * ld + j) + 1] = shift ? std::ldexp(a.im[k], -shift) : a.im[k];
        }
    }
    jacobi::Plane Vt;
    if (vectors) {
        Vt = jacobi::Plane(2 * n * ld);
        for (std::size_t k = 0; k < n; ++k) Vt[2 * (k * ld + k)] = 1.0;
    }

    const double thr = 1e-30 * D * D;
    const auto at = [ld](std::size_t i, std::size_t j) { return 2 * (i * ld + j); };
    // Each column of Vt (each row of V) is rotated independently of the others and V never
    // feeds back into A, so V's rotations may run at any time after their parameters are known,
    // as long as each entry receives them in order. Small sides apply each one right after the
    // next rotation's parameters are formed, so that the processor runs it while that chain of
    // square roots and divisions is in flight. Large sides, where A and V no longer fit in the
    // processor's cache, keep a sweep's rotations and then apply them to one block of columns of
    // Vt after another: a block of every row stays in cache for the whole sweep, in place of
    // reading two full rows of V from memory per rotation.
    const bool batched = vectors && n >= 128;
    std::vector<Rot> rots;
    if (batched) rots.reserve(n * (n - 1) / 2);
    // Columns of Vt per block: about 128 KB of Vt, an even count.
    const std::size_t block = std::max<std::size_t>(8, (8192 / n) & ~std::size_t{1});
    const auto apply_rots = [&] {
        for (std::size_t k0 = 0; k0 < n; k0 += block) {
            const std::size_t width = std::min(block, n - k0);
            pace.tick(rots.size() * width);
            for (const Rot& r : rots)
                kern.crot_rows(&Vt[2 * (r.l * ld + k0)], &Vt[2 * (r.m * ld + k0)], width, r.c, r.s,
                               r.wr, r.wi);
        }
        rots.clear();
    };
    Rot held;
    bool pending = false;

    for (int sweep = 0; sweep < 60; ++sweep) {
        pace.tick(n * n);
        double off = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t l = k + 1; l < n; ++l) {
                const double xr = A[at(k, l)];
                const double xi = A[at(k, l) + 1];
                off += xr * xr + xi * xi;
            }
        }
        if (thr >= off) break;

        for (std::size_t l = 0; l + 1 < n; ++l) {
            pace.tick((vectors && !batched ? 3 : 2) * n * (n - l));
            for (std::size_t m = l + 1; m < n; ++m) {
                const double xr = A[at(l, m)];
                const double xi = A[at(l, m) + 1];
                const double q = xr * xr + xi * xi;
                if (q < 0x1p-1022) continue;  // as in eig_plain: subnormal or zero, not NaN
                const double r = std::sqrt(q);
                const double wr = xr / r;
                const double wi = -xi / r;
                const double theta = (A[at(m, m)] - A[at(l, l)]) / (2.0 * r);
                const double sgn = std::signbit(theta) ? -1.0 : 1.0;
                const double t = sgn / (std::sqrt(theta * theta + 1.0) + std::fabs(theta));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;

                if (pending) {
                    kern.crot_rows(&Vt[at(held.l, 0)], &Vt[at(held.m, 0)], n, held.c, held.s,
                                   held.wr, held.wi);
                    pending = false;
                }
                kern.crot_cols(A.data(), ld, n, l, m, c, s, wr, wi);
                kern.crot_rows(&A[at(l, 0)], &A[at(m, 0)], n, c, s, wr, -wi);
                if (batched) {
                    rots.push_back(Rot{l, m, c, s, wr, wi});
                } else if (vectors) {
                    held = Rot{l, m, c, s, wr, wi};
                    pending = true;
                }
            }
        }
        if (batched) apply_rots();
    }
    if (pending)
        kern.crot_rows(&Vt[at(held.l, 0)], &Vt[at(held.m, 0)], n, held.c, held.s, held.wr,
                       held.wi);

    std::vector<double> vals(n);
    for (std::size_t k = 0; k < n; ++k) vals[k] = std::ldexp(A[at(k, k)], shift);
    if (!vectors) return {std::move(vals), Cx{}};
    Cx V = Cx::zeros(n);
    for (std::size_t k = 0; k < n; ++k) {
        pace.tick(n);
        for (std::size_t l = 0; l < n; ++l) {
            V.re[k * n + l] = Vt[at(l, k)];
            V.im[k * n + l] = Vt[at(l, k) + 1];
        }
    }
    return {std::move(vals), std::move(V)};
}

// The bytes eig allocates for a side of n with eigenvectors: on the padded path, the two working
// planes (rows of jacobi::stride(n) complex entries), a sweep's rotations (kept from a side of
// 128) and the eigenvalues and eigenvectors it returns; the plain path takes less (two unpadded
// planes, no rotations kept).
u128 eig_bytes(std::size_t n) {
    const u128 side = n;
    const u128 planes = 2 * (16 * side * jacobi::stride(n));
    const u128 rotations = n >= 128 ? side * (side - 1) / 2 * sizeof(Rot) : 0;
    return planes + rotations + 16 * side * side + 8 * side;
}

}  // namespace

Eig eig(const Cx& a, bool vectors) {
    const jacobi::Path path = jacobi::path();
    if (path != jacobi::Path::plain) return eig_padded(a, vectors, jacobi::kernels(path));
    Eig e = eig_plain(a);
    if (!vectors) e.vecs = Cx{};
    return e;
}

// ---- read_herm ---------------------------------------------------------------------------------

Cx read_herm(std::string_view name, std::span<const double> re, std::span<const double> im) {
    if (re.size() != im.size())
        throw Invalid(msg("{}: the real and imaginary planes must be the same length, got {} and {}",
                          name, re.size(), im.size()));
    const std::size_t len = re.size();
    const std::size_t n = square_side(len);
    if (n == 0)
        throw Invalid(msg("{}: {} entries is not a square matrix", name, len));
    // The copies and the two scans of a matrix of gigabytes take seconds: they look for Ctrl-C
    // as they go.
    Cx a;
    a.n = n;
    paced_append(a.re, re.data(), len);
    paced_append(a.im, im.data(), len);
    gil::Pace pace;
    for (std::size_t i = 0; i < n; ++i) {
        // Half of a row's reads stride down a column, at a cache miss each.
        pace.tick(16 * n);
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t p = i * n + j;
            const std::size_t q = j * n + i;
            // Written so that a NaN entry passes: every comparison with NaN is false.
            if (std::fabs(a.re[p] - a.re[q]) > HERM_TOL || std::fabs(a.im[p] + a.im[q]) > HERM_TOL)
                throw Invalid(msg("{} is not Hermitian: entry ({}, {}) reads {} + {}i against "
                                  "({}, {})'s {} + {}i, a mismatch above {}",
                                  name, i, j, a.re[p], a.im[p], j, i, a.re[q], a.im[q], HERM_TOL));
        }
    }
    // A NaN passes the test above, and an infinity too (inf - inf is NaN), but every operation
    // downstream turns them into plausible numbers (a NaN entry gave eigenvalue 0, and a NaN in
    // rho a finite relative entropy): refuse them, after the Hermitian test so its reports stay
    // first.
    for (std::size_t i = 0; i < n; ++i) {
        pace.tick(n);
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t p = i * n + j;
            if (!(std::isfinite(a.re[p]) && std::isfinite(a.im[p])))
                throw Invalid(msg("{} must hold finite numbers: entry ({}, {}) reads {} + {}i", name,
                                  i, j, a.re[p], a.im[p]));
        }
    }
    return a;
}

// ---- herm_eig, herm_residual -----------------------------------------------------------------

namespace {
// Refuses, before read_herm copies the matrix, a decomposition of re + i im for which this
// process has no room: the copy, and beside it eig's working memory or, once eig has returned,
// the eigenvalues and eigenvectors with `extra` more complex matrices of their side. A length
// that is not a square is left for read_herm to refuse.
void check_eig_memory(std::span<const double> re, unsigned extra) {
    const std::size_t len = re.size();
    const std::size_t n = square_side(len);
    if (n == 0) return;
    const u128 matrix = 16 * static_cast<u128>(len);
    const u128 after = (1 + extra) * matrix + 8 * static_cast<u128>(n);
    const u128 bytes = matrix + std::max(eig_bytes(n), after);
    check_memory("len(re)", len, "matrix entries", {bytes_alloc(bytes)});
}
}  // namespace

std::tuple<F64Array, F64Array, F64Array> herm_eig(std::vector<double> re, std::vector<double> im) {
    check_eig_memory(re, 0);
    const Cx a = read_herm("matrix", re, im);
    Eig e = eig(a);
    return {F64Array{std::move(e.vals), {}}, F64Array{std::move(e.vecs.re), {}},
            F64Array{std::move(e.vecs.im), {}}};
}

std::tuple<double, double> herm_residual(std::vector<double> re, std::vector<double> im) {
    // Beside the eigenvectors: their scaled copy, the reconstruction, and an adjoint and a
    // product at a time.
    check_eig_memory(re, 4);
    const Cx a = read_herm("matrix", re, im);
    const Eig e = eig(a);
    const std::size_t n = a.n;
    const Cx& V = e.vecs;

    Cx vd = Cx::copy(V);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n; ++k) {
            vd.re[i * n + k] *= e.vals[k];
            vd.im[i * n + k] *= e.vals[k];
        }
    }
    Cx r = Cx::mul(vd, Cx::dag(V));
    Cx::symmetrise(r);
    double rec = 0.0;
    for (std::size_t k = 0; k < n * n; ++k) {
        const double dr = std::fabs(a.re[k] - r.re[k]);
        if (dr > rec) rec = dr;
        const double di = std::fabs(a.im[k] - r.im[k]);
        if (di > rec) rec = di;
    }

    const Cx w = Cx::mul(Cx::dag(V), V);
    double orth = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const double dr = std::fabs(w.re[i * n + j] - (i == j ? 1.0 : 0.0));
            if (dr > orth) orth = dr;
            const double di = std::fabs(w.im[i * n + j]);
            if (di > orth) orth = di;
        }
    }
    return {rec, orth};
}

// ---- the cone --------------------------------------------------------------------------------

Cone Cone::one(Cx w, std::vector<std::vector<Term>> terms, std::vector<double> gam) {
    Cone c;
    c.blocks.push_back(Block{std::move(w), std::move(terms)});
    c.gam = std::move(gam);
    return c;
}

std::vector<Cx> Cone::slack(const std::vector<Block>& blocks, std::span<const double> y) {
    std::vector<Cx> out;
    out.reserve(blocks.size());
    for (const Block& b : blocks) {
        Cx s = Cx::copy(b.w);
        const std::size_t n = s.n;
        const std::size_t count = std::min(b.terms.size(), y.size());
        for (std::size_t i = 0; i < count; ++i) {
            const double yi = y[i];
            if (yi == 0.0) continue;  // a NaN is not skipped
            for (const Term& t : b.terms[i]) {
                s.re[t.i * n + t.j] = s.re[t.i * n + t.j] - t.re * yi;
                s.im[t.i * n + t.j] = s.im[t.i * n + t.j] - t.im * yi;
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::optional<double> Cone::barrier(const Cone& cone, std::span<const double> y, double t) {
    double v = 0.0;
    const std::size_t count = std::min(y.size(), cone.gam.size());
    for (std::size_t i = 0; i < count; ++i) v = v - (cone.gam[i] * t) * y[i];
    const std::vector<Cx> s = slack(cone.blocks, y);
    for (const Cx& sb : s) {
        const std::optional<Cx> l = Cx::chol(sb);
        if (!l) return std::nullopt;
        double logdet = 0.0;
        for (std::size_t k = 0; k < l->n; ++k) logdet += std::log(l->re[k * l->n + k]);
        v = v - 2.0 * logdet;
    }
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

namespace {

// The sum of ln re L(k, k) over each block's Cholesky factor of S_b(y) (half its ln det), block
// by block; none where some block has no factor.
std::optional<std::vector<double>> half_log_dets(const Cone& cone, std::span<const double> y) {
    std::vector<double> out;
    const std::vector<Cx> s = Cone::slack(cone.blocks, y);
    for (const Cx& sb : s) {
        const std::optional<Cx> l = Cx::chol(sb);
        if (!l) return std::nullopt;
        double logdet = 0.0;
        for (std::size_t k = 0; k < l->n; ++k) logdet += std::log(l->re[k * l->n + k]);
        out.push_back(logdet);
    }
    return out;
}

// Cone::barrier from those sums, formed as Cone::barrier forms it.
std::optional<double> barrier_of(const Cone& cone, std::span<const double> y, double t,
                                 const std::vector<double>& half) {
    double v = 0.0;
    const std::size_t count = std::min(y.size(), cone.gam.size());
    for (std::size_t i = 0; i < count; ++i) v = v - (cone.gam[i] * t) * y[i];
    for (double h : half) v = v - 2.0 * h;
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// The sum over blocks of ln det S_b, none when not finite.
std::optional<double> log_det_of(const std::vector<double>& half) {
    double v = 0.0;
    for (double h : half) v = v + 2.0 * h;
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

bool feasible(const std::vector<Block>& blocks, std::span<const double> y) {
    const std::vector<Cx> s = Cone::slack(blocks, y);
    for (const Cx& sb : s)
        if (!Cx::chol(sb)) return false;
    return true;
}

namespace {

struct Direction {
    std::vector<double> dy;
    double lambda2 = 0.0;
    // half_log_dets at y, from the factors the system was formed with.
    std::vector<double> half;
};

// The terms of the constraints as the Hessian loop reads them, in groups of four consecutive
// nonempty rows: for the first `both` terms (the shortest row's count) the four rows' terms side
// by side, index q of row k at q * 4 + k (its value at 2 (q * 4 + k)); the rest of each row in
// `tail`. A group of fewer than four rows keeps all its terms in `tail`.
struct TermGroup {
    std::size_t rows[4] = {0, 0, 0, 0};
    std::size_t count = 0;  // rows in the group, 1 to 4
    std::size_t both = 0;
    std::vector<std::uint32_t> ci, cj;
    std::vector<double> cv;
    std::vector<Term> tail[4];
};

// One term of H(i, j): Re(P(a.j, c.i) a P(c.j, a.i) c) with x = P(a.j, c.i), y = P(c.j, a.i).
inline double hessian_term(const Term& a, const double* x, const double* y, double c_re,
                           double c_im) {
    const double ur = x[0] * a.re - x[1] * a.im;
    const double ui = x[0] * a.im + x[1] * a.re;
    const double vr = y[0] * c_re - y[1] * c_im;
    const double vi = y[0] * c_im + y[1] * c_re;
    return ur * vr - ui * vi;
}

// The group's rows against the term a (ra and rb being row a.j of P and row a.i of P transposed,
// interleaved), added to h[0..3], each row's terms in order: the shared part side by side, then
// each row's tail.
void hessian_group(const TermGroup& g, const Term& a, const double* ra, const double* rb,
                   double* h) {
    for (std::size_t q = 0; q < g.both; ++q)
        for (std::size_t k = 0; k < 4; ++k)
            h[k] += hessian_term(a, ra + 2 * g.ci[q * 4 + k], rb + 2 * g.cj[q * 4 + k],
                                 g.cv[2 * (q * 4 + k)], g.cv[2 * (q * 4 + k) + 1]);
    for (std::size_t k = 0; k < g.count; ++k)
        for (const Term& c : g.tail[k]) h[k] += hessian_term(a, ra + 2 * c.i, rb + 2 * c.j, c.re, c.im);
}

#if OMBREL_HAS_AVX2
// u = y p on two interleaved complex entries, pa = (pr, pi, pr, pi), pb = (pi, pr, pi, pr):
// (y_r pr - y_i pi, y_r pi + y_i pr), the operand order of hessian_term.
OMBREL_AVX2_INLINE __m256d cmul2(__m256d y, __m256d pa, __m256d pb) {
    return _mm256_addsub_pd(_mm256_mul_pd(_mm256_movedup_pd(y), pa),
                            _mm256_mul_pd(_mm256_permute_pd(y, 0xF), pb));
}

OMBREL_AVX2_INLINE __m256d pair2(const double* lo, const double* hi) {
    return _mm256_set_m128d(_mm_loadu_pd(hi), _mm_loadu_pd(lo));
}

// hessian_group with the four rows' shared terms in one register each step: every term is formed
// by the same products and differences as hessian_term and added to its own row's sum, in order.
OMBREL_AVX2 void hessian_group_avx2(const TermGroup& g, const Term& a, const double* ra,
                                    const double* rb, double* h) {
    const __m256d pa = _mm256_setr_pd(a.re, a.im, a.re, a.im);
    const __m256d pb = _mm256_setr_pd(a.im, a.re, a.im, a.re);
    // The sums of rows 0, 2, 1, 3 (the order _mm256_hsub_pd leaves them in).
    __m256d acc = _mm256_setr_pd(h[0], h[2], h[1], h[3]);
    const std::uint32_t* ci = g.ci.data();
    const std::uint32_t* cj = g.cj.data();
    const double* cv = g.cv.data();
    for (std::size_t q = 0; q < g.both; ++q, ci += 4, cj += 4, cv += 8) {
        const __m256d u01 = cmul2(pair2(ra + 2 * ci[0], ra + 2 * ci[1]), pa, pb);
        const __m256d u23 = cmul2(pair2(ra + 2 * ci[2], ra + 2 * ci[3]), pa, pb);
        const __m256d c01 = _mm256_loadu_pd(cv);
        const __m256d c23 = _mm256_loadu_pd(cv + 4);
        const __m256d v01 = cmul2(pair2(rb + 2 * cj[0], rb + 2 * cj[1]), c01,
                                  _mm256_permute_pd(c01, 0x5));
        const __m256d v23 = cmul2(pair2(rb + 2 * cj[2], rb + 2 * cj[3]), c23,
                                  _mm256_permute_pd(c23, 0x5));
        acc = _mm256_add_pd(acc, _mm256_hsub_pd(_mm256_mul_pd(u01, v01), _mm256_mul_pd(u23, v23)));
    }
    alignas(32) double out[4];
    _mm256_store_pd(out, acc);
    h[0] = out[0];
    h[1] = out[2];
    h[2] = out[1];
    h[3] = out[3];
    for (std::size_t k = 0; k < g.count; ++k)
        for (const Term& c : g.tail[k]) h[k] += hessian_term(a, ra + 2 * c.i, rb + 2 * c.j, c.re, c.im);
}
#endif

// H(i, j) += Re tr(P Gamma_i P Gamma_j) for j >= i (mirrored into H(j, i)), each sum formed over
// the terms of row i and, inside, the terms of row j, both in list order; rows without terms are
// skipped. Each sum is one chain of additions in that order; the rows j are taken four at a time
// (independent chains that the processor overlaps, or one register with AVX2), reading both
// factors of a term from two contiguous rows fixed by a: row a.j of P and row a.i of P
// transposed.
void hessian_rows(const std::vector<std::vector<Term>>& terms, const Cx& P, std::size_t m,
                  std::vector<double>& H) {
    const std::size_t n = P.n;
    std::vector<double> pa(2 * n * n), pb(2 * n * n);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) {
            pa[2 * (r * n + c)] = P.re[r * n + c];
            pa[2 * (r * n + c) + 1] = P.im[r * n + c];
            pb[2 * (c * n + r)] = P.re[r * n + c];
            pb[2 * (c * n + r) + 1] = P.im[r * n + c];
        }
    std::vector<std::size_t> live;
    for (std::size_t i = 0; i < m; ++i)
        if (!terms[i].empty()) live.push_back(i);
    std::vector<TermGroup> groups((live.size() + 3) / 4);
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
        TermGroup& g = groups[gi];
        g.count = std::min<std::size_t>(4, live.size() - 4 * gi);
        g.both = SIZE_MAX;
        for (std::size_t k = 0; k < g.count; ++k) {
            g.rows[k] = live[4 * gi + k];
            g.both = std::min(g.both, terms[g.rows[k]].size());
        }
        if (g.count < 4) g.both = 0;
        g.ci.resize(4 * g.both);
        g.cj.resize(4 * g.both);
        g.cv.resize(8 * g.both);
        for (std::size_t k = 0; k < g.count; ++k) {
            const std::vector<Term>& row = terms[g.rows[k]];
            for (std::size_t q = 0; q < g.both; ++q) {
                g.ci[q * 4 + k] = static_cast<std::uint32_t>(row[q].i);
                g.cj[q * 4 + k] = static_cast<std::uint32_t>(row[q].j);
                g.cv[2 * (q * 4 + k)] = row[q].re;
                g.cv[2 * (q * 4 + k) + 1] = row[q].im;
            }
            g.tail[k].assign(row.begin() + static_cast<std::ptrdiff_t>(g.both), row.end());
        }
    }
#if OMBREL_HAS_AVX2
    const bool avx2 = wide::active() == wide::Level::avx2;
#endif
    std::uint64_t nnz = 0;
    for (const std::size_t i : live) nnz += terms[i].size();
    gil::Pace pace;
    for (std::size_t li = 0; li < live.size(); ++li) {
        const std::size_t i = live[li];
        pace.tick(terms[i].size() * nnz);
        // The group holding row i onwards; its rows before i are summed too and dropped.
        for (std::size_t gi = li / 4; gi < groups.size(); ++gi) {
            const TermGroup& g = groups[gi];
            double h[4] = {0.0, 0.0, 0.0, 0.0};
            for (const Term& a : terms[i]) {
                const double* const ra = &pa[2 * a.j * n];
                const double* const rb = &pb[2 * a.i * n];
#if OMBREL_HAS_AVX2
                if (avx2 && g.count == 4) {
                    hessian_group_avx2(g, a, ra, rb, h);
                    continue;
                }
#endif
                hessian_group(g, a, ra, rb, h);
            }
            for (std::size_t k = 0; k < g.count; ++k) {
                const std::size_t j = g.rows[k];
                if (4 * gi + k < li) continue;
                H[i * m + j] += h[k];
                if (j > i) H[j * m + i] += h[k];
            }
        }
    }
}

// The Newton direction -H^-1 g of F_t at y, with the squared Newton decrement; none when the
// system cannot be formed or solved.
std::optional<Direction> newton(const Cone& cone, std::span<const double> y, double t) {
    const std::size_t m = cone.gam.size();
    std::vector<double> g(m);
    for (std::size_t i = 0; i < m; ++i) g[i] = -t * cone.gam[i];
    std::vector<double> H(m * m, 0.0);

    const std::vector<Cx> s = Cone::slack(cone.blocks, y);
    std::vector<double> half;
    for (std::size_t b = 0; b < cone.blocks.size(); ++b) {
        const std::optional<Cx> l = Cx::chol(s[b]);
        if (!l) return std::nullopt;
        double logdet = 0.0;
        for (std::size_t k = 0; k < l->n; ++k) logdet += std::log(l->re[k * l->n + k]);
        half.push_back(logdet);
        const Cx P = chol_inv(*l);  // S_b^-1, used as it comes
        const std::size_t n = P.n;
        const auto& terms = cone.blocks[b].terms;

        // Re tr(S^-1 Gamma_i) = sum over (p, q) of Re P(q, p) re - Im P(q, p) im.
        for (std::size_t i = 0; i < m; ++i) {
            double c = 0.0;
            for (const Term& a : terms[i]) {
                const std::size_t qp = a.j * n + a.i;
                c += P.re[qp] * a.re - P.im[qp] * a.im;
            }
            g[i] += c;
        }
        // Re tr(S^-1 Gamma_i S^-1 Gamma_j) over the two term lists: for each term a of row i in
        // order and, inside, each term c of row j in order, h += Re(P(a.j, c.i) a P(c.j, a.i) c).
        // Each h is one chain of additions in that order. Four rows j are summed side by side
        // (independent chains the processor overlaps), each still in its own order, from P's
        // rows: PA = P and PB = P transposed, interleaved, so that both factors of a term come
        // from two contiguous rows fixed by a.
        hessian_rows(terms, P, m, H);
    }

    // Jacobi scaling.
    std::vector<double> d(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double hii = H[i * m + i];
        if (!(hii > 0.0)) return std::nullopt;
        d[i] = 1.0 / std::sqrt(hii);
    }
    std::vector<double> hs(m * m);
    std::vector<double> r(m);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < m; ++j) hs[i * m + j] = (H[i * m + j] * d[i]) * d[j];
        r[i] = (-g[i]) * d[i];
    }

    // Real Cholesky of the scaled Hessian, with the first diagonal shift that factors.
    std::vector<double> L(m * m);
    bool factored = false;
    gil::Pace pace;
    for (const double shift : {0.0, 1e-13, 1e-11, 1e-9}) {
        std::fill(L.begin(), L.end(), 0.0);
        bool ok = true;
        for (std::size_t i = 0; i < m && ok; ++i) {
            pace.tick(i * i / 2 + 1);
            for (std::size_t j = 0; j < i; ++j) {
                double acc = 0.0;
                for (std::size_t k = 0; k < j; ++k) acc += L[j * m + k] * L[i * m + k];
                L[i * m + j] = (hs[i * m + j] - acc) / L[j * m + j];
            }
            double acc = 0.0;
            for (std::size_t k = 0; k < i; ++k) acc += L[i * m + k] * L[i * m + k];
            const double piv = (hs[i * m + i] + shift) - acc;
            if (!(piv > 0.0)) {
                ok = false;
                break;
            }
            L[i * m + i] = std::sqrt(piv);
        }
        if (ok) {
            factored = true;
            break;
        }
    }
    if (!factored) return std::nullopt;

    // L z = r, then L^T w = z.
    std::vector<double> z(m);
    for (std::size_t i = 0; i < m; ++i) {
        double acc = 0.0;
        for (std::size_t k = 0; k < i; ++k) acc += L[i * m + k] * z[k];
        z[i] = (r[i] - acc) / L[i * m + i];
    }
    std::vector<double> w(m);
    for (std::size_t i = m; i-- > 0;) {
        double acc = 0.0;
        for (std::size_t k = i + 1; k < m; ++k) acc += L[k * m + i] * w[k];
        w[i] = (z[i] - acc) / L[i * m + i];
    }

    Direction out;
    out.dy.resize(m);
    double dec = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        out.dy[i] = w[i] * d[i];
        if (!std::isfinite(out.dy[i])) return std::nullopt;
        dec += out.dy[i] * g[i];
    }
    out.lambda2 = -dec;
    out.half = std::move(half);
    return out;
}

// The work of one evaluation of the barrier (every block's slack and Cholesky factor) in the units
// of gil::Pace, counted by the solver per Newton step and per line-search evaluation.
std::uint64_t eval_work(const Cone& cone) {
    std::uint64_t work = 0;
    for (const Block& b : cone.blocks) {
        const std::uint64_t n = b.w.n;
        work += n * n * n / 6 + 2 * n * n;
        for (const std::vector<Term>& row : b.terms) work += row.size();
    }
    return work;
}

}  // namespace

// Twins: solve in lp.cpp and Lmi::run in sdp.cpp follow the same barrier path. Kept apart on
// purpose: complex Hermitian blocks in two planes, maximisation of gam . y, and sums grouped as
// this solver's certificates and iteration counts are fixed.
Certificate Cone::run(const Cone& cone, std::span<const double> start, double gaptol) {
    // Stage factor 12 and at most 80 damped Newton steps per stage; a breakdown retries from the
    // last centred point with the square root of the stage factor, six times at most.
    double nu = 0.0;
    for (const Block& b : cone.blocks) nu += static_cast<double>(b.w.n);
    std::vector<double> y(start.begin(), start.end());
    std::vector<double> yc(start.begin(), start.end());
    double t = 1.0;
    double tc = 1.0;
    double mu = 12.0;
    Status status = Status::converged;
    std::uint64_t iterations = 0;
    int retries = 0;
    const std::size_t m = y.size();
    std::vector<double> trial(m);
    // Signals are looked for at Newton steps and line-search evaluations: y, yc and t change only
    // between them, and nothing outside this call.
    const std::uint64_t work = eval_work(cone);
    gil::Pace pace;

    enum class Next { stage, centred, breakdown, finish };
    Next next = Next::stage;
    while (next != Next::finish) {
        if (next == Next::stage) {
            int steps = 0;
            next = Next::breakdown;
            for (;;) {
                pace.tick(work);
                ++iterations;
                const std::optional<Direction> dir = newton(cone, y, t);
                if (!dir) break;
                const double lambda2 = dir->lambda2;
                if (lambda2 <= 1e-10) {
                    next = Next::centred;
                    break;
                }
                // Armijo's test, s halving from 1. Late in the path t gam . y is near 1e10,
                // where the spacing of doubles exceeds the decrease asked for: on the two rounded
                // values F_t(y') <= F_t(y) - s lambda2 / 4 only holds once the step changes
                // nothing, after many halvings. The change is therefore also formed from small
                // differences, F_t(y') - F_t(y) = -t gam . (y' - y) - (ln det S(y') -
                // ln det S(y)) (y' - y being the step as rounded into the trial point), and the
                // step is taken when either form shows the decrease.
                const std::optional<double> f0 = barrier_of(cone, y, t, dir->half);
                if (!f0) break;
                const std::optional<double> ld0 = log_det_of(dir->half);
                double s = 1.0;
                bool accepted = false;
                for (;;) {
                    pace.tick(work);
                    for (std::size_t i = 0; i < m; ++i) trial[i] = dir->dy[i] * s + y[i];
                    const std::optional<std::vector<double>> half = half_log_dets(cone, trial);
                    if (half) {
                        const std::optional<double> f = barrier_of(cone, trial, t, *half);
                        const double want = (s * -0.25) * lambda2;
                        if (f && *f <= want + *f0) {
                            accepted = true;
                            break;
                        }
                        const std::optional<double> ld = log_det_of(*half);
                        if (ld && ld0) {
                            double lin = 0.0;
                            for (std::size_t i = 0; i < std::min(m, cone.gam.size()); ++i)
                                lin += cone.gam[i] * (trial[i] - y[i]);
                            const double change = -t * lin - (*ld - *ld0);
                            if (std::isfinite(change) && change <= want) {
                                accepted = true;
                                break;
                            }
                        }
                    }
                    s = s * 0.5;
                    if (s <= 1e-13) break;
                }
                if (!accepted) break;
                y.swap(trial);
                ++steps;
                if (steps == 80) {
                    next = Next::centred;
                    break;
                }
            }
        } else if (next == Next::centred) {
            yc = y;
            const double gap = nu / t;
            if (gaptol >= gap) {
                next = Next::finish;
            } else {
                const double tn = t * mu;
                if (!std::isfinite(tn)) {
                    status = Status::exhausted;
                    next = Next::finish;
                } else {
                    tc = t;
                    t = tn;
                    next = Next::stage;
                }
            }
        } else {  // breakdown
            if (retries > 5 || mu <= 1.001) {
                t = tc;
                status = Status::breakdown;
                next = Next::finish;
            } else {
                y = yc;
                mu = std::sqrt(mu);
                ++retries;
                t = tc * mu;
                next = Next::stage;
            }
        }
    }

    Certificate cert;
    double dual = 0.0;
    const std::size_t count = std::min(cone.gam.size(), yc.size());
    for (std::size_t i = 0; i < count; ++i) dual += cone.gam[i] * yc[i];
    const std::vector<Cx> s = slack(cone.blocks, yc);
    cert.z.reserve(s.size());
    for (const Cx& sb : s) {
        const std::optional<Cx> l = Cx::chol(sb);
        if (!l) {
            cert.z.push_back(Cx::zeros(sb.n));
            status = Status::uncertified;
            continue;
        }
        Cx z = chol_inv(*l);
        Cx::symmetrise(z);
        for (double& v : z.re) v = v / t;
        for (double& v : z.im) v = v / t;
        cert.z.push_back(std::move(z));
    }
    cert.y = std::move(yc);
    cert.status = status;
    cert.dual = dual;
    cert.gap = nu / t;
    cert.iterations = iterations;
    return cert;
}

// ---- the Hermitian test of a constraint --------------------------------------------------------

std::optional<Asymmetry> asymmetry(const std::vector<Term>& terms) {
    // Duplicate entries add up, as they do in the slack; positions named only through their
    // mirror read as zero there.
    // A step here is a tree walk with an allocation, hundreds of nanoseconds: it counts as 64
    // of the pace's units, so that a constraint of millions of entries looks for Ctrl-C every
    // fraction of a millisecond.
    constexpr std::uint64_t STEP = 64;
    gil::Pace pace;
    std::map<std::pair<std::size_t, std::size_t>, std::pair<double, double>> sum;
    for (const Term& t : terms) {
        pace.tick(STEP);
        auto [it, fresh] = sum.try_emplace({t.i, t.j}, t.re, t.im);
        if (!fresh) {
            it->second.first += t.re;
            it->second.second += t.im;
        }
    }
    std::map<std::pair<std::size_t, std::size_t>, bool> order;
    for (const auto& [pos, v] : sum) {
        pace.tick(2 * STEP);
        order.emplace(pos, true);
        order.emplace(std::pair{pos.second, pos.first}, true);
    }
    const auto value = [&](std::size_t i, std::size_t j) {
        const auto it = sum.find({i, j});
        return it == sum.end() ? std::pair{0.0, 0.0} : it->second;
    };
    for (const auto& [pos, unused] : order) {
        (void)unused;
        pace.tick(STEP);
        const auto [a_re, a_im] = value(pos.first, pos.second);
        const auto [b_re, b_im] = value(pos.second, pos.first);
        // The rule of read_herm: a NaN passes.
        if (std::fabs(a_re - b_re) > HERM_TOL || std::fabs(a_im + b_im) > HERM_TOL)
            return Asymmetry{pos.first, pos.second, a_re, a_im, b_re, b_im};
    }
    return std::nullopt;
}

// ---- herm_cone, herm_split -------------------------------------------------------------------

namespace {

constexpr const char* LENGTHS_MSG =
    "gam, nnz and start must all carry one value per constraint: got {}, {} and {}";
constexpr const char* LOST_MSG =
    "the returned point lost strict feasibility, so its objective certifies nothing";
constexpr const char* DUAL_MSG = "the dual objective is not finite at the returned point";

void check_lengths(const std::vector<double>& gam, const std::vector<std::uint64_t>& nnz,
                   const std::vector<double>& start) {
    if (gam.size() != nnz.size() || nnz.size() != start.size())
        throw Invalid(msg(LENGTHS_MSG, gam.size(), nnz.size(), start.size()));
}

// Four or five numbers per nonzero; the count is formed in 128 bits so no sum of nnz wraps.
void check_terms_length(const std::vector<double>& terms, const std::vector<std::uint64_t>& nnz,
                        unsigned per, const char* tmpl) {
    u128 total = 0;
    for (const std::uint64_t k : nnz) total += k;
    const u128 want = total * per;
    if (want != terms.size()) throw Invalid(msg(tmpl, fmt_u128(want), terms.size()));
}

[[noreturn]] void not_hermitian(std::size_t constraint, std::optional<std::size_t> block,
                                const Asymmetry& a) {
    const std::string where =
        block ? msg("constraint {} is not Hermitian in block {}", constraint, *block)
              : msg("constraint {} is not Hermitian", constraint);
    throw Invalid(msg("{}: its entries ({}, {}) sum to {} + {}i against ({}, {})'s {} + {}i, a "
                      "mismatch above {}. List both triangles of every constraint matrix: a bound "
                      "certified over a matrix that is not Hermitian bounds nothing",
                      where, a.i, a.j, a.re_ij, a.im_ij, a.j, a.i, a.re_ji, a.im_ji, HERM_TOL));
}

// The constraint vectors finite: a NaN in gam ran the whole solve and failed only at the dual
// objective.
void check_constraints(const std::vector<double>& gam, const std::vector<double>& start) {
    check_finite_each("gam", gam);
    check_finite_each("start", start);
}

// Refuses, before anything is copied, a solve of m constraints over blocks of these sides, with
// `terms` nonzeros held at term_bytes each, that does not fit in this process's memory: counted
// under len(gam) where the Newton system of the constraints takes the most, else under the
// length of w_re (w_entries).
void check_cone_memory(std::size_t m, std::span<const std::uint64_t> sides, u128 terms,
                       unsigned term_bytes, std::size_t w_entries) {
    const u128 system = static_cast<u128>(mul_size(m, m, "gam")) * (3 * sizeof(double));
    // The copies of W's blocks and of the terms, with a list per constraint and block, live
    // through the solve. Every block's slack lives through a Newton step (16 bytes an entry),
    // and the iterates and the step's vectors take at most 64 bytes a constraint. Beside them,
    // at the largest of three moments: the Hessian while a block's terms are summed, with that
    // block's Cholesky factor, its inverse, their interleaved copies (four more of its matrices)
    // and the regrouped copy of its terms (at most 32 bytes a term, 64 a constraint); the
    // Hessian, its scaled copy and its factor; the certificate's inverses of the blocks done,
    // with the factor of the block being inverted and the two planes of its inverse (the last of
    // which becomes that block's).
    u128 slack = 0, widest = 0;
    for (const std::uint64_t side : sides) {
        const u128 entries = static_cast<u128>(side) * side;
        slack += 16 * entries;
        widest = std::max(widest, entries);
    }
    const u128 lists = term_bytes * terms + 24 * static_cast<u128>(m) * sides.size();
    const u128 vectors = 64 * static_cast<u128>(m);
    const u128 summing = system / 3 + 64 * widest + 32 * terms + vectors;
    const u128 certificate = slack + 32 * widest;
    const u128 bytes = 2 * slack + lists + std::max({summing, system, certificate}) + vectors;
    const Alloc need = bytes_alloc(bytes);
    if (bytes - system > system)
        check_memory("len(w_re)", w_entries, "matrix entries", {need});
    else
        check_memory("len(gam)", m, "constraints", {need});
}

ConeResult finish(const Cone& cone, const std::vector<double>& start, double gaptol,
                  const char* start_msg) {
    if (!feasible(cone.blocks, start)) throw Invalid(start_msg);
    Certificate cert = Cone::run(cone, start, gaptol);
    if (!feasible(cone.blocks, cert.y)) throw Invalid(LOST_MSG);
    if (!std::isfinite(cert.dual)) throw Invalid(DUAL_MSG);
    return {cert.dual, cert.gap, cert.iterations, to_string(cert.status), std::move(cert.y)};
}

}  // namespace

ConeResult herm_cone(std::vector<double> w_re, std::vector<double> w_im, std::vector<double> terms,
                     std::vector<std::uint64_t> nnz, std::vector<double> gam,
                     std::vector<double> start, double gaptol) {
    check_pos("gaptol", gaptol);
    {
        // W's side as read_herm finds it; a length that is not a square is read_herm's to refuse.
        const std::size_t len = w_re.size();
        const std::uint64_t side = square_side(len);
        if (side != 0)
            check_cone_memory(gam.size(), {&side, 1}, terms.size() / 4, sizeof(Term), len);
    }
    Cx w = read_herm("W", w_re, w_im);
    const std::size_t n = w.n;
    check_lengths(gam, nnz, start);
    check_terms_length(terms, nnz, 4,
                       "terms must hold {} numbers -- four per nonzero, (i, j, re, im) -- got {}");

    const std::size_t m = gam.size();
    std::vector<std::vector<Term>> lists(m);
    std::size_t at = 0;
    gil::Pace pace;  // the terms are as many as the caller gives
    for (std::size_t c = 0; c < m; ++c) {
        lists[c].reserve(nnz[c]);
        for (std::uint64_t e = 0; e < nnz[c]; ++e, at += 4) {
            pace.tick(1);
            // Indices arrive as floats: truncated toward zero, negatives and NaN to 0, 2^64 and
            // beyond to the largest unsigned value (a plain cast would be undefined there).
            const std::uint64_t i = sat_u64(terms[at]);
            const std::uint64_t j = sat_u64(terms[at + 1]);
            if (!(i < n && j < n))
                throw Invalid(msg("a constraint entry addresses ({}, {}) in a matrix of side {}",
                                  i, j, n));
            lists[c].push_back(Term{i, j, terms[at + 2], terms[at + 3]});
        }
    }
    for (std::size_t c = 0; c < m; ++c)
        if (const auto bad = asymmetry(lists[c])) not_hermitian(c, std::nullopt, *bad);

    check_constraints(gam, start);
    const Cone cone = Cone::one(std::move(w), std::move(lists), std::move(gam));
    return finish(cone, start, gaptol,
                  "start is not strictly dual feasible: W - sum y_i Gamma_i is not positive "
                  "definite there, and the barrier is undefined");
}

ConeResult herm_split(std::vector<std::uint64_t> sizes, std::vector<double> w_re,
                      std::vector<double> w_im, std::vector<double> terms,
                      std::vector<std::uint64_t> nnz, std::vector<double> gam,
                      std::vector<double> start, double gaptol) {
    check_pos("gaptol", gaptol);
    bool sizes_ok = !sizes.empty();
    for (const std::uint64_t s : sizes) sizes_ok = sizes_ok && s != 0;
    if (!sizes_ok)
        throw Invalid("sizes must name at least one block and no block of side zero");

    // The planes' length, in 128 bits; sides whose squares overflow even that describe planes
    // no sequence can hold.
    u128 total = 0;
    bool overflow = false;
    for (const std::uint64_t s : sizes) {
        const u128 sq = static_cast<u128>(s) * s;
        overflow = overflow || __builtin_add_overflow(total, sq, &total);
    }
    if (overflow)
        throw Invalid(msg("w_re and w_im must hold the concatenated planes of blocks of sides {}, "
                          "more numbers than any sequence holds, got {} and {}",
                          fmt_sizes(sizes), w_re.size(), w_im.size()));
    if (total != w_re.size() || w_im.size() != w_re.size())
        throw Invalid(msg("w_re and w_im must hold {} numbers, the concatenated planes of blocks "
                          "of sides {}, got {} and {}",
                          fmt_u128(total), fmt_sizes(sizes), w_re.size(), w_im.size()));
    check_lengths(gam, nnz, start);
    check_terms_length(
        terms, nnz, 5,
        "terms must hold {} numbers -- five per nonzero, (block, i, j, re, im) -- got {}");

    const std::size_t m = gam.size();
    const std::size_t nb = sizes.size();
    // Each term's list grows by doubling: with the buffer it replaces, up to three times its
    // size at once.
    check_cone_memory(m, sizes, terms.size() / 5, 3 * sizeof(Term), w_re.size());
    Cone cone;
    cone.blocks.reserve(nb);
    std::size_t off = 0;
    for (std::size_t b = 0; b < nb; ++b) {
        const std::size_t len = sizes[b] * sizes[b];
        const std::span<const double> re(w_re.data() + off, len);
        const std::span<const double> im(w_im.data() + off, len);
        off += len;
        cone.blocks.push_back(
            Block{read_herm("a block of W", re, im), std::vector<std::vector<Term>>(m)});
    }

    std::size_t at = 0;
    gil::Pace pace;  // as in herm_cone
    for (std::size_t c = 0; c < m; ++c) {
        for (std::uint64_t e = 0; e < nnz[c]; ++e, at += 5) {
            pace.tick(1);
            const std::uint64_t b = sat_u64(terms[at]);
            const std::uint64_t i = sat_u64(terms[at + 1]);
            const std::uint64_t j = sat_u64(terms[at + 2]);
            if (!(b < nb)) throw Invalid(msg("a constraint entry names block {} of {}", b, nb));
            const std::size_t side = sizes[b];
            if (!(i < side && j < side))
                throw Invalid(msg("a constraint entry addresses ({}, {}) in block {} of side {}",
                                  i, j, b, side));
            cone.blocks[b].terms[c].push_back(Term{i, j, terms[at + 3], terms[at + 4]});
        }
    }
    for (std::size_t c = 0; c < m; ++c)
        for (std::size_t b = 0; b < nb; ++b)
            if (const auto bad = asymmetry(cone.blocks[b].terms[c])) not_hermitian(c, b, *bad);

    check_constraints(gam, start);
    cone.gam = std::move(gam);
    return finish(cone, start, gaptol,
                  "start is not strictly feasible: some block's W - sum y_i Gamma_i is not "
                  "positive definite there, and the barrier is undefined");
}

}  // namespace herm
