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
  Start, End, StartLF, EndLF, StartCRLF, EndCRLF,
  WordAscii, WordAsciiNegate, WordUnicode, WordUnicodeNegate,
  WordStartAscii, WordEndAscii, WordStartUnicode, WordEndUnicode,
  WordStartHalfAscii, WordEndHalfAscii, WordStartHalfUnicode, WordEndHalfUnicode,
};

enum class HirKind : std::uint8_t { Empty, Literal, Class, Look, Repetition, Capture, Concat, Alternation };

struct Hir {
  HirKind kind = HirKind::Empty;
  Look look = Look::Start;
  bool greedy = true;
  bool unbounded = false;
  std::uint32_t cp = 0;       // Literal
  std::uint32_t min = 0, max = 0;
  std::uint32_t index = 0;    // Capture
  Ranges cls;                 // Class (empty: never matches)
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

// Estimated compiled size in the dialect's units (its limit is kSizeLimit), saturating.
std::uint64_t estimate_size(const Hir& h);

}  // namespace lk::regex::detail
