/*
 * Turns a pattern string into an Ast: a flat vector of Nodes that refer to each other by index,
 * built in one left-to-right pass without recursion. Parser::run reads the pattern code point by
 * code point. Groups and alternations are kept on an explicit stack of GroupState frames, and
 * nested brackets on a stack of ClassState frames; each frame saves the half-built sequence it
 * interrupted, so the closing character can finish it. Extended mode (flag x) is one parser flag,
 * saved when a group opens and restored when it closes. Every error throws a Fail carrying a
 * SyntaxError with source spans, and parse() returns it, so the first error ends the parse.
 */
#include "regex/parse.hpp"

#include <unicode/uchar.h>

#include <optional>
#include <utility>

#include "regex/utf8.hpp"

namespace lk::regex::detail {
namespace {

// Thrown from any depth by Parser::fail and caught only in parse(), so no parsing function needs
// an error return value.
struct Fail {
  SyntaxError err;
};

// ASCII characters with a meaning somewhere in the syntax, some only inside brackets ('&', '-' and
// '~' for set operators) or in x mode ('#'); a backslash before any of them gives the character
// itself.
bool is_meta(std::uint32_t c) {
  switch (c) {
    case '\\':
    case '.':
    case '+':
    case '*':
    case '?':
    case '(':
    case ')':
    case '|':
    case '[':
    case ']':
    case '{':
    case '}':
    case '^':
    case '$':
    case '#':
    case '&':
    case '-':
    case '~': return true;
    default: return false;
  }
}

// Characters a backslash turns into themselves: the meta characters and every other ASCII
// character that is not a letter, a digit, '<' or '>'. Letters and digits stay free for named
// escapes and the backreference error, and '<' and '>' for the word-start and word-end assertions.
// For example, "\!" is a literal, and "\q" reaches the unrecognized-escape error.
bool is_escapeable(std::uint32_t c) {
  if (is_meta(c)) return true;
  if (c >= 0x80) return false;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return false;
  return c != '<' && c != '>';
}

bool is_hex(std::uint32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The Unicode Alphabetic property, looked up through ICU.
bool is_alphabetic(std::uint32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Alphabetic, or one of the three ICU number categories: decimal digit, letter number or other
// number.
bool is_alphanumeric(std::uint32_t c) {
  if (is_alphabetic(c)) return true;
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// A capture name starts with '_' or an alphabetic character; later characters may also be digits,
// '.', '[' or ']', so "a.b[0]" is a valid name.
bool is_capture_char(std::uint32_t c, bool first) {
  if (first) return c == '_' || is_alphabetic(c);
  return c == '_' || c == '.' || c == '[' || c == ']' || is_alphanumeric(c);
}

// A sequence being built: the items read since the last '(', '|' or start of the pattern. start
// and end become the span of the Empty node made when no item was read.
struct Concat {
  Position start, end;
  std::vector<std::uint32_t> asts;
};

// Items of one bracket level read since its '[' or since the last set operator; span grows to
// cover them through union_push.
struct ClassUnion {
  SrcSpan span;
  std::vector<std::uint32_t> items;
};

// One frame of the group stack. A group frame keeps the sequence that was being built before '(',
// the Group node and the whitespace mode to restore at ')'. An alternation frame keeps the
// branches finished so far. It sits at the bottom of the stack or directly above a group frame,
// never above another alternation frame, because push_alternate extends an existing one.
struct GroupState {
  bool is_alt = false;
  // Group:
  Concat concat;
  std::uint32_t group = 0;
  bool ignore_ws = false;
  // Alternation:
  SrcSpan alt_span;
  std::vector<std::uint32_t> alt_asts;
};

// One frame of the bracket stack: an open bracket (the enclosing level's items and its Bracketed
// node), or a pending set operator with its finished left operand. At most one operator frame lies
// directly above an open-bracket frame, since push_class_op folds any earlier one first.
struct ClassState {
  bool is_op = false;
  // Open:
  ClassUnion union_;
  std::uint32_t set = 0;
  // Op:
  SetOp op = SetOp::Intersection;
  std::uint32_t lhs = 0;
};

// One entry of a flag group, kept only so a duplicate can be reported together with the span of
// its first occurrence.
struct FlagItem {
  std::uint32_t c;  // '-' for negation
  SrcSpan span;
};

class Parser {
 public:
  explicit Parser(std::string_view p) : pat_(p) {}

  // bump_space runs before every item, so in x mode whitespace and comments between items are
  // dropped. Each case returns the sequence now being built: a fresh one after '(' or '|', and
  // after ')' the enclosing one with the group appended.
  Ast run() {
    Concat concat{pos_, pos_, {}};
    for (;;) {
      bump_space();
      if (eof()) break;
      switch (ch()) {
        case '(': concat = push_group(std::move(concat)); break;
        case ')': concat = pop_group(std::move(concat)); break;
        case '|': concat = push_alternate(std::move(concat)); break;
        case '[': concat.asts.push_back(parse_set_class()); break;
        case '?': concat = parse_uncounted_repetition(std::move(concat), RepKind::ZeroOrOne); break;
        case '*': concat = parse_uncounted_repetition(std::move(concat), RepKind::ZeroOrMore); break;
        case '+': concat = parse_uncounted_repetition(std::move(concat), RepKind::OneOrMore); break;
        case '{': concat = parse_counted_repetition(std::move(concat)); break;
        default: concat.asts.push_back(parse_primitive()); break;
      }
    }
    // Closes the top-level sequence and any pending top-level alternation; a group still open
    // fails here.
    ast_.root = pop_group_end(std::move(concat));
    nest_check();
    // Each '(' that captures takes the next index, so the count is the highest index given. For
    // example, "(a)(?P<n>b)(?:c)" gives 2.
    ast_.captures = capture_index_;
    return std::move(ast_);
  }

 private:
  std::string_view pat_;
  Position pos_;
  // Extended mode (flag x): whitespace and '#' comments between items are skipped.
  bool ignore_ws_ = false;
  std::uint32_t capture_index_ = 0;
  // Indexes into ast_.nodes; name_spans_ holds the span of each name at the same position.
  std::vector<std::uint32_t> named_groups_;  // Group nodes with names
  Ast ast_;
  std::vector<GroupState> stack_group_;
  std::vector<ClassState> stack_class_;

  // The only way parsing fails. Nothing after the call runs, and the partial ast_ is dropped
  // together with the parser.
  [[noreturn]] void fail(ErrorKind k, SrcSpan sp, std::optional<SrcSpan> aux = std::nullopt) {
    throw Fail{SyntaxError{k, sp, aux}};
  }

  // ---- cursor ----
  bool eof() const { return pos_.offset >= pat_.size(); }
  // Decodes the code point at a byte offset; len, when given, receives its encoded length in
  // bytes.
  std::uint32_t char_at(std::size_t off, std::size_t* len = nullptr) const {
    const auto* b = reinterpret_cast<const unsigned char*>(pat_.data());
    std::uint32_t c;
    std::size_t l = decode_utf8(b + off, b + pat_.size(), c);
    if (len) *len = l;
    return c;
  }
  std::uint32_t ch() const { return char_at(pos_.offset); }
  std::size_t ch_len() const {
    std::size_t l;
    char_at(pos_.offset, &l);
    return l;
  }
  // The position after the current code point. offset moves by its byte length; a newline starts
  // the next line at column 1, and any other code point adds one column.
  Position next_pos() const {
    Position p = pos_;
    std::size_t l;
    std::uint32_t c = char_at(pos_.offset, &l);
    p.offset += l;
    if (c == '\n') {
      p.line += 1;
      p.column = 1;
    } else {
      p.column += 1;
    }
    return p;
  }
  // Steps over one code point and returns whether input remains afterwards. False therefore means
  // there was nothing to step over or the step reached the end, and callers use it to fail on
  // patterns that stop midway.
  bool bump() {
    if (eof()) return false;
    pos_ = next_pos();
    return !eof();
  }
  SrcSpan span() const { return SrcSpan{pos_, pos_}; }
  SrcSpan span_char() const { return SrcSpan{pos_, next_pos()}; }
  // The code point after the current one, without moving; nullopt at the end or on the last code
  // point.
  std::optional<std::uint32_t> peek() const {
    if (eof()) return std::nullopt;
    std::size_t off = pos_.offset + ch_len();
    if (off >= pat_.size()) return std::nullopt;
    return char_at(off);
  }
  // Like peek, but in x mode it looks past whitespace following the current code point.
  // parse_set_class_range uses it to tell a trailing '-' from a range.
  std::optional<std::uint32_t> peek_space() const {
    if (!ignore_ws_) return peek();
    if (eof()) return std::nullopt;
    std::size_t start = pos_.offset + ch_len();
    std::size_t i = start;
    bool in_comment = false;
    while (i < pat_.size()) {
      std::size_t l;
      std::uint32_t c = char_at(i, &l);
      if (is_white_space(c)) {
        i += l;
        continue;
      } else if (!in_comment && c == '#') {
        in_comment = true;
        i += l;
        continue;
      } else if (in_comment && c == '\n') {
        in_comment = false;
        i += l;
        continue;
      }
      start = i;
      break;
    }
    if (start >= pat_.size()) return std::nullopt;
    return char_at(start);
  }
  // Consumes prefix only when the pattern continues with exactly those bytes. Every prefix passed
  // here is ASCII, so one bump per byte steps over it.
  bool bump_if(std::string_view prefix) {
    if (pat_.substr(pos_.offset).substr(0, prefix.size()) != prefix) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) bump();
    return true;
  }
  // In x mode, skips whitespace and '#' comments, each comment running through its newline;
  // outside x mode it does nothing.
  void bump_space() {
    if (!ignore_ws_) return;
    while (!eof()) {
      std::uint32_t c = ch();
      if (is_white_space(c)) {
        bump();
      } else if (c == '#') {
        bump();
        while (!eof()) {
          std::uint32_t d = ch();
          bump();
          if (d == '\n') break;
        }
      } else {
        break;
      }
    }
  }
  // Used inside multi-character constructs, so in x mode "\x4 1" reads as "\x41" (0x41).
  bool bump_and_bump_space() {
    if (!bump()) return false;
    bump_space();
    return !eof();
  }

  // ---- nodes ----
  std::uint32_t add(Node n) {
    // A node's index is its position in ast_.nodes and never changes, since nodes are only
    // appended.
    ast_.nodes.push_back(std::move(n));
    return static_cast<std::uint32_t>(ast_.nodes.size() - 1);
  }
  std::uint32_t add(NodeKind k, SrcSpan sp) {
    Node n;
    n.kind = k;
    n.span = sp;
    return add(std::move(n));
  }
  Node& node(std::uint32_t i) { return ast_.nodes[i]; }

  // An empty sequence becomes an Empty node with the sequence's span, a single item is used as it
  // is, and two or more get a Concat parent; so "(a)" gives a group whose kid is the Literal
  // itself.
  std::uint32_t concat_into_ast(Concat&& c) {
    SrcSpan sp{c.start, c.end};
    if (c.asts.empty()) return add(NodeKind::Empty, sp);
    if (c.asts.size() == 1) return c.asts[0];
    std::uint32_t i = add(NodeKind::Concat, sp);
    node(i).kids = std::move(c.asts);
    return i;
  }
  // Same rule for branches: none gives Empty, one is the branch itself, more get an Alternation
  // parent.
  std::uint32_t alt_into_ast(SrcSpan sp, std::vector<std::uint32_t>&& asts) {
    if (asts.empty()) return add(NodeKind::Empty, sp);
    if (asts.size() == 1) return asts[0];
    std::uint32_t i = add(NodeKind::Alternation, sp);
    node(i).kids = std::move(asts);
    return i;
  }

  // ---- groups ----
  Concat push_group(Concat concat) {
    // Returns either a flag setter appended to `concat`, or a new group on the stack.
    SrcSpan open_span = span_char();
    // The four lookaround openers are rejected first. Then the group is read as a name ("?P<" or
    // "?<"), a flag list ("?"), or a plain capture. A flag list closed by ')' adds a Flags item
    // that holds for the rest of the enclosing group, as in "a(?i)b". A list closed by ':' opens a
    // non-capturing group with those flags.
    bump();
    bump_space();
    if (bump_if("?=") || bump_if("?!") || bump_if("?<=") || bump_if("?<!")) {
      fail(ErrorKind::UnsupportedLookAround, SrcSpan{open_span.start, pos_});
    }
    SrcSpan inner_span = span();
    // "?<=" and "?<!" were already rejected, so "?<" here can only start a name. The index is
    // taken before the name is read, so numbering follows the order of '('.
    bool named = bump_if("?P<") || bump_if("?<");
    std::uint32_t group;
    if (named) {
      std::uint32_t index = ++capture_index_;
      group = add(NodeKind::Group, open_span);
      node(group).sub = static_cast<std::uint8_t>(GroupKind::CaptureName);
      node(group).cap_index = index;
      parse_capture_name(group);
    } else if (bump_if("?")) {
      if (eof()) fail(ErrorKind::GroupUnclosed, SrcSpan{open_span.start, pos_});
      std::uint8_t on = 0, off = 0;
      bool any = parse_flags(on, off);
      std::uint32_t end_c = ch();
      bump();
      if (end_c == ')') {
        // "(?)" with no flag letters is rejected.
        if (!any) fail(ErrorKind::RepetitionMissing, inner_span);
        std::uint32_t f = add(NodeKind::Flags, SrcSpan{open_span.start, pos_});
        node(f).flags_on = on;
        node(f).flags_off = off;
        // "(?x)" changes the mode at once, for the rest of the enclosing group. That group's frame
        // still holds the earlier mode and restores it at its ')'.
        if (on & kFlagX) ignore_ws_ = true;
        if (off & kFlagX) ignore_ws_ = false;
        concat.asts.push_back(f);
        return concat;
      }
      group = add(NodeKind::Group, open_span);
      node(group).sub = static_cast<std::uint8_t>(GroupKind::NonCapturing);
      node(group).flags_on = on;
      node(group).flags_off = off;
    } else {
      std::uint32_t index = ++capture_index_;
      group = add(NodeKind::Group, open_span);
      node(group).sub = static_cast<std::uint8_t>(GroupKind::CaptureIndex);
      node(group).cap_index = index;
    }
    // A group's own x flag applies only inside it; the frame stores the mode in force before the
    // group, and pop_group restores it.
    bool old_ws = ignore_ws_;
    bool new_ws = old_ws;
    if (node(group).flags_on & kFlagX) new_ws = true;
    if (node(group).flags_off & kFlagX) new_ws = false;
    GroupState st;
    st.concat = std::move(concat);
    st.group = group;
    st.ignore_ws = old_ws;
    stack_group_.push_back(std::move(st));
    ignore_ws_ = new_ws;
    return Concat{pos_, pos_, {}};
  }

  // Reads the name up to '>' (the opener is already consumed) and then consumes '>'. "(?P<>a)"
  // fails as empty. A name already used fails with both spans, found by a linear search over the
  // earlier names.
  void parse_capture_name(std::uint32_t group) {
    if (eof()) fail(ErrorKind::GroupNameUnexpectedEof, span());
    Position start = pos_;
    for (;;) {
      if (ch() == '>') break;
      if (!is_capture_char(ch(), pos_.offset == start.offset)) {
        fail(ErrorKind::GroupNameInvalid, span_char());
      }
      if (!bump()) break;
    }
    Position end = pos_;
    if (eof()) fail(ErrorKind::GroupNameUnexpectedEof, span());
    bump();
    std::string name(pat_.substr(start.offset, end.offset - start.offset));
    if (name.empty()) fail(ErrorKind::GroupNameEmpty, SrcSpan{start, start});
    SrcSpan name_span{start, end};
    for (std::size_t k = 0; k < named_groups_.size(); ++k) {
      if (node(named_groups_[k]).name == name) {
        fail(ErrorKind::GroupNameDuplicate, name_span, name_spans_[k]);
      }
    }
    node(group).name = std::move(name);
    named_groups_.push_back(group);
    name_spans_.push_back(name_span);
  }
  // Parallel to named_groups_; on a duplicate, the earlier entry is reported as the second span.
  std::vector<SrcSpan> name_spans_;

  // Returns whether any item was given.
  bool parse_flags(std::uint8_t& on, std::uint8_t& off) {
    // Reads flag letters up to ':' or ')' and leaves the cursor on that character. Letters after
    // '-' go to off, the others to on. A second '-', a repeated letter or a trailing '-' fail,
    // e.g. "(?--)", "(?i-i)" and "(?i-)". Reaching the end first fails too.
    std::vector<FlagItem> items;
    std::optional<SrcSpan> last_neg;
    bool negating = false;
    while (ch() != ':' && ch() != ')') {
      if (ch() == '-') {
        last_neg = span_char();
        for (const FlagItem& it : items) {
          if (it.c == '-') fail(ErrorKind::FlagRepeatedNegation, span_char(), it.span);
        }
        items.push_back(FlagItem{'-', span_char()});
        negating = true;
      } else {
        // last_neg holds a '-' until a letter follows it; one still set after the loop is
        // dangling.
        last_neg.reset();
        std::uint32_t c = ch();
        std::uint8_t bit = 0;
        switch (c) {
          case 'i': bit = kFlagI; break;
          case 'm': bit = kFlagM; break;
          case 's': bit = kFlagS; break;
          case 'U': bit = kFlagSwap; break;
          case 'u': bit = kFlagU; break;
          case 'R': bit = kFlagR; break;
          case 'x': bit = kFlagX; break;
          default: fail(ErrorKind::FlagUnrecognized, span_char());
        }
        for (const FlagItem& it : items) {
          if (it.c == c) fail(ErrorKind::FlagDuplicate, span_char(), it.span);
        }
        items.push_back(FlagItem{c, span_char()});
        if (negating) {
          off |= bit;
        } else {
          on |= bit;
        }
      }
      if (!bump()) fail(ErrorKind::FlagUnexpectedEof, span());
    }
    if (last_neg) fail(ErrorKind::FlagDanglingNegation, *last_neg);
    return !items.empty();
  }

  // Handles ')'. If the top frame is an alternation, the current sequence becomes its last branch,
  // and the branches become the group's body. A group frame must lie below it, so "a|b)" fails as
  // unopened. The body becomes the Group's only kid, and the group is appended to the sequence
  // saved when it opened, which is current again.
  Concat pop_group(Concat group_concat) {
    if (stack_group_.empty()) fail(ErrorKind::GroupUnopened, span_char());
    GroupState top = std::move(stack_group_.back());
    stack_group_.pop_back();
    std::optional<GroupState> alt;
    GroupState grp;
    if (top.is_alt) {
      if (stack_group_.empty() || stack_group_.back().is_alt) {
        fail(ErrorKind::GroupUnopened, span_char());
      }
      alt = std::move(top);
      grp = std::move(stack_group_.back());
      stack_group_.pop_back();
    } else {
      grp = std::move(top);
    }
    ignore_ws_ = grp.ignore_ws;
    // The body's span ends before ')', and the group's span ends after it.
    group_concat.end = pos_;
    bump();
    node(grp.group).span.end = pos_;
    std::uint32_t body;
    if (alt) {
      alt->alt_span.end = group_concat.end;
      alt->alt_asts.push_back(concat_into_ast(std::move(group_concat)));
      body = alt_into_ast(alt->alt_span, std::move(alt->alt_asts));
    } else {
      body = concat_into_ast(std::move(group_concat));
    }
    node(grp.group).kids = {body};
    grp.concat.asts.push_back(grp.group);
    return std::move(grp.concat);
  }

  // Handles '|'. The sequence so far becomes one branch, added to the alternation frame on top or
  // to a new one whose span starts where that sequence started. Alternation binds looser than
  // sequence: "ab|cd" has the branches "ab" and "cd".
  Concat push_alternate(Concat concat) {
    concat.end = pos_;
    if (!stack_group_.empty() && stack_group_.back().is_alt) {
      stack_group_.back().alt_asts.push_back(concat_into_ast(std::move(concat)));
    } else {
      GroupState st;
      st.is_alt = true;
      st.alt_span = SrcSpan{concat.start, pos_};
      st.alt_asts.push_back(concat_into_ast(std::move(concat)));
      stack_group_.push_back(std::move(st));
    }
    bump();
    return Concat{pos_, pos_, {}};
  }

  // Runs at the end of the pattern. A pending top-level alternation takes the last sequence as its
  // final branch; it then holds at least two, so the Alternation node is made directly. Any group
  // still on the stack fails as unclosed, reported at its '(' span.
  std::uint32_t pop_group_end(Concat concat) {
    concat.end = pos_;
    std::uint32_t result;
    if (stack_group_.empty()) {
      result = concat_into_ast(std::move(concat));
    } else {
      GroupState top = std::move(stack_group_.back());
      stack_group_.pop_back();
      if (!top.is_alt) fail(ErrorKind::GroupUnclosed, node(top.group).span);
      top.alt_span.end = pos_;
      top.alt_asts.push_back(concat_into_ast(std::move(concat)));
      std::uint32_t i = add(NodeKind::Alternation, top.alt_span);
      node(i).kids = std::move(top.alt_asts);
      result = i;
    }
    if (!stack_group_.empty()) {
      fail(ErrorKind::GroupUnclosed, node(stack_group_.back().group).span);
    }
    return result;
  }

  // ---- repetition ----
  Concat parse_uncounted_repetition(Concat concat, RepKind kind) {
    // Handles '?', '*' and '+'. The last item of the sequence is replaced by a Repetition node
    // whose kid it becomes. Nothing to repeat, an Empty item or a flag group fails, e.g. "*a" or
    // "(?i)*". A '?' right after the operator makes it lazy, as in "a*?"; no whitespace is skipped
    // before that '?'.
    if (concat.asts.empty()) fail(ErrorKind::RepetitionMissing, span());
    std::uint32_t a = concat.asts.back();
    if (node(a).kind == NodeKind::Empty || node(a).kind == NodeKind::Flags) {
      fail(ErrorKind::RepetitionMissing, span());
    }
    concat.asts.pop_back();
    bool greedy = true;
    if (bump() && ch() == '?') {
      greedy = false;
      bump();
    }
    std::uint32_t r = add(NodeKind::Repetition, SrcSpan{node(a).span.start, pos_});
    node(r).sub = static_cast<std::uint8_t>(kind);
    node(r).greedy = greedy;
    node(r).kids = {a};
    switch (kind) {
      case RepKind::ZeroOrOne:
        node(r).min = 0;
        node(r).max = 1;
        node(r).bounded = true;
        break;
      case RepKind::ZeroOrMore: node(r).min = 0; break;
      case RepKind::OneOrMore: node(r).min = 1; break;
      case RepKind::Range: break;
    }
    concat.asts.push_back(r);
    return concat;
  }

  // Whitespace before and after the digits is skipped in any mode, so "a{ 2 , 5 }" parses; between
  // digits it is skipped only in x mode. ok is false when no digit was read. overflow is set once
  // the value passes 2^32-1, e.g. for "4294967296". The loop stops there, and the 64-bit
  // accumulator cannot wrap in the step that crosses.
  std::uint32_t parse_decimal(bool& ok, SrcSpan& sp, bool& overflow) {
    while (!eof() && is_white_space(ch())) bump();
    Position start = pos_;
    std::string digits;
    while (!eof() && ch() >= '0' && ch() <= '9') {
      digits += static_cast<char>(ch());
      bump_and_bump_space();
    }
    sp = SrcSpan{start, pos_};
    while (!eof() && is_white_space(ch())) bump_and_bump_space();
    ok = !digits.empty();
    overflow = false;
    std::uint64_t v = 0;
    for (char d : digits) {
      v = v * 10 + static_cast<std::uint64_t>(d - '0');
      if (v > 0xFFFFFFFFull) {
        overflow = true;
        break;
      }
    }
    return static_cast<std::uint32_t>(v);
  }

  // No digits gives RepetitionCountDecimalEmpty (as in "a{,5}"); a value above 2^32-1 gives
  // DecimalInvalid.
  std::uint32_t parse_count() {
    bool ok, overflow;
    SrcSpan sp;
    std::uint32_t n = parse_decimal(ok, sp, overflow);
    if (!ok) fail(ErrorKind::RepetitionCountDecimalEmpty, sp);
    if (overflow) fail(ErrorKind::DecimalInvalid, sp);
    return n;
  }

  // Handles "{n}", "{n,}" and "{n,m}", each optionally followed by '?' for lazy. A '{' here always
  // starts a count, so "a{x}" fails, and a literal brace must be escaped. "{n,}" keeps hi equal to
  // lo but clears bounded, and "a{5,2}" fails as invalid. Example: "a{2,5}?" gives min 2, max 5,
  // bounded and not greedy.
  Concat parse_counted_repetition(Concat concat) {
    Position start = pos_;
    if (concat.asts.empty()) fail(ErrorKind::RepetitionMissing, span());
    std::uint32_t a = concat.asts.back();
    if (node(a).kind == NodeKind::Empty || node(a).kind == NodeKind::Flags) {
      fail(ErrorKind::RepetitionMissing, span());
    }
    concat.asts.pop_back();
    if (!bump_and_bump_space()) fail(ErrorKind::RepetitionCountUnclosed, SrcSpan{start, pos_});
    std::uint32_t lo = parse_count();
    std::uint32_t hi = lo;
    bool unbounded = false;
    if (eof()) fail(ErrorKind::RepetitionCountUnclosed, SrcSpan{start, pos_});
    if (ch() == ',') {
      if (!bump_and_bump_space()) fail(ErrorKind::RepetitionCountUnclosed, SrcSpan{start, pos_});
      if (ch() != '}') {
        hi = parse_count();
      } else {
        unbounded = true;
      }
    }
    if (eof() || ch() != '}') fail(ErrorKind::RepetitionCountUnclosed, SrcSpan{start, pos_});
    bool greedy = true;
    // In x mode, whitespace between '}' and a lazy '?' is skipped, unlike after '*', '+' or '?'.
    if (bump_and_bump_space() && ch() == '?') {
      greedy = false;
      bump();
    }
    SrcSpan op_span{start, pos_};
    if (!unbounded && lo > hi) fail(ErrorKind::RepetitionCountInvalid, op_span);
    std::uint32_t r = add(NodeKind::Repetition, SrcSpan{node(a).span.start, pos_});
    node(r).sub = static_cast<std::uint8_t>(RepKind::Range);
    node(r).greedy = greedy;
    node(r).min = lo;
    node(r).max = hi;
    node(r).bounded = !unbounded;
    node(r).kids = {a};
    concat.asts.push_back(r);
    return concat;
  }

  // ---- primitives ----
  std::uint32_t literal(SrcSpan sp, std::uint32_t c, bool hex_byte = false) {
    // hex_byte marks a literal written as a fixed two-digit \x escape.
    std::uint32_t i = add(NodeKind::Literal, sp);
    node(i).c = c;
    node(i).hex_byte = hex_byte;
    return i;
  }

  // A single code point outside brackets. '.' and the '^' and '$' assertions have their own nodes;
  // anything else run routes here is a literal, including ']', '}', '#', '&', '-' and '~'.
  std::uint32_t parse_primitive() {
    std::uint32_t c = ch();
    if (c == '\\') return parse_escape();
    SrcSpan sp = span_char();
    bump();
    if (c == '.') return add(NodeKind::Dot, sp);
    if (c == '^' || c == '$') {
      std::uint32_t i = add(NodeKind::Assertion, sp);
      node(i).sub = static_cast<std::uint8_t>(c == '^' ? AssertKind::StartLine : AssertKind::EndLine);
      return i;
    }
    return literal(sp, c);
  }

  std::uint32_t assertion(SrcSpan sp, AssertKind k) {
    std::uint32_t i = add(NodeKind::Assertion, sp);
    node(i).sub = static_cast<std::uint8_t>(k);
    return i;
  }

  std::uint32_t parse_escape() {
    Position start = pos_;
    if (!bump()) fail(ErrorKind::EscapeUnexpectedEof, SrcSpan{start, pos_});
    std::uint32_t c = ch();
    if (c >= '0' && c <= '9') {
      fail(ErrorKind::UnsupportedBackreference, SrcSpan{start, span_char().end});
    }
    if (c == 'x' || c == 'u' || c == 'U') {
      std::uint32_t i = parse_hex();
      node(i).span.start = start;
      return i;
    }
    if (c == 'p' || c == 'P') {
      std::uint32_t i = parse_unicode_class();
      node(i).span.start = start;
      return i;
    }
    if (c == 'd' || c == 's' || c == 'w' || c == 'D' || c == 'S' || c == 'W') {
      SrcSpan sp = span_char();
      bump();
      std::uint32_t i = add(NodeKind::Perl, SrcSpan{start, sp.end});
      node(i).negated = (c == 'D' || c == 'S' || c == 'W');
      PerlKind k = (c == 'd' || c == 'D') ? PerlKind::Digit : (c == 's' || c == 'S') ? PerlKind::Space : PerlKind::Word;
      node(i).sub = static_cast<std::uint8_t>(k);
      return i;
    }
    bump();
    SrcSpan sp{start, pos_};
    if (is_escapeable(c)) return literal(sp, c);
    switch (c) {
      case 'a': return literal(sp, 0x07);
      case 'f': return literal(sp, 0x0C);
      case 't': return literal(sp, '\t');
      case 'n': return literal(sp, '\n');
      case 'r': return literal(sp, '\r');
      case 'v': return literal(sp, 0x0B);
      case 'A': return assertion(sp, AssertKind::StartText);
      case 'z': return assertion(sp, AssertKind::EndText);
      case 'B': return assertion(sp, AssertKind::NotWordBoundary);
      case '<': return assertion(sp, AssertKind::WordStart);
      case '>': return assertion(sp, AssertKind::WordEnd);
      case 'b': {
        AssertKind k = AssertKind::WordBoundary;
        // "\b{" is tried as a named boundary. When the brace holds no letter it is left for run,
        // so "\b{2}" repeats \b twice.
        if (!eof() && ch() == '{') {
          if (auto special = maybe_parse_special_word_boundary(start)) {
            k = *special;
            sp.end = pos_;
          }
        }
        return assertion(sp, k);
      }
      default: fail(ErrorKind::EscapeUnrecognized, sp);
    }
  }

  // Reads "{name}" after \b; a name is letters and '-' only, and start, end, start-half and
  // end-half are accepted. Any other name, a missing '}' or the end right after '{' fails. Returns
  // nullopt, with the cursor back on '{', when the first character inside is not such a letter.
  std::optional<AssertKind> maybe_parse_special_word_boundary(Position wb_start) {
    auto valid = [](std::uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; };
    Position start = pos_;
    if (!bump_and_bump_space()) {
      fail(ErrorKind::SpecialWordOrRepetitionUnexpectedEof, SrcSpan{wb_start, pos_});
    }
    Position start_contents = pos_;
    if (!valid(ch())) {
      pos_ = start;
      return std::nullopt;
    }
    std::string name;
    while (!eof() && valid(ch())) {
      name += static_cast<char>(ch());
      bump_and_bump_space();
    }
    if (eof() || ch() != '}') fail(ErrorKind::SpecialWordBoundaryUnclosed, SrcSpan{start, pos_});
    Position end = pos_;
    bump();
    if (name == "start") return AssertKind::WordStart;
    if (name == "end") return AssertKind::WordEnd;
    if (name == "start-half") return AssertKind::WordStartHalf;
    if (name == "end-half") return AssertKind::WordEndHalf;
    fail(ErrorKind::SpecialWordBoundaryUnrecognized, SrcSpan{start_contents, end});
  }

  // Digits were checked by is_hex beforehand. Returns nullopt above 0x10FFFF or for a surrogate
  // (0xD800 to 0xDFFF), e.g. "110000" or "d800". Stopping once the value passes 32 bits keeps the
  // accumulator from wrapping, however many digits a braced escape holds.
  static std::optional<std::uint32_t> hex_value(const std::string& hex) {
    std::uint64_t v = 0;
    for (char d : hex) {
      int x = d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10;
      v = v * 16 + static_cast<std::uint64_t>(x);
      if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }

  std::uint32_t parse_hex() {
    std::uint32_t kind = ch();
    std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
    if (!bump_and_bump_space()) fail(ErrorKind::EscapeUnexpectedEof, span());
    std::string hex;
    if (ch() == '{') {
      Position brace = pos_;
      Position start = span_char().end;
      while (bump_and_bump_space() && ch() != '}') {
        if (!is_hex(ch())) fail(ErrorKind::EscapeHexInvalidDigit, span_char());
        hex += static_cast<char>(ch());
      }
      if (eof()) fail(ErrorKind::EscapeUnexpectedEof, SrcSpan{brace, pos_});
      Position end = pos_;
      bump_and_bump_space();
      // "\x{}" fails as empty, after the closing brace has been consumed.
      if (hex.empty()) fail(ErrorKind::EscapeHexEmpty, SrcSpan{brace, pos_});
      auto v = hex_value(hex);
      if (!v) fail(ErrorKind::EscapeHexInvalid, SrcSpan{start, end});
      return literal(SrcSpan{start, pos_}, *v);
    }
    Position start = pos_;
    for (std::size_t i = 0; i < digits; ++i) {
      if (i > 0 && !bump_and_bump_space()) fail(ErrorKind::EscapeUnexpectedEof, span());
      if (!is_hex(ch())) fail(ErrorKind::EscapeHexInvalidDigit, span_char());
      hex += static_cast<char>(ch());
    }
    // The loop leaves the cursor on the last digit; this steps past it.
    bump_and_bump_space();
    Position end = pos_;
    auto v = hex_value(hex);
    if (!v) fail(ErrorKind::EscapeHexInvalid, SrcSpan{start, end});
    return literal(SrcSpan{start, end}, *v, kind == 'x');
  }

  // After \p or \P: one code point ("\pL") or braced text. "!=" is searched first, so "sc!=Greek"
  // is not split at '='. Otherwise ':' is looked for before '='; with neither, the text is a bare
  // name. In x mode whitespace inside the braces is dropped, since each character is read after
  // bump_and_bump_space.
  std::uint32_t parse_unicode_class() {
    bool negated = ch() == 'P';
    if (!bump_and_bump_space()) fail(ErrorKind::EscapeUnexpectedEof, span());
    std::uint32_t i;
    if (ch() == '{') {
      Position start = span_char().end;
      std::string text;
      while (bump_and_bump_space() && ch() != '}') append_utf8(text, ch());
      if (eof()) fail(ErrorKind::EscapeUnexpectedEof, span());
      bump();
      i = add(NodeKind::Unicode, SrcSpan{start, pos_});
      Node& n = node(i);
      std::size_t k;
      if ((k = text.find("!=")) != std::string::npos) {
        n.sub = static_cast<std::uint8_t>(UniForm::NamedValue);
        n.not_equal = true;
        n.name = text.substr(0, k);
        n.value = text.substr(k + 2);
      } else if ((k = text.find(':')) != std::string::npos || (k = text.find('=')) != std::string::npos) {
        n.sub = static_cast<std::uint8_t>(UniForm::NamedValue);
        n.name = text.substr(0, k);
        n.value = text.substr(k + 1);
      } else {
        n.sub = static_cast<std::uint8_t>(UniForm::Named);
        n.name = std::move(text);
      }
    } else {
      Position start = pos_;
      std::uint32_t c = ch();
      if (c == '\\') fail(ErrorKind::UnicodeClassInvalid, span_char());
      bump_and_bump_space();
      i = add(NodeKind::Unicode, SrcSpan{start, pos_});
      node(i).sub = static_cast<std::uint8_t>(UniForm::OneLetter);
      append_utf8(node(i).name, c);
    }
    // \P and != each negate.
    node(i).negated = negated != node(i).not_equal;
    return i;
  }

  // ---- bracket classes ----
  void union_push(ClassUnion& u, std::uint32_t item) {
    // The union's span starts at its first item and ends at its latest, so it covers exactly the
    // items read.
    if (u.items.empty()) u.span.start = node(item).span.start;
    u.span.end = node(item).span.end;
    u.items.push_back(item);
  }
  // Same rule as for sequences: none gives Empty, one is used directly, and more get a Union
  // parent.
  std::uint32_t union_into_item(ClassUnion&& u) {
    if (u.items.empty()) return add(NodeKind::Empty, u.span);
    if (u.items.size() == 1) return u.items[0];
    std::uint32_t i = add(NodeKind::Union, u.span);
    node(i).kids = std::move(u.items);
    return i;
  }

  // Reports the innermost open bracket, skipping operator frames, at its Bracketed span (from '['
  // to the end of what push_class_open read). With no bracket open, it reports the current
  // position.
  [[noreturn]] void unclosed_class_error() {
    for (auto it = stack_class_.rbegin(); it != stack_class_.rend(); ++it) {
      if (!it->is_op) fail(ErrorKind::ClassUnclosed, node(it->set).span);
    }
    fail(ErrorKind::ClassUnclosed, span());
  }

  // Called with the cursor on '['; returns the outermost Bracketed node after reading nested
  // brackets too. Inside an open bracket, '[' is first tried as an ASCII class, else it opens a
  // nested bracket. The outermost '[' always opens a bracket, so "[:alpha:]" alone holds the
  // characters ':', 'a', 'l' and so on, while "[[:alpha:]]" is the ASCII class.
  std::uint32_t parse_set_class() {
    ClassUnion u{span(), {}};
    for (;;) {
      bump_space();
      if (eof()) unclosed_class_error();
      std::uint32_t c = ch();
      if (c == '[') {
        if (!stack_class_.empty()) {
          if (auto a = maybe_parse_ascii_class()) {
            union_push(u, *a);
            continue;
          }
        }
        u = push_class_open(std::move(u));
      } else if (c == ']') {
        std::uint32_t item = union_into_item(std::move(u));
        // A pending operator takes the items since it as its right operand, so "[a-z&&[^x]]" gets
        // BinaryOp(a-z, [^x]) as the bracket's only kid.
        std::uint32_t prevset = pop_class_op(item);
        ClassState st = std::move(stack_class_.back());
        stack_class_.pop_back();
        bump();
        node(st.set).span.end = pos_;
        node(st.set).kids = {prevset};
        // Closing the outermost bracket ends the expression; otherwise the closed bracket becomes
        // an item of the enclosing level.
        if (stack_class_.empty()) return st.set;
        u = std::move(st.union_);
        union_push(u, st.set);
      } else if (c == '&' && peek() == std::optional<std::uint32_t>('&')) {
        bump_if("&&");
        u = push_class_op(SetOp::Intersection, std::move(u));
      } else if (c == '-' && peek() == std::optional<std::uint32_t>('-')) {
        bump_if("--");
        u = push_class_op(SetOp::Difference, std::move(u));
      } else if (c == '~' && peek() == std::optional<std::uint32_t>('~')) {
        bump_if("~~");
        u = push_class_op(SetOp::SymmetricDifference, std::move(u));
      } else {
        union_push(u, parse_set_class_range());
      }
    }
  }

  // After '[' and an optional '^', leading '-' characters and then a ']' placed first are
  // literals, so "[-a]", "[]a]" and "[^]a]" need no escapes. The Bracketed node is added now and
  // gets its kids at ']'. The frame keeps parent, the enclosing level's items, and the returned
  // union collects this level's items.
  ClassUnion push_class_open(ClassUnion parent) {
    Position start = pos_;
    if (!bump_and_bump_space()) fail(ErrorKind::ClassUnclosed, SrcSpan{start, pos_});
    bool negated = false;
    if (ch() == '^') {
      negated = true;
      if (!bump_and_bump_space()) fail(ErrorKind::ClassUnclosed, SrcSpan{start, pos_});
    }
    ClassUnion u{span(), {}};
    while (ch() == '-') {
      union_push(u, literal(span_char(), '-'));
      if (!bump_and_bump_space()) fail(ErrorKind::ClassUnclosed, SrcSpan{start, start});
    }
    if (u.items.empty() && ch() == ']') {
      union_push(u, literal(span_char(), ']'));
      if (!bump_and_bump_space()) fail(ErrorKind::ClassUnclosed, SrcSpan{start, pos_});
    }
    std::uint32_t set = add(NodeKind::Bracketed, SrcSpan{start, pos_});
    node(set).negated = negated;
    ClassState st;
    st.union_ = std::move(parent);
    st.set = set;
    stack_class_.push_back(std::move(st));
    return u;
  }

  // The items before the operator, combined with any earlier pending operator, become its left
  // operand, so operators group to the left: "[a&&b--c]" is (a && b) -- c. A fresh union then
  // collects the right operand.
  ClassUnion push_class_op(SetOp op, ClassUnion next) {
    std::uint32_t item = union_into_item(std::move(next));
    std::uint32_t lhs = pop_class_op(item);
    ClassState st;
    st.is_op = true;
    st.op = op;
    st.lhs = lhs;
    stack_class_.push_back(std::move(st));
    return ClassUnion{span(), {}};
  }

  // With no operator pending, rhs is returned unchanged.
  std::uint32_t pop_class_op(std::uint32_t rhs) {
    if (stack_class_.empty() || !stack_class_.back().is_op) return rhs;
    ClassState st = std::move(stack_class_.back());
    stack_class_.pop_back();
    std::uint32_t i = add(NodeKind::BinaryOp, SrcSpan{node(st.lhs).span.start, node(rhs).span.end});
    node(i).sub = static_cast<std::uint8_t>(st.op);
    node(i).kids = {st.lhs, rhs};
    return i;
  }

  // Within brackets, any non-escape character reaching here is a literal, even one that is a meta
  // character elsewhere, such as '.', '*' or '('.
  std::uint32_t parse_set_class_item() {
    if (ch() == '\\') return parse_escape();
    SrcSpan sp = span_char();
    std::uint32_t c = ch();
    bump();
    return literal(sp, c);
  }

  // Of the escapes, only literals, Perl classes and Unicode classes may stand in a bracket; "[\b]"
  // and "[\A]" fail because they parse as assertions.
  std::uint32_t as_class_set_item(std::uint32_t prim) {
    NodeKind k = node(prim).kind;
    if (k == NodeKind::Literal || k == NodeKind::Perl || k == NodeKind::Unicode) return prim;
    fail(ErrorKind::ClassEscapeInvalid, node(prim).span);
  }

  // A range is read only when '-' follows and the next code point after it (past x-mode
  // whitespace) is neither ']' nor '-'. So "[a-]" holds 'a' and '-', and "[a--b]" leaves "--" to
  // the difference operator. Both ends must be literals ("[\d-z]" fails) in ascending order
  // ("[z-a]" fails); escapes such as "[\x00-\x1F]" are allowed.
  std::uint32_t parse_set_class_range() {
    std::uint32_t p1 = parse_set_class_item();
    bump_space();
    if (eof()) unclosed_class_error();
    if (ch() != '-' || peek_space() == std::optional<std::uint32_t>(']') ||
        peek_space() == std::optional<std::uint32_t>('-')) {
      return as_class_set_item(p1);
    }
    if (!bump_and_bump_space()) unclosed_class_error();
    std::uint32_t p2 = parse_set_class_item();
    SrcSpan range_span{node(p1).span.start, node(p2).span.end};
    if (node(p1).kind != NodeKind::Literal) fail(ErrorKind::ClassRangeLiteral, node(p1).span);
    if (node(p2).kind != NodeKind::Literal) fail(ErrorKind::ClassRangeLiteral, node(p2).span);
    if (node(p1).c > node(p2).c) fail(ErrorKind::ClassRangeInvalid, range_span);
    std::uint32_t r = add(NodeKind::Range, range_span);
    node(r).kids = {p1, p2};
    return r;
  }

  // Tries "[:name:]" or "[:^name:]" at the cursor. On any mismatch or unknown name it puts the
  // cursor back on '[' and returns nullopt, so "[[:foo:]]" becomes a nested bracket of the
  // characters ':', 'f', 'o', 'o', ':'. Only plain bump is used, so whitespace is never skipped
  // inside.
  std::optional<std::uint32_t> maybe_parse_ascii_class() {
    Position start = pos_;
    bool negated = false;
    if (!bump() || ch() != ':') {
      pos_ = start;
      return std::nullopt;
    }
    if (!bump()) {
      pos_ = start;
      return std::nullopt;
    }
    if (ch() == '^') {
      negated = true;
      if (!bump()) {
        pos_ = start;
        return std::nullopt;
      }
    }
    std::size_t name_start = pos_.offset;
    while (ch() != ':' && bump()) {
    }
    if (eof()) {
      pos_ = start;
      return std::nullopt;
    }
    std::string_view name = pat_.substr(name_start, pos_.offset - name_start);
    if (!bump_if(":]")) {
      pos_ = start;
      return std::nullopt;
    }
    static constexpr std::string_view kNames[] = {"alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph",
                                                  "lower", "print", "punct", "space", "upper", "word",  "xdigit"};
    for (std::size_t k = 0; k < std::size(kNames); ++k) {
      if (name == kNames[k]) {
        std::uint32_t i = add(NodeKind::Ascii, SrcSpan{start, pos_});
        // sub is the index in kNames, so the order of that list is the encoding stored in the
        // node.
        node(i).sub = static_cast<std::uint8_t>(k);
        node(i).negated = negated;
        return i;
      }
    }
    pos_ = start;
    return std::nullopt;
  }

  // ---- nesting limit ----
  static bool adds_depth(NodeKind k) {
    // Only nodes that can hold other nodes add depth; leaves do not.
    switch (k) {
      case NodeKind::Bracketed:
      case NodeKind::Repetition:
      case NodeKind::Group:
      case NodeKind::Alternation:
      case NodeKind::Concat:
      case NodeKind::Union:
      case NodeKind::BinaryOp: return true;
      default: return false;
    }
  }

  // Kids are pushed in reverse so the leftmost is popped first. A node's depth counts the
  // composite nodes on its path, itself included: in "((a))" the outer Group is at 1, the inner at
  // 2, and the literal also at 2. Range kids, its two endpoints, are not visited.
  void nest_check() {
    // Pre-order, left to right, without recursion: the first node deeper than the limit.
    std::vector<std::pair<std::uint32_t, std::size_t>> stack{{ast_.root, 0}};
    while (!stack.empty()) {
      auto [i, depth] = stack.back();
      stack.pop_back();
      const Node& n = ast_.nodes[i];
      std::size_t d = depth;
      if (adds_depth(n.kind)) {
        d = depth + 1;
        if (d > kNestLimit) fail(ErrorKind::NestLimitExceeded, n.span);
      }
      if (n.kind == NodeKind::Range) continue;
      for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) stack.emplace_back(*it, d);
    }
  }
};

}  // namespace

// A fresh Parser per call, so no state carries over between patterns. Only Fail is caught; any
// other exception reaches the caller.
std::variant<Ast, SyntaxError> parse(std::string_view pattern) {
  try {
    Parser p(pattern);
    return p.run();
  } catch (const Fail& f) {
    return f.err;
  }
}

}  // namespace lk::regex::detail
