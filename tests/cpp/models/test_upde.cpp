/*
 * Tests UPDEStepper over the 16 layers in m::LAYER_OMEGA, together with the XorShift64 generator,
 * m::wrap_phase and m::order_parameter. The helpers turn outcomes into plain values: bits compares
 * doubles exactly, and value_error captures a ValueError message. state_after replays a generator
 * for a given number of draws, so tests can count the draws a run consumed. spread gives a fixed
 * set of distinct starting phases. Interrupt tests use a poll counter and clear the hook after
 * use.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "models/numerics.hpp"
#include "models/upde.hpp"

namespace m = lk::models;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

std::string value_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const lk::ValueError& e) {
    return e.message;
  }
  return "<none>";
}

// The generator state after the given number of next_u64 draws from seed. Comparing it with the
// stepper's state shows how many draws a run kept.
std::uint64_t state_after(std::uint64_t seed, std::uint64_t steps) {
  m::XorShift64 g(seed);
  for (std::uint64_t i = 0; i < steps; ++i) g.next_u64();
  return g.state();
}

// Phases 0, 0.37, ... 5.55, all distinct, so the couplings pull.
std::vector<double> spread() {
  std::vector<double> t(16);
  for (int i = 0; i < 16; ++i) t[i] = 0.37 * i;
  return t;
}

}  // namespace

// The stepper evaluates one sine per pair and negates it for the mirrored pair (unless the
// difference overflowed); the SEC functional reuses one cosine per pair.
TEST(UPDE, LibmSineIsOddAndCosineEven) {
  std::mt19937_64 g(5);
  for (int i = 0; i < 200000; ++i) {
    // i % 40 - 20 scales the samples from 2^-20 up to 2^19, covering small and large arguments.
    const double x = std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(g), i % 40 - 20);
    // Both signs through volatiles: clang folds sin(-x) into -sin(x), which would test nothing.
    volatile double vx = x, nx = -x;
    ASSERT_EQ(bits(std::sin(nx)), bits(-std::sin(vx))) << x;
    ASSERT_EQ(bits(std::cos(nx)), bits(std::cos(vx))) << x;
  }
  // An overflowing difference: one NaN both ways round, so the sine must not be negated.
  volatile double inf = kInf, ninf = -kInf;
  // sin and cos of ±∞ give NaNs whose bits agree either way round.
  EXPECT_EQ(bits(std::sin(ninf)), bits(std::sin(inf)));
  EXPECT_EQ(bits(std::cos(ninf)), bits(std::cos(inf)));
}

TEST(UPDE, ZeroStepsReturnsThePhasesAsGiven) {
  m::UPDEStepper s(0.01, 0.1, 0.05, 1);
  // Zero steps return the input untouched, even a NaN, with a NaN r_global and the generator
  // unread.
  const auto r = s.run({1.0, kNaN, 9.0}, 0);
  ASSERT_EQ(r.theta.size(), 3u);
  EXPECT_EQ(r.theta[0], 1.0);
  EXPECT_TRUE(std::isnan(r.theta[1]));
  EXPECT_EQ(r.dtheta_dt, std::vector<double>(3, 0.0));
  EXPECT_EQ(r.t, 0.0);
  EXPECT_EQ(r.step_count, 0u);
  EXPECT_TRUE(std::isnan(r.r_global));
  EXPECT_EQ(s.rng().state(), 1u);
}

TEST(UPDE, StepErrors) {
  m::UPDEStepper s(0.01, 0.1, 0.05, 1);
  // Only the 16-layer length is accepted, whatever the step count.
  EXPECT_EQ(value_error([&] { s.run(std::vector<double>(15, 0.0), 1); }), "theta length mismatch");
  EXPECT_EQ(value_error([&] { s.run(std::vector<double>(17, 0.0), 3); }), "theta length mismatch");
  auto bad = spread();
  bad[7] = kInf;
  EXPECT_EQ(value_error([&] { s.run(bad, 1); }), "input theta contains NaN or Inf");
  EXPECT_EQ(s.rng().state(), 1u);  // no step completed
}

TEST(UPDE, OverflowingStepFailsOnTheNextStepKeepingItsDraws) {
  // A dt of 1e308 overflows the fast layers in one step. That step still consumes its 32 draws,
  // two for each of the 16 layers.
  m::UPDEStepper s(1e308, 0.1, 0.0, 3);
  const auto one = s.run(spread(), 1);
  std::size_t nans = 0;
  for (double x : one.theta) nans += std::isnan(x) ? 1 : 0;
  EXPECT_GT(nans, 0u);  // the fast layers overflow
  EXPECT_EQ(s.rng().state(), state_after(3, 32));
  // The second run's first step begins from the finite spread() phases and completes. Its NaN
  // output is then rejected as the input of the next step, so the total is 64 draws.
  EXPECT_EQ(value_error([&] { s.run(spread(), 2); }), "input theta contains NaN or Inf");
  EXPECT_EQ(s.rng().state(), state_after(3, 64));  // the completed first step kept its draws
}

TEST(UPDE, ConstructorRejectsParametersWithNoFiniteStep) {
  EXPECT_EQ(value_error([] { m::UPDEStepper(kNaN, 0.1, 0.05, 1); }), "dt must be finite and >= 0");
  EXPECT_EQ(value_error([] { m::UPDEStepper(-0.01, 0.1, 0.05, 1); }), "dt must be finite and >= 0");
  EXPECT_EQ(value_error([] { m::UPDEStepper(kInf, 0.1, 0.05, 1); }), "dt must be finite and >= 0");
  EXPECT_EQ(value_error([] { m::UPDEStepper(0.01, -kInf, 0.05, 1); }), "field_pressure must be finite");
  EXPECT_EQ(value_error([] { m::UPDEStepper(0.01, 0.1, kNaN, 1); }), "noise_amplitude must be finite");
  // Zero, including -0.0, is a valid dt, and negative field_pressure and noise amplitude are
  // accepted.
  EXPECT_NO_THROW(m::UPDEStepper(0.0, -3.0, -1.0, 1));
  EXPECT_NO_THROW(m::UPDEStepper(-0.0, 0.0, 0.0, 1));
}

TEST(UPDE, NoCouplingPullBetweenEqualPhases) {
  // With no field pressure, no noise and equal phases, each layer advances by its own frequency
  // alone.
  m::UPDEStepper s(0.01, 0.0, 0.0, 9);
  const auto r = s.run(std::vector<double>(16, 0.4), 1);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(bits(r.theta[i]), bits(m::wrap_phase(m::LAYER_OMEGA[i] * 0.01 + 0.4))) << i;
    EXPECT_EQ(r.dtheta_dt[i], m::LAYER_OMEGA[i]);
  }
  EXPECT_EQ(r.t, 0.01);
  EXPECT_EQ(r.step_count, 1u);
}

TEST(UPDE, TimeAccumulatesAndTwoDrawsPerLayer) {
  m::UPDEStepper s(0.1, 0.1, 0.05, 11);
  const auto r = s.run(spread(), 8);
  // Time is built by adding 0.1 eight times, which differs from 8 × 0.1. The stepper must
  // accumulate the same way.
  double t = 0.0;
  for (int i = 0; i < 8; ++i) t += 0.1;
  EXPECT_EQ(bits(r.t), bits(t));
  EXPECT_NE(r.t, 8 * 0.1);  // repeated addition, not a product
  EXPECT_EQ(r.step_count, 8u);
  // 8 steps × 32 draws = 256 draws in all.
  EXPECT_EQ(s.rng().state(), state_after(11, 8 * 32));
  for (double x : r.theta) {
    EXPECT_GE(x, 0.0);
    EXPECT_LE(x, m::kTwoPi);
  }
  // The generator carries over, so the same call differs.
  const auto again = s.run(spread(), 8);
  EXPECT_NE(again.theta, r.theta);
  EXPECT_EQ(bits(again.t), bits(t));
}

TEST(UPDE, RandomStateDrawsSixteenUniformPhases) {
  const auto r = m::UPDEStepper::random_state(1);
  m::XorShift64 g(1);
  ASSERT_EQ(r.theta.size(), 16u);
  // Each phase is one next_f64 draw scaled by 2π, in layer order.
  for (double x : r.theta) EXPECT_EQ(bits(x), bits(g.next_f64() * m::kTwoPi));
  EXPECT_EQ(r.dtheta_dt, std::vector<double>(16, 0.0));
  EXPECT_EQ(r.r_global, m::order_parameter(r.theta));
  // An empty set of phases gives an order parameter of 0.
  EXPECT_EQ(m::UPDEState::from_phases({}).r_global, 0.0);
}

namespace {
int polls = 0;
// Interrupts at the third poll and every later one.
bool fire_on_third() { return ++polls >= 3; }
}  // namespace

TEST(UPDE, InterruptLeavesTheGeneratorWhereItWas) {
  m::UPDEStepper s(0.01, 0.1, 0.05, 21);
  polls = 0;
  lk::set_interrupt_hook(fire_on_third);
  EXPECT_THROW(s.run(spread(), 1'000'000), lk::Interrupted);
  lk::set_interrupt_hook(nullptr);
  EXPECT_EQ(polls, 3);  // polled every 1024 steps: 3071 steps ran
  // An interrupted run discards all of its draws, not only those of the step it cut.
  EXPECT_EQ(s.rng().state(), 21u);
}
