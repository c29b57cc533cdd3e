"""Long calls and the child-process drivers of tests/test_pool.py and tests/test_pickle.py.

Each entry of LONG is a call of one of the simulations, or of the Wigner function, sized to run
for one to two seconds on eight idle cores, with a fingerprint of its result (exact bytes, JSON
ready). Each entry of HELD is a call that loops long on the calling thread (or waits there for the
GPU), sized to run well over a second here, often minutes, beside a short call through the same
code whose bytes the interrupted call must leave unchanged; PICKLED's entries pickle, copy or
restore a large object. The drivers run in child processes started by the tests (drive,
interrupted): signals and fork() must not touch the pytest process. The module is importable by
name, so process pools with the spawn start method find the workers defined here.
"""

import copy
import hashlib
import json
import os
import pickle
import select
import signal
import subprocess
import sys
import threading
import time

import numpy as np

import solver_cases
from helpers import UNDER_ASAN
from ombrel import _core

# Under AddressSanitizer every call runs a few times slower: the sizes shrink to match.
SCALE = 4 if UNDER_ASAN else 1

BASIS_ARGS = dict(seed=99, intensities=(0.6, 0.2, 0.05), probs=(0.5, 0.3, 0.2), t=0.4, eta=0.25,
                  dark=0.02, misalign=0.03, sift=0.6, chunk=0)


def basis_fingerprint(out):
    record = [out.n_pulses, out.sent, out.clicks, out.sifted, out.errors]
    record += [x.hex() for x in out.gain + out.qber]
    return record + [out.sift_rate.hex(), out.key_share.hex()]


def run_basis(n):
    return basis_fingerprint(_core.run_basis(n, **BASIS_ARGS))


def symbols_fingerprint(out):
    names = ("v_err", "v_wrap", "t_hat", "t_chan", "sigma2_hat", "xi_hat", "t_ideal", "xi_ideal",
             "pilot_snr", "cfo")
    return [getattr(out, name).hex() for name in names] + [out.n_used]


def clicks_fingerprint(out):
    names = ("n_slots", "clicks", "clicks_d0", "clicks_d1", "sifted", "doubles", "errors",
             "qber", "sift_rate", "click_rate", "visibility", "v_phase")
    return [v.hex() if isinstance(v, float) else v for v in (getattr(out, n) for n in names)]


def digest(array):
    return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()


def fingerprint(value):
    """The exact bytes of a result, JSON ready: floats in hex, arrays as digests, states by their
    moments, the symbol statistics without their timings, sequences element by element."""
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, np.ndarray):
        return digest(value)
    if isinstance(value, (tuple, list)):
        return [fingerprint(v) for v in value]
    if isinstance(value, _core.GaussianState):
        return [digest(value.mean()), digest(value.cov())]
    if isinstance(value, _core.SymStats):
        return fingerprint([getattr(value, name) for name in
                            ("t_hat", "t_chan", "sigma2", "xi", "pilot_snr", "n_used", "groups")])
    return value


def _wigner():
    state = _core.FockState.coherent(3.0, 1.0, 200)
    xs = np.linspace(-6.0, 6.0, 401 // SCALE)
    return digest(state.wigner(xs, xs + 0.001))


LONG = {
    "run_basis": lambda: basis_fingerprint(_core.run_basis(250_000_000 // SCALE, **BASIS_ARGS)),
    "run_symbols": lambda: symbols_fingerprint(_core.run_symbols(
        2**24 // SCALE, 1, 4.0, 0.5, 0.02, 0.6, 0.05, 1e3, 1e3, 2e6, 1e8, 10.0, 0.25, 256, False)),
    "run_clicks": lambda: clicks_fingerprint(_core.run_clicks(
        40_000_000 // SCALE, 7, 0.2, 0.5, 0.6, 1e-4, 0.97, 1, 0.0, 1e9, 0.0, 0.0, 0, False)),
    "cascade_run": lambda: [x.hex() if isinstance(x, float) else x for x in _core.cascade_run(
        0.02, 100000, [73, 146, 292, 584], True, 1, 1200 // SCALE)],
    "FockState.wigner": _wigner,
}

# ---- calls that loop long on the calling thread -------------------------------------------------
# Each maker builds its arguments (outside the timed call) and returns (call, check): `call` runs
# well over a second here and is only ever interrupted, `check` is a short call through the same
# code. Sizes hold under the address sanitizer too: the long call is stopped a second in whatever
# its size (or as SIGNAL_AT says), and the checks are small. Freeing a buffer is part of the
# latency: the sample buffers are allocated in huge pages where the system allows, which unmap
# in milliseconds (ordinary pages take about 0.05 s a gigabyte), but under the address sanitizer
# a gigabyte takes 0.1 s or more: the buffers of a gigabyte and above shrink there by SCALE.


def _rng():
    return np.random.default_rng(7)


def _dm_secure(m, nc, check_nc, check_steps):
    return (lambda: _core.dm_secure(m, 0.75, 0.1, 0.01, nc),
            lambda: _core.dm_secure(m, 0.75, 0.1, 0.01, check_nc, steps=check_steps))


def _dm_relaxed():
    args = (4, 0.75, 0.1, 0.01, 2, 1e-3, 1e-3, 3e-3, 30.0, 900.0)
    # Every step given is taken here: the walk keeps improving for thousands of steps.
    return (lambda: _core.dm_relaxed(*args, steps=2**62), lambda: _core.dm_relaxed(*args, steps=5))


def _herm_cone():
    rng = _rng()
    big = solver_cases.cone_args(*solver_cases.cone_programme(rng, 150, 299, False))
    small = solver_cases.cone_args(*solver_cases.cone_programme(rng, 12, 10, False))
    return lambda: _core.herm_cone(*big), lambda: _core.herm_cone(*small)


def _herm(function, side, check_side):
    rng = _rng()
    big, small = solver_cases.hermitian(rng, side), solver_cases.hermitian(rng, check_side)
    return (lambda: function(big.real.ravel(), big.imag.ravel()),
            lambda: function(small.real.ravel(), small.imag.ravel()))


def _lp_dual():
    rng = _rng()
    big = solver_cases.lp_programme(rng, 512, 256)
    small = solver_cases.lp_programme(rng, 40, 20)
    return (lambda: _core.lp_dual(big[0], big[1].ravel(), big[2], big[3]),
            lambda: _core.lp_dual(small[0], small[1].ravel(), small[2], small[3]))


def _lmi(rng, n, p):
    """sdp_lmi's arguments for min c.v s.t. 2I + sum_i v_i F_i > 0, F_i random symmetric of unit
    scale: v = 0 is strictly feasible, and c_i = tr(F_i Z) for a Z > 0 bounds the minimum."""
    fs = [2.0 * np.eye(p)] + [solver_cases.sym(rng, p) / np.sqrt(p) for _ in range(n)]
    w = rng.normal(size=(p, p))
    z = w @ w.T + 0.1 * np.eye(p)
    c = [float(np.sum(f * z)) for f in fs[1:]]
    return c, [p], solver_cases.sdp_mats([fs]), [0.0] * n


def _sdp_lmi():
    rng = _rng()
    big, small = _lmi(rng, 60, 40), _lmi(rng, 6, 4)
    return lambda: _core.sdp_lmi(*big), lambda: _core.sdp_lmi(*small)


def _sampling(method, shots):
    sample = getattr(_core.GaussianState.epr(0.5), method)
    angle = (0.0,) if method == "homodyne" else ()
    return lambda: sample(0, *angle, shots, 1), lambda: sample(0, *angle, 1001, 1)


def _from_moments(modes):
    """A covariance A A^T / 2n + I of n modes (bona fide: V >= I), and its first mode's block."""
    rng = _rng()
    d = 2 * modes
    a = rng.normal(size=(d, d))
    cov = a @ a.T / d + np.eye(d)
    mean, flat, block = [0.0] * d, cov.ravel().tolist(), cov[:2, :2].ravel().tolist()
    return (lambda: _core.GaussianState.from_moments(mean, flat),
            lambda: _core.GaussianState.from_moments([0.0, 0.0], block))


def _fock_eigenvalues():
    big = _core.FockState.thermal(50.0, 512).displace(1.0, 0.5)
    small = _core.FockState.thermal(2.0, 16).displace(1.0, 0.5)
    return big.eigenvalues, small.eigenvalues


def _dm_relent():
    big, small = _core.dm_honest(8, 0.75, 0.5, 0.02, 30), _core.dm_honest(4, 0.75, 0.5, 0.02, 4)
    return lambda: _core.dm_relent(8, 30, *big), lambda: _core.dm_relent(4, 4, *small)


# 8192 modes hold 2 GB of covariance, whose unmapping under the address sanitizer takes as long
# as the bound on the latency: there, half as many modes hold a quarter of it.
MODES = 8192 if SCALE == 1 else 4096


def _vacuum(modes, method):
    """`method` on the vacuum of `modes` modes, checked on two."""
    big, small = _core.GaussianState.vacuum(modes), _core.GaussianState.vacuum(2)
    return lambda: method(big), lambda: method(small)


def _thermal_moments(modes):
    """from_moments of a thermal state of `modes` modes given as NumPy arrays (covariance I)."""
    d = 2 * modes
    mean, cov = np.zeros(d), np.eye(d).ravel()
    return (lambda: _core.GaussianState.from_moments(mean, cov),
            lambda: _core.GaussianState.from_moments([0.0, 0.0], [1.0, 0.0, 0.0, 1.0]))


def _herm_input(big, small):
    """herm_eig with a real plane `big` that takes seconds to convert (and is then refused for
    its length), checked with the 2 x 2 matrix `small`."""
    return lambda: _core.herm_eig(big, [0.0]), lambda: _core.herm_eig(small, [0.0] * 4)


def _replay_input(big, small):
    """cascade_replay with an order `big` that converts item by item (and is then refused for
    its length), checked with the order `small` of four bits over one pass."""
    return (lambda: _core.cascade_replay([0, 1, 0, 1], big, [2], False),
            lambda: _core.cascade_replay([0, 1, 0, 1], small, [2], False))


def _frames_read(n):
    big, small = (_core.run_tlo(k, *TLO_ARGS, True) for k in (n, 2**16))
    return lambda: big.frames_x, lambda: small.frames_x


GPU_ARGS = (1, 4.0, 0.5, 0.01, 0.6, 0.01, 1e3, 1e3, 1e8, 10.0, 0.25)


def _gpu_symbols(contended):
    """gpu_symbols at 2^28 symbols; with `contended`, another thread calls gpu_empty 0.3 s in,
    which waits for the pool that the call holds while it looks for signals. The check tells
    whether that gpu_empty has returned by then (it must not deadlock with the look)."""
    waiter = []

    def call():
        if contended:
            waiter.append(threading.Thread(target=lambda: (time.sleep(0.3), _core.gpu_empty()),
                                           daemon=True))
            waiter[0].start()
        return _core.gpu_symbols(2**28, *GPU_ARGS)

    def check():
        for thread in waiter:
            thread.join(120)
        return [_core.gpu_symbols(2**16, *GPU_ARGS), not any(t.is_alive() for t in waiter)]

    return call, check


HELD = {
    "dm_secure(4, nc=24)": lambda: _dm_secure(4, 24, 4, 2),
    "dm_secure(8, nc=20)": lambda: _dm_secure(8, 20, 2, 1),
    "dm_relaxed(steps=2**62)": _dm_relaxed,
    "herm_cone(side 150, 299 rows)": _herm_cone,
    "homodyne(2**26)": lambda: _sampling("homodyne", 2**26),
    "homodyne(2**27), signal 0.1 s in": lambda: _sampling("homodyne", 2**27 // SCALE),
    "heterodyne(2**26), signal 0.1 s in": lambda: _sampling("heterodyne", 2**26 // SCALE),
    "herm_eig(side 480)": lambda: _herm(_core.herm_eig, 480, 24),
    "lp_dual(256 x 512)": _lp_dual,
    "gpu_symbols(2**28)": lambda: _gpu_symbols(False),
    "gpu_symbols(2**28), gpu_empty waiting": lambda: _gpu_symbols(True),
    # Further calls of the same kind: every one runs past half a second at these sizes.
    "herm_residual(side 480)": lambda: _herm(_core.herm_residual, 480, 24),
    "sdp_lmi(60 variables, side 40)": _sdp_lmi,
    "rrdps_simplex(4096, 4095)": lambda: (lambda: _core.rrdps_simplex(4096, 4095),
                                          lambda: _core.rrdps_simplex(10, 3)),
    "FockState.eigenvalues(cutoff 512)": _fock_eigenvalues,
    "GaussianState.from_moments(1200 modes)": lambda: _from_moments(1200),
    "heterodyne(2**25)": lambda: _sampling("heterodyne", 2**25),
    "dm_relent(8, nc=30)": _dm_relent,
    # The Poisson head walks the ~80 sqrt(l mu) terms around the mode: minutes at mu = 1e12.
    "rrdps_src(4096, mu=1e12)": lambda: (lambda: _core.rrdps_src(4096, 1e12, 2**62),
                                         lambda: _core.rrdps_src(4096, 0.5, 10)),
    # Copies, fills, scans and argument conversions of caller-sized buffers, a second or more
    # each at these sizes, before (or instead of) any loop.
    "GaussianState.vacuum(8192)": lambda: (lambda: _core.GaussianState.vacuum(MODES),
                                           lambda: _core.GaussianState.vacuum(2)),
    "GaussianState.displace(8192 modes)": lambda: _vacuum(MODES,
                                                          lambda s: s.displace(0, 1.0, 0.5)),
    "GaussianState.cov(8192 modes)": lambda: _vacuum(MODES, lambda s: s.cov()),
    "GaussianState.from_moments(4096 modes)": lambda: _thermal_moments(MODES // 2),
    "herm_eig(a list of 2**27 floats)": lambda: _herm_input([0.0] * 2**27, [2.0, 0.0, 0.0, 1.0]),
    "herm_eig(a float64 array of 2**28)": lambda: _herm_input(np.ones(2**28 // SCALE),
                                                              np.array([2.0, 0.0, 0.0, 1.0])),
    "cascade_replay(a uint32 array of 2**25)": lambda: _replay_input(
        np.zeros(2**25, np.uint32), np.arange(4, dtype=np.uint32)),
    "SimOut.frames_x (2**27 symbols)": lambda: _frames_read(2**27 // SCALE),
}


# ---- pool calls whose chunk is as long as an argument asks --------------------------------------
# One chunk holds a row of a Husimi grid, a group of pilot blocks or the caller's `chunk` of
# pulses: each looks for a reason to stop inside it. Made like HELD's entries. So is a pool call
# whose output is as large as the caller asks: its buffers are not swept with zeros on one thread
# before the loop that writes them.
SYMBOLS_ARGS = (1, 4.0, 0.5, 0.02, 0.6, 0.05, 0.0, 0.0, 1234.5, 1e8, 10.0, 0.25)
CLICKS_ARGS = (7, 0.2, 0.5, 0.6, 1e-4, 0.97, 1, 1e3, 1e9, 0.0, 0.0)
TLO_ARGS = (1, 4.0, 0.5, 0.01, 0.6, 0.01, 1e3, 1e-9, 1e9)


def _husimi():
    big, small = _core.FockState.coherent(1.0, 0.0, 512), _core.FockState.coherent(1.0, 0.0, 40)
    xs, ps = np.linspace(-3, 3, 4000), np.linspace(-3, 3, 2)
    return lambda: big.husimi(xs, ps), lambda: small.husimi(xs[::40], ps)


def _one_block(n):
    return lambda: symbols_fingerprint(_core.run_symbols(n, *SYMBOLS_ARGS, n // 2, False))


def _one_chunk(n):
    return lambda: clicks_fingerprint(_core.run_clicks(n, *CLICKS_ARGS, n, False, jitter=1e-11))


def _basis_leaves(n, chunk, **extra):
    """run_basis over n pulses in leaves of `chunk`, checked by one leaf of 2^16."""
    def run(n, chunk):
        return basis_fingerprint(_core.run_basis(n, **{**BASIS_ARGS, **extra, "chunk": chunk}))

    return lambda: run(n // SCALE, chunk // SCALE), lambda: run(2**16, 2**16)


def _short_blocks(n):
    return lambda: symbols_fingerprint(_core.run_symbols(n, *SYMBOLS_ARGS, 2, False))


def _records(n):
    """run_clicks keeping its records, without phase noise (the per-pulse buffers are the phase
    bits, the flags and the three records)."""
    def run(n):
        out = _core.run_clicks(n, *CLICKS_ARGS[:7], 0.0, *CLICKS_ARGS[8:], 0, True)
        records = (out.record_d0, out.record_d1, out.record_bit)
        return clicks_fingerprint(out) + [hashlib.sha256(r).hexdigest() for r in records]

    return lambda: run(n), lambda: run(2**16)


def _grid(method, nx, np_):
    state = _core.FockState.fock(0, 1)
    xs, ps = np.linspace(-3.0, 3.0, nx), np.linspace(-3.0, 3.0, np_)
    grid = getattr(state, method)
    return lambda: grid(xs, ps), lambda: grid(xs[:: nx // 64], ps[:: np_ // 64])


def _tlo_frames(n):
    def run(n):
        out = _core.run_tlo(n, *TLO_ARGS, True)
        return [symbols_fingerprint(out), digest(out.frames_x), digest(out.frames_p)]

    return lambda: run(n // SCALE), lambda: run(2**16)


CHUNKED = {
    "FockState.husimi(cutoff 512, 2 rows)": _husimi,
    # At 2^24 symbols the whole run took a second here, and the signal sometimes found it done.
    "run_symbols(2**25, block 2**24)": lambda: (_one_block(2**25), _one_block(2**16)),
    "run_clicks(2**25, chunk 2**25)": lambda: (_one_chunk(2**25), _one_chunk(2**16)),
    # One leaf on the calling thread; three leaves, one a thread; eight leaves of three bases.
    "run_basis(10**9, chunk 10**9)": lambda: _basis_leaves(10**9, 10**9),
    "run_basis(3 * 10**9, chunk 2**30)": lambda: _basis_leaves(3 * 10**9, 2**30),
    "run_basis(10**9, chunk 2**27, bases=3)": lambda: _basis_leaves(10**9, 2**27, bases=3),
    # Two frames of 2 GB each beside 2 GB of phases, 0.7 s in the making here.
    "run_tlo(2**28, keep_frames)": lambda: _tlo_frames(2**28),
    # Three records of a gigabyte each; a bin per block of two symbols and the track through them.
    "run_clicks(2**30, keep_record)": lambda: _records(2**30 // SCALE),
    "run_symbols(2**27, block 2)": lambda: (_short_blocks(2**27), _short_blocks(2**16)),
    # Grids of 2 and 4 GB at cutoff 1, where every point is cheap.
    "FockState.wigner(2**14 x 2**14)": lambda: _grid("wigner", 2**14, 2**14 // SCALE),
    "FockState.husimi(2**14 x 2**15)": lambda: _grid("husimi", 2**14, 2**15 // SCALE),
}

# ---- pickling and restoring large objects -------------------------------------------------------
# The state of a large object, made straight from its memory into lists (__reduce__, and through
# it pickle.dumps and copy.copy), and the restoring of one (_restore): made like HELD's entries,
# each checked by the same path on a small object, by the digest of the state it gives.


def _state_digest(items):
    return hashlib.sha256(pickle.dumps(items, 5)).hexdigest()


def _simout(n):
    return _core.run_tlo(n, *TLO_ARGS, True)


def _pickled(make, big, small, how):
    """`how` on make(big), checked on make(small): "reduce" (__reduce__), "dumps" (pickle.dumps
    at protocol 5), "copy" (copy.copy) or "restore" (_restore of the object's state)."""
    if how == "restore":
        big_state, small_state = (make(n).__reduce__()[1] for n in (big, small))
        restore = type(make(small))._restore
        return (lambda: restore(*big_state),
                lambda: _state_digest(restore(*small_state).__reduce__()[1]))
    big, small = make(big), make(small)
    if how == "reduce":
        return big.__reduce__, lambda: _state_digest(small.__reduce__()[1])
    if how == "dumps":
        return (lambda: pickle.dumps(big, 5),
                lambda: hashlib.sha256(pickle.dumps(small, 5)).hexdigest())
    return lambda: copy.copy(big), lambda: _state_digest(copy.copy(small).__reduce__()[1])


# 2^25 frames are 2^26 floats, 2.7 GB as Python values; 2896 modes 2^25 floats of covariance.
# The state of 2896 modes is made in a quarter of a second under the sanitizers at half the
# size: too short for the main thread to want turns, so it keeps its size there too.
FRAMES, MODES_PICKLED = 2**25 // SCALE, 2896
PICKLED = {
    "SimOut.__reduce__ (2**25 frames)": lambda: _pickled(_simout, FRAMES, 2**16, "reduce"),
    "pickle.dumps(SimOut of 2**25 frames)": lambda: _pickled(_simout, FRAMES, 2**16, "dumps"),
    "copy.copy(SimOut of 2**25 frames)": lambda: _pickled(_simout, FRAMES, 2**16, "copy"),
    "SimOut._restore (2**25 frames)": lambda: _pickled(_simout, FRAMES, 2**16, "restore"),
    "GaussianState.__reduce__ (2896 modes)": lambda: _pickled(
        _core.GaussianState.vacuum, MODES_PICKLED, 2, "reduce"),
    "pickle.dumps(GaussianState of 2896 modes)": lambda: _pickled(
        _core.GaussianState.vacuum, MODES_PICKLED, 2, "dumps"),
    # Restoring checks physicality, a minute of factorisation at this size.
    "GaussianState._restore (2896 modes)": lambda: _pickled(
        _core.GaussianState.vacuum, MODES_PICKLED, 2, "restore"),
}

# The seconds from the start of a HELD, CHUNKED or PICKLED call to the signal, where not 1: a
# signal that lands while an output buffer is being set up, before the loop that writes it.
SIGNAL_AT = {
    # The samplers' draws alone take a little over a second at these sizes: the signal comes
    # halfway, before the call can end on its own.
    "homodyne(2**26)": 0.5,
    "heterodyne(2**25)": 0.5,
    "homodyne(2**27), signal 0.1 s in": 0.1,
    "heterodyne(2**26), signal 0.1 s in": 0.1,
    "GaussianState.vacuum(8192)": 0.1,
    "GaussianState.displace(8192 modes)": 0.1,
    "GaussianState.cov(8192 modes)": 0.1,
    "herm_eig(a list of 2**27 floats)": 0.2,
    "herm_eig(a float64 array of 2**28)": 0.2,
    "cascade_replay(a uint32 array of 2**25)": 0.2,
    "SimOut.frames_x (2**27 symbols)": 0.1,
    "run_tlo(2**28, keep_frames)": 1.5,
    # Where the records are set up, past the phase bits' pass; in the passes over the blocks'
    # pilot bins, past the pilot pass.
    "run_clicks(2**30, keep_record)": 2.5,
    "run_symbols(2**27, block 2)": 3.0,
    "FockState.wigner(2**14 x 2**14)": 0.3,
    "FockState.husimi(2**14 x 2**15)": 0.1,
    # While the state's lists are made: an interrupt frees the floats made so far, in about a
    # quarter of the time it took to make them, before the KeyboardInterrupt arrives (the
    # interpreter's pickler, which writes the lists afterwards, looks for no signal). A SimOut's
    # signal comes past the first 0.2 s, where the frames were once copied in paced pieces
    # before the lists were made in one go.
    "SimOut.__reduce__ (2**25 frames)": 0.4,
    "pickle.dumps(SimOut of 2**25 frames)": 0.4,
    "copy.copy(SimOut of 2**25 frames)": 0.4,
    "GaussianState.__reduce__ (2896 modes)": 0.2,
    "pickle.dumps(GaussianState of 2896 modes)": 0.2,
    # The conversion of the frames takes about a second here.
    "SimOut._restore (2**25 frames)": 0.2,
}


def main_thread_clock(pid):
    """(monotonic seconds, seconds the main thread of process `pid` has spent runnable but waiting
    for a processor), the second 0 where the kernel does not report it. The difference of two
    readings, the time less the waits, is the time the thread could use: on a loaded machine
    the latency from a signal to the interrupt is measured in it."""
    now = time.monotonic()
    try:
        with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
            waited = int(f.read().split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        waited = 0.0
    return now, waited


# ---- the parent's side: a driver in a fresh interpreter ------------------------------------------

HERE = os.path.dirname(os.path.abspath(__file__))


def drive(driver, *args, timeout=900):
    """Runs long_calls.<driver>(*args) in a fresh interpreter and returns its JSON report."""
    done = subprocess.run([sys.executable, os.path.join(HERE, "long_calls.py"), driver,
                           json.dumps(args)], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def interrupted(name, timeout=120):
    """Runs interrupt(name) in a fresh interpreter and sends it SIGINT from here, as a terminal
    does, once the call has run for the delay the child names. Returns the child's report with
    `latency`: the seconds from the signal to the KeyboardInterrupt less the time the child's
    main thread spent waiting for a processor meanwhile, so that a loaded machine does not
    lengthen it."""
    child = subprocess.Popen([sys.executable, os.path.join(HERE, "long_calls.py"), "interrupt",
                              json.dumps([name])], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        if not select.select([child.stdout], [], [], timeout)[0]:
            raise subprocess.TimeoutExpired(child.args, timeout)
        started = child.stdout.readline()
        assert started, child.communicate(timeout=timeout)[1]
        time.sleep(json.loads(started)["delay"])
        os.kill(child.pid, signal.SIGINT)
        sent = main_thread_clock(child.pid)
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise AssertionError(f"{name}: no answer within {timeout} s") from None
    assert child.returncode == 0, err
    report = json.loads(out)
    if report["caught"]:
        (t1, waited1), (t0, waited0) = report["caught"], sent
        report["latency"] = (t1 - t0) - (waited1 - waited0)
    return report


# ---- drivers (run as `python long_calls.py <driver> <json argument>`) ------------------------


def interrupt(name):
    """Runs the check of LONG[name], HELD[name] or CHUNKED[name] (for LONG, the call itself in
    full), prints a line {"delay": seconds} and starts the call; the test sends SIGINT `delay`
    after reading that line: 1 s for HELD and CHUNKED (or as SIGNAL_AT says), half a second or a
    quarter of the call for LONG. Then runs the check again. Reports whether the call ended in
    KeyboardInterrupt, main_thread_clock() when it did, and whether the second check gave the
    bytes of the first. A call that ends before the signal waits for it, and is reported as
    completed."""
    # The interpreter's own handler, also where this process started with SIGINT ignored (as a
    # background job of a shell without job control does).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if name in LONG:
        call = check = LONG[name]
    else:
        call, check = (HELD.get(name) or CHUNKED.get(name) or PICKLED[name])()
    start = time.monotonic()
    reference = fingerprint(check())
    full = time.monotonic() - start
    delay = min(0.5, full / 4) if name in LONG else SIGNAL_AT.get(name, 1.0)
    print(json.dumps(dict(delay=delay)), flush=True)
    outcome, caught = "interrupted", None
    try:
        call()
        outcome = "completed"
        time.sleep(3600)  # the signal lands here
    except KeyboardInterrupt:
        caught = main_thread_clock(os.getpid())
    again = fingerprint(check())
    return dict(full=full, outcome=outcome, caught=caught, same=again == reference)


def turns(name, seconds):
    """Runs the call of PICKLED[name] on another thread, which keeps its result, while this, the
    main thread, sleeps a millisecond at a time; reports the longest wait for one of its turns
    (from one wake-up to the next) over the call or its first `seconds`, whichever ends first,
    how long that was, and the time this thread spent waiting for a processor meanwhile (each
    turn asks for the lock once: a file read here would ask again). Then ends the process
    without waiting for the call."""
    call, _ = PICKLED[name]()
    done, kept = threading.Event(), []

    def run():
        kept.append(call())
        done.set()

    worker = threading.Thread(target=run, daemon=True)
    first = main_thread_clock(os.getpid())
    start = last = time.monotonic()
    longest = 0.0
    worker.start()
    while not done.is_set() and last - start < seconds:
        time.sleep(0.001)
        now = time.monotonic()
        longest = max(longest, now - last)
        last = now
    end = main_thread_clock(os.getpid())
    report = dict(longest=longest, watched=last - start, waited=end[1] - first[1],
                  finished=done.is_set())
    print(json.dumps(report), flush=True)
    os._exit(0)


def handler_runs(name):
    """A signal whose handler returns normally (it counts) does not stop LONG[name]: the call
    completes with the bytes of an undisturbed run, and the handler ran while the call did."""
    call = LONG[name]
    start = time.monotonic()
    reference = call()
    took = time.monotonic() - start
    seen = []
    signal.signal(signal.SIGUSR1, lambda *_: seen.append(time.monotonic()))
    # A quarter of the way through the call: a fixed delay could outlast it on a fast machine.
    timer = threading.Timer(took / 4, os.kill, (os.getpid(), signal.SIGUSR1))
    timer.start()
    result = call()
    ended = time.monotonic()
    timer.join()
    return dict(same=result == reference, handled=len(seen), during=bool(seen) and seen[0] < ended)


def handler_calls_gpu():
    """A signal handler that calls a GPU function while gpu_symbols waits for the device, during
    the call's look for signals, with the pool held by that call: reports what the handler saw
    and whether the next GPU call gives the bytes it gave before."""
    def words():
        return digest(_core.gpu_words(1, 1, 0, 64, 0))

    reference = words()
    seen = []

    def handler(*_):
        try:
            words()
            seen.append("ran")
        except RuntimeError as error:
            seen.append(str(error))

    signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGUSR1))
    timer.start()
    _core.gpu_symbols(2**26, *GPU_ARGS)
    timer.join()
    return dict(seen=seen, same=words() == reference)


def fork_busy(n_busy, n_child):
    """Thread A keeps the pool busy with a long run_basis while the main thread forks; the child
    runs its own pool calls and reports their fingerprints through a pipe (or nothing, if it
    hangs: the parent gives up after a minute and kills it). Prints the report itself and ends
    the process without waiting for thread A."""
    expected = run_basis(n_child)
    busy = threading.Thread(target=run_basis, args=(n_busy,), daemon=True)
    busy.start()
    time.sleep(0.3)
    still_busy = busy.is_alive()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            answer = dict(result=run_basis(n_child),
                          twice=run_basis(n_child),  # the serial pool serves any number of calls
                          threads=_core.cpu_symbols(4096, 1, 4.0, 0.5, 0.02, 0.6, 0.05, 1e3, 1e3,
                                                    1e8, 10.0, 0.25).t_hat.hex())
        except BaseException as error:  # report it rather than vanish
            answer = dict(error=repr(error))
        os.write(write_end, json.dumps(answer).encode())
        os._exit(0)
    os.close(write_end)
    chunks, deadline = [], time.monotonic() + 60
    os.set_blocking(read_end, False)
    while time.monotonic() < deadline:
        try:
            chunk = os.read(read_end, 1 << 16)
        except BlockingIOError:
            time.sleep(0.05)
            continue
        if not chunk:
            break
        chunks.append(chunk)
    if time.monotonic() >= deadline:
        os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    answer = json.loads(b"".join(chunks) or b"null")
    parent_symbols = _core.cpu_symbols(4096, 1, 4.0, 0.5, 0.02, 0.6, 0.05, 1e3, 1e3, 1e8, 10.0,
                                       0.25).t_hat.hex()
    # Report and leave without waiting for the busy call to finish.
    print(json.dumps(dict(still_busy=still_busy, expected=expected, answer=answer,
                          parent_symbols=parent_symbols)), flush=True)
    os._exit(0)


# ---- process-pool workers ---------------------------------------------------------------------


def small_basis(seed):
    """A pool call small enough for a process-pool worker."""
    return basis_fingerprint(_core.run_basis(300_000, **{**BASIS_ARGS, "seed": seed}))


def tlo_of(n):
    """run_tlo at n symbols: its n_used."""
    out = _core.run_tlo(n, 3, 4.0, 0.5, 0.02, 0.6, 0.05, 1e3, 1e-9, 1e8, False)
    return out.n_used


if __name__ == "__main__":
    driver = {"interrupt": interrupt, "turns": turns, "handler_runs": handler_runs,
              "handler_calls_gpu": handler_calls_gpu, "fork_busy": fork_busy}
    print(json.dumps(driver[sys.argv[1]](*json.loads(sys.argv[2]))))
