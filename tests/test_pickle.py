"""Pickling, copying and repr of the seven result classes.

Every case of tests/pickle_cases.py round-trips through pickle at protocols 2 to 5, copy.copy and
copy.deepcopy, and across process boundaries (a spawn process pool and a forked pool), with
every field bit for bit and every method giving the same bytes. A pickle carries a tuple of
plain values that `Class._restore` takes back; a tampered one is refused as the constructors
refuse it, never crashes (the tampered loads run in a child process) and never yields an object
that breaks the class's invariants. Before, none of the classes pickled ("cannot pickle
'ombrel._core.SimOut' object") and each printed as "<ombrel._core.SimOut object at 0x...>".
"""

import concurrent.futures
import copy
import json
import multiprocessing
import io
import pickle
import re

import pytest

import pickle_cases
from helpers import run_child
from pickle_cases import CASES, SHOWN, TAMPERED, describe, make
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

