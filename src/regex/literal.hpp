// Substring search for the prefilters: a literal whose ASCII letters may be marked to match in
// either case. Sixteen starts are tested at a time on two of its bytes, the least common ones in
// prose (a letter in either case), and only the starts where both agree are compared whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lk::regex::detail {

class LiteralSearch {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  LiteralSearch() = default;
  // `bytes` matched exactly.
  explicit LiteralSearch(std::string bytes) : LiteralSearch(std::move(bytes), std::string()) {}
  // `fold[k]` 0x20 makes the lower-case ASCII letter bytes[k] match either case; 0 (or a fold
  // shorter than bytes) keeps byte k exact. A fold on anything but a lower-case letter is dropped.
  LiteralSearch(std::string bytes, std::string fold);

  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }
  bool folded() const { return folded_; }
  const std::string& bytes() const { return bytes_; }
  const std::string& fold() const { return fold_; }

  // Whether the literal occurs at p (size() bytes readable).
  bool matches_at(const unsigned char* p) const;

  // The first start s >= at with s + size() <= end where the literal occurs, or npos. Adds one
  // step per 16 bytes scanned and one per start compared whole.
  std::size_t find(const unsigned char* p, std::size_t at, std::size_t end, std::uint64_t& steps) const;

 private:
  std::string bytes_;
  std::string fold_;  // 0x20 or 0 per byte, same size as bytes_
  bool folded_ = false;
  std::size_t i1_ = 0, i2_ = 0;  // the two bytes tested first (equal for a one-byte literal)
  bool rare_ = false;            // byte i1_ is exact and rare in prose: found by memchr first
};

// Starts whose byte and the next one, each OR 0x20, lie in two small sets of byte values (16 at
// most each): 16 or 32 starts at a time, each set tested value by value or as runs of consecutive
// values, whichever takes fewer instructions (digits: one run, not ten values).
class PairSearch {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  PairSearch() = default;
  // Both sorted, without repeats, each at most 16 values.
  PairSearch(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second);

  bool empty() const { return first_.n == 0; }

  // The first i >= at with i + 1 < len where (p[i] | 0x20) is in the first set,
  // (p[i + 1] | 0x20) in the second, and accept(ctx, i) holds (when given), or npos.
  using Accept = bool (*)(const void* ctx, std::size_t i);
  std::size_t find(const unsigned char* p, std::size_t at, std::size_t len, Accept accept = nullptr,
                   const void* ctx = nullptr) const;

  // A set as it is tested: `n` values, or `n` runs from lo[k] of width[k] + 1 values; each
  // byte repeated 16 times, ready to be loaded as a vector.
  struct Set {
    std::uint8_t n = 0;
    bool runs = false;
    alignas(16) std::uint8_t lo[16][16] = {};
    alignas(16) std::uint8_t width[16][16] = {};
    bool contains(unsigned char b) const;
  };

 private:
  Set first_, second_;
};

// Starts where one of up to eight short patterns occurs, each given as the set of bytes allowed
// at each of its first three positions (an alternation of words: a set per branch). Where the
// processor has AVX2, 32 starts at a time: each pattern owns one bit of a byte, and per position
// two 16-entry tables, indexed by the low and the high half of the byte, hold the bits of the
// patterns that allow some byte with that half; a start whose three ANDed lookups keep a bit is
// then tested against that pattern's exact sets.
class FingerprintSearch {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::size_t kMaxPatterns = 8;
  static constexpr std::size_t kWidth = 3;
  using ByteSet = std::array<std::uint64_t, 4>;
  using Pattern = std::array<ByteSet, kWidth>;

  FingerprintSearch() = default;
  // At most kMaxPatterns (none: empty()).
  explicit FingerprintSearch(std::vector<Pattern> patterns);

  bool empty() const { return patterns_.empty(); }
  // Whether find runs 32 starts at a time here (else it tests one start at a time).
  static bool fast();

  // The first i >= at with i + kWidth <= len where some pattern holds p[i], p[i+1], p[i+2], or
  // npos.
  std::size_t find(const unsigned char* p, std::size_t at, std::size_t len) const;

 private:
  bool matches_at(const unsigned char* p, unsigned buckets) const;
  std::vector<Pattern> patterns_;
  alignas(32) std::uint8_t lo_[kWidth][32] = {};  // each table twice, one per 128-bit lane
  alignas(32) std::uint8_t hi_[kWidth][32] = {};
};

}  // namespace lk::regex::detail
