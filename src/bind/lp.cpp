// The lp module's Python surface.
#include "../lp.hpp"
#include "core.hpp"

namespace {
namespace doc {
constexpr const char* lp_dual =
    "A certified lower bound on the linear programme min c.v subject to A v = b, v >= 0, where "
    "`a` is the len(b) x len(c) matrix A flattened row-major.\n\n"
    "The solver follows the log-barrier central path of the dual, max b.y subject to "
    "c - A^T y >= 0, from `start`, a dual point with c - A^T start > 0 strictly in every entry, "
    "and certifies the point it reports.\n\n"
    "Returns (value, gap, iters, y): `value` = b.y at the certified dual point y, a rigorous "
    "lower bound on the minimum; `gap` the last round's central-path gap n/t, a diagnostic and "
    "not a bound; `iters` the number of Newton systems formed.";
}  // namespace doc

const bind::Function functions[] = {
    bind::fn<lp::lp_dual>("lp_dual(c, a, b, start, gaptol=1e-9)", doc::lp_dual),
};
const bind::Registrar reg{bind::table(functions)};
}  // namespace
