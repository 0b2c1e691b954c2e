/*
 * Tests TCBOObserver and TCBOController. The observer keeps a ring of pushed channel vectors and
 * computes p_h1 from the newest window_size + 2 of them. The controller turns a p_h1 shortfall
 * into an adjusted kappa, a clamped integral and a gate. Interrupt tests install a hook through
 * lk::set_interrupt_hook and clear it before asserting on the kept state. Observer results are
 * compared against fresh twins fed the same vectors, so history handling is checked by outcome,
 * not by inspecting the ring.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "models/tcbo.hpp"

namespace m = lk::models;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Gives a deterministic vector whose phase moves by 0.3 per step and 0.7 per channel, with
// amplitude growing as 1 + 0.1t. Successive pushes therefore differ and spread out.
std::vector<double> wave(std::size_t n, int t) {
  std::vector<double> v(n);
  for (std::size_t c = 0; c < n; ++c) v[c] = std::sin(0.3 * t + 0.7 * static_cast<double>(c)) * (1.0 + 0.1 * t);
  return v;
}

}  // namespace

TEST(TCBOObserver, NeedsAFullWindow) {
  // The window is 50. The 51 pushes below still compute 0.0, and the 52nd gives the first real
  // value.
  m::TCBOObserver o(16, 0.72, 8.0, 50);
  EXPECT_EQ(o.compute(), 0.0);
  EXPECT_FALSE(o.is_conscious());
  for (int i = 0; i < 51; ++i) o.push(std::vector<double>(16, 0.3));
  EXPECT_EQ(o.compute(), 0.0);
  o.push(std::vector<double>(16, 0.3));
  EXPECT_EQ(o.compute(), 0.5);  // all points coincide
  EXPECT_FALSE(o.is_conscious());
  // reset clears both the ring and the stored p_h1, so a full window must be pushed again.
  o.reset();
  EXPECT_EQ(o.p_h1(), 0.0);
  EXPECT_EQ(o.history_size(), 0u);
  for (int i = 0; i < 51; ++i) o.push(std::vector<double>(16, 0.3));
  EXPECT_EQ(o.compute(), 0.0);
}

TEST(TCBOObserver, SpreadAboveTheThreshold) {
  m::TCBOObserver o(16, 0.72, 8.0, 50);
  for (int t = 0; t < 52; ++t) o.push(wave(16, t));
  EXPECT_GT(o.compute(), 0.72);
  EXPECT_TRUE(o.is_conscious());
}

TEST(TCBOObserver, NaNPhaseGivesAHalf) {
  // Window 3 needs 5 vectors. The sixth, holding a NaN, leads to 0.5, the same value as coincident
  // points.
  m::TCBOObserver o(4, 0.72, 8.0, 3);
  for (int t = 0; t < 5; ++t) o.push(wave(4, t));
  o.push(std::vector<double>{kNaN, 0.0, 0.0, 0.0});
  EXPECT_EQ(o.compute(), 0.5);
}

TEST(TCBOObserver, NoChannelsOrNoWindowNeverChange) {
  // Zero channels always compute 0.0. A zero window also computes 0.0, while the ring still caps
  // at 0 + 12 vectors.
  m::TCBOObserver none(0, 0.72, 8.0, 5), empty(16, 0.72, 8.0, 0);
  for (int t = 0; t < 40; ++t) {
    none.push(wave(16, t));
    empty.push(wave(16, t));
  }
  EXPECT_EQ(none.compute(), 0.0);
  EXPECT_EQ(empty.compute(), 0.0);
  EXPECT_EQ(empty.history_size(), 12u);
}

// The ring keeps the last window_size + 12 vectors in order: a long history computes like a
// fresh observer given only the window.
TEST(TCBOObserver, RingKeepsTheNewestInOrder) {
  // Window 4 gives a ring of 16. fresh gets only the last 6 pushes (window + 2), and the results
  // must agree bit for bit. The pushed vectors are 3 or 7 long against 5 channels.
  m::TCBOObserver longer(5, 0.72, 3.0, 4), fresh(5, 0.72, 3.0, 4);
  for (int t = 0; t < 137; ++t) longer.push(wave(t % 3 == 0 ? 3 : 7, t));
  for (int t = 137 - 6; t < 137; ++t) fresh.push(wave(t % 3 == 0 ? 3 : 7, t));
  EXPECT_EQ(longer.history_size(), 16u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(longer.compute()), std::bit_cast<std::uint64_t>(fresh.compute()));
}

TEST(TCBOObserver, SizesAreChecked) {
  // window + 12 must not overflow. kMax - 11 + 12 wraps past the top and fails, while kMax - 12 +
  // 12 equals kMax exactly and fails only on allocation.
  EXPECT_THROW(m::TCBOObserver(16, 0.72, 8.0, kMax), lk::OverflowError);
  EXPECT_THROW(m::TCBOObserver(16, 0.72, 8.0, kMax - 11), lk::OverflowError);
  EXPECT_THROW(m::TCBOObserver(16, 0.72, 8.0, kMax - 12), std::bad_alloc);
  // Channel counts of 2^63 and above overflow a size computation; 2^62 reaches the allocation and
  // fails there.
  EXPECT_THROW(m::TCBOObserver(std::uint64_t{1} << 63, 0.72, 8.0, 50), lk::OverflowError);
  EXPECT_THROW(m::TCBOObserver(std::uint64_t{1} << 62, 0.72, 8.0, 50), std::bad_alloc);
}

namespace {
// A hook that interrupts at the very first poll.
bool always() { return true; }
}  // namespace

TEST(TCBOObserver, InterruptKeepsTheStoredValue) {
  // The 2000 channels make compute poll. Coincident points store 0.5, and the interrupted compute
  // must not overwrite it.
  m::TCBOObserver o(2000, 0.72, 8.0, 50);
  for (int t = 0; t < 52; ++t) o.push(std::vector<double>(2000, 0.1));
  EXPECT_EQ(o.compute(), 0.5);
  o.push(wave(2000, 3));
  lk::set_interrupt_hook(always);
  EXPECT_THROW(o.compute(), lk::Interrupted);
  lk::set_interrupt_hook(nullptr);
  EXPECT_EQ(o.p_h1(), 0.5);
}

// An interrupted push_and_compute takes its push back, whether the ring was growing or full.
TEST(TCBOObserver, InterruptedPushAndComputeTakesThePushBack) {
  // With window 50 the ring holds 62 vectors. 60 earlier pushes leave it growing and 300 leave it
  // full, so both paths of taking a push back are exercised.
  for (int before : {60, 300}) {
    m::TCBOObserver o(2000, 0.72, 8.0, 50), twin(2000, 0.72, 8.0, 50);
    for (int t = 0; t < before; ++t) {
      o.push(wave(2000, t));
      twin.push(wave(2000, t));
    }
    lk::set_interrupt_hook(always);
    EXPECT_THROW(o.push_and_compute(std::vector<double>(2000, 9.0)), lk::Interrupted);
    lk::set_interrupt_hook(nullptr);
    EXPECT_EQ(o.history_size(), twin.history_size());
    // Pushing the same vector into both and computing equal results shows that the 9.0 vector left
    // no trace in the ring.
    o.push(wave(2000, 1000));
    twin.push(wave(2000, 1000));
    EXPECT_EQ(o.compute(), twin.compute()) << before;
  }
}

TEST(TCBOController, Steps) {
  // With these arguments, a step returns kappa + (0.2 × integral + 0.8 × e), where e = 0.72 -
  // p_h1. For p_h1 0.5 and dt 0.1, e is 0.22 and the integral is 0.022. That gives 1 + 0.0044 +
  // 0.176 = 1.1804.
  m::TCBOController c(0.72, 0.8, 0.2, 5.0);
  // A p_h1 at the target gives e = 0, so kappa comes back unchanged.
  EXPECT_EQ(c.step(0.72, 1.0, 0.1), 1.0);
  const double k = c.step(0.5, 1.0, 0.1);
  const double e = 0.72 - 0.5;
  const double integral = 0.1 * e + 0.0;
  EXPECT_EQ(c.integral(), integral);
  EXPECT_EQ(k, 1.0 + (0.2 * integral + 0.8 * e));
  EXPECT_NEAR(k, 1.1804, 1e-12);
  // With e 0.72 and dt 1 every step, the output stays within [0, 5.0] and the integral stops at
  // 5.0.
  for (int i = 0; i < 1000; ++i) {
    const double kappa = c.step(0.0, 4.9, 1.0);
    EXPECT_LE(kappa, 5.0);
    EXPECT_GE(kappa, 0.0);
  }
  EXPECT_EQ(c.integral(), 5.0);
  // A negative result clamps to 0, but a NaN kappa passes through. After 1003 steps the history
  // holds only 100.
  EXPECT_EQ(c.step(0.9, -3.0, 0.1), 0.0);
  EXPECT_TRUE(std::isnan(c.step(0.5, kNaN, 0.1)));
  EXPECT_EQ(c.history_size(), 100u);
}

TEST(TCBOController, NaNShortfallDrivesNothing) {
  m::TCBOController c(0.72, 0.8, 0.2, 5.0);
  // A NaN p_h1 adds nothing to the integral and returns kappa as given.
  EXPECT_EQ(c.step(kNaN, 1.0, 0.1), 1.0);
  EXPECT_EQ(c.integral(), 0.0);
}

TEST(TCBOController, Gate) {
  m::TCBOController c(0.72, 0.8, 0.2, 5.0);
  // Without an argument the gate uses the last recorded p_h1, which is absent before any step. An
  // explicit value must exceed 0.72 strictly.
  EXPECT_FALSE(c.is_gate_open(std::nullopt));
  EXPECT_TRUE(c.is_gate_open(0.73));
  EXPECT_FALSE(c.is_gate_open(0.72));
  c.step(0.8, 1.0, 0.1);
  EXPECT_TRUE(c.is_gate_open(std::nullopt));
  // After 250 steps only the last p_h1, 0.1, decides the gate.
  for (int i = 0; i < 250; ++i) c.step(i == 249 ? 0.1 : 0.9, 1.0, 0.1);
  EXPECT_FALSE(c.is_gate_open(std::nullopt));
  c.reset();
  EXPECT_FALSE(c.is_gate_open(std::nullopt));
  EXPECT_EQ(c.history_size(), 0u);
}

TEST(TCBOController, ParametersWithNoRangeOrStepAreRefused) {
  // The last argument must be a number at least 0; 0 and infinity are accepted.
  EXPECT_THROW(m::TCBOController(0.72, 0.8, 0.2, -0.1), lk::ValueError);
  EXPECT_THROW(m::TCBOController(0.72, 0.8, 0.2, kNaN), lk::ValueError);
  EXPECT_NO_THROW(m::TCBOController(0.72, 0.8, 0.2, 0.0));
  EXPECT_NO_THROW(m::TCBOController(0.72, 0.8, 0.2, kInf));
  m::TCBOController c(0.72, 0.8, 0.2, 5.0);
  c.step(0.5, 1.0, 0.1);
  const double integral = c.integral();
  // A non-finite dt is refused before anything is recorded, so the integral and the one-entry
  // history stay as they were.
  for (double dt : {kNaN, kInf, -kInf}) EXPECT_THROW(c.step(0.1, 1.0, dt), lk::ValueError);
  EXPECT_EQ(c.integral(), integral);
  EXPECT_EQ(c.history_size(), 1u);
  EXPECT_TRUE(c.is_gate_open(std::nullopt) == false);
}
