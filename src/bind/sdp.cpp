// bind/sdp.cpp: the Python surface of the linear-matrix-inequality solver.
#include "../sdp.hpp"
#include "core.hpp"

namespace {
namespace doc {
constexpr const char* sdp_lmi =
    "Minimise c.v subject to F_k(v) = F_k^0 + v_1 F_k^1 + ... + v_n F_k^n > 0 (positive "
    "definite) in every block k, by a barrier path from a strictly feasible `start`.\n\n"
    "`dims` lists the block sides in block order; `mats` holds, for each block in turn, its "
    "1 + len(c) symmetric matrices flattened row-major, the constant matrix F^0 first; `gaptol` "
    "is the target for the central-path gap nu/t, nu being the sum of the block sides.\n\n"
    "Returns (value, gap, iterations, y): y is the last centred point, checked to have no "
    "negative slack eigenvalue, and `value` = c.y is an upper bound on the minimum; `gap` is "
    "nu/t of the last centred round, a diagnostic and not a bound.";
}  // namespace doc

const bind::Function functions[] = {
    bind::fn<sdp_lmi>("sdp_lmi(c, dims, mats, start, gaptol=1e-9)", doc::sdp_lmi),
};
const bind::Registrar reg{bind::table(functions)};
}  // namespace
