// Multiscalar multiplication: Σ sᵢ·Pᵢ with one shared chain of doublings (Straus), on tables
// precomputed once for the fixed generators and built per call for the other points.
//
// msm_vartime takes time that depends on the scalars: only for public scalars (verification,
// and the inner-product argument, whose vectors the protocol may reveal). msm_ct and comb_mul
// are constant-time in the scalars: for blindings, values and their bit vectors.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zk/ristretto.hpp"
#include "zk/scalar.hpp"

namespace lk::zk {

// Width of the non-adjacent form for precomputed points: 2^(w-2) odd multiples per point.
inline constexpr int kFixedNafWidth = 8;
// Width for points that get their table per call.
inline constexpr int kVarNafWidth = 5;

// A fixed point with its tables.
struct FixedPoint {
  Point point;
  NielsAffine odd[1 << (kFixedNafWidth - 2)];  // P, 3P, 5P, …
  NielsAffine small[8];                        // P, 2P, …, 8P
};

// Tables for constant-time single-base multiplication: rows[i][j] = (j+1)·256^i·P.
struct CombTable {
  NielsAffine rows[32][8];
};

// Builds the tables for every point (with one shared field inversion).
std::vector<FixedPoint> precompute_fixed(std::span<const Point> points);
CombTable precompute_comb(const Point& p);

Point msm_vartime(std::span<const Scalar> fixed_scalars, std::span<const FixedPoint* const> fixed,
                  std::span<const Scalar> var_scalars, std::span<const Point> var_points);

// Constant-time Σ sᵢ·Pᵢ over fixed points.
Point msm_ct(std::span<const Scalar> scalars, std::span<const FixedPoint* const> points);

// Constant-time a·A + b·B; only the low `a_digits` radix-16 digits of a are used (17 cover any
// 64-bit a, 64 any scalar). The count is public, the digits are not.
Point comb_mul2(const CombTable& ta, const Scalar& a, int a_digits, const CombTable& tb, const Scalar& b);
Point comb_mul(const CombTable& t, const Scalar& s);

}  // namespace lk::zk
