/*
 * Proves and verifies that a sum of committed u64 values reaches a threshold, using a single
 * Bulletproofs range proof on the difference. The prover commits each value with a fresh random
 * blinding. It then proves d = Σv − threshold, with blinding Σr, against Σ Cⱼ − threshold·B. Both
 * sides rebuild that aggregate from the individual commitments. Both sides also seed the
 * transcript with the fixed label and the caller's context, so a proof verifies only under the
 * same context. The random bytes, the per-value scalar and the blinding scalars are wiped after
 * use.
 */
#include "zk/zk_range.hpp"

#include <cstring>

#include "common/interrupt.hpp"
#include "zk/generators.hpp"
#include "zk/os_random.hpp"
#include "zk/range_proof.hpp"
#include "zk/secret.hpp"

namespace lk::zk {

namespace {

constexpr const char* kBitsMessage = "bits must be one of 8, 16, 32, 64";

// Prover and verifier must build this transcript identically. Changing the label or the appended
// message changes every challenge.
Transcript threshold_transcript(std::span<const std::uint8_t> context) {
  Transcript t(kZkTranscriptLabel);
  t.append_message("context", context);
  return t;
}

std::vector<std::uint8_t> commitments_bytes(const PointBytes& p) { return {p.begin(), p.end()}; }

// Point operations per commitment take microseconds; check for an interrupt every hundred or so.
constexpr std::uint32_t kPointPollEvery = 128;

}  // namespace

ProveResult prove_threshold(std::span<const std::uint64_t> values, std::uint64_t threshold, std::uint64_t bits,
                            std::span<const std::uint8_t> context) {
  if (!is_valid_bitsize(bits)) return ValueError{kBitsMessage};
  if (values.empty()) return ValueError{"values must be non-empty"};
  const PedersenGens& pc = pedersen_gens();
  const BulletproofGens& bp = bulletproof_gens_for_bits(bits);

  // The blindings are held in a SecretVec, so every early return below wipes them.
  SecretVec<Scalar> blindings(values.size());
  std::vector<Point> commitments(values.size());
  unsigned __int128 sum = 0;
  InterruptPoll poll(kPointPollEvery);
  for (std::size_t j = 0; j < values.size(); ++j) {
    poll();
    {
      std::uint8_t bytes[64];
      // The random bytes are wiped when this block ends, including when os_random fails.
      WipeOnExit wipe(bytes);
      if (auto err = os_random(bytes)) return *err;
      blindings[j] = Scalar::from_wide(bytes);
    }
    Scalar v = Scalar::from_u64(values[j]);
    // Computes Cⱼ = vⱼ·B + rⱼ·B̃ from the generators' precomputed combs.
    commitments[j] = comb_mul2(pc.comb_B, v, 17, pc.comb_B_blinding, blindings[j]);
    v.wipe();
    // The sum is kept in 128 bits so a total above u64 does not wrap. Example: 2^63 + 2^63 = 2^64
    // fits here, then fails the u64 check below.
    if (__builtin_add_overflow(sum, static_cast<unsigned __int128>(values[j]), &sum))
      return ValueError{"aggregate overflow"};
  }
  if (sum > ~std::uint64_t{0}) return ValueError{"aggregate exceeds u64"};
  if (sum < threshold) return ValueError{"threshold not met: aggregate < threshold"};
  // Example: values 5 and 7 with threshold 10 give sum 12 and d = 2. With bits = 8, the next check
  // needs d < 256.
  const std::uint64_t d = static_cast<std::uint64_t>(sum) - threshold;
  sum = 0;
  // At bits = 64 every u64 fits, and the check is skipped so the shift by 64 never runs.
  if (bits < 64 && d >= (std::uint64_t{1} << bits)) return ValueError{"difference exceeds 2^bits"};

  Scalar r;
  WipeOnExit wipe_r(r);
  // The proof's blinding is Σ rⱼ, because Σ Cⱼ − threshold·B = d·B + (Σ rⱼ)·B̃.
  for (const Scalar& rj : blindings) r += rj;
  blindings.wipe();

  Transcript transcript = threshold_transcript(context);
  auto proved = prove_single(transcript, pc, bp, d, r, bits);
  if (auto* err = std::get_if<OsError>(&proved)) return *err;
  if (auto* err = std::get_if<ProofError>(&proved)) return ValueError{"prove failed: " + err->name};
  const SingleProof& single = std::get<SingleProof>(proved);

  Point total = ed_identity();
  for (const Point& c : commitments) {
    poll();
    total = ed_add(total, c);
  }
  total = ed_sub(total, comb_mul(pc.comb_B, Scalar::from_u64(threshold)));
  // Rebuilds the aggregate the way the verifier will and compares its encoding with the commitment
  // the proof was made for.
  if (ristretto_encode(total) != single.commitment) return ValueError{"internal commitment mismatch"};

  ThresholdProof out;
  out.proof = single.proof.to_bytes();
  out.commitments.reserve(commitments.size());
  for (const Point& c : commitments) {
    poll();
    out.commitments.push_back(commitments_bytes(ristretto_encode(c)));
  }
  return out;
}

VerifyResult verify_threshold(std::span<const std::uint8_t> proof_bytes,
                              std::span<const std::vector<std::uint8_t>> commitments, std::uint64_t threshold,
                              std::uint64_t bits, std::span<const std::uint8_t> context) {
  if (!is_valid_bitsize(bits)) return ValueError{kBitsMessage};
  // Only the bit size can produce an error. An empty list or an unparsable proof gives false.
  if (commitments.empty()) return false;
  const auto proof = RangeProof::from_bytes(proof_bytes);
  if (!proof) return false;
  const PedersenGens& pc = pedersen_gens();
  const BulletproofGens& bp = bulletproof_gens_for_bits(bits);

  Point total = ed_identity();
  InterruptPoll poll(kPointPollEvery);
  for (const auto& bytes : commitments) {
    poll();
    // Each commitment must be a canonical 32-byte ristretto encoding, otherwise the result is
    // false.
    if (bytes.size() != 32) return false;
    const auto c = ristretto_decode(std::span<const std::uint8_t, 32>(bytes.data(), 32));
    if (!c) return false;
    total = ed_add(total, *c);
  }
  total = ed_sub(total, comb_mul(pc.comb_B, Scalar::from_u64(threshold)));
  const PointBytes V = ristretto_encode(total);

  Transcript transcript = threshold_transcript(context);
  // The proof is checked against the single aggregate V. Addition does not depend on order, so the
  // commitments may arrive in any order.
  auto verdict = verify_multiple(*proof, transcript, pc, bp, std::span<const PointBytes>(&V, 1), bits);
  if (auto* err = std::get_if<OsError>(&verdict)) return *err;
  return std::get<bool>(verdict);
}

}  // namespace lk::zk
