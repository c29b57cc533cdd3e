"""The seven result classes for tests/test_pickle.py: one small factory per case, and the exact
description of an object that a pickled copy must reproduce. The module is importable by name, so
process pools with the spawn start method find the workers defined here.

`describe` reads every public getter of an object and calls every public method with the
arguments of CALLS (with none where it takes none), so a copy that differs in any field, or that
behaves differently in any method, describes differently. Floats are described by their eight
bytes (NaN payloads and -0.0 included), arrays by dtype, shape and bytes, the objects a method
returns (a displaced state, say) by their own getters and argument-free methods.
"""

import hashlib
import inspect
import math
import pickle
import re
import struct
import time

import numpy as np

from ombrel import _core

CLASSES = ("SimOut", "SymStats", "BasisOut", "ClickOut", "GaussianState", "FockState", "Povm")

# A NaN with a payload and its sign bit set: a field that holds any double keeps these bits.
ODD_NAN = struct.unpack("<d", bytes.fromhex("0100000000f8ffff"))[0]

XS = np.linspace(-3.0, 3.0, 13)

# The arguments each public method with parameters is called with.
CALLS = {
    "GaussianState": {
        "displace": (0, 0.25, -0.5), "squeeze": (0, 0.3), "rotate": (0, 0.7),
        "bs": (0, 1, 0.4), "thermal_loss": (1, 0.6, 0.02, True), "homodyne": (0, 0.3, 40, 7),
        "heterodyne": (1, 20, 11), "condition": (1, 0.5, 0.2),
    },
    "FockState": {
        "loss": (0.7,), "rotate": (0.9,), "displace": (0.4, -0.2), "physical": (1e-9,),
        "tail": (3,), "wigner": (XS, XS + 0.1), "husimi": (XS, XS), "negativity": (XS, XS),
    },
    "Povm": {"fold": None, "element": (1,), "coherent": (0.3,)},
}


def _simout_odd():
    """A SimOut holding the doubles no run gives but a record carries: a NaN with a payload,
    -0.0 and the infinities."""
    items = (ODD_NAN, -0.0, math.inf, -math.inf, 5e-324, -1.5, math.nan, 0.0, math.nan, -0.0,
             512, [-0.0] * 512, [ODD_NAN] * 512)
    return _core.SimOut._restore(*items)


SYMBOLS = dict(n=4096, seed=3, va=4.0, t=0.5, xi=0.01, eta=0.6, vel=0.01, lw_alice=100.0,
               lw_lo=100.0, symbol_rate=1e9, pilot_db=10.0, pilot_frac=0.25)
BASIS = dict(n=20_000, seed=5, intensities=(0.6, 0.2, 0.05), probs=(0.5, 0.3, 0.2), t=0.4,
             eta=0.25, dark=0.02, misalign=0.03, sift=0.6, chunk=0)
CLICKS = dict(n=6000, seed=7, mu=0.2, t=0.5, eta=0.6, dark=0.01, visibility=0.97, delay=1,
              linewidth=1e5, symbol_rate=1e9, dead_time=0.0, afterpulse=0.0, chunk=0,
              keep_record=True)

# Each case: the class and a factory of a small object of it.
CASES = {
    "SimOut-frames": ("SimOut", lambda: _core.run_symbols(
        4096, 1, 4.0, 0.5, 0.01, 0.6, 0.01, 100.0, 100.0, 2e5, 1e9, 10.0, 0.25, 1024, True,
        jitter=0.05)),
    # run_tlo's pilot_snr is NaN and its cfo exactly 0.0.
    "SimOut-tlo": ("SimOut", lambda: _core.run_tlo(
        8192, 2, 4.0, 0.5, 0.01, 0.6, 0.01, 1e3, 1e-9, 1e9, False)),
    "SimOut-odd": ("SimOut", _simout_odd),
    "SymStats": ("SymStats", lambda: _core.cpu_symbols(**SYMBOLS)),
    "BasisOut-two": ("BasisOut", lambda: _core.run_basis(**BASIS)),
    "BasisOut-three": ("BasisOut", lambda: _core.run_basis(
        **{**BASIS, "sift": 0.5, "bases": 3, "misalign_x": 0.02, "misalign_y": 0.04})),
    "ClickOut-records": ("ClickOut", lambda: _core.run_clicks(**CLICKS)),
    "ClickOut-dead": ("ClickOut", lambda: _core.run_clicks(
        **{**CLICKS, "dead_time": 5e-9, "afterpulse": 0.05, "jitter": 2e-11})),
    "ClickOut-curve": ("ClickOut", lambda: _core.run_clicks(
        **{**CLICKS, "dead_time": 3e-9, "after_shape": [0.02, 0.01, 0.005]})),
    "ClickOut-no-records": ("ClickOut", lambda: _core.run_clicks(
        **{**CLICKS, "keep_record": False})),
    "GaussianState": ("GaussianState", lambda: _core.GaussianState.epr(0.8)
                      .displace(0, 0.3, -1.2).rotate(1, 0.4).thermal_loss(0, 0.7, 0.01, True)),
    # Signed zeros in the moments stay signed.
    "GaussianState-zeros": ("GaussianState", lambda: _core.GaussianState.from_moments(
        [-0.0, 0.0, 0.0, -0.0], [0.5, -0.0, 0.0, 0.0, -0.0, 0.5, 0.0, 0.0,
                                 0.0, 0.0, 0.5, -0.0, 0.0, 0.0, -0.0, 0.5])),
    "FockState": ("FockState", lambda: _core.FockState.cat(1.0, 0.5, True, 14).loss(0.8)
                  .displace(0.3, -0.1)),
    "FockState-gkp": ("FockState", lambda: _core.FockState.gkp(1, 0.4, 40).rotate(0.3)),
    "Povm-tes": ("Povm", lambda: _core.pnr_tes(20, 0.8, 0.05, 0.3, 4.0)),
    "Povm-array": ("Povm", lambda: _core.pnr_array(20, 3, 0.7, 0.01)),
}

# The fields each repr shows, in order: getters, or methods without arguments.
SHOWN = {
    "SimOut": ("n_used", "t_hat", "t_chan", "xi_hat"),
    "SymStats": ("n_used", "t_hat", "xi"),
    "BasisOut": ("n_pulses", "bases", "gain", "qber"),
    "ClickOut": ("n_slots", "sifted", "qber"),
    "GaussianState": ("n_modes",),
    "FockState": ("cutoff", "photons", "discarded"),
    "Povm": ("label", "cutoff", "outcomes"),
}


def make(case):
    return CASES[case][1]()


def _float(x):
    return "f" + struct.pack("<d", x).hex()


def _array(a):
    digest = hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()
    return ["array", a.dtype.str, list(a.shape), digest]


def _is_static(cls, name):
    return isinstance(inspect.getattr_static(cls, name), staticmethod)


def _arguments(method):
    """The parameters of a bound method, without self, as inspect shows them."""
    return list(inspect.signature(method).parameters)


def describe(value, depth=0):
    """The exact description of a value, JSON ready."""
    if isinstance(value, float):
        return _float(value)
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, int):
        return ["int", str(value)]
    if isinstance(value, str):
        return ["str", value]
    if isinstance(value, bytes):
        return ["bytes", value.hex()]
    if isinstance(value, np.ndarray):
        return _array(value)
    if isinstance(value, (tuple, list)):
        return [type(value).__name__] + [describe(v, depth) for v in value]
    cls = type(value)
    name = cls.__name__
    assert name in CLASSES and cls is getattr(_core, name), cls
    out = {"class": name}
    for attr in sorted(a for a in dir(cls) if not a.startswith("_")):
        if _is_static(cls, attr):
            continue
        member = getattr(value, attr)
        if not callable(member):
            out[attr] = describe(member, depth)
        elif not _arguments(member):
            out[attr] = describe(member(), depth + 1)
        elif depth == 0:
            args = CALLS[name][attr]
            if args is None:  # Povm.fold: a distribution on exactly the measurement's levels
                args = (np.full(value.cutoff, 1.0 / value.cutoff),)
            out[attr] = describe(member(*args), depth + 1)
    return out


# ---- workers of the process-boundary tests ------------------------------------------------------


def made(case):
    """Runs in a worker: the object of a case, and its description taken there."""
    obj = make(case)
    return obj, describe(obj)


def described(obj):
    """Runs in a worker: the description of an object the parent sent, and the object back."""
    return describe(obj), obj


# ---- tampered pickles ---------------------------------------------------------------------------


class Tampered:
    """Pickles as a call of `cls._restore` with the given items: a pickle whose state was
    changed, as a file or a message in transit might be."""

    def __init__(self, cls, items):
        self.cls, self.items = cls, tuple(items)

    def __reduce__(self):
        return getattr(self.cls, "_restore"), self.items


def state(case):
    """The state items of a case's object, as its pickle carries them."""
    obj = make(case)
    restore, items = obj.__reduce__()
    assert restore is type(obj)._restore
    return list(items)


def load_tampered(case, change):
    """Loads a pickle of the case's object whose state `change` rewrote; returns what happened
    as (exception class name, message, notes), or ("ok", repr) when it loaded."""
    cls = getattr(_core, CASES[case][0])
    items = change(state(case))
    data = pickle.dumps(Tampered(cls, items), 4)
    try:
        back = pickle.loads(data)
    except Exception as e:
        return [type(e).__name__, str(e), getattr(e, "__notes__", [])]
    return ["ok", repr(back)]


def _set(i, value):
    """A change that puts `value` at item i."""
    def change(s):
        s[i] = value
        return s
    return change


def _edit(i, f):
    """A change that replaces item i by f(item i)."""
    def change(s):
        s[i] = f(s[i])
        return s
    return change


def _entry(i, j, f):
    """A change that replaces entry j of the list or bytes at item i by f(entry)."""
    def change(s):
        v = s[i]
        if isinstance(v, bytes):
            b = bytearray(v)
            b[j] = f(b[j])
            s[i] = bytes(b)
        else:
            v = list(v)
            v[j] = f(v[j])
            s[i] = v
        return s
    return change


def _first_unset_d0(s):
    """The first slot where record_d0 and record_d1 are both 0."""
    return next(k for k in range(len(s[14])) if s[14][k] == 0 and s[15][k] == 0)


def _flip_unset_d0(s):
    k = _first_unset_d0(s)
    b = bytearray(s[14])
    b[k] = 1
    s[14] = bytes(b)
    return s


R = "while restoring a pickled {}"
# Each row: the case, the change to its state items, and the expected exception class, message
# (a function of the unchanged items where it quotes them) and notes besides the restoring one.
TAMPERED = {
    # The tuple itself.
    "SimOut-truncated": ("SimOut-frames", lambda s: s[:-1], "TypeError",
                         "SimOut._restore() missing 1 required positional argument: 'frames_p'",
                         []),
    "SimOut-extra-item": ("SimOut-frames", lambda s: s + [0.0], "TypeError",
                          "SimOut._restore() takes 13 positional arguments but 14 were given", []),
    "FockState-empty": ("FockState", lambda s: [], "TypeError",
                        "FockState._restore() missing 3 required positional arguments: 're', "
                        "'im', and 'discarded'", []),
    # Wrong types and integers out of their range.
    "SimOut-str-float": ("SimOut-frames", _set(0, "0.1"), "TypeError",
                         "must be real number, not str", ["while processing 'v_err'"]),
    "SimOut-negative-count": ("SimOut-frames", _set(10, -1), "ValueError",
                              "can't convert negative int to unsigned",
                              ["while processing 'n_used'"]),
    "SimOut-count-past-64-bits": ("SimOut-frames", _set(10, 2**64), "ValueError",
                                  "int too big to convert", ["while processing 'n_used'"]),
    "SimOut-frames-str": ("SimOut-frames", _set(11, "abc"), "TypeError",
                          "'str' object is not an instance of 'Sequence'",
                          ["while processing 'frames_x'"]),
    "SimOut-frames-none-item": ("SimOut-frames", _entry(12, 5, lambda v: None), "TypeError",
                                "must be real number, not NoneType",
                                ["while processing 'frames_p'"]),
    "SymStats-float-count": ("SymStats", _set(6, 1.5), "TypeError",
                             "'float' object cannot be interpreted as an integer",
                             ["while processing 'groups'"]),
    "BasisOut-bases-past-8-bits": ("BasisOut-two", _set(9, 300), "ValueError",
                                   "out of range integral type conversion attempted",
                                   ["while processing 'bases'"]),
    "ClickOut-record-str": ("ClickOut-records", _edit(15, lambda b: b.decode()), "TypeError",
                            "'str' object is not an instance of 'bytes'",
                            ["while processing 'record_d1'"]),
    "Povm-label-int": ("Povm-tes", _set(0, 5), "TypeError",
                       "'int' object is not an instance of 'str'", ["while processing 'label'"]),
    "GaussianState-mean-str": ("GaussianState", _set(0, "ab"), "TypeError",
                               "'str' object is not an instance of 'Sequence'",
                               ["while processing 'mean'"]),
    # Sizes.
    "SimOut-frames-lengths": ("SimOut-frames", _edit(12, lambda v: v[:-1]), "ValueError",
                              "frames_x and frames_p must both be empty or both hold n_used = "
                              "4096 values, got 4096 and 4095", []),
    "SimOut-frames-count": ("SimOut-frames", _set(10, 4095), "ValueError",
                            "frames_x and frames_p must both be empty or both hold n_used = "
                            "4095 values, got 4096 and 4096", []),
    "SymStats-part-block": ("SymStats", _set(5, 4000), "ValueError",
                            "n_used must be at least two whole blocks of 256 symbols, got 4000",
                            []),
    "SymStats-one-block": ("SymStats", _set(5, 256), "ValueError",
                           "n_used must be at least two whole blocks of 256 symbols, got 256", []),
    "BasisOut-two-counts": ("BasisOut-two", _edit(1, lambda v: v[:2]), "ValueError",
                            "sent must hold 3 counts, one per intensity, got 2", []),
    "ClickOut-record-length": ("ClickOut-records", _edit(16, lambda b: b[:-1]), "ValueError",
                               "record_d0, record_d1 and record_bit must all be empty or all hold "
                               "n_slots = 5999 flags, got 5999, 5999 and 5998", []),
    "ClickOut-records-without-slots": ("ClickOut-records", _set(0, 6000), "ValueError",
                                       "record_d0, record_d1 and record_bit must all be empty or "
                                       "all hold n_slots = 6000 flags, got 5999, 5999 and 5999",
                                       []),
    "GaussianState-odd-mean": ("GaussianState", _edit(0, lambda v: v[:3]), "ValueError",
                               "mean must have an even, non-zero length (2 per mode), got 3", []),
    "GaussianState-empty": ("GaussianState", lambda s: [[], []], "ValueError",
                            "mean must have an even, non-zero length (2 per mode), got 0", []),
    "GaussianState-short-cov": ("GaussianState", _edit(1, lambda v: v[:-1]), "ValueError",
                                "cov must be 4x4 = 16 entries for a 4-quadrature mean, got 15",
                                []),
    "FockState-not-square": ("FockState", lambda s: [s[0][:-1], s[1][:-1], s[2]], "ValueError",
                             "the matrix must be square and non-empty, got 195 entries", []),
    "FockState-planes-differ": ("FockState", _edit(1, lambda v: v[:-1]), "ValueError",
                                "real and imaginary parts must match in length, got 196 and 195",
                                []),
    "FockState-past-cutoff": ("FockState", lambda s: [[0.0] * 513**2, [0.0] * 513**2, 0.0],
                              "ValueError", "cutoff must be in 1..=512, got 513", []),
    "Povm-zero-cutoff": ("Povm-tes", _set(1, 0), "ValueError", "cutoff must be in 1..=512, got 0",
                         []),
    "Povm-no-outcomes": ("Povm-tes", _set(2, 0), "ValueError",
                         "outcomes must be in 1..=2097152, got 0", []),
    "Povm-outcomes-past-entries": ("Povm-tes", _set(2, 2**40), "ValueError",
                                   "outcomes must be in 1..=2097152, got 1099511627776", []),
    "Povm-shape": ("Povm-tes", lambda s: [s[0], 512, 5000, s[3]], "ValueError",
                   "5000 outcomes on a cutoff of 512 is 2560000 diagonal entries, past the "
                   "2097152 a single POVM carries", []),
    "Povm-short-table": ("Povm-tes", _edit(3, lambda v: v[:-1]), "ValueError",
                         "a table of 20 outcomes on a cutoff of 20 has 400 entries, got 399", []),
    # Values the constructors refuse.
    "GaussianState-nan": ("GaussianState", _entry(0, 1, lambda v: math.nan), "ValueError",
                          "moments must be finite, entry 1 is NaN", []),
    "GaussianState-asymmetric": ("GaussianState", _entry(1, 1, lambda v: v + 1e-3),
                                 "ValueError",
                                 "cov must be symmetric, entries (0, 1) differ by 1.000e-3", []),
    "GaussianState-unphysical": ("GaussianState", lambda s: [[0.0, 0.0], [0.49, 0.0, 0.0, 0.5]],
                                 "ValueError",
                                 "cov violates the bona fide condition V + i*Omega/2 >= 0", []),
    "FockState-nan": ("FockState", _entry(0, 3, lambda v: math.nan), "ValueError",
                      "matrix entries must be finite, entry 3 is NaN", []),
    "FockState-not-hermitian": ("FockState", lambda s: [[0.5, 0.0, 0.0, 0.5], [0.0, 0.25, 0.0, 0.0],
                                                        0.0],
                                "ValueError",
                                "rho must be Hermitian, entries (0, 1) and (1, 0) differ by "
                                "2.500e-1", []),
    "FockState-trace": ("FockState", _entry(0, 0, lambda v: v + 0.5), "ValueError",
                        lambda s: f"rho must have unit trace, got {_trace(s):.9f}", []),
    "FockState-negative": ("FockState", lambda s: [[1.5, 0.0, 0.0, -0.5], [0.0] * 4, 0.0],
                           "ValueError",
                           "rho must be positive semidefinite, its lowest eigenvalue is "
                           "-5.000e-1: Hermitian with unit trace is not enough to be a quantum "
                           "state", []),
    "FockState-discarded-above-1": ("FockState", _set(2, 1.5), "ValueError",
                                    "discarded must be in [0, 1], got 1.5", []),
    "FockState-discarded-nan": ("FockState", _set(2, math.nan), "ValueError",
                                "discarded must be in [0, 1], got NaN", []),
    "FockState-discarded-negative": ("FockState", _set(2, -0.25), "ValueError",
                                     "discarded must be in [0, 1], got -0.25", []),
    "Povm-negative-entry": ("Povm-array", _entry(3, 0, lambda v: -0.125), "ValueError",
                            "table entry (0, 0) is -0.125, which is not a probability", []),
    "Povm-nan-entry": ("Povm-array", _entry(3, 21, lambda v: math.nan), "ValueError",
                       "table entry (1, 1) is NaN, which is not a probability", []),
    "Povm-column-above-1": ("Povm-array", _entry(3, 20, lambda v: v + 0.5), "ValueError",
                            lambda s: f"table column 0 sums to {_column_sum_after(s)!r}: the "
                                      "outcome probabilities of one photon number add up to at "
                                      "most 1", []),
    "BasisOut-bases": ("BasisOut-two", _set(9, 4), "ValueError",
                       "bases must be 2 (one conjugate pair) or 3 (the three mutually unbiased "
                       "bases), got 4", []),
    "BasisOut-key-share-nan": ("BasisOut-two", _set(10, math.nan), "ValueError",
                               "key_share must be in [0, 1], got NaN", []),
    # Counts that no run gives.
    "BasisOut-sent": ("BasisOut-two", _entry(1, 2, lambda v: v + 1), "ValueError",
                      lambda s: f"sent[2] = {s[1][2] + 1} must equal n_pulses - sent[0] - "
                                f"sent[1] = {s[1][2]}", []),
    "BasisOut-key-above-sifted": ("BasisOut-two", lambda s: _entry(5, 0, lambda v: s[3][0] + 1)(s),
                                  "ValueError",
                                  lambda s: f"key_sifted[0] = {s[3][0] + 1} exceeds sifted[0] = "
                                            f"{s[3][0]}", []),
    "BasisOut-x-above-test": ("BasisOut-three", lambda s: _entry(7, 1, lambda v: s[3][1] - s[5][1]
                                                                 + 1)(s),
                              "ValueError",
                              lambda s: f"x_sifted[1] = {s[3][1] - s[5][1] + 1} exceeds sifted[1] "
                                        f"- key_sifted[1] = {s[3][1] - s[5][1]}", []),
    "BasisOut-second-monitor-in-two": ("BasisOut-two", _entry(7, 1, lambda v: v - 1),
                                       "ValueError",
                                       "y_sifted[1] = 1, but a two-basis run has no second "
                                       "monitor basis", []),
    "BasisOut-doubles": ("BasisOut-two", lambda s: _set(11, sum(s[3]) + 1)(s), "ValueError",
                         lambda s: f"doubles = {sum(s[3]) + 1} exceeds sum(sifted) = {sum(s[3])}",
                         []),
    "BasisOut-clicks-d1": ("BasisOut-two", lambda s: _set(13, s[11])(s), "ValueError",
                           lambda s: f"sum(clicks) - clicks_d0 = {sum(s[2]) - s[12]} exceeds "
                                     "clicks_d1 - doubles = 0", []),
    "ClickOut-clicks": ("ClickOut-records", _edit(1, lambda v: v + 1), "ValueError",
                        lambda s: f"clicks_d1 = {s[3]} must equal clicks - clicks_d0 = "
                                  f"{s[3] + 1}", []),
    "ClickOut-doubles": ("ClickOut-records", lambda s: _set(5, s[2] + 1)(s), "ValueError",
                         lambda s: f"doubles = {s[2] + 1} exceeds clicks_d0 = {s[2]}", []),
    "ClickOut-sifted": ("ClickOut-records", _edit(4, lambda v: v + 1), "ValueError",
                        lambda s: f"sifted = {s[4] + 1} must equal clicks - doubles = {s[4]}",
                        []),
    "ClickOut-slots": ("ClickOut-no-records", lambda s: _set(0, s[4] - 1)(s), "ValueError",
                       lambda s: f"sifted = {s[4]} exceeds n_slots = {s[4] - 1}", []),
    "ClickOut-one-slot": ("ClickOut-no-records", _set(0, 1), "ValueError",
                          "n_slots must be >= 2, got 1", []),
    "ClickOut-single-errors": ("ClickOut-records", lambda s: _set(7, s[2] - s[5] + 1)(s),
                               "ValueError",
                               lambda s: f"errors_d0 = {s[2] - s[5] + 1} exceeds clicks_d0 - "
                                         f"doubles = {s[2] - s[5]}", []),
    "ClickOut-coin-errors": ("ClickOut-records", lambda s: _set(6, s[7] + s[8] + s[5] + 1)(s),
                             "ValueError",
                             lambda s: f"errors - errors_d0 - errors_d1 = {s[5] + 1} exceeds "
                                       f"doubles = {s[5]}", []),
    "ClickOut-flag": ("ClickOut-records", _entry(14, 0, lambda v: 2), "ValueError",
                      "record_d0[0] is 2, not a flag of 0 or 1", []),
    "ClickOut-record-count": ("ClickOut-records", _flip_unset_d0, "ValueError",
                              lambda s: f"clicks_d0 = {s[2]} must equal the flags set in "
                                        f"record_d0 = {s[2] + 1}", []),
}


def _trace(s):
    """The trace FockState-trace's matrix has, summed as from_matrix sums it."""
    d = math.isqrt(len(s[0]))
    total = 0.0
    for k in range(d):
        total += s[0][k * d + k] + (0.5 if k == 0 else 0.0)
    return total


def _column_sum_after(s):
    """Column 0 of Povm-column-above-1's table, summed as restore sums it."""
    table = list(s[3])
    table[20] += 0.5
    total = 0.0
    for k in range(s[2]):
        total += table[k * s[1]]
    return total


def tampered_report():
    """Loads every tampered pickle of TAMPERED: {row: (class name, message, notes)}."""
    report = {}
    for row, (case, change, *_) in TAMPERED.items():
        report[row] = load_tampered(case, change)
    return report


# ---- crafted lengths ----------------------------------------------------------------------------
# A pickle is a program: a few hundred bytes can hand _restore range(10**9) for a list, or build
# bytes(10**8) at load time. Each row puts such items in a case's state; _restore must refuse it
# from the lengths the items claim, before it converts any of them. The rows whose message is a
# function of the child's address-space limit claim lengths that agree with each other and fit
# the class: only the memory they need refuses them.


class Zeros:
    """Pickles as bytes(n): n zero bytes made when the pickle is loaded."""

    def __init__(self, n):
        self.n = n

    def __reduce__(self):
        return bytes, (self.n,)


def _frames(n_used, x, p):
    return {10: n_used, 11: x, 12: p}


FRAMES_MSG = ("frames_x and frames_p must both be empty or both hold n_used = {} values, got {} "
              "and {}")
RECORDS_MSG = ("record_d0, record_d1 and record_bit must all be empty or all hold n_slots = 5999 "
               "flags, got {}, {} and {}")
COUNTS = ("sent", "clicks", "sifted", "errors", "key_sifted", "key_errors", "x_sifted", "x_errors")


def _address_limit(name, value, unit, need):
    """The message of a refusal by the address-space limit, as a pattern, a function of the limit
    (the bytes the limit leaves depend on what the child has mapped by then)."""
    return lambda limit: (re.escape(f"{name} = {value} {unit} need {need} bytes, more than the ")
                          + r"\d+" + re.escape(f" bytes left under the {limit}-byte address-space "
                                                "limit (RLIMIT_AS)"))


# Each row: the case, the items it replaces (by position) and the message of the refusal.
CRAFTED = {
    "SimOut-frames_x-range(10**9)": ("SimOut-frames", {11: range(10**9)},
                                     FRAMES_MSG.format(4096, 10**9, 4096)),
    "SimOut-frames_p-range(10**9)": ("SimOut-frames", {12: range(10**9)},
                                     FRAMES_MSG.format(4096, 4096, 10**9)),
    # Frames that agree with n_used: 16 bytes a symbol once converted.
    "SimOut-frames-range(10**8)-n_used-10**8": (
        "SimOut-frames", _frames(10**8, range(10**8), range(10**8)),
        _address_limit("n_used", 10**8, "symbols", 16 * 10**8)),
    "SimOut-frames_p-one-short": ("SimOut-frames",
                                  _frames(10**8, range(10**8), range(10**8 - 1)),
                                  FRAMES_MSG.format(10**8, 10**8, 10**8 - 1)),
    **{f"BasisOut-{name}-range(10**9)": ("BasisOut-two", {i: range(10**9)},
                                         f"{name} must hold 3 counts, one per intensity, got "
                                         "1000000000")
       for i, name in enumerate(COUNTS, start=1)},
    "BasisOut-two-counts-beside-range(10**8)": ("BasisOut-two", {1: [1, 2], 2: range(10**8)},
                                                "sent must hold 3 counts, one per intensity, "
                                                "got 2"),
    # Bytes are real: the pickle's load makes them (in pages the system maps as they are first
    # written), and the rule refuses them before they are copied. 600 MB fit under the test's
    # cap of 1 GiB once, not twice.
    "ClickOut-record_bit-bytes(6*10**8)": ("ClickOut-records", {16: Zeros(6 * 10**8)},
                                           RECORDS_MSG.format(5999, 5999, 6 * 10**8)),
    "ClickOut-empty-record_d0": ("ClickOut-records", {14: b"", 15: Zeros(6 * 10**8)},
                                 RECORDS_MSG.format(0, 6 * 10**8, 5999)),
    "GaussianState-mean-range(10**9)": ("GaussianState", {0: range(10**9)},
                                        "cov must be 1000000000x1000000000 = "
                                        "1000000000000000000 entries for a 1000000000-quadrature "
                                        "mean, got 16"),
    "GaussianState-cov-range(10**9)": ("GaussianState", {1: range(10**9)},
                                       "cov must be 4x4 = 16 entries for a 4-quadrature mean, got "
                                       "1000000000"),
    # Past the 2^32 - 1 quadratures from_moments takes.
    "GaussianState-mean-range(2**33)": ("GaussianState", {0: range(2**33)},
                                        "cov must be 8589934592x8589934592 = "
                                        "73786976294838206464 entries for a 8589934592-quadrature "
                                        "mean, got 16"),
    # 10^4 modes: the moments, then four planes of the covariance for the physicality test.
    "GaussianState-range(20000)-and-its-square": (
        "GaussianState", {0: range(20000), 1: range(4 * 10**8)},
        _address_limit("len(mean)", 20000, "quadratures", 8 * 20000 + 40 * 4 * 10**8)),
    "GaussianState-odd-mean-beside-range(10**8)": ("GaussianState",
                                                   {0: range(3), 1: range(10**8)},
                                                   "mean must have an even, non-zero length (2 "
                                                   "per mode), got 3"),
    "FockState-re-range(10**9)": ("FockState", {0: range(10**9)},
                                  "real and imaginary parts must match in length, got 1000000000 "
                                  "and 196"),
    "FockState-im-range(10**9)": ("FockState", {1: range(10**9)},
                                  "real and imaginary parts must match in length, got 196 and "
                                  "1000000000"),
    "FockState-planes-range(10**9)": ("FockState", {0: range(10**9), 1: range(10**9)},
                                      "the matrix must be square and non-empty, got 1000000000 "
                                      "entries"),
    # A square of side 10^4.
    "FockState-planes-range(10**8)": ("FockState", {0: range(10**8), 1: range(10**8)},
                                      "cutoff must be in 1..=512, got 10000"),
    "FockState-short-re-beside-range(10**8)": ("FockState", {0: range(3), 1: range(10**8)},
                                               "real and imaginary parts must match in length, "
                                               "got 3 and 100000000"),
    "Povm-table-range(10**9)": ("Povm-tes", {3: range(10**9)},
                                "a table of 20 outcomes on a cutoff of 20 has 400 entries, got "
                                "1000000000"),
    "Povm-cutoff-beside-range(10**8)": ("Povm-tes", {1: 10**5, 3: range(10**8)},
                                        "cutoff must be in 1..=512, got 100000"),
    "Povm-no-outcomes-beside-range(10**8)": ("Povm-tes", {2: 0, 3: range(10**8)},
                                             "outcomes must be in 1..=2097152, got 0"),
}


def crafted_report(rows, margin=None):
    """Loads the crafted pickle of each row: {row: [exception class name, message, notes,
    seconds the load took, bytes of the pickle]}, or ["ok", repr, ...] when it loaded. Fatal
    errors are reported too, so that one row's crash does not hide the others'. Given a margin,
    the address space is capped that many bytes above what the process has mapped once every
    pickle is made (and with them the worker pool's threads and their memory)."""
    pickles = {}
    for row in rows:
        case, changes, _ = CRAFTED[row]
        items = state(case)
        for i, value in changes.items():
            items[i] = value
        pickles[row] = pickle.dumps(Tampered(getattr(_core, CASES[case][0]), items), 2)
    if margin is not None:
        from helpers import limit_address_space  # pytest and mpmath, which workers need not load
        limit_address_space(margin)
    report = {}
    for row, data in pickles.items():
        start = time.monotonic()
        try:
            outcome = ["ok", repr(pickle.loads(data))]
        except BaseException as e:  # the fatal error derives from BaseException
            outcome = [type(e).__name__, str(e), getattr(e, "__notes__", [])]
        report[row] = outcome + [time.monotonic() - start, len(data)]
    return report
