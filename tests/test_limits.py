"""Calls close to an address-space limit (RLIMIT_AS, as `ulimit -v` and batch schedulers set it),
and under a limit on the threads a user may run (RLIMIT_NPROC).

What must hold: a call that the memory check lets through completes, and one that cannot is a
ValueError naming the limit, before it allocates; the worker pool's start-up (a stack and a malloc
arena per thread) is counted beside the call, and a thread the system will not create never ends
the process, hangs it or fails the call: the call runs on the threads that exist, with the same
bytes.

Each call runs in a child process whose address space is capped before the import, fresh or with
the pool already started, at a size whose counted bytes are a given fraction of the headroom (the
cap less what the child has mapped). The counted bytes are read off the check itself: under a
soft limit that leaves 16 MiB, a call that needs more is refused with the bytes it needs. Before,
cpu_words, run_tlo, run_symbols and FockState.husimi at 0.9-0.99 of the headroom ended the process
("terminate called after throwing an instance of 'std::runtime_error' what(): pthread_create has
failed"), husimi under 512 MiB spun for good with Ctrl-C ignored, and run_clicks at 0.3 of the
headroom under 1 GiB failed inside with "FatalError: out of memory".
"""

import concurrent.futures
import json
import os
import shutil
import subprocess
import sys

import pytest

from helpers import UNDER_ASAN

MIB = 1 << 20
LIMITS = [512 * MIB, 1024 * MIB, 3072 * MIB]
FRACTIONS = [0.5, 0.9, 0.97, 0.99, 1.01]

SYMBOLS = "1, 4.0, 0.5, 0.01, 0.6, 0.01, 0.0, 0.0, 0.0, 1e8, 10.0, 0.25, 256"
TLO = "1, 4.0, 0.5, 0.01, 0.6, 0.01, 1e3, 1e-9, 1e8"
CLICKS = "7, 0.2, 0.5, 0.6, 1e-4, 0.97, 1, {lw}, 1e9, 0.0, 0.0, 0, {record}"
GRID = "np.linspace(0.0, 1.0, n), np.linspace(0.0, 2.0, n)"

# Each call as (setup of its arguments from the size n, the call on them, a size far beyond any
# limit here): the arguments are made before the limit is lowered to read the counted bytes.
CALLS = {
    "cpu_words": ("n", "om.cpu_words(1, 2, 0, a, 0)", 2**40),
    "run_symbols": ("n", f"om.run_symbols(a, {SYMBOLS}, False)", 2**40),
    "run_symbols-frames": ("n", f"om.run_symbols(a, {SYMBOLS}, True)", 2**40),
    "run_tlo": ("n", f"om.run_tlo(a, {TLO}, False)", 2**40),
    "run_tlo-frames": ("n", f"om.run_tlo(a, {TLO}, True)", 2**40),
    "run_clicks": ("n", "om.run_clicks(a, " + CLICKS.format(lw=0.0, record=False) + ")", 2**40),
    "run_clicks-record": ("n", "om.run_clicks(a, " + CLICKS.format(lw=0.0, record=True) + ")",
                          2**40),
    "run_clicks-noisy": ("n", "om.run_clicks(a, " + CLICKS.format(lw=1e3, record=False)
                         + ", jitter=1e-11)", 2**40),
    "husimi": (GRID, "om.FockState.fock(0, 1).husimi(*a)", 2**20),
    "wigner": (GRID, "om.FockState.coherent(1.0, 0.0, 4).wigner(*a)", 2**20),
    "negativity": (GRID, "om.FockState.coherent(1.0, 0.0, 4).negativity(*a)", 2**20),
    "vacuum": ("n", "om.GaussianState.vacuum(a)", 2**20),
    "homodyne": ("n", "om.GaussianState.epr(0.5).homodyne(0, 0.0, a, 1)", 2**40),
    "heterodyne": ("n", "om.GaussianState.epr(0.5).heterodyne(0, a, 1)", 2**40),
    "herm_cone": ("[0] * n, [1.0] * n, [0.0] * n", "om.herm_cone([1.0], [0.0], [], *a)", 2**16),
}

CHILD = r"""
import json, re, resource, time
L = {limit}
resource.setrlimit(resource.RLIMIT_AS, (L, L))
import numpy as np
from ombrel import _core as om

def vmsize():
    return int(re.search(r"VmSize:\s+(\d+) kB", open("/proc/self/status").read()).group(1)) * 1024

if {started}:
    om.cpu_words(1, 2, 0, 1 << 22, 0)
head = L - vmsize()

def args(n):
    return ({setup})

def need(n):
    # The bytes the check counts for n, or 0 below 16 MiB: under a soft limit 16 MiB above what is
    # mapped, a call counted above that is refused and its message says what it needs.
    a = args(n)
    resource.setrlimit(resource.RLIMIT_AS, (vmsize() + (16 << 20), L))
    try:
        {call}
        return 0
    except ValueError as e:
        # Another refusal: a size too small for the call.
        found = re.search(r"need (\d+) bytes", str(e))
        return int(found.group(1)) if found else 0
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (L, L))

def size(target):
    # The largest n whose count is at most the target (the counts rise with n), or for a target
    # above the headroom the smallest above it. The search comes from above, so that every size it
    # tries but the first few below the target is refused, and the probes leave the process as
    # they found it.
    lo, hi = 1, {top}
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (mid, hi) if need(mid) <= target else (lo, mid)
    return lo if {fraction} < 1 else hi

# The probes leave the process a little larger (freed memory that malloc keeps): the size is found
# again at the headroom they leave, which the call then meets.
n = size({fraction} * head)
head = L - vmsize()
n = size({fraction} * head)
counted = need(n)
# Where the pool could not start a thread beside a probe, it waits a moment before it tries again.
time.sleep(0.3)
a = args(n)
head = L - vmsize()
try:
    {call}
    out = ["returned", ""]
except BaseException as e:
    out = [type(e).__name__, str(e)]
print(json.dumps([n, counted, head, *out]))
"""


def run_child(name, limit, fraction, started):
    setup, call, top = CALLS[name]
    code = CHILD.format(limit=limit, started=started, setup=setup, call=call, fraction=fraction,
                        top=top)
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=240)
    except subprocess.TimeoutExpired:
        return "hang", ""
    if done.returncode != 0:
        return f"exit {done.returncode}", done.stderr[-2000:]
    n, counted, head, kind, text = json.loads(done.stdout.splitlines()[-1])
    return kind, f"n={n} counted={counted} head={head} {text[:300]}"


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more than the address limit")
@pytest.mark.parametrize("name", sorted(CALLS))
def test_a_call_that_passes_the_check_completes(name):
    cases = [(limit, fraction, started) for limit in LIMITS for fraction in FRACTIONS
             for started in (False, True)]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(lambda c: run_child(name, *c), cases))
    wrong = []
    for (limit, fraction, started), (kind, detail) in zip(cases, outcomes):
        expected = "returned" if fraction < 1 else "ValueError"
        if kind != expected:
            wrong.append(f"{limit // MIB} MiB, {fraction}, {'started' if started else 'fresh'}: "
                         f"{kind} {detail}")
    assert not wrong, "\n".join(wrong)


# ---- a limit on threads ------------------------------------------------------------------------
# RLIMIT_NPROC counts the threads of every process of the real user, and binds all but root (and
# processes with CAP_SYS_RESOURCE or CAP_SYS_ADMIN). The child runs as the user nobody with root's
# file access otherwise (setpriv --ruid keeps the effective user), without those two
# capabilities. NumPy's OpenBLAS is kept to one thread: at import it starts one per processor and
# raises SIGINT when it cannot. Before, the first parallel call raised "FatalError: pthread_create
# has failed: Resource temporarily unavailable" (or the process aborted at exit) where one thread
# gives the same bytes.
THREAD_CHILD = r"""
import hashlib, json, resource
from ombrel import _core as om
digests = [hashlib.sha256(om.cpu_words(1, 2, 0, 1 << 22, 0).tobytes()).hexdigest(),
           repr(om.run_symbols(1 << 16, 3, 4.0, 0.5, 0.01, 0.6, 0.01, 100.0, 100.0, 0.0, 1e8,
                               10.0, 0.25, 256, False)),
           repr(om.run_clicks(1 << 16, 7, 0.2, 0.5, 0.6, 1e-4, 0.97, 1, 1e3, 1e9, 0.0, 0.0, 0,
                              False))]
threads = int(open("/proc/self/status").read().split("Threads:")[1].split()[0])
print(json.dumps([digests, threads, resource.getrlimit(resource.RLIMIT_NPROC)[0]]))
"""
AS_NOBODY = ["setpriv", "--ruid", "65534", "--bounding-set", "-sys_resource,-sys_admin",
             "--inh-caps", "-sys_resource,-sys_admin", "--"]


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("prlimit"),
                    reason="runs a child as another user: needs root, setpriv and prlimit")
@pytest.mark.skipif(UNDER_ASAN, reason="a child whose real and effective users differ runs in "
                    "secure mode, which ignores the preloaded sanitizer runtime")
@pytest.mark.parametrize("nproc", [1, 2, 3])
def test_a_thread_limit_leaves_the_results_as_they_are(nproc):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    free = subprocess.run([sys.executable, "-c", THREAD_CHILD], capture_output=True, text=True,
                          timeout=120, env=env)
    assert free.returncode == 0, free.stderr
    expected = json.loads(free.stdout)[0]
    done = subprocess.run(AS_NOBODY + ["prlimit", f"--nproc={nproc}", sys.executable, "-c",
                                       THREAD_CHILD],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0 and not done.stderr, done.stderr
    digests, threads, limit = json.loads(done.stdout)
    assert limit == nproc
    assert threads <= nproc
    assert digests == expected
