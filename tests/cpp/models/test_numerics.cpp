/*
 * Tests for the shared numeric helpers: the 16×16 coupling matrix builder, the phase order
 * parameter, phase wrapping, a 64-bit xorshift generator with uniform and Box-Muller draws, and a
 * clock-based seed. Many checks compare bit patterns through bits(), so +0.0 and -0.0 count as
 * different values. The generator tests link the draws together: next_f64 and box_muller_normal
 * each advance the same state through next_u64. As a result, two generators with the same seed
 * stay in step, and unstep can reach a state that yields a chosen output.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "models/numerics.hpp"

namespace m = lk::models;

namespace {

// Bit pattern of a double, so signed zeros and exact values are compared strictly.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// Row-major access into the flat 16×16 matrix.
double k_at(const m::KnmMatrix& k, std::size_t i, std::size_t j) { return k[i * 16 + j]; }

}  // namespace

TEST(Knm, OverridesDecayAndSymmetry) {
  const auto k = m::build_knm_matrix();
  EXPECT_EQ(k_at(k, 0, 1), 0.302);
  EXPECT_EQ(k_at(k, 1, 2), 0.201);
  EXPECT_EQ(k_at(k, 2, 3), 0.252);
  EXPECT_EQ(k_at(k, 3, 4), 0.154);
  EXPECT_EQ(k_at(k, 0, 2), 0.24696523624231187);
  EXPECT_EQ(k_at(k, 1, 3), 0.24696523624231187);
  EXPECT_EQ(k_at(k, 14, 15), 0.333368199306773);
  EXPECT_EQ(k_at(k, 5, 6), 0.333368199306773);
  EXPECT_EQ(k_at(k, 0, 15), 0.05);
  EXPECT_EQ(k_at(k, 15, 0), 0.05);
  EXPECT_EQ(k_at(k, 4, 6), 0.15);
  double sum = -0.0;
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(bits(k_at(k, i, i)), bits(0.0));
    for (std::size_t j = 0; j < 16; ++j) {
      EXPECT_EQ(k_at(k, i, j), k_at(k, j, i));
      if (i != j) {
        EXPECT_GT(k_at(k, i, j), 0.0);
      }
    }
  }
  for (double v : k) sum += v;
  EXPECT_EQ(sum, 30.362933699405794);
}

// Empty input gives 0 and all-zero phases give exactly 1. Other equal phases may round below 1 but
// never above it, opposite phases leave a tiny positive residue, and NaN propagates.
TEST(OrderParameter, EdgeValues) {
  EXPECT_EQ(m::order_parameter({}), 0.0);
  const std::vector<double> zeros(16, 0.0);
  EXPECT_EQ(m::order_parameter(zeros), 1.0);
  for (double t : {0.1, 1.0, 2.5, 100.0}) {
    const std::vector<double> same(7, t);
    EXPECT_LE(m::order_parameter(same), 1.0);
    EXPECT_NEAR(m::order_parameter(same), 1.0, 1e-15);
  }
  const std::vector<double> opposite{0.0, m::kPi};
  const double r = m::order_parameter(opposite);
  EXPECT_GT(r, 0.0);
  EXPECT_LT(r, 1e-16);
  const std::vector<double> with_nan{0.0, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_TRUE(std::isnan(m::order_parameter(with_nan)));
}

TEST(WrapPhase, RemainderRules) {
  // The result lies in [0, 2π): -0.5 + 2π ≈ 5.783.
  EXPECT_EQ(m::wrap_phase(-0.5), 5.783185307179586);
  EXPECT_EQ(bits(m::wrap_phase(m::kTwoPi)), bits(0.0));
  EXPECT_EQ(m::wrap_phase(7.0), 7.0 - m::kTwoPi);
  // wrap_phase is remainder-based and keeps the sign of a zero result.
  EXPECT_EQ(bits(m::wrap_phase(-m::kTwoPi)), bits(-0.0));  // a floor-based modulo would give +0.0
  EXPECT_EQ(bits(m::wrap_phase(-0.0)), bits(-0.0));
  // -1e-20 + 2π rounds to kTwoPi itself, so the upper end can be reached.
  EXPECT_EQ(m::wrap_phase(-1e-20), m::kTwoPi);
  EXPECT_TRUE(std::isnan(m::wrap_phase(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(m::wrap_phase(std::numeric_limits<double>::infinity())));

  // The signed form maps into [-π, π), so +π comes back as -π.
  EXPECT_EQ(m::wrap_phase_signed(m::kPi), -m::kPi);
  EXPECT_EQ(m::wrap_phase_signed(-m::kPi), -m::kPi);
  EXPECT_NEAR(m::wrap_phase_signed(0.1 - 6.2), 0.1 - 6.2 + m::kTwoPi, 1e-15);
}

TEST(XorShift, SeedsAndSequence) {
  // A zero seed would stay zero forever under xorshift, so the fallback seed replaces it.
  m::XorShift64 zero(0);
  EXPECT_EQ(zero.state(), m::XORSHIFT_FALLBACK_SEED);
  EXPECT_EQ(m::XORSHIFT_FALLBACK_SEED, 16045690984503098046ull);
  EXPECT_EQ(zero.next_u64(), 2872271934144653387ull);

  m::XorShift64 one(1);
  EXPECT_EQ(one.next_u64(), 1082269761ull);
  EXPECT_EQ(one.next_u64(), 1152992998833853505ull);
  EXPECT_EQ(one.next_u64(), 11177516664432764457ull);
  // The small first output from seed 1 (1082269761) scales to a small uniform, about 5.9e-11.
  EXPECT_EQ(m::XorShift64(1).next_f64(), 5.866995778092132e-11);

  // The largest seed is kept as is and never reaches zero.
  m::XorShift64 top(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(top.state(), std::numeric_limits<std::uint64_t>::max());
  // An xorshift state other than zero can never step to zero.
  for (int i = 0; i < 100000; ++i) ASSERT_NE(top.next_u64(), 0u);
}

TEST(XorShift, UniformStaysBelowOne) {
  m::XorShift64 g(42);
  for (int i = 0; i < 100000; ++i) {
    const double u = g.next_f64();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

// One normal draw uses exactly two uniforms: u1 sets the radius and u2 the angle of the cosine
// branch.
TEST(BoxMuller, TwoStepsPerDraw) {
  m::XorShift64 a(7), b(7);
  const double z = m::box_muller_normal(a);
  const double u1 = b.next_f64();
  const double u2 = b.next_f64();
  EXPECT_EQ(a.state(), b.state());
  EXPECT_EQ(bits(z), bits(std::cos(u2 * m::kTwoPi) * std::sqrt(-2.0 * std::log(u1))));
}

// The state that steps to `y`: each xorshift stage is invertible.
std::uint64_t unstep(std::uint64_t y) {
  // Inverts x ^= x << s by repeated substitution. Each pass fixes s more bits, so 64 / s + 1
  // passes are enough.
  const auto undo_left = [](std::uint64_t v, int s) {
    std::uint64_t x = v;
    for (int i = 0; i < 64 / s + 1; ++i) x = v ^ (x << s);
    return x;
  };
  const auto undo_right = [](std::uint64_t v, int s) {
    std::uint64_t x = v;
    for (int i = 0; i < 64 / s + 1; ++i) x = v ^ (x >> s);
    return x;
  };
  // The stages are undone in reverse. unstep undoes the shift by 17 first, then 7, then 13.
  return undo_left(undo_right(undo_left(y, 17), 7), 13);
}

TEST(BoxMuller, ZeroUniformIsFloored) {
  const std::uint64_t start = unstep(1);  // next_u64 gives 1, so u1 is exactly 0.0
  m::XorShift64 probe(start);
  ASSERT_EQ(probe.next_u64(), 1u);
  m::XorShift64 g(start);
  const double z = m::box_muller_normal(g);
  m::XorShift64 after(1);
  const double u2 = after.next_f64();
  EXPECT_EQ(g.state(), after.state());
  // A zero u1 is floored to 1e-300 before the log, which keeps the radius finite.
  EXPECT_EQ(bits(z), bits(std::cos(u2 * m::kTwoPi) * std::sqrt(-2.0 * std::log(1e-300))));
  EXPECT_TRUE(std::isfinite(z));
}

// time_seed must lie between two CLOCK_REALTIME readings taken in nanoseconds.
TEST(TimeSeed, NanosecondsSinceEpoch) {
  timespec before{}, after{};
  clock_gettime(CLOCK_REALTIME, &before);
  const auto seed = m::time_seed();
  clock_gettime(CLOCK_REALTIME, &after);
  const auto ns = [](const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
  };
  EXPECT_LE(ns(before), seed);
  EXPECT_LE(seed, ns(after));
}
