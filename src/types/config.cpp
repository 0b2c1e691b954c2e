/*
 * Validates a LumivaneConfig and reads one from JSON text. from_json passes the text through a
 * byte-counting iterator into a SAX handler. The handler accepts either an object keyed by the
 * twelve field names or an array of twelve values in that same order, stores each number into the
 * matching field, and records the first error together with a line and column. Unknown object keys
 * are skipped along with any nested content. After parsing, check() runs validate() and throws
 * ValueError on the first rule that fails.
 */
#include "types/config.hpp"

#include <array>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "common/errors.hpp"
#include "common/format.hpp"

namespace lk {

// Returns the first rule that fails as a config error, or nullopt if none does. The negated form
// !(x >= 0 && x <= 1) also rejects NaN thresholds.
std::optional<LumivaneError> LumivaneConfig::validate() const {
  auto fail = [](std::string msg) { return std::optional(LumivaneError::config(std::move(msg))); };
  if (!(coherence_threshold >= 0.0 && coherence_threshold <= 1.0))
    return fail("coherence_threshold must be in [0, 1], got " + fmt_plain(coherence_threshold));
  if (!(hard_limit >= 0.0 && hard_limit <= 1.0))
    return fail("hard_limit must be in [0, 1], got " + fmt_plain(hard_limit));
  // The weights pass if their sum is within 1e-9 of 1, so rounding in the sum does not fail the
  // check.
  const double sum = w_logic + w_fact;
  if (std::fabs(sum - 1.0) > 1e-9)  // a NaN weight compares false and passes
    return fail("w_logic + w_fact must equal 1.0, got " + fmt_plain(w_logic) + " + " + fmt_plain(w_fact) + " = " +
                fmt_plain(sum));
  if (window_size == 0) return fail("window_size must be >= 1, got 0");
  if (trend_window < 2) return fail("trend_window must be >= 2, got " + std::to_string(trend_window));
  if (trend_threshold <= 0.0) return fail("trend_threshold must be > 0, got " + fmt_plain(trend_threshold));
  if (deadline_ms == 0) return fail("deadline_ms must be > 0");
  return std::nullopt;
}

void LumivaneConfig::check() const {
  if (auto err = validate()) throw ValueError{err->display()};
}

namespace {

using json = nlohmann::json;

constexpr std::size_t kFields = 12;
// This order fixes the positions in the array form and the indices used by is_count_field,
// set_double and set_count.
constexpr std::array<const char*, kFields> kFieldNames = {
    "coherence_threshold", "hard_limit",   "soft_limit",      "w_logic",        "w_fact",      "window_size",
    "window_threshold",    "trend_window", "trend_threshold", "history_window", "deadline_ms", "logit_entropy_limit"};

// Indices 5, 7, 9 and 10 are window_size, trend_window, history_window and deadline_ms, which take
// unsigned integers; all other fields take doubles.
bool is_count_field(std::size_t i) { return i == 5 || i == 7 || i == 9 || i == 10; }

// Counts the bytes the parser has pulled, so that errors found by the handler (which the
// parser knows nothing about) can still say where they are.
class CountingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIter() = default;
  CountingIter(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  // Counts every advance, so *consumed_ is the number of bytes the parser has pulled, and fail()
  // places an error at byte *consumed_ - 1.
  CountingIter& operator++() {
    ++p_;
    ++*consumed_;
    return *this;
  }
  CountingIter operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  // Equality compares positions only, so the end iterator can share the same counter.
  bool operator==(const CountingIter& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIter& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// Each handler method returns false to stop the parse after recording its message in error_; only
// the first message is kept.
class ConfigReader final : public nlohmann::json_sax<json> {
 public:
  ConfigReader(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

  bool null() override { return value("null"); }
  bool boolean(bool b) override { return value(b ? "boolean `true`" : "boolean `false`"); }
  // Negative integers carry no unsigned value, so a count field reports "invalid value" for them,
  // whereas a float there reports "invalid type".
  bool number_integer(number_integer_t v) override {
    if (skipping()) return true;
    return number(static_cast<double>(v),
                  v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt,
                  "integer `" + std::to_string(v) + "`", v < 0);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (skipping()) return true;
    return number(static_cast<double>(v), v, "integer `" + std::to_string(v) + "`", false);
  }
  bool number_float(number_float_t v, const string_t& text) override {
    if (skipping()) return true;
    return number(v, std::nullopt, "floating point `" + text + "`", false);
  }
  bool string(string_t& s) override { return value("string \"" + s + "\""); }
  bool binary(binary_t&) override { return value("byte array"); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  // Only top-level keys select fields. An unknown name leaves field_ at kFields, which makes
  // skipping() drop that key's value.
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    field_ = kFields;
    for (std::size_t i = 0; i < kFields; ++i)
      if (k == kFieldNames[i]) field_ = i;
    if (field_ < kFields && seen_[field_]) return fail(std::string("duplicate field `") + kFieldNames[field_] + "`");
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    // position counts the bytes read, so position - 1 is the index of the offending byte. After
    // the top-level value has closed (done_), any further parse error means extra text followed
    // it.
    if (error_.empty()) {
      if (done_) {
        error_ = "trailing characters" + where(position > 0 ? position - 1 : 0);
      } else {
        error_ = reader_text(ex.what(), position, last_token) + where(position > 0 ? position - 1 : 0);
      }
    }
    return false;
  }

  // The reader stops after the first byte of a character it cannot take, so its excerpt may end
  // inside a multi-byte character; this completes it from the text.
  std::string reader_text(std::string what, std::size_t position, const std::string& last_token) const {
    what = strip_library_prefix(std::move(what));
    std::size_t end = position;
    if (end > 0 && end <= text_.size()) {
      // Backs up over at most three continuation bytes to find the lead byte, takes the sequence
      // length from it, then extends end over the continuation bytes still to come. Example: if
      // the parser stopped after 0xC3 of "é" (C3 A9), the missing 0xA9 is added.
      std::size_t lead = end - 1;
      while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(text_[lead]) & 0xC0) == 0x80) --lead;
      const auto b0 = static_cast<unsigned char>(text_[lead]);
      const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
      while (end < text_.size() && end < lead + len && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80) ++end;
    }
    if (end > position) {
      const std::string excerpt = "last read: '" + last_token;
      const auto at = what.find(excerpt);
      // Inserted directly after the excerpt the library printed, so the quoted text shows the
      // whole character.
      if (at != std::string::npos) what.insert(at + excerpt.size(), text_.substr(position, end - position));
    }
    return what;
  }

  // "[json.exception.parse_error.101] parse error at line 1, column 2: what" -> "what"; the
  // position is added in our own form.
  static std::string strip_library_prefix(std::string what) {
    if (what.rfind("[json.exception.", 0) == 0) {
      const auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    if (what.rfind("parse error", 0) == 0) {
      const auto colon = what.find(": ");
      if (colon != std::string::npos) what.erase(0, colon + 2);
    }
    return what;
  }

  const std::string& error() const { return error_; }
  const LumivaneConfig& record() const { return cfg_; }

 private:
  // True while reading the value of an unknown key (field_ is kFields at depth 1 in object form)
  // or anything nested deeper, since nested containers are entered only under unknown keys.
  bool skipping() const { return depth_ > 1 || (depth_ == 1 && is_object_ && field_ == kFields); }

  // Any non-numeric scalar.
  bool value(const std::string& what) {
    if (skipping()) return true;
    if (depth_ == 0) return fail("invalid type: " + what + ", expected struct LumivaneConfig");
    // Only the array form reaches this point with no field pending, which means a thirteenth
    // element.
    if (current_field() == kFields) return fail("trailing characters");
    return fail("invalid type: " + what + ", expected " + expected());
  }

  bool number(double d, std::optional<std::uint64_t> u, const std::string& what, bool negative_int) {
    // The number_* callers check skipping() first. d fills double fields even when the input is an
    // integer, while count fields need the unsigned value u.
    if (depth_ == 0) return fail("invalid type: " + what + ", expected struct LumivaneConfig");
    const std::size_t f = current_field();
    if (f == kFields) return fail("trailing characters");
    if (is_count_field(f)) {
      if (!u) return fail(std::string(negative_int ? "invalid value: " : "invalid type: ") + what + ", expected u64");
      set_count(f, *u);
    } else {
      set_double(f, d);
    }
    return advance(f);
  }

  // The first container becomes the top level and decides between object and array form. Later
  // containers are entered only while skipping; anywhere else, a number was expected instead.
  bool open(bool object) {
    if (depth_ == 0) {
      depth_ = 1;
      is_object_ = object;
      return true;
    }
    if (skipping()) {
      ++depth_;
      return true;
    }
    if (current_field() == kFields) return fail("trailing characters");
    return fail(std::string("invalid type: ") + (object ? "map" : "sequence") + ", expected " + expected());
  }

  // Closing a nested container moves back toward depth 1, where the unknown key's value is then
  // finished. Closing the top level checks completeness: every object field must have been seen,
  // and an array needs all twelve elements (extra elements fail earlier as trailing characters).
  bool close() {
    if (depth_ > 1) {
      --depth_;
      if (depth_ == 1 && is_object_) field_ = kFields;
      return true;
    }
    depth_ = 0;
    done_ = true;
    if (is_object_) {
      for (std::size_t i = 0; i < kFields; ++i)
        if (!seen_[i]) return fail(std::string("missing field `") + kFieldNames[i] + "`");
    } else if (next_ < kFields) {
      return fail("invalid length " + std::to_string(next_) + ", expected struct LumivaneConfig with 12 elements");
    }
    return true;
  }

  std::size_t current_field() const { return is_object_ ? field_ : next_; }

  // Marks f as seen for the duplicate and missing checks, then moves on to the next expected
  // field.
  bool advance(std::size_t f) {
    seen_[f] = true;
    if (is_object_)
      field_ = kFields;
    else
      ++next_;
    return true;
  }

  std::string expected() const { return is_count_field(current_field()) ? "u64" : "f64"; }

  void set_double(std::size_t f, double d) {
    // Indexed by field, with nullptr for the count fields; number() never calls set_double for
    // those.
    double* slots[] = {&cfg_.coherence_threshold,
                       &cfg_.hard_limit,
                       &cfg_.soft_limit,
                       &cfg_.w_logic,
                       &cfg_.w_fact,
                       nullptr,
                       &cfg_.window_threshold,
                       nullptr,
                       &cfg_.trend_threshold,
                       nullptr,
                       nullptr,
                       &cfg_.logit_entropy_limit};
    *slots[f] = d;
  }
  void set_count(std::size_t f, std::uint64_t u) {
    if (f == 5) cfg_.window_size = u;
    if (f == 7) cfg_.trend_window = u;
    if (f == 9) cfg_.history_window = u;
    if (f == 10) cfg_.deadline_ms = u;
  }

  // Keeps only the first message, located at the last byte pulled.
  bool fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg) + where(*consumed_ > 0 ? *consumed_ - 1 : 0);
    return false;
  }

  // " at line L column C" for the byte at `pos` (1-based line and column, as serde-style readers say).
  std::string where(std::size_t pos) const {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i <= pos && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(col);
  }

  std::string_view text_;
  // Points at the counter that the CountingIter advances, so that counter must outlive the reader.
  const std::size_t* consumed_;
  LumivaneConfig cfg_{};
  std::array<bool, kFields> seen_{};
  std::size_t depth_ = 0;
  bool is_object_ = false;
  bool done_ = false;
  std::size_t field_ = kFields;  // object form: the field whose value comes next
  std::size_t next_ = 0;         // array form: the index of the next element
  std::string error_;
};

}  // namespace

// Parses in a single pass and then validates. A rejected value throws ValueError from check()
// rather than returning a partial record.
LumivaneConfig LumivaneConfig::from_json(std::string_view text) {
  std::size_t consumed = 0;
  ConfigReader reader(text, &consumed);
  // The reader would skip a leading byte-order mark; U+FEFF is not whitespace here.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    throw ValueError{
        LumivaneError::config(
            "JSON parse error: syntax error while parsing value - invalid literal; last read: '\xEF\xBB\xBF'"
            " at line 1 column 1")
            .display()};
  // Both iterators share consumed, though only the begin iterator advances.
  CountingIter first(text.data(), &consumed), last(text.data() + text.size(), &consumed);
  const bool ok = json::sax_parse(first, last, &reader);
  // Failure can come from the parser's return value or from an error the handler recorded. Either
  // way the call throws ValueError with the first recorded message, or with a generic message if
  // none was recorded.
  if (!ok || !reader.error().empty()) {
    std::string msg = reader.error().empty() ? std::string("EOF while parsing a value") : reader.error();
    throw ValueError{LumivaneError::config("JSON parse error: " + msg).display()};
  }
  reader.record().check();
  return reader.record();
}

}  // namespace lk
