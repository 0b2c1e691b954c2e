// ristretto255 (RFC 9496) over the Edwards points of edwards.hpp: the 32-byte encoding, its
// decoding, equality, and the one-way map from 64 uniform bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "zk/edwards.hpp"

namespace lk::zk {

using Point = EdPoint;
using PointBytes = std::array<std::uint8_t, 32>;

PointBytes ristretto_encode(const Point& p);
// Accepts exactly the canonical encodings, the identity's 32 zero bytes included.
std::optional<Point> ristretto_decode(std::span<const std::uint8_t, 32> bytes);
bool ristretto_eq(const Point& a, const Point& b);
bool ristretto_is_identity(const Point& p);
// The RFC 9496 one-way map (curve25519-dalek's from_uniform_bytes).
Point ristretto_from_uniform(std::span<const std::uint8_t, 64> bytes);
// The ristretto255 base point B.
const Point& ristretto_basepoint();

}  // namespace lk::zk
