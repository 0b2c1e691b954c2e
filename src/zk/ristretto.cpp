/*
 * Implements ristretto255 on extended Edwards points. Encoding reduces a point to one canonical
 * 32-byte field element. Decoding inverts that and rejects anything non-canonical. Equality and
 * the identity test compare whole cosets rather than coordinates. Encoding and decoding each take
 * a single inverse square root (fe_sqrt_ratio_m1) to get all their denominators. The hash-to-point
 * map and the base point both pass through ristretto_decode, so each Point returned here has Z
 * equal to one.
 */
#include "zk/ristretto.hpp"

#include <decaf/point_255.h>

namespace lk::zk {

PointBytes ristretto_encode(const Point& p) {
  // u1 = (Z+Y)(Z−Y) and u2 = X·Y. One inverse square root r of u1·u2² gives den1 = r·u1 and den2 =
  // r·u2, and den1·den2·T = T/(X·Y) = 1/Z, so no separate inversion is needed.
  const Fe u1 = fe_mul(fe_add(p.Z, p.Y), fe_sub(p.Z, p.Y));
  const Fe u2 = fe_mul(p.X, p.Y);
  const SqrtRatio inv = fe_sqrt_ratio_m1(fe_one(), fe_mul(u1, fe_square(u2)));
  const Fe den1 = fe_mul(inv.r, u1);
  const Fe den2 = fe_mul(inv.r, u2);
  const Fe z_inv = fe_mul(fe_mul(den1, den2), p.T);
  const Fe ix = fe_mul(p.X, kSqrtM1);
  const Fe iy = fe_mul(p.Y, kSqrtM1);
  const Fe enchanted = fe_mul(den1, kInvSqrtAMinusD);
  // rotate is all-ones when T/Z is negative. In that case x and y are swapped, each times
  // sqrt(−1), and the enchanted denominator replaces den2. fe_cmov makes the choice without
  // branching.
  const std::uint64_t rotate = ct_mask(fe_is_negative(fe_mul(p.T, z_inv)));
  Fe x = p.X, y = p.Y, den_inv = den2;
  fe_cmov(x, iy, rotate);
  fe_cmov(y, ix, rotate);
  fe_cmov(den_inv, enchanted, rotate);
  // y is negated when x/Z is negative, so whichever of the coset's points was given, the same
  // representative is encoded.
  fe_cneg(y, ct_mask(fe_is_negative(fe_mul(x, z_inv))));
  // fe_abs picks the non-negative s, the only form that decoding accepts.
  const Fe s = fe_abs(fe_mul(den_inv, fe_sub(p.Z, y)));
  PointBytes out;
  fe_to_bytes(out.data(), s);
  return out;
}

std::optional<Point> ristretto_decode(std::span<const std::uint8_t, 32> bytes) {
  const Fe s = fe_from_bytes(bytes.data());
  // Re-serialising s and comparing it with the input over all 32 bytes, with no early exit,
  // catches any input that is not the canonical form of s. The low bit of the canonical form is
  // the sign of s.
  std::uint8_t canon[32];
  fe_to_bytes(canon, s);
  std::uint8_t diff = 0;
  for (int i = 0; i < 32; ++i) diff |= static_cast<std::uint8_t>(canon[i] ^ bytes[i]);
  // Rejects a top bit, a value ≥ p and a negative s.
  if (diff != 0 || (canon[0] & 1) != 0) return std::nullopt;

  // u1 = 1−s², u2 = 1+s², v = −d·u1² − u2². One inverse square root of v·u2² yields both den_x and
  // den_y.
  const Fe ss = fe_square(s);
  const Fe u1 = fe_sub(fe_one(), ss);
  const Fe u2 = fe_add(fe_one(), ss);
  const Fe u2_sqr = fe_square(u2);
  const Fe v = fe_sub(fe_neg(fe_mul(kEdwardsD, fe_square(u1))), u2_sqr);
  const SqrtRatio inv = fe_sqrt_ratio_m1(fe_one(), fe_mul(v, u2_sqr));
  const Fe den_x = fe_mul(inv.r, u2);
  const Fe den_y = fe_mul(fe_mul(inv.r, den_x), v);
  const Fe x = fe_abs(fe_mul(fe_add(s, s), den_x));
  const Fe y = fe_mul(u1, den_y);
  const Fe t = fe_mul(x, y);
  // The three rejections are: no square root existed, t = x·y is negative, or y is zero. Only
  // encodings of valid elements pass them.
  if (!inv.was_square || fe_is_negative(t) || fe_is_zero(y)) return std::nullopt;
  return Point{x, y, fe_one(), t};
}

// X1·Y2 = Y1·X2 or X1·X2 = Y1·Y2 holds across the four Edwards representatives of one element.
// Bitwise | evaluates both products without short-circuiting.
bool ristretto_eq(const Point& a, const Point& b) {
  return (fe_eq(fe_mul(a.X, b.Y), fe_mul(a.Y, b.X)) | fe_eq(fe_mul(a.X, b.X), fe_mul(a.Y, b.Y))) != 0;
}

// The identity's coset is made of the points with X = 0 or Y = 0.
bool ristretto_is_identity(const Point& p) { return (fe_is_zero(p.X) | fe_is_zero(p.Y)) != 0; }

Point ristretto_from_uniform(std::span<const std::uint8_t, 64> bytes) {
  // libdecaf computes exactly this map; its points are opaque to us, so they cross over in
  // their (canonical) encoding.
  decaf_255_point_t p;
  decaf_255_point_from_hash_uniform(p, bytes.data());
  std::uint8_t enc[32];
  decaf_255_point_encode(enc, p);
  // The input is libdecaf's own encoding of a valid point, which is why the optional is
  // dereferenced directly.
  return *ristretto_decode(std::span<const std::uint8_t, 32>(enc, 32));
}

const Point& ristretto_basepoint() {
  // The lambda runs once under C++ static initialisation, and later calls return the same decoded
  // point.
  static const Point base = [] {
    static constexpr std::uint8_t kEnc[32] = {0xe2, 0xf2, 0xae, 0x0a, 0x6a, 0xbc, 0x4e, 0x71, 0xa8, 0x84, 0xa9,
                                              0x61, 0xc5, 0x00, 0x51, 0x5f, 0x58, 0xe3, 0x0b, 0x6a, 0xa5, 0x82,
                                              0xdd, 0x8d, 0xb6, 0xa6, 0x59, 0x45, 0xe0, 0x8d, 0x2d, 0x76};
    return *ristretto_decode(std::span<const std::uint8_t, 32>(kEnc, 32));
  }();
  return base;
}

}  // namespace lk::zk
