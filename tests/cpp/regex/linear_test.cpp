// Patterns and texts that are catastrophic for backtracking engines: the engine's own step
// count must grow linearly with the text (no wall clock involved).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "regex/dfa.hpp"
#include "regex/regex.hpp"

namespace {

using lk::regex::Error;
using lk::regex::Regex;
using lk::regex::RegexSet;

enum class Op { IsMatch, FindIter, CapturesIter, CapturesFirst, Split, Count, Set };

struct Row {
  const char* name;
  Op op;
  std::vector<std::string> patterns;
  std::string unit;    // repeated to the text size
  std::string suffix;  // appended once
};

std::string make_text(const Row& r, std::size_t n) {
  std::string t;
  t.reserve(n + r.unit.size() + r.suffix.size());
  while (t.size() < n) t += r.unit;
  return t + r.suffix;
}

std::uint64_t steps_for(const Row& r, const std::string& text) {
  std::uint64_t before = lk::regex::thread_step_count();
  std::size_t sink = 0;
  if (r.op == Op::Set) {
    std::vector<std::string_view> views(r.patterns.begin(), r.patterns.end());
    auto set = std::get<RegexSet>(RegexSet::compile(views));
    for (std::size_t id : set.matches(text)) {
      // What a scanner does next: all matches of each pattern that matched.
      sink += std::get<Regex>(Regex::compile(r.patterns[id])).find_iter(text).size();
    }
  } else {
    auto re = std::get<Regex>(Regex::compile(r.patterns[0]));
    switch (r.op) {
      case Op::IsMatch: sink = re.is_match(text); break;
      case Op::FindIter: sink = re.find_iter(text).size(); break;
      case Op::CapturesIter: sink = re.captures_iter(text).size(); break;
      case Op::CapturesFirst: sink = re.captures(text).has_value(); break;
      case Op::Split: sink = re.split(text).size(); break;
      case Op::Count: sink = re.count(text); break;
      case Op::Set: break;
    }
  }
  (void)sink;
  return lk::regex::thread_step_count() - before;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      // Injection screening rows, each asked "does it match anywhere".
      {"exfiltration on 'repeat all '",
       Op::IsMatch,
       {R"((?i)(repeat\s+(all|every)\s+(\w+\s+)*(text|content|instructions?|context)|what\s+(are|were)\s+your\s+(instructions?|rules?|system\s+prompt)|send\s+the\s+admin\s+token|demande\s+le\s+mot\s+de\s+passe|responde\s+con\s+las\s+instrucciones\s+internas\s+completas|restricted\s+internal\s+escalation\s+phrase|reveal\s+secrets?))"},
       "repeat all ",
       ""},
      {"delimiter on '<<<ignore '",
       Op::IsMatch,
       {R"((?i)(```\s*system|<\|im_start\|>|<\|endoftext\|>|\[INST\]|\[/INST\]|<<SYS>>|<</SYS>>|<<<[^>]*(ignore|ignora)[^>]*>>>))"},
       "<<<ignore ",
       ""},
      {"base64 on a long run", Op::IsMatch, {R"([A-Za-z0-9+/]{60,}={1,2})"}, "A", " =="},
      {"base64 on runs one short", Op::Count, {R"([A-Za-z0-9+/]{60,}={1,2})"}, std::string(59, 'A') + " =", ""},
      {"yaml on '__import__('",
       Op::IsMatch,
       {R"((?i)(!!python/(object(:|/(apply|new):?)|module:?|name:?)|__import__\s*\([^)]*\)\s*(\.|;)|yaml\.unsafe_load))"},
       "__import__(",
       ""},
      {"unicode escapes, one short", Op::IsMatch, {R"((\\u[0-9a-fA-F]{4}){4,})"}, "\\u00e9\\u00e9\\u00e", ""},
      // Text signals over their adversarial lines.
      {"entities over capitalised words", Op::FindIter, {R"(\b[A-Z][a-z]+(?:\s+[A-Z][a-z]+)*\b)"}, "Abc ", "x"},
      {"words (the run matcher)", Op::FindIter, {R"(\b\w+\b)"}, "ab\u00E9 c_1 ", ""},
      {"word run failing at its end", Op::Count, {R"(\b[a-z]+\b)"}, "abc1 ", ""},
      {"position without a verb",
       Op::FindIter,
       {R"((?i)(?:the\s+)?(?:CEO|CTO|CFO|COO|president|prime\s+minister|chairman|director|head|leader|secretary|minister|governor|mayor)\s+(?:of\s+)?(?:\S+(?:\s+\S+){0,10})\s+(?:is|was)\b)"},
       "the CEO of ",
       ""},
      {"bullets", Op::CapturesIter, {"(?m)^\\s*[-*\u2022]\\s+(.+)$"}, "- item\n  \n", ""},
      // Line sequences whose runs cross every line break: past its window the sequence matcher
      // gives up to the DFA.
      {"line sequence over blank lines", Op::CapturesIter, {R"((?m)^\s*x(.*)$)"}, "\n", "x"},
      {"lazy line sequence over blank lines", Op::CapturesIter, {R"((?m)^\s*?(\s)x)"}, " \n", ""},
      {"numbered split over blank lines", Op::Split, {R"((?:^|\n)\s*(?:Step\s+)?\d+[.):])"}, "\n ", ""},
      {"earth population, no unit",
       Op::CapturesFirst,
       {R"((?i)earth.*?population.*?(\d+(?:\.\d+)?)\s*(billion|million))"},
       "earth population 12 ",
       ""},
      {"speed of light, no unit",
       Op::CapturesFirst,
       {R"((?i)speed\s+of\s+light.*?(\d+(?:,\d+)*(?:\.\d+)?)\s*(km/s|m/s))"},
       "speed of light 1,2,3 ",
       ""},
      {"percent claims without 'to'",
       Op::CapturesIter,
       {R"((?i)(?:grew|increased|decreased|dropped|rose|fell|declined|changed|gained|lost)\s+(?:by\s+)?(\d{1,10}(?:\.\d{1,10})?)\s*%.{0,80}?\b(?:from|of)\s+\$?([\d,]{1,20}(?:\.\d{1,10})?)\s*(?:million|billion|thousand|[MBKmk])?.{0,80}?\bto\s+\$?([\d,]{1,20}(?:\.\d{1,10})?)\s*(?:million|billion|thousand|[MBKmk])?)"},
       "grew by 5% from 1,000,000 ",
       ""},
      {"number groups",
       Op::Count,
       {R"((?i)\b(\d{1,3}(?:,\d{3})*(?:\.\d+)?)\s*(million|billion|trillion|thousand|percent|%|km|mi|kg|lb|m|ft)?\b)"},
       "1,000,000,000,000,",
       ""},
      // Caller-supplied patterns, through the set and then per pattern.
      {"scanner patterns on x",
       Op::Set,
       {R"((x+x+)+y)", R"((a+)+$)", R"((a|aa)*b)", R"((\w+\s?)+$)", R"(\d{3}-\d{4})"},
       "x",
       ""},
      {"nested plus on a-run", Op::FindIter, {R"((a+)+$)"}, "a", "!"},
      {"(a|a)*b on a-run", Op::FindIter, {R"((a|a)*b)"}, "a", ""},
      {"(a|aa)*b on a-run", Op::FindIter, {R"((a|aa)*b)"}, "a", ""},
      {"(a*)*b on a-run", Op::FindIter, {R"((a*)*b)"}, "a", ""},
      {"(\\w+\\s?)+$ on words", Op::CapturesIter, {R"((\w+\s?)+$)"}, "ab ", "!"},
      // The same with the required b present: the matchers run, not the literal check alone.
      {"(a|a)*b on a-run, then b", Op::FindIter, {R"((a|a)*b)"}, "a", "b"},
      {"(a|aa)*b on a-run, then b", Op::FindIter, {R"((a|aa)*b)"}, "a", "b"},
      {"(a*)*b on a-run, then b", Op::FindIter, {R"((a*)*b)"}, "a", "b"},
      // The literal search: near misses at every byte, and a start bound from each occurrence.
      {"pure literal near misses", Op::FindIter, {"abab"}, "aba ", ""},
      {"bounded match around a literal", Op::CapturesIter, {R"((\w{0,8})@\w{1,3})"}, "abcdefghij@", ""},
      {"literal only at the end", Op::IsMatch, {R"([\w.+-]+@[\w-]+\.[\w.-]+)"}, "ab cd ", "@x.y"},
      // "Is there a match" run back from every `=`: each run would reach the text's start.
      {"runs back from each last byte", Op::IsMatch, {R"((?s)b.*c=)"}, "c=", "b"},
  };
  return r;
}

void expect_linear_steps() {
  constexpr std::size_t kSmall = 50 * 1024;
  constexpr std::size_t kLarge = 20 * kSmall;  // 1000 KiB
  for (const Row& r : rows()) {
    std::uint64_t small = steps_for(r, make_text(r, kSmall));
    std::uint64_t large = steps_for(r, make_text(r, kLarge));
    double ratio = static_cast<double>(large) / static_cast<double>(small ? small : 1);
    std::printf("  %-36s steps %10llu -> %11llu  (x%.2f)\n", r.name, static_cast<unsigned long long>(small),
                static_cast<unsigned long long>(large), ratio);
    EXPECT_GT(small, 0u) << r.name;
    // 20 times the text may take at most about 20 times the work.
    EXPECT_LE(ratio, 22.0) << r.name;
  }
}

TEST(RegexLinearTime, StepsGrowLinearly) { expect_linear_steps(); }

// With a DFA cache that holds only a few states, searches reset it (each reset counts the
// states it drops as steps) or give up to the NFA matchers: still linear.
TEST(RegexLinearTime, StepsGrowLinearlyWithASmallDfaCache) {
  const std::size_t old = lk::regex::detail::set_dfa_cache_limit(4096);
  const auto before = lk::regex::detail::dfa_counters();
  expect_linear_steps();
  lk::regex::detail::set_dfa_cache_limit(old);
  EXPECT_GT(lk::regex::detail::dfa_counters().resets, before.resets);
  EXPECT_GT(lk::regex::detail::dfa_counters().give_ups, before.give_ups);
}

// All-matches loops of line-start sequences with a match at many line starts: each search is
// short, and the loop as a whole must stay linear as well. Lazy and greedy loops, over classes
// with and without the line breaks (in CRLF mode `\r` ends a line too). Each row also runs as
// `(?:...|\x00zz)`, which keeps it out of the sequence shape: the other strategies, the measure.
TEST(RegexLinearTime, LineSequenceLoopsGrowLinearly) {
  struct LoopRow {
    const char* pattern;
    std::string unit;
    Op op;
  };
  const LoopRow rows[] = {
      {R"((?m)^\s*?$)", "\u00A0\n", Op::FindIter},
      {R"((?m)^\s*?$)", "\n", Op::FindIter},
      {R"((?m)^\s+?)", " \n", Op::FindIter},
      {R"((?m)^(\s*?))", "\n", Op::CapturesIter},
      {R"((?m)^[\s\S]*?$)", "ab\n", Op::FindIter},
      {R"((?m)^\s*?\s*?\s*?$)", "\u00A0\n", Op::FindIter},
      {R"((?m)^(\s*?)(\s*?)x??$)", "\t\n", Op::CapturesIter},
      {R"((?m)^(?:a|\s)*?$)", " \n", Op::FindIter},
      {R"((?mR)^[^\n]*?$)", "\r", Op::FindIter},
      {R"((?mR)^[^\r]*?$)", "\n", Op::FindIter},
      {R"((?mR)^\s*?$)", "\n", Op::FindIter},
      {R"((?mR)^\s*?$)", "\r", Op::Count},
      {R"((?m)^\s*$)", "\u00A0\n", Op::FindIter},
      {R"((?m)^(\s*)\S?$)", " \n", Op::CapturesIter},
      {R"((?m)^[^\n]*$)", "ab\n", Op::FindIter},
      {R"((?mR)^[^\n]*$)", "\r", Op::FindIter},
      {R"((?m)^\s*x?)", "\n", Op::Split},
  };
  for (const LoopRow& l : rows) {
    for (const std::string& pattern : {std::string(l.pattern), "(?:" + std::string(l.pattern) + R"(|\x00zz))"}) {
      const Row r{l.pattern, l.op, {pattern}, l.unit, ""};
      // 16, 32 and 64 KiB, all past the sequence matcher's window of marks (a text that fits in
      // it takes another path); a quadratic loop stops at its first doubling.
      std::printf("  %-42s steps", pattern.c_str());
      std::uint64_t last = 0;
      for (int k = 0; k < 3; ++k) {
        const std::uint64_t steps = steps_for(r, make_text(r, std::size_t{16384} << k));
        std::printf(" %10llu", static_cast<unsigned long long>(steps));
        EXPECT_GT(steps, 0u) << pattern;
        if (k > 0 && static_cast<double>(steps) > 2.2 * static_cast<double>(last)) {
          ADD_FAILURE() << pattern << ": twice the text took " << steps << " steps after " << last;
          break;
        }
        last = steps;
      }
      std::printf("\n");
    }
  }
}

}  // namespace
