/*
 * Derives the Pedersen and Bulletproofs generator points deterministically from hash output and
 * caches their precomputed tables. Each Bulletproofs chain is a SHAKE256 stream seeded by a label,
 * a chain letter and a party index, cut into 64-byte blocks that are mapped to points. Both caches
 * are built once per process, by static initialisation or call_once, and are only read afterwards.
 */
#include "zk/generators.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

#include <decaf/shake.h>

namespace lk::zk {

namespace {

std::vector<Point> chain(char letter, std::uint32_t party, std::size_t count) {
  std::uint8_t label[20] = {'G', 'e', 'n', 'e', 'r', 'a', 't', 'o', 'r', 's', 'C', 'h', 'a', 'i', 'n'};
  label[15] = static_cast<std::uint8_t>(letter);
  // The seed is the fixed label, then the letter at byte 15 and the party index as four
  // little-endian bytes at 16 to 19, so each (letter, party) pair gets its own stream.
  for (int i = 0; i < 4; ++i) label[16 + i] = static_cast<std::uint8_t>(party >> (8 * i));
  decaf_shake256_ctx_t xof;
  decaf_shake256_init(xof);
  (void)decaf_shake256_update(xof, label, sizeof label);
  std::vector<Point> out;
  out.reserve(count);
  // The blocks come from one continuing stream, so a chain of count points is a prefix of every
  // longer chain with the same seed.
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t block[64];
    decaf_shake256_output(xof, block, sizeof block);
    out.push_back(ristretto_from_uniform(block));
  }
  decaf_shake256_destroy(xof);
  return out;
}

}  // namespace

const PedersenGens& pedersen_gens() {
  static const PedersenGens gens = [] {
    PedersenGens g;
    g.B = ristretto_basepoint();
    const PointBytes enc = ristretto_encode(g.B);
    std::uint8_t digest[64];
    (void)decaf_sha3_512_hash(digest, sizeof digest, enc.data(), enc.size());
    g.B_blinding = ristretto_from_uniform(digest);
    const Point pts[2] = {g.B, g.B_blinding};
    auto fixed = precompute_fixed(pts);
    g.fixed_B = fixed[0];
    g.fixed_B_blinding = fixed[1];
    g.comb_B = precompute_comb(g.B);
    g.comb_B_blinding = precompute_comb(g.B_blinding);
    return g;
  }();
  return gens;
}

BulletproofGens::BulletproofGens(std::size_t gens_capacity, std::size_t party_capacity)
    : gens_capacity_(gens_capacity), party_capacity_(party_capacity) {
  std::vector<Point> g, h;
  g.reserve(gens_capacity * party_capacity);
  h.reserve(gens_capacity * party_capacity);
  // Points are stored party-major, which matches the party·gens_capacity + i index used by G() and
  // H().
  for (std::size_t j = 0; j < party_capacity; ++j) {
    const auto gj = chain('G', static_cast<std::uint32_t>(j), gens_capacity);
    const auto hj = chain('H', static_cast<std::uint32_t>(j), gens_capacity);
    g.insert(g.end(), gj.begin(), gj.end());
    h.insert(h.end(), hj.begin(), hj.end());
  }
  g_ = precompute_fixed(g);
  h_ = precompute_fixed(h);
}

const BulletproofGens& bulletproof_gens_for_bits(std::size_t bits) {
  static std::once_flag once[4];
  static std::optional<BulletproofGens> gens[4];
  // Each size has its own once_flag and slot, so building one size neither waits on nor rebuilds
  // another.
  const int slot = bits == 8 ? 0 : bits == 16 ? 1 : bits == 32 ? 2 : 3;
  std::call_once(once[slot], [bits, slot] { gens[slot].emplace(bits, 1); });
  return *gens[slot];
}

}  // namespace lk::zk
