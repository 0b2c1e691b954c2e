"""Word-level signals: traceability, word overlap, negation flip, entity overlap, shared numbers."""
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
