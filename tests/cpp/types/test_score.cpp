/*
 * Tests CoherenceScore::repr and the values StreamSession derives from its tokens,
 * coherence_history, halted flag and halt_index. Each session is built directly by setting those
 * fields, so output, averages and repr are checked without a live stream.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "types/score.hpp"

using lk::CoherenceScore;
using lk::StreamSession;

TEST(CoherenceScore, ReprUsesFourDecimalsAndFlagWords) {
  CoherenceScore s{0.68, 0.2, 0.5, true, true};
  EXPECT_EQ(s.repr(), "CoherenceScore(score=0.6800, approved=true, h_logical=0.2000, h_factual=0.5000, warning=true)");
}

// Gives each score a one-letter token ('a', 'b', ...) so that the text from output() shows which
// tokens were kept.
StreamSession session(std::vector<double> scores, bool halted = false, std::int64_t halt_index = 0) {
  StreamSession s;
  for (std::size_t i = 0; i < scores.size(); ++i) s.tokens.push_back(std::string(1, static_cast<char>('a' + i)));
  s.coherence_history = std::move(scores);
  s.halted = halted;
  s.halt_index = halt_index;
  return s;
}

TEST(StreamSession, OutputStopsBeforeTheHaltingToken) {
  // With halt_index 3, tokens 0 to 2 are kept; with index 0, none are; an unhalted session keeps
  // all four.
  EXPECT_EQ(session({1, 1, 1, 1}, true, 3).output(), "abc");
  EXPECT_EQ(session({1, 1, 1, 1}, true, 0).output(), "");
  EXPECT_EQ(session({1, 1, 1, 1}).output(), "abcd");
  EXPECT_EQ(session({1, 1, 1, 1}).token_count(), 4u);
}

TEST(StreamSession, EmptySession) {
  const StreamSession s;
  EXPECT_EQ(s.output(), "");
  EXPECT_EQ(s.avg_coherence(), 0.0);
  EXPECT_EQ(s.min_coherence(), 0.0);
  EXPECT_EQ(s.repr(), "StreamSession(tokens=0, halted=false, avg_coh=0.0000)");
}

TEST(StreamSession, AverageAndMinimumClampAsDocumented) {
  // The mean (2 + 4) / 2 = 3 is clamped to 1.0, while a mean of 0.2 is left as it is.
  EXPECT_EQ(session({2.0, 4.0}).avg_coherence(), 1.0);
  EXPECT_EQ(session({2.0, 4.0}).min_coherence(), 2.0);  // no upper clamp on the minimum
  EXPECT_EQ(session({-0.5, 0.9}).avg_coherence(), (-0.5 + 0.9) / 2);
  EXPECT_EQ(session({-0.5, 0.9}).min_coherence(), 0.0);
  EXPECT_EQ(session({1e308, 1e308}).avg_coherence(), 1.0);  // the sum overflows to +inf
  // NaN drags the average to 0.0, but the minimum ignores it and reports 0.4.
  EXPECT_EQ(session({NAN, 0.4}).avg_coherence(), 0.0);
  EXPECT_EQ(session({NAN, 0.4}).min_coherence(), 0.4);
}

TEST(StreamSession, DurationIsTheEndTimeInMilliseconds) {
  StreamSession s;
  s.end_time = 0.25;
  // end_time is in seconds, so 0.25 s gives 250 ms.
  EXPECT_EQ(s.duration_ms(), 250.0);
}
