/*
 * Tests kernels that pass tokens one by one to a score function and stop on low scores.
 * StreamingKernel sessions record tokens, events and coherence history, and halt on a hard limit,
 * a window average or a downward trend, checked in that order. The kernel's active flag persists
 * across calls, is cleared by hard-limit halts and is read before every token. SafetyKernel only
 * reports its flag, and replaces the output with an interrupt message when a score falls below its
 * limit. Scripted feeds preset scores in call order, and the last test checks that long streams
 * poll the interrupt hook and stop by exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "../interrupt.hpp"
#include "common/interrupt.hpp"
#include "core/kernel.hpp"

using lk::LumivaneConfig;
using lk::StreamSession;
using lk::core::SafetyKernel;
using lk::core::ScoreFn;
using lk::core::StreamingKernel;

namespace {

// Views of "t0 ", "t1 ", ...; the texts live for the whole run.
std::vector<std::string_view> tokens_for(std::size_t n) {
  // Built once on first use. The returned views point into these static strings, so sessions
  // holding them stay valid; n may be at most 64.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 64; ++i) v.push_back("t" + std::to_string(i) + " ");
    return v;
  }();
  return {names.begin(), names.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Scores the k-th call with scores[k] and counts the calls.
struct Scripted {
  std::vector<double> scores;
  std::size_t calls = 0;
  ScoreFn fn() {
    // The callback captures this, so the Scripted object must outlive it. scores.at throws
    // std::out_of_range if the kernel asks for more scores than were scripted.
    return [this](std::string_view) { return scores.at(calls++); };
  }
};

struct RuleCase {
  const char* name;
  LumivaneConfig config;
  std::vector<double> scores;
  bool halted;
  // Index of the halting token; 0 when the stream does not halt.
  std::int64_t halt_index;
  const char* reason;
  bool active_after;
};

// Sets the window rule and trend window, leaving every other field at its default.
LumivaneConfig with_window(std::uint64_t size, double threshold, std::uint64_t trend_window = 5) {
  LumivaneConfig c;
  c.window_size = size;
  c.window_threshold = threshold;
  c.trend_window = trend_window;
  return c;
}

LumivaneConfig with_trend(std::uint64_t trend_window, double threshold) {
  LumivaneConfig c;
  c.trend_window = trend_window;
  c.trend_threshold = threshold;
  return c;
}

class Rules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rules, HaltAndReason) {
  const RuleCase& rc = GetParam();
  StreamingKernel k(rc.config);
  Scripted cb{rc.scores};
  const auto tokens = tokens_for(rc.scores.size());
  const StreamSession s = k.stream_tokens(tokens, cb.fn());
  EXPECT_EQ(s.halted, rc.halted);
  EXPECT_EQ(s.halt_index, rc.halt_index);
  EXPECT_EQ(s.halt_reason, rc.reason);
  EXPECT_EQ(k.is_active(), rc.active_after);
  // A rule halt records the halting token: it is the last entry and the only halted event.
  const std::size_t recorded = rc.halted ? static_cast<std::size_t>(rc.halt_index) + 1 : rc.scores.size();
  // The score function is called once per recorded token, so a halted stream scores nothing after
  // the halting token.
  EXPECT_EQ(cb.calls, recorded);
  ASSERT_EQ(s.tokens.size(), recorded);
  ASSERT_EQ(s.events.size(), recorded);
  ASSERT_EQ(s.coherence_history.size(), recorded);
  for (std::size_t i = 0; i < recorded; ++i) {
    EXPECT_EQ(s.events[i].token, tokens[i]);
    EXPECT_EQ(s.events[i].index, static_cast<std::int64_t>(i));
    EXPECT_EQ(s.events[i].coherence, s.coherence_history[i]);
    EXPECT_EQ(s.events[i].halted, rc.halted && i + 1 == recorded);
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Halts need strict comparisons: a window mean of exactly 0.625 or a drop of exactly 0.25 passes.
// In "trend" the drop is 0.9 - 0.52 = 0.38 over five scores. In "trend_spans_trend_window" it is
// 0.95 - 0.6 = 0.35, because 0.9 has left the three-score window. Only hard-limit halts leave the
// kernel inactive. A NaN threshold never fires, an unfillable window never averages, and an
// infinite score is treated as 0. Out-of-range scores pass unclamped, and reasons print values to
// four decimals.
INSTANTIATE_TEST_SUITE_P(
    Kernel, Rules,
    ::testing::Values(
        RuleCase{"steady", {}, std::vector<double>(10, 0.9), false, 0, "", true},
        RuleCase{"window_full_of_0_6", {}, std::vector<double>(10, 0.6), false, 0, "", true},
        RuleCase{"window_mean_equal_to_threshold", with_window(4, 0.625), {0.5, 0.75, 0.5, 0.75}, false, 0, "", true},
        RuleCase{"trend", {}, {0.9, 0.8, 0.7, 0.6, 0.52}, true, 4, "downward_trend (0.3800 > 0.15)", true},
        RuleCase{"drop_equal_to_threshold", with_trend(2, 0.25), {0.75, 0.5}, false, 0, "", true},
        RuleCase{"trend_spans_trend_window",
                 with_trend(3, 0.25),
                 {0.9, 0.95, 0.7, 0.6},
                 true,
                 3,
                 "downward_trend (0.3500 > 0.25)",
                 true},
        RuleCase{"hard_limit", {}, {0.9, 0.3}, true, 1, "hard_limit (0.3000 < 0.5)", false},
        RuleCase{"score_equal_to_limit", {}, {0.5}, false, 0, "", true},
        // 0.2 breaks all three rules at once: the hard limit wins.
        RuleCase{"hard_limit_first", with_window(2, 0.55), {0.9, 0.2}, true, 1, "hard_limit (0.2000 < 0.5)", false},
        RuleCase{"window_before_trend", with_window(2, 0.8, 2), {0.9, 0.6}, true, 1, "window_avg (0.7500 < 0.8)", true},
        RuleCase{"window_size_one", with_window(1, 0.7), {0.9, 0.65}, true, 1, "window_avg (0.6500 < 0.7)", true},
        RuleCase{"nan_threshold_never_fires", with_window(1, kNaN), {0.9, 0.6}, false, 0, "", true},
        RuleCase{"window_never_fills", with_window(std::numeric_limits<std::uint64_t>::max(), 1.0),
                 std::vector<double>(6, 0.6), false, 0, "", true},
        RuleCase{"non_finite_scores_are_zero",
                 {},
                 {std::numeric_limits<double>::infinity()},
                 true,
                 0,
                 "hard_limit (0.0000 < 0.5)",
                 false},
        RuleCase{"out_of_range_scores_pass_unclamped",
                 with_window(2, 0.55),
                 {2.0, -0.5},
                 true,
                 1,
                 "hard_limit (-0.5000 < 0.5)",
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// The mean is summed oldest first from -0.0 over exactly the window: [1.0, 1e-16 x 10] averages
// to 1/11 only in that order, and the value before the window plays no part.
TEST(StreamingKernel, WindowMeanIsRecomputedInOrder) {
  // Only the window rule can fire: a hard limit of 0 never sees a negative score, and an infinite
  // trend threshold is never exceeded.
  LumivaneConfig c = with_window(11, 0.0);
  c.hard_limit = 0.0;
  c.trend_threshold = std::numeric_limits<double>::infinity();
  // The leading 5.0 falls just outside the eleven-score window at index 11, so it must not enter
  // the mean; at index 10 it is inside and keeps the mean far above the threshold.
  std::vector<double> scores{5.0, 1.0};
  scores.insert(scores.end(), 10, 1e-16);
  double expected = -0.0;
  for (std::size_t i = 1; i < scores.size(); ++i) expected += scores[i];
  expected /= 11.0;
  c.window_threshold = std::nextafter(expected, 1.0);  // fires only if the mean is exactly `expected`
  StreamingKernel k(c);
  Scripted cb{scores};
  const StreamSession s = k.stream_tokens(tokens_for(scores.size()), cb.fn());
  EXPECT_TRUE(s.halted);
  // Index 11 is the first token whose window holds 1.0 and the ten tiny scores.
  EXPECT_EQ(s.halt_index, 11);
  EXPECT_EQ(s.halt_reason.rfind("window_avg (0.0909 < ", 0), 0u) << s.halt_reason;
}

TEST(StreamingKernel, InactiveKernelHaltsBeforeScoring) {
  StreamingKernel k(LumivaneConfig{});
  // The 0.1 score trips the hard limit and leaves the kernel inactive for the next stream.
  Scripted first{{0.9, 0.1, 0.9}};
  k.stream_tokens(tokens_for(3), first.fn());
  ASSERT_FALSE(k.is_active());

  Scripted cb{{}};
  const StreamSession s = k.stream_tokens(tokens_for(4), cb.fn());
  // The flag is checked before the first score, so the empty script is never read.
  EXPECT_EQ(cb.calls, 0u);
  EXPECT_TRUE(s.halted);
  EXPECT_EQ(s.halt_index, 0);
  EXPECT_EQ(s.halt_reason, "kernel_inactive");
  EXPECT_TRUE(s.tokens.empty() && s.events.empty() && s.coherence_history.empty());
  EXPECT_EQ(k.stream_output(tokens_for(1), cb.fn()), "[KERNEL INTERRUPT: kernel_inactive]");

  // An empty stream is never halted, even on an inactive kernel.
  const StreamSession empty = k.stream_tokens({}, cb.fn());
  EXPECT_FALSE(empty.halted);
  EXPECT_EQ(empty.halt_reason, "");

  k.reactivate();
  // reactivate restores normal streaming, and stream_output joins the tokens as they are, each
  // with its own trailing space.
  EXPECT_EQ(k.stream_output(tokens_for(2), [](std::string_view) { return 0.9; }), "t0 t1 ");
}

// A score function that stops the kernel mid-stream (as a nested stream would) halts the outer
// stream at its next token with that token's index.
TEST(StreamingKernel, FlagIsReadBeforeEveryToken) {
  StreamingKernel k(LumivaneConfig{});
  std::size_t calls = 0;
  const StreamSession s = k.stream_tokens(tokens_for(5), [&](std::string_view) {
    if (++calls == 2) {
      // The nested stream trips the hard limit on the same kernel and clears its flag while the
      // outer stream is still running.
      const StreamSession inner = k.stream_tokens(tokens_for(1), [](std::string_view) { return 0.0; });
      EXPECT_EQ(inner.halt_reason, "hard_limit (0.0000 < 0.5)");
    }
    return 0.9;
  });
  EXPECT_EQ(calls, 2u);
  EXPECT_TRUE(s.halted);
  // The outer stream halts at index 2 with two tokens recorded. The second event is not marked
  // halted because no rule fired on it.
  EXPECT_EQ(s.halt_index, 2);
  EXPECT_EQ(s.halt_reason, "kernel_inactive");
  EXPECT_EQ(s.tokens.size(), 2u);
  EXPECT_FALSE(s.events.back().halted);
}

TEST(StreamingKernel, TimesAreOrderedAndFromTheStart) {
  StreamingKernel k(LumivaneConfig{});
  const StreamSession s = k.stream_tokens(tokens_for(50), [](std::string_view) { return 0.9; });
  // Times are measured from the start of the stream, so start_time is 0.
  EXPECT_EQ(s.start_time, 0.0);
  double previous = 0.0;
  for (const auto& e : s.events) {
    EXPECT_GE(e.timestamp, previous);
    previous = e.timestamp;
  }
  EXPECT_GE(s.end_time, previous);
}

// A throwing score function leaves nothing behind: no session, and the flag as it was.
TEST(StreamingKernel, ThrowingScoreKeepsTheFlag) {
  // A local type, so nothing but this throw can match it.
  struct Interrupt {};
  StreamingKernel k(LumivaneConfig{});
  EXPECT_THROW(k.stream_tokens(tokens_for(3), [](std::string_view) -> double { throw Interrupt{}; }), Interrupt);
  EXPECT_TRUE(k.is_active());
}

struct SafetyCase {
  double hard_limit;
  std::vector<double> scores;
  const char* output;
  std::size_t calls;
  bool active_after;
};

class Safety : public ::testing::TestWithParam<SafetyCase> {};

TEST_P(Safety, OutputAndFlag) {
  const SafetyCase& sc = GetParam();
  SafetyKernel k(sc.hard_limit);
  Scripted cb{sc.scores};
  EXPECT_EQ(k.stream_output(tokens_for(sc.scores.size()), cb.fn()), sc.output);
  EXPECT_EQ(cb.calls, sc.calls);
  EXPECT_EQ(k.is_active(), sc.active_after);
}

// A score equal to the limit passes, and scoring stops at the first score below it. A NaN limit
// never fires, even for -1.0, and neither NaN nor -0.0 falls below a limit of 0.
INSTANTIATE_TEST_SUITE_P(
    Kernel, Safety,
    ::testing::Values(SafetyCase{0.5, {}, "", 0, true}, SafetyCase{0.5, {0.5, 0.9}, "t0 t1 ", 2, true},
                      SafetyCase{0.5, {0.9, 0.4, 0.9}, "[KERNEL INTERRUPT: COHERENCE LIMIT EXCEEDED]", 2, false},
                      SafetyCase{kNaN, {-1.0, 0.0}, "t0 t1 ", 2, true},
                      SafetyCase{2.0, {1.99}, "[KERNEL INTERRUPT: COHERENCE LIMIT EXCEEDED]", 1, false},
                      SafetyCase{0.0, {kNaN, -0.0}, "t0 t1 ", 2, true}));

// The flag is reported only: a stopped safety kernel processes streams as before.
TEST(SafetyKernel, StoppedKernelStillProcesses) {
  SafetyKernel k(0.5);
  k.emergency_stop();
  EXPECT_FALSE(k.is_active());
  EXPECT_EQ(k.stream_output(tokens_for(2), [](std::string_view) { return 0.7; }), "t0 t1 ");
  EXPECT_FALSE(k.is_active());
  k.reactivate();
  EXPECT_TRUE(k.is_active());
}

// A long stream asks the interrupt hook every thousand tokens or so (the score function may be
// a built-in that never checks on its own) and stops cleanly: the flag is untouched.
TEST(Interrupt, LongStreamsAskAsTheyGoAndStop) {
  // A score of 1.0 keeps every rule quiet, so each kernel runs all 200,000 tokens unless the hook
  // stops it.
  const std::vector<std::string_view> tokens(200000, "t ");
  const ScoreFn fine = [](std::string_view) { return 1.0; };
  LumivaneConfig c;
  c.window_size = 1000;
  SafetyKernel safety(0.5);
  StreamingKernel streaming(c);
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"safety", [&] { safety.stream_output(tokens, fine); }},
      {"streaming", [&] { streaming.stream_tokens(tokens, fine); }},
  };
  for (const auto& [name, call] : calls) {
    {
      lk::testing::ScopedInterrupt counting;
      call();
      EXPECT_GE(counting.asked(), 100u) << name;
    }
    lk::testing::ScopedInterrupt fire(2);
    // With the firing hook in place, the call throws lk::Interrupted instead of returning.
    EXPECT_THROW(call(), lk::Interrupted) << name;
  }
  EXPECT_TRUE(safety.is_active());
  EXPECT_TRUE(streaming.is_active());
}

}  // namespace
