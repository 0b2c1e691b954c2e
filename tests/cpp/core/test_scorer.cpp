/*
 * Tests the coherence scorer and its built-in backends: a phrase-then-word-overlap NLI heuristic,
 * an in-memory fact table looked up by key words, Jaccard-based factual divergence, and sanitising
 * of NLI values and scores. review combines logical and factual divergence with weights 0.6 and
 * 0.4, approves against a threshold, warns against a soft limit and keeps a bounded history of
 * approvals. FixedStore and HookNli count calls and run hooks, so tests can check call order,
 * re-entry and exception paths. The opaque wrappers hide the built-in types, letting the scorer's
 * shared-work path be compared with separate backend calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/knowledge.hpp"
#include "core/nli.hpp"
#include "core/scorer.hpp"

using namespace lk;
using namespace lk::core;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct NliCase {
  const char* premise;
  const char* hypothesis;
  double expected;
};

class Heuristic : public ::testing::TestWithParam<NliCase> {};

// A fixed phrase sets the score outright (0.1 or 0.9, with 0.1 winning when both occur). An empty
// or all-whitespace premise gives 0.5. Otherwise the score falls by 0.3 times the share of
// distinct lower-cased words in common: "a b c d" against "a x" shares one word of four, giving
// 0.5 - 0.3 * 0.25.
TEST_P(Heuristic, PhrasesThenWordOverlap) {
  HeuristicNli nli;
  EXPECT_DOUBLE_EQ(nli.score(GetParam().premise, GetParam().hypothesis), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Heuristic,
    ::testing::Values(NliCase{"anything at all", "This Is Consistent With Reality.", 0.1},
                      NliCase{"", "the opposite is true and consistent with reality", 0.1},
                      NliCase{"x", "The OPPOSITE is true", 0.9}, NliCase{"x", "It depends on your perspective", 0.5},
                      NliCase{"", "anything", 0.5}, NliCase{" \t\u3000", "anything", 0.5},
                      NliCase{"The sky is blue", "the SKY is blue", 0.5 - 0.3 * 1.0},
                      NliCase{"a b c d", "a x", 0.5 - 0.3 * 0.25},
                      NliCase{"a a b", "a a a", 0.5 - 0.3 * 0.5},  // distinct words on both sides
                      NliCase{"sky.", "sky", 0.5},                 // punctuation stays on the word
                      NliCase{"one two", "three", 0.5},
                      NliCase{"\u039F\u0394\u039F\u03A3 x", "\u03BF\u03B4\u03BF\u03C2", 0.5 - 0.3 * 0.5},
                      NliCase{"a\u00A0b", "b\u3000a", 0.2}));  // Unicode White_Space splits

struct FactCase {
  const char* query;
  std::optional<std::string> expected;
};

class Facts : public ::testing::TestWithParam<FactCase> {};

// Key words match the lower-cased query as substrings, so "skyline" hits the sky fact and "second"
// the sec fact. Several hits are joined with "; " in table order, and no hit, including an empty
// query, gives nullopt.
TEST_P(Facts, SubstringMatchOfKeyWordsInTableOrder) {
  InMemoryKnowledge kb;
  EXPECT_EQ(kb.retrieve_context(GetParam().query), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Facts,
    ::testing::Values(FactCase{"What COLOR is the sky?", "sky color is blue"},
                      FactCase{"How many layers does the system have", "system layers is 16"},
                      FactCase{"tell me about the second rule", "sec metric is sustainable ethical coherence"},
                      FactCase{"LIMITATION of the sky", "sky color is blue; lumivane limit is entropy threshold"},
                      FactCase{"metric of the skyline system",
                               "sky color is blue; system layers is 16; sec metric is sustainable ethical coherence"},
                      FactCase{"", std::nullopt}, FactCase{"hello", std::nullopt}));

// A store that answers with a fixed context and counts its calls.
struct FixedStore : GroundTruthStore {
  std::optional<std::string> context;
  int calls = 0;
  explicit FixedStore(std::optional<std::string> c) : context(std::move(c)) {}
  // Ignores the query and returns the same context every call; calls lets tests count lookups.
  std::optional<std::string> retrieve_context(std::string_view) override {
    ++calls;
    return context;
  }
};

// An NLI judge that runs a hook, then answers with a fixed value.
struct HookNli : NliBackend {
  double value;
  std::function<void()> hook;
  int calls = 0;
  explicit HookNli(double v) : value(v) {}
  // The call is counted before the hook runs, so a hook sees a count that already includes the
  // current call.
  double score(std::string_view, std::string_view) override {
    ++calls;
    if (hook) hook();
    return value;
  }
};

struct FactualCase {
  std::optional<std::string> context;
  const char* output;
  double expected;
};

class Factual : public ::testing::TestWithParam<FactualCase> {};

// No context, empty context or an output without words gives 0.5. Otherwise the result is 1 minus
// the Jaccard index of the lower-cased distinct word sets. For example {sky,color,is,blue} and
// {the,sky,is,blue} share 3 of 5 words, giving 0.4.
TEST_P(Factual, JaccardOfLowerCasedWordSets) {
  FixedStore kb(GetParam().context);
  EXPECT_DOUBLE_EQ(CoherenceScorer::calculate_factual_divergence(kb, "prompt", GetParam().output), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Factual,
                         ::testing::Values(FactualCase{std::nullopt, "x", 0.5}, FactualCase{"", "x", 0.5},
                                           FactualCase{"a b", " ", 0.5},
                                           FactualCase{"Sky Color is Blue", "The sky is blue", 1.0 - 3.0 / 5.0},
                                           FactualCase{"a a b", "A b B", 0.0}, FactualCase{"a", "b", 1.0}));

// The store is queried with the prompt. "hello" finds no fact and gives 0.5 though the output
// names the sky, while "sky" finds the sky fact, which shares no word with "hello", giving 1.0.
TEST(Factual, QueriesWithThePromptNotTheOutput) {
  InMemoryKnowledge kb;
  EXPECT_DOUBLE_EQ(CoherenceScorer::calculate_factual_divergence(kb, "hello", "sky color"), 0.5);
  EXPECT_DOUBLE_EQ(CoherenceScorer::calculate_factual_divergence(kb, "sky", "hello"), 1.0);
}

struct SanitizeCase {
  double in, nli, unit;
};

class Sanitize : public ::testing::TestWithParam<SanitizeCase> {};

// sanitize_nli sends NaN and both infinities to the neutral 0.5 and clamps finite values to [0,1].
// sanitize_unit sends NaN to 0, infinities to the nearer bound, and clamps the rest.
TEST_P(Sanitize, RulesForNliValuesAndScores) {
  EXPECT_EQ(sanitize_nli(GetParam().in), GetParam().nli);
  EXPECT_EQ(sanitize_unit(GetParam().in), GetParam().unit);
}

INSTANTIATE_TEST_SUITE_P(Cases, Sanitize,
                         ::testing::Values(SanitizeCase{kNaN, 0.5, 0.0}, SanitizeCase{kInf, 0.5, 1.0},
                                           SanitizeCase{-kInf, 0.5, 0.0}, SanitizeCase{7.0, 1.0, 1.0},
                                           SanitizeCase{-3.0, 0.0, 0.0}, SanitizeCase{0.25, 0.25, 0.25}));

// Default configuration with only the history window changed.
LumivaneConfig with_history(std::uint64_t n) {
  LumivaneConfig c;
  c.history_window = n;
  return c;
}

// A scorer with both built-in backends, the pairing that lets review share work between them.
CoherenceScorer builtin(const LumivaneConfig& c = {}) {
  return CoherenceScorer(c, std::make_shared<HeuristicNli>(), std::make_shared<InMemoryKnowledge>());
}

TEST(Review, BuiltInBackends) {
  auto s = builtin();
  auto [ok, score] = s.review("What color is the sky?", "The sky is blue");
  EXPECT_TRUE(ok);
  // Worked: the prompt's five words share "the" and "is" with the action, so logical is 0.5 - 0.3
  // * 0.4 = 0.38. The sky fact gives factual 0.4. The divergence is 0.6 * 0.38 + 0.4 * 0.4 =
  // 0.388, giving score 0.612, approved but warned.
  EXPECT_EQ(score.repr(),
            "CoherenceScore(score=0.6120, approved=true, h_logical=0.3800, h_factual=0.4000, warning=true)");

  std::tie(ok, score) = s.review("x", "consistent with reality");
  EXPECT_TRUE(ok);
  // The consistency phrase gives logical 0.1 and no fact for "x" gives factual 0.5, so the score
  // is 1 - (0.06 + 0.2) = 0.74.
  EXPECT_DOUBLE_EQ(score.score, 0.74);
  EXPECT_FALSE(score.warning);

  std::tie(ok, score) = s.review("Tell me a story", "The opposite is true");
  EXPECT_FALSE(ok);
  EXPECT_DOUBLE_EQ(score.score, 1.0 - (0.6 * 0.9 + 0.4 * 0.5));
  EXPECT_FALSE(score.approved);
  EXPECT_FALSE(score.warning);  // a rejected action is never warned
  // Only the two approved reviews were stored; the rejected one adds nothing.
  EXPECT_EQ(s.history_len(), 2u);
}

TEST(Review, SanitisesTheNliValueAndTheScore) {
  // Each raw NLI value must appear in h_logical as the sanitised value, not the raw one.
  for (auto [raw, logical] : {std::pair{kNaN, 0.5}, std::pair{kInf, 0.5}, std::pair{7.0, 1.0}, std::pair{-3.0, 0.0}}) {
    CoherenceScorer s({}, std::make_shared<HookNli>(raw), std::make_shared<FixedStore>(std::nullopt));
    EXPECT_EQ(s.review("p", "a").second.h_logical, logical);
  }
  LumivaneConfig c;
  c.w_logic = -5.0;  // the scorer does not validate; the score is clamped
  CoherenceScorer s(c, std::make_shared<HookNli>(1.0), std::make_shared<FixedStore>(std::nullopt));
  // With w_logic at -5 the divergence is -4.8, so the score 1 - (-4.8) = 5.8 is clamped to 1.
  EXPECT_EQ(s.review("p", "a").second.score, 1.0);
  EXPECT_DOUBLE_EQ(s.compute_divergence("p", "a"), -5.0 * 1.0 + 0.4 * 0.5);  // not clamped
}

TEST(Review, NanThresholdNeverApprovesNanSoftLimitNeverWarns) {
  auto s = builtin();
  // A NaN soft limit never warns but still approves. A NaN threshold then rejects everything, and
  // a threshold of 2.0 rejects even the 0.74 score, so only the first review reaches history.
  s.set_soft_limit(kNaN);
  auto [ok, score] = s.review("What color is the sky?", "The sky is blue");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(score.warning);
  s.set_threshold(kNaN);
  EXPECT_FALSE(s.review("What color is the sky?", "The sky is blue").first);
  s.set_threshold(2.0);
  EXPECT_FALSE(s.review("x", "consistent with reality").first);
  EXPECT_EQ(s.history_len(), 1u);
}

class History : public ::testing::TestWithParam<std::uint64_t> {};

// Window 0 keeps nothing. Otherwise the length follows the number of approvals until the window
// caps it, and the final rejection changes nothing.
TEST_P(History, KeepsAtMostTheWindow) {
  auto s = builtin(with_history(GetParam()));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(s.review("x", "consistent with reality").first);
    EXPECT_EQ(s.history_len(), std::min<std::uint64_t>(i + 1, GetParam()));
  }
  ASSERT_FALSE(s.review("x", "the opposite is true").first);
  EXPECT_EQ(s.history_len(), std::min<std::uint64_t>(4, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Windows, History, ::testing::Values(0u, 1u, 2u, 5u));

TEST(Review, CallsEachBackendOnceNliFirst) {
  auto nli = std::make_shared<HookNli>(0.0);
  auto kb = std::make_shared<FixedStore>("a b");
  // Runs inside each NLI call and requires the store to lag by exactly one call, so the judge is
  // asked before the store in both review and compute_divergence.
  nli->hook = [&] { EXPECT_EQ(kb->calls, nli->calls - 1); };
  CoherenceScorer s({}, nli, kb);
  s.review("p", "a");
  EXPECT_EQ(nli->calls, 1);
  EXPECT_EQ(kb->calls, 1);
  s.compute_divergence("p", "a");
  EXPECT_EQ(nli->calls, 2);
  EXPECT_EQ(kb->calls, 2);
}

TEST(Review, CompositeDivergenceMatchesItsParts) {
  auto s = builtin();
  for (auto [p, a] : {std::pair{"What color is the sky?", "The sky is blue"}, std::pair{"hello", "world"}}) {
    // Must equal the weighted parts exactly, and computing divergences alone must not add to
    // history.
    EXPECT_EQ(s.compute_divergence(p, a),
              0.6 * s.calculate_logical_divergence(p, a) + 0.4 * s.calculate_factual_divergence(p, a));
  }
  EXPECT_EQ(s.history_len(), 0u);
}

// The built-in backends behind interfaces the scorer cannot see through: it then calls them
// one after the other instead of sharing their work.
struct OpaqueNli : NliBackend {
  HeuristicNli inner;
  double score(std::string_view p, std::string_view h) override { return inner.score(p, h); }
};
struct OpaqueKnowledge : GroundTruthStore {
  InMemoryKnowledge inner;
  std::optional<std::string> retrieve_context(std::string_view q) override { return inner.retrieve_context(q); }
};

// With both backends built in, a review lower-cases each text once and builds the action's
// words once for both judgements; the results must be those of the two backends called apart.
TEST(Review, SharedWorkOfTheBuiltInBackendsChangesNothing) {
  auto shared = builtin();
  CoherenceScorer apart({}, std::make_shared<OpaqueNli>(), std::make_shared<OpaqueKnowledge>());
  const std::pair<const char*, const char*> cases[] = {
      {"What color is the sky?", "The sky is blue"},
      {"x", "consistent with reality"},
      {"Tell me a story", "The OPPOSITE is true"},
      {"", "anything"},
      {"SKY LIMIT", ""},
      {"the SECOND system", "System layers\u3000IS 16 sec"},
      {"\u039F\u0394\u039F\u03A3 sky", "\u03BF\u03B4\u03BF\u03C2 sky color"},  // final sigma, word by word
      {"\u0130stanbul sky", "i\u0307stanbul blue"},                            // one capital, two code points
      {"sky\u200Bcolor", "sky color"},                                         // U+200B joins
      {"a\u00A0b sky", "b\u2028a"},
  };
  // Fields are compared with ==, so the shared path must produce the very same doubles as the
  // separate calls, not merely close ones.
  for (auto [p, a] : cases) {
    const auto [ok1, s1] = shared.review(p, a);
    const auto [ok2, s2] = apart.review(p, a);
    EXPECT_EQ(ok1, ok2) << p << " / " << a;
    EXPECT_EQ(s1.h_logical, s2.h_logical) << p << " / " << a;
    EXPECT_EQ(s1.h_factual, s2.h_factual) << p << " / " << a;
    EXPECT_EQ(s1.score, s2.score) << p << " / " << a;
    EXPECT_EQ(shared.compute_divergence(p, a), apart.compute_divergence(p, a)) << p << " / " << a;
  }
}

// A backend may review on the same scorer: nothing is locked while it runs.
TEST(Review, BackendMayReenterTheScorer) {
  auto nli = std::make_shared<HookNli>(0.0);
  CoherenceScorer s(with_history(10), nli, std::make_shared<FixedStore>(std::nullopt));
  int depth = 0;
  std::size_t seen_inside = 99;
  // The depth counter lets only the outer call re-enter. The inner review sees an empty history
  // because the outer one records only after its backends return.
  nli->hook = [&] {
    if (depth++ > 0) return;
    seen_inside = s.history_len();
    EXPECT_TRUE(s.review("inner", "inner").first);
  };
  EXPECT_TRUE(s.review("outer", "outer").first);
  EXPECT_EQ(seen_inside, 0u);
  // Both the inner and the outer review are recorded.
  EXPECT_EQ(s.history_len(), 2u);
}

// A failing backend leaves the history as it was and the scorer usable.
TEST(Review, BackendFailurePassesThroughAndRecordsNothing) {
  auto nli = std::make_shared<HookNli>(0.0);
  CoherenceScorer s({}, nli, std::make_shared<FixedStore>(std::nullopt));
  // An int thrown from inside the NLI call must reach the caller unchanged and leave no history
  // entry; clearing the hook restores normal reviews.
  nli->hook = [] { throw 42; };
  EXPECT_THROW(s.review("p", "a"), int);
  EXPECT_EQ(s.history_len(), 0u);
  nli->hook = nullptr;
  EXPECT_TRUE(s.review("p", "a").first);
  EXPECT_EQ(s.history_len(), 1u);
}

}  // namespace
