// Arithmetic in GF(2^255 - 19): five 51-bit limbs, products in 128 bits.
//
// libdecaf exposes no field arithmetic and its point addition is a library call; the
// multiscalar multiplications need inlined field operations, so we carry our own.
// Limb bounds follow the usual 51-bit discipline: add() leaves limbs below 2^54 when its inputs
// are below 2^53, and mul()/square() accept limbs below 2^54 and return limbs below 2^52.
// Every operation here is constant-time; variable-time code only branches on public data.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>

namespace lk::zk {

using u128 = unsigned __int128;

struct Fe {
  std::uint64_t v[5];
};

inline constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

inline constexpr Fe fe_zero() { return Fe{{0, 0, 0, 0, 0}}; }
inline constexpr Fe fe_one() { return Fe{{1, 0, 0, 0, 0}}; }

// Edwards d = -121665/121666, 2d, sqrt(-1) and 1/sqrt(a - d) for a = -1.
inline constexpr Fe kEdwardsD{
    {929955233495203ULL, 466365720129213ULL, 1662059464998953ULL, 2033849074728123ULL, 1442794654840575ULL}};
inline constexpr Fe kEdwardsD2{
    {1859910466990425ULL, 932731440258426ULL, 1072319116312658ULL, 1815898335770999ULL, 633789495995903ULL}};
inline constexpr Fe kSqrtM1{
    {1718705420411056ULL, 234908883556509ULL, 2233514472574048ULL, 2117202627021982ULL, 765476049583133ULL}};
inline constexpr Fe kInvSqrtAMinusD{
    {278908739862762ULL, 821645201101625ULL, 8113234426968ULL, 1777959178193151ULL, 2118520810568447ULL}};

inline Fe fe_reduce(std::uint64_t l0, std::uint64_t l1, std::uint64_t l2, std::uint64_t l3, std::uint64_t l4) {
  const std::uint64_t c0 = l0 >> 51, c1 = l1 >> 51, c2 = l2 >> 51, c3 = l3 >> 51, c4 = l4 >> 51;
  return Fe{
      {(l0 & kMask51) + c4 * 19, (l1 & kMask51) + c0, (l2 & kMask51) + c1, (l3 & kMask51) + c2, (l4 & kMask51) + c3}};
}

// Whether every limb of a is below 2^bits (the bounds above; checked with assertions on).
inline bool limbs_below(const Fe& a, int bits) {
  const std::uint64_t limit = std::uint64_t{1} << bits;
  return a.v[0] < limit && a.v[1] < limit && a.v[2] < limit && a.v[3] < limit && a.v[4] < limit;
}

inline Fe fe_add(const Fe& a, const Fe& b) {
  assert(limbs_below(a, 53) && limbs_below(b, 53));
  return Fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a - b computed as (a + 16p) - b, so that no limb underflows for b below 2^55.
inline Fe fe_sub(const Fe& a, const Fe& b) {
  assert(limbs_below(a, 55) && limbs_below(b, 55));
  return fe_reduce((a.v[0] + 36028797018963664ULL) - b.v[0], (a.v[1] + 36028797018963952ULL) - b.v[1],
                   (a.v[2] + 36028797018963952ULL) - b.v[2], (a.v[3] + 36028797018963952ULL) - b.v[3],
                   (a.v[4] + 36028797018963952ULL) - b.v[4]);
}

inline Fe fe_neg(const Fe& a) { return fe_sub(fe_zero(), a); }

inline Fe fe_carry128(u128 c0, u128 c1, u128 c2, u128 c3, u128 c4) {
  Fe r;
  c1 += static_cast<std::uint64_t>(c0 >> 51);
  r.v[0] = static_cast<std::uint64_t>(c0) & kMask51;
  c2 += static_cast<std::uint64_t>(c1 >> 51);
  r.v[1] = static_cast<std::uint64_t>(c1) & kMask51;
  c3 += static_cast<std::uint64_t>(c2 >> 51);
  r.v[2] = static_cast<std::uint64_t>(c2) & kMask51;
  c4 += static_cast<std::uint64_t>(c3 >> 51);
  r.v[3] = static_cast<std::uint64_t>(c3) & kMask51;
  const std::uint64_t carry = static_cast<std::uint64_t>(c4 >> 51);
  r.v[4] = static_cast<std::uint64_t>(c4) & kMask51;
  r.v[0] += carry * 19;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask51;
  return r;
}

inline Fe fe_mul(const Fe& a, const Fe& b) {
  assert(limbs_below(a, 54) && limbs_below(b, 54));
  const std::uint64_t b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
  auto m = [](std::uint64_t x, std::uint64_t y) { return static_cast<u128>(x) * y; };
  const u128 c0 = m(a.v[0], b.v[0]) + m(a.v[4], b1) + m(a.v[3], b2) + m(a.v[2], b3) + m(a.v[1], b4);
  const u128 c1 = m(a.v[1], b.v[0]) + m(a.v[0], b.v[1]) + m(a.v[4], b2) + m(a.v[3], b3) + m(a.v[2], b4);
  const u128 c2 = m(a.v[2], b.v[0]) + m(a.v[1], b.v[1]) + m(a.v[0], b.v[2]) + m(a.v[4], b3) + m(a.v[3], b4);
  const u128 c3 = m(a.v[3], b.v[0]) + m(a.v[2], b.v[1]) + m(a.v[1], b.v[2]) + m(a.v[0], b.v[3]) + m(a.v[4], b4);
  const u128 c4 = m(a.v[4], b.v[0]) + m(a.v[3], b.v[1]) + m(a.v[2], b.v[2]) + m(a.v[1], b.v[3]) + m(a.v[0], b.v[4]);
  return fe_carry128(c0, c1, c2, c3, c4);
}

inline Fe fe_square(const Fe& a) {
  assert(limbs_below(a, 54));
  const std::uint64_t a3_19 = a.v[3] * 19, a4_19 = a.v[4] * 19;
  auto m = [](std::uint64_t x, std::uint64_t y) { return static_cast<u128>(x) * y; };
  const u128 c0 = m(a.v[0], a.v[0]) + 2 * (m(a.v[1], a4_19) + m(a.v[2], a3_19));
  const u128 c1 = m(a.v[3], a3_19) + 2 * (m(a.v[0], a.v[1]) + m(a.v[2], a4_19));
  const u128 c2 = m(a.v[1], a.v[1]) + 2 * (m(a.v[0], a.v[2]) + m(a.v[4], a3_19));
  const u128 c3 = m(a.v[4], a4_19) + 2 * (m(a.v[0], a.v[3]) + m(a.v[1], a.v[2]));
  const u128 c4 = m(a.v[2], a.v[2]) + 2 * (m(a.v[0], a.v[4]) + m(a.v[1], a.v[3]));
  return fe_carry128(c0, c1, c2, c3, c4);
}

// 2·a², for point doubling.
inline Fe fe_square2(const Fe& a) {
  assert(limbs_below(a, 54));
  Fe r = fe_square(a);
  for (auto& l : r.v) l += l;
  return r;
}

inline Fe fe_pow2k(Fe a, int k) {
  for (int i = 0; i < k; ++i) a = fe_square(a);
  return a;
}

// All-ones mask when `bit` is 1, zero when it is 0.
inline std::uint64_t ct_mask(std::uint64_t bit) { return 0 - (bit & 1); }

inline void fe_cmov(Fe& r, const Fe& a, std::uint64_t mask) {
  for (int i = 0; i < 5; ++i) r.v[i] ^= mask & (r.v[i] ^ a.v[i]);
}

inline void fe_cswap(Fe& a, Fe& b, std::uint64_t mask) {
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t t = mask & (a.v[i] ^ b.v[i]);
    a.v[i] ^= t;
    b.v[i] ^= t;
  }
}

inline void fe_cneg(Fe& a, std::uint64_t mask) { fe_cmov(a, fe_neg(a), mask); }

// Canonical 32-byte little-endian encoding (fully reduced, top bit clear).
void fe_to_bytes(std::uint8_t out[32], const Fe& a);
// Reads 32 little-endian bytes, ignoring bit 255 (the value may be up to 2^255 - 1).
Fe fe_from_bytes(const std::uint8_t in[32]);

std::uint64_t fe_is_zero(const Fe& a);      // 1 when a ≡ 0
std::uint64_t fe_is_negative(const Fe& a);  // low bit of the canonical encoding
std::uint64_t fe_eq(const Fe& a, const Fe& b);
inline Fe fe_abs(Fe a) {
  fe_cneg(a, ct_mask(fe_is_negative(a)));
  return a;
}

Fe fe_invert(const Fe& a);   // a^(p-2); 0 maps to 0
Fe fe_pow_p58(const Fe& a);  // a^((p-5)/8)

// RFC 9496 SQRT_RATIO_M1: returns (was_square, r) with r the non-negative root of u/v or of
// sqrt(-1)·u/v.
struct SqrtRatio {
  std::uint64_t was_square;
  Fe r;
};
SqrtRatio fe_sqrt_ratio_m1(const Fe& u, const Fe& v);

// Montgomery's trick: one inversion for n non-zero elements.
void fe_batch_invert(Fe* elems, std::size_t n);

}  // namespace lk::zk
