// The matchers must agree on every search, captures included, with each other and with a
// plain Pike VM that skips no start and no branch: random patterns over a small alphabet,
// random texts, each engine forced in turn.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "regex/dfa.hpp"
#include "regex/exec.hpp"
#include "regex/hir.hpp"
#include "regex/parse.hpp"
#include "regex/program.hpp"
#include "regex/regex.hpp"
#include "regex/utf8.hpp"

namespace {

using namespace lk::regex::detail;

class PatternGen {
 public:
  explicit PatternGen(std::uint32_t seed) : rng_(seed) {}

  std::string pattern() { return alt(0); }

  std::string text() {
    static const char* kPieces[] = {"a", "b", "c", " ", "\n", "\u00E9", "ab", "\r"};
    std::string t;
    int n = pick(12);
    for (int i = 0; i < n; ++i) t += kPieces[pick(8)];
    return t;
  }

 private:
  std::mt19937 rng_;
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

  std::string alt(int depth) {
    std::string s = concat(depth);
    while (pick(4) == 0) s += "|" + concat(depth);
    return s;
  }
  std::string concat(int depth) {
    std::string s;
    int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) s += repeat(depth);
    return s;
  }
  std::string repeat(int depth) {
    std::string a = atom(depth);
    static const char* kOps[] = {"", "", "*", "+", "?", "*?", "+?", "??", "{2}", "{0,2}", "{1,}", "{1,3}?"};
    return a + kOps[pick(12)];
  }
  std::string atom(int depth) {
    static const char* kAtoms[] = {"a",
                                   "b",
                                   "c",
                                   ".",
                                   "[ab]",
                                   "[^a]",
                                   "\\w",
                                   "\\s",
                                   "\\b",
                                   "\\B",
                                   "^",
                                   "$",
                                   "(?m:^)",
                                   "(?m:$)",
                                   "\u00E9",
                                   "(?i)A",
                                   "\\b{start}",
                                   "",
                                   "ab",
                                   "[ab]{2,}",
                                   "\\n",
                                   "(?mR:^)",
                                   "\\A",
                                   "(?mR:$)",
                                   "\\z",
                                   "\\b{end}",
                                   "\\b{start-half}",
                                   "\\b{end-half}",
                                   "(?-u:\\b)",
                                   "(?-u:\\B)",
                                   "\\<",
                                   "\\>",
                                   "(?i)\u00C9",
                                   "[^\\n]"};
    if (depth < 3 && pick(4) == 0) {
      switch (pick(3)) {
        case 0: return "(" + alt(depth + 1) + ")";
        case 1: return "(?:" + alt(depth + 1) + ")";
        default: return "(?P<g" + std::to_string(depth) + std::to_string(pick(1000)) + ">" + alt(depth + 1) + ")";
      }
    }
    return kAtoms[pick(static_cast<int>(std::size(kAtoms)))];
  }
};

std::vector<std::size_t> run(const Program& prog, const std::string& text, std::size_t start, Mode mode, Engine e,
                             bool& found) {
  std::uint32_t n = mode == Mode::Earliest ? 0 : prog.nslots;
  std::vector<std::size_t> slots(prog.nslots, kUnset);
  found = search(prog, text, start, text.size(), false, mode, slots.data(), n, e);
  return slots;
}

// The pattern ready to compile, or nothing where it is rejected.
std::optional<Translated> translated(const std::string& pat) {
  auto parsed = parse(pat);
  if (!std::holds_alternative<Ast>(parsed)) return std::nullopt;
  auto tr = translate(std::get<Ast>(parsed));
  if (!std::holds_alternative<Translated>(tr)) return std::nullopt;
  return std::move(std::get<Translated>(tr));
}

// Inside a character: text[i] is a UTF-8 continuation byte (searches start and end between characters).
bool mid_char(const std::string& text, std::size_t i) {
  return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
}

// Up to max - 1 pieces drawn at random, joined.
template <std::size_t N>
std::string pieces_text(std::mt19937& rng, const char* const (&pieces)[N], std::uint32_t max) {
  std::string text;
  for (int n = static_cast<int>(rng() % max); n > 0; --n) text += pieces[rng() % N];
  return text;
}

// Each engine against the plain Pike VM on text[start, end): the groups of the leftmost-first
// match, and whether there is a match at all.
::testing::AssertionResult engines_agree(const Program& prog, const std::string& text, std::size_t start,
                                         std::size_t end, std::initializer_list<Engine> engines) {
  std::vector<std::size_t> sr(prog.nslots, kUnset);
  const bool fr = search(prog, text, start, end, false, Mode::Leftmost, sr.data(), prog.nslots, Engine::Reference);
  for (Engine e : engines) {
    std::vector<std::size_t> se(prog.nslots, kUnset);
    const bool fe = search(prog, text, start, end, false, Mode::Leftmost, se.data(), prog.nslots, e);
    const bool any = search(prog, text, start, end, false, Mode::Earliest, nullptr, 0, e);
    if (fe != fr || (fr && se != sr) || any != fr) {
      return ::testing::AssertionFailure()
             << "engine " << static_cast<int>(e) << " on [" << text << "] " << start << ".." << end;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(RegexDifferential, EnginesAgree) {
  PatternGen gen(20240611);
  int compared = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string pat = gen.pattern();
    auto tr = translated(pat);
    if (!tr) continue;
    const Translated& t = *tr;
    Program prog = compile_program({&t});
    for (int k = 0; k < 5; ++k) {
      std::string text = gen.text();
      for (std::size_t start = 0; start <= text.size(); ++start) {
        if (mid_char(text, start)) continue;
        bool fb, fp, fa;
        auto sb = run(prog, text, start, Mode::Leftmost, Engine::Backtrack, fb);
        auto sp = run(prog, text, start, Mode::Leftmost, Engine::Pike, fp);
        auto sa = run(prog, text, start, Mode::Leftmost, Engine::Auto, fa);
        bool fr;
        auto sr = run(prog, text, start, Mode::Leftmost, Engine::Reference, fr);
        ASSERT_EQ(fb, fr) << pat << " on [" << text << "] from " << start;
        ASSERT_EQ(fp, fr) << pat << " on [" << text << "] from " << start;
        ASSERT_EQ(fa, fr) << pat << " on [" << text << "] from " << start;
        if (fr) {
          ASSERT_EQ(sb, sr) << pat << " on [" << text << "] from " << start;
          ASSERT_EQ(sp, sr) << pat << " on [" << text << "] from " << start;
          ASSERT_EQ(sa, sr) << pat << " on [" << text << "] from " << start;
        }
        bool fd;
        auto sd = run(prog, text, start, Mode::Leftmost, Engine::Dfa, fd);
        ASSERT_EQ(fd, fr) << pat << " on [" << text << "] from " << start;
        if (fr) {
          // The DFA finds the span; the groups come from an NFA matcher over it.
          ASSERT_EQ(sd, sr) << pat << " on [" << text << "] from " << start;
        }
        bool fl;
        auto sl = run(prog, text, start, Mode::Leftmost, Engine::Literal, fl);
        ASSERT_EQ(fl, fr) << pat << " on [" << text << "] from " << start;
        if (fr) {
          ASSERT_EQ(sl, sr) << pat << " on [" << text << "] from " << start;
        }
        bool eb, ep, ed, el;
        run(prog, text, start, Mode::Earliest, Engine::Backtrack, eb);
        run(prog, text, start, Mode::Earliest, Engine::Pike, ep);
        run(prog, text, start, Mode::Earliest, Engine::Dfa, ed);
        run(prog, text, start, Mode::Earliest, Engine::Literal, el);
        ASSERT_EQ(eb, fb) << pat << " on [" << text << "] from " << start;
        ASSERT_EQ(ep, fb) << pat << " on [" << text << "] from " << start;
        ASSERT_EQ(ed, fb) << pat << " on [" << text << "] from " << start;
        ASSERT_EQ(el, fb) << pat << " on [" << text << "] from " << start;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 50000);
}

// Long texts push the automatic choice through its window logic and the capture pass; it must
// still agree with the plain Pike VM.
TEST(RegexDifferential, LongTextsAgree) {
  PatternGen gen(7);
  for (int i = 0; i < 300; ++i) {
    std::string pat = gen.pattern();
    auto tr = translated(pat);
    if (!tr) continue;
    const Translated& t = *tr;
    Program prog = compile_program({&t});
    std::string text;
    while (text.size() < 40000) text += gen.text();
    for (std::size_t start : {std::size_t{0}, text.size() / 3}) {
      while (mid_char(text, start)) ++start;
      bool fp, fa, fd;
      auto sp = run(prog, text, start, Mode::Leftmost, Engine::Reference, fp);
      auto sa = run(prog, text, start, Mode::Leftmost, Engine::Auto, fa);
      auto sd = run(prog, text, start, Mode::Leftmost, Engine::Dfa, fd);
      ASSERT_EQ(fa, fp) << pat;
      ASSERT_EQ(fd, fp) << pat;
      if (fa) {
        ASSERT_EQ(sa, sp) << pat;
        ASSERT_EQ(sd, sp) << pat;
      }
    }
  }
}

// Patterns of the single-run shape (`\b\w+\b` and its kin) take the run matcher; near misses
// must not. Both must agree with the plain Pike VM from every start, also when the search ends
// before the text does, on texts mixing ASCII, multi-byte word characters, combining marks and
// non-word symbols.
// The all-matches loop over the plain Pike VM.
std::vector<lk::regex::Match> reference_matches(const Program& prog, const std::string& text) {
  std::vector<lk::regex::Match> out;
  std::size_t start = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  while (start <= text.size()) {
    std::size_t s[2] = {kUnset, kUnset};
    if (!search(prog, text, start, text.size(), false, Mode::Leftmost, s, 2, Engine::Reference)) break;
    if (s[0] == s[1] && have_last && s[1] == last_end) {
      if (start >= text.size()) break;
      std::uint32_t cp;
      const auto* p = reinterpret_cast<const unsigned char*>(text.data());
      const std::size_t next = start + decode_utf8(p + start, p + text.size(), cp);
      if (!search(prog, text, next, text.size(), false, Mode::Leftmost, s, 2, Engine::Reference)) break;
    }
    out.push_back(lk::regex::Match{s[0], s[1]});
    start = last_end = s[1];
    have_last = true;
  }
  return out;
}

TEST(RegexDifferential, RunMatcherAgrees) {
  struct Row {
    const char* pattern;
    bool run;
  };
  const Row rows[] = {
      {R"(\b\w+\b)", true},
      {R"(\w+)", true},
      {R"(\b\w+)", true},
      {R"(\w+\b)", true},
      {R"(\b[a-z]+\b)", true},
      {R"(\b\d+\b)", true},
      {R"(\b\pL+\b)", true},
      {R"([ab ]+)", true},
      {R"((?-u:\b[a-z]+\b))", true},
      {R"(\b[\w--\d]+\b)", true},
      {R"((?i)\bs+\b)", true},
      {R"((?-u:\b)[ab]+)", true},
      {R"(\b[\x{E9}\x{4E2D}]+\b)", true},  // no ASCII member
      {R"([\x{0}-\x{7F}]+)", true},        // NUL included
      {R"(\b[a-cegikmo]+)", true},         // more than four ASCII ranges
      {R"(\b\w+?\b)", false},
      {R"(\b[\w ]+\b)", false},
      {R"(\B\w+\B)", false},
      {R"(\b\w*\b)", false},
      {R"((\w+))", false},
      {R"((?-u:\b)\w+(?-u:\b))", false},
      {R"(\b\w+(?-u:\b))", false},
      {R"(\b{start}\w+\b)", false},
      {R"(\b\w{2,}\b)", false},
  };
  static const char* kPieces[] = {"a", "B",  "7",      "_",      " ",          "\u00E9", "e\u0301", "\u4E2D", "\u00B2",
                                  "-", "\n", "\u00DF", "\u0130", "\U0001F600", "\u0663", "s",       "S",      "\u017F"};
  std::mt19937 rng(99);
  int compared = 0;
  for (const Row& row : rows) {
    auto tr = translated(row.pattern);
    ASSERT_TRUE(tr) << row.pattern;
    const Translated& t = *tr;
    Program prog = compile_program({&t});
    ASSERT_EQ(prog.run.valid, row.run) << row.pattern;
    const lk::regex::Regex re(row.pattern);
    for (int k = 0; k < 300; ++k) {
      std::string text;
      // Up to about a hundred bytes: the matcher classifies 64-byte blocks.
      for (int n = static_cast<int>(rng() % (k % 3 == 0 ? 40 : 14)); n > 0; --n)
        text += kPieces[rng() % std::size(kPieces)];
      // The whole loop: one pass through the run matcher.
      const auto want = reference_matches(prog, text);
      ASSERT_EQ(re.find_iter(text), want) << row.pattern << " on [" << text << "]";
      ASSERT_EQ(re.count(text), want.size()) << row.pattern << " on [" << text << "]";
      std::vector<lk::regex::Match> first_two;
      re.for_each_match(text, [&](const lk::regex::Match& m) {
        first_two.push_back(m);
        return first_two.size() < 2;
      });
      ASSERT_EQ(first_two,
                std::vector<lk::regex::Match>(want.begin(), want.begin() + std::min<std::size_t>(want.size(), 2)))
          << row.pattern << " on [" << text << "]";
      std::vector<std::size_t> bounds;
      for (std::size_t i = 0; i <= text.size(); ++i) {
        if (!mid_char(text, i)) bounds.push_back(i);
      }
      for (std::size_t b = 0; b < bounds.size(); ++b) {
        const std::size_t start = bounds[b];
        for (std::size_t end : {text.size(), bounds[(b + bounds.size()) / 2]}) {
          for (bool anchored : {false, true}) {
            std::size_t sa[2] = {kUnset, kUnset}, sr[2] = {kUnset, kUnset};
            bool fa = search(prog, text, start, end, anchored, Mode::Leftmost, sa, 2, Engine::Auto);
            bool fr = search(prog, text, start, end, anchored, Mode::Leftmost, sr, 2, Engine::Reference);
            ASSERT_EQ(fa, fr) << row.pattern << " on [" << text << "] " << start << ".." << end << " " << anchored;
            if (fr) {
              ASSERT_EQ(sa[0], sr[0]) << row.pattern << " on [" << text << "] " << start << ".." << end;
              ASSERT_EQ(sa[1], sr[1]) << row.pattern << " on [" << text << "] " << start << ".." << end;
            }
            bool ea = search(prog, text, start, end, anchored, Mode::Earliest, nullptr, 0, Engine::Auto);
            ASSERT_EQ(ea, fr) << row.pattern << " on [" << text << "] " << start << ".." << end;
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 100000);
}

// The required-literal check, the start bound taken from the literal's first occurrence and
// pure literals answered by the literal search: every start, end and anchoring, captures
// included, against the plain Pike VM, and whole loops through the public API.
TEST(RegexDifferential, LiteralPathsAgree) {
  struct Row {
    const char* pattern;
    const char* required;
    bool pure;
    bool bounded;
  };
  const Row kRows[] = {
      {"ab", "ab", true, true},
      {"a(b)(é)?", "ab", false, true},
      {"(a)(bé)", "abé", true, true},
      {"é{2}", "éé", true, true},
      {"\\bab\\b", "ab", false, true},
      {"\\w{0,3}@\\w{1,2}", "@", false, true},
      {"[^@]{0,4}@", "@", false, true},
      {"é{0,3}b", "b", false, true},
      {"(?:x|é){0,2}ab(c|éé)?", "ab", false, true},
      {"[\\w.+-]+@[\\w-]+\\.[\\w.-]+", "@", false, false},
      {"(?i)a@b", "@", false, true},
      {"(?m)^ab$", "ab", false, true},
      {"(a|b)+@", "@", false, false},
      {"a(?:bc|bd)", "a", false, true},
      {"(?:a|b)", "", false, true},
      {"a*", "", false, false},
      {"(x+x+)+y", "x", false, false},  // y is also required
      {"(?:a|b)*@(?:x|y)+\\.c", ".c", false, false},
  };
  const char* kPieces[] = {"a", "b", "@", "é", " ", "ab", "c", "x", ".", "\n", "éé", "y", ".c"};
  std::mt19937 rng(7);
  int compared = 0;
  for (const Row& row : kRows) {
    auto tr = translated(row.pattern);
    ASSERT_TRUE(tr) << row.pattern;
    const Translated& t = *tr;
    Program prog = compile_program({&t});
    EXPECT_EQ(prog.required, row.required) << row.pattern;
    EXPECT_EQ(prog.pure_literal, row.pure) << row.pattern;
    EXPECT_EQ(prog.max_len != kUnboundedLen, row.bounded) << row.pattern;
    const lk::regex::Regex re(row.pattern);
    for (int k = 0; k < 200; ++k) {
      const std::string text = pieces_text(rng, kPieces, 14);
      ASSERT_EQ(re.find_iter(text), reference_matches(prog, text)) << row.pattern << " on [" << text << "]";
      std::vector<std::size_t> bounds;
      for (std::size_t i = 0; i <= text.size(); ++i) {
        if (!mid_char(text, i)) bounds.push_back(i);
      }
      for (std::size_t b = 0; b < bounds.size(); ++b) {
        const std::size_t start = bounds[b];
        for (std::size_t end : {text.size(), bounds[(b + bounds.size()) / 2]}) {
          for (bool anchored : {false, true}) {
            std::vector<std::size_t> sr(prog.nslots, kUnset);
            const bool fr =
                search(prog, text, start, end, anchored, Mode::Leftmost, sr.data(), prog.nslots, Engine::Reference);
            for (Engine e : {Engine::Literal, Engine::Auto}) {
              std::vector<std::size_t> se(prog.nslots, kUnset);
              const bool fe = search(prog, text, start, end, anchored, Mode::Leftmost, se.data(), prog.nslots, e);
              ASSERT_EQ(fe, fr) << row.pattern << " on [" << text << "] " << start << ".." << end << " " << anchored;
              if (fr) {
                ASSERT_EQ(se, sr) << row.pattern << " on [" << text << "] " << start << ".." << end;
              }
              // The span alone (a pure literal answers it without any matcher).
              std::size_t span[2] = {kUnset, kUnset};
              ASSERT_EQ(search(prog, text, start, end, anchored, Mode::Leftmost, span, 2, e), fr);
              if (fr) {
                ASSERT_EQ(span[0], sr[0]) << row.pattern << " on [" << text << "] " << start << ".." << end;
                ASSERT_EQ(span[1], sr[1]) << row.pattern << " on [" << text << "] " << start << ".." << end;
              }
              ASSERT_EQ(search(prog, text, start, end, anchored, Mode::Earliest, nullptr, 0, e), fr)
                  << row.pattern << " on [" << text << "] " << start << ".." << end;
            }
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 20000);
}

// The DFA skips ahead from its idle state with its first-byte prefilter (single byte, ranges,
// folded pairs or table; the leading chain left to the DFA) on trial, and drops it mid-search
// where candidates come densely: the matches stay the plain Pike VM's on texts that are sparse,
// then dense, then sparse again.
TEST(RegexDifferential, PrefilterTrialAgrees) {
  const char* kPatterns[] = {
      "(?i)(?:th|ab|de)[a-z]*",
      "\\d+x?",
      "\\w+ing",
      "(?i)\\b(?:died|death)",
      "(?:^|\\s)ab:",
      "(?i)\\bk\\w",
      "[a-zA-Z]+ing",
      "[A-Za-z0-9+/]{6,}={1,2}",
      "k[a-z]{2,}",
      "\\b(?:1[0-9]|20)\\d\\b",  // pairs of byte ranges
  };
  const char* kSparse[] = {"zzz ", "qq\n", "\u00E9 ", "yy "};
  const char* kDense[] = {"th ",  "Th", "ab: ",     "1",      "died ", "DEATH", "abc",      "bAC ",
                          "dE1 ", "k",  "\u212Aa ", "\u017F", "22",    "sing",  "QUJDRA==", "kab/9+Z="};
  std::mt19937 rng(4242);
  const auto drops = lk::regex::detail::dfa_counters().prefilter_drops;
  for (const char* pat : kPatterns) {
    for (int k = 0; k < 6; ++k) {
      auto tr = translated(pat);
      ASSERT_TRUE(tr) << pat;
      const Program prog = compile_program({&*tr});  // a fresh trial
      std::string text;
      for (int part = 0; part < 3; ++part) {
        const bool dense = part == 1;
        for (int n = 0; n < 400; ++n) {
          text += dense ? kDense[rng() % std::size(kDense)] : kSparse[rng() % std::size(kSparse)];
        }
      }
      const auto want = reference_matches(prog, text);
      std::vector<lk::regex::Match> got;
      std::size_t start = 0;
      std::size_t s[2];
      while (start <= text.size()) {
        if (!search(prog, text, start, text.size(), false, Mode::Leftmost, s, 2, Engine::Dfa)) break;
        if (s[0] == s[1] && !got.empty() && got.back().end == s[1]) {
          if (start >= text.size()) break;
          std::uint32_t cp;
          const auto* p = reinterpret_cast<const unsigned char*>(text.data());
          if (!search(prog, text, start + decode_utf8(p + start, p + text.size(), cp), text.size(), false,
                      Mode::Leftmost, s, 2, Engine::Dfa))
            break;
        }
        got.push_back(lk::regex::Match{s[0], s[1]});
        start = s[1];
      }
      ASSERT_EQ(got, want) << pat;
    }
  }
  EXPECT_GT(lk::regex::detail::dfa_counters().prefilter_drops, drops);
}

// Patterns whose matches all begin with a literal, some of its letters in either case, are
// searched for that literal first (`lead` in the program): every engine must agree with the plain
// Pike VM on texts of near misses (the other case, the non-letters one bit 0x20 away, the case
// partners outside ASCII), from every start, with and without a search end before the text's.
TEST(RegexDifferential, LeadLiteralsAgree) {
  struct Row {
    const char* pattern;
    const char* lead;
  };
  const Row kRows[] = {
      {"(?i)born\\s+(?:in\\s+)?(\\d{4})", "born"},
      {"(?i)ab(?-i)C", "abC"},
      {"x(?i:ab)|x(?i:ac)d", "xa"},
      {"(?i)a@b[{]", "a@b{"},
      {"(?i)(?:ab){2}c+", "ababc"},
      {"(?i)(?:ab){2,}", "abab"},
      {"(?i)ab(c)|(?i)ab\\b|(a)(?i:B)c", "ab"},
      {"\u00E9(?i)ab", "\u00E9ab"},
      {"(?i)aok", "ao"},  // k has a partner outside ASCII (U+212A): the lead stops before it
      {"(?i)a[bc]", ""},
      {"(?i)ab\\b|ba", ""},
  };
  const char* kPieces[] = {"ab", "AB", "aB",     "Ab",     "@", "`", "[", "{",      " ",     "c",         "C",  "x",
                           "X",  "d",  "\u00E9", "\u00C9", "o", "O", "k", "\u212A", "born ", "BoRn 1999", "19", "in "};
  std::mt19937 rng(2121);
  int compared = 0;
  for (const Row& row : kRows) {
    auto tr = translated(row.pattern);
    ASSERT_TRUE(tr) << row.pattern;
    const Program prog = compile_program({&*tr});
    std::string lead = prog.lead.bytes();
    for (std::size_t k = 0; k < lead.size(); ++k)
      if (prog.lead.fold()[k]) lead[k] = static_cast<char>(lead[k] & ~0x20);
    // Folded letters shown in upper case.
    std::string want = row.lead;
    for (std::size_t k = 0; k < want.size() && k < prog.lead.fold().size(); ++k)
      if (prog.lead.fold()[k]) want[k] = static_cast<char>(want[k] & ~0x20);
    EXPECT_EQ(lead, want) << row.pattern;
    for (int k = 0; k < 150; ++k) {
      const std::string text = pieces_text(rng, kPieces, 40);
      for (std::size_t start = 0; start <= text.size(); ++start) {
        if (mid_char(text, start)) continue;
        std::size_t end = text.size();
        if (k % 2) {
          end = start + (text.size() - start) / 2;
          while (mid_char(text, end)) ++end;
        }
        ASSERT_TRUE(engines_agree(prog, text, start, end,
                                  {Engine::Auto, Engine::Dfa, Engine::Pike, Engine::Backtrack, Engine::Literal}))
            << row.pattern;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 20000);
}

// Alternations whose branches each begin with three known bytes are searched for those first
// (`fingerprints`, where the processor searches them fast): every engine, both search modes,
// must agree with the plain Pike VM on texts of the branches' pieces and near misses (other
// case, non-letters one bit 0x20 away, the long partner of `s`, bytes above 0x7F).
TEST(RegexDifferential, FingerprintsAgree) {
  const char* kPatterns[] = {
      "(?i)(output\\s*:|response\\s*:|answer\\s*:|reply\\s+with\\s*:)",
      "(?i)(!!py/(ob(:|/(ap|ne):?)|mo:?)|__im__\\s*\\([^)]*\\)\\s*(\\.|;)|yaml\\.un)",
      "\\bab@|a`c|\u00E9ab|x[b-d]b",
      "(?m)^abc|(?:de)fg+|\\bghi\\b",
  };
  const char* kPieces[] = {"out",    "OUT",    "put", "res", "RE\u017FP", "ponse", "ans", "wer", "rep", "ly",
                           " with ", ":",      " ",   "\n",  "!!py/",     "ob",    "/ap", "/ne", "mo",  "__im__",
                           "(",      ")",      ";",   ".",   "yaml.un",   "YAML",  "ab@", "ab`", "a`c", "a@c",
                           "\u00E9", "\u00C9", "x",   "b",   "abc",       "def",   "ghi", "GHI"};
  std::mt19937 rng(4242);
  int compared = 0, with_fingerprints = 0;
  for (const char* pat : kPatterns) {
    auto tr = translated(pat);
    ASSERT_TRUE(tr) << pat;
    const Program prog = compile_program({&*tr});
    with_fingerprints += !prog.fingerprints.empty();
    for (int k = 0; k < 120; ++k) {
      const std::string text = pieces_text(rng, kPieces, 60);
      for (std::size_t start = 0; start <= text.size(); ++start) {
        if (mid_char(text, start)) continue;
        ASSERT_TRUE(
            engines_agree(prog, text, start, text.size(), {Engine::Auto, Engine::Dfa, Engine::Pike, Engine::Backtrack}))
            << pat;
        ++compared;
      }
    }
  }
  if (FingerprintSearch::fast()) {
    EXPECT_EQ(with_fingerprints, 4);
  }
  EXPECT_GT(compared, 20000);
}

// The reversed DFA that finds where a match starts stops where the forward scan last restarted
// from its idle state, when that lies far (a kilobyte or more) past the search start: long
// stretches without a candidate, then clusters of candidates, some of which start a match only
// from an earlier candidate (`ab ab c`: the match starts at the first).
TEST(RegexDifferential, FarRestartsAgree) {
  const char* kPatterns[] = {"(?i)ab.*?c", "\\bab\\b.*?c", "(?:ab|b)[^\\n]*c", "(?i)ab\\s*(\\d+)", "ab(?:x*ab)*c?"};
  const char* kNear[] = {"ab", "AB", "b", "c", " ", "\n", "x", "7", "\u00E9", "abab", "ab ab c"};
  std::mt19937 rng(1024);
  for (const char* pat : kPatterns) {
    auto tr = translated(pat);
    ASSERT_TRUE(tr) << pat;
    const Program prog = compile_program({&*tr});
    for (int k = 0; k < 20; ++k) {
      std::string text;
      for (int part = 0; part < 6; ++part) {
        text.append(900 + rng() % 400, part % 2 ? 'z' : ' ');
        for (int n = static_cast<int>(rng() % 8); n > 0; --n) text += kNear[rng() % std::size(kNear)];
      }
      const auto want = reference_matches(prog, text);
      for (Engine e : {Engine::Auto, Engine::Dfa}) {
        std::vector<lk::regex::Match> got;
        std::size_t start = 0;
        bool have_last = false;
        std::size_t last_end = 0;
        while (start <= text.size()) {
          std::size_t s[2] = {kUnset, kUnset};
          if (!search(prog, text, start, text.size(), false, Mode::Leftmost, s, 2, e)) break;
          if (s[0] == s[1] && have_last && s[1] == last_end) {
            if (start >= text.size()) break;
            std::uint32_t cp;
            const auto* p = reinterpret_cast<const unsigned char*>(text.data());
            if (!search(prog, text, start + decode_utf8(p + start, p + text.size(), cp), text.size(), false,
                        Mode::Leftmost, s, 2, e))
              break;
          }
          got.push_back(lk::regex::Match{s[0], s[1]});
          start = last_end = s[1];
          have_last = true;
        }
        ASSERT_EQ(got, want) << pat;
      }
      // Groups too, from each candidate cluster on.
      for (std::size_t start = 0; start < text.size(); start += 97 + rng() % 300) {
        while (mid_char(text, start)) ++start;
        bool fr, fa, fd;
        const auto sr = run(prog, text, start, Mode::Leftmost, Engine::Reference, fr);
        const auto sa = run(prog, text, start, Mode::Leftmost, Engine::Auto, fa);
        const auto sd = run(prog, text, start, Mode::Leftmost, Engine::Dfa, fd);
        ASSERT_EQ(fa, fr) << pat << " from " << start;
        ASSERT_EQ(fd, fr) << pat << " from " << start;
        if (fr) {
          ASSERT_EQ(sa, sr) << pat << " from " << start;
          ASSERT_EQ(sd, sr) << pat << " from " << start;
        }
      }
    }
  }
}

// A line break is a candidate only where what follows may begin a match after it (the bytes
// after a start-of-line assertion): every engine must agree with the plain Pike VM, including
// where the same byte may also begin a match on another path.
TEST(RegexDifferential, LineStartBodiesAgree) {
  const char* kPatterns[] = {"(?m)^\\s*[-*]\\s+(.+)$", "(?m)^ab|c", "(?mR)^\\s*x", "(?m)^(?:a|\\s)|\\n-",
                             "(?m)(?:^|b)a"};
  const char* kPieces[] = {"\n", "\r\n", "\r", " ", "-", "* ", "ab", "c", "x", "\u00E9", "a", "b"};
  std::mt19937 rng(99);
  int compared = 0;
  for (const char* pat : kPatterns) {
    auto tr = translated(pat);
    ASSERT_TRUE(tr) << pat;
    const Program prog = compile_program({&*tr});
    EXPECT_TRUE(prog.has_line_body) << pat;
    for (int k = 0; k < 300; ++k) {
      const std::string text = pieces_text(rng, kPieces, 20);
      for (std::size_t start = 0; start <= text.size(); ++start) {
        if (mid_char(text, start)) continue;
        ASSERT_TRUE(
            engines_agree(prog, text, start, text.size(), {Engine::Auto, Engine::Dfa, Engine::Pike, Engine::Backtrack}))
            << pat;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 10000);
}

// Sets: which patterns match anywhere, from the set DFA and from the plain Pike VM.
TEST(RegexDifferential, SetsAgree) {
  PatternGen gen(31337);
  int compared = 0;
  for (int i = 0; i < 1500; ++i) {
    std::vector<std::string> pats;
    std::vector<Translated> trs;
    for (int k = 1 + i % 4; k > 0; --k) {
      std::string pat = gen.pattern();
      auto tr = translated(pat);
      if (!tr) continue;
      pats.push_back(pat);
      trs.push_back(std::move(*tr));
    }
    if (trs.empty()) continue;
    std::vector<const Translated*> ptrs;
    for (const auto& t : trs) ptrs.push_back(&t);
    const Program prog = compile_program(ptrs);
    for (int k = 0; k < 8; ++k) {
      const std::string text = gen.text();
      std::vector<bool> want, got_dfa, got_auto;
      search_set(prog, text, want, Engine::Reference);
      search_set(prog, text, got_dfa, Engine::Dfa);
      search_set(prog, text, got_auto, Engine::Auto);
      std::string all;
      for (const auto& p : pats) all += p + "  ";
      ASSERT_EQ(got_dfa, want) << all << " on [" << text << "]";
      ASSERT_EQ(got_auto, want) << all << " on [" << text << "]";
      ++compared;
    }
  }
  EXPECT_GT(compared, 5000);
}

// Patterns that begin with a long run of one ASCII class: from its idle state the DFA skips to
// the next place such a run begins. Every match and every "is there a match" stays the plain
// Pike VM's, from every start, on texts of runs just too short, long enough, and broken by
// characters outside the class (multi-byte ones too).
TEST(RegexDifferential, RunSkipAgrees) {
  const char* kPatterns[] = {
      "[A-Za-z0-9+/]{20,}={1,2}", "[a-c]{16,}d?", "\\b[ab]{16}", "[ab]{17}(?:c|$)", "(?m)^[a-c]{16,}$",
  };
  const char* kPieces[] = {"aaaaaaa", "abcabc", "b", "c", "d", "=", "==", " ", "\n", "\u00E9", "AB+/9", "x"};
  std::mt19937 rng(99);
  int compared = 0;
  for (const char* pat : kPatterns) {
    auto tr = translated(pat);
    ASSERT_TRUE(tr) << pat;
    const Program prog = compile_program({&*tr});
    ASSERT_TRUE(prog.chain_run && prog.chain.size() >= 16) << pat;
    for (int k = 0; k < 40; ++k) {
      std::string text;
      const int n = 1 + static_cast<int>(rng() % 30);
      for (int i = 0; i < n; ++i) text += kPieces[rng() % std::size(kPieces)];
      const auto want = reference_matches(prog, text);
      std::vector<lk::regex::Match> got;
      std::size_t start = 0;
      std::size_t sp[2];
      while (start <= text.size()) {
        if (!search(prog, text, start, text.size(), false, Mode::Leftmost, sp, 2, Engine::Dfa)) break;
        ASSERT_FALSE(sp[0] == sp[1] && !got.empty() && got.back().end == sp[1]) << pat;  // no empty matches here
        got.push_back(lk::regex::Match{sp[0], sp[1]});
        start = sp[1];
      }
      ASSERT_EQ(got, want) << pat << " on [" << text << "]";
      for (std::size_t from = 0; from <= text.size(); ++from) {
        if (mid_char(text, from)) continue;
        const bool any = search(prog, text, from, text.size(), false, Mode::Earliest, nullptr, 0, Engine::Reference);
        ASSERT_EQ(search(prog, text, from, text.size(), false, Mode::Earliest, nullptr, 0, Engine::Dfa), any)
            << pat << " on [" << text << "] from " << from;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 2000);
}

// "Is there a match" where every match ends after one ASCII byte runs the reversed DFA back
// from each occurrence of that byte; texts dense in it make the runs back too costly and hand
// over to the forward scan. Both must give the plain Pike VM's answer, from every start and
// for every end of the range searched.
TEST(RegexDifferential, RunsBackFromTheLastByteAgree) {
  const char* kPatterns[] = {
      "[ab+]{3,}={1,2}", "a\\w*=", "\\b[a-c]+c=\\b", "(?s)b.*c=",    "(?m)a.*=$",
      "(?:ab|\u00E9)+=", "=+",     "[^=]{2}=",       "(?i)B[a-z]*=", "a=|b\\s*=",
  };
  const char* kPieces[] = {"a", "b", "c", "=", "==", " ", "\n", "\u00E9", "+", "ab"};
  std::mt19937 rng(777);
  int compared = 0;
  for (const char* pat : kPatterns) {
    auto tr = translated(pat);
    ASSERT_TRUE(tr) << pat;
    const Program prog = compile_program({&*tr});
    for (int k = 0; k < 60; ++k) {
      std::string text;
      const int n = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < n; ++i) text += kPieces[rng() % std::size(kPieces)];
      for (std::size_t start = 0; start <= text.size(); ++start) {
        if (mid_char(text, start)) continue;
        for (std::size_t end : {text.size(), text.size() - text.size() / 3}) {
          while (mid_char(text, end)) --end;
          if (end < start) continue;
          const bool want = search(prog, text, start, end, false, Mode::Earliest, nullptr, 0, Engine::Reference);
          for (Engine e : {Engine::Dfa, Engine::Auto}) {
            ASSERT_EQ(search(prog, text, start, end, false, Mode::Earliest, nullptr, 0, e), want)
                << pat << " on [" << text << "] from " << start << " to " << end;
          }
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 10000);
}

// A cache too small for the automaton: the DFA resets it again and again, and gives up to the
// NFA matchers when it thrashes. Results must not change.
TEST(RegexDifferential, TinyDfaCacheAgrees) {
  const std::size_t old = set_dfa_cache_limit(1500);
  const DfaCounters before = dfa_counters();
  PatternGen gen(424242);
  int compared = 0;
  for (int i = 0; i < 600; ++i) {
    std::string pat = gen.pattern();
    auto tr = translated(pat);
    if (!tr) continue;
    const Translated& t = *tr;
    const Program prog = compile_program({&t});
    const Program set = compile_program({&t, &t});
    std::string text;
    while (text.size() < 600) text += gen.text();
    for (std::size_t start : {std::size_t{0}, std::size_t{7}}) {
      while (mid_char(text, start)) ++start;
      bool fr, fd, ed;
      auto sr = run(prog, text, start, Mode::Leftmost, Engine::Reference, fr);
      auto sd = run(prog, text, start, Mode::Leftmost, Engine::Dfa, fd);
      run(prog, text, start, Mode::Earliest, Engine::Dfa, ed);
      ASSERT_EQ(fd, fr) << pat;
      ASSERT_EQ(ed, fr) << pat;
      if (fr) {
        ASSERT_EQ(sd, sr) << pat;
      }
      ++compared;
    }
    std::vector<bool> want, got;
    search_set(set, text, want, Engine::Reference);
    search_set(set, text, got, Engine::Dfa);
    ASSERT_EQ(got, want) << pat;
  }
  set_dfa_cache_limit(old);
  EXPECT_GT(compared, 500);
  EXPECT_GT(dfa_counters().resets, before.resets + 100);
  EXPECT_GT(dfa_counters().give_ups, before.give_ups + 10);
}

// Patterns whose every match ends at the end of the text are answered by the reversed pattern
// alone, from the end; near misses are not.
TEST(RegexDifferential, EndAnchoredAgree) {
  struct Row {
    const char* pattern;
    bool end_anchored;
  };
  const Row rows[] = {
      {R"((a+)+$)", true},  {R"((a|aa)+$)", true}, {R"((\w+\s?)+$)", true}, {R"(a*\z)", true},
      {R"((a|b$)$)", true}, {R"(\bb$)", true},     {R"(^a*$)", true},       {R"(()$)", true},
      {R"((a$|b))", false}, {R"((?m)a$)", false},  {R"(a$|$)", true},       {R"($a)", false},
  };
  static const char* kPieces[] = {"a", "b", " ", "\n", "\u00E9", "aa", "ab"};
  std::mt19937 rng(8);
  for (const Row& row : rows) {
    auto tr = translated(row.pattern);
    ASSERT_TRUE(tr) << row.pattern;
    const Translated& t = *tr;
    const Program prog = compile_program({&t});
    ASSERT_EQ(prog.end_anchored, row.end_anchored) << row.pattern;
    for (int k = 0; k < 200; ++k) {
      const std::string text = pieces_text(rng, kPieces, 12);
      for (std::size_t start = 0; start <= text.size(); ++start) {
        if (mid_char(text, start)) continue;
        for (Engine e : {Engine::Dfa, Engine::Auto}) {
          bool fr, fe, er, ee;
          auto sr = run(prog, text, start, Mode::Leftmost, Engine::Reference, fr);
          auto se = run(prog, text, start, Mode::Leftmost, e, fe);
          run(prog, text, start, Mode::Earliest, Engine::Reference, er);
          run(prog, text, start, Mode::Earliest, e, ee);
          ASSERT_EQ(fe, fr) << row.pattern << " on [" << text << "] from " << start;
          ASSERT_EQ(ee, er) << row.pattern << " on [" << text << "] from " << start;
          if (fr) {
            ASSERT_EQ(se, sr) << row.pattern << " on [" << text << "] from " << start;
          }
          std::vector<std::size_t> ar(prog.nslots, kUnset), ae(prog.nslots, kUnset);
          const bool anr =
              search(prog, text, start, text.size(), true, Mode::Leftmost, ar.data(), prog.nslots, Engine::Reference);
          const bool ane = search(prog, text, start, text.size(), true, Mode::Leftmost, ae.data(), prog.nslots, e);
          ASSERT_EQ(ane, anr) << row.pattern << " anchored on [" << text << "] from " << start;
          if (anr) {
            ASSERT_EQ(ae, ar) << row.pattern << " anchored on [" << text << "] from " << start;
          }
        }
      }
    }
  }
}

}  // namespace

// Alternations of words, case-insensitive or not, take the filter on the first two bytes of a
// start (Program::second_bytes, 16 at a time when the bytes fold onto few values). It must
// never skip a start where a match begins: texts of the same words in mixed case, with the
// non-ASCII case partners of k and s, accented letters and words cut short.
TEST(RegexDifferential, StartPairFilterAgrees) {
  static const char* kWords[] = {"output", "answer", "reply",         "ask", "kin",     "so", "you",
                                 "the",    "a",      "\u00E9t\u00E9", "#1",  "in 2024", "x"};
  static const char* kGlue[] = {R"(\s*:)", R"(\s+)", "", R"(\b)", R"(\w+)", ""};
  static const char* kPieces[] = {"OUT",      "put",     "Answer",        "REPLY", "re", " ",      ":",
                                  "\u212Ain", "\u017Fo", "\u00C9T\u00C9", "a",     "\n", "you're", "th",
                                  "e",        "#1",      "in 20",         "24",    "x",  "yo",     "U"};
  std::mt19937 rng(4242);
  int filtered = 0, compared = 0;
  for (int i = 0; i < 400; ++i) {
    std::string pat = rng() % 2 ? "(?i)" : "";
    if (rng() % 3 == 0) pat += R"(\b)";
    if (rng() % 4 == 0) pat += R"((?:^|\s))";  // a start at offset 0 also uses the table
    pat += "(?:";
    for (int n = 1 + static_cast<int>(rng() % 5), k = 0; k < n; ++k) {
      if (k) pat += "|";
      pat += kWords[rng() % std::size(kWords)];
      pat += kGlue[rng() % std::size(kGlue)];
    }
    pat += ")";
    auto tr = translated(pat);
    ASSERT_TRUE(tr) << pat;
    const Translated& t = *tr;
    Program prog = compile_program({&t});
    filtered += !prog.second_bytes.empty();
    const lk::regex::Regex re(pat);
    for (int k = 0; k < 20; ++k) {
      const std::string text = pieces_text(rng, kPieces, 60);
      ASSERT_EQ(re.find_iter(text), reference_matches(prog, text)) << pat << " on [" << text << "]";
      for (std::size_t start = 0; start <= text.size(); ++start) {
        if (mid_char(text, start)) continue;
        bool fr, fa, fe;
        const auto sr = run(prog, text, start, Mode::Leftmost, Engine::Reference, fr);
        const auto sa = run(prog, text, start, Mode::Leftmost, Engine::Auto, fa);
        run(prog, text, start, Mode::Earliest, Engine::Auto, fe);
        ASSERT_EQ(fa, fr) << pat << " on [" << text << "] from " << start;
        ASSERT_EQ(fe, fr) << pat << " on [" << text << "] from " << start;
        if (fr) {
          ASSERT_EQ(sa, sr) << pat << " on [" << text << "] from " << start;
        }
        ++compared;
      }
    }
  }
  EXPECT_GT(filtered, 200);
  EXPECT_GT(compared, 100000);
}

// A first byte of its own is found by memchr, each hit then checked against the second-byte table
// (inside the memchr loop) and, for a lead byte beyond ASCII (`[\u202a-\u202e\u2066-\u2069]`),
// its character against the first state: typographic quotes and dashes share that lead byte, and
// line breaks start every bullet; neither may hide a match next to them, nor one that a search
// ending early still holds.
TEST(RegexDifferential, LoneRareFirstByteAgrees) {
  const char* kPatterns[] = {
      R"([\u202a-\u202e\u2066-\u2069\u200e\u200f])", R"(\u2022\s*(\w+))", R"(\u00E9t\u00E9)", R"((?i)\u00C9t)",
      R"((?:^|\n)\s*(?:Step\s+)?\d+[.):])",          R"(\n(?:- |\d))"};
  const char* kPieces[] = {"\u201c", "\u201d", "\u2014", "\u2022", " ",  "a",  "\u202a", "\u2066", "\u200f",
                           "\u00E9", "t",      "\u00C9", "\u2028", "\n", "- ", "1.",     "Step 2)"};
  std::mt19937 rng(515);
  int compared = 0;
  for (const char* pat : kPatterns) {
    auto tr = translated(pat);
    ASSERT_TRUE(tr) << pat;
    const Program prog = compile_program({&*tr});
    ASSERT_GE(prog.single_first_byte, 0) << pat;
    for (int k = 0; k < 200; ++k) {
      const std::string text = pieces_text(rng, kPieces, 40);
      for (std::size_t start = 0; start <= text.size(); ++start) {
        if (mid_char(text, start)) continue;
        // Searches that end right after a first byte, or one byte later, as well.
        for (std::size_t end : {text.size(), start + 1, start + 2}) {
          if (end > text.size() || mid_char(text, end)) continue;
          ASSERT_TRUE(engines_agree(prog, text, start, end, {Engine::Auto, Engine::Dfa, Engine::Backtrack})) << pat;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 40000);
}

// Patterns that begin with an unbounded run of one class (`C{n,}`) start no search inside a
// run of C (Program::run_prefix); runs longer than the backtracker's window reach the Pike VM.
TEST(RegexDifferential, RunPrefixAgrees) {
  const char* patterns[] = {R"([ab]{3,}c)",    R"([ab]{3,}?c)",     R"([ab]{2,}(c|b))", R"([ab]{60,}={1,2})",
                            R"([ab]{3,}c|ca)", R"((?:[ab]{2,})+c)", R"([ab]{2,}\b)",    R"(\w{4,}=)",
                            R"([ab]{2}c)",     R"(x[ab]{3,}c)"};
  static const char* kPieces[] = {"a", "b", "c", "=", " ", "\u00E9", "ca"};
  std::mt19937 rng(77);
  for (const char* pat : patterns) {
    auto tr = translated(pat);
    ASSERT_TRUE(tr) << pat;
    const Translated& t = *tr;
    Program prog = compile_program({&t});
    const lk::regex::Regex re(pat);
    for (int k = 0; k < 40; ++k) {
      std::string text;
      for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
        if (rng() % 4 == 0) {
          // A long run of the class, now and then far longer than the backtracker's window.
          const std::size_t len = rng() % 3 == 0 ? 9000 + rng() % 3000 : rng() % 80;
          for (std::size_t i = 0; i < len; ++i) text += "ab"[rng() % 2];
        } else {
          text += kPieces[rng() % std::size(kPieces)];
        }
      }
      ASSERT_EQ(re.find_iter(text), reference_matches(prog, text)) << pat << " on a text of " << text.size();
      for (std::size_t start : {std::size_t{0}, text.size() / 2, text.size()}) {
        while (mid_char(text, start)) ++start;
        bool fr, fa, fp, fe;
        const auto sr = run(prog, text, start, Mode::Leftmost, Engine::Reference, fr);
        const auto sa = run(prog, text, start, Mode::Leftmost, Engine::Auto, fa);
        const auto sp = run(prog, text, start, Mode::Leftmost, Engine::Pike, fp);
        run(prog, text, start, Mode::Earliest, Engine::Pike, fe);
        ASSERT_EQ(fa, fr) << pat << " from " << start;
        ASSERT_EQ(fp, fr) << pat << " from " << start;
        ASSERT_EQ(fe, fr) << pat << " from " << start;
        if (fr) {
          ASSERT_EQ(sa, sr) << pat << " from " << start;
          ASSERT_EQ(sp, sr) << pat << " from " << start;
        }
      }
    }
  }
}

// Patterns that begin at a line start and are a plain sequence go to the sequence matcher, which
// resolves the groups as it matches: it must agree with the plain Pike VM from every start, on
// line-long captures, blank lines, CRLF, '•' bullets, a last line without its line break, greedy
// and lazy items, and runs that cross line breaks (`\s` takes them).
TEST(RegexDifferential, LineSequencesAgree) {
  const char* kFixed[] = {"(?m)^\\s*[-*\u2022]\\s+(.+)$",   "(?m)^\\s*[-*\u2022]\\s+(.+?)$",
                          "(?m)^\\s*?([-*\u2022])\\s*(.*)", "(?mR)^\\s*[-*\u2022]\\s+(.+)$",
                          "(?m)^(\\w*)\\s?(\\S*?)(\\s*)$",  R"((?m)^(a*)(a+?)(b??)\b(.*)$)"};
  const char* kItems[] = {"\\s", "[-*\u2022]", ".", "a", "b", "[^\\n]", "\\w", "\u00E9", "\u2022", "\\S", "[ab]"};
  const char* kOps[] = {"", "*", "+", "?", "*?", "+?", "??"};
  const char* kEnds[] = {"", "$", "(?m:$)", "\\b", "(?mR:$)"};
  const char* kPieces[] = {"\n", "\r\n", "\r", " ", "- ", "* ", "\u2022 ", "\t", "ab", "a", "b", "\u00E9", "x -"};
  std::mt19937 rng(2718);
  std::vector<std::string> patterns(std::begin(kFixed), std::end(kFixed));
  for (int i = 0; i < 300; ++i) {
    std::string pat = rng() % 3 == 0 ? "(?mR)^" : "(?m)^";
    bool open = false;
    for (int n = 1 + static_cast<int>(rng() % 5); n > 0; --n) {
      if (!open && rng() % 3 == 0) {
        pat += "(";
        open = true;
      }
      pat += std::string(kItems[rng() % std::size(kItems)]) + kOps[rng() % std::size(kOps)];
      if (open && rng() % 2 == 0) {
        pat += ")";
        open = false;
      }
    }
    if (open) pat += ")";
    patterns.push_back(pat + kEnds[rng() % std::size(kEnds)]);
  }
  int sequences = 0, compared = 0;
  for (const std::string& pat : patterns) {
    auto tr = translated(pat);
    ASSERT_TRUE(tr) << pat;
    const Program prog = compile_program({&*tr});
    ASSERT_FALSE(prog.sequence.empty()) << pat;
    ++sequences;
    const lk::regex::Regex re(pat);
    for (int k = 0; k < 12; ++k) {
      const std::string text = pieces_text(rng, kPieces, 16);
      // The all-matches loop runs in the sequence matcher: every match with its groups, each
      // the plain Pike VM's from where the loop searched.
      const auto want = reference_matches(prog, text);
      const auto got = re.captures_iter(text);
      ASSERT_EQ(got.size(), want.size()) << pat << " on [" << text << "]";
      for (std::size_t m = 0; m < got.size(); ++m) {
        ASSERT_EQ(got[m].whole(), want[m]) << pat << " on [" << text << "]";
        std::vector<std::size_t> sr(prog.nslots, kUnset);
        ASSERT_TRUE(search(prog, text, want[m].start, text.size(), true, Mode::Leftmost, sr.data(), prog.nslots,
                           Engine::Reference));
        for (std::size_t g = 1; g < got[m].size(); ++g) {
          const auto ref = sr[2 * g] == kUnset
                               ? std::nullopt
                               : std::optional<lk::regex::Match>(lk::regex::Match{sr[2 * g], sr[2 * g + 1]});
          ASSERT_EQ(got[m][g], ref) << pat << " on [" << text << "] group " << g;
        }
      }
      for (std::size_t start = 0; start <= text.size(); ++start) {
        if (mid_char(text, start)) continue;
        ASSERT_TRUE(engines_agree(prog, text, start, text.size(), {Engine::Sequence, Engine::Auto})) << pat;
        ++compared;
      }
    }
  }
  EXPECT_EQ(sequences, 306);
  EXPECT_GT(compared, 30000);
}

// A sequence whose marks would cover more positions than its window gives up to the other
// matchers (a run of blank lines longer than the window), and a search that stops short of the
// text still lets the assertions see past its end.
TEST(RegexDifferential, LineSequenceEdgesAgree) {
  struct Case {
    const char* pattern;
    std::string text;
  };
  const Case cases[] = {
      {"(?m)^\\s*x(.*)$", std::string(20000, '\n') + "x end"},
      {"(?m)^\\s*x(.*)$", std::string(20000, '\n') + "y"},
      {"(?m)^\\s*?(x)", "\n \n" + std::string(10000, ' ') + "x"},
      {"(?m)^[-*]\\s+(.+)$", "- a\n- b\n* c"},
      {"(?m)^[-*]\\s+(.+)$", "- a\r\n- \r\n"},
      // Lazy loops whose runs are measured as their stops are tried: one that meets the run of an
      // earlier try of the same loop (after a greedy one backs off), older runs kept as bits,
      // and runs past the window.
      {"(?m)^(\\s*)(\\s*?)x", std::string(300, ' ') + "y\n \n x"},
      {"(?m)^\\s*?(\\s?)\\s*?y", std::string(200, '\n') + " \n\ny"},
      {"(?m)^(\\s*?)\\s*?\\s*?$", std::string(20000, '\n') + "y"},
      {R"((?mR)^([^\n]*?)(\r??)$)", std::string(20000, '\r') + "\r\nz\r"},
      {"(?m)^(?:a|\\s)*?(a?)\\s*?x", std::string(10000, ' ') + "a\n" + std::string(10000, ' ') + "x"},
  };
  for (const Case& c : cases) {
    auto tr = translated(c.pattern);
    ASSERT_TRUE(tr) << c.pattern;
    const Program prog = compile_program({&*tr});
    ASSERT_FALSE(prog.sequence.empty()) << c.pattern;
    ASSERT_EQ(lk::regex::Regex(c.pattern).find_iter(c.text), reference_matches(prog, c.text)) << c.pattern;
    for (std::size_t start : {std::size_t{0}, std::size_t{1}, c.text.size() / 2, c.text.size()}) {
      for (std::size_t end : {c.text.size(), c.text.size() - 1, c.text.size() / 2 + 3}) {
        if (start > end || mid_char(c.text, start) || mid_char(c.text, end)) continue;
        ASSERT_TRUE(engines_agree(prog, c.text, start, end, {Engine::Sequence, Engine::Auto})) << c.pattern;
      }
    }
  }
}

// Runs longer than the block scan's rounds: a run that ends at every offset of a round, at a
// character above ASCII, at a line break or at the end of the search, must end where the Pike
// VM's does.
TEST(RegexDifferential, LongRunsAgree) {
  const char* kPatterns[] = {"(?m)^\\s*[-*]\\s+(.+)$", "(?m)^[-*]\\s+(\\w*)(.*?)$", "(?m)^[-*] (a*)(\\S+)(.*)$",
                             "(?m)^[-*]\\s+([^\\n]+?)(a*)$"};
  const char* kTails[] = {"", " b", "\u00E9z", "\r", "\u00E9"};
  int compared = 0;
  for (const char* pat : kPatterns) {
    auto tr = translated(pat);
    ASSERT_TRUE(tr) << pat;
    const Program prog = compile_program({&*tr});
    ASSERT_FALSE(prog.sequence.empty()) << pat;
    const lk::regex::Regex re(pat);
    for (std::size_t len = 0; len <= 150; ++len) {
      for (const char* tail : kTails) {
        const std::string text = "x\n- " + std::string(len, 'a') + tail + "\n- b";
        ASSERT_EQ(re.find_iter(text), reference_matches(prog, text)) << pat << " on [" << text << "]";
        for (std::size_t start : {std::size_t{0}, std::size_t{2}, std::size_t{4}}) {
          for (std::size_t end : {text.size(), 4 + len, 4 + len / 2, 3 + len, text.size() - 4}) {
            if (start > end || mid_char(text, end)) continue;
            ASSERT_TRUE(engines_agree(prog, text, start, end, {Engine::Sequence, Engine::Auto})) << pat;
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 10000);
}
