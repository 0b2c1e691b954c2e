// The matchers must agree on every search, captures included, with each other and with a
// plain Pike VM that skips no start and no branch: random patterns over a small alphabet,
// random texts, each engine forced in turn.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "regex/exec.hpp"
#include "regex/hir.hpp"
#include "regex/parse.hpp"
#include "regex/program.hpp"

namespace {

using namespace lk::regex::detail;

class PatternGen {
 public:
  explicit PatternGen(std::uint32_t seed) : rng_(seed) {}

  std::string pattern() { return alt(0); }

  std::string text() {
    static const char* kPieces[] = {"a", "b", "c", " ", "\n", "\u00E9", "ab", "\r"};
    std::string t;
    int n = pick(12);
    for (int i = 0; i < n; ++i) t += kPieces[pick(8)];
    return t;
  }

 private:
  std::mt19937 rng_;
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

  std::string alt(int depth) {
    std::string s = concat(depth);
    while (pick(4) == 0) s += "|" + concat(depth);
    return s;
  }
  std::string concat(int depth) {
    std::string s;
    int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) s += repeat(depth);
    return s;
  }
  std::string repeat(int depth) {
    std::string a = atom(depth);
    static const char* kOps[] = {"", "", "*", "+", "?", "*?", "+?", "??", "{2}", "{0,2}", "{1,}", "{1,3}?"};
    return a + kOps[pick(12)];
  }
  std::string atom(int depth) {
    static const char* kAtoms[] = {"a", "b", "c", ".", "[ab]", "[^a]", "\\w", "\\s", "\\b", "\\B", "^",
                                   "$", "(?m:^)", "(?m:$)", "\u00E9", "(?i)A", "\\b{start}", "",
                                   "ab", "[ab]{2,}", "\\n", "(?mR:^)", "\\A"};
    if (depth < 3 && pick(4) == 0) {
      switch (pick(3)) {
        case 0: return "(" + alt(depth + 1) + ")";
        case 1: return "(?:" + alt(depth + 1) + ")";
        default: return "(?P<g" + std::to_string(depth) + std::to_string(pick(1000)) + ">" + alt(depth + 1) + ")";
      }
    }
    return kAtoms[pick(23)];
  }
};

std::vector<std::size_t> run(const Program& prog, const std::string& text, std::size_t start,
                             Mode mode, Engine e, bool& found) {
  std::uint32_t n = mode == Mode::Earliest ? 0 : prog.nslots;
  std::vector<std::size_t> slots(prog.nslots, kUnset);
  found = search(prog, text, start, text.size(), false, mode, slots.data(), n, e);
  return slots;
}

TEST(RegexDifferential, EnginesAgree) {
  PatternGen gen(20240611);
  int compared = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string pat = gen.pattern();
    auto parsed = parse(pat);
    if (!std::holds_alternative<Ast>(parsed)) continue;
    auto tr = translate(std::get<Ast>(parsed));
    if (!std::holds_alternative<Translated>(tr)) continue;
    const Translated& t = std::get<Translated>(tr);
    Program prog = compile_program({&t});
    for (int k = 0; k < 5; ++k) {
      std::string text = gen.text();
      for (std::size_t start = 0; start <= text.size(); ++start) {
        if (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
        bool fb, fp, fa;
        auto sb = run(prog, text, start, Mode::Leftmost, Engine::Backtrack, fb);
        auto sp = run(prog, text, start, Mode::Leftmost, Engine::Pike, fp);
        auto sa = run(prog, text, start, Mode::Leftmost, Engine::Auto, fa);
        bool fr;
        auto sr = run(prog, text, start, Mode::Leftmost, Engine::Reference, fr);
        ASSERT_EQ(fb, fr) << pat << " on [" << text << "] from " << start;
        ASSERT_EQ(fp, fr) << pat << " on [" << text << "] from " << start;
        ASSERT_EQ(fa, fr) << pat << " on [" << text << "] from " << start;
        if (fr) {
          ASSERT_EQ(sb, sr) << pat << " on [" << text << "] from " << start;
          ASSERT_EQ(sp, sr) << pat << " on [" << text << "] from " << start;
          ASSERT_EQ(sa, sr) << pat << " on [" << text << "] from " << start;
        }
        bool eb, ep;
        run(prog, text, start, Mode::Earliest, Engine::Backtrack, eb);
        run(prog, text, start, Mode::Earliest, Engine::Pike, ep);
        ASSERT_EQ(eb, fb) << pat << " on [" << text << "] from " << start;
        ASSERT_EQ(ep, fb) << pat << " on [" << text << "] from " << start;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 50000);
}

// Long texts push the automatic choice through its window logic and the capture pass; it must
// still agree with the plain Pike VM.
TEST(RegexDifferential, LongTextsAgree) {
  PatternGen gen(7);
  for (int i = 0; i < 300; ++i) {
    std::string pat = gen.pattern();
    auto parsed = parse(pat);
    if (!std::holds_alternative<Ast>(parsed)) continue;
    auto tr = translate(std::get<Ast>(parsed));
    if (!std::holds_alternative<Translated>(tr)) continue;
    const Translated& t = std::get<Translated>(tr);
    Program prog = compile_program({&t});
    std::string text;
    while (text.size() < 40000) text += gen.text();
    for (std::size_t start : {std::size_t{0}, text.size() / 3}) {
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
      bool fp, fa;
      auto sp = run(prog, text, start, Mode::Leftmost, Engine::Reference, fp);
      auto sa = run(prog, text, start, Mode::Leftmost, Engine::Auto, fa);
      ASSERT_EQ(fa, fp) << pat;
      if (fa) {
        ASSERT_EQ(sa, sp) << pat;
      }
    }
  }
}

}  // namespace
