/*
 * Checks the segment core: sentence splitting, chunk building under a token budget with an overlap
 * ratio, reasoning-step extraction and merging of flagged spans. Splitting and step extraction run
 * table-driven cases. Chunking and merging are also compared against plain loops, naive_chunks and
 * naive_merge, over hundreds of random inputs that include NaN, infinite and out-of-range
 * arguments. The strings helpers copy each view-based result into owned strings so it compares
 * with the expected Strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "core/segment.hpp"

namespace sg = lk::segment;

namespace {

using Strings = std::vector<std::string>;

// Copies every view into an owned string so the result compares directly with an expected Strings.
Strings strings(const sg::TextList& list) {
  Strings out;
  for (std::string_view v : list.views()) out.emplace_back(v);
  return out;
}

Strings strings(const std::vector<std::string_view>& views) { return Strings(views.begin(), views.end()); }

Strings strings(const sg::Pieces& pieces) { return strings(pieces.items); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

struct SplitCase {
  const char* text;
  Strings sentences;
};

class SplitSentences : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitSentences, Splits) { EXPECT_EQ(strings(sg::split_sentences(GetParam().text)), GetParam().sentences); }

// Empty or whitespace-only input, U+3000 included, yields no sentences. A run of whitespace or a
// newline inside a sentence becomes one space. Titles, e.g., U.S. and decimals do not end a
// sentence, while an ellipsis, ! and ? do. A period inside closing quotes does not split.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitSentences,
    ::testing::Values(SplitCase{"", {}}, SplitCase{" \t\u3000\n", {}}, SplitCase{"Hello world", {"Hello world"}},
                      SplitCase{"Hi!  How are\nyou? Fine.", {"Hi!", "How are you?", "Fine."}},
                      SplitCase{"Dr. Smith met Mr. Jones. They talked.", {"Dr. Smith met Mr. Jones.", "They talked."}},
                      SplitCase{"(e.g. apples) are fruit. Yes.", {"(e.g. apples) are fruit.", "Yes."}},
                      SplitCase{"U.S. troops arrived.", {"U.S. troops arrived."}},
                      SplitCase{"Version 3.5 is out.", {"Version 3.5 is out."}},
                      SplitCase{"Wait... What?", {"Wait...", "What?"}},
                      SplitCase{"He said \"stop.\" Then left.", {"He said \"stop.\" Then left."}},
                      // The Kelvin sign lower-cases to k; U+200B is no whitespace.
                      SplitCase{"In the U.\u212A. today. Next", {"In the U.\u212A. today.", "Next"}},
                      SplitCase{"a.\u200bb. c", {"a.\u200bb.", "c"}},
                      SplitCase{"\"PROF.\" x. y", {"\"PROF.\" x.", "y"}}));

// The chunker as the loops it stands for, one sentence at a time.
Strings naive_chunks(const Strings& s, std::uint64_t budget, double ratio) {
  // Estimated cost of a sentence is bytes / 4 + 1, so an 8-letter sentence costs 3 and an empty
  // one still costs 1.
  auto est = [](const std::string& x) { return std::uint64_t{x.size() / 4 + 1}; };
  // Joins sentences [a, b) with single spaces.
  auto join = [&](std::size_t a, std::size_t b) {
    std::string out;
    for (std::size_t k = a; k < b; ++k) out += (k > a ? " " : "") + s[k];
    return out;
  };
  const std::size_t n = s.size();
  // No sentences still yields one empty chunk, not an empty list.
  if (n == 0) return {""};
  Strings out;
  // Only a positive ratio takes the sliding windows. Zero, negative values, -inf and NaN, which
  // fails every comparison, all take the packing branch.
  if (ratio > 0.0) {
    for (std::size_t i = 0; i < n;) {
      // A window always holds sentence i, even when its cost alone is over budget. It then grows
      // while the running total stays within the budget.
      std::size_t j = i + 1;
      std::uint64_t total = est(s[i]);
      while (j < n) {
        total += est(s[j]);
        if (total > budget) break;
        ++j;
      }
      out.push_back(join(i, j));
      // Advance by floor(window length * (1 - ratio)), at least 1. With budget 100, ratio 0.5 and
      // three 3-cost sentences, the steps are floor(1.5) = 1, floor(1.0) = 1 and max(0, 1), giving
      // ABC, BC, C. A ratio of 1 or more advances by one.
      const double f = std::floor(static_cast<double>(j - i) * (1.0 - ratio));
      std::size_t step = std::isnan(f) || f < 0 ? 0 : static_cast<std::size_t>(f);
      i += std::max<std::size_t>(step, 1);
    }
  } else {
    // Greedy packing: when the next sentence would push a non-empty group over budget, the group
    // is emitted and a new one restarts from its last sentence. Budget 5 with three 3-cost
    // sentences emits A, then A B, then B C.
    std::vector<std::size_t> cur;
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!cur.empty() && total + est(s[k]) > budget) {
        out.push_back(join(cur.front(), cur.back() + 1));
        cur = {cur.back()};
        total = est(s[cur.back()]);
      }
      cur.push_back(k);
      total += est(s[k]);
    }
    out.push_back(join(cur.front(), cur.back() + 1));
  }
  return out;
}

// Runs build_chunks over views of the caller's strings, which outlive the call, and copies the
// chunks out.
Strings chunks(const Strings& s, std::uint64_t budget, double ratio) {
  const std::vector<std::string_view> views(s.begin(), s.end());
  return strings(sg::build_chunks(views, budget, ratio));
}

TEST(BuildChunks, ThreeSentences) {
  const Strings abc = {"AAAAAAAA", "BBBBBBBB", "CCCCCCCC"};
  const std::string A = abc[0], B = abc[1], C = abc[2];
  EXPECT_EQ(chunks(abc, 5, 0.0), (Strings{A, A + " " + B, B + " " + C}));
  EXPECT_EQ(chunks(abc, 6, 0.0), (Strings{A + " " + B, B + " " + C}));
  EXPECT_EQ(chunks(abc, 100, 0.0), (Strings{A + " " + B + " " + C}));
  // A NaN ratio packs exactly like ratio 0.
  EXPECT_EQ(chunks(abc, 100, kNaN), chunks(abc, 100, 0.0));
  EXPECT_EQ(chunks(abc, 100, 0.5), (Strings{A + " " + B + " " + C, B + " " + C, C}));
  // Budget 6 fits exactly two 3-cost sentences. A step of floor(2 * 0.5) = 1 starts a window at
  // each sentence.
  EXPECT_EQ(chunks(abc, 6, 0.5), (Strings{A + " " + B, B + " " + C, C}));
  // Budget 0 leaves each window its lone first sentence, and floor(0.5) = 0 is raised to a step of
  // 1.
  EXPECT_EQ(chunks(abc, 0, 0.5), (Strings{A, B, C}));
  for (double r : {0.0, 0.5, 1.0, kNaN}) EXPECT_EQ(chunks({}, 10, r), Strings{""});
}

TEST(BuildChunks, StepIsTakenInFloatingPoint) {
  // 10 * (1 - 0.8) is 1.9999999999999996: the second window starts at the second sentence.
  Strings s;
  for (int k = 0; k < 10; ++k) s.push_back(std::string(1, static_cast<char>('a' + k)));
  const auto out = chunks(s, kMax, 0.8);
  ASSERT_GE(out.size(), 2u);
  // Exact arithmetic would give a step of 2 and start this window at c.
  EXPECT_EQ(out[1], "b c d e f g h i j");
}

TEST(BuildChunks, MatchesTheSentenceLoops) {
  std::mt19937 rng(3);
  // These ratios reach every branch of the step: packing, zero steps, ratios of 1 and above, and
  // both infinities.
  const double ratios[] = {0.0,
                           -1.0,
                           kNaN,
                           1e-300,
                           0.1,
                           0.5,
                           0.8,
                           0.999,
                           1.0,
                           2.0,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (int round = 0; round < 400; ++round) {
    Strings s(rng() % 9);
    for (auto& x : s) x.assign(rng() % 14, static_cast<char>('a' + rng() % 26));
    // Zero to eight sentences of up to thirteen letters each. Every seventh round the budget sits
    // within two of the uint64 maximum, so whole lists fit in one window; otherwise a budget of 0
    // to 15 cuts them often.
    const std::uint64_t budget = round % 7 == 0 ? kMax - rng() % 3 : rng() % 16;
    for (double r : ratios) EXPECT_EQ(chunks(s, budget, r), naive_chunks(s, budget, r)) << round << " " << r;
  }
}

TEST(BuildChunks, AnOutputTooLargeToHoldFailsUpFront) {
  // Windows that each run to the end: about n^2 / 2 copies of a 100 KB sentence.
  const std::string big(100'000, 'x');
  // All views alias one string, so the input costs only the million views while the output would
  // be enormous.
  const std::vector<std::string_view> s(1'000'000, big);
  bool threw = false;
  try {
    sg::build_chunks(s, kMax, 0.999999);
  } catch (const std::bad_alloc&) {
    threw = true;
  } catch (const std::length_error&) {
    threw = true;
  }
  // Either bad_alloc or length_error counts.
  EXPECT_TRUE(threw);
}

struct StepsCase {
  const char* text;
  Strings steps;
};

class ReasoningSteps : public ::testing::TestWithParam<StepsCase> {};

TEST_P(ReasoningSteps, Extracts) { EXPECT_EQ(strings(sg::extract_reasoning_steps(GetParam().text)), GetParam().steps); }

// Markers such as 1., Step 1:, -, * and the bullet are stripped, and an unmarked line before a
// list is kept. Leading First, Then and Finally are dropped. Prose splits at . and !, dropping the
// mark and the Done? question. Empty text, a lone 1) item, lowercase step lines and two short
// connective sentences give nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReasoningSteps,
    ::testing::Values(StepsCase{"1. Mix the flour\n2. Add water\n3. Bake", {"Mix the flour", "Add water", "Bake"}},
                      StepsCase{"Intro\n1. A\n2. B", {"Intro", "A", "B"}},
                      StepsCase{"Step 1: mix\nStep 2: bake", {"mix", "bake"}},
                      StepsCase{"step 1: mix the flour well\nstep 2: bake the bread now", {}},
                      StepsCase{"- mix the flour\n- add water", {"mix the flour", "add water"}},
                      // "\s+" runs on over the line break of an empty item.
                      StepsCase{"* one\n\u2022 two\n-   \n- x", {"one", "two", "- x"}},
                      StepsCase{"First, mix the flour.\nThen bake it.\nFinally, serve.",
                                {"mix the flour.", "bake it.", "serve."}},
                      StepsCase{"We mix the flour well. Then we bake the bread! Done?",
                                {"We mix the flour well", "Then we bake the bread"}},
                      StepsCase{"First, mix. Then bake.", {}}, StepsCase{"1) only one", {}}, StepsCase{"", {}}));

// The merger as it reads: gaps decoded one by one from the response.
sg::MergedSpans naive_merge(const std::vector<std::pair<std::int64_t, std::int64_t>>& offsets,
                            const std::vector<double>& scores, const std::u32string& response, double threshold) {
  sg::MergedSpans r;
  bool open = false;
  sg::FlaggedSpan cur;
  const auto chars = static_cast<std::int64_t>(response.size());
  // Reads only the first min(offsets, scores) entries; extras on either side are ignored.
  for (std::size_t k = 0; k < std::min(offsets.size(), scores.size()); ++k) {
    const auto [start, end] = offsets[k];
    const double s = scores[k];
    // The maximum runs over every entry read, flagged or not; a NaN score never raises it.
    if (s > r.max_score) r.max_score = s;
    // Empty or inverted entries and scores under the threshold are skipped. A NaN score or a NaN
    // threshold fails the < test, so such entries are flagged.
    if (!(end > start) || s < threshold) continue;
    ++r.n_flagged;
    if (!open) {
      cur = {start, end, s};
      open = true;
      continue;
    }
    // Offsets count code points. The gap from the open span's end to the new start is clamped to
    // [0, size) and may hold only white space or 0x1C to 0x1F. An empty gap from overlapping,
    // adjacent or backward entries merges.
    bool space = true;
    for (std::int64_t c = std::max<std::int64_t>(cur.end, 0); c < std::min(std::max<std::int64_t>(start, 0), chars);
         ++c)
      space &= lk::text::is_white_space(response[static_cast<std::size_t>(c)]) ||
               (response[static_cast<std::size_t>(c)] >= 0x1C && response[static_cast<std::size_t>(c)] <= 0x1F);
    if (space) {
      // The merged span covers both entries in either order: {4,7} then {0,3} gives {0,7}.
      cur.start = std::min(cur.start, start);
      cur.end = std::max(cur.end, end);
      if (s > cur.max_score) cur.max_score = s;
    } else {
      r.spans.push_back(cur);
      cur = {start, end, s};
    }
  }
  if (open) r.spans.push_back(cur);
  return r;
}

// Encodes each code point, giving the UTF-8 text that merge_flagged_spans receives for the same
// response.
std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) lk::text::append_utf8(out, c);
  return out;
}

// Compares doubles by bit pattern, so NaN must match NaN and -0.0 must match -0.0.
void expect_same(const sg::MergedSpans& got, const sg::MergedSpans& want) {
  ASSERT_EQ(got.spans.size(), want.spans.size());
  for (std::size_t k = 0; k < got.spans.size(); ++k) {
    EXPECT_EQ(got.spans[k].start, want.spans[k].start);
    EXPECT_EQ(got.spans[k].end, want.spans[k].end);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.spans[k].max_score),
              std::bit_cast<std::uint64_t>(want.spans[k].max_score));
  }
  EXPECT_EQ(got.n_flagged, want.n_flagged);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.max_score), std::bit_cast<std::uint64_t>(want.max_score));
}

TEST(MergeFlaggedSpans, Examples) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> words = {{0, 3},   {4, 7},   {8, 11},
                                                                    {12, 14}, {15, 18}, {19, 23}};
  const std::vector<double> scores = {0.9, 0.8, 0.2, 0.7, 0.95, 0.1};
  // The and cat merge across one space into {0,7}. Then " sat " separates cat from on, so on opens
  // a new span that the joins, giving {12,18}. Four entries pass 0.5.
  auto r = sg::merge_flagged_spans(words, scores, "The cat sat on the mat.", 0.5);
  EXPECT_EQ(r.spans, (std::vector<sg::FlaggedSpan>{{0, 7, 0.9}, {12, 18, 0.95}}));
  EXPECT_EQ(r.n_flagged, 4u);
  EXPECT_EQ(r.max_score, 0.95);

  // With only the first two words, the comma between them keeps them apart.
  r = sg::merge_flagged_spans(std::span(words).first(2), scores, "The,cat", 0.5);
  EXPECT_EQ(r.spans, (std::vector<sg::FlaggedSpan>{{0, 3, 0.9}, {4, 7, 0.8}}));

  // A merged span covers every entry merged into it.
  r = sg::merge_flagged_spans(std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 10}, {2, 5}},
                              std::vector<double>{0.6, 0.7}, "abcdefghijkl", 0.5);
  EXPECT_EQ(r.spans, (std::vector<sg::FlaggedSpan>{{0, 10, 0.7}}));
  r = sg::merge_flagged_spans(std::vector<std::pair<std::int64_t, std::int64_t>>{{4, 7}, {0, 3}},
                              std::vector<double>{0.6, 0.7}, "abc defg", 0.5);
  EXPECT_EQ(r.spans, (std::vector<sg::FlaggedSpan>{{0, 7, 0.7}}));
  // Gaps across several 64-character words: one character in the middle word keeps them apart.
  const std::vector<std::pair<std::int64_t, std::int64_t>> far = {{0, 1}, {200, 201}};
  const std::string spaced = "x" + std::string(199, ' ') + "z";
  std::string marked = spaced;
  marked[100] = 'y';
  EXPECT_EQ(sg::merge_flagged_spans(far, std::vector<double>{0.9, 0.9}, spaced, 0.5).spans.size(), 1u);
  // The gap is characters 1 to 199, and the y at 100 breaks it.
  EXPECT_EQ(sg::merge_flagged_spans(far, std::vector<double>{0.9, 0.9}, marked, 0.5).spans.size(), 2u);
  // A flagged entry with a negative end opens a span like any other.
  r = sg::merge_flagged_spans(std::vector<std::pair<std::int64_t, std::int64_t>>{{-5, -1}, {3, 4}},
                              std::vector<double>{0.6, 0.7}, "abcdef", 0.5);
  // The gap to {3,4} is clamped to start at 0, so it spans abc and the two stay apart.
  EXPECT_EQ(r.spans, (std::vector<sg::FlaggedSpan>{{-5, -1, 0.6}, {3, 4, 0.7}}));
}

TEST(MergeFlaggedSpans, MatchesGapByGapDecoding) {
  std::mt19937 rng(5);
  // ASCII first: rounds that draw from the first eight letters only test the 16-byte blocks.
  const char32_t alphabet[] = {U'a', U' ', U'\n', 0x1C,   0x1F,   U'x', U'\t',
                               0x1B, 0x85, 0xA0,  0x3000, 0x200B, U'é', 0x1F600};
  const double score_pool[] = {0.1, 0.5, 0.9, -0.3, kNaN};
  for (int round = 0; round < 2000; ++round) {
    std::u32string response;
    // Rounds with round % 3 == 0 or round % 10 == 1 get up to 299 characters; the rest get up to
    // 19.
    const std::size_t len = rng() % (round % 3 == 0 || round % 10 == 1 ? 300 : 20);
    const std::size_t letters = round % 3 == 0 ? 8 : std::size(alphabet);
    for (std::size_t k = 0; k < len; ++k) {
      // Mostly ASCII with a rare wide character, so blocks and single characters alternate.
      const bool rare = round % 3 == 0 && rng() % 40 == 0;
      // Entries from index 8 on are all non-ASCII, so a rare draw always yields a wide character.
      response.push_back(alphabet[rare ? 8 + rng() % 6 : rng() % letters]);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> offsets(rng() % (len > 20 ? 60 : 12));
    for (auto& [a, b] : offsets) {
      // Starts run from -3 to len + 2 and ends from start - 2 to start + 6, so entries leave the
      // response and are often empty or inverted.
      a = static_cast<std::int64_t>(rng() % (len + 6)) - 3;
      b = a + static_cast<std::int64_t>(rng() % 9) - 2;
    }
    std::vector<double> scores(rng() % (len > 20 ? 61 : 13));
    for (auto& s : scores) s = score_pool[rng() % std::size(score_pool)];
    // Every fiftieth round a NaN threshold flags every non-empty entry.
    const double threshold = round % 50 == 0 ? kNaN : 0.5;
    expect_same(sg::merge_flagged_spans(offsets, scores, utf8(response), threshold),
                naive_merge(offsets, scores, response, threshold));
  }
}
