"""The symbol map (cpu_symbols, gpu_symbols, split_symbols) and its record SymStats: validation
order and messages, refusal of inputs whose sums would overflow, the record's surface, agreement
with an independent NumPy model of the map (tests/symmap_ref.py), identical bytes for one and for
all worker threads, statistical laws of the estimators, and the GPU against the CPU.
"""

import json
import math
import re
import subprocess
import sys

import pytest

import symmap_ref as ref
from helpers import INF, NAN
from number_text import plain
from thread_checks import narrow_fingerprints, one_cpu_fingerprints
from ombrel import _core


# A modest link: 4 SNU modulation over 3 dB, 0.02 SNU excess noise, a 60 % efficient receiver
# with 0.05 SNU electronic noise, 1 kHz lasers at 100 MBd, the pilot 10 dB above the modulation
# at a quarter of the symbol rate.
BASE = dict(n=4096, seed=1, va=4.0, t=0.5, xi=0.02, eta=0.6, vel=0.05, lw_alice=1e3, lw_lo=1e3,
            symbol_rate=1e8, pilot_db=10.0, pilot_frac=0.25)
ARGS = tuple(BASE)
FLOATS = ("t_hat", "t_chan", "sigma2", "xi", "pilot_snr", "walk_ms", "fused_ms")
STATS = ("t_hat", "t_chan", "sigma2", "xi", "pilot_snr")
GETTERS = ("t_hat", "t_chan", "sigma2", "xi", "pilot_snr", "n_used", "groups", "walk_ms",
           "fused_ms", "host_ms")


def cpu(**over):
    return _core.cpu_symbols(**{**BASE, **over})


def fingerprint(out):
    """Every field but the wall-clock time, floats as exact hex."""
    fields = {name: float(getattr(out, name)).hex() for name in FLOATS}
    fields["n_used"] = out.n_used
    fields["groups"] = out.groups
    return fields


# ---- validation: first failure in argument order wins ------------------------------------------
TOO_FEW = "n must cover at least two blocks of 256 symbols"
TOO_MANY = "n must stay below 2^32: the kernel indexes symbols with a u32"
PILOT = "pilot_db and pilot_frac must be finite"

REJECT = [
    pytest.param(dict(va=-1.0), "va must be >= 0, got -1", id="va-negative"),
    pytest.param(dict(va=NAN), "va must be >= 0, got NaN", id="va-nan"),
    pytest.param(dict(va=INF), "va must be >= 0, got inf", id="va-inf"),
    pytest.param(dict(va=-1.0, pilot_db=NAN), "va must be >= 0, got -1", id="va-before-pilot"),
    pytest.param(dict(va=-1.0, n=0), "va must be >= 0, got -1", id="va-before-n"),
    pytest.param(dict(t=0.0), "t must be in (0, 1], got 0", id="t-zero"),
    pytest.param(dict(t=1.5), "t must be in (0, 1], got 1.5", id="t-above-one"),
    pytest.param(dict(t=NAN), "t must be in (0, 1], got NaN", id="t-nan"),
    pytest.param(dict(t=0.0, xi=-1.0), "t must be in (0, 1], got 0", id="t-before-xi"),
    pytest.param(dict(xi=-0.1), "xi must be >= 0, got -0.1", id="xi-negative"),
    pytest.param(dict(xi=-0.1, eta=0.0), "xi must be >= 0, got -0.1", id="xi-before-eta"),
    pytest.param(dict(eta=0.0), "eta must be in (0, 1], got 0", id="eta-zero"),
    pytest.param(dict(eta=1.0000000000000002), "eta must be in (0, 1], got 1.0000000000000002",
                 id="eta-above-one"),
    pytest.param(dict(eta=0.0, vel=-1.0), "eta must be in (0, 1], got 0", id="eta-before-vel"),
    pytest.param(dict(vel=-1e-9), "vel must be >= 0, got -0.000000001", id="vel-negative"),
    pytest.param(dict(vel=-1.0, lw_alice=-1.0), "vel must be >= 0, got -1", id="vel-before-lw"),
    pytest.param(dict(lw_alice=-1.0), "lw_alice must be >= 0, got -1", id="lw-alice-negative"),
    pytest.param(dict(lw_alice=-1.0, lw_lo=-1.0), "lw_alice must be >= 0, got -1",
                 id="lw-alice-before-lw-lo"),
    pytest.param(dict(lw_lo=INF), "lw_lo must be >= 0, got inf", id="lw-lo-inf"),
    pytest.param(dict(lw_lo=-1.0, symbol_rate=0.0), "lw_lo must be >= 0, got -1",
                 id="lw-lo-before-rate"),
    pytest.param(dict(symbol_rate=0.0), "symbol_rate must be > 0, got 0", id="rate-zero"),
    pytest.param(dict(symbol_rate=-0.0), "symbol_rate must be > 0, got -0", id="rate-neg-zero"),
    pytest.param(dict(symbol_rate=INF), "symbol_rate must be > 0, got inf", id="rate-inf"),
    pytest.param(dict(symbol_rate=0.0, pilot_db=INF), "symbol_rate must be > 0, got 0",
                 id="rate-before-pilot"),
    pytest.param(dict(pilot_db=INF), PILOT, id="pilot-db-inf"),
    pytest.param(dict(pilot_db=-INF), PILOT, id="pilot-db-neg-inf"),
    pytest.param(dict(pilot_frac=NAN), PILOT, id="pilot-frac-nan"),
    pytest.param(dict(pilot_frac=NAN, n=0), PILOT, id="pilot-before-n"),
    pytest.param(dict(n=511), TOO_FEW, id="n-511"),
    pytest.param(dict(n=0), TOO_FEW, id="n-zero"),
    pytest.param(dict(n=2**32), TOO_MANY, id="n-2-32"),
    pytest.param(dict(n=2**64 - 1), TOO_MANY, id="n-max"),
]


@pytest.mark.parametrize(("over", "message"), REJECT)
def test_rejects_in_argument_order(over, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        cpu(**over)


# ---- inputs that pass the range checks but whose sums would overflow ---------------------------
# Regression: left to run, these turned the sums into infinities or NaN, and the finish reported
# pilot_snr = 0 (for an infinitely strong pilot) or xi = 0 beside t_hat = NaN. They are refused
# before any work, naming the quantity that overflows.
OVERFLOW = [
    pytest.param(dict(pilot_db=3100.0),
                 "pilot power overflows for pilot_db = 3100 and va = 4: the pilot sums over blocks "
                 "of 256 symbols would not be finite; lower pilot_db", id="pilot-db-3100"),
    pytest.param(dict(va=1e305, n=512),
                 f"symbol statistics overflow for va = {plain(1e305)}, xi = 0.02 and vel = 0.05: "
                 "their sums over 512 symbols would not be finite", id="va-huge"),
    pytest.param(dict(xi=1e308),
                 f"symbol statistics overflow for va = 4, xi = {plain(1e308)} and vel = 0.05: "
                 "their sums over 4096 symbols would not be finite", id="xi-huge"),
    pytest.param(dict(vel=1.7e308),
                 f"symbol statistics overflow for va = 4, xi = 0.02 and vel = {plain(1.7e308)}: "
                 "their sums over 4096 symbols would not be finite", id="vel-huge"),
    pytest.param(dict(lw_alice=1e308, symbol_rate=1e-300),
                 "laser phase step sqrt(lw_alice*2*pi/symbol_rate) overflows for lw_alice = "
                 f"{plain(1e308)} and symbol_rate = {plain(1e-300)}", id="lw-alice-step"),
    pytest.param(dict(lw_alice=0.0, lw_lo=0.0, symbol_rate=1e-320),
                 "laser phase step sqrt(lw_alice*2*pi/symbol_rate) overflows for lw_alice = 0 and "
                 f"symbol_rate = {plain(1e-320)}", id="symbol-period"),
    pytest.param(dict(lw_lo=1e308, symbol_rate=1e-300, lw_alice=0.0),
                 "laser phase step sqrt(lw_lo*2*pi/symbol_rate) overflows for lw_lo = "
                 f"{plain(1e308)} and symbol_rate = {plain(1e-300)}", id="lw-lo-step"),
    pytest.param(dict(pilot_frac=1e308),
                 f"pilot carrier phase k*pilot_frac overflows for pilot_frac = {plain(1e308)} over "
                 "4096 symbols", id="pilot-carrier"),
]


@pytest.mark.parametrize(("over", "message"), OVERFLOW)
def test_refuses_overflowing_inputs(over, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        cpu(**over)


def test_largest_accepted_modulation_runs_finite():
    # va = 1e300 over 512 symbols keeps every sum below the float range: it runs, and its slope
    # still estimates sqrt(eta*t/2), the noise being negligible beside the modulation.
    out = cpu(va=1e300, n=512)
    assert all(math.isfinite(getattr(out, name)) for name in STATS)
    assert out.t_hat == pytest.approx(math.sqrt(0.6 * 0.5 / 2), rel=1e-9)


CONVERSION = [
    pytest.param(dict(n=-1), OverflowError, "n", id="n-negative"),
    pytest.param(dict(n=2**64), OverflowError, "n", id="n-2-64"),
    pytest.param(dict(seed=-1), OverflowError, "seed", id="seed-negative"),
    pytest.param(dict(seed=2**64), OverflowError, "seed", id="seed-2-64"),
    pytest.param(dict(n=4096.0), TypeError, "n", id="n-float"),
    pytest.param(dict(va="4"), TypeError, "va", id="va-text"),
    pytest.param(dict(n=-1, va=-1.0), OverflowError, "n", id="conversion-before-validation"),
    pytest.param(dict(pilot_frac=None), TypeError, "pilot_frac", id="pilot-frac-none"),
]


@pytest.mark.parametrize(("over", "error", "name"), CONVERSION)
def test_conversion_failures_name_the_argument(over, error, name):
    with pytest.raises(error) as caught:
        cpu(**over)
    assert caught.value.__notes__ == [f"while processing '{name}'"]


# ---- accepted boundaries and the counts they give ----------------------------------------------
COUNTS = [
    pytest.param(dict(n=512), 512, 1, id="n-512"),
    pytest.param(dict(n=1000), 768, 1, id="n-1000"),
    pytest.param(dict(n=16 * 256), 4096, 1, id="sixteen-blocks"),
    pytest.param(dict(n=17 * 256), 4352, 2, id="seventeen-blocks"),
    pytest.param(dict(n=17 * 256 + 255), 4352, 2, id="seventeen-blocks-and-a-part"),
    pytest.param(dict(n=1 << 16), 1 << 16, 16, id="n-65536"),
    pytest.param(dict(t=1.0, eta=1.0), 4096, 1, id="t-eta-one"),
    pytest.param(dict(va=-0.0, xi=-0.0, lw_alice=-0.0, lw_lo=-0.0, vel=-0.0), 4096, 1,
                 id="negative-zeros"),
    pytest.param(dict(seed=2**64 - 1), 4096, 1, id="largest-seed"),
]


@pytest.mark.parametrize(("over", "n_used", "groups"), COUNTS)
def test_counts(over, n_used, groups):
    out = cpu(**over)
    assert (out.n_used, out.groups) == (n_used, groups)
    assert out.walk_ms == 0.0 and out.fused_ms == 0.0
    assert out.host_ms >= 0.0


# Pairs of argument sets that must give the same bytes.
SAME = [
    # k*1.25 and k*0.25 have the same fractional part exactly, as has k*(-0.75).
    pytest.param(dict(pilot_frac=1.25), dict(pilot_frac=0.25), id="pilot-frac-whole-turn"),
    pytest.param(dict(pilot_frac=-0.75), dict(pilot_frac=0.25), id="pilot-frac-negative"),
    # Without linewidths the phase stays 0 whatever the symbol rate.
    pytest.param(dict(lw_alice=0.0, lw_lo=0.0, symbol_rate=1.0),
                 dict(lw_alice=0.0, lw_lo=0.0, symbol_rate=1e12), id="no-walk-any-rate"),
    # Only whole blocks are used.
    pytest.param(dict(n=1000), dict(n=768), id="partial-block-dropped"),
    pytest.param(dict(va=-0.0, xi=-0.0, lw_alice=-0.0), dict(va=0.0, xi=0.0, lw_alice=0.0),
                 id="negative-zero-is-zero"),
]


@pytest.mark.parametrize(("a", "b"), SAME)
def test_same_bytes(a, b):
    assert fingerprint(cpu(**a)) == fingerprint(cpu(**b))


def test_no_walk_gives_the_fixed_phase_model():
    # Without linewidths every carry and every phase is exactly 0, so the map equals the model with
    # no rotation at all: the reference run with phase 0 gives the same sums.
    over = dict(lw_alice=0.0, lw_lo=0.0, n=2048)
    model = ref.run(**{**BASE, **over})
    assert all(c == 0.0 for c in model["carry"])
    assert all(w == 0.0 for w in model["walk_sums"])
    out = cpu(**over)
    for name in STATS:
        assert getattr(out, name) == pytest.approx(model[name], rel=1e-12, abs=0.0)


# ---- the record ---------------------------------------------------------------------------------
def test_record_surface():
    out = cpu()
    tp = type(out)
    assert tp.__name__ == "SymStats"
    assert tp is _core.SymStats
    assert tp.__doc__ == ("One run's estimator outputs and cost. Downstream of these stays f64 on "
                          "CPU.")
    public = sorted(name for name in dir(tp) if not name.startswith("_"))
    assert public == sorted(GETTERS)
    for name in GETTERS:
        with pytest.raises(AttributeError):
            setattr(out, name, 1.0)
    with pytest.raises(TypeError):
        tp()
    for name in GETTERS:
        expect = int if name in ("n_used", "groups") else float
        assert type(getattr(out, name)) is expect


def test_zero_modulation_ratios():
    # va = 0: S_aa = 0, so t_hat, t_chan and xi are 0 while sigma2 still measures the noise
    # 1 + vel + eta*t*xi/2 per quadrature (sd sigma^2/sqrt(n_used), checked to 6 sd); the pilot
    # has no power either, so the pilot bin reads noise like its neighbour.
    n = 1 << 16
    out = cpu(va=0.0, n=n)
    assert (out.t_hat, out.t_chan, out.xi) == (0.0, 0.0, 0.0)
    noise = 1 + 0.05 + 0.6 * 0.5 * 0.02 / 2
    assert abs(out.sigma2 - noise) < 6 * noise / math.sqrt(n)
    # (P - N)/N over 256 blocks of exponential bin powers: within 6 sd of 0, or clamped to 0.
    assert 0.0 <= out.pilot_snr < 6 * math.sqrt(2 / 256)


# ---- agreement with the NumPy model ------------------------------------------------------------
MODEL = [
    pytest.param(dict(), id="base"),
    pytest.param(dict(n=512, seed=7), id="two-blocks"),
    pytest.param(dict(n=17 * 256 + 100, seed=3), id="two-groups"),
    pytest.param(dict(lw_alice=0.0, lw_lo=0.0), id="no-walk"),
    pytest.param(dict(lw_alice=2e6, lw_lo=5e5, symbol_rate=1e7, seed=5), id="strong-walk"),
    pytest.param(dict(va=0.0), id="no-modulation"),
    pytest.param(dict(t=1.0, eta=1.0, xi=0.0, vel=0.0, seed=9), id="ideal"),
    pytest.param(dict(pilot_frac=-0.3, pilot_db=-20.0), id="weak-negative-pilot"),
    pytest.param(dict(pilot_frac=0.5 + 1e-4, seed=2**64 - 1), id="near-nyquist-pilot"),
    pytest.param(dict(t=1e-3, xi=0.5, vel=0.3, seed=11), id="long-noisy-link"),
]


@pytest.mark.parametrize("over", MODEL)
def test_agrees_with_numpy_model(over):
    args = {**BASE, **over}
    model = ref.run(**args)
    out = _core.cpu_symbols(**args)
    assert (out.n_used, out.groups) == (model["n_used"], model["groups"])
    for name in STATS:
        # Both add the same terms in the same order; only the math libraries' last bits may
        # differ, and t_hat and xi divide them.
        assert getattr(out, name) == pytest.approx(model[name], rel=1e-12, abs=1e-15), name


# ---- same bytes on one and on all threads -------------------------------------------------------
THREADS = [dict(n=1 << 16), dict(n=(1 << 16) + 17 * 256, seed=5, lw_alice=1e5),
           dict(n=37 * 256, pilot_frac=-0.1)]

def test_same_bytes_with_narrow_vector_bodies():
    # OMBREL_SIMD=sse2 keeps the narrow body of every kernel that has a wide one.
    cases = [{**BASE, **c} for c in THREADS]
    assert narrow_fingerprints("cpu_symbols", cases, fingerprint) == [
        fingerprint(_core.cpu_symbols(**c)) for c in cases]


def test_same_bytes_on_one_and_all_threads():
    cases = [{**BASE, **c} for c in THREADS]
    one_thread = one_cpu_fingerprints("cpu_symbols", cases, fingerprint)
    assert one_thread == [fingerprint(_core.cpu_symbols(**c)) for c in cases]


# ---- statistical laws ---------------------------------------------------------------------------
def expectations(a):
    """Expected values and standard deviations of the estimators for arguments a.

    The derotated quadratures are i = g*a + noise with g = sqrt(eta*t/2) and per-quadrature noise
    s2 = 1 + vel + eta*t*xi/2 (shot noise, electronic noise, channel excess noise through the
    gain). Over N symbols: sd(t_hat) = sqrt(s2/(2*N*va)); sigma2 averages 2N squared residuals,
    sd s2/sqrt(N); xi = (sigma2 - 1 - vel)/g^2. Without a phase walk the pilot bin holds the
    tone, (bl*A)^2 per block over a noise power 2*bl*sp2 that the adjacent bin measures, so
    pilot_snr estimates bl*A^2/(2*sp2), with relative sd about 1/sqrt(blocks).
    """
    n = a["n"] // 256 * 256
    nb = n // 256
    g = math.sqrt(a["eta"] * a["t"] / 2)
    s2 = 1 + a["vel"] + a["eta"] * a["t"] * a["xi"] / 2
    sd_t = math.sqrt(s2 / (2 * n * a["va"]))
    sd_s2 = s2 / math.sqrt(n)
    amp2 = a["t"] * (a["eta"] / 2) * 10 ** (a["pilot_db"] / 10) * a["va"]
    sp2 = (a["xi"] * a["t"] + 1) * (a["eta"] / 2) + (1 - a["eta"]) / 2 + 0.5 + a["vel"]
    snr = 256 * amp2 / (2 * sp2)
    return dict(
        t_hat=(g, sd_t),
        t_chan=(a["t"], 4 * g / a["eta"] * sd_t),
        sigma2=(s2, sd_s2),
        xi=(a["xi"], math.hypot(sd_s2 / g**2, 2 * a["xi"] * sd_t / g)),
        pilot_snr=(snr, snr * math.sqrt((1 + 4 * sp2 / (256 * amp2)) / nb)),
    )


LAWS = [
    # No impairments at all: a lossless channel, a perfect receiver, no excess noise.
    pytest.param(dict(t=1.0, eta=1.0, xi=0.0, vel=0.0, lw_alice=0.0, lw_lo=0.0), id="ideal"),
    pytest.param(dict(lw_alice=0.0, lw_lo=0.0), id="base-no-walk"),
    pytest.param(dict(t=0.1, xi=0.1, eta=0.9, vel=0.01, lw_alice=0.0, lw_lo=0.0, seed=4),
                 id="lossy"),
    pytest.param(dict(pilot_db=0.0, pilot_frac=0.1234, lw_alice=0.0, lw_lo=0.0, seed=8),
                 id="weak-pilot"),
]


@pytest.mark.parametrize("over", LAWS)
def test_estimators_are_unbiased(over):
    a = {**BASE, "n": 1 << 20, **over}
    out = _core.cpu_symbols(**a)
    for name, (mean, sd) in expectations(a).items():
        assert abs(getattr(out, name) - mean) < 5 * sd, (name, getattr(out, name), mean, sd)


def test_oracle_derotation_removes_the_phase_walk():
    # The receiver derotates by the true phase, so a strong walk (several rad per block) leaves
    # the channel estimates unbiased; only the pilot, whose tone smears into the adjacent bin,
    # notices it.
    a = {**BASE, "n": 1 << 20, "lw_alice": 1e6, "lw_lo": 1e6, "seed": 12}
    out = _core.cpu_symbols(**a)
    for name in ("t_hat", "t_chan", "sigma2", "xi"):
        mean, sd = expectations(a)[name]
        assert abs(getattr(out, name) - mean) < 5 * sd, name
    still = _core.cpu_symbols(**{**a, "lw_alice": 0.0, "lw_lo": 0.0})
    assert out.pilot_snr < 0.5 * still.pilot_snr


# ---- the GPU ------------------------------------------------------------------------------------
GPU_FUNCTIONS = ("gpu_symbols", "split_symbols")


def gpu_function(name):
    if not hasattr(_core, name):
        pytest.skip(f"{name} is not built into this module")
    return getattr(_core, name)


@pytest.mark.parametrize("name", GPU_FUNCTIONS)
def test_gpu_validates_before_the_gpu(name):
    fn = gpu_function(name)
    with pytest.raises(ValueError, match=f"^{re.escape('va must be >= 0, got -1')}$"):
        fn(**{**BASE, "va": -1.0})
    with pytest.raises(ValueError, match=f"^{re.escape(TOO_FEW)}$"):
        fn(**{**BASE, "n": 511})


@pytest.mark.parametrize("name", GPU_FUNCTIONS)
def test_gpu_without_adapter_raises(name):
    fn = gpu_function(name)
    if _core.gpu_ready():
        pytest.skip("a GPU compute path exists on this machine")
    reason = _core.gpu_probe()
    with pytest.raises(RuntimeError, match=f"^{re.escape('no gpu compute path: ' + reason)}$"):
        fn(**BASE)


# Without the WebGPU library (its package hidden before ombrel is imported) there is no adapter:
# validation still comes first, then both variants raise the context's failure text.
NO_GPU_CHILD = f"""
import json, sys
sys.modules["wgpu"] = None
from ombrel import _core
answers = [_core.gpu_ready(), _core.gpu_probe()]
for name in ("gpu_symbols", "split_symbols"):
    for over in ({{}}, {{"va": -1.0}}, {{"n": 511}}):
        try:
            getattr(_core, name)(**{{**{BASE!r}, **over}})
            answers.append(["returned"])
        except Exception as e:
            answers.append([type(e).__name__, str(e)])
print(json.dumps(answers))
"""


def test_gpu_functions_without_a_webgpu_library():
    gpu_function("gpu_symbols")
    child = subprocess.run([sys.executable, "-c", NO_GPU_CHILD], capture_output=True, text=True,
                           check=True)
    ready, reason, *answers = json.loads(child.stdout)
    assert ready is False
    assert reason.startswith("no webgpu adapter: ")
    assert answers == 2 * [
        ["RuntimeError", "no gpu compute path: " + reason],
        ["ValueError", "va must be >= 0, got -1"],
        ["ValueError", TOO_FEW],
    ]


def gpu_or_skip(name):
    fn = gpu_function(name)
    if not _core.gpu_ready():
        pytest.skip(f"no GPU compute path: {_core.gpu_probe()}")
    return fn


GPU_CASES = [
    pytest.param(dict(n=512), id="two-blocks"),
    pytest.param(dict(n=1 << 16, seed=3), id="one-workgroup"),
    pytest.param(dict(n=(1 << 18) + 1000, seed=5, pilot_frac=-0.3), id="several-workgroups"),
    pytest.param(dict(n=1 << 20, lw_alice=0.0, lw_lo=0.0, seed=6), id="no-walk"),
]


def assert_single_precision(got, want):
    """The GPU draws the same Threefry words but forms uniforms with 24 bits and computes each
    block in 32-bit floats; a block's sums of 256 terms keep about 256 * 6e-8 = 1.5e-5 relative
    at worst, and the host adds the records in 64-bit floats. sigma2 - 1 - vel loses digits by
    cancellation before xi divides it by t_hat^2, so xi is compared absolutely at the scale of
    sigma2/t_hat^2."""
    for name in ("t_hat", "t_chan", "sigma2", "pilot_snr"):
        assert getattr(got, name) == pytest.approx(getattr(want, name), rel=2e-5), name
    scale = want.sigma2 / want.t_hat**2
    assert abs(got.xi - want.xi) < 2e-5 * scale


@pytest.mark.parametrize("over", GPU_CASES)
@pytest.mark.parametrize("name", GPU_FUNCTIONS)
def test_gpu_agrees_with_cpu(name, over):
    fn = gpu_or_skip(name)
    args = {**BASE, **over}
    got, want = fn(**args), _core.cpu_symbols(**args)
    nb = args["n"] // 256
    assert got.n_used == want.n_used
    assert got.groups == -(-nb // 256)
    assert got.walk_ms >= 0.0 and got.fused_ms >= 0.0 and got.host_ms >= 0.0
    assert_single_precision(got, want)


# Regression: inputs within the 64-bit range whose 32-bit constants or sums overflow in the
# kernels came back as t_hat = NaN beside xi = 0 and pilot_snr = 0. The GPU refuses them, naming
# the inputs; cpu_symbols evaluates them.
F32_TAIL = "; cpu_symbols evaluates them in 64-bit floats"
F32 = [
    pytest.param(dict(xi=1e37),
                 f"symbol statistics overflow single precision for va = 4, xi = {plain(1e37)}, "
                 "vel = 0.05 and pilot_db = 10" + F32_TAIL, id="xi"),
    pytest.param(dict(va=1e36),
                 f"symbol statistics overflow single precision for va = {plain(1e36)}, xi = 0.02, "
                 "vel = 0.05 and pilot_db = 10" + F32_TAIL, id="va"),
    pytest.param(dict(pilot_db=400.0),
                 "symbol statistics overflow single precision for va = 4, xi = 0.02, vel = 0.05 "
                 "and pilot_db = 400" + F32_TAIL, id="pilot-db"),
    pytest.param(dict(lw_lo=1e80, symbol_rate=1.0),
                 f"laser phase steps overflow single precision for lw_alice = 1000, lw_lo = "
                 f"{plain(1e80)} and symbol_rate = 1" + F32_TAIL, id="walk"),
]


@pytest.mark.parametrize(("over", "message"), F32)
@pytest.mark.parametrize("name", GPU_FUNCTIONS)
def test_gpu_refuses_single_precision_overflow(name, over, message):
    fn = gpu_or_skip(name)
    args = {**BASE, **over}
    with pytest.raises(RuntimeError, match=f"^{re.escape('no gpu compute path: ' + message)}$"):
        fn(**args)
    out = _core.cpu_symbols(**args)
    assert all(math.isfinite(getattr(out, name)) for name in STATS)


def test_split_agrees_with_fused():
    fused = gpu_or_skip("gpu_symbols")
    split = gpu_or_skip("split_symbols")
    args = {**BASE, "n": 1 << 18, "seed": 21}
    assert_single_precision(split(**args), fused(**args))


def test_gpu_sets_are_reused_and_rebuilt():
    # Calls of decreasing, then increasing size, alternating the variants, all give the CPU's
    # statistics: a set built for more blocks serves fewer, and one built for fewer is rebuilt.
    fused = gpu_or_skip("gpu_symbols")
    split = gpu_or_skip("split_symbols")
    for nb in (1000, 100, 1025):
        args = {**BASE, "n": nb * 256, "seed": nb}
        want = _core.cpu_symbols(**args)
        assert_single_precision(fused(**args), want)
        assert_single_precision(split(**args), want)


# The device limits the context works with are the adapter's own; they are read here through the
# same WebGPU library, in a child process so that this one keeps a single instance.
LIMITS_CHILD = """
import json, wgpu
limits = wgpu.gpu.request_adapter_sync(power_preference="high-performance").limits
print(json.dumps([limits["max-compute-workgroups-per-dimension"],
                  limits["max-storage-buffer-binding-size"]]))
"""


@pytest.fixture(scope="module")
def limits():
    gpu_or_skip("gpu_symbols")
    child = subprocess.run([sys.executable, "-c", LIMITS_CHILD], capture_output=True, text=True)
    if child.returncode != 0:
        pytest.skip(f"the adapter's limits could not be read: {child.stderr.strip()[-200:]}")
    return tuple(json.loads(child.stdout.strip().splitlines()[-1]))


def limit_error(text):
    return pytest.raises(RuntimeError, match=f"^{re.escape('no gpu compute path: ' + text)}$")


@pytest.mark.parametrize("name", GPU_FUNCTIONS)
def test_second_pass_workgroup_limit(limits, name):
    # One block past 256 per workgroup times the limit: refused before the pool is locked, so the
    # split variant does not reach its binding-cap test.
    groups, _ = limits
    nb = 256 * groups + 1
    if nb * 256 >= 2**32:
        pytest.skip(f"a workgroup limit of {groups} is not reachable below 2^32 symbols")
    with limit_error(f"{groups + 1} workgroups exceeds the device limit of {groups}"):
        getattr(_core, name)(**{**BASE, "n": 256 * nb})


def test_largest_n_passes_validation(limits):
    # n = 2^32 - 1 (nb = 2^24 - 1) is accepted; running it on the CPU takes minutes, but on a
    # device limited to 65535 workgroups per dimension the GPU path refuses its 65536 workgroups
    # before any work, which shows that validation let it through.
    groups, _ = limits
    if groups >= 65536:
        pytest.skip(f"a workgroup limit of {groups} would run 2^32 symbols")
    with limit_error(f"65536 workgroups exceeds the device limit of {groups}"):
        _core.gpu_symbols(**{**BASE, "n": 2**32 - 1})


def test_first_pass_workgroup_limit(limits):
    # 64 blocks per first-pass workgroup: one block past 64 times the limit fails at the first
    # dispatch, after the set was built; the set then serves the next, smaller call.
    groups, storage = limits
    nb = 64 * groups + 1
    if nb * 256 >= 2**32 or 4 * (1 << (nb - 1).bit_length()) > storage:
        pytest.skip(f"a workgroup limit of {groups} is not reachable here")
    with limit_error(f"{groups + 1} workgroups exceeds the device limit of {groups}"):
        _core.gpu_symbols(**{**BASE, "n": 256 * nb})
    args = {**BASE, "n": 1 << 16}
    assert_single_precision(_core.gpu_symbols(**args), _core.cpu_symbols(**args))


def test_split_binding_cap(limits):
    # The phase array takes 1024 bytes per block of capacity, the capacity being a power of two:
    # the largest capacity within the cap is accepted, one block more doubles it past the cap.
    # The fused variant stores no phase and is unaffected.
    _, storage = limits
    fit = storage // 1024
    if fit & (fit - 1) or fit < 64 or 256 * (fit + 1) >= 2**32 or fit > 1 << 17:
        pytest.skip(f"a binding cap of {storage} bytes is not tested here")
    with limit_error(f"the split variant wants a {2 * storage}-byte phase array, past the "
                     f"{storage}-byte binding cap"):
        _core.split_symbols(**{**BASE, "n": 256 * (fit + 1)})
    for name, nb in (("split_symbols", fit), ("gpu_symbols", fit + 1)):
        args = {**BASE, "n": 256 * nb, "seed": nb}
        got = getattr(_core, name)(**args)
        assert got.groups == -(-nb // 256)
        assert_single_precision(got, _core.cpu_symbols(**args))


def test_pass_timings():
    # With timestamp queries both passes report their GPU time; without them both are 0.
    gpu_or_skip("gpu_symbols")
    out = _core.gpu_symbols(**{**BASE, "n": 1 << 18})
    if "no timestamp query" in _core.gpu_probe():
        assert (out.walk_ms, out.fused_ms) == (0.0, 0.0)
    else:
        assert out.walk_ms > 0.0 and out.fused_ms > 0.0
    assert out.host_ms >= out.walk_ms
