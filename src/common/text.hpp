// UTF-8 and Unicode helpers shared by the text cores. Inputs are valid UTF-8 (every `str`
// reaching a core went through the interpreter's UTF-8 encoder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocks.hpp"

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

// How common a byte is in ordinary text (higher is more common): a substring search looks for
// a needle's least common bytes first. Only speed depends on it.
std::uint8_t byte_rank(unsigned char b) noexcept;

// Number of code points.
std::size_t cp_count(std::string_view s) noexcept;

// The Unicode White_Space property (25 code points).
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The non-empty pieces left after cutting at every White_Space character, in order.
std::vector<std::string_view> split_whitespace(std::string_view s);

namespace detail {

// The bytes of the 64-byte block at `base` that belong to a White_Space character, as a bit
// mask; bytes past the end of the text count as White_Space.
std::uint64_t space_bits(std::string_view s, std::size_t base, Carry& carry) noexcept;

}  // namespace detail

// Calls f(piece) for each piece split_whitespace would return, in order, without building a
// vector: 64 bytes at a time, decoding only the characters above ASCII.
template <class F>
void for_each_word(std::string_view s, F&& f) {
  detail::Carry carry;
  detail::BlockRuns words;
  for (std::size_t base = 0; base < s.size(); base += 64) {
    words.feed(~detail::space_bits(s, base, carry), base, [&](std::size_t start, std::size_t end) {
      f(s.substr(start, end - start));
      return true;
    });
  }
  if (words.open) f(s.substr(words.start));
}

namespace detail {

struct HashKeys {
  std::uint64_t k[3];
};
HashKeys draw_hash_keys() noexcept;
inline const HashKeys& hash_keys() noexcept {
  static const HashKeys keys = draw_hash_keys();
  return keys;
}

inline std::uint64_t load64(const char* p) noexcept {
  std::uint64_t x;
  __builtin_memcpy(&x, p, 8);
  return x;
}

// Folded 128-bit product: one multiplication mixes all bits of both operands.
inline std::uint64_t mum(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// The first min(n, 8) bytes of a text, zero-padded; `limit` is the end of the readable buffer.
inline std::uint64_t text_head(const char* p, std::size_t n, const char* limit) noexcept {
  if (n >= 8) return load64(p);
  if (n == 0) return 0;
  if (limit - p >= 8) return load64(p) & (~std::uint64_t{0} >> (64 - 8 * n));
  std::uint64_t x = 0;
  __builtin_memcpy(&x, p, n);
  return x;
}

inline std::uint64_t hash_text(const char* p, std::size_t n, std::uint64_t head, const HashKeys& key) noexcept {
  std::uint64_t h = key.k[0] ^ n;
  if (n > 8) {
    std::size_t i = 8;
    for (; n - i > 16; i += 16) h = mum(load64(p + i) ^ key.k[1], load64(p + i + 8) ^ h);
    h = mum(load64(p + n - 8) ^ key.k[2], h ^ (n - i > 8 ? load64(p + i) : 0));
  }
  return mum(head ^ key.k[1], h);
}

}  // namespace detail

// A set of texts held as views (what they point into must outlive the set). Sizes, membership
// and shared counts are all the callers read, so the table is a flat open-addressing one with
// per-process hash keys: crafted words cannot be aimed at one probe chain. Members are kept
// densely in insertion order, so walking a set costs its size, not its capacity; small sets
// live inside the object.
class ViewSet {
 public:
  // `expected`: about how many members to make room for before the first growth.
  explicit ViewSet(std::size_t expected = 0);
  ViewSet(ViewSet&& other) noexcept;
  ViewSet& operator=(ViewSet&& other) noexcept;
  ViewSet(const ViewSet&) = delete;
  ViewSet& operator=(const ViewSet&) = delete;
  ~ViewSet();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // True when the text was not a member yet.
  bool insert(std::string_view w) { return insert(w, w.data() + w.size()); }
  // The same for a view into a buffer readable up to `limit` (short texts then load whole).
  bool insert(std::string_view w, const char* limit) {
    const std::uint64_t head = detail::text_head(w.data(), w.size(), limit);
    return insert_hashed(w.data(), w.size(), head, detail::hash_text(w.data(), w.size(), head, detail::hash_keys()));
  }
  bool contains(std::string_view w) const noexcept {
    const std::uint64_t head = detail::text_head(w.data(), w.size(), w.data() + w.size());
    return find(w.data(), w.size(), head, detail::hash_text(w.data(), w.size(), head, detail::hash_keys())) != kNone;
  }

  // Calls f(member) for every member, in insertion order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t k = 0; k < size_; ++k) f(std::string_view(entries_[k].data, entries_[k].len));
  }

  // How many members of this set are in `other` as well; members for which skip(member) holds
  // are left out. Stops counting at `enough`.
  template <class Skip>
  std::size_t count_shared(const ViewSet& other, Skip&& skip, std::size_t enough = SIZE_MAX) const {
    std::size_t n = 0;
    for (std::size_t k = 0; k < size_ && n < enough; ++k) {
      const Entry& e = entries_[k];
      if (skip(std::string_view(e.data, e.len))) continue;
      n += other.find(e.data, e.len, e.head, e.hash) != kNone;
    }
    return n;
  }
  // |this ∩ other|, walking the smaller of the two.
  std::size_t count_shared(const ViewSet& other) const noexcept;
  // Whether the two sets meet.
  bool any_shared(const ViewSet& other) const noexcept;

 protected:
  struct Entry {         // trivial, so that a new table is not written twice
    std::uint64_t head;  // the first eight bytes, zero-padded
    std::uint64_t hash;
    const char* data;
    std::size_t len;
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static std::uint8_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint8_t>(0x80 | (hash >> 57)); }

  // The member's index in entries_, or kNone; `slot` gets its slot or the free one where it
  // belongs.
  std::uint32_t find(const char* p, std::size_t n, std::uint64_t head, std::uint64_t hash,
                     std::size_t* slot = nullptr) const noexcept {
    const std::size_t mask = capacity_ - 1;
    const std::uint8_t tag = tag_of(hash);
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    for (;;) {
      const std::uint8_t c = ctrl_[i];
      if (c == 0) break;
      if (c == tag) {
        const std::uint32_t k = index_[i];
        const Entry& e = entries_[k];
        if (e.head == head && e.len == n && (n <= 8 || __builtin_memcmp(e.data + 8, p + 8, n - 8) == 0)) {
          if (slot) *slot = i;
          return k;
        }
      }
      i = (i + 1) & mask;
    }
    if (slot) *slot = i;
    return kNone;
  }
  bool insert_hashed(const char* p, std::size_t n, std::uint64_t head, std::uint64_t hash) {
    std::size_t i;
    if (find(p, n, head, hash, &i) != kNone) return false;
    ctrl_[i] = tag_of(hash);
    index_[i] = static_cast<std::uint32_t>(size_);
    entries_[size_] = Entry{head, hash, p, n};
    if (++size_ * 2 >= capacity_) grow();
    return true;
  }

 private:
  // Up to kInline / 2 - 1 members need no allocation.
  static constexpr std::size_t kInline = 32;
  struct Inline {
    Entry entries[kInline / 2];
    std::uint32_t index[kInline];
    std::uint8_t ctrl[kInline];
  };
  void allocate(std::size_t capacity);
  void release() noexcept;
  void grow();
  void adopt(ViewSet& other) noexcept;

  Entry* entries_;            // size_ members, then room up to capacity_ / 2
  std::uint32_t* index_;      // per slot: the member's index, where ctrl_ is not 0
  std::uint8_t* ctrl_;        // per slot: 0 free, else 0x80 | seven bits of the hash
  std::size_t capacity_ = 0;  // a power of two
  std::size_t size_ = 0;
  std::unique_ptr<std::uint64_t[]> heap_;  // the three arrays when they outgrow inline_
  std::size_t heap_words_ = 0;
  Inline inline_;
};

// The distinct words of a text (pieces as split_whitespace cuts them), as views into the text.
class DistinctWords : public ViewSet {
 public:
  explicit DistinctWords(std::string_view text);
  // Only the words for which keep(word) holds.
  template <class Keep>
  DistinctWords(std::string_view text, Keep&& keep) : ViewSet(initial_guess(text)) {
    const detail::HashKeys& key = detail::hash_keys();
    const char* limit = text.data() + text.size();
    for_each_word(text, [&](std::string_view w) {
      if (!keep(w)) return;
      const std::uint64_t head = detail::text_head(w.data(), w.size(), limit);
      insert_hashed(w.data(), w.size(), head, detail::hash_text(w.data(), w.size(), head, key));
    });
  }
  using ViewSet::count_shared;
  // How many distinct words of `text` are also in this set.
  std::size_t count_shared(std::string_view text) const;

 private:
  // About one word per six to eight bytes of ordinary text; capped, since a long text may
  // repeat few words. The table grows when the guess was too small.
  static std::size_t initial_guess(std::string_view text) noexcept {
    return text.size() / 8 + 4 < 2048 ? text.size() / 8 + 4 : 2048;
  }
};

// Whether `needle` occurs in `text` as a run of bytes.
bool contains(std::string_view text, std::string_view needle) noexcept;

// Text with leading and trailing White_Space removed.
std::string_view trim(std::string_view s) noexcept;

// Full Unicode default lower-case mapping in the root locale, Final_Sigma judged on `s` as a
// whole (so lower-case exactly the unit the caller means: a whole text, a word, a token).
std::string to_lower(std::string_view s);

namespace detail {
// ICU counts in 32 bits; longer texts are lower-cased in pieces of at most this many bytes.
inline constexpr std::size_t kLowerPiece = std::size_t{1} << 28;
// The same mapping, cut into pieces of at most `piece` bytes where no case context crosses.
std::string to_lower_in_pieces(std::string_view s, std::size_t piece);
}  // namespace detail

}  // namespace lk::text
