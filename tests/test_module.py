"""The module frame and the binding layer: registration order, signatures, argument errors."""

import array
import inspect
import json
import math
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

from ombrel import _core
from helpers import UNDER_ASAN, run_limited
from thread_checks import ticks_while

DATA = pathlib.Path(__file__).parent / "data"
# The registration order, one quoted name per line: the same file the module compiles in.
ORDER_FILE = pathlib.Path(__file__).parent.parent / "src" / "bind" / "order.inc"


def expected_signatures():
    """The signatures every name must show, kept here apart from the binding rows."""
    rows = {}
    for line in (DATA / "signatures.txt").read_text().splitlines():
        name, sig = line.split("\t")
        assert name not in rows, name
        rows[name] = None if sig == "class" else sig
    return rows


def registration_order():
    names = []
    for line in ORDER_FILE.read_text().splitlines():
        if not line or line.startswith("//"):
            continue
        match = re.fullmatch(r'"(\w+)",', line)
        assert match, f"not a name row: {line!r}"
        names.append(match.group(1))
    expected = expected_signatures()
    assert sorted(names) == sorted(expected)
    return [(name, expected[name]) for name in names]


ORDER = registration_order()
SIGNATURES = {name: sig for name, sig in ORDER if sig is not None}


def registered_functions():
    return [name for name in _core.__all__[3:] if name in SIGNATURES]


def test_order_table_is_complete():
    names = [name for name, _ in ORDER]
    assert len(names) == 293 and len(set(names)) == 293
    assert sum(sig is None for _, sig in ORDER) == 7
    assert names[:3] == ["backend_info", "supports", "SymStats"]
    assert names[-1] == "cascade_replay"
    assert names[names.index("dps_finite") + 1] == "Povm"
    assert names[names.index("decoy_errors") + 1] == "BasisOut"


def test_module_attributes():
    assert _core.__version__ == "0.2.0"
    assert _core.__doc__ == "ombrel native core: continuous-variable quantum optics engines."
    assert _core.__gpu__ is True
    assert _core.__all__[:3] == ["__version__", "__doc__", "__gpu__"]
    assert _core.__file__.endswith(".abi3.so")


def test_all_follows_the_registration_order():
    names = [name for name, _ in ORDER]
    registered = _core.__all__[3:]
    assert len(set(registered)) == len(registered)
    positions = [names.index(n) for n in registered]
    assert positions == sorted(positions)
    public = {n for n in dir(_core) if not n.startswith("_")}
    assert public == set(registered)


def test_every_registered_function_shows_its_signature():
    for name in registered_functions():
        fn = getattr(_core, name)
        sig = SIGNATURES[name]
        assert fn.__name__ == name
        assert fn.__module__ == _core.__name__
        assert fn.__self__ is _core
        assert fn.__text_signature__ == sig[len(name):]
        namespace = {}
        exec(f"def {sig}: pass", namespace)
        assert inspect.signature(fn) == inspect.signature(namespace[name])


# Attributes whose doc text is empty by design; test_gaussian and test_pipeline pin them.
EMPTY_DOCS = {("GaussianState", "n_modes"), ("SimOut", "t_ideal")}


def test_every_function_method_and_property_has_a_docstring():
    # Before, GaussianState.mean, displace and rotate had none, and nothing looked at the
    # members of the classes.
    for name in registered_functions():
        assert getattr(_core, name).__doc__, name
    classes = [name for name, sig in ORDER if sig is None]
    assert len(classes) == 7
    for name in classes:
        cls = getattr(_core, name)
        assert cls.__doc__, name
        members = [m for m in vars(cls) if not m.startswith("__") or m == "__reduce__"]
        assert "_restore" in members and "__reduce__" in members, name
        for member in members:
            if (name, member) not in EMPTY_DOCS:
                assert getattr(cls, member).__doc__, f"{name}.{member}"


# A signature may show a placeholder default ("cut=...") for one the binding row keeps beside it:
# a call that omits the argument must run with that real default, and a different value must
# change the result (so the default is not silently ignored).
A_SET, B_SET = [0.5, 0.1, 0.0], [0.4, 0.05, 0.0]
GAINS = [1 - math.exp(-0.3 * (x + y)) + 1e-3 for x in A_SET for y in B_SET]
PLACEHOLDER_DEFAULTS = [
    pytest.param("mdi_program", (A_SET, B_SET, GAINS), id="mdi_program"),
    pytest.param("mdi_disturb", (A_SET, B_SET, [0.02 * g for g in GAINS], 0.2), id="mdi_disturb"),
]


@pytest.mark.parametrize(("name", "args"), PLACEHOLDER_DEFAULTS)
def test_placeholder_default_runs_the_real_one(name, args):
    fn = getattr(_core, name)
    assert "cut=..." in SIGNATURES[name]
    assert inspect.signature(fn).parameters["cut"].default is Ellipsis
    assert fn(*args) == fn(*args, cut=10)
    assert fn(*args) != fn(*args, cut=6)


def test_fully_built_module_has_296_entries():
    assert len(_core.__all__) == 296
    assert _core.__all__[3:] == [name for name, _ in ORDER]
    assert _core.__all__[3] == "backend_info" and _core.__all__[5] == "SymStats"


ARG_ERRORS = [
    pytest.param((1, 2, 3, 4, 5, 6), {}, TypeError,
                 "cpu_words() takes 5 positional arguments but 6 were given", id="too-many"),
    pytest.param((0, 0, 0), {}, TypeError,
                 "cpu_words() missing 2 required positional arguments: 'n' and 'draw'",
                 id="missing-two"),
    pytest.param((0,), {}, TypeError,
                 "cpu_words() missing 4 required positional arguments: "
                 "'stage', 'base', 'n', and 'draw'", id="missing-four"),
    pytest.param((0, 0, 0, 1), {}, TypeError,
                 "cpu_words() missing 1 required positional argument: 'draw'", id="missing-one"),
    pytest.param((0, 0, 0, 1, 0), {"seed": 1}, TypeError,
                 "cpu_words() got multiple values for argument 'seed'", id="twice"),
    pytest.param((0, 0, 0, 1, 0), {"sead": 1}, TypeError,
                 "cpu_words() got an unexpected keyword argument 'sead'", id="unknown"),
    # A keyword that UTF-8 cannot encode names no parameter either (it was a UnicodeEncodeError).
    pytest.param((0, 0, 0, 1, 0), {"\ud800": 1}, TypeError,
                 "cpu_words() got an unexpected keyword argument '\ud800'", id="unknown-surrogate"),
]


@pytest.mark.parametrize(("args", "kwargs", "exc", "message"), ARG_ERRORS)
def test_argument_matching_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=f"^{re.escape(message)}$") as info:
        _core.cpu_words(*args, **kwargs)
    assert not getattr(info.value, "__notes__", None)


def c_long_overflow(value):
    """The interpreter's own OverflowError text for an int beyond a C long."""
    with pytest.raises(OverflowError) as info:
        array.array("l", [value])
    return str(info.value)


CONVERSION_ERRORS = [
    pytest.param(dict(seed=0, stage=2**32, base=0, n=1, draw=0), OverflowError,
                 "out of range integral type conversion attempted", "stage", id="stage-2^32"),
    pytest.param(dict(seed=0, stage=-1, base=0, n=1, draw=0), OverflowError,
                 "out of range integral type conversion attempted", "stage", id="stage-negative"),
    pytest.param(dict(seed=0, stage=0, base=0, n=1, draw=2**40), OverflowError,
                 "out of range integral type conversion attempted", "draw", id="draw-2^40"),
    # Narrow integers: an int that fits a C long gets our text, one that does not the
    # interpreter's own.
    pytest.param(dict(seed=0, stage=2**63 - 1, base=0, n=1, draw=0), OverflowError,
                 "out of range integral type conversion attempted", "stage", id="stage-long-max"),
    pytest.param(dict(seed=0, stage=-(2**63), base=0, n=1, draw=0), OverflowError,
                 "out of range integral type conversion attempted", "stage", id="stage-long-min"),
    pytest.param(dict(seed=0, stage=2**63, base=0, n=1, draw=0), OverflowError,
                 c_long_overflow(2**63), "stage", id="stage-past-long-max"),
    pytest.param(dict(seed=0, stage=0, base=0, n=1, draw=-(2**63) - 1), OverflowError,
                 c_long_overflow(-(2**63) - 1), "draw", id="draw-past-long-min"),
    pytest.param(dict(seed=-1, stage=0, base=0, n=1, draw=0), OverflowError, None, "seed",
                 id="seed-negative"),
    pytest.param(dict(seed=2**64, stage=0, base=0, n=1, draw=0), OverflowError, None, "seed",
                 id="seed-2^64"),
    pytest.param(dict(seed="x", stage=0, base=0, n=1, draw=0), TypeError, None, "seed",
                 id="seed-str"),
    pytest.param(dict(seed=0, stage=0, base=1.5, n=1, draw=0), TypeError, None, "base",
                 id="base-float"),
    # The first failing argument in declaration order is reported, whatever the keyword order.
    pytest.param(dict(draw=-1, n=-1, seed=0, stage=0, base=0), OverflowError, None, "n",
                 id="declaration-order"),
]


@pytest.mark.parametrize(("kwargs", "exc", "message", "param"), CONVERSION_ERRORS)
def test_conversion_errors_carry_the_note(kwargs, exc, message, param):
    with pytest.raises(exc) as info:
        _core.cpu_words(**kwargs)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_index_objects_convert_like_ints():
    class Index:
        def __index__(self):
            return 3

    ref = _core.cpu_words(7, 1, 3, 2, 0)
    assert np.array_equal(_core.cpu_words(np.uint64(7), True, Index(), 2, np.int8(0)), ref)


OUT_OF_MEMORY = """
try:
    _core.herm_eig(range(10**9), [0.0])
except BaseException as e:
    print(type(e).__name__, isinstance(e, Exception), e.args, e.__notes__)
print(len(_core.cpu_words(0, 0, 0, 1, 0)))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more than the address limit")
def test_exhausted_allocation_while_converting_is_fatal_with_the_note():
    # A billion-item sequence under a 256 MiB address-space margin: the native vector cannot
    # grow. The allocation failure is an internal fault, raised with the parameter's note, as the
    # module's fatal error (a BaseException, not an Exception); the module still works after it.
    done = run_limited(OUT_OF_MEMORY)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "FatalError False ('out of memory',) [\"while processing 're'\"]", "4"]
    assert "out of memory" in done.stderr


# ---- the diagnostic switches in the environment ---------------------------------------------------
# Each is read once per process, at import, trimmed and without regard to case; an unknown value
# leaves the default and raises one RuntimeWarning naming the variable and the accepted values.
UNKNOWN_SWITCH = ("{}={} is not one of {} (case and surrounding whitespace aside): the default "
                  "applies")
SIMD, VMATH, JACOBI = "sse2, avx2, avx512", "libm", "plain, narrow, wide"

SWITCHES = [
    pytest.param({"OMBREL_SIMD": "SSE2 "}, [], id="simd-case-space"),
    pytest.param({"OMBREL_VMATH": "\tLibM"}, [], id="vmath-case-space"),
    pytest.param({"OMBREL_JACOBI": "Plain"}, [], id="jacobi-case"),
    pytest.param({"OMBREL_SIMD": "", "OMBREL_VMATH": " ", "OMBREL_JACOBI": ""}, [], id="empty"),
    pytest.param({"OMBREL_SIMD": "avx1024"}, [UNKNOWN_SWITCH.format("OMBREL_SIMD", '"avx1024"', SIMD)],
                 id="simd-unknown"),
    pytest.param({"OMBREL_SIMD": "sse 2"}, [UNKNOWN_SWITCH.format("OMBREL_SIMD", '"sse 2"', SIMD)],
                 id="simd-inner-space"),
    pytest.param({"OMBREL_VMATH": "fdlibm"},
                 [UNKNOWN_SWITCH.format("OMBREL_VMATH", '"fdlibm"', VMATH)], id="vmath-unknown"),
    pytest.param({"OMBREL_JACOBI": "fast\n"},
                 [UNKNOWN_SWITCH.format("OMBREL_JACOBI", '"fast\\n"', JACOBI)], id="jacobi-unknown"),
    pytest.param({"OMBREL_SIGNALS": " OFF"}, [], id="signals-case-space"),
    pytest.param({"OMBREL_SIGNALS": "no"}, [UNKNOWN_SWITCH.format("OMBREL_SIGNALS", '"no"', "off")],
                 id="signals-unknown"),
    # Values that are not UTF-8 (an environment holds any bytes): UnicodeDecodeError failed the
    # import before. The value is quoted with its stray bytes escaped, and the default applies.
    pytest.param({"OMBREL_SIMD": b"\xff"}, [UNKNOWN_SWITCH.format("OMBREL_SIMD", '"\\xff"', SIMD)],
                 id="simd-not-utf8"),
    pytest.param({"OMBREL_SIMD": b"avx2\xc3"},
                 [UNKNOWN_SWITCH.format("OMBREL_SIMD", '"avx2\\xc3"', SIMD)], id="simd-truncated"),
    pytest.param({"OMBREL_VMATH": b"libm\xe9"},
                 [UNKNOWN_SWITCH.format("OMBREL_VMATH", '"libm\\xe9"', VMATH)], id="vmath-latin1"),
    pytest.param({"OMBREL_JACOBI": b"\xc0\xafwide"},
                 [UNKNOWN_SWITCH.format("OMBREL_JACOBI", '"\\xc0\\xafwide"', JACOBI)],
                 id="jacobi-overlong"),
    pytest.param({"OMBREL_SIGNALS": b"o\xedf\xa0f"},
                 [UNKNOWN_SWITCH.format("OMBREL_SIGNALS", '"o\\xedf\\xa0f"', "off")],
                 id="signals-not-utf8"),
    pytest.param({"OMBREL_SIMD": "avx2é".encode()},
                 [UNKNOWN_SWITCH.format("OMBREL_SIMD", '"avx2é"', SIMD)], id="simd-utf8-kept"),
    pytest.param({"OMBREL_SIMD": "x", "OMBREL_VMATH": "y", "OMBREL_JACOBI": "z",
                  "OMBREL_SIGNALS": "w"},
                 [UNKNOWN_SWITCH.format("OMBREL_SIMD", '"x"', SIMD),
                  UNKNOWN_SWITCH.format("OMBREL_VMATH", '"y"', VMATH),
                  UNKNOWN_SWITCH.format("OMBREL_JACOBI", '"z"', JACOBI),
                  UNKNOWN_SWITCH.format("OMBREL_SIGNALS", '"w"', "off")], id="all-unknown"),
]

SWITCH_CHILD = """
import json, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    from ombrel import _core
    for _ in range(2):
        _core.herm_eig([2.0, 1.0, 1.0, 2.0], [0.0] * 4)
        _core.run_symbols(8192, 1, 4.0, 0.5, 0.02, 0.6, 0.05, 1e3, 1e3, 0.0, 1e8, 10.0, 0.25,
                          256, False)
print(json.dumps([[w.category.__name__, str(w.message)] for w in caught]))
"""


@pytest.mark.parametrize(("env", "warnings"), SWITCHES)
def test_diagnostic_switches_warn_once_about_unknown_values(env, warnings):
    # The child's environment as bytes, so that a value can hold any.
    clean = {k: v for k, v in os.environb.items()
             if k not in (b"OMBREL_SIMD", b"OMBREL_VMATH", b"OMBREL_JACOBI", b"OMBREL_SIGNALS")}
    env = {os.fsencode(k): os.fsencode(v) for k, v in env.items()}
    done = subprocess.run([sys.executable, "-c", SWITCH_CHILD], env={**clean, **env},
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [["RuntimeWarning", w] for w in warnings]


def test_an_unknown_switch_fails_the_import_when_warnings_are_errors():
    done = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c",
                           "from ombrel import _core"], env={**os.environ, "OMBREL_SIMD": "avx3"},
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == "RuntimeWarning: " + UNKNOWN_SWITCH.format(
        "OMBREL_SIMD", '"avx3"', SIMD)


# A sanitizer build's instrumentation records each source file as the compiler was handed it, an
# absolute path, beside the locations the module's own messages use.
SANITIZED = bool(os.environ.get("OMBREL_SANITIZE")) or "san" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(SANITIZED, reason="sanitizer instrumentation records absolute source paths")
def test_source_locations_are_relative_to_the_source_root():
    # A fatal error's line on standard error ends with its source location. The module carries
    # those locations relative to the source root (src/std.cpp), not as paths of the machine that
    # built it.
    binary = pathlib.Path(_core.__file__).read_bytes()
    names = set(re.findall(rb"[\w./-]*src/[\w/]+\.[ch]pp", binary))
    assert b"src/std.cpp" in names
    assert [n for n in names if n.startswith(b"/")] == []


class Float:
    def __float__(self):
        return 4.0


class Index:
    def __index__(self):
        return 4


@pytest.mark.parametrize("va", [Float(), Index(), np.float32(4.0), np.int16(4), 4],
                         ids=["__float__", "__index__", "float32", "int16", "int"])
def test_float_parameters_accept_what_float_accepts(va):
    assert _core.run_symbols(**{**LINK, "va": va}).xi_hat == _core.run_symbols(**LINK).xi_hat


class Lying:
    """A sequence whose __len__ claims far more items than it delivers."""

    def __len__(self):
        return 2**60

    def __getitem__(self, i):
        if i < 3:
            return 1.0
        raise IndexError(i)


SEQUENCE_ERRORS = [
    pytest.param("1", TypeError, "'str' object is not an instance of 'Sequence'", id="str"),
    pytest.param({1.0}, TypeError, "'set' object is not an instance of 'Sequence'", id="set"),
    pytest.param(None, TypeError, "'None' is not an instance of 'Sequence'", id="none"),
    pytest.param(iter([1.0]), TypeError, "'list_iterator' object is not an instance of 'Sequence'",
                 id="iterator"),
    pytest.param([1.0, "x"], TypeError, None, id="str-item"),
    pytest.param([[1.0]], TypeError, None, id="list-item"),
    # Reserving room for the claimed length up front was an impossible allocation, which made
    # this an internal fault instead of the sequence's own error.
    pytest.param(Lying(), IndexError, "3", id="len-claims-too-much"),
]


@pytest.mark.parametrize(("re_arg", "exc", "message"), SEQUENCE_ERRORS)
def test_sequence_conversion_errors(re_arg, exc, message):
    with pytest.raises(exc) as info:
        _core.herm_eig(re_arg, [0.0])
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 're'"]


@pytest.mark.parametrize("re_arg", [(1.0,), range(1, 2), np.array([1.0], dtype=">f8"),
                                    np.array([1.0, 5.0])[::2], [Float()], [Index()], b"\x01",
                                    bytearray(b"\x01")],
                         ids=["tuple", "range", "big-endian", "strided", "__float__", "__index__",
                              "bytes", "bytearray"])
def test_sequences_of_convertible_items_are_accepted(re_arg):
    values, _, _ = _core.herm_eig(re_arg, [0.0])
    scale = 4.0 if isinstance(re_arg, list) else 1.0
    assert values.tolist() == [scale]


def test_result_arrays_own_their_buffer():
    a = _core.cpu_words(0, 0, 0, 3, 0)
    b = _core.cpu_words(0, 0, 0, 3, 0)
    assert a.dtype == np.uint32 and a.shape == (12,) and a.flags.writeable
    a[:] = 0
    assert b[0] == 0xA3A08E8E
    del b
    assert a.sum() == 0


LINK = dict(n=4096, seed=1, va=4.0, t=0.5, xi=0.01, eta=0.6, vel=0.05, lw_alice=0.0, lw_lo=0.0,
            cfo=0.0, symbol_rate=1e9, pilot_db=20.0, pilot_frac=0.25, block=256,
            keep_frames=False)

BOOL_AND_FLOAT = [
    pytest.param({"keep_frames": 1}, "'int' object is not an instance of 'bool'", "keep_frames",
                 id="int-for-bool"),
    pytest.param({"keep_frames": None}, "'None' is not an instance of 'bool'", "keep_frames",
                 id="none-for-bool"),
    pytest.param({"keep_frames": "yes"}, "'str' object is not an instance of 'bool'",
                 "keep_frames", id="str-for-bool"),
    pytest.param({"va": "x"}, None, "va", id="str-for-float"),
    pytest.param({"jitter": [0.0]}, None, "jitter", id="list-for-default-float"),
]


@pytest.mark.parametrize(("change", "message", "param"), BOOL_AND_FLOAT)
def test_bool_and_float_conversion_errors(change, message, param):
    with pytest.raises(TypeError) as info:
        _core.run_symbols(**{**LINK, **change})
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("flag", [True, np.True_, np.bool_(True)])
def test_numpy_booleans_are_accepted(flag):
    frames = _core.run_symbols(**{**LINK, "keep_frames": flag}).frames_x
    assert frames.shape[0] > 0


def test_defaults_may_be_omitted_or_given():
    a = _core.run_symbols(**LINK)
    b = _core.run_symbols(**LINK, jitter=0.0)
    c = _core.run_symbols(*LINK.values(), 0.0)
    assert a.xi_hat == b.xi_hat == c.xi_hat


def test_too_many_arguments_with_defaults():
    message = "herm_cone() takes from 6 to 7 positional arguments but 8 were given"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        _core.herm_cone(1, 2, 3, 4, 5, 6, 7, 8)


def test_result_classes_are_read_only_and_not_constructible():
    out = _core.run_symbols(**LINK)
    cls = type(out)
    assert cls is _core.SimOut and cls.__module__ == _core.__name__
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(AttributeError):
        out.t_chan = 0.0


@pytest.mark.parametrize("call", [
    pytest.param(lambda: _core.cpu_words(1, 2, 0, 1 << 23, 0), id="cpu_words"),
    pytest.param(lambda: _core.run_symbols(**{**LINK, "n": 1 << 23}), id="run_symbols"),
])
def test_long_computations_release_the_interpreter_lock(call):
    # While the native body runs, this thread keeps running Python code; a body that held the
    # lock would leave this thread stuck until it finished.
    assert ticks_while(call) >= 5


# ---- the oneTBB runtime of an installed wheel ---------------------------------------------------
def test_onetbb_runtime_is_a_declared_dependency():
    from importlib import metadata
    required = [r for r in metadata.requires("ombrel") or [] if r.split(";")[0].startswith("tbb")]
    marker = 'platform_system == "Linux" and platform_machine == "x86_64"'
    assert required == [f"tbb>=2021.8; {marker}"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF search paths")
def test_extension_loads_onetbb_from_the_tbb_package_when_installed():
    from importlib import metadata
    # The extension searches <prefix>/lib first, where PyPI's `tbb` puts libtbb.so.12.
    lib_dir = pathlib.Path(_core.__file__).resolve().parent.parent.parent.parent
    try:
        files = metadata.files("tbb") or []
    except metadata.PackageNotFoundError:
        pytest.skip("the tbb package is not installed here (the system's oneTBB serves)")
    shipped = [f.locate().resolve() for f in files if f.name == "libtbb.so.12"]
    if not shipped or shipped[0].parent != lib_dir:
        pytest.skip(f"the tbb package's libtbb.so.12 is not in {lib_dir}: {shipped}")
    # Which libtbb.so.12 the running process mapped, from its own memory map.
    mapped = {pathlib.Path(line.split()[-1]) for line in
              pathlib.Path("/proc/self/maps").read_text().splitlines() if "/libtbb.so" in line}
    assert mapped == {shipped[0]}
