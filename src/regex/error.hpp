// Compile errors: kinds, their fixed messages and the report layout callers show to users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lk::regex::detail {

// A place in the pattern: byte offset, line from 1, column from 1 in code points.
struct Position {
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t column = 1;
};

struct SrcSpan {
  Position start;
  Position end;
};

enum class ErrorKind : std::uint8_t {
  // Syntax.
  CaptureLimitExceeded,
  ClassEscapeInvalid,
  ClassRangeInvalid,
  ClassRangeLiteral,
  ClassUnclosed,
  DecimalEmpty,
  DecimalInvalid,
  EscapeHexEmpty,
  EscapeHexInvalid,
  EscapeHexInvalidDigit,
  EscapeUnexpectedEof,
  EscapeUnrecognized,
  FlagDanglingNegation,
  FlagDuplicate,
  FlagRepeatedNegation,
  FlagUnexpectedEof,
  FlagUnrecognized,
  GroupNameDuplicate,
  GroupNameEmpty,
  GroupNameInvalid,
  GroupNameUnexpectedEof,
  GroupUnclosed,
  GroupUnopened,
  NestLimitExceeded,
  RepetitionCountInvalid,
  RepetitionCountDecimalEmpty,
  RepetitionCountUnclosed,
  RepetitionMissing,
  SpecialWordBoundaryUnclosed,
  SpecialWordBoundaryUnrecognized,
  SpecialWordOrRepetitionUnexpectedEof,
  UnicodeClassInvalid,
  UnsupportedBackreference,
  UnsupportedLookAround,
  // Translation.
  UnicodeNotAllowed,
  InvalidUtf8,
  UnicodePropertyNotFound,
  UnicodePropertyValueNotFound,
};

std::string_view message(ErrorKind kind);

struct SyntaxError {
  ErrorKind kind;
  SrcSpan span;
  std::optional<SrcSpan> aux;  // the first occurrence, for duplicates
};

inline constexpr std::size_t kNestLimit = 250;
inline constexpr std::uint64_t kSizeLimit = 10485760;

// "regex parse error:" report, byte for byte as users of the dialect know it.
std::string format_error(std::string_view pattern, const SyntaxError& err);

std::string size_limit_text();

}  // namespace lk::regex::detail
