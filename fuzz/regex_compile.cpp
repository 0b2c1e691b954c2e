// Random patterns: compiling never fails other than with a report, and a compiled pattern finds
// the same matches, groups included, as the plain reference Pike VM from every start of a few
// texts (the part of the input after the first NUL among them), each engine forced in turn.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.hpp"
#include "regex/exec.hpp"
#include "regex/hir.hpp"
#include "regex/parse.hpp"
#include "regex/program.hpp"
#include "regex/regex.hpp"

namespace {

using namespace lk::regex::detail;

bool search_with(const Program& prog, std::string_view text, std::size_t start, Mode mode, Engine e,
                 std::vector<std::size_t>& slots) {
  slots.assign(prog.nslots, kUnset);
  return search(prog, text, start, text.size(), false, mode, slots.data(),
                mode == Mode::Earliest ? 0 : static_cast<std::uint32_t>(prog.nslots), e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view pattern, own_text;
  lk::fuzz::split_pair(lk::fuzz::as_text(data, size), pattern, own_text);
  if (!lk::fuzz::valid_utf8(pattern) || !lk::fuzz::valid_utf8(own_text)) return 0;

  auto compiled = lk::regex::Regex::compile(pattern);
  if (auto* e = std::get_if<lk::regex::Error>(&compiled)) {
    LK_FUZZ_CHECK(!e->text().empty() && lk::fuzz::valid_utf8(e->text()));
    return 0;
  }
  const auto parsed = parse(pattern);
  const auto translated = translate(std::get<Ast>(parsed));
  const Program prog = compile_program({&std::get<Translated>(translated)});

  const std::string texts[] = {std::string(own_text), "ab a\nb\u00e9 AB_1 \u03a3x", "", "aaaaaaaaaaaaaaaaaaaab"};
  std::vector<std::size_t> want, got;
  for (const std::string& text : texts) {
    for (std::size_t start = 0; start <= text.size(); ++start) {
      if (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
      const bool found = search_with(prog, text, start, Mode::Leftmost, Engine::Reference, want);
      for (Engine e : {Engine::Auto, Engine::Backtrack, Engine::Pike, Engine::Literal, Engine::Sequence}) {
        LK_FUZZ_CHECK(search_with(prog, text, start, Mode::Leftmost, e, got) == found);
        if (found) LK_FUZZ_CHECK(got == want);
      }
      LK_FUZZ_CHECK(search_with(prog, text, start, Mode::Earliest, Engine::Auto, got) == found);
    }
  }
  return 0;
}
