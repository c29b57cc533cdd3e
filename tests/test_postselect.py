"""postselect: arithmetic of the postselection lift (ps_dim, ps_squash, ps_tagged, ps_optical,
ps_cost, ps_cap, ps_secrecy, ps_epsilon, ps_budget, ps_thirds, ps_length, ps_width) and its
family gate (ps_family, ps_lift).

References are recomputed here with Python integers and mpmath (50 digits) from the papers'
formulas: g_{n,x} = C(n + x - 1, x - 1) (Christandl, König and Renner, Phys. Rev. Lett. 102,
020504 (2009)); the reduction dimensions, the decomposition eps_PA + 2 eps_bar + 2 sqrt(2 eps_AT)
and the acceptance-test half-width of Nahar et al., PRX Quantum 5, 040315 (2024).
"""

import math
import re

import mpmath
import pytest

from helpers import INF, NAN, raises
from ombrel import _core


X_TEXT = "x must be a reduction dimension in [2, 1048576], got {}: at x = 1, g = 1 makes the lift a no-op"
BLOCK_TEXT = "n must be a whole number of signals in [1, 1e15], got {}"


@pytest.fixture(autouse=True)
def _mp_digits():
    # 50 digits for the references, without changing mpmath's precision for other modules.
    with mpmath.workdps(50):
        yield


def ref_cost(n, x):
    return mpmath.log(mpmath.binomial(mpmath.mpf(n) + x - 1, x - 1), 2)


# ---- validation ------------------------------------------------------------------------------

BAD = [
    pytest.param("ps_dim", (1, 1), X_TEXT.format(1), id="dim-one"),
    pytest.param("ps_dim", (0, 2), "d_a must be a dimension in [1, 1024], got 0", id="dim-da-zero"),
    pytest.param("ps_dim", (1025, 0), "d_a must be a dimension in [1, 1024], got 1025",
                 id="dim-da-above"),
    pytest.param("ps_dim", (2, 1025), "d_b must be a dimension in [1, 1024], got 1025",
                 id="dim-db-above"),
    pytest.param("ps_dim", (1024, 2), X_TEXT.format(4194304), id="dim-x-above"),
    pytest.param("ps_squash", (0, 2000, 2000), "d_a must be a dimension in [1, 1024], got 0",
                 id="squash-da"),
    pytest.param("ps_squash", (2, 1025, 2000), "cutoff must be a count in [0, 1024], got 1025",
                 id="squash-cutoff"),
    pytest.param("ps_squash", (2, 1, 1025), "flags must be a count in [0, 1024], got 1025",
                 id="squash-flags"),
    # d_a^2 (flags + sum_{j=1}^{1025} j^2) = 1024^2 (1024 + 1025 * 1026 * 2051 / 6).
    pytest.param("ps_squash", (1024, 1024, 1024),
                 X_TEXT.format(1024 ** 2 * (1024 + 1025 * 1026 * 2051 // 6)), id="squash-x"),
    pytest.param("ps_tagged", (0, 2000, 0, 0), "n_int must be a dimension in [1, 1024], got 0",
                 id="tagged-nint"),
    pytest.param("ps_tagged", (1, 1025, 0, 0), "n_ph must be a count in [0, 1024], got 1025",
                 id="tagged-nph"),
    pytest.param("ps_tagged", (1, 0, 0, 0), "d_a must be a dimension in [1, 1024], got 0",
                 id="tagged-da"),
    pytest.param("ps_tagged", (1, 0, 1, 0), "d_b must be a dimension in [1, 1024], got 0",
                 id="tagged-db"),
    # Above 64 bits: printed in full.
    pytest.param("ps_tagged", (1024, 1024, 1024, 1024), X_TEXT.format(1024 ** 6 * 1026),
                 id="tagged-128-bit"),
    pytest.param("ps_optical", (0, 2000, 0, 2000, 2000),
                 "n_int must be a dimension in [1, 1024], got 0", id="optical-nint"),
    pytest.param("ps_optical", (1, 1025, 0, 2000, 2000),
                 "n_ph must be a count in [0, 1024], got 1025", id="optical-nph"),
    pytest.param("ps_optical", (1, 0, 0, 2000, 2000),
                 "d_a must be a dimension in [1, 1024], got 0", id="optical-da"),
    # The squasher's own dimension fails before the product with n_int^2 (n_ph + 2) is formed.
    pytest.param("ps_optical", (1, 0, 1024, 1, 0), X_TEXT.format(1024 ** 2 * 5),
                 id="optical-squash-first"),
    pytest.param("ps_optical", (1, 0, 1024, 0, 0), X_TEXT.format(1024 ** 2 * 2),
                 id="optical-product"),
    pytest.param("ps_optical", (1024, 1024, 2, 1, 8), X_TEXT.format(52 * 1024 ** 2 * 1026),
                 id="optical-product-large"),
    pytest.param("ps_cost", (2.5, 2), BLOCK_TEXT.format(2.5), id="cost-fraction"),
    pytest.param("ps_cost", (0.0, 1), BLOCK_TEXT.format(0), id="cost-zero"),
    pytest.param("ps_cost", (2e15, 1), BLOCK_TEXT.format(2000000000000000), id="cost-above"),
    pytest.param("ps_cost", (INF, 1), BLOCK_TEXT.format("inf"), id="cost-inf"),
    pytest.param("ps_cost", (NAN, 1), BLOCK_TEXT.format("NaN"), id="cost-nan"),
    pytest.param("ps_cost", (10.0, 1), X_TEXT.format(1), id="cost-x-one"),
    pytest.param("ps_cost", (10.0, 1048577), X_TEXT.format(1048577), id="cost-x-above"),
    pytest.param("ps_cost", (10.0, 2 ** 64 - 1), X_TEXT.format(2 ** 64 - 1), id="cost-x-max"),
    pytest.param("ps_cap", (0.5, 1), BLOCK_TEXT.format(0.5), id="cap-n"),
    pytest.param("ps_cap", (10.0, 0), X_TEXT.format(0), id="cap-x"),
    pytest.param("ps_secrecy", (0.0, 2.0, 2.0), "eps_pa must be in (0, 1), got 0",
                 id="secrecy-pa"),
    pytest.param("ps_secrecy", (0.1, 1.0, 2.0), "eps_bar must be in (0, 1), got 1",
                 id="secrecy-bar"),
    pytest.param("ps_secrecy", (0.1, 0.1, NAN), "eps_at must be in (0, 1), got NaN",
                 id="secrecy-at"),
    pytest.param("ps_secrecy", (0.5, 0.2, 0.01),
                 "the IID secrecy parameter eps_PA + 2 eps_bar + 2 sqrt(2 eps_AT) composed to "
                 f"{(0.5 + 0.4) + 2 * math.sqrt(0.02)!r}, not below 1; the sqrt term alone is "
                 f"{2 * math.sqrt(0.02)!r} at eps_at = 0.01", id="secrecy-sum"),
    pytest.param("ps_epsilon", (1.0, 0.5, 1), "eps_iid must be in (0, 1), got 1",
                 id="epsilon-eps"),
    pytest.param("ps_epsilon", (0.5, 0.5, 1), BLOCK_TEXT.format(0.5), id="epsilon-n"),
    pytest.param("ps_epsilon", (1e-10, 1e9, 2340),
                 "the lift of eps_iid = 1e-10 at n = 1e9, x = 2340 does not land below 1: log2 g "
                 "= 47120.124, so log2 eps_iid <= -47120.124 is needed, which f64 holds no "
                 "positive number for below 2^-1074; the requirement is not representable -- "
                 "read it off ps_budget, which returns log2", id="epsilon-optical"),
    # g_{1,2} = 2, so eps_iid = 1/2 lifts to exactly 1.
    pytest.param("ps_epsilon", (0.5, 1.0, 2),
                 "the lift of eps_iid = 5e-1 at n = 1e0, x = 2 does not land below 1: log2 g "
                 "= 1.000, so log2 eps_iid <= -1.000 is needed, which f64 holds no positive "
                 "number for below 2^-1074; the requirement is not representable -- read it off "
                 "ps_budget, which returns log2", id="epsilon-exactly-one"),
    pytest.param("ps_budget", (0.0, 0.5, 1), "eps_target must be in (0, 1), got 0",
                 id="budget-eps"),
    pytest.param("ps_budget", (0.5, 1e16, 1), BLOCK_TEXT.format(10000000000000000),
                 id="budget-n"),
    pytest.param("ps_thirds", (0.0,), "budget must be a finite negative log2 of a probability, "
                 "got 0", id="thirds-zero"),
    pytest.param("ps_thirds", (-0.0,), "budget must be a finite negative log2 of a probability, "
                 "got -0", id="thirds-minus-zero"),
    pytest.param("ps_thirds", (-INF,), "budget must be a finite negative log2 of a probability, "
                 "got -inf", id="thirds-inf"),
    pytest.param("ps_length", (-1.0, 0.5, 1), "l must be >= 0, got -1", id="length-l"),
    pytest.param("ps_length", (1.0, 0.5, 1), BLOCK_TEXT.format(0.5), id="length-n"),
    pytest.param("ps_length", (1e300, 10.0, 2),
                 f"the shortened length 1{'0' * 300} is not below the input length 1{'0' * 300}: "
                 "the lift SPENDS key", id="length-guard"),
    # ps_width checks m (named n), then eps, then outcomes.
    pytest.param("ps_width", (0.5, 0.0, 0.0), BLOCK_TEXT.format(0.5), id="width-m"),
    pytest.param("ps_width", (10.0, 0.0, 0.0),
                 "eps must be a finite negative log2 of a probability, got 0", id="width-eps-first"),
    pytest.param("ps_width", (10.0, 0.5, -1.0),
                 "outcomes must be at least one POVM element, got 0.5", id="width-outcomes"),
    pytest.param("ps_width", (10.0, INF, -1.0),
                 "outcomes must be at least one POVM element, got inf", id="width-outcomes-inf"),
]


@pytest.mark.parametrize(("name", "args", "message"), BAD)
def test_rejects(name, args, message):
    with raises(ValueError, message):
        getattr(_core, name)(*args)


CONVERSION = [
    pytest.param("ps_cost", (10.0, -1), OverflowError, id="x-negative"),
    pytest.param("ps_cost", (10.0, 2 ** 64), OverflowError, id="x-65-bit"),
    pytest.param("ps_dim", (2 ** 32, 1), OverflowError, id="u32-above"),
    pytest.param("ps_cost", (10.0, 2.0), TypeError, id="x-float"),
    pytest.param("ps_thirds", ("x",), TypeError, id="budget-str"),
]


@pytest.mark.parametrize(("name", "args", "exc"), CONVERSION)
def test_conversion(name, args, exc):
    with pytest.raises(exc):
        getattr(_core, name)(*args)


# ---- reduction dimensions --------------------------------------------------------------------

DIMS = [
    pytest.param(_core.ps_dim, (2, 2), 16, id="dim-qubits"),
    pytest.param(_core.ps_dim, (1, 2), 4, id="dim-1-2"),
    pytest.param(_core.ps_dim, (32, 32), 1048576, id="dim-max"),
    pytest.param(_core.ps_squash, (2, 1, 8), 52, id="squash-reference"),
    pytest.param(_core.ps_squash, (1, 0, 1), 2, id="squash-smallest"),
    pytest.param(_core.ps_squash, (3, 4, 10), 9 * (10 + 1 + 4 + 9 + 16 + 25), id="squash-3-4-10"),
    pytest.param(_core.ps_tagged, (1, 0, 2, 2), 32, id="tagged-reference"),
    pytest.param(_core.ps_tagged, (3, 2, 2, 2), (3 * 4) ** 2 * 4, id="tagged-3-2"),
    pytest.param(_core.ps_optical, (1, 0, 2, 1, 8), 104, id="optical-reference"),
    pytest.param(_core.ps_optical, (3, 1, 2, 1, 8), 52 * 9 * 3, id="optical-3-1"),
]


@pytest.mark.parametrize(("fn", "args", "want"), DIMS)
def test_dimensions(fn, args, want):
    got = fn(*args)
    assert type(got) is int and got == want


def test_optical_is_squash_times_source():
    for n_int, n_ph, d_a, cutoff, flags in [(1, 0, 2, 1, 8), (2, 3, 2, 2, 5), (4, 1, 1, 3, 0)]:
        s = _core.ps_squash(d_a, cutoff, flags)
        assert _core.ps_optical(n_int, n_ph, d_a, cutoff, flags) == s * n_int ** 2 * (n_ph + 2)


# ---- costs -----------------------------------------------------------------------------------


def test_cost_smallest_is_exactly_one():
    # g_{1,2} = C(2, 1) = 2.
    assert _core.ps_cost(1.0, 2) == 1.0


@pytest.mark.parametrize(("n", "x"), [(1.0, 3), (10.0, 16), (1e6, 16), (1e9, 52), (1e15, 16),
                                      (1e4, 2340), (3.0, 1048576)])
def test_cost_against_binomial(n, x):
    want = float(ref_cost(n, x))
    # x - 1 logarithms, each rounded: relative error a few times x * 2^-53.
    assert _core.ps_cost(n, x) == pytest.approx(want, rel=max(1e-13, x * 1e-15))


def test_cost_optical_figure():
    # At x = 2340 and n = 1e9, log2 g is about 47120 bits.
    assert _core.ps_cost(1e9, 2340) == pytest.approx(47120.12383, abs=1e-4)


@pytest.mark.parametrize(("n", "x"), [(1.0, 2), (1.0, 3), (10.0, 16), (1e6, 16), (1e9, 52),
                                      (1e15, 104), (7.0, 1048576)])
def test_cap_against_formula_and_above_cost(n, x):
    h = mpmath.mpf(x - 1)
    want = float(h * mpmath.log(mpmath.e * (n + h) / h, 2))
    assert _core.ps_cap(n, x) == pytest.approx(want, rel=1e-13)
    assert _core.ps_cap(n, x) >= _core.ps_cost(n, x)


def test_cost_grows_with_n_and_x():
    ns = [1.0, 10.0, 1e3, 1e6, 1e9, 1e12, 1e15]
    for x in (2, 16, 52, 104):
        costs = [_core.ps_cost(n, x) for n in ns]
        assert all(b > a for a, b in zip(costs, costs[1:]))
    xs = [2, 16, 52, 104, 2340]
    costs = [_core.ps_cost(1e6, x) for x in xs]
    assert all(b > a for a, b in zip(costs, costs[1:]))


# ---- secrecy parameters ----------------------------------------------------------------------


@pytest.mark.parametrize(("pa", "bar", "at"), [(0.4, 0.2, 1e-4), (1e-10, 1e-10, 1e-20),
                                               (5e-324, 5e-324, 5e-324)])
def test_secrecy(pa, bar, at):
    want = mpmath.mpf(pa) + 2 * mpmath.mpf(bar) + 2 * mpmath.sqrt(2 * mpmath.mpf(at))
    assert _core.ps_secrecy(pa, bar, at) == pytest.approx(float(want), rel=1e-15)


def test_secrecy_reference_figure():
    assert _core.ps_secrecy(0.4, 0.2, 1e-4) == pytest.approx(0.83, abs=0.005)


def test_thirds_reference():
    assert _core.ps_thirds(-30.0) == (-31.584962500721154, -32.584962500721154, -66.16992500144231)


@pytest.mark.parametrize("budget", [-1e-3, -1.0, -30.0, -200.0])
def test_thirds_recompose(budget):
    # Each of eps_PA, 2 eps_bar and 2 sqrt(2 eps_AT) is 2^L / 3.
    a, b, c = (mpmath.mpf(2) ** v for v in _core.ps_thirds(budget))
    total = mpmath.mpf(2) ** budget
    for part in (a, 2 * b, 2 * mpmath.sqrt(2 * c)):
        assert float(part / (total / 3)) == pytest.approx(1.0, rel=1e-14)


@pytest.mark.parametrize(("eps", "n", "x"), [(1e-200, 1e6, 16), (1e-300, 1e4, 52),
                                             (0.01, 1.0, 2), (1e-30, 5.0, 3)])
def test_epsilon_is_g_times_eps(eps, n, x):
    want = mpmath.binomial(mpmath.mpf(n) + x - 1, x - 1) * mpmath.mpf(eps)
    got = _core.ps_epsilon(eps, n, x)
    assert eps < got < 1
    # exp2 of a sum near -700 carries an absolute error of a few ulp in the exponent.
    assert got == pytest.approx(float(want), rel=1e-12)


@pytest.mark.parametrize(("target", "n", "x"), [(1e-10, 1e6, 16), (0.5, 1.0, 2),
                                                (1e-10, 1e9, 2340)])
def test_budget(target, n, x):
    got = _core.ps_budget(target, n, x)
    assert got < math.log2(target)
    assert got == pytest.approx(float(mpmath.log(target, 2) - ref_cost(n, x)), rel=1e-12)


def test_budget_lifts_back_to_target():
    # An IID parameter at the budget lifts to the target.
    b = _core.ps_budget(1e-10, 1e6, 16)
    assert _core.ps_epsilon(2.0 ** b, 1e6, 16) == pytest.approx(1e-10, rel=1e-12)


# ---- length and width ------------------------------------------------------------------------

LENGTHS = [
    pytest.param(1e6, 1e6, 16, id="qubit"),
    pytest.param(0.0, 1.0, 2, id="zero"),
    pytest.param(100.0, 1e9, 52, id="negative"),
    pytest.param(1e12, 1e12, 104, id="long"),
]


@pytest.mark.parametrize(("l", "n", "x"), LENGTHS)
def test_length(l, n, x):
    got = _core.ps_length(l, n, x)
    assert got == l - 2 * _core.ps_cost(n, x)
    assert got == pytest.approx(float(l - 2 * ref_cost(n, x)), rel=1e-12, abs=1e-9)


def test_length_raw_negative():
    assert _core.ps_length(0.0, 1.0, 2) == -2.0


@pytest.mark.parametrize(("m", "outcomes", "eps"), [(1.0, 1.0, -1.0), (1e6, 4.0, -30.0),
                                                    (1e15, 1e6, -1000.0), (7.0, 2.5, -1e-300)])
def test_width(m, outcomes, eps):
    e = mpmath.mpf(2) ** eps if eps > -1e4 else None
    want = mpmath.sqrt(mpmath.log(2 * mpmath.mpf(outcomes) / e) / (2 * mpmath.mpf(m)))
    assert _core.ps_width(m, outcomes, eps) == pytest.approx(float(want), rel=1e-14)


def test_width_shrinks_with_m():
    ws = [_core.ps_width(m, 4.0, -30.0) for m in (1.0, 1e3, 1e6, 1e9)]
    assert all(b < a for a, b in zip(ws, ws[1:]))
    # sqrt(1/m) scaling.
    assert ws[1] / ws[2] == pytest.approx(math.sqrt(1e3), rel=1e-12)


# ---- family gate -----------------------------------------------------------------------------

PREFIX = {
    "bb84": "bb84: C2 fails twice and C4 once. A phase-randomised weak-coherent source and a "
            "threshold receiver are both infinite-dimensional, and neither",
    "sixstate": "sixstate: C2 holds only on the branch with nothing to lift.",
    "sarg": "sarg: C4 fails, and no longer vacuously -- `sarg_length` implements",
    "mdi": "mdi: C4 fails. `mdi_length` implements",
    "cow": "cow: C4 fails vacuously on the three-sequence protocol -- `cow_rate` takes its phase "
           "error as a supplied upper bound, so there is no acceptance test with an eps_AT. The "
           "FOUR-sequence variant is a different family: `sdp_length` ships",
    "dps": "dps: C4 fails, and no longer vacuously -- `dps_finite` implements",
    "gaussian": "gaussian/cv: C2 fails outright. `cv_finite`, the one collective-only finite-key "
                "path here --",
    "dmcs": "dmcs: C4 fails -- `dm_secure` is asymptotic. C2 fails in the way that matters: the "
            "photon-number cutoff `nc` is a working assumption in",
}
SUFFIX = {
    "dmcs": " own words, not a squashing map, so nc + 1 is not a certified d_B, and passing it to "
            "ps_dim would understate g -- the one misuse here that is insecure rather than wrong",
    "bbm92": " rules out",
    "mdi": "\"a rigorous security proof against general attacks in the finite-key regime\"",
}
WHOLE = {
    "b92": "b92: C4 fails vacuously -- `b92_finite` refuses per variant, so there is no finite-key "
           "length to shorten",
    "rrdps": "rrdps: C2 fails. A weak-coherent train read on threshold detectors, neither side "
             "finite-dimensional as shipped; the exchangeable unit is the PACKET, which C1 "
             "accommodates, but no source map or squasher here bounds its dimension",
    "pairing": "pairing: C1 fails, the only family here that fails on permutation invariance "
               "rather than dimension: rounds pair AFTER the announcement within a maximal "
               "interval, so a random permutation does not commute with the map, and pairs are "
               "not fixed in advance for C1 to hold per pair",
    "cvmdi": "cvmdi: C2 fails -- continuous-variable modes at both senders and a Bell detector "
             "that is not a threshold measurement. C4 fails too: `cvmdi_rate` is asymptotic",
}
BBM92_START = ("bbm92/e91: C4 fails vacuously -- `om.PairLink` is asymptotic and ships no key "
               "length. C2 is not established: coincidence counting on threshold detectors leaves "
               "d_B = 2 an encoding, not a certified single-round dimension. Lifting the IID "
               "assumption is no step toward the device-independent claim")
SHARED = [("gaussian", "cv"), ("bbm92", "e91")]
REFUSED = sorted(set(PREFIX) | set(WHOLE) | {a for pair in SHARED for a in pair})


def refusal(name):
    with pytest.raises(NotImplementedError) as info:
        _core.ps_family(name)
    return str(info.value)


@pytest.mark.parametrize(("name", "x"), [("qubit", 16), ("three-state", 52)])
def test_family_accepts(name, x):
    got = _core.ps_family(name)
    assert type(got) is int and got == x


def test_family_matches_dimensions():
    assert _core.ps_family("qubit") == _core.ps_dim(2, 2)
    assert _core.ps_family("three-state") == _core.ps_squash(2, 1, 8)


@pytest.mark.parametrize("name", sorted(PREFIX))
def test_family_refusal_prefix(name):
    assert refusal(name).startswith(PREFIX[name])


@pytest.mark.parametrize("name", sorted(SUFFIX))
def test_family_refusal_pieces(name):
    assert SUFFIX[name] in refusal(name)
    if name != "mdi":
        assert refusal(name).endswith(SUFFIX[name])


@pytest.mark.parametrize("name", sorted(WHOLE))
def test_family_refusal_whole(name):
    assert refusal(name) == WHOLE[name]


def test_family_bbm92_text():
    text = refusal("bbm92")
    assert text.startswith(BBM92_START) and "`ekert`" in text


@pytest.mark.parametrize(("a", "b"), SHARED)
def test_family_shared_texts(a, b):
    assert refusal(a) == refusal(b)
    assert refusal(a).startswith(f"{a}/{b}: ")


def test_family_refusals_are_distinct():
    texts = {refusal(n) for n in REFUSED}
    assert len(texts) == len(REFUSED) - len(SHARED)


UNKNOWN = [
    pytest.param("squeezed", '"squeezed"', id="squeezed"),
    pytest.param("Qubit", '"Qubit"', id="capital"),
    pytest.param("THREE-STATE", '"THREE-STATE"', id="upper"),
    pytest.param("", '""', id="empty"),
    pytest.param('q"\t', '"q\\"\\t"', id="escaped"),
]


@pytest.mark.parametrize(("name", "quoted"), UNKNOWN)
def test_family_unknown(name, quoted):
    with pytest.raises(ValueError) as info:
        _core.ps_family(name)
    text = str(info.value)
    assert text.startswith(f"unknown family {quoted}. \"qubit\" (")
    assert ") and \"three-state\" (" in text and "Sec. V.2" in text
    assert text.endswith(
        ") return a dimension and neither is a path here; every shipped family is refused by "
        "name: bb84, sixstate, sarg, b92, mdi, rrdps, pairing, bbm92, e91, cow, dps, gaussian, "
        "cv, dmcs, cvmdi")


# ---- the lift end to end ---------------------------------------------------------------------


@pytest.mark.parametrize("name", REFUSED)
def test_lift_gate_first(name):
    with pytest.raises(NotImplementedError) as info:
        _core.ps_lift(name, -1.0, 0.0, 2.0, NAN, 0.5)
    assert str(info.value) == refusal(name)


LIFT_BAD = [
    pytest.param(("qubit", -1.0, 0.0, 2.0, NAN, 0.5), "eps_pa must be in (0, 1), got 0",
                 id="secrecy-first"),
    pytest.param(("qubit", -1.0, 0.1, 0.1, 0.01, 0.5), BLOCK_TEXT.format(0.5), id="n"),
    # The lift that does not land below 1 is reported before the negative l.
    pytest.param(("three-state", -1.0, 0.1, 0.1, 0.01, 1e6),
                 "the lift of eps_iid = 5.82842712474619e-1 at n = 1e6, x = 52 does not land "
                 "below 1", id="land-before-l"),
    pytest.param(("qubit", -1.0, 1e-100, 1e-100, 1e-250, 1e3), "l must be >= 0, got -1",
                 id="l-last"),
]


@pytest.mark.parametrize(("args", "message"), LIFT_BAD)
def test_lift_rejects(args, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        _core.ps_lift(*args)


@pytest.mark.parametrize(("family", "x"), [("qubit", 16), ("three-state", 52)])
def test_lift_chain(family, x):
    # eps is about 3e-100 (2^-330); log2 g_{100,52} is about 135.
    l, pa, bar, at, n = 1e4, 1e-100, 1e-100, 1e-250, 100.0
    got = _core.ps_lift(family, l, pa, bar, at, n)
    assert type(got) is tuple and len(got) == 2 and all(type(v) is float for v in got)
    eps = _core.ps_secrecy(pa, bar, at)
    assert got == (_core.ps_length(l, n, x), _core.ps_epsilon(eps, n, x))
    assert got[0] == pytest.approx(float(l - 2 * ref_cost(n, x)), rel=1e-12)


def test_lift_returns_raw_negative_length():
    l_out, _ = _core.ps_lift("qubit", 10.0, 1e-100, 1e-100, 1e-250, 1e6)
    assert l_out < 0
