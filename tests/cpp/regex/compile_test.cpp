// Golden tests of the compiler: the program and its analysis for a few small patterns, as
// dump() shows them. A change here is a change of what the matchers run.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "regex/hir.hpp"
#include "regex/parse.hpp"
#include "regex/program.hpp"

namespace {

using namespace lk::regex::detail;

// Parses, translates and compiles one pattern, then returns the program's dump. A failure at
// either stage returns a marker string, so a bad pattern shows up as a golden mismatch instead of
// an exception.
std::string compiled(std::string_view pattern) {
  auto parsed = parse(pattern);
  if (!std::holds_alternative<Ast>(parsed)) return "<parse error>";
  auto tr = translate(std::get<Ast>(parsed));
  if (!std::holds_alternative<Translated>(tr)) return "<translate error>";
  const Translated& t = std::get<Translated>(tr);
  // compile_program takes a list of translated patterns; one entry gives the "patterns 1" header.
  return dump(compile_program({&t}));
}

// One pattern and the exact dump text it must produce, line breaks included.
struct Golden {
  const char* pattern;
  const char* program;
};

TEST(RegexCompile, Golden) {
  // In every row the program opens with save 0, closes with save 1 and then match 0, and each
  // capture group adds two slots. So (a)?c and (b+) report 4 slots. A split lists its targets in
  // priority order, each with the bytes that can start that branch in brackets. The lazy a*?
  // therefore lists its exit, 4 [b], before the loop, 3 [a]. The lines after the program are the
  // analysis that the matchers use: prefix, lead, chain, the first- and second-byte tables,
  // folding and anchoring. A row changes whenever any of these changes.
  const Golden rows[] = {
      {R"(ab)", R"(patterns 1, slots 2, start 0
0: save 0 -> 1
1: char a -> 2
2: char b -> 3
3: save 1 -> 4
4: match 0
prefix "ab", rare byte 1
chain 1 2
first bytes a
)"},
      {R"(a+b)", R"(patterns 1, slots 2, start 0
0: save 0 -> 1
1: char a -> 2
2: split 1 [a], 3 [b]
3: char b -> 4
4: save 1 -> 5
5: match 0
prefix "a", rare byte 0
chain 1
first bytes a
second bytes a[ab]
folded a then a b
)"},
      {R"(\b[a-z]+\b)", R"(patterns 1, slots 2, start 0
class 0 [a-z]
0: save 0 -> 1
1: look word -> 2
2: class 0 -> 3
3: split 2 [abcdefghijklmnopqrstuvwxyz], 4 [*]
4: look word -> 5
5: save 1 -> 6
6: match 0
chain 2
first bytes a b c d e f g h i j k l m n o p q r s t u v w x y z
run of class 0, boundary before, boundary after
)"},
      {R"((?m)^x)", R"(patterns 1, slots 2, start 0
0: save 0 -> 1
1: look start-lf -> 2
2: char x -> 3
3: save 1 -> 4
4: match 0
prefix "x", rare byte 0
chain 2
first bytes (and the text start) x0A(after)
after a line break [x]
sequence save 0 look c120 save 1
)"},
      {R"((?m)^a*?(b+)c??$)", R"(patterns 1, slots 4, start 0
0: save 0 -> 1
1: look start-lf -> 2
2: split 4 [b], 3 [a]
3: char a -> 2
4: save 2 -> 5
5: char b -> 6
6: split 5 [b], 7 [*]
7: save 3 -> 8
8: split 10 [*], 9 [c]
9: char c -> 10
10: look end-lf -> 11
11: save 1 -> 12
12: match 0
first bytes (and the text start) x0A(after)
after a line break [ab]
sequence save 0 look c97*? save 2 c98 c98* save 3 c99?? look save 1
)"},
      {R"(a|bc)", R"(patterns 1, slots 2, start 0
0: save 0 -> 1
1: split 2 [a], 3 [b]
2: char a -> 5
3: char b -> 4
4: char c -> 5
5: save 1 -> 6
6: match 0
first bytes a b
second bytes a[*] b[c]
)"},
      {R"((a)?c)", R"(patterns 1, slots 4, start 0
0: save 0 -> 1
1: split 2 [a], 5 [c]
2: save 2 -> 3
3: char a -> 4
4: save 3 -> 5
5: char c -> 6
6: save 1 -> 7
7: match 0
first bytes a c
second bytes a[c] c[*]
)"},
      {R"(\Aab*)", R"(patterns 1, slots 2, start 0
0: save 0 -> 1
1: look start -> 2
2: char a -> 3
3: split 4 [b], 5 [*]
4: char b -> 3
5: save 1 -> 6
6: match 0
anchored at the start
prefix "a", rare byte 0
chain 2
first bytes (and the text start)
)"},
      {R"((?:ab|ac)d)", R"(patterns 1, slots 2, start 0
0: save 0 -> 1
1: char a -> 2
2: split 3 [b], 4 [c]
3: char b -> 5
4: char c -> 5
5: char d -> 6
6: save 1 -> 7
7: match 0
prefix "a", rare byte 0
chain 1
first bytes a
second bytes a[bc]
folded a then b c
)"},
      {R"([α-γ]x)", R"(patterns 1, slots 2, start 0
class 0 [U+03B1-U+03B3]
0: save 0 -> 1
1: class 0 -> 2
2: char x -> 3
3: save 1 -> 4
4: match 0
chain 1 2
first bytes xCE
second bytes xCE[xB1xB2xB3]
folded xEE then xB1 xB2 xB3
)"},
      // Case partners outside ASCII keep their own second bytes (K and U+212A, s and U+017F).
      {R"((?i)ok|sa)", R"(patterns 1, slots 2, start 0
class 0 [O o]
class 1 [K k U+212A]
class 2 [S s U+017F]
class 3 [A a]
0: save 0 -> 1
1: split 2 [Oo], 4 [SsxC5]
2: class 0 -> 3
3: class 1 -> 6
4: class 2 -> 5
5: class 3 -> 6
6: save 1 -> 7
7: match 0
first bytes O S o s xC5
second bytes O[KkxE2] S[Aa] o[KkxE2] s[Aa] xC5[xBF]
folded o s xE5 then a k xBF xE2
)"},
      // Leading letters that match in either case are searched for as one literal; so is what
      // all branches begin with.
      {R"((?i)ab(?-i)C)", R"(patterns 1, slots 2, start 0
class 0 [A a]
class 1 [B b]
0: save 0 -> 1
1: class 0 -> 2
2: class 1 -> 3
3: char C -> 4
4: save 1 -> 5
5: match 0
lead "abC" ^^.
chain 1 2 3
first bytes A a
second bytes A[Bb] a[Bb]
folded a then b
)"},
      {R"(x(?i:ab)|x(?i:ac)d)", R"(patterns 1, slots 2, start 0
class 0 [A a]
class 1 [B b]
class 2 [C c]
0: save 0 -> 1
1: char x -> 2
2: class 0 -> 3
3: split 4 [Bb], 5 [Cc]
4: class 1 -> 7
5: class 2 -> 6
6: char d -> 7
7: save 1 -> 8
8: match 0
prefix "x", rare byte 0
lead "xa" .^
chain 1 2
first bytes x
second bytes x[Aa]
folded x then a
)"},
      // The text start is a candidate of its own; the table covers what follows it too.
      {R"((?:^|\s)ab)", R"(patterns 1, slots 2, start 0
class 0 [U+0009-U+000D U+0020 U+0085 U+00A0 U+1680 U+2000-U+200A U+2028-U+2029 U+202F U+205F U+3000]
0: save 0 -> 1
1: split 2 [a], 3 [x09x0Ax0Bx0Cx0Dx20xC2xE1xE2xE3]
2: look start -> 4
3: class 0 -> 4
4: char a -> 5
5: char b -> 6
6: save 1 -> 7
7: match 0
first bytes (and the text start) x09 x0A x0B x0C x0D x20 xC2 xE1 xE2 xE3
second bytes x09[a] x0A[a] x0B[a] x0C[a] x0D[a] x20[a] xC2[x85xA0] xE1[x9A] xE2[x80x81] xE3[x80]
folded x20 ) * + , - xE1 xE2 xE3 then a xA0 xA1 xA5 xBA
)"},
      {R"([ab]{2,}c)", R"(patterns 1, slots 2, start 0
class 0 [a-b]
0: save 0 -> 1
1: class 0 -> 2
2: class 0 -> 3
3: split 2 [ab], 4 [c]
4: char c -> 5
5: save 1 -> 6
6: match 0
chain (one class) 1 2
first bytes a b
second bytes a[ab] b[ab]
folded a b then a b
no start inside a run of the chain's class
)"},
  };
  // Each mismatch names its pattern, and the loop goes on, so one run reports every differing row.
  for (const Golden& g : rows) EXPECT_EQ(compiled(g.pattern), g.program) << g.pattern;
}

}  // namespace
