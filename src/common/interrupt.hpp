// Long-running loops in the cores poll for a pending interrupt (Ctrl-C in the host). The cores
// know nothing of Python: the binding layer installs the hook, and a core that sees it fire
// throws `Interrupted`, which the binding layer turns into the exception the hook left pending.
// A core must throw only where no state of its own is half-changed.
#pragma once

#include <cstdint>

namespace lk {

struct Interrupted {};  // -> the exception the hook set (normally KeyboardInterrupt)

// Returns true when the running call must stop. Null (the default, and in C++ tests) never stops.
using InterruptHook = bool (*)();
void set_interrupt_hook(InterruptHook hook) noexcept;

// Asks the hook now; throws Interrupted when it fires.
void check_interrupt();

// Cheap per-iteration poll: asks the hook once every `every` calls, so that a loop of small
// steps checks every few milliseconds without paying for a check per step.
class InterruptPoll {
 public:
  explicit InterruptPoll(std::uint32_t every = 4096) noexcept : every_(every ? every : 1), left_(every_) {}
  void operator()() {
    if (--left_ == 0) {
      left_ = every_;
      check_interrupt();
    }
  }
  // For loops whose steps differ in size: counts `units` of work at once.
  void add(std::uint64_t units) {
    if (units >= left_) {
      left_ = every_;
      check_interrupt();
    } else {
      left_ -= static_cast<std::uint32_t>(units);
    }
  }

 private:
  std::uint32_t every_;
  std::uint32_t left_;
};

}  // namespace lk
