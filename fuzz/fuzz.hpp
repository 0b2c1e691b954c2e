// Shared by the libFuzzer targets: a failed property aborts with its reason, so that libFuzzer
// saves the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <unicode/utf8.h>

namespace lk::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

#define LK_FUZZ_CHECK(cond)               \
  do {                                    \
    if (!(cond)) ::lk::fuzz::fail(#cond); \
  } while (0)

// Strict UTF-8 (no surrogates, no overlongs): every text a core gets from Python is.
inline bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  if (s.size() > 0x7FFFFFFF) return false;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at the first NUL: two texts from one input.
inline void split_pair(std::string_view in, std::string_view& a, std::string_view& b) {
  const auto cut = in.find('\0');
  a = in.substr(0, cut);
  b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
}

}  // namespace lk::fuzz
