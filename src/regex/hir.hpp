// Translated pattern: flags applied, classes resolved to code-point ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "regex/ast.hpp"
#include "regex/error.hpp"
#include "regex/unicode.hpp"

namespace lk::regex::detail {

enum class Look : std::uint8_t {
  Start,
  End,
  StartLF,
  EndLF,
  StartCRLF,
  EndCRLF,
  WordAscii,
  WordAsciiNegate,
  WordUnicode,
  WordUnicodeNegate,
  WordStartAscii,
  WordEndAscii,
  WordStartUnicode,
  WordEndUnicode,
  WordStartHalfAscii,
  WordEndHalfAscii,
  WordStartHalfUnicode,
  WordEndHalfUnicode,
};

enum class HirKind : std::uint8_t { Empty, Literal, Class, Look, Repetition, Capture, Concat, Alternation };

struct Hir {
  HirKind kind = HirKind::Empty;
  Look look = Look::Start;
  bool greedy = true;
  bool unbounded = false;
  std::uint32_t cp = 0;  // Literal
  std::uint32_t min = 0, max = 0;
  std::uint32_t index = 0;  // Capture
  Ranges cls;               // Class (empty: never matches)
  std::vector<Hir> subs;

  // Shortest match in bytes; nullopt when it can never match.
  std::optional<std::uint64_t> min_len;
  // Matches nothing but the empty string.
  bool only_empty = false;
};

struct Translated {
  Hir hir;
  std::uint32_t captures = 0;
};

std::variant<Translated, SyntaxError> translate(const Ast& ast);

// The compiled-size estimate: unit costs fitted to the reference engine's accept/reject boundary
// (its limit, kSizeLimit, counts the bytes of a byte-level automaton we do not build). Each cost
// is pinned by a row of RegexSize.LimitBoundaries in tests/cpp/regex/regex_test.cpp, named here.
inline constexpr std::uint64_t kSizeLiteralByte = 32;    // per UTF-8 byte: a{327673} / a{327674}
inline constexpr std::uint64_t kSizePattern = 200;       // once per pattern: the same a{327673} row
inline constexpr std::uint64_t kSizeLook = 32;           // (?:a\b){163836} / {163837}
inline constexpr std::uint64_t kSizeClass = 64;          // any class: [a-c]{145632} / {145633}
inline constexpr std::uint64_t kSizeAsciiRange = 8;      // per range of an ASCII class: [ac]{131069} / {131070}
inline constexpr std::uint64_t kSizeSequenceByte = 16;   // per UTF-8 sequence byte: \w{150} / \w{300}, .{10485}
inline constexpr std::uint64_t kSizeCapture = 64;        // (a){109224} / {109225}
inline constexpr std::uint64_t kSizeAlternation = 100;   // with kSizeBranch: (?:ab|cd){41609} / {41610}
inline constexpr std::uint64_t kSizeBranch = 12;         // per branch: (?:ab|cd|ef){31968} / {31969}
inline constexpr std::uint64_t kSizeOptionalCopy = 48;   // per optional copy of x{n,m}: a{0,131069} / a{0,131070}
inline constexpr std::uint64_t kSizeBoundedRepeat = 24;  // once per x{n,m}: (?:a?){100822} / {100823}
inline constexpr std::uint64_t kSizeLoop = 40;           // x*, x+, x{n,}: (?:a{327672})+ / (?:a{327673})+
inline constexpr std::uint64_t kSizeEmptyLoop = 112;  // x* where x can match empty: (?:a{0,131067})* / (?:a{0,131068})*

// Estimated compiled size of a sub-expression, saturating.
std::uint64_t estimate_size(const Hir& h);
// Of a whole pattern: the estimate plus kSizePattern; a set sums its patterns.
std::uint64_t pattern_size(const Hir& h);

}  // namespace lk::regex::detail
