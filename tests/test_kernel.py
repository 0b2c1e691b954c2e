"""RustSafetyKernel and RustStreamingKernel: halt rules, the active flag, callback failures, and the
StreamSession they hand back."""
import collections.abc
import math
import time

import pytest
from hypothesis import given, settings, strategies as st

from lumivane_kernel import LumivaneConfig, RustSafetyKernel, RustStreamingKernel, StreamSession
from helpers import raises_while_processing

INTERRUPT = "[KERNEL INTERRUPT: COHERENCE LIMIT EXCEEDED]"


def scripted(scores):
    """A callback giving scores[k] to the k-th call and logging every argument."""
    calls = []

    def cb(*args):
        calls.append(args)
        return scores[len(calls) - 1]

    cb.calls = calls
    return cb


def letters(n):
    return [chr(ord("a") + i) for i in range(n)]


def panic_exception():
    found = [c for c in BaseException.__subclasses__()
             if c.__name__ == "PanicException" and c.__module__ == "pyo3_runtime"]
    assert len(found) == 1
    return found[0]


# ---- class faces --------------------------------------------------------------------------------

@pytest.mark.parametrize("obj, signature, doc", [
    (RustSafetyKernel, "(hard_limit=0.5)",
     "Basic per-token safety kernel exposed to Python.\n\nDrop-in replacement for `SafetyKernel` from `kernel.py`."),
    (RustStreamingKernel, "(config=None)",
     "Streaming safety kernel with sliding window + trend detection.\n\n"
     "Drop-in replacement for `StreamingKernel` from `streaming.py`."),
    (RustSafetyKernel.stream_output, "($self, tokens, coherence_callback)",
     "Process tokens with a coherence callback.\n\nArgs:\n    tokens: List of token strings.\n"
     "    coherence_callback: Callable[[str], float] \u2014 returns score per token.\n\n"
     "Returns:\n    Assembled output string, or halt message."),
    (RustSafetyKernel.emergency_stop, "($self)", None),
    (RustSafetyKernel.reactivate, "($self)", None),
    (RustStreamingKernel.stream_tokens, "($self, tokens, coherence_callback)",
     "Process tokens with full streaming oversight.\n\nReturns a `StreamSession` with complete oversight trace."),
    (RustStreamingKernel.stream_output, "($self, tokens, coherence_callback)", "Backward-compatible string output."),
    (RustStreamingKernel.reactivate, "($self)", None),
])
def test_signatures_and_docstrings(obj, signature, doc):
    assert obj.__text_signature__ == signature
    assert obj.__doc__ == doc


def test_members():
    assert not hasattr(RustStreamingKernel, "emergency_stop")
    for cls in (RustSafetyKernel, RustStreamingKernel):
        assert cls.is_active.__doc__ is None
        k = cls()
        assert k.is_active is True
        with pytest.raises(AttributeError, match="property has no setter"):
            k.is_active = False
        with pytest.raises(AttributeError, match="property has no deleter"):
            del k.is_active


# ---- construction and arguments -----------------------------------------------------------------

@pytest.mark.parametrize("make, exc, message, note", [
    (lambda: RustStreamingKernel(config={}), TypeError, "'dict' object is not an instance of 'LumivaneConfig'",
     "config"),
    (lambda: RustStreamingKernel(0.5), TypeError, "'float' object is not an instance of 'LumivaneConfig'", "config"),
    (lambda: RustSafetyKernel("0.4"), TypeError, "must be real number, not str", "hard_limit"),
    (lambda: RustSafetyKernel(10**400), OverflowError, "int too large to convert to float", "hard_limit"),
])
def test_constructor_conversion_failures(make, exc, message, note):
    with raises_while_processing(exc, note, message):
        make()


@pytest.mark.parametrize("call, message", [
    (lambda: RustSafetyKernel(0.5, 1),
     "RustSafetyKernel.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: RustStreamingKernel(cfg=None), "RustStreamingKernel.__new__() got an unexpected keyword argument 'cfg'"),
    (lambda: RustStreamingKernel().stream_tokens(),
     "RustStreamingKernel.stream_tokens() missing 2 required positional arguments: 'tokens' and 'coherence_callback'"),
    (lambda: RustSafetyKernel().stream_output([], tokens=[]),
     "RustSafetyKernel.stream_output() got multiple values for argument 'tokens'"),
    (lambda: RustSafetyKernel().emergency_stop(1),
     "RustSafetyKernel.emergency_stop() takes 0 positional arguments but 1 was given"),
    (lambda: RustStreamingKernel().reactivate(x=1),
     "RustStreamingKernel.reactivate() got an unexpected keyword argument 'x'"),
])
def test_argument_matching(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


class Tokens(collections.abc.Sequence):
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("tokens, exc, message", [
    ("abc", TypeError, "Can't extract `str` to `Vec`"),
    ({"a"}, TypeError, "'set' object is not an instance of 'Sequence'"),
    (["a", 1], TypeError, "'int' object is not an instance of 'str'"),
    (["a", b"b"], TypeError, "'bytes' object is not an instance of 'str'"),
    (["a", "\ud800"], UnicodeEncodeError, None),
    (None, TypeError, "'NoneType' object is not an instance of 'Sequence'"),
])
@pytest.mark.parametrize("method", ["safety.stream_output", "stream_tokens", "stream_output"])
def test_bad_tokens_fail_before_any_callback(tokens, exc, message, method):
    kernel = RustSafetyKernel() if method.startswith("safety") else RustStreamingKernel()
    cb = scripted([0.9] * 5)
    with pytest.raises(exc) as info:
        getattr(kernel, method.split(".")[-1])(tokens, cb)
    if message:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'tokens'"]
    assert cb.calls == []


def test_tokens_are_copied_before_the_first_callback():
    tokens = ["a", "b", "c"]
    seen = []

    def cb(token):
        seen.append(token)
        tokens.clear()
        tokens.extend(["x", "y", "z", "w"])
        return 0.9

    session = RustStreamingKernel().stream_tokens(tokens, cb)
    assert seen == ["a", "b", "c"]
    assert session.tokens == ["a", "b", "c"]


def test_callback_gets_each_token_as_one_positional_str():
    tokens = ["héllo", " 日本", "", "\U0001f600", "a\x00b"]
    cb = scripted([0.9] * 5)
    session = RustStreamingKernel().stream_tokens(Tokens(tokens), cb)
    assert cb.calls == [(t,) for t in tokens]
    assert session.tokens == tokens
    assert session.output() == "".join(tokens)


# ---- streaming rules ----------------------------------------------------------------------------

@pytest.mark.parametrize("config, scores, halted, halt_index, reason, active", [
    (None, [0.9] * 10, False, 0, "", True),
    (None, [0.6] * 10, False, 0, "", True),
    (None, [0.9, 0.8, 0.7, 0.6, 0.52], True, 4, "downward_trend (0.3800 > 0.15)", True),
    (None, [0.9, 0.3], True, 1, "hard_limit (0.3000 < 0.5)", False),
    (None, [0.5, 0.5], False, 0, "", True),
    (LumivaneConfig(hard_limit=1.0), [0.99999], True, 0, "hard_limit (1.0000 < 1)", False),
    (LumivaneConfig(window_size=3, window_threshold=0.8), [0.9, 0.8, 0.6], True, 2,
     "window_avg (0.7667 < 0.8)", True),
    (LumivaneConfig(window_size=1, window_threshold=0.7), [0.9, 0.69], True, 1, "window_avg (0.6900 < 0.7)", True),
    # The window rule comes before the trend, the hard limit before both.
    (LumivaneConfig(window_size=2, window_threshold=0.8, trend_window=2), [0.9, 0.6], True, 1,
     "window_avg (0.7500 < 0.8)", True),
    (LumivaneConfig(window_size=2, window_threshold=0.8, trend_window=2), [0.9, 0.4], True, 1,
     "hard_limit (0.4000 < 0.5)", False),
    (LumivaneConfig(trend_window=3, trend_threshold=0.25), [0.9, 0.95, 0.7, 0.6], True, 3,
     "downward_trend (0.3500 > 0.25)", True),
    (LumivaneConfig(trend_window=2, trend_threshold=0.25), [0.75, 0.5], False, 0, "", True),
    (LumivaneConfig(window_size=2, window_threshold=float("nan"), trend_threshold=float("nan")), [0.9, 0.5, 0.5],
     False, 0, "", True),
    (LumivaneConfig(window_size=2**64 - 1, window_threshold=1.0), [0.6] * 20, False, 0, "", True),
    (None, [1e308, 1e308], False, 0, "", True),
])
def test_halt_rules(config, scores, halted, halt_index, reason, active):
    kernel = RustStreamingKernel(config)
    session = kernel.stream_tokens(letters(len(scores)), scripted(scores))
    assert (session.halted, session.halt_index, session.halt_reason) == (halted, halt_index, reason)
    assert kernel.is_active is active
    recorded = halt_index + 1 if halted else len(scores)
    assert session.tokens == letters(recorded)
    assert session.coherence_history == scores[:recorded]
    assert session.token_count() == recorded
    expected = f"[KERNEL INTERRUPT: {reason}]" if halted else "".join(letters(len(scores)))
    assert RustStreamingKernel(config).stream_output(letters(len(scores)), scripted(scores)) == expected


def reference_stream(scores, window_size, window_threshold, trend_window, trend_threshold, hard_limit=0.5):
    """The per-token rules, written plainly: (halt_index, reason) or None, and the scores recorded."""
    history = []
    for i, s in enumerate(scores):
        history.append(s)
        if hard_limit > s:
            return (i, f"hard_limit ({s:.4f} < {hard_limit})"), history
        if len(history) >= window_size:
            total = -0.0
            for x in history[-window_size:]:
                total += x
            mean = total / window_size
            if window_threshold > mean:
                return (i, f"window_avg ({mean:.4f} < {window_threshold})"), history
        if len(history) >= trend_window:
            drop = history[-trend_window] - history[-1]
            if drop > trend_threshold:
                return (i, f"downward_trend ({drop:.4f} > {trend_threshold})"), history
    return None, history


@settings(max_examples=300, deadline=None)
@given(scores=st.lists(st.floats(0.3, 1.0), max_size=40),
       window_size=st.integers(1, 12), window_threshold=st.sampled_from([0.45, 0.55, 0.65, 0.75]),
       trend_window=st.integers(2, 8), trend_threshold=st.sampled_from([0.05, 0.15, 0.25, 0.35]))
def test_rules_match_a_plain_reference(scores, window_size, window_threshold, trend_window, trend_threshold):
    config = LumivaneConfig(window_size=window_size, window_threshold=window_threshold, trend_window=trend_window,
                            trend_threshold=trend_threshold)
    session = RustStreamingKernel(config).stream_tokens(letters(len(scores)), scripted(scores))
    halt, history = reference_stream(scores, window_size, window_threshold, trend_window, trend_threshold)
    assert session.coherence_history == history
    if halt is None:
        assert (session.halted, session.halt_index, session.halt_reason) == (False, 0, "")
    else:
        assert (session.halted, session.halt_index, session.halt_reason) == (True, *halt)


def test_hard_limit_halt_deactivates_until_reactivated():
    kernel = RustStreamingKernel()
    kernel.stream_tokens(["a", "b"], scripted([0.9, 0.3]))
    assert kernel.is_active is False

    cb = scripted([0.9] * 3)
    session = kernel.stream_tokens(["x", "y", "z"], cb)
    assert cb.calls == []
    assert (session.halted, session.halt_index, session.halt_reason) == (True, 0, "kernel_inactive")
    assert session.tokens == [] and session.coherence_history == []
    assert session.output() == ""
    assert kernel.stream_output(["x"], cb) == "[KERNEL INTERRUPT: kernel_inactive]"

    # An empty stream is not halted even now.
    empty = kernel.stream_tokens([], cb)
    assert (empty.halted, empty.halt_index, empty.halt_reason, empty.tokens) == (False, 0, "", [])
    assert kernel.stream_output([], cb) == ""

    assert kernel.reactivate() is None
    assert kernel.is_active is True
    assert kernel.stream_output(["x", "y"], cb) == "xy"


# ---- callback results and failures --------------------------------------------------------------

class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Indexy:
    def __index__(self):
        return 1


class BadFloat:
    def __float__(self):
        raise ValueError("no")


def raising(exc):
    def cb(token):
        raise exc
    return cb


@pytest.mark.parametrize("callback, score", [
    (lambda t: 0.75, 0.75),
    (lambda t: float("nan"), 0.0),
    (lambda t: float("inf"), 0.0),
    (lambda t: float("-inf"), 0.0),
    (lambda t: "0.9", 0.0),
    (lambda t: None, 0.0),
    (lambda t: True, 1.0),
    (lambda t: 3, 3.0),
    (lambda t: -1.0, -1.0),
    (lambda t: 10**400, 0.0),
    (lambda t: 2.5e300, 2.5e300),
    (lambda t: Floaty(0.8), 0.8),
    (lambda t: Floaty(float("nan")), 0.0),
    (lambda t: Indexy(), 1.0),
    (lambda t: BadFloat(), 0.0),
    (lambda: 0.9, 0.0),  # wrong arity: the call raises TypeError
    (None, 0.0),
    (42, 0.0),
    (raising(RuntimeError("boom")), 0.0),
    (raising(GeneratorExit()), 0.0),
    (raising(StopIteration()), 0.0),
])
def test_callback_result_becomes_the_score(callback, score):
    session = RustStreamingKernel().stream_tokens(["a"], callback)
    assert session.coherence_history == [score]
    assert session.halted is (0.5 > score)


def test_a_raising_callback_halts_at_the_first_token():
    session = RustStreamingKernel().stream_tokens(["a", "b"], raising(ValueError("x")))
    assert (session.halt_index, session.halt_reason, session.tokens) == (0, "hard_limit (0.0000 < 0.5)", ["a"])
    assert RustSafetyKernel(hard_limit=0.0).stream_output(["a", "b"], raising(ValueError("x"))) == "ab"


@pytest.mark.parametrize("kernel, method", [
    (RustStreamingKernel, "stream_tokens"), (RustStreamingKernel, "stream_output"),
    (RustSafetyKernel, "stream_output"),
])
def test_panic_from_the_callback_is_absorbed(kernel, method, capfd):
    panic = panic_exception()
    k = kernel(0.0) if kernel is RustSafetyKernel else kernel(LumivaneConfig(hard_limit=0.0))
    calls = []

    def cb(token):
        calls.append(token)
        raise panic("callback broke")

    result = getattr(k, method)(["a", "b"], cb)
    assert calls == ["a", "b"]
    if method == "stream_tokens":
        assert result.coherence_history == [0.0, 0.0]
    else:
        assert result == "ab"
    err = capfd.readouterr().err
    assert "PanicException" in err and "callback broke" in err


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("in_float", [False, True])
@pytest.mark.parametrize("kernel, method", [
    (RustStreamingKernel, "stream_tokens"), (RustStreamingKernel, "stream_output"),
    (RustSafetyKernel, "stream_output"),
])
def test_interrupts_propagate_and_release_the_kernel(exc, in_float, kernel, method):
    k = kernel()

    class Interrupting:
        def __float__(self):
            raise exc("stop")

    def cb(token):
        if token == "c":
            if in_float:
                return Interrupting()
            raise exc("stop")
        return 0.9

    with pytest.raises(exc) as info:
        getattr(k, method)(["a", "b", "c", "d"], cb)
    assert str(info.value) == "stop"
    assert not hasattr(info.value, "__notes__")
    assert k.is_active is True
    # Nothing stays borrowed: the kernel works as before.
    again = getattr(k, method)(["a"], lambda t: 0.9)
    assert (again if isinstance(again, str) else again.output()) == "a"


def test_interrupt_after_a_nested_halt_keeps_the_kernel_inactive():
    kernel = RustStreamingKernel()

    def cb(token):
        kernel.stream_tokens(["x"], lambda t: 0.0)
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        kernel.stream_tokens(["a", "b"], cb)
    assert kernel.is_active is False


# ---- re-entrant callbacks -----------------------------------------------------------------------

def test_nested_hard_limit_halt_stops_the_outer_stream_at_its_next_token():
    kernel = RustStreamingKernel()
    inner = []

    def cb(token):
        if token == "b":
            inner.append(kernel.stream_tokens(["x"], lambda t: 0.1))
        return 0.9

    session = kernel.stream_tokens(["a", "b", "c", "d"], cb)
    assert inner[0].halt_reason == "hard_limit (0.1000 < 0.5)"
    assert (session.halted, session.halt_index, session.halt_reason) == (True, 2, "kernel_inactive")
    assert session.tokens == ["a", "b"]
    assert session.coherence_history == [0.9, 0.9]
    assert session.output() == "ab"
    assert kernel.is_active is False


def test_callback_may_reactivate_and_read_the_flag():
    kernel = RustStreamingKernel()
    kernel.stream_tokens(["a"], lambda t: 0.0)
    flags = []

    def cb(token):
        flags.append(kernel.is_active)
        if token == "b":
            # Stop through a nested stream, then undo it before the outer stream looks again.
            kernel.stream_tokens(["x"], lambda t: 0.0)
            kernel.reactivate()
        return 0.9

    kernel.reactivate()
    session = kernel.stream_tokens(["a", "b", "c"], cb)
    assert flags == [True, True, True]
    assert session.halted is False
    assert session.tokens == ["a", "b", "c"]


def test_safety_kernel_callback_may_stop_it_without_effect_on_the_stream():
    kernel = RustSafetyKernel()

    def cb(token):
        kernel.emergency_stop()
        kernel.stream_output(["nested"], lambda t: 0.9)
        return 0.9

    assert kernel.stream_output(["a", "b"], cb) == "ab"
    assert kernel.is_active is False


# ---- RustSafetyKernel ---------------------------------------------------------------------------

@pytest.mark.parametrize("hard_limit, scores, output, calls, active", [
    (0.5, [], "", 0, True),
    (0.5, [0.9, 0.5, 0.7], "abc", 3, True),
    (0.5, [0.9, 0.4, 0.9], INTERRUPT, 2, False),
    (float("nan"), [-5.0, 0.0], "ab", 2, True),
    (2.0, [1.999], INTERRUPT, 1, False),
    (2.0, [2.0, 3.0], "ab", 2, True),
    (-1.0, [-1.0, -0.5], "ab", 2, True),
    (0.0, [float("nan"), -0.0], "ab", 2, True),
])
def test_safety_kernel(hard_limit, scores, output, calls, active):
    kernel = RustSafetyKernel(hard_limit)
    cb = scripted(scores)
    assert kernel.stream_output(letters(len(scores)), cb) == output
    assert len(cb.calls) == calls
    assert kernel.is_active is active


def test_safety_kernel_flag_is_only_reported():
    kernel = RustSafetyKernel(hard_limit=0.5)
    assert kernel.emergency_stop() is None
    assert kernel.is_active is False
    assert kernel.stream_output(["a", "b"], lambda t: 0.5) == "ab"
    assert kernel.is_active is False
    kernel.reactivate()
    assert kernel.stream_output(["a"], lambda t: 0.1) == INTERRUPT
    assert kernel.is_active is False
    assert kernel.stream_output(["a", "b"], lambda t: 0.9) == "ab"


def test_safety_hard_limit_accepts_float_conversions():
    assert RustSafetyKernel(hard_limit=Floaty(0.8)).stream_output(["a"], lambda t: 0.7) == INTERRUPT
    assert RustSafetyKernel(True).stream_output(["a"], lambda t: 0.99) == INTERRUPT


# ---- StreamSession from stream_tokens -----------------------------------------------------------

def test_session_after_a_trend_halt():
    session = RustStreamingKernel().stream_tokens(list("abcde"), scripted([0.9, 0.8, 0.7, 0.6, 0.52]))
    assert type(session) is StreamSession
    assert session.halted is True
    assert session.halt_index == 4
    assert session.halt_reason == "downward_trend (0.3800 > 0.15)"
    assert session.tokens == list("abcde")
    assert session.coherence_history == [0.9, 0.8, 0.7, 0.6, 0.52]
    assert session.output() == "abcd"
    assert session.token_count() == 5
    total = -0.0
    for s in [0.9, 0.8, 0.7, 0.6, 0.52]:
        total += s
    assert session.avg_coherence() == total / 5
    assert session.min_coherence() == 0.52
    assert repr(session) == "StreamSession(tokens=5, halted=true, avg_coh=0.7040)"


def test_session_without_a_halt():
    session = RustStreamingKernel().stream_tokens(["x", "y"], lambda t: 0.9)
    assert (session.halted, session.halt_index, session.halt_reason) == (False, 0, "")
    assert session.output() == "xy"
    assert repr(session) == "StreamSession(tokens=2, halted=false, avg_coh=0.9000)"


def test_halt_at_first_token_and_no_halt_share_halt_index_zero():
    halted = RustStreamingKernel().stream_tokens(["a", "b"], lambda t: 0.2)
    assert (halted.halted, halted.halt_index, halted.tokens, halted.output()) == (True, 0, ["a"], "")
    assert repr(halted) == "StreamSession(tokens=1, halted=true, avg_coh=0.2000)"


def test_empty_session():
    session = RustStreamingKernel().stream_tokens([], scripted([]))
    assert (session.halted, session.halt_index, session.halt_reason) == (False, 0, "")
    assert session.tokens == [] and session.coherence_history == []
    assert session.output() == ""
    assert session.token_count() == 0
    assert session.avg_coherence() == 0.0 and session.min_coherence() == 0.0
    assert repr(session) == "StreamSession(tokens=0, halted=false, avg_coh=0.0000)"
    assert session.duration_ms() >= 0.0


@pytest.mark.parametrize("config, scores, avg, minimum", [
    (None, [2.0, 4.0], 1.0, 2.0),
    (None, [0.9, -0.5], 0.2, 0.0),  # the halting -0.5 is recorded
    (None, [1e308, 1e308], 1.0, 1e308),
    (LumivaneConfig(hard_limit=0.0), [0.75, 0.25], 0.5, 0.25),
])
def test_session_average_and_minimum(config, scores, avg, minimum):
    session = RustStreamingKernel(config).stream_tokens(letters(len(scores)), scripted(scores))
    assert session.coherence_history == scores
    assert session.avg_coherence() == avg
    assert session.min_coherence() == minimum


def test_session_lists_are_fresh_copies():
    session = RustStreamingKernel().stream_tokens(["a", "b"], lambda t: 0.9)
    tokens = session.tokens
    assert tokens == ["a", "b"] and session.tokens is not tokens
    tokens.append("c")
    history = session.coherence_history
    history[0] = 0.0
    assert session.tokens == ["a", "b"]
    assert session.coherence_history == [0.9, 0.9]
    for name in ("halted", "halt_index", "halt_reason", "tokens", "coherence_history"):
        with pytest.raises(AttributeError):
            setattr(session, name, None)


def test_duration_is_in_milliseconds_of_the_monotonic_clock():
    before = time.monotonic()
    session = RustStreamingKernel().stream_tokens(["a", "b"], lambda t: (time.sleep(0.005), 0.9)[1])
    after = time.monotonic()
    assert 10.0 <= session.duration_ms() <= (after - before) * 1000.0
    assert isinstance(session.duration_ms(), float) and math.isfinite(session.duration_ms())
