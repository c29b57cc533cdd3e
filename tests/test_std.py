"""std.cpp through the C++ probe: argument checks and their messages, the number formatters,
ln k!, the fixed-iteration bisection and the saturating conversions.

Doubles travel to and from the probe as the hex of their bit pattern, so every comparison here
is exact unless a tolerance says otherwise.
"""

import decimal
import math
import re
import struct

import mpmath
import numpy as np
import pytest
from scipy import optimize, special, stats

from helpers import INF, NAN, UNDER_ASAN
from number_text import plain



def bits(x):
    return struct.pack(">d", x).hex()


def double(h):
    return struct.unpack(">d", bytes.fromhex(h))[0]


def text(s):
    """A text for the probe, as the hex of its bytes (a str in UTF-8); "-" for an empty one."""
    return (s if isinstance(s, bytes) else s.encode()).hex() if s else "-"


# ---- oracles for the formatters ------------------------------------------------------------------
# plain (tests/number_text.py) for "{}"; the others below. repr() gives the shortest digits that
# read back (David Gay's algorithm), Decimal places them.


def shortest_exp(x):
    """'{:e}': shortest mantissa, exponent without '+' or leading zeros."""
    if math.isnan(x) or math.isinf(x):
        return plain(x)
    sign, digits, exponent = decimal.Decimal(repr(x)).as_tuple()
    digits = list(digits)
    if not any(digits):
        return ("-" if sign else "") + "0e0"
    while digits[-1] == 0:
        digits.pop()
        exponent += 1
    while digits[0] == 0:
        digits.pop(0)
    mantissa = str(digits[0])
    if len(digits) > 1:
        mantissa += "." + "".join(map(str, digits[1:]))
    return ("-" if sign else "") + mantissa + "e" + str(exponent + len(digits) - 1)


def exp_fixed(x, decimals):
    if math.isnan(x) or math.isinf(x):
        return plain(x)
    mantissa, exponent = f"{x:.{decimals}e}".split("e")
    return f"{mantissa}e{int(exponent)}"


def fixed(x, decimals):
    if math.isnan(x) or math.isinf(x):
        return plain(x)
    return f"{x:.{decimals}f}"


def random_doubles(seed, n_bits, n_ranges):
    """Random bit patterns (every exponent, subnormals, NaNs, infinities) plus values in the
    ranges messages usually meet."""
    rng = np.random.default_rng(seed)
    patterns = rng.integers(0, 2**64, size=n_bits, dtype=np.uint64, endpoint=False)
    out = patterns.view(np.float64).tolist()
    k = n_ranges // 4
    sign = rng.choice([-1.0, 1.0], size=k)
    out += (sign * 10.0 ** rng.uniform(-30, 30, size=k)).tolist()
    out += rng.uniform(-1000, 1000, size=k).tolist()
    out += (rng.integers(-(10**9), 10**9, size=k) / 1000).tolist()
    out += rng.integers(-(2**62), 2**62, size=k).astype(np.float64).tolist()
    return out


EXTREMES = [
    1e23, 1e300, -5e-324, 5e-324, 1.7976931348623157e308, -1.7976931348623157e308, 0.1 + 0.2,
    2.2250738585072014e-308, 2.225073858507201e-308, 1e21, 1e22, 9007199254740993.0,
    0.0, -0.0, INF, -INF, NAN,
]

# ---- fmt_num -------------------------------------------------------------------------------------

PLAIN = [
    pytest.param(0.5, "0.5", id="half"),
    pytest.param(2.0, "2", id="integral"),
    pytest.param(1e-7, "0.0000001", id="small"),
    pytest.param(1e21, "1000000000000000000000", id="1e21"),
    pytest.param(1e23, "100000000000000000000000", id="1e23"),
    pytest.param(1e300, "1" + "0" * 300, id="1e300"),
    pytest.param(1.7976931348623157e308, "17976931348623157" + "0" * 292, id="max"),
    pytest.param(-5e-324, "-0." + "0" * 323 + "5", id="neg-subnormal"),
    pytest.param(0.1 + 0.2, "0.30000000000000004", id="sum"),
    pytest.param(-0.0, "-0", id="neg-zero"),
    pytest.param(0.0, "0", id="zero"),
    pytest.param(NAN, "NaN", id="nan"),
    pytest.param(double("fff8000000000000"), "NaN", id="neg-nan"),
    pytest.param(double("7ff0000000000001"), "NaN", id="signalling-nan"),
    pytest.param(INF, "inf", id="inf"),
    pytest.param(-INF, "-inf", id="neg-inf"),
    pytest.param(0.95, "0.95", id="0.95"),
    pytest.param(123456.789, "123456.789", id="mixed"),
]


@pytest.mark.parametrize(("x", "expected"), PLAIN)
def test_fmt_num_known(probe, x, expected):
    assert probe.one(f"fmt {bits(x)}") == expected


def test_fmt_num_agrees_with_decimal(probe):
    xs = random_doubles(11, 10000, 10000) + EXTREMES
    got = probe([f"fmt {bits(x)}" for x in xs])
    bad = [(repr(x), g, plain(x)) for x, g in zip(xs, got) if g != plain(x)]
    assert not bad, bad[:5]


def test_fmt_num_reads_back(probe):
    # The printed digits are a round trip: float() of the text gives the same bits.
    xs = [x for x in random_doubles(12, 3000, 1000) if math.isfinite(x)]
    got = probe([f"fmt {bits(x)}" for x in xs])
    assert [bits(float(g)) for g in got] == [bits(x) for x in xs]
    assert not any("e" in g for g in got)


# ---- fmt_exp, fmt_exp_fixed, fmt_fixed -----------------------------------------------------------

EXP = [
    pytest.param(1e-15, "1e-15", id="1e-15"),
    pytest.param(2.5e-3, "2.5e-3", id="2.5e-3"),
    pytest.param(100000.0, "1e5", id="1e5"),
    pytest.param(0.0, "0e0", id="zero"),
    pytest.param(-0.0, "-0e0", id="neg-zero"),
    pytest.param(1.0, "1e0", id="one"),
    pytest.param(-123.456, "-1.23456e2", id="negative"),
    pytest.param(5e-324, "5e-324", id="subnormal"),
    pytest.param(1e300, "1e300", id="1e300"),
    pytest.param(NAN, "NaN", id="nan"),
    pytest.param(INF, "inf", id="inf"),
    pytest.param(-INF, "-inf", id="neg-inf"),
]


@pytest.mark.parametrize(("x", "expected"), EXP)
def test_fmt_exp_known(probe, x, expected):
    assert probe.one(f"fmte {bits(x)}") == expected


def test_fmt_exp_agrees_with_decimal(probe):
    xs = random_doubles(21, 4000, 4000) + EXTREMES
    got = probe([f"fmte {bits(x)}" for x in xs])
    bad = [(repr(x), g, shortest_exp(x)) for x, g in zip(xs, got) if g != shortest_exp(x)]
    assert not bad, bad[:5]


EXP_FIXED = [
    pytest.param(2e-9, 3, "2.000e-9", id="2e-9"),
    pytest.param(1.0, 3, "1.000e0", id="one"),
    pytest.param(0.00123456, 3, "1.235e-3", id="rounds-up"),
    pytest.param(-0.1, 3, "-1.000e-1", id="negative"),
    pytest.param(123456.0, 6, "1.234560e5", id="six"),
    pytest.param(-0.0, 3, "-0.000e0", id="neg-zero"),
    pytest.param(9.9996, 3, "1.000e1", id="carry"),
    pytest.param(NAN, 3, "NaN", id="nan"),
    pytest.param(-INF, 3, "-inf", id="neg-inf"),
]


@pytest.mark.parametrize(("x", "decimals", "expected"), EXP_FIXED)
def test_fmt_exp_fixed_known(probe, x, decimals, expected):
    assert probe.one(f"fmtex {bits(x)} {decimals}") == expected


FIXED = [
    pytest.param(1.5, 9, "1.500000000", id="nine"),
    pytest.param(1.0, 3, "1.000", id="three"),
    pytest.param(-0.0, 3, "-0.000", id="neg-zero"),
    pytest.param(-0.0001, 3, "-0.000", id="rounds-to-neg-zero"),
    pytest.param(1.0005, 3, "1.000", id="binary-below-half"),  # 1.0005 is 1.000499999... in binary
    pytest.param(0.125, 2, "0.12", id="tie-to-even-down"),
    pytest.param(0.375, 2, "0.38", id="tie-to-even-up"),
    pytest.param(2.5, 0, "2", id="tie-no-decimals"),
    pytest.param(1e22, 3, "10000000000000000000000.000", id="large"),
    pytest.param(NAN, 3, "NaN", id="nan"),
    pytest.param(INF, 9, "inf", id="inf"),
]


@pytest.mark.parametrize(("x", "decimals", "expected"), FIXED)
def test_fmt_fixed_known(probe, x, decimals, expected):
    assert probe.one(f"fmtf {bits(x)} {decimals}") == expected


# Exact binary ties at the rounding digit are resolved to even, as printf and Python do.
TIES = [0.125, 0.375, 0.625, 2.5, 3.5, -0.5, 1.0625, 1.125, 1.375]


@pytest.mark.parametrize(
    ("command", "oracle"), [("fmtex", exp_fixed), ("fmtf", fixed)], ids=["exp_fixed", "fixed"]
)
def test_fixed_precision_agrees_with_python(probe, command, oracle):
    xs = random_doubles(31, 1500, 1500) + EXTREMES + TIES
    decimals = (0, 1, 2, 3, 6, 9, 17)
    cases = [(x, decimals[i % len(decimals)]) for i, x in enumerate(xs)]
    cases += [(x, d) for x in TIES for d in (0, 1, 2, 3)]
    got = probe([f"{command} {bits(x)} {d}" for x, d in cases])
    bad = [(repr(x), d, g, oracle(x, d)) for (x, d), g in zip(cases, got) if g != oracle(x, d)]
    assert not bad, bad[:5]


# ---- texts, integers, templates ------------------------------------------------------------------

QUOTED = [
    pytest.param("f32", '"f32"', id="plain"),
    pytest.param("", '""', id="empty"),
    pytest.param('a"b', '"a\\"b"', id="quote"),
    pytest.param("a\\b", '"a\\\\b"', id="backslash"),
    pytest.param("a\nb\rc\td", '"a\\nb\\rc\\td"', id="whitespace-controls"),
    pytest.param("\x00", '"\\0"', id="nul"),
    pytest.param("\x1b[0m", '"\\u{1b}[0m"', id="escape"),
    pytest.param("\x01\x7f", '"\\u{1}\\u{7f}"', id="control-and-del"),
    pytest.param("it's", '"it\'s"', id="single-quote-kept"),
    pytest.param("gaußian é", '"gaußian é"', id="utf8-kept"),
    pytest.param("\U0001f600 \ud7ff \ue000 \U0010ffff", '"\U0001f600 \ud7ff \ue000 \U0010ffff"',
                 id="utf8-edges-kept"),
    # Bytes outside a well-formed UTF-8 sequence print as \xNN: the quoted text is UTF-8 whatever
    # it holds (an environment variable's value made the import raise UnicodeDecodeError).
    pytest.param(b"\xff", '"\\xff"', id="invalid-byte"),
    pytest.param(b"avx2\xc3", '"avx2\\xc3"', id="truncated-at-end"),
    pytest.param(b"\xe2\x82A", '"\\xe2\\x82A"', id="truncated-inside"),
    pytest.param(b"\x80\xbf", '"\\x80\\xbf"', id="lone-continuations"),
    pytest.param(b"\xc0\xaf\xe0\x80\xaf", '"\\xc0\\xaf\\xe0\\x80\\xaf"', id="overlong"),
    pytest.param(b"\xed\xa0\x80", '"\\xed\\xa0\\x80"', id="surrogate"),
    pytest.param(b"\xf4\x90\x80\x80", '"\\xf4\\x90\\x80\\x80"', id="above-u10ffff"),
    pytest.param(b"\xf5\xfe", '"\\xf5\\xfe"', id="never-leads"),
    pytest.param(b"\xc3\"", '"\\xc3\\""', id="truncated-before-quote"),
]


@pytest.mark.parametrize(("s", "expected"), QUOTED)
def test_fmt_quoted(probe, s, expected):
    assert probe.one(f"quote {text(s)}") == expected


def test_fmt_quoted_escapes_what_python_cannot_decode(probe):
    # Python's UTF-8 decoder with backslashreplace is the oracle for which bytes are not UTF-8
    # (Unicode's maximal subparts, each byte escaped alone), on texts drawn from the printable ASCII
    # letters and the bytes of multibyte sequences, valid or not.
    rng = np.random.default_rng(41)
    alphabet = np.array([*b"az09 ", *range(0x80, 0x100)], dtype=np.uint8)
    texts = [bytes(rng.choice(alphabet, size=rng.integers(1, 12))) for _ in range(3000)]
    got = probe([f"quote {text(t)}" for t in texts])
    expected = ['"' + t.decode("utf-8", "backslashreplace") + '"' for t in texts]
    bad = [(t, g, e) for t, g, e in zip(texts, got, expected) if g != e]
    assert not bad, bad[:5]


INTEGERS = [
    pytest.param("fmtint -9223372036854775808", "-9223372036854775808", id="int-min"),
    pytest.param("fmtint 0", "0", id="int-zero"),
    pytest.param("fmtuint 18446744073709551615", "18446744073709551615", id="uint-max"),
    pytest.param("fmtlist", "[]", id="list-empty"),
    pytest.param("fmtlist 2 1", "[2, 1]", id="list-two"),
    pytest.param("fmtlist -3", "[-3]", id="list-one"),
]


@pytest.mark.parametrize(("command", "expected"), INTEGERS)
def test_fmt_integers(probe, command, expected):
    assert probe.one(command) == expected


FILL = [
    pytest.param("{} must be > 0, got {}", ["mu", "0.5"], "mu must be > 0, got 0.5", id="in-turn"),
    pytest.param("{0} of {1}, then {0} again", ["a", "b"], "a of b, then a again", id="positional"),
    pytest.param("set {q, p, n, d}: {}", ["x"], "set {q, p, n, d}: x", id="braces-kept"),
    pytest.param("no placeholders", ["unused"], "no placeholders", id="no-placeholders"),
    pytest.param("{} {}", ["only"], "Fatal: ", id="missing-argument"),
]


@pytest.mark.parametrize(("template", "args", "expected"), FILL)
def test_fill(probe, template, args, expected):
    got = probe.one(" ".join(["fill", text(template)] + [text(a) for a in args]))
    if expected.startswith("Fatal: "):
        assert got.startswith("Fatal: ")
    else:
        assert got == expected


FATAL_LOCATIONS = [
    pytest.param(f"fatal {text('an index out of range')}", "an index out of range",
                 "tests/cpp/probe.cpp", id="probe"),
    pytest.param(f"lnfact {2**64 - 1}", f"ln_fact: a table of {2**64 - 1} + 1 entries does not "
                 "fit in memory", "src/std.cpp", id="std"),
]


@pytest.mark.parametrize(("line", "message", "where"), FATAL_LOCATIONS)
def test_fatal_reports_location(probe, line, message, where):
    # The location is relative to the source root, not a path of the machine that built it.
    answers, err = probe.run([line])
    assert answers == [f"Fatal: {message}"]
    assert re.search(rf"^ombrel: fatal internal error: {re.escape(message)} "
                     rf"\({re.escape(where)}:\d+\)$", err, re.M), err


@pytest.mark.parametrize(("chunks", "bad"), [(1, 0), (64, 0), (64, 37), (5000, 4999)])
def test_fatal_inside_a_pool_task_reaches_the_caller(probe, chunks, bad):
    answers, err = probe.run([f"pool_fatal {chunks} {bad}", "pool_sum 3"])
    assert answers[0] == f"Fatal: chunk {bad} of {chunks}"
    # The pool is still usable after the fault.
    assert answers[1].split()[0] == f"{struct.unpack('<Q', struct.pack('<d', 1 + 1 / 2 + 1 / 3))[0]:016x}"


# ---- checks --------------------------------------------------------------------------------------

TEMPLATES = {
    "gate": "{} must be in [0, 1), got {}",
    "prob": "{} must be in [0, 1], got {}",
    "unit": "{} must be in (0, 1], got {}",
    "finite": "{} must be finite, got {}",
    "nonneg": "{} must be >= 0, got {}",
    "eps": "{} must be in (0, 1), got {}",
    "err": "{} must be in [0, 1/2], got {}",
    "fec": "{} must be >= 1, got {}: an error-correction inefficiency multiplying h2(e), 1 being "
    "the Shannon limit. The reconciliation efficiency beta in [0, 1] multiplying I_AB is its "
    "reciprocal",
    "pos": "{} must be > 0, got {}",
}

# The accepted sets, written as plain comparisons on Python floats (where -0.0 == 0.0 and every
# comparison with NaN is false).
ACCEPTS = {
    "gate": lambda x: math.isfinite(x) and 0 <= x < 1,
    "prob": lambda x: math.isfinite(x) and 0 <= x <= 1,
    "unit": lambda x: 0 < x <= 1,
    "finite": math.isfinite,
    "nonneg": lambda x: math.isfinite(x) and x >= 0,
    "eps": lambda x: 0 < x < 1,
    "err": lambda x: math.isfinite(x) and 0 <= x <= 0.5,
    "fec": lambda x: math.isfinite(x) and x >= 1,
    "pos": lambda x: math.isfinite(x) and x > 0,
}

SMALLEST_NORMAL = 2.2250738585072014e-308
BOUNDARY_VALUES = [
    -INF, -1.7976931348623157e308, -1.0, -0.5, -SMALLEST_NORMAL, -5e-324, -0.0, 0.0, 5e-324,
    math.nextafter(SMALLEST_NORMAL, 0), SMALLEST_NORMAL, 1e-300, 0.1,
    math.nextafter(0.5, 0), 0.5, math.nextafter(0.5, 1), 0.95, math.nextafter(1.0, 0), 1.0,
    math.nextafter(1.0, 2), 2.0, 1e300, 1.7976931348623157e308, INF, NAN,
    double("fff8000000000000"), double("7ff0000000000001"),
]


@pytest.mark.parametrize("which", list(TEMPLATES))
def test_check_accepts_exactly_its_set(probe, which):
    got = probe([f"check {which} arg {bits(x)}" for x in BOUNDARY_VALUES])
    name = "f_ec" if which == "fec" else "arg"
    expected = [
        "ok" if ACCEPTS[which](x) else "Invalid: " + TEMPLATES[which].format(name, plain(x))
        for x in BOUNDARY_VALUES
    ]
    assert dict(zip(map(bits, BOUNDARY_VALUES), got)) == dict(
        zip(map(bits, BOUNDARY_VALUES), expected)
    )


CHECK_EDGES = [
    pytest.param("prob", "p", -0.0, "ok", id="prob-neg-zero"),
    pytest.param("unit", "t", -0.0, "t must be in (0, 1], got -0", id="unit-neg-zero"),
    pytest.param("unit", "t", 0.0, "t must be in (0, 1], got 0", id="unit-zero"),
    pytest.param("unit", "t", 5e-324, "ok", id="unit-subnormal"),
    pytest.param("nonneg", "v", -0.0, "ok", id="nonneg-neg-zero"),
    pytest.param("nonneg", "v", -5e-324, "v must be >= 0, got -0." + "0" * 323 + "5",
                 id="nonneg-neg-subnormal"),
    pytest.param("nonneg", "v", INF, "v must be >= 0, got inf", id="nonneg-inf"),
    pytest.param("pos", "x", 5e-324, "ok", id="pos-subnormal"),
    pytest.param("pos", "x", 0.0, "x must be > 0, got 0", id="pos-zero"),
    pytest.param("gate", "g", 1.0, "g must be in [0, 1), got 1", id="gate-one"),
    pytest.param("gate", "g", NAN, "g must be in [0, 1), got NaN", id="gate-nan"),
    pytest.param("eps", "eps", 1.0, "eps must be in (0, 1), got 1", id="eps-one"),
    pytest.param("err", "e", 0.5, "ok", id="err-half"),
    pytest.param("err", "e", math.nextafter(0.5, 1),
                 "e must be in [0, 1/2], got 0.5000000000000001", id="err-above-half"),
    pytest.param("fec", "ignored", 1.0, "ok", id="fec-one"),
    pytest.param("finite", "x", 1e300, "ok", id="finite-huge"),
    pytest.param("prob", "p", 1e300, "p must be in [0, 1], got 1" + "0" * 300,
                 id="huge-every-digit"),
]


@pytest.mark.parametrize(("which", "name", "x", "expected"), CHECK_EDGES)
def test_check_edge_cases(probe, which, name, x, expected):
    got = probe.one(f"check {which} {name} {bits(x)}")
    assert got == (expected if expected == "ok" else "Invalid: " + expected)


@pytest.mark.parametrize(("x", "shown"), [(0.95, "0.95"), (INF, "inf"), (NAN, "NaN")])
def test_check_fec_names_f_ec(probe, x, shown):
    got = probe.one(f"check fec ignored {bits(x)}")
    prefix = f"Invalid: f_ec must be >= 1, got {shown}: an error-correction inefficiency"
    assert got.startswith(prefix)


# A module's advice follows the shared template after ": "; the accepted set does not change.
REASON = "a probability of the reference experiment, 0.47 there"


@pytest.mark.parametrize("which", [w for w in TEMPLATES if w != "fec"])
def test_check_reason_follows_the_template(probe, which):
    got = probe([f"checkwhy {which} arg {bits(x)} {text(REASON)}" for x in BOUNDARY_VALUES])
    expected = [
        "ok" if ACCEPTS[which](x)
        else f"Invalid: {TEMPLATES[which].format('arg', plain(x))}: {REASON}"
        for x in BOUNDARY_VALUES
    ]
    assert dict(zip(map(bits, BOUNDARY_VALUES), got)) == dict(
        zip(map(bits, BOUNDARY_VALUES), expected)
    )


@pytest.mark.parametrize("which", [w for w in TEMPLATES if w != "fec"])
def test_check_empty_reason_adds_nothing(probe, which):
    # An empty reason is the plain check: no trailing ": ".
    plain_answer, empty_reason = probe([f"check {which} arg {bits(NAN)}",
                                        f"checkwhy {which} arg {bits(NAN)} -"])
    assert empty_reason == plain_answer == f"Invalid: {TEMPLATES[which].format('arg', 'NaN')}"


# ---- ln_fact -------------------------------------------------------------------------------------

LN_FACT = [
    pytest.param(0, [0.0], id="zero"),
    pytest.param(1, [0.0, 0.0], id="one"),
    # The last entry is one addition of the two logarithms.
    pytest.param(3, [0.0, 0.0, math.log(2), math.log(2) + math.log(3)], id="three"),
]


@pytest.mark.parametrize(("n", "expected"), LN_FACT)
def test_ln_fact_known(probe, n, expected):
    assert probe.one(f"lnfact {n}").split() == [bits(v) for v in expected]


def test_ln_fact_matches_lgamma(probe):
    table = [double(h) for h in probe.one("lnfact 1000").split()]
    assert len(table) == 1001
    want = np.array([math.lgamma(k + 1) for k in range(2, 1001)])
    # One rounding per addition over at most 1000 terms stays far below 1e-12.
    np.testing.assert_allclose(table[2:], want, rtol=1e-12, atol=0)


def test_ln_fact_prefix_is_independent_of_n(probe):
    short, long = probe(["lnfact 10", "lnfact 1000"])
    assert long.split()[:11] == short.split()


@pytest.mark.parametrize(
    "n",
    [
        pytest.param(2**64 - 1, id="wraps"),
        pytest.param(2**61, id="beyond-max-size"),
        pytest.param(2**59, id="no-memory", marks=pytest.mark.skipif(
            UNDER_ASAN, reason="AddressSanitizer aborts instead of throwing bad_alloc")),
    ],
)
def test_ln_fact_too_large_is_fatal(probe, n):
    # n + 1 wraps to 0 for the largest n: the table must be refused, never written past its end.
    assert probe.one(f"lnfact {n}").startswith("Fatal: ln_fact: a table of")


# ---- bisect --------------------------------------------------------------------------------------

CONSTANT_PREDICATE = [
    pytest.param(0.0, 200, id="zero-200"),
    pytest.param(0.3, 160, id="ordinary-160"),
    pytest.param(math.nextafter(1.0, 0), 200, id="just-below-one"),
    pytest.param(-5.0, 200, id="negative-low"),
    pytest.param(5e-324, 160, id="subnormal-low"),
    pytest.param(0.25, 1, id="one-step"),
]


@pytest.mark.parametrize(("low", "iterations"), CONSTANT_PREDICATE)
def test_bisect_always_true_returns_one(probe, low, iterations):
    result, calls = probe.one(f"bisect {bits(low)} {iterations} true").split()
    assert double(result) == 1.0
    assert int(calls) == iterations


COLLAPSING = [
    pytest.param(0.3, 160, id="ordinary-160"),
    pytest.param(math.nextafter(1.0, 0), 200, id="just-below-one"),
    pytest.param(-5.0, 200, id="negative-low"),
    pytest.param(0.9, 160, id="near-one-160"),
]


@pytest.mark.parametrize(("low", "iterations"), COLLAPSING)
def test_bisect_always_false_collapses_onto_low(probe, low, iterations):
    result, calls = probe.one(f"bisect {bits(low)} {iterations} false").split()
    assert double(result) in (low, math.nextafter(low, INF))
    # Every iteration runs even after the bracket has collapsed.
    assert int(calls) == iterations


@pytest.mark.parametrize("iterations", [1, 160, 200])
def test_bisect_always_false_from_zero_halves_exactly(probe, iterations):
    # From [0, 1] each step halves high exactly; 200 steps are far from reaching 0.
    result, calls = probe.one(f"bisect {bits(0.0)} {iterations} false").split()
    assert double(result) == 2.0**-iterations
    assert int(calls) == iterations


def test_bisect_zero_iterations_returns_one(probe):
    assert probe(["bisect 3fd0000000000000 0 false", "bisect 3fd0000000000000 0 true"]) == [
        f"{bits(1.0)} 0"
    ] * 2


def test_bisect_nan_low_runs_through(probe):
    # The bracket is not validated: a NaN low poisons the midpoints, nothing is refused.
    result, calls = probe.one(f"bisect {bits(NAN)} 200 false").split()
    assert math.isnan(double(result)) and int(calls) == 200


# bisect_bracket with the predicate "mid < t": t is a threshold the bracket closes on.
def bracket(low, high, iterations, t):
    return f"bracket {bits(low)} {bits(high)} {iterations} {bits(t)}"


CLOSING = [
    pytest.param(0.0, 1.0, 0.1, id="unit-interval"),
    pytest.param(0.0, 0.5, 0.31, id="half"),
    pytest.param(-3.0, 7.0, math.pi, id="wide"),
    pytest.param(0.2, 0.2 + 2**-40, 0.2 + 2**-41 + 2**-50, id="narrow"),
    pytest.param(0.0, 1e-300, 5e-324, id="down-to-subnormal"),
]


@pytest.mark.parametrize(("low", "high", "t"), CLOSING)
def test_bracket_closes_on_the_threshold(probe, low, high, t):
    # 1100 halvings exhaust any bracket of doubles: the ends become neighbours around t.
    lo, hi, mid, calls = probe.one(bracket(low, high, 1100, t)).split()
    lo, hi, mid = double(lo), double(hi), double(mid)
    assert lo < t <= hi
    assert hi == math.nextafter(lo, INF)
    assert mid in (lo, hi) and int(calls) == 1100


@pytest.mark.parametrize("iterations", [0, 1, 7, 52])
def test_bracket_halves_exactly(probe, iterations):
    # Up to 52 steps every midpoint of [0, 1] is a dyadic rational exact in a double: after k
    # steps towards t = 1/3 the bracket is [floor(2^k / 3), that + 1] / 2^k.
    lo, hi, mid, calls = probe.one(bracket(0.0, 1.0, iterations, 1 / 3)).split()
    k = 2**iterations
    low_num = k // 3
    assert (double(lo), double(hi)) == (low_num / k, (low_num + 1) / k)
    assert double(mid) == (2 * low_num + 1) / (2 * k)
    assert int(calls) == iterations


def test_bracket_agrees_with_bisect_on_the_unit_interval(probe):
    # bisect is the bracket of [low, 1] read at its upper end; a constant predicate pins both.
    for low, t, predicate in [(0.3, INF, "true"), (0.3, -INF, "false")]:
        lo, hi, _, _ = probe.one(bracket(low, 1.0, 160, t)).split()
        result, _ = probe.one(f"bisect {bits(low)} 160 {predicate}").split()
        assert result == hi


def test_bracket_nan_end_poisons_the_midpoints(probe):
    lo, hi, mid, calls = probe.one(bracket(0.0, NAN, 50, 0.5)).split()
    # mid < t is false for NaN, so high takes every midpoint and low never moves.
    assert double(lo) == 0.0 and math.isnan(double(hi)) and math.isnan(double(mid))
    assert int(calls) == 50


CEIL_DIV = [
    pytest.param(0, 1, id="zero"),
    pytest.param(1, 1, id="one"),
    pytest.param(7, 2, id="odd"),
    pytest.param(8, 2, id="even"),
    pytest.param(4095, 4096, id="below-chunk"),
    pytest.param(4097, 4096, id="above-chunk"),
    # a + b - 1 would wrap at the top of the range.
    pytest.param(2**64 - 1, 2, id="max-by-two"),
    pytest.param(2**64 - 1, 2**64 - 1, id="max-by-max"),
    pytest.param(2**64 - 2, 2**64 - 1, id="below-max-by-max"),
    pytest.param(2**64 - 1, 1, id="max-by-one"),
]


@pytest.mark.parametrize(("a", "b"), CEIL_DIV)
def test_ceil_div(probe, a, b):
    assert int(probe.one(f"ceildiv {a} {b}")) == -(-a // b)


def test_pi_constants(probe):
    pi, tau, half_pi, sqrt_tau = (double(h) for h in probe.one("constants").split())
    # pi is the double nearest pi (60-digit mpmath), and its power-of-two multiples are exact.
    mpmath = pytest.importorskip("mpmath")
    with mpmath.workdps(60):
        err = abs(mpmath.mpf(pi) - mpmath.pi)
        assert all(err < abs(mpmath.mpf(math.nextafter(pi, d)) - mpmath.pi) for d in (0, 4))
    assert (pi, tau, half_pi) == (math.pi, 2 * math.pi, math.pi / 2)
    # SQRT_TAU is the rounded square root of the double TAU (one ulp below the double nearest
    # sqrt(2 pi)), the value the click and readout densities have always divided by.
    assert sqrt_tau == math.sqrt(tau)


def chernoff(n, p, c, low):
    return f"bisect_chernoff {bits(n)} {bits(p)} {bits(c)} {bits(low)}"


def divergence(start, p, target):
    return f"bisect_divergence {bits(start)} {bits(p)} {bits(target)}"


WRAPPER_CONSTANT = [
    # c = inf beats every finite n * D: the predicate is always true.
    pytest.param(chernoff(100.0, 0.1, INF, 0.1), 1.0, id="chernoff-inf"),
    pytest.param(chernoff(100.0, 0.1, -INF, 0.1), 0.1, id="chernoff-neg-inf"),
    # NaN makes the comparison false, so high moves.
    pytest.param(chernoff(100.0, 0.1, NAN, 0.1), 0.1, id="chernoff-nan"),
    pytest.param(divergence(0.2, 0.2, INF), 1.0, id="divergence-inf"),
    pytest.param(divergence(0.2, 0.2, -INF), 0.2, id="divergence-neg-inf"),
    pytest.param(divergence(0.2, 0.2, NAN), 0.2, id="divergence-nan"),
]


@pytest.mark.parametrize(("command", "expected"), WRAPPER_CONSTANT)
def test_bisect_wrappers_constant_predicate(probe, command, expected):
    got = double(probe.one(command))
    if expected == 1.0:
        assert got == 1.0
    else:
        assert got in (expected, math.nextafter(expected, INF))


@pytest.mark.parametrize(
    ("command", "iterations"),
    [
        pytest.param(chernoff(100.0, 0.1, -INF, 0.0), 200, id="chernoff"),
        pytest.param(divergence(0.0, 0.2, -INF), 160, id="divergence"),
    ],
)
def test_bisect_wrappers_iteration_counts(probe, command, iterations):
    # A predicate that never holds halves [0, 1] exactly once per iteration.
    assert double(probe.one(command)) == 2.0**-iterations


EQUALITY = [
    # n = 0 makes n * D exactly 0 = c at every midpoint: equality is not "below", high moves.
    pytest.param(chernoff(0.0, 0.1, 0.0, 0.1), [0.1, math.nextafter(0.1, 1)], id="chernoff"),
    # From [1/2, 1] the first midpoint 3/4 gives D(0 || 3/4) = log2(4) = 2 exactly: high stops
    # there, and every later midpoint lies below 3/4 with D < 2.
    pytest.param(divergence(0.5, 0.0, 2.0), [0.75], id="divergence"),
]


@pytest.mark.parametrize(("command", "allowed"), EQUALITY)
def test_bisect_wrappers_equality_moves_high(probe, command, allowed):
    assert double(probe.one(command)) in allowed


def rel_entropy_bits(x, y):
    """D(x || y) in bits from SciPy's elementwise relative entropy."""
    return (special.rel_entr(x, y) + special.rel_entr(1 - x, 1 - y)) / math.log(2)


CHERNOFF = [
    pytest.param(100.0, 0.1, 1e-6, id="n100"),
    pytest.param(1000.0, 0.01, 1e-10, id="n1000-rare"),
    pytest.param(50.0, 0.5, 0.01, id="fair"),
    pytest.param(1e6, 0.3, 1e-9, id="large-n"),
]


@pytest.mark.parametrize(("n", "p", "eps"), CHERNOFF)
def test_bisect_chernoff_matches_brentq(probe, n, p, eps):
    c = math.log2(1 / eps)
    assert c <= n * math.log2(1 / p)  # the caller's guard: a root lies in [p, 1]
    root = optimize.brentq(lambda x: n * rel_entropy_bits(x, p) - c, p, 1 - 1e-15, xtol=1e-16,
                           rtol=4 * np.finfo(float).eps)
    got = double(probe.one(chernoff(n, p, c, p)))
    assert got == pytest.approx(root, abs=1e-12)
    assert got > p


DIVERGENCE = [
    pytest.param(0.2, 0.5, id="ordinary"),
    pytest.param(0.01, 0.05, id="small-p"),
    pytest.param(0.5, 1e-3, id="small-target"),
    pytest.param(0.9, 0.3, id="large-p"),
]


@pytest.mark.parametrize(("p", "target"), DIVERGENCE)
def test_bisect_divergence_matches_brentq(probe, p, target):
    root = optimize.brentq(lambda g: rel_entropy_bits(p, g) - target, p, 1 - 1e-15, xtol=1e-16,
                           rtol=4 * np.finfo(float).eps)
    got = double(probe.one(divergence(p, p, target)))
    assert got == pytest.approx(root, abs=1e-12)


@pytest.mark.parametrize("target", [1.0, 2.0, 10.0])
def test_bisect_divergence_closed_form_at_p_zero(probe, target):
    # D(0 || g) = -log2(1 - g), so the crossing is g = 1 - 2^-target.
    got = double(probe.one(divergence(0.0, 0.0, target)))
    assert got == pytest.approx(1 - 2.0**-target, abs=1e-15)


# ---- entropies -----------------------------------------------------------------------------------

def test_h2_matches_scipy(probe):
    xs = np.linspace(0, 1, 1001)[1:-1].tolist() + [1 - 2**-53]
    got = [double(h) for h in probe([f"h2 {bits(x)}" for x in xs])]
    want = [stats.entropy([x, 1 - x], base=2) for x in xs]
    np.testing.assert_allclose(got, want, rtol=1e-14, atol=1e-300)


def exact_h2(x):
    with mpmath.workdps(60):
        x = mpmath.mpf(x)
        return -x * mpmath.log(x, 2) - (1 - x) * mpmath.log1p(-x) / mpmath.log(2)


# Below x ~ 1e-3 the term -(1 - x) log2(1 - x), about x/ln 2, loses the bits of x that 1 - x
# cannot hold (all of them below 2^-53): h2 read low by up to 2.5 % (x = 1e-17), which lowers a
# leak or an eavesdropper's information. SciPy's entropy([x, 1 - x]) has the same loss, so the
# reference is mpmath. 5e-324 is the subnormal floor, where x log2 x itself carries one ulp.
SMALL_X = [5e-324, 1e-310, 1e-300, 1e-100, 1e-30, 1e-17, 2**-53, 1e-16, 1e-12, 1e-9, 1e-6, 1e-4,
           9.99e-4, 1e-3]


def test_h2_small_arguments_against_mpmath(probe):
    got = [double(h) for h in probe([f"h2 {bits(x)}" for x in SMALL_X])]
    for x, h in zip(SMALL_X, got):
        tol = 1e-3 if x < 1e-307 else 1e-14
        assert abs(h - exact_h2(x)) <= tol * exact_h2(x), x


@pytest.mark.parametrize("x", [0.0, -0.0, 1.0, -0.5, 1.5, -INF, INF], ids=str)
def test_h2_is_zero_at_and_beyond_the_ends(probe, x):
    assert probe.one(f"h2 {bits(x)}") == bits(0.0)


def test_h2_of_half_is_one(probe):
    assert probe.one(f"h2 {bits(0.5)}") == bits(1.0)


def test_rel_entropy_matches_scipy(probe):
    xs = (0.0, 1e-9, 0.1, 0.5, 0.77, 1 - 1e-9, 1.0)
    grid = [(x, y) for x in xs for y in (1e-6, 0.3, 0.5, 0.999)]
    got = [double(h) for h in probe([f"relent {bits(x)} {bits(y)}" for x, y in grid])]
    want = [rel_entropy_bits(x, y) for x, y in grid]
    np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-15)


# ---- conversions and sizes -----------------------------------------------------------------------

U64_MAX = 2**64 - 1
U32_MAX = 2**32 - 1
SATURATE = [
    pytest.param(NAN, 0, 0, id="nan"),
    pytest.param(-1.0, 0, 0, id="negative"),
    pytest.param(-INF, 0, 0, id="neg-inf"),
    pytest.param(-0.0, 0, 0, id="neg-zero"),
    pytest.param(0.75, 0, 0, id="truncates"),
    pytest.param(1.5, 1, 1, id="one-and-a-half"),
    pytest.param(4294967295.5, 4294967295, U32_MAX, id="u32-top"),
    pytest.param(4294967296.0, 4294967296, U32_MAX, id="u32-overflow"),
    pytest.param(18446744073709549568.0, 18446744073709549568, U32_MAX, id="largest-below-2^64"),
    pytest.param(18446744073709551616.0, U64_MAX, U32_MAX, id="2^64"),
    pytest.param(1e300, U64_MAX, U32_MAX, id="huge"),
    pytest.param(INF, U64_MAX, U32_MAX, id="inf"),
]


@pytest.mark.parametrize(("x", "u64", "u32"), SATURATE)
def test_saturating_conversions(probe, x, u64, u32):
    assert probe([f"sat64 {bits(x)}", f"sat32 {bits(x)}"]) == [str(u64), str(u32)]


I64_MAX = 2**63 - 1
I64_MIN = -(2**63)
# Truncation toward zero, as a cast does within the range; 2^63 is the first double past the top,
# -2^63 itself fits, and the next double below it does not.
SATURATE_I64 = [
    pytest.param(NAN, 0, id="nan"),
    pytest.param(-0.0, 0, id="neg-zero"),
    pytest.param(0.75, 0, id="truncates"),
    pytest.param(-0.75, 0, id="truncates-negative"),
    pytest.param(-1.5, -1, id="minus-one-and-a-half"),
    pytest.param(-4294967296.0, -(2**32), id="keeps-negatives"),
    pytest.param(float(2**63 - 1024), 2**63 - 1024, id="largest-below-2^63"),
    pytest.param(float(2**63), I64_MAX, id="2^63"),
    pytest.param(float(-(2**63)), I64_MIN, id="minus-2^63-fits"),
    pytest.param(float(-(2**63) - 2048), I64_MIN, id="below-minus-2^63"),
    pytest.param(1e300, I64_MAX, id="huge"),
    pytest.param(-1e300, I64_MIN, id="huge-negative"),
    pytest.param(INF, I64_MAX, id="inf"),
    pytest.param(-INF, I64_MIN, id="neg-inf"),
]


@pytest.mark.parametrize(("x", "expected"), SATURATE_I64)
def test_saturating_signed_conversion(probe, x, expected):
    assert probe.one(f"sat_i64 {bits(x)}") == str(expected)


TOO_LARGE = "does not fit in a buffer size"
MUL_SIZE = [
    pytest.param(0, U64_MAX, "0", id="zero"),
    pytest.param(2**32, 2**31, str(2**63), id="fits"),
    pytest.param(U64_MAX, 1, str(U64_MAX), id="max-times-one"),
    pytest.param(2**63, 2, f"Invalid: n is too large: {2**63} * 2 {TOO_LARGE}", id="overflow"),
    pytest.param(2**32, 2**32, f"Invalid: n is too large: {2**32} * {2**32} {TOO_LARGE}",
                 id="square"),
]


@pytest.mark.parametrize(("a", "b", "expected"), MUL_SIZE)
def test_mul_size(probe, a, b, expected):
    assert probe.one(f"mulsize {a} {b} n") == expected


# ---- memory limits -------------------------------------------------------------------------------
# check_memory counts a call's buffers against physical memory, the cgroup's limit, and the
# headroom RLIMIT_AS and RLIMIT_DATA leave; the readers behind it take the texts of
# /proc/self/cgroup, the cgroup's limit files and /proc/self/status (fixtures here, the real files
# in tests/test_sizes.py).
V2, V1 = "/sys/fs/cgroup", "/sys/fs/cgroup/memory"
CGROUP_FILES = [
    pytest.param("0::/user.slice/job-7.scope\n",
                 [f"{V2}/user.slice/job-7.scope/memory.max", f"{V2}/user.slice/memory.max",
                  f"{V2}/memory.max"], id="v2-nested"),
    # A container with its own cgroup namespace sees itself at the root.
    pytest.param("0::/\n", [f"{V2}/memory.max"], id="v2-root"),
    pytest.param("0::/a", [f"{V2}/a/memory.max", f"{V2}/memory.max"], id="no-final-newline"),
    # v1 beside an empty v2 line (the hybrid layout): both are read, the smallest binds.
    pytest.param("9:name=systemd:/\n8:pids:/\n4:memory:/api/b90e\n3:cpuset:/\n0::/\n",
                 [f"{V1}/api/b90e/memory.limit_in_bytes", f"{V1}/api/memory.limit_in_bytes",
                  f"{V1}/memory.limit_in_bytes", f"{V2}/memory.max"], id="v1-hybrid"),
    pytest.param("5:cpu,memory,pids:/slurm/job_3\n",
                 [f"{V1}/slurm/job_3/memory.limit_in_bytes", f"{V1}/slurm/memory.limit_in_bytes",
                  f"{V1}/memory.limit_in_bytes"], id="v1-joined-controllers"),
    pytest.param("4:memory.x:/a\n6:name=memory:/b\n2:cpuset:/c\n", [], id="v1-no-memory"),
    pytest.param("0::/../sibling/job\n", [f"{V2}/memory.max"], id="outside-namespace"),
    pytest.param("", [], id="empty"),
    pytest.param("garbage\n0:memory\n", [], id="malformed"),
]


@pytest.mark.parametrize(("proc", "files"), CGROUP_FILES)
def test_cgroup_limit_files(probe, proc, files):
    assert probe.one(f"cgfiles {text(proc)}").split() == files


CGROUP_VALUES = [
    pytest.param("4294967296\n", 2**32, id="v2-bytes"),
    pytest.param("max\n", 0, id="v2-unlimited"),
    pytest.param("9223372036854771712\n", 0, id="v1-unlimited"),
    pytest.param(f"{2**62 - 1}\n", 2**62 - 1, id="below-2^62"),
    pytest.param(f"{2**62}\n", 0, id="2^62"),
    pytest.param("536870912", 2**29, id="no-newline"),
    pytest.param("", 0, id="unreadable"),
    pytest.param("-1\n", 0, id="negative"),
    pytest.param("12ab\n", 0, id="trailing-text"),
    pytest.param(f"{2**64}\n", 0, id="beyond-64-bits"),
]


@pytest.mark.parametrize(("content", "value"), CGROUP_VALUES)
def test_cgroup_limit_value(probe, content, value):
    assert probe.one(f"cgvalue {text(content)}") == str(value)


STATUS = ("Name:\tpython3\nVmPeak:\t  901232 kB\nVmSizeMax:\t 1 kB\nVmSize:\t  876540 kB\n"
          "VmData:\t  123456 kB\nVmStk:\t     132 kB\nVmBad:\t 12 MB\n")
STATUS_FIELDS = [
    pytest.param("VmSize", 876540 * 1024, id="size"),
    pytest.param("VmData", 123456 * 1024, id="data"),
    pytest.param("VmSwap", 0, id="missing"),
    pytest.param("VmBad", 0, id="not-kB"),
    pytest.param("Vm", 0, id="prefix-only"),
]


@pytest.mark.parametrize(("field", "value"), STATUS_FIELDS)
def test_status_bytes(probe, field, value):
    assert probe.one(f"statusbytes {text(STATUS)} {field}") == str(value)


NEED = "Invalid: n = {n} blocks need {n} bytes, more than the "
PTRDIFF_MAX = 2**63 - 1
# (physical, cgroup, its file, RLIMIT_AS and VmSize, RLIMIT_DATA and VmData, n one-byte blocks,
# the answer); 0 is a limit not set.
MEMORY_CHECKS = [
    pytest.param(1000, 0, "-", 0, 0, 0, 0, 1000, "ok", id="physical-equal"),
    pytest.param(1000, 0, "-", 0, 0, 0, 0, 1001,
                 NEED.format(n=1001) + "1000 bytes of this machine's memory", id="physical"),
    pytest.param(1000, 600, "v2", 0, 0, 0, 0, 601,
                 NEED.format(n=601) + "600-byte limit of this process's memory cgroup (memory.max)",
                 id="cgroup-v2"),
    pytest.param(1000, 600, "v1", 0, 0, 0, 0, 601,
                 NEED.format(n=601) + "600-byte limit of this process's memory cgroup "
                 "(memory.limit_in_bytes)", id="cgroup-v1"),
    pytest.param(1000, 600, "v2", 0, 0, 0, 0, 600, "ok", id="cgroup-equal"),
    pytest.param(1000, 5000, "v2", 0, 0, 0, 0, 1001,
                 NEED.format(n=1001) + "1000 bytes of this machine's memory", id="cgroup-above"),
    pytest.param(1000, 1000, "v2", 0, 0, 0, 0, 1001,
                 NEED.format(n=1001) + "1000 bytes of this machine's memory", id="tie-physical"),
    # The address-space limit counts what is mapped already: 4096 - 1000 leaves 3096.
    pytest.param(10**6, 0, "-", 4096, 1000, 0, 0, 3096, "ok", id="as-headroom"),
    pytest.param(10**6, 0, "-", 4096, 1000, 0, 0, 3097,
                 NEED.format(n=3097) + "3096 bytes left under the "
                 "4096-byte address-space limit (RLIMIT_AS)",
                 id="as"),
    pytest.param(10**6, 0, "-", 4096, 5000, 0, 0, 1,
                 NEED.format(n=1) + "0 bytes left under the "
                 "4096-byte address-space limit (RLIMIT_AS)",
                 id="as-exceeded-already"),
    # A limit above physical memory that leaves less than it binds all the same.
    pytest.param(10**6, 0, "-", 2 * 10**6, 1500000, 0, 0, 500001,
                 NEED.format(n=500001) + "500000 bytes left under the "
                 "2000000-byte address-space limit (RLIMIT_AS)",
                 id="as-above-physical"),
    pytest.param(10**6, 0, "-", 0, 0, 8192, 4096, 4097,
                 NEED.format(n=4097) + "4096 bytes left under the "
                 "8192-byte data-segment limit (RLIMIT_DATA)",
                 id="data"),
    pytest.param(10**6, 0, "-", 0, 0, 8192, 4096, 4096, "ok", id="data-headroom"),
    # Every limit set: the smallest of 700, 9000 - 8500 and 8192 - 4096 binds, then of 700,
    # 9000 - 8000 and 8192 - 7600.
    pytest.param(10**6, 700, "v2", 9000, 8500, 8192, 4096, 501,
                 NEED.format(n=501) + "500 bytes left under the "
                 "9000-byte address-space limit (RLIMIT_AS)",
                 id="as-smallest"),
    pytest.param(10**6, 700, "v2", 9000, 8000, 8192, 7600, 593,
                 NEED.format(n=593) + "592 bytes left under the "
                 "8192-byte data-segment limit (RLIMIT_DATA)",
                 id="data-smallest"),
    pytest.param(10**6, 700, "v2", 9000, 8000, 8192, 7000, 701,
                 NEED.format(n=701) + "700-byte limit of this process's memory cgroup (memory.max)",
                 id="cgroup-smallest"),
    pytest.param(0, 0, "-", 0, 0, 0, 0, PTRDIFF_MAX, "ok", id="nothing-known"),
    pytest.param(0, 0, "-", 0, 0, 0, 0, PTRDIFF_MAX + 1,
                 NEED.format(n=PTRDIFF_MAX + 1) + f"{PTRDIFF_MAX} bytes a buffer can have",
                 id="nothing-known-beyond"),
]


@pytest.mark.parametrize(("physical", "cgroup", "kind", "as_limit", "as_used", "data_limit",
                          "data_used", "n", "expected"), MEMORY_CHECKS)
def test_check_memory_names_the_limit_that_binds(probe, physical, cgroup, kind, as_limit, as_used,
                                                 data_limit, data_used, n, expected):
    line = f"memcheck {physical} {cgroup} {kind} {as_limit} {as_used} {data_limit} {data_used} {n}"
    assert probe.one(line) == expected
