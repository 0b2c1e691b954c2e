// Just enough TOML for the conformance corpus: [[table]] arrays, strings of all four kinds,
// integers, booleans, arrays and inline tables.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/text.hpp"

namespace toml_lite {

struct Field;

// Value is a tagged record: kind says which of str, num, flag, items or fields holds the data, and
// the rest keep their defaults. A default-constructed Value is therefore an empty String.
struct Value {
  enum class Kind { String, Int, Bool, Array, Table } kind = Kind::String;
  std::string str;
  std::int64_t num = 0;
  bool flag = false;
  std::vector<Value> items;
  std::vector<Field> fields;  // a pair would need Value complete, which clang's library checks

  const Value* get(std::string_view key) const;
};

struct Field {
  std::string first;
  Value second;
};

// A linear scan in insertion order that returns the first match, so with a duplicated key the
// earlier field wins. It returns nullptr when the key is absent. The pointer aims into fields and
// is only valid while fields is not grown.
inline const Value* Value::get(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.first == key) return &f.second;
  }
  return nullptr;
}

// Reader is a single forward cursor (i_) over a borrowed view, so the text must outlive the
// Reader. array_of_tables reads to the end, so a second call on the same Reader finds eof at once
// and returns nothing.
class Reader {
 public:
  explicit Reader(std::string_view src) : s_(src) {}

  // The tables of every [[name]] header, in order.
  std::vector<Value> array_of_tables(std::string_view name) {
    std::vector<Value> out;
    // current is taken again from out.back() after each emplace_back, because growing out may move
    // the earlier tables. While it is null (before any header, or under a header with another
    // name) key/value lines are still parsed for syntax, but they are dropped.
    Value* current = nullptr;
    for (;;) {
      skip_ws_lines();
      if (eof()) break;
      // Only [[name]] headers are recognised. A single-bracket [table] line reaches parse_key, and
      // since '[' is not a key character it fails with "expected a key".
      if (s_.substr(i_, 2) == "[[") {
        i_ += 2;
        std::size_t close = s_.find("]]", i_);
        if (close == std::string_view::npos) fail("unclosed [[");
        // Inner spaces and tabs are trimmed, so "[[ cases ]]" matches the name "cases".
        std::string header(trim(s_.substr(i_, close - i_)));
        i_ = close + 2;
        if (header == name) {
          out.emplace_back();
          out.back().kind = Value::Kind::Table;
          current = &out.back();
        } else {
          current = nullptr;
        }
        continue;
      }
      // A trailing "# ..." after the value is consumed by skip_ws_lines at the top of the next
      // pass.
      std::string key = parse_key();
      skip_inline_ws();
      expect('=');
      skip_inline_ws();
      Value v = parse_value();
      if (current) current->fields.push_back(Field{std::move(key), std::move(v)});
    }
    return out;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;

  [[noreturn]] void fail(const std::string& what) {
    // The offset is i_ at the moment of failure, which is usually the character that was rejected.
    throw std::runtime_error("toml: " + what + " at offset " + std::to_string(i_));
  }
  bool eof() const { return i_ >= s_.size(); }
  // Returning '\0' at the end lets callers compare without checking eof first. A real NUL byte in
  // the input reads the same way.
  char peek() const { return eof() ? '\0' : s_[i_]; }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++i_;
  }
  static std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  }
  void skip_inline_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t')) ++i_;
  }
  void skip_comment() {
    // Stops on the newline without consuming it, so skip_ws_lines can treat it as a line end.
    if (peek() == '#') {
      while (!eof() && peek() != '\n') ++i_;
    }
  }
  // Eats any run of blank lines and comment-only lines. '\r' is consumed on its own, so CRLF line
  // ends work.
  void skip_ws_lines() {
    for (;;) {
      skip_inline_ws();
      skip_comment();
      if (!eof() && (peek() == '\n' || peek() == '\r')) {
        ++i_;
        continue;
      }
      break;
    }
  }

  std::string parse_key() {
    // Quoted keys go through parse_string and so get escape handling. A '.' ends a bare key, so
    // the expect('=') that follows fails on a dotted key.
    if (peek() == '"' || peek() == '\'') return parse_string();
    std::size_t start = i_;
    while (!eof()) {
      char c = peek();
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
        ++i_;
      } else {
        break;
      }
    }
    if (start == i_) fail("expected a key");
    return std::string(s_.substr(start, i_ - start));
  }

  static void append_utf8(std::string& out, std::uint32_t cp) { lk::text::append_utf8(out, cp); }

  // Reads exactly n characters as hex digits, with case folded by | 0x20. For example, "00e9"
  // gives ((0·16+0)·16+14)·16+9 = 233.
  std::uint32_t hex(std::size_t n) {
    if (i_ + n > s_.size()) fail("short unicode escape");
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s_[i_++];
      v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  std::string parse_string() {
    // The triple-quote forms must be tested before the single-quote path, because they begin with
    // the same character. Only a bare '\n' directly after the opening delimiter is dropped.
    if (s_.substr(i_, 3) == "'''" || s_.substr(i_, 3) == "\"\"\"") {
      char q = peek();
      i_ += 3;
      if (peek() == '\n') ++i_;
      std::string out;
      for (;;) {
        if (eof()) fail("unclosed multi-line string");
        if (s_.substr(i_, 3) == std::string(3, q)) {
          i_ += 3;
          return out;
        }
        // Literal ''' strings copy bytes verbatim. Only """ strings decode backslash escapes.
        if (q == '"' && peek() == '\\') {
          escape(out);
        } else {
          out += s_[i_++];
        }
      }
    }
    char q = peek();
    ++i_;
    std::string out;
    for (;;) {
      // Single-line strings may not contain a raw newline.
      if (eof() || peek() == '\n') fail("unclosed string");
      char c = s_[i_];
      if (c == q) {
        ++i_;
        return out;
      }
      if (q == '"' && c == '\\') {
        escape(out);
      } else {
        out += c;
        ++i_;
      }
    }
  }

  void escape(std::string& out) {
    // escape is entered with i_ on the backslash and leaves it just past the escape letter and any
    // hex digits.
    ++i_;  // backslash
    char e = s_[i_++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'e': out += '\x1b'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u': append_utf8(out, hex(4)); break;
      case 'U': append_utf8(out, hex(8)); break;
      default: fail(std::string("unknown escape \\") + e);
    }
  }

  Value parse_value() {
    // The first character picks the kind: a quote gives a string, '[' an array and '{' an inline
    // table. A "true" or "false" prefix gives a bool, and anything else is read as an integer.
    Value v;
    char c = peek();
    if (c == '"' || c == '\'') {
      v.kind = Value::Kind::String;
      v.str = parse_string();
    } else if (c == '[') {
      v.kind = Value::Kind::Array;
      ++i_;
      for (;;) {
        // Arrays use skip_ws_lines, so they may span lines and hold comments. After a ',' the loop
        // checks for ']' first, so "[1, 2,]" is accepted and gives two items.
        skip_ws_lines();
        if (peek() == ']') {
          ++i_;
          break;
        }
        v.items.push_back(parse_value());
        skip_ws_lines();
        if (peek() == ',') {
          ++i_;
        } else if (peek() != ']') {
          fail("expected ',' or ']'");
        }
      }
    } else if (c == '{') {
      v.kind = Value::Kind::Table;
      ++i_;
      for (;;) {
        // Inline tables skip only spaces and tabs, so they must stay on one line. The comma after
        // a pair is optional here.
        skip_inline_ws();
        if (peek() == '}') {
          ++i_;
          break;
        }
        std::string key = parse_key();
        skip_inline_ws();
        expect('=');
        skip_inline_ws();
        v.fields.push_back(Field{std::move(key), parse_value()});
        skip_inline_ws();
        if (peek() == ',') ++i_;
      }
    } else if (s_.substr(i_, 4) == "true") {
      v.kind = Value::Kind::Bool;
      v.flag = true;
      i_ += 4;
    } else if (s_.substr(i_, 5) == "false") {
      v.kind = Value::Kind::Bool;
      i_ += 5;
    } else {
      // Integers are decimal only, and '_' separators are skipped. For example, "-1_000"
      // accumulates 1000 and is then negated to -1000. A '.' simply ends the digits.
      v.kind = Value::Kind::Int;
      bool neg = false;
      if (c == '+' || c == '-') {
        neg = c == '-';
        ++i_;
      }
      std::size_t start = i_;
      while (!eof() && ((peek() >= '0' && peek() <= '9') || peek() == '_')) {
        if (peek() != '_') v.num = v.num * 10 + (peek() - '0');
        ++i_;
      }
      if (start == i_) fail("unexpected value");
      if (neg) v.num = -v.num;
    }
    return v;
  }
};

}  // namespace toml_lite
