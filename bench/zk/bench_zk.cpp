// Prove and verify times of the threshold range proofs at 8/16/32/64 bits with 1 and 100 values.
// Usage: zk_bench [iterations]   (default 200; the generators are built before timing)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <variant>
#include <vector>

#include "zk/zk_range.hpp"

using lk::zk::ThresholdProof;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Each row as soon as it is measured, also into a pipe (`meson test --benchmark` reads one).
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int iters = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::uint8_t context[] = {'b', 'e', 'n', 'c', 'h'};
  std::printf("%5s %7s %12s %12s %12s   (median of %d runs)\n", "bits", "values", "prove ms", "verify ms",
              "proof bytes", iters);
  for (std::uint64_t bits : {8, 16, 32, 64}) {
    for (std::size_t count : {std::size_t{1}, std::size_t{100}}) {
      std::vector<std::uint64_t> values(count, 1);
      const std::uint64_t threshold = count / 2;
      // Warm-up: builds and keeps the generators of this size.
      (void)lk::zk::prove_threshold(values, threshold, bits, context);
      std::vector<double> prove_ms, verify_ms;
      std::size_t size = 0;
      for (int i = 0; i < iters; ++i) {
        const auto t0 = Clock::now();
        auto r = lk::zk::prove_threshold(values, threshold, bits, context);
        const auto t1 = Clock::now();
        const auto* p = std::get_if<ThresholdProof>(&r);
        if (!p) {
          std::fprintf(stderr, "prove failed\n");
          return 1;
        }
        size = p->proof.size();
        const auto t2 = Clock::now();
        auto v = lk::zk::verify_threshold(p->proof, p->commitments, threshold, bits, context);
        const auto t3 = Clock::now();
        if (!std::holds_alternative<bool>(v) || !std::get<bool>(v)) {
          std::fprintf(stderr, "verify failed\n");
          return 1;
        }
        prove_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        verify_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
      }
      std::printf("%5llu %7zu %12.3f %12.3f %12zu\n", static_cast<unsigned long long>(bits), count, median(prove_ms),
                  median(verify_ms), size);
    }
  }
  return 0;
}
