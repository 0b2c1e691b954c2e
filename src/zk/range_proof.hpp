// Bulletproofs range proofs over ristretto255: proof bytes, the single-value prover and the
// (aggregated) verifier, wire-compatible with the Bulletproofs 5 / Merlin 3 stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "zk/generators.hpp"
#include "zk/transcript.hpp"

namespace lk::zk {

struct RangeProof {
  PointBytes A, S, T_1, T_2;  // points stay encoded until verification
  Scalar t_x, t_x_blinding, e_blinding;
  std::vector<PointBytes> L, R;
  Scalar a, b;

  // 288 + 64k bytes for k inner-product rounds.
  std::vector<std::uint8_t> to_bytes() const;
  // Accepts 288 + 64k bytes for k < 32 with canonical scalars; points are not checked here.
  static std::optional<RangeProof> from_bytes(std::span<const std::uint8_t> bytes);
};

// A refusal of the proof library, by the name of its error variant.
struct ProofError {
  std::string name;  // e.g. "InvalidBitsize", "ProvingError(MaliciousDealer)"
};

struct SingleProof {
  RangeProof proof;
  PointBytes commitment;  // v·B + blinding·B̃
};

bool is_valid_bitsize(std::uint64_t n);

// Proves that v lies in [0, 2^n) (only the low n bits of v enter the proof; a larger v gives a
// proof that does not verify). Draws its randomness from the operating system.
std::variant<SingleProof, OsError, ProofError> prove_single(Transcript& transcript, const PedersenGens& pc,
                                                            const BulletproofGens& bp, std::uint64_t v,
                                                            const Scalar& blinding, std::size_t n);

// Verifies a proof for m = commitments.size() values of n bits each. Every defect of the proof
// or the commitments gives false; only a failure of the random source (for the batching weight)
// is an error.
std::variant<bool, OsError> verify_multiple(const RangeProof& proof, Transcript& transcript, const PedersenGens& pc,
                                            const BulletproofGens& bp, std::span<const PointBytes> commitments,
                                            std::size_t n);

}  // namespace lk::zk
