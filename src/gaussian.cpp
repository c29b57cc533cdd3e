// gaussian.cpp: multi-mode Gaussian states (hbar = 1, vacuum variance 1/2, xpxp ordering).
#include "gaussian.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "gil.hpp"
#include "std.hpp"

namespace gaussian {
namespace {

// Message templates.
constexpr std::string_view MEAN_LEN_MSG =
    "mean must have an even, non-zero length (2 per mode), got {}";
// L, L^2 and len(cov).
constexpr std::string_view COV_LEN_MSG =
    "cov must be {}x{} = {} entries for a {}-quadrature mean, got {}";
constexpr std::string_view FINITE_MSG = "moments must be finite, entry {} is {}";
// The difference prints in exponent form with three decimals (fmt_exp_fixed).
constexpr std::string_view SYMMETRY_MSG = "cov must be symmetric, entries ({}, {}) differ by {}";
constexpr std::string_view BONA_FIDE_MSG =
    "cov violates the bona fide condition V + i*Omega/2 >= 0";
constexpr std::string_view DERIVED_MSG =
    "{} produced a non-finite state: moment {} is {}, which from_moments would refuse";
constexpr std::string_view MODE_MSG = "mode {} out of range for a {}-mode state";
constexpr std::string_view SAME_MODE_MSG = "beamsplitter needs two distinct modes, got {} twice";
constexpr std::string_view NO_MODES_MSG = "a state needs at least one mode";
constexpr std::string_view EPR_MSG =
    "epr r = {} is past the two-mode squeezing f64 can hold: cosh(2r) and sinh(2r) no longer "
    "differ by a representable amount";
constexpr std::string_view MARGINAL_MSG =
    "the marginal of mode {} at angle {} is not finite (mean {}, variance {})";
constexpr std::string_view HUSIMI_MSG = "the Husimi covariance of mode {} is not finite";
constexpr std::string_view ONLY_MODE_MSG =
    "conditioning the only mode of a 1-mode state would leave a zero-mode object; use homodyne "
    "to sample it without conditioning";
// The variance prints in exponent form with three decimals (fmt_exp_fixed).
constexpr std::string_view SMALL_VAR_MSG =
    "measured quadrature variance {} is too small to condition on";

// Added to the diagonal before the Cholesky test so that pure states, whose V + i*Omega/2 is
// singular, pass.
constexpr double BONA_FIDE_SHIFT = 1e-9;
// Relative symmetry tolerance of from_moments.
constexpr double SYMMETRY_TOL = 1e-9;
// Smallest measured variance a homodyne outcome is conditioned on.
constexpr double MIN_COND_VAR = 1e-12;

// L^2 in decimal, also when it exceeds 64 bits (a mean of more than 2^32 entries).
std::string square_text(std::size_t l) {
    return fmt_u128(static_cast<unsigned __int128>(l) * l);
}

// The splitmix64 generator (Steele, Lea and Flood, "Fast splittable pseudorandom number
// generators", OOPSLA 2014): add the golden-ratio increment, then mix.
struct SplitMix64 {
    std::uint64_t s;
    std::uint64_t next() {
        s += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 53 bits plus one, scaled: a double in (0, 1], exact.
    double uniform() { return static_cast<double>((next() >> 11) + 1) * 0x1p-53; }
    // A Box-Muller pair from two consecutive draws; u1 > 0, so the radius is finite.
    std::pair<double, double> normals() {
        const double u1 = uniform();
        const double u2 = uniform();
        const double radius = std::sqrt(std::log(u1) * -2.0);
        const double phi = u2 * TAU;
        return {std::cos(phi) * radius, std::sin(phi) * radius};
    }
};

}  // namespace

// ---- construction and validation ---------------------------------------------------------------

void GaussianState::check_lengths(std::uint64_t mean_len, std::uint64_t cov_len) {
    const std::uint64_t l = mean_len;
    if (l == 0 || l % 2 != 0) throw Invalid(msg(MEAN_LEN_MSG, l));
    const bool fits = l <= std::numeric_limits<std::uint32_t>::max();
    if (!fits || cov_len != l * l)
        throw Invalid(msg(COV_LEN_MSG, l, l, square_text(l), l, cov_len));
}

void GaussianState::restore_lengths(std::uint64_t mean_len, std::uint64_t cov_len) {
    check_lengths(mean_len, cov_len);
    // The moments themselves, then the four planes of the covariance's size that from_moments'
    // physicality test works on.
    check_memory("len(mean)", mean_len, "quadratures",
                 {{mean_len, sizeof(double)}, {cov_len, 5 * sizeof(double)}});
}

GaussianState GaussianState::from_moments(std::vector<double> mean, std::vector<double> cov) {
    const std::size_t l = mean.size();
    check_lengths(l, cov.size());

    // One running index over mean and then cov. The scans of a covariance of gigabytes take
    // seconds: they look for Ctrl-C as they go, as the factorisation after them does.
    gil::Pace pace;
    for (std::size_t k = 0; k < l; ++k)
        if (!std::isfinite(mean[k])) throw Invalid(msg(FINITE_MSG, k, mean[k]));
    double largest = 0.0;
    for (std::size_t k = 0; k < cov.size(); ++k) {
        pace.tick(1);
        if (!std::isfinite(cov[k])) throw Invalid(msg(FINITE_MSG, l + k, cov[k]));
        largest = std::max(largest, std::fabs(cov[k]));
    }

    const double tol = SYMMETRY_TOL * std::max(1.0, largest);
    for (std::size_t i = 0; i < l; ++i) {
        // Column reads stride through memory: a row of them costs as much as tens of rows read
        // in order.
        pace.tick(16 * (l - i));
        for (std::size_t j = i + 1; j < l; ++j) {
            const double d = std::fabs(cov[i * l + j] - cov[j * l + i]);
            if (d > tol) throw Invalid(msg(SYMMETRY_MSG, i, j, fmt_exp_fixed(d, 3)));
        }
    }

    const std::uint64_t n = l / 2;
    // The physicality test works on four more planes of the covariance's size.
    check_memory("len(mean)", l, "quadratures", {{cov.size(), 4 * sizeof(double)}});
    if (!bona_fide(n, cov)) throw Invalid(std::string(BONA_FIDE_MSG));
    return GaussianState(std::move(mean), std::move(cov), n);
}

bool bona_fide(std::uint64_t n, std::span<const double> v) {
    const std::size_t d = mul_size(2, n, "n");
    const std::size_t dd = mul_size(d, d, "n");
    if (v.size() != dd) fatal("bona_fide: covariance size does not match the mode count");
    // M = V + 1e-9 I + i*Omega/2, Omega the direct sum of [[0, 1], [-1, 0]]. The four planes
    // are copied and filled in pieces that Ctrl-C can stop between (gigabytes each at thousands
    // of modes).
    std::vector<double> m_re, m_im, l_re, l_im;
    paced_append(m_re, v.data(), dd);
    for (std::vector<double>* plane : {&m_im, &l_re, &l_im}) paced_fill(*plane, dd, 0.0);
    for (std::size_t j = 0; j < d; ++j) m_re[j * d + j] += BONA_FIDE_SHIFT;
    for (std::size_t k = 0; k < n; ++k) {
        m_im[(2 * k) * d + 2 * k + 1] = 0.5;
        m_im[(2 * k + 1) * d + 2 * k] = -0.5;
    }
    // M = L L^H column by column, reading only the lower triangle of M. The diagonal of L is
    // real; a pivot that is not positive (NaN included) ends the test.
    gil::Pace pace;
    for (std::size_t j = 0; j < d; ++j) {
        pace.tick(j * (d - j) + 1);
        double u = m_re[j * d + j];
        for (std::size_t k = 0; k < j; ++k) {
            const double a = l_re[j * d + k];
            const double b = l_im[j * d + k];
            u -= b * b + a * a;
        }
        if (!(u > 0.0)) return false;
        const double pivot = std::sqrt(u);
        l_re[j * d + j] = pivot;
        for (std::size_t m = j + 1; m < d; ++m) {
            // sum over k < j of L[m][k] * conj(L[j][k])
            double s_re = 0.0;
            double s_im = 0.0;
            for (std::size_t k = 0; k < j; ++k) {
                const double a = l_re[m * d + k];
                const double b = l_im[m * d + k];
                const double c = l_re[j * d + k];
                const double e = l_im[j * d + k];
                s_re += a * c + b * e;
                s_im += b * c - a * e;
            }
            l_re[m * d + j] = (m_re[m * d + j] - s_re) / pivot;
            l_im[m * d + j] = (m_im[m * d + j] - s_im) / pivot;
        }
    }
    return true;
}

void GaussianState::check_moments(std::string_view op) const {
    const std::size_t l = mean_.size();
    for (std::size_t k = 0; k < l; ++k)
        if (!std::isfinite(mean_[k])) throw Invalid(msg(DERIVED_MSG, op, k, mean_[k]));
    gil::Pace pace;  // a scan of gigabytes at thousands of modes
    for (std::size_t k = 0; k < cov_.size(); ++k) {
        pace.tick(1);
        if (!std::isfinite(cov_[k])) throw Invalid(msg(DERIVED_MSG, op, l + k, cov_[k]));
    }
}

GaussianState GaussianState::copy() const {
    // The copy is as large as the state: refused before it is made where this process has no
    // room for a second one.
    check_memory("n_modes", n_, "modes",
                 {{cov_.size(), sizeof(double)}, {mean_.size(), sizeof(double)}});
    return GaussianState(mean_, paced_copy<std::vector<double>>(cov_), n_);
}

void GaussianState::check_mode(std::uint64_t mode) const {
    if (!(mode < n_)) throw Invalid(msg(MODE_MSG, mode, n_));
}

// ---- constructors ------------------------------------------------------------------------------

GaussianState GaussianState::vacuum(std::uint64_t n) {
    if (n == 0) throw Invalid(std::string(NO_MODES_MSG));
    const std::size_t d = mul_size(2, n, "n");
    const std::size_t dd = mul_size(d, d, "n");
    check_memory("n", n, "modes", {{dd, sizeof(double)}, {d, sizeof(double)}});
    std::vector<double> cov;
    paced_fill(cov, dd, 0.0);  // gigabytes at thousands of modes: Ctrl-C stops the fill
    for (std::size_t i = 0; i < d; ++i) cov[i * d + i] = 0.5;
    return GaussianState(std::vector<double>(d, 0.0), std::move(cov), n);
}

GaussianState GaussianState::thermal(double nbar) {
    check_nonneg("nbar", nbar);
    GaussianState s = vacuum(1);
    s.cov_[0] = nbar + 0.5;
    s.cov_[3] = nbar + 0.5;
    return s;
}

GaussianState GaussianState::epr(double r) {
    check_finite("r", r);
    const double two_r = r + r;
    const double c = std::cosh(two_r) * 0.5;
    const double s = std::sinh(two_r) * 0.5;
    // The purity of the pair rests on c - |s| = e^(-2r)/2; once that gap falls below one unit
    // in the last place of c, f64 holds a state that is no longer the squeezed vacuum.
    if (!(std::isfinite(c) && c - std::fabs(s) > std::numeric_limits<double>::epsilon() * c))
        throw Invalid(msg(EPR_MSG, r));
    std::vector<double> v(16, 0.0);
    for (std::size_t i = 0; i < 4; ++i) v[i * 4 + i] = c;
    v[0 * 4 + 2] = s;
    v[2 * 4 + 0] = s;
    v[1 * 4 + 3] = -s;
    v[3 * 4 + 1] = -s;
    return from_moments(std::vector<double>(4, 0.0), std::move(v));
}

// ---- gates and channels ------------------------------------------------------------------------

void GaussianState::apply_map(double m00, double m01, double m10, double m11, std::size_t a,
                              std::size_t b) {
    const std::size_t d = dim();
    const double ma = mean_[a];
    const double mb = mean_[b];
    mean_[a] = m00 * ma + m01 * mb;
    mean_[b] = m10 * ma + m11 * mb;
    // Rows first, then columns: this order fixes the four entries where the pairs cross.
    for (std::size_t c = 0; c < d; ++c) {
        const double va = cov_[a * d + c];
        const double vb = cov_[b * d + c];
        cov_[a * d + c] = m00 * va + m01 * vb;
        cov_[b * d + c] = m10 * va + m11 * vb;
    }
    for (std::size_t r = 0; r < d; ++r) {
        const double va = cov_[r * d + a];
        const double vb = cov_[r * d + b];
        cov_[r * d + a] = m00 * va + m01 * vb;
        cov_[r * d + b] = m10 * va + m11 * vb;
    }
}

GaussianState GaussianState::displace(std::uint64_t mode, double dx, double dp) const {
    check_mode(mode);
    check_finite("dx", dx);
    check_finite("dp", dp);
    GaussianState out = copy();
    out.mean_[2 * mode] += dx;
    out.mean_[2 * mode + 1] += dp;
    out.check_moments("displace");
    return out;
}

GaussianState GaussianState::squeeze(std::uint64_t mode, double r) const {
    check_mode(mode);
    check_finite("r", r);
    GaussianState out = copy();
    out.apply_map(std::exp(-r), 0.0, 0.0, std::exp(r), 2 * mode, 2 * mode + 1);
    out.check_moments("squeeze");
    return out;
}

GaussianState GaussianState::rotate(std::uint64_t mode, double theta) const {
    check_mode(mode);
    check_finite("theta", theta);
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    GaussianState out = copy();
    out.apply_map(c, -s, s, c, 2 * mode, 2 * mode + 1);
    out.check_moments("rotate");
    return out;
}

GaussianState GaussianState::bs(std::uint64_t m1, std::uint64_t m2, double t) const {
    check_mode(m1);
    check_mode(m2);
    if (m1 == m2) throw Invalid(msg(SAME_MODE_MSG, m1));
    check_prob("t", t);
    const double c = std::sqrt(t);
    const double s = std::sqrt(1.0 - t);
    const std::size_t d = dim();
    const std::size_t x1 = 2 * m1, p1 = 2 * m1 + 1, x2 = 2 * m2, p2 = 2 * m2 + 1;

    GaussianState out = copy();
    std::vector<double>& mu = out.mean_;
    std::vector<double>& v = out.cov_;
    const double mx1 = mu[x1], mp1 = mu[p1], mx2 = mu[x2], mp2 = mu[p2];
    mu[x1] = c * mx1 + s * mx2;
    mu[p1] = c * mp1 + s * mp2;
    mu[x2] = c * mx2 - s * mx1;
    mu[p2] = c * mp2 - s * mp1;
    // S V S^T, S = [[c I2, s I2], [-s I2, c I2]]: the four rows first, then the four columns.
    for (std::size_t col = 0; col < d; ++col) {
        const double a1 = v[x1 * d + col], b1 = v[p1 * d + col];
        const double a2 = v[x2 * d + col], b2 = v[p2 * d + col];
        v[x1 * d + col] = c * a1 + s * a2;
        v[p1 * d + col] = c * b1 + s * b2;
        v[x2 * d + col] = c * a2 - s * a1;
        v[p2 * d + col] = c * b2 - s * b1;
    }
    for (std::size_t row = 0; row < d; ++row) {
        double* r = &v[row * d];
        const double a1 = r[x1], b1 = r[p1], a2 = r[x2], b2 = r[p2];
        r[x1] = c * a1 + s * a2;
        r[p1] = c * b1 + s * b2;
        r[x2] = c * a2 - s * a1;
        r[p2] = c * b2 - s * b1;
    }
    out.check_moments("bs");
    return out;
}

GaussianState GaussianState::thermal_loss(std::uint64_t mode, double t, double xi,
                                          bool input_ref) const {
    check_mode(mode);
    check_prob("t", t);
    check_nonneg("xi", xi);
    const double root_t = std::sqrt(t);
    GaussianState out = copy();
    const std::size_t x = 2 * mode, p = 2 * mode + 1, d = dim();
    out.apply_map(root_t, 0.0, 0.0, root_t, x, p);
    // Excess noise xi is in SNU (vacuum 1), hence the factor 1/2; referred to the channel input
    // it passes the loss (times t), referred to the receiver it does not.
    const double added = xi * (input_ref ? t : 1.0) * 0.5 + (1.0 - t) * 0.5;
    out.cov_[x * d + x] += added;
    out.cov_[p * d + p] += added;
    out.check_moments("thermal_loss");
    return out;
}

// ---- measurements and conditioning -------------------------------------------------------------

std::pair<double, double> GaussianState::marginal(std::uint64_t mode, double angle) const {
    const double s = std::sin(angle);
    const double c = std::cos(angle);
    const std::size_t d = dim(), x = 2 * mode, p = 2 * mode + 1;
    const double mu = mean_[p] * s + mean_[x] * c;
    // The cross term reads the entry above the diagonal.
    const double v =
        cov_[p * d + p] * (s * s) + ((s * (2.0 * c)) * cov_[x * d + p] + cov_[x * d + x] * (c * c));
    if (!std::isfinite(mu) || !std::isfinite(v))
        throw Invalid(msg(MARGINAL_MSG, mode, angle, mu, v));
    return {mu, v};
}

Buffer<double> GaussianState::homodyne(std::uint64_t mode, double angle, std::uint64_t shots,
                                       std::uint64_t seed) const {
    check_mode(mode);
    check_finite("angle", angle);
    const auto [mu, v] = marginal(mode, angle);
    // A derived state is not re-tested for physicality: a variance <= 0 samples the mean.
    const double sd = v > 0.0 ? std::sqrt(v) : 0.0;
    check_memory("shots", shots, "samples", {{shots, sizeof(double)}});
    // Uninitialised: the draws write every sample, so no pass of zeros (seconds at gigabytes,
    // with no look for Ctrl-C) comes before them.
    Buffer<double> out(static_cast<std::size_t>(shots));
    SplitMix64 gen{seed};
    // Both normals of a pair are drawn even when only one is used, so the first k samples of any
    // run are the samples of a run of k. A raised signal stops the draws between pairs.
    gil::Pace pace;
    for (std::size_t i = 0; i < out.size(); i += 2) {
        pace.tick(2);
        const auto [g1, g2] = gen.normals();
        out[i] = g1 * sd + mu;
        if (i + 1 < out.size()) out[i + 1] = g2 * sd + mu;
    }
    return out;
}

Buffer<double> GaussianState::heterodyne(std::uint64_t mode, std::uint64_t shots,
                                         std::uint64_t seed) const {
    check_mode(mode);
    const std::size_t d = dim(), x = 2 * mode, p = 2 * mode + 1;
    // The Husimi covariance: the mode's block plus the vacuum unit I/2 that the balanced
    // splitter of a heterodyne receiver lets in.
    const double a = cov_[x * d + x] + 0.5;
    const double b = cov_[x * d + p];
    const double e = cov_[p * d + p] + 0.5;
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(e))
        throw Invalid(msg(HUSIMI_MSG, mode));
    // A 2x2 Cholesky factor, clamped at zero so that an unphysical block still samples.
    const double l11 = a > 0.0 ? std::sqrt(a) : 0.0;
    const double l21 = l11 > 0.0 ? b / l11 : 0.0;
    const double rest = e - l21 * l21;
    const double l22 = rest > 0.0 ? std::sqrt(rest) : 0.0;
    const double mx = mean_[x];
    const double mp = mean_[p];
    const std::size_t count = mul_size(2, static_cast<std::size_t>(shots), "shots");
    check_memory("shots", shots, "samples", {{count, sizeof(double)}});
    Buffer<double> out(count);  // every sample written, as in homodyne
    SplitMix64 gen{seed};
    gil::Pace pace;  // as in homodyne
    for (std::size_t k = 0; k < out.size(); k += 2) {
        pace.tick(2);
        const auto [g1, g2] = gen.normals();
        out[k] = l11 * g1 + mx;
        out[k + 1] = g2 * l22 + (g1 * l21 + mp);
    }
    return out;
}

GaussianState GaussianState::condition(std::uint64_t mode, double angle, double outcome) const {
    check_mode(mode);
    check_finite("angle", angle);
    check_finite("outcome", outcome);
    if (n_ == 1) throw Invalid(std::string(ONLY_MODE_MSG));
    const auto [mu, v] = marginal(mode, angle);
    if (v < MIN_COND_VAR) throw Invalid(msg(SMALL_VAR_MSG, fmt_exp_fixed(v, 3)));

    const double s = std::sin(angle);
    const double c = std::cos(angle);
    const std::size_t d = dim(), x = 2 * mode, p = 2 * mode + 1;
    const std::size_t k_len = d - 2;
    // The new covariance, and per kept quadrature its index, its cross covariance and its mean.
    check_memory("n_modes", n_, "modes",
                 {{k_len * k_len, sizeof(double)},
                  {k_len, sizeof(std::size_t) + 2 * sizeof(double)}});
    // The kept quadratures in ascending order: modes above `mode` move down by one.
    std::vector<std::size_t> kept;
    kept.reserve(k_len);
    for (std::size_t i = 0; i < d; ++i)
        if (i != x && i != p) kept.push_back(i);
    // Covariance of each kept quadrature with the measured one.
    std::vector<double> cross(k_len);
    for (std::size_t i = 0; i < k_len; ++i)
        cross[i] = s * cov_[kept[i] * d + p] + c * cov_[kept[i] * d + x];
    const double gain = (outcome - mu) / v;

    std::vector<double> mean(k_len);
    for (std::size_t i = 0; i < k_len; ++i) mean[i] = cross[i] * gain + mean_[kept[i]];
    std::vector<double> cov;
    cov.reserve(k_len * k_len);
    gil::Pace pace;  // the new covariance is as large as the state's: look between rows
    for (std::size_t i = 0; i < k_len; ++i) {
        pace.tick(k_len);
        for (std::size_t j = 0; j < k_len; ++j)
            cov.push_back(cov_[kept[i] * d + kept[j]] - (cross[i] * cross[j]) / v);
    }
    GaussianState out(std::move(mean), std::move(cov), n_ - 1);
    out.check_moments("condition");
    return out;
}

}  // namespace gaussian
