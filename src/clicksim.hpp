// clicksim.hpp: the differential-phase-shift click simulation. A train of phase-keyed weak
// coherent pulses read through a delay-line interferometer by two gated threshold detectors,
// with laser phase noise, a detector timing response, dark counts, dead time and afterpulsing
// (run_clicks), and the timing response on its own (jitter_split). Plain C++, no Python.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "array.hpp"

namespace click {

// The timing response of one pulse: kernel[reach + o] is the fraction of its light collected in
// the acceptance window of the slot o periods after it, o = -reach .. reach.
struct Smear {
    std::vector<double> kernel;
    std::uint64_t reach = 0;
    double collected = 0;  // sum of the kernel in index order
    double centre = 0;     // kernel[reach]
};

// Validation of the five timing settings; symbol_rate > 0 is the caller's.
void check_timing(double symbol_rate, double jitter, double window, double tail_frac,
                  double tail_time);
// The timing response for a symbol period `period`; absent without jitter and tail.
std::optional<Smear> build_smear(double period, double jitter, double window, double tail_frac,
                                 double tail_time);
// Validation of a measured afterpulse curve (entry j: probability j + 1 gates after a click).
void check_after(std::string_view name, const std::optional<std::vector<double>>& curve);
// (window_loss, bin_leak) of the timing response, no pulse train.
std::pair<double, double> jitter_split(double symbol_rate, double jitter, double window,
                                       double tail_frac, double tail_time);

// One run's report.
struct ClickOut {
    Bytes record_d0;
    Bytes record_d1;
    Bytes record_bit;
    std::uint64_t n_slots = 0;
    std::uint64_t clicks = 0;
    std::uint64_t clicks_d0 = 0;
    std::uint64_t clicks_d1 = 0;
    std::uint64_t sifted = 0;
    std::uint64_t doubles = 0;
    std::uint64_t errors = 0;
    std::uint64_t errors_d0 = 0;
    std::uint64_t errors_d1 = 0;
    double qber = 0;
    double sift_rate = 0;
    double click_rate = 0;
    double visibility = 0;
    double v_phase = 0;
    double mu_bob = 0;
    double window_loss = 0;
    double bin_leak = 0;
};

ClickOut run_clicks(std::uint64_t n, std::uint64_t seed, double mu, double t, double eta,
                    double dark, double visibility, std::uint64_t delay, double linewidth,
                    double symbol_rate, double dead_time, double afterpulse, std::uint64_t chunk,
                    bool keep_record, double jitter, double window, double tail_frac,
                    double tail_time, std::optional<double> eta_d1, std::optional<double> dark_d1,
                    std::optional<double> dead_d1, std::optional<double> after_d1,
                    std::optional<std::vector<double>> after_shape,
                    std::optional<std::vector<double>> after_shape_d1,
                    std::optional<double> recovery);

// The three ratios of a record from its counts: qber = errors / sifted (0 when nothing was
// sifted), sift_rate = sifted / n_slots and click_rate = clicks / n_slots.
void set_ratios(ClickOut& out);

// The record lengths a pickled state claims, before any record is copied: all empty or all
// n_slots flags, as every run leaves them, and room for the three; throws Invalid otherwise.
void restore_lengths(std::uint64_t n_slots, std::uint64_t record_d0, std::uint64_t record_d1,
                     std::uint64_t record_bit);

// A record rebuilt from a pickled state: the relations between its counts and records that every
// run keeps are checked (throwing Invalid), then the ratios are formed as a run forms them.
ClickOut restore(ClickOut out);

}  // namespace click
