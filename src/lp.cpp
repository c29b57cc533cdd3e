// lp.cpp: the dense barrier solver of the dual linear programme and its certificate.
//
// A round at barrier weight t minimises F_t(y) = -t*(b.y) - sum_j ln s_j(y) by damped Newton
// steps; t grows by a factor 12 per centred round. Floating-point expressions are evaluated in
// the order written here (no contraction, no reassociation): the scaling H(i,k)*d_i*d_k in
// particular must multiply by d_i before d_k, or a normal-matrix entry near the bottom of the
// f64 range meets d_i*d_k = inf and a diverging path looks centred.
#include "lp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gil.hpp"
#include "std.hpp"
#include "wide.hpp"

#if OMBREL_HAS_AVX2
#include <immintrin.h>
#endif

namespace lp {

using ombrel::Status;

namespace {

constexpr std::uint64_t MAX_VARIABLES = 8192;
constexpr std::uint64_t MAX_ROWS = 256;

constexpr double GROWTH = 12.0;               // barrier weight factor between centred rounds
constexpr int MAX_RETRIES = 6;                // failed rounds retried, each with sqrt(growth)
constexpr std::uint64_t ROUND_SYSTEMS = 100;  // Newton systems after which a round ends
constexpr double CENTRED = 1e-11;             // squared Newton decrement of a centred point
constexpr double MIN_STEP = 1e-13;            // line search gives up once alpha <= this
constexpr double ARMIJO = 0.25;               // sufficient-decrease fraction of alpha*lambda^2
constexpr double SHIFTS[] = {0.0, 1e-13, 1e-11, 1e-9};  // diagonal shifts of the Cholesky
constexpr int RETRACTIONS = 64;
constexpr double RETRACT_NUDGE = 1e-15;

constexpr std::string_view EMPTY_MSG =
    "a linear programme needs at least one variable and one equality row";
constexpr std::string_view SIZE_MSG =
    "this solver is written for small dense programmes: got {} variables against a cap of {} "
    "and {} rows against a cap of {}";
constexpr std::string_view A_LEN_MSG =
    "a must hold {} entries, {} rows of {} flattened row-major, got {}";
constexpr std::string_view START_LEN_MSG =
    "start is a dual point and carries one value per equality row: got {} for {}";
constexpr std::string_view FINITE_MSG =
    "c, a and b must be finite: an infinite coefficient leaves no dual point to certify";
constexpr std::string_view START_MSG =
    "start is not strictly feasible for the dual: some entry of c - A^T start is <= 0; choose a "
    "start with c - A^T start > 0 in every entry";
constexpr std::string_view CERTIFY_MSG =
    "the dual point could not be certified after {} iterations with status \"{}\": it left the "
    "cone and retraction toward the start did not return it";
constexpr std::string_view VALUE_MSG =
    "the dual objective is not finite at the certified point after {} iterations with status "
    "\"{}\"";

// b.y over the first min(m, len y) terms in index order.
double dual_value(const std::vector<double>& b, std::span<const double> y) {
    const std::size_t k = std::min(b.size(), y.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) sum += b[i] * y[i];
    return sum;
}

// Every entry > 0 (a NaN fails).
bool all_positive(const std::vector<double>& s) {
    for (double x : s)
        if (!(x > 0.0)) return false;
    return true;
}

// The least entry with NaN entries skipped; +inf for an empty or all-NaN vector.
double min_skip_nan(const std::vector<double>& s) {
    double lo = std::numeric_limits<double>::infinity();
    for (double x : s)
        if (x < lo) lo = x;
    return lo;
}

// F_t(y) given s = s(y): b.y times -t, then the logarithms subtracted in order.
double barrier(const Lp& lp, std::span<const double> y, const std::vector<double>& s, double t) {
    double f = -t * dual_value(lp.b, y);
    for (double sj : s) f -= std::log(sj);
    return f;
}

}  // namespace

// ---- the dense kernels, narrow and wide ------------------------------------------------------
namespace kernels {
namespace {
// The normal matrix's rows and columns beyond the last whole tile (from mt on), entry by entry,
// for the columns [j0, j1) of one slab: each entry's running sum goes on in order of j.
void normal_edges(const double* bt, std::size_t m, std::size_t mt, std::size_t j0, std::size_t j1,
                  double* h) {
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t k = std::max(i, mt); k < m; ++k) {
            double acc = h[i * m + k];
            for (std::size_t j = j0; j < j1; ++j) acc += bt[j * m + i] * bt[j * m + k];
            h[i * m + k] = acc;
        }
    }
}

// Tiles on the diagonal also filled entries below it; the mirror of the upper triangle
// overwrites them.
void mirror_upper(double* h, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = i + 1; k < m; ++k) h[k * m + i] = h[i * m + k];
}
}  // namespace

bool cholesky(const double* mm, std::size_t m, double sigma, double* l) {
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            double x = mm[i * m + j];
            if (j == i) x += sigma;
            for (std::size_t k = 0; k < j; ++k) x -= l[i * m + k] * l[j * m + k];
            if (j == i) {
                if (!(x > 0.0)) return false;
                l[i * m + i] = std::sqrt(x);
            } else {
                l[i * m + j] = x / l[j * m + j];
            }
        }
    }
    return true;
}

// H(i, k) = sum_j B(i, j)*B(k, j) for k >= i, then mirrored. Every entry is one running sum over
// j = 0 .. n-1 in order, whatever the tiling: a 4 x 4 tile of entries is carried in registers
// across a slab of columns and written back to H between slabs, so the result is that of the
// plain triple loop to the bit.
void normal(const double* bt, std::size_t n, std::size_t m, double* h) {
    constexpr std::size_t T = 4, SLAB = 128;
    std::fill(h, h + m * m, 0.0);
    const std::size_t mt = m - m % T;  // rows covered by whole tiles
    for (std::size_t j0 = 0; j0 < n; j0 += SLAB) {
        const std::size_t j1 = std::min(n, j0 + SLAB);
        for (std::size_t i0 = 0; i0 < mt; i0 += T) {
            for (std::size_t k0 = i0; k0 < mt; k0 += T) {
                double acc[T][T];
                for (std::size_t a = 0; a < T; ++a)
                    for (std::size_t b = 0; b < T; ++b) acc[a][b] = h[(i0 + a) * m + k0 + b];
                for (std::size_t j = j0; j < j1; ++j) {
                    const double* col = &bt[j * m];
                    for (std::size_t a = 0; a < T; ++a)
                        for (std::size_t b = 0; b < T; ++b) acc[a][b] += col[i0 + a] * col[k0 + b];
                }
                for (std::size_t a = 0; a < T; ++a)
                    for (std::size_t b = 0; b < T; ++b) h[(i0 + a) * m + k0 + b] = acc[a][b];
            }
        }
        normal_edges(bt, m, mt, j0, j1, h);
    }
    mirror_upper(h, m);
}

#if OMBREL_HAS_AVX2
namespace {
// H over the same entries with tiles of 4 rows by 8 columns: for each column j of the slab, the
// four row entries are broadcast and multiplied into two registers of four column entries,
// then added; a product and a sum are each rounded once, as in the scalar tile, and every entry
// still runs over j in order. The slab is first copied into panels of four rows, pk[g] holding
// rows 4g .. 4g + 3 for j = j0 .. j1 - 1 one after the other, so that every tile reads
// consecutive memory. A last tile of 4 columns covers mt - k0 = 4.
OMBREL_AVX2 void normal_tiles(const double* bt, std::size_t m, std::size_t mt, std::size_t j0,
                              std::size_t j1, double* h, double* pk) {
    const std::size_t w = j1 - j0;
    for (std::size_t j = j0; j < j1; ++j)
        for (std::size_t g = 0; g < mt / 4; ++g)
            _mm256_storeu_pd(pk + (g * w + (j - j0)) * 4, _mm256_loadu_pd(bt + j * m + 4 * g));
    for (std::size_t i0 = 0; i0 < mt; i0 += 4) {
        const double* pi = pk + (i0 / 4) * w * 4;
        std::size_t k0 = i0;
        for (; k0 + 8 <= mt; k0 += 8) {
            const double* p0 = pk + (k0 / 4) * w * 4;
            const double* p1 = p0 + w * 4;
            __m256d acc[4][2];
            for (std::size_t a = 0; a < 4; ++a) {
                acc[a][0] = _mm256_loadu_pd(&h[(i0 + a) * m + k0]);
                acc[a][1] = _mm256_loadu_pd(&h[(i0 + a) * m + k0 + 4]);
            }
            for (std::size_t j = 0; j < w; ++j) {
                const __m256d c0 = _mm256_loadu_pd(p0 + 4 * j);
                const __m256d c1 = _mm256_loadu_pd(p1 + 4 * j);
                for (std::size_t a = 0; a < 4; ++a) {
                    const __m256d r = _mm256_broadcast_sd(pi + 4 * j + a);
                    acc[a][0] = _mm256_add_pd(acc[a][0], _mm256_mul_pd(r, c0));
                    acc[a][1] = _mm256_add_pd(acc[a][1], _mm256_mul_pd(r, c1));
                }
            }
            for (std::size_t a = 0; a < 4; ++a) {
                _mm256_storeu_pd(&h[(i0 + a) * m + k0], acc[a][0]);
                _mm256_storeu_pd(&h[(i0 + a) * m + k0 + 4], acc[a][1]);
            }
        }
        if (k0 < mt) {  // mt - k0 == 4
            const double* p0 = pk + (k0 / 4) * w * 4;
            __m256d acc[4];
            for (std::size_t a = 0; a < 4; ++a) acc[a] = _mm256_loadu_pd(&h[(i0 + a) * m + k0]);
            for (std::size_t j = 0; j < w; ++j) {
                const __m256d c0 = _mm256_loadu_pd(p0 + 4 * j);
                for (std::size_t a = 0; a < 4; ++a)
                    acc[a] = _mm256_add_pd(acc[a],
                                           _mm256_mul_pd(_mm256_broadcast_sd(pi + 4 * j + a), c0));
            }
            for (std::size_t a = 0; a < 4; ++a) _mm256_storeu_pd(&h[(i0 + a) * m + k0], acc[a]);
        }
    }
}

// Column j of the factor below the diagonal, rows i .. i + 3 at once: each entry is
// mm(i, j) - l(i, 0)*l(j, 0) - l(i, 1)*l(j, 1) - ... in k order, divided by l(j, j), exactly as
// in the row-by-row loop; lt holds the factor transposed so that the four l(i, k) are adjacent.
OMBREL_AVX2 std::size_t cholesky_column(const double* mm, std::size_t m, std::size_t j,
                                        const double* lt, const double* lrow, double pivot,
                                        double* l, double* ltj) {
    std::size_t i = j + 1;
    const __m256d p = _mm256_set1_pd(pivot);
    for (; i + 4 <= m; i += 4) {
        __m256d x = _mm256_setr_pd(mm[i * m + j], mm[(i + 1) * m + j], mm[(i + 2) * m + j],
                                   mm[(i + 3) * m + j]);
        for (std::size_t k = 0; k < j; ++k)
            x = _mm256_sub_pd(x, _mm256_mul_pd(_mm256_loadu_pd(&lt[k * m + i]),
                                               _mm256_broadcast_sd(lrow + k)));
        x = _mm256_div_pd(x, p);
        _mm256_storeu_pd(ltj + i, x);
        alignas(32) double v[4];
        _mm256_store_pd(v, x);
        for (std::size_t a = 0; a < 4; ++a) l[(i + a) * m + j] = v[a];
    }
    return i;
}
}  // namespace

void normal_avx2(const double* bt, std::size_t n, std::size_t m, double* h) {
    if (m < 8) return normal(bt, n, m, h);  // no tile of 4 x 8 entries
    constexpr std::size_t SLAB = 128;
    std::fill(h, h + m * m, 0.0);
    const std::size_t mt = m - m % 4;
    std::vector<double> pk(SLAB * mt);
    for (std::size_t j0 = 0; j0 < n; j0 += SLAB) {
        const std::size_t j1 = std::min(n, j0 + SLAB);
        normal_tiles(bt, m, mt, j0, j1, h, pk.data());
        normal_edges(bt, m, mt, j0, j1, h);
    }
    mirror_upper(h, m);
}

// Column by column: column j needs only the columns before it, so its pivot is the row-by-row
// loop's pivot j, and the first pivot that is not > 0 is the same one; the entries below it are
// independent of each other and go four rows at a time.
bool cholesky_avx2(const double* mm, std::size_t m, double sigma, double* l, double* lt) {
    if (m < 8) return cholesky(mm, m, sigma, l);  // too small for a column of four rows to pay
    for (std::size_t j = 0; j < m; ++j) {
        const double* lrow = &l[j * m];
        double x = mm[j * m + j];
        x += sigma;
        for (std::size_t k = 0; k < j; ++k) x -= lrow[k] * lrow[k];
        if (!(x > 0.0)) return false;
        const double pivot = std::sqrt(x);
        l[j * m + j] = pivot;
        lt[j * m + j] = pivot;
        std::size_t i = cholesky_column(mm, m, j, lt, lrow, pivot, l, &lt[j * m]);
        for (; i < m; ++i) {
            double y = mm[i * m + j];
            for (std::size_t k = 0; k < j; ++k) y -= l[i * m + k] * lrow[k];
            y = y / pivot;
            l[i * m + j] = y;
            lt[j * m + i] = y;
        }
    }
    return true;
}
#else
void normal_avx2(const double* bt, std::size_t n, std::size_t m, double* h) { normal(bt, n, m, h); }
bool cholesky_avx2(const double* mm, std::size_t m, double sigma, double* l, double*) {
    return cholesky(mm, m, sigma, l);
}
#endif

}  // namespace kernels

namespace {

// Scratch space of the Newton systems, allocated once per solve.
struct Newton {
    wide::Level level;
    std::size_t n, m;
    std::vector<double> at;  // A transposed: at[j*m + i] = a(i, j)
    std::vector<double> bt;  // B transposed: bt[j*m + i] = a(i, j) / s_j
    std::vector<double> g, h, d, mm, l, r, w, z;
    std::vector<double> lt;  // the factor transposed, scratch of the wide Cholesky
    std::vector<double> dy;
    double lambda2 = 0.0;

    Newton(const Lp& lp, wide::Level level_)
        : level(level_), n(lp.n), m(lp.m), at(n * m), bt(n * m), g(m), h(m * m), d(m), mm(m * m),
          l(m * m), r(m), w(m), z(m), lt(level == wide::Level::avx2 ? m * m : 0), dy(m) {
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) at[j * m + i] = lp.a[i * n + j];
    }

    // Cholesky of mm + sigma*I into l, row by row; false when a pivot is not > 0.
    bool factor(double sigma) {
        if (level == wide::Level::avx2)
            return kernels::cholesky_avx2(mm.data(), m, sigma, l.data(), lt.data());
        return kernels::cholesky(mm.data(), m, sigma, l.data());
    }

    void normal_matrix() {
        if (level == wide::Level::avx2) return kernels::normal_avx2(bt.data(), n, m, h.data());
        kernels::normal(bt.data(), n, m, h.data());
    }

    // The Newton direction of F_t at y with slacks s (all > 0). False when the round fails: a
    // normal-matrix diagonal entry not > 0, no shifted factorisation, or a non-finite step.
    bool direction(const Lp& lp, const std::vector<double>& s, double t) {
        for (std::size_t j = 0; j < n; ++j) {
            const double* col = &at[j * m];
            double* out = &bt[j * m];
            const double sj = s[j];
            for (std::size_t i = 0; i < m; ++i) out[i] = col[i] / sj;
        }

        // g_i = -t*b_i + sum_j B(i, j), summed in j order.
        for (std::size_t i = 0; i < m; ++i) g[i] = -t * lp.b[i];
        for (std::size_t j = 0; j < n; ++j) {
            const double* col = &bt[j * m];
            for (std::size_t i = 0; i < m; ++i) g[i] += col[i];
        }

        normal_matrix();

        // Jacobi scaling.
        for (std::size_t i = 0; i < m; ++i)
            if (!(h[i * m + i] > 0.0)) return false;
        for (std::size_t i = 0; i < m; ++i) d[i] = 1.0 / std::sqrt(h[i * m + i]);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t k = 0; k < m; ++k) mm[i * m + k] = h[i * m + k] * d[i] * d[k];
        for (std::size_t i = 0; i < m; ++i) r[i] = -g[i] * d[i];

        bool factored = false;
        for (double sigma : SHIFTS)
            if ((factored = factor(sigma))) break;
        if (!factored) return false;

        for (std::size_t i = 0; i < m; ++i) {
            double x = r[i];
            for (std::size_t k = 0; k < i; ++k) x -= l[i * m + k] * w[k];
            w[i] = x / l[i * m + i];
        }
        for (std::size_t i = m; i-- > 0;) {
            double x = w[i];
            for (std::size_t k = i + 1; k < m; ++k) x -= l[k * m + i] * z[k];
            z[i] = x / l[i * m + i];
        }
        double sum = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            dy[i] = d[i] * z[i];
            sum += dy[i] * g[i];
        }
        lambda2 = -sum;
        for (double x : dy)
            if (!std::isfinite(x)) return false;
        return true;
    }
};

void check_shape(const Lp& lp, std::span<const double> start) {
    if (lp.n == 0 || lp.m == 0 || lp.c.size() != lp.n || lp.b.size() != lp.m ||
        lp.a.size() != lp.n * lp.m || start.size() != lp.m)
        fatal("solve: the programme's lengths disagree with n and m");
}

}  // namespace

std::vector<double> Lp::slack(std::span<const double> y) const {
    if (y.size() < m) fatal("Lp::slack: fewer dual values than rows");
    std::vector<double> s(c);
    for (std::size_t i = 0; i < m; ++i) {
        const double yi = y[i];
        if (yi == 0.0) continue;
        const double* row = &a[i * n];
        for (std::size_t j = 0; j < n; ++j) s[j] -= row[j] * yi;
    }
    return s;
}

LpSolution solve(const Lp& lp, std::span<const double> start, double gaptol) {
    return solve_at(wide::active(), lp, start, gaptol);
}

// Twins: Lmi::run in sdp.cpp and Cone::run in herm.cpp follow the same barrier path. Kept apart on
// purpose: the slack here is a vector and the normal matrix comes from the dense kernels, whose
// order of sums (d_i before d_k) is fixed; a shared solver would change these bits.
LpSolution solve_at(wide::Level level, const Lp& lp, std::span<const double> start,
                    double gaptol) {
    check_shape(lp, start);
    if (!all_positive(lp.slack(start))) throw Invalid(std::string(START_MSG));

    const double n = static_cast<double>(lp.n);
    std::vector<double> y(start.begin(), start.end());
    std::vector<double> y_last = y;
    std::vector<double> trial(lp.m);
    double t = 1.0, t_last = 1.0, growth = GROWTH;
    int retries = 0;
    std::uint64_t total = 0;
    Status status;
    double gap;
    Newton newton(lp, level);
    // Signals are looked for at Newton systems and line-search evaluations (in the units of
    // gil::Pace: a system forms the normal matrix, an evaluation the slacks); y, y_last and t
    // change only between them.
    const std::uint64_t eval_work = lp.n * lp.m;
    const std::uint64_t system_work = eval_work * lp.m / 2 + lp.m * lp.m * lp.m / 6;
    gil::Pace pace;

    for (;;) {
        // One round at weight t; it ends centred or failed.
        bool centred = false;
        std::uint64_t systems = 0;
        for (;;) {
            pace.tick(system_work);
            const std::vector<double> s = lp.slack(y);
            ++systems;
            ++total;
            if (!all_positive(s)) break;
            if (!newton.direction(lp, s, t)) break;
            const double lambda2 = newton.lambda2;
            if (lambda2 <= CENTRED) {
                centred = true;
                break;
            }
            const double f0 = barrier(lp, y, s, t);
            if (!std::isfinite(f0)) break;
            bool accepted = false;
            for (double alpha = 1.0;;) {
                pace.tick(eval_work);
                for (std::size_t i = 0; i < lp.m; ++i) trial[i] = y[i] + alpha * newton.dy[i];
                const std::vector<double> st = lp.slack(trial);
                if (all_positive(st)) {
                    const double f = barrier(lp, trial, st, t);
                    if (std::isfinite(f) && f <= f0 - ARMIJO * alpha * lambda2) {
                        accepted = true;
                        break;
                    }
                }
                alpha *= 0.5;
                if (alpha <= MIN_STEP) break;
            }
            if (!accepted) break;
            y.swap(trial);
            if (systems == ROUND_SYSTEMS) {
                centred = true;
                break;
            }
        }

        if (centred) {
            y_last = y;
            if (n / t <= gaptol) {
                status = Status::converged;
                gap = n / t;
                break;
            }
            t_last = t;
            const double next = t * growth;
            if (!std::isfinite(next)) {
                status = Status::exhausted;
                gap = n / t;
                break;
            }
            t = next;
        } else {
            if (retries >= MAX_RETRIES) {
                status = Status::breakdown;
                gap = n / t_last;
                break;
            }
            y = y_last;
            growth = std::sqrt(growth);
            ++retries;
            t = t_last * growth;
        }
    }

    // Certification: the last centred point if its slacks are >= 0, else the first point on the
    // segment toward the start whose slacks are.
    std::vector<double> cert;
    if (min_skip_nan(lp.slack(y_last)) >= 0.0) {
        cert = std::move(y_last);
    } else {
        const std::vector<double> s = lp.slack(y_last);
        const std::vector<double> s0 = lp.slack(start);
        double theta = 0.0;
        const std::size_t k = std::min(s.size(), s0.size());
        for (std::size_t j = 0; j < k; ++j) {
            if (!(s[j] < 0.0)) continue;
            const double delta = s0[j] - s[j];
            if (!(delta > 0.0)) throw Invalid(msg(CERTIFY_MSG, total, ombrel::to_string(status)));
            const double q = -s[j] / delta;
            if (q > theta) theta = q;
        }
        for (int attempt = 0; attempt < RETRACTIONS; ++attempt) {
            const double th = std::min(theta + RETRACT_NUDGE, 1.0);
            for (std::size_t i = 0; i < lp.m; ++i)
                trial[i] = start[i] * th + y_last[i] * (1.0 - th);
            if (min_skip_nan(lp.slack(trial)) >= 0.0) {
                cert = trial;
                break;
            }
            theta = (th + 1.0) / 2.0;
        }
        if (cert.empty()) throw Invalid(msg(CERTIFY_MSG, total, ombrel::to_string(status)));
    }

    const double value = dual_value(lp.b, cert);
    if (!std::isfinite(value)) throw Invalid(msg(VALUE_MSG, total, ombrel::to_string(status)));
    return LpSolution{status, value, gap, total, std::move(cert)};
}

std::tuple<double, double, std::uint64_t, std::vector<double>> lp_dual(std::vector<double> c,
                                                                      std::vector<double> a,
                                                                      std::vector<double> b,
                                                                      std::vector<double> start,
                                                                      double gaptol) {
    const std::uint64_t n = c.size(), m = b.size();
    if (n == 0 || m == 0) throw Invalid(std::string(EMPTY_MSG));
    if (n > MAX_VARIABLES || m > MAX_ROWS)
        throw Invalid(msg(SIZE_MSG, n, MAX_VARIABLES, m, MAX_ROWS));
    if (a.size() != n * m) throw Invalid(msg(A_LEN_MSG, n * m, m, n, a.size()));
    if (start.size() != m) throw Invalid(msg(START_LEN_MSG, start.size(), m));
    check_pos("gaptol", gaptol);
    for (const auto* v : {&c, &a, &b})
        for (double x : *v)
            if (!std::isfinite(x)) throw Invalid(std::string(FINITE_MSG));

    // The Newton systems: A transposed and its scaled copy (n x m each), the normal matrix, its
    // shifted copy, its factor and the factor transposed (m x m each), the kernels' slab of 128
    // columns; the slacks (a few n-vectors at a time) and the iterates.
    check_memory("len(a)", n * m, "coefficients",
                 {{n * m, 2 * sizeof(double)},
                  {m * m, 4 * sizeof(double)},
                  {n, 4 * sizeof(double)},
                  {m, (128 + 16) * sizeof(double)}});
    const Lp lp{std::move(c), std::move(a), std::move(b), n, m};
    LpSolution sol = solve(lp, start, gaptol);
    return {sol.value, sol.gap, sol.iterations, std::move(sol.y)};
}

}  // namespace lp
