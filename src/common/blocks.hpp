// Scanning text 64 bytes at a time: a block becomes a bit mask (one bit per byte), and runs of
// set bits become spans. Shared by the word splitter and the regex run matcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace lk::text::detail {

// The part of a multi-byte character that runs on into the next 64-byte block.
struct Carry {
  unsigned len = 0;
  bool set = false;
};

// Sets in `bits` the bytes of each character above ASCII in a block, for which the character's
// test holds. `high` marks the bytes above ASCII; classify(j) decodes the character at byte j
// of the block and returns {its length in bytes, whether its bytes are set}. A character that
// runs past the block leaves its rest in `carry` for the next one.
template <class Classify>
std::uint64_t mark_wide_chars(std::uint64_t bits, std::uint64_t high, Carry& carry, Classify&& classify) {
  if (carry.len) {
    if (carry.set) bits |= (std::uint64_t{1} << carry.len) - 1;
    high &= ~std::uint64_t{0} << carry.len;
    carry.len = 0;
  }
  while (high) {
    const auto j = static_cast<std::size_t>(__builtin_ctzll(high));
    const auto [len, set] = classify(j);
    const std::size_t next = j + len;
    if (next >= 64) {
      if (set) bits |= ~std::uint64_t{0} << j;
      if (next > 64) carry = Carry{static_cast<unsigned>(next - 64), set};
      break;
    }
    if (set) bits |= ((std::uint64_t{1} << (next - j)) - 1) << j;
    high &= ~std::uint64_t{0} << next;
  }
  return bits;
}

// Maximal runs of set bits over consecutive blocks. feed() each block's mask in order; it calls
// f(start, end) (offsets from the first block, end exclusive) for each run that ends in the
// block, and stops with false as soon as f returns false. After the last block, a run still
// `open` ends at the end of the text.
struct BlockRuns {
  bool open = false;
  std::size_t start = 0;

  template <class F>
  bool feed(std::uint64_t bits, std::size_t base, F&& f) {
    const std::uint64_t prev = (bits << 1) | (open ? 1 : 0);  // each byte's predecessor
    std::uint64_t starts = bits & ~prev;
    std::uint64_t ends = ~bits & prev;
    for (;;) {
      if (!open) {
        if (!starts) return true;
        start = base + static_cast<std::size_t>(__builtin_ctzll(starts));
        starts &= starts - 1;
        open = true;
      }
      if (!ends) return true;
      const std::size_t end = base + static_cast<std::size_t>(__builtin_ctzll(ends));
      ends &= ends - 1;
      open = false;
      if (!f(start, end)) return false;
    }
  }
};

}  // namespace lk::text::detail
