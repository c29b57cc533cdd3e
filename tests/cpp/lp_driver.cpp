// lp_driver.cpp: a line-based driver for solve and Lp::slack of lp.cpp, so the tests can reach the
// status and the slack without the Python extension (line_driver.hpp reads the lines).
//
// "solve n m c.. a.. b.. start.. gaptol" or "slack n m c.. a.. b.. y..". The dense kernels at a
// named vector level (sse2 or avx2): "normal LEVEL n m bt.." prints H, "chol LEVEL m sigma mm.."
// prints ok and the lower triangle of the factor, or fail; "solveat LEVEL n m ..." is "solve"
// with those kernels.

#include <cstdint>
#include "line_driver.hpp"
#include "lp.hpp"
#include "std.hpp"

using namespace lp;

int main() {
    return serve([](const std::string& op) {
        wide::Level level = wide::active();
        if (op == "normal" || op == "chol" || op == "solveat")
            level = tok.at(at++) == "avx2" ? wide::Level::avx2 : wide::Level::sse2;
        if (op == "normal") {
            const std::size_t n = whole(), m = whole();
            const std::vector<double> bt = vec(n * m);
            std::vector<double> h(m * m);
            if (level == wide::Level::avx2)
                kernels::normal_avx2(bt.data(), n, m, h.data());
            else
                kernels::normal(bt.data(), n, m, h.data());
            for (double x : h) put(x);
            return;
        }
        if (op == "chol") {
            const std::size_t m = whole();
            const double sigma = num();
            const std::vector<double> mm = vec(m * m);
            std::vector<double> l(m * m, 0.0), lt(m * m);
            const bool ok = level == wide::Level::avx2
                                ? kernels::cholesky_avx2(mm.data(), m, sigma, l.data(), lt.data())
                                : kernels::cholesky(mm.data(), m, sigma, l.data());
            std::printf(ok ? " ok" : " fail");
            if (ok)
                for (std::size_t i = 0; i < m; ++i)
                    for (std::size_t j = 0; j <= i; ++j) put(l[i * m + j]);
            return;
        }
        Lp lp;
        lp.n = static_cast<std::uint64_t>(num());
        lp.m = static_cast<std::uint64_t>(num());
        lp.c = vec(lp.n); lp.a = vec(lp.n * lp.m); lp.b = vec(lp.m);
        const std::vector<double> y = vec(lp.m);
        if (op == "solve" || op == "solveat") {
            try {
                const LpSolution s = solve_at(level, lp, y, num());
                std::printf(" %s", ombrel::to_string(s.status));
                put(s.value); put(s.gap);
                std::printf(" %llu", static_cast<unsigned long long>(s.iterations));
                for (double x : s.y) put(x);
            } catch (const Invalid&) {
                std::printf(" invalid");
            }
        } else if (op == "slack") {
            for (double x : lp.slack(y)) put(x);
        }
    });
}
