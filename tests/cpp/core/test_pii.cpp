/*
 * Tests the PII scanner, which compiles named patterns as one set and returns byte-offset matches
 * ordered by pattern position, then by text position. Construction failures surface as
 * lk::ValueError, and error_of captures their messages. One test checks the set against each
 * pattern run alone through the regex library, which defines the expected result. Others count
 * regex steps to show the work grows linearly for backtracking-hostile patterns and for line-start
 * patterns with a hit on every line. The interrupt hook is process-wide, so the interrupt test
 * clears it again.
 */
#include "core/pii.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "regex/regex.hpp"

namespace {

using lk::pii::PiiMatch;
using lk::pii::PiiScanner;
using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Returns the ValueError message from building a scanner, or "(compiled)" if construction
// succeeds. Any other exception escapes and fails the test.
std::string error_of(const Pairs& pairs) {
  try {
    PiiScanner s(pairs);
  } catch (const lk::ValueError& e) {
    return e.message;
  }
  return "(compiled)";
}

TEST(PiiScanner, ResultsInPatternOrderThenTextOrder) {
  // The text starts with a two-byte character, so 42 spans bytes 3 to 5 and 7 spans 10 to 11. The
  // repeated pattern reports its matches again under its own name, and a pattern without hits adds
  // nothing.
  const PiiScanner s(Pairs{{"num", "[0-9]+"}, {"word", "[a-z]+"}, {"num2", "[0-9]+"}, {"none", "zzz"}});
  EXPECT_EQ(s.size(), 4u);
  const std::vector<PiiMatch> want = {{"num", 3, 5}, {"num", 10, 11}, {"word", 6, 9}, {"num2", 3, 5}, {"num2", 10, 11}};
  EXPECT_EQ(s.scan("\u00E9 42 abc 7"), want);
}

TEST(PiiScanner, EmptyTextAndEmptyMatches) {
  const PiiScanner s(Pairs{{"a", "a*"}});
  EXPECT_TRUE(s.scan("").empty());
  // After an empty match the search steps one character ahead. "b" thus gives empty hits at 0 and
  // 1. "aab" gives "aa" and then an empty hit at 3, with none at 2 where the nonempty match ended.
  EXPECT_EQ(s.scan("b"), (std::vector<PiiMatch>{{"a", 0, 0}, {"a", 1, 1}}));
  // Empty matches never land inside a multi-byte character.
  EXPECT_EQ(s.scan("\u00E9"), (std::vector<PiiMatch>{{"a", 0, 0}, {"a", 2, 2}}));
  EXPECT_EQ(s.scan("aab"), (std::vector<PiiMatch>{{"a", 0, 2}, {"a", 3, 3}}));
}

TEST(PiiScanner, NoPatterns) {
  const PiiScanner s(Pairs{});
  EXPECT_EQ(s.size(), 0u);
  EXPECT_TRUE(s.scan("anything 123").empty());
}

TEST(PiiScanner, MatchesOfOnePatternNeverOverlap) {
  // Same-named duplicates stay separate entries. Each resumes after its last match, so "12345"
  // yields 12 and 34, not 23 or the lone 5.
  const PiiScanner s(Pairs{{"d", "[0-9]{2}"}, {"d", "[0-9]{2}"}});
  EXPECT_EQ(s.scan("12345"), (std::vector<PiiMatch>{{"d", 0, 2}, {"d", 2, 4}, {"d", 0, 2}, {"d", 2, 4}}));
}

// The set's report: the first pattern that fails to parse, before any translation error of an
// earlier one; a set too large together although each pattern alone is small enough.
TEST(PiiScanner, CompileErrorsAreTheSetsReport) {
  EXPECT_EQ(error_of(Pairs{{"x", "ok"}, {"y", "("}}), "regex parse error:\n    (\n    ^\nerror: unclosed group");
  EXPECT_EQ(error_of(Pairs{{"x", "\\p{Foo}"}, {"y", "("}}), "regex parse error:\n    (\n    ^\nerror: unclosed group");
  EXPECT_EQ(
      error_of(Pairs{{"x", "(?=a)"}}),
      "regex parse error:\n    (?=a)\n    ^^^\nerror: look-around, including look-ahead and look-behind, is not supported");
  EXPECT_EQ(error_of(Pairs{{"x", "(a)\\1"}}),
            "regex parse error:\n    (a)\\1\n       ^^\nerror: backreferences are not supported");
  const std::string limit = "Compiled regex exceeds size limit of 10485760 bytes.";
  EXPECT_EQ(error_of(Pairs{{"x", "\\w{300}"}}), limit);
  EXPECT_EQ(error_of(Pairs{{"x", "\\w{200}"}}), "(compiled)");
  EXPECT_EQ(error_of(Pairs{{"x", "\\w{150}"}, {"y", "\\w{150}"}}), limit);
  // 251 nesting levels, one past the limit named in the message; only that substring of the error
  // is checked.
  std::string deep(251, '(');
  deep += std::string(251, ')');
  EXPECT_NE(error_of(Pairs{{"x", deep}}).find("error: exceed the maximum number of nested parentheses/brackets (250)"),
            std::string::npos);
}

// The set only saves work: the result is every pattern's own loop, in pattern order.
TEST(PiiScanner, SameAsRunningEveryPattern) {
  const std::vector<std::string_view> patterns = {R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})",
                                                  R"(\b\d{3}[-. ]?\d{3}[-. ]?\d{4}\b)",
                                                  R"(\b\d{3}-\d{2}-\d{4}\b)",
                                                  R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)",
                                                  R"((?i)\bde\d{2}(?:\s?\d{4}){4}\s?\d{2}\b)",
                                                  R"(x*)",
                                                  R"(\bzz+\b)",
                                                  R"(^a)",
                                                  R"(b$)",
                                                  R"((?m)^\d)"};
  Pairs pairs;
  // Names alternate by index, so the expected results are grouped by pattern index, not by name.
  for (std::size_t i = 0; i < patterns.size(); ++i) pairs.emplace_back(i % 2 ? "odd" : "even", patterns[i]);
  const PiiScanner s(pairs);
  static const char* kPieces[] = {"a",    "b", "x",  "1",      "23", "-",  ".",   "@",
                                  "mail", " ", "\n", "\u00E9", "zz", "de", "4567"};
  std::mt19937 rng(5);
  for (int k = 0; k < 400; ++k) {
    std::string text;
    for (int n = static_cast<int>(rng() % 30); n > 0; --n) text += kPieces[rng() % std::size(kPieces)];
    std::vector<PiiMatch> want;
    // An empty text must give no matches at all, even though x* could match empty there.
    if (!text.empty()) {
      for (std::size_t i = 0; i < patterns.size(); ++i) {
        const lk::regex::Regex re(patterns[i]);
        // The reference: each pattern compiled alone and iterated with find_iter, its matches
        // appended in pattern order.
        for (const auto& m : re.find_iter(text)) want.push_back({i % 2 ? "odd" : "even", m.start, m.end});
      }
    }
    ASSERT_EQ(s.scan(text), want) << "[" << text << "]";
  }
}

TEST(PiiScanner, InterruptStopsALongScan) {
  const PiiScanner s(Pairs{{"c", "a"}});
  const std::string text(100000, 'a');
  // The hook reports an interrupt on every poll, so a 100,000-byte scan must stop with
  // Interrupted. With the hook cleared, the same scan finds one match per byte.
  lk::set_interrupt_hook([] { return true; });
  EXPECT_THROW(s.scan(text), lk::Interrupted);
  // The hook is process-wide; clearing it keeps later scans in this process from being
  // interrupted.
  lk::set_interrupt_hook(nullptr);
  EXPECT_EQ(s.scan(text).size(), text.size());
}

// Catastrophic shapes for backtracking engines: the work grows with the text, not faster.
TEST(PiiScanner, CatastrophicPatternsStayLinear) {
  const PiiScanner s(Pairs{{"a", "(x+x+)+y"},
                           {"b", "(a+)+$"},
                           {"c", "(a|aa)*b"},
                           {"d", "(\\w+\\s?)+$"},
                           {"e", "\\d{3}-\\d{4}"},
                           {"f", "(a|a)*b"}});
  for (const char* unit : {"x", "a", "ab "}) {
    auto steps = [&](std::size_t n) {
      std::string text;
      while (text.size() < n) text += unit;
      // The trailing "!" means the text never ends on a whole unit, so the end-anchored and
      // y-terminated patterns are tried across the full length.
      text += "!";
      const std::uint64_t before = lk::regex::thread_step_count();
      (void)s.scan(text);
      return lk::regex::thread_step_count() - before;
    };
    const std::uint64_t small = steps(20000), large = steps(200000);
    EXPECT_GT(small, 0u) << unit;
    // Ten times the text with a 10% allowance.
    EXPECT_LE(static_cast<double>(large) / static_cast<double>(small), 11.0) << unit;
  }
}

// A caller's line-start pattern with a hit at every line start: the scan's work grows with the
// text, not with its square (each search is short; the loop over them must be too).
TEST(PiiScanner, LineStartPatternsStayLinear) {
  // Each row pairs a multi-line pattern with a unit that puts a hit at every line start; lazy and
  // greedy quantifiers and extra flags vary how line ends are found.
  const struct {
    const char* pattern;
    const char* unit;
  } rows[] = {{R"((?m)^\s*?$)", "\u00A0\n"}, {R"((?m)^\s*?$)", "\n"},  {R"((?m)^(?:a|\s)*?$)", " \n"},
              {R"((?mR)^[^\n]*?$)", "\r"},   {R"((?mR)^\s*?$)", "\n"}, {R"((?m)^\s*$)", " \n"}};
  for (const auto& r : rows) {
    const PiiScanner s(Pairs{{"line", r.pattern}});
    auto steps = [&](std::size_t n) {
      std::string text;
      while (text.size() < n) text += r.unit;
      const std::uint64_t before = lk::regex::thread_step_count();
      EXPECT_FALSE(s.scan(text).empty()) << r.pattern;
      return lk::regex::thread_step_count() - before;
    };
    // Four times the text with a 10% allowance; a scan that restarted long searches from each line
    // start would exceed it.
    const std::uint64_t small = steps(16384), large = steps(65536);
    EXPECT_GT(small, 0u) << r.pattern;
    EXPECT_LE(static_cast<double>(large) / static_cast<double>(small), 4.4) << r.pattern << " on [" << r.unit << "]";
  }
}

}  // namespace
