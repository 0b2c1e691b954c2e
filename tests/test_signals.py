"""Word-level signals: traceability, word overlap, negation flip, entity overlap, shared numbers."""
import collections
import re

import pytest
from hypothesis import given, settings, strategies as st

import lumivane_kernel as lk

STOP = {"the", "a", "an", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do", "does",
        "did", "will", "would", "could", "should", "may", "might", "shall", "can", "to", "of", "in", "for", "on",
        "with", "at", "by", "from", "as", "into", "through", "during", "before", "after", "above", "below",
        "between", "and", "but", "or", "if", "then", "than", "that", "this", "these", "those", "it", "its"}
NEG = {"not", "no", "never", "neither", "nor", "cannot", "can't", "isn't", "aren't", "wasn't", "weren't", "won't",
       "wouldn't", "shouldn't", "couldn't", "doesn't", "didn't", "hasn't", "haven't", "hadn't", "without", "none",
       "nobody"}
WS = re.compile("[\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")


# ---- a small model of the same algorithms ------------------------------------------------------

def words(text):
    return [w.lower() for w in WS.split(text) if w]


def model_traceability(claim, source):
    c = {w for w in words(claim) if w not in STOP and w not in NEG}
    if not c:
        return 1.0
    s = {w for w in words(source) if w not in STOP and w not in NEG}
    return len(c & s) / len(c)


def model_word_overlap(a, b):
    wa, wb = set(words(a)), set(words(b))
    if not wa or not wb:
        return 0.0
    return len(wa & wb) / len(wa | wb)


def model_negation_flip(claim, source):
    a, b = set(words(claim)), set(words(source))
    if bool(a & NEG) == bool(b & NEG):
        return False
    return len((a - NEG) & (b - NEG)) >= 3


def is_entity_word(w):
    return len(w) >= 2 and w[0].isupper() and w[1].islower()


def entities(text):
    out, cur = set(), []
    for w in (w for w in WS.split(text) if w):
        if is_entity_word(w):
            cur.append(w)
        elif cur:
            out.add(" ".join(cur))
            cur = []
    if cur:
        out.add(" ".join(cur))
    return out


def model_entity_overlap(a, b):
    ea, eb = entities(a), entities(b)
    if not ea and not eb:
        return 1.0
    if not ea or not eb:
        return 0.0
    return len(ea & eb) / len(ea | eb)


def numbers(text):
    return {m.rstrip(".,") for m in re.findall(r"[0-9][0-9.,]*", text)} - {""}


def model_numerical_consistency(a, b):
    na, nb = numbers(a), numbers(b)
    if not na or not nb:
        return None
    return bool(na & nb)


# ---- the documented cases ----------------------------------------------------------------------

@pytest.mark.parametrize("fn, a, b, expected", [
    ("rust_traceability", "", "anything", 1.0),
    ("rust_traceability", "the is of", "x", 1.0),
    ("rust_traceability", "Cats are not dogs", "", 0.0),
    ("rust_traceability", "not cats", "cats", 1.0),
    ("rust_traceability", "Paris is big", "paris is big.", 0.5),
    ("rust_traceability", "water water water", "water", 1.0),
    ("rust_word_overlap", "", "x", 0.0),
    ("rust_word_overlap", "A a", "a", 1.0),
    ("rust_word_overlap", "The cat", "the dog", 0.3333333333333333),
    ("rust_word_overlap", "Hello, world", "hello world", 0.3333333333333333),
    ("rust_negation_flip", "The cat is not on the mat", "The cat is on the mat", True),
    ("rust_negation_flip", "I do not like it", "I like it", True),
    ("rust_negation_flip", "The cat is not here", "The cat is never here", False),
    ("rust_negation_flip", "I don't like green eggs", "I like green eggs", False),
    ("rust_negation_flip", "It is not, in fact, red", "It is in fact red", False),
    ("rust_negation_flip", "not a b", "a b", False),  # two shared words are not enough
    ("rust_entity_overlap", "", "", 1.0),
    ("rust_entity_overlap", "Paris", "", 0.0),
    ("rust_entity_overlap", "New York City is big", "New York is big", 0.0),
    ("rust_entity_overlap", "We met Alice and Bob", "Bob and Alice met", 0.6666666666666666),
    ("rust_entity_overlap", "USA and NASA", "usa", 1.0),
    ("rust_entity_overlap", "(Paris)", "Paris", 0.0),
    ("rust_numerical_consistency", "no numbers", "5", None),
    ("rust_numerical_consistency", "3.5%", "it is 3.5", True),
    ("rust_numerical_consistency", "1,000", "1000", False),
    ("rust_numerical_consistency", "version 1.2.", "1.2", True),
    ("rust_numerical_consistency", "-5 degrees", "5", True),
    ("rust_numerical_consistency", "It rose 3.5% to 1,000. Then -5, version 1.2.3.", "1.2.3 and .5", True),
    ("rust_numerical_consistency", "3", "3.0", False),
])
def test_documented_cases(fn, a, b, expected):
    result = getattr(lk, fn)(a, b)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("a, b, expected", [
    ("x\u00a0y\u3000z", "x y z", 1.0),      # no-break space and ideographic space split words
    ("x\u200by", "x y", 0.0),               # zero-width space does not
    ("x\u180ey", "x y", 0.0),               # nor the Mongolian vowel separator
    ("\u0130", "i\u0307", 1.0),             # dotted capital I lowers to two code points
    ("ΟΔΟΣ", "οδος", 1.0),                  # final sigma judged on the word itself
    ("e\u0301te", "E\u0301TE", 1.0),        # combining marks stay inside words
])
def test_unicode_words(a, b, expected):
    assert lk.rust_word_overlap(a, b) == expected


def test_entity_words_use_unicode_case_properties():
    assert lk.rust_entity_overlap("Ωmega", "Ωmega") == 1.0
    assert lk.rust_entity_overlap("Élan Vital", "Élan Vital") == 1.0
    assert lk.rust_entity_overlap("Élan Vital", "Élan") == 0.0
    assert lk.rust_entity_overlap("ΟΔΟΣ", "x") == 1.0  # all capitals: no entity on either side


def test_superscript_and_non_ascii_digits_are_not_numbers():
    assert lk.rust_numerical_consistency("x\u00b2", "2") is None
    assert lk.rust_numerical_consistency("\u0663", "3") is None


# ---- against the model -------------------------------------------------------------------------

ALPHABET = st.sampled_from(list("aAbBcCnoTthe .,-5301'") + list("αΑβΒσΣςΟοδΔ") + ["\u00a0", "\n", "not ", "The "])
TEXTS = st.lists(ALPHABET, max_size=40).map("".join)


@settings(max_examples=300, deadline=None)
@given(TEXTS, TEXTS)
def test_against_the_model(a, b):
    assert lk.rust_traceability(a, b) == model_traceability(a, b)
    assert lk.rust_word_overlap(a, b) == model_word_overlap(a, b)
    assert lk.rust_negation_flip(a, b) == model_negation_flip(a, b)
    assert lk.rust_entity_overlap(a, b) == model_entity_overlap(a, b)
    assert lk.rust_numerical_consistency(a, b) == model_numerical_consistency(a, b)


# Texts long enough to cross the 64-byte blocks the scanners work in, with characters of every
# UTF-8 width (White_Space or not, cased or not, combining marks) landing on the block edges.
LONG_ALPHABET = st.sampled_from(list("aAbBnoTthe .,-5301'") + list("αΑβΒσΣςΟοδΔ") +
                                ["\u00a0", "\n", "\u3000", "\u0085", "\u2028", "\u200b", "\u180e", "\u0130",
                                 "e\u0301", "\U0001F600", "\u00b2", "not ", "The ", "New York ", "never "])
LONG_TEXTS = st.lists(LONG_ALPHABET, min_size=40, max_size=160).map("".join)
# Python's `re` leaves combining marks out of \w and puts superscript digits in: the lite models
# agree with the module only on texts without them.
RE_DISAGREES = ("\u0301", "\u0307", "\u00b2", "\u0130")


def lite_comparable(*texts):
    return not any(c in t for t in texts for c in RE_DISAGREES)


@settings(max_examples=150, deadline=None)
@given(LONG_TEXTS, LONG_TEXTS)
def test_long_texts_against_the_model(a, b):
    assert lk.rust_traceability(a, b) == model_traceability(a, b)
    assert lk.rust_word_overlap(a, b) == model_word_overlap(a, b)
    assert lk.rust_negation_flip(a, b) == model_negation_flip(a, b)
    assert lk.rust_entity_overlap(a, b) == model_entity_overlap(a, b)
    assert lk.rust_numerical_consistency(a, b) == model_numerical_consistency(a, b)
    if lite_comparable(a, b):
        assert lk.rust_lite_score(a, b) == model_lite_score(a, b)
        assert lk.rust_heuristic_factual_divergence(a, b) == model_factual(a, b)
        assert lk.rust_heuristic_logical_divergence(a, b) == model_logical(a, b)


@pytest.mark.parametrize("odd", ["\u3000", "\u0085", "\u00a0", "\u0130", "\u03a3", "\u00e9", "e\u0301",
                                 "\U0001F600", "\u180e", "\u0663", "\u00b2", "_"])
def test_characters_on_block_edges(odd):
    # The same character at every offset around the first block edge, inside and between words.
    for at in range(56, 72):
        for a in ("x" * at + odd + "Y tail", "ab " * (at // 3) + "Q" * (at % 3) + odd + " Word Σ"):
            b = "Y tail x Word " + odd
            assert lk.rust_word_overlap(a, b) == model_word_overlap(a, b), (at, a)
            assert lk.rust_traceability(a, b) == model_traceability(a, b), (at, a)
            assert lk.rust_entity_overlap(a, b) == model_entity_overlap(a, b), (at, a)
            if lite_comparable(a):
                assert lk.rust_lite_score(a, b) == model_lite_score(a, b), (at, a)
                assert lk.rust_heuristic_factual_divergence(a, b) == model_factual(a, b), (at, a)
                assert lk.rust_heuristic_logical_divergence(a, b) == model_logical(a, b), (at, a)


@pytest.mark.parametrize("mark", ["\u0301", "\u0307"])
def test_lite_marks_stay_inside_words_on_block_edges(mark):
    # Python's `re` splits words at combining marks, the module does not: with the mark replaced
    # by a letter, every word keeps its place, and the model agrees again.
    def letter(t):
        return t.replace(mark, "q")

    for at in range(56, 72):
        a = "ab " * (at // 3) + "e" * (at % 3) + mark + "te Mark"
        b = "te e" + mark + "te ab Zed"
        assert lk.rust_heuristic_logical_divergence(a, b) == model_logical(letter(a), letter(b)), at
        assert lk.rust_heuristic_factual_divergence(a, b) == model_factual(letter(a), letter(b)), at


@pytest.mark.parametrize("a", ["Big  Apple Pie", "Big\nApple Pie", "Big\u3000Apple\tPie", " Big Apple Pie "])
def test_entity_words_are_joined_by_one_space(a):
    # However the words were separated, the entity is written with single spaces.
    assert lk.rust_entity_overlap(a, "x Big Apple Pie") == 1.0
    assert lk.rust_entity_overlap(a, "Big Apple") == 0.0


def test_entity_word_on_every_ascii_pair():
    # In ASCII, Uppercase is exactly A-Z and Lowercase exactly a-z.
    for i in range(128):
        for j in range(128):
            w = chr(i) + chr(j) + "x"
            if WS.search(w):
                continue
            assert lk.rust_entity_overlap(w, "") == model_entity_overlap(w, ""), w


# ---- bad input ---------------------------------------------------------------------------------

@pytest.mark.parametrize("fn, names", [
    ("rust_traceability", ("claim", "source")),
    ("rust_negation_flip", ("claim", "source")),
    ("rust_word_overlap", ("text_a", "text_b")),
    ("rust_entity_overlap", ("text_a", "text_b")),
    ("rust_numerical_consistency", ("text_a", "text_b")),
])
def test_argument_rules(fn, names):
    f = getattr(lk, fn)
    assert f.__text_signature__ == f"({names[0]}, {names[1]})"
    assert f.__module__ == "lumivane_kernel"
    assert f(**{names[0]: "a", names[1]: "a"}) == f("a", "a")
    with pytest.raises(TypeError) as exc:
        f("a", 3)
    assert str(exc.value) == "'int' object is not an instance of 'str'"
    assert exc.value.__notes__ == [f"while processing '{names[1]}'"]
    with pytest.raises(UnicodeEncodeError) as exc:
        f("\udc80", "a")
    assert exc.value.__notes__ == [f"while processing '{names[0]}'"]
    with pytest.raises(TypeError) as exc:
        f("a")
    assert str(exc.value) == f"{fn}() missing 1 required positional argument: '{names[1]}'"
    with pytest.raises(TypeError) as exc:
        f()
    assert str(exc.value) == f"{fn}() missing 2 required positional arguments: '{names[0]}' and '{names[1]}'"
    with pytest.raises(TypeError) as exc:
        f("a", "b", "c")
    assert str(exc.value) == f"{fn}() takes 2 positional arguments but 3 were given"


# ---- lite divergence heuristics ----------------------------------------------------------------

LITE_NEG = {"not", "no", "never", "neither", "nobody", "nothing", "nowhere", "nor", "cannot", "can't", "don't",
            "doesn't", "didn't", "won't", "wouldn't", "shouldn't", "isn't", "aren't", "wasn't", "weren't", "hasn't",
            "haven't", "hadn't"}
LITE_STOP = set("""a about above after again against all am an and any are aren't as at be because been before being
below between both but by can can't cannot could couldn't did didn't do does doesn't doing don't down during each few
for from further had hadn't has hasn't have haven't having he he'd he'll he's her here here's hers herself him himself
his how how's i i'd i'll i'm i've if in into is isn't it it's its itself let's me more most mustn't my myself no nor
not of off on once only or other ought our ours ourselves out over own same shan't she she'd she'll she's should
shouldn't so some such than that that's the their theirs them themselves then there there's these they they'd they'll
they're they've this those through to too under until up very was wasn't we we'd we'll we're we've were weren't what
what's when when's where where's which while who who's whom why why's with won't would wouldn't you you'd you'll
you're you've your yours yourself yourselves""".split())
assert len(LITE_STOP) == 175 and len(LITE_NEG) == 23


def lite_words(text):
    return set(re.findall(r"\b\w+\b", text.lower()))


def lite_entities(text):
    return set(re.findall(r"\b[A-Z][a-z]+(?:\s+[A-Z][a-z]+)*\b", text))


def jaccard(a, b):
    return len(a & b) / len(a | b)


def model_lite_score(premise, hypothesis):
    if not premise or not hypothesis:
        return 0.5
    p, h = lite_words(premise), lite_words(hypothesis)
    if not p or not h:
        return 0.5
    lp, lh = len(premise.encode()), len(hypothesis.encode())
    r = min(lp, lh) / max(lp, lh)
    ep, eh = lite_entities(premise), lite_entities(hypothesis)
    te = 0.2 * jaccard(ep, eh) if ep and eh else (0.2 * 0.5 if not ep and not eh else 0.0)
    tn = 0.2 if bool(p & LITE_NEG) == bool(h & LITE_NEG) else 0.2 * 0.7
    sim = ((jaccard(p, h) * 0.4 + r * 0.2) + te) + tn
    return min(max(1.0 - sim, 0.0), 1.0)


def model_factual(context, output):
    cw, ow = lite_words(context), lite_words(output)
    c, o = cw - LITE_STOP, ow - LITE_STOP
    if not c or not o:
        return 0.5
    i = len(c & o)
    d = 1.0 - max(i / len(c), i / len(o))
    if bool(cw & LITE_NEG) != bool(ow & LITE_NEG):
        d = d + 0.25
    if lite_entities(output) - lite_entities(context):
        d = d + 0.15
    return min(max(d, 0.0), 1.0)


def model_logical(output, prompt):
    o = output.lower()
    if "consistent with reality" in o:
        return 0.1
    if "opposite is true" in o:
        return 0.9
    if not prompt or "depends on your perspective" in o:
        return 0.5
    a, b = lite_words(prompt), lite_words(output)
    if not a or not b:
        return 0.5
    return min(max(1.0 - jaccard(a, b), 0.0), 1.0)


@pytest.mark.parametrize("fn, a, b, expected", [
    ("rust_lite_score", "", "x", 0.5),
    ("rust_lite_score", "...", "x", 0.5),
    ("rust_lite_score", "The cat sat", "The cat sat", 0.0),
    ("rust_lite_score", "the cat sat", "the cat sat", 0.09999999999999987),
    ("rust_lite_score", "Paris is nice", "Paris is nice", 0.0),
    ("rust_lite_score", "no", "no", 0.09999999999999987),
    ("rust_lite_score", "I do not like it", "I like it", 0.4075),
    ("rust_lite_score", "I don't like it", "I like it", 0.3400000000000001),
    ("rust_lite_score", "Nobody came", "Everybody came", 0.5695238095238095),
    ("rust_lite_score", "café", "cafe", 0.54),
    ("rust_heuristic_factual_divergence", "", "x", 0.5),
    ("rust_heuristic_factual_divergence", "the of and", "cats", 0.5),
    ("rust_heuristic_factual_divergence", "Cats chase mice", "Cats chase mice", 0.0),
    ("rust_heuristic_factual_divergence", "Cats chase mice", "cats never chase mice", 0.25),
    ("rust_heuristic_factual_divergence", "cats chase mice", "Cats chase mice", 0.15),
    ("rust_heuristic_factual_divergence", "Cats chase mice", "Dogs chase mice in Paris", 0.4833333333333334),
    ("rust_heuristic_factual_divergence", "I don't like cats", "I like cats", 0.0),
    ("rust_heuristic_logical_divergence", "This is consistent with reality; the opposite is true", "x", 0.1),
    ("rust_heuristic_logical_divergence", "The OPPOSITE is true", "x", 0.9),
    ("rust_heuristic_logical_divergence", "inconsistent with reality", "x", 0.1),
    ("rust_heuristic_logical_divergence", "anything", "", 0.5),
    ("rust_heuristic_logical_divergence", "...", "what is it", 0.5),
    ("rust_heuristic_logical_divergence", "cats eat fish", "do cats eat fish", 0.25),
    ("rust_heuristic_logical_divergence", "the cat sat", "a dog ran", 1.0),
])
def test_lite_documented_cases(fn, a, b, expected):
    assert getattr(lk, fn)(a, b) == expected


@pytest.mark.parametrize("a, b, divergence", [
    # The whole text is lower-cased at once: the sigma before an apostrophe is not final.
    ("ΟΔΟΣ'S", "οδοσ s", 0.0),
    ("ΟΔΟΣ'S", "οδος s", 1 - 1 / 3),
    ("\u0130", "i\u0307", 0.0),         # two code points, one word: i + combining dot
    ("e\u0301te", "ete", 1.0),           # the combining mark stays inside the word
    ("x\u00b2", "x", 0.0),               # a superscript digit is no word character
    ("stop_me", "stop me", 1.0),         # the underscore joins
    ("3.14", "3 14", 0.0),               # the period separates
])
def test_lite_word_pattern_on_unicode(a, b, divergence):
    # With no phrase in it, the logical divergence is 1 - Jaccard of the two lite word sets.
    assert lk.rust_heuristic_logical_divergence(a, b) == divergence


def test_lite_entities_are_joined_by_white_space_only():
    assert lk.rust_heuristic_factual_divergence("New\u00a0York visit", "New\u00a0York visit") == 0.0
    assert lk.rust_heuristic_factual_divergence("New York visit", "New\u00a0York visit") == 0.15
    # U+180E is not White_Space: the context names 'New' and 'York', not 'New York'.
    assert lk.rust_heuristic_factual_divergence("New\u180eYork visit", "New York visit") == 0.15


def test_lite_score_batch():
    pairs = [("I do not like it", "I like it"), ("", "x"), ("café", "cafe")]
    assert lk.rust_lite_score_batch(pairs) == [0.4075, 0.5, 0.54]
    Pair = collections.namedtuple("Pair", "premise hypothesis")
    assert lk.rust_lite_score_batch((Pair("no", "no"),)) == [0.09999999999999987]
    assert lk.rust_lite_score_batch([]) == []


@pytest.mark.parametrize("pairs, exc_type, message", [
    ("ab", TypeError, "Can't extract `str` to `Vec`"),
    ([("a", "b", "c")], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([("a", "b"), ["a", "b"]], TypeError, "'list' object is not an instance of 'tuple'"),
    ([("a", 1)], TypeError, "'int' object is not an instance of 'str'"),
    ([("a", "\ud800")], UnicodeEncodeError, None),
    (5, TypeError, "'int' object is not an instance of 'Sequence'"),
])
def test_lite_score_batch_bad_input(pairs, exc_type, message):
    with pytest.raises(exc_type) as exc:
        lk.rust_lite_score_batch(pairs)
    if message:
        assert str(exc.value) == message
    assert exc.value.__notes__ == ["while processing 'pairs'"]


@pytest.mark.parametrize("fn, names", [
    ("rust_lite_score", ("premise", "hypothesis")),
    ("rust_heuristic_factual_divergence", ("context", "text_output")),
    ("rust_heuristic_logical_divergence", ("text_output", "prompt")),
])
def test_lite_signatures(fn, names):
    f = getattr(lk, fn)
    assert f.__text_signature__ == f"({names[0]}, {names[1]})" and f.__doc__ is None
    assert f(**{names[0]: "a b", names[1]: "b"}) == f("a b", "b")
    with pytest.raises(TypeError) as exc:
        f("a", None)
    assert exc.value.__notes__ == [f"while processing '{names[1]}'"]


LITE_ALPHABET = st.sampled_from(list("aAbBcCnoTthe .,'-5_") + list("αΑβΒσΣςΟοδΔ") +
                                ["\u00a0", "\n", "not ", "The ", "New ", "York ", "don't "])
LITE_TEXTS = st.lists(LITE_ALPHABET, max_size=40).map("".join)


@settings(max_examples=300, deadline=None)
@given(LITE_TEXTS, LITE_TEXTS)
def test_lite_against_the_model(a, b):
    assert lk.rust_lite_score(a, b) == model_lite_score(a, b)
    assert lk.rust_heuristic_factual_divergence(a, b) == model_factual(a, b)
    assert lk.rust_heuristic_logical_divergence(a, b) == model_logical(a, b)
    assert lk.rust_lite_score_batch([(a, b), (b, a)]) == [model_lite_score(a, b), model_lite_score(b, a)]
