#include "zk/secret.hpp"

#include <cstring>

namespace lk::zk {

void secure_wipe(void* p, std::size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  // The barrier makes the stores observable, so they survive optimisation.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace lk::zk
