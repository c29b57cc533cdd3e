"""gil: threads inside long native calls when the interpreter exits.

A thread other than the main one may still be inside a call when the main thread ends: a daemon
thread, or an ordinary one that the main thread was joining when Ctrl-C or a SIGTERM handler
ended it. The interpreter ends such threads when they next ask for the lock (pthread_exit, which
unwinds their stack); the process must end as it does with a pure-Python thread, with the main
thread's status, and without waiting for the call to finish. Each case runs in a child process.
"""

import signal
import subprocess
import sys
import textwrap

import pytest

from helpers import UNDER_ASAN
from ombrel import _core

SCALE = 4 if UNDER_ASAN else 1

BASIS = "(0.6, 0.2, 0.05), (0.5, 0.3, 0.2), 0.4, 0.25, 0.02, 0.03, 0.6"
GPU = "1, 4.0, 0.5, 0.01, 0.6, 0.01, 1e3, 1e3, 1e8, 10.0, 0.25"

# Calls that run for seconds to minutes here: on the worker pool with the lock released, on the
# pool with a caller-sized leaf, waiting for the GPU, and looping on the calling thread with the
# lock held.
CALLS = {
    "cpu_words": "_core.cpu_words(1, 2, 0, 2**29, 0)",
    "run_basis": f"_core.run_basis(30_000_000_000, 99, {BASIS}, 0)",
    "run_basis(chunk=2**30)": f"_core.run_basis(30_000_000_000, 99, {BASIS}, 2**30)",
    # One call takes a second or two on an idle machine, about when the main thread ends: the
    # worker repeats it, so that it is inside one of them then.
    "gpu_symbols": f"for _ in range(1000): _core.gpu_symbols(2**26 // {SCALE}, {GPU})",
    "dm_secure": "_core.dm_secure(8, 0.75, 0.1, 0.01, 20)",
    "herm_eig": "_core.herm_eig(*symmetric(1500))",
}

# How the main thread ends, and the status the process must end with.
ENDINGS = {
    "daemon thread, main ends": 0,
    "Ctrl-C during join": -signal.SIGINT,
    "SIGTERM handler calls sys.exit(3) during join": 3,
}

CHILD = """
import os, signal, sys, threading, time
import numpy as np
from ombrel import _core

ending = {ending!r}
started = threading.Event()

def symmetric(side):
    a = np.random.default_rng(1).standard_normal((side, side))
    return (a + a.T).ravel(), np.zeros(side * side)

def run():
    started.set()
    {call}

if ending.startswith("SIGTERM"):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
worker = threading.Thread(target=run, daemon=ending.startswith("daemon"))
worker.start()
started.wait()
time.sleep(0.5)  # the worker is inside the call by now

def still_running():
    print("worker in the call:", worker.is_alive(), file=sys.stderr, flush=True)

if ending.startswith("daemon"):
    still_running()
    sys.exit(0)

def send():
    still_running()
    os.kill(os.getpid(), signal.SIGINT if ending.startswith("Ctrl-C") else signal.SIGTERM)

threading.Timer(0.3, send).start()
worker.join()
"""


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("call", list(CALLS))
def test_a_thread_inside_a_call_ends_with_the_interpreter(call, ending):
    # Before: "FATAL: exception not rethrown" or "terminate called without an active exception",
    # status 134 (SIGABRT), for the pool and GPU calls; the calls that hold the lock kept the
    # main thread from its signal handler and its exit until they finished.
    if call.startswith("gpu_") and not _core.gpu_ready():
        pytest.skip(f"no GPU compute path here: {_core.gpu_probe()}")
    code = textwrap.dedent(CHILD).format(ending=ending, call=CALLS[call])
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{call}: the process waited for the call instead of ending")
    assert "worker in the call: True" in done.stderr, f"{call} ended too soon: make it longer"
    for sign in ("FATAL", "terminate called", "Fatal Python error", "Exception in thread",
                 "Exception ignored", "Sanitizer"):
        assert sign not in done.stderr, done.stderr
    assert done.returncode == ENDINGS[ending], done.stderr
