"""Sizes the process cannot hold: every call whose buffers follow from its arguments adds them up
before it allocates anything, and refuses with a ValueError naming the argument, its value, the
bytes and the limit that binds -- this machine's physical memory, the cgroup's memory limit, or
the headroom RLIMIT_AS and RLIMIT_DATA leave -- instead of filling the memory until the system
ends the interpreter, or working for seconds before an allocation fails. And what a call adds
up is what it maps: a call that passes its check completes.

Each call runs in a child process whose address space is capped (helpers.run_limited, or a
setrlimit in the child): a call that allocates after all fails there with the fatal error
(bad_alloc) instead of taking the machine's memory. The sizes follow this machine's memory, so
that every row needs more than it has whatever the machine.
"""

import json
import math
import os
import re
import subprocess
import sys

import pytest

from helpers import UNDER_ASAN, run_limited

MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")

SYMBOLS = "1, 4.0, 0.5, 0.01, 0.6, 0.01, 0.0, 0.0, 0.0, 1e8, 10.0, 0.25, 256"
TLO = "1, 4.0, 0.5, 0.01, 0.6, 0.01, 1e3, 1e-9, 1e8"
CLICKS = "7, 0.2, 0.5, 0.6, 1e-4, 0.97, 1, {lw}, 1e9, 0.0, 0.0, 0, {record}"
GRID = "np.linspace(0.0, 1.0, {n}), np.linspace(0.0, 2.0, {n})"
STATE = "_core.FockState.coherent(1.0, 0.0, 4)"


def isqrt_above(x):
    return math.isqrt(x) + 1


def block_floor(n, block):
    return n // block * block


# (call with {n}, n for this machine's memory, the argument's name, its value, what it counts,
# the bytes of the call's largest buffers). The bytes reported must be at least that model's and
# at most twice it (plus 16 MiB of smaller tables); each model is the sum of buffers the call
# cannot do without: the call's output and the per-item arrays its algorithm keeps.
CASES = [
    pytest.param("_core.cpu_words(1, 2, 0, {n}, 0)", MEMORY // 16 + 1, "n", lambda n: n, "blocks",
                 lambda n: 16 * n, id="cpu_words"),
    # The fatal error "n blocks cannot be represented as a buffer" before: a size the caller chose.
    pytest.param("_core.cpu_words(1, 2, 0, {n}, 0)", 2**62, "n", lambda n: n, "blocks",
                 lambda n: 16 * n, id="cpu_words-2^62"),
    # 2^20 modes: the covariance alone is 32 TiB; "out of memory", the fatal error, before.
    pytest.param("_core.GaussianState.vacuum({n})", max(2**20, isqrt_above(MEMORY // 32)), "n",
                 lambda n: n, "modes", lambda n: 8 * (4 * n * n + 2 * n), id="vacuum"),
    pytest.param("_core.GaussianState.epr(0.5).homodyne(0, 0.0, {n}, 1)", MEMORY // 8 + 1,
                 "shots", lambda n: n, "samples", lambda n: 8 * n, id="homodyne"),
    pytest.param("_core.GaussianState.epr(0.5).heterodyne(0, {n}, 1)",
                 max(2**31, MEMORY // 16 + 1), "shots", lambda n: n, "samples",
                 lambda n: 16 * n, id="heterodyne"),
    # The phases, 8 bytes a symbol, and each kept frame as much again.
    pytest.param(f"_core.run_symbols({{n}}, {SYMBOLS}, False)", MEMORY // 8 + 2**20, "n",
                 lambda n: n, "symbols", lambda n: 8 * block_floor(n, 256), id="run_symbols"),
    pytest.param(f"_core.run_symbols({{n}}, {SYMBOLS}, True)", MEMORY // 24 + 2**20, "n",
                 lambda n: n, "symbols", lambda n: 24 * block_floor(n, 256),
                 id="run_symbols-frames"),
    pytest.param(f"_core.run_tlo({{n}}, {TLO}, False)", MEMORY // 8 + 2**20, "n", lambda n: n,
                 "symbols", lambda n: 8 * block_floor(n, 4096), id="run_tlo"),
    pytest.param(f"_core.run_tlo({{n}}, {TLO}, True)", MEMORY // 24 + 2**20, "n", lambda n: n,
                 "symbols", lambda n: 24 * block_floor(n, 4096), id="run_tlo-frames"),
    # Phase bits and slot flags, a byte each; the record three bytes a slot; with phase noise and
    # a timing response the walk, the factors, the phase differences and the light, 8 bytes each.
    pytest.param("_core.run_clicks({n}, " + CLICKS.format(lw=0.0, record=False) + ")",
                 MEMORY // 2 + 2**20, "n", lambda n: n, "pulses", lambda n: 2 * n,
                 id="run_clicks"),
    pytest.param("_core.run_clicks({n}, " + CLICKS.format(lw=0.0, record=True) + ")",
                 MEMORY // 5 + 2**20, "n", lambda n: n, "pulses", lambda n: 2 * n + 3 * (n - 1),
                 id="run_clicks-record"),
    pytest.param("_core.run_clicks({n}, " + CLICKS.format(lw=1e3, record=False) + ", jitter=1e-11)",
                 MEMORY // 34 + 2**20, "n", lambda n: n, "pulses", lambda n: 34 * n,
                 id="run_clicks-noisy"),
    # The grid and, for the Wigner function, the value of every cell kept per symmetry orbit (no
    # symmetry here: one cell an orbit).
    pytest.param(f"{STATE}.wigner({GRID})", isqrt_above(MEMORY // 16), "len(xs) * len(ps)",
                 lambda n: n * n, "grid points", lambda n: 16 * n * n, id="wigner"),
    pytest.param(f"{STATE}.negativity({GRID})", isqrt_above(MEMORY // 16), "len(xs) * len(ps)",
                 lambda n: n * n, "grid points", lambda n: 16 * n * n, id="negativity"),
    pytest.param(f"{STATE}.husimi({GRID})", isqrt_above(MEMORY // 8), "len(xs) * len(ps)",
                 lambda n: n * n, "grid points", lambda n: 8 * n * n, id="husimi"),
    # The Newton system: the Hessian, its scaled copy and its factor (and, for the LMI solver,
    # the shifted copy), m x m each.
    pytest.param("_core.herm_cone([1.0], [0.0], [], [0] * {n}, [1.0] * {n}, [0.0] * {n})",
                 isqrt_above(MEMORY // 24), "len(gam)", lambda n: n, "constraints",
                 lambda n: 24 * n * n, id="herm_cone"),
    pytest.param("_core.herm_split([1], [1.0], [0.0], [], [0] * {n}, [1.0] * {n}, [0.0] * {n})",
                 isqrt_above(MEMORY // 24), "len(gam)", lambda n: n, "constraints",
                 lambda n: 24 * n * n, id="herm_split"),
    pytest.param("_core.sdp_lmi([1.0] * {n}, [1], [1.0] * ({n} + 1), [0.0] * {n})",
                 isqrt_above(MEMORY // 32), "len(c)", lambda n: n, "variables",
                 lambda n: 32 * n * n, id="sdp_lmi"),
]

CHILD = """
import json, resource
import numpy as np
try:
    {call}
    kind, text = "returned", ""
except BaseException as e:
    kind, text = type(e).__name__, str(e)
print(json.dumps([kind, text, resource.getrlimit(resource.RLIMIT_AS)[0]]))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more than the address limit")
@pytest.mark.parametrize(("call", "n", "name", "value", "unit", "model"), CASES)
def test_sizes_beyond_memory_are_refused_before_allocating(call, n, name, value, unit, model):
    # The child's address-space limit leaves 256 MiB, less than this machine's memory: it binds.
    done = run_limited(CHILD.format(call=call.format(n=n)))
    assert done.returncode == 0, done.stderr
    kind, message, limit = json.loads(done.stdout)
    assert kind == "ValueError", message
    found = re.fullmatch(rf"{re.escape(name)} = {value(n)} {unit} need (\d+) bytes, more than the "
                         rf"\d+ bytes left under the {limit}-byte address-space limit \(RLIMIT_AS\)",
                         message)
    assert found, message
    need = int(found.group(1))
    assert need > MEMORY
    assert model(n) <= need <= 2 * model(n) + (16 << 20)


# ---- the limits a process runs under -----------------------------------------------------------
# A job scheduler's address-space limit (ulimit -v), a data-segment limit, or neither: the call is
# counted against the smallest of physical memory, the cgroup's limit and what the process limits
# leave. Before, sizes between such a limit and physical memory were accepted: run_symbols at 2^30
# symbols under a 4 GiB RLIMIT_AS ended in "FatalError: out of memory", herm_cone and sdp_lmi at
# 20,000 worked for seconds first (under a cgroup limit the kernel killed the interpreter).
GIB = 1 << 30
SYMBOLS_CALL = f"_core.run_symbols({{n}}, {SYMBOLS}, False)"
HERM_CALL = "_core.herm_cone([1.0], [0.0], [], [0] * {n}, [1.0] * {n}, [0.0] * {n})"
LMI_CALL = "_core.sdp_lmi([1.0] * {n}, [1], [1.0] * ({n} + 1), [0.0] * {n})"

# Each limit is set in the child: "before" the import, "after" it from what the child has mapped.
LIMIT_CHILD = """
import json, re, resource
def status(field):
    text = open("/proc/self/status").read()
    return int(re.search(field + r":\\s+(\\d+) kB", text).group(1)) * 1024
{before}
from ombrel import _core
{after}
peak = status("VmPeak")
try:
    {call}
    kind, text = "returned", ""
except BaseException as e:
    kind, text = type(e).__name__, str(e)
print(json.dumps([kind, text, status("VmPeak") - peak, resource.getrlimit(resource.RLIMIT_AS)[0],
                  resource.getrlimit(resource.RLIMIT_DATA)[0]]))
"""
AS_4GIB = f"resource.setrlimit(resource.RLIMIT_AS, ({4 * GIB}, resource.RLIM_INFINITY))"
# The data segment capped 256 MiB above what the child uses; its address space uncapped.
DATA_CAP = ("resource.setrlimit(resource.RLIMIT_DATA, (status('VmData') + (256 << 20), "
            "resource.RLIM_INFINITY))")
# An address-space limit that leaves twice this machine's memory: physical memory (or a smaller
# cgroup limit) binds. The call's first buffer alone is beyond the cap, so a check that let it
# through would fail at once.
AS_ABOVE_MEMORY = ("resource.setrlimit(resource.RLIMIT_AS, (status('VmSize') + "
                   f"{2 * MEMORY + GIB}, resource.RLIM_INFINITY))")

# (limit before the import, after it, call, n, the argument's name and unit, the limit that binds;
# None where the call must run).
LIMITS = [
    pytest.param(AS_4GIB, "", SYMBOLS_CALL, 2**30, "n", "symbols", "as", id="as-run_symbols"),
    pytest.param(AS_4GIB, "", HERM_CALL, 20000, "len(gam)", "constraints", "as",
                 id="as-herm_cone"),
    pytest.param(AS_4GIB, "", LMI_CALL, 20000, "len(c)", "variables", "as", id="as-sdp_lmi"),
    # Sizes well under the limit, yet above the 16 MiB below which only physical memory counts.
    pytest.param(AS_4GIB, "", SYMBOLS_CALL, 2**22, "n", "symbols", None, id="as-run_symbols-fits"),
    pytest.param(AS_4GIB, "", HERM_CALL, 1000, "len(gam)", "constraints", None,
                 id="as-herm_cone-fits"),
    pytest.param(AS_4GIB, "", "_core.cpu_words(1, 2, 0, {n}, 0)", 2**22, "n", "blocks", None,
                 id="as-cpu_words-fits"),
    pytest.param("", DATA_CAP, SYMBOLS_CALL, 2**30, "n", "symbols", "data", id="data-run_symbols"),
    pytest.param("", AS_ABOVE_MEMORY, "_core.cpu_words(1, 2, 0, {n}, 0)", 2**40, "n", "blocks",
                 "memory", id="memory-cpu_words"),
]


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more than the address limit")
@pytest.mark.parametrize(("before", "after", "call", "n", "name", "unit", "binds"), LIMITS)
def test_the_smallest_limit_binds(before, after, call, n, name, unit, binds):
    code = LIMIT_CHILD.format(before=before, after=after, call=call.format(n=n))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    kind, message, grown, as_limit, data_limit = json.loads(done.stdout)
    if binds is None:
        assert kind == "returned", message
        return
    assert kind == "ValueError", message
    # Refused before its buffers were allocated: the child's peak address space barely moved.
    assert grown < 64 << 20, grown
    # Where the tests run in a cgroup with a limit below this machine's memory, that limit binds
    # in place of the memory.
    tails = {
        "as": rf"\d+ bytes left under the {as_limit}-byte address-space limit \(RLIMIT_AS\)",
        "data": rf"\d+ bytes left under the {data_limit}-byte data-segment limit \(RLIMIT_DATA\)",
        "memory": rf"(?:{MEMORY} bytes of this machine's memory|(\d+)-byte limit of this "
                  r"process's memory cgroup \(memory\.(?:max|limit_in_bytes)\))",
    }
    found = re.fullmatch(rf"{re.escape(name)} = {n} {unit} need \d+ bytes, more than the "
                         + tails[binds], message)
    assert found, message
    if binds == "memory" and found.group(1) is not None:
        assert int(found.group(1)) < MEMORY, message


# ---- counts that hold ----------------------------------------------------------------------------
# What a call counts is what it maps: with the address space capped at what the child has mapped
# plus the call's own count (read from its refusal) and 4 MiB for Python's objects, the call
# completes; 2 MiB short of its count, it is refused with the ValueError naming RLIMIT_AS, before
# it allocates. Each attempt runs in a child of its own (memory a first attempt freed may stay
# mapped and serve the next one's arguments). The pool has started in the child, and a small call
# of the same kind has run first, so that the threads' stacks are mapped before the limit is set.
# The children run with one malloc arena: a pool thread's own arena, 64 MiB of address space that
# the thread maps at its first allocation (at times in the middle of a call, when that thread had
# no task before), belongs to the pool's start-up, not to what the call counts.
FIT_CHILD = """
import gc, json, re, resource
import numpy as np
from ombrel import _core

for _ in range(4):
    _core.cpu_words(1, 2, 0, 1 << 22, 0)
{setup}
{warm}
# What converting the arguments maps inside the call, before its check.
pre = {pre}
gc.collect()
text = open("/proc/self/status").read()
limit = int(re.search(r"VmSize:\\s+(\\d+) kB", text).group(1)) * 1024 + pre + {headroom}
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
try:
    {call}
    kind, text = "returned", ""
except BaseException as e:
    kind, text = type(e).__name__, str(e)
print(json.dumps([kind, text, limit]))
"""

SYMMAP = "1, 4.0, 0.5, 0.01, 0.6, 0.01, 0.0, 0.0, 1e8, 10.0, 0.25"
VACUUM = "s = _core.GaussianState.vacuum(2048)"
LMI_BLOCKS = ("rng = np.random.default_rng(4); f = rng.standard_normal(({n}, {p}, {p})) * 1e-3; "
              "f = f + f.transpose(0, 2, 1); "
              "f -= np.trace(f, axis1=1, axis2=2)[:, None, None] * np.eye({p}) / {p}; "
              "mats = np.concatenate([np.concatenate([np.eye({p})[None], f]).ravel()] * {k})")
ORDER = ("rng = np.random.default_rng(3); err = [int(b) for b in rng.random(2**20) < 0.02]; "
         "order = [int(i) for p in range(4) for i in rng.permutation(2**20)]")
CASCADE = "0.02, 2**20, [36, 72, 144, 288], {reuse}, 1, {frames}"


def run_fit(code):
    """Runs a FIT_CHILD-like script with one malloc arena; returns its printed JSON."""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300, env={**os.environ, "MALLOC_ARENA_MAX": "1"})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def fit(call, name, value, unit, setup="", warm="", pre="0", id=None):
    """A row: the call (after setup, and a small warm call of its kind), what converting its
    arguments maps, and the argument, value and unit its refusal names."""
    return pytest.param(setup, call, warm, pre, name, value, unit, id=id)


FITS = [
    fit("_core.cpu_words(1, 2, 0, 1 << 23, 0)", "n", 2**23, "blocks", id="cpu_words"),
    fit(f"_core.cpu_symbols(2**28, {SYMMAP})", "n", 2**28, "symbols",
        warm=f"_core.cpu_symbols(2**20, {SYMMAP})", id="cpu_symbols"),
    # Before, each buffer of 4 MiB or more was allocated aligned to 2 MiB and kept its padding
    # and its rounding to 2 MiB mapped, up to 4 MiB a buffer that no count held: "FatalError: out
    # of memory" at the count plus 4 MiB on the rows marked (alignment).
    fit(f"_core.run_symbols(2**23, {SYMBOLS}, False)", "n", 2**23, "symbols",
        warm=f"_core.run_symbols(2**16, {SYMBOLS}, False)", id="run_symbols"),
    fit(f"_core.run_symbols(2**22, {SYMBOLS}, True)", "n", 2**22, "symbols",  # (alignment)
        warm=f"_core.run_symbols(2**16, {SYMBOLS}, True)", id="run_symbols-frames"),
    # Before, reading the frames of a run copied them uncounted: "FatalError: out of memory".
    fit("r.frames_x", "n_used", 2**22, "symbols",
        setup=f"r = _core.run_symbols(2**22, {SYMBOLS}, True)", id="frames_x"),
    fit("r.frames_p", "n_used", 2**22, "symbols",
        setup=f"r = _core.run_tlo(2**22, {TLO}, True)", id="frames_p"),
    fit(f"_core.run_tlo(2**24, {TLO}, False)", "n", 2**24, "symbols",
        warm=f"_core.run_tlo(2**16, {TLO}, False)", id="run_tlo"),
    fit(f"_core.run_tlo(2**22, {TLO}, True)", "n", 2**22, "symbols",  # (alignment)
        warm=f"_core.run_tlo(2**16, {TLO}, True)", id="run_tlo-frames"),
    fit("_core.run_clicks(2**26, " + CLICKS.format(lw=0.0, record=False) + ")", "n", 2**26,
        "pulses", warm="_core.run_clicks(2**16, " + CLICKS.format(lw=0.0, record=False) + ")",
        id="run_clicks"),
    fit("_core.run_clicks(2**25, " + CLICKS.format(lw=0.0, record=True) + ")", "n", 2**25,
        "pulses", warm="_core.run_clicks(2**16, " + CLICKS.format(lw=0.0, record=True) + ")",
        id="run_clicks-record"),  # (alignment)
    fit("_core.run_clicks(2**23, " + CLICKS.format(lw=1e3, record=False) + ")", "n", 2**23,
        "pulses", warm="_core.run_clicks(2**16, " + CLICKS.format(lw=1e3, record=False) + ")",
        id="run_clicks-linewidth"),  # (alignment)
    fit("_core.run_clicks(2**22, " + CLICKS.format(lw=1e3, record=False) + ", jitter=1e-11)",
        "n", 2**22, "pulses",
        warm="_core.run_clicks(2**16, " + CLICKS.format(lw=1e3, record=False) + ", jitter=1e-11)",
        id="run_clicks-jitter"),  # (alignment)
    fit("_core.GaussianState.vacuum(2048)", "n", 2048, "modes", id="vacuum"),
    fit("_core.GaussianState.from_moments(m, c)", "len(mean)", 2048, "quadratures",
        setup="v = _core.GaussianState.vacuum(1024); m = v.mean(); c = v.cov(); del v",
        pre="8 * (m.size + c.size)", id="from_moments"),
    # Before, the copies a state's methods make were not counted at all: a state that filled
    # half the headroom was accepted, then cov(), displace() and the other gates ended in
    # "FatalError: out of memory".
    fit("s.cov()", "n_modes", 2048, "modes", setup=VACUUM, id="cov"),
    fit("s.displace(0, 1.0, 1.0)", "n_modes", 2048, "modes", setup=VACUUM, id="displace"),
    fit("s.squeeze(0, 0.3)", "n_modes", 2048, "modes", setup=VACUUM, id="squeeze"),
    fit("s.rotate(0, 0.3)", "n_modes", 2048, "modes", setup=VACUUM, id="rotate"),
    fit("s.bs(0, 1, 0.5)", "n_modes", 2048, "modes", setup=VACUUM, id="bs"),
    fit("s.thermal_loss(0, 0.5, 0.1, True)", "n_modes", 2048, "modes", setup=VACUUM,
        id="thermal_loss"),
    fit("s.condition(0, 0.0, 0.1)", "n_modes", 2048, "modes", setup=VACUUM, id="condition"),
    fit("s.homodyne(0, 0.0, 2**24, 1)", "shots", 2**24, "samples",
        setup="s = _core.GaussianState.vacuum(1)", id="homodyne"),
    fit("s.heterodyne(0, 2**23, 1)", "shots", 2**23, "samples",
        setup="s = _core.GaussianState.vacuum(1)", id="heterodyne"),
    fit("st.wigner(xs, ps)", "len(xs) * len(ps)", 2000 * 2000, "grid points",  # (alignment)
        setup=f"st = {STATE}; xs, ps = {GRID.format(n=2000)}",
        warm="st.wigner(xs[:64], ps[:64])", pre="16 * 2000", id="wigner"),
    fit("st.negativity(xs, ps)", "len(xs) * len(ps)", 2000 * 2000, "grid points",  # (alignment)
        setup=f"st = {STATE}; xs, ps = {GRID.format(n=2000)}",
        warm="st.negativity(xs[:64], ps[:64])", pre="16 * 2000", id="negativity"),
    fit("st.husimi(xs, ps)", "len(xs) * len(ps)", 4000 * 4000, "grid points",
        setup=f"st = {STATE}; xs, ps = {GRID.format(n=4000)}",
        warm="st.husimi(xs[:64], ps[:64])", pre="16 * 4000", id="husimi"),
    fit("_core.herm_cone([1.0], [0.0], [], a, b, z)", "len(gam)", 2000, "constraints",
        setup="a = [0] * 2000; b = [1.0] * 2000; z = [0.0] * 2000", pre="24 * 2000",
        id="herm_cone"),
    fit("_core.herm_split([1], [1.0], [0.0], [], a, b, z)", "len(gam)", 2000, "constraints",
        setup="a = [0] * 2000; b = [1.0] * 2000; z = [0.0] * 2000", pre="24 * 2000",
        id="herm_split"),
    # Before, only the Newton system of the constraints was counted, not the matrices of W's
    # side, nor the eigensolver's: "FatalError: out of memory" on these rows.
    fit("_core.herm_cone(w, wi, [0, 0, 1.0, 0.0], [1], [1.0], [0.0], 1e5)", "len(w_re)", 700**2,
        "matrix entries", setup="w = np.eye(700).ravel(); wi = np.zeros(700**2)",
        warm="_core.herm_cone([1.0], [0.0], [], [0], [1.0], [0.0])",
        pre="16 * 700**2", id="herm_cone-w"),
    fit("_core.herm_eig(a, b)", "len(re)", 600**2, "matrix entries",
        setup="a = np.eye(600).ravel() * 2 + 0.01; b = np.zeros(600**2)",
        pre="16 * 600**2", id="herm_eig"),
    fit("_core.herm_residual(a, b)", "len(re)", 500**2, "matrix entries",
        setup="a = np.eye(500).ravel() * 2 + 0.01; b = np.zeros(500**2)",
        pre="16 * 500**2", id="herm_residual"),
    fit("_core.sdp_lmi(c, [1], mats, z, 10.0)", "len(c)", 1500, "variables",
        setup="c = [1.0] * 1500; mats = [1.0] * 1501; z = [0.0] * 1500",
        pre="24 * 1501", id="sdp_lmi"),
    # Before, a block's matrices were copied out of mats uncounted: "FatalError: out of memory".
    fit("_core.sdp_lmi([0.0] * 40, [250], mats, [0.0] * 40, 1e6)", "len(c)", 40, "variables",
        setup=LMI_BLOCKS.format(n=40, p=250, k=1), pre="8 * mats.size", id="sdp_lmi-block"),
    fit("_core.sdp_lmi([0.0] * 40, [180, 180], mats, [0.0] * 40, 1e6)", "len(c)", 40,
        "variables", setup=LMI_BLOCKS.format(n=40, p=180, k=2), pre="8 * mats.size",
        id="sdp_lmi-blocks"),
    # Before, these had no count: "FatalError: out of memory".
    fit("_core.lp_dual(c, a, b, z, 1e5)", "len(a)", 8192 * 256, "coefficients",
        setup="a = np.random.default_rng(4).standard_normal(8192 * 256); c = [100.0] * 8192; "
        "b = [1.0] * 256; z = [0.0] * 256", pre="8 * (a.size + 8192 + 512)", id="lp_dual"),
    fit("_core.pnr_array(512, 4095, 0.5, 0.01)", "elements", 4095, "elements",
        warm="_core.pnr_array(16, 15, 0.5, 0.01)", id="pnr_array"),
    fit("povm.diagonal()", "outcomes * cutoff", 512 * 4096, "diagonal entries",
        setup="povm = _core.pnr_array(512, 4095, 0.5, 0.0)", id="povm-diagonal"),
    fit(f"_core.cascade_run({CASCADE.format(reuse=False, frames=16)})", "frame", 2**20, "bits",
        warm="_core.cascade_run(0.02, 64, [36, 72, 144, 288], False, 1, 16)", id="cascade_run"),
    fit("_core.cascade_replay(err, order, [36, 72, 144, 288], False)", "len(err)", 2**20, "bits",
        setup=ORDER, pre="2**20 + 4 * 2**22", id="cascade_replay"),
]


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more than the address limit")
@pytest.mark.parametrize(("setup", "call", "warm", "pre", "name", "value", "unit"), FITS)
def test_a_call_that_passes_its_check_completes(setup, call, warm, pre, name, value, unit):
    def attempt(headroom):
        return run_fit(FIT_CHILD.format(setup=setup, call=call, warm=warm, pre=pre,
                                        headroom=headroom))

    def refused(headroom):
        kind, message, limit = attempt(headroom)
        assert kind == "ValueError", message
        found = re.fullmatch(rf"{re.escape(name)} = {value} {unit} need (\d+) bytes, more than "
                             rf"the \d+ bytes left under the {limit}-byte address-space limit "
                             r"\(RLIMIT_AS\)", message)
        assert found, message
        return int(found.group(1))

    need = refused(1 << 20)
    assert refused(need - (2 << 20)) == need
    kind, message, _ = attempt(need + (4 << 20))
    assert kind == "returned", message


# With reuse, the bisection halves a Cascade frame keeps grow with the errors it finds, which no
# argument fixes in advance. Their growth is refused (the ValueError naming RLIMIT_AS) where the
# frames' growth together would not fit in what the limits left once every frame's reserved
# memory was mapped: from the count made up front to twice it, a run completes or is refused, and
# never ends in "FatalError: out of memory", as both did under any limit before, when neither had
# a count.
REUSE = [
    pytest.param("", f"_core.cascade_run({CASCADE.format(reuse=True, frames=16)})",
                 "_core.cascade_run(0.02, 64, [36, 72, 144, 288], True, 1, 16)", "0", "frame",
                 id="cascade_run"),
    pytest.param(ORDER, "_core.cascade_replay(err, order, [36, 72, 144, 288], True)", "",
                 "2**20 + 4 * 2**22", "len(err)", id="cascade_replay"),
]


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more than the address limit")
@pytest.mark.parametrize(("setup", "call", "warm", "pre", "name"), REUSE)
def test_growth_with_the_errors_is_refused_never_fatal(setup, call, warm, pre, name):
    def attempt(headroom):
        return run_fit(FIT_CHILD.format(setup=setup, call=call, warm=warm, pre=pre,
                                        headroom=headroom))

    pattern = (rf"{re.escape(name)} = {2**20} bits need (\d+) bytes, more than the \d+ bytes "
               r"left under the {}-byte address-space limit \(RLIMIT_AS\)")
    kind, message, limit = attempt(1 << 20)
    found = re.fullmatch(pattern.format(limit), message)
    assert kind == "ValueError" and found, message
    need = int(found.group(1))
    kinds = []
    for step in range(4):
        kind, message, limit = attempt(need + need * step // 3 + (4 << 20))
        assert kind == "returned" or (kind == "ValueError"
                                      and re.fullmatch(pattern.format(limit), message)), message
        kinds.append(kind)
    assert kinds[-1] == "returned"


# A buffer of 4 MiB or more is aligned to 2 MiB for huge pages by trimming a mapping 2 MiB longer;
# where the limit leaves no room for those 2 MiB, it is mapped unaligned and the call completes.
# Before, the aligned allocation kept its padding mapped: cpu_words at its count plus 1 MiB ended
# in "FatalError: out of memory".
ALIGN_CHILD = """
import json, re, resource
import numpy as np
from ombrel import _core

for _ in range(4):
    _core.cpu_words(1, 2, 0, 1 << 22, 0)
free = _core.cpu_words(1, 2, 0, 1 << 23, 0)
text = open("/proc/self/status").read()
mapped = int(re.search(r"VmSize:\\s+(\\d+) kB", text).group(1)) * 1024
limit = mapped + 16 * (1 << 23) + (1 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
try:
    tight = _core.cpu_words(1, 2, 0, 1 << 23, 0)
    kind = "returned"
except BaseException as e:
    tight, kind = None, type(e).__name__ + ": " + str(e)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
same = tight is not None and bool(np.array_equal(free, tight))
print(json.dumps([free.ctypes.data % (2 << 20), kind, same]))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more than the address limit")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the mapping is Linux's")
def test_a_large_buffer_is_aligned_where_there_is_room_and_mapped_plain_where_not():
    offset, kind, same = run_fit(ALIGN_CHILD)
    assert offset == 0
    assert kind == "returned" and same
