"""RustBM25: documents added one at a time, ranked against a query under Okapi BM25."""
import collections
import math
import signal
import sys
import unicodedata

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import lumivane_kernel as lk
from helpers import ieee_div, raises_while_processing, ticking_interrupt

RustBM25 = lk.RustBM25


# ---- the model: the ranking as defined, scoring every document in turn ----------------------

def is_word_char(c):
    # Alphabetic or numeric (Nd, Nl, No). For the characters the tests draw, the Alphabetic
    # property is the letter categories plus Nl.
    return c.isascii() and c.isalnum() or not c.isascii() and unicodedata.category(c) in (
        "Lu", "Ll", "Lt", "Lm", "Lo", "Nl", "Nd", "No")


def model_tokenize(text):
    tokens, run = [], []
    for c in text + " ":
        if is_word_char(c):
            run.append(c)
        elif run:
            tokens.append("".join(run).lower())
            run = []
    return tokens


class ScanModel:
    def __init__(self, k1=1.2, b=0.75):
        self.k1, self.b = float(k1), float(b)
        self.docs = []
        self.doc_freq = collections.Counter()
        self.total_length = 0

    def add_document(self, doc_id, text):
        tokens = model_tokenize(text)
        term_freqs = collections.Counter(tokens)
        self.docs.append((doc_id, term_freqs, len(tokens)))
        self.doc_freq.update(term_freqs.keys())
        self.total_length += len(tokens)

    def query(self, query_text, n_results):
        tokens = model_tokenize(query_text)
        n = len(self.docs)
        if not tokens or n == 0:
            return []
        avgdl = float(self.total_length) / float(n)
        k1, b = self.k1, self.b
        hits = []
        for doc_id, term_freqs, length in self.docs:
            score = 0.0
            for t in tokens:
                tf = term_freqs.get(t, 0)
                if tf == 0:
                    continue
                df = self.doc_freq[t]
                idf = math.log(((n - df) + 0.5) / (df + 0.5) + 1.0)
                score = score + ieee_div(((k1 + 1.0) * tf) * idf, (b * length / avgdl + (1.0 - b)) * k1 + tf)
            if score > 0:
                hits.append((doc_id, score))
        hits.sort(key=lambda h: -h[1])  # stable: ties stay in insertion order
        return hits[:n_results]

    def count(self):
        return len(self.docs)

    def clear(self):
        self.__init__(self.k1, self.b)


def same_hits(got, want):
    """Ids, order and score bits."""
    return [(i, s.hex()) for i, s in got] == [(i, s.hex()) for i, s in want]


# ---- faces ----------------------------------------------------------------------------------

def test_signatures_and_docstrings():
    assert RustBM25.__text_signature__ == "(k1=1.2, b=0.75)"
    assert RustBM25.__doc__ == "Rust-accelerated BM25 sparse retrieval engine."
    for name, sig, doc in [
        ("add_document", "($self, doc_id, text)", "Add a document to the BM25 index."),
        ("query", "($self, query_text, n_results)", "Query the index, returning list of (doc_id, score) tuples."),
        ("count", "($self)", "Number of indexed documents."),
        ("clear", "($self)", "Clear all documents."),
    ]:
        method = getattr(RustBM25, name)
        assert method.__text_signature__ == sig
        assert method.__doc__ == doc
    assert [m for m in ("add_document", "query", "count", "clear") if m in vars(RustBM25)] == [
        "add_document", "query", "count", "clear"]


# ---- behaviour ------------------------------------------------------------------------------

def test_new_index_is_empty():
    idx = RustBM25()
    assert idx.count() == 0
    assert idx.query("anything at all", 10) == []


def test_one_document_scores_ln_four_thirds():
    idx = RustBM25()
    assert idx.add_document("d", "a b c") is None
    [(doc_id, score)] = idx.query("a", 5)
    assert type(doc_id) is str and type(score) is float
    assert doc_id == "d"
    assert score == pytest.approx(math.log(4 / 3), abs=1e-12)
    assert score == pytest.approx(0.28768, abs=1e-5)
    assert idx.query("a a", 5) == [("d", 2 * score)]


@pytest.mark.parametrize("query_text, n_results", [
    ("", 5),
    ("...!? ;-)", 5),
    ("   \t\n", 5),
    ("hello", 0),
    ("nowhere", 5),
])
def test_empty_results(query_text, n_results):
    idx = RustBM25()
    idx.add_document("d", "hello world")
    assert idx.query(query_text, n_results) == []


def test_case_and_separators():
    idx = RustBM25()
    idx.add_document("greeting", "Hello WORLD")
    idx.add_document("snake", "foo_bar")
    idx.add_document("greek", "ΟΔΟΣ'S")
    assert [h[0] for h in idx.query("hello", 5)] == ["greeting"]
    assert [h[0] for h in idx.query("BAR", 5)] == ["snake"]
    assert [h[0] for h in idx.query("οδος", 5)] == ["greek"]  # final sigma: the token ends at the apostrophe
    assert idx.query("οδοσ", 5) == []


# Word characters by the Alphabetic property, not by letter category; and characters that
# separate although they sit inside words.
@pytest.mark.parametrize("char, joins", [
    ("\u24b6", True),   # circled A: So, Other_Alphabetic
    ("\u0903", True),   # Devanagari visarga: Mc
    ("\u0345", True),   # combining ypogegrammeni: Mn, Alphabetic
    ("\u05b0", True),   # Hebrew sheva: Mn, Alphabetic
    ("\u02b0", True),   # modifier letter small h: Lm
    ("\u2167", True),   # Roman numeral eight: Nl
    ("\u00bd", True),   # vulgar fraction one half: No
    ("\u0301", False),  # combining acute: Mn, not Alphabetic
    ("\u00ad", False),  # soft hyphen
    ("\u200d", False),  # zero width joiner
    ("\u2019", False),  # right single quotation mark
])
def test_word_characters(char, joins):
    idx = RustBM25()
    idx.add_document("d", f"q{char}q")
    assert bool(idx.query("q", 1)) != joins


# Each token is lower-cased alone: the apostrophe and the cased letter after it are outside
# the token, so a sigma at its end (past case-ignorable word characters) is final.
@pytest.mark.parametrize("token", [
    "\u0391\u03a3\u02ca", "\u0391\u02b0\u03a3", "\u03a3\u0391\u03a3",  # final
    "\u0391\u03a3\u02ca\u0392", "\u02ca\u03a3", "1\u03a3",  # not final
    "\u01c5",  # title case
])
def test_tokens_lower_case_alone(token):
    idx = RustBM25()
    idx.add_document("d", token + "'B")
    assert [h[0] for h in idx.query(token.lower(), 1)] == ["d"]


def test_duplicate_ids_are_separate_documents():
    idx = RustBM25()
    idx.add_document("x", "apple pie")
    idx.add_document("x", "apple tart")
    assert [h[0] for h in idx.query("apple", 5)] == ["x", "x"]
    assert idx.count() == 2


def test_term_in_every_document_still_scores():
    idx = RustBM25()
    for i in range(4):
        idx.add_document(str(i), f"common word{i}")
    hits = idx.query("common", 10)
    assert len(hits) == 4 and all(s > 0 for _, s in hits)


@pytest.mark.parametrize("copies", [2, 20, 21, 100])
def test_equal_scores_in_insertion_order(copies):
    idx = RustBM25()
    for i in range(copies):
        idx.add_document(f"doc{i}", "the same text")
        idx.add_document("other", "unrelated words")
    assert [h[0] for h in idx.query("same text", copies + 5)] == [f"doc{i}" for i in range(copies)]
    assert [h[0] for h in idx.query("same", 3)] == [f"doc{i}" for i in range(min(3, copies))]


def test_clear():
    idx, fresh = RustBM25(), RustBM25()
    idx.add_document("old", "alpha beta beta")
    assert idx.clear() is None
    assert idx.count() == 0
    assert idx.query("alpha", 5) == []
    for target in (idx, fresh):
        target.add_document("new", "alpha gamma")
        target.add_document("new2", "gamma")
    assert same_hits(idx.query("alpha gamma beta", 5), fresh.query("alpha gamma beta", 5))


@pytest.mark.parametrize("text", ["", "   \n\t ", "!!! ... ---", "\u200b\ufeff"])
def test_token_free_documents_count_but_never_match(text):
    idx, model = RustBM25(), ScanModel()
    for target in (idx, model):
        target.add_document("empty", text)
        target.add_document("full", "word word other")
    assert idx.count() == 2
    assert same_hits(idx.query("word other", 5), model.query("word other", 5))  # avgdl divides by 2
    assert [h[0] for h in idx.query("word", 5)] == ["full"]


@pytest.mark.parametrize("k1, b, hits", [
    (-1.0, 0.75, False),
    (float("nan"), 0.75, False),
    (1.2, float("nan"), False),
    (float("inf"), 0.75, False),
    (0.0, 0.75, True),
    (1.2, 0.0, True),
    (1.2, -3.0, True),
    (1e308, 0.75, True),
])
def test_odd_constants_are_used_as_given(k1, b, hits):
    idx, model = RustBM25(k1, b), ScanModel(k1, b)
    for target in (idx, model):
        target.add_document("a", "x y z")
        target.add_document("b", "x x w")
    got = idx.query("x w", 10)
    assert bool(got) == hits
    assert same_hits(got, model.query("x w", 10))


@pytest.mark.parametrize("k1, b", [(1, 0), (True, False), (2**70, 1)])
def test_constants_convert_to_float(k1, b):
    idx, model = RustBM25(b=b, k1=k1), ScanModel(k1, b)
    for target in (idx, model):
        target.add_document("a", "x y z")
        target.add_document("b", "x x w")
    assert same_hits(idx.query("x w", 10), model.query("x w", 10))


def test_float_like_objects():
    class Half:
        def __float__(self):
            return 0.5

    class Two:
        def __index__(self):
            return 2

    idx, model = RustBM25(Two(), Half()), ScanModel(2.0, 0.5)
    for target in (idx, model):
        target.add_document("a", "x y")
    assert same_hits(idx.query("x", 1), model.query("x", 1))


def test_n_results_bounds():
    idx = RustBM25()
    for i in range(5):
        idx.add_document(str(i), "t")
    assert len(idx.query("t", 2**64 - 1)) == 5
    assert len(idx.query("t", True)) == 1
    assert len(idx.query(query_text="t", n_results=3)) == 3


# ---- bad input ------------------------------------------------------------------------------

@pytest.mark.parametrize("make, exc, message, note", [
    (lambda: RustBM25(None), TypeError, "must be real number, not NoneType", "k1"),
    (lambda: RustBM25(1.2, None), TypeError, "must be real number, not NoneType", "b"),
    (lambda: RustBM25("1.2"), TypeError, "must be real number, not str", "k1"),
    (lambda: RustBM25(b=[0.5]), TypeError, "must be real number, not list", "b"),
    (lambda: RustBM25(10**400), OverflowError, "int too large to convert to float", "k1"),
])
def test_bad_constants(make, exc, message, note):
    with raises_while_processing(exc, note, message):
        make()


@pytest.mark.parametrize("call, exc, message, note", [
    (lambda i: i.add_document(1, "x"), TypeError, "'int' object is not an instance of 'str'", "doc_id"),
    (lambda i: i.add_document(None, 5), TypeError, "'NoneType' object is not an instance of 'str'", "doc_id"),
    (lambda i: i.add_document("d", b"x"), TypeError, "'bytes' object is not an instance of 'str'", "text"),
    (lambda i: i.add_document("d", None), TypeError, "'NoneType' object is not an instance of 'str'", "text"),
    (lambda i: i.add_document("d\ud800", "x"), UnicodeEncodeError, None, "doc_id"),
    (lambda i: i.add_document("d", "x\udfff"), UnicodeEncodeError, None, "text"),
    (lambda i: i.query(["x"], 1), TypeError, "'list' object is not an instance of 'str'", "query_text"),
    (lambda i: i.query("x\ud800", 1), UnicodeEncodeError, None, "query_text"),
    (lambda i: i.query(5, "x"), TypeError, "'int' object is not an instance of 'str'", "query_text"),
    (lambda i: i.query("x", -1), OverflowError, "can't convert negative int to unsigned", "n_results"),
    (lambda i: i.query("x", 2**64), OverflowError, "int too big to convert", "n_results"),
    (lambda i: i.query("x", 1.0), TypeError, "'float' object cannot be interpreted as an integer", "n_results"),
    (lambda i: i.query("x", "3"), TypeError, "'str' object cannot be interpreted as an integer", "n_results"),
    (lambda i: i.query("x", None), TypeError, "'NoneType' object cannot be interpreted as an integer",
     "n_results"),
])
def test_bad_arguments_leave_the_index_unchanged(call, exc, message, note):
    idx = RustBM25()
    idx.add_document("d", "x y")
    with raises_while_processing(exc, note, message):
        call(idx)
    assert idx.count() == 1
    assert [h[0] for h in idx.query("x", 5)] == ["d"]


@pytest.mark.parametrize("call, message", [
    (lambda: RustBM25(1.0, 0.5, 3), "RustBM25.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: RustBM25(k=1.0), "RustBM25.__new__() got an unexpected keyword argument 'k'"),
    (lambda: RustBM25(1.0, k1=1.0), "RustBM25.__new__() got multiple values for argument 'k1'"),
    (lambda: RustBM25().add_document("d"), "RustBM25.add_document() missing 1 required positional argument: 'text'"),
    (lambda: RustBM25().add_document(),
     "RustBM25.add_document() missing 2 required positional arguments: 'doc_id' and 'text'"),
    (lambda: RustBM25().query("x"), "RustBM25.query() missing 1 required positional argument: 'n_results'"),
    (lambda: RustBM25().query("x", 1, 2), "RustBM25.query() takes 2 positional arguments but 3 were given"),
    (lambda: RustBM25().count(1), "RustBM25.count() takes 0 positional arguments but 1 was given"),
    (lambda: RustBM25().clear(all=True), "RustBM25.clear() got an unexpected keyword argument 'all'"),
])
def test_argument_count_and_keywords(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_doc_id_is_converted_before_text():
    with pytest.raises(TypeError) as info:
        RustBM25().add_document(1, 2)
    assert info.value.__notes__ == ["while processing 'doc_id'"]


def test_str_subclasses_come_back_as_str():
    class Name(str):
        pass

    idx = RustBM25()
    idx.add_document(Name("d"), Name("word"))
    [(doc_id, _)] = idx.query(Name("word"), 1)
    assert type(doc_id) is str and doc_id == "d"


def test_conversion_may_reenter_the_index():
    # n_results converts after the borrow is taken and before any lock: every method borrows
    # the instance shared, so Python code run by the conversion may use all of them.
    idx = RustBM25()
    idx.add_document("early", "word")

    class Sneaky:
        def __index__(self):
            idx.clear()
            idx.add_document("late", "word")
            assert idx.count() == 1
            assert [h[0] for h in idx.query("word", 5)] == ["late"]
            return 5

    assert [h[0] for h in idx.query("word", Sneaky())] == ["late"]
    assert idx.count() == 1


def test_many_megabyte_texts():
    idx, model = RustBM25(), ScanModel()
    big = "alpha beta gamma delta " * 500_000 + "omega"  # about 11.5 MB, 2M tokens
    for target in (idx, model):
        target.add_document("big", big)
        target.add_document("small", "alpha omega")
        target.add_document("one", "x" * 5_000_000)  # one 5 MB token
    assert idx.count() == 3
    query = "gamma omega " * 300_000 + "x" * 5_000_000
    assert same_hits(idx.query(query, 10), model.query(query, 10))
    assert same_hits(idx.query("alpha", 10), model.query("alpha", 10))


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
def test_interrupt_while_tokenising_adds_nothing():
    idx = RustBM25()
    idx.add_document("before", "word")
    under_way = []

    def handler(signum, frame):
        if not under_way:  # a loaded machine may deliver it before the call: try again later
            signal.setitimer(signal.ITIMER_REAL, 0.002)
            return
        # No store lock is held while the text is read: the handler may use the index.
        idx.add_document("from-handler", "word")
        raise KeyboardInterrupt

    text = "word " * 10_000_000
    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.002)
        with pytest.raises(KeyboardInterrupt):
            under_way.append(True)
            idx.add_document("huge", text)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert idx.count() == 2
    assert [h[0] for h in idx.query("word", 5)] == ["before", "from-handler"]


# Under 1 MB, so the tokeniser never checks: the checks that interrupt these come later.
MANY_TERMS = " ".join(f"t{i}" for i in range(120_000))


def test_interrupted_add_document_adds_nothing():
    idx = RustBM25()
    for i in range(3):
        idx.add_document(f"d{i}", f"t{i} t{i * 7} w")
    before = idx.query("t0 t1 t14 w", 10)
    seen = []  # the index is free to use wherever a handler runs, and still without the document

    with ticking_interrupt(lambda run: seen.append(idx.count())), pytest.raises(KeyboardInterrupt):
        idx.add_document("big", MANY_TERMS)
    assert seen == [3, 3, 3]
    assert idx.count() == 3
    assert same_hits(idx.query("t0 t1 t14 w", 10), before)

    idx.add_document("big", MANY_TERMS)
    assert idx.count() == 4
    assert [h[0] for h in idx.query("t119999", 10)] == ["big"]


def test_long_query_is_interrupted_while_scoring():
    idx, model = RustBM25(), ScanModel()
    for i in range(2000):
        for target in (idx, model):
            target.add_document(str(i), "w v" if i % 2 else "w")
    query = "w " * 400_000  # scores for seconds; the tokeniser never checks

    def on_run(run):
        if run == 1:  # no lock is held: the handler may add, and the query reads again
            for target in (idx, model):
                target.add_document("meanwhile", "v")

    with ticking_interrupt(on_run), pytest.raises(KeyboardInterrupt):
        idx.query(query, 5)
    assert idx.count() == 2001
    assert same_hits(idx.query("v w", 5), model.query("v w", 5))


# ---- against the model on random corpora ----------------------------------------------------

# Letters with and without case, a final-sigma pair, a multi-character lower-case mapping,
# numbers beyond Nd; separators including a non-alphabetic combining mark.
WORD_CHARS = list("abcABC019") + ["é", "É", "Σ", "σ", "ς", "Ο", "İ", "ß", "ẞ", "½", "Ⅻ", "٣", "中"]
SEPARATORS = [" ", " ", "'", "_", ".", ",", "\u0301", "\u00a0", "-", "\n"]

words = st.text(st.sampled_from(WORD_CHARS), min_size=1, max_size=4)


@st.composite
def texts(draw, vocabulary, max_words):
    parts = []
    for w in draw(st.lists(st.sampled_from(vocabulary), max_size=max_words)):
        parts.append(w)
        parts.append(draw(st.sampled_from(SEPARATORS)))
    return "".join(parts)


@st.composite
def corpora(draw):
    # Sizes drawn evenly, so that large vocabularies and corpora are as common as small ones.
    size = draw(st.integers(1, 30))
    vocabulary = draw(st.lists(words, min_size=size, max_size=size, unique_by=str.lower))
    n_docs = draw(st.integers(0, 40))
    docs = draw(st.lists(st.tuples(st.sampled_from(["a", "b", "c", "d", "e"]), texts(vocabulary, 12)),
                         min_size=n_docs, max_size=n_docs))
    queries = draw(st.lists(texts(vocabulary + ["unknown"], 40), min_size=1, max_size=6))
    # The whole vocabulary at once: often more than 16 distinct terms.
    queries.append(" ".join(draw(st.permutations(vocabulary))))
    return docs, queries


@settings(max_examples=300, deadline=None)
@given(corpus=corpora(),
       k1=st.sampled_from([1.2, 0.0, 2.5, -0.7, 1e-9]),
       b=st.sampled_from([0.75, 0.0, 1.0, 0.3, 2.0]),
       n_results=st.sampled_from([0, 1, 3, 10, 2**64 - 1]))
def test_matches_the_scan(corpus, k1, b, n_results):
    docs, queries = corpus
    idx, model = RustBM25(k1, b), ScanModel(k1, b)
    for doc_id, text in docs:
        idx.add_document(doc_id, text)
        model.add_document(doc_id, text)
    assert idx.count() == model.count()
    for q in queries:
        assert same_hits(idx.query(q, n_results), model.query(q, n_results)), q
