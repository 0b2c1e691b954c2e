/*
 * Tests the numeric helpers: a reader for comma-grouped numbers, a year extractor over regex
 * captures, a text checker that reports arithmetic, date and total inconsistencies, and an
 * arithmetic evaluator that gives NaN for malformed input. The parameterised tables compare
 * doubles bit for bit, so signed zeros and exact rounding are checked, not just numeric equality.
 * Several tests check cost instead of answers. Some count regex steps and compare growth ratios
 * between a small and a large text. Others use inputs big enough that pairwise work or
 * native-stack recursion could not finish.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/numeric.hpp"
#include "regex/regex.hpp"

namespace nm = lk::numeric;

namespace {

// Compares doubles by their bit patterns, so -0.0 and 0.0 differ, which a plain == on the doubles
// would not show.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// Appends whole copies of piece until the size reaches bytes, so the result can pass bytes by up
// to piece.size() - 1; for example repeat("born 1900 ", 400'000) gives exactly 40,000 copies of
// the 10-byte piece.
std::string repeat(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

}  // namespace

// One row of the grouped-number table: the input text and the expected double, or nullopt when the
// reader must reject the text.
struct NumberCase {
  const char* text;
  std::optional<double> value;
};

class GroupedNumbers : public ::testing::TestWithParam<NumberCase> {};

// Checks acceptance first with ASSERT, so the bit comparison below never dereferences an empty
// optional.
TEST_P(GroupedNumbers, Read) {
  const auto& c = GetParam();
  const auto v = nm::parse_grouped_number(c.text);
  ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
  if (v) {
    EXPECT_EQ(bits(*v), bits(*c.value)) << c.text;
  }
}

// Commas are dropped wherever they sit among digits, so "1,2" reads as 12 and a leading or
// trailing comma is accepted. A lone point, sign or comma is rejected, as are exponents, named
// infinities and NaN, doubled or trailing signs, non-ASCII digits and leading spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupedNumbers,
    ::testing::Values(NumberCase{"1,000", 1000.0}, NumberCase{"1,2", 12.0}, NumberCase{"5,", 5.0},
                      NumberCase{",5", 5.0}, NumberCase{"5.", 5.0}, NumberCase{".5", 0.5}, NumberCase{"-0", -0.0},
                      NumberCase{"-12.5", -12.5}, NumberCase{"+3", 3.0}, NumberCase{"0.1", 0.1},
                      NumberCase{"", std::nullopt}, NumberCase{",", std::nullopt}, NumberCase{".", std::nullopt},
                      NumberCase{"-", std::nullopt}, NumberCase{"1.2.3", std::nullopt}, NumberCase{"1e5", std::nullopt},
                      NumberCase{"inf", std::nullopt}, NumberCase{"nan", std::nullopt}, NumberCase{"--1", std::nullopt},
                      NumberCase{"1-", std::nullopt}, NumberCase{"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
                      NumberCase{" 1", std::nullopt}));

TEST(GroupedNumbers, RoundsLongDigitRunsCorrectly) {
  // Beyond double range: infinity; below the smallest subnormal: zero; in between, nearest.
  EXPECT_EQ(nm::parse_grouped_number(std::string(400, '9')), std::numeric_limits<double>::infinity());
  // Four hundred zeros put the digit far below the smallest subnormal, and comparing bits with 0.0
  // also demands a positive zero.
  EXPECT_EQ(bits(*nm::parse_grouped_number("0." + std::string(400, '0') + "1")), bits(0.0));
  // 3e-324 lies above half the smallest subnormal (about 2.47e-324), so it must round up to that
  // subnormal instead of to zero.
  EXPECT_EQ(*nm::parse_grouped_number("0." + std::string(323, '0') + "3"), 4.9406564584124654e-324);
  // 9007199254740993 is 2^53 + 1, exactly halfway between the two nearest doubles, so only correct
  // rounding gives the even neighbour 2^53.
  EXPECT_EQ(*nm::parse_grouped_number("9007199254740993"), 9007199254740992.0);  // ties to even
}

TEST(CaptureYears, SkipsGroupsThatDoNotRead) {
  const lk::regex::Regex re(R"((\S+) )");
  // The pattern captures each space-ended token. 2147483648 is one past int32, so it is skipped,
  // along with the non-ASCII digits and "x". The "+7", INT32_MIN and the leading zeros of "0042"
  // are all accepted.
  const auto years = nm::capture_years(re, "1999 +7 -2147483648 2147483648 \xd9\xa3\xd9\xa3 x 0042 ");
  EXPECT_EQ(years, (std::vector<std::int32_t>{1999, 7, INT32_MIN, 42}));
}

namespace {

// Builds an expected issue in the field order kind, message, severity, claim used by the equality
// checks below.
nm::NumericIssue issue(std::string_view kind, std::string message, std::string_view severity, std::string claim) {
  return {kind, std::move(message), severity, std::move(claim)};
}

}  // namespace

TEST(VerifyNumeric, PercentageYearsAndTotals) {
  // Going from 100 to 200 is a 100% change, so the claimed 50% is an error; the message prints the
  // actual change with one decimal.
  auto r = nm::verify_numeric("Revenue grew by 50% from $100 to $200.", 2024);
  EXPECT_EQ(r.claims_checked, 4u);
  EXPECT_FALSE(r.valid);
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0], issue("arithmetic", "Claimed 50% change from 100 to 200, but actual change is 100.0%", "error",
                               "grew by 50% from $100 to $200"));

  // A founding year after the current year yields two issues in this order: the general far-future
  // warning, then the founding-specific error.
  r = nm::verify_numeric("The firm was founded in 2030.", 2024);
  ASSERT_EQ(r.issues.size(), 2u);
  EXPECT_EQ(r.issues[0], issue("date_logic", "Year 2030 is in the far future (current: 2024)", "warning", "2030"));
  EXPECT_EQ(r.issues[1], issue("date_logic", "Founded in 2030 is in the future", "error", "founded 2030"));

  // Only one issue is expected, naming the first two differing totals, 100 and 150, in text order.
  r = nm::verify_numeric("A total of 100 apples, a total of 150 and a total of 100.5.", 2024);
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0], issue("internal", "Inconsistent totals: 100 vs 150", "error", "total 100 ... total 150"));
}

TEST(VerifyNumeric, TheLargestYearsDoNotWrap) {
  // current_year + 5 past INT32_MAX: no year is in the far future.
  for (std::int32_t y : {INT32_MAX, INT32_MAX - 5, INT32_MAX - 4}) {
    // With the current year at or near INT32_MAX, adding five must not wrap to a negative bound
    // that would flag 2090 or 1999.
    const auto r = nm::verify_numeric("In 2090 and 1999.", y);
    EXPECT_TRUE(r.issues.empty()) << y;
    EXPECT_EQ(r.claims_checked, 2u);
  }
  // At INT32_MIN, 2090 is flagged, and the message prints the current year in full.
  const auto r = nm::verify_numeric("In 2090.", INT32_MIN);
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].message, "Year 2090 is in the far future (current: -2147483648)");
}

// Every birth against every death, births outer: the walk must give what the double loop gives.
TEST(VerifyNumeric, LifespansMatchTheDoubleLoop) {
  // A fixed seed keeps the 200 texts the same on every run. Each text has 0 to 11 sentences with
  // years 1900 to 1907, so equal and inverted pairs are common.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    std::vector<int> births, deaths;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      const int year = 1900 + static_cast<int>(rng() % 8);
      if (rng() % 2) {
        births.push_back(year);
        text += "born " + std::to_string(year) + ". ";
      } else {
        deaths.push_back(year);
        text += "died in " + std::to_string(year) + ". ";
      }
    }
    std::vector<std::string> expected;
    // Expected messages in births-outer, deaths-inner order. Only strictly earlier deaths count,
    // so a death in the birth year raises nothing.
    for (int b : births)
      for (int d : deaths)
        if (d < b) expected.push_back("Death year " + std::to_string(d) + " is before birth year " + std::to_string(b));
    std::vector<std::string> got;
    for (const auto& i : nm::verify_numeric(text, 2024).issues) got.push_back(i.message);
    EXPECT_EQ(got, expected) << text;
  }
}

TEST(VerifyNumeric, ManyBirthsAfterEveryDeathCostNoPairs) {
  // 40k births and 40k deaths, none before a birth: no issue, and no time for 1.6e9 pairs.
  const std::string text = repeat("born 1900 ", 400'000) + repeat("died 1990 ", 400'000);
  const auto r = nm::verify_numeric(text, 2024);
  // Every death (1990) follows every birth (1900), so the result must be empty and valid while
  // staying fast.
  EXPECT_TRUE(r.issues.empty());
  EXPECT_TRUE(r.valid);
}

// Either standard allocation exception counts as success; what matters is that the checker gives
// up before trying to build the whole issue list.
TEST(VerifyNumeric, AnOutputTooLargeToHoldFailsUpFront) {
#if defined(__SANITIZE_ADDRESS__)  // g++
  GTEST_SKIP() << "AddressSanitizer ends the process on such a request instead of throwing";
#elif defined(__has_feature)  // clang
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer ends the process on such a request instead of throwing";
#endif
#endif
  // 2M births x 2M deaths all before them: 4e12 issues exceed any address space.
  const std::string text = repeat("born 2000 ", 20'000'000) + repeat("died 1000 ", 20'000'000);
  bool threw = false;
  try {
    nm::verify_numeric(text, 2024);
  } catch (const std::bad_alloc&) {
    threw = true;
  } catch (const std::length_error&) {
    threw = true;
  }
  EXPECT_TRUE(threw);
}

// Near misses of every pattern: matching work grows linearly with the text.
TEST(VerifyNumeric, WorkGrowsLinearly) {
  // Each line is a near miss for one pattern family and ends in a space, so repeats stay separate
  // words. The sentence appended after the repeats is the same at both sizes.
  const char* lines[] = {
      "earth earth population 12 13 14 ",
      "speed of light 1,2,3 speed of light ",
      "grew by 5% from 1,000,000 of 7 grew by 3% ",
      "total of 1,0,0 total ",
      "born in 19 died 1 founded in ",
      "-5 percent 1,000,000,000,000, 12% chance ",
  };
  for (const char* line : lines) {
    auto steps = [&](std::size_t bytes) {
      const std::string text = repeat(line, bytes) + "\nEarth's population is 8 billion";
      const std::uint64_t before = lk::regex::thread_step_count();
      nm::verify_numeric(text, 2024);
      return lk::regex::thread_step_count() - before;
    };
    const double small = static_cast<double>(steps(50'000));
    const double large = static_cast<double>(steps(1'000'000));
    // The large text is twenty times the small one; the 10% allowance tolerates the fixed tail and
    // constant costs but not superlinear matching.
    EXPECT_LT(large / small, 20 * 1.1) << line;
  }
}

struct ExprCase {
  const char* expr;
  double value;  // NaN: the evaluator must give NaN
};

class Arithmetic : public ::testing::TestWithParam<ExprCase> {};

// Rows expecting NaN check only isnan, since NaN bit patterns may differ. Other rows compare bits,
// so the -0.0 from "-0" and "-(0)" is checked.
TEST_P(Arithmetic, Evaluates) {
  const auto& c = GetParam();
  const double v = nm::eval_arithmetic(c.expr);
  if (std::isnan(c.value)) {
    EXPECT_TRUE(std::isnan(v)) << c.expr << " gave " << v;
  } else {
    EXPECT_EQ(bits(v), bits(c.value)) << c.expr << " gave " << v;
  }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Operators follow the usual precedence and group left to right. Unary minus may repeat or follow
// an operator, commas group digits, and the division, multiplication and middle-dot signs and
// Unicode spaces are accepted. "1/0" gives NaN, yet "1/(1/0)" gives 0, so an infinite intermediate
// is kept. Unlike the grouped-number reader, a leading plus or comma is rejected here, as are
// spaced digit groups, implicit multiplication, "^", exponents and the Unicode minus sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, Arithmetic,
    ::testing::Values(ExprCase{"2+3*4", 14.0}, ExprCase{"(2+3)*4", 20.0}, ExprCase{"2-3-4", -5.0},
                      ExprCase{"8/4/2", 1.0}, ExprCase{"1/3", 1.0 / 3.0}, ExprCase{"-2*3", -6.0},
                      ExprCase{"2*-3", -6.0}, ExprCase{"2--3", 5.0}, ExprCase{"--2", 2.0}, ExprCase{"-0", -0.0},
                      ExprCase{"-(0)", -0.0}, ExprCase{"0-0", 0.0}, ExprCase{"-(2+3)*2", -10.0},
                      ExprCase{"1,000*2", 2000.0}, ExprCase{"1,2", 12.0}, ExprCase{".5+5.", 5.5},
                      ExprCase{"6\u00f73\u00d72", 4.0}, ExprCase{"2\u00b73", 6.0}, ExprCase{"1\u00a0+\u20032", 3.0},
                      ExprCase{"1/(1/0)", 0.0}, ExprCase{"0.1+0.2", 0.1 + 0.2}, ExprCase{"+2", kNaN},
                      ExprCase{",5", kNaN}, ExprCase{".", kNaN}, ExprCase{"1.2.3", kNaN}, ExprCase{"1 000", kNaN},
                      ExprCase{"2\u22123", kNaN}, ExprCase{"", kNaN}, ExprCase{"  ", kNaN}, ExprCase{"x", kNaN},
                      ExprCase{"2^3", kNaN}, ExprCase{"1+", kNaN}, ExprCase{"()", kNaN}, ExprCase{"(1+2", kNaN},
                      ExprCase{"1+2)", kNaN}, ExprCase{"2(3)", kNaN}, ExprCase{"1/0", kNaN}, ExprCase{"0/0", kNaN},
                      ExprCase{"\xd9\xa3", kNaN}, ExprCase{"1e5", kNaN}));

// A million nested parentheses or unary minuses must evaluate without native recursion.
TEST(Arithmetic, DeepNestingNeedsNoNativeStack) {
  const std::size_t depth = 1'000'000;
  EXPECT_EQ(nm::eval_arithmetic(std::string(depth, '(') + "7" + std::string(depth, ')')), 7.0);
  // 1,000,001 minus signs is an odd count, so the result is -7.
  EXPECT_EQ(nm::eval_arithmetic(std::string(depth + 1, '-') + "7"), -7.0);
  std::string mixed;
  // 500,000 copies of "-(" negate an even number of times, so the result is +2.
  for (std::size_t k = 0; k < depth / 2; ++k) mixed += "-(";
  mixed += "2";
  mixed += std::string(depth / 2, ')');
  EXPECT_EQ(nm::eval_arithmetic(mixed), 2.0);
  // One closing parenthesis short must give NaN, not a partial value.
  EXPECT_TRUE(std::isnan(nm::eval_arithmetic(std::string(depth, '(') + "7" + std::string(depth - 1, ')'))));
}

// Alternates +0.1 and -0.3*0.7 for 100,000 steps while mirroring each step in doubles. Bit
// equality holds only if each product is formed first and the sum is accumulated strictly left to
// right, with no regrouping.
TEST(Arithmetic, LongChainsEvaluateLeftToRight) {
  std::string chain = "0";
  double expected = 0.0;
  for (int k = 1; k <= 100'000; ++k) {
    chain += k % 2 ? "+0.1" : "-0.3*0.7";
    expected = k % 2 ? expected + 0.1 : expected - 0.3 * 0.7;
  }
  EXPECT_EQ(bits(nm::eval_arithmetic(chain)), bits(expected));
}
