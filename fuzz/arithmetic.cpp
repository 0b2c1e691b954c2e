// The arithmetic evaluator and the numeric claim checks on random text: the evaluator gives NaN
// or a finite number, and a finite result survives being put in parentheses; the number reader
// rounds as the C library does; the claim checks never fail.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/numeric.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lk::fuzz::as_text(data, size);
  if (!lk::fuzz::valid_utf8(text)) return 0;

  const double v = lk::numeric::eval_arithmetic(text);
  LK_FUZZ_CHECK(std::isnan(v) || std::isfinite(v));
  if (!std::isnan(v)) {
    const double w = lk::numeric::eval_arithmetic("(" + std::string(text) + ")");
    LK_FUZZ_CHECK(std::memcmp(&v, &w, sizeof v) == 0);
  }

  if (const auto n = lk::numeric::parse_grouped_number(text)) {
    std::string plain;
    for (char c : text)
      if (c != ',') plain.push_back(c);
    char* end = nullptr;
    const double want = std::strtod(plain.c_str(), &end);
    LK_FUZZ_CHECK(end == plain.c_str() + plain.size());
    LK_FUZZ_CHECK(std::memcmp(&*n, &want, sizeof want) == 0);
  }

  const auto report = lk::numeric::verify_numeric(text, 2024);
  bool error = false;
  for (const auto& issue : report.issues) error |= issue.severity == "error";
  LK_FUZZ_CHECK(report.valid == !error);
  return 0;
}
