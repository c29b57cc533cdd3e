// bind/fock.cpp: the Python class `FockState`. Instances come only from the static constructors,
// from the channels and from unpickling; the type cannot be called and has no settable
// attribute.
#include <span>

#include "../fock.hpp"
#include "core.hpp"

namespace {
using fock::FockState;

namespace doc {
// discarded records norm already lost by construction or by displace. tail() measures population
// still present in the top levels. trunc_error combines the two, so check it before trusting
// results near the cutoff.
constexpr const char* FockState =
    "A single-mode state in the truncated number basis, plus the discarded norm.\n"
    "Units are the GaussianState module's (hbar = 1, vacuum variance 1/2), not shot-noise units.";
constexpr const char* fock =
    "The number state |n> inside `cutoff` levels; nothing is truncated, so discarded() is 0.";
// x = p = 0 gives beta = 0, which is the vacuum. A larger |beta| pushes more of the Poisson tail
// past the cutoff.
constexpr const char* coherent =
    "The coherent state at beta = (x + i p)/sqrt(2), matching the Gaussian layer's coherent\n"
    "state; its Poissonian tail beyond the cutoff makes discarded() non-zero.";
constexpr const char* cat =
    "The normalised cat |beta> + |-beta> (odd=False) or |beta> - |-beta> (odd=True) at\n"
    "beta = (x + i p)/sqrt(2). It is parity-restricted: an odd cat has parity exactly -1.";
constexpr const char* squeezed =
    "The squeezed vacuum S(r)|0>, matching the Gaussian layer's squeezer (symplectic map\n"
    "diag(e^-r, e^r): x is squeezed for r > 0). Only even levels are occupied.";
// For nbar = 1 the populations are 1/2, 1/4, 1/8 and so on, so level 9 of a 10-level state still
// holds 2^-10 ≈ 9.8e-4.
constexpr const char* thermal =
    "The thermal state of mean photon number nbar: diagonal, populations\n"
    "nbar^n / (1 + nbar)^(n+1).";
// delta = 0.1 gives 20 dB and delta = 0.5 about 6.0 dB. A smaller delta widens the envelope and
// needs a larger cutoff.
constexpr const char* gkp =
    "The finite-energy GKP logical state 0 or 1 in the symmetric finite-squeezing approximation:\n"
    "peaks of variance delta^2/2 at x_s = 2 s sqrt(pi) (shifted by sqrt(pi) for logical 1) under\n"
    "an envelope of variance 1/(2 delta^2), i.e. e^{-eps n} applied to the ideal state up to\n"
    "O(delta^2). delta = 1 is the vacuum width; the squeezing is -20 log10(delta) dB.";
// A 3 x 3 matrix needs nine floats in each plane. The lengths of re and im must agree.
constexpr const char* from_matrix =
    "An explicit d x d density matrix as row-major real and imaginary parts. It must be\n"
    "Hermitian, of unit trace and positive semidefinite (the Fock bona fide condition), each\n"
    "within 1e-9. discarded() is 0; tail() still applies.";
constexpr const char* loss =
    "The pure-loss channel of transmittance eta, through its number-basis Kraus operators.\n"
    "Trace-preserving inside the cutoff, since population only moves down.";
constexpr const char* rotate =
    "Phase-space rotation by theta, counterclockwise, matching the Gaussian layer's rotate.\n"
    "Diagonal in the number basis, so exact.";
// The discarded norm accumulates over successive displacements, because each one drops the trace
// that leaves the block.
constexpr const char* displace =
    "Displacement by beta = (dx + i dp)/sqrt(2). The truncated displacement is the exact\n"
    "operator's top-left block and is not unitary: the trace it loses goes to discarded().";
constexpr const char* matrix =
    "The density matrix as flat row-major (real, imaginary) float64 arrays; copies.";
constexpr const char* populations = "The photon-number distribution P(n) = rho_nn.";
constexpr const char* photons = "The mean photon number <a^dagger a>.";
// The vacuum has parity 1, so W(0, 0) = 1/pi. An odd cat has parity -1, so W(0, 0) = -1/pi.
constexpr const char* parity =
    "The photon-number parity <(-1)^n>, exactly pi W(0, 0), no grid needed. Negative certifies\n"
    "Wigner negativity; non-negative proves nothing.";
// For d = 4 the maximally mixed state gives 0.25.
constexpr const char* purity = "Tr(rho^2): 1 for a pure state, 1/d for the maximally mixed one.";
constexpr const char* eigenvalues = "The eigenvalues of the density matrix, ascending.";
constexpr const char* entropy = "The von Neumann entropy in bits, -Tr(rho log2 rho).";
constexpr const char* nongauss =
    "The relative-entropy non-Gaussianity in bits, S(rho_G) - S(rho), with rho_G the Gaussian\n"
    "state of this state's first and second moments. Weaker than negativity(); a negative value\n"
    "is round-off.";
constexpr const char* physical =
    "Whether rho is Hermitian, of unit trace and positive semidefinite, each within tol.";
constexpr const char* tail =
    "The population in the top `levels` levels: the truncation that discarded() misses.";
// Example: discarded() = 1e-8 and tail(3) = 1e-5 give 1e-5.
constexpr const char* trunc_error = "The worse of discarded() and tail(3).";
constexpr const char* discarded =
    "The fraction of the norm that this state's construction discarded.";
constexpr const char* moments =
    "The moments (mean, cov) in the internal convention, for GaussianState.from_moments.";
// With len(xs) = 3 and len(ps) = 2, the buffer holds six floats. W(xs[2], ps[1]) is at index 1*3 +
// 2 = 5.
constexpr const char* wigner =
    "The Wigner function on the grid xs x ps as a flat float64 array, row-major by p: entry\n"
    "[i * len(xs) + j] is W(xs[j], ps[i]). Density per dx dp.";
// The bound 1/(2 pi) is about 0.159.
constexpr const char* husimi =
    "The Husimi Q function in wigner()'s layout, density per dx dp, so 0 <= Q <= 1/(2 pi), the\n"
    "maximum attained by the vacuum (1/pi under d^2 alpha).";
// W integrates to 1, so the integral of |W| minus 1 is zero only where W is nowhere negative. Any
// grid error shows up directly in the result.
constexpr const char* negativity =
    "The Wigner negativity volume, the integral of |W| minus 1, by the rectangle rule on the\n"
    "grid. Zero for every Gaussian state (Hudson's theorem), positive for Fock states |n> with\n"
    "n >= 1, odd cats and GKP states. Its accuracy depends on the grid: narrow windows truncate\n"
    "the tails, coarse steps the zero kink.";
constexpr const char* cutoff = "Number of levels kept: the state lives on levels 0..cutoff-1.";
constexpr const char* restore =
    "The state a pickle carries, from its matrix (re, im) as matrix() gives it and its discarded\n"
    "norm: the matrix is validated as from_matrix validates, and the norm must be in [0, 1].";
}  // namespace doc

// Free-function wrappers give bind::method a const FockState& self. Each wrapper returns a new
// state and leaves s unchanged.
FockState do_loss(const FockState& s, double eta) { return s.loss(eta); }
FockState do_rotate(const FockState& s, double theta) { return s.rotate(theta); }
FockState do_displace(const FockState& s, double dx, double dp) { return s.displace(dx, dp); }

// Both planes come back as separate arrays, real first: the (re, im) order that from_matrix and
// _restore take.
std::pair<F64Array, F64Array> do_matrix(const FockState& s) {
    return {F64Array{s.re, {}}, F64Array{s.im, {}}};
}
F64Array do_populations(const FockState& s) { return {s.populations(), {}}; }
double do_photons(const FockState& s) { return s.photons(); }
double do_parity(const FockState& s) { return s.parity(); }
double do_purity(const FockState& s) { return s.purity(); }
// eigenvalues is a free function of fock, not a member of FockState.
F64Array do_eigenvalues(const FockState& s) { return fock::eigenvalues(s); }
double do_entropy(const FockState& s) { return s.entropy(); }
double do_nongauss(const FockState& s) { return s.nongauss(); }
bool do_physical(const FockState& s, double tol) { return s.physical(tol); }
double do_tail(const FockState& s, std::uint64_t levels) { return s.tail(levels); }
double do_trunc_error(const FockState& s) { return s.trunc_error(); }
// This reads the discarded field directly rather than through an accessor.
double do_discarded(const FockState& s) { return s.discarded; }
// The pair is (mean, cov) in the Gaussian layer's internal units, ready to pass to
// GaussianState.from_moments.
std::pair<std::vector<double>, std::vector<double>> do_moments(const FockState& s) {
    return s.raw_moments();
}
// xs and ps arrive by value as vectors. The grid size is len(xs) * len(ps) points, and the same
// holds for husimi and negativity.
F64Buffer do_wigner(const FockState& s, std::vector<double> xs, std::vector<double> ps) {
    return fock::wigner(s, xs, ps);
}
F64Buffer do_husimi(const FockState& s, std::vector<double> xs, std::vector<double> ps) {
    return fock::husimi(s, xs, ps);
}
double do_negativity(const FockState& s, std::vector<double> xs, std::vector<double> ps) {
    return fock::negativity(s, xs, ps);
}

// The pickled state: the two planes of the density matrix, as lists made straight from the
// state, and the discarded norm; the cutoff follows from their length.
using Plane = std::span<const double>;
// The spans view s.re and s.im without copying, so they are valid only while s lives. check_memory
// receives the cutoff and both planes' float counts before the tuple is returned.
std::tuple<Plane, Plane, double> state(const FockState& s) {
    check_memory("cutoff", s.cutoff, "levels",
                 {bind::state_floats(s.re.size()), bind::state_floats(s.im.size())});
    return {s.re, s.im, s.discarded};
}
// The planes' lengths, before any entry is converted.
void lengths(const bind::Claims& c) { FockState::matrix_side(c.len("re"), c.len("im")); }

// The table lists the static constructors, then the instance methods bound through the do_
// wrappers, the read-only cutoff field and the pickle triple. _restore names (re, im, discarded)
// in the order state() returns them.
const bind::Class fock_state = bind::cls<FockState>(
    "FockState", doc::FockState,
    {
        bind::static_method<&FockState::fock>("fock", "fock(n, cutoff)", doc::fock),
        bind::static_method<&FockState::coherent>("coherent", "coherent(x, p, cutoff)",
                                                  doc::coherent),
        bind::static_method<&FockState::cat>("cat", "cat(x, p, odd, cutoff)", doc::cat),
        bind::static_method<&FockState::squeezed>("squeezed", "squeezed(r, cutoff)",
                                                  doc::squeezed),
        bind::static_method<&FockState::thermal>("thermal", "thermal(nbar, cutoff)",
                                                 doc::thermal),
        bind::static_method<&FockState::gkp>("gkp", "gkp(logical, delta, cutoff)", doc::gkp),
        bind::static_method<&FockState::from_matrix>("from_matrix", "from_matrix(re, im)",
                                                     doc::from_matrix),
        bind::method<&do_loss>("loss", "loss($self, eta)", doc::loss),
        bind::method<&do_rotate>("rotate", "rotate($self, theta)", doc::rotate),
        bind::method<&do_displace>("displace", "displace($self, dx, dp)", doc::displace),
        bind::method<&do_matrix>("matrix", "matrix($self)", doc::matrix),
        bind::method<&do_populations>("populations", "populations($self)", doc::populations),
        bind::method<&do_photons>("photons", "photons($self)", doc::photons),
        bind::method<&do_parity>("parity", "parity($self)", doc::parity),
        bind::method<&do_purity>("purity", "purity($self)", doc::purity),
        bind::method<&do_eigenvalues>("eigenvalues", "eigenvalues($self)", doc::eigenvalues),
        bind::method<&do_entropy>("entropy", "entropy($self)", doc::entropy),
        bind::method<&do_nongauss>("nongauss", "nongauss($self)", doc::nongauss),
        bind::method<&do_physical>("physical", "physical($self, tol)", doc::physical),
        bind::method<&do_tail>("tail", "tail($self, levels)", doc::tail),
        bind::method<&do_trunc_error>("trunc_error", "trunc_error($self)", doc::trunc_error),
        bind::method<&do_discarded>("discarded", "discarded($self)", doc::discarded),
        bind::method<&do_moments>("moments", "moments($self)", doc::moments),
        bind::method<&do_wigner>("wigner", "wigner($self, xs, ps)", doc::wigner),
        bind::method<&do_husimi>("husimi", "husimi($self, xs, ps)", doc::husimi),
        bind::method<&do_negativity>("negativity", "negativity($self, xs, ps)",
                                     doc::negativity),
    },
    {bind::field<&FockState::cutoff>("cutoff", doc::cutoff)},
    bind::pickle<&state, &FockState::restore, &lengths>("_restore(re, im, discarded)",
                                                        doc::restore),
    {"cutoff", "photons", "discarded"});
// Constructed during static initialisation with the class description.
const bind::Registrar reg_class{fock_state};
}  // namespace
