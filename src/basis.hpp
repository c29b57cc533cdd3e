// basis.hpp: Monte-Carlo simulation of basis-keyed decoy-state pulse trains. Phase-randomised weak
// coherent pulses at three intensities (signal mu, decoy nu1, weak nu2) pass a lossy channel to
// two single-photon detectors; the clicks are sifted into two bases (BB84) or three mutually
// unbiased bases (six-state) and counted per intensity and basis, everything a decoy-state
// analysis reads. Each pulse is decided by eight uniforms from the stream stages source (30) and
// receiver (31) at the pulse's index, so a run depends on its arguments and seed only, never on
// the thread count or the grain. Dead time and afterpulsing are not modelled.
//
// Plain C++, no Python. Per-intensity triples are ordered (signal, decoy, weak).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace basis {

using Triple = std::array<double, 3>;
using Counts = std::array<std::uint64_t, 3>;

// Counters of one leaf of the parallel fold; all zero is the identity of merge.
struct Tally {
    Counts sent{};        // pulses emitted at the intensity
    Counts clicks{};      // pulses in which at least one detector fired
    Counts sifted{};      // clicks in a sifted basis class (0, 1 or 2)
    Counts errors{};      // sifted bits that differ from Alice's
    Counts key_sifted{};  // class 0 (key basis) subsets
    Counts key_errors{};
    Counts x_sifted{};  // class 1 (first monitor basis) subsets
    Counts x_errors{};
    std::uint64_t clicks_d0 = 0;  // pulses in which detector 0 fired, pooled, sifted or not
    std::uint64_t clicks_d1 = 0;  // the same for detector 1
    std::uint64_t doubles = 0;    // sifted pulses in which both detectors fired

    // Field-by-field sum.
    void merge(const Tally& o);
};

// The record of one run: the merged counters, the pulse count and the ratios fixed at the end.
struct BasisOut {
    Tally tally;
    std::uint64_t n_pulses = 0;
    Triple gain{};   // clicks / sent, 0 when nothing was sent
    Triple qber{};   // errors / sifted, 0 when nothing was sifted
    double sift_rate = 0.0;  // sum(sifted) / sum(clicks), 0 without a click
    double key_share = 0.0;  // per-pulse probability that both parties picked the key basis
    std::uint8_t bases = 2;
};

// Simulates n pulses; validates with the caller's interpreter lock held and releases it for the
// parallel run. `chunk` sets only the grain (0 takes 4096).
BasisOut run_basis(std::uint64_t n, std::uint64_t seed, const Triple& intensities,
                   const Triple& probs, double t, double eta, double dark, double misalign,
                   double sift, std::uint64_t chunk, std::optional<double> eta_d1,
                   std::optional<double> dark_d1, std::uint8_t bases,
                   std::optional<double> misalign_x, std::optional<double> misalign_y);

// The ratios of a record from its counts: gain = clicks / sent and qber = errors / sifted per
// intensity, sift_rate = sum(sifted) / sum(clicks), each 0 where its denominator is.
void set_ratios(BasisOut& out);

// The length a per-intensity count of a pickled state claims, before its entries are converted:
// three; throws Invalid naming it otherwise.
void restore_length(std::string_view name, std::uint64_t length);

// One per-intensity count of a pickled state, which must hold three entries; throws Invalid
// naming it otherwise.
Counts restore_counts(std::string_view name, std::span<const std::uint64_t> v);

// A record rebuilt from a pickled state: bases and key_share are checked as a run leaves them,
// and the counts for the nesting every run keeps (clicks among the pulses sent, sifted among
// the clicks, the key and first monitor bases among the sifted, errors among their sifted),
// throwing Invalid; then the ratios are formed as a run forms them.
BasisOut restore(BasisOut out);

// Key-basis share q^2 of a two-basis run whose bases agree with probability sift = q^2 + (1-q)^2,
// q >= 1/2; a sift below 1/2 is unreachable and gives min(1/4, sift).
double key_share(double sift);

// The three-basis counterpart: sift = q^2 + (1-q)^2/2, each party picking the key basis with
// probability q and each monitor basis with (1-q)/2; a sift below 1/3 gives min(1/9, sift).
double three_share(double sift);

}  // namespace basis
