// The threshold functions: checks and their order, messages, false cases, random-source
// failures, and round trips.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "../hex.hpp"
#include "../interrupt.hpp"
#include "vectors.hpp"
#include "zk/os_random.hpp"
#include "zk/zk_range.hpp"

namespace lk::zk {
namespace {

using testing::bytes;
using testing::hex;
using testing::unhex;
using Commitments = std::vector<std::vector<std::uint8_t>>;

// All ones: the largest u64, used below both to force sum overflow and as an invalid bit size.
constexpr std::uint64_t kMax = ~std::uint64_t{0};

// Records an error result as a test failure and hands back a static empty proof so the caller can
// go on. On success the reference points into r, so r must outlive its use.
const ThresholdProof& proved(const ProveResult& r) {
  if (const auto* e = std::get_if<ValueError>(&r)) ADD_FAILURE() << "ValueError: " << e->message;
  if (const auto* e = std::get_if<OsError>(&r)) ADD_FAILURE() << "OSError: " << e->message;
  static const ThresholdProof none;
  const auto* p = std::get_if<ThresholdProof>(&r);
  return p ? *p : none;
}

// true/false, or the error message.
std::string outcome(const VerifyResult& r) {
  // Folding each result into one string lets every expectation compare the bool and the error
  // message in a single check.
  if (const auto* b = std::get_if<bool>(&r)) return *b ? "true" : "false";
  if (const auto* e = std::get_if<ValueError>(&r)) return "ValueError: " + e->message;
  return "OSError: " + std::get<OsError>(r).message;
}

std::string verify(const std::vector<std::uint8_t>& proof, const Commitments& c, std::uint64_t threshold,
                   std::uint64_t bits, std::string_view context) {
  return outcome(verify_threshold(proof, c, threshold, bits, bytes(context)));
}

// Our regression vector and the two end-to-end vectors, made by two other provers.
class FixedVectors : public ::testing::TestWithParam<testvec::EndToEnd> {};

TEST_P(FixedVectors, VerifyOnlyTheirStatement) {
  const auto proof = unhex(GetParam().proof);
  const Commitments c = {unhex(GetParam().c0), unhex(GetParam().c1)};
  // Each vector proves that C0 + C1 is at least 10 in 8 bits under context "abc". The order of the
  // commitments does not matter, but any change to the threshold, context, bit size or set of
  // commitments gives false.
  EXPECT_EQ(verify(proof, c, 10, 8, "abc"), "true");
  EXPECT_EQ(verify(proof, {c[1], c[0]}, 10, 8, "abc"), "true") << "reversed";
  EXPECT_EQ(verify(proof, c, 9, 8, "abc"), "false");
  EXPECT_EQ(verify(proof, c, 11, 8, "abc"), "false");
  EXPECT_EQ(verify(proof, c, 10, 8, ""), "false");
  EXPECT_EQ(verify(proof, c, 10, 16, "abc"), "false");
  EXPECT_EQ(verify(proof, {c[0]}, 10, 8, "abc"), "false");
  EXPECT_EQ(verify(proof, {c[1]}, 10, 8, "abc"), "false");
  // The identity is a valid commitment and adds nothing.
  EXPECT_EQ(verify(proof, {c[0], std::vector<std::uint8_t>(32, 0), c[1]}, 10, 8, "abc"), "true");
}

// The own vector leaves its V field empty; only its commitments and proof are read here.
INSTANTIATE_TEST_SUITE_P(Vectors, FixedVectors,
                         ::testing::Values(testvec::EndToEnd{testvec::kOwnC0, testvec::kOwnC1, "", testvec::kOwnProof},
                                           testvec::kNoteVector, testvec::kReferenceVector));

TEST(VerifyThreshold, MalformedInputIsFalse) {
  const auto proof = unhex(testvec::kOwnProof);
  const Commitments c = {unhex(testvec::kOwnC0), unhex(testvec::kOwnC1)};
  // One byte more than the 480 bytes an 8-bit proof needs.
  auto longer = proof;
  longer.push_back(0);
  auto not_point = c;
  not_point[1] = std::vector<std::uint8_t>(32, 0);
  // A first byte of 1 with all other bytes zero is not a valid point encoding, although it is 32
  // bytes long.
  not_point[1][0] = 1;
  auto short_c = c;
  short_c[0].pop_back();
  auto long_c = c;
  long_c[0].push_back(0);
  // Malformed proofs and commitments give false, not an error; only a bad bit size, or a failure
  // of the random source, gives an error.
  EXPECT_EQ(verify(longer, c, 10, 8, "abc"), "false") << "481-byte proof";
  EXPECT_EQ(verify({}, c, 10, 8, "abc"), "false") << "empty proof";
  EXPECT_EQ(verify(proof, {}, 10, 8, "abc"), "false") << "no commitments";
  EXPECT_EQ(verify(proof, short_c, 10, 8, "abc"), "false") << "31-byte commitment";
  EXPECT_EQ(verify(proof, long_c, 10, 8, "abc"), "false") << "33-byte commitment";
  EXPECT_EQ(verify(proof, not_point, 10, 8, "abc"), "false") << "not a point";
}

TEST(VerifyThreshold, BitsCheckedBeforeEverything) {
  const std::string msg = "ValueError: bits must be one of 8, 16, 32, 64";
  for (std::uint64_t bits : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{12}, std::uint64_t{128}, kMax}) {
    // The bit size is rejected even when the proof and commitments are empty, so it is checked
    // before them.
    EXPECT_EQ(verify({}, {}, 0, bits, ""), msg) << bits;
    EXPECT_EQ(verify(unhex(testvec::kOwnProof), {unhex(testvec::kOwnC0)}, 10, bits, "abc"), msg) << bits;
  }
}

struct ErrorCase {
  std::vector<std::uint64_t> values;
  std::uint64_t threshold, bits;
  const char* message;
};

TEST(ProveThreshold, ChecksInOrder) {
  // The order of checks is bit size, then non-empty values, then u64 overflow of the sum, then the
  // threshold, then the difference. For example {kMax} with threshold kMax and 7 bits meets the
  // threshold, yet reports the bit size. 2^32 at 32 bits is rejected, so the difference must be
  // below 2^bits.
  const ErrorCase cases[] = {
      {{}, 0, 12, "bits must be one of 8, 16, 32, 64"},
      {{}, 0, 7, "bits must be one of 8, 16, 32, 64"},
      {{1}, 0, 0, "bits must be one of 8, 16, 32, 64"},
      {{1}, 0, kMax, "bits must be one of 8, 16, 32, 64"},
      {{}, 0, 8, "values must be non-empty"},
      {{kMax, 1}, 0, 64, "aggregate exceeds u64"},
      {{kMax, 1}, kMax, 8, "aggregate exceeds u64"},
      {{1}, 2, 8, "threshold not met: aggregate < threshold"},
      {{kMax}, kMax, 7, "bits must be one of 8, 16, 32, 64"},
      {{300}, 0, 8, "difference exceeds 2^bits"},
      {{70000}, 0, 16, "difference exceeds 2^bits"},
      {{std::uint64_t{1} << 32}, 0, 32, "difference exceeds 2^bits"},
  };
  for (const auto& c : cases) {
    const auto r = prove_threshold(c.values, c.threshold, c.bits, {});
    const auto* e = std::get_if<ValueError>(&r);
    ASSERT_NE(e, nullptr) << c.message;
    EXPECT_EQ(e->message, c.message);
  }
}

struct RoundTrip {
  std::vector<std::uint64_t> values;
  std::uint64_t threshold, bits;
};

TEST(ProveThreshold, RoundTrips) {
  std::vector<std::uint64_t> hundred(100);
  // The sum is 0 + 2 + … + 198 = 2·4950 = 9900.
  for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = i * 2;  // sum 9900
  // The boundaries covered are a difference of 0, a difference of 255 = 2^8 − 1 at 8 bits, kMax −
  // 5 + 5 summing to exactly kMax without overflow, and 100 values at every bit size.
  const RoundTrip cases[] = {
      {{5, 7}, 10, 8},          {{3}, 3, 8},    // d = 0
      {{300}, 0, 16},           {{255}, 0, 8},  // d = 2^8 - 1
      {hundred, 9900 - 255, 8}, {hundred, 9000, 16}, {{kMax}, 0, 64},
      {{kMax - 5, 5}, 1, 64},   {hundred, 0, 32},    {hundred, 9900, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.values.size() << " values, threshold " << c.threshold << ", bits "
                                      << c.bits);
    const ProveResult r = prove_threshold(c.values, c.threshold, c.bits, bytes("ctx"));
    const ThresholdProof& p = proved(r);
    const std::size_t k = c.bits == 8 ? 3 : c.bits == 16 ? 4 : c.bits == 32 ? 5 : 6;
    EXPECT_EQ(p.proof.size(), 288 + 64 * k);
    ASSERT_EQ(p.commitments.size(), c.values.size());
    for (const auto& cm : p.commitments) EXPECT_EQ(cm.size(), 32u);
    EXPECT_EQ(verify(p.proof, p.commitments, c.threshold, c.bits, "ctx"), "true");
    // Verification accepts the commitments in reverse order too, because only their sum enters the
    // statement.
    Commitments reordered(p.commitments.rbegin(), p.commitments.rend());
    EXPECT_EQ(verify(p.proof, reordered, c.threshold, c.bits, "ctx"), "true");
    EXPECT_EQ(verify(p.proof, p.commitments, c.threshold + 1, c.bits, "ctx"), "false");
    EXPECT_EQ(verify(p.proof, p.commitments, c.threshold, c.bits, "ctX"), "false");
    EXPECT_EQ(verify(p.proof, p.commitments, c.threshold, c.bits == 64 ? 32 : c.bits * 2, "ctx"), "false");
    Commitments tampered = p.commitments;
    // With one value, tampered equals the original, so the check runs only for more than one
    // value.
    tampered.back() = p.commitments.front();
    if (c.values.size() > 1) {
      EXPECT_EQ(verify(p.proof, tampered, c.threshold, c.bits, "ctx"), "false");
    }
  }
}

TEST(ProveThreshold, OutputsAreRandomised) {
  const std::vector<std::uint64_t> values = {5, 7};
  // Both calls draw fresh blindings, so the proofs and commitments differ, and a's proof does not
  // verify against b's commitments.
  const ThresholdProof a = proved(prove_threshold(values, 10, 8, {}));
  const ThresholdProof b = proved(prove_threshold(values, 10, 8, {}));
  EXPECT_NE(a.proof, b.proof);
  EXPECT_NE(a.commitments, b.commitments);
  EXPECT_EQ(verify(a.proof, b.commitments, 10, 8, ""), "false");
}

// A random source that fails after `budget` bytes.
std::size_t g_budget = 0;
// A request larger than the remaining budget is refused whole; otherwise it is filled with a
// constant byte and the budget shrinks by its size.
std::optional<OsError> failing_source(std::span<std::uint8_t> out) {
  if (out.size() > g_budget) return OsError{EIO, "Input/output error"};
  g_budget -= out.size();
  for (auto& b : out) b = 0x5a;
  return std::nullopt;
}

class RandomFailure : public ::testing::Test {
 protected:
  // set_random_source returns the source it replaces, which TearDown puts back so later tests use
  // the system source again.
  void SetUp() override { previous_ = set_random_source(&failing_source); }
  void TearDown() override { set_random_source(previous_); }
  RandomSource previous_ = nullptr;
};

TEST_F(RandomFailure, ProverReportsTheSystemError) {
  const std::vector<std::uint64_t> values = {5, 7};
  // While drawing the blindings, and later while drawing the proof's own randomness.
  for (std::size_t budget : {std::size_t{0}, std::size_t{64}, std::size_t{128}}) {
    g_budget = budget;
    const auto r = prove_threshold(values, 10, 8, {});
    const auto* e = std::get_if<OsError>(&r);
    ASSERT_NE(e, nullptr) << budget;
    EXPECT_EQ(e->err, EIO);
    EXPECT_EQ(e->message, "Input/output error");
  }
  // Argument checks come first.
  g_budget = 0;
  EXPECT_TRUE(std::holds_alternative<ValueError>(prove_threshold(values, 10, 12, {})));
  EXPECT_TRUE(std::holds_alternative<ValueError>(prove_threshold({}, 10, 8, {})));
}

TEST_F(RandomFailure, VerifierReportsTheSystemErrorOnlyWhenItDrawsItsWeight) {
  g_budget = 0;
  const auto proof = unhex(testvec::kOwnProof);
  const Commitments c = {unhex(testvec::kOwnC0), unhex(testvec::kOwnC1)};
  // Valid inputs reach the verifier's random draw and fail with the source's error, while empty
  // commitments or a 3-byte proof give false first, so those checks precede the draw. A budget of
  // 64 bytes lets it through.
  EXPECT_EQ(verify(proof, c, 10, 8, "abc"), "OSError: Input/output error");
  EXPECT_EQ(verify(proof, {}, 10, 8, "abc"), "false");
  EXPECT_EQ(verify({1, 2, 3}, c, 10, 8, "abc"), "false");
  g_budget = 64;
  EXPECT_EQ(verify(proof, c, 10, 8, "abc"), "true");
}

TEST(ProveThreshold, ConcurrentCallsShareTheGenerators) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  // Each thread writes only its own slot in results. Values {i, 1000} against threshold 1000 give
  // a difference of i, alternating between 16 and 32 bits.
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([i, &results] {
      const std::uint64_t bits = i % 2 ? 32 : 16;
      const std::vector<std::uint64_t> values = {i, 1000};
      const ProveResult r = prove_threshold(values, 1000, bits, {});
      const auto* p = std::get_if<ThresholdProof>(&r);
      results[i] = p ? outcome(verify_threshold(p->proof, p->commitments, 1000, bits, {})) : "prove failed";
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "true");
}

// Many values or commitments: the loops over them ask the interrupt hook as they go.
TEST(Interrupt, ManyValuesAskAsTheyGoAndStop) {
  // A thousand ones sum to 1000; against 990 the difference is 10, within 16 bits.
  const std::vector<std::uint64_t> values(1000, 1);
  Commitments commitments;
  std::vector<std::uint8_t> proof;
  {
    lk::testing::ScopedInterrupt counting;
    const ProveResult r = prove_threshold(values, 990, 16, {});
    const ThresholdProof& p = proved(r);
    // The proof and commitments are copied out because p refers into r, which ends with this
    // block.
    commitments = p.commitments;
    // The counting hook shows the proving and verifying loops over 1000 values ask it repeatedly,
    // at least 10 and 5 times.
    EXPECT_GE(counting.asked(), 10u);
    proof = p.proof;
    const std::uint64_t before = counting.asked();
    EXPECT_EQ(verify(proof, commitments, 990, 16, ""), "true");
    EXPECT_GE(counting.asked() - before, 5u);
  }
  {
    // With this hook installed, proving throws Interrupted instead of returning a result;
    // verification is checked the same way below.
    lk::testing::ScopedInterrupt fire(2);
    EXPECT_THROW(prove_threshold(values, 990, 16, {}), Interrupted);
  }
  lk::testing::ScopedInterrupt fire(2);
  EXPECT_THROW(verify_threshold(proof, commitments, 990, 16, {}), Interrupted);
}

}  // namespace
}  // namespace lk::zk
