// Integers modulo ℓ = 2^252 + 27742317777372353535851937790883648493, on libdecaf's scalars.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <decaf/point_255.h>

namespace lk::zk {

using ScalarBytes = std::array<std::uint8_t, 32>;

class Scalar {
 public:
  Scalar() : s_{} {}
  static Scalar from_u64(std::uint64_t v);
  // The 512-bit little-endian integer modulo ℓ.
  static Scalar from_wide(std::span<const std::uint8_t, 64> bytes);
  // Only values below ℓ; nothing is reduced.
  static std::optional<Scalar> from_canonical(std::span<const std::uint8_t, 32> bytes);

  ScalarBytes to_bytes() const;
  bool is_zero() const;
  bool operator==(const Scalar& o) const;
  // Zero has no inverse.
  std::optional<Scalar> invert() const;

  friend Scalar operator+(const Scalar& a, const Scalar& b);
  friend Scalar operator-(const Scalar& a, const Scalar& b);
  friend Scalar operator*(const Scalar& a, const Scalar& b);
  Scalar operator-() const;
  Scalar& operator+=(const Scalar& o) { return *this = *this + o; }
  Scalar& operator*=(const Scalar& o) { return *this = *this * o; }

  // Constant-time: `pick` true gives b.
  static Scalar select(const Scalar& a, const Scalar& b, bool pick);
  void wipe();

  const decaf_255_scalar_s* raw() const { return &s_; }
  decaf_255_scalar_s* raw() { return &s_; }

 private:
  decaf_255_scalar_s s_;
};

// Inverts every element in place with a single inversion; false (elements unchanged) when one
// of them is zero.
bool batch_invert(std::span<Scalar> elems);

}  // namespace lk::zk
