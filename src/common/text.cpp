#include "common/text.hpp"

#include <sys/random.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>

namespace lk::text {

namespace {

constexpr auto kByteRank = [] {
  std::array<std::uint8_t, 256> r{};
  for (int b = 0; b < 256; ++b)
    r[b] = b >= 0x80 ? 100 : (b >= 'A' && b <= 'Z') ? 150 : (b >= 'a' && b <= 'z') ? 140 : 120;
  constexpr std::string_view kCommon = " etaoinsrhldcumfpgwyb.,\nvk0123456789";
  for (std::size_t i = 0; i < kCommon.size(); ++i)
    r[static_cast<unsigned char>(kCommon[i])] = static_cast<std::uint8_t>(255 - i);
  return r;
}();

}  // namespace

std::uint8_t byte_rank(unsigned char b) noexcept { return kByteRank[b]; }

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

namespace detail {

HashKeys draw_hash_keys() noexcept {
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
}

namespace {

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

}  // namespace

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
  return mark_wide_chars(ws, high, carry, [&](std::size_t j) {
    std::size_t k = base + j;
    const bool space = is_white_space(next_cp(s, k));
    return std::pair<std::size_t, bool>{k - base - j, space};
  });
}

}  // namespace detail

ViewSet::ViewSet(std::size_t expected) {
  const std::size_t capacity = std::bit_ceil(2 * expected + 1);
  if (capacity <= kInline) {
    entries_ = inline_.entries;
    index_ = inline_.index;
    ctrl_ = inline_.ctrl;
    capacity_ = kInline;
    std::memset(ctrl_, 0, kInline);
  } else {
    allocate(capacity);
  }
}

namespace {

// The largest table block freed on this thread, kept for the next set. Sets live for one call;
// handing their blocks back to the allocator lets it return the memory to the system and fault
// it in again on every call.
struct SpareBlock {
  std::unique_ptr<std::uint64_t[]> block;
  std::size_t words = 0;
};
thread_local SpareBlock t_spare;
constexpr std::size_t kMaxSpareWords = (std::size_t{1} << 20) / 8;  // keep at most 1 MiB

}  // namespace

ViewSet::~ViewSet() { release(); }

void ViewSet::release() noexcept {
  if (!heap_) return;
  SpareBlock& spare = t_spare;
  if (heap_words_ <= kMaxSpareWords && heap_words_ > spare.words) {
    spare.block = std::move(heap_);
    spare.words = heap_words_;
  }
  heap_.reset();
  heap_words_ = 0;
}

void ViewSet::adopt(ViewSet& other) noexcept {
  release();
  capacity_ = other.capacity_;
  size_ = other.size_;
  if (other.heap_) {
    heap_ = std::move(other.heap_);
    heap_words_ = other.heap_words_;
    other.heap_words_ = 0;
    entries_ = other.entries_;
    index_ = other.index_;
    ctrl_ = other.ctrl_;
  } else {
    std::memcpy(inline_.entries, other.inline_.entries, sizeof(Entry) * size_);
    std::memcpy(inline_.index, other.inline_.index, sizeof inline_.index);
    std::memcpy(inline_.ctrl, other.inline_.ctrl, sizeof inline_.ctrl);
    entries_ = inline_.entries;
    index_ = inline_.index;
    ctrl_ = inline_.ctrl;
  }
  // The moved-from set is left empty and usable.
  other.entries_ = other.inline_.entries;
  other.index_ = other.inline_.index;
  other.ctrl_ = other.inline_.ctrl;
  other.capacity_ = kInline;
  other.size_ = 0;
  std::memset(other.ctrl_, 0, kInline);
}

ViewSet::ViewSet(ViewSet&& other) noexcept { adopt(other); }

ViewSet& ViewSet::operator=(ViewSet&& other) noexcept {
  if (this != &other) adopt(other);
  return *this;
}

// Entries, then indices, then control bytes, in one block; only the control bytes need
// clearing, since the rest is read only behind a set one.
void ViewSet::allocate(std::size_t capacity) {
  const std::size_t words = (sizeof(Entry) * (capacity / 2) + 4 * capacity + capacity + 7) / 8;
  SpareBlock& spare = t_spare;
  if (spare.words >= words && spare.words <= 4 * words) {
    heap_ = std::move(spare.block);
    heap_words_ = spare.words;
    spare.words = 0;
  } else {
    heap_ = std::make_unique_for_overwrite<std::uint64_t[]>(words);
    heap_words_ = words;
  }
  auto* base = reinterpret_cast<unsigned char*>(heap_.get());
  entries_ = reinterpret_cast<Entry*>(base);
  index_ = reinterpret_cast<std::uint32_t*>(base + sizeof(Entry) * (capacity / 2));
  ctrl_ = base + sizeof(Entry) * (capacity / 2) + 4 * capacity;
  std::memset(ctrl_, 0, capacity);
  capacity_ = capacity;
}

void ViewSet::grow() {
  std::unique_ptr<std::uint64_t[]> old_heap = std::move(heap_);
  const std::size_t old_words = heap_words_;
  const Entry* old_entries = entries_;
  allocate(capacity_ * 2);
  std::memcpy(entries_, old_entries, sizeof(Entry) * size_);
  if (old_heap) {
    // Give the old block its chance to become the spare.
    ViewSet old;
    old.heap_ = std::move(old_heap);
    old.heap_words_ = old_words;
  }
  const std::size_t mask = capacity_ - 1;
  for (std::size_t k = 0; k < size_; ++k) {
    std::size_t i = static_cast<std::size_t>(entries_[k].hash) & mask;
    while (ctrl_[i]) i = (i + 1) & mask;
    ctrl_[i] = tag_of(entries_[k].hash);
    index_[i] = static_cast<std::uint32_t>(k);
  }
}

std::size_t ViewSet::count_shared(const ViewSet& other) const noexcept {
  const ViewSet& small = size_ <= other.size_ ? *this : other;
  const ViewSet& large = size_ <= other.size_ ? other : *this;
  return small.count_shared(large, [](std::string_view) { return false; });
}

bool ViewSet::any_shared(const ViewSet& other) const noexcept {
  const ViewSet& small = size_ <= other.size_ ? *this : other;
  const ViewSet& large = size_ <= other.size_ ? other : *this;
  return small.count_shared(
             large, [](std::string_view) { return false; }, 1) != 0;
}

DistinctWords::DistinctWords(std::string_view text) : DistinctWords(text, [](std::string_view) { return true; }) {}

std::size_t DistinctWords::count_shared(std::string_view text) const {
  std::vector<bool> seen(size());
  std::size_t count = 0;
  const detail::HashKeys& key = detail::hash_keys();
  const char* limit = text.data() + text.size();
  for_each_word(text, [&](std::string_view w) {
    const std::uint64_t head = detail::text_head(w.data(), w.size(), limit);
    const std::uint32_t k = find(w.data(), w.size(), head, detail::hash_text(w.data(), w.size(), head, key));
    if (k != kNone && !seen[k]) {
      seen[k] = true;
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
  // Long needles: the C library's search skips ahead by up to their length and wins.
  if (m >= 2 && m < 16) {
    // Sixteen candidate positions at a time: those where the needle's two least common bytes
    // (at offsets j1 < j2) both match; few of them survive to the full comparison.
    std::size_t j1 = 0, j2 = m - 1;
    if (m > 2) {
      std::size_t best = 0, second = 1;
      const auto rank = [&](std::size_t k) { return byte_rank(static_cast<unsigned char>(needle[k])); };
      if (rank(second) < rank(best)) std::swap(best, second);
      for (std::size_t k = 2; k < m; ++k) {
        if (rank(k) < rank(best)) {
          second = best;
          best = k;
        } else if (rank(k) < rank(second) && needle[k] != needle[best]) {
          second = k;
        }
      }
      j1 = std::min(best, second);
      j2 = std::max(best, second);
    }
    const __m128i b1 = _mm_set1_epi8(needle[j1]);
    const __m128i b2 = _mm_set1_epi8(needle[j2]);
    for (; n - i >= 16 + m - 1; i += 16) {
      const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + j1));
      const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + j2));
      auto mask =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x1, b1), _mm_cmpeq_epi8(x2, b2))));
      while (mask) {
        const auto k = static_cast<std::size_t>(std::countr_zero(mask));
        if (std::memcmp(text.data() + i + k, needle.data(), m) == 0) return true;
        mask &= mask - 1;
      }
    }
  }
#endif
  return ::memmem(text.data() + i, n - i, needle.data(), m) != nullptr;
}

namespace {

// Lower-cases ASCII text in place in one pass; false when any byte is not ASCII (the text is
// then partly changed, and the caller starts again from its source).
bool ascii_to_lower(char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  unsigned high = 0;
#if defined(__SSE2__)
  const __m128i below_a = _mm_set1_epi8('A' - 1), above_z = _mm_set1_epi8('Z' + 1), bit = _mm_set1_epi8(0x20);
  for (; n - i >= 16; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compares: bytes above ASCII are negative and never count as capitals.
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(x, below_a), _mm_cmpgt_epi8(above_z, x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_or_si128(x, _mm_and_si128(upper, bit)));
    high |= static_cast<unsigned>(_mm_movemask_epi8(x));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    high |= c & 0x80;
    if (c >= 'A' && c <= 'Z') p[i] = static_cast<char>(c + 32);
  }
  return high == 0;
}

}  // namespace

std::string_view trim(std::string_view s) noexcept {
  // Only the ends are read: forward from the front, then backward from the back.
  std::size_t first = 0;
  while (first < s.size()) {
    std::size_t i = first;
    if (!is_white_space(next_cp(s, i))) break;
    first = i;
  }
  if (first == s.size()) return std::string_view{};
  std::size_t last = s.size();
  for (;;) {
    std::size_t lead = last - 1;
    while ((static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    std::size_t i = lead;
    if (!is_white_space(next_cp(s, i))) break;
    last = lead;
  }
  return s.substr(first, last - first);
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

namespace {

// In the root locale the full lower-case mapping is the simple one for every character but two:
// U+0130 (two code points) and U+03A3 (Final_Sigma looks at the neighbours). Without those two,
// one character at a time is exact and much cheaper than the case-mapping service. `out` holds
// the text with its ASCII already lowered; its other characters are lowered where they stand,
// and the text is rebuilt only when a mapping changes a character's length. False (out
// unspecified) when either special character occurs.
bool lower_simple(std::string_view s, std::string& out) {
  std::size_t i = 0;
  bool in_place = true;
  std::string rebuilt;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    if (p[i] < 0x80) {
      std::size_t k = i + 1;
#if defined(__SSE2__)
      for (; n - k >= 16; k += 16) {
        const int m = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)));
        if (m) {
          k += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
          break;
        }
      }
#endif
      while (k < n && p[k] < 0x80) ++k;
      if (!in_place) rebuilt.append(out, i, k - i);
      i = k;
      continue;
    }
    const std::size_t at = i;
    const char32_t cp = next_cp(s, i);
    if (cp == 0x130 || cp == 0x3A3) return false;
    const auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    if (in_place && lower != cp) {
      std::string enc;
      append_utf8(enc, lower);
      if (enc.size() == i - at) {
        std::memcpy(out.data() + at, enc.data(), enc.size());
        continue;
      }
      in_place = false;
      rebuilt.reserve(n + n / 2);
      rebuilt.assign(out, 0, at);
    }
    if (!in_place) append_utf8(rebuilt, lower);
  }
  if (!in_place) out.swap(rebuilt);
  return true;
}

// Appends the lower-case form of `piece`, taken as a whole text (at most kLowerPiece bytes).
void lower_into(std::string_view piece, std::string& out) {
  if (piece.empty()) return;
  const std::size_t at = out.size();
  // Lower-casing grows UTF-8 text by at most a factor of 3/2 (U+0130 -> i + U+0307); retry on
  // overflow anyway.
  out.resize(at + piece.size() + piece.size() / 2 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data() + at, static_cast<int32_t>(out.size() - at),
                                           piece.data(), static_cast<int32_t>(piece.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(at + static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(err)) throw std::runtime_error("ICU lower-casing failed");
    out.resize(at + static_cast<std::size_t>(n));
    return;
  }
  throw std::runtime_error("ICU lower-casing failed");
}

constexpr UChar32 kCapitalSigma = 0x03A3;

bool case_ignorable(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE); }
bool cased(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASED); }

// The code point that ends at byte i (moving i to its start), or starts there (moving i past it).
UChar32 cp_before(std::string_view s, std::size_t& i) {
  const int32_t back = static_cast<int32_t>(std::min<std::size_t>(i, 4));
  int32_t k = back;
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data() + i - back), 0, k, c);
  i -= static_cast<std::size_t>(back - k);
  return c;
}

UChar32 cp_after(std::string_view s, std::size_t& i) {
  const int32_t ahead = static_cast<int32_t>(std::min<std::size_t>(s.size() - i, 4));
  int32_t k = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data() + i), k, ahead, c);
  i += static_cast<std::size_t>(k);
  return c;
}

// In the root locale the only mapping that looks at its neighbours is the capital sigma's
// Final_Sigma rule, which reads past case-ignorable characters to the nearest other one on
// each side. Cutting at byte i (a character boundary inside s) changes nothing when that
// reading cannot cross the cut.
bool lower_cut_ok(std::string_view s, std::size_t i) {
  std::size_t j = i;
  const UChar32 before = cp_before(s, j);
  j = i;
  const UChar32 after = cp_after(s, j);
  const bool stop_before = !case_ignorable(before), stop_after = !case_ignorable(after);
  return (stop_before && !cased(before)) || (stop_after && !cased(after)) ||
         (stop_before && stop_after && before != kCapitalSigma && after != kCapitalSigma);
}

// Whether the first character that is not case-ignorable, reading from byte i backwards
// (forwards), is cased.
bool cased_before(std::string_view s, std::size_t i) {
  while (i > 0) {
    const UChar32 c = cp_before(s, i);
    if (!case_ignorable(c)) return cased(c);
  }
  return false;
}

bool cased_after(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const UChar32 c = cp_after(s, i);
    if (!case_ignorable(c)) return cased(c);
  }
  return false;
}

std::size_t char_start_at_or_before(std::string_view s, std::size_t i) {
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::size_t char_start_after(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// Lower-cases s[from, to) where no cut is safe: runs free of capital sigmas go to ICU in
// pieces of any size, and each sigma is decided from the whole text.
void lower_sigma_run(std::string_view s, std::size_t from, std::size_t to, std::size_t piece, std::string& out) {
  static constexpr std::string_view kSigma = "\u03A3", kFinal = "\u03C2", kMedial = "\u03C3";
  while (from < to) {
    const std::size_t sigma = std::min(s.substr(0, to).find(kSigma, from), to);
    while (from < sigma) {
      const std::size_t end =
          sigma - from <= piece ? sigma : std::max(char_start_at_or_before(s, from + piece), char_start_after(s, from));
      lower_into(s.substr(from, end - from), out);
      from = end;
    }
    if (sigma == to) break;
    const bool final = cased_before(s, sigma) && !cased_after(s, sigma + kSigma.size());
    out += final ? kFinal : kMedial;
    from = sigma + kSigma.size();
  }
}

}  // namespace

namespace detail {

std::string to_lower_in_pieces(std::string_view s, std::size_t piece) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t pos = 0;
  while (s.size() - pos > piece) {
    // The last safe cut in the second half of the window.
    const std::size_t floor = pos + piece / 2;
    std::size_t cut = char_start_at_or_before(s, pos + piece);
    while (cut > floor && !lower_cut_ok(s, cut)) cut = char_start_at_or_before(s, cut - 1);
    if (cut > floor) {
      lower_into(s.substr(pos, cut - pos), out);
      pos = cut;
      continue;
    }
    // A long run of case-ignorable characters and capital sigmas: go on to the next safe cut.
    std::size_t end = char_start_after(s, std::max(pos, floor));
    while (end < s.size() && !lower_cut_ok(s, end)) end = char_start_after(s, end);
    lower_sigma_run(s, pos, end, piece, out);
    pos = end;
  }
  lower_into(s.substr(pos), out);
  return out;
}

}  // namespace detail

std::string to_lower(std::string_view s) {
  std::string out(s);
  if (ascii_to_lower(out.data(), out.size())) return out;
  if (lower_simple(s, out)) return out;
  if (s.size() > detail::kLowerPiece) return detail::to_lower_in_pieces(s, detail::kLowerPiece);
  out.clear();
  lower_into(s, out);
  return out;
}

}  // namespace lk::text
