"""Small pieces the test modules share: the non-finite floats, exact-message matchers, the
binary entropy at mpmath precision, and the child processes that keep an allocation or a hang
away from the test run."""

import math
import os
import pathlib
import re
import resource
import subprocess
import sys

import mpmath as mp
import pytest

NAN = math.nan
INF = math.inf


def raises(exc, message, *, prefix=False):
    """pytest.raises(exc) whose message is exactly `message`, or starts with it when prefix."""
    tail = "" if prefix else "$"
    return pytest.raises(exc, match=f"^{re.escape(message)}{tail}")


def raises_value(message, prefix=False):
    """raises(ValueError, message), for the modules whose every refusal is a ValueError."""
    return raises(ValueError, message, prefix=prefix)


def mp_h2(x):
    """Binary entropy in bits at the current mpmath precision, exactly 0 outside (0, 1)."""
    x = mp.mpf(x)
    if x <= 0 or x >= 1:
        return mp.mpf(0)
    return -x * mp.log(x, 2) - (1 - x) * mp.log1p(-x) / mp.log(2)


# Under AddressSanitizer (built in, or preloaded into the interpreter and inherited) the shadow
# memory takes more address space than any limit below leaves, and an impossible allocation
# aborts instead of throwing.
UNDER_ASAN = "address" in os.environ.get("OMBREL_SANITIZE", "") or "asan" in os.environ.get(
    "LD_PRELOAD", ""
)


def golden_bracket(value, a, b, steps):
    """[a, b] narrowed by `steps` golden-section steps towards a maximum of `value`, at the
    caller's mpmath precision."""
    ratio = (mp.sqrt(5) - 1) / 2
    for _ in range(steps):
        step = (b - a) * ratio
        if value(b - step) < value(a + step):
            a = b - step
        else:
            b = a + step
    return a, b


def limit_address_space(margin=256 << 20):
    """Caps this process's address space at what it has mapped now plus `margin` bytes: past it an
    allocation fails (as bad_alloc in the module) instead of filling the machine's memory."""
    status = pathlib.Path("/proc/self/status").read_text()
    mapped = int(re.search(r"VmSize:\s+(\d+) kB", status).group(1)) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + margin, resource.RLIM_INFINITY))


def run_child(code, *, margin=None, timeout=120):
    """Runs `code` in a child Python that has imported ombrel._core as _core (and, given a
    margin, then capped its address space with limit_address_space), killed after `timeout`
    seconds; returns the finished process, its output as text."""
    prelude = (f"import sys; sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})\n"
               "from helpers import limit_address_space\n"
               "from ombrel import _core\n")
    if margin is not None:
        prelude += f"limit_address_space({margin})\n"
    return subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True,
                          timeout=timeout)


def run_limited(code, margin=256 << 20, timeout=120):
    """run_child with the address space capped `margin` bytes above what the child has mapped."""
    return run_child(code, margin=margin, timeout=timeout)
