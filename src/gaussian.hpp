// gaussian.hpp: multi-mode Gaussian states, their gates and channels, homodyne and heterodyne
// sampling, and conditioning on a homodyne outcome.
//
// Units: hbar = 1, the vacuum has covariance I/2 (not shot-noise units, where it is I; callers
// working in SNU halve covariances on the way in and double them on the way out). Quadratures
// are ordered x0, p0, x1, p1, ...: mode k (counted from 0) has x at index 2k and p at 2k+1. The
// covariance is stored row-major, V[i][j] at 2n*i + j. A coherent amplitude beta corresponds to
// the mean (x, p) with beta = (x + i p)/sqrt(2).
//
// A state is an immutable value: every operation validates its arguments, works on a deep copy
// and returns the copy. Only from_moments runs the full validation (finiteness, symmetry, the
// bona fide condition); states made by gates, channels and conditioning are re-checked for
// finiteness only, their symmetry and physicality being carried by the operations themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "array.hpp"

namespace gaussian {

class GaussianState {
public:
    // The state holding exactly these two vectors (no symmetrisation) and n = mean.size()/2,
    // after full validation; throws Invalid naming the first failed test.
    static GaussianState from_moments(std::vector<double> mean, std::vector<double> cov);
    // The moment lengths from_moments takes: an even, non-zero mean of at most 2^32 - 1
    // quadratures and a covariance of its square; throws Invalid naming the first that fails.
    static void check_lengths(std::uint64_t mean_len, std::uint64_t cov_len);
    // The moment lengths a pickled state claims, before any moment is converted: check_lengths,
    // then room for the moments and for from_moments' physicality test; throws Invalid.
    static void restore_lengths(std::uint64_t mean_len, std::uint64_t cov_len);
    // The n-mode vacuum: zero mean, covariance I/2. n = 0 is refused.
    static GaussianState vacuum(std::uint64_t n);
    // One mode with covariance (nbar + 1/2) I; nbar finite and >= 0.
    static GaussianState thermal(double nbar);
    // The two-mode squeezed vacuum: blocks cosh(2r)/2 I, cross block sinh(2r)/2 diag(1, -1).
    static GaussianState epr(double r);

    std::uint64_t n_modes() const { return n_; }
    // Fresh copies of the moments, in internal units.
    std::vector<double> mean() const { return mean_; }
    std::vector<double> cov() const { return cov_; }
    // Read access without a copy, for code that only inspects the moments.
    std::span<const double> mean_view() const { return mean_; }
    std::span<const double> cov_view() const { return cov_; }

    // Gates and channels; each returns a new state.
    GaussianState displace(std::uint64_t mode, double dx, double dp) const;
    GaussianState squeeze(std::uint64_t mode, double r) const;
    GaussianState rotate(std::uint64_t mode, double theta) const;
    GaussianState bs(std::uint64_t m1, std::uint64_t m2, double t) const;
    GaussianState thermal_loss(std::uint64_t mode, double t, double xi, bool input_ref) const;

    // Mean and variance of the quadrature x cos(angle) + p sin(angle) of a mode below n.
    std::pair<double, double> marginal(std::uint64_t mode, double angle) const;
    // Samples drawn from a private splitmix64 sequence started at seed; the state is unchanged.
    Buffer<double> homodyne(std::uint64_t mode, double angle, std::uint64_t shots,
                            std::uint64_t seed) const;
    // shots (x, p) pairs, flattened x0, p0, x1, p1, ...
    Buffer<double> heterodyne(std::uint64_t mode, std::uint64_t shots, std::uint64_t seed) const;
    // The other n - 1 modes after a homodyne outcome at angle; modes above `mode` move down one.
    GaussianState condition(std::uint64_t mode, double angle, double outcome) const;

    // V -> M V M^T and mean -> M mean on the quadrature pair (a, b), M = [[m00, m01], [m10, m11]];
    // rows first, then columns. Changes this state: apply it only to a private copy.
    void apply_map(double m00, double m01, double m10, double m11, std::size_t a, std::size_t b);
    // Throws Invalid when a moment is NaN or infinite, naming the operation that produced it.
    void check_moments(std::string_view op) const;

private:
    GaussianState(std::vector<double> mean, std::vector<double> cov, std::uint64_t n)
        : mean_(std::move(mean)), cov_(std::move(cov)), n_(n) {}
    // A copy for an operation to change: the covariance is copied in pieces that Ctrl-C can stop
    // between (paced_copy), gigabytes at thousands of modes.
    GaussianState copy() const;
    void check_mode(std::uint64_t mode) const;
    std::size_t dim() const { return static_cast<std::size_t>(2 * n_); }

    std::vector<double> mean_;  // 2n entries
    std::vector<double> cov_;   // (2n)^2 entries, row-major
    std::uint64_t n_ = 0;       // at least 1
};

// The bona fide (physicality) test V + i*Omega/2 >= 0 on an n-mode covariance of (2n)^2
// row-major entries, by a complex Cholesky factorisation of V + 1e-9 I + i*Omega/2. The shift
// lets pure states, for which the matrix is singular, pass.
bool bona_fide(std::uint64_t n, std::span<const double> cov);

}  // namespace gaussian
