/*
 * Checks numeric claims in a text and evaluates small arithmetic expressions. verify_numeric runs
 * process-wide patterns in a fixed order: percentage changes, years, births against deaths,
 * founding years, probabilities, two magnitude checks and repeated totals. It appends an issue for
 * each failed check, counts the claims seen, and marks the report valid when no issue is an error.
 * parse_grouped_number reads comma-grouped amounts for both the checks and the Lexer.
 * eval_arithmetic drives the Lexer through a heap stack of Level records, one per open
 * parenthesis. check_interrupt and InterruptPoll calls between stages and inside loops let a long
 * run be interrupted.
 */
#include "core/numeric.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "common/format.hpp"
#include "common/interrupt.hpp"
#include "common/text.hpp"
#include "regex/regex.hpp"

namespace lk::numeric {

namespace {

using regex::Regex;

// Process-wide patterns, each compiled on its first use and never freed.
const Regex& PERCENT_RE() {
  // Captures the claimed percent, the from amount and the to amount. Bounded repeats and lazy gaps
  // of at most 80 characters keep each match local. Unit words after the amounts are matched but
  // not captured, so amounts are compared as written.
  static const Regex& re = Regex::fixed(
      R"((?i)(?:grew|increased|decreased|dropped|rose|fell|declined|changed|gained|lost)\s+(?:by\s+)?(\d{1,10}(?:\.\d{1,10})?)\s*%.{0,80}?\b(?:from|of)\s+\$?([\d,]{1,20}(?:\.\d{1,10})?)\s*(?:million|billion|thousand|[MBKmk])?.{0,80}?\bto\s+\$?([\d,]{1,20}(?:\.\d{1,10})?)\s*(?:million|billion|thousand|[MBKmk])?)");
  return re;
}

const Regex& DATE_RE() {
  // A standalone four-digit number from 1000 to 2099.
  static const Regex& re = Regex::fixed(R"(\b((?:1[0-9]|20)\d{2})\b)");
  return re;
}

const Regex& BORN_RE() {
  // Four digits after "born" with an optional "in", in any case; the died and founded patterns
  // follow the same shape.
  static const Regex& re = Regex::fixed(R"((?i)born\s+(?:in\s+)?(\d{4}))");
  return re;
}

const Regex& DIED_RE() {
  static const Regex& re = Regex::fixed(R"((?i)died\s+(?:in\s+)?(\d{4}))");
  return re;
}

const Regex& FOUNDED_RE() {
  static const Regex& re = Regex::fixed(R"((?i)founded\s+(?:in\s+)?(\d{4}))");
  return re;
}

const Regex& PROB_RE() {
  // A signed number, then "%" or "percent", then a probability word, as in "120% chance" or "-5
  // percent likelihood".
  static const Regex& re =
      Regex::fixed(R"((?i)(-?\d{1,10}(?:\.\d{1,10})?)\s*(?:%|percent)\s+(?:probability|chance|likelihood|confidence))");
  return re;
}

const Regex& EARTH_POP_RE() {
  // Lazy gaps take the first number with a unit word after "earth ... population"; only the first
  // match is ever checked.
  static const Regex& re = Regex::fixed(R"((?i)earth.*?population.*?(\d+(?:\.\d+)?)\s*(billion|million))");
  return re;
}

const Regex& SPEED_LIGHT_RE() {
  static const Regex& re = Regex::fixed(R"((?i)speed\s+of\s+light.*?(\d+(?:,\d+)*(?:\.\d+)?)\s*(km/s|m/s))");
  return re;
}

const Regex& TOTAL_RE() {
  // Each "total" or "total of" followed by a comma-grouped number.
  static const Regex& re = Regex::fixed(R"((?i)total\s+(?:of\s+)?(\d+(?:,\d+)*(?:\.\d+)?))");
  return re;
}

const Regex& NUMBER_RE() {
  // Only counted: each grouped number, with or without a unit, adds one claim.
  static const Regex& re = Regex::fixed(
      R"((?i)\b(\d{1,3}(?:,\d{3})*(?:\.\d+)?)\s*(million|billion|trillion|thousand|percent|%|km|mi|kg|lb|m|ft)?\b)");
  return re;
}

constexpr std::string_view kError = "error";
constexpr std::string_view kWarning = "warning";

std::string_view group(const regex::Captures& c, std::size_t i, std::string_view text) {
  // An unmatched optional group reads as an empty view, which number_or_zero turns into 0 and
  // parse_i32 rejects.
  return c[i] ? c[i]->text(text) : std::string_view{};
}

// Amounts that do not read count as zero.
double number_or_zero(std::string_view s) { return parse_grouped_number(s).value_or(0.0); }

std::optional<std::int32_t> parse_i32(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // An empty string or a lone sign has no digits and is rejected.
  if (i == s.size()) return std::nullopt;
  // Accumulate negatively so that INT32_MIN reads.
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    // v stays at or below zero, and |v| is at most 2^31 before each multiply, so one more digit
    // cannot overflow 64 bits.
    v = v * 10 - (c - '0');
    if (v < INT32_MIN) return std::nullopt;
  }
  if (!neg) {
    // "2147483648" reads as v = INT32_MIN and is rejected here, while "-2147483648" passes.
    if (-v > INT32_MAX) return std::nullopt;
    v = -v;
  }
  return static_cast<std::int32_t>(v);
}

// Deaths before births: every birth against every death, births outer, deaths inner. The
// deaths before a given birth are walked through a Cartesian tree (a min-heap whose in-order
// walk is text order), so the work is the output plus a walk over the text's years, never
// births x deaths comparisons.
void check_lifespans(const std::vector<std::int32_t>& births, const std::vector<std::int32_t>& deaths,
                     std::vector<NumericIssue>& issues) {
  if (births.empty() || deaths.empty()) return;
  const std::size_t n = deaths.size();

  // Room for every issue first: an output too large to hold fails here, before any work.
  std::vector<std::int32_t> sorted(deaths);
  // lower_bound in the sorted copy counts the deaths strictly before each birth, which is exactly
  // how many issues that birth adds. Deaths {1990, 1950} and births {1960, 2000} give 1 + 2 = 3.
  std::sort(sorted.begin(), sorted.end());
  std::uint64_t total = 0;
  for (std::int32_t b : births)
    total += static_cast<std::uint64_t>(std::lower_bound(sorted.begin(), sorted.end(), b) - sorted.begin());
  if (total == 0) return;
  // Checked against max_size before reserving, so the size_t cast below cannot truncate the 64-bit
  // count.
  if (total > issues.max_size() - issues.size()) throw std::length_error("too many issues");
  issues.reserve(issues.size() + static_cast<std::size_t>(total));

  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> left(n, kNone), right(n, kNone), spine;
  // Stack build of the tree: `spine` holds its right spine. Each new death pops the larger years,
  // the last of which becomes its left child, and it becomes the right child of the remaining top.
  // Equal years keep the earlier one as the ancestor.
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t last = kNone;
    while (!spine.empty() && deaths[spine.back()] > deaths[i]) {
      last = spine.back();
      spine.pop_back();
    }
    left[i] = last;
    if (!spine.empty()) right[spine.back()] = i;
    spine.push_back(i);
  }
  // The bottom of the spine is the leftmost minimum, which is the root.
  const std::size_t root = spine.front();

  InterruptPoll poll(1024);
  std::vector<std::size_t> stack;
  for (std::int32_t birth : births) {
    poll();
    // Pruning: a node not before the birth has no qualifying descendants, because in a min-heap
    // they are all at least as large.
    auto below = [&](std::size_t k) { return k != kNone && deaths[k] < birth ? k : kNone; };
    std::size_t cur = below(root);
    // Iterative in-order walk of the pruned tree, so one birth's issues come out in the deaths'
    // text order, one issue per visited node.
    while (cur != kNone || !stack.empty()) {
      while (cur != kNone) {
        stack.push_back(cur);
        cur = below(left[cur]);
      }
      cur = stack.back();
      stack.pop_back();
      const std::string d = std::to_string(deaths[cur]), b = std::to_string(birth);
      issues.push_back(
          {"date_logic", "Death year " + d + " is before birth year " + b, kError, "born " + b + ", died " + d});
      poll();
      cur = below(right[cur]);
    }
  }
}

}  // namespace

// Commas anywhere are dropped, not checked as groups, so "1,2,3" reads as 123. At most one point
// is allowed, and any other character rejects the whole string.
std::optional<double> parse_grouped_number(std::string_view s) {
  std::string digits;
  digits.reserve(s.size());
  bool neg = false;
  std::size_t i = 0;
  // The sign may follow dropped commas: ",-5" reads as "-5".
  while (i < s.size() && s[i] == ',') ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  bool point = false, any_digit = false, above_one = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ',') continue;
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (c >= '0' && c <= '9') {
      any_digit = true;
      // Set by a nonzero digit before the point, meaning a magnitude of at least 1; it decides the
      // out-of-range case below.
      above_one |= !point && c != '0';
    } else {
      return std::nullopt;
    }
    digits.push_back(c);
  }
  if (!any_digit) return std::nullopt;
  double v = 0.0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::fixed);
  // A 400-digit integer part gives infinity instead of failing, and a fraction with 400 leading
  // zeros gives 0.
  if (r.ec == std::errc::result_out_of_range) {
    // Only rounding to zero or past the largest double is out of range.
    v = above_one ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" gives -0.0.
  return neg ? -v : v;
}

// Reads group 1 of each match as an int32 and skips any value that does not read; the interrupt
// check runs once after the whole scan.
std::vector<std::int32_t> capture_years(const Regex& re, std::string_view text) {
  std::vector<std::int32_t> years;
  for (const auto& c : re.captures_iter(text))
    if (const auto y = parse_i32(group(c, 1, text))) years.push_back(*y);
  check_interrupt();
  return years;
}

NumericReport verify_numeric(std::string_view text, std::int32_t current_year) {
  NumericReport r;
  auto& issues = r.issues;
  std::uint64_t claims = 0;

  for (const auto& c : PERCENT_RE().captures_iter(text)) {
    ++claims;
    const double claimed = number_or_zero(group(c, 1, text));
    const double from = number_or_zero(group(c, 2, text));
    const double to = number_or_zero(group(c, 3, text));
    // An unreadable or zero start amount skips the check and avoids a division by zero. The change
    // is taken as absolute, so "decreased 20%" from 100 to 80 passes, while "grew 50%" from 100 to
    // 120 (actual 20) is an error.
    if (from > 0.0) {
      const double actual = (std::fabs(to - from) / from) * 100.0;
      if (std::fabs(actual - claimed) > 1.0)
        issues.push_back({"arithmetic",
                          "Claimed " + fmt_plain(claimed) + "% change from " + fmt_plain(from) + " to " +
                              fmt_plain(to) + ", but actual change is " + fmt_fixed(actual, 1) + "%",
                          kError, std::string(c.whole().text(text))});
    }
  }
  check_interrupt();

  const auto years = capture_years(DATE_RE(), text);
  // Every year found counts as a claim, whether or not it is flagged.
  claims += years.size();
  // In 64 bits: the bound must not wrap for the largest years.
  const std::int64_t far = static_cast<std::int64_t>(current_year) + 5;
  // Only a warning, so it leaves the report valid; with current_year Y, the year Y+6 is flagged
  // and Y+5 is not.
  for (std::int32_t y : years)
    if (y > far)
      issues.push_back(
          {"date_logic",
           "Year " + std::to_string(y) + " is in the far future (current: " + std::to_string(current_year) + ")",
           kWarning, std::to_string(y)});

  // Births and deaths come from separate scans, so each birth is paired with each earlier death
  // anywhere in the text.
  check_lifespans(capture_years(BORN_RE(), text), capture_years(DIED_RE(), text), issues);

  for (std::int32_t founded : capture_years(FOUNDED_RE(), text))
    if (founded > current_year)
      issues.push_back({"date_logic", "Founded in " + std::to_string(founded) + " is in the future", kError,
                        "founded " + std::to_string(founded)});

  for (const auto& c : PROB_RE().captures_iter(text)) {
    ++claims;
    const double p = number_or_zero(group(c, 1, text));
    // Exactly 0 or 100 passes, and an unreadable number reads as 0 and passes.
    if (p > 100.0)
      issues.push_back(
          {"probability", "Probability " + fmt_plain(p) + "% exceeds 100%", kError, std::string(c.whole().text(text))});
    else if (p < 0.0)
      issues.push_back(
          {"probability", "Negative probability " + fmt_plain(p) + "%", kError, std::string(c.whole().text(text))});
  }
  check_interrupt();

  if (const auto c = EARTH_POP_RE().captures(text)) {
    double v = number_or_zero(group(*c, 1, text));
    const std::string_view unit = group(*c, 2, text);
    // Millions are scaled to billions and any other unit is taken as is, so 8000 million becomes
    // 8.
    if (text::to_lower(unit) == "million") v = v / 1000.0;
    if (!(6.0 <= v && v <= 12.0))
      issues.push_back(
          {"magnitude",
           "earth_population: " + fmt_plain(v) + " " + std::string(unit) + " outside expected range [6-12] billion",
           kWarning, std::string(c->whole().text(text))});
  }

  if (const auto c = SPEED_LIGHT_RE().captures(text)) {
    const double v = number_or_zero(group(*c, 1, text));
    // The number is compared as written, whichever of the two units matched.
    if (!(200000.0 <= v && v <= 400000.0))
      issues.push_back({"magnitude",
                        "speed_of_light_km: " + fmt_plain(v) + " " + std::string(group(*c, 2, text)) +
                            " outside expected range [200000-400000] km/s",
                        kWarning, std::string(c->whole().text(text))});
  }

  std::vector<double> totals;
  for (const auto& c : TOTAL_RE().captures_iter(text)) totals.push_back(number_or_zero(group(c, 1, text)));
  // Each later total is compared with the first, within 1% of it but never less than 1. A first
  // total of 500 accepts 495 to 505, and each total outside that range adds its own error.
  if (totals.size() >= 2) {
    const double t0 = totals[0];
    const double tolerance = 0.01 * (t0 > 1.0 ? t0 : 1.0);
    for (std::size_t k = 1; k < totals.size(); ++k) {
      const double t = totals[k];
      if (std::fabs(t - t0) > tolerance)
        issues.push_back({"internal", "Inconsistent totals: " + fmt_plain(t0) + " vs " + fmt_plain(t), kError,
                          "total " + fmt_plain(t0) + " ... total " + fmt_plain(t)});
    }
  }
  check_interrupt();

  // This count can include numbers already counted by the earlier stages.
  claims += NUMBER_RE().count(text);

  r.claims_checked = claims;
  // Warnings alone, such as far-future years or magnitudes, leave the report valid.
  r.valid = std::none_of(issues.begin(), issues.end(), [](const NumericIssue& i) { return i.severity == kError; });
  return r;
}

// ---- arithmetic --------------------------------------------------------------------------

namespace {

enum class Tok { Num, Plus, Minus, Star, Slash, LParen, RParen, End, Bad };

// Reads the expression one token at a time; the operator signs x, middle dot and the division
// sign read as * and /.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Skips whitespace and returns one token. A number is the longest run of digits, points and
  // commas, read by parse_grouped_number, so "1,000.5" is one number and "1.2.3" is Bad.
  Tok next(double& value) {
    while (i_ < s_.size()) {
      const std::size_t at = i_;
      // Decodes one code point and advances i_ past it, so a multibyte sign is a single character.
      const char32_t c = text::next_cp(s_, i_);
      if (text::is_white_space(c)) continue;
      switch (c) {
        case '(': return Tok::LParen;
        case ')': return Tok::RParen;
        case '*':
        case 0x00D7:
        case 0x00B7: return Tok::Star;
        case '/':
        case 0x00F7: return Tok::Slash;
        case '+': return Tok::Plus;
        case '-': return Tok::Minus;
        default: break;
      }
      if ((c >= '0' && c <= '9') || c == '.') {
        while (i_ < s_.size() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '.' || s_[i_] == ',')) ++i_;
        const auto v = parse_grouped_number(s_.substr(at, i_ - at));
        if (!v) return Tok::Bad;
        value = *v;
        return Tok::Num;
      }
      // Any other character, letters included, is Bad.
      return Tok::Bad;
    }
    return Tok::End;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// One parenthesis level of the grammar
//   expression := term (("+" | "-") term)*
//   term       := factor (("*" | "/") factor)*
//   factor     := number | "-" factor | "(" expression ")"
// evaluated left to right as it is read. Levels live on a heap stack, so nesting depth costs
// memory, never native stack.
struct Level {
  double expr = 0.0;
  double term = 0.0;
  bool has_expr = false;
  bool has_term = false;
  bool subtract = false;  // the pending additive operator
  bool divide = false;    // the pending multiplicative operator
  bool negate = false;    // odd number of unary minus signs before the factor being read

  // Applies the pending negation, then either starts the term or folds f into it with the operator
  // recorded last.
  void factor(double f) {
    if (negate) f = -f;
    negate = false;
    if (!has_term) {
      term = f;
      has_term = true;
    } else {
      term = divide ? term / f : term * f;
    }
  }
  // Folds the finished term into expr with the pending additive operator and clears it for the
  // next term. The operator flags change only when the next operator is read.
  void end_term() {
    if (!has_expr) {
      expr = term;
      has_expr = true;
    } else {
      expr = subtract ? expr - term : expr + term;
    }
    has_term = false;
  }
};

}  // namespace

// A state machine on want_factor. While it expects a factor it accepts a number, a unary minus or
// "("; otherwise it accepts an operator or ")". Any other token returns NaN.
double eval_arithmetic(std::string_view expr) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  Lexer lex(expr);
  std::vector<Level> levels(1);
  bool want_factor = true;
  InterruptPoll poll;
  for (;;) {
    poll();
    double value = 0.0;
    const Tok t = lex.next(value);
    if (t == Tok::End) break;
    Level& top = levels.back();
    if (want_factor) {
      switch (t) {
        case Tok::Num:
          top.factor(value);
          want_factor = false;
          break;
        // Unary minus toggles, so "--3" is 3. In "-(2)" the flag waits on the outer level until
        // the inner value is folded in as -2.
        case Tok::Minus: top.negate = !top.negate; break;
        case Tok::LParen: levels.emplace_back(); break;
        default: return kNaN;
      }
    } else {
      switch (t) {
        case Tok::Plus:
        case Tok::Minus:
          top.end_term();
          top.subtract = t == Tok::Minus;
          want_factor = true;
          break;
        case Tok::Star:
        case Tok::Slash:
          // divide is reset by each operator, so "8/2*3" evaluates left to right to 12.
          top.divide = t == Tok::Slash;
          want_factor = true;
          break;
        case Tok::RParen: {
          // A closing parenthesis with none open is an error.
          if (levels.size() == 1) return kNaN;
          top.end_term();
          const double inner = top.expr;
          levels.pop_back();
          // The inner value becomes a factor of the enclosing level, and want_factor stays false,
          // so an operator or ")" must follow.
          levels.back().factor(inner);
          break;
        }
        default: return kNaN;
      }
    }
  }
  // Empty input, a trailing operator or an unclosed parenthesis gives NaN.
  if (want_factor || levels.size() != 1) return kNaN;
  Level& top = levels.back();
  top.end_term();
  // "2+3*4" gives 14, and infinite results such as 1/0 become NaN.
  return std::isfinite(top.expr) ? top.expr : kNaN;
}

}  // namespace lk::numeric
