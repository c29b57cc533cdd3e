"""The GPU path: context probes, gpu_words against cpu_words, gpu_empty, refusals, and the
behaviour without an adapter or without the WebGPU library (in subprocesses)."""

import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from helpers import UNDER_ASAN
from ombrel import _core
from test_backend import KNOWN
from thread_checks import ticks_while

PREFIX = "no gpu compute path: "

needs_gpu = pytest.mark.skipif(
    not _core.gpu_ready(), reason=f"no GPU compute path here: {_core.gpu_probe()}"
)


def run_python(code, env_changes=None, cwd=None):
    """Runs code in a fresh interpreter; returns the JSON it prints last. A crash fails the test."""
    env = dict(os.environ)
    env.update(env_changes or {})
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=env, cwd=cwd, timeout=300,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def adapter():
    """The high-performance adapter as the `wgpu` package's own bindings see it, in a separate
    process: its name, backend, limits and whether it offers timestamp queries."""
    return run_python("""
        import json, wgpu
        a = wgpu.gpu.request_adapter_sync(power_preference="high-performance")
        print(json.dumps({
            "device": a.info["device"], "backend": a.info["backend_type"],
            "storage": a.limits["max-storage-buffer-binding-size"],
            "groups": a.limits["max-compute-workgroups-per-dimension"],
            "stamps": "timestamp-query" in a.features,
        }))
    """)


def padded_bytes(n):
    """16 bytes per block of max(64, the smallest power of two not below n) blocks."""
    return 16 * max(64, 1 << max(0, n - 1).bit_length())


# ---- the probes ------------------------------------------------------------------------------
@needs_gpu
def test_probe_describes_the_adapter(adapter):
    api = {"Vulkan": "Vulkan", "Metal": "Metal", "D3D12": "Dx12", "OpenGL": "Gl",
           "OpenGLES": "Gl"}[adapter["backend"]]
    device = f"{adapter['device']} ({api})"
    probe = _core.gpu_probe()
    if adapter["stamps"]:
        assert re.fullmatch(re.escape(device) + r", timestamps at \d+\.\d{3} ns/tick", probe)
    else:
        assert probe == f"{device}, no timestamp query"


def test_probes_are_stable_and_agree():
    ready, probe = _core.gpu_ready(), _core.gpu_probe()
    assert isinstance(ready, bool) and isinstance(probe, str)
    assert (_core.gpu_ready(), _core.gpu_probe()) == (ready, probe)
    assert ready != probe.startswith(("no webgpu adapter: ", "no webgpu device: "))


# ---- the prelude, run through the wgpu package's own bindings ------------------------------
PRELUDE = pathlib.Path(__file__).resolve().parents[1] / "src" / "kernels" / "prelude.wgsl"
U32 = 2**32


def run_prelude(body, words, count, outputs):
    """Runs `body` for invocations i = 0..count-1 after the prelude (and one line feed, as the
    module compiles it); the body reads u32 `inp` and writes u32 `outp`."""
    compute = pytest.importorskip("wgpu.utils.compute")
    shader = PRELUDE.read_text() + "\n" + textwrap.dedent(f"""
        @group(0) @binding(0) var<storage, read> inp: array<u32>;
        @group(0) @binding(1) var<storage, read_write> outp: array<u32>;
        @compute @workgroup_size(1)
        fn main(@builtin(global_invocation_id) gid: vec3<u32>) {{
            let i = gid.x;
            {body}
        }}
    """)
    out = compute.compute_with_buffers({0: np.asarray(words, dtype=np.uint32)},
                                       {1: (outputs, "I")}, shader, n=count)
    return np.array(out[1], dtype=np.uint32)


def random_words(count, seed):
    return np.random.default_rng(seed).integers(0, U32, size=count, dtype=np.uint64).tolist()


MUL_HI = [(0xFFFFFFFF, 0xFFFFFFFF), (0x80000000, 2), (0, 0xFFFFFFFF), (0xFFFF, 0xFFFF),
          (0x10000, 0x10000), (0xFFFF0001, 0x0001FFFF)] + list(zip(random_words(64, 1),
                                                                   random_words(64, 2)))


@needs_gpu
def test_prelude_mul_hi_is_the_high_word_of_the_product():
    got = run_prelude("outp[i] = mul_hi(inp[2u * i], inp[2u * i + 1u]);",
                      [w for pair in MUL_HI for w in pair], len(MUL_HI), len(MUL_HI))
    assert got.tolist() == [(a * b) >> 32 for a, b in MUL_HI]
    assert got[:2].tolist() == [0xFFFFFFFE, 1]


TICKS = [(0x40000000, 0, 0), (0x12345678, 0x9ABCDEF0, 0), (0x40000000, 0, 5),
         (0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)] + list(zip(random_words(64, 3),
                                                          random_words(64, 4), random_words(64, 5)))


@needs_gpu
def test_prelude_ticks_is_the_exact_fixed_point_phase():
    # The phase of symbol k at frequency (hi + lo 2^-32) 2^-32 cycles per symbol, in units of
    # 2^-32 cycle: floor(k (hi 2^32 + lo) / 2^32) modulo 2^32.
    got = run_prelude("outp[i] = ticks(inp[3u * i], inp[3u * i + 1u], inp[3u * i + 2u]);",
                      [w for row in TICKS for w in row], len(TICKS), len(TICKS))
    assert got.tolist() == [((hi * U32 + lo) * k >> 32) % U32 for hi, lo, k in TICKS]
    assert got[:2].tolist() == [0, 0]


@needs_gpu
def test_prelude_tf_block_known_answer():
    # The key of Stream(0, 0): k0..k3 and the parity word; counter 0, draw 0.
    key = [0x7B1DCDAF, 0xE220A839, 0x24370DF2, 0xF1613462, 0x57BA47DC]
    body = """
        let x = tf_block(inp[0], inp[1], inp[2], inp[3], inp[4], inp[5], inp[6], inp[7]);
        outp[0] = x.x; outp[1] = x.y; outp[2] = x.z; outp[3] = x.w;
    """
    got = run_prelude(body, key + [0, 0, 0], 1, 4)
    assert got.tolist() == [0xA3A08E8E, 0xE0EB18D2, 0x14FA45F5, 0xD718AE7E]


# Four words a row: the edges of the conversion (0 and 1 give the smallest uniform; near 2^32
# the single-precision value reaches 1.0), then random words.
UNIF_WORDS = [0, 1, 2, 3, 0x00FFFFFF, 0x01000001, 0x7FFFFFFF, 0xFFFFFF80, 0xFFFFFFFF, 0, 0, 0] + \
    random_words(52, 6)


@needs_gpu
def test_prelude_uniforms_and_normals():
    body = """
        let w = vec4<u32>(inp[4u * i], inp[4u * i + 1u], inp[4u * i + 2u], inp[4u * i + 3u]);
        let u = unif4(w);
        let z = norm4(u);
        for (var j = 0u; j < 4u; j++) {
            outp[8u * i + j] = bitcast<u32>(u[j]);
            outp[8u * i + 4u + j] = bitcast<u32>(z[j]);
        }
    """
    count = len(UNIF_WORDS) // 4
    got = run_prelude(body, UNIF_WORDS, count, 8 * count).view(np.float32).reshape(count, 2, 4)
    u, z = got[:, 0, :].astype(np.float64), got[:, 1, :].astype(np.float64)
    # (w | 1) rounded to single precision (24 significant bits), then scaled by 2^-32: within one
    # unit in the last place of NumPy's round-to-nearest conversion.
    words = np.array(UNIF_WORDS, dtype=np.uint64).reshape(count, 4)
    expect = (words | 1).astype(np.float32).astype(np.float64) * 2.0**-32
    assert np.all(np.abs(u - expect) <= expect * 2.0**-23)
    assert u[0, 0] == 2.0**-32 and 0.0 < u.min() and u.max() <= 1.0
    # Box-Muller of those uniforms (radius from the even uniform, angle from the odd, cosine
    # first), in double precision; single-precision sine and cosine are good to about 2^-11 on a
    # radius of at most 6.66.
    r0, a0 = np.sqrt(-2.0 * np.log(u[:, 0])), 2 * np.pi * u[:, 1]
    r1, a1 = np.sqrt(-2.0 * np.log(u[:, 2])), 2 * np.pi * u[:, 3]
    ref = np.stack([r0 * np.cos(a0), r0 * np.sin(a0), r1 * np.cos(a1), r1 * np.sin(a1)], axis=1)
    assert np.allclose(z, ref, rtol=0, atol=4e-3)


@needs_gpu
def test_prelude_wrapf_lands_in_a_period():
    rng = np.random.default_rng(7)
    x = rng.uniform(-60.0, 60.0, 200).astype(np.float32)
    tau = np.float32(2 * np.pi)
    k = x.astype(np.float64) / (2 * np.pi)
    x = x[np.abs(k - np.round(k)) < 0.49]  # away from the rounding ties
    got = run_prelude("outp[i] = bitcast<u32>(wrapf(bitcast<f32>(inp[i])));",
                      x.view(np.uint32).tolist(), len(x), len(x)).view(np.float32)
    expect = x - tau * np.round(x / tau)
    assert np.allclose(got, expect, rtol=0, atol=2e-5)
    assert np.all(np.abs(got) <= np.float32(np.pi) + 1e-5)


# ---- gpu_words against cpu_words ---------------------------------------------------------------
@needs_gpu
@pytest.mark.parametrize(("args", "words"), KNOWN)
def test_known_words(args, words):
    out = _core.gpu_words(*args)
    assert out.dtype == np.uint32 and out.shape == (len(words),)
    assert out.tolist() == words


def random_cases(count=24, seed=20240611):
    rng = np.random.default_rng(seed)
    cases = []
    for i in range(count):
        # Bases near the carry into the high counter word and near the wrap of 2^64.
        base = [int(rng.integers(0, 2**63)), 2**32 - int(rng.integers(1, 300)),
                2**64 - int(rng.integers(1, 300))][i % 3]
        n = int(rng.choice([1, 3, 63, 64, 65, 200, 1000, 4097]))
        cases.append(pytest.param(int(rng.integers(0, 2**64, dtype=np.uint64)),
                                  int(rng.integers(0, 2**32)), base, n,
                                  int(rng.integers(0, 2**32)), id=f"case{i}-n{n}"))
    return cases


@needs_gpu
@pytest.mark.parametrize(("seed", "stage", "base", "n", "draw"), random_cases())
def test_gpu_words_equal_cpu_words(seed, stage, base, n, draw):
    gpu = _core.gpu_words(seed, stage, base, n, draw)
    cpu = _core.cpu_words(seed, stage, base, n, draw)
    assert gpu.dtype == np.uint32 and gpu.shape == (4 * n,)
    assert np.array_equal(gpu, cpu)


@needs_gpu
def test_growing_and_shrinking_requests_reuse_buffers_correctly():
    # 10, then 100 (the cached set grows), then 50 and 1 (the larger set is reused): each answer
    # has exactly its own 4n words, none left over from a larger request.
    for n in (10, 100, 50, 1, 100):
        assert np.array_equal(_core.gpu_words(3, 1, 7, n, 2), _core.cpu_words(3, 1, 7, n, 2))


@needs_gpu
def test_largest_dispatch_runs(adapter):
    # The most blocks one dispatch takes: every workgroup of 64 full, up to the device limit,
    # unless the storage binding limit comes first.
    n = 64 * adapter["groups"]
    if padded_bytes(n) > adapter["storage"]:
        pytest.skip("the storage binding limit is reached before the workgroup limit")
    assert np.array_equal(_core.gpu_words(11, 4, 2**32 - 5, n, 0),
                          _core.cpu_words(11, 4, 2**32 - 5, n, 0))


@needs_gpu
def test_concurrent_requests_are_serialised():
    results = {}

    def work(i):
        results[i] = _core.gpu_words(i, 9, 0, 500 + 37 * i, 1)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for _ in range(3):
        assert _core.gpu_empty() >= 0.0
    for t in threads:
        t.join()
    for i in range(6):
        assert np.array_equal(results[i], _core.cpu_words(i, 9, 0, 500 + 37 * i, 1))


@needs_gpu
def test_gpu_words_releases_the_interpreter_lock():
    # While the request runs, this thread keeps running Python code.
    assert ticks_while(lambda: _core.gpu_words(1, 2, 0, 1 << 21, 0)) >= 5


# ---- refusals ----------------------------------------------------------------------------------
def storage_refusals(adapter):
    """(n, message) rows of the storage test; the limit is the device's own."""
    limit = adapter["storage"]
    largest = 64
    while 16 * largest * 2 <= limit:
        largest *= 2
    rows = [
        (0, f"1024 bytes is outside the storage cap of {limit}"),
        (largest + 1, f"{16 * 2 * largest} bytes is outside the storage cap of {limit}"),
        # Past 2^59 blocks the padded size no longer fits in 64 bits; it must not wrap to a small
        # number that passes the test.
        (2**59 + 1, f"{16 * 2**60} bytes is outside the storage cap of {limit}"),
        (2**64 - 1, f"{16 * 2**64} bytes is outside the storage cap of {limit}"),
    ]
    # A count whose 16n bytes fit the limit while its padded size does not.
    if limit % 16 == 0 and padded_bytes(limit // 16) > limit:
        n = limit // 16
        rows.append((n, f"{padded_bytes(n)} bytes is outside the storage cap of {limit}"))
    return rows


@needs_gpu
def test_storage_refusals(adapter):
    for n, message in storage_refusals(adapter):
        with pytest.raises(RuntimeError, match=f"^{re.escape(PREFIX + message)}$"):
            _core.gpu_words(1, 2, 3, n, 4)
    assert _core.cpu_words(1, 2, 3, 0, 4).shape == (0,)


@needs_gpu
def test_workgroup_refusal(adapter):
    n = 64 * adapter["groups"] + 1
    if padded_bytes(n) > adapter["storage"]:
        pytest.skip("the storage binding limit refuses this count first")
    message = f"{adapter['groups'] + 1} workgroups exceeds the device limit of {adapter['groups']}"
    with pytest.raises(RuntimeError, match=f"^{re.escape(PREFIX + message)}$"):
        _core.gpu_words(1, 2, 3, n, 4)
    # The refused request leaves the path working.
    assert np.array_equal(_core.gpu_words(1, 2, 3, 5, 4), _core.cpu_words(1, 2, 3, 5, 4))


@needs_gpu
def test_empty_dispatch_returns_a_timing():
    times = [_core.gpu_empty() for _ in range(5)]
    assert all(isinstance(t, float) and 0.0 <= t < 60_000.0 for t in times)


# ---- without an adapter, without the library ----------------------------------------------
NO_GPU_SCRIPT = """
    import json, os, sys
    {prelude}
    from ombrel import _core
    out = {{"ready": _core.gpu_ready(), "probe": _core.gpu_probe()}}
    errors = []
    for call in (lambda: _core.gpu_words(0, 0, 0, 2, 0), lambda: _core.gpu_empty(),
                 lambda: _core.gpu_words(0, 0, 0, 2, 0)):
        try:
            call()
            errors.append(None)
        except RuntimeError as e:
            errors.append(str(e))
    out["errors"] = errors
    try:
        _core.gpu_words(-1, 0, 0, 2, 0)
        out["conversion"] = None
    except OverflowError as e:
        out["conversion"] = getattr(e, "__notes__", [])
    out["again"] = [_core.gpu_ready(), _core.gpu_probe()]
    out["info"] = list(_core.backend_info())
    out["supports"] = [_core.supports("f32"), _core.supports("f64")]
    out["cpu"] = _core.cpu_words(0, 0, 0, 1, 0).tolist()
    out["threads"] = len(os.sched_getaffinity(0))
    print(json.dumps(out))
"""

HIDDEN = {
    # No Vulkan driver and no EGL vendor library: the WebGPU implementation finds no adapter.
    "no-adapter": ({"VK_ICD_FILENAMES": "/nonexistent/icd.json",
                    "__EGL_VENDOR_LIBRARY_FILENAMES": "/nonexistent/egl.json"}, "",
                   "no webgpu adapter: "),
    # The wgpu package cannot be found: the library is never loaded.
    "no-package": ({}, "sys.modules['wgpu'] = None",
                   "no webgpu adapter: the wgpu package is not installed"),
}


def without_gpu(kind, tmp_path):
    """Runs NO_GPU_SCRIPT with the GPU path taken away; returns its answers and how the probe's
    text must start."""
    if kind == "no-library":
        # A `wgpu` package without the library in it, ahead of the real one on the path.
        fake = tmp_path / "wgpu"
        fake.mkdir()
        (fake / "__init__.py").write_text("")
        path = os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")]))
        env, prelude = {"PYTHONPATH": path}, ""
        start = "no webgpu adapter: cannot load the WebGPU library: " + str(fake / "resources")
    else:
        env, prelude, start = HIDDEN[kind]
    return run_python(NO_GPU_SCRIPT.format(prelude=prelude), env, cwd=tmp_path), start


@pytest.mark.parametrize("kind", ["no-adapter", "no-package", "no-library"])
def test_without_a_gpu_path(kind, tmp_path):
    out, start = without_gpu(kind, tmp_path)
    assert out["ready"] is False
    assert out["probe"].startswith(start), out["probe"]
    # Every GPU call raises the prefix and the stored text, the same each time.
    assert out["errors"] == [PREFIX + out["probe"]] * 3
    assert out["again"] == [False, out["probe"]]
    # Argument conversion still comes first.
    assert out["conversion"] == ["while processing 'seed'"]
    assert out["info"] == ["cpu", "f64", f"pool, {out['threads']} threads"]
    assert out["supports"] == [True, True]
    assert out["cpu"] == KNOWN[0].values[1][:4]


# ---- fork ------------------------------------------------------------------------------------------
# A child forked after its parent used the GPU path inherits the device but none of the threads
# behind it: before, gpu_words and gpu_empty waited there forever (gpu_empty deaf to Ctrl-C too).
FORK_SCRIPT = """
import json, multiprocessing, os, signal
from ombrel import _core

WORDS = (1, 2, 0, 64, 0)
SYMBOLS = (4096, 3, 4.0, 0.5, 0.01, 0.6, 0.1, 100.0, 100.0, 1e8, 20.0, 0.05)

def report(_=None):
    out = {{"ready": _core.gpu_ready(), "probe": _core.gpu_probe(),
           "info": list(_core.backend_info())}}
    answers = []
    for call in (_core.gpu_empty, lambda: _core.gpu_words(*WORDS),
                 lambda: _core.gpu_symbols(*SYMBOLS)):
        try:
            value = call()
            answers.append(value.tolist() if hasattr(value, "tolist") else "ok")
        except RuntimeError as e:
            answers.append(str(e))
    out["answers"] = answers
    out["cpu"] = _core.cpu_words(*WORDS).tolist()
    return out

{before}
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    signal.alarm(60)  # a child that waits forever ends here, by SIGALRM
    os.close(r)
    os.write(w, json.dumps(report()).encode())
    os._exit(0)
os.close(w)
data = b""
while chunk := os.read(r, 1 << 16):
    data += chunk
_, status = os.waitpid(pid, 0)
with multiprocessing.get_context("fork").Pool(1) as workers:
    pooled = workers.map_async(report, [0]).get(timeout=120)[0]
print(json.dumps({{"status": status, "child": json.loads(data) if data else None,
                  "pooled": pooled, "parent": report()}}))
"""

FORKED = ("no gpu compute path: the GPU path was used by the process this one was forked from, "
          "and its device does not survive fork(): start worker processes with the \"spawn\" "
          "or \"forkserver\" method (multiprocessing.get_context(\"spawn\")), or make the "
          "first GPU call only after forking")


@needs_gpu
@pytest.mark.parametrize("before", ["_core.gpu_words(*WORDS)", "_core.gpu_empty()",
                                    "_core.backend_info()"])
def test_a_child_forked_after_gpu_use_refuses_it_at_once(before):
    out = run_python(FORK_SCRIPT.format(before=before))
    assert out["status"] == 0, "the forked child did not answer within a minute"
    parent = out["parent"]
    words = _core.cpu_words(1, 2, 0, 64, 0).tolist()
    assert parent["ready"] and parent["answers"][1] == words and parent["cpu"] == words
    for child in (out["child"], out["pooled"]):
        assert child["ready"] is False
        assert child["probe"] == FORKED.removeprefix(PREFIX)
        assert child["answers"] == [FORKED] * 3
        assert child["info"][:2] == ["cpu", "f64"]
        assert child["cpu"] == words


@needs_gpu
def test_a_child_forked_before_any_gpu_use_opens_its_own():
    out = run_python(FORK_SCRIPT.format(before=""))
    assert out["status"] == 0, "the forked child did not answer within a minute"
    words = _core.cpu_words(1, 2, 0, 64, 0).tolist()
    for who in ("child", "pooled", "parent"):
        got = out[who]
        assert got["ready"] and got["info"][0] == "gpu", (who, got)
        assert got["answers"][1] == words and got["answers"][2] == "ok", (who, got)


# ---- nothing on stderr ---------------------------------------------------------------------------
# A headless process: no compositor, no X server, no runtime directory. Mesa's device-selection
# layer probes for a Wayland compositor during every adapter request, and libwayland-client used
# to log "error: XDG_RUNTIME_DIR is invalid or not set in the environment." twice per request.
HEADLESS = {"XDG_RUNTIME_DIR": None, "WAYLAND_DISPLAY": None, "DISPLAY": None}

QUIET_SCRIPT = """
import json
{prelude}
from ombrel import _core
info = [_core.backend_info(), _core.backend_info(), _core.supports("f64")]
ready = _core.gpu_ready()
if ready:
    _core.gpu_words(7, 1, 0, 64, 0)
    _core.gpu_symbols(4096, 3, 4.0, 0.5, 0.01, 0.6, 0.1, 100.0, 100.0, 1e8, 20.0, 0.05)
    _core.gpu_empty()
_core.cpu_words(7, 1, 0, 64, 0)
{after}
print(json.dumps({{"ready": ready}}))
"""


def headless_run(prelude="", after=""):
    env = {k: v for k, v in os.environ.items() if k not in HEADLESS}
    return subprocess.run(
        [sys.executable, "-c", QUIET_SCRIPT.format(prelude=prelude, after=after)],
        capture_output=True, text=True, env=env, timeout=300,
    )


def test_import_and_gpu_use_print_nothing_to_stderr():
    done = headless_run()
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    if not json.loads(done.stdout.splitlines()[-1])["ready"]:
        pytest.skip(f"stderr checked without the GPU calls: {_core.gpu_probe()}")


WAYLAND = "libwayland-client.so.0"


def wayland_client():
    import ctypes
    try:
        return ctypes.CDLL(WAYLAND)
    except OSError:
        return None


@pytest.mark.skipif(wayland_client() is None, reason=f"no {WAYLAND} here")
@pytest.mark.parametrize(("prelude", "after"), [
    # A program that is a Wayland client itself keeps its own log handler: the module leaves a
    # libwayland-client it did not load alone, and the probe's message is that program's business.
    pytest.param(f"import ctypes; ctypes.CDLL({WAYLAND!r})", "", id="loaded-before"),
    # The handler the module installs prints every message outside its own adapter requests.
    pytest.param("", f"import ctypes; ctypes.CDLL({WAYLAND!r}).wl_display_connect(None)",
                 id="connect-after"),
])
def test_other_wayland_messages_still_print(prelude, after):
    done = headless_run(prelude, after)
    assert done.returncode == 0, done.stderr
    if not json.loads(done.stdout.splitlines()[-1])["ready"] and not after:
        pytest.skip("no adapter request reached the display probe")
    assert "XDG_RUNTIME_DIR is invalid or not set in the environment." in done.stderr


# ---- under an address-space limit ----------------------------------------------------------------
# Starting the drivers maps address space for their threads (a 64 MiB heap arena and a stack per
# thread of Mesa's software adapters, a thread per CPU): 2.9 GiB on 8 CPUs. Under an RLIMIT_AS
# that ran out part-way, the first GPU call (backend_info included) ended the interpreter: an
# abort in wgpu-native on the Vulkan driver's ERROR_OUT_OF_HOST_MEMORY, or a segmentation fault in
# Mesa's OpenGL driver; a start that failed cleanly left its 1.3 GiB mapped, and one that found no
# room even for Mesa's EGL loader printed two "libEGL warning" lines. The start is now refused up
# front where the limit leaves less than it may map.
APIS = {"vulkan": {}, "opengl": {"VK_ICD_FILENAMES": "/nonexistent/icd.json"}}

LIMITED_SCRIPT = """
import json, os, re, sys
sys.path.insert(0, {tests!r})
from helpers import limit_address_space
from ombrel import _core

def vm_size():
    with open("/proc/self/status") as f:
        return int(re.search(r"VmSize:\\s+(\\d+) kB", f.read()).group(1)) * 1024

limit_address_space({margin})
before = vm_size()
out = {{"before": before, "info": list(_core.backend_info()), "ready": _core.gpu_ready(),
        "probe": _core.gpu_probe(), "cpus": len(os.sched_getaffinity(0))}}
try:
    out["words"] = _core.gpu_words(7, 1, 0, 64, 0).tolist()
except RuntimeError as e:
    out["words"] = str(e)
out["cpu"] = _core.cpu_words(7, 1, 0, 64, 0).tolist()
out["after"] = vm_size()
print(json.dumps(out))
"""

REFUSED = re.compile(
    r"no webgpu adapter: not looked for: the (\d+)-byte address-space limit \(RLIMIT_AS\) leaves "
    r"(\d+) bytes, and the drivers may map (\d+) as they start on (\d+) CPUs; out of address "
    r"space, they end the process instead of failing")


def limited_run(margin, api):
    """LIMITED_SCRIPT in a headless child whose address space is capped `margin` bytes above what
    it has mapped once the module is imported; the finished process."""
    env = {k: v for k, v in os.environ.items() if k not in HEADLESS}
    env.update(APIS[api])
    code = LIMITED_SCRIPT.format(tests=str(pathlib.Path(__file__).parent), margin=margin)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          timeout=300)


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's shadow memory takes more address space "
                                       "than any limit here leaves")
@pytest.mark.parametrize("api", APIS)
@pytest.mark.parametrize("margin", [
    # The old build printed Mesa's two "libEGL warning: MESA-LOADER: failed to open swrast" lines.
    pytest.param(128 << 20, id="128MiB"),
    # The old build ended the interpreter (SIGABRT or SIGSEGV) on 8 CPUs.
    pytest.param(640 << 20, id="640MiB"),
])
def test_a_tight_address_space_limit_refuses_the_gpu_start(margin, api):
    # Both margins are below the least a start may map, on one CPU.
    done = limited_run(margin, api)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["info"] == ["cpu", "f64", f"pool, {out['cpus']} threads"]
    assert out["ready"] is False
    assert out["words"] == PREFIX + out["probe"]
    found = REFUSED.fullmatch(out["probe"])
    assert found, out["probe"]
    limit, left, need, cpus = map(int, found.groups())
    assert cpus == out["cpus"]
    assert limit - out["after"] <= left <= limit - out["before"] < need
    # Nothing but the WebGPU library itself (7 MiB) was mapped.
    assert out["after"] - out["before"] < 32 << 20
    assert out["cpu"] == _core.cpu_words(7, 1, 0, 64, 0).tolist()


@needs_gpu
@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's shadow memory takes more address space "
                                       "than any limit here leaves")
@pytest.mark.skipif(not _core.gpu_probe().startswith("llvmpipe"),
                    reason="the bound is measured on Mesa's software adapters")
@pytest.mark.parametrize("api", APIS)
def test_the_room_a_refusal_asks_for_is_enough_for_the_start(api):
    # The refusal states what a start may map; a limit leaving that much (and the WebGPU library's
    # own 7 MiB) lets the drivers start, compile the kernels and compute.
    need = int(REFUSED.fullmatch(json.loads(
        limited_run(128 << 20, api).stdout.splitlines()[-1])["probe"]).group(3))
    done = limited_run(need + (16 << 20), api)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    out = json.loads(done.stdout.splitlines()[-1])
    if api == "opengl" and out["probe"].startswith("no webgpu adapter: Validation Error"):
        pytest.skip(f"no OpenGL driver here: {out['probe']}")
    assert out["info"][0] == "gpu" and out["info"][2].endswith(
        {"vulkan": "(Vulkan)", "opengl": "(Gl)"}[api])
    assert out["words"] == out["cpu"] == _core.cpu_words(7, 1, 0, 64, 0).tolist()


# ---- Mesa's own warnings ---------------------------------------------------------------------------
# With no Vulkan driver, wgpu-native tries OpenGL through EGL; where Mesa's EGL cannot load its
# OpenGL driver, Mesa's loader prints a "libEGL warning" line and a blank one for each WebGPU
# instance: the adapter query of backend_info and the context's. The module leaves them (setting
# EGL_LOG_LEVEL itself would change the environment under other threads, and Mesa reads it once
# per process), and the README names the variable that silences them.
def opengl_fallback():
    """True where Mesa's OpenGL stands in for a hidden Vulkan driver."""
    code = "import json; from ombrel import _core; print(json.dumps(_core.backend_info()))"
    return run_python(code, APIS["opengl"])[2].endswith("(Gl)")


@pytest.mark.parametrize(("level", "lines"), [
    pytest.param(None, 2, id="unset"),
    pytest.param("fatal", 0, id="fatal"),
])
def test_mesa_egl_warnings_and_their_switch(level, lines):
    if not opengl_fallback():
        pytest.skip("no OpenGL fallback here")
    env = {k: v for k, v in os.environ.items() if k not in HEADLESS and k != "EGL_LOG_LEVEL"}
    env.update(APIS["opengl"], LIBGL_DRIVERS_PATH="/nonexistent")
    if level:
        env["EGL_LOG_LEVEL"] = level
    done = subprocess.run([sys.executable, "-c", QUIET_SCRIPT.format(prelude="", after="")],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1])["ready"] is False
    printed = [line for line in done.stderr.splitlines() if line]
    assert len(printed) == lines
    assert all(line.startswith("libEGL warning: MESA-LOADER: failed to open swrast: ")
               for line in printed)
