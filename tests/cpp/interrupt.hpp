// A stand-in for the host's interrupt hook: counts how often a core asks, and fires once at a
// chosen question.
#pragma once

#include <cstdint>

#include "common/interrupt.hpp"

namespace lk::testing {

class ScopedInterrupt {
 public:
  // fire_at = 0: never fires, only counts.
  explicit ScopedInterrupt(std::uint64_t fire_at = 0) {
    asked_ = 0;
    fire_at_ = fire_at;
    set_interrupt_hook(&hook);
  }
  ~ScopedInterrupt() { set_interrupt_hook(nullptr); }
  ScopedInterrupt(const ScopedInterrupt&) = delete;
  ScopedInterrupt& operator=(const ScopedInterrupt&) = delete;

  std::uint64_t asked() const { return asked_; }

 private:
  static bool hook() { return ++asked_ == fire_at_; }
  static inline std::uint64_t asked_ = 0;
  static inline std::uint64_t fire_at_ = 0;
};

}  // namespace lk::testing
