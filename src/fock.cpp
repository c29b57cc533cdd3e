// fock.cpp: truncated single-mode states, channels, measures and phase space.
#include "fock.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "gil.hpp"
#include "jacobi.hpp"
#include "pool.hpp"

namespace fock {
namespace {

// The memory check of the phase-space grids: what the grid's size is and what it counts.
constexpr std::string_view GRID_NAME = "len(xs) * len(ps)";
constexpr std::string_view GRID_UNIT = "grid points";
constexpr std::string_view NO_WEIGHT_MSG = "the state has no weight inside the cutoff: raise it";
constexpr std::string_view FOCK_FIT_MSG = "|{}> does not fit under a cutoff of {} levels";
constexpr std::string_view ODD_CAT_MSG =
    "an odd cat needs a non-zero amplitude: |beta> - |-beta> vanishes at beta = 0";
constexpr std::string_view THERMAL_WEIGHT_MSG =
    "the thermal state has no weight inside the cutoff: raise it";
constexpr std::string_view LOGICAL_MSG = "logical must be 0 or 1, got {}";
constexpr std::string_view DELTA_MSG = "delta must be in [0.05, 2], got {}";
constexpr std::string_view GKP_ZERO_MSG = "the GKP wavefunction integrated to zero";
constexpr std::string_view MATCH_MSG =
    "real and imaginary parts must match in length, got {} and {}";
constexpr std::string_view SQUARE_MSG = "the matrix must be square and non-empty, got {} entries";
constexpr std::string_view ENTRY_MSG = "matrix entries must be finite, entry {} is {}";
constexpr std::string_view HERMITIAN_MSG =
    "rho must be Hermitian, entries ({}, {}) and ({}, {}) differ by {}";
constexpr std::string_view TRACE_MSG = "rho must have unit trace, got {}";
constexpr std::string_view PSD_MSG =
    "rho must be positive semidefinite, its lowest eigenvalue is {}: Hermitian with unit trace "
    "is not enough to be a quantum state";
constexpr std::string_view DISPLACED_MSG =
    "the displaced state fell entirely outside the cutoff: raise it";
constexpr std::string_view FEW_POINTS_MSG = "{} needs at least two points, got {}";
constexpr std::string_view INCREASE_MSG = "{} must increase, got {} .. {}";
constexpr std::string_view SPACING_MSG =
    "{} must be evenly spaced: its mean step is {} but points {} and {} are {} apart. A "
    "quadrature over a non-uniform axis is not an integral";

// pi^(-1/4), the normalisation of the ground-state Hermite function.
constexpr double PI_M14 = 0.7511255444649425;
// Tolerance of from_matrix's Hermiticity, trace and positivity tests.
constexpr double MATRIX_TOL = 1e-9;
// Wigner radii z = x^2 + p^2 above this are outside the recurrence's range; their value is 0.
constexpr double WIGNER_ZMAX = 32768.0;
constexpr std::size_t SLOTS = 6;

double sqrt2() { return std::sqrt(2.0); }

// Key that orders doubles by IEEE total order (-0 before +0) under signed comparison.
std::int64_t total_key(double x) {
    auto k = std::bit_cast<std::int64_t>(x);
    return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
}

double entropy_of(std::span<const double> eig) {
    double s = -0.0;
    for (double l : eig)
        if (l > 1e-14) s += l * std::log2(l);
    return -s;
}

}  // namespace

// ---- representation and constructors --------------------------------------------------------

FockState FockState::build(std::uint64_t d, std::vector<double> re, std::vector<double> im,
                           double discarded) {
    FockState s;
    const std::size_t n = static_cast<std::size_t>(d);
    s.diag_extent.assign(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        std::uint64_t e = 0;
        for (std::size_t m = 0; m + k < n; ++m) {
            const std::size_t at = (m + k) * n + m;
            if (re[at] != 0 || im[at] != 0) e = m + 1;
        }
        s.diag_extent[k] = e;
    }
    if (discarded < 0) discarded = 0;
    else if (discarded > 1) discarded = 1;
    s.re = std::move(re);
    s.im = std::move(im);
    s.cutoff = d;
    s.discarded = discarded;
    return s;
}

FockState FockState::from_amps(std::span<const double> re_amps, std::span<const double> im_amps,
                               double discarded) {
    const std::size_t d = re_amps.size();
    double s = 0.0;
    for (std::size_t n = 0; n < d; ++n) s += re_amps[n] * re_amps[n] + im_amps[n] * im_amps[n];
    if (!(s > 0)) throw Invalid(std::string(NO_WEIGHT_MSG));
    const double scale = 1.0 / std::sqrt(s);
    std::vector<double> cr(d), ci(d);
    for (std::size_t n = 0; n < d; ++n) {
        cr[n] = re_amps[n] * scale;
        ci[n] = im_amps[n] * scale;
    }
    std::vector<double> re(d * d), im(d * d);
    for (std::size_t j = 0; j < d; ++j)
        for (std::size_t l = 0; l < d; ++l) {
            re[j * d + l] = cr[j] * cr[l] + ci[j] * ci[l];
            im[j * d + l] = ci[j] * cr[l] - cr[j] * ci[l];
        }
    return build(d, std::move(re), std::move(im), discarded);
}

FockState::Amps FockState::coh_amps(std::uint64_t d, double a, double b) {
    const std::size_t n = static_cast<std::size_t>(d);
    Amps out{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), 0.0};
    out.re[0] = std::exp(-(a * a + b * b) / 2.0);
    for (std::size_t k = 1; k < n; ++k) {
        const double inv = 1.0 / std::sqrt(static_cast<double>(k));
        // (beta * c_{k-1}) * (1/sqrt(k))
        const double pr = a * out.re[k - 1] - b * out.im[k - 1];
        const double pi = a * out.im[k - 1] + b * out.re[k - 1];
        out.re[k] = pr * inv;
        out.im[k] = pi * inv;
    }
    double norm = 0.0;
    for (std::size_t k = 0; k < n; ++k) norm += out.re[k] * out.re[k] + out.im[k] * out.im[k];
    out.norm = norm;
    return out;
}

FockState FockState::fock(std::uint64_t n, std::uint64_t cutoff) {
    check_cutoff(cutoff);
    if (!(n < cutoff)) throw Invalid(msg(FOCK_FIT_MSG, n, cutoff));
    const std::size_t d = static_cast<std::size_t>(cutoff);
    std::vector<double> re(d, 0.0), im(d, 0.0);
    re[static_cast<std::size_t>(n)] = 1.0;
    return from_amps(re, im, 0.0);
}

FockState FockState::coherent(double x, double p, std::uint64_t cutoff) {
    check_cutoff(cutoff);
    check_finite("x", x);
    check_finite("p", p);
    const Amps c = coh_amps(cutoff, x / sqrt2(), p / sqrt2());
    return from_amps(c.re, c.im, 1.0 - c.norm);
}

FockState FockState::cat(double x, double p, bool odd, std::uint64_t cutoff) {
    check_cutoff(cutoff);
    check_finite("x", x);
    check_finite("p", p);
    const double br = x / sqrt2(), bi = p / sqrt2();
    const double big_b = br * br + bi * bi;
    Amps c = coh_amps(cutoff, br, bi);
    const std::size_t parity = odd ? 1 : 0;
    double kept = 0.0;
    for (std::size_t n = 0; n < c.re.size(); ++n) {
        if (n % 2 == parity) {
            c.re[n] = 2.0 * c.re[n];
            c.im[n] = 2.0 * c.im[n];
            kept += c.re[n] * c.re[n] + c.im[n] * c.im[n];
        } else {
            c.re[n] = 0.0;
            c.im[n] = 0.0;
        }
    }
    // The odd norm 2(1 - exp(-2B)) cancels for small |beta| (it read 0 below |beta| ~ 1e-8 and
    // lost its digits near it); while exp(-2B) > 1/2 it is formed as -2 expm1(-2B), which
    // vanishes only at B = 0. From exp(-2B) <= 1/2 on the literal form is accurate and kept.
    if (odd && big_b == 0) throw Invalid(std::string(ODD_CAT_MSG));
    const double ex = std::exp(-2.0 * big_b);
    const double full = (odd && ex > 0.5) ? -2.0 * std::expm1(-2.0 * big_b)
                                          : 2.0 * (1.0 + (odd ? -ex : ex));
    return from_amps(c.re, c.im, 1.0 - kept / full);
}

FockState FockState::squeezed(double r, std::uint64_t cutoff) {
    check_cutoff(cutoff);
    check_finite("r", r);
    const std::size_t d = static_cast<std::size_t>(cutoff);
    // <2g|S(r)|0> = (-tanh r)^g sqrt((2g)!) / (2^g g! sqrt(cosh r)), by successive ratios.
    const double t = std::tanh(r);
    std::vector<double> c(d, 0.0), zeros(d, 0.0);
    c[0] = 1.0 / std::sqrt(std::cosh(r));
    for (std::size_t n = 2; n < d; n += 2) {
        const double g2 = static_cast<double>(n);
        c[n] = c[n - 2] * (-t) * std::sqrt((g2 - 1.0) / g2);
    }
    double norm = 0.0;
    for (double v : c) norm += v * v;
    return from_amps(c, zeros, 1.0 - norm);
}

FockState FockState::thermal(double nbar, std::uint64_t cutoff) {
    check_cutoff(cutoff);
    check_nonneg("nbar", nbar);
    const std::size_t d = static_cast<std::size_t>(cutoff);
    std::vector<double> pop(d);
    pop[0] = 1.0 / (1.0 + nbar);
    const double q = nbar / (1.0 + nbar);
    for (std::size_t n = 1; n < d; ++n) pop[n] = pop[n - 1] * q;
    double u = 0.0;
    for (double v : pop) u += v;
    if (!(u > 0)) throw Invalid(std::string(THERMAL_WEIGHT_MSG));
    std::vector<double> re(d * d, 0.0), im(d * d, 0.0);
    for (std::size_t n = 0; n < d; ++n) re[n * d + n] = pop[n] / u;
    return build(d, std::move(re), std::move(im), 1.0 - u);
}

// Finite-energy GKP codeword in the symmetric approximation: Gaussian peaks of variance
// delta^2/2 at x_s = 2 s sqrt(pi) (+ sqrt(pi) for logical 1) under an envelope of variance
// 1/(2 delta^2) (Gottesman, Kitaev, Preskill, Phys. Rev. A 64, 012310 (2001)), projected on the
// Hermite functions by a rectangle rule on a fine grid.
FockState FockState::gkp(std::uint64_t logical, double delta, std::uint64_t cutoff) {
    check_cutoff(cutoff);
    if (!(logical <= 1)) throw Invalid(msg(LOGICAL_MSG, logical));
    if (!(std::isfinite(delta) && delta >= 0.05 && delta <= 2))
        throw Invalid(msg(DELTA_MSG, delta));
    const std::size_t d = static_cast<std::size_t>(cutoff);
    const double spi = std::sqrt(PI);
    const double x0 = logical == 1 ? spi : 0.0;
    // std::max keeps its first argument when the second is NaN.
    const double half = std::max(6.0 / delta, std::sqrt(2.0 * static_cast<double>(d)) + 5.0);
    const std::int64_t m = sat_i64(std::ceil((6.0 * delta + half) / (2.0 * spi)));

    std::vector<double> centre, weight;
    for (std::int64_t s = -(m + 1); s <= m + 1; ++s) {
        const double xs = (2.0 * static_cast<double>(s)) * spi + x0;
        centre.push_back(xs);
        weight.push_back(std::exp(-(delta * delta) * (xs * xs) / 2.0));
    }
    const double h = std::min(delta / 12.0, 0.02);
    const std::uint64_t e = sat_u64(std::ceil(half / h));
    const double two_d2 = 2.0 * (delta * delta);
    const double r2 = sqrt2();

    std::vector<double> c(d, 0.0), phi(d, 0.0);
    double w_total = 0.0;
    gil::Pace pace;
    for (std::uint64_t i = 0; i <= 2 * e; ++i) {
        pace.tick(centre.size() + 2 * d);
        const double x = static_cast<double>(i) * h - half;
        double psi = 0.0;
        for (std::size_t s = 0; s < centre.size(); ++s) {
            const double u = x - centre[s];
            psi += weight[s] * std::exp(-(u * u) / two_d2);
        }
        phi[0] = PI_M14 * std::exp(-(x * x) / 2.0);
        if (d > 1) phi[1] = r2 * x * phi[0];
        for (std::size_t n = 1; n + 1 < d; ++n) {
            const double nf = static_cast<double>(n);
            phi[n + 1] = std::sqrt(2.0 / (nf + 1.0)) * x * phi[n] -
                         std::sqrt(nf / (nf + 1.0)) * phi[n - 1];
        }
        const double hp = h * psi;
        for (std::size_t n = 0; n < d; ++n) c[n] += hp * phi[n];
        w_total += h * (psi * psi);
    }
    if (!(w_total > 0)) throw Invalid(std::string(GKP_ZERO_MSG));
    const double root = std::sqrt(w_total);
    double kept = 0.0;
    for (std::size_t n = 0; n < d; ++n) {
        c[n] = c[n] / root;
        kept += c[n] * c[n];
    }
    const std::vector<double> zeros(d, 0.0);
    return from_amps(c, zeros, 1.0 - kept);
}

std::uint64_t FockState::matrix_side(std::uint64_t re_len, std::uint64_t im_len) {
    const std::uint64_t n = re_len;
    if (re_len != im_len) throw Invalid(msg(MATCH_MSG, re_len, im_len));
    // Far past the largest side, where the root of n rounds, d*d may miss n or wrap: the first
    // check refuses it or check_cutoff does.
    const double root = std::round(std::sqrt(static_cast<double>(n)));
    const auto d = static_cast<std::uint64_t>(root);
    if (d == 0 || d * d != n) throw Invalid(msg(SQUARE_MSG, n));
    check_cutoff(d);
    return d;
}

FockState FockState::from_matrix(std::vector<double> re, std::vector<double> im) {
    const std::size_t n = re.size();
    const std::size_t d = matrix_side(re.size(), im.size());
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(re[k])) throw Invalid(msg(ENTRY_MSG, k, re[k]));
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(im[k])) throw Invalid(msg(ENTRY_MSG, n + k, im[k]));
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            const double diff = std::fabs(re[i * d + j] - re[j * d + i]) +
                                std::fabs(im[i * d + j] + im[j * d + i]);
            if (diff > MATRIX_TOL)
                throw Invalid(msg(HERMITIAN_MSG, i, j, j, i, fmt_exp_fixed(diff, 3)));
        }
    double t = 0.0;
    for (std::size_t k = 0; k < d; ++k) t += re[k * d + k];
    if (std::fabs(t - 1.0) > MATRIX_TOL) throw Invalid(msg(TRACE_MSG, fmt_fixed(t, 9)));
    const double lowest = eigvals(d, re, im)[0];
    if (lowest < -MATRIX_TOL) throw Invalid(msg(PSD_MSG, fmt_exp_fixed(lowest, 3)));
    return build(d, std::move(re), std::move(im), 0.0);
}

FockState FockState::restore(std::vector<double> re, std::vector<double> im, double discarded) {
    FockState s = from_matrix(std::move(re), std::move(im));
    check_prob("discarded", discarded);
    s.discarded = discarded;
    return s;
}

namespace {

// Twins: eig in herm.cpp and eig_min in sdp.cpp. Kept apart on purpose: this one keeps an exactly
// mirrored copy with a separate phase step, and each solver's grouping of sums is part of its bits.
// Cyclic Jacobi for a complex Hermitian matrix: each pair (p, q) is first made real by a phase
// on column and row q, then annihilated by a real rotation. The plain loops, on unpadded
// planes: the reference the padded paths are checked against.
std::vector<double> eigvals_plain(std::size_t d, std::span<const double> re_in,
                                  std::span<const double> im_in) {
    std::vector<double> re(re_in.begin(), re_in.end()), im(im_in.begin(), im_in.end());
    double f = 0.0;
    for (std::size_t k = 0; k < d * d; ++k) f += re[k] * re[k] + im[k] * im[k];
    f = std::max(f, 0x1p-1022);
    const double tau = std::max(((static_cast<double>(d * d) * 4.0) * 0x1p-104) * f, 1e-30);
    // Signals are looked for between sweeps and between the rows of a sweep; the arithmetic
    // does not depend on where.
    gil::Pace pace;
    for (int sweep = 0; sweep < 64; ++sweep) {
        pace.tick(d * d);
        double off = 0.0;
        for (std::size_t j = 0; j < d; ++j)
            for (std::size_t l = j + 1; l < d; ++l)
                off += re[j * d + l] * re[j * d + l] + im[j * d + l] * im[j * d + l];
        if (off <= tau) break;
        for (std::size_t p = 0; p + 1 < d; ++p) {
            pace.tick(3 * d * (d - p));
            for (std::size_t q = p + 1; q < d; ++q) {
                const double a = std::hypot(re[p * d + q], im[p * d + q]);
                if (a <= 1e-300) continue;
                // Phase step: column q times u = conj(A[p][q]) / a, row q its conjugate.
                const double ur = re[p * d + q] / a, ui = -im[p * d + q] / a;
                for (std::size_t r = 0; r < d; ++r) {
                    if (r == q) continue;
                    const double xr = re[r * d + q], xi = im[r * d + q];
                    const double yr = xr * ur - xi * ui, yi = xr * ui + xi * ur;
                    re[r * d + q] = yr;
                    im[r * d + q] = yi;
                    re[q * d + r] = yr;
                    im[q * d + r] = -yi;
                }
                // Real rotation of the 2 x 2 block [[A_pp, a], [a, A_qq]].
                const double theta = (re[q * d + q] - re[p * d + p]) / (2.0 * a);
                const double t = theta >= 0 ? 1.0 / (theta + std::sqrt(theta * theta + 1.0))
                                            : -1.0 / (std::sqrt(theta * theta + 1.0) - theta);
                re[p * d + p] -= a * t;
                re[q * d + q] += a * t;
                re[p * d + q] = 0.0;
                im[p * d + q] = 0.0;
                re[q * d + p] = 0.0;
                im[q * d + p] = 0.0;
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                for (std::size_t r = 0; r < d; ++r) {
                    if (r == p || r == q) continue;
                    const double rp = re[r * d + p], ip = im[r * d + p];
                    const double rq = re[r * d + q], iq = im[r * d + q];
                    const double nrp = c * rp - s * rq, nip = c * ip - s * iq;
                    const double nrq = s * rp + c * rq, niq = s * ip + c * iq;
                    re[r * d + p] = nrp;
                    im[r * d + p] = nip;
                    re[r * d + q] = nrq;
                    im[r * d + q] = niq;
                    re[p * d + r] = nrp;
                    im[p * d + r] = -nip;
                    re[q * d + r] = nrq;
                    im[q * d + r] = -niq;
                }
            }
        }
    }
    std::vector<double> out(d);
    for (std::size_t k = 0; k < d; ++k) out[k] = re[k * d + k];
    std::stable_sort(out.begin(), out.end(),
                     [](double x, double y) { return total_key(x) < total_key(y); });
    return out;
}

// The same sweeps on the padded interleaved layout of jacobi.hpp. The phase step of a pair
// changes row r's entries in column and row q only and the rotation of row r reads that row's
// entries alone, so the kernel runs both for one row before the next; the entries (p, q) and
// (q, p) it would write for r = p are zeroed afterwards anyway, and the diagonal is untouched by
// the phase step.
//
// Twins: eig in herm.cpp and eig_min in sdp.cpp run the same sweep over the same layout, with
// their sums grouped differently: eig rotates the two triangles independently with the phase
// folded into the rotation (so its copy is Hermitian only up to rounding), eig_min is real.
// Here every rotated entry is mirrored into the other triangle, as the plain loops do.
std::vector<double> eigvals_padded(std::size_t d, std::span<const double> re_in,
                                   std::span<const double> im_in, const jacobi::Kernels& kern) {
    const std::size_t ld = jacobi::stride(d);
    jacobi::Plane A(2 * d * ld);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            A[2 * (i * ld + j)] = re_in[i * d + j];
            A[2 * (i * ld + j) + 1] = im_in[i * d + j];
        }
    const auto at = [ld](std::size_t i, std::size_t j) { return 2 * (i * ld + j); };
    double f = 0.0;
    for (std::size_t k = 0; k < d * d; ++k) f += re_in[k] * re_in[k] + im_in[k] * im_in[k];
    f = std::max(f, 0x1p-1022);
    const double tau = std::max(((static_cast<double>(d * d) * 4.0) * 0x1p-104) * f, 1e-30);
    gil::Pace pace;
    for (int sweep = 0; sweep < 64; ++sweep) {
        pace.tick(d * d);
        double off = 0.0;
        for (std::size_t j = 0; j < d; ++j)
            for (std::size_t l = j + 1; l < d; ++l)
                off += A[at(j, l)] * A[at(j, l)] + A[at(j, l) + 1] * A[at(j, l) + 1];
        if (off <= tau) break;
        for (std::size_t p = 0; p + 1 < d; ++p) {
            pace.tick(3 * d * (d - p));
            for (std::size_t q = p + 1; q < d; ++q) {
                const double a = std::hypot(A[at(p, q)], A[at(p, q) + 1]);
                if (a <= 1e-300) continue;
                const double ur = A[at(p, q)] / a, ui = -A[at(p, q) + 1] / a;
                const double theta = (A[at(q, q)] - A[at(p, p)]) / (2.0 * a);
                const double t = theta >= 0 ? 1.0 / (theta + std::sqrt(theta * theta + 1.0))
                                            : -1.0 / (std::sqrt(theta * theta + 1.0) - theta);
                A[at(p, p)] -= a * t;
                A[at(q, q)] += a * t;
                A[at(p, q)] = 0.0;
                A[at(p, q) + 1] = 0.0;
                A[at(q, p)] = 0.0;
                A[at(q, p) + 1] = 0.0;
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                kern.fock_pair(A.data(), ld, d, p, q, ur, ui, c, s);
            }
        }
    }
    std::vector<double> out(d);
    for (std::size_t k = 0; k < d; ++k) out[k] = A[at(k, k)];
    std::stable_sort(out.begin(), out.end(),
                     [](double x, double y) { return total_key(x) < total_key(y); });
    return out;
}

}  // namespace

std::vector<double> eigvals(std::uint64_t dd, std::span<const double> re_in,
                            std::span<const double> im_in) {
    const std::size_t d = static_cast<std::size_t>(dd);
    const jacobi::Path path = jacobi::path();
    if (path == jacobi::Path::plain) return eigvals_plain(d, re_in, im_in);
    return eigvals_padded(d, re_in, im_in, jacobi::kernels(path));
}

// ---- channels ---------------------------------------------------------------------------------

FockState FockState::loss(double eta) const {
    check_prob("eta", eta);
    const std::size_t d = static_cast<std::size_t>(cutoff);
    const std::vector<double> lf = ln_fact(cutoff);
    const double lt = std::log(1.0 - eta), le = std::log(eta);
    // Kraus table A[m][l] = sqrt(C(m+l, l) eta^m (1-eta)^l): from level m+l to m, l photons lost.
    // The logarithm terms with a zero multiplier are left out, so eta = 0 or 1 never forms 0*inf.
    std::vector<double> kraus(d * d, 0.0);
    for (std::size_t m = 0; m < d; ++m)
        for (std::size_t l = 0; m + l < d; ++l) {
            double x = (lf[m + l] - lf[m] - lf[l]) / 2.0;
            if (l > 0) x += (static_cast<double>(l) / 2.0) * lt;
            if (m > 0) x += (static_cast<double>(m) / 2.0) * le;
            kraus[m * d + l] = std::exp(x);
        }
    std::vector<double> nre(d * d), nim(d * d);
    gil::Pace pace;
    for (std::size_t i = 0; i < d; ++i) {
        pace.tick(d * (d - i));
        for (std::size_t j = 0; j < d; ++j) {
            const std::size_t top = d - std::max(i, j);
            double sr = 0.0, si = 0.0;
            for (std::size_t l = 0; l < top; ++l) {
                const double w = kraus[i * d + l] * kraus[j * d + l];
                const std::size_t at = (i + l) * d + (j + l);
                sr += w * re[at];
                si += w * im[at];
            }
            nre[i * d + j] = sr;
            nim[i * d + j] = si;
        }
    }
    return build(cutoff, std::move(nre), std::move(nim), discarded);
}

FockState FockState::rotate(double theta) const {
    check_finite("theta", theta);
    const std::size_t d = static_cast<std::size_t>(cutoff);
    // (i - j) theta rounds to a double whose error, up to 2^-53 (d - 1) |theta|, grows with
    // theta: once it nears 2 pi ((d - 1) |theta| near 6e16) the phases stop being those of one
    // unitary and the state can lose positivity, and past 1.8e308 / (d - 1) the product
    // overflows to a NaN phase. Beyond
    // |theta| = 1024 (an error of 6e-11 rad at d = 512) theta is first reduced mod 2 pi exactly
    // (turn_remainder); the phases (i - j) r are then within about 1e-12 rad of (i - j) theta
    // mod 2 pi.
    const double base = std::fabs(theta) <= 1024.0 ? theta : turn_remainder(theta);
    std::vector<double> sn(2 * d - 1), cs(2 * d - 1);
    for (std::size_t k = 0; k + 1 < 2 * d; ++k) {
        const double angle = (static_cast<double>(k) - static_cast<double>(d - 1)) * base;
        sn[k] = std::sin(angle);
        cs[k] = std::cos(angle);
    }
    std::vector<double> nre(d * d), nim(d * d);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            const std::size_t k = (d - 1) + i - j;
            const double s = sn[k], c = cs[k];
            const double r = re[i * d + j], m = im[i * d + j];
            nre[i * d + j] = c * r - s * m;
            nim[i * d + j] = s * r + c * m;
        }
    return build(cutoff, std::move(nre), std::move(nim), discarded);
}

FockState FockState::displace(double dx, double dp) const {
    check_finite("dx", dx);
    check_finite("dp", dp);
    const std::size_t d = static_cast<std::size_t>(cutoff);
    const double a = dx / sqrt2(), b = dp / sqrt2();
    const double big_b = b * b + a * a;
    const Amps c = coh_amps(cutoff, a, b);
    // <n|D(beta)|m> for n >= m is c_{n-m} times the normalised Laguerre polynomial
    // sqrt(m! k!/(m+k)!) L_m^(k)(|beta|^2), k = n - m (Cahill, Glauber, Phys. Rev. 177, 1857
    // (1969)); the upper triangle follows from D(beta)^dagger = D(-beta).
    std::vector<double> dre(d * d, 0.0), dim(d * d, 0.0);
    for (std::size_t k = 0; k < d; ++k) {
        const double v = k % 2 == 0 ? 1.0 : -1.0;
        double w_prev = 0.0, w = 1.0;
        for (std::size_t m = 0; m + k < d; ++m) {
            dre[(m + k) * d + m] = c.re[k] * w;
            dim[(m + k) * d + m] = c.im[k] * w;
            dre[m * d + m + k] = v * c.re[k] * w;
            dim[m * d + m + k] = -v * c.im[k] * w;
            const double next =
                ((static_cast<double>(2 * m + 1 + k) - big_b) * w -
                 std::sqrt(static_cast<double>((k + m) * m)) * w_prev) /
                std::sqrt(static_cast<double>((m + 1 + k) * (m + 1)));
            w_prev = w;
            w = next;
        }
    }
    // T = D rho, each entry summed over n in ascending order.
    std::vector<double> tre(d * d, 0.0), tim(d * d, 0.0);
    gil::Pace pace;
    for (std::size_t i = 0; i < d; ++i) {
        pace.tick(d * d);
        double* tr = &tre[i * d];
        double* ti = &tim[i * d];
        for (std::size_t n = 0; n < d; ++n) {
            const double xr = dre[i * d + n], xi = dim[i * d + n];
            const double* rr = &re[n * d];
            const double* ri = &im[n * d];
            for (std::size_t j = 0; j < d; ++j) {
                tr[j] += xr * rr[j] - xi * ri[j];
                ti[j] += xr * ri[j] + xi * rr[j];
            }
        }
    }
    // rho' = T D^dagger.
    std::vector<double> nre(d * d), nim(d * d);
    for (std::size_t i = 0; i < d; ++i) {
        pace.tick(d * d);
        for (std::size_t j = 0; j < d; ++j) {
            double sr = 0.0, si = 0.0;
            for (std::size_t n = 0; n < d; ++n) {
                const double tr = tre[i * d + n], ti = tim[i * d + n];
                const double xr = dre[j * d + n], xi = dim[j * d + n];
                sr += tr * xr + ti * xi;
                si += ti * xr - tr * xi;
            }
            nre[i * d + j] = sr;
            nim[i * d + j] = si;
        }
    }
    double t = 0.0;
    for (std::size_t k = 0; k < d; ++k) t += nre[k * d + k];
    // The block of a unitary keeps at most the whole trace. Far out the Laguerre values overflow
    // before the coherent factor underflows, and the trace comes out infinite or NaN: that is
    // the same loss of the whole state, not a state to normalise.
    if (!(t > 0) || !std::isfinite(t)) throw Invalid(std::string(DISPLACED_MSG));
    for (std::size_t k = 0; k < d * d; ++k) {
        nre[k] = nre[k] / t;
        nim[k] = nim[k] / t;
    }
    return build(cutoff, std::move(nre), std::move(nim), 1.0 - t * (1.0 - discarded));
}

// ---- measures ---------------------------------------------------------------------------------

std::vector<double> FockState::populations() const {
    const std::size_t d = static_cast<std::size_t>(cutoff);
    std::vector<double> out(d);
    for (std::size_t n = 0; n < d; ++n) out[n] = re[n * d + n];
    return out;
}

double FockState::photons() const {
    const std::size_t d = static_cast<std::size_t>(cutoff);
    double s = -0.0;
    for (std::size_t n = 0; n < d; ++n) s += static_cast<double>(n) * re[n * d + n];
    return s;
}

double FockState::parity() const {
    const std::size_t d = static_cast<std::size_t>(cutoff);
    double s = -0.0;
    for (std::size_t n = 0; n < d; ++n) s += n % 2 == 0 ? re[n * d + n] : -re[n * d + n];
    return s;
}

double FockState::purity() const {
    double s = -0.0;
    for (std::size_t k = 0; k < re.size(); ++k) s += re[k] * re[k] + im[k] * im[k];
    return s;
}

double FockState::entropy() const { return entropy_of(eigvals(cutoff, re, im)); }

double FockState::nongauss() const {
    const auto [mean, v] = raw_moments();
    const double nu = std::sqrt(std::max(v[0] * v[3] - v[1] * v[2], 0.0));
    const double ng = std::max(nu - 0.5, 0.0);
    double sg;
    if (ng <= 0) sg = 0.0;
    else if (ng > 1) sg = std::log2(ng) + (ng + 1.0) * std::log1p(1.0 / ng) / LN2;
    else sg = (1.0 + ng) * std::log2(1.0 + ng) - ng * std::log2(ng);
    return sg - entropy();
}

bool FockState::physical(double tol) const {
    check_finite("tol", tol);
    const std::size_t d = static_cast<std::size_t>(cutoff);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j)
            if (std::fabs(im[i * d + j] + im[j * d + i]) +
                    std::fabs(re[i * d + j] - re[j * d + i]) >
                tol)
                return false;
    double t = -0.0;
    for (std::size_t k = 0; k < d; ++k) t += re[k * d + k];
    if (std::fabs(t - 1.0) > tol) return false;
    return eigvals(cutoff, re, im)[0] >= -tol;
}

double FockState::tail(std::uint64_t levels) const {
    const std::size_t d = static_cast<std::size_t>(cutoff);
    const std::size_t k = static_cast<std::size_t>(std::min(levels, cutoff));
    double s = -0.0;
    for (std::size_t n = d - k; n < d; ++n) s += re[n * d + n];
    return s;
}

double FockState::trunc_error() const {
    const double t = tail(EDGE);
    return discarded > t ? discarded : t;
}

std::pair<std::vector<double>, std::vector<double>> FockState::raw_moments() const {
    const std::size_t d = static_cast<std::size_t>(cutoff);
    double n_sum = -0.0, a1r = -0.0, a1i = -0.0, a2r = -0.0, a2i = -0.0;
    for (std::size_t n = 0; n < d; ++n) {
        const double nf = static_cast<double>(n);
        n_sum += nf * re[n * d + n];
        if (n + 1 < d) {
            const double f = std::sqrt(nf + 1.0);
            a1r += f * re[(n + 1) * d + n];
            a1i += f * im[(n + 1) * d + n];
        }
        if (n + 2 < d) {
            const double f = std::sqrt((nf + 1.0) * (nf + 2.0));
            a2r += f * re[(n + 2) * d + n];
            a2i += f * im[(n + 2) * d + n];
        }
    }
    const double x = sqrt2() * a1r, p = sqrt2() * a1i;
    const double vxx = ((n_sum + 0.5) + a2r) - x * x;
    const double vxp = a2i - x * p;
    const double vpp = ((n_sum + 0.5) - a2r) - p * p;
    return {{x, p}, {vxx, vxp, vxp, vpp}};
}

F64Array eigenvalues(const FockState& s) {
    std::vector<double> out;
    {
        gil::Released unlocked;
        out = eigvals(s.cutoff, s.re, s.im);
    }
    return {std::move(out), {}};
}

// ---- phase space ------------------------------------------------------------------------------

double grid_step(std::string_view name, std::span<const double> v) {
    const std::size_t n = v.size();
    if (n < 2) throw Invalid(msg(FEW_POINTS_MSG, name, n));
    for (double x : v) check_finite(name, x);
    const double step = (v[n - 1] - v[0]) / static_cast<double>(n - 1);
    if (!(step > 0)) throw Invalid(msg(INCREASE_MSG, name, v[0], v[n - 1]));
    for (std::size_t j = 1; j < n; ++j) {
        const double gap = v[j] - v[j - 1];
        if (std::fabs(gap - step) > 1e-6 * step)
            throw Invalid(msg(SPACING_MSG, name, fmt_exp_fixed(step, 6), j - 1, j,
                              fmt_exp_fixed(gap, 6)));
    }
    return step;
}

// Column quantities of the Wigner sum for six radii at once. For sub-diagonal k the prefactor is
// exp(-z) (2z)^(k/2) / sqrt(k!) and the sum runs over sqrt(n! k!/(n+k)!) L_n^(k)(2z) (-1)^n
// rho_{n+k,n}; the normalised Laguerre recurrence is rescaled by G whenever it would grow past
// it, the scale being carried in the logarithm of the prefactor.
std::array<bool, 6> FockState::cols_n(const std::array<double, 6>& zin, double* pre, double* sre,
                                      double* sim) const {
    const std::size_t d = static_cast<std::size_t>(cutoff);
    const double dd = static_cast<double>(d);
    std::array<bool, SLOTS> valid{};
    std::array<double, SLOTS> z{}, y{}, lz{}, g{}, lg{}, lp{};
    for (std::size_t s = 0; s < SLOTS; ++s) {
        valid[s] = !(std::isnan(zin[s]) || zin[s] > WIGNER_ZMAX);
        z[s] = valid[s] ? zin[s] : 0.0;
        y[s] = 2.0 * z[s];
        lz[s] = z[s] > 0 ? std::log(y[s]) / 2.0 : -std::numeric_limits<double>::infinity();
        g[s] = std::min(std::numeric_limits<double>::max() / (4.0 * (2.0 * dd + 2.0 * z[s] + 2.0)),
                        1e250);
        lg[s] = std::log(g[s]);
        lp[s] = -z[s];
    }
    for (std::size_t k = 0; k < d; ++k) {
        if (k >= 1) {
            const double half_lk = std::log(static_cast<double>(k)) / 2.0;
            for (std::size_t s = 0; s < SLOTS; ++s) lp[s] += lz[s] - half_lk;
        }
        const std::size_t e = static_cast<std::size_t>(diag_extent[k]);
        if (e == 0) {
            for (std::size_t s = 0; s < SLOTS; ++s) {
                pre[s * d + k] = 0.0;
                sre[s * d + k] = 0.0;
                sim[s * d + k] = 0.0;
            }
            continue;
        }
        std::array<double, SLOTS> lprev{}, lcur{}, sr{}, si{}, carry{};
        lcur.fill(1.0);
        const double kf = static_cast<double>(k);
        for (std::size_t n = 0; n < e; ++n) {
            const double nf = static_cast<double>(n);
            double br = re[(n + k) * d + n], bi = im[(n + k) * d + n];
            if (n % 2 == 1) {
                br = -br;
                bi = -bi;
            }
            const double lin = static_cast<double>(2 * n + 1 + k);
            const double back = std::sqrt((kf + nf) * nf);
            const double down = std::sqrt((nf + 1.0 + kf) * (nf + 1.0));
            for (std::size_t s = 0; s < SLOTS; ++s) {
                double next = ((lin - y[s]) * lcur[s] - back * lprev[s]) / down;
                sr[s] += lcur[s] * br;
                si[s] += lcur[s] * bi;
                if (std::fabs(next) > g[s]) {
                    carry[s] += lg[s];
                    lcur[s] /= g[s];
                    next /= g[s];
                    sr[s] /= g[s];
                    si[s] /= g[s];
                }
                lprev[s] = lcur[s];
                lcur[s] = next;
            }
        }
        for (std::size_t s = 0; s < SLOTS; ++s) {
            pre[s * d + k] = std::exp(lp[s] + carry[s]);
            sre[s * d + k] = sr[s];
            sim[s * d + k] = si[s];
        }
    }
    return valid;
}

namespace {

// Symmetries of a validated grid that map cells to cells of the same radius, detected exactly.
struct Orbits {
    std::size_t nx, np;
    bool xmir, pmir, swap;
    std::size_t size;  // cells per orbit: 1, 2, 4 or 8
    std::size_t rows, cols;  // the quarter (or half, or whole) of the grid the orbits start in
    std::size_t count;       // representatives: one per orbit
    std::vector<std::pair<std::size_t, std::size_t>> reps;

    // The symmetries and the number of orbits; reps stays empty until fill().
    Orbits(std::span<const double> xs, std::span<const double> ps)
        : nx(xs.size()), np(ps.size()) {
        xmir = mirrored(xs);
        pmir = mirrored(ps);
        swap = nx == np && std::equal(xs.begin(), xs.end(), ps.begin());
        size = ((std::size_t{1} + (xmir ? 1 : 0)) << (pmir ? 1 : 0)) << (swap ? 1 : 0);
        cols = xmir ? nx - nx / 2 : nx;
        rows = pmir ? np - np / 2 : np;
        // With swap, rows == cols and the orbits start on or above the diagonal: rows (rows + 1)
        // / 2 of them, halving the even factor first.
        const std::size_t half = rows % 2 == 0 ? rows / 2 * (rows + 1) : (rows + 1) / 2 * rows;
        count = swap ? half : rows * cols;
    }
    // Looks for Ctrl-C as it goes: the representatives of a large grid take gigabytes.
    void fill() {
        reps.reserve(count);
        gil::Pace pace;
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = swap ? i : 0; j < cols; ++j) {
                pace.tick(1);
                reps.emplace_back(i, j);
            }
    }
    static bool mirrored(std::span<const double> v) {
        for (std::size_t j = 0; j < v.size(); ++j)
            if (!(v[j] == -v[v.size() - 1 - j])) return false;
        return true;
    }
    // The cells of representative (i, j), in a fixed order; returns their count (== size).
    std::size_t cells(std::size_t i, std::size_t j,
                      std::array<std::pair<std::size_t, std::size_t>, 8>& out) const {
        std::size_t c = 0;
        out[c++] = {i, j};
        if (xmir) {
            out[c++] = {i, nx - 1 - j};
            if (pmir) {
                out[c++] = {np - 1 - i, j};
                out[c++] = {np - 1 - i, nx - 1 - j};
            }
        } else if (pmir) {
            out[c++] = {np - 1 - i, j};
        }
        if (swap) {
            out[c++] = {j, i};
            if (xmir || pmir) {
                out[c++] = {j, nx - 1 - i};
                out[c++] = {np - 1 - j, i};
                out[c++] = {np - 1 - j, nx - 1 - i};
            }
        }
        return c;
    }
};

// One Wigner value from the column quantities of one slot and the cell's own coordinates.
double wigner_at(std::size_t d, const double* pre, const double* sre, const double* sim,
                 double x, double p) {
    const double phi = std::atan2(-p, x);
    double sum = 0.0;
    for (std::size_t k = 0; k < d; ++k) {
        const double a = pre[k];
        if (a == 0) continue;
        const double w = k == 0 ? 1.0 : 2.0;
        const double kp = static_cast<double>(k) * phi;
        sum += w * a * (std::cos(kp) * sre[k] - std::sin(kp) * sim[k]);
    }
    return sum / PI;
}

}  // namespace

Buffer<double> FockState::wigner_grid(std::span<const double> xs,
                                      std::span<const double> ps) const {
    const std::size_t nx = xs.size(), np = ps.size();
    const std::size_t points = mul_size(nx, np, "grid");
    Orbits orb(xs, ps);
    const std::size_t b = orb.count, dsz = orb.size;
    // The grid, the values of every orbit and the representatives.
    check_memory(GRID_NAME, points, GRID_UNIT,
                 {{points, sizeof(double)},
                  {mul_size(b, dsz, "grid"), sizeof(double)},
                  {b, sizeof(orb.reps[0])}},
                 OnPool{});
    orb.fill();
    // Every value of every orbit is written in the pool pass (zero where cols_n finds no
    // column), and the orbits' cells cover the grid: neither buffer is swept with zeros first.
    Buffer<double> out(points);
    Buffer<double> buf(b * dsz);
    const std::size_t items = ceil_div(b, SLOTS);
    // Pieces of consecutive items share scratch; every cell's value is computed the same way
    // whatever the split, so the split only balances the load.
    const std::size_t per_piece = std::max<std::size_t>(1, ceil_div(items, 256));
    const std::size_t pieces = ceil_div(items, per_piece);
    const std::size_t d = static_cast<std::size_t>(cutoff);
    pool::for_chunks(pieces, [&](std::size_t piece) {
        std::vector<double> pre(SLOTS * d), sre(SLOTS * d), sim(SLOTS * d);
        std::array<std::pair<std::size_t, std::size_t>, 8> cells{};
        const std::size_t first = piece * per_piece;
        const std::size_t last = std::min(items, first + per_piece);
        for (std::size_t t = first; t < last; ++t) {
            pool::checkpoint();  // a piece holds many items on large grids
            const std::size_t r0 = t * SLOTS;
            const std::size_t len = std::min(SLOTS, b - r0);
            std::array<double, SLOTS> z{};
            for (std::size_t s = 0; s < len; ++s) {
                const auto [i, j] = orb.reps[r0 + s];
                z[s] = ps[i] * ps[i] + xs[j] * xs[j];
            }
            const auto valid = cols_n(z, pre.data(), sre.data(), sim.data());
            for (std::size_t s = 0; s < len; ++s) {
                double* dst = &buf[(r0 + s) * dsz];
                if (!valid[s]) {
                    std::fill_n(dst, dsz, 0.0);
                    continue;
                }
                const auto [i, j] = orb.reps[r0 + s];
                const std::size_t c = orb.cells(i, j, cells);
                for (std::size_t o = 0; o < c; ++o) {
                    const auto [ci, cj] = cells[o];
                    dst[o] = wigner_at(d, &pre[s * d], &sre[s * d], &sim[s * d], xs[cj], ps[ci]);
                }
            }
        }
    });
    std::array<std::pair<std::size_t, std::size_t>, 8> cells{};
    gil::Pace pace;  // the grid's every point, on this thread
    for (std::size_t r = 0; r < b; ++r) {
        pace.tick(dsz);
        const auto [i, j] = orb.reps[r];
        const std::size_t c = orb.cells(i, j, cells);
        for (std::size_t o = 0; o < c; ++o)
            out[cells[o].first * nx + cells[o].second] = buf[r * dsz + o];
    }
    return out;
}

Buffer<double> FockState::husimi_grid(std::span<const double> xs,
                                      std::span<const double> ps) const {
    const std::size_t nx = xs.size(), np = ps.size();
    const std::size_t points = mul_size(nx, np, "grid");
    check_memory(GRID_NAME, points, GRID_UNIT, {{points, sizeof(double)}}, OnPool{});
    Buffer<double> out(points);  // every point written by its row
    const std::size_t d = static_cast<std::size_t>(cutoff);
    pool::for_chunks(np, [&](std::size_t i) {
        std::vector<double> cr(d), ci(d);
        const double p = ps[i];
        pool::Pace pace;  // a row holds nx points of d^2 work each
        for (std::size_t j = 0; j < nx; ++j) {
            pace.tick(d * d);
            const double x = xs[j];
            const double ar = x / sqrt2(), ai = p / sqrt2();
            cr[0] = std::exp(-0.25 * (x * x + p * p));
            ci[0] = 0.0;
            for (std::size_t m = 1; m < d; ++m) {
                const double pr = cr[m - 1] * ar - ci[m - 1] * ai;
                const double pi = cr[m - 1] * ai + ci[m - 1] * ar;
                const double inv = 1.0 / std::sqrt(static_cast<double>(m));
                cr[m] = inv * pr;
                ci[m] = inv * pi;
            }
            double total = 0.0;
            for (std::size_t m = 0; m < d; ++m) {
                const double* rr = &re[m * d];
                const double* ri = &im[m * d];
                double vr = 0.0, vi = 0.0;
                for (std::size_t n = 0; n < d; ++n) {
                    vr += rr[n] * cr[n] - ri[n] * ci[n];
                    vi += rr[n] * ci[n] + ri[n] * cr[n];
                }
                total += ci[m] * vi + cr[m] * vr;
            }
            out[i * nx + j] = total / TAU;
        }
    });
    return out;
}

F64Buffer wigner(const FockState& s, std::span<const double> xs, std::span<const double> ps) {
    grid_step("xs", xs);
    grid_step("ps", ps);
    Buffer<double> out;
    {
        gil::Released unlocked;
        out = s.wigner_grid(xs, ps);
    }
    return {std::move(out), {}};
}

F64Buffer husimi(const FockState& s, std::span<const double> xs, std::span<const double> ps) {
    grid_step("xs", xs);
    grid_step("ps", ps);
    Buffer<double> out;
    {
        gil::Released unlocked;
        out = s.husimi_grid(xs, ps);
    }
    return {std::move(out), {}};
}

double negativity(const FockState& s, std::span<const double> xs, std::span<const double> ps) {
    const double dx = grid_step("xs", xs);
    const double dp = grid_step("ps", ps);
    double sum = -0.0;
    {
        gil::Released unlocked;
        const Buffer<double> w = s.wigner_grid(xs, ps);
        gil::Pace pace;
        for (double v : w) {
            pace.tick(1);
            sum += std::fabs(v);
        }
    }
    return dp * (dx * sum) - 1.0;
}

}  // namespace fock
