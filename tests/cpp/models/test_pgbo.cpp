/*
 * Tests for PGBOEngine, which keeps the previous phase vector. From each new vector it derives a
 * velocity u_mu (the wrapped phase difference over dt, combined with a boundary potential a_mu and
 * passed through a soft cap), then a matrix h_munu with its trace and norms. The first compute
 * after construction or reset has no earlier phases and yields zeros. prepare computes a PGBOStep
 * without touching the visible state, and commit adopts that step; reset clears the phases, the
 * potential and any waiting step but keeps the config. A compute cut short by an interrupt keeps
 * the last result and the stored phases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "models/numerics.hpp"
#include "models/pgbo.hpp"

namespace m = lk::models;

namespace {

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

m::PGBOConfig defaults() { return m::PGBOConfig{}; }

// Returns true for an empty span.
bool all_zero(std::span<const double> xs) {
  for (double x : xs) {
    if (x != 0.0) return false;
  }
  return true;
}

}  // namespace

// There are no earlier phases to differentiate against, so every output is zero.
TEST(PGBO, FirstComputeIsZero) {
  m::PGBOEngine e(16, defaults());
  e.compute(std::vector<double>(16, 0.7), 0.01);
  EXPECT_TRUE(all_zero(e.u_mu()));
  EXPECT_TRUE(all_zero(e.h_munu()));
  EXPECT_EQ(e.u_norm(), 0.0);
  EXPECT_EQ(e.h_trace(), 0.0);
  EXPECT_EQ(e.h_frob(), 0.0);
}

// The raw velocity is 0.1 / 0.01 = 10 per entry, a norm of sqrt(16)·10 = 40. The soft cap brings
// this down to 8, or 2 per entry.
TEST(PGBO, UniformStepIsCapped) {
  m::PGBOEngine e(16, defaults());
  e.compute(std::vector<double>(16, 0.0), 0.01);
  e.compute(std::vector<double>(16, 0.1), 0.01);
  for (double u : e.u_mu()) EXPECT_NEAR(u, 2.0, 1e-9);
  EXPECT_NEAR(e.u_norm(), 8.0, 1e-9);
  // Each entry is 1.2, so the trace is 16 · 1.2 = 19.2 and the Frobenius norm is sqrt(256 · 1.44)
  // = 19.2.
  for (double h : e.h_munu()) EXPECT_NEAR(h, 1.2, 1e-9);
  EXPECT_NEAR(e.h_trace(), 19.2, 1e-9);
  EXPECT_NEAR(e.h_frob(), 19.2, 1e-9);
  EXPECT_LT(e.u_norm(), e.config().u_cap);
}

// 6.2 → 0.1 is taken the short way across 2π, about +0.183 instead of -6.1.
TEST(PGBO, ShortWayAcrossTheWrap) {
  m::PGBOConfig c = defaults();
  c.u_cap = 1e300;  // keep the raw velocity
  m::PGBOEngine e(1, c);
  e.compute(std::vector<double>{6.2}, 1.0);
  e.compute(std::vector<double>{0.1}, 1.0);
  EXPECT_NEAR(e.u_mu()[0], 0.1 - 6.2 + m::kTwoPi, 1e-12);
}

// A zero, negative or NaN dt becomes a tiny positive step. The huge raw norm then saturates just
// under 10.
TEST(PGBO, ZeroOrNanDtActsAsTiny) {
  for (double dt : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    m::PGBOEngine e(16, defaults());
    e.compute(std::vector<double>(16, 0.0), dt);
    e.compute(std::vector<double>(16, 0.1), dt);
    EXPECT_GT(e.u_norm(), 9.99) << dt;
    EXPECT_LT(e.u_norm(), 10.0) << dt;
  }
}

// In traceless mode the reported trace is exactly +0.0, and the diagonal sums to zero up to
// rounding.
TEST(PGBO, TracelessDiagonal) {
  m::PGBOConfig c = defaults();
  c.traceless = true;
  m::PGBOEngine e(16, c);
  std::vector<double> a(16), b(16);
  for (int i = 0; i < 16; ++i) {
    a[i] = 0.1 * i;
    b[i] = 0.1 * i + 0.01 * i * i;
  }
  e.compute(a, 0.01);
  e.compute(b, 0.01);
  EXPECT_EQ(bits(e.h_trace()), bits(0.0));
  double diag = 0.0;
  for (int i = 0; i < 16; ++i) diag += e.h_munu()[i * 16 + i];
  EXPECT_NEAR(diag, 0.0, 1e-12);
}

TEST(PGBO, BoundaryPotentialLeadingEntries) {
  m::PGBOEngine e(4, defaults());
  // Only the first size() entries are copied from a longer input.
  e.set_boundary_potential(std::vector<double>(20, 1.0));
  EXPECT_EQ(std::vector<double>(e.a_mu().begin(), e.a_mu().end()), std::vector<double>(4, 1.0));
  // A shorter input overwrites only its leading entries and keeps the rest.
  e.set_boundary_potential(std::vector<double>{2.0});
  EXPECT_EQ(std::vector<double>(e.a_mu().begin(), e.a_mu().end()), (std::vector<double>{2.0, 1.0, 1.0, 1.0}));
  // First computation: u = -alpha * a, then capped.
  e.compute(std::vector<double>{}, 0.01);
  // With entry 0 of the potential different from the others, u_mu[0] goes negative and entries 1
  // and 2 stay equal.
  EXPECT_LT(e.u_mu()[0], 0.0);
  EXPECT_EQ(e.u_mu()[1], e.u_mu()[2]);
}

// reset forgets the phases and the potential, but a changed config survives it.
TEST(PGBO, ResetForgetsPhasesAndPotential) {
  m::PGBOEngine e(16, defaults());
  e.set_boundary_potential(std::vector<double>(16, 1.0));
  e.compute(std::vector<double>(16, 0.0), 0.01);
  e.config().kappa = 1.5;
  e.reset();
  EXPECT_TRUE(all_zero(e.a_mu()));
  EXPECT_TRUE(all_zero(e.u_mu()));
  EXPECT_EQ(e.config().kappa, 1.5);
  e.compute(std::vector<double>(16, 0.3), 0.01);  // like a first computation again
  EXPECT_TRUE(all_zero(e.u_mu()));
  EXPECT_EQ(e.h_frob(), 0.0);
}

// With no entries, the norms are empty sums reported as -0.0, while the traceless trace stays
// +0.0.
TEST(PGBO, EmptyEngineNormsAreNegativeZero) {
  for (bool traceless : {false, true}) {
    m::PGBOConfig c = defaults();
    c.traceless = traceless;
    m::PGBOEngine e(0, c);
    e.compute(std::vector<double>{0.1, 0.2}, 0.01);
    EXPECT_TRUE(e.u_mu().empty());
    EXPECT_TRUE(e.h_munu().empty());
    EXPECT_EQ(bits(e.u_norm()), bits(-0.0));
    EXPECT_EQ(bits(e.h_frob()), bits(-0.0));
    EXPECT_EQ(bits(e.h_trace()), bits(traceless ? 0.0 : -0.0));
  }
}

// Entries beyond the phases both calls observed are zero, not the previous call's values.
TEST(PGBO, UnobservedEntriesAreZero) {
  m::PGBOConfig c = defaults();
  c.u_cap = 1e300;
  m::PGBOEngine e(4, c);
  e.compute(std::vector<double>{0.0, 0.0, 0.0, 0.0}, 1.0);
  e.compute(std::vector<double>{0.5, 0.5, 0.5, 0.5}, 1.0);
  EXPECT_NE(e.u_mu()[3], 0.0);
  // Only two phases now: u[0] = (1.0 - 0.5) / 1 = 0.5, and entries 2 and 3 are zeroed.
  e.compute(std::vector<double>{1.0, 1.0}, 1.0);
  EXPECT_NEAR(e.u_mu()[0], 0.5, 1e-12);
  EXPECT_EQ(e.u_mu()[2], 0.0);
  EXPECT_EQ(e.u_mu()[3], 0.0);
  e.compute(std::vector<double>{1.5, 1.5, 1.5, 1.5}, 1.0);  // previous phases were only 2 long
  EXPECT_EQ(e.u_mu()[2], 0.0);
  EXPECT_EQ(e.u_mu()[3], 0.0);
}

// Sizes of 2^32 and above are rejected with ValueError. 2^31 passes that check, but its matrix of
// 2^62 entries cannot be allocated.
TEST(PGBO, ImpossibleSizesFailInTheConstructor) {
  EXPECT_THROW(m::PGBOEngine(std::uint64_t{1} << 32, defaults()), lk::ValueError);
  EXPECT_THROW(m::PGBOEngine(std::numeric_limits<std::uint64_t>::max(), defaults()), lk::ValueError);
  EXPECT_THROW(m::PGBOEngine(std::uint64_t{1} << 31, defaults()), std::bad_alloc);
}

namespace {
int hook_calls = 0;
// Returns false on the first poll and true from the second on, so the interrupt lands in the
// middle of a compute.
bool fire_on_second() { return ++hook_calls >= 2; }
}  // namespace

TEST(PGBO, InterruptLeavesTheLastResult) {
  // 1100² = 1,210,000 matrix entries give many polls, so the second one falls inside the call.
  m::PGBOEngine e(1100, defaults());  // a check every 4096 entries
  std::vector<double> a(1100, 0.0), b(1100, 0.2), c(1100, 0.9);
  e.compute(a, 0.01);
  e.compute(b, 0.01);
  const std::vector<double> u(e.u_mu().begin(), e.u_mu().end());
  const std::vector<double> h(e.h_munu().begin(), e.h_munu().end());
  const double frob = e.h_frob();
  hook_calls = 0;
  lk::set_interrupt_hook(fire_on_second);
  EXPECT_THROW(e.compute(c, 0.01), lk::Interrupted);
  lk::set_interrupt_hook(nullptr);
  EXPECT_EQ(std::vector<double>(e.u_mu().begin(), e.u_mu().end()), u);
  EXPECT_EQ(std::vector<double>(e.h_munu().begin(), e.h_munu().end()), h);
  EXPECT_EQ(e.h_frob(), frob);
  // The phases of the interrupted call were not taken: the next step differentiates against b.
  m::PGBOEngine twin(1100, defaults());
  twin.compute(b, 0.01);
  twin.compute(c, 0.01);
  e.compute(c, 0.01);
  EXPECT_EQ(std::vector<double>(e.h_munu().begin(), e.h_munu().end()),
            std::vector<double>(twin.h_munu().begin(), twin.h_munu().end()));
}

// prepare fills a PGBOStep matching what compute would give, but only commit makes it visible.
TEST(PGBO, PreparedStepIsTakenOnlyByCommit) {
  const std::vector<double> a(8, 0.0), b{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}, c(8, 1.0);
  m::PGBOEngine e(8, defaults()), twin(8, defaults());
  for (auto* x : {&e, &twin}) {
    x->compute(a, 0.01);
    x->compute(b, 0.01);
  }
  const auto same_state = [&] {
    return std::equal(e.u_mu().begin(), e.u_mu().end(), twin.u_mu().begin()) &&
           std::equal(e.h_munu().begin(), e.h_munu().end(), twin.h_munu().begin()) &&
           bits(e.u_norm()) == bits(twin.u_norm()) && bits(e.h_frob()) == bits(twin.h_frob()) &&
           bits(e.h_trace()) == bits(twin.h_trace());
  };
  // The returned reference lets the test compare the waiting step with the twin's result.
  const m::PGBOStep& step = e.prepare(c, 0.01);
  EXPECT_TRUE(same_state());
  twin.compute(c, 0.01);
  EXPECT_EQ(step.u_mu, std::vector<double>(twin.u_mu().begin(), twin.u_mu().end()));
  EXPECT_EQ(step.h_munu, std::vector<double>(twin.h_munu().begin(), twin.h_munu().end()));
  e.commit();
  EXPECT_TRUE(same_state());
  e.commit();  // nothing waits: a second commit must not swap the previous step back in
  EXPECT_TRUE(same_state());
  // A step prepared and dropped leaves the next one to differentiate against c.
  e.prepare(a, 0.01);
  // The dropped prepare did not advance the stored phases, so e and twin still agree.
  e.compute(b, 0.01);
  twin.compute(b, 0.01);
  EXPECT_TRUE(same_state());
  // A reset discards a waiting step.
  e.prepare(c, 0.01);
  e.reset();
  e.commit();
  EXPECT_TRUE(all_zero(e.u_mu()));
  EXPECT_EQ(e.u_norm(), 0.0);
  e.compute(c, 0.01);  // like a first computation
  EXPECT_TRUE(all_zero(e.u_mu()));
}
