"""Small helpers several test files share."""
import collections.abc
import contextlib
import itertools
import math
import signal
import subprocess
import sys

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


@contextlib.contextmanager
def ticking_interrupt(on_run=lambda run: None, at=3):
    """SIGALRM every millisecond; its handler calls on_run(run) with the run's number from 1 and
    raises KeyboardInterrupt at run `at` (at least 2). Handlers run only where a call checks for
    signals, so a call that never checks sees at most one run, after it has returned, and
    completes; a call that checks at most once a millisecond is interrupted at its at-th check.
    Runs before the block starts and after the at-th are ignored."""
    runs, started = [], []

    def handler(signum, frame):
        if not started or len(runs) == at:
            return
        runs.append(signum)
        on_run(len(runs))
        if len(runs) == at:
            raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        started.append(True)
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, old)


def call_with_failing_allocation(number, call):
    """call() while the interpreter's memory allocation `number` (from 0) fails, that one only.
    The floats' free list is emptied first, so that each new float is an allocation. Returns
    call()'s result, or the MemoryError it raised."""
    testcapi = pytest.importorskip("_testcapi")
    held = [i + 0.5 for i in range(300)]  # alive until the call is over
    testcapi.set_nomemory(number, number + 1)
    try:
        return call()
    except MemoryError as e:
        return e
    finally:
        testcapi.remove_mem_hooks()


def assert_failed_results_change_nothing(native, twin, call, seen, same):
    """Fails each memory allocation of call(native) in turn, from the first until the call
    completes. After each MemoryError, seen(native) matches seen(twin), and the call made again on
    both gives the same result (on the native object, the result of the call that failed before)."""
    for number in itertools.count():
        result = call_with_failing_allocation(number, lambda: call(native))
        if not isinstance(result, MemoryError):
            break
        assert same(seen(native), seen(twin)), f"allocation {number}"
        assert same(call(native), call(twin)), f"allocation {number}"
    assert number > 0 and same(result, call(twin))


# Runs `setup` (which defines call(n): the function and its arguments for an input of size n; it
# sees the extra arguments as ARGS) and prints how many times longer the larger input takes. CPU time,
# not wall time: a busy machine delays the process but does not make it do more work.
GROWTH_RUNNER = """
import sys, time
import lumivane_kernel as lk
ARGS = sys.argv[4:]
exec(sys.argv[1])
def best(n):
    fn, args = call(n)
    out = []
    for _ in range(3):
        t0 = time.process_time()
        fn(*args)
        out.append(time.process_time() - t0)
    return min(out)
small, large = best(int(sys.argv[2])), best(int(sys.argv[3]))
print(large / max(small, 1e-6))
"""


def growth_ratio(setup, *args, small=100_000, large=1_000_000):
    """Time on `large` over time on `small`, each the fastest of three calls, in a fresh interpreter."""
    out = subprocess.run([sys.executable, "-c", GROWTH_RUNNER, setup, str(small), str(large), *args],
                         capture_output=True, text=True, check=True, timeout=600)
    return float(out.stdout)
