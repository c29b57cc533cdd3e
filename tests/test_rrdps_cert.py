"""rrdps certified bounds: the joint model, the polytope cap programme, rrdps_simplex /
rrdps_collective (Eq. (1) of Nature Communications 9, 457 (2018)) and rrdps_polytope /
rrdps_entropy (Eq. (60) of Phys. Rev. A 99, 042303 (2019)).

The bounds are checked against independent maximisations of the same concave objectives written
in cvxpy from the papers' pair-entropy form, against the closed forms they must not exceed
(rrdps_leak, the tagging form built here from SciPy's binomial tail and rrdps_tag) and against
physical limits. The internal joint-model routines and the cap programme are driven through a
small C++ program built from src/; the programme's certificate is recomputed in NumPy from the
solver's dual point and its value compared with scipy.optimize.linprog.
"""

import math
import re

import numpy as np
import pytest
from scipy import stats
from scipy.optimize import linprog, minimize_scalar

from helpers import INF, NAN, raises_value as raises
from number_text import plain as num_text
from ombrel import _core

cp = pytest.importorskip("cvxpy")

SHORT = ("l must be at least 2 pulses, got {}: Bob reads the phase difference of a PAIR drawn "
         "from the packet, and a packet of one pulse holds none")
LONG = ("l must not exceed 4096 pulses, got {}: the variable-delay interferometer has to switch "
        "among l - 1 delays per packet")
UNREADABLE = "a packet of {} pulses cannot be read at n = {} photons: "
EMPTY_SUM = ("nu = 0 leaves Eq. (1) an empty sum with no simplex to search. rrdps_collective(l, 0) "
             "returns its value, 0")
POLY_LONG = ("l must not exceed 250 pulses for the refined bound, got {}: its programme carries "
             "one source row per photon count against 256 rows. Use rrdps_leak, rrdps_collective "
             "or rrdps_tag, which hold at every length")
CAP_SHAPE = ("a cutting-plane model needs at least one cut over at least one coordinate, and one "
             "gradient entry per coordinate per cut: got {} cuts, {} coordinates and {} gradient "
             "entries")
CAP_FACET = ("a facet matrix carries one coefficient per coordinate per row: got {} equality rows "
             "against {} coefficients and {} inequality rows against {}, over {} coordinates")
CAP_SIZE = ("this solver is written for small dense programmes: got {} variables against a cap of "
            "8192 and {} rows against a cap of 256")
NO_INTERIOR = "a cut gradient is not finite, so the cutting-plane model has no interior"
NO_FLOOR = ("a cut level or gradient is not finite, so the cutting-plane model has no floor to "
            "hold its epigraph variable above")


# ---------------------------------------------------------------------------------------------
# Independent models


def pair_sum(f, h):
    """(f + h) log2(f + h) - f log2 f - h log2 h as a cvxpy concave expression."""
    t = f + h
    return (-cp.rel_entr(f, t) - cp.rel_entr(h, t)) / math.log(2)


def eq1_max(l, nu):
    """Maximum of Eq. (1) of Nature Communications 9, 457 (2018) over the (nu+1)-simplex:
    (1/(l - 1)) sum_{k=1..nu} pair((l - k) w_{k-1}, k w_k)."""
    w = cp.Variable(nu + 1, nonneg=True)
    terms = [pair_sum((l - k) * w[k - 1], k * w[k]) for k in range(1, nu + 1)]
    prob = cp.Problem(cp.Maximize(sum(terms) / (l - 1)), [cp.sum(w) == 1])
    prob.solve(solver="CLARABEL")
    return prob.value


def eq60_max(l, p_src, q):
    """Maximum of Eq. (60) of Phys. Rev. A 99, 042303 (2019): count c of odd-photon pulses carries
    weights lower_c, upper_c (one each at c = 0 and c = l); pairs couple count k - 1 with k + 1 and
    count k with itself; the weight of count c is at most P(c)/q, P ~ Binomial(l, p_src)."""
    x = cp.Variable(2 * l, nonneg=True)
    lower = [x[0]] + [x[2 * c - 1] for c in range(1, l + 1)]
    upper = [x[0]] + [x[2 * c] for c in range(1, l)] + [x[2 * l - 1]]
    terms = []
    for k in range(1, l):
        terms.append(pair_sum((l - k) * lower[k - 1], k * upper[k + 1]))
        terms.append(pair_sum((l - k) * upper[k], k * lower[k]))
    pmf = stats.binom.pmf(np.arange(l + 1), l, p_src)
    cons = [cp.sum(x) == 1]
    for c in range(l + 1):
        if c >= p_src * l and pmf[c] / q < 1:
            share = x[0] if c == 0 else (x[2 * c - 1] if c == l else x[2 * c - 1] + x[2 * c])
            cons.append(share <= pmf[c] / q)
    prob = cp.Problem(cp.Maximize(sum(terms) / (l - 1)), cons)
    prob.solve(solver="CLARABEL")
    return prob.value


def tagging(l, p_src, q):
    """min over thresholds nu of rrdps_tag(q, P(N > nu), rrdps_leak(l, nu)), N ~ Binomial(l, p)."""
    return min(_core.rrdps_tag(q, min(1.0, max(0.0, float(stats.binom.sf(nu, l, p_src)))),
                               _core.rrdps_leak(l, nu)) for nu in range(l + 1))


# ---------------------------------------------------------------------------------------------
# rrdps_simplex / rrdps_collective

SIMPLEX_BAD = [
    pytest.param(_core.rrdps_simplex, (1, 1), SHORT.format(1), False, id="simplex-l1"),
    pytest.param(_core.rrdps_simplex, (4097, 1), LONG.format(4097), False, id="simplex-l4097"),
    pytest.param(_core.rrdps_simplex, (10, 3, 0.0), "reltol must be > 0, got 0", False,
                 id="reltol-zero"),
    pytest.param(_core.rrdps_simplex, (10, 3, INF), "reltol must be > 0, got inf", False,
                 id="reltol-inf"),
    pytest.param(_core.rrdps_simplex, (10, 30, NAN), "reltol must be > 0, got NaN", False,
                 id="reltol-before-nu"),
    pytest.param(_core.rrdps_simplex, (5, 5), UNREADABLE.format(5, 5), True, id="simplex-nu-l"),
    pytest.param(_core.rrdps_simplex, (1, 5), SHORT.format(1), False, id="train-before-nu"),
    pytest.param(_core.rrdps_simplex, (7, 0), EMPTY_SUM, False, id="simplex-nu0"),
    pytest.param(_core.rrdps_collective, (5, 5), UNREADABLE.format(5, 5), True, id="coll-n-l"),
    pytest.param(_core.rrdps_collective, (4097, 0), LONG.format(4097), False, id="coll-l4097"),
]


@pytest.mark.parametrize(("fn", "args", "message", "prefix"), SIMPLEX_BAD)
def test_simplex_refusals(fn, args, message, prefix):
    with raises(message, prefix):
        fn(*args)


def test_unreadable_message_advises_leak():
    with pytest.raises(ValueError) as err:
        _core.rrdps_simplex(5, 9)
    text = str(err.value)
    assert text.startswith(UNREADABLE.format(5, 9))
    assert "Nature Communications 9, 457 (2018)" in text and "rrdps_leak" in text


def test_simplex_two_pulses():
    # The uniform start is optimal: no ascent step, four identical cuts of level 0.
    bound, witness, tangent, steps, iters = _core.rrdps_simplex(2, 1)
    assert bound == pytest.approx(1.0, abs=1e-12)
    assert witness == 1.0 and tangent == 1.0
    assert steps == 4 and iters > 0


@pytest.mark.parametrize("l", [2, 3, 10, 4096])
def test_collective_zero_photons(l):
    assert _core.rrdps_collective(l, 0) == 0.0


@pytest.mark.parametrize("l", [2, 3, 4, 10, 50, 1000])
def test_collective_one_photon(l):
    got = _core.rrdps_collective(l, 1)
    # One pair, f = (l - 1) x and h = 1 - x, maximised by SciPy on the objective itself.
    obj = lambda x: -(((l - 1) * x + 1 - x) * math.log2((l - 1) * x + 1 - x)
                      - (l - 1) * x * math.log2((l - 1) * x) - (1 - x) * math.log2(1 - x))
    best = minimize_scalar(obj, bounds=(1e-15, 1 - 1e-15), method="bounded",
                           options={"xatol": 1e-13})
    assert got == pytest.approx(-best.fun / (l - 1), abs=1e-10)
    if l == 2:
        assert got == 1.0
    else:
        assert got < _core.rrdps_leak(l, 1)


SIMPLEX_GRID = [(3, 2), (4, 2), (5, 3), (10, 2), (10, 3), (10, 9), (20, 5), (50, 10), (200, 7)]


@pytest.mark.parametrize(("l", "nu"), SIMPLEX_GRID)
def test_simplex_brackets_the_maximum(l, nu):
    bound, witness, tangent, steps, iters = _core.rrdps_simplex(l, nu)
    want = eq1_max(l, nu)
    # The witness is a value attained, the bound a certified cap: the cvxpy optimum (interior
    # point, ~1e-8 accurate) lies between them.
    assert witness - 1e-7 <= want <= bound + 1e-7
    assert bound - witness <= 1e-9 * max(abs(witness), 1)
    assert 0.0 <= bound <= 1.0 and bound <= tangent
    # Never beyond the closed-form leak it must beat.
    leak = _core.rrdps_leak(l, nu)
    assert bound <= leak + 1e-9 * max(leak, 1)
    assert _core.rrdps_collective(l, nu) == bound


def test_simplex_grows_with_photon_number():
    l = 12
    bounds = [_core.rrdps_collective(l, n) for n in range(l)]
    assert all(a <= b + 1e-12 for a, b in zip(bounds, bounds[1:]))


def test_simplex_reltol_width_refusal():
    # A tolerance below the closing width forces the bracket message with the numbers it quotes.
    bound, witness, *_ = _core.rrdps_simplex(10, 3)
    width = bound - witness
    assert width > 0
    tol = width / 4
    with pytest.raises(ValueError) as err:
        _core.rrdps_simplex(10, 3, tol)
    assert str(err.value) == (
        f"the bracket for l = 10, nu = 3 closed only to {num_text(width)} bits per sifted bit, "
        f"above reltol = {num_text(tol)} (witness {num_text(witness)}, bound {num_text(bound)})."
        " The bound is valid; pass a larger reltol to accept it")


# ---------------------------------------------------------------------------------------------
# rrdps_polytope / rrdps_entropy

POLY_BAD = [
    pytest.param((251, 0.1, 0.3), POLY_LONG.format(251), id="l251"),
    pytest.param((1, 0.1, 0.3), SHORT.format(1), id="l1"),
    pytest.param((4097, 0.1, 0.3), LONG.format(4097), id="l4097"),
    pytest.param((10, -0.1, 0.3), "p_src must be in [0, 1], got -0.1", id="p-neg"),
    pytest.param((10, 1.5, 0.3), "p_src must be in [0, 1], got 1.5", id="p-big"),
    pytest.param((10, NAN, 0.0), "p_src must be in [0, 1], got NaN", id="p-before-q"),
    pytest.param((10, 0.1, 0.0), "q must be in (0, 1], got 0", id="q-zero"),
    pytest.param((10, 0.1, 1.5), "q must be in (0, 1], got 1.5", id="q-big"),
    pytest.param((10, 0.1, NAN), "q must be in (0, 1], got NaN", id="q-nan"),
    pytest.param((10, 0.1, NAN, 0.0), "q must be in (0, 1], got NaN", id="q-before-reltol"),
    pytest.param((10, 0.1, 0.3, 0.0), "reltol must be > 0, got 0", id="reltol-zero"),
    pytest.param((251, 0.1, 0.3, -1.0), "reltol must be > 0, got -1", id="reltol-before-size"),
    pytest.param((2, 0.5, 1.0), "the certified 1 for l = 2, p_src = 0.5, q = 1 sits above the 0.75 "
                 "rrdps_tag gives on the same quantity. Use rrdps_tag", id="above-tagging"),
]


@pytest.mark.parametrize(("args", "message"), POLY_BAD)
def test_polytope_refusals(args, message):
    with raises(message):
        _core.rrdps_polytope(*args)
    if len(args) == 3:
        with raises(message):
            _core.rrdps_entropy(*args)


@pytest.mark.parametrize(("l", "q"), [(2, 0.3), (10, 1.0), (250, 1e-6)])
def test_polytope_no_odd_photons(l, q):
    assert _core.rrdps_polytope(l, 0.0, q) == (0.0, 0.0, 0.0, 0.0, 0, 0)
    assert _core.rrdps_entropy(l, 0.0, q) == 0.0


POLY_GRID = [(2, 0.5, 1e-3), (3, 0.05, 0.2), (4, 0.1, 0.3), (6, 0.02, 0.05), (10, 0.05, 0.2),
             (20, 0.05, 0.3), (30, 0.02, 0.1), (40, 0.01, 0.02)]


@pytest.mark.parametrize(("l", "p_src", "q"), POLY_GRID)
def test_polytope_brackets_the_maximum(l, p_src, q):
    bound, witness, tangent, plain, steps, iters = _core.rrdps_polytope(l, p_src, q)
    want = eq60_max(l, p_src, q)
    assert witness - 1e-7 <= want <= bound + 1e-7
    assert witness - 1e-9 * abs(witness) <= bound <= tangent
    assert 0.0 <= bound <= 1.0
    # The tagging closed form, rebuilt from SciPy's binomial tail and rrdps_tag.
    assert plain == pytest.approx(tagging(l, p_src, q), rel=1e-12, abs=1e-15)
    assert bound <= plain + 1e-9 * max(plain, 1)
    assert _core.rrdps_entropy(l, p_src, q) == bound
    assert steps >= 4 and iters > 0


def test_polytope_uncapped_reaches_the_free_maximum():
    # q below every P(c): no source row binds, so the maximum is that of the free simplex, which
    # at l = 2 is 1 (w uniform over the four coordinates gives two pairs of value 1/2 each).
    assert _core.rrdps_polytope(2, 0.5, 1e-3)[:4] == pytest.approx((1.0, 1.0, 1.0, 1.0), abs=1e-9)


def test_polytope_longest_packet():
    bound, witness, _, plain, _, _ = _core.rrdps_polytope(250, 0.02, 0.1)
    assert witness <= bound <= plain


def test_polytope_falls_with_sifted_rate():
    # A larger sifted rate tightens every source row, so the bound cannot grow.
    bounds = [_core.rrdps_entropy(12, 0.03, q) for q in (0.05, 0.1, 0.2, 0.4)]
    assert all(a >= b - 1e-9 for a, b in zip(bounds, bounds[1:]))


def test_entropy_feeds_rate():
    cost = _core.rrdps_entropy(20, 0.05, 0.3)
    assert 0 <= _core.rrdps_rate(0.3, 0.02, cost, 1.1, 20) <= 0.3 / 20


# ---------------------------------------------------------------------------------------------
# Internals, driven natively


@pytest.fixture(scope="module")
def native(native_driver):
    """Runs tests/cpp/rrdps_cert_driver.cpp; returns each answer without the command name."""
    probe = native_driver("rrdps_cert")

    def run(lines):
        return [answer.partition(" ")[2] for answer in probe(lines)]

    return run


def words(*parts):
    out = []
    for p in parts:
        if isinstance(p, (list, tuple, np.ndarray)):
            out += [repr(float(x)) if isinstance(x, (float, np.floating)) else str(x) for x in p]
        else:
            out.append(repr(p) if isinstance(p, float) else str(p))
    return " ".join(out)


def slope(native, l, pairs, w):
    flat = [x for p in pairs for x in (p[0], float(p[1]), p[2], float(p[3]))]
    return native([words("slope", l, len(pairs), flat, len(w), list(map(float, w)))])[0]


def groups_words(groups):
    return [len(groups)] + [x for g in groups for x in (g[0], g[1], float(g[2]))]


SLOPE_ABSENT = [
    pytest.param(2, [(0, 1, 1, 1)], [1.0, 0.0], id="zero-weight"),
    pytest.param(2, [(0, 0, 1, 1)], [0.5, 0.5], id="zero-coefficient"),
    pytest.param(3, [(0, 2, 1, 1)], [NAN, 0.5], id="nan-weight"),
    pytest.param(3, [(0, 2, 1, 1)], [-0.5, 0.5], id="negative-weight"),
    pytest.param(3, [(0, 2, 1, 1)], [INF, 0.5], id="infinite-value"),
]


@pytest.mark.parametrize(("l", "pairs", "w"), SLOPE_ABSENT)
def test_joint_slope_absent(native, l, pairs, w):
    assert slope(native, l, pairs, w) == "absent"


def test_joint_slope_one_pair(native):
    assert [float(x) for x in slope(native, 2, [(0, 1, 1, 1)], [0.5, 0.5]).split()] == [1, 1, 1]


def test_joint_slope_against_numpy(native):
    # Eq. (60) pairs at l = 4 (the layout of the polytope bound) at a random positive point.
    l = 4
    pairs = [(0, 3, 4, 1), (2, 3, 1, 1), (1, 2, 6, 2), (4, 2, 3, 2), (3, 1, 7, 3), (6, 1, 5, 3)]
    rng = np.random.default_rng(7)
    w = rng.uniform(0.05, 1.0, 2 * l)
    w /= w.sum()
    got = np.array([float(x) for x in slope(native, l, pairs, w).split()])

    def value(v):
        total = 0.0
        for i, ai, j, aj in pairs:
            f, h = ai * v[i], aj * v[j]
            total += (f + h) * np.log2(f + h) - f * np.log2(f) - h * np.log2(h)
        return total / (l - 1)

    grad = np.array([(value(w + 1e-7 * e) - value(w - 1e-7 * e)) / 2e-7
                     for e in np.eye(2 * l)])
    assert got[0] == pytest.approx(value(w), rel=1e-14)
    assert np.allclose(got[1:], grad, rtol=1e-6, atol=1e-8)
    # Homogeneity of degree 1: w . grad = V.
    assert got[1:] @ w == pytest.approx(got[0], rel=1e-13)


FILL = [
    pytest.param([], [], "0", id="empty"),
    pytest.param([], [1.0, INF], None, id="infinite"),
    pytest.param([(0, 1, 0.5)], [1.0], None, id="no-free-mass"),
    pytest.param([(0, 1, 0.2), (1, 1, INF)], [1.0, 1.0], [0.2, 0.8], id="one-pass"),
    pytest.param([(0, 2, 0.1), (2, 1, NAN), (3, 1, 0.3)], [1.0, 1.0, 1.0, 1.0],
                 [0.05, 0.05, 0.6, 0.3], id="two-caps"),
    pytest.param([(0, 1, INF), (1, 1, INF)], [3.0, 1.0], [0.75, 0.25], id="uncapped"),
]


@pytest.mark.parametrize(("groups", "w", "want"), FILL)
def test_joint_fill(native, groups, w, want):
    out = native([words("fill", groups_words(groups), len(w), w)])[0].split()
    if want == "0" or want is None:
        assert out[0] == "0"
    else:
        assert out[0] == "1"
        assert [float(x) for x in out[1:]] == pytest.approx(want, rel=1e-15)


def test_joint_fill_floors_zero_and_nan(native):
    out = native([words("fill", [0], 3, [0.0, NAN, 1.0])])[0].split()
    assert out[0] == "1"
    assert [float(x) for x in out[1:]] == [2.2250738585072014e-308, 2.2250738585072014e-308, 1.0]


TANGENT = [
    pytest.param([(0, 1, 0.3), (1, 1, 0.7)], [5.0, 1.0], 0.0, "absent", id="only-capped"),
    pytest.param([(0, 1, 0.3), (1, 1, INF)], [5.0, 1.0], 0.0, 0.3 * 5 + 0.7 * 1, id="cap-0.3"),
    pytest.param([(0, 1, 1.5), (1, 1, INF)], [5.0, 1.0], 0.0, 5.0, id="cap-1.5"),
    pytest.param([(0, 1, 0.3), (1, 1, INF)], [5.0, 1.0], 2.0, 4.2, id="offset"),
]


@pytest.mark.parametrize(("groups", "g", "x", "want"), TANGENT)
def test_joint_tangent(native, groups, g, x, want):
    out = native([words("tangent", groups_words(groups), len(g), g, x)])[0]
    if want == "absent":
        assert out == "absent"
    else:
        assert float(out) == pytest.approx(want, rel=1e-15)


@pytest.mark.parametrize("seed", range(6))
def test_joint_tangent_against_linprog(native, seed):
    # The greedy fill is the maximum of g . p over the capped simplex; linprog solves the same.
    rng = np.random.default_rng(seed)
    sizes = rng.integers(1, 4, size=5)
    starts = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    d = int(sizes.sum())
    caps = [float(rng.uniform(0.05, 0.6)) if i else INF for i in range(5)]
    rng.shuffle(caps)
    groups = [(int(s), int(n), c) for s, n, c in zip(starts, sizes, caps)]
    g = rng.normal(size=d)
    got = float(native([words("tangent", groups_words(groups), d, g, 0.25)])[0])
    rows = [[1.0 if s <= k < s + n else 0.0 for k in range(d)] for s, n, c in groups
            if math.isfinite(c)]
    rhs = [c for c in caps if math.isfinite(c)]
    res = linprog(-g, A_ub=rows, b_ub=rhs, A_eq=[np.ones(d)], b_eq=[1.0], bounds=(0, None),
                  method="highs")
    assert res.status == 0
    assert got == pytest.approx(0.25 - res.fun, abs=1e-12)


PLAIN = [(2, 0.0, 0.3, 0.0), (7, 0.0, 1.0, 0.0), (5, 1.0, 1.0, 1.0), (2, 1.0, 1.0, 1.0)]


@pytest.mark.parametrize(("l", "p", "q", "want"), PLAIN)
def test_joint_plain_edges(native, l, p, q, want):
    assert float(native([words("plain", l, p, q)])[0]) == want


@pytest.mark.parametrize(("l", "p", "q"), [(2, 0.1, 0.3), (7, 0.05, 0.2), (30, 0.02, 0.1),
                                           (100, 0.3, 0.9), (250, 0.01, 0.04)])
def test_joint_plain_against_tagging(native, l, p, q):
    got = float(native([words("plain", l, p, q)])[0])
    assert got == pytest.approx(tagging(l, p, q), rel=1e-11, abs=1e-15)


def test_joint_plain_checks_q(native):
    assert native([words("plain", 3, 0.1, 1.5)])[0] == "error q must be in [0, 1], got 1.5"


# ---- polytope cap


def cap_line(d, grads, levels, eq=(), eq_rhs=(), ineq=(), ineq_rhs=()):
    return words("cap", d, len(levels), len(grads), list(map(float, grads)),
                 list(map(float, levels)), len(eq), list(map(float, eq)), len(eq_rhs),
                 list(map(float, eq_rhs)), len(ineq), list(map(float, ineq)), len(ineq_rhs),
                 list(map(float, ineq_rhs)))


def parse_cap(answer):
    parts = answer.split(" ")
    if parts[0] == "error":
        return answer[len("error "):]
    return float(parts[0]), float(parts[1]), int(parts[2]), parts[3]


CAP_BAD = [
    pytest.param(dict(d=0, grads=[], levels=[0.0]), CAP_SHAPE.format(1, 0, 0), id="d0"),
    pytest.param(dict(d=2, grads=[], levels=[]), CAP_SHAPE.format(0, 2, 0), id="no-cuts"),
    pytest.param(dict(d=2, grads=[1.0, 2.0, 3.0], levels=[0.0]), CAP_SHAPE.format(1, 2, 3),
                 id="ragged"),
    pytest.param(dict(d=2, grads=[1.0, 2.0], levels=[0.0], eq=[1.0], eq_rhs=[1.0]),
                 CAP_FACET.format(1, 1, 0, 0, 2), id="eq-ragged"),
    pytest.param(dict(d=2, grads=[1.0, 2.0], levels=[0.0], ineq=[1.0, 1.0, 1.0], ineq_rhs=[1.0]),
                 CAP_FACET.format(0, 0, 1, 3, 2), id="ineq-ragged"),
    pytest.param(dict(d=8191, grads=[0.5] * 8191, levels=[0.0]), CAP_SIZE.format(8193, 2),
                 id="vars-8193"),
    pytest.param(dict(d=1, grads=[1.0], levels=[0.0], ineq=[1.0] * 255, ineq_rhs=[1.0] * 255),
                 CAP_SIZE.format(258, 257), id="rows-257"),
    pytest.param(dict(d=2, grads=[INF, -INF], levels=[0.0]), NO_INTERIOR, id="no-interior-first"),
    pytest.param(dict(d=2, grads=[1.0, -INF], levels=[0.0]), NO_FLOOR, id="gradient-minus-inf"),
    pytest.param(dict(d=2, grads=[1.0, 2.0], levels=[-INF]), NO_FLOOR, id="level-minus-inf"),
]


@pytest.mark.parametrize(("kwargs", "message"), CAP_BAD)
def test_polytope_cap_refusals(native, kwargs, message):
    assert parse_cap(native([cap_line(**kwargs)])[0]) == message


def test_polytope_cap_size_limits_accepted(native):
    answers = native([cap_line(8190, [0.5] * 8190, [0.0]),
                      cap_line(1, [1.0], [0.0], ineq=[1.0] * 254, ineq_rhs=[1.0] * 254)])
    first, second = (parse_cap(a) for a in answers)
    assert first[0] == pytest.approx(0.5, abs=1e-6)
    assert second[0] == pytest.approx(1.0, abs=1e-6)


def test_polytope_cap_one_cut(native):
    cap, gap, iters, status = parse_cap(native([cap_line(3, [0.2, -1.0, 0.7], [0.1])])[0])
    assert status == "converged"
    assert cap == pytest.approx(0.8, abs=1e-7) and cap >= 0.8 - 1e-12


def test_polytope_cap_shift(native):
    grads = [0.3, -0.2, 0.9, 0.1, 0.5, -0.4]
    levels = [-2.0, -1.5]
    base, shifted = (parse_cap(a)[0] for a in native(
        [cap_line(3, grads, levels), cap_line(3, grads, [x + 5.0 for x in levels])]))
    assert shifted - base == pytest.approx(5.0, abs=1e-6)


def test_polytope_cap_infeasible_equality(native):
    # p_0 = 5 admits no distribution: the dual climbs without bound and the certificate falls
    # below the model's floor, 1.
    got = parse_cap(native([cap_line(2, [1.0, 2.0], [0.0], eq=[1.0, 0.0], eq_rhs=[5.0])])[0])
    assert re.fullmatch(
        r"the certificate -\d+ is below the model's own floor 1 after \d+ iterations with status "
        r'"(breakdown|exhausted|converged)": the facets admit no distribution or the path broke '
        r"down; check the facet rows are jointly satisfiable", got)


def test_polytope_cap_returns_breakdown_above_floor(native):
    # p_0 + p_1 <= -1 admits no distribution either, but here the path stops with a certificate
    # above the floor: it is returned (a valid bound on an empty set) with the solver's status.
    cap, gap, iters, status = parse_cap(native([cap_line(2, [1.0, 2.0], [0.0], ineq=[1.0, 1.0],
                                                         ineq_rhs=[-1.0])])[0])
    assert status in ("breakdown", "exhausted") and cap >= 1.0


def build_lp(d, grads, levels, ineq, ineq_rhs):
    """The epigraph programme in equality form, written out in NumPy."""
    G = np.asarray(grads, float).reshape(-1, d)
    C = G.shape[0]
    F = np.asarray(ineq, float).reshape(-1, d)
    I = F.shape[0]
    floor = min(levels[j] + G[j].min() for j in range(C))
    shift = -floor if floor < 0 else 0.0
    n, m = d + 1 + C + I, C + 1 + I
    A = np.zeros((m, n))
    b = np.zeros(m)
    c = np.zeros(n)
    c[d] = -1.0
    A[:C, :d] = G
    A[:C, d] = -1.0
    A[np.arange(C), d + 1 + np.arange(C)] = -1.0
    b[:C] = [-lv - shift for lv in levels]
    A[C, :d] = 1.0
    b[C] = 1.0
    A[C + 1:, :d] = F
    A[C + 1 + np.arange(I), d + 1 + C + np.arange(I)] = 1.0
    b[C + 1:] = ineq_rhs
    K = max((2.0 / C) * G[:, k].sum() - F[:, k].sum() for k in range(d))
    start = np.concatenate([[2.0 / C] * C, [-1.0 - K], [-1.0] * I])
    return c, A, b, start, shift


@pytest.mark.parametrize("seed", range(6))
def test_polytope_cap_certificate_and_linprog(native, seed):
    rng = np.random.default_rng(100 + seed)
    d = int(rng.integers(2, 7))
    C = int(rng.integers(1, 5))
    I = int(rng.integers(0, 3))
    grads = rng.normal(size=C * d)
    levels = list(rng.normal(size=C))
    ineq = rng.uniform(0, 1, size=I * d)
    ineq_rhs = list(rng.uniform(0.3, 1.0, size=I))
    cap, gap, iters, status = parse_cap(native([cap_line(d, grads, levels, ineq=ineq,
                                                         ineq_rhs=ineq_rhs)])[0])
    # The same programme built independently and solved through lp_dual: the same solver on the
    # same data gives the same certified value, and the dual point is feasible when recomputed.
    c, A, b, start, shift = build_lp(d, grads, levels, ineq, ineq_rhs)
    value, gap2, iters2, y = _core.lp_dual(c, A.ravel(), b, start, 1e-9)
    y = np.asarray(y)
    assert (c - A.T @ y >= 0).all()
    assert b @ y == pytest.approx(value, rel=1e-12, abs=1e-12)
    assert cap == -value - shift and iters == iters2
    # The model's maximum by linprog: max z subject to z <= level_j + g_j . p on the facets.
    G = grads.reshape(C, d)
    A_ub = np.hstack([-G, np.ones((C, 1))])
    b_ub = np.array(levels)
    if I:
        A_ub = np.vstack([A_ub, np.hstack([ineq.reshape(I, d), np.zeros((I, 1))])])
        b_ub = np.concatenate([b_ub, ineq_rhs])
    res = linprog(np.r_[np.zeros(d), -1.0], A_ub=A_ub, b_ub=b_ub,
                  A_eq=[np.r_[np.ones(d), 0.0]], b_eq=[1.0],
                  bounds=[(0, None)] * d + [(None, None)], method="highs")
    assert res.status == 0
    assert cap >= -res.fun - 1e-9
    assert cap == pytest.approx(-res.fun, abs=1e-6)


# ---- source rows of the polytope bound

GROUPS = [
    # q below every P(c): nothing is capped, so the programme carries no facet rows.
    pytest.param(2, 0.5, 1e-3, [(0, 1, None), (1, 2, None), (3, 1, None)], id="all-uncapped"),
    # Counts below the mean p_src*l stay uncapped; every other count keeps its own row.
    pytest.param(4, 0.1, 0.3, [(0, 1, None), (1, 2, 1), (3, 2, 2), (5, 2, 3), (7, 1, 4)],
                 id="own-rows"),
    # P(2) + P(3) = 3e-16 + 1e-24 <= 1e-15: both share one tail group over coordinates 3..5.
    pytest.param(3, 1e-8, 1.0, [(0, 1, None), (1, 2, 1), (3, 3, (2, 3))], id="tail-merge"),
    # A cap of 2e-15 at count l is above the merge mass and keeps its own group.
    pytest.param(2, math.sqrt(2e-15), 1.0, [(0, 1, None), (1, 2, 1), (3, 1, 2)], id="2e-15"),
]


@pytest.mark.parametrize(("l", "p", "q", "want"), GROUPS)
def test_source_groups(native, l, p, q, want):
    out = native([words("groups", l, p, q)])[0].split()
    got = [(int(out[k]), int(out[k + 1]), float(out[k + 2])) for k in range(0, len(out), 3)]
    assert [(s, n) for s, n, _ in got] == [(s, n) for s, n, _ in want]
    pmf = stats.binom.pmf(np.arange(l + 1), l, p)
    for (_, _, cap), (_, _, counts) in zip(got, want):
        if counts is None:
            assert cap == INF
        else:
            share = sum(pmf[c] for c in np.atleast_1d(counts)) / q
            assert cap == pytest.approx(share, rel=1e-12)
    if l == 2 and p < 1e-6:
        assert got[-1][2] > 1e-15


def test_polytope_reltol_width_refusal():
    bound, witness, *_ = _core.rrdps_polytope(10, 0.05, 0.2)
    width = bound - witness
    assert width > 0
    tol = width / 4
    with pytest.raises(ValueError) as err:
        _core.rrdps_polytope(10, 0.05, 0.2, tol)
    assert str(err.value) == (
        f"the bracket for l = 10, p_src = 0.05, q = 0.2 closed only to {num_text(width)} bits per "
        f"sifted bit, above reltol = {num_text(tol)} (witness {num_text(witness)}, bound "
        f"{num_text(bound)}). The bound is valid; pass a larger reltol to accept it")
