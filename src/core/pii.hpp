// Personal-data scanner over caller-supplied (category, pattern) pairs: every match of every
// pattern, as (category, start, end) with UTF-8 byte offsets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "regex/regex.hpp"

namespace lk::pii {

struct PiiMatch {
  std::string category;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const PiiMatch&, const PiiMatch&) = default;
};

class PiiScanner {
 public:
  // Compiles the set over all patterns first (so a bad pattern gets the set's report), then
  // each pattern alone. Throws lk::ValueError carrying the engine's report.
  explicit PiiScanner(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

  // Pattern order, then text order; nothing sorted, merged or de-duplicated.
  std::vector<PiiMatch> scan(std::string_view text) const;
  std::size_t size() const noexcept { return categories_.size(); }

  // The same hits by pattern index, for callers that share one category object per pattern.
  struct Hit {
    std::size_t pattern;
    std::size_t start, end;
  };
  std::vector<Hit> hits(std::string_view text) const;
  const std::string& category(std::size_t pattern) const { return categories_[pattern]; }

 private:
  std::vector<std::string> categories_;
  std::vector<regex::Regex> regexes_;
  regex::RegexSet set_;
};

}  // namespace lk::pii
