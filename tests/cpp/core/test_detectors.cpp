/*
 * Tests three screening detectors on fixed texts: task-type labelling of a prompt and response,
 * fallacy phrase matching, and temporal-freshness claim extraction with its risk score. The
 * fallacies and claims helpers copy each result into owned strings, so whole result lists can be
 * compared with brace-initialized expectations through EXPECT_EQ. The last test reads the regex
 * library's per-thread step counter around each detector call. It requires the count on a text
 * sixteen times longer to grow at most about sixteen-fold.
 */
#include "core/detectors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "regex/regex.hpp"

namespace {

namespace screening = lk::screening;
using lk::screening::TemporalClaim;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the detector's pair order, so the expectations below also pin the order in which matches
// are reported.
Pairs fallacies(std::string_view text) {
  Pairs out;
  for (const auto& [name, match] : screening::detect_fallacies(text)) out.emplace_back(name, match);
  return out;
}

// The defaulted operator== compares score with exact double equality, which is why expected scores
// are written out as 0.6000000000000001 and similar.
struct Claim {
  std::string text, type;
  double score;
  friend bool operator==(const Claim&, const Claim&) = default;
};

// Claims come out in the order score_temporal_freshness lists them; the other result fields are
// dropped here.
std::vector<Claim> claims(std::string_view text) {
  std::vector<Claim> out;
  for (const TemporalClaim& c : screening::score_temporal_freshness(text).claims)
    out.push_back({std::string(c.text), std::string(c.claim_type), c.score});
  return out;
}

// ---- task type ------------------------------------------------------------------------------

TEST(TaskType, Rules) {
  struct Case {
    std::string prompt, response;
    const char* type;
  };
  // Only the label is compared, as a string. The cases show that keywords match regardless of
  // ASCII case, and that dialogue speaker markers are recognised with brackets, numbers or a tab
  // before the next speaker.
  const std::vector<Case> cases = {
      {"", "", "default"},
      {"User: hi\nAssistant: hello", "", "dialogue"},
      {"User: summarize\nAssistant: is it true?", "", "dialogue"},
      {"[User] hi [AI] yo", "", "dialogue"},
      {"user 12: hi\tbot: hello", "", "dialogue"},
      {"User:User: x", "", "default"},
      {"User: what is it?", "", "qa"},
      {"Please summarise the report", "", "summarization"},
      {"Give me the ABSTRACTION", "", "summarization"},
      {"TL;DR please", "", "default"},
      {"Based on the context, who won?", "", "rag"},
      {"Is it true that water boils at 90 degrees?", "", "fact_check"},
      {"Read the DISCLAIMER", "", "fact_check"},
      {"What is the capital of France?", "", "qa"},
      {"According to Smith, water is wet.", "", "qa"},
      {"Tell me about Paris.", "", "default"},
      // Full lower-casing: U+0130 becomes "i" and a combining dot, which breaks "verify".
      {"VER\u0130FY this", "", "default"},
      // The Kelvin sign lowers to an ASCII k.
      {"Please FACT-CHEC\u212A this", "", "fact_check"},
  };
  // Streaming the prompt names the failing case, and a failed row does not stop the loop.
  for (const Case& c : cases) EXPECT_EQ(screening::detect_task_type(c.prompt, c.response), c.type) << c.prompt;
}

TEST(TaskType, LengthRatioInBytes) {
  // The cases pin both bounds: a prompt over 1,000 bytes with a response of 21 to 300 bytes is
  // summarization, while a 1,000-byte prompt or a 20- or 301-byte response falls back to default.
  const std::string p1001(1001, 'x'), p1000(1000, 'x');
  EXPECT_EQ(screening::detect_task_type(p1001, std::string(21, 'y')), "summarization");
  EXPECT_EQ(screening::detect_task_type(p1001, std::string(300, 'y')), "summarization");
  EXPECT_EQ(screening::detect_task_type(p1001, std::string(301, 'y')), "default");
  EXPECT_EQ(screening::detect_task_type(p1001, std::string(20, 'y')), "default");
  EXPECT_EQ(screening::detect_task_type(p1000, std::string(21, 'y')), "default");
  // Bytes, not characters: 501 two-byte characters are 1,002 bytes.
  std::string wide;
  // The response is eleven characters but 22 bytes. Counted in characters, both lengths would miss
  // the bounds: 501 is not over 1,000, and 11 is under 21.
  for (int i = 0; i < 501; ++i) wide += "\u00e9";
  EXPECT_EQ(screening::detect_task_type(wide, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
            "summarization");
}

// ---- fallacies ------------------------------------------------------------------------------

TEST(Fallacies, TableOrderThenTextOrder) {
  EXPECT_TRUE(fallacies("").empty());
  // Results are grouped by table row, not by position. Bandwagon's phrase comes first in the text,
  // yet ad_hominem is reported first, and two hits of one row keep their text order.
  EXPECT_EQ(fallacies("Everyone knows it. You're an idiot."),
            (Pairs{{"ad_hominem", "You're an idiot"}, {"bandwagon", "Everyone knows"}}));
  EXPECT_EQ(fallacies("They're just stupid, he is an idiot"),
            (Pairs{{"ad_hominem", "They're just stupid"}, {"ad_hominem", "he is an idiot"}}));
}

TEST(Fallacies, EachRow) {
  const Pairs cases = {
      {"appeal_to_authority", "because experts say"}, {"false_dichotomy", "either with us or against"},
      {"false_dichotomy", "either win or nothing"},   {"hasty_generalization", "proves that all"},
      {"slippery_slope", "will eventually lead to"},  {"slippery_slope", "next thing you know"},
      {"appeal_to_emotion", "think of the children"}, {"post_hoc", "correlation with rain caused"},
      {"post_hoc", "after the update, therefore"},
  };
  for (const auto& [name, text] : cases) {
    // The padding on both sides shows that each match covers exactly the phrase and no surrounding
    // text, and that each phrase trips only its own row.
    EXPECT_EQ(fallacies("... " + text + " ..."), (Pairs{{name, text}})) << text;
  }
  // The lazy gap: the first "caus" word after at most 30 characters.
  EXPECT_EQ(fallacies("correlated, so it caused because"), (Pairs{{"post_hoc", "correlated, so it caused"}}));
  // Thirty-one filler characters plus the spaces exceed the 30-character gap, so nothing matches.
  EXPECT_TRUE(fallacies("correlation " + std::string(31, 'x') + " causes").empty());
  // The gap is well under 30 characters, yet with a period in it there is no match.
  EXPECT_TRUE(fallacies("correlation here. causes").empty());
}

// ---- temporal freshness ---------------------------------------------------------------------

TEST(Freshness, Examples) {
  // Empty text is the zero case: no claims, zero risk and has_claims false.
  auto f = screening::score_temporal_freshness("");
  EXPECT_TRUE(f.claims.empty());
  EXPECT_EQ(f.freshness_risk, 0.0);
  EXPECT_FALSE(f.has_claims);

  // The position match stops at "is" and leaves the named holder out; with this single claim the
  // risk equals its score.
  f = screening::score_temporal_freshness("The CEO of Acme is John.");
  EXPECT_EQ(claims("The CEO of Acme is John."), (std::vector<Claim>{{"The CEO of Acme is", "position", 0.8}}));
  EXPECT_EQ(f.freshness_risk, 0.8);
  EXPECT_TRUE(f.has_claims);

  EXPECT_EQ(claims("The population of France is 68 million people."),
            (std::vector<Claim>{{"population of France is 68 million", "statistic", 0.6000000000000001}}));
  // The match starts at the subject, leaving "Last year" out, and keeps a unit written after a
  // space.
  EXPECT_EQ(claims("Last year GDP grew 3 % "), (std::vector<Claim>{{"GDP grew 3 %", "statistic", 0.6000000000000001}}));
  // Without a unit the match ends in the white space after the number, which is trimmed.
  EXPECT_EQ(claims("GDP grew 3 and"), (std::vector<Claim>{{"GDP grew 3", "statistic", 0.6000000000000001}}));
  // Current references come back as a byte window around the keyword, clipped to the text, so a
  // short sentence is returned whole with its full stop.
  EXPECT_EQ(claims("Inflation is currently high."),
            (std::vector<Claim>{{"Inflation is currently high.", "current_reference", 0.75}}));
  EXPECT_EQ(claims("It has often rained."), (std::vector<Claim>{{"It has often rained.", "current_reference", 0.75}}));
}

TEST(Freshness, GroupsInOrderAndRisk) {
  const std::string text =
      "Tallest tower. The mayor of Springfield was Quimby. Revenue rose to 5 billion. This year it rains.";
  const auto c = claims(text);
  ASSERT_EQ(c.size(), 4u);
  // Claims are grouped by type in a fixed order, not text order: the record keyword opens the
  // text, but its claim is listed last.
  EXPECT_EQ(c[0].type, "position");
  EXPECT_EQ(c[1].type, "statistic");
  EXPECT_EQ(c[2].type, "current_reference");
  EXPECT_EQ(c[3].type, "record");
  EXPECT_EQ(c[3].text, "Tallest tower. The mayor of Springfield was Qui");  // 7 + 40 bytes
  EXPECT_EQ(screening::score_temporal_freshness(text).freshness_risk, 0.8);
  const auto records = screening::score_temporal_freshness("the fastest car");
  EXPECT_EQ(records.freshness_risk, 0.44999999999999996);
}

TEST(Freshness, WindowsInBytes) {
  // 40 bytes before "today": the window starts 30 bytes back.
  const std::string pre(40, 'a'), post(60, 'b');
  auto c = claims(pre + " today " + post);
  ASSERT_EQ(c.size(), 1u);
  // "today" starts at byte 41, so the window runs from 41 - 30 = 11 to 41 + 5 + 50 = 96. That is
  // 29 a's and the space at byte 40, then " today " through byte 46, then bytes 47 to 95, which
  // are 49 b's.
  EXPECT_EQ(c[0].text, std::string(29, 'a') + " today " + std::string(49, 'b'));
}

TEST(Freshness, WindowEdgesInsideCharactersMoveOutward) {
  // "é" is two bytes, "€" three: put each across both edges of a window.
  for (std::string_view wide : {"\u00e9", "\u20ac", "\U0001F600"}) {
    // Pads of 0 to 3 ASCII bytes shift where the 30-byte and 50-byte cuts fall inside the
    // multibyte characters.
    for (std::size_t pad = 0; pad < 4; ++pad) {
      std::string before(pad, 'x'), after(pad, 'y');
      for (int i = 0; i < 20; ++i) before += wide, after += wide;
      const std::string text = before + "today" + after;
      const auto c = claims(text);
      ASSERT_EQ(c.size(), 1u);
      const std::string& w = c[0].text;
      const std::size_t s = before.size(), e = s + 5;
      // from and to clamp at 0 and at the text's end, as the byte window does.
      const std::size_t from = s >= 30 ? s - 30 : 0, to = std::min(e + 50, text.size());
      // The window holds the byte window, whole characters only, at most one more at each edge.
      const std::size_t at = text.find(w);
      ASSERT_NE(at, std::string::npos);
      EXPECT_LE(at, from);
      EXPECT_GT(at + wide.size(), from);
      EXPECT_GE(at + w.size(), to);
      EXPECT_LT(at + w.size(), to + wide.size());
    }
  }
}

// ---- growth -----------------------------------------------------------------------------------

std::string repeat(std::string_view unit, std::size_t size) {
  // Appends whole units until there are at least size bytes, so the result can exceed size by less
  // than one unit; the reserve covers that overshoot.
  std::string t;
  t.reserve(size + unit.size());
  while (t.size() < size) t += unit;
  return t;
}

template <class F>
std::uint64_t steps(F&& f) {
  // Only the difference is used, so steps counted before the call do not matter.
  const std::uint64_t before = lk::regex::thread_step_count();
  f();
  return lk::regex::thread_step_count() - before;
}

TEST(Detectors, StepsGrowLinearlyOnAdversarialTexts) {
  const char* units[] = {
      "the CEO of ",       "CEO x ",       "head\t",        "population 1 ", "GDP growth rate 1,2,3 ", "correlation x ",
      "after x ",          "either x or ", "you are just ", "most ",         "today in 2024 ",         "User: ",
      "\u00e9 currently ", "top 1 #1 ",    "stock price ",
  };
  // 32 KiB against 512 KiB: linear growth gives a ratio of 16, and the check allows 15% over that.
  constexpr std::size_t kSmall = 32 * 1024, kLarge = 16 * kSmall;
  for (const char* unit : units) {
    const std::string small = repeat(unit, kSmall), large = repeat(unit, kLarge);
    // f picks one detector per pass, so each unit is measured against each detector on its own;
    // the detectors' results are discarded.
    for (int f = 0; f < 3; ++f) {
      auto run = [&](const std::string& t) {
        if (f == 0) screening::detect_fallacies(t);
        if (f == 1) screening::score_temporal_freshness(t);
        if (f == 2) screening::detect_task_type(t, "");
      };
      const auto a = steps([&] { run(small); });
      const auto b = steps([&] { run(large); });
      EXPECT_LE(static_cast<double>(b), 16 * 1.15 * static_cast<double>(a))
          << unit << " " << f << ": " << a << " -> " << b;
    }
  }
}

}  // namespace
