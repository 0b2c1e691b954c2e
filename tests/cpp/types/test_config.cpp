/*
 * Tests LumivaneConfig's validate and from_json. validate returns an error object that is empty
 * when the record passes; its display() text starts with "config error: " and reports only the
 * first failing check. from_json accepts either a JSON object keyed by field name or a 12-element
 * positional array, and it throws lk::ValueError. The tests compare the exact message text, or a
 * substring of it for schema errors, and they show that from_json finishes by running validate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/errors.hpp"
#include "types/config.hpp"

using lk::LumivaneConfig;

// Turns validate's result into its display text, or "" when validate passes, so each check is a
// single string comparison.
std::string violation(const LumivaneConfig& c) {
  auto err = c.validate();
  return err ? err->display() : "";
}

TEST(Validate, ChecksInOrderAndStopsAtTheFirstFailure) {
  LumivaneConfig c;
  EXPECT_EQ(violation(c), "");
  // Both fields are now invalid, but only coherence_threshold is reported, which pins the check
  // order.
  c.coherence_threshold = 1.5;
  c.window_size = 0;
  EXPECT_EQ(violation(c), "config error: coherence_threshold must be in [0, 1], got 1.5");
}

TEST(Validate, Messages) {
  // with starts from a default config, and the first test shows that this passes, so any message
  // comes from the single change made by set.
  auto with = [](auto set) {
    LumivaneConfig c;
    set(c);
    return violation(c);
  };
  EXPECT_EQ(with([](auto& c) { c.hard_limit = NAN; }), "config error: hard_limit must be in [0, 1], got NaN");
  // The comma operator sets both weights. The message prints the operands and their sum, 0.5 + 0.6
  // = 1.1.
  EXPECT_EQ(with([](auto& c) { c.w_logic = 0.5, c.w_fact = 0.6; }),
            "config error: w_logic + w_fact must equal 1.0, got 0.5 + 0.6 = 1.1");
  EXPECT_EQ(with([](auto& c) { c.window_size = 0; }), "config error: window_size must be >= 1, got 0");
  EXPECT_EQ(with([](auto& c) { c.trend_window = 1; }), "config error: trend_window must be >= 2, got 1");
  EXPECT_EQ(with([](auto& c) { c.trend_threshold = 0.0; }), "config error: trend_threshold must be > 0, got 0");
  // Unlike the other checks, this message carries no "got" value.
  EXPECT_EQ(with([](auto& c) { c.deadline_ms = 0; }), "config error: deadline_ms must be > 0");
  // NaN weights and NaN trend thresholds pass; the unchecked fields accept anything.
  EXPECT_EQ(with([](auto& c) { c.w_logic = NAN; }), "");
  EXPECT_EQ(with([](auto& c) { c.trend_threshold = NAN; }), "");
  EXPECT_EQ(with([](auto& c) {
              c.soft_limit = -3, c.window_threshold = 7, c.history_window = 0, c.logit_entropy_limit = INFINITY;
            }),
            "");
}

// Returns the ValueError message, or "" when parsing and validation succeed. Any other exception
// type escapes and fails the test.
std::string json_error(std::string_view text) {
  try {
    LumivaneConfig::from_json(text);
  } catch (const lk::ValueError& e) {
    return e.message;
  }
  return "";
}

TEST(FromJson, ObjectAndArrayForms) {
  // The unknown key "extra" with a nested value is skipped, and the integer 1 is accepted for a
  // double field.
  const auto c = LumivaneConfig::from_json(
      R"({"coherence_threshold": 1, "hard_limit": 0.5, "soft_limit": 0.7, "w_logic": 0.6, "w_fact": 0.4,
          "window_size": 7, "window_threshold": 0.55, "trend_window": 5, "trend_threshold": 0.15,
          "history_window": 5, "deadline_ms": 50, "logit_entropy_limit": 1.2, "extra": {"x": [1, {}]}} )");
  EXPECT_EQ(c.coherence_threshold, 1.0);
  EXPECT_EQ(c.window_size, 7u);
  // The array order matches the object keys as listed above, so the 11th element, 51, becomes
  // deadline_ms.
  const auto a = LumivaneConfig::from_json("[0.6,0.5,0.7,0.6,0.4,10,0.55,5,0.15,5,51,1.2]");
  EXPECT_EQ(a.deadline_ms, 51u);
}

TEST(FromJson, SchemaErrors) {
  auto has = [](const std::string& msg, const char* part) { return msg.find(part) != std::string::npos; };
  EXPECT_TRUE(has(json_error(R"({"coherence_threshold": 0.6})"), "missing field `hard_limit`"));
  EXPECT_TRUE(has(json_error(R"({"hard_limit": 0.5, "hard_limit": 0.5})"), "duplicate field `hard_limit`"));
  EXPECT_TRUE(has(json_error("[0.6,0.5,0.7,0.6,0.4,10,0.55,5,0.15,5,50]"),
                  "invalid length 11, expected struct LumivaneConfig with 12 elements"));
  // 10.0 for the integer window_size is a type error, while -1 for it is a value error.
  EXPECT_TRUE(has(json_error("[0.6,0.5,0.7,0.6,0.4,10.0,0.55,5,0.15,5,50,1.2]"), "invalid type"));
  EXPECT_TRUE(has(json_error("[0.6,0.5,0.7,0.6,0.4,-1,0.55,5,0.15,5,50,1.2]"), "invalid value"));
  // A 13th element is reported as trailing characters, just like text after the closing bracket.
  // Trailing whitespace alone is accepted, as the next check shows.
  EXPECT_TRUE(has(json_error("[0.6,0.5,0.7,0.6,0.4,10,0.55,5,0.15,5,50,1.2,1]"), "trailing characters"));
  EXPECT_TRUE(has(json_error("[0.6,0.5,0.7,0.6,0.4,10,0.55,5,0.15,5,50,1.2] x"), "trailing characters"));
  EXPECT_TRUE(has(json_error("\"text\""), "expected struct LumivaneConfig"));
  EXPECT_EQ(json_error("[0.6,0.5,0.7,0.6,0.4,10,0.55,5,0.15,5,50,1.2] \n\t"), "");
  for (const char* bad : {"", "   ", "[", "{\"a\":", "[0.6,0.5,0.7,0.6,0.4,10,0.55,5,0.15,5,50,1.2,]"})
    EXPECT_EQ(json_error(bad).rfind("config error: JSON parse error: ", 0), 0u) << bad;
}

TEST(FromJson, ValidatesTheRecordRead) {
  EXPECT_EQ(json_error("[0.6,0.5,0.7,0.6,0.4,0,0.55,5,0.15,5,50,1.2]"),
            "config error: window_size must be >= 1, got 0");
}
