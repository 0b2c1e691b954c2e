// The ten safety-hook functions.
#include <tuple>
#include <vector>

#include "bind/def.hpp"
#include "hooks/safety_hooks.hpp"

namespace lk::py {

namespace {

using hooks::ByteView;
using Xyz = std::tuple<double, double, double>;
using Xy = std::tuple<double, double>;

// Python xyz tuple to Vec3, in x, y, z order.
hooks::Vec3 vec3(const Xyz& t) { return {std::get<0>(t), std::get<1>(t), std::get<2>(t)}; }
hooks::Vec2 vec2(const Xy& t) { return {std::get<0>(t), std::get<1>(t)}; }
// Each call below builds its views from arguments of the enclosing lambda and uses them within
// that call, while the ByteString objects are still alive.
ByteView view(const ByteString& b) { return b.view(); }

std::vector<ByteView> views(const std::vector<ByteString>& items) {
  std::vector<ByteView> out;
  // One view per item, so the push_back calls below do not reallocate.
  out.reserve(items.size());
  for (const auto& b : items) out.push_back(view(b));
  return out;
}

// Hands the hook's byte vector to BytesOut by move.
BytesOut out(std::vector<std::uint8_t>&& v) { return BytesOut{std::move(v)}; }

// Each entry converts its Python arguments (xyz or xy tuples, bytes, str) to the hook types and
// forwards to the hook of the same name.
const Binding hook_bindings[] = {
    // ---- containment and IK ----
    function(
        "rust_aabb_contains", {"min_corner", "max_corner", "point"},
        "Return True when ``point`` lies within the axis-aligned box\n"
        "[``min_corner``, ``max_corner``]; all three tuples are xyz in the same frame.",
        [](const Xyz& mn, const Xyz& mx, const Xyz& pt) { return hooks::aabb_contains(vec3(mn), vec3(mx), vec3(pt)); }),
    function("rust_sphere_contains", {"centre", "radius", "point"},
             "Return True when ``point`` lies within a sphere of ``radius`` centred at ``centre``.",
             [](const Xyz& c, double r, const Xyz& pt) { return hooks::sphere_contains(vec3(c), r, vec3(pt)); }),
    function("rust_sphere_intersects_sphere", {"c1", "r1", "c2", "r2"},
             "Return True when two spheres intersect (centres and radii).",
             [](const Xyz& c1, double r1, const Xyz& c2, double r2) {
               // Centres are converted to Vec3; the radii are passed through as given.
               return hooks::sphere_intersects_sphere(vec3(c1), r1, vec3(c2), r2);
             }),
    function("rust_sphere_intersects_aabb", {"centre", "radius", "min_corner", "max_corner"},
             "Return True when the sphere (``centre``, ``radius``) intersects the box\n"
             "[``min_corner``, ``max_corner``], by the standard closest-point-on-box test.",
             [](const Xyz& c, double r, const Xyz& mn, const Xyz& mx) {
               // The sphere goes in as centre and radius, the box as its two corners.
               return hooks::sphere_intersects_aabb(vec3(c), r, vec3(mn), vec3(mx));
             }),
    function("rust_two_link_ik", {"l1", "l2", "base_xy", "target_xy", "elbow_up"},
             "Analytical inverse kinematics for a planar two-link chain.\n\n"
             "``l1`` and ``l2`` are positive link lengths, ``base_xy`` is the chain's origin in\n"
             "the plane and ``target_xy`` the requested end-effector position. ``elbow_up``\n"
             "chooses the upper branch (positive ``theta_2``) when True, the lower branch\n"
             "otherwise. Returns ``(theta_1, theta_2)`` in radians, or None when the target is\n"
             "unreachable (outside the annulus |l1 - l2| <= reach <= l1 + l2).",
             [](double l1, double l2, const Xy& base, const Xy& target, bool elbow_up) {
               // `base` and `target` go in as Vec2; l1, l2 and elbow_up are passed through
               // unchanged.
               return hooks::two_link_ik(l1, l2, vec2(base), vec2(target), elbow_up);
             }),
    // ---- Merkle commitments ----
    function("rust_merkle_root", {"leaves"},
             "Merkle root of a non-empty sequence of pre-hashed leaves.\n\n"
             "Each internal node is SHA-256 over the byte 0x01 followed by its two children;\n"
             "the last node of an odd level is paired with itself. Bit-identical with the\n"
             "Python reference.",
             [](const std::vector<ByteString>& leaves) { return out(hooks::merkle_root(views(leaves))); }),
    function("rust_merkle_auth_path", {"leaves", "index"},
             "Authentication path from the indexed leaf up to the root: the ordered sibling\n"
             "hashes, exclusive of the root. Where an odd-tailed level has no sibling the node\n"
             "itself is returned, matching the Python reference's duplicate-last rule.",
             [](const std::vector<ByteString>& leaves, std::uint64_t index) {
               // The leaf views live in a temporary that lasts until the end of this statement,
               // which covers the whole hook call.
               auto path = hooks::merkle_auth_path(views(leaves), index);
               std::vector<BytesOut> result;
               result.reserve(path.size());
               // Each sibling hash is moved into its BytesOut; the list keeps the order of `path`.
               for (auto& s : path) result.push_back(out(std::move(s)));
               return result;
             }),
    function("rust_merkle_walk_path", {"leaf", "index", "siblings"},
             "Walk a leaf up through its auth path and return the computed root.\n"
             "Bit-exact with the Python ``_walk_path`` reference.",
             [](const ByteString& leaf, std::uint64_t index, const std::vector<ByteString>& siblings) {
               // The temporary vector from views(siblings) lives until the end of the full
               // expression, so it outlasts the hook call.
               return out(hooks::merkle_walk_path(view(leaf), index, views(siblings)));
             }),
    // ---- challenges and the anchor MAC ----
    function("rust_derive_challenge_indices", {"seed_material", "sample_count", "challenge_size"},
             "Expand a commitment root into ``challenge_size`` distinct indices in\n"
             "[0, ``sample_count``) by HMAC-SHA256 PRF counter expansion. Matches the Python\n"
             "``_pick_challenge`` routine, so prover and verifier derive the same set.",
             [](const ByteString& seed, std::uint64_t sample_count, std::uint64_t challenge_size) {
               // The seed bytes are passed as a borrowed view; both counts go through unchanged.
               return hooks::derive_challenge_indices(view(seed), sample_count, challenge_size);
             }),
    function("rust_verify_reality_anchor_mac", {"key", "canonical_payload", "mac_hex"},
             "Verify a containment reality-anchor MAC with a fixed-length byte\n"
             "comparison. The Python fallback uses ``hmac.compare_digest``.",
             [](const ByteString& key, const ByteString& payload, const Utf8& mac_hex) {
               // The hex MAC is passed as the UTF-8 view of the Python `str`; the comparison
               // itself happens in the hook.
               return hooks::verify_reality_anchor_mac(view(key), view(payload), mac_hex.view);
             }),
};

}  // namespace

}  // namespace lk::py
