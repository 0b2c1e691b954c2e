#include <gtest/gtest.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/text.hpp"

using namespace lk::text;

TEST(WhiteSpace, IsExactlyTheUnicodeProperty) {
  std::vector<char32_t> ws;
  for (char32_t c = 0; c < 0x110000; ++c)
    if (is_white_space(c)) ws.push_back(c);
  EXPECT_EQ(ws.size(), 25u);
  for (char32_t c : {0x200Bu, 0xFEFFu, 0x180Eu, 0x1Cu, 0x1Fu})
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {0x85u, 0xA0u, 0x2007u, 0x202Fu, 0x3000u})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
}

TEST(Split, CutsAtUnicodeWhiteSpaceOnly) {
  // U+00A0 and U+3000 split; U+200B and U+180E do not.
  const std::string s = "  a\u00A0b\u3000c\u200Bd e\u180Ef\n";
  const auto words = split_whitespace(s);
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "b");
  EXPECT_EQ(words[2], "c\u200Bd");
  EXPECT_EQ(words[3], "e\u180Ef");
  EXPECT_TRUE(split_whitespace(" \t\u2028 ").empty());
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("\u3000 ab c\u00A0\n"), "ab c");
  EXPECT_EQ(trim("\u200Bx\u200B"), "\u200Bx\u200B");
  EXPECT_EQ(trim("  "), "");
  EXPECT_EQ(trim(""), "");
  // Multi-byte characters at the back are read whole, White_Space or not.
  EXPECT_EQ(trim("x\u2029\u3000\u0085"), "x");
  EXPECT_EQ(trim(" \u00e9"), "\u00e9");
  EXPECT_EQ(trim("\U0001F600\u205F"), "\U0001F600");
  EXPECT_EQ(trim("\u3000a\u3000b\u3000"), "a\u3000b");
}

struct LowerCase {
  const char* in;
  const char* out;
};

class Lower : public ::testing::TestWithParam<LowerCase> {};

TEST_P(Lower, FullMappingInTheRootLocale) { EXPECT_EQ(to_lower(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Lower,
    ::testing::Values(LowerCase{"HeLLo World", "hello world"},
                      LowerCase{"\u0130stanbul", "i\u0307stanbul"},  // two code points
                      LowerCase{"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
                      LowerCase{"\u039F\u0394\u039F\u03A3.\u0391", "\u03BF\u03B4\u03BF\u03C3.\u03B1"},
                      LowerCase{"\u039F\u0394\u039F\u03A3'S", "\u03BF\u03B4\u03BF\u03C3's"}, LowerCase{"", ""}));

// Texts longer than ICU's 32-bit lengths are lower-cased in pieces. The real piece is 256 MiB;
// small pieces put cuts everywhere, next to capital sigmas and inside long runs of
// case-ignorable characters (whose Final_Sigma reading crosses any cut made there).
TEST(Lower, PiecesGiveTheWholeTextMapping) {
  const std::vector<std::string> alphabet = {"\u03A3",     "\u03A3", "\u03A3", "a",      "A",      " ",
                                             "1",          "'",      ".",      ":",      "\u0301", "\u0301",
                                             "\u0345",     "\u02B0", "\u00AD", "\u0130", "\u4E00", "\U0001D400",
                                             "\U00010400", "\u1E9E", "\u2126", "\u00DF"};
  std::mt19937 rng(20);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 40);
    const std::size_t pick = rng() % 4;  // some texts draw only sigmas and case-ignorables
    for (int k = 0; k < n; ++k) {
      const std::size_t i =
          pick == 0 ? std::vector<std::size_t>{0, 6, 7, 8, 10, 12}[rng() % 6] : rng() % alphabet.size();
      s += alphabet[i];
    }
    const std::string whole = to_lower(s);
    for (std::size_t piece : {1u, 2u, 3u, 5u, 8u, 13u})
      ASSERT_EQ(detail::to_lower_in_pieces(s, piece), whole) << "piece " << piece << " text " << s;
  }
}

TEST(Lower, LongCaseIgnorableRunsAcrossPieces) {
  std::string marks;
  for (int k = 0; k < 200; ++k) marks += "\u0301";
  for (const std::string& s : {"A\u03A3" + marks + "\u03A3" + marks, "A\u03A3" + marks + "B", marks + "\u03A3" + marks,
                               "\u03A3\u03A3\u03A3" + marks + "\u03A3 \u03A3"}) {
    const std::string whole = to_lower(s);
    for (std::size_t piece : {1u, 7u, 64u, 399u}) EXPECT_EQ(detail::to_lower_in_pieces(s, piece), whole);
  }
}

// Reference splitter, one code point at a time.
std::vector<std::string_view> plain_split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    const std::size_t at = i;
    if (is_white_space(next_cp(s, i))) {
      if (in_word) out.push_back(s.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = at;
    }
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string> words_lowered_whole(std::string_view text) {
  const std::string lowered = to_lower(text);
  std::vector<std::string> out;
  for (std::string_view w : plain_split(lowered)) out.emplace_back(w);
  return out;
}

std::vector<std::string> words_lowered_each(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view w : plain_split(text)) out.push_back(to_lower(w));
  return out;
}

// The word signals lower-case a whole text and then split it, where the rule is to split and
// lower-case each word. That holds because no White_Space character is cased, case-ignorable or
// changed by lower-casing, and nothing else lowers to White_Space: checked here over every code
// point, then on the one context-dependent mapping (Final_Sigma) next to every White_Space
// character.
TEST(Lower, NoCharacterLowersToOrFromWhiteSpace) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    append_utf8(s, c);
    const std::string l = to_lower(s);
    if (is_white_space(c)) {
      EXPECT_EQ(l, s) << static_cast<unsigned>(c);
      EXPECT_FALSE(u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED)) << static_cast<unsigned>(c);
      EXPECT_FALSE(u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE)) << static_cast<unsigned>(c);
    } else {
      std::size_t i = 0;
      while (i < l.size()) ASSERT_FALSE(is_white_space(next_cp(l, i))) << static_cast<unsigned>(c);
    }
  }
}

TEST(Lower, FinalSigmaEndsAtWhiteSpaceAsAtAWordEdge) {
  std::vector<std::string> spaces;
  for (char32_t c = 0; c < 0x3001; ++c) {
    if (!is_white_space(c)) continue;
    spaces.emplace_back();
    append_utf8(spaces.back(), c);
  }
  ASSERT_EQ(spaces.size(), 25u);
  // Cased letters, case-ignorables (apostrophe, combining acute, middle dot), a capital sigma
  // and a small final one.
  const std::vector<std::string> pieces = {"", "A", "'", "\u0301", "\u00B7", "\u03A3", "\u03C2"};
  std::size_t checked = 0;
  for (const std::string& ws : spaces) {
    for (const auto& a : pieces)
      for (const auto& b : pieces)
        for (const auto& c : pieces)
          for (const auto& d : pieces) {
            for (const std::string& text : {a + b + "\u03A3" + ws + c + d, a + ws + b + "\u03A3" + c + ws + d}) {
              ASSERT_EQ(words_lowered_whole(text), words_lowered_each(text)) << text;
              ++checked;
            }
          }
  }
  EXPECT_EQ(checked, 25u * 7 * 7 * 7 * 7 * 2);
}

TEST(Lower, WholeTextAndWordByWordAgreeOnRandomText) {
  const char32_t alphabet[] = {'A',    'a',    'S',  '\'', '.',  0x3A3, 0x3C3, 0x3C2,  0x391,  0x130,  0x301,  0xB7,
                               0x2019, 0x1E9E, 0xDF, ' ',  '\n', 0x85,  0xA0,  0x2028, 0x3000, 0x200B, 0x180E, 0x1F600};
  std::mt19937 rng(4242);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text;
    for (int n = static_cast<int>(rng() % 24); n > 0; --n) append_utf8(text, alphabet[rng() % std::size(alphabet)]);
    ASSERT_EQ(words_lowered_whole(text), words_lowered_each(text)) << text;
  }
}

// The ASCII path works sixteen bytes at a time and hands the whole text to ICU when it meets
// any other byte: a non-ASCII character at every offset around the block edges.
TEST(Lower, AsciiPathAndIcuAgreeAtEveryOffset) {
  UErrorCode err = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &err);
  ASSERT_TRUE(U_SUCCESS(err));
  auto icu = [&](const std::string& s) {
    std::string out(3 * s.size() + 8, '\0');
    UErrorCode e = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                           static_cast<int32_t>(s.size()), &e);
    out.resize(static_cast<std::size_t>(n));
    return out;
  };
  for (std::size_t len = 0; len <= 40; ++len) {
    std::string base;
    for (std::size_t i = 0; i < len; ++i) base.push_back("AZaz@[`{09 Q"[i % 12]);
    EXPECT_EQ(to_lower(base), icu(base)) << base;
    for (const std::string odd : {"\u0130", "\u00C9", "\u03A3", "\x7F"}) {
      for (std::size_t at = 0; at <= len; ++at) {
        const std::string text = base.substr(0, at) + odd + base.substr(at);
        EXPECT_EQ(to_lower(text), icu(text)) << text;
      }
    }
  }
  ucasemap_close(map);
}

// Text with a few non-ASCII characters is lowered one character at a time unless it holds one
// of the two characters whose full mapping differs from the simple one: every code point, next
// to ASCII capitals and an accented capital, against the case-mapping service.
TEST(Lower, CharacterPathAgreesWithIcuForEveryCodePoint) {
  UErrorCode err = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &err);
  ASSERT_TRUE(U_SUCCESS(err));
  std::string out(64, '\0');
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text = "A\u00C9";
    append_utf8(text, c);
    text += "Z";
    UErrorCode e = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &e);
    ASSERT_TRUE(U_SUCCESS(e));
    ASSERT_EQ(to_lower(text), out.substr(0, static_cast<std::size_t>(n))) << static_cast<unsigned>(c);
  }
  ucasemap_close(map);
}

struct WordsCase {
  const char* text;
  const char* other;
  std::size_t size;
  std::size_t shared;
};

class Words : public ::testing::TestWithParam<WordsCase> {};

TEST_P(Words, DistinctWordsAndSharedCount) {
  const DistinctWords w(GetParam().text);
  EXPECT_EQ(w.size(), GetParam().size);
  EXPECT_EQ(w.empty(), GetParam().size == 0);
  EXPECT_EQ(w.count_shared(GetParam().other), GetParam().shared);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Words,
    ::testing::Values(WordsCase{"", "a", 0, 0}, WordsCase{" \u3000\n", "a", 0, 0},
                      WordsCase{"a b a", "a a a", 2, 1},  // repeats count once
                      WordsCase{"a\u00A0b c\u200Bd", "b c d c\u200Bd", 3, 2},
                      WordsCase{"Sky sky. sky", "sky sky.", 3, 2},
                      WordsCase{"a-very-long-word-past-eight-bytes x",
                                "a-very-long-word-past-eight-byteS a-very-long-word-past-eight-bytes", 2, 1}));

TEST(Words, GrowsPastItsFirstGuess) {
  // Many short distinct words in little text: more than the initial table holds.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + " ";
  const DistinctWords w(text);
  EXPECT_EQ(w.size(), 5000u);
  EXPECT_TRUE(w.contains("4999"));
  EXPECT_TRUE(w.contains("0"));
  EXPECT_FALSE(w.contains("5000"));
  EXPECT_EQ(w.count_shared(text + text + "5000 -1"), 5000u);
}

TEST(Contains, EveryPositionAndLength) {
  // Long enough for the sixteen-at-a-time path, with the needle at each place in turn; needles
  // on both sides of the length where the C library takes over, and ones whose least common
  // bytes repeat or sit at the ends.
  const std::string base(70, 'a');
  for (const std::string needle : {"b", "bc", "bcd", "bcdefghijklmnop", "bcdefghijklmnopq", "bcdefghijklmnopqrstuvwxyz",
                                   "zqz", "qzzq", "e e", "b\xC3\xA9"}) {
    for (std::size_t at = 0; at + needle.size() <= base.size(); ++at) {
      std::string text = base;
      text.replace(at, needle.size(), needle);
      EXPECT_TRUE(contains(text, needle)) << needle << " at " << at;
      EXPECT_FALSE(contains(text.substr(0, at + needle.size() - 1), needle)) << needle << " cut at " << at;
    }
  }
  EXPECT_TRUE(contains("abc", ""));
  EXPECT_FALSE(contains("", "a"));
  EXPECT_FALSE(contains(std::string(40, 'b') + "bx" + std::string(40, 'x'), "bxb"));  // first and last match alone
}

TEST(ViewSet, MembershipCountsAndOrder) {
  ViewSet a, b;
  const std::vector<std::string> words = {
      "", "a", "ab", "abcdefgh", "abcdefghi", "abcdefghij-klmnopq-rstuvwxyz", "abcdefghij-klmnopq-rstuvwxyZ", "\u00E9"};
  for (const auto& w : words) EXPECT_TRUE(a.insert(w)) << w;
  for (const auto& w : words) EXPECT_FALSE(a.insert(std::string(w))) << w;  // equal text elsewhere
  EXPECT_EQ(a.size(), words.size());
  std::vector<std::string_view> seen;
  a.for_each([&](std::string_view w) { seen.push_back(w); });
  EXPECT_EQ(seen, std::vector<std::string_view>(words.begin(), words.end()));  // insertion order
  EXPECT_FALSE(a.any_shared(b));
  EXPECT_EQ(a.count_shared(b), 0u);
  b.insert("ab");
  b.insert("abcdefghi");
  b.insert("zz");
  EXPECT_TRUE(a.any_shared(b));
  EXPECT_EQ(a.count_shared(b), 2u);
  EXPECT_EQ(b.count_shared(a), 2u);
  EXPECT_EQ(a.count_shared(b, [](std::string_view w) { return w == "ab"; }), 1u);
  EXPECT_EQ(a.count_shared(
                a, [](std::string_view) { return false; }, 3),
            3u);  // stops at enough
  EXPECT_FALSE(a.contains("abcdefghij-klmnopq-rstuvwxy"));
  EXPECT_FALSE(a.contains("b"));
}

// Small sets live inside the object, larger ones on the heap; moving either keeps every member
// and leaves an empty, usable set behind.
TEST(ViewSet, GrowsAndMoves) {
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) words.push_back("w" + std::to_string(i));
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 100u, 3000u}) {
    ViewSet a;
    for (std::size_t i = 0; i < n; ++i) a.insert(words[i]);
    ViewSet b(std::move(a));
    EXPECT_EQ(b.size(), n);
    EXPECT_TRUE(a.empty());
    a.insert("again");
    EXPECT_TRUE(a.contains("again"));
    ViewSet c(5000);
    c.insert("x");
    c = std::move(b);
    EXPECT_EQ(c.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(c.contains(words[i])) << n << " " << i;
    EXPECT_FALSE(c.contains("x"));
    EXPECT_FALSE(c.contains("w3000"));
  }
}

// The word scanner works on 64-byte blocks; characters of every width, White_Space or not,
// land across block edges here. Compared against a plain split.
TEST(Words, AgreeWithSplitOnRandomText) {
  const char32_t alphabet[] = {'a',  'b',    'A',    ' ',    '\t',   '\n',   0x0B,   0x1C,   0x00,   0x85,    0xA0,
                               0xE9, 0x1680, 0x2000, 0x200A, 0x200B, 0x2028, 0x202F, 0x3000, 0xFEFF, 0x1F600, 0x180E};
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text, other;
    const int len = static_cast<int>(rng() % 400);
    for (int i = 0; i < len; ++i)
      append_utf8(text, rng() % 3 ? char32_t('a' + rng() % 3) : alphabet[rng() % std::size(alphabet)]);
    for (int i = 0; i < 60; ++i)
      append_utf8(other, rng() % 3 ? char32_t('a' + rng() % 3) : alphabet[rng() % std::size(alphabet)]);
    const auto words = plain_split(text);
    ASSERT_EQ(split_whitespace(text), words) << iter;
    const std::set<std::string_view> ref(words.begin(), words.end());
    const auto other_words = plain_split(other);
    const std::set<std::string_view> ref_other(other_words.begin(), other_words.end());
    std::size_t shared = 0;
    for (auto w : ref_other) shared += ref.count(w);

    const DistinctWords got(text);
    ASSERT_EQ(got.size(), ref.size()) << iter;
    ASSERT_EQ(got.count_shared(other), shared) << iter;
    for (auto w : ref_other) ASSERT_EQ(got.contains(w), ref.count(w) > 0) << iter;
  }
}
