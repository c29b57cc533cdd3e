// basis.cpp: the basis-keyed pulse-train simulation and the key-basis share inversions.
#include "basis.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "decoy.hpp"
#include "gil.hpp"
#include "pool.hpp"
#include "std.hpp"
#include "threefry.hpp"

namespace basis {

namespace {

constexpr std::uint64_t DEFAULT_GRAIN = 4096;
// The leaf length may exceed the grain (the counts are integer sums, so any split gives the same
// result); this keeps the per-leaf tallies of a huge run with a tiny grain within a few
// megabytes.
constexpr std::uint64_t MAX_LEAVES = std::uint64_t{1} << 14;

constexpr std::string_view BASES_MSG =
    "bases must be 2 (one conjugate pair) or 3 (the three mutually unbiased bases), got {}";
// restore: the name and the length of a per-intensity count; the intensity and the count.
constexpr std::string_view COUNTS_MSG = "{} must hold 3 counts, one per intensity, got {}";
constexpr std::string_view TWO_BASES_MSG =
    "y_sifted[{}] = {}, but a two-basis run has no second monitor basis";

void add3(Counts& a, const Counts& b) {
    for (std::size_t i = 0; i < 3; ++i) a[i] += b[i];
}

double ratio(std::uint64_t num, std::uint64_t den) {
    return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
}

// Everything a pulse reads, fixed before the run.
struct Setup {
    double p[3][2];      // signal detection probability by intensity and detector
    double c0, c1;       // intensity cuts
    double k, x, sift;   // basis-class cuts
    double flip[4];      // flip rate by basis class
    double dark0, dark1; // dark-count probability per pulse of each detector
};

// One pulse from its two blocks: a = source stage (intensity, basis class, Alice's bit, signal
// detection), b = receiver stage (misalignment flip, dark counts, double-click coin).
inline void pulse(const Setup& s, const std::uint32_t a[4], const std::uint32_t b[4], Tally& t) {
    const double ua0 = unif(a[0]);
    const int i = ua0 < s.c0 ? 0 : (ua0 < s.c1 ? 1 : 2);
    t.sent[i] += 1;

    const double ua1 = unif(a[1]);
    const int cls = ua1 < s.k ? 0 : (ua1 < s.x ? 1 : (ua1 < s.sift ? 2 : 3));
    const unsigned alice = unif(a[2]) < 0.5 ? 1u : 0u;
    const unsigned flip = unif(b[0]) < s.flip[cls] ? 1u : 0u;
    const unsigned d = alice ^ flip;

    const bool signal = unif(a[3]) < s.p[i][d];
    const bool fired0 = (signal && d == 0) || unif(b[1]) < s.dark0;
    const bool fired1 = (signal && d == 1) || unif(b[2]) < s.dark1;
    if (!fired0 && !fired1) return;
    t.clicks[i] += 1;
    t.clicks_d0 += fired0 ? 1 : 0;
    t.clicks_d1 += fired1 ? 1 : 0;
    if (cls == 3) return;

    t.sifted[i] += 1;
    unsigned bob;
    if (fired0 && fired1) {
        t.doubles += 1;
        bob = unif(b[3]) < 0.5 ? 1u : 0u;
    } else {
        bob = fired1 ? 1u : 0u;
    }
    const std::uint64_t err = bob != alice ? 1 : 0;
    t.errors[i] += err;
    if (cls == 0) {
        t.key_sifted[i] += 1;
        t.key_errors[i] += err;
    } else if (cls == 1) {
        t.x_sifted[i] += 1;
        t.x_errors[i] += err;
    }
}

// Pulses first .. first + count - 1 in ascending order, both streams sixteen counters at a time.
// A leaf is as long as the caller's `chunk`: the fold looks for a reason to stop every 2^16
// pulses (about a millisecond).
void fold(const Setup& s, const Stream& src, const Stream& rcv, std::uint64_t first,
          std::uint64_t count, Tally& t) {
    constexpr std::size_t L = threefry::LANES;
    threefry::Lanes<L> la, lb;
    std::uint64_t done = 0;
    pool::Pace pace;
    while (done < count) {
        const std::uint64_t k0 = first + done;
        src.blocks(k0, 0, la);
        rcv.blocks(k0, 0, lb);
        const std::uint64_t m = count - done < L ? count - done : L;
        for (std::uint64_t j = 0; j < m; ++j) {
            const std::uint32_t a[4] = {la.w[0][j], la.w[1][j], la.w[2][j], la.w[3][j]};
            const std::uint32_t b[4] = {lb.w[0][j], lb.w[1][j], lb.w[2][j], lb.w[3][j]};
            pulse(s, a, b, t);
        }
        done += m;
        pace.tick(m);
    }
}

// Triangle inequality of a Pauli channel's three flip rates: a + b >= rhs.
void check_triangle(const char* name, double a, double b, double rhs) {
    if (a + b < rhs)
        throw Invalid(msg("{} must be at least the third rate, got {} + {} < {}: no Pauli channel "
                          "has those three error rates; pass rates obeying the triangle inequality",
                          name, a, b, rhs));
}

}  // namespace

void Tally::merge(const Tally& o) {
    add3(sent, o.sent);
    add3(clicks, o.clicks);
    add3(sifted, o.sifted);
    add3(errors, o.errors);
    add3(key_sifted, o.key_sifted);
    add3(key_errors, o.key_errors);
    add3(x_sifted, o.x_sifted);
    add3(x_errors, o.x_errors);
    clicks_d0 += o.clicks_d0;
    clicks_d1 += o.clicks_d1;
    doubles += o.doubles;
}

double key_share(double sift) {
    check_prob("sift", sift);
    const double d = 2.0 * sift - 1.0;
    if (d > 0) {
        const double q = (1.0 + std::sqrt(d)) / 2.0;
        return std::min(q * q, sift);
    }
    return std::min(0.25, sift);
}

double three_share(double sift) {
    check_prob("sift", sift);
    const double d = 6.0 * sift - 2.0;
    const double q = d > 0 ? (1.0 + std::sqrt(d)) / 3.0 : 1.0 / 3.0;
    return std::min(q * q, sift);
}

BasisOut run_basis(std::uint64_t n, std::uint64_t seed, const Triple& intensities,
                   const Triple& probs, double t, double eta, double dark, double misalign,
                   double sift, std::uint64_t chunk, std::optional<double> eta_d1,
                   std::optional<double> dark_d1, std::uint8_t bases,
                   std::optional<double> misalign_x, std::optional<double> misalign_y) {
    const double mu = intensities[0], nu1 = intensities[1], nu2 = intensities[2];
    check_pos("mu", mu);
    check_pos("nu1", nu1);
    check_nonneg("nu2", nu2);  // a vacuum weak decoy is allowed
    check_unit("t", t);
    check_unit("eta", eta);
    check_prob("dark", dark);
    const double eta1 = eta_d1.value_or(eta);
    const double dark1 = dark_d1.value_or(dark);
    check_unit("eta_d1", eta1);
    check_prob("dark_d1", dark1);
    const double mx = misalign_x.value_or(misalign);
    const double my = misalign_y.value_or(misalign);
    check_err("misalign", misalign);
    check_err("misalign_x", mx);
    check_err("misalign_y", my);
    check_unit("sift", sift);
    if (bases != 2 && bases != 3) throw Invalid(msg(BASES_MSG, bases));
    if (bases == 2 && misalign_y)
        throw Invalid(
            "misalign_y is the second monitor basis's rate and a two-basis run has none: pass "
            "bases = 3, or leave it unset");
    if (bases == 3) {
        check_triangle("misalign_x + misalign_y", mx, my, misalign);
        check_triangle("misalign_y + misalign", my, misalign, mx);
        check_triangle("misalign + misalign_x", misalign, mx, my);
    }
    check_prob("p_mu", probs[0]);
    check_prob("p_nu1", probs[1]);
    check_prob("p_nu2", probs[2]);
    check_order(nu1, nu2, mu);
    const double total = (probs[0] + probs[1]) + probs[2];
    if (std::fabs(total - 1.0) > 1e-9)
        throw Invalid(msg("intensity probabilities must sum to 1, got {}", total));
    if (n == 0) throw Invalid("n must be at least one pulse");

    // Grain, then leaves of at least the grain.
    const std::uint64_t grain = std::min(chunk == 0 ? DEFAULT_GRAIN : chunk, n);
    const std::uint64_t leaf = std::max(grain, ceil_div(n, MAX_LEAVES));
    const std::uint64_t leaves = ceil_div(n, leaf);

    const Stream src(seed, stage::source);
    const Stream rcv(seed, stage::receiver);

    Setup s{};
    const double eta_j[2] = {eta, eta1};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) s.p[i][j] = 1.0 - std::exp(-t * eta_j[j] * intensities[i]);
    s.c0 = probs[0];
    s.c1 = probs[0] + probs[1];
    s.k = bases == 2 ? key_share(sift) : three_share(sift);
    s.x = bases == 2 ? sift : s.k + (sift - s.k) / 2.0;
    s.sift = sift;
    s.flip[0] = misalign;
    s.flip[1] = mx;
    s.flip[2] = my;
    s.flip[3] = misalign;
    s.dark0 = dark;
    s.dark1 = dark1;

    std::vector<Tally> parts(static_cast<std::size_t>(leaves));
    Tally total_tally;
    {
        gil::Released unlocked;
        pool::for_chunks(static_cast<std::size_t>(leaves), [&](std::size_t c) {
            const std::uint64_t first = static_cast<std::uint64_t>(c) * leaf;
            const std::uint64_t count = std::min(leaf, n - first);
            fold(s, src, rcv, first, count, parts[c]);
        });
        for (const Tally& p : parts) total_tally.merge(p);
    }

    BasisOut out;
    out.tally = total_tally;
    out.n_pulses = n;
    out.key_share = s.k;
    out.bases = bases;
    set_ratios(out);
    return out;
}

void set_ratios(BasisOut& out) {
    const Tally& r = out.tally;
    for (std::size_t i = 0; i < 3; ++i) {
        out.gain[i] = ratio(r.clicks[i], r.sent[i]);
        out.qber[i] = ratio(r.errors[i], r.sifted[i]);
    }
    out.sift_rate = ratio(r.sifted[0] + r.sifted[1] + r.sifted[2],
                          r.clicks[0] + r.clicks[1] + r.clicks[2]);
}

void restore_length(std::string_view name, std::uint64_t length) {
    if (length != 3) throw Invalid(msg(COUNTS_MSG, name, length));
}

Counts restore_counts(std::string_view name, std::span<const std::uint64_t> v) {
    restore_length(name, v.size());
    return {v[0], v[1], v[2]};
}

BasisOut restore(BasisOut out) {
    if (out.bases != 2 && out.bases != 3) throw Invalid(msg(BASES_MSG, out.bases));
    check_prob("key_share", out.key_share);
    const Tally& r = out.tally;
    // The intensities share the pulses out.
    check_count_within("sent[0]", r.sent[0], "n_pulses", out.n_pulses);
    check_count_within("sent[1]", r.sent[1], "n_pulses - sent[0]", out.n_pulses - r.sent[0]);
    check_count_equal("sent[2]", r.sent[2], "n_pulses - sent[0] - sent[1]",
                      out.n_pulses - r.sent[0] - r.sent[1]);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto name = [i](const char* a) { return msg("{}[{}]", a, i); };
        const auto diff = [i](const char* a, const char* b) {
            return msg("{0}[{2}] - {1}[{2}]", a, b, i);
        };
        check_count_within(name("clicks"), r.clicks[i], name("sent"), r.sent[i]);
        check_count_within(name("sifted"), r.sifted[i], name("clicks"), r.clicks[i]);
        check_count_within(name("errors"), r.errors[i], name("sifted"), r.sifted[i]);
        check_count_within(name("key_sifted"), r.key_sifted[i], name("sifted"), r.sifted[i]);
        check_count_within(name("key_errors"), r.key_errors[i], name("key_sifted"),
                           r.key_sifted[i]);
        check_count_within(name("key_errors"), r.key_errors[i], name("errors"), r.errors[i]);
        const std::uint64_t test_sifted = r.sifted[i] - r.key_sifted[i];
        const std::uint64_t test_errors = r.errors[i] - r.key_errors[i];
        check_count_within(name("x_sifted"), r.x_sifted[i], diff("sifted", "key_sifted"),
                           test_sifted);
        check_count_within(name("x_errors"), r.x_errors[i], name("x_sifted"), r.x_sifted[i]);
        check_count_within(name("x_errors"), r.x_errors[i], diff("errors", "key_errors"),
                           test_errors);
        // The second monitor basis takes the rest, and has none in a two-basis run.
        const std::uint64_t y_sifted = test_sifted - r.x_sifted[i];
        if (out.bases == 2 && y_sifted != 0) throw Invalid(msg(TWO_BASES_MSG, i, y_sifted));
        check_count_within(name("y_errors"), test_errors - r.x_errors[i], name("y_sifted"),
                           y_sifted);
    }
    // Pooled: a pulse that fired both detectors counts on each, and a double is such a pulse.
    const std::uint64_t clicks = r.clicks[0] + r.clicks[1] + r.clicks[2];
    const std::uint64_t sifted = r.sifted[0] + r.sifted[1] + r.sifted[2];
    check_count_within("doubles", r.doubles, "sum(sifted)", sifted);
    check_count_within("clicks_d0", r.clicks_d0, "sum(clicks)", clicks);
    check_count_within("clicks_d1", r.clicks_d1, "sum(clicks)", clicks);
    check_count_within("doubles", r.doubles, "clicks_d1", r.clicks_d1);
    check_count_within("sum(clicks) - clicks_d0", clicks - r.clicks_d0, "clicks_d1 - doubles",
                       r.clicks_d1 - r.doubles);
    set_ratios(out);
    return out;
}

}  // namespace basis
