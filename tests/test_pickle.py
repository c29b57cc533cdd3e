"""Pickling, copying and repr of the seven result classes.

Every case of tests/pickle_cases.py round-trips through pickle at protocols 2 to 5, copy.copy and
copy.deepcopy, and across process boundaries (a spawn process pool and a forked pool), with
every field bit for bit and every method giving the same bytes. A pickle carries a tuple of
plain values that `Class._restore` takes back; a tampered one is refused as the constructors
refuse it, never crashes (the tampered loads run in a child process) and never yields an object
that breaks the class's invariants. Before, none of the classes pickled ("cannot pickle
'ombrel._core.SimOut' object") and each printed as "<ombrel._core.SimOut object at 0x...>".

A crafted pickle that claims lengths the class cannot hold (range(10**9) for a list, lengths its
other items contradict, more than the memory allows) is refused from those lengths before any
item is converted. Pickling, copying and restoring a large object stop at Ctrl-C and let other
threads run (the drivers are tests/long_calls.py's), and a state that cannot fit in memory is
refused before it is made.
"""

import concurrent.futures
import copy
import json
import multiprocessing
import io
import pickle
import re

import pytest

import long_calls
import pickle_cases
from helpers import UNDER_ASAN, run_child
from pickle_cases import CASES, CRAFTED, FRAMES_MSG, SHOWN, TAMPERED, describe, make
from ombrel import _core

PROTOCOLS = [2, 3, 4, 5]


def test_every_class_has_cases():
    assert sorted({cls for cls, _ in CASES.values()}) == sorted(pickle_cases.CLASSES)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("case", sorted(CASES))
def test_pickle_round_trip_is_exact(case, protocol):
    obj = make(case)
    back = pickle.loads(pickle.dumps(obj, protocol))
    assert type(back) is type(obj) and back is not obj
    assert describe(back) == describe(obj)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_copies_are_exact(case, copier):
    obj = make(case)
    back = copier(obj)
    assert type(back) is type(obj)
    assert describe(back) == describe(obj)


class Recorder(pickle.Unpickler):
    """An unpickler that records every global it looks up."""

    def __init__(self, file):
        super().__init__(file)
        self.found = []

    def find_class(self, module, name):
        self.found.append((module, name))
        return super().find_class(module, name)


def plain(value):
    """Whether a state item is a plain value: a float, an int, a str, bytes, or a list of
    floats or ints."""
    if isinstance(value, list):
        return all(type(v) in (float, int) for v in value)
    return type(value) in (float, int, str, bytes)


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_state_is_a_tuple_of_plain_values(case):
    obj = make(case)
    restore, items = obj.__reduce__()
    cls = type(obj)
    assert restore is cls._restore
    assert type(items) is tuple and all(plain(v) for v in items), items
    # The parameters of _restore name the items.
    names = restore.__text_signature__.strip("()").split(", ")
    assert len(names) == len(items)
    # The pickle looks up the class by its qualified name and _restore on it, and nothing else.
    for protocol in PROTOCOLS:
        loader = Recorder(io.BytesIO(pickle.dumps(obj, protocol)))
        assert describe(loader.load()) == describe(obj)
        builtins = "__builtin__" if protocol < 3 else "builtins"
        # Protocol 2 writes bytes as a call of _codecs.encode, and empty bytes as bytes().
        found = [g for g in loader.found
                 if protocol > 2 or g not in (("_codecs", "encode"), ("__builtin__", "bytes"))]
        assert sorted(found) == sorted([(builtins, "getattr"), ("ombrel._core", cls.__name__)])


def test_a_state_survives_json():
    # Plain values: the state of a record with no bytes is JSON-ready and restores from it.
    obj = make("SimOut-frames")
    items = json.loads(json.dumps(obj.__reduce__()[1]))
    assert describe(_core.SimOut._restore(*items)) == describe(obj)


# ---- across processes ---------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_objects_cross_a_process_boundary(method):
    if method not in multiprocessing.get_all_start_methods():
        pytest.skip(f"no {method} start method here")
    cases = sorted(CASES)
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as workers:
        # Made in a worker and returned: the description taken there matches this process's.
        for case, (obj, there) in zip(cases, workers.map(pickle_cases.made, cases, timeout=300)):
            assert type(obj).__name__ == CASES[case][0]
            assert describe(obj) == there, case
        # Made here and sent to a worker, which describes it and sends it back.
        mine = [make(case) for case in cases]
        for case, obj, (there, back) in zip(cases, mine,
                                            workers.map(pickle_cases.described, mine,
                                                        timeout=300)):
            assert there == describe(obj), case
            assert describe(back) == describe(obj), case


# ---- repr -----------------------------------------------------------------------------------------


def shown_value(obj, name):
    value = getattr(obj, name)
    return value() if callable(value) else value


@pytest.mark.parametrize("case", sorted(CASES))
def test_repr_names_the_class_and_its_main_fields(case):
    obj = make(case)
    cls = CASES[case][0]
    fields = ", ".join(f"{name}={shown_value(obj, name)!r}" for name in SHOWN[cls])
    text = repr(obj)
    assert text == f"{cls}({fields})"
    assert "\n" not in text and " at 0x" not in text
    assert str(obj) == text


REPR_SHAPES = [
    ("SimOut-tlo", r"SimOut\(n_used=8192, t_hat=[-+.e\d]+, t_chan=[-+.e\d]+, xi_hat=[-+.e\d]+\)"),
    ("SimOut-odd", r"SimOut\(n_used=512, t_hat=inf, t_chan=-inf, xi_hat=-1\.5\)"),
    ("GaussianState", r"GaussianState\(n_modes=2\)"),
    ("Povm-array", r"Povm\(label='array\(elements=3, eta=0\.7, dark=0\.01\)', cutoff=20, "
                   r"outcomes=4\)"),
    ("BasisOut-two", r"BasisOut\(n_pulses=20000, bases=2, gain=\[[^\]]+\], qber=\[[^\]]+\]\)"),
]


@pytest.mark.parametrize(("case", "shape"), REPR_SHAPES, ids=[c for c, _ in REPR_SHAPES])
def test_repr_shapes(case, shape):
    assert re.fullmatch(shape, repr(make(case)))


# ---- tampered pickles -----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def tampered():
    """Every row of TAMPERED loaded in one child process: a load that crashed the interpreter
    fails every row with the child's output."""
    done = run_child("import json, pickle_cases\n"
                     "print(json.dumps(pickle_cases.tampered_report()))\n", timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("row", list(TAMPERED))
def test_tampered_pickle_is_refused(tampered, row):
    case, _, exc, message, notes = TAMPERED[row]
    if callable(message):
        message = message(pickle_cases.state(case))
    cls = CASES[case][0]
    assert tampered[row] == [exc, message, notes + [f"while restoring a pickled {cls}"]]


def test_tampered_table_changes_every_class():
    assert sorted({CASES[case][0] for case, *_ in TAMPERED.values()}) == \
        sorted(pickle_cases.CLASSES)



# ---- crafted lengths ------------------------------------------------------------------------------
# Rows whose refusal names the child's address-space limit: skipped under AddressSanitizer, whose
# shadow memory takes more address space than any cap leaves.
LIMITED = [row for row, (_, _, message) in CRAFTED.items() if callable(message)]
# The child's cap: 1 GiB above what it has mapped, below what any LIMITED row needs.
CRAFTED_MARGIN = 1 << 30


@pytest.fixture(scope="module")
def crafted():
    """Every row of CRAFTED loaded in one child process with its address space capped: (the
    child's report, its RLIMIT_AS). A row that converted its items before refusing them fails
    there in seconds, or with the fatal error, rather than taking the machine's memory."""
    rows = [row for row in CRAFTED if not (UNDER_ASAN and row in LIMITED)]
    margin = None if UNDER_ASAN else CRAFTED_MARGIN
    code = ("import json, resource, pickle_cases\n"
            f"report = pickle_cases.crafted_report({rows!r}, {margin!r})\n"
            "print(json.dumps([report, resource.getrlimit(resource.RLIMIT_AS)[0]]))\n")
    done = run_child(code, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("row", list(CRAFTED))
def test_crafted_lengths_are_refused_before_any_item_is_converted(crafted, row):
    # Before, each item was converted in full before any length was compared: FockState's re as
    # range(10**9) took 88 s and 8 GB here before its refusal, SimOut's frames as range(10**8)
    # with n_used = 10**8 were accepted after 20 s and 3.1 GB. Under this cap every row ended in
    # the fatal error "out of memory", after about 5 s (the ClickOut rows at once, copying their
    # records before comparing their lengths).
    if UNDER_ASAN and row in LIMITED:
        pytest.skip("AddressSanitizer reserves more than the address limit")
    report, limit = crafted
    case, _, message = CRAFTED[row]
    exc, text, notes, seconds, _ = report[row]
    if callable(message):
        # A refusal by the address-space limit: its message is a pattern.
        assert re.fullmatch(message(limit), text), text
        message = text
    assert [exc, text, notes] == ["ValueError", message,
                                  [f"while restoring a pickled {CASES[case][0]}"]]
    # Refused from the lengths alone: under a millisecond here (the ClickOut rows' loads make
    # their bytes first); the bound leaves room for a loaded machine.
    assert seconds < 1.0, seconds


def test_crafted_table_covers_every_class_with_a_sequence():
    # SymStats's state holds no sequence: nothing in its pickle claims a length.
    assert sorted({CASES[case][0] for case, *_ in CRAFTED.values()}) == \
        sorted(set(pickle_cases.CLASSES) - {"SymStats"})


class Lying:
    """A sequence whose __len__ claims `claimed` items and which delivers three."""

    def __init__(self, claimed):
        self.claimed = claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        if i < 3:
            return 0.0
        raise IndexError(i)


# A claim that passes the length rule ends in the sequence's own IndexError, with the notes, also
# where the rule let the conversion make room for all it claims; one that does not is refused.
def put(i, value):
    """A change of a state's items that puts `value` at item i."""
    return lambda s: s[:i] + [value] + s[i + 1:]


LYING = [
    pytest.param("SimOut-frames", put(11, Lying(4096)), "IndexError", "3",
                 ["while processing 'frames_x'", "while restoring a pickled SimOut"],
                 id="SimOut-as-long-as-n_used"),
    pytest.param("SimOut-frames", lambda s: s[:10] + [10**7, Lying(10**7), Lying(10**7)],
                 "IndexError", "3",
                 ["while processing 'frames_x'", "while restoring a pickled SimOut"],
                 id="SimOut-room-for-10**7"),
    pytest.param("SimOut-frames", put(12, Lying(2**60)), "ValueError",
                 FRAMES_MSG.format(4096, 4096, 2**60), ["while restoring a pickled SimOut"],
                 id="SimOut-2**60"),
    pytest.param("GaussianState", put(1, Lying(16)), "IndexError", "3",
                 ["while processing 'cov'", "while restoring a pickled GaussianState"],
                 id="GaussianState"),
    pytest.param("Povm-tes", put(3, Lying(400)), "IndexError", "3",
                 ["while processing 'table'", "while restoring a pickled Povm"], id="Povm"),
]


@pytest.mark.parametrize(("case", "change", "exc", "message", "notes"), LYING)
def test_a_sequence_that_claims_more_than_it_holds_ends_in_a_clean_error(case, change, exc,
                                                                          message, notes):
    items = change(pickle_cases.state(case))
    with pytest.raises(Exception) as info:
        getattr(_core, CASES[case][0])._restore(*items)
    assert [type(info.value).__name__, str(info.value), info.value.__notes__] == \
        [exc, message, notes]


# ---- long pickles: Ctrl-C, other threads, memory ----------------------------------------------


@pytest.mark.parametrize("name", list(long_calls.PICKLED))
def test_ctrl_c_stops_pickling_copying_and_restoring_a_large_object(name):
    # Before, the state's lists were made in one go with the lock held: Ctrl-C sent 0.4 s into
    # the state of a SimOut of 2^25 frames arrived 2.2-2.4 s later (3.4 s into pickle.dumps),
    # and 1.2 s later (2.3 s) 0.2 s into a GaussianState's of 2896 modes. The restores were
    # paced already: their rows guard that.
    report = long_calls.interrupted(name, timeout=600)
    assert report["outcome"] == "interrupted", report
    # The lists look every 2^16 floats, the handlers are asked every 40 ms at most; unwinding
    # then frees the floats made so far, in about a quarter of the time they took to make:
    # 0.15-0.21 s in all at 0.4 s into a SimOut's state here, on a loaded machine.
    assert report["latency"] < 0.25, report
    # The same path on a small object gives the state it gave before the interrupted call.
    assert report["same"], report


# Calls made by the module alone: pickle.dumps then runs the interpreter's pickler, and a copy
# frees the state's lists, neither of which lets other threads run.
TURNS = ["SimOut.__reduce__ (2**25 frames)", "GaussianState.__reduce__ (2896 modes)",
         "SimOut._restore (2**25 frames)", "GaussianState._restore (2896 modes)"]


@pytest.mark.parametrize("name", TURNS)
def test_a_thread_pickling_a_large_object_lets_the_main_thread_run(name):
    # Before, the main thread waited 2.3 s for its turn while another thread took the state of a
    # SimOut of 2^25 frames, and 1.1 s (the whole call) beside a GaussianState of 2896 modes.
    # The restores were paced already: their rows guard that.
    report = long_calls.drive("turns", name, 3.0, timeout=600)
    assert report["watched"] > 0.3, report  # long enough for the main thread to want turns
    # The call lets the lock go at its looks, 40 ms apart at most: 0.04-0.09 s here on a loaded
    # machine. The main thread's own waits for a processor are no fault of the call's.
    assert report["longest"] - report["waited"] < 0.25, report


# A state that cannot fit: the object is made, then the address space capped `margin` bytes above
# what the child has mapped, then it is pickled. The message names the driving count, the bytes
# the state needs (STATE_FLOAT_BYTES = 52 a float, 3 a record byte) and the limit.
MEMORY = [
    pytest.param("_core.GaussianState.vacuum(1024)", 96 << 20, "n_modes", "modes",
                 lambda n: 52 * (2 * n + 4 * n * n), id="GaussianState"),
    pytest.param(f"_core.run_tlo(2**22, {', '.join(map(repr, long_calls.TLO_ARGS))}, True)",
                 192 << 20, "n_used", "symbols", lambda n: 52 * 2 * n, id="SimOut"),
    pytest.param("_core.run_clicks(2**24, 7, 0.2, 0.5, 0.6, 1e-4, 0.97, 1, 0.0, 1e9, 0.0, 0.0, "
                 "0, True)", 64 << 20, "n_slots", "slots", lambda n: 3 * 3 * n, id="ClickOut"),
]
MEMORY_CHILD = """
import hashlib, json, pickle, resource
obj = {expr}
value = getattr(obj, {name!r})
limit_address_space({margin})
try:
    back = pickle.loads(pickle.dumps(obj, 5))
    outcome = ["ok", hashlib.sha256(pickle.dumps(back.__reduce__()[1], 5)).hexdigest(),
               hashlib.sha256(pickle.dumps(obj.__reduce__()[1], 5)).hexdigest()]
except Exception as e:
    outcome = [type(e).__name__, str(e), getattr(e, "__notes__", [])]
print(json.dumps([outcome, value, resource.getrlimit(resource.RLIMIT_AS)[0]]))
"""


def pickle_capped(expr, name, margin):
    done = run_child(MEMORY_CHILD.format(expr=expr, name=name, margin=margin), timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more than the address limit")
@pytest.mark.parametrize(("expr", "margin", "name", "unit", "need"), MEMORY)
def test_a_state_that_cannot_fit_is_refused_before_it_is_made(expr, margin, name, unit, need):
    # Before: the fatal error "out of memory" (or the interpreter's MemoryError) part way through.
    (exc, text, notes), value, limit = pickle_capped(expr, name, margin)
    cls = re.match(r"_core\.(\w+)", expr).group(1)
    cls = {"run_tlo": "SimOut", "run_clicks": "ClickOut"}.get(cls, cls)
    assert [exc, notes] == ["ValueError", [f"while pickling a {cls}"]]
    assert re.fullmatch(re.escape(f"{name} = {value} {unit} need {need(value)} bytes, more than "
                                  "the ") + r"\d+" +
                        re.escape(f" bytes left under the {limit}-byte address-space limit "
                                  "(RLIMIT_AS)"), text), text


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more than the address limit")
@pytest.mark.parametrize(("expr", "margin", "name", "unit", "need"), MEMORY)
def test_a_state_that_fits_is_pickled_and_restored(expr, margin, name, unit, need):
    # Eight times the room the refused pickle had: the count must not refuse what fits.
    (outcome, *digests), value, _ = pickle_capped(expr, name, 8 * margin)
    assert outcome == "ok" and digests[0] == digests[1], digests
    assert need(value) < 8 * margin


COUNTED = """
import json, pickle, re
def peak():
    return int(re.search(r"VmPeak:\\s+(\\d+) kB", open("/proc/self/status").read()).group(1)) << 10
state = _core.GaussianState.vacuum(1024)
grown = []
for protocol in (2, 5):
    before = peak()
    data = pickle.dumps(state, protocol)
    grown.append(peak() - before)
    del data
limit_address_space(1 << 20)
try:
    state.__reduce__()
except ValueError as e:
    counted = int(re.search(r"need (\\d+) bytes", str(e)).group(1))
print(json.dumps([grown, counted]))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more than the address limit")
def test_the_count_covers_what_a_pickle_takes():
    # VmPeak's growth over pickle.dumps of a 1024-mode vacuum, in a child without a cap (49.9
    # bytes a float at protocols 2 and 5 here), against the bytes the refusal names.
    done = run_child(COUNTED, timeout=300)
    assert done.returncode == 0, done.stderr
    grown, counted = json.loads(done.stdout)
    assert max(grown) <= counted <= 1.1 * max(grown), (grown, counted)
