// The threshold verifier against the fixed end-to-end vectors, edited in every way an attacker
// could: no change of the proof or of the statement (commitments' sum minus threshold, bits,
// context) may still verify, and the unchanged statement must.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "hex.hpp"
#include "zk/generators.hpp"
#include "zk/msm.hpp"
#include "zk/ristretto.hpp"
#include "zk/vectors.hpp"
#include "zk/zk_range.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using lk::testing::unhex;

// One known-good proof and its two commitments, all as raw bytes.
struct Base {
  Bytes proof, c0, c1;
};

const std::vector<Base>& bases() {
  namespace tv = lk::zk::testvec;
  // Decoded once, on first call, and kept for the life of the process.
  static const std::vector<Base> b = {
      {unhex(tv::kOwnProof), unhex(tv::kOwnC0), unhex(tv::kOwnC1)},
      {unhex(tv::kNoteVector.proof), unhex(tv::kNoteVector.c0), unhex(tv::kNoteVector.c1)},
      {unhex(tv::kReferenceVector.proof), unhex(tv::kReferenceVector.c0), unhex(tv::kReferenceVector.c1)},
  };
  return b;
}

// The encoding of Σ commitments - threshold·B, or nothing when a commitment does not decode.
std::optional<lk::zk::PointBytes> statement(const std::vector<Bytes>& commitments, std::uint64_t threshold) {
  lk::zk::Point total = lk::zk::ed_identity();
  for (const Bytes& c : commitments) {
    // A commitment that is not exactly 32 bytes, or that does not decode, makes the whole
    // statement absent.
    if (c.size() != 32) return std::nullopt;
    const auto p = lk::zk::ristretto_decode(std::span<const std::uint8_t, 32>(c.data(), 32));
    if (!p) return std::nullopt;
    total = lk::zk::ed_add(total, *p);
  }
  const auto tb = lk::zk::comb_mul(lk::zk::pedersen_gens().comb_B, lk::zk::Scalar::from_u64(threshold));
  // Compared by encoding, so commitments with the same sum give the same statement whatever their
  // order or split.
  return lk::zk::ristretto_encode(lk::zk::ed_sub(total, tb));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The first consumed integer picks the base vector.
  const Base& base = bases()[in.ConsumeIntegralInRange<std::size_t>(0, bases().size() - 1)];
  Bytes proof = base.proof;
  std::vector<Bytes> commitments = {base.c0, base.c1};
  // The unchanged statement: threshold 10, bits 8, context "abc", as the final check assumes.
  std::uint64_t threshold = 10, bits = 8;
  Bytes context = {'a', 'b', 'c'};

  // At most 16 edits, stopping when the input runs out.
  for (int edits = 0; in.remaining_bytes() > 0 && edits < 16; ++edits) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
        if (!proof.empty()) {
          const auto bit = in.ConsumeIntegralInRange<std::size_t>(0, proof.size() * 8 - 1);
          proof[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        break;
      case 1:
        if (!proof.empty())
          proof[in.ConsumeIntegralInRange<std::size_t>(0, proof.size() - 1)] = in.ConsumeIntegral<std::uint8_t>();
        break;
      // Truncates or grows to 0..800 bytes, filling new bytes with one consumed value.
      case 2: proof.resize(in.ConsumeIntegralInRange<std::size_t>(0, 800), in.ConsumeIntegral<std::uint8_t>()); break;
      case 3:
        // An arbitrary value, or a nudge of -3..3 that wraps in unsigned arithmetic, e.g. 1 + (-3)
        // becomes 2^64 - 2.
        threshold =
            in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>() : threshold + in.ConsumeIntegralInRange<int>(-3, 3);
        break;
      case 4: {
        // The four accepted sizes, then sizes the verifier must reject with the ValueError checked
        // below.
        static constexpr std::uint64_t kBits[] = {8, 16, 32, 64, 0, 7, 12, 128};
        bits = kBits[in.ConsumeIntegralInRange<int>(0, 7)];
        break;
      }
      case 5:
        // XOR with 1..255 always changes the byte, unlike the append branch, which keeps the old
        // bytes.
        if (in.ConsumeBool() || context.empty())
          context.push_back(in.ConsumeIntegral<std::uint8_t>());
        else
          context[in.ConsumeIntegralInRange<std::size_t>(0, context.size() - 1)] ^=
              in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
        break;
      case 6:
        if (!commitments.empty()) {
          Bytes& c = commitments[in.ConsumeIntegralInRange<std::size_t>(0, commitments.size() - 1)];
          if (!c.empty())
            c[in.ConsumeIntegralInRange<std::size_t>(0, c.size() - 1)] ^=
                in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
        }
        break;
      case 7:
        // Removes one commitment, or appends 32 zero bytes or up to 32 consumed bytes; a short
        // read gives a commitment that statement() rejects.
        if (!commitments.empty() && in.ConsumeBool())
          commitments.erase(commitments.begin() + static_cast<std::ptrdiff_t>(in.ConsumeIntegralInRange<std::size_t>(
                                                      0, commitments.size() - 1)));
        else
          commitments.push_back(in.ConsumeBool() ? Bytes(32, 0) : in.ConsumeBytes<std::uint8_t>(32));
        break;
      case 8:
        // A swap keeps the sum, so the statement counts as unchanged and the proof must still
        // verify.
        if (commitments.size() >= 2) std::swap(commitments.front(), commitments.back());
        break;
      default: {
        // Any other encoded point of the group, for instance one with the same sum.
        std::array<std::uint8_t, 64> wide{};
        const Bytes w = in.ConsumeBytes<std::uint8_t>(64);
        std::copy(w.begin(), w.end(), wide.begin());
        // Fewer than 64 consumed bytes leave the rest of wide zero.
        const auto p = lk::zk::ristretto_encode(lk::zk::ristretto_from_uniform(wide));
        commitments.push_back(Bytes(p.begin(), p.end()));
        break;
      }
    }
  }

  const auto result = lk::zk::verify_threshold(proof, commitments, threshold, bits, context);
  if (const auto* e = std::get_if<lk::ValueError>(&result)) {
    // A ValueError is allowed only for a bits value outside the four sizes, and only with exactly
    // this message.
    LK_FUZZ_CHECK(bits != 8 && bits != 16 && bits != 32 && bits != 64);
    LK_FUZZ_CHECK(e->message == "bits must be one of 8, 16, 32, 64");
    return 0;
  }
  if (!std::holds_alternative<bool>(result)) return 0;  // the random source failed
  const bool verified = std::get<bool>(result);
  // Verification must succeed exactly when the proof bytes, bits and context are the base's and
  // the non-empty commitments encode the same sum minus threshold·B; raising the threshold by one
  // while adding a commitment of B still counts as the same.
  const bool same = proof == base.proof && bits == 8 && context == Bytes{'a', 'b', 'c'} && !commitments.empty() &&
                    statement(commitments, threshold) == statement({base.c0, base.c1}, 10);
  LK_FUZZ_CHECK(verified == same);
  return 0;
}
