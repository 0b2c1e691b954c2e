#include "core/kernel.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "common/format.hpp"
#include "common/interrupt.hpp"

namespace lk::core {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds since `start` as whole seconds plus nanoseconds / 1e9; a reading before the start is 0.0.
double elapsed(Clock::time_point start) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  if (ns <= 0) return 0.0;
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// The reason of the first rule the newest score breaks, or empty. `hard` tells whether it was
// the hard limit, the only rule that deactivates the kernel.
std::string first_broken_rule(const LumivaneConfig& c, const std::vector<double>& history, bool& hard) {
  const std::size_t n = history.size();
  const double s = history.back();
  hard = c.hard_limit > s;
  if (hard) return "hard_limit (" + fmt_fixed(s, 4) + " < " + fmt_plain(c.hard_limit) + ")";

  // The window is the newest window_size scores; summed afresh, oldest first, so the mean does
  // not depend on the history before the window.
  if (static_cast<std::uint64_t>(n) >= c.window_size) {
    double sum = -0.0;
    for (std::size_t k = n - static_cast<std::size_t>(c.window_size); k < n; ++k) sum += history[k];
    const double mean = sum / static_cast<double>(c.window_size);
    if (c.window_threshold > mean)
      return "window_avg (" + fmt_fixed(mean, 4) + " < " + fmt_plain(c.window_threshold) + ")";
  }

  // trend_window >= 2 in a validated record; the guard keeps an unvalidated 0 inside the history.
  if (c.trend_window > 0 && static_cast<std::uint64_t>(n) >= c.trend_window) {
    const double drop = history[n - static_cast<std::size_t>(c.trend_window)] - history[n - 1];
    if (drop > c.trend_threshold)
      return "downward_trend (" + fmt_fixed(drop, 4) + " > " + fmt_plain(c.trend_threshold) + ")";
  }
  return {};
}

// Tokens between two interrupt checks: the score function may be a built-in that never runs
// the interpreter's own check.
constexpr std::uint32_t kTokenPollEvery = 1024;

}  // namespace

std::string SafetyKernel::stream_output(std::span<const std::string_view> tokens, const ScoreFn& score) const {
  std::string out;
  InterruptPoll poll(kTokenPollEvery);
  for (std::string_view token : tokens) {
    poll();
    const double s = sanitize_score(score(token));
    if (hard_limit_ > s) {
      active_.exchange(false);
      return std::string(kSafetyInterrupt);
    }
    out += token;
  }
  return out;
}

StreamSession StreamingKernel::stream_tokens(std::span<const std::string_view> tokens, const ScoreFn& score) const {
  const Clock::time_point start = Clock::now();
  StreamSession session;
  // Bounded by the input, which is already in memory; pages past an early halt are never touched.
  session.tokens.reserve(tokens.size());
  session.events.reserve(tokens.size());
  session.coherence_history.reserve(tokens.size());
  // Each token also costs a pass over its window.
  InterruptPoll poll(kTokenPollEvery * 64);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    poll.add(64 + std::min<std::uint64_t>(config_.window_size, i + 1));
    const auto index = static_cast<std::int64_t>(i);
    // Re-read every time: the score function may have stopped this kernel through a nested stream.
    if (!active_.load()) {
      session.halted = true;
      session.halt_index = index;
      session.halt_reason = "kernel_inactive";
      break;
    }
    const double s = sanitize_score(score(tokens[i]));
    const double t = elapsed(start);
    session.tokens.emplace_back(tokens[i]);
    session.coherence_history.push_back(s);

    bool hard = false;
    std::string reason = first_broken_rule(config_, session.coherence_history, hard);
    const bool halt = !reason.empty();
    if (halt) {
      session.halted = true;
      session.halt_index = index;
      session.halt_reason = std::move(reason);
      if (hard) active_.exchange(false);
    }
    session.events.push_back(TokenEvent{std::string(tokens[i]), s, t, index, halt});
    if (halt) break;
  }
  session.end_time = elapsed(start);
  return session;
}

std::string StreamingKernel::stream_output(std::span<const std::string_view> tokens, const ScoreFn& score) const {
  const StreamSession session = stream_tokens(tokens, score);
  if (session.halted) return "[KERNEL INTERRUPT: " + session.halt_reason + "]";
  return session.output();
}

}  // namespace lk::core
