"""cpu_words: the CPU reference of the random streams; the resolved backend."""

import hashlib
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from ombrel import _core

KNOWN = [
    pytest.param((0, 0, 0, 2, 0),
                 [0xA3A08E8E, 0xE0EB18D2, 0x14FA45F5, 0xD718AE7E,
                  0x29E0BA2B, 0x000C06CC, 0xF492A919, 0xC9D75F78], id="seed0"),
    # The second block's counter crosses into the high word.
    pytest.param((1, 5, 0xFFFFFFFF, 2, 7),
                 [0xDF54F0F2, 0xA3A773AA, 0xBC0D0FFF, 0x84904D53,
                  0x9892E55A, 0x2BDC137E, 0x8907FE9A, 0x10759165], id="high-word"),
    # The second block's counter wraps to 0.
    pytest.param((2**64 - 1, 2**32 - 1, 2**64 - 1, 2, 2**32 - 1),
                 [0xA9DC6F49, 0xA8F4DCCB, 0x98E983E6, 0xD554519C,
                  0xF5F154AB, 0x336D400B, 0x3822DA1F, 0x8F767440], id="wrap"),
]


@pytest.mark.parametrize(("args", "words"), KNOWN)
def test_known_words(args, words):
    out = _core.cpu_words(*args)
    assert out.dtype == np.uint32
    assert out.tolist() == words


@pytest.mark.parametrize("base", [0, 12345, 2**32 - 3, 2**64 - 5])
def test_block_i_equals_a_run_from_base_plus_i(base):
    run = _core.cpu_words(99, 3, base, 9, 1).reshape(9, 4)
    for i in range(9):
        single = _core.cpu_words(99, 3, (base + i) % 2**64, 1, 1)
        assert run[i].tolist() == single.tolist()


def test_draw_and_stage_select_independent_blocks():
    a = _core.cpu_words(5, 1, 0, 64, 0)
    b = _core.cpu_words(5, 1, 0, 64, 1)
    c = _core.cpu_words(5, 2, 0, 64, 0)
    assert not np.array_equal(a, b) and not np.array_equal(a, c)


def test_empty_run():
    out = _core.cpu_words(3, 4, 5, 0, 6)
    assert out.dtype == np.uint32 and out.shape == (0,)


def test_words_look_uniform():
    # 2^18 words: every bit is set about half the time (4 sigma is 0.004).
    w = _core.cpu_words(2024, 9, 0, 2**16, 0)
    bits = np.unpackbits(w.view(np.uint8)).reshape(-1, 32).mean(axis=0)
    assert np.all(np.abs(bits - 0.5) < 0.004)


# Runs long enough to take the huge-page buffer (4 MiB and up) and every step of the wide body,
# with a base that carries into the high word mid-run; the digest of each, computed in a child
# that keeps the narrow bodies (OMBREL_SIMD=sse2), must match this process's.
NARROW_RUNS = [(7, 3, 2**32 - 1000, 2**18 + 5, 2), (1, 2, 2**64 - 77, 1001, 0)]
NARROW_CHILD = """
import hashlib, json, sys
from ombrel import _core
print(json.dumps([hashlib.sha256(_core.cpu_words(*r).tobytes()).hexdigest()
                  for r in json.loads(sys.argv[1])]))
"""


def test_cpu_words_same_with_the_narrow_body():
    child = subprocess.run([sys.executable, "-c", NARROW_CHILD, json.dumps(NARROW_RUNS)],
                           capture_output=True, text=True, check=True,
                           env={**os.environ, "OMBREL_SIMD": "sse2"})
    wide = [hashlib.sha256(_core.cpu_words(*r).tobytes()).hexdigest() for r in NARROW_RUNS]
    assert json.loads(child.stdout) == wide
    # And the long run's first and last blocks are the single blocks at those counters.
    seed, stage, base, n, draw = NARROW_RUNS[0]
    run = _core.cpu_words(seed, stage, base, n, draw).reshape(n, 4)
    assert run[0].tolist() == _core.cpu_words(seed, stage, base, 1, draw).tolist()
    assert run[-1].tolist() == _core.cpu_words(seed, stage, base + n - 1, 1, draw).tolist()


def digest(words):
    """SHA-256 of a run of words: JSON-ready."""
    return hashlib.sha256(words.tobytes()).hexdigest()


# Runs cut into slices for the worker pool: shorter than one slice, a slice and a piece, many
# slices with a ragged end, and a base that wraps modulo 2^64 in the middle of a slice.
THREAD_RUNS = [dict(seed=3, stage=1, base=0, n=1000, draw=0),
               dict(seed=5, stage=9, base=2**32 - 700, n=1025, draw=4),
               dict(seed=11, stage=2, base=12345, n=2**18 + 77, draw=1),
               dict(seed=13, stage=7, base=2**64 - 3000, n=5000, draw=2)]


def test_cpu_words_same_on_one_thread():
    from thread_checks import one_cpu_fingerprints
    one_thread = one_cpu_fingerprints("cpu_words", THREAD_RUNS, digest)
    assert one_thread == [digest(_core.cpu_words(**r)) for r in THREAD_RUNS]
    # Each run is the single blocks at its counters, at both ends and across the wrap.
    for r in THREAD_RUNS:
        run = _core.cpu_words(**r).reshape(r["n"], 4)
        for i in (0, 1023, 1024, 3000, r["n"] - 1):
            if i < r["n"]:
                one = _core.cpu_words(r["seed"], r["stage"], (r["base"] + i) % 2**64, 1, r["draw"])
                assert run[i].tolist() == one.tolist(), (r, i)


def test_more_than_memory_is_refused_not_allocated():
    pages = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    n = pages // 16 + 1
    with pytest.raises(ValueError, match=r"^n = \d+ blocks need \d+ bytes, more than the \d+ bytes"):
        _core.cpu_words(0, 0, 0, n, 0)


# ---- the resolved backend ----------------------------------------------------------------------
def test_backend_info_is_consistent_and_stable():
    info = _core.backend_info()
    assert isinstance(info, tuple) and len(info) == 3 and all(isinstance(x, str) for x in info)
    assert info[:2] in {("gpu", "f32"), ("cpu", "f64")}
    if info[0] == "cpu":
        # The worker pool runs one thread per CPU this process may use.
        assert info[2] == f"pool, {len(os.sched_getaffinity(0))} threads"
    else:
        assert re.fullmatch(r".+ \((Vulkan|Metal|Dx12|Gl|Dx11|BrowserWebGpu|Noop)\)", info[2])
    assert _core.backend_info() == info


def test_supports_follows_the_precision():
    name, precision, _ = _core.backend_info()
    # A backend carries its own precision and every narrower one: f32 always, f64 on the CPU.
    assert _core.supports("f32") is True
    assert _core.supports("f64") is (precision == "f64")


UNKNOWN_PRECISION = [
    pytest.param("F32", '"F32"', id="upper-case"),
    pytest.param("", '""', id="empty"),
    pytest.param("f32 ", '"f32 "', id="trailing-blank"),
    pytest.param("f16", '"f16"', id="f16"),
    pytest.param('f"32', r'"f\"32"', id="quote"),
    pytest.param("f\\64", r'"f\\64"', id="backslash"),
    pytest.param("f64\n", r'"f64\n"', id="line-feed"),
]


@pytest.mark.parametrize(("text", "shown"), UNKNOWN_PRECISION)
def test_supports_rejects_other_texts(text, shown):
    message = f'unknown precision {shown}, expected "f32" or "f64"'
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        _core.supports(text)


@pytest.mark.parametrize("value", [32, None, b"f32", 32.0])
def test_supports_wants_a_str(value):
    with pytest.raises(TypeError) as info:
        _core.supports(value)
    assert info.value.__notes__ == ["while processing 'precision'"]
