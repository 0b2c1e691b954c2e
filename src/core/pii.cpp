/*
 * Scans text for personal data with caller-supplied patterns. A compiled set first picks the
 * patterns that match anywhere, then each chosen pattern's own regex walks its matches in text
 * order. The set, the regexes and the category names are all indexed by the pair's position, so
 * set match i selects regexes_[i] and categories_[i]. hits reports pattern indices, and scan maps
 * them to category names.
 */
#include "core/pii.hpp"

#include <variant>

#include "common/errors.hpp"
#include "common/interrupt.hpp"

namespace lk::pii {

namespace {

// Patterns keep pair order so that set indices line up with regexes_ and categories_.
regex::RegexSet compile_set(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::vector<std::string_view> patterns;
  patterns.reserve(pairs.size());
  for (const auto& p : pairs) patterns.push_back(p.second);
  auto set = regex::RegexSet::compile(patterns);
  if (auto* e = std::get_if<regex::Error>(&set)) throw ValueError{e->text()};
  return std::get<regex::RegexSet>(std::move(set));
}

}  // namespace

PiiScanner::PiiScanner(const std::vector<std::pair<std::string_view, std::string_view>>& pairs)
    : set_(compile_set(pairs)) {
  categories_.reserve(pairs.size());
  regexes_.reserve(pairs.size());
  for (const auto& [category, pattern] : pairs) {
    auto re = regex::Regex::compile(pattern);
    if (auto* e = std::get_if<regex::Error>(&re)) throw ValueError{e->text()};
    regexes_.push_back(std::get<regex::Regex>(std::move(re)));
    categories_.emplace_back(category);
  }
}

std::vector<PiiScanner::Hit> PiiScanner::hits(std::string_view text) const {
  std::vector<Hit> out;
  // Empty text returns no hits before the set runs.
  if (text.empty()) return out;
  InterruptPoll poll(256);
  // The set says which patterns match at all; only those run their own loop.
  for (std::size_t i : set_.matches(text)) {
    regexes_[i].for_each_match(text, [&](const regex::Match& m) {
      poll();
      out.push_back(Hit{i, m.start, m.end});
    });
  }
  return out;
}

std::vector<PiiMatch> PiiScanner::scan(std::string_view text) const {
  std::vector<PiiMatch> out;
  for (const Hit& h : hits(text)) out.push_back(PiiMatch{categories_[h.pattern], h.start, h.end});
  return out;
}

}  // namespace lk::pii
