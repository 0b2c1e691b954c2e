/*
 * Keeps the installed hook in an atomic; check_interrupt loads it and throws Interrupted only when
 * a hook is set and returns true.
 */
#include "common/interrupt.hpp"

#include <atomic>

namespace lk {

namespace {
std::atomic<InterruptHook> g_hook{nullptr};
}

void set_interrupt_hook(InterruptHook hook) noexcept { g_hook.store(hook, std::memory_order_release); }

void check_interrupt() {
  InterruptHook hook = g_hook.load(std::memory_order_acquire);
  if (hook && hook()) throw Interrupted{};
}

}  // namespace lk
