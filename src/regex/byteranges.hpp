// Membership of bytes in up to four ranges, sixteen bytes at a time (SSE2).
#pragma once

namespace lk::regex::detail {
class ByteRanges;
}

#if defined(__SSE2__)
#include <emmintrin.h>

#include <array>
#include <cstdint>

namespace lk::regex::detail {

class ByteRanges {
 public:
  // Ranges beyond `count` (at least 1) repeat the first, which changes nothing.
  ByteRanges(const std::array<std::array<std::uint8_t, 2>, 4>& ranges, std::uint8_t count) {
    for (int k = 0; k < 4; ++k) {
      const auto& r = ranges[k < count ? k : 0];
      lo_[k] = _mm_set1_epi8(static_cast<char>(r[0]));
      width_[k] = _mm_set1_epi8(static_cast<char>(r[1] - r[0]));
    }
  }
  // 0xFF in every byte of x that lies in a range: x - lo does not exceed hi - lo, unsigned.
  __m128i match(__m128i x) const {
    __m128i hit = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) {
      const __m128i d = _mm_sub_epi8(x, lo_[k]);
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(d, width_[k]), d));
    }
    return hit;
  }

 private:
  __m128i lo_[4], width_[4];
};

}  // namespace lk::regex::detail

#endif
