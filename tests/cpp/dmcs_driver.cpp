// dmcs_driver.cpp: a line-based driver for the internal operations of the certified and relaxed
// discrete-modulation rates in dmcs.cpp (assemble, gershgorin, advance, check_steps, relax,
// relaxed_cone, relaxed_start, relaxed_repair), so the tests can reach them without the Python
// extension (line_driver.hpp reads the lines). A matrix travels as its side n, then n*n real
// parts and n*n imaginary parts, row by row.

#include "dmcs.hpp"
#include "cx_text.hpp"

using namespace dmcs;

static void put(const std::vector<Term>& row) {
    std::printf(" %zu", row.size());
    for (const Term& t : row) {
        std::printf(" %zu %zu", t.i, t.j);
        put(t.re);
        put(t.im);
    }
}

int main() {
    return serve([](const std::string& op) {
        if (op == "assemble") {
            // m nc trusted eta_d v_el alpha eta xi cut phase eps
            const std::size_t m = whole(), nc = whole();
            const bool trusted = num() != 0;
            const double eta_d = num(), v_el = num();
            const double alpha = num(), eta = num(), xi = num(), cut = num(), phase = num();
            const double eps = num();
            std::optional<Detector> det;
            if (trusted) det = Detector{eta_d, v_el, (1 - eta_d + v_el) / eta_d};
            const Problem p = assemble(m, nc, det, alpha, eta, xi, cut, phase, eps);
            std::printf(" %zu %zu", p.rows.size(), p.norm_rows.size());
            for (std::size_t k : p.norm_rows) std::printf(" %zu", k);
            for (std::size_t i = 0; i < p.rows.size(); ++i) {
                put(p.gamma[i]);
                put(p.rows[i]);
            }
        } else if (op == "gershgorin") {
            put(gershgorin(mat()));
        } else if (op == "advance") {
            Cx a = mat();
            Cx d = mat();
            put(advance(a, d, num()));
        } else if (op == "steps") {
            try {
                check_steps(whole());
                std::printf(" ok");
            } catch (const Invalid& e) {
                std::printf(" %s", e.what());
            }
        } else if (op == "relax") {
            // m nc alpha eta xi w mu_n mu_n2 x_n x_n2 cut phase eps, then the gradient matrix
            const std::size_t m = whole(), nc = whole();
            double a[11];
            for (double& x : a) x = num();
            const Relaxed r =
                relax(m, nc, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]);
            Point pt;
            pt.grad = mat();
            const Cone cone = relaxed_cone(r, pt);
            std::vector<double> y = relaxed_start(r, pt);
            // rows with bounds, Alice's right-hand sides, the Gram matrix
            std::printf(" %zu", r.rows.size());
            for (std::size_t k = 0; k < r.rows.size(); ++k) {
                put(r.lows[k]);
                put(r.highs[k]);
                put(r.rows[k]);
            }
            std::printf(" %zu", r.rhs.size());
            for (std::size_t s = 0; s < r.rhs.size(); ++s) {
                put(r.rhs[s]);
                put(r.lifted[s]);
            }
            put(r.gram);
            // the cone: constraint count, block sides, objective, the start and its feasibility
            std::printf(" %zu %zu", cone.gam.size(), cone.blocks.size());
            for (const Block& b : cone.blocks) std::printf(" %zu", b.w.n);
            for (double g : cone.gam) put(g);
            for (double v : y) put(v);
            std::printf(" %d", feasible(cone.blocks, y) ? 1 : 0);
            for (const Cx& s : Cone::slack(cone.blocks, y)) put(s);
            const double dual = relaxed_repair(r, cone, y);
            put(dual);
            for (double v : y) put(v);
        }
    });
}
