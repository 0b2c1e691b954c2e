// Substring search for the prefilters: a literal whose ASCII letters may be marked to match in
// either case. Sixteen starts are tested at a time on two of its bytes, the least common ones in
// prose (a letter in either case), and only the starts where both agree are compared whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
};

}  // namespace lk::regex::detail
