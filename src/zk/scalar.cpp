/*
 * Wraps libdecaf's scalar routines so that each operation returns a fresh Scalar reduced modulo ℓ.
 * Input arrives either as 64 bytes, which are reduced, or as 32 bytes, which are rejected unless
 * canonical. batch_invert inverts a whole span with a single field inversion.
 */
#include "zk/scalar.hpp"

#include <vector>

#include "zk/secret.hpp"

namespace lk::zk {

Scalar Scalar::from_u64(std::uint64_t v) {
  Scalar r;
  decaf_255_scalar_set_unsigned(r.raw(), v);
  return r;
}

Scalar Scalar::from_wide(std::span<const std::uint8_t, 64> bytes) {
  Scalar r;
  decaf_255_scalar_decode_long(r.raw(), bytes.data(), 64);
  return r;
}

std::optional<Scalar> Scalar::from_canonical(std::span<const std::uint8_t, 32> bytes) {
  Scalar r;
  if (decaf_255_scalar_decode(r.raw(), bytes.data()) != DECAF_SUCCESS) return std::nullopt;
  return r;
}

ScalarBytes Scalar::to_bytes() const {
  ScalarBytes out;
  decaf_255_scalar_encode(out.data(), raw());
  return out;
}

// Compares with a default-constructed Scalar through the library's equality.
bool Scalar::is_zero() const { return *this == Scalar(); }

bool Scalar::operator==(const Scalar& o) const { return decaf_255_scalar_eq(raw(), o.raw()) != 0; }

std::optional<Scalar> Scalar::invert() const {
  Scalar r;
  if (decaf_255_scalar_invert(r.raw(), raw()) != DECAF_SUCCESS) return std::nullopt;
  return r;
}

Scalar operator+(const Scalar& a, const Scalar& b) {
  Scalar r;
  decaf_255_scalar_add(r.raw(), a.raw(), b.raw());
  return r;
}

Scalar operator-(const Scalar& a, const Scalar& b) {
  Scalar r;
  decaf_255_scalar_sub(r.raw(), a.raw(), b.raw());
  return r;
}

Scalar operator*(const Scalar& a, const Scalar& b) {
  Scalar r;
  decaf_255_scalar_mul(r.raw(), a.raw(), b.raw());
  return r;
}

// Negation is computed as the default Scalar minus this one.
Scalar Scalar::operator-() const { return Scalar() - *this; }

Scalar Scalar::select(const Scalar& a, const Scalar& b, bool pick) {
  Scalar r;
  decaf_255_scalar_cond_sel(r.raw(), a.raw(), b.raw(), static_cast<decaf_word_t>(pick));
  return r;
}

// Goes through secure_wipe so the zeroing stores are not dropped.
void Scalar::wipe() { secure_wipe(&s_, sizeof s_); }

// Uses Montgomery's trick. prefix[i] holds the product of the elements before i, and acc ends as
// the product of all of them. That product is inverted once, then walked backwards. Example with
// [2,3]: prefix = [1,2], acc = 6, inverse 1/6. At i=1: 1/6·2 = 1/3, and acc becomes 1/6·3 = 1/2.
// At i=0: 1/2·1 = 1/2.
bool batch_invert(std::span<Scalar> elems) {
  if (elems.empty()) return true;
  std::vector<Scalar> prefix(elems.size());
  Scalar acc = Scalar::from_u64(1);
  for (std::size_t i = 0; i < elems.size(); ++i) {
    prefix[i] = acc;
    acc = acc * elems[i];
  }
  auto inv = acc.invert();
  // A zero element makes the product zero, which invert rejects. The return comes before any
  // element is written.
  if (!inv) return false;
  acc = *inv;
  for (std::size_t i = elems.size(); i-- > 0;) {
    // e and the new acc must both use the old elems[i] before it is overwritten. If acc were
    // updated after the write, it would be multiplied by the inverse instead.
    const Scalar e = acc * prefix[i];
    acc = acc * elems[i];
    elems[i] = e;
  }
  return true;
}

}  // namespace lk::zk
