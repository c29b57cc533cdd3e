"""Sizes the process cannot hold: every call whose buffers follow from its arguments adds them up
before it allocates anything, and refuses with a ValueError naming the argument, its value, the
bytes and the limit that binds -- this machine's physical memory, the cgroup's memory limit, or
the headroom RLIMIT_AS and RLIMIT_DATA leave -- instead of filling the memory until the system
ends the interpreter, or working for seconds before an allocation fails.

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
