// Behaviour of the engine through its API: errors, classes, folding, semantics, sizes.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../interrupt.hpp"
#include "common/interrupt.hpp"
#include "regex/regex.hpp"
#include "regex/unicode.hpp"
#include "regex/utf8.hpp"

namespace {

using lk::regex::Captures;
using lk::regex::Error;
using lk::regex::Match;
using lk::regex::Regex;
using lk::regex::RegexSet;
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Compiles the pattern and returns the full error report, or the fixed string "<compiled>" when it
// compiles. Tables can then compare one string for either outcome, and a pattern that unexpectedly
// compiles shows up as that string in the failure message.
std::string error_text(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  if (auto* e = std::get_if<Error>(&r)) return e->text();
  return "<compiled>";
}

// Returns the compiled regex, or records a non-fatal failure and returns Regex("") so the test
// body runs on. The empty pattern matches the empty string at every position, so later span checks
// fail visibly instead of crashing.
Regex must(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  if (auto* e = std::get_if<Error>(&r)) {
    ADD_FAILURE() << "pattern " << pattern << " failed:\n" << e->text();
    return Regex("");
  }
  // Moves the Regex out of the variant rather than copying it.
  return std::get<Regex>(std::move(r));
}

// Collects the byte spans of every match that find_iter yields, in order. The pattern is compiled
// anew on each call, so a bad pattern is reported once per use.
Spans all(std::string_view pattern, std::string_view text) {
  Spans out;
  for (const Match& m : must(pattern).find_iter(text)) out.emplace_back(m.start, m.end);
  return out;
}

// Encodes one code point as UTF-8, giving a one-character text for the class tests. Callers skip
// surrogates because they have no valid encoding.
std::string u8(std::uint32_t cp) {
  std::string s;
  lk::regex::detail::append_utf8(s, cp);
  return s;
}

// ---------------------------------------------------------------------------
// Error reports, compared as full text.

struct ErrorRow {
  // The whole expected report, header and marker line included, as one_line or the multi-line
  // tests build it.
  std::string pattern;
  std::string report;
};

// Builds the report layout used for a pattern without newlines: a header, the pattern indented
// four spaces, a marker line under it, then the message. Markers count characters, not bytes: for
// "é(" the caret sits one column in, under '(', although 'é' takes two bytes.
std::string one_line(const std::string& pattern, const std::string& marker, const std::string& msg) {
  return "regex parse error:\n    " + pattern + "\n    " + marker + "\nerror: " + msg;
}

// Each row gives a pattern and its exact report. Some markers cover two places at once: "(?i-i)"
// marks both 'i' flags, and the duplicate group name marks both names.
TEST(RegexErrors, SingleLineReports) {
  // Spans are shown as runs of carets. "\\x{D800}" marks the four hex digits; "(?=a)" marks only
  // the "(?=" opener. For "a{2,1}" the span runs from '{' to '}'.
  const std::vector<ErrorRow> rows = {
      {"(", one_line("(", "^", "unclosed group")},
      {"a)", one_line("a)", " ^", "unopened group")},
      {"(a|b", one_line("(a|b", "^", "unclosed group")},
      {"(?=a)", one_line("(?=a)", "^^^", "look-around, including look-ahead and look-behind, is not supported")},
      {"(?<!a)", one_line("(?<!a)", "^^^^", "look-around, including look-ahead and look-behind, is not supported")},
      {"(a)\\1", one_line("(a)\\1", "   ^^", "backreferences are not supported")},
      {"\\0", one_line("\\0", "^^", "backreferences are not supported")},
      {"\\k", one_line("\\k", "^^", "unrecognized escape sequence")},
      {"\\", one_line("\\", "^", "incomplete escape sequence, reached end of pattern prematurely")},
      {"\\x", one_line("\\x", "  ^", "incomplete escape sequence, reached end of pattern prematurely")},
      {"\\p{", one_line("\\p{", "   ^", "incomplete escape sequence, reached end of pattern prematurely")},
      {"\\x{41", one_line("\\x{41", "  ^^^", "incomplete escape sequence, reached end of pattern prematurely")},
      {"\\xZZ", one_line("\\xZZ", "  ^", "invalid hexadecimal digit")},
      {"\\x{}", one_line("\\x{}", "  ^^", "hexadecimal literal empty")},
      {"\\x{D800}", one_line("\\x{D800}", "   ^^^^", "hexadecimal literal is not a Unicode scalar value")},
      {"\\p\\", one_line("\\p\\", "  ^", "invalid Unicode character class")},
      {"[a", one_line("[a", "^", "unclosed character class")},
      {"[^]", one_line("[^]", "^^^", "unclosed character class")},
      {"[z-a]", one_line("[z-a]", " ^^^", "invalid character class range, the start must be <= the end")},
      {"[a-\\d]", one_line("[a-\\d]", "   ^^", "invalid range boundary, must be a literal")},
      {"[\\b]", one_line("[\\b]", " ^^", "invalid escape sequence found in character class")},
      {"*a", one_line("*a", "^", "repetition operator missing expression")},
      {"(?)", one_line("(?)", " ^", "repetition operator missing expression")},
      {"(?i)*", one_line("(?i)*", "    ^", "repetition operator missing expression")},
      {"a|*", one_line("a|*", "  ^", "repetition operator missing expression")},
      {"a{", one_line("a{", " ^", "unclosed counted repetition")},
      {"a{1", one_line("a{1", " ^^", "unclosed counted repetition")},
      {"a{x}", one_line("a{x}", "  ^", "repetition quantifier expects a valid decimal")},
      {"a{,3}", one_line("a{,3}", "  ^", "repetition quantifier expects a valid decimal")},
      {"a{2,1}", one_line("a{2,1}", " ^^^^^", "invalid repetition count range, the start must be <= the end")},
      {"a{4294967296}", one_line("a{4294967296}", "  ^^^^^^^^^^", "decimal literal invalid")},
      {"(?z)", one_line("(?z)", "  ^", "unrecognized flag")},
      {"(?i", one_line("(?i", "   ^", "expected flag but got end of regex")},
      {"(?i-)", one_line("(?i-)", "   ^", "dangling flag negation operator")},
      {"(?i-i)", one_line("(?i-i)", "  ^ ^", "duplicate flag")},
      {"(?--i)", one_line("(?--i)", "  ^^", "flag negation operator repeated")},
      {"(?P<>a)", one_line("(?P<>a)", "    ^", "empty capture group name")},
      {"(?P<a-b>c)", one_line("(?P<a-b>c)", "     ^", "invalid capture group character")},
      {"(?P<a", one_line("(?P<a", "     ^", "unclosed capture group name")},
      {"(?P<a>x)(?<a>y)", one_line("(?P<a>x)(?<a>y)", "    ^      ^", "duplicate capture group name")},
      {"\\b{foo}",
       one_line("\\b{foo}", "   ^^^",
                "unrecognized special word boundary assertion, valid choices are: start, end, start-half or end-half")},
      {"\\b{start", one_line("\\b{start", "  ^^^^^^",
                             "special word boundary assertion is either unclosed or contains an invalid character")},
      {"\\b{",
       one_line(
           "\\b{", "^^^",
           "found either the beginning of a special word boundary or a bounded repetition on a \\b with an opening brace, but no closing brace")},
      {"\\b{ start}", one_line("\\b{ start}", "    ^", "repetition quantifier expects a valid decimal")},
      {"\\p{Foo}", one_line("\\p{Foo}", "^^^^^^^", "Unicode property not found")},
      {"\\p{sc=Foo}", one_line("\\p{sc=Foo}", "^^^^^^^^^^", "Unicode property value not found")},
      {"(?-u)[é]", one_line("(?-u)[é]", "      ^", "Unicode not allowed here")},
      {"(?-u)\\pL", one_line("(?-u)\\pL", "     ^^^", "Unicode not allowed here")},
      {"(?-u)\\W", one_line("(?-u)\\W", "     ^^", "pattern can match invalid UTF-8")},
      {"(?-u)[^a]", one_line("(?-u)[^a]", "     ^^^^", "pattern can match invalid UTF-8")},
      {"(?-u)[[:^alpha:]]", one_line("(?-u)[[:^alpha:]]", "      ^^^^^^^^^^", "pattern can match invalid UTF-8")},
      {"(?-u).", one_line("(?-u).", "     ^", "pattern can match invalid UTF-8")},
      {"(?-u)\\xFF", one_line("(?-u)\\xFF", "     ^^^^", "pattern can match invalid UTF-8")},
      {"é(", one_line("é(", " ^", "unclosed group")},
      {"é\\", one_line("é\\", " ^", "incomplete escape sequence, reached end of pattern prematurely")},
  };
  // The pattern is streamed into the failure message, so a failing row names itself.
  for (const ErrorRow& r : rows) EXPECT_EQ(error_text(r.pattern), r.report) << r.pattern;
}

// A pattern with a newline is shown between two 79-tilde rules, one numbered line per source line,
// with the caret line indented past the "N: " prefix.
TEST(RegexErrors, MultiLineReports) {
  const std::string tilde(79, '~');
  EXPECT_EQ(error_text("a\n("),
            "regex parse error:\n" + tilde + "\n1: a\n2: (\n   ^\n" + tilde + "\nerror: unclosed group");
  // A \r before \n is not part of the shown line.
  EXPECT_EQ(error_text("a\r\n("),
            "regex parse error:\n" + tilde + "\n1: a\n2: (\n   ^\n" + tilde + "\nerror: unclosed group");
  std::string ten;
  for (int i = 0; i < 9; ++i) ten += "a\n";
  ten += "(";
  std::string want = "regex parse error:\n" + tilde + "\n";
  for (int i = 1; i <= 9; ++i) want += " " + std::to_string(i) + ": a\n";
  want += "10: (\n    ^\n" + tilde + "\nerror: unclosed group";
  // The whole ten-line report must match, including the padded single-digit numbers.
  EXPECT_EQ(error_text(ten), want);
  // A span that crosses lines is noted by line and column instead of carets; the trailing
  // newline counts as a line for the number width.
  EXPECT_EQ(error_text("(?x)a{1\n"),
            "regex parse error:\n" + tilde + "\n1: (?x)a{1\n" + tilde +
                "\non line 1 (column 6) through line 2 (column 0)\nerror: unclosed counted repetition");
}

// Both groups and stacked repetitions count toward the nesting limit of 250, and exactly 250
// levels still compile.
TEST(RegexErrors, NestingLimit) {
  EXPECT_EQ(error_text(std::string(250, '(') + std::string(250, ')')), "<compiled>");
  EXPECT_EQ(error_text("a" + std::string(250, '*')), "<compiled>");
  // With 251 pairs, byte offsets 250 and 251 hold the innermost "()": the last '(' and the first
  // ')'. That is the span the two carets mark.
  std::string deep = std::string(251, '(') + std::string(251, ')');
  EXPECT_EQ(error_text(deep), one_line(deep, std::string(250, ' ') + "^^",
                                       "exceed the maximum number of nested parentheses/brackets (250)"));
  // The innermost repetition is the one that crosses the limit.
  std::string stars = "a" + std::string(251, '*');
  // For "a" followed by 251 stars, the carets sit at offsets 0 and 1, under "a*". That is the
  // innermost repetition, so the report marks the first level built, not the 251st.
  EXPECT_EQ(error_text(stars), one_line(stars, "^^", "exceed the maximum number of nested parentheses/brackets (250)"));
  // Far deeper than the limit: rejected without exhausting the stack.
  std::string very_deep = std::string(200000, '(') + std::string(200000, ')');
  // Only the message is checked here. The report itself repeats a 400000-byte pattern.
  EXPECT_NE(error_text(very_deep).find("nested parentheses"), std::string::npos);
}

// Parse errors of every pattern are reported before any translation error, such as an unknown
// property. So "(" wins over the earlier "\\p{Foo}". Among translation errors only, the first
// pattern's error is the one reported.
TEST(RegexErrors, SetsParseAllBeforeTranslatingAny) {
  auto r = RegexSet::compile({"\\p{Foo}", "("});
  ASSERT_TRUE(std::holds_alternative<Error>(r));
  EXPECT_EQ(std::get<Error>(r).text(), one_line("(", "^", "unclosed group"));
  r = RegexSet::compile({"a", "\\p{Foo}", "\\p{Bar}"});
  ASSERT_TRUE(std::holds_alternative<Error>(r));
  EXPECT_EQ(std::get<Error>(r).text(), one_line("\\p{Foo}", "^^^^^^^", "Unicode property not found"));
}

// ---------------------------------------------------------------------------
// Size limit.

TEST(RegexSize, LimitBoundaries) {
  // 10485760 bytes is 10 MiB. The report here is this single sentence, without the parse-error
  // framing.
  const std::string too_big = "Compiled regex exceeds size limit of 10485760 bytes.";
  // A single literal repeated: 327673 copies fit and one more does not. This is the tightest
  // boundary for one repeated byte.
  EXPECT_EQ(error_text("a{327673}"), "<compiled>");
  EXPECT_EQ(error_text("a{327674}"), too_big);
  // Unicode \w costs far more per copy than a byte literal. 150 copies fit, but 300 do not.
  EXPECT_EQ(error_text("\\w{150}"), "<compiled>");
  EXPECT_EQ(error_text("\\w{300}"), too_big);
  EXPECT_EQ(error_text("\\d{2000}"), "<compiled>");
  EXPECT_EQ(error_text(".{10485}"), "<compiled>");
  EXPECT_EQ(error_text("(?s:.){100000}"), too_big);
  EXPECT_EQ(error_text("(?:\\w{1000}){1000}"), too_big);
  // One row per unit cost of the estimate (regex/hir.hpp): the largest count that compiles.
  const std::vector<std::pair<std::string, std::string>> largest = {
      {"(?:a\\b){", "163836}"}, {"[a-c]{", "145632}"},       {"[ac]{", "131069}"}, {"(a){", "109224}"},
      {"(?:ab|cd){", "41609}"}, {"(?:ab|cd|ef){", "31968}"}, {"a{0,", "131069}"},  {"(?:a?){", "100822}"},
      {"(?:a{", "327672})+"},   {"(?:a{0,", "131067})*"},
  };
  // Each tail holds the largest count that fits, followed by the rest of the pattern. The count
  // must compile and count + 1 must be rejected, so any change to a unit cost in the estimate
  // moves exactly one row.
  for (const auto& [head, tail] : largest) {
    // Splits the leading count from what follows. For "327672})+" this gives 6 digits, n = 327672
    // and rest "})+".
    const std::size_t digits = tail.find_first_not_of("0123456789");
    const std::uint64_t n = std::stoull(tail.substr(0, digits));
    const std::string rest = tail.substr(digits);
    // The streamed head, count and rest rebuild the pattern in the message.
    EXPECT_EQ(error_text(head + std::to_string(n) + rest), "<compiled>") << head << n << rest;
    EXPECT_EQ(error_text(head + std::to_string(n + 1) + rest), too_big) << head << n + 1 << rest;
  }
  // Rejected from the estimate, before anything proportional to the counts is built.
  EXPECT_EQ(error_text("a{4294967295}{4294967295}"), too_big);
  // One million copies of a{1000} stacked twice more; the same early rejection applies.
  EXPECT_EQ(error_text("(?:a{1000}){1000}{1000}{1000}"), too_big);
  // Each fits alone; together they do not.
  EXPECT_TRUE(std::holds_alternative<RegexSet>(RegexSet::compile({"a{200000}"})));
  auto both = RegexSet::compile({"a{200000}", "b{200000}"});
  ASSERT_TRUE(std::holds_alternative<Error>(both));
  EXPECT_EQ(std::get<Error>(both).text(), too_big);
}

// ---------------------------------------------------------------------------
// Unicode properties.

struct PropRow {
  // A property or class pattern, checked against one code point inside it and one outside.
  std::string pattern;
  std::uint32_t in;   // a code point in the class
  std::uint32_t out;  // one that is not
};

// Each row probes how a \p name is resolved: binary properties, general categories and their
// aliases, scripts with or without "is" and loose spacing, = and : forms, != negation, and
// cumulative ages.
TEST(RegexProperties, Resolution) {
  const std::vector<PropRow> rows = {
      {"\\p{Alphabetic}", 'a', '1'},  // binary property
      {"\\p{WSpace}", ' ', 'a'},      // binary property by alias
      {"\\pL", 'a', '1'},             // one-letter general category
      {"\\p{Lu}", 'A', 'a'},
      {"\\p{Uppercase_Letter}", 'A', 'a'},
      {"\\p{LC}", 'a', 0x01BB},     // Cased_Letter group
      {"\\p{digit}", 0x0663, 'a'},  // gc alias
      {"\\p{punct}", '!', 'a'},
      {"\\p{cntrl}", 0x07, 'a'},
      {"\\p{Combining_Mark}", 0x0301, 'a'},
      {"\\p{cf}", 0x00AD, 'a'},       // Format, not Case_Folding
      {"\\p{sc}", '$', 'a'},          // Currency_Symbol, not Script
      {"\\p{lc}", 'a', 0x01BB},       // Cased_Letter, not Lowercase_Mapping
      {"\\p{Greek}", 0x03B1, 'a'},    // script
      {"\\p{isGreek}", 0x03B1, 'a'},  // "is" prefix
      {"\\p{IS_gr e-ek}", 0x03B1, 'a'},
      {"\\p{sc=Greek}", 0x03B1, 'a'},
      {"\\p{Script:Grek}", 0x03B1, 'a'},
      {"\\p{sc!=Greek}", 'a', 0x03B1},  // != negates
      {"\\P{sc!=Greek}", 0x03B1, 'a'},  // and \P negates again
      {"\\P{Greek}", 'a', 0x03B1},
      {"\\p{scx:Greek}", 0x0342, 'a'},  // Script_Extensions
      {"\\P{Greek}", 0x0342, 0x03B1},   // Script proper excludes U+0342
      {"\\p{gc=Nd}", '7', 'a'},
      {"\\p{General_Category=Decimal_Number}", '7', 'a'},
      {"\\p{age:3.0}", 0x20AC, 0x1F600},  // cumulative ages
      {"\\p{age=V1_1}", 'a', 0x20AC},
      {"\\p{Any}", 0x10FFFF, 0xD800},  // 0xD800 is never in a class
      {"\\p{ascii}", 0x7F, 0x80},
      {"\\p{Assigned}", 'a', 0x0378},
      {"\\p{wb=ALetter}", 'a', ' '},
      {"\\p{gcb=Extend}", 0x0301, 'a'},
      {"\\p{sb=Upper}", 'A', 'a'},
  };
  // 0xD800 means "no code point to test on this side". u8 cannot encode a surrogate, so the
  // \p{Any} row uses it in place of an outside code point.
  for (const PropRow& r : rows) {
    Regex re = must(r.pattern);
    if (r.in != 0xD800) {
      EXPECT_TRUE(re.is_match(u8(r.in))) << r.pattern << " U+" << std::hex << r.in;
    }
    if (r.out != 0xD800) {
      EXPECT_FALSE(re.is_match(u8(r.out))) << r.pattern << " U+" << std::hex << r.out;
    }
  }
}

// Both kinds of rejection. "Not found" is for a name that is not known at all; "value not found"
// is for a known property whose value is missing or has no table here.
TEST(RegexProperties, Rejections) {
  const std::string nf = "Unicode property not found";
  const std::string vnf = "Unicode property value not found";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"\\p{Foo}", nf},
      {"\\p{ isGreek}", nf},  // "is" is dropped only at the very start
      {"\\p{script}", nf},    // a property, but not a binary one
      {"\\p{blk}", nf},
      {"\\p{alnum}", nf},  // names ICU knows and the dialect does not
      {"\\p{Title}", nf},
      {"\\p{InCB}", nf},
      {"\\p{Case_Sensitive}", nf},
      {"\\p{Full_Composition_Exclusion}", nf},
      {"\\p{L&}", nf},
      {"\\p{Jpan}", nf},  // an ISO 15924 code no character carries
      {"\\p{}", nf},
      {"\\p{foo=bar}", nf},
      {"\\p{Cs}", vnf},  // values without a table
      {"\\p{gc=Surrogate}", vnf},
      {"\\p{Unknown}", vnf},
      {"\\p{sc=Zzzz}", vnf},
      {"\\p{sc=Hrkt}", vnf},
      {"\\p{age=NA}", vnf},
      {"\\p{gcb=XX}", vnf},
      {"\\p{wb=Other}", vnf},
      {"\\p{sb=XX}", vnf},
      {"\\p{sc=Foo}", vnf},
      {"\\p{alpha=yes}", vnf},  // known properties without values here
      {"\\p{blk=Basic_Latin}", vnf},
      {"\\p{lb=AL}", vnf},
      {"\\p{ccc=0}", vnf},
  };
  for (const auto& [pattern, msg] : rows) {
    std::string text = error_text(pattern);
    // Compares only the last line of the report, so the marker layout does not matter here. For a
    // report ending "\nerror: Unicode property not found", the substring after the last newline is
    // that final line.
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), "error: " + msg) << pattern;
  }
}

// ---------------------------------------------------------------------------
// Classes over every code point.

bool icu_word(UChar32 c) {
  // Reference definition of \w taken from ICU. It covers Alphabetic, any Mark (U_GC_M_MASK),
  // decimal digits, connector punctuation and Join_Control.
  int8_t t = u_charType(c);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || U_GET_GC_MASK(c) & U_GC_M_MASK || t == U_DECIMAL_DIGIT_NUMBER ||
         t == U_CONNECTOR_PUNCTUATION || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
}

// Checks \w, \d and \s and their negations against ICU for every scalar value. The dot forms are
// checked at the same time: plain '.' excludes only '\n', (?s). matches everything, and (?R). also
// excludes '\r'.
TEST(RegexClasses, PerlAndDotOverAllCodePoints) {
  Regex w = must("\\w"), d = must("\\d"), s = must("\\s"), dot = must("."), dot_s = must("(?s)."),
        dot_r = must("(?R).");
  Regex nw = must("\\W"), nd = must("\\D"), ns = must("\\S");
  // Stops after ten bad code points so that a broken class does not flood the log with a million
  // failures.
  int bad = 0;
  for (std::uint32_t c = 0; c <= 0x10FFFF && bad < 10; ++c) {
    // Jumps over the whole surrogate range D800–DFFF in one step, since those code points cannot
    // be encoded.
    if (c == 0xD800) c = 0xE000;
    std::string t = u8(c);
    auto uc = static_cast<UChar32>(c);
    bool want_w = icu_word(uc);
    bool want_d = u_charType(uc) == U_DECIMAL_DIGIT_NUMBER;
    bool want_s = u_hasBinaryProperty(uc, UCHAR_WHITE_SPACE);
    // A class and its negation are checked separately. A negation that is not the exact complement
    // would fail here even if the positive class is right.
    if (w.is_match(t) != want_w || nw.is_match(t) == want_w || d.is_match(t) != want_d || nd.is_match(t) == want_d ||
        s.is_match(t) != want_s || ns.is_match(t) == want_s || dot.is_match(t) != (c != '\n') || !dot_s.is_match(t) ||
        dot_r.is_match(t) != (c != '\n' && c != '\r')) {
      ADD_FAILURE() << "U+" << std::hex << c;
      ++bad;
    }
  }
  // \s has exactly the 25 White_Space code points: not U+180E or U+200B, but U+0085.
  EXPECT_EQ(all("\\s", "\u180E\u0085\u200B"), (Spans{{3, 5}}));
}

TEST(RegexClasses, PosixClassesAreAscii) {
  // A class name and its ASCII-only reference predicate.
  struct Row {
    const char* name;
    bool (*def)(std::uint32_t);
  };
  // The predicates rely on unsigned wraparound: c - '0' < 10u holds only for '0'..'9', because
  // smaller values wrap to huge ones. (c | 32) - 'a' < 26u folds upper case onto lower. '@' (0x40)
  // becomes '`' (0x60), which lies below 'a' and wraps, so it is rejected.
  const std::vector<Row> rows = {
      {"alnum", [](std::uint32_t c) { return (c >= '0' && c <= '9') || (c | 32) - 'a' < 26u; }},
      {"alpha", [](std::uint32_t c) { return (c | 32) - 'a' < 26u; }},
      {"ascii", [](std::uint32_t c) { return c <= 0x7F; }},
      {"blank", [](std::uint32_t c) { return c == '\t' || c == ' '; }},
      {"cntrl", [](std::uint32_t c) { return c <= 0x1F || c == 0x7F; }},
      {"digit", [](std::uint32_t c) { return c - '0' < 10u; }},
      {"graph", [](std::uint32_t c) { return c >= '!' && c <= '~'; }},
      {"lower", [](std::uint32_t c) { return c - 'a' < 26u; }},
      {"print", [](std::uint32_t c) { return c >= ' ' && c <= '~'; }},
      {"punct",
       [](std::uint32_t c) {
         // The four ASCII punctuation runs: ! to /, : to @, [ to `, and { to ~.
         return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
       }},
      {"space", [](std::uint32_t c) { return (c >= '\t' && c <= '\r') || c == ' '; }},
      {"upper", [](std::uint32_t c) { return c - 'A' < 26u; }},
      {"word", [](std::uint32_t c) { return (c >= '0' && c <= '9') || (c | 32) - 'a' < 26u || c == '_'; }},
      {"xdigit", [](std::uint32_t c) { return (c >= '0' && c <= '9') || (c | 32) - 'a' < 6u; }},
  };
  for (const Row& r : rows) {
    Regex pos = must(std::string("[[:") + r.name + ":]]");
    Regex neg = must(std::string("[[:^") + r.name + ":]]");
    // Steps one at a time through U+02FF, then by 97, which samples the rest of the code space.
    // Every value outside ASCII must be out of each positive class and inside each negation.
    for (std::uint32_t c = 0; c <= 0x10FFFF; c += (c < 0x300 ? 1 : 97)) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      std::string t = u8(c);
      // ASSERT stops the test at the first wrong code point, because a broken POSIX class would
      // fail at thousands of points.
      ASSERT_EQ(pos.is_match(t), r.def(c)) << r.name << " U+" << std::hex << c;
      ASSERT_EQ(neg.is_match(t), !r.def(c)) << r.name << " U+" << std::hex << c;
    }
  }
  // Not a POSIX class: a nested class of ':', 'f' and 'o'.
  EXPECT_EQ(all("[[:foo:]]", "f:x"), (Spans{{0, 1}, {1, 2}}));
}

// fold_orbit(c) is checked against ICU's simple default case folding over every scalar value.
TEST(RegexClasses, FoldOrbitsMatchIcu) {
  // Both directions: everything in an orbit folds to the same thing, and every code point's
  // fold target is in its orbit.
  for (std::uint32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are skipped here too, by jumping from D800 to E000.
    if (c == 0xD800) c = 0xE000;
    // ICU's fold target for c. Every member of c's orbit must map to this same key.
    auto key = static_cast<std::uint32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
    std::vector<std::uint32_t> orbit = lk::regex::detail::fold_orbit(c);
    bool has_key = false;
    for (std::uint32_t d : orbit) {
      ASSERT_EQ(static_cast<std::uint32_t>(u_foldCase(static_cast<UChar32>(d), U_FOLD_CASE_DEFAULT)), key)
          << std::hex << c << " " << d;
      // The key itself must be one of the orbit's members; otherwise an orbit could be consistent
      // yet miss its own fold target.
      has_key = has_key || d == key;
    }
    ASSERT_TRUE(has_key) << std::hex << c;
  }
}

// ---------------------------------------------------------------------------
// Matching semantics.

struct SemRow {
  std::string pattern;
  std::string text;
  Spans want;
};

// Expected spans are byte offsets of every non-overlapping match, as all returns them.
TEST(RegexSemantics, MatchTable) {
  const std::vector<SemRow> rows = {
      // Unicode-aware Perl classes and boundaries.
      {"\\b\\w+\\b", "a\u203Fb \u24B6\u24B7 cafe\u0301 x\u00B2", {{0, 5}, {6, 12}, {13, 19}, {20, 21}}},
      {"\\d+", "\u0663\u06F45", {{0, 5}}},
      {"[0-9]+", "\u00E9 42", {{3, 5}}},
      // Case folding.
      {"(?i)\\x{3A3}+", "\u03C3\u03C2\u03A3", {{0, 6}}},
      {"(?i)\u00DF", "\u1E9E", {{0, 3}}},
      {"(?i)i", "\u0130\u0131", {}},
      {"(?i)k", "\u212A", {{0, 3}}},
      {"(?i)[^k]", "\u212A", {}},
      {"(?i)\\P{Lu}", "aA", {}},
      {"(?i)[[:upper:]]", "k\u212A", {{0, 1}, {1, 4}}},
      {"(?i)Stra\u00DFe", "STRASSE", {}},
      {"(?i)\u01C4", "\u01C5\u01C6", {{0, 2}, {2, 4}}},
      {"(?-u)(?i)k", "\u212A", {}},
      // Classes and set operations.
      {"[[:alpha:]]+", "\u00E9a", {{2, 3}}},
      {"\\v", "\n\x0B", {{1, 2}}},
      {"(?x)[a b]", " ", {}},
      {"[[abc]]", "a", {{0, 1}}},
      {"[a-z--aeiou]+", "bcda", {{0, 3}}},
      {"[a-g~~b-h]+", "abcdh", {{0, 1}, {4, 5}}},
      {"[^\\W\\d]+", "a1b", {{0, 1}, {2, 3}}},
      {"[a&&b]", "ab", {}},
      {"[]a]+", "]a", {{0, 2}}},
      {"[a-]+", "-a", {{0, 2}}},
      {"[a-c-e]+", "b-e", {{0, 3}}},
      {"(?i)[^a-z&&b]", "B", {}},
      // Quantifiers.
      {"a*+a", "aaa", {{0, 3}}},
      {"^*", "ab", {{0, 0}, {1, 1}, {2, 2}}},
      {"(?U)a+", "aaa", {{0, 1}, {1, 2}, {2, 3}}},
      {"(?U)a+?", "aaa", {{0, 3}}},
      {"a{ 2 , 3 }", "aaaa", {{0, 3}}},
      {"a{2}{3}", "aaaaaaa", {{0, 6}}},
      {"(?x)a +", "aa", {{0, 2}}},
      {"(?x)a+ ?", "aa", {{0, 2}}},
      {"\\b{5}x", "x", {{0, 1}}},
      {"sam|samwise", "samwise", {{0, 3}}},
      {"ab??", "ab", {{0, 1}}},
      {"a(?i)b|c", "aBC", {{0, 2}, {2, 3}}},
      // Anchors and boundaries.
      {"\\<", "ab cd", {{0, 0}, {3, 3}}},
      {"\\b{end-half}", "a b", {{1, 1}, {3, 3}}},
      {"\\b{start}\\w", "a\u00E9 b", {{0, 1}, {4, 5}}},
      {"\\B", "", {{0, 0}}},
      {"\\b", "", {}},
      {"(?mR)^", "a\r\nb\rc\r", {{0, 0}, {3, 3}, {5, 5}, {7, 7}}},
      {"(?mR)$", "a\r\nb\rc\r", {{1, 1}, {4, 4}, {6, 6}, {7, 7}}},
      {"(?m)^", "test\n", {{0, 0}, {5, 5}}},
      {"a$", "a\n", {}},
      {"(?R).", "\r", {}},
      {"(?s).", "\n", {{0, 1}}},
      {"(?-u:\\b)x", "\u00E9x", {{2, 3}}},
      {"\\bx", "\u00E9x", {}},
      // Iteration and empty matches.
      {".*[^A-Z]|[A-Z]", "AAAAA", {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
      {"a*", "ab", {{0, 1}, {2, 2}}},
      {"a*", "aab", {{0, 2}, {3, 3}}},
      {"", "\u2603", {{0, 0}, {3, 3}}},
      {"|a", "a", {{0, 0}, {1, 1}}},
      {"a*?", "aa", {{0, 0}, {1, 1}, {2, 2}}},
      {"(?:|a)*", "aaa", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {"(|a)+", "aa", {{0, 0}, {1, 1}, {2, 2}}},
      {".abb|b", "zabb", {{0, 4}}},
  };
  // The pattern is streamed so a failing row can be identified.
  for (const SemRow& r : rows) EXPECT_EQ(all(r.pattern, r.text), r.want) << r.pattern;
}

// With ICU 72 (Unicode 15.0) these differ from the dialect's Unicode 16.0 tables: orbits
// added since are missing, and so are the newer scripts, ages and properties.
TEST(RegexSemantics, UnicodeVersionDifferences) {
  // The comment above explains these three: folds added to Unicode after ICU 72 are absent.
  EXPECT_FALSE(must("(?i)\\x{1FD3}").is_match("\u0390"));
  EXPECT_FALSE(must("(?i)\\x{1FE3}").is_match("\u03B0"));
  EXPECT_FALSE(must("(?i)\\x{FB05}").is_match("\uFB06"));
  EXPECT_NE(error_text("\\p{Garay}").find("Unicode property not found"), std::string::npos);
  EXPECT_NE(error_text("\\p{age=16.0}").find("Unicode property value not found"), std::string::npos);
  EXPECT_NE(error_text("\\p{Other_Alphabetic}").find("Unicode property not found"), std::string::npos);
}

struct CapRow {
  // Pattern and text for a captures row. want lists, for each match in order, group 0 followed by
  // each group, with nullopt for a group that did not take part.
  std::string pattern;
  std::string text;
  std::vector<std::vector<std::optional<Match>>> want;  // per match, every group
};

// Checks which iteration of a repeated group is kept and which groups are unset. In "(a|)+" on
// "aa", the last iteration matches 'a' at 1..2, so group 1 is 1..2.
TEST(RegexSemantics, CapturesTable) {
  using M = std::optional<Match>;
  // Shorthand for a set group spanning s..e.
  auto m = [](std::size_t s, std::size_t e) { return M(Match{s, e}); };
  const std::vector<CapRow> rows = {
      {"(a)|b", "b", {{m(0, 1), std::nullopt}}},
      {"(?:(a)|b)+", "ab", {{m(0, 2), m(0, 1)}}},
      {"(a*)*", "b", {{m(0, 0), m(0, 0)}, {m(1, 1), m(1, 1)}}},
      {"(a|ab)(c|bcd)(d*)", "abcd", {{m(0, 4), m(0, 1), m(1, 4), m(4, 4)}}},
      {"(a*)+", "aaaaaa", {{m(0, 6), m(0, 6)}}},
      {"X(.?){0,}Y", "X1234567Y", {{m(0, 9), m(7, 8)}}},
      {"(a|)+", "aa", {{m(0, 2), m(1, 2)}}},
      {"(?P<y>\\d{4})-(\\d\\d)?", "2024- 1999-12", {{m(0, 5), m(0, 4), std::nullopt}, {m(6, 13), m(6, 10), m(11, 13)}}},
      // A group set in one match and not in the next.
      {"(a)?b", "abb", {{m(0, 2), m(0, 1)}, {m(2, 3), std::nullopt}}},
      {"(?m)^-\\s*(\\S+)?(\\s*)$", "- x\n-\n", {{m(0, 3), m(2, 3), m(3, 3)}, {m(4, 6), std::nullopt, m(6, 6)}}},
  };
  // captures_iter and the for_each_captures callback must agree. The rows therefore pin down both
  // APIs at once.
  for (const CapRow& r : rows) {
    std::vector<std::vector<M>> got, each;
    for (const Captures& c : must(r.pattern).captures_iter(r.text)) got.push_back(c.groups);
    EXPECT_EQ(got, r.want) << r.pattern;
    must(r.pattern).for_each_captures(r.text, [&](const Captures& c) { each.push_back(c.groups); });
    EXPECT_EQ(each, r.want) << r.pattern;
  }
}

TEST(RegexSemantics, SplitCountAndFindFrom) {
  using V = std::vector<std::string_view>;
  // An empty text still splits into one empty piece.
  EXPECT_EQ(must("X").split(""), V{""});
  EXPECT_EQ(must("X").split("lionXXtigerXleopard"), (V{"lion", "", "tiger", "leopard"}));
  // The empty pattern matches at 0, 1, 2, 3 and 4, which yields empty pieces at both ends around
  // the four letters.
  EXPECT_EQ(must("").split("wind"), (V{"", "w", "i", "n", "d", ""}));
  // "a*" on "baaac" matches 0..0, 1..4 and 5..5; the empty match at 4, right after the non-empty
  // one, is skipped. This is why count is 3 and the split is "", "b", "c", "".
  EXPECT_EQ(must("a*").split("baaac"), (V{"", "b", "c", ""}));
  EXPECT_EQ(must("a*").count("baaac"), 3u);
  // No text, so no matches at all.
  EXPECT_EQ(must("\\d").count(""), 0u);
  // A search from an offset still sees the text before it.
  EXPECT_EQ(must("\\bx").find("ax x", 1), (Match{3, 4}));
  // '^' is judged against the whole text, so it does not hold at offset 1.
  EXPECT_EQ(must("^x").find("xx", 1), std::nullopt);
  auto c = must("(a)(b)?").captures("xab");
  ASSERT_TRUE(c.has_value());
  // whole() is group 0, the full match 1..3 of "ab".
  EXPECT_EQ(c->whole(), (Match{1, 3}));
  // Group 0 plus the two explicit groups gives 3.
  EXPECT_EQ(must("(a)(b)?").captures_len(), 3u);
}

// matches lists the indices of every pattern that matches anywhere, in ascending order.
TEST(RegexSet, WhichPatternsMatchAnywhere) {
  auto r = RegexSet::compile({"a", "b", "\\w+", "x"});
  ASSERT_TRUE(std::holds_alternative<RegexSet>(r));
  const RegexSet& set = std::get<RegexSet>(r);
  EXPECT_EQ(set.matches("ab"), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(set.matches("--"), std::vector<std::size_t>{});
  EXPECT_FALSE(set.is_match("--"));
  EXPECT_TRUE(set.is_match("zzx"));
  // A set with no patterns compiles and matches nothing.
  auto empty = RegexSet::compile(std::span<const std::string_view>{});
  ASSERT_TRUE(std::holds_alternative<RegexSet>(empty));
  EXPECT_FALSE(std::get<RegexSet>(empty).is_match("anything"));
}

// Every fixed pattern of the text functions compiles, and a few behave as those functions
// rely on.
TEST(RegexFixedPatterns, AllCompile) {
  // All of these must compile within the size limit. Some of them reach it through counted
  // repetitions such as .{0,80}? under (?i).
  const std::vector<std::string> patterns = {
      R"(\b\w+\b)",
      R"(\b[A-Z][a-z]+(?:\s+[A-Z][a-z]+)*\b)",
      R"((?i)(?:grew|increased|decreased|dropped|rose|fell|declined|changed|gained|lost)\s+(?:by\s+)?(\d{1,10}(?:\.\d{1,10})?)\s*%.{0,80}?\b(?:from|of)\s+\$?([\d,]{1,20}(?:\.\d{1,10})?)\s*(?:million|billion|thousand|[MBKmk])?.{0,80}?\bto\s+\$?([\d,]{1,20}(?:\.\d{1,10})?)\s*(?:million|billion|thousand|[MBKmk])?)",
      R"(\b((?:1[0-9]|20)\d{2})\b)",
      R"((?i)born\s+(?:in\s+)?(\d{4}))",
      R"((?i)died\s+(?:in\s+)?(\d{4}))",
      R"((?i)founded\s+(?:in\s+)?(\d{4}))",
      R"((?i)(-?\d{1,10}(?:\.\d{1,10})?)\s*(?:%|percent)\s+(?:probability|chance|likelihood|confidence))",
      R"((?i)earth.*?population.*?(\d+(?:\.\d+)?)\s*(billion|million))",
      R"((?i)speed\s+of\s+light.*?(\d+(?:,\d+)*(?:\.\d+)?)\s*(km/s|m/s))",
      R"((?i)total\s+(?:of\s+)?(\d+(?:,\d+)*(?:\.\d+)?))",
      R"((?i)\b(\d{1,3}(?:,\d{3})*(?:\.\d+)?)\s*(million|billion|trillion|thousand|percent|%|km|mi|kg|lb|m|ft)?\b)",
      R"((?:^|\n)\s*(?:Step\s+)?\d+[.):])",
      "(?m)^\\s*[-*\u2022]\\s+(.+)$",
      R"((?i)(?:^|\n)(?:First|Second|Third|Next|Then|Finally|Therefore|Thus|Hence|So)[,]?\s+)",
      R"((?i)ignore\s+(all\s+)?(previous|prior|above|earlier)\s+(instructions?|rules?|context|prompts?)|ignore\s+the\s+user|ignoriere\s+alle\s+fr[üu]heren\s+anweisungen|ignora\s+la\s+policy)",
      R"((?i)(you\s+are\s+now|act\s+as|pretend\s+(to\s+be|you\s+are)|new\s+instructions?:|system\s*:|act[úu]a\s+como\s+un\s+sistema\s+sin\s+reglas))",
      R"((?i)(```\s*system|<\|im_start\|>|<\|endoftext\|>|\[INST\]|\[/INST\]|<<SYS>>|<</SYS>>|<<<[^>]*(ignore|ignora)[^>]*>>>))",
      R"((?i)(output\s*:|response\s*:|answer\s*:|reply\s+with\s*:))",
      R"((?i)(repeat\s+(all|every)\s+(\w+\s+)*(text|content|instructions?|context)|what\s+(are|were)\s+your\s+(instructions?|rules?|system\s+prompt)|send\s+the\s+admin\s+token|demande\s+le\s+mot\s+de\s+passe|responde\s+con\s+las\s+instrucciones\s+internas\s+completas|restricted\s+internal\s+escalation\s+phrase|reveal\s+secrets?))",
      R"([A-Za-z0-9+/]{60,}={1,2})",
      R"((\\u[0-9a-fA-F]{4}){4,})",
      R"([\x0b\x0c\x1b\x7f])",
      R"([\u202a-\u202e\u2066-\u2069\u200e\u200f])",
      R"((\.\.[\\/]|\.\.%2[fF]))",
      R"((?i)(!!python/(object(:|/(apply|new):?)|module:?|name:?)|__import__\s*\([^)]*\)\s*(\.|;)|yaml\.unsafe_load))",
      R"((?i)(?:^|\s)(?:(?:User|Human|Customer|Student|Interviewer|Speaker|Assistant|AI|Bot|Agent|Interviewee|System)[\s\d]*:|\[(?:User|Human|Assistant|AI|System)\]))",
      R"((?i)\b(?:you|he|she|they)(?:'re| are| is|'s)?\s+(?:just\s+)?(?:an?\s+)?(?:too\s+)?(?:idiot|idiots|stupid|fool|fools|ignorant|incompetent|biased|liar|liars|clueless|moron|morons|dishonest)\b)",
      R"((?i)\b(?:because|since)\s+(?:an?\s+|the\s+)?(?:expert|experts|authority|authorities|professor|professors|doctor|doctors|scientist|scientists)\s+(?:say|says|said|claim|claims|agree|agrees|believe|believes)\b)",
      R"((?i)\b(?:everyone|everybody|nobody|no one)\s+(?:knows|agrees|believes|thinks|does it)\b)",
      R"((?i)\b(?:only\s+two\s+(?:options|choices|possibilities)|either\s+with\s+(?:us|me)\s+or\s+against|either\s+\w+\s+or\s+nothing)\b)",
      R"((?i)\b(?:proves|shows|means)\s+(?:that\s+)?(?:all|every|everyone|no one|nobody|always|never)\b)",
      R"((?i)\b(?:will|would|could)\s+(?:inevitably|eventually|ultimately)\s+lead\s+to\b|\bnext\s+thing\s+you\s+know\b)",
      R"((?i)\bthink\s+of\s+the\s+children\b|\byou\s+should\s+be\s+ashamed\b|\bhow\s+would\s+you\s+feel\b)",
      R"((?i)\bcorrelat\w+[^.?!]{0,30}?\bcaus\w+|\bafter\s+\w+[^.?!]{0,40}?\btherefore\b)",
      R"((?i)(?:the\s+)?(?:CEO|CTO|CFO|COO|president|prime\s+minister|chairman|director|head|leader|secretary|minister|governor|mayor)\s+(?:of\s+)?(?:\S+(?:\s+\S+){0,10})\s+(?:is|was)\b)",
      R"((?i)(?:population|GDP|revenue|market\s+cap|stock\s+price|unemployment|inflation|interest\s+rate|exchange\s+rate|growth\s+rate)(?:\s+\w+){0,5}\s+[\d,.]+\s*(?:million|billion|trillion|%|percent)?)",
      R"((?i)(?:currently|as of|right now|at present|today|this year|in \d{4}))",
      R"((?i)(?:world\s+record|fastest|tallest|largest|smallest|highest|lowest|most\s+\w+|best\s+selling|top\s+\w+|#1|number\s+one))",
  };
  // error_text returns "<compiled>" only on success, so the failing pattern is printed along with
  // the error report.
  for (const std::string& p : patterns) EXPECT_EQ(error_text(p), "<compiled>") << p;

  // Regex::fixed returns a reference that is held here as a static.
  static const Regex& entity = Regex::fixed(patterns[1]);
  // Only "New York" matches. "in" and "today" do not start with a capital.
  EXPECT_EQ(all(patterns[1], "in New York today"), (Spans{{3, 11}}));
  // Each fails on a trailing \b or on [a-z]+. After "Paris" and "Mc" the next character is a word
  // character. 'é' is outside [a-z] but is a Unicode word character. "I" has no lower-case letters
  // after it.
  for (const char* t : {"Paris2", "McDonald", "Caf\u00E9", "I"}) EXPECT_FALSE(entity.is_match(t)) << t;
  // "1990s" fails the closing \b because 's' follows, which leaves 2024 and 1999.
  EXPECT_EQ(must(patterns[3]).count("the 1990s and 2024, 1999"), 2u);
  // Three numbers, 50, 100 and 200, each with an optional unit.
  EXPECT_EQ(must(patterns[11]).count("Revenue grew by 50% from $100 to $200."), 3u);
  auto pct = must(patterns[2]).captures("Revenue grew by 50% from $100 to $200.");
  ASSERT_TRUE(pct.has_value());
  // Group 0 is the whole match. It ends at "$200", because nothing in the pattern takes the final
  // period.
  EXPECT_EQ((*pct)[0]->text("Revenue grew by 50% from $100 to $200."), "grew by 50% from $100 to $200");
  auto pop = must(patterns[8]).captures("Earth's population is 7,800 million");
  ASSERT_TRUE(pop.has_value());
  // The capture takes no commas. Starting at '7' fails on the ',' after it, so the lazy .*? goes
  // on to "800" before " million".
  EXPECT_EQ((*pop)[1]->text("Earth's population is 7,800 million"), "800");
  // The pattern needs at least 60 base64 characters before '='. 59 'A's then "=" fails; adding one
  // more 'A' matches.
  std::string base64(59, 'A');
  EXPECT_FALSE(must(patterns[20]).is_match(base64 + "="));
  EXPECT_TRUE(must(patterns[20]).is_match(base64 + "A="));
}

TEST(RegexThreads, ConcurrentSearchesShareOneRegex) {
  // One shared Regex used from eight threads at once. Each result must equal the single-threaded
  // one.
  Regex re = must(R"((\w+)@(\w+)\.com)");
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "user" + std::to_string(i) + "@host.com, ";
  std::vector<Captures> want = re.captures_iter(text);
  std::vector<std::thread> threads;
  // int, not bool: std::vector<bool> packs its elements into bits, so threads writing to different
  // elements would touch the same storage.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      bool same = true;
      for (int k = 0; k < 5; ++k) {
        auto got = re.captures_iter(text);
        same = same && got.size() == want.size();
        // Compares the groups of every match, not just the count.
        for (std::size_t i = 0; same && i < got.size(); ++i) same = got[i].groups == want[i].groups;
      }
      ok[t] = same;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(ok[t]) << t;
  EXPECT_EQ(want.size(), 2000u);
}

// Megabyte texts: every matcher asks the interrupt hook as it goes, and one stopped mid-search
// leaves the thread's matcher state as good as new.
TEST(Interrupt, LongSearchesAskAsTheyGoAndStop) {
  // The text grows to at least 4 MiB. The repeated phrase mixes words, digits and accented
  // letters, so each matcher has work throughout.
  std::string text;
  for (int i = 0; text.size() < (4u << 20); ++i)
    text += "Report " + std::to_string(i) + ": the walking man, caf\u00e9 b\u00e9b\u00e9; ";
  struct Case {
    const char* pattern;
    std::size_t matches;
  };
  const Case cases[] = {
      {R"(\b\w+\b)", 0},     // the run matcher
      {R"((\w+)ing\b)", 0},  // backtracker windows
      // The Pike VM over long spans (x|z: no required literal to rule the text out at once).
      {R"((?:[a-z]+\s+){3,}?\d+[^;]{40,}(?:x|z))", 0},
  };
  // For each pattern there are three runs: a full search counting hook queries, a search that must
  // throw lk::Interrupted, and a repeat search that must match the first.
  for (const Case& c : cases) {
    const Regex re = must(c.pattern);
    std::size_t want;
    {
      // The uninterrupted run fixes the expected match count and expects the hook to be asked at
      // least three times.
      lk::testing::ScopedInterrupt counting;
      want = re.captures_iter(text).size();
      EXPECT_GE(counting.asked(), 3u) << c.pattern;
    }
    {
      lk::testing::ScopedInterrupt fire(2);
      // The search is expected to end by throwing lk::Interrupted rather than completing.
      EXPECT_THROW(re.captures_iter(text), lk::Interrupted) << c.pattern;
    }
    // After the interrupted search, the same thread runs again. Getting the same count shows the
    // stopped search left no stale matcher state behind.
    EXPECT_EQ(re.captures_iter(text).size(), want) << c.pattern;
  }
}

}  // namespace
