"""Argument conversion rules shared by every function, seen through a few representative ones."""
import hashlib
import sys

import pytest

import lumivane_kernel as lk
from helpers import Seq, ticking_interrupt


def test_any_sequence_is_read_in_order():
    assert lk.rust_sum_f64(Seq([1.5, 2.5])) == 4.0
    assert lk.rust_sum_f64((1.0, 2.0)) == 3.0
    assert lk.rust_sum_i64(range(5)) == 10


@pytest.mark.parametrize("value, message", [
    ("12", "Can't extract `str` to `Vec`"),
    ({1.0}, "'set' object is not an instance of 'Sequence'"),
    (iter([1.0]), "'list_iterator' object is not an instance of 'Sequence'"),
    ((x for x in [1.0]), "'generator' object is not an instance of 'Sequence'"),
    (None, "'NoneType' object is not an instance of 'Sequence'"),
])
def test_non_sequences_are_refused(value, message):
    with pytest.raises(TypeError) as exc:
        lk.rust_sum_f64(value)
    assert str(exc.value) == message
    assert exc.value.__notes__ == ["while processing 'values'"]


def test_item_errors_keep_their_type_and_text():
    with pytest.raises(TypeError) as exc:
        lk.rust_sum_f64([1.0, "2"])
    assert str(exc.value) == "must be real number, not str"
    assert exc.value.__notes__ == ["while processing 'values'"]
    with pytest.raises(OverflowError) as exc:
        lk.rust_sum_f64([10**400])
    assert exc.value.__notes__ == ["while processing 'values'"]


def test_a_list_that_shrinks_while_its_items_convert():
    values = []

    class Shrinks:
        def __float__(self):
            values.clear()
            return 1.0

    values.extend([Shrinks(), 2.0, 3.0])
    assert lk.rust_sum_f64(values) == 1.0


def test_a_float_subclass_is_read_as_the_float_it_is():
    class Half(float):
        def __float__(self):
            return 0.5

    assert lk.rust_sum_f64([Half(3.0), 1.0]) == 4.0


def test_failed_calls_leave_no_references_behind():
    arg = [1.0, object()]
    text = "x" * 100
    before = sys.getrefcount(arg), sys.getrefcount(text)
    for _ in range(1000):
        with pytest.raises(TypeError):
            lk.rust_sum_f64(arg)
        with pytest.raises(TypeError):
            lk.rust_word_overlap(text, 5)
        lk.rust_word_overlap(text, text)
    assert (sys.getrefcount(arg), sys.getrefcount(text)) == before


def test_keyword_and_count_errors_of_methods():
    session = lk.RustStreamingKernel().stream_tokens(["a"], lambda t: 1.0)
    with pytest.raises(TypeError) as exc:
        session.output(1)
    assert str(exc.value) == "StreamSession.output() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError) as exc:
        session.token_count(x=1)
    assert str(exc.value) == "StreamSession.token_count() got an unexpected keyword argument 'x'"


def test_panic_exception_is_a_base_exception_of_its_own_module():
    panic = [c for c in BaseException.__subclasses__() if c.__name__ == "PanicException"]
    assert len(panic) == 1
    assert panic[0].__module__ == "pyo3_runtime"
    assert not issubclass(panic[0], Exception)


# An exact dict passed with ** reaches the callable itself, not a copy: a constructor as a dict,
# a function as an array of the dict's values.
@pytest.mark.parametrize("call, given, clearing, later, check", [
    (lk.LumivaneConfig, {}, "window_size", "deadline_ms", lambda config: "deadline_ms=7" in repr(config)),
    (lk.rust_beta_posterior_mean, {"alpha_prior": 1.0, "beta_prior": 1.0}, "successes", "pulls",
     lambda mean: mean == 4 / 9),
], ids=["constructor", "function"])
def test_keyword_arguments_stay_alive_while_earlier_ones_convert(call, given, clearing, later, check):
    events = []

    class Later:
        def __index__(self):
            events.append("converted")
            return 7

        def __del__(self):
            events.append("freed")

    class ClearsTheDict:
        def __init__(self, kwargs):
            self.kwargs = kwargs

        def __index__(self):
            self.kwargs.clear()
            return 3

    kwargs = dict(given)
    kwargs[clearing] = ClearsTheDict(kwargs)
    kwargs[later] = Later()
    result = call(**kwargs)
    assert events == ["converted", "freed"]
    assert check(result)


LEAVES = [b"\x07" * 32] * (1 << 20)
WORDS = "The walking man Mr Smith says 42% of 1,234 people agree; everyone knows it. " * 300_000


@pytest.mark.parametrize("call", [
    lambda: lk.rust_merkle_root(LEAVES),
    lambda: lk.rust_merkle_auth_path(LEAVES, 5),
    lambda: lk.rust_merkle_walk_path(b"leaf", 3, LEAVES),
    lambda: lk.rust_derive_challenge_indices(b"seed", 2**32, 2**22),
    lambda: lk.rust_bulletproof_prove_threshold([1] * 20_000, 0, 16, b""),
    lambda: lk.rust_lite_score(WORDS, WORDS),  # megabytes through the regex engine
], ids=["merkle_root", "auth_path", "walk_path", "challenge", "prove", "regex"])
def test_long_calls_raise_keyboard_interrupt(call):
    with ticking_interrupt(), pytest.raises(KeyboardInterrupt):
        call()
    assert lk.rust_merkle_root([b"a", b"b"]) == hashlib.sha256(b"\x01ab").digest()


@pytest.mark.parametrize("make, method", [
    (lambda: lk.RustSafetyKernel(0.0), "stream_output"),
    (lambda: lk.RustStreamingKernel(lk.LumivaneConfig(hard_limit=0.0, window_threshold=0.0, window_size=100)),
     "stream_tokens"),
])
def test_long_token_streams_raise_keyboard_interrupt(make, method):
    # A built-in callback never checks for signals itself; every token scores 0.0 and none halts.
    kernel, tokens, seen = make(), ["t"] * 3_000_000, []
    with ticking_interrupt(), pytest.raises(KeyboardInterrupt):
        getattr(kernel, method)(tokens, seen.append)
    assert 0 < len(seen) < len(tokens)
    assert kernel.is_active
    assert getattr(kernel, method)(["a", "b"], lambda t: 1.0) is not None


def fail_next_allocation():
    """The interpreter's next memory allocation fails; later ones succeed again."""
    testcapi = pytest.importorskip("_testcapi")
    testcapi.set_nomemory(0, 1)


@pytest.mark.parametrize("kind", ["safety", "streaming", "scorer"])
def test_memory_error_while_building_callback_arguments(kind):
    # The first callback returns; the `str` of the next callback's argument cannot be built.
    # Two-letter texts, since one-letter ones are shared objects that need no allocation.
    seen = []

    def first_then_starve(*args):
        seen.append(args[-1])
        fail_next_allocation()
        return 1.0 if kind != "scorer" else 0.0

    if kind == "safety":
        target = lk.RustSafetyKernel()
        call = lambda cb: target.stream_output(["aa", "bb", "cc"], cb)
    elif kind == "streaming":
        target = lk.RustStreamingKernel()
        call = lambda cb: target.stream_tokens(["aa", "bb", "cc"], cb)
    else:
        target = lk.RustCoherenceScorer(nli_callback=first_then_starve, knowledge_callback=seen.append)
        call = lambda cb: target.review("pp", "aa")
    try:
        with pytest.raises(MemoryError):
            call(first_then_starve)
    finally:
        sys.modules["_testcapi"].remove_mem_hooks()
    assert seen == ["aa"]  # nothing after the failure was called or scored
    if kind == "scorer":
        assert target.history_len == 0
        target.threshold = 0.5  # the instance borrow was released
    else:
        assert target.is_active
        assert call(lambda t: 1.0) is not None  # the shared borrow was released
