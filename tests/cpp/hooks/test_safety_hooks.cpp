/*
 * Checks the safety hooks: Merkle roots and authentication paths, the anchor MAC check, challenge
 * index derivation, sphere-box intersection, two-link inverse kinematics and interrupt handling.
 * ScopedInterrupt installs a counting hook for its scope, so the last test can check that long
 * calls keep asking and throw Interrupted when the hook fires.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../hex.hpp"
#include "../interrupt.hpp"
#include "common/errors.hpp"
#include "hooks/safety_hooks.hpp"

using namespace lk::hooks;
using lk::testing::bytes;
using lk::testing::hex;

TEST(Merkle, TwoEmptyLeavesHashThePrefixAlone) {
  const std::vector<ByteView> leaves{ByteView(), ByteView()};
  EXPECT_EQ(hex(merkle_root(leaves)), "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a");
}

TEST(Merkle, PathsOfEveryLeafWalkBackToTheRoot) {
  // Leaves of mixed lengths, long enough to take both hashing paths.
  std::vector<std::string> data;
  for (int i = 0; i < 13; ++i)
    data.push_back(std::string(static_cast<std::size_t>(i * 11 + 1), static_cast<char>('a' + i)));
  std::vector<ByteView> leaves;
  for (const auto& s : data) leaves.push_back(bytes(s));
  const ByteVec root = merkle_root(leaves);
  ASSERT_EQ(root.size(), 32u);
  for (std::uint64_t i = 0; i < leaves.size(); ++i) {
    const auto path = merkle_auth_path(leaves, i);
    // Thirteen leaves take four levels to reach the root (13, 7, 4, 2, 1), so each path has four
    // siblings.
    ASSERT_EQ(path.size(), 4u);
    std::vector<ByteView> sibs(path.begin(), path.end());
    EXPECT_EQ(merkle_walk_path(leaves[i], i, sibs), root) << i;
    // The last leaf is its own sibling, so only the others notice a wrong side.
    if (i + 1 < leaves.size()) {
      // Flipping the low bit puts the leaf on the wrong side at the bottom level.
      EXPECT_NE(merkle_walk_path(leaves[i], i ^ 1, sibs), root) << i;
    }
  }
}

TEST(Merkle, ValueErrors) {
  const std::vector<ByteView> none;
  const std::vector<ByteView> two{bytes("a"), bytes("b")};
  try {
    merkle_auth_path(two, 2);
    FAIL();
  } catch (const lk::ValueError& e) {
    // The index must be below the leaf count, and the message names both.
    EXPECT_EQ(e.message, "index 2 out of range (n=2)");
  }
  // Both root and path reject an empty leaf list.
  EXPECT_THROW(merkle_root(none), lk::ValueError);
  EXPECT_THROW(merkle_auth_path(none, 0), lk::ValueError);
}

TEST(AnchorMac, KnownAnswerFromRfc4231) {
  const auto key = bytes("Jefe");
  const auto msg = bytes("what do ya want for nothing?");
  // The expected tag may be upper or lower case. A changed last digit or a non-hex character
  // fails.
  EXPECT_TRUE(verify_reality_anchor_mac(key, msg, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  EXPECT_TRUE(verify_reality_anchor_mac(key, msg, "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843"));
  EXPECT_FALSE(verify_reality_anchor_mac(key, msg, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3842"));
  EXPECT_FALSE(verify_reality_anchor_mac(key, msg, "+bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST(Challenge, HugeSizesAreBoundedByTheIndicesThatExist) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::uint64_t n : {1u, 3u, 40u}) {
    for (std::uint64_t k : {kMax, kMax / 16 + 1, std::uint64_t{1} << 60}) {
      // However many indices k asks for, the result is capped at the n that exist and, sorted, is
      // exactly 0..n-1.
      auto got = derive_challenge_indices(bytes("seed"), n, k);
      EXPECT_EQ(got.size(), n);
      std::sort(got.begin(), got.end());
      for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(got[i], i);
    }
  }
  // A range of zero indices throws, while asking for none of five gives an empty list.
  EXPECT_THROW(derive_challenge_indices(bytes("seed"), 0, 0), lk::ValueError);
  EXPECT_TRUE(derive_challenge_indices(bytes("seed"), 5, 0).empty());
}

TEST(Geometry, InvertedOrNanBoxMeetsNothing) {
  const double nan = std::nan("");
  // An inverted box misses even a sphere of radius 100, and so does a box with a NaN corner.
  EXPECT_FALSE(sphere_intersects_aabb({0.5, 0.5, 0.5}, 100, {1, 1, 1}, {0, 0, 0}));
  EXPECT_FALSE(sphere_intersects_aabb({0.5, 0.5, 0.5}, 100, {0, nan, 0}, {1, 1, 1}));
  // The center lies exactly radius 1 from the face x = 1, and touching counts as meeting.
  EXPECT_TRUE(sphere_intersects_aabb({2, 0.5, 0.5}, 1, {0, 0, 0}, {1, 1, 1}));
}

TEST(TwoLinkIk, BranchesAndSignedZeros) {
  // A target at the base gives a second angle of +pi on the up branch and -pi on the down branch.
  auto up = two_link_ik(1, 1, {0, 0}, {0, 0}, true);
  auto down = two_link_ik(1, 1, {0, 0}, {0, 0}, false);
  ASSERT_TRUE(up && down);
  EXPECT_EQ(up->second, M_PI);
  EXPECT_EQ(down->second, -M_PI);
  // At full reach along +x the down branch gives -0.0 as second angle and +0.0 as first.
  auto straight_down = two_link_ik(1, 1, {0, 0}, {2, 0}, false);
  ASSERT_TRUE(straight_down);
  EXPECT_TRUE(std::signbit(straight_down->second));
  EXPECT_FALSE(std::signbit(straight_down->first));
  // A NaN target gives no solution, and a zero link length throws.
  EXPECT_FALSE(two_link_ik(1, 1, {0, 0}, {std::nan(""), 0}, true));
  EXPECT_THROW(two_link_ik(0, 1, {0, 0}, {1, 0}, true), lk::ValueError);
}

// Long calls ask the host's interrupt hook every few milliseconds of work, and stop when it
// fires.
TEST(Interrupt, LongCallsAskAsTheyGoAndStop) {
  const std::string leaf(32, 'x');
  const std::vector<ByteView> leaves(std::size_t{1} << 18, bytes(leaf));
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"merkle_root", [&] { merkle_root(leaves); }},
      {"merkle_auth_path", [&] { merkle_auth_path(leaves, 12345); }},
      {"merkle_walk_path", [&] { merkle_walk_path(bytes(leaf), 77, leaves); }},
      {"derive_challenge_indices", [&] { derive_challenge_indices(bytes("seed"), std::uint64_t{1} << 31, 1u << 19); }},
  };
  for (const auto& [name, call] : calls) {
    {
      lk::testing::ScopedInterrupt counting;
      call();
      EXPECT_GE(counting.asked(), 16u) << name;
    }
    lk::testing::ScopedInterrupt fire(2);
    EXPECT_THROW(call(), lk::Interrupted) << name;
    // Once the hook fires on the second question, no further question is asked.
    EXPECT_EQ(fire.asked(), 2u) << name;
  }
}
