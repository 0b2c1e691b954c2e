#include "common/text.hpp"

#include <sys/random.h>
#include <unicode/ucasemap.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>

namespace lk::text {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t cp_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  for_each_word(s, [&](std::string_view w) { out.push_back(w); });
  return out;
}

namespace {

struct HashKeys {
  std::uint64_t k[3];
};

const HashKeys& hash_keys() noexcept {
  static const HashKeys keys = [] {
    HashKeys h{{0x243F6A8885A308D3u, 0x13198A2E03707344u, 0xA4093822299F31D0u}};
    std::uint64_t r[3] = {};
    if (::getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
      // No entropy yet: the clock still keeps the keys from being known in advance.
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      r[0] = static_cast<std::uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15u;
      r[1] = static_cast<std::uint64_t>(ts.tv_sec) ^ reinterpret_cast<std::uintptr_t>(&h);
    }
    for (int i = 0; i < 3; ++i) h.k[i] ^= r[i] | 1;  // an odd key never zeroes a product
    return h;
  }();
  return keys;
}

// Folded 128-bit product: one multiplication mixes all bits of both operands.
inline std::uint64_t mum(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load64(const char* p) noexcept {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// The first min(n, 8) bytes of a word, zero-padded; `limit` is the end of the readable buffer.
inline std::uint64_t word_head(const char* p, std::size_t n, const char* limit) noexcept {
  if (n >= 8) return load64(p);
  if (n == 0) return 0;
  if (limit - p >= 8) return load64(p) & (~std::uint64_t{0} >> (64 - 8 * n));
  std::uint64_t x = 0;
  std::memcpy(&x, p, n);
  return x;
}

inline std::uint64_t hash_word(const char* p, std::size_t n, std::uint64_t head, const HashKeys& key) noexcept {
  std::uint64_t h = key.k[0] ^ n;
  if (n > 8) {
    std::size_t i = 8;
    for (; n - i > 16; i += 16) h = mum(load64(p + i) ^ key.k[1], load64(p + i + 8) ^ h);
    h = mum(load64(p + n - 8) ^ key.k[2], h ^ (n - i > 8 ? load64(p + i) : 0));
  }
  return mum(head ^ key.k[1], h);
}

// The part of a multi-byte character that runs on into the next block.
struct Carry {
  unsigned len = 0;
  bool space = false;
};

// ASCII White_Space of 64 bytes as a bit mask; `high` gets the bytes above ASCII.
inline std::uint64_t ascii_space_bits(const char* p, std::uint64_t& high) noexcept {
  std::uint64_t ws = 0;
  high = 0;
#if defined(__SSE2__)
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i sp = _mm_cmpeq_epi8(x, _mm_set1_epi8(0x20));
    const __m128i t = _mm_sub_epi8(x, _mm_set1_epi8(0x09));
    const __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(0x04)), t);  // 0x09..0x0D
    ws |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(sp, ctl)))) << (16 * k);
    high |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(x))) << (16 * k);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    ws |= static_cast<std::uint64_t>(c == 0x20 || (c >= 0x09 && c <= 0x0D)) << i;
    high |= static_cast<std::uint64_t>(c >= 0x80) << i;
  }
#endif
  return ws;
}

// The bytes of the 64-byte block at `base` that belong to a White_Space character, as a bit
// mask; bytes past the end of the text count as White_Space.
std::uint64_t space_bits(std::string_view s, std::size_t base, Carry& carry) noexcept {
  const std::size_t avail = std::min<std::size_t>(64, s.size() - base);
  const char* p = s.data() + base;
  char buf[64];
  if (avail < 64) {
    std::memcpy(buf, p, avail);
    std::memset(buf + avail, ' ', 64 - avail);
    p = buf;
  }
  std::uint64_t high;
  std::uint64_t ws = ascii_space_bits(p, high);
  if (!high) return ws;
  // Multi-byte characters: classify each by its code point.
  std::size_t j = 0;
  if (carry.len) {
    j = carry.len;
    if (carry.space) ws |= (std::uint64_t{1} << carry.len) - 1;
    carry.len = 0;
  }
  high &= ~std::uint64_t{0} << j;
  while (high) {
    j = static_cast<std::size_t>(std::countr_zero(high));
    std::size_t k = base + j;
    const bool space = is_white_space(next_cp(s, k));
    const std::size_t next = k - base;
    if (next >= 64) {
      if (space) ws |= ~std::uint64_t{0} << j;
      if (next > 64) carry = Carry{static_cast<unsigned>(next - 64), space};
      break;
    }
    if (space) ws |= ((std::uint64_t{1} << (next - j)) - 1) << j;
    high &= ~std::uint64_t{0} << next;
  }
  return ws;
}

// Calls f(word) for each word for_each_word would give, 64 bytes at a time.
template <class F>
inline void scan_words(std::string_view s, F&& f) {
  Carry carry;
  bool in_word = false;
  std::size_t start = 0;
  for (std::size_t base = 0; base < s.size(); base += 64) {
    const std::uint64_t ws = space_bits(s, base, carry);
    const std::uint64_t prev = (ws << 1) | (in_word ? 0 : 1);  // the byte before each one is White_Space
    std::uint64_t starts = ~ws & prev;
    std::uint64_t ends = ws & ~prev;
    for (;;) {
      if (!in_word) {
        if (!starts) break;
        start = base + static_cast<std::size_t>(std::countr_zero(starts));
        starts &= starts - 1;
        in_word = true;
      }
      if (!ends) break;
      const std::size_t end = base + static_cast<std::size_t>(std::countr_zero(ends));
      ends &= ends - 1;
      in_word = false;
      f(s.data() + start, end - start);
    }
  }
  if (in_word) f(s.data() + start, s.size() - start);
}

inline std::uint8_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint8_t>(0x80 | (hash >> 57)); }

}  // namespace

DistinctWords::DistinctWords(std::string_view text) {
  // About one word per six bytes of ordinary text, at half load; capped, since a long text may
  // repeat few words. The table grows when the guess was too small.
  allocate(std::bit_ceil(std::min<std::size_t>(text.size() / 3 + 16, 4096)));
  const HashKeys& key = hash_keys();
  const char* limit = text.data() + text.size();
  scan_words(text, [&](const char* p, std::size_t n) {
    const std::uint64_t head = word_head(p, n, limit);
    insert(p, n, head, hash_word(p, n, head, key));
  });
}

void DistinctWords::allocate(std::size_t capacity) {
  // Only the control bytes need clearing; a slot is read only behind a matching one.
  ctrl_ = std::make_unique<std::uint8_t[]>(capacity);
  slots_ = std::make_unique_for_overwrite<Slot[]>(capacity);
  capacity_ = capacity;
}

__attribute__((always_inline)) inline std::size_t DistinctWords::find(const char* p, std::size_t n, std::uint64_t head, std::uint64_t hash) const noexcept {
  const std::size_t mask = capacity_ - 1;
  const std::uint8_t tag = tag_of(hash);
  std::size_t i = static_cast<std::size_t>(hash) & mask;
  for (;;) {
    const std::uint8_t c = ctrl_[i];
    if (c == 0) return i;
    if (c == tag) {
      const Slot& s = slots_[i];
      if (s.head == head && s.len == n && (n <= 8 || std::memcmp(s.data + 8, p + 8, n - 8) == 0)) return i;
    }
    i = (i + 1) & mask;
  }
}

void DistinctWords::insert(const char* p, std::size_t n, std::uint64_t head, std::uint64_t hash) {
  const std::size_t i = find(p, n, head, hash);
  if (ctrl_[i]) return;
  ctrl_[i] = tag_of(hash);
  slots_[i] = Slot{head, p, n};
  if (++size_ * 2 > capacity_) grow();
}

void DistinctWords::grow() {
  std::unique_ptr<std::uint8_t[]> old_ctrl = std::move(ctrl_);
  std::unique_ptr<Slot[]> old_slots = std::move(slots_);
  const std::size_t old_capacity = capacity_;
  allocate(old_capacity * 2);
  const std::size_t mask = capacity_ - 1;
  const HashKeys& key = hash_keys();
  for (std::size_t k = 0; k < old_capacity; ++k) {
    if (!old_ctrl[k]) continue;
    const Slot& s = old_slots[k];
    const std::uint64_t hash = hash_word(s.data, s.len, s.head, key);
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (ctrl_[i]) i = (i + 1) & mask;
    ctrl_[i] = tag_of(hash);
    slots_[i] = s;
  }
}

bool DistinctWords::contains(std::string_view word) const noexcept {
  const std::uint64_t head = word_head(word.data(), word.size(), word.data() + word.size());
  return ctrl_[find(word.data(), word.size(), head, hash_word(word.data(), word.size(), head, hash_keys()))] != 0;
}

std::size_t DistinctWords::count_shared(std::string_view text) const {
  std::vector<bool> seen(capacity_);
  std::size_t count = 0;
  const HashKeys& key = hash_keys();
  const char* limit = text.data() + text.size();
  scan_words(text, [&](const char* p, std::size_t n) {
    const std::uint64_t head = word_head(p, n, limit);
    const std::size_t i = find(p, n, head, hash_word(p, n, head, key));
    if (ctrl_[i] && !seen[i]) {
      seen[i] = true;
      ++count;
    }
  });
  return count;
}

bool contains(std::string_view text, std::string_view needle) noexcept {
  const std::size_t n = text.size(), m = needle.size();
  if (m == 0) return true;
  if (m > n) return false;
  std::size_t i = 0;
#if defined(__SSE2__)
  if (m >= 2) {
    // Sixteen candidate positions at a time: those whose first and last bytes both match.
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[m - 1]);
    for (; n - i >= 16 + m - 1; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + m - 1));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask) {
        const auto k = static_cast<std::size_t>(std::countr_zero(mask));
        if (std::memcmp(text.data() + i + k + 1, needle.data() + 1, m - 2) == 0) return true;
        mask &= mask - 1;
      }
    }
  }
#endif
  return ::memmem(text.data() + i, n - i, needle.data(), m) != nullptr;
}

namespace {

// Lower-cases ASCII text in place, eight bytes at a time; false (text untouched) when any byte
// is not ASCII.
bool ascii_to_lower(char* p, std::size_t n) noexcept {
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) any |= load64(p + i);
  for (std::size_t j = i; j < n; ++j) any |= static_cast<unsigned char>(p[j]);
  if (any & kHigh) return false;
  for (i = 0; n - i >= 8; i += 8) {
    const std::uint64_t x = load64(p + i);
    // High bit of each byte: at least 'A', and not above 'Z'.
    const std::uint64_t upper = (x + 0x3F3F3F3F3F3F3F3Fu) & ~(x + 0x2525252525252525u) & kHigh;
    const std::uint64_t y = x | (upper >> 2);
    std::memcpy(p + i, &y, 8);
  }
  for (; i < n; ++i)
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] + 32);
  return true;
}

}  // namespace

std::string_view trim(std::string_view s) noexcept {
  std::size_t i = 0, first = s.size(), last = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    if (!is_white_space(next_cp(s, i))) {
      if (first == s.size()) first = at;
      last = i;
    }
  }
  return first == s.size() ? std::string_view{} : s.substr(first, last - first);
}

namespace {

const UCaseMap* root_case_map() {
  // The root locale, never the process locale: a Turkish default must not change "I".
  static const UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    if (U_FAILURE(err)) throw std::runtime_error("cannot open the ICU case map");
    return m;
  }();
  return map;
}

}  // namespace

std::string to_lower(std::string_view s) {
  std::string out(s);
  if (ascii_to_lower(out.data(), out.size())) return out;
  if (s.size() > static_cast<std::size_t>(INT32_MAX / 3)) throw std::bad_alloc();
  // Lower-casing grows UTF-8 text by at most a factor of 3/2 (U+0130 -> i + U+0307); retry on
  // overflow anyway.
  out.resize(s.size() + s.size() / 2 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                                           s.data(), static_cast<int32_t>(s.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(err)) throw std::runtime_error("ICU lower-casing failed");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  throw std::runtime_error("ICU lower-casing failed");
}

}  // namespace lk::text
