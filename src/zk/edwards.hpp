// Points of the twisted Edwards curve -x² + y² = 1 + d·x²·y² over GF(2^255 - 19), the curve
// under ristretto255, in the coordinate systems the scalar multiplications need:
//   EdPoint     extended (X:Y:Z:T), x = X/Z, y = Y/Z, x·y = T/Z
//   EdProj      projective (X:Y:Z), enough for doubling
//   EdCompleted ((X:Z), (Y:T)), the result of an addition or doubling before normalisation
//   NielsProj   (Y+X, Y-X, Z, 2d·T), a cached addend
//   NielsAffine (y+x, y-x, 2d·x·y), a normalised cached addend for precomputed tables
// Formulas: Hisil, Wong, Carter, Dawson, "Twisted Edwards curves revisited" (a = -1).
// A ristretto255 element is a class of these points modulo the 4-torsion; the group law is the
// curve's, so any representative may be used.
#pragma once

#include "zk/field.hpp"

namespace lk::zk {

struct EdPoint {
  Fe X, Y, Z, T;
};
struct EdProj {
  Fe X, Y, Z;
};
struct EdCompleted {
  Fe X, Y, Z, T;
};
struct NielsProj {
  Fe YpX, YmX, Z, T2d;
};
struct NielsAffine {
  Fe ypx, ymx, xy2d;
};

inline EdPoint ed_identity() { return EdPoint{fe_zero(), fe_one(), fe_one(), fe_zero()}; }
inline NielsAffine niels_affine_identity() { return NielsAffine{fe_one(), fe_one(), fe_zero()}; }
inline NielsProj niels_proj_identity() { return NielsProj{fe_one(), fe_one(), fe_one(), fe_zero()}; }

inline EdPoint ed_from_completed(const EdCompleted& c) {
  return EdPoint{fe_mul(c.X, c.T), fe_mul(c.Y, c.Z), fe_mul(c.Z, c.T), fe_mul(c.X, c.Y)};
}
inline EdProj proj_from_completed(const EdCompleted& c) {
  return EdProj{fe_mul(c.X, c.T), fe_mul(c.Y, c.Z), fe_mul(c.Z, c.T)};
}
inline EdProj proj_from_ed(const EdPoint& p) { return EdProj{p.X, p.Y, p.Z}; }

inline EdCompleted proj_double(const EdProj& p) {
  const Fe xx = fe_square(p.X);
  const Fe yy = fe_square(p.Y);
  const Fe zz2 = fe_square2(p.Z);
  const Fe xpy_sq = fe_square(fe_add(p.X, p.Y));
  const Fe yy_plus_xx = fe_add(yy, xx);
  const Fe yy_minus_xx = fe_sub(yy, xx);
  return EdCompleted{fe_sub(xpy_sq, yy_plus_xx), yy_plus_xx, yy_minus_xx, fe_sub(zz2, yy_minus_xx)};
}

inline EdPoint ed_double(const EdPoint& p) { return ed_from_completed(proj_double(proj_from_ed(p))); }

// 2^k·p, k ≥ 1.
inline EdPoint ed_mul_pow2(const EdPoint& p, int k) {
  EdProj s = proj_from_ed(p);
  for (int i = 0; i < k - 1; ++i) s = proj_from_completed(proj_double(s));
  return ed_from_completed(proj_double(s));
}

inline NielsProj niels_from_ed(const EdPoint& p) {
  return NielsProj{fe_add(p.Y, p.X), fe_sub(p.Y, p.X), p.Z, fe_mul(p.T, kEdwardsD2)};
}

inline EdCompleted ed_add_niels(const EdPoint& p, const NielsProj& q) {
  const Fe pp = fe_mul(fe_add(p.Y, p.X), q.YpX);
  const Fe mm = fe_mul(fe_sub(p.Y, p.X), q.YmX);
  const Fe tt2d = fe_mul(p.T, q.T2d);
  const Fe zz = fe_mul(p.Z, q.Z);
  const Fe zz2 = fe_add(zz, zz);
  return EdCompleted{fe_sub(pp, mm), fe_add(pp, mm), fe_add(zz2, tt2d), fe_sub(zz2, tt2d)};
}

inline EdCompleted ed_sub_niels(const EdPoint& p, const NielsProj& q) {
  const Fe pm = fe_mul(fe_add(p.Y, p.X), q.YmX);
  const Fe mp = fe_mul(fe_sub(p.Y, p.X), q.YpX);
  const Fe tt2d = fe_mul(p.T, q.T2d);
  const Fe zz = fe_mul(p.Z, q.Z);
  const Fe zz2 = fe_add(zz, zz);
  return EdCompleted{fe_sub(pm, mp), fe_add(pm, mp), fe_sub(zz2, tt2d), fe_add(zz2, tt2d)};
}

inline EdCompleted ed_add_affine(const EdPoint& p, const NielsAffine& q) {
  const Fe pp = fe_mul(fe_add(p.Y, p.X), q.ypx);
  const Fe mm = fe_mul(fe_sub(p.Y, p.X), q.ymx);
  const Fe txy2d = fe_mul(p.T, q.xy2d);
  const Fe z2 = fe_add(p.Z, p.Z);
  return EdCompleted{fe_sub(pp, mm), fe_add(pp, mm), fe_add(z2, txy2d), fe_sub(z2, txy2d)};
}

inline EdCompleted ed_sub_affine(const EdPoint& p, const NielsAffine& q) {
  const Fe pm = fe_mul(fe_add(p.Y, p.X), q.ymx);
  const Fe mp = fe_mul(fe_sub(p.Y, p.X), q.ypx);
  const Fe txy2d = fe_mul(p.T, q.xy2d);
  const Fe z2 = fe_add(p.Z, p.Z);
  return EdCompleted{fe_sub(pm, mp), fe_add(pm, mp), fe_sub(z2, txy2d), fe_add(z2, txy2d)};
}

inline EdPoint ed_add(const EdPoint& p, const EdPoint& q) {
  return ed_from_completed(ed_add_niels(p, niels_from_ed(q)));
}
inline EdPoint ed_sub(const EdPoint& p, const EdPoint& q) {
  return ed_from_completed(ed_sub_niels(p, niels_from_ed(q)));
}
inline EdPoint ed_neg(const EdPoint& p) { return EdPoint{fe_neg(p.X), p.Y, p.Z, fe_neg(p.T)}; }

inline void ed_cmov(EdPoint& r, const EdPoint& a, std::uint64_t mask) {
  fe_cmov(r.X, a.X, mask);
  fe_cmov(r.Y, a.Y, mask);
  fe_cmov(r.Z, a.Z, mask);
  fe_cmov(r.T, a.T, mask);
}

inline void affine_cmov(NielsAffine& r, const NielsAffine& a, std::uint64_t mask) {
  fe_cmov(r.ypx, a.ypx, mask);
  fe_cmov(r.ymx, a.ymx, mask);
  fe_cmov(r.xy2d, a.xy2d, mask);
}

// -q in Niels form swaps y+x with y-x and negates 2d·x·y.
inline void affine_cneg(NielsAffine& q, std::uint64_t mask) {
  fe_cswap(q.ypx, q.ymx, mask);
  fe_cneg(q.xy2d, mask);
}

}  // namespace lk::zk
