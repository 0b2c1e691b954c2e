/*
 * Tests for SECFunctional, which scores a phase vector as a potential V built from coupling,
 * frequency and entropy terms. It also reports V normalised by v_norm, r_global, a coherence score
 * and dv_dt. v_norm comes from the 256-entry (16×16) coupling matrix, which update_coupling can
 * replace after checking its length. dv_dt is measured against the V of the last successful
 * evaluate, so an evaluate rejected for bad input or cut short by an interrupt leaves that stored
 * V unchanged.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "models/numerics.hpp"
#include "models/sec.hpp"

namespace m = lk::models;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// With no previous phases there is no velocity, which keeps the frequency term at zero.
const std::optional<std::span<const double>> kNoPrev;

// n phases spaced evenly over [0, 2π), so their mean phasor is zero.
std::vector<double> even(std::size_t n) {
  std::vector<double> t(n);
  for (std::size_t k = 0; k < n; ++k) t[k] = m::kTwoPi * static_cast<double>(k) / static_cast<double>(n);
  return t;
}

std::string value_error(m::SECFunctional& f, std::span<const double> theta,
                        std::optional<std::span<const double>> prev) {
  try {
    f.evaluate(theta, prev, 0.01);
  } catch (const lk::ValueError& e) {
    return e.message;
  }
  return "<none>";
}

}  // namespace

TEST(SEC, NormaliserAndCriticalCoupling) {
  m::SECFunctional f(0.1, 0.01);
  EXPECT_EQ(f.v_norm(), 60.72586739881159);
  EXPECT_EQ(f.critical_coupling(), 96.98004588726975);
  f.update_coupling(std::vector<double>(256, 0.0));
  // A coupling matrix of all zeros floors v_norm at 1e-12. The critical coupling does not change.
  EXPECT_EQ(f.v_norm(), 1e-12);
  EXPECT_EQ(f.critical_coupling(), 96.98004588726975);
  std::vector<double> nan_knm(256, 1.0);
  nan_knm[3] = kNaN;
  f.update_coupling(nan_knm);
  EXPECT_EQ(f.v_norm(), 1e-12);
}

// With aligned phases, coupling and frequency cost nothing. Only a small entropy remains, and the
// first call's rate is 0.
TEST(SEC, AlignedPhases) {
  m::SECFunctional f(0.1, 0.01);
  const auto r = f.evaluate(std::vector<double>(16, 0.0), kNoPrev, 0.01);
  EXPECT_EQ(r.v_coupling, 0.0);
  EXPECT_EQ(r.v_frequency, 0.0);
  EXPECT_NEAR(r.v_entropy, 0.0057, 1e-4);
  EXPECT_EQ(r.r_global, 1.0);
  EXPECT_LT(r.coherence_score, 1.0);
  EXPECT_GT(r.coherence_score, 0.99);
  EXPECT_EQ(r.dv_dt, 0.0);
}

TEST(SEC, EvenlySpreadPhases) {
  m::SECFunctional f(0.1, 0.01);
  const auto r = f.evaluate(even(16), kNoPrev, 0.01);
  EXPECT_NEAR(r.v_entropy, 0.0, 1e-15);
  EXPECT_NEAR(r.v_coupling, 19.31, 0.01);
  // 19.31 / 60.73 ≈ 0.318.
  EXPECT_NEAR(r.v_normalised, 0.318, 0.001);
}

TEST(SEC, FrequencyTermAgainstNaturalFrequencies) {
  m::SECFunctional f(0.1, 0.01);
  const auto theta = even(16);
  // Passing theta as its own previous vector makes each velocity zero, so the frequency term is
  // 0.1 times the sum of LAYER_OMEGA².
  const auto r = f.evaluate(theta, std::span<const double>(theta), 0.01);
  double sq = 0.0;
  for (double w : m::LAYER_OMEGA) sq += (0.0 - w) * (0.0 - w);
  EXPECT_EQ(r.v_frequency, 0.1 * sq);
  EXPECT_NEAR(r.v_frequency, 6663, 1);
  // The large V is clamped to a normalised 1, which gives a score of 0.
  EXPECT_EQ(r.v_normalised, 1.0);
  EXPECT_EQ(r.coherence_score, 0.0);
  // A shorter previous vector uses only the common leading entries.
  const std::vector<double> prev{0.0, 0.0};
  const auto s = f.evaluate(std::vector<double>(16, 0.0), std::span<const double>(prev), 0.01);
  EXPECT_EQ(s.v_frequency, 0.1 * (m::LAYER_OMEGA[0] * m::LAYER_OMEGA[0] + m::LAYER_OMEGA[1] * m::LAYER_OMEGA[1]));
}

TEST(SEC, RateFromTheLastSuccessfulCall) {
  m::SECFunctional f(0.1, 0.01);
  const auto a = f.evaluate(even(16), kNoPrev, 0.01);
  std::vector<double> bad(16, 0.0);
  bad[2] = kNaN;
  // theta is checked before theta_prev, so a bad theta is reported even when prev is also bad.
  EXPECT_EQ(value_error(f, bad, kNoPrev), "theta contains NaN or Inf");
  std::vector<double> prev(4, 0.0);
  prev[0] = -kInf;
  EXPECT_EQ(value_error(f, bad, std::span<const double>(prev)), "theta contains NaN or Inf");
  EXPECT_EQ(value_error(f, even(16), std::span<const double>(prev)), "theta_prev contains NaN or Inf");
  const auto b = f.evaluate(std::vector<double>(16, 0.0), kNoPrev, 0.5);
  // b's rate is taken against a, the last call that succeeded.
  EXPECT_EQ(b.dv_dt, (b.v - a.v) / 0.5);
  const auto c = f.evaluate(std::vector<double>(16, 0.0), kNoPrev, kNaN);  // dt floored to 1e-12
  EXPECT_EQ(c.dv_dt, (c.v - b.v) / 1e-12);
}

// Phases past the sixteenth leave the coupling term unchanged but do change entropy and r_global.
TEST(SEC, ExtraPhasesEnterOnlyEntropyAndOrder) {
  m::SECFunctional f(0.1, 0.01), g(0.1, 0.01);
  auto twenty = even(16);
  for (int i = 0; i < 4; ++i) twenty.push_back(1.0);
  const auto r = f.evaluate(twenty, kNoPrev, 0.01);
  const auto s = g.evaluate(even(16), kNoPrev, 0.01);
  EXPECT_EQ(r.v_coupling, s.v_coupling);
  EXPECT_NE(r.v_entropy, s.v_entropy);
  EXPECT_EQ(r.r_global, m::order_parameter(twenty));
}

// No phases give V 0, r_global 0 and a full score of 1.
TEST(SEC, EmptyPhases) {
  m::SECFunctional f(0.1, 0.01);
  const auto r = f.evaluate({}, kNoPrev, 0.01);
  EXPECT_EQ(r.v, 0.0);
  EXPECT_EQ(r.v_entropy, 0.0);
  EXPECT_EQ(r.coherence_score, 1.0);
  EXPECT_EQ(r.r_global, 0.0);
}

TEST(SEC, CouplingLengthIsChecked) {
  m::SECFunctional f(0.1, 0.01);
  try {
    f.update_coupling(std::vector<double>(255, 1.0));
    FAIL();
  } catch (const lk::ValueError& e) {
    EXPECT_EQ(e.message, "expected 256 elements, got 255");
  }
  // The rejected matrix left v_norm as it was.
  EXPECT_EQ(f.v_norm(), 60.72586739881159);
}

TEST(SEC, InfiniteNormaliserGivesNaNScore) {
  // A non-finite V becomes v_norm; inf / inf passes the comparison clamps as NaN.
  m::SECFunctional f(0.1, 0.01);
  f.update_coupling(std::vector<double>(256, kInf));
  const auto r = f.evaluate(even(16), kNoPrev, 0.01);
  EXPECT_EQ(r.v, kInf);
  EXPECT_TRUE(std::isnan(r.v_normalised));
  EXPECT_TRUE(std::isnan(r.coherence_score));
}

namespace {
bool always() { return true; }
}  // namespace

// An interrupt while evaluating 5000 phases must not replace the V stored from the first call. So
// the next rate agrees with the twin's rate, which never saw the interrupt.
TEST(SEC, InterruptInTheEntropyTermKeepsThePreviousV) {
  m::SECFunctional f(0.1, 0.01), twin(0.1, 0.01);
  const auto first = f.evaluate(even(16), kNoPrev, 0.01);
  twin.evaluate(even(16), kNoPrev, 0.01);
  lk::set_interrupt_hook(always);
  EXPECT_THROW(f.evaluate(even(5000), kNoPrev, 0.01), lk::Interrupted);
  lk::set_interrupt_hook(nullptr);
  const auto a = f.evaluate(std::vector<double>(16, 0.0), kNoPrev, 0.01);
  const auto b = twin.evaluate(std::vector<double>(16, 0.0), kNoPrev, 0.01);
  EXPECT_EQ(a.dv_dt, b.dv_dt);
  EXPECT_NE(first.v, a.v);
}
