// Line-start sequences (`(?m)^\s*[-*•]\s+(.+)$` and its kin, the shape the sequence matcher
// takes) built from the input's first bytes, on a text made of line pieces from the rest: every
// strategy forced in turn finds the plain Pike VM's match and groups from each start, the
// all-matches loop finds its matches, and that loop's work stays within a constant factor of
// the Pike VM's loop (a loop whose searches each read to the end of the text does not).
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.hpp"
#include "regex/exec.hpp"
#include "regex/hir.hpp"
#include "regex/parse.hpp"
#include "regex/program.hpp"
#include "regex/regex.hpp"
#include "regex/utf8.hpp"

namespace {

using namespace lk::regex::detail;

// Items that repeat (a character or a class; with and without the line breaks), then
// assertions, which take no repetition.
constexpr const char* kItems[] = {
    "\\s",           "[-*\u2022]", ".",   "a",      "b",   "[^\\n]", "[^\\r]",  "[\\s\\S]",
    "\\w",           "\u00E9",     "\\S", "[ab]",   "\\n", "\\r",    " ",       "(?:a|\\s)",
    "[\\s&&[^\\n]]", "\\d",        "x",   "(?i:k)", "\\b", "(?m:$)", "(?mR:$)", "\\B"};
constexpr std::size_t kRepeating = 20;
constexpr const char* kOps[] = {"", "*", "+", "?", "*?", "+?", "??", "{2}", "{2,3}", "{2,}?"};
constexpr const char* kEnds[] = {"", "$", "(?m:$)", "\\b", "(?mR:$)", "\\z", "(x)", ""};
constexpr std::size_t kMaxText = 4096;
constexpr const char* kPieces[] = {"\n", "\r\n", "\r",     " ",      "  ", "- ", "* ",     "\u2022 ",
                                   "\t", "ab",   "a",      "b",      "x",  "1",  "\u00E9", "\u00A0",
                                   "K",  "\n\n", "\u212A", "\r\r\n", "ba", "x ", "\n- a",  "\u2022"};

// The all-matches loop over the plain Pike VM, groups included.
std::vector<std::vector<std::size_t>> reference(const Program& prog, std::string_view text) {
  std::vector<std::vector<std::size_t>> out;
  std::vector<std::size_t> s(prog.nslots);
  std::size_t start = 0, last_end = 0;
  bool have_last = false;
  auto find = [&](std::size_t from) {
    std::fill(s.begin(), s.end(), kUnset);
    return search(prog, text, from, text.size(), false, Mode::Leftmost, s.data(), prog.nslots, Engine::Reference);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  while (start <= text.size()) {
    if (!find(start)) break;
    if (s[0] == s[1] && have_last && s[1] == last_end) {
      if (start >= text.size()) break;
      std::uint32_t cp;
      if (!find(start + decode_utf8(p + start, p + text.size(), cp))) break;
    }
    out.push_back(s);
    start = last_end = s[1];
    have_last = true;
  }
  return out;
}

bool search_with(const Program& prog, std::string_view text, std::size_t start, bool anchored, Engine e,
                 std::vector<std::size_t>& slots) {
  slots.assign(prog.nslots, kUnset);
  return search(prog, text, start, text.size(), anchored, Mode::Leftmost, slots.data(), prog.nslots, e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The pattern: flags, then up to eight items (two bytes each: which item, then its repetition
  // and whether a group opens or closes around it), then the end.
  const std::uint8_t head = data[0];
  const std::size_t nitems = 1 + ((head >> 1) & 7);
  if (size < 1 + 2 * nitems) return 0;
  std::string pattern = head & 1 ? "(?mR)^" : "(?m)^";
  bool open = false;
  for (std::size_t k = 0; k < nitems; ++k) {
    const std::uint8_t a = data[1 + 2 * k], b = data[2 + 2 * k];
    if (!open && (b & 0x40)) {
      pattern += '(';
      open = true;
    }
    const std::size_t item = a % std::size(kItems);
    pattern += kItems[item];
    if (item < kRepeating) pattern += kOps[(b & 0x3F) % std::size(kOps)];
    if (open && (b & 0x80)) {
      pattern += ')';
      open = false;
    }
  }
  if (open) pattern += ')';
  pattern += kEnds[(head >> 4) % std::size(kEnds)];
  // The text: a line piece per byte, its top bits a repeat count, so that long runs of blank or
  // similar lines are common (up to 4 KiB).
  std::string text;
  for (std::size_t k = 1 + 2 * nitems; k < size && text.size() < kMaxText; ++k) {
    static constexpr int kRepeat[] = {1, 1, 1, 1, 2, 5, 40, 400};
    for (int r = kRepeat[data[k] >> 5]; r > 0; --r) text += kPieces[(data[k] & 0x1F) % std::size(kPieces)];
  }

  auto compiled = lk::regex::Regex::compile(pattern);
  if (!std::holds_alternative<lk::regex::Regex>(compiled)) lk::fuzz::fail(pattern.c_str());
  const lk::regex::Regex& re = std::get<lk::regex::Regex>(compiled);
  const auto translated = translate(std::get<Ast>(parse(pattern)));
  const Program prog = compile_program({&std::get<Translated>(translated)});
  LK_FUZZ_CHECK(!prog.sequence.empty());  // every pattern built here has the shape

  // From every start on a short text, from a few on a long one.
  std::vector<std::size_t> want, got;
  const std::size_t stride = text.size() <= 128 ? 1 : text.size() / 13;
  for (std::size_t start = 0; start <= text.size(); start += stride) {
    if (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
    for (const bool anchored : {false, true}) {
      const bool found = search_with(prog, text, start, anchored, Engine::Reference, want);
      for (Engine e : {Engine::Sequence, Engine::Auto, Engine::Dfa, Engine::Backtrack, Engine::Pike, Engine::Literal}) {
        LK_FUZZ_CHECK(search_with(prog, text, start, anchored, e, got) == found);
        if (found) LK_FUZZ_CHECK(got == want);
      }
    }
  }

  // The all-matches loop (the sequence matcher runs it whole) against the Pike VM's, and its work:
  // the Pike VM's loop reads each search's text once at least, so this bound holds for every
  // loop that reads no more than leftmost-first needs.
  std::uint64_t before = lk::regex::thread_step_count();
  const auto ref = reference(prog, text);
  const std::uint64_t ref_steps = lk::regex::thread_step_count() - before;
  before = lk::regex::thread_step_count();
  const auto all = re.captures_iter(text);
  const std::uint64_t steps = lk::regex::thread_step_count() - before;
  LK_FUZZ_CHECK(all.size() == ref.size());
  for (std::size_t m = 0; m < all.size(); ++m) {
    for (std::size_t g = 0; g < all[m].size(); ++g) {
      const std::size_t s = ref[m][2 * g], e = ref[m][2 * g + 1];
      LK_FUZZ_CHECK(all[m][g] == (s == kUnset ? std::nullopt : std::optional(lk::regex::Match{s, e})));
    }
  }
  LK_FUZZ_CHECK(steps <= 4 * ref_steps + 64 * (text.size() + 1));
  LK_FUZZ_CHECK(re.count(text) == ref.size());
  return 0;
}
