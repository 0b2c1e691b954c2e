// Generators, commitments and range proofs against the published Bulletproofs vectors, plus our
// own proofs.
#include <gtest/gtest.h>

#include <decaf/shake.h>

#include "../hex.hpp"
#include "vectors.hpp"
#include "zk/generators.hpp"
#include "zk/range_proof.hpp"

namespace lk::zk {
namespace {

using testing::bytes;
using testing::hex;
using testing::unhex;
using testing::unhex_array;

// Verification of the published proofs passes only under this exact transcript label; the
// parameterised test below changes its last letter and expects the proof to fail.
constexpr std::string_view kPublishedLabel = "Deserialize-And-Verify Test";

// Compares points through their 32-byte Ristretto encoding in hex, so equal points compare equal
// as strings and a failure prints readable hex.
std::string enc(const Point& p) { return hex(ristretto_encode(p)); }

TEST(Generators, PedersenBlindingBase) {
  // B is checked through the SHA3-512 digest of its 32-byte encoding, while B_blinding is compared
  // by its encoding directly.
  const PointBytes b = ristretto_encode(pedersen_gens().B);
  std::uint8_t digest[64];
  ASSERT_EQ(decaf_sha3_512_hash(digest, 64, b.data(), 32), DECAF_SUCCESS);
  EXPECT_EQ(
      hex(digest),
      "e7b3207eecbf367e6bbbbd3aac880be644fc0ce9c4d689508e76154322d72c1f42d8c5354fed12898b41139e83323a7e2f3d05936793"
      "973ab1c6b5e24780187c");
  EXPECT_EQ(enc(pedersen_gens().B_blinding), "8c9240b456a9e6dc65c377a1048d745f94a08cdb7f44cbcd7b46f34048871134");
}

TEST(Generators, ChainPoints) {
  // The cases reach index 63 and party 1, so this set must hold 64 points per chain for each of
  // two parties.
  const BulletproofGens gens(64, 2);
  struct Case {
    char chain;
    std::size_t party, i;
    const char* want;
  } cases[] = {
      {'G', 0, 0, "fc3b25801422672a6a8d3adb5d8457d4301fe92324b4fc56ae934c8713ddfe2d"},
      {'G', 0, 1, "ae817fdef62f713dd169dc8a26406f68be0bd3cd53652614636b0801567c4264"},
      {'G', 0, 2, "5ab2b9a44c915a25c82474c60a01c1b9f714dbcca25d93e99d16743ee8afe155"},
      {'G', 0, 63, "2878518757fc0f2ae3b991b499f9fdcd1a2d483b663c128b9183556a7155732b"},
      {'H', 0, 0, "ba698f6dd08c501e32b55d2ee7259f6019d629fa2ba4d7039c5de157cba4df73"},
      {'H', 0, 1, "acf2d2b95428fac99b12da3bab92edf8ea3788c2fd16769e586397eede7b5052"},
      {'H', 0, 2, "acefdc7f3bd3b9c514c3cc516337be81510fa637b682892cacfc43b79177821c"},
      {'H', 0, 63, "1626c3a94a56343cf2916ba68e2e4a49b280a29dc73264473e342cc3df4e8263"},
      {'G', 1, 0, "0eeebec183d151ded1e24320cf43c987617b36e77114788e5ae8ace41570b74b"},
      {'H', 1, 0, "c4d0c6aa6c07db20798b35906c8a8940fa8a1e2f6bf699ee13aaf3eb1f636d24"},
  };
  for (const auto& c : cases) {
    // The letter picks the chain; FixedPoint wraps the point, and its plain form is read from
    // .point for encoding.
    const FixedPoint& p = c.chain == 'G' ? gens.G(c.party, c.i) : gens.H(c.party, c.i);
    EXPECT_EQ(enc(p.point), c.want) << c.chain << "(" << c.party << ")_" << c.i;
  }
  // The cached single-party sets are prefixes of the same chains.
  EXPECT_EQ(enc(bulletproof_gens_for_bits(8).G(0, 7).point), enc(gens.G(0, 7).point));
  EXPECT_EQ(enc(bulletproof_gens_for_bits(64).H(0, 63).point), enc(gens.H(0, 63).point));
}

TEST(Commitments, PublishedValueCommitments) {
  const PedersenGens& pc = pedersen_gens();
  // Commitment j is to the value j under published blinding j; from_canonical yields an empty
  // optional for a non-canonical scalar, which the ASSERT catches before dereferencing.
  for (std::uint64_t j = 0; j < 8; ++j) {
    const auto r = Scalar::from_canonical(unhex_array<32>(testvec::kValueBlindings[j]));
    ASSERT_TRUE(r);
    EXPECT_EQ(enc(comb_mul2(pc.comb_B, Scalar::from_u64(j), 17, pc.comb_B_blinding, *r)), testvec::kValueCommitments[j])
        << j;
  }
}

// V = C0 + C1 - threshold·B, on the end-to-end vectors' commitments.
TEST(Commitments, AggregateMinusThreshold) {
  // The threshold 10 is fixed here and matches the threshold the end-to-end vectors are verified
  // against elsewhere: for example V = C0 + C1 − 10·B.
  for (const auto& vec : {testvec::kNoteVector, testvec::kReferenceVector}) {
    const auto c0 = ristretto_decode(unhex_array<32>(vec.c0));
    const auto c1 = ristretto_decode(unhex_array<32>(vec.c1));
    ASSERT_TRUE(c0 && c1);
    EXPECT_EQ(enc(ed_sub(ed_add(*c0, *c1), comb_mul(pedersen_gens().comb_B, Scalar::from_u64(10)))), vec.v);
  }
}

// Takes the first m published value commitments in order; the published proofs are verified
// against exactly this prefix, so their order matters.
std::vector<PointBytes> first_commitments(std::size_t m) {
  std::vector<PointBytes> v;
  for (std::size_t j = 0; j < m; ++j) v.push_back(unhex_array<32>(testvec::kValueCommitments[j]));
  return v;
}

bool verify(const RangeProof& proof, std::string_view label, std::span<const PointBytes> vc, std::size_t n,
            const BulletproofGens& gens) {
  // A fresh transcript per call means every verification starts from the label alone, with nothing
  // left over from an earlier call.
  Transcript t(label);
  auto r = verify_multiple(proof, t, pedersen_gens(), gens, vc, n);
  // verify_multiple returns either a bool or an error; if it holds an error, this expectation
  // fails and std::get then throws bad_variant_access, ending the test.
  EXPECT_TRUE(std::holds_alternative<bool>(r));
  return std::get<bool>(r);
}

class PublishedProofs : public ::testing::TestWithParam<testvec::PublishedProof> {
 protected:
  // A function-local static is built once, on first use, and shared by every parameterised
  // instance; it is sized for up to 64 bits and 8 values.
  static const BulletproofGens& gens() {
    static const BulletproofGens g(64, 8);
    return g;
  }
};

TEST_P(PublishedProofs, ParseReserialiseAndVerify) {
  const auto& pp = GetParam();
  const auto raw = unhex(pp.hex);
  const auto proof = RangeProof::from_bytes(raw);
  ASSERT_TRUE(proof);
  // Re-serialising must give back the exact input bytes, so parsing loses nothing and adds
  // nothing.
  EXPECT_EQ(hex(proof->to_bytes()), pp.hex);
  const auto vc = first_commitments(pp.m);
  EXPECT_TRUE(verify(*proof, kPublishedLabel, vc, pp.n, gens()));

  // Each check below changes one input, so a failure can be traced to that input: the label, the
  // first commitment, the bit size, or the order of the commitments.
  EXPECT_FALSE(verify(*proof, "Deserialize-And-Verify Tesu", vc, pp.n, gens())) << "changed label";
  auto changed = vc;
  changed[0] = unhex_array<32>(testvec::kValueCommitments[1]);
  EXPECT_FALSE(verify(*proof, kPublishedLabel, changed, pp.n, gens())) << "changed commitment";
  // Doubling n would turn 64 into 128, which the generators do not hold, so 64 is halved to 32
  // instead; 8 becomes 16.
  EXPECT_FALSE(verify(*proof, kPublishedLabel, vc, pp.n == 64 ? 32 : pp.n * 2, gens())) << "changed n";
  if (pp.m > 1) {
    auto swapped = vc;
    std::swap(swapped[0], swapped[1]);
    EXPECT_FALSE(verify(*proof, kPublishedLabel, swapped, pp.n, gens())) << "values in another order";
  }
}

// The test name is built from the parameters, for example n = 8 and m = 1 gives "n8_m1".
INSTANTIATE_TEST_SUITE_P(All, PublishedProofs, ::testing::ValuesIn(testvec::kPublishedProofs), [](const auto& info) {
  return "n" + std::to_string(info.param.n) + "_m" + std::to_string(info.param.m);
});

// The 8-bit single-value published proof, for the negative cases.
struct Base8 {
  // The first published proof is the one with n = 8, as the tests below assert. verifies() reports
  // a parse failure as false, so one call covers both rejection paths.
  std::vector<std::uint8_t> raw = unhex(testvec::kPublishedProofs[0].hex);
  std::vector<PointBytes> vc = first_commitments(1);
  bool verifies(const std::vector<std::uint8_t>& bytes) const {
    const auto p = RangeProof::from_bytes(bytes);
    if (!p) return false;
    return verify(*p, kPublishedLabel, vc, 8, bulletproof_gens_for_bits(8));
  }
};

TEST(RangeProofNegative, PointFieldsIdentityOrInvalid) {
  Base8 base;
  ASSERT_EQ(testvec::kPublishedProofs[0].n, 8u);
  ASSERT_TRUE(base.verifies(base.raw));
  // A, S, T1, T2 and the three L/R pairs.
  std::vector<std::size_t> offsets = {0, 32, 64, 96};
  for (std::size_t r = 0; r < 3; ++r) {
    offsets.push_back(224 + 64 * r);
    offsets.push_back(256 + 64 * r);
  }
  for (std::size_t off : offsets) {
    auto zero = base.raw;
    // Thirty-two zero bytes encode the identity, which decodes as a point but must not be accepted
    // in these fields.
    std::fill(zero.begin() + off, zero.begin() + off + 32, 0);
    EXPECT_FALSE(base.verifies(zero)) << "identity at " << off;
    auto invalid = base.raw;
    std::fill(invalid.begin() + off, invalid.begin() + off + 32, 0);
    invalid[off] = 1;  // s = 1 is negative
    // Since from_bytes accepts the bad encoding, the verification failure that follows has to come
    // from decoding points during verification.
    ASSERT_TRUE(RangeProof::from_bytes(invalid)) << "points are not checked when parsing";
    EXPECT_FALSE(base.verifies(invalid)) << "invalid point at " << off;
  }
}

TEST(RangeProofNegative, NonCanonicalScalarsDoNotParse) {
  Base8 base;
  // The bytes of ℓ, little-endian; any scalar field holding ℓ or more must be rejected at parse
  // time.
  const auto ell = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // The scalar fields are the three at 128, 160 and 192 and, for k = 3, the final two at 416 and
  // 448.
  for (std::size_t off : {128, 160, 192, 224 + 64 * 3, 256 + 64 * 3}) {
    auto p = base.raw;
    std::copy(ell.begin(), ell.end(), p.begin() + off);
    EXPECT_FALSE(RangeProof::from_bytes(p)) << "ℓ at " << off;
    // Adding 3 to the low byte 0xed gives 0xf0 with no carry, so the field holds exactly ℓ + 3.
    p[off] += 3;
    EXPECT_FALSE(RangeProof::from_bytes(p)) << "ℓ + 3 at " << off;
    // The copy is reset first, so only the top bit differs from the valid proof.
    p = base.raw;
    p[off + 31] |= 0x80;
    EXPECT_FALSE(RangeProof::from_bytes(p)) << "top bit at " << off;
  }
  // A changed but canonical scalar parses and fails.
  auto p = base.raw;
  p[128] ^= 1;
  EXPECT_FALSE(base.verifies(p));
}

TEST(RangeProofNegative, Lengths) {
  Base8 base;
  struct Case {
    std::size_t len;
    bool parses;
  } cases[] = {{0, false},   {224, false}, {256, false}, {287, false},  {288, true},
               {320, false}, {481, false}, {2272, true}, {2304, false}, {2336, false}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> p(c.len, 0);
    // Masking every byte to its low nibble keeps the top byte of each scalar at most 0x0f, so each
    // scalar is below 2^252 < ℓ and stays canonical; only the length decides whether parsing
    // succeeds.
    for (std::size_t i = 0; i < c.len; ++i) p[i] = base.raw[i % base.raw.size()] & 0x0f;
    const auto parsed = RangeProof::from_bytes(p);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.len;
    if (parsed) {
      EXPECT_EQ(parsed->to_bytes().size(), c.len);
      // An 8-bit proof needs k = 3, so the lengths that do parse (k = 0 and k = 31) still fail
      // verification.
      EXPECT_FALSE(base.verifies(p)) << "k does not match n, length " << c.len;
    }
  }
  // The genuine proof with k = 0 (its L/R pairs cut out) fails too.
  std::vector<std::uint8_t> k0(base.raw.begin(), base.raw.begin() + 224);
  k0.insert(k0.end(), base.raw.end() - 64, base.raw.end());
  ASSERT_TRUE(RangeProof::from_bytes(k0));
  EXPECT_FALSE(base.verifies(k0));
}

SingleProof prove(std::uint64_t v, const Scalar& blinding, std::size_t n, std::string_view label) {
  Transcript t(label);
  // prove_single returns either a SingleProof or an error; the expectation fails on an error, and
  // std::get then throws.
  auto r = prove_single(t, pedersen_gens(), bulletproof_gens_for_bits(n), v, blinding, n);
  EXPECT_TRUE(std::holds_alternative<SingleProof>(r));
  return std::get<SingleProof>(r);
}

TEST(OwnProofs, VerifyAtEveryBitSize) {
  // The product of two 64-bit values is about 2^124, below ℓ, so the blinding is that exact
  // integer and wider than any single u64.
  const Scalar blinding = Scalar::from_u64(0x1234567890abcdef) * Scalar::from_u64(0xfedcba0987654321);
  for (std::size_t n : {8, 16, 32, 64}) {
    // Shifting a 64-bit value by 64 is undefined, so for n = 64 the largest value is written as
    // all ones.
    const std::uint64_t top = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, top / 3, top}) {
      const SingleProof sp = prove(v, blinding, n, "own");
      const auto bytes = sp.proof.to_bytes();
      // k is log2 of n: 8, 16, 32 and 64 bits give 3, 4, 5 and 6 pairs, so for example 64 bits
      // gives 288 + 384 = 672 bytes.
      EXPECT_EQ(bytes.size(), 288 + 64 * (n == 8 ? 3 : n == 16 ? 4 : n == 32 ? 5 : 6));
      const auto parsed = RangeProof::from_bytes(bytes);
      ASSERT_TRUE(parsed);
      const PointBytes V[1] = {sp.commitment};
      EXPECT_TRUE(verify(*parsed, "own", V, n, bulletproof_gens_for_bits(n))) << n << " bits, v = " << v;
      EXPECT_FALSE(verify(*parsed, "other", V, n, bulletproof_gens_for_bits(n))) << n << " bits, v = " << v;
    }
  }
}

TEST(OwnProofs, ValueOutsideTheRangeProvesButFails) {
  const Scalar blinding = Scalar::from_u64(99);
  for (std::uint64_t v : {std::uint64_t{256}, std::uint64_t{300}, ~std::uint64_t{0}}) {
    // prove_single still returns a proof for values of 2^8 and above; only verification against 8
    // bits rejects them.
    const SingleProof sp = prove(v, blinding, 8, "own");
    const PointBytes V[1] = {sp.commitment};
    EXPECT_FALSE(verify(sp.proof, "own", V, 8, bulletproof_gens_for_bits(8))) << v;
  }
}

TEST(OwnProofs, CommitmentIsThePedersenCommitment) {
  const Scalar blinding = Scalar::from_u64(77);
  const SingleProof sp = prove(1000, blinding, 16, "own");
  const PedersenGens& pc = pedersen_gens();
  // The returned commitment must equal 1000·B + 77·B_blinding, the Pedersen commitment to the
  // value under the given blinding.
  EXPECT_EQ(hex(sp.commitment),
            enc(ed_add(comb_mul(pc.comb_B, Scalar::from_u64(1000)), comb_mul(pc.comb_B_blinding, blinding))));
}

}  // namespace
}  // namespace lk::zk
