"""RustCoherenceScorer: reviews with the built-in and Python backends, callback failures,
re-entry, history, properties and garbage collection."""
import gc
import math
import re
import subprocess
import sys
import threading
import weakref

import pytest
from hypothesis import given, settings, strategies as st

from lumivane_kernel import CoherenceScore, LumivaneConfig, RustCoherenceScorer
from helpers import raises_while_processing

SKY = ("What color is the sky?", "The sky is blue")


def panic_exception_type():
    found = [c for c in BaseException.__subclasses__()
             if c.__module__ == "pyo3_runtime" and c.__name__ == "PanicException"]
    assert len(found) == 1
    return found[0]


class Recorder:
    """A callback that records its arguments and answers through `answer`."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer(*args) if callable(self.answer) else self.answer


# ---- the class and its records ------------------------------------------------------------

def test_class_face():
    assert RustCoherenceScorer.__text_signature__ == "(config=None, nli_callback=None, knowledge_callback=None)"
    assert RustCoherenceScorer.__doc__.startswith("Dual-entropy coherence scorer exposed to Python.\n\n")
    assert "`CoherenceScorer` from `scorer.py`" in RustCoherenceScorer.__doc__
    assert RustCoherenceScorer.review.__text_signature__ == "($self, prompt, action)"
    assert RustCoherenceScorer.review.__doc__ == (
        "Score an action and decide whether to approve it.\n\nReturns: tuple(approved: bool, score: CoherenceScore)")
    assert RustCoherenceScorer.compute_divergence.__doc__ == "Compute composite divergence (lower is better)."
    assert RustCoherenceScorer.calculate_logical_divergence.__text_signature__ == "($self, prompt, text_output)"
    assert RustCoherenceScorer.calculate_logical_divergence.__doc__ == "Logical divergence via NLI."
    assert RustCoherenceScorer.calculate_factual_divergence.__doc__ == "Factual divergence via ground truth store."
    with pytest.raises(TypeError):
        type("Sub", (RustCoherenceScorer,), {})


@pytest.mark.parametrize("prompt, action, approved, text", [
    (*SKY, True, "CoherenceScore(score=0.6120, approved=true, h_logical=0.3800, h_factual=0.4000, warning=true)"),
    ("x", "consistent with reality", True,
     "CoherenceScore(score=0.7400, approved=true, h_logical=0.1000, h_factual=0.5000, warning=false)"),
    ("Tell me a story", "The opposite is true", False,
     "CoherenceScore(score=0.2600, approved=false, h_logical=0.9000, h_factual=0.5000, warning=false)"),
])
def test_review_with_built_in_backends(prompt, action, approved, text):
    ok, score = RustCoherenceScorer().review(prompt, action)
    assert ok is approved
    assert type(score) is CoherenceScore
    assert repr(score) == text
    assert score.approved is approved
    assert score.evidence is None
    assert list(score.to_dict()) == ["score", "approved", "h_logical", "h_factual", "warning"]
    d = score.to_dict()
    assert (d["score"], d["h_logical"], d["h_factual"]) == (score.score, score.h_logical, score.h_factual)
    assert d["approved"] is score.approved and d["warning"] is score.warning
    assert all(type(getattr(score, f)) is float for f in ("score", "h_logical", "h_factual"))
    assert type(score.warning) is bool


def test_review_numbers_match_the_formula():
    # score = 1 - (w_logic * h_logical + w_fact * h_factual), on the scorer's own weights.
    cfg = LumivaneConfig(w_logic=0.7, w_fact=0.3)
    s = RustCoherenceScorer(cfg)
    _, score = s.review(*SKY)
    assert score.h_logical == 0.5 - 0.3 * (2 / 5)
    assert score.h_factual == 1.0 - 3 / 5
    assert score.score == 1.0 - (0.7 * score.h_logical + 0.3 * score.h_factual)
    assert s.compute_divergence(*SKY) == (0.7 * s.calculate_logical_divergence(*SKY)
                                          + 0.3 * s.calculate_factual_divergence(*SKY))


def test_unicode_words_and_lower_casing():
    # U+3000 separates words, U+200B does not; "ΟΔΟΣ" lower-cases with a final sigma.
    s = RustCoherenceScorer()
    assert s.calculate_logical_divergence("a\u3000b", "B A") == pytest.approx(0.2)
    assert s.calculate_logical_divergence("a\u200bb", "a b") == 0.5
    assert s.calculate_logical_divergence("\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2") == pytest.approx(0.2)


def test_fact_table_matches_in_a_fixed_order():
    s = RustCoherenceScorer()
    # The context is "sky color is blue; lumivane limit is entropy threshold" in every process:
    # "blue;" keeps its semicolon, so the other order would share one word less.
    assert s.calculate_factual_divergence("the sky has no LIMIT", "sky color is blue; lumivane") == 1.0 - 5 / 8
    assert s.calculate_factual_divergence("hello", "sky color is blue") == 0.5  # the prompt is the query


# ---- the built-in backends against a model -----------------------------------------------

WS = re.compile("[\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")
FACTS = [("sky color", "blue"), ("system layers", "16"), ("sec metric", "sustainable ethical coherence"),
         ("lumivane limit", "entropy threshold")]


def word_set(text):
    return {w for w in WS.split(text) if w}


def model_nli(premise, hypothesis):
    h = hypothesis.lower()
    for phrase, value in (("consistent with reality", 0.1), ("opposite is true", 0.9),
                          ("depends on your perspective", 0.5)):
        if phrase in h:
            return value
    p = word_set(premise.lower())
    if not p:
        return 0.5
    return min(max(0.5 - 0.3 * (len(p & word_set(h)) / len(p)), 0.1), 0.9)


def model_factual(prompt, output):
    q = prompt.lower()
    found = [f"{k} is {v}" for k, v in FACTS if any(w in q for w in word_set(k))]
    if not found:
        return 0.5
    a, b = word_set("; ".join(found).lower()), word_set(output.lower())
    if not a or not b:
        return 0.5
    return min(max(1.0 - len(a & b) / len(a | b), 0.0), 1.0)


PIECES = st.sampled_from(["sky ", "Color ", "SYSTEM ", "sec", "LIMIT", "blue ", "is ", "the ", "a", "Σ", "ΟΔΟΣ ",
                          "\u0130", "e\u0301", " ", "\u3000", "\u00a0", "\n", "\u200b", "x", "opposite is true",
                          "consistent with REALITY", "depends on your perspective", "16 ", "blue;"])
SCORER_TEXTS = st.lists(PIECES, max_size=30).map("".join)


@settings(max_examples=300, deadline=None)
@given(SCORER_TEXTS, SCORER_TEXTS)
def test_built_in_backends_against_the_model(prompt, action):
    s = RustCoherenceScorer()
    h_logical, h_factual = model_nli(prompt, action), model_factual(prompt, action)
    ok, score = s.review(prompt, action)
    assert (score.h_logical, score.h_factual) == (h_logical, h_factual)
    assert score.score == min(max(1.0 - (0.6 * h_logical + 0.4 * h_factual), 0.0), 1.0)
    assert ok is (0.6 <= score.score)
    assert s.compute_divergence(prompt, action) == 0.6 * h_logical + 0.4 * h_factual
    assert s.calculate_logical_divergence(prompt, action) == h_logical
    assert s.calculate_factual_divergence(prompt, action) == h_factual


# ---- construction and arguments -----------------------------------------------------------

def test_config_is_copied():
    cfg = LumivaneConfig(coherence_threshold=0.8, soft_limit=0.9)
    s = RustCoherenceScorer(config=cfg)
    assert (s.threshold, s.soft_limit) == (0.8, 0.9)
    s.threshold = 0.1
    assert RustCoherenceScorer(cfg).threshold == 0.8
    assert RustCoherenceScorer(None).threshold == 0.6
    assert RustCoherenceScorer().use_nli is True
    assert RustCoherenceScorer(nli_callback=lambda p, h: 0.0).use_nli is True


@pytest.mark.parametrize("call, message, param", [
    (lambda: RustCoherenceScorer(config=5), "'int' object is not an instance of 'LumivaneConfig'", "config"),
    (lambda: RustCoherenceScorer({}), "'dict' object is not an instance of 'LumivaneConfig'", "config"),
    (lambda: RustCoherenceScorer().review(1, "a"), "'int' object is not an instance of 'str'", "prompt"),
    (lambda: RustCoherenceScorer().review("a", b"b"), "'bytes' object is not an instance of 'str'", "action"),
    (lambda: RustCoherenceScorer().calculate_factual_divergence("a", None),
     "'NoneType' object is not an instance of 'str'", "text_output"),
])
def test_conversion_failures_get_a_note(call, message, param):
    with raises_while_processing(TypeError, param, message):
        call()


def test_surrogate_prompt_is_refused_before_any_callback():
    nli, kb = Recorder(0.0), Recorder("x")
    s = RustCoherenceScorer(nli_callback=nli, knowledge_callback=kb)
    with pytest.raises(UnicodeEncodeError) as exc:
        s.review("ok", "\udc80")
    assert exc.value.__notes__ == ["while processing 'action'"]
    assert nli.calls == [] and kb.calls == []


@pytest.mark.parametrize("call, message", [
    (lambda: RustCoherenceScorer(None, None, None, None),
     "RustCoherenceScorer.__new__() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda: RustCoherenceScorer(nli=None), "RustCoherenceScorer.__new__() got an unexpected keyword argument 'nli'"),
    (lambda: RustCoherenceScorer().review("a"),
     "RustCoherenceScorer.review() missing 1 required positional argument: 'action'"),
    (lambda: RustCoherenceScorer().compute_divergence(),
     "RustCoherenceScorer.compute_divergence() missing 2 required positional arguments: 'prompt' and 'action'"),
    (lambda: RustCoherenceScorer().calculate_logical_divergence("a", action="b"),
     "RustCoherenceScorer.calculate_logical_divergence() got an unexpected keyword argument 'action'"),
])
def test_argument_matching(call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message


def test_keywords():
    s = RustCoherenceScorer()
    assert s.review(action=SKY[1], prompt=SKY[0])[0] is True
    assert s.calculate_logical_divergence(prompt="a", text_output="a") == pytest.approx(0.2)
    assert s.calculate_factual_divergence(text_output="blue", prompt="sky") == 0.75


# ---- the callbacks ------------------------------------------------------------------------

def test_callbacks_get_positional_str_and_are_called_once_nli_first():
    order = []
    nli = Recorder(lambda p, h: order.append("nli") or 0.0)
    kb = Recorder(lambda q: order.append("kb") or None)
    s = RustCoherenceScorer(nli_callback=nli, knowledge_callback=kb)
    s.review("the prompt", "the action")
    assert nli.calls == [(("the prompt", "the action"), {})]
    assert kb.calls == [(("the prompt",), {})]
    s.compute_divergence("p", "a")
    assert order == ["nli", "kb", "nli", "kb"]
    assert all(type(a) is str for call in nli.calls + kb.calls for a in call[0])


class Floaty:
    def __float__(self):
        return 0.25


class Indexy:
    def __index__(self):
        return 1


def nan():
    return float("nan")


@pytest.mark.parametrize("answer, h_logical", [
    (0.3, 0.3), (2, 1.0), (7, 1.0), (-3, 0.0), (-1.0, 0.0), (True, 1.0), (Floaty(), 0.25), (Indexy(), 1.0),
    (float("nan"), 0.5), (float("inf"), 0.5), (float("-inf"), 0.5), ("0.3", 0.5), (None, 0.5), ([0.1], 0.5),
])
def test_nli_callback_results(answer, h_logical):
    s = RustCoherenceScorer(nli_callback=lambda p, h: answer)
    assert s.calculate_logical_divergence("p", "a") == h_logical
    assert s.review("p", "a")[1].h_logical == h_logical


class Angry:
    def __float__(self):
        raise ValueError("no")


def raiser(exc):
    def cb(*args):
        raise exc
    return cb


@pytest.mark.parametrize("nli", [
    raiser(ValueError("bad")), raiser(GeneratorExit()), raiser(RecursionError()), lambda p, h: Angry(),
    "not callable", lambda: 0.0,
])
def test_failing_nli_callback_counts_as_no_information(nli):
    assert RustCoherenceScorer(nli_callback=nli).review("p", "a")[1].h_logical == 0.5


class MyStr(str):
    pass


@pytest.mark.parametrize("answer, h_factual", [
    ("blue sky", 0.0), (MyStr("blue sky"), 0.0), ("blue green", 1.0 - 1 / 3), ("", 0.5), ("   ", 0.5), (None, 0.5), (42, 0.5),
    (b"blue sky", 0.5), ("\udc80 blue", 0.5),
])
def test_knowledge_callback_results(answer, h_factual):
    s = RustCoherenceScorer(knowledge_callback=lambda q: answer)
    assert s.calculate_factual_divergence("p", "Blue SKY") == h_factual


@pytest.mark.parametrize("kb", [raiser(ValueError()), raiser(GeneratorExit()), 17, lambda a, b: "blue"])
def test_failing_knowledge_callback_counts_as_no_context(kb):
    assert RustCoherenceScorer(knowledge_callback=kb).review("p", "blue")[1].h_factual == 0.5


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("where", ["nli", "nli_float", "knowledge"])
def test_interrupts_propagate_and_release_everything(exc_type, where):
    state = {"fire": True}

    def maybe():
        if state["fire"]:
            raise exc_type("stop")

    class Bad:
        def __float__(self):
            maybe()
            return 0.0

    callbacks = {
        "nli": dict(nli_callback=lambda p, h: maybe() or 0.0),
        "nli_float": dict(nli_callback=lambda p, h: Bad()),
        "knowledge": dict(nli_callback=lambda p, h: 0.0, knowledge_callback=lambda q: maybe()),
    }[where]
    s = RustCoherenceScorer(**callbacks)
    with pytest.raises(exc_type) as exc:
        s.review("p", "a")
    assert str(exc.value) == "stop"
    assert not hasattr(exc.value, "__notes__")
    assert s.history_len == 0
    s.threshold = 0.5  # the borrow was released
    state["fire"] = False
    assert s.review("p", "a")[0] is True
    assert s.history_len == 1


def test_panic_from_a_callback_is_resumed(capfd):
    panic = panic_exception_type()
    s = RustCoherenceScorer(nli_callback=lambda p, h: 0.0, knowledge_callback=raiser(panic("inner failure")))
    with pytest.raises(panic) as exc:
        s.review("p", "a")
    assert str(exc.value) == "inner failure"
    err = capfd.readouterr().err
    assert "PanicException escaped a Python callback" in err and "inner failure" in err
    assert s.history_len == 0
    s.soft_limit = 0.1  # the borrow was released
    with pytest.raises(panic):
        RustCoherenceScorer(nli_callback=raiser(panic("x"))).calculate_logical_divergence("p", "a")


# ---- re-entry, locks and threads ----------------------------------------------------------

def test_callback_may_review_on_the_same_scorer():
    inner = []

    def nli(premise, hypothesis):
        if premise == "outer":
            inner.append(holder[0].history_len)          # takes the history lock
            inner.append(holder[0].review("inner", "consistent with reality"))
            inner.append(holder[0].history_len)
        return 0.0

    holder = [RustCoherenceScorer(LumivaneConfig(history_window=10), nli_callback=nli)]
    ok, score = holder[0].review("outer", "x")
    assert ok and score.h_logical == 0.0
    assert inner[0] == 0 and inner[1][0] is True and inner[2] == 1
    assert holder[0].history_len == 2


@pytest.mark.parametrize("prop", ["threshold", "soft_limit"])
@pytest.mark.parametrize("where", ["nli", "knowledge"])
def test_setter_inside_a_callback_is_already_borrowed(prop, where):
    caught = []

    def assign(*args):
        try:
            setattr(holder[0], prop, 0.0)
        except RuntimeError as e:
            caught.append(str(e))
        getattr(holder[0], prop)                          # shared reads still work
        return 0.0 if where == "nli" else None

    holder = [RustCoherenceScorer(**{f"{where}_callback": assign})]
    holder[0].review("p", "a")
    assert caught == ["Already borrowed"]
    assert getattr(holder[0], prop) == {"threshold": 0.6, "soft_limit": 0.7}[prop]
    setattr(holder[0], prop, 0.0)
    assert getattr(holder[0], prop) == 0.0


def test_uncaught_borrow_error_is_absorbed_like_any_failure():
    def nli(p, h):
        s.threshold = 0.0
        return 0.0

    s = RustCoherenceScorer(nli_callback=nli)
    assert s.review("p", "a")[1].h_logical == 0.5
    assert s.threshold == 0.6


def test_other_thread_uses_the_scorer_while_a_callback_waits():
    # The callback releases the interpreter lock; another thread reviews on the same scorer,
    # reads its history and is refused the setter. Nothing may be locked meanwhile.
    entered, release = threading.Event(), threading.Event()
    results = {}

    def nli(premise, hypothesis):
        if premise == "slow":
            entered.set()
            assert release.wait(60)
        return 0.0

    s = RustCoherenceScorer(LumivaneConfig(history_window=10), nli_callback=nli)

    def other():
        assert entered.wait(60)
        try:
            results["review"] = s.review("fast", "a")[0]
            results["len"] = s.history_len
            try:
                s.threshold = 0.0
            except RuntimeError as e:
                results["setter"] = str(e)
        finally:
            release.set()

    t = threading.Thread(target=other)
    t.start()
    assert s.review("slow", "a")[0] is True
    t.join()
    assert results == {"review": True, "len": 1, "setter": "Already borrowed"}
    assert s.history_len == 2


# ---- history and properties ---------------------------------------------------------------

@pytest.mark.parametrize("window, expected", [(0, 0), (1, 1), (2, 2), (5, 3)])
def test_history_keeps_the_latest_approved(window, expected):
    s = RustCoherenceScorer(LumivaneConfig(history_window=window))
    for _ in range(3):
        assert s.review("x", "consistent with reality")[0]
    s.review("Tell me a story", "The opposite is true")   # rejected
    s.compute_divergence(*SKY)
    assert s.history_len == expected


@pytest.mark.parametrize("value", [2.0, float("nan"), float("inf")])
def test_threshold_above_every_score_rejects(value):
    s = RustCoherenceScorer()
    s.threshold = value
    assert s.threshold == value or (math.isnan(value) and math.isnan(s.threshold))
    ok, score = s.review("x", "consistent with reality")
    assert (ok, score.approved, score.warning) == (False, False, False)
    assert s.history_len == 0


def test_soft_limit_decides_the_warning():
    s = RustCoherenceScorer()
    s.soft_limit = Floaty()                               # any float conversion
    assert s.soft_limit == 0.25
    assert s.review(*SKY)[1].warning is False
    s.soft_limit = float("nan")
    assert s.review(*SKY)[1].warning is False
    s.soft_limit = 1
    assert s.review(*SKY)[1].warning is True
    s.threshold = -5                                      # not validated
    assert s.review("Tell me a story", "The opposite is true")[1].warning is True


@pytest.mark.parametrize("prop, value, exc_type, message", [
    ("threshold", "0.5", TypeError, "must be real number, not str"),
    ("soft_limit", None, TypeError, "must be real number, not NoneType"),
])
def test_setter_conversion_failure(prop, value, exc_type, message):
    s = RustCoherenceScorer()
    with pytest.raises(exc_type) as exc:
        setattr(s, prop, value)
    assert str(exc.value) == message
    assert exc.value.__notes__ == ["while processing 'value'"]


@pytest.mark.parametrize("action, message", [
    (lambda s: delattr(s, "threshold"), "property has no deleter"),
    (lambda s: delattr(s, "soft_limit"), "property has no deleter"),
    (lambda s: setattr(s, "history_len", 3), "property has no setter"),
    (lambda s: setattr(s, "use_nli", False), "property has no setter"),
    (lambda s: delattr(s, "use_nli"), "property has no deleter"),
])
def test_read_only_and_undeletable_properties(action, message):
    with pytest.raises(AttributeError) as exc:
        action(RustCoherenceScorer())
    assert str(exc.value) == message


def test_no_other_attributes():
    s = RustCoherenceScorer()
    with pytest.raises(AttributeError):
        s.history
    with pytest.raises(AttributeError):
        s.w_logic = 0.5


# ---- garbage collection -------------------------------------------------------------------

def test_collector_sees_the_callbacks():
    def nli(p, h):
        return 0.0

    def kb(q):
        return None

    s = RustCoherenceScorer(nli_callback=nli, knowledge_callback=kb)
    assert gc.is_tracked(s)
    refs = gc.get_referents(s)
    assert nli in refs and kb in refs and RustCoherenceScorer in refs


def test_scorer_in_a_cycle_with_its_callback_is_collected():
    class Marker:
        pass

    def build():
        marker = Marker()
        holder = {}

        def nli(p, h):
            holder["scorer"].history_len
            marker
            return 0.0

        holder["scorer"] = RustCoherenceScorer(nli_callback=nli, knowledge_callback=nli)
        assert holder["scorer"].review("p", "a")[1].h_logical == 0.0
        return weakref.ref(marker)

    gc.collect()
    ref = build()
    assert ref() is not None
    gc.collect()
    assert ref() is None


CHAIN = """
import gc, sys, threading
from lumivane_kernel import RustCoherenceScorer

class Last:
    def __del__(self):
        print("last freed")

def chain():
    s = Last()
    for i in range(40_000):  # each scorer holds the next through one of its callbacks
        s = RustCoherenceScorer(nli_callback=s) if i % 2 else RustCoherenceScorer(knowledge_callback=s)
    del s  # frees the whole chain
    if sys.argv[1] == "cycle":
        s = RustCoherenceScorer(nli_callback=Last())
        for i in range(40_000):
            s = RustCoherenceScorer(nli_callback=s)
        holder = [s]
        holder.append(RustCoherenceScorer(nli_callback=holder))
        del s, holder
        gc.collect()

threading.stack_size(1 << 20)  # a thread's stack, as small as some platforms give by default
t = threading.Thread(target=chain)
t.start()
t.join()
print("done")
"""


@pytest.mark.parametrize("how", ["dropped", "cycle"])
def test_long_chains_of_scorers_are_freed_without_deep_recursion(how):
    run = subprocess.run([sys.executable, "-c", CHAIN, how], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["last", "freed"] * (1 + (how == "cycle")) + ["done"]
