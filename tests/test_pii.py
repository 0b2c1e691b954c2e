"""PiiScanner: caller-supplied patterns, matches as (category, start, end) with byte offsets."""
import collections
import collections.abc
import textwrap

import pytest

import lumivane_kernel as lk
from helpers import Seq, growth_ratio

PiiScanner = lk.PiiScanner
EMAIL = r"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}"
PHONE = r"\b\d{3}[-. ]?\d{3}[-. ]?\d{4}\b"


def test_signatures_and_docstrings():
    assert PiiScanner.__text_signature__ == "(patterns)"
    assert "``lumivane_core::PiiScanner``" in PiiScanner.__doc__
    assert "``ModerationMatch``" in PiiScanner.__doc__
    assert PiiScanner.scan.__text_signature__ == "($self, text)"
    assert PiiScanner.scan.__doc__ == (
        "Scan ``text`` and return a list of ``(category, start, end)``\n"
        "tuples. Byte offsets; empty list on empty input.")


@pytest.mark.parametrize("pairs, text, want", [
    ([], "anything 42", []),
    ([("a", "a*")], "", []),
    ([("a", "a*")], "b", [("a", 0, 0), ("a", 1, 1)]),
    ([("a", "a*")], "é", [("a", 0, 0), ("a", 2, 2)]),
    ([("num", "[0-9]+")], "é 42", [("num", 3, 5)]),
    ([("two", "[0-9]{2}")], "12345", [("two", 0, 2), ("two", 2, 4)]),
    ([("x", "[0-9]+"), ("y", "[0-9]+")], "1 22", [("x", 0, 1), ("x", 2, 4), ("y", 0, 1), ("y", 2, 4)]),
    ([("d", "[0-9]+"), ("d", "[a-z]+")], "ab 1", [("d", 3, 4), ("d", 0, 2)]),
    ([("email", EMAIL), ("phone", PHONE)], "mail bob@example.org or 555-123-4567, ann@x.io",
     [("email", 5, 20), ("email", 38, 46), ("phone", 24, 36)]),
    ([("ci", "(?i)straße")], "STRASSE Straße", [("ci", 8, 15)]),
])
def test_scan(pairs, text, want):
    s = PiiScanner(pairs)
    assert s.scan(text) == want
    assert s.scan(text=text) == want
    assert len(s) == len(pairs)


def test_len_counts_pairs_with_duplicates():
    assert len(PiiScanner([("c", "a"), ("c", "a"), ("c", "b")])) == 3


def test_offsets_slice_the_encoded_text():
    text = "Zürich: café@bar.ch ✉ ünïcödé@例え.jp"
    s = PiiScanner([("email", r"[\w.]+@[\w.]+")])
    data = text.encode()
    assert [data[a:b].decode() for _, a, b in s.scan(text)] == ["café@bar.ch", "ünïcödé@例え.jp"]


def test_result_types():
    [(category, start, end)] = PiiScanner([("c", "b")]).scan("ab")
    assert type(category) is str and type(start) is int and type(end) is int


@pytest.mark.parametrize("patterns", [
    [("a", "1")],
    (("a", "1"),),
    Seq([("a", "1")]),
    [collections.namedtuple("Pair", "category pattern")("a", "1")],
])
def test_any_sequence_of_tuples(patterns):
    assert PiiScanner(patterns).scan("x1") == [("a", 1, 2)]


@pytest.mark.parametrize("patterns, exc, message", [
    (5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("ab", TypeError, "Can't extract `str` to `Vec`"),
    ((p for p in [("a", "b")]), TypeError, "'generator' object is not an instance of 'Sequence'"),
    ({("a", "b")}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ([["a", "b"]], TypeError, "'list' object is not an instance of 'tuple'"),
    ([("a",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ([("a", "b", "c")], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([("a", 1)], TypeError, "'int' object is not an instance of 'str'"),
    ([(b"a", "b")], TypeError, "'bytes' object is not an instance of 'str'"),
])
def test_bad_patterns_argument(patterns, exc, message):
    with pytest.raises(exc) as info:
        PiiScanner(patterns)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'patterns'"]


@pytest.mark.parametrize("call, message", [
    (lambda: PiiScanner(), "PiiScanner.__new__() missing 1 required positional argument: 'patterns'"),
    (lambda: PiiScanner([], []), "PiiScanner.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: PiiScanner(pattern=[]), "PiiScanner.__new__() got an unexpected keyword argument 'pattern'"),
    (lambda: PiiScanner([]).scan(), "PiiScanner.scan() missing 1 required positional argument: 'text'"),
    (lambda: PiiScanner([]).scan(b"x"), "'bytes' object is not an instance of 'str'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("make", [
    lambda: PiiScanner([("a\ud800", "x")]),
    lambda: PiiScanner([("a", "x\udfff")]),
    lambda: PiiScanner([]).scan("a\ud800"),
])
def test_lone_surrogates(make):
    with pytest.raises(UnicodeEncodeError) as info:
        make()
    assert len(info.value.__notes__) == 1


def one_line(pattern, marker, message):
    return f"regex parse error:\n    {pattern}\n    {marker}\nerror: {message}"


# One pattern per kind of error the dialect reports, with the report as the caller sees it.
@pytest.mark.parametrize("pattern, report", [
    ("(", one_line("(", "^", "unclosed group")),
    ("a)", one_line("a)", " ^", "unopened group")),
    ("[a", one_line("[a", "^", "unclosed character class")),
    ("[z-a]", one_line("[z-a]", " ^^^", "invalid character class range, the start must be <= the end")),
    ("[a-\\d]", one_line("[a-\\d]", "   ^^", "invalid range boundary, must be a literal")),
    ("[\\b]", one_line("[\\b]", " ^^", "invalid escape sequence found in character class")),
    ("\\k", one_line("\\k", "^^", "unrecognized escape sequence")),
    ("\\", one_line("\\", "^", "incomplete escape sequence, reached end of pattern prematurely")),
    ("\\xZZ", one_line("\\xZZ", "  ^", "invalid hexadecimal digit")),
    ("\\x{}", one_line("\\x{}", "  ^^", "hexadecimal literal empty")),
    ("\\x{D800}", one_line("\\x{D800}", "   ^^^^", "hexadecimal literal is not a Unicode scalar value")),
    ("a{4294967296}", one_line("a{4294967296}", "  ^^^^^^^^^^", "decimal literal invalid")),
    ("*a", one_line("*a", "^", "repetition operator missing expression")),
    ("a{1", one_line("a{1", " ^^", "unclosed counted repetition")),
    ("a{x}", one_line("a{x}", "  ^", "repetition quantifier expects a valid decimal")),
    ("a{2,1}", one_line("a{2,1}", " ^^^^^", "invalid repetition count range, the start must be <= the end")),
    ("(?z)", one_line("(?z)", "  ^", "unrecognized flag")),
    ("(?i-i)", one_line("(?i-i)", "  ^ ^", "duplicate flag")),
    ("(?--i)", one_line("(?--i)", "  ^^", "flag negation operator repeated")),
    ("(?i-)", one_line("(?i-)", "   ^", "dangling flag negation operator")),
    ("(?i", one_line("(?i", "   ^", "expected flag but got end of regex")),
    ("(?P<>a)", one_line("(?P<>a)", "    ^", "empty capture group name")),
    ("(?P<a-b>c)", one_line("(?P<a-b>c)", "     ^", "invalid capture group character")),
    ("(?P<a", one_line("(?P<a", "     ^", "unclosed capture group name")),
    ("(?P<a>x)(?<a>y)", one_line("(?P<a>x)(?<a>y)", "    ^      ^", "duplicate capture group name")),
    ("\\p\\", one_line("\\p\\", "  ^", "invalid Unicode character class")),
    ("\\b{start", one_line("\\b{start", "  ^^^^^^",
                           "special word boundary assertion is either unclosed or contains an invalid character")),
    ("\\b{foo}", one_line("\\b{foo}", "   ^^^", "unrecognized special word boundary assertion, valid choices are: "
                                                "start, end, start-half or end-half")),
    ("\\b{", one_line("\\b{", "^^^", "found either the beginning of a special word boundary or a bounded "
                                     "repetition on a \\b with an opening brace, but no closing brace")),
    ("(?=a)", one_line("(?=a)", "^^^", "look-around, including look-ahead and look-behind, is not supported")),
    ("(?<!a)", one_line("(?<!a)", "^^^^", "look-around, including look-ahead and look-behind, is not supported")),
    ("(a)\\1", one_line("(a)\\1", "   ^^", "backreferences are not supported")),
    ("\\p{Foo}", one_line("\\p{Foo}", "^^^^^^^", "Unicode property not found")),
    ("\\p{sc=Foo}", one_line("\\p{sc=Foo}", "^^^^^^^^^^", "Unicode property value not found")),
    ("(?-u)[é]", one_line("(?-u)[é]", "      ^", "Unicode not allowed here")),
    ("(?-u)\\W", one_line("(?-u)\\W", "     ^^", "pattern can match invalid UTF-8")),
    ("é(", one_line("é(", " ^", "unclosed group")),
    ("a\n(", "regex parse error:\n" + "~" * 79 + "\n1: a\n2: (\n   ^\n" + "~" * 79 + "\nerror: unclosed group"),
    ("(" * 251 + ")" * 251, None),
    ("\\w{300}", "Compiled regex exceeds size limit of 10485760 bytes."),
])
def test_pattern_errors_carry_the_engines_report(pattern, report):
    with pytest.raises(ValueError) as info:
        PiiScanner([("ok", "a"), ("bad", pattern)])
    if report is None:
        assert str(info.value).startswith("regex parse error:")
        assert str(info.value).endswith("error: exceed the maximum number of nested parentheses/brackets (250)")
    else:
        assert str(info.value) == report
    assert not getattr(info.value, "__notes__", None)


def test_set_order_of_checks():
    # Every pattern parses before any translates; the size counts all patterns together.
    with pytest.raises(ValueError) as info:
        PiiScanner([("a", "\\p{Foo}"), ("b", "(")])
    assert str(info.value) == one_line("(", "^", "unclosed group")
    PiiScanner([("a", "\\w{150}")])
    with pytest.raises(ValueError) as info:
        PiiScanner([("a", "\\w{150}"), ("b", "\\w{150}")])
    assert str(info.value) == "Compiled regex exceeds size limit of 10485760 bytes."
    assert len(PiiScanner([("(", "\\(")] * 3)) == 3
    assert PiiScanner([("x", "(" * 250 + ")" * 250)]).scan("a") == [("x", 0, 0), ("x", 1, 1)]


def test_large_text():
    unit = "lorem ipsum dolor sit amet, consectetur adipiscing elit "
    text = unit * (24_000_000 // len(unit)) + "reach me at jo@example.com or 555-123-4567."
    s = PiiScanner([("email", EMAIL), ("phone", PHONE), ("ssn", r"\b\d{3}-\d{2}-\d{4}\b"),
                    ("ipv4", r"\b(?:\d{1,3}\.){3}\d{1,3}\b")])
    base = len(text.encode()) - len("jo@example.com or 555-123-4567.")
    assert s.scan(text) == [("email", base, base + 14), ("phone", base + 18, base + 30)]


# Shapes that are catastrophic for backtracking engines, on texts that never match: the time
# must grow with the text, not with its square. Measured in a child process, best of three,
# with a generous bound (linear is 8x).
GROWTH = textwrap.dedent("""
    s = lk.PiiScanner([("p", ARGS[0])])
    def call(n):
        return s.scan, (ARGS[1] * (n // len(ARGS[1])) + ARGS[2],)
""")


@pytest.mark.parametrize("pattern, unit, suffix", [
    (r"(x+x+)+y", "x", ""),
    (r"(a|a)*b", "a", ""),
    (r"(a|aa)*b", "a", ""),
    (r"(a+)+$", "a", "!"),
    (r"(\w+\s?)+$", "ab ", "!"),
    (r"\d{3}-\d{4}", "x", ""),
])
def test_catastrophic_patterns_stay_linear(pattern, unit, suffix):
    assert growth_ratio(GROWTH, pattern, unit, suffix, small=250_000, large=2_000_000) < 40.0
