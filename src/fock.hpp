// fock.hpp: truncated single-mode states (density matrices in the photon-number basis), their
// channels, measures and phase-space functions.
//
// Units are the Gaussian layer's: hbar = 1, vacuum quadrature variance 1/2,
// x = (a + a^dagger)/sqrt(2), p = (a - a^dagger)/(i sqrt(2)); a phase-space point (x, p) is the
// coherent amplitude beta = (x + i p)/sqrt(2). A state keeps the levels 0 .. d-1, normalised
// inside the cutoff; the norm its construction cut away is recorded in `discarded` only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "array.hpp"
#include "std.hpp"

namespace fock {

// Largest number of levels a state (and a photon-number measurement) may keep.
inline constexpr std::uint64_t MAX_CUTOFF = 512;

// Throws Invalid "cutoff must be in 1..=512, got {cutoff}" unless 1 <= cutoff <= MAX_CUTOFF.
inline void check_cutoff(std::uint64_t cutoff) {
    if (!(cutoff >= 1 && cutoff <= MAX_CUTOFF))
        throw Invalid(msg("cutoff must be in 1..={}, got {}", MAX_CUTOFF, cutoff));
}

// Number of top levels whose population trunc_error counts as the truncation tail.
inline constexpr std::uint64_t EDGE = 3;

struct FockState {
    std::vector<double> re;                 // real part of rho, row-major: rho[m][n] at m*d + n
    std::vector<double> im;                 // imaginary part, same layout
    std::vector<std::uint64_t> diag_extent; // per sub-diagonal k: one past the last non-zero m
    std::uint64_t cutoff = 0;               // d
    double discarded = 0.0;                 // norm cut away by the construction, in [0, 1]

    // The one builder: takes the planes (d*d each), computes diag_extent and clamps the
    // discarded norm to [0, 1] (NaN kept). Never fails.
    static FockState build(std::uint64_t d, std::vector<double> re, std::vector<double> im,
                           double discarded);
    // |psi><psi| for the amplitudes re_amps + i im_amps, renormalised inside the cutoff.
    static FockState from_amps(std::span<const double> re_amps, std::span<const double> im_amps,
                               double discarded);
    struct Amps {
        std::vector<double> re, im;
        double norm;
    };
    // The first d coherent-state amplitudes of beta = beta_re + i beta_im and their norm.
    static Amps coh_amps(std::uint64_t d, double beta_re, double beta_im);

    // The Python static constructors.
    static FockState fock(std::uint64_t n, std::uint64_t cutoff);
    static FockState coherent(double x, double p, std::uint64_t cutoff);
    static FockState cat(double x, double p, bool odd, std::uint64_t cutoff);
    static FockState squeezed(double r, std::uint64_t cutoff);
    static FockState thermal(double nbar, std::uint64_t cutoff);
    static FockState gkp(std::uint64_t logical, double delta, std::uint64_t cutoff);
    static FockState from_matrix(std::vector<double> re, std::vector<double> im);
    // The side d of a matrix whose planes hold re_len and im_len entries, as from_matrix checks
    // them: the same length, d*d for some d in 1..=MAX_CUTOFF; throws Invalid otherwise. A
    // pickled state's lengths pass it before any entry is converted.
    static std::uint64_t matrix_side(std::uint64_t re_len, std::uint64_t im_len);
    // A state rebuilt from a pickled one: the matrix passes from_matrix's checks and the
    // discarded norm is in [0, 1], as every construction leaves it; throws Invalid otherwise.
    static FockState restore(std::vector<double> re, std::vector<double> im, double discarded);

    // Channels: each returns a new state with the same cutoff.
    FockState loss(double eta) const;
    FockState rotate(double theta) const;
    FockState displace(double dx, double dp) const;

    // Measures.
    std::vector<double> populations() const;
    double photons() const;
    double parity() const;
    double purity() const;
    double entropy() const;
    double nongauss() const;
    bool physical(double tol) const;
    double tail(std::uint64_t levels) const;
    double trunc_error() const;
    // (mean [<x>, <p>], covariance [Vxx, Vxp, Vpx, Vpp]) in GaussianState's convention.
    std::pair<std::vector<double>, std::vector<double>> raw_moments() const;

    // Phase space. Grids are row-major by p: entry i*len(xs) + j is the value at (xs[j], ps[i]).
    // Neither validates the axes (grid_step does) nor touches the interpreter lock.
    Buffer<double> wigner_grid(std::span<const double> xs, std::span<const double> ps) const;
    Buffer<double> husimi_grid(std::span<const double> xs, std::span<const double> ps) const;

    // For six radii z (one per slot): the column prefactors, real and imaginary column sums of
    // every sub-diagonal (entry s*d + k), and per slot whether its radius was in range.
    std::array<bool, 6> cols_n(const std::array<double, 6>& z, double* pre, double* sre,
                               double* sim) const;
};

// Eigenvalues of the Hermitian matrix re + i im (d x d, row-major), ascending; cyclic Jacobi.
std::vector<double> eigvals(std::uint64_t d, std::span<const double> re,
                            std::span<const double> im);

// Validates a grid axis (at least two finite, increasing, evenly spaced values) and returns its
// mean step; throws Invalid naming the axis.
double grid_step(std::string_view name, std::span<const double> values);

// The Python-facing methods that validate, release the interpreter lock and compute.
F64Buffer wigner(const FockState& s, std::span<const double> xs, std::span<const double> ps);
F64Buffer husimi(const FockState& s, std::span<const double> xs, std::span<const double> ps);
double negativity(const FockState& s, std::span<const double> xs, std::span<const double> ps);
F64Array eigenvalues(const FockState& s);

}  // namespace fock
