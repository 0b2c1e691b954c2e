// The literal search against a naive one: random literals and texts over bytes chosen to be
// near misses of each other under case folding (letters in both cases, the non-letters that
// differ from a letter only in bit 0x20, bytes above 0x7F), every start and end of the range
// and every alignment of the text in memory.
#include "regex/literal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using lk::regex::detail::FingerprintSearch;
using lk::regex::detail::LiteralSearch;
using lk::regex::detail::PairSearch;

constexpr std::size_t npos = LiteralSearch::npos;

bool letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Byte k of the text matches byte k of the literal: exactly, or for a folded letter in either case.
bool same(unsigned char t, unsigned char l, bool fold) {
  if (fold && letter(l)) return (t | 0x20) == (l | 0x20) && letter(t);
  return t == l;
}

std::size_t naive(const unsigned char* p, std::size_t at, std::size_t end, const std::string& lit,
                  const std::string& fold) {
  const std::size_t n = lit.size();
  for (std::size_t s = at; s + n <= end; ++s) {
    std::size_t k = 0;
    while (k < n && same(p[s + k], static_cast<unsigned char>(lit[k]), k < fold.size() && fold[k] != 0)) ++k;
    if (k == n) return s;
  }
  return npos;
}

// Letters of both cases and their 0x20 partners that are not letters: @ ` [ { ^ ~ and 0xC1/0xE1.
const unsigned char kBytes[] = {'a', 'A', 'b', 'B', 'z', 'Z', '@', '`', '[', '{', '^', '~', ' ', 0xC1, 0xE1, 0x80};

std::string random_bytes(std::mt19937& rng, std::size_t n, std::size_t alphabet) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(kBytes[rng() % alphabet]));
  return s;
}

TEST(LiteralSearch, AgreesWithNaiveSearch) {
  std::mt19937 rng(2112);
  int found = 0, checked = 0;
  for (int round = 0; round < 600; ++round) {
    const std::size_t n = 1 + rng() % (round % 10 == 0 ? 70 : 6);
    // A small alphabet makes matches and near misses common.
    const std::size_t alphabet = 2 + rng() % (std::size(kBytes) - 1);
    const std::string lit = random_bytes(rng, n, alphabet);
    std::string fold;
    const int how = static_cast<int>(rng() % 3);  // exact, all folded, some folded
    for (std::size_t k = 0; k < n; ++k) fold.push_back(how == 1 || (how == 2 && rng() % 2) ? 0x20 : 0);
    const LiteralSearch search(lit, fold);
    std::string text = random_bytes(rng, rng() % 200, alphabet);
    // Plant the literal (under some casing) a few times.
    for (int k = static_cast<int>(rng() % 3); k > 0 && text.size() >= n; --k) {
      const std::size_t at = rng() % (text.size() - n + 1);
      for (std::size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(lit[i]);
        if (fold[i] && letter(c) && rng() % 2) c ^= 0x20;
        text[at + i] = static_cast<char>(c);
      }
    }
    // Every alignment: the text copied at offsets 0..31 of a buffer.
    std::vector<unsigned char> buf(text.size() + 32);
    const std::size_t align = static_cast<std::size_t>(round) % 32;
    std::copy(text.begin(), text.end(), buf.begin() + static_cast<std::ptrdiff_t>(align));
    const unsigned char* p = buf.data() + align;
    for (std::size_t at = 0; at <= text.size(); at += 1 + rng() % 3) {
      for (std::size_t end = at; end <= text.size(); ++end) {
        std::uint64_t steps = 0;
        const std::size_t got = search.find(p, at, end, steps);
        const std::size_t want = naive(p, at, end, lit, fold);
        ASSERT_EQ(got, want) << "literal of " << n << " bytes, range " << at << ".." << end << ", round " << round;
        found += want != npos;
        ++checked;
      }
    }
    for (std::size_t s = 0; s + n <= text.size(); ++s)
      ASSERT_EQ(search.matches_at(p + s), naive(p, s, s + n, lit, fold) == s) << round;
  }
  EXPECT_GT(found, 10000);
  EXPECT_GT(checked, 50000);
}

TEST(LiteralSearch, FoldsOnlyLetters) {
  const auto* text = reinterpret_cast<const unsigned char*>("x@Bc `bC [BC BC");
  std::uint64_t steps = 0;
  // 'b' and 'c' fold, the '@' before them does not: "`bC" is no match, "@Bc" is.
  const LiteralSearch at_bc("@bc", std::string("\0\x20\x20", 3));
  EXPECT_EQ(at_bc.find(text, 0, 15, steps), 1u);
  EXPECT_EQ(at_bc.find(text, 2, 15, steps), npos);
  // A fold asked for a non-letter is ignored.
  const LiteralSearch bracket("{bc", std::string("\x20\x20\x20", 3));
  EXPECT_EQ(bracket.find(text, 0, 15, steps), npos);
  EXPECT_TRUE(bracket.folded());
  // Upper-case letters given with a fold are searched in either case as well.
  const LiteralSearch upper(" BC", std::string("\0\x20\x20", 3));
  EXPECT_EQ(upper.find(text, 0, 15, steps), 12u);
  EXPECT_EQ(upper.bytes(), " bc");
  // The literal must end inside the range.
  EXPECT_EQ(upper.find(text, 0, 14, steps), npos);
  EXPECT_EQ(upper.find(text, 12, 15, steps), 12u);
}

// The pair search against a naive one: sets of single values and of runs (tested either way),
// bytes on both sides of each run's ends, every start and text length, every alignment.
TEST(PairSearch, AgreesWithNaiveSearch) {
  std::mt19937 rng(77);
  int found = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::uint8_t> sets[2];
    for (auto& set : sets) {
      // A few runs of consecutive values, or scattered values; some above 0x7F.
      const std::uint8_t base = static_cast<std::uint8_t>(round % 3 == 0 ? 0xC0 : 0x20 + rng() % 64);
      if (rng() % 2) {
        for (int r = 1 + static_cast<int>(rng() % 3); r > 0; --r) {
          const unsigned lo = base + rng() % 24, n = 1 + rng() % 6;
          for (unsigned v = lo; v < lo + n; ++v) set.push_back(static_cast<std::uint8_t>(v));
        }
      } else {
        for (int r = 1 + static_cast<int>(rng() % 12); r > 0; --r)
          set.push_back(static_cast<std::uint8_t>(base + rng() % 40));
      }
      // Values as the folded sets hold them: after an OR with 0x20.
      for (auto& v : set) v |= 0x20;
      std::sort(set.begin(), set.end());
      set.erase(std::unique(set.begin(), set.end()), set.end());
      if (set.size() > 16) set.resize(16);
    }
    const PairSearch search(sets[0], sets[1]);
    ASSERT_FALSE(search.empty());
    // Texts of bytes around the sets' values, so that hits and near misses are common.
    std::vector<unsigned char> buf(200 + 32);
    const std::size_t align = static_cast<std::size_t>(round) % 32, len = rng() % 200;
    unsigned char* p = buf.data() + align;
    for (std::size_t i = 0; i < len; ++i) {
      const auto& set = sets[rng() % 2];
      p[i] = static_cast<unsigned char>((set[rng() % set.size()] + static_cast<int>(rng() % 5) - 2) ^
                                        (rng() % 2 ? 0x20 : 0));
    }
    auto in = [](const std::vector<std::uint8_t>& set, unsigned char b) {
      return std::find(set.begin(), set.end(), static_cast<std::uint8_t>(b | 0x20)) != set.end();
    };
    // The caller's own test turns some hits down: here those whose first byte is odd.
    const PairSearch::Accept even = [](const void* text, std::size_t i) {
      return static_cast<const unsigned char*>(text)[i] % 2 == 0;
    };
    for (std::size_t at = 0; at <= len + 1; ++at) {
      for (const bool filtered : {false, true}) {
        std::size_t want = PairSearch::npos;
        for (std::size_t i = at; i + 1 < len; ++i) {
          if (in(sets[0], p[i]) && in(sets[1], p[i + 1]) && (!filtered || p[i] % 2 == 0)) {
            want = i;
            break;
          }
        }
        const std::size_t got = filtered ? search.find(p, at, len, even, p) : search.find(p, at, len);
        ASSERT_EQ(got, want) << "round " << round << " from " << at << " of " << len;
        found += want != PairSearch::npos;
      }
    }
  }
  EXPECT_GT(found, 5000);
}

// Up to eight patterns of three byte sets each (a byte and its 0x20 partner, or a few bytes near
// it, some above 0x7F: the table halves of near misses collide), against a naive search from
// every start, at every alignment and text length (the blocks of 32 and their tails).
TEST(FingerprintSearch, AgreesWithNaiveSearch) {
  std::mt19937 rng(2121);
  int found = 0;
  for (int round = 0; round < 300; ++round) {
    const std::size_t npat = 1 + rng() % FingerprintSearch::kMaxPatterns;
    std::vector<FingerprintSearch::Pattern> pats(npat);
    for (auto& pat : pats) {
      for (auto& set : pat) {
        const unsigned char b = kBytes[rng() % std::size(kBytes)];
        set[b >> 6] |= 1ull << (b & 63);
        if (rng() % 2) {  // its other case, or a neighbour
          const unsigned char c = static_cast<unsigned char>(rng() % 2 ? b ^ 0x20 : b + 1);
          set[c >> 6] |= 1ull << (c & 63);
        }
      }
    }
    const FingerprintSearch search(pats);
    ASSERT_FALSE(search.empty());
    std::vector<unsigned char> buf(160 + 32);
    const std::size_t align = static_cast<std::size_t>(round) % 32, len = rng() % 160;
    unsigned char* p = buf.data() + align;
    // Mostly bytes the patterns allow, so that partial and whole hits are common.
    for (std::size_t i = 0; i < len; ++i) {
      const unsigned char b = kBytes[rng() % std::size(kBytes)];
      p[i] = rng() % 4 ? b : static_cast<unsigned char>(b ^ 0x20);
    }
    auto in = [](const FingerprintSearch::ByteSet& set, unsigned char b) { return (set[b >> 6] >> (b & 63)) & 1; };
    for (std::size_t at = 0; at <= len + 1; ++at) {
      std::size_t want = FingerprintSearch::npos;
      for (std::size_t i = at; i + 3 <= len && want == FingerprintSearch::npos; ++i)
        for (const auto& pat : pats)
          if (in(pat[0], p[i]) && in(pat[1], p[i + 1]) && in(pat[2], p[i + 2])) want = i;
      ASSERT_EQ(search.find(p, at, len), want) << "round " << round << " from " << at << " of " << len;
      found += want != FingerprintSearch::npos;
    }
  }
  EXPECT_GT(found, 2000);
}

}  // namespace
