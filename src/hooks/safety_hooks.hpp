// Safety hooks for the attestation and containment layers: Merkle commitments over SHA-256,
// keyed challenge derivation and anchor MAC checks over HMAC-SHA256, containment tests and a
// planar two-link IK solver. Pure C++; value errors are thrown as lk::ValueError.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace lk::hooks {

using ByteView = std::span<const std::uint8_t>;
using ByteVec = std::vector<std::uint8_t>;

// ---- Merkle commitments --------------------------------------------------------------------
// Internal node = SHA-256(0x01 || left || right). Leaves enter the tree raw (no prefix, no
// hashing, any length); the last node of an odd level is paired with itself.

// The root of a non-empty list of leaves; a single leaf is its own root.
ByteVec merkle_root(std::span<const ByteView> leaves);
// The sibling of leaves[index] at every level below the root, leaf level first.
std::vector<ByteVec> merkle_auth_path(std::span<const ByteView> leaves, std::uint64_t index);
// Folds a leaf and its siblings into a root. Lengths and index bits beyond the path are not checked.
ByteVec merkle_walk_path(ByteView leaf, std::uint64_t index, std::span<const ByteView> siblings);

// ---- keyed challenges and the anchor MAC ---------------------------------------------------

// The HMAC-SHA256 key of the challenge derivation.
inline constexpr std::string_view kChallengeDeriveLabel = "solvitra-ai/zk-attestation/challenge-derive/v1";

// Distinct indices below sample_count, in order of first appearance, at most challenge_size of
// them, from HMAC(label, seed || counter_be64) read as eight big-endian 32-bit words.
std::vector<std::uint32_t> derive_challenge_indices(ByteView seed_material, std::uint64_t sample_count,
                                                    std::uint64_t challenge_size);
// True when mac_hex is 64 hex digits encoding HMAC-SHA256(key, payload). Compares in constant time.
bool verify_reality_anchor_mac(ByteView key, ByteView canonical_payload, std::string_view mac_hex);

// ---- containment and two-link IK -----------------------------------------------------------

struct Vec3 {
  double x, y, z;
};
struct Vec2 {
  double x, y;
};

bool aabb_contains(Vec3 min_corner, Vec3 max_corner, Vec3 point);
bool sphere_contains(Vec3 centre, double radius, Vec3 point);
bool sphere_intersects_sphere(Vec3 c1, double r1, Vec3 c2, double r2);
bool sphere_intersects_aabb(Vec3 centre, double radius, Vec3 min_corner, Vec3 max_corner);
// (theta_1, theta_2) in radians, or nothing when the target is out of reach or not finite.
std::optional<std::pair<double, double>> two_link_ik(double l1, double l2, Vec2 base, Vec2 target, bool elbow_up);

}  // namespace lk::hooks
