#include "core/signals.hpp"

#include <unicode/uchar.h>

#include <array>

#include "common/text.hpp"

namespace lk::signals {

namespace {

constexpr std::array<std::string_view, 54> kStopWords = {
    "the",  "a",     "an",      "is",     "are",    "was",    "were",   "be",    "been", "being", "have",
    "has",  "had",   "do",      "does",   "did",    "will",   "would",  "could", "should", "may",  "might",
    "shall", "can",  "to",      "of",     "in",     "for",    "on",     "with",  "at",   "by",    "from",
    "as",   "into",  "through", "during", "before", "after",  "above",  "below", "between", "and", "but",
    "or",   "if",    "then",    "than",   "that",   "this",   "these",  "those", "it",   "its"};

constexpr std::array<std::string_view, 23> kNegationWords = {
    "not",      "no",        "never",    "neither",  "nor",     "cannot", "can't",  "isn't",
    "aren't",   "wasn't",    "weren't",  "won't",    "wouldn't", "shouldn't", "couldn't", "doesn't",
    "didn't",   "hasn't",    "haven't",  "hadn't",   "without", "none",   "nobody"};

// The lists are constants; each call that needs them builds its own sets.
template <std::size_t N>
std::unordered_set<std::string_view> make_set(const std::array<std::string_view, N>& words) {
  return std::unordered_set<std::string_view>(words.begin(), words.end());
}

WordSet lower_word_set(std::string_view text) {
  WordSet out;
  text::for_each_word(text, [&](std::string_view w) { out.insert(text::to_lower(w)); });
  return out;
}

WordSet content_word_set(std::string_view text, const std::unordered_set<std::string_view>& stop,
                         const std::unordered_set<std::string_view>& negation) {
  WordSet out;
  text::for_each_word(text, [&](std::string_view w) {
    std::string lw = text::to_lower(w);
    if (!stop.count(lw) && !negation.count(lw)) out.insert(std::move(lw));
  });
  return out;
}

std::size_t shared_count(const WordSet& a, const WordSet& b) {
  const WordSet& small = a.size() <= b.size() ? a : b;
  const WordSet& large = a.size() <= b.size() ? b : a;
  std::size_t n = 0;
  for (const auto& w : small) n += large.count(w);
  return n;
}

bool has_member(const WordSet& words, const std::unordered_set<std::string_view>& list) {
  for (const auto& w : words)
    if (list.count(w)) return true;
  return false;
}

// First character Uppercase, second character present and Lowercase.
bool is_entity_word(std::string_view w) {
  std::size_t i = 0;
  const char32_t first = text::next_cp(w, i);
  if (i >= w.size()) return false;
  const char32_t second = text::next_cp(w, i);
  return u_isUUppercase(static_cast<UChar32>(first)) && u_isULowercase(static_cast<UChar32>(second));
}

}  // namespace

std::vector<std::string> to_lower_words(std::string_view text) {
  std::vector<std::string> out;
  text::for_each_word(text, [&](std::string_view w) { out.push_back(text::to_lower(w)); });
  return out;
}

double jaccard_similarity(const WordSet& a, const WordSet& b) {
  const std::size_t inter = shared_count(a, b);
  const std::size_t uni = a.size() + b.size() - inter;
  return static_cast<double>(inter) / static_cast<double>(uni);
}

double traceability(std::string_view claim, std::string_view source) {
  const auto stop = make_set(kStopWords);
  const auto negation = make_set(kNegationWords);
  const WordSet c = content_word_set(claim, stop, negation);
  if (c.empty()) return 1.0;
  const WordSet s = content_word_set(source, stop, negation);
  std::size_t found = 0;
  for (const auto& w : c) found += s.count(w);
  return static_cast<double>(found) / static_cast<double>(c.size());
}

bool negation_flip(std::string_view claim, std::string_view source) {
  const auto negation = make_set(kNegationWords);
  WordSet a = lower_word_set(claim);
  WordSet b = lower_word_set(source);
  if (has_member(a, negation) == has_member(b, negation)) return false;
  for (std::string_view n : kNegationWords) {
    a.erase(std::string(n));
    b.erase(std::string(n));
  }
  return shared_count(a, b) >= 3;
}

WordSet extract_entities(std::string_view text) {
  WordSet out;
  std::string current;
  text::for_each_word(text, [&](std::string_view w) {
    if (is_entity_word(w)) {
      if (!current.empty()) current.push_back(' ');
      current.append(w);
    } else if (!current.empty()) {
      out.insert(std::move(current));
      current.clear();
    }
  });
  if (!current.empty()) out.insert(std::move(current));
  return out;
}

double entity_overlap(std::string_view a, std::string_view b) {
  const WordSet ea = extract_entities(a);
  const WordSet eb = extract_entities(b);
  if (ea.empty() && eb.empty()) return 1.0;
  if (ea.empty() || eb.empty()) return 0.0;
  return jaccard_similarity(ea, eb);
}

WordSet extract_numbers(std::string_view text) {
  WordSet out;
  std::string current;
  bool in_number = false;
  auto flush = [&] {
    while (!current.empty() && (current.back() == '.' || current.back() == ',')) current.pop_back();
    if (!current.empty()) out.insert(current);
    current.clear();
  };
  // Only ASCII matters here, and UTF-8 continuation bytes are never ASCII: scan bytes.
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      current.push_back(c);
      in_number = true;
    } else if ((c == '.' || c == ',') && in_number) {
      current.push_back(c);
    } else {
      if (in_number) flush();
      in_number = false;
    }
  }
  if (in_number) flush();
  return out;
}

double word_overlap(std::string_view a, std::string_view b) {
  const WordSet wa = lower_word_set(a);
  const WordSet wb = lower_word_set(b);
  if (wa.empty() || wb.empty()) return 0.0;
  return jaccard_similarity(wa, wb);
}

std::optional<bool> numerical_consistency(std::string_view a, std::string_view b) {
  const WordSet na = extract_numbers(a);
  const WordSet nb = extract_numbers(b);
  if (na.empty() || nb.empty()) return std::nullopt;
  return shared_count(na, nb) > 0;
}

}  // namespace lk::signals
