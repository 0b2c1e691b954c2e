"""Sentence splitting, chunking, reasoning steps and flagged-span merging."""
import collections
import math
import re
import textwrap

import pytest
from hypothesis import given, settings, strategies as st

import lumivane_kernel as lk
from helpers import growth_ratio, raises_while_processing

WS = re.compile("[\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")
WHITE_SPACE = "\u0009\u000a\u000b\u000c\u000d\u0020\u0085\u00a0\u1680\u2028\u2029\u202f\u205f\u3000" + "".join(
    chr(c) for c in range(0x2000, 0x200b))
ABBREVIATIONS = {"mr.", "ms.", "dr.", "sr.", "jr.", "st.", "vs.", "mrs.", "inc.", "ltd.", "etc.", "e.g.", "i.e.",
                 "u.s.", "u.k.", "prof.", "corp."}
NUMBERED_SPLIT_RE = re.compile(r"(?:^|\n)\s*(?:Step\s+)?\d+[.):]")
BULLET_STEP_RE = re.compile("(?m)^\\s*[-*\u2022]\\s+(.+)$")
NL_STEP_RE = re.compile(r"(?i)(?:^|\n)(?:First|Second|Third|Next|Then|Finally|Therefore|Thus|Hence|So)[,]?\s+")


# ---- models of the same algorithms ---------------------------------------------------------------

def model_split_sentences(text):
    out, pending = [], []
    for w in (w for w in WS.split(text) if w):
        pending.append(w)
        if w[-1] in "!?" or (w[-1] == "." and w.strip("()[]{}\"'`").lower() not in ABBREVIATIONS):
            out.append(" ".join(pending))
            pending = []
    if pending:
        out.append(" ".join(pending))
    return out


def estimate(s):
    return len(s.encode()) // 4 + 1


def model_build_chunks(sentences, budget, ratio):
    n = len(sentences)
    if n == 0:
        return [""]
    out = []
    if ratio > 0:
        i = 0
        while i < n:
            j, total = i + 1, estimate(sentences[i])
            while j < n:
                total += estimate(sentences[j])
                if total > budget:
                    break
                j += 1
            out.append(" ".join(sentences[i:j]))
            f = math.floor((j - i) * (1.0 - ratio)) if math.isfinite((j - i) * (1.0 - ratio)) else 0
            i += max(int(f) if f > 0 else 0, 1)
    else:
        cur, total = [], 0
        for s in sentences:
            if cur and total + estimate(s) > budget:
                out.append(" ".join(cur))
                cur = [cur[-1]]
                total = estimate(cur[0])
            cur.append(s)
            total += estimate(s)
        out.append(" ".join(cur))
    return out


def model_trim(s):
    return s.strip(WHITE_SPACE)


def model_reasoning_steps(text):
    numbered = [t for t in (model_trim(p) for p in NUMBERED_SPLIT_RE.split(text)) if t]
    if len(numbered) >= 2:
        return numbered
    bullets = [model_trim(m.group(1)) for m in BULLET_STEP_RE.finditer(text)]
    if len(bullets) >= 2:
        return bullets
    worded = [t for t in (model_trim(p) for p in NL_STEP_RE.split(text)) if t]
    if len(worded) >= 2:
        return worded
    sentences = [t for t in (model_trim(p) for p in re.split(r"[.!?]", text)) if len(t.encode()) > 10]
    return sentences if len(sentences) >= 2 else []


def model_merge(offsets, scores, response, threshold):
    """The merger, gap by gap, with a merged span covering every entry merged into it."""
    spans, n_flagged, max_score, cur = [], 0, 0.0, None
    for (start, end), s in zip(offsets, scores):
        if s > max_score:
            max_score = s
        if not end > start or s < threshold:
            continue
        n_flagged += 1
        if cur is None:
            cur = [start, end, s]
            continue
        gap = response[max(cur[1], 0):min(max(start, 0), len(response))]
        if all(c.isspace() for c in gap):
            cur = [min(cur[0], start), max(cur[1], end), s if s > cur[2] else cur[2]]
        else:
            spans.append(tuple(cur))
            cur = [start, end, s]
    if cur is not None:
        spans.append(tuple(cur))
    return spans, n_flagged, max_score


def same_result(a, b):
    """Equal, NaN matching NaN."""
    return repr(a) == repr(b)


# ---- rust_split_sentences --------------------------------------------------------------------------

@pytest.mark.parametrize("text, sentences", [
    ("", []),
    ("   \t\n\u3000", []),
    ("Hello world", ["Hello world"]),
    ("Hi!  How are\nyou? Fine.", ["Hi!", "How are you?", "Fine."]),
    ("Dr. Smith met Mr. Jones. They talked.", ["Dr. Smith met Mr. Jones.", "They talked."]),
    ("(e.g. apples) are fruit. Yes.", ["(e.g. apples) are fruit.", "Yes."]),
    ("U.S. troops arrived.", ["U.S. troops arrived."]),
    ("Version 3.5 is out.", ["Version 3.5 is out."]),
    ("Wait... What?", ["Wait...", "What?"]),
    ('He said "stop." Then left.', ['He said "stop." Then left.']),
    ("In the U.\u212a. now. Next", ["In the U.\u212a. now.", "Next"]),     # the Kelvin sign lower-cases to k
    ("a.\u200bb. c", ["a.\u200bb.", "c"]),                                  # U+200B is no whitespace
    ("x\u00a0y.\u2029z", ["x y.", "z"]),
    ("\"PROF.\" Ltd. x. y", ["\"PROF.\" Ltd. x.", "y"]),
    ("Main \u017ft. Next", ["Main \u017ft.", "Next"]),                    # lower-cased, not case-folded
])
def test_split_sentences(text, sentences):
    assert lk.rust_split_sentences(text) == sentences
    assert model_split_sentences(text) == sentences


SENTENCE_TEXT = st.lists(st.sampled_from(["Dr.", "mr.", "U.S.", "(e.g.", "etc.)", "word", "3.5", "end.", "why?",
                                          "wow!", "é.", "\u212a.", " ", "  ", "\n", "\u3000", "\u200b", ".",
                                          "\"x.\"", "Σ."]), max_size=40).map(" ".join)


@settings(max_examples=300, deadline=None)
@given(SENTENCE_TEXT)
def test_split_sentences_against_the_model(text):
    assert lk.rust_split_sentences(text) == model_split_sentences(text)


# ---- rust_build_chunks ---------------------------------------------------------------------------

A, B, C = "AAAAAAAA", "BBBBBBBB", "CCCCCCCC"  # 8 bytes each: 3 estimated tokens


@pytest.mark.parametrize("budget, ratio, chunks", [
    (5, 0.0, [A, f"{A} {B}", f"{B} {C}"]),
    (6, 0.0, [f"{A} {B}", f"{B} {C}"]),
    (100, 0.0, [f"{A} {B} {C}"]),
    (100, math.nan, [f"{A} {B} {C}"]),
    (5, -1.0, [A, f"{A} {B}", f"{B} {C}"]),
    (100, 0.5, [f"{A} {B} {C}", f"{B} {C}", C]),
    (6, 0.5, [f"{A} {B}", f"{B} {C}", C]),
    (0, 0.5, [A, B, C]),
    (0, 0.0, [A, f"{A} {B}", f"{B} {C}"]),   # a restarted chunk takes its next sentence over the budget
    (100, 1.0, [f"{A} {B} {C}", f"{B} {C}", C]),
    (100, 5.0, [f"{A} {B} {C}", f"{B} {C}", C]),
    (100, math.inf, [f"{A} {B} {C}", f"{B} {C}", C]),
    (100, 1e-300, [f"{A} {B} {C}"]),
    (2**64 - 1, 0.5, [f"{A} {B} {C}", f"{B} {C}", C]),
    (2**64 - 1, 0.0, [f"{A} {B} {C}"]),
])
def test_build_chunks(budget, ratio, chunks):
    assert lk.rust_build_chunks([A, B, C], budget, ratio) == chunks
    assert model_build_chunks([A, B, C], budget, ratio) == chunks


@pytest.mark.parametrize("ratio", [0.0, 0.5, 1.0, math.nan, -math.inf])
def test_no_sentences_give_one_empty_chunk(ratio):
    assert lk.rust_build_chunks([], 10, ratio) == [""]


def test_step_is_taken_in_floating_point():
    # 10 * (1 - 0.8) is 1.9999999999999996: the step is 1.
    sentences = list("abcdefghij")
    assert lk.rust_build_chunks(sentences, 2**64 - 1, 0.8)[1] == "b c d e f g h i j"


SENTENCES = st.lists(st.text(alphabet="ab é\u3000", max_size=14), max_size=9)


@settings(max_examples=300, deadline=None)
@given(SENTENCES, st.one_of(st.integers(0, 16), st.just(2**64 - 1)),
       st.sampled_from([0.0, -1.0, math.nan, 1e-300, 0.1, 0.5, 0.8, 0.999, 1.0, 2.0, math.inf, -math.inf]))
def test_build_chunks_against_the_model(sentences, budget, ratio):
    assert lk.rust_build_chunks(sentences, budget, ratio) == model_build_chunks(sentences, budget, ratio)


def test_quadratic_output_that_cannot_be_held_raises_memory_error():
    # Windows that each run to the end: about 5e16 bytes for a million copies of one 100 KB sentence.
    sentences = ["x" * 100_000] * 1_000_000
    with pytest.raises(MemoryError):
        lk.rust_build_chunks(sentences, 2**64 - 1, 0.999999)


def test_sentences_are_read_from_any_sequence():
    assert lk.rust_build_chunks(("a", "b"), 100, 0.0) == ["a b"]
    assert lk.rust_build_chunks(collections.deque(["a", "b"]), 100, 0.0) == ["a b"]


@pytest.mark.parametrize("args, exc_type, message, name", [
    (("abc", 10, 0.0), TypeError, "Can't extract `str` to `Vec`", "sentences"),
    ((["a", 1], 10, 0.0), TypeError, "'int' object is not an instance of 'str'", "sentences"),
    ((["a", "\ud800"], 10, 0.0), UnicodeEncodeError, None, "sentences"),
    ((["a"], -1, 0.0), OverflowError, None, "budget"),
    ((["a"], 2**64, 0.0), OverflowError, None, "budget"),
    ((["a"], 1.5, 0.0), TypeError, None, "budget"),
    ((["a"], 10, "0.5"), TypeError, None, "overlap_ratio"),
])
def test_build_chunks_bad_arguments(args, exc_type, message, name):
    with raises_while_processing(exc_type, name, message):
        lk.rust_build_chunks(*args)


# ---- rust_extract_reasoning_steps ----------------------------------------------------------------

@pytest.mark.parametrize("text, steps", [
    ("1. Mix the flour\n2. Add water\n3. Bake", ["Mix the flour", "Add water", "Bake"]),
    ("Intro\n1. A\n2. B", ["Intro", "A", "B"]),
    ("Step 1: mix\nStep 2: bake", ["mix", "bake"]),
    ("step 1: mix the flour well\nstep 2: bake the bread now", []),
    ("- mix the flour\n- add water", ["mix the flour", "add water"]),
    ("* one\n\u2022 two", ["one", "two"]),
    ("First, mix the flour.\nThen bake it.\nFinally, serve.", ["mix the flour.", "bake it.", "serve."]),
    ("We mix the flour well. Then we bake the bread! Done?", ["We mix the flour well", "Then we bake the bread"]),
    ("First, mix. Then bake.", []),
    ("1) only one", []),
    ("", []),
    ("\u3000 1. a\u3000\n 2: b\u00a0", ["a", "b"]),
])
def test_reasoning_steps(text, steps):
    assert lk.rust_extract_reasoning_steps(text) == steps
    assert model_reasoning_steps(text) == steps


@pytest.mark.parametrize("text, steps", [
    # \s in the step patterns is White_Space: U+001C neither separates (as Python's re would) nor trims.
    ("Intro\n\x1c1. a\n2. b", ["Intro\n\x1c1. a", "b"]),
    ("-\x1cone\n- two\n", []),
    ("First\x1cmix\nThen bake", ["First\x1cmix", "bake"]),
    # (?i) folds the long s to "s".
    ("\u017fo, mix\nthen bake", ["mix", "bake"]),
])
def test_reasoning_step_patterns_use_white_space_and_folding(text, steps):
    assert lk.rust_extract_reasoning_steps(text) == steps


STEP_LINES = st.lists(st.sampled_from(["1. mix", "2) add water", "Step 3: bake", "step 4: no", "- item one",
                                       "* item two", "\u2022 three", "-", "First, do this", "then that one",
                                       "Finally serve", "So,", "We mix the flour well.", "Done?", "ok!", "",
                                       "  ", "x. y. z. the long sentence here"]), max_size=8).map("\n".join)


@settings(max_examples=300, deadline=None)
@given(STEP_LINES)
def test_reasoning_steps_against_the_model(text):
    assert lk.rust_extract_reasoning_steps(text) == model_reasoning_steps(text)


# ---- rust_merge_flagged_spans --------------------------------------------------------------------

WORDS = [(0, 3), (4, 7), (8, 11), (12, 14), (15, 18), (19, 23)]
SCORES = [0.9, 0.8, 0.2, 0.7, 0.95, 0.1]
NAN = math.nan


@pytest.mark.parametrize("offsets, scores, response, threshold, expected", [
    (WORDS, SCORES, "The cat sat on the mat.", 0.5, ([(0, 7, 0.9), (12, 18, 0.95)], 4, 0.95)),
    (WORDS[:2], SCORES, "The,cat", 0.5, ([(0, 3, 0.9), (4, 7, 0.8)], 2, 0.9)),
    ([(3, 3), (5, 4)], [0.9, 0.9], "abcdef", 0.5, ([], 0, 0.9)),
    ([], [], "abc", 0.5, ([], 0, 0.0)),
    ([(0, 2), (10, 12), (20, 22)], [0.6, 0.7, 0.8], "", 0.5, ([(0, 22, 0.8)], 3, 0.8)),
    ([(0, 2), (3, 5)], [-0.5, -0.2], "ab cd", -1.0, ([(0, 5, -0.2)], 2, 0.0)),
    ([(0, 2), (3, 5)], [NAN, 0.8], "ab cd", 0.5, ([(0, 5, NAN)], 2, 0.8)),
    ([(0, 2), (3, 5)], [0.1, 0.2], "ab cd", NAN, ([(0, 5, 0.2)], 2, 0.2)),
    ([(0, 2), (3, 5)], [0.5, 0.5], "ab cd", 0.5, ([(0, 5, 0.5)], 2, 0.5)),
    ([(0, 2), (3, 5), (6, 8)], [0.9, 0.9], "ab cd ef", 0.5, ([(0, 5, 0.9)], 2, 0.9)),  # entries beyond the scores
    ([(0, 2), (3, 5)], [0.9, 0.9, 0.9], "ab\x1ccd", 0.5, ([(0, 5, 0.9)], 2, 0.9)),     # Python's isspace set
    ([(0, 2), (3, 5)], [0.9, 0.9], "ab\u200bcd", 0.5, ([(0, 2, 0.9), (3, 5, 0.9)], 2, 0.9)),
    ([(0, 1), (2, 3)], [0.9, 0.9], "é\u3000ü", 0.5, ([(0, 3, 0.9)], 2, 0.9)),          # code-point offsets
    ([(0, 2), (50, 60)], [0.9, 0.9], "ab cd", 0.5, ([(0, 2, 0.9), (50, 60, 0.9)], 2, 0.9)),
    ([(8, 10), (50, 60)], [0.9, 0.9], "ab cd", 0.5, ([(8, 60, 0.9)], 2, 0.9)),         # both beyond the text
    # Long gaps: one character in the middle keeps the spans apart, however much space is around it.
    ([(0, 1), (200, 201)], [0.9, 0.9], "x" + " " * 199 + "z", 0.5, ([(0, 201, 0.9)], 2, 0.9)),
    ([(0, 1), (200, 201)], [0.9, 0.9], "x" + " " * 99 + "y" + " " * 99 + "z", 0.5,
     ([(0, 1, 0.9), (200, 201, 0.9)], 2, 0.9)),
    ([(0, 1), (200, 201)], [0.9, 0.9], "x" + "\u3000" * 199 + "z", 0.5, ([(0, 201, 0.9)], 2, 0.9)),
])
def test_merge_flagged_spans(offsets, scores, response, threshold, expected):
    result = lk.rust_merge_flagged_spans(offsets, scores, response, threshold)
    assert same_result(result, expected)
    assert same_result(model_merge(offsets, scores, response, threshold), expected)


@pytest.mark.parametrize("offsets, expected_spans", [
    # A merged span covers every entry merged into it: it never shrinks or turns inside out.
    ([(0, 10), (2, 5)], [(0, 10, 0.7)]),
    ([(4, 7), (0, 3)], [(0, 7, 0.7)]),
    # A flagged entry with a negative end opens a span of its own; it is not taken for "no span".
    ([(-5, -1), (3, 4)], [(-5, -1, 0.6), (3, 4, 0.7)]),
    ([(-5, -1), (0, 1)], [(-5, 1, 0.7)]),
])
def test_merged_spans_cover_their_entries(offsets, expected_spans):
    spans, n_flagged, _ = lk.rust_merge_flagged_spans(offsets, [0.6, 0.7], "abc defghijkl", 0.5)
    assert (spans, n_flagged) == (expected_spans, 2)


RESPONSE = st.text(alphabet=["a", " ", "\n", "\x1c", "\x1f", "\x85", "\xa0", "\u3000", "\u200b", "é",
                             "\U0001F600", "x"], max_size=30)
OFFSETS = st.lists(st.tuples(st.integers(-3, 33), st.integers(-2, 6)).map(lambda t: (t[0], t[0] + t[1])),
                   max_size=12)
SCORE_LISTS = st.lists(st.sampled_from([0.1, 0.5, 0.9, -0.3, math.nan, math.inf]), max_size=13)


@settings(max_examples=500, deadline=None)
@given(OFFSETS, SCORE_LISTS, RESPONSE, st.sampled_from([0.5, -1.0, math.nan]))
def test_merge_against_the_model(offsets, scores, response, threshold):
    assert same_result(lk.rust_merge_flagged_spans(offsets, scores, response, threshold),
                       model_merge(offsets, scores, response, threshold))


def test_offsets_accept_named_tuples_and_any_sequence():
    Span = collections.namedtuple("Span", "start end")
    assert lk.rust_merge_flagged_spans((Span(0, 2), Span(3, 5)), (0.9, 0.9), "ab cd", 0.5) == ([(0, 5, 0.9)], 2, 0.9)
    assert lk.rust_merge_flagged_spans([(2**63 - 2, 2**63 - 1)], [1.0], "", 0.5) == (
        [(2**63 - 2, 2**63 - 1, 1.0)], 1, 1.0)


@pytest.mark.parametrize("args, exc_type, message, name", [
    (("ab", [0.9], "ab", 0.5), TypeError, "Can't extract `str` to `Vec`", "offsets"),
    (([[0, 1]], [0.9], "ab", 0.5), TypeError, "'list' object is not an instance of 'tuple'", "offsets"),
    (([(0, 1, 2)], [0.9], "ab", 0.5), ValueError, "expected tuple of length 2, but got tuple of length 3", "offsets"),
    (([(0,)], [0.9], "ab", 0.5), ValueError, "expected tuple of length 2, but got tuple of length 1", "offsets"),
    (([(0, 1.0)], [0.9], "ab", 0.5), TypeError, None, "offsets"),
    (([(0, 2**63)], [0.9], "ab", 0.5), OverflowError, None, "offsets"),
    (([(-2**63 - 1, 0)], [0.9], "ab", 0.5), OverflowError, None, "offsets"),
    (([(0, 1)], "ab", "ab", 0.5), TypeError, "Can't extract `str` to `Vec`", "scores"),
    (([(0, 1)], [None], "ab", 0.5), TypeError, None, "scores"),
    (([(0, 1)], [0.9], b"ab", 0.5), TypeError, "'bytes' object is not an instance of 'str'", "response"),
    (([(0, 1)], [0.9], "a\udfff", 0.5), UnicodeEncodeError, None, "response"),
    (([(0, 1)], [0.9], "ab", "x"), TypeError, None, "threshold"),
    # Arguments convert in order: a bad offsets list is reported before bad scores.
    (([(0, 1, 2)], "ab", b"", None), ValueError, "expected tuple of length 2, but got tuple of length 3", "offsets"),
])
def test_merge_bad_arguments(args, exc_type, message, name):
    with raises_while_processing(exc_type, name, message):
        lk.rust_merge_flagged_spans(*args)


# ---- shared --------------------------------------------------------------------------------------

@pytest.mark.parametrize("fn, params", [
    (lk.rust_split_sentences, "(text)"),
    (lk.rust_build_chunks, "(sentences, budget, overlap_ratio)"),
    (lk.rust_extract_reasoning_steps, "(text)"),
    (lk.rust_merge_flagged_spans, "(offsets, scores, response, threshold)"),
])
def test_signatures(fn, params):
    assert fn.__text_signature__ == params
    assert fn.__doc__ is None


@pytest.mark.parametrize("fn", [lk.rust_split_sentences, lk.rust_extract_reasoning_steps])
def test_text_functions_refuse_non_str(fn):
    with pytest.raises(TypeError) as exc:
        fn(None)
    assert str(exc.value) == "'NoneType' object is not an instance of 'str'"
    assert exc.value.__notes__ == ["while processing 'text'"]
    with pytest.raises(UnicodeEncodeError) as exc:
        fn("a.\ud800")
    assert exc.value.__notes__ == ["while processing 'text'"]


GROWTH = textwrap.dedent("""
    which = ARGS[0]
    def call(n):
        if which == "merge":
            words = n // 10
            text = "word " * (words * 2)
            offsets = [(10 * k, 10 * k + 4) for k in range(words)]  # every other word
            return lk.rust_merge_flagged_spans, (offsets, [0.9] * words, text, 0.5)
        if which == "split":
            return lk.rust_split_sentences, ("Dr. Who met Mr. X. He left! " * (n // 28),)
        if which == "steps":
            return lk.rust_extract_reasoning_steps, ("- step\\n" * (n // 7),)
        return lk.rust_build_chunks, (["a sentence of some length."] * (n // 27), 200, 0.5)
""")


@pytest.mark.parametrize("which", ["merge", "split", "steps", "chunks"])
def test_time_grows_linearly(which):
    assert growth_ratio(GROWTH, which) < 40.0
