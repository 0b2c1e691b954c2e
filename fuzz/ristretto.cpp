// Our ristretto255 decoding, encoding, group law and scalar multiplication against libdecaf's.
// Input: two 32-byte encodings, then the bytes of a scalar (reduced modulo ℓ).
#include <decaf/point_255.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz.hpp"
#include "zk/generators.hpp"
#include "zk/msm.hpp"
#include "zk/ristretto.hpp"
#include "zk/scalar.hpp"

namespace {

using lk::zk::Point;
using lk::zk::PointBytes;

PointBytes encode(const decaf_255_point_t p) {
  PointBytes out;
  decaf_255_point_encode(out.data(), p);
  return out;
}

// Both decoders must agree on acceptance, and an accepted encoding comes back unchanged.
bool decode_both(const std::uint8_t* bytes, std::optional<Point>& ours, decaf_255_point_t theirs) {
  ours = lk::zk::ristretto_decode(std::span<const std::uint8_t, 32>(bytes, 32));
  const bool ok = decaf_255_point_decode(theirs, bytes, DECAF_TRUE) == DECAF_SUCCESS;
  LK_FUZZ_CHECK(ok == ours.has_value());
  if (ok) {
    const PointBytes back = lk::zk::ristretto_encode(*ours);
    LK_FUZZ_CHECK(std::equal(back.begin(), back.end(), bytes));
    LK_FUZZ_CHECK(encode(theirs) == back);
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t in[32 * 4] = {};
  std::memcpy(in, data, std::min(size, sizeof in));

  std::optional<Point> a, b;
  decaf_255_point_t da, db;
  const bool ok_a = decode_both(in, a, da);
  const bool ok_b = decode_both(in + 32, b, db);
  if (ok_a && ok_b) {
    decaf_255_point_t r;
    decaf_255_point_add(r, da, db);
    LK_FUZZ_CHECK(lk::zk::ristretto_encode(lk::zk::ed_add(*a, *b)) == encode(r));
    decaf_255_point_sub(r, da, db);
    LK_FUZZ_CHECK(lk::zk::ristretto_encode(lk::zk::ed_sub(*a, *b)) == encode(r));
    LK_FUZZ_CHECK(lk::zk::ristretto_eq(*a, *b) == (decaf_255_point_eq(da, db) == DECAF_TRUE));
  }

  // s·A on a per-call table, and s·B on the comb table of the base point.
  std::array<std::uint8_t, 64> wide{};
  std::memcpy(wide.data(), in + 64, 64);
  const lk::zk::Scalar s = lk::zk::Scalar::from_wide(wide);
  decaf_255_scalar_t ds;
  decaf_255_scalar_decode_long(ds, wide.data(), wide.size());
  decaf_255_point_t r;
  if (ok_a) {
    const Point p = lk::zk::msm_vartime({}, {}, std::span<const lk::zk::Scalar>(&s, 1), std::span<const Point>(&*a, 1));
    decaf_255_point_scalarmul(r, da, ds);
    LK_FUZZ_CHECK(lk::zk::ristretto_encode(p) == encode(r));
  }
  decaf_255_point_scalarmul(r, decaf_255_point_base, ds);
  LK_FUZZ_CHECK(lk::zk::ristretto_encode(lk::zk::comb_mul(lk::zk::pedersen_gens().comb_B, s)) == encode(r));
  return 0;
}
