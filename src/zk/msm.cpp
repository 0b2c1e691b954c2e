/*
 * Precomputes tables of point multiples and uses them to evaluate sums of scalar multiples.
 * precompute_fixed and precompute_comb convert every multiple to affine Niels form with a single
 * batch inversion. msm_vartime walks signed non-adjacent-form digits down from the highest
 * non-zero one, sharing one doubling per bit among all points. msm_ct, comb_mul and comb_mul2 walk
 * signed radix-16 digits and pick each entry by scanning the whole row. The tables must exist
 * before the multiplications that read them.
 */
#include "zk/msm.hpp"

#include <array>
#include <cstring>

#include "zk/secret.hpp"

namespace lk::zk {

namespace {

using Naf = std::array<std::int8_t, 256>;

// Width-w non-adjacent form of a scalar below 2^255: odd digits |d| < 2^(w-1), at least w-1
// zeros after each non-zero digit.
void non_adjacent_form(const Scalar& s, int w, Naf& naf) {
  const ScalarBytes b = s.to_bytes();
  // The fifth word stays zero, so a window that straddles the top 64-bit word can read x[idx + 1]
  // without leaving the array.
  std::uint64_t x[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) x[i] |= static_cast<std::uint64_t>(b[8 * i + j]) << (8 * j);
  naf.fill(0);
  const std::uint64_t width = std::uint64_t{1} << w;
  const std::uint64_t mask = width - 1;
  std::uint64_t carry = 0;
  int pos = 0;
  while (pos < 256) {
    const int idx = pos / 64, bit = pos % 64;
    // Takes the w bits starting at pos, joining two words when the window crosses a word boundary.
    const std::uint64_t buf = bit < 64 - w ? x[idx] >> bit : (x[idx] >> bit) | (x[idx + 1] << (64 - bit));
    const std::uint64_t window = carry + (buf & mask);
    if ((window & 1) == 0) {
      ++pos;
      continue;
    }
    // Worked example for w = 5 (width 32): a window of 13 gives digit 13. A window of 21 gives
    // digit 21 - 32 = -11 with carry 1, because 21·2^pos = -11·2^pos + 2^(pos+w), and the
    // 2^(pos+w) goes into the next window.
    if (window < width / 2) {
      carry = 0;
      naf[pos] = static_cast<std::int8_t>(window);
    } else {
      carry = 1;
      naf[pos] = static_cast<std::int8_t>(static_cast<std::int64_t>(window) - static_cast<std::int64_t>(width));
    }
    // Skips the digit just written and the w - 1 zeros that must follow it.
    pos += w;
  }
}

// Signed radix-16 digits in [-8, 8) (the last one in [-8, 8]) of a scalar below 2^255.
void radix16(const Scalar& s, std::int8_t out[64]) {
  ScalarBytes b = s.to_bytes();
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = static_cast<std::int8_t>(b[i] & 15);
    out[2 * i + 1] = static_cast<std::int8_t>(b[i] >> 4);
  }
  secure_wipe(b.data(), b.size());
  for (int i = 0; i < 63; ++i) {
    // Nibbles 8…15 become d - 16 and add 1 to the next digit; for example, 12 becomes -4. The top
    // nibble is at most 7 for s < 2^255, so the last digit ends at most 8.
    const std::int8_t carry = static_cast<std::int8_t>((out[i] + 8) >> 4);
    out[i] = static_cast<std::int8_t>(out[i] - (carry << 4));
    out[i + 1] = static_cast<std::int8_t>(out[i + 1] + carry);
  }
}

// Constant-time table[|d|-1], negated when d < 0, identity when d = 0.
NielsAffine ct_select(const NielsAffine table[8], std::int8_t d) {
  const std::uint64_t neg = static_cast<std::uint64_t>(static_cast<std::uint8_t>(d) >> 7);
  const std::int32_t sx = d;
  const std::int32_t sign = sx >> 31;
  // Branch-free absolute value; for d = -3, sign is -1 and (-4) ^ -1 gives 3.
  const std::uint64_t abs = static_cast<std::uint64_t>((sx + sign) ^ sign);
  NielsAffine r = niels_affine_identity();
  for (std::uint64_t j = 1; j <= 8; ++j) {
    // eq is 1 only when abs equals j, because abs ^ j is then 0 and subtracting 1 wraps to set the
    // top bit. Every entry is visited whatever d is.
    const std::uint64_t eq = ((abs ^ j) - 1) >> 63;
    affine_cmov(r, table[j - 1], ct_mask(eq));
  }
  affine_cneg(r, ct_mask(neg));
  return r;
}

// Normalises extended points into Niels form.
void to_affine_niels(std::span<const Point> pts, NielsAffine* out) {
  std::vector<Fe> zs(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) zs[i] = pts[i].Z;
  // One field inversion serves all points instead of one per point.
  fe_batch_invert(zs.data(), zs.size());
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const Fe x = fe_mul(pts[i].X, zs[i]);
    const Fe y = fe_mul(pts[i].Y, zs[i]);
    out[i] = NielsAffine{fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), kEdwardsD2)};
  }
}

}  // namespace

std::vector<FixedPoint> precompute_fixed(std::span<const Point> points) {
  // Each point contributes 64 odd multiples (P, 3P, …, 127P) and then P…8P, for 72 entries. All
  // points share one vector so that a single inversion covers them; the slices are copied back at
  // i·kPer and i·kPer + kOdd.
  constexpr std::size_t kOdd = std::size_t{1} << (kFixedNafWidth - 2);
  constexpr std::size_t kPer = kOdd + 8;
  std::vector<Point> all;
  all.reserve(points.size() * kPer);
  for (const Point& p : points) {
    const NielsProj p2 = niels_from_ed(ed_double(p));
    Point cur = p;
    for (std::size_t j = 0; j < kOdd; ++j) {
      all.push_back(cur);
      cur = ed_from_completed(ed_add_niels(cur, p2));
    }
    const NielsProj n1 = niels_from_ed(p);
    cur = p;
    for (int j = 0; j < 8; ++j) {
      all.push_back(cur);
      cur = ed_from_completed(ed_add_niels(cur, n1));
    }
  }
  std::vector<NielsAffine> niels(all.size());
  to_affine_niels(all, niels.data());
  std::vector<FixedPoint> out(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    out[i].point = points[i];
    std::memcpy(out[i].odd, &niels[i * kPer], sizeof out[i].odd);
    std::memcpy(out[i].small, &niels[i * kPer + kOdd], sizeof out[i].small);
  }
  return out;
}

CombTable precompute_comb(const Point& p) {
  std::vector<Point> all;
  all.reserve(32 * 8);
  Point base = p;
  for (int i = 0; i < 32; ++i) {
    const NielsProj nb = niels_from_ed(base);
    Point cur = base;
    for (int j = 0; j < 8; ++j) {
      all.push_back(cur);
      cur = ed_from_completed(ed_add_niels(cur, nb));
    }
    // Multiplying base by 2^8 makes row i hold multiples of 256^i·P.
    base = ed_mul_pow2(base, 8);
  }
  CombTable t;
  to_affine_niels(all, &t.rows[0][0]);
  return t;
}

Point msm_vartime(std::span<const Scalar> fixed_scalars, std::span<const FixedPoint* const> fixed,
                  std::span<const Scalar> var_scalars, std::span<const Point> var_points) {
  const std::size_t nf = fixed.size(), nv = var_points.size();
  std::vector<Naf> naf_f(nf), naf_v(nv);
  int top = -1;
  // Only positions above the current top are scanned, so later scalars stop early.
  auto note_top = [&top](const Naf& n) {
    for (int i = 255; i > top; --i)
      if (n[i] != 0) {
        top = i;
        break;
      }
  };
  for (std::size_t k = 0; k < nf; ++k) {
    non_adjacent_form(fixed_scalars[k], kFixedNafWidth, naf_f[k]);
    note_top(naf_f[k]);
  }
  constexpr int kVarOdd = 1 << (kVarNafWidth - 2);
  std::vector<std::array<NielsProj, kVarOdd>> tv(nv);
  for (std::size_t k = 0; k < nv; ++k) {
    non_adjacent_form(var_scalars[k], kVarNafWidth, naf_v[k]);
    note_top(naf_v[k]);
    const Point& p = var_points[k];
    const NielsProj p2 = niels_from_ed(ed_double(p));
    Point cur = p;
    tv[k][0] = niels_from_ed(cur);
    // Entry j holds (2j+1)·P, so an odd digit d uses index d/2; for example, d = 5 reads tv[k][2]
    // = 5P. Negative digits subtract the same entry.
    for (int j = 1; j < kVarOdd; ++j) {
      cur = ed_from_completed(ed_add_niels(cur, p2));
      tv[k][j] = niels_from_ed(cur);
    }
  }
  if (top < 0) return ed_identity();

  EdProj r = proj_from_ed(ed_identity());
  EdCompleted t{};
  // One doubling per bit position serves every point, followed by the non-zero digits of that
  // position.
  for (int i = top; i >= 0; --i) {
    t = proj_double(r);
    for (std::size_t k = 0; k < nv; ++k) {
      const int d = naf_v[k][i];
      if (d > 0)
        t = ed_add_niels(ed_from_completed(t), tv[k][d / 2]);
      else if (d < 0)
        t = ed_sub_niels(ed_from_completed(t), tv[k][-d / 2]);
    }
    for (std::size_t k = 0; k < nf; ++k) {
      const int d = naf_f[k][i];
      if (d > 0)
        t = ed_add_affine(ed_from_completed(t), fixed[k]->odd[d / 2]);
      else if (d < 0)
        t = ed_sub_affine(ed_from_completed(t), fixed[k]->odd[-d / 2]);
    }
    r = proj_from_completed(t);
  }
  // t already includes the additions made at position 0.
  return ed_from_completed(t);
}

Point msm_ct(std::span<const Scalar> scalars, std::span<const FixedPoint* const> points) {
  const std::size_t n = points.size();
  SecretVec<std::int8_t> digits(n * 64);
  for (std::size_t k = 0; k < n; ++k) radix16(scalars[k], &digits[k * 64]);
  Point q = ed_identity();
  for (int j = 63; j >= 0; --j) {
    // This is Horner's rule in base 16. q is still the identity at the top digit, so that
    // multiplication is skipped.
    if (j != 63) q = ed_mul_pow2(q, 4);
    for (std::size_t k = 0; k < n; ++k) {
      NielsAffine sel = ct_select(points[k]->small, digits[k * 64 + j]);
      q = ed_from_completed(ed_add_affine(q, sel));
    }
  }
  return q;
}

Point comb_mul2(const CombTable& ta, const Scalar& a, int a_digits, const CombTable& tb, const Scalar& b) {
  std::int8_t da[64], db[64];
  radix16(a, da);
  radix16(b, db);
  Point q = ed_identity();
  // Odd digits go first: digit 2r+1 uses rows[r] (multiples of 256^r·P), and the following ×16
  // raises its weight to 16^(2r+1). For example, digit 3 reads row 1 and is then scaled to 4096 =
  // 16^3. Even digits are added after that and are not scaled.
  for (int parity = 1; parity >= 0; --parity) {
    for (int i = parity; i < 64; i += 2) {
      // How many times this runs depends only on a_digits, never on the digit values.
      if (i < a_digits) q = ed_from_completed(ed_add_affine(q, ct_select(ta.rows[i / 2], da[i])));
      q = ed_from_completed(ed_add_affine(q, ct_select(tb.rows[i / 2], db[i])));
    }
    if (parity == 1) q = ed_mul_pow2(q, 4);
  }
  secure_wipe(da, sizeof da);
  secure_wipe(db, sizeof db);
  return q;
}

Point comb_mul(const CombTable& t, const Scalar& s) {
  std::int8_t d[64];
  radix16(s, d);
  Point q = ed_identity();
  for (int parity = 1; parity >= 0; --parity) {
    for (int i = parity; i < 64; i += 2) q = ed_from_completed(ed_add_affine(q, ct_select(t.rows[i / 2], d[i])));
    if (parity == 1) q = ed_mul_pow2(q, 4);
  }
  secure_wipe(d, sizeof d);
  return q;
}

}  // namespace lk::zk
