// The PII scanner on a caller's pattern (the input up to the first NUL) and a text (the rest):
// a pattern that does not compile is refused with the engine's report, and the hits are those of
// each pattern's own all-matches loop, in pattern order, on character boundaries.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "core/pii.hpp"
#include "fuzz.hpp"
#include "regex/regex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view pattern, text;
  lk::fuzz::split_pair(lk::fuzz::as_text(data, size), pattern, text);
  if (!lk::fuzz::valid_utf8(pattern) || !lk::fuzz::valid_utf8(text)) return 0;

  const std::vector<std::pair<std::string_view, std::string_view>> pairs = {{"caller", pattern},
                                                                            {"digits", R"(\b\d{3}-\d{4}\b)"}};
  auto alone = lk::regex::Regex::compile(pattern);
  std::optional<lk::pii::PiiScanner> scanner;
  try {
    scanner.emplace(pairs);
  } catch (const lk::ValueError& e) {
    LK_FUZZ_CHECK(std::holds_alternative<lk::regex::Error>(alone));
    LK_FUZZ_CHECK(!e.message.empty() && lk::fuzz::valid_utf8(e.message));
    return 0;
  }
  LK_FUZZ_CHECK(std::holds_alternative<lk::regex::Regex>(alone));

  // Nothing at all is reported on the empty text, not even an empty match.
  std::vector<lk::pii::PiiMatch> want;
  for (const auto& [category, p] : pairs)
    if (!text.empty())
      for (const auto& m : lk::regex::Regex(p).find_iter(text)) want.push_back({std::string(category), m.start, m.end});
  const auto got = scanner->scan(text);
  LK_FUZZ_CHECK(got == want);
  for (const auto& m : got) {
    LK_FUZZ_CHECK(m.start <= m.end && m.end <= text.size());
    LK_FUZZ_CHECK(lk::fuzz::valid_utf8(text.substr(m.start, m.end - m.start)));
  }
  return 0;
}
