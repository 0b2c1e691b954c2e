// UTF-8 and Unicode helpers shared by the text cores. Inputs are valid UTF-8 (every `str`
// reaching a core went through the interpreter's UTF-8 encoder).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lk::text {

// Decodes the code point starting at s[i] and advances i past it.
inline char32_t next_cp(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  char32_t cp;
  std::size_t len;
  if (b0 >= 0xF0) {
    cp = ((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    len = 4;
  } else if (b0 >= 0xE0) {
    cp = ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
    len = 3;
  } else {
    cp = ((b0 & 0x1Fu) << 6) | cont(1);
    len = 2;
  }
  i += len;
  return cp;
}

// Appends the UTF-8 encoding of cp.
void append_utf8(std::string& out, char32_t cp);

// Number of code points.
std::size_t cp_count(std::string_view s) noexcept;

// The Unicode White_Space property (25 code points).
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The non-empty pieces left after cutting at every White_Space character, in order.
std::vector<std::string_view> split_whitespace(std::string_view s);

// Calls f(piece) for each piece split_whitespace would return, without building a vector.
template <class F>
void for_each_word(std::string_view s, F&& f) {
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = next_cp(s, i);
    if (is_white_space(c)) {
      if (in_word) f(s.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = at;
    }
  }
  if (in_word) f(s.substr(start));
}

// The distinct words of a text (pieces as split_whitespace cuts them), as views into the text,
// which must outlive the set. Sizes and shared counts are all the callers read, so the table
// is a flat open-addressing one with per-process hash keys: crafted words cannot be aimed at one
// probe chain.
class DistinctWords {
 public:
  explicit DistinctWords(std::string_view text);
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool contains(std::string_view word) const noexcept;
  // How many distinct words of `text` are also in this set.
  std::size_t count_shared(std::string_view text) const;

 private:
  struct Slot {  // trivial, so that a new table is not written twice
    std::uint64_t head;  // the first eight bytes, zero-padded
    const char* data;
    std::size_t len;
  };
  // The slot holding the word, or the free slot where it belongs.
  std::size_t find(const char* p, std::size_t n, std::uint64_t head, std::uint64_t hash) const noexcept;
  void insert(const char* p, std::size_t n, std::uint64_t head, std::uint64_t hash);
  void allocate(std::size_t capacity);
  void grow();

  std::unique_ptr<std::uint8_t[]> ctrl_;  // per slot: 0 free, else 0x80 | seven bits of the hash
  std::unique_ptr<Slot[]> slots_;         // meaningful only where ctrl_ is not 0
  std::size_t capacity_ = 0;              // a power of two
  std::size_t size_ = 0;
};

// Whether `needle` occurs in `text` as a run of bytes.
bool contains(std::string_view text, std::string_view needle) noexcept;

// Text with leading and trailing White_Space removed.
std::string_view trim(std::string_view s) noexcept;

// Full Unicode default lower-case mapping in the root locale, Final_Sigma judged on `s` as a
// whole (so lower-case exactly the unit the caller means: a whole text, a word, a token).
std::string to_lower(std::string_view s);

}  // namespace lk::text
