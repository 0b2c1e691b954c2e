/*
 * Converts field elements to and from their canonical 32-byte form and builds the comparisons,
 * inversion and square roots on top of it. Equality and sign are read from the canonical bytes, so
 * every limb representation of a value gives the same answer. Inversion and the square-root ratio
 * share one exponentiation chain.
 */
#include "zk/field.hpp"

#include <vector>

namespace lk::zk {

void fe_to_bytes(std::uint8_t out[32], const Fe& a) {
  Fe t = fe_reduce(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]);
  // q = 1 exactly when t ≥ p; adding 19q and dropping bit 255 subtracts p.
  std::uint64_t q = (t.v[0] + 19) >> 51;
  q = (t.v[1] + q) >> 51;
  q = (t.v[2] + q) >> 51;
  q = (t.v[3] + q) >> 51;
  q = (t.v[4] + q) >> 51;
  t.v[0] += 19 * q;
  t.v[1] += t.v[0] >> 51;
  t.v[0] &= kMask51;
  t.v[2] += t.v[1] >> 51;
  t.v[1] &= kMask51;
  t.v[3] += t.v[2] >> 51;
  t.v[2] &= kMask51;
  t.v[4] += t.v[3] >> 51;
  t.v[3] &= kMask51;
  t.v[4] &= kMask51;
  const std::uint64_t w[4] = {t.v[0] | (t.v[1] << 51), (t.v[1] >> 13) | (t.v[2] << 38), (t.v[2] >> 26) | (t.v[3] << 25),
                              (t.v[3] >> 39) | (t.v[4] << 12)};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
}

Fe fe_from_bytes(const std::uint8_t in[32]) {
  std::uint64_t w[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) w[i] |= static_cast<std::uint64_t>(in[8 * i + j]) << (8 * j);
  return Fe{{w[0] & kMask51, ((w[0] >> 51) | (w[1] << 13)) & kMask51, ((w[1] >> 38) | (w[2] << 26)) & kMask51,
             ((w[2] >> 25) | (w[3] << 39)) & kMask51, (w[3] >> 12) & kMask51}};
}

std::uint64_t fe_is_zero(const Fe& a) {
  std::uint8_t b[32];
  fe_to_bytes(b, a);
  std::uint64_t acc = 0;
  for (auto x : b) acc |= x;
  // The top bit of (acc | -acc) is set exactly when acc is non-zero, so the result is 1 only for
  // zero, with no branch.
  return ((acc | (0 - acc)) >> 63) ^ 1;
}

std::uint64_t fe_is_negative(const Fe& a) {
  std::uint8_t b[32];
  fe_to_bytes(b, a);
  return b[0] & 1;
}

std::uint64_t fe_eq(const Fe& a, const Fe& b) { return fe_is_zero(fe_sub(a, b)); }

namespace {

// Returns (a^(2^250 - 1), a^11).
void pow22501(const Fe& a, Fe& t19, Fe& t3) {
  // Addition chain: t3 = a^11 and t5 = a^(2^5 - 1), and each later step lengthens the run of one
  // bits until t19 = a^(2^250 - 1).
  const Fe t0 = fe_square(a);
  const Fe t1 = fe_pow2k(t0, 2);
  const Fe t2 = fe_mul(a, t1);
  t3 = fe_mul(t0, t2);
  const Fe t4 = fe_square(t3);
  const Fe t5 = fe_mul(t2, t4);
  const Fe t7 = fe_mul(fe_pow2k(t5, 5), t5);
  const Fe t9 = fe_mul(fe_pow2k(t7, 10), t7);
  const Fe t11 = fe_mul(fe_pow2k(t9, 20), t9);
  const Fe t13 = fe_mul(fe_pow2k(t11, 10), t7);
  const Fe t15 = fe_mul(fe_pow2k(t13, 50), t13);
  const Fe t17 = fe_mul(fe_pow2k(t15, 100), t15);
  t19 = fe_mul(fe_pow2k(t17, 50), t13);
}

}  // namespace

Fe fe_invert(const Fe& a) {
  Fe t19, t3;
  pow22501(a, t19, t3);
  // 32·(2^250 - 1) + 11 = 2^255 - 21 = p - 2.
  return fe_mul(fe_pow2k(t19, 5), t3);
}

Fe fe_pow_p58(const Fe& a) {
  Fe t19, t3;
  pow22501(a, t19, t3);
  // 4·(2^250 - 1) + 1 = 2^252 - 3 = (p - 5)/8.
  return fe_mul(fe_pow2k(t19, 2), a);
}

SqrtRatio fe_sqrt_ratio_m1(const Fe& u, const Fe& v) {
  const Fe v3 = fe_mul(fe_square(v), v);
  const Fe v7 = fe_mul(fe_square(v3), v);
  Fe r = fe_mul(fe_mul(u, v3), fe_pow_p58(fe_mul(u, v7)));
  const Fe check = fe_mul(v, fe_square(r));
  const Fe neg_u = fe_neg(u);
  const std::uint64_t correct = fe_eq(check, u);
  const std::uint64_t flipped = fe_eq(check, neg_u);
  const std::uint64_t flipped_i = fe_eq(check, fe_mul(neg_u, kSqrtM1));
  // r is scaled by sqrt(-1) when v·r² came out as -u or -u·sqrt(-1); was_square is set only for u
  // and -u, and with v = 0 and u ≠ 0 no test matches, giving (0, 0).
  fe_cmov(r, fe_mul(kSqrtM1, r), ct_mask(flipped | flipped_i));
  return SqrtRatio{correct | flipped, fe_abs(r)};
}

void fe_batch_invert(Fe* elems, std::size_t n) {
  if (n == 0) return;
  std::vector<Fe> prefix(n);
  Fe acc = fe_one();
  for (std::size_t i = 0; i < n; ++i) {
    // prefix[i] is the product of the elements before i; walking back, acc·prefix[i] is
    // 1/elems[i], and acc then drops elems[i]. For n = 2, acc = 1/(e0·e1) yields 1/e1 first and
    // then 1/e0.
    prefix[i] = acc;
    acc = fe_mul(acc, elems[i]);
  }
  acc = fe_invert(acc);
  for (std::size_t i = n; i-- > 0;) {
    const Fe inv = fe_mul(acc, prefix[i]);
    acc = fe_mul(acc, elems[i]);
    elems[i] = inv;
  }
}

}  // namespace lk::zk
