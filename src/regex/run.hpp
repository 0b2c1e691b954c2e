// The run matcher for programs of the Program::Run shape (`\b\w+\b` and its kin): the text is
// classified 64 bytes at a time into a bit mask of the bytes that belong to a character of C,
// and the matches are the maximal runs of set bits whose edges pass the boundary tests. No
// state sets, no branch per character; linear in the text however many matches it reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "regex/byteranges.hpp"
#include "regex/program.hpp"
#include "regex/utf8.hpp"

namespace lk::regex::detail {

// Whether cp is a word character for the run's boundaries.
inline bool run_word(const Program::Run& r, std::uint32_t cp) {
  return cp < 128 ? (r.ascii[cp] & Program::kWord) != 0 : !r.ascii_boundary && is_word_char(cp);
}

inline bool run_word_before(const Program::Run& r, const unsigned char* p, std::size_t at) {
  if (at == 0) return false;
  if (p[at - 1] < 0x80) return (r.ascii[p[at - 1]] & Program::kWord) != 0;
  return run_word(r, decode_utf8_before(p, p + at));
}

inline bool run_word_at(const Program::Run& r, const unsigned char* p, std::size_t len, std::size_t at) {
  if (at >= len) return false;
  std::uint32_t cp = p[at];
  if (cp >= 0x80) decode_utf8(p + at, p + len, cp);
  return run_word(r, cp);
}

// The ASCII bytes of q[0, 64) that are in C, as a bit mask; `high` gets the bytes above ASCII.
inline std::uint64_t run_ascii_bits(const Program::Run& r, const ByteRanges* ranges, const unsigned char* q,
                                    std::uint64_t& high) {
  std::uint64_t in = 0;
  high = 0;
#if defined(__SSE2__)
  if (ranges) {
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * k));
      in |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(ranges->match(x)))) << (16 * k);
      high |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(x))) << (16 * k);
    }
    return in;
  }
#endif
  for (int k = 0; k < 64; ++k) {
    const unsigned b = q[k];
    in |= static_cast<std::uint64_t>(b < 0x80 && (r.ascii[b & 0x7F] & Program::kInRun)) << k;
    high |= static_cast<std::uint64_t>(b >= 0x80) << k;
  }
  return in;
}

// Calls f(start, end) for each match in text[from, to) (the assertions see all of text) in the
// order of the all-matches loop; f returns false to stop. A match is a maximal run of C (a
// shorter one would end before a character of C, a word character, where the closing boundary
// fails), so every start inside a run that fails its boundary tests fails the same way; and a
// run is never empty, so the loop's empty-match rule never applies. The first run may begin at
// `from` inside a longer one, as a search from there would see it. With `anchored` only a match
// starting at `from` counts. Adds the bytes examined to `steps`.
template <class F>
void run_matches(const Program& prog, const unsigned char* p, std::size_t len, std::size_t from, std::size_t to,
                 bool anchored, std::uint64_t& steps, F&& f) {
  const Program::Run& r = prog.run;
  const CharClass& cls = prog.classes[r.cls];
  const unsigned char* const limit = p + len;
  auto passes = [&](std::size_t s, std::size_t e) {
    return (!r.before || !run_word_before(r, p, s)) && (!r.after || !run_word_at(r, p, len, e));
  };
  auto in_run = [&](std::size_t at, std::size_t& clen) {
    std::uint32_t cp = p[at];
    clen = 1;
    if (cp < 0x80) return (r.ascii[cp] & Program::kInRun) != 0;
    clen = decode_utf8(p + at, limit, cp);
    return cls.contains(cp);
  };
  if (anchored) {
    std::size_t i = from, clen = 0;
    while (i < to && in_run(i, clen)) i += clen;
    steps += i - from + 1;
    if (i > from && passes(from, i)) f(from, i);
    return;
  }
#if defined(__SSE2__)
  const bool few = r.nranges != Program::kManyRanges && r.nranges > 0;
  const ByteRanges simd(r.ranges, few ? r.nranges : 1);
  const ByteRanges* ranges = few ? &simd : nullptr;
#else
  const ByteRanges* ranges = nullptr;
#endif
  unsigned carry_len = 0;  // bytes of the next block that finish a character begun in this one
  bool carry_in = false;
  std::uint64_t last_in = 0;  // whether the byte before the block is in C
  bool open = false;          // inside a run that began at `start`
  std::size_t start = 0;
  for (std::size_t base = from; base < to; base += 64) {
    const std::size_t avail = to - base < 64 ? to - base : 64;
    const unsigned char* q = p + base;
    unsigned char buf[64];
    if (avail < 64) {
      std::memcpy(buf, q, avail);
      std::memset(buf + avail, 0, 64 - avail);
      q = buf;
    }
    std::uint64_t high;
    std::uint64_t in = run_ascii_bits(r, ranges, q, high);
    if (high) {
      // Characters above ASCII: every byte of one gets its class.
      if (carry_len) {
        if (carry_in) in |= (std::uint64_t{1} << carry_len) - 1;
        high &= ~std::uint64_t{0} << carry_len;
        carry_len = 0;
      }
      while (high) {
        const auto j = static_cast<std::size_t>(__builtin_ctzll(high));
        std::uint32_t cp;
        const std::size_t next = j + decode_utf8(p + base + j, limit, cp);
        const bool c = cls.contains(cp);
        if (next >= 64) {
          if (c) in |= ~std::uint64_t{0} << j;
          if (next > 64) {
            carry_len = static_cast<unsigned>(next - 64);
            carry_in = c;
          }
          break;
        }
        if (c) in |= ((std::uint64_t{1} << (next - j)) - 1) << j;
        high &= ~std::uint64_t{0} << next;
      }
    }
    if (avail < 64) in &= (std::uint64_t{1} << avail) - 1;
    const std::uint64_t prev = (in << 1) | last_in;
    std::uint64_t starts = in & ~prev;
    std::uint64_t ends = ~in & prev;
    last_in = in >> 63;
    for (;;) {
      if (!open) {
        if (!starts) break;
        start = base + static_cast<std::size_t>(__builtin_ctzll(starts));
        starts &= starts - 1;
        open = true;
      }
      if (!ends) break;
      const std::size_t end = base + static_cast<std::size_t>(__builtin_ctzll(ends));
      ends &= ends - 1;
      open = false;
      if (passes(start, end) && !f(start, end)) {
        steps += end - from;
        return;
      }
    }
  }
  steps += to - from;
  if (open && passes(start, to)) f(start, to);
}

}  // namespace lk::regex::detail
