#include "core/segment.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>

#include "common/interrupt.hpp"
#include "common/text.hpp"
#include "regex/regex.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lk::segment {

namespace {

using regex::Regex;

// Process-wide patterns, each compiled on its first use and never freed.
const Regex& NUMBERED_SPLIT_RE() {
  static const Regex& re = Regex::fixed(R"((?:^|\n)\s*(?:Step\s+)?\d+[.):])");
  return re;
}

const Regex& BULLET_STEP_RE() {
  static const Regex& re = Regex::fixed("(?m)^\\s*[-*\u2022]\\s+(.+)$");
  return re;
}

const Regex& NL_STEP_RE() {
  static const Regex& re =
      Regex::fixed(R"((?i)(?:^|\n)(?:First|Second|Third|Next|Then|Finally|Therefore|Thus|Hence|So)[,]?\s+)");
  return re;
}

constexpr std::string_view SENTENCE_ABBREVIATIONS[] = {"mr.",  "ms.",  "dr.",  "sr.",   "jr.",  "st.",
                                                       "vs.",  "mrs.", "inc.", "ltd.",  "etc.", "e.g.",
                                                       "i.e.", "u.s.", "u.k.", "prof.", "corp."};

bool is_wrapper(char c) {
  switch (c) {
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
    case '\'':
    case '`': return true;
    default: return false;
  }
}

bool is_listed(std::string_view lower) {
  return std::find(std::begin(SENTENCE_ABBREVIATIONS), std::end(SENTENCE_ABBREVIATIONS), lower) !=
         std::end(SENTENCE_ABBREVIATIONS);
}

bool is_abbreviation(std::string_view word) {
  while (!word.empty() && is_wrapper(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_wrapper(word.back())) word.remove_suffix(1);
  if (std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    if (word.size() > 5) return false;
    char lower[5];
    for (std::size_t k = 0; k < word.size(); ++k)
      lower[k] = word[k] >= 'A' && word[k] <= 'Z' ? static_cast<char>(word[k] + 32) : word[k];
    return is_listed(std::string_view(lower, word.size()));
  }
  // Beyond ASCII only the Kelvin sign (3 bytes) lower-cases to an ASCII letter: longer words
  // cannot become one of the five-letter entries.
  if (word.size() > 15) return false;
  return is_listed(text::to_lower(word));
}

// Pieces trimmed of White_Space, the empty ones dropped.
std::vector<std::string_view> trimmed_pieces(const std::vector<std::string_view>& pieces) {
  std::vector<std::string_view> out;
  for (std::string_view p : pieces)
    if (const auto t = text::trim(p); !t.empty()) out.push_back(t);
  return out;
}

// Python's str.isspace: White_Space and the four information separators.
constexpr bool is_python_whitespace(char32_t c) noexcept { return text::is_white_space(c) || (c >= 0x1C && c <= 0x1F); }

#if defined(__SSE2__)
// The 16 bytes at p when they are all ASCII (16 characters, then): bit k set when byte k is not
// Python whitespace.
bool ascii_solid16(const char* p, std::uint64_t& solid) noexcept {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (_mm_movemask_epi8(x) != 0) return false;
  // Signed compares are exact below 0x80: 09-0D, 1C-1F and the space.
  const __m128i controls =
      _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x08)), _mm_cmpgt_epi8(_mm_set1_epi8(0x0E), x));
  const __m128i separators =
      _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x1B)), _mm_cmpgt_epi8(_mm_set1_epi8(0x20), x));
  const __m128i space = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_or_si128(controls, separators));
  solid = ~static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(space))) & 0xFFFF;
  return true;
}
#endif

// Which characters of the response are not Python whitespace, one bit each, with counts per
// 64-character word, so that any run of characters is tested in constant time.
class GapIndex {
 public:
  explicit GapIndex(std::string_view s) : bits_(s.size() / 64 + 2, 0) {
    // Python whitespace below U+0040: 09-0D, 1C-1F and the space.
    constexpr std::uint64_t kAsciiSpace = 0x3E00u | 0xF0000000u | (std::uint64_t{1} << 32);
    InterruptPoll poll(1u << 14);
    for (std::size_t i = 0; i < s.size();) {
      poll();
#if defined(__SSE2__)
      std::uint64_t block;
      if (s.size() - i >= 16 && ascii_solid16(s.data() + i, block)) {
        push(block, 16);
        i += 16;
        continue;
      }
#endif
      const auto c = static_cast<unsigned char>(s[i]);
      bool solid;
      if (c < 0x80) {
        solid = c >= 64 || !((kAsciiSpace >> c) & 1);
        ++i;
      } else {
        solid = !is_python_whitespace(text::next_cp(s, i));
      }
      push(solid, 1);
    }
    bits_[count_ >> 6] |= word_;
    before_.resize(bits_.size());
    std::uint64_t n = 0;
    for (std::size_t k = 0; k < bits_.size(); ++k) {
      before_[k] = n;
      n += static_cast<std::uint64_t>(std::popcount(bits_[k]));
    }
  }

  std::int64_t chars() const noexcept { return static_cast<std::int64_t>(count_); }

  // Whether characters [lo, hi) are all whitespace; 0 <= lo < hi <= chars().
  bool all_space(std::size_t lo, std::size_t hi) const noexcept {
    const std::size_t wl = lo >> 6, wh = (hi - 1) >> 6;
    const std::uint64_t from_lo = bits_[wl] >> (lo & 63);
    const unsigned top = static_cast<unsigned>((hi - 1) & 63);  // the last bit inside, in word wh
    const std::uint64_t upto_hi = top == 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << top) - 1;
    if (wl == wh) return (from_lo & (upto_hi >> (lo & 63))) == 0;
    return from_lo == 0 && (bits_[wh] & upto_hi) == 0 && before_[wh] == before_[wl + 1];
  }

 private:
  // Appends the low n bits of `b` (n <= 16) as the next characters.
  void push(std::uint64_t b, unsigned n) noexcept {
    const unsigned at = static_cast<unsigned>(count_ & 63);
    word_ |= b << at;
    count_ += n;
    if (at + n >= 64) {
      bits_[(count_ - n) >> 6] = word_;
      word_ = at + n == 64 ? 0 : b >> (64 - at);
    }
  }

  std::vector<std::uint64_t> bits_;
  std::vector<std::uint64_t> before_;
  std::uint64_t word_ = 0;  // the word being filled
  std::size_t count_ = 0;
};

}  // namespace

std::vector<std::string_view> TextList::views() const {
  std::vector<std::string_view> out;
  out.reserve(size());
  for (std::size_t k = 0; k < size(); ++k) out.push_back((*this)[k]);
  return out;
}

Pieces split_sentences(std::string_view text) {
  Pieces out;
  const char* first = nullptr;  // the pending sentence: its first word's start
  const char* last = nullptr;   // and its last word's end
  bool one_space = true;        // its words are one U+0020 apart in the text
  auto close = [&] {
    const std::string_view span(first, static_cast<std::size_t>(last - first));
    if (one_space) {
      out.items.push_back(span);
    } else {
      std::string& joined = out.owned.emplace_back();
      text::for_each_word(span, [&](std::string_view w) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(w);
      });
      out.items.push_back(joined);
    }
    first = nullptr;
  };
  InterruptPoll poll;
  text::for_each_word(text, [&](std::string_view w) {
    poll();
    if (!first) {
      first = w.data();
      one_space = true;
    } else if (w.data() != last + 1 || *last != ' ') {
      one_space = false;
    }
    last = w.data() + w.size();
    const char end = w.back();  // the terminators are ASCII, never the tail of a longer character
    if (end == '!' || end == '?' || (end == '.' && !is_abbreviation(w))) close();
  });
  if (first) close();
  return out;
}

ChunkPlan plan_chunks(std::span<const std::string_view> sentences, std::uint64_t budget, double overlap_ratio) {
  const std::size_t n = sentences.size();
  ChunkPlan plan;
  if (n == 0) {
    plan.runs.emplace_back(0, 0);
    return plan;
  }

  // Estimates and bytes before each sentence.
  std::vector<std::uint64_t> est(n + 1, 0), bytes(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) {
    est[k + 1] = est[k] + estimate_tokens(sentences[k]);
    bytes[k + 1] = bytes[k] + sentences[k].size();
  }

  auto& runs = plan.runs;
  if (overlap_ratio > 0.0) {
    for (std::size_t i = 0; i < n;) {
      // The first sentence is always taken; then every following one while the running total
      // stays within the budget (totals only grow, so a binary search finds the end).
      const std::uint64_t limit = est[i] > std::numeric_limits<std::uint64_t>::max() - budget
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : est[i] + budget;
      const auto it = std::upper_bound(est.begin() + static_cast<std::ptrdiff_t>(i) + 1, est.end(), limit);
      const std::size_t last = std::max<std::size_t>(i + 1, static_cast<std::size_t>(it - est.begin()) - 1);
      runs.emplace_back(i, last);
      // floor(k * (1 - ratio)) as an unsigned count: below zero, NaN and -inf give 0.
      const double f = std::floor(static_cast<double>(last - i) * (1.0 - overlap_ratio));
      const std::size_t step = f >= 1.0 ? static_cast<std::size_t>(f) : 0;  // f <= k: the cast fits
      i += std::max<std::size_t>(step, 1);
    }
  } else {
    std::size_t first = 0;
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t e = estimate_tokens(sentences[k]);
      if (k > first && total + e > budget) {
        runs.emplace_back(first, k);
        first = k - 1;  // the next chunk restarts with the last sentence of this one
        total = estimate_tokens(sentences[first]);
      }
      total += e;
    }
    runs.emplace_back(first, n);
  }

  for (const auto& [first, last] : runs) {
    const std::uint64_t b = bytes[last] - bytes[first] + (last - first - 1);
    if (b > std::numeric_limits<std::uint64_t>::max() - plan.bytes) throw std::length_error("chunks too large");
    plan.bytes += b;
  }
  // Ask for the room once, untouched, so that an output the machine cannot hold fails here
  // rather than after filling memory chunk by chunk.
  constexpr std::uint64_t kProbeFrom = std::uint64_t{64} << 20;
  if (plan.bytes >= kProbeFrom) {
    if (plan.bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
      throw std::length_error("chunks too large");
    void* volatile room = std::malloc(static_cast<std::size_t>(plan.bytes));
    if (!room) throw std::bad_alloc();
    std::free(room);
  }
  return plan;
}

void append_chunk(std::string& out, std::span<const std::string_view> sentences,
                  std::pair<std::size_t, std::size_t> run) {
  for (std::size_t k = run.first; k < run.second; ++k) {
    if (k > run.first) out.push_back(' ');
    out.append(sentences[k]);
  }
}

TextList build_chunks(std::span<const std::string_view> sentences, std::uint64_t budget, double overlap_ratio) {
  const ChunkPlan plan = plan_chunks(sentences, budget, overlap_ratio);
  TextList out;
  out.joined.reserve(static_cast<std::size_t>(plan.bytes));
  out.ends.reserve(plan.runs.size());
  InterruptPoll poll(1u << 20);
  for (const auto& run : plan.runs) {
    const std::size_t before = out.joined.size();
    append_chunk(out.joined, sentences, run);
    poll.add(out.joined.size() - before + 1);
    out.ends.push_back(out.joined.size());
  }
  return out;
}

std::vector<std::string_view> extract_reasoning_steps(std::string_view text) {
  auto numbered = trimmed_pieces(NUMBERED_SPLIT_RE().split(text));
  if (numbered.size() >= 2) return numbered;
  check_interrupt();

  std::vector<std::string_view> bullets;
  BULLET_STEP_RE().for_each_captures(text, [&](const regex::Captures& c) {
    // Room for a step per 32 bytes, taken at the first: a long list does not grow step by step,
    // and pages a short one never touches cost nothing.
    if (bullets.empty()) bullets.reserve(text.size() / 32 + 1);
    bullets.push_back(text::trim(c[1]->text(text)));
  });
  if (bullets.size() >= 2) return bullets;
  check_interrupt();

  auto worded = trimmed_pieces(NL_STEP_RE().split(text));
  if (worded.size() >= 2) return worded;
  check_interrupt();

  std::vector<std::string_view> sentences;
  InterruptPoll poll;
  for (std::size_t start = 0; start <= text.size();) {
    poll();
    std::size_t i = start;
    while (i < text.size() && text[i] != '.' && text[i] != '!' && text[i] != '?') ++i;
    if (const auto t = text::trim(text.substr(start, i - start)); t.size() > 10) sentences.push_back(t);
    start = i + 1;
  }
  if (sentences.size() >= 2) return sentences;
  return {};
}

MergedSpans merge_flagged_spans(std::span<const std::pair<std::int64_t, std::int64_t>> offsets,
                                std::span<const double> scores, std::string_view response, double threshold) {
  MergedSpans r;
  const std::size_t n = std::min(offsets.size(), scores.size());
  std::optional<GapIndex> gaps;  // built on the first gap that needs looking at
  std::optional<FlaggedSpan> open;
  InterruptPoll poll;
  for (std::size_t k = 0; k < n; ++k) {
    poll();
    const auto [start, end] = offsets[k];
    const double s = scores[k];
    if (s > r.max_score) r.max_score = s;
    if (!(end > start) || s < threshold) continue;
    ++r.n_flagged;
    if (!open) {
      open = FlaggedSpan{start, end, s};
      continue;
    }
    if (!gaps) gaps.emplace(response);
    const std::int64_t chars = gaps->chars();
    const std::int64_t lo = std::clamp<std::int64_t>(open->end, 0, chars);
    const std::int64_t hi = std::clamp<std::int64_t>(start, 0, chars);
    if (lo >= hi || gaps->all_space(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi))) {
      // The merged span covers both: an entry that starts or ends inside it never shrinks it.
      open->start = std::min(open->start, start);
      open->end = std::max(open->end, end);
      if (s > open->max_score) open->max_score = s;
    } else {
      r.spans.push_back(*open);
      open = FlaggedSpan{start, end, s};
    }
  }
  if (open) r.spans.push_back(*open);
  return r;
}

}  // namespace lk::segment
