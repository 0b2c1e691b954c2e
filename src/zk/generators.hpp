// The Pedersen generators (B, B̃) and the Bulletproofs generator chains, with their tables.
#pragma once

#include <cstddef>
#include <vector>

#include "zk/msm.hpp"

namespace lk::zk {

struct PedersenGens {
  Point B;           // the ristretto255 base point
  Point B_blinding;  // from_uniform(SHA3-512(encode(B)))
  FixedPoint fixed_B, fixed_B_blinding;
  CombTable comb_B, comb_B_blinding;
};

// Built on first use (thread-safe) and kept.
const PedersenGens& pedersen_gens();

// Points i < gens_capacity of the 'G' and 'H' chains of parties j < party_capacity.
class BulletproofGens {
 public:
  BulletproofGens(std::size_t gens_capacity, std::size_t party_capacity);

  std::size_t gens_capacity() const { return gens_capacity_; }
  std::size_t party_capacity() const { return party_capacity_; }
  const FixedPoint& G(std::size_t party, std::size_t i) const { return g_[party * gens_capacity_ + i]; }
  const FixedPoint& H(std::size_t party, std::size_t i) const { return h_[party * gens_capacity_ + i]; }

 private:
  std::size_t gens_capacity_, party_capacity_;
  std::vector<FixedPoint> g_, h_;
};

// The single-party generators for a bit size of 8, 16, 32 or 64, built once per size and kept
// (thread-safe).
const BulletproofGens& bulletproof_gens_for_bits(std::size_t bits);

}  // namespace lk::zk
