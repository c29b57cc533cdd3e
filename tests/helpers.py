"""Small pieces the test modules share: the non-finite floats and exact-message matchers."""

import math
import re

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
