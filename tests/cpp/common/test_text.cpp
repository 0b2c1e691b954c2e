#include <gtest/gtest.h>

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
  for (char32_t c : {0x200Bu, 0xFEFFu, 0x180Eu, 0x1Cu, 0x1Fu}) EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {0x85u, 0xA0u, 0x2007u, 0x202Fu, 0x3000u}) EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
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
}

struct LowerCase {
  const char* in;
  const char* out;
};

class Lower : public ::testing::TestWithParam<LowerCase> {};

TEST_P(Lower, FullMappingInTheRootLocale) { EXPECT_EQ(to_lower(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Cases, Lower,
                         ::testing::Values(LowerCase{"HeLLo World", "hello world"},
                                           LowerCase{"\u0130stanbul", "i\u0307stanbul"},  // two code points
                                           LowerCase{"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
                                           LowerCase{"\u039F\u0394\u039F\u03A3.\u0391", "\u03BF\u03B4\u03BF\u03C3.\u03B1"},
                                           LowerCase{"\u039F\u0394\u039F\u03A3'S", "\u03BF\u03B4\u03BF\u03C3's"},
                                           LowerCase{"", ""}));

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

INSTANTIATE_TEST_SUITE_P(Cases, Words,
                         ::testing::Values(WordsCase{"", "a", 0, 0}, WordsCase{" \u3000\n", "a", 0, 0},
                                           WordsCase{"a b a", "a a a", 2, 1},  // repeats count once
                                           WordsCase{"a\u00A0b c\u200Bd", "b c d c\u200Bd", 3, 2},
                                           WordsCase{"Sky sky. sky", "sky sky.", 3, 2},
                                           WordsCase{"a-very-long-word-past-eight-bytes x", "a-very-long-word-past-eight-byteS a-very-long-word-past-eight-bytes", 2, 1}));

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
  // Long enough for the sixteen-at-a-time path, with the needle at each place in turn.
  const std::string base(70, 'a');
  for (const std::string needle : {"b", "bc", "bcd", "bcdefghijklmnopqrstuvwxyz"}) {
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

// The word scanner works on 64-byte blocks; characters of every width, White_Space or not,
// land across block edges here. Compared against split_whitespace.
TEST(Words, AgreeWithSplitOnRandomText) {
  const char32_t alphabet[] = {'a', 'b', 'A', ' ', '\t', '\n', 0x0B, 0x1C, 0x00, 0x85, 0xA0, 0xE9, 0x1680, 0x2000,
                               0x200A, 0x200B, 0x2028, 0x202F, 0x3000, 0xFEFF, 0x1F600, 0x180E};
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text, other;
    const int len = static_cast<int>(rng() % 400);
    for (int i = 0; i < len; ++i)
      append_utf8(text, rng() % 3 ? char32_t('a' + rng() % 3) : alphabet[rng() % std::size(alphabet)]);
    for (int i = 0; i < 60; ++i)
      append_utf8(other, rng() % 3 ? char32_t('a' + rng() % 3) : alphabet[rng() % std::size(alphabet)]);
    const auto words = split_whitespace(text);
    const std::set<std::string_view> ref(words.begin(), words.end());
    const auto other_words = split_whitespace(other);
    const std::set<std::string_view> ref_other(other_words.begin(), other_words.end());
    std::size_t shared = 0;
    for (auto w : ref_other) shared += ref.count(w);

    const DistinctWords got(text);
    ASSERT_EQ(got.size(), ref.size()) << iter;
    ASSERT_EQ(got.count_shared(other), shared) << iter;
    for (auto w : ref_other) ASSERT_EQ(got.contains(w), ref.count(w) > 0) << iter;
  }
}
