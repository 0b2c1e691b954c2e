#include <gtest/gtest.h>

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
