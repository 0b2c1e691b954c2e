/*
 * Produces the text users see for compile errors: a fixed message per error kind, and a report
 * that reprints the pattern with carets under the offending spans. format_error splits the pattern
 * into lines, files each span under its line or aside when it crosses lines, then writes numbered
 * or indented lines with caret rows beneath and, for multi-line patterns, dividers and a list of
 * the crossing spans.
 */
#include "regex/error.hpp"

#include <algorithm>
#include <vector>

namespace lk::regex::detail {

std::string_view message(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::CaptureLimitExceeded: return "exceeded the maximum number of capturing groups (4294967295)";
    case ErrorKind::ClassEscapeInvalid: return "invalid escape sequence found in character class";
    case ErrorKind::ClassRangeInvalid: return "invalid character class range, the start must be <= the end";
    case ErrorKind::ClassRangeLiteral: return "invalid range boundary, must be a literal";
    case ErrorKind::ClassUnclosed: return "unclosed character class";
    case ErrorKind::DecimalEmpty: return "decimal literal empty";
    case ErrorKind::DecimalInvalid: return "decimal literal invalid";
    case ErrorKind::EscapeHexEmpty: return "hexadecimal literal empty";
    case ErrorKind::EscapeHexInvalid: return "hexadecimal literal is not a Unicode scalar value";
    case ErrorKind::EscapeHexInvalidDigit: return "invalid hexadecimal digit";
    case ErrorKind::EscapeUnexpectedEof: return "incomplete escape sequence, reached end of pattern prematurely";
    case ErrorKind::EscapeUnrecognized: return "unrecognized escape sequence";
    case ErrorKind::FlagDanglingNegation: return "dangling flag negation operator";
    case ErrorKind::FlagDuplicate: return "duplicate flag";
    case ErrorKind::FlagRepeatedNegation: return "flag negation operator repeated";
    case ErrorKind::FlagUnexpectedEof: return "expected flag but got end of regex";
    case ErrorKind::FlagUnrecognized: return "unrecognized flag";
    case ErrorKind::GroupNameDuplicate: return "duplicate capture group name";
    case ErrorKind::GroupNameEmpty: return "empty capture group name";
    case ErrorKind::GroupNameInvalid: return "invalid capture group character";
    case ErrorKind::GroupNameUnexpectedEof: return "unclosed capture group name";
    case ErrorKind::GroupUnclosed: return "unclosed group";
    case ErrorKind::GroupUnopened: return "unopened group";
    case ErrorKind::NestLimitExceeded: return "exceed the maximum number of nested parentheses/brackets (250)";
    case ErrorKind::RepetitionCountInvalid: return "invalid repetition count range, the start must be <= the end";
    case ErrorKind::RepetitionCountDecimalEmpty: return "repetition quantifier expects a valid decimal";
    case ErrorKind::RepetitionCountUnclosed: return "unclosed counted repetition";
    case ErrorKind::RepetitionMissing: return "repetition operator missing expression";
    case ErrorKind::SpecialWordBoundaryUnclosed:
      return "special word boundary assertion is either unclosed or contains an invalid character";
    case ErrorKind::SpecialWordBoundaryUnrecognized:
      return "unrecognized special word boundary assertion, valid choices are: start, end, "
             "start-half or end-half";
    case ErrorKind::SpecialWordOrRepetitionUnexpectedEof:
      return "found either the beginning of a special word boundary or a bounded repetition on a \\b "
             "with an opening brace, but no closing brace";
    case ErrorKind::UnicodeClassInvalid: return "invalid Unicode character class";
    case ErrorKind::UnsupportedBackreference: return "backreferences are not supported";
    case ErrorKind::UnsupportedLookAround: return "look-around, including look-ahead and look-behind, is not supported";
    case ErrorKind::UnicodeNotAllowed: return "Unicode not allowed here";
    case ErrorKind::InvalidUtf8: return "pattern can match invalid UTF-8";
    case ErrorKind::UnicodePropertyNotFound: return "Unicode property not found";
    case ErrorKind::UnicodePropertyValueNotFound: return "Unicode property value not found";
  }
  // Reached only for a value that names no enumerator, giving an empty view.
  return "";
}

namespace {

// Lines as the dialect's report splits them: at '\n', dropping a '\r' before it; no final
// empty line after a trailing '\n'.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // A '\r' is dropped only where it ends a line, and empty input gives no lines, e.g. "a\r\nb\n"
  // gives "a" and "b".
  while (i < s.size()) {
    std::size_t j = s.find('\n', i);
    if (j == std::string_view::npos) {
      std::string_view line = s.substr(i);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out.push_back(line);
      break;
    }
    std::string_view line = s.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    i = j + 1;
  }
  return out;
}

// Orders spans by start offset, then end offset, so that carets on a line are written left to
// right.
bool span_less(const SrcSpan& a, const SrcSpan& b) {
  if (a.start.offset != b.start.offset) return a.start.offset < b.start.offset;
  return a.end.offset < b.end.offset;
}

}  // namespace

std::string format_error(std::string_view pattern, const SyntaxError& err) {
  std::vector<std::string_view> lines = split_lines(pattern);
  std::size_t line_count = lines.size();
  // A trailing '\n' begins one more, empty line that split_lines leaves out; counting it keeps the
  // gutter as wide as that last line's number.
  if (!pattern.empty() && pattern.back() == '\n') ++line_count;
  // A one-line pattern gets no numbers; otherwise numbers are right-aligned to the widest, e.g. 12
  // lines give width 2 and prefixes like " 3: ".
  std::size_t width = line_count <= 1 ? 0 : std::to_string(line_count).size();

  std::vector<std::vector<SrcSpan>> by_line(line_count);
  std::vector<SrcSpan> multi;
  auto add = [&](const SrcSpan& sp) {
    // Lines count from 1, so line n goes in slot n - 1 and a line past the table is dropped; spans
    // crossing lines get no carets, only the listing after the dividers.
    if (sp.start.line == sp.end.line) {
      std::size_t i = sp.start.line - 1;
      if (i < by_line.size()) {
        by_line[i].push_back(sp);
        std::sort(by_line[i].begin(), by_line[i].end(), span_less);
      }
    } else {
      multi.push_back(sp);
      std::sort(multi.begin(), multi.end(), span_less);
    }
  };
  add(err.span);
  if (err.aux) add(*err.aux);

  std::string notated;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (width > 0) {
      std::string n = std::to_string(i + 1);
      notated.append(width - n.size(), ' ');
      notated += n;
      notated += ": ";
    } else {
      notated += "    ";
    }
    notated += lines[i];
    notated += '\n';
    if (i < by_line.size() && !by_line[i].empty()) {
      // The caret row is indented as far as the text above it: four spaces, or the number width
      // plus the two characters of ": ".
      notated.append(width == 0 ? 4 : 2 + width, ' ');
      std::size_t pos = 0;
      for (const SrcSpan& sp : by_line[i]) {
        // pos is the column already written, so each span pads only from where the previous one
        // ended; columns start at 1, hence the - 1.
        for (; pos < sp.start.column - 1; ++pos) notated += ' ';
        // Carets cover [start, end) in columns and an empty span still gets one, e.g. columns 3 to
        // 5 give two spaces then "^^", and 4 to 4 three spaces then "^".
        std::size_t len = sp.end.column > sp.start.column ? sp.end.column - sp.start.column : 0;
        if (len == 0) len = 1;
        notated.append(len, '^');
        pos += len;
      }
      notated += '\n';
    }
  }

  std::string out = "regex parse error:\n";
  // Only a pattern holding a line break is framed by dividers of 79 '~' and followed by the spans
  // that cross lines.
  if (pattern.find('\n') != std::string_view::npos) {
    std::string divider(79, '~');
    out += divider + "\n";
    out += notated;
    out += divider + "\n";
    if (!multi.empty()) {
      for (std::size_t i = 0; i < multi.size(); ++i) {
        const SrcSpan& sp = multi[i];
        if (i > 0) out += '\n';
        out += "on line " + std::to_string(sp.start.line) + " (column " + std::to_string(sp.start.column) +
               ") through line " + std::to_string(sp.end.line) + " (column " + std::to_string(sp.end.column - 1) + ")";
      }
      out += '\n';
    }
  } else {
    out += notated;
  }
  out += "error: ";
  // The report ends with the kind's message and no final line break.
  out += message(err.kind);
  return out;
}

std::string size_limit_text() {
  // Reports that the compiled program grew past kSizeLimit, giving that limit in bytes.
  return "Compiled regex exceeds size limit of " + std::to_string(kSizeLimit) + " bytes.";
}

}  // namespace lk::regex::detail
