// The run matcher for programs of the Program::Run shape (`\b\w+\b` and its kin): the text is
// classified 64 bytes at a time into a bit mask of the bytes that belong to a character of C,
// and the matches are the maximal runs of set bits whose edges pass the boundary tests. No
// state sets, no branch per character; linear in the text however many matches it reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/blocks.hpp"
#include "common/interrupt.hpp"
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
inline std::uint64_t run_ascii_bits(const Program::Run& r, [[maybe_unused]] const ByteRanges* ranges,
                                    const unsigned char* q, std::uint64_t& high) {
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
  text::detail::Carry carry;
  // Runs are cut at `from`: the first may begin inside a longer one, as a search from there sees.
  text::detail::BlockRuns runs;
  InterruptPoll poll(1u << 14);  // blocks: a megabyte of text
  for (std::size_t base = from; base < to; base += 64) {
    poll();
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
      in = text::detail::mark_wide_chars(in, high, carry, [&](std::size_t j) {
        std::uint32_t cp;
        const std::size_t n = decode_utf8(p + base + j, limit, cp);
        return std::pair<std::size_t, bool>{n, cls.contains(cp)};
      });
    }
    if (avail < 64) in &= (std::uint64_t{1} << avail) - 1;
    const bool more = runs.feed(in, base, [&](std::size_t s, std::size_t e) {
      if (!passes(s, e) || f(s, e)) return true;
      steps += e - from;
      return false;
    });
    if (!more) return;
  }
  steps += to - from;
  if (runs.open && passes(runs.start, to)) f(runs.start, to);
}

}  // namespace lk::regex::detail
