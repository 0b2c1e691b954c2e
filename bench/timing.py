"""The one timing rule of the benchmarks, and the path to the reference models.

`best(fn)` is the time of one call of fn(): the fastest of several timed runs, spending about
`budget` seconds (at least `min_runs` runs). A call faster than a millisecond is repeated within
a run, so the clock's resolution does not matter.

`header()` and `row()` print the table most benchmarks share: a label, the native time, the
Python time (`fmt`: milliseconds from 1 ms up, microseconds below) and how many times faster the
native call is.

The pure-Python reference models live with the tests that check the module against them
(tests/test_*.py); `reference("test_stats")` imports one of those modules for a benchmark.
"""
import importlib
import math
import pathlib
import sys
import time

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests"


def best(fn, budget=0.3, min_runs=3, max_runs=200):
    fastest, spent, runs, reps = math.inf, 0.0, 0, 1
    while runs < max_runs and (runs < min_runs or spent < budget):
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        dt = time.perf_counter() - t0
        fastest, spent, runs = min(fastest, dt / reps), spent + dt, runs + 1
        if dt < 1e-3:
            reps *= 10
    return fastest


def interleaved(fns, budget=0.6, max_rounds=200):
    """best() of each function, running them in turn so that load changes hit all alike."""
    fastest = [math.inf] * len(fns)
    reps = [1] * len(fns)
    spent, rounds = 0.0, 0
    while rounds < max_rounds and (rounds < 3 or spent < budget):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            for _ in range(reps[i]):
                fn()
            dt = time.perf_counter() - t0
            fastest[i], spent = min(fastest[i], dt / reps[i]), spent + dt
            if dt < 1e-3:
                reps[i] *= 10
        rounds += 1
    return fastest


def fmt(seconds):
    """A time in a column 11 wide."""
    return f"{seconds * 1e3:9.2f}ms" if seconds >= 1e-3 else f"{seconds * 1e6:9.2f}us"


def header(python="python", width=40):
    print(f"  {'':<{width}}{'native':>11}{python:>11}{'ratio':>9}")


def row(label, native, python=None, width=40, note=""):
    """One line of the table; no python time leaves its columns blank. Returns the native time."""
    theirs = f"{fmt(python)}{python / native:>8.1f}x" if python else ""
    print(f"  {label:<{width}}{fmt(native)}{theirs}{note}")
    return native


def reference(module):
    if str(TESTS) not in sys.path:
        sys.path.insert(0, str(TESTS))
    return importlib.import_module(module)
