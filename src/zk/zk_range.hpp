// Threshold range proofs: the two functions of the zk_range module, in plain C++ types.
//
// prove_threshold(values, threshold, bits, context)
//   Commits to each value (Cⱼ = vⱼ·B + rⱼ·B̃, rⱼ fresh from the operating system) and proves in
//   zero knowledge that Σ vⱼ - threshold lies in [0, 2^bits), i.e. that the sum reaches the
//   threshold. On success: ThresholdProof, which the binding returns as the tuple
//   (proof: bytes, commitments: list of 32-byte bytes in value order).
//
// verify_threshold(proof_bytes, commitments, threshold, bits, context)
//   Checks such a proof against the commitments (in any order). Returns true or false; every
//   defect of the proof or of the commitments (length, encoding, failed check) is false.
//
// Arguments arrive already converted by the binding (u64 integers, `bytes` contents); all value
// checks, their order and their messages are made here. Error kinds and the Python exception
// each one becomes:
//   lk::ValueError{message}   -> ValueError(message)
//       prove:  "bits must be one of 8, 16, 32, 64", "values must be non-empty",
//               "aggregate overflow", "aggregate exceeds u64",
//               "threshold not met: aggregate < threshold", "difference exceeds 2^bits",
//               "prove failed: <variant name>", "internal commitment mismatch" (in this order)
//       verify: "bits must be one of 8, 16, 32, 64" only
//   lk::OsError{err, message} -> OSError(err, message): the operating system's random source
//       failed (message is the system's text for errno `err`). Both functions draw randomness
//       (the verifier for its batching weight).
// Neither function throws anything but std::bad_alloc and lk::Interrupted (many values or
// commitments are checked for a pending interrupt as they go). Both are safe to call from several
// threads at once; the generators are built once per bit size and kept.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors.hpp"

namespace lk::zk {

// Domain-separation label of the transcript (not a secret).
inline constexpr std::string_view kZkTranscriptLabel = "solvitra-ai/zk-attestation/bulletproof/v1";

struct ThresholdProof {
  std::vector<std::uint8_t> proof;                     // 288 + 64·log2(bits) bytes
  std::vector<std::vector<std::uint8_t>> commitments;  // one 32-byte encoding per value
};

using ProveResult = std::variant<ThresholdProof, ValueError, OsError>;
using VerifyResult = std::variant<bool, ValueError, OsError>;

ProveResult prove_threshold(std::span<const std::uint64_t> values, std::uint64_t threshold, std::uint64_t bits,
                            std::span<const std::uint8_t> context);

VerifyResult verify_threshold(std::span<const std::uint8_t> proof_bytes,
                              std::span<const std::vector<std::uint8_t>> commitments, std::uint64_t threshold,
                              std::uint64_t bits, std::span<const std::uint8_t> context);

}  // namespace lk::zk
