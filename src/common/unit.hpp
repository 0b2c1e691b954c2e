// Small numeric helpers of the scores in [0, 1].
#pragma once

#include <cstddef>

namespace lk {

// d clamped to [0, 1] by comparison: -inf gives 0, +inf 1, NaN passes through.
constexpr double clamp_unit(double d) noexcept { return d < 0.0 ? 0.0 : (d > 1.0 ? 1.0 : d); }

// |A ∩ B| / |A ∪ B| from the two set sizes and the shared count, one division; the union must
// not be empty.
constexpr double jaccard(std::size_t a, std::size_t b, std::size_t shared) noexcept {
  return static_cast<double>(shared) / static_cast<double>(a + b - shared);
}

}  // namespace lk
