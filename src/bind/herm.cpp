// The herm module's Python surface: the Hermitian eigensolver and the certified cone solver.
#include "../herm.hpp"
#include "core.hpp"

namespace {
namespace doc {
// A caller that needs ascending order must sort vals and permute the eigenvector columns together,
// or the pairing breaks.
constexpr const char* herm_eig =
    "Eigenvalues and eigenvectors of a Hermitian matrix by cyclic complex Jacobi rotations.\n\n"
    "`re` and `im` are the row-major real and imaginary planes of a square matrix, Hermitian to\n"
    "1e-9 per entry. Returns (vals, vec_re, vec_im): the eigenvalues UNSORTED, in the order of\n"
    "the rotated diagonal, and the two row-major planes of the unitary eigenvector matrix, whose\n"
    "COLUMN k is an eigenvector for vals[k].";
constexpr const char* herm_residual =
    "How well herm_eig's decomposition of the same matrix holds: (reconstruction, orthogonality),\n"
    "the largest absolute entry difference between the matrix and V diag(vals) V^dagger, and\n"
    "between V^dagger V and the identity.";
// terms holds 4 * sum(nnz) floats: nnz = [2, 1] means 12, the first eight for constraint 0. An
// off-diagonal (i, j) needs its conjugate at (j, i), while a diagonal entry is listed once.
constexpr const char* herm_cone =
    "Certified lower bound of a Hermitian semidefinite programme, by a barrier method.\n\n"
    "Maximises gam . y subject to W - sum_i y_i Gamma_i being positive definite. `w_re`, `w_im`\n"
    "are the planes of the Hermitian W; `terms` lists every constraint's nonzero entries, four\n"
    "numbers each, (i, j, re, im), constraint 0 first, `nnz[i]` of them for constraint i, both\n"
    "triangles listed (entries at one position add up; each Gamma_i must be Hermitian). `start`\n"
    "must be strictly feasible. Returns (dual, gap, iterations, status, y): dual = gam . y at the\n"
    "returned strictly feasible y is a valid lower bound on the primal minimum of tr(W X) over\n"
    "X >= 0 with tr(Gamma_i X) = gam_i, whatever the status (\"converged\", \"exhausted\" or\n"
    "\"breakdown\"); gap = n / t is the central-path duality gap at y.";
// Five floats per entry: nnz = [2, 1] gives 15 floats. sizes = [2, 3] means w_re and w_im each
// hold 4 + 9 = 13 floats, and the gap is 5/t.
constexpr const char* herm_split =
    "herm_cone for a block-diagonal programme: `sizes` are the block sides, `w_re`, `w_im` the\n"
    "blocks' row-major planes concatenated in block order, and `terms` lists five numbers per\n"
    "entry, (block, i, j, re, im); `nnz[i]` counts constraint i's entries over all blocks. Returns\n"
    "(dual, gap, iterations, status, y) as herm_cone does, the gap being the sum of the sides\n"
    "over t.";
}  // namespace doc

// Each entry binds a herm function directly, with its Python signature text and docstring.
const bind::Function functions[] = {
    bind::fn<herm::herm_eig>("herm_eig(re, im)", doc::herm_eig),
    bind::fn<herm::herm_residual>("herm_residual(re, im)", doc::herm_residual),
    bind::fn<herm::herm_cone>(
        "herm_cone(w_re, w_im, terms, nnz, gam, start, gaptol=1e-9)", doc::herm_cone),
    bind::fn<herm::herm_split>(
        "herm_split(sizes, w_re, w_im, terms, nnz, gam, start, gaptol=1e-9)", doc::herm_split),
};
const bind::Registrar reg{bind::table(functions)};
}  // namespace
