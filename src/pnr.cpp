// pnr.cpp: photon-number-resolving detector models and their closed forms.
#include "pnr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "fock.hpp"
#include "gil.hpp"
#include "pool.hpp"
#include "std.hpp"

namespace pnr {
namespace {

constexpr std::string_view PROB_ENTRY_MSG = "probs[{}] is {}, which is not a probability";
constexpr std::string_view PROB_SUM_MSG =
    "probs sums to {}, which is more than one photon-number distribution's worth";
// The mass check allows 1e-9 of rounding over unit mass.
constexpr double PROB_SUM_MAX = 1.000000001;
constexpr std::string_view SHAPE_MSG =
    "{} outcomes on a cutoff of {} is {} diagonal entries, past the {} a single POVM carries";
constexpr std::string_view FOLD_LEN_MSG =
    "probs carries {} levels but this POVM is defined on {}: a photon-number distribution must "
    "be given on the same truncated space";
constexpr std::string_view ELEMENT_MSG = "outcome {} is past the {} this POVM carries";
constexpr std::string_view TAIL_MSG =
    "a coherent state of mu = {} puts {} of its photon-number mass above level {}, past this "
    "POVM's cutoff of {}: raise the cutoff";
constexpr std::string_view ARRAY_ELEMENTS_MSG =
    "elements must be in 1..={}, got {}: an array of no elements measures nothing";
constexpr std::string_view ELEMENTS_MSG = "elements must be in 1..={}, got {}";
constexpr std::string_view TOP_MSG = "top must be below {}, got {}";
constexpr std::string_view EMPTY_PROBS_MSG =
    "probs is empty: a photon-number distribution needs at least the vacuum term";
constexpr std::string_view DECOY_C0_MSG =
    "the first setting reaches c = 1 - atten0*eta = {}, not 0: Proposition 2.1 reads x_0 off "
    "f(0), which needs atten0 = 1 and eta = 1 (got {}). Hand the detector efficiency to the "
    "channel";
constexpr std::string_view DECOY_ORDER_MSG =
    "the two probing settings must satisfy 0 < c1 < c2 < 1, got c1 = {} and c2 = {}: "
    "Proposition 2.1 converges along c1 = delta, c2 = sqrt(delta)";

// restore: outcomes; the shape and the length; an entry's outcome, level and value; a column's
// level and sum.
constexpr std::string_view OUTCOMES_MSG = "outcomes must be in 1..={}, got {}";
constexpr std::string_view TABLE_LEN_MSG =
    "a table of {} outcomes on a cutoff of {} has {} entries, got {}";
constexpr std::string_view TABLE_ENTRY_MSG =
    "table entry ({}, {}) is {}, which is not a probability";
constexpr std::string_view TABLE_SUM_MSG =
    "table column {} sums to {}: the outcome probabilities of one photon number add up to at "
    "most 1";
constexpr std::string_view TES_LABEL = "tes(eta={}, background={}, sigma={}, sat={})";
constexpr std::string_view ARRAY_LABEL = "array(elements={}, eta={}, dark={})";

// 8-point Gauss-Legendre rule on [-1, 1], nodes ascending.
constexpr double GL_NODE[8] = {-0.9602898564975363, -0.7966664774136267, -0.525532409916329,
                               -0.1834346424956498, 0.1834346424956498,  0.525532409916329,
                               0.7966664774136267,  0.9602898564975363};
constexpr double GL_WEIGHT[8] = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873,
                                 0.362683783378362,  0.362683783378362,  0.3137066458778873,
                                 0.2223810344533745, 0.1012285362903763};
// The readout integral is cut at this many standard deviations: beyond it the Gaussian
// cumulative is 0 or 1 to double precision.
constexpr double SIGMA_SPAN = 9.0;

// Integral of the centred Gaussian density of standard deviation sigma over [left, left + P h],
// P panels of width h, one running sum over every node.
double gauss_panels(double left, double h, std::uint64_t panels, double sigma) {
    double s = 0.0;
    for (std::uint64_t i = 0; i < panels; ++i) {
        const double c = (static_cast<double>(i) + 0.5) * h + left;
        for (int g = 0; g < 8; ++g) {
            const double x = c + GL_NODE[g] * h / 2;
            s += GL_WEIGHT[g] * std::exp((x / sigma) * (-0.5) * (x / sigma));
        }
    }
    return h * (s * 0.5) / (SQRT_TAU * sigma);
}

// Panels no wider than sigma over the span; the ratio is at most SIGMA_SPAN (one more when the
// division rounds up), so the count is small.
std::uint64_t panel_count(double span, double sigma) {
    const double p = std::ceil(span / sigma);
    return p > 1 ? static_cast<std::uint64_t>(p) : 1;
}

// The Gaussian integral from 0 to d (negative for d < 0).
double gauss_integral(double d, double sigma) {
    if (d >= 0) {
        const double a = std::min(d, SIGMA_SPAN * sigma);
        if (a == 0) return 0.0;
        const std::uint64_t p = panel_count(a, sigma);
        return gauss_panels(0.0, a / static_cast<double>(p), p, sigma);
    }
    const double a = std::max(d, -SIGMA_SPAN * sigma);
    if (a == 0) return 0.0;
    const std::uint64_t p = panel_count(-a, sigma);
    return -gauss_panels(a, -a / static_cast<double>(p), p, sigma);
}

bool nonneg_finite(double x) { return x == 0 || (std::isfinite(x) && x > 0); }

void check_elements(std::uint64_t elements, std::string_view tmpl) {
    if (!(elements >= 1 && elements <= MAX_ELEMENTS))
        throw Invalid(msg(tmpl, MAX_ELEMENTS, elements));
}

// c^n by binary exponentiation from 1, so c^0 = 1 even for c = 0.
double int_pow(double c, std::uint64_t n) {
    double r = 1.0;
    double sq = c;
    while (n != 0) {
        if (n & 1) r *= sq;
        sq *= sq;
        n >>= 1;
    }
    return r;
}

}  // namespace

// ---- shared routines -----------------------------------------------------------------------

void check_probs(std::span<const double> probs) {
    for (std::size_t i = 0; i < probs.size(); ++i)
        if (!nonneg_finite(probs[i])) throw Invalid(msg(PROB_ENTRY_MSG, i, probs[i]));
    double sum = 0.0;
    for (double p : probs) sum += p;
    if (sum > PROB_SUM_MAX) throw Invalid(msg(PROB_SUM_MSG, sum));
}

void check_shape(std::uint64_t cutoff, std::uint64_t outcomes) {
    fock::check_cutoff(cutoff);
    // The callers pass at most MAX_ELEMENTS + 1 or MAX_CUTOFF outcomes, so the product of two
    // bounded counts cannot wrap.
    const std::uint64_t entries = outcomes * cutoff;
    if (entries > MAX_ENTRIES)
        throw Invalid(msg(SHAPE_MSG, outcomes, cutoff, entries, MAX_ENTRIES));
}

std::vector<double> pois_pmf(std::uint64_t len, std::span<const double> lf, double mean) {
    std::vector<double> out(len, 0.0);
    if (len == 0) return out;
    if (mean <= 0) {
        out[0] = 1.0;
        return out;
    }
    if (lf.size() < len) fatal("pois_pmf: log-factorial table too short");
    const double l = std::log(mean);
    for (std::uint64_t i = 0; i < len; ++i)
        out[i] = std::exp((static_cast<double>(i) * l - mean) - lf[i]);
    return out;
}

std::vector<double> binom_pmf(std::uint64_t n, std::span<const double> lf, double p) {
    std::vector<double> out(n + 1, 0.0);
    if (p >= 1) {
        out[n] = 1.0;
        return out;
    }
    if (p <= 0) {
        out[0] = 1.0;
        return out;
    }
    if (lf.size() <= n) fatal("binom_pmf: log-factorial table too short");
    const double a = std::log(p);
    const double b = std::log(1 - p);
    for (std::uint64_t i = 0; i <= n; ++i)
        out[i] = std::exp((((lf[n] - lf[i]) - lf[n - i]) + static_cast<double>(i) * a) +
                          static_cast<double>(n - i) * b);
    return out;
}

std::vector<double> transpose(std::span<const double> src, std::uint64_t rows,
                              std::uint64_t cols) {
    if (src.size() != rows * cols) fatal("transpose: matrix size does not match its shape");
    std::vector<double> out(src.size());
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t c = 0; c < cols; ++c) out[c * rows + r] = src[r * cols + c];
    return out;
}

// Readout model: m detected quanta give a response r_m (linear, or saturating as
// sat (1 - e^(-m/sat))) read with Gaussian noise of width sigma and reported as the level whose
// decision interval (between midpoints of consecutive responses) holds the reading.
std::vector<double> confuse(std::uint64_t top, double sigma, double sat) {
    const std::uint64_t n = top + 1;
    std::vector<double> c(n * n, 0.0);
    if (sigma <= 0) {
        for (std::uint64_t k = 0; k < n; ++k) c[k * n + k] = 1.0;
        return c;
    }
    std::vector<double> r(n);
    for (std::uint64_t m = 0; m < n; ++m) {
        const double md = static_cast<double>(m);
        // (1 - exp(-m/sat))*sat cancels to nothing once m/sat is below the rounding of 1 (from
        // sat ~ 1e16 every level would read 0); below 2^-26, where the difference has already
        // lost half its digits, -expm1 gives the same response to full precision.
        const double x = md / sat;
        r[m] = sat <= 0 ? md : x < 0x1p-26 ? -std::expm1(-x) * sat : (1 - std::exp(-md / sat)) * sat;
    }
    std::vector<double> t(top);
    for (std::uint64_t j = 0; j < top; ++j) t[j] = (r[j] + r[j + 1]) * 0.5;
    for (std::uint64_t m = 0; m < n; ++m) {
        double below = 0.0;
        for (std::uint64_t k = 0; k < n; ++k) {
            // fmin/fmax ignore a NaN operand.
            const double f =
                k == top ? 1.0
                         : std::fmin(1.0, std::fmax(0.0, 0.5 + gauss_integral(t[k] - r[m], sigma)));
            const double cum = std::fmax(f, below);
            c[k * n + m] = cum - below;
            below = cum;
        }
    }
    return c;
}

// ---- Povm ----------------------------------------------------------------------------------

std::vector<double> Povm::apply(std::span<const double> values) const {
    const std::uint64_t len = std::min<std::uint64_t>(values.size(), cutoff);
    std::vector<double> out(outcomes);
    for (std::uint64_t k = 0; k < outcomes; ++k) {
        const double* row = table.data() + k * cutoff;
        double s = -0.0;
        for (std::uint64_t n = 0; n < len; ++n) s += row[n] * values[n];
        out[k] = s;
    }
    return out;
}

F64Array Povm::fold(std::span<const double> probs) const {
    if (probs.size() != cutoff) throw Invalid(msg(FOLD_LEN_MSG, probs.size(), cutoff));
    check_probs(probs);
    return {apply(probs), {}};
}

double Povm::floor() const {
    double lo = std::numeric_limits<double>::infinity();
    for (double v : table) lo = std::fmin(lo, v);
    return lo;
}

double Povm::defect() const {
    double worst = 0.0;
    for (std::uint64_t n = 0; n < cutoff; ++n) {
        double s = 0.0;
        for (std::uint64_t k = 0; k < outcomes; ++k) s += table[k * cutoff + n];
        worst = std::fmax(worst, std::fabs(s - 1));
    }
    return worst;
}

F64Array Povm::element(std::uint64_t k) const {
    if (k >= outcomes) throw Invalid(msg(ELEMENT_MSG, k, outcomes));
    std::vector<double> m(cutoff * cutoff, 0.0);
    for (std::uint64_t n = 0; n < cutoff; ++n) m[n * cutoff + n] = table[k * cutoff + n];
    return {std::move(m), {cutoff, cutoff}};
}

F64Array Povm::coherent(double mu) const {
    check_nonneg("mu", mu);
    const std::vector<double> lf = ln_fact(cutoff);
    const std::vector<double> p = pois_pmf(cutoff, lf, mu);
    double tail;
    if (mu < static_cast<double>(cutoff)) {
        // 1 - (sum of p) carries the rounding of a sum near 1 (it passed TAIL_TOL from mu of
        // about 6), so the tail is summed itself: from level cutoff up, the terms fall by
        // mu/(n + 1) < 1 and the first is taken in log space.
        tail = 0.0;
        if (mu > 0) {
            const double c = static_cast<double>(cutoff);
            double term = std::exp((c * std::log(mu) - mu) - lf[cutoff]);
            for (double n = c + 1.0; term > 0 && term > tail * 0x1p-60; n += 1.0) {
                tail += term;
                term *= mu / n;
            }
        }
    } else {
        double kept = -0.0;
        for (double v : p) kept += v;
        tail = 1 - kept;
    }
    if (tail > TAIL_TOL) throw Invalid(msg(TAIL_MSG, mu, fmt_exp(tail), cutoff - 1, cutoff));
    return {apply(p), {}};
}

F64Array Povm::diagonal() const {
    // A copy of the table, refused first where the process has no room for it.
    check_memory("outcomes * cutoff", table.size(), "diagonal entries",
                 {{table.size(), sizeof(double)}});
    return {table, {outcomes, cutoff}};
}

void restore_shape(std::uint64_t cutoff, std::uint64_t outcomes, std::uint64_t entries) {
    fock::check_cutoff(cutoff);
    // Bounded before check_shape multiplies the two.
    if (!(outcomes >= 1 && outcomes <= MAX_ENTRIES))
        throw Invalid(msg(OUTCOMES_MSG, MAX_ENTRIES, outcomes));
    check_shape(cutoff, outcomes);
    if (entries != outcomes * cutoff)
        throw Invalid(msg(TABLE_LEN_MSG, outcomes, cutoff, outcomes * cutoff, entries));
}

Povm restore(Povm p) {
    restore_shape(p.cutoff, p.outcomes, p.table.size());
    for (std::uint64_t n = 0; n < p.cutoff; ++n) {
        double sum = 0.0;
        for (std::uint64_t k = 0; k < p.outcomes; ++k) {
            const double v = p.table[k * p.cutoff + n];
            if (!nonneg_finite(v)) throw Invalid(msg(TABLE_ENTRY_MSG, k, n, v));
            sum += v;
        }
        if (sum > PROB_SUM_MAX) throw Invalid(msg(TABLE_SUM_MSG, n, sum));
    }
    return p;
}

// ---- builders ------------------------------------------------------------------------------

Povm pnr_tes(std::uint64_t cutoff, double eta, double background, double sigma, double sat) {
    check_shape(cutoff, cutoff);
    check_unit("eta", eta);
    check_nonneg("background", background);
    check_nonneg("sigma", sigma);
    check_nonneg("sat", sat);

    std::vector<double> table;
    {
        gil::Released unlocked;
        const std::uint64_t c = cutoff;
        const std::vector<double> conf = confuse(c - 1, sigma, sat);
        const std::vector<double> lf = ln_fact(c);
        const std::vector<double> bg =
            background <= 0 ? std::vector<double>{} : pois_pmf(c, lf, background);
        std::vector<double> t(c * c, 0.0);
        // One task per photon number n, each writing only row n of t.
        pool::for_chunks(c, [&](std::size_t n) {
            const std::vector<double> d = binom_pmf(n, lf, eta);
            std::vector<double> q(c, 0.0);
            if (background <= 0) {
                for (std::uint64_t j = 0; j < std::min<std::uint64_t>(n + 1, c - 1); ++j)
                    q[j] = d[j];
            } else if (c >= 2) {
                // The thinned count convolved with the Poisson background, cut at c - 2.
                for (std::uint64_t j = 0; j <= std::min<std::uint64_t>(n, c - 2); ++j)
                    for (std::uint64_t i = 0; i <= c - 2 - j; ++i) q[j + i] += d[j] * bg[i];
            }
            // The top count absorbs c - 1 and more.
            double below = -0.0;
            for (std::uint64_t j = 0; j + 1 < c; ++j) below += q[j];
            q[c - 1] = std::max(1 - below, 0.0);
            double* row = t.data() + n * c;
            for (std::uint64_t k = 0; k < c; ++k) {
                double s = -0.0;
                for (std::uint64_t m = 0; m < c; ++m) s += conf[k * c + m] * q[m];
                row[k] = s;
            }
        });
        table = transpose(t, c, c);
    }
    return Povm{std::move(table), msg(TES_LABEL, eta, background, sigma, sat), cutoff, cutoff};
}

Povm pnr_array(std::uint64_t cutoff, std::uint64_t elements, double eta, double dark) {
    check_elements(elements, ARRAY_ELEMENTS_MSG);
    check_shape(cutoff, elements + 1);
    check_unit("eta", eta);
    check_gate("dark", dark);

    const std::uint64_t outcomes = elements + 1;
    // The firing table, the table of outcomes and its transpose, and the log-factorials.
    const std::uint64_t w = std::min<std::uint64_t>(cutoff - 1, elements) + 1;
    check_memory("elements", elements, "elements",
                 {{cutoff * w, sizeof(double)},
                  {cutoff * outcomes, 2 * sizeof(double)},
                  {elements + 1, sizeof(double)}});
    std::vector<double> table;
    {
        gil::Released unlocked;
        const std::uint64_t m_el = elements;
        const double md = static_cast<double>(m_el);
        // h[n][j]: probability that exactly j elements fired after n photons, each photon landing
        // on one of the M elements uniformly and detected with probability eta.
        std::vector<double> h(cutoff * w, 0.0);
        h[0] = 1.0;
        for (std::uint64_t n = 1; n < cutoff; ++n) {
            const double* prev = h.data() + (n - 1) * w;
            double* cur = h.data() + n * w;
            for (std::uint64_t j = 0; j < w; ++j) {
                const double r = prev[j];
                const double s = (static_cast<double>(m_el - j) * eta) / md;
                cur[j] += (1 - s) * r;
                if (j < w - 1) cur[j + 1] += r * s;
            }
        }
        std::vector<double> t(cutoff * outcomes, 0.0);
        if (dark <= 0) {
            for (std::uint64_t n = 0; n < cutoff; ++n)
                for (std::uint64_t j = 0; j < w; ++j) t[n * outcomes + j] = h[n * w + j];
        } else {
            // Each of the M - t unfired elements fires by a dark count with probability dark:
            // k fired in all is t fired by photons and k - t of the rest by dark counts.
            const std::vector<double> lf = ln_fact(m_el);
            const double a = std::log(dark);
            const double b = std::log(1 - dark);
            pool::for_chunks(cutoff, [&](std::size_t n) {
                const double* hn = h.data() + n * w;
                double* row = t.data() + n * outcomes;
                for (std::uint64_t k = 0; k <= m_el; ++k) {
                    double s = 0.0;
                    const std::uint64_t last = std::min<std::uint64_t>(k, w - 1);
                    for (std::uint64_t f = 0; f <= last; ++f)
                        s += std::exp(static_cast<double>(m_el - k) * b +
                                      (((lf[m_el - f] - lf[k - f]) - lf[m_el - k]) +
                                       static_cast<double>(k - f) * a)) *
                             hn[f];
                    row[k] = s;
                }
            });
        }
        table = transpose(t, cutoff, outcomes);
    }
    return Povm{std::move(table), msg(ARRAY_LABEL, elements, eta, dark), cutoff, outcomes};
}

// ---- closed forms --------------------------------------------------------------------------

F64Array pnr_confuse(std::uint64_t top, double sigma, double sat) {
    if (top >= fock::MAX_CUTOFF) throw Invalid(msg(TOP_MSG, fock::MAX_CUTOFF, top));
    check_nonneg("sigma", sigma);
    check_nonneg("sat", sat);
    return {confuse(top, sigma, sat), {top + 1, top + 1}};
}

// Eq. (17) of New J. Phys. 11, 045008 (2009): the no-click probability behind an attenuator.
double pnr_noclick(double eta, double dark, double atten, std::span<const double> probs) {
    check_unit("eta", eta);
    check_gate("dark", dark);
    check_unit("atten", atten);
    if (probs.empty()) throw Invalid(std::string(EMPTY_PROBS_MSG));
    check_probs(probs);
    const double c = 1 - eta * atten;
    double s = -0.0;
    for (std::size_t n = 0; n < probs.size(); ++n) s += int_pow(c, n) * probs[n];
    return (1 - dark) * s;
}

// A balanced splitter leaves each of the M bins Poisson(mu / M) and independent, so the number
// of fired elements is binomial.
F64Array pnr_coherent(std::uint64_t elements, double eta, double dark, double mu) {
    check_elements(elements, ELEMENTS_MSG);
    check_unit("eta", eta);
    check_gate("dark", dark);
    check_nonneg("mu", mu);
    // fire_prob: the literal difference read 0 for 1e-17 photons per element.
    const double p = fire_prob((mu * (-eta)) / static_cast<double>(elements), dark);
    return {binom_pmf(elements, ln_fact(elements), p), {}};
}

double pnr_distinct(std::uint64_t elements, std::uint64_t n) {
    check_elements(elements, ELEMENTS_MSG);
    const double m = static_cast<double>(elements);
    double g = 1.0;
    // The factor for j = elements is 0, so the loop ends there whatever n is.
    for (std::uint64_t j = 0; j < n; ++j) {
        const double f = std::max(1 - static_cast<double>(j) / m, 0.0);
        g = f * g;
        if (f == 0) break;
    }
    return g;
}

// Detector decoy after New J. Phys. 11, 045008 (2009), Proposition 2.1, Eqs. (5)-(7): with
// f(c) = sum_n c^n x_n, x_n >= 0 and sum_n x_n <= C, the remainder after the kept terms lies
// between 0 and c^(kept + 1) times the rest of the mass.
std::tuple<double, double, double, double, double> pnr_decoy(double eta, double dark,
                                                             const std::array<double, 3>& attens,
                                                             const std::array<double, 3>& vacs,
                                                             double cap) {
    check_unit("eta", eta);
    check_gate("dark", dark);
    check_pos("cap", cap);
    check_unit("atten0", attens[0]);
    check_unit("atten1", attens[1]);
    check_unit("atten2", attens[2]);
    check_nonneg("vac0", vacs[0]);
    check_nonneg("vac1", vacs[1]);
    check_nonneg("vac2", vacs[2]);
    const double c0 = 1 - eta * attens[0];
    const double c1 = 1 - attens[1] * eta;
    const double c2 = 1 - attens[2] * eta;
    if (!(c0 == 0)) throw Invalid(msg(DECOY_C0_MSG, c0, eta));
    if (!(0 < c1 && c1 < c2 && c2 < 1)) throw Invalid(msg(DECOY_ORDER_MSG, c1, c2));

    const double f0 = vacs[0] / (1 - dark);
    const double f1 = vacs[1] / (1 - dark);
    const double f2 = vacs[2] / (1 - dark);
    const double big_c = cap;
    const double c1sq = c1 * c1;
    const double c2sq = c2 * c2;
    const double c2cu = c2 * c2sq;

    const double x0 = f0;
    const double lo1 = ((f1 - (1 - c1sq) * f0) - big_c * c1sq) / (c1 - c1sq);
    const double l1 = lo1 > 0 ? lo1 : 0.0;
    const double up1 = (f1 - f0) / c1;
    const double u1 = up1 < big_c ? up1 : big_c;
    // The two-photon bounds use the uncapped U1 and the unclamped L1.
    const double lo2 =
        (((f2 - (1 - c2cu) * f0) - (c2 - c2cu) * up1) - big_c * c2cu) / (c2sq - c2cu);
    const double l2 = lo2 > 0 ? lo2 : 0.0;
    const double up2 = ((f2 - f0) - c2 * lo1) / c2sq;
    const double u2 = up2 < big_c ? up2 : big_c;
    return {x0, l1, u1, l2, u2};
}

}  // namespace pnr
