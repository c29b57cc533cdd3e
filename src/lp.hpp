// lp.hpp: a small dense barrier solver that returns a certified lower bound on a linear
// programme in equality form,
//     primal: minimise c.v subject to A v = b, v >= 0   (n variables, m rows);
//     dual:   maximise b.y subject to s(y) = c - A^T y >= 0.
// It follows the log-barrier central path of the dual from a strictly feasible dual point and
// certifies the last centred point; b.y there is a lower bound on the primal minimum by weak
// duality. Plain C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "status.hpp"
#include "wide.hpp"

namespace lp {

// The programme. a is the m x n matrix A, row-major: entry (i, j) at i*n + j.
struct Lp {
    std::vector<double> c;  // n costs
    std::vector<double> a;  // m * n constraint entries
    std::vector<double> b;  // m right-hand sides
    std::uint64_t n = 0;    // variables (columns)
    std::uint64_t m = 0;    // equality rows

    // s = c - A^T y, rows taken in index order; a row whose y_i is exactly 0 is skipped (a NaN
    // y_i is not). y must hold at least m entries.
    std::vector<double> slack(std::span<const double> y) const;
};

struct LpSolution {
    ombrel::Status status;     // converged, exhausted or breakdown
    double value;              // b.y at the certified point: a lower bound on the minimum
    double gap;                // n/t of the last centred round; a diagnostic, not a bound
    std::uint64_t iterations;  // Newton systems formed over the whole run, failed rounds included
    std::vector<double> y;     // the certified dual point, m entries
};

// Path following and certification. lp must satisfy n >= 1, m >= 1 and consistent lengths;
// start holds m entries with c - A^T start > 0 in every entry (else Invalid) and gaptol > 0.
// Throws Invalid when the start is not strictly feasible, when the last centred point cannot be
// certified, or when the objective is not finite there.
LpSolution solve(const Lp& lp, std::span<const double> start, double gaptol);
// The same with the dense kernels of a given vector level (the result is the same bits).
LpSolution solve_at(wide::Level level, const Lp& lp, std::span<const double> start,
                    double gaptol);

// The dense kernels of a Newton system, narrow and wide; each pair gives the same bits.
namespace kernels {
// H = B B^T for the m x n matrix B stored transposed (bt[j*m + i] = B(i, j)), every entry summed
// over j in order; h holds m*m entries.
void normal(const double* bt, std::size_t n, std::size_t m, double* h);
void normal_avx2(const double* bt, std::size_t n, std::size_t m, double* h);
// The lower Cholesky factor of mm + sigma*I (m x m, row-major) into l; false at the first pivot
// that is not > 0. Entries of l above the diagonal are not written. The wide body takes m*m
// doubles of scratch, lt.
bool cholesky(const double* mm, std::size_t m, double sigma, double* l);
bool cholesky_avx2(const double* mm, std::size_t m, double sigma, double* l, double* lt);
}  // namespace kernels

// Validates, builds the programme with n = len(c), m = len(b) and solves it; returns
// (value, gap, iterations, y). The status is dropped.
std::tuple<double, double, std::uint64_t, std::vector<double>> lp_dual(std::vector<double> c,
                                                                      std::vector<double> a,
                                                                      std::vector<double> b,
                                                                      std::vector<double> start,
                                                                      double gaptol);

}  // namespace lp
