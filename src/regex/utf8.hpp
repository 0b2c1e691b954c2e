// UTF-8 helpers for patterns and texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.hpp"

namespace lk::regex::detail {

// Decodes the code point at p (p < end). Returns its length; an ill-formed byte reads as
// U+FFFD of length 1, so that no input can make a scan stall or overrun.
inline std::size_t decode_utf8(const unsigned char* p, const unsigned char* end, std::uint32_t& cp) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t avail = static_cast<std::size_t>(end - p);
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (avail >= 2 && (p[1] & 0xC0) == 0x80) {
      cp = (static_cast<std::uint32_t>(b0 & 0x1F) << 6) | (p[1] & 0x3F);
      return 2;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
      std::uint32_t c = (static_cast<std::uint32_t>(b0 & 0x0F) << 12) | (static_cast<std::uint32_t>(p[1] & 0x3F) << 6) |
                        (p[2] & 0x3F);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
        cp = c;
        return 3;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail >= 4 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80) {
      std::uint32_t c = (static_cast<std::uint32_t>(b0 & 0x07) << 18) |
                        (static_cast<std::uint32_t>(p[1] & 0x3F) << 12) |
                        (static_cast<std::uint32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        cp = c;
        return 4;
      }
    }
  }
  cp = 0xFFFD;
  return 1;
}

// The code point that ends just before p (p > begin).
inline std::uint32_t decode_utf8_before(const unsigned char* begin, const unsigned char* p) {
  const unsigned char* q = p - 1;
  int back = 0;
  while (q > begin && back < 3 && (*q & 0xC0) == 0x80) {
    --q;
    ++back;
  }
  std::uint32_t cp;
  std::size_t len = decode_utf8(q, p, cp);
  if (q + len != p) return 0xFFFD;
  return cp;
}

inline std::size_t utf8_len(std::uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Shared with the other text code.
using lk::text::append_utf8;
using lk::text::is_white_space;

}  // namespace lk::regex::detail
