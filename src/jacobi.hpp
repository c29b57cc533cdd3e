// jacobi.hpp: the working layout and the inner loops shared by the three cyclic Jacobi solvers
// (eig in herm.cpp, eigvals in fock.cpp, eig_min in sdp.cpp).
//
// The solvers differ in their arithmetic (the complex solver of herm.cpp rotates both triangles
// independently, the one of fock.cpp keeps an exactly mirrored copy with a separate phase step,
// the real one of sdp.cpp has no phase), and each keeps its own; what they share is the layout
// and the way a loop runs over independent elements. Each kernel below performs, element by
// element, exactly the operations of the solver's plain loop, in the same order and with the
// same operands: only the memory layout and the number of elements handled per instruction
// change, so every path gives the same bits.
//
// Layout: a matrix of side n is kept row by row with a padded row stride (stride(n) entries per
// row, a complex entry being its real and imaginary parts side by side). With a power-of-two
// stride every entry of a column maps to the same few cache sets and a column walk misses on
// nearly every row; the padding makes successive rows start an odd number of cache lines apart.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

namespace jacobi {

// A zero-filled array of doubles for a working matrix. Arrays of a megabyte or more are aligned
// to 2 MB and offered to the kernel as transparent huge pages (map_huge, which maps no more than
// the array's own pages): a column walk touches one page per row, and with 4 KB pages a matrix of
// side 512 spans more pages than the TLB holds. Smaller arrays are aligned to a cache line.
class Plane {
public:
    Plane() = default;
    explicit Plane(std::size_t count);
    Plane(const Plane&) = delete;
    Plane& operator=(const Plane&) = delete;
    Plane(Plane&& o) noexcept : p_(o.p_), bytes_(o.bytes_) {
        o.p_ = nullptr;
        o.bytes_ = 0;
    }
    Plane& operator=(Plane&& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(bytes_, o.bytes_);
        return *this;
    }
    ~Plane();
    double* data() { return p_; }
    double& operator[](std::size_t i) { return p_[i]; }
    const double& operator[](std::size_t i) const { return p_[i]; }

private:
    double* p_ = nullptr;
    std::size_t bytes_ = 0;  // the bytes asked for; from HUGE_BYTES up, map_huge's
};

// Entries per row of the padded layout for a side n: the least ld >= n with ld = 4 (mod 8), so
// that a row of complex entries (16 bytes each) spans an odd number of 64-byte lines and a row
// of real entries (8 bytes) half of one more than a multiple of them.
std::size_t stride(std::size_t n);

// Which implementation the solvers take: the plain loops (the original unpadded code, kept as
// the reference the others are checked against), the padded layout with one element per
// instruction, or the padded layout with AVX2 instructions built without FMA. The default is
// `wide` where the processor has AVX2 (as wide::active() sees it, so OMBREL_SIMD=sse2 narrows
// it too) and `narrow` elsewhere; OMBREL_JACOBI=plain|narrow|wide in the environment chooses
// another, read once per process as env.hpp reads its switches (a request for `wide` without AVX2
// gives `narrow`). Tests and benchmarks that compare the paths within one process switch them
// with set_path; nullopt returns to the environment's choice.
enum class Path { plain, narrow, wide };
Path path();
void set_path(std::optional<Path> p);

struct Kernels {
    // Interleaved complex rows x and y of n entries, phase p = (pr, pi): u = y p (real part
    // y_r pr - y_i pi, imaginary part y_r pi + y_i pr), then x <- c x - s u and y <- c u + s x.
    void (*crot_rows)(double* x, double* y, std::size_t n, double c, double s, double pr,
                      double pi);
    // The same rotation on columns l and m of every row of an interleaved complex matrix with
    // rows of ld complex entries: x = A(k, l), y = A(k, m), for k = 0..n-1 in order.
    void (*crot_cols)(double* a, std::size_t ld, std::size_t n, std::size_t l, std::size_t m,
                      double c, double s, double pr, double pi);
    // The fused phase step and rotation of the mirrored complex solver for the pair (p, q), on
    // every row r outside {p, q}: y = A(r, q) u (real part x_r ur - x_i ui, imaginary part
    // x_r ui + x_i ur), then A(r, p) <- c A(r, p) - s y and A(r, q) <- s A(r, p) + c y (both
    // from the values before), and the mirrors A(p, r), A(q, r) <- their conjugates.
    void (*fock_pair)(double* a, std::size_t ld, std::size_t d, std::size_t p, std::size_t q,
                      double ur, double ui, double c, double s);
    // Real rows x and y of n entries: x <- c x - s y and y <- s x + c y (both from the values
    // before).
    void (*rot_rows)(double* x, double* y, std::size_t n, double c, double s);
    // The same on columns p and q of every row of a real matrix with rows of ld entries.
    void (*rot_cols)(double* a, std::size_t ld, std::size_t n, std::size_t p, std::size_t q,
                     double c, double s);
};

// The kernels of a padded path (narrow or wide; plain has none).
const Kernels& kernels(Path p);

// The AVX2 kernels (jacobi_avx2.cpp, built with -mavx2 -mno-fma); call only where the
// processor has AVX2.
const Kernels& kernels_avx2();

}  // namespace jacobi
