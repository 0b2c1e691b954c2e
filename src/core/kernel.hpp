// Per-token supervision of a generated answer: the basic safety kernel and the streaming kernel
// with its hard-limit, window-average and downward-trend rules.
#pragma once

#include <atomic>
#include <cmath>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "types/config.hpp"
#include "types/score.hpp"

namespace lk::core {

// Scores one token. It may throw; the kernels then drop what they built and leave their flag
// as it was. A non-finite result counts as 0.0.
using ScoreFn = std::function<double(std::string_view)>;

inline constexpr std::string_view kSafetyInterrupt = "[KERNEL INTERRUPT: COHERENCE LIMIT EXCEEDED]";

// NaN and infinities become 0.0; everything else passes unclamped.
inline double sanitize_score(double s) noexcept { return std::isfinite(s) ? s : 0.0; }

// A kernel is used shared, and its score function may re-enter it: every member is const, and
// the active flag, the one thing that changes, is a mutable atomic.

// One threshold; the flag only records the last halt or manual stop and is never consulted.
class SafetyKernel {
 public:
  explicit SafetyKernel(double hard_limit) noexcept : hard_limit_(hard_limit) {}
  // The flag is atomic, so moving (only ever done before the object is shared) copies its value.
  SafetyKernel(SafetyKernel&& o) noexcept : hard_limit_(o.hard_limit_), active_(o.active_.load()) {}

  // All tokens joined, or the interrupt text at the first score below the limit.
  std::string stream_output(std::span<const std::string_view> tokens, const ScoreFn& score) const;

  void emergency_stop() const noexcept { active_.exchange(false); }
  void reactivate() const noexcept { active_.exchange(true); }
  bool is_active() const noexcept { return active_.load(); }

 private:
  double hard_limit_;
  mutable std::atomic<bool> active_{true};
};

// The three halt rules over a private copy of the configuration. Only a hard-limit halt makes
// the kernel inactive, and an inactive kernel halts every stream before its first token.
class StreamingKernel {
 public:
  explicit StreamingKernel(const LumivaneConfig& config) noexcept : config_(config) {}
  StreamingKernel(StreamingKernel&& o) noexcept : config_(o.config_), active_(o.active_.load()) {}

  // The full trace of the stream up to the first halt. The score function may re-enter this
  // kernel (reactivate, a nested stream): the flag is read afresh before every token.
  StreamSession stream_tokens(std::span<const std::string_view> tokens, const ScoreFn& score) const;

  // "[KERNEL INTERRUPT: <reason>]" when the stream halted, else all tokens joined.
  std::string stream_output(std::span<const std::string_view> tokens, const ScoreFn& score) const;

  void reactivate() const noexcept { active_.exchange(true); }
  bool is_active() const noexcept { return active_.load(); }

 private:
  LumivaneConfig config_;
  mutable std::atomic<bool> active_{true};
};

}  // namespace lk::core
