// bind/pnr.cpp: the Python class `Povm` and the `pnr_` functions. Instances of `Povm` come only
// from `pnr_tes`, `pnr_array` and unpickling; the type cannot be called and has no settable
// attribute.
#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include "../pnr.hpp"
#include "core.hpp"

namespace {
using pnr::Povm;

using Three = std::array<double, 3>;  // `attens` and `vacs`: tuples of exactly three floats
}  // namespace

namespace {
namespace doc {
// Handed to bind::cls below as the class docstring; each doc:: string in this file is used only as
// Python-visible text in a binding call, so editing one changes no computation here. Row k of the
// table is outcome k and column n is Fock level n, which is the layout fold, floor, defect and
// diagonal all read.
constexpr const char* Povm =
    "A photon-number-resolving measurement as its POVM. Every element is diagonal in the Fock\n"
    "basis, so the whole measurement is one (outcomes x cutoff) table of probabilities, row k\n"
    "holding <n|Pi_k|n>; `element` inflates one row into a square matrix.";
// Each outcome is the row-k dot product with probs. Worked example: row (1, 0.2, 0.04) and probs
// (0.5, 0.5, 0) give 0.5 + 0.1 = 0.6 for that outcome. If probs carries mass 0.8 and the columns
// sum to 1, the outcomes together carry 0.8 too.
constexpr const char* fold =
    "The outcome distribution for a state whose photon-number distribution is probs, given on\n"
    "exactly this cutoff. Nothing is renormalised: less than unit mass in gives less out.";
constexpr const char* floor =
    "The smallest diagonal entry across every element: the positivity witness.";
// It is 0 exactly when every column of the table sums to 1. A column summing to 0.97 gives a
// defect of at least 0.03.
constexpr const char* defect =
    "max over n of |sum_k <n|Pi_k|n> - 1|: how far the sum of the elements is from the identity.";
constexpr const char* element =
    "The element Pi_k as a (cutoff, cutoff) matrix, diagonal by construction, so its eigenvalues\n"
    "are its diagonal and positivity is readable off it.";
constexpr const char* coherent =
    "The outcome distribution for a coherent (or phase-randomised coherent: the elements are\n"
    "diagonal, so the two give the same counts) state of mean photon number mu; refused when the\n"
    "cutoff would drop more than 1e-15 of the input.";
constexpr const char* diagonal =
    "The whole POVM as a new (outcomes, cutoff) array whose row k is <n|Pi_k|n>.";
constexpr const char* label = "How the measurement was built.";
constexpr const char* cutoff = "Fock levels the elements are defined on: levels 0..cutoff-1.";
constexpr const char* outcomes = "Number of outcomes, i.e. the highest reportable count plus one.";
constexpr const char* restore =
    "The measurement a pickle carries, from its label, cutoff, outcomes and its table as\n"
    "diagonal() gives it, flattened; every column must be an outcome distribution.";

// The resulting Povm has elements + 1 rows, independent of cutoff.
constexpr const char* pnr_array =
    "A multiplexed threshold array as a POVM on levels 0..cutoff-1: elements identical threshold\n"
    "detectors behind a balanced splitter, each of efficiency eta and per-gate dark probability\n"
    "dark. Outcomes are 0..elements, the number of elements that fired; elements = 1 is the\n"
    "threshold detector of the click simulation.";
// Unlike pnr_array, the number of outcomes here follows cutoff, so a larger cutoff also adds rows.
constexpr const char* pnr_tes =
    "A number-resolving detector with finite resolution, as a POVM on levels 0..cutoff-1 with\n"
    "the same number of outcomes. eta thins the incident number; background is the mean\n"
    "spurious count per gate (a count, not the per-gate probability that pnr_array takes);\n"
    "sigma is the readout width in units of one photon's step and sat the saturation scale\n"
    "(0 = linear response). The top outcome absorbs: it reads \"cutoff-1 or more\".";
constexpr const char* pnr_confuse =
    "The readout confusion matrix alone, as a (top+1, top+1) array with\n"
    "C[k, m] = P(report k | m detected); columns sum to 1; the top row absorbs.";
// Worked example: elements 2, eta 1, dark 0 and mu 2 give a per-bin firing probability of 1 -
// e^-1, about 0.632. The counts then come out as P(0) about 0.135, P(1) about 0.465 and P(2) about
// 0.400, summing to 1.
constexpr const char* pnr_coherent =
    "The outcome distribution of a multiplexed array for a coherent state of mean photon number\n"
    "mu, in closed form: a balanced splitter leaves each bin Poisson(mu / elements) and\n"
    "independent, so each fires with probability 1 - (1-dark) exp(-eta*mu/elements) and the\n"
    "count is binomial. It carries no Fock truncation, so it is the reference for\n"
    "Povm.coherent.";
// Worked example: with elements 4, n = 2 gives 1 * (1 - 1/4) = 0.75 and n = 3 gives 0.75 * 0.5 =
// 0.375. At n = 5 the factor 1 - 4/4 is 0, so every larger n also gives 0.
constexpr const char* pnr_distinct =
    "The probability that n photons land in distinct bins of an array of elements,\n"
    "prod_{j<n} (1 - j/elements): the array's fidelity to true photon-number resolution at unit\n"
    "efficiency; 0 once n exceeds the element count, by the pigeonhole.";
// At atten * eta = 1 and dark = 0 the sum keeps only the n = 0 term, so the result is probs[0].
constexpr const char* pnr_noclick =
    "The no-click probability behind an attenuator, Eq. (17) of New J. Phys. 11, 045008 (2009),\n"
    "(1 - dark) sum_n (1 - atten*eta)^n probs[n]: what the receiver observes at one attenuator\n"
    "setting.";
// Only a0 = 1 together with eta = 1 gives c_0 = 0, so any other (a0, eta) pair is refused before
// bounds are formed.
constexpr const char* pnr_decoy =
    "Detector decoy, (x0, l1, u1, l2, u2) from three attenuator settings (New J. Phys. 11,\n"
    "045008 (2009), Proposition 2.1, Eqs. (5)-(7)). attens are the three transmittances\n"
    "(a0, a1, a2) and vacs the observed no-click probabilities at them; cap is the C of the\n"
    "proposition, the bound on sum_n x_n, which is 1 for a photon-number distribution. x0 is\n"
    "exact, the others are two-sided bounds on p_1 and p_2. Refuses c_0 = 1 - a_0*eta != 0, that\n"
    "is anything short of unit attenuation and unit detector efficiency: the detector efficiency\n"
    "below 1 belongs to the channel, not to this estimate.";
}  // namespace doc

// These free functions take the Povm by const reference so bind::method can attach them as
// methods. probs arrives by value, converted from the Python sequence, and is then passed on to
// Povm::fold.
F64Array povm_fold(const Povm& p, std::vector<double> probs) { return p.fold(probs); }
double povm_floor(const Povm& p) { return p.floor(); }
double povm_defect(const Povm& p) { return p.defect(); }
F64Array povm_element(const Povm& p, std::uint64_t k) { return p.element(k); }
F64Array povm_coherent(const Povm& p, double mu) { return p.coherent(mu); }
// A new array on every read, independent of the measurement.
F64Array povm_diagonal(const Povm& p) { return p.diagonal(); }

// The pickled state: the three fields, then the table as a list made straight from the
// measurement.
std::tuple<std::string, std::uint64_t, std::uint64_t, std::span<const double>> state(
    const Povm& p) {
    // This runs before the tuple is built, so the check on the table's size comes before any state
    // is handed out.
    check_memory("outcomes", p.outcomes, "outcomes", {bind::state_floats(p.table.size())});
    // The span is a non-owning view of p.table, so nothing is copied here and the view is valid
    // only while p lives. The tuple order must match restore's parameter order.
    return {p.label, p.cutoff, p.outcomes, p.table};
}
// Unpickling rebuilds the Povm from the four parts that state returns, in the same order.
Povm restore(std::string label, std::uint64_t cutoff, std::uint64_t outcomes,
             std::vector<double> table) {
    // The braced list is positional, so its order has to follow Povm's member order: table, label,
    // cutoff, outcomes. pnr::restore then takes the assembled measurement and returns the Povm
    // that Python receives.
    return pnr::restore(Povm{std::move(table), std::move(label), cutoff, outcomes});
}
// The shape and the table's length, before any entry is converted.
void lengths(const bind::Claims& c) {
    // cutoff and outcomes are read as counts and the table only as a length, so restore_shape can
    // reject a mismatch without building the vector.
    pnr::restore_shape(c.count("cutoff"), c.count("outcomes"), c.len("table"));
}

// label, cutoff and outcomes are exposed through bind::field and nothing here offers a setter. The
// pickle spec ties state, restore and lengths together, so a change to one of them must be made in
// all three.
const bind::Class povm_class = bind::cls<Povm>(
    "Povm", doc::Povm,
    {
        bind::method<&povm_fold>("fold", "fold($self, probs)", doc::fold),
        bind::method<&povm_floor>("floor", "floor($self)", doc::floor),
        bind::method<&povm_defect>("defect", "defect($self)", doc::defect),
        bind::method<&povm_element>("element", "element($self, k)", doc::element),
        bind::method<&povm_coherent>("coherent", "coherent($self, mu)", doc::coherent),
        bind::method<&povm_diagonal>("diagonal", "diagonal($self)", doc::diagonal),
    },
    {
        bind::field<&Povm::label>("label", doc::label),
        bind::field<&Povm::cutoff>("cutoff", doc::cutoff),
        bind::field<&Povm::outcomes>("outcomes", doc::outcomes),
    },
    bind::pickle<&state, &restore, &lengths>("_restore(label, cutoff, outcomes, table)",
                                             doc::restore),
    {"label", "cutoff", "outcomes"});
// Nothing else in this file refers to this object; constructing it from povm_class at static
// initialisation is its only effect here.
const bind::Registrar reg_class{povm_class};

// pnr_noclick is reached through this wrapper, so Python sees a by-value vector parameter for
// probs.
double noclick(double eta, double dark, double atten, std::vector<double> probs) {
    return pnr::pnr_noclick(eta, dark, atten, probs);
}
// Three is a fixed std::array of three doubles, so attens and vacs must each hold exactly three
// values.
std::tuple<double, double, double, double, double> decoy(double eta, double dark, Three attens,
                                                         Three vacs, double cap) {
    return pnr::pnr_decoy(eta, dark, attens, vacs, cap);
}

// pnr_tes and pnr_array release the interpreter lock themselves, after validation.
const bind::Function functions[] = {
    bind::fn<pnr::pnr_array>("pnr_array(cutoff, elements, eta, dark)", doc::pnr_array),
    bind::fn<pnr::pnr_tes>("pnr_tes(cutoff, eta, background, sigma, sat=0.0)", doc::pnr_tes),
    bind::fn<pnr::pnr_confuse>("pnr_confuse(top, sigma, sat=0.0)", doc::pnr_confuse),
    bind::fn<pnr::pnr_coherent>("pnr_coherent(elements, eta, dark, mu)", doc::pnr_coherent),
    bind::fn<pnr::pnr_distinct>("pnr_distinct(elements, n)", doc::pnr_distinct),
    bind::fn<noclick>("pnr_noclick(eta, dark, atten, probs)", doc::pnr_noclick),
    bind::fn<decoy>("pnr_decoy(eta, dark, attens, vacs, cap)", doc::pnr_decoy),
};
// Like reg_class, this object matters only for its construction from the function table.
const bind::Registrar reg{bind::table(functions)};
}  // namespace
