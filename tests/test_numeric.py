"""Numeric claim verification and the safe arithmetic evaluator."""
import decimal
import math
import re
import struct
import textwrap

import pytest
from hypothesis import given, settings, strategies as st

import lumivane_kernel as lk
from helpers import growth_ratio, raises_while_processing


# ---- a model of the same checks, on Python's re --------------------------------------------------

PERCENT_RE = re.compile(
    r"(?i)(?:grew|increased|decreased|dropped|rose|fell|declined|changed|gained|lost)\s+(?:by\s+)?"
    r"(\d{1,10}(?:\.\d{1,10})?)\s*%.{0,80}?\b(?:from|of)\s+\$?([\d,]{1,20}(?:\.\d{1,10})?)\s*"
    r"(?:million|billion|thousand|[MBKmk])?.{0,80}?\bto\s+\$?([\d,]{1,20}(?:\.\d{1,10})?)\s*"
    r"(?:million|billion|thousand|[MBKmk])?")
DATE_RE = re.compile(r"\b((?:1[0-9]|20)\d{2})\b")
BORN_RE = re.compile(r"(?i)born\s+(?:in\s+)?(\d{4})")
DIED_RE = re.compile(r"(?i)died\s+(?:in\s+)?(\d{4})")
FOUNDED_RE = re.compile(r"(?i)founded\s+(?:in\s+)?(\d{4})")
PROB_RE = re.compile(r"(?i)(-?\d{1,10}(?:\.\d{1,10})?)\s*(?:%|percent)\s+(?:probability|chance|likelihood|confidence)")
EARTH_POP_RE = re.compile(r"(?i)earth.*?population.*?(\d+(?:\.\d+)?)\s*(billion|million)")
SPEED_LIGHT_RE = re.compile(r"(?i)speed\s+of\s+light.*?(\d+(?:,\d+)*(?:\.\d+)?)\s*(km/s|m/s)")
TOTAL_RE = re.compile(r"(?i)total\s+(?:of\s+)?(\d+(?:,\d+)*(?:\.\d+)?)")
NUMBER_RE = re.compile(
    r"(?i)\b(\d{1,3}(?:,\d{3})*(?:\.\d+)?)\s*(million|billion|trillion|thousand|percent|%|km|mi|kg|lb|m|ft)?\b")
DECIMAL = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)")


def plain(x):
    """A float as the messages print it: shortest round-trip digits, no exponent, no '.0'."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    s = format(decimal.Decimal(repr(x)), "f")
    return s.rstrip("0").rstrip(".") if "." in s else s


def grouped_number(s):
    s = s.replace(",", "")
    return float(s) if DECIMAL.fullmatch(s) else None


def years(pattern, text):
    out = []
    for m in pattern.finditer(text):
        g = m.group(1)
        if re.fullmatch(r"[+-]?[0-9]+", g) and -2**31 <= int(g) < 2**31:
            out.append(int(g))
    return out


def model_verify_numeric(text, current_year):
    issues, claims = [], 0

    def num(s):
        v = grouped_number(s)
        return 0.0 if v is None else v

    for m in PERCENT_RE.finditer(text):
        claims += 1
        claimed, frm, to = num(m.group(1)), num(m.group(2)), num(m.group(3))
        if frm > 0:
            actual = (abs(to - frm) / frm) * 100
            if abs(actual - claimed) > 1.0:
                issues.append(("arithmetic", f"Claimed {plain(claimed)}% change from {plain(frm)} to {plain(to)}, "
                               f"but actual change is {actual:.1f}%", "error", m.group(0)))
    ys = years(DATE_RE, text)
    claims += len(ys)
    for y in ys:
        if y > current_year + 5:
            issues.append(("date_logic", f"Year {y} is in the far future (current: {current_year})", "warning", str(y)))
    deaths = years(DIED_RE, text)
    for b in years(BORN_RE, text):
        for d in deaths:
            if d < b:
                issues.append(("date_logic", f"Death year {d} is before birth year {b}", "error", f"born {b}, died {d}"))
    for f in years(FOUNDED_RE, text):
        if f > current_year:
            issues.append(("date_logic", f"Founded in {f} is in the future", "error", f"founded {f}"))
    for m in PROB_RE.finditer(text):
        claims += 1
        p = num(m.group(1))
        if p > 100.0:
            issues.append(("probability", f"Probability {plain(p)}% exceeds 100%", "error", m.group(0)))
        elif p < 0.0:
            issues.append(("probability", f"Negative probability {plain(p)}%", "error", m.group(0)))
    m = EARTH_POP_RE.search(text)
    if m:
        v = num(m.group(1))
        if m.group(2).lower() == "million":
            v = v / 1000.0
        if not 6.0 <= v <= 12.0:
            issues.append(("magnitude", f"earth_population: {plain(v)} {m.group(2)} outside expected range [6-12] billion",
                           "warning", m.group(0)))
    m = SPEED_LIGHT_RE.search(text)
    if m:
        v = num(m.group(1))
        if not 200000.0 <= v <= 400000.0:
            issues.append(("magnitude", f"speed_of_light_km: {plain(v)} {m.group(2)} outside expected range "
                           "[200000-400000] km/s", "warning", m.group(0)))
    totals = [num(m.group(1)) for m in TOTAL_RE.finditer(text)]
    for t in totals[1:]:
        if abs(t - totals[0]) > 0.01 * max(totals[0], 1.0):
            issues.append(("internal", f"Inconsistent totals: {plain(totals[0])} vs {plain(t)}", "error",
                           f"total {plain(totals[0])} ... total {plain(t)}"))
    claims += sum(1 for _ in NUMBER_RE.finditer(text))
    return claims, issues, not any(i[2] == "error" for i in issues)


# ---- verify_numeric ------------------------------------------------------------------------------

def arithmetic(message, claim):
    return ("arithmetic", message, "error", claim)


@pytest.mark.parametrize("text, claims, issues", [
    ("", 0, []),
    ("Revenue grew by 50% from $100 to $200.", 4,
     [arithmetic("Claimed 50% change from 100 to 200, but actual change is 100.0%", "grew by 50% from $100 to $200")]),
    ("It grew by 49% from 100 to 150", 4, []),
    ("It dropped by 50% from 100 to 150", 4, []),
    ("It grew by 5% from 0 to 150", 4, []),
    ("Sales grew by 5.0% from 1,000 to 3,000", 4,
     [arithmetic("Claimed 5% change from 1000 to 3000, but actual change is 200.0%", "grew by 5.0% from 1,000 to 3,000")]),
    # Magnitude words take no part.
    ("Sales rose by 10% from 1 million to 2 billion", 4,
     [arithmetic("Claimed 10% change from 1 to 2, but actual change is 100.0%", "rose by 10% from 1 million to 2 billion")]),
    ("The tower will be completed in 2090.", 1,
     [("date_logic", "Year 2090 is in the far future (current: 2024)", "warning", "2090")]),
    ("In 2029.", 1, []),
    ("In 2030.", 1, [("date_logic", "Year 2030 is in the far future (current: 2024)", "warning", "2030")]),
    ("the 1990s", 0, []),
    ("He was born in 1950 and died in 1940.", 2,
     [("date_logic", "Death year 1940 is before birth year 1950", "error", "born 1950, died 1940")]),
    # Every birth pairs with every death, births outer.
    ("born 1950, born 1960, died 1955, died 1940", 4,
     [("date_logic", "Death year 1940 is before birth year 1950", "error", "born 1950, died 1940"),
      ("date_logic", "Death year 1955 is before birth year 1960", "error", "born 1960, died 1955"),
      ("date_logic", "Death year 1940 is before birth year 1960", "error", "born 1960, died 1940")]),
    ("The firm was founded in 2030.", 1,
     [("date_logic", "Year 2030 is in the far future (current: 2024)", "warning", "2030"),
      ("date_logic", "Founded in 2030 is in the future", "error", "founded 2030")]),
    ("It was founded in 2024.", 1, []),
    ("There is a 150% chance of rain.", 2,
     [("probability", "Probability 150% exceeds 100%", "error", "150% chance")]),
    ("a -5% chance", 2, [("probability", "Negative probability -5%", "error", "-5% chance")]),
    ("a 100% chance, a 0% chance", 4, []),
    ("Earth's population is 7,800 million", 1,
     [("magnitude", "earth_population: 0.8 million outside expected range [6-12] billion", "warning",
       "Earth's population is 7,800 million")]),
    ("EARTH's population is 500 MILLION", 1,
     [("magnitude", "earth_population: 0.5 MILLION outside expected range [6-12] billion", "warning",
       "EARTH's population is 500 MILLION")]),
    ("Earth's population is 8 billion", 1, []),
    ("Earth's population is 6 billion, Earth population 12 billion", 2, []),
    ("The speed of light is 299,792 km/s", 1, []),
    ("The speed of light is 300 m/s", 1,
     [("magnitude", "speed_of_light_km: 300 m/s outside expected range [200000-400000] km/s", "warning",
       "speed of light is 300 m/s")]),
    ("A total of 100 apples and a total of 150 apples.", 2,
     [("internal", "Inconsistent totals: 100 vs 150", "error", "total 100 ... total 150")]),
    ("total 100, total 101", 2, []),
    ("total 0.5, total 0.509", 2, []),
    ("total 100, total 150, total 100.5", 3,
     [("internal", "Inconsistent totals: 100 vs 150", "error", "total 100 ... total 150")]),
    ("In 1990 and 12345", 1, []),  # four or more digits without commas are no number claim
    ("1,234 and 12 and 5 km and 1.5", 4, []),
    # "{:.1}" rounds the exact double, ties to the even digit: 6.25, 3.125 and 18.75.
    ("It grew by 0% from 16 to 17", 4,
     [arithmetic("Claimed 0% change from 16 to 17, but actual change is 6.2%", "grew by 0% from 16 to 17")]),
    ("It grew by 0% from 32 to 33", 4,
     [arithmetic("Claimed 0% change from 32 to 33, but actual change is 3.1%", "grew by 0% from 32 to 33")]),
    ("It grew by 0% from 16 to 19", 4,
     [arithmetic("Claimed 0% change from 16 to 19, but actual change is 18.8%", "grew by 0% from 16 to 19")]),
])
def test_documented_cases(text, claims, issues):
    result = lk.rust_verify_numeric(text, 2024)
    assert result == (claims, issues, not any(i[2] == "error" for i in issues))
    assert type(result[0]) is int and type(result[2]) is bool
    assert result == model_verify_numeric(text, 2024)


@pytest.mark.parametrize("text, claims, issues", [
    # \s is White_Space: U+001C separates nothing (Python's re would take it), U+3000 and U+00A0 do.
    ("born\x1c1950, died 1940", 2, []),
    ("born\u30001950, died\u00a01940", 2,
     [("date_logic", "Death year 1940 is before birth year 1950", "error", "born 1950, died 1940")]),
    # \w holds combining marks but not superscript digits, and \b falls accordingly.
    ("In 1990\u0301 and 2090\u0301", 0, []),
    ("In 2090\u00b2", 1, [("date_logic", "Year 2090 is in the far future (current: 2024)", "warning", "2090")]),
    # (?i) is simple case folding: the long s reads as "s", the Kelvin sign as "k"; the unit prints as written.
    ("The \u017fpeed of light is 5 \u212am/s", 1,
     [("magnitude", "speed_of_light_km: 5 \u212am/s outside expected range [200000-400000] km/s", "warning",
       "\u017fpeed of light is 5 \u212am/s")]),
])
def test_patterns_use_unicode_classes_and_simple_folding(text, claims, issues):
    assert lk.rust_verify_numeric(text, 2024) == (claims, issues, not any(i[2] == "error" for i in issues))


@pytest.mark.parametrize("text, claims, issues", [
    # Non-ASCII digits match \d but do not read: such years take no part and are not counted.
    ("founded in 20\u0663\u0663", 0, []),
    ("born 19\u0663\u0663, died 1900", 1, []),
    ("born 1950, died 19\u0663\u0663", 1, []),
    ("in 19\u0663\u0663 and 2090", 1, [("date_logic", "Year 2090 is in the far future (current: 2024)", "warning", "2090")]),
])
def test_years_with_non_ascii_digits_take_no_part(text, claims, issues):
    assert lk.rust_verify_numeric(text, 2024) == (claims, issues, True)


def test_unreadable_amounts_count_as_zero():
    # "[\d,]" takes a run of commas; it reads as 0.0 and skips the check.
    assert lk.rust_verify_numeric("grew by 5% from ,,, to 10", 2024)[1] == []
    # Non-ASCII digits in the percentage read as 0.
    assert lk.rust_verify_numeric("grew by \u0665\u0660% from 100 to 101", 2024)[1] == []
    _, issues, _ = lk.rust_verify_numeric("total 100, total \u0661\u0660\u0660", 2024)
    assert issues == [("internal", "Inconsistent totals: 100 vs 0", "error", "total 100 ... total 0")]


@pytest.mark.parametrize("year, issues", [
    (2**31 - 1, 0), (2**31 - 6, 0), (2**31 - 5, 0), (-2**31, 2),
])
def test_current_year_at_the_ends_of_its_range(year, issues):
    claims, found, valid = lk.rust_verify_numeric("In 2090 and 1999.", year)
    assert (claims, len(found), valid) == (2, issues, True)


def test_far_future_message_prints_the_current_year():
    assert lk.rust_verify_numeric("In 2090.", -2**31)[1] == [
        ("date_logic", "Year 2090 is in the far future (current: -2147483648)", "warning", "2090")]


def test_a_long_near_miss_line_does_not_hide_a_later_match():
    # 1 MB of a line that almost matches the population and percent patterns (no unit, no "to").
    line = "earth population grew by 5% from 100 " * 28_000
    text = line + "\nEarth's population is 500 million.\nSales grew by 10% from 100 to 150."
    claims, issues, valid = lk.rust_verify_numeric(text, 2024)
    assert issues == [
        arithmetic("Claimed 10% change from 100 to 150, but actual change is 50.0%", "grew by 10% from 100 to 150"),
        ("magnitude", "earth_population: 0.5 million outside expected range [6-12] billion", "warning",
         "Earth's population is 500 million"),
    ]
    assert valid is False
    assert claims == 2 * 28_000 + 5  # two numbers per near miss; 1 percent claim and 4 numbers after


CLAIM_PIECES = st.sampled_from([
    "grew by 5% from 100 to 150", "dropped by 12.5% from $1,000 to $875", "changed 50 % of 10 k to 20",
    "rose by 3% from 2 million to ", "2090", "1999", "1,234", "0.5", "12 km", "5 m", "40 kg",
    "born in 1950", "died 1940", "born 2000", "died in 2010", "founded in 2031", "founded 1900",
    "150% chance", "-5 percent probability", "99% confidence", "earth", "population", "7 billion",
    "800 million", "speed of light", "300,000 km/s", "3 m/s", "total of 100", "total 1,000.5", "total 0",
    " ", " ", "\n", ".", ",", "x", "Earth's population is 9 billion",
])
CLAIM_TEXTS = st.lists(CLAIM_PIECES, max_size=25).map(" ".join)


@settings(max_examples=300, deadline=None)
@given(CLAIM_TEXTS, st.sampled_from([2024, 1990, 0, -5, 2**31 - 1]))
def test_against_the_model(text, year):
    assert lk.rust_verify_numeric(text, year) == model_verify_numeric(text, year)


@pytest.mark.parametrize("args, exc_type, message, name", [
    ((b"2024", 2024), TypeError, "'bytes' object is not an instance of 'str'", "text"),
    ((None, 2024), TypeError, "'NoneType' object is not an instance of 'str'", "text"),
    (("x", 2**31), OverflowError, "out of range integral type conversion attempted", "current_year"),
    (("x", -2**31 - 1), OverflowError, "out of range integral type conversion attempted", "current_year"),
    (("x", 2**70), OverflowError, None, "current_year"),
    (("x", 2024.0), TypeError, None, "current_year"),
    (("x", "2024"), TypeError, None, "current_year"),
])
def test_bad_arguments(args, exc_type, message, name):
    with raises_while_processing(exc_type, name, message):
        lk.rust_verify_numeric(*args)


def test_lone_surrogate_text():
    with pytest.raises(UnicodeEncodeError) as exc:
        lk.rust_verify_numeric("born 1950 \ud800", 2024)
    assert exc.value.__notes__ == ["while processing 'text'"]


def test_integer_like_current_year():
    class Year:
        def __index__(self):
            return 2000

    assert lk.rust_verify_numeric("In 2010.", Year())[1] == [
        ("date_logic", "Year 2010 is in the far future (current: 2000)", "warning", "2010")]
    assert lk.rust_verify_numeric(current_year=True, text="In 2010.")[0] == 1


def test_signature():
    assert lk.rust_verify_numeric.__text_signature__ == "(text, current_year)"
    assert lk.rust_verify_numeric.__doc__ is None
    with pytest.raises(TypeError, match=r"rust_verify_numeric\(\) missing 1 required positional argument: "
                                        r"'current_year'"):
        lk.rust_verify_numeric("x")


# ---- eval_arithmetic ------------------------------------------------------------------------------

def bits(x):
    return struct.pack("<d", x)


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or bits(a) == bits(b)


WHITE_SPACE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {chr(c) for c in range(0x2000, 0x200b)}


def model_eval(expr):
    """The grammar by plain recursive descent, with Python floats."""
    expr = expr.replace("\u00d7", "*").replace("\u00b7", "*").replace("\u00f7", "/")
    tokens, i = [], 0
    while i < len(expr):
        c = expr[i]
        if c in WHITE_SPACE:
            i += 1
        elif c in "()*+-/":
            tokens.append(c)
            i += 1
        elif c in "0123456789.":
            j = i
            while j < len(expr) and expr[j] in "0123456789.,":
                j += 1
            v = grouped_number(expr[i:j])
            if v is None:
                return math.nan
            tokens.append(v)
            i = j
        else:
            return math.nan
    pos = 0

    def peek():
        return tokens[pos] if pos < len(tokens) else None

    def factor():
        nonlocal pos
        t = peek()
        if isinstance(t, float):
            pos += 1
            return t
        if t == "-":
            pos += 1
            v = factor()
            return None if v is None else -v
        if t == "(":
            pos += 1
            v = expression()
            if v is None or peek() != ")":
                return None
            pos += 1
            return v
        return None

    def term():
        nonlocal pos
        v = factor()
        while v is not None and peek() in ("*", "/"):
            op = tokens[pos]
            pos += 1
            f = factor()
            if f is None:
                return None
            if op == "*":
                v = v * f
            elif f == 0.0:
                v = math.nan if v == 0.0 or math.isnan(v) else math.copysign(math.inf, v) * math.copysign(1.0, f)
            else:
                v = v / f
        return v

    def expression():
        nonlocal pos
        v = term()
        while v is not None and peek() in ("+", "-"):
            op = tokens[pos]
            pos += 1
            t = term()
            if t is None:
                return None
            v = v + t if op == "+" else v - t
        return v

    if not tokens:
        return math.nan
    v = expression()
    if v is None or pos != len(tokens) or not math.isfinite(v):
        return math.nan
    return v


NAN = math.nan


@pytest.mark.parametrize("expr, expected", [
    ("2+3*4", 14.0), ("(2+3)*4", 20.0), ("2-3-4", -5.0), ("8/4/2", 1.0), ("7/2", 3.5), ("1/3", 0.3333333333333333),
    ("-2*3", -6.0), ("2*-3", -6.0), ("2--3", 5.0), ("--2", 2.0), ("-0", -0.0), ("+2", NAN),
    ("1,000*2", 2000.0), ("1,2", 12.0), ("5,", 5.0), (",5", NAN), (".5+5.", 5.5), (".", NAN), ("1.2.3", NAN),
    ("1 000", NAN), ("6\u00f73\u00d72", 4.0), ("2\u00b73", 6.0), ("2\u22123", NAN), ("1\u00a0+\u20032", 3.0),
    ("", NAN), ("   ", NAN), ("x", NAN), ("2^3", NAN), ("1+", NAN), ("()", NAN), ("(1+2", NAN), ("1+2)", NAN),
    ("2(3)", NAN), ("1 2", NAN), ("1/0", NAN), ("0/0", NAN), ("1/(1/0)", 0.0), ("\u0663+1", NAN),
    ("1e5", NAN), ("1\u200b+2", NAN), ("9" * 400, NAN), ("1/" + "9" * 400, 0.0),
])
def test_documented_expressions(expr, expected):
    result = lk.rust_eval_arithmetic(expr)
    assert type(result) is float
    assert same(result, expected), (expr, result)
    assert same(model_eval(expr), expected), expr


def test_deep_nesting_gives_a_result():
    n = 300_000
    assert lk.rust_eval_arithmetic("(" * n + "2" + ")" * n) == 2.0
    assert lk.rust_eval_arithmetic("-" * n + "2") == 2.0
    assert lk.rust_eval_arithmetic("-(" * n + "2" + ")" * n) == 2.0
    assert math.isnan(lk.rust_eval_arithmetic("(" * n + "2" + ")" * (n - 1)))


def test_long_chain_matches_the_model():
    expr = "+".join(f"{k % 97}.{k % 7}*{k % 5 + 1}/3" for k in range(100_000))
    assert same(lk.rust_eval_arithmetic(expr), model_eval(expr))


NUMBERS = st.one_of(st.integers(0, 10**6).map(str), st.sampled_from(["0", "0.1", ".5", "5.", "1,000", "3.25", "1e3"]))


def expressions(depth=3):
    leaf = NUMBERS
    return st.recursive(
        leaf,
        lambda inner: st.one_of(
            st.tuples(inner, st.sampled_from(["+", "-", "*", "/", "\u00d7", "\u00f7", "\u00b7"]), inner)
              .map(lambda t: t[0] + t[1] + t[2]),
            inner.map(lambda e: "-" + e),
            inner.map(lambda e: "(" + e + ")"),
            st.tuples(st.sampled_from([" ", "\u00a0", "\t", ""]), inner).map(lambda t: t[0] + t[1]),
        ),
        max_leaves=12)


@settings(max_examples=500, deadline=None)
@given(expressions())
def test_well_formed_expressions_against_the_model(expr):
    assert same(lk.rust_eval_arithmetic(expr), model_eval(expr)), expr


@settings(max_examples=500, deadline=None)
@given(st.text(alphabet="0123456789.,+-*/() \u00d7\u00f7\u00b7\u2212x", max_size=20))
def test_any_text_against_the_model(expr):
    assert same(lk.rust_eval_arithmetic(expr), model_eval(expr)), expr


def test_eval_bad_arguments():
    with pytest.raises(TypeError) as exc:
        lk.rust_eval_arithmetic(12)
    assert str(exc.value) == "'int' object is not an instance of 'str'"
    assert exc.value.__notes__ == ["while processing 'expr'"]
    with pytest.raises(UnicodeEncodeError) as exc:
        lk.rust_eval_arithmetic("1+\udc00")
    assert exc.value.__notes__ == ["while processing 'expr'"]
    assert lk.rust_eval_arithmetic.__text_signature__ == "(expr)"
    assert lk.rust_eval_arithmetic(expr="2*3") == 6.0


GROWTH = textwrap.dedent("""
    make = {
        "verify": lambda n: ("earth population grew by 5% from 1,000 total " * (n // 45), 2024),
        "eval": lambda n: ("(" * (n // 4) + "1+2*3" + ")" * (n // 4),),
    }[ARGS[0]]
    fn = lk.rust_verify_numeric if ARGS[0] == "verify" else lk.rust_eval_arithmetic
    def call(n):
        return fn, make(n)
""")


@pytest.mark.parametrize("which", ["verify", "eval"])
def test_time_grows_linearly(which):
    assert growth_ratio(GROWTH, which) < 40.0
