#include "core/signals.hpp"

#include <unicode/uchar.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>

#include "common/text.hpp"
#include "common/unit.hpp"

namespace lk::signals {

namespace {

constexpr std::array<std::string_view, 54> kStopWords = {
    "the",   "a",    "an",      "is",     "are",    "was",   "were",  "be",    "been",    "being", "have",
    "has",   "had",  "do",      "does",   "did",    "will",  "would", "could", "should",  "may",   "might",
    "shall", "can",  "to",      "of",     "in",     "for",   "on",    "with",  "at",      "by",    "from",
    "as",    "into", "through", "during", "before", "after", "above", "below", "between", "and",   "but",
    "or",    "if",   "then",    "than",   "that",   "this",  "these", "those", "it",      "its"};

constexpr std::array<std::string_view, 23> kNegationWords = {
    "not",    "no",     "never",   "neither", "nor",      "cannot",    "can't",    "isn't",
    "aren't", "wasn't", "weren't", "won't",   "wouldn't", "shouldn't", "couldn't", "doesn't",
    "didn't", "hasn't", "haven't", "hadn't",  "without",  "none",      "nobody"};

// The lists are constants, and so are their sets: small open-addressing tables built at compile
// time. Their hash needs no key: every probe chain is bounded by the list's length.
template <std::size_t Slots>
class ListSet {
 public:
  template <std::size_t N>
  constexpr explicit ListSet(const std::array<std::string_view, N>& list) {
    static_assert(2 * N <= Slots);
    add_all(list);
  }
  constexpr bool contains(std::string_view w) const noexcept {
    if (w.empty()) return false;
    for (std::size_t i = slot_of(w);; i = (i + 1) % Slots) {
      if (slots_[i].empty()) return false;
      if (slots_[i] == w) return true;
    }
  }

 private:
  static constexpr std::size_t slot_of(std::string_view w) noexcept {
    const auto b = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(w[i])); };
    const std::uint64_t x = w.size() | b(0) << 8 | b(w.size() / 2) << 16 | b(w.size() - 1) << 24;
    return static_cast<std::size_t>((x * 0x9E3779B97F4A7C15u) >> 40) % Slots;
  }
  template <std::size_t N>
  constexpr void add_all(const std::array<std::string_view, N>& list) {
    for (std::string_view w : list) {
      std::size_t i = slot_of(w);
      while (!slots_[i].empty() && slots_[i] != w) i = (i + 1) % Slots;
      slots_[i] = w;
    }
  }
  std::array<std::string_view, Slots> slots_{};  // entries are never empty: empty marks a free slot
};

// Whitespace words are lowercased one by one, but lowering the whole text once gives the same
// words: in the root locale the only mapping that looks at context is Final_Sigma, and White_Space
// characters are neither cased nor case-ignorable, so a White_Space neighbour ends the sigma's
// context exactly as a word's edge does; no mapping makes or removes White_Space either
// (test_text.cpp checks this against ICU).
struct LowerWords {
  explicit LowerWords(std::string_view text) : lowered(text::to_lower(text)), words(lowered) {}
  template <class Keep>
  LowerWords(std::string_view text, Keep&& keep) : lowered(text::to_lower(text)), words(lowered, keep) {}
  LowerWords(const LowerWords&) = delete;  // the views point into `lowered`
  std::string lowered;
  text::DistinctWords words;
};

constexpr ListSet<128> kStopSet(kStopWords);
constexpr ListSet<64> kNegationSet(kNegationWords);

template <std::size_t Slots>
bool has_member(const text::ViewSet& words, const ListSet<Slots>& list) {
  bool found = false;
  words.for_each([&](std::string_view w) { found = found || list.contains(w); });
  return found;
}

// First character Uppercase, second character present and Lowercase. In ASCII these are
// exactly A-Z and a-z.
bool is_entity_word(std::string_view w) {
  const auto b0 = static_cast<unsigned char>(w[0]);
  if (b0 < 0x80) {
    if (b0 < 'A' || b0 > 'Z' || w.size() < 2) return false;
    const auto b1 = static_cast<unsigned char>(w[1]);
    if (b1 < 0x80) return b1 >= 'a' && b1 <= 'z';
  }
  std::size_t i = 0;
  const char32_t first = text::next_cp(w, i);
  if (i >= w.size()) return false;
  const char32_t second = text::next_cp(w, i);
  return u_isUUppercase(static_cast<UChar32>(first)) && u_isULowercase(static_cast<UChar32>(second));
}

// Calls f(entity) for each entity of the text. An entity whose words are one space apart in the
// text is a view into it; any other is joined into `arena`. Joining never makes an entity longer
// than its stretch of text, and the stretches do not overlap, so an arena with room for the
// whole text never reallocates and its views stay valid.
template <class F>
void for_each_entity(std::string_view text, std::string& arena, F&& f) {
  const char* first = nullptr;  // of the current run
  const char* last = nullptr;   // its end
  bool spaced = true;           // every gap in the run is one space
  auto flush = [&] {
    if (!first) return;
    const std::string_view stretch(first, static_cast<std::size_t>(last - first));
    if (spaced) {
      f(stretch);
    } else {
      if (arena.capacity() < text.size()) arena.reserve(text.size());
      const std::size_t at = arena.size();
      text::for_each_word(stretch, [&](std::string_view w) {
        if (arena.size() != at) arena.push_back(' ');
        arena.append(w);
      });
      f(std::string_view(arena).substr(at));
    }
    first = nullptr;
  };
  text::for_each_word(text, [&](std::string_view w) {
    if (is_entity_word(w)) {
      if (!first) {
        first = w.data();
        spaced = true;
      } else if (w.data() - last != 1 || *last != ' ') {
        spaced = false;
      }
      last = w.data() + w.size();
    } else {
      flush();
    }
  });
  flush();
}

// The offset of the first ASCII digit at or after i, or n.
std::size_t next_digit(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
  for (; n - i >= 16; i += 16) {
    const __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero);
    if (const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d)))
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
#endif
  while (i < n && (p[i] < '0' || p[i] > '9')) ++i;
  return i;
}

// Calls f(number) for each number of the text, a view into it.
template <class F>
void for_each_number(std::string_view text, F&& f) {
  // Only ASCII matters here, and UTF-8 continuation bytes are never ASCII: scan bytes.
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    i = next_digit(p, i, n);
    if (i == n) break;
    const std::size_t start = i;
    std::size_t end = ++i;  // past the last digit: trailing "." and "," are dropped
    for (; i < n; ++i) {
      const char c = p[i];
      if (c >= '0' && c <= '9') {
        end = i + 1;
      } else if (c != '.' && c != ',') {
        break;
      }
    }
    f(text.substr(start, end - start));
  }
}

}  // namespace

double traceability(std::string_view claim, std::string_view source) {
  const auto& stop = kStopSet;
  const auto& negation = kNegationSet;
  const LowerWords c(claim, [&](std::string_view w) { return !stop.contains(w) && !negation.contains(w); });
  if (c.words.empty()) return 1.0;
  // The claim's content words found among the source's words: the source's own stop and
  // negation words can never match one of them.
  const std::string s = text::to_lower(source);
  const std::size_t found = c.words.count_shared(s);
  return static_cast<double>(found) / static_cast<double>(c.words.size());
}

bool negation_flip(std::string_view claim, std::string_view source) {
  const auto& negation = kNegationSet;
  const LowerWords a(claim);
  const LowerWords b(source);
  if (has_member(a.words, negation) == has_member(b.words, negation)) return false;
  const text::ViewSet& small = a.words.size() <= b.words.size() ? a.words : b.words;
  const text::ViewSet& large = a.words.size() <= b.words.size() ? b.words : a.words;
  return small.count_shared(
             large, [&](std::string_view w) { return negation.contains(w); }, 3) >= 3;
}

double entity_overlap(std::string_view a, std::string_view b) {
  std::string arena_a, arena_b;
  text::ViewSet ea, eb;
  for_each_entity(a, arena_a, [&](std::string_view e) { ea.insert(e); });
  for_each_entity(b, arena_b, [&](std::string_view e) { eb.insert(e); });
  if (ea.empty() && eb.empty()) return 1.0;
  if (ea.empty() || eb.empty()) return 0.0;
  return jaccard(ea.size(), eb.size(), ea.count_shared(eb));
}

double word_overlap(std::string_view a, std::string_view b) {
  const LowerWords wa(a);
  const LowerWords wb(b);
  if (wa.words.empty() || wb.words.empty()) return 0.0;
  return jaccard(wa.words.size(), wb.words.size(), wa.words.count_shared(wb.words));
}

std::optional<bool> numerical_consistency(std::string_view a, std::string_view b) {
  text::ViewSet na;
  for_each_number(a, [&](std::string_view n) { na.insert(n); });
  if (na.empty()) return std::nullopt;
  // One shared number decides; otherwise b must have a number at all.
  bool any = false, shared = false;
  for_each_number(b, [&](std::string_view n) {
    any = true;
    shared = shared || na.contains(n);
  });
  if (!any) return std::nullopt;
  return shared;
}

}  // namespace lk::signals
