/*
 * Turns the parsed pattern tree into Hir nodes and estimates how large the compiled pattern will
 * be. Translator walks the nodes recursively and carries the current flag byte, so a group's flags
 * reach only into that group. It builds every result through the smart constructors, which
 * simplify as they go and keep min_len and only_empty up to date. An error anywhere in the walk is
 * thrown as Fail and caught once, in translate, which returns it as a SyntaxError. estimate_size
 * and pattern_size add up a cost for each node with saturating arithmetic, so a huge repetition
 * count cannot wrap the total.
 */
#include "regex/hir.hpp"

#include <algorithm>
#include <limits>

#include "regex/utf8.hpp"

namespace lk::regex::detail {
namespace {

// Carries the error from any depth of the recursive walk to the one catch in translate.
struct Fail {
  SyntaxError err;
};

// Sizes and lengths stick at this value instead of wrapping: sat_add(kSat - 1, 5) gives kSat.
constexpr std::uint64_t kSat = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kSat - b ? kSat : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  // Zero comes first because the overflow test divides by b, and a product with zero is 0 even
  // when the other factor is kSat.
  if (a == 0 || b == 0) return 0;
  return a > kSat / b ? kSat : a * b;
}

// ---- smart constructors (they keep the properties up to date) ----

Hir h_empty() {
  Hir h;
  h.kind = HirKind::Empty;
  h.min_len = 0;
  h.only_empty = true;
  return h;
}

Hir h_literal(std::uint32_t c) {
  Hir h;
  h.kind = HirKind::Literal;
  h.cp = c;
  // min_len counts bytes, not characters: U+00E9 gives 2.
  h.min_len = utf8_len(c);
  return h;
}

Hir h_class(Ranges r) {
  // A one-point class becomes a Literal, so a class like [a] is treated the same as the plain
  // literal a.
  if (r.size() == 1 && r[0].first == r[0].second) return h_literal(r[0].first);
  Hir h;
  h.kind = HirKind::Class;
  // With the ranges in ascending order, the first code point is the smallest, and so it has the
  // shortest encoding. An empty class matches nothing and leaves min_len at its default.
  if (!r.empty()) h.min_len = utf8_len(r.front().first);
  h.cls = std::move(r);
  return h;
}

Hir h_look(Look l) {
  Hir h;
  h.kind = HirKind::Look;
  h.look = l;
  h.min_len = 0;
  h.only_empty = true;
  return h;
}

Hir h_capture(std::uint32_t index, Hir sub) {
  Hir h;
  h.kind = HirKind::Capture;
  h.index = index;
  h.min_len = sub.min_len;
  h.only_empty = sub.only_empty;
  h.subs.push_back(std::move(sub));
  return h;
}

Hir h_repetition(Hir sub, std::uint32_t min, std::uint32_t max, bool unbounded, bool greedy) {
  // Repeating a sub that matches only the empty string adds nothing, so the counts clamp to at
  // most one. (^){2,5} becomes {1,1} and returns the sub itself, while (^)* becomes {0,1}.
  if (sub.only_empty) {
    min = std::min<std::uint32_t>(min, 1);
    max = unbounded ? 1 : std::min<std::uint32_t>(max, 1);
    unbounded = false;
  }
  // {0} matches only the empty string, and {1} is the sub itself, so neither needs a Repetition
  // node.
  if (min == 0 && !unbounded && max == 0) return h_empty();
  if (min == 1 && !unbounded && max == 1) return sub;
  Hir h;
  h.kind = HirKind::Repetition;
  h.min = min;
  h.max = max;
  h.unbounded = unbounded;
  h.greedy = greedy;
  // With a minimum of zero the repetition can be empty. Otherwise it takes min copies of the sub's
  // length: a{3,} gives 3. If the sub has no min_len, the field keeps its default.
  if (min == 0) {
    h.min_len = 0;
  } else if (sub.min_len) {
    h.min_len = sat_mul(*sub.min_len, min);
  }
  h.only_empty = sub.only_empty;
  h.subs.push_back(std::move(sub));
  return h;
}

Hir h_concat(std::vector<Hir> subs) {
  std::vector<Hir> flat;
  for (Hir& s : subs) {
    // Empty parts are dropped and the parts of a nested Concat are lifted in, so `a(?:bc)` yields
    // three subs.
    if (s.kind == HirKind::Empty) continue;
    if (s.kind == HirKind::Concat) {
      for (Hir& t : s.subs) flat.push_back(std::move(t));
    } else {
      flat.push_back(std::move(s));
    }
  }
  if (flat.empty()) return h_empty();
  if (flat.size() == 1) return std::move(flat[0]);
  Hir h;
  h.kind = HirKind::Concat;
  h.min_len = 0;
  h.only_empty = true;
  for (const Hir& s : flat) {
    // A total is known only while every part has one. Once a part lacks one, the total is reset
    // and stays unset for the rest of the loop. For "ab" the total is 1 + 1 = 2.
    if (h.min_len && s.min_len) {
      h.min_len = sat_add(*h.min_len, *s.min_len);
    } else {
      h.min_len.reset();
    }
    h.only_empty = h.only_empty && s.only_empty;
  }
  h.subs = std::move(flat);
  return h;
}

Hir h_alternation(std::vector<Hir> subs) {
  std::vector<Hir> flat;
  for (Hir& s : subs) {
    if (s.kind == HirKind::Alternation) {
      for (Hir& t : s.subs) flat.push_back(std::move(t));
    } else {
      flat.push_back(std::move(s));
    }
  }
  // An alternation with no branches becomes the empty class, which matches nothing.
  if (flat.empty()) return h_class({});
  if (flat.size() == 1) return std::move(flat[0]);
  // One code point per branch: the branches are one class.
  bool all_single = std::all_of(flat.begin(), flat.end(),
                                [](const Hir& s) { return s.kind == HirKind::Literal || s.kind == HirKind::Class; });
  if (all_single) {
    Ranges r;
    for (const Hir& s : flat) {
      if (s.kind == HirKind::Literal) {
        r.emplace_back(s.cp, s.cp);
      } else {
        r.insert(r.end(), s.cls.begin(), s.cls.end());
      }
    }
    canonicalize(r);
    return h_class(std::move(r));
  }
  Hir h;
  h.kind = HirKind::Alternation;
  h.only_empty = true;
  for (const Hir& s : flat) {
    // The result is the smallest min_len among the branches that have one. Branches without one
    // are passed over.
    if (s.min_len && (!h.min_len || *s.min_len < *h.min_len)) h.min_len = s.min_len;
    h.only_empty = h.only_empty && s.only_empty;
  }
  h.subs = std::move(flat);
  return h;
}

// ---- translator ----

class Translator {
 public:
  explicit Translator(const Ast& ast) : ast_(ast) {}

  Hir run() { return expr(ast_.root); }

 private:
  const Ast& ast_;
  // The walk starts with Unicode mode on and every other flag off.
  std::uint8_t flags_ = kFlagU;

  bool has(std::uint8_t f) const { return (flags_ & f) != 0; }
  const Node& node(std::uint32_t i) const { return ast_.nodes[i]; }
  [[noreturn]] void fail(ErrorKind k, SrcSpan sp) { throw Fail{SyntaxError{k, sp, std::nullopt}}; }

  static std::uint8_t apply(std::uint8_t flags, const Node& n) {
    // flags_on is applied first and flags_off second, so a flag named in both ends up off.
    return static_cast<std::uint8_t>((flags | n.flags_on) & ~n.flags_off);
  }

  Hir expr(std::uint32_t i) {
    const Node& n = node(i);
    switch (n.kind) {
      case NodeKind::Empty: return h_empty();
      // A bare flag group changes flags_ for the rest of its enclosing group. The enclosing Group
      // restores the saved flags when it ends.
      case NodeKind::Flags: flags_ = apply(flags_, n); return h_empty();
      case NodeKind::Literal: return literal(n);
      case NodeKind::Dot: return dot(n);
      case NodeKind::Assertion: return assertion(n);
      case NodeKind::Unicode: return h_class(unicode_class(n));
      case NodeKind::Perl: return h_class(perl_class(n));
      case NodeKind::Bracketed: return h_class(bracketed(n));
      case NodeKind::Repetition: {
        Hir sub = expr(n.kids[0]);
        // Under the swap flag, a* becomes lazy and a*? becomes greedy.
        bool greedy = has(kFlagSwap) ? !n.greedy : n.greedy;
        return h_repetition(std::move(sub), n.min, n.max, !n.bounded, greedy);
      }
      case NodeKind::Group: {
        // A non-capturing group applies its own flags. Restoring the saved flags afterwards keeps
        // both those flags and any inline flags set inside the group from leaking out.
        std::uint8_t saved = flags_;
        auto gk = static_cast<GroupKind>(n.sub);
        if (gk == GroupKind::NonCapturing) flags_ = apply(flags_, n);
        Hir body = expr(n.kids[0]);
        flags_ = saved;
        if (gk == GroupKind::NonCapturing) return body;
        return h_capture(n.cap_index, std::move(body));
      }
      case NodeKind::Alternation: {
        std::vector<Hir> subs;
        for (std::uint32_t k : n.kids) subs.push_back(expr(k));
        return h_alternation(std::move(subs));
      }
      case NodeKind::Concat: {
        std::vector<Hir> subs;
        for (std::uint32_t k : n.kids) subs.push_back(expr(k));
        return h_concat(std::move(subs));
      }
      default: return h_empty();
    }
  }

  // A literal as a code point; under (?-u) a \xHH of 80 or more would be a lone byte.
  std::uint32_t literal_scalar(const Node& n) {
    // Only a hex escape of 0x80 or more is refused outside Unicode mode, as in (?-u)\xFF. Any
    // other literal passes unchanged.
    if (has(kFlagU) || !n.hex_byte || n.c <= 0x7F) return n.c;
    fail(ErrorKind::InvalidUtf8, n.span);
  }

  Hir literal(const Node& n) {
    std::uint32_t c = literal_scalar(n);
    if (!has(kFlagI)) return h_literal(c);
    // In Unicode mode, every member of the literal's fold orbit joins the class. Without Unicode
    // mode, only ASCII letters fold.
    if (has(kFlagU)) {
      std::vector<std::uint32_t> orbit = fold_orbit(c);
      if (orbit.size() <= 1) return h_literal(c);
      Ranges r;
      for (std::uint32_t x : orbit) r.emplace_back(x, x);
      canonicalize(r);
      return h_class(std::move(r));
    }
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      Ranges r{{c, c}};
      case_fold_ascii(r);
      return h_class(std::move(r));
    }
    return h_literal(c);
  }

  Hir dot(const Node& n) {
    // Every range here skips the surrogates 0xD800–0xDFFF. With s the dot also matches \n. With R
    // it excludes both 10 and 13. By default it excludes only 10.
    if (!has(kFlagU)) fail(ErrorKind::InvalidUtf8, n.span);
    if (has(kFlagS)) return h_class({{0, 0xD7FF}, {0xE000, kMaxScalar}});
    if (has(kFlagR)) return h_class({{0, 9}, {11, 12}, {14, 0xD7FF}, {0xE000, kMaxScalar}});
    return h_class({{0, 9}, {11, 0xD7FF}, {0xE000, kMaxScalar}});
  }

  Hir assertion(const Node& n) {
    bool u = has(kFlagU);
    switch (static_cast<AssertKind>(n.sub)) {
      case AssertKind::StartLine:
        // Without m, ^ means the start of the text. With m, it means a line start, in the CRLF
        // form under R and the LF form otherwise.
        return h_look(!has(kFlagM) ? Look::Start : has(kFlagR) ? Look::StartCRLF : Look::StartLF);
      case AssertKind::EndLine: return h_look(!has(kFlagM) ? Look::End : has(kFlagR) ? Look::EndCRLF : Look::EndLF);
      case AssertKind::StartText: return h_look(Look::Start);
      case AssertKind::EndText: return h_look(Look::End);
      case AssertKind::WordBoundary: return h_look(u ? Look::WordUnicode : Look::WordAscii);
      case AssertKind::NotWordBoundary: return h_look(u ? Look::WordUnicodeNegate : Look::WordAsciiNegate);
      case AssertKind::WordStart: return h_look(u ? Look::WordStartUnicode : Look::WordStartAscii);
      case AssertKind::WordEnd: return h_look(u ? Look::WordEndUnicode : Look::WordEndAscii);
      case AssertKind::WordStartHalf: return h_look(u ? Look::WordStartHalfUnicode : Look::WordStartHalfAscii);
      case AssertKind::WordEndHalf: return h_look(u ? Look::WordEndHalfUnicode : Look::WordEndHalfAscii);
    }
    return h_empty();
  }

  // Byte classes (under (?-u)) must stay within ASCII to keep matches valid UTF-8.
  void bytes_fold_and_negate(SrcSpan sp, bool negated, Ranges& r) {
    if (has(kFlagI)) case_fold_ascii(r);
    if (negated) r = negate_bytes(r);
    // The ASCII check comes after folding and negating, since either step can change the ranges.
    if (!r.empty() && r.back().second > 0x7F) fail(ErrorKind::InvalidUtf8, sp);
  }

  void unicode_fold_and_negate(bool negated, Ranges& r) {
    if (has(kFlagI)) case_fold_simple(r);
    if (negated) r = negate_unicode(r);
  }

  void fold_and_negate(SrcSpan sp, bool negated, Ranges& r) {
    if (has(kFlagU)) {
      unicode_fold_and_negate(negated, r);
    } else {
      bytes_fold_and_negate(sp, negated, r);
    }
  }

  Ranges unicode_class(const Node& n) {
    if (!has(kFlagU)) fail(ErrorKind::UnicodeNotAllowed, n.span);
    Ranges r;
    auto form = static_cast<UniForm>(n.sub);
    // The NamedValue form looks up a name=value pair. The other forms pass only the name.
    PropStatus st = unicode_property(n.name, form == UniForm::NamedValue, n.value, r);
    if (st == PropStatus::NotFound) fail(ErrorKind::UnicodePropertyNotFound, n.span);
    if (st == PropStatus::ValueNotFound) fail(ErrorKind::UnicodePropertyValueNotFound, n.span);
    unicode_fold_and_negate(n.negated, r);
    return r;
  }

  Ranges perl_class(const Node& n) {
    auto k = static_cast<PerlKind>(n.sub);
    if (has(kFlagU)) {
      const Ranges& base = k == PerlKind::Digit ? perl_digit() : k == PerlKind::Space ? perl_space() : perl_word();
      return n.negated ? negate_unicode(base) : base;
    }
    // Outside Unicode mode the ASCII versions are used, and the same 0x7F check as in
    // bytes_fold_and_negate applies.
    Ranges r = k == PerlKind::Digit ? ascii_class(5) : k == PerlKind::Space ? ascii_class(10) : ascii_class(12);
    if (n.negated) r = negate_bytes(r);
    if (!r.empty() && r.back().second > 0x7F) fail(ErrorKind::InvalidUtf8, n.span);
    return r;
  }

  std::uint32_t class_literal(const Node& lit) {
    std::uint32_t c = literal_scalar(lit);
    // Inside brackets, a code point above 0x7F fails outside Unicode mode. Outside brackets, a
    // literal above 0x7F is accepted unless it came from a hex escape.
    if (!has(kFlagU) && c > 0x7F) fail(ErrorKind::UnicodeNotAllowed, lit.span);
    return c;
  }

  Ranges bracketed(const Node& n) {
    Ranges r = class_set(n.kids[0]);
    // Negation applies to the whole set after it is built. Nested ASCII classes fold and negate
    // themselves first.
    fold_and_negate(n.span, n.negated, r);
    return r;
  }

  Ranges class_set(std::uint32_t i) {
    const Node& n = node(i);
    switch (n.kind) {
      case NodeKind::Empty: return {};
      case NodeKind::Literal: {
        std::uint32_t c = class_literal(n);
        return {{c, c}};
      }
      case NodeKind::Range: {
        std::uint32_t a = class_literal(node(n.kids[0]));
        std::uint32_t b = class_literal(node(n.kids[1]));
        return {{a, b}};
      }
      case NodeKind::Ascii: {
        Ranges r = ascii_class(n.sub);
        fold_and_negate(n.span, n.negated, r);
        return r;
      }
      case NodeKind::Unicode: return unicode_class(n);
      case NodeKind::Perl: return perl_class(n);
      case NodeKind::Bracketed: return bracketed(n);
      case NodeKind::Union: {
        Ranges r;
        for (std::uint32_t k : n.kids) {
          Ranges x = class_set(k);
          r.insert(r.end(), x.begin(), x.end());
        }
        canonicalize(r);
        return r;
      }
      case NodeKind::BinaryOp: {
        Ranges lhs = class_set(n.kids[0]);
        Ranges rhs = class_set(n.kids[1]);
        // Both sides are folded before the set operation, so (?i)[a-z--c] removes both c and C.
        if (has(kFlagI)) {
          if (has(kFlagU)) {
            case_fold_simple(rhs);
            case_fold_simple(lhs);
          } else {
            case_fold_ascii(rhs);
            case_fold_ascii(lhs);
          }
        }
        switch (static_cast<SetOp>(n.sub)) {
          case SetOp::Intersection: return set_intersect(lhs, rhs);
          case SetOp::Difference: return set_difference(lhs, rhs);
          case SetOp::SymmetricDifference: return set_symmetric_difference(lhs, rhs);
        }
        return {};
      }
      default: return {};
    }
  }
};

}  // namespace

// A Fail thrown anywhere in the walk comes back here as a returned SyntaxError. On success, the
// capture info is copied from the AST.
std::variant<Translated, SyntaxError> translate(const Ast& ast) {
  try {
    Translator t(ast);
    Translated out;
    out.hir = t.run();
    out.captures = ast.captures;
    return out;
  } catch (const Fail& f) {
    return f.err;
  }
}

std::uint64_t estimate_size(const Hir& h) {
  switch (h.kind) {
    case HirKind::Empty: return 0;
    case HirKind::Literal: return kSizeLiteralByte * utf8_len(h.cp);
    case HirKind::Look: return kSizeLook;
    case HirKind::Class: {
      // A class counts as ASCII when its last range ends at 0x7F or below. Such a class costs per
      // range. Any other class costs per byte of its UTF-8 sequences.
      bool ascii = h.cls.empty() || h.cls.back().second <= 0x7F;
      if (ascii) return kSizeClass + kSizeAsciiRange * static_cast<std::uint64_t>(h.cls.size());
      return sat_add(kSizeClass, sat_mul(kSizeSequenceByte, utf8_sequence_bytes(h.cls)));
    }
    case HirKind::Capture: return sat_add(kSizeCapture, estimate_size(h.subs[0]));
    case HirKind::Concat: {
      std::uint64_t s = 0;
      for (const Hir& x : h.subs) s = sat_add(s, estimate_size(x));
      return s;
    }
    case HirKind::Alternation: {
      std::uint64_t s = kSizeAlternation + kSizeBranch * static_cast<std::uint64_t>(h.subs.size());
      for (const Hir& x : h.subs) s = sat_add(s, estimate_size(x));
      return s;
    }
    case HirKind::Repetition: {
      const Hir& sub = h.subs[0];
      std::uint64_t x = estimate_size(sub);
      if (h.unbounded) {
        // A min-0 loop over a sub that can be empty costs one copy plus the empty-loop cost. Any
        // other unbounded loop costs max(min, 1) copies plus the loop cost: x{3,} with x costing
        // 10 gives 30 + kSizeLoop.
        if (h.min == 0 && sub.min_len == std::optional<std::uint64_t>(0)) return sat_add(x, kSizeEmptyLoop);
        return sat_add(sat_mul(std::max<std::uint32_t>(h.min, 1), x), kSizeLoop);
      }
      if (h.min == h.max) return sat_mul(h.min, x);
      std::uint64_t s = sat_mul(h.min, x);
      // x{2,5} costs 2x for the required copies, plus 3·(x + kSizeOptionalCopy) for the optional
      // ones, plus kSizeBoundedRepeat.
      s = sat_add(s, sat_mul(h.max - h.min, sat_add(x, kSizeOptionalCopy)));
      return sat_add(s, kSizeBoundedRepeat);
    }
  }
  return 0;
}

std::uint64_t pattern_size(const Hir& h) {
  const std::uint64_t s = estimate_size(h);
  // A size over the limit is returned unchanged. The per-pattern cost is added only within the
  // limit, so a saturated sum never wraps.
  return s > kSizeLimit ? s : s + kSizePattern;
}

}  // namespace lk::regex::detail
