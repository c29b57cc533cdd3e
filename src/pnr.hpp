// pnr.hpp: photon-number-resolving detector models. A detector's POVM on a truncated
// photon-number space is diagonal in the Fock basis, so a whole measurement is one table of
// probabilities: row k holds <n|Pi_k|n> for n = 0 .. cutoff - 1. Two builders make it (a
// transition-edge-style counter with readout noise and saturation, and a multiplexed array of
// threshold detectors); five closed forms answer detector questions without a table.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "array.hpp"

namespace pnr {

// Most threshold elements an array may have.
inline constexpr std::uint64_t MAX_ELEMENTS = 4096;
// Most diagonal entries (outcomes x cutoff) one POVM carries.
inline constexpr std::uint64_t MAX_ENTRIES = 2097152;
// Photon-number mass a coherent input may lose above the cutoff.
inline constexpr double TAIL_TOL = 1e-15;

struct Povm {
    std::vector<double> table;  // outcomes x cutoff, row-major: entry k * cutoff + n
    std::string label;
    std::uint64_t cutoff = 0;
    std::uint64_t outcomes = 0;

    // out[k] = sum over n < min(len(values), cutoff) of table[k][n] * values[n], from -0.0.
    std::vector<double> apply(std::span<const double> values) const;

    F64Array fold(std::span<const double> probs) const;
    double floor() const;
    double defect() const;
    F64Array element(std::uint64_t k) const;
    F64Array coherent(double mu) const;
    F64Array diagonal() const;
};

// Entries finite and not negative (-0 passes), total at most 1 + 1e-9. An empty vector passes.
void check_probs(std::span<const double> probs);
// cutoff in 1 ..= MAX_CUTOFF, and outcomes * cutoff within MAX_ENTRIES.
void check_shape(std::uint64_t cutoff, std::uint64_t outcomes);

// The readout confusion matrix, (top + 1)^2 entries row-major: C[k][m] = P(report k | m detected).
std::vector<double> confuse(std::uint64_t top, double sigma, double sat);
// Poisson probabilities of 0 .. len - 1 counts; lf holds at least len log-factorials.
std::vector<double> pois_pmf(std::uint64_t len, std::span<const double> lf, double mean);
// Binomial probabilities of 0 .. n successes in n trials; lf holds at least n + 1 entries.
std::vector<double> binom_pmf(std::uint64_t n, std::span<const double> lf, double p);
// The cols x rows transpose of a rows x cols row-major matrix.
std::vector<double> transpose(std::span<const double> src, std::uint64_t rows,
                              std::uint64_t cols);

// A measurement rebuilt from a pickled one: the shape passes check_shape, the table has
// outcomes x cutoff entries and every column is an outcome distribution (entries finite and
// not negative, total at most 1 + 1e-9), as the builders leave them; throws Invalid otherwise.
Povm restore(Povm p);
// The shape a pickled measurement claims, before its table is converted: the checks of restore on
// the cutoff, the outcomes and the table's length; throws Invalid.
void restore_shape(std::uint64_t cutoff, std::uint64_t outcomes, std::uint64_t entries);

// The builders validate, release the interpreter lock and fill their rows on the worker pool.
Povm pnr_tes(std::uint64_t cutoff, double eta, double background, double sigma, double sat);
Povm pnr_array(std::uint64_t cutoff, std::uint64_t elements, double eta, double dark);

// Closed forms, on the caller's thread.
F64Array pnr_confuse(std::uint64_t top, double sigma, double sat);
double pnr_noclick(double eta, double dark, double atten, std::span<const double> probs);
F64Array pnr_coherent(std::uint64_t elements, double eta, double dark, double mu);
double pnr_distinct(std::uint64_t elements, std::uint64_t n);
std::tuple<double, double, double, double, double> pnr_decoy(double eta, double dark,
                                                             const std::array<double, 3>& attens,
                                                             const std::array<double, 3>& vacs,
                                                             double cap);

}  // namespace pnr
