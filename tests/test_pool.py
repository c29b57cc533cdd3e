"""pool: long calls that behave. Ctrl-C stops a long pool call, and every call that loops long on
the calling thread, within a fraction of a second and leaves nothing behind; a process forked
while the pool is busy runs its pool calls serially with the same bytes; process pools of both
start methods run pool calls in their workers; the fatal error is reachable by its qualified name,
so it crosses process boundaries with its message.

Signals and fork() run in child processes (tests/long_calls.py), never in the pytest process.
"""

import concurrent.futures
import multiprocessing
import os
import pickle

import pytest

import long_calls
from helpers import UNDER_ASAN, limit_address_space, run_child
from ombrel import _core


# ---- Ctrl-C ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", list(long_calls.LONG))
def test_ctrl_c_stops_a_long_call_and_leaves_nothing_behind(name):
    report = long_calls.interrupted(name)
    assert report["outcome"] == "interrupted", report
    # The call looks for pending signals between chunks, every 40 ms at most, about 0.1 s on an
    # idle machine; the chunks running on the other threads end first, which the correction for
    # a loaded machine does not see: 1 s leaves room for that.
    assert report["latency"] < 1.0, report
    # The run after the interrupted one gives the bytes of the run before it.
    assert report["same"], report


@pytest.mark.parametrize("name", list(long_calls.HELD))
def test_ctrl_c_stops_a_call_that_loops_on_the_calling_thread(name):
    # Before, each of these ran to its end (seconds to minutes) with Ctrl-C pending; the samplers
    # first swept their whole buffer with zeros (0.4 s for a gigabyte here) before looking.
    if name.startswith("gpu_") and not _core.gpu_ready():
        pytest.skip(f"no GPU compute path here: {_core.gpu_probe()}")
    report = long_calls.interrupted(name)
    assert report["outcome"] == "interrupted", report
    # The clock is read every few tens of microseconds of work and the handlers are asked every
    # 40 ms at most; the bound leaves room for unwinding, which frees what the call allocated.
    assert report["latency"] < 0.2, report
    # The check through the same code gives the bytes it gave before the interrupted call.
    assert report["same"], report


@pytest.mark.parametrize("name", list(long_calls.CHUNKED))
def test_ctrl_c_stops_a_pool_call_inside_a_long_chunk(name):
    # Before, the chunk the signal found running went on to its end: 3-6 s here, 22 s for the
    # leaf of 10^9 pulses; run_tlo swept its 4 GB of frames with zeros first: 2-11 s.
    report = long_calls.interrupted(name)
    assert report["outcome"] == "interrupted", report
    # As for the pool calls above: the chunks on the other threads end first.
    assert report["latency"] < 1.0, report
    assert report["same"], report


def test_a_handler_that_returns_does_not_stop_the_call():
    report = long_calls.drive("handler_runs", "run_symbols")
    assert report == dict(same=True, handled=1, during=True)


def test_a_handler_that_calls_the_gpu_during_a_gpu_wait_is_refused():
    # The handler runs while gpu_symbols holds the GPU pool and waits for the device (before, it
    # ran only once the call had ended); its own GPU call is refused instead of waiting for the
    # pool its own thread holds, and the pool stays whole.
    if not _core.gpu_ready():
        pytest.skip(f"no GPU compute path here: {_core.gpu_probe()}")
    report = long_calls.drive("handler_calls_gpu")
    assert report == dict(same=True, seen=[
        "no gpu compute path: a signal handler called a GPU function while this thread's GPU "
        "request holds the pool"])


# ---- fork and process pools -------------------------------------------------------------------


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_fork_while_another_thread_keeps_the_pool_busy():
    # Before: the child's pool call never returned (it waited on the parent's scheduler, whose
    # threads did not survive the fork).
    report = long_calls.drive("fork_busy", 400_000_000 // long_calls.SCALE, 2_000_000)
    assert report["still_busy"], "the busy call ended before the fork: make it longer"
    answer = report["answer"]
    assert answer is not None, "the forked child did not answer within a minute"
    assert "error" not in answer, answer["error"]
    assert answer["result"] == report["expected"]
    assert answer["twice"] == report["expected"]
    assert answer["threads"] == report["parent_symbols"]


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_process_pool_workers_run_pool_calls(method):
    if method not in multiprocessing.get_all_start_methods():
        pytest.skip(f"no {method} start method here")
    seeds = [1, 2, 3, 4]
    expected = [long_calls.small_basis(seed) for seed in seeds]  # the pool is started here first
    with multiprocessing.get_context(method).Pool(2) as workers:
        got = workers.map_async(long_calls.small_basis, seeds).get(timeout=300)
    assert got == expected


# ---- the fatal error --------------------------------------------------------------------------


def test_fatal_error_is_reachable_by_its_qualified_name():
    fatal = _core.FatalError
    assert fatal.__module__ == "ombrel._core" and fatal.__qualname__ == "FatalError"
    assert issubclass(fatal, BaseException) and not issubclass(fatal, Exception)
    from ombrel._core import FatalError

    assert FatalError is fatal
    # It stays out of the public names, which are exactly the registered ones.
    assert "FatalError" not in dir(_core)
    assert "FatalError" not in _core.__all__
    with pytest.raises(AttributeError, match=r"^module 'ombrel._core' has no attribute 'nothing'$"):
        _core.nothing


def test_fatal_error_pickles_with_its_message_and_notes():
    error = _core.FatalError("out of memory")
    error.add_note("while processing 're'")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(error, protocol))
        assert type(back) is _core.FatalError
        assert back.args == ("out of memory",)
        assert back.__notes__ == ["while processing 're'"]


# Calls whose buffers need 12 to 15 MB: under the 16 MiB below which a call is compared with
# physical memory alone, so the call goes ahead, but past the address-space cap of the process that
# runs it, 4 MiB above what it has mapped (helpers.limit_address_space), where the allocation
# fails. (A call past the 16 MiB is refused up front, with a ValueError: tests/test_sizes.py.)
EXHAUSTED_CAP = 4 << 20
EXHAUSTED = {
    "run_symbols": "_core.run_symbols(3 * 2**16, 1, 4.0, 0.5, 0.02, 0.6, 0.05, 1e3, 1e3, 0.0, 1e8, "
                   "10.0, 0.25, 2**12, False)",
    "run_tlo": "long_calls.tlo_of(3 * 2**19)",
}

# The cap follows the imports, which would not fit under it. The child runs on one processor, so
# that its worker pool starts no threads: their stacks would not fit under the cap either.
EXHAUSTED_CHILD = """
import os
import long_calls
os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])
limit_address_space({cap})
try:
    {call}
except BaseException as e:
    print(type(e).__name__, isinstance(e, Exception), e.args)
"""


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more than the address limit")
@pytest.mark.parametrize("name", sorted(EXHAUSTED))
def test_exhausted_allocation_is_the_fatal_error_named_on_stderr(name):
    # The call raises the module's fatal-error exception (not an Exception) instead of ending
    # the interpreter, and names itself on standard error.
    done = run_child(EXHAUSTED_CHILD.format(cap=EXHAUSTED_CAP, call=EXHAUSTED[name]))
    assert done.stdout.strip() == "FatalError False ('out of memory',)", done.stderr
    assert f"ombrel: fatal internal error: out of memory (in {name}())" in done.stderr


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more than the address limit")
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_fatal_error_in_a_worker_reaches_the_parent(method):
    # A worker that meets the fatal error (an allocation past its address-space cap) sends it back
    # pickled; the parent re-raises it, with its message, as the same class. Before, unpickling
    # failed: the class had no reachable name. The allocation is a billion-entry argument's: a
    # call's own buffers are refused up front past the cap, and a forked worker's heap may hold
    # the 12 MB of the calls above already.
    if method not in multiprocessing.get_all_start_methods():
        pytest.skip(f"no {method} start method here")
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context,
                                                initializer=limit_address_space,
                                                initargs=(1 << 30,)) as workers:
        assert workers.submit(long_calls.tlo_of, 4096).result(timeout=300) == 4096
        exhausted = workers.submit(_core.herm_eig, range(10**9), [0.0])
        with pytest.raises(_core.FatalError) as caught:
            exhausted.result(timeout=300)
        assert caught.value.args == ("out of memory",)
        assert caught.value.__notes__ == ["while processing 're'"]
