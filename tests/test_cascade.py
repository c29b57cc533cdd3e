"""Cascade error correction: cascade_run and cascade_replay."""

import heapq
import math

import numpy as np
import pytest

from helpers import INF, NAN
from thread_checks import narrow_fingerprints, one_cpu_fingerprints, ticks_while
from ombrel import _core

ARENA = "{} bits over {} passes is {} block-index cells, above the 16777216 this holds in one arena"


def h2(p):
    return -p * math.log2(p) - (1 - p) * math.log2(1 - p)


def bs_sizes(p, n, passes):
    """Block sizes of the original protocol: k1 = ceil(0.73/p), doubling per pass (G. Brassard
    and L. Salvail, EUROCRYPT '93, LNCS 765, 410 (1994))."""
    k = max(1, math.ceil(0.73 / p))
    return [min(k << i, n) for i in range(passes)]


# ---- an independent reference ------------------------------------------------------------------
def reference(err, order, sizes, reuse):
    """Cascade on one frame, written with Python lists and heapq: every pass discloses its block
    parities (the last one of a later pass follows from the frame's parity), bisects odd blocks
    shortest first and re-queues every known block whose parity a correction turns odd."""
    err = list(err)
    n, passes = len(err), len(sizes)
    blocks = []  # [start, length, parity]
    holders = [[] for _ in range(n)]  # blocks holding each bit (top-level and halves)
    heap = []
    disclosed = 0

    def parity(start, length):
        return sum(err[order[i]] for i in range(start, start + length)) % 2

    def add(start, length, par):
        k = len(blocks)
        blocks.append([start, length, par])
        if par:
            heapq.heappush(heap, (length, k))
        for i in range(start, start + length):
            holders[order[i]].append(k)

    for p in range(passes):
        cuts = [(o, min(sizes[p], n - o)) for o in range(0, n, sizes[p])]
        disclosed += len(cuts) - (1 if p else 0)
        for o, length in cuts:
            add(p * n + o, length, parity(p * n + o, length))
        while heap:
            length, k = heapq.heappop(heap)
            if not blocks[k][2]:
                continue
            s = blocks[k][0]
            while length > 1:
                h = length // 2
                q = parity(s, h)
                disclosed += 1
                if reuse:
                    add(s, h, q)
                    add(s + h, length - h, q ^ 1)
                s, length = (s + h, length - h) if q == 0 else (s, h)
            b = order[s]
            err[b] ^= 1
            for t in holders[b]:
                blocks[t][2] ^= 1
                if blocks[t][2]:
                    heapq.heappush(heap, (blocks[t][1], t))
    return disclosed, sum(err)


def frame_draws(qber, n, sizes, seed, f=0):
    """The error pattern and the end-to-end permutations cascade_run uses for frame f, rebuilt
    from the raw generator words (cpu_words): bit k is word k of the run from counter f*B on
    (stage 40); pass p >= 1 shuffles the previous order by Fisher-Yates with j = (w*(i+1)) >> 32,
    word s of the run from counter (f*P + p)*B on (stage 41)."""
    b, passes = -(-n // 4), len(sizes)
    words = _core.cpu_words(seed, 40, f * b, b, 0)[:n]
    err = (qber > (words | 1) * 2.0**-32).astype(np.uint8)
    work = list(range(n))
    order = []
    for p in range(passes):
        if p >= 1 and n >= 2:
            w = _core.cpu_words(seed, 41, (f * passes + p) * b, -(-(n - 1) // 4), 0)
            for s in range(n - 1):
                i = n - 1 - s
                j = (int(w[s]) * (i + 1)) >> 32
                work[i], work[j] = work[j], work[i]
        order.extend(work)
    return err, order


# ---- validation --------------------------------------------------------------------------------
RUN = dict(qber=0.05, frame=1000, sizes=[15, 30], reuse=False, seed=1, frames=2)
BLOCK_MSG = "block sizes must be >= 1: the k_i of"

RUN_BAD = [
    pytest.param(dict(qber=-0.0001), "qber must be in [0, 1/2], got -0.0001", id="qber-neg"),
    pytest.param(dict(qber=0.5000001), "qber must be in [0, 1/2], got 0.5000001", id="qber-high"),
    pytest.param(dict(qber=NAN), "qber must be in [0, 1/2], got NaN", id="qber-nan"),
    pytest.param(dict(qber=INF, frame=0), "qber must be in [0, 1/2], got inf", id="qber-first"),
    pytest.param(dict(frame=0), "frame must be in 1..=4194304 bits, got 0", id="frame-zero"),
    pytest.param(dict(frame=4194305), "frame must be in 1..=4194304 bits, got 4194305",
                 id="frame-high"),
    pytest.param(dict(frame=0, sizes=[]), "frame must be in 1..=4194304 bits, got 0",
                 id="frame-before-sizes"),
    pytest.param(dict(sizes=[]), "sizes must hold at least one pass, one block size per pass",
                 id="no-pass"),
    pytest.param(dict(frame=4194304, sizes=[1] * 5), ARENA.format(4194304, 5, 20971520),
                 id="arena"),
    pytest.param(dict(frame=1000, sizes=[0] * 16778), ARENA.format(1000, 16778, 16778000),
                 id="arena-before-sizes"),
    pytest.param(dict(sizes=[15, 0]), BLOCK_MSG, id="size-zero"),
    pytest.param(dict(sizes=[0], frames=0), BLOCK_MSG, id="size-before-frames"),
    pytest.param(dict(frames=0), "frames must be >= 1", id="frames-zero"),
]


@pytest.mark.parametrize(("change", "message"), RUN_BAD)
def test_run_rejects(change, message):
    with pytest.raises(ValueError) as info:
        _core.cascade_run(**{**RUN, **change})
    text = str(info.value)
    if message == BLOCK_MSG:
        assert text.startswith(message) and "Table 1" in text
    else:
        assert text == message


REPLAY_BAD = [
    pytest.param(dict(err=[]), "frame must be in 1..=4194304 bits, got 0", id="empty"),
    pytest.param(dict(sizes=[]), "sizes must hold at least one pass, one block size per pass",
                 id="no-pass"),
    pytest.param(dict(sizes=[0, 2], err=[2, 0, 0]), BLOCK_MSG, id="size-before-bits"),
    pytest.param(dict(err=[0, 2, 1]), "err is a bit pattern: every entry is 0 or 1", id="two"),
    pytest.param(dict(err=bytes([1, 0, 255]), order=[0]),
                 "err is a bit pattern: every entry is 0 or 1", id="bits-before-order"),
    pytest.param(dict(order=[0, 1, 2, 0, 1]),
                 "order carries 5 entries; one permutation of 3 per pass over 2 passes is 6",
                 id="order-short"),
    pytest.param(dict(order=[0, 1, 3, 0, 1, 2]), "pass 0 of order is not a permutation of 0..3",
                 id="entry-n"),
    pytest.param(dict(order=[0, 1, 2, 2, 1, 2]), "pass 1 of order is not a permutation of 0..3",
                 id="repeat"),
    pytest.param(dict(order=[0, 1, 2, 0, 1, 4294967295]),
                 "pass 1 of order is not a permutation of 0..3", id="entry-huge"),
    pytest.param(dict(order=[1, 1, 2, 0, 1, 7]), "pass 0 of order is not a permutation of 0..3",
                 id="first-pass-named"),
]
REPLAY = dict(err=[1, 0, 1], order=[0, 1, 2, 2, 0, 1], sizes=[2, 3], reuse=True)


@pytest.mark.parametrize(("change", "message"), REPLAY_BAD)
def test_replay_rejects(change, message):
    with pytest.raises(ValueError) as info:
        _core.cascade_replay(**{**REPLAY, **change})
    assert str(info.value).startswith(message)
    if message != BLOCK_MSG:
        assert str(info.value) == message


@pytest.mark.parametrize(("call", "exc"), [
    pytest.param(lambda: _core.cascade_replay("101", [0, 1, 2], [3], False), TypeError, id="err-str"),
    pytest.param(lambda: _core.cascade_replay([1, 0], "01", [2], False), TypeError, id="order-str"),
    pytest.param(lambda: _core.cascade_run(0.1, 10, "5", False, 1, 1), TypeError, id="sizes-str"),
    pytest.param(lambda: _core.cascade_replay([256], [0], [1], False), OverflowError, id="err-byte"),
    pytest.param(lambda: _core.cascade_replay([1], [-1], [1], False), OverflowError, id="order-neg"),
])
def test_conversion_failures(call, exc):
    with pytest.raises(exc):
        call()


def test_largest_arena_is_accepted():
    # 4194304 bits x 4 passes fills the 2^24-cell table exactly; nothing is wrong at qber = 0.
    sizes = [4194304] * 4
    assert _core.cascade_run(0.0, 4194304, sizes, False, 1, 1) == (1.0, 0)


# ---- edge cases with exact values --------------------------------------------------------------
@pytest.mark.parametrize(("frame", "sizes"), [
    pytest.param(1000, [15, 30, 60, 120], id="bs-4"),
    pytest.param(1001, [7, 1000, 3, 1001, 5000], id="ragged"),
    pytest.param(5, [5, 5, 5], id="whole-frame"),
    pytest.param(64, [2**64 - 1, 1], id="huge-size"),
    pytest.param(1, [1, 1, 1], id="one-bit"),
])
def test_no_errors_discloses_only_block_parities(frame, sizes):
    expected = -(-frame // sizes[0]) + sum(-(-frame // k) - 1 for k in sizes[1:])
    assert _core.cascade_run(0.0, frame, sizes, True, 3, 7) == (float(expected), 0)
    assert _core.cascade_replay([0] * frame, list(range(frame)) * len(sizes), sizes, False) == (
        expected, 0)


@pytest.mark.parametrize(("err", "sizes", "expected"), [
    # One bit: corrected in pass 0 without bisection; one parity either way.
    pytest.param([1], [1, 1, 1], (1, 0), id="one-wrong"),
    pytest.param([0], [4, 9], (1, 0), id="one-right"),
    # Every block the whole frame and an even number of errors: nothing is ever odd.
    pytest.param([1, 1, 0, 0, 0], [5, 10], (1, 2), id="even-whole"),
    pytest.param([1, 0, 1, 1, 0, 0, 1, 0], [8, 8, 8], (1, 4), id="four-whole"),
    # Three errors in one 8-bit block: one is found in log2(8) = 3 steps, two stay.
    pytest.param([1, 1, 1, 0, 0, 0, 0, 0], [8, 8], (4, 2), id="odd-whole"),
])
def test_replay_identity_orders(err, sizes, expected):
    n = len(err)
    for reuse in (False, True):
        assert _core.cascade_replay(err, list(range(n)) * len(sizes), sizes, reuse) == expected


def test_bytes_are_taken_byte_by_byte():
    err = bytes([1, 0, 0, 1, 1, 0, 0, 0])
    order = list(range(8)) + [7, 6, 5, 4, 3, 2, 1, 0]
    for kind in (bytes, bytearray, list):
        assert _core.cascade_replay(kind(err), order, [2, 4], True) == reference(err, order, [2, 4],
                                                                                 True)


@pytest.mark.parametrize("seed", range(6))
def test_reuse_is_free_when_blocks_hold_at_most_one_error(seed):
    # Pass 0 only, at most one error per block: each odd block costs log2-ish bisection steps
    # whether or not the halves are kept, so both settings disclose the same count.
    rng = np.random.default_rng(seed)
    n, k = 256, 16
    err = np.zeros(n, dtype=np.uint8)
    for blk in rng.choice(n // k, size=7, replace=False):
        err[blk * k + rng.integers(k)] = 1
    order = list(range(n))
    plain = _core.cascade_replay(bytes(err), order, [k], False)
    kept = _core.cascade_replay(bytes(err), order, [k], True)
    assert plain == kept == (n // k + 7 * 4, 0)


def test_whole_frame_blocks_over_random_frames():
    # Every block the whole 16-bit frame: an odd count loses one error after log2(16) = 4
    # bisection steps, an even count is never touched. So the mean is 1 + 4 * (odd frames)/frames
    # and a frame is residual exactly when it starts with two or more errors. The patterns are
    # rebuilt from the raw stage-40 words.
    n, frames, seed, qber = 16, 400, 5, 0.1
    words = _core.cpu_words(seed, 40, 0, frames * 4, 0).reshape(frames, n)
    counts = (((words | 1) * 2.0**-32) < qber).sum(axis=1)
    mean, residual = _core.cascade_run(qber, n, [16, 16, 40], False, seed, frames)
    assert mean == 1.0 + 4.0 * float(np.sum(counts % 2)) / frames
    assert residual == int(np.sum(counts >= 2))


# ---- replay against the independent reference and the run -------------------------------------
@pytest.mark.parametrize(("n", "sizes", "qber"), [
    pytest.param(64, [4, 8, 16, 32], 0.08, id="bs-64"),
    pytest.param(97, [5, 11, 3, 40, 97], 0.15, id="ragged-97"),
    pytest.param(40, [1, 2, 3], 0.3, id="tiny-blocks"),
    pytest.param(33, [33, 7, 2], 0.5, id="half"),
    pytest.param(2, [1, 2], 0.5, id="two-bits"),
])
@pytest.mark.parametrize("reuse", [False, True])
def test_replay_matches_reference(n, sizes, qber, reuse):
    rng = np.random.default_rng(n * 7 + len(sizes))
    for _ in range(20):
        err = (rng.random(n) < qber).astype(np.uint8)
        order = np.concatenate([rng.permutation(n) for _ in sizes]).tolist()
        assert _core.cascade_replay(err.tolist(), order, sizes, reuse) == reference(
            err.tolist(), order, sizes, reuse)


ROUND_TRIP = [
    pytest.param(0.05, 1000, [15, 30, 60, 120], False, 1, id="bs-1000"),
    pytest.param(0.05, 1000, [15, 30, 60, 120], True, 1, id="bs-1000-reuse"),
    pytest.param(0.11, 203, [7, 13, 203, 2], True, 99, id="ragged"),
    pytest.param(0.5, 10, [3, 4, 5, 6], False, 2**64 - 1, id="top-seed"),
    pytest.param(0.3, 1, [1, 1], False, 4, id="one-bit"),
    pytest.param(0.3, 2, [1, 2, 1], True, 8, id="two-bits"),
]


@pytest.mark.parametrize(("qber", "n", "sizes", "reuse", "seed"), ROUND_TRIP)
def test_run_of_one_frame_is_its_replay(qber, n, sizes, reuse, seed):
    err, order = frame_draws(qber, n, sizes, seed)
    disclosed, left = _core.cascade_replay(bytes(err), order, sizes, reuse)
    assert reference(err.tolist(), order, sizes, reuse) == (disclosed, left)
    mean, residual = _core.cascade_run(qber, n, sizes, reuse, seed, 1)
    assert mean == float(disclosed)
    assert residual == (1 if left >= 1 else 0)


def test_run_sums_its_frames():
    # Frame f draws from counters of its own, so 40 frames are the sum of their 40 replays.
    qber, n, sizes, seed = 0.07, 300, [10, 20, 40], 12
    total, wrong = 0, 0
    for f in range(40):
        err, order = frame_draws(qber, n, sizes, seed, f)
        d, left = _core.cascade_replay(bytes(err), order, sizes, True)
        total, wrong = total + d, wrong + (left > 0)
    assert _core.cascade_run(qber, n, sizes, True, seed, 40) == (total / 40, wrong)


# ---- statistics against the protocol's known figures -------------------------------------------
@pytest.mark.parametrize(("p", "k"), [(0.01, 64), (0.05, 16), (0.1, 8), (0.2, 4)])
def test_single_pass_matches_its_expectation(p, k):
    # One pass of blocks of k = 2^m bits: each block discloses its parity and, when odd (with
    # probability (1 - (1 - 2p)^k)/2), m bisection parities. A frame is left clean exactly when
    # every block holds at most one error. Tolerance: 5 standard errors of the frame mean.
    n, frames = 4096, 4000
    m = int(math.log2(k))
    odd = (1 - (1 - 2 * p) ** k) / 2
    blocks = n // k
    mean_expected = blocks * (1 + m * odd)
    sd_frame = math.sqrt(blocks * m * m * odd * (1 - odd))
    mean, residual = _core.cascade_run(p, n, [k], False, 21, frames)
    assert abs(mean - mean_expected) < 5 * sd_frame / math.sqrt(frames)
    clean = ((1 - p) ** k + k * p * (1 - p) ** (k - 1)) ** blocks
    q = 1 - clean
    assert abs(residual - frames * q) < 5 * math.sqrt(frames * q * (1 - q)) + 1


@pytest.mark.parametrize("p", [0.01, 0.02, 0.05, 0.1])
def test_leakage_against_published_efficiency(p):
    # The original protocol (k1 = ceil(0.73/p), doubling, four passes) on 10^4-bit frames discloses
    # about 1.1 to 1.2 times the Shannon limit n h2(p) for p between 1% and 10% (Brassard and
    # Salvail, EUROCRYPT '93, LNCS 765, 410 (1994); J. Martinez-Mateo et al., Quantum Inf.
    # Comput. 15, 453 (2015)). Below the limit would break Shannon's converse; the bounds
    # 1.05 and 1.25 leave the finite-size scatter of a 500-frame mean (under 0.5%) well inside.
    # Keeping bisection halves never costs more.
    n, frames = 10000, 500
    sizes = bs_sizes(p, n, 4)
    plain, _ = _core.cascade_run(p, n, sizes, False, 31, frames)
    kept, _ = _core.cascade_run(p, n, sizes, True, 31, frames)
    f_plain, f_kept = plain / (n * h2(p)), kept / (n * h2(p))
    assert 1.05 < f_kept <= f_plain < 1.25


def test_leakage_grows_with_error_rate():
    n, frames = 10000, 300
    eff = [_core.cascade_run(p, n, bs_sizes(p, n, 4), False, 8, frames)[0] / (n * h2(p))
           for p in (0.01, 0.03, 0.06, 0.1, 0.15)]
    leaks = [e * h2(p) for e, p in zip(eff, (0.01, 0.03, 0.06, 0.1, 0.15))]
    assert leaks == sorted(leaks)


@pytest.mark.parametrize("p", [0.01, 0.03, 0.05, 0.1])
def test_residual_errors_vanish_with_more_passes(p):
    # k1 = ceil(0.73/p) leaves about half the errors to later passes, and each pass after the first
    # splits the surviving even groups at random, so the fraction of frames left wrong falls pass
    # by pass: the four-pass schedule of Brassard and Salvail (EUROCRYPT '93) already leaves under
    # 1% of 10^4-bit frames wrong, and carried on to eight passes none of 1000 frames.
    n = 10000
    four = _core.cascade_run(p, n, bs_sizes(p, n, 4), True, 17, 1000)[1]
    eight = _core.cascade_run(p, n, bs_sizes(p, n, 8), True, 17, 1000)[1]
    assert four <= 10 and eight == 0


# ---- threads and the interpreter lock ----------------------------------------------------------
def fingerprint(result):
    mean, residual = result
    return [mean.hex(), residual]


THREAD_CASES = [
    dict(qber=0.05, frame=10000, sizes=[15, 30, 60, 120], reuse=True, seed=3, frames=300),
    dict(qber=0.2, frame=999, sizes=[3, 7, 11, 999], reuse=False, seed=4, frames=5001),
    dict(qber=0.01, frame=4096, sizes=[73], reuse=False, seed=5, frames=1),
]


def test_same_bytes_with_narrow_vector_bodies():
    # OMBREL_SIMD=sse2 keeps the narrow body of every kernel that has a wide one.
    cases = THREAD_CASES
    assert narrow_fingerprints("cascade_run", cases, fingerprint) == [
        fingerprint(_core.cascade_run(**c)) for c in cases]


def test_same_bytes_on_one_and_all_threads():
    one = one_cpu_fingerprints("cascade_run", THREAD_CASES, fingerprint)
    assert one == [fingerprint(_core.cascade_run(**c)) for c in THREAD_CASES]


def test_run_releases_the_lock():
    ticks = ticks_while(lambda: _core.cascade_run(0.05, 100000, [15, 30, 60, 120], True, 1, 200))
    assert ticks > 20
