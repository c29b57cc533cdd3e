// dmcs.cpp: the M-PSK discrete-modulation model, its analytic rates and its finite-size pieces.
#include "dmcs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "dd.hpp"
#include "gil.hpp"
#include "std.hpp"

namespace dmcs {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Below this signal-to-noise ratio the information of a weak signal is formed around 1: the
// rounded 1 + x keeps only the digits of x above 1e-16 (a relative error of about 1e-16/x, 1e-13
// at the switch), and log2 m less the mean of log2 U keeps only those of log2 m.
constexpr double WEAK_SNR = 1e-3;

// log2(1 + x) for a signal-to-noise ratio x, through log1p below WEAK_SNR.
double log2_1p(double x) {
    return x < WEAK_SNR ? std::log1p(x) / std::numbers::ln2 : std::log2(1 + x);
}

// 2 alpha^2 t / (t xi + 2), the heterodyne signal-to-noise ratio. The denominator is at least 2
// and t at most 1, so nothing overflows; a numerator among the subnormals (t below 1e-296) gives
// a subnormal ratio, off by at most an ulp there.
double snr(double alpha, double t, double xi) { return 2 * (alpha * alpha) * t / (t * xi + 2); }

// ln(1 + v) - v without the cancellation of its two terms near v = 0: with u = v/(2 + v),
// ln(1 + v) = 2 atanh u, so the difference is -v^2/(2 + v) + 2 (u^3/3 + u^5/5 + ...), a sum of
// terms of one sign. Below |v| = 1/4, u^2 <= 1/49 and eleven terms leave out less than 2^-60 of it.
double log1p_less(double v) {
    if (!(std::fabs(v) < 0.25)) return std::log1p(v) - v;
    const double u = v / (2 + v);
    const double u2 = u * u;
    double s = 0;
    double p = u * u2;
    for (int k = 1; k <= 11; ++k) {
        s = s + p / (2 * k + 1);
        p = p * u2;
    }
    return -(v * v) / (2 + v) + 2 * s;
}

// The trusted-receiver model: Phys. Rev. Applied 14, 064030 (2020), arXiv:2006.06166.
constexpr const char* DETECTOR_REF =
    "Phys. Rev. Applied 14, 064030 (2020)'s ";
// The finite-size paper: PRX Quantum 4, 040306 (2023), arXiv:2301.08686.
constexpr const char* FINITE_REF = "PRX Quantum 4, 040306 (2023)'s";

F64Array plane(std::vector<double> v) { return F64Array{std::move(v), {}}; }
Planes planes(Cx a) { return {plane(std::move(a.re)), plane(std::move(a.im))}; }

void check_states_analytic(std::uint64_t m) {
    if (m < 3 || m > 64) throw Invalid(msg("m must be in [{}, {}] states, got {}", 3, 64, m));
}

// The argument checks of the entry points below, beside the shared ones of dmcs.hpp.
void check_honest(std::uint64_t m, double alpha, double eta, double xi, std::uint64_t nc) {
    check_states_numeric(m);
    check_alpha(alpha);
    check_unit("eta", eta);
    check_nonneg("xi", xi);
    check_cutoff(nc);
}

void check_alphabet(std::uint64_t alphabet) {
    if (alphabet < 2)
        throw Invalid(msg("alphabet must be at least 2 key symbols, got {}: a one-symbol key map "
                          "carries no key and log2|Z| would report the charge as free",
                          alphabet));
}

// The checks dm_energy and dm_wchoice share before their own.
void check_test(std::uint64_t nc, double beta_test, double k_t, double l_t) {
    check_cutoff(nc);
    check_pos("beta_test", beta_test);
    check_pos("k_t", k_t);
    check_nonneg("l_t", l_t);
}

void check_rounds(double l_t, double k_t) {
    if (!(l_t < k_t))
        throw Invalid(msg("l_t must be below k_t (got {} >= {}): a test that tolerates every "
                          "round failing accepts every state and bounds nothing",
                          l_t, k_t));
}

void check_certified(std::uint64_t m, double alpha, double eta, double xi, std::uint64_t nc,
                     const double* eta_d, const double* v_el, double cut, double phase,
                     double beta, double gaptol, std::uint64_t steps) {
    check_states_numeric(m);
    check_alpha(alpha);
    check_unit("eta", eta);
    check_nonneg("xi", xi);
    check_cutoff(nc);
    if (eta_d) check_detector(*eta_d, *v_el);
    check_nonneg("cut", cut);
    check_nonneg("phase", phase);
    check_prob("beta", beta);
    check_pos("gaptol", gaptol);
    check_steps(steps);
}

}  // namespace

// ---- validation --------------------------------------------------------------------------------

void check_alpha(double alpha) {
    if (!(alpha >= 1e-6 && alpha <= 100))
        throw Invalid(msg("alpha must be in [{}, {}], got {}", 1e-6, 100.0, alpha));
}

void check_sector(std::uint64_t m, std::uint64_t z, double phase) {
    if (z >= m) throw Invalid(msg("z must name one of the {} key symbols, got {}", m, z));
    const double band = PI / static_cast<double>(m);
    if (phase >= band)
        throw Invalid(msg("phase must be below pi/m = {}, got {}: a wider guard band closes the "
                          "sector and no outcome maps to a key symbol",
                          band, phase));
}

void check_detector(double eta_d, double v_el) {
    check_nonneg("v_el", v_el);
    if (!(eta_d > 0 && eta_d < 1))
        throw Invalid(msg("eta_d must be in (0, 1), got {}: ", eta_d) + DETECTOR_REF +
                      "detector is a beamsplitter of transmittance eta_d, and a lossless one has "
                      "no port for the electronic noise. For an ideal receiver use dm_secure, not "
                      "this at v_el = 0");
}

void check_states_numeric(std::uint64_t m) {
    if (m < 2 || m > 8)
        throw Invalid(msg("the numerical proof accepts m in [2, {}] states, got {}: the entropy "
                          "terms live on m^2 (nc + 1) dimensions and the cost is cubic there",
                          8, m));
}

void check_cutoff(std::uint64_t nc) {
    if (nc < 2 || nc > 30) throw Invalid(msg("nc must be in [2, {}] photons, got {}", 30, nc));
}

// ---- the incomplete-gamma ladder ---------------------------------------------------------------

std::vector<double> gamma_ladder(std::size_t n, double x) {
    std::vector<double> g(n + 1, 0.0);
    g[0] = std::exp(-x);
    if (n == 0) return g;
    const double r = std::sqrt(x);
    const double sqrt_pi = std::sqrt(PI);
    double e;
    if (x == 0) {
        e = 1.0;
    } else if (x == INF) {
        e = 0.0;  // erfc(inf); the continued fraction would meet inf * 0
    } else if (r < 3) {
        // erfc by the Maclaurin series of erf.
        double term = r, sum = r;
        for (int j = 3; j <= 401; j += 2) {
            term = term * (2 * x) / j;
            sum = sum + term;
            if (term <= 1e-18 * sum) break;
        }
        e = std::max(0.0, 1 - 2 * std::exp(-x) * sum / sqrt_pi);
    } else {
        // erfc by its continued fraction, modified Lentz evaluation.
        const double tiny = 1e-300;
        auto b = [&](int j) { return x + 0.5 + 2.0 * (j - 1); };
        auto a = [&](int j) { return -static_cast<double>(j - 1) * ((j - 1) - 0.5); };  // a_j
        double f = tiny;
        double c = b(1) + 1 / tiny;
        double d = std::fabs(b(1)) < tiny ? 1e300 : 1 / b(1);
        f = f * c * d;
        for (int j = 1; j <= 299; ++j) {
            if (std::fabs(c * d - 1) < 1e-17) break;
            c = b(j + 1) + a(j + 1) / c;
            if (std::fabs(c) < tiny) c = tiny;
            d = b(j + 1) + a(j + 1) * d;
            d = std::fabs(d) < tiny ? 1e300 : 1 / d;
            f = f * c * d;
        }
        e = std::exp(-x) * r * f / sqrt_pi;
    }
    // x^(k/2) e^-x: once e^-x has underflowed to 0 an overflowed power makes the product
    // inf * 0 = NaN (x^(k/2) passes the largest double near x = 2e10 at k = 60); the term is
    // then exp((k/2) ln x - x), which is 0 there, and 0 at x = inf (Gamma(s, inf) = 0).
    const auto term = [&](double power, double k) {
        const double t = power * g[0];
        if (!std::isnan(t)) return t;
        return x == INF ? 0.0 : std::exp(k / 2 * std::log(x) - x);
    };
    g[1] = e * sqrt_pi / 2 + term(r, 1.0);
    for (std::size_t k = 2; k <= n; ++k) {
        const double kd = static_cast<double>(k);
        g[k] = (kd / 2) * g[k - 2] + term(std::pow(x, kd / 2), kd);
    }
    return g;
}

double weight(std::size_t k, std::size_t l, std::size_t s, const std::vector<double>& g,
              const std::vector<double>& lf, double eta_d, double nbar) {
    std::vector<double> terms;
    terms.reserve(k + 1);
    const double ln_nbar = std::log(nbar);
    for (std::size_t h = 0; h <= k; ++h) {
        const double gv = g[s - 1 + 2 * h];
        if (!(gv > 0)) continue;
        terms.push_back(std::log(gv) + static_cast<double>(k - h) * ln_nbar + lf[l] - lf[k - h] -
                        lf[l - k + h] - lf[h]);
    }
    if (terms.empty()) return 0.0;
    double mx = terms[0];
    for (double t : terms) mx = std::max(mx, t);
    if (!std::isfinite(mx)) return 0.0;
    double sum = 0;
    for (double t : terms) sum += std::exp(t - mx);
    const double total = mx + std::log(sum);
    if (!std::isfinite(total)) return 0.0;
    const double sd = static_cast<double>(s), kd = static_cast<double>(k),
                 ld = static_cast<double>(l);
    return std::exp(std::log(eta_d) * (sd - (ld - kd) - 1) / 2 + (lf[k] - lf[l]) / 2 +
                    std::log(1 + nbar) * ((sd + 1) / 2 - ld - 1) + total - std::log(2 * PI));
}

// ---- region operators --------------------------------------------------------------------------

Cx region(std::size_t m, std::size_t nc, std::size_t z, double cut, double phase) {
    const std::vector<double> lf = ln_fact(nc + 1);
    const std::vector<double> g = gamma_ladder(2 * nc, cut * cut);
    const double md = static_cast<double>(m);
    const double w = PI / md - phase;
    const double theta = static_cast<double>(z) * 2 * PI / md;
    const std::size_t n = nc + 1;
    Cx r = Cx::zeros(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const double d = static_cast<double>(i) - static_cast<double>(j);
            const double a = (i == j) ? 2 * w : 2 * std::sin(w * d) / d;
            const double t = a * std::exp(-(lf[i] + lf[j]) / 2) * g[i + j] / (2 * PI);
            r.re[i * n + j] = t * std::cos(theta * d);
            r.im[i * n + j] = t * std::sin(theta * d);
        }
    Cx::symmetrise(r);
    return r;
}

Cx noisy_region(std::size_t m, std::size_t nc, std::size_t z, double cut, double phase,
                double eta_d, double nbar) {
    const std::vector<double> lf = ln_fact(2 * nc + 2);
    const std::vector<double> g = gamma_ladder(3 * nc + 2, cut * cut / ((1 + nbar) * eta_d));
    const double md = static_cast<double>(m);
    const double w = PI / md - phase;
    const double u = 2 * PI * static_cast<double>(z) / md;
    const std::size_t n = nc + 1;
    Cx r = Cx::zeros(n);
    for (std::size_t i = 0; i <= nc; ++i) {
        r.re[i * n + i] = 2 * w * weight(i, i, 1, g, lf, eta_d, nbar);
        for (std::size_t j = 1; j <= nc - i; ++j) {
            const double jd = static_cast<double>(j);
            const double c = (2 * std::sin(w * jd) / jd) * weight(i, i + j, j + 1, g, lf, eta_d, nbar);
            r.re[i * n + i + j] = c * std::cos(u * jd);
            r.im[i * n + i + j] = -(c * std::sin(u * jd));
            r.re[(i + j) * n + i] = c * std::cos(u * jd);
            r.im[(i + j) * n + i] = c * std::sin(u * jd);
        }
    }
    Cx::symmetrise(r);
    return r;
}

std::vector<Cx> regions(std::size_t m, std::size_t nc, const std::optional<Detector>& detector,
                        double cut, double phase) {
    std::vector<Cx> out;
    out.reserve(m);
    for (std::size_t z = 0; z < m; ++z)
        out.push_back(detector ? noisy_region(m, nc, z, cut, phase, detector->eta_d, detector->nbar)
                               : region(m, nc, z, cut, phase));
    return out;
}

std::vector<Cx> noisy_moments(std::size_t nc, double eta_d, double nbar) {
    const std::vector<double> lf = ln_fact(2 * nc + 2);
    const std::vector<double> g = gamma_ladder(3 * nc + 2, 0.0);
    const std::size_t n = nc + 1;
    Cx fq = Cx::zeros(n), fp = Cx::zeros(n), sq = Cx::zeros(n), sp = Cx::zeros(n);
    for (std::size_t k = 0; k <= nc; ++k) {
        const double c0 = 2 * PI * weight(k, k, 3, g, lf, eta_d, nbar);
        sq.re[k * n + k] = c0;
        sp.re[k * n + k] = c0;
        if (k + 1 <= nc) {
            const double c1 = PI * std::sqrt(2.0) * weight(k, k + 1, 3, g, lf, eta_d, nbar);
            fq.re[k * n + k + 1] = c1;
            fq.re[(k + 1) * n + k] = c1;
            fp.im[k * n + k + 1] = -c1;
            fp.im[(k + 1) * n + k] = c1;
        }
        if (k + 2 <= nc) {
            const double c2 = PI * weight(k, k + 2, 5, g, lf, eta_d, nbar);
            sq.re[k * n + k + 2] = c2;
            sq.re[(k + 2) * n + k] = c2;
            sp.re[k * n + k + 2] = -c2;
            sp.re[(k + 2) * n + k] = -c2;
        }
    }
    std::vector<Cx> out;
    out.push_back(std::move(fq));
    out.push_back(std::move(fp));
    out.push_back(std::move(sq));
    out.push_back(std::move(sp));
    return out;
}

// ---- the honest state --------------------------------------------------------------------------

namespace {

// The displaced thermal state's constants: c = 1 + nbar with nbar = eta xi / 2, the thermal
// ratio f = nbar/(1 + nbar), b = eta/c, the amplitude g = sqrt(b/c) alpha and the vacuum weight
// h = exp(-f b alpha^2 - g^2)/c.
struct Thermal {
    double c, f, b, g, a2, h;
};
Thermal thermal(double alpha, double eta, double xi) {
    Thermal s{};
    s.c = 1 + eta * xi / 2;
    // f = 1 - 1/c; where the difference has lost more than ten bits it is formed as the quotient
    // nbar/c: 1/c rounds near 1, so f kept only the digits of nbar above 1e-16 (8.9e-5 of itself
    // off at xi = 1e-12).
    s.f = 1 - 1 / s.c;
    if (s.f < 0x1p-10) s.f = eta * xi / 2 / s.c;
    s.b = eta / s.c;
    s.g = std::sqrt(s.b / s.c) * alpha;
    s.a2 = alpha * alpha;
    s.h = std::exp(-s.f * s.b * s.a2 - s.g * s.g) / s.c;
    return s;
}

}  // namespace

// The M-PSK states sent through a thermal-loss channel of transmittance eta that adds
// eta xi / 2 thermal photons at its output. The matrix elements of a displaced thermal state
// between Fock states follow from the normally ordered characteristic function; the sum over N
// is the Laguerre expansion of the displaced thermal state, written in log space.
Cx honest(std::size_t m, std::size_t nc, double alpha, double eta, double xi) {
    const Thermal th = thermal(alpha, eta, xi);
    const double f = th.f, b = th.b, g = th.g, a2 = th.a2, h = th.h;
    const std::vector<double> lf = ln_fact(nc + 2);
    const double ln_f = std::log(f), ln_g = std::log(g);
    const std::size_t n = nc + 1, side = m * n;
    const double md = static_cast<double>(m);
    Cx rho = Cx::zeros(side);
    for (std::size_t x = 0; x < m; ++x)
        for (std::size_t xp = 0; xp < m; ++xp) {
            const double xd = static_cast<double>(x), xpd = static_cast<double>(xp);
            const double dd = (xd - xpd) * 2 * PI / md;
            const double ff = std::exp(-(1 - b) * a2 * (1 - std::cos(dd))) / md;
            const double p = (1 - b) * a2 * std::sin(dd);
            const double pre_re = h * ff * std::cos(p), pre_im = h * ff * std::sin(p);
            for (std::size_t k = 0; k <= nc; ++k)
                for (std::size_t l = 0; l <= nc; ++l) {
                    double mre = 0, mim = 0;
                    const std::size_t top = std::min(k, l);
                    for (std::size_t nn = 0; nn <= top; ++nn) {
                        double e = (lf[k] + lf[l]) / 2 - lf[nn] - lf[k - nn] - lf[l - nn];
                        if (nn > 0) e += static_cast<double>(nn) * ln_f;
                        const std::size_t pw = k + l - 2 * nn;
                        if (pw > 0) e += static_cast<double>(pw) * ln_g;
                        const double mag = std::exp(e);
                        const double s = (static_cast<double>(k - nn) * xd -
                                          static_cast<double>(l - nn) * xpd) *
                                         2 * PI / md;
                        mre += mag * std::cos(s);
                        mim += mag * std::sin(s);
                    }
                    const std::size_t at = (x * n + k) * side + (xp * n + l);
                    rho.re[at] = pre_re * mre - pre_im * mim;
                    rho.im[at] = pre_re * mim + pre_im * mre;
                }
        }
    Cx::symmetrise(rho);
    return rho;
}

Cx lift(std::size_t m, const Cx& b) {
    const std::size_t n = b.n, side = m * n;
    Cx out = Cx::zeros(side);
    for (std::size_t x = 0; x < m; ++x)
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < n; ++c) {
                out.re[(x * n + r) * side + x * n + c] = b.re[r * n + c];
                out.im[(x * n + r) * side + x * n + c] = b.im[r * n + c];
            }
    return out;
}

std::pair<Cx, Cx> displaced(std::size_t levels, double beta_re, double beta_im) {
    const std::size_t big = levels + 2;
    Cx nb = Cx::zeros(big);
    const double mod2 = beta_re * beta_re + beta_im * beta_im;
    for (std::size_t i = 0; i < big; ++i) {
        nb.re[i * big + i] = mod2 + static_cast<double>(i);
        if (i + 1 <= levels + 1) {
            const double s = std::sqrt(static_cast<double>(i + 1));
            // -sqrt(i + 1) conj(beta) above the diagonal, -sqrt(i + 1) beta below it.
            nb.re[i * big + i + 1] = -s * beta_re;
            nb.im[i * big + i + 1] = -s * -beta_im;
            nb.re[(i + 1) * big + i] = -s * beta_re;
            nb.im[(i + 1) * big + i] = -s * beta_im;
        }
    }
    const Cx q = Cx::mul(nb, nb);
    auto lead = [&](const Cx& a) {
        Cx out = Cx::zeros(levels);
        for (std::size_t i = 0; i < levels; ++i)
            for (std::size_t j = 0; j < levels; ++j) {
                out.re[i * levels + j] = a.re[i * big + j];
                out.im[i * levels + j] = a.im[i * big + j];
            }
        Cx::symmetrise(out);
        return out;
    };
    return {lead(nb), lead(q)};
}

// ---- the model's entry points -------------------------------------------------------------------

Planes dm_noisy(std::uint64_t m, std::uint64_t nc, std::uint64_t z, double eta_d, double v_el,
                double cut, double phase) {
    check_states_numeric(m);
    check_cutoff(nc);
    check_detector(eta_d, v_el);
    check_nonneg("cut", cut);
    check_nonneg("phase", phase);
    check_sector(m, z, phase);
    const double nbar = (1 - eta_d + v_el) / eta_d;
    return planes(noisy_region(m, nc, z, cut, phase, eta_d, nbar));
}

Planes dm_region(std::uint64_t m, std::uint64_t nc, std::uint64_t z, double cut, double phase) {
    check_states_numeric(m);
    check_cutoff(nc);
    check_nonneg("cut", cut);
    check_nonneg("phase", phase);
    check_sector(m, z, phase);
    return planes(region(m, nc, z, cut, phase));
}

Planes dm_honest(std::uint64_t m, double alpha, double eta, double xi, std::uint64_t nc) {
    check_honest(m, alpha, eta, xi, nc);
    return planes(honest(m, nc, alpha, eta, xi));
}

double dm_weight(std::uint64_t m, double alpha, double eta, double xi, std::uint64_t nc) {
    check_honest(m, alpha, eta, xi, nc);
    const Cx rho = honest(m, nc, alpha, eta, xi);
    double sum = 0;
    for (std::size_t i = 0; i < rho.n; ++i) sum += rho.re[i * rho.n + i];
    const double w = std::max(0.0, 1 - sum);
    if (w >= 0x1p-10) return w;
    // A small weight: 1 - Tr rho keeps only the trace's rounding, about 1e-16 per diagonal entry
    // (0 where the weight is 8.5e-17, 2.6124e-13 where it is 2.6106e-13). Every symbol's state
    // has the same photon-number distribution P_k = h sum_n C(k, n) f^n g^(2(k - n))/(k - n)!,
    // so the weight is the tail beyond the cutoff, summed upward until a term past its largest
    // no longer moves the sum. Each term's exponent carries the rounding of its log-factorials
    // (a few 1e-14 of the term at a hundred photons, either way); the sum is raised by 2^-36 of
    // itself, a larger weight being the safe side of the finite-size price.
    const Thermal th = thermal(alpha, eta, xi);
    const std::size_t top = nc + 4096;
    const std::vector<double> lf = ln_fact(top);
    const double ln_f = std::log(th.f), ln_g = std::log(th.g);
    double tail = 0, prev = 0;
    for (std::size_t k = nc + 1; k <= top; ++k) {
        double p = 0;
        for (std::size_t nn = 0; nn <= k; ++nn) {
            if (nn > 0 && !(th.f > 0)) break;
            double e = lf[k] - lf[nn] - 2 * lf[k - nn];
            if (nn > 0) e += static_cast<double>(nn) * ln_f;
            if (k > nn) e += static_cast<double>(2 * (k - nn)) * ln_g;
            p += std::exp(e);
        }
        p *= th.h;
        tail += p;
        if (p < prev && p <= 0x1p-64 * tail) break;
        prev = p;
    }
    return tail * (1 + 0x1p-36);
}

Planes dm_observe(std::uint64_t nc, std::uint64_t which, double eta_d, double v_el) {
    check_cutoff(nc);
    check_detector(eta_d, v_el);
    if (which >= 4)
        throw Invalid(msg("which must name one of F_Q, F_P, S_Q, S_P as 0..3, got {}", which));
    const double nbar = (1 - eta_d + v_el) / eta_d;
    std::vector<Cx> obs = noisy_moments(nc, eta_d, nbar);
    return planes(std::move(obs[which]));
}

std::tuple<F64Array, F64Array, F64Array, F64Array> dm_number(std::uint64_t nc, double beta_re,
                                                             double beta_im) {
    check_cutoff(nc);
    if (!std::isfinite(beta_re) || !std::isfinite(beta_im))
        throw Invalid(msg("beta must be finite, got {} + {}i", beta_re, beta_im));
    auto [nb, sq] = displaced(nc + 1, beta_re, beta_im);
    // The entries of P n_beta^2 P grow as |beta|^4 and pass the largest double from |beta| near
    // 1.16e77 (n_beta's own diagonal |beta|^2 + k from 1.34e154); the products then give inf and
    // inf * 0 = NaN. No finite matrix represents them.
    for (const Cx* a : {&nb, &sq})
        for (std::size_t i = 0; i < a->re.size(); ++i)
            if (!std::isfinite(a->re[i]) || !std::isfinite(a->im[i]))
                throw Invalid(msg("beta = {} + {}i puts P n_beta^2 P beyond the largest double: "
                                  "its entries grow as |beta|^4, so no finite matrix holds them",
                                  beta_re, beta_im));
    return {plane(std::move(nb.re)), plane(std::move(nb.im)), plane(std::move(sq.re)),
            plane(std::move(sq.im))};
}

// ---- Gauss-Hermite rules -----------------------------------------------------------------------

namespace {
// The normalised Hermite functions psi_n(z) and psi_{n-1}(z) by their three-term recurrence.
std::pair<double, double> hermite_pair(std::size_t n, double z) {
    double p1 = 0.7511255444649425;  // pi^(-1/4)
    double p2 = 0;
    for (std::size_t k = 1; k <= n; ++k) {
        const double kd = static_cast<double>(k);
        const double p3 = p2;
        p2 = p1;
        p1 = std::sqrt(2 / kd) * z * p2 - std::sqrt((kd - 1) / kd) * p3;
    }
    return {p1, p2};
}
}  // namespace

// Newton's method on psi_n with the asymptotic starting guesses of Numerical Recipes' gauher,
// each root checked against a sign-change bracket and bisected when Newton strays.
GhRule gh_rule(std::size_t n) {
    GhRule rule{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    const double nd = static_cast<double>(n);
    const double sq2n = std::sqrt(2 * nd);
    const double top = std::sqrt(2 * nd + 1);
    double z = 0;
    for (std::size_t i = 0; i < (n + 1) / 2; ++i) {
        if (i == 0) z = top - 1.85575 * std::pow(2 * nd + 1, -1.0 / 6);
        else if (i == 1) z = z - 1.14 * std::pow(nd, 0.426) / z;
        else if (i == 2) z = 1.86 * z - 0.86 * rule.nodes[0];
        else if (i == 3) z = 1.91 * z - 0.91 * rule.nodes[1];
        else z = 2 * z - rule.nodes[i - 2];
        double pp = 0, dz = std::numeric_limits<double>::quiet_NaN();
        for (int step = 0; step < 12; ++step) {
            const auto [pn, pm] = hermite_pair(n, z);
            pp = sq2n * pm;
            dz = pn / pp;
            z = z - dz;
            if (std::fabs(dz) <= 3e-14) break;
        }
        const bool even = i % 2 == 0;
        auto inside = [&](double v) {
            const double p = hermite_pair(n, v).first;
            return even ? p > 0 : p < 0;
        };
        const double o = (PI / 2) / top;
        const double t = i == 0 ? top : rule.nodes[i - 1];
        double r = t - o, b;
        for (;;) {
            b = r - o;
            if (b <= 0) break;
            if (inside(b)) r = b;
            else break;
        }
        double u = std::max(b, 0.0);
        if (!(std::fabs(dz) <= 3e-14 && u < z && z < t)) {
            for (int step = 0; step < 200; ++step) {
                const double mid = (u + r) / 2;
                if (!(mid > u && mid < r)) break;
                if (inside(mid)) r = mid;
                else u = mid;
            }
            z = (u + r) / 2;
            pp = sq2n * hermite_pair(n, z).second;
        }
        rule.nodes[i] = z;
        rule.nodes[n - 1 - i] = -z;
        rule.weights[i] = 2 / (pp * pp);
        rule.weights[n - 1 - i] = 2 / (pp * pp);
    }
    return rule;
}

namespace gauss_hermite {
const GhRule& few() {
    static const GhRule rule = gh_rule(16);
    return rule;
}
const GhRule& full() {
    static const GhRule rule = gh_rule(64);
    return rule;
}
}  // namespace gauss_hermite

// ---- analytic rates ----------------------------------------------------------------------------

double mutual(std::size_t m, double alpha, double t, double xi) {
    const double c = t * xi + 2;
    const double mu = 2 * alpha * std::sqrt(t);
    const double md = static_cast<double>(m);
    std::vector<double> dx(m), dy(m), e(m), ee(m);
    for (std::size_t k = 0; k < m; ++k) {
        const double th = 2 * PI * static_cast<double>(k) / md;
        dx[k] = mu * (1 - std::cos(th));
        dy[k] = -mu * std::sin(th);
        e[k] = -(dx[k] * dx[k] + dy[k] * dy[k]) / (2 * c);
        ee[k] = std::exp(e[k]);
    }
    const GhRule& rule = alpha <= 0.4 ? gauss_hermite::few() : gauss_hermite::full();
    const std::size_t g = rule.nodes.size();
    // 2c passes the largest double once t xi does (xi near 1e308): sqrt(2) sqrt(c) there, where
    // the noise has washed out every mean and the information tends to 0.
    const double s = sqrt_product(2.0, c);
    std::vector<double> ex(m * g), ey(m * g);
    for (std::size_t k = 0; k < m; ++k)
        for (std::size_t j = 0; j < g; ++j) {
            ex[k * g + j] = std::exp(-dx[k] * s * rule.nodes[j] / c);
            ey[k * g + j] = std::exp(-dy[k] * s * rule.nodes[j] / c);
        }
    const double ln2 = std::log(2.0);
    if (snr(alpha, t, xi) < WEAK_SNR) {
        // A weak signal: I = -E[ln(U/m) - (U/m - 1)]/ln 2, the same integral since every ratio
        // p(Y | k)/p(Y | 0) has mean 1 under symbol 0. With v = U/m - 1 the integrand is
        // log1p_less(v), a second-order quantity of one sign, where log2 m - S/pi kept only the
        // digits of log2 m (1.2 % high at alpha = 1e-6). Each ratio less 1 is
        // (1 + A)(1 + B)(1 + C) - 1 = A + e^a (B + e^b C) over the expm1 A, B, C of its three
        // exponents a, b, c, tabulated like the exponentials.
        std::vector<double> em(m), bx(m * g), cy(m * g);
        for (std::size_t k = 0; k < m; ++k) {
            em[k] = std::expm1(e[k]);
            for (std::size_t j = 0; j < g; ++j) {
                bx[k * g + j] = std::expm1(-dx[k] * s * rule.nodes[j] / c);
                cy[k * g + j] = std::expm1(-dy[k] * s * rule.nodes[j] / c);
            }
        }
        double total = 0;
        for (std::size_t a = 0; a < g; ++a)
            for (std::size_t b = 0; b < g / 2; ++b) {
                double v = 0;
                for (std::size_t k = 0; k < m; ++k)
                    v += em[k] + ee[k] * (bx[k * g + a] + ex[k * g + a] * cy[k * g + b]);
                total = total + log1p_less(v / md) * (2 * rule.weights[a] * rule.weights[b]);
            }
        return -(total / PI) / ln2;
    }
    double total = 0;
    std::vector<double> q(m);
    for (std::size_t a = 0; a < g; ++a)
        for (std::size_t b = 0; b < g / 2; ++b) {
            double u = 0;
            for (std::size_t k = 0; k < m; ++k) u += ee[k] * ex[k * g + a] * ey[k * g + b];
            double l;
            if (u > 0 && std::isfinite(u)) {
                l = std::log2(u);
            } else {
                double qm = -INF;
                for (std::size_t k = 0; k < m; ++k) {
                    q[k] = e[k] - dx[k] * s * rule.nodes[a] / c - dy[k] * s * rule.nodes[b] / c;
                    qm = std::max(qm, q[k]);
                }
                double sum = 0;
                for (std::size_t k = 0; k < m; ++k) sum += std::exp(q[k] - qm);
                l = (qm + std::log(sum)) / ln2;
            }
            total = total + l * (2 * rule.weights[a] * rule.weights[b]);
        }
    return std::log2(md) - total / PI;
}

// The eigenvalues of the M-PSK Gram matrix, lambda_k = exp(-alpha^2) sum over i = k mod m of
// alpha^(2i) / i! (Quantum 5, 540 (2021), Eq. (12)), in log space.
Moments moments(std::size_t m, double alpha) {
    const double a2 = alpha * alpha;
    const std::uint64_t top =
        sat_u64(std::ceil(3 * static_cast<double>(m) + 12 * std::fabs(alpha) + a2 + 80));
    std::vector<double> s(top + 1, 0.0);
    const double ln_a2 = std::log(a2);
    for (std::uint64_t i = 1; i <= top; ++i)
        s[i] = s[i - 1] + ln_a2 - std::log(static_cast<double>(i));
    std::vector<double> lk(m);
    for (std::size_t k = 0; k < m; ++k) {
        double mx = -INF;
        for (std::uint64_t i = k; i <= top; i += m) mx = std::max(mx, s[i]);
        double sum = 0;
        for (std::uint64_t i = k; i <= top; i += m) sum += std::exp(s[i] - mx);
        lk[k] = mx + std::log(sum);
    }
    double gmax = -INF;
    for (double v : lk)
        if (v > gmax) gmax = v;
    double sum = 0;
    for (double v : lk) sum += std::exp(v - gmax);
    const double j = gmax + std::log(sum);
    std::vector<double> lam(m), xk(m);
    for (std::size_t k = 0; k < m; ++k) {
        lk[k] = lk[k] - j;
        lam[k] = std::exp(lk[k]);
    }
    for (std::size_t k = 0; k < m; ++k) xk[k] = std::exp((lk[k] - lk[(k + 1) % m]) / 2);
    double o = 0;
    for (std::size_t k = 0; k < m; ++k) o += lam[k] * xk[k];
    double e = 0;
    for (std::size_t k = 0; k < m; ++k) e += lam[k] * ((xk[k] - o) * (xk[k] - o));
    Moments out;
    out.va = 2 * a2;
    out.z_lin = out.va * o;
    out.w = a2 * e;
    out.z_gauss = std::sqrt(2 * out.va + out.va * out.va);
    if (!std::isfinite(out.z_lin) || !std::isfinite(out.w))
        throw Invalid(msg("constellation moments overflowed at m = {}, alpha = {}: the eigenvalue "
                          "ratios are outside f64 range. Raise alpha or lower m",
                          m, alpha));
    return out;
}

namespace {
// g(nu) = (x + 1) log2(x + 1) - x log2 x at x = (nu - 1) / 2: the entropy of a thermal mode.
double g_entropy(double nu) {
    const double x = (nu - 1) / 2;
    if (x <= 0) return 0.0;
    if (x > 1) return std::log2(x) + (x + 1) * std::log1p(1 / x) / std::log(2.0);
    return (1 + x) * std::log2(1 + x) - x * std::log2(x);
}

// The symplectic excesses nu - 1 in double-double, for where the plain spectrum cancels: a weak
// modulation or a lossy line puts every eigenvalue near 1, where its excess keeps only the digits
// above the rounding of 1 and Delta^2 - 4 D^2 loses twice as many. With A = V_A - 1,
// B = V_B - 1 and y = sqrt((V_A + V_B)^2 - 4 z^2) = nu_1 + nu_2:
//   nu_1 - 1 = ((y - 2) + |A - B|)/2, y - 2 = (4 (A + B) + (A + B)^2 - 4 z^2)/(y + 2);
//   (nu_1 - 1)(nu_2 - 1) = D + 1 - y = [A B (2 + A)(2 + B) - 2 z^2 (A + B + A B) + z^4]/(D + 1 + y);
//   nu_3 - 1 = (A (2 + B) - z^2)/(2 + B),
// each a quotient of double-double terms whose only cancellation is in its numerator.
struct Excess {
    DD e1, e2, e3;
};
Excess excesses(double va, double t, double xi, double z) {
    const DD a = va;
    const DD b = DD(t) * DD(va) + DD(t) * DD(xi);
    const DD z2 = DD(z) * DD(z);
    const DD sum = a + b;
    DD diff = a - b;
    if (diff.hi < 0) diff = -diff;
    const DD n = DD(4.0) * sum + sum * sum - DD(4.0) * z2;
    const DD y = dd_sqrt(DD(4.0) + n);
    const DD e1 = dd_scale(n / (y + DD(2.0)) + diff, -1);
    const DD d1y = (DD(1.0) + a) * (DD(1.0) + b) - z2 + DD(1.0) + y;
    const DD prod = a * b * (DD(2.0) + a) * (DD(2.0) + b) -
                    DD(2.0) * z2 * (sum + a * b) + z2 * z2;
    const DD e2 = e1.hi > 0 ? prod / (d1y * e1) : DD(0.0);
    return {e1, e2, (a * (DD(2.0) + b) - z2) / (DD(2.0) + b)};
}

// chi_BE = g(nu_1) + g(nu_2) - g(nu_3) from the excesses, every step in double-double: the three
// entropies can be far larger than their difference (chi came out 88 times too large at
// va = 1e-6, and 38 % too small just below a pure correlation).
double chi_excess(const Excess& e) {
    const DD chi =
        dd_g(dd_scale(e.e1, -1)) + dd_g(dd_scale(e.e2, -1)) - dd_g(dd_scale(e.e3, -1));
    return chi.hi + chi.lo;
}
}  // namespace

// chi_BE of reverse reconciliation with heterodyne detection from the two-mode covariance
// matrix [[V_A I, z Z], [z Z, V_B I]] (Quantum 5, 540 (2021), Sec. 4).
std::tuple<double, double, double> dm_core(double va, double t, double xi, double z, double beta,
                                           double i_ab) {
    const double v_a = va + 1;
    const double v_b = t * (va + xi) + 1;
    const double delta = v_a * v_a + v_b * v_b - 2 * (z * z);
    const double d = v_a * v_b - z * z;
    const double disc = delta * delta - 4 * (d * d);
    const double r = disc > 0 ? std::sqrt(disc) : 0.0;
    const double q = (delta + r) / 2;
    const double nu1 = q > 0 ? std::sqrt(q) : 0.0;
    const double nu2 = nu1 > 0 ? std::fabs(d) / nu1 : 0.0;
    const double nu3 = v_a - z * z / (1 + v_b);
    if (std::isinf(nu1) || !std::isfinite(nu2) || !std::isfinite(nu3)) return {0.0, INF, -INF};
    // The excesses in double-double, formed at most once and only where the plain spectrum is
    // not enough.
    std::optional<Excess> excess;
    auto precise = [&]() -> const Excess& {
        if (!excess) excess = excesses(va, t, xi, z);
        return *excess;
    };
    if (nu3 < 0.999999999 || nu2 < 0.999999999) {
        // Near 1 the plain eigenvalues can fall below the bound by their rounding alone (nu_2 read
        // 0.9999999976 where it is 1 + 2e-10, refusing a valid weak modulation); there the
        // excesses decide.
        double n2 = nu2, n3 = nu3;
        const Excess& e = precise();
        if (std::fabs(nu2 - 1) < 0x1p-10 && std::isfinite(e.e2.hi)) n2 = 1 + e.e2.hi;
        if (std::fabs(nu3 - 1) < 0x1p-10 && std::isfinite(e.e3.hi)) n3 = 1 + e.e3.hi;
        if (n3 < 0.999999999 || n2 < 0.999999999)
            throw Invalid(msg("z = {} makes the covariance matrix unphysical at va = {}, t = {}, "
                              "xi = {} (symplectic eigenvalues {}, {} below the vacuum)",
                              z, va, t, xi, n2, n3));
    }
    const double g1 = g_entropy(nu1), g2 = g_entropy(nu2), g3 = g_entropy(nu3);
    double chi = g1 + g2 - g3;
    // Where the entropies cancel by more than ten bits (or are themselves small), the plain
    // difference keeps only their rounding and that of the eigenvalues near 1; the excess form
    // keeps chi's own digits.
    if (std::fabs(chi) < 0x1p-10 * (g1 + g2 + g3 + 1)) {
        const double from_excess = chi_excess(precise());
        if (std::isfinite(from_excess)) chi = from_excess;
    }
    if (std::isfinite(i_ab) && std::isfinite(chi)) return {i_ab, chi, beta * i_ab - chi};
    return {std::isfinite(i_ab) ? i_ab : 0.0, INF, -INF};
}

std::vector<std::tuple<double, double>> dm_states(std::uint64_t m, double alpha) {
    check_states_analytic(m);
    check_alpha(alpha);
    std::vector<std::tuple<double, double>> out;
    out.reserve(m);
    for (std::uint64_t x = 0; x < m; ++x) {
        const double th = 2 * PI * static_cast<double>(x) / static_cast<double>(m);
        out.emplace_back(alpha * std::cos(th), alpha * std::sin(th));
    }
    return out;
}

std::tuple<double, double, double, double> dm_moments(std::uint64_t m, double alpha) {
    check_states_analytic(m);
    check_alpha(alpha);
    const Moments mo = moments(m, alpha);
    return {mo.va, mo.z_lin, mo.w, mo.z_gauss};
}

std::tuple<double, double> dm_info(std::uint64_t m, double alpha, double t, double xi) {
    check_states_analytic(m);
    check_alpha(alpha);
    check_unit("t", t);
    check_nonneg("xi", xi);
    const double exact = mutual(m, alpha, t, xi);
    const double gauss = log2_1p(snr(alpha, t, xi));
    return {exact, gauss};
}

std::tuple<double, double, double, double> dm_rate(std::uint64_t m, double alpha, double t,
                                                   double xi, double eta, double vel,
                                                   double beta) {
    check_states_analytic(m);
    check_alpha(alpha);
    check_unit("t", t);
    check_nonneg("xi", xi);
    check_unit("eta", eta);
    check_nonneg("vel", vel);
    check_prob("beta", beta);
    const Moments mo = moments(m, alpha);
    // An untrusted receiver: its loss joins the channel and its noise joins the excess noise.
    const double tt = t * eta;
    const double xi_t = xi + 2 * vel / tt;
    double z_star = std::sqrt(tt) * (mo.z_lin - std::sqrt(2 * xi_t * mo.w));
    if (!(z_star > 0)) z_star = 0;
    const double bits = std::log2(static_cast<double>(m));
    const double info = mutual(m, alpha, tt, xi_t);
    const double i_ab = std::isnan(info) ? bits : std::min(info, bits);
    const auto [i, chi, key] = dm_core(mo.va, tt, xi_t, z_star, beta, i_ab);
    return {i, chi, key, z_star};
}

std::tuple<double, double, double> dm_holevo(double va, double t, double xi, double z,
                                             double bits, double beta) {
    check_pos("va", va);
    check_unit("t", t);
    check_nonneg("xi", xi);
    check_nonneg("z", z);
    if (!(bits > 0))
        throw Invalid(msg("bits must be > 0 (use inf for a continuous modulation), got {}", bits));
    check_prob("beta", beta);
    const double i = log2_1p(va * t / (xi * t + 2));
    const double i_ab = std::isnan(i) ? bits : std::min(i, bits);
    return dm_core(va, t, xi, z, beta, i_ab);
}

// ---- finite-size pieces (PRX Quantum 4, 040306 (2023), arXiv:2301.08686) --------------------

// The dimension-reduction charge Delta(w) of the finite-size paper's Eq. (4), bits per pulse.
double price(double w, double alphabet) {
    const double s = w > 0 ? std::sqrt(w) : 0.0;
    const double c = s / (1 + s);
    const double hc = (c > 0 && c < 1) ? h2(c) : 0.0;
    return s * std::log2(alphabet) + (1 + s) * hc;
}

// r = Gamma(nc + 1, 0) / Gamma(nc + 1, beta_test) of the energy test (Theorem 3).
double ratio(std::size_t nc, double beta_test) {
    const std::vector<double> t = ln_fact(nc);
    const std::vector<double> l = gamma_ladder(2 * nc, beta_test);
    const double tail = l[2 * nc];
    if (!(tail > 0 && std::isfinite(tail)))
        throw Invalid(msg("beta_test = {} leaves Gamma({}, beta_test) outside f64 range at nc = "
                          "{}, so ",
                          beta_test, nc + 1, nc) +
                      FINITE_REF +
                      " Theorem 3's r is unrepresentable. Move beta_test down toward the cutoff");
    return std::exp(t[nc]) / tail;
}

double dm_price(double w, std::uint64_t alphabet) {
    check_prob("w", w);
    check_alphabet(alphabet);
    return price(w, static_cast<double>(alphabet));
}

// The Hoeffding acceptance half-width of the finite-size paper's Theorem 4.
double dm_accept(double x, double tests, double eps_at, bool psd) {
    check_pos("x", x);
    check_pos("tests", tests);
    check_eps("eps_at", eps_at);
    const double ln = ln_over(2, eps_at);
    const double v = psd ? ln * (x * x) / (2 * tests) : ln * 2 * (x * x) / tests;
    // Below the normal range x^2 or v keeps few digits or is 0 (x = 1e-160 gave a width of 0),
    // and above it v overflows (x = 1e154, or tests = 1e-308): there the root is taken factor by
    // factor.
    if (x * x < std::numeric_limits<double>::min() || v < std::numeric_limits<double>::min() ||
        std::isinf(v))
        return x * (psd ? std::sqrt(ln) / std::sqrt(2 * tests) : std::sqrt(ln * 2) / std::sqrt(tests));
    return std::sqrt(v);
}

std::tuple<double, double, double> dm_energy(std::uint64_t nc, double beta_test, double k_t,
                                             double l_t, double w) {
    check_test(nc, beta_test, k_t, l_t);
    check_unit("w", w);
    check_rounds(l_t, k_t);
    const double r = ratio(nc, beta_test);
    const double p = l_t / k_t;
    const double q = w / r;
    if (p >= q)
        throw Invalid(std::string(FINITE_REF) +
                      msg(" Theorem 3 holds only while l_t / k_t < w / r, and here {} >= {} at r "
                          "= {}. Raise w, lower l_t, or move beta_test toward the cutoff to bring "
                          "r nearer 1",
                          p, q, r));
    if (!(q < 1))
        throw Invalid(msg("w / r = {} must be below 1, where D(P_lT || Q_(w/r)) diverges. Lower w",
                          q));
    const double d1 = p == 0 ? 0.0 : p * std::log2(p / q);
    const double d2 = p >= 1 ? 0.0 : (1 - p) * std::log2((1 - p) / (1 - q));
    double d = d1 + d2;
    // At small p and q the quotient (1 - p)/(1 - q) rounds near 1 and its log2 keeps few digits:
    // at l_t = 0 and w = 1e-15, D came out 12 % high and eps_ET as much too small. The same
    // logarithm as log1p((q - p)/(1 - q)) has no such rounding; a smaller D is a larger eps_ET,
    // the safe side, and the literal value is kept where it is already the smaller.
    if (p < 1) {
        const double stable = d1 + (1 - p) * (std::log1p((q - p) / (1 - q)) / std::numbers::ln2);
        if (stable < d) d = stable;
    }
    return {std::log2(l_t + 1) - k_t * d, r, d};
}

double dm_finite(double n_total, bool certified) {
    check_pos("n_total", n_total);
    if (certified)
        throw Refused(
            "finite-key discrete modulation is refused on the CERTIFIED bound, though all four "
            "pieces of the length ship. The finite-size analysis of PRX Quantum 4, 040306 (2023), "
            "arXiv:2301.08686, proves composable finite-size security against i.i.d. collective "
            "attacks on the problem dm_secure solves, over the receiver dm_trusted carries; its "
            "Theorem 6 Eq. (9) is dm_length and its epsilon is dm_secpar. The four pieces: (1) "
            "Delta(w), Eq. (4), is dm_price (0.101 bit per pulse over a four-symbol key map at "
            "w = 1e-4 and still 1.34e-2 bit at w = 1e-6, so dropping it is wrong, not loose); (2) "
            "the energy test, Theorem 3, is dm_energy with dm_wchoice its inverse; (3) the "
            "Hoeffding acceptance test, Theorem 4, is dm_accept with the infinity norm the "
            "caller's, since the observables of the certified rates are unbounded; (4) the "
            "relaxed set of Eq. (21) (1 - w <= Tr rho <= 1, Tr P + Tr N <= 2 sqrt(w)) is "
            "dm_relaxed, read off the paper's Appendix E. What refuses is that every remaining "
            "piece is a protocol step: no link model of the package's Python layer sacrifices k_T "
            "rounds to an energy test, splits a block or clips a detector at a soft limit M. "
            "Discharge them by hand: dm_weight and dm_wchoice for w, dm_clip for the norms, "
            "dm_accept for the widths, dm_relaxed for the entropy, dm_secpar for the epsilon and "
            "dm_length for the bits. Coherent attacks (Quantum 8, 1418 (2024), arXiv:2303.09255) "
            "need the same binned receiver and cutoff, and the general-attack proofs that need "
            "none of this are for binary modulation (Nat. Commun. 12, 252 (2021), "
            "arXiv:2006.04661; Quantum 7, 1095 (2023), arXiv:2301.03171), which this package "
            "refuses (m = 2). Otherwise use dm_secure or dm_trusted and call it asymptotic");
    throw Refused(
        "finite-key discrete modulation is refused on the ANALYTIC bound: the blocker is the "
        "RECEIVER. PRX Quantum 3, 010341 (2022), arXiv:2108.00428, proves it on a heterodyne "
        "receiver whose outcomes are confined to q, p in [-R, R] and digitised into d bins per "
        "quadrature (its Sec. III; its Eq. (49) reads d, Eqs. (64) and (65) read R and Eq. (66) "
        "reads the counted out-of-range fraction P_0(R), which also fixes the continuity penalty "
        "of its Eqs. (17) and (21)). Neither reaches a rate here: the package's link model "
        "refuses a clipped heterodyne and an analogue-to-digital converter by name (both are "
        "charged as budget noise rows instead) and dm_info integrates an unbounded outcome, so "
        "no parameter-estimation epsilon exists (the Gaussian symmetry route does not transfer "
        "to discrete modulation). That paper's gamma_B and gamma_AB come from the programmes of "
        "its Eqs. (40) and (47) feeding Eq. (48), while dm_rate bounds the same correlation by "
        "Quantum 5, 540 (2021), arXiv:2103.13945v3 Eq. (25), on an ideal receiver, and neither "
        "paper composes the two. dm_finite with certified=True explains the certified bound's "
        "different blocker. Use dm_rate and call it asymptotic");
}

// The finite-key length of the finite-size paper's Theorem 6, Eq. (9).
std::tuple<double, double, double, double> dm_length(double n_total, double n_key, double entropy,
                                                     std::uint64_t alphabet, double w,
                                                     double eps_bar, double eps_pa, double leak,
                                                     std::string source) {
    check_pos("n_total", n_total);
    check_pos("n_key", n_key);
    check_nonneg("entropy", entropy);
    check_alphabet(alphabet);
    check_prob("w", w);
    check_eps("eps_bar", eps_bar);
    check_eps("eps_pa", eps_pa);
    check_nonneg("leak", leak);
    if (n_key > n_total)
        throw Invalid(msg("n_key must not exceed n_total (got {} > {}): the energy test and the "
                          "acceptance test are paid for out of the same block the key is drawn "
                          "from",
                          n_key, n_total));
    const double z = static_cast<double>(alphabet);
    const double lz = std::log2(z);
    if (lz < entropy)
        throw Invalid(msg("entropy = {} bits exceeds log2|Z| = {} for a {}-symbol key map. Pass "
                          "H(X|E') in bits per kept round, not per symbol pair or in nats",
                          entropy, lz, alphabet));
    if (source == "certified" || source == "dm_secure" || source == "asymptotic" ||
        source == "dm_trusted")
        throw Refused(
            msg("source={} is refused: ", fmt_quoted(source)) +
            "dm_secure and dm_trusted minimise over the equalities of Eq. (19) of PRX Quantum 4, "
            "040306 (2023) on a normalised state, a set contained in the relaxed set S^(E&A) of "
            "its Eq. (21), so their minimum is the larger and overstates the key length of Eq. "
            "(9); their observables also differ ({q, p, n, d} against {n_beta_j, n^2_beta_j}). "
            "Take the entropy from dm_relaxed and pass source=\"relaxed\"");
    if (source != "relaxed")
        throw Invalid(msg("unknown source {}, expected \"relaxed\" for a minimum taken over ",
                          fmt_quoted(source)) +
                      FINITE_REF +
                      " Eq. (21), or \"certified\", \"asymptotic\", \"dm_secure\", "
                      "\"dm_trusted\" to read why the other set is refused");
    const double aep = 2 * std::log2(z + 3) * sqrt_ratio(log2_over(2, eps_bar), n_key);
    const double pr = price(w, z);
    const double raw = (entropy - aep - pr) * n_key - leak - 2 * log2_over(1, eps_pa);
    const double length = raw > 0 ? std::floor(raw) : 0.0;
    return {length, raw, aep, pr};
}

double dm_secpar(double eps_ec, double eps_pa, double eps_bar, double eps_et, double eps_at) {
    check_eps("eps_ec", eps_ec);
    check_eps("eps_pa", eps_pa);
    check_eps("eps_bar", eps_bar);
    check_eps("eps_et", eps_et);
    check_eps("eps_at", eps_at);
    const double a = eps_pa / 2 + eps_bar;
    const double b = eps_et + eps_at;
    return eps_ec + (a > b ? a : b);
}

std::tuple<double, double> dm_wchoice(std::uint64_t nc, double beta_test, double k_t, double l_t,
                                      double target) {
    check_test(nc, beta_test, k_t, l_t);
    if (!(std::isfinite(target) && target < 0))
        throw Invalid(msg("target must be a finite NEGATIVE log2 eps_ET, got {}: eps_ET is a "
                          "probability and a non-negative logarithm is not one",
                          target));
    check_rounds(l_t, k_t);
    const double r = ratio(nc, beta_test);
    const double p = l_t / k_t;
    const double c = (std::log2(l_t + 1) - target) / k_t;
    const double y = bisect_divergence(p, p, c);
    const double w = y * r;
    if (w > 1)
        throw Invalid(msg("no weight in [0, 1] reaches log2 eps_ET = {} on {} test rounds at r = "
                          "{}: the inversion wants w = {}. Sacrifice more rounds or accept a "
                          "larger eps_ET",
                          target, k_t, r, w));
    return {w, r};
}

// Infinity norms of the anti-normally ordered displaced-number observables over clipped
// heterodyne outcomes (finite-size paper, Eq. (25) and Appendix B).
std::tuple<double, double> dm_clip(double m_soft, double beta) {
    check_pos("m_soft", m_soft);
    check_nonneg("beta", beta);
    const double u = m_soft * m_soft + (m_soft + beta) * (m_soft + beta);
    const double x_n2 = std::max(u * u - 3 * u + 1, 1.25);
    // U^2 passes the largest double near m_soft = 1e77 (and U itself near 1e154, where the
    // literal form is inf - inf): no finite norm exists to return.
    if (!std::isfinite(x_n2))
        throw Invalid(msg("m_soft = {} and beta = {} put the clipped observables' norm "
                          "U^2 - 3U + 1 (U = m_soft^2 + (m_soft + beta)^2 = {}) beyond the largest "
                          "double: no finite infinity norm bounds them; lower the soft limit",
                          m_soft, beta, u));
    return {std::max(u - 1, 1.0), x_n2};
}

// ---- the key-map objective ---------------------------------------------------------------------
//
// The perturbed key-map relative entropy of the numerical key-rate method of Winick, Lutkenhaus
// and Coles, Quantum 2, 77 (2018), evaluated from spectra of dim-sided matrices only: the nonzero
// spectrum of G(rho) is that of L^dagger P L (rho = L L^dagger), and the pinched map splits into
// the m blocks K_z rho K_z.

namespace {

// The non-negative part; a NaN counts as 0.
double pos(double x) { return x > 0 ? x : 0.0; }

// a with column j scaled by s[j].
Cx scale_columns(const Cx& a, const std::vector<double>& s) {
    Cx out = Cx::copy(a);
    const std::size_t n = a.n;
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) {
            out.re[r * n + c] = a.re[r * n + c] * s[c];
            out.im[r * n + c] = a.im[r * n + c] * s[c];
        }
    return out;
}

}  // namespace

Wlc Wlc::build(std::size_t m, std::size_t nc, const std::vector<Cx>& regions, double eps) {
    const std::size_t n = nc + 1;
    Cx sum = Cx::zeros(n);
    Wlc w;
    w.kraus.reserve(regions.size());
    for (const Cx& r : regions) {
        for (std::size_t i = 0; i < n * n; ++i) {
            sum.re[i] = sum.re[i] + r.re[i];
            sum.im[i] = sum.im[i] + r.im[i];
        }
        const Eig e = eig(r);
        std::vector<double> root(e.vals.size());
        for (std::size_t j = 0; j < root.size(); ++j)
            root[j] = e.vals[j] > 0 ? std::sqrt(e.vals[j]) : 0.0;
        Cx sq = Cx::mul(scale_columns(e.vecs, root), Cx::dag(e.vecs));
        Cx::symmetrise(sq);
        w.kraus.push_back(lift(m, sq));
    }
    w.pass = lift(m, sum);
    w.m = m;
    w.dim = m * n;
    w.dprime = static_cast<double>(m * n * m);
    w.eps = eps;
    return w;
}

std::optional<Point> Wlc::eval(const Wlc& wlc, const Cx& rho, bool want_grad, Absent* why) {
    const std::size_t n = rho.n;
    const double eps = wlc.eps, dprime = wlc.dprime;
    // 1. Factor, with up to seven diagonal floors 1e-11 .. 10 times max(1, |trace|), each applied
    // to rho itself.
    std::optional<Cx> fac = Cx::chol(rho);
    if (!fac) {
        double tr = 0;
        for (std::size_t i = 0; i < n; ++i) tr += rho.re[i * n + i];
        const double s = 1e-13 * std::max(1.0, std::fabs(tr));
        double step = 1;
        for (int k = 1; k <= 7 && !fac; ++k) {
            step = step * 100;
            Cx shifted = Cx::copy(rho);
            for (std::size_t i = 0; i < n; ++i)
                shifted.re[i * n + i] = shifted.re[i * n + i] + step * s;
            fac = Cx::chol(shifted);
        }
        if (!fac) {
            if (why) *why = Absent::factor;
            return std::nullopt;
        }
    }
    const Cx& l = *fac;
    const Cx& p = wlc.pass;
    // 2. The spectrum of G(rho') that can be nonzero.
    Cx mm = Cx::mul(Cx::mul(Cx::dag(l), p), l);
    Cx::symmetrise(mm);
    const Eig g = eig(mm, want_grad);  // the vectors serve the gradient only
    // 3-4.
    double p_pass = 0;
    for (double v : g.vals) p_pass += pos(v);
    const double c = p_pass * eps / dprime;
    if (!(c > 0)) {
        // p_pass is a sum of non-negative parts: it is 0 exactly when nothing passes.
        if (why) *why = p_pass == 0 ? Absent::blocked : Absent::floor;
        return std::nullopt;
    }
    // 5. The spectrum of G_eps(rho'): mu_k and d' - dim copies of c.
    const double log_c = std::log2(c);
    const double extra = dprime - static_cast<double>(g.vals.size());
    double s_g = extra * log_c;
    double h_g = extra * c * log_c;
    for (double v : g.vals) {
        const double mu = (1 - eps) * pos(v) + c;
        const double lm = std::log2(mu);
        s_g += lm;
        h_g += mu * lm;
    }
    // 6. The pinched spectrum, block by block, from the unshifted rho.
    double s_z = 0, h_z = 0;
    std::vector<Cx> logs;
    if (want_grad) logs.reserve(wlc.kraus.size());
    for (const Cx& k : wlc.kraus) {
        Cx b = Cx::mul(k, Cx::dag(Cx::mul(k, rho)));
        Cx::symmetrise(b);
        const Eig e = eig(b, want_grad);
        std::vector<double> lg(e.vals.size());
        for (std::size_t j = 0; j < e.vals.size(); ++j) {
            const double mu = (1 - eps) * pos(e.vals[j]) + c;
            lg[j] = std::log2(mu);
            s_z += lg[j];
            h_z += mu * lg[j];
        }
        if (want_grad) {
            Cx lam = Cx::mul(scale_columns(e.vecs, lg), Cx::dag(e.vecs));
            Cx::symmetrise(lam);
            logs.push_back(std::move(lam));
        }
    }
    Point out;
    out.f = h_g - h_z;
    out.p_pass = p_pass;
    if (!want_grad) return out;
    // 8. The gradient G_eps^dagger(log2 G_eps(rho')) - G_eps^dagger(log2 Z(G_eps(rho))).
    const double ln2 = 0.6931471805599453;
    const Cx b = Cx::mul(Cx::mul(p, l), g.vecs);
    std::vector<double> d(g.vals.size());
    for (std::size_t k = 0; k < d.size(); ++k) {
        const double lam = pos(g.vals[k]);
        const double r = (1 - eps) * lam / c;
        d[k] = r < 1e-8 ? (1 - eps) / (c * ln2) : std::log1p(r) / (lam * ln2);
    }
    Cx a = Cx::mul(scale_columns(b, d), Cx::dag(b));
    Cx::symmetrise(a);
    for (std::size_t i = 0; i < a.re.size(); ++i) {
        a.re[i] = a.re[i] + log_c * p.re[i];
        a.im[i] = a.im[i] + log_c * p.im[i];
    }
    for (std::size_t z = 0; z < wlc.kraus.size(); ++z) {
        const Cx& k = wlc.kraus[z];
        const Cx t = Cx::mul(k, Cx::dag(Cx::mul(k, logs[z])));
        for (std::size_t i = 0; i < a.re.size(); ++i) {
            a.re[i] = a.re[i] - t.re[i];
            a.im[i] = a.im[i] - t.im[i];
        }
    }
    const double w = eps / dprime * (s_g - s_z);
    Cx grad = Cx::zeros(a.n);
    for (std::size_t i = 0; i < a.re.size(); ++i) {
        grad.re[i] = (1 - eps) * a.re[i] + w * p.re[i];
        grad.im[i] = (1 - eps) * a.im[i] + w * p.im[i];
    }
    Cx::symmetrise(grad);
    // Near a zero eigenvalue of G(rho') the gradient carries 1/c; at a tiny eps that overflows
    // and the products turn into inf and NaN. No finite gradient exists to return there.
    for (std::size_t i = 0; i < grad.re.size(); ++i)
        if (!std::isfinite(grad.re[i]) || !std::isfinite(grad.im[i])) {
            if (why) *why = Absent::floor;
            return std::nullopt;
        }
    out.grad = std::move(grad);
    return out;
}

std::tuple<double, double, double, double> cost(std::size_t m, std::size_t nc, const Cx& rho,
                                                const std::vector<Cx>& regions, double beta) {
    const std::size_t n = nc + 1, side = rho.n, nz = regions.size();
    std::vector<double> table(m * nz, 0.0);
    double total = 0;
    for (std::size_t x = 0; x < m; ++x)
        for (std::size_t z = 0; z < nz; ++z) {
            const Cx& r = regions[z];
            double acc = 0;
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t k = 0; k < n; ++k) {
                    const std::size_t q = (x * n + k) * side + x * n + j;
                    acc += r.re[j * n + k] * rho.re[q] - r.im[j * n + k] * rho.im[q];
                }
            table[x * nz + z] = std::max(0.0, acc);
            total += table[x * nz + z];
        }
    if (m == 0 || nz == 0 || !(total > 0)) return {0.0, 0.0, 0.0, 0.0};
    double hz = 0;
    for (std::size_t z = 0; z < nz; ++z) {
        double col = 0;
        for (std::size_t x = 0; x < m; ++x) col += table[x * nz + z];
        const double q = col / total;
        if (q > 0) hz -= q * std::log2(q);
    }
    double hzx = 0;
    for (std::size_t x = 0; x < m; ++x) {
        double row = 0;
        for (std::size_t z = 0; z < nz; ++z) row += table[x * nz + z];
        const double rx = row / total;
        if (!(rx > 0)) continue;
        for (std::size_t z = 0; z < nz; ++z) {
            const double e = table[x * nz + z] / total;
            if (e > 0) hzx -= e * std::log2(e / rx);
        }
    }
    return {total, beta * hzx + (1 - beta) * hz, hz, hzx};
}

Invalid absent_error(Wlc::Absent why, const Cx& rho, double cut, double phase, double eps) {
    double weight = 0;
    for (std::size_t i = 0; i < rho.n; ++i) weight += rho.re[i * rho.n + i];
    // With cut = phase = 0 the regions tile the plane and pass the whole trace, so nothing passing
    // means there is nothing inside the cutoff (the honest state at alpha = 100, nc = 10).
    if (why == Wlc::Absent::blocked && (!(weight > 0) || (cut == 0 && phase == 0)))
        return Invalid(msg("the state has no weight inside the photon-number cutoff: its trace "
                           "there is {}, so no outcome reaches the key map and f_eps is undefined. "
                           "Raise the cutoff nc or lower the mean photon number",
                           weight));
    if (why == Wlc::Absent::blocked)
        return Invalid(msg("no outcome passes the postselection at cut = {} and phase = {}: every "
                           "region operator gives the state zero weight, so the key map keeps "
                           "nothing and f_eps is undefined. Lower cut or phase",
                           cut, phase));
    return Invalid(msg("eps = {} is too small to evaluate at: the perturbation floor "
                       "eps p_pass / d' underflows, or the gradient's 1 / floor overflows, in "
                       "double precision. Raise eps",
                       eps));
}

void check_kraus_eps(double eps, double dprime) {
    const double bound = 1 / ((dprime - 1) * 2.718281828459045);
    if (!(eps > 0 && eps <= bound && std::isfinite(eps) && !std::isnan(bound)))
        throw Invalid(msg("eps must be in (0, {}] for a Kraus image of dimension {}, got {}: "
                          "outside that range",
                          bound, dprime, eps) +
                      " Quantum 2, 77 (2018)'s Theorem 2 does not apply and the continuity price "
                      "zeta is not a bound");
}

std::tuple<double, double, F64Array, F64Array> dm_relent(std::uint64_t m, std::uint64_t nc,
                                                         std::vector<double> rho_re,
                                                         std::vector<double> rho_im, double cut,
                                                         double phase, double eps) {
    check_states_numeric(m);
    check_cutoff(nc);
    check_nonneg("cut", cut);
    check_nonneg("phase", phase);
    const Cx rho = read_herm("rho", rho_re, rho_im);
    const std::size_t side = m * (nc + 1);
    if (rho.n != side)
        throw Invalid(msg("rho must have side m (nc + 1) = {}, got {}", side, rho.n));
    const Wlc wlc = Wlc::build(m, nc, regions(m, nc, std::nullopt, cut, phase), eps);
    check_kraus_eps(eps, wlc.dprime);
    Wlc::Absent why = Wlc::Absent::factor;
    std::optional<Point> pt = Wlc::eval(wlc, rho, true, &why);
    if (!pt) {
        if (why != Wlc::Absent::factor) throw absent_error(why, rho, cut, phase, eps);
        throw Invalid("rho has no Cholesky factor even after a diagonal floor, so it is not a "
                      "state and the relative entropy is undefined there");
    }
    return {pt->f, pt->p_pass, plane(std::move(pt->grad.re)), plane(std::move(pt->grad.im))};
}

std::tuple<double, double, double, double> dm_cost(std::uint64_t m, double alpha, double eta,
                                                   double xi, std::uint64_t nc, double cut,
                                                   double phase, double beta) {
    check_states_numeric(m);
    check_alpha(alpha);
    check_unit("eta", eta);
    check_nonneg("xi", xi);
    check_cutoff(nc);
    check_nonneg("cut", cut);
    check_nonneg("phase", phase);
    check_prob("beta", beta);
    const Cx rho = honest(m, nc, alpha, eta, xi);
    return cost(m, nc, rho, regions(m, nc, std::nullopt, cut, phase), beta);
}

// ---- the certified two-step key rate -----------------------------------------------------------
//
// Step 1 lowers f_eps over the states that reproduce the observations by Frank-Wolfe steps, each
// linearisation solved by the Hermitian cone solver; step 2 linearises once more and turns the
// solver's dual point into a lower bound (Winick, Lutkenhaus and Coles, Quantum 2, 77 (2018),
// Theorems 1 and 2), the constraints being those of Phys. Rev. X 9, 041064 (2019), Sec. IV, and,
// for a trusted receiver, of Phys. Rev. Applied 14, 064030 (2020).

namespace {

constexpr double SQRT2 = 1.4142135623730951;
constexpr double ULP46 = 1.4210854715202004e-14;  // 2^-46
constexpr double GOLDEN_SECTION = 0.6180339887498949;

constexpr const char* START_MSG =
    "the starting state has no Cholesky factor even after a diagonal floor, so the relative "
    "entropy cannot be evaluated at it";
constexpr const char* LEFT_MSG =
    "the Frank-Wolfe iterate left the positive cone, so no gradient exists there and step 2 has "
    "nothing to linearise about";
constexpr const char* NOT_FINITE_MSG =
    "the certified bound is not finite, which no feasible dual point produces";
// The asymptotic discrete-modulation analysis that reports the same collapse near xi = 0.
constexpr const char* COLLAPSE_REF = "Phys. Rev. X 9, 041064 (2019)";

// The largest |Re| and |Im| over all entries, NaN skipped; 0 for side 0.
double max_abs(const Cx& a) {
    double big = 0;
    for (std::size_t i = 0; i < a.re.size(); ++i) {
        if (!std::isnan(a.re[i])) big = std::max(big, std::fabs(a.re[i]));
        if (!std::isnan(a.im[i])) big = std::max(big, std::fabs(a.im[i]));
    }
    return big;
}

// Re Tr(Gamma rho) for Gamma listed as Terms.
double row_trace(const std::vector<Term>& row, const Cx& rho) {
    const std::size_t n = rho.n;
    double v = 0;
    for (const Term& t : row) v += t.re * rho.re[t.j * n + t.i] - t.im * rho.im[t.j * n + t.i];
    return v;
}

// The nonzero entries of a side-N operator, row-major, placed at diagonal block x.
void append_block(std::vector<Term>& row, const Cx& o, std::size_t x) {
    const std::size_t n = o.n;
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t s = 0; s < n; ++s) {
            const double re = o.re[r * n + s], im = o.im[r * n + s];
            if (!(re == 0 && im == 0)) row.push_back(Term{x * n + r, x * n + s, re, im});
        }
}

// The ideal heterodyne observables q, p, n and a^2 + a^dagger^2 on N levels.
std::vector<Cx> ideal_moments(std::size_t n) {
    Cx q = Cx::zeros(n), p = Cx::zeros(n), num = Cx::zeros(n), d = Cx::zeros(n);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const double v = std::sqrt(static_cast<double>(k + 1)) / SQRT2;
        q.re[k * n + k + 1] = v;
        q.re[(k + 1) * n + k] = v;
        p.im[k * n + k + 1] = -v;
        p.im[(k + 1) * n + k] = v;
    }
    for (std::size_t k = 0; k < n; ++k) num.re[k * n + k] = static_cast<double>(k);
    for (std::size_t k = 0; k + 2 < n; ++k) {
        const double v = std::sqrt(static_cast<double>(k + 1) * static_cast<double>(k + 2));
        d.re[k * n + k + 2] = v;
        d.re[(k + 2) * n + k] = v;
    }
    std::vector<Cx> out;
    out.push_back(std::move(q));
    out.push_back(std::move(p));
    out.push_back(std::move(num));
    out.push_back(std::move(d));
    return out;
}

// Golden-section search of phi over t in [0, 1]: 13 evaluations, t* inside (0, 1).
double golden_step(const Wlc& wlc, const Cx& rho, const Cx& dir) {
    const double g = GOLDEN_SECTION;
    double a = 0, b = 1, c = 0.3819660112501051, d = 0.6180339887498949;
    double fc = segment(wlc, rho, dir, c), fd = segment(wlc, rho, dir, d);
    for (int it = 0; it < 12; ++it) {
        const bool more = it + 1 < 12;
        if (fd > fc) {
            const double d_old = d;
            b = d;
            d = c;
            fd = fc;
            c = d_old + (-g) * (d_old - a);
            if (more) fc = segment(wlc, rho, dir, c);
        } else {
            const double c_old = c;
            a = c;
            c = d;
            fc = fd;
            d = c_old + g * (b - c_old);
            if (more) fd = segment(wlc, rho, dir, d);
        }
    }
    return (a + b) / 2;
}

Cx minus(const Cx& a, const Cx& b) {
    Cx out = Cx::zeros(a.n);
    for (std::size_t i = 0; i < a.re.size(); ++i) {
        out.re[i] = a.re[i] - b.re[i];
        out.im[i] = a.im[i] - b.im[i];
    }
    return out;
}

}  // namespace

Problem assemble(std::size_t m, std::size_t nc, const std::optional<Detector>& detector,
                 double alpha, double eta, double xi, double cut, double phase, double eps) {
    Problem pr;
    pr.regions = regions(m, nc, detector, cut, phase);
    pr.wlc = Wlc::build(m, nc, pr.regions, eps);
    pr.cut = cut;
    pr.phase = phase;
    const std::size_t n = nc + 1;
    const double md = static_cast<double>(m);
    const std::vector<Cx> obs =
        detector ? noisy_moments(nc, detector->eta_d, detector->nbar) : ideal_moments(n);
    // Normalisation: Tr(E_x (x) I rho) = 1/m.
    for (std::size_t x = 0; x < m; ++x) {
        std::vector<Term> row;
        for (std::size_t k = 0; k < n; ++k) row.push_back(Term{x * n + k, x * n + k, 1, 0});
        pr.norm_rows.push_back(pr.rows.size());
        pr.rows.push_back(std::move(row));
        pr.gamma.push_back(1 / md);
    }
    // Alice's reduced state: (1/m) <alpha_x'|alpha_x> at (x, x').
    const double a2 = alpha * alpha;
    for (std::size_t x = 0; x < m; ++x)
        for (std::size_t xp = x + 1; xp < m; ++xp) {
            const double delta =
                (static_cast<double>(x) - static_cast<double>(xp)) * 2 * PI / md;
            const double g = (2 / md) * std::exp(-a2 * (1 - std::cos(delta)));
            std::vector<Term> re_row, im_row;
            for (std::size_t k = 0; k < n; ++k) {
                re_row.push_back(Term{x * n + k, xp * n + k, 1, 0});
                re_row.push_back(Term{xp * n + k, x * n + k, 1, 0});
            }
            for (std::size_t k = 0; k < n; ++k) {
                im_row.push_back(Term{x * n + k, xp * n + k, 0, 1});
                im_row.push_back(Term{xp * n + k, x * n + k, 0, -1});
            }
            pr.rows.push_back(std::move(re_row));
            pr.gamma.push_back(g * std::cos(a2 * std::sin(delta)));
            pr.rows.push_back(std::move(im_row));
            pr.gamma.push_back(g * std::sin(a2 * std::sin(delta)));
        }
    // Bob's first and second moments per symbol.
    double amp, second, third, w = 0;
    if (detector) {
        amp = std::sqrt(2 * eta * detector->eta_d) * alpha;
        second = 2 * eta * detector->eta_d * a2;
        w = 1 + detector->v_el + eta * detector->eta_d * xi / 2;
        third = second;
    } else {
        amp = std::sqrt(2 * eta) * alpha;
        second = eta * a2 + eta * xi / 2;
        third = 2 * eta * a2;
    }
    const double step = TAU / md;
    for (std::size_t x = 0; x < m; ++x) {
        const double phi = static_cast<double>(x) * step;
        const double cs = std::cos(phi), sn = std::sin(phi);
        double v[4];
        v[0] = amp * cs;
        v[1] = amp * sn;
        if (detector) {
            v[2] = second * (cs * cs) + w;
            v[3] = third * (sn * sn) + w;
        } else {
            v[2] = second;
            v[3] = third * std::cos(2 * phi);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            std::vector<Term> row;
            append_block(row, obs[j], x);
            pr.rows.push_back(std::move(row));
            pr.gamma.push_back(v[j] / md);
        }
    }
    return pr;
}

double gershgorin(const Cx& s) {
    const std::size_t n = s.n;
    double low = INF;
    for (std::size_t i = 0; i < n; ++i) {
        double v = s.re[i * n + i];
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const double re = s.re[i * n + j], im = s.im[i * n + j];
            v -= std::sqrt(re * re + im * im);
        }
        if (!std::isnan(v)) low = std::min(low, v);
    }
    return low;
}

Certificate subproblem(const Problem& problem, const Cx& grad, double gaptol) {
    const Cone cone = Cone::one(Cx::copy(grad), problem.rows, problem.gamma);
    const double g = gershgorin(grad);
    const double delta = grad.n == 0 ? 1e-8 : (1 + max_abs(grad)) * 1e-8;
    std::vector<double> start(problem.rows.size(), 0.0);
    // The normalisation rows add up to the identity: the start slack is grad + shift I.
    const double shift = std::max(-g, 0.0) + delta;
    for (std::size_t k : problem.norm_rows) start[k] = -shift;
    return Cone::run(cone, start, gaptol);
}

void check_steps(std::uint64_t steps) {
    if (steps == 0)
        throw Invalid("steps must be at least 1: with no Frank-Wolfe iteration the linearisation "
                      "runs at the honest state, which is a valid bound and a useless one");
}

Cx advance(const Cx& rho, const Cx& dir, double t) {
    Cx out = Cx::zeros(rho.n);
    for (std::size_t i = 0; i < rho.re.size(); ++i) {
        out.re[i] = rho.re[i] + t * dir.re[i];
        out.im[i] = rho.im[i] + t * dir.im[i];
    }
    Cx::symmetrise(out);
    return out;
}

double segment(const Wlc& wlc, const Cx& rho, const Cx& dir, double t) {
    gil::check();  // one look per line-search evaluation
    const std::optional<Point> p = Wlc::eval(wlc, advance(rho, dir, t), false);
    return p ? p->f : INF;
}

Invalid over_cap(std::size_t m, double bound, double p_pass) {
    return Invalid(msg("the certified bound {} exceeds the {} bits the key map can carry over a "
                       "sifting probability of {}, which no relative entropy produces",
                       bound, p_pass * std::log2(static_cast<double>(m)), p_pass));
}

Certified certify(const Problem& problem, const Cx& rho0, std::size_t m, std::size_t nc,
                  std::uint64_t steps, double xi, double beta, double gaptol) {
    const Wlc& wlc = problem.wlc;
    // Step 1: Frank-Wolfe from the honest state.
    Cx rho = Cx::copy(rho0);
    Wlc::Absent why = Wlc::Absent::factor;
    const std::optional<Point> first = Wlc::eval(wlc, rho, false, &why);
    if (!first) {
        if (why != Wlc::Absent::factor)
            throw absent_error(why, rho, problem.cut, problem.phase, wlc.eps);
        throw Invalid(START_MSG);
    }
    double f_prev = first->f;
    std::uint64_t taken = 0;
    while (taken < steps) {
        // Between Frank-Wolfe steps rho is a whole iterate: a signal stops the walk there.
        gil::check();
        const std::optional<Point> p = Wlc::eval(wlc, rho, true);
        if (!p) break;
        const Certificate c = subproblem(problem, p->grad, gaptol);
        if (c.status == Status::uncertified) break;
        const Cx dir = minus(c.z[0], rho);
        const double t = golden_step(wlc, rho, dir);
        Cx next = advance(rho, dir, t);
        const std::optional<Point> q = Wlc::eval(wlc, next, false);
        if (!q) break;
        rho = std::move(next);
        ++taken;
        const double f_new = q->f;
        // An increase meets the test too; the step that caused it stays.
        const bool done = f_prev - f_new <= 1e-10 * std::max(1.0, std::fabs(f_new));
        f_prev = f_new;
        if (done) break;
    }

    // Step 2: the certificate at the last accepted iterate.
    const std::optional<Point> p = Wlc::eval(wlc, rho, true, &why);
    if (!p) {
        if (why != Wlc::Absent::factor)
            throw absent_error(why, rho, problem.cut, problem.phase, wlc.eps);
        throw Invalid(LEFT_MSG);
    }
    const Certificate c = subproblem(problem, p->grad, gaptol);
    if (c.status == Status::uncertified)
        throw Invalid(msg("the dual point could not be certified after {} interior-point "
                          "iterations: its slack lost positive definiteness, so its objective "
                          "bounds nothing",
                          c.iterations));
    double viol = 0;
    for (std::size_t i = 0; i < problem.rows.size(); ++i) {
        const double d = std::fabs(row_trace(problem.rows[i], rho) - problem.gamma[i]);
        if (!std::isnan(d)) viol = std::max(viol, d);
    }
    const double eps = wlc.eps, dp = wlc.dprime;
    const double zeta = 2 * eps * (dp - 1) * std::log2(dp / (eps * (dp - 1)));
    // The dual slack grad - sum y_i Gamma_i.
    std::vector<double> y = c.y;
    Cx s = Cx::copy(p->grad);
    const std::size_t n = s.n;
    for (std::size_t i = 0; i < problem.rows.size(); ++i) {
        if (y[i] == 0) continue;
        for (const Term& t : problem.rows[i]) {
            s.re[t.i * n + t.j] = s.re[t.i * n + t.j] - y[i] * t.re;
            s.im[t.i * n + t.j] = s.im[t.i * n + t.j] - y[i] * t.im;
        }
    }
    Cx::symmetrise(s);
    double low = INF;
    for (double v : eig(s).vals)
        if (!std::isnan(v)) low = std::min(low, v);
    if (!std::isfinite(low))
        throw Invalid("the dual slack has no finite spectrum, so the point certifies nothing");
    // Lowering the normalisation multipliers by sh adds sh I to the slack: positive
    // semidefinite by its spectrum, with a margin for the eigensolver's rounding.
    const double sh = std::max(-low, 0.0) + ULP46 * std::max(1.0, max_abs(s));
    double gamma_sum = 0;
    for (std::size_t k : problem.norm_rows) {
        y[k] = y[k] - sh;
        gamma_sum = gamma_sum + problem.gamma[k];
    }
    const double dual = c.dual - sh * gamma_sum;
    double l1 = 0;
    for (double v : y) l1 += std::fabs(v);
    double tr = 0;
    for (std::size_t i = 0; i < rho.re.size(); ++i)
        tr += rho.re[i] * p->grad.re[i] + rho.im[i] * p->grad.im[i];
    // The step-1 state misses the rows by up to viol; each multiplier pays for it.
    const double bound = dual + (p->f - tr) - l1 * viol - zeta;
    const auto [p_pass, delta_ec, h_z, h_zx] = cost(m, nc, rho0, problem.regions, beta);
    (void)h_z;
    (void)h_zx;
    if (!std::isfinite(bound) || !std::isfinite(p->f)) throw Invalid(NOT_FINITE_MSG);
    const double tol = std::fabs(c.gap) + 1e-6 * std::max(1.0, std::fabs(p->f));
    if (bound > p->f + tol)
        throw Invalid(msg("the certified bound {} exceeds the step-1 value {} by more than the "
                          "interior-point gap {}: a broken gradient or an infeasible constraint "
                          "set, most likely because nc = {} is too small to reproduce the "
                          "observations. Raise nc",
                          bound, p->f, tol, nc));
    const double bits = std::log2(static_cast<double>(m));
    const double floor = -(1 + p_pass * bits);
    if (bound < floor)
        throw Invalid(msg("the certified bound {} fell below {}, looser than the zero every "
                          "relative entropy satisfies: the linearisation collapsed, almost "
                          "certainly because xi = {} leaves rho_AB near rank deficient (nearly "
                          "pure loss, as",
                          bound, floor, xi) +
                      " " + COLLAPSE_REF + " " +
                      "report). Nothing was proved; raise xi off zero or lower the photon-number "
                      "cutoff");
    if (bound > p_pass * bits + tol) throw over_cap(m, bound, p_pass);
    return {bound - p_pass * delta_ec, bound, f_prev - p_pass * delta_ec, p_pass, delta_ec, viol,
            zeta, taken, std::string(to_string(c.status))};
}

Certified dm_secure(std::uint64_t m, double alpha, double eta, double xi, std::uint64_t nc,
                    double cut, double phase, double beta, double eps, std::uint64_t steps,
                    double gaptol) {
    check_certified(m, alpha, eta, xi, nc, nullptr, nullptr, cut, phase, beta, gaptol, steps);
    const Problem pr = assemble(m, nc, std::nullopt, alpha, eta, xi, cut, phase, eps);
    check_kraus_eps(eps, pr.wlc.dprime);
    const Cx rho0 = honest(m, nc, alpha, eta, xi);
    return certify(pr, rho0, m, nc, steps, xi, beta, gaptol);
}

Certified dm_trusted(std::uint64_t m, double alpha, double eta, double xi, std::uint64_t nc,
                     double eta_d, double v_el, double cut, double phase, double beta,
                     double eps, std::uint64_t steps, double gaptol) {
    check_certified(m, alpha, eta, xi, nc, &eta_d, &v_el, cut, phase, beta, gaptol, steps);
    const Detector det{eta_d, v_el, (1 - eta_d + v_el) / eta_d};
    const Problem pr = assemble(m, nc, det, alpha, eta, xi, cut, phase, eps);
    check_kraus_eps(eps, pr.wlc.dprime);
    // The channel state: the trusted receiver enters through the observables and regions.
    const Cx rho0 = honest(m, nc, alpha, eta, xi);
    return certify(pr, rho0, m, nc, steps, xi, beta, gaptol);
}

// ---- the relaxed-set key rate ------------------------------------------------------------------
//
// The same two steps over the relaxed set of PRX Quantum 4, 040306 (2023), Eqs. (19)-(21): a
// six-block dual programme whose blocks 1-4 carry the trace-norm budget of Alice's marginal
// and block 5 the signs of the bound multipliers.

Relaxed relax(std::size_t m, std::size_t nc, double alpha, double eta, double xi, double w,
              double mu_n, double mu_n2, double x_n, double x_n2, double cut, double phase,
              double eps) {
    Relaxed r;
    r.regions = regions(m, nc, std::nullopt, cut, phase);
    r.wlc = Wlc::build(m, nc, r.regions, eps);
    const std::size_t n = nc + 1;
    const double md = static_cast<double>(m);
    r.m = m;
    r.dim = m * n;
    r.w = w;
    r.cut = cut;
    r.phase = phase;
    // A displaced thermal state of nbar photons: <n_beta> = nbar, <n_beta^2> = 2 nbar^2 + nbar.
    const double nbar = eta * xi / 2;
    const double q1 = nbar * (1 / md);
    const double q2 = ((2 * nbar) * nbar + nbar) * (1 / md);
    const double step = TAU / md;
    for (std::size_t j = 0; j < m; ++j) {
        const double phi = static_cast<double>(j) * step;
        const double amp = std::sqrt(eta) * alpha;
        const auto [nb, sq] = displaced(n, amp * std::cos(phi), amp * std::sin(phi));
        std::vector<Term> row1, row2;
        append_block(row1, nb, j);
        append_block(row2, sq, j);
        r.rows.push_back(std::move(row1));
        r.lows.push_back(q1 - mu_n - w * x_n);
        r.highs.push_back(q1 + mu_n);
        r.rows.push_back(std::move(row2));
        r.lows.push_back(q2 - mu_n2 - w * x_n2);
        r.highs.push_back(q2 + mu_n2);
    }
    for (std::size_t a = 0; a < m; ++a) r.alice.push_back({Term{a, a, 1, 0}});
    for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = a + 1; b < m; ++b) {
            r.alice.push_back({Term{a, b, 1, 0}, Term{b, a, 1, 0}});
            r.alice.push_back({Term{a, b, 0, 1}, Term{b, a, 0, -1}});
        }
    r.gram = Cx::zeros(m);
    const double a2 = alpha * alpha;
    for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = 0; b < m; ++b) {
            const double th = (static_cast<double>(a) - static_cast<double>(b)) * step;
            const double e = (1 / md) * std::exp(-a2 * (1 - std::cos(th)));
            r.gram.re[a * m + b] = e * std::cos(a2 * std::sin(th));
            r.gram.im[a * m + b] = e * std::sin(a2 * std::sin(th));
        }
    Cx::symmetrise(r.gram);
    for (const std::vector<Term>& row : r.alice)
        r.rhs.push_back(row_trace(row, r.gram));
    for (const std::vector<Term>& row : r.alice) {
        std::vector<Term> lifted;
        for (const Term& t : row)
            for (std::size_t k = 0; k < n; ++k)
                lifted.push_back(Term{t.i * n + k, t.j * n + k, t.re, t.im});
        r.lifted.push_back(std::move(lifted));
    }
    return r;
}

namespace {
std::vector<Term> negated(const std::vector<Term>& row) {
    std::vector<Term> out = row;
    for (Term& t : out) {
        t.re = -t.re;
        t.im = -t.im;
    }
    return out;
}
std::vector<Term> identity(std::size_t n, double v) {
    std::vector<Term> out;
    for (std::size_t k = 0; k < n; ++k) out.push_back(Term{k, k, v, 0});
    return out;
}
}  // namespace

Cone relaxed_cone(const Relaxed& r, const Point& point) {
    const std::size_t e = r.rows.size(), m = r.m, mm = m * m;
    const std::size_t count = 2 * e + 2 * mm + 3;
    Cone cone;
    cone.blocks.resize(6);
    cone.blocks[0].w = Cx::copy(point.grad);
    for (std::size_t b = 1; b <= 4; ++b) cone.blocks[b].w = Cx::zeros(m);
    cone.blocks[5].w = Cx::zeros(2 * e + 3);
    for (Block& b : cone.blocks) b.terms.resize(count);
    auto& b0 = cone.blocks[0].terms;
    auto& b5 = cone.blocks[5].terms;
    cone.gam.resize(count);
    for (std::size_t k = 0; k < e; ++k) {
        cone.gam[k] = -r.highs[k];
        b0[k] = negated(r.rows[k]);
        cone.gam[e + k] = r.lows[k];
        b0[e + k] = r.rows[k];
    }
    cone.gam[2 * e] = -1;
    b0[2 * e] = identity(r.dim, -1);
    cone.gam[2 * e + 1] = 1 - r.w;
    b0[2 * e + 1] = identity(r.dim, 1);
    cone.gam[2 * e + 2] = -2 * std::sqrt(r.w);
    cone.blocks[2].terms[2 * e + 2] = identity(m, -1);
    cone.blocks[4].terms[2 * e + 2] = identity(m, -1);
    for (std::size_t k = 0; k < 2 * e + 3; ++k) b5[k] = {Term{k, k, -1, 0}};
    for (std::size_t s = 0; s < mm; ++s) {
        const std::size_t lo = 2 * e + 3 + s, hi = 2 * e + 3 + mm + s;
        cone.gam[lo] = -r.rhs[s];
        b0[lo] = negated(r.lifted[s]);
        cone.blocks[1].terms[lo] = negated(r.alice[s]);
        cone.blocks[2].terms[lo] = r.alice[s];
        cone.gam[hi] = r.rhs[s];
        b0[hi] = r.lifted[s];
        cone.blocks[3].terms[hi] = negated(r.alice[s]);
        cone.blocks[4].terms[hi] = r.alice[s];
    }
    return cone;
}

std::vector<double> relaxed_start(const Relaxed& r, const Point& point) {
    const std::size_t e = r.rows.size(), m = r.m, mm = m * m;
    const double lam = gershgorin(point.grad);
    const double big = max_abs(point.grad);
    const double h = 1e-6 * (big + 1);
    const double g = std::max(-lam, 0.0) + 1e-8 * (big + 1);
    std::vector<double> y(2 * e + 2 * mm + 3, 0.0);
    for (std::size_t k = 0; k < e; ++k) {
        y[k] = h;
        y[e + k] = h;
    }
    y[2 * e] = g + h;
    y[2 * e + 1] = h;
    y[2 * e + 2] = 2 * h;
    for (std::size_t a = 0; a < m; ++a) {
        y[2 * e + 3 + a] = h;
        y[2 * e + 3 + mm + a] = h;
    }
    return y;
}

namespace {
// Golden-section search over u = log10 t in [-9, 0]; 12 reductions.
double log_golden_step(const Wlc& wlc, const Cx& rho, const Cx& dir) {
    constexpr double ln10 = 2.302585092994046;
    const double g = GOLDEN_SECTION;
    auto value = [&](double u) { return segment(wlc, rho, dir, std::exp(u * ln10)); };
    double a = -9, b = 0;
    double c = -5.562305898749054, d = -3.437694101250946;
    double fc = value(c), fd = value(d);
    for (int it = 0; it < 12; ++it) {
        // The point probed by the twelfth reduction never enters the midpoint: skip it.
        const bool more = it + 1 < 12;
        if (fd > fc) {
            b = d;
            d = c;
            fd = fc;
            c = b - g * (b - a);
            if (more) fc = value(c);
        } else {
            a = c;
            c = d;
            fc = fd;
            d = a + g * (b - a);
            if (more) fd = value(d);
        }
    }
    return std::exp(((a + b) / 2) * ln10);
}
}  // namespace

Walk relaxed_walk(const Relaxed& r, const Cx& start, std::uint64_t steps, double gaptol) {
    const Wlc& wlc = r.wlc;
    Walk out{Cx::copy(start), 0, 0};
    Wlc::Absent why = Wlc::Absent::factor;
    const std::optional<Point> first = Wlc::eval(wlc, out.rho, false, &why);
    if (!first) {
        if (why != Wlc::Absent::factor) throw absent_error(why, out.rho, r.cut, r.phase, wlc.eps);
        throw Invalid(START_MSG);
    }
    out.f = first->f;
    std::uint64_t k = 0;
    for (; k < steps; ++k) {
        gil::check();  // between Frank-Wolfe steps, as in certify
        const std::optional<Point> point = Wlc::eval(wlc, out.rho, true);
        if (!point) break;
        const Cone cone = relaxed_cone(r, *point);
        const Certificate cert = Cone::run(cone, relaxed_start(r, *point), gaptol);
        if (cert.status == Status::uncertified) break;
        const Cx dir = minus(cert.z[0], out.rho);
        const double t = log_golden_step(wlc, out.rho, dir);
        Cx next = advance(out.rho, dir, t);
        const std::optional<Point> q = Wlc::eval(wlc, next, false);
        if (!q || out.f - q->f <= 1e-10 * std::max(1.0, std::fabs(out.f))) break;
        out.rho = std::move(next);
        out.f = q->f;
    }
    out.steps = k;
    return out;
}

double relaxed_violation(const Relaxed& r, const std::vector<Cx>& z) {
    const Cx& x0 = z[0];
    const Cx& x2 = z[2];
    const Cx& x4 = z[4];
    auto raise = [](double& v, double cand) {
        if (!std::isnan(cand)) v = std::max(v, cand);
    };
    double viol = 0;
    for (std::size_t k = 0; k < r.rows.size(); ++k) {
        const double v = row_trace(r.rows[k], x0);
        raise(viol, v - r.highs[k]);
        raise(viol, r.lows[k] - v);
    }
    auto trace = [](const Cx& a) {
        double t = 0;
        for (std::size_t i = 0; i < a.n; ++i) t += a.re[i * a.n + i];
        return t;
    };
    const double tau = trace(x0);
    raise(viol, tau - 1);
    raise(viol, (1 - r.w) - tau);
    raise(viol, trace(x2) + trace(x4) - 2 * std::sqrt(r.w));
    const std::size_t m = r.m, dim = x0.n, n = dim / m;
    Cx t = Cx::zeros(m);
    for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = 0; b < m; ++b)
            for (std::size_t k = 0; k < n; ++k) {
                t.re[a * m + b] += x0.re[(a * n + k) * dim + b * n + k];
                t.im[a * m + b] += x0.im[(a * n + k) * dim + b * n + k];
            }
    Cx d1 = Cx::zeros(m), d2 = Cx::zeros(m);
    for (std::size_t i = 0; i < m * m; ++i) {
        d1.re[i] = x2.re[i] - t.re[i] + r.gram.re[i];
        d1.im[i] = x2.im[i] - t.im[i] + r.gram.im[i];
        d2.re[i] = x4.re[i] + t.re[i] - r.gram.re[i];
        d2.im[i] = x4.im[i] + t.im[i] - r.gram.im[i];
    }
    for (double v : eig(d1).vals) raise(viol, -v);
    for (double v : eig(d2).vals) raise(viol, -v);
    return viol;
}

double relaxed_repair(const Relaxed& r, const Cone& cone, std::vector<double>& y) {
    const std::size_t e = r.rows.size(), m = r.m, mm = m * m;
    const std::size_t groups[3][2] = {{1, 3}, {2, 4}, {0, 0}};
    const std::size_t sizes[3] = {2, 2, 1};
    for (std::size_t pass = 0; pass < 3; ++pass) {
        const std::vector<Cx> slacks = Cone::slack(cone.blocks, y);
        double q = 1, low = 0;
        for (std::size_t g = 0; g < sizes[pass]; ++g) {
            const std::size_t b = groups[pass][g];
            const Cx& s = slacks[b];
            q = std::max(q, max_abs(s));
            for (double v : eig(s).vals) {
                if (!std::isfinite(v))
                    throw Invalid(msg("block {} of the dual slack has no finite spectrum, so the "
                                      "point certifies nothing",
                                      b));
                low = std::min(low, v);
            }
        }
        const double s = q * ULP46 + std::max(-low, 0.0);
        if (pass == 0) {
            for (std::size_t a = 0; a < m; ++a) {
                y[2 * e + 3 + a] += s;
                y[2 * e + 3 + mm + a] += s;
            }
            y[2 * e + 2] += s;
        } else if (pass == 1) {
            y[2 * e + 2] += s;
        } else {
            y[2 * e] += s;
        }
    }
    const std::vector<Cx> slacks = Cone::slack(cone.blocks, y);
    for (std::size_t b = 0; b < slacks.size(); ++b)
        for (double v : eig(slacks[b]).vals)
            if (!(v > 0))
                throw Invalid(msg("block {} of the repaired dual slack still carries the "
                                  "eigenvalue {}, so it is not in the cone and its objective "
                                  "bounds nothing",
                                  b, v));
    double dual = 0;
    const std::size_t count = std::min(cone.gam.size(), y.size());
    for (std::size_t i = 0; i < count; ++i) dual += cone.gam[i] * y[i];
    return dual;
}

Certified dm_relaxed(std::uint64_t m, double alpha, double eta, double xi, std::uint64_t nc,
                     double w, double mu_n, double mu_n2, double x_n, double x_n2, double cut,
                     double phase, double beta, double eps, std::uint64_t steps, double gaptol) {
    check_states_numeric(m);
    check_alpha(alpha);
    check_unit("eta", eta);
    check_nonneg("xi", xi);
    check_cutoff(nc);
    check_nonneg("mu_n", mu_n);
    check_nonneg("mu_n2", mu_n2);
    check_pos("x_n", x_n);
    check_pos("x_n2", x_n2);
    check_nonneg("cut", cut);
    check_nonneg("phase", phase);
    check_prob("beta", beta);
    check_pos("gaptol", gaptol);
    check_eps("w", w,
              "at w = 0 the relaxed set pins the trace and Alice's marginal and has no interior "
              "for the barrier. For the equality problem use dm_secure, not this at zero weight");
    check_steps(steps);
    const Relaxed r = relax(m, nc, alpha, eta, xi, w, mu_n, mu_n2, x_n, x_n2, cut, phase, eps);
    check_kraus_eps(eps, r.wlc.dprime);
    const Cx rho_h = honest(m, nc, alpha, eta, xi);
    const Walk walk = relaxed_walk(r, rho_h, steps, gaptol);
    Wlc::Absent why = Wlc::Absent::factor;
    const std::optional<Point> point = Wlc::eval(r.wlc, walk.rho, true, &why);
    if (!point) {
        if (why != Wlc::Absent::factor) throw absent_error(why, walk.rho, cut, phase, eps);
        throw Invalid(LEFT_MSG);
    }
    const Cone cone = relaxed_cone(r, *point);
    const Certificate cert = Cone::run(cone, relaxed_start(r, *point), gaptol);
    if (cert.status == Status::uncertified)
        throw Invalid(msg("the dual point could not be certified after {} interior-point "
                          "iterations: some block's slack lost positive definiteness, so its "
                          "objective bounds nothing",
                          cert.iterations));
    const double viol = relaxed_violation(r, cert.z);
    const double dp = r.wlc.dprime;
    const double zeta = (dp - 1) * (2 * eps) * std::log2(dp / ((dp - 1) * eps));
    std::vector<double> y = cert.y;
    const double dual = relaxed_repair(r, cone, y);
    const double bound = dual + (point->f - inner(walk.rho, point->grad)) - zeta;
    const auto [p_pass, delta_ec, h_z, h_zx] = cost(m, nc, rho_h, r.regions, beta);
    (void)h_z;
    (void)h_zx;
    if (p_pass <= 0) throw absent_error(Wlc::Absent::blocked, rho_h, cut, phase, eps);
    if (!std::isfinite(bound) || !std::isfinite(point->f) || !(p_pass > 0))
        throw Invalid(NOT_FINITE_MSG);
    const double tol = std::fabs(cert.gap) + 1e-6 * std::max(std::fabs(point->f), 1.0);
    if (bound > point->f + tol)
        throw Invalid(msg("the certified bound {} exceeds the step-1 value {} by more than the "
                          "interior-point gap {}: the relaxed set is empty, as ",
                          bound, point->f, tol) +
                      FINITE_REF +
                      msg(" Eq. (21) is when read as PRINTED (2 mu_j <= w ||Gamma_j||_inf). "
                          "Widen mu, raise w, or raise the photon-number cutoff nc = {}",
                          nc));
    const double bits = std::log2(static_cast<double>(m));
    const double floor = -(1 + bits * p_pass);
    if (bound < floor)
        throw Invalid(msg("the certified bound {} fell below {}, looser than the zero every "
                          "relative entropy satisfies; nothing was proved. Either w = {} leaves "
                          "the barrier too thin a shell around the normalised states (the "
                          "equality problem is dm_secure), or xi = {} leaves rho_AB near rank "
                          "deficient (nearly pure loss, as",
                          bound, floor, w, xi) +
                      " " + COLLAPSE_REF + " " +
                      "report). Raise w, raise xi off zero, or lower the photon-number cutoff");
    if (bound > bits * p_pass + tol) throw over_cap(m, bound, p_pass);
    return {bound / p_pass, bound, walk.f, p_pass, delta_ec, viol, zeta, walk.steps,
            std::string(to_string(cert.status))};
}

}  // namespace dmcs
