// Random texts on the module's fixed patterns: every match, group and count the engine reports
// is the one the plain reference Pike VM finds.
#include <fstream>
#include <sstream>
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

// The public Regex and the internal Program compiled from the same pattern; the Program is run on
// the reference engine.
struct Fixed {
  lk::regex::Regex re;
  Program prog;
};

// The fixed patterns, one per line of the benchmark's table (name, operation, pattern).
std::vector<Fixed> load() {
  std::ifstream f(LK_FIXED_PATTERNS);
  // fail aborts, so a missing table stops the run.
  if (!f) lk::fuzz::fail("cannot read " LK_FIXED_PATTERNS);
  std::vector<Fixed> out;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Everything after the second tab is the pattern, tabs included: "n\tfind\ta\tb" gives "a\tb".
    const std::string pattern = line.substr(line.find('\t', line.find('\t') + 1) + 1);
    // Each fixed pattern is expected to parse and translate; std::get throws otherwise.
    const auto parsed = parse(pattern);
    const auto translated = translate(std::get<Ast>(parsed));
    out.push_back(Fixed{lk::regex::Regex(pattern), compile_program({&std::get<Translated>(translated)})});
  }
  // A table with fewer than 30 patterns aborts the run.
  if (out.size() < 30) lk::fuzz::fail("too few fixed patterns");
  return out;
}

// The all-matches loop over the reference Pike VM, groups included.
std::vector<lk::regex::Captures> reference(const Program& prog, std::string_view text) {
  std::vector<lk::regex::Captures> out;
  std::vector<std::size_t> s(prog.nslots);
  std::size_t start = 0, last_end = 0;
  bool have_last = false;
  auto find = [&](std::size_t from) {
    std::fill(s.begin(), s.end(), kUnset);
    return search(prog, text, from, text.size(), false, Mode::Leftmost, s.data(),
                  static_cast<std::uint32_t>(prog.nslots), Engine::Reference);
  };
  while (start <= text.size()) {
    if (!find(start)) break;
    // An empty match at the previous match's end is not reported; the search restarts one whole
    // UTF-8 character later. For a* on "ab": [0,1), then the empty match at 1 is skipped and [2,2)
    // is found; at 2 the loop ends.
    if (s[0] == s[1] && have_last && s[1] == last_end) {
      if (start >= text.size()) break;
      std::uint32_t cp;
      const auto* p = reinterpret_cast<const unsigned char*>(text.data());
      // The retried match is taken as found, even when empty.
      if (!find(start + decode_utf8(p + start, p + text.size(), cp))) break;
    }
    lk::regex::Captures c;
    // Slot pairs become groups; an unset start means the group did not take part.
    for (std::size_t g = 0; g < s.size() / 2; ++g)
      c.groups.push_back(s[2 * g] == kUnset
                             ? std::nullopt
                             : std::optional<lk::regex::Match>(lk::regex::Match{s[2 * g], s[2 * g + 1]}));
    out.push_back(std::move(c));
    start = last_end = s[1];
    have_last = true;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Loaded once, on the first input.
  static const std::vector<Fixed> patterns = load();
  const std::string_view text = lk::fuzz::as_text(data, size);
  if (!lk::fuzz::valid_utf8(text)) return 0;
  for (const Fixed& f : patterns) {
    const auto want = reference(f.prog, text);
    const auto got = f.re.captures_iter(text);
    LK_FUZZ_CHECK(got.size() == want.size());
    // Every group must agree, absent ones included, as well as the count.
    for (std::size_t i = 0; i < got.size(); ++i) LK_FUZZ_CHECK(got[i].groups == want[i].groups);
    const auto spans = f.re.find_iter(text);
    LK_FUZZ_CHECK(spans.size() == want.size() && f.re.count(text) == want.size());
    for (std::size_t i = 0; i < spans.size(); ++i) LK_FUZZ_CHECK(spans[i] == want[i].whole());
    // is_match must agree with whether the reference found anything.
    LK_FUZZ_CHECK(f.re.is_match(text) == !want.empty());
  }
  return 0;
}
