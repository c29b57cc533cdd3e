// bind/clicksim.cpp: the Python surface of the click simulation: run_clicks, its record class
// ClickOut and the timing response jitter_split.
#include "../clicksim.hpp"
#include "core.hpp"

namespace {

namespace doc {
// Each of the four per-detector settings falls back to detector 0's value when left as None. A
// measured after_shape given for one detector makes both use the curve path.
constexpr const char* run_clicks =
    "One DPS-style run of `n` phase-keyed pulses. `mu` photons/pulse, `linewidth`\n"
    "and `symbol_rate` Hz, `dead_time` s, `delay` in periods, `dark`/`afterpulse`\n"
    "per gate, `visibility` the pre-walk contrast, `chunk` the grain (0 =\n"
    "default), `jitter` through `tail_time` as `jitter_split`.\n"
    "\n"
    "`eta`, `dark`, `dead_time` and `afterpulse` are the ZERO-PHASE detector's, and the pi-phase\n"
    "one's unless `eta_d1`/`dark_d1`/`dead_d1`/`after_d1` are set: the only place a\n"
    "detection-efficiency mismatch is hardware rather than a priced attack.\n"
    "\n"
    "`after_shape` is a MEASURED curve in place of the flat coin, as `check_after`. Given for either\n"
    "detector it runs for both, falling back to `after_shape` then `[afterpulse]`: `after_shape =\n"
    "[afterpulse]` at `dead_time = 0` is the default run bit for bit. `recovery` > 0 is refused.";
// Computes only the timing response, without simulating pulses. run_clicks applies the same split
// when jitter is nonzero.
constexpr const char* jitter_split =
    "The two jitter contributions as `(window_loss, bin_leak)`, no pulse train.\n"
    "`jitter` is the Gaussian core FWHM in s, `window` the acceptance width in s\n"
    "within one period (0 = tiled), `tail_frac`/`tail_time` the tail's weight/s.";
// Only the integer counts, the five measured doubles and the three records are stored for
// pickling; qber, sift_rate and click_rate are re-formed from the counts.
constexpr const char* ClickOut =
    "One run's report; the counts are exact integers and the ratios derived.";
// Example: n = 1000 pulses at delay 1 leave 999 slots, because the first pulse has no earlier
// partner to interfere with.
constexpr const char* n_slots = "Detection slots evaluated: pulses less the delay.";
constexpr const char* clicks =
    "Clicks recorded across both detectors, after dead time and afterpulsing.";
constexpr const char* clicks_d0 = "Clicks on the detector that reads a zero differential phase.";
constexpr const char* clicks_d1 = "Clicks on the detector that reads a pi differential phase.";
constexpr const char* sifted = "Slots with at least one click: the sifted key, doubles included.";
constexpr const char* doubles = "Double clicks. Counted here AND in `sifted`: key riding the coin.";
constexpr const char* errors =
    "Sifted slots whose bit disagreed with Alice's keyed differential phase.";
// Example: clicks_d0 = 50 and doubles = 5 leave 45 lone zero-phase clicks, the pool errors_d0 is
// counted from.
constexpr const char* errors_d0 =
    "Errors the zero-phase detector made ALONE; its single count is `clicks_d0 - doubles`.";
// Example: errors = 12, errors_d0 = 5 and errors_d1 = 4 leave 3 errors decided by the coin on
// double clicks.
constexpr const char* errors_d1 =
    "As `errors_d0`, for the pi-phase detector. `errors - errors_d0 - errors_d1` is the squashing\n"
    "coin's.";
constexpr const char* qber = "Quantum bit error rate, errors / sifted; 0 when nothing was sifted.";
constexpr const char* sift_rate = "Sifted slots per detection slot.";
constexpr const char* click_rate = "Clicks per detection slot, both detectors pooled.";
// Example: visibility 0.98 maps to qber (1 - 0.98)/2 = 0.01, but only while dark counts are
// negligible.
constexpr const char* visibility =
    "(I_max - I_min)/(I_max + I_min) from the port intensities, dark counts\n"
    "EXCLUDED: qber = (1 - visibility)/2 only at a negligible dark floor.";
constexpr const char* v_phase =
    "Mean squared differential phase E[(theta_k - theta_{k-d})^2] in rad^2, expected\n"
    "2*pi*linewidth*d/symbol_rate. Error map at unit visibility: e = (1 - exp(-v_phase/2))/2,\n"
    "limit 1/2; a published measurement's sigma_phi = 0.13 rad reads 0.42% by this map against\n"
    "the 0.5% reported with it.\n"
    "\n"
    "Not another geometry's: M-slice post-compensated encoding gives (1 - (M/pi)*sin(pi/M))/2,\n"
    "4.984% at M = 4. Neither form crosses geometries.";
constexpr const char* mu_bob =
    "Mean photons per pulse at Bob's interferometer, t * mu, BEFORE the timing response.";
constexpr const char* window_loss =
    "Detections into no acceptance window: a loss, i.e. a smaller eta.";
constexpr const char* bin_leak =
    "ACCEPTED detections in a neighbour's window, half errors; not foldable into eta. 0 without\n"
    "jitter; under the default tiling (window = 0) a Gaussian core DOES leak.";
// Empty unless keep_record is set; otherwise each of the three records holds one byte per slot, so
// its length equals n_slots.
constexpr const char* record_d0 =
    "Per-slot clicks on the zero-phase detector, one byte per gate, empty unless keep_record.\n"
    "A fresh copy per read.";
constexpr const char* record_d1 = "Per-slot clicks on the pi-phase detector, as `record_d0`.";
constexpr const char* record_bit = "Alice's keyed differential bit per slot, as `record_d0`.";
// The records travel as raw bytes, so a restored ClickOut carries the same per-slot history as the
// run.
constexpr const char* restore =
    "The record a pickle carries, from its fields in the order they are listed, less the three\n"
    "ratios, which are formed from the counts as a run forms them. The counts and records must\n"
    "agree as every run leaves them.";
}  // namespace doc

using click::ClickOut;

// The pickled state: every field in the order of the getters, less qber, sift_rate and
// click_rate, which restore forms from the counts. The records go out as bytes copied straight
// from the record.
using Record = const Bytes&;
using State = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                         std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                         std::uint64_t, double, double, double, double, double, Record, Record,
                         Record>;
// check_memory is given n_slots and each record's state size before the tuple is built. The
// tuple's Record slots are references into o, so the state is valid only while o is alive.
State state(const ClickOut& o) {
    check_memory("n_slots", o.n_slots, "slots",
                 {bind::state_bytes(o.record_d0.data.size()),
                  bind::state_bytes(o.record_d1.data.size()),
                  bind::state_bytes(o.record_bit.data.size())});
    return {o.n_slots,     o.clicks,    o.clicks_d0, o.clicks_d1, o.sifted,    o.doubles,
            o.errors,      o.errors_d0, o.errors_d1, o.visibility, o.v_phase,  o.mu_bob,
            o.window_loss, o.bin_leak,  o.record_d0, o.record_d1, o.record_bit};
}
// The records are moved into the record, and the counts and measured doubles are copied in.
// click::restore then forms the three ratios and checks that counts and records agree.
ClickOut restore(std::uint64_t n_slots, std::uint64_t clicks, std::uint64_t clicks_d0,
                 std::uint64_t clicks_d1, std::uint64_t sifted, std::uint64_t doubles,
                 std::uint64_t errors, std::uint64_t errors_d0, std::uint64_t errors_d1,
                 double visibility, double v_phase, double mu_bob, double window_loss,
                 double bin_leak, Bytes record_d0, Bytes record_d1, Bytes record_bit) {
    ClickOut o;
    o.record_d0 = std::move(record_d0);
    o.record_d1 = std::move(record_d1);
    o.record_bit = std::move(record_bit);
    o.n_slots = n_slots;
    o.clicks = clicks;
    o.clicks_d0 = clicks_d0;
    o.clicks_d1 = clicks_d1;
    o.sifted = sifted;
    o.doubles = doubles;
    o.errors = errors;
    o.errors_d0 = errors_d0;
    o.errors_d1 = errors_d1;
    o.visibility = visibility;
    o.v_phase = v_phase;
    o.mu_bob = mu_bob;
    o.window_loss = window_loss;
    o.bin_leak = bin_leak;
    return click::restore(std::move(o));
}
// The records' lengths against n_slots, before any record is copied.
void lengths(const bind::Claims& c) {
    // Reads n_slots as a count and the three record lengths from the pickled claims, so a mismatch
    // is refused before any record bytes are copied.
    click::restore_lengths(c.count("n_slots"), c.len("record_d0"), c.len("record_d1"),
                           c.len("record_bit"));
}

// ClickOut's fields; a record is copied into a fresh bytes object per read.
const bind::Class click_out = bind::cls<click::ClickOut>(
    "ClickOut", doc::ClickOut, {},
    {
     bind::field<&click::ClickOut::n_slots>("n_slots", doc::n_slots),
     bind::field<&click::ClickOut::clicks>("clicks", doc::clicks),
     bind::field<&click::ClickOut::clicks_d0>("clicks_d0", doc::clicks_d0),
     bind::field<&click::ClickOut::clicks_d1>("clicks_d1", doc::clicks_d1),
     bind::field<&click::ClickOut::sifted>("sifted", doc::sifted),
     bind::field<&click::ClickOut::doubles>("doubles", doc::doubles),
     bind::field<&click::ClickOut::errors>("errors", doc::errors),
     bind::field<&click::ClickOut::errors_d0>("errors_d0", doc::errors_d0),
     bind::field<&click::ClickOut::errors_d1>("errors_d1", doc::errors_d1),
     bind::field<&click::ClickOut::qber>("qber", doc::qber),
     bind::field<&click::ClickOut::sift_rate>("sift_rate", doc::sift_rate),
     bind::field<&click::ClickOut::click_rate>("click_rate", doc::click_rate),
     bind::field<&click::ClickOut::visibility>("visibility", doc::visibility),
     bind::field<&click::ClickOut::v_phase>("v_phase", doc::v_phase),
     bind::field<&click::ClickOut::mu_bob>("mu_bob", doc::mu_bob),
     bind::field<&click::ClickOut::window_loss>("window_loss", doc::window_loss),
     bind::field<&click::ClickOut::bin_leak>("bin_leak", doc::bin_leak),
     bind::field<&click::ClickOut::record_d0>("record_d0", doc::record_d0),
     bind::field<&click::ClickOut::record_d1>("record_d1", doc::record_d1),
     bind::field<&click::ClickOut::record_bit>("record_bit", doc::record_bit)},
    bind::pickle<&state, &restore, &lengths>(
        "_restore(n_slots, clicks, clicks_d0, clicks_d1, sifted, doubles, errors, errors_d0, "
        "errors_d1, visibility, v_phase, mu_bob, window_loss, bin_leak, record_d0, record_d1, "
        "record_bit)", doc::restore),
    {"n_slots", "sifted", "qber"});
// Registers ClickOut with the module at static initialisation.
const bind::Registrar reg_class{click_out};

// Arguments after keep_record carry defaults, so existing callers keep working without them. The
// None defaults trigger the per-detector fallbacks described in run_clicks's docstring.
const bind::Function functions[] = {
    bind::fn<click::run_clicks>(
        "run_clicks(n, seed, mu, t, eta, dark, visibility, delay, linewidth, symbol_rate, "
        "dead_time, afterpulse, chunk, keep_record, jitter=0.0, window=0.0, tail_frac=0.0, "
        "tail_time=0.0, eta_d1=None, dark_d1=None, dead_d1=None, after_d1=None, after_shape=None, "
        "after_shape_d1=None, recovery=None)", doc::run_clicks),
    bind::fn<click::jitter_split>(
        "jitter_split(symbol_rate, jitter, window, tail_frac, tail_time)", doc::jitter_split),
};
// Registers run_clicks and jitter_split with the module.
const bind::Registrar reg{bind::table(functions)};

}  // namespace
