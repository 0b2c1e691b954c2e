// Keccak-f, STROBE/Merlin, the field and ristretto255 code against published values and
// against libdecaf.
#include <gtest/gtest.h>

#include <decaf/point_255.h>
#include <decaf/shake.h>

#include <random>

#include "../hex.hpp"
#include "vectors.hpp"
#include "zk/keccak.hpp"
#include "zk/msm.hpp"
#include "zk/ristretto.hpp"
#include "zk/scalar.hpp"
#include "zk/transcript.hpp"

namespace lk::zk {
namespace {

using testing::bytes;
using testing::hex;
using testing::unhex;
using testing::unhex_array;

TEST(Keccak, PermutationOfZeroState) {
  std::uint64_t s[25] = {};
  keccak_f1600(s);
  EXPECT_EQ(s[0], 0xf1258f7940e1dde7ULL);
  EXPECT_EQ(s[1], 0x84d5ccf933c0478aULL);
  // A second permutation checks that the state carries over from one call to the next.
  keccak_f1600(s);
  EXPECT_EQ(s[0], 0x2d5c954df96ecb3cULL);
}

// A byte-oriented sponge on our permutation, to compare with libdecaf's SHA-3 family.
std::vector<std::uint8_t> sponge(std::span<const std::uint8_t> msg, std::size_t rate, std::uint8_t domain,
                                 std::size_t out_len) {
  // The 200-byte state is repacked around each permutation into 25 little-endian lanes: byte i
  // goes to lane i/8 at bit 8·(i%8).
  std::uint8_t st[200] = {};
  auto permute = [&st] {
    std::uint64_t lanes[25] = {};
    for (int i = 0; i < 200; ++i) lanes[i / 8] |= static_cast<std::uint64_t>(st[i]) << (8 * (i % 8));
    keccak_f1600(lanes);
    for (int i = 0; i < 200; ++i) st[i] = static_cast<std::uint8_t>(lanes[i / 8] >> (8 * (i % 8)));
  };
  std::size_t pos = 0;
  for (auto b : msg) {
    st[pos++] ^= b;
    // A message of exactly rate bytes is permuted before padding, so in that case the padding
    // falls in a fresh block.
    if (pos == rate) {
      permute();
      pos = 0;
    }
  }
  st[pos] ^= domain;
  // When the message leaves pos at rate − 1, the domain byte and 0x80 are XORed into the same
  // byte. Lengths 71 and 135 hit this case for rates 72 and 136.
  st[rate - 1] ^= 0x80;
  permute();
  std::vector<std::uint8_t> out;
  pos = 0;
  // Each permutation yields rate bytes of output, so 300 bytes of SHAKE256 at rate 136 take three
  // blocks.
  while (out.size() < out_len) {
    if (pos == rate) {
      permute();
      pos = 0;
    }
    out.push_back(st[pos++]);
  }
  return out;
}

TEST(Keccak, SpongesAgreeWithLibdecafAroundRateBoundaries) {
  // This first check compares against a fixed digest of the empty message, independent of
  // libdecaf.
  EXPECT_EQ(hex(sponge({}, 136, 0x06, 32)), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  // The lengths sit on and around the rates 72 and 136 and past them (144 = 2·72, 273 = 2·136 +
  // 1). They are checked both as SHA3-512 with domain 0x06 and as SHAKE256 with domain 0x1f.
  for (std::size_t len : {0, 1, 71, 72, 73, 135, 136, 137, 144, 200, 273}) {
    std::vector<std::uint8_t> msg(len);
    msg.reserve(1);  // the hash functions take no null pointer, even for an empty message
    for (std::size_t i = 0; i < len; ++i) msg[i] = static_cast<std::uint8_t>(i * 31 + 7);
    std::uint8_t sha[64];
    ASSERT_EQ(decaf_sha3_512_hash(sha, 64, msg.data(), len), DECAF_SUCCESS);
    EXPECT_EQ(hex(sponge(msg, 72, 0x06, 64)), hex(sha)) << "SHA3-512, length " << len;
    std::uint8_t shake[300];
    decaf_shake256_hash(shake, sizeof shake, msg.data(), len);
    EXPECT_EQ(hex(sponge(msg, 136, 0x1f, sizeof shake)), hex(shake)) << "SHAKE256, length " << len;
  }
}

TEST(Merlin, SimpleTranscript) {
  Transcript t("test protocol");
  t.append_message("some label", bytes("some data"));
  std::uint8_t c[32];
  t.challenge_bytes("challenge", c);
  EXPECT_EQ(hex(c), "d5a21972d0d5fe320c0d263fac7fffb8145aa640af6e9bca177c03c7efcf0615");
}

TEST(Merlin, ComplexTranscriptCrossesBlockBoundaries) {
  Transcript t("test protocol");
  t.append_message("step1", bytes("some data"));
  const std::vector<std::uint8_t> big(1024, 0x63);
  std::uint8_t c[32];
  // Each round feeds the previous challenge back in along with 1024 bytes, so absorption crosses
  // the block boundary many times.
  for (int i = 0; i < 32; ++i) {
    t.challenge_bytes("challenge", c);
    t.append_message("bigdata", big);
    t.append_message("challengedata", c);
  }
  EXPECT_EQ(hex(c), "a8c933f54fae76e3f9bea93648c1308e7dfa2152dd51674ff3ca438351cf003c");
}

TEST(Merlin, RangeProofTranscriptStart) {
  Transcript t("AggregatedRangeProofTest");
  t.append_message("dom-sep", bytes("rangeproof v1"));
  t.append_u64("n", 64);
  t.append_u64("m", 1);
  t.append_message("V", unhex("cec27d6c21070698fb24cc51e5558fbe1c599e36dd7cc0bd2ebd8a162181571b"));
  t.append_message("A", unhex("5275cb519ced67dc9b6306074436997b27dcdafb0628d854a3b66f90b0b61371"));
  t.append_message("S", unhex("34d09b22d060aa696432711de35bb2c5b9216eb102cb6f2a2c7135f0226b954f"));
  // The copy is taken before any challenge, so its y scalar comes from the same state that
  // produced t's y bytes. The test depends on Transcript copying by value.
  Transcript copy = t;
  std::uint8_t y[64], z[64];
  t.challenge_bytes("y", y);
  t.challenge_bytes("z", z);
  EXPECT_EQ(hex(y),
            "4a02a36cdfebda19fa75b9a618a3f30d0c38d3a7f3d573ee6c450033e083cecfe70f5ec315d14205d2616cf1ef2e3ae8d178467ec4"
            "5c56c9ef95447458b94b48");
  EXPECT_EQ(hex(z),
            "b559efa8693055f21f6be0cb42b201d3c1e2b551024cd1f8faea149fce16e83bea7c509209fdc78b49d18889a0844d43367b14eaa5"
            "934d0eb842e3ce453cee56");
  EXPECT_EQ(hex(copy.challenge_scalar("y").to_bytes()),
            "935674bfab36a0ab0f55a098bfc647b8d03c60a77c59f57dbc8df6f5d4955505");
}

TEST(Merlin, EmptyMessageStillChangesTheState) {
  Transcript with("p"), without("p");
  // Even an empty message is framed with its label and length, so the two transcripts must
  // diverge.
  with.append_message("context", {});
  std::uint8_t a[32], b[32];
  with.challenge_bytes("c", a);
  without.challenge_bytes("c", b);
  EXPECT_NE(hex(a), hex(b));
}

PointBytes enc_of(std::string_view h) { return unhex_array<32>(h); }

TEST(Ristretto, MultiplesOfTheBasePoint) {
  const Point& B = ristretto_basepoint();
  Point acc = ed_identity();
  // acc steps through 0·B, 1·B, ... 15·B by repeated addition. Each step checks the encoding, the
  // decode round trip with ristretto_eq, and ed_mul_pow2(·, 1) against acc + acc.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(hex(ristretto_encode(acc)), testvec::kBasepointMultiples[i]) << i << "·B by additions";
    const auto dec = ristretto_decode(enc_of(testvec::kBasepointMultiples[i]));
    ASSERT_TRUE(dec) << i;
    EXPECT_TRUE(ristretto_eq(*dec, acc)) << i;
    EXPECT_EQ(hex(ristretto_encode(ed_mul_pow2(*dec, 1))), hex(ristretto_encode(ed_add(acc, acc)))) << i;
    acc = ed_add(acc, B);
  }
}

TEST(Ristretto, OneWayMap) {
  for (const auto& v : testvec::kFromUniform) {
    const auto in = unhex_array<64>(v.in);
    EXPECT_EQ(hex(ristretto_encode(ristretto_from_uniform(in))), v.out) << v.in;
  }
}

// Differential test of the decoder against libdecaf's on canonical, non-canonical, negative and
// random encodings.
TEST(Ristretto, DecoderAgreesWithLibdecaf) {
  std::vector<PointBytes> inputs;
  std::mt19937_64 rng(20240917);
  auto random_bytes = [&rng] {
    PointBytes b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  // p + i for i = 0 … 18 (non-canonical field elements), 2^255 - 1, and values with the top bit.
  for (int i = 0; i <= 18; ++i) {
    PointBytes b;
    b.fill(0xff);
    b[31] = 0x7f;
    // The low byte goes 0xed, 0xee, ... 0xff. With the other bytes at 0xff and the top byte at
    // 0x7f, i = 18 gives 2^255 − 1.
    b[0] = static_cast<std::uint8_t>(0xed + i);
    inputs.push_back(b);
  }
  // Small values 0 to 63, each once plain and once with bit 255 set.
  for (int i = 0; i < 64; ++i) {
    PointBytes b{};
    b[0] = static_cast<std::uint8_t>(i);
    inputs.push_back(b);
    b[31] = 0x80;
    inputs.push_back(b);
  }
  // Valid encodings, their negated s (p - s, odd), and the same with the top bit set.
  Point acc = ristretto_basepoint();
  for (int i = 0; i < 200; ++i) {
    // acc = 2·acc + B walks through 200 distinct valid points.
    acc = ed_add(ed_double(acc), ristretto_basepoint());
    PointBytes b = ristretto_encode(acc);
    inputs.push_back(b);
    Fe s = fe_from_bytes(b.data());
    PointBytes neg;
    fe_to_bytes(neg.data(), fe_neg(s));
    inputs.push_back(neg);
    b[31] |= 0x80;
    inputs.push_back(b);
  }
  for (int i = 0; i < 2000; ++i) inputs.push_back(random_bytes());

  int accepted = 0;
  for (const PointBytes& in : inputs) {
    decaf_255_point_t ref;
    const bool ref_ok = decaf_255_point_decode(ref, in.data(), DECAF_TRUE) == DECAF_SUCCESS;
    const auto ours = ristretto_decode(in);
    // Accept and reject decisions must match exactly. Every accepted input must also re-encode to
    // the same bytes.
    ASSERT_EQ(ours.has_value(), ref_ok) << hex(in);
    if (ours) {
      ++accepted;
      EXPECT_EQ(hex(ristretto_encode(*ours)), hex(in));
    }
  }
  // More than 200 acceptances shows that the valid encodings really decoded, so agreement is not
  // just shared rejection.
  EXPECT_GT(accepted, 200);
}

TEST(Scalar, CanonicalParsingAndWideReduction) {
  // Scalar strings are little-endian byte order. ell_minus_1 differs from ell only in its first
  // byte.
  const std::string ell = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  const std::string ell_minus_1 = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  struct Case {
    std::string hex;
    bool ok;
  } cases[] = {
      {ell_minus_1, true},
      {ell, false},
      {"eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", false},
      {"0000000000000000000000000000000000000000000000000000000000000080", false},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"0000000000000000000000000000000000000000000000000000000000000000", true},
  };
  // Only values below ℓ parse: ℓ − 1 and zero do, while ℓ, ℓ + 1, a set top bit and all ones do
  // not.
  for (const auto& c : cases) EXPECT_EQ(Scalar::from_canonical(unhex_array<32>(c.hex)).has_value(), c.ok) << c.hex;

  // ℓ followed by zeros reduces to 0; ℓ + 5 to 5.
  std::array<std::uint8_t, 64> wide{};
  const auto l = unhex(ell);
  std::copy(l.begin(), l.end(), wide.begin());
  EXPECT_TRUE(Scalar::from_wide(wide).is_zero());
  // ℓ's low byte is 0xed, and adding 5 gives 0xf2 with no carry, so wide now holds ℓ + 5.
  wide[0] += 5;
  EXPECT_EQ(Scalar::from_wide(wide), Scalar::from_u64(5));
}

// Reference: libdecaf's own scalar multiplication, summed.
PointBytes reference_sum(std::span<const Scalar> s, std::span<const Point> p) {
  // Each point is moved into libdecaf's type through its encoding, then multiplied by the raw
  // scalar bytes and summed. An empty input returns the identity's encoding.
  decaf_255_point_t acc, term, q;
  decaf_255_point_copy(acc, decaf_255_point_identity);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const PointBytes e = ristretto_encode(p[i]);
    EXPECT_EQ(decaf_255_point_decode(q, e.data(), DECAF_TRUE), DECAF_SUCCESS);
    decaf_255_point_scalarmul(term, q, s[i].raw());
    decaf_255_point_add(acc, acc, term);
  }
  PointBytes out;
  decaf_255_point_encode(out.data(), acc);
  return out;
}

TEST(Msm, AllRoutinesAgreeWithLibdecaf) {
  std::mt19937_64 rng(7);
  auto random_scalar = [&rng] {
    std::uint8_t b[64];
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Reducing 64 random bytes with from_wide gives a scalar in range. The fixed seed keeps the
    // run repeatable.
    return Scalar::from_wide(b);
  };
  const Scalar minus_one = -Scalar::from_u64(1);
  // n = 0 checks that every routine returns the identity for an empty sum.
  for (std::size_t n : {0, 1, 2, 9, 40}) {
    std::vector<Point> pts;
    std::vector<Scalar> sc;
    for (std::size_t i = 0; i < n; ++i) {
      // Distinct one-way-map inputs (byte 0 = i) give distinct points.
      pts.push_back(ristretto_from_uniform(std::array<std::uint8_t, 64>{static_cast<std::uint8_t>(i), 1, 2}));
      // Edge scalars first: 0, 1, ℓ - 1, 2^64 - 1.
      sc.push_back(i == 0   ? Scalar()
                   : i == 1 ? Scalar::from_u64(1)
                   : i == 2 ? minus_one
                   : i == 3 ? Scalar::from_u64(~std::uint64_t{0})
                            : random_scalar());
    }
    const std::string want = hex(reference_sum(sc, pts));
    const auto fixed = precompute_fixed(pts);
    std::vector<const FixedPoint*> fp;
    // fp holds pointers into fixed, so fixed must outlive the msm calls below.
    for (const auto& f : fixed) fp.push_back(&f);

    EXPECT_EQ(hex(ristretto_encode(msm_vartime(sc, fp, {}, {}))), want) << "fixed, n = " << n;
    EXPECT_EQ(hex(ristretto_encode(msm_vartime({}, {}, sc, pts))), want) << "variable, n = " << n;
    // The mixed case splits at h = n / 2, so n = 9 gives 4 fixed-base and 5 variable-base terms.
    const std::size_t h = n / 2;
    EXPECT_EQ(hex(ristretto_encode(msm_vartime(std::span(sc).first(h), std::span(fp).first(h), std::span(sc).subspan(h),
                                               std::span(pts).subspan(h)))),
              want)
        << "mixed, n = " << n;
    EXPECT_EQ(hex(ristretto_encode(msm_ct(sc, fp))), want) << "constant-time, n = " << n;
  }
}

TEST(Msm, CombMultiplication) {
  const Point& B = ristretto_basepoint();
  const Point P = ristretto_from_uniform(std::array<std::uint8_t, 64>{9});
  const CombTable tb = precompute_comb(B), tp = precompute_comb(P);
  const Point pts[2] = {B, P};
  // For v = 2^64 − 1, v + 3 wraps to 2, so b is −2.
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x8888888888888888}, ~std::uint64_t{0}}) {
    const Scalar a = Scalar::from_u64(v);
    const Scalar b = -Scalar::from_u64(v + 3);
    const Scalar sc[2] = {a, b};
    const std::string want = hex(reference_sum(sc, pts));
    // Both values of comb_mul2's third argument must give the same sum as the reference.
    EXPECT_EQ(hex(ristretto_encode(comb_mul2(tb, a, 17, tp, b))), want) << v;
    EXPECT_EQ(hex(ristretto_encode(comb_mul2(tb, a, 64, tp, b))), want) << v;
    EXPECT_EQ(hex(ristretto_encode(comb_mul(tp, b))), hex(reference_sum({&b, 1}, {&P, 1}))) << v;
  }
}

}  // namespace
}  // namespace lk::zk
