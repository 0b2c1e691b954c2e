"""Small helpers several test files share."""
import collections.abc
import contextlib
import math

import pytest


class Seq(collections.abc.Sequence):
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def ieee_div(a, b):
    """IEEE division: a zero divisor gives a signed infinity (NaN for 0/0 and NaN/0)."""
    if b != 0.0:
        return a / b
    if a != a or a == 0.0:
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


@contextlib.contextmanager
def raises_while_processing(exc, name, message=None):
    """pytest.raises(exc), then the note naming the argument and, when given, the message."""
    with pytest.raises(exc) as info:
        yield info
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{name}'"]
