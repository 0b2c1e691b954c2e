#include "hooks/safety_hooks.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "common/interrupt.hpp"

namespace lk::hooks {

namespace {

using Digest = std::array<std::uint8_t, 32>;
constexpr std::uint8_t kNodePrefix = 0x01;

[[noreturn]] void crypto_failure(const char* what) { throw std::runtime_error(std::string("libcrypto: ") + what); }

// Fetched once per process and never freed: later fetches would repeat the provider lookup.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) crypto_failure("SHA256 unavailable");
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) crypto_failure("HMAC unavailable");
  return mac;
}

// Work units (bytes hashed, plus a fixed cost per digest) between two interrupt checks: a few
// milliseconds of hashing.
constexpr std::uint32_t kHashPollUnits = 1u << 20;
constexpr std::uint64_t kDigestCost = 64;
constexpr std::uint64_t kMacCost = 512;  // a keyed digest also re-arms its context

// One digest context for a whole call; every node re-initialises it. A long call stops between
// two nodes when an interrupt is pending.
class NodeHasher {
 public:
  NodeHasher() : md_(sha256_md()), ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
  }
  ~NodeHasher() { EVP_MD_CTX_free(ctx_); }
  NodeHasher(const NodeHasher&) = delete;
  NodeHasher& operator=(const NodeHasher&) = delete;

  // SHA-256(0x01 || left || right).
  void hash(ByteView left, ByteView right, std::uint8_t* out) {
    poll_.add(left.size() + right.size() + kDigestCost);
    if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1) crypto_failure("digest init");
    const std::size_t total = 1 + left.size() + right.size();
    if (total <= buf_.size()) {
      // Internal nodes always land here: one update is measurably cheaper than three.
      buf_[0] = kNodePrefix;
      if (!left.empty()) std::memcpy(buf_.data() + 1, left.data(), left.size());
      if (!right.empty()) std::memcpy(buf_.data() + 1 + left.size(), right.data(), right.size());
      if (EVP_DigestUpdate(ctx_, buf_.data(), total) != 1) crypto_failure("digest update");
    } else if (EVP_DigestUpdate(ctx_, &kNodePrefix, 1) != 1 || EVP_DigestUpdate(ctx_, left.data(), left.size()) != 1 ||
               EVP_DigestUpdate(ctx_, right.data(), right.size()) != 1) {
      crypto_failure("digest update");
    }
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_, out, &n) != 1 || n != 32) crypto_failure("digest final");
  }

 private:
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
  std::array<std::uint8_t, 129> buf_{};
  InterruptPoll poll_{kHashPollUnits};
};

ByteView view(const Digest& d) { return ByteView(d.data(), d.size()); }

// The level above `nodes` (n >= 1 nodes of any length): ceil(n/2) digests.
template <class NodeAt>
std::vector<Digest> next_level(NodeHasher& h, std::size_t n, NodeAt node_at) {
  std::vector<Digest> up(n / 2 + n % 2);
  for (std::size_t i = 0; i < up.size(); ++i) {
    const ByteView left = node_at(2 * i);
    const ByteView right = 2 * i + 1 < n ? node_at(2 * i + 1) : left;
    h.hash(left, right, up[i].data());
  }
  return up;
}

// The levels from the leaves up; `visit(level_size, node_at)` sees each level of two or more
// nodes before it is folded. Returns the root level of one digest (leaves.size() >= 2).
template <class Visit>
Digest climb(std::span<const ByteView> leaves, Visit&& visit) {
  NodeHasher h;
  auto leaf_at = [&](std::size_t i) { return leaves[i]; };
  visit(leaves.size(), leaf_at);
  std::vector<Digest> level = next_level(h, leaves.size(), leaf_at);
  while (level.size() > 1) {
    auto node_at = [&](std::size_t i) { return view(level[i]); };
    visit(level.size(), node_at);
    level = next_level(h, level.size(), node_at);  // the old level is released here
  }
  return level[0];
}

void require_leaves(std::span<const ByteView> leaves) {
  if (leaves.empty()) throw ValueError{"leaves must be non-empty"};
}

}  // namespace

ByteVec merkle_root(std::span<const ByteView> leaves) {
  require_leaves(leaves);
  if (leaves.size() == 1) return ByteVec(leaves[0].begin(), leaves[0].end());
  const Digest root = climb(leaves, [](std::size_t, auto&&) {});
  return ByteVec(root.begin(), root.end());
}

std::vector<ByteVec> merkle_auth_path(std::span<const ByteView> leaves, std::uint64_t index) {
  require_leaves(leaves);
  if (index >= leaves.size())
    throw ValueError{"index " + std::to_string(index) + " out of range (n=" + std::to_string(leaves.size()) + ")"};
  std::vector<ByteVec> path;
  if (leaves.size() == 1) return path;
  std::uint64_t h = index;
  climb(leaves, [&](std::size_t m, auto&& node_at) {
    const std::uint64_t sib = h ^ 1u;
    // Past the odd tail the node is its own sibling.
    const ByteView s = node_at(sib < m ? static_cast<std::size_t>(sib) : static_cast<std::size_t>(h));
    path.emplace_back(s.begin(), s.end());
    h >>= 1;
  });
  return path;
}

ByteVec merkle_walk_path(ByteView leaf, std::uint64_t index, std::span<const ByteView> siblings) {
  if (siblings.empty()) return ByteVec(leaf.begin(), leaf.end());
  NodeHasher h;
  Digest cur{};
  ByteView cur_view = leaf;
  std::uint64_t k = index;
  for (const ByteView s : siblings) {
    Digest next;
    if (k & 1u)
      h.hash(s, cur_view, next.data());
    else
      h.hash(cur_view, s, next.data());
    cur = next;
    cur_view = view(cur);
    k >>= 1;
  }
  return ByteVec(cur.begin(), cur.end());
}

// ---- HMAC-SHA256 -----------------------------------------------------------------------------

namespace {

class Hmac {
 public:
  explicit Hmac(ByteView key) : ctx_(EVP_MAC_CTX_new(hmac_mac())) {
    if (!ctx_) throw std::bad_alloc();
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    // A null key would mean "keep the previous key"; an empty key still needs a pointer.
    static const std::uint8_t no_key = 0;
    const std::uint8_t* k = key.empty() ? &no_key : key.data();
    if (EVP_MAC_init(ctx_, k, key.size(), params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      crypto_failure("HMAC init");
    }
  }
  ~Hmac() { EVP_MAC_CTX_free(ctx_); }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  // HMAC(key, a || b); the context is re-armed with the same key for the next message.
  Digest mac(ByteView a, ByteView b) {
    if (!fresh_ && EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) crypto_failure("HMAC re-init");
    fresh_ = false;
    if (EVP_MAC_update(ctx_, a.data(), a.size()) != 1 || EVP_MAC_update(ctx_, b.data(), b.size()) != 1)
      crypto_failure("HMAC update");
    Digest out;
    std::size_t n = 0;
    if (EVP_MAC_final(ctx_, out.data(), &n, out.size()) != 1 || n != out.size()) crypto_failure("HMAC final");
    return out;
  }

 private:
  EVP_MAC_CTX* ctx_;
  bool fresh_ = true;
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Indices produced so far: a bitmap when the domain is small next to the number of indices
// wanted (at most 64 bits per index), otherwise an open-addressing set kept at most half full.
class Seen {
 public:
  Seen(std::uint64_t domain, std::uint64_t wanted) {
    if (domain <= std::max<std::uint64_t>(kBitmapDomain, wanted * 64)) {
      bits_.assign(static_cast<std::size_t>((domain + 63) / 64), 0);
    } else {
      slots_.assign(64, kEmpty);
    }
  }
  // True when v was not seen before.
  bool insert(std::uint32_t v) {
    if (!bits_.empty()) {
      std::uint64_t& word = bits_[v / 64];
      const std::uint64_t bit = std::uint64_t{1} << (v % 64);
      if (word & bit) return false;
      word |= bit;
      return true;
    }
    if (v == kEmpty) {  // the marker value itself is tracked apart
      if (has_marker_) return false;
      has_marker_ = true;
      return true;
    }
    if (2 * (count_ + 1) > slots_.size()) grow();
    if (!place(slots_, v)) return false;
    ++count_;
    return true;
  }

 private:
  static constexpr std::uint64_t kBitmapDomain = 1u << 16;
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint32_t> slots_;  // size a power of two
  std::size_t count_ = 0;
  bool has_marker_ = false;

  static bool place(std::vector<std::uint32_t>& slots, std::uint32_t v) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = static_cast<std::size_t>((std::uint64_t{v} * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    for (;; i = (i + 1) & mask) {
      if (slots[i] == v) return false;
      if (slots[i] == kEmpty) {
        slots[i] = v;
        return true;
      }
    }
  }
  void grow() {
    std::vector<std::uint32_t> bigger(slots_.size() * 2, kEmpty);
    for (std::uint32_t v : slots_)
      if (v != kEmpty) place(bigger, v);
    slots_.swap(bigger);
  }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::uint32_t> derive_challenge_indices(ByteView seed_material, std::uint64_t sample_count,
                                                    std::uint64_t challenge_size) {
  if (sample_count == 0) throw ValueError{"sample_count must be positive"};
  std::vector<std::uint32_t> out;
  if (challenge_size == 0) return out;

  // Candidates are 32-bit words reduced mod sample_count, so fewer values than either bound
  // can ever appear; once all of them are taken no digest can add another.
  constexpr std::uint64_t kWordValues = std::uint64_t{1} << 32;
  const std::uint64_t possible = std::min(sample_count, kWordValues);
  const std::uint64_t target = std::min(challenge_size, possible);
  constexpr std::uint64_t kMaxReserve = 1u << 20;
  out.reserve(static_cast<std::size_t>(std::min(target, kMaxReserve)));
  const std::uint64_t budget = challenge_size > std::numeric_limits<std::uint64_t>::max() / 16
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : challenge_size * 16;

  Seen seen(possible, target);
  const auto* label = reinterpret_cast<const std::uint8_t*>(kChallengeDeriveLabel.data());
  Hmac prf(ByteView(label, kChallengeDeriveLabel.size()));
  std::uint8_t counter[8];
  InterruptPoll poll(kHashPollUnits);
  for (std::uint64_t c = 0; c < budget; ++c) {
    poll.add(seed_material.size() + kMacCost);
    for (int b = 0; b < 8; ++b) counter[b] = static_cast<std::uint8_t>(c >> (56 - 8 * b));
    const Digest d = prf.mac(seed_material, ByteView(counter, 8));
    for (int i = 0; i < 8; ++i) {
      const std::uint64_t w = be32(d.data() + 4 * i);
      const auto candidate = static_cast<std::uint32_t>(w % sample_count);
      if (seen.insert(candidate)) {
        out.push_back(candidate);
        if (out.size() == target) return out;
      }
    }
  }
  return out;
}

bool verify_reality_anchor_mac(ByteView key, ByteView canonical_payload, std::string_view mac_hex) {
  if (mac_hex.size() != 64) return false;
  std::uint8_t expected[32];
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit(mac_hex[2 * i]);
    const int lo = hex_digit(mac_hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    expected[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  Hmac h(key);
  const Digest tag = h.mac(canonical_payload, ByteView());
  return CRYPTO_memcmp(tag.data(), expected, sizeof expected) == 0;
}

// ---- geometry --------------------------------------------------------------------------------

namespace {

// sqrt((dx² + dy²) + dz²), in that grouping.
double distance(Vec3 a, Vec3 b) {
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  const double dz = a.z - b.z;
  return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

// NaN stays NaN; callers guarantee lo <= hi.
double clamp_to(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

bool aabb_contains(Vec3 mn, Vec3 mx, Vec3 p) {
  return mn.x <= p.x && p.x <= mx.x && mn.y <= p.y && p.y <= mx.y && mn.z <= p.z && p.z <= mx.z;
}

bool sphere_contains(Vec3 centre, double radius, Vec3 point) { return radius >= distance(centre, point); }

bool sphere_intersects_sphere(Vec3 c1, double r1, Vec3 c2, double r2) { return (r1 + r2) >= distance(c1, c2); }

bool sphere_intersects_aabb(Vec3 centre, double radius, Vec3 mn, Vec3 mx) {
  // An inverted or NaN box has no closest point: it meets nothing.
  if (!(mn.x <= mx.x && mn.y <= mx.y && mn.z <= mx.z)) return false;
  const Vec3 q{clamp_to(centre.x, mn.x, mx.x), clamp_to(centre.y, mn.y, mx.y), clamp_to(centre.z, mn.z, mx.z)};
  return radius >= distance(centre, q);
}

namespace {

std::optional<std::pair<double, double>> solve_two_link(double l1, double l2, double dx, double dy, double tolerance,
                                                        bool elbow_up) {
  const double d2 = dx * dx + dy * dy;
  const double reach = std::sqrt(d2);
  if (reach > (l1 + l2) + tolerance || (std::fabs(l1 - l2) - tolerance) > reach) return std::nullopt;
  // 0/0 where a scaled link underflowed beside the other: any elbow angle reaches, take it straight.
  const double ratio = ((d2 - l1 * l1) - l2 * l2) / ((l1 + l1) * l2);
  const double c2 = std::isnan(ratio) ? 1.0 : clamp_to(ratio, -1.0, 1.0);
  const double under = 1.0 - c2 * c2;
  double s2 = std::sqrt(under > 0.0 ? under : 0.0);  // a NaN difference counts as 0
  if (!elbow_up) s2 = -s2;
  const double theta_2 = std::atan2(s2, c2);
  const double theta_1 = std::atan2(dy, dx) - std::atan2(l2 * s2, l1 + c2 * l2);
  return std::pair{theta_1, theta_2};
}

// Squares and products of magnitudes with a binary exponent within this bound stay finite and
// normal, so there the formulas lose nothing to range.
constexpr int kExactExponent = 500;

bool out_of_band(double v) { return v != 0.0 && std::abs(std::ilogb(v)) > kExactExponent; }

}  // namespace

std::optional<std::pair<double, double>> two_link_ik(double l1, double l2, Vec2 base, Vec2 target, bool elbow_up) {
  if (!(l1 > 0.0 && std::isfinite(l1) && l2 > 0.0 && std::isfinite(l2)))
    throw ValueError{"link lengths must be positive and finite"};
  // A non-finite point would come back as a NaN "solution".
  if (!(std::isfinite(base.x) && std::isfinite(base.y) && std::isfinite(target.x) && std::isfinite(target.y)))
    return std::nullopt;
  const double dx = target.x - base.x;
  const double dy = target.y - base.y;
  const bool finite = std::isfinite(dx) && std::isfinite(dy);
  if (finite && !out_of_band(l1) && !out_of_band(l2) && !out_of_band(dx) && !out_of_band(dy))
    return solve_two_link(l1, l2, dx, dy, 1e-9, elbow_up);
  // Squares would overflow or underflow. The angles do not depend on scale, so solve the arm
  // scaled by the power of two that brings its largest magnitude into [1, 2); a difference
  // that overflowed is taken from the halved coordinates instead.
  const double hx = target.x * 0.5 - base.x * 0.5;
  const double hy = target.y * 0.5 - base.y * 0.5;
  int e = std::max(std::ilogb(l1), std::ilogb(l2));
  if (!std::isfinite(dx))
    e = std::max(e, std::ilogb(hx) + 1);
  else if (dx != 0.0)
    e = std::max(e, std::ilogb(dx));
  if (!std::isfinite(dy))
    e = std::max(e, std::ilogb(hy) + 1);
  else if (dy != 0.0)
    e = std::max(e, std::ilogb(dy));
  const double sx = std::isfinite(dx) ? std::ldexp(dx, -e) : std::ldexp(hx, 1 - e);
  const double sy = std::isfinite(dy) ? std::ldexp(dy, -e) : std::ldexp(hy, 1 - e);
  return solve_two_link(std::ldexp(l1, -e), std::ldexp(l2, -e), sx, sy, std::ldexp(1e-9, -e), elbow_up);
}

}  // namespace lk::hooks
