// sdp.cpp: the linear-matrix-inequality barrier solver and its eigenvalue certificate.
//
// A round at weight t minimises t*c.v - sum_k ln det F_k(v) by damped Newton steps, with the
// Newton matrix H_ij = sum_k tr(S_k^-1 F_k^i S_k^-1 F_k^j) and gradient t*c_i - sum_k
// tr(S_k^-1 F_k^i); t grows by 15 per centred round. Expressions are evaluated in the order
// written (no contraction, no reassociation).
#include "sdp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "array.hpp"
#include "gil.hpp"
#include "jacobi.hpp"
#include "std.hpp"

using ombrel::Status;

namespace sdp {
namespace {

constexpr double GROWTH = 15.0;              // barrier weight factor between centred rounds
constexpr int MAX_RETRIES = 6;               // failed rounds retried, each with sqrt(growth)
constexpr std::uint64_t ROUND_STEPS = 120;   // accepted steps after which a round ends
constexpr double CENTRED = 1e-11;            // squared Newton decrement of a centred point
constexpr double MIN_STEP = 1e-13;           // line search gives up once the step is <= this
constexpr double ARMIJO = 0.25;              // sufficient-decrease fraction of step*lambda^2
constexpr double SHIFTS[] = {0.0, 1e-13, 1e-11, 1e-9};  // diagonal shifts of the Newton matrix
constexpr int JACOBI_SWEEPS = 80;
constexpr double JACOBI_TOL = 1e-32;  // off-diagonal mass, relative to the largest entry squared

// Solves (L L^T) z = r with L lower triangular, row-major.
void chol_solve(const std::vector<double>& l, std::size_t m, const std::vector<double>& r,
                std::vector<double>& z) {
    std::vector<double> w(m);
    for (std::size_t i = 0; i < m; ++i) {
        double x = r[i];
        for (std::size_t k = 0; k < i; ++k) x -= l[i * m + k] * w[k];
        w[i] = x / l[i * m + i];
    }
    z.assign(m, 0.0);
    for (std::size_t i = m; i-- > 0;) {
        double x = w[i];
        for (std::size_t k = i + 1; k < m; ++k) x -= l[k * m + i] * z[k];
        z[i] = x / l[i * m + i];
    }
}

struct Direction {
    std::vector<double> dv;
    double lambda2;
};

// The Newton direction of the barrier at (v, t), or nullopt when there is none: a block's slack
// or the scaled Newton matrix does not factor, a diagonal entry is not > 0, or a step component
// is not finite.
std::optional<Direction> newton(const Lmi& lmi, std::span<const double> v, double t) {
    const std::size_t n = lmi.n;
    std::vector<double> g(n, 0.0);
    const std::size_t nc = std::min(n, lmi.c.size());
    for (std::size_t i = 0; i < nc; ++i) g[i] = t * lmi.c[i];
    std::vector<double> h(n * n, 0.0);
    gil::Pace pace;

    for (const Block& blk : lmi.blocks) {
        const std::size_t p = blk.side, pp = p * p;
        const std::optional<std::vector<double>> lo = chol(blk.slack(v), p);
        if (!lo) return std::nullopt;
        const std::vector<double>& l = *lo;

        // L^-1 by rows, then S^-1 = (L^-1)^T L^-1.
        std::vector<double> li(pp, 0.0);
        for (std::size_t i = 0; i < p; ++i) {
            pace.tick(i * i / 2 + 1);
            li[i * p + i] = 1.0 / l[i * p + i];
            for (std::size_t j = 0; j < i; ++j) {
                double sum = 0.0;
                for (std::size_t m = j; m < i; ++m) sum += l[i * p + m] * li[m * p + j];
                li[i * p + j] = -sum / l[i * p + i];
            }
        }
        std::vector<double> si(pp);
        for (std::size_t a = 0; a < p; ++a) {
            pace.tick(p * (p - a));
            for (std::size_t b = 0; b < p; ++b) {
                double sum = 0.0;
                for (std::size_t k = std::max(a, b); k < p; ++k)
                    sum += li[k * p + a] * li[k * p + b];
                si[a * p + b] = sum;
            }
        }

        // P_i = S^-1 F^i S^-1 for every variable; the gradient takes tr(S^-1 F^i).
        std::vector<double> pm(n * pp), tm(pp);
        for (std::size_t i = 0; i < n; ++i) {
            pace.tick(2 * pp * p);
            const double* f = &blk.mats[(i + 1) * pp];
            for (std::size_t a = 0; a < p; ++a)
                for (std::size_t b = 0; b < p; ++b) {
                    double sum = 0.0;
                    for (std::size_t k = 0; k < p; ++k) sum += si[a * p + k] * f[k * p + b];
                    tm[a * p + b] = sum;
                }
            double tr = 0.0;
            for (std::size_t a = 0; a < p; ++a) tr += tm[a * p + a];
            g[i] -= tr;
            double* pi = &pm[i * pp];
            for (std::size_t a = 0; a < p; ++a)
                for (std::size_t b = 0; b < p; ++b) {
                    double sum = 0.0;
                    for (std::size_t k = 0; k < p; ++k) sum += tm[a * p + k] * si[k * p + b];
                    pi[a * p + b] = sum;
                }
        }
        for (std::size_t i = 0; i < n; ++i) {
            pace.tick((n - i) * pp);
            const double* pi = &pm[i * pp];
            for (std::size_t j = i; j < n; ++j) {
                const double* f = &blk.mats[(j + 1) * pp];
                double sum = 0.0;
                for (std::size_t e = 0; e < pp; ++e) sum += pi[e] * f[e];
                h[i * n + j] += sum;
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) h[j * n + i] = h[i * n + j];

    // Jacobi scaling.
    for (std::size_t i = 0; i < n; ++i)
        if (!(h[i * n + i] > 0.0)) return std::nullopt;
    std::vector<double> d(n), hs(n * n), r(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = 1.0 / std::sqrt(h[i * n + i]);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) hs[i * n + j] = d[i] * h[i * n + j] * d[j];
    for (std::size_t i = 0; i < n; ++i) r[i] = -g[i] * d[i];

    std::optional<std::vector<double>> l;
    std::vector<double> shifted(n * n);
    for (double delta : SHIFTS) {
        shifted = hs;
        for (std::size_t i = 0; i < n; ++i) shifted[i * n + i] += delta;
        if ((l = chol(shifted, n))) break;
    }
    if (!l) return std::nullopt;

    std::vector<double> z;
    chol_solve(*l, n, r, z);
    Direction out{std::vector<double>(n), 0.0};
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        out.dv[i] = d[i] * z[i];
        sum += out.dv[i] * g[i];
    }
    out.lambda2 = -sum;
    for (double x : out.dv)
        if (!std::isfinite(x)) return std::nullopt;
    return out;
}

}  // namespace

std::vector<double> Block::slack(std::span<const double> v) const {
    const std::size_t pp = side * side;
    if (mats.size() < (v.size() + 1) * pp)
        fatal("Block::slack: fewer matrices than variables");
    std::vector<double> s(mats.begin(), mats.begin() + static_cast<std::ptrdiff_t>(pp));
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double vi = v[i];
        if (vi == 0.0) continue;
        const double* f = &mats[(i + 1) * pp];
        for (std::size_t e = 0; e < pp; ++e) s[e] += vi * f[e];
    }
    return s;
}

std::optional<std::vector<double>> chol(std::span<const double> a, std::size_t side) {
    std::vector<double> l(side * side, 0.0);
    gil::Pace pace;
    for (std::size_t i = 0; i < side; ++i) {
        pace.tick(i * i / 2 + 1);
        for (std::size_t k = 0; k <= i; ++k) {
            double s = a[i * side + k];
            for (std::size_t m = 0; m < k; ++m) s -= l[i * side + m] * l[k * side + m];
            if (k == i) {
                if (!(s > 0.0)) return std::nullopt;
                l[i * side + i] = std::sqrt(s);
            } else {
                l[i * side + k] = s / l[k * side + k];
            }
        }
    }
    return l;
}

namespace {

// Twins: eig in herm.cpp and eigvals in fock.cpp. Kept apart on purpose: this one is real (no
// phase step) and keeps only the lowest eigenvalue, and each solver's grouping of sums is its own.
// The plain loops on an unpadded copy: the reference the padded paths are checked against.
double eig_min_plain(std::span<const double> in, std::size_t side) {
    std::vector<double> a(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(side * side));
    double f = 0.0;
    for (double x : a)
        if (std::fabs(x) > f) f = std::fabs(x);
    if (f == 0.0) return 0.0;
    const double stop = JACOBI_TOL * (f * f);
    // Signals are looked for between sweeps and between the rows of a sweep; the arithmetic
    // does not depend on where.
    gil::Pace pace;
    for (int sweep = 0; sweep < JACOBI_SWEEPS; ++sweep) {
        pace.tick(side * side);
        double off = 0.0;
        for (std::size_t i = 0; i < side; ++i)
            for (std::size_t j = i + 1; j < side; ++j) off += a[i * side + j] * a[i * side + j];
        if (off <= stop) break;
        for (std::size_t p = 0; p + 1 < side; ++p) {
            pace.tick(2 * side * (side - p));
            for (std::size_t q = p + 1; q < side; ++q) {
                const double apq = a[p * side + q];
                if (apq == 0.0) continue;
                const double theta = (a[q * side + q] - a[p * side + p]) / (2.0 * apq);
                // sgn keeps the sign of a zero and propagates NaN.
                const double sgn = std::isnan(theta) ? theta : std::copysign(1.0, theta);
                const double tau = sgn / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(tau * tau + 1.0);
                const double s = tau * c;
                for (std::size_t r = 0; r < side; ++r) {
                    const double arp = a[r * side + p], arq = a[r * side + q];
                    a[r * side + p] = c * arp - s * arq;
                    a[r * side + q] = s * arp + c * arq;
                }
                for (std::size_t j = 0; j < side; ++j) {
                    const double apj = a[p * side + j], aqj = a[q * side + j];
                    a[p * side + j] = c * apj - s * aqj;
                    a[q * side + j] = s * apj + c * aqj;
                }
            }
        }
    }
    double lo = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < side; ++i)
        if (a[i * side + i] < lo) lo = a[i * side + i];
    return lo;
}

// The same sweeps on the padded layout of jacobi.hpp: the column update of every row, then the
// row update, each by a kernel that performs this loop's operations element by element.
//
// Twins: eig in herm.cpp and eigvals in fock.cpp run the same sweep over the same layout on
// complex matrices, each with its own phase handling and grouping of sums (eig rotates both
// triangles with the phase folded in, eigvals mirrors each rotated entry after a separate phase
// step); this one is real and keeps no eigenvectors.
double eig_min_padded(std::span<const double> in, std::size_t side, const jacobi::Kernels& kern) {
    const std::size_t ld = jacobi::stride(side);
    jacobi::Plane a(side * ld);
    for (std::size_t i = 0; i < side; ++i)
        for (std::size_t j = 0; j < side; ++j) a[i * ld + j] = in[i * side + j];
    double f = 0.0;
    for (std::size_t k = 0; k < side * side; ++k)
        if (std::fabs(in[k]) > f) f = std::fabs(in[k]);
    if (f == 0.0) return 0.0;
    const double stop = JACOBI_TOL * (f * f);
    gil::Pace pace;
    for (int sweep = 0; sweep < JACOBI_SWEEPS; ++sweep) {
        pace.tick(side * side);
        double off = 0.0;
        for (std::size_t i = 0; i < side; ++i)
            for (std::size_t j = i + 1; j < side; ++j) off += a[i * ld + j] * a[i * ld + j];
        if (off <= stop) break;
        for (std::size_t p = 0; p + 1 < side; ++p) {
            pace.tick(2 * side * (side - p));
            for (std::size_t q = p + 1; q < side; ++q) {
                const double apq = a[p * ld + q];
                if (apq == 0.0) continue;
                const double theta = (a[q * ld + q] - a[p * ld + p]) / (2.0 * apq);
                const double sgn = std::isnan(theta) ? theta : std::copysign(1.0, theta);
                const double tau = sgn / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(tau * tau + 1.0);
                const double s = tau * c;
                kern.rot_cols(a.data(), ld, side, p, q, c, s);
                kern.rot_rows(&a[p * ld], &a[q * ld], side, c, s);
            }
        }
    }
    double lo = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < side; ++i)
        if (a[i * ld + i] < lo) lo = a[i * ld + i];
    return lo;
}

}  // namespace

double eig_min(std::span<const double> in, std::size_t side) {
    const jacobi::Path path = jacobi::path();
    if (path == jacobi::Path::plain) return eig_min_plain(in, side);
    return eig_min_padded(in, side, jacobi::kernels(path));
}

std::optional<double> Lmi::barrier(std::span<const double> v, double t) const {
    const std::size_t k = std::min(c.size(), v.size());
    double cv = 0.0;
    for (std::size_t i = 0; i < k; ++i) cv += c[i] * v[i];
    double x = t * cv;
    for (const Block& blk : blocks) {
        const std::optional<std::vector<double>> l = chol(blk.slack(v), blk.side);
        if (!l) return std::nullopt;
        double logs = 0.0;
        for (std::size_t j = 0; j < blk.side; ++j) logs += std::log((*l)[j * blk.side + j]);
        x = x - 2.0 * logs;
    }
    if (!std::isfinite(x)) return std::nullopt;
    return x;
}

// Twins: solve in lp.cpp and Cone::run in herm.cpp follow the same barrier path. Kept apart on
// purpose: real symmetric blocks, minimisation, growth 15 and a Newton matrix of traces summed in
// block order; the certified values depend on that grouping.
LmiSolution Lmi::run(std::span<const double> start, double gaptol) const {
    double nu = 0.0;
    for (const Block& blk : blocks) nu += static_cast<double>(blk.side);
    std::vector<double> v(start.begin(), start.end());
    std::vector<double> v_c = v;
    std::vector<double> trial(v.size());
    double t = 1.0, t_c = 1.0, growth = GROWTH;
    int retries = 0;
    std::uint64_t iterations = 0;
    // Signals are looked for at Newton steps and line-search evaluations (in the units of
    // gil::Pace, an evaluation forms and factors every block's slack); v, v_c and t change only
    // between them.
    std::uint64_t work = 0;
    for (const Block& blk : blocks) {
        const std::uint64_t pp = blk.side * blk.side;
        work += (n + 1) * pp + pp * blk.side / 6;
    }
    gil::Pace pace;

    for (;;) {
        bool centred = false;
        std::uint64_t steps = 0;
        for (;;) {
            pace.tick(work);
            ++iterations;
            const std::optional<Direction> dir = newton(*this, v, t);
            if (!dir) break;
            const double lambda2 = dir->lambda2;
            if (lambda2 <= CENTRED) {
                centred = true;
                break;
            }
            const std::optional<double> f0 = barrier(v, t);
            if (!f0) break;
            bool accepted = false;
            for (double s = 1.0;;) {
                pace.tick(work);
                for (std::size_t i = 0; i < v.size(); ++i) trial[i] = v[i] + s * dir->dv[i];
                const std::optional<double> f = barrier(trial, t);
                if (f && *f <= *f0 - ARMIJO * s * lambda2) {
                    accepted = true;
                    break;
                }
                s = s / 2.0;
                if (!(s > MIN_STEP)) break;
            }
            if (!accepted) break;
            v.swap(trial);
            if (++steps == ROUND_STEPS) {
                centred = true;
                break;
            }
        }

        if (centred) {
            v_c = v;
            const double gap = nu / t;
            if (gap <= gaptol) return {std::move(v_c), Status::converged, gap, iterations};
            const double next = t * growth;
            if (!std::isfinite(next)) return {std::move(v_c), Status::exhausted, gap, iterations};
            t_c = t;
            t = next;
        } else {
            if (retries >= MAX_RETRIES)
                return {std::move(v_c), Status::breakdown, nu / t_c, iterations};
            v = v_c;
            growth = std::sqrt(growth);
            ++retries;
            t = t_c * growth;
        }
    }
}

}  // namespace sdp

namespace {

constexpr std::string_view EMPTY_MSG = "an LMI needs at least one variable and one block";
constexpr std::string_view START_LEN_MSG = "start must carry one value per variable: got {} for {}";
constexpr std::string_view MATS_LEN_MSG =
    "mats must hold {} entries -- {} matrices per block, flattened row-major -- got {}";
constexpr std::string_view MATS_SUM_MSG =
    "mats is too large: the block sizes add up beyond a buffer size";
constexpr std::string_view SIDE0_MSG = "a block of side 0 has no interior";
constexpr std::string_view START_MSG =
    "start is not strictly feasible: some F_k(start) is not positive definite, and the barrier "
    "is undefined there";
constexpr std::string_view SHORT_MSG =
    "the returned point is {} short of feasibility after {} iterations with status \"{}\", so "
    "its objective certifies nothing";
constexpr std::string_view VALUE_MSG = "the objective is not finite at the returned point";

}  // namespace

std::tuple<double, double, std::uint64_t, std::vector<double>> sdp_lmi(
    std::vector<double> c, std::vector<std::uint64_t> dims, std::vector<double> mats,
    std::vector<double> start, double gaptol) {
    if (c.empty() || dims.empty()) throw Invalid(std::string(EMPTY_MSG));
    if (start.size() != c.size()) throw Invalid(msg(START_LEN_MSG, start.size(), c.size()));
    check_pos("gaptol", gaptol);

    // The expected count sum_k (n + 1)*side_k^2, refused rather than wrapped when a side is
    // large enough to overflow it.
    const std::size_t per_block = c.size() + 1;
    std::size_t expected = 0;
    for (std::uint64_t side : dims) {
        const std::size_t term = mul_size(mul_size(per_block, side, "mats"), side, "mats");
        if (term > std::numeric_limits<std::size_t>::max() - expected)
            throw Invalid(std::string(MATS_SUM_MSG));
        expected += term;
    }
    if (expected != mats.size()) throw Invalid(msg(MATS_LEN_MSG, expected, per_block, mats.size()));
    {
        // A Newton step holds, while it sums a block's terms, the Hessian and the block's n
        // products S^-1 F^i S^-1 with four more matrices of its side (the slack's factor, its
        // inverse, S^-1 and one product); then the Hessian, its scaled and shifted copies and the
        // Cholesky factor, n x n each. The iterates and the step's vectors take at most 16
        // n-vectors. With more than one block, each block's matrices are copied out of mats.
        const std::size_t n = c.size();
        std::size_t widest = 0;
        for (std::uint64_t side : dims) widest = std::max<std::size_t>(widest, side * side);
        using Wide = unsigned __int128;
        const Wide square = mul_size(n, n, "c");
        const Wide entries = std::max(4 * square, square + Wide{n + 4} * widest);
        check_memory("len(c)", n, "variables",
                     {bytes_alloc(entries * sizeof(double)),
                      {n, 16 * sizeof(double)},
                      {dims.size() > 1 ? expected : 0, sizeof(double)}});
    }

    sdp::Lmi lmi{std::move(c), {}, 0};
    lmi.n = lmi.c.size();
    lmi.blocks.reserve(dims.size());
    std::size_t at = 0;
    for (std::uint64_t side : dims) {
        if (side == 0) throw Invalid(std::string(SIDE0_MSG));
        const std::size_t count = per_block * side * side;
        // A single block takes mats as it is. Otherwise a block's matrices are as large as the
        // caller makes them: copied in pieces that Ctrl-C can stop between.
        std::vector<double> block;
        if (dims.size() == 1)
            block = std::move(mats);
        else
            paced_append(block, mats.data() + at, count);
        lmi.blocks.push_back(sdp::Block{std::move(block), static_cast<std::size_t>(side)});
        at += count;
    }

    for (const sdp::Block& blk : lmi.blocks)
        if (!sdp::chol(blk.slack(start), blk.side)) throw Invalid(std::string(START_MSG));

    sdp::LmiSolution sol = lmi.run(start, gaptol);

    double lam = std::numeric_limits<double>::infinity();
    for (const sdp::Block& blk : lmi.blocks) {
        const double e = sdp::eig_min(blk.slack(sol.y), blk.side);
        if (e < lam) lam = e;
    }
    if (lam < 0.0)
        throw Invalid(msg(SHORT_MSG, -lam, sol.iterations, ombrel::to_string(sol.status)));

    const std::size_t k = std::min(lmi.c.size(), sol.y.size());
    double value = 0.0;
    for (std::size_t i = 0; i < k; ++i) value += lmi.c[i] * sol.y[i];
    if (!std::isfinite(value)) throw Invalid(std::string(VALUE_MSG));
    return {value, sol.gap, sol.iterations, std::move(sol.y)};
}
