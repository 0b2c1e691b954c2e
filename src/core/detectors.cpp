/*
 * Classifies a prompt's task and scans text for fallacy phrasings and time-sensitive claims, using
 * regex tables that are compiled once and shared by the whole process. detect_task_type tests its
 * rules in a fixed priority order and returns the first label that applies. detect_fallacies and
 * score_temporal_freshness run each pattern over the whole text in table order and call an
 * interrupt poll on every match. Their results are views into the input, which must outlive them.
 * Freshness records each claim with its row's fixed score and keeps the highest score as the risk.
 */
#include "core/detectors.hpp"

#include <array>
#include <initializer_list>

#include "common/interrupt.hpp"
#include "common/text.hpp"
#include "regex/regex.hpp"

namespace lk::screening {

namespace {

// Process-wide patterns, each compiled on first use and never freed.
const regex::Regex& DIALOGUE_RE() {
  // A speaker label, with optional spaces or digits and a colon, at the start or after whitespace,
  // as in "User 2:"; or a bracketed tag such as "[AI]". Case is ignored.
  static const regex::Regex& re = regex::Regex::fixed(
      R"re((?i)(?:^|\s)(?:(?:User|Human|Customer|Student|Interviewer|Speaker|Assistant|AI|Bot|Agent|Interviewee|System)[\s\d]*:|\[(?:User|Human|Assistant|AI|System)\]))re");
  return re;
}

// The pattern pointer does not own the regex; it points at the one that Regex::fixed returns.
struct FallacyRow {
  std::string_view name;
  const regex::Regex* pattern;
};

const std::array<FallacyRow, 8>& FALLACY_PATTERNS() {
  // An immediately invoked lambda fills the table; the initialisation of a function-local static
  // runs once, even under concurrent first calls.
  static const auto* table = [] {
    auto row = [](std::string_view name, std::string_view pattern) {
      return FallacyRow{name, &regex::Regex::fixed(pattern)};
    };
    // The size 8 must equal the number of rows: fewer rows would leave one with a null pattern.
    return new std::array<FallacyRow, 8>{
        row("ad_hominem",
            R"re((?i)\b(?:you|he|she|they)(?:'re| are| is|'s)?\s+(?:just\s+)?(?:an?\s+)?(?:too\s+)?(?:idiot|idiots|stupid|fool|fools|ignorant|incompetent|biased|liar|liars|clueless|moron|morons|dishonest)\b)re"),
        row("appeal_to_authority",
            R"re((?i)\b(?:because|since)\s+(?:an?\s+|the\s+)?(?:expert|experts|authority|authorities|professor|professors|doctor|doctors|scientist|scientists)\s+(?:say|says|said|claim|claims|agree|agrees|believe|believes)\b)re"),
        row("bandwagon",
            R"re((?i)\b(?:everyone|everybody|nobody|no one)\s+(?:knows|agrees|believes|thinks|does it)\b)re"),
        row("false_dichotomy",
            R"re((?i)\b(?:only\s+two\s+(?:options|choices|possibilities)|either\s+with\s+(?:us|me)\s+or\s+against|either\s+\w+\s+or\s+nothing)\b)re"),
        row("hasty_generalization",
            R"re((?i)\b(?:proves|shows|means)\s+(?:that\s+)?(?:all|every|everyone|no one|nobody|always|never)\b)re"),
        row("slippery_slope",
            R"re((?i)\b(?:will|would|could)\s+(?:inevitably|eventually|ultimately)\s+lead\s+to\b|\bnext\s+thing\s+you\s+know\b)re"),
        row("appeal_to_emotion",
            R"re((?i)\bthink\s+of\s+the\s+children\b|\byou\s+should\s+be\s+ashamed\b|\bhow\s+would\s+you\s+feel\b)re"),
        row("post_hoc", R"re((?i)\bcorrelat\w+[^.?!]{0,30}?\bcaus\w+|\bafter\s+\w+[^.?!]{0,40}?\btherefore\b)re"),
    };
  }();
  return *table;
}

const regex::Regex& POSITION_RE() {
  static const regex::Regex& re = regex::Regex::fixed(
      R"re((?i)(?:the\s+)?(?:CEO|CTO|CFO|COO|president|prime\s+minister|chairman|director|head|leader|secretary|minister|governor|mayor)\s+(?:of\s+)?(?:\S+(?:\s+\S+){0,10})\s+(?:is|was)\b)re");
  return re;
}

const regex::Regex& STATISTIC_RE() {
  static const regex::Regex& re = regex::Regex::fixed(
      R"re((?i)(?:population|GDP|revenue|market\s+cap|stock\s+price|unemployment|inflation|interest\s+rate|exchange\s+rate|growth\s+rate)(?:\s+\w+){0,5}\s+[\d,.]+\s*(?:million|billion|trillion|%|percent)?)re");
  return re;
}

const regex::Regex& CURRENT_REF_RE() {
  static const regex::Regex& re =
      regex::Regex::fixed(R"re((?i)(?:currently|as of|right now|at present|today|this year|in \d{4}))re");
  return re;
}

const regex::Regex& RECORD_RE() {
  static const regex::Regex& re = regex::Regex::fixed(
      R"re((?i)(?:world\s+record|fastest|tallest|largest|smallest|highest|lowest|most\s+\w+|best\s+selling|top\s+\w+|#1|number\s+one))re");
  return re;
}

// The scores are these products, as doubles: 0.6000000000000001 and 0.44999999999999996.
constexpr double kPositionScore = 0.8;
constexpr double kStatisticScore = 0.8 * 0.75;
constexpr double kCurrentRefScore = 0.75;
constexpr double kRecordScore = 0.6 * 0.75;

// True for UTF-8 continuation bytes, whose bit pattern is 10xxxxxx.
bool continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes [s - before, e + after) of the text, clipped to it; an edge inside a multi-byte
// character moves outward to take the whole character.
std::string_view window(std::string_view text, const regex::Match& m, std::size_t before, std::size_t after) {
  // Clipped at both ends; the test size - end > after avoids adding past the text. For a 100-byte
  // text, a match at [10, 20) with before 30 and after 50 gives [0, 70).
  std::size_t from = m.start > before ? m.start - before : 0;
  std::size_t to = text.size() - m.end > after ? m.end + after : text.size();
  while (from > 0 && continuation(text[from])) --from;
  while (to < text.size() && continuation(text[to])) ++to;
  // After widening, both edges fall on character starts or on the text ends, so the view never
  // splits a UTF-8 sequence.
  return text.substr(from, to - from);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  // Plain substring tests: "claim" also hits "claims" and "disclaimer".
  for (std::string_view w : needles)
    if (text::contains(text, w)) return true;
  return false;
}

}  // namespace

std::string_view detect_task_type(std::string_view prompt, std::string_view response) {
  // Two labels decide; counting stops there.
  std::size_t labels = 0;
  // The callback returns false on the second label, which ends the scan early.
  DIALOGUE_RE().for_each_match(prompt, [&](const regex::Match&) { return ++labels < 2; });
  if (labels >= 2) return "dialogue";

  // The keyword rules use the lower-cased copy, but the '?' test below looks at the raw prompt.
  const std::string lowered = text::to_lower(prompt);
  const std::size_t p = prompt.size(), r = response.size();
  if (contains_any(lowered, {"summarize", "summary", "summarise", "tldr", "abstract"}) ||
      (p > 1000 && r > 20 && static_cast<double>(r) / static_cast<double>(p) < 0.3)) {
    return "summarization";
  }
  if (contains_any(lowered, {"based on the context", "based on the following", "given the document",
                             "given the passage", "retrieved", "source document", "reference text"})) {
    return "rag";
  }
  // Tested before the '?' rule, so "Is it true that ...?" is labelled fact_check rather than qa.
  if (contains_any(lowered, {"verify", "fact-check", "is it true", "claim", "support"})) return "fact_check";
  // "based on the" is only reached here when no retrieval phrase matched above.
  if (prompt.find('?') != std::string_view::npos ||
      contains_any(lowered, {"answer the question", "based on the", "according to"})) {
    return "qa";
  }
  return "default";
}

std::vector<std::pair<std::string_view, std::string_view>> detect_fallacies(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  InterruptPoll poll(1024);
  for (const FallacyRow& row : FALLACY_PATTERNS()) {
    row.pattern->for_each_match(text, [&](const regex::Match& m) {
      poll();
      out.emplace_back(row.name, m.text(text));
    });
  }
  return out;
}

Freshness score_temporal_freshness(std::string_view text) {
  Freshness out;
  InterruptPoll poll(1024);
  // claim_text maps a match to the stored span, which is then trimmed; the score is fixed per
  // pattern.
  auto scan = [&](const regex::Regex& re, std::string_view type, double score, auto&& claim_text) {
    re.for_each_match(text, [&](const regex::Match& m) {
      poll();
      out.claims.push_back(TemporalClaim{text::trim(claim_text(m)), type, score});
      // The risk keeps the maximum score over all claims, not a sum.
      if (score > out.freshness_risk) out.freshness_risk = score;
    });
  };
  auto matched = [&](const regex::Match& m) { return m.text(text); };
  scan(POSITION_RE(), "position", kPositionScore, matched);
  scan(STATISTIC_RE(), "statistic", kStatisticScore, matched);
  // Current-time phrases are short, so the stored claim is widened to 30 bytes before and 50 bytes
  // after the match.
  scan(CURRENT_REF_RE(), "current_reference", kCurrentRefScore,
       [&](const regex::Match& m) { return window(text, m, 30, 50); });
  scan(RECORD_RE(), "record", kRecordScore, [&](const regex::Match& m) { return window(text, m, 20, 40); });
  // Derived from the list, so the flag always agrees with claims.
  out.has_claims = !out.claims.empty();
  return out;
}

}  // namespace lk::screening
