// The ten safety-hook functions and the call that registers them, last, in their fixed order.
#include <tuple>
#include <vector>

#include "bind/cls.hpp"
#include "hooks/safety_hooks.hpp"
#include "module/registry.hpp"

namespace lk::py {

namespace {

using hooks::ByteView;
using Xyz = std::tuple<double, double, double>;
using Xy = std::tuple<double, double>;

hooks::Vec3 vec3(const Xyz& t) { return {std::get<0>(t), std::get<1>(t), std::get<2>(t)}; }
hooks::Vec2 vec2(const Xy& t) { return {std::get<0>(t), std::get<1>(t)}; }
ByteView view(const ByteString& b) { return b.view(); }

std::vector<ByteView> views(const std::vector<ByteString>& items) {
  std::vector<ByteView> out;
  out.reserve(items.size());
  for (const auto& b : items) out.push_back(view(b));
  return out;
}

BytesOut out(std::vector<std::uint8_t>&& v) { return BytesOut{std::move(v)}; }

// ---- containment and IK ----------------------------------------------------------------------

PyObject* py_aabb_contains(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<3> sig{"rust_aabb_contains()", {"min_corner", "max_corner", "point"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto mn = arg<Xyz>(p[0], "min_corner");
    const auto mx = arg<Xyz>(p[1], "max_corner");
    const auto pt = arg<Xyz>(p[2], "point");
    return hooks::aabb_contains(vec3(mn), vec3(mx), vec3(pt));
  });
}

PyObject* py_sphere_contains(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<3> sig{"rust_sphere_contains()", {"centre", "radius", "point"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto c = arg<Xyz>(p[0], "centre");
    const auto r = arg<double>(p[1], "radius");
    const auto pt = arg<Xyz>(p[2], "point");
    return hooks::sphere_contains(vec3(c), r, vec3(pt));
  });
}

PyObject* py_sphere_intersects_sphere(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<4> sig{"rust_sphere_intersects_sphere()", {"c1", "r1", "c2", "r2"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto c1 = arg<Xyz>(p[0], "c1");
    const auto r1 = arg<double>(p[1], "r1");
    const auto c2 = arg<Xyz>(p[2], "c2");
    const auto r2 = arg<double>(p[3], "r2");
    return hooks::sphere_intersects_sphere(vec3(c1), r1, vec3(c2), r2);
  });
}

PyObject* py_sphere_intersects_aabb(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<4> sig{"rust_sphere_intersects_aabb()", {"centre", "radius", "min_corner", "max_corner"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto c = arg<Xyz>(p[0], "centre");
    const auto r = arg<double>(p[1], "radius");
    const auto mn = arg<Xyz>(p[2], "min_corner");
    const auto mx = arg<Xyz>(p[3], "max_corner");
    return hooks::sphere_intersects_aabb(vec3(c), r, vec3(mn), vec3(mx));
  });
}

PyObject* py_two_link_ik(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<5> sig{"rust_two_link_ik()", {"l1", "l2", "base_xy", "target_xy", "elbow_up"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto l1 = arg<double>(p[0], "l1");
    const auto l2 = arg<double>(p[1], "l2");
    const auto base = arg<Xy>(p[2], "base_xy");
    const auto target = arg<Xy>(p[3], "target_xy");
    const auto elbow_up = arg<bool>(p[4], "elbow_up");
    const auto angles = hooks::two_link_ik(l1, l2, vec2(base), vec2(target), elbow_up);
    return angles ? to_py(*angles) : Ref::borrow(Py_None);
  });
}

// ---- Merkle commitments ----------------------------------------------------------------------

PyObject* py_merkle_root(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<1> sig{"rust_merkle_root()", {"leaves"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto leaves = arg<std::vector<ByteString>>(p[0], "leaves");
    return out(hooks::merkle_root(views(leaves)));
  });
}

PyObject* py_merkle_auth_path(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"rust_merkle_auth_path()", {"leaves", "index"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto leaves = arg<std::vector<ByteString>>(p[0], "leaves");
    const auto index = arg<std::uint64_t>(p[1], "index");
    auto path = hooks::merkle_auth_path(views(leaves), index);
    std::vector<BytesOut> result;
    result.reserve(path.size());
    for (auto& s : path) result.push_back(out(std::move(s)));
    return result;
  });
}

PyObject* py_merkle_walk_path(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<3> sig{"rust_merkle_walk_path()", {"leaf", "index", "siblings"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto leaf = arg<ByteString>(p[0], "leaf");
    const auto index = arg<std::uint64_t>(p[1], "index");
    const auto siblings = arg<std::vector<ByteString>>(p[2], "siblings");
    return out(hooks::merkle_walk_path(view(leaf), index, views(siblings)));
  });
}

// ---- challenges and the anchor MAC -----------------------------------------------------------

PyObject* py_derive_challenge_indices(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<3> sig{"rust_derive_challenge_indices()",
                                    {"seed_material", "sample_count", "challenge_size"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto seed = arg<ByteString>(p[0], "seed_material");
    const auto sample_count = arg<std::uint64_t>(p[1], "sample_count");
    const auto challenge_size = arg<std::uint64_t>(p[2], "challenge_size");
    return hooks::derive_challenge_indices(view(seed), sample_count, challenge_size);
  });
}

PyObject* py_verify_reality_anchor_mac(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<3> sig{"rust_verify_reality_anchor_mac()", {"key", "canonical_payload", "mac_hex"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto key = arg<ByteString>(p[0], "key");
    const auto payload = arg<ByteString>(p[1], "canonical_payload");
    const auto mac_hex = arg<Utf8>(p[2], "mac_hex");
    return hooks::verify_reality_anchor_mac(view(key), view(payload), mac_hex.view);
  });
}

// Registration order.
PyMethodDef hook_defs[] = {
    function("rust_aabb_contains", py_aabb_contains,
             "rust_aabb_contains(min_corner, max_corner, point)\n--\n\n"
             "Return True when ``point`` lies within the axis-aligned box\n"
             "[``min_corner``, ``max_corner``]; all three tuples are xyz in the same frame."),
    function("rust_sphere_contains", py_sphere_contains,
             "rust_sphere_contains(centre, radius, point)\n--\n\n"
             "Return True when ``point`` lies within a sphere of ``radius`` centred at ``centre``."),
    function("rust_sphere_intersects_sphere", py_sphere_intersects_sphere,
             "rust_sphere_intersects_sphere(c1, r1, c2, r2)\n--\n\n"
             "Return True when two spheres intersect (centres and radii)."),
    function("rust_sphere_intersects_aabb", py_sphere_intersects_aabb,
             "rust_sphere_intersects_aabb(centre, radius, min_corner, max_corner)\n--\n\n"
             "Return True when the sphere (``centre``, ``radius``) intersects the box\n"
             "[``min_corner``, ``max_corner``], by the standard closest-point-on-box test."),
    function("rust_two_link_ik", py_two_link_ik,
             "rust_two_link_ik(l1, l2, base_xy, target_xy, elbow_up)\n--\n\n"
             "Analytical inverse kinematics for a planar two-link chain.\n\n"
             "``l1`` and ``l2`` are positive link lengths, ``base_xy`` is the chain's origin in\n"
             "the plane and ``target_xy`` the requested end-effector position. ``elbow_up``\n"
             "chooses the upper branch (positive ``theta_2``) when True, the lower branch\n"
             "otherwise. Returns ``(theta_1, theta_2)`` in radians, or None when the target is\n"
             "unreachable (outside the annulus |l1 - l2| <= reach <= l1 + l2)."),
    function("rust_merkle_root", py_merkle_root,
             "rust_merkle_root(leaves)\n--\n\n"
             "Merkle root of a non-empty sequence of pre-hashed leaves.\n\n"
             "Each internal node is SHA-256 over the byte 0x01 followed by its two children;\n"
             "the last node of an odd level is paired with itself. Bit-identical with the\n"
             "Python reference."),
    function("rust_merkle_auth_path", py_merkle_auth_path,
             "rust_merkle_auth_path(leaves, index)\n--\n\n"
             "Authentication path from the indexed leaf up to the root: the ordered sibling\n"
             "hashes, exclusive of the root. Where an odd-tailed level has no sibling the node\n"
             "itself is returned, matching the Python reference's duplicate-last rule."),
    function("rust_merkle_walk_path", py_merkle_walk_path,
             "rust_merkle_walk_path(leaf, index, siblings)\n--\n\n"
             "Walk a leaf up through its auth path and return the computed root.\n"
             "Bit-exact with the Python ``_walk_path`` reference."),
    function("rust_derive_challenge_indices", py_derive_challenge_indices,
             "rust_derive_challenge_indices(seed_material, sample_count, challenge_size)\n--\n\n"
             "Expand a commitment root into ``challenge_size`` distinct indices in\n"
             "[0, ``sample_count``) by HMAC-SHA256 PRF counter expansion. Matches the Python\n"
             "``_pick_challenge`` routine, so prover and verifier derive the same set."),
    function("rust_verify_reality_anchor_mac", py_verify_reality_anchor_mac,
             "rust_verify_reality_anchor_mac(key, canonical_payload, mac_hex)\n--\n\n"
             "Verify a containment reality-anchor MAC with a fixed-length byte\n"
             "comparison. The Python fallback uses ``hmac.compare_digest``."),
};

}  // namespace

namespace safety_hooks {

// Adds the ten hooks in order; the first failure propagates and the ones before it stay.
void register_all(PyObject* module) {
  for (PyMethodDef& def : hook_defs) add_function(module, &def);
}

}  // namespace safety_hooks

}  // namespace lk::py
