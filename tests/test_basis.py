"""basis: the basis-keyed decoy-state pulse-train simulation (run_basis, BasisOut) and the
two-basis key share (key_share).

The counts are checked four ways: exactly, against an independent NumPy model of the same
Threefry draws written from the stream's definition; statistically, against the per-pulse
probabilities of the channel and detector model enumerated in NumPy; through the decoy bounds of
the decoy module, which must bracket the model's true single-photon yield, error rate and counts;
and for identical bytes under any grain and any thread count.
"""

import json
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from helpers import INF, NAN, raises
from thread_checks import ticks_while
from ombrel import _core


# A metropolitan link: 10 dB of fibre, a 50 % detector with 1e-5 dark counts per pulse, vacuum+weak
# decoys and 1 % misalignment.
BASE = dict(n=20000, seed=7, intensities=(0.5, 0.1, 0.02), probs=(0.7, 0.2, 0.1), t=0.1, eta=0.5,
            dark=1e-5, misalign=0.01, sift=0.5, chunk=0)

COUNT_LISTS = ("sent", "clicks", "sifted", "errors", "key_sifted", "key_errors", "test_sifted",
               "test_errors", "x_sifted", "x_errors", "y_sifted", "y_errors")
COUNT_INTS = ("n_pulses", "bases", "doubles", "clicks_d0", "clicks_d1")


def run(**kw):
    return _core.run_basis(**{**BASE, **kw})


def fingerprint(out):
    """Every getter of a BasisOut, JSON-ready (floats by their exact hex form)."""
    record = {name: getattr(out, name) for name in COUNT_LISTS + COUNT_INTS}
    for name in ("gain", "qber"):
        record[name] = [x.hex() for x in getattr(out, name)]
    record["sift_rate"] = out.sift_rate.hex()
    record["key_share"] = out.key_share.hex()
    return record


# ---- validation ------------------------------------------------------------------------------

# Each row breaks one argument; the rows follow the validation order.
BAD = [
    pytest.param(dict(intensities=(0.0, 0.1, 0.02)), "mu must be > 0, got 0", id="mu-zero"),
    pytest.param(dict(intensities=(INF, 0.1, 0.02)), "mu must be > 0, got inf", id="mu-inf"),
    pytest.param(dict(intensities=(0.5, NAN, 0.02)), "nu1 must be > 0, got NaN", id="nu1-nan"),
    pytest.param(dict(intensities=(0.5, 0.1, -0.01)), "nu2 must be >= 0, got -0.01", id="nu2-neg"),
    pytest.param(dict(t=0.0), "t must be in (0, 1], got 0", id="t-zero"),
    pytest.param(dict(eta=1.5), "eta must be in (0, 1], got 1.5", id="eta-above"),
    pytest.param(dict(dark=-1e-6), "dark must be in [0, 1], got -0.000001", id="dark-neg"),
    pytest.param(dict(eta_d1=0.0), "eta_d1 must be in (0, 1], got 0", id="eta_d1-zero"),
    pytest.param(dict(dark_d1=NAN), "dark_d1 must be in [0, 1], got NaN", id="dark_d1-nan"),
    pytest.param(dict(misalign=0.6), "misalign must be in [0, 1/2], got 0.6", id="misalign"),
    pytest.param(dict(misalign_x=-0.1), "misalign_x must be in [0, 1/2], got -0.1", id="mis-x"),
    pytest.param(dict(misalign_y=0.51, bases=3), "misalign_y must be in [0, 1/2], got 0.51",
                 id="mis-y"),
    pytest.param(dict(sift=0.0), "sift must be in (0, 1], got 0", id="sift-zero"),
    pytest.param(dict(sift=1.1), "sift must be in (0, 1], got 1.1", id="sift-above"),
    pytest.param(dict(bases=4), "bases must be 2 (one conjugate pair) or 3 (the three mutually "
                 "unbiased bases), got 4", id="bases-4"),
    pytest.param(dict(bases=0), "bases must be 2 (one conjugate pair) or 3 (the three mutually "
                 "unbiased bases), got 0", id="bases-0"),
    pytest.param(dict(misalign_y=0.01), "misalign_y is the second monitor basis's rate and a "
                 "two-basis run has none: pass bases = 3, or leave it unset", id="y-at-2"),
    pytest.param(dict(bases=3, misalign=0.1, misalign_x=0.02, misalign_y=0.03),
                 "misalign_x + misalign_y must be at least the third rate, got 0.02 + 0.03 < 0.1: "
                 "no Pauli channel has those three error rates; pass rates obeying the triangle "
                 "inequality", id="triangle-m"),
    pytest.param(dict(bases=3, misalign=0.02, misalign_x=0.1, misalign_y=0.03),
                 "misalign_y + misalign must be at least the third rate, got 0.03 + 0.02 < 0.1: "
                 "no Pauli channel has those three error rates; pass rates obeying the triangle "
                 "inequality", id="triangle-x"),
    pytest.param(dict(bases=3, misalign=0.02, misalign_x=0.03, misalign_y=0.1),
                 "misalign + misalign_x must be at least the third rate, got 0.02 + 0.03 < 0.1: "
                 "no Pauli channel has those three error rates; pass rates obeying the triangle "
                 "inequality", id="triangle-y"),
    pytest.param(dict(bases=3, misalign=0.02, misalign_y=0.1),
                 "misalign + misalign_x must be at least the third rate, got 0.02 + 0.02 < 0.1: "
                 "no Pauli channel has those three error rates; pass rates obeying the triangle "
                 "inequality", id="triangle-default-x"),
    pytest.param(dict(probs=(1.5, 0.1, 0.1)), "p_mu must be in [0, 1], got 1.5", id="p_mu"),
    pytest.param(dict(probs=(0.7, -0.1, 0.4)), "p_nu1 must be in [0, 1], got -0.1", id="p_nu1"),
    pytest.param(dict(probs=(0.7, 0.2, NAN)), "p_nu2 must be in [0, 1], got NaN", id="p_nu2"),
    pytest.param(dict(intensities=(0.5, 0.1, 0.1)),
                 "decoy intensities must satisfy nu2 < nu1, got nu1 = 0.1, nu2 = 0.1", id="nu1=nu2"),
    pytest.param(dict(intensities=(0.5, 0.3, 0.2)),
                 "decoys must be weaker than the signal: nu1 + nu2 < mu, got 0.3 + 0.2 >= 0.5",
                 id="decoys-strong"),
    pytest.param(dict(probs=(0.7, 0.2, 0.1 + 2e-9)),
                 f"intensity probabilities must sum to 1, got {(0.7 + 0.2) + (0.1 + 2e-9)!r}",
                 id="sum-above"),
    pytest.param(dict(probs=(0.5, 0.25, 0.0)),
                 "intensity probabilities must sum to 1, got 0.75", id="sum-below"),
    pytest.param(dict(n=0), "n must be at least one pulse", id="n-zero"),
]


@pytest.mark.parametrize(("kwargs", "message"), BAD)
def test_run_basis_rejects(kwargs, message):
    with raises(ValueError, message):
        run(**kwargs)


# Two faults at once: the one earlier in the validation order is reported.
ORDER = [
    pytest.param(dict(n=0, intensities=(0.5, 0.1, 0.1)), "decoy intensities must satisfy", id="n"),
    pytest.param(dict(n=0, probs=(0.5, 0.2, 0.1)), "intensity probabilities", id="n-after-sum"),
    pytest.param(dict(probs=(2.0, 0.1, 0.1), intensities=(0.5, 0.1, 0.1)), "p_mu", id="p-order"),
    pytest.param(dict(bases=3, misalign=0.1, misalign_x=0.0, misalign_y=0.0,
                      probs=(2.0, 0.1, 0.1)), "misalign_x + misalign_y", id="triangle-p"),
    pytest.param(dict(bases=5, misalign_y=0.01, sift=0.0), "sift", id="sift-bases"),
    pytest.param(dict(bases=5, misalign_y=0.6), "misalign_y must be", id="mis-bases"),
    pytest.param(dict(misalign=0.6, eta_d1=2.0), "eta_d1", id="eta_d1-mis"),
    pytest.param(dict(eta_d1=2.0, dark=2.0), "dark must", id="dark-eta_d1"),
    pytest.param(dict(t=2.0, intensities=(0.5, 0.1, -1.0)), "nu2", id="nu2-t"),
]


@pytest.mark.parametrize(("kwargs", "prefix"), ORDER)
def test_validation_order(kwargs, prefix):
    with pytest.raises(ValueError, match=f"^{re.escape(prefix)}"):
        run(**kwargs)


ACCEPTED = [
    pytest.param(dict(probs=(0.7, 0.2, 0.1 + 5e-10)), id="sum-within-tolerance"),
    pytest.param(dict(intensities=(0.5, 0.1, 0.0)), id="vacuum-weak-decoy"),
    pytest.param(dict(bases=3, misalign=0.05, misalign_x=0.02, misalign_y=0.03), id="triangle-eq"),
    pytest.param(dict(bases=3, misalign=0.0, misalign_x=0.0, misalign_y=0.0), id="triangle-0"),
    pytest.param(dict(dark=1.0, misalign=0.5, t=1.0, eta=1.0, sift=1.0), id="edges"),
    pytest.param(dict(n=1), id="one-pulse"),
]


@pytest.mark.parametrize("kwargs", ACCEPTED)
def test_run_basis_accepts(kwargs):
    out = run(**kwargs)
    assert sum(out.sent) == out.n_pulses == kwargs.get("n", BASE["n"])


CONVERSION = [
    pytest.param(dict(intensities=[0.5, 0.1, 0.02]), TypeError, "intensities", id="list"),
    pytest.param(dict(probs=(0.7, 0.3)), TypeError, "probs", id="short-tuple"),
    pytest.param(dict(n=-1), OverflowError, "n", id="negative-n"),
    pytest.param(dict(seed=2**64), OverflowError, "seed", id="seed-too-big"),
    pytest.param(dict(bases=256), OverflowError, "bases", id="bases-u8"),
    pytest.param(dict(chunk=-1), OverflowError, "chunk", id="negative-chunk"),
]


@pytest.mark.parametrize(("kwargs", "exc", "name"), CONVERSION)
def test_conversion_failures_name_the_parameter(kwargs, exc, name):
    with pytest.raises(exc) as info:
        run(**kwargs)
    assert info.value.__notes__ == [f"while processing '{name}'"]


# ---- key_share -------------------------------------------------------------------------------

KEY_SHARE = [
    pytest.param(0.5, 0.25, id="half"),
    pytest.param(1.0, 1.0, id="one"),
    pytest.param(0.3, 0.25, id="unreachable"),
    pytest.param(0.2, 0.2, id="below-quarter"),
    pytest.param(0.0, 0.0, id="zero"),
]


@pytest.mark.parametrize(("sift", "expected"), KEY_SHARE)
def test_key_share_values(sift, expected):
    assert _core.key_share(sift) == expected


@pytest.mark.parametrize(("sift", "shown"), [(-0.1, "-0.1"), (1.5, "1.5"), (NAN, "NaN"),
                                           (INF, "inf")])
def test_key_share_rejects(sift, shown):
    with raises(ValueError, f"sift must be in [0, 1], got {shown}"):
        _core.key_share(sift)


@pytest.mark.parametrize("sift", np.linspace(0.5, 1.0, 11))
def test_key_share_inverts_two_basis_sifting(sift):
    # Both parties pick the key basis with probability q >= 1/2: the bases agree with
    # probability q^2 + (1 - q)^2.
    q = math.sqrt(_core.key_share(sift))
    assert q >= 0.5 - 1e-12
    assert q * q + (1 - q) ** 2 == pytest.approx(sift, abs=1e-12)


THREE_SHARE = [pytest.param(s, id=f"sift={s}") for s in (1 / 3, 0.4, 0.5, 0.75, 0.9, 1.0)]


@pytest.mark.parametrize("sift", THREE_SHARE)
def test_three_basis_share_inverts_sifting(sift):
    # Each party picks the key basis with probability q and each monitor basis with (1 - q)/2:
    # the bases agree with probability q^2 + 2 ((1 - q)/2)^2.
    k = run(n=1, bases=3, sift=sift).key_share
    q = math.sqrt(k)
    assert q >= 1 / 3 - 1e-12
    assert q * q + 2 * ((1 - q) / 2) ** 2 == pytest.approx(sift, abs=1e-12)


@pytest.mark.parametrize(("sift", "expected"), [(0.3, 1 / 9), (0.05, 0.05)])
def test_three_basis_share_below_reach(sift, expected):
    assert run(n=1, bases=3, sift=sift).key_share == expected


def test_two_and_three_basis_shares_differ():
    assert run(n=1, sift=0.7).key_share == _core.key_share(0.7)
    assert run(n=1, sift=0.7, bases=3).key_share != _core.key_share(0.7)


# ---- the record --------------------------------------------------------------------------------

def test_basis_out_is_read_only_and_documented():
    out = run(n=10)
    assert type(out).__name__ == "BasisOut"
    assert type(out).__doc__ == ("Everything one basis-keyed run reports; every count is an exact "
                                 "integer.")
    with pytest.raises(AttributeError):
        out.sent = [0, 0, 0]
    with pytest.raises(TypeError):
        type(out)()


STRUCTURE = [
    pytest.param(dict(), id="two-bases"),
    pytest.param(dict(bases=3, misalign=0.03, misalign_x=0.02, misalign_y=0.04, sift=0.6),
                 id="three-bases"),
    pytest.param(dict(dark=0.02, dark_d1=0.05, eta_d1=0.3, t=1.0), id="noisy-asymmetric"),
    pytest.param(dict(dark=0.3, t=1.0, eta=1.0, intensities=(5.0, 1.0, 0.5)), id="many-doubles"),
]


@pytest.mark.parametrize("kwargs", STRUCTURE)
def test_counts_nest(kwargs):
    o = run(**kwargs)
    assert sum(o.sent) == o.n_pulses
    for i in range(3):
        assert o.key_sifted[i] + o.x_sifted[i] + o.y_sifted[i] == o.sifted[i]
        assert o.key_errors[i] + o.x_errors[i] + o.y_errors[i] == o.errors[i]
        assert o.test_sifted[i] == o.sifted[i] - o.key_sifted[i]
        assert o.test_errors[i] == o.errors[i] - o.key_errors[i]
        assert o.sifted[i] <= o.clicks[i] <= o.sent[i]
        assert o.errors[i] <= o.sifted[i]
        assert o.gain[i] == o.clicks[i] / o.sent[i]
        assert o.qber[i] == (o.errors[i] / o.sifted[i] if o.sifted[i] else 0.0)
    assert o.clicks_d0 + o.clicks_d1 >= sum(o.clicks) + o.doubles
    assert o.doubles <= sum(o.sifted)
    assert o.sift_rate == sum(o.sifted) / sum(o.clicks)


def test_two_basis_run_has_no_second_monitor():
    o = run(misalign_x=0.03)
    assert o.bases == 2
    assert o.y_sifted == [0, 0, 0] and o.y_errors == [0, 0, 0]
    assert o.x_sifted == o.test_sifted and o.x_errors == o.test_errors
    assert sum(o.x_sifted) > 0


def test_explicit_second_detector_equal_to_the_first_is_the_same_run():
    implicit = fingerprint(run(dark=1e-3))
    assert fingerprint(run(dark=1e-3, eta_d1=BASE["eta"], dark_d1=1e-3)) == implicit
    assert fingerprint(run(dark=1e-3, misalign_x=BASE["misalign"])) == implicit


def test_grain_does_not_change_counts():
    n = 5003
    runs = [fingerprint(run(n=n, chunk=c)) for c in (0, 1, 7, n, n + 1, 2**64 - 1)]
    assert all(r == runs[0] for r in runs)


def test_without_dark_counts_errors_come_only_from_flips():
    out = run(n=200000, dark=0.0, misalign=0.0, t=1.0, intensities=(2.0, 0.5, 0.1))
    assert out.doubles == 0 and out.errors == [0, 0, 0]
    assert sum(out.sifted) > 10000
    flipped = run(n=200000, dark=0.0, t=1.0, intensities=(2.0, 0.5, 0.1), misalign=0.05)
    assert flipped.doubles == 0 and all(e > 0 for e in flipped.errors)


def test_no_weak_pulses():
    out = run(probs=(0.5, 0.5, 0.0), dark=0.1)
    assert out.sent[2] == 0
    assert out.gain[2] == 0.0 and out.qber[2] == 0.0
    for name in ("sent", "clicks", "sifted", "errors", "key_sifted", "key_errors", "test_sifted",
                 "x_sifted", "y_sifted"):
        assert getattr(out, name)[2] == 0
    assert out.sent[0] > 0 and out.sent[1] > 0


def test_one_pulse_without_a_click_has_zero_ratios():
    # A one-pulse run that sees no click at 1e-9 transmittance and no dark counts.
    out = run(n=1, t=1e-9, dark=0.0)
    assert out.clicks == [0, 0, 0]
    assert out.gain == [0.0, 0.0, 0.0] and out.qber == [0.0, 0.0, 0.0]
    assert out.sift_rate == 0.0


# ---- independent NumPy model of the same draws -------------------------------------------------

# Threefry-4x32 rotation constants (Salmon et al., SC11, Table 4).
ROTATIONS = [(10, 26), (11, 21), (13, 27), (23, 5), (6, 20), (17, 11), (25, 10), (18, 20)]


def rotl(x, r):
    return (x << np.uint32(r)) | (x >> np.uint32(32 - r))


def threefry(key, c0, c1, c2, c3):
    """Threefry-4x32-20 of the counter word arrays under a four-word key."""
    ks = [np.uint32(k) for k in key] + [np.uint32(key[0] ^ key[1] ^ key[2] ^ key[3] ^ 0x1BD11BDA)]
    x = [c0 + ks[0], c1 + ks[1], c2 + ks[2], c3 + ks[3]]
    for r in range(20):
        ra, rb = ROTATIONS[r % 8]
        if r % 2 == 0:
            x[0] = x[0] + x[1]; x[1] = rotl(x[1], ra) ^ x[0]
            x[2] = x[2] + x[3]; x[3] = rotl(x[3], rb) ^ x[2]
        else:
            x[0] = x[0] + x[3]; x[3] = rotl(x[3], ra) ^ x[0]
            x[2] = x[2] + x[1]; x[1] = rotl(x[1], rb) ^ x[2]
        if r % 4 == 3:
            s = r // 4 + 1
            for j in range(4):
                x[j] = x[j] + ks[(s + j) % 5]
            x[3] = x[3] + np.uint32(s)
    return x


# Published known answers of Threefry-4x32-20 (Random123 kat_vectors).
TF_KAT = [
    ([0] * 4, [0] * 4, [0x9C6CA96A, 0xE17EAE66, 0xFC10ECD4, 0x5256A7D8]),
    ([0xFFFFFFFF] * 4, [0xFFFFFFFF] * 4, [0x2A881696, 0x57012287, 0xF6C7446E, 0xA16A6732]),
]


@pytest.mark.parametrize(("key", "counter", "expected"), TF_KAT)
def test_numpy_threefry_reproduces_known_answers(key, counter, expected):
    with np.errstate(over="ignore"):
        words = threefry(key, *[np.array([c], dtype=np.uint32) for c in counter])
    assert [int(w[0]) for w in words] == expected


def stream_key(seed, stage):
    """Four key words from (seed, stage) by two rounds of the splitmix64 finaliser."""
    m64 = 2**64 - 1
    g = 0x9E3779B97F4A7C15

    def mix(z):
        z = (z + g) & m64
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & m64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & m64
        return z ^ (z >> 31)

    a = mix(seed ^ ((stage * g) & m64))
    c = mix(a ^ 0xD1B54A32D192ED03)
    return [a & 0xFFFFFFFF, a >> 32, c & 0xFFFFFFFF, c >> 32]


def words(seed, stage, n):
    """The four words of block(m, 0) for m = 0 .. n-1."""
    m = np.arange(n, dtype=np.uint64)
    lo = (m & np.uint64(0xFFFFFFFF)).astype(np.uint32)
    hi = (m >> np.uint64(32)).astype(np.uint32)
    zero = np.zeros(n, dtype=np.uint32)
    with np.errstate(over="ignore"):
        return threefry(stream_key(seed, stage), lo, hi, zero, zero)


def unif(w):
    return (w | np.uint32(1)).astype(np.float64) * 2.0**-32


def numpy_run(n, seed, intensities, probs, t, eta, dark, misalign, sift, eta_d1=None,
              dark_d1=None, bases=2, misalign_x=None, misalign_y=None, **_):
    """The pulse train written out in NumPy: every count of a BasisOut."""
    eta1 = eta if eta_d1 is None else eta_d1
    dark1 = dark if dark_d1 is None else dark_d1
    mx = misalign if misalign_x is None else misalign_x
    my = misalign if misalign_y is None else misalign_y
    a = [unif(w) for w in words(seed, 30, n)]
    b = [unif(w) for w in words(seed, 31, n)]
    p = np.array([[1 - math.exp(-t * e * mu) for e in (eta, eta1)] for mu in intensities])
    if bases == 2:
        q = (1 + math.sqrt(2 * sift - 1)) / 2 if 2 * sift - 1 > 0 else 0.5
        k = min(q * q, sift)
        x = sift
    else:
        q = (1 + math.sqrt(6 * sift - 2)) / 3 if 6 * sift - 2 > 0 else 1 / 3
        k = min(q * q, sift)
        x = k + (sift - k) / 2
    intensity = np.where(a[0] < probs[0], 0, np.where(a[0] < probs[0] + probs[1], 1, 2))
    cls = np.where(a[1] < k, 0, np.where(a[1] < x, 1, np.where(a[1] < sift, 2, 3)))
    alice = (a[2] < 0.5).astype(int)
    flip = (b[0] < np.array([misalign, mx, my, misalign])[cls]).astype(int)
    d = alice ^ flip
    signal = a[3] < p[intensity, d]
    fired0 = (signal & (d == 0)) | (b[1] < dark)
    fired1 = (signal & (d == 1)) | (b[2] < dark1)
    click = fired0 | fired1
    sifted = click & (cls < 3)
    both = fired0 & fired1
    bob = np.where(both, (b[3] < 0.5).astype(int), fired1.astype(int))
    err = sifted & (bob != alice)

    def per(mask):
        return [int(np.sum(mask & (intensity == i))) for i in range(3)]

    return dict(sent=per(np.ones(n, bool)), clicks=per(click), sifted=per(sifted),
                errors=per(err), key_sifted=per(sifted & (cls == 0)),
                key_errors=per(err & (cls == 0)), x_sifted=per(sifted & (cls == 1)),
                x_errors=per(err & (cls == 1)), y_sifted=per(sifted & (cls == 2)),
                y_errors=per(err & (cls == 2)), doubles=int(np.sum(sifted & both)),
                clicks_d0=int(np.sum(fired0)), clicks_d1=int(np.sum(fired1)), key_share=k)


# Bright, noisy settings so that every branch (doubles, flips, all classes) occurs in a few
# thousand pulses.
MODEL_CASES = [
    pytest.param(dict(n=4000, seed=1, t=0.5, eta=0.8, dark=0.05, misalign=0.1,
                      intensities=(0.8, 0.3, 0.0), sift=0.6), id="two-bases"),
    pytest.param(dict(n=5000, seed=2**63 + 5, t=1.0, eta=0.6, dark=0.1, dark_d1=0.02,
                      eta_d1=0.9, misalign=0.2, misalign_x=0.1, misalign_y=0.15, bases=3,
                      intensities=(1.5, 0.4, 0.1), probs=(0.5, 0.3, 0.2), sift=0.7),
                 id="three-bases-asymmetric"),
    pytest.param(dict(n=3001, seed=0, t=0.9, eta=1.0, dark=0.3, misalign=0.5, sift=0.3,
                      intensities=(3.0, 1.0, 0.5), probs=(0.2, 0.3, 0.5), chunk=17), id="odd"),
    pytest.param(dict(n=2000, seed=99, t=1.0, eta=1.0, dark=0.0, misalign=0.0, sift=0.2,
                      bases=3, intensities=(2.0, 0.5, 0.2)), id="noiseless-three-low-sift"),
]


@pytest.mark.parametrize("kwargs", MODEL_CASES)
def test_counts_match_numpy_model_of_the_same_draws(kwargs):
    args = {**BASE, **kwargs}
    expected = numpy_run(**args)
    out = _core.run_basis(**args)
    got = {name: getattr(out, name) for name in expected}
    assert got == expected
    assert out.doubles > 0 or args["dark"] == 0.0


# ---- statistics against the channel model ------------------------------------------------------

def pulse_probabilities(p_det, dark, flip):
    """Per-pulse probabilities (click, fired0, fired1, both, error) at one intensity and basis
    class, enumerated over Alice's bit, the flip and the three detector events. p_det[j] is the
    signal detection probability if the light reaches detector j."""
    out = np.zeros(5)
    for alice in (0, 1):
        for f, pf in ((0, 1 - flip), (1, flip)):
            d = alice ^ f
            for sig, ps in ((True, p_det[d]), (False, 1 - p_det[d])):
                for k0, p0 in ((True, dark[0]), (False, 1 - dark[0])):
                    for k1, p1 in ((True, dark[1]), (False, 1 - dark[1])):
                        w = 0.5 * pf * ps * p0 * p1
                        f0 = (sig and d == 0) or k0
                        f1 = (sig and d == 1) or k1
                        if not (f0 or f1):
                            continue
                        if f0 and f1:
                            error = 0.5
                        else:
                            error = float((1 if f1 else 0) != alice)
                        out += w * np.array([1.0, f0, f1, f0 and f1, error])
    return out


def expectations(n, intensities, probs, t, eta, dark, misalign, sift, eta_d1=None, dark_d1=None,
                 bases=2, misalign_x=None, misalign_y=None, **_):
    """Expected value of every count of a BasisOut over n pulses."""
    etas = (eta, eta if eta_d1 is None else eta_d1)
    darks = (dark, dark if dark_d1 is None else dark_d1)
    rates = [misalign, misalign if misalign_x is None else misalign_x,
             misalign if misalign_y is None else misalign_y, misalign]
    if bases == 2:
        q = (1 + math.sqrt(max(2 * sift - 1, 0.0))) / 2
        k = min(q * q, sift)
        shares = [k, sift - k, 0.0, 1 - sift]
    else:
        q = (1 + math.sqrt(max(6 * sift - 2, 0.0))) / 3
        k = min(q * q, sift)
        shares = [k, (sift - k) / 2, (sift - k) / 2, 1 - sift]
    e = {name: np.zeros(3) for name in ("sent", "clicks", "sifted", "errors", "key_sifted",
                                        "key_errors", "x_sifted", "x_errors", "y_sifted",
                                        "y_errors")}
    e.update(doubles=0.0, clicks_d0=0.0, clicks_d1=0.0)
    for i, mu in enumerate(intensities):
        p_det = [-math.expm1(-t * et * mu) for et in etas]
        e["sent"][i] = n * probs[i]
        for c in range(4):
            click, f0, f1, both, err = n * probs[i] * shares[c] * pulse_probabilities(
                p_det, darks, rates[c])
            e["clicks"][i] += click
            e["clicks_d0"] += f0
            e["clicks_d1"] += f1
            if c == 3:
                continue
            e["sifted"][i] += click
            e["errors"][i] += err
            e["doubles"] += both
            prefix = ("key", "x", "y")[c]
            e[f"{prefix}_sifted"][i] += click
            e[f"{prefix}_errors"][i] += err
    return e


STAT_CASES = [
    pytest.param(dict(n=2_000_000, seed=3), id="metro-link"),
    pytest.param(dict(n=1_000_000, seed=4, t=0.8, eta=0.6, dark=0.01, dark_d1=0.03, eta_d1=0.4,
                      misalign=0.05, misalign_x=0.03, misalign_y=0.04, bases=3, sift=0.8,
                      intensities=(1.0, 0.3, 0.0), probs=(0.4, 0.4, 0.2)),
                 id="three-bases-asymmetric"),
    pytest.param(dict(n=500_000, seed=5, t=1.0, eta=1.0, dark=0.2, misalign=0.3, sift=0.9,
                      intensities=(4.0, 1.0, 0.3)), id="many-doubles"),
]


@pytest.mark.parametrize("kwargs", STAT_CASES)
def test_counts_agree_with_channel_model(kwargs):
    args = {**BASE, **kwargs}
    out = _core.run_basis(**args)
    n = args["n"]
    for name, mean in expectations(**args).items():
        got = np.atleast_1d(np.array(getattr(out, name), dtype=float))
        mean = np.atleast_1d(mean)
        # Each count is a sum of n independent per-pulse indicators: binomial spread.
        sd = np.sqrt(mean * (1 - mean / n))
        assert np.all(np.abs(got - mean) <= 5 * sd + 1e-9), (name, got, mean, sd)


def test_gain_matches_closed_form_forward_model():
    # With equal detectors the click probability is p + y0 - p*y0, p = 1 - exp(-t*eta*mu) and
    # y0 = 1 - (1 - dark)^2: exactly the gain of decoy_gain with that background yield.
    args = {**BASE, "n": 4_000_000, "seed": 8, "dark": 1e-3}
    out = _core.run_basis(**args)
    y0 = 1 - (1 - args["dark"]) ** 2
    for i, mu in enumerate(args["intensities"]):
        q, _ = _core.decoy_gain(mu, args["t"] * args["eta"], y0, args["misalign"])
        sd = math.sqrt(q * (1 - q) / out.sent[i])
        assert abs(out.gain[i] - q) <= 5 * sd


# ---- decoy bounds fed with simulated counts ------------------------------------------------------

# 10 dB link, vacuum+weak decoys (Phys. Rev. A 72, 012326 (2005)); 2e8 pulses keep the statistical
# spread of the bounds well below the slack of a finite set of decoys.
DECOY_LINK = dict(n=200_000_000, seed=11, intensities=(0.5, 0.1, 0.0), probs=(0.5, 0.3, 0.2),
                  t=0.1, eta=0.5, dark=1e-5, misalign=0.02, sift=0.5, chunk=0)


@pytest.fixture(scope="module")
def decoy_run():
    return _core.run_basis(**DECOY_LINK)


def true_single_photon(args):
    """The model's single-photon yield Y1, its error rate e1 and the vacuum yield Y0: one photon
    reaches its detector with probability t*eta, each detector adds dark counts."""
    dark = args["dark"]
    y0 = 1 - (1 - dark) ** 2
    click, _, _, _, err = pulse_probabilities([args["t"] * args["eta"]] * 2, (dark, dark),
                                              args["misalign"])
    return click, err / click, y0


def test_asymptotic_decoy_bounds_bracket_true_single_photon_values(decoy_run):
    y1, e1, _ = true_single_photon(DECOY_LINK)
    mu, nu1, nu2 = DECOY_LINK["intensities"]
    g, e = decoy_run.gain, decoy_run.qber
    y1_lo, e1_hi, q1_lo = _core.decoy_bounds(mu, nu1, nu2, g[0], e[0], g[1], e[1], g[2], 0.5)
    assert 0.8 * y1 < y1_lo <= y1
    assert e1 <= e1_hi < 2 * e1
    assert q1_lo <= mu * math.exp(-mu) * y1


def test_finite_key_decoy_bounds_bracket_true_key_basis_counts(decoy_run):
    y1, e1, y0 = true_single_photon(DECOY_LINK)
    mu, nu1, nu2 = DECOY_LINK["intensities"]
    probs = DECOY_LINK["probs"]
    # Pulses sent in the key basis, and the chance that one carries zero or one photon.
    pulses = DECOY_LINK["n"] * decoy_run.key_share
    tau0 = sum(p * math.exp(-k) for p, k in zip(probs, (mu, nu1, nu2)))
    tau1 = sum(p * k * math.exp(-k) for p, k in zip(probs, (mu, nu1, nu2)))
    counts = tuple(float(c) for c in decoy_run.key_sifted)
    errors = tuple(float(c) for c in decoy_run.key_errors)
    s0, s1 = _core.decoy_counts(mu, nu1, nu2, probs, counts, 1e-10)
    v1 = _core.decoy_errors(mu, nu1, nu2, probs, errors, 1e-10)
    assert 0 <= s0 <= pulses * tau0 * y0
    assert 0.8 * pulses * tau1 * y1 < s1 <= pulses * tau1 * y1
    assert pulses * tau1 * y1 * e1 <= v1


# ---- threads -------------------------------------------------------------------------------------

THREAD_CASES = [
    dict(BASE, n=300_000, chunk=0),
    dict(BASE, n=300_001, chunk=1, seed=3),
    dict(BASE, n=100_000, chunk=7, bases=3, misalign_y=0.02, dark=0.01, t=1.0),
]


# The shared one-CPU helper sends its cases through JSON, which turns the intensity and
# probability tuples into lists that run_basis refuses; this child rebuilds the tuples.
ONE_CPU_CHILD = """
import importlib.util, json, os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
path, cases = json.loads(sys.argv[1])
sys.path.insert(0, os.path.dirname(path))
spec = importlib.util.spec_from_file_location("basis_tests", path)
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
from ombrel import _core
cases = [{k: tuple(v) if isinstance(v, list) else v for k, v in c.items()} for c in cases]
print(json.dumps([module.fingerprint(_core.run_basis(**c)) for c in cases]))
"""


def test_same_bytes_for_one_thread_and_all_threads():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("this process runs on one CPU only")
    child = subprocess.run([sys.executable, "-c", ONE_CPU_CHILD,
                            json.dumps([__file__, THREAD_CASES])],
                           capture_output=True, text=True, check=True)
    one_thread = json.loads(child.stdout)
    all_threads = [fingerprint(_core.run_basis(**c)) for c in THREAD_CASES]
    assert one_thread == all_threads


def test_run_releases_the_interpreter_lock():
    assert ticks_while(lambda: run(n=1 << 26)) >= 5
