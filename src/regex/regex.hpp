// Regular expressions in the module's pattern dialect, matched in time linear in the text.
//
// Texts are valid UTF-8; every offset is a byte offset on a code-point boundary. A compiled
// Regex or RegexSet is immutable and may be searched from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace lk::regex {

struct Match {
  std::size_t start = 0;
  std::size_t end = 0;

  std::string_view text(std::string_view haystack) const { return haystack.substr(start, end - start); }
  friend bool operator==(const Match&, const Match&) = default;
};

// Group spans of one match; groups[0] is the whole match, an unset group is nullopt.
struct Captures {
  std::vector<std::optional<Match>> groups;

  const std::optional<Match>& operator[](std::size_t i) const { return groups[i]; }
  std::size_t size() const { return groups.size(); }
  Match whole() const { return *groups[0]; }
};

// A pattern that does not compile; text() is the report shown to users.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

class Regex {
 public:
  static std::variant<Regex, Error> compile(std::string_view pattern);

  // For the module's own fixed patterns: failing to compile one is a programming error and
  // aborts the process with the report.
  explicit Regex(std::string_view pattern);

  // A process-wide fixed pattern, never freed. Hold it in a function-local static so that it
  // is compiled once, on first use, under the language's one-time initialisation guard:
  //   static const Regex& kWord = Regex::fixed(R"(\b\w+\b)");
  static const Regex& fixed(std::string_view pattern) { return *new Regex(pattern); }

  bool is_match(std::string_view text) const;
  // The leftmost-first match starting at or after `start` (assertions still see the text
  // before it).
  std::optional<Match> find(std::string_view text, std::size_t start = 0) const;
  // Successive non-overlapping matches; an empty match right where the previous match ended
  // is skipped.
  std::vector<Match> find_iter(std::string_view text) const;
  // Calls f(match) for each match find_iter would return, in order, without collecting them.
  // When f returns a bool, false ends the loop.
  template <class F>
  void for_each_match(std::string_view text, F&& f) const {
    for_each_match_impl(text, &call_each<Match, std::remove_reference_t<F>>, context_of(f));
  }
  std::optional<Captures> captures(std::string_view text, std::size_t start = 0) const;
  std::vector<Captures> captures_iter(std::string_view text) const;
  // Calls f(captures) for each match captures_iter would return, in order, without collecting
  // them (the Captures passed is reused from call to call). When f returns a bool, false ends
  // the loop.
  template <class F>
  void for_each_captures(std::string_view text, F&& f) const {
    for_each_captures_impl(text, &call_each<Captures, std::remove_reference_t<F>>, context_of(f));
  }
  // The pieces between the matches of find_iter (always one more piece than matches).
  std::vector<std::string_view> split(std::string_view text) const;
  std::size_t count(std::string_view text) const;

  std::size_t captures_len() const;  // group 0 included
  const std::string& pattern() const;

  struct Impl;

 private:
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  void for_each_match_impl(std::string_view text, bool (*f)(void*, const Match&), void* ctx) const;
  void for_each_captures_impl(std::string_view text, bool (*f)(void*, const Captures&), void* ctx) const;
  // The callback behind the plain function pointer of the loops above: f(item), where a void f
  // goes on and a bool f says whether to.
  template <class Item, class Fn>
  static bool call_each(void* ctx, const Item& item) {
    Fn& fn = *static_cast<Fn*>(ctx);
    if constexpr (std::is_same_v<std::invoke_result_t<Fn&, const Item&>, bool>) {
      return fn(item);
    } else {
      fn(item);
      return true;
    }
  }
  template <class F>
  static void* context_of(F& f) {
    return const_cast<void*>(static_cast<const void*>(std::addressof(f)));
  }
  std::shared_ptr<const Impl> impl_;
};

// Several patterns searched in one pass: which of them match anywhere in a text.
class RegexSet {
 public:
  static std::variant<RegexSet, Error> compile(std::span<const std::string_view> patterns);
  static std::variant<RegexSet, Error> compile(std::initializer_list<std::string_view> patterns) {
    return compile(std::span<const std::string_view>(patterns.begin(), patterns.size()));
  }

  // Indices of the matching patterns, ascending.
  std::vector<std::size_t> matches(std::string_view text) const;
  bool is_match(std::string_view text) const;
  std::size_t size() const;

  struct Impl;

 private:
  explicit RegexSet(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// State visits made by the matchers on the calling thread so far: a machine-independent
// measure of search work, for complexity tests.
std::uint64_t thread_step_count();

}  // namespace lk::regex
