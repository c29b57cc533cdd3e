// bind/basis.cpp: the Python surface of the basis-keyed pulse-train simulation, `run_basis`, its
// read-only record `BasisOut`, and `key_share`.
#include <cstdint>
#include <vector>

#include "../basis.hpp"
#include "core.hpp"

namespace {
using basis::BasisOut;
using basis::Counts;

namespace doc {
// Sifting is drawn from sift, not from a separate basis choice; key_share below recovers the
// key-basis part of it. The defaults of None for eta_d1, dark_d1, misalign_x and misalign_y in the
// registered signature are what let detector 1 and the monitor bases fall back to the values
// described here.
constexpr const char* run_basis =
    "Simulate one run of n phase-randomised weak coherent pulses at the intensities (mu, nu1,\n"
    "nu2) with probabilities probs, through a channel of transmittance t to two single-photon\n"
    "detectors, and count everything a decoy-state analysis reads.\n\n"
    "eta and dark are detector 0's efficiency and dark-count probability per pulse, and detector\n"
    "1's too unless eta_d1/dark_d1 are given. misalign is the key basis's flip rate, misalign_x\n"
    "and misalign_y the monitor bases' (default misalign; at bases = 3 the three rates must obey\n"
    "the triangle inequality of a Pauli channel). sift is the probability that a pulse's bases\n"
    "agree; bases is 2 (BB84) or 3 (six-state). chunk sets only the parallel grain (0 takes\n"
    "4096): every pulse is decided by eight uniforms from two counter-based streams, so the\n"
    "counts depend only on the arguments and seed. Dead time and afterpulsing are not modelled.";
// Worked case: sift = 0.82 gives 2 sift - 1 = 0.64, sqrt 0.8, q = 0.9 and a key share of 0.81,
// since 0.81 + 0.01 = 0.82. At sift = 0.5 both branches give 0.25, so the fallback joins the
// formula there; sift = 0.4 gives 0.25.
constexpr const char* key_share =
    "Per-pulse probability q^2 that both parties pick the key basis of a two-basis run whose\n"
    "bases agree with probability sift = q^2 + (1 - q)^2, q >= 1/2: q = (1 + sqrt(2 sift - 1))/2.\n"
    "A sift below 1/2 is unreachable and gives min(1/4, sift).";
// BasisOut stores the raw tallies plus n_pulses, bases, key_share and the ratios; every test and
// second-monitor count is derived on read by the getters below.
constexpr const char* BasisOut =
    "Everything one basis-keyed run reports; every count is an exact integer.";
constexpr const char* n_pulses = "Pulses emitted, across all three intensities.";
constexpr const char* sent = "Pulses emitted at each intensity (signal, decoy, weak).";
constexpr const char* clicks =
    "Pulses with at least one detector firing, per intensity: the gain's numerator, unsifted.";
constexpr const char* sifted =
    "Clicks surviving basis reconciliation, per intensity, doubles included with their coin bit.";
constexpr const char* errors = "Sifted bits that disagreed with Alice's, per intensity.";
// Because key, X and Y partition sifted, y needs no storage: it is what remains after subtracting
// key and X, and the same holds for errors.
constexpr const char* key_sifted =
    "The key-basis subset of sifted; key, X and Y partition sifted exactly.";
constexpr const char* key_errors = "The key-basis subset of errors.";
constexpr const char* test_sifted =
    "sifted - key_sifted: the test-basis counts the phase-error bound reads.";
constexpr const char* test_errors = "errors - key_errors: their errors.";
constexpr const char* x_sifted =
    "The first monitor basis: the whole test basis in a two-basis run (equal to test_sifted), "
    "the X basis in a three-basis run.";
constexpr const char* x_errors = "The first monitor basis's errors.";
constexpr const char* y_sifted =
    "sifted - key_sifted - x_sifted: the second monitor basis; zero throughout a two-basis run.";
constexpr const char* y_errors = "errors - key_errors - x_errors: its errors.";
constexpr const char* bases =
    "How many mutually unbiased bases the run sifted into, 2 or 3.";
// With q = 0.9, a two-basis run has sift 0.81 + 0.01 = 0.82 while a three-basis run has 0.81 +
// 0.005 = 0.815. The same sift therefore maps to different key shares, and the record keeps the
// share itself.
constexpr const char* key_share_get =
    "Per-pulse probability that both parties picked the key basis: key_share(sift) at bases = 2, "
    "the three-basis inversion of sift = q^2 + (1 - q)^2/2 at bases = 3 (they differ).";
constexpr const char* doubles =
    "Sifted pulses where both detectors fired, pooled; also counted inside sifted.";
// Example: 10 pulses fire only detector 0, 4 only detector 1 and 3 both. Then clicks = 17,
// clicks_d0 = 13, clicks_d1 = 7, and 13 + 7 = 20 = 17 + 3.
constexpr const char* clicks_d0 =
    "Pulses in which detector 0 fired, pooled, sifted or not; a pulse firing both counts in "
    "each, so clicks_d0 + clicks_d1 is the clicks plus every pulse in which both fired.";
constexpr const char* clicks_d1 = "The same for detector 1.";
// The gain and qber arrays are read from the record as stored; the zero-on-empty rule is applied
// where the record is built, not in these getters.
constexpr const char* gain =
    "clicks / sent per intensity (0.0 when nothing was sent): the measured gain the decoy bounds "
    "invert.";
constexpr const char* qber =
    "errors / sifted per intensity (0.0 when nothing was sifted): the measured error rate.";
// Bound directly to the stored sift_rate field, so it is never recomputed on read.
constexpr const char* sift_rate =
    "sum(sifted) / sum(clicks), 0.0 when no click: sifted bits per click, pooled, an estimator "
    "of the sifting factor's thinning.";
constexpr const char* restore =
    "The record a pickle carries, from its fields in the order they are listed, less those the\n"
    "record derives: the test and second-monitor counts and the ratios, formed from the counts as\n"
    "a run forms them. The counts must nest as every run leaves them.";
}  // namespace doc

// Copies the three per-intensity entries, in signal, decoy, weak order, into a new vector. Each
// read hands out its own list.
std::vector<std::uint64_t> list(const Counts& c) { return {c[0], c[1], c[2]}; }
// Subtracts element by element in unsigned arithmetic, so the first argument must be the superset;
// the subset rule stated below keeps every result at or above zero.
std::vector<std::uint64_t> diff(const Counts& a, const Counts& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

std::vector<std::uint64_t> get_sent(const BasisOut& o) { return list(o.tally.sent); }
std::vector<std::uint64_t> get_clicks(const BasisOut& o) { return list(o.tally.clicks); }
std::vector<std::uint64_t> get_sifted(const BasisOut& o) { return list(o.tally.sifted); }
std::vector<std::uint64_t> get_errors(const BasisOut& o) { return list(o.tally.errors); }
std::vector<std::uint64_t> get_key_sifted(const BasisOut& o) { return list(o.tally.key_sifted); }
std::vector<std::uint64_t> get_key_errors(const BasisOut& o) { return list(o.tally.key_errors); }
// Subsets never exceed their sets, so the differences cannot wrap.
std::vector<std::uint64_t> get_test_sifted(const BasisOut& o) {
    // Example: sifted (100, 40, 10) and key_sifted (90, 35, 9) give test_sifted (10, 5, 1).
    return diff(o.tally.sifted, o.tally.key_sifted);
}
std::vector<std::uint64_t> get_test_errors(const BasisOut& o) {
    return diff(o.tally.errors, o.tally.key_errors);
}
// Stored directly. In a two-basis run it holds the whole test basis, so x_sifted equals
// test_sifted and y comes out zero.
std::vector<std::uint64_t> get_x_sifted(const BasisOut& o) { return list(o.tally.x_sifted); }
std::vector<std::uint64_t> get_x_errors(const BasisOut& o) { return list(o.tally.x_errors); }
// Continuing the example above with x_sifted (6, 3, 1): test (10, 5, 1) minus x gives y_sifted (4,
// 2, 0). The per-element loop relies on x never exceeding sifted minus key_sifted.
std::vector<std::uint64_t> get_y_sifted(const BasisOut& o) {
    std::vector<std::uint64_t> y = diff(o.tally.sifted, o.tally.key_sifted);
    for (std::size_t i = 0; i < 3; ++i) y[i] -= o.tally.x_sifted[i];
    return y;
}
// The same three-way split as get_y_sifted, applied to errors; it relies on x_errors never
// exceeding errors minus key_errors.
std::vector<std::uint64_t> get_y_errors(const BasisOut& o) {
    std::vector<std::uint64_t> y = diff(o.tally.errors, o.tally.key_errors);
    for (std::size_t i = 0; i < 3; ++i) y[i] -= o.tally.x_errors[i];
    return y;
}
// These three counts are pooled over all intensities, so each is a single integer rather than a
// list of three.
std::uint64_t get_doubles(const BasisOut& o) { return o.tally.doubles; }
std::uint64_t get_clicks_d0(const BasisOut& o) { return o.tally.clicks_d0; }
std::uint64_t get_clicks_d1(const BasisOut& o) { return o.tally.clicks_d1; }
// gain and qber are fixed arrays of three doubles in the record; they are copied out fresh per
// read, like the counts.
std::vector<double> get_gain(const BasisOut& o) { return {o.gain[0], o.gain[1], o.gain[2]}; }
std::vector<double> get_qber(const BasisOut& o) { return {o.qber[0], o.qber[1], o.qber[2]}; }

// The pickled state: the stored fields in the order of the getters. Per-intensity counts go as
// lists of three, as their getters give them.
using List = std::vector<std::uint64_t>;
using State = std::tuple<std::uint64_t, List, List, List, List, List, List, List, List,
                         std::uint8_t, double, std::uint64_t, std::uint64_t, std::uint64_t>;
// The tuple order must match both State and the parameter order of restore, since the pickle
// round-trips through them positionally. key_share is carried because the record does not keep
// sift, and the share cannot be re-derived without it.
State state(const BasisOut& o) {
    const basis::Tally& t = o.tally;
    return {o.n_pulses,       list(t.sent),       list(t.clicks),     list(t.sifted),
            list(t.errors),   list(t.key_sifted), list(t.key_errors), list(t.x_sifted),
            list(t.x_errors), o.bases,            o.key_share,        t.doubles,
            t.clicks_d0,      t.clicks_d1};
}
// Hands the field's name and its list to basis::restore_counts, which turns the list into Counts.
Counts counts(const char* name, const List& v) { return basis::restore_counts(name, v); }
// Each count's length, before any count is converted.
void lengths(const bind::Claims& c) {
    // The eight names are those of restore's list parameters, which c.len looks up. The test and y
    // counts are absent because the state never carries them.
    for (const char* name : {"sent", "clicks", "sifted", "errors", "key_sifted", "key_errors",
                             "x_sifted", "x_errors"})
        basis::restore_length(name, c.len(name));
}
// Parameters arrive in State's order. Only the stored fields are filled in here; the rest of the
// record is left for basis::restore.
BasisOut restore(std::uint64_t n_pulses, List sent, List clicks, List sifted, List errors,
                 List key_sifted, List key_errors, List x_sifted, List x_errors,
                 std::uint8_t bases, double key_share, std::uint64_t doubles,
                 std::uint64_t clicks_d0, std::uint64_t clicks_d1) {
    BasisOut o;
    o.n_pulses = n_pulses;
    basis::Tally& t = o.tally;
    t.sent = counts("sent", sent);
    t.clicks = counts("clicks", clicks);
    t.sifted = counts("sifted", sifted);
    t.errors = counts("errors", errors);
    t.key_sifted = counts("key_sifted", key_sifted);
    t.key_errors = counts("key_errors", key_errors);
    t.x_sifted = counts("x_sifted", x_sifted);
    t.x_errors = counts("x_errors", x_errors);
    // bases travels as a std::uint8_t, matching its slot in State.
    o.bases = bases;
    o.key_share = key_share;
    t.doubles = doubles;
    t.clicks_d0 = clicks_d0;
    t.clicks_d1 = clicks_d1;
    // Per the restore docstring, basis::restore forms the test, second-monitor and ratio values
    // from the counts and requires them to nest as a run leaves them.
    return basis::restore(std::move(o));
}

// Stored scalars are bound with bind::field, while per-intensity arrays and derived counts go
// through the getters above. The pickle hooks wire state, restore and lengths together, with
// lengths checked before restore converts anything.
const bind::Class basisout = bind::cls<BasisOut>(
    "BasisOut", doc::BasisOut, {},
    {
        bind::field<&BasisOut::n_pulses>("n_pulses", doc::n_pulses),
        bind::property<&get_sent>("sent", doc::sent),
        bind::property<&get_clicks>("clicks", doc::clicks),
        bind::property<&get_sifted>("sifted", doc::sifted),
        bind::property<&get_errors>("errors", doc::errors),
        bind::property<&get_key_sifted>("key_sifted", doc::key_sifted),
        bind::property<&get_key_errors>("key_errors", doc::key_errors),
        bind::property<&get_test_sifted>("test_sifted", doc::test_sifted),
        bind::property<&get_test_errors>("test_errors", doc::test_errors),
        bind::property<&get_x_sifted>("x_sifted", doc::x_sifted),
        bind::property<&get_x_errors>("x_errors", doc::x_errors),
        bind::property<&get_y_sifted>("y_sifted", doc::y_sifted),
        bind::property<&get_y_errors>("y_errors", doc::y_errors),
        bind::field<&BasisOut::bases>("bases", doc::bases),
        bind::field<&BasisOut::key_share>("key_share", doc::key_share_get),
        bind::property<&get_doubles>("doubles", doc::doubles),
        bind::property<&get_clicks_d0>("clicks_d0", doc::clicks_d0),
        bind::property<&get_clicks_d1>("clicks_d1", doc::clicks_d1),
        bind::property<&get_gain>("gain", doc::gain),
        bind::property<&get_qber>("qber", doc::qber),
        bind::field<&BasisOut::sift_rate>("sift_rate", doc::sift_rate),
    },
    bind::pickle<&state, &restore, &lengths>(
        "_restore(n_pulses, sent, clicks, sifted, errors, key_sifted, key_errors, x_sifted, "
        "x_errors, bases, key_share, doubles, clicks_d0, clicks_d1)", doc::restore),
    {"n_pulses", "bases", "gain", "qber"});
// Registers BasisOut with the module when this file's statics are initialised.
const bind::Registrar reg_class{basisout};

// run_basis validates with the lock held and releases it itself for the simulation.
const bind::Function functions[] = {
    bind::fn<basis::run_basis>(
        "run_basis(n, seed, intensities, probs, t, eta, dark, misalign, sift, chunk, eta_d1=None, "
        "dark_d1=None, bases=2, misalign_x=None, misalign_y=None)", doc::run_basis),
    bind::fn<basis::key_share>("key_share(sift)", doc::key_share),
};
// Registers run_basis and key_share under the signatures written above.
const bind::Registrar reg{bind::table(functions)};
}  // namespace
