// Numeric claims in generated text: plausibility checks on the numbers a text states, and a
// small arithmetic evaluator that never executes anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lk::regex {
class Regex;
}

namespace lk::numeric {

// One finding of verify_numeric; `kind` and `severity` point to static texts.
struct NumericIssue {
  std::string_view kind;  // "arithmetic", "date_logic", "probability", "magnitude", "internal"
  std::string message;
  std::string_view severity;  // "error" or "warning"
  std::string claim_text;

  friend bool operator==(const NumericIssue&, const NumericIssue&) = default;
};

struct NumericReport {
  std::vector<NumericIssue> issues;  // check order, then match order within a check
  std::uint64_t claims_checked = 0;
  bool valid = true;  // no issue of severity "error"
};

// Every "," removed, then an optional sign and a decimal number with at most one point and at
// least one digit ("5." and ".5" read, "." does not), rounded to the nearest double. Anything
// else, non-ASCII digits included, gives nullopt. Too many digits read as infinity or zero.
std::optional<double> parse_grouped_number(std::string_view s);

// Group 1 of every match of `re`, read as a signed 32-bit decimal; groups that do not read are
// skipped.
std::vector<std::int32_t> capture_years(const regex::Regex& re, std::string_view text);

// The fixed checks on percentage changes, years, births and deaths, foundings, probabilities,
// two physical magnitudes and repeated totals. Never fails on content.
NumericReport verify_numeric(std::string_view text, std::int32_t current_year);

// Decimal numbers (commas dropped), + - * / with the usual precedence, unary minus and
// parentheses; x, middle dot and the division sign stand for * and /. NaN for anything else and
// for a result that is not finite. Nesting depth is bounded only by memory.
double eval_arithmetic(std::string_view expr);

}  // namespace lk::numeric
