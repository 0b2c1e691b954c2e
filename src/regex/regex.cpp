/*
 * Compiles patterns and answers the public searches. A pattern is parsed, translated, size-checked
 * and compiled into one immutable Program, which every copy of the Regex shares. Single searches
 * call detail::search in Leftmost mode, or in Earliest mode when only existence matters. Every
 * all-matches call goes through for_each, which uses the run matcher or the sequence matcher when
 * the program has that shape, and otherwise loops over searches with the empty-match rule. A
 * RegexSet compiles all its patterns into one program that reports which of them hit.
 */
#include "regex/regex.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <vector>

#include "regex/exec.hpp"
#include "regex/parse.hpp"
#include "regex/program.hpp"
#include "regex/run.hpp"
#include "regex/utf8.hpp"

namespace lk::regex {

using detail::kUnset;

// The pattern text is kept only so that pattern() can return it; searches read prog alone.
struct Regex::Impl {
  std::string pattern;
  detail::Program prog;
};

struct RegexSet::Impl {
  detail::Program prog;
};

namespace {

// Parse and translate; the size check is the caller's (it differs for sets).
std::variant<detail::Translated, Error> front_end(std::string_view pattern) {
  // Errors from either stage become an Error whose report is formatted against the same pattern
  // text.
  auto parsed = detail::parse(pattern);
  if (auto* e = std::get_if<detail::SyntaxError>(&parsed)) {
    return Error(detail::format_error(pattern, *e));
  }
  auto tr = detail::translate(std::get<detail::Ast>(parsed));
  if (auto* e = std::get_if<detail::SyntaxError>(&tr)) {
    return Error(detail::format_error(pattern, *e));
  }
  return std::move(std::get<detail::Translated>(tr));
}

std::uint64_t pattern_size(const detail::Translated& t) { return detail::pattern_size(t.hir); }

// The slots of one search, all unset. Most programs have a few groups: theirs stay on the stack,
// since an allocation would cost more than a search answered at once.
class SlotBuffer {
 public:
  // With more than kInline (16) slots, the heap vector holds them and p_ is pointed at it;
  // otherwise p_ keeps pointing at inline_ and only its first n entries are reset.
  explicit SlotBuffer(std::uint32_t n) : n_(n) {
    if (n > kInline) {
      heap_.assign(n, kUnset);
      p_ = heap_.data();
    } else {
      std::fill_n(inline_, n, kUnset);
    }
  }
  // Copying is deleted because a copied p_ would still point into the source's inline_ array.
  SlotBuffer(const SlotBuffer&) = delete;
  SlotBuffer& operator=(const SlotBuffer&) = delete;

  std::size_t* data() noexcept { return p_; }
  std::uint32_t size() const noexcept { return n_; }
  std::size_t& operator[](std::size_t i) noexcept { return p_[i]; }

 private:
  static constexpr std::uint32_t kInline = 16;
  std::size_t inline_[kInline];
  std::vector<std::size_t> heap_;
  std::size_t* p_ = inline_;
  std::uint32_t n_;
};

// The all-matches loop shared by find_iter, for_each_match, captures_iter, split and count;
// f returns false to end it.
template <class F>
void for_each(const detail::Program& prog, std::string_view text, std::uint32_t nslots, F&& f) {
  // The whole text is scanned once, unanchored, from 0 to its end; steps are counted locally and
  // added to the thread's total once.
  if (prog.run.valid) {
    // One pass for all the matches (the program has no groups: nslots is 2).
    std::uint64_t steps = 0;
    std::size_t span[2];
    detail::run_matches(prog, reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0, text.size(), false,
                        steps, [&](std::size_t s, std::size_t e) {
                          span[0] = s;
                          span[1] = e;
                          return f(static_cast<const std::size_t*>(span));
                        });
    detail::thread_steps() += steps;
    return;
  }
  // At least two entries, because the loop below reads slots[0] and slots[1].
  SlotBuffer slots(std::max<std::uint32_t>(nslots, 2));
  if (!prog.sequence.empty()) {
    // The sequence matcher runs the whole loop, with no search set up per match.
    using Fn = std::remove_reference_t<F>;
    // The callable travels as a void* context, with a captureless trampoline that casts it back to
    // Fn, so sequence_for_each can stay a non-template function.
    detail::sequence_for_each(
        prog, text, slots.data(), slots.size(),
        [](void* ctx, const std::size_t* s) { return (*static_cast<Fn*>(ctx))(s); },
        const_cast<void*>(static_cast<const void*>(std::addressof(f))));
    return;
  }
  std::size_t start = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // The bound is <=, not <, so that an empty match at the very end of the text can still be found.
  while (start <= text.size()) {
    if (!detail::search(prog, text, start, text.size(), false, detail::Mode::Leftmost, slots.data(), nslots)) {
      break;
    }
    // An empty match right where the previous match ended is skipped by searching again one code
    // point later. Example: `a*` on "ab" gives [0,1); from 1 it finds [1,1), equal to last_end, so
    // it searches from 2 and gets [2,2); from 2 it finds [2,2) again and stops at the end.
    if (slots[0] == slots[1] && have_last && slots[1] == last_end) {
      if (start >= text.size()) break;
      std::uint32_t cp;
      // Stepping a whole code point keeps the next start on a code-point boundary.
      std::size_t next = start + detail::decode_utf8(p + start, p + text.size(), cp);
      if (!detail::search(prog, text, next, text.size(), false, detail::Mode::Leftmost, slots.data(), nslots)) {
        break;
      }
    }
    if (!f(slots.data())) break;
    // After an empty match, start does not move, and the skip rule above keeps the loop from
    // returning the same empty match again.
    start = slots[1];
    last_end = slots[1];
    have_last = true;
  }
}

// Fills c with the groups of slots (its vector keeps its storage from call to call).
void fill_captures(Captures& c, const std::size_t* slots, std::uint32_t nslots) {
  // A group is set only when both of its slots are set; resize reuses the vector's storage when
  // for_each_captures refills the same Captures.
  c.groups.resize(nslots / 2);
  for (std::uint32_t g = 0; g < nslots / 2; ++g) {
    if (slots[2 * g] != kUnset && slots[2 * g + 1] != kUnset) {
      c.groups[g] = Match{slots[2 * g], slots[2 * g + 1]};
    } else {
      c.groups[g].reset();
    }
  }
}

Captures to_captures(const std::size_t* slots, std::uint32_t nslots) {
  Captures c;
  fill_captures(c, slots, nslots);
  return c;
}

}  // namespace

// A failed parse or translation, or a size over kSizeLimit, returns an Error before anything is
// compiled.
std::variant<Regex, Error> Regex::compile(std::string_view pattern) {
  auto fe = front_end(pattern);
  if (auto* e = std::get_if<Error>(&fe)) return std::move(*e);
  const auto& t = std::get<detail::Translated>(fe);
  if (pattern_size(t) > detail::kSizeLimit) return Error(detail::size_limit_text());
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->prog = detail::compile_program({&t});
  // Impl is built mutable and then frozen as const, so copies of the Regex share one program.
  return Regex(std::shared_ptr<const Impl>(std::move(impl)));
}

Regex::Regex(std::string_view pattern) {
  auto r = compile(pattern);
  if (auto* e = std::get_if<Error>(&r)) {
    std::fprintf(stderr, "fixed pattern failed to compile:\n%s\n", e->text().c_str());
    std::abort();
  }
  impl_ = std::get<Regex>(std::move(r)).impl_;
}

bool Regex::is_match(std::string_view text) const {
  // Earliest mode with no slots: the search may stop at the first match it finds, without working
  // out its span.
  return detail::search(impl_->prog, text, 0, text.size(), false, detail::Mode::Earliest, nullptr, 0);
}

std::optional<Match> Regex::find(std::string_view text, std::size_t start) const {
  // Only group 0's two slots are asked for, so the search resolves no other groups.
  std::size_t slots[2] = {kUnset, kUnset};
  if (!detail::search(impl_->prog, text, start, text.size(), false, detail::Mode::Leftmost, slots, 2)) {
    return std::nullopt;
  }
  return Match{slots[0], slots[1]};
}

std::vector<Match> Regex::find_iter(std::string_view text) const {
  std::vector<Match> out;
  for_each(impl_->prog, text, 2, [&](const std::size_t* s) {
    out.push_back(Match{s[0], s[1]});
    return true;
  });
  return out;
}

void Regex::for_each_match_impl(std::string_view text, bool (*f)(void*, const Match&), void* ctx) const {
  for_each(impl_->prog, text, 2, [&](const std::size_t* s) { return f(ctx, Match{s[0], s[1]}); });
}

std::optional<Captures> Regex::captures(std::string_view text, std::size_t start) const {
  const std::uint32_t n = impl_->prog.nslots;
  SlotBuffer slots(n);
  if (!detail::search(impl_->prog, text, start, text.size(), false, detail::Mode::Leftmost, slots.data(), n)) {
    return std::nullopt;
  }
  return to_captures(slots.data(), n);
}

std::vector<Captures> Regex::captures_iter(std::string_view text) const {
  std::vector<Captures> out;
  const std::uint32_t n = impl_->prog.nslots;
  for_each(impl_->prog, text, n, [&](const std::size_t* s) {
    out.push_back(to_captures(s, n));
    return true;
  });
  return out;
}

void Regex::for_each_captures_impl(std::string_view text, bool (*f)(void*, const Captures&), void* ctx) const {
  const std::uint32_t n = impl_->prog.nslots;
  Captures c;
  for_each(impl_->prog, text, n, [&](const std::size_t* s) {
    fill_captures(c, s, n);
    return f(ctx, c);
  });
}

// Pieces lie between consecutive matches. Example: `,` on "a,b" matches [1,2), giving "a" and then
// the tail "b"; a match at offset 0 gives an empty first piece.
std::vector<std::string_view> Regex::split(std::string_view text) const {
  std::vector<std::string_view> out;
  std::size_t last = 0;
  for_each(impl_->prog, text, 2, [&](const std::size_t* s) {
    out.push_back(text.substr(last, s[0] - last));
    last = s[1];
    return true;
  });
  out.push_back(text.substr(last));
  return out;
}

std::size_t Regex::count(std::string_view text) const {
  std::size_t n = 0;
  for_each(impl_->prog, text, 2, [&](const std::size_t*) {
    ++n;
    return true;
  });
  return n;
}

std::size_t Regex::captures_len() const { return impl_->prog.nslots / 2; }

const std::string& Regex::pattern() const { return impl_->pattern; }

std::variant<RegexSet, Error> RegexSet::compile(std::span<const std::string_view> patterns) {
  // Every pattern parses before any translates, and the size is the sum over the set.
  std::vector<detail::Ast> asts;
  // Every pattern is parsed before any is translated, so a syntax error in a later pattern is
  // reported before a translation error in an earlier one.
  for (std::string_view p : patterns) {
    auto parsed = detail::parse(p);
    if (auto* e = std::get_if<detail::SyntaxError>(&parsed)) return Error(detail::format_error(p, *e));
    asts.push_back(std::move(std::get<detail::Ast>(parsed)));
  }
  std::vector<detail::Translated> trs;
  for (std::size_t i = 0; i < asts.size(); ++i) {
    auto tr = detail::translate(asts[i]);
    if (auto* e = std::get_if<detail::SyntaxError>(&tr)) {
      return Error(detail::format_error(patterns[i], *e));
    }
    trs.push_back(std::move(std::get<detail::Translated>(tr)));
  }
  std::uint64_t total = 0;
  for (const auto& t : trs) {
    std::uint64_t s = pattern_size(t);
    // A saturating sum: once the total or a single size passes the limit, total stays at
    // kSizeLimit + 1, so a later addition cannot overflow back under it.
    total = total > detail::kSizeLimit || s > detail::kSizeLimit ? detail::kSizeLimit + 1 : total + s;
  }
  if (total > detail::kSizeLimit) return Error(detail::size_limit_text());
  auto impl = std::make_shared<Impl>();
  if (!trs.empty()) {
    std::vector<const detail::Translated*> ptrs;
    for (const auto& t : trs) ptrs.push_back(&t);
    impl->prog = detail::compile_program(ptrs);
  } else {
    // An empty set is never compiled; npatterns 0 makes matches() return at once without
    // searching.
    impl->prog.npatterns = 0;
  }
  return RegexSet(std::shared_ptr<const Impl>(std::move(impl)));
}

std::vector<std::size_t> RegexSet::matches(std::string_view text) const {
  std::vector<std::size_t> out;
  if (impl_->prog.npatterns == 0) return out;
  std::vector<bool> hit;
  detail::search_set(impl_->prog, text, hit);
  // hit is indexed by pattern, so the indices come out in ascending order.
  for (std::size_t i = 0; i < hit.size(); ++i) {
    if (hit[i]) out.push_back(i);
  }
  return out;
}

// The full list of matching patterns is built even though only its emptiness is needed.
bool RegexSet::is_match(std::string_view text) const { return !matches(text).empty(); }

std::size_t RegexSet::size() const { return impl_->prog.npatterns; }

std::uint64_t thread_step_count() { return detail::thread_steps(); }

}  // namespace lk::regex
