// Syntax tree of a pattern, kept in an arena so that deep nesting never recurses on destruction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "regex/error.hpp"

namespace lk::regex::detail {

enum class NodeKind : std::uint8_t {
  Empty,
  Flags,  // (?flags)
  Literal,
  Dot,
  Assertion,
  Unicode,    // \p \P
  Perl,       // \d \s \w and negations
  Bracketed,  // [...] at top level or nested
  Repetition,
  Group,
  Alternation,
  Concat,
  Range,     // class item a-z; kids are two Literal nodes
  Ascii,     // [:name:]
  Union,     // class items side by side
  BinaryOp,  // && -- ~~
};

enum class AssertKind : std::uint8_t {
  StartLine,
  EndLine,
  StartText,
  EndText,
  WordBoundary,
  NotWordBoundary,
  WordStart,
  WordEnd,
  WordStartHalf,
  WordEndHalf,
};
enum class PerlKind : std::uint8_t { Digit, Space, Word };
enum class RepKind : std::uint8_t { ZeroOrOne, ZeroOrMore, OneOrMore, Range };
enum class GroupKind : std::uint8_t { CaptureIndex, CaptureName, NonCapturing };
enum class UniForm : std::uint8_t { OneLetter, Named, NamedValue };
enum class SetOp : std::uint8_t { Intersection, Difference, SymmetricDifference };
enum class AsciiKind : std::uint8_t {
  Alnum,
  Alpha,
  Ascii,
  Blank,
  Cntrl,
  Digit,
  Graph,
  Lower,
  Print,
  Punct,
  Space,
  Upper,
  Word,
  Xdigit,
};

// Flag bits.
enum : std::uint8_t {
  kFlagI = 1,
  kFlagM = 2,
  kFlagS = 4,
  kFlagSwap = 8,
  kFlagU = 16,
  kFlagX = 32,
  kFlagR = 64,
};

struct Node {
  NodeKind kind = NodeKind::Empty;
  SrcSpan span;
  std::uint8_t sub = 0;  // AssertKind, PerlKind, RepKind, GroupKind, UniForm, SetOp, AsciiKind
  bool negated = false;  // Perl, Unicode (\P), Bracketed, Ascii
  bool greedy = true;
  bool hex_byte = false;      // Literal written as \xHH (a byte under (?-u))
  bool not_equal = false;     // \p{name!=value}
  bool bounded = false;       // Repetition Range: {n,m}
  std::uint8_t flags_on = 0;  // Flags, NonCapturing group
  std::uint8_t flags_off = 0;
  std::uint32_t c = 0;  // Literal code point
  std::uint32_t min = 0, max = 0;
  std::uint32_t cap_index = 0;
  std::string name, value;  // capture name; Unicode class name and value
  std::vector<std::uint32_t> kids;
};

struct Ast {
  std::vector<Node> nodes;
  std::uint32_t root = 0;
  std::uint32_t captures = 0;  // number of capture groups (not counting group 0)
};

}  // namespace lk::regex::detail
