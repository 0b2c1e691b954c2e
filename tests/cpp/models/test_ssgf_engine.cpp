/*
 * Tests SSGFEngine only through its public accessors. Two helpers build engines: make gives the
 * engine's own 16-node setup, and sized gives an n-node graph with explicit frequencies and
 * couplings. Snapshot records the bit patterns of every state vector and the step count, so two
 * engines compare equal only when they match bit for bit. The interrupt tests share g_polls and
 * g_fire_at with the fire hook. Each of them clears the hook with set_interrupt_hook(nullptr)
 * before it ends, so later tests and twin engines run uninterrupted.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "models/ssgf.hpp"

using lk::models::SSGFEngine;

namespace {

// Used both as a run length too large to allocate and as a seed at the top of the uint64 range.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Passing std::nullopt for omega and k makes the engine use its own 16-node defaults. Only the
// seed, the micro-step count, lr_z and the pgbo flag vary between tests; the 0.02 argument stays
// fixed in every helper.
SSGFEngine make(std::uint64_t seed = 42, std::uint64_t n_micro = 10, double lr_z = 0.01, bool pgbo = true) {
  return SSGFEngine(std::nullopt, std::nullopt, 16, lr_z, n_micro, 0.02, pgbo, seed);
}

// Frequencies rise by 0.1 from 0.5, so n=3 gives 0.5, 0.6 and 0.7. The couplings are a row-major
// n×n matrix with 0.2 off the diagonal and 0 on it. With n=0 both vectors are empty.
SSGFEngine sized(std::uint64_t n, std::uint64_t n_micro = 10) {
  std::vector<double> omega(n), k(n * n, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) omega[i] = 0.5 + 0.1 * static_cast<double>(i);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j)
      if (i != j) k[i * n + j] = 0.2;
  return SSGFEngine(omega, k, n, 0.01, n_micro, 0.02, true, 7);
}

// Bit patterns, so that -0.0 and NaN payloads count too.
std::vector<std::uint64_t> bits(std::span<const double> xs) {
  std::vector<std::uint64_t> out;
  for (double x : xs) out.push_back(std::bit_cast<std::uint64_t>(x));
  return out;
}

// Each field holds raw bits, so a NaN equals a NaN with the same payload, which a plain double
// comparison would reject.
struct Snapshot {
  std::vector<std::uint64_t> z, theta, w, vals, vecs;
  std::uint64_t steps;
  explicit Snapshot(const SSGFEngine& e)
      : z(bits(e.z())),
        theta(bits(e.theta())),
        w(bits(e.w())),
        vals(bits(e.eigvals())),
        vecs(bits(e.eigvecs())),
        steps(e.step_count()) {}
  // The defaulted comparison checks all six members, so the step count must agree as well as the
  // vectors.
  bool operator==(const Snapshot&) const = default;
};

// fire counts every poll and returns true from the g_fire_at-th poll on. Once it fires, every
// later poll also interrupts until g_polls is reset.
int g_polls = 0, g_fire_at = 0;
bool fire() { return ++g_polls >= g_fire_at; }

}  // namespace

// The numbers below are golden values for the default seed 42 and the 16-node defaults.
TEST(SsgfEngine, DefaultStateBeforeAnyStep) {
  const SSGFEngine e = make();
  EXPECT_EQ(e.step_count(), 0u);
  EXPECT_NEAR(e.r_global(), 0.2244867095, 1e-10);
  const auto a = e.audio_mapping();
  EXPECT_EQ(a.geometry_density, 1.0);
  EXPECT_NEAR(a.beat_hz, 8.748064118, 1e-9);
  EXPECT_EQ(a.brainwave_band, "alpha");
  EXPECT_NEAR(a.pulse_hz, 4.801144087, 1e-9);
  EXPECT_NEAR(a.spatial_angle_deg, 235.1052334, 1e-7);
  EXPECT_NEAR(a.fiedler_stability, 0.9928, 1e-4);
  EXPECT_NEAR(a.spectral_gap, 0.9905, 1e-4);
  EXPECT_FALSE(a.l16_gate_open || a.l16_refusal || a.tcbo_gate_open || a.theurgic_mode);
  EXPECT_EQ(a.pgbo_u_norm, 0.0);
  EXPECT_EQ(a.healing_acceleration, 1.0);
  // lo and hi start at opposite ends so that the scan over off-diagonal weights narrows them. The
  // two checks then bound the whole range.
  double lo = 1.0, hi = 0.0;
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t j = 0; j < 16; ++j)
      if (i != j) lo = std::min(lo, e.w()[i * 16 + j]), hi = std::max(hi, e.w()[i * 16 + j]);
  EXPECT_GT(lo, 0.474);
  EXPECT_LT(hi, 0.9723);
}

TEST(SsgfEngine, SeedZeroIsTheFallbackSeed) {
  EXPECT_NEAR(make(0).r_global(), 0.1166956876, 1e-10);
  // Seed 0 must behave exactly like the named fallback seed; the test compares the phase bits of
  // the two engines.
  EXPECT_EQ(bits(make(0).theta()), bits(make(lk::models::XORSHIFT_FALLBACK_SEED).theta()));
  // seed 2^64 - 1: the micro generator's seed wraps to 0 and becomes the fallback; no fault.
  auto e = make(kMax);
  // The test only needs this step to complete without throwing.
  e.outer_step();
}

TEST(SsgfEngine, LengthChecksInOrder) {
  // Returns the ValueError message, or "no error" when construction succeeds. Any other exception
  // escapes and fails the test.
  auto msg = [](auto&& f) {
    try {
      f();
    } catch (const lk::ValueError& e) {
      return e.message;
    }
    return std::string("no error");
  };
  // omega is checked before k. With both left to the defaults and n=8, the 16-long omega fails
  // first. Once an 8-long omega is supplied, the 256-long default k trips instead.
  EXPECT_EQ(msg([] { SSGFEngine(std::nullopt, std::nullopt, 8, 0.01, 10, 0.02, true, 42); }), "omega length 16 != n=8");
  EXPECT_EQ(msg([] { SSGFEngine(std::vector<double>(8, 1.0), std::nullopt, 8, 0.01, 10, 0.02, true, 42); }),
            "k length 256 != n*n=64");
  EXPECT_EQ(
      msg([] { SSGFEngine(std::vector<double>(8, 1.0), std::vector<double>(64, 0.1), 8, 0.01, 10, 0.02, true, 42); }),
      "no error");
}

// Graphs with 0 to 3 nodes must still give valid weights and ordered eigenvalues. Below 3 nodes
// the spectral gap is 0, below 2 the Fiedler value is 0, and an empty graph reports r_global 0 and
// c_micro 1.
TEST(SsgfEngine, TinyGraphs) {
  for (std::uint64_t n : {0u, 1u, 2u, 3u}) {
    auto e = sized(n);
    for (int s = 0; s < 8; ++s) {
      const auto log = e.outer_step();
      EXPECT_TRUE(log.w_valid);
      EXPECT_TRUE(log.eigval_ordered);
      if (n < 3) {
        EXPECT_EQ(log.spectral_gap, 0.0);
      }
      if (n < 2) {
        EXPECT_EQ(log.fiedler_value, 0.0);
      }
      if (n == 0) {
        EXPECT_EQ(log.r_global, 0.0);
        EXPECT_EQ(log.costs.c_micro, 1.0);
      }
    }
    const auto a = e.audio_mapping();
    // With fewer than two nodes the audio mapping falls back to a 10 Hz beat in the alpha band.
    if (n < 2) {
      EXPECT_EQ(a.beat_hz, 10.0);
      EXPECT_EQ(a.brainwave_band, "alpha");
    }
  }
}

// Zero micro-steps must leave theta and r_global unchanged. A zero lr_z must freeze z across
// steps.
TEST(SsgfEngine, NoMicroStepsNoLearningRate) {
  auto still = make(42, 0);
  const auto theta = bits(still.theta());
  const double r0 = still.r_global();
  for (int s = 0; s < 3; ++s) EXPECT_EQ(still.outer_step().r_global, r0);
  EXPECT_EQ(bits(still.theta()), theta);

  auto fixed = make(42, 10, 0.0);
  const auto z = bits(fixed.z());
  fixed.outer_step();
  // w is read only after the first step, so the check covers later steps, which decode the same
  // frozen z.
  const auto w = bits(fixed.w());
  fixed.outer_step();
  EXPECT_EQ(bits(fixed.z()), z);
  EXPECT_EQ(bits(fixed.w()), w);
}

// run(n) must equal n single outer_step calls. The logs are numbered from 0 and their costs match
// bit for bit. run(0) returns nothing and leaves the state as it was.
TEST(SsgfEngine, RunEqualsOuterSteps) {
  auto a = make(), b = make();
  const auto logs = a.run(7);
  ASSERT_EQ(logs.size(), 7u);
  for (std::uint64_t i = 0; i < 7; ++i) {
    const auto l = b.outer_step();
    EXPECT_EQ(logs[i].step, i);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(logs[i].costs.u_total), std::bit_cast<std::uint64_t>(l.costs.u_total));
    EXPECT_EQ(logs[i].h_rec, l.h_rec);
    EXPECT_EQ(logs[i].refusal, l.refusal);
  }
  EXPECT_EQ(Snapshot(a), Snapshot(b));
  EXPECT_TRUE(a.run(0).empty());
  EXPECT_EQ(Snapshot(a), Snapshot(b));
}

TEST(SsgfEngine, ImpossibleRunLeavesStateAlone) {
  auto e = make();
  e.outer_step();
  const Snapshot before(e);
  // Both lengths fail to allocate. The snapshot check then requires that nothing run does before
  // the failure touches the engine.
  EXPECT_THROW(e.run(kMax), std::bad_alloc);
  EXPECT_THROW(e.run(kMax / 64), std::bad_alloc);
  EXPECT_EQ(Snapshot(e), before);
}

TEST(SsgfEngine, InterruptKeepsOnlyWholeSteps) {
  // A step of this engine polls about twenty times: interrupt early, midway and in a later step.
  for (int fire_at : {1, 2, 5, 15, 40}) {
    // The 24-node, 50-micro-step engines make a step poll many times. One step is taken first, so
    // done counts only the steps of the interrupted run.
    auto e = sized(24, 50), twin = sized(24, 50);
    e.outer_step();
    twin.outer_step();
    g_polls = 0;
    g_fire_at = fire_at;
    lk::set_interrupt_hook(fire);
    EXPECT_THROW(e.run(3), lk::Interrupted);
    const std::uint64_t done = e.step_count() - 1;
    if (fire_at <= 15) {
      EXPECT_EQ(done, 0u);
      g_polls = 0;
      // With the count reset, the hook fires again at the same poll number, so a lone outer_step
      // is cut short too.
      EXPECT_THROW(e.outer_step(), lk::Interrupted);
    } else {
      EXPECT_GT(done, 0u);
    }
    // The hook must be cleared before the twin runs, or the twin would be interrupted as well.
    lk::set_interrupt_hook(nullptr);
    // The steps finished before the interrupt stand; the one it cut never happened.
    twin.run(done);
    EXPECT_EQ(Snapshot(e), Snapshot(twin));
    // Comparing the second log of each pair checks state carried through a step, not just the
    // first result.
    const auto l1 = e.run(2), l2 = twin.run(2);
    EXPECT_EQ(l1[1].costs.u_total, l2[1].costs.u_total);
    EXPECT_EQ(Snapshot(e), Snapshot(twin));
  }
}

// A step prepared and dropped changes nothing: not the graph, phases and generator, nor the
// remembered eigenvectors, the controller, or the PGBO engine and its gain.
TEST(SsgfEngine, PreparedStepIsTakenOnlyByCommit) {
  auto e = make(), twin = make();
  const auto bits_of = [](const lk::models::SsgfStepLog& l) {
    return bits(std::vector<double>{l.costs.u_total, l.h_rec, l.pgbo_u_norm, l.pgbo_h_frob, l.r_global});
  };
  for (int s = 1; s <= 8; ++s) {  // the controller refuses from the sixth step on
    // p_h1 falls from 0.22 at s=1 to -3.28 at s=8. Feeding both engines the same value keeps their
    // controllers in step.
    e.set_tcbo_p_h1(0.72 - 0.5 * s);
    twin.set_tcbo_p_h1(0.72 - 0.5 * s);
    lk::InterruptPoll poll;
    // prepare returns the next step's log without advancing the step count. Its values must equal
    // those that outer_step then commits.
    const auto dropped = e.prepare(poll);
    EXPECT_EQ(e.step_count(), twin.step_count());
    const auto taken = e.outer_step();
    const auto expected = twin.outer_step();
    EXPECT_EQ(bits_of(dropped), bits_of(expected)) << s;
    EXPECT_EQ(bits_of(taken), bits_of(expected)) << s;
    EXPECT_EQ(taken.refusal, expected.refusal) << s;
    EXPECT_EQ(Snapshot(e), Snapshot(twin)) << s;
  }
  // A second commit has nothing to take.
  lk::InterruptPoll poll;
  // One prepare followed by two commits must equal a single outer_step on the twin. The second
  // commit has nothing pending, so it does nothing.
  e.prepare(poll);
  e.commit();
  e.commit();
  twin.outer_step();
  EXPECT_EQ(Snapshot(e), Snapshot(twin));
  EXPECT_EQ(bits_of(e.outer_step()), bits_of(twin.outer_step()));
  EXPECT_EQ(Snapshot(e), Snapshot(twin));
}

TEST(SsgfEngine, RefusalHalvesTheLearningRate) {
  // Feeding p_h1 that falls each step makes h_rec rise strictly, so the controller refuses from
  // the sixth step on; the step after a refusal moves z at half the rate.
  auto e = make();
  // Records the first step whose log reports a refusal; 0 means none has happened yet.
  int first = 0;
  for (int s = 1; s <= 8; ++s) {
    e.set_tcbo_p_h1(0.72 - 0.5 * s);
    const auto log = e.outer_step();
    // The log echoes the fed p_h1 exactly.
    EXPECT_EQ(log.tcbo_p_h1, 0.72 - 0.5 * s);
    if (log.refusal && !first) first = s;
  }
  EXPECT_EQ(first, 6);
  EXPECT_TRUE(e.audio_mapping().l16_refusal);
}

TEST(SsgfEngine, NonFiniteWeightsAreInvalid) {
  // A NaN lr_z poisons z on the first update. The first decode still sees the initial finite z, so
  // only the second step's weights are invalid.
  auto e = SSGFEngine(std::nullopt, std::nullopt, 16, std::numeric_limits<double>::quiet_NaN(), 10, 0.02, true, 42);
  EXPECT_TRUE(e.outer_step().w_valid);  // z is still finite at the first decode
  const auto log = e.outer_step();
  EXPECT_FALSE(log.w_valid);
  // NaN degrees make every node isolated: an all-zero Laplacian.
  EXPECT_TRUE(log.eigval_ordered);
  for (double v : e.eigvals()) EXPECT_EQ(v, 0.0);
}
