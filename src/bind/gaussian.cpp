// bind/gaussian.cpp: the Python class `GaussianState`. Instances come only from the four static
// methods, from the operations and from unpickling; the type cannot be called and has no
// settable attribute.
#include "../gaussian.hpp"
#include "core.hpp"

namespace {
using gaussian::GaussianState;

namespace doc {
// In xpxp order, two modes have mean (x0, p0, x1, p1). Covariance index 2k is mode k's x and 2k+1
// its p, so mode k's block is rows and columns 2k and 2k+1.
constexpr const char* GaussianState =
    "Mean 2n, covariance 2n x 2n row-major, xpxp. hbar = 1, vacuum 1/2 -- not SNU; the SNU layer\n"
    "doubles variances at its boundary.";
constexpr const char* vacuum = "The n-mode vacuum: zero mean, covariance I/2.";
constexpr const char* from_moments =
    "Internal units (hbar = 1, vacuum 1/2, xpxp). Every derived state returns through here.";
constexpr const char* thermal =
    "A one-mode thermal state of mean photon number nbar: covariance (nbar + 1/2) I, the vacuum\n"
    "at nbar = 0.";
// For r = 1 the diagonal entries are cosh(2)/2 ≈ 1.881 and the off-diagonal magnitudes sinh(2)/2 ≈
// 1.813.
constexpr const char* epr =
    "The two-mode squeezed vacuum: blocks cosh(2r)/2 I2, off-diagonal sinh(2r)/2 diag(1, -1).\n"
    "The 64-bit gap e^(-2r) of the purity dies at r ~ 9.2 (~80 dB).";
constexpr const char* mean =
    "The 2n quadrature means x0, p0, x1, p1, ... in internal units. A fresh buffer.";
constexpr const char* cov = "FLAT 2n x 2n row-major; the caller reshapes. A fresh buffer.";
constexpr const char* displace =
    "Displace `mode` by (dx, dp), beta = (dx + i dp)/sqrt(2): its x mean gains dx and its\n"
    "p mean dp; the covariance is unchanged.";
constexpr const char* squeeze = "Squeeze by diag(e^-r, e^+r): x is squeezed for r > 0.";
constexpr const char* rotate =
    "Rotate `mode` by theta, counterclockwise: (x, p) -> (x cos(theta) - p sin(theta),\n"
    "x sin(theta) + p cos(theta)).";
constexpr const char* bs =
    "Beam splitter of transmittance t: [[sqrt(t) I2, sqrt(1-t) I2], [-sqrt(1-t) I2, sqrt(t) I2]]\n"
    "on (x1, p1, x2, p2) of modes m1 and m2.";
constexpr const char* thermal_loss =
    "Thermal-loss channel on one mode (a bs against vacuum is pure loss only): the quadratures\n"
    "scale by sqrt(t) and the diagonal gains (1 - t)/2 plus t*xi/2 (xi referred to the channel\n"
    "input, input_ref=True) or xi/2 (referred to Bob's plane). xi is SNU against a 1/2 vacuum,\n"
    "hence /2.";
constexpr const char* homodyne =
    "`shots` samples of the quadrature x cos(angle) + p sin(angle) of `mode` (angle 0 = x,\n"
    "pi/2 = p), deterministic in `seed`. The state is not conditioned; see condition.";
// For a vacuum mode the sample variance per quadrature is 1/2 + 1/2 = 1. The buffer holds 2*shots
// floats.
constexpr const char* heterodyne =
    "`shots` (x, p) pairs of `mode` flattened as x0, p0, x1, p1, ..., deterministic in `seed`,\n"
    "drawn from the Husimi covariance: the mode's block plus one balanced-splitter vacuum unit\n"
    "(1/2 here).";
// Conditioning a three-mode state on mode 1 returns two modes, and the old mode 2 becomes mode 1.
constexpr const char* condition =
    "Condition on a homodyne outcome of `mode` at `angle`: mean_r += c_r (outcome - mu)/v,\n"
    "V_rr' -= c_r c_r'/v, with v the measured variance and c_r its covariance with quadrature r.\n"
    "Leaves the other n-1 modes; modes above `mode` move down by one.";
constexpr const char* restore =
    "The state a pickle carries, from its moments (mean, cov) as mean() and cov() give them,\n"
    "validated as from_moments validates.";
}  // namespace doc

// n_modes is derived from the state through this getter and exposed as a read-only property.
std::uint64_t get_n_modes(const GaussianState& s) { return s.n_modes(); }
// Every read is a new array, independent of the state.
F64Buffer get_mean(const GaussianState& s) {
    return bind::copy_out("n_modes", s.n_modes(), "modes", s.mean_view());
}
F64Buffer get_cov(const GaussianState& s) {
    return bind::copy_out("n_modes", s.n_modes(), "modes", s.cov_view());
}

// Thin wrappers give bind::method a const self. Each operation returns a new GaussianState, and s
// is left as it was.
GaussianState do_displace(const GaussianState& s, std::uint64_t mode, double dx, double dp) {
    return s.displace(mode, dx, dp);
}
GaussianState do_squeeze(const GaussianState& s, std::uint64_t mode, double r) {
    return s.squeeze(mode, r);
}
GaussianState do_rotate(const GaussianState& s, std::uint64_t mode, double theta) {
    return s.rotate(mode, theta);
}
GaussianState do_bs(const GaussianState& s, std::uint64_t m1, std::uint64_t m2, double t) {
    return s.bs(m1, m2, t);
}
GaussianState do_thermal_loss(const GaussianState& s, std::uint64_t mode, double t, double xi,
                              bool input_ref) {
    return s.thermal_loss(mode, t, xi, input_ref);
}
// The sample buffers pass to NumPy without a copy.
F64Buffer do_homodyne(const GaussianState& s, std::uint64_t mode, double angle,
                      std::uint64_t shots, std::uint64_t seed) {
    return {s.homodyne(mode, angle, shots, seed), {}};
}
F64Buffer do_heterodyne(const GaussianState& s, std::uint64_t mode, std::uint64_t shots,
                        std::uint64_t seed) {
    return {s.heterodyne(mode, shots, seed), {}};
}
GaussianState do_condition(const GaussianState& s, std::uint64_t mode, double angle,
                           double outcome) {
    return s.condition(mode, angle, outcome);
}

// The pickled state: the two moment vectors, as lists made straight from the state; n follows
// from their lengths.
using Moments = std::span<const double>;
// The spans view the state's own storage without copying, so they hold only while s lives.
// check_memory receives both moment sizes first.
std::tuple<Moments, Moments> state(const GaussianState& s) {
    check_memory("n_modes", s.n_modes(), "modes",
                 {bind::state_floats(s.mean_view().size()),
                  bind::state_floats(s.cov_view().size())});
    return {s.mean_view(), s.cov_view()};
}
// The vectors are taken by value and moved into from_moments, so an unpickled state goes through
// the same validation as a user-built one.
GaussianState restore(std::vector<double> mean, std::vector<double> cov) {
    return GaussianState::from_moments(std::move(mean), std::move(cov));
}
// The moments' lengths, before any moment is converted.
void lengths(const bind::Claims& c) {
    GaussianState::restore_lengths(c.len("mean"), c.len("cov"));
}

// The class table has the four static constructors, then the operations through the do_ wrappers.
// n_modes is a property with no docstring.
const bind::Class gaussian_state = bind::cls<GaussianState>(
    "GaussianState", doc::GaussianState,
    {
        bind::static_method<&GaussianState::vacuum>("vacuum", "vacuum(n)", doc::vacuum),
        bind::static_method<&GaussianState::from_moments>(
            "from_moments", "from_moments(mean, cov)", doc::from_moments),
        bind::static_method<&GaussianState::thermal>("thermal", "thermal(nbar)", doc::thermal),
        bind::static_method<&GaussianState::epr>("epr", "epr(r)", doc::epr),
        bind::method<&get_mean>("mean", "mean($self)", doc::mean),
        bind::method<&get_cov>("cov", "cov($self)", doc::cov),
        bind::method<&do_displace>("displace", "displace($self, mode, dx, dp)", doc::displace),
        bind::method<&do_squeeze>("squeeze", "squeeze($self, mode, r)", doc::squeeze),
        bind::method<&do_rotate>("rotate", "rotate($self, mode, theta)", doc::rotate),
        bind::method<&do_bs>("bs", "bs($self, m1, m2, t)", doc::bs),
        bind::method<&do_thermal_loss>("thermal_loss",
                                       "thermal_loss($self, mode, t, xi, input_ref)",
                                       doc::thermal_loss),
        bind::method<&do_homodyne>("homodyne", "homodyne($self, mode, angle, shots, seed)",
                                   doc::homodyne),
        bind::method<&do_heterodyne>("heterodyne", "heterodyne($self, mode, shots, seed)",
                                     doc::heterodyne),
        bind::method<&do_condition>("condition", "condition($self, mode, angle, outcome)",
                                    doc::condition),
    },
    {bind::property<&get_n_modes>("n_modes", nullptr)},
    bind::pickle<&state, &restore, &lengths>("_restore(mean, cov)", doc::restore), {"n_modes"});
// Constructed during static initialisation with the class description.
const bind::Registrar reg_class{gaussian_state};
}  // namespace
